// The real orvawatch in the foreground, in a temporary program folder with its own
// process table and data folder, watching a stand-in program (fakewatched).
#include "helper_watch.h"
#include "proctable.h"
#include "shm.h"
#include "testenv.h"
#include "timevalue.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

// The watchdog checks at once on a change or on a program gone, else every 32nd
// quiet second; what it does at once must come well before that check.
const auto kBeforeQuietCheck = std::chrono::seconds(15);

int WaitExit(pid_t pid, unsigned ms)
{
    int code = -1;
    WaitUntil(
        [&] {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid)
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return r != 0;
        },
        ms);
    return code;
}

struct Watch : ::testing::Test {
    std::string root, prog, data, prefix, fake;
    pid_t watch = -1;

    void SetUp() override
    {
        static std::atomic<int> counter{0};
        root = testenv::MakeTempDir("watch-");
        ASSERT_FALSE(root.empty());
        prog = root + "prog";
        data = root + "data";
        fs::create_directories(prog);
        fs::create_directories(data);
        // The program folder as an installation has it: programs writable by the owner only.
        for (const char* src : {ORVA_STAGE_DIR "/orvawatch", FAKE_WATCHED}) {
            std::string dst = prog + "/" + fs::path(src).filename().string();
            fs::copy_file(src, dst);
            chmod(dst.c_str(), 0755);
        }
        prog = fs::canonical(prog).string();
        fake = prog + "/fakewatched";
        prefix = testenv::ShmPrefix("watch" + std::to_string(counter++));
        setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
        setenv("ORVA_APPDATA", data.c_str(), 1);
        // Started by hand at a desktop it would show its control window.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }

    void TearDown() override
    {
        if (watch > 0) {
            kill(watch, SIGTERM);
            if (WaitExit(watch, testenv::kPatienceMs) < 0) {
                kill(watch, SIGKILL);
                WaitExit(watch, testenv::kPatienceMs);
            }
        }
        // Every stand-in it started (they are not our children: wait for them to vanish).
        for (uint32_t pid : FakePids()) {
            char exe[4096];
            std::string link = "/proc/" + std::to_string(pid) + "/exe";
            ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
            if (n <= 0)
                continue;
            exe[n] = 0;
            if (std::string(exe).rfind(prog, 0) != 0)
                continue;
            kill((pid_t)pid, SIGKILL);
            WaitUntil([&] { return kill((pid_t)pid, 0) != 0 || ProcState(pid) == 'Z'; }, testenv::kPatienceMs);
        }
        ProcInfoClose();
        ShmUnlink(PROCINFO_TABLE_NAME);
        ShmUnlink(PROCINFO_MUTEX_NAME);
        ShmUnlink(PROCINFO_EVENT_NAME);
        RemoveShmWithPrefix(prefix);
        if (!HasFailure())
            testenv::RemoveTree(root);
    }

    static char ProcState(uint32_t pid)
    {
        std::string stat = testenv::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t p = stat.rfind(')');
        return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : 0;
    }

    pid_t Spawn()
    {
        std::string exe = prog + "/orvawatch";
        char* argv[] = {(char*)exe.c_str(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        return pid;
    }

    // Starts the watchdog and opens the table it watches.
    void StartWatch()
    {
        watch = Spawn();
        ASSERT_GT(watch, 0);
        ASSERT_TRUE(WaitLog("-- ORVA Watch started", testenv::kPatienceMs)) << Log();
        ASSERT_EQ(ProcInfoOpen(), 1);
    }

    std::string Log() const { return testenv::ReadFile(data + "/log/orvawatch.log"); }
    bool WaitLog(const std::string& text, unsigned ms) const
    {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, ms);
    }

    // Lines of fake.log: pid and arguments of every start of the stand-in.
    std::vector<std::string> FakeStarts() const
    {
        std::vector<std::string> lines;
        std::istringstream s(testenv::ReadFile(data + "/fake.log"));
        for (std::string line; std::getline(s, line);)
            lines.push_back(line);
        return lines;
    }
    std::vector<uint32_t> FakePids() const
    {
        std::vector<uint32_t> pids;
        for (const std::string& line : FakeStarts())
            pids.push_back((uint32_t)strtoul(line.c_str(), nullptr, 10));
        return pids;
    }
    std::string FakeStartOf(uint32_t pid) const
    {
        for (const std::string& line : FakeStarts())
            if (strtoul(line.c_str(), nullptr, 10) == pid)
                return line;
        return "";
    }

    // A launch request for the stand-in, carried out; its slot with the new pid.
    ProcInfoSlot* Launch()
    {
        ProcInfoSlot* s = ProcInfoAddSlot(fake.c_str());
        EXPECT_NE(s, nullptr);
        if (!s)
            return nullptr;
        bool started = WaitUntil(
            [&] {
                uint32_t pid = ProcInfoLoad(&s->pid);
                return pid != ProcInfoLaunchPid && pid != 0 && !FakeStartOf(pid).empty();
            },
            testenv::kPatienceMs);
        EXPECT_TRUE(started) << Log();
        return s;
    }

    // Waits for a check after the stand-in's last start, which signalled the table:
    // what happens next is then found by a check of its own, not by the one that
    // signal asked for. (A check missed on a slow machine is made up by the quiet one.)
    bool WaitCheckAfterLastStart() const
    {
        return WaitUntil(
            [&] {
                std::error_code e1, e2;
                auto checked = fs::last_write_time(data + "/orvawatch.state", e1);
                auto started = fs::last_write_time(data + "/fake.log", e2);
                return !e1 && !e2 && checked > started;
            },
            40000);
    }

    // Waits for the slot to hold a running stand-in other than old; its pid or 0.
    uint32_t WaitRelaunch(ProcInfoSlot* s, uint32_t old, unsigned ms)
    {
        uint32_t pid = 0;
        WaitUntil(
            [&] {
                pid = ProcInfoLoad(&s->pid);
                return pid != old && pid != 0 && pid != ProcInfoLaunchPid && !FakeStartOf(pid).empty();
            },
            ms);
        return pid != old && !FakeStartOf(pid).empty() ? pid : 0;
    }
};

TEST_F(Watch, LaunchRequestStartsProgramBeforeTheQuietCheck)
{
    StartWatch();
    auto t0 = std::chrono::steady_clock::now();
    ProcInfoSlot* s = Launch();
    ASSERT_NE(s, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kBeforeQuietCheck);
    uint32_t pid = ProcInfoLoad(&s->pid);
    EXPECT_EQ(ProcInfoLoad(&s->command) & LaunchRequest, 0u);
    // Started with an argv: module, run switch, the (empty) profile path of the request.
    EXPECT_EQ(FakeStartOf(pid), std::to_string(pid) + " [-r] []");
    ASSERT_TRUE(WaitLog("process started (pid=" + std::to_string(pid) + ")", testenv::kPatienceMs)) << Log();
    std::string log = Log();
    EXPECT_NE(log.find("start process '" + fake + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("CreateProcess('\"" + fake + "\" -r \"\"')"), std::string::npos) << log;
    // A launch request is no failure: no end reported for it, and nothing like an error.
    EXPECT_EQ(log.find("process ended"), std::string::npos) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

TEST_F(Watch, OnlySafeProgramsInsideTheFolderAreLaunched)
{
    // Outside the folder, a link leading out of it, and a copy others may rewrite.
    fs::create_symlink("/bin/sleep", prog + "/outlink");
    fs::copy_file(fake, prog + "/groupwritable");
    chmod((prog + "/groupwritable").c_str(), 0775);
    struct Case {
        std::string path;
    } cases[] = {{"/bin/sleep"}, {prog + "/outlink"}, {prog + "/groupwritable"}, {prog + "/../prog/missing"}};
    StartWatch();
    for (const Case& c : cases) {
        ProcInfoSlot* s = ProcInfoAddSlot(c.path.c_str());
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(WaitLog("error: CreateProcess('\"" + c.path + "\"", testenv::kPatienceMs)) << c.path << "\n" << Log();
        EXPECT_EQ(ProcInfoLoad(&s->pid), ProcInfoLaunchPid) << c.path;
        ProcInfoStore(&s->pid, 0);
    }
    EXPECT_TRUE(FakeStarts().empty());
}

TEST_F(Watch, KilledProgramIsRelaunchedWithRunSwitch)
{
    StartWatch();
    ProcInfoSlot* s = Launch();
    ASSERT_NE(s, nullptr);
    uint32_t first = ProcInfoLoad(&s->pid);
    // Its dialogs were running: the relaunch asks for them again with "+r".
    ProcInfoOr(&s->status, 1);
    // Nothing signals the table when a program is killed: the watchdog notices alone.
    ASSERT_TRUE(WaitCheckAfterLastStart()) << Log();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill((pid_t)first, SIGKILL), 0);
    uint32_t second = WaitRelaunch(s, first, testenv::kPatienceMs);
    ASSERT_NE(second, 0u) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kBeforeQuietCheck);
    EXPECT_EQ(FakeStartOf(second), std::to_string(second) + " [+r] []");
    ASSERT_TRUE(WaitLog("process started (pid=" + std::to_string(second) + ")", testenv::kPatienceMs)) << Log();
    std::string log = Log();
    // The end is told in plain words, with the pid as the system shows it.
    size_t err = log.find("process ended (pid=" + std::to_string(first) + ")");
    size_t restart = log.find("restart process (pid=" + std::to_string(first) + ")");
    EXPECT_NE(err, std::string::npos) << log;
    EXPECT_NE(restart, std::string::npos) << log;
    EXPECT_LT(err, restart);

    // A restart the program asked for itself is carried out without the error line.
    ProcInfoOr(&s->command, RestartPending);
    size_t before = log.size();
    ASSERT_EQ(kill((pid_t)second, SIGKILL), 0);
    uint32_t third = WaitRelaunch(s, second, testenv::kPatienceMs);
    ASSERT_NE(third, 0u) << Log();
    ASSERT_TRUE(WaitLog("process started (pid=" + std::to_string(third) + ")", testenv::kPatienceMs)) << Log();
    std::string later = Log().substr(before);
    EXPECT_EQ(later.find("process ended"), std::string::npos) << later;
    EXPECT_EQ(ProcInfoLoad(&s->command) & RestartPending, 0u);
}

TEST_F(Watch, StoppedHeartbeatEndsAndRelaunchesTheProgram)
{
    StartWatch();
    ProcInfoSlot* s = Launch();
    ASSERT_NE(s, nullptr);
    uint32_t first = ProcInfoLoad(&s->pid);
    // A hung program: stopped, its last stamp 301 s back.
    ASSERT_EQ(kill((pid_t)first, SIGSTOP), 0);
    ASSERT_TRUE(WaitUntil([&] { return ProcState(first) == 'T'; }, testenv::kPatienceMs));
    uint32_t stale = TimeNow() - 301;
    ProcInfoStore(&s->lastAlive, stale);
    ProcInfoSignal();
    uint32_t second = WaitRelaunch(s, first, testenv::kPatienceMs);
    ASSERT_NE(second, 0u) << Log();
    ASSERT_TRUE(WaitLog("process started (pid=" + std::to_string(second) + ")", testenv::kPatienceMs)) << Log();
    std::string log = Log();
    EXPECT_NE(log.find("terminate zombie process (pid=" + std::to_string(first) + ", idle="), std::string::npos) << log;
    EXPECT_NE(log.find("last_alive=" + std::to_string(stale) + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("process terminated (pid=" + std::to_string(first) + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("process exit (pid=" + std::to_string(first) + ", code="), std::string::npos) << log;
    EXPECT_TRUE(WaitUntil([&] { return kill((pid_t)first, 0) != 0; }, testenv::kPatienceMs));
    // The relaunched program starts with a fresh stamp, so it is not ended again.
    EXPECT_GT(ProcInfoLoad(&s->lastAlive), stale + 300);
}

TEST_F(Watch, OrderlyReleaseIsNotRelaunched)
{
    StartWatch();
    ProcInfoSlot* s = Launch();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(WaitLog("process started, count=1", testenv::kPatienceMs)) << Log();
    ProcInfoStore(&s->command, CmdServerStop);
    ASSERT_TRUE(WaitUntil([&] { return ProcInfoLoad(&s->pid) == 0; }, testenv::kPatienceMs));
    // The program's close wakes the watchdog; its check finds the slot free.
    ASSERT_TRUE(WaitLog("process stopped, count=0", testenv::kPatienceMs)) << Log();
    EXPECT_EQ(ProcInfoLoad(&s->pid), 0u);
    EXPECT_EQ(FakeStarts().size(), 1u);
    EXPECT_EQ(Log().find("restart process"), std::string::npos) << Log();
}

TEST_F(Watch, SecondWatchdogIsRefusedAndStopClearsHeartbeatAndState)
{
    StartWatch();
    ProcInfoHeader* h = ProcInfoBase();
    ASSERT_NE(ProcInfoLoad(&h->watchAlive), 0u);
    pid_t second = Spawn();
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(second, testenv::kPatienceMs), 1);
    EXPECT_NE(Log().find("ORVA Watch already running"), std::string::npos) << Log();
    EXPECT_NE(ProcInfoLoad(&h->watchAlive), 0u);

    // A check writes the slots to the state file; the operator's stop deletes it.
    Launch();
    std::string state = data + "/orvawatch.state";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(state) && fs::file_size(state) == 21888; }, testenv::kPatienceMs));
    ASSERT_EQ(kill(watch, SIGTERM), 0);
    EXPECT_EQ(WaitExit(watch, testenv::kPatienceMs), 0);
    watch = -1;
    EXPECT_EQ(ProcInfoLoad(&h->watchAlive), 0u);
    EXPECT_FALSE(fs::exists(state));
    std::string log = Log();
    EXPECT_NE(log.find("-- ORVA Watch finished"), std::string::npos) << log;
    EXPECT_NE(log.find("SERVICE_CONTROL_STOP"), std::string::npos) << log;
}

// The state file of the last check before a reboot: one slot whose dialogs ran.
void WriteState(const std::string& path, const std::string& module)
{
    std::vector<ProcInfoSlot> slots(ProcInfoSlotCount);
    memset(slots.data(), 0, slots.size() * sizeof(ProcInfoSlot));
    slots[3].pid = 999999;
    slots[3].status = 1;
    snprintf(slots[3].modulePath, sizeof slots[3].modulePath, "%s", module.c_str());
    std::vector<uint8_t> bytes((uint8_t*)slots.data(), (uint8_t*)(slots.data() + slots.size()));
    testenv::WriteBytes(path, bytes);
}

TEST_F(Watch, StateFileRestartsProgramsOnlyWhenTheTableIsNew)
{
    // A new table (after a reboot): the program is started again with "+r".
    WriteState(data + "/orvawatch.state", fake);
    watch = Spawn();
    ASSERT_GT(watch, 0);
    ASSERT_TRUE(WaitUntil([&] { return FakeStarts().size() == 1; }, testenv::kPatienceMs)) << Log();
    uint32_t pid = FakePids()[0];
    EXPECT_EQ(FakeStartOf(pid), std::to_string(pid) + " [+r] []");
    // It claimed a fresh slot of its own.
    ASSERT_EQ(ProcInfoOpen(), 1);
    ProcInfoSlot* s = ProcInfoGetSlot("/fakewatched");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ProcInfoLoad(&s->pid), pid);
}

TEST_F(Watch, StateFileIgnoredWhileTheTableLives)
{
    // Programs still hold the table: their slots are there, nothing to restore.
    ASSERT_EQ(ProcInfoOpen(), 1);
    WriteState(data + "/orvawatch.state", fake);
    StartWatch();
    // A request after the start shows the restore step is behind us.
    ProcInfoSlot* s = Launch();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(FakeStarts().size(), 1u);
    EXPECT_NE(FakeStarts()[0].find("[-r]"), std::string::npos);
}

}  // namespace

namespace {

// The real server in the watched program folder: killed, it is back at once.
TEST_F(Watch, KilledServerIsRelaunched)
{
    if (!fs::exists(ORVA_STAGE_DIR "/orva"))
        GTEST_SKIP() << "orva not staged";
    for (const auto& e : fs::directory_iterator(ORVA_STAGE_DIR)) {
        std::string dst = prog + "/" + e.path().filename().string();
        if (!fs::exists(dst))
            fs::copy(e.path(), dst, fs::copy_options::recursive);
    }
    fs::remove(prog + "/setup.cmd");
    testenv::WriteFile(prog + "/orva.obp", testenv::WithTestPorts("[main]\n"));
    setenv("ORVA_SERVER_LOOP_MS", "50", 1);
    setenv("ORVA_SERVER_RETRY_STEPS", "5", 1);
    std::string orva = prog + "/orva";
    std::string serverLog = data + "/log/orva.log";
    std::vector<uint32_t> servers;
    auto serverStarts = [&] { return testenv::CountOf(testenv::ReadFile(serverLog), "-- ORVA server started"); };

    StartWatch();
    ProcInfoSlot* s = ProcInfoAddSlot(orva.c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return serverStarts() == 1; }, testenv::kPatienceMs)) << Log();
    uint32_t first = ProcInfoLoad(&s->pid);
    servers.push_back(first);
    ASSERT_EQ(kill((pid_t)first, SIGKILL), 0);
    auto t0 = std::chrono::steady_clock::now();
    uint32_t second = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            second = ProcInfoLoad(&s->pid);
            return second != first && second != 0 && kill((pid_t)second, 0) == 0;
        },
        testenv::kPatienceMs))
        << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kBeforeQuietCheck);
    if (second != first && second != 0)
        servers.push_back(second);
    EXPECT_TRUE(WaitUntil([&] { return serverStarts() == 2; }, testenv::kPatienceMs)) << testenv::ReadFile(serverLog);
    // The relaunched server took over the slot: one server, no second instance.
    EXPECT_EQ(testenv::ReadFile(serverLog).find("server instance already running"), std::string::npos);

    // Stop the watchdog first, then the servers it started.
    kill(watch, SIGTERM);
    EXPECT_EQ(WaitExit(watch, testenv::kPatienceMs), 0);
    watch = -1;
    for (uint32_t pid : servers) {
        kill((pid_t)pid, SIGKILL);
        WaitUntil([&] { return kill((pid_t)pid, 0) != 0 || ProcState(pid) == 'Z'; }, testenv::kPatienceMs);
    }
}

}  // namespace

namespace {

// systemd's own checker accepts the unit (pointed at the staged program).
TEST(WatchUnit, SystemdAcceptsTheUnit)
{
    if (testenv::ShellStatus("command -v systemd-analyze >/dev/null") != 0)
        GTEST_SKIP() << "systemd-analyze not installed";
    std::string unit = testenv::ReadFile(ORVA_SOURCE_DIR "/watch/orvawatch.service.in");
    size_t at = unit.find("@ORVAWATCH_PATH@");
    ASSERT_NE(at, std::string::npos);
    unit.replace(at, strlen("@ORVAWATCH_PATH@"), ORVA_STAGE_DIR "/orvawatch");
    std::string dir = testenv::MakeTempDir("unit-");
    testenv::WriteFile(dir + "orvawatch.service", unit);
    int rc = -1;
    std::string out = testenv::Shell("systemd-analyze verify " + dir + "orvawatch.service 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "") << out;
    testenv::RemoveTree(dir);
}

}  // namespace

namespace {

// The switches steer the service through systemd. Where systemd does not run (a
// container, a build machine) each names the failing step as designed and fails.
TEST(WatchSwitches, WithoutServiceManagerEachSwitchFailsWithItsStep)
{
    if (access("/run/systemd/system", F_OK) == 0)
        GTEST_SKIP() << "systemd runs here: the switches would act on the real service";
    struct Case {
        const char* arg;
        int rc;
        const char* line;  // "" = nothing logged
    } cases[] = {
        {"-s", 1, "Service Start Fehler (OpenManager): (2) systemd is not running"},
        {"/E", 1, "Service Stop Fehler (OpenManager): (2) systemd is not running"},
        {"-i", 1, "Service Install Fehler (OpenManager): (2) systemd is not running"},
        {"/f", 1, "Service Install Fehler (OpenManager): (2) systemd is not running"},
        {"-x", 0, ""},
        {"start", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        std::string data = testenv::MakeTempDir("switch-");
        setenv("ORVA_APPDATA", data.c_str(), 1);
        int rc = -1;
        testenv::Shell(std::string(ORVA_STAGE_DIR "/orvawatch ") + c.arg + " 2>/dev/null", &rc);
        EXPECT_EQ(rc, c.rc);
        std::string log = testenv::ReadFile(data + "log/orvawatch.log");
        if (*c.line) {
            EXPECT_NE(log.find("Service Fehler (OpenSCManager): (2) systemd is not running"), std::string::npos)
                << log;
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        testenv::RemoveTree(data);
    }
}

}  // namespace
