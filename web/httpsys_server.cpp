// The web server of serverType 1 profiles on the request layer; see httpsys_server.h.
// A few request threads answer the requests of these profiles from one queue.
#include "web/httpsys_server.h"

#include "web/http_reader.h"
#include "web/http_run.h"
#include "web/httputil.h"
#include "log.h"
#include "net/mimetype.h"
#include "profile.h"
#include "strutil.h"
#include "vfolder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// One web server on the request layer: the session, URL group and queue made by HttpSysStart, the
// request threads, and whether they run.
struct HttpSysState {
    HttpServerSessionId session = 0;
    HttpUrlGroupId group = 0;
    HttpQueueHandle queue = 0;
    // The NTLM bit goes to the layer as a property only; the 401 challenge sent from here names
    // Negotiate alone.
    uint32_t authSchemes = HTTP_AUTH_ENABLE_NEGOTIATE | HTTP_AUTH_ENABLE_NTLM;
    std::vector<std::thread> threads;
    bool running = false;
};

namespace {

// How many threads take requests from the one queue.
const int kRequestThreads = 4;
HttpSysAdFileFn g_adFile = nullptr;

// The largest request body taken for a program (128 MiB).
const uint64_t kBodyMax = 134217728;

// The state the hook functions work on, set by HookStart and cleared by HookStop.
HttpSysState* g_server = nullptr;  // of the web server's hooks
// Reason phrases of answers to programs and files: the job protocol's table, handed in
// by the server start (its room is above this one).
HttpSysStatusTextFn g_programReason = HttpStatusText;

// The response headers a program may set, with the spelling that is sent whatever case the program
// used.
const char* const kResponseHeaders[] = {
    "Cache-Control",    "Connection",       "Date",          "Keep-Alive",    "Pragma",
    "Trailer",          "Transfer-Encoding", "Upgrade",      "Via",           "Warning",
    "Allow",            "Content-Length",   "Content-Type",  "Content-Encoding", "Content-Language",
    "Content-Location", "Content-Md5",      "Content-Range", "Expires",       "Last-Modified",
    "Accept-Ranges",    "Age",              "Etag",          "Location",      "Proxy-Authenticate",
    "Retry-After",      "Server",           "Set-Cookie",    "Vary",          "WWW-Authenticate",
};

void SetText(CgiVars* vars, const char* name, const char* value)
{
    NameValueSet(vars, name, value, 0);
}

std::string PeerText(const HttpRequest* r)
{
    char text[64] = "";
    AddrToText(text, sizeof text, &r->remoteAddress);
    return text;
}

// Sends a response with that reason phrase and writes its http.log line; 1 when it left.
int Send(HttpSysState* s, const HttpRequest* r, int status, const char* reason,
         std::vector<HttpResponseHeader>& headers, const HttpDataChunk* chunk)
{
    // Every answer sent through here carries the server's name; the caller's vector grows by this
    // header.
    headers.push_back({"Server", HTTP_SERVER_NAME});
    HttpResponse resp{};
    resp.statusCode = (uint16_t)status;
    resp.reason = reason;
    resp.headerCount = (uint32_t)headers.size();
    resp.headers = headers.data();
    resp.chunkCount = chunk ? 1 : 0;
    resp.chunks = chunk;
    uint32_t e = HttpSendHttpResponse(s->queue, r->requestId, 0, &resp, nullptr, nullptr, nullptr, 0, nullptr,
                                      nullptr);
    if (e) {
        LogPrintf("HttpSendHttpResponse(%u): %u", (unsigned)status, e);
        return 0;
    }
    HttpSysLog(r, status, "%s", "");
    return 1;
}

// Reads the request body whole; 0, or the status to answer.
int ReadBody(HttpSysState* s, const HttpRequest* r, std::string& body)
{
    const char* length = HttpRequestHeaderValue(r, "Content-Length");
    // A declared length over 128 MiB is refused before any body is read; a chunked body is checked
    // while it is read.
    if (length && strtoull(length, nullptr, 10) > kBodyMax)
        return 400;
    if (!(r->flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS))
        return 0;
    char piece[65536];
    for (;;) {
        // Pieces of up to 64 KiB are appended until the layer reports the end of the body.
        uint32_t got = 0;
        uint32_t e = HttpReceiveRequestEntityBody(s->queue, r->requestId, 0, piece, sizeof piece, &got, nullptr);
        if (e == HTTPAPI_ERROR_HANDLE_EOF)
            return 0;
        if (e) {
            HttpSysLog(r, 0, "error: HttpReceiveRequestEntityBody: %u", e);
            return 0;
        }
        // A chunked body has no length to check in advance.
        if (body.size() + got > kBodyMax)
            return 400;
        body.append(piece, got);
    }
}

bool CaseIs(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// The answer to a program's output: status and header lines up to the first empty line,
// then the body.
int AnswerOutput(HttpSysState* s, const HttpRequest* r, const char* data, size_t length)
{
    // Status stays 200 unless a status line in the output names one.
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t pos = 0;
    while (pos < length) {
        // The head is cut into lines at '\n' with a trailing '\r' removed; the first empty line
        // ends the head, and pos then points at the body.
        const char* nl = (const char*)memchr(data + pos, '\n', length - pos);
        size_t end = nl ? (size_t)(nl - data) : length;
        std::string line(data + pos, end - pos);
        pos = nl ? end + 1 : length;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        // Over-long header lines are cut to 259 characters.
        if (line.size() > 259)
            line.resize(259);
        // The name ends at the first blank or colon: "Status: 302 Found" gives "Status" and "302
        // Found", and "HTTP/1.1 404 Not Found" gives "HTTP/1.1" and "404 Not Found".
        size_t cut = line.find_first_of(" \t:");
        std::string word = line.substr(0, cut);
        std::string rest = cut == std::string::npos ? "" : line.substr(cut + 1);
        size_t a = rest.find_first_not_of(" \t");
        rest = a == std::string::npos ? "" : rest.substr(a);
        if (CaseIs(word, "status") || CaseIs(word, "http/1.0") || CaseIs(word, "http/1.1")) {
            // atoi reads only the leading number; a value outside 100 to 999 leaves the status as
            // it was.
            int n = atoi(rest.c_str());
            if (n >= 100 && n <= 999)
                status = n;
            continue;
        }
        // The name is kept only when it is in the table or is Content-Disposition, in the table's
        // spelling.
        const char* known = nullptr;
        for (const char* h : kResponseHeaders)
            if (CaseIs(word, h))
                known = h;
        if (CaseIs(word, "Content-Disposition"))
            known = "Content-Disposition";
        // The server counts the length and sends its own Server and Date.
        if (!known || CaseIs(word, "Content-Length") || CaseIs(word, "Server") || CaseIs(word, "Date"))
            continue;
        // WWW-Authenticate and Set-Cookie may come more than once; the others replace.
        bool repeat = CaseIs(word, "WWW-Authenticate") || CaseIs(word, "Set-Cookie");
        bool replaced = false;
        // Other names replace an earlier value in place, so the header keeps the position it first
        // had.
        if (!repeat)
            for (auto& h : headers)
                if (h.first == known) {
                    h.second = rest;
                    replaced = true;
                }
        if (!replaced)
            headers.emplace_back(known, rest);
    }
    // The list points into the strings of headers, which lives until the response has been sent.
    std::vector<HttpResponseHeader> list;
    bool haveType = false;
    for (auto& h : headers) {
        list.push_back({h.first.c_str(), h.second.c_str()});
        haveType = haveType || h.first == "Content-Type";
    }
    // Output without a Content-Type is sent as text/plain.
    if (!haveType)
        list.push_back({"Content-Type", "text/plain"});
    char date[64];
    HttpFormatNow(date, sizeof date);
    list.push_back({"Date", date});
    HttpDataChunk chunk{};
    chunk.type = HttpDataChunkFromMemory;
    // The body is whatever follows the empty line; output with no body sends no chunk.
    chunk.buffer = data + pos;
    chunk.bufferLength = length - pos;
    Send(s, r, status, g_programReason(status), list, chunk.bufferLength ? &chunk : nullptr);
    return status;
}

void ServeRequest(HttpSysState* s, const HttpRun& run, const HttpRequest* r);

void HttpSysRequestThread(HttpSysState* s, std::shared_ptr<HttpRun> run)
{
    setpriority(PRIO_PROCESS, 0, kHttpNice);
    // uint64_t elements keep the buffer aligned for the HttpRequest record at its start; 2048
    // elements give the 16 KiB of the classic API.
    std::vector<uint64_t> buffer(16384 / sizeof(uint64_t));
    for (;;) {
        uint32_t need = 0;
        HttpRequest* r = (HttpRequest*)buffer.data();
        uint32_t e = HttpReceiveHttpRequest(s->queue, 0, 0, r, (uint32_t)(buffer.size() * sizeof(uint64_t)), &need,
                                            nullptr);
        if (e == HTTPAPI_ERROR_MORE_DATA) {
            // A head near the 16 KiB limit with the record around it: taken with a
            // larger buffer instead of ending the thread.
            buffer.resize(need / sizeof(uint64_t) + 1);
            continue;
        }
        // The end of the queue from HttpSysStop ends the thread.
        if (e == HTTPAPI_ERROR_OPERATION_ABORTED || e == HTTPAPI_ERROR_INVALID_HANDLE)
            break;
        if (e) {
            LogPrintf("HttpReceiveHttpRequest: %u", e);
            break;
        }
        // The URL context is the profile index given to HttpSysAddUrl; a number outside the
        // profiles, or no run, is answered 500.
        if (r->urlContext >= HTTP_PROFILE_COUNT || !run) {
            HttpSysSendStatus(s, r, 500);
            continue;
        }
        ServeRequest(s, *run, r);
    }
}

bool HasDotDot(const std::string& url)
{
    // Slashes on both sides catch "..", "../x", "a/.." and "a/../b" alike, while a name like
    // "a..b" passes.
    std::string u = "/" + url + "/";
    return u.find("/../") != std::string::npos;
}

bool ExistsBeneath(int dirFd, const std::string& rest)
{
    return HttpRegularBeneath(dirFd, rest.c_str());
}

void ServeRequest(HttpSysState* s, const HttpRun& run, const HttpRequest* r)
{
    // Each pass of the loop below serves url; a rewrite or an error document replaces url and
    // starts again. The flags rewritten and errorDocument allow each once, so there are at most
    // three passes.
    int index = (int)r->urlContext;
    const HttpProfile& p = run.profiles[index];
    std::string root = p.root;
    std::string htaccess = root + ".htaccess";
    bool haveHtaccess = access(htaccess.c_str(), F_OK) == 0;
    std::string url = r->rawUrl;
    int reportStatus = 200;
    bool errorDocument = false, rewritten = false;
    std::string peer = PeerText(r);

    for (;;) {
        // A profile that does not accept all callers answers only local addresses.
        if (!p.acceptAll && !IsLocalAddress(&r->remoteAddress)) {
            HttpSysSendStatus(s, r, 403);
            return;
        }
        if (!rewritten && haveHtaccess) {
            rewritten = true;
            char result[1024];
            if (HtaccessRewrite(htaccess.c_str(), url.c_str(), result, sizeof result) && url != result) {
                url = result;
                continue;
            }
        }
        // Authentication.
        int authStatus = -1;
        if (!errorDocument && p.requLogin && r->auth.present) {
            authStatus = (int)r->auth.status;
            // With requLogin 2, an anonymous caller gets 401 with the Negotiate challenge and a
            // failed one gets 403, or the .htaccess 403 document served instead.
            if (p.requLogin == 2 && authStatus == HttpAuthStatusNotAuthenticated) {
                HttpSysSendStatus(s, r, 401);
                return;
            }
            if (p.requLogin == 2 && authStatus == HttpAuthStatusFailure) {
                char doc[1024];
                if (haveHtaccess && HtaccessErrorDocument(htaccess.c_str(), 403, doc, sizeof doc)) {
                    url = doc;
                    reportStatus = 403;
                    errorDocument = true;
                    continue;
                }
                HttpSysSendStatus(s, r, 403);
                return;
            }
        }
        CgiVars vars;
        NameValueInit(&vars);
        struct Freer {
            CgiVars* v;
            ~Freer() { NameValueFree(v); }
        } freer{&vars};
        std::string path = url;
        // A fragment is cut first, then the query, so "/a.php?x=1#top" gives path "/a.php" and
        // query "x=1".
        size_t hash = path.rfind('#');
        if (hash != std::string::npos)
            path.resize(hash);
        size_t q = path.find('?');
        std::string query;
        if (q != std::string::npos) {
            query = path.substr(q + 1);
            path.resize(q);
        }
        // The program's variables; a static file needs none.
        auto fillVars = [&] {
            // The caller's names go to the program only after a successful authentication on a
            // profile that asks for login, and never to an error document.
            if (r->auth.present && r->auth.status == HttpAuthStatusSuccess && !errorDocument && p.requLogin) {
                SetText(&vars, "AUTH_NAME", std::string(r->auth.account).substr(0, 127).c_str());
                if (r->auth.domain[0])
                    SetText(&vars, "AUTH_DOMAIN", std::string(r->auth.domain).substr(0, 127).c_str());
                // No account SIDs here: the Kerberos principal stands for the account.
                SetText(&vars, "AUTH_SID", std::string(r->auth.principal).substr(0, 127).c_str());
            }
            if (authStatus >= 0)
                NameValueSetInt(&vars, "AUTH_STATUS", authStatus);
            NameValueSetInt(&vars, "AUTH_TYPE", p.requLogin);
            if (q != std::string::npos) {
                char replaced[4096];
                // The query is copied into a fixed buffer, so more than 4095 characters are cut.
                snprintf(replaced, sizeof replaced, "%s", query.c_str());
                VirtualPathReplaceAll(replaced, sizeof replaced);
                SetText(&vars, "QUERY_STRING", replaced);
            } else {
                // No '?' in the URL sets QUERY_STRING with a null value instead of an empty text.
                NameValueSet(&vars, "QUERY_STRING", nullptr, 0);
            }
            SetText(&vars, "REMOTE_ADDR", peer.c_str());
            SetText(&vars, "REQUEST_METHOD", HttpVerbName(r->verb));
            SetText(&vars, "GATEWAY_INTERFACE", "CGI/1.1");
            SetText(&vars, "SERVER_PROTOCOL", "HTTP/1.1");
            SetText(&vars, "SERVER_SOFTWARE", "ORVABOX/3.0.15");
            CgiMapPathVars(&vars);
        };

        // The file: beneath a virtual folder or the document root, never outside.
        if (HasDotDot(path)) {
            HttpSysSendStatus(s, r, 403);
            return;
        }
        int bad = HttpCheckUrlPath(path.c_str());
        if (bad) {
            HttpSysSendStatus(s, r, bad);
            return;
        }
        std::string base, rest;
        bool spool = false;
        // The first row whose prefix begins the path (any case) serves it from the folder its
        // profile key names; files in every folder but /cgi-bin/ are only sent, never run.
        for (const VirtualFolder& row : VirtualFolderTable) {
            size_t n = strlen(row.prefix);
            if (strncasecmp(path.c_str(), row.prefix, n) != 0)
                continue;
            char folder[4096] = "";
            ProfileGetPath(row.section, row.key, folder, sizeof folder);
            if (!folder[0]) {
                LogPrintf("error: %s/%s not specified", row.section, row.key);
                HttpSysSendStatus(s, r, 404);
                return;
            }
            base = folder;
            if (base.back() != '/')
                base += '/';
            rest = path.substr(n);
            spool = strcmp(row.prefix, "/cgi-bin/") != 0;
            break;
        }
        int baseFd = -1;
        bool ownFd = false;
        // A path no folder takes is served from the profile's document root, through the
        // descriptor the run holds for it when there is one.
        if (base.empty()) {
            base = root;
            rest = path.substr(1);
            baseFd = run.rootFd[index];
        }
        // A folder, or a root without a held descriptor, is opened here and closed by baseCloser
        // when the pass ends.
        if (baseFd < 0) {
            baseFd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ownFd = true;
        }
        struct FdCloser {
            int fd;
            bool own;
            ~FdCloser()
            {
                if (own && fd >= 0)
                    close(fd);
            }
        } baseCloser{baseFd, ownFd};
        // The rest must be relative to the base; a directory gets its index.html, so "/docs/"
        // looks for "docs/index.html".
        while (!rest.empty() && rest[0] == '/')
            rest.erase(0, 1);
        if (rest.empty() || rest.back() == '/')
            rest += "index.html";
        size_t slash = rest.rfind('/');
        size_t dot = rest.rfind('.');
        // A dot counts only after the last slash: "a.b/c" has no extension, "a/c.php" has ".php".
        bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        // A static file is opened once: the descriptor that shows it exists is sent.
        // Programs are only looked at (they may be executable without being readable).
        std::string firstExt = hasExt ? rest.substr(dot) : "";
        bool program = !spool && (CaseIs(firstExt, ".php") || CaseIs(firstExt, ".exe"));
        int fd = -1;
        struct stat st;
        struct FileCloser {
            int& fd;
            ~FileCloser()
            {
                if (fd >= 0)
                    close(fd);
            }
        } fileCloser{fd};
        bool found;
        if (program) {
            found = ExistsBeneath(baseFd, rest);
        } else {
            fd = HttpOpenBeneath(baseFd, rest.c_str(), O_RDONLY | O_NONBLOCK);
            // O_NONBLOCK keeps a FIFO from blocking the open; anything not a regular file is
            // treated as not there.
            if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                close(fd);
                fd = -1;
            }
            // A file that is there but cannot be read is answered 500 below.
            found = fd >= 0 || ExistsBeneath(baseFd, rest);
        }
        // A missing "page.html" is looked for as "page.php", then "page.exe", outside the spool
        // folders only.
        if (!found && hasExt && !spool) {
            for (const char* ext : {".php", ".exe"}) {
                std::string candidate = rest.substr(0, dot) + ext;
                if (ExistsBeneath(baseFd, candidate)) {
                    rest = candidate;
                    found = true;
                    break;
                }
            }
        }
        // The extension is taken again because the fallback may have changed rest.
        dot = rest.rfind('.');
        std::string ext = hasExt ? rest.substr(dot) : "";
        // Database page sources hold SQL and connection details: never sent as files.
        bool pageSource = CaseIs(ext, ".dbhtml") || CaseIs(ext, ".dbxml") || CaseIs(ext, ".dbxsl") ||
                          CaseIs(ext, ".dbrdf");
        // Database page sources are answered like missing files, even when they exist.
        if (!found || pageSource) {
            char doc[1024];
            if (!errorDocument && haveHtaccess && HtaccessErrorDocument(htaccess.c_str(), 404, doc, sizeof doc)) {
                url = doc;
                reportStatus = 404;
                errorDocument = true;
                continue;
            }
            HttpSysSendStatus(s, r, 404);
            return;
        }
        // The full path names the file for the program and picks the MIME type of a static file.
        std::string full = base + rest;
        if (!spool && CaseIs(ext, ".php")) {
            fillVars();
            // REDIRECT_STATUS is 200, or 403 or 404 when this pass serves an .htaccess error
            // document.
            NameValueSetInt(&vars, "REDIRECT_STATUS", reportStatus);
            char php[4096] = "";
            ProfileGetString("http", "php-cgi", php, sizeof php);
            if (!php[0]) {
                HttpSysSendStatus(s, r, 500);
                return;
            }
            SetText(&vars, "SCRIPT_FILENAME", full.c_str());
            char dsn[128] = "";
            // The profile's own dsn wins; otherwise the [odbc] dsn is read, at most 63 characters.
            if (p.dsn[0])
                snprintf(dsn, sizeof dsn, "%s", p.dsn);
            else
                ProfileGetString("odbc", "dsn", dsn, 64);
            if (dsn[0])
                SetText(&vars, "PDO_DSN", (std::string("odbc:") + dsn).c_str());
            char adFile[4096] = "";
            // adProfile is stored one higher than the index, so 0 means the [ad] standard entry is
            // used.
            int adProfile = p.adProfile ? (int)p.adProfile - 1 : ProfileGetInt("ad", "standard");
            if (g_adFile && g_adFile(adProfile, adFile, sizeof adFile) && adFile[0])
                SetText(&vars, "PDO_AD", (std::string("sqlite:") + adFile).c_str());
            char cgiBin[4096] = "";
            ProfileGetPath("http", "cgi-bin", cgiBin, sizeof cgiBin);
            SetText(&vars, "CGI-BIN", cgiBin);
            SetText(&vars, "OBP_FILENAME", ProfileGetFileName());
            HttpSysCgiRun(s, r, &vars, php);
            return;
        }
        if (!spool && CaseIs(ext, ".exe")) {
            fillVars();
            SetText(&vars, "OBP_FILENAME", ProfileGetFileName());
            HttpSysCgiRun(s, r, &vars, full.c_str());
            return;
        }
        // A static file (found as a name only when it was not there at first).
        if (fd < 0) {
            fd = HttpOpenBeneath(baseFd, rest.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            HttpSysSendStatus(s, r, 500);
            return;
        }
        // The modification time in 100-nanosecond ticks counted from 1601 (the Windows file-time
        // scale): seconds since 1970 plus 11644473600, times 10000000.
        uint64_t modified = ((uint64_t)st.st_mtim.tv_sec + 11644473600ull) * 10000000ull;
        if (const char* since = HttpRequestHeaderValue(r, "If-Modified-Since")) {
            uint64_t t = HttpParseDate(since);
            // A file not changed since the client's date is answered 304; a date that does not
            // parse gives 0 and the file is sent.
            if (t && modified <= t) {
                HttpSysSendStatus(s, r, 304);
                return;
            }
        }
        char lastModified[64], expires[64];
        HttpFormatFileTime(modified, lastModified, sizeof lastModified);
        // Expires is one day (86400 s) from now, on the same scale.
        uint64_t later = ((uint64_t)time(nullptr) + 86400 + 11644473600ull) * 10000000ull;
        HttpFormatFileTime(later, expires, sizeof expires);
        std::vector<HttpResponseHeader> headers = {
            {"Content-Type", MimeTypeOfFile(full.c_str(), "text/plain")},
            {"Last-Modified", lastModified},
            {"Expires", expires},
        };
        // The chunk sends the whole file from the descriptor found above, which fileCloser closes
        // once the send is done.
        HttpDataChunk chunk{};
        chunk.type = HttpDataChunkFromFileHandle;
        chunk.fd = fd;
        chunk.startingOffset = 0;
        chunk.length = HTTP_BYTE_RANGE_TO_EOF;
        headers.push_back({"Server", HTTP_SERVER_NAME});
        HttpResponse resp{};
        resp.statusCode = 200;
        resp.reason = g_programReason(200);
        resp.headerCount = (uint32_t)headers.size();
        resp.headers = headers.data();
        resp.chunkCount = 1;
        resp.chunks = &chunk;
        uint32_t e = HttpSendHttpResponse(s->queue, r->requestId, 0, &resp, nullptr, nullptr, nullptr, 0, nullptr,
                                          nullptr);
        if (e)
            printf("HttpSendHttpResponse(200): %u\n", e);
        HttpSysLog(r, 200, "%s", "");
        return;
    }
}

int HookStart(void)
{
    // The hooks keep one server at a time in g_server; the others do nothing until HookStart
    // succeeded.
    g_server = HttpSysStart();
    return g_server ? 1 : 0;
}

int HookAddUrl(const char* host, uint32_t port, uint32_t usessl, uint32_t context)
{
    return g_server ? HttpSysAddUrl(g_server, host, port, usessl, context) : 0;
}

int HookStartThread(void)
{
    return g_server ? HttpSysStartThread(g_server) : 0;
}

void HookStop(void)
{
    // HttpSysStop returns at once for a null state, so a stop without a start is harmless.
    HttpSysStop(g_server);
    g_server = nullptr;
}

const HttpSysServer kHooks = {HookStart, HookAddUrl, HookStartThread, HookStop};

}  // namespace

void HttpSysSetAdFile(HttpSysAdFileFn fn)
{
    g_adFile = fn;
}

void HttpSysSetStatusText(HttpSysStatusTextFn fn)
{
    // NULL restores the standard reason phrases.
    g_programReason = fn ? fn : HttpStatusText;
}

const HttpSysServer* HttpSysServerHooks(void)
{
    return &kHooks;
}

HttpSysState* HttpSysStart(void)
{
    if (!HttpApiInit())
        return nullptr;
    HttpSysState* s = new HttpSysState;
    uint32_t e;
    bool initialized = false;
    // On any failed step everything made so far is closed, the API use taken by HttpApiInit is
    // ended and the state is freed; the caller gets NULL.
    auto fail = [&](const char* step, uint32_t code) {
        LogPrintf("%s: %u", step, code);
        if (s->group)
            HttpCloseUrlGroup(s->group);
        if (s->queue)
            HttpCloseRequestQueue(s->queue);
        if (s->session)
            HttpCloseServerSession(s->session);
        if (initialized)
            HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
        HttpApiTerm();
        delete s;
        return (HttpSysState*)nullptr;
    };
    // The order matters: the URL group needs the session, and the binding property needs the
    // queue.
    if ((e = HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr)))
        return fail("HttpInitialize", e);
    initialized = true;
    if ((e = HttpCreateServerSession(HTTPAPI_VERSION_2, &s->session, 0)))
        return fail("HttpCreateServerSession", e);
    if ((e = HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &s->queue)))
        return fail("HttpCreateRequestQueue", e);
    if ((e = HttpCreateUrlGroup(s->session, &s->group, 0)))
        return fail("HttpCreateUrlGroup", e);
    char keytab[4096] = "";
    ProfileGetPath("http", "keytab", keytab, sizeof keytab);
    HttpServerAuthenticationInfo auth{};
    auth.present = 1;
    auth.authSchemes = s->authSchemes;
    // With credential caching the layer authenticates a connection once and later requests on it
    // keep that name.
    auth.exFlags = HTTP_AUTH_EX_FLAG_ENABLE_KERBEROS_CREDENTIAL_CACHING | HTTP_AUTH_EX_FLAG_CAPTURE_CREDENTIAL;
    auth.keytab = keytab;
    if ((e = HttpSetUrlGroupProperty(s->group, HttpServerAuthenticationProperty, &auth, sizeof auth)))
        return fail("HttpSetUrlGroupProperty1", e);
    HttpBindingInfo binding{1, s->queue};
    if ((e = HttpSetUrlGroupProperty(s->group, HttpServerBindingProperty, &binding, sizeof binding)))
        return fail("HttpSetUrlGroupProperty2", e);
    return s;
}

int HttpSysAddUrl(HttpSysState* s, const char* host, uint32_t port, uint32_t usessl, uint32_t profileIndex)
{
    char url[512];
    if (host && host[0])
        snprintf(url, sizeof url, "http%s://%s:%d/", usessl ? "s" : "", host, (int)port);
    else
        snprintf(url, sizeof url, "http%s://*:%d/", usessl ? "s" : "", (int)port);
    uint32_t e = HttpAddUrlToUrlGroup(s->group, url, profileIndex, 0);
    // A port another program holds: the web server's start line says so, naming the holder.
    if (e == HTTPAPI_ERROR_SHARING_VIOLATION)
        return 0;
    if (e) {
        LogPrintf("error listening for url '%s': (%u) %s", url, e,
                  e == HTTPAPI_ERROR_ALREADY_EXISTS  ? "the URL is registered already"
                  : e == HTTPAPI_ERROR_ACCESS_DENIED   ? "access denied"
                  : e == HTTPAPI_ERROR_NOT_FOUND       ? "no certificate"
                                                       : "invalid URL");
        return 0;
    }
    return 1;
}

int HttpSysStartThread(HttpSysState* s)
{
    // A second start is refused while threads run.
    if (!s || s->running)
        return 0;
    std::shared_ptr<HttpRun> run = HttpCurrentRun();
    // A few request threads take from the one queue, so a running program or a large
    // file does not hold up every other client; not many more than cores, or a request
    // taken by a thread that is then preempted waits out time slices (8 threads on two
    // cores made the 99th percentile 15 ms where 4 make it 4).
    for (int i = 0; i < kRequestThreads; i++) {
        try {
            // All threads share the run taken once here. A thread that cannot be made stops the
            // loop; the server runs with the threads made so far.
            s->threads.emplace_back(HttpSysRequestThread, s, run);
        } catch (...) {
            break;
        }
    }
    s->running = !s->threads.empty();
    return s->running ? 1 : 0;
}

void HttpSysStop(HttpSysState* s)
{
    if (!s)
        return;
    // The request thread finishes the request it is answering, then its next receive
    // ends with the queue; only then is the record released.
    HttpShutdownRequestQueue(s->queue);
    for (std::thread& t : s->threads)
        t.join();
    HttpCloseUrlGroup(s->group);
    HttpCloseRequestQueue(s->queue);
    HttpCloseServerSession(s->session);
    HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    HttpApiTerm();
    delete s;
}

int HttpSysSendStatus(HttpSysState* s, const HttpRequest* r, int status)
{
    std::vector<HttpResponseHeader> headers;
    // NTLM is never offered, whatever the schemes say.
    if (status == 401 && (s->authSchemes & HTTP_AUTH_ENABLE_NEGOTIATE))
        headers.push_back({"WWW-Authenticate", "Negotiate"});
    return Send(s, r, status, HttpStatusText(status), headers, nullptr);
}

int HttpSysCgiRun(HttpSysState* s, const HttpRequest* r, CgiVars* vars, const char* commandLine)
{
    std::string body;
    // A body over the limit is answered with the status ReadBody gives and the program is not run.
    int status = ReadBody(s, r, body);
    if (status) {
        HttpSysSendStatus(s, r, status);
        return status;
    }
    // The request header variables.
    static const struct {
        const char* header;
        const char* variable;
    } kHeaderVars[] = {
        {"Content-Length", "CONTENT_LENGTH"},
        {"Content-Type", "CONTENT_TYPE"},
        {"If-Modified-Since", "HTTP_IF_MODIFIED_SINCE"},
        {"Cookie", "HTTP_COOKIE"},
        {"Connection", "HTTP_CONNECTION"},
        {"Referer", "HTTP_REFERER"},
        {"Host", "HTTP_HOST"},
        {"User-Agent", "HTTP_USER_AGENT"},
        {"Accept", "HTTP_ACCEPT"},
        {"Accept-Charset", "HTTP_ACCEPT_CHARSET"},
        {"Accept-Encoding", "HTTP_ACCEPT_ENCODING"},
        {"Accept-Language", "HTTP_ACCEPT_LANGUAGE"},
    };
    for (const auto& h : kHeaderVars)
        if (const char* v = HttpRequestHeaderValue(r, h.header))
            SetText(vars, h.variable, std::string(v).substr(0, 4095).c_str());
    // A chunked body arrives without a length; the program learns the one it got.
    if (!HttpRequestHeaderValue(r, "Content-Length") && !body.empty())
        NameValueSetInt(vars, "CONTENT_LENGTH", (int64_t)body.size());
    ByteBuffer out;
    BufInit(&out);
    const char* argv[2] = {commandLine, nullptr};
    // Only a 200 from running the program makes its output the answer; any other status is sent as
    // a plain status answer.
    status = CgiCollectOutput(vars, argv, body.data(), body.size(), &out, 0);
    if (status != 200) {
        BufFree(&out);
        HttpSysSendStatus(s, r, status);
        return status;
    }
    status = AnswerOutput(s, r, (const char*)out.data, out.used);
    BufFree(&out);
    return status;
}

void HttpSysLog(const HttpRequest* r, int status, const char* format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // A status of 0 logs the message alone, without the request's fields.
    if (!status) {
        HttpLogPlain("%s", message);
        return;
    }
    // The URL as the client named it: host (with port) and the path with its query.
    std::string host = r->host[0] ? r->host : "";
    // A Host without a port, or a bare bracketed IPv6 address, gets the local port: "example.org"
    // becomes "example.org:8668", while "example.org:80" stays.
    if (host.find(':') == std::string::npos || (host[0] == '[' && host.back() == ']'))
        host += ":" + std::to_string(r->localPort);
    HttpLog(PeerText(r).c_str(), "%d %s %s%s%s%s", status, HttpVerbName(r->verb), host.c_str(), r->rawUrl,
            message[0] ? " " : "", message);
}
