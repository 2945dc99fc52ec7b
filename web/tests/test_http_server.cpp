// The web server in this process, reached over loopback by curl, Python's http.client
// and a plain client.
#include "testenv.h"
#include "testpki.h"
#include "helper_http.h"
#include "net/firewall.h"
#include "web/http_server.h"
#include "web/httputil.h"
#include "net/listener.h"
#include "net/netsocket.h"
#include "profile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace httptest;

namespace {

bool WaitFor(const std::function<bool()>& done, int ms = 10000)
{
    return testenv::Eventually(done, ms);
}

std::string Get(int port, const std::string& path, const std::string& headers = "")
{
    Raw c(port);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
    return c.Response();
}

std::string Get6(int port, const std::string& path)
{
    Raw c(port, true);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return c.Response();
}

int StatusOf(const std::string& response)
{
    return response.size() > 12 ? atoi(response.c_str() + 9) : 0;
}

std::string BodyOf(const std::string& response)
{
    size_t p = response.find("\r\n\r\n");
    return p == std::string::npos ? "" : response.substr(p + 4);
}

// This program as the holder of a port shows it: "name (pid N)".
std::string SelfHolder()
{
    std::string name = testenv::ReadFile("/proc/self/comm");
    return name.substr(0, name.find('\n')) + " (pid " + std::to_string(getpid()) + ")";
}

struct HttpServer : ::testing::Test {
    std::string www;
    int port = 0;
    static void SetUpTestSuite()
    {
        testenv::ProgramFolder("httpsrv-");
        NetSetBindRetryLimit(200);
    }
    void SetUp() override
    {
        ResetProfiles();
        www = testenv::MakeTempDir("www-");
        port = LowFreePort();
        ASSERT_NE(port, 0);
        WriteHost(0, www, port);
        testenv::WriteFile(www + "a.txt", "hello\n");
        testenv::WriteFile(www + "index.html", "<p>root</p>");
    }
    void TearDown() override
    {
        HttpStop();
        HttpSetSysServer(nullptr);
        EXPECT_TRUE(WaitFor([] { return HttpConnectionCount() == 0; }));
        HttpSetTimeouts(nullptr);
        HttpSetBodyLimit(0);
        HttpSetConnectionLimit(0);
        testenv::RemoveTree(www);
    }
    std::string Bytes(size_t n)
    {
        std::string s(n, 'x');
        for (size_t i = 0; i < n; i++)
            s[i] = (char)('a' + i % 26);
        return s;
    }
};

}  // namespace

TEST_F(HttpServer, OfflineStartsNothing)
{
    ProfileWriteBool("http", "online", 0);
    size_t before = testenv::LogText().size();
    EXPECT_EQ(HttpStart(), 1);
    EXPECT_EQ(HttpIsRunning(), 0);
    EXPECT_EQ(Raw(port).fd, -1);
    EXPECT_EQ(testenv::LogText().find("HTTP", before), std::string::npos);
    EXPECT_EQ(HttpStop(), 1);
}

TEST_F(HttpServer, StaticFilesFramedForHttpClientAndCurl)
{
    testenv::WriteFile(www + "big.bin", Bytes(300000));
    mkdir((www + "x").c_str(), 0755);
    testenv::WriteFile(www + "x/index.html", "<p>x</p>");
    testenv::WriteFile(www + "%20.txt", "percent");
    ASSERT_EQ(HttpStart(), 1);
    EXPECT_NE(testenv::LogText().find("HTTP server listening on port " + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_NE(testenv::LogText().find("HTTP interface started"), std::string::npos);

    // Python's http.client on one kept-alive connection: any framing fault raises.
    std::string py =
        "import http.client\n"
        "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) + ", timeout=10)\n"
        "for path in ['/a.txt', '/big.bin', '/x/', '/', '/%20.txt', '/big.bin']:\n"
        "    c.request('GET', path)\n"
        "    r = c.getresponse()\n"
        "    b = r.read()\n"
        "    print(path, r.status, r.getheader('Content-Type'), r.getheader('Content-Length'), len(b),\n"
        "          r.getheader('Connection'), r.version)\n"
        "    assert r.getheader('Last-Modified') and r.getheader('Expires') and r.getheader('Date')\n"
        "    assert r.getheader('Server') == 'ORVABOX/3.0.15-20'\n"
        "print('sock', c.sock is not None)\n";
    int rc = -1;
    std::string out = Python(py, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("/a.txt 200 text/plain; charset=UTF-8 6 6 keep-alive 11"), std::string::npos) << out;
    EXPECT_NE(out.find("/big.bin 200 application/octet-stream; charset=UTF-8 300000 300000"), std::string::npos) << out;
    EXPECT_NE(out.find("/x/ 200 text/html; charset=UTF-8 8 8"), std::string::npos) << out;
    EXPECT_NE(out.find("/ 200 text/html; charset=UTF-8 11 11"), std::string::npos) << out;
    EXPECT_NE(out.find("/%20.txt 200 text/plain; charset=UTF-8 7 7"), std::string::npos) << out;
    EXPECT_NE(out.find("sock True"), std::string::npos) << out;

    // curl reuses the connection for a second URL, over IPv4 and IPv6, and with
    // --http1.0 gets a closing answer.
    std::string u = "http://127.0.0.1:" + std::to_string(port);
    out = testenv::Shell("curl -sS -v " + u + "/a.txt " + u + "/big.bin -o /dev/null -o /dev/null 2>&1");
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    EXPECT_EQ(testenv::Shell("curl -sS -g 'http://[::1]:" + std::to_string(port) + "/a.txt'"), "hello\n");
    out = testenv::Shell("curl -sS -v --http1.0 " + u + "/a.txt 2>&1");
    EXPECT_NE(out.find("< Connection: close"), std::string::npos) << out;
    EXPECT_NE(out.find("hello"), std::string::npos);
}

TEST_F(HttpServer, KeepAliveRulesAndHttp10)
{
    HttpTimeouts t = {400, 10000, 100000, 100000, 100000, 30000};
    HttpSetTimeouts(&t);
    ASSERT_EQ(HttpStart(), 1);
    {
        // Two requests on one connection; silence after the second closes it quietly.
        Raw c(port);
        c.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string r = c.Response();
        EXPECT_EQ(StatusOf(r), 200);
        EXPECT_NE(r.find("Connection: keep-alive\r\n"), std::string::npos);
        c.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        r = c.Response();
        EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(c.ClosedQuietly());
    }
    {
        // Between requests the connection waits without a thread of its own, and comes
        // back for the next request; silence still ends it after the request-line wait.
        Raw c(port);
        for (int i = 0; i < 3; i++) {
            c.Send("GET /a.txt HTTP/1.1\r\n\r\n");
            EXPECT_EQ(BodyOf(c.Response()), "hello\n") << i;
            EXPECT_TRUE(WaitFor([] { return HttpWaitingCount() == 1; })) << i;
            // The first block's connection is counted until its worker, at idle
            // priority, gets past its close.
            EXPECT_TRUE(WaitFor([] { return HttpConnectionCount() == 1; })) << i;
        }
        EXPECT_TRUE(c.ClosedQuietly(30000));  // after the request-line wait, no output
        EXPECT_TRUE(WaitFor([] { return HttpWaitingCount() == 0 && HttpConnectionCount() == 0; }));
    }
    {
        // HTTP/1.0 closes unless it asks to keep the connection.
        Raw c(port);
        c.Send("GET /a.txt HTTP/1.0\r\n\r\n");
        EXPECT_NE(c.Response().find("Connection: close"), std::string::npos);
        EXPECT_TRUE(c.ClosedQuietly());
        Raw k(port);
        k.Send("GET /a.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
        EXPECT_NE(k.Response().find("Connection: keep-alive"), std::string::npos);
        k.Send("GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(StatusOf(k.Response()), 200);
    }
    {
        // A request split across many small packets, and the next request sent along
        // with a body, are both taken whole.
        Raw c(port);
        std::string req = "POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nABCDEGET /a.txt HTTP/1.1\r\n\r\n";
        for (char ch : req.substr(0, 20))
            c.Send(std::string(1, ch));
        c.Send(req.substr(20));
        EXPECT_EQ(StatusOf(c.Response()), 200);
        EXPECT_EQ(BodyOf(c.Response()), "hello\n");
    }
}

TEST_F(HttpServer, ManyKeptAliveClientsGetEveryAnswerInOrder)
{
    // Requests alone, two at once and in pieces, from many connections: every answer
    // comes, whole and in order, and the connections come back to wait each time.
    for (int i = 0; i < 8; i++)
        testenv::WriteFile(www + "f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    ASSERT_EQ(HttpStart(), 1);
    const int kClients = 16, kRounds = 300;
    std::atomic<int> wrong{0};
    std::vector<std::unique_ptr<Raw>> conns;
    for (int t = 0; t < kClients; t++) {
        conns.push_back(std::make_unique<Raw>(port));
        int one = 1;  // pieces go out at once, not after the server's delayed ACK
        setsockopt(conns.back()->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; t++)
        clients.emplace_back([&, t] {
            Raw& c = *conns[t];
            auto request = [](int n) { return "GET /f" + std::to_string(n % 8) + ".txt HTTP/1.1\r\nHost: x\r\n\r\n"; };
            auto expect = [&](int n) {
                std::string r = c.Response(testenv::kPatienceMs);
                if (BodyOf(r) != "file " + std::to_string(n % 8) + "\n")
                    wrong++;
            };
            for (int i = 0; i < kRounds && wrong.load() == 0; i++) {
                int n = t + i;
                switch (i % 10) {
                case 0:
                    c.Send(request(n));
                    expect(n);
                    break;
                case 1:
                    c.Send(request(n) + request(n + 1));
                    expect(n);
                    expect(n + 1);
                    break;
                default: {
                    std::string r = request(n);
                    c.Send(r.substr(0, 9));
                    std::this_thread::yield();
                    c.Send(r.substr(9));
                    expect(n);
                }
                }
            }
        });
    for (std::thread& c : clients)
        c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(WaitFor([&] { return HttpWaitingCount() == kClients; }));
}

TEST_F(HttpServer, PathsStayInsideTheDocumentRoot)
{
    std::string outside = testenv::MakeTempDir("outside-");
    testenv::WriteFile(outside + "secret.txt", "secret");
    mkdir((www + "sub").c_str(), 0755);
    testenv::WriteFile(www + "sub/.hidden", "hidden");
    testenv::WriteFile(www + ".htaccess", "AddDefaultCharset ISO-8859-1\n");
    ASSERT_EQ(symlink((outside + "secret.txt").c_str(), (www + "link.txt").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", (www + "inner.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((www + "pipe.txt").c_str(), 0600), 0);
    ASSERT_EQ(HttpStart(), 1);
    const std::pair<std::string, int> rows[] = {
        {"/a.txt", 200},        {"/inner.txt", 200},    {"/a/../a.txt", 404},
        {"/./a.txt", 404},      {"/.htaccess", 404},    {"/sub/.hidden", 404},
        {"/link.txt", 404},     {"/sub", 404},          {"/pipe.txt", 404},
        {"/missing.txt", 404},  {"/a%00.txt", 404},     {"/a\\b", 400},
        {"/a\x01.txt", 400},    {"a.txt", 400},         {"/a.txt?x=1#f", 200},
    };
    for (auto& [path, status] : rows) {
        std::string r = Get(port, path);
        EXPECT_EQ(StatusOf(r), status) << path << "\n" << r;
        EXPECT_EQ(r.find("secret"), std::string::npos);
        EXPECT_EQ(r.find("hidden"), std::string::npos);
    }
    EXPECT_NE(Get(port, "/a.txt").find("Content-Type: text/plain; charset=ISO-8859-1\r\n"), std::string::npos);
    // A NUL byte inside the request line.
    Raw c(port);
    c.Send(std::string("GET /a.txt\0x HTTP/1.1\r\n\r\n", 24));
    EXPECT_EQ(StatusOf(c.Response()), 400);
    testenv::RemoveTree(outside);
}

TEST_F(HttpServer, ErrorAnswersCloseTheConnection)
{
    HttpSetBodyLimit(1000);
    ASSERT_EQ(HttpStart(), 1);
    std::string many;
    for (int i = 0; i < 101; i++)
        many += "X-H" + std::to_string(i) + ": v\r\n";
    const std::pair<std::string, int> rows[] = {
        {"HEAD /a.txt HTTP/1.1\r\n\r\n", 405},
        {"get /a.txt HTTP/1.1\r\n\r\n", 405},
        {"PUT /a.txt HTTP/1.1\r\n\r\n", 405},
        {"GET\r\n\r\n", 400},
        {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", 400},
        {"GET /a.txt HTTP/1.1\r\nX: " + std::string(5000, 'b') + "\r\n\r\n", 400},
        {"GET /a.txt HTTP/1.1\r\n" + many + "\r\n", 400},
        {"GET /a.txt HTTP/1.1\r\nHost: " + std::string(256, 'h') + "\r\n\r\n", 400},
        {"GET /a.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET /a.txt HTTP/1.1\r\n folded\r\n\r\n", 400},
        {"GET /a.txt HTTP/1.1\r\nNoColon\r\n\r\n", 400},
        {"GET /a.txt HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"POST /a.txt HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        {"POST /a.txt HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST /a.txt HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"POST /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"POST /a.txt HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", 413},
        {"POST /a.txt HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"GET /a.txt HTTP/1.1\r\nRange: bytes=10-20\r\n\r\n", 416},
    };
    for (auto& [request, status] : rows) {
        Raw c(port);
        c.Send(request);
        std::string r = c.UntilClosed();
        EXPECT_EQ(StatusOf(r), status) << request.substr(0, 60) << "\n" << r;
        EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    }
    // Statuses of the connection itself are logged too.
    EXPECT_NE(HttpLogText().find("\t405 HEAD "), std::string::npos);
}

TEST_F(HttpServer, RangesAndIfModifiedSince)
{
    testenv::WriteFile(www + "k.bin", Bytes(1000));
    struct timespec times[2] = {{784111777, 0}, {784111777, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (www + "k.bin").c_str(), times, 0), 0);
    ASSERT_EQ(HttpStart(), 1);
    Raw c(port);
    c.Send("GET /k.bin HTTP/1.1\r\nRange: bytes=500-\r\n\r\n");
    std::string r = c.Response();
    EXPECT_EQ(r.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("Content-Length: 500\r\nContent-Range: bytes 500-999/1000\r\n"), std::string::npos);
    EXPECT_EQ(BodyOf(r), Bytes(1000).substr(500));
    c.Send("GET /k.bin HTTP/1.1\r\nRange: bytes=-10\r\n\r\n");
    r = c.Response();
    EXPECT_NE(r.find("Content-Range: bytes 990-999/1000\r\n"), std::string::npos) << r;
    c.Send("GET /k.bin HTTP/1.1\r\nRange: bytes=10-2000,30-40\r\n\r\n");
    r = c.Response();
    EXPECT_NE(r.find("Content-Range: bytes 10-999/1000\r\n"), std::string::npos) << r;
    c.Send("GET /k.bin HTTP/1.1\r\nRange: lines=1-2\r\n\r\n");
    EXPECT_EQ(StatusOf(c.Response()), 200);
    c.Send("GET /k.bin HTTP/1.1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
    r = c.Response();
    EXPECT_EQ(r.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << r;
    EXPECT_EQ(r.find("Content-Type"), std::string::npos);
    // The connection stays open after a 304.
    c.Send("GET /k.bin HTTP/1.1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n\r\n");
    r = c.Response();
    EXPECT_EQ(StatusOf(r), 200);
    EXPECT_NE(r.find("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos);
    // curl's own range request.
    EXPECT_EQ(testenv::Shell("curl -sS -r 0-4 http://127.0.0.1:" + std::to_string(port) + "/k.bin"), "abcde");
}

TEST_F(HttpServer, HostProfilesShareAPortAndConflictsAreRefused)
{
    std::string other = testenv::MakeTempDir("other-");
    testenv::WriteFile(other + "a.txt", "named host\n");
    ResetProfiles();
    WriteHost(0, other, port, "a.example");
    WriteHost(1, www, port);
    WriteHost(2, www, port, "A.EXAMPLE");  // same port and host
    ProfileWriteInt("http03", "port", port);
    ProfileWriteString("http03", "docroot", www.c_str());
    ProfileWriteBool("http03", "usessl", 1);  // TLS on a plain port
    WriteHost(4, www, 40000);                 // above 32767: unused, with a line that names the port
    size_t before = testenv::LogText().size();
    ASSERT_EQ(HttpStart(), 1);
    std::string log = testenv::LogText().substr(before);
    EXPECT_NE(log.find("HTTP error: host entry #3: duplicated port and host name"), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP error: host entry #4: conflicting SSL setting for port " + std::to_string(port)),
              std::string::npos) << log;
    EXPECT_EQ(testenv::CountOf(log, "40000"), 1u) << log;
    EXPECT_NE(log.find("HTTP warning: host entry #5: port 40000 is above 32767, the entry is left unused\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("HTTP server listening on port " + std::to_string(port) + " (hostname: 'a.example')"),
              std::string::npos) << log;
    EXPECT_EQ(testenv::CountOf(log, "HTTP server listening"), 2u);

    EXPECT_EQ(BodyOf(Get(port, "/a.txt", "")), "hello\n");
    Raw a(port);
    a.Send("GET /a.txt HTTP/1.1\r\nHost: A.Example\r\n\r\n");
    EXPECT_EQ(BodyOf(a.Response()), "named host\n");
    Raw b(port);
    b.Send("GET /a.txt HTTP/1.1\r\nHost: a.example:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(BodyOf(b.Response()), "hello\n");
    testenv::RemoveTree(other);
}

TEST_F(HttpServer, NoHostlessProfileAnswers403)
{
    ResetProfiles();
    WriteHost(0, www, port, "only.example");
    ASSERT_EQ(HttpStart(), 1);
    EXPECT_EQ(StatusOf(Get(port, "/a.txt")), 403);
    EXPECT_TRUE(WaitFor([] { return HttpLogText().find("403  GET localhost/a.txt") != std::string::npos; }));
}

namespace {
int g_sysAdds = 0;
uint32_t g_sysContext = 99;
int SysStart() { return 1; }
int SysAddUrl(const char*, uint32_t, uint32_t, uint32_t context)
{
    g_sysAdds++;
    g_sysContext = context;
    return 1;
}
int SysThread() { return 1; }
void SysStop() {}
const HttpSysServer kSys = {SysStart, SysAddUrl, SysThread, SysStop};
}  // namespace

TEST_F(HttpServer, OldDefaultRootMovesToTheServerApiOnce)
{
    HttpSetSysServer(&kSys);
    ResetProfiles();
    WriteHost(0, "htdocs\\orvabox\\", port);
    g_sysAdds = 0;
    ASSERT_EQ(HttpStart(), 1);
    char buf[300];
    EXPECT_STREQ(ProfileGetString("http00", "docroot", buf, sizeof buf), "htdocs\\orvabox3\\");
    EXPECT_EQ(ProfileGetInt("http00", "serverType"), 1);
    EXPECT_EQ(ProfileGetInt("http00", "requLogin"), 1);
    EXPECT_EQ(ProfileGetInt("http", "version"), 3);
    EXPECT_EQ(g_sysAdds, 1);
    EXPECT_EQ(g_sysContext, 0u);
    EXPECT_EQ(ProfileGetInt("http00", "fwException"), port);
    EXPECT_NE(testenv::LogText().find("HTTP server listening on port " + std::to_string(port) +
                                      " (API 2.0, mixed auth)"),
              std::string::npos);
    int open = 0;
    EXPECT_EQ(FirewallIsPortOpen(FW_PROTOCOL_TCP, port, &open), 1);
    EXPECT_EQ(open, 1);
    HttpStop();
    EXPECT_EQ(ProfileGetInt("http00", "fwException"), 0);
    EXPECT_EQ(FirewallIsPortOpen(FW_PROTOCOL_TCP, port, &open), 1);
    EXPECT_EQ(open, 0);

    // A second start finds version 3 and leaves the section alone.
    ProfileWriteString("http00", "docroot", "htdocs\\orvabox\\");
    ProfileWriteInt("http00", "serverType", 0);
    ASSERT_EQ(HttpStart(), 1);
    EXPECT_STREQ(ProfileGetString("http00", "docroot", buf, sizeof buf), "htdocs\\orvabox\\");
    EXPECT_EQ(ProfileGetInt("http00", "serverType"), 0);
}

// The request layer refuses a URL whose port another program holds (here this program
// itself): the line says so and names the holder.
TEST_F(HttpServer, ServerApiPortHeldElsewhereNamesTheHolder)
{
    static const HttpSysServer refusing = {SysStart, [](const char*, uint32_t, uint32_t, uint32_t) { return 0; },
                                           SysThread, SysStop};
    HttpSetSysServer(&refusing);
    ProfileWriteInt("http00", "serverType", 1);
    int held = TcpListenOnce(NET_FAMILY_IPV4, (uint16_t)port);
    std::string self = SelfHolder();
    size_t before = testenv::LogText().size();
    EXPECT_EQ(HttpStart(), 0);
    EXPECT_NE(testenv::LogText().find("HTTP error: can't start server thread for port " + std::to_string(port) +
                                          ": address in use by " + self + "\n",
                                      before),
              std::string::npos)
        << testenv::LogText().substr(before);
    close(held);
}

TEST_F(HttpServer, ServerApiProfileWithoutTheApiUsesSockets)
{
    ProfileWriteInt("http00", "serverType", 1);
    ASSERT_EQ(HttpStart(), 1);
    EXPECT_NE(testenv::LogText().find("warning: http profile #1: server api 2.0 requested, but not present"),
              std::string::npos);
    EXPECT_EQ(BodyOf(Get(port, "/a.txt")), "hello\n");
}

TEST_F(HttpServer, StopRemovesFirewallExceptionsLeftBehind)
{
    int stale = LowFreePort();
    ASSERT_EQ(FirewallAddPort(stale, 1), 1);
    ProfileWriteInt("http05", "fwException", stale);
    ASSERT_EQ(HttpStart(), 1);
    HttpStop();
    int open = 1;
    EXPECT_EQ(FirewallIsPortOpen(FW_PROTOCOL_TCP, stale, &open), 1);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(ProfileGetInt("http05", "fwException"), 0);
}

TEST_F(HttpServer, NothingListeningFailsTheStart)
{
    ResetProfiles();
    WriteHost(0, "", port);
    EXPECT_EQ(HttpStart(), 0);
    EXPECT_NE(testenv::LogText().find("HTTP interface: not listening"), std::string::npos);
    EXPECT_EQ(HttpIsRunning(), 0);
}

// A port this program holds itself, in the families asked for, as another program
// would: the server's error line names this program as the holder.
TEST_F(HttpServer, PortHeldElsewhereIsOneErrorLineAndNoFalseListening)
{
    std::string self = SelfHolder();
    struct Case {
        uint32_t held;
        int started;
        const char* families;
    } cases[] = {{NET_LISTEN_IPV4, 1, "ipv4"}, {NET_LISTEN_BOTH, 0, "ipv4, ipv6"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.families);
        int v4 = k.held & NET_LISTEN_IPV4 ? TcpListenOnce(NET_FAMILY_IPV4, (uint16_t)port) : -1;
        int v6 = k.held & NET_LISTEN_IPV6 ? TcpListenOnce(NET_FAMILY_IPV6, (uint16_t)port) : -1;
        size_t before = testenv::LogText().size();
        EXPECT_EQ(HttpStart(), k.started);
        std::string log = testenv::LogText().substr(before);
        std::string p = std::to_string(port);
        EXPECT_NE(log.find("HTTP error: unable to bind to port " + p + " (" + k.families +
                           "): address in use by " + self + "\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(testenv::CountOf(log, "error"), 1u) << log;
        EXPECT_EQ(log.find("WSA"), std::string::npos) << log;
        if (k.started) {
            // Served on IPv6 only, as the listening line says; IPv4 clients reach the
            // holder, as the error line says.
            EXPECT_NE(log.find("HTTP server listening on port " + p + " (IPv6 only)\n"), std::string::npos) << log;
            EXPECT_EQ(StatusOf(Get6(port, "/a.txt")), 200);
        } else {
            EXPECT_EQ(log.find("HTTP server listening"), std::string::npos) << log;
            EXPECT_NE(log.find("HTTP interface: not listening"), std::string::npos) << log;
        }
        HttpStop();
        for (int s : {v4, v6})
            if (s >= 0)
                close(s);
    }
}

TEST_F(HttpServer, SlowAndGreedyClientsAreCut)
{
    HttpTimeouts t = {300, 200, 600, 300, 300, 300};
    HttpSetTimeouts(&t);
    testenv::WriteFile(www + "huge.bin", Bytes(48 << 20));
    ASSERT_EQ(HttpStart(), 1);
    {
        Raw c(port);  // says nothing
        EXPECT_EQ(StatusOf(c.UntilClosed()), 408);
    }
    {
        Raw c(port);  // a request line that never ends
        c.Send("GET /a.t");
        EXPECT_EQ(StatusOf(c.UntilClosed()), 408);
    }
    {
        // After an answer, a next request begun and left: closed without a word.
        Raw c(port);
        c.Send("GET /a.txt HTTP/1.1\r\n\r\n");
        EXPECT_EQ(StatusOf(c.Response()), 200);
        c.Send("GET /a");
        EXPECT_TRUE(c.ClosedQuietly());
    }
    {
        Raw c(port);  // a header line that never ends
        c.Send("GET /a.txt HTTP/1.1\r\nX-Slow: ");
        EXPECT_EQ(StatusOf(c.UntilClosed()), 408);
    }
    {
        Raw c(port);  // a byte now and then keeps no line alive past the head's limit
        c.Send("GET /a.txt HTTP/1.1\r\n");
        // Each line comes within the line's limit; 50 of them at 100 ms or more
        // apart outlast the head's limit (600 ms) many times over.
        std::string r;
        for (int i = 0; i < 50 && r.empty(); i++) {
            c.Send("X-" + std::to_string(i) + ": v\r\n");
            r = c.Response(100);
        }
        EXPECT_EQ(StatusOf(r), 408);
    }
    {
        Raw c(port);  // promises a body it never sends
        c.Send("POST /a.txt HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
        EXPECT_EQ(StatusOf(c.UntilClosed()), 408);
    }
    {
        Raw c(port);  // asks for a large file and never reads
        c.Send("GET /huge.bin HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(WaitFor([] { return HttpConnectionCount() == 1; }));
        EXPECT_TRUE(WaitFor([] { return HttpConnectionCount() == 0; }));
    }
}

namespace {

// The slowest of a few GETs, each on a new connection, in ms.
int64_t SlowestGet(int port)
{
    int64_t worst = 0;
    for (int i = 0; i < 10; i++) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(StatusOf(Get(port, "/a.txt", "Connection: close\r\n")), 200) << i;
        worst = std::max<int64_t>(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - t0)
                                             .count());
    }
    return worst;
}

}  // namespace

TEST_F(HttpServer, ClientsSlowWithTheirHeadsHoldNoWorker)
{
    ASSERT_EQ(HttpStart(), 1);
    int64_t alone = SlowestGet(port);
    // Clients stopped part way into their heads: the first byte, the request line, a
    // header line cut short.
    const struct {
        const char* first;
        const char* rest;
    } parts[] = {
        {"G", "ET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"GET /a.txt HTTP/1.1\r\n", "Host: x\r\n\r\n"},
        {"GET /a.txt HTTP/1.1\r\nHost: x\r\nX-A: b", "c\r\n\r\n"},
    };
    const int kSlow = 200;
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < kSlow; i++) {
        slow.push_back(std::make_unique<Raw>(port));
        slow.back()->Send(parts[i % 3].first);
    }
    ASSERT_TRUE(WaitFor([] { return HttpConnectionCount() == kSlow; }));
    // Ordinary requests are answered as fast as without them (within a bound that a
    // loaded machine keeps; a worker for each would take seconds to be had).
    int64_t among = SlowestGet(port);
    EXPECT_LT(among, 4 * alone + 1000) << "alone " << alone << " ms";
    // Each head is read on where it stopped once the rest comes.
    for (int i = 0; i < kSlow; i++) {
        slow[i]->Send(parts[i % 3].rest);
        std::string r = slow[i]->Response();
        EXPECT_EQ(StatusOf(r), 200) << i;
        EXPECT_EQ(BodyOf(r), "hello\n") << i;
    }
}

namespace {

// Lets this program hold at least n descriptors; false when the system allows fewer.
bool RaiseFileLimit(rlim_t n)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    if (rl.rlim_cur >= n)
        return true;
    if (rl.rlim_max < n)
        return false;
    rl.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

}  // namespace

TEST_F(HttpServer, ClientsSlowWithTheirBodiesHoldNoWorker)
{
    // Far more clients than workers, each stopped after the first byte of its body. The
    // server adds a worker at most once per keeper tick (20 ms): were each body read on a
    // worker of its own, a GET would wait for hundreds of them, many seconds.
    const int kSlow = 500;
    ASSERT_TRUE(RaiseFileLimit(2 * kSlow + 512));
    ASSERT_EQ(HttpStart(), 1);
    int64_t alone = SlowestGet(port);
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < kSlow; i++) {
        slow.push_back(std::make_unique<Raw>(port));
        slow.back()->Send("POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx");
    }
    ASSERT_TRUE(WaitFor([] { return HttpConnectionCount() == kSlow; }));
    int64_t among = SlowestGet(port);
    EXPECT_LT(among, 4 * alone + 2000) << "alone " << alone << " ms";
    // Each waits for the rest of its body without a thread ...
    EXPECT_TRUE(WaitFor([] { return HttpWaitingCount() == kSlow; })) << HttpWaitingCount();
    // ... and reads on where it stopped as the rest comes, in two more pieces.
    for (int i = 0; i < kSlow; i++)
        slow[i]->Send(std::string(499, 'y'));
    for (int i = 0; i < kSlow; i++) {
        slow[i]->Send(std::string(500, 'z'));
        std::string r = slow[i]->Response();
        EXPECT_EQ(StatusOf(r), 200) << i;
        EXPECT_EQ(BodyOf(r), "hello\n") << i;
    }
}

TEST_F(HttpServer, LastAnswerReachesAClientThatSendsOn)
{
    // The first answer is larger than the client's receive window, so the answers wait in
    // the server's sending queue until the client reads; the client reads only once the
    // server is done with the connection, while the rest of what it sent lies unread.
    testenv::WriteFile(www + "big.txt", Bytes(12000));
    HttpSetBodyLimit(1000);
    ASSERT_EQ(HttpStart(), 1);
    const std::string body(200000, 'p');
    const struct {
        const char* name;
        std::string second;  // answered, then the connection closes
        int status;
        const char* logged;  // its http.log line
    } cases[] = {
        {"a bad header line, then the next request",
         "GET /a.txt HTTP/1.1\r\nHost: last0\r\nBad header line\r\n\r\n"
         "POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + body,
         400, "400  GET last0/a.txt"},
        {"a body over the limit", "POST /a.txt HTTP/1.1\r\nHost: last1\r\nContent-Length: 200000\r\n\r\n" + body,
         413, "413 POST last1/a.txt"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Raw c(port, false, 1);
        c.Send("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n" + k.second);
        ASSERT_TRUE(WaitFor([&] { return HttpLogText().find(k.logged) != std::string::npos; }));
        ASSERT_TRUE(WaitFor([] { return HttpConnectionCount() == 0; }));
        std::string first = c.Response();
        EXPECT_EQ(StatusOf(first), 200);
        EXPECT_TRUE(BodyOf(first) == Bytes(12000)) << BodyOf(first).size() << " bytes";
        std::string last = c.UntilClosed();
        EXPECT_EQ(StatusOf(last), k.status) << last.substr(0, 200);
    }
}

TEST_F(HttpServer, ClientThatEndsItsSideIsClosedAfterItsAnswers)
{
    // Default time-outs: the request-line wait (100 s) must not hold such a connection.
    ASSERT_EQ(HttpStart(), 1);
    const std::string req = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        const char* name;
        int requests;
        bool waitFirst;  // the client shuts its side only after the first answer
    } cases[] = {{"at once", 1, false}, {"two requests at once", 2, false}, {"after the answer", 1, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Raw c(port);
        std::string all;
        for (int i = 0; i < k.requests; i++)
            all += req;
        c.Send(all);
        std::string first;
        if (k.waitFirst)
            first = c.Response();
        shutdown(c.fd, SHUT_WR);
        if (!k.waitFirst)
            first = c.Response();
        EXPECT_EQ(BodyOf(first), "hello\n");
        for (int i = 1; i < k.requests; i++)
            EXPECT_EQ(BodyOf(c.Response()), "hello\n") << i;
        EXPECT_TRUE(c.ClosedQuietly(5000));
        EXPECT_TRUE(WaitFor([] { return HttpConnectionCount() == 0; }));
    }
}

TEST_F(HttpServer, ConnectionCapAnswers503)
{
    HttpSetConnectionLimit(2);
    ASSERT_EQ(HttpStart(), 1);
    Raw a(port), b(port);
    ASSERT_TRUE(WaitFor([] { return HttpConnectionCount() == 2; }));
    Raw c(port);
    EXPECT_EQ(StatusOf(c.UntilClosed()), 503);
    a.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(StatusOf(a.Response()), 200);
}

TEST_F(HttpServer, StopEndsIdleConnectionsAndARestartServesTheNewTable)
{
    ASSERT_EQ(HttpStart(), 1);
    Raw c(port);
    c.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(BodyOf(c.Response()), "hello\n");
    ASSERT_TRUE(WaitFor([] { return HttpWaitingCount() == 1; }));
    // Well before the request-line wait (100 s) ends it.
    EXPECT_EQ(HttpStop(), 1);
    EXPECT_TRUE(c.ClosedQuietly(30000));
    EXPECT_TRUE(WaitFor([] { return HttpWaitingCount() == 0 && HttpConnectionCount() == 0; }));
    EXPECT_NE(testenv::LogText().find("HTTP interface stopped"), std::string::npos);

    std::string other = testenv::MakeTempDir("new-");
    testenv::WriteFile(other + "a.txt", "new root\n");
    ProfileWriteString("http00", "docroot", other.c_str());
    ASSERT_EQ(HttpStart(), 1);
    EXPECT_EQ(BodyOf(Get(port, "/a.txt")), "new root\n");
    testenv::RemoveTree(other);
}

TEST_F(HttpServer, LogsRequestsButNoCredentials)
{
    ProfileWriteBool("http", "debug", 1);
    ASSERT_EQ(HttpStart(), 1);
    size_t before = testenv::LogText().size();
    std::string r = Get(port, "/a.txt?q=1", "Authorization: Basic c2VjcmV0OnB3\r\nCookie: sid=topsecret\r\n");
    EXPECT_EQ(StatusOf(r), 200);
    std::string log = testenv::LogText().substr(before);
    EXPECT_NE(log.find("GET /a.txt?q=1 HTTP/1.1"), std::string::npos) << log;
    EXPECT_NE(log.find("Authorization: (not logged)"), std::string::npos) << log;
    EXPECT_EQ(log.find("c2VjcmV0OnB3"), std::string::npos);
    EXPECT_EQ(log.find("topsecret"), std::string::npos);
    // The line is written once the answer is out.
    EXPECT_TRUE(WaitFor([] { return HttpLogText().find("] 127.0.0.1\t200  GET localhost/a.txt?q=1\n") != std::string::npos; }));
    std::string http = HttpLogText();
    EXPECT_EQ(http.find("topsecret"), std::string::npos);
}

TEST_F(HttpServer, SpoolFoldersServeFilesOnly)
{
    std::string spool = testenv::MakeTempDir("faxin-");
    testenv::WriteFile(spool + "run.exe", "#!/bin/sh\necho ran\n");
    chmod((spool + "run.exe").c_str(), 0755);
    testenv::WriteFile(spool + "page.dbhtml", "<p>page</p>");
    testenv::WriteFile(spool + "doc.txt", "fax text");
    ProfileWriteString("spool", "fax.in", spool.c_str());
    ASSERT_EQ(HttpStart(), 1);
    std::string r = Get(port, "/fax.in/run.exe");
    EXPECT_EQ(StatusOf(r), 200);
    EXPECT_EQ(BodyOf(r), "#!/bin/sh\necho ran\n");
    EXPECT_EQ(BodyOf(Get(port, "/FAX.IN/doc.txt")), "fax text");
    EXPECT_EQ(StatusOf(Get(port, "/fax.in/run.cgi")), 404);   // no replacement by .exe
    EXPECT_EQ(StatusOf(Get(port, "/fax.in/page.html")), 404); // nor by a page
    EXPECT_EQ(BodyOf(Get(port, "/fax.in/page.dbhtml")), "<p>page</p>");
    EXPECT_EQ(StatusOf(Get(port, "/fax.in/../a.txt")), 404);
    ProfileWriteString("spool", "fax.in", nullptr);
    testenv::RemoveTree(spool);
}

TEST_F(HttpServer, TlsProfileServesCurlAndDropsPlainClients)
{
    std::string pki = testenv::MakeTempDir("pki-");
    ASSERT_EQ(testenv::ShellStatus("(" + testpki::Commands(pki, "TestCA") + ") >/dev/null 2>&1"), 0);
    ProfileWriteString("http", "certfile", (pki + "srv.crt").c_str());
    ProfileWriteString("http", "keyfile", (pki + "srv.key").c_str());
    ProfileWriteBool("http00", "usessl", 1);
    HttpTimeouts t = {100000, 10000, 100000, 100000, 100000, 500};
    HttpSetTimeouts(&t);
    testenv::WriteFile(www + "big.bin", Bytes(200000));
    ASSERT_EQ(HttpStart(), 1);
    EXPECT_NE(testenv::LogText().find("HTTP server listening on port " + std::to_string(port) + " [SSL]"),
              std::string::npos);
    std::string u = "https://localhost:" + std::to_string(port);
    std::string curl = "curl -sS --cacert " + pki + "ca.crt ";
    EXPECT_EQ(testenv::Shell(curl + u + "/a.txt"), "hello\n");
    // Kept alive over TLS, the next request on the same session (no new connect).
    EXPECT_EQ(testenv::Shell(curl + "-w '%{num_connects}\\n' " + u + "/a.txt " + u + "/a.txt"), "hello\n1\nhello\n0\n");
    std::string out = testenv::Shell(curl + "-o /dev/null -w '%{http_code} %{size_download}' " + u + "/big.bin");
    EXPECT_EQ(out, "200 200000");

    Raw plain(port);
    plain.Send("GET /a.txt HTTP/1.1\r\n\r\n");
    std::string r = plain.UntilClosed();
    EXPECT_EQ(r.find("HTTP/1.1"), std::string::npos);
    EXPECT_TRUE(WaitFor([] { return HttpLogText().find("SSL error") != std::string::npos; }));
    Raw silent(port);  // never starts the handshake
    EXPECT_TRUE(silent.ClosedQuietly(3000));
    ProfileWriteString("http", "certfile", nullptr);
    ProfileWriteString("http", "keyfile", nullptr);
    testenv::RemoveTree(pki);
}

TEST_F(HttpServer, TlsClientsSlowWithTheirHeadsHoldNoWorker)
{
    std::string pki = testenv::MakeTempDir("pki-");
    ASSERT_EQ(testenv::ShellStatus("(" + testpki::Commands(pki, "TestCA") + ") >/dev/null 2>&1"), 0);
    ProfileWriteString("http", "certfile", (pki + "srv.crt").c_str());
    ProfileWriteString("http", "keyfile", (pki + "srv.key").c_str());
    ProfileWriteBool("http00", "usessl", 1);
    ASSERT_EQ(HttpStart(), 1);
    // Python's TLS clients: half stop in their first head right after the handshake,
    // half in the head of their second request; then ordinary GETs on a kept-alive
    // connection, timed as without them; then every head is finished and answered.
    std::string py =
        "import socket, ssl, time\n"
        "ctx = ssl.create_default_context(cafile='" + pki + "ca.crt')\n"
        "def conn():\n"
        "    s = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), timeout=20)\n"
        "    return ctx.wrap_socket(s, server_hostname='localhost')\n"
        "def answer(s):\n"
        "    data = b''\n"
        "    while not data.endswith(b'hello\\n'):\n"
        "        d = s.recv(65536)\n"
        "        if not d: break\n"
        "        data += d\n"
        "    return data.startswith(b'HTTP/1.1 200') and data.endswith(b'hello\\n')\n"
        "req = b'GET /a.txt HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'\n"
        "def slowest():\n"
        "    s = conn()\n"
        "    s.sendall(req)\n"
        "    assert answer(s)\n"
        "    worst = 0\n"
        "    for i in range(10):\n"
        "        t0 = time.monotonic()\n"
        "        s.sendall(req)\n"
        "        assert answer(s)\n"
        "        worst = max(worst, time.monotonic() - t0)\n"
        "    s.close()\n"
        "    return int(worst * 1000)\n"
        "alone = slowest()\n"
        "slow = [conn() for i in range(400)]\n"
        "for s in slow[1::2]:\n"
        "    s.sendall(req)\n"
        "    assert answer(s)\n"
        "for s in slow:\n"
        "    s.sendall(req[:20])\n"
        "among = slowest()\n"
        "ok = 0\n"
        "for s in slow:\n"
        "    s.sendall(req[20:])\n"
        "    ok += answer(s)\n"
        "print(alone, among, ok)\n";
    int rc = -1;
    std::string out = Python(py, &rc);
    ASSERT_EQ(rc, 0) << out;
    int alone = -1, among = -1, ok = -1;
    ASSERT_EQ(sscanf(out.c_str(), "%d %d %d", &alone, &among, &ok), 3) << out;
    EXPECT_LT(among, 4 * alone + 1000) << "alone " << alone << " ms";
    EXPECT_EQ(ok, 400);
    ProfileWriteString("http", "certfile", nullptr);
    ProfileWriteString("http", "keyfile", nullptr);
    testenv::RemoveTree(pki);
}

namespace {

// A global IPv6 address of this machine (not loopback, not link-local), or "".
std::string OwnIpv6()
{
    ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) != 0)
        return found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6)
            continue;
        const in6_addr& a = ((sockaddr_in6*)i->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a))
            continue;
        char text[64];
        inet_ntop(AF_INET6, &a, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

TEST_F(HttpServer, ForeignPeersNeedAcceptAll)
{
    // The machine's own address counts as foreign once the local list names none of
    // its networks; the client then connects from and to that address.
    std::string own = OwnIpv6();
    if (own.empty())
        GTEST_SKIP() << "no global IPv6 address";
    NetAddress other{};
    other.family = NET_FAMILY_IPV4;
    other.address[0] = 10;
    other.address[1] = 99;
    other.address[2] = 99;
    other.address[3] = 99;
    memset(other.address + 4, 0xff, 4);
    ASSERT_EQ(NetInit(), 1);  // builds the real list first, which the next line replaces
    NetSetLocalAddressesForTest(&other, nullptr, 1);
    NetAddress peer{};
    ASSERT_EQ(NetParseAddress(&peer, own.c_str()), 1);
    ASSERT_EQ(IsLocalAddress(&peer), 0);
    ASSERT_EQ(HttpStart(), 1);
    std::string url = "'http://[" + own + "]:" + std::to_string(port) + "/a.txt'";
    EXPECT_EQ(testenv::Shell("curl -sS -g -o /dev/null -w '%{http_code}' " + url), "403");
    EXPECT_TRUE(WaitFor([&] { return HttpLogText().find("\t403  GET [" + own + "]:") != std::string::npos; }))
        << HttpLogText();
    HttpStop();
    ProfileWriteBool("http00", "acceptAll", 1);
    ASSERT_EQ(HttpStart(), 1);
    EXPECT_EQ(testenv::Shell("curl -sS -g " + url), "hello\n");
    NetLocalAddressesLog();  // the real list again
}
