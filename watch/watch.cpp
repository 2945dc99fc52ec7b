#include "watch.h"

#include "eventlog.h"
#include "log.h"
#include "platform.h"
#include "procspawn.h"
#include "process.h"
#include "registry.h"
#include "strutil.h"
#include "sysinfo.h"
#include "timevalue.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

static std::string g_statePath;
static std::string g_programFolder;  // real path, ending with '/'
static int g_lockFd = -1;
static std::atomic<bool> g_run{false};
static int g_started = 0;
static unsigned g_quietWaits = 0;  // 5-bit counter
static std::thread g_thread;

// Programs this watchdog started: pid -> start time in clock ticks, so a reused pid is
// never taken for them and they are reaped by us.
static std::map<uint32_t, unsigned long long> g_children;
// Slots' pids whose relaunch failed: retried at the regular checks, not every second.
static std::set<uint32_t> g_failed;

// Start time of a process in clock ticks since boot, 0 when it does not exist.
static unsigned long long StartTicks(uint32_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* p = strrchr(buf, ')');  // the command name may hold blanks and parentheses
    if (!p)
        return 0;
    int field = 2;
    char* save = nullptr;
    for (char* tok = strtok_r(p + 1, " ", &save); tok; tok = strtok_r(nullptr, " ", &save))
        if (++field == 22)
            return strtoull(tok, nullptr, 10);
    return 0;
}

enum ProbeResult { ProbeRunning, ProbeEnded, ProbeDenied };

// Whether the slot's process still runs. A child of ours is reaped here (its exit code
// to *code); another process must still be the one that claimed the slot.
static ProbeResult Probe(const ProcInfoSlot* slot, uint32_t pid, int* code)
{
    *code = -1;
    if (pid == 0 || pid == ProcInfoLaunchPid || pid > (uint32_t)INT_MAX)
        return ProbeEnded;
    auto child = g_children.find(pid);
    if (child != g_children.end()) {
        int status = 0;
        pid_t r = waitpid((pid_t)pid, &status, WNOHANG);
        if (r == 0)
            return ProbeRunning;
        if (r == (pid_t)pid)
            *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        g_children.erase(child);
        return ProbeEnded;
    }
    if (kill((pid_t)pid, 0) != 0)
        return errno == EPERM ? ProbeDenied : ProbeEnded;
    return ProcInfoSlotProcessAlive(slot) ? ProbeRunning : ProbeEnded;
}

// Ends a process whose heartbeat stopped, after checking the pid still names it.
static int Terminate(const ProcInfoSlot* slot, uint32_t pid)
{
    auto child = g_children.find(pid);
    bool same = child != g_children.end() ? StartTicks(pid) == child->second : ProcInfoSlotProcessAlive(slot);
    if (!same) {
        errno = ESRCH;
        return 0;
    }
    return kill((pid_t)pid, SIGKILL) == 0 ? 1 : 0;
}

// The slot's program may be started: a regular executable inside the program folder
// (after resolving links), owned by root or by us, writable by nobody else.
static int ProgramAllowed(const char* path, std::string* real)
{
    char buf[PATH_MAX];
    if (!realpath(path, buf))
        return 0;
    *real = buf;
    if (real->compare(0, g_programFolder.size(), g_programFolder) != 0) {
        errno = EACCES;
        return 0;
    }
    struct stat st;
    if (stat(buf, &st) != 0)
        return 0;
    if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR) || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
        (st.st_uid != 0 && st.st_uid != geteuid())) {
        errno = EACCES;
        return 0;
    }
    return 1;
}

// The watchdog's own environment, whole, as the programs it starts get it: it comes
// from the unit or from whoever runs the watchdog, never from a watched program, and
// the server needs all of it (data folder, ODBC files, its line driver's settings).
static std::vector<std::string> OwnEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.push_back(*e);
    return env;
}

int LaunchWatchedProcess(ProcInfoSlot* slot)
{
    uint32_t status = ProcInfoLoad(&slot->status);
    const char* sw = (status & 1) ? "+r" : "-r";
    char commandLine[260];
    int n = snprintf(commandLine, sizeof commandLine, "\"%s\" %s \"%s\"", slot->modulePath, sw, slot->profilePath);
    std::string real;
    int err = 0;
    pid_t pid = 0;
    if (n < 0 || n >= (int)sizeof commandLine)
        err = ENAMETOOLONG;
    else if (!ProgramAllowed(slot->modulePath, &real)) {
        err = errno;
        LogPrintf("error: program not allowed: '%s'", slot->modulePath);
    } else {
        SpawnOptions options = {g_programFolder.c_str(), -1, -1, -1, true};
        if (!PlatformSpawn({real, sw, slot->profilePath}, OwnEnvironment(), options, &pid))
            err = errno;
    }
    if (err) {
        LogPrintf("error: CreateProcess('%s'): %u", commandLine, (unsigned)err);
        return 0;
    }
    g_children[(uint32_t)pid] = StartTicks((uint32_t)pid);
    // A fresh heartbeat, or the stale one would end the new program at the next check.
    ProcInfoStore(&slot->lastAlive, TimeNow());
    ProcInfoStore(&slot->pid, (uint32_t)pid);
    LogPrintf("CreateProcess('%s')", commandLine);
    return 1;
}

int RestartWatchedProcess(ProcInfoSlot* slot)
{
    if (ProcInfoLoad(&slot->command) & LaunchRequest) {
        LogPrintf("start process '%s'", slot->modulePath);
        ProcInfoAnd(&slot->command, ~(uint32_t)LaunchRequest);
    } else {
        LogPrintf("restart process (pid=%u)", ProcInfoLoad(&slot->pid));
    }
    uint32_t old = ProcInfoLoad(&slot->pid);
    ProcInfoEnter();
    int ok = LaunchWatchedProcess(slot);
    if (!ok)
        g_failed.insert(old);
    else
        g_failed.erase(old);
    if (ok) {
        LogPrintf("process started (pid=%u)", ProcInfoLoad(&slot->pid));
        ProcInfoAnd(&slot->command, ~(uint32_t)RestartPending);
    }
    ProcInfoLeave();
    return ok;
}

static void StateWrite()
{
    ProcInfoSlot* first = ProcInfoSlotAt(0);
    if (!first)
        return;
    std::string tmp = g_statePath + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return;
    size_t size = sizeof(ProcInfoSlot) * ProcInfoSlotCount;
    bool ok = PlatformWriteAll(fd, first, size) == size;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), g_statePath.c_str()) != 0)
        unlink(tmp.c_str());
}

void WatchStateDelete()
{
    if (!g_statePath.empty())
        unlink(g_statePath.c_str());
}

// Starts the programs of the state file of an earlier run (after a reboot).
static void StateRestore()
{
    int fd = open(g_statePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    static ProcInfoSlot saved[ProcInfoSlotCount];
    ssize_t n = read(fd, saved, sizeof saved);
    close(fd);
    if (n != (ssize_t)sizeof saved)
        return;
    for (ProcInfoSlot& s : saved) {
        s.modulePath[sizeof s.modulePath - 1] = 0;
        s.profilePath[sizeof s.profilePath - 1] = 0;
        if (s.pid == 0)
            continue;
        // The started program claims a fresh slot by its own pid.
        ProcInfoEnter();
        LaunchWatchedProcess(&s);
        ProcInfoLeave();
    }
}

static void Check()
{
    ProcInfoHeader* header = ProcInfoBase();
    if (!header)
        return;
    StateWrite();
    TimeValue now = TimeNow();
    ProcInfoStore(&header->watchAlive, now);
    uint32_t count = 0;
    for (int i = 0; i < ProcInfoSlotCount; ++i) {
        ProcInfoSlot* s = ProcInfoSlotAt(i);
        uint32_t pid = ProcInfoLoad(&s->pid);
        if (pid == 0)
            continue;
        count++;
        int code = -1;
        ProbeResult r = Probe(s, pid, &code);
        if (r == ProbeDenied) {
            LogPrintf("error: process (pid=%u) runs under another user: it cannot be watched", pid);
            continue;
        }
        if (r == ProbeEnded) {
            if (!(ProcInfoLoad(&s->command) & (RestartPending | LaunchRequest)))
                LogPrintf("process ended (pid=%u)", pid);
            RestartWatchedProcess(s);
            continue;
        }
        uint32_t lastAlive = ProcInfoLoad(&s->lastAlive);
        if (lastAlive < now && now - lastAlive > WATCH_IDLE_LIMIT) {
            LogPrintf("terminate zombie process (pid=%u, idle=%u, last_alive=%u)", pid, now - lastAlive, lastAlive);
            if (Terminate(s, pid))
                LogPrintf("process terminated (pid=%u)", pid);
            else
                LogPrintf("error: can't terminate process (pid=%u): %u", pid, (unsigned)errno);
            // Give the end a moment to show, so the relaunch mostly follows at once.
            for (int w = 0; w < 20 && (r = Probe(s, pid, &code)) == ProbeRunning; ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (r == ProbeEnded) {
                LogPrintf("process exit (pid=%u, code=%u)", pid, code < 0 ? 0u : (unsigned)code);
                RestartWatchedProcess(s);
            }
        }
    }
    uint32_t before = ProcInfoLoad(&header->watchCount);
    if (count != before) {
        LogPrintf(count > before ? "process started, count=%d" : "process stopped, count=%d", (int)count);
        ProcInfoStore(&header->watchCount, count);
    }
}

// A watched program that has gone (or a request waiting) is not left for the next
// quiet check: nothing signals the table when a process is killed.
static bool SomethingEnded()
{
    for (int i = 0; i < ProcInfoSlotCount; ++i) {
        ProcInfoSlot* s = ProcInfoSlotAt(i);
        uint32_t pid = s ? ProcInfoLoad(&s->pid) : 0;
        if (pid == 0)
            continue;
        if (g_failed.count(pid))
            continue;
        if (pid == ProcInfoLaunchPid)
            return true;
        auto child = g_children.find(pid);
        if (child != g_children.end()) {
            siginfo_t info = {};
            if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
                return true;
            continue;
        }
        if (kill((pid_t)pid, 0) != 0 && errno == ESRCH)
            return true;
    }
    return false;
}

static void WatchThread(bool restore)
{
    if (restore)
        StateRestore();
    while (g_run.load()) {
        bool check = false;
        if (ProcInfoWaitChange(1000)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            check = true;
        } else {
            g_quietWaits = (g_quietWaits + 1) & 31;
            check = g_quietWaits == 0 || SomethingEnded();
        }
        if (check && g_run.load())
            Check();
    }
}

int WatchStart()
{
    g_programFolder = PlatformProgramFolder();
    char real[PATH_MAX];
    if (realpath(g_programFolder.c_str(), real))
        g_programFolder = std::string(real) + "/";
    if (chdir(g_programFolder.c_str()) != 0)
        LogPrintf("warning: can't change to program folder %s", g_programFolder.c_str());
    char data[4096];
    if (!AppDataFolder(data, sizeof data, 1))
        return 0;
    g_statePath = std::string(data) + "orvawatch.state";

    // One watchdog at a time: the lock dies with its holder, unlike the table's stamp.
    std::string lockPath = std::string(data) + "orvawatch.lock";
    g_lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (g_lockFd < 0) {
        LogPrintf("error: can't open %s: %u", lockPath.c_str(), (unsigned)errno);
        return 0;
    }
    if (flock(g_lockFd, LOCK_EX | LOCK_NB) != 0) {
        close(g_lockFd);
        g_lockFd = -1;
        LogPrintf("ORVA Watch already running");
        return 0;
    }
    if (!ProcInfoOpen()) {
        LogSystemError("initialization error:", (uint32_t)errno);
        close(g_lockFd);
        g_lockFd = -1;
        return 0;
    }
    // Only a new table means a reboot; otherwise the programs of the state file still
    // have their slots here.
    bool restore = ProcInfoTableCreated();
    ProcInfoHeader* header = ProcInfoBase();
    ProcInfoStore(&header->watchAlive, TimeNow());
    LogPrintf("-- ORVA Watch started");
    SystemEventReport(EVENTLOG_INFORMATION_TYPE, EVCAT_WATCH, EVMSG_WATCH_STARTED, "");
    FileTypesRegister();
    g_run.store(true);
    g_thread = std::thread(WatchThread, restore);
    g_started = 1;
    return 1;
}

void WatchStop()
{
    if (!g_started)
        return;
    g_run.store(false);
    ProcInfoSignal();
    if (g_thread.joinable())
        g_thread.join();
    ProcInfoHeader* header = ProcInfoBase();
    if (header)
        ProcInfoStore(&header->watchAlive, 0);
    ProcInfoClose();
    // Our children go on running on their own; whoever outlives us reaps them.
    g_children.clear();
    LogPrintf("-- ORVA Watch finished");
    SystemEventReport(EVENTLOG_INFORMATION_TYPE, EVCAT_WATCH, EVMSG_WATCH_STOPPED, "");
    if (g_lockFd >= 0) {
        close(g_lockFd);
        g_lockFd = -1;
    }
    g_started = 0;
}
