// The dialog statistics panel over a dialog table the test fills in its own shared-memory
// prefix: rows follow the used slots on the panel's own timer.
#include "paneltest.h"

#include "dialogshared.h"
#include "dialogstatpanel.h"
#include "modules.h"
#include "panellist.h"

#include <cstring>

using namespace paneltest;

namespace {

class DialogStatPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureDisplay()) << "Xvfb did not start";
        // The server's side of the table, as the dialog engine maps it.
        ASSERT_TRUE(SharedMemOpen(&server, DIALOG_TABLE_SHM_NAME, (size_t)DIALOG_SLOTS * DIALOG_SHARED_RECORD_SIZE));
        recs = (SharedDialogRecord*)server.view;
        memset(recs, 0, (size_t)DIALOG_SLOTS * DIALOG_SHARED_RECORD_SIZE);
        UseFakeClock(1800000000);
    }

    void TearDown() override
    {
        delete main;
        SharedMemClose(&server);
        TimeSetNowHook(nullptr);
    }

    void Open()
    {
        main = new MainArea;
        panel = DialogStatPanelCreate(main->fixed, &main->area);
        ASSERT_NE(panel, nullptr);
        gtk_widget_show(panel);
        Pump();
        list = PanelListFind(panel, DIALOG_STAT_LIST_ID);
        ASSERT_NE(list, nullptr);
    }

    void Use(int slot, const char* name, uint32_t started, const char* remote, const char* local)
    {
        SharedDialogRecord& r = recs[slot];
        r.state = 2;
        r.started = started;
        snprintf(r.name, sizeof r.name, "%s", name);
        snprintf(r.remoteNumber, sizeof r.remoteNumber, "%s", remote);
        snprintf(r.localNumber, sizeof r.localNumber, "%s", local);
    }

    SharedMem server{};
    SharedDialogRecord* recs = nullptr;
    MainArea* main = nullptr;
    UiWindow panel = nullptr;
    UiWindow list = nullptr;
};

TEST_F(DialogStatPanel, RowsFollowUsedSlotsEverySecond)
{
    Open();
    EXPECT_EQ(PanelListCount(list), 0);
    EXPECT_TRUE(PanelListEmptyShown(list));

    TimeValue now = FakeNow();
    Use(3, "Voicemail", now - (3600 + 15 * 60 + 3), "030123456", "4711");
    Use(200, "Fax", 0, "089555", "4712");  // allocated, no thread yet
    ASSERT_TRUE(WaitFor([&] { return PanelListCount(list) == 2; }, 5000));
    EXPECT_FALSE(PanelListEmptyShown(list));
    // Name, Dauer, Gegenstelle, Lokal and the last column that takes the rest; no empty
    // column between them.
    GtkTreeView* view = PanelListView(list);
    const char* titles[5] = {"Name", "Dauer", "Gegenstelle", "Lokal", ""};
    ASSERT_EQ(PanelListColumns(list), 5);
    for (int c = 0; c < 5; ++c)
        EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(view, c)), titles[c]) << c;
    const char* want[2][4] = {{"Voicemail", "75:03", "030123456", "4711"}, {"Fax", "", "089555", "4712"}};
    for (int row = 0; row < 2; ++row)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(PanelListGetText(list, row, c), want[row][c]) << "row " << row << " column " << c;

    recs[3].state = 0;
    ASSERT_TRUE(WaitFor([&] { return PanelListCount(list) == 1; }, 5000));
    EXPECT_EQ(PanelListGetText(list, 0, 0), "Fax");

    // Hidden, the panel leaves its list alone; shown again, it fills at once.
    gtk_widget_hide(panel);
    recs[200].state = 0;
    DialogStatPanelRefresh();
    EXPECT_EQ(PanelListCount(list), 1);
    gtk_widget_show(panel);
    EXPECT_EQ(PanelListCount(list), 0);
    EXPECT_TRUE(PanelListEmptyShown(list));
}

TEST_F(DialogStatPanel, WideColumnsGiveWayWhenSpaceRunsShort)
{
    Open();
    int client = PanelListClientWidth(list);
    ASSERT_GT(client, 200);
    auto columns = [&] {
        int sum = 0;
        for (int c = 0; c < 4; ++c)
            sum += PanelListColumnWidth(list, c);
        return sum;
    };
    // Texts wider than the list: no column can go below its text.
    Use(0, std::string(100, 'N').c_str(), FakeNow() - 5, std::string(60, '1').c_str(), std::string(60, '2').c_str());
    DialogStatPanelRefresh();
    int wide = PanelListColumnWidth(list, 0);
    EXPECT_GE(wide, PanelListTextWidth(list, std::string(100, 'N').c_str()));
    EXPECT_GT(columns(), client);

    // The long dialog ends and a short one remains: the columns keep what they can and
    // shrink until the four fit; the last one takes the rest.
    Use(0, "Kurz", FakeNow() - 5, "1", "2");
    DialogStatPanelRefresh();
    EXPECT_LE(columns(), client);
    EXPECT_GE(columns(), client - 5);
    EXPECT_LT(PanelListColumnWidth(list, 0), wide);
    EXPECT_NEAR(columns() + PanelListColumnWidth(list, 4), client, 1);
}

TEST(DialogStatDuration, WholeMinutes)
{
    char buf[32];
    EXPECT_STREQ(DialogStatDuration(1000, 1000 + 4503, buf, sizeof buf), "75:03");
    EXPECT_STREQ(DialogStatDuration(1000, 1000, buf, sizeof buf), "00:00");
    EXPECT_STREQ(DialogStatDuration(0, 5000, buf, sizeof buf), "");
    EXPECT_STREQ(DialogStatDuration(2000, 1000, buf, sizeof buf), "00:00");  // a clock step back
}

}  // namespace
