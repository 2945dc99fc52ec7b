// The SSDP description responder. Its connections are served by the web server's
// connection code, without TLS and host profiles: one site, its document root, whose
// status answers carry no error pages.
#include "discovery/ssdphttp.h"

#include "web/http_conn.h"
#include "web/httputil.h"
#include "log.h"
#include "profile.h"
#include "discovery/ssdp.h"
#include "stopsignal.h"
#include "thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Held by start and stop alike, so a check of g_running and the setup or teardown that follows it
// never interleave with the other call.
std::mutex g_startMutex;
// Stays 0 until the accept thread is running and is reset to 0 first on stop; PortSource reads it,
// so LOCATION never names a port without an accept loop behind it.
std::atomic<uint16_t> g_port{0};
std::atomic<int> g_running{0};
// Raised when the responder stops; never destroyed, connections may still hold its fd.
StopSignal* g_stop = new StopSignal;
ThreadHandle* g_acceptThread = nullptr;
// Filled by SsdpHttpStart; every site built by ResponderSite points at this buffer instead of
// holding its own copy.
char g_root[4096] = "";
// Connection threads still alive; it is raised before a thread is created and lowered by the
// thread itself as its last step, so SsdpHttpStop can wait for it to reach 0.
std::atomic<int> g_connections{0};

void IdlePriority()
{
    // With the thread id rather than 0, the nice value applies to the calling thread only, so the
    // accept and connection threads run at kHttpNice without touching the rest of the process.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), kHttpNice);
}

// Registered through SsdpSetHttpPortSource; a 0 while nothing listens makes the SSDP texts leave
// LOCATION out.
uint16_t PortSource()
{
    return g_port.load();
}

// The description the LOCATION headers name is always there.
int SendDescription(const HttpSite*, int sock, SSL* tls, const char* rest, int closeFlag)
{
    // Only the exact name orvabox.xml is answered here (200 after sending); any other rest returns
    // 0.
    if (strcmp(rest, "orvabox.xml") != 0)
        return 0;
    char host[256] = "";
    // The buffer starts empty and one byte is held back, so a failed or truncated call still
    // leaves a terminated string; an empty host gives the plain name.
    gethostname(host, sizeof host - 1);
    std::string body = SsdpDescriptionText(SsdpUuid(), host);
    char now[64];
    HttpFormatNow(now, sizeof now);
    std::string head = "HTTP/1.1 200 OK\r\nServer: " HTTP_SERVER_NAME "\r\nDate: ";
    head += now;
    head += "\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nCache-Control: no-cache\r\nConnection: " + (closeFlag ? "close" : "keep-alive") + "\r\n\r\n";
    head += body;
    HttpSendAll(sock, tls, head.data(), head.size());
    return 200;
}

// Programs and PHP pages learn which device they speak for.
void UuidVar(const HttpSite*, CgiVars* vars, int)
{
    NameValueSet(vars, "SSDP_UUID", SsdpUuid(), 0);
}

// No database pages here: a missing page may only be a PHP page or a program.
const HttpReplacement kReplacements[] = {
    {".html", ".php", HTTP_KIND_PHP},
    {".xml", ".php", HTTP_KIND_PHP},
    {".cgi", ".exe", HTTP_KIND_CGI},
};

// Each request gets a fresh site built the same way: its fields are reset first, so only the ones
// set here differ from the defaults.
void ResponderSite(HttpSite* site)
{
    *site = HttpSite{};
    site->root = g_root;
    site->rootFd = -1;
    site->phpMissingStatus = 500;
    site->connection = -1;
    site->replacements = kReplacements;
    site->replacementCount = sizeof kReplacements / sizeof kReplacements[0];
    site->programVars = UuidVar;
    site->missing = SendDescription;
}

// Every host name and address gets the same site; the arguments are ignored.
int AnySite(void*, const char*, const NetAddress*, HttpSite* site)
{
    ResponderSite(site);
    return 0;
}

void RequestLog(void*, const NetAddress* peer, const char*, const char* line)
{
    // The line goes through "%s" so a '%' in a request line is not read as a format.
    SsdpLog(peer, "%s", line);
}

int Stopped(void*)
{
    // Connections poll this; it turns true once SsdpHttpStop clears g_running.
    return !g_running.load();
}

}  // namespace

// A null text gives "". For example, "a<b" becomes "a&lt;b". Bytes from 0x80 up pass through
// unchanged, so UTF-8 survives, while CR, LF and other bytes below 0x20, except tab, are dropped.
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
    // With host "lab&1" the name is "orvabox (lab&amp;1)" after escaping; with a null or empty
    // host it is just "orvabox".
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
    HttpSite site;
    ResponderSite(&site);
    // The same site as network connections use, served without TLS.
    return HttpServeSite(sock, nullptr, peer, vars, url, &site, ifModifiedSince, range, closeFlag, body,
                         bodyLength);
}

// The thread owns the socket. It closes the socket and lowers the count on every path, so a peer
// that is not local also just sees the close.
uint32_t SsdpHttpThread(void* socket)
{
    int sock = (int)(intptr_t)socket;
    IdlePriority();
    NetAddress peer{};
    NetPeerAddress(sock, &peer, nullptr);
    // Only local peers get an answer; others see the connection closed.
    if (IsLocalAddress(&peer)) {
        HttpReader* reader = new HttpReader;
        reader->sock = sock;
        // The stop fd lets a connection waiting for its next request wake as soon as the responder
        // stops.
        reader->stopFd = g_stop->Fd();
        HttpConnHooks hooks{nullptr, 0, AnySite, RequestLog, Stopped};
        HttpServeRequests(*reader, &peer, &hooks);
        delete reader;
    }
    close(sock);
    g_connections--;
    return 0;
}

// This thread owns the listening socket and closes it when the loop ends.
uint32_t SsdpAcceptThread(void* listenSocket)
{
    int ls = (int)(intptr_t)listenSocket;
    IdlePriority();
    // Waits in poll for a connection or the stop, so either is taken at once.
    while (g_running.load()) {
        pollfd p[2] = {{ls, POLLIN, 0}, {g_stop->Fd(), POLLIN, 0}};
        int r = poll(p, 2, g_stop->PollTimeout());
        // A timeout or error (r <= 0) simply retries. A readable stop fd goes back to the loop
        // test, which ends the loop because g_running is cleared before the stop is raised.
        if (r <= 0 || (p[1].revents & POLLIN))
            continue;
        // SOCK_CLOEXEC keeps connection sockets out of the CGI and PHP processes started for other
        // requests.
        int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;
        // Counted before the thread exists, so a stop in between still waits for it; the count is
        // undone when creation fails.
        g_connections++;
        ThreadHandle* t = ThreadCreate(SsdpHttpThread, (void*)(intptr_t)s, nullptr);
        if (!t) {
            close(s);
            g_connections--;
            continue;
        }
        // Only the handle is released; connection threads are never joined.
        ThreadClose(t);
    }
    close(ls);
    return 0;
}

int SsdpHttpStart(void)
{
    // A second start while running returns 1 and changes nothing.
    std::lock_guard<std::mutex> guard(g_startMutex);
    if (g_running.load())
        return 1;
    // Registered even when listening fails below; the source then returns 0.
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
    // Port 0 lets the system choose a free port.
    int ls = TcpListen(NET_FAMILY_IPV4, 0);
    if (ls < 0)
        return 1;
    NetAddress local{};
    uint16_t port = 0;
    NetLocalAddress(ls, &local, &port);
    // Without the reset, a stop left raised by the previous run would make poll return at once on
    // every pass of the new loop.
    g_stop->Reset();
    // Must be set before the thread starts; otherwise its loop ends at once.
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
    // g_running is cleared before the raise, so whoever wakes on the stop sees the cleared flag.
    // After the bounded wait for the accept thread, connections get at most 200 × 10 ms = 2 s to
    // end.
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
