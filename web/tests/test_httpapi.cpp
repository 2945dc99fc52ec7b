// The request layer against curl and a raw client: URL registration and routing,
// request heads and bodies (chunked too), responses with repeated headers and file
// chunks, the refusals of bad requests while serving goes on, time limits, shutdown.
#include "helper_http.h"
#include "web/httpapi.h"
#include "profile.h"
#include "testenv.h"
#include "testpki.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using httptest::Raw;

// Every arming of a connection (a one-shot epoll entry) waits armDelayUs first, as if its
// thread were preempted there, and counts a descriptor that was closed, or named another
// file, by the end of that wait: another thread took and freed the connection while it
// was being armed.
std::atomic<int> g_armDelayUs{0};
std::atomic<int> g_armLost{0};

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) __THROW
{
    if (int delay = g_armDelayUs.load(); delay && event && (event->events & EPOLLONESHOT)) {
        struct stat before, after;
        bool open = fstat(fd, &before) == 0;
        usleep((useconds_t)delay);
        if (!open || fstat(fd, &after) != 0 || after.st_ino != before.st_ino)
            g_armLost++;
    }
    return (int)syscall(SYS_epoll_ctl, epfd, op, fd, event);
}

namespace {

bool WaitUntil(const std::function<bool()>& pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A program on the layer: one session, group and queue, and a thread that answers.
//   /echo    the body back (read in small pieces), X-Verb and X-Context headers
//   /multi   two Set-Cookie and two WWW-Authenticate lines, a memory and a file chunk
//   other    "ctx=<context> host=<host> url=<url>"
struct Program {
    HttpServerSessionId session = 0;
    HttpUrlGroupId group = 0;
    HttpQueueHandle queue = 0;
    std::vector<std::thread> threads;
    std::string file;  // content of the file chunk
    int fd = -1;
    std::atomic<int> served{0};
    std::atomic<uint32_t> lastError{0};
    std::atomic<uint64_t> lastConnection{0};

    void Open()
    {
        ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), 0u);
        ASSERT_EQ(HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0), 0u);
        ASSERT_EQ(HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &queue), 0u);
        ASSERT_EQ(HttpCreateUrlGroup(session, &group, 0), 0u);
        HttpBindingInfo b{1, queue};
        ASSERT_EQ(HttpSetUrlGroupProperty(group, HttpServerBindingProperty, &b, sizeof b), 0u);
        std::string path = testenv::TempRoot() + "/chunk.bin";
        file = std::string(100000, 'f') + "end";
        testenv::WriteFile(path, file);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        unlink(path.c_str());
    }
    void Run(int receivers = 1)
    {
        for (int i = 0; i < receivers; i++)
            threads.emplace_back([this] { Loop(); });
    }
    void Loop()
    {
        std::vector<uint64_t> buf(HTTP_REQUEST_BUFFER_SIZE / 8);
        for (;;) {
            HttpRequest* r = (HttpRequest*)buf.data();
            uint32_t need = 0;
            uint32_t e = HttpReceiveHttpRequest(queue, 0, 0, r, (uint32_t)(buf.size() * 8), &need, nullptr);
            if (e == HTTPAPI_ERROR_MORE_DATA) {
                buf.resize(need / 8 + 1);
                continue;
            }
            if (e) {
                lastError = e;
                return;
            }
            lastConnection = r->connectionId;
            Answer(r);
            served++;
        }
    }
    void Answer(const HttpRequest* r)
    {
        std::string url = r->rawUrl;
        std::vector<HttpResponseHeader> h;
        HttpDataChunk chunks[2] = {};
        HttpResponse resp{};
        resp.statusCode = 200;
        std::string body, ctx = std::to_string(r->urlContext);
        if (url == "/echo") {
            char piece[777];
            for (;;) {
                uint32_t got = 0;
                uint32_t e = HttpReceiveRequestEntityBody(queue, r->requestId, 0, piece, sizeof piece, &got, nullptr);
                if (e == HTTPAPI_ERROR_HANDLE_EOF)
                    break;
                if (e) {
                    resp.statusCode = 400;
                    break;
                }
                body.append(piece, got);
            }
            h.push_back({"X-Verb", HttpVerbName(r->verb)});
            h.push_back({"X-Context", ctx.c_str()});
        } else if (url == "/multi") {
            h = {{"Set-Cookie", "a=1"},
                 {"WWW-Authenticate", "Negotiate"},
                 {"Set-Cookie", "b=2"},
                 {"WWW-Authenticate", "Basic realm=\"x\""},
                 {"X-Bad", "one\r\nInjected: yes"},
                 {"Connection", "upgrade"},
                 {"Content-Type", "text/plain"}};
            chunks[1].type = HttpDataChunkFromFileHandle;
            chunks[1].fd = fd;
            chunks[1].startingOffset = 0;
            chunks[1].length = HTTP_BYTE_RANGE_TO_EOF;
            body = "memory|";
            resp.chunkCount = 2;
        } else {
            body = "ctx=" + ctx + " host=" + r->host + " url=" + url;
        }
        chunks[0].type = HttpDataChunkFromMemory;
        chunks[0].buffer = body.data();
        chunks[0].bufferLength = body.size();
        if (!resp.chunkCount)
            resp.chunkCount = 1;
        resp.chunks = chunks;
        resp.headers = h.data();
        resp.headerCount = (uint32_t)h.size();
        HttpSendHttpResponse(queue, r->requestId, 0, &resp, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    }
    void Close()
    {
        if (queue)
            HttpShutdownRequestQueue(queue);
        for (std::thread& t : threads)
            t.join();
        if (group)
            HttpCloseUrlGroup(group);
        if (queue)
            HttpCloseRequestQueue(queue);
        if (session)
            HttpCloseServerSession(session);
        if (fd >= 0)
            close(fd);
        HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
        EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 0; }, 10000));
    }
};

class HttpApi : public ::testing::Test {
protected:
    Program p;
    int port = 0;
    std::string base;
    void SetUp() override
    {
        port = testenv::FreePort();
        ASSERT_NE(port, 0);
        p.Open();
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override
    {
        p.Close();
        HttpApiSetTimeouts(nullptr);
    }
    void Add(const std::string& url, HttpUrlContext ctx)
    {
        ASSERT_EQ(HttpAddUrlToUrlGroup(p.group, url.c_str(), ctx, 0), 0u) << url;
    }
};

}  // namespace

TEST_F(HttpApi, ResponsesKeepRepeatedHeadersAndChunksOverBothFamilies)
{
    Add("http://+:" + std::to_string(port) + "/", 7);
    p.Run();
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        std::string out = testenv::Shell("curl -sS -g -i http://" + std::string(host) + ":" + std::to_string(port) +
                                         "/multi");
        SCOPED_TRACE(host);
        size_t headEnd = out.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << out;
        std::string head = out.substr(0, headEnd + 2);
        EXPECT_EQ(out.substr(headEnd + 4), "memory|" + p.file);
        // Both lines of each repeated header, in the program's order.
        size_t a = head.find("Set-Cookie: a=1\r\n"), b = head.find("Set-Cookie: b=2\r\n");
        size_t n = head.find("WWW-Authenticate: Negotiate\r\n"), s = head.find("WWW-Authenticate: Basic realm=\"x\"\r\n");
        EXPECT_TRUE(a < b && b != std::string::npos) << head;
        EXPECT_TRUE(n < s && s != std::string::npos) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(7 + p.file.size()) + "\r\n"), std::string::npos);
        // A header value with a line break in it is not sent; framing headers are the layer's.
        EXPECT_EQ(head.find("Injected"), std::string::npos) << head;
        EXPECT_EQ(head.find("upgrade"), std::string::npos) << head;
    }
    // The MWTP client list keys a socket session by (socket, 0) and a connection of this
    // layer by the two halves of its id: the upper half is never 0, so they never meet.
    EXPECT_NE(p.lastConnection.load() >> 32, 0u);
    EXPECT_NE(p.lastConnection.load() & 0xffffffffu, 0u);
    // HEAD: the length of the body, and no body.
    Raw raw(port);
    raw.Send("HEAD /multi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string head = raw.UntilClosed();
    EXPECT_NE(head.find("Content-Length: " + std::to_string(7 + p.file.size())), std::string::npos) << head;
    EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << head;
}

TEST_F(HttpApi, BodiesArriveWholeWithLengthOrChunked)
{
    Add("http://+:" + std::to_string(port) + "/", 1);
    p.Run();
    std::string data;
    for (int i = 0; i < 300000; i++)
        data += (char)('a' + (i * 7) % 26);
    std::string path = testenv::TempRoot() + "/upload.bin";
    testenv::WriteFile(path, data);
    // Content-Length, chunked, and chunked with Expect: 100-continue.
    for (const char* opts : {"", "-H 'Transfer-Encoding: chunked' ", "-H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue' "}) {
        SCOPED_TRACE(opts);
        std::string out = testenv::Shell("curl -sS --data-binary @" + path + " " + opts + base + "/echo");
        EXPECT_EQ(out.size(), data.size());
        EXPECT_TRUE(out == data);
    }
    // A chunked body with extensions and a trailer, on a kept-alive connection.
    Raw raw(port);
    raw.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5;name=v\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n"
             "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r1 = raw.Response();
    EXPECT_NE(r1.find("X-Verb: PUT"), std::string::npos) << r1;
    EXPECT_EQ(r1.substr(r1.find("\r\n\r\n") + 4), "hello world");
    EXPECT_NE(raw.Response().find("url=/next"), std::string::npos);
    unlink(path.c_str());
}

TEST_F(HttpApi, BrokenRequestsAnswer400AndServingGoesOn)
{
    Add("http://+:" + std::to_string(port) + "/", 1);
    p.Run();
    struct Case {
        const char* name;
        std::string request;
        const char* status;
        int answers;  // by the program
    } cases[] = {
        {"head over 16 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'b') + "\r\n\r\n", "400"},
        {"many headers over 16 KiB", [] {
             std::string s = "GET / HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 1000; i++)
                 s += "X-H" + std::to_string(i) + ": 0123456789\r\n";
             return s + "\r\n";
         }(), "400"},
        {"request line without version", "GET /\r\n\r\n", "400"},
        {"garbage", std::string("\x16\x03\x01\x02\x00 hello\r\n\r\n", 15), "400"},
        {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "400"},
        {"folded header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  more\r\n\r\n", "400"},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "400"},
        {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", "400"},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
        {"conflicting lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
        {"negative length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -3\r\n\r\n", "400"},
        {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "400"},
        // Chunk sizes are hex digits only: no "0x" prefix, which would also pass the digit cap.
        {"0x chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", "400"},
        {"huge 0x chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0XFFFFFFFFFFFFFFFF\r\nab\r\n", "400"},
        {"unknown coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
        {"HTTP/2.0 line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "505"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw(port);
        raw.Send(c.request);
        std::string out = raw.UntilClosed(10000);
        EXPECT_EQ(out.compare(0, 13, std::string("HTTP/1.1 ") + c.status + " "), 0) << out.substr(0, 200);
        // The next client is served as before.
        EXPECT_EQ(testenv::Shell("curl -sS " + base + "/ok"), "ctx=1 host=127.0.0.1:" + std::to_string(port) + " url=/ok");
    }
    EXPECT_EQ(p.lastError.load(), 0u);
}

// The layer's own answers (no URL takes the request, the queue is shut down) carry no
// body to HEAD: on a kept-alive connection the next answer follows the head directly.
TEST_F(HttpApi, LayerAnswersToHeadHaveNoBody)
{
    Add("http://+:" + std::to_string(port) + "/reg/", 1);
    p.Run();
    Raw raw(port);
    raw.Send("HEAD /other HTTP/1.1\r\nHost: x\r\n\r\nGET /reg/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string out = raw.UntilClosed();
    size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_EQ(out.compare(0, 13, "HTTP/1.1 404 "), 0) << out;
    EXPECT_NE(out.substr(0, end).find("\r\nContent-Length: "), std::string::npos) << out;  // as a GET would get
    EXPECT_EQ(out.compare(end + 4, 13, "HTTP/1.1 200 "), 0) << out;
    EXPECT_EQ(out.substr(out.size() - 10), "url=/reg/a") << out;

    // Once the queue is shut down the layer answers 503, here twice on one connection.
    ASSERT_EQ(HttpShutdownRequestQueue(p.queue), 0u);
    Raw again(port);
    again.Send("HEAD /reg/b HTTP/1.1\r\nHost: x\r\n\r\nHEAD /reg/c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    out = again.UntilClosed();
    end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_EQ(out.compare(0, 13, "HTTP/1.1 503 "), 0) << out;
    EXPECT_EQ(out.compare(end + 4, 13, "HTTP/1.1 503 "), 0) << out;
    EXPECT_EQ(out.find("\r\n\r\n", end + 4) + 4, out.size()) << out;
}

// The program's first answer (it names the request's 12000-character URL) is larger than
// the client's receive window, so the answers wait in the layer's sending queue until
// the client reads; the client reads only once the layer is done with the connection,
// while the rest of what it sent lies unread.
TEST_F(HttpApi, LastAnswerReachesAClientThatSendsOn)
{
    Add("http://+:" + std::to_string(port) + "/", 1);
    p.Run();
    const std::string url = "/" + std::string(12000, 'u');
    const std::string body(200000, 'p');
    const struct {
        const char* name;
        std::string second;  // answered, then the connection closes
        const char* status;
        int answers;  // by the program
    } cases[] = {
        {"a bad header line, then the next request",
         "GET /a HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" +
             body,
         "400", 1},
        {"a body the program leaves unread", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + body,
         "200", 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        int served = p.served.load();
        Raw c(port, false, 1);
        c.Send("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n" + k.second);
        ASSERT_TRUE(WaitUntil([&] { return p.served.load() == served + k.answers; }, 10000));
        ASSERT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 0; }, 10000));
        std::string first = c.Response();
        EXPECT_EQ(first.compare(0, 13, "HTTP/1.1 200 "), 0) << first.substr(0, 200);
        EXPECT_TRUE(first.size() > url.size() && first.compare(first.size() - url.size(), url.size(), url) == 0);
        std::string last = c.UntilClosed();
        EXPECT_EQ(last.compare(0, 13, std::string("HTTP/1.1 ") + k.status + " "), 0) << last.substr(0, 200);
    }
}

TEST_F(HttpApi, UrlsRouteByHostKindAndPath)
{
    std::string ps = std::to_string(port);
    Add("http://+:" + ps + "/strong/", 1);
    Add("http://localhost:" + ps + "/", 2);
    Add("http://*:" + ps + "/", 3);
    Add("http://*:" + ps + "/weak/deeper/", 4);
    // The same URL twice, and a port another program holds.
    EXPECT_EQ(HttpAddUrlToUrlGroup(p.group, ("http://localhost:" + ps + "/").c_str(), 9, 0),
              (uint32_t)HTTPAPI_ERROR_ALREADY_EXISTS);
    int other = testenv::FreePort();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)other);
    ASSERT_EQ(bind(s, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    EXPECT_EQ(HttpAddUrlToUrlGroup(p.group, ("http://+:" + std::to_string(other) + "/").c_str(), 9, 0),
              (uint32_t)HTTPAPI_ERROR_SHARING_VIOLATION);
    close(s);
    for (const char* bad : {"ftp://+:80/", "http://+/", "http://+:0/", "http://+:99999/", "http://:80/"})
        EXPECT_EQ(HttpAddUrlToUrlGroup(p.group, bad, 9, 0), (uint32_t)HTTPAPI_ERROR_INVALID_PARAMETER) << bad;
    p.Run();
    struct Case {
        const char* host;
        const char* path;
        const char* context;
    } cases[] = {
        {"localhost", "/strong/x", "1"},  // "+" before a named host
        {"other", "/STRONG/x", "1"},      // paths compare without case
        {"localhost", "/weak/deeper/x", "2"},  // a named host before "*", however long its path
        {"LocalHost", "/x", "2"},
        {"other", "/x", "3"},
        {"other", "/weak/deeper/x", "4"},     // the longest path of the kind
        {"other", "/weak/deeper", "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.path);
        std::string out = testenv::Shell("curl -sS -H 'Host: " + std::string(c.host) + ":" + ps + "' " + base + c.path);
        EXPECT_EQ(out.compare(0, 5 + strlen(c.context), std::string("ctx=") + c.context + " "), 0) << out;
    }
    // Nothing registered takes the request: 404, and once the group is closed the port is free.
    HttpRemoveUrlFromUrlGroup(p.group, ("http://*:" + ps + "/").c_str(), 0);
    EXPECT_EQ(testenv::Shell("curl -sS -o /dev/null -w '%{http_code}' -H 'Host: other' " + base + "/x"), "404");
    EXPECT_EQ(HttpCloseUrlGroup(p.group), 0u);
    p.group = 0;
    int rc = 0;
    testenv::Shell("curl -sS " + base + "/x 2>/dev/null", &rc);
    EXPECT_NE(rc, 0);
}

TEST_F(HttpApi, ShutdownEndsReceivesAndRefusesWaitingRequests)
{
    Add("http://+:" + std::to_string(port) + "/", 1);
    // Nobody takes the request: a receive with too small a buffer leaves it queued.
    Raw waiting(port);
    waiting.Send("GET /w HTTP/1.1\r\nHost: x\r\n\r\n");
    uint32_t need = 0;
    char tiny[16];
    EXPECT_EQ(HttpReceiveHttpRequest(p.queue, 0, 0, (HttpRequest*)tiny, sizeof tiny, &need, nullptr),
              (uint32_t)HTTPAPI_ERROR_MORE_DATA);
    EXPECT_GT(need, sizeof(HttpRequest));
    // A receive waiting on an empty queue ends when its queue is shut down.
    HttpQueueHandle empty = 0;
    ASSERT_EQ(HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &empty), 0u);
    std::atomic<uint32_t> result{0};
    std::thread receiver([&] {
        std::vector<uint64_t> buf(HTTP_REQUEST_BUFFER_SIZE / 8);
        uint32_t n = 0;
        result = HttpReceiveHttpRequest(empty, 0, 0, (HttpRequest*)buf.data(), HTTP_REQUEST_BUFFER_SIZE, &n, nullptr);
    });
    EXPECT_EQ(HttpShutdownRequestQueue(empty), 0u);
    receiver.join();
    EXPECT_EQ(result.load(), (uint32_t)HTTPAPI_ERROR_OPERATION_ABORTED);
    EXPECT_EQ(HttpCloseRequestQueue(empty), 0u);
    EXPECT_EQ(HttpCloseRequestQueue(empty), (uint32_t)HTTPAPI_ERROR_INVALID_HANDLE);
    // The queued request is answered 503 by the layer.
    EXPECT_EQ(HttpShutdownRequestQueue(p.queue), 0u);
    std::string out = waiting.UntilClosed(5000);
    EXPECT_EQ(out.compare(0, 13, "HTTP/1.1 503 "), 0) << out;
    EXPECT_EQ(HttpReceiveHttpRequest(p.queue, 0, 0, (HttpRequest*)tiny, sizeof tiny, &need, nullptr),
              (uint32_t)HTTPAPI_ERROR_OPERATION_ABORTED);
}

TEST_F(HttpApi, IdleAndSlowClientsAreCut)
{
    HttpApiTimeouts t = {300, 300, 300, 2000, 2000};
    HttpApiSetTimeouts(&t);
    Add("http://+:" + std::to_string(port) + "/", 1);
    p.Run();
    // An idle connection and one that stops in the middle of its head are closed.
    Raw idle(port);
    EXPECT_TRUE(idle.ClosedQuietly(5000));
    Raw slow(port);
    slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(slow.ClosedQuietly(5000));
    // A kept-alive connection after an answer.
    Raw kept(port);
    kept.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(kept.Response().find("url=/a"), std::string::npos);
    EXPECT_TRUE(kept.ClosedQuietly(5000));
    EXPECT_TRUE(WaitUntil([] { return HttpApiConnectionCount() == 0; }, 5000));
}

TEST_F(HttpApi, TlsUrlServesCurl)
{
    std::string pki = testenv::MakeTempDir("pki-");
    ASSERT_EQ(testenv::ShellStatus("(" + testpki::Commands(pki, "TestCA") + ") >/dev/null 2>&1"), 0);
    ProfileWriteString("tlstest", "certfile", (pki + "srv.crt").c_str());
    ProfileWriteString("tlstest", "keyfile", (pki + "srv.key").c_str());
    ASSERT_EQ(HttpSetTlsCertificate((uint16_t)port, "tlstest"), 0u);
    Add("https://+:" + std::to_string(port) + "/", 5);
    // A port is either plain or TLS.
    EXPECT_EQ(HttpAddUrlToUrlGroup(p.group, ("http://+:" + std::to_string(port) + "/x/").c_str(), 1, 0),
              (uint32_t)HTTPAPI_ERROR_INVALID_PARAMETER);
    p.Run();
    std::string curl = "curl -sS --cacert " + pki + "ca.crt ";
    std::string u = "https://localhost:" + std::to_string(port);
    EXPECT_EQ(testenv::Shell(curl + u + "/t"), "ctx=5 host=localhost:" + std::to_string(port) + " url=/t");
    std::string data(200000, 'z');
    testenv::WriteFile(pki + "body", data);
    EXPECT_TRUE(testenv::Shell(curl + "-H 'Transfer-Encoding: chunked' --data-binary @" + pki + "body " + u + "/echo") == data);
    // A plain client on the TLS port gets nothing and does not stop the layer.
    Raw plain(port);
    plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string junk = plain.UntilClosed(5000);
    EXPECT_EQ(junk.find("ctx="), std::string::npos);
    EXPECT_EQ(testenv::Shell(curl + u + "/again"), "ctx=5 host=localhost:" + std::to_string(port) + " url=/again");
    ProfileWriteString("tlstest", "certfile", nullptr);
    ProfileWriteString("tlstest", "keyfile", nullptr);
    testenv::RemoveTree(pki);
}

// Two programs with a queue each share a port: whichever thread reads a request, it
// reaches the program its URL belongs to, and the answers on one connection keep the
// order of its requests.
TEST_F(HttpApi, TwoQueuesOnOnePortEachGetTheirOwnRequests)
{
    Program other;
    other.Open();
    std::string ps = std::to_string(port);
    Add("http://+:" + ps + "/a/", 1);
    ASSERT_EQ(HttpAddUrlToUrlGroup(other.group, ("http://+:" + ps + "/b/").c_str(), 2, 0), 0u);
    p.Run();
    other.Run();
    // Parallel clients on both paths.
    std::string urls;
    for (int i = 0; i < 20; i++)
        urls += " " + base + "/a/" + std::to_string(i) + " " + base + "/b/" + std::to_string(i);
    std::string out = testenv::Shell("curl -sS -Z --parallel-max 8 --no-progress-meter -w '\\n'" + urls);
    size_t a = 0, b = 0;
    for (size_t at = 0; (at = out.find("ctx=", at)) != std::string::npos; at++)
        (out.compare(at, 5, "ctx=1") == 0 ? a : b)++;
    EXPECT_EQ(a, 20u) << out;
    EXPECT_EQ(b, 20u) << out;
    // Requests sent at once on one connection, alternating between the programs.
    Raw raw(port);
    std::string pipelined;
    for (int i = 0; i < 6; i++)
        pipelined += std::string("GET /") + (i % 2 ? "b" : "a") + "/p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
                     (i == 5 ? "Connection: close\r\n" : "") + "\r\n";
    raw.Send(pipelined);
    std::string answers = raw.UntilClosed(10000);
    size_t last = 0;
    for (int i = 0; i < 6; i++) {
        std::string want = std::string("ctx=") + (i % 2 ? "2" : "1") + " host=x url=/" + (i % 2 ? "b" : "a") + "/p" +
                           std::to_string(i);
        size_t at = answers.find(want, last);
        ASSERT_NE(at, std::string::npos) << want << "\n" << answers;
        last = at;
    }
    // A program counts a request after its answer has left.
    EXPECT_TRUE(WaitUntil([&] { return p.served.load() + other.served.load() == 46; }, 5000));
    EXPECT_EQ(other.served.load(), 23);
    other.Close();
}

// Clients that reset their connection at once, while the accepting thread is slow to
// arm each new connection: none is taken by a receiver before its arming is done, and
// another port is answered all along.
TEST_F(HttpApi, ResetConnectionsAreNotTakenBeforeTheyAreArmed)
{
    int other = testenv::FreePort();
    ASSERT_NE(other, 0);
    Add("http://+:" + std::to_string(port) + "/", 1);
    Add("http://+:" + std::to_string(other) + "/", 2);
    p.Run(4);
    g_armLost = 0;
    g_armDelayUs = 2000;
    std::atomic<bool> stop{false};
    std::atomic<int> resets{0};
    std::vector<std::thread> resetters;
    for (int i = 0; i < 4; i++) {
        resetters.emplace_back([&] {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            while (!stop) {
                int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                linger hard{1, 0};
                setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                if (connect(s, (sockaddr*)&a, sizeof a) == 0)
                    resets++;
                close(s);  // a reset, as the linger time is 0
            }
        });
    }
    std::string url = "http://127.0.0.1:" + std::to_string(other) + "/o";
    int answered = 0;
    std::vector<std::string> failures;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        std::string out = testenv::Shell("curl -sS --max-time 5 " + url + " 2>&1");
        if (out.compare(0, 6, "ctx=2 ") == 0)
            answered++;
        else
            failures.push_back(out);
    }
    stop = true;
    for (std::thread& t : resetters)
        t.join();
    g_armDelayUs = 0;
    EXPECT_EQ(g_armLost.load(), 0) << "of " << resets.load() << " reset connections";
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
    EXPECT_GT(answered, 0);
    EXPECT_GT(resets.load(), 100);
}
