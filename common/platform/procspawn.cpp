/*
 * Starts child processes with posix_spawn and waits for them. CommandLineSplit turns one command
 * string into an argument vector, and SpawnEnvironment picks the variables a child inherits by
 * default. PlatformSpawn combines these with descriptor, folder, session and signal setup.
 * PlatformWaitChild waits with or without a time limit, and PlatformReapLater hands a child nobody
 * else waits for to a detached thread so it does not remain a zombie.
 */
#include "procspawn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

// Quotes group words, and a blank ends a word outside them: '"/opt/my app/p" -x "a b"' gives
// /opt/my app/p, -x and a b.
std::vector<std::string> CommandLineSplit(const char* cmd)
{
    std::vector<std::string> args;
    if (!cmd)
        return args;
    const char* p = cmd;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!*p)
        return args;

    // The program name: quotes group, backslashes are plain (they are folder separators).
    std::string prog;
    bool inQuote = false;
    for (; *p; ++p) {
        if (*p == '"') {
            inQuote = !inQuote;
            continue;
        }
        if (!inQuote && (*p == ' ' || *p == '\t'))
            break;
        prog += *p;
    }
    args.push_back(prog);

    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        std::string arg;
        inQuote = false;
        for (;;) {
            // Backslashes count only before a quote. 2n of them give n backslashes and a quote
            // that toggles grouping; 2n+1 give n and a literal quote, so a\\\"b becomes a\"b.
            size_t slashes = 0;
            while (*p == '\\') {
                ++slashes;
                ++p;
            }
            if (*p == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2) {
                    arg += '"';
                    ++p;
                    continue;
                }
                // Inside a group, a doubled quote gives one literal quote: "a""b" becomes a"b.
                if (inQuote && p[1] == '"') {
                    arg += '"'; // "" inside a group
                    p += 2;
                    continue;
                }
                inQuote = !inQuote;
                ++p;
                continue;
            }
            // Backslashes not followed by a quote are kept as written, also at the end of the
            // string.
            arg.append(slashes, '\\');
            // An unclosed group runs to the end of the string.
            if (!*p || (!inQuote && (*p == ' ' || *p == '\t')))
                break;
            arg += *p++;
        }
        args.push_back(arg);
    }
    return args;
}

std::vector<std::string> SpawnEnvironment()
{
    // Names match exactly, while prefixes match the start, so LC_ALL, XDG_RUNTIME_DIR and any name
    // starting with ORVA are kept.
    static const char* const names[] = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE",
                                        "TZ", "TMPDIR", "ODBCINI", "ODBCSYSINI"};
    static const char* const prefixes[] = {"LC_", "XDG_", "ORVA"};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = strchr(*e, '=');
        if (!eq)
            continue;
        std::string name(*e, (size_t)(eq - *e));
        bool keep = false;
        for (const char* n : names)
            keep = keep || name == n;
        for (const char* pre : prefixes)
            keep = keep || name.compare(0, strlen(pre), pre) == 0;
        if (keep)
            env.push_back(*e);
    }
    return env;
}

int PlatformSpawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const SpawnOptions& options, pid_t* pid)
{
    if (argv.empty() || argv[0].empty()) {
        errno = ENOENT;
        return 0;
    }
    // An empty env vector selects the filtered default, so a child cannot be given an empty
    // environment here.
    std::vector<std::string> envCopy = env.empty() ? SpawnEnvironment() : env;
    std::vector<char*> av, ev;
    // These pointers refer into argv and envCopy, which both outlive the spawn call below.
    for (const auto& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : envCopy)
        ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    int fds[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
    for (int i = 0; i < 3; ++i) {
        // A negative descriptor gives /dev/null: readable for stdin, writable for stdout and
        // stderr.
        if (fds[i] < 0)
            posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        else
            // glibc clears close-on-exec also when the descriptor already has this number.
            posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    }
    // Every descriptor from 3 up is closed in the child, whatever its close-on-exec flag, so only
    // the three standard streams are inherited.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (options.folder && *options.folder)
        posix_spawn_file_actions_addchdir_np(&fa, options.folder);
    // The signal mask is emptied and every disposition reset to default, so signals the parent
    // blocks or ignores do not carry over to the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    pid_t child = 0;
    int rc;
    // A name containing '/' is used as a path; any other name is searched for on PATH.
    if (argv[0].find('/') != std::string::npos)
        rc = posix_spawn(&child, argv[0].c_str(), &fa, &attr, av.data(), ev.data());
    else
        rc = posix_spawnp(&child, argv[0].c_str(), &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, so it is copied there for the
        // caller.
        errno = rc;
        return 0;
    }
    if (pid)
        *pid = child;
    return 1;
}

static int64_t MonoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Returns 1 with the status once the child has ended, 0 with ETIMEDOUT when the time runs out, and
// -1 when waitpid fails. A negative ms waits without limit.
int PlatformWaitChild(pid_t pid, int ms, int* status)
{
    int st = 0;
    if (ms < 0) {
        pid_t r;
        do
            r = waitpid(pid, &st, 0);
        while (r < 0 && errno == EINTR);
        if (r != pid)
            return -1;
        if (status)
            *status = st;
        return 1;
    }
    // A pidfd lets us sleep until the child ends instead of polling for it.
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    int64_t deadline = MonoMs() + ms;
    for (;;) {
        // The non-blocking check runs before each sleep, and once more after a wakeup, so an exit
        // is never missed between the check and the sleep.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (pfd >= 0)
                close(pfd);
            if (status)
                *status = st;
            return 1;
        }
        if (r < 0 && errno != EINTR) {
            int e = errno;
            if (pfd >= 0)
                close(pfd);
            errno = e;
            return -1;
        }
        // The deadline is on the monotonic clock, so changes to the wall clock neither shorten nor
        // stretch the wait.
        int64_t left = deadline - MonoMs();
        if (left <= 0)
            break;
        if (pfd >= 0) {
            struct pollfd p = {pfd, POLLIN, 0};
            // The pidfd becomes readable when the child exits, waking poll early. An interrupted
            // poll just loops and checks the child and the deadline again.
            poll(&p, 1, (int)left);
        } else {
            // Naps are capped at 10 ms and shortened to what is left: with 3 ms left it sleeps 3
            // ms.
            usleep((useconds_t)(left < 10 ? left : 10) * 1000);
        }
    }
    if (pfd >= 0)
        close(pfd);
    errno = ETIMEDOUT;
    return 0;
}

void PlatformReapLater(pid_t pid)
{
    // waitpid with zero or a negative pid would wait for any child or a process group, so such
    // values are ignored.
    if (pid <= 0)
        return;
    try {
        std::thread([pid] {
            int st;
            // The thread retries on EINTR and ends when the child has been reaped or waitpid fails
            // otherwise.
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the child is reaped on a later wait or when we exit.
    }
}
