// The call-through end to end: the real orva with ringstop.obd, the ISDN adapter on the
// CAPI simulator, which plays the caller and the called party, and the SQLite data
// source made by the set-up script.
#include "../../tests/isdnline.h"

#include <gtest/gtest.h>

namespace {

using isdnline::Join;

// The rule's name, used by Finished to pick this rule's calls and at the start of the server log
// lines the tests wait for.
const char kName[] = "ORVABOX Ringstop";

const isdnline::Signatures& Sig()
{
    // Every prompt and digit the tests look for in what a party hears, built once on first use and
    // shared by all tests.
    static isdnline::Signatures s({"p_hello_callthrough", "p_hello_callback", "p_enter_phone", "p_enter_pin",
                                   "p_redial", "p_callback_off", "p_callback_on", "p_connecting",
                                   "p_phonenr_forbidden", "p_callfailed", "p_busy", "p_other_phonenr", "p_bye",
                                   "p_canthelpyou", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
    return s;
}

// Each test gets a fresh line and server, with one registered caller and one active rule for the
// number 2300.
struct RingstopOnIsdn : ::testing::Test {
    isdnline::Line line;
    E2eServer& s = line.s;

    void SetUp() override
    {
        line.Create(Sig());
        // A registered caller: outside numbers, no call-back yet.
        line.Sql("INSERT INTO ringstop (phone_remote, phone_last, exec_callback, allow_callback, allow_ext, "
                 "allow_mobile, allow_special, allow_abroad) VALUES ('05550100', '', '', 'yes', 'yes', '', '', '')");
        // The rule sends calls for 2300 to this dialog; its flag word is used as given, with
        // DLGF_ACTIVE added.
        E2eRule rule;
        rule.name = kName;
        rule.target = "2300";
        rule.flags = 0x0002061B | DLGF_ACTIVE;
        // The second argument and the ODBC section naming the data source "orva" are passed to
        // Start unchanged; on failure the server log is printed.
        ASSERT_TRUE(s.Start({rule}, {"+r"}, "[odbc]\ndsn=orva\n")) << s.Log();
    }
    void TearDown() override
    {
        // The line's state is shown before Destroy, while it still exists, so a failed test leaves
        // its trace.
        if (HasFailure())
            line.Show();
        line.Destroy();
    }
    bool Finished(int n) { return line.Finished(kName, n); }
};

TEST_F(RingstopOnIsdn, RegisteredCallerKeysATargetAndIsJoinedToIt)
{
    // Offer gives the simulator's call number, which is negative when the call could not be
    // offered.
    int c = line.Offer("calling=5550100 called=2300");
    ASSERT_GE(c, 0);
    // The row allows a call-back but has none set, so the greeting offers to switch it on.
    ASSERT_TRUE(line.WaitHeard(c, Sig(), {"p_hello_callthrough", "p_enter_phone", "p_callback_on"}))
        << Join(line.Heard(c, Sig()));
    // The trailing '#' ends the keyed number.
    ASSERT_EQ(s.Capi("dtmf " + std::to_string(c) + " 0301234567#"), "OK");

    // The onward call goes out and the network joins the caller to it.
    ASSERT_TRUE(E2eWait([&] { return line.Outgoing().size() == 1; }, 30000)) << s.Capi("calls");
    int out = line.Outgoing()[0];
    EXPECT_EQ(line.Field(out, "called"), "0301234567");
    // The caller's call is done once its "joined" field names the onward call after "ect:"; the
    // onward call names the caller's in the same way.
    ASSERT_TRUE(E2eWait([&] { return line.Field(c, "joined") == "ect:" + std::to_string(out); }, 30000))
        << s.Capi("calls");
    EXPECT_EQ(line.Field(out, "joined"), "ect:" + std::to_string(c));
    ASSERT_TRUE(Finished(1)) << s.Log();
    // (Keys given at once cut each other's echo short; the announcement follows them.)
    EXPECT_TRUE(isdnline::HasSeq(line.Heard(c, Sig()), {"p_connecting"})) << Join(line.Heard(c, Sig()));

    // The offered number 5550100 is logged as the row's 05550100, and phone_local holds the target
    // that was keyed.
    EXPECT_EQ(line.Sql("SELECT userid, phone_remote, phone_local, result FROM logfile"),
              "0|05550100|0301234567|Ringstop (eingehend)");
    // The target is kept as phone_last for the caller's next call.
    EXPECT_EQ(line.Sql("SELECT phone_last FROM ringstop WHERE phone_remote = '05550100'"), "0301234567");
    EXPECT_TRUE(s.WaitLog(std::string(kName) + ": Callthrough from 05550100 to 0301234567"));
    EXPECT_TRUE(line.CleanProtocol()) << s.Capi("violations");
}

TEST_F(RingstopOnIsdn, TargetOutsideThePermissionsIsRefusedBeforeAnyCall)
{
    int c = line.Offer("calling=5550100 called=2300");
    ASSERT_GE(c, 0);
    ASSERT_TRUE(line.WaitHeard(c, Sig(), {"p_hello_callthrough", "p_enter_phone"})) << Join(line.Heard(c, Sig()));
    // 0190... is a special-rate number; the caller may dial outside numbers only.
    ASSERT_EQ(s.Capi("dtmf " + std::to_string(c) + " 01901234#"), "OK");
    // The refusal is followed by a new request for a number, so the caller can try again on the
    // same call.
    ASSERT_TRUE(line.WaitHeard(c, Sig(), {"p_phonenr_forbidden", "p_enter_phone"})) << Join(line.Heard(c, Sig()));
    EXPECT_TRUE(line.Outgoing().empty()) << s.Capi("calls");
    EXPECT_EQ(line.Sql("SELECT phone_local, result FROM logfile"),
              "01901234|Ringstop (eingehend): Durchwahl nicht erlaubt");
    // After the hang-up, no onward call may appear either.
    EXPECT_EQ(s.Capi("hangup " + std::to_string(c)), "OK");
    ASSERT_TRUE(Finished(1));
    EXPECT_TRUE(line.Outgoing().empty()) << s.Capi("calls");
    EXPECT_TRUE(line.CleanProtocol()) << s.Capi("violations");
}

TEST_F(RingstopOnIsdn, CallBackIsPlacedAfterTheCallerHangsUp)
{
    // With exec_callback set, the call is not answered and a call-back is placed instead.
    line.Sql("UPDATE ringstop SET exec_callback = '1' WHERE phone_remote = '05550100'");
    int c = line.Offer("calling=5550100 called=2300");
    ASSERT_GE(c, 0);
    // The offer is cleared unanswered; the server calls the caller back.
    ASSERT_TRUE(E2eWait([&] { return line.Field(c, "ended") == "1"; }, 10000)) << s.Capi("calls");
    EXPECT_TRUE(s.WaitLog("callback, wait for hangup"));
    ASSERT_TRUE(E2eWait([&] { return line.Outgoing().size() == 1; }, 30000)) << s.Capi("calls");
    int back = line.Outgoing()[0];
    // The call-back goes to the number in the row, with its leading 0.
    EXPECT_EQ(line.Field(back, "called"), "05550100");
    // A call-back is already on, so this greeting offers to switch it off.
    ASSERT_TRUE(line.WaitHeard(back, Sig(), {"p_hello_callback", "p_enter_phone", "p_callback_off"}))
        << Join(line.Heard(back, Sig()));

    // He dials onward from the call-back.
    ASSERT_EQ(s.Capi("dtmf " + std::to_string(back) + " 0307654321#"), "OK");
    // Index 1, because the call-back itself is outgoing call 0.
    ASSERT_TRUE(E2eWait([&] { return line.Outgoing().size() == 2; }, 30000)) << s.Capi("calls");
    int out = line.Outgoing()[1];
    EXPECT_EQ(line.Field(out, "called"), "0307654321");
    ASSERT_TRUE(E2eWait([&] { return line.Field(back, "joined") == "ect:" + std::to_string(out); }, 30000))
        << s.Capi("calls");
    ASSERT_TRUE(Finished(1)) << s.Log();
    // The log marks this connection as outgoing because it started from the call-back.
    EXPECT_EQ(line.Sql("SELECT phone_remote, phone_local, result FROM logfile"),
              "05550100|0307654321|Ringstop (ausgehend)");
    EXPECT_TRUE(s.WaitLog(std::string(kName) + ": Callback from 05550100 to 0307654321"));
    EXPECT_TRUE(line.CleanProtocol()) << s.Capi("violations");
}

}  // namespace
