#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "h3_testenv.h"
#include "trackedlock.h"

static std::string g_dir = H3SetupEnv("h3lock");

static std::atomic<int> hookCalls{0};
static void CountingHook()
{
    hookCalls++;
}

// A lock held by another thread beyond the limit: the caller gets 0 after the limit,
// the holder is named in the log, the restart request goes up, and the caller holds
// nothing afterwards.
TEST(TrackedLock, TimeOutNamesHolderAndRequestsRestart)
{
    TrackedLock lock;
    MutexInit(&lock);
    ServerRestartRequestClear();
    hookCalls = 0;
    ServerRestartHookSet(CountingHook);

    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        ASSERT_EQ(1, MutexEnter(&lock, MUTEX_LIMIT_MS, "holder_module.cpp", 4711));
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(1, MutexLeave(&lock, "holder_module.cpp", 4720));
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, MutexEnter(&lock, 1000, "waiter_module.cpp", 99));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    EXPECT_LT(waited, std::chrono::milliseconds(10000));  // the limit, not until the holder leaves

    std::string log = testenv::LogText();
    EXPECT_NE(std::string::npos, log.find("warning: forced to wait more than 1 seconds in module waiter_module.cpp, l.99"));
    EXPECT_NE(std::string::npos, log.find("warning: mutex was acquired in module holder_module.cpp, l.4711, "));
    EXPECT_EQ(1u, ServerRestartRequestGet());
    EXPECT_EQ(1, hookCalls.load());

    // The failed caller does not hold the lock: leaving it is refused and the holder keeps it.
    EXPECT_EQ(0, MutexLeave(&lock, "waiter_module.cpp", 120));
    EXPECT_NE(std::string::npos, testenv::LogText().find("warning: trying to leave unused mutex in module waiter_module.cpp, l.120"));
    LockOwnerInfo info;
    ASSERT_EQ(1, MutexOwnerGet(&lock, &info));
    EXPECT_STREQ("holder_module.cpp", info.file);
    EXPECT_EQ(4711u, info.line);
    EXPECT_NE(0u, info.since);

    // A second time-out raises nothing new: the request only goes from 0 to 1.
    EXPECT_EQ(0, MutexEnter(&lock, 50, "waiter_module.cpp", 130));
    EXPECT_EQ(1, hookCalls.load());

    release = true;
    holder.join();
    ASSERT_EQ(1, MutexOwnerGet(&lock, &info));
    EXPECT_EQ(0u, info.since);
    // Free now: the waiter gets it at once.
    EXPECT_EQ(1, MutexEnter(&lock, 50, "waiter_module.cpp", 140));
    EXPECT_EQ(1, MutexLeave(&lock, "waiter_module.cpp", 141));
    ServerRestartHookSet(nullptr);
    ServerRestartRequestClear();
    MutexDone(&lock);
}

// A lock never entered has no holder to name.
TEST(TrackedLock, TimeOutWithoutKnownHolder)
{
    static TrackedLock lock = TRACKED_LOCK_INITIALIZER;
    ServerRestartRequestClear();
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        pthread_mutex_lock(&lock.mutex); // taken behind the bookkeeping's back
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pthread_mutex_unlock(&lock.mutex);
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(0, MutexEnter(&lock, 100, "x.cpp", 7));
    EXPECT_NE(std::string::npos, testenv::LogText().find("warning: no known information about mutex"));
    EXPECT_EQ(1u, ServerRestartRequestGet());
    release = true;
    holder.join();
    ServerRestartRequestClear();
}

// Re-entrant for the holder; other threads get it only after the last leave; the
// holder record follows the innermost enter and returns to the outer one at its leave.
TEST(TrackedLock, ReentrantForHolder)
{
    TrackedLock lock;
    MutexInit(&lock);
    ASSERT_EQ(1, MUTEX_ENTER(&lock));
    ASSERT_EQ(1, MutexEnter(&lock, 0, "inner.cpp", 2));
    LockOwnerInfo info;
    ASSERT_EQ(1, MutexOwnerGet(&lock, &info));
    EXPECT_STREQ("inner.cpp", info.file);
    EXPECT_EQ(1, MutexLeave(&lock, "inner.cpp", 3));
    // After the inner leave the outer enter is the holder again.
    ASSERT_EQ(1, MutexOwnerGet(&lock, &info));
    EXPECT_STREQ(__FILE__, info.file);
    EXPECT_NE(0u, info.since);

    int other = -1;
    std::thread t([&] { other = MutexEnter(&lock, 50, "other.cpp", 1); });
    t.join();
    EXPECT_EQ(0, other); // still held once by this thread

    EXPECT_EQ(1, MUTEX_LEAVE(&lock));
    std::thread t2([&] {
        other = MutexEnter(&lock, 50, "other.cpp", 1);
        if (other)
            MutexLeave(&lock, "other.cpp", 2);
    });
    t2.join();
    EXPECT_EQ(1, other);
    // One leave too many is refused rather than corrupting the lock.
    EXPECT_EQ(0, MutexLeave(&lock, "extra.cpp", 9));
    ServerRestartRequestClear();
    MutexDone(&lock);
}

TEST(TrackedLock, LeaveOfNeverEnteredLockIsRefused)
{
    TrackedLock lock;
    MutexInit(&lock);
    EXPECT_EQ(0, MutexLeave(&lock, "never.cpp", 55));
    EXPECT_NE(std::string::npos, testenv::LogText().find("warning: trying to leave unused mutex in module never.cpp, l.55"));
    EXPECT_EQ(0, MutexOwnerGet(&lock, nullptr));
    MutexDone(&lock);
}

// Many threads counting under one lock lose no update.
TEST(TrackedLock, MutualExclusion)
{
    TrackedLock lock;
    MutexInit(&lock);
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                if (MUTEX_ENTER(&lock)) {
                    long v = counter;
                    counter = v + 1;
                    MUTEX_LEAVE(&lock);
                }
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(80000, counter);
    MutexDone(&lock);
}

// A thread that leaves and enters again at once (a sender feeding a line) steps back
// while another waits, so the waiter gets its turns while the feeder keeps going.
TEST(TrackedLock, ThreadEnteringInALoopLetsAWaiterIn)
{
    TrackedLock lock;
    MutexInit(&lock);
    std::atomic<bool> waiterDone{false};
    std::atomic<long> feeds{0};
    std::thread feeder([&] {
        while (!waiterDone.load()) {
            if (MUTEX_ENTER(&lock)) {
                std::atomic<int> spin{0};
                while (spin.fetch_add(1, std::memory_order_relaxed) < 200) {
                }
                MUTEX_LEAVE(&lock);
                feeds++;
            }
        }
    });
    while (feeds.load() < 1000)
        std::this_thread::yield();
    int turns = 0;
    for (; turns < 200; ++turns) {
        if (!MUTEX_ENTER(&lock))
            break;
        MUTEX_LEAVE(&lock);
    }
    waiterDone = true;
    feeder.join();
    EXPECT_EQ(200, turns);
    MutexDone(&lock);
}

// A thread that comes back to a lock after others got in since it left (a session
// that leaves the client list's lock, runs a job and then updates its row again) keeps
// nobody out: it queues at once instead of stepping back on the holder record.
TEST(TrackedLock, ThreadComingBackAfterOthersGotInQueuesAtOnce)
{
    TrackedLock lock;
    MutexInit(&lock);
    std::atomic<int> stage{0};
    std::thread comer([&] {
        ASSERT_TRUE(MUTEX_ENTER(&lock));
        MUTEX_LEAVE(&lock);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        if (MUTEX_ENTER(&lock))
            MUTEX_LEAVE(&lock);
    });
    while (stage.load() != 1)
        std::this_thread::yield();
    ASSERT_TRUE(MUTEX_ENTER(&lock));  // another thread got in since the comer left
    std::thread waiter([&] {
        if (MUTEX_ENTER(&lock))
            MUTEX_LEAVE(&lock);
    });
    while (__atomic_load_n(&lock.waiters, __ATOMIC_RELAXED) != 1)
        std::this_thread::yield();
    stage = 2;
    // Until the comer queues on the lock, wake whoever sleeps on the holder record: a
    // comer stepping back would be found there.
    long stepping = 0;
    while (__atomic_load_n(&lock.waiters, __ATOMIC_RELAXED) != 2)
        stepping += syscall(SYS_futex, &lock.seq, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    MUTEX_LEAVE(&lock);
    waiter.join();
    comer.join();
    EXPECT_EQ(0, stepping);
    MutexDone(&lock);
}

// The uncontended path is what every dialog and adapter thread takes thousands of
// times a second: enter and leave, nested or not, must not enter the kernel. Checked
// in a child that has forbidden itself every system call but exit.
TEST(TrackedLock, UncontendedEnterAndLeaveMakeNoSystemCall)
{
    static TrackedLock lock = TRACKED_LOCK_INITIALIZER;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Once before the filter: the thread id is taken at the first use in a process.
        if (!MUTEX_ENTER(&lock) || !MUTEX_LEAVE(&lock))
            _exit(3);
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(4);
        int ok = 1;
        for (int i = 0; i < 1000; ++i) {
            ok &= MUTEX_ENTER(&lock);
            ok &= MutexEnter(&lock, MUTEX_LIMIT_MS, "inner.cpp", 1);
            ok &= MutexLeave(&lock, "inner.cpp", 2);
            ok &= MUTEX_LEAVE(&lock);
        }
        _exit(ok ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << ": a system call was made";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    // The thread id taken before a fork is not the child's: a child enters and leaves
    // a lock of its own (the parent's holder record says nothing about it).
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TrackedLock own;
        MutexInit(&own);
        int ok = MUTEX_ENTER(&own) && own.ownerTid == (int32_t)gettid() && MUTEX_LEAVE(&own);
        _exit(ok ? 0 : 6);
    }
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}
