// The listener core with a small service of the test's own: a session greets with "hi"
// and waits for its client to close. Ports are held by a real second program
// (python3) to show what the log says about them.
#include "testenv.h"
#include "net/listener.h"
#include "net/netsocket.h"
#include "stopsignal.h"
#include "thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::atomic<int> g_running{0};
StopSignal g_stop;
std::atomic<int> g_sessions{0};
std::atomic<int> g_cap{0};

int Cap()
{
    return g_cap.load();
}

void Refuse(int sock, int)
{
    (void)!send(sock, "busy\r\n", 6, MSG_NOSIGNAL);
}

uint32_t AcceptThread(void* start)
{
    return NetAcceptLoop(start);
}

void* NewSession(int sock, int tls, void*)
{
    return NetSessionStartNew(sock, tls, nullptr);
}

void Session(void* record)
{
    NetSessionStart* start = (NetSessionStart*)record;
    int sock = start->sock;
    delete start;
    (void)!send(sock, "hi\r\n", 4, MSG_NOSIGNAL);
    char c;
    pollfd p{sock, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && recv(sock, &c, 1, 0) > 0) {
    }
    close(sock);
    g_sessions--;
}

const NetService kTest = {
    "Test error", 0, 1, &g_running, &g_stop, nullptr, nullptr, &g_sessions, Cap, Refuse,
    AcceptThread, NewSession, Session, NetSessionStartFree, nullptr, nullptr,
};

// Waits up to 10 s for the sessions to end; whether they did.
bool SessionsEnded()
{
    for (int i = 0; i < 1000 && g_sessions.load() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_sessions.load() == 0;
}

// The first line a server sends on a new connection; "" when none comes.
std::string Greeting(int port, bool v6, int* fd = nullptr)
{
    int s = testenv::ConnectLoopback(port, v6);
    if (s < 0)
        return "<refused>";
    std::string text;
    pollfd p{s, POLLIN, 0};
    char buf[64];
    while (text.find("\r\n") == std::string::npos && poll(&p, 1, 5000) > 0) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    if (fd)
        *fd = s;
    else
        close(s);
    return text;
}

// Whether the port's holders in the family name the process.
bool Holds(pid_t pid, int port, uint32_t family)
{
    char text[256];
    NetPortHolders((uint16_t)port, family, text, sizeof text);
    return strstr(text, ("(pid " + std::to_string(pid) + ")").c_str()) != nullptr;
}

// A second program holding the port in the families named ("4", "6" or "46", or "d" for
// one IPv6 socket that takes IPv4 too); it is ready once the system shows its listeners. As the form "fork" it then forks a child
// that keeps the sockets too; as "thread" the sockets are opened by a second thread and
// the program's first thread ends. Its own process group, so the end takes both.
struct Holder {
    pid_t pid = -1;
    Holder(int port, const char* families, const char* form = "")
    {
        const char* script =
            "import ctypes, os, socket, sys, threading, time\n"
            "port = int(sys.argv[1])\n"
            "held = []\n"
            "def hold():\n"
            "    if '4' in sys.argv[2]:\n"
            "        s = socket.socket(socket.AF_INET)\n"
            "        s.bind(('0.0.0.0', port)); s.listen(); held.append(s)\n"
            "    if '6' in sys.argv[2]:\n"
            "        s = socket.socket(socket.AF_INET6)\n"
            "        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
            "        s.bind(('::', port)); s.listen(); held.append(s)\n"
            "    if 'd' in sys.argv[2]:\n"
            "        s = socket.socket(socket.AF_INET6)\n"
            "        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
            "        s.bind(('::', port)); s.listen(); held.append(s)\n"
            "    if sys.argv[3] == 'thread':\n"
            "        time.sleep(120)\n"
            "if sys.argv[3] == 'thread':\n"
            "    threading.Thread(target=hold).start()\n"
            "    ctypes.CDLL(None).pthread_exit(None)\n"
            "hold()\n"
            "if sys.argv[3] == 'fork' and os.fork() == 0:\n"
            "    time.sleep(120); os._exit(0)\n"
            "time.sleep(120)\n";
        std::string p = std::to_string(port);
        char* argv[] = {(char*)"python3", (char*)"-S", (char*)"-c", (char*)script, (char*)p.c_str(),
                        (char*)families, (char*)form, nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawnp(&pid, "python3", nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            pid = -1;
            return;
        }
        auto ready = [&] {
            return (!strchr(families, '4') || Holds(pid, port, NET_FAMILY_IPV4)) &&
                   (!strchr(families, '6') || Holds(pid, port, NET_FAMILY_IPV6)) &&
                   (!strchr(families, 'd') || Holds(pid, port, 0));
        };
        for (int i = 0; i < 1000 && !ready(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(ready()) << "the holder did not start";
    }
    ~Holder()
    {
        if (pid > 0) {
            kill(-pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Listener : ::testing::Test {
    int port = 0;
    ThreadHandle* threads[2] = {nullptr, nullptr};
    static void SetUpTestSuite() { NetSetBindRetryLimit(200); }
    void SetUp() override
    {
        port = testenv::FreePort();
        g_stop.Reset();
        g_running = 1;
        g_cap = 0;
    }
    void TearDown() override
    {
        g_running = 0;
        g_stop.Raise();
        for (ThreadHandle*& t : threads) {
            NetAcceptThreadEnd(t);
            t = nullptr;
        }
        EXPECT_TRUE(SessionsEnded());
        NetListenFailThreadsForTest(0);
    }
};

}  // namespace

TEST_F(Listener, ServesBothFamiliesUpToTheCapAndStops)
{
    ASSERT_EQ(NetListen(&kTest, nullptr, (uint16_t)port, NET_LISTEN_BOTH, 0, threads), 2);
    EXPECT_EQ(Greeting(port, false), "hi\r\n");
    EXPECT_EQ(Greeting(port, true), "hi\r\n");

    // Over the cap a connection gets the refusal and is closed; a place freed is taken.
    EXPECT_TRUE(SessionsEnded());
    g_cap = 1;
    int first = -1;
    EXPECT_EQ(Greeting(port, false, &first), "hi\r\n");
    EXPECT_EQ(Greeting(port, true), "busy\r\n");
    EXPECT_EQ(g_sessions.load(), 1);
    close(first);
    EXPECT_TRUE(SessionsEnded());
    EXPECT_EQ(Greeting(port, true), "hi\r\n");

    // The stop ends the accept threads at once and closes the listeners.
    g_running = 0;
    g_stop.Raise();
    for (ThreadHandle*& t : threads) {
        EXPECT_EQ(ThreadWaitEnd(t, 2000), 1);
        NetAcceptThreadEnd(t);
        t = nullptr;
    }
    EXPECT_EQ(Greeting(port, false), "<refused>");
    EXPECT_EQ(Greeting(port, true), "<refused>");
}

TEST_F(Listener, PortHeldByAnotherProgramIsOneLineNamingIt)
{
    struct Case {
        const char* held;
        uint32_t listen;
        int listening;
        const char* families;
    } cases[] = {
        {"4", NET_LISTEN_BOTH, 1, "ipv4"},
        {"6", NET_LISTEN_BOTH, 1, "ipv6"},
        {"46", NET_LISTEN_BOTH, 0, "ipv4, ipv6"},
        // An IPv6 socket that takes IPv4 too holds the port of an IPv4-only service.
        {"d", NET_LISTEN_IPV4, 0, "ipv4"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.held);
        port = testenv::FreePort();
        Holder holder(port, k.held);
        ASSERT_GT(holder.pid, 0);
        size_t before = testenv::LogText().size();
        EXPECT_EQ(NetListen(&kTest, nullptr, (uint16_t)port, k.listen, 0, threads), k.listening);
        std::string log = testenv::LogText().substr(before);
        std::string line = "Test error: unable to bind to port " + std::to_string(port) + " (" +
                           k.families + "): address in use by python3 (pid " +
                           std::to_string(holder.pid) + ")\n";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(testenv::CountOf(log, "error"), 1u) << log;
        EXPECT_EQ(log.find("WSA"), std::string::npos) << log;
        // The family that was free is served by us, the other stays the holder's.
        if (!strchr(k.held, '4') && !strchr(k.held, 'd')) {
            EXPECT_EQ(Greeting(port, false), "hi\r\n");
        }
        if (!strchr(k.held, '6') && !strchr(k.held, 'd')) {
            EXPECT_EQ(Greeting(port, true), "hi\r\n");
        }
        g_running = 0;
        g_stop.Raise();
        for (ThreadHandle*& t : threads) {
            NetAcceptThreadEnd(t);
            t = nullptr;
        }
        g_stop.Reset();
        g_running = 1;
    }
}

TEST_F(Listener, HoldersAreFoundOnlyForListeningPorts)
{
    char text[256];
    EXPECT_EQ(NetPortHolders((uint16_t)port, 0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    Holder holder(port, "6");
    ASSERT_GT(holder.pid, 0);
    EXPECT_GT(NetPortHolders((uint16_t)port, 0, text, sizeof text), 0u);
    EXPECT_EQ(std::string(text), "python3 (pid " + std::to_string(holder.pid) + ")");
    // Asked for the other family, the port has no holder.
    EXPECT_EQ(NetPortHolders((uint16_t)port, NET_FAMILY_IPV4, text, sizeof text), 0u);
    EXPECT_GT(NetPortHolders((uint16_t)port, NET_FAMILY_IPV6, text, sizeof text), 0u);
}

// The holder is named by the pid of the program that opened the socket, whichever
// thread holds it: not by the children it forked (for a moment before they start a
// program of their own, they hold its sockets too and are gone when the line is read).
TEST_F(Listener, HolderIsTheProgramThatOpenedTheSocket)
{
    for (const char* form : {"fork", "thread"}) {
        SCOPED_TRACE(form);
        port = testenv::FreePort();
        Holder holder(port, "4", form);
        ASSERT_GT(holder.pid, 0);
        char text[256];
        NetPortHolders((uint16_t)port, 0, text, sizeof text);
        EXPECT_EQ(std::string(text), "python3 (pid " + std::to_string(holder.pid) + ")");
    }
}

// A server in a pid namespace of its own that sees the /proc of the outer one (entered
// without mounting its own) names the holder by the pid it and its operator see.
TEST(ListenerPidNamespace, HolderIsNamedByThePidSeenHere)
{
    if (!getenv("ORVA_LISTENER_PIDNS")) {
        if (testenv::ShellStatus("unshare -rpf true 2>/dev/null") != 0)
            GTEST_SKIP() << "pid namespaces are not available here (unshare -rpf failed)";
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        int rc = -1;
        std::string out = testenv::Shell(std::string("ORVA_LISTENER_PIDNS=1 timeout 60 unshare -rpf ") + self +
                                             " --gtest_filter=ListenerPidNamespace.HolderIsNamedByThePidSeenHere 2>&1",
                                         &rc);
        EXPECT_EQ(rc, 0) << out;
        return;
    }
    int port = testenv::FreePort();
    Holder holder(port, "4");
    ASSERT_GT(holder.pid, 0);
    char text[256];
    NetPortHolders((uint16_t)port, 0, text, sizeof text);
    EXPECT_EQ(std::string(text), "python3 (pid " + std::to_string(holder.pid) + ")");
}

TEST_F(Listener, AcceptThreadThatCannotStartLogsTheSystemError)
{
    NetListenFailThreadsForTest(1);
    size_t before = testenv::LogText().size();
    EXPECT_EQ(NetListen(&kTest, nullptr, (uint16_t)port, NET_LISTEN_BOTH, 0, threads), 0);
    EXPECT_EQ(threads[0], nullptr);
    EXPECT_EQ(threads[1], nullptr);
    std::string log = testenv::LogText().substr(before);
    EXPECT_EQ(testenv::CountOf(log, "Test error: " + std::to_string(EAGAIN) + " " + strerror(EAGAIN)), 2u)
        << log;
    // The sockets went with the threads: the port is free again.
    int s = TcpListenOnce(NET_FAMILY_IPV4, (uint16_t)port);
    EXPECT_GE(s, 0);
    close(s);
}

// A parked connection costs no thread: it comes back on a thread of its own when data
// arrives or the peer hangs up (ready 1), and ends (ready 0) at its time-out or when its
// service ends every connection it parked.
namespace {
std::atomic<int> g_resumedReady{0}, g_resumedIdle{0};
void CountResume(void*, int ready)
{
    (ready ? g_resumedReady : g_resumedIdle)++;
}
}  // namespace

TEST(ParkedConnections, ComeBackOnDataHangUpTimeOutAndEnd)
{
    g_resumedReady = g_resumedIdle = 0;
    int data[2], hangUp[2], idle[2], ended[2];
    for (int* p : {data, hangUp, idle, ended})
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    ASSERT_EQ(NetPark(data[0], 60000, CountResume, nullptr), 1);
    ASSERT_EQ(NetPark(data[0], 60000, CountResume, nullptr), 0);  // parked already
    ASSERT_EQ(NetPark(hangUp[0], 60000, CountResume, nullptr), 1);
    ASSERT_EQ(NetPark(idle[0], 50, CountResume, nullptr), 1);
    EXPECT_TRUE(testenv::Eventually([] { return g_resumedIdle.load() == 1; }));  // the short time-out
    EXPECT_EQ(g_resumedReady.load(), 0);
    ASSERT_EQ(send(data[1], "x", 1, MSG_NOSIGNAL), 1);
    close(hangUp[1]);
    EXPECT_TRUE(testenv::Eventually([] { return g_resumedReady.load() == 2; }));
    ASSERT_EQ(NetPark(ended[0], 60000, CountResume, nullptr), 1);
    EXPECT_EQ(NetParkedCount(), 1);
    EXPECT_EQ(NetParkEnd(CountResume), 1);
    EXPECT_TRUE(testenv::Eventually([] { return g_resumedIdle.load() == 2; }));
    EXPECT_EQ(NetParkedCount(), 0);
    EXPECT_EQ(g_resumedReady.load(), 2);
    for (int* p : {data, idle, ended}) {
        close(p[0]);
        close(p[1]);
    }
    close(hangUp[0]);
}

// A session that parks its connection at once; the connection comes back on a worker
// that answers with the thread it runs on.
namespace {
std::atomic<pid_t> g_parkedOn{0};

void AnswerResumed(void* record, int ready)
{
    int sock = (int)(intptr_t)record;
    if (ready) {
        std::string text = std::to_string(gettid()) + "\r\n";
        (void)!send(sock, text.data(), text.size(), MSG_NOSIGNAL);
    }
    close(sock);
    g_sessions--;
}

void ParkingSession(void* record)
{
    NetSessionStart* start = (NetSessionStart*)record;
    int sock = start->sock;
    delete start;
    g_parkedOn = gettid();
    (void)!send(sock, "hi\r\n", 4, MSG_NOSIGNAL);
    if (!NetPark(sock, 60000, AnswerResumed, (void*)(intptr_t)sock))
        AnswerResumed((void*)(intptr_t)sock, 0);
}

const NetService kParking = {
    "Test error", 0, 1, &g_running, &g_stop, nullptr, nullptr, &g_sessions, nullptr, nullptr,
    AcceptThread, NewSession, ParkingSession, NetSessionStartFree, nullptr, nullptr,
};
}  // namespace

// The thread of a connection that parked waits for connections coming back instead of
// ending, so the one coming back runs on it: no thread is made for it.
TEST_F(Listener, ParkedConnectionComesBackOnTheThreadThatParkedIt)
{
    ASSERT_EQ(NetListen(&kParking, nullptr, (uint16_t)port, NET_LISTEN_IPV4, 0, threads), 1);
    int s = -1;
    ASSERT_EQ(Greeting(port, false, &s), "hi\r\n");
    ASSERT_TRUE(testenv::Eventually([] { return NetParkedCount() == 1; }));
    ASSERT_EQ(send(s, "x", 1, MSG_NOSIGNAL), 1);
    std::string text;
    pollfd p{s, POLLIN, 0};
    char buf[64];
    while (text.find("\r\n") == std::string::npos && poll(&p, 1, 10000) > 0) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(s);
    EXPECT_EQ(text, std::to_string(g_parkedOn.load()) + "\r\n");
}
