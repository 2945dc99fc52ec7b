#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sys/resource.h>
#include <pthread.h>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "h3_testenv.h"
#include "thread.h"
#include "trackedlock.h"

static std::string g_dir = H3SetupEnv("h3thr");

static uint32_t ReturnsParam(void* p)
{
    return (uint32_t)(uintptr_t)p;
}

static std::atomic<bool> g_release{false};
static uint32_t WaitsForRelease(void*)
{
    while (!g_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 7;
}

static uint32_t ReportsTid(void* p)
{
    *(uint32_t*)p = ThreadCurrentId();
    return 0;
}

TEST(Thread, CreateWaitAndExitCode)
{
    uint32_t tid = 0;
    ThreadHandle* h = ThreadCreate(ReturnsParam, (void*)42, &tid);
    ASSERT_NE(nullptr, h);
    EXPECT_NE(0u, tid);
    EXPECT_NE(ThreadCurrentId(), tid);
    EXPECT_EQ(1, ThreadWaitEnd(h, 5000));
    EXPECT_EQ(1, ThreadWaitEnd(h, 0)); // ended already
    uint32_t code = 0;
    EXPECT_EQ(1, ThreadExitCode(h, &code));
    EXPECT_EQ(42u, code);
    ThreadClose(h);
    EXPECT_EQ(0, ThreadWaitEnd(nullptr, 10));
}

TEST(Thread, IdGivenMatchesThreadsOwnId)
{
    uint32_t seen = 0, given = 0;
    ThreadHandle* h = ThreadCreate(ReportsTid, &seen, &given);
    ASSERT_EQ(1, ThreadWaitEnd(h, 5000));
    EXPECT_EQ(seen, given);
    EXPECT_EQ(given, ThreadId(h));
    ThreadClose(h);
}

TEST(Thread, WaitTimesOutWhileRunning)
{
    g_release = false;
    ThreadHandle* h = ThreadCreate(WaitsForRelease, nullptr, nullptr);
    ASSERT_NE(nullptr, h);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, ThreadWaitEnd(h, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95));
    EXPECT_EQ(0, ThreadExitCode(h, nullptr));
    g_release = true;
    EXPECT_EQ(1, ThreadWaitEnd(h, 5000));
    ThreadClose(h);
}

// The handle may be given up before the thread ends and the thread still finishes.
TEST(Thread, CloseBeforeEnd)
{
    g_release = false;
    ThreadHandle* h = ThreadCreate(WaitsForRelease, nullptr, nullptr);
    ThreadClose(h);
    g_release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Killing cannot end a thread here: it is marked abandoned and the restart requested.
TEST(Thread, KillAbandonsAndRequestsRestart)
{
    ServerRestartRequestClear();
    g_release = false;
    ThreadHandle* h = ThreadCreate(WaitsForRelease, nullptr, nullptr);
    EXPECT_EQ(1, ThreadKill(h));
    EXPECT_EQ(1, ThreadIsAbandoned(h));
    EXPECT_EQ(1u, ServerRestartRequestGet());
    EXPECT_EQ(0, ThreadKill(nullptr));
    g_release = true;
    EXPECT_EQ(1, ThreadWaitEnd(h, 5000));
    ThreadClose(h);
    ServerRestartRequestClear();
}

static uint32_t LeavesThroughPthreadExit(void*)
{
    pthread_exit(nullptr);
}

TEST(Thread, ThreadLeavingThroughPthreadExitCanBeWaitedFor)
{
    ThreadHandle* h = ThreadCreate(LeavesThroughPthreadExit, nullptr, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, ThreadWaitEnd(h, 5000));
    ThreadClose(h);
}

static uint32_t RaisesNice(void* p)
{
    setpriority(PRIO_PROCESS, (id_t)ThreadCurrentId(), 7);
    *(uint32_t*)p = ThreadCurrentId();
    return 0;
}

static uint32_t ReadsNice(void* p)
{
    errno = 0;
    *(int*)p = getpriority(PRIO_PROCESS, (id_t)ThreadCurrentId());
    return 0;
}

// An ended routine's thread takes the next one (its id is known at once), starts it
// with the priority the thread had before, and a drain ends the parked threads.
TEST(Thread, PoolReusesAThreadWithItsPriorityRestoredAndDrainEndsIt)
{
    ASSERT_EQ(1, ThreadPoolDrain(5000));
    errno = 0;
    int plain = getpriority(PRIO_PROCESS, (id_t)ThreadCurrentId());
    uint32_t first = 0, given1 = 0;
    ThreadHandle* h = ThreadCreate(RaisesNice, &first, &given1);
    ASSERT_EQ(1, ThreadWaitEnd(h, 5000));
    ThreadClose(h);
    EXPECT_EQ(first, given1);
    // The handle ends before the thread parks: wait until it is parked.
    for (int i = 0; i < 5000 && ThreadPoolParked() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int seen = -100;
    uint32_t given2 = 0;
    h = ThreadCreate(ReadsNice, &seen, &given2);
    ASSERT_EQ(1, ThreadWaitEnd(h, 5000));
    ThreadClose(h);
    EXPECT_EQ(given2, first);
    EXPECT_EQ(seen, plain);
    EXPECT_EQ(1, ThreadPoolDrain(5000));
    EXPECT_EQ(0, ThreadPoolParked());
    // Drained threads have left the pool's code; the kernel lets them go a moment later.
    std::string task = "/proc/self/task/" + std::to_string(first);
    for (int i = 0; i < 5000 && std::filesystem::exists(task); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(std::filesystem::exists(task));
}

// Spare threads are made ahead and kept parked; a routine takes one at once (its id is
// known without waiting). The reserve counts the threads running routines: while all of
// them run no spare is made (a burst would only leave them to end unused), and when they
// end the pool holds the reserve again; a drain ends them all.
TEST(Thread, PoolKeepsItsReserveCountingRunningRoutines)
{
    ASSERT_EQ(1, ThreadPoolDrain(5000));
    ThreadPoolReserve(3);
    auto waitParked = [](int n) {
        for (int i = 0; i < 5000 && ThreadPoolParked() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ThreadPoolParked();
    };
    ASSERT_EQ(3, waitParked(3));
    g_release = false;
    ThreadHandle* h[3];
    for (ThreadHandle*& t : h) {
        uint32_t given = 0;
        t = ThreadCreate(WaitsForRelease, nullptr, &given);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(given, 0u);
    }
    // Nothing is awaited here but the absence of new spares: the pool made them within
    // milliseconds when it did (the spawner acts at once with few spares left).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, ThreadPoolParked());
    g_release = true;
    for (ThreadHandle* t : h) {
        ASSERT_EQ(1, ThreadWaitEnd(t, 5000));
        ThreadClose(t);
    }
    EXPECT_EQ(3, waitParked(3));
    EXPECT_EQ(3, ThreadPoolParked());
    ThreadPoolReserve(0);
    EXPECT_EQ(1, ThreadPoolDrain(5000));
    EXPECT_EQ(0, ThreadPoolParked());
}
