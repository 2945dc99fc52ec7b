// Listener core shared by the web, MWTP and SMTP servers. The accept loop waits in
// poll() on the listener and the service's stop signal, so a connection is taken and a
// stop is seen at once, and an idle service costs no wake-ups.
#include "net/listener.h"

#include "net/netsocket.h"
#include "log.h"
#include "stopsignal.h"
#include "sysinfo.h"
#include "thread.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> g_failThreads{0};

const int kRetryStepMs = 100;
const int kRetryMax = 50;

// A family the machine does not have (no IPv6 stack, or IPv6 switched off).
bool FamilyAbsent(int err)
{
    return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EADDRNOTAVAIL;
}

// The reason of a bind failure in plain words.
std::string Reason(int err)
{
    switch (err) {
    case EADDRINUSE:
        return "address in use";
    case EACCES:
    case EPERM:
        return "permission denied";
    default: {
        char buf[128];
        const char* t = strerror_r(err, buf, sizeof buf);
        std::string s = t ? t : "error";
        if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
            s[0] = (char)(s[0] - 'A' + 'a');
        return s;
    }
    }
}

// Adds the inodes of the table's listening sockets on the port.
void TableInodes(const char* table, uint16_t port, std::vector<unsigned long>* inodes)
{
    FILE* f = fopen(table, "re");
    if (!f)
        return;
    char line[512];
    if (!fgets(line, sizeof line, f)) {  // the heading
        fclose(f);
        return;
    }
    while (fgets(line, sizeof line, f)) {
        char local[64], remote[64], state[8];
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (sscanf(line, "%*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4)
            continue;
        const char* colon = strrchr(local, ':');
        if (!colon || strcmp(state, "0A") != 0 || inode == 0)
            continue;
        if (strtoul(colon + 1, nullptr, 16) == port)
            inodes->push_back(inode);
    }
    fclose(f);
}

// Adds the inodes of the IPv6 listening sockets on the port that take IPv4 connections
// too: bound to the unspecified address without IPV6_V6ONLY, or to an IPv4-mapped
// address. The socket table does not show that option; the kernel's socket diagnostics do.
void DualStackInodes(uint16_t port, std::vector<unsigned long>* inodes)
{
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return;
    timeval limit{1, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = AF_INET6;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = 1u << 10;  // TCP_LISTEN
    if (send(nl, &ask, sizeof ask, 0) != (ssize_t)sizeof ask) {
        close(nl);
        return;
    }
    alignas(nlmsghdr) char buf[16384];
    for (bool done = false; !done;) {
        ssize_t n = recv(nl, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        int left = (int)n;
        for (nlmsghdr* h = (nlmsghdr*)buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const inet_diag_msg* m = (const inet_diag_msg*)NLMSG_DATA(h);
            if (ntohs(m->id.idiag_sport) != port || m->idiag_inode == 0)
                continue;
            const uint32_t* a = m->id.idiag_src;
            bool any = !a[0] && !a[1] && !a[2] && !a[3];
            bool mapped = !a[0] && !a[1] && a[2] == htonl(0xffff);
            int v6only = -1;
            int attrs = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (rtattr* at = (rtattr*)(m + 1); RTA_OK(at, attrs); at = RTA_NEXT(at, attrs))
                if (at->rta_type == INET_DIAG_SKV6ONLY)
                    v6only = *(const uint8_t*)RTA_DATA(at);
            if (mapped || (any && v6only == 0))
                inodes->push_back(m->idiag_inode);
        }
    }
    close(nl);
}

// Socket inodes of the listening TCP sockets on the port (family 0: both). An IPv4 port
// with no IPv4 listener may be held by an IPv6 socket that takes IPv4 as well.
std::vector<unsigned long> ListeningInodes(uint16_t port, uint32_t family)
{
    std::vector<unsigned long> inodes;
    if (family != NET_FAMILY_IPV6)
        TableInodes("/proc/net/tcp", port, &inodes);
    if (family != NET_FAMILY_IPV4)
        TableInodes("/proc/net/tcp6", port, &inodes);
    else if (inodes.empty())
        DualStackInodes(port, &inodes);
    return inodes;
}

// Whether one of the descriptors in the folder (a /proc/N/fd) is one of the sockets;
// *listed: whether the folder could be read and had any entry.
bool FdsHoldAny(const std::string& dir, const std::vector<unsigned long>& inodes, bool* listed)
{
    *listed = false;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;  // another user's process: not ours to read
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        *listed = true;
        char link[64];
        ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link - 1);
        if (n <= 8)
            continue;
        link[n] = 0;
        unsigned long inode = 0;
        if (sscanf(link, "socket:[%lu]", &inode) != 1)
            continue;
        for (unsigned long i : inodes)
            if (i == inode)
                found = true;
        if (found)
            break;
    }
    closedir(d);
    return found;
}

// Whether the process holds one of the sockets. A process whose first thread has ended
// while others run shows no descriptors of its own: its threads' folders have them.
bool HoldsAny(const char* pid, const std::vector<unsigned long>& inodes)
{
    std::string base = std::string("/proc/") + pid;
    bool listed = false;
    if (FdsHoldAny(base + "/fd", inodes, &listed))
        return true;
    if (listed)
        return false;
    bool found = false;
    if (DIR* d = opendir((base + "/task").c_str())) {
        while (!found) {
            dirent* e = readdir(d);
            if (!e)
                break;
            if (e->d_name[0] != '.' && strcmp(e->d_name, pid) != 0)
                found = FdsHoldAny(base + "/task/" + e->d_name + "/fd", inodes, &listed);
        }
        closedir(d);
    }
    return found;
}

std::string ProcessName(const char* pid)
{
    std::string path = std::string("/proc/") + pid + "/comm";
    char name[64] = "";
    if (FILE* f = fopen(path.c_str(), "re")) {
        if (!fgets(name, sizeof name, f))
            name[0] = 0;
        fclose(f);
    }
    name[strcspn(name, "\n")] = 0;
    return name[0] ? name : "?";
}

// The parent and the pids of a process from its status: "NSpid" lists its pid in each
// pid namespace from the one /proc belongs to down to its own.
struct ProcIds {
    long ppid = 0;
    std::vector<long> nspid;
};
ProcIds ReadIds(const char* pid)
{
    ProcIds ids;
    std::string path = std::string("/proc/") + pid + "/status";
    if (FILE* f = fopen(path.c_str(), "re")) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "PPid:", 5) == 0) {
                ids.ppid = strtol(line + 5, nullptr, 10);
            } else if (strncmp(line, "NSpid:", 6) == 0) {
                char* p = line + 6;
                for (;;) {
                    char* end;
                    long v = strtol(p, &end, 10);
                    if (end == p)
                        break;
                    ids.nspid.push_back(v);
                    p = end;
                }
            }
        }
        fclose(f);
    }
    return ids;
}

std::string PidNamespace(const std::string& pid)
{
    char link[64];
    ssize_t n = readlink(("/proc/" + pid + "/ns/pid").c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, (size_t)n) : std::string();
}

// One accept thread for the socket; the handle, or NULL (logged) when none starts.
ThreadHandle* StartAcceptor(const NetService* service, void* context, int sock, uint32_t family,
                            int tls)
{
    NetAcceptStart* start = new NetAcceptStart{service, sock, family, tls, context};
    if (service->contextCopy)
        start->context = service->contextCopy(context);
    errno = 0;
    ThreadHandle* t = g_failThreads.load() ? nullptr : ThreadCreate(service->acceptThread, start, nullptr);
    if (!t) {
        int err = g_failThreads.load() ? EAGAIN : errno ? errno : EAGAIN;
        std::string text = std::string(service->name) + ":";
        LogSystemError(text.c_str(), (uint32_t)err);
        if (service->contextFree)
            service->contextFree(start->context);
        delete start;
        close(sock);
    }
    return t;
}

void StayAsWorker();

// Hands an accepted connection to a thread of its own.
void Serve(const NetAcceptStart* a, int c)
{
    const NetService* sv = a->service;
    if (sv->sessions && sv->limit) {
        int cap = sv->limit();
        if (cap > 0 && sv->sessions->load() >= cap) {
            // Over the cap: a short answer and a close, never a hang.
            if (sv->refuse)
                sv->refuse(c, a->tls);
            close(c);
            return;
        }
    }
    if (sv->noDelay) {
        // Replies are small and go out one by one: no waiting for more.
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (sv->sessionInline) {
        // Counted first: once taken, the connection may end on another thread.
        if (sv->sessions)
            sv->sessions->fetch_add(1);
        if (sv->sessionInline(c, a->tls, a->context))
            return;
        if (sv->sessions)
            sv->sessions->fetch_sub(1);
    }
    void* record = sv->sessionStart(c, a->tls, a->context);
    if (!record) {
        close(c);
        return;
    }
    if (sv->sessions)
        sv->sessions->fetch_add(1);
    try {
        std::thread([sv, record] {
            sv->sessionThread(record);
            StayAsWorker();
        }).detach();
    } catch (...) {
        std::string text = std::string(sv->name) + ":";
        LogSystemError(text.c_str(), (uint32_t)(errno ? errno : EAGAIN));
        if (sv->sessions)
            sv->sessions->fetch_sub(1);
        sv->sessionDrop(record);
        close(c);
    }
}

}  // namespace

static thread_local uint32_t t_failedFamilies = 0;

uint32_t NetListenFailedFamilies()
{
    return t_failedFamilies;
}

int NetListen(const NetService* service, void* context, uint16_t port, uint32_t families, int tls,
              ThreadHandle* threads[2])
{
    t_failedFamilies = 0;
    const uint32_t fam[2] = {NET_FAMILY_IPV4, NET_FAMILY_IPV6};
    int socks[2] = {-1, -1};
    int errs[2] = {0, 0};
    if (threads)
        threads[0] = threads[1] = nullptr;
    // Every family tries within the same window while the port is in use, so a port held
    // in both families costs one wait, not two.
    int limit = NetBindRetryLimit();
    bool warned = false;
    for (int tries = 0;; tries++) {
        bool busy = false;
        for (int i = 0; i < 2; i++) {
            if (!(families & fam[i]) || socks[i] >= 0 || (errs[i] && errs[i] != EADDRINUSE))
                continue;
            socks[i] = TcpListenOnce(fam[i], port);
            errs[i] = socks[i] < 0 ? errno : 0;
            busy = busy || errs[i] == EADDRINUSE;
        }
        if (!busy || tries >= kRetryMax || (tries + 1) * kRetryStepMs > limit)
            break;
        if (!warned) {
            LogPrintf("network warning: port %d already in use, retrying ...", port);
            warned = true;
        }
        usleep(kRetryStepMs * 1000);
    }
    // One line for the port, whichever families failed.
    std::string failed;
    int reason = 0;
    uint32_t failedFamily = 0;  // the one family that failed, 0 for both
    for (int i = 0; i < 2; i++) {
        if (!(families & fam[i]) || socks[i] >= 0 || FamilyAbsent(errs[i]))
            continue;
        failed += failed.empty() ? "" : ", ";
        failed += i == 0 ? "ipv4" : "ipv6";
        t_failedFamilies |= fam[i];
        failedFamily = reason ? 0 : fam[i];
        if (!reason)
            reason = errs[i];
    }
    if (!failed.empty()) {
        char why[384];
        NetBindFailureText(reason, port, failedFamily, why, sizeof why);
        LogPrintf("%s: unable to bind to port %d (%s): %s", service->name, port, failed.c_str(), why);
    }
    int listening = 0;
    for (int i = 0; i < 2; i++) {
        if (socks[i] < 0)
            continue;
        ThreadHandle* t = StartAcceptor(service, context, socks[i], fam[i], tls);
        if (threads)
            threads[i] = t;
        else if (t)
            ThreadClose(t);
        listening += t ? 1 : 0;
        if (!t)
            t_failedFamilies |= fam[i];
    }
    return listening;
}

uint32_t NetAcceptLoop(void* parameter)
{
    NetAcceptStart* a = (NetAcceptStart*)parameter;
    const NetService* sv = a->service;
    int ls = a->sock;
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), sv->acceptNice);
    StopSignal* stop = sv->stop ? sv->stop(a->context) : sv->stopSignal;
    while (sv->active ? sv->active(a->context) : sv->running->load()) {
        pollfd p[2] = {{ls, POLLIN, 0}, {stop->Fd(), POLLIN, 0}};
        int r = poll(p, 2, stop->PollTimeout());
        if (r <= 0 || !(p[0].revents & POLLIN)) {
            if (r > 0 && (p[0].revents & (POLLERR | POLLNVAL)))
                poll(&p[1], 1, 100);  // a broken listener waits like an idle one
            continue;
        }
        for (;;) {
            int c = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                // Out of descriptors or memory: the connection stays queued, so wait
                // before the next try instead of spinning on it.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                    poll(&p[1], 1, 100);
                break;
            }
            Serve(a, c);
        }
    }
    close(ls);
    if (sv->contextFree)
        sv->contextFree(a->context);
    delete a;
    return 0;
}

NetSessionStart* NetSessionStartNew(int sock, int tls, SSL_CTX* ctx)
{
    if (ctx && SSL_CTX_up_ref(ctx) != 1)
        return nullptr;
    return new NetSessionStart{sock, tls, ctx};
}

void NetSessionStartFree(void* record)
{
    NetSessionStart* start = (NetSessionStart*)record;
    if (start->ctx)
        SSL_CTX_free(start->ctx);
    delete start;
}

void NetAcceptThreadEnd(ThreadHandle* thread)
{
    if (!thread)
        return;
    ThreadWaitEnd(thread, 0xFFFFFFFFu);
    ThreadClose(thread);
}

size_t NetPortHolders(uint16_t port, uint32_t family, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    buffer[0] = 0;
    std::vector<unsigned long> inodes = ListeningInodes(port, family);
    if (inodes.empty())
        return 0;
    struct Holder {
        std::string entry;  // the process's folder name in /proc
        long pid;           // its pid as this process sees it, 0 when it sees none
        long ppid;
    };
    std::vector<Holder> holders;
    // /proc may belong to an outer pid namespace than ours (a namespace entered without
    // mounting its own /proc): its folder names are then not the pids we and our
    // operator see. Our own line of NSpid says at which depth our pids are.
    ProcIds self = ReadIds("self");
    size_t depth = self.nspid.empty() ? 1 : self.nspid.size();
    std::string ownNamespace = depth > 1 ? PidNamespace("self") : std::string();
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9' || strspn(e->d_name, "0123456789") != strlen(e->d_name))
                continue;
            if (!HoldsAny(e->d_name, inodes))
                continue;
            ProcIds ids = ReadIds(e->d_name);
            long pid = strtol(e->d_name, nullptr, 10);
            if (depth > 1)
                pid = ids.nspid.size() == depth && PidNamespace(e->d_name) == ownNamespace ? ids.nspid.back() : 0;
            holders.push_back(Holder{e->d_name, pid, ids.ppid});
        }
        closedir(d);
    }
    // A socket passes to the children a holder forks: for a moment until they start
    // their program, or for good in the workers of a server. The program is the holder
    // whose parent does not hold the socket; its copies would name pids that are gone a
    // moment later.
    std::string text;
    int count = 0;
    for (const Holder& h : holders) {
        bool copy = false;
        for (const Holder& other : holders)
            if (other.entry == std::to_string(h.ppid))
                copy = true;
        if (copy)
            continue;
        text += text.empty() ? "" : ", ";
        text += ProcessName(h.entry.c_str());
        text += h.pid ? " (pid " + std::to_string(h.pid) + ")" : std::string(" (in another pid namespace)");
        if (++count == 3)
            break;
    }
    snprintf(buffer, size, "%s", text.c_str());
    return strlen(buffer);
}

size_t NetInUseText(uint16_t port, uint32_t family, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    char holders[256];
    unsigned low = 0, high = 0;
    if (NetPortHolders(port, family, holders, sizeof holders)) {
        snprintf(buffer, size, "address in use by %s", holders);
    } else if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int n = fscanf(f, "%u %u", &low, &high);
        fclose(f);
        if (n == 2 && port >= low && port <= high)
            snprintf(buffer, size, "address in use (port %u lies in the range %u-%u of outgoing connections)",
                     (unsigned)port, low, high);
        else
            snprintf(buffer, size, "address in use");
    } else {
        snprintf(buffer, size, "address in use");
    }
    return strlen(buffer);
}

int NetLingerDrain(int sock, size_t* dropped)
{
    char drop[16384];
    for (;;) {
        ssize_t r = recv(sock, drop, sizeof drop, MSG_DONTWAIT);
        if (r > 0) {
            *dropped += (size_t)r;
            if (*dropped >= (size_t)NET_LINGER_BYTES)
                return 0;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
}

size_t NetBindFailureText(int err, uint16_t port, uint32_t family, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    if (err == EADDRINUSE)
        return NetInUseText(port, family, buffer, size);
    snprintf(buffer, size, "%s", Reason(err).c_str());
    return strlen(buffer);
}

SSL* NetSessionTlsAccept(SSL_CTX* ctx, int sock, int ms, NetTlsFailure* failure)
{
    *failure = NetTlsFailure{};
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        failure->stage = 1;
        return nullptr;
    }
    if (SSL_set_fd(ssl, sock) != 1) {
        failure->stage = 2;
        SSL_free(ssl);
        return nullptr;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        ERR_clear_error();
        int r = SSL_accept(ssl);
        if (r == 1)
            return ssl;
        int kind = SSL_get_error(ssl, r);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && left > 0) {
            pollfd p{sock, (short)(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            poll(&p, 1, (int)left);
            continue;
        }
        *failure = NetTlsFailure{3, kind, ERR_peek_error()};
        SSL_free(ssl);
        return nullptr;
    }
}

double NetClockScale(NetClock* clock)
{
    double s = clock->scale.load();
    if (s <= 0) {
        const char* env = getenv(clock->env);
        s = env ? atof(env) : 1.0;
        if (s <= 0)
            s = 1.0;
        clock->scale = s;
    }
    return s;
}

void NetClockSetScale(NetClock* clock, double scale)
{
    clock->scale = scale > 0 ? scale : 1.0;
}

int64_t NetClockMs(NetClock* clock)
{
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return (int64_t)((double)ms * NetClockScale(clock));
}

void NetClockSleep(NetClock* clock, int64_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds((int64_t)((double)ms / NetClockScale(clock))));
}

void NetListenFailThreadsForTest(int fail)
{
    g_failThreads = fail;
}

// ---- parked connections ----

namespace {

struct Parked {
    NetParkResume resume;
    void* record;
    int64_t deadline;
};

std::mutex g_parkLock;
int g_epoll = -1;
int g_parkWake = -1;  // eventfd: a nearer deadline or an end to hand out
std::map<int, Parked> g_parked;               // by socket
std::set<std::pair<int64_t, int>> g_deadlines; // (deadline, socket)
std::vector<Parked> g_ended;                   // taken out by NetParkEnd, resumed by the thread

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Resumed connections run on worker threads that wait a while for the next one before
// they end, so clients coming back do not make a thread each; at most kIdleWorkers
// wait, so the threads kept do not grow with the connections. When more come back at
// once than threads wait, each new worker starts up to two more before its own work:
// a burst gets its threads in a few rounds instead of one after another.
struct Task {
    NetParkResume resume;
    void* record;
    int ready;
};
const int kIdleWorkers = 64;
const auto kWorkerIdle = std::chrono::seconds(10);
// Never destroyed: destroying a condition variable that idle workers still wait on
// holds up the process's exit until their idle time runs out.
std::mutex& g_workLock = *new std::mutex;
std::condition_variable& g_workCv = *new std::condition_variable;
std::deque<Task>& g_work = *new std::deque<Task>;
int g_idle = 0;      // workers waiting for work
int g_starting = 0;  // workers started that have not taken work yet

void Worker();

// Starts up to count workers (lock held; released while they start). A task no thread
// can be had for ends its connection, as a time-out would.
void StartWorkers(std::unique_lock<std::mutex>& lock, int count)
{
    g_starting += count;
    lock.unlock();
    for (int i = 0; i < count; ++i) {
        try {
            std::thread(Worker).detach();
        } catch (...) {
            lock.lock();
            g_starting--;
            bool drop = !g_work.empty() && (int)g_work.size() > g_idle + g_starting;
            Task t{};
            if (drop) {
                t = g_work.back();
                g_work.pop_back();
            }
            lock.unlock();
            if (drop)
                t.resume(t.record, 0);
        }
    }
    lock.lock();
}

// Takes work until none comes for a while, or enough workers wait already.
void WorkerLoop(std::unique_lock<std::mutex>& lock)
{
    for (;;) {
        if (g_work.empty()) {
            if (g_idle >= kIdleWorkers)
                return;
            g_idle++;
            bool got = g_workCv.wait_for(lock, kWorkerIdle, [] { return !g_work.empty(); });
            g_idle--;
            if (!got)
                return;
            continue;
        }
        Task t = g_work.front();
        g_work.pop_front();
        int missing = (int)g_work.size() - g_idle - g_starting;
        if (missing > 0)
            StartWorkers(lock, missing < 2 ? missing : 2);
        lock.unlock();
        t.resume(t.record, t.ready);
        lock.lock();
    }
}

void Worker()
{
    std::unique_lock<std::mutex> lock(g_workLock);
    g_starting--;
    WorkerLoop(lock);
}

// Set on a thread that parked a connection.
thread_local bool t_parked = false;

// A connection's thread that parked its connection stays as a worker for connections
// coming back: a burst of them then finds threads waiting instead of making new ones
// (each start and end of a thread maps or unmaps its stack, one after another for the
// whole process).
void StayAsWorker()
{
    if (!t_parked)
        return;
    std::unique_lock<std::mutex> lock(g_workLock);
    WorkerLoop(lock);
}

// Hands a connection back to a waiting worker, or starts one for it. The epoll thread
// starts at most one worker at a time: the workers start the rest, two each, so a burst
// of connections coming back gets its threads in a few rounds in parallel instead of
// one after another on this thread, while the connections behind wait for it.
void Resume(const Parked& p, int ready)
{
    std::unique_lock<std::mutex> lock(g_workLock);
    g_work.push_back(Task{p.resume, p.record, ready});
    if ((int)g_work.size() > g_idle + g_starting && g_starting == 0)
        StartWorkers(lock, 1);
    else if (g_idle > 0)
        g_workCv.notify_one();
}

// Takes a socket out of the tables (lock held); false when it is not parked.
bool Unpark(int sock, Parked* out)
{
    auto it = g_parked.find(sock);
    if (it == g_parked.end())
        return false;
    *out = it->second;
    g_deadlines.erase({it->second.deadline, sock});
    g_parked.erase(it);
    epoll_ctl(g_epoll, EPOLL_CTL_DEL, sock, nullptr);
    return true;
}

void ParkThread()
{
    epoll_event events[64];
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> g(g_parkLock);
            if (!g_deadlines.empty()) {
                int64_t left = g_deadlines.begin()->first - SteadyMs();
                timeout = left < 0 ? 0 : left > 60000 ? 60000 : (int)left;
            }
        }
        int n = epoll_wait(g_epoll, events, 64, timeout);
        std::vector<std::pair<Parked, int>> due;
        {
            std::lock_guard<std::mutex> g(g_parkLock);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == g_parkWake) {
                    uint64_t v;
                    (void)!read(g_parkWake, &v, sizeof v);
                    continue;
                }
                Parked p;
                if (Unpark(events[i].data.fd, &p))
                    due.push_back({p, 1});
            }
            int64_t now = SteadyMs();
            while (!g_deadlines.empty() && g_deadlines.begin()->first <= now) {
                Parked p;
                if (Unpark(g_deadlines.begin()->second, &p))
                    due.push_back({p, 0});
            }
            for (const Parked& p : g_ended)
                due.push_back({p, 0});
            g_ended.clear();
        }
        for (const auto& d : due)
            Resume(d.first, d.second);
    }
}

// The epoll set and its thread, made once; false when either cannot be had.
bool ParkReady()
{
    if (g_epoll >= 0)
        return true;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    if (ep < 0 || wake < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        if (ep >= 0)
            close(ep);
        if (wake >= 0)
            close(wake);
        return false;
    }
    g_epoll = ep;
    g_parkWake = wake;
    try {
        std::thread(ParkThread).detach();
    } catch (...) {
        close(ep);
        close(wake);
        g_epoll = g_parkWake = -1;
        return false;
    }
    return true;
}

void WakeParkThread()
{
    uint64_t one = 1;
    (void)!write(g_parkWake, &one, sizeof one);
}

} // namespace

int NetPark(int sock, int timeoutMs, NetParkResume resume, void* record)
{
    if (sock < 0 || !resume)
        return 0;
    std::lock_guard<std::mutex> g(g_parkLock);
    if (!ParkReady() || g_parked.count(sock))
        return 0;
    int64_t deadline = SteadyMs() + (timeoutMs > 0 ? timeoutMs : 0);
    g_parked[sock] = Parked{resume, record, deadline};
    g_deadlines.insert({deadline, sock});
    // One shot: the socket leaves the set at its first event, before anyone reads it.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = sock;
    if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, sock, &ev) != 0) {
        g_deadlines.erase({deadline, sock});
        g_parked.erase(sock);
        return 0;
    }
    if (g_deadlines.begin()->second == sock)
        WakeParkThread();
    t_parked = true;
    return 1;
}

int NetParkEnd(NetParkResume resume)
{
    std::lock_guard<std::mutex> g(g_parkLock);
    std::vector<int> socks;
    for (const auto& [sock, p] : g_parked)
        if (p.resume == resume)
            socks.push_back(sock);
    for (int sock : socks) {
        Parked p;
        if (Unpark(sock, &p))
            g_ended.push_back(p);
    }
    if (!socks.empty())
        WakeParkThread();
    return (int)socks.size();
}

int NetParkedCount(void)
{
    std::lock_guard<std::mutex> g(g_parkLock);
    return (int)g_parked.size();
}
