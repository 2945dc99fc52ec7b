// The signalling server in this process, driven by Python peers that use the HTTP
// client of Python's standard library (discovery/tests/webrtc_peers.py).
#include "testenv.h"
#include "profile.h"
#include "discovery/webrtc.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Polls cond every 10 ms for up to ms milliseconds, then checks once more, so a condition that
// turns true right at the deadline still counts; with the default 5000 ms that is 500 tries plus
// the final one.
bool WaitFor(bool (*cond)(), int ms = 5000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

class WebRtc : public ::testing::Test {
protected:
    int port = 0;
    // WebRtcStart reads the port and the online switch from the profile, so both are written
    // first. The thread binds after WebRtcStart returns, so the test waits until WebRtcIsRunning
    // reports a bound port before comparing it.
    void StartServer()
    {
        port = testenv::FreePort();
        ProfileWriteString("webrtc", "online", "yes");
        ProfileWriteInt("webrtc", "port", port);
        ASSERT_EQ(WebRtcStart(), 1);
        ASSERT_TRUE(WaitFor([] { return WebRtcIsRunning() != 0; })) << testenv::LogText();
        ASSERT_EQ(WebRtcPort(), port);
    }
    // Restores both 30 s time-outs, because SilentPeerTimesOut shortens one and the values outlive
    // a server stop. Turns the profile offline so each test starts from the same state.
    void TearDown() override
    {
        WebRtcStop();
        WebRtcSetTimeouts(30000, 30000);
        ProfileWriteString("webrtc", "online", "no");
    }
    // Runs the Python peers in one mode; their report on failure.
    void Peers(const char* mode)
    {
        int rc = -1;
        // Debian's interpreter: the peers need nothing beyond its standard library.
        std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        // The script gets the port and the mode on its command line. timeout 120 bounds a hung
        // script, and 2>&1 folds its errors into out for the failure report.
        std::string out = testenv::Shell("timeout 120 " + python + " " + ORVA_SOURCE_DIR +
                                             "/discovery/tests/webrtc_peers.py " + std::to_string(port) +
                                             " " + mode + " 2>&1",
                                         &rc);
        // A nonzero exit fails the test, including the exit that timeout gives a killed script.
        EXPECT_EQ(rc, 0) << out << "\n--- log ---\n" << testenv::LogText();
    }
};

TEST_F(WebRtc, TwoPeersExchangeOfferAndAnswer)
{
    StartServer();
    Peers("exchange");
    std::string log = testenv::LogText();
    EXPECT_NE(log.find("WebRTC server listening on port " + std::to_string(port)), std::string::npos);
    EXPECT_NE(log.find("WebRTC: client connected: alice"), std::string::npos);
    EXPECT_NE(log.find("WebRTC client alice sending to b_ob"), std::string::npos);
    EXPECT_NE(log.find("WebRTC: client disconnected: alice"), std::string::npos);
    WebRtcStop();
    EXPECT_FALSE(WebRtcIsRunning());
    EXPECT_NE(testenv::LogText().find("WebRTC server stopped"), std::string::npos);
}

TEST_F(WebRtc, PeerIdsQueuesAndSizesAreGuarded)
{
    StartServer();
    Peers("guards");
}

TEST_F(WebRtc, SilentPeerTimesOut)
{
    // A 1500 ms peer time-out; 0 keeps the idle-connection time-out. dave signs in but never holds
    // a /wait, so Timeouts drops him within a couple of seconds.
    WebRtcSetTimeouts(1500, 0);
    StartServer();
    Peers("timeout");
    EXPECT_NE(testenv::LogText().find("WebRTC timeout: dave"), std::string::npos);
}

TEST_F(WebRtc, SixtyThirdConnectionIsClosed)
{
    StartServer();
    Peers("limit");
    // The line is written by the server thread when it refuses the 63rd connection, so the test
    // waits for it instead of checking once.
    EXPECT_TRUE(WaitFor([] { return testenv::LogText().find("WebRTC: connection limit reached") != std::string::npos; }));
}

TEST_F(WebRtc, StaysDownWhenOfflineOrPortTaken)
{
    // Offline: WebRtcStart still returns 1 but starts no thread.
    ProfileWriteString("webrtc", "online", "no");
    EXPECT_EQ(WebRtcStart(), 1);
    EXPECT_FALSE(WebRtcIsRunning());

    // A port another program listens on: the thread ends with its log line, which names
    // the port, why, and who holds it (here this program), after the start line.
    int held = testenv::LowFreePort();
    // A listening socket on the same port makes the server's bind fail.
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)held);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, (sockaddr*)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(other, 1), 0);
    ProfileWriteString("webrtc", "online", "yes");
    ProfileWriteInt("webrtc", "port", held);
    EXPECT_EQ(WebRtcStart(), 1);
    // The bind runs on the server thread, so the failure line is awaited.
    EXPECT_TRUE(WaitFor([] { return testenv::LogText().find("WebRTC error: bind failed") != std::string::npos; },
                        testenv::kPatienceMs));
    // The log is copied before close(other) frees the port.
    std::string log = testenv::LogText();
    close(other);
    std::string start = "WebRTC server listening on port " + std::to_string(held) + "\n";
    std::string failed = "WebRTC error: bind failed for port " + std::to_string(held) + " (ipv4): address in use by ";
    size_t at = log.find(failed);
    ASSERT_NE(at, std::string::npos) << log;
    // WebRtcStart logs the listening line before its thread tries to bind, so that line must come
    // first.
    EXPECT_LT(log.find(start), at) << log;
    // Only the failure line itself is searched for this process's pid.
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" (pid " + std::to_string(getpid()) + ")"), std::string::npos) << line;
    EXPECT_FALSE(WebRtcIsRunning());
}

}  // namespace
