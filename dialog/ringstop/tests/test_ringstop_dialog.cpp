// The call-through dialog's logic on the fake server: a SQLite data source made from
// the schema, scripted keys and call results, and the labels the caller hears (every
// prompts row reads as its label here). The waits of the plug-in take no time.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "../../support/tests/supportfixture.h"
#include "../../tests/pluginfile.h"
#include "../../tests/plugintest.h"

#include <deque>
#include <mutex>
#include <pthread.h>
#include <regex>
#include <string>
#include <vector>

namespace {

using plugintest::PluginTest;

// Drives the Ringstop dialog plug-in through the fake server's hooks. Keys, onward-call end
// reasons and call-back answers are queued in fields before a run, and the hooks consume them
// front first while recording every number dialled, shown or called back. SetUp leaves each test
// with a known "*" row, no access code, an incoming call from 00301234 and an empty logfile. Tests
// then add rows with Registered or Exec, call Run, and check Heard, Rows, Sql and NewLog. The
// recording vectors keep growing across runs within a test unless the test clears them.
struct RingstopTest : PluginTest {
    std::mutex lock;
    std::string keys;                 // '.' is a silent period
    std::deque<uint32_t> onward;      // end reason per onward call, 0 = connected
    std::deque<int> callbackAnswers;  // per try of the call-back
    std::vector<std::string> targets;
    std::vector<std::string> shown;   // sourceNumber at each onward call
    std::vector<std::string> callbacks;
    // Set only by the ExitDialog hook and never reset by Run, so tests that run more than once set
    // it back to false themselves.
    bool exited = false;

    void SetUp() override
    {
        SetUpPlugin("Ringstop");
        // Stops here after a fatal failure, so the hooks below are never installed on a fixture
        // whose plugin did not set up.
        if (HasFatalFailure())
            return;
        // Empty values switch off the access code, automatic entries and copying of the called
        // number.
        SetConfig("ringstop_pin", "");
        SetConfig("ringstop_autoentry", "");
        SetConfig("ringstop_copytarget", "");
        // Resets the unknown callers' row to extension-only rights with no last number and no
        // call-back, whatever earlier statements left in it.
        Exec("UPDATE ringstop SET phone_last = '', exec_callback = '', allow_callback = '', allow_ext = 'yes', "
             "allow_mobile = '', allow_special = '', allow_abroad = '' WHERE phone_remote = '*'");
        // Each wait must ask for 15000 ms and hands back the next queued key as its character
        // code. '.' or an empty queue gives 0, which the dialog treats as silence. The mutex
        // guards keys because the dialog reads them on its own thread.
        fs_.h.GetDtmfWait = [this](DialogRecord*, int ms) {
            EXPECT_EQ(ms, 15000);
            std::lock_guard<std::mutex> g(lock);
            if (keys.empty())
                return 0;
            char k = keys[0];
            keys.erase(0, 1);
            return k == '.' ? 0 : (int)k;
        };
        // Each onward call must use a 20 s timeout. The sourceNumber is recorded at the moment of
        // dialling. An empty queue means connected. For example, onward = {0x3491} stores 0x3491
        // in connections[1].endReason and returns 0 (failed). A later call finds the queue empty,
        // stores 0 and returns 1.
        fs_.h.ConnectCallTimeout = [this](DialogRecord* rec, const char* number, int, int seconds) {
            EXPECT_EQ(seconds, 20);
            targets.push_back(number);
            shown.push_back(rec->sourceNumber);
            uint32_t reason = 0;
            if (!onward.empty()) {
                reason = onward.front();
                onward.pop_front();
            }
            rec->connections[1].endReason = reason;
            return reason == 0 ? 1 : 0;
        };
        // The call-back must not name a calling number. Each try pops one answer, so {0, 0, 1}
        // fails twice and is answered on the third try. With the queue empty every try counts as
        // answered.
        fs_.h.CallNumber = [this](DialogRecord*, const char* calling, const char* number, int) {
            EXPECT_EQ(calling, nullptr);
            callbacks.push_back(number);
            int ok = 1;
            if (!callbackAnswers.empty()) {
                ok = callbackAnswers.front();
                callbackAnswers.pop_front();
            }
            return ok;
        };
        fs_.h.ExitDialog = [this](DialogRecord*) { exited = true; };
        // Marks every connection as having no handle before the dialog starts.
        for (auto& c : Rec()->connections)
            c.handle = -1;
        // Incoming is the call-through dialog. Tests of the call-back dialog set this to 0.
        Rec()->incoming = 1;
        Caller("00301234");
        // Empties the logfile so that Rows shows only what the test's own runs wrote.
        Exec("DELETE FROM logfile");
    }
    // snprintf truncates to the buffer. An empty string leaves the caller without a number.
    void Caller(const char* number) { snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "%s", number); }
    // Adds a registered caller who may call extensions but nothing special or abroad. Mobile calls
    // are allowed only when the mobile argument says so.
    void Registered(const char* number, const char* last, const char* exec, const char* allowCallback,
                    const char* mobile = "")
    {
        Exec("INSERT INTO ringstop (phone_remote, phone_last, exec_callback, allow_callback, allow_ext, "
             "allow_mobile, allow_special, allow_abroad) VALUES (?, ?, ?, ?, 'yes', ?, '', '')",
             {number, last, exec, allowCallback, mobile});
    }

    // pthread entry point that hands the record to the plug-in's Start.
    static void* Thread(void* arg)
    {
        Start((DialogRecord*)arg);
        return nullptr;
    }
    // Runs the dialog on a thread of its own (it may end itself through ExitDialog).
    void Run()
    {
        // The log length at the start of this run is kept in logMark_ before the dialog thread
        // starts.
        logMark_ = testenv::LogText().size();
        pthread_t t;
        // On failure ASSERT returns from Run without joining. On success the join guarantees every
        // hook has finished before the test reads the recorded data.
        ASSERT_EQ(pthread_create(&t, nullptr, Thread, Rec()), 0);
        pthread_join(t, nullptr);
    }
    // One line per logfile row in insertion order, with columns joined by '|', so a test sees its
    // rows in the order the dialog wrote them.
    std::string Rows() { return Sql("SELECT phone_remote, phone_local, result FROM logfile ORDER BY rowid"); }
};

TEST_F(RingstopTest, StartRequestCallsBackOnlyRegisteredCallersWhoAskedAndMayBeCalled)
{
    Registered("00301234", "", "1", "yes");
    Registered("00301235", "", "yes", "YES");
    Registered("00301236", "", "1", "");
    Registered("00301237", "", "", "yes");
    Registered("000441234", "", "1", "yes");  // abroad: not allowed
    Registered("00301238", "", "2", "yes");
    // StartRequest answers 2 only when exec_callback is "1" or "yes" and allow_callback is "yes"
    // in any case. It also needs a caller the row may call. The abroad number, exec_callback "2",
    // an unknown number and no number all get 0.
    struct Case {
        const char* caller;
        int answer;
    } cases[] = {{"00301234", 2}, {"00301235", 2}, {"00301236", 0}, {"00301237", 0},
                 {"000441234", 0}, {"00301238", 0}, {"00309999", 0}, {"", 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.caller);
        Caller(k.caller);
        EXPECT_EQ(StartRequest(Rec()), k.answer);
    }
    // GetInfo returns the plug-in name and writes its flag word through the pointer.
    int32_t flags = 0;
    EXPECT_STREQ(GetInfo(&flags), "ORVABOX Ringstop");
    EXPECT_EQ((uint32_t)flags, 0x0002061Bu);
}

TEST_F(RingstopTest, RegisteredCallerKeysATargetAndIsPutThrough)
{
    Registered("00301234", "", "", "");
    // The '*' throws away the digits 0030 keyed so far (p_nr_cleared), so only 005 is dialled.
    // Every digit is echoed as it is keyed.
    keys = "0030*005#";
    Run();
    EXPECT_EQ(targets, (std::vector<std::string>{"005"}));
    EXPECT_EQ(Heard(), "p_hello_callthrough p_enter_phone 0 0 3 0 p_nr_cleared 0 0 5 p_connecting");
    EXPECT_EQ(Rows(), "00301234|005|Ringstop (eingehend)");
    // A call that was put through becomes the caller's last number.
    EXPECT_EQ(Sql("SELECT phone_last FROM ringstop WHERE phone_remote = '00301234'"), "005");
    // sourceNumber is empty in this test, hence the default number.
    EXPECT_NE(NewLog().find("Ringstop: displaying default number to called party"), std::string::npos);
    EXPECT_NE(NewLog().find("Ringstop: Callthrough from 00301234 to 005"), std::string::npos) << NewLog();
    EXPECT_FALSE(exited);
}

TEST_F(RingstopTest, ChoicesOneAndTwoSwitchTheCallBack)
{
    // Without allow_callback, 2 is forbidden and the entry is asked again; 1 switches off
    // (the keys are echoed as any digit of a number).
    Registered("00301234", "", "", "");
    // "2#" and "1#" are each taken as a whole entry of one digit, not as the start of a target.
    keys = "2#1#00305555#";
    Run();
    EXPECT_EQ(Heard(), "p_hello_callthrough p_enter_phone 2 p_choice_forbidden p_enter_phone 1 p_next_no_callback "
                       "p_enter_phone 0 0 3 0 5 5 5 5 p_connecting");
    EXPECT_EQ(Sql("SELECT exec_callback FROM ringstop WHERE phone_remote = '00301234'"), "");

    // With it, 2 orders the call-back for the next call; the entry prompt then says so.
    Exec("UPDATE ringstop SET allow_callback = 'yes', phone_last = '' WHERE phone_remote = '00301234'");
    fs_.ClearSaid();
    keys = "2#00305555#";
    Run();
    EXPECT_EQ(Heard(), "p_hello_callthrough p_enter_phone p_callback_on 2 p_next_callback p_enter_phone "
                       "p_callback_off 0 0 3 0 5 5 5 5 p_connecting");
    // "1" is the stored form of an ordered call-back.
    EXPECT_EQ(Sql("SELECT exec_callback FROM ringstop WHERE phone_remote = '00301234'"), "1");

    // Callers without a row of their own have no choices.
    Caller("00309999");
    SetConfig("ringstop_pin", "4711");
    fs_.ClearSaid();
    // The code's digits are not echoed, which is why p_enter_pin is followed straight by
    // p_enter_phone.
    keys = "4711#1#2#00305555#";
    Run();
    EXPECT_EQ(Heard(), "p_hello_callthrough p_enter_pin p_enter_phone 1 p_choice_denied p_enter_phone "
                       "2 p_choice_denied p_enter_phone 0 0 3 0 5 5 5 5 p_connecting");
}

TEST_F(RingstopTest, UnknownCallerWithTheAccessCodeBecomesAnEntryOfTheStarRow)
{
    SetConfig("ringstop_pin", "4711");
    SetConfig("ringstop_autoentry", "yes");
    Exec("UPDATE ringstop SET allow_mobile = 'yes', allow_callback = 'yes' WHERE phone_remote = '*'");
    Caller("00309999");
    // 1234 is a wrong code and is asked for again. 4711 lets the caller in. The mobile target is
    // allowed only because the new entry copies allow_mobile from the "*" row.
    keys = "1234#4711#001511234#";
    Run();
    EXPECT_EQ(targets, (std::vector<std::string>{"001511234"}));
    // The new row takes the "*" row's rights and the dialled number as its last number, but no
    // ordered call-back.
    EXPECT_EQ(Sql("SELECT phone_remote, phone_last, exec_callback, allow_callback, allow_ext, allow_mobile, "
                  "allow_special, allow_abroad FROM ringstop WHERE phone_remote = '00309999'"),
              "00309999|001511234||yes|yes|yes||");
    // Registered now: the entry offers the call-back (the code's digits are never said).
    EXPECT_EQ(Heard(), "p_hello_callthrough p_enter_pin p_pin_wrong p_enter_pin p_enter_phone p_callback_on "
                       "0 0 1 5 1 1 2 3 4 p_connecting");
    // Neither the right nor the wrong code may appear in this run's log text.
    EXPECT_EQ(NewLog().find("4711"), std::string::npos) << NewLog();
    EXPECT_EQ(NewLog().find("1234 "), std::string::npos) << NewLog();
}

TEST_F(RingstopTest, UnknownCallersWhoCannotBeLetIn)
{
    struct Case {
        const char* name;
        const char* pin;
        bool starRow;
        const char* keys;
        const char* row;
        const char* heard;
    } cases[] = {
        {"no star row", "4711", false, "", "Ringstop (eingehend): DB-Fehler: ringstop.* fehlt",
         "p_hello_callthrough p_system_down p_bye"},
        {"no access code", "", true, "", "Ringstop (eingehend): Anrufende Nummer unbekannt",
         "p_hello_callthrough p_system_denied p_bye"},
        {"three wrong codes", "4711", true, "1#47110#*#", "Ringstop (eingehend): Zugangsnummer falsch",
         "p_hello_callthrough p_enter_pin p_pin_wrong p_enter_pin p_pin_wrong p_enter_pin p_nr_cleared p_pin_wrong "
         "p_bye"},
    };
    Caller("00309999");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SetConfig("ringstop_pin", k.pin);
        // Only the first case runs without the "*" row. It is put back right after the run, with
        // extension rights alone, so the later cases find it.
        if (!k.starRow)
            Exec("DELETE FROM ringstop WHERE phone_remote = '*'");
        fs_.ClearSaid();
        Exec("DELETE FROM logfile");
        exited = false;
        keys = k.keys;
        Run();
        if (!k.starRow)
            Exec("INSERT INTO ringstop (phone_remote, allow_ext) VALUES ('*', 'yes')");
        EXPECT_TRUE(exited);
        EXPECT_TRUE(targets.empty());
        EXPECT_EQ(Heard(), k.heard);
        EXPECT_EQ(Rows(), std::string("00309999||") + k.row);
        // A single row means no entry was created for the refused caller.
        EXPECT_EQ(Sql("SELECT count(*) FROM ringstop"), "1");
        // The access code must not reach the log even when the caller fails.
        EXPECT_EQ(NewLog().find("4711"), std::string::npos) << NewLog();
    }
}

TEST_F(RingstopTest, EmptyEntryRedialsTheLastNumber)
{
    Registered("00301234", "00305555", "", "");
    // A lone '#' is an empty entry, and for a registered caller it dials phone_last.
    keys = "#";
    Run();
    EXPECT_EQ(targets, (std::vector<std::string>{"00305555"}));
    EXPECT_EQ(Heard(), "p_hello_callthrough p_enter_phone p_redial p_connecting");

    // A caller of the "*" row has no last number: the entry is asked again.
    Caller("00309999");
    SetConfig("ringstop_pin", "1");
    fs_.ClearSaid();
    targets.clear();
    // The code here is the single digit 1. The second '#' is an empty entry, which is refused
    // because the "*" row's last number is empty.
    keys = "1##0030#";
    Run();
    EXPECT_EQ(targets, (std::vector<std::string>{"0030"}));
    EXPECT_EQ(Heard(), "p_hello_callthrough p_enter_pin p_enter_phone p_no_digits_entered p_enter_phone 0 0 3 0 "
                       "p_connecting");
}

TEST_F(RingstopTest, NumberShownToTheCalledParty)
{
    Registered("00301234", "00305555", "", "");
    struct Case {
        const char* source;
        const char* shown;
        const char* log;
    } cases[] = {
        {"", "", "Ringstop: displaying default number to called party"},
        {"remote", "00301234", "Ringstop: displaying callers number to called party"},
        {"REMOTE", "00301234", "Ringstop: displaying callers number to called party"},
        {"ReMote", "00301234", "Ringstop: displaying callers number to called party"},
        {"0301111", "0301111", "Ringstop: displaying 0301111 to called party"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.source);
        // An empty source shows the default number. "remote" in any letter case shows the caller's
        // own number. Any other text is shown as it is.
        snprintf(Rec()->sourceNumber, sizeof Rec()->sourceNumber, "%s", k.source);
        // Each case redials 00305554's stored last number once. shown is cleared first so that
        // exactly one entry belongs to the case.
        shown.clear();
        keys = "#";
        Run();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], k.shown);
        EXPECT_NE(NewLog().find(k.log), std::string::npos) << NewLog();
    }
}

TEST_F(RingstopTest, FailedOnwardCallIsLoggedToldAndAnotherNumberAsked)
{
    Registered("00301234", "", "", "");
    // 0x349B (destination out of order) has no text of its own: only the code is told.
    onward = {0x3491, 0x3492, 0x3301, 0x349B, 0};
    // The five end reasons pair with the five keyed targets in order. The last reason is 0, so
    // 0034 connects and ends the loop.
    keys = "0031#0032#0033#0035#0034#";
    Run();
    EXPECT_EQ(targets, (std::vector<std::string>{"0031", "0032", "0033", "0035", "0034"}));
    // Busy and no answer get a text of their own in the log. Other reasons are logged as a
    // lowercase hex code. The connected call gets the plain result.
    EXPECT_EQ(Rows(), "00301234|0031|Ringstop (eingehend): Anschluss besetzt\n"
                      "00301234|0032|Ringstop (eingehend): Teilnehmer antwortet nicht\n"
                      "00301234|0033|Ringstop (eingehend): Verbindungsfehler (3301)\n"
                      "00301234|0035|Ringstop (eingehend): Verbindungsfehler (349b)\n"
                      "00301234|0034|Ringstop (eingehend)");
    std::string heard = Heard();
    // Only busy and no answer add their own prompt after p_callfailed. Either way the caller is
    // asked for another number.
    EXPECT_NE(heard.find("p_connecting p_callfailed p_busy p_other_phonenr p_enter_phone"), std::string::npos) << heard;
    EXPECT_NE(heard.find("p_connecting p_callfailed p_noanswer p_other_phonenr p_enter_phone"), std::string::npos)
        << heard;
    EXPECT_NE(heard.find("p_connecting p_callfailed p_other_phonenr p_enter_phone"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("p_nophone"), std::string::npos) << heard;
}

TEST_F(RingstopTest, ForbiddenTargetIsRefusedWithoutACall)
{
    Registered("00301234", "", "", "");
    // Both targets are refused and logged with the number as keyed, and neither reaches
    // ConnectCallTimeout.
    keys = "0110#009001#";
    Run();
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(Rows(), "00301234|0110|Ringstop (eingehend): Durchwahl nicht erlaubt\n"
                      "00301234|009001|Ringstop (eingehend): Durchwahl nicht erlaubt");
    EXPECT_NE(Heard().find("p_phonenr_forbidden p_enter_phone"), std::string::npos) << Heard();
    // Four silent periods end the call.
    EXPECT_TRUE(exited);
    std::string heard = Heard();
    // 19 is the length of "p_canthelpyou p_bye", so this checks the run ends with exactly those
    // two prompts.
    EXPECT_EQ(heard.substr(heard.size() - 19), "p_canthelpyou p_bye");
    // A refused target never becomes the last number.
    EXPECT_EQ(Sql("SELECT phone_last FROM ringstop WHERE phone_remote = '00301234'"), "");
}

TEST_F(RingstopTest, CallBackDialogCallsTheCallerAndLogsAsOutgoing)
{
    Registered("00301234", "", "1", "yes");
    // With incoming cleared the dialog first calls the caller back and greets with
    // p_hello_callback.
    Rec()->incoming = 0;
    snprintf(Rec()->sourceNumber, sizeof Rec()->sourceNumber, "0300");
    // Two unanswered tries, then an answered third. All three go to the caller's registered
    // number.
    callbackAnswers = {0, 0, 1};
    keys = "00305555#";
    Run();
    EXPECT_EQ(callbacks, (std::vector<std::string>{"00301234", "00301234", "00301234"}));
    // 34 characters cover the two full prompts and the start of the next one, "p_c".
    EXPECT_EQ(Heard().substr(0, 34), "p_hello_callback p_enter_phone p_c");
    EXPECT_EQ(Rows(), "00301234|00305555|Ringstop (ausgehend)");
    EXPECT_NE(NewLog().find("Ringstop: Callback from 00301234 to 00305555"), std::string::npos) << NewLog();

    // Three tries without an answer: logged, and the dialog ends.
    Exec("DELETE FROM logfile");
    callbacks.clear();
    targets.clear();
    // The keys were used up by the first run, so this run would hear only silence even if a try
    // were answered.
    callbackAnswers = {0, 0, 0};
    Run();
    EXPECT_EQ(callbacks.size(), 3u);
    EXPECT_TRUE(targets.empty());
    // A failed call-back is logged with no target and as outgoing.
    EXPECT_EQ(Rows(), "00301234||Ringstop (ausgehend): Rückruf fehlgeschlagen");
    EXPECT_TRUE(exited);
}

TEST_F(RingstopTest, RedirectCallerIsPutThroughToHisLastNumberShowingHisOwn)
{
    // exec_callback "2" puts the caller straight through to phone_last without asking for keys.
    // His own number is shown to the called party.
    Registered("00301234", "00305555", "2", "");
    onward = {0x3491};
    Run();
    EXPECT_EQ(targets, (std::vector<std::string>{"00305555"}));
    EXPECT_EQ(shown, (std::vector<std::string>{"00301234"}));
    // After a failed redirect the caller is not asked for another number.
    EXPECT_EQ(Heard(), "p_hello_callthrough p_connecting p_callfailed p_busy p_canthelpyou p_bye");
    EXPECT_NE(NewLog().find("Ringstop: redirect 00301234 to 00305555"), std::string::npos) << NewLog();
    EXPECT_TRUE(exited);
}

// A '+', a key the line does not dial or a code of the exchange cannot carry a target past
// the caller's permissions: a target is checked in the form the line dials, and dialled
// in exactly that form.
TEST_F(RingstopTest, TargetsAreCheckedAndDialledInTheFormTheLineDials)
{
    // His last number abroad, a keyed target behind a key no line dials, and the called
    // number copied as the first target: all refused without the right to call abroad.
    Registered("00301234", "+44 20 123456", "", "");
    // With copytarget on, the called number +4420999999 is tried first, in its dialled form
    // 0004420999999.
    SetConfig("ringstop_copytarget", "yes");
    snprintf(Rec()->localNumber, sizeof Rec()->localNumber, "+4420999999");
    // After that refusal, '#' redials the stored last number, checked as 0004420123456. The keyed
    // entry is then checked as 0110.
    keys = "#A0110#";
    Run();
    // Clears the called number again so it does not leak into the second run.
    snprintf(Rec()->localNumber, sizeof Rec()->localNumber, "%s", "");
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(Rows(), "00301234|0004420999999|Ringstop (eingehend): Durchwahl nicht erlaubt\n"
                      "00301234|0004420123456|Ringstop (eingehend): Durchwahl nicht erlaubt\n"
                      "00301234|0110|Ringstop (eingehend): Durchwahl nicht erlaubt");
    // Refusals leave the stored last number in its original form.
    EXPECT_EQ(Sql("SELECT phone_last FROM ringstop WHERE phone_remote = '00301234'"), "+44 20 123456");

    // With the right, the line gets the checked form, and that becomes his last number.
    Exec("UPDATE ringstop SET allow_abroad = 'yes' WHERE phone_remote = '00301234'");
    SetConfig("ringstop_copytarget", "");
    Exec("DELETE FROM logfile");
    exited = false;
    keys = "#";
    Run();
    // The dialled form is also what is stored as the new last number.
    EXPECT_EQ(targets, (std::vector<std::string>{"0004420123456"}));
    EXPECT_EQ(Rows(), "00301234|0004420123456|Ringstop (eingehend)");
    EXPECT_EQ(Sql("SELECT phone_last FROM ringstop WHERE phone_remote = '00301234'"), "0004420123456");
}

TEST_F(RingstopTest, CallBackNumberIsCheckedAndDialledInTheFormTheLineDials)
{
    Registered("+4420999999", "", "1", "yes");  // may not call abroad
    Registered("+49 30 1234", "", "1", "yes");
    Exec("UPDATE ringstop SET allow_abroad = 'yes' WHERE phone_remote = '+49 30 1234'");
    Caller("+4420999999");
    EXPECT_EQ(StartRequest(Rec()), 0);
    Caller("+49 30 1234");
    // The call-back request depends on the converted form. "+49 30 1234" is dialled back as
    // 00049301234, which passes only because this row has allow_abroad.
    EXPECT_EQ(StartRequest(Rec()), 2);
    Rec()->incoming = 0;
    keys = "00305555#";
    Run();
    EXPECT_EQ(callbacks, (std::vector<std::string>{"00049301234"}));
    EXPECT_EQ(targets, (std::vector<std::string>{"00305555"}));
}

// "*" is the key of the unknown callers' row: a call presenting it (or no number) is
// an unknown caller's, who needs the access code and never changes that row.
TEST_F(RingstopTest, CallerPresentingTheStarIsUnknown)
{
    SetConfig("ringstop_pin", "4711");
    SetConfig("ringstop_autoentry", "yes");
    Exec("UPDATE ringstop SET exec_callback = '1', allow_callback = 'yes' WHERE phone_remote = '*'");
    // Both a caller presenting "*" and a caller with no number are unknown. The "*" row's
    // call-back order does not make StartRequest answer 2.
    for (const char* number : {"*", ""}) {
        SCOPED_TRACE(number);
        Caller(number);
        EXPECT_EQ(StartRequest(Rec()), 0);
        fs_.ClearSaid();
        targets.clear();
        exited = false;
        // The first entry, 00305555, is taken as a wrong code. The code then lets the caller in,
        // and 00305556 is dialled.
        keys = "00305555#4711#00305556#";
        Run();
        EXPECT_EQ(targets, (std::vector<std::string>{"00305556"}));
        EXPECT_EQ(Heard().substr(0, 45), "p_hello_callthrough p_enter_pin p_pin_wrong p");
        // Even with autoentry on, no row is added and the "*" row keeps its empty last number.
        EXPECT_EQ(Sql("SELECT phone_remote, phone_last, exec_callback FROM ringstop"), "*||1");
    }
}

// The call-back prompt of the entry tells the caller the state he is in and the key that
// changes it: 2 switches on, 1 switches off.
TEST_F(RingstopTest, CallBackPromptTellsTheStateAndTheKeyThatChangesIt)
{
    // Looks up the real texts of the two call-back prompts in the schema rows, each written as
    // ('label', 'text'), and stores them in prompts. This makes Heard return those texts instead
    // of the labels.
    const std::string rows = pluginfile::ReadAll(ORVA_SOURCE_DIR "/dialog/schema/rows.sql");
    for (const char* label : {"p_callback_on", "p_callback_off"}) {
        std::smatch m;
        std::regex row(std::string("\\('") + label + "', '([^']+)'\\)");
        ASSERT_TRUE(std::regex_search(rows, m, row)) << label;
        Exec("UPDATE prompts SET text = ? WHERE label = ?", {m[1].str().c_str(), label});
    }
    Registered("00301234", "", "", "yes");
    keys = "2#00305555#";
    Run();
    std::string heard = Heard();
    size_t off = heard.find("Der Rückruf ist ausgeschaltet. Um ihn einzuschalten, wählen Sie die Zwei");
    size_t on = heard.find("Der Rückruf ist eingeschaltet. Um ihn auszuschalten, wählen Sie die Eins");
    EXPECT_NE(off, std::string::npos) << heard;
    EXPECT_NE(on, std::string::npos) << heard;
    // The "off" text must come before the call-back is ordered and the "on" text after it, which
    // shows the prompt follows the state.
    EXPECT_LT(off, heard.find("p_next_callback")) << heard;
    EXPECT_GT(on, heard.find("p_next_callback")) << heard;
}

TEST(RingstopPlugin, ExportsOnlyThePluginEntriesAndEveryLabelHasAGermanText)
{
    // The built plug-in must export exactly these three symbols.
    EXPECT_EQ(pluginfile::Exports(ORVA_STAGE_DIR "/ringstop.obd"), "GetInfo\nStart\nStartRequest\n");
    size_t count = 0;
    // An empty result means every label used in ringstop.cpp has a text in the schema rows. The
    // count of such labels is written through the pointer.
    EXPECT_EQ(pluginfile::LabelsWithoutText(ORVA_SOURCE_DIR "/dialog/ringstop/ringstop.cpp",
                                            ORVA_SOURCE_DIR "/dialog/schema/rows.sql", &count),
              "");
    // p_nophone is not among them: no end reason of an onward call is told with it.
    EXPECT_EQ(count, 26u);
}

}  // namespace
