// The MWTP server in this process with a stand-in event callback, driven over
// loopback by a client written with plain sockets from the protocol text.
#include "testenv.h"
#include "testpki.h"
#include "smalldisk.h"
#include "guardclock.h"
#include "net/listener.h"
#include "net/loginguard.h"
#include "net/netsocket.h"
#include "mwtp/mwtp_clients.h"
#include "mwtp/mwtp_server.h"
#include "profile.h"
#include "shm.h"

#include "audio/include/audioadapter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- the stand-in dialog engine ----
std::atomic<int> g_ringAnswer{4};
std::atomic<int> g_dataAnswer{0};
std::mutex g_scriptMutex;
std::vector<std::pair<int, int>> g_script;  // (delay ms, status) the "dialog" writes
std::atomic<int> g_rings{0};
std::vector<std::thread> g_dialogs;
std::string g_lastBody;  // the body of the last job a dialog got
// Script entries besides statuses: the dialog checks the job's password and takes it;
// the dialog waits (up to 10 s) until the test opens the gate; the dialog keeps the job
// until the test lets the held jobs go (up to 10 s), as a dialog slot is cleared only
// some time after its dialog ended.
const int kPasswordTaken = -1;
const int kGate = -2;
const int kHeld = -3;
std::atomic<bool> g_gateOpen{true};
std::atomic<bool> g_letGo{true};

int32_t Engine(int32_t, int32_t code, int32_t, int32_t, void* data)
{
    if (code == AUDIOCB_RING) {
        g_rings++;
        return g_ringAnswer.load();
    }
    if (code == AUDIOCB_MWTP_DATA) {
        if (g_dataAnswer.load() < 0)
            return g_dataAnswer.load();
        MwtpJob* job = (MwtpJob*)data;
        std::vector<std::pair<int, int>> script;
        {
            std::lock_guard<std::mutex> g(g_scriptMutex);
            script = g_script;
            g_lastBody.assign(job->body ? (const char*)job->body : "", job->body ? job->bodyLength : 0);
        }
        // A dialog thread: writes its statuses, then its record is cleared.
        std::lock_guard<std::mutex> g(g_scriptMutex);
        g_dialogs.emplace_back([job, script] {
            for (auto [ms, st] : script) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                if (st == kPasswordTaken) {
                    MwtpJobPasswordAccepted(job);
                    continue;
                }
                for (int i = 0; st == kGate && !g_gateOpen && i < 1000; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                for (int i = 0; st == kHeld && !g_letGo && i < 1000; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (st == kGate || st == kHeld)
                    continue;
                if (st == 200) {
                    job->replyBody = strdup("done");
                    job->replyLength = 4;
                    job->replyType = "text/plain";
                }
                MwtpJobSetStatus(job, st);
            }
            MwtpJobRelease(job);
        });
        return 0;
    }
    return 0;
}

// ---- a plain client ----
struct Client {
    int fd = -1;
    std::string pending;
    explicit Client(int port, bool v6 = false) : fd(testenv::ConnectLoopback(port, v6)) {}
    // To an address of this machine other than loopback.
    Client(int port, in_addr to) : fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = to;
        a.sin_port = htons((uint16_t)port);
        if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    void Send(const std::string& text) { ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }
    // One line without CR LF; "<closed>" at the end of the stream, "<timeout>".
    std::string Line(int ms = 10000) { return testenv::RecvLine(fd, pending, ms); }
    // Lines up to and with the empty line.
    std::vector<std::string> Head(int ms = 10000)
    {
        std::vector<std::string> lines;
        for (;;) {
            std::string l = Line(ms);
            lines.push_back(l);
            if (l.empty() || l == "<closed>" || l == "<timeout>")
                return lines;
        }
    }
    std::string Bytes(size_t n, int ms = 5000)
    {
        while (pending.size() < n) {
            pollfd p{fd, POLLIN, 0};
            char buf[1024];
            ssize_t got = poll(&p, 1, ms) > 0 ? recv(fd, buf, sizeof buf, 0) : 0;
            if (got <= 0)
                break;
            pending.append(buf, (size_t)got);
        }
        std::string out = pending.substr(0, n);
        pending.erase(0, out.size());
        return out;
    }
    bool Closed(int ms = 5000) { return pending.empty() && Line(ms) == "<closed>"; }
};

// This program as the holder of a port shows it: "name (pid N)".
std::string SelfHolder()
{
    std::string name = testenv::ReadFile("/proc/self/comm");
    return name.substr(0, name.find('\n')) + " (pid " + std::to_string(getpid()) + ")";
}

struct MwtpServer : ::testing::Test {
    int port = 0;
    static void SetUpTestSuite()
    {
        testenv::ProgramFolder("mwtpsrv-");
        MwtpSetTimeScale(100);  // 60 s of silence take 0.6 s
    }
    void SetUp() override
    {
        port = testenv::FreePort();
        ProfileWriteInt("mwtp", "port", port);
        // MWTP/2 on ports of its own, not the installation's.
        ProfileWriteInt("mwtp2", "port", testenv::FreePort());
        ProfileWriteInt("mwtp2", "sslport", testenv::FreePort());
        ProfileWriteInt("mwtp", "conntype", 2);
        ProfileWriteInt("mwtp", "maxsessions", 0);
        ProfileWriteInt("mwtp", "maxcontent", 0);
        g_ringAnswer = 4;
        g_dataAnswer = 0;
        g_gateOpen = true;
        SetScript({{0, 200}});
        g_rings = 0;
        ASSERT_EQ(MwtpSetInfoCallback(Engine), 1);
        ASSERT_EQ(MwtpStart(), 1);
    }
    void TearDown() override
    {
        g_letGo = true;
        MwtpStop();
        std::vector<std::thread> dialogs;
        {
            std::lock_guard<std::mutex> g(g_scriptMutex);
            dialogs.swap(g_dialogs);
        }
        for (std::thread& t : dialogs)
            t.join();
        // Sessions end once their clients are gone; every job record is freed then.
        for (int i = 0; i < 500 && (MwtpSessionCount() > 0 || MwtpJobCount() > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(MwtpSessionCount(), 0);
        EXPECT_EQ(MwtpJobCount(), 0);
        ShmUnlink(MWTP_CLIENT_LIST_NAME);
    }
    void SetScript(std::vector<std::pair<int, int>> s)
    {
        std::lock_guard<std::mutex> g(g_scriptMutex);
        g_script = std::move(s);
    }
};

TEST_F(MwtpServer, TwoOptionsOnOneKeepAliveConnection)
{
    Client c(port);
    for (int i = 0; i < 2; ++i) {
        c.Send("OPTIONS * MWTP/1.0\r\nuser-id: tester\r\n\r\n");
        std::vector<std::string> h = c.Head();
        ASSERT_EQ(h.size(), 6u);
        EXPECT_EQ(h[0], "MWTP/1.0 200 OK");
        EXPECT_EQ(h[1], "Server: ORVABOX/3.0.15-20");
        EXPECT_EQ(h[2], "X-Options: 2047");
        EXPECT_EQ(h[3], "Connection: Keep-Alive");
        EXPECT_EQ(h[4], "Content-Length: 0");
    }
    c.Send("options * mwtp/2.0\r\n\r\n");
    std::vector<std::string> h = c.Head();
    ASSERT_EQ(h.size(), 8u);
    EXPECT_EQ(h[0], "MWTP/2.0 200 OK");
    EXPECT_EQ(h[3], "X-MW-Version: 32");
    EXPECT_EQ(h[4], "X-MW-Options: 1");
    // The connection is counted once in the client list.
    const MwtpClientList* list = MwtpClientListView();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->rowCount, 1u);
    EXPECT_STREQ(list->rows[0].client, "tester");
    EXPECT_EQ(list->rows[0].service, 1u);
}

// A keep-alive connection that falls idle gives up its thread and waits in the
// listener core; its next request is served as before, and a stop ends it.
TEST_F(MwtpServer, IdleConnectionWaitsWithoutAThreadAndIsServedAgain)
{
    Client c(port);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(testenv::Eventually([] { return NetParkedCount() == 1; })) << "round " << i;
        c.Send("OPTIONS * MWTP/1.0\r\nuser-id: tester\r\n\r\n");
        std::vector<std::string> h = c.Head();
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(h[0], "MWTP/1.0 200 OK");
    }
    EXPECT_TRUE(testenv::Eventually([] { return NetParkedCount() == 1; }));
    MwtpStop();
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(testenv::Eventually([] { return MwtpSessionCount() == 0; }));
}

TEST_F(MwtpServer, ConnTypeOneClosesAfterTheAnswerAndIPv6Works)
{
    ProfileWriteInt("mwtp", "conntype", 1);
    Client c(port, true);
    c.Send("OPTIONS * MWTP/1.0\r\n\r\n");
    std::vector<std::string> h = c.Head();
    ASSERT_GE(h.size(), 4u);
    EXPECT_EQ(h[3], "Connection: Close");
    EXPECT_TRUE(c.Closed());
}

// The engine's events in the order it got them: (job id, code).
std::mutex g_eventsMutex;
std::vector<std::pair<int32_t, int32_t>> g_events;

int32_t RecordingEngine(int32_t id, int32_t code, int32_t value, int32_t length, void* data)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> g(g_eventsMutex);
        first = g_events.empty();
        g_events.emplace_back(id, code);
    }
    // The first ring takes a while, so the other sessions ring meanwhile and queue.
    if (first)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Engine(id, code, value, length, data);
}

// Ring, data and call of one job reach the dialog engine in a row, while other sessions
// ring at the same moment.
TEST_F(MwtpServer, RingDataAndCallOfAJobComeInARow)
{
    {
        std::lock_guard<std::mutex> g(g_eventsMutex);
        g_events.clear();
    }
    ASSERT_EQ(MwtpSetInfoCallback(RecordingEngine), 1);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<Client>(port));
    for (auto& c : clients)
        c->Send("SEND copyout.obd MWTP/1.1\r\nto: 0301234\r\n\r\n");
    for (auto& c : clients) {
        std::string l;
        while ((l = c->Line()).rfind("MWTP/1.1 1", 0) == 0) {
        }
        EXPECT_EQ(l, "MWTP/1.1 200 OK");
        c->Head();
    }
    std::lock_guard<std::mutex> g(g_eventsMutex);
    ASSERT_EQ(g_events.size(), 9u);
    for (size_t i = 0; i < g_events.size(); i += 3) {
        EXPECT_EQ(g_events[i].second, AUDIOCB_RING) << i;
        EXPECT_EQ(g_events[i + 1], std::make_pair(g_events[i].first, (int32_t)AUDIOCB_MWTP_DATA)) << i;
        EXPECT_EQ(g_events[i + 2], std::make_pair(g_events[i].first, (int32_t)AUDIOCB_CALL)) << i;
    }
}

TEST_F(MwtpServer, JobStreamsStatusAndEnds)
{
    SetScript({{30, 101}, {300, 103}, {300, 200}});
    Client c(port);
    c.Send("SEND copyout.obd MWTP/1.1\r\nto: 0301234\r\nContent-Length: 5\r\n\r\nHELLO");
    std::vector<std::string> lines;
    for (;;) {
        std::string l = c.Line();
        lines.push_back(l);
        if (l.rfind("MWTP/1.1 2", 0) == 0 || l == "<closed>" || l == "<timeout>")
            break;
    }
    std::vector<std::string> rest = c.Head();
    EXPECT_EQ(lines.back(), "MWTP/1.1 200 OK");
    std::vector<std::string> status;
    int continues = 0;
    for (const std::string& l : lines)
        if (l == "MWTP/1.1 100 Continue")
            ++continues;
        else
            status.push_back(l);
    EXPECT_EQ(status, (std::vector<std::string>{"MWTP/1.1 101 Dialing", "MWTP/1.1 103 Transmitting",
                                                "MWTP/1.1 200 OK"}));
    EXPECT_GE(continues, 3);  // 0.6 s at 100 times: the first after 10 ms, then every 100 ms
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[1], "Content-Length: 4");
    EXPECT_EQ(rest[2], "Content-Type: text/plain");
    EXPECT_EQ(c.Bytes(4), "done");
    // Keep-alive: the next request on the same connection.
    SetScript({{10, 602}});
    c.Send("SEND redial.obd MWTP/1.1\r\n\r\n");
    std::string l;
    while ((l = c.Line()) == "MWTP/1.1 100 Continue") {
    }
    EXPECT_EQ(l, "MWTP/1.1 602 Busy");
}

// A queued fax is stored before it is sent: on a full disk the client hears a
// server-side status to try again later, and no dialog is bothered.
TEST_F(MwtpServer, QueuedJobOnAFullDiskGets507)
{
    std::string folder = testenv::MakeTempDir("faxout-");
    SmallDisk disk;
    if (!disk.Make(folder, 2048))
        GTEST_SKIP() << "no user namespaces here for a file system of the test's own";
    ProfileWritePath("spool", "fax.out", disk.path.c_str());
    SetScript({{0, 210}});
    const std::string job = "SEND copyout.obd MWTP/2.0\r\nto: 0301234\r\nx-options: 32\r\nContent-Length: 5\r\n\r\nHELLO";
    auto answer = [&](Client& c) {
        c.Send(job);
        std::string l;
        while ((l = c.Line()).rfind("MWTP/2.0 1", 0) == 0) {
        }
        return l;
    };
    disk.Fill();
    {
        Client c(port);
        EXPECT_EQ(answer(c), "MWTP/2.0 507 Insufficient Storage");
        c.Head();
        EXPECT_TRUE(c.Closed());
    }
    EXPECT_EQ(g_rings.load(), 0);
    disk.Empty();
    {
        Client c(port);
        EXPECT_EQ(answer(c), "MWTP/2.0 210 Job queued");
        c.Head();
    }
    EXPECT_EQ(g_rings.load(), 1);
    ProfileWritePath("spool", "fax.out", "");
    disk.End();
    testenv::RemoveTree(folder);
}

TEST_F(MwtpServer, SilentJobGets408AndTheConnectionEnds)
{
    SetScript({{10, 101}, {2000, 200}});  // the dialog goes quiet for 200 s of protocol time
    Client c(port);
    c.Send("SEND copyout.obd MWTP/1.0\r\n\r\n");
    auto start = std::chrono::steady_clock::now();
    std::string l;
    while ((l = c.Line()) == "MWTP/1.0 100 Continue" || l == "MWTP/1.0 101 Dialing") {
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(l, "MWTP/1.0 408 Request timeout");
    EXPECT_GT(s, 0.55);
    EXPECT_LT(s, 1.9);
    c.Head();
    EXPECT_TRUE(c.Closed());
    // The dialog still writes into its record afterwards; it is freed when the
    // dialog lets go (checked in TearDown).
}

TEST_F(MwtpServer, RingAnswersAndRefusals)
{
    struct Row {
        int ring;
        int data;
        std::string target;
        std::string status;
        bool open;
    } rows[] = {
        {RING_BUSY, 0, "copyout.obd", "MWTP/1.0 601 Line unavailable", true},
        {RING_CALLBACK, 0, "redial.obd", "MWTP/1.0 200 OK", true},
        {RING_REFUSED, 0, "copyout.obd", "MWTP/1.0 503 Service Unavailable", false},
        {RING_IGNORE, 0, "copyout.obd", "MWTP/1.0 503 Service Unavailable", false},
        {4, -1, "copyout.obd", "MWTP/1.0 601 Line unavailable", true},
        {4, 0, "other.obd", "MWTP/1.0 400 Bad Request", false},
    };
    for (const Row& r : rows) {
        g_ringAnswer = r.ring;
        g_dataAnswer = r.data;
        Client c(port);
        c.Send("SEND " + r.target + " MWTP/1.0\r\n\r\n");
        std::vector<std::string> h = c.Head();
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(h[0], r.status) << r.ring;
        if (r.open) {
            c.Send("OPTIONS * MWTP/1.0\r\n\r\n");
            EXPECT_EQ(c.Line(), "MWTP/1.0 200 OK") << r.ring;
        } else {
            EXPECT_TRUE(c.Closed()) << r.ring;
        }
    }
}

TEST_F(MwtpServer, OversizeRequestsGet400AndClose)
{
    ProfileWriteInt("mwtp", "maxcontent", 1000);
    std::vector<std::string> requests = {
        "SEND copyout.obd MWTP/1.0\r\nfrom: " + std::string(128, 'f') + "\r\n\r\n",
        "SEND copyout.obd MWTP/1.0\r\nx-long: " + std::string(300, 'x') + "\r\n\r\n",
        "SEND " + std::string(300, 't') + " MWTP/1.0\r\n\r\n",
        "SEND copyout.obd MWTP/1.0\r\nContent-Length: 1001\r\n\r\n",
        "SEND copyout.obd MWTP/1.0\r\nContent-Length: 99999999999\r\n\r\n",
    };
    std::string many = "SEND copyout.obd MWTP/1.0\r\n";
    for (int i = 0; i < 150; ++i)
        many += "x-filler: 1\r\n";
    requests.push_back(many + "\r\n");
    for (const std::string& r : requests) {
        Client c(port);
        c.Send(r);
        // A request line too long to read gives no version: the answer is MWTP/0.9.
        std::string v = r.size() > 300 && r[5] == 't' ? "MWTP/0.9" : "MWTP/1.0";
        EXPECT_EQ(c.Line(), v + " 400 Bad Request") << r.substr(0, 40);
        c.Head();
        EXPECT_TRUE(c.Closed()) << r.substr(0, 40);
    }
    EXPECT_EQ(g_rings.load(), 0);  // none of them reached the dialogs
    // A header line of 256 characters is read; one more is too long.
    for (int n : {248, 249}) {
        Client c(port);
        c.Send("OPTIONS * MWTP/1.0\r\nx-long: " + std::string((size_t)n, 'x') + "\r\n\r\n");
        EXPECT_EQ(c.Line(), n == 248 ? "MWTP/1.0 200 OK" : "MWTP/1.0 400 Bad Request") << n;
    }
}

// Requests a client sends without waiting for the answers are answered in order: the
// bytes read along with one request (a body, the next request) are neither lost nor
// left waiting for bytes the client never sends again.
TEST_F(MwtpServer, PipelinedRequestsAreAnsweredInOrder)
{
    SetScript({{10, 101}, {20, 200}});
    Client c(port);
    // First all three in one receive; then a body longer than a receive takes, with the
    // next request behind it.
    const std::string big(6000, 'b');
    struct Round {
        std::string send, body, last;
    } rounds[] = {
        {"OPTIONS * MWTP/1.0\r\nuser-id: tester\r\n\r\n"
         "SEND copyout.obd MWTP/1.1\r\nto: 0301234\r\nContent-Length: 5\r\n\r\nHELLO"
         "OPTIONS * MWTP/2.0\r\n\r\n",
         "HELLO", "MWTP/2.0 200 OK"},
        {"SEND redial.obd MWTP/1.1\r\nContent-Length: 6000\r\n\r\n" + big + "OPTIONS * MWTP/1.0\r\n\r\n", big,
         "MWTP/1.0 200 OK"},
    };
    for (const Round& r : rounds) {
        c.Send(r.send);
        std::vector<std::string> h;
        if (r.body == "HELLO") {
            h = c.Head();
            ASSERT_FALSE(h.empty());
            EXPECT_EQ(h[0], "MWTP/1.0 200 OK");
        }
        std::string l;
        while ((l = c.Line()).rfind("MWTP/1.1 1", 0) == 0) {
        }
        EXPECT_EQ(l, "MWTP/1.1 200 OK");
        c.Head();
        EXPECT_EQ(c.Bytes(4), "done");
        {
            std::lock_guard<std::mutex> g(g_scriptMutex);
            EXPECT_EQ(g_lastBody, r.body);
        }
        h = c.Head();
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(h[0], r.last);
    }
}

// A request whose every byte comes in a segment of its own, CR and LF of each line
// apart, is read as one.
TEST_F(MwtpServer, RequestInSingleBytesIsServed)
{
    Client c(port);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char ch : std::string("OPTIONS * MWTP/1.0\r\nuser-id: tester\r\n\r\n")) {
        c.Send(std::string(1, ch));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a segment each
    }
    std::vector<std::string> h = c.Head();
    ASSERT_EQ(h.size(), 6u);
    EXPECT_EQ(h[0], "MWTP/1.0 200 OK");
}

// The same over TLS with openssl s_client, which sends all it reads in one record:
// the server's first read takes part of it and leaves the rest in the TLS session.
TEST_F(MwtpServer, PipelinedRequestsOverTls)
{
    std::string dir = testenv::ProgramFolder() + "pki/";
    ASSERT_EQ(testenv::ShellStatus("(" + testpki::Commands(dir, "TestCA") + ") >/dev/null 2>&1"), 0);
    MwtpStop();
    int sslport = testenv::FreePort();
    ProfileWriteString("mwtp", "usessl", "yes");
    ProfileWriteInt("mwtp", "sslport", sslport);
    ProfileWriteString("http", "certfile", (dir + "srv.crt").c_str());
    ProfileWriteString("http", "keyfile", (dir + "srv.key").c_str());
    ASSERT_EQ(MwtpStart(), 1);
    ProfileWriteString("mwtp", "usessl", "no");
    SetScript({{10, 101}, {20, 200}});
    // The last request is refused, and the connection ends with it.
    testenv::WriteFile(dir + "requests",
                       "OPTIONS * MWTP/1.0\r\n\r\n"
                       "SEND copyout.obd MWTP/1.1\r\nContent-Length: 6000\r\n\r\n" +
                           std::string(6000, 'b') +
                           "OPTIONS * MWTP/2.0\r\n\r\n"
                           "SEND other.obd MWTP/1.0\r\n\r\n");
    std::string out = testenv::Shell("timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(sslport) +
                                     " -quiet <" + dir + "requests 2>/dev/null");
    std::vector<std::string> status;
    for (size_t at = 0; (at = out.find("MWTP/", at)) != std::string::npos; ++at)
        status.push_back(out.substr(at, out.find("\r\n", at) - at));
    std::vector<std::string> want = {"MWTP/1.0 200 OK", "MWTP/1.1 200 OK", "MWTP/2.0 200 OK",
                                     "MWTP/1.0 400 Bad Request"};
    status.erase(std::remove_if(status.begin(), status.end(),
                                [](const std::string& l) { return l.rfind("MWTP/1.1 1", 0) == 0; }),
                 status.end());
    EXPECT_EQ(status, want) << out;
    std::lock_guard<std::mutex> g(g_scriptMutex);
    EXPECT_EQ(g_lastBody, std::string(6000, 'b'));
}

TEST_F(MwtpServer, ClientGoneDuringAJobFreesTheSession)
{
    SetScript({{10, 101}, {300, 200}});
    {
        Client c(port);
        c.Send("SEND copyout.obd MWTP/1.0\r\n\r\n");
        EXPECT_EQ(c.Line().substr(0, 11), "MWTP/1.0 10");  // a running status or a Continue
    }  // closed while the job runs; TearDown checks that session and job are gone
}

// Each connection ends before the next begins, so the server gives every one the same
// socket number: each client still gets a row of its own.
TEST_F(MwtpServer, LaterClientOnAReusedSocketGetsItsOwnRow)
{
    for (const char* id : {"first", "second", "third"}) {
        Client c(port);
        c.Send(std::string("OPTIONS * MWTP/1.0\r\nuser-id: ") + id + "\r\n\r\n");
        c.Head();
        shutdown(c.fd, SHUT_WR);
        EXPECT_TRUE(c.Closed());
        for (int i = 0; i < 500 && MwtpSessionCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(MwtpSessionCount(), 0);
    }
    const MwtpClientList* list = MwtpClientListView();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < list->rowCount; ++i)
        names.push_back(list->rows[i].client);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(MwtpClientCount(), 3);
}

// A wrong password, found by the dialog, makes the peer's next logins wait, on new
// connections as much as on the same one; only a job whose password the dialog
// checked and took ends the waits, not one answered before any check ("info").
TEST_F(MwtpServer, FailedLoginsMakeThePeersNextLoginsWait)
{
    LoginGuardReset();
    LoginGuardSetClock(guardclock::Now, guardclock::Sleep);
    {
        std::lock_guard<std::mutex> g(guardclock::mutex);
        guardclock::slept.clear();
    }
    auto job = [&](std::vector<std::pair<int, int>> script) {
        SetScript(script);
        Client c(port);
        c.Send("SEND copyout.obd MWTP/1.0\r\nuser: anna\r\npass: guess\r\n\r\n");
        std::string l;
        while ((l = c.Line()) == "MWTP/1.0 100 Continue") {
        }
        c.Head();
        return l;
    };
    EXPECT_EQ(job({{0, 401}}), "MWTP/1.0 401 Authorization required");
    EXPECT_EQ(job({{0, 401}}), "MWTP/1.0 401 Authorization required");
    EXPECT_EQ(job({{0, 403}}), "MWTP/1.0 403 Forbidden");
    EXPECT_EQ(job({{0, 200}}), "MWTP/1.0 200 OK");  // no password checked
    EXPECT_EQ(job({{0, 401}}), "MWTP/1.0 401 Authorization required");
    EXPECT_EQ(job({{0, kPasswordTaken}, {0, 200}}), "MWTP/1.0 200 OK");
    EXPECT_EQ(job({{0, 401}}), "MWTP/1.0 401 Authorization required");
    EXPECT_EQ(guardclock::Slept(), (std::vector<int64_t>{1000, 2000, 4000, 8000}));
    // A status query checks no password and never waits.
    Client c(port);
    c.Send("OPTIONS * MWTP/1.0\r\n\r\n");
    EXPECT_EQ(c.Head()[0], "MWTP/1.0 200 OK");
    LoginGuardSetClock(nullptr, nullptr);
    LoginGuardReset();
}

namespace frozen {
std::mutex mutex;
std::vector<int64_t> slept;
int64_t Now()
{
    return 7000000;
}
void Sleep(int64_t ms)
{
    std::lock_guard<std::mutex> g(mutex);
    slept.push_back(ms);
}
} // namespace frozen

// Wrong passwords sent at once on several connections by a peer the guard has no
// record of: the first is checked, the others queue behind it as failures in a row
// would (on a clock that stands still: turns 1, 3 and 7 s ahead).
TEST_F(MwtpServer, BurstOfWrongPasswordsQueuesFromTheFirstFailure)
{
    LoginGuardReset();
    LoginGuardSetClock(frozen::Now, frozen::Sleep);
    frozen::slept.clear();
    SetScript({{0, 401}});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back(new Client(port));
        clients.back()->Send("SEND copyout.obd MWTP/1.0\r\nuser: anna\r\npass: guess\r\n\r\n");
    }
    for (auto& c : clients) {
        std::string l;
        while ((l = c->Line()) == "MWTP/1.0 100 Continue") {
        }
        EXPECT_EQ(l, "MWTP/1.0 401 Authorization required");
    }
    std::vector<int64_t> slept;
    {
        std::lock_guard<std::mutex> g(frozen::mutex);
        slept = frozen::slept;
    }
    std::sort(slept.begin(), slept.end());
    EXPECT_EQ(slept, (std::vector<int64_t>{1000, 3000, 7000}));
    LoginGuardSetClock(nullptr, nullptr);
    LoginGuardReset();
}

// A client that half-closes its side after sending its job is gone for the session,
// but the dialog checks the password all the same: each such failure counts, and at
// once, not only when the dialog's slot lets go of the job.
TEST_F(MwtpServer, HalfClosedClientsFailedLoginsCount)
{
    LoginGuardReset();
    LoginGuardSetClock(guardclock::Now, guardclock::Sleep);
    {
        std::lock_guard<std::mutex> g(guardclock::mutex);
        guardclock::slept.clear();
    }
    // At the real pace: the session waits for the outcome as long as a job may stay
    // silent (60 s), far longer than the test gives the session to see the client go.
    MwtpSetTimeScale(1);
    struct Pace {
        ~Pace() { MwtpSetTimeScale(100); }
    } pace;
    g_letGo = false;
    SetScript({{0, kGate}, {0, 401}, {0, kHeld}});
    for (int i = 0; i < 3; ++i) {
        g_gateOpen = false;
        Client c(port);
        c.Send("SEND copyout.obd MWTP/1.0\r\nuser: anna\r\npass: guess\r\n\r\n");
        ASSERT_EQ(shutdown(c.fd, SHUT_WR), 0);
        // The dialog answers once the session had a moment to see the client go (the
        // session may close the connection then, or wait for the outcome).
        std::string l = c.Line(1000);
        g_gateOpen = true;
        while (l != "<closed>" && l != "<timeout>")
            l = c.Line();
        if (l == "<timeout>")
            l = c.Line();
        EXPECT_EQ(l, "<closed>");
    }
    // The next login waits as after three failures.
    SetScript({{0, 401}});
    Client c(port);
    c.Send("SEND copyout.obd MWTP/1.0\r\nuser: anna\r\npass: guess\r\n\r\n");
    std::string l;
    while ((l = c.Line()) == "MWTP/1.0 100 Continue") {
    }
    EXPECT_EQ(l, "MWTP/1.0 401 Authorization required");
    EXPECT_EQ(guardclock::Slept(), (std::vector<int64_t>{1000, 2000, 4000}));
    g_letGo = true;
    LoginGuardSetClock(nullptr, nullptr);
    LoginGuardReset();
}

// A peer that is not local gets its 403 at once, without sending anything, and the
// connection ends; a silent one is not parked like a client that was let in.
TEST_F(MwtpServer, NonLocalPeerIsRefusedBeforeItSendsAnything)
{
    // An own interface address counts as local only while it is in the local address
    // list; with the list emptied a connection from it stands for a foreign peer.
    NetAddress own[NET_LOCAL_MAX];
    int n = NetLocalAddresses(own, NET_LOCAL_MAX);
    in_addr ipv4{};
    for (int i = 0; i < n && !ipv4.s_addr; ++i)
        if (own[i].family == NET_FAMILY_IPV4)
            memcpy(&ipv4.s_addr, own[i].address, 4);
    if (!ipv4.s_addr)
        GTEST_SKIP() << "no IPv4 address besides loopback";
    ProfileWriteBool("mwtp", "acceptAll", 0);
    NetSetLocalAddressesForTest(nullptr, nullptr, 0);
    Client c(port, ipv4);
    std::vector<std::string> head = c.fd >= 0 ? c.Head(5000) : std::vector<std::string>{};
    NetLocalAddressesLog();  // the real list again
    ASSERT_GE(c.fd, 0);
    ASSERT_FALSE(head.empty());
    EXPECT_EQ(head[0], "MWTP/0.9 403 Forbidden");
    EXPECT_TRUE(c.Closed());
    EXPECT_EQ(g_rings.load(), 0);
}

TEST_F(MwtpServer, SessionCapAnswers503)
{
    ProfileWriteInt("mwtp", "maxsessions", 2);
    Client a(port), b(port);
    a.Send("OPTIONS * MWTP/1.0\r\n\r\n");
    b.Send("OPTIONS * MWTP/1.0\r\n\r\n");
    a.Head();
    b.Head();
    Client c(port);
    EXPECT_EQ(c.Line(), "MWTP/0.9 503 Service Unavailable");
    c.Head();
    EXPECT_TRUE(c.Closed());
}

// A port held by this program itself, as another program would hold it: the MWTP port
// in IPv4 (IPv6 still serves), MWTP/2's port (MWTP/2 then does not run and is not
// claimed) or its TLS port (its plain port serves). One line in the server log says it
// in plain words.
TEST_F(MwtpServer, PortHeldElsewhereIsOneLineInTheServerLog)
{
    // A certificate for the TLS port's case: without one MWTP/2 takes no TLS port.
    std::string dir = testenv::ProgramFolder() + "pki/";
    ASSERT_EQ(testenv::ShellStatus("(" + testpki::Commands(dir, "TestCA") + ") >/dev/null 2>&1"), 0);
    ProfileWriteString("http", "keyfile", (dir + "srv.key").c_str());
    struct Case {
        const char* section;
        const char* key;
        const char* line;  // before the holder
        const char* listening;
    } cases[] = {
        {"mwtp", "port", "MWTP error: unable to bind to port %d (ipv4): ", " (IPv6 only)\n"},
        {"mwtp2", "port", "MWTP/2.0 on port %d not started: ", " (compatibility mode)\n"},
        {"mwtp2", "sslport", "MWTP/2.0 on port %d not started: ", "\n"},
    };
    NetSetBindRetryLimit(200);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.section) + " " + k.key);
        MwtpStop();
        bool tls = strcmp(k.key, "sslport") == 0;
        ProfileWriteString("http", "certfile", tls ? (dir + "srv.crt").c_str() : "");
        int p = ProfileGetInt(k.section, k.key);
        int held = TcpListenOnce(NET_FAMILY_IPV4, (uint16_t)p);
        size_t before = testenv::LogText().size();
        ASSERT_EQ(MwtpStart(), 1);
        std::string log = testenv::LogText().substr(before);
        char line[128];
        snprintf(line, sizeof line, k.line, p);
        EXPECT_EQ(testenv::CountOf(log, std::string(line) + "address in use by " + SelfHolder() + "\n"), 1u)
            << log;
        // The plain port's line names it, and the family that failed is not said to listen.
        EXPECT_NE(log.find("MWTP/2.0 service listening on port " + std::to_string(port) + k.listening),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("WSA"), std::string::npos) << log;
        Client c(port, true);
        c.Send("OPTIONS * MWTP/1.0\r\n\r\n");
        EXPECT_EQ(c.Line(), "MWTP/1.0 200 OK");
        close(held);
    }
    NetSetBindRetryLimit(5000);
}

// The MWTP port held in both families: no socket port serves, and MWTP/2 on its own free
// port serves all the same, until the server stops.
TEST_F(MwtpServer, Mwtp2ServesWhileTheMwtpPortIsHeld)
{
    MwtpStop();
    int held4 = TcpListenOnce(NET_FAMILY_IPV4, (uint16_t)port);
    int held6 = TcpListenOnce(NET_FAMILY_IPV6, (uint16_t)port);  // -1 without IPv6: not served either
    ASSERT_GE(held4, 0);
    int p2 = ProfileGetInt("mwtp2", "port");
    std::string options = "curl -s -i --max-time 20 -X OPTIONS http://127.0.0.1:" + std::to_string(p2) + "/ 2>&1";
    NetSetBindRetryLimit(200);
    size_t before = testenv::LogText().size();
    EXPECT_EQ(MwtpStart(), 0);
    NetSetBindRetryLimit(5000);
    std::string log = testenv::LogText().substr(before);
    EXPECT_NE(log.find("MWTP error: can't open port(s)"), std::string::npos) << log;
    EXPECT_EQ(log.find("not started"), std::string::npos) << log;
    std::string out = testenv::Shell(options);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "HTTP/1.1 200 OK\r\n") << out << log;
    close(held4);
    if (held6 >= 0)
        close(held6);
    // The stop ends it too and lets its port go.
    MwtpStop();
    int again = TcpListenOnce(NET_FAMILY_IPV4, (uint16_t)p2);
    EXPECT_GE(again, 0);
    if (again >= 0)
        close(again);
    ASSERT_EQ(MwtpStart(), 1);
}

// No thread for the accept loops: the system's error after "MWTP error:".
TEST_F(MwtpServer, AcceptThreadThatCannotStartIsLogged)
{
    MwtpStop();
    NetListenFailThreadsForTest(1);
    size_t before = testenv::LogText().size();
    EXPECT_EQ(MwtpStart(), 0);
    NetListenFailThreadsForTest(0);
    std::string log = testenv::LogText().substr(before);
    EXPECT_EQ(testenv::CountOf(log, "MWTP error: " + std::to_string(EAGAIN) + " " + strerror(EAGAIN) + "\n"), 2u)
        << log;
    EXPECT_NE(log.find("MWTP error: can't open port(s)"), std::string::npos) << log;
    EXPECT_EQ(MwtpIsRunning(), 0);
}

TEST_F(MwtpServer, InternalRequestAnswers)
{
    struct Row {
        int ring;
        int data;
        int result;
    } rows[] = {{4, 0, 0}, {RING_BUSY, 0, 601}, {RING_REFUSED, 0, 503}, {RING_CALLBACK, 0, 200},
                {RING_IGNORE, 0, 503}, {2, 0, 503}, {4, -1, 601}};
    SetScript({{0, 200}});
    for (const Row& r : rows) {
        g_ringAnswer = r.ring;
        g_dataAnswer = r.data;
        MwtpJob* job = (MwtpJob*)calloc(1, sizeof(MwtpJob));
        job->options = 0x20;
        EXPECT_EQ(MwtpInternalRequest("outtray.obd", "copyout.obd", job), r.result) << r.ring;
    }
}

} // namespace

// Stopped and started again in one process, the server accepts on both families, and
// with no client its accept loops sleep instead of spinning on the earlier stop.
TEST_F(MwtpServer, RestartedServerAcceptsAndSleepsWhenIdle)
{
    MwtpStop();
    ASSERT_EQ(MwtpStart(), 1);
    for (bool v6 : {false, true}) {
        Client c(port, v6);
        c.Send("OPTIONS * MWTP/1.0\r\n\r\n");
        std::vector<std::string> h = c.Head();
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(h[0], "MWTP/1.0 200 OK");
    }
    for (int i = 0; i < 500 && MwtpSessionCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(MwtpSessionCount(), 0);
    EXPECT_LT(testenv::ProcessCpuMsOver(300), 100.0);
}
