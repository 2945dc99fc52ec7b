// The own HTTP/1.1 server: a connection's requests are read one after the other
// (keep-alive) by a few workers that wait for ready connections in an epoll set, where
// a connection waits for each request and for the rest of a head or body sent in
// pieces (a TLS connection does its handshake on a thread of its own first); each
// request chooses the host profile and is answered with a static file, a database
// page, a CGI program, PHP or a status.
// Other servers that answer the same way (the SSDP responder) serve their connections
// here too, with a record of what they change (http_conn.h).
#include "web/http_conn.h"

#include "web/dbpage.h"
#include "web/http_run.h"
#include "web/httputil.h"
#include "log.h"
#include "net/listener.h"
#include "net/mimetype.h"
#include "net/netssl.h"
#include "profile.h"
#include "vfolder.h"

#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <new>
#include <sched.h>
#include <sys/epoll.h>
#include <thread>
#include <unordered_set>
#include <vector>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const HttpTimeouts kDefaultTimeouts = {100000, 10000, 100000, 100000, 100000, 30000};
HttpTimeouts g_timeouts = kDefaultTimeouts;
std::atomic<size_t> g_bodyLimit{64u << 20};

// Header lines per request, bytes of a request head (lines: kHttpLineMax).
const int kHeaderCountMax = 100;
const size_t kHeadBytesMax = 65536;
// Files up to this size go out with their head in one send.
const uint64_t kSmallFile = 16384;

// The run of the connection this thread serves (HttpServeFile finds its folders there).
thread_local HttpRun* t_run = nullptr;

int SendFlags(int sock, SSL* tls, const void* data, size_t length, int flags)
{
    const char* p = (const char*)data;
    int64_t deadline = HttpNowMs() + g_timeouts.send;
    while (length > 0) {
        short want = POLLOUT;
        if (tls) {
            ERR_clear_error();
            int chunk = length > (1u << 30) ? (1 << 30) : (int)length;
            int r = SSL_write(tls, p, chunk);
            if (r > 0) {
                p += r;
                length -= (size_t)r;
                deadline = HttpNowMs() + g_timeouts.send;
                continue;
            }
            int e = SSL_get_error(tls, r);
            if (e == SSL_ERROR_WANT_READ)
                want = POLLIN;
            else if (e != SSL_ERROR_WANT_WRITE)
                return -1;
        } else {
            ssize_t r = send(sock, p, length, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
            if (r > 0) {
                p += r;
                length -= (size_t)r;
                deadline = HttpNowMs() + g_timeouts.send;
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return -1;
        }
        int64_t left = deadline - HttpNowMs();
        if (left <= 0)
            return -1;
        pollfd pf{sock, want, 0};
        poll(&pf, 1, (int)left);
    }
    return 0;
}

bool IsSensitiveHeader(const char* name)
{
    return strcasecmp(name, "authorization") == 0 || strcasecmp(name, "proxy-authorization") == 0 ||
           strcasecmp(name, "cookie") == 0;
}

void IdlePriority()
{
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), kHttpNice);
}

void SetText(CgiVars* vars, const char* name, const char* value)
{
    NameValueSet(vars, name, value, 0);
}

HttpFileKind KindOf(const char* ext, int databasePages)
{
    if (!ext)
        return HTTP_KIND_STATIC;
    if (!strcasecmp(ext, ".dbhtml") || !strcasecmp(ext, ".dbxml") || !strcasecmp(ext, ".dbxsl"))
        return databasePages ? HTTP_KIND_DBPAGE : HTTP_KIND_STATIC;
    if (!strcasecmp(ext, ".exe"))
        return HTTP_KIND_CGI;
    if (!strcasecmp(ext, ".php"))
        return HTTP_KIND_PHP;
    return HTTP_KIND_STATIC;
}

// Replacements of a missing name on the web server's hosts.
const HttpReplacement kProfileReplacements[] = {
    {".html", ".dbhtml", HTTP_KIND_DBPAGE}, {".html", ".php", HTTP_KIND_PHP},
    {".xml", ".dbxml", HTTP_KIND_DBPAGE},   {".xsl", ".dbrdf", HTTP_KIND_DBPAGE},
    {".cgi", ".exe", HTTP_KIND_CGI},
};

// PHP pages of a host find its database.
void ProfileProgramVars(const HttpSite* site, CgiVars* vars, int php)
{
    const HttpProfile* profile = (const HttpProfile*)site->context;
    if (!php)
        return;
    char dsn[128] = "";
    if (profile->dsn[0])
        snprintf(dsn, sizeof dsn, "%s", profile->dsn);
    else
        ProfileGetString("odbc", "dsn", dsn, 64);
    if (dsn[0]) {
        std::string pdo = std::string("odbc:") + dsn;
        SetText(vars, "PDO_DSN", pdo.c_str());
    }
}

// A host profile as the site a request is answered from.
void SiteOfProfile(const HttpProfile* profile, HttpSite* site)
{
    *site = HttpSite{};
    site->root = profile->root;
    site->rootFd = -1;
    HttpRun* run = t_run;
    if (run && profile >= run->profiles && profile < run->profiles + HTTP_PROFILE_COUNT)
        site->rootFd = run->rootFd[profile - run->profiles];
    site->errorPages = profile->root;
    site->databasePages = 1;
    site->splitQuery = 1;
    site->phpMissingStatus = 404;
    site->connection = profile->connection;
    site->replacements = kProfileReplacements;
    site->replacementCount = sizeof kProfileReplacements / sizeof kProfileReplacements[0];
    site->context = profile;
    site->programVars = ProfileProgramVars;
}

}  // namespace

void HttpSetBodyLimit(size_t bytes)
{
    g_bodyLimit = bytes ? bytes : (64u << 20);
}

void HttpSetTimeouts(const HttpTimeouts* timeouts)
{
    g_timeouts = timeouts ? *timeouts : kDefaultTimeouts;
}

int HttpSendAll(int sock, SSL* tls, const void* data, size_t length)
{
    return SendFlags(sock, tls, data, length, 0);
}

int HttpSendFd(int sock, SSL* tls, int fd, uint64_t offset, uint64_t count)
{
    if (tls) {
        char block[16384];
        while (count > 0) {
            size_t want = count < sizeof block ? (size_t)count : sizeof block;
            ssize_t got = pread(fd, block, want, (off_t)offset);
            if (got <= 0)
                return -1;
            if (SendFlags(sock, tls, block, (size_t)got, 0) != 0)
                return -1;
            offset += (uint64_t)got;
            count -= (uint64_t)got;
        }
        return 0;
    }
    off_t off = (off_t)offset;
    int64_t deadline = HttpNowMs() + g_timeouts.send;
    while (count > 0) {
        size_t chunk = count > (1u << 30) ? (1u << 30) : (size_t)count;
        ssize_t r = sendfile(sock, fd, &off, chunk);
        if (r > 0) {
            count -= (uint64_t)r;
            deadline = HttpNowMs() + g_timeouts.send;
            continue;
        }
        if (r == 0)
            return -1;  // the file became shorter
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -1;
        int64_t left = deadline - HttpNowMs();
        if (left <= 0)
            return -1;
        pollfd pf{sock, POLLOUT, 0};
        poll(&pf, 1, (int)left);
    }
    return 0;
}

int HttpRangeResolve(HttpRange* range, uint64_t size)
{
    if (!range || (range->first < 0 && range->last < 0))
        return 0;
    if (size == 0)
        return -1;
    uint64_t n = size;
    if (range->first < 0) {
        uint64_t k = (uint64_t)range->last;
        if (k == 0)
            return -1;
        if (k > n)
            k = n;
        range->first = (int64_t)(n - k);
        range->last = (int64_t)(n - 1);
        return 1;
    }
    if ((uint64_t)range->first >= n)
        return -1;
    if (range->last < 0 || (uint64_t)range->last > n - 1)
        range->last = (int64_t)(n - 1);
    if (range->last < range->first)
        range->last = range->first;
    return 1;
}

int HttpServeFile(int sock, SSL* tls, const NetAddress* peer, CgiVars* vars, char* url,
                  const HttpProfile* profile, uint64_t ifModifiedSince, const HttpRange* range,
                  int closeFlag, const char* body, size_t bodyLength)
{
    HttpSite site;
    SiteOfProfile(profile, &site);
    return HttpServeSite(sock, tls, peer, vars, url, &site, ifModifiedSince, range, closeFlag, body,
                         bodyLength);
}

int HttpServeSite(int sock, SSL* tls, const NetAddress* peer, CgiVars* vars, char* url, const HttpSite* site,
                  uint64_t ifModifiedSince, const HttpRange* range, int closeFlag, const char* body,
                  size_t bodyLength)
{
    const char* root = site->root;
    const char* pages = site->errorPages;
    // Looked up from the open root when there is one: no walk down the whole path.
    bool haveHtaccess = site->rootFd >= 0 ? faccessat(site->rootFd, ".htaccess", F_OK, 0) == 0
                                          : access((std::string(root) + ".htaccess").c_str(), F_OK) == 0;
    // Its path only when there is one to read: most answers have none.
    std::string htaccess = haveHtaccess ? std::string(root) + ".htaccess" : std::string();

    // The .htaccess rewrite.
    if (haveHtaccess) {
        char rewritten[260];
        if (HtaccessRewrite(htaccess.c_str(), url, rewritten, sizeof rewritten))
            snprintf(url, 1024, "%s", rewritten);
    }
    // Fragment and query.
    if (char* hash = strrchr(url, '#'))
        *hash = 0;
    char query[4096];
    bool hasQuery = false;
    if (char* q = strchr(url, '?')) {
        *q = 0;
        snprintf(query, sizeof query, "%s", q + 1);
        hasQuery = true;
    }
    // The variables of programs and pages; a static file needs none.
    auto requestVars = [&] {
        if (hasQuery) {
            char replaced[4096];
            memcpy(replaced, query, sizeof query);
            VirtualPathReplaceAll(replaced, sizeof replaced);
            SetText(vars, "QUERY_STRING", replaced);
            if (site->splitQuery)
                QueryStringParse(vars, query);
        } else {
            NameValueSet(vars, "QUERY_STRING", nullptr, 0);
        }
        char peerText[64] = "";
        if (peer)
            AddrToText(peerText, sizeof peerText, peer);
        SetText(vars, "REMOTE_ADDR", peerText);
        CgiMapPathVars(vars);
    };

    // The file: below a virtual folder or the document root.
    int bad = HttpCheckUrlPath(url);
    if (bad)
        return HttpSendError(sock, tls, bad == 404 ? pages : nullptr, bad);
    std::string base, rest;
    bool spool = false;
    for (const VirtualFolder& row : VirtualFolderTable) {
        size_t n = strlen(row.prefix);
        if (strncasecmp(url, row.prefix, n) != 0)
            continue;
        char folder[4096] = "";
        ProfileGetPath(row.section, row.key, folder, sizeof folder);
        if (!folder[0]) {
            LogPrintf("error: %s/%s not specified", row.section, row.key);
            return HttpSendError(sock, tls, pages, 404);
        }
        base = folder;
        if (base.back() != '/')
            base += '/';
        rest = url + n;
        // Spool folders hold what callers and mails brought in: never run as programs.
        spool = strcmp(row.prefix, "/cgi-bin/") != 0;
        break;
    }
    int baseFd = -1;
    bool ownBaseFd = false;
    if (base.empty()) {
        base = root;
        rest = url + 1;
        baseFd = site->rootFd;
    }
    if (baseFd < 0) {
        baseFd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ownBaseFd = true;
    }
    struct BaseCloser {
        int fd;
        bool own;
        ~BaseCloser()
        {
            if (own && fd >= 0)
                close(fd);
        }
    } closer{baseFd, ownBaseFd};
    while (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    if (rest.empty() || rest.back() == '/')
        rest += "index.html";
    if (base.size() + rest.size() >= 4096)
        return HttpSendError(sock, tls, pages, 404);

    // The kind of file.
    size_t slash = rest.rfind('/');
    size_t dot = rest.rfind('.');
    bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string ext = hasExt ? rest.substr(dot) : "";
    HttpFileKind kind = spool ? HTTP_KIND_STATIC : KindOf(hasExt ? ext.c_str() : nullptr, site->databasePages);
    int fd = -1;
    struct stat st;
    bool found;
    if (kind == HTTP_KIND_STATIC) {
        fd = HttpOpenBeneath(baseFd, rest.c_str(), O_RDONLY | O_NONBLOCK);
        found = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (fd >= 0 && !found) {
            close(fd);
            fd = -1;
        }
    } else {
        found = HttpRegularBeneath(baseFd, rest.c_str());
    }
    // Replacements of a missing name.
    if (!found && !spool && hasExt) {
        std::string stem = rest.substr(0, dot);
        for (size_t i = 0; i < site->replacementCount; i++) {
            const HttpReplacement& r = site->replacements[i];
            if (strcasecmp(ext.c_str(), r.from) != 0)
                continue;
            std::string candidate = stem + r.to;
            if (base.size() + candidate.size() >= 4096)
                break;
            if (HttpRegularBeneath(baseFd, candidate.c_str())) {
                rest = candidate;
                kind = r.kind;
                found = true;
                break;
            }
        }
    }
    if (!found && site->missing && base == root) {
        int status = site->missing(site, sock, tls, rest.c_str(), closeFlag);
        if (status)
            return status;
    }
    if (!found)
        return HttpSendError(sock, tls, pages, 404);
    std::string path = base + rest;
    if (kind != HTTP_KIND_STATIC)
        requestVars();
    if (kind == HTTP_KIND_PHP)
        SetText(vars, "REDIRECT_STATUS", "200");

    char now[64];
    HttpFormatNow(now, sizeof now);
    const char* connection = closeFlag ? "close" : "keep-alive";
    char charset[64] = "UTF-8";
    auto contentType = [&]() {
        if (haveHtaccess && !HtaccessCharset(htaccess.c_str(), path.c_str(), charset, sizeof charset))
            snprintf(charset, sizeof charset, "UTF-8");
        return std::string("Content-Type: ") + MimeTypeOfFile(path.c_str(), "text/plain") +
               "; charset=" + charset + "\r\n";
    };

    if (kind == HTTP_KIND_STATIC) {
        struct FdCloser {
            int fd;
            ~FdCloser() { close(fd); }
        } fdCloser{fd};
        uint64_t modified = ((uint64_t)st.st_mtim.tv_sec + 11644473600ull) * 10000000ull;
        if (ifModifiedSince && modified <= ifModifiedSince)
            return HttpSendError(sock, tls, pages, 304);
        uint64_t size = (uint64_t)st.st_size;
        HttpRange r = range ? *range : HttpRange{-1, -1};
        int ranged = HttpRangeResolve(&r, size);
        if (ranged < 0)
            return HttpSendError(sock, tls, pages, 416);
        std::string head;
        head.reserve(512);
        head = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        head += "Server: " HTTP_SERVER_NAME "\r\nDate: ";
        head += now;
        head += "\r\n" + contentType();
        uint64_t first = 0, count = size;
        if (ranged) {
            first = (uint64_t)r.first;
            count = (uint64_t)(r.last - r.first + 1);
            head += "Content-Length: " + std::to_string(count) + "\r\nContent-Range: bytes " +
                    std::to_string(first) + "-" + std::to_string((uint64_t)r.last) + "/" +
                    std::to_string(size) + "\r\n";
        } else {
            head += "Content-Length: " + std::to_string(size) + "\r\n";
        }
        char date[64];
        head += std::string("Last-Modified: ") + HttpFormatFileTime(modified, date, sizeof date) + "\r\n";
        uint64_t expires = ((uint64_t)time(nullptr) + 86400 + 11644473600ull) * 10000000ull;
        head += std::string("Expires: ") + HttpFormatFileTime(expires, date, sizeof date) + "\r\n";
        head += std::string("Connection: ") + connection + "\r\n\r\n";
        int status = ranged ? 206 : 200;
        // A small file is read and sent with its head in one call: for a few KiB,
        // sendfile's page splicing costs more than copying the bytes.
        if (count > 0 && count <= kSmallFile) {
            size_t headLength = head.size();
            head.resize(headLength + (size_t)count);
            if (pread(fd, &head[headLength], (size_t)count, (off_t)first) == (ssize_t)count) {
                SendFlags(sock, tls, head.data(), head.size(), 0);
                return status;
            }
            head.resize(headLength);  // changed under us: sent as large files are
        }
        // The head waits for the file's first bytes, so both leave in one packet.
        if (SendFlags(sock, tls, head.data(), head.size(), count ? MSG_MORE : 0) != 0)
            return status;
        if (count)
            HttpSendFd(sock, tls, fd, first, count);
        return status;
    }

    // Pages and programs learn where the profile is.
    SetText(vars, "OBP_FILENAME", ProfileGetFileName());
    if (site->programVars)
        site->programVars(site, vars, kind == HTTP_KIND_PHP);
    if (kind == HTTP_KIND_CGI) {
        const char* argv[2] = {path.c_str(), nullptr};
        return CgiRunProcess(sock, tls, vars, argv, body, bodyLength);
    }
    if (kind == HTTP_KIND_PHP) {
        char php[4096] = "";
        ProfileGetString("http", "php-cgi", php, sizeof php);
        if (!php[0])
            return HttpSendError(sock, tls, pages, site->phpMissingStatus);
        char cgiBin[4096] = "";
        ProfileGetPath("http", "cgi-bin", cgiBin, sizeof cgiBin);
        SetText(vars, "SCRIPT_FILENAME", path.c_str());
        SetText(vars, "AUTH_TYPE", "0");
        SetText(vars, "GATEWAY_INTERFACE", "CGI/1.1");
        SetText(vars, "SERVER_PROTOCOL", "HTTP/1.1");
        SetText(vars, "CGI-BIN", cgiBin);
        SetText(vars, "SERVER_SOFTWARE", "ORVABOX/3.0.15");
        const char* argv[2] = {php, nullptr};
        return CgiRunProcess(sock, tls, vars, argv, body, bodyLength);
    }
    // Database page: the head without its length, which the page's own output decides.
    std::string head = "HTTP/1.1 200 OK\r\nServer: " HTTP_SERVER_NAME "\r\nDate: ";
    head += now;
    head += "\r\n" + contentType();
    head += std::string("Last-Modified: ") + now + "\r\nCache-Control: no-cache\r\n";
    head += std::string("Connection: ") + connection + "\r\n";
    if (SendFlags(sock, tls, head.data(), head.size(), MSG_MORE) != 0)
        return 200;
    RunDbPage(sock, tls, site->connection, vars, path.c_str());
    return 200;
}

namespace {

// The parts of one request besides its variables.
struct Request {
    char method[16];
    char url[1024];
    char urlReceived[1024];
    char host[256];
    HttpRange range;
    uint64_t ifModifiedSince;
    size_t contentLength;
    bool haveLength;
    bool chunked;
    bool haveHost;
    bool closeFlag;
    bool keepAlive;
    bool http10;
};

// ReadHead's answer when a nowait connection has no more of its head yet.
const int kNothingYet = -2;

}  // namespace

// A request head being read: kept with the connection, so that a client that sends it
// slowly waits without a thread between its pieces.
struct HttpHeadState {
    Request rq;
    CgiVars vars{};
    bool started = false;    // rq and vars belong to the request being read
    bool headers = false;    // the request line is in; header lines are read
    int blank = 0;           // empty lines skipped before the request line
    int count = 0;           // header lines read
    size_t headBytes = 0;
    int64_t lineEnd = 0;     // when the line being read, or the body, must be in
    int64_t headEnd = 0;     // when the whole head must be in
    // The body, once the head is in: it arrives in pieces like the head, and the
    // connection waits for each without a thread.
    char* body = nullptr;    // content length + 1 bytes
    size_t bodyGot = 0;
};

namespace {

// A new request's head begins: the request line's wait starts now.
void HeadBegin(HttpHeadState& h)
{
    memset(&h.rq, 0, sizeof h.rq);
    h.rq.range = {-1, -1};
    NameValueFree(&h.vars);
    free(h.body);
    h.body = nullptr;
    h.bodyGot = 0;
    h.started = true;
    h.headers = false;
    h.blank = 0;
    h.count = 0;
    h.headBytes = 0;
    h.lineEnd = HttpNowMs() + g_timeouts.requestLine;
    h.headEnd = 0;
}

// A line's read that found nothing more, or the end of a connection whose wait the
// keeper cut (shut down past the line's deadline): a time-out once the line is late.
int LineResult(int n, const HttpHeadState& h)
{
    if ((n == HTTP_READ_NOTHING || n == NET_CLOSED) && HttpNowMs() >= h.lineEnd)
        return NET_TIMEOUT;
    return n;
}

// Reads on with the request line from where an earlier call stopped; 0 when it is in,
// a status to answer, -1 to close without an answer, or kNothingYet (a nowait reader
// found no more yet).
int ReadRequestLine(HttpReader& c, HttpHeadState& h, int debug)
{
    Request& rq = h.rq;
    int answered = c.answered;
    char line[kHttpLineMax + 2];
    int n;
    for (;;) {
        n = LineResult(HttpReadLine(c, line, sizeof line, h.lineEnd, answered > 0), h);
        // A client may end a body with an extra line end: one empty line is skipped.
        if (n != 0 || answered == 0 || h.blank > 0)
            break;
        h.blank++;
    }
    if (n == HTTP_READ_NOTHING)
        return kNothingYet;
    if (n < 0) {
        if (answered > 0 || n == NET_CLOSED)
            return -1;
        return n == NET_TOOLONG ? 400 : n == NET_TIMEOUT ? 408 : 500;
    }
    if (debug && n > 0)
        LogPrintf("%s", line);
    for (const unsigned char* p = (const unsigned char*)line; *p; p++)
        if (*p < 0x20 && *p != '\t')
            return 400;
    // Request line: method, URL, protocol version.
    const char* sp = strchr(line, ' ');
    size_t mlen = sp ? (size_t)(sp - line) : strlen(line);
    if (mlen >= sizeof rq.method)
        return 405;
    memcpy(rq.method, line, mlen);
    rq.method[mlen] = 0;
    if (strcmp(rq.method, "GET") != 0 && strcmp(rq.method, "POST") != 0)
        return 405;
    if (!sp)
        return 400;  // no URL
    const char* u = sp + 1;
    while (*u == ' ')
        u++;
    size_t ulen = strcspn(u, " ");
    if (ulen == 0 || ulen >= sizeof rq.url)
        return 400;
    memcpy(rq.url, u, ulen);
    rq.url[ulen] = 0;
    memcpy(rq.urlReceived, rq.url, ulen + 1);
    const char* version = u + ulen;
    while (*version == ' ')
        version++;
    rq.http10 = !*version || strcmp(version, "HTTP/1.0") == 0;
    SetText(&h.vars, "REQUEST_METHOD", rq.method);
    SetText(&h.vars, "REQUEST_URL", rq.url);
    h.headers = true;
    h.headEnd = HttpNowMs() + g_timeouts.head;
    h.lineEnd = std::min(HttpNowMs() + g_timeouts.headerLine, h.headEnd);
    return 0;
}

// Reads on with a request's body from where an earlier call stopped; 0 when it is all
// in, 408 when it is late, -1 when the client went, or kNothingYet.
int ReadBody(HttpReader& c, HttpHeadState& h)
{
    size_t want = h.rq.contentLength;
    size_t take = std::min(c.len - c.pos, want - h.bodyGot);
    memcpy(h.body + h.bodyGot, c.buf + c.pos, take);
    c.pos += take;
    h.bodyGot += take;
    while (h.bodyGot < want) {
        int r = LineResult(HttpReaderRaw(c, h.body + h.bodyGot, want - h.bodyGot, h.lineEnd, false), h);
        if (r == HTTP_READ_NOTHING)
            return kNothingYet;
        if (r < 0)
            return r == NET_CLOSED ? -1 : 408;
        h.bodyGot += (size_t)r;
    }
    h.body[want] = 0;
    return 0;
}

// Reads on with the request's head from where an earlier call stopped; 0 when a
// request is ready, a status to answer, -1 to close without an answer, or kNothingYet.
int ReadHead(HttpReader& c, HttpHeadState& h, int debug)
{
    if (h.body)
        return ReadBody(c, h);
    if (!h.headers) {
        int r = ReadRequestLine(c, h, debug);
        if (r != 0)
            return r;
    }
    Request& rq = h.rq;
    CgiVars* vars = &h.vars;
    char line[kHttpLineMax + 2];
    int n;
    static const struct {
        const char* header;
        const char* variable;
    } kHeaders[] = {
        {"referer", "HTTP_REFERER"},
        {"user-agent", "HTTP_USER_AGENT"},
        {"accept", "HTTP_ACCEPT"},
        {"accept-charset", "HTTP_ACCEPT_CHARSET"},
        {"accept-encoding", "HTTP_ACCEPT_ENCODING"},
        {"accept-language", "HTTP_ACCEPT_LANGUAGE"},
        {"content-length", "CONTENT_LENGTH"},
        {"content-type", "CONTENT_TYPE"},
        {"host", "HTTP_HOST"},
        {"connection", "HTTP_CONNECTION"},
        {"cookie", "HTTP_COOKIE"},
    };
    for (;; h.lineEnd = std::min(HttpNowMs() + g_timeouts.headerLine, h.headEnd)) {
        n = LineResult(HttpReadLine(c, line, sizeof line, h.lineEnd, false), h);
        if (n == HTTP_READ_NOTHING)
            return kNothingYet;
        if (n < 0) {
            if (n == NET_CLOSED)
                return -1;
            return n == NET_TOOLONG ? 400 : n == NET_TIMEOUT ? 408 : 500;
        }
        if (n == 0)
            break;
        h.headBytes += (size_t)n;
        if (h.count++ >= kHeaderCountMax || h.headBytes > kHeadBytesMax)
            return 400;
        for (const unsigned char* p = (const unsigned char*)line; *p; p++)
            if (*p < 0x20 && *p != '\t')
                return 400;
        // Folded lines and names with blanks before the colon are refused.
        if (line[0] == ' ' || line[0] == '\t')
            return 400;
        char* colon = strchr(line, ':');
        size_t nameLen = strcspn(line, " \t:");
        if (!colon || line + nameLen != colon || nameLen == 0)
            return 400;
        *colon = 0;
        const char* name = line;
        char* value = colon + 1;
        while (*value == ' ' || *value == '\t')
            value++;
        char* end = value + strlen(value);
        while (end > value && (end[-1] == ' ' || end[-1] == '\t'))
            *--end = 0;
        if (debug)
            LogPrintf("%s: %s", name, IsSensitiveHeader(name) ? "(not logged)" : value);
        for (const auto& k : kHeaders)
            if (strcasecmp(name, k.header) == 0)
                SetText(vars, k.variable, value);
        if (strcasecmp(name, "content-length") == 0) {
            char* w = value;
            size_t wl = strcspn(w, " \t");
            if (wl == 0 || wl > 19)
                return 400;
            size_t v = 0;
            for (size_t i = 0; i < wl; i++) {
                if (w[i] < '0' || w[i] > '9')
                    return 400;
                v = v * 10 + (size_t)(w[i] - '0');
            }
            if (rq.haveLength && v != rq.contentLength)
                return 400;
            rq.haveLength = true;
            rq.contentLength = v;
        } else if (strcasecmp(name, "transfer-encoding") == 0) {
            rq.chunked = true;
        } else if (strcasecmp(name, "host") == 0) {
            if (strlen(value) >= sizeof rq.host || rq.haveHost)
                return 400;
            rq.haveHost = true;
            snprintf(rq.host, sizeof rq.host, "%s", value);
        } else if (strcasecmp(name, "if-modified-since") == 0) {
            rq.ifModifiedSince = HttpParseDate(value);
        } else if (strcasecmp(name, "connection") == 0) {
            // A list of options: "close" and "keep-alive" count wherever they stand.
            std::string v = value;
            char* save = nullptr;
            for (char* t = strtok_r(v.data(), ", \t", &save); t; t = strtok_r(nullptr, ", \t", &save)) {
                if (strcasecmp(t, "close") == 0)
                    rq.closeFlag = true;
                else if (strcasecmp(t, "keep-alive") == 0)
                    rq.keepAlive = true;
            }
        } else if (strcasecmp(name, "range") == 0 && strncasecmp(value, "bytes=", 6) == 0) {
            char rangeText[32];
            snprintf(rangeText, sizeof rangeText, "%s", value + 6);
            rangeText[strcspn(rangeText, ",")] = 0;
            char* dash = strchr(rangeText, '-');
            if (dash) {
                *dash = 0;
                auto num = [](const char* t, int64_t* out) {
                    if (!*t)
                        return true;
                    if (strlen(t) > 18)
                        return false;
                    for (const char* p = t; *p; p++)
                        if (*p < '0' || *p > '9')
                            return false;
                    *out = strtoll(t, nullptr, 10);
                    return true;
                };
                HttpRange r{-1, -1};
                if (num(rangeText, &r.first) && num(dash + 1, &r.last))
                    rq.range = r;
            }
        }
    }
    if (rq.chunked)
        return 501;
    if (rq.contentLength > g_bodyLimit.load())
        return 413;
    if (rq.contentLength == 0)
        return 0;
    h.body = (char*)malloc(rq.contentLength + 1);
    if (!h.body)
        return 413;
    h.bodyGot = 0;
    h.lineEnd = HttpNowMs() + g_timeouts.body;
    return ReadBody(c, h);
}

}  // namespace

namespace {

// Whether the next request on a kept-alive connection has begun in the buffers of this
// side (the reader's or the TLS session's). What only the socket holds is not read for
// it: a client sends its next request after the answer, and a waiting connection that
// has data is ready at once.
bool NextRequestBuffered(HttpReader& c)
{
    if (c.pos < c.len || (c.tls && SSL_pending(c.tls) > 0))
        return true;
    c.pos = c.len = 0;
    return false;
}

void LogAnswer(const HttpConnHooks* hooks, const NetAddress* peer, const char* peerText, int status,
               const char* method, const char* host, const char* url)
{
    char line[2400];
    snprintf(line, sizeof line, "%d %4s %s%s", status, method, host, url);
    hooks->log(hooks->context, peer, peerText, line);
}

}  // namespace

int HttpServeRequests(HttpReader& c, const NetAddress* peer, const HttpConnHooks* hooks)
{
    char peerText[64] = "";
    AddrToText(peerText, sizeof peerText, peer);
    // A server that parks its connections keeps a head read in part with the connection.
    HttpHeadState local;
    HttpHeadState& h = c.head ? *c.head : local;
    bool canPark = hooks->park && c.head;
    auto readHead = [&](bool nowait) {
        c.nowait = nowait;
        int r = ReadHead(c, h, hooks->debug);
        c.nowait = false;
        return r;
    };
    for (int here = 0;; c.answered++, here++) {
        if (!h.started)
            HeadBegin(h);
        Request& rq = h.rq;
        // After an answer of this call nothing of the next request was read: the
        // connection waits for it at once. One that comes back from waiting reads first.
        int status = here > 0 && canPark && !NextRequestBuffered(c) ? kNothingYet : readHead(canPark);
        while (status == kNothingYet) {
            // No more of the head yet: the connection waits without this thread, or reads
            // on what came meanwhile, or waits here when it cannot be parked.
            int parked = hooks->park(hooks->context);
            if (parked == 1)
                return 1;
            status = readHead(parked == 2);
        }
        // The body was read with the head; it is this request's now.
        char* body = h.body;
        h.body = nullptr;
        if (rq.http10 && !rq.keepAlive)
            rq.closeFlag = true;
        if (status == 0) {
            HttpSite site{};
            status = hooks->site(hooks->context, rq.host, peer, &site);
            if (status == 0)
                status = HttpServeSite(c.sock, c.tls, peer, &h.vars, rq.url, &site, rq.ifModifiedSince, &rq.range,
                                       rq.closeFlag, body, rq.contentLength);
            else
                status = HttpSendError(c.sock, c.tls, nullptr, status);
        } else if (status > 0) {
            status = HttpSendError(c.sock, c.tls, nullptr, status);
        }
        free(body);
        NameValueFree(&h.vars);
        h.started = false;
        if (status > 0)
            LogAnswer(hooks, peer, peerText, status, rq.method, rq.host, rq.urlReceived);
        if (status <= 0 || rq.closeFlag || (status != 200 && status != 206 && status != 304) ||
            hooks->stopped(hooks->context))
            break;
    }
    return 0;
}

namespace {

// A connection of the web server, kept on the heap so that it can wait between requests
// without a thread and come back on another.
struct WebConn {
    HttpReader reader;
    std::shared_ptr<HttpRun> run;
    NetAddress peer;
    uint16_t localPort;
    HttpConnHooks hooks;
    bool watched = false;                 // in the epoll set
    uint32_t slot = 0;                    // its slot there (while watched)
    uint32_t serial = 0;                  // ... and its number in the slot
    std::atomic<int64_t> deadline{0};     // while it waits: when it is ended; else 0
    std::atomic<bool> answerLate{false};  // ... with 408 (else closed without a word)
    bool peerShut = false;                // the client shut its side: it sends no more
    HttpHeadState head;                   // the head of its next request, read in part
    // Answered for the last time: its sending side is shut, and what the client still
    // sends is read and dropped until it closes, or for a while (ConnLinger).
    std::atomic<bool> lingering{false};
    int64_t lingerEnd = 0;
    size_t lingered = 0;                  // bytes dropped so far
};

// The host profile of the local port and Host value; 403 without one, or for a peer
// outside the local networks on a profile that does not accept all.
int ProfileSite(void* context, const char* host, const NetAddress* peer, HttpSite* site)
{
    const WebConn* conn = (const WebConn*)context;
    const HttpProfile* chosen = nullptr;
    for (const HttpProfile& p : conn->run->profiles)
        if (p.docroot[0] && p.port == conn->localPort && p.host[0] && strcasecmp(p.host, host) == 0) {
            chosen = &p;
            break;
        }
    if (!chosen)
        for (const HttpProfile& p : conn->run->profiles)
            if (p.docroot[0] && p.port == conn->localPort && !p.host[0]) {
                chosen = &p;
                break;
            }
    if (!chosen || (!chosen->acceptAll && !IsLocalAddress(peer)))
        return 403;
    SiteOfProfile(chosen, site);
    return 0;
}

void ProfileLog(void*, const NetAddress*, const char* peerText, const char* line)
{
    HttpLog(peerText, "%s", line);
}

int RunStopped(void* context)
{
    return ((const WebConn*)context)->run->stopped.load();
}

// ---- connections waiting for their requests ----
// A connection with nothing of its next request yet, or only part of its head or body,
// waits in one epoll set instead of on a thread. A few workers of the web server (one
// per core: with more, a worker is preempted in the middle of a request, which then
// waits out a time slice) wait on that set and each serves a connection that turns
// ready on its own thread, on until it waits again: no hand-over between threads, and
// hundreds of connections never make hundreds of runnable threads. A worker held up by
// a program or a slow client is backed by a new one when ready connections find no
// worker waiting and none gets anywhere.

// The open connections; never destroyed, as the keeper may look at it during the exit.
std::mutex g_connLock;
std::unordered_set<WebConn*>& g_conns = *new std::unordered_set<WebConn*>;
std::condition_variable& g_connsCv = *new std::condition_variable;  // the first one came
std::once_flag g_poolOnce;
int g_epoll = -1;
int g_minWorkers = 2;
const int kMaxWorkers = 1024;
std::atomic<int> g_workers{0};
std::atomic<int> g_waiting{0};        // workers in epoll_wait
std::atomic<uint64_t> g_picked{0};    // connections taken up by workers, ever
// How often the keeper looks for stalled workers and for connections waited too long.
const auto kKeeperTick = std::chrono::milliseconds(20);
const auto kWorkerIdle = std::chrono::seconds(10);

void ConnServe(WebConn* conn);

// A connection stays in the epoll set from its first wait to its end, edge-triggered:
// re-arming it after every request would cost a system call each. So an event may come
// while a worker serves the connection, or after it ended. Each watched connection has
// a slot whose word holds the connection's number in the slot and its state: an event
// for an idle connection makes its worker the server; one for a busy connection is
// left for the server to see when it would wait again; one with an old number is
// dropped. Slots are never freed, so a late event never reads freed memory.
enum : uint64_t { kIdle = 0, kBusy = 1, kPending = 2 };  // kPending: busy, and an event came
struct ConnSlot {
    std::atomic<uint64_t> word{kBusy};  // number << 2 | state
    WebConn* conn = nullptr;            // valid while the number is the connection's
};
const uint32_t kSlotChunk = 1024;
std::atomic<ConnSlot*> g_slotChunks[1u << 14];  // up to 16 M connections at once
std::mutex g_slotLock;
std::vector<uint32_t>& g_freeSlots = *new std::vector<uint32_t>;
uint32_t g_slotCount = 0;

ConnSlot* SlotAt(uint32_t index)
{
    return &g_slotChunks[index / kSlotChunk].load(std::memory_order_acquire)[index % kSlotChunk];
}

// A slot for conn, its number in conn->serial; false when none is to be had.
bool SlotTake(WebConn* conn)
{
    std::lock_guard<std::mutex> g(g_slotLock);
    uint32_t index;
    if (!g_freeSlots.empty()) {
        index = g_freeSlots.back();
        g_freeSlots.pop_back();
    } else {
        if (g_slotCount % kSlotChunk == 0) {
            if (g_slotCount / kSlotChunk >= sizeof g_slotChunks / sizeof g_slotChunks[0])
                return false;
            ConnSlot* chunk = new (std::nothrow) ConnSlot[kSlotChunk];
            if (!chunk)
                return false;
            g_slotChunks[g_slotCount / kSlotChunk].store(chunk, std::memory_order_release);
        }
        index = g_slotCount++;
    }
    ConnSlot* slot = SlotAt(index);
    conn->slot = index;
    conn->serial = (uint32_t)(slot->word.load() >> 2);
    slot->conn = conn;
    return true;
}

// Gives the slot back with a new number, so that events still on their way are dropped.
void SlotGive(WebConn* conn)
{
    ConnSlot* slot = SlotAt(conn->slot);
    slot->word.store((uint64_t)(uint32_t)(conn->serial + 1) << 2 | kBusy);
    std::lock_guard<std::mutex> g(g_slotLock);
    g_freeSlots.push_back(conn->slot);
}

uint64_t SlotWord(const WebConn* conn, uint64_t state)
{
    return (uint64_t)conn->serial << 2 | state;
}

void ConnEnd(WebConn* conn)
{
    {
        std::lock_guard<std::mutex> g(g_connLock);
        g_conns.erase(conn);
    }
    if (conn->watched) {
        epoll_ctl(g_epoll, EPOLL_CTL_DEL, conn->reader.sock, nullptr);
        SlotGive(conn);
    }
    if (conn->reader.tls)
        SslClose(conn->reader.tls);
    close(conn->reader.sock);
    NameValueFree(&conn->head.vars);
    free(conn->head.body);
    delete conn;
    g_httpConnections--;
}

void Worker()
{
    IdlePriority();
    for (;;) {
        epoll_event ev;
        g_waiting++;
        int n = epoll_wait(g_epoll, &ev, 1, (int)std::chrono::milliseconds(kWorkerIdle).count());
        g_waiting--;
        if (n < 0 && errno != EINTR) {
            g_workers--;
            return;
        }
        if (n == 0) {
            int w = g_workers.load();
            while (w > g_minWorkers && !g_workers.compare_exchange_weak(w, w - 1)) {
            }
            if (w > g_minWorkers)
                return;
            continue;
        }
        if (n != 1)
            continue;
        ConnSlot* slot = SlotAt((uint32_t)(ev.data.u64 >> 32));
        uint64_t number = (uint32_t)ev.data.u64;
        uint64_t word = slot->word.load();
        WebConn* conn = nullptr;
        while (word >> 2 == number) {
            uint64_t state = word & 3;
            if (state == kPending)
                break;
            if (slot->word.compare_exchange_weak(word, number << 2 | (state == kIdle ? kBusy : kPending))) {
                if (state == kIdle)
                    conn = slot->conn;
                break;
            }
        }
        if (!conn)
            continue;
        // Seen with the event: what is left is read at once, up to the end.
        if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            conn->peerShut = true;
        conn->deadline = 0;
        g_picked++;
        ConnServe(conn);
    }
}

bool StartWorker()
{
    g_workers++;
    try {
        std::thread(Worker).detach();
        return true;
    } catch (...) {
        g_workers--;
        return false;
    }
}

// Adds a worker when connections are ready, no worker waits and none took one up since
// the last look; ends connections that waited past their deadline by shutting them
// down, which wakes them on a worker that then finds the client gone.
void Keeper()
{
    uint64_t picked = g_picked.load();
    for (;;) {
        {
            // Without connections there is nothing to look after: no ticks.
            std::unique_lock<std::mutex> g(g_connLock);
            g_connsCv.wait(g, [] { return !g_conns.empty(); });
        }
        std::this_thread::sleep_for(kKeeperTick);
        uint64_t now = g_picked.load();
        pollfd p{g_epoll, POLLIN, 0};
        if (g_waiting.load() == 0 && now == picked && g_workers.load() < kMaxWorkers && poll(&p, 1, 0) > 0)
            StartWorker();
        picked = now;
        int64_t ms = HttpNowMs();
        std::lock_guard<std::mutex> g(g_connLock);
        for (WebConn* conn : g_conns) {
            int64_t d = conn->deadline.load();
            if (d != 0 && d <= ms && conn->deadline.compare_exchange_strong(d, 0)) {
                // A client late with its first request or with a head it began is
                // told so (408) by the worker that then finds the end; the answer still
                // has to go out, so only the receiving side is shut.
                shutdown(conn->reader.sock, conn->answerLate.load() ? SHUT_RD : SHUT_RDWR);
            }
        }
    }
}

// The epoll set, the workers and the keeper, made once; false when they cannot be had.
bool PoolReady()
{
    std::call_once(g_poolOnce, [] {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0)
            return;
        cpu_set_t set;
        int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
        g_minWorkers = cores < 1 ? 1 : cores;
        g_epoll = ep;
        try {
            std::thread(Keeper).detach();
        } catch (...) {
            g_epoll = -1;
            close(ep);
            return;
        }
        for (int i = 0; i < g_minWorkers; i++)
            StartWorker();
    });
    return g_epoll >= 0 && g_workers.load() > 0;
}

// The connection waits for its next request, or the rest of its head or body, in the
// epoll set; not once the run has stopped. Against HttpStop, which sets stopped and then waits for
// parking to fall to 0: either the stop sees this connection parking, or the connection
// sees the stop. 1 parked, 2 when bytes or the end came meanwhile (read them), 0 to
// wait on this thread.
int ConnPark(void* context)
{
    WebConn* conn = (WebConn*)context;
    // A client that shut its side sends nothing more, and no event would come for what
    // is left of it: it is read here, where no read waits.
    if (conn->peerShut || !PoolReady())
        return 0;
    // Once armed, the connection may end on a worker, and its run with it.
    std::shared_ptr<HttpRun> run = conn->run;
    run->parking++;
    int parked = 0;
    if (!run->stopped.load()) {
        HttpHeadState& h = conn->head;
        if (!h.started && !conn->lingering)
            HeadBegin(h);
        if (conn->lingering) {
            conn->answerLate = false;
            conn->deadline = conn->lingerEnd;
        } else {
            conn->answerLate = conn->reader.answered == 0 || h.headers;
            conn->deadline = h.lineEnd;
        }
        // Once idle, a worker may take the connection at once: it is not touched here
        // any more.
        if (!conn->watched) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            if (SlotTake(conn)) {
                ev.data.u64 = (uint64_t)conn->slot << 32 | conn->serial;
                ConnSlot* slot = SlotAt(conn->slot);
                conn->watched = true;
                slot->word.store(SlotWord(conn, kIdle));
                if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, conn->reader.sock, &ev) == 0) {
                    parked = 1;
                } else {
                    conn->watched = false;
                    SlotGive(conn);
                }
            }
        } else {
            ConnSlot* slot = SlotAt(conn->slot);
            for (;;) {
                uint64_t busy = SlotWord(conn, kBusy);
                if (slot->word.compare_exchange_strong(busy, SlotWord(conn, kIdle))) {
                    parked = 1;
                    break;
                }
                // An event came while the connection was served: if it brought anything
                // not yet read (or the end), this thread reads on.
                slot->word.store(SlotWord(conn, kBusy));
                char byte;
                ssize_t r = recv(conn->reader.sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    parked = 2;
                    break;
                }
            }
        }
        if (parked != 1)
            conn->deadline = 0;
    }
    run->parking--;
    return parked;
}

// Reads and drops what the client of a closing connection still sends, until it closes
// its side, the time or amount is used up, or the run stops; between reads the
// connection waits in the epoll set.
void ConnLinger(WebConn* conn)
{
    while (NetLingerDrain(conn->reader.sock, &conn->lingered) && HttpNowMs() < conn->lingerEnd) {
        // Parked, it comes back on a worker when the client sends or closes (and is
        // not touched here any more); 2: bytes came meanwhile.
        int parked = ConnPark(conn);
        if (parked == 1)
            return;
        if (parked == 0)
            break;
    }
    ConnEnd(conn);
}

// The last answer is out: closing now, with bytes of the client unread (a pipelined
// request, the rest of a body), would make the kernel reset the connection and drop
// what of the answer it has not sent yet. The sending side is shut instead, and the
// connection lingers until the client closes its side.
void ConnClose(WebConn* conn)
{
    if (conn->reader.tls) {
        SslClose(conn->reader.tls);
        conn->reader.tls = nullptr;
    }
    shutdown(conn->reader.sock, SHUT_WR);
    conn->lingerEnd = HttpNowMs() + NET_LINGER_MS;
    conn->lingering = true;
    ConnLinger(conn);
}

// Serves the connection's requests on this thread until it ends or waits again.
void ConnServe(WebConn* conn)
{
    if (conn->lingering) {
        ConnLinger(conn);
        return;
    }
    t_run = conn->run.get();
    int parked = HttpServeRequests(conn->reader, &conn->peer, &conn->hooks);
    t_run = nullptr;
    if (!parked)
        ConnClose(conn);
}

}  // namespace

int HttpWaitingCount(void)
{
    std::lock_guard<std::mutex> g(g_connLock);
    int n = 0;
    for (WebConn* conn : g_conns)
        n += conn->deadline.load() != 0 && !conn->lingering.load();
    return n;
}

void HttpEndParkedConnections(const HttpRun* run)
{
    std::lock_guard<std::mutex> g(g_connLock);
    for (WebConn* conn : g_conns) {
        if (conn->run.get() != run)
            continue;
        int64_t d = conn->deadline.load();
        if (d != 0 && conn->deadline.compare_exchange_strong(d, 0))
            shutdown(conn->reader.sock, SHUT_RDWR);
    }
}

namespace {

// A connection record for an accepted socket, with its addresses; whether its port
// speaks TLS in *tls.
WebConn* ConnNew(int sock, std::shared_ptr<HttpRun> run, bool* tls)
{
    WebConn* conn = new WebConn;
    HttpReader& c = conn->reader;
    c.sock = sock;
    c.stopFd = run ? run->stop.Fd() : -1;
    c.head = &conn->head;
    conn->run = std::move(run);
    NetAddress local{};
    conn->peer = NetAddress{};
    conn->localPort = 0;
    NetLocalAddress(sock, &local, &conn->localPort);
    NetPeerAddress(sock, &conn->peer, nullptr);
    *tls = false;
    for (const HttpProfile& p : conn->run->profiles)
        if (p.docroot[0] && p.port == conn->localPort) {
            *tls = p.usessl != 0;
            break;
        }
    conn->hooks = HttpConnHooks{conn, conn->run->debug, ProfileSite, ProfileLog, RunStopped, ConnPark};
    return conn;
}

void ConnAdd(WebConn* conn)
{
    std::lock_guard<std::mutex> g(g_connLock);
    g_conns.insert(conn);
    if (g_conns.size() == 1)
        g_connsCv.notify_one();
}

}  // namespace

int HttpParkNewConnection(int sock, const std::shared_ptr<HttpRun>& run)
{
    if (!run || !PoolReady())
        return 0;
    bool tls = false;
    WebConn* conn = ConnNew(sock, run, &tls);
    if (!tls) {
        ConnAdd(conn);
        if (ConnPark(conn))
            return 1;
        std::lock_guard<std::mutex> g(g_connLock);
        g_conns.erase(conn);
    }
    delete conn;
    return 0;
}

void HttpServeConnection(int sock, std::shared_ptr<HttpRun> runRef)
{
    IdlePriority();
    t_run = runRef.get();
    bool tls = false;
    WebConn* conn = ConnNew(sock, std::move(runRef), &tls);
    HttpRun* run = conn->run.get();
    HttpReader& c = conn->reader;
    char peerText[64] = "";
    AddrToText(peerText, sizeof peerText, &conn->peer);
    bool ok = true;
    if (tls) {
        c.tls = run->tls ? SSL_new(run->tls) : nullptr;
        if (!c.tls || !SSL_set_fd(c.tls, sock)) {
            HttpLog(peerText, "%d %4s %s%s", 500, "", "", "");
            ok = false;
        }
        int64_t deadline = HttpNowMs() + g_timeouts.handshake;
        while (ok) {
            ERR_clear_error();
            errno = 0;
            int r = SSL_accept(c.tls);
            if (r == 1)
                break;
            int e = SSL_get_error(c.tls, r);
            short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (want && HttpReaderWait(c, want, deadline, true) == 1)
                continue;
            if (e == SSL_ERROR_SYSCALL)
                HttpLog(peerText, "SSL error syscall: %lu", ERR_peek_error());
            else
                HttpLog(peerText, "SSL error: %d", e);
            HttpLog(peerText, "%d %4s %s%s", 400, "", "", "");
            ok = false;
        }
    }
    ConnAdd(conn);
    if (!ok) {
        t_run = nullptr;
        ConnEnd(conn);
        return;
    }
    ConnServe(conn);
}

uint32_t HttpConnectionThread(void* socket)
{
    std::shared_ptr<HttpRun> run = HttpCurrentRun();
    int sock = (int)(intptr_t)socket;
    if (!run) {
        close(sock);
        return 0;
    }
    g_httpConnections++;
    HttpServeConnection(sock, run);
    return 0;
}
