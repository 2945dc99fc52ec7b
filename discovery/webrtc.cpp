// WebRTC signalling server: one thread owns the listening socket, every connection,
// the signed-in peers and their queues, and serves them from one poll() loop.
#include "discovery/webrtc.h"

#include "log.h"
#include "net/listener.h"
#include "net/netsocket.h"
#include "profile.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Accept closes any connection beyond these, so the 63rd is refused; the poll set then holds 64
// entries with the wake pipe and the listener.
const int kMaxSockets = 62;        // data sockets beside the listening one
const size_t kMaxNameLength = 512;
// The smaller of the two configurable time-outs shortens the pass further in ServeLoop.
const int kPassMs = 10000;         // a pass wakes at least this often
// How long a signed-in peer may go without an open /wait before Timeouts marks it gone. It is
// atomic because WebRtcSetTimeouts writes it from other threads.
std::atomic<int64_t> g_peerTimeoutMs{30000};
// Guards: a request's header text, a message body, a peer's queue, an idle connection
// and one answer's send.
const size_t kMaxHeader = 16384;
// 256 KiB. ReadSocket answers 413 when Content-Length declares more than this, or when buffered
// data passes it by more than one 4 KiB read.
const size_t kMaxBody = 256 * 1024;
// Messages held for a peer with no /wait open. QueueOrDeliver refuses the 65th, and the sender
// gets 503.
const size_t kMaxQueue = 64;
// A connection that sends nothing for this long is closed, unless it is a peer's open /wait.
std::atomic<int64_t> g_idleSocketMs{30000};
// The whole time SendAll may spend on one answer.
const int kSendMs = 5000;

// Respond appends these to every answer. Pages from any origin can call the server and read
// X-Peer-Id.
const char kCors[] =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Credentials: true\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Content-Length, Connection, Cache-Control\r\n"
    "Access-Control-Expose-Headers: Content-Length, X-Peer-Id\r\n";

enum { M_NONE = 0, M_GET = 1, M_POST = 2, M_OPTIONS = 3 };

// A broken precondition ends the server thread, never the process.
struct CheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// WebRtcServerThread catches the thrown CheckFailed. The loop ends, but CloseAll still runs.
#define RTC_CHECK(cond)                                                                            \
    do {                                                                                           \
        if (!(cond))                                                                               \
            throw CheckFailed(#cond);                                                              \
    } while (0)

// A steady clock, so a change of the wall clock does not shift any time-out.
int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Message {
    std::string status, type, extra, data;
};

// One accepted connection and the request being read on it. Reset clears the request fields after
// each answered request, so the connection can carry another one.
struct DataSocket {
    int fd = -1;
    NetAddress peer{};
    // The time bytes last arrived, for the idle check in ServeLoop.
    int64_t lastData = 0;
    int method = M_NONE;
    bool headerDone = false;
    bool broken = false;  // never complete: no answer until the client closes
    // From Content-Length; it stays 0 outside POST.
    size_t contentLength = 0;
    // header holds the bytes up to and including the blank line. data holds what followed it, the
    // body of a POST.
    std::string contentType, path, header, data;

    void Reset()
    {
        method = M_NONE;
        headerDone = broken = false;
        contentLength = 0;
        contentType.clear();
        path.clear();
        header.clear();
        data.clear();
    }
};

// A signed-in peer. connected goes false on sign-out or time-out, and RemoveDisconnected then
// erases the peer and tells the others.
struct ChannelPeer {
    // Not owned here: the DataSocket in g_sockets owns the fd, and SocketDone resets this when
    // that socket closes.
    int waiting = -1;  // fd of the open /wait request
    int id = 0;
    bool connected = true;
    // When the peer's last /wait was answered or ended. Timeouts measures from it only while no
    // /wait is open.
    int64_t activity = 0;
    std::string name;
    NetAddress address{};  // where it signed in from; its id is good only from there
    std::deque<Message> queue;
};

std::mutex g_startMutex;
// WebRtcStart sets this before the thread binds. Together with g_port, which is set only after
// bind and listen succeed, it decides WebRtcIsRunning.
std::atomic<int> g_running{0};
std::atomic<int> g_stop{0};
std::atomic<uint16_t> g_port{0};
std::thread g_thread;
// WebRtcStop writes a byte into [1], and ServeLoop polls [0], so a stop is seen without waiting
// for the pass to time out. The pipe is created once and kept across restarts.
int g_wake[2] = {-1, -1};

// Owned by the server thread.
int g_listen = -1;
// Each DataSocket keeps its address when the vector grows or erases entries.
std::vector<std::unique_ptr<DataSocket>> g_sockets;
// The signed-in peers in sign-in order.
struct PeerChannel {
    std::vector<ChannelPeer> peers;
};
PeerChannel g_channel;
// A late request that carries an old id can never reach a newer peer.
int g_nextId = 1;  // never reused within the process
// Read from the profile at each start. While false, Accept closes every connection whose peer
// address is not local.
bool g_acceptAll = false;

// One line of the peer list, e.g. "alice,3,1\n" for a connected alice with id 3. SignIn replaces
// commas in names, so the three fields stay apart.
std::string Entry(const ChannelPeer& p)
{
    return p.name + "," + std::to_string(p.id) + "," + (p.connected ? "1" : "0") + "\n";
}

// The sign-in answer and announcements carry the receiving peer's own id. A relayed message
// carries the sender's id.
std::string PragmaOf(int id)
{
    return "Pragma: " + std::to_string(id) + "\r\n";
}

// The socket is non-blocking, so on EAGAIN or EINTR this waits in poll for POLLOUT for what is
// left of the kSendMs deadline. It returns false on a hard error or when the deadline passes with
// bytes unsent. MSG_NOSIGNAL turns a vanished client into an error instead of SIGPIPE.
bool SendAll(int fd, const std::string& text)
{
    RTC_CHECK(fd >= 0);
    size_t done = 0;
    int64_t end = NowMs() + kSendMs;
    while (done < text.size()) {
        ssize_t r = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            done += (size_t)r;
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        int64_t left = end - NowMs();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, (int)left);
    }
    return true;
}

bool Respond(int fd, const std::string& status, const std::string& type, const std::string& extra,
             const std::string& body)
{
    std::string t = "HTTP/1.1 " + status + "\r\n";
    t += "Server: PeerConnectionTestServer/0.1\r\nCache-Control: no-cache\r\n";
    t += "Connection: close\r\n";
    if (!type.empty())
        t += "Content-Type: " + type + "\r\n";
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    t += extra;
    t += kCors;
    t += "\r\n";
    t += body;
    return SendAll(fd, t);
}

ChannelPeer* FindPeer(int id)
{
    for (ChannelPeer& p : g_channel.peers)
        if (p.id == id)
            return &p;
    return nullptr;
}

bool SameAddress(const NetAddress& a, const NetAddress& b)
{
    // Compares 4 address bytes for IPv4, else 16. Ports are not compared, so a peer may open new
    // connections from the same host.
    return a.family == b.family &&
           memcmp(a.address, b.address, a.family == NET_FAMILY_IPV4 ? 4 : 16) == 0;
}

// Sends on the peer's open /wait, else queues (a full queue drops it: false).
bool QueueOrDeliver(ChannelPeer& p, Message m)
{
    // A /wait carries exactly one message; further messages queue until the next /wait. A failed
    // send still counts as delivered, and the slot is freed either way.
    if (p.waiting >= 0) {
        if (!Respond(p.waiting, m.status, m.type, m.extra, m.data))
            LogPrintf("WebRTC error: failed to deliver data to waiting socket");
        p.waiting = -1;
        p.activity = NowMs();
        return true;
    }
    if (p.queue.size() >= kMaxQueue)
        return false;
    p.queue.push_back(std::move(m));
    return true;
}

// Tells every other peer of the given one's arrival or departure.
void Announce(const ChannelPeer& who)
{
    std::string entry = Entry(who);
    for (ChannelPeer& p : g_channel.peers)
        if (p.id != who.id)
            QueueOrDeliver(p, Message{"200 OK", "text/plain", PragmaOf(p.id), entry});
}

void RemoveDisconnected()
{
    // Erasing shifts later peers down, so i advances only past kept entries.
    for (size_t i = 0; i < g_channel.peers.size();) {
        if (g_channel.peers[i].connected) {
            i++;
            continue;
        }
        // Moved out first, so Announce can still name the peer after the erase, and the peer is no
        // longer among the recipients.
        ChannelPeer gone = std::move(g_channel.peers[i]);
        g_channel.peers.erase(g_channel.peers.begin() + (long)i);
        LogPrintf("WebRTC: client disconnected: %s", gone.name.c_str());
        Announce(gone);
    }
}

// The name is the raw query text, cut to 512 bytes. Announce runs before push_back, so the new
// peer is not told of itself. The body lists the new peer first, then every earlier one, e.g.
// "bob,2,1\nalice,1,1\n".
void SignIn(DataSocket& s, const std::string& query)
{
    ChannelPeer p;
    p.id = g_nextId++;
    p.name = query.empty() ? "peer_" + std::to_string(p.id) : query;
    if (p.name.size() > kMaxNameLength)
        p.name.resize(kMaxNameLength);
    for (char& c : p.name)
        if (c == ',')
            c = '_';
    p.activity = NowMs();
    p.address = s.peer;
    Announce(p);
    std::string body = Entry(p);
    for (const ChannelPeer& o : g_channel.peers)
        body += Entry(o);
    g_channel.peers.push_back(p);
    LogPrintf("WebRTC: client connected: %s", p.name.c_str());
    Respond(s.fd, "200 Added", "text/plain", PragmaOf(p.id), body);
}

// The decimal number after key in the query, -1 when absent.
int QueryNumber(const std::string& query, const char* key, bool atParamStart)
{
    size_t klen = strlen(key);
    for (size_t pos = query.find(key); pos != std::string::npos; pos = query.find(key, pos + 1)) {
        // With atParamStart the key must open the query or follow '&', so "to=" does not match
        // inside "peer_to=". The first acceptable match decides. A non-digit after it gives -1, as
        // does any value outside 1 to 0x7FFFFFFE; e.g. "peer_id=5&to=7" gives 7 for "to=".
        if (atParamStart && pos != 0 && query[pos - 1] != '&')
            continue;
        const char* v = query.c_str() + pos + klen;
        if (*v < '0' || *v > '9')
            return -1;
        long n = strtol(v, nullptr, 10);
        return n > 0 && n < 0x7FFFFFFF ? (int)n : -1;
    }
    return -1;
}

void QuitAll()
{
    // Each peer gets the note on its open /wait, or in its queue if there is room.
    for (ChannelPeer& p : g_channel.peers)
        QueueOrDeliver(p, Message{"200 OK", "text/plain", "", "Server shutting down"});
}

void HandleRequest(DataSocket& s)
{
    std::string path = s.path, query;
    size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
    // The paths are compared without the query, which is everything after the first '?'.
    bool isWait = path == "/wait", isSignOut = path == "/sign_out", isMessage = path == "/message";

    ChannelPeer* peer = nullptr;
    // A long poll and a sign-in are GET requests only.
    if (((s.method == M_GET && isWait) || ((s.method == M_GET || s.method == M_POST) && (isSignOut || isMessage))) &&
        query.find("peer_id=") != std::string::npos) {
        // An id is honoured only from the address it signed in from. Otherwise peer stays null,
        // and the request falls through to the answers below; a POST with a body then gets 500.
        peer = FindPeer(QueryNumber(query, "peer_id=", false));
        if (peer && !SameAddress(peer->address, s.peer))
            peer = nullptr;
        if (peer && isWait) {
            // The socket is registered first, so a queued message goes out on it at once. With an
            // empty queue, the request stays open until a message arrives or the socket closes.
            peer->waiting = s.fd;
            if (!peer->queue.empty()) {
                Message m = std::move(peer->queue.front());
                peer->queue.pop_front();
                QueueOrDeliver(*peer, std::move(m));
            }
        } else if (peer && isSignOut) {
            // Only marked here. The erase and the announcement happen in RemoveDisconnected, when
            // the socket closes or on the next Timeouts pass.
            peer->connected = false;
        }
    }

    if (peer) {
        // The /wait is answered later by QueueOrDeliver, not here.
        if (isWait)
            return;
        // A sender naming itself gets its own body straight back. A missing or unknown target gets
        // 500, except on sign-out.
        int to = QueryNumber(query, "to=", true);
        ChannelPeer* target = to > 0 ? FindPeer(to) : nullptr;
        if (target) {
            if (target == peer) {
                Respond(s.fd, "200 OK", s.contentType, PragmaOf(peer->id), s.data);
            } else {
                LogPrintf("WebRTC client %s sending to %s", peer->name.c_str(), target->name.c_str());
                if (QueueOrDeliver(*target, Message{"200 OK", s.contentType, PragmaOf(peer->id), s.data}))
                    Respond(s.fd, "200 OK", "text/plain", "", "");
                else
                    Respond(s.fd, "503 Service Unavailable", "text/plain", "", "Queue full.");
            }
        } else if (isSignOut) {
            Respond(s.fd, "200 OK", "text/plain", "", "");
        } else {
            LogPrintf("WebRTC error: no target found for request: %s", s.path.c_str());
            Respond(s.fd, "500 Error", "text/plain", "", "Peer most likely gone.");
        }
        return;
    }

    // No valid peer: a POST with a body means an unknown or foreign id, and a GET /sign_in creates
    // a peer.
    bool peerRequest = (s.method == M_POST && s.contentLength > 0) ||
                       (s.method == M_GET && path == "/sign_in");
    if (peerRequest) {
        if (s.method == M_GET && path == "/sign_in") {
            SignIn(s, query);
        } else {
            LogPrintf("WebRTC error: no member found for: %s", s.path.c_str());
            Respond(s.fd, "500 Error", "text/plain", "", "Peer most likely gone.");
        }
        return;
    }
    // While a stop is pending, any other request closes the listener and tells every peer the
    // server is going.
    if (g_stop.load()) {
        Respond(s.fd, "200 OK", "text/html", "", "<html><body>Quitting...</body></html>");
        LogPrintf("WebRTC quitting...");
        if (g_listen >= 0)
            close(g_listen);
        g_listen = -1;
        QuitAll();
        return;
    }
    // The preflight gets an empty 200 that still carries the CORS headers from Respond.
    if (s.method == M_OPTIONS) {
        Respond(s.fd, "200 OK", "", "", "");
        return;
    }
    Respond(s.fd, "500 Sorry", "text/html", "", "<html><body>Sorry, not yet implemented</body></html>");
    printf("Received an invalid request: %s\n", s.path.c_str());
    fflush(stdout);
}

// The value of a header at a line start (exact case), blanks after the colon skipped.
bool HeaderValue(const std::string& header, const char* name, std::string* value)
{
    size_t len = strlen(name);
    for (size_t pos = header.find(name); pos != std::string::npos; pos = header.find(name, pos + 1)) {
        // The name must open the head or follow an LF, and it is matched in exact case; the first
        // such match wins. The value runs to the next CR LF, or to the end of the text.
        if (pos != 0 && header[pos - 1] != '\n')
            continue;
        size_t b = pos + len;
        while (b < header.size() && (header[b] == ' ' || header[b] == '\t'))
            b++;
        size_t e = header.find("\r\n", b);
        *value = header.substr(b, e == std::string::npos ? std::string::npos : e - b);
        return true;
    }
    return false;
}

// A control byte anywhere in a head but in its CR LF line ends (a bare LF or CR
// included): a header value such as the content type goes into the head of another
// peer's answer, where it must not start a line of its own.
bool HasControlByte(const std::string& head)
{
    for (size_t i = 0; i < head.size(); i++) {
        unsigned char c = (unsigned char)head[i];
        // A CR directly followed by LF is skipped as a line end. Any other byte below 0x20 except
        // tab, or DEL, refuses the head; e.g. "a\nb" is refused.
        if (c == '\r' && i + 1 < head.size() && head[i + 1] == '\n')
            i++;
        else if ((c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    }
    return false;
}

// false for a head that is refused outright (400); a head that does not parse leaves
// the request never complete.
bool ParseHeader(DataSocket& s)
{
    if (HasControlByte(s.header))
        return false;
    static const struct {
        const char* word;
        int method;
    } methods[] = {{"GET", M_GET}, {"POST", M_POST}, {"OPTIONS", M_OPTIONS}};
    // The method word must be followed by a space or tab. The path, query included, runs to the
    // next whitespace.
    for (const auto& m : methods) {
        size_t n = strlen(m.word);
        if (s.header.compare(0, n, m.word) == 0 && n < s.header.size() &&
            (s.header[n] == ' ' || s.header[n] == '\t')) {
            size_t b = n;
            while (b < s.header.size() && (s.header[b] == ' ' || s.header[b] == '\t'))
                b++;
            size_t e = b;
            while (e < s.header.size() && !isspace((unsigned char)s.header[e]))
                e++;
            s.path = s.header.substr(b, e - b);
            s.method = m.method;
            break;
        }
    }
    // An unknown method or an empty path gets no answer. The connection stays until the client
    // closes it or the idle check in ServeLoop ends it.
    if (s.method == M_NONE || s.path.empty()) {
        s.broken = true;
        return true;
    }
    if (s.method == M_POST) {
        std::string length, type;
        // A POST needs both Content-Length and a non-empty Content-Type.
        if (!HeaderValue(s.header, "Content-Length:", &length) ||
            !HeaderValue(s.header, "Content-Type:", &type) || type.empty()) {
            s.broken = true;
            return true;
        }
        // Text that is not a number gives 0, which is marked broken. An oversized value is
        // answered with 413 back in ReadSocket.
        s.contentLength = (size_t)strtoull(length.c_str(), nullptr, 10);
        s.contentType = type;
        if (s.contentLength == 0)
            s.broken = true;
    }
    return true;
}

// Reads what arrived; false when the socket is done (closed by the client, an error,
// or a request past the guards, which is answered first).
bool ReadSocket(DataSocket& s)
{
    char buf[4096];
    // One read of at most 4095 bytes per poll wake. poll reports any rest again on the next pass.
    ssize_t n = recv(s.fd, buf, 4095, MSG_DONTWAIT);
    // No data right now keeps the socket. A return of 0 means the client closed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    if (n <= 0)
        return false;
    s.lastData = NowMs();
    if (!s.headerDone) {
        s.header.append(buf, (size_t)n);
        size_t end = s.header.find("\r\n\r\n");
        if (end == std::string::npos) {
            // Checked only while no blank line has been found, so the head can grow past
            // kMaxHeader by up to one read before the 431.
            if (s.header.size() > kMaxHeader) {
                Respond(s.fd, "431 Request Header Fields Too Large", "text/plain", "", "");
                return false;
            }
            return true;
        }
        // The head keeps its blank line, so HeaderValue finds the CR LF after the last header. The
        // bytes beyond it start the body.
        s.data = s.header.substr(end + 4);
        s.header.resize(end + 4);
        s.headerDone = true;
        if (!ParseHeader(s)) {
            Respond(s.fd, "400 Bad Request", "text/plain", "", "");
            return false;
        }
    } else if (s.method == M_POST) {
        s.data.append(buf, (size_t)n);
    }
    // E.g. a declared Content-Length of 300000 gets 413 as soon as the head is in.
    if (s.method == M_POST && (s.contentLength > kMaxBody || s.data.size() > kMaxBody + 4096)) {
        Respond(s.fd, "413 Payload Too Large", "text/plain", "", "Message too large.");
        return false;
    }
    if (s.broken || s.method == M_NONE)
        return true;
    if (s.method == M_POST && s.data.size() < s.contentLength)
        return true;
    // Bytes past Content-Length are dropped.
    if (s.method == M_POST)
        s.data.resize(s.contentLength);
    HandleRequest(s);
    // Readies the same connection for another request.
    s.Reset();
    return true;
}

// A closed /wait leaves its peer signed in but restarts its time-out from now. A peer marked
// disconnected, e.g. by a sign-out on this socket, is then removed and announced.
void SocketDone(int fd)
{
    for (ChannelPeer& p : g_channel.peers) {
        if (p.waiting == fd) {
            p.waiting = -1;
            p.activity = NowMs();
        }
    }
    RemoveDisconnected();
}

void Timeouts()
{
    int64_t now = NowMs();
    for (ChannelPeer& p : g_channel.peers) {
        // A peer holding an open /wait never times out.
        if (p.waiting < 0 && now - p.activity > g_peerTimeoutMs.load() && p.connected) {
            LogPrintf("WebRTC timeout: %s", p.name.c_str());
            p.connected = false;
        }
    }
    RemoveDisconnected();
}

bool IsWaitingSocket(int fd)
{
    for (const ChannelPeer& p : g_channel.peers)
        if (p.waiting == fd)
            return true;
    return false;
}

void CloseAll()
{
    // Sockets that peers hold as waiting are closed here too. The peers are dropped without any
    // announcement.
    for (auto& s : g_sockets)
        close(s->fd);
    g_sockets.clear();
    g_channel.peers.clear();
    if (g_listen >= 0)
        close(g_listen);
    g_listen = -1;
}

void Accept()
{
    // The accepted socket is non-blocking, as SendAll and ReadSocket need.
    int c = accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0)
        return;
    auto s = std::make_unique<DataSocket>();
    s->fd = c;
    s->lastData = NowMs();
    NetPeerAddress(c, &s->peer, nullptr);
    // A non-local address is closed without a log line, before the limit is checked.
    if (!g_acceptAll && !IsLocalAddress(&s->peer)) {
        close(c);
        return;
    }
    if ((int)g_sockets.size() >= kMaxSockets) {
        LogPrintf("WebRTC: connection limit reached");
        close(c);
        return;
    }
    g_sockets.push_back(std::move(s));
}

void ServeLoop()
{
    while (!g_stop.load()) {
        std::vector<pollfd> fds;
        fds.push_back({g_wake[0], POLLIN, 0});
        // After the quitting branch sets g_listen to -1, poll ignores this negative entry and
        // Accept is skipped.
        fds.push_back({g_listen, POLLIN, 0});
        for (auto& s : g_sockets)
            fds.push_back({s->fd, POLLIN, 0});
        // E.g. a 1500 ms peer time-out makes each pass wait at most 1500 ms, so Timeouts runs in
        // time.
        int passMs = (int)std::min<int64_t>(kPassMs, std::min(g_peerTimeoutMs.load(), g_idleSocketMs.load()));
        int r = poll(fds.data(), fds.size(), passMs);
        if (r < 0 && errno != EINTR) {
            LogPrintf("WebRTC error: select failed");
            break;
        }
        if (r < 0)
            continue;
        // Drains wake bytes; the pipe is non-blocking, so this read never waits.
        if (fds[0].revents) {
            char b[16];
            (void)!read(g_wake[0], b, sizeof b);
        }
        int64_t now = NowMs();
        // Sockets in the order polled; done ones are closed and removed.
        for (size_t i = 2; i < fds.size(); i++) {
            int fd = fds[i].fd;
            auto it = g_sockets.begin();
            while (it != g_sockets.end() && (*it)->fd != fd)
                ++it;
            if (it == g_sockets.end())
                continue;
            DataSocket& s = **it;
            bool done = false;
            // POLLHUP and POLLERR also go through ReadSocket, where recv reports the close or the
            // error.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                done = !ReadSocket(s);
            else if (now - s.lastData > g_idleSocketMs.load() && !IsWaitingSocket(fd))
                done = true;  // an idle connection that asks nothing
            if (done) {
                close(fd);
                g_sockets.erase(it);
                SocketDone(fd);
            }
        }
        Timeouts();
        // Accept runs last, so a new socket joins the poll set on the next pass.
        if (g_listen >= 0 && (fds[1].revents & POLLIN))
            Accept();
    }
}

void LowerPriority()
{
    // Given a thread id, setpriority lowers only this thread on Linux.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 19);
}

// On a socket or bind failure, g_running is cleared and the thread stays joinable, so the next
// WebRtcStart joins it and tries again.
void WebRtcServerThread(uint16_t port)
{
    LowerPriority();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LogPrintf("WebRTC error: failed to create server socket");
        g_running = 0;
        return;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // Backlog of 5 pending connections.
    if (bind(s, (sockaddr*)&sa, sizeof sa) != 0 || listen(s, 5) != 0) {
        // The port, why, and for a port in use the program that holds it, as the other
        // servers' failure lines say it.
        char why[384];
        NetBindFailureText(errno, port, NET_FAMILY_IPV4, why, sizeof why);
        LogPrintf("WebRTC error: bind failed for port %u (ipv4): %s", (unsigned)port, why);
        close(s);
        g_running = 0;
        return;
    }
    g_listen = s;
    // Only now does WebRtcIsRunning report 1.
    g_port = port;
    try {
        ServeLoop();
        // Peers still holding a long poll hear that the server goes.
        for (ChannelPeer& p : g_channel.peers)
            if (p.waiting >= 0)
                QueueOrDeliver(p, Message{"200 OK", "text/plain", "", "Server shutting down"});
    } catch (const CheckFailed& e) {
        fprintf(stderr, "Check failed: %s\n", e.what());
        LogPrintf("WebRTC error: Check failed: %s", e.what());
    } catch (const std::exception& e) {
        LogPrintf("WebRTC error: %s", e.what());
    }
    LogPrintf("WebRTC server stopped");
    // Every socket is closed before g_port and then g_running are cleared.
    CloseAll();
    g_port = 0;
    g_running = 0;
}

} // namespace

// The mutex serialises this with WebRtcStop. It returns 1 in every case, offline, already running
// or failed; failures show only in the log and in WebRtcIsRunning.
int WebRtcStart(void)
{
    std::lock_guard<std::mutex> g(g_startMutex);
    if (!ProfileGetBool("webrtc", "online") || g_running.load())
        return 1;
    // Assigning to a joinable std::thread calls std::terminate, so a thread that ended by itself
    // is joined first.
    if (g_thread.joinable())
        g_thread.join();  // a loop that ended by itself
    int port = ProfileGetPort("webrtc", "port");
    // Port 8888 when the profile gives none.
    if (!port)
        port = 8888;
    g_acceptAll = ProfileGetBool("webrtc", "acceptAll");
    NetInit();
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_wake[0] = g_wake[1] = -1;
        LogPrintf("WebRTC error: failed to create server socket");
        return 1;
    }
    LogPrintf("WebRTC server listening on port %u", (unsigned)port);
    g_stop = 0;
    // Set before the thread runs, so a second start returns without starting another. A failed
    // thread creation clears it again.
    g_running = 1;
    try {
        g_thread = std::thread(WebRtcServerThread, (uint16_t)port);
    } catch (...) {
        g_running = 0;
    }
    return 1;
}

int WebRtcStop(void)
{
    std::lock_guard<std::mutex> g(g_startMutex);
    // A server never started, or already stopped and joined, returns at once.
    if (!g_thread.joinable())
        return 1;
    // The wake byte ends the current poll wait, so the loop sees the flag without waiting out the
    // pass.
    g_stop = 1;
    if (g_wake[1] >= 0)
        (void)!write(g_wake[1], "x", 1);
    g_thread.join();
    // A wake byte left over is read by the next loop's first pass.
    return 1;
}

int WebRtcIsRunning(void)
{
    // True only while the thread runs and its socket is bound.
    return g_running.load() && g_port.load() != 0;
}

uint16_t WebRtcPort(void)
{
    return g_port.load();
}

void WebRtcSetTimeouts(int peerMs, int idleMs)
{
    // A value of 0 or below keeps the current setting. Values last across restarts and take effect
    // on the loop's next pass.
    if (peerMs > 0)
        g_peerTimeoutMs = peerMs;
    if (idleMs > 0)
        g_idleSocketMs = idleMs;
}
