// Dialog rules: loading from the profile, saving back, the shared layout as another
// program sees it, the second opener's refresh, the console's edits and the time
// windows of the scheduler.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dialogrules.h"
#include "enginetest.h"
#include "inifile.h"
#include "modules.h"

namespace {

const TimeValue kFriday = 1709251200;  // 2024-03-01 00:00 UTC, a Friday
// The time FakeNow returns; each scheduler case sets it just before calling the rule function,
// once TimeSetNowHook(FakeNow) is installed.
TimeValue g_now;
TimeValue FakeNow() { return g_now; }
// Seconds from the kFriday base: whole days plus hours and minutes, so At(1, 8, 0) is kFriday +
// 86400 + 28800 = kFriday + 115200. Offsets 1 and 2 are the Saturday and Sunday that follow.
TimeValue At(int dayOffset, int h, int m) { return kFriday + dayOffset * 86400 + h * 3600 + m * 60; }

class Rules : public ::testing::Test {
protected:
    // Runs once per suite; the profile path is formed by appending the file name directly to the
    // home prefix EtSetupEnv returns.
    static void SetUpTestSuite()
    {
        home = EtSetupEnv("h10rul");
        profile = home + "orva.obp";
    }
    // Every test starts with no open table, no plug-in folder and neither fixture override
    // variable set, whatever an earlier test left behind.
    void SetUp() override
    {
        DialogRulesClose();
        ModuleScanSetFolder(nullptr);
        unsetenv("ORVA_FIXTURE_FLAGS_GOOD");
        unsetenv("ORVA_FIXTURE_NAME_PLAIN");
    }
    // Removing the hook returns later tests to real time; closing drops this test's table.
    void TearDown() override
    {
        DialogRulesClose();
        TimeSetNowHook(nullptr);
    }
    // A fresh table loaded from this profile text.
    int Load(const std::string& text)
    {
        // Closing first makes the open below read the profile instead of finding a table already
        // loaded; the open's result is the number of rules loaded.
        DialogRulesClose();
        EtWriteFile(profile, text);
        return DialogRulesOpen(1);
    }
    // Reads section names straight from the file; the set collapses repeated names, so callers
    // test presence with count.
    static std::set<std::string> Sections()
    {
        std::set<std::string> s;
        for (auto& n : IniGetSections(profile.c_str()))
            s.insert(n);
        return s;
    }
    static std::string Key(const char* section, const char* key)
    {
        std::string v;
        if (!IniGetString(profile.c_str(), section, key, &v))
            return "<none>";
        return v;
    }
    static std::string home, profile;
};
std::string Rules::home, Rules::profile;

// Holds sections that loading must remove (unnumbered [script], [script00] with an empty name),
// values outside their ranges, an empty dsn, and a gap from script03 to script04.
const char* kProfile =
    "[main]\n"
    "name=test\n"
    "[script]\n"
    "name=Old Layout\n"
    "[script00]\n"
    "name=\n"
    "source=123\n"
    "[script01]\n"
    "name=Test Dialog\n"
    "source=4711\n"
    "target=0301234* = 99\n"
    "flags=805438226\n"  // 0x30020312: the running-system bits never load
    "startTime=1500\n"
    "endTime=0\n"
    "weekDayMask=383\n"
    "repeat=70000\n"
    "nextStart=29000000\n"
    "fOnce=yes\n"
    "delay=45\n"
    "dsn=\n"
    "dsnuser=sa\n"
    "dsnpass=geheim\n"
    "adindex=2\n"
    "resource=prompts/x\n"
    "[script02]\n"
    "name=ORVABOX Anrufbeantworter\n"
    "endTime=1441\n"
    "[script05]\n"
    "name=Plain Dialog\n"
    "startTime=600\n"
    "endTime=720\n";

// A zeroed rule open from minute 0 to 1440 on all seven weekday bits, so only the flags decide
// whether it runs.
DialogRule MakeRule(const char* name, uint32_t flags)
{
    DialogRule r{};
    snprintf(r.name, sizeof r.name, "%s", name);
    r.flags = flags;
    r.endTime = 1440;
    r.weekDayMask = 0x7F;
    return r;
}

}  // namespace

TEST_F(Rules, LoadKeepsOrderClampsValuesAndCleansSections)
{
    size_t mark = EtLogText().size();
    ASSERT_EQ(Load(kProfile), 3);
    DialogRuleTable* t = DialogRulesTable();
    // Capacity stays 100 however few rules the profile holds.
    EXPECT_EQ(t->capacity, 100u);

    const DialogRule* r = DialogRuleGet(0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "Test Dialog");
    EXPECT_STREQ(r->source, "4711");
    EXPECT_STREQ(r->target, "0301234* = 99");
    EXPECT_EQ(r->flags, 0x00020312u);
    // 1500 lies beyond the last minute of a day, so the start is cut to 1439.
    EXPECT_EQ(r->startTime, 1439);
    // endTime=0 reads back as 1440, the end of the day.
    EXPECT_EQ(r->endTime, 1440);
    // 383 is 0x17F; only the seven weekday bits, 0x7F, remain.
    EXPECT_EQ(r->weekDayMask, 0x7F);
    // The uint16_t cast gives 70000 - 65536 = 4464, the value the field holds.
    EXPECT_EQ(r->repeat, (uint16_t)70000);
    EXPECT_EQ(r->nextStart, 29000000u);
    EXPECT_EQ(r->fOnce, 1u);
    // The stored 45 is above the allowed delay and comes back as 30.
    EXPECT_EQ(r->delay, 30);
    EXPECT_STREQ(r->dsn, "");
    EXPECT_STREQ(r->dsnuser, "sa");
    EXPECT_STREQ(r->dsnpass, "geheim");
    EXPECT_EQ(r->adindex, 2u);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(r->resource), std::string(cwd) + "/prompts/x");  // read as a path

    // The second rule's stored name is replaced on load, and its endTime 1441 is brought down to
    // 1440.
    EXPECT_STREQ(DialogRuleGet(1)->name, "ORVABOX Voicemail");
    EXPECT_EQ(DialogRuleGet(1)->endTime, 1440);
    EXPECT_STREQ(DialogRuleGet(2)->name, "Plain Dialog");  // no gap for script03, 04
    EXPECT_EQ(DialogRuleGet(2)->startTime, 600);
    // An index equal to the count, or a negative one, yields nullptr.
    EXPECT_EQ(DialogRuleGet(3), nullptr);
    EXPECT_EQ(DialogRuleGet(-1), nullptr);

    // Loading also rewrites the profile: removed sections and keys without values are gone from
    // the file itself.
    auto sections = Sections();
    EXPECT_EQ(sections.count("script"), 0u);
    EXPECT_EQ(sections.count("script00"), 0u);  // empty name: deleted
    EXPECT_EQ(Key("script01", "dsn"), "<none>");  // only keys with values stay
    EXPECT_EQ(Key("script05", "source"), "<none>");
    EXPECT_EQ(Key("script01", "adindex"), "2");
    // The password is stored scrambled and never logged.
    EXPECT_EQ(EtReadFile(profile).find("geheim"), std::string::npos);
    EXPECT_EQ(EtLogSince(mark).find("geheim"), std::string::npos);
}

TEST_F(Rules, SaveRoundTripsThroughTheProfile)
{
    ASSERT_EQ(Load(kProfile), 3);
    DialogRuleTable* t = DialogRulesTable();
    // Both bits exist only in memory, so the expected copy strips them with DLGF_STORED_MASK
    // before the comparison after reload.
    t->rules[0].flags |= DLGF_MISSING | DLGF_FIRSTRUN;
    snprintf(t->rules[2].resource, sizeof t->rules[2].resource, "/srv/prompts/plain");
    // Copied before saving, so it records what the table held, not what a reload produces.
    DialogRuleTable expected = *t;
    expected.rules[0].flags &= DLGF_STORED_MASK;

    DialogRulesSave();
    auto sections = Sections();
    // Exactly script00 to script02 remain; the old script05 becomes script02 and nothing else is
    // left behind.
    for (int i = 0; i < 100; ++i) {
        char s[16];
        snprintf(s, sizeof s, "script%02d", i);
        EXPECT_EQ(sections.count(s), i < 3 ? 1u : 0u) << s;
    }
    // Stored without the in-memory bits set above.
    EXPECT_EQ(Key("script00", "flags"), "131858");  // 0x00020312
    EXPECT_EQ(Key("script01", "name"), "ORVABOX Voicemail");
    // Each rule's resource moves with it when the sections are renumbered.
    EXPECT_EQ(Key("script02", "resource"), "/srv/prompts/plain");
    EXPECT_EQ(Key("script01", "resource"), "<none>");
    EXPECT_EQ(Key("script02", "dsnpass"), "<none>");
    // Whatever is stored for the password, it is not the plain text.
    EXPECT_NE(Key("script00", "dsnpass"), "geheim");
    EXPECT_EQ(Key("script00", "fOnce"), "yes");

    // The only mapping goes away, so the next opener loads the saved sections.
    DialogRulesClose();
    ASSERT_EQ(DialogRulesOpen(1), 3);
    t = DialogRulesTable();
    EXPECT_EQ(t->capacity, 100u);
    // Every byte, padding included, must match, so the reload has to leave unused bytes exactly as
    // they were in the copy.
    for (int i = 0; i < 3; ++i)
        for (size_t b = 0; b < sizeof(DialogRule); ++b)
            ASSERT_EQ(((unsigned char*)&t->rules[i])[b], ((unsigned char*)&expected.rules[i])[b])
                << "rule " << i << " byte " << b;
}

// A section written twice by hand: only the first copy is a rule, and saving leaves
// exactly the rules saved, so no shadowed copy comes back at the next load.
TEST_F(Rules, SaveRemovesShadowedCopiesOfASection)
{
    // [SCRIPT01] differs only in case and still counts as a copy of script01, so two rules load
    // from five sections.
    ASSERT_EQ(Load("[script00]\nname=First\n"
                   "[script01]\nname=Second\n"
                   "[script00]\nname=Shadow Of First\n"
                   "[script01]\nname=Shadow Of Second\n"
                   "[SCRIPT01]\nname=Third Copy\n"),
              2);
    DialogRuleTable* t = DialogRulesTable();
    EXPECT_STREQ(t->rules[0].name, "First");
    EXPECT_STREQ(t->rules[1].name, "Second");
    DialogRuleDelete(1);
    ASSERT_EQ(DialogRuleCount(), 1);
    DialogRulesSave();
    int copies = 0;
    for (auto& n : IniGetSections(profile.c_str()))
        copies += strncasecmp(n.c_str(), "script", 6) == 0;
    EXPECT_EQ(copies, 1) << EtReadFile(profile);
    EXPECT_EQ(EtReadFile(profile).find("Shadow"), std::string::npos);

    DialogRulesClose();
    ASSERT_EQ(DialogRulesOpen(1), 1);
    EXPECT_STREQ(DialogRulesTable()->rules[0].name, "First");
}

// Programs that open the table at the same moment: one loads it, the others find it
// loaded, and no rule is loaded twice.
TEST_F(Rules, ProgramsOpeningTogetherLoadTheRulesOnce)
{
    // Only the profile is written; no table is opened here, so one of the children has to load it.
    DialogRulesClose();
    EtWriteFile(profile, kProfile);
    const int kChildren = 8;
    // results carries each child's count back; go is a start gate; done keeps every child's table
    // open until the parent has checked.
    int results[2], go[2], done[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(done[1]);
            char c;
            // read returns 0 only at end of file, once every write end of go is closed; this needs
            // the child's own copy closed above, otherwise it would wait for ever.
            if (read(go[0], &c, 1) != 0)
                _exit(3);
            int n = DialogRulesOpen(0);
            if (write(results[1], &n, sizeof n) != sizeof n)
                _exit(2);
            if (read(done[0], &c, 1) != 0)  // keep the table until all have opened
                _exit(4);
            _exit(0);
        }
        kids.push_back(pid);
    }
    // Closing the last write end releases all children at the same moment.
    close(go[0]);
    close(go[1]);
    close(done[0]);
    for (int i = 0; i < kChildren; ++i) {
        // -2 marks a value no open returns.
        int n = -2;
        ASSERT_EQ(read(results[0], &n, sizeof n), (ssize_t)sizeof n);
        EXPECT_EQ(n, 3);
    }
    // The parent opens while every child still holds the table, and it must find the same three
    // rules.
    EXPECT_EQ(DialogRulesOpen(0), 3);
    // End of file on done lets every child exit.
    close(done[1]);
    for (pid_t k : kids)
        waitpid(k, nullptr, 0);
    close(results[0]);
    close(results[1]);
    EXPECT_EQ(DialogRuleCount(), 3);
    // No fourth section was saved, so no child appended a second copy of the rules.
    EXPECT_EQ(Key("script03", "name"), "<none>");
}

// Another program maps the table and reads it at the designed offsets.
TEST_F(Rules, SecondProcessReadsTheDesignedLayout)
{
    ASSERT_EQ(Load(kProfile), 3);
    // A distinctive value, so the child can check the offset of rule 2.
    DialogRulesTable()->rules[2].flags = 0x12345678;
    EXPECT_EQ(EtShmMode(DIALOG_RULES_SHM_NAME), "0660");
    std::string seen = EtInChild([] {
        // 105608 is 8 header bytes plus 100 rules of 1056 bytes each.
        const unsigned char* p = EtMapShared(DIALOG_RULES_SHM_NAME, 105608);
        if (!p)
            return std::string("unmapped");
        // Rule 0 follows the two 32-bit header words (count and capacity); rule 2 starts at 8 + 2
        // * 1056 = 2120.
        const size_t r0 = 8, r2 = 8 + 2 * 1056;
        char out[1024];
        snprintf(out, sizeof out, "%u %u|%s|%s|%s|%x|%u %u %x %u %u %u %u|%s|%s|%u|%s|%x",
                 EtU32(p, 0), EtU32(p, 4), EtText(p, r0, 128).c_str(),
                 EtText(p, r0 + 128, 128).c_str(), EtText(p, r0 + 256, 128).c_str(),
                 EtU32(p, r0 + 384), EtU16(p, r0 + 388), EtU16(p, r0 + 390), p[r0 + 392],
                 EtU16(p, r0 + 394), EtU32(p, r0 + 396), EtU32(p, r0 + 400), EtU16(p, r0 + 404),
                 EtText(p, r0 + 534, 128).c_str(), EtText(p, r0 + 662, 128).c_str(),
                 EtU32(p, r0 + 792), EtText(p, r2, 128).c_str(), EtU32(p, r2 + 384));
        return std::string(out);
    });
    // "3 100" is count and capacity; 4464 is 70000 stored in the 16-bit repeat field.
    std::string want = "3 100|Test Dialog|4711|0301234* = 99|20312|1439 1440 7f 4464 29000000 1 30|"
                       "sa|geheim|2|Plain Dialog|12345678";
    EXPECT_EQ(seen, want);
}

// A program that finds the table loaded adds rules for system plug-ins and takes
// changed words and names from the plug-ins, keeping each rule's enabled bit.
TEST_F(Rules, SecondOpenerAddsSystemRulesAndRefreshesFromPlugins)
{
    std::string dir = EtMakeTempDir("h10plg");
    EtCopyFixture("gooddialog.obd", dir);
    EtCopyFixture("plaindialog.obd", dir);
    EtCopyFixture("sysdialog.obd", dir + "sub/");
    ModuleScanSetFolder(dir.c_str());
    ModuleScan();

    ASSERT_EQ(Load("[script00]\nname=Test Dialog\nflags=131858\n"  // 0x00020312
                   "[script01]\nname=Plain Dialog\nflags=131584\n"),  // 0x00020200, inactive
              2);
    // Set only in memory, to show that the refresh keeps it.
    DialogRulesTable()->rules[0].flags |= DLGF_FIRSTRUN;
    SharedMem other{};  // stands for the program that loaded the table
    // Holding a second mapping keeps the table alive across the close below, so the next open
    // finds it loaded and refreshes instead of reading the profile.
    ASSERT_EQ(SharedMemOpen(&other, DIALOG_RULES_SHM_NAME, sizeof(DialogRuleTable)), 1);

    // The fixture plug-ins report these flags and this name, as the expectations below show.
    setenv("ORVA_FIXTURE_FLAGS_GOOD", "0x00040210", 1);
    setenv("ORVA_FIXTURE_NAME_PLAIN", "Plain Dialog 2", 1);
    DialogRulesClose();
    size_t mark = EtLogText().size();
    ASSERT_EQ(DialogRulesOpen(1), 3);
    std::string log = EtLogSince(mark);

    const DialogRule* good = DialogRuleGet(0);
    // The plug-in's new word, with the FIRSTRUN and ACTIVE bits from the table kept.
    EXPECT_EQ(good->flags, (DLGF_FIRSTRUN | DLGF_ACTIVE | 0x00040210u));
    EXPECT_NE(log.find("dialog Test Dialog: changed flags from 0x20020312 to 0x00040210"),
              std::string::npos) << log;
    EXPECT_STREQ(DialogRuleGet(1)->name, "Plain Dialog 2");
    // An inactive rule takes the new name but keeps its word.
    EXPECT_EQ(DialogRuleGet(1)->flags, 0x00020200u);  // word unchanged, still inactive
    EXPECT_NE(log.find("dialog Plain Dialog: changed name to 'Plain Dialog 2'"), std::string::npos);

    // The system plug-in in the sub-folder is appended last with defaults: all day, all weekdays,
    // repeat 1, run once, start 0.
    const DialogRule* sys = DialogRuleGet(2);
    EXPECT_STREQ(sys->name, "System Dialog");
    EXPECT_EQ(sys->flags, 0x00002800u | DLGF_ACTIVE);
    EXPECT_EQ(sys->endTime, 1440);
    EXPECT_EQ(sys->weekDayMask, 0x7F);
    EXPECT_EQ(sys->repeat, 1);
    EXPECT_EQ(sys->fOnce, 1u);
    EXPECT_EQ(sys->startTime, 0);
    // The refresh saved everything, the new system rule included.
    EXPECT_EQ(Key("script02", "name"), "System Dialog");
    EXPECT_EQ(Key("script01", "name"), "Plain Dialog 2");

    // Nothing to do the next time; a rule of the same name in another case counts.
    DialogRulesClose();
    ASSERT_EQ(DialogRulesOpen(1), 3);
    // Names are compared without regard to case, so "SYSTEM dialog" still counts as present and
    // nothing is added.
    snprintf(DialogRulesTable()->rules[2].name, 128, "SYSTEM dialog");
    EXPECT_EQ(DialogRulesAddSystem(), 0);
    SharedMemClose(&other);
}

TEST_F(Rules, CheckModulesMarksMissingPlugins)
{
    std::string dir = EtMakeTempDir("h10chk");
    EtCopyFixture("gooddialog.obd", dir);
    ModuleScanSetFolder(dir.c_str());
    ModuleScan();
    // An empty profile loads no rules, so only the appended rules below are checked.
    ASSERT_EQ(Load(""), 0);
    DialogRule rules[] = {
        MakeRule("Test Dialog", DLGF_ACTIVE | DLGF_MISSING),
        MakeRule("Gone Dialog", DLGF_ACTIVE),
        MakeRule("Gone Redirect", DLGF_ACTIVE | DLGF_REDIRECT),
        MakeRule("Gone Inactive", DLGF_SPEECH),
    };
    for (auto& r : rules)
        DialogRuleAppend(&r);
    size_t mark = EtLogText().size();
    // Two rules change: Test Dialog's plug-in exists, so it loses the mark; Gone Dialog gains it.
    // Redirects and inactive rules are left alone.
    EXPECT_EQ(DialogRulesCheckModules(), 2);
    std::string log = EtLogSince(mark);
    EXPECT_EQ(DialogRuleGet(0)->flags, DLGF_ACTIVE);
    EXPECT_EQ(DialogRuleGet(1)->flags, DLGF_ACTIVE | DLGF_MISSING);
    EXPECT_EQ(DialogRuleGet(2)->flags, DLGF_ACTIVE | DLGF_REDIRECT);
    EXPECT_EQ(DialogRuleGet(3)->flags, DLGF_SPEECH);
    EXPECT_NE(log.find("error: dialog module 'Gone Dialog' missing"), std::string::npos);
    EXPECT_EQ(log.find("Gone Redirect"), std::string::npos);
    EXPECT_EQ(Key("script03", "name"), "Gone Inactive");  // saved
    EXPECT_EQ(Key("script01", "flags"), "256");           // the mark stays in memory
    // Nothing changes on a second pass, so the count is 0.
    EXPECT_EQ(DialogRulesCheckModules(), 0);
}

TEST_F(Rules, ConsoleEditsKeepOrderAndBounds)
{
    ASSERT_EQ(Load(""), 0);
    auto names = [] {
        std::string s;
        for (int i = 0; i < DialogRuleCount(); ++i)
            s += std::string(DialogRuleGet(i)->name) + ",";
        return s;
    };
    for (const char* n : {"a", "b", "c"}) {
        DialogRule r = MakeRule(n, 0);
        DialogRuleAppend(&r);
    }
    EXPECT_EQ(names(), "a,b,c,");
    // The copy goes right after its source, and later rules move up one place.
    DialogRuleDuplicate(1);
    EXPECT_EQ(names(), "a,b,b,c,");
    // Swapping exchanges the two positions without moving anything between them.
    DialogRuleSwap(0, 3);
    EXPECT_EQ(names(), "c,b,b,a,");
    // Deleting moves later rules down one place.
    DialogRuleDelete(1);
    EXPECT_EQ(names(), "c,b,a,");
    EXPECT_STREQ(DialogRulesTable()->rules[3].name, "");  // the vacated rule is cleared
    // Out of range: nothing happens.
    DialogRuleDelete(3);
    DialogRuleDelete(-1);
    DialogRuleDuplicate(3);
    DialogRuleSwap(0, 3);
    DialogRuleSwap(-1, 0);
    DialogRuleAppend(nullptr);
    EXPECT_EQ(names(), "c,b,a,");
    // Full table: append and duplicate do nothing.
    while (DialogRuleCount() < 100) {
        DialogRule r = MakeRule("x", 0);
        DialogRuleAppend(&r);
    }
    DialogRule extra = MakeRule("extra", 0);
    DialogRuleAppend(&extra);
    DialogRuleDuplicate(0);
    EXPECT_EQ(DialogRuleCount(), 100);
    EXPECT_STREQ(DialogRuleGet(99)->name, "x");
    EXPECT_STREQ(DialogRuleGet(1)->name, "b");
}

// The target splits at the first '='; spaces and tabs are trimmed from both halves; with no '='
// the rewrite is empty.
TEST_F(Rules, SplitTargetTrimsBothHalves)
{
    struct {
        const char* target;
        const char* pattern;
        const char* rewrite;
    } cases[] = {{"123=456", "123", "456"},     {" 12* = 99 ", "12*", "99"},
                 {"abc", "abc", ""},            {"", "", ""},
                 {"a=b=c", "a", "b=c"},         {"=77", "", "77"},
                 {"\t0301 =\t", "0301", ""}};
    for (auto& c : cases) {
        // Prefilled so an empty result proves the function wrote the buffer.
        char p[128] = "junk", r[128] = "junk";
        DialogRuleSplitTarget(c.target, p, r);
        EXPECT_STREQ(p, c.pattern) << c.target;
        EXPECT_STREQ(r, c.rewrite) << c.target;
    }
    std::string longText(300, '1');
    char p[128], r[128];
    // Each 300-character half is cut to 127 characters plus the terminator in its 128-byte buffer.
    DialogRuleSplitTarget((longText + "=" + longText).c_str(), p, r);
    EXPECT_EQ(strlen(p), 127u);
    EXPECT_EQ(strlen(r), 127u);
}

// The start is inclusive and the end exclusive; a start after the end wraps past midnight, and
// equal ends mean all day. 22:00 to 06:00 is 1320 to 360, so 05:59 (minute 359) is inside and
// 06:00 is not.
TEST_F(Rules, ActiveNowOverWindowsWeekdaysAndFlags)
{
    TimeSetNowHook(FakeNow);
    struct {
        uint16_t start, end;
        uint8_t mask;
        uint32_t flags;
        TimeValue now;
        int active;
    } cases[] = {
        {1320, 360, 0x7F, DLGF_ACTIVE, At(0, 23, 30), 1},  // 22:00-06:00
        {1320, 360, 0x7F, DLGF_ACTIVE, At(0, 5, 59), 1},
        {1320, 360, 0x7F, DLGF_ACTIVE, At(0, 6, 0), 0},
        {1320, 360, 0x7F, DLGF_ACTIVE, At(0, 21, 59), 0},
        {1320, 360, 0x7F, DLGF_ACTIVE, At(0, 22, 0), 1},
        {600, 600, 0x7F, DLGF_ACTIVE, At(0, 0, 0), 1},     // equal ends: all day
        {600, 600, 0x7F, DLGF_ACTIVE, At(0, 17, 45), 1},
        {480, 540, 0x7F, DLGF_ACTIVE, At(0, 8, 0), 1},
        {480, 540, 0x7F, DLGF_ACTIVE, At(0, 8, 59), 1},
        {480, 540, 0x7F, DLGF_ACTIVE, At(0, 9, 0), 0},
        {480, 540, 0x7F, DLGF_ACTIVE, At(0, 7, 59), 0},
        {0, 1440, 0x20, DLGF_ACTIVE, At(0, 12, 0), 1},     // Friday only, on a Friday
        {0, 1440, 0x40, DLGF_ACTIVE, At(0, 12, 0), 0},     // Saturday only
        {0, 1440, 0x40, DLGF_ACTIVE, At(1, 12, 0), 1},
        {0, 1440, 0x01, DLGF_ACTIVE, At(2, 0, 0), 1},      // Sunday
        {0, 1440, 0x00, DLGF_ACTIVE, At(0, 12, 0), 0},
        {0, 1440, 0x7F, 0, At(0, 12, 0), 0},               // not enabled
        {0, 1440, 0x7F, DLGF_ACTIVE | DLGF_MISSING, At(0, 12, 0), 0},
    };
    for (auto& c : cases) {
        DialogRule r = MakeRule("w", c.flags);
        r.startTime = c.start;
        r.endTime = c.end;
        r.weekDayMask = c.mask;
        g_now = c.now;
        EXPECT_EQ(DialogRuleActiveNow(&r), c.active)
            << c.start << "-" << c.end << " mask " << (int)c.mask << " at " << c.now - kFriday;
    }
    // A null rule counts as not active.
    EXPECT_EQ(DialogRuleActiveNow(nullptr), 0);
}

// The result is an absolute time, or 0 for never: a wrapping window, equal ends, no weekday bit,
// not enabled or missing. With mask 0x02 after Friday's window, the next start is At(3, 8, 0).
TEST_F(Rules, NextStartOverWindowsWeekdaysAndRepeats)
{
    TimeSetNowHook(FakeNow);
    struct {
        uint16_t start, end;
        uint8_t mask;
        uint32_t flags;
        uint32_t nextStartMin;
        TimeValue now;
        TimeValue want;
    } cases[] = {
        {480, 540, 0x7F, DLGF_ACTIVE, 0, At(0, 10, 0), At(1, 8, 0)},   // after the window: tomorrow
        {480, 540, 0x02, DLGF_ACTIVE, 0, At(0, 10, 0), At(3, 8, 0)},   // Friday -> Monday
        {480, 540, 0x7F, DLGF_ACTIVE, 0, At(0, 7, 0), At(0, 8, 0)},    // before: today's start
        {480, 540, 0x7F, DLGF_ACTIVE, 0, At(0, 8, 30), At(0, 8, 30)},  // inside: now
        {480, 540, 0x7F, DLGF_ACTIVE, 0, At(0, 9, 0), At(1, 8, 0)},    // end is exclusive
        {0, 1440, 0x7F, DLGF_ACTIVE, 0, At(0, 23, 59), At(0, 23, 59)},
        // A repeat moved nextStart ahead: that time counts when later than now.
        {480, 1200, 0x7F, DLGF_ACTIVE, (At(0, 9, 15)) / 60, At(0, 9, 0), At(0, 9, 15)},
        {480, 1200, 0x7F, DLGF_ACTIVE, (At(0, 20, 30)) / 60, At(0, 9, 0), At(1, 8, 0)},
        {480, 1200, 0x7F, DLGF_ACTIVE, (At(0, 8, 0)) / 60, At(0, 9, 0), At(0, 9, 0)},
        {480, 1200, 0x41, DLGF_ACTIVE, (At(0, 12, 0)) / 60, At(0, 9, 0), At(1, 8, 0)},  // Sa/Su
        {1320, 360, 0x7F, DLGF_ACTIVE, 0, At(0, 12, 0), 0},  // wrapping window: never
        {600, 600, 0x7F, DLGF_ACTIVE, 0, At(0, 12, 0), 0},
        {480, 540, 0x00, DLGF_ACTIVE, 0, At(0, 7, 0), 0},
        {480, 540, 0x80, DLGF_ACTIVE, 0, At(0, 7, 0), 0},    // no weekday bit at all
        {480, 540, 0x7F, 0, 0, At(0, 7, 0), 0},
        {480, 540, 0x7F, DLGF_ACTIVE | DLGF_MISSING, 0, At(0, 7, 0), 0},
    };
    for (auto& c : cases) {
        // Every case is scheduled with a repeat of 15; only the window, mask, nextStart and flags
        // vary.
        DialogRule r = MakeRule("s", c.flags | DLGF_SCHEDULED);
        r.startTime = c.start;
        r.endTime = c.end;
        r.weekDayMask = c.mask;
        r.repeat = 15;
        // nextStart is in minutes, hence the division by 60. At 09:00 a stored 09:15 wins; 20:30
        // lies past the 1200 end, so the next start is tomorrow's 08:00; 08:00 is already past, so
        // now counts.
        r.nextStart = c.nextStartMin;
        g_now = c.now;
        EXPECT_EQ(DialogRuleNextStart(&r), c.want)
            << c.start << "-" << c.end << " mask " << (int)c.mask << " at " << (long)(c.now - kFriday);
    }
}

// Without shared memory the console gets -1 and the server works on a private copy.
TEST_F(Rules, NoSharedMemoryMeansPrivateTableOrRefusal)
{
    std::string prefix = getenv("ORVA_SHM_PREFIX");
    // A 300-character prefix makes the shared memory name too long, so opening it fails.
    setenv("ORVA_SHM_PREFIX", std::string(300, 'x').c_str(), 1);  // too long a name
    EtWriteFile(profile, "[script00]\nname=Test Dialog\n");
    // The console's open (argument 0) gets -1 and no table at all.
    EXPECT_EQ(DialogRulesOpen(0), -1);
    EXPECT_EQ(DialogRulesAvailable(), 0);
    EXPECT_EQ(DialogRuleCount(), 0);
    size_t mark = EtLogText().size();
    // The server's open (argument 1) falls back to a private table and still loads the single
    // rule.
    EXPECT_EQ(DialogRulesOpen(1), 1);
    std::string log = EtLogSince(mark);
    // Restored right after the opens, so later tests use the usual shared name.
    setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
    EXPECT_NE(log.find("can't open shared dialog info:"), std::string::npos) << log;
    EXPECT_NE(log.find("fail safe mode: allocated local instead of global shared memory"),
              std::string::npos);
    EXPECT_EQ(DialogRulesAvailable(), 1);
    EXPECT_STREQ(DialogRuleGet(0)->name, "Test Dialog");
}
