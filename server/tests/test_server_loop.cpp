// The control loop in this process, with the clock through the seam: the daily
// restart rule, the uptime base, the command table and the stop for restart.
#include "helper_server.h"
#include "testenv.h"

#include "audioadapter.h"
#include "dialogmodule.h"
#include "log.h"
#include "profile.h"
#include "proctable.h"
#include "serverthread.h"
#include "sysinfo.h"
#include "timevalue.h"
#include "trackedlock.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TimeValue g_now;
TimeValue HookedNow()
{
    return g_now;
}

// Local time on day d of March 2026.
TimeValue Local(int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return (TimeValue)mktime(&t);
}

struct ServerLoop : ::testing::Test {
    ServerFolder f;
    void SetUp() override
    {
        f.Create();
        ProfileSetFileName((f.program + "/orva.obp").c_str());
        ASSERT_EQ(ProcInfoOpen(), 1);
        ServerSlot = ProcInfoGetSlot(nullptr);
        ASSERT_NE(ServerSlot, nullptr);
        ServerRestartRequestClear();
        TimeSetNowHook(HookedNow);
    }
    void TearDown() override
    {
        TimeSetNowHook(nullptr);
        ServerRestartRequestClear();
        f.Destroy();
    }
    void Watchdog(uint32_t stamp) { ProcInfoStore(&ProcInfoBase()->watchAlive, stamp); }
    void Dialogs(uint32_t n) { ServerSetValue(StatActiveDialogs, n); }
};

TEST_F(ServerLoop, DailyRestartRule)
{
    struct Case {
        const char* what;
        TimeValue start, now;
        int watch;  // 0 none, 1 alive, 2 stamp 301 s old
        uint32_t dialogs;
        int restart;
    } cases[] = {
        {"25 h, hour 3, quiet", Local(1, 2, 0), Local(2, 3, 0), 1, 0, 1},
        {"end of hour 3", Local(1, 2, 0), Local(2, 3, 59), 1, 0, 1},
        {"dialogs active", Local(1, 2, 0), Local(2, 3, 0), 1, 2, 0},
        {"no watchdog", Local(1, 2, 0), Local(2, 3, 0), 0, 0, 0},
        {"watchdog silent", Local(1, 2, 0), Local(2, 3, 0), 2, 0, 0},
        {"hour 4", Local(1, 2, 0), Local(2, 4, 0), 1, 0, 0},
        {"hour 2", Local(1, 2, 0), Local(2, 2, 59), 1, 0, 0},
        {"exactly 23 h", Local(1, 4, 0), Local(2, 3, 0), 1, 0, 0},
        {"23 h and a second", Local(1, 4, 0), Local(2, 3, 0) + 1, 1, 0, 1},
        {"first night", Local(1, 2, 0), Local(1, 3, 0), 1, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ServerRestartRequestClear();
        g_now = k.now;
        Watchdog(k.watch == 0 ? 0 : k.watch == 1 ? 1 : k.now - 301);
        Dialogs(k.dialogs);
        EXPECT_EQ(ServerDailyRestartRule(k.now, k.start), k.restart);
        EXPECT_EQ(ServerRestartRequestGet(), (uint32_t)k.restart);
    }
}

TEST_F(ServerLoop, BusyHourWaitsForTheNextNightAndBaseFollowsTheClockBack)
{
    Watchdog(1);
    ServerLoopState st;
    g_now = Local(1, 2, 0);
    ServerLoopBegin(&st);
    // Dialogs all through the next night's hour 3: no restart, nor at 04:00 when quiet.
    Dialogs(1);
    for (int m = 0; m < 60; m += 10) {
        g_now = Local(2, 3, m);
        EXPECT_EQ(ServerLoopPass(&st), ServerPassContinue);
    }
    Dialogs(0);
    g_now = Local(2, 4, 0);
    EXPECT_EQ(ServerLoopPass(&st), ServerPassContinue);
    g_now = Local(3, 3, 5);
    EXPECT_EQ(ServerLoopPass(&st), ServerPassRestart);
    EXPECT_EQ(ProcInfoLoad(&ServerSlot->lastAlive), g_now);

    // Started at 05:00, the clock then set back to 01:00: 23 h count from 01:00.
    ServerRestartRequestClear();
    g_now = Local(10, 5, 0);
    ServerLoopBegin(&st);
    g_now = Local(10, 1, 0);
    EXPECT_EQ(ServerLoopPass(&st), ServerPassContinue);
    EXPECT_EQ(st.uptimeBase, Local(10, 1, 0));
    g_now = Local(11, 3, 30);  // 26.5 h after 01:00, 22.5 h after 05:00
    EXPECT_EQ(ServerLoopPass(&st), ServerPassRestart);
}

TEST_F(ServerLoop, BodyRunsOncePerSecond)
{
    ServerLoopState st;
    g_now = Local(5, 12, 0);
    ServerLoopBegin(&st);
    EXPECT_EQ(ServerLoopPass(&st), ServerPassContinue);
    // A command arriving within the same second waits for the next one.
    ProcInfoStore(&ServerSlot->command, CmdDialogsAccept);
    EXPECT_EQ(ServerLoopPass(&st), ServerPassContinue);
    EXPECT_EQ(ProcInfoLoad(&ServerSlot->command), (uint32_t)CmdDialogsAccept);
    g_now += 1;
    EXPECT_EQ(ServerLoopPass(&st), ServerPassContinue);
    EXPECT_EQ(ProcInfoLoad(&ServerSlot->command), (uint32_t)CmdDialogsAccept | (uint32_t)CommandTaken | (uint32_t)CommandDone);
    // Stop commands are left to the stop sequences.
    for (uint32_t code : {(uint32_t)CmdServerStop, (uint32_t)CmdServerRestart}) {
        ProcInfoStore(&ServerSlot->command, code);
        g_now += 1;
        EXPECT_EQ(ServerLoopPass(&st), code == CmdServerStop ? ServerPassStop : ServerPassKill);
        EXPECT_EQ(ProcInfoLoad(&ServerSlot->command), code);
    }
}

TEST_F(ServerLoop, CommandsAnswerWithTheirBits)
{
    const uint32_t Taken = CommandTaken, Done = CommandDone, Failed = CommandFailed;
    struct Case {
        uint32_t word;
        uint32_t after;
    } cases[] = {
        // The mail spooler is not wanted here ([smtp] online no): both are done.
        {(uint32_t)CmdSmtpStart, CmdSmtpStart | Taken | Done},
        {(uint32_t)CmdSmtpStop, CmdSmtpStop | Taken | Done},
        {(uint32_t)CmdHttpStart, CmdHttpStart | Taken | Done},
        {(uint32_t)CmdHttpStop, CmdHttpStop | Taken | Done},
        // Directory synchronisation with no profile enabled starts and stops nothing.
        {(uint32_t)CmdAdStart, CmdAdStart | Taken | Done},
        {(uint32_t)CmdAdStop, CmdAdStop | Taken | Done},
        // No audio adapter configured: the dialog module cannot start.
        {(uint32_t)CmdDialogsStart, CmdDialogsStart | Taken | Failed},
        {(uint32_t)CmdDialogsStop, CmdDialogsStop | Taken | Done},
        {(uint32_t)CmdDialogsAccept, CmdDialogsAccept | Taken | Done},
        {(uint32_t)CmdDialogsRefuse, CmdDialogsRefuse | Taken | Done},
        // Taken once, unknown codes and the stop codes are left alone.
        {(uint32_t)CmdDialogsStart | Taken, CmdDialogsStart | Taken},
        {13, 13},
        {0, 0},
        {(uint32_t)CmdServerStop, CmdServerStop},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.word);
        ProcInfoStore(&ServerSlot->command, k.word);
        ServerCommandsRun();
        EXPECT_EQ(ProcInfoLoad(&ServerSlot->command), k.after);
    }
    EXPECT_EQ(DialogModuleIsRunning(), 0);
    EXPECT_EQ(ProcInfoLoad(&ServerSlot->status) & 1, 0u);
    // Refusing new dialogs clears status bit 0 for the console and the watchdog.
    ProcInfoStore(&ServerSlot->status, 1);
    ProcInfoStore(&ServerSlot->command, CmdDialogsRefuse);
    ServerCommandsRun();
    EXPECT_EQ(ProcInfoLoad(&ServerSlot->status) & 1, 0u);
}

// A call offered the moment the line opens meets a module that takes calls: it must
// not be left to other equipment (lost) because the module had not said so yet.
TEST_F(ServerLoop, CallAtTheLinesOpeningIsNotLeftToOthers)
{
    std::string adapter = f.program + "/ringline.oba";
    {
        std::ifstream in(std::string(ORVA_BINARY_DIR) + "/server-fixtures/goodaudio.oba",
                         std::ios::binary);
        std::ofstream out(adapter, std::ios::binary);
        out << in.rdbuf();
    }
    std::ofstream(f.program + "/orva.obp") << testenv::WithTestPorts("[main]\n[audio]\ndll=" + adapter + "\n");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("ORVA_FIXTURE_RING_AT_OPEN", "1", 1);
        if (!(ServerSlot = ProcInfoGetSlot(nullptr)))
            _exit(2);
        if (DialogModuleStart() != 1)
            _exit(3);
        void* lib = dlopen(adapter.c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto answer = lib ? (int32_t(*)())dlsym(lib, "FixtureOpenRingAnswer") : nullptr;
        if (!answer)
            _exit(4);
        int32_t a = answer();
        _exit(a == -1000 ? 5 : a == RING_IGNORE ? 6 : 0);
    }
    EXPECT_EQ(WaitExit(child, 10000), 0);
}

TEST_F(ServerLoop, RestartRequestStopsForRestartAndKeepsTheSlot)
{
    Watchdog(1);
    for (int dialogs : {0, 1}) {
        SCOPED_TRACE(dialogs);
        std::ofstream(f.program + "/orva.obp") << testenv::WithTestPorts(
            "[main]\n[audio]\ndll=" + (dialogs ? f.program + "/simaudio.oba" : std::string()) + "\n");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child shares the mapped table and claims a slot of its own.
            if (!(ServerSlot = ProcInfoGetSlot(nullptr)))
                _exit(2);
            ProcInfoStore(&ServerSlot->status, 1);  // stale unless dialogs run
            if (dialogs && DialogModuleStart() != 1)
                _exit(4);
            ServerLoopState st;
            g_now = Local(1, 2, 0);
            ServerLoopBegin(&st);
            g_now = Local(2, 3, 0);
            if (ServerLoopPass(&st) != ServerPassRestart)
                _exit(3);
            ServerStopRestart();
        }
        EXPECT_EQ(WaitExit(child, 10000), 0);
        ProcInfoSlot* s = nullptr;
        for (int i = 0; i < ProcInfoSlotCount; ++i)
            if (ProcInfoLoad(&ProcInfoSlotAt(i)->pid) == (uint32_t)child)
                s = ProcInfoSlotAt(i);
        ASSERT_NE(s, nullptr) << "the slot keeps the pid for the watchdog";
        EXPECT_TRUE(ProcInfoLoad(&s->command) & RestartPending);
        EXPECT_EQ(ProcInfoLoad(&s->status) & 1, (uint32_t)dialogs);
        char path[4096];
        std::ifstream log(LogFilePath(path, sizeof path, nullptr));
        std::stringstream text;
        text << log.rdbuf();
        EXPECT_NE(text.str().find(dialogs ? "] -- ORVA server stopped for restart (active dialogs)\n"
                                          : "] -- ORVA server stopped for restart\n"),
                  std::string::npos);
    }
}

TEST(ServerSwitches, RunSwitchFromArguments)
{
    struct Case {
        std::vector<const char*> args;
        int run;
    } cases[] = {
        {{}, 0},
        {{"+r"}, 1},
        {{"-r"}, -1},
        {{"+r", "-r"}, -1},
        {{"-r", "+r"}, 1},
        {{"+r", "/opt/orvabox/orva.obp"}, 1},
        {{"+x", "-"}, 0},
        {{"+rx"}, 1},
    };
    for (const Case& k : cases) {
        std::vector<const char*> argv = {"orva"};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        EXPECT_EQ(ServerParseRunSwitch((int)argv.size(), argv.data()), k.run);
    }
    char buf[64];
    EXPECT_STREQ(VersionText(buf, sizeof buf), "Version: 3.0.15 (Engine 4.0.14)");
}

// Threads that allocate and free much, as calls do, each in an arena of its own: all but
// every 64th small block is freed, so the heaps keep their size with holes throughout.
std::vector<void*> Fragment(int threads, size_t blocksEach)
{
    std::vector<std::vector<void*>> kept((size_t)threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<void*> all(blocksEach);
            for (void*& b : all) {
                b = malloc(1000);
                memset(b, 1, 1000);
            }
            for (size_t i = 0; i < all.size(); ++i)
                (i % 64 ? free(all[i]) : kept[(size_t)t].push_back(all[i]));
        });
    for (std::thread& w : workers)
        w.join();
    std::vector<void*> out;
    for (auto& k : kept)
        out.insert(out.end(), k.begin(), k.end());
    return out;
}

// A long-running server's memory stays flat: what ended calls left free in the
// allocator's arenas is given back every 5 minutes.
TEST_F(ServerLoop, FreeHeapMemoryIsGivenBackEveryFiveMinutes)
{
    ServerLoopState st;
    g_now = Local(1, 12, 0);
    ServerLoopBegin(&st);
    std::vector<void*> kept = Fragment(8, 16384);  // 128 MB allocated, 2 MB still in use
    const uint64_t mb = 1024 * 1024;
    uint64_t fragmented = ProcessMemoryUsage();
    g_now += 299;
    EXPECT_EQ(ServerLoopPass(&st), ServerPassContinue);
    EXPECT_GT(ProcessMemoryUsage() + 16 * mb, fragmented) << "given back before its time";
    g_now += 1;
    EXPECT_EQ(ServerLoopPass(&st), ServerPassContinue);
    EXPECT_LT(ProcessMemoryUsage() + 64 * mb, fragmented) << "kept " << ProcessMemoryUsage() / mb << " MB of "
                                                          << fragmented / mb;
    for (void* b : kept)
        free(b);
}

}  // namespace
