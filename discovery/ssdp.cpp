// SSDP announcement and search on 239.255.255.250 port 1900. One receive thread per
// socket record; announcements go out on short-lived sockets, one per interface.
#include "discovery/ssdp.h"
#include "discovery/ssdphttp.h"

#include "log.h"
#include "profile.h"
#include "strutil.h"
#include "trackedlock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const uint16_t kSsdpPort = 1900;
const char kGroupText[] = "239.255.255.250";
// Upper bound for a built message and for a received datagram.
const int kDatagram = 8192;
// Sent as the announced max-age. SsdpPass also repeats the alive announcement once more than this
// many seconds have passed since the last round.
const unsigned kMaxAge = 1800;
const int kVersion[3] = {3, 0, 15};

// A critical section entered as a tracked lock (30 s limit, source "csection").
struct CSection {
    TrackedLock lock = TRACKED_LOCK_INITIALIZER;
    // Returns non-zero when the lock was taken; callers skip their work on 0.
    int Lock() { return MutexEnter(&lock, MUTEX_LIMIT_MS, "csection", 0); }
    void Unlock() { MutexLeave(&lock, "csection", 0); }
};

// One discovered server, keyed in g_peers by its USN. heard is the TimeNow value of its last alive
// notify or search response; state is its X-MW-STATE number, whose bit 0 SsdpPeers reads as
// running.
struct Peer {
    NetAddress address;
    TimeValue heard;
    unsigned state;
};

std::mutex g_startMutex;  // SsdpStart and SsdpStop
// The stop signal that each receive thread polls about once a second.
std::atomic<int> g_running{0};
std::atomic<int> g_flags{0};
std::atomic<SsdpFoundCallback> g_callback{nullptr};
// TimeNow values of the last announcement round and the last prune; 0 makes the first eligible
// pass do both.
std::atomic<TimeValue> g_lastAnnounce{0};
std::atomic<TimeValue> g_lastPrune{0};
std::atomic<unsigned> g_state{0};
std::atomic<SsdpHttpPortSource> g_portSource{nullptr};
std::atomic<SsdpSendFn> g_send{nullptr};

// Written by SsdpStart before any thread starts, read by them afterwards.
std::vector<NetAddress> g_ifaces;  // IPv4 netmask in address bytes 4 to 7
// Up to 39 characters plus the terminator, as LoadUuid ensures.
char g_uuid[40];
NetAddress g_group;
// Touched only by SsdpStart and SsdpStop under g_startMutex.
std::vector<std::thread> g_threads;

CSection g_lock;  // the peer table
std::map<std::string, Peer> g_peers;

// Indexed by the SSDP_H_ values: the parser stores a header under the index whose name matches, so
// this order must follow that enumeration.
const char* const kHeaderNames[SSDP_H_COUNT] = {
    "location", "server", "host", "cache-control", "ext", "st", "nt", "nts",
    "usn", "date", "man", "mx", "opt", "x-mw-role", "x-mw-state",
};

// Tests and the demo keep the announcements on this machine: with ORVA_SSDP_LOOPBACK
// set the interface table holds only the loopback entry.
bool LoopbackOnly()
{
    const char* v = getenv("ORVA_SSDP_LOOPBACK");
    // An empty value or "0" counts as unset.
    return v && *v && strcmp(v, "0") != 0;
}

// Packs the address and netmask, both already in network order, into one NetAddress.
NetAddress Ip4(uint32_t ipv4, uint32_t mask)
{
    NetAddress a{};
    a.family = NET_FAMILY_IPV4;
    memcpy(a.address, &ipv4, 4);
    memcpy(a.address + 4, &mask, 4);
    return a;
}

uint32_t Ip4Of(const NetAddress* a)
{
    uint32_t v;
    memcpy(&v, a->address, 4);
    return v;
}

uint32_t MaskOf(const NetAddress* a)
{
    uint32_t v;
    memcpy(&v, a->address + 4, 4);
    return v;
}

// Only the address, so that the netmask bytes never reach a socket call.
NetAddress PlainAddress(const NetAddress* a)
{
    NetAddress p = *a;
    // Clears bytes 4 to 15, dropping the mask.
    if (p.family == NET_FAMILY_IPV4)
        memset(p.address + 4, 0, 12);
    return p;
}

void BuildInterfaces()
{
    g_ifaces.clear();
    if (!LoopbackOnly()) {
        NetAddress list[NET_LOCAL_MAX];
        int n = NetLocalAddressList(list, NET_LOCAL_MAX);
        for (int i = 0; i < n; i++)
            g_ifaces.push_back(list[i]);
    }
    g_ifaces.push_back(Ip4(htonl(INADDR_LOOPBACK), htonl(0xFF000000u)));
}

int SendTo(int sock, const NetAddress* to, uint16_t port, const std::string& text)
{
    SsdpSendFn fn = g_send.load();
    // A test hook takes the place of the real send.
    if (fn)
        return fn(sock, to, port, text.data(), (int)text.size());
    return UDPWrite(sock, to, port, text.data(), (int)text.size());
}

// Lines end with CR LF; a line is cut so that the message fits one datagram.
void AddLine(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AddLine(std::string& out, const char* format, ...)
{
    char line[kDatagram];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // The room leaves 4 bytes for this line's CR LF and the blank line that ends the message. With
    // 8180 bytes already built, at most 8 characters are kept and the finished text is 8192 bytes.
    size_t room = out.size() + 4 < (size_t)kDatagram ? kDatagram - out.size() - 4 : 0;
    out.append(line, std::min(strlen(line), room));
    out += "\r\n";
}

void AddLocation(std::string& out, const NetAddress* near)
{
    NetAddress local;
    uint16_t port = SsdpHttpPort();
    // No LOCATION line is written when no HTTP port is set, no address is given, or none of the
    // interfaces shares the peer's subnet.
    if (!port || !near || !SsdpLocalAddressFor(&local, near))
        return;
    char text[64];
    AddrToText(text, sizeof text, &local);
    AddLine(out, "LOCATION: http://%s:%u/orvabox.xml", text, port);
}

// A profile uuid that is no plain UUID text would carry its characters into every
// header line: such a value is replaced by a new one.
void LoadUuid()
{
    char value[256];
    ProfileGetString("ssdp", "uuid", value, sizeof value);
    // Accepts 1 to 39 letters, digits and hyphens. Anything else, an unset key included, gets a
    // fresh UUID written back to the profile, so the next start reads it again.
    bool usable = value[0] != 0 && strlen(value) <= 39;
    for (const char* p = value; usable && *p; p++)
        usable = isalnum((unsigned char)*p) || *p == '-';
    if (!usable) {
        if (value[0])
            LogPrintf("warning: SSDP uuid \"%.39s\" is no UUID text, a new one is used", value);
        UuidText(value, sizeof value);
        ProfileWriteString("ssdp", "uuid", value);
    }
    snprintf(g_uuid, sizeof g_uuid, "%s", value);
}

// An answer goes back to one asking host only: a sender address that stands for many
// (multicast, a broadcast) or no port at all gets none.
bool AnswerableSender(const NetAddress* sender, uint16_t port)
{
    if (port == 0 || sender->family != NET_FAMILY_IPV4)
        return false;
    uint32_t a = ntohl(Ip4Of(sender));
    if (a == 0 || a == 0xFFFFFFFFu || (a >> 28) == 0xE)
        return false;
    for (const NetAddress& e : g_ifaces) {
        if (e.family != NET_FAMILY_IPV4)
            continue;
        uint32_t mask = ntohl(MaskOf(&e));
        if (mask != 0 && mask != 0xFFFFFFFFu && (a | mask) == 0xFFFFFFFFu &&
            (a & mask) == (ntohl(Ip4Of(&e)) & mask))
            return false;
    }
    return true;
}

void SsdpAnswer(int sock, const SsdpMessage& m)
{
    if (!AnswerableSender(&m.sender, m.port))
        return;
    std::string text = SsdpAnswerText(&m.sender);
    if (SendTo(sock, &m.sender, m.port, text) < 0)
        LogPrintf("SSDP error: sending UDP packet: %d", errno);
}

void SsdpNotify(const NetAddress* iface, int alive)
{
    NetAddress local = PlainAddress(iface);
    // Bound to this interface's address on port 1900, so the announcement leaves with that source.
    int s = UdpOpenOn(&local, kSsdpPort);
    if (s < 0) {
        LogPrintf("SSDP error: sending UDP packet: %d", errno);
        return;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // A multicast TTL of 4 limits how many routers the announcement crosses.
    unsigned char ttl = 4;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // The group is reached through this interface, not the one the routes prefer.
    struct in_addr via;
    memcpy(&via, local.address, 4);
    // SsdpNotifyText gets the interface address as its peer, so LOCATION names that same address.
    // A failed IP_MULTICAST_IF skips the send.
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0 ||
        SendTo(s, &g_group, kSsdpPort, SsdpNotifyText(&local, alive)) < 0)
        LogPrintf("SSDP error: sending UDP packet: %d", errno);
    close(s);
}

void SsdpSearch(int sock)
{
    if (SendTo(sock, &g_group, kSsdpPort, SsdpSearchText()) < 0)
        LogPrintf("SSDP error: sending UDP packet: %d", errno);
}

// Adds or refreshes a peer under the lock; returns the change flags.
int PeerHeard(const SsdpMessage& m, const std::string& usn, const char* how, TimeValue now)
{
    // Parsed before taking the lock; a missing or non-numeric X-MW-STATE counts as 0.
    unsigned state = SsdpHeaderNumber(m, SSDP_H_STATE);
    int changes = 0;
    // If the lock fails, the message is dropped and no change is reported.
    if (!g_lock.Lock())
        return 0;
    auto it = g_peers.find(usn);
    if (it == g_peers.end()) {
        // A new USN gives SSDP_PEER_ADDED. A known one gives SSDP_PEER_HEARD, plus SSDP_PEER_STATE
        // when its state number changed. Address and time are replaced either way.
        g_peers[usn] = Peer{PlainAddress(&m.sender), now, state};
        SsdpLog(&m.sender, "added %s (%s)", usn.c_str(), how);
        changes = SSDP_PEER_ADDED;
    } else {
        changes = SSDP_PEER_HEARD;
        if (it->second.state != state)
            changes |= SSDP_PEER_STATE;
        it->second = Peer{PlainAddress(&m.sender), now, state};
        SsdpLog(&m.sender, "updated %s (%s)", usn.c_str(), how);
    }
    g_lock.Unlock();
    return changes;
}

int PeerGone(const SsdpMessage& m, const std::string& usn)
{
    int changes = 0;
    if (!g_lock.Lock())
        return 0;
    // A byebye for an unknown USN reports no change.
    if (g_peers.erase(usn)) {
        SsdpLog(&m.sender, "removed %s (byebye)", usn.c_str());
        changes = SSDP_PEER_REMOVED;
    }
    g_lock.Unlock();
    return changes;
}

int Prune(TimeValue now)
{
    int changes = 0;
    // Stamped even when the lock fails, so the next attempt waits another full interval.
    g_lastPrune = now;
    if (!g_lock.Lock())
        return 0;
    for (auto it = g_peers.begin(); it != g_peers.end();) {
        // Drops peers silent for more than 2160 s. The second test keeps entries stamped after
        // now, as after the clock was stepped back.
        if (now - it->second.heard > 2160 && now > it->second.heard) {
            SsdpLog(&it->second.address, "removed %s (timeout)", it->first.c_str());
            it = g_peers.erase(it);
            changes |= SSDP_PEER_REMOVED;
        } else {
            ++it;
        }
    }
    g_lock.Unlock();
    return changes;
}

void SsdpThread(int sock, int flags)
{
    // Each thread keeps its own pass state, while the announce and prune timestamps are shared by
    // all threads.
    SsdpPassState pass;
    pass.previous = TimeNow();
    int changes = 0;
    // On the heap: a thread_local array would be made and zeroed in every thread of the
    // process, each web and MWTP session among them.
    std::vector<char> datagram(kDatagram + 1);
    char* buf = datagram.data();
    while (g_running.load()) {
        // Changes from a datagram are reported on the next turn, together with any from this pass;
        // without a callback they are discarded.
        changes |= SsdpPass(flags, &pass, TimeNow());
        SsdpFoundCallback cb = g_callback.load();
        if (changes && cb)
            cb(changes);
        changes = 0;
        NetAddress from{};
        uint16_t port = 0;
        // The one-second timeout makes the loop check g_running, run SsdpPass and report changes
        // about once a second even when no datagram arrives. A receive error ends the thread.
        int n = UdpRecvTimeout(sock, buf, kDatagram, 1, &from, &port);
        if (n < 0)
            break;
        if (n > 0)
            changes |= SsdpHandleDatagram(flags, sock, buf, n, &from, port);
    }
    // The thread owns its socket and closes it on exit.
    close(sock);
}

bool StartThread(int sock, int flags)
{
    try {
        // If the thread cannot be created, the socket is closed here, since no thread will own it.
        g_threads.emplace_back(SsdpThread, sock, flags);
        return true;
    } catch (...) {
        close(sock);
        return false;
    }
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b]))
        b++;
    while (e > b && isspace((unsigned char)s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

} // namespace

// ---------------------------------------------------------------- messages

int SsdpParseMessage(SsdpMessage* m, const char* data, int length)
{
    *m = SsdpMessage{};
    // Null or empty input fails, with *m left at its defaults.
    if (!data || length <= 0)
        return 0;
    // Lines end at CR LF, a lone LF or a lone CR; an empty line ends the message.
    std::vector<std::string> lines;
    int i = 0;
    while (i < length) {
        int b = i;
        while (i < length && data[i] != '\r' && data[i] != '\n')
            i++;
        std::string line(data + b, data + i);
        // CR LF counts as one ending, and a lone CR or LF as one too, so two CRs in a row end the
        // message after the first line.
        if (i < length) {
            if (data[i] == '\r' && i + 1 < length && data[i + 1] == '\n')
                i += 2;
            else
                i++;
        }
        if (line.empty())
            break;
        lines.push_back(line);
    }
    if (lines.empty())
        return 0;
    std::vector<std::string> words;
    {
        const std::string& start = lines[0];
        size_t p = 0;
        // Splits the start line on runs of whitespace; fewer than three words fails.
        while (p < start.size()) {
            while (p < start.size() && isspace((unsigned char)start[p]))
                p++;
            size_t q = p;
            while (q < start.size() && !isspace((unsigned char)start[q]))
                q++;
            if (q > p)
                words.push_back(start.substr(p, q - p));
            p = q;
        }
    }
    if (words.size() < 3)
        return 0;
    // Only a start line beginning HTTP/1.1, in any case, is a response. Anything else is a
    // request, with its first word lower-cased as the method.
    if (Lower(words[0]) == "http/1.1") {
        const std::string& code = words[1];
        // The status must be 1 to 9 digits and non-zero: "HTTP/1.1 200 OK" gives status 200 and
        // reason OK, while a code of 0 or 2x0 fails. Reason words are joined with single spaces.
        bool digits = !code.empty() && code.size() <= 9;
        for (char c : code)
            digits = digits && isdigit((unsigned char)c);
        if (!digits || atoi(code.c_str()) == 0)
            return 0;
        m->status = atoi(code.c_str());
        for (size_t w = 2; w < words.size(); w++)
            m->reason += (w > 2 ? " " : "") + words[w];
        m->kind = SSDP_MSG_RESPONSE;
    } else {
        m->method = Lower(words[0]);
        m->target = words[1];
        m->kind = SSDP_MSG_REQUEST;
    }
    // Header lines without a colon, and names not in kHeaderNames, are dropped. Names match in any
    // case and values are trimmed; repeated headers are all kept, in order.
    for (size_t l = 1; l < lines.size(); l++) {
        size_t colon = lines[l].find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = Lower(lines[l].substr(0, colon));
        for (int h = 0; h < SSDP_H_COUNT; h++) {
            if (name == kHeaderNames[h]) {
                m->headers.emplace_back(h, Trim(lines[l].substr(colon + 1)));
                break;
            }
        }
    }
    return 1;
}

std::string SsdpHeader(const SsdpMessage& m, int index)
{
    // The first match wins; an absent header gives an empty string.
    for (const auto& h : m.headers)
        if (h.first == index)
            return h.second;
    return "";
}

unsigned SsdpHeaderNumber(const SsdpMessage& m, int index)
{
    // Absent or non-numeric values give 0; for a mixed value its leading digits are used.
    return (unsigned)strtoul(SsdpHeader(m, index).c_str(), nullptr, 10);
}

std::string SsdpNotifyText(const NetAddress* local, int alive)
{
    std::string t;
    AddLine(t, "NOTIFY * HTTP/1.1");
    AddLine(t, "SERVER: ORVABOX %u.%u.%u", kVersion[0], kVersion[1], kVersion[2]);
    AddLine(t, "HOST: %s:%u", kGroupText, kSsdpPort);
    AddLocation(t, local);
    AddLine(t, "NT: upnp:rootdevice");
    AddLine(t, "NTS: %s", alive ? "ssdp:alive" : "ssdp:byebye");
    AddLine(t, "USN: uuid:%s::upnp:rootdevice", g_uuid);
    AddLine(t, "CACHE-CONTROL: max-age=%u", kMaxAge);
    AddLine(t, "X-MW-ROLE: server");
    AddLine(t, "X-MW-STATE: %u", g_state.load());
    // The blank line that ends the message.
    t += "\r\n";
    return t;
}

std::string SsdpAnswerText(const NetAddress* searcher)
{
    std::string t;
    AddLine(t, "HTTP/1.1 200 OK");
    AddLine(t, "SERVER: ORVABOX %u.%u.%u", kVersion[0], kVersion[1], kVersion[2]);
    AddLocation(t, searcher);
    AddLine(t, "CACHE-CONTROL: max-age=%u", kMaxAge);
    AddLine(t, "EXT:");
    AddLine(t, "ST: upnp:rootdevice");
    AddLine(t, "USN: uuid:%s::upnp:rootdevice", g_uuid);
    AddLine(t, "X-MW-ROLE: server");
    AddLine(t, "X-MW-STATE: %u", g_state.load());
    t += "\r\n";
    return t;
}

std::string SsdpSearchText(void)
{
    std::string t;
    AddLine(t, "M-SEARCH * HTTP/1.1");
    AddLine(t, "Host: %s:%u", kGroupText, kSsdpPort);
    AddLine(t, "ST: upnp:rootdevice");
    AddLine(t, "Man: \"ssdp:discover\"");
    AddLine(t, "MX: 3");
    t += "\r\n";
    return t;
}

// ---------------------------------------------------------------- receive logic

int SsdpHandleDatagram(int flags, int sock, const char* data, int length, const NetAddress* sender,
                       uint16_t port)
{
    // Only datagrams from addresses that IsLocalAddress accepts are handled.
    if (!sender || !IsLocalAddress(sender))
        return 0;
    SsdpMessage m;
    if (!SsdpParseMessage(&m, data, length))
        return 0;
    m.sender = *sender;
    m.port = port;
    TimeValue now = TimeNow();
    if (m.kind == SSDP_MSG_REQUEST) {
        // An M-SEARCH for upnp:rootdevice is answered when announcing; answering changes no peer.
        if ((flags & SSDP_ANNOUNCE) && m.method == "m-search" &&
            SsdpHeader(m, SSDP_H_ST) == "upnp:rootdevice") {
            SsdpAnswer(sock, m);
            return 0;
        }
        // Only NOTIFY messages from servers, with X-MW-ROLE server, update the table; other NTS
        // values are ignored.
        if ((flags & SSDP_SEARCH) && m.method == "notify" &&
            SsdpHeader(m, SSDP_H_NT) == "upnp:rootdevice" && SsdpHeader(m, SSDP_H_ROLE) == "server") {
            std::string usn = SsdpHeader(m, SSDP_H_USN);
            if (usn.empty())
                return 0;
            std::string nts = SsdpHeader(m, SSDP_H_NTS);
            if (nts == "ssdp:alive")
                return PeerHeard(m, usn, "notify", now);
            if (nts == "ssdp:byebye")
                return PeerGone(m, usn);
        }
        return 0;
    }
    // A response to this host's own M-SEARCH counts as hearing the peer.
    if (m.kind == SSDP_MSG_RESPONSE && (flags & SSDP_SEARCH) &&
        SsdpHeader(m, SSDP_H_ST) == "upnp:rootdevice" && SsdpHeader(m, SSDP_H_ROLE) == "server") {
        std::string usn = SsdpHeader(m, SSDP_H_USN);
        if (!usn.empty())
            return PeerHeard(m, usn, "search", now);
    }
    return 0;
}

int SsdpPass(int flags, SsdpPassState* st, TimeValue now)
{
    int changes = 0;
    // A pause (a suspended machine, a clock step) holds announcements back a while.
    if (now < st->previous || now - st->previous > 3)
        st->holdOff = (flags & SSDP_SEARCH) ? 90 : (flags & SSDP_ANNOUNCE) ? 60 : st->holdOff;
    st->previous = now;
    // Announces only with holdOff at 0 and more than kMaxAge seconds since the last round. Because
    // g_lastAnnounce is 0 after a start, the first quiet pass announces.
    if ((flags & SSDP_ANNOUNCE) && st->holdOff == 0 && now - g_lastAnnounce.load() > kMaxAge)
        SsdpNotifyAll(1);
    if (flags & SSDP_SEARCH) {
        // Searching threads spend holdOff before pruning, then prune at most every 360 s. After a
        // 10 s suspend, no peer is timed out for the next 90 passes.
        if (st->holdOff > 0)
            st->holdOff--;
        else if (now - g_lastPrune.load() > 360)
            changes |= Prune(now);
    } else if (st->holdOff > 0) {
        st->holdOff--;
    }
    return changes;
}

// ---------------------------------------------------------------- interface

int SsdpLocalAddressFor(NetAddress* out, const NetAddress* peer)
{
    if (!out || !peer || peer->family != NET_FAMILY_IPV4)
        return 0;
    uint32_t p = Ip4Of(peer);
    // Returns the first IPv4 interface whose subnet holds the peer, compared in network byte order
    // on both sides.
    for (const NetAddress& e : g_ifaces) {
        if (e.family != NET_FAMILY_IPV4)
            continue;
        uint32_t mask = MaskOf(&e);
        if (mask != 0 && (Ip4Of(&e) & mask) == (p & mask)) {
            *out = PlainAddress(&e);
            return 1;
        }
    }
    // A loopback peer that matched no entry is answered with its own address.
    if (p == htonl(INADDR_LOOPBACK)) {
        *out = PlainAddress(peer);
        return 1;
    }
    return 0;
}

void SsdpNotifyAll(int alive)
{
    // Stamped before the round is sent.
    g_lastAnnounce = TimeNow();
    for (const NetAddress& e : g_ifaces)
        if (e.family == NET_FAMILY_IPV4)
            SsdpNotify(&e, alive);
}

int SsdpStart(int flags, SsdpFoundCallback callback)
{
    if (ProfileGetBool("ssdp", "disable"))
        return 0;
    std::lock_guard<std::mutex> guard(g_startMutex);
    if (g_running.load())
        return 1;
    // The globals below are written before any thread starts; the threads read them unlocked.
    NetInit();
    g_running = 1;
    g_flags = flags;
    g_callback = callback;
    g_lastAnnounce = 0;
    g_lastPrune = 0;
    BuildInterfaces();
    NetParseAddress(&g_group, kGroupText);
    if (flags & SSDP_ANNOUNCE) {
        LoadUuid();
        SsdpHttpStart();
    }

    if (flags & (SSDP_ANNOUNCE | SSDP_SEARCH)) {
        // One shared socket on port 1900 joins the group on each IPv4 interface. It gets a receive
        // thread only if at least one join succeeded.
        int s = UdpOpen(NET_FAMILY_IPV4, kSsdpPort);
        int joined = 0;
        for (const NetAddress& e : g_ifaces) {
            if (s < 0 || e.family != NET_FAMILY_IPV4)
                continue;
            struct ip_mreq mr{};
            memcpy(&mr.imr_multiaddr, g_group.address, 4);
            memcpy(&mr.imr_interface, e.address, 4);
            if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0)
                joined++;
        }
        if (s >= 0 && joined)
            StartThread(s, flags);
        else {
            // Announcements still go out; searches are not answered.
            LogPrintf("SSDP error: can't join multicast group %s: %d", kGroupText, errno);
            if (s >= 0)
                close(s);
        }
    }
    // Each interface also gets its own socket on a free port: the M-SEARCH leaves through that
    // interface, and the thread started on the socket receives the unicast responses. The thread
    // starts even when setting the interface failed and no search was sent.
    if (flags & SSDP_SEARCH) {
        for (const NetAddress& e : g_ifaces) {
            if (e.family != NET_FAMILY_IPV4)
                continue;
            NetAddress local = PlainAddress(&e);
            int s = UdpOpenOn(&local, 0);
            if (s < 0)
                continue;
            struct in_addr via;
            memcpy(&via, local.address, 4);
            if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0)
                SsdpSearch(s);
            StartThread(s, SSDP_SEARCH);
        }
    }
    LogPrintf("SSDP service started");
    // Returns 1 even if no thread could be started; only a disabled profile gives 0.
    return 1;
}

int SsdpSetState(int state)
{
    // Any non-zero state is stored as 1, and a running announcer sends a fresh alive at once.
    g_state = state ? 1u : 0u;
    if (!g_running.load())
        return 0;
    if (g_flags.load() & SSDP_ANNOUNCE)
        SsdpNotifyAll(1);
    return 1;
}

int SsdpStop(void)
{
    std::lock_guard<std::mutex> guard(g_startMutex);
    if (!g_running.load())
        return 1;
    // The byebye goes out before the threads stop.
    if (g_flags.load() & SSDP_ANNOUNCE) {
        LogPrintf("SSDP sending byebye");
        SsdpNotifyAll(0);
    }
    g_callback = nullptr;
    // Threads notice within their one-second receive timeout. join waits for each, and each thread
    // closes its own socket.
    g_running = 0;
    for (std::thread& t : g_threads)
        t.join();
    g_threads.clear();
    // g_peers keeps its entries after a stop.
    SsdpHttpStop();
    LogPrintf("SSDP service stopped");
    return 1;
}

int SsdpIsRunning(void)
{
    return g_running.load();
}

int SsdpPeers(NetAddress* list, int capacity, int onlyRunning)
{
    int n = 0;
    if (!g_lock.Lock())
        return 0;
    for (const auto& p : g_peers) {
        // With onlyRunning, peers whose state has bit 0 clear are skipped.
        if (onlyRunning && !(p.second.state & 1))
            continue;
        // A null list only counts the matches; otherwise at most capacity addresses are copied,
        // and that count is returned.
        if (list) {
            if (n >= capacity)
                break;
            list[n] = p.second.address;
        }
        n++;
    }
    g_lock.Unlock();
    return n;
}

const char* SsdpUuid(void)
{
    return g_uuid;
}

void SsdpSetHttpPortSource(SsdpHttpPortSource source)
{
    g_portSource = source;
}

uint16_t SsdpHttpPort(void)
{
    SsdpHttpPortSource source = g_portSource.load();
    return source ? source() : 0;
}

void SsdpLog(const NetAddress* peer, const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    char path[1024], addr[64] = "", stamp[64];
    LogFilePath(path, sizeof path, "ssdp.log");
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // Day.month.year stamp in local time.
    snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (peer)
        AddrToText(addr, sizeof addr, peer);
    // Appends to the file; the "e" flag opens it close-on-exec under glibc.
    FILE* f = fopen(path, "ae");
    if (!f)
        return;
    fprintf(f, "[%s] %s\t%s\n", stamp, addr, text);
    fclose(f);
}

void SsdpSetSendHook(SsdpSendFn fn)
{
    g_send = fn;
}

void SsdpPrepareForTest(int flags, const char* uuid)
{
    // Sets the globals that SsdpStart would, without sockets, threads or the HTTP side, and
    // empties the peer table. Tests can then drive SsdpHandleDatagram and SsdpPass directly.
    g_flags = flags;
    BuildInterfaces();
    NetParseAddress(&g_group, kGroupText);
    snprintf(g_uuid, sizeof g_uuid, "%s", uuid ? uuid : "");
    g_lastAnnounce = 0;
    g_lastPrune = 0;
    if (g_lock.Lock()) {
        g_peers.clear();
        g_lock.Unlock();
    }
}
