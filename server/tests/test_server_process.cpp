// The real orva program in a temporary program folder, steered through the process
// table the way the console and the watchdog do it.
#include "helper_server.h"

#include "proctable.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct ServerProcess : ::testing::Test {
    ServerFolder f;
    pid_t pid = -1;

    void SetUp() override { f.Create(); }
    void TearDown() override
    {
        if (pid > 0 && WaitExit(pid, 0) < 0) {
            kill(pid, SIGKILL);
            WaitExit(pid, 2000);
        }
        f.Destroy();
    }

    // Starts the server and waits until it runs its loop; its slot.
    ProcInfoSlot* StartServer(const std::vector<std::string>& args)
    {
        pid = f.Start(args);
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(f.WaitLog("-- ORVA server started", 10000)) << f.LogText();
        EXPECT_EQ(ProcInfoOpen(), 1);
        ProcInfoSlot* s = ProcInfoGetSlot("/orva");
        EXPECT_NE(s, nullptr);
        return s;
    }

    int UsedSlots()
    {
        int n = 0;
        for (int i = 0; i < ProcInfoSlotCount; ++i)
            n += ProcInfoLoad(&ProcInfoSlotAt(i)->pid) != 0;
        return n;
    }
};

bool CommandAnswered(void* arg)
{
    return ProcInfoLoad((uint32_t*)arg) & (CommandDone | CommandFailed);
}

bool Stamped(void* arg)
{
    return ProcInfoLoad((uint32_t*)arg) != 0;
}

TEST_F(ServerProcess, BannerLoopAndCommand3FreeTheSlot)
{
    ProcInfoSlot* s = StartServer({"+r"});
    ASSERT_NE(s, nullptr);
    // The dialog start follows the started line: wait for its end before reading.
    ASSERT_TRUE(f.WaitLog("error: no dialog rules defined", 10000)) << f.LogText();
    int a = f.LogLine("starting server ...");
    int b = f.LogLine("Version: 3.0.15 (Engine 4.0.14)", a);
    int c = f.LogLine("-- ORVA server started", b);
    EXPECT_GE(a, 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_GT(c, b);
    EXPECT_GT(f.LogLine("warning: ORVAWatch is not running", b), b);
    // "+r" without rules starts nothing and the loop runs on.
    int d = f.LogLine("starting dialogs ...", c);
    EXPECT_EQ(d, c + 1);
    EXPECT_EQ(f.LogLine("error: no dialog rules defined", d), d + 1);

    EXPECT_EQ(ProcInfoLoad(&s->pid), (uint32_t)pid);
    EXPECT_EQ(std::string(s->modulePath), f.program + "/orva");
    EXPECT_EQ(std::string(s->profilePath), f.program + "/orva.obp");
    // The heartbeat and the statistics are stamped by the loop.
    ProcInfoStore(&s->lastAlive, 0);
    EXPECT_TRUE(WaitFor(Stamped, &s->lastAlive, 3000));
    EXPECT_TRUE(WaitFor(Stamped, &s->stats[StatMemory], 3000));
    EXPECT_EQ(ProcInfoLoad(&s->status) & 1, 0u);

    ServerSlot = s;
    EXPECT_EQ(ServerCommand(CmdServerStop), 1);
    EXPECT_EQ(WaitExit(pid, 5000), 0);
    EXPECT_EQ(ProcInfoLoad(&s->pid), 0u);
    EXPECT_GE(f.LogLine("-- ORVA server stopped"), 0);
}

TEST_F(ServerProcess, SecondStartForwardsTheRunSwitchAndEnds)
{
    ProcInfoSlot* s = StartServer({"-r"});
    ASSERT_NE(s, nullptr);
    struct Case {
        std::vector<std::string> args;
        uint32_t status;           // status bit 0 of the running server, as if dialogs ran
        const char* line;          // what the second instance logs
        uint32_t command;          // what it writes into the running server's word
        uint32_t reply;            // the running server's answer
    } cases[] = {
        {{"+r"}, 0, "dialog restart requested", CmdDialogsStart, CommandFailed},  // no audio adapter
        {{"+r"}, 1, "dialog restart requested, but already running", 0, 0},
        {{"-r"}, 1, "dialog stop requested", CmdDialogsStop, CommandDone},
        {{"-r"}, 0, "dialog stop requested, but not running", 0, 0},
        {{}, 0, "error: server instance already running", 0, 0},
        {{"+x", "/etc/orva.obp"}, 0, "error: server instance already running", 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        ProcInfoStore(&s->command, 0);
        ProcInfoStore(&s->status, k.status);
        int from = f.LogLineCount();
        EXPECT_EQ(f.Run(k.args, 5000), 0);
        EXPECT_GE(f.LogLine(k.line, from), from);
        EXPECT_EQ(UsedSlots(), 1);  // the second instance gave its slot back
        if (k.command) {
            EXPECT_TRUE(WaitFor(CommandAnswered, &s->command, 3000));
            EXPECT_EQ(ProcInfoLoad(&s->command), k.command | CommandTaken | k.reply);
        } else {
            EXPECT_EQ(ProcInfoLoad(&s->command), 0u);
        }
    }
    EXPECT_GE(f.LogLine("unknown command switch '+x'"), 0);
    EXPECT_EQ(ProcInfoLoad(&s->pid), (uint32_t)pid);
}

// A server of another program folder started with the same shared objects finds the
// running one in the process table and ends instead of fighting it for ports and tables.
TEST_F(ServerProcess, SecondServerFromAnotherFolderEnds)
{
    ProcInfoSlot* s = StartServer({"-r"});
    ASSERT_NE(s, nullptr);
    ServerFolder other;
    other.Create();
    setenv("ORVA_SHM_PREFIX", f.prefix.c_str(), 1);  // Create chose a prefix of its own
    EXPECT_EQ(other.Run({"+r"}, 5000), 0);
    EXPECT_TRUE(other.WaitLog("error: the server " + f.program + "/orva (pid " + std::to_string(pid) +
                                  ") runs with the same shared objects; this one ends",
                              1000))
        << other.LogText();
    EXPECT_GE(other.LogLine("dialog restart requested"), 0);
    EXPECT_EQ(UsedSlots(), 1);
    EXPECT_EQ(ProcInfoLoad(&s->pid), (uint32_t)pid);
    EXPECT_EQ(kill(pid, 0), 0);
    setenv("ORVA_SHM_PREFIX", other.prefix.c_str(), 1);
    other.Destroy();
    setenv("ORVA_SHM_PREFIX", f.prefix.c_str(), 1);
    setenv("ORVA_APPDATA", f.data.c_str(), 1);
}

// A relative data folder is taken from the folder the server was started in, not from
// the program folder it changes into.
TEST_F(ServerProcess, RelativeDataFolderIsTheStartFolders)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(f.root.c_str()), 0);
    setenv("ORVA_APPDATA", "data", 1);
    pid = f.Start({"-r"});
    EXPECT_EQ(chdir(cwd), 0);
    setenv("ORVA_APPDATA", f.data.c_str(), 1);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(f.WaitLog("-- ORVA server started", 10000)) << f.LogText();
    EXPECT_FALSE(std::filesystem::exists(f.program + "/data"));
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, 5000), 0);
}

TEST_F(ServerProcess, Command4KeepsTheSlotForTheWatchdog)
{
    ProcInfoSlot* s = StartServer({"-r"});
    ASSERT_NE(s, nullptr);
    // Dialogs do not run: a stale status bit 0 must not make the watchdog use "+r".
    ProcInfoStore(&s->status, 1);
    ServerSlot = s;
    EXPECT_EQ(ServerCommand(CmdServerRestart), 1);
    EXPECT_EQ(WaitExit(pid, 5000), 0);
    EXPECT_EQ(ProcInfoLoad(&s->pid), (uint32_t)pid);
    EXPECT_EQ(ProcInfoLoad(&s->status) & 1, 0u);
    EXPECT_GE(f.LogLine("-- ORVA server killed"), 0);
    EXPECT_LT(f.LogLine("-- ORVA server stopped"), 0);
}

TEST_F(ServerProcess, Command4AfterDialogsRanAsksForPlusR)
{
    f.Destroy();
    f = ServerFolder();
    f.Create("[main]\n[audio]\ndll=simaudio.oba\n");
    ProcInfoSlot* s = StartServer({"-r"});
    ASSERT_NE(s, nullptr);
    ServerSlot = s;
    ASSERT_EQ(ServerCommand(CmdDialogsStart), 1) << f.LogText();
    EXPECT_EQ(ProcInfoLoad(&s->status) & 1, 1u);
    EXPECT_EQ(ServerCommand(CmdServerRestart), 1);
    EXPECT_EQ(WaitExit(pid, 5000), 0);
    EXPECT_EQ(ProcInfoLoad(&s->pid), (uint32_t)pid);
    EXPECT_EQ(ProcInfoLoad(&s->status) & 1, 1u) << "the watchdog must relaunch with +r";
    int stopped = f.LogLine("dialog module stopped");
    EXPECT_GE(stopped, 0);
    EXPECT_GT(f.LogLine("-- ORVA server killed", stopped), stopped);
}

int CountLines(const ServerFolder& f, const std::string& text)
{
    int n = 0;
    for (int at = f.LogLine(text); at >= 0; at = f.LogLine(text, at + 1))
        ++n;
    return n;
}

const char RuleProfile[] = "[main]\n[script00]\nname=Test Dialog\nflags=1\n";

TEST_F(ServerProcess, DialogStartIsTriedThreeTimes)
{
    f.Destroy();
    f = ServerFolder();
    f.Create(RuleProfile);  // a rule, but no audio adapter; espeak.oba opens and closes each try
    ProcInfoSlot* s = StartServer({"+r"});
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(f.WaitLog("error: starting dialogs failed", 10000)) << f.LogText();
    EXPECT_EQ(CountLines(f, "AUDIO error: adapter not specified in config file"), 3);
    EXPECT_EQ(CountLines(f, "warning: can't start dialogs, retry after 1 minute"), 2);
    EXPECT_EQ(ProcInfoLoad(&s->status) & 1, 0u);
    ServerSlot = s;
    EXPECT_EQ(ServerCommand(CmdServerStop), 1);  // the loop runs on
    EXPECT_EQ(WaitExit(pid, 5000), 0);

    // With the adapter the first try starts the module.
    f.Destroy();
    f = ServerFolder();
    f.Create(std::string(RuleProfile) + "[audio]\ndll=simaudio.oba\n");
    s = StartServer({"+r"});
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(f.WaitLog("dialog module started", 10000)) << f.LogText();
    EXPECT_EQ(ProcInfoLoad(&s->status) & 1, 1u);
    EXPECT_LT(f.LogLine("warning: can't start dialogs, retry after 1 minute"), 0);
}

TEST_F(ServerProcess, Command3EndsTheWaitBetweenStartTries)
{
    f.Destroy();
    f = ServerFolder();
    f.Create(RuleProfile);
    setenv("ORVA_SERVER_RETRY_STEPS", "600", 1);  // the real minute
    pid = f.Start({"+r"});
    ASSERT_TRUE(f.WaitLog("warning: can't start dialogs, retry after 1 minute", 10000)) << f.LogText();
    ASSERT_EQ(ProcInfoOpen(), 1);
    ProcInfoSlot* s = ProcInfoGetSlot("/orva");
    ASSERT_NE(s, nullptr);
    ProcInfoStore(&s->command, CmdServerStop);
    EXPECT_EQ(WaitExit(pid, 5000), 0);
    EXPECT_EQ(CountLines(f, "warning: can't start dialogs, retry after 1 minute"), 1);
    int failed = f.LogLine("error: starting dialogs failed");
    EXPECT_GE(failed, 0);
    EXPECT_GT(f.LogLine("-- ORVA server stopped", failed), failed);
    EXPECT_EQ(ProcInfoLoad(&s->pid), 0u);
}

TEST_F(ServerProcess, StartEndsWhenTheProcessTableCannotBeHad)
{
    // A full table: 32 launch requests nobody carries out.
    ASSERT_EQ(ProcInfoOpen(), 1);
    for (int i = 0; i < ProcInfoSlotCount; ++i)
        ASSERT_NE(ProcInfoAddSlot("/nowhere/else"), nullptr);
    EXPECT_EQ(f.Run({"+r"}, 5000), 0);
    EXPECT_GE(f.LogLine("error: can't initialize process info slot"), 0);
    EXPECT_LT(f.LogLine("starting server ..."), 0);
    EXPECT_EQ(ProcInfoGetSlot("/orva"), nullptr);

    // A table that cannot be opened at all (its name is too long for the system).
    std::string prefix = f.prefix;
    setenv("ORVA_SHM_PREFIX", std::string(300, 'x').c_str(), 1);
    EXPECT_EQ(f.Run({"+r"}, 5000), 0);
    setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
    EXPECT_NE(f.LogText().find("] initialization error: "), std::string::npos) << f.LogText();
    EXPECT_LT(f.LogLine("starting server ..."), 0);
}

TEST_F(ServerProcess, TermIntAndHupStopLikeCommand3)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        if (sig != SIGTERM) {  // a fresh folder and table for each further server
            f.Destroy();
            f = ServerFolder();
            f.Create();
        }
        ProcInfoSlot* s = StartServer({"-r"});
        ASSERT_NE(s, nullptr);
        kill(pid, sig);
        EXPECT_EQ(WaitExit(pid, 5000), 0);
        pid = -1;
        EXPECT_EQ(ProcInfoLoad(&s->pid), 0u);
        EXPECT_GE(f.LogLine("-- ORVA server stopped"), 0);
    }
}

}  // namespace
