// The call-back job's logic on the fake server: a SQLite data source made from the
// schema, scripted call results, and the labels the user hears (every prompts row
// reads as its label here). The waits of the plug-in take no time.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "../../support/tests/supportfixture.h"
#include "../../tests/pluginfile.h"
#include "../../tests/plugintest.h"

#include "mwtp/mwtpjob.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using plugintest::PluginTest;

// Fixture for the job tests. Each test starts with the accounts u1 to u3, scripted call hooks, and
// a default job ordered by eva with her stored password. A test changes the switch members or
// calls Job before each Run.
struct RedialTest : PluginTest {
    // The plug-in reads this job through Rec()->job. TearDown detaches it before the base
    // tear-down, so the record never points at a job that is gone.
    MwtpJob job{};
    // Call results: the user's phone answers, the target answers.
    int userAnswers = 1;
    // End reason that the user's leg reports, written to connections[0].endReason by the
    // CallNumber hook.
    uint32_t userReason = 0;
    // Return value of the onward call hook. With 0 the plug-in takes its failure path, which reads
    // targetReason.
    int targetAnswers = 1;
    uint32_t targetReason = 0;
    // When set, the onward call hook also clears the first leg's handle, as if the user hung up
    // while the target rang.
    bool userHangsUp = false;
    std::vector<std::string> called;  // every number a call went to, in order

    void SetUp() override
    {
        SetUpPlugin("Redial");
        // After a fatal failure in SetUpPlugin the remaining steps would work on an unusable
        // record, so set-up stops here.
        if (HasFatalFailure())
            return;
        // Eva may call outside and mobile numbers, nothing special or abroad.
        Exec("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, "
             "allow_special, allow_abroad) VALUES ('u1', 'Eva Kurz', 'eva', 'Geheim', 'yes', 'yes', '', '')");
        // Accounts without a password, and without a login name.
        Exec("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, "
             "allow_special, allow_abroad) VALUES ('u2', 'Max Lang', 'max', '', 'yes', 'yes', '', '')");
        // This account has neither a login name nor a password. The "empty user" case shows that
        // an empty user and password still never match it.
        Exec("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, "
             "allow_special, allow_abroad) VALUES ('u3', 'Directory', '', '', 'yes', 'yes', '', '')");
        // Both connection slots start as unconnected (handle -1, reason 0), so a leg counts as
        // connected only after a hook sets a handle.
        for (auto& c : Rec()->connections) {
            c.handle = -1;
            c.endReason = 0;
        }
        // User's leg: records the number dialled. On answer it gives connection 0 the handle 7,
        // otherwise -1. Its return value is what the plug-in takes as answered or not.
        fs_.h.CallNumber = [this](DialogRecord* rec, const char* calling, const char* number, int) {
            EXPECT_EQ(calling, nullptr);  // the rule's source is presented
            called.push_back(number);
            rec->connections[0].handle = userAnswers ? 7 : -1;
            rec->connections[0].endReason = userReason;
            return userAnswers;
        };
        // Onward leg: every call must ask for 20 seconds of set-up time. The hook records the
        // number and leaves the scripted reason on connection 1.
        fs_.h.ConnectCallTimeout = [this](DialogRecord* rec, const char* number, int, int seconds) {
            EXPECT_EQ(seconds, 20);
            called.push_back(number);
            rec->connections[1].endReason = targetReason;
            if (userHangsUp)
                rec->connections[0].handle = -1;
            return targetAnswers;
        };
        // Default job version. The abort test shows that a job of version 0x10 or higher ends an
        // abort with 201, and an older one with 200.
        job.version = 0x10;
        // Default job: the user's number, a mobile target, and eva's login with the exact stored
        // password.
        Job("00301234", "001511234567", "eva", "Geheim");
        Rec()->job = &job;
    }
    void TearDown() override
    {
        // Detach the job before SupportTest::TearDown, because the job member dies with the
        // fixture.
        Rec()->job = nullptr;
        SupportTest::TearDown();
    }
    // snprintf with the field's size cuts overlong values and always leaves the field terminated,
    // so a case can pass any string.
    void Job(const char* from, const char* to, const char* user, const char* pass)
    {
        snprintf(job.from, sizeof job.from, "%s", from);
        snprintf(job.to, sizeof job.to, "%s", to);
        snprintf(job.user, sizeof job.user, "%s", user);
        snprintf(job.pass, sizeof job.pass, "%s", pass);
    }
    // Clears every output of the previous run: job status, progress and accepted flag, recorded
    // numbers, spoken items and log rows. Then it starts the plug-in. The checks after Run read
    // the finished result, so Start must end the job before it returns.
    void Run()
    {
        job.status = 0;
        job.progress = 0;
        job.passwordAccepted = 0;
        called.clear();
        fs_.ClearSaid();
        Exec("DELETE FROM logfile");
        // Marks how much log text exists now, so the run's own lines can be told from those of
        // earlier runs or cases.
        logMark_ = testenv::LogText().size();
        Start(Rec());
    }
    // The five columns come back joined by '|', e.g. "0|00301234|001511234567||Redial" for an
    // ownerless row with no account name.
    std::string Row() { return Sql("SELECT userid, phone_remote, phone_local, called, result FROM logfile"); }
};

TEST_F(RedialTest, PasswordOfOtherCaseIsAcceptedAndTheTwoAreConnected)
{
    // The stored password is "Geheim" and "gEHEIM" differs only in letter case, yet the job goes
    // through with 200.
    Job("00301234", "001511234567", "eva", "gEHEIM");
    Run();
    EXPECT_EQ(job.status, 200);
    EXPECT_TRUE(MwtpJobPasswordWasAccepted(&job));
    EXPECT_EQ(job.progress, 2u);  // the user answered, then the onward call began
    EXPECT_EQ(called, (std::vector<std::string>{"00301234", "001511234567"}));
    EXPECT_EQ(fs_.Said(), (std::vector<std::string>{"@1000", "p_connecting", "@500"}));
    EXPECT_STREQ(Rec()->remoteNumber, "00301234");
    // One ownerless row: the user's number and the target (the account's name goes in
    // only with a later message).
    EXPECT_EQ(Row(), "0|00301234|001511234567||Redial");
    // The log names both numbers, while the next check makes sure the stored password text never
    // reaches it.
    EXPECT_NE(NewLog().find("Redial: connect from 00301234 to 001511234567"), std::string::npos) << NewLog();
    EXPECT_EQ(NewLog().find("Geheim"), std::string::npos);
}

TEST_F(RedialTest, RefusedJobsPlaceNoCall)
{
    struct Case {
        const char* name;
        const char *from, *to, *user, *pass;
        int status;
        const char* row;  // "" none
        const char* log;
        int waits;        // the job ends through the final wait (WaitPrompt)
    } cases[] = {
        {"no target", "00301234", "", "eva", "Geheim", 400, "", "Redial: destination number missing", 1},
        {"no from", "", "00301234", "eva", "Geheim", 400, "", "Redial: originating number missing", 1},
        {"unknown user", "00301234", "00305555", "moritz", "Geheim", 403, "Redial: Benutzer moritz unbekannt",
         "Redial: user <moritz> not found", 0},
        {"wrong password", "00301234", "00305555", "eva", "geheim1", 403, "Redial: Passwort falsch",
         "Redial: wrong password", 1},
        {"empty password", "00301234", "00305555", "eva", "", 403, "Redial: Passwort falsch", "Redial: wrong password", 1},
        // An account without a login name or password is never reached by an empty one.
        {"empty user", "00301234", "00305555", "", "", 403, "Redial: Benutzer  unbekannt", "Redial: user <> not found", 0},
        {"no password", "00301234", "00305555", "max", "", 403, "Redial: Passwort falsch", "Redial: wrong password", 1},
        {"special target", "00301234", "009001234", "eva", "Geheim", 403, "Redial: Zielnummer nicht erlaubt",
         "Redial: target number <009001234> is forbidden", 1},
        {"emergency target", "00301234", "0110", "eva", "Geheim", 403, "Redial: Zielnummer nicht erlaubt",
         "Redial: target number <0110> is forbidden", 1},
        // The user's own number needs the permissions too: a call abroad is refused.
        {"from abroad", "000441234", "00305555", "eva", "Geheim", 403, "Redial: Rückrufnummer nicht erlaubt",
         "Redial: originating number <000441234> is forbidden", 1},
    };
    // All cases share the fixture's job and database. Run clears the outputs, so each case sees
    // only its own call list, row and log.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Job(k.from, k.to, k.user, k.pass);
        // The wait-prompt count grows over the whole test, so only the difference across this run
        // is compared with k.waits.
        int waitsBefore = fs_.Calls(fakeserver::SlotWaitPrompt);
        Run();
        EXPECT_EQ(job.status, k.status);
        // Only the numbers are refused after the password was taken.
        EXPECT_EQ(MwtpJobPasswordWasAccepted(&job) != 0, strstr(k.log, "is forbidden") != nullptr);
        // No refused job reaches either call hook, whatever check refused it.
        EXPECT_TRUE(called.empty());
        EXPECT_EQ(Heard(), "");
        // k.row is "" for the two missing-number cases, which write no log row. The query then
        // yields an empty string.
        EXPECT_EQ(Sql("SELECT result FROM logfile"), k.row);
        EXPECT_NE(NewLog().find(k.log), std::string::npos) << NewLog();
        EXPECT_EQ(fs_.Calls(fakeserver::SlotWaitPrompt) - waitsBefore, k.waits);
        // Only for cases with a row: phone_local holds the target and called holds the matched
        // account's name. There is no name when no account matched (unknown and empty user). "no
        // password" matched max. For example, "wrong password" gives "00305555|Eva Kurz".
        if (*k.row) {
            EXPECT_EQ(Sql("SELECT phone_local, called FROM logfile"),
                      std::string(k.to) + "|" +
                          (strncmp(k.name, "unknown", 7) == 0 || strcmp(k.name, "empty user") == 0 ? ""
                           : strcmp(k.name, "no password") == 0                                    ? "Max Lang"
                                                                                                   : "Eva Kurz"));
        }
    }
}

// A '+' or a code of the exchange cannot carry a number past the permissions: both
// numbers are checked in the form the line dials, and dialled in exactly that form.
TEST_F(RedialTest, NumbersAreCheckedAndDialledInTheFormTheLineDials)
{
    // Ina has no permission at all, so even a local-looking own number or target fails once it is
    // read as a number abroad.
    Exec("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, "
         "allow_special, allow_abroad) VALUES ('u4', 'Ina Haus', 'ina', 'Geheim', '', '', '', '')");
    struct Case {
        const char *name, *from, *to, *user;
        const char* row;
        const char* log;
    } cases[] = {
        {"no outside right, target abroad", "20", "+4420123456", "ina", "Redial: Zielnummer nicht erlaubt",
         "Redial: target number <0004420123456> is forbidden"},
        {"no outside right, own number abroad", "+4420999999", "21", "ina", "Redial: Rückrufnummer nicht erlaubt",
         "Redial: originating number <0004420999999> is forbidden"},
        {"target abroad", "00301234", "+44 20 123456", "eva", "Redial: Zielnummer nicht erlaubt",
         "Redial: target number <0004420123456> is forbidden"},
        {"own number abroad", "+4420999999", "00301234", "eva", "Redial: Rückrufnummer nicht erlaubt",
         "Redial: originating number <0004420999999> is forbidden"},
        {"exchange code as target", "00301234", "*21*0004420#", "eva", "Redial: Zielnummer nicht erlaubt",
         "Redial: target number <*21*0004420#> is forbidden"},
        {"exchange code as own number", "#31#0030", "00305555", "eva", "Redial: Rückrufnummer nicht erlaubt",
         "Redial: originating number <#31#0030> is forbidden"},
    };
    // Every case is refused with 403 before any call. The logged number shows the dialled form,
    // e.g. "+4420123456" is checked as "0004420123456".
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Job(k.from, k.to, k.user, "Geheim");
        Run();
        EXPECT_EQ(job.status, 403);
        EXPECT_TRUE(called.empty());
        EXPECT_EQ(Sql("SELECT result FROM logfile"), k.row);
        EXPECT_NE(NewLog().find(k.log), std::string::npos) << NewLog();
    }

    // Allowed abroad: the line gets the checked form, and the log row shows it.
    Exec("UPDATE account SET allow_abroad = 'yes' WHERE userid = 'u1'");
    // Spaces, parentheses and dashes are dropped and '+' becomes the abroad prefix. "+49 30 1234"
    // is dialled as "00049301234" and "+44 (20) 123-456" as "0004420123456".
    Job("+49 30 1234", "+44 (20) 123-456", "eva", "Geheim");
    Run();
    EXPECT_EQ(job.status, 200);
    EXPECT_EQ(called, (std::vector<std::string>{"00049301234", "0004420123456"}));
    EXPECT_EQ(Row(), "0|00049301234|0004420123456||Redial");

    // Nothing dialable is no number.
    Job("00301234", "- / -", "eva", "Geheim");
    // "- / -" holds no digit, so it ends like a missing target: 400 with no call placed.
    Run();
    EXPECT_EQ(job.status, 400);
    EXPECT_TRUE(called.empty());
}

TEST_F(RedialTest, UserWhoHangsUpBeforeTheTargetAnswersEndsTheJobAsAborted)
{
    // The onward call fails while the first leg loses its handle, so the plug-in must report an
    // abort rather than a failed call.
    userHangsUp = true;
    targetAnswers = 0;
    // Versions 0x10 and 0x11 expect 201 and 0x09 expects 200. The row and log text are the same
    // for all three.
    for (uint32_t version : {0x10u, 0x11u, 0x09u}) {
        SCOPED_TRACE(version);
        job.version = version;
        Run();
        EXPECT_EQ(job.status, version >= 0x10 ? 201 : 200);
        EXPECT_EQ(Sql("SELECT result FROM logfile"), "Redial: Vorgang abgebrochen");
        EXPECT_NE(NewLog().find("Redial: 001511234567: user abort"), std::string::npos) << NewLog();
        // Only the connecting prompt is heard: a user who hung up gets none of the failure
        // prompts.
        EXPECT_EQ(Heard(), "p_connecting");
    }
}

TEST_F(RedialTest, FailedOnwardCallIsToldByItsEndReason)
{
    // Every run fails the onward call, so the scripted end reason alone picks the status, log
    // line, row text and prompts.
    targetAnswers = 0;
    struct Case {
        uint32_t reason;
        int status;
        const char* log;
        const char* row;
        const char* heard;
    } cases[] = {
        {0x3491, 602, "Redial: 001511234567 busy", "Anschluss besetzt", "p_callfailed p_busy p_bye"},
        {0x3490, 603, "Redial: 001511234567: no answer", "Teilnehmer antwortet nicht", "p_callfailed p_noanswer p_bye"},
        // The server's own give-up after the set-up time is a call without answer too.
        {0x3492, 603, "Redial: 001511234567: no answer", "Teilnehmer antwortet nicht", "p_callfailed p_noanswer p_bye"},
        {0x3493, 603, "Redial: 001511234567: no answer", "Teilnehmer antwortet nicht", "p_callfailed p_noanswer p_bye"},
        {0x3301, 601, "Redial: 001511234567: no free line", "Keine freie Leitung", "p_callfailed p_nofreeline p_bye"},
        {0x34A2, 601, "Redial: 001511234567: no free line", "Keine freie Leitung", "p_callfailed p_nofreeline p_bye"},
        {0x3483, 604, "Redial: 001511234567: bad address", "Nummer falsch", "p_callfailed p_numberwrong p_bye"},
        {0x349C, 604, "Redial: 001511234567: bad address", "Nummer falsch", "p_callfailed p_numberwrong p_bye"},
        {0x349B, 608, "Redial: 001511234567 not connected", "Anschluss nicht verbunden", "p_callfailed p_nophone p_bye"},
        {0x3603, 600, "Redial: 001511234567: error (3603)", "Verbindungsfehler (3603)", "p_callfailed p_bye"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        targetReason = k.reason;
        Run();
        EXPECT_EQ(job.status, k.status);
        EXPECT_NE(NewLog().find(k.log), std::string::npos) << NewLog();
        EXPECT_EQ(Sql("SELECT result FROM logfile"), std::string("Redial: ") + k.row);
        EXPECT_EQ(Heard(), std::string("p_connecting ") + k.heard);
        // Progress is still 2, because the user answered and the onward call was begun, even
        // though it failed.
        EXPECT_EQ(job.progress, 2u);
    }
}

TEST_F(RedialTest, UnansweredUserPhoneIsToldWithoutAPrompt)
{
    // The user's phone never answers, so only the first number is dialled. Whatever the reason,
    // the row reads "Rückruf fehlgeschlagen", nothing is heard and progress stays 0.
    userAnswers = 0;
    struct Case {
        uint32_t reason;
        int status;
        const char* log;
    } cases[] = {
        {0x3492, 603, "Redial: 00301234: no answer"},  // the server gave up waiting
        {0x3490, 603, "Redial: 00301234: no answer"},
        {0x3491, 602, "Redial: 00301234 busy"},
        {0x3481, 604, "Redial: 00301234: bad address"},
        {0x34A2, 601, "Redial: 00301234: no free line"},
        // The user's leg tells fewer reasons apart than the onward call.
        {0x3301, 600, "Redial: callback failed (3301)"},
        {0x349B, 600, "Redial: callback failed (349b)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        userReason = k.reason;
        Run();
        EXPECT_EQ(job.status, k.status);
        EXPECT_NE(NewLog().find(k.log), std::string::npos) << NewLog();
        EXPECT_EQ(Sql("SELECT result FROM logfile"), "Redial: Rückruf fehlgeschlagen");
        EXPECT_EQ(called, (std::vector<std::string>{"00301234"}));
        EXPECT_EQ(Heard(), "");
        EXPECT_EQ(job.progress, 0u);
    }
}

TEST_F(RedialTest, ExportsAndJoblessStart)
{
    int32_t flags = 0;
    // The plug-in names itself and reports its fixed flag value.
    EXPECT_STREQ(GetInfo(&flags), "ORVABOX Redial");
    EXPECT_EQ((uint32_t)flags, 0x0010061Bu);
    // StartRequest asks for nothing here.
    EXPECT_EQ(StartRequest(Rec()), 0);
    Rec()->job = nullptr;
    // Without a job, Start writes no log row, but it still checks the record version, which the
    // fake server records as 25.
    Start(Rec());
    EXPECT_EQ(Sql("SELECT count(*) FROM logfile"), "0");
    EXPECT_EQ(fs_.CheckedVersion(), 25u);
}

TEST(RedialPlugin, ExportsOnlyThePluginEntriesAndEveryLabelHasAGermanText)
{
    // The built plug-in exports exactly these three entries, one per line.
    EXPECT_EQ(pluginfile::Exports(ORVA_STAGE_DIR "/redial.obd"), "GetInfo\nStart\nStartRequest\n");
    size_t count = 0;
    // Scans the plug-in source for prompt labels and reports any that lack a text in rows.sql. An
    // empty result means none is missing, and count must come out as eight.
    EXPECT_EQ(pluginfile::LabelsWithoutText(ORVA_SOURCE_DIR "/dialog/redial/redial.cpp",
                                            ORVA_SOURCE_DIR "/dialog/schema/rows.sql", &count),
              "");
    EXPECT_EQ(count, 8u);
}

}  // namespace
