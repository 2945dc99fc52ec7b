// Failed logins per peer on a clock of the test's own: the waits grow and stop growing,
// overlapping logins of one peer are spaced apart, an accepted password ends the waits.
#include "testenv.h"
#include "net/loginguard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

int64_t g_now = 0;
std::mutex g_sleptMutex;
std::vector<int64_t> g_slept;

int64_t FakeNow()
{
    return g_now;
}

void FakeSleep(int64_t ms)
{
    std::lock_guard<std::mutex> g(g_sleptMutex);
    g_slept.push_back(ms);
}

NetAddress Addr(const char* text)
{
    NetAddress a{};
    if (inet_pton(AF_INET, text, a.address) == 1) {
        a.family = NET_FAMILY_IPV4;
    } else {
        a.family = NET_FAMILY_IPV6;
        inet_pton(AF_INET6, text, a.address);
    }
    return a;
}

struct LoginGuard : ::testing::Test {
    void SetUp() override
    {
        g_now = 1000000;
        g_slept.clear();
        LoginGuardSetClock(FakeNow, FakeSleep);
        LoginGuardReset();
    }
    void TearDown() override
    {
        LoginGuardReset();
        LoginGuardSetClock(nullptr, nullptr);
    }
    // One login that waits its turn and fails at once.
    int64_t FailOnce(const NetAddress& a)
    {
        g_slept.clear();
        EXPECT_EQ(LoginGuardEnter(&a), 1);
        int64_t waited = g_slept.empty() ? 0 : g_slept[0];
        g_now += waited;
        LoginGuardFailed(&a, "MWTP");
        return waited;
    }
};

TEST_F(LoginGuard, WaitGrowsStopsGrowingAndEndsWithASuccess)
{
    NetAddress a = Addr("192.0.2.1");
    std::vector<int64_t> waits;
    for (int i = 0; i < 8; ++i)
        waits.push_back(FailOnce(a));
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    // A login that comes later than its turn does not wait.
    g_now += 60000;
    g_slept.clear();
    EXPECT_EQ(LoginGuardEnter(&a), 1);
    EXPECT_TRUE(g_slept.empty());
    LoginGuardNoteJob(&a, 200, 1, "MWTP");
    EXPECT_EQ(FailOnce(a), 0);
    EXPECT_EQ(FailOnce(a), 1000);  // counted from the start again

    // What a job's outcome counts as, after two failures: the clock stands still, so the
    // login that carried the job reserved the next turn 6 s ahead as if it failed too.
    const struct {
        int32_t status;
        int passed;        // the plug-in checked the password and took it
        int64_t nextWait;  // of the login after it
    } rows[] = {
        {401, 0, 6000}, {403, 0, 6000},                  // failures
        {200, 1, 0},    {101, 1, 0},    {602, 1, 0},     // the password held
        {403, 1, 0},                                     // it held; the target was refused
        {200, 0, 2000}, {210, 0, 2000}, {400, 0, 2000},  // no password checked ("info")
        {408, 0, 2000}, {503, 0, 2000},                  //   the wait after two failures stays
    };
    for (const auto& r : rows) {
        LoginGuardReset();
        NetAddress b = Addr("192.0.2.2");
        FailOnce(b);
        FailOnce(b);
        g_slept.clear();
        EXPECT_EQ(LoginGuardEnter(&b), 1);
        LoginGuardNoteJob(&b, r.status, r.passed, "SMTP");
        g_slept.clear();
        EXPECT_EQ(LoginGuardEnter(&b), 1);
        EXPECT_EQ(g_slept.empty() ? 0 : g_slept[0], r.nextWait) << r.status << "/" << r.passed;
    }
}

TEST_F(LoginGuard, OverlappingLoginsOfOnePeerAreSpacedApart)
{
    NetAddress a = Addr("192.0.2.1");
    FailOnce(a);
    FailOnce(a);  // the next waits 2 s
    // Five connections try at the same moment: each waits as if the ones before it
    // failed, the same turns as five failures in a row would give.
    g_slept.clear();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(LoginGuardEnter(&a), 1);
    EXPECT_EQ(g_slept, (std::vector<int64_t>{2000, 6000, 14000, 30000, 60000}));
    // A turn more than a minute ahead is refused, without waiting.
    for (int i = 0; i < 25; ++i)
        LoginGuardEnter(&a);
    g_slept.clear();
    EXPECT_EQ(LoginGuardEnter(&a), 0);
    EXPECT_TRUE(g_slept.empty());
    // Another peer is not held up by it.
    g_slept.clear();
    NetAddress b = Addr("192.0.2.9");
    EXPECT_EQ(LoginGuardEnter(&b), 1);
    EXPECT_TRUE(g_slept.empty());
}

// A burst from a peer without a record: its first login is checked, the others wait
// for the outcome. A failure queues them like failures in a row (those more than a
// minute ahead are refused); an accepted password lets them all go at once.
TEST_F(LoginGuard, BurstOfAPeerWithoutRecordWaitsForItsFirstOutcome)
{
    NetAddress a = Addr("192.0.2.1");
    for (int passes = 0; passes < 2; ++passes) {
        LoginGuardReset();
        g_slept.clear();
        ASSERT_EQ(LoginGuardEnter(&a), 1);  // the first goes at once
        ASSERT_TRUE(g_slept.empty());
        std::atomic<int> admitted{0}, refused{0};
        std::vector<std::thread> burst;
        for (int i = 0; i < 9; ++i)
            burst.emplace_back([&] { (LoginGuardEnter(&a) ? admitted : refused)++; });
        if (passes)
            LoginGuardNoteJob(&a, 200, 1, "MWTP");
        else
            LoginGuardNoteJob(&a, 401, 0, "MWTP");
        for (std::thread& t : burst)
            t.join();
        std::vector<int64_t> slept = g_slept;
        std::sort(slept.begin(), slept.end());
        if (passes) {
            EXPECT_EQ(admitted, 9);
            EXPECT_TRUE(slept.empty());
        } else {
            EXPECT_EQ(slept, (std::vector<int64_t>{1000, 3000, 7000, 15000, 31000}));
            EXPECT_EQ(admitted, 5);
            EXPECT_EQ(refused, 4);
        }
    }
    // A login that checked no password leaves the next one of the peer free to go.
    LoginGuardReset();
    ASSERT_EQ(LoginGuardEnter(&a), 1);
    std::thread next([&] { EXPECT_EQ(LoginGuardEnter(&a), 1); });
    LoginGuardNoteJob(&a, 200, 0, "MWTP");
    next.join();
    LoginGuardNoteJob(&a, 200, 0, "MWTP");
    g_slept.clear();
    EXPECT_EQ(LoginGuardEnter(&a), 1);
    EXPECT_TRUE(g_slept.empty());
}

TEST_F(LoginGuard, PeersAreKeptApartAndOldFailuresForgotten)
{
    NetAddress a = Addr("192.0.2.1"), other = Addr("192.0.2.2");
    // An IPv4 address written as IPv6 is that address.
    FailOnce(a);
    EXPECT_EQ(FailOnce(Addr("::ffff:192.0.2.1")), 1000);
    EXPECT_EQ(FailOnce(other), 0);
    // One IPv6 host holds a whole /64.
    NetAddress v6 = Addr("2001:db8:1:2::10"), sameNet = Addr("2001:db8:1:2:ffff::1"),
               otherNet = Addr("2001:db8:1:3::10");
    FailOnce(v6);
    EXPECT_EQ(FailOnce(sameNet), 1000);
    EXPECT_EQ(FailOnce(otherNet), 0);
    // Failures a quarter of an hour old count no more.
    g_now += 15 * 60 * 1000 + 1;
    EXPECT_EQ(FailOnce(a), 0);
    EXPECT_EQ(FailOnce(a), 1000);
}

} // namespace
