// The ports the tests hand to servers and peers: outside the system's range for
// outgoing connections (where a program that lets the system pick a port could take
// one before the server binds it), never one of the demo's, claimed among the tests
// in C++ and Python alike; and the server profiles the tests write get one for every
// listener they name none for.
#include "testenv.h"

#include "profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const int kDemoPorts[] = {8080, 8090, 7667, 7668, 8668, 8669, 8888, 2525, 2587};

struct LocalRange {
    int low = 0, high = 0;
    LocalRange() { sscanf(testenv::ReadFile("/proc/sys/net/ipv4/ip_local_port_range").c_str(), "%d %d", &low, &high); }
};

// What is wrong with port as a test port; "" when nothing.
std::string Fault(int port, const LocalRange& r)
{
    if (port < 1024 || port > 65535)
        return "not a port to hand out";
    if (port >= r.low && port <= r.high)
        return "in the system's range for outgoing connections";
    if (std::count(std::begin(kDemoPorts), std::end(kDemoPorts), port))
        return "one of the demo's";
    return "";
}

TEST(TestPorts, LieOutsideTheSystemsRangeAndAreClaimedAmongCppAndPython)
{
    LocalRange range;
    ASSERT_GT(range.low, 0);
    const char* folder = getenv("ORVA_TEST_PORTS");
    ASSERT_TRUE(folder && *folder);
    std::set<int> ours;
    for (int i = 0; i < 300; i++) {
        bool low = i % 2 == 0;
        int port = low ? testenv::LowFreePort() : testenv::FreePort();
        ASSERT_EQ(Fault(port, range), "") << port;
        if (low)
            EXPECT_LT(port, 32768);
        EXPECT_TRUE(ours.insert(port).second) << port << " handed out twice";
        EXPECT_EQ(atol(testenv::ReadFile(std::string(folder) + "/" + std::to_string(port)).c_str()), (long)getpid())
            << port;
    }
    // A peer this program starts claims in the same folder: never one of ours.
    int rc = -1;
    std::string out = testenv::Shell("python3 -c 'import sys; sys.path.insert(0, \"" ORVA_SOURCE_DIR
                                     "/testsupport\"); import testports; "
                                     "print(\" \".join(str(testports.free_port()) for _ in range(300)))'",
                                     &rc);
    ASSERT_EQ(rc, 0) << out;
    std::istringstream in(out);
    int n = 0;
    for (int port; in >> port; n++) {
        EXPECT_EQ(Fault(port, range), "") << port;
        EXPECT_LT(port, 32768);
        EXPECT_TRUE(ours.insert(port).second) << port << " handed out twice";
    }
    EXPECT_EQ(n, 300) << out;
}

// Each listener key the profile leaves unset or empty gets a test port; what it sets
// stays, whatever the case and spacing; the product's reader sees the result.
TEST(TestPorts, ServerProfilesGetOneForEveryListenerTheyNameNoneFor)
{
    LocalRange range;
    const char* keys[][2] = {{"mwtp", "port"},   {"mwtp", "sslport"},  {"mwtp2", "port"}, {"mwtp2", "sslport"},
                             {"webrtc", "port"}, {"smtpd", "port"}, {"smtpd", "sslport"}};
    struct Case {
        std::string text;
        std::vector<int> kept;  // per key, 0: filled in
    } cases[] = {
        {"", {0, 0, 0, 0, 0, 0, 0}},
        {"[main]\nname=x\n", {0, 0, 0, 0, 0, 0, 0}},
        {"[ MWTP ]\r\n Port = 4711 \r\n[mwtp2]\nport=\nsslport=4714\n[main]\n", {4711, 0, 0, 4714, 0, 0, 0}},
        {"[mwtp]\nport=4711\nsslport=4712\n[mwtp2]\nport=4713\nsslport=4714\n[webrtc]\nonline=yes\nport=4715\n"
         "[smtpd]\nport=4716\nsslport=4717\n",
         {4711, 4712, 4713, 4714, 4715, 4716, 4717}},
    };
    std::string file = testenv::ProgramFolder() + "ports.obp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testenv::WriteFile(file, c.text);
        testenv::FillTestPorts(file);
        std::string filled = testenv::ReadFile(file);
        EXPECT_EQ(testenv::WithTestPorts(filled), filled) << "a second pass changes nothing";
        ProfileSetFileName(file.c_str());
        std::set<int> seen;
        for (size_t i = 0; i < 7; i++) {
            int port = ProfileGetPort(keys[i][0], keys[i][1]);
            if (c.kept[i])
                EXPECT_EQ(port, c.kept[i]) << keys[i][0] << " " << keys[i][1];
            else
                EXPECT_EQ(Fault(port, range), "") << keys[i][0] << " " << keys[i][1] << " " << port;
            EXPECT_TRUE(seen.insert(port).second) << port;
        }
        EXPECT_TRUE(c.text.find("name=x") == std::string::npos || filled.find("[main]\nname=x\n") == 0) << filled;
    }
}

}  // namespace
