// The rules panel driven through GTK: list rows from the shared rule table, the editor's
// reading into the rule (times, repeat, dialog type), the list buttons, check boxes, the
// dialog module's lock-out and the delayed write of the profile.
#include "paneltest.h"

#include "dialogrules.h"
#include "modules.h"
#include "panellist.h"
#include "profile.h"
#include "proctable.h"
#include "rulespanel.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

using namespace paneltest;

namespace {

std::string g_folder;
std::string g_lastBoxText, g_lastBoxCaption;
int g_boxAnswer = IDOK;
int g_boxCount = 0;

int BoxHook(const char* text, const char* caption, unsigned type)
{
    g_lastBoxText = text ? text : "";
    g_lastBoxCaption = caption ? caption : "";
    ++g_boxCount;
    return g_boxAnswer;
}

DialogRule Rule(const char* name, uint32_t flags, uint8_t mask = 0x7F, int start = 0, int end = 1440)
{
    DialogRule r;
    memset(&r, 0, sizeof r);
    snprintf(r.name, sizeof r.name, "%s", name);
    r.flags = flags;
    r.weekDayMask = mask;
    r.startTime = (uint16_t)start;
    r.endTime = (uint16_t)end;
    return r;
}

void SetRules(const std::vector<DialogRule>& rules)
{
    DialogRuleTable* t = DialogRulesTable();
    t->count = 0;
    memset(t->rules, 0, sizeof t->rules);
    for (auto& r : rules)
        t->rules[t->count++] = r;
}

class RulesPanel : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_folder = testenv::ProgramFolder();
        ProfileSetFileName((g_folder + "orva.obp").c_str());
        std::string mods = testenv::MakeTempDir("mods-");
        chmod(mods.c_str(), 0755);
        testenv::WriteBytes(mods + "gooddialog.obd",
                            testenv::ReadBytes(std::string(ORVA_BINARY_DIR) + "/server-fixtures/gooddialog.obd"));
        chmod((mods + "gooddialog.obd").c_str(), 0755);
        ModuleScanSetFolder(mods.c_str());
        ModuleScan();
        ASSERT_GE(DialogRulesOpen(0), 0);
    }

    void SetUp() override
    {
        ASSERT_TRUE(EnsureDisplay()) << "Xvfb did not start";
        ASSERT_EQ(ModuleListCount(0), 1);
        UiSetMsgBoxHook(BoxHook);
        g_boxAnswer = IDOK;
        g_boxCount = 0;
        UiLevelSet(1);
    }

    void TearDown() override
    {
        if (main) {
            delete main;  // destroys the panel, which saves the rules at once
            main = nullptr;
        }
        ServerSlot = nullptr;
        TimeSetNowHook(nullptr);
    }

    // Makes the panel over the given rules and shows it.
    void Open(const std::vector<DialogRule>& rules)
    {
        SetRules(rules);
        main = new MainArea;
        panel = RulesPanelCreate(main->fixed, &main->area);
        ASSERT_NE(panel, nullptr);
        gtk_widget_show(panel);
        UiLevelApply();
        Pump();
        list = PanelListFind(panel, RULES_LIST_ID);
        ASSERT_NE(list, nullptr);
    }

    UiWindow Ctl(int id) { return UiFindControl(panel, id); }
    std::string Text(int id)
    {
        char buf[256] = "";
        WindowGetText(Ctl(id), buf, sizeof buf);
        return buf;
    }
    // As typing does: the entry's own change reaches the panel.
    void Type(int id, const char* text)
    {
        GtkWidget* w = Ctl(id);
        ASSERT_TRUE(w && GTK_IS_ENTRY(w));
        gtk_entry_set_text(GTK_ENTRY(w), text);
    }
    void Check(int id, bool on) { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Ctl(id)), on); }
    void Choose(int id, int index)
    {
        GtkWidget* w = Ctl(id);
        ASSERT_TRUE(w && GTK_IS_COMBO_BOX(w));
        gtk_combo_box_set_active(GTK_COMBO_BOX(w), index);
    }
    int Chosen(int id) { return gtk_combo_box_get_active(GTK_COMBO_BOX(Ctl(id))); }
    void Click(int id)
    {
        GtkWidget* w = Ctl(id);
        ASSERT_TRUE(w && GTK_IS_BUTTON(w));
        ASSERT_TRUE(gtk_widget_is_sensitive(w)) << "button " << id << " is disabled";
        gtk_button_clicked(GTK_BUTTON(w));
    }
    bool Enabled(int id) { return gtk_widget_get_sensitive(Ctl(id)); }
    void Select(int row) { PanelListClickRow(list, row); }

    MainArea* main = nullptr;
    UiWindow panel = nullptr;
    UiWindow list = nullptr;
};

TEST_F(RulesPanel, WeekdayTexts)
{
    struct {
        unsigned mask;
        const char* text;
    } cases[] = {
        {0x3F, "Mo-Fr,So"},  // Monday to Friday (bits 1-5) and Sunday (bit 0)
        {0x41, "Sa,So"},     {0x7F, "Täglich"}, {0x00, "keine"},
        {0x06, "Mo,Di"},     {0x2A, "Mo,Mi,Fr"}, {0x0E, "Mo-Mi"}, {0x01, "So"},
    };
    char buf[64];
    for (auto& c : cases)
        EXPECT_STREQ(RulesWeekdayText(c.mask, buf, sizeof buf), c.text) << "mask " << c.mask;
}

// The editor's grid leaves a label's box under the field it names; the desktop's font is
// wider than the one the grid was made for. Texts stand clear of their fields, and the row
// of day boxes keeps to the grid: each box over its day's label, the last one clear of
// "Täglich".
TEST_F(RulesPanel, EditorTextsStandClearAndDayBoxesStandOverTheirLabels)
{
    Open({});
    EXPECT_EQ(LabelsIntoFields(panel), "");
    Placed daily = PlacedIn(panel, Ctl(RULES_DAILY_ID));
    for (int i = 0; i < 7; ++i) {
        Placed box = PlacedIn(panel, Ctl(RULES_WEEKDAY0_ID + i));
        EXPECT_EQ(box.x, (int)((2 + 1.5 * i) * 12 + 1)) << "box " << i;
        EXPECT_LE(box.width, 18) << "box " << i;
        EXPECT_LT(box.x + box.width, daily.x) << "box " << i;
        // The box is drawn from the control's left edge, where its label starts.
        GtkAllocation a;
        gtk_widget_get_allocation(Ctl(RULES_WEEKDAY0_ID + i), &a);
        EXPECT_EQ(a.width, box.width) << "box " << i << " grew beyond its place";
    }
    // The data source list shows its first entry whole.
    GtkWidget* dsn = Ctl(RULES_DSN_ID);
    int natural = 0;
    gtk_widget_get_preferred_width(dsn, nullptr, &natural);
    EXPECT_LE(natural, PlacedIn(panel, dsn).width) << "\"<Standard-DSN verwenden>\" is cut";
}

TEST_F(RulesPanel, ListRowsShowTheTable)
{
    DialogRule on = Rule("Test Dialog", DLGF_ACTIVE | DLGF_INCOMING, 0x3E, 8 * 60, 17 * 60 + 30);
    snprintf(on.target, sizeof on.target, "4711");
    DialogRule off = Rule("Test Dialog", DLGF_INCOMING, 0x41);
    snprintf(off.target, sizeof off.target, "4712");
    DialogRule missing = Rule("Gone Dialog", DLGF_ACTIVE | DLGF_MISSING | DLGF_SCHEDULED, 0x7F);
    DialogRule noDay = Rule("Test Dialog", DLGF_ACTIVE | DLGF_SCHEDULED, 0);
    noDay.repeat = 60;
    DialogRule once = Rule("Test Dialog", DLGF_ACTIVE | DLGF_SCHEDULED, 0x7F);
    Open({on, off, missing, noDay, once});

    ASSERT_EQ(PanelListCount(list), 5);
    struct {
        int check;
        const char* cells[6];
        const char* color;
    } want[] = {
        {1, {"Test Dialog", "08:00", "17:30", "Mo-Fr", "4711", "---"}, "#000000"},
        {0, {"Test Dialog", "00:00", "24:00", "Sa,So", "nicht aktiv", "---"}, "#808080"},
        {-1, {"Gone Dialog", "00:00", "24:00", "Täglich", "---", "keine Wiederholung"}, "#808080"},
        {1, {"Test Dialog", "00:00", "24:00", "keine", "---", "kein Tag definiert"}, "#808080"},
        {1, {"Test Dialog", "00:00", "24:00", "Täglich", "---", "keine Wiederholung"}, "#000000"},
    };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PanelListGetCheck(list, i), want[i].check);
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(PanelListGetText(list, i, c), want[i].cells[c]) << "column " << c;
        EXPECT_EQ(PanelListGetColor(list, i, 1), want[i].color);
        EXPECT_EQ(PanelListGetColor(list, i, 0), (i & 1) ? "#DCDCDC" : "#FFFFFF");
    }
}

TEST_F(RulesPanel, NameColumnGetsTheRoomTheOthersDoNotNeed)
{
    // Short texts right of the name ("---", a short target): the name shows whole.
    const char* name = "ORVABOX Faxwarteschlange";
    DialogRule a = Rule(name, DLGF_ACTIVE | DLGF_INCOMING);
    snprintf(a.target, sizeof a.target, "2299");
    DialogRule b = Rule("ORVABOX Faxempfang", DLGF_ACTIVE);
    Open({a, b});
    ASSERT_TRUE(WaitFor([&] { return PanelListClientWidth(list) > 300; }));
    Pump();
    auto sum = [&] {
        int w = 0;
        for (int c = 0; c < 6; ++c)
            w += PanelListColumnWidth(list, c);
        return w;
    };
    EXPECT_GE(PanelListColumnWidth(list, 0), PanelListTextWidth(list, name) + 12);
    EXPECT_LE(sum(), PanelListClientWidth(list) + 1);
    int repeatWidth = PanelListColumnWidth(list, 5);
    EXPECT_GE(repeatWidth, PanelListTextWidth(list, "Wiederholung"));

    // A long text in a column widens it up to its designed sample width, no further.
    SetRules({a, Rule(name, DLGF_ACTIVE | DLGF_SCHEDULED)});
    RulesListFill(1);
    Pump();
    EXPECT_EQ(PanelListGetText(list, 1, 5), "keine Wiederholung");
    EXPECT_GT(PanelListColumnWidth(list, 5), repeatWidth);
    EXPECT_LE(PanelListColumnWidth(list, 5), PanelListTextWidth(list, "Keine Wiederholung") + 12);
    EXPECT_LE(sum(), PanelListClientWidth(list) + 1);
}

TEST_F(RulesPanel, TimesAreClampedAndStored)
{
    Open({Rule("Test Dialog", DLGF_ACTIVE | DLGF_INCOMING | DLGF_SCHEDULED)});
    Select(0);
    DialogRule* r = DialogRuleGet(0);
    EXPECT_EQ(Text(RULES_END_HOUR_ID), "00");  // an end of 1440 shows 00:00

    Type(RULES_START_HOUR_ID, "10");
    Type(RULES_END_HOUR_ID, "09");
    EXPECT_EQ(r->startTime, 600);
    EXPECT_EQ(r->endTime, 601);  // an end before the start becomes start + 1 minute

    Type(RULES_END_HOUR_ID, "00");
    Type(RULES_END_MINUTE_ID, "00");
    EXPECT_EQ(r->endTime, 1440);

    Type(RULES_START_HOUR_ID, "27");
    EXPECT_EQ(Text(RULES_START_HOUR_ID), "23");
    Type(RULES_START_MINUTE_ID, "75");
    EXPECT_EQ(Text(RULES_START_MINUTE_ID), "59");
    EXPECT_EQ(r->startTime, 23 * 60 + 59);

    // Weekday boxes: Monday is bit 1, Sunday bit 0; "Täglich" checks all seven.
    Check(RULES_WEEKDAY0_ID, false);
    Check(RULES_WEEKDAY0_ID + 6, false);
    EXPECT_EQ(r->weekDayMask, 0x7C);
    EXPECT_EQ(PanelListGetText(list, 0, 3), "Di-Sa");
    EXPECT_TRUE(Enabled(RULES_DAILY_ID));
    Click(RULES_DAILY_ID);
    EXPECT_EQ(r->weekDayMask, 0x7F);
    EXPECT_FALSE(Enabled(RULES_DAILY_ID));
}

TEST_F(RulesPanel, RepeatUnitsBothWays)
{
    DialogRule a = Rule("Test Dialog", DLGF_ACTIVE | DLGF_SCHEDULED);
    a.repeat = 1440;
    DialogRule b = a, c = a;
    b.repeat = 90;
    c.repeat = 0;
    Open({a, b, c});
    struct {
        int row;
        const char* count;
        int unit;
    } shown[] = {{0, "1", 2}, {1, "90", 0}, {2, "0", 2}};
    for (auto& s : shown) {
        Select(s.row);
        EXPECT_EQ(Text(RULES_REPEAT_ID), s.count) << "row " << s.row;
        EXPECT_EQ(Chosen(RULES_REPEAT_UNIT_ID), s.unit) << "row " << s.row;
    }

    Select(2);
    DialogRule* r = DialogRuleGet(2);
    r->nextStart = 12345;
    Type(RULES_REPEAT_ID, "2");
    Choose(RULES_REPEAT_UNIT_ID, 1);
    EXPECT_EQ(r->repeat, 120);
    EXPECT_EQ(r->nextStart, 0u);

    // Letters read as 0; more days than 16 bits of minutes hold give the longest repeat.
    Type(RULES_REPEAT_ID, "x");
    EXPECT_EQ(r->repeat, 0);
    Choose(RULES_REPEAT_UNIT_ID, 2);
    Type(RULES_REPEAT_ID, "99999");
    EXPECT_EQ(Text(RULES_REPEAT_ID), "65535");
    EXPECT_EQ(r->repeat, 65535);
}

TEST_F(RulesPanel, DialogTypeSetsFlagsAndAddAppends)
{
    Open({});
    EXPECT_FALSE(Enabled(RULES_ADD_ID));
    EXPECT_FALSE(Enabled(RULES_TARGET_ID));

    Choose(RULES_TYPE_ID, 1);  // "(intern) Anrufumleitung"
    EXPECT_TRUE(Enabled(RULES_TARGET_ID));
    EXPECT_TRUE(Enabled(RULES_DELAY_ID));
    EXPECT_TRUE(Enabled(RULES_SOURCE_ID));
    char heading[128] = "";
    WindowGetText(RulesSourceHeading(), heading, sizeof heading);
    EXPECT_STREQ(heading, "Leite Verbindungen um auf");
    Type(RULES_SOURCE_ID, "0301234");
    Type(RULES_TARGET_ID, "99");
    Choose(RULES_DELAY_ID, 6);  // 10 seconds
    ASSERT_TRUE(Enabled(RULES_ADD_ID));
    Click(RULES_ADD_ID);

    ASSERT_EQ(DialogRuleCount(), 1);
    DialogRule* r = DialogRuleGet(0);
    EXPECT_STREQ(r->name, "(intern) Anrufumleitung");
    EXPECT_EQ(r->flags, 0x000E1600u | DLGF_ACTIVE);
    EXPECT_STREQ(r->source, "0301234");
    EXPECT_STREQ(r->target, "99");
    EXPECT_EQ(r->delay, 10);
    EXPECT_EQ(PanelListSelected(list), 0);
    EXPECT_FALSE(Enabled(RULES_ADD_ID));  // a rule of the table is current now

    // A plug-in's type takes its GetInfo word and keeps the on bit.
    Select(-1);
    Choose(RULES_TYPE_ID, 2);
    WindowGetText(RulesSourceHeading(), heading, sizeof heading);
    EXPECT_STREQ(heading, "Starte Verbindungen als");
    Click(RULES_ADD_ID);
    ASSERT_EQ(DialogRuleCount(), 2);
    EXPECT_STREQ(DialogRuleGet(1)->name, "Test Dialog");
    EXPECT_EQ(DialogRuleGet(1)->flags, 0x00020212u | DLGF_ACTIVE);

    // A rule of the table keeps its type when "<Dialog wählen>" is chosen.
    Choose(RULES_TYPE_ID, 0);
    EXPECT_STREQ(DialogRuleGet(1)->name, "Test Dialog");
    EXPECT_EQ(Chosen(RULES_TYPE_ID), 2);
}

TEST_F(RulesPanel, FullTableAppendsNothing)
{
    std::vector<DialogRule> full(DIALOG_RULES_MAX, Rule("Test Dialog", DLGF_ACTIVE | DLGF_INCOMING));
    snprintf(full.back().target, sizeof full.back().target, "last");
    Open(full);
    Choose(RULES_TYPE_ID, 2);
    Click(RULES_ADD_ID);
    EXPECT_EQ(DialogRuleCount(), DIALOG_RULES_MAX);
    EXPECT_EQ(PanelListCount(list), DIALOG_RULES_MAX);
    EXPECT_EQ(PanelListSelected(list), DIALOG_RULES_MAX - 1);
    EXPECT_EQ(Text(RULES_TARGET_ID), "last");
}

TEST_F(RulesPanel, MoveDeleteDuplicate)
{
    DialogRule a = Rule("A", DLGF_ACTIVE | DLGF_INCOMING), b = Rule("B", DLGF_ACTIVE | DLGF_INCOMING),
               c = Rule("C", DLGF_ACTIVE | DLGF_INCOMING), sys = Rule("S", DLGF_ACTIVE | DLGF_SYSTEM | DLGF_SCHEDULED);
    Open({a, b, c, sys});
    auto names = [] {
        std::string s;
        for (int i = 0; i < DialogRuleCount(); ++i)
            s += DialogRuleGet(i)->name;
        return s;
    };
    EXPECT_FALSE(Enabled(RULES_UP_ID));
    EXPECT_FALSE(Enabled(RULES_DELETE_ID));

    Select(0);
    EXPECT_FALSE(Enabled(RULES_UP_ID));
    Click(RULES_DOWN_ID);
    EXPECT_EQ(names(), "BACS");
    EXPECT_EQ(PanelListSelected(list), 1);
    Click(RULES_UP_ID);
    EXPECT_EQ(names(), "ABCS");
    EXPECT_EQ(PanelListSelected(list), 0);

    Select(1);
    Click(RULES_DUPLICATE_ID);
    EXPECT_EQ(names(), "ABBCS");

    g_boxAnswer = IDCANCEL;
    Click(RULES_DELETE_ID);
    EXPECT_EQ(g_lastBoxText, "Wollen Sie diese Regel wirklich löschen?");
    EXPECT_EQ(g_lastBoxCaption, "Regel löschen");
    EXPECT_EQ(names(), "ABBCS");
    g_boxAnswer = IDOK;
    Click(RULES_DELETE_ID);
    EXPECT_EQ(names(), "ABCS");
    EXPECT_EQ(PanelListSelected(list), 1);
    EXPECT_EQ(PanelListGetText(list, 1, 0), "B");

    // A system rule cannot be deleted or duplicated; the last rule cannot move down.
    Select(3);
    EXPECT_FALSE(Enabled(RULES_DELETE_ID));
    EXPECT_FALSE(Enabled(RULES_DUPLICATE_ID));
    EXPECT_FALSE(Enabled(RULES_DOWN_ID));
    EXPECT_FALSE(Enabled(RULES_TYPE_ID));
    EXPECT_TRUE(ButtonIsChecked(Ctl(RULES_ONCE_ID)));

    // Deleting the only rule left brings back the new-rule record.
    SetRules({a});
    RulesListFill(1);
    Select(0);
    Click(RULES_DELETE_ID);
    EXPECT_EQ(DialogRuleCount(), 0);
    EXPECT_EQ(PanelListSelected(list), -1);
    EXPECT_EQ(Chosen(RULES_TYPE_ID), 0);
}

TEST_F(RulesPanel, CheckBoxesAndMissingPlugins)
{
    Open({Rule("Test Dialog", DLGF_ACTIVE | DLGF_INCOMING), Rule("Gone", DLGF_ACTIVE | DLGF_MISSING | DLGF_INCOMING)});
    PanelListClickCheck(list, 0);
    EXPECT_EQ(DialogRuleGet(0)->flags & DLGF_ACTIVE, 0u);
    EXPECT_EQ(PanelListGetCheck(list, 0), 0);
    EXPECT_EQ(PanelListGetText(list, 0, 4), "nicht aktiv");
    PanelListClickCheck(list, 0);
    EXPECT_NE(DialogRuleGet(0)->flags & DLGF_ACTIVE, 0u);

    // No box for a missing plug-in, and no change of its on bit; its editor is disabled.
    EXPECT_EQ(PanelListGetCheck(list, 1), -1);
    PanelListClickCheck(list, 1);
    EXPECT_NE(DialogRuleGet(1)->flags & DLGF_ACTIVE, 0u);
    Select(1);
    EXPECT_FALSE(Enabled(RULES_TARGET_ID));
    EXPECT_FALSE(Enabled(RULES_START_HOUR_ID));
    EXPECT_FALSE(Enabled(RULES_WEEKDAY0_ID));
}

TEST_F(RulesPanel, RunningDialogModuleLocksStructureNotCheckBoxes)
{
    guitest::FakeServer server;
    ASSERT_TRUE(server.Start());
    server.SetDialogsRunning(true);
    ServerSlot = server.Slot();
    Open({Rule("Test Dialog", DLGF_ACTIVE | DLGF_INCOMING), Rule("Test Dialog", DLGF_ACTIVE | DLGF_INCOMING)});
    Select(1);
    for (int id : {RULES_UP_ID, RULES_DOWN_ID, RULES_ADD_ID, RULES_DELETE_ID, RULES_DUPLICATE_ID,
                   RULES_TARGET_ID, RULES_START_HOUR_ID})
        EXPECT_FALSE(Enabled(id)) << "control " << id;
    EXPECT_TRUE(Enabled(RULES_TYPE_ID));
    PanelListClickCheck(list, 1);
    EXPECT_EQ(DialogRuleGet(1)->flags & DLGF_ACTIVE, 0u);
}

TEST_F(RulesPanel, ProfileFollowsTenSecondsAfterTheLastChange)
{
    UseFakeClock(1800000000);
    Open({Rule("Test Dialog", DLGF_ACTIVE | DLGF_INCOMING)});
    std::string profile = g_folder + "orva.obp";
    testenv::WriteFile(profile, "");
    EXPECT_EQ(RulesSaveDeadline(), 0xFFFFFFFFu);

    Select(0);
    Type(RULES_TARGET_ID, "111");
    EXPECT_EQ(RulesSaveDeadline(), 1800000010u);
    FakeNow() += 4;
    Type(RULES_TARGET_ID, "222");
    EXPECT_EQ(RulesSaveDeadline(), 1800000014u);
    FakeNow() += 9;  // a second before the deadline: nothing written yet
    EXPECT_EQ(testenv::ReadFile(profile).find("222"), std::string::npos);

    FakeNow() += 1;
    ASSERT_TRUE(WaitFor([&] { return testenv::ReadFile(profile).find("target=222") != std::string::npos; }, 5000))
        << testenv::ReadFile(profile);
    EXPECT_EQ(RulesSaveDeadline(), 0xFFFFFFFFu);
    char name[64] = "";
    ProfileGetString("script00", "name", name, sizeof name);
    EXPECT_STREQ(name, "Test Dialog");

    // Hiding the panel plans the same save; ending the console writes at once.
    gtk_widget_hide(panel);
    EXPECT_EQ(RulesSaveDeadline(), FakeNow() + 10);
    DialogRuleGet(0)->delay = 25;
    delete main;
    main = nullptr;
    EXPECT_EQ(ProfileGetInt("script00", "delay"), 25);
}

// Saving a hundred rules takes a while; an edit made meanwhile must not wait for it (the
// window would freeze) and must not be lost: it lands in the rule once the save is done.
TEST_F(RulesPanel, EditDuringASaveIsNotLost)
{
    UseFakeClock(1800000000);
    std::vector<DialogRule> many(DIALOG_RULES_MAX, Rule("Test Dialog", DLGF_ACTIVE | DLGF_INCOMING));
    Open(many);
    std::string profile = g_folder + "orva.obp";
    testenv::WriteFile(profile, "");
    Select(0);
    Type(RULES_TARGET_ID, "first");
    FakeNow() += 10;
    ASSERT_TRUE(WaitFor([&] { return testenv::ReadFile(profile).find("[script00]") != std::string::npos; }, 10000));
    std::string before = testenv::ReadFile(profile);
    Type(RULES_TARGET_ID, "second");
    // The edit came back while the save was still writing (a window waiting for the save
    // would come back only after the last section).
    ASSERT_EQ(before.find("[script99]"), std::string::npos);
    ASSERT_EQ(testenv::ReadFile(profile).find("[script99]"), std::string::npos);
    EXPECT_STREQ(DialogRuleGet(0)->target, "first");
    ASSERT_TRUE(WaitFor([&] { return strcmp(DialogRuleGet(0)->target, "second") == 0; }, 60000));
    EXPECT_EQ(PanelListGetText(list, 0, 4), "second");
}

}  // namespace
