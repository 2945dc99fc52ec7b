#include <gtest/gtest.h>

#include <atomic>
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
