// Status window of the ISDN adapter on GTK 3. The toolkit is loaded by name only when a
// display exists, so a headless server never pulls it in; it stays loaded once loaded,
// as the toolkit cannot be unloaded safely.
#include "capistatus.h"
#include "capiadapter.h"
#include "capilog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
// Types only: every function is bound by name, and the cast macros (which call the type
// system) are replaced by plain casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gtk/gtk.h>
#include <algorithm>
#include <mutex>

namespace {

// Every toolkit call goes through this table of function pointers, each typed from the toolkit's
// own declaration so calls are checked at compile time. GtkReady fills it by name with dlsym.
struct Gtk {
    decltype(&gtk_init_check) init_check;
    decltype(&gtk_window_new) window_new;
    decltype(&gtk_window_set_title) window_set_title;
    decltype(&gtk_window_move) window_move;
    decltype(&gtk_window_resize) window_resize;
    decltype(&gtk_window_iconify) window_iconify;
    decltype(&gtk_scrolled_window_new) scrolled_window_new;
    decltype(&gtk_container_add) container_add;
    decltype(&gtk_list_store_newv) list_store_newv;
    decltype(&gtk_list_store_append) list_store_append;
    decltype(&gtk_list_store_set) list_store_set;
    decltype(&gtk_tree_model_iter_nth_child) tree_model_iter_nth_child;
    decltype(&gtk_tree_view_new_with_model) tree_view_new_with_model;
    decltype(&gtk_tree_view_set_headers_clickable) tree_view_set_headers_clickable;
    decltype(&gtk_tree_view_append_column) tree_view_append_column;
    decltype(&gtk_tree_view_column_new) column_new;
    decltype(&gtk_tree_view_column_set_title) column_set_title;
    decltype(&gtk_tree_view_column_pack_start) column_pack_start;
    decltype(&gtk_tree_view_column_add_attribute) column_add_attribute;
    decltype(&gtk_tree_view_column_set_min_width) column_set_min_width;
    decltype(&gtk_cell_renderer_text_new) renderer_text_new;
    decltype(&gtk_cell_renderer_pixbuf_new) renderer_pixbuf_new;
    decltype(&gtk_cell_renderer_set_alignment) renderer_set_alignment;
    decltype(&gtk_widget_show_all) widget_show_all;
    decltype(&gtk_widget_destroy) widget_destroy;
    decltype(&gtk_widget_set_name) widget_set_name;
    decltype(&gtk_widget_create_pango_layout) create_pango_layout;
    decltype(&pango_layout_get_pixel_size) layout_pixel_size;
    decltype(&gtk_events_pending) events_pending;
    decltype(&gtk_main_iteration_do) main_iteration_do;
    decltype(&g_signal_connect_data) signal_connect_data;
    decltype(&g_object_unref) object_unref;
    decltype(&gdk_screen_width) screen_width;
    decltype(&gdk_screen_height) screen_height;
    decltype(&gtk_message_dialog_new) message_dialog_new;
    decltype(&gtk_dialog_run) dialog_run;
};
#pragma GCC diagnostic pop

// Written only once, under g_gtkMutex, after every symbol resolved and the toolkit initialised.
// Code that runs after GtkReady returned true reads it without the lock.
Gtk g_gtk;
// Once the state is nonzero it never changes again, so a failed attempt is never retried.
int g_gtkState = 0; // 0 untried, 1 ready, -1 unavailable
std::mutex g_gtkMutex;

// An empty variable counts as unset: DISPLAY="" with no WAYLAND_DISPLAY gives false, so the
// library is never opened.
bool DisplayPresent()
{
    const char* x = getenv("DISPLAY");
    const char* w = getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// Only the first call does any work, and its outcome is cached in g_gtkState. The mutex lets the
// status thread start and the error dialog both call this without loading the toolkit twice.
bool GtkReady()
{
    std::lock_guard<std::mutex> guard(g_gtkMutex);
    if (g_gtkState) return g_gtkState > 0;
    // Set to unavailable before any attempt, so every early return below leaves the toolkit marked
    // unavailable.
    g_gtkState = -1;
    if (!DisplayPresent()) return false;
    // RTLD_LOCAL keeps the library's symbols out of the global namespace. RTLD_NODELETE keeps it
    // mapped for the life of the process.
    void* lib = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!lib) return false;
    // Pointers are resolved into a local copy so g_gtk stays untouched unless the whole table is
    // complete.
    Gtk t;
    struct {
        void** slot;
        const char* name;
    } table[] = {
        {(void**)&t.init_check, "gtk_init_check"}, {(void**)&t.window_new, "gtk_window_new"},
        {(void**)&t.window_set_title, "gtk_window_set_title"}, {(void**)&t.window_move, "gtk_window_move"},
        {(void**)&t.window_resize, "gtk_window_resize"}, {(void**)&t.window_iconify, "gtk_window_iconify"},
        {(void**)&t.scrolled_window_new, "gtk_scrolled_window_new"}, {(void**)&t.container_add, "gtk_container_add"},
        {(void**)&t.list_store_newv, "gtk_list_store_newv"}, {(void**)&t.list_store_append, "gtk_list_store_append"},
        {(void**)&t.list_store_set, "gtk_list_store_set"},
        {(void**)&t.tree_model_iter_nth_child, "gtk_tree_model_iter_nth_child"},
        {(void**)&t.tree_view_new_with_model, "gtk_tree_view_new_with_model"},
        {(void**)&t.tree_view_set_headers_clickable, "gtk_tree_view_set_headers_clickable"},
        {(void**)&t.tree_view_append_column, "gtk_tree_view_append_column"},
        {(void**)&t.column_new, "gtk_tree_view_column_new"}, {(void**)&t.column_set_title, "gtk_tree_view_column_set_title"},
        {(void**)&t.column_pack_start, "gtk_tree_view_column_pack_start"},
        {(void**)&t.column_add_attribute, "gtk_tree_view_column_add_attribute"},
        {(void**)&t.column_set_min_width, "gtk_tree_view_column_set_min_width"},
        {(void**)&t.renderer_text_new, "gtk_cell_renderer_text_new"},
        {(void**)&t.renderer_pixbuf_new, "gtk_cell_renderer_pixbuf_new"},
        {(void**)&t.renderer_set_alignment, "gtk_cell_renderer_set_alignment"},
        {(void**)&t.widget_show_all, "gtk_widget_show_all"}, {(void**)&t.widget_destroy, "gtk_widget_destroy"},
        {(void**)&t.widget_set_name, "gtk_widget_set_name"},
        {(void**)&t.create_pango_layout, "gtk_widget_create_pango_layout"},
        {(void**)&t.layout_pixel_size, "pango_layout_get_pixel_size"},
        {(void**)&t.events_pending, "gtk_events_pending"}, {(void**)&t.main_iteration_do, "gtk_main_iteration_do"},
        {(void**)&t.signal_connect_data, "g_signal_connect_data"}, {(void**)&t.object_unref, "g_object_unref"},
        {(void**)&t.screen_width, "gdk_screen_width"}, {(void**)&t.screen_height, "gdk_screen_height"},
        {(void**)&t.message_dialog_new, "gtk_message_dialog_new"}, {(void**)&t.dialog_run, "gtk_dialog_run"},
    };
    // A single missing symbol makes the whole toolkit unavailable.
    for (auto& e : table)
        if (!(*e.slot = dlsym(lib, e.name))) return false;
    // Initialised with no command-line arguments. A false result, such as a display that cannot be
    // opened, leaves the state at -1.
    if (!t.init_check(nullptr, nullptr)) return false;
    g_gtk = t;
    g_gtkState = 1;
    return true;
}

// Column indexes into the list store; COL_COUNT is the column count, 6.
enum { COL_ICON, COL_NUMBER, COL_CTRL, COL_STATUS, COL_PARTY, COL_DURATION, COL_COUNT };

// Indexed by StatusRow.icon: 0 idle, 1 call not in the data phase, 2 incoming call with B3 active,
// 3 outgoing call with B3 active.
const char* kIcons[] = {"user-offline", "call-start", "go-down", "go-up"};

// Returning TRUE stops the default handler, so the window is never destroyed from the close
// button.
gboolean OnDelete(GtkWidget* widget, GdkEvent*, gpointer)
{
    // The window cannot be closed by the user: it only goes out of the way.
    g_gtk.window_iconify(((GtkWindow*)widget));
    return TRUE;
}

// Measures text in the widget's own font and adds 12 pixels of padding.
int TextWidth(GtkWidget* w, const char* text)
{
    PangoLayout* layout = g_gtk.create_pango_layout(w, text);
    int width = 0, height = 0;
    g_gtk.layout_pixel_size(layout, &width, &height);
    g_gtk.object_unref(layout);
    return width + 12;
}

// The icon column gets a pixbuf renderer bound to the "icon-name" property; every other column
// gets a text renderer. The minimum width is the sample's width, or 20 without a sample.
void AddColumn(GtkWidget* view, const char* title, int column, const char* sample, float align)
{
    GtkTreeViewColumn* col = g_gtk.column_new();
    g_gtk.column_set_title(col, title);
    GtkCellRenderer* r = column == COL_ICON ? g_gtk.renderer_pixbuf_new() : g_gtk.renderer_text_new();
    g_gtk.renderer_set_alignment(r, align, 0.5f);
    g_gtk.column_pack_start(col, r, TRUE);
    g_gtk.column_add_attribute(col, r, column == COL_ICON ? "icon-name" : "text", column);
    g_gtk.column_set_min_width(col, sample ? TextWidth(view, sample) : 20);
    g_gtk.tree_view_append_column(((GtkTreeView*)view), col);
}

// Returns -1 when every connection is idle or there are none.
int LastInUse()
{
    for (int i = g_capi.connectionCount - 1; i >= 0; --i)
        if (g_capi.connections[i].state != CAPI_STATE_IDLE) return i;
    return -1;
}

// Runs on its own thread. It builds the window once, then redraws all rows about every 450 ms
// until g_capi.running is cleared, and then tears everything down.
void StatusWindowThread(void*)
{
    Gtk& G = g_gtk;
    GtkWidget* window = G.window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) {
        CapiLog(1, -1, "status window error: create window failed");
        return;
    }
    G.window_set_title(((GtkWindow*)window), "CAPI Übersicht");
    G.window_resize(((GtkWindow*)window), 320, 240);
    G.window_move(((GtkWindow*)window), G.screen_width() / 2, 0);
    G.signal_connect_data(window, "delete-event", G_CALLBACK(OnDelete), nullptr, nullptr, (GConnectFlags)0);

    // Every column, the icon one included, holds strings; the icon column holds icon names.
    GType types[COL_COUNT] = {G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING};
    GtkListStore* store = G.list_store_newv(COL_COUNT, types);
    // A failed store leaves view null, so both failures share the error path below.
    GtkWidget* view = store ? G.tree_view_new_with_model(((GtkTreeModel*)store)) : nullptr;
    if (!view) {
        CapiLog(1, -1, "status window error: create list window failed");
        G.widget_destroy(window);
        return;
    }
    G.widget_set_name(view, "Connection List");
    G.tree_view_set_headers_clickable(((GtkTreeView*)view), FALSE);
    AddColumn(view, "", COL_ICON, nullptr, 0.5f);
    AddColumn(view, "#", COL_NUMBER, "0000", 1.0f);
    AddColumn(view, "Ctrl", COL_CTRL, "Ctrl", 1.0f);
    AddColumn(view, "Status", COL_STATUS, "connect_b3_active", 0.0f);
    AddColumn(view, "Nummer", COL_PARTY, "00000000000000", 0.0f);
    AddColumn(view, "Dauer", COL_DURATION, "00T 00:00:00", 1.0f);
    // One row per connection is added here and never again. The refresh loop only overwrites
    // existing rows, addressing them by connection index.
    for (int i = 0; i < g_capi.connectionCount; ++i) {
        GtkTreeIter it;
        G.list_store_append(store, &it);
    }
    GtkWidget* scroll = G.scrolled_window_new(nullptr, nullptr);
    G.container_add(((GtkContainer*)scroll), view);
    G.container_add(((GtkContainer*)window), scroll);
    // Tall enough for every row, within the screen; at the right edge, at the top.
    int width = 20 + TextWidth(view, "0000") + TextWidth(view, "Ctrl") + TextWidth(view, "connect_b3_active") +
                TextWidth(view, "00000000000000") + TextWidth(view, "00T 00:00:00") + 24;
    // For example, 10 connections give 40 + 24 × 10 = 280 pixels, capped at the screen height.
    int height = std::min(G.screen_height(), 40 + 24 * g_capi.connectionCount);
    G.window_resize(((GtkWindow*)window), width, height);
    // x = screen width − window width puts the window flush with the right edge.
    G.window_move(((GtkWindow*)window), G.screen_width() - width, 0);
    G.widget_show_all(window);

    while (g_capi.running) {
        int last = LastInUse();
        // Truncated to 32 bits to match the subtraction from startTime in StatusRowTexts.
        uint32_t now = (uint32_t)TimeNow();
        // `last` is computed once per pass, so every row in a pass uses the same cut-off for blank
        // trailing rows.
        for (int i = g_capi.connectionCount - 1; i >= 0; --i) {
            StatusRow row;
            StatusRowTexts(i, last, now, &row);
            GtkTreeIter it;
            // A row index the store does not have is skipped rather than written.
            if (!G.tree_model_iter_nth_child(((GtkTreeModel*)store), &it, nullptr, i)) continue;
            // The -1 ends the variadic column list. An icon of -1 stores a null name, which leaves
            // the cell without an icon.
            G.list_store_set(store, &it, COL_ICON, row.icon >= 0 ? kIcons[row.icon] : nullptr, COL_NUMBER, row.number,
                             COL_CTRL, row.ctrl, COL_STATUS, row.status, COL_PARTY, row.party, COL_DURATION,
                             row.duration, -1);
        }
        while (G.events_pending()) G.main_iteration_do(FALSE);
        CapiSleep(450);
    }
    // After the loop ends, the window is destroyed and the store's reference dropped. Pending
    // events are then drained so the destruction is actually processed before the thread exits.
    G.widget_destroy(window);
    G.object_unref(store);
    while (G.events_pending()) G.main_iteration_do(FALSE);
    CapiLog(1, -1, "end of status window thread");
}

} // namespace

// The row is zeroed first, so every text left unset is empty and the icon is -1, meaning none.
// Rows after the last busy connection stay fully blank. An idle row before it shows only its
// 1-based number (index 0 gives "1") and the offline icon.
void StatusRowTexts(int index, int lastInUse, uint32_t now, StatusRow* row)
{
    memset(row, 0, sizeof *row);
    row->icon = -1;
    const CapiConnection* c = ConnectionAt(index);
    if (!c || index > lastInUse) return; // free rows after the last call show nothing
    snprintf(row->number, sizeof row->number, "%d", index + 1);
    if (c->state == CAPI_STATE_IDLE) {
        row->icon = 0;
        return;
    }
    bool outgoing = (c->flags & CONNF_OUTGOING) != 0;
    row->icon = c->state == CAPI_STATE_CONNECT_B3_ACTIVE ? (outgoing ? 3 : 2) : 1;
    snprintf(row->ctrl, sizeof row->ctrl, "%d", ConnectionController(c));
    snprintf(row->status, sizeof row->status, "%s", PublicStateName(c->publicState));
    const char* party = outgoing ? c->called : c->calling;
    snprintf(row->party, sizeof row->party, "%s", party[0] ? party : "???");
    // Without a start time the duration column stays empty.
    if (c->startTime) snprintf(row->duration, sizeof row->duration, "%s", FormatDuration(now - c->startTime));
}

// Returns 1 only when the toolkit is ready and the thread started, and 0 otherwise. Without a
// display nothing is loaded.
int StatusWindowStart()
{
    if (!GtkReady()) return 0;
    return CapiThreadStart("status window thread", StatusWindowThread, nullptr) ? 1 : 0;
}

// Shows a modal error box and blocks in dialog_run until it is dismissed. Without the toolkit it
// returns at once. The "%s" format keeps the text from being read as a format string.
void StatusErrorDialog(const char* text, const char* caption)
{
    if (!GtkReady()) return;
    GtkWidget* d = g_gtk.message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
    if (!d) return;
    g_gtk.window_set_title(((GtkWindow*)d), caption);
    g_gtk.dialog_run(((GtkDialog*)d));
    g_gtk.widget_destroy(d);
    while (g_gtk.events_pending()) g_gtk.main_iteration_do(FALSE);
}
