// Starting programs without a shell: command-line splitting by the rules the system's
// command lines were written for, posix_spawn with an explicit argv and environment,
// and waiting for and reaping children.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// Splits a command line as the original platform's C runtime does: blanks and tabs
// separate arguments; "..." groups; 2n backslashes before a quote give n backslashes
// and a quote that groups, 2n+1 give n backslashes and a literal quote; other
// backslashes are literal; "" inside a group is a literal quote. The first argument
// (the program) ends at the next blank outside quotes and takes no escapes.
std::vector<std::string> CommandLineSplit(const char* commandLine);

// The environment a started program gets: the variables of our own environment that
// a program of the system needs (PATH, HOME, USER, LOGNAME, SHELL, LANG, LANGUAGE,
// LC_*, TZ, TMPDIR, XDG_*, ORVA*, ODBCINI, ODBCSYSINI); nothing else.
std::vector<std::string> SpawnEnvironment();

struct SpawnOptions {
    const char* folder;  // current folder of the child, NULL = ours
    int stdinFd;         // descriptor to become the child's 0, -1 = /dev/null
    int stdoutFd;        // 1, -1 = /dev/null
    int stderrFd;        // 2, -1 = /dev/null
    bool newSession;     // child leads a session of its own (detached from our terminal)
};

// Starts argv[0] (searched in PATH when it holds no '/') with the given environment
// (empty = SpawnEnvironment()). All descriptors other than 0-2 are closed in the
// child. 1 with *pid set, else 0 with errno set.
int PlatformSpawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const SpawnOptions& options, pid_t* pid);

// Waits up to ms (negative = for ever) for the child to end; 1 when it ended (reaped,
// its exit status in *status when given), 0 when it still runs (errno ETIMEDOUT),
// -1 on error.
int PlatformWaitChild(pid_t pid, int ms, int* status);

// Hands a child we no longer wait for to a reaper, so it never stays a zombie.
void PlatformReapLater(pid_t pid);
