// Web server start and stop: [http] settings, the host profiles http00..http07, the
// listeners and their accept threads.
#include "web/http_server.h"

#include "net/firewall.h"
#include "net/listener.h"
#include "web/http_run.h"
#include "web/httputil.h"
#include "log.h"
#include "net/netssl.h"
#include "odbc.h"
#include "profile.h"
#include "thread.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Counter of open connections; the listener core reaches it through kService and weighs it against
// Limit().
std::atomic<int> g_httpConnections{0};
// Starts at 1024; HttpSetConnectionLimit restores 1024 for a count of zero or below.
std::atomic<int> g_httpConnectionLimit{1024};

namespace {

// Written on ServerThread only (HttpStart, HttpStop); connection threads take a copy.
std::mutex g_runLock;
// The run in progress, read only through HttpCurrentRun, which hands out a copy under g_runLock,
// so a holder keeps its run even after SetRun replaces it.
std::shared_ptr<HttpRun> g_run;
// Set by HttpSetSysServer; while it is NULL ApiVersion reports 0, so no profile can use server
// type 1.
const HttpSysServer* g_sys = nullptr;
bool g_sysStarted = false;

// Swaps the current run under the lock; the old run is freed only once its last holder lets go.
void SetRun(std::shared_ptr<HttpRun> run)
{
    std::lock_guard<std::mutex> lock(g_runLock);
    g_run = std::move(run);
}

// Writes the section name of profile i.
const char* SectionName(int i, char* buf, size_t size)
{
    // For example, i = 3 gives "http03"; callers pass 16-byte buffers.
    snprintf(buf, size, "http%02d", i);
    return buf;
}

// The configured document root as an absolute folder path ending with '/'.
std::string RootFolder(const char* docroot)
{
    // Backslashes become slashes and a relative root is joined to the working folder, so
    // "htdocs\site" with cwd /srv gives "/srv/htdocs/site/". An empty root stays empty, and a
    // failed getcwd leaves the root relative.
    std::string root = docroot;
    for (char& c : root)
        if (c == '\\')
            c = '/';
    if (root.empty())
        return root;
    if (root[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            root = std::string(cwd) + "/" + root;
    }
    if (root.back() != '/')
        root += '/';
    return root;
}

int ApiVersion()
{
    // 0 without a sys server, which keeps the version-0 migration and server type 1 from applying.
    return g_sys ? HttpApiVersion() : 0;
}

// The listener core's hooks of the web server. A listener's context is the run it
// belongs to; each accept thread and each connection holds a reference of its own.
using RunRef = std::shared_ptr<HttpRun>;

// Record made by NewConnection for each accepted socket and consumed by exactly one of
// ServeConnection or DropConnection.
struct ConnStart {
    int sock;
    RunRef run;
};

// Every context handed to these hooks points at a RunRef; the listener stays active until HttpStop
// sets stopped.
int Active(void* context)
{
    return !(*(RunRef*)context)->stopped.load();
}

StopSignal* Stop(void* context)
{
    return &(*(RunRef*)context)->stop;
}

int Limit()
{
    return g_httpConnectionLimit.load();
}

// Sent without a TLS session; the second argument is not used.
void Refuse(int sock, int)
{
    HttpSendError(sock, nullptr, nullptr, 503);
}

// Copies the reference, so the connection keeps the run alive even after HttpStop clears g_run.
void* NewConnection(int sock, int, void* context)
{
    return new ConnStart{sock, *(RunRef*)context};
}

// The reference is moved out before the record is deleted, so the run stays held for the whole
// connection.
void ServeConnection(void* record)
{
    ConnStart* start = (ConnStart*)record;
    int sock = start->sock;
    RunRef run = std::move(start->run);
    delete start;
    HttpServeConnection(sock, std::move(run));
}

void DropConnection(void* record)
{
    delete (ConnStart*)record;
}

// 1 when the socket was parked and is owned from then on; 0 leaves it to the usual ServeConnection
// path.
int TakeConnection(int sock, int, void* context)
{
    return HttpParkNewConnection(sock, *(RunRef*)context);
}

// Each holder gets a heap RunRef of its own, released by FreeRun.
void* CopyRun(void* context)
{
    return new RunRef(*(RunRef*)context);
}

void FreeRun(void* context)
{
    delete (RunRef*)context;
}

// Positional initializer: the order of the values must follow the fields of NetService.
const NetService kService = {
    "HTTP error", kHttpNice, 0, nullptr, nullptr, Active, Stop, &g_httpConnections, Limit, Refuse,
    HttpAcceptThread, NewConnection, ServeConnection, DropConnection, CopyRun, FreeRun, TakeConnection,
};

}  // namespace

// All descriptors start at -1, so the destructor closes only those HttpListenersStart opened.
HttpRun::HttpRun()
{
    for (int& fd : rootFd)
        fd = -1;
}

// Only connections a profile opened itself are released per profile; profiles using the default
// connection share one handle, released once below.
HttpRun::~HttpRun()
{
    for (int i = 0; i < HTTP_PROFILE_COUNT; i++) {
        if (rootFd[i] >= 0)
            close(rootFd[i]);
        if (ownConnection[i])
            OdbcRelease(profiles[i].connection);
    }
    if (defaultConnection >= 0)
        OdbcRelease(defaultConnection);
    if (tls)
        SSL_CTX_free(tls);
}

std::shared_ptr<HttpRun> HttpCurrentRun()
{
    std::lock_guard<std::mutex> lock(g_runLock);
    return g_run;
}

void HttpSetSysServer(const HttpSysServer* server)
{
    g_sys = server;
}

int HttpIsRunning(void)
{
    return HttpCurrentRun() ? 1 : 0;
}

int HttpConnectionCount(void)
{
    return g_httpConnections.load();
}

void HttpSetConnectionLimit(int count)
{
    // A count of zero or below means 1024.
    g_httpConnectionLimit = count > 0 ? count : 1024;
}

// The table being built by the start in progress.
static std::shared_ptr<HttpRun> g_loading;

// Fills g_loading, creating it if no start made one. The version is read before 3 is written, so
// the migration below runs on the first load only. Rejected or unused entries stay all zero, and a
// nonempty docroot marks an entry in use for all later code. Always returns 1.
int HttpProfilesLoad(void)
{
    if (!g_loading)
        g_loading = std::make_shared<HttpRun>();
    HttpRun& run = *g_loading;
    int version = ProfileGetInt("http", "version");
    ProfileWriteInt("http", "version", 3);
    int api = ApiVersion();
    memset(run.profiles, 0, sizeof run.profiles);
    for (int i = 0; i < HTTP_PROFILE_COUNT; i++) {
        char section[16];
        SectionName(i, section, sizeof section);
        HttpProfile p;
        memset(&p, 0, sizeof p);
        ProfileGetString(section, "docroot", p.docroot, sizeof p.docroot);
        ProfileGetString(section, "host", p.host, sizeof p.host);
        p.port = (uint32_t)ProfileGetPort(section, "port");
        p.usessl = (uint32_t)ProfileGetBool(section, "usessl");
        p.acceptAll = (uint32_t)ProfileGetBool(section, "acceptAll");
        p.requLogin = (uint32_t)ProfileGetInt(section, "requLogin");
        p.serverType = (uint32_t)ProfileGetInt(section, "serverType");
        p.adProfile = (uint32_t)ProfileGetInt(section, "adProfile");
        ProfileGetString(section, "dsn", p.dsn, sizeof p.dsn);
        ProfileGetString(section, "dsnuser", p.dsnuser, sizeof p.dsnuser);
        ProfileGetSecret(section, "dsnpass", p.dsnpass, sizeof p.dsnpass);
        // Migration applies only when the stored version was 0, the sys server reports API 2, the
        // docroot matches exactly and SSL is off; the new values are written back.
        if (version == 0 && api == 2 && strcmp(p.docroot, "htdocs\\orvabox\\") == 0 && !p.usessl) {
            strcpy(p.docroot, "htdocs\\orvabox3\\");
            p.requLogin = 1;
            p.serverType = 1;
            ProfileWriteString(section, "docroot", p.docroot);
            ProfileWriteInt(section, "requLogin", 1);
            ProfileWriteInt(section, "serverType", 1);
        }
        ProfileCleanSection(section);
        if (p.docroot[0] && p.port > 32767)
            LogPrintf("HTTP warning: host entry #%d: port %d is above 32767, the entry is left unused", i + 1,
                      (int)p.port);
        // An entry needs a docroot and a port from 1 to 32767; otherwise it stays zeroed.
        if (!p.docroot[0] || p.port < 1 || p.port > 32767)
            continue;
        bool rejected = false;
        // Only earlier accepted entries are compared: if http00 and http02 both use port 80 with
        // host "", http02 is dropped; two hosts on one port must agree on SSL.
        for (int j = 0; j < i; j++) {
            const HttpProfile& q = run.profiles[j];
            if (!q.docroot[0] || q.port != p.port)
                continue;
            if (strcasecmp(q.host, p.host) == 0) {
                LogPrintf("HTTP error: host entry #%d: duplicated port and host name", i + 1);
                rejected = true;
            }
            if ((q.usessl != 0) != (p.usessl != 0)) {
                LogPrintf("HTTP error: host entry #%d: conflicting SSL setting for port %d", i + 1,
                          (int)p.port);
                rejected = true;
            }
        }
        if (rejected)
            continue;
        // snprintf truncates a root longer than p.root.
        std::string root = RootFolder(p.docroot);
        snprintf(p.root, sizeof p.root, "%s", root.c_str());
        // No ODBC connection until HttpListenersStart assigns one.
        p.connection = -1;
        run.profiles[i] = p;
    }
    return 1;
}

// The listening line; only names the one address family that listens when the other
// failed (its failure line came before).
static void LogListening(const HttpProfile* p, const char* only)
{
    if (!p)
        return;
    char line[128];
    int n = snprintf(line, sizeof line, "HTTP server listening on port %d", (int)p->port);
    // snprintf returns the length it wanted, so n can pass the buffer end; the guard makes every
    // later add a no-op once the line is full.
    auto add = [&](const char* text) {
        if (n < (int)sizeof line - 1)
            n += snprintf(line + n, sizeof line - (size_t)n, "%s", text);
    };
    if (p->usessl)
        add(" [SSL]");
    if (p->host[0]) {
        char part[160];
        snprintf(part, sizeof part, " (hostname: '%s')", p->host);
        add(part);
    }
    if (p->serverType == 1) {
        static const char* const auth[3] = {" (API 2.0, standard auth)", " (API 2.0, mixed auth)",
                                            " (API 2.0, IWA)"};
        // requLogin is unsigned, so this check alone keeps the index inside auth.
        if (p->requLogin < 3)
            add(auth[p->requLogin]);
    }
    if (only) {
        char part[32];
        snprintf(part, sizeof part, " (%s only)", only);
        add(part);
    }
    LogPrintf("%s", line);
}

void HttpLogListening(const HttpProfile* p)
{
    LogListening(p, nullptr);
}

// For each entry in use: one TLS context for all SSL entries, its ODBC connection, its root
// descriptor, then a listener unless an earlier entry already listens on the port. Returns 1 when
// at least one entry listens.
int HttpListenersStart(void)
{
    if (!g_loading)
        return 0;
    std::shared_ptr<HttpRun> run = g_loading;
    int listening = 0;
    bool sysUsed = false;
    for (int i = 0; i < HTTP_PROFILE_COUNT; i++) {
        HttpProfile& p = run->profiles[i];
        if (!p.docroot[0])
            continue;
        char section[16];
        SectionName(i, section, sizeof section);
        // Created on the first SSL entry; if it fails, this entry is skipped and the next SSL
        // entry tries again.
        if (p.usessl && !run->tls) {
            run->tls = SslServerContext("http");
            if (!run->tls)
                continue;
        }
        if (p.dsn[0]) {
            p.connection = OdbcConnect(p.dsn, p.dsnuser, p.dsnpass);
            if (p.connection < 0) {
                LogPrintf("ODBC error: can't open DSN '%s'", p.dsn);
                LogPrintf("HTTP error: no DSN for host entry #%d", i + 1);
                // Clearing the entry makes later loops and the port-sharing check treat it as
                // unused.
                memset(&p, 0, sizeof p);
                continue;
            }
            run->ownConnection[i] = 1;
        } else {
            p.connection = run->defaultConnection;
            if (p.connection < 0)
                LogPrintf("HTTP warning: no DSN for host entry #%d", i + 1);
        }
        // A missing root only warns; HttpOpenBeneath then fails with ENOENT for every request of
        // the entry.
        run->rootFd[i] = open(p.root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (run->rootFd[i] < 0)
            LogPrintf("HTTP warning: host entry #%d: document root %s: %s (every page is answered 404)", i + 1,
                      p.root, strerror(errno));
        // An entry on a port an earlier entry already listens on gets no listener of its own; only
        // its line is logged.
        bool shared = false;
        for (int j = 0; j < i; j++)
            if (run->profiles[j].listening && run->profiles[j].port == p.port)
                shared = true;
        if (shared) {
            HttpLogListening(&p);
            continue;
        }
        if (p.serverType == 1) {
            // Without a started sys server the entry is skipped without a log line.
            if (!g_sysStarted)
                continue;
            if (g_sys->addUrl(p.host, p.port, p.usessl, (uint32_t)i)) {
                p.listening = 1;
                listening++;
                sysUsed = true;
                HttpLogListening(&p);
                // Reset first, then set to the port only when the firewall rule was added;
                // HttpStop removes exactly the ports recorded here.
                ProfileWriteInt(section, "fwException", 0);
                if (FirewallAddPort((int)p.port, 1))
                    ProfileWriteInt(section, "fwException", (int)p.port);
            } else {
                // The usual cause is a port another program holds: name it when it can
                // be found.
                char holders[256];
                if (NetPortHolders((uint16_t)p.port, 0, holders, sizeof holders))
                    LogPrintf("HTTP error: can't start server thread for port %d: address in use by %s",
                              (int)p.port, holders);
                else
                    LogPrintf("HTTP error: can't start server thread for port %d", (int)p.port);
            }
            continue;
        }
        ThreadHandle* threads[2];
        // The context is a pointer to the local reference, the form every hook casts back; threads
        // receive one handle per family, NULL where that family failed.
        NetListen(&kService, &run, (uint16_t)p.port, NET_LISTEN_BOTH, p.usessl ? 1 : 0, threads);
        p.acceptThread4 = threads[0];
        p.acceptThread6 = threads[1];
        // Both families failed: the entry's own connection is released and the entry is left not
        // listening.
        if (!p.acceptThread4 && !p.acceptThread6) {
            if (run->ownConnection[i]) {
                OdbcRelease(p.connection);
                run->ownConnection[i] = 0;
            }
            p.connection = -1;
            continue;
        }
        p.listening = 1;
        listening++;
        uint32_t failed = NetListenFailedFamilies();
        // When one family failed, the working one is named: a live IPv4 thread gives "IPv4",
        // otherwise "IPv6".
        LogListening(&p, !failed ? nullptr : p.acceptThread4 ? "IPv4" : "IPv6");
    }
    // The sys server's thread starts once, after every entry was added.
    if (sysUsed && g_sys->startThread)
        g_sys->startThread();
    return listening > 0 ? 1 : 0;
}

uint32_t HttpAcceptThread(void* start)
{
    return NetAcceptLoop(start);
}

int HttpStart(void)
{
    // An offline or already running server counts as success.
    if (!ProfileGetBool("http", "online") || HttpIsRunning())
        return 1;
    if (!NetInit())
        return 0;
    // A fresh table, so HttpProfilesLoad fills this one instead of making its own.
    g_loading = std::make_shared<HttpRun>();
    HttpRun& run = *g_loading;
    run.debug = ProfileGetBool("http", "debug");
    if (!OdbcInit()) {
        LogPrintf("ODBC error: can't initialize");
        g_loading.reset();
        return 0;
    }
    char dsn[128] = "";
    ProfileGetString("odbc", "dsn", dsn, sizeof dsn);
    if (dsn[0]) {
        char user[128] = "", pass[64] = "";
        ProfileGetString("odbc", "user", user, sizeof user);
        ProfileGetSecret("odbc", "pass", pass, sizeof pass);
        run.defaultConnection = OdbcConnect(dsn, user, pass);
        if (run.defaultConnection < 0)
            LogPrintf("ODBC error: can't open DSN '%s'", dsn);
        else
            LogPrintf("ODBC: connected to DSN %s", dsn);
        // The password buffer is wiped once the connection attempt is done.
        memset(pass, 0, sizeof pass);
    }
    HttpProfilesLoad();
    int api = ApiVersion();
    g_sysStarted = false;
    // The first server-type-1 entry starts the sys server when API 2 is there and ends the loop;
    // otherwise each such entry falls back to server type 0 with a warning.
    for (int i = 0; i < HTTP_PROFILE_COUNT; i++) {
        HttpProfile& p = run.profiles[i];
        if (!p.docroot[0] || p.serverType != 1)
            continue;
        if (api == 2) {
            g_sysStarted = g_sys->start && g_sys->start();
            break;
        }
        p.serverType = 0;
        LogPrintf("warning: http profile #%d: server api 2.0 requested, but not present", i + 1);
    }
    std::shared_ptr<HttpRun> loading = g_loading;
    SetRun(loading);  // before the first connection can ask for it
    int ok = HttpListenersStart();
    // The table lives on in g_run; g_loading is only for the start in progress.
    g_loading.reset();
    if (ok) {
        LogPrintf("HTTP interface started");
        return 1;
    }
    // Nothing listens: the run is withdrawn and a started sys server stopped again.
    SetRun(nullptr);
    if (g_sysStarted && g_sys->stop)
        g_sys->stop();
    g_sysStarted = false;
    LogPrintf("HTTP interface: not listening");
    return 0;
}

// Order matters: the flag and stop signal come first so no connection parks anew, then the parked
// ones end, then the accept threads are joined, and g_run is cleared last.
int HttpStop(void)
{
    std::shared_ptr<HttpRun> run = HttpCurrentRun();
    if (!run)
        return 1;
    run->stopped = 1;
    run->stop.Raise();
    // Kept-alive connections waiting for a request without a thread end now, as those
    // waiting on a thread of their own do at the stop signal. A connection parks only
    // after it saw the run going; one that is parking now is waited for.
    while (run->parking.load() > 0)
        std::this_thread::yield();
    HttpEndParkedConnections(run.get());
    for (int i = 0; i < HTTP_PROFILE_COUNT; i++) {
        char section[16];
        SectionName(i, section, sizeof section);
        // The port recorded at start is read back from each section, so a rule is removed only
        // where one was added.
        int port = ProfileGetInt(section, "fwException");
        if (port != 0) {
            FirewallRemovePort(port, 1);
            ProfileWriteInt(section, "fwException", 0);
        }
    }
    // The accept threads end before the run (and with it the TLS context) can go.
    for (HttpProfile& p : run->profiles) {
        for (ThreadHandle** t : {&p.acceptThread4, &p.acceptThread6}) {
            if (!*t)
                continue;
            // Waits up to 5000 ms for each accept thread, then closes its handle either way.
            ThreadWaitEnd(*t, 5000);
            ThreadClose(*t);
            *t = nullptr;
        }
    }
    if (g_sysStarted && g_sys && g_sys->stop)
        g_sys->stop();
    g_sysStarted = false;
    // Connections still open keep their reference; the last one frees the run.
    SetRun(nullptr);
    HttpLogFlush();
    LogPrintf("HTTP interface stopped");
    return 1;
}
