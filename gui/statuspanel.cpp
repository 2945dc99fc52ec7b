// The server status panel: state of the dialog handling, four counters and the run time of
// the server from its process-table slot, three load graphs over the console's whole run
// time, and a list with the newest lines of the server's log file, which a thread follows.
#include "statuspanel.h"

#include "gui.h"
#include "fittext.h"
#include "log.h"
#include "panelplace.h"
#include "proctable.h"
#include "strutil.h"
#include "timevalue.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

enum { COL_TIME, COL_TEXT, COL_CLASS, COL_COUNT };

UiWindow g_panel;
GtkWidget* g_list;        // the tree view
GtkListStore* g_store;
GtkTreeViewColumn* g_textColumn;
GtkWidget* g_scroll;      // the list's scrolled window
// The full height requested at creation (area height minus 10); LogListFitRows always measures
// from it, never from the shrunk request, so repeated fits settle on one height instead of
// shrinking further each time.
int g_listHeight;         // the height the list was given
// Id of the queued LogListFitIdle source, 0 when none, so LogListAllocated queues at most one at a
// time.
guint g_fitIdle;
bool g_endPending;        // the list changed its height: show the newest line once laid out
GtkWidget* g_graphs;
guint g_timer;
// The log tail thread; it runs while g_tailRun is true and is joined in PanelDestroyed.
std::thread g_tail;
std::atomic<bool> g_tailRun{false};
// Entries handed to the GUI thread and passes that ended without reopening the file; both are
// counted from the tail side and read through LogTailDelivered and LogTailPasses.
std::atomic<unsigned> g_delivered{0};
std::atomic<unsigned> g_passes{0};

LoadGraphState g_graph;
// g_graph is set up lazily by the first getter or sample, so samples can arrive before the panel
// exists.
bool g_graphReady;

void GraphInit()
{
    memset(&g_graph, 0, sizeof g_graph);
    // One sample per point at first; maxDialogs starts at 1 so the dialog graph in LoadGraphDraw
    // never divides by zero.
    g_graph.perPoint = 1;
    g_graph.maxDialogs = 1;
    g_graphReady = true;
}

}  // namespace

// ---- load graphs ----

void LoadGraphReset(void)
{
    GraphInit();
}

const LoadGraphState* LoadGraphGet(void)
{
    if (!g_graphReady)
        GraphInit();
    return &g_graph;
}

void LoadGraphAddSample(int cpuPercent, int memoryKb, int activeDialogs)
{
    if (!g_graphReady)
        GraphInit();
    LoadGraphState& g = g_graph;
    // latest keeps the raw last sample for the captions, while points holds averages.
    int32_t reading[3] = {cpuPercent, memoryKb, activeDialogs};
    memcpy(g.latest, reading, sizeof reading);
    // The point being filled is the one after the completed ones.
    int32_t* point = g.points[g.complete];
    int64_t k = g.inPoint;
    for (int v = 0; v < 3; v++)
        point[v] = (int32_t)((reading[v] + k * point[v]) / (k + 1));
    g.inPoint++;
    if (memoryKb > g.maxMemory)
        g.maxMemory = memoryKb;
    if (activeDialogs > g.maxDialogs)
        g.maxDialogs = activeDialogs;
    // A point is complete after perPoint samples; the next sample starts a fresh one.
    if (g.inPoint == g.perPoint) {
        g.complete++;
        g.inPoint = 0;
    }
    // complete reaches the limit only right after inPoint was reset, so no partly filled point is
    // lost here.
    if (g.complete == LOAD_GRAPH_POINTS) {
        // Halve the resolution so the graph keeps spanning the whole time since start.
        g.perPoint *= 2;
        // Each pair of neighbouring points becomes one point in the first half, and the second
        // half is zeroed so the next point starts its mean from 0; each point then covers twice as
        // many samples as before.
        for (int i = 0; i < LOAD_GRAPH_POINTS / 2; i++)
            for (int v = 0; v < 3; v++)
                g.points[i][v] = (g.points[2 * i][v] + g.points[2 * i + 1][v]) / 2;
        memset(g.points[LOAD_GRAPH_POINTS / 2], 0, sizeof g.points[0] * (LOAD_GRAPH_POINTS / 2));
        g.complete = LOAD_GRAPH_POINTS / 2;
    }
}

// Black 144 x 48 field with green lines every 12 px; the 0.5 offsets put each 1 px line on whole
// pixels.
static void LoadGraphGrid(cairo_t* cr, int x, int y)
{
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, x, y, 144, 48);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 128 / 255.0, 64 / 255.0);
    cairo_set_line_width(cr, 1);
    for (int dy = 0; dy <= 36; dy += 12) {
        cairo_move_to(cr, x, y + dy + 0.5);
        cairo_line_to(cr, x + 144, y + dy + 0.5);
    }
    for (int dx = 0; dx <= 132; dx += 12) {
        cairo_move_to(cr, x + dx + 0.5, y);
        cairo_line_to(cr, x + dx + 0.5, y + 48);
    }
    cairo_stroke(cr);
}

static void GraphCaption(GtkWidget* w, cairo_t* cr, int x, int y, const char* text, bool bottom)
{
    PangoLayout* layout = gtk_widget_create_pango_layout(w, text);
    pango_layout_set_font_description(layout, UiFont());
    int tw, th;
    pango_layout_get_pixel_size(layout, &tw, &th);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // bottom places the text so that it ends at y; otherwise it starts 1 px below y.
    cairo_move_to(cr, x + 2, bottom ? y - th : y + 1);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

// Draws the three graphs with their top left at (x, y) of the cairo context.
static void LoadGraphDraw(GtkWidget* w, cairo_t* cr, int x, int y)
{
    const LoadGraphState& g = *LoadGraphGet();
    char text[64];
    for (int graph = 0; graph < 3; graph++) {
        // Graphs are stacked 56 px apart: 48 px of grid and an 8 px gap.
        int top = y + 56 * graph;
        LoadGraphGrid(cr, x, top);
        cairo_set_source_rgb(cr, 1, 1, 0);
        // One pixel column per completed point; the point still being filled is not drawn.
        for (int i = 0; i < g.complete; i++) {
            int64_t value;
            double py;
            if (graph == 0) {
                value = g.points[i][2];
                // Dialogs scale to the highest count seen; e.g. maxDialogs 4 and value 2 give 47 -
                // 94 / 4 = 47 - 23 = top + 24.
                py = top + 47 - value * 47 / g.maxDialogs;
            } else if (graph == 1) {
                value = g.points[i][0];
                // CPU percent maps 0 to the bottom row (top + 47), and 50 to top + 47 - 24 = top +
                // 23.
                py = top + 47 - value * 48 / 100;
            } else {
                value = g.points[i][1];
                // Memory scales against the peak plus 1, so a peak of 0 (from the reset) does not
                // divide by zero.
                py = top + 47 - value * 48 / ((int64_t)g.maxMemory + 1);
            }
            if (i == 0)
                cairo_move_to(cr, x + i + 0.5, py + 0.5);
            else
                cairo_line_to(cr, x + i + 0.5, py + 0.5);
        }
        // A single point has nothing to stroke; new_path drops its lone move_to so it cannot join
        // the next graph's path.
        if (g.complete > 1)
            cairo_stroke(cr);
        else
            cairo_new_path(cr);
    }
    snprintf(text, sizeof text, "Dialoge %d/%d", g.latest[2], g.maxDialogs);
    GraphCaption(w, cr, x, y, text, false);
    snprintf(text, sizeof text, "CPU %d%%", g.latest[0]);
    GraphCaption(w, cr, x, y + 56, text, false);
    snprintf(text, sizeof text, "Speicher %dkB", g.latest[1]);
    // The memory caption sits at the bottom of the third graph (top y + 112, 48 px high), so y +
    // 159 is its last row.
    GraphCaption(w, cr, x, y + 159, text, true);
}

static gboolean GraphsDraw(GtkWidget* w, cairo_t* cr, gpointer)
{
    LoadGraphDraw(w, cr, 0, 0);
    // FALSE lets other draw handlers run after this one.
    return FALSE;
}

// ---- counters ----

char* RunTimeText(uint32_t seconds, char* buf, size_t size)
{
    unsigned days = seconds / 86400;
    // Days get the plural "Tage" except for exactly 1; e.g. 90061 s gives days 1, 25 % 24 = 1
    // hour, 1501 % 60 = 1 minute, 1 second: "Laufzeit: 1 Tag, 01:01:01".
    snprintf(buf, size, "Laufzeit: %d Tag%s, %02d:%02d:%02d", (int)days, days == 1 ? "" : "e",
             (int)(seconds / 3600 % 24), (int)(seconds / 60 % 60), (int)(seconds % 60));
    return buf;
}

static void SetValue(int id, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", (int)value);
    WindowSetTextIfChanged(UiFindControl(g_panel, id), text);
}

void ServerStatusUpdate(void)
{
    // The controls are updated only while the panel exists, but the graph sample below is always
    // taken, so the graphs cover the console's whole run.
    if (g_panel) {
        WindowSetTextIfChanged(UiFindControl(g_panel, IDC_STAT_DIALOGBOX),
                               ServerDialogsActive() ? "Dialogsteuerung ist aktiv" : "Dialogsteuerung ist inaktiv");
        SetValue(IDC_STAT_ACTIVE, ServerGetValue(StatActiveDialogs));
        SetValue(IDC_STAT_INCOMING, ServerGetValue(StatIncomingStarted));
        SetValue(IDC_STAT_OUTGOING, ServerGetValue(StatOutgoingStarted));
        SetValue(IDC_STAT_CLIENTS, ServerGetValue(StatMwtpClients));
        char text[80];
        if (ServerRunning()) {
            uint32_t now = TimeNow();
            // A missing slot, a zero creation time or one later than now shows a run time of 0, so
            // the unsigned subtraction cannot wrap.
            uint32_t created = ServerSlot ? ProcInfoLoad(&ServerSlot->created) : 0;
            RunTimeText(created && created <= now ? now - created : 0, text, sizeof text);
        } else {
            StrCopy(text, "Server ist inaktiv", sizeof text);
        }
        WindowSetTextIfChanged(UiFindControl(g_panel, IDC_STAT_RUNBOX), text);
    }
    // The memory value is shifted by 10 (divided by 1024) to match the kB caption.
    LoadGraphAddSample((int)ServerGetValue(StatCpuPercent), (int)(ServerGetValue(StatMemory) >> 10),
                       (int)ServerGetValue(StatActiveDialogs));
}

static gboolean TimerTick(gpointer)
{
    // Called each second from the timer set up at panel creation; G_SOURCE_CONTINUE keeps it until
    // PanelDestroyed removes it.
    ServerStatusUpdate();
    if (g_graphs)
        gtk_widget_queue_draw(g_graphs);
    return G_SOURCE_CONTINUE;
}

// ---- log list ----

int LogLineClass(const char* message)
{
    // Errors are tested first, so a line with both markers is class 1; the class picks the text
    // colour in CellColours.
    if (strstr(message, "error:"))
        return 1;
    if (strstr(message, "warning:"))
        return 2;
    return 0;
}

int LogLineParse(const char* line, LogTailEntry* entry)
{
    size_t len = strlen(line);
    // The message starts at character 22; the 19 characters from index 1 are the time, and
    // characters 0, 20 and 21 are skipped. Lines of 22 characters or fewer have no message.
    if (len <= 22)
        return 0;
    const char* message = line + 22;
    // A message starting with a blank or a tab is rejected and not shown.
    if (*message == ' ' || *message == '\t')
        return 0;
    memcpy(entry->time, line + 1, 19);
    entry->time[19] = 0;
    StrCopy(entry->text, message, sizeof entry->text);
    return 1;
}

static int TextWidth(const char* text)
{
    // Width in pixels in the UI font, measured with the list's context; g_list must already exist.
    PangoLayout* layout = gtk_widget_create_pango_layout(g_list, text);
    pango_layout_set_font_description(layout, UiFont());
    int w, h;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    return w;
}

int LogListAppend(const LogTailEntry* entry)
{
    if (!g_list)
        return 0;
    int count = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(g_store), nullptr);
    GtkTreeIter iter;
    // Past LOG_LIST_MAX rows the oldest row is dropped before each append, so the list stays at
    // LOG_LIST_MAX + 1 rows at most.
    if (count > LOG_LIST_MAX && gtk_tree_model_get_iter_first(GTK_TREE_MODEL(g_store), &iter)) {
        gtk_list_store_remove(g_store, &iter);
        count--;
    }
    // The text column only ever widens, to the longest text plus 16 px, so the horizontal scroll
    // bar reaches the end of long lines.
    int width = TextWidth(entry->text) + 16;
    if (width > gtk_tree_view_column_get_fixed_width(g_textColumn))
        gtk_tree_view_column_set_fixed_width(g_textColumn, width);
    gtk_list_store_insert_with_values(g_store, &iter, -1, COL_TIME, entry->time, COL_TEXT, entry->text, COL_CLASS,
                                      LogLineClass(entry->text), -1);
    // Returns the row count before the new row was added.
    return count;
}

int LogListCount(void)
{
    return g_store ? gtk_tree_model_iter_n_children(GTK_TREE_MODEL(g_store), nullptr) : 0;
}

int LogListGet(int index, char* time, size_t timeSize, char* text, size_t textSize, int* colourClass)
{
    GtkTreeIter iter;
    // With no store or an index out of range, 0 is returned and the outputs are left untouched.
    if (!g_store || !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(g_store), &iter, nullptr, index))
        return 0;
    gchar* t = nullptr;
    gchar* m = nullptr;
    int c = 0;
    gtk_tree_model_get(GTK_TREE_MODEL(g_store), &iter, COL_TIME, &t, COL_TEXT, &m, COL_CLASS, &c, -1);
    // Null outputs are skipped; gtk_tree_model_get hands out string copies, which are freed below.
    if (time)
        StrCopy(time, t ? t : "", timeSize);
    if (text)
        StrCopy(text, m ? m : "", textSize);
    if (colourClass)
        *colourClass = c;
    g_free(t);
    g_free(m);
    return 1;
}

unsigned LogTailDelivered(void)
{
    return g_delivered.load();
}

unsigned LogTailPasses(void)
{
    return g_passes.load();
}

// Odd rows grey, even rows white; errors red, warnings dark red.
static void CellColours(GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* iter, gpointer)
{
    GtkTreePath* path = gtk_tree_model_get_path(model, iter);
    // Only the row index is needed; its parity gives the stripes.
    int row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    int c = 0;
    gtk_tree_model_get(model, iter, COL_CLASS, &c, -1);
    g_object_set(cell, "cell-background", (row & 1) ? "#DCDCDC" : "#FFFFFF", "foreground",
                 c == 1 ? "#FF0000" : c == 2 ? "#800000" : "#000000", nullptr);
}

// The list shows whole rows only: its height gives up the remainder of a row, so the top
// row is not cut when the list is scrolled to its newest line. Called again whenever the
// visible height changes (the horizontal scroll bar comes or goes). 1 when it changed the
// height, 0 when the height is right, -1 when it cannot tell yet.
static int LogListFitRows()
{
    // The row height comes from the first row, so nothing can be measured before the list is
    // realized and has a row.
    if (!g_list || !g_scroll || LogListCount() == 0 || !gtk_widget_get_realized(g_list))
        return -1;
    GdkRectangle row{};
    GtkTreePath* first = gtk_tree_path_new_first();
    gtk_tree_view_get_background_area(GTK_TREE_VIEW(g_list), first, nullptr, &row);
    gtk_tree_path_free(first);
    if (row.height <= 0)
        return -1;
    int width = 0, current = 0;
    gtk_widget_get_size_request(g_scroll, &width, &current);
    // Only a list laid out at exactly its request gives a page size that matches current.
    if (gtk_widget_get_allocated_height(g_scroll) != current)
        return -1;  // not laid out at its request yet; the next allocation comes back here
    GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(g_list));
    // The page size the list would have at its full height; e.g. full height 300, current 300,
    // page 280, rows 18 px: 280 % 18 = 10, so wanted is 290. On the next pass, current 290 and
    // page 270 give 270 + 10 = 280, wanted is again 290, and 0 is returned.
    int page = (int)gtk_adjustment_get_page_size(v) + (g_listHeight - current);
    int wanted = g_listHeight - page % row.height;
    if (wanted == current)
        return 0;
    gtk_widget_set_size_request(g_scroll, width, wanted);
    // The idle handler scrolls to the newest line once the new height is in place.
    g_endPending = true;
    return 1;
}

static gboolean LogListFitIdle(gpointer)
{
    // The id is cleared first because returning G_SOURCE_REMOVE ends this source, and a later
    // allocation must be able to queue a new one.
    g_fitIdle = 0;
    // The newest line stays in view when the height changed under it.
    if (LogListFitRows() == 0 && g_endPending) {
        g_endPending = false;
        GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(g_list));
        gtk_adjustment_set_value(v, gtk_adjustment_get_upper(v) - gtk_adjustment_get_page_size(v));
    }
    return G_SOURCE_REMOVE;
}

static void LogListAllocated(GtkWidget*, GdkRectangle*, gpointer)
{
    // size-allocate can come many times per layout; a single idle pass handles them all.
    if (!g_fitIdle)
        g_fitIdle = g_idle_add(LogListFitIdle, nullptr);
}

// A batch of entries from the tail thread, appended on the GUI thread.
struct TailBatch {
    std::vector<LogTailEntry> entries;
};

static gboolean TailDeliver(gpointer data)
{
    // Runs on the GUI thread through g_idle_add and owns the batch, which it deletes even when the
    // panel is already gone.
    TailBatch* batch = (TailBatch*)data;
    if (g_list && !batch->entries.empty()) {
        for (const LogTailEntry& e : batch->entries)
            LogListAppend(&e);
        // The height is refitted after the rows are added, then the list is scrolled to the newest
        // row.
        LogListFitRows();
        int count = LogListCount();
        if (count > 0) {
            GtkTreePath* path = gtk_tree_path_new_from_indices(count - 1, -1);
            gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(g_list), path, nullptr, FALSE, 0, 0);
            gtk_tree_path_free(path);
        }
    }
    // Entries are counted as delivered even when they were dropped because the list no longer
    // exists.
    g_delivered.fetch_add((unsigned)batch->entries.size());
    delete batch;
    return G_SOURCE_REMOVE;
}

// Sleeps up to ms while the tail should go on; false when it should stop.
static bool TailSleep(unsigned ms)
{
    // Sleeps in 50 ms steps so a stop is seen within about 50 ms; e.g. 200 ms are four steps. This
    // keeps the join in PanelDestroyed short.
    for (unsigned waited = 0; waited < ms && g_tailRun.load(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return g_tailRun.load();
}

static void LogTailThread()
{
    // Entries from one pass collect here; when it is full the oldest entry is dropped, so a batch
    // holds at most LOG_RING_SIZE - 1 entries.
    std::vector<LogTailEntry> ring(LOG_RING_SIZE);
    unsigned readIndex = 0, writeIndex = 0;
    char path[1024];
    LogFilePath(path, sizeof path, "orva.log");
    LogRotate(path);

    FILE* f = nullptr;
    while (g_tailRun.load()) {
        if (!f) {
            // The log file may not exist yet; the thread tries again each second until it is told
            // to stop.
            f = fopen(path, "r");
            if (!f) {
                TailSleep(1000);
                continue;
            }
        }
        char line[260];
        for (;;) {
            // The line's start is kept so an unfinished last line can be read again.
            long start = ftell(f);
            if (!fgets(line, sizeof line, f))
                break;
            size_t len = strlen(line);
            // A line still being written is read again whole on a later pass.
            if (len && line[len - 1] != '\n' && feof(f)) {
                // The end-of-file flag is cleared and the position rewound to the line's start, so
                // the next pass reads the line whole.
                clearerr(f);
                fseek(f, start, SEEK_SET);
                break;
            }
            StrTrim(line);
            LogTailEntry entry;
            // Lines that are empty after trimming, or that LogLineParse rejects, are skipped.
            if (!line[0] || !LogLineParse(line, &entry))
                continue;
            ring[writeIndex] = entry;
            writeIndex = (writeIndex + 1) % LOG_RING_SIZE;
            if (writeIndex == readIndex)
                readIndex = (readIndex + 1) % LOG_RING_SIZE;
        }
        if (ferror(f)) {
            int err = errno;
            char buf[128];
            LogPrintf("fgets() error: %s / %d/%d", strerror_r(err, buf, sizeof buf), err, ferror(f));
        }
        // Error and end-of-file flags are cleared so that later passes can read lines appended
        // after this one.
        clearerr(f);
        if (readIndex != writeIndex) {
            // The batch is handed to the GUI thread, which owns and frees it in TailDeliver; the
            // thread never touches GTK itself.
            TailBatch* batch = new TailBatch;
            while (readIndex != writeIndex) {
                batch->entries.push_back(ring[readIndex]);
                readIndex = (readIndex + 1) % LOG_RING_SIZE;
            }
            g_idle_add(TailDeliver, batch);
        }
        // The server started a new log file (rotation): follow the new one from its start.
        struct stat named, open;
        // A different inode or device under the path means the file was replaced. The file is
        // closed and the loop goes on without sleeping, so the new file is opened and read from
        // its start.
        if (stat(path, &named) == 0 && fstat(fileno(f), &open) == 0 &&
            (named.st_ino != open.st_ino || named.st_dev != open.st_dev)) {
            fclose(f);
            f = nullptr;
            continue;
        }
        g_passes.fetch_add(1);
        // Paces the passes at about 200 ms.
        TailSleep(200);
    }
    if (f)
        fclose(f);
}

// ---- panel ----

static void PanelDestroyed(GtkWidget*, gpointer)
{
    // Sources are stopped and the pointers cleared before the thread is joined, so a TailDeliver
    // that is still queued finds g_list null and only frees its batch.
    if (g_timer)
        g_source_remove(g_timer);
    g_timer = 0;
    if (g_fitIdle)
        g_source_remove(g_fitIdle);
    g_fitIdle = 0;
    g_endPending = false;
    g_scroll = nullptr;
    g_list = nullptr;
    g_graphs = nullptr;
    g_panel = nullptr;
    // The tail thread sees the flag within one sleep step; the store is released only after the
    // join.
    g_tailRun.store(false);
    if (g_tail.joinable())
        g_tail.join();
    if (g_store)
        g_object_unref(g_store);
    g_store = nullptr;
}

static void ListSizeAllocate(GtkWidget* w, GdkRectangle* alloc, gpointer timeColumn)
{
    (void)w;
    // The text column is widened to fill the list width left after the time column and 20 px; like
    // LogListAppend, it never narrows it.
    int rest = alloc->width - gtk_tree_view_column_get_width(GTK_TREE_VIEW_COLUMN(timeColumn)) - 20;
    if (rest > gtk_tree_view_column_get_fixed_width(g_textColumn))
        gtk_tree_view_column_set_fixed_width(g_textColumn, rest);
}

UiWindow ServerStatusPanelCreate(UiWindow mainWindow, const PanelRect* area)
{
    // Only one panel exists; a second call returns the first.
    if (g_panel)
        return g_panel;
    // The left 216 px hold the boxes and graphs, and the list gets the area minus 226 x 10, so
    // smaller areas are refused.
    if (!area || area->width <= 226 || area->height <= 10)
        return nullptr;
    UiWindow panel = PanelPlace(mainWindow, area);
    if (!panel)
        return nullptr;

    g_store = gtk_list_store_new(COL_COUNT, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
    GtkWidget* list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(g_store));
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    // On failure the store and the placed panel are released, so nothing is left behind.
    if (!list || !scroll) {
        g_object_unref(g_store);
        g_store = nullptr;
        gtk_widget_destroy(panel);
        return nullptr;
    }
    gtk_widget_set_name(list, "orva_stat_loglist");
    gtk_tree_view_set_headers_clickable(GTK_TREE_VIEW(list), FALSE);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(list)), GTK_SELECTION_SINGLE);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    // Real scroll bars, as a list view has: a long line can be scrolled to without
    // first finding a hidden bar.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroll), FALSE);
    gtk_container_add(GTK_CONTAINER(scroll), list);
    gtk_widget_set_size_request(scroll, area->width - 226, area->height - 10);
    gtk_fixed_put(GTK_FIXED(panel), scroll, 216, 0);
    g_list = list;
    g_scroll = scroll;
    g_listHeight = area->height - 10;
    // Each allocation of the scrolled window queues a row fit.
    g_signal_connect(scroll, "size-allocate", G_CALLBACK(LogListAllocated), nullptr);

    const char* titles[2] = {"Zeit", "Ereignis"};
    GtkTreeViewColumn* columns[2];
    for (int c = 0; c < 2; c++) {
        GtkCellRenderer* cell = gtk_cell_renderer_text_new();
        // ypad 0 keeps the rows tight, which sets the row height LogListFitRows works with.
        g_object_set(cell, "font-desc", UiFont(), "ypad", 0, nullptr);
        columns[c] = gtk_tree_view_column_new_with_attributes(titles[c], cell, "text", c == 0 ? COL_TIME : COL_TEXT,
                                                              nullptr);
        // Fixed sizing lets gtk_tree_view_column_set_fixed_width set the widths directly.
        gtk_tree_view_column_set_sizing(columns[c], GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_cell_data_func(columns[c], cell, CellColours, nullptr, nullptr);
        gtk_tree_view_append_column(GTK_TREE_VIEW(list), columns[c]);
    }
    g_textColumn = columns[1];
    // The time column is sized to a 19-character time in the UI font plus 16 px.
    int timeWidth = TextWidth("00.00.0000 00:00:00") + 16;
    gtk_tree_view_column_set_fixed_width(columns[0], timeWidth);
    gtk_tree_view_column_set_fixed_width(columns[1], area->width - 226 - timeWidth - 20);
    g_signal_connect(list, "size-allocate", G_CALLBACK(ListSizeAllocate), columns[0]);

    CreateGroupBox(panel, IDC_STAT_DIALOGBOX, "Dialogsteuerung ist inaktiv", 1, 0, 15, 9.5);
    static const char* labels[4] = {"Laufende Dialoge:", "Dialoge eingehend:", "Dialoge ausgehend:",
                                    "Verbundene Clients:"};
    for (int i = 0; i < 4; i++) {
        CreateLabel(panel, 0, labels[i], 2, 2 + 1.5 * i, 9, 2);
        // The value labels take IDC_STAT_ACTIVE + 0..3. ServerStatusUpdate writes IDC_STAT_ACTIVE,
        // INCOMING, OUTGOING and CLIENTS to them, so those IDs must be consecutive in this order.
        CreateLabel(panel, IDC_STAT_ACTIVE + i, ">0", 10, 2 + 1.5 * i, 5, 2);
    }
    // The run-time box with the graphs follows the counters' box at once (one unit apart),
    // so the left column has no hole between them.
    enum { RUNBOX_ROW = 10 };
    CreateGroupBox(panel, IDC_STAT_RUNBOX, "Server ist inaktiv", 1, RUNBOX_ROW, 15, 17);
    FitControlsToText(panel);

    GtkWidget* graphs = gtk_drawing_area_new();
    gtk_widget_set_size_request(graphs, 144, 160);
    g_signal_connect(graphs, "draw", G_CALLBACK(GraphsDraw), nullptr);
    // Placed at 10 * 12 + 24 = 144 px down, inside the run-time box.
    gtk_fixed_put(GTK_FIXED(panel), graphs, 30, RUNBOX_ROW * 12 + 24);
    g_graphs = graphs;

    g_panel = panel;
    // PanelDestroyed stops the timer, the idle source and the thread, and clears all the state
    // above.
    g_signal_connect(panel, "destroy", G_CALLBACK(PanelDestroyed), nullptr);
    gtk_widget_show_all(panel);
    gtk_widget_hide(panel);  // shown by the main window

    // Filled once at once, then once per second.
    ServerStatusUpdate();
    g_timer = g_timeout_add(1000, TimerTick, nullptr);
    // The flag is set before the thread starts so its loop does not end at once; the thread starts
    // last, once the list and store exist.
    g_tailRun.store(true);
    g_tail = std::thread(LogTailThread);
    return panel;
}
