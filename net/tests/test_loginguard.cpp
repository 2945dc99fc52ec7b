// Failed logins per peer on a clock of the test's own: the waits grow and stop growing,
// overlapping logins of one peer are spaced apart, a success ends the waits.
#include "testenv.h"
#include "net/loginguard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

int64_t g_now = 0;
std::vector<int64_t> g_slept;

int64_t FakeNow()
{
    return g_now;
}

void FakeSleep(int64_t ms)
{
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
    LoginGuardNoteJob(&a, 200, "MWTP");
    EXPECT_EQ(FailOnce(a), 0);
    EXPECT_EQ(FailOnce(a), 1000);  // counted from the start again

    // What the job statuses count as.
    const struct {
        int32_t status;
        int64_t nextWait;  // after two failures and this status
    } rows[] = {{401, 4000}, {403, 4000}, {101, 0}, {210, 0}, {602, 0}, {400, 2000}, {408, 2000}, {503, 2000}};
    for (const auto& r : rows) {
        LoginGuardReset();
        NetAddress b = Addr("192.0.2.2");
        FailOnce(b);
        FailOnce(b);
        LoginGuardNoteJob(&b, r.status, "SMTP");
        g_slept.clear();
        EXPECT_EQ(LoginGuardEnter(&b), 1);
        EXPECT_EQ(g_slept.empty() ? 0 : g_slept[0], r.nextWait) << r.status;
    }
}

TEST_F(LoginGuard, OverlappingLoginsOfOnePeerAreSpacedApart)
{
    NetAddress a = Addr("192.0.2.1");
    FailOnce(a);
    FailOnce(a);  // the next waits 2 s
    // Five connections try at the same moment: one wait apart each.
    g_slept.clear();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(LoginGuardEnter(&a), 1);
    EXPECT_EQ(g_slept, (std::vector<int64_t>{2000, 4000, 6000, 8000, 10000}));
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
