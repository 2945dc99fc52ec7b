// Socket layer on POSIX sockets with poll. Readers and writers poll with a short,
// growing wait so that one thread per connection never blocks past its time limit.
#include "net/netsocket.h"

#include "net/hosts.h"
#include "log.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the body of NetInit once per process: the SIGPIPE setting, the first address log and the
// start of the watch thread.
std::once_flag g_initOnce;
// Upper bound in ms on retrying a bind whose port is busy. NetSetBindRetryLimit changes it at run
// time.
std::atomic<int> g_bindRetryMs{5000};

// The local address list; IPv6 prefix lengths are kept beside it for the subnet test.
std::mutex g_localLock;
// For IPv4 entries, bytes 4 to 7 of address hold the interface netmask, which IsLocalAddress uses
// for the subnet test.
std::array<NetAddress, NET_LOCAL_MAX> g_local{};
// Indexed in step with g_local. IPv4 entries hold 0.
std::array<uint8_t, NET_LOCAL_MAX> g_localPrefix6{};
int g_localCount = 0;
// Set once any list is stored, by a scan or by the test setter, so EnsureLocalList never rescans
// over a list already in place.
bool g_localBuilt = false;

// Kept per thread, so the text NetErrorText builds for an unknown code stays valid until the same
// thread asks again.
thread_local char t_errorText[40];

// Keeps errno across a log call so callers can still name the error.
struct ErrnoKeeper {
    // Captured at construction and restored by the destructor at scope end, after the log call
    // inside that scope has run.
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

uint32_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic milliseconds cut to 32 bits. Callers only subtract two readings, and unsigned
    // subtraction stays right across the wrap.
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

int SetNonBlocking(int s)
{
    int fl = fcntl(s, F_GETFL, 0);
    // Gives 1 only when both reading and setting the flags succeed.
    return fl >= 0 && fcntl(s, F_SETFL, fl | O_NONBLOCK) == 0;
}

const char* FamilyText(int af) { return af == AF_INET6 ? "IPv6" : "IPv4"; }

int NewSocket(int af, int type)
{
    // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
    int s = socket(af, type | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (af == AF_INET6) {
        // Separate IPv4 and IPv6 listeners share a port.
        int one = 1;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    return s;
}

// Binds with the retry while the port is in use; logs and closes on failure.
int BindRetry(int s, const sockaddr_storage& sa, socklen_t len, uint16_t port, int af,
              const NetAddress* on, bool ip4Text)
{
    // Both the time since start and the retry count bound the loop. At 100 ms a retry, 50 retries
    // take about five seconds, about the 5000 ms default.
    uint32_t start = NowMs();
    int retries = 0;
    for (;;) {
        if (bind(s, (const sockaddr*)&sa, len) == 0) return 1;
        int err = errno;
        // Only a busy port is retried. Any other bind error goes straight to the log and close
        // below.
        if (err == EADDRINUSE && (int)(NowMs() - start) < g_bindRetryMs.load() && retries < 50) {
            if (retries == 0) {
                ErrnoKeeper keep;
                // Only the first busy attempt is logged, not each retry.
                LogPrintf("network warning: port %d already in use, retrying ...", port);
            }
            retries++;
            usleep(100000);
            continue;
        }
        {
            ErrnoKeeper keep;
            if (on) {
                char text[64];
                AddrToText(text, sizeof text, on);
                LogPrintf("network error: unable to bind to port %s:%d: %s", text, port,
                          NetErrorText(err));
            } else if (ip4Text) {
                LogPrintf("network error: unable to bind to port %d: %s", port, NetErrorText(err));
            } else {
                LogPrintf("network error: unable to bind to port %d (%s): %s", port, FamilyText(af),
                          NetErrorText(err));
            }
        }
        // The socket is closed here, so on 0 the caller owns nothing. errno is set last, so it
        // names the bind error and not one from the log call or close.
        close(s);
        errno = err;
        return 0;
    }
}

// once: a single bind without retry and without a log line, errno kept.
int OpenBound(int af, int type, const NetAddress* on, uint16_t port, bool ip4Text, bool once = false)
{
    int s = NewSocket(af, type);
    if (s < 0) {
        if (once) return -1;
        ErrnoKeeper keep;
        LogPrintf(type == SOCK_STREAM ? "network error: TCP system failed: %s"
                                      : "network error: UDP system failed: %s",
                  NetErrorText(errno));
        return -1;
    }
    int one = 1;
    // SO_REUSEADDR lets a listener bind again while old connections on the port linger in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SetNonBlocking(s);
    sockaddr_storage sa{};
    socklen_t len = 0;
    // With no address given, a zeroed NetAddress of the right family stands for the wildcard
    // address.
    NetAddress any{};
    any.family = af == AF_INET6 ? NET_FAMILY_IPV6 : NET_FAMILY_IPV4;
    NetAddressToSockaddr(&sa, &len, on ? on : &any, port);
    // The single-attempt path keeps errno from bind for the caller and writes nothing to the log.
    if (once) {
        if (bind(s, (const sockaddr*)&sa, len) == 0) return s;
        int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    if (!BindRetry(s, sa, len, port, af, on, ip4Text)) return -1;
    return s;
}

// True for ::ffff:a.b.c.d, whose last four bytes are the IPv4 address.
bool IsMappedV4(const uint8_t* a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, prefix, 12) == 0;
}

bool MaskedEqual(const uint8_t* a, const uint8_t* b, int bits)
{
    // With bits 20, the first 2 bytes are compared whole and rest is 4, so the third byte is
    // compared under mask 0xf0.
    int full = bits / 8, rest = bits % 8;
    if (memcmp(a, b, full) != 0) return false;
    if (rest == 0) return true;
    // Shifting 0xff left by 8 - rest keeps the top rest bits; rest 3 gives 0xe0.
    uint8_t m = (uint8_t)(0xff << (8 - rest));
    return (a[full] & m) == (b[full] & m);
}

int PrefixLength(const uint8_t* mask, int n)
{
    int bits = 0;
    // Counts leading one bits and stops after the first byte that is not 0xff. The mask ff ff c0
    // 00 gives 8 + 8 + 2 = 18.
    for (int i = 0; i < n; i++) {
        uint8_t b = mask[i];
        while (b & 0x80) {
            bits++;
            b <<= 1;
        }
        if (mask[i] != 0xff) break;
    }
    return bits;
}

// Reads the interfaces; prefix6 gets the IPv6 prefix lengths (may be NULL).
int ScanInterfaces(NetAddress* list, uint8_t* prefix6, int capacity)
{
    if (!list || capacity <= 0) return 0;
    struct ifaddrs* ifa = nullptr;
    if (getifaddrs(&ifa) != 0) {
        int err = errno;
        LogPrintf("error getting local ip addresses: code %d", err);
        errno = err;
        return -1;
    }
    int n = 0;
    // The loop stops at capacity, so further interfaces are left out. The count returned is what
    // was stored.
    for (struct ifaddrs* p = ifa; p && n < capacity; p = p->ifa_next) {
        // Down interfaces and loopback are skipped. IsLocalAddress handles loopback itself.
        if (!p->ifa_addr || !(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
        NetAddress a{};
        if (p->ifa_addr->sa_family == AF_INET) {
            a.family = NET_FAMILY_IPV4;
            memcpy(a.address, &((sockaddr_in*)p->ifa_addr)->sin_addr, 4);
            // An IPv4 entry without a netmask keeps zero in bytes 4 to 7, which IsLocalAddress
            // treats as a match for the exact address only.
            if (p->ifa_netmask) memcpy(a.address + 4, &((sockaddr_in*)p->ifa_netmask)->sin_addr, 4);
            if (prefix6) prefix6[n] = 0;
        } else if (p->ifa_addr->sa_family == AF_INET6) {
            auto* s6 = (sockaddr_in6*)p->ifa_addr;
            a.family = NET_FAMILY_IPV6;
            memcpy(a.address, &s6->sin6_addr, 16);
            a.scope = s6->sin6_scope_id;
            if (prefix6)
                prefix6[n] = p->ifa_netmask
                                 ? (uint8_t)PrefixLength(
                                       (const uint8_t*)&((sockaddr_in6*)p->ifa_netmask)->sin6_addr, 16)
                                 : 128;
        } else {
            // Families other than IPv4 and IPv6 (link-layer entries, for instance) are skipped and
            // take no slot.
            continue;
        }
        list[n++] = a;
    }
    freeifaddrs(ifa);
    return n;
}

void EnsureLocalList()
{
    std::lock_guard<std::mutex> lock(g_localLock);
    // The list is built on first need only. Later changes reach it through NetLocalAddressesLog,
    // which the watch thread calls.
    if (g_localBuilt) return;
    int n = ScanInterfaces(g_local.data(), g_localPrefix6.data(), NET_LOCAL_MAX);
    // A failed scan still marks the list as built, empty, so it is not retried on every call.
    g_localCount = n > 0 ? n : 0;
    g_localBuilt = true;
}

// Waits for rtnetlink address changes and rebuilds the list after each.
void AddressWatchThread()
{
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Subscribes to IPv4 and IPv6 address changes and to link changes.
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (s < 0 || bind(s, (sockaddr*)&sa, sizeof sa) != 0) {
        LogPrintf("error: NotifyAddrChange(): %u", (unsigned)errno);
        if (s >= 0) close(s);
        return;
    }
    char buf[8192];
    for (;;) {
        ssize_t r = recv(s, buf, sizeof buf, 0);
        if (r < 0) {
            // ENOBUFS means the kernel dropped messages. The loop goes on, because each wakeup
            // rescans every interface anyway.
            if (errno == EINTR || errno == ENOBUFS) continue;
            LogPrintf("error: NotifyAddrChange(): %u", (unsigned)errno);
            close(s);
            return;
        }
        // Message contents are not parsed. Any message triggers a full rescan that replaces the
        // list and logs it.
        NetLocalAddressesLog();
    }
}

// One receive step: bytes, 0 closed, -1 would block (want says for what), -2 error.
// peek: look at the waiting bytes without taking them.
int RecvStepCore(int s, SSL* tls, void* buf, int n, short* want, bool peek)
{
    *want = POLLIN;
    if (tls) {
        // The error queue and errno are cleared, so SSL_get_error and the SYSCALL case see only
        // the cause from this call.
        ERR_clear_error();
        errno = 0;
        int r = peek ? SSL_peek(tls, buf, n) : SSL_read(tls, buf, n);
        if (r > 0) return r;
        switch (SSL_get_error(tls, r)) {
        case SSL_ERROR_ZERO_RETURN: return 0;
        case SSL_ERROR_WANT_READ: return -1;
        case SSL_ERROR_WANT_WRITE: *want = POLLOUT; return -1;
        case SSL_ERROR_SYSCALL:
            // errno still 0 means the peer ended the TCP stream without a TLS close, and this
            // counts as closed.
            return errno == 0 ? 0 : -2;
        case SSL_ERROR_SSL:
            // A peer that drops the connection without close_notify has closed it.
            if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return 0;
            return -2;
        default: return -2;
        }
    }
    // MSG_DONTWAIT makes each step non-blocking even on a socket that was left blocking.
    ssize_t r = recv(s, buf, (size_t)n, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (r >= 0) return (int)r;
    // EINTR is treated like would-block, so the caller's wait-and-retry loop repeats the step.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    return -2;
}

int RecvStep(int s, SSL* tls, void* buf, int n, short* want)
{
    return RecvStepCore(s, tls, buf, n, want, false);
}

// Same return codes as RecvStep. TLS may need to read before it can write, and then want is
// POLLIN.
int SendStep(int s, SSL* tls, const void* data, int n, short* want)
{
    *want = POLLOUT;
    if (tls) {
        ERR_clear_error();
        int r = SSL_write(tls, data, n);
        if (r > 0) return r;
        switch (SSL_get_error(tls, r)) {
        case SSL_ERROR_WANT_WRITE: return -1;
        case SSL_ERROR_WANT_READ: *want = POLLIN; return -1;
        case SSL_ERROR_ZERO_RETURN: return 0;
        default: return -2;
        }
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error code instead of a signal.
    ssize_t r = send(s, data, (size_t)n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return (int)r;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    return -2;
}

// The k-th consecutive would-block waits 10 + k ms, cut to what is left of the limit;
// poll returns early as soon as the socket is ready.
void WaitStep(int s, short want, int k, int leftMs)
{
    // The fifth wait in a row (k 4) is 14 ms. With only 6 ms of the limit left, it is 6 ms. A
    // leftMs of -1 means no limit.
    int wait = 10 + k;
    if (leftMs >= 0 && leftMs < wait) wait = leftMs;
    struct pollfd p{s, want, 0};
    // The poll result is not checked. The caller simply tries the step again.
    poll(&p, 1, wait);
}

// Reads a line into buf (grown when grow is set); the line-reading rules of both readers.
int RecvLineCore(int s, SSL* tls, char** pbuf, int* psize, bool grow, int ms)
{
    if (s < 0 || !pbuf || !*pbuf || *psize <= 0) return NET_ERROR;
    uint32_t start = NowMs();
    int n = 0, k = 0;
    for (;;) {
        int left = -1;
        if (ms > 0) {
            int spent = (int)(NowMs() - start);
            if (spent >= ms) return NET_TIMEOUT;
            left = ms - spent;
        }
        // Looks at what waits and takes no byte behind the line's end, so the bytes
        // that follow (a body) stay for the next reader, with two calls a line instead
        // of one a byte.
        char chunk[1024];
        // A fixed buffer peeks at most what still fits before its terminator, so a long line is
        // cut at the buffer's end. A growing buffer peeks a full chunk each time.
        int room = grow ? (int)sizeof chunk : *psize - 1 - n;
        if (room > (int)sizeof chunk) room = (int)sizeof chunk;
        // At least one byte is peeked, so a full fixed buffer still reads on and reports
        // NET_TOOLONG.
        if (room < 1) room = 1;
        short want;
        int r = RecvStepCore(s, tls, chunk, room, &want, true);
        if (r == 0) return NET_CLOSED;
        if (r == -2) return NET_ERROR;
        if (r < 0) {
            WaitStep(s, want, k++, left);
            continue;
        }
        k = 0;
        int take = r;
        for (int i = 0; i < r; ++i) {
            // For the first peeked byte, the CR is looked for at the end of what is already
            // stored, so a CR LF split across two reads is still found.
            bool cr = i > 0 ? chunk[i - 1] == '\r' : n > 0 && (*pbuf)[n - 1] == '\r';
            if (chunk[i] == '\n' && cr) {
                take = i + 1;
                break;
            }
        }
        // Takes exactly the peeked bytes up to and including the LF, or all of them when they hold
        // no line end.
        r = RecvStep(s, tls, chunk, take, &want);
        if (r == 0) return NET_CLOSED;
        if (r < 0) return NET_ERROR;  // peeked bytes are there to take
        for (int i = 0; i < r; ++i) {
            // A fixed buffer keeps its last byte for the terminator: one of a single
            // byte has room for no character at all.
            if (!grow && n >= *psize - 1) {
                (*pbuf)[n] = 0;
                return NET_TOOLONG;
            }
            (*pbuf)[n++] = chunk[i];
            if (grow) {
                // The buffer grows by 1024 once only one byte of room is left, so there is always
                // room for the terminator.
                if (n >= *psize - 1) {
                    char* bigger = (char*)realloc(*pbuf, (size_t)*psize + 1024);
                    if (!bigger) return NET_ERROR;
                    *pbuf = bigger;
                    *psize += 1024;
                }
            } else if (n >= *psize - 1) {
                (*pbuf)[n] = 0;
                return NET_TOOLONG;
            }
            // For "OK\r\n", n reaches 4, the CR is overwritten by the terminator and 2 is
            // returned.
            if (n >= 2 && (*pbuf)[n - 2] == '\r' && (*pbuf)[n - 1] == '\n') {
                (*pbuf)[n - 2] = 0;
                return n - 2;
            }
        }
    }
}

// ipv4 is stored as given, in network byte order. Only the port is converted.
void FillSockaddr(sockaddr_storage* sa, socklen_t* len, uint32_t ipv4, uint16_t port)
{
    memset(sa, 0, sizeof *sa);
    auto* s4 = (sockaddr_in*)sa;
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    s4->sin_addr.s_addr = ipv4;
    *len = sizeof(sockaddr_in);
}

} // namespace

// ---------------------------------------------------------------- start and errors

int NetFamilyToAf(uint32_t family)
{
    // Any other family gives 0, which callers treat as unsupported.
    return family == NET_FAMILY_IPV4 ? AF_INET : family == NET_FAMILY_IPV6 ? AF_INET6 : 0;
}

int NetInit(void)
{
    std::call_once(g_initOnce, [] {
        // A write to a closed peer must give an error code, not end the process.
        signal(SIGPIPE, SIG_IGN);
        NetLocalAddressesLog();
        // The thread is detached and never joined. It ends only when its netlink socket cannot be
        // opened, bound or read.
        std::thread(AddressWatchThread).detach();
    });
    // Always 1, even when the watch thread cannot set up its socket.
    return 1;
}

int NetLastError(void) { return errno; }

const char* NetErrorText(int code)
{
    static const struct {
        int code;
        const char* name;
    } names[] = {
        {EINTR, "WSAEINTR"}, {EBADF, "WSAEBADF"}, {EACCES, "WSAEACCES"}, {EFAULT, "WSAEFAULT"},
        {EINVAL, "WSAEINVAL"}, {EMFILE, "WSAEMFILE"}, {EWOULDBLOCK, "WSAEWOULDBLOCK"},
        {EINPROGRESS, "WSAEINPROGRESS"}, {EALREADY, "WSAEALREADY"}, {ENOTSOCK, "WSAENOTSOCK"},
        {EDESTADDRREQ, "WSAEDESTADDRREQ"}, {EMSGSIZE, "WSAEMSGSIZE"}, {EPROTOTYPE, "WSAEPROTOTYPE"},
        {ENOPROTOOPT, "WSAENOPROTOOPT"}, {EPROTONOSUPPORT, "WSAEPROTONOSUPPORT"},
        {ESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT"}, {EOPNOTSUPP, "WSAEOPNOTSUPP"},
        {EPFNOSUPPORT, "WSAEPFNOSUPPORT"}, {EAFNOSUPPORT, "WSAEAFNOSUPPORT"},
        {EADDRINUSE, "WSAEADDRINUSE"}, {EADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
        {ENETDOWN, "WSAENETDOWN"}, {ENETUNREACH, "WSAENETUNREACH"}, {ENETRESET, "WSAENETRESET"},
        {ECONNABORTED, "WSAECONNABORTED"}, {ECONNRESET, "WSAECONNRESET"}, {ENOBUFS, "WSAENOBUFS"},
        {EISCONN, "WSAEISCONN"}, {ENOTCONN, "WSAENOTCONN"}, {ESHUTDOWN, "WSAESHUTDOWN"},
        {ETOOMANYREFS, "WSAETOOMANYREFS"}, {ETIMEDOUT, "WSAETIMEDOUT"},
        {ECONNREFUSED, "WSAECONNREFUSED"}, {ELOOP, "WSAELOOP"}, {ENAMETOOLONG, "WSAENAMETOOLONG"},
        {EHOSTDOWN, "WSAEHOSTDOWN"}, {EHOSTUNREACH, "WSAEHOSTUNREACH"}, {ENOTEMPTY, "WSAENOTEMPTY"},
        {EUSERS, "WSAEUSERS"}, {EDQUOT, "WSAEDQUOT"}, {ESTALE, "WSAESTALE"}, {EREMOTE, "WSAEREMOTE"},
        {EAI_NONAME, "WSAHOST_NOT_FOUND"}, {EAI_AGAIN, "WSATRY_AGAIN"}, {EAI_FAIL, "WSANO_RECOVERY"},
        {EAI_NODATA, "WSANO_DATA"},
    };
    // Code 0 has a fixed text. An unlisted code gets a formatted text in the thread's buffer, so
    // 9999 gives "Unknown Error (9999)".
    if (code == 0) return "No Error";
    // The first table entry holding the code wins.
    for (const auto& n : names)
        if (n.code == code) return n.name;
    snprintf(t_errorText, sizeof t_errorText, "Unknown Error (%d)", code);
    return t_errorText;
}

void NetSetBindRetryLimit(int ms) { g_bindRetryMs = ms; }
int NetBindRetryLimit(void) { return g_bindRetryMs.load(); }

// ---------------------------------------------------------------- TCP

int TcpListen(uint32_t family, uint16_t port)
{
    // Binds the family's wildcard address with the logged retry, then listens with the system's
    // largest backlog.
    int af = NetFamilyToAf(family);
    if (!af) return -1;
    int s = OpenBound(af, SOCK_STREAM, nullptr, port, false);
    if (s < 0) return -1;
    if (listen(s, SOMAXCONN) != 0) {
        int err = errno;
        LogPrintf("network error: unable to listen to port %d (%s): %s", port, FamilyText(af),
                  NetErrorText(err));
        close(s);
        errno = err;
        return -1;
    }
    return s;
}

int TcpListenOnce(uint32_t family, uint16_t port)
{
    int af = NetFamilyToAf(family);
    if (!af) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // A single bind without retry or log line. On failure, errno says why.
    int s = OpenBound(af, SOCK_STREAM, nullptr, port, false, true);
    // A failed listen closes the socket but keeps its errno.
    if (s >= 0 && listen(s, SOMAXCONN) != 0) {
        int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    return s;
}

int TcpConnect(const NetAddress* address, uint16_t port)
{
    // Port 0 is refused before any socket is made.
    if (!address || port == 0) return -1;
    sockaddr_storage sa;
    socklen_t len;
    if (!NetAddressToSockaddr(&sa, &len, address, port)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int s = NewSocket(sa.ss_family, SOCK_STREAM);
    if (s < 0) return -1;
    int r;
    // The connect blocks until it completes. The socket turns non-blocking only afterwards, for
    // the step-based readers and writers.
    do r = connect(s, (sockaddr*)&sa, len);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    SetNonBlocking(s);
    return s;
}

int TcpConnectHost(const char* host, uint16_t port)
{
    NetAddress a;
    // Family 0 accepts either family, whichever the hosts table or resolver gives first.
    if (!NetResolve(&a, 0, host)) return -1;
    return TcpConnect(&a, port);
}

int NetAddressFromSockaddr(NetAddress* address, uint16_t* port, const sockaddr* sa)
{
    // An unknown family or a null sockaddr still writes a zeroed address and port 0 to the
    // outputs, and returns 0.
    NetAddress a{};
    uint16_t p = 0;
    int ok = 1;
    if (sa && sa->sa_family == AF_INET) {
        auto* s4 = (const sockaddr_in*)sa;
        a.family = NET_FAMILY_IPV4;
        memcpy(a.address, &s4->sin_addr, 4);
        p = ntohs(s4->sin_port);
    } else if (sa && sa->sa_family == AF_INET6) {
        auto* s6 = (const sockaddr_in6*)sa;
        a.family = NET_FAMILY_IPV6;
        memcpy(a.address, &s6->sin6_addr, 16);
        a.scope = s6->sin6_scope_id;
        p = ntohs(s6->sin6_port);
    } else {
        ok = 0;
    }
    if (address) *address = a;
    if (port) *port = p;
    return ok;
}

int NetLocalAddress(int sock, NetAddress* address, uint16_t* port)
{
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(sock, (sockaddr*)&sa, &len) != 0) return 0;
    return NetAddressFromSockaddr(address, port, (sockaddr*)&sa);
}

int NetPeerAddress(int sock, NetAddress* address, uint16_t* port)
{
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getpeername(sock, (sockaddr*)&sa, &len) != 0) {
        // When there is no peer, the family is set to none, so a caller that ignores the return
        // sees no old address.
        if (address) address->family = NET_FAMILY_NONE;
        return 0;
    }
    return NetAddressFromSockaddr(address, port, (sockaddr*)&sa);
}

int NetIsConnected(int sock)
{
    if (sock < 0) return 0;
    // A zero-byte send that returns anything but 0 marks the socket as not connected. getpeername
    // then confirms that a peer is attached.
    if (send(sock, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT) != 0) return 0;
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    return getpeername(sock, (sockaddr*)&sa, &len) == 0;
}

static int WaitForMs(int sock, short what, int ms)
{
    if (sock < 0) return 0;
    struct pollfd p{sock, what, 0};
    int r;
    // A negative ms becomes 0, a single check rather than an endless wait. After EINTR, poll runs
    // again with the full time.
    do r = poll(&p, 1, ms < 0 ? 0 : ms);
    while (r < 0 && errno == EINTR);
    return r > 0 ? 1 : 0;
}

static int WaitFor(int sock, short what, int seconds)
{
    // Whole seconds are turned into milliseconds. A negative count means an immediate check.
    return WaitForMs(sock, what, seconds < 0 ? 0 : seconds * 1000);
}

int NetWaitReadable(int sock, int seconds) { return WaitFor(sock, POLLIN, seconds); }
int NetWaitWritable(int sock, int seconds) { return WaitFor(sock, POLLOUT, seconds); }

// ---------------------------------------------------------------- UDP

int UdpOpen(uint32_t family, uint16_t port)
{
    int af = NetFamilyToAf(family);
    if (!af) return -1;
    return OpenBound(af, SOCK_DGRAM, nullptr, port, false);
}

int UdpOpenOn(const NetAddress* address, uint16_t port)
{
    if (!address) return -1;
    int af = NetFamilyToAf(address->family);
    if (!af) return -1;
    return OpenBound(af, SOCK_DGRAM, address, port, false);
}

int UdpRecv(int sock, void* buffer, int size, NetAddress* sender, uint16_t* port)
{
    if (!buffer || size <= 0) return -1;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ssize_t r = recvfrom(sock, buffer, (size_t)size, MSG_DONTWAIT, (sockaddr*)&sa, &len);
    if (r < 0) {
        // Would-block and EINTR give 0, the same value an empty datagram gives.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        ErrnoKeeper keep;
        LogPrintf("network error: recvfrom(): %s", NetErrorText(errno));
        return -1;
    }
    // sender and port get the source of the datagram, or zeros for an unknown family.
    NetAddressFromSockaddr(sender, port, (sockaddr*)&sa);
    return (int)r;
}

int UdpRecvTimeout(int sock, void* buffer, int size, int seconds, NetAddress* sender,
                   uint16_t* port)
{
    uint32_t start = NowMs();
    for (;;) {
        int r = UdpRecv(sock, buffer, size, sender, port);
        // Any datagram or error ends the loop. 0 means nothing has arrived yet.
        if (r != 0) return r;
        int spent = (int)(NowMs() - start);
        // With seconds 2 and 500 ms spent, the poll below waits up to 1500 ms more.
        if (spent >= seconds * 1000) return 0;
        // Asleep until a datagram comes or the time is up: a listener that waits all day
        // (SSDP) would otherwise wake a hundred times a second for nothing.
        WaitForMs(sock, POLLIN, seconds * 1000 - spent);
    }
}

int UDPWrite(int sock, const NetAddress* address, uint16_t port, const void* data, int length)
{
    sockaddr_storage sa;
    socklen_t len;
    if (!address || !NetAddressToSockaddr(&sa, &len, address, port) || length < 0) return -1;
    ssize_t r = sendto(sock, data, (size_t)length, MSG_DONTWAIT | MSG_NOSIGNAL, (sockaddr*)&sa, len);
    if (r < 0) {
        // A full send buffer gives 0, not -1, and is not logged.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        ErrnoKeeper keep;
        LogPrintf("network error: UDPWrite(): %s", NetErrorText(errno));
        return -1;
    }
    return (int)r;
}

// ---------------------------------------------------------------- names and addresses

static bool FamilyAccepted(uint32_t wanted, uint32_t got)
{
    // Family 0, or any value of 3 or more, accepts anything. Otherwise the result must match, so
    // asking for IPv4 skips an IPv6 result.
    return wanted == 0 || wanted >= 3 || wanted == got;
}

int NetResolve(NetAddress* address, uint32_t family, const char* host)
{
    if (!address || !host || !*host) return 0;
    // The hosts table is asked first, and its answer wins over DNS.
    if (HostsLookup(address, family, host)) return 1;
    struct addrinfo hints{};
    hints.ai_family = family == NET_FAMILY_IPV4 ? AF_INET : family == NET_FAMILY_IPV6 ? AF_INET6
                                                                                      : AF_UNSPEC;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        // errno carries the getaddrinfo code, except for EAI_SYSTEM, where errno already names the
        // system error.
        errno = rc == EAI_SYSTEM ? errno : rc;
        return 0;
    }
    int ok = 0;
    // The first result of an accepted family is taken.
    for (struct addrinfo* p = res; p && !ok; p = p->ai_next) {
        NetAddress a;
        if (NetAddressFromSockaddr(&a, nullptr, p->ai_addr) && FamilyAccepted(family, a.family)) {
            *address = a;
            ok = 1;
        }
    }
    freeaddrinfo(res);
    return ok;
}

int NetReverseName(char* buffer, size_t size, const NetAddress* address)
{
    if (!buffer || size == 0) return 0;
    buffer[0] = 0;
    sockaddr_storage sa;
    socklen_t len;
    if (!NetAddressToSockaddr(&sa, &len, address, 0)) return 0;
    // NI_NAMEREQD makes an address without a name fail instead of giving its numeric text.
    // NI_NOFQDN keeps only the node name for hosts in the local domain.
    if (getnameinfo((sockaddr*)&sa, len, buffer, (socklen_t)size, nullptr, 0,
                    NI_NOFQDN | NI_NAMEREQD) != 0) {
        buffer[0] = 0;
        return 0;
    }
    return 1;
}

int NetLocalAddresses(NetAddress* list, int capacity)
{
    // Scans now, without the cache, and leaves the cached list unchanged.
    return ScanInterfaces(list, nullptr, capacity);
}

void NetLocalAddressesLog(void)
{
    NetAddress list[NET_LOCAL_MAX];
    uint8_t prefix[NET_LOCAL_MAX];
    // The scan runs outside the lock, so readers keep using the previous list until the copy
    // below.
    int n = ScanInterfaces(list, prefix, NET_LOCAL_MAX);
    int before;
    {
        std::lock_guard<std::mutex> lock(g_localLock);
        // The count before the update decides below whether an empty result is worth a log line.
        before = g_localBuilt ? g_localCount : 0;
        // A failed scan keeps the previous list and logs nothing here.
        if (n < 0) return;
        std::copy(list, list + n, g_local.begin());
        std::copy(prefix, prefix + n, g_localPrefix6.begin());
        g_localCount = n;
        g_localBuilt = true;
    }
    if (n == 0 && before == 0) return;
    std::string line = n >= 2 ? "host addresses: " : "host address: ";
    if (n == 0) line += "<none>";
    for (int i = 0; i < n; i++) {
        char text[64];
        if (i) line += ", ";
        line += AddrToText(text, sizeof text, &list[i]);
    }
    LogPrintf("%s", line.c_str());
}

int NetLocalAddressList(NetAddress* list, int capacity)
{
    EnsureLocalList();
    std::lock_guard<std::mutex> lock(g_localLock);
    // A capacity smaller than the list cuts it short. A negative capacity gives 0 through the
    // final check.
    int n = std::min(capacity, g_localCount);
    for (int i = 0; i < n; i++) list[i] = g_local[i];
    return n < 0 ? 0 : n;
}

void NetSetLocalAddressesForTest(const NetAddress* list, const uint8_t* prefix6, int count)
{
    std::lock_guard<std::mutex> lock(g_localLock);
    count = std::max(0, std::min(count, (int)NET_LOCAL_MAX));
    for (int i = 0; i < count; i++) {
        g_local[i] = list[i];
        // Without prefix lengths, each IPv6 entry matches only its own address in IsLocalAddress.
        g_localPrefix6[i] = prefix6 ? prefix6[i] : 128;
    }
    g_localCount = count;
    // Marked as built, so EnsureLocalList never replaces the test list with a real scan.
    g_localBuilt = true;
}

int NetIsLocalInterface(const NetAddress* address)
{
    if (!address) return 0;
    EnsureLocalList();
    std::lock_guard<std::mutex> lock(g_localLock);
    for (int i = 0; i < g_localCount; i++) {
        const NetAddress& e = g_local[i];
        if (e.family != address->family) continue;
        if (e.family == NET_FAMILY_IPV4 && memcmp(e.address, address->address, 4) == 0) return 1;
        // IPv6 entries must match in scope too, so the same link-local address on two interfaces
        // counts as two addresses.
        if (e.family == NET_FAMILY_IPV6 && memcmp(e.address, address->address, 16) == 0 &&
            e.scope == address->scope)
            return 1;
    }
    return 0;
}

// Only loopback and the networks this machine is attached to count: a private range
// elsewhere (a VPN, a provider's carrier network) is as foreign as the internet.
int IsLocalAddress(const NetAddress* address)
{
    if (!address) return 0;
    uint8_t v4[4];
    bool isV4 = false;
    if (address->family == NET_FAMILY_IPV4) {
        memcpy(v4, address->address, 4);
        isV4 = true;
    } else if (address->family == NET_FAMILY_IPV6) {
        static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // ::1 counts as local without a look at the interfaces.
        if (memcmp(address->address, loop6, 16) == 0) return 1;
        // A mapped address is tested as the IPv4 address in its last four bytes.
        if (IsMappedV4(address->address)) {
            memcpy(v4, address->address + 12, 4);
            isV4 = true;
        }
    } else {
        return 0;
    }
    if (isV4 && v4[0] == 127) return 1;
    EnsureLocalList();
    std::lock_guard<std::mutex> lock(g_localLock);
    for (int i = 0; i < g_localCount; i++) {
        const NetAddress& e = g_local[i];
        if (isV4 && e.family == NET_FAMILY_IPV4) {
            uint32_t a, own, mask;
            memcpy(&a, v4, 4);
            memcpy(&own, e.address, 4);
            memcpy(&mask, e.address + 4, 4);
            if (a == own || (mask != 0 && (a & mask) == (own & mask))) return 1;
        } else if (!isV4 && e.family == NET_FAMILY_IPV6) {
            int bits = g_localPrefix6[i];
            // A stored prefix of 0 is taken as 128, an exact match, instead of matching every
            // address.
            if (MaskedEqual(address->address, e.address, bits ? bits : 128)) return 1;
        }
    }
    return 0;
}

char* Ip4ToText(char* buffer, size_t size, uint32_t ipv4)
{
    if (!buffer || size == 0) return buffer;
    // The bytes are read in memory order, so ipv4 is taken in network byte order, as held in
    // s_addr.
    const uint8_t* b = (const uint8_t*)&ipv4;
    snprintf(buffer, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buffer;
}

char* AddrToText(char* buffer, size_t size, const NetAddress* address)
{
    if (!buffer || size == 0) return buffer;
    buffer[0] = 0;
    if (!address) return buffer;
    const uint8_t* a = address->address;
    if (address->family == NET_FAMILY_IPV4) {
        uint32_t v;
        memcpy(&v, a, 4);
        return Ip4ToText(buffer, size, v);
    }
    if (address->family != NET_FAMILY_IPV6) return buffer;

    char inner[64];
    static const uint8_t zero[12] = {};
    // The last four bytes read as a big-endian number. Values 0 and 1 (:: and ::1) keep the hex
    // form below.
    uint32_t last = (uint32_t)a[12] << 24 | (uint32_t)a[13] << 16 | (uint32_t)a[14] << 8 | a[15];
    // Mapped addresses print as ::ffff:a.b.c.d, and other addresses with twelve zero bytes print
    // as ::a.b.c.d.
    if (IsMappedV4(a) || (memcmp(a, zero, 12) == 0 && last >= 2)) {
        uint32_t v;
        memcpy(&v, a + 12, 4);
        char dotted[16];
        snprintf(inner, sizeof inner, "::%s%s", IsMappedV4(a) ? "ffff:" : "",
                 Ip4ToText(dotted, sizeof dotted, v));
    } else {
        uint16_t g[8];
        for (int i = 0; i < 8; i++) g[i] = (uint16_t)(a[2 * i] << 8 | a[2 * i + 1]);
        // The longest run of zero groups (leftmost of equals, a single one too) becomes "::".
        int bestStart = -1, bestLen = 0;
        // For 2001:db8:0:0:1:0:0:1 the zero runs at groups 2 to 3 and 5 to 6 both have length 2.
        // The first is kept, giving 2001:db8::1:0:0:1.
        for (int i = 0; i < 8;) {
            if (g[i] != 0) {
                i++;
                continue;
            }
            int j = i;
            while (j < 8 && g[j] == 0) j++;
            if (j - i > bestLen) {
                bestStart = i;
                bestLen = j - i;
            }
            i = j;
        }
        std::string t;
        for (int i = 0; i < 8; i++) {
            if (i == bestStart) {
                t += "::";
                i += bestLen - 1;
                continue;
            }
            // No colon is added at the start or right after "::".
            if (!t.empty() && t.back() != ':') t += ':';
            char h[8];
            snprintf(h, sizeof h, "%x", g[i]);
            t += h;
        }
        snprintf(inner, sizeof inner, "%s", t.c_str());
    }
    // The text is always in brackets, with a nonzero scope added after "%", for example
    // [fe80::1%2].
    if (address->scope)
        snprintf(buffer, size, "[%s%%%u]", inner, address->scope);
    else
        snprintf(buffer, size, "[%s]", inner);
    return buffer;
}

int NetAddressToSockaddr(sockaddr_storage* sa, socklen_t* length, const NetAddress* address,
                         uint16_t port)
{
    if (!sa || !address) return 0;
    memset(sa, 0, sizeof *sa);
    if (address->family == NET_FAMILY_IPV4) {
        auto* s4 = (sockaddr_in*)sa;
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        memcpy(&s4->sin_addr, address->address, 4);
        // length is optional; sa is filled either way.
        if (length) *length = sizeof(sockaddr_in);
        return 1;
    }
    if (address->family == NET_FAMILY_IPV6) {
        auto* s6 = (sockaddr_in6*)sa;
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        memcpy(&s6->sin6_addr, address->address, 16);
        // The scope goes with the address, so link-local connects use the right interface.
        s6->sin6_scope_id = address->scope;
        if (length) *length = sizeof(sockaddr_in6);
        return 1;
    }
    return 0;
}

int NetParseAddress(NetAddress* address, const char* text)
{
    if (!address || !text) return 0;
    NetAddress a{};
    // Dotted IPv4 is tried first. Anything else is read as IPv6, with optional brackets and an
    // optional %scope.
    if (inet_pton(AF_INET, text, a.address) == 1) {
        a.family = NET_FAMILY_IPV4;
        *address = a;
        return 1;
    }
    std::string t = text;
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    std::string scope;
    size_t pct = t.find('%');
    if (pct != std::string::npos) {
        scope = t.substr(pct + 1);
        t.resize(pct);
    }
    if (inet_pton(AF_INET6, t.c_str(), a.address) != 1) return 0;
    a.family = NET_FAMILY_IPV6;
    if (!scope.empty()) {
        char* end;
        unsigned long v = strtoul(scope.c_str(), &end, 10);
        // A numeric scope is used as the index. Any other text is taken as an interface name:
        // "fe80::1%eth0" gets the index of eth0, or 0 when there is no such interface.
        a.scope = *end ? if_nametoindex(scope.c_str()) : (uint32_t)v;
    }
    *address = a;
    return 1;
}

// ---------------------------------------------------------------- reading and writing

int NetRecvLine(int sock, SSL* tls, char* buffer, int size, int ms)
{
    // Fixed buffer: a line that does not fit gives NET_TOOLONG, with the part read so far kept and
    // terminated.
    return RecvLineCore(sock, tls, &buffer, &size, false, ms);
}

int NetRecvLineAlloc(int sock, SSL* tls, char** text, int ms)
{
    if (!text) return NET_ERROR;
    // Starts at 1024 bytes. RecvLineCore grows the buffer as the line needs.
    int size = 1024;
    char* buf = (char*)malloc((size_t)size);
    if (!buf) return NET_ERROR;
    int r = RecvLineCore(sock, tls, &buf, &size, true, ms);
    // On failure the buffer is freed and *text is left unchanged. On success the caller owns and
    // frees it.
    if (r < 0) {
        free(buf);
        return r;
    }
    *text = buf;
    return r;
}

// Asks for no more than the bytes still missing, so nothing behind them is consumed.
int NetRecvBytes(int sock, SSL* tls, void* buffer, int n, int ms)
{
    // A zero count returns 0 before the socket or buffer is checked.
    if (n == 0) return 0;
    if (sock < 0 || !buffer || n < 0) return NET_ERROR;
    uint32_t start = NowMs();
    int got = 0, k = 0;
    while (got < n) {
        int left = -1;
        if (ms > 0) {
            int spent = (int)(NowMs() - start);
            if (spent >= ms) return NET_TIMEOUT;
            left = ms - spent;
        }
        short want;
        // Asks only for the count still missing, at the offset already filled.
        int r = RecvStep(sock, tls, (char*)buffer + got, n - got, &want);
        if (r == 0) return NET_CLOSED;
        if (r == -2) return NET_ERROR;
        if (r < 0) {
            WaitStep(sock, want, k++, left);
            continue;
        }
        k = 0;
        got += r;
    }
    return n;
}

int NetReaderLine(NetReader* r, char* line, int size, int ms)
{
    if (!r || r->sock < 0 || !r->buf || r->size <= 0 || !line || size <= 0) return NET_ERROR;
    uint32_t start = NowMs();
    int scanned = 0, k = 0;  // bytes from pos searched for the line end
    for (;;) {
        const char* p = r->buf + r->pos;
        int have = r->len - r->pos;
        int end = 0;  // bytes of the line with its CR LF once it is there
        while (scanned < have) {
            const char* lf = (const char*)memchr(p + scanned, '\n', (size_t)(have - scanned));
            if (!lf) {
                scanned = have;
                break;
            }
            scanned = (int)(lf - p) + 1;
            // Only an LF after a CR ends a line. A bare LF is passed over and the search continues
            // behind it.
            if (lf > p && lf[-1] == '\r') {
                end = scanned;
                break;
            }
        }
        // As NetRecvLine: the line buffer's last byte is kept for the terminator, and
        // a line that reaches it, CR LF counted, is too long however it goes on; so is
        // an unfinished one that fills the reader's buffer.
        int n = -1;
        // With size 10, the line "abcdefgh\r\n" has end 10, which is at least 9. So 9 bytes are
        // handed over with NET_TOOLONG, and the LF stays in the reader for the next call.
        if ((end ? end : have) >= size - 1)
            n = size - 1;
        else if (!end && have >= r->size)
            n = have;
        if (n >= 0) {
            memcpy(line, p, (size_t)n);
            line[n] = 0;
            r->pos += n;
            return NET_TOOLONG;
        }
        if (end) {
            // The CR LF is left out of line, and pos moves past it.
            memcpy(line, p, (size_t)(end - 2));
            line[end - 2] = 0;
            r->pos += end;
            return end - 2;
        }
        // Unread bytes move to the front, so the next receive can use all of the buffer behind
        // them.
        if (r->pos > 0) {
            memmove(r->buf, p, (size_t)have);
            r->pos = 0;
            r->len = have;
        }
        int left = -1;
        if (ms > 0) {
            int spent = (int)(NowMs() - start);
            if (spent >= ms) {
                // On timeout the partial line is dropped from the reader.
                r->pos = r->len;
                return NET_TIMEOUT;
            }
            left = ms - spent;
        }
        short want;
        // Receives into the free space after len, at most what the reader buffer has left.
        int got = RecvStep(r->sock, r->tls, r->buf + r->len, r->size - r->len, &want);
        if (got == 0) return NET_CLOSED;
        if (got == -2) return NET_ERROR;
        if (got < 0) {
            WaitStep(r->sock, want, k++, left);
            continue;
        }
        k = 0;
        r->len += got;
    }
}

int NetReaderBytes(NetReader* r, void* buffer, int n, int ms)
{
    if (n == 0) return 0;
    if (!r || r->sock < 0 || !buffer || n < 0) return NET_ERROR;
    // Bytes already buffered are handed over first.
    int got = r->len - r->pos < n ? r->len - r->pos : n;
    memcpy(buffer, r->buf + r->pos, (size_t)got);
    r->pos += got;
    if (got == n) return n;
    // The rest comes straight from the socket, past the reader's buffer, so nothing beyond n is
    // taken. An error is returned even though the buffered bytes were already used up.
    int rest = NetRecvBytes(r->sock, r->tls, (char*)buffer + got, n - got, ms);
    return rest < 0 ? rest : n;
}

int NetRecvSome(int sock, SSL* tls, void* buffer, int size)
{
    if (sock < 0 || !buffer || size <= 0) return NET_ERROR;
    short want;
    // One non-blocking step: bytes, 0 closed, -1 nothing yet, -2 error.
    return RecvStep(sock, tls, buffer, size, &want);
}

int NetSendSome(int sock, SSL* tls, const void* data, int length)
{
    if (sock < 0 || (!data && length)) return NET_ERROR;
    // A length of 0 returns 0 without touching the socket.
    if (length == 0) return 0;
    short want;
    return SendStep(sock, tls, data, length, &want);
}

int NetSend(int sock, SSL* tls, const void* data, int length)
{
    if (sock < 0 || (!data && length > 0) || length < 0) return NET_ERROR;
    int done = 0, k = 0;
    while (done < length) {
        short want;
        int r = SendStep(sock, tls, (const char*)data + done, length - done, &want);
        // 0 means the TLS side closed during the send. The bytes sent before that are not
        // reported.
        if (r == 0) return 0;
        if (r == -2) return NET_ERROR;
        if (r < 0) {
            // Passes -1, so the send waits with no time limit.
            WaitStep(sock, want, k++, -1);
            continue;
        }
        k = 0;
        done += r;
    }
    return length;
}

int NetSendText(int sock, SSL* tls, const char* text)
{
    if (!text) text = "";
    size_t n = strlen(text);
    char local[1024];
    // Text and CR LF go out in one send. A stack buffer is used for up to 1022 characters, and the
    // heap for more.
    char* buf = n + 2 <= sizeof local ? local : (char*)malloc(n + 2);
    if (!buf) return NET_ERROR;
    memcpy(buf, text, n);
    buf[n] = '\r';
    buf[n + 1] = '\n';
    int r = NetSend(sock, tls, buf, (int)(n + 2));
    if (buf != local) free(buf);
    return r;
}

static int64_t SendFilePart(int sock, SSL* tls, FILE* f, int64_t count)
{
    char block[2048];
    int64_t sent = 0;
    while (count < 0 || sent < count) {
        size_t want = sizeof block;
        // A count of -1 sends the rest of the file. Otherwise the last read is cut to what is
        // still due.
        if (count >= 0 && (int64_t)want > count - sent) want = (size_t)(count - sent);
        size_t got = fread(block, 1, want, f);
        if (got == 0) break;
        // A short or failed send ends the transfer. The total counts only blocks sent in full.
        if (NetSend(sock, tls, block, (int)got) != (int)got) break;
        sent += (int64_t)got;
    }
    return sent;
}

int64_t NetSendFile(int sock, SSL* tls, const char* path)
{
    FILE* f = path ? fopen(path, "rbe") : nullptr;
    if (!f) return 0;
    int64_t sent = SendFilePart(sock, tls, f, -1);
    fclose(f);
    return sent;
}

int64_t NetSendFileRange(int sock, SSL* tls, const char* path, int64_t first, int64_t last)
{
    // first and last are inclusive: first 0, last 99 sends 100 bytes. An empty range or a negative
    // first sends nothing.
    if (last + 1 <= first || first < 0) return 0;
    FILE* f = path ? fopen(path, "rbe") : nullptr;
    if (!f) return 0;
    int64_t sent = 0;
    if (fseeko(f, (off_t)first, SEEK_SET) == 0) sent = SendFilePart(sock, tls, f, last - first + 1);
    fclose(f);
    return sent;
}

// ---------------------------------------------------------------- IPv4-only family

// One end of the socket through getsockname or getpeername; 0 unless it is IPv4.
static int Ip4EndAddress(int (*getName)(int, sockaddr*, socklen_t*), int sock, uint32_t* ipv4, uint16_t* port)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // A socket that is not IPv4 gives 0 and leaves the outputs untouched.
    if (getName(sock, (sockaddr*)&sa, &len) != 0 || sa.sin_family != AF_INET) return 0;
    if (ipv4) *ipv4 = sa.sin_addr.s_addr;
    if (port) *port = ntohs(sa.sin_port);
    return 1;
}

int Ip4LocalAddress(int sock, uint32_t* ipv4, uint16_t* port)
{
    return Ip4EndAddress(getsockname, sock, ipv4, port);
}

int Ip4PeerAddress(int sock, uint32_t* ipv4, uint16_t* port)
{
    return Ip4EndAddress(getpeername, sock, ipv4, port);
}

int Ip4TcpListen(uint16_t port)
{
    // ip4Text picks the log wording without the family name.
    int s = OpenBound(AF_INET, SOCK_STREAM, nullptr, port, true);
    if (s < 0) return -1;
    // A fixed backlog of 10, unlike TcpListen's SOMAXCONN.
    if (listen(s, 10) != 0) {
        int err = errno;
        LogPrintf("network error: unable to listen to port %d: %s", port, NetErrorText(err));
        close(s);
        errno = err;
        return -1;
    }
    return s;
}

int Ip4TcpConnect(uint32_t ipv4, uint16_t port)
{
    // ipv4 is in network byte order. 0 (any address) and port 0 are refused.
    if (ipv4 == 0 || port == 0) return -1;
    NetAddress a{};
    a.family = NET_FAMILY_IPV4;
    memcpy(a.address, &ipv4, 4);
    return TcpConnect(&a, port);
}

int Ip4TcpConnectHost(const char* host, uint16_t port)
{
    uint32_t a = Ip4Resolve(host);
    if (a == 0) return -1;
    return Ip4TcpConnect(a, port);
}

int Ip4UdpOpen(uint32_t ipv4, uint16_t port)
{
    // A single bind with no busy-port retry and no log line. errno is kept on failure.
    int s = NewSocket(AF_INET, SOCK_DGRAM);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage sa;
    socklen_t len;
    FillSockaddr(&sa, &len, ipv4, port);
    if (bind(s, (sockaddr*)&sa, len) != 0) {
        int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    // The socket is made non-blocking only after the bind succeeds.
    SetNonBlocking(s);
    return s;
}

int Ip4UdpRecv(int sock, void* buffer, int size, uint32_t* ipv4, uint16_t* port)
{
    if (sock < 0 || !buffer || size <= 0) return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t r = recvfrom(sock, buffer, (size_t)size, MSG_DONTWAIT, (sockaddr*)&sa, &len);
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    if (ipv4) *ipv4 = sa.sin_addr.s_addr;
    if (port) *port = ntohs(sa.sin_port);
    return (int)r;
}

int Ip4UdpRecvTimeout(int sock, void* buffer, int size, int seconds, uint32_t* ipv4,
                      uint16_t* port)
{
    // Waits up to seconds for the socket to become readable, then receives once without blocking.
    // 0 means nothing came.
    if (!NetWaitReadable(sock, seconds)) return 0;
    return Ip4UdpRecv(sock, buffer, size, ipv4, port);
}

int Ip4UdpSend(int sock, uint32_t ipv4, uint16_t port, const void* data, int length)
{
    if (sock < 0 || length < 0 || (!data && length)) return -1;
    if (ipv4 == 0) {
        // Address 0 means the local broadcast, which the socket must be allowed to send.
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // The broadcast permission stays set on the socket for later sends too.
        ipv4 = INADDR_BROADCAST;
    }
    sockaddr_storage sa;
    socklen_t len;
    FillSockaddr(&sa, &len, ipv4, port);
    ssize_t r = sendto(sock, data, (size_t)length, MSG_DONTWAIT | MSG_NOSIGNAL, (sockaddr*)&sa, len);
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return (int)r;
}

uint32_t Ip4Resolve(const char* host)
{
    if (!host || !*host) return 0;
    struct in_addr in;
    // A dotted literal is converted without a lookup.
    if (inet_pton(AF_INET, host, &in) == 1) return in.s_addr;
    struct addrinfo hints{};
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    // Only the first IPv4 result is used.
    uint32_t a = ((sockaddr_in*)res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

int Ip4ReverseName(char* buffer, size_t size, uint32_t ipv4)
{
    if (!buffer || size == 0) return 0;
    buffer[0] = 0;
    sockaddr_storage sa;
    socklen_t len;
    FillSockaddr(&sa, &len, ipv4, 0);
    if (getnameinfo((sockaddr*)&sa, len, buffer, (socklen_t)size, nullptr, 0, NI_NAMEREQD) != 0 ||
        strcasecmp(buffer, "localhost") == 0) {
        buffer[0] = 0;
        return 0;
    }
    return 1;
}
