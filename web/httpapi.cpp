// The request layer's calls; see httpapi.h. One accept thread per listening port puts
// each connection into one epoll set of waiting connections. A program's receive takes
// a connection with bytes from that set and reads the head on its own thread, answers
// what the layer answers itself and returns the request; the answer is sent on the
// answering thread, after which the connection waits in the set again. A request read
// on another thread (for another queue, or by an accept thread while every receiver is
// busy) waits in its queue until a receiver takes it.
#include "web/httpapi.h"
#include "web/httpapi_auth.h"

#include "web/http_reader.h"
#include "web/http_server.h"
#include "web/httputil.h"
#include "net/listener.h"
#include "net/netssl.h"
#include "log.h"
#include "profile.h"
#include "stopsignal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

namespace {

const char* const kVerbNames[] = {"Unparsed", "Unknown", "Invalid", "OPTIONS", "GET", "HEAD", "POST",
                                  "PUT", "DELETE", "TRACE", "CONNECT", "TRACK", "MOVE", "COPY",
                                  "PROPFIND", "PROPPATCH", "MKCOL", "LOCK", "UNLOCK", "SEARCH"};

const HttpApiTimeouts kDefaultTimeouts = {120000, 120000, 120000, 120000, 30000};
HttpApiTimeouts g_timeouts = kDefaultTimeouts;

// The most a request head may take (request line and headers), as the kernel listener.
const size_t kHeadMax = 16384;
const int kHeaderCountMax = 200;

struct Queue;

// The stop of a listener: its accept thread polls the descriptor, connections and
// their arming look at the flag.
struct Wake {
    StopSignal signal;
    std::atomic<bool> raised{false};
    void Raise()
    {
        raised = true;
        signal.Raise();
    }
};

// Who holds a connection: a thread working on it or a request (BUSY), or the
// connection set, waiting for bytes (ARMED); DEAD once a closer took it from the set.
enum ConnState : int { CONN_BUSY = 0, CONN_ARMED = 1, CONN_DEAD = 2 };

struct Conn : HttpReader {
    HttpConnectionId id = 0;
    NetAddress local{}, peer{};
    uint16_t localPort = 0, peerPort = 0;
    bool secure = false;
    bool handshaken = false;
    bool broken = false;  // the stream can no longer be trusted: close after this request
    bool headStarted = false;
    // Answered for the last time: its sending side is shut, and what the client still
    // sends is read and dropped until it closes, or for a while (Linger).
    bool lingering = false;
    size_t lingered = 0;     // bytes dropped so far
    int64_t waitUntil = 0;   // the end of the current wait: idle, head, handshake or linger
    std::atomic<int64_t> deadline{0};  // waitUntil, as the reaper reads it
    std::atomic<int> state{CONN_BUSY};
    std::shared_ptr<Wake> wake;
    SSL_CTX* ctx = nullptr;
    HttpAuthConn auth;
};

// A request between its head and its answer.
struct Req {
    HttpRequestId id = 0;
    Conn* conn = nullptr;  // the request's until it is done
    std::shared_ptr<Queue> queue;
    // Facts of the connection, copied: the connection may be gone when they are read.
    HttpConnectionId connectionId = 0;
    NetAddress local{}, peer{};
    uint16_t localPort = 0, peerPort = 0;
    bool secure = false;
    std::string verbText, rawUrl, host;
    uint32_t verb = HttpVerbUnknown;
    uint16_t major = 1, minor = 1;
    std::vector<std::pair<std::string, std::string>> headers;
    HttpUrlContext context = 0;
    HttpAuthResult auth;
    bool authPresent = false;
    // body
    int64_t contentLength = 0;  // -1 chunked
    uint64_t bodyLeft = 0;      // of the length, or of the current chunk
    bool chunked = false, chunkTrailerDone = false, bodyDone = true, expect100 = false;
    // answer
    std::mutex m;
    bool done = false;       // answered, cancelled or refused
    std::string mutualToken; // WWW-Authenticate value of the last Negotiate leg
};

// A queue's receivers wait in its epoll set, which holds the set of all waiting
// connections and the queue's event: readable while requests are pending (read on
// another thread than their receiver's) or once the queue is shut down.
struct Queue {
    HttpQueueHandle handle = 0;
    std::mutex m;
    std::deque<std::shared_ptr<Req>> pending;
    std::unordered_map<HttpRequestId, std::shared_ptr<Req>> active;
    std::atomic<bool> shutdown{false};  // changed under m
    int epfd = -1, event = -1;
    ~Queue()
    {
        if (epfd >= 0)
            close(epfd);
        if (event >= 0)
            close(event);
    }
};

struct Group {
    HttpServerSessionId session = 0;
    HttpQueueHandle queue = 0;
    uint32_t authSchemes = 0, authExFlags = 0;
    bool authPresent = false;
    std::string keytab;
};

enum HostKind { HOST_STRONG = 0, HOST_NAMED = 1, HOST_WEAK = 2 };

struct UrlReg {
    std::string url;  // as registered, for removal
    bool secure;
    int hostKind;
    std::string host;
    uint16_t port;
    std::string path;  // starts and ends with '/'
    std::string lpath; // the same in lower case
    HttpUrlGroupId group;
    HttpUrlContext context;
};

// Registrations, groups and queues: read on every request, changed seldom.
std::shared_mutex g_lock;
int g_initCount = 0;
uint64_t g_nextHandle = 1;
std::map<HttpServerSessionId, int> g_sessions;  // value unused
std::map<HttpUrlGroupId, Group> g_groups;
std::map<HttpQueueHandle, std::shared_ptr<Queue>> g_queues;
std::vector<UrlReg> g_urls;
std::map<uint16_t, SSL_CTX*> g_tls;
std::atomic<uint64_t> g_nextRequest{1};
// MWTP/2 keys its clients by the two halves of a connection id, beside the socket
// sessions keyed (socket, 0) and ended ones keyed (0, serial): neither half is ever 0.
std::atomic<uint64_t> g_nextConnection{0x100000001ull};
std::atomic<int> g_connections{0};

// The connections waiting for bytes, one-shot each: the thread the kernel hands one to
// reads its next head and answers or queues the request, so a receiver usually gets a
// request it has read itself, without another thread between.
int g_connEpoll = -1;
std::once_flag g_connEpollOnce;
std::mutex g_connsLock;
std::unordered_set<Conn*> g_conns;  // every open connection, for the reapers
// Threads between taking a connection from the set and claiming it (or between
// publishing and arming it): a closer frees a connection only when none is.
std::atomic<int> g_claiming{0};
std::atomic<int> g_idleReceivers{0};  // receivers waiting in their queue's set
std::atomic<uint64_t> g_claims{0};    // connections claimed by receivers

uint64_t NewHandle()
{
    return g_nextHandle++;
}

bool IEquals(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

std::string Lower(std::string s)
{
    for (char& ch : s)
        ch = (char)tolower((unsigned char)ch);
    return s;
}

uint32_t VerbNumber(const std::string& v)
{
    for (uint32_t i = HttpVerbOPTIONS; i < HttpVerbMaximum; i++)
        if (v == kVerbNames[i])
            return i;
    return HttpVerbUnknown;
}

// "http[s]://host:port/path" into its parts; false when it is not such a URL.
bool ParseUrl(const char* url, UrlReg& r)
{
    std::string u = url ? url : "";
    size_t rest;
    if (strncasecmp(u.c_str(), "https://", 8) == 0) {
        r.secure = true;
        rest = 8;
    } else if (strncasecmp(u.c_str(), "http://", 7) == 0) {
        r.secure = false;
        rest = 7;
    } else {
        return false;
    }
    size_t slash = u.find('/', rest);
    std::string hostPort = u.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
    r.path = slash == std::string::npos ? "/" : u.substr(slash);
    if (r.path.back() != '/')
        r.path += '/';
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string host = hostPort.substr(0, colon);
    std::string port = hostPort.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long p = atol(port.c_str());
    if (p <= 0 || p > 65535)
        return false;
    r.port = (uint16_t)p;
    if (host == "+")
        r.hostKind = HOST_STRONG;
    else if (host == "*")
        r.hostKind = HOST_WEAK;
    else
        r.hostKind = HOST_NAMED;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    r.host = Lower(host);
    r.lpath = Lower(r.path);
    r.url = u;
    return true;
}

// The registration a request belongs to (g_lock held); nullptr for none.
const UrlReg* MatchUrl(uint16_t port, bool secure, const std::string& hostHeader, const std::string& rawUrl)
{
    std::string host = Lower(hostHeader);
    if (!host.empty() && host[0] == '[') {
        size_t e = host.find(']');
        host = host.substr(1, e == std::string::npos ? std::string::npos : e - 1);
    } else if (size_t c = host.rfind(':'); c != std::string::npos) {
        host = host.substr(0, c);
    }
    std::string path = rawUrl;
    if (strncasecmp(path.c_str(), "http://", 7) == 0 || strncasecmp(path.c_str(), "https://", 8) == 0) {
        size_t s = path.find('/', path.find("//") + 2);
        path = s == std::string::npos ? "/" : path.substr(s);
    }
    path = path.substr(0, path.find_first_of("?#"));
    std::string lpath = Lower(path) + "/";  // "/mwtp" matches "/mwtp/"
    const UrlReg* best = nullptr;
    for (int kind = HOST_STRONG; kind <= HOST_WEAK && !best; kind++) {
        for (const UrlReg& r : g_urls) {
            if (r.port != port || r.secure != secure || r.hostKind != kind)
                continue;
            if (kind == HOST_NAMED && r.host != host)
                continue;
            if (lpath.compare(0, r.lpath.size(), r.lpath) != 0)
                continue;
            if (!best || r.path.size() > best->path.size())
                best = &r;
        }
    }
    return best;
}

// ---- sending ----
int SendText(Conn& c, const std::string& text)
{
    return HttpSendAll(c.sock, c.tls, text.data(), text.size());
}

// A status answer of the layer itself (no program saw the request); to HEAD without
// its body, which the client would read as the next answer.
void SendLayerStatus(Conn& c, int status, bool close, bool headOnly, const char* extraHeader = nullptr)
{
    const char* reason = HttpStatusText(status);
    char date[64];
    HttpFormatNow(date, sizeof date);
    std::string body = std::string("<html><head><title>") + reason + "</title></head><body><h1>" +
                       std::to_string(status) + " " + reason + "</h1></body></html>\r\n";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    head += "Content-Type: text/html\r\nDate: " + std::string(date) + "\r\n";
    if (extraHeader)
        head += extraHeader;
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close)
        head += "Connection: close\r\n";
    head += "\r\n";
    SendText(c, headOnly ? head : head + body);
}

// ---- reading ----
// Bytes of the reader's buffer first, then what the socket has: count or a NET_ code.
long ReadSome(Conn& c, char* dst, size_t n, int64_t deadline)
{
    if (c.pos < c.len) {
        size_t k = std::min(n, c.len - c.pos);
        memcpy(dst, c.buf + c.pos, k);
        c.pos += k;
        return (long)k;
    }
    return HttpReaderRaw(c, dst, n, deadline, true);
}

// One line of a chunked body (size line, chunk end or trailer): length or a NET_ code.
int ReadBodyLine(Conn& c, char* line, size_t size, int64_t deadline)
{
    return HttpReadLine(c, line, size, deadline, true);
}

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

bool HasControl(const std::string& s)
{
    for (unsigned char ch : s)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
            return true;
    return false;
}

bool IsToken(const std::string& s)
{
    if (s.empty())
        return false;
    for (unsigned char ch : s)
        if (ch <= 0x20 || ch >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", ch))
            return false;
    return true;
}

// Parses the head into req; 0 or the status of the refusal.
int ParseHead(const char* head, size_t length, Req& req)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < length; i++) {
        if (head[i] != '\n')
            continue;
        size_t end = i;
        if (end > start && head[end - 1] == '\r')
            end--;
        lines.emplace_back(head + start, end - start);
        start = i + 1;
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    if (lines.empty())
        return 400;
    // Request line: verb, target, version, one blank between each.
    const std::string& rl = lines[0];
    size_t a = rl.find(' ');
    size_t b = a == std::string::npos ? a : rl.find(' ', a + 1);
    if (b == std::string::npos || rl.find(' ', b + 1) != std::string::npos)
        return 400;
    req.verbText = rl.substr(0, a);
    req.rawUrl = rl.substr(a + 1, b - a - 1);
    std::string version = rl.substr(b + 1);
    if (!IsToken(req.verbText) || req.rawUrl.empty() || HasControl(req.rawUrl) ||
        req.rawUrl.find('\t') != std::string::npos)
        return 400;
    if (req.rawUrl[0] != '/' && req.rawUrl != "*" && strncasecmp(req.rawUrl.c_str(), "http://", 7) != 0 &&
        strncasecmp(req.rawUrl.c_str(), "https://", 8) != 0)
        return 400;
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || !isdigit((unsigned char)version[5]) ||
        version[6] != '.' || !isdigit((unsigned char)version[7]))
        return 400;
    req.major = (uint16_t)(version[5] - '0');
    req.minor = (uint16_t)(version[7] - '0');
    if (req.major != 1)
        return 505;
    req.verb = VerbNumber(req.verbText);

    bool haveLength = false, haveHost = false;
    std::string transferEncoding;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string& line = lines[i];
        if (line[0] == ' ' || line[0] == '\t')
            return 400;  // folded lines are not taken
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return 400;
        std::string name = line.substr(0, colon);
        if (!IsToken(name))
            return 400;
        std::string value = Trim(line.substr(colon + 1));
        if (HasControl(value))
            return 400;
        if ((int)req.headers.size() >= kHeaderCountMax)
            return 400;
        if (IEquals(name, "Content-Length")) {
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                return 400;
            int64_t n = atoll(value.c_str());
            if (haveLength && n != req.contentLength)
                return 400;
            haveLength = true;
            req.contentLength = n;
        } else if (IEquals(name, "Host")) {
            if (haveHost)
                return 400;
            haveHost = true;
            req.host = value;
        } else if (IEquals(name, "Transfer-Encoding")) {
            transferEncoding += (transferEncoding.empty() ? "" : ",") + value;
        } else if (IEquals(name, "Expect")) {
            if (strcasecmp(value.c_str(), "100-continue") == 0)
                req.expect100 = true;
        }
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    if (req.minor >= 1 && !haveHost)
        return 400;
    if (!transferEncoding.empty()) {
        if (Lower(Trim(transferEncoding)) != "chunked")
            return 501;
        req.chunked = true;
        req.contentLength = -1;
        req.bodyDone = false;
        req.bodyLeft = 0;
    } else if (req.contentLength > 0) {
        req.bodyLeft = (uint64_t)req.contentLength;
        req.bodyDone = false;
    }
    return 0;
}

bool KeepAlive(const Req& req)
{
    for (const auto& h : req.headers) {
        if (!IEquals(h.first, "Connection"))
            continue;
        std::string v = Lower(h.second);
        if (v.find("close") != std::string::npos)
            return false;
        if (req.minor == 0 && v.find("keep-alive") != std::string::npos)
            return true;
    }
    return req.minor >= 1;
}

// ---- connections ----
int ConnEpoll()
{
    std::call_once(g_connEpollOnce, [] { g_connEpoll = epoll_create1(EPOLL_CLOEXEC); });
    return g_connEpoll;
}

// Closes a connection nobody else can reach any more.
void FreeConn(Conn* c)
{
    {
        std::lock_guard<std::mutex> lock(g_connsLock);
        g_conns.erase(c);
    }
    if (c->tls)
        SslClose(c->tls);
    close(c->sock);
    if (c->ctx)
        SSL_CTX_free(c->ctx);
    delete c;
    g_connections--;
}

// Closes connections a closer took from the set (state DEAD): out of the set first,
// then freed once no thread can still hold one it took before.
void FreeDead(const std::vector<Conn*>& dead)
{
    if (dead.empty())
        return;
    for (Conn* c : dead)
        epoll_ctl(ConnEpoll(), EPOLL_CTL_DEL, c->sock, nullptr);
    while (g_claiming.load() != 0)
        sched_yield();
    for (Conn* c : dead)
        FreeConn(c);
}

// Puts a connection the caller holds into the set until events come (or its deadline
// passes); the caller gives it up. A connection of a stopped listener is closed. A new
// connection enters the set here (first), with its events: until then no other thread
// can take it, as one added without events would still report a hang-up at once.
void Arm(Conn* c, uint32_t events, bool first = false)
{
    int fd = c->sock;
    c->deadline.store(c->waitUntil);
    bool own = false;
    g_claiming++;
    c->state.store(CONN_ARMED);
    if (c->wake->raised.load()) {
        int e = CONN_ARMED;
        own = c->state.compare_exchange_strong(e, CONN_DEAD);
    } else {
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        ev.data.ptr = c;
        // From here another thread may take it: c is not touched again, unless it never
        // got into the set (only a reaper of its own listener could reach it then).
        if (epoll_ctl(ConnEpoll(), first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0 && first) {
            int e = CONN_ARMED;
            own = c->state.compare_exchange_strong(e, CONN_DEAD);
        }
    }
    g_claiming--;
    if (own)
        FreeDead({c});
}

// Takes a connection that has events, if there is one.
Conn* Claim()
{
    epoll_event ev;
    Conn* c = nullptr;
    g_claiming++;
    if (epoll_wait(ConnEpoll(), &ev, 1, 0) == 1) {
        c = (Conn*)ev.data.ptr;
        int e = CONN_ARMED;
        if (!c->state.compare_exchange_strong(e, CONN_BUSY))
            c = nullptr;
    }
    g_claiming--;
    return c;
}

// Closes the waiting connections of a listener: all of them once it stops, else those
// whose wait is over (an idle connection, a head or handshake that did not finish).
void Reap(const Wake* wake, bool all)
{
    std::vector<Conn*> dead;
    int64_t now = HttpNowMs();
    {
        std::lock_guard<std::mutex> lock(g_connsLock);
        for (Conn* c : g_conns) {
            if (c->wake.get() != wake || c->state.load() != CONN_ARMED)
                continue;
            if (!all && c->deadline.load() > now)
                continue;
            int e = CONN_ARMED;
            if (c->state.compare_exchange_strong(e, CONN_DEAD))
                dead.push_back(c);
        }
    }
    FreeDead(dead);
}

// Reads and drops what the client of a closing connection still sends, until it closes
// its side or the time or amount is used up; between reads it waits in the set.
void Linger(Conn* c)
{
    if (NetLingerDrain(c->sock, &c->lingered) && HttpNowMs() < c->waitUntil)
        Arm(c, EPOLLIN);
    else
        FreeConn(c);
}

// The last answer is out: closing now, with bytes of the client unread (a pipelined
// request, the rest of a body), would make the kernel reset the connection and drop
// what of the answer it has not sent yet. The sending side is shut instead, and the
// connection lingers until the client closes its side.
void CloseAfterAnswer(Conn* c)
{
    if (c->tls) {
        SslClose(c->tls);
        c->tls = nullptr;
    }
    shutdown(c->sock, SHUT_WR);
    c->lingering = true;
    c->waitUntil = HttpNowMs() + NET_LINGER_MS;
    Linger(c);
}

// The end of a head in the buffer (after empty lines before it, which are dropped):
// its length, or 0 while it is not all there.
size_t HeadEnd(Conn& c)
{
    // Empty lines before a request are skipped, as clients may send them after a body.
    while (c.pos < c.len && (c.buf[c.pos] == '\r' || c.buf[c.pos] == '\n'))
        c.pos++;
    if (c.pos > 0) {
        memmove(c.buf, c.buf + c.pos, c.len - c.pos);
        c.len -= c.pos;
        c.pos = 0;
    }
    // The head ends with an empty line (CR LF or LF alone).
    for (const char* nl = (const char*)memchr(c.buf, '\n', c.len); nl;
         nl = (const char*)memchr(nl + 1, '\n', c.len - (size_t)(nl + 1 - c.buf))) {
        size_t j = (size_t)(nl - c.buf) + 1;
        if (j < c.len && c.buf[j] == '\n')
            return j + 1;
        if (j + 1 < c.len && c.buf[j] == '\r' && c.buf[j + 1] == '\n')
            return j + 2;
    }
    return 0;
}

// Reads on a connection the caller holds until a request for a program is there, and
// answers what the layer answers itself (refusals, 404, 503, Negotiate legs) on the
// way. The request is returned with its queue, and holds the connection; without one
// the connection was put back into the set or closed.
std::shared_ptr<Req> Advance(Conn* conn)
{
    Conn& c = *conn;
    if (c.lingering) {
        Linger(conn);
        return nullptr;
    }
    if (c.secure && !c.handshaken) {
        ERR_clear_error();
        int r = SSL_accept(c.tls);
        if (r != 1) {
            int e = SSL_get_error(c.tls, r);
            if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && HttpNowMs() < c.waitUntil) {
                Arm(conn, e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
            } else {
                FreeConn(conn);
            }
            return nullptr;
        }
        c.handshaken = true;
        c.waitUntil = HttpNowMs() + g_timeouts.idleConnection;
    }
    for (;;) {
        size_t headLen = HeadEnd(c);
        if (!headLen) {
            if (c.len > 0 && !c.headStarted) {
                c.headStarted = true;
                c.waitUntil = HttpNowMs() + g_timeouts.headerWait;
            }
            if (c.len >= sizeof c.buf) {
                // Too long a head: refused like the kernel listener does, then closed,
                // since the rest of it would be read as the next request.
                SendLayerStatus(c, 400, true, false);
                CloseAfterAnswer(conn);
                return nullptr;
            }
            long r = HttpReaderRaw(c, c.buf + c.len, sizeof c.buf - c.len, 0, false);
            if (r > 0) {
                c.len += (size_t)r;
                continue;
            }
            // Nothing more for now: wait in the set (a head not finished in time and an
            // idle connection are closed there without an answer).
            if (r == NET_TIMEOUT && HttpNowMs() < c.waitUntil)
                Arm(conn, EPOLLIN);
            else
                FreeConn(conn);
            return nullptr;
        }
        c.headStarted = false;
        auto req = std::make_shared<Req>();
        int bad = ParseHead(c.buf, headLen, *req);
        c.pos = headLen;
        bool head = req->verb == HttpVerbHEAD;
        if (bad) {
            SendLayerStatus(c, bad, true, head);
            CloseAfterAnswer(conn);
            return nullptr;
        }
        bool keep = KeepAlive(*req);
        bool hasBody = !req->bodyDone;
        // A layer answer: the connection goes on unless the request had a body or
        // asked for the end.
        auto layerAnswer = [&](int status, const char* extraHeader) {
            bool end = hasBody || !keep;
            SendLayerStatus(c, status, end, head, extraHeader);
            if (end)
                CloseAfterAnswer(conn);
            else
                c.waitUntil = HttpNowMs() + g_timeouts.idleConnection;
            return end;
        };
        // The URL, its group and queue.
        Group group;
        bool found = false;
        {
            std::shared_lock<std::shared_mutex> lock(g_lock);
            if (const UrlReg* u = MatchUrl(c.localPort, c.secure, req->host, req->rawUrl)) {
                auto g = g_groups.find(u->group);
                if (g != g_groups.end()) {
                    found = true;
                    group = g->second;
                    req->context = u->context;
                    auto q = g_queues.find(group.queue);
                    if (q != g_queues.end() && !q->second->shutdown)
                        req->queue = q->second;
                }
            }
        }
        if (!found || !req->queue) {
            if (layerAnswer(found ? 503 : 404, nullptr))
                return nullptr;
            continue;
        }
        // Negotiate, done here so the program sees only the outcome.
        if (group.authPresent && (group.authSchemes & HTTP_AUTH_ENABLE_NEGOTIATE)) {
            req->authPresent = true;
            const char* authorization = nullptr;
            for (const auto& h : req->headers)
                if (IEquals(h.first, "Authorization"))
                    authorization = h.second.c_str();
            std::string token;
            int leg = HttpAuthNegotiate(c.auth, group.keytab,
                                        (group.authExFlags & HTTP_AUTH_EX_FLAG_ENABLE_KERBEROS_CREDENTIAL_CACHING) != 0,
                                        authorization, req->auth, token);
            if (leg == HTTP_AUTH_CONTINUE) {
                std::string header = "WWW-Authenticate: Negotiate " + token + "\r\n";
                if (layerAnswer(401, header.c_str()))
                    return nullptr;
                continue;
            }
            req->mutualToken = token;
        } else if (group.authPresent) {
            req->authPresent = true;
            req->auth.status = HttpAuthStatusNotAuthenticated;
        }
        req->id = g_nextRequest++;
        req->conn = conn;
        req->connectionId = c.id;
        req->local = c.local;
        req->peer = c.peer;
        req->localPort = c.localPort;
        req->peerPort = c.peerPort;
        req->secure = c.secure;
        return req;
    }
}

// Answers a request the layer refuses (its queue is shut down) and closes its
// connection; nothing when it is done already.
void Refuse(const std::shared_ptr<Req>& req, int status)
{
    std::lock_guard<std::mutex> lock(req->m);
    if (req->done)
        return;
    req->done = true;
    if (status) {
        SendLayerStatus(*req->conn, status, true, req->verb == HttpVerbHEAD);
        CloseAfterAnswer(req->conn);
    } else {
        FreeConn(req->conn);
    }
    req->conn = nullptr;
}

void SignalQueue(Queue& q)
{
    uint64_t one = 1;
    (void)!write(q.event, &one, sizeof one);
}

// Queues a request for its queue's receivers (read on another thread than theirs).
void Push(const std::shared_ptr<Req>& req)
{
    Queue& q = *req->queue;
    {
        std::lock_guard<std::mutex> lock(q.m);
        if (!q.shutdown) {
            q.pending.push_back(req);
            SignalQueue(q);
            return;
        }
    }
    Refuse(req, 503);
}

// After an answer: the connection reads its next request when bytes of it are here
// already, else waits in the set.
void Resume(Conn* c)
{
    c->waitUntil = HttpNowMs() + g_timeouts.idleConnection;
    if (c->pos < c->len || (c->tls && SSL_pending(c->tls) > 0)) {
        if (std::shared_ptr<Req> next = Advance(c))
            Push(next);
        return;
    }
    Arm(c, EPOLLIN);
}

// Serves connections no receiver takes: while every receiver of every queue is busy
// (or there is none), requests for shut-down queues, unregistered URLs and other queues
// would otherwise wait. Runs on the accept threads, between accepts.
void ServeStalled(uint64_t& lastClaims)
{
    uint64_t claims = g_claims.load();
    bool stalled = claims == lastClaims && g_idleReceivers.load() == 0;
    lastClaims = claims;
    if (!stalled)
        return;
    for (int i = 0; i < 64; i++) {
        Conn* c = Claim();
        if (!c)
            break;
        if (std::shared_ptr<Req> req = Advance(c))
            Push(req);
    }
}

const int kTickMs = 20;

void AcceptLoop(int socks[2], std::shared_ptr<Wake> wake, bool secure, uint16_t port)
{
    uint64_t lastClaims = g_claims.load();
    int64_t nextTick = HttpNowMs() + kTickMs;
    for (;;) {
        pollfd p[3];
        int n = 0;
        for (int i = 0; i < 2; i++)
            if (socks[i] >= 0)
                p[n++] = {socks[i], POLLIN, 0};
        p[n++] = {wake->signal.Fd(), POLLIN, 0};
        int timeout = g_connections.load() > 0 ? kTickMs : wake->signal.PollTimeout();
        int r = poll(p, (nfds_t)n, timeout);
        if (r < 0 && errno != EINTR)
            break;
        if ((p[n - 1].revents & POLLIN) || wake->raised.load())
            break;
        if (HttpNowMs() >= nextTick) {
            nextTick = HttpNowMs() + kTickMs;
            Reap(wake.get(), false);
            ServeStalled(lastClaims);
        }
        for (int i = 0; i < n - 1; i++) {
            if (!(p[i].revents & POLLIN))
                continue;
            int s = accept4(p[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                    poll(&p[n - 1], 1, 100);
                continue;
            }
            // Answers are whole writes (corked while a response is put together).
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn* c = new (std::nothrow) Conn;
            if (!c) {
                close(s);
                continue;
            }
            c->sock = s;
            c->wake = wake;
            c->stopFd = wake->signal.Fd();
            c->secure = secure;
            do
                c->id = g_nextConnection++;
            while ((c->id >> 32) == 0 || (uint32_t)c->id == 0);
            NetLocalAddress(s, &c->local, &c->localPort);
            NetPeerAddress(s, &c->peer, &c->peerPort);
            bool ok = true;
            if (secure) {
                std::shared_lock<std::shared_mutex> lock(g_lock);
                auto t = g_tls.find(port);
                c->ctx = t == g_tls.end() ? nullptr : t->second;
                if (c->ctx)
                    SSL_CTX_up_ref(c->ctx);
                c->tls = c->ctx ? SSL_new(c->ctx) : nullptr;
                ok = c->tls && SSL_set_fd(c->tls, s);
                c->waitUntil = HttpNowMs() + g_timeouts.handshake;
            } else {
                c->waitUntil = HttpNowMs() + g_timeouts.idleConnection;
            }
            g_connections++;
            {
                std::lock_guard<std::mutex> lock(g_connsLock);
                g_conns.insert(c);
            }
            if (!ok) {
                FreeConn(c);
                continue;
            }
            Arm(c, EPOLLIN, true);
        }
    }
    // Stopped: the waiting connections end now, the others after their answer.
    Reap(wake.get(), true);
}

struct Listen {
    uint16_t port = 0;
    bool secure = false;
    int socks[2] = {-1, -1};
    std::shared_ptr<Wake> wake;
    std::thread thread;
    int users = 0;
};
std::map<uint16_t, std::unique_ptr<Listen>> g_listens;

int OpenListener(int af, uint16_t port, int* err)
{
    int s = socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *err = errno;
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage sa{};
    socklen_t len;
    if (af == AF_INET6) {
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6* a = (sockaddr_in6*)&sa;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        sockaddr_in* a = (sockaddr_in*)&sa;
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    if (bind(s, (sockaddr*)&sa, len) != 0 || listen(s, SOMAXCONN) != 0) {
        *err = errno;
        close(s);
        return -1;
    }
    return s;
}

// Takes the listeners of a port (g_lock held); 0 or an error.
uint32_t ListenAcquire(uint16_t port, bool secure)
{
    auto it = g_listens.find(port);
    if (it != g_listens.end()) {
        if (it->second->secure != secure)
            return HTTPAPI_ERROR_INVALID_PARAMETER;
        it->second->users++;
        return HTTPAPI_OK;
    }
    if (secure && !g_tls.count(port)) {
        // No certificate is an answer, not a failure: the caller says what it means.
        char cert[260] = "";
        ProfileGetPath("http", "certfile", cert, sizeof cert);
        if (!cert[0])
            return HTTPAPI_ERROR_NOT_FOUND;
        SSL_CTX* ctx = SslServerContext("http");
        if (!ctx)
            return HTTPAPI_ERROR_NOT_FOUND;
        g_tls[port] = ctx;
    }
    auto l = std::make_unique<Listen>();
    l->port = port;
    l->secure = secure;
    int err4 = 0, err6 = 0;
    l->socks[0] = OpenListener(AF_INET, port, &err4);
    l->socks[1] = OpenListener(AF_INET6, port, &err6);
    // A family the machine lacks is left out; a port taken in either family is refused.
    auto absent = [](int e) { return e == 0 || e == EAFNOSUPPORT || e == EADDRNOTAVAIL; };
    if ((l->socks[0] < 0 && l->socks[1] < 0) || !absent(err4) || !absent(err6)) {
        for (int s : l->socks)
            if (s >= 0)
                close(s);
        int e = !absent(err4) ? err4 : err6;
        return e == EACCES ? HTTPAPI_ERROR_ACCESS_DENIED : HTTPAPI_ERROR_SHARING_VIOLATION;
    }
    l->wake = std::make_shared<Wake>();
    l->users = 1;
    Listen* raw = l.get();
    l->thread = std::thread([raw] { AcceptLoop(raw->socks, raw->wake, raw->secure, raw->port); });
    g_listens[port] = std::move(l);
    return HTTPAPI_OK;
}

// Gives up one use of a port's listeners; the last closes them (g_lock held; the
// accept thread takes g_lock only briefly and never waits for us).
std::vector<std::unique_ptr<Listen>> g_closing;

void ListenRelease(uint16_t port)
{
    auto it = g_listens.find(port);
    if (it == g_listens.end() || --it->second->users > 0)
        return;
    it->second->wake->Raise();
    g_closing.push_back(std::move(it->second));
    g_listens.erase(it);
}

// Joins accept threads of closed listeners (g_lock not held).
void ReapListeners()
{
    std::vector<std::unique_ptr<Listen>> done;
    {
        std::lock_guard<std::shared_mutex> lock(g_lock);
        done.swap(g_closing);
    }
    for (auto& l : done) {
        if (l->thread.joinable())
            l->thread.join();
        for (int s : l->socks)
            if (s >= 0)
                close(s);
    }
}

// Requests a closing queue ends: the pending ones are answered 503, received ones
// lose their connection without an answer. Done outside g_lock.
typedef std::vector<std::pair<std::shared_ptr<Req>, int>> Endings;

void FinishEndings(const Endings& endings)
{
    for (const auto& e : endings)
        Refuse(e.first, e.second);
}

// Stops a queue taking requests; its receivers see the event and return.
void ShutdownQueue(Queue& q, Endings& endings)
{
    std::lock_guard<std::mutex> lock(q.m);
    if (!q.shutdown) {
        q.shutdown = true;
        SignalQueue(q);
    }
    for (auto& r : q.pending)
        endings.emplace_back(r, 503);
    q.pending.clear();
}

std::shared_ptr<Queue> FindQueue(HttpQueueHandle queue)
{
    std::shared_lock<std::shared_mutex> lock(g_lock);
    auto q = g_queues.find(queue);
    return q == g_queues.end() ? nullptr : q->second;
}

// The request of a queue a program has received; with take, it is no longer the
// queue's.
std::shared_ptr<Req> FindActive(HttpQueueHandle queue, HttpRequestId id, uint32_t* err, bool take = false)
{
    std::shared_ptr<Queue> q = FindQueue(queue);
    if (!q) {
        *err = HTTPAPI_ERROR_INVALID_HANDLE;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(q->m);
    auto r = q->active.find(id);
    if (r == q->active.end()) {
        *err = HTTPAPI_ERROR_NOT_FOUND;
        return nullptr;
    }
    std::shared_ptr<Req> req = r->second;
    if (take)
        q->active.erase(r);
    return req;
}

void CloseGroupLocked(HttpUrlGroupId id)
{
    for (size_t i = 0; i < g_urls.size();) {
        if (g_urls[i].group == id) {
            ListenRelease(g_urls[i].port);
            g_urls.erase(g_urls.begin() + (long)i);
        } else {
            i++;
        }
    }
    g_groups.erase(id);
}

void CloseQueueLocked(HttpQueueHandle handle, Endings& endings)
{
    auto q = g_queues.find(handle);
    if (q == g_queues.end())
        return;
    ShutdownQueue(*q->second, endings);
    {
        std::lock_guard<std::mutex> lock(q->second->m);
        for (auto& a : q->second->active)
            endings.emplace_back(a.second, 0);
        q->second->active.clear();
    }
    g_queues.erase(q);
}

size_t Align8(size_t n)
{
    return (n + 7) & ~(size_t)7;
}

}  // namespace

const char* HttpVerbName(uint32_t verb)
{
    return verb < HttpVerbMaximum ? kVerbNames[verb] : "Unknown";
}

const char* HttpRequestHeaderValue(const HttpRequest* request, const char* name)
{
    for (uint32_t i = 0; i < request->headerCount; i++)
        if (strcasecmp(request->headers[i].name, name) == 0)
            return request->headers[i].value;
    return nullptr;
}

uint32_t HttpInitialize(uint32_t version, uint32_t flags, void*)
{
    if (version != HTTPAPI_VERSION_2 || !(flags & (HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)))
        return HTTPAPI_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::shared_mutex> lock(g_lock);
    g_initCount++;
    return HTTPAPI_OK;
}

uint32_t HttpTerminate(uint32_t flags, void*)
{
    Endings endings;
    {
        std::lock_guard<std::shared_mutex> lock(g_lock);
        if (g_initCount <= 0)
            return HTTPAPI_ERROR_NOT_INITIALIZED;
        if (--g_initCount == 0) {
            // The last user is gone: whatever it left open is closed.
            std::vector<HttpQueueHandle> queues;
            for (auto& q : g_queues)
                queues.push_back(q.first);
            for (HttpQueueHandle h : queues)
                CloseQueueLocked(h, endings);
            std::vector<HttpUrlGroupId> groups;
            for (auto& g : g_groups)
                groups.push_back(g.first);
            for (HttpUrlGroupId g : groups)
                CloseGroupLocked(g);
            g_sessions.clear();
        }
    }
    FinishEndings(endings);
    ReapListeners();
    return HTTPAPI_OK;
}

uint32_t HttpCreateServerSession(uint32_t version, HttpServerSessionId* session, uint32_t)
{
    if (version != HTTPAPI_VERSION_2 || !session)
        return HTTPAPI_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::shared_mutex> lock(g_lock);
    if (g_initCount <= 0)
        return HTTPAPI_ERROR_NOT_INITIALIZED;
    *session = NewHandle();
    g_sessions[*session] = 1;
    return HTTPAPI_OK;
}

uint32_t HttpCloseServerSession(HttpServerSessionId session)
{
    {
        std::lock_guard<std::shared_mutex> lock(g_lock);
        if (!g_sessions.erase(session))
            return HTTPAPI_ERROR_INVALID_HANDLE;
        std::vector<HttpUrlGroupId> groups;
        for (auto& g : g_groups)
            if (g.second.session == session)
                groups.push_back(g.first);
        for (HttpUrlGroupId g : groups)
            CloseGroupLocked(g);
    }
    ReapListeners();
    return HTTPAPI_OK;
}

uint32_t HttpCreateUrlGroup(HttpServerSessionId session, HttpUrlGroupId* group, uint32_t)
{
    if (!group)
        return HTTPAPI_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::shared_mutex> lock(g_lock);
    if (!g_sessions.count(session))
        return HTTPAPI_ERROR_INVALID_HANDLE;
    *group = NewHandle();
    g_groups[*group].session = session;
    return HTTPAPI_OK;
}

uint32_t HttpCloseUrlGroup(HttpUrlGroupId group)
{
    {
        std::lock_guard<std::shared_mutex> lock(g_lock);
        if (!g_groups.count(group))
            return HTTPAPI_ERROR_INVALID_HANDLE;
        CloseGroupLocked(group);
    }
    ReapListeners();
    return HTTPAPI_OK;
}

uint32_t HttpSetUrlGroupProperty(HttpUrlGroupId group, uint32_t property, const void* info, uint32_t length)
{
    std::lock_guard<std::shared_mutex> lock(g_lock);
    auto g = g_groups.find(group);
    if (g == g_groups.end())
        return HTTPAPI_ERROR_INVALID_HANDLE;
    if (!info)
        return HTTPAPI_ERROR_INVALID_PARAMETER;
    if (property == HttpServerAuthenticationProperty) {
        if (length < sizeof(HttpServerAuthenticationInfo))
            return HTTPAPI_ERROR_INVALID_PARAMETER;
        const HttpServerAuthenticationInfo* a = (const HttpServerAuthenticationInfo*)info;
        g->second.authPresent = a->present != 0;
        g->second.authSchemes = a->authSchemes;
        g->second.authExFlags = a->exFlags;
        g->second.keytab = a->keytab ? a->keytab : "";
        return HTTPAPI_OK;
    }
    if (property == HttpServerBindingProperty) {
        if (length < sizeof(HttpBindingInfo))
            return HTTPAPI_ERROR_INVALID_PARAMETER;
        const HttpBindingInfo* b = (const HttpBindingInfo*)info;
        if (b->present && !g_queues.count(b->queue))
            return HTTPAPI_ERROR_INVALID_HANDLE;
        g->second.queue = b->present ? b->queue : 0;
        return HTTPAPI_OK;
    }
    return HTTPAPI_ERROR_INVALID_PARAMETER;
}

uint32_t HttpAddUrlToUrlGroup(HttpUrlGroupId group, const char* url, HttpUrlContext context, uint32_t)
{
    UrlReg r;
    if (!ParseUrl(url, r))
        return HTTPAPI_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::shared_mutex> lock(g_lock);
    if (!g_groups.count(group))
        return HTTPAPI_ERROR_INVALID_HANDLE;
    for (const UrlReg& u : g_urls)
        if (u.port == r.port && u.secure == r.secure && u.hostKind == r.hostKind && u.host == r.host &&
            strcasecmp(u.path.c_str(), r.path.c_str()) == 0)
            return HTTPAPI_ERROR_ALREADY_EXISTS;
    uint32_t e = ListenAcquire(r.port, r.secure);
    if (e)
        return e;
    r.group = group;
    r.context = context;
    g_urls.push_back(r);
    return HTTPAPI_OK;
}

uint32_t HttpRemoveUrlFromUrlGroup(HttpUrlGroupId group, const char* url, uint32_t)
{
    UrlReg r;
    if (!ParseUrl(url, r))
        return HTTPAPI_ERROR_INVALID_PARAMETER;
    {
        std::lock_guard<std::shared_mutex> lock(g_lock);
        auto it = std::find_if(g_urls.begin(), g_urls.end(), [&](const UrlReg& u) {
            return u.group == group && u.port == r.port && u.secure == r.secure && u.hostKind == r.hostKind &&
                   u.host == r.host && strcasecmp(u.path.c_str(), r.path.c_str()) == 0;
        });
        if (it == g_urls.end())
            return HTTPAPI_ERROR_NOT_FOUND;
        ListenRelease(it->port);
        g_urls.erase(it);
    }
    ReapListeners();
    return HTTPAPI_OK;
}

uint32_t HttpCreateRequestQueue(uint32_t version, const char* name, void*, uint32_t, HttpQueueHandle* queue)
{
    if (version != HTTPAPI_VERSION_2 || name || !queue)
        return HTTPAPI_ERROR_INVALID_PARAMETER;
    auto q = std::make_shared<Queue>();
    q->epfd = epoll_create1(EPOLL_CLOEXEC);
    q->event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (q->epfd < 0 || q->event < 0 || ConnEpoll() < 0)
        return HTTPAPI_ERROR_NOT_ENOUGH_MEMORY;
    epoll_event conns{}, event{};
    conns.events = EPOLLIN;
    conns.data.ptr = nullptr;
    event.events = EPOLLIN;
    event.data.ptr = q.get();
    if (epoll_ctl(q->epfd, EPOLL_CTL_ADD, ConnEpoll(), &conns) != 0 ||
        epoll_ctl(q->epfd, EPOLL_CTL_ADD, q->event, &event) != 0)
        return HTTPAPI_ERROR_NOT_ENOUGH_MEMORY;
    std::lock_guard<std::shared_mutex> lock(g_lock);
    if (g_initCount <= 0)
        return HTTPAPI_ERROR_NOT_INITIALIZED;
    q->handle = NewHandle();
    g_queues[q->handle] = q;
    *queue = q->handle;
    return HTTPAPI_OK;
}

uint32_t HttpShutdownRequestQueue(HttpQueueHandle queue)
{
    std::shared_ptr<Queue> q = FindQueue(queue);
    if (!q)
        return HTTPAPI_ERROR_INVALID_HANDLE;
    Endings endings;
    ShutdownQueue(*q, endings);
    FinishEndings(endings);
    return HTTPAPI_OK;
}

uint32_t HttpCloseRequestQueue(HttpQueueHandle queue)
{
    Endings endings;
    {
        std::lock_guard<std::shared_mutex> lock(g_lock);
        if (!g_queues.count(queue))
            return HTTPAPI_ERROR_INVALID_HANDLE;
        CloseQueueLocked(queue, endings);
        for (auto& g : g_groups)
            if (g.second.queue == queue)
                g.second.queue = 0;
    }
    FinishEndings(endings);
    return HTTPAPI_OK;
}

namespace {

const uint32_t kTakenMeanwhile = UINT32_MAX;

// Hands a request to the program: the queue's first pending request, or one this
// thread has just read (req; put first in the queue when it does not fit).
uint32_t Deliver(Queue& q, std::shared_ptr<Req> req, HttpRequest* buffer, uint32_t bufferLength,
                 uint32_t* bytesReturned, Endings& endings)
{
    std::unique_lock<std::mutex> lock(q.m);
    if (q.shutdown) {
        if (req)
            endings.emplace_back(req, 503);
        return HTTPAPI_ERROR_OPERATION_ABORTED;
    }
    bool queued = !req;
    if (queued) {
        if (q.pending.empty())
            return kTakenMeanwhile;  // another receiver was quicker
        req = q.pending.front();
    }
    // Everything goes into the caller's buffer: the record, the header table, the texts.
    size_t texts = req->verbText.size() + req->rawUrl.size() + req->host.size() + 3 +
                   req->auth.principal.size() + req->auth.account.size() + req->auth.domain.size() + 3;
    for (const auto& h : req->headers)
        texts += h.first.size() + h.second.size() + 2;
    size_t need = Align8(sizeof(HttpRequest)) + Align8(req->headers.size() * sizeof(HttpRequestHeader)) + texts;
    if (bytesReturned)
        *bytesReturned = (uint32_t)need;
    if (!buffer || need > bufferLength) {
        if (!queued) {
            q.pending.push_front(req);
            SignalQueue(q);
        }
        return HTTPAPI_ERROR_MORE_DATA;
    }
    if (queued) {
        q.pending.pop_front();
        if (q.pending.empty()) {
            uint64_t n;
            (void)!read(q.event, &n, sizeof n);
        }
    }
    q.active[req->id] = req;
    lock.unlock();

    char* base = (char*)buffer;
    memset(buffer, 0, sizeof(HttpRequest));
    HttpRequestHeader* table = (HttpRequestHeader*)(base + Align8(sizeof(HttpRequest)));
    char* text = (char*)table + Align8(req->headers.size() * sizeof(HttpRequestHeader));
    auto put = [&](const std::string& s) {
        char* at = text;
        memcpy(text, s.c_str(), s.size() + 1);
        text += s.size() + 1;
        return (const char*)at;
    };
    HttpRequest* r = buffer;
    r->flags = (req->bodyDone ? 0 : HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) |
               (req->secure ? HTTP_REQUEST_FLAG_SECURE : 0);
    r->connectionId = req->connectionId;
    r->requestId = req->id;
    r->urlContext = req->context;
    r->versionMajor = req->major;
    r->versionMinor = req->minor;
    r->verb = req->verb;
    r->verbText = put(req->verbText);
    r->rawUrl = put(req->rawUrl);
    r->host = put(req->host);
    r->remoteAddress = req->peer;
    r->remotePort = req->peerPort;
    r->localAddress = req->local;
    r->localPort = req->localPort;
    r->headerCount = (uint32_t)req->headers.size();
    for (size_t i = 0; i < req->headers.size(); i++) {
        table[i].name = put(req->headers[i].first);
        table[i].value = put(req->headers[i].second);
    }
    r->headers = table;
    r->contentLength = req->contentLength;
    r->auth.present = req->authPresent ? 1 : 0;
    r->auth.status = req->authPresent ? req->auth.status : HttpAuthStatusNotAuthenticated;
    r->auth.scheme = req->auth.status == HttpAuthStatusSuccess ? HTTP_AUTH_ENABLE_NEGOTIATE : 0;
    r->auth.principal = put(req->auth.principal);
    r->auth.account = put(req->auth.account);
    r->auth.domain = put(req->auth.domain);
    return HTTPAPI_OK;
}

}  // namespace

uint32_t HttpReceiveHttpRequest(HttpQueueHandle queue, HttpRequestId, uint32_t, HttpRequest* buffer,
                                uint32_t bufferLength, uint32_t* bytesReturned, void*)
{
    std::shared_ptr<Queue> q = FindQueue(queue);
    if (!q)
        return HTTPAPI_ERROR_INVALID_HANDLE;
    for (;;) {
        Endings endings;
        bool pending;
        {
            std::lock_guard<std::mutex> lock(q->m);
            if (q->shutdown)
                return HTTPAPI_ERROR_OPERATION_ABORTED;
            pending = !q->pending.empty();
        }
        if (pending) {
            uint32_t e = Deliver(*q, nullptr, buffer, bufferLength, bytesReturned, endings);
            FinishEndings(endings);
            if (e == kTakenMeanwhile)
                continue;
            return e;
        }
        // A connection with bytes is read here; without one, wait for one or for the
        // queue's event.
        Conn* c = Claim();
        if (!c) {
            epoll_event ev;
            g_idleReceivers++;
            int n = epoll_wait(q->epfd, &ev, 1, -1);
            g_idleReceivers--;
            if (n != 1 || ev.data.ptr || !(c = Claim()))
                continue;
        }
        g_claims++;
        std::shared_ptr<Req> req = Advance(c);
        if (!req)
            continue;
        if (req->queue != q) {
            Push(req);
            continue;
        }
        uint32_t e = Deliver(*q, req, buffer, bufferLength, bytesReturned, endings);
        FinishEndings(endings);
        return e;
    }
}

uint32_t HttpReceiveRequestEntityBody(HttpQueueHandle queue, HttpRequestId requestId, uint32_t, void* buffer,
                                      uint32_t bufferLength, uint32_t* bytesReturned, void*)
{
    if (bytesReturned)
        *bytesReturned = 0;
    uint32_t err = 0;
    std::shared_ptr<Req> req = FindActive(queue, requestId, &err);
    if (!req)
        return err;
    if (!buffer || !bufferLength)
        return HTTPAPI_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(req->m);
    if (req->done)
        return HTTPAPI_ERROR_NOT_FOUND;
    Conn& c = *req->conn;
    if (req->bodyDone)
        return HTTPAPI_ERROR_HANDLE_EOF;
    if (c.broken)
        return HTTPAPI_ERROR_CONNECTION_INVALID;
    if (req->expect100) {
        req->expect100 = false;
        if (SendText(c, "HTTP/1.1 100 Continue\r\n\r\n") != 0) {
            c.broken = true;
            return HTTPAPI_ERROR_CONNECTION_INVALID;
        }
    }
    int64_t deadline = HttpNowMs() + g_timeouts.entityBody;
    auto fail = [&] {
        c.broken = true;
        return HTTPAPI_ERROR_CONNECTION_INVALID;
    };
    if (!req->chunked) {
        size_t want = (size_t)std::min<uint64_t>(req->bodyLeft, bufferLength);
        long r = ReadSome(c, (char*)buffer, want, deadline);
        if (r <= 0)
            return fail();
        req->bodyLeft -= (uint64_t)r;
        if (!req->bodyLeft)
            req->bodyDone = true;
        if (bytesReturned)
            *bytesReturned = (uint32_t)r;
        return HTTPAPI_OK;
    }
    // Chunked: bodyLeft is what remains of the current chunk; chunkTrailerDone tells
    // that its CR LF is still to come.
    char line[4096];
    for (;;) {
        if (req->bodyLeft > 0) {
            size_t want = (size_t)std::min<uint64_t>(req->bodyLeft, bufferLength);
            long r = ReadSome(c, (char*)buffer, want, deadline);
            if (r <= 0)
                return fail();
            req->bodyLeft -= (uint64_t)r;
            req->chunkTrailerDone = req->bodyLeft == 0;
            if (bytesReturned)
                *bytesReturned = (uint32_t)r;
            return HTTPAPI_OK;
        }
        if (req->chunkTrailerDone) {
            int n = ReadBodyLine(c, line, sizeof line, deadline);
            if (n != 0)
                return fail();
            req->chunkTrailerDone = false;
        }
        int n = ReadBodyLine(c, line, sizeof line, deadline);
        if (n <= 0)
            return fail();
        size_t digits = strspn(line, "0123456789abcdefABCDEF");
        if (digits == 0 || digits > 15)
            return fail();
        // The hex digits alone: strtoull would also take "0x" after a leading 0.
        uint64_t size = strtoull(std::string(line, digits).c_str(), nullptr, 16);
        char* end = line + digits;
        while (*end == ' ' || *end == '\t')
            end++;
        if (*end && *end != ';')
            return fail();
        if (size == 0) {
            // Trailer lines up to the empty one are read and dropped.
            for (int k = 0;; k++) {
                int t = ReadBodyLine(c, line, sizeof line, deadline);
                if (t < 0 || k > kHeaderCountMax)
                    return fail();
                if (t == 0)
                    break;
            }
            req->bodyDone = true;
            return HTTPAPI_ERROR_HANDLE_EOF;
        }
        req->bodyLeft = size;
    }
}

uint32_t HttpSendHttpResponse(HttpQueueHandle queue, HttpRequestId requestId, uint32_t flags,
                              const HttpResponse* response, void*, uint32_t* bytesSent, void*, uint32_t, void*,
                              void*)
{
    if (bytesSent)
        *bytesSent = 0;
    if (!response || response->statusCode < 100 || response->statusCode > 999)
        return HTTPAPI_ERROR_INVALID_PARAMETER;
    // The length of the body from its chunks; a bad chunk leaves the request to the
    // program, which can still answer it. A small body is put together here and sent
    // with the head in one write; a file read whole that way needs no fstat.
    const uint64_t kInline = 16384;
    std::string body;
    bool inlined = true;
    uint64_t total = 0;
    uint64_t fileLengthSmall[4];
    std::vector<uint64_t> fileLengthMany;
    uint64_t* fileLength = fileLengthSmall;
    if (response->chunkCount > 4) {
        fileLengthMany.resize(response->chunkCount);
        fileLength = fileLengthMany.data();
    }
    auto badChunk = [&] {
        uint32_t e = 0;
        return FindActive(queue, requestId, &e) ? (uint32_t)HTTPAPI_ERROR_INVALID_PARAMETER : e;
    };
    for (uint32_t i = 0; i < response->chunkCount; i++) {
        const HttpDataChunk& ch = response->chunks[i];
        fileLength[i] = 0;
        if (ch.type == HttpDataChunkFromMemory) {
            total += ch.bufferLength;
            inlined = inlined && total <= kInline;
            if (inlined)
                body.append((const char*)ch.buffer, (size_t)ch.bufferLength);
            continue;
        }
        if (ch.type != HttpDataChunkFromFileHandle)
            return badChunk();
        if (inlined) {
            // One byte more than fits tells a file too large for this.
            uint64_t room = kInline - std::min<uint64_t>(kInline, body.size());
            uint64_t want = ch.length == HTTP_BYTE_RANGE_TO_EOF ? room + 1 : std::min(ch.length, room + 1);
            size_t at = body.size();
            body.resize(at + want);
            ssize_t got = want ? pread(ch.fd, &body[at], (size_t)want, (off_t)ch.startingOffset) : 0;
            body.resize(at + (got > 0 ? (size_t)got : 0));
            if (got < 0)
                return badChunk();
            bool whole = (uint64_t)got < want || (ch.length != HTTP_BYTE_RANGE_TO_EOF && (uint64_t)got == ch.length);
            if (whole && got > 0) {
                fileLength[i] = (uint64_t)got;
                total += (uint64_t)got;
                continue;
            }
            // Nothing read (the offset may lie beyond the end) or too large: fstat.
            body.resize(at);
            inlined = whole;
        }
        struct stat st;
        if (fstat(ch.fd, &st) != 0 || ch.startingOffset > (uint64_t)st.st_size)
            return badChunk();
        uint64_t rest = (uint64_t)st.st_size - ch.startingOffset;
        fileLength[i] = ch.length == HTTP_BYTE_RANGE_TO_EOF ? rest : std::min(rest, ch.length);
        total += fileLength[i];
        inlined = inlined && fileLength[i] == 0;
    }
    uint32_t err = 0;
    std::shared_ptr<Req> req = FindActive(queue, requestId, &err, true);
    if (!req)
        return err;
    std::unique_lock<std::mutex> lock(req->m);
    if (req->done)
        return HTTPAPI_ERROR_NOT_FOUND;
    Conn& c = *req->conn;
    bool close = (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) || !KeepAlive(*req) || c.broken || !req->bodyDone;
    bool head = req->verb == HttpVerbHEAD;
    bool noBody = head || response->statusCode == 204 || response->statusCode == 304 ||
                  response->statusCode < 200;
    const char* reason = response->reason && response->reason[0] ? response->reason
                                                                    : HttpStatusText(response->statusCode);
    std::string text;
    text.reserve(512);
    text += "HTTP/1.1 ";
    text += std::to_string(response->statusCode);
    text += ' ';
    text += reason;
    text += "\r\n";
    bool haveDate = false;
    const char* givenLength = nullptr;
    for (uint32_t i = 0; i < response->headerCount; i++) {
        const HttpResponseHeader& h = response->headers[i];
        if (!h.name || !h.value)
            continue;
        // A header must not smuggle a line of its own into the answer.
        if (!IsToken(h.name) || strpbrk(h.value, "\r\n"))
            continue;
        if (!strcasecmp(h.name, "Connection") || !strcasecmp(h.name, "Transfer-Encoding") ||
            !strcasecmp(h.name, "Keep-Alive"))
            continue;
        if (!strcasecmp(h.name, "Content-Length")) {
            givenLength = h.value;
            continue;
        }
        if (!strcasecmp(h.name, "Date"))
            haveDate = true;
        text += h.name;
        text += ": ";
        text += h.value;
        text += "\r\n";
    }
    if (!haveDate) {
        char date[64];
        HttpFormatNow(date, sizeof date);
        text += "Date: ";
        text += date;
        text += "\r\n";
    }
    if (!req->mutualToken.empty())
        text += "WWW-Authenticate: Negotiate " + req->mutualToken + "\r\n";
    if (response->statusCode >= 200 && response->statusCode != 204 && response->statusCode != 304) {
        std::string given = givenLength ? Trim(givenLength) : "";
        if (head && response->chunkCount == 0 && !given.empty() &&
            given.find_first_not_of("0123456789") == std::string::npos)
            text += "Content-Length: " + given + "\r\n";
        else
            text += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    if (close)
        text += "Connection: close\r\n";
    else if (req->minor == 0)
        text += "Connection: keep-alive\r\n";
    text += "\r\n";
    size_t headSize = text.size();
    // A larger body follows the head, corked, so no small head segment waits for the
    // client's delayed acknowledgement.
    inlined = inlined || noBody;
    if (inlined && !noBody)
        text += body;
    bool ok = true;
    uint64_t sent = 0;
    if (inlined) {
        ok = SendText(c, text) == 0;
        if (ok)
            sent = text.size();
    } else {
        int one = 1, zero = 0;
        setsockopt(c.sock, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
        ok = SendText(c, text) == 0;
        if (ok)
            sent += headSize;
        for (uint32_t i = 0; ok && i < response->chunkCount; i++) {
            const HttpDataChunk& ch = response->chunks[i];
            if (ch.type == HttpDataChunkFromMemory) {
                if (ch.bufferLength)
                    ok = HttpSendAll(c.sock, c.tls, ch.buffer, (size_t)ch.bufferLength) == 0;
                sent += ch.bufferLength;
            } else if (fileLength[i]) {
                ok = HttpSendFd(c.sock, c.tls, ch.fd, ch.startingOffset, fileLength[i]) == 0;
                sent += fileLength[i];
            }
        }
        setsockopt(c.sock, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    }
    if (bytesSent)
        *bytesSent = (uint32_t)std::min<uint64_t>(sent, UINT32_MAX);
    req->done = true;
    req->conn = nullptr;
    lock.unlock();
    // The connection goes on with its next request, or ends.
    if (!ok)
        FreeConn(&c);
    else if (close || c.broken)
        CloseAfterAnswer(&c);
    else
        Resume(&c);
    return ok ? HTTPAPI_OK : HTTPAPI_ERROR_CONNECTION_INVALID;
}

uint32_t HttpCancelHttpRequest(HttpQueueHandle queue, HttpRequestId requestId, void*)
{
    uint32_t err = 0;
    std::shared_ptr<Req> req = FindActive(queue, requestId, &err, true);
    if (!req)
        return err;
    Refuse(req, 0);
    return HTTPAPI_OK;
}

int HttpApiLoad(void)
{
    return 1;
}

int HttpApiInit(void)
{
    if (!HttpApiLoad()) {
        LogPrintf("network error: can't load HTTPAPI.dll");
        return 0;
    }
    uint32_t e = HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr);
    if (e) {
        LogPrintf("network error: HttpInitialize() failed: %u", e);
        return 0;
    }
    return 1;
}

void HttpApiTerm(void)
{
    uint32_t e = HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    if (e)
        LogPrintf("network error: HttpTerminate() failed: %u", e);
}

void HttpApiSetTimeouts(const HttpApiTimeouts* timeouts)
{
    g_timeouts = timeouts ? *timeouts : kDefaultTimeouts;
}

uint32_t HttpSetTlsCertificate(uint16_t port, const char* section)
{
    SSL_CTX* ctx = SslServerContext(section ? section : "http");
    if (!ctx)
        return HTTPAPI_ERROR_NOT_FOUND;
    std::lock_guard<std::shared_mutex> lock(g_lock);
    auto it = g_tls.find(port);
    if (it != g_tls.end())
        SSL_CTX_free(it->second);
    g_tls[port] = ctx;
    return HTTPAPI_OK;
}

int HttpApiConnectionCount(void)
{
    return g_connections.load();
}
