// The dialog statistics panel: one row per used slot of the server's shared dialog table
// (rule name, running time, remote and local number), refreshed every second while shown.
#include "dialogstatpanel.h"
#include "seqlock.h"

#include "dialogshared.h"
#include "modules.h"
#include "timevalue.h"
#include "panellist.h"

#include <stdio.h>
#include <string.h>
#include <string>

// STAT_LAST is the index of the closing, title-less column, which takes whatever width the other
// columns leave.
enum { STAT_COLUMNS = 5, STAT_LAST = STAT_COLUMNS - 1 };

// No column for nothing between "Dauer" and "Gegenstelle": it would only show as a gap.
static const char* const kTitles[STAT_COLUMNS] = {"Name", "Dauer", "Gegenstelle", "Lokal", ""};

static UiWindow g_panel;
static UiWindow g_list;
static guint g_timer;
static SharedMem g_table;
static int g_visible;
// Widths of the data columns, carried from one fill to the next. They are raised to any wider cell
// and lowered only by the fitting loop in DialogStatPanelFill.
static int g_width[STAT_LAST];
// Lower bound per column for that loop. It is recomputed on each fill as the wider of the title
// and the widest cell of that pass.
static int g_minWidth[STAT_LAST];

// Room a column needs beside its text (cell padding and the header's separator).
enum { COLUMN_EXTRA = 14 };

// The shared record's fixed-size text fields need not end in a zero; strnlen stops at the field's
// size.
static std::string Field(const char* text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

// Example: started 1000 and now 1125 give 125 seconds, shown as "02:05". Over an hour stays in
// minutes, so 3700 seconds shows as "61:40". A clock behind the start counts as 0.
const char* DialogStatDuration(uint32_t started, uint32_t now, char* buf, size_t size)
{
    if (started == 0) {
        snprintf(buf, size, "%s", "");
        return buf;
    }
    uint32_t s = now >= started ? now - started : 0;
    // Whole minutes, not wrapped into hours.
    snprintf(buf, size, "%02u:%02u", s / 60, s % 60);
    return buf;
}

void DialogStatPanelFill(const void* dialogTable)
{
    if (!g_list || !dialogTable)
        return;
    const SharedDialogRecord* recs = (const SharedDialogRecord*)dialogTable;
    for (int c = 0; c < STAT_LAST; ++c)
        g_minWidth[c] = PanelListTextWidth(g_list, kTitles[c]);
    TimeValue now = TimeNow();
    int row = 0;
    for (int i = 0; i < DIALOG_SLOTS; ++i) {
        // The server rewrites the slot while we look: a whole copy or none (a slot
        // whose writer never lets go is left out of this pass).
        SharedDialogRecord r;
        if (__atomic_load_n(&recs[i].state, __ATOMIC_ACQUIRE) == 0 ||
            !SeqCopy(&r, &recs[i], sizeof r, &recs[i].mirrorSeq, 100))
            continue;
        // Checked again on the copy, because the slot may have been freed between the first look
        // and the copy.
        uint32_t state = r.state;
        if (state == 0)
            continue;
        uint32_t started = r.started;
        char dur[32];
        std::string cells[STAT_LAST] = {Field(r.name, sizeof r.name), DialogStatDuration(started, now, dur, sizeof dur),
                                        Field(r.remoteNumber, sizeof r.remoteNumber),
                                        Field(r.localNumber, sizeof r.localNumber)};
        // Rows are added as needed. After the loop the count is cut to the rows filled, which
        // drops the rows of dialogs that have ended.
        if (PanelListCount(g_list) <= row)
            PanelListSetCount(g_list, row + 1);
        for (int c = 0; c < STAT_LAST; ++c) {
            PanelListSetText(g_list, row, c, cells[c].c_str());
            int w = PanelListTextWidth(g_list, cells[c].c_str());
            if (w > g_width[c])
                g_width[c] = w;
            if (w > g_minWidth[c])
                g_minWidth[c] = w;
        }
        PanelListSetColors(g_list, row, (row & 1) ? "#DCDCDC" : "#FFFFFF", "#000000");
        ++row;
    }
    PanelListSetCount(g_list, row);

    int client = PanelListClientWidth(g_list);
    int sum = 0;
    for (int c = 0; c < STAT_LAST; ++c)
        sum += g_width[c] + COLUMN_EXTRA;
    // Takes one pixel per round from each column still above its minimum, left to right. It stops
    // when the columns fit the client width or none can shrink; a 30-pixel excess over three
    // shrinkable columns costs each of them 10.
    while (sum > client) {
        int shrunk = 0;
        for (int c = 0; c < STAT_LAST && sum > client; ++c)
            if (g_width[c] > g_minWidth[c]) {
                g_width[c]--;
                sum--;
                shrunk = 1;
            }
        if (!shrunk)
            break;
    }
    for (int c = 0; c < STAT_LAST; ++c)
        PanelListSetColumnWidth(g_list, c, g_width[c] + COLUMN_EXTRA);
    PanelListSetColumnWidth(g_list, STAT_LAST, client - sum);
}

static void Refresh()
{
    // The table is mapped on the first tick that finds it and then kept mapped. Until then each
    // tick tries again and shows nothing.
    if (!g_table.view && !SharedMemOpen(&g_table, DIALOG_TABLE_SHM_NAME, (size_t)DIALOG_SLOTS * DIALOG_SHARED_RECORD_SIZE))
        return;
    if (g_visible)
        DialogStatPanelFill(g_table.view);
}

static gboolean OnTimer(gpointer)
{
    Refresh();
    return G_SOURCE_CONTINUE;
}

// Fills at once when the panel is shown, instead of waiting up to a second for the timer.
static void OnMap(GtkWidget*, gpointer)
{
    g_visible = 1;
    if (g_table.view)
        DialogStatPanelFill(g_table.view);
}

static void OnUnmap(GtkWidget*, gpointer)
{
    g_visible = 0;
}

// Resets every static, so a later DialogStatPanelCreate finds no panel and can build a new one.
static void OnDestroy(GtkWidget*, gpointer)
{
    if (g_timer)
        g_source_remove(g_timer);
    g_timer = 0;
    if (g_table.view)
        SharedMemClose(&g_table);
    g_table = SharedMem{};
    g_panel = nullptr;
    g_list = nullptr;
    g_visible = 0;
}

UiWindow DialogStatPanelCreate(UiWindow mainWindow, const PanelRect* area)
{
    // Only one panel exists at a time: a second call while one exists returns NULL.
    if (g_panel || !area)
        return nullptr;
    UiWindow p = PanelNewInMain(mainWindow, area);
    if (!p)
        return nullptr;
    g_panel = p;
    g_list = PanelListCreate(p, DIALOG_STAT_LIST_ID, 10, 0, area->width - 20, area->height - 10, 0,
                             "Keine aktiven Dialoge");
    if (!g_list) {
        gtk_widget_destroy(p);
        g_panel = nullptr;
        return nullptr;
    }
    for (int c = 0; c < STAT_COLUMNS; ++c) {
        int w = PanelListTextWidth(g_list, kTitles[c]);
        if (c < STAT_LAST) {
            g_width[c] = w;
            g_minWidth[c] = w;
        }
        // Each column starts at its title's width plus COLUMN_EXTRA; the last column's title is
        // empty.
        PanelListAddColumn(g_list, kTitles[c], 0.0f, w + COLUMN_EXTRA);
    }
    g_signal_connect(p, "map", G_CALLBACK(OnMap), nullptr);
    g_signal_connect(p, "unmap", G_CALLBACK(OnUnmap), nullptr);
    g_signal_connect(p, "destroy", G_CALLBACK(OnDestroy), nullptr);
    g_timer = g_timeout_add(1000, OnTimer, nullptr);
    return p;
}

void DialogStatPanelRefresh(void)
{
    Refresh();
}
