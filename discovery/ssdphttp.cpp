// The SSDP description responder. Connections and requests are read as the web
// server reads them (same limits and answers), without TLS and host profiles; status
// answers carry no error pages.
#include "discovery/ssdphttp.h"

#include "web/http_reader.h"

#include "web/httputil.h"
#include "log.h"
#include "net/mimetype.h"
#include "profile.h"
#include "discovery/ssdp.h"
#include "stopsignal.h"
#include "thread.h"
#include "vfolder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const int kRequestLineMs = 100000, kHeaderLineMs = 10000, kBodyMs = 100000;
const size_t kBodyMax = 64u << 20;
const int kHeaderCountMax = 100;

std::mutex g_startMutex;
std::atomic<uint16_t> g_port{0};
std::atomic<int> g_running{0};
// Raised when the responder stops; never destroyed, connections may still hold its fd.
StopSignal* g_stop = new StopSignal;
ThreadHandle* g_acceptThread = nullptr;
char g_root[4096] = "";
std::atomic<int> g_connections{0};

void IdlePriority()
{
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), kHttpNice);
}

uint16_t PortSource()
{
    return g_port.load();
}

using Conn = HttpReader;

void SetText(CgiVars* vars, const char* name, const char* value)
{
    NameValueSet(vars, name, value, 0);
}

enum Kind { KIND_STATIC, KIND_CGI, KIND_PHP };

Kind KindOf(const std::string& ext)
{
    if (!strcasecmp(ext.c_str(), ".exe"))
        return KIND_CGI;
    if (!strcasecmp(ext.c_str(), ".php"))
        return KIND_PHP;
    return KIND_STATIC;
}

int SendDescription(int sock, int closeFlag)
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string body = SsdpDescriptionText(SsdpUuid(), host);
    char now[64];
    HttpFormatNow(now, sizeof now);
    std::string head = "HTTP/1.1 200 OK\r\nServer: " HTTP_SERVER_NAME "\r\nDate: ";
    head += now;
    head += "\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nCache-Control: no-cache\r\nConnection: " + (closeFlag ? "close" : "keep-alive") + "\r\n\r\n";
    head += body;
    HttpSendAll(sock, nullptr, head.data(), head.size());
    return 200;
}

struct Request {
    char method[16];
    char url[1024];
    char urlReceived[1024];
    char host[256];
    HttpRange range;
    uint64_t ifModifiedSince;
    size_t contentLength;
    bool closeFlag;
};

// 0 when a request is ready, a status to answer, or -1 to close without an answer.
int ReadHead(Conn& c, Request& rq, CgiVars* vars, int answered)
{
    char line[kHttpLineMax + 2];
    int n = HttpReadLine(c, line, sizeof line, HttpNowMs() + kRequestLineMs, answered > 0);
    if (n < 0) {
        if (answered > 0 || n == NET_CLOSED)
            return -1;
        return n == NET_TOOLONG ? 400 : n == NET_TIMEOUT ? 408 : 500;
    }
    for (const unsigned char* p = (const unsigned char*)line; *p; p++)
        if (*p < 0x20 && *p != '\t')
            return 400;
    const char* sp = strchr(line, ' ');
    size_t mlen = sp ? (size_t)(sp - line) : strlen(line);
    if (mlen >= sizeof rq.method)
        return 405;
    memcpy(rq.method, line, mlen);
    rq.method[mlen] = 0;
    if (strcmp(rq.method, "GET") != 0 && strcmp(rq.method, "POST") != 0)
        return 405;
    if (!sp)
        return 400;
    const char* u = sp + 1;
    while (*u == ' ')
        u++;
    size_t ulen = strcspn(u, " ");
    if (ulen == 0 || ulen >= sizeof rq.url)
        return 400;
    memcpy(rq.url, u, ulen);
    rq.url[ulen] = 0;
    memcpy(rq.urlReceived, rq.url, ulen + 1);
    SetText(vars, "REQUEST_METHOD", rq.method);
    SetText(vars, "REQUEST_URL", rq.url);

    static const struct {
        const char* header;
        const char* variable;
    } kHeaders[] = {
        {"cookie", "HTTP_COOKIE"},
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
    };
    bool haveLength = false, chunked = false;
    for (int count = 0;; count++) {
        n = HttpReadLine(c, line, sizeof line, HttpNowMs() + kHeaderLineMs, false);
        if (n < 0) {
            if (n == NET_CLOSED)
                return -1;
            return n == NET_TOOLONG ? 400 : n == NET_TIMEOUT ? 408 : 500;
        }
        if (n == 0)
            break;
        if (count >= kHeaderCountMax)
            return 400;
        for (const unsigned char* p = (const unsigned char*)line; *p; p++)
            if (*p < 0x20 && *p != '\t')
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
        for (const auto& h : kHeaders)
            if (strcasecmp(name, h.header) == 0)
                SetText(vars, h.variable, value);
        if (strcasecmp(name, "content-length") == 0) {
            size_t wl = strlen(value);
            if (wl == 0 || wl > 19)
                return 400;
            size_t v = 0;
            for (size_t i = 0; i < wl; i++) {
                if (value[i] < '0' || value[i] > '9')
                    return 400;
                v = v * 10 + (size_t)(value[i] - '0');
            }
            if (haveLength && v != rq.contentLength)
                return 400;
            haveLength = true;
            rq.contentLength = v;
        } else if (strcasecmp(name, "transfer-encoding") == 0) {
            chunked = true;
        } else if (strcasecmp(name, "host") == 0) {
            if (strlen(value) >= sizeof rq.host)
                return 400;
            snprintf(rq.host, sizeof rq.host, "%s", value);
        } else if (strcasecmp(name, "if-modified-since") == 0) {
            rq.ifModifiedSince = HttpParseDate(value);
        } else if (strcasecmp(name, "connection") == 0) {
            if (strcasestr(value, "close"))
                rq.closeFlag = true;
        } else if (strcasecmp(name, "range") == 0 && strncasecmp(value, "bytes=", 6) == 0) {
            char text[32];
            snprintf(text, sizeof text, "%s", value + 6);
            text[strcspn(text, ",")] = 0;
            char* dash = strchr(text, '-');
            if (dash) {
                *dash = 0;
                auto num = [](const char* t, int64_t* out) {
                    if (!*t)
                        return true;
                    if (strlen(t) > 18 || strspn(t, "0123456789") != strlen(t))
                        return false;
                    *out = strtoll(t, nullptr, 10);
                    return true;
                };
                HttpRange r{-1, -1};
                if (num(text, &r.first) && num(dash + 1, &r.last))
                    rq.range = r;
            }
        }
    }
    if (chunked)
        return 501;
    if (rq.contentLength > kBodyMax)
        return 413;
    return 0;
}

}  // namespace

std::string SsdpXmlEscape(const char* text)
{
    std::string out;
    for (const unsigned char* p = (const unsigned char*)(text ? text : ""); *p; p++) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Control bytes have no place in XML 1.0 text.
            if (*p >= 0x20 || *p == '\t')
                out += (char)*p;
        }
    }
    return out;
}

std::string SsdpDescriptionText(const char* uuid, const char* hostName)
{
    std::string name = "orvabox";
    if (hostName && *hostName)
        name += std::string(" (") + hostName + ")";
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
                    "<specVersion><major>1</major><minor>0</minor></specVersion>\r\n"
                    "<device>\r\n"
                    "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>\r\n";
    t += "<friendlyName>" + SsdpXmlEscape(name.c_str()) + "</friendlyName>\r\n";
    t += "<manufacturer>orvabox</manufacturer>\r\n"
         "<modelName>orvabox</modelName>\r\n"
         "<modelNumber>3.0.15</modelNumber>\r\n";
    t += "<UDN>uuid:" + SsdpXmlEscape(uuid) + "</UDN>\r\n";
    t += "</device>\r\n</root>\r\n";
    return t;
}

int SsdpServeFile(int sock, const NetAddress* peer, CgiVars* vars, char* url, uint64_t ifModifiedSince,
                  const HttpRange* range, int closeFlag, const char* body, size_t bodyLength)
{
    std::string root = g_root;
    std::string htaccess = root + ".htaccess";
    bool haveHtaccess = access(htaccess.c_str(), F_OK) == 0;
    if (haveHtaccess) {
        char rewritten[260];
        if (HtaccessRewrite(htaccess.c_str(), url, rewritten, sizeof rewritten))
            snprintf(url, 1024, "%s", rewritten);
    }
    if (char* hash = strrchr(url, '#'))
        *hash = 0;
    // The query is handed on whole; it is not split into variables.
    if (char* q = strchr(url, '?')) {
        *q = 0;
        char query[4096];
        snprintf(query, sizeof query, "%s", q + 1);
        VirtualPathReplaceAll(query, sizeof query);
        SetText(vars, "QUERY_STRING", query);
    } else {
        NameValueSet(vars, "QUERY_STRING", nullptr, 0);
    }
    char peerText[64] = "";
    if (peer)
        AddrToText(peerText, sizeof peerText, peer);
    SetText(vars, "REMOTE_ADDR", peerText);

    int bad = HttpCheckUrlPath(url);
    if (bad)
        return HttpSendError(sock, nullptr, nullptr, bad);
    std::string base, rest;
    bool spool = false;
    for (const VirtualFolder& row : VirtualFolderTable) {
        size_t n = strlen(row.prefix);
        if (strncasecmp(url, row.prefix, n) != 0)
            continue;
        char folder[4096] = "";
        ProfileGetPath(row.section, row.key, folder, sizeof folder);
        if (!folder[0])
            return HttpSendError(sock, nullptr, nullptr, 404);
        base = folder;
        if (base.back() != '/')
            base += '/';
        rest = url + n;
        // Spool folders hold what callers and mails brought in: never run as programs.
        spool = strcmp(row.prefix, "/cgi-bin/") != 0;
        break;
    }
    if (base.empty()) {
        base = root;
        rest = url + 1;
    }
    while (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    if (rest.empty() || rest.back() == '/')
        rest += "index.html";
    if (base.size() + rest.size() >= 4096)
        return HttpSendError(sock, nullptr, nullptr, 404);
    int baseFd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0)
                close(fd);
        }
    } baseCloser{baseFd};

    CgiMapPathVars(vars);
    size_t slash = rest.rfind('/');
    size_t dot = rest.rfind('.');
    bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string ext = hasExt ? rest.substr(dot) : "";
    Kind kind = spool ? KIND_STATIC : KindOf(ext);
    int fd = -1;
    struct stat st;
    bool found = false;
    if (baseFd >= 0) {
        if (kind == KIND_STATIC) {
            fd = HttpOpenBeneath(baseFd, rest.c_str(), O_RDONLY | O_NONBLOCK);
            found = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            if (fd >= 0 && !found) {
                close(fd);
                fd = -1;
            }
        } else {
            found = HttpRegularBeneath(baseFd, rest.c_str());
        }
    }
    Closer fileCloser{fd};
    if (!found && !spool && hasExt && baseFd >= 0) {
        std::string stem = rest.substr(0, dot);
        std::string candidate;
        Kind to = KIND_STATIC;
        if (!strcasecmp(ext.c_str(), ".html") || !strcasecmp(ext.c_str(), ".xml")) {
            candidate = stem + ".php";
            to = KIND_PHP;
        } else if (!strcasecmp(ext.c_str(), ".cgi")) {
            candidate = stem + ".exe";
            to = KIND_CGI;
        }
        if (!candidate.empty() && base.size() + candidate.size() < 4096 &&
            HttpRegularBeneath(baseFd, candidate.c_str())) {
            rest = candidate;
            kind = to;
            found = true;
        }
    }
    // The description the LOCATION headers name is always there.
    if (!found && rest == "orvabox.xml" && base == root)
        return SendDescription(sock, closeFlag);
    if (!found)
        return HttpSendError(sock, nullptr, nullptr, 404);
    std::string path = base + rest;

    if (kind == KIND_STATIC) {
        uint64_t modified = ((uint64_t)st.st_mtim.tv_sec + 11644473600ull) * 10000000ull;
        if (ifModifiedSince && modified <= ifModifiedSince)
            return HttpSendError(sock, nullptr, nullptr, 304);
        uint64_t size = (uint64_t)st.st_size;
        HttpRange r = range ? *range : HttpRange{-1, -1};
        int ranged = HttpRangeResolve(&r, size);
        if (ranged < 0)
            return HttpSendError(sock, nullptr, nullptr, 416);
        char charset[64] = "UTF-8";
        if (haveHtaccess && !HtaccessCharset(htaccess.c_str(), path.c_str(), charset, sizeof charset))
            snprintf(charset, sizeof charset, "UTF-8");
        char now[64], date[64];
        HttpFormatNow(now, sizeof now);
        std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        head += "Server: " HTTP_SERVER_NAME "\r\nDate: ";
        head += now;
        head += std::string("\r\nContent-Type: ") + MimeTypeOfFile(path.c_str(), "text/plain") +
                "; charset=" + charset + "\r\n";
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
        head += std::string("Last-Modified: ") + HttpFormatFileTime(modified, date, sizeof date) + "\r\n";
        uint64_t expires = ((uint64_t)time(nullptr) + 86400 + 11644473600ull) * 10000000ull;
        head += std::string("Expires: ") + HttpFormatFileTime(expires, date, sizeof date) + "\r\n";
        head += std::string("Connection: ") + (closeFlag ? "close" : "keep-alive") + "\r\n\r\n";
        if (HttpSendAll(sock, nullptr, head.data(), head.size()) == 0 && count)
            HttpSendFd(sock, nullptr, fd, first, count);
        return ranged ? 206 : 200;
    }

    SetText(vars, "OBP_FILENAME", ProfileGetFileName());
    SetText(vars, "SSDP_UUID", SsdpUuid());
    if (kind == KIND_CGI) {
        const char* argv[2] = {path.c_str(), nullptr};
        return CgiRunProcess(sock, nullptr, vars, argv, body, bodyLength);
    }
    SetText(vars, "REDIRECT_STATUS", "200");
    char php[4096] = "";
    ProfileGetString("http", "php-cgi", php, sizeof php);
    if (!php[0])
        return HttpSendError(sock, nullptr, nullptr, 500);
    char cgiBin[4096] = "";
    ProfileGetPath("http", "cgi-bin", cgiBin, sizeof cgiBin);
    SetText(vars, "SCRIPT_FILENAME", path.c_str());
    SetText(vars, "AUTH_TYPE", "0");
    SetText(vars, "GATEWAY_INTERFACE", "CGI/1.1");
    SetText(vars, "SERVER_PROTOCOL", "HTTP/1.1");
    SetText(vars, "CGI-BIN", cgiBin);
    SetText(vars, "SERVER_SOFTWARE", "ORVABOX/3.0.15");
    const char* argv[2] = {php, nullptr};
    return CgiRunProcess(sock, nullptr, vars, argv, body, bodyLength);
}

uint32_t SsdpHttpThread(void* socket)
{
    int sock = (int)(intptr_t)socket;
    IdlePriority();
    NetAddress peer{};
    NetPeerAddress(sock, &peer, nullptr);
    if (!IsLocalAddress(&peer)) {
        close(sock);
        g_connections--;
        return 0;
    }
    Conn* conn = new Conn;
    Conn& c = *conn;
    c.sock = sock;
    c.stopFd = g_stop->Fd();
    for (int answered = 0;; answered++) {
        Request rq;
        memset(&rq, 0, sizeof rq);
        rq.range = {-1, -1};
        CgiVars vars;
        NameValueInit(&vars);
        int status = ReadHead(c, rq, &vars, answered);
        char* body = nullptr;
        if (status == 0 && rq.contentLength > 0) {
            body = (char*)malloc(rq.contentLength + 1);
            if (!body) {
                status = 413;
            } else {
                long r = HttpReadBytes(c, body, rq.contentLength, HttpNowMs() + kBodyMs);
                if (r == NET_CLOSED)
                    status = -1;
                else if (r < 0)
                    status = 408;
                else
                    body[rq.contentLength] = 0;
            }
        }
        if (status == 0)
            status = SsdpServeFile(sock, &peer, &vars, rq.url, rq.ifModifiedSince, &rq.range, rq.closeFlag,
                                   body, rq.contentLength);
        else if (status > 0)
            status = HttpSendError(sock, nullptr, nullptr, status);
        free(body);
        NameValueFree(&vars);
        if (status > 0)
            SsdpLog(&peer, "%d %4s %s%s", status, rq.method, rq.host, rq.urlReceived);
        if (status <= 0 || rq.closeFlag || (status != 200 && status != 206 && status != 304) ||
            !g_running.load())
            break;
    }
    close(sock);
    delete conn;
    g_connections--;
    return 0;
}

uint32_t SsdpAcceptThread(void* listenSocket)
{
    int ls = (int)(intptr_t)listenSocket;
    IdlePriority();
    // Waits in poll for a connection or the stop, so either is taken at once.
    while (g_running.load()) {
        pollfd p[2] = {{ls, POLLIN, 0}, {g_stop->Fd(), POLLIN, 0}};
        int r = poll(p, 2, g_stop->PollTimeout());
        if (r <= 0 || (p[1].revents & POLLIN))
            continue;
        int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;
        g_connections++;
        ThreadHandle* t = ThreadCreate(SsdpHttpThread, (void*)(intptr_t)s, nullptr);
        if (!t) {
            close(s);
            g_connections--;
            continue;
        }
        ThreadClose(t);
    }
    close(ls);
    return 0;
}

int SsdpHttpStart(void)
{
    std::lock_guard<std::mutex> guard(g_startMutex);
    if (g_running.load())
        return 1;
    SsdpSetHttpPortSource(PortSource);
    char root[4096] = "";
    ProfileGetPath("ssdp", "docroot", root, sizeof root);
    if (!root[0])
        snprintf(root, sizeof root, "./htdocs/ssdp");
    std::string folder = root;
    char full[4096];
    if (root[0] != '/' && realpath(".", full))
        folder = std::string(full) + "/" + (root[0] == '.' && root[1] == '/' ? root + 2 : root);
    if (folder.back() != '/')
        folder += '/';
    snprintf(g_root, sizeof g_root, "%s", folder.c_str());
    int ls = TcpListen(NET_FAMILY_IPV4, 0);
    if (ls < 0)
        return 1;
    NetAddress local{};
    uint16_t port = 0;
    NetLocalAddress(ls, &local, &port);
    g_stop->Reset();
    g_running = 1;
    g_acceptThread = ThreadCreate(SsdpAcceptThread, (void*)(intptr_t)ls, nullptr);
    if (!g_acceptThread) {
        g_running = 0;
        close(ls);
        return 1;
    }
    g_port = port;
    LogPrintf("SSDP http server listening on port %u (IPv4)", (unsigned)port);
    return 1;
}

void SsdpHttpStop(void)
{
    std::lock_guard<std::mutex> guard(g_startMutex);
    if (!g_running.load())
        return;
    g_running = 0;
    g_port = 0;
    g_stop->Raise();
    ThreadWaitEnd(g_acceptThread, 2000);
    ThreadClose(g_acceptThread);
    g_acceptThread = nullptr;
    // Connections waiting for their next request see the stop at once.
    for (int i = 0; i < 200 && g_connections.load() > 0; i++)
        usleep(10000);
}

uint16_t SsdpHttpListenPort(void)
{
    return g_port.load();
}

const char* SsdpHttpDocRoot(void)
{
    return g_root;
}
