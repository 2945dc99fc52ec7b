// Server status panel: graph averaging, run-time text, counters from a server slot and the
// log tail following the server's log file.
#include "paneltest.h"
#include "statuspanel.h"

#include "log.h"
#include "proctable.h"
#include "timevalue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string ServerLogPath()
{
    char path[1024];
    LogFilePath(path, sizeof path, "orva.log");
    return path;
}

void AppendLog(const std::string& text)
{
    FILE* f = fopen(ServerLogPath().c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

std::string Text(int id)
{
    char buf[256] = "";
    WindowGetText(UiFindControl(PanelTest::Panel(), id), buf, sizeof buf);
    return buf;
}

struct ListItem {
    std::string time, text;
    int colour;
};

ListItem Item(int index)
{
    char time[32], text[256];
    int colour = -1;
    EXPECT_TRUE(LogListGet(index, time, sizeof time, text, sizeof text, &colour)) << index;
    return {time, text, colour};
}

}  // namespace

TEST(LoadGraph, AveragesReadingsAndHalvesWhenFull)
{
    LoadGraphReset();
    // Reading n has cpu n, memory 10 n and n dialogs.
    for (int n = 0; n < 143; n++)
        LoadGraphAddSample(n, 10 * n, n);
    const LoadGraphState* g = LoadGraphGet();
    EXPECT_EQ(g->complete, 143);
    EXPECT_EQ(g->perPoint, 1);
    LoadGraphAddSample(143, 1430, 143);
    // 144 single readings: halved into 72 points of two readings each.
    EXPECT_EQ(g->complete, 72);
    EXPECT_EQ(g->perPoint, 2);
    for (int i = 0; i < 72; i++) {
        ASSERT_EQ(g->points[i][0], (2 * i + 2 * i + 1) / 2) << i;
        ASSERT_EQ(g->points[i][1], (20 * i + 20 * i + 10) / 2) << i;
    }
    EXPECT_EQ(g->points[72][0], 0);
    EXPECT_EQ(g->maxMemory, 1430);
    EXPECT_EQ(g->maxDialogs, 143);

    // A point of two readings is their running integer average: (5 + 0) / 1, then (8 + 1 * 5) / 2.
    LoadGraphAddSample(5, 0, 0);
    EXPECT_EQ(g->complete, 72);
    EXPECT_EQ(g->inPoint, 1);
    LoadGraphAddSample(8, 0, 0);
    EXPECT_EQ(g->complete, 73);
    EXPECT_EQ(g->points[72][0], 6);

    // Another 72 points of two readings fill the graph again (288 readings in all); it
    // halves to 72 points of four readings.
    for (int n = 146; n < 287; n++)
        LoadGraphAddSample(1, 1, 1);
    EXPECT_EQ(g->complete, 143);
    LoadGraphAddSample(1, 1, 1);
    EXPECT_EQ(g->complete, 72);
    EXPECT_EQ(g->perPoint, 4);
    EXPECT_EQ(g->latest[0], 1);
    EXPECT_EQ(g->maxMemory, 1430);  // the largest readings stay
}

TEST(LoadGraph, DialogMaximumStartsAtOne)
{
    LoadGraphReset();
    LoadGraphAddSample(0, 0, 0);
    EXPECT_EQ(LoadGraphGet()->maxDialogs, 1);  // the graph divides by it
    EXPECT_EQ(LoadGraphGet()->maxMemory, 0);
}

TEST(StatusTexts, RunTimeAndLogLines)
{
    struct {
        uint32_t seconds;
        const char* text;
    } runTimes[] = {
        {86400 + 2 * 3600 + 3 * 60 + 4, "Laufzeit: 1 Tag, 02:03:04"},
        {2 * 86400, "Laufzeit: 2 Tage, 00:00:00"},
        {59, "Laufzeit: 0 Tage, 00:00:59"},
    };
    char buf[80];
    for (auto& r : runTimes)
        EXPECT_STREQ(RunTimeText(r.seconds, buf, sizeof buf), r.text);

    struct {
        const char* line;
        int kept;
        int colour;
    } lines[] = {
        {"[16.12.2026 10:11:12] server started", 1, 0},
        {"[16.12.2026 10:11:12] smtp error: no route", 1, 1},
        {"[16.12.2026 10:11:12] profile warning: key", 1, 2},
        {"[16.12.2026 10:11:12] warning: then error: both", 1, 1},
        {"[16.12.2026 10:11:12]  changed window size to 800x600", 0, 0},
        {"[16.12.2026 10:11:12]", 0, 0},
    };
    for (auto& l : lines) {
        LogTailEntry e;
        ASSERT_EQ(LogLineParse(l.line, &e), l.kept) << l.line;
        if (l.kept) {
            EXPECT_STREQ(e.time, "16.12.2026 10:11:12");
            EXPECT_STREQ(e.text, l.line + 22);
            EXPECT_EQ(LogLineClass(e.text), l.colour) << l.line;
        }
    }
}

class StatusPanel : public PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        unlink(ServerLogPath().c_str());
    }
    void TearDown() override
    {
        PanelTest::TearDown();
        unlink(ServerLogPath().c_str());
    }
    UiWindow Create()
    {
        PanelRect area{0, 48, 1000, 700};
        UiWindow panel = ServerStatusPanelCreate(nullptr, &area);
        SetPanel(panel);
        return panel;
    }
};

TEST_F(StatusPanel, CountersAndRunTimeFromTheServerSlot)
{
    guitest::FakeServer server;
    ASSERT_TRUE(server.Start());
    ProcInfoSlot& slot = *server.Slot();
    ServerSlot = &slot;
    ProcInfoStore(&slot.created, TimeNow() - (86400 + 2 * 3600 + 3 * 60 + 4));
    server.SetDialogsRunning(true);
    ServerSetValue(StatActiveDialogs, 2);
    ServerSetValue(StatIncomingStarted, 17);
    ServerSetValue(StatOutgoingStarted, 5);
    ServerSetValue(StatMwtpClients, 3);
    ServerSetValue(StatCpuPercent, 40);
    ServerSetValue(StatMemory, 5 << 20);
    LoadGraphReset();
    ASSERT_NE(Create(), nullptr);
    PanelRect area{0, 48, 1000, 700};
    EXPECT_EQ(ServerStatusPanelCreate(nullptr, &area), Panel());  // one instance

    EXPECT_EQ(Text(IDC_STAT_DIALOGBOX), "Dialogsteuerung ist aktiv");
    EXPECT_EQ(Text(IDC_STAT_ACTIVE), "2");
    EXPECT_EQ(Text(IDC_STAT_INCOMING), "17");
    EXPECT_EQ(Text(IDC_STAT_OUTGOING), "5");
    EXPECT_EQ(Text(IDC_STAT_CLIENTS), "3");
    std::string run = Text(IDC_STAT_RUNBOX);
    EXPECT_EQ(run.rfind("Laufzeit: 1 Tag, 02:03:0", 0), 0u) << run;
    const LoadGraphState* g = LoadGraphGet();
    EXPECT_EQ(g->latest[0], 40);
    EXPECT_EQ(g->latest[1], 5 << 10);  // KB
    EXPECT_EQ(g->latest[2], 2);

    // The timer keeps sampling: counters follow the slot within a tick or two.
    ServerSetValue(StatMwtpClients, 4);
    server.SetDialogsRunning(false);
    EXPECT_TRUE(PumpUntil([] { return Text(IDC_STAT_CLIENTS) == "4"; }, 5000));
    EXPECT_EQ(Text(IDC_STAT_DIALOGBOX), "Dialogsteuerung ist inaktiv");
    EXPECT_GE(g->complete, 2);

    // A creation time in the future counts as none.
    ProcInfoStore(&slot.created, TimeNow() + 1000);
    ServerStatusUpdate();
    EXPECT_EQ(Text(IDC_STAT_RUNBOX), "Laufzeit: 0 Tage, 00:00:00");

    // Without a slot everything reads 0 and the server is inactive.
    ServerSlot = nullptr;
    ServerStatusUpdate();
    EXPECT_EQ(Text(IDC_STAT_RUNBOX), "Server ist inaktiv");
    EXPECT_EQ(Text(IDC_STAT_CLIENTS), "0");
    EXPECT_EQ(g->latest[0], 0);
}

TEST_F(StatusPanel, LogTailShowsNewLinesColouredAndSkipsContinuations)
{
    AppendLog("[16.12.2026 10:00:00] first line\n"
              "[16.12.2026 10:00:01]  continuation of it\n"
              "\n"
              "[16.12.2026 10:00:02] smtp error: connection refused\n");
    ASSERT_NE(Create(), nullptr);
    ASSERT_TRUE(PumpUntil([] { return LogListCount() == 2; }, 5000)) << LogListCount();
    EXPECT_EQ(Item(0).time, "16.12.2026 10:00:00");
    EXPECT_EQ(Item(0).text, "first line");
    EXPECT_EQ(Item(0).colour, 0);
    EXPECT_EQ(Item(1).text, "smtp error: connection refused");
    EXPECT_EQ(Item(1).colour, 1);

    // A line written in two pieces is shown once, whole.
    AppendLog("[16.12.2026 10:00:03] profile warn");
    unsigned delivered = LogTailDelivered();
    unsigned passes = LogTailPasses();
    ASSERT_TRUE(PumpUntil([&] { return LogTailPasses() >= passes + 2; }, 5000));  // it met the half line
    AppendLog("ing: key missing\n[16.12.2026 10:00:04] warning: then error: both\n");
    ASSERT_TRUE(PumpUntil([] { return LogListCount() == 4; }, 5000)) << LogListCount();
    EXPECT_GE(LogTailDelivered(), delivered + 2);
    EXPECT_EQ(Item(2).text, "profile warning: key missing");
    EXPECT_EQ(Item(2).colour, 2);
    EXPECT_EQ(Item(3).colour, 1);

    // The server starts a new file (rotation): its lines appear too.
    std::string old = ServerLogPath() + ".old";
    ASSERT_EQ(rename(ServerLogPath().c_str(), old.c_str()), 0);
    AppendLog("[16.12.2026 10:00:05] after rotation\n");
    ASSERT_TRUE(PumpUntil([] { return LogListCount() == 5; }, 5000)) << LogListCount();
    EXPECT_EQ(Item(4).text, "after rotation");
    unlink(old.c_str());
}

TEST_F(StatusPanel, ListKeepsTheNewest513Lines)
{
    ASSERT_NE(Create(), nullptr);
    std::string lines;
    for (int i = 0; i < 600; i++) {
        char line[80];
        snprintf(line, sizeof line, "[16.12.2026 11:00:00] line %d\n", i);
        lines += line;
    }
    AppendLog(lines);
    // The ring holds the last 511 of one pass; the list then drops its oldest items.
    ASSERT_TRUE(PumpUntil([] { return LogListCount() > 0 && Item(LogListCount() - 1).text == "line 599"; }, 5000));
    int first = 600 - LogListCount();
    EXPECT_EQ(Item(0).text, "line " + std::to_string(first));
    EXPECT_LE(LogListCount(), 513);

    // Line by line, the list grows to 513 items and then deletes the first.
    for (int i = 600; i < 700; i++) {
        char line[80];
        snprintf(line, sizeof line, "[16.12.2026 11:00:01] line %d\n", i);
        AppendLog(line);
    }
    ASSERT_TRUE(PumpUntil([] { return Item(LogListCount() - 1).text == "line 699"; }, 5000));
    EXPECT_EQ(LogListCount(), 513);
    EXPECT_EQ(Item(0).text, "line 187");
}

namespace {

void FindNamed(GtkWidget* w, gpointer data)
{
    auto* found = (std::pair<const char*, GtkWidget*>*)data;
    if (found->second)
        return;
    if (strcmp(gtk_widget_get_name(w), found->first) == 0)
        found->second = w;
    else if (GTK_IS_CONTAINER(w))
        gtk_container_forall(GTK_CONTAINER(w), FindNamed, data);
}

}  // namespace

// Without a server the log holds the console's own lines, some longer than the list: they
// can be scrolled to with a bar that shows, and the list scrolled to its newest line shows
// whole rows (the top row is not cut in half).
TEST_F(StatusPanel, LongLinesScrollAndTheListShowsWholeRows)
{
    std::string lines;
    for (int i = 0; i < 60; i++)
        lines += "[16.12.2026 12:00:00] line " + std::to_string(i) + "\n";
    lines += "[16.12.2026 12:00:01] error: " + std::string(200, 'x') + " END\n";
    AppendLog(lines);
    paneltest::MainArea main;
    UiWindow panel = ServerStatusPanelCreate(main.fixed, &main.area);
    ASSERT_NE(panel, nullptr);
    gtk_widget_show(panel);
    std::pair<const char*, GtkWidget*> found{"orva_stat_loglist", nullptr};
    gtk_container_forall(GTK_CONTAINER(panel), FindNamed, &found);
    ASSERT_NE(found.second, nullptr);
    GtkTreeView* view = GTK_TREE_VIEW(found.second);
    GtkScrolledWindow* scroll = GTK_SCROLLED_WINDOW(gtk_widget_get_parent(found.second));
    GtkAdjustment* v = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
    GtkAdjustment* h = gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view));
    auto rowHeight = [&] {
        GdkRectangle row{};
        GtkTreePath* first = gtk_tree_path_new_first();
        gtk_tree_view_get_background_area(view, first, nullptr, &row);
        gtk_tree_path_free(first);
        return row.height;
    };
    auto atEnd = [&] {
        double value = gtk_adjustment_get_value(v), page = gtk_adjustment_get_page_size(v);
        return LogListCount() == 61 && page > 0 && value > 0 && value + page >= gtk_adjustment_get_upper(v);
    };
    // Settled: the newest line in view and the height a whole number of rows.
    ASSERT_TRUE(PumpUntil([&] { return atEnd() && rowHeight() > 0 && (int)gtk_adjustment_get_page_size(v) % rowHeight() == 0; },
                          5000))
        << "page " << gtk_adjustment_get_page_size(v) << " row " << rowHeight() << " value "
        << gtk_adjustment_get_value(v) << " upper " << gtk_adjustment_get_upper(v);
    EXPECT_EQ((int)gtk_adjustment_get_value(v) % rowHeight(), 0) << "the top row is cut";

    // The long line: wider than the list, and the bar to reach it is there to be seen.
    EXPECT_GT(gtk_adjustment_get_upper(h), gtk_adjustment_get_page_size(h));
    EXPECT_FALSE(gtk_scrolled_window_get_overlay_scrolling(scroll));
    EXPECT_TRUE(gtk_widget_get_visible(gtk_scrolled_window_get_hscrollbar(scroll)));
    gtk_widget_destroy(panel);
}
