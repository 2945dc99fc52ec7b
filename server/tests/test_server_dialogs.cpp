// The real orva with the simulated line and the scripted plug-in: how commands 2
// and 4 treat dialogs that are running.
#include "helper_e2e.h"

#include "proctable.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct ServerDialogs : ::testing::Test {
    E2eServer s;
    void SetUp() override { s.Create(); }
    void TearDown() override { s.Destroy(); }

    // Starts the server with one rule running the script and places a call to it.
    void StartWithCall(const std::string& script)
    {
        E2eRule rule;
        rule.target = "22*";
        rule.resource = s.Script("dialog.txt", script);
        ASSERT_TRUE(s.Start({rule})) << s.Log();
        ASSERT_GE(s.Call("5551", "2299"), 0) << s.Log();
        // Both waits matter: the plug-in's start line shows the script runs, and the active-dialog
        // counter reaching 1 shows the server counts it, so the command below meets a running
        // dialog.
        ASSERT_TRUE(s.WaitLog("testdlg: start " E2E_PLUGIN_NAME " local=2299 remote=5551")) << s.Log();
        ASSERT_TRUE(E2eWait([this] { return ProcInfoLoad(&s.slot->stats[StatActiveDialogs]) == 1; }, 5000));
    }
};

TEST_F(ServerDialogs, Command2EndsDialogsThatFollowTheAbort)
{
    // The "waitabort" script keeps the dialog open until the plug-in gets the abort.
    StartWithCall("waitabort\n");
    // A handled command reads back as its code ORed with CommandTaken and CommandDone.
    EXPECT_EQ(s.Command(CmdDialogsStop), (uint32_t)CmdDialogsStop | CommandTaken | CommandDone);
    std::string log = s.Log();
    EXPECT_EQ(E2eCount(log, "] stopping dialog module, 1 dialog still active"), 1) << log;
    EXPECT_EQ(E2eCount(log, "] send abort command and wait for 30 seconds ..."), 1);
    EXPECT_EQ(E2eCount(log, "testdlg: aborted"), 1);
    EXPECT_EQ(E2eCount(log, "] dialog module stopped"), 1);
    // The dialog ended on the abort, so the stop never fell back to killing threads.
    EXPECT_EQ(E2eCount(log, "kill dialog threads"), 0);
    // Status bit 0 cleared means the server no longer takes dialogs.
    EXPECT_EQ(ProcInfoLoad(&s.slot->status) & 1, 0u);
    EXPECT_EQ(ProcInfoLoad(&s.slot->stats[StatActiveDialogs]), 0u);
    EXPECT_EQ(s.BusySlots(), 0);
}

TEST_F(ServerDialogs, Command4WithADialogRunningLeavesPlusRForTheWatchdog)
{
    StartWithCall("waitabort\n");
    EXPECT_EQ(s.Command(CmdServerRestart), (uint32_t)CmdServerRestart | CommandTaken | CommandDone);
    EXPECT_EQ(WaitExit(s.pid, 10000), 0);
    s.pid = -1;
    // The slot keeps the exited server's pid, and the next line checks that bit 0 also stays set.
    EXPECT_NE(ProcInfoLoad(&s.slot->pid), 0u);  // kept for the watchdog
    EXPECT_EQ(ProcInfoLoad(&s.slot->status) & 1, 1u);
    int stopped = s.f.LogLine("dialog module stopped");
    EXPECT_GE(stopped, 0);
    // The killed line is searched only after the module-stopped line, so this checks their order.
    EXPECT_GT(s.f.LogLine("-- ORVA server killed", stopped), stopped);
}

}  // namespace
