/*
 * Checks the shared-memory helpers across processes: named zero-filled objects, a mutex and an
 * auto-reset event, each opened by name and also opened from a forked child. SetUp points
 * ORVA_SHM_PREFIX at a fresh prefix from testenv::ShmPrefix before each test, and TearDown unlinks
 * the three names the tests use. Forked children report only through their exit status with _exit,
 * because gtest assertions made in a child process are not seen by the parent.
 */
#include "shm.h"
#include "testenv.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The state letter of a process (R, S, ...), 0 when it is gone.
char ProcState(pid_t pid)
{
    // The command name in /proc/<pid>/stat sits in parentheses and may itself hold ')' or blanks,
    // so the last ')' is searched; the state letter follows one blank later.
    std::string stat = testenv::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    // An unreadable or too short file gives 0; for example "12 (sh) S 1" has ')' at index 6 and
    // gives stat[8], 'S'.
    return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : 0;
}

struct ShmTest : ::testing::Test {
    void SetUp() override
    {
        std::string prefix = testenv::ShmPrefix("shm");
        // Overwrite flag 1, so each test replaces the prefix left by the one before.
        setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
    }
    void TearDown() override
    {
        for (const char* n : {"obj", "mtx", "evt"})
            ShmUnlink(n);
    }
};

TEST_F(ShmTest, FirstOpenerZeroFillsLaterOpenersShareAndLastCloseForgets)
{
    ShmObject a, b;
    ASSERT_EQ(ShmOpen(&a, "obj", 4096), 1);
    EXPECT_EQ(a.created, 1);
    // The pattern lets the second opener prove it sees these bytes and not a freshly zero-filled
    // object.
    memset(a.base, 0x5A, 4096);
    ASSERT_EQ(ShmOpen(&b, "obj", 4096), 1);
    EXPECT_EQ(b.created, 0);
    EXPECT_EQ(((unsigned char*)b.base)[4095], 0x5A);

    // An object smaller than asked is refused rather than mapped short; a larger one
    // serves a caller that needs less of it.
    ShmObject c;
    errno = 0;
    // 8192 is more than the existing 4096-byte object holds, so the open fails with 0 and EINVAL.
    EXPECT_EQ(ShmOpen(&c, "obj", 8192), 0);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(ShmOpen(&c, "obj", 100), 1);
    EXPECT_EQ(c.created, 0);
    EXPECT_EQ(((unsigned char*)c.base)[99], 0x5A);
    ShmClose(&c);

    // A child sees the same bytes and may write them.
    pid_t pid = fork();
    if (pid == 0) {
        ShmObject d;
        // Failing to open, or creating instead of reusing, exits 1, which the status check below
        // turns into a failure.
        if (!ShmOpen(&d, "obj", 4096) || d.created)
            _exit(1);
        ((unsigned char*)d.base)[0] = 0x11;
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The child wrote through its own mapping d; seeing the byte through a shows both map the same
    // object.
    EXPECT_EQ(((unsigned char*)a.base)[0], 0x11);

    ShmClose(&a);
    ShmClose(&b);
    ShmObject e;
    // With a, b and c all closed, the next open creates the object again and its bytes are zero.
    ASSERT_EQ(ShmOpen(&e, "obj", 4096), 1);
    EXPECT_EQ(e.created, 1);
    EXPECT_EQ(((unsigned char*)e.base)[4095], 0);
    struct stat s;
    ASSERT_EQ(fstat(e.fd, &s), 0);
    // Created objects get mode 0660: owner and group read and write, others nothing.
    EXPECT_EQ(s.st_mode & 0777, 0660u);
    ShmClose(&e);
}

TEST_F(ShmTest, MutexOfAKilledHolderIsRecovered)
{
    ShmMutex m;
    ASSERT_EQ(ShmMutexOpen(&m, "mtx"), 1);
    int pipefd[2];
    // The pipe makes the parent wait until the child really holds the lock.
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        ShmMutex cm;
        if (!ShmMutexOpen(&cm, "mtx") || ShmMutexLock(&cm, testenv::kPatienceMs) != 1)
            _exit(1);
        char c = 'x';
        if (write(pipefd[1], &c, 1) != 1)
            _exit(2);
        // pause keeps the child, and its lock, alive until SIGKILL.
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    EXPECT_EQ(ShmMutexLock(&m, 100), 0);  // held by the child
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // 2 marks a lock taken over from a holder that died; an ordinary lock returns 1, as checked
    // next.
    EXPECT_EQ(ShmMutexLock(&m, testenv::kPatienceMs), 2);
    ShmMutexUnlock(&m);
    EXPECT_EQ(ShmMutexLock(&m, testenv::kPatienceMs), 1);
    ShmMutexUnlock(&m);
    ShmMutexClose(&m);
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST_F(ShmTest, EventWakesAnotherProcessAndResetsItself)
{
    ShmEvent e;
    ASSERT_EQ(ShmEventOpen(&e, "evt"), 1);
    // Not set yet, so a 10 ms wait times out with 0.
    EXPECT_EQ(ShmEventWait(&e, 10), 0);
    pid_t pid = fork();
    if (pid == 0) {
        ShmEvent ce;
        if (!ShmEventOpen(&ce, "evt"))
            _exit(1);
        // Set once the parent sleeps in its wait (at most 20 s later).
        for (int i = 0; i < 20000 && ProcState(getppid()) != 'S'; i++)
            usleep(1000);
        ShmEventSet(&ce);
        _exit(0);
    }
    auto t0 = std::chrono::steady_clock::now();
    // The 30 s limit lies above the child's polling cap of about 20 s, so a return before 20 s can
    // only come from the set.
    EXPECT_EQ(ShmEventWait(&e, 30000), 1);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(20));  // woken by the event, not at the limit
    EXPECT_EQ(ShmEventWait(&e, 10), 0);  // auto-reset
    waitpid(pid, nullptr, 0);
    ShmEventSet(&e);
    // A set with no waiter stays pending, so even a zero timeout returns 1.
    EXPECT_EQ(ShmEventWait(&e, 0), 1);
    ShmEventClose(&e);
}

}  // namespace
