// MWTP server and sessions. Every wait is a poll() on the socket with the designed
// time limit, so a new connection or byte is taken at once.
#include "mwtp/mwtp_server.h"

#include "audiocheck.h"
#include "log.h"
#include "net/listener.h"
#include "net/firewall.h"
#include "mwtp/mwtp2.h"
#include "web/httpapi.h"
#include "mwtp/mwtp_clients.h"
#include "net/netssl.h"
#include "proctable.h"
#include "stopsignal.h"
#include "profile.h"
#include "thread.h"
#include "trackedlock.h"
#include "audio/include/audioadapter.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <linux/futex.h>
#include <string>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Time limits of the protocol (milliseconds, scaled by the test seam where they are
// rules of the protocol rather than guards).
const int kRequestLineMs = 100000;  // wait for a request line; an idle connection then ends
const int kLingerMs = 1000;         // a client that asks again within it keeps its thread
const int kHeaderLineMs = 10000;
const int kBodyMs = 10000;
const int kHandshakeMs = 10000;
const int64_t kWatchLimit = 60000;   // no change of status or progress for this long: 408
const int64_t kContinueFirst = 1000;
const int64_t kContinueEvery = 10000;
const int kWatchTickMs = 50;         // how soon a hang-up or a "100 Continue" is seen
const int kMaxHeaderLines = 100;
const int kReadBuffer = 4096;        // one receive's worth for a request, on the stack
const uint64_t kDefaultMaxContent = 64ull << 20;
const int kDefaultMaxSessions = 2000;

std::atomic<int> g_running{0};
StopSignal* g_stop = new StopSignal;  // raised by the stop; never destroyed
std::mutex g_startMutex;  // MwtpStart and MwtpStop
SSL_CTX* g_tls = nullptr;
std::atomic<SSL_CTX*> g_tlsActive{nullptr};
std::vector<ThreadHandle*> g_acceptThreads;
std::atomic<int> g_sessions{0};
Mwtp2Transport* g_mwtp2 = nullptr;  // MWTP/2 over the HTTP Server API layer

MwtpInfoCallback g_callback = nullptr;
TrackedLock g_callbackLock = TRACKED_LOCK_INITIALIZER;

NetClock g_clock{"ORVA_MWTP_TIME_SCALE", {0}};

// Protocol time in milliseconds: real time times the test scale.
int64_t ProtoMs()
{
    return NetClockMs(&g_clock);
}

void ProtoSleep(int64_t ms)
{
    NetClockSleep(&g_clock, ms);
}

uint64_t MaxContent()
{
    int v = ProfileGetInt("mwtp", "maxcontent");
    return v > 0 ? (uint64_t)v : kDefaultMaxContent;
}

// Whether a header line names the content length, the one header the body limit is
// read for (a profile read per request would cost more than the rest of it).
bool NamesContentLength(const char* line)
{
    static const char kName[] = "content-length";
    const size_t n = sizeof kName - 1;
    return strncasecmp(line, kName, n) == 0 &&
           (line[n] == 0 || line[n] == ' ' || line[n] == '\t' || line[n] == ':');
}

int MaxSessions()
{
    int v = ProfileGetInt("mwtp", "maxsessions");
    return v > 0 ? v : kDefaultMaxSessions;
}

// A port of [mwtp2]; 0 takes the default.
int Mwtp2Port(const char* key, int fallback)
{
    int p = ProfileGetPort("mwtp2", key);
    return p ? p : fallback;
}

// MWTP/2 does not serve one of its ports: one line that names the port and why, with
// the program that holds the port when there is one.
void Mwtp2NotStarted(int port, const char* why)
{
    LogPrintf("MWTP/2.0 on port %d not started: %s", port, why);
}

// Why a URL of MWTP/2 could not be added, from the layer's error.
void Mwtp2UrlFailure(int port, uint32_t err, char* why, size_t size)
{
    if (err == HTTPAPI_ERROR_SHARING_VIOLATION)
        NetInUseText((uint16_t)port, 0, why, size);
    else if (err == HTTPAPI_ERROR_ACCESS_DENIED)
        snprintf(why, size, "permission denied");
    else
        snprintf(why, size, "error %u adding its URL", (unsigned)err);
}

// MWTP/2 on its own ports, whether or not the socket ports opened; NULL when it does not
// run, after its line.
Mwtp2Transport* Mwtp2Up(void)
{
    int p2 = Mwtp2Port("port", 8668);
    if (HttpApiVersion() <= 1) {
        Mwtp2NotStarted(p2, "no HTTP Server API");
        return nullptr;
    }
    Mwtp2Transport* t = Mwtp2Start();
    if (!t) {
        Mwtp2NotStarted(p2, "the request layer did not start");
        return nullptr;
    }
    char why[384] = "";
    uint32_t err = 0;
    bool plain = Mwtp2AddUrl(t, nullptr, p2, 0, 0, &err) != 0;
    if (plain)
        FirewallAddPort(p2, 1);
    else
        Mwtp2UrlFailure(p2, err, why, sizeof why);
    int s2 = Mwtp2Port("sslport", 8669);
    bool tls = Mwtp2AddUrl(t, nullptr, s2, 1, 0, &err) != 0;
    if (tls) {
        FirewallAddPort(s2, 1);
    } else if (err != HTTPAPI_ERROR_NOT_FOUND) {
        // Without a certificate its own line said so; any other failure is named here.
        char tlsWhy[384];
        Mwtp2UrlFailure(s2, err, tlsWhy, sizeof tlsWhy);
        Mwtp2NotStarted(s2, tlsWhy);
    }
    if (plain || tls) {
        if (Mwtp2StartThread(t)) {
            // The TLS port alone serves.
            if (!plain)
                Mwtp2NotStarted(p2, why);
            return t;
        }
        snprintf(why, sizeof why, "its request thread did not start");
    }
    Mwtp2Stop(t);
    if (plain)
        FirewallRemovePort(p2, 0);
    if (tls)
        FirewallRemovePort(s2, 0);
    Mwtp2NotStarted(p2, why);
    return nullptr;
}

void SendLine(int sock, SSL* tls, const char* text)
{
    char line[300];
    int n = snprintf(line, sizeof line, "%s\r\n", text);
    if (n >= (int)sizeof line)
        n = (int)sizeof line - 1;
    NetSend(sock, tls, line, n);
}

// ---- sessions ------------------------------------------------------------------------

struct Session {
    int sock = -1;
    SSL* tls = nullptr;
    NetAddress peer{};
    char peerText[64] = "";
    int connType = 2;
    int acceptAll = 0;
    int keepAlive = 1;
    int counted = 0;
    MwtpJob* job = nullptr;
    char method[16] = "";
    char target[260] = "";
    char version[16] = "";
    uint32_t service = 0;
    bool gone = false;  // the client closed while a job ran
    // Bytes read along with the last request (the client's next one, sent without
    // waiting for the answer); empty but for such clients, so an idle session keeps
    // no buffer.
    std::string rest;
};

void CountClients()
{
    int n = MwtpClientCount();
    MwtpLog("clients active: %d", n);
    ServerSetValue(StatMwtpClients, (uint32_t)n);
}

void SendOptions(Session& s)
{
    char text[512];
    const char* v = MwtpVersionName(s.job->version);
    int n = snprintf(text, sizeof text, "%s 200 OK\r\n" MWTP_SERVER_LINE "\r\nX-Options: %u\r\n", v,
                     2047u);
    if (s.job->version > 0x1F)
        n += snprintf(text + n, sizeof text - (size_t)n, "X-MW-Version: %u\r\nX-MW-Options: %u\r\n",
                      32u, 1u);
    if (s.connType == 1)
        n += snprintf(text + n, sizeof text - (size_t)n, "Connection: Close\r\n");
    else if (s.connType == 2 || s.connType == 0)
        n += snprintf(text + n, sizeof text - (size_t)n, "Connection: Keep-Alive\r\n");
    n += snprintf(text + n, sizeof text - (size_t)n, "Content-Length: %u\r\n\r\n", 0u);
    NetSend(s.sock, s.tls, text, n);
}

void CallInfo(AudioCallInfo& info, const char* calling, char* called)
{
    memset(&info, 0, sizeof info);
    info.calling = calling;
    info.called = called;
    info.redirecting = "";
    info.info = "";
    info.faxId = "";
}

// The callback lock held over one job's ring and, when the dialog takes the job, its
// data and call hand-over: the dialog engine gets the three in a row, and a crowd of
// sessions queues for the lock once per job instead of three times (each time behind
// every other session, as a thread that just left the lock steps back for waiters).
struct CallbackHold {
    bool held = false;
    ~CallbackHold() { Leave(); }
    void Leave()
    {
        if (held)
            MUTEX_LEAVE(&g_callbackLock);
        held = false;
    }
};

void CallbackWarning(int32_t connection, int32_t code, int32_t value, int32_t length, void* data)
{
    LogPrintf("warning: MWTPInfoCBWrap(%d,%d,%d,%d,0x%08x) failed", connection, code, value, length,
              (unsigned)(uintptr_t)data);
}

// Offers the job like a call: up to five tries, 0, 2, 4, 6 and 8 s apart. The first
// try is made under hold, which stays held when the dialog took the job (answer 4).
int Ring(int id, uint32_t options, AudioCallInfo& info, CallbackHold& hold)
{
    int kind = (options & MWTP_OPT_QUIET) ? 5 : 4;
    int answer = -1;
    for (int k = 0; k < 5; ++k) {
        if (k) {
            hold.Leave();
            ProtoSleep(2000 * k);
            answer = MWTPInfoCBWrap(id, AUDIOCB_RING, kind, (int32_t)sizeof(AudioCallInfo), &info);
        } else if ((hold.held = MUTEX_ENTER(&g_callbackLock) != 0)) {
            answer = MWTPInfoCBWrap(id, AUDIOCB_RING, kind, (int32_t)sizeof(AudioCallInfo), &info);
        } else {
            CallbackWarning(id, AUDIOCB_RING, kind, (int32_t)sizeof(AudioCallInfo), &info);
            answer = -1;
        }
        if (answer >= 0)
            break;
    }
    if (answer != 4)
        hold.Leave();
    return answer;
}

// The client went while a dialog runs its job: the dialog checks the password all the
// same, so its outcome still counts for the peer's next logins. Waits until it is
// known, as long as the job shows a change within the watch's limit; the dialog's
// record notes it otherwise (it lets go of the job only when its slot is cleared).
void AwaitLoginOutcome(MwtpJob* job, int64_t deadline)
{
    int32_t seen = MwtpJobGetStatus(job);
    uint32_t progress = MwtpJobGetProgress(job);
    while (!MwtpJobNoteLogin(job, 0)) {
        int64_t now = ProtoMs();
        int32_t st = MwtpJobGetStatus(job);
        uint32_t pr = MwtpJobGetProgress(job);
        if (st != seen || pr != progress) {
            seen = st;
            progress = pr;
            deadline = now + kWatchLimit;
        }
        if (now > deadline)
            return;
        MwtpJobWaitStatus(job, seen, kWatchTickMs);
    }
}

// Streams the status of a job a dialog runs until it ends, 60 s pass without a
// change, or the client goes away.
void Watch(Session& s, MwtpJob* job)
{
    const char* v = MwtpVersionName(job->version);
    int64_t now = ProtoMs();
    int64_t deadline = now + kWatchLimit;
    int64_t nextContinue = now + kContinueFirst;
    int32_t lastStatus = 0;
    uint32_t lastProgress = 0;
    char line[200];
    while (now <= deadline) {
        int32_t st = MwtpJobGetStatus(job);
        if (st >= 200)
            break;
        if (st != lastStatus) {
            snprintf(line, sizeof line, "%s %d %s", v, st, MwtpStatusText(st));
            SendLine(s.sock, s.tls, line);
            MwtpClientUpdate((uint32_t)s.sock, 0, s.service, (uint32_t)st);
            MwtpJobNoteLogin(job, 0);  // a login that held frees the peer's queued ones
            lastStatus = st;
            deadline = now + kWatchLimit;
        }
        uint32_t pr = MwtpJobGetProgress(job);
        if (pr != lastProgress) {
            lastProgress = pr;
            deadline = now + kWatchLimit;
        }
        if (now >= nextContinue) {
            snprintf(line, sizeof line, "%s 100 Continue", v);
            SendLine(s.sock, s.tls, line);
            nextContinue += kContinueEvery;
        }
        // Sleeps until the dialog writes a status other than the one just seen
        // (MwtpJobSetStatus wakes the status word) or the tick is over; a client that
        // hung up is seen at the next tick. Its next request waits unread, in the
        // socket or in the request's buffer.
        MwtpJobWaitStatus(job, st, kWatchTickMs);
        pollfd p{s.sock, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            s.gone = true;
            AwaitLoginOutcome(job, deadline);
            return;
        }
        now = ProtoMs();
    }
    int32_t st = MwtpJobGetStatus(job);
    bool timedOut = false;
    while (st < 200 && !timedOut) {
        // The dialog may end the job in this very moment: then its own result wins.
        timedOut = __atomic_compare_exchange_n(&job->status, &st, 408, false, __ATOMIC_ACQ_REL,
                                               __ATOMIC_ACQUIRE);
    }
    // Before the answer: the client's next login already finds this one's outcome.
    MwtpJobNoteLogin(job, 0);
    if (!timedOut) {
        MwtpSendResponse(s.sock, s.tls, job);
    } else {
        // The dialog may still be writing the reply: answer from the head only.
        MwtpJob answer{};
        answer.version = job->version;
        answer.status = 408;
        MwtpSendResponse(s.sock, s.tls, &answer);
    }
}

// Runs a job: ring, hand-over, watch. The job's status holds the result.
void RunJob(Session& s)
{
    MwtpJob* job = s.job;
    int status = MwtpOfferJob(job, s.peerText, s.target);
    if (status == 0) {
        // Also when the client went, the dialog checks the password all the same: an
        // outcome not known by the end of the watch is noted when the dialog lets go
        // of the job.
        Watch(s, job);
        return;
    }
    MwtpJobSetStatus(job, status);
    MwtpJobNoteLogin(job, 0);
    MwtpSendResponse(s.sock, s.tls, job);
}

void SetPeer(Session& s)
{
    MwtpJob* job = s.job;
    memcpy(&job->peer, &s.peer, sizeof job->peer);
    job->peerIPv4 = 0;
    if (s.peer.family == NET_FAMILY_IPV4)
        memcpy(&job->peerIPv4, s.peer.address, 4);
}

bool TlsHandshake(Session& s, SSL_CTX* ctx)
{
    NetTlsFailure f;
    s.tls = NetSessionTlsAccept(ctx, s.sock, kHandshakeMs, &f);
    if (f.stage == 1)
        MwtpLog("%s\tSSL_new() failed", s.peerText);
    else if (f.stage == 2)
        MwtpLog("%s\tSSL_set_fd() failed", s.peerText);
    else if (f.stage == 3 && f.kind == SSL_ERROR_SYSCALL)
        MwtpLog("%s\tSSL error syscall: %d", s.peerText, (int)f.error);
    else if (f.stage == 3)
        MwtpLog("%s\tSSL error: %d", s.peerText, f.kind);
    return s.tls != nullptr;
}

// One request read from in; false when the connection ends after it.
bool RequestFrom(Session& s, NetReader& in)
{
    MwtpJob* job = s.job;
    s.method[0] = s.target[0] = s.version[0] = 0;
    s.service = 0;
    SetPeer(s);
    char line[260];
    int r = NetReaderLine(&in, line, sizeof line, kRequestLineMs);
    if (r == NET_TIMEOUT || r == NET_CLOSED || r == NET_ERROR)
        return false;  // idle too long, or gone: nothing to answer
    int status = 0;
    bool headersDone = false;
    bool answered = false;  // a job sends its own final response
    if (r == NET_TOOLONG) {
        status = 400;
        s.keepAlive = 0;
    } else {
        MwtpSplitRequestLine(line, s.method, s.target, s.version);
        job->version = MwtpParseVersion(s.version);
        headersDone = line[0] == 0;  // an empty first line carries no headers
        uint64_t maxContent = 0;
        bool maxRead = false;
        for (int count = 0; !headersDone && status == 0; ++count) {
            r = NetReaderLine(&in, line, sizeof line, kHeaderLineMs);
            if (r == NET_TOOLONG) {
                status = 400;
                s.keepAlive = 0;
            } else if (r == NET_TIMEOUT) {
                return s.keepAlive != 0;  // dropped without an answer
            } else if (r < 0) {
                return false;
            } else if (line[0] == 0) {
                headersDone = true;
            } else if (count >= kMaxHeaderLines) {
                MwtpLog("%s\tsize error: more than %d header lines", s.peerText, kMaxHeaderLines);
                status = 400;
                s.keepAlive = 0;
            } else {
                if (!maxRead && NamesContentLength(line)) {
                    maxContent = MaxContent();
                    maxRead = true;
                }
                MwtpHeaderResult h = MwtpParseHeader(job, line, maxContent);
                if (h.status) {
                    if (h.contentTooLarge)
                        MwtpLog("%s\tsize error: content-length not accepted (%zu characters)",
                                s.peerText, h.length);
                    else
                        MwtpLog("%s\tsize error: %s header too long (%d bytes)", s.peerText, h.field,
                                (int)h.length);
                    status = h.status;
                    s.keepAlive = 0;
                }
            }
        }
    }
    if (status == 0 && headersDone) {
        job->authType = 1;
        SetPeer(s);
        if (job->bodyLength) {
            job->body = malloc(job->bodyLength);
            int got = job->body ? NetReaderBytes(&in, job->body, (int)job->bodyLength, kBodyMs)
                                : NET_ERROR;
            if (got != (int)job->bodyLength) {
                MwtpLog("%s\terror receiving %u bytes of content data (%d)", s.peerText,
                        job->bodyLength, got);
                free(job->body);
                job->body = nullptr;
                status = 400;
                s.keepAlive = 0;
            }
        }
        if (status == 0) {
            if (!s.counted) {
                MwtpClientAdd((uint32_t)s.sock, 0, &s.peer, job->user, job->userAgent, job->userId);
                CountClients();
                s.counted = 1;
            }
            if (strcasecmp(s.method, "options") == 0) {
                SendOptions(s);
                status = 200;
                s.service = MWTP_SERVICE_STATUS;
                if (s.connType == 1)
                    s.keepAlive = 0;
            } else if (strcasecmp(s.target, "copyout.obd") == 0 ||
                       strcasecmp(s.target, "redial.obd") == 0) {
                s.service = strcasecmp(s.target, "copyout.obd") == 0 ? MWTP_SERVICE_FAX
                                                                      : MWTP_SERVICE_REDIAL;
                // The dialog checks the password: a peer that failed it waits its turn.
                if (!MwtpJobEnterLogin(job, &s.peer, "MWTP")) {
                    MwtpLog("%s\tlogin refused: too many failed logins", s.peerText);
                    status = 503;
                } else {
                    RunJob(s);
                    if (s.gone)
                        return false;
                    status = MwtpJobGetStatus(job);
                    answered = true;
                }
            } else {
                status = 400;
                s.service = MWTP_SERVICE_UNKNOWN;
            }
        }
    }
    if (!answered && s.service != MWTP_SERVICE_STATUS) {
        MwtpJobSetStatus(job, status);
        if (status)
            MwtpSendResponse(s.sock, s.tls, job);
    }
    if (status) {
        MwtpLog("%s\t%d %4s %s %s", s.peerText, status, s.method, s.target, job->to);
        MwtpClientUpdate((uint32_t)s.sock, 0, s.service, (uint32_t)status);
    }
    return s.keepAlive && !(status >= 400 && status <= 599);
}

// One request; false when the connection ends after it. A request usually comes whole
// in one receive into a buffer of this call; what came along behind it stays in the
// session for the next request.
bool Request(Session& s)
{
    char buf[kReadBuffer];
    NetReader in{s.sock, s.tls, buf, (int)sizeof buf, 0, (int)s.rest.size()};
    memcpy(buf, s.rest.data(), s.rest.size());
    std::string().swap(s.rest);
    bool more = RequestFrom(s, in);
    if (more && in.pos < in.len)
        s.rest.assign(buf + in.pos, (size_t)(in.len - in.pos));
    return more;
}

// record: the connection's NetSessionStart; on a TLS port it carries a reference to
// the TLS context, which the session gives up.
void SessionResume(void* record, int ready);

// The connection ends: its client entry retires, the job and the socket go.
void SessionEnd(Session* s, bool opened)
{
    if (opened) {
        // The socket number goes to the next connection: the entry must not be its.
        if (s->counted)
            MwtpClientRetire((uint32_t)s->sock, 0);
        int n = MwtpClientCount();
        ServerSetValue(StatMwtpClients, (uint32_t)n);
        MwtpLog("%s\tconnection closed", s->peerText);
        MwtpLog("clients active: %d", n);
    }
    if (s->job)
        MwtpJobDrop(s->job);
    if (s->tls) {
        SSL_shutdown(s->tls);
        SSL_free(s->tls);
    }
    close(s->sock);
    delete s;
    g_sessions.fetch_sub(1);
}

// True when the client's next request is already there or comes within a moment: a
// busy client keeps its thread, an idle one gives it up.
bool NextRequestWaits(const Session* s)
{
    if (!s->rest.empty() || (s->tls && SSL_pending(s->tls) > 0))
        return true;
    pollfd p{s->sock, POLLIN, 0};
    return poll(&p, 1, kLingerMs) > 0;
}

// Serves requests until the connection ends or falls idle; an idle connection waits in
// the listener core without a thread (SessionResume picks it up again).
void SessionServe(Session* s)
{
    while (s->job) {
        if (!NextRequestWaits(s) && NetPark(s->sock, kRequestLineMs, SessionResume, s))
            return;
        bool more = Request(*s);
        if (s->service == MWTP_SERVICE_FAX || s->service == MWTP_SERVICE_REDIAL) {
            // A job offered to the dialogs: the dialog may hold it still.
            MwtpJobDrop(s->job);
            s->job = more ? MwtpJobNew() : nullptr;
        } else {
            free(s->job->body);
            free(s->job->replyBody);
            memset(s->job, 0, sizeof *s->job);
        }
        if (!more)
            break;
    }
    SessionEnd(s, true);
}

void SessionResume(void* record, int ready)
{
    Session* s = (Session*)record;
    if (ready)
        SessionServe(s);
    else
        SessionEnd(s, true);  // idle too long, or the server stopped
}

void MwtpSessionThread(void* record)
{
    NetSessionStart* start = (NetSessionStart*)record;
    int sock = start->sock;
    SSL_CTX* ctx = start->ctx;
    delete start;
    int tls = ctx != nullptr;
    // On the heap: an idle connection outlives its thread.
    Session* s = new Session;
    s->sock = sock;
    NetPeerAddress(sock, &s->peer, nullptr);
    AddrToText(s->peerText, sizeof s->peerText, &s->peer);
    int ct = ProfileGetInt("mwtp", "conntype");
    s->connType = ct == 0 ? 2 : ct;
    s->keepAlive = s->connType == 2;
    s->acceptAll = ProfileGetBool("mwtp", "acceptAll");
    bool ok = true;
    if (tls) {
        ok = TlsHandshake(*s, ctx);
        SSL_CTX_free(ctx);
    }
    if (!ok) {
        SessionEnd(s, false);
        return;
    }
    MwtpLog("%s\tconnection opened", s->peerText);
    s->job = MwtpJobNew();
    // A peer that is not let in hears so at once, before it sent anything: parking is
    // for connections that may be served.
    if (s->job && !s->acceptAll && !IsLocalAddress(&s->peer)) {
        SetPeer(*s);
        s->job->version = MWTP_V09;
        MwtpJobSetStatus(s->job, 403);
        MwtpSendResponse(s->sock, s->tls, s->job);
        MwtpLog("%s\tnon-local connection denied", s->peerText);
        SessionEnd(s, true);
        return;
    }
    SessionServe(s);
}

// The listener core's hooks of the MWTP server.
void Refuse(int sock, int tls)
{
    if (!tls) {
        static const char busy[] = "MWTP/0.9 503 Service Unavailable\r\n" MWTP_SERVER_LINE "\r\n\r\n";
        (void)!send(sock, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    char text[64];
    NetAddress peer{};
    NetPeerAddress(sock, &peer, nullptr);
    MwtpLog("%s\tsession limit reached, connection refused", AddrToText(text, sizeof text, &peer));
}

void* NewSession(int sock, int tls, void*)
{
    // The context lives while the accept loops run (MwtpStop waits for them); the
    // session keeps its own reference past MwtpStop.
    SSL_CTX* ctx = tls ? g_tlsActive.load() : nullptr;
    return tls && !ctx ? nullptr : NetSessionStartNew(sock, tls, ctx);
}

uint32_t MwtpAcceptThread(void* start)
{
    return NetAcceptLoop(start);
}

const NetService kService = {
    "MWTP error", 5, 1, &g_running, g_stop, nullptr, nullptr, &g_sessions, MaxSessions, Refuse,
    MwtpAcceptThread, NewSession, MwtpSessionThread, NetSessionStartFree, nullptr, nullptr,
};

} // namespace

// Shared by both transports: ring, then data and call hand-over.
int MwtpOfferJob(MwtpJob* job, const char* peerText, const char* target)
{
    // A queued fax is stored before it is sent: on a full disk the client hears of a
    // passing condition on this side, to try again later, not of a fault of its request.
    if ((job->options & MWTP_OPT_QUEUE) && job->version > 31 && job->bodyLength &&
        strcasecmp(target, "copyout.obd") == 0 && !MwtpFaxOutHasRoom(job->bodyLength)) {
        MwtpLog("%s\terror: no disk space for the queued fax job", peerText);
        return MWTP_STATUS_NO_SPACE;
    }
    int id = MwtpNextId();
    char called[AUDIO_CALLED_BUFFER];
    snprintf(called, sizeof called, "%s", target);
    AudioCallInfo info;
    CallInfo(info, peerText, called);
    CallbackHold hold;
    int answer = Ring(id, job->options, info, hold);
    if (answer == 4) {
        MwtpJobHold(job);  // the dialog's hold
        if (MWTPInfoCBWrap(id, AUDIOCB_MWTP_DATA, 0, (int32_t)sizeof(MwtpJob), job) < 0) {
            MwtpJobDrop(job);
            MwtpLog("%s\terror: AUDIOCB_MWTP_DATA not accepted for connection", peerText);
            return 601;
        }
        snprintf(called, sizeof called, "%s", target);
        if (MWTPInfoCBWrap(id, AUDIOCB_CALL, 4, (int32_t)sizeof(AudioCallInfo), &info) < 0) {
            MwtpLog("%s\terror: AUDIOCB_CALL not accepted for connection", peerText);
            return 601;
        }
        return 0;
    }
    return answer == RING_BUSY ? 601 : answer == RING_CALLBACK ? 200 : 503;
}

int64_t MwtpProtoMs(void)
{
    return ProtoMs();
}

void MwtpProtoSleep(int64_t ms)
{
    ProtoSleep(ms);
}

void MwtpJobWaitStatus(MwtpJob* job, int32_t seen, int64_t ms)
{
    int64_t real = (int64_t)((double)ms / NetClockScale(&g_clock));
    if (real < 1)
        real = 1;
    struct timespec wait = {(time_t)(real / 1000), (long)(real % 1000) * 1000000L};
    syscall(SYS_futex, &job->status, FUTEX_WAIT_PRIVATE, seen, &wait, nullptr, 0);
}

// ---- interface -----------------------------------------------------------------------

void MwtpSetTimeScale(double scale)
{
    NetClockSetScale(&g_clock, scale);
}

int MwtpIsRunning(void)
{
    return g_running.load();
}

int MwtpSessionCount(void)
{
    return g_sessions.load();
}

extern "C" int MwtpSetInfoCallback(MwtpInfoCallback callback)
{
    if (callback && !AudioPointerIsCode((const void*)callback))
        return 0;
    if (!MUTEX_ENTER(&g_callbackLock))
        return 0;
    g_callback = callback;
    MUTEX_LEAVE(&g_callbackLock);
    return 1;
}

extern "C" int32_t MWTPInfoCBWrap(int32_t connection, int32_t code, int32_t value, int32_t length,
                                  void* data)
{
    if (!MUTEX_ENTER(&g_callbackLock)) {
        CallbackWarning(connection, code, value, length, data);
        return -1;
    }
    int32_t r = g_callback ? g_callback(connection, code, value, length, data) : 0;
    MUTEX_LEAVE(&g_callbackLock);
    return r;
}

extern "C" int MwtpListen(uint32_t family, uint16_t port, int tls)
{
    ThreadHandle* t[2];
    if (NetListen(&kService, nullptr, port, family & NET_LISTEN_BOTH, tls, t) == 0)
        return 0;
    for (ThreadHandle* h : t)
        if (h)
            g_acceptThreads.push_back(h);
    return 1;
}

extern "C" int MwtpStart(void)
{
    std::lock_guard<std::mutex> g(g_startMutex);
    if (g_running.load())
        return 1;
    if (!NetInit())
        return 0;
    if (ProfileGetBool("mwtp", "usessl"))
        g_tls = SslServerContext("http");
    g_tlsActive = g_tls;
    g_stop->Reset();  // raised by the last stop
    g_running = 1;  // the accept loops run while it is set
    int port = ProfileGetPort("mwtp", "port");
    if (!port)
        port = 7667;
    int listeners = MwtpListen(NET_LISTEN_BOTH, (uint16_t)port, 0);
    // The plain port in one family only: the listening line says which.
    uint32_t failed = NetListenFailedFamilies();
    if (g_tls) {
        int sslport = ProfileGetPort("mwtp", "sslport");
        if (!sslport)
            sslport = 7668;
        listeners += MwtpListen(NET_LISTEN_BOTH, (uint16_t)sslport, 1);
    }
    // MWTP/2 has ports of its own: a socket port that cannot open takes nothing from it.
    // It may run still from a start whose socket ports failed.
    if (!g_mwtp2)
        g_mwtp2 = Mwtp2Up();
    // Its clients are listed whether or not the socket ports serve.
    if (listeners || g_mwtp2)
        MwtpClientListOpen();
    if (listeners == 0) {
        g_running = 0;
        g_tlsActive = nullptr;
        if (g_tls)
            SSL_CTX_free(g_tls);
        g_tls = nullptr;
        LogPrintf("MWTP error: can't open port(s)");
        return 0;
    }
    // The port is named: a failure line of MWTP/2's own port may stand just before.
    const char* only = !failed || failed == NET_LISTEN_BOTH ? ""
                       : failed == NET_FAMILY_IPV4             ? " (IPv6 only)"
                                                               : " (IPv4 only)";
    LogPrintf("%s service listening on port %d%s%s", "MWTP/2.0", port, only, g_mwtp2 ? "" : " (compatibility mode)");
    return 1;
}

extern "C" int MwtpStop(void)
{
    std::lock_guard<std::mutex> g(g_startMutex);
    // MWTP/2 may run without the socket ports.
    if (!g_running.load() && !g_mwtp2)
        return 1;
    if (g_running.load()) {
        g_running = 0;
        g_stop->Raise();
        // Idle connections end with the server; a session at work ends after its request.
        NetParkEnd(SessionResume);
        for (ThreadHandle* t : g_acceptThreads)
            NetAcceptThreadEnd(t);
        g_acceptThreads.clear();
        // Sessions still running keep their own reference to the context.
        g_tlsActive = nullptr;
        if (g_tls)
            SSL_CTX_free(g_tls);
        g_tls = nullptr;
    }
    if (g_mwtp2) {
        Mwtp2Stop(g_mwtp2);
        g_mwtp2 = nullptr;
        FirewallRemovePort(Mwtp2Port("port", 8668), 0);
        FirewallRemovePort(Mwtp2Port("sslport", 8669), 0);
    }
    MwtpClientsClear();
    MwtpClientListClose();
    LogPrintf("MWTP inactive");
    return 1;
}

extern "C" int MwtpInternalRequest(const char* source, const char* target, MwtpJob* given)
{
    if (!source)
        source = "";
    MwtpJob* job = MwtpJobAdopt(given);
    if (!job)
        return 503;
    int id = MwtpNextId();
    job->options |= MWTP_OPT_INTERNAL | MWTP_OPT_INTERNAL_MARK;
    char called[AUDIO_CALLED_BUFFER];
    snprintf(called, sizeof called, "%s", target ? target : "");
    AudioCallInfo info;
    CallInfo(info, source, called);
    CallbackHold hold;
    int answer = Ring(id, job->options, info, hold);
    if (answer == 4) {
        if (MWTPInfoCBWrap(id, AUDIOCB_MWTP_DATA, 0, (int32_t)sizeof(MwtpJob), job) < 0) {
            MwtpJobDrop(job);
            MwtpLog("%s\terror: AUDIOCB_MWTP_DATA not accepted for connection", source);
            return 601;
        }
        snprintf(called, sizeof called, "%s", target ? target : "");
        if (MWTPInfoCBWrap(id, AUDIOCB_CALL, 4, (int32_t)sizeof(AudioCallInfo), &info) < 0) {
            // The dialog took the data: its record lets go of the job when it is cleared.
            MwtpLog("%s\terror: AUDIOCB_CALL not accepted for connection", source);
            return 601;
        }
        hold.Leave();
        MwtpLog("%s\tinternal MWTP request routed", source);
        return 0;
    }
    MwtpJobDrop(job);
    switch (answer) {
    case RING_BUSY:
        MwtpLog("%s\tinternal MWTP request: dialog signals busy state", source);
        return 601;
    case RING_REFUSED:
        MwtpLog("%s\tinternal MWTP request: dialog denies request", source);
        return 503;
    case RING_CALLBACK:
        MwtpLog("%s\tinternal MWTP request: dialog returns callback request", source);
        return 200;
    case RING_IGNORE:
        MwtpLog("%s\tinternal MWTP request: dialog ignores request", source);
        return 503;
    default:
        MwtpLog("%s\tinternal MWTP request: dialog response unknown", source);
        return 503;
    }
}
