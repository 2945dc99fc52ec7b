// PDF to TIFF through a worker program with resource limits: a document that
// loops, explodes or crashes the renderer takes only the worker down, never the
// host. The worker (docraster-worker, beside this library) is started by
// posix_spawn as a fresh program: a forked copy of a multi-threaded host could
// inherit a lock held by another thread and hang, so nothing of the renderer
// runs in the host or in a fork of it.
#include "docraster.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> limitPages{DOCRASTER_MAX_PAGES};
std::atomic<unsigned long long> limitMemory{DOCRASTER_MAX_MEMORY};
std::atomic<unsigned> limitCpu{DOCRASTER_MAX_CPU_SECONDS};
std::atomic<unsigned> limitWallMs{DOCRASTER_MAX_WALL_SECONDS * 1000};
std::atomic<unsigned> tempCounter{0};

// Absolute path of the worker, found once when the library is loaded (while the
// folder it was loaded by is still the current one for a relative path).
char workerPath[PATH_MAX + 32];

__attribute__((constructor)) void FindWorker()
{
    Dl_info info{};
    char folder[PATH_MAX];
    if (!dladdr((void*)&FindWorker, &info) || !info.dli_fname || !realpath(info.dli_fname, folder))
        return;
    char* slash = strrchr(folder, '/');
    if (!slash)
        return;
    *slash = 0;
    snprintf(workerPath, sizeof(workerPath), "%s/docraster-worker", folder);
}

// The worker gets a fixed environment: nothing of the host's (credentials,
// loader or allocator settings) reaches the renderer; only what the font set-up
// needs to find its configuration and cache is passed on.
std::vector<std::string> WorkerEnvironment()
{
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    for (const char* name : {"HOME", "TMPDIR", "FONTCONFIG_FILE", "FONTCONFIG_PATH", "XDG_CACHE_HOME"})
        if (const char* value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return env;
}

// Starts the worker with the result pipe as its descriptor 3 and no other
// descriptor of the host's; 0 on failure.
pid_t StartWorker(int resultFd, const std::string& out, const char* pdf, int dpi)
{
    if (!workerPath[0])
        return 0;
    std::vector<std::string> args{workerPath, out, pdf, std::to_string(dpi), std::to_string(limitPages.load()),
                                  std::to_string(limitMemory.load()), std::to_string(limitCpu.load())};
    std::vector<std::string> env = WorkerEnvironment();
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Standard error stays for the loader's own complaints; the worker takes it over.
    posix_spawn_file_actions_adddup2(&actions, resultFd, 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    // Ignored or blocked signals would survive the exec: the worker's processor
    // limit and crashes must end it the ordinary way.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int err = posix_spawn(&pid, workerPath, &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : 0;
}

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void docraster_set_limits(
    unsigned pages, unsigned long long memoryBytes, unsigned cpuSeconds, unsigned wallMilliseconds)
{
    limitPages = pages ? pages : DOCRASTER_MAX_PAGES;
    limitMemory = memoryBytes ? memoryBytes : DOCRASTER_MAX_MEMORY;
    limitCpu = cpuSeconds ? cpuSeconds : DOCRASTER_MAX_CPU_SECONDS;
    limitWallMs = wallMilliseconds ? wallMilliseconds : DOCRASTER_MAX_WALL_SECONDS * 1000;
}

extern "C" __attribute__((visibility("default"))) int docraster(const char* tif, const char* pdf, int dpi)
{
    if (!tif || !*tif || !pdf || !*pdf || dpi < 36 || dpi > 600)
        return DOCRASTER_E_ARGS;
    // The worker writes beside the target; only a finished file is renamed over it.
    char suffix[64];
    snprintf(suffix, sizeof(suffix), ".part%d-%u", (int)getpid(), tempCounter.fetch_add(1));
    const std::string temp = std::string(tif) + suffix;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return DOCRASTER_E_WORKER;
    // Moving the write end to descriptor 3 must clear its close-on-exec flag,
    // which a dup2 onto itself would not do.
    if (fds[1] <= 3) {
        int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 4);
        close(fds[1]);
        if (moved < 0) {
            close(fds[0]);
            return DOCRASTER_E_WORKER;
        }
        fds[1] = moved;
    }
    pid_t pid = StartWorker(fds[1], temp, pdf, dpi);
    close(fds[1]);
    if (pid <= 0) {
        close(fds[0]);
        return DOCRASTER_E_WORKER;
    }

    // The result byte arrives through the pipe; end of file without it means the
    // worker died. This works even where the host ignores SIGCHLD.
    int rc = DOCRASTER_E_WORKER;
    const uint64_t deadline = NowMs() + limitWallMs.load();
    bool timedOut = false;
    for (;;) {
        uint64_t now = NowMs();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, (int)std::min<uint64_t>(deadline - now, 1000));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0)
            continue;
        unsigned char byte;
        ssize_t got = read(fds[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 1)
            rc = byte;
        break;
    }
    close(fds[0]);
    if (timedOut) {
        kill(pid, SIGKILL);
        rc = DOCRASTER_E_TIMEOUT;
    }
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (!timedOut && waited == pid && WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // processor time, the kernel's memory killer, or the allocator giving up
        rc = sig == SIGXCPU || sig == SIGKILL || sig == SIGABRT ? DOCRASTER_E_LIMIT : DOCRASTER_E_WORKER;
    }
    if (rc == 0 && rename(temp.c_str(), tif) != 0)
        rc = DOCRASTER_E_WRITE;
    if (rc != 0)
        unlink(temp.c_str());
    return rc;
}
