// SNTP against chrony (serving time on a loopback port, never touching the clock) and
// against a scripted server for the replies chrony would never send. The clock step
// goes through the seam: no test sets the system clock.
#include "testenv.h"
#include "profile.h"
#include "discovery/sntp.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Steps are recorded through the clock-step seam instead of setting the clock; the SNTP thread
// appends while the test reads, hence the mutex.
std::mutex g_stepMutex;
std::vector<double> g_steps;

int RecordStep(double offset)
{
    std::lock_guard<std::mutex> g(g_stepMutex);
    g_steps.push_back(offset);
    return 1;
}

// Answers for the privilege-check seam: granted and denied.
int Granted() { return 1; }
int Denied() { return 0; }

// A copy taken under the lock, so callers read it without holding the mutex.
std::vector<double> Steps()
{
    std::lock_guard<std::mutex> g(g_stepMutex);
    return g_steps;
}

// How a scripted server answers.
struct Script {
    // Seconds added to the server's timestamps, so it is the offset the client should measure.
    double offset = 0;    // its clock against ours
    unsigned version = 3;
    unsigned leap = 0;
    unsigned stratum = 2;
    // Flips the lowest bit of the echoed originate seconds.
    bool badOriginate = false;
    // Sends an all-zero transmit timestamp.
    bool zeroTransmit = false;
};

// A time server on one loopback address and the shared test port.
class FakeServer {
public:
    FakeServer(const char* address, uint16_t port, Script script) : script_(script)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address, &sa.sin_addr);
        // The bind result is kept rather than asserted, because a constructor cannot use ASSERT;
        // tests check Bound().
        bound_ = bind(fd_, (sockaddr*)&sa, sizeof sa) == 0;
        // Started last, once the socket is ready.
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeServer()
    {
        // Serve polls every 50 ms, so the join returns soon after stop_ is set.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool Bound() const { return bound_; }
    int Requests() const { return requests_.load(); }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint32_t w[12];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // Only 48-byte datagrams, the size of a full packet, count as requests.
            if (recvfrom(fd_, w, sizeof w, 0, (sockaddr*)&from, &len) != (ssize_t)sizeof w)
                continue;
            requests_++;
            uint32_t r[12] = {};
            // Leap occupies the top 2 bits, version bits 27 to 29, mode 4 bits 24 to 26, and
            // stratum bits 16 to 23; the defaults give 0x1C020000.
            r[0] = htonl(script_.leap << 30 | script_.version << 27 | 4u << 24 | script_.stratum << 16);
            // The client's transmit timestamp is echoed unchanged as the originate timestamp, as
            // the client checks.
            r[6] = w[10] ^ (script_.badOriginate ? htonl(1) : 0);
            r[7] = w[11];
            timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            // The 1970 count is shifted to 1900 by 2208988800 s, then the scripted offset is
            // added.
            double now = (double)ts.tv_sec + 2208988800.0 + ts.tv_nsec / 1e9 + script_.offset;
            // The fraction is scaled by 2^32, so 0.5 s gives 0x80000000.
            uint32_t sec = (uint32_t)now, frac = (uint32_t)((now - floor(now)) * 4294967296.0);
            r[8] = htonl(sec);
            r[9] = htonl(frac);
            // Receive and transmit carry the same instant unless zeroTransmit blanks the transmit
            // stamp.
            r[10] = script_.zeroTransmit ? 0 : htonl(sec);
            r[11] = script_.zeroTransmit ? 0 : htonl(frac);
            sendto(fd_, r, sizeof r, 0, (sockaddr*)&from, len);
        }
    }
    Script script_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

class Sntp : public ::testing::Test {
protected:
    uint16_t port = 0;
    // Each test gets a fresh free port, sees only its own steps, has sync on and server0 to
    // server9 written with null.
    void SetUp() override
    {
        port = (uint16_t)testenv::FreePort();
        SntpSetServerPort(port);
        SntpSetClockStep(RecordStep);
        SntpSetPrivilegeCheck(Granted);
        {
            std::lock_guard<std::mutex> g(g_stepMutex);
            g_steps.clear();
        }
        ProfileWriteString("sntp", "sync", "yes");
        for (int i = 0; i < 10; i++)
            ProfileWriteString("sntp", ("server" + std::to_string(i)).c_str(), nullptr);
    }
    void TearDown() override { ProfileWriteString("sntp", "sync", "no"); }
    // Runs the one-shot start and waits for its thread; the log lines it added.
    std::string RunStart()
    {
        // Only the log text added after this point is returned.
        size_t before = testenv::LogText().size();
        EXPECT_EQ(SntpStart(), 1);
        EXPECT_TRUE(SntpWaitEnd(20000));
        return testenv::LogText().substr(before);
    }
};

TEST_F(Sntp, ChronyAnswersAndNoStepIsNeeded)
{
    if (access("/usr/sbin/chronyd", X_OK) != 0)
        GTEST_SKIP() << "chrony is not installed (scripts/packages.txt lists it)";
    std::string dir = testenv::MakeTempDir("chrony-");
    // chrony serves on the test port on loopback only and answers from its local clock at stratum
    // 8. cmdport 0 turns off its command port.
    testenv::WriteFile(dir + "chrony.conf",
                       "port " + std::to_string(port) + "\nbindaddress 127.0.0.1\nallow 127.0.0.1\n"
                       "local stratum 8\ncmdport 0\nbindcmdaddress /\npidfile " + dir + "chronyd.pid\n");
    // -x: chrony never touches the clock; -d: in the foreground, its log on stderr.
    pid_t pid = fork();
    if (pid == 0) {
        // chrony's output goes to chronyd.log, which is printed if the query never succeeds.
        int fd = open((dir + "chronyd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        dup2(fd, 1);
        execl("/usr/sbin/chronyd", "chronyd", "-x", "-d", "-u", "root", "-f",
              (dir + "chrony.conf").c_str(), (char*)nullptr);
        // Reached only when exec fails; _exit ends the child without running the test process's
        // exit handlers.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Kills and reaps chrony even when an ASSERT leaves the test early.
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pid};

    // chrony serves its own clock once its local reference is up: wait for a valid reply.
    double offset = 1e9;
    int rc = -9;
    // Up to 60 tries, 250 ms apart (about 15 s), until a valid reply arrives (rc 0).
    for (int i = 0; i < 60 && rc != 0; i++) {
        rc = SntpQuery("127.0.0.1", &offset);
        if (rc != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_EQ(rc, 0) << testenv::ReadFile(dir + "chronyd.log");
    // chrony serves this machine's own clock, so the offset is near zero.
    EXPECT_LT(fabs(offset), 0.05);

    // server0 empty, server1 set: server1 is asked; the step stays below 0.1 s.
    ProfileWriteString("sntp", "server1", "127.0.0.1");
    std::string log = RunStart();
    EXPECT_NE(log.find("SNTP: no time adjustment necessary ("), std::string::npos) << log;
    EXPECT_TRUE(Steps().empty());
    testenv::RemoveTree(dir);
}

TEST_F(Sntp, OffsetsDecideWhetherTheClockSteps)
{
    // Per case: the first server's offset, the start of the log line expected, and whether exactly
    // one step near that offset is recorded; -901 s gives the error line and no step.
    struct Case {
        double offset;
        const char* line;
        bool steps;
    } cases[] = {
        {5.0, "SNTP: system time adjusted by ", true},
        {-5.0, "SNTP: system time adjusted by -", true},
        {0.05, "SNTP: no time adjustment necessary (0.0", false},
        {-0.05, "SNTP: no time adjustment necessary (-0.0", false},
        {-901.0, "SNTP error: time adjustment to great (-90", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        {
            std::lock_guard<std::mutex> g(g_stepMutex);
            g_steps.clear();
        }
        Script s;
        s.offset = c.offset;
        FakeServer first("127.0.0.1", port, s);
        FakeServer second("127.0.0.2", port, Script{});
        ASSERT_TRUE(first.Bound() && second.Bound());
        ProfileWriteString("sntp", "server0", "127.0.0.1");
        ProfileWriteString("sntp", "server1", "127.0.0.2");
        std::string log = RunStart();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        std::vector<double> steps = Steps();
        if (c.steps) {
            ASSERT_EQ(steps.size(), 1u);
            EXPECT_NEAR(steps[0], c.offset, 0.05);
        } else {
            EXPECT_TRUE(steps.empty());
        }
        // The first server answered: the second is never asked.
        EXPECT_EQ(second.Requests(), 0);
    }
}

TEST_F(Sntp, InvalidRepliesMoveOnToTheNextServer)
{
    Script v4;
    v4.version = 4;
    Script mismatch;
    mismatch.badOriginate = true;
    Script unsynced;
    unsynced.leap = 3;
    Script kiss;
    kiss.stratum = 0;
    Script noTime;
    noTime.zeroTransmit = true;
    // Each invalid reply makes SntpQuery return -3. The start must then ask the second server
    // exactly once and step by its 2.0 s.
    for (const Script& bad : {v4, mismatch, unsynced, kiss, noTime}) {
        FakeServer first("127.0.0.1", port, bad);
        ASSERT_TRUE(first.Bound());
        double offset = 0;
        EXPECT_EQ(SntpQuery("127.0.0.1", &offset), -3);

        Script good;
        good.offset = 2.0;
        FakeServer second("127.0.0.2", port, good);
        ProfileWriteString("sntp", "server0", "127.0.0.1");
        ProfileWriteString("sntp", "server1", "127.0.0.2");
        {
            std::lock_guard<std::mutex> g(g_stepMutex);
            g_steps.clear();
        }
        std::string log = RunStart();
        EXPECT_EQ(second.Requests(), 1) << log;
        ASSERT_EQ(Steps().size(), 1u) << log;
        EXPECT_NEAR(Steps()[0], 2.0, 0.05);
    }
}

TEST_F(Sntp, NoAnswerAndNoRight)
{
    // Nobody listens: every server is tried, then the warning.
    ProfileWriteString("sntp", "server0", "127.0.0.1");
    // No fake server exists yet, so nothing answers on the port.
    std::string log = RunStart();
    EXPECT_NE(log.find("warning: can't connect to SNTP server"), std::string::npos) << log;

    // Without the right to set the clock no thread starts and nothing is sent.
    FakeServer server("127.0.0.1", port, Script{});
    SntpSetPrivilegeCheck(Denied);
    size_t before = testenv::LogText().size();
    EXPECT_EQ(SntpStart(), 0);
    EXPECT_NE(testenv::LogText().substr(before).find(
                  "SNTP: user has no priviliges to adjust system time"),
              std::string::npos);
    // Gives any thread that might have started time to send before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Requests(), 0);

    // sync off: nothing at all.
    SntpSetPrivilegeCheck(Granted);
    ProfileWriteString("sntp", "sync", "no");
    // With sync off, the start returns 0 even though the right is granted.
    EXPECT_EQ(SntpStart(), 0);
    EXPECT_EQ(server.Requests(), 0);
}

TEST(SntpPacket, ByteOrderAndTimestamps)
{
    SntpPacket p{};
    // Bytes 44 to 47 hold word 11, so after conversion its most significant byte comes first: 0x01
    // at 44, 0x04 at 47.
    p.word[0] = 0x1B000000;
    p.word[11] = 0x01020304;
    SntpPacketToNet(&p);
    const uint8_t* b = (const uint8_t*)&p;
    EXPECT_EQ(b[0], 0x1B);
    EXPECT_EQ(b[44], 0x01);
    EXPECT_EQ(b[47], 0x04);
    SntpPacketToHost(&p);
    EXPECT_EQ(p.word[0], 0x1B000000u);
    // 0x80000000 / 2^32 = 0.5, so 10 s plus that fraction is 10.5.
    EXPECT_DOUBLE_EQ(SntpTimestamp(10, 0x80000000u), 10.5);
    // 1970 lies 2208988800 s after 1900.
    EXPECT_NEAR(SntpNow() - 2208988800.0, (double)time(nullptr), 2.0);
}

}  // namespace
