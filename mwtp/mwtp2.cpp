// MWTP/2 transport on the HTTP Server API layer: one request thread takes the queue's
// requests and hands each to a thread of its own, which reads its body, waits the login
// guard's turn, offers the job to the dialogs like a socket session, watches its status
// (woken by each change, at least every 100 ms) and answers once with the final status
// and reply. So a slow client or a peer that failed its logins holds up nobody else.
#include "mwtp/mwtp2.h"

#include "web/httpapi.h"
#include "log.h"
#include "mwtp/mwtp_clients.h"
#include "mwtp/mwtp_server.h"
#include "mwtp/mwtp_util.h"
#include "proctable.h"
#include "profile.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Mwtp2Transport {
    std::atomic<int> running{0};
    HttpServerSessionId session = 0;
    HttpUrlGroupId group = 0;
    HttpQueueHandle queue = 0;
    uint32_t authSchemes = 0;
    std::thread thread;
    int acceptAll = 0;
    // Requests being answered on their own threads; the stop waits for them.
    std::mutex workLock;
    std::condition_variable workDone;
    int workers = 0;
};

namespace {

const int64_t kWatchLimit = 60000;  // no change of status or progress for this long: 408
const int kWatchTickMs = 100;
const uint64_t kDefaultMaxContent = 64ull << 20;
// A request head that does not fit the classic 16 KB buffer is taken with this much
// room once, so that it can be answered 400 instead of blocking the queue.
const uint32_t kLargeBuffer = 64u << 10;
// Header names and values are read up to 255 characters.
const size_t kHeaderText = 256;
// Requests answered at once; one more is answered 503 until a thread is free.
const int kMaxWorkers = 256;

struct SchemeRow {
    uint32_t bit;
    const char* name;
};
// Offered in this order when enabled; the layer never offers NTLM.
const SchemeRow kSchemes[] = {{HTTP_AUTH_ENABLE_NEGOTIATE, "Negotiate"},
                              {HTTP_AUTH_ENABLE_DIGEST, "Digest"},
                              {HTTP_AUTH_ENABLE_BASIC, "Basic"}};

uint64_t MaxContent()
{
    int v = ProfileGetInt("mwtp", "maxcontent");
    return v > 0 ? (uint64_t)v : kDefaultMaxContent;
}

// Sends the answer of a request; reply may be NULL.
int Mwtp2SendResponse(Mwtp2Transport* t, HttpRequestId id, int status, const MwtpJob* reply,
                 bool disconnect)
{
    std::vector<HttpResponseHeader> headers;
    headers.push_back({"Server", "ORVABOX/3.0.15-20"});
    headers.push_back({"X-MW-Options", "2047"});
    headers.push_back({"X-MW-Version", "32"});
    if (status == 401)
        for (const SchemeRow& s : kSchemes)
            if (t->authSchemes & s.bit)
                headers.push_back({"WWW-Authenticate", s.name});
    char type[64];
    HttpDataChunk chunk{};
    HttpResponse r{};
    r.statusCode = (uint16_t)status;
    r.reason = MwtpStatusText(status);
    if (reply && reply->replyBody && reply->replyLength) {
        snprintf(type, sizeof type, "%s", reply->replyType ? reply->replyType : "application/octet-stream");
        headers.push_back({"Content-Type", type});
        chunk.type = HttpDataChunkFromMemory;
        chunk.buffer = reply->replyBody;
        chunk.bufferLength = reply->replyLength;
        r.chunkCount = 1;
        r.chunks = &chunk;
    }
    r.headerCount = (uint32_t)headers.size();
    r.headers = headers.data();
    uint32_t sent = 0;
    uint32_t err = HttpSendHttpResponse(t->queue, id, disconnect ? HTTP_SEND_RESPONSE_FLAG_DISCONNECT : 0,
                                        &r, nullptr, &sent, nullptr, 0, nullptr, nullptr);
    if (err) {
        LogPrintf("MWTP error: HttpSendHttpResponse(%u): %u", (unsigned)status, (unsigned)err);
        return 0;
    }
    return 1;
}

void Mwtp2SetPeer(MwtpJob* job, const HttpRequest* req)
{
    memset(&job->peer, 0, sizeof job->peer);
    job->peerIPv4 = 0;
    const NetAddress& a = req->remoteAddress;
    if (a.family == NET_FAMILY_IPV4) {
        job->peer.family = 1;
        memcpy(job->peer.address, a.address, 4);
        memcpy(&job->peerIPv4, a.address, 4);
    } else if (a.family == NET_FAMILY_IPV6) {
        job->peer.family = 2;
        memcpy(job->peer.address, a.address, 16);
        job->peer.scopeId = a.scope;
    }
}

Mwtp2AccountState Account(void* ctx, MwtpJob* job)
{
    const HttpRequest* req = (const HttpRequest*)ctx;
    if (!req->auth.present || req->auth.status == HttpAuthStatusNotAuthenticated)
        return MWTP2_ACCOUNT_NONE;
    if (req->auth.status != HttpAuthStatusSuccess)
        return MWTP2_ACCOUNT_FAILED;
    // A Kerberos principal stands where the account's SID would: the one name that
    // tells accounts apart.
    snprintf(job->sid, sizeof job->sid, "%s", req->auth.principal ? req->auth.principal : "");
    snprintf(job->account, sizeof job->account, "%s", req->auth.account ? req->auth.account : "");
    snprintf(job->domain, sizeof job->domain, "%s", req->auth.domain ? req->auth.domain : "");
    return MWTP2_ACCOUNT_OK;
}

// Reads the whole body into the job; the status to answer on failure, else 0.
int ReadBody(Mwtp2Transport* t, const HttpRequest* req, MwtpJob* job, const Mwtp2Request& r,
             const char* peerText)
{
    uint64_t max = MaxContent();
    bool chunked = req->contentLength < 0;
    uint64_t want = chunked ? 0 : (uint64_t)req->contentLength;
    if (r.badContentLength || want > max || want > 0xFFFFFFFFull) {
        MwtpLog("%s\tsize error: content-length not accepted", peerText);
        return 400;
    }
    // A chunked body grows as it comes, up to the same limit.
    size_t cap = chunked ? 65536 : (size_t)want;
    char* body = (char*)malloc(cap ? cap : 1);
    if (!body)
        return 500;
    size_t have = 0;
    for (;;) {
        if (!chunked && have == want)
            break;
        if (have == cap) {
            if (cap >= max) {
                free(body);
                MwtpLog("%s\tsize error: content-length not accepted", peerText);
                return 400;
            }
            size_t grown = cap * 2 > max ? (size_t)max : cap * 2;
            char* more = (char*)realloc(body, grown);
            if (!more) {
                free(body);
                return 500;
            }
            body = more;
            cap = grown;
        }
        uint32_t got = 0;
        size_t room = cap - have;
        uint32_t err = HttpReceiveRequestEntityBody(t->queue, req->requestId, 0, body + have,
                                                    room > 0x100000 ? 0x100000u : (uint32_t)room, &got,
                                                    nullptr);
        have += got;
        if (err == HTTPAPI_ERROR_HANDLE_EOF && (chunked || have == want))
            break;
        if (err) {  // broken off, or shorter than announced
            MwtpLog("%s\terror receiving %u bytes of content data (%u)", peerText, (unsigned)want,
                    (unsigned)err);
            free(body);
            return 400;
        }
    }
    job->body = body;
    job->bodyLength = (uint32_t)have;
    return 0;
}

// Polls the job a dialog runs until it ends, 60 s pass without a change of status or
// progress, or the transport stops (false: the job is left to the dialog unanswered).
bool Watch(Mwtp2Transport* t, MwtpJob* job)
{
    int64_t deadline = MwtpProtoMs() + kWatchLimit;
    int32_t lastStatus = 0;
    uint32_t lastProgress = 0;
    for (;;) {
        int64_t now = MwtpProtoMs();
        if (!t->running.load())
            return false;
        if (now > deadline)
            break;
        int32_t st = MwtpJobGetStatus(job);
        if (st >= 200)
            return true;
        uint32_t pr = MwtpJobGetProgress(job);
        if (st != lastStatus || pr != lastProgress) {
            MwtpJobNoteLogin(job, 0);  // a login that held frees the peer's queued ones
            lastStatus = st;
            lastProgress = pr;
            deadline = now + kWatchLimit;
        }
        // Wakes at the job's next status, so its final answer goes out at once; the
        // tick still sees a stopped transport and the 60 s rule.
        MwtpJobWaitStatus(job, st, kWatchTickMs);
    }
    int32_t st = MwtpJobGetStatus(job);
    // The dialog may end the job in this very moment: then its own result wins.
    while (st < 200 && !__atomic_compare_exchange_n(&job->status, &st, 408, false, __ATOMIC_ACQ_REL,
                                                    __ATOMIC_ACQUIRE)) {
    }
    return true;
}

// One request into a clean job record; the status it was answered with (0: none).
int Answer(Mwtp2Transport* t, const HttpRequest* req, MwtpJob* job, bool* offered)
{
    job->version = MWTP_V20;
    Mwtp2SetPeer(job, req);
    char peerText[64];
    AddrToText(peerText, sizeof peerText, &req->remoteAddress);
    // A refusal before the body was read ends the connection with it.
    bool unreadBody = req->contentLength != 0;
    if (!t->acceptAll && !IsLocalAddress(&req->remoteAddress)) {
        LogPrintf("denied connection from non-local ip %s", peerText);
        Mwtp2SendResponse(t, req->requestId, 403, nullptr, unreadBody);
        return 403;
    }
    Mwtp2Request r{};
    for (uint32_t i = 0; i < req->headerCount; ++i) {
        char name[kHeaderText], value[kHeaderText];
        Mwtp2GetHeader(&req->headers[i], name, sizeof name, value, sizeof value);
        Mwtp2TakeHeader(job, &r, name, value);
    }
    const char* raw = req->rawUrl ? req->rawUrl : "";
    const char* target = raw[0] == '/' ? raw + 1 : raw;
    bool options = req->verb == HttpVerbOPTIONS;
    if (!options) {
        int refused = Mwtp2Authorize(job, r.requiredAuth, Account, (void*)req);
        if (refused) {
            Mwtp2SendResponse(t, req->requestId, refused, nullptr, unreadBody);
            return refused;
        }
    } else if (job->user[0] && job->pass[0]) {
        job->authType |= MWTP2_AUTH_PASSWORD;
    }
    char name[128];
    Mwtp2ClientName(job, name, sizeof name);
    uint32_t id = (uint32_t)req->connectionId, id2 = (uint32_t)(req->connectionId >> 32);
    MwtpClientAdd(id, id2, &req->remoteAddress, name, job->userAgent, job->userId);
    int n = MwtpClientCount();
    MwtpLog("clients active: %d", n);
    ServerSetValue(StatMwtpClients, (uint32_t)n);

    uint32_t service = 0;
    int status = 0;
    bool answered = false;
    if (unreadBody || r.badContentLength) {
        status = ReadBody(t, req, job, r, peerText);
        if (status) {
            // The rest of a refused body is never read: the connection ends.
            Mwtp2SendResponse(t, req->requestId, status, nullptr, true);
            answered = true;
        }
    }
    if (!status) {
        if (options) {
            status = 200;
            service = MWTP_SERVICE_STATUS;
        } else if (!Mwtp2Target(target, &service)) {
            status = 400;
        } else if (!MwtpJobEnterLogin(job, &req->remoteAddress, "MWTP/2")) {
            // The dialog checks the password: a peer that failed it waits its turn
            // here, on this request's own thread.
            MwtpLog("%s\tlogin refused: too many failed logins", peerText);
            status = 503;
        } else {
            *offered = true;
            status = MwtpOfferJob(job, peerText, target);
            if (status == 0) {
                bool watched = Watch(t, job);
                // An outcome not known yet is noted when the dialog lets go of the job.
                MwtpJobNoteLogin(job, 0);
                if (!watched) {
                    // Shutting down: the dialog keeps the job; the client hears so.
                    Mwtp2SendResponse(t, req->requestId, 503, nullptr, true);
                    return 503;
                }
                status = MwtpJobGetStatus(job);
                // After a 408 the dialog may still be writing the reply: head only.
                Mwtp2SendResponse(t, req->requestId, status, status == 408 ? nullptr : job, false);
                answered = true;
            }
        }
    }
    if (!answered) {
        MwtpJobSetStatus(job, status);
        Mwtp2SendResponse(t, req->requestId, status, nullptr, false);
    }
    if (status) {
        MwtpLog("%s\t%d %4s %s %s", peerText, status, HttpVerbName(req->verb), target, job->to);
        MwtpClientUpdate(id, id2, service, (uint32_t)status);
    }
    return status;
}

// One request on its own thread, in a buffer it owns; its job record is its own, and a
// dialog that took the job keeps its hold on it.
void Work(Mwtp2Transport* t, uint64_t* buffer)
{
    const HttpRequest* req = (const HttpRequest*)buffer;
    if (MwtpJob* job = MwtpJobNew()) {
        bool offered = false;
        Answer(t, req, job, &offered);
        MwtpJobDrop(job);
    } else {
        Mwtp2SendResponse(t, req->requestId, 503, nullptr, req->contentLength != 0);
    }
    free(buffer);
    std::lock_guard<std::mutex> g(t->workLock);
    t->workers--;
    // Under the lock: the stop frees the transport once it sees no worker left.
    t->workDone.notify_all();
}

// Hands a received request (in a buffer of its own) to a new thread; answers 503 itself
// when there are too many or no thread can be had.
void Dispatch(Mwtp2Transport* t, uint64_t* buffer)
{
    const HttpRequest* req = (const HttpRequest*)buffer;
    {
        std::lock_guard<std::mutex> g(t->workLock);
        if (t->workers < kMaxWorkers) {
            t->workers++;
            try {
                std::thread(Work, t, buffer).detach();
                return;
            } catch (...) {
                t->workers--;
            }
        }
    }
    Mwtp2SendResponse(t, req->requestId, 503, nullptr, req->contentLength != 0);
    free(buffer);
}

void Mwtp2RequestThread(Mwtp2Transport* t)
{
    std::vector<uint64_t> large;
    while (t->running.load()) {
        uint64_t* buffer = (uint64_t*)malloc(HTTP_REQUEST_BUFFER_SIZE);
        if (!buffer) {
            LogPrintf("HttpReceiveHttpRequest: %u", (unsigned)HTTPAPI_ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
        HttpRequest* req = (HttpRequest*)buffer;
        uint32_t got = 0;
        uint32_t err = HttpReceiveHttpRequest(t->queue, 0, 0, req, HTTP_REQUEST_BUFFER_SIZE, &got, nullptr);
        if (err == HTTPAPI_ERROR_MORE_DATA && got <= kLargeBuffer) {
            // Too big for the classic buffer: take it anyway and refuse it, so one
            // oversize request does not end the transport.
            large.resize(kLargeBuffer / sizeof(uint64_t));
            HttpRequest* big = (HttpRequest*)large.data();
            err = HttpReceiveHttpRequest(t->queue, 0, 0, big, kLargeBuffer, &got, nullptr);
            if (!err) {
                Mwtp2SendResponse(t, big->requestId, 400, nullptr, true);
                free(buffer);
                continue;
            }
        }
        if (err) {
            free(buffer);
            if (err != HTTPAPI_ERROR_OPERATION_ABORTED)
                LogPrintf("HttpReceiveHttpRequest: %u", (unsigned)err);
            break;
        }
        Dispatch(t, buffer);
    }
}

} // namespace

extern "C" Mwtp2Transport* Mwtp2Start(void)
{
    if (!HttpApiInit())
        return nullptr;
    Mwtp2Transport* t = new Mwtp2Transport;
    uint32_t err;
    auto fail = [&](const char* what) {
        LogPrintf("%s: %u", what, (unsigned)err);
        if (t->group)
            HttpCloseUrlGroup(t->group);
        if (t->queue)
            HttpCloseRequestQueue(t->queue);
        if (t->session)
            HttpCloseServerSession(t->session);
        HttpApiTerm();
        delete t;
        return (Mwtp2Transport*)nullptr;
    };
    if ((err = HttpCreateServerSession(HTTPAPI_VERSION_2, &t->session, 0)))
        return fail("HttpCreateServerSession");
    if ((err = HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &t->queue)))
        return fail("HttpCreateRequestQueue");
    if ((err = HttpCreateUrlGroup(t->session, &t->group, 0)))
        return fail("HttpCreateUrlGroup");
    t->authSchemes = HTTP_AUTH_ENABLE_NEGOTIATE | HTTP_AUTH_ENABLE_NTLM;
    // The service key of the host's HTTP principal, as the web server takes it.
    char keytab[4096] = "";
    ProfileGetPath("http", "keytab", keytab, sizeof keytab);
    HttpServerAuthenticationInfo auth{};
    auth.present = 1;
    auth.authSchemes = t->authSchemes;
    auth.exFlags = HTTP_AUTH_EX_FLAG_ENABLE_KERBEROS_CREDENTIAL_CACHING | HTTP_AUTH_EX_FLAG_CAPTURE_CREDENTIAL;
    auth.disableNtlmCredentialCaching = 0;
    auth.keytab = keytab;
    if ((err = HttpSetUrlGroupProperty(t->group, HttpServerAuthenticationProperty, &auth, sizeof auth)))
        return fail("HttpSetUrlGroupProperty1");
    HttpBindingInfo bind{};
    bind.present = 1;
    bind.queue = t->queue;
    if ((err = HttpSetUrlGroupProperty(t->group, HttpServerBindingProperty, &bind, sizeof bind)))
        return fail("HttpSetUrlGroupProperty2");
    t->acceptAll = ProfileGetBool("mwtp", "acceptAll");
    return t;
}

extern "C" int Mwtp2AddUrl(Mwtp2Transport* t, const char* host, int port, int tls, uint64_t context,
                           uint32_t* error)
{
    if (error)
        *error = HTTPAPI_ERROR_INVALID_HANDLE;
    if (!t)
        return 0;
    char url[300];
    if (host && *host)
        snprintf(url, sizeof url, "http%s://%s:%d/", tls ? "s" : "", host, port);
    else
        snprintf(url, sizeof url, "http%s://*:%d/", tls ? "s" : "", port);
    uint32_t err = HttpAddUrlToUrlGroup(t->group, url, context, 0);
    if (error)
        *error = err;
    if (err == HTTPAPI_ERROR_NOT_FOUND && tls) {
        // Expected on every server without a certificate: TLS is simply not offered.
        LogPrintf("MWTP/2.0: no TLS on port %d ([http] names no certificate)", port);
        return 0;
    }
    // A port another program holds: the caller says so in plain words, naming the holder.
    if (err == HTTPAPI_ERROR_SHARING_VIOLATION)
        return 0;
    if (err) {
        LogPrintf("HttpAddUrlToUrlGroup(%s): %u", url, (unsigned)err);
        return 0;
    }
    return 1;
}

extern "C" int Mwtp2StartThread(Mwtp2Transport* t)
{
    if (!t)
        return 0;
    t->running = 1;
    try {
        t->thread = std::thread(Mwtp2RequestThread, t);
    } catch (...) {
        t->running = 0;
        return 0;
    }
    return 1;
}

extern "C" int Mwtp2Stop(Mwtp2Transport* t)
{
    if (!t)
        return 0;
    t->running = 0;
    // The pending receive ends with "aborted"; a job being watched ends its watch.
    HttpShutdownRequestQueue(t->queue);
    if (t->thread.joinable())
        t->thread.join();
    {
        // Requests under way end: a watched job at its next tick, a body or a login
        // wait when it is over.
        std::unique_lock<std::mutex> g(t->workLock);
        t->workDone.wait(g, [t] { return t->workers == 0; });
    }
    HttpCloseUrlGroup(t->group);
    HttpCloseRequestQueue(t->queue);
    HttpCloseServerSession(t->session);
    HttpApiTerm();
    delete t;
    return 1;
}
