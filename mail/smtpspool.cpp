// The mail spooler: a thread of idle priority that hands every ".out" file of the
// outgoing folder to the relay and then to the recipient domain's mail exchanger.
// A file leaves the folder only after a server took it (250 to the final dot), so a
// crash in between sends it again rather than losing it.
#include "smtpspool.h"

#include "log.h"
#include "mailstate.h"
#include "net/mx.h"
#include "net/netsocket.h"
#include "profile.h"
#include "smtpclient.h"
#include "thread.h"
#include "timevalue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

const TimeValue kPassInterval = 900;
const TimeValue kNewMailDelay = 5;  // a new mail waits at most this long for a pass
const int64_t kMaxAge = 86400;

// One start of the spooler. The thread owns it and its TLS context and frees both when
// it ends, so a stop that gives up waiting never frees what a dialogue still uses.
struct SpoolRun {
    std::atomic<int> stop{0};
    SSL_CTX* ctx = nullptr;
    int keepSent = 0;
};

std::mutex g_runLock;  // g_run and g_thread
SpoolRun* g_run = nullptr;
ThreadHandle* g_thread = nullptr;
// One pass at a time, also when a stopped thread still finishes a dialogue while a
// new one starts: a file is never delivered by two threads.
std::mutex g_passLock;
std::mutex g_wakeLock;
std::condition_variable g_wake;
std::atomic<int> g_relayFailed{0};

std::string WithExtension(const std::string& path, const char* ext)
{
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    std::string p = path;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.erase(dot);
    return p + ext;
}

void MarkError(const char* path)
{
    rename(path, WithExtension(path, ".error").c_str());
}

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The envelope address from a header value: from its "<" on when it has one.
std::string EnvelopeAddress(const std::string& value)
{
    std::string v = Trim(value);
    size_t lt = v.find('<');
    return lt == std::string::npos ? v : v.substr(lt);
}

// The first From and To headers of a spool file, up to the blank line that ends the
// headers. Folded headers are unfolded (each of their lines looked at up to 255
// characters), so an address that went onto a continuation line is found.
void ReadEnvelope(const char* path, std::string* from, std::string* to)
{
    FILE* f = fopen(path, "rbe");
    if (!f) return;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool haveFrom = false, haveTo = false;
    std::string header;
    auto take = [&] {
        if (!haveFrom && strncasecmp(header.c_str(), "from:", 5) == 0) {
            *from = EnvelopeAddress(header.substr(5));
            haveFrom = true;
        } else if (!haveTo && strncasecmp(header.c_str(), "to:", 3) == 0) {
            *to = EnvelopeAddress(header.substr(3));
            haveTo = true;
        }
    };
    while ((!haveFrom || !haveTo) && (n = getline(&line, &cap, f)) >= 0) {
        std::string l(line, (size_t)std::min<ssize_t>(n, 255));
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
            header += l;
            continue;
        }
        take();
        header = l;
        if (l.empty()) break;
    }
    take();
    free(line);
    fclose(f);
}

void LogSent(const std::string& to, int secure)
{
    if (secure)
        LogPrintf("SMTP: mail to '%s' sent successfully (secure connection)", to.c_str());
    else
        LogPrintf("SMTP: mail to '%s' sent successfully", to.c_str());
}

// The name MailSend writes a mail under: 24 hex digits and ".tmp".
bool IsSpoolTemp(const char* name)
{
    return strlen(name) == 28 && strspn(name, "0123456789abcdef") == 24 && strcmp(name + 24, ".tmp") == 0;
}

// A ".tmp" file no live MailSend holds (it locks its file while it writes it) was left by
// a writer killed mid-mail: nothing would ever send or remove it. The lock is tried on an
// open of its own, which a writer of this same process holding it refuses as well.
void RemoveUnfinished(const std::string& folder, const std::string& name)
{
    std::string path = folder + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_nlink > 0 && lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev && unlink(path.c_str()) == 0)
        LogPrintf("SMTP: unfinished mail file '%s' removed", name.c_str());
    close(fd);
}

// One pass over the folder; 0 when the folder is gone.
int SpoolPass(SpoolRun* run)
{
    char folder[260];
    MailSpoolFolder(folder, sizeof folder);
    DIR* d = opendir(folder);
    if (!d) {
        if (errno != ENOENT && errno != ENOTDIR) return 1;
        LogPrintf("SMTP error: outgoing directory <%s> does not exist", folder);
        LogPrintf("SMTP error: spooler stopped");
        return 0;
    }
    std::vector<std::string> names, unfinished;
    while (struct dirent* e = readdir(d)) {
        size_t n = strlen(e->d_name);
        if (n > 4 && strcmp(e->d_name + n - 4, ".out") == 0) names.push_back(e->d_name);
        else if (IsSpoolTemp(e->d_name)) unfinished.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : unfinished) RemoveUnfinished(folder, name);
    std::sort(names.begin(), names.end());
    g_relayFailed = 0;
    for (const std::string& name : names) {
        if (run->stop) break;
        std::string path = std::string(folder) + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if ((int64_t)TimeNow() - (int64_t)st.st_mtime > kMaxAge) {
            LogPrintf("SMTP error: mail file '%s' too old", name.c_str());
            unlink(path.c_str());
            continue;
        }
        if (!SmtpSendFile(path.c_str(), run->ctx)) continue;
        if (run->keepSent) {
            if (rename(path.c_str(), WithExtension(path, ".sent").c_str()) != 0) unlink(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    return 1;
}

uint32_t SmtpSpoolThread(void* parameter)
{
    SpoolRun* run = (SpoolRun*)parameter;
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 19);
    while (!run->stop) {
        {
            std::unique_lock<std::mutex> lock(g_wakeLock);
            if (TimeNow() < MailSpoolNextPass()) {
                // A new mail only moves the pass time; it is seen within a second.
                g_wake.wait_for(lock, std::chrono::milliseconds(1000), [run] {
                    return run->stop.load() || TimeNow() >= MailSpoolNextPass();
                });
                continue;
            }
        }
        std::lock_guard<std::mutex> pass(g_passLock);
        if (run->stop) break;
        TimeValue mark = MailSpoolNextPass();
        MailSpoolPassBegins();
        if (!SpoolPass(run)) break;
        MailSpoolPassEnded(mark, TimeNow(), kNewMailDelay, kPassInterval);
    }
    {
        std::lock_guard<std::mutex> lock(g_runLock);
        if (g_run == run) {
            g_run = nullptr;
            MailSpoolSetRunning(0);
        }
    }
    if (run->ctx) SSL_CTX_free(run->ctx);
    delete run;
    return 0;
}

} // namespace

int SmtpStart(void)
{
    if (!ProfileGetBool("smtp", "online") || MailSpoolRunning())
        return 1;
    if (!NetInit())
        return 0;
    char folder[260];
    ProfileGetPath("smtp", "outpath", folder, sizeof folder);
    if (!folder[0]) {
        LogPrintf("SMTP error: outgoing directory not set");
        return 0;
    }
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        LogPrintf("SMTP error: outgoing directory <%s> does not exist", folder);
        return 0;
    }
    MailSpoolSetFolder(folder);
    g_relayFailed = 0;
    SmtpTlsOffSet(0);
    // Mail spooled before a stop must not wait a whole interval after the start.
    MailSpoolSetNextPass(TimeNow());

    SpoolRun* run = new SpoolRun;
    run->ctx = SmtpClientTlsInit();
    run->keepSent = ProfileGetBool("smtp", "nodelete");
    int withSsl = run->ctx != nullptr;
    {
        std::lock_guard<std::mutex> lock(g_runLock);
        if (g_thread) {  // a thread that ended by itself, or one a stop gave up on
            ThreadClose(g_thread);
            g_thread = nullptr;
        }
        MailSpoolSetRunning(1);
        g_thread = ThreadCreate(SmtpSpoolThread, run, nullptr);
        if (!g_thread) {
            unsigned err = (unsigned)errno;
            MailSpoolSetRunning(0);
            if (run->ctx) SSL_CTX_free(run->ctx);
            delete run;
            LogPrintf("SMTP error: can't start spooler (%u)", err);
            return 0;
        }
        g_run = run;
    }
    LogPrintf("SMTP interface started%s", withSsl ? " (with SSL)" : " (without SSL)");
    return 1;
}

int SmtpStop(void)
{
    ThreadHandle* thread;
    {
        std::lock_guard<std::mutex> lock(g_runLock);
        if (!g_run) return 1;
        g_run->stop = 1;
        g_run = nullptr;
        thread = g_thread;
        g_thread = nullptr;
        MailSpoolSetRunning(0);
    }
    {
        std::lock_guard<std::mutex> lock(g_wakeLock);
        g_wake.notify_all();
    }
    // A thread still inside a dialogue after 5 s ends by itself and frees its own state.
    ThreadWaitEnd(thread, 5000);
    ThreadClose(thread);
    LogPrintf("SMTP interface stopped");
    return 1;
}

int SmtpSendFile(const char* path, SSL_CTX* ctx)
{
    if (!path) return 0;
    std::string from, to;
    ReadEnvelope(path, &from, &to);
    const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    if (from.empty()) {
        LogPrintf("SMTP error: no sender in mail file '%s'", name);
        MarkError(path);
        return 0;
    }
    if (to.empty()) {
        LogPrintf("SMTP error: no recipient in mail file '%s'", name);
        MarkError(path);
        return 0;
    }

    int relayResult = SMTP_OK - 100;  // no relay dialogue
    char mailer[256];
    ProfileGetString("smtp", "mailer", mailer, sizeof mailer);
    if (Trim(mailer).size() && !g_relayFailed) {
        for (int attempt = 0; attempt < 2; attempt++) {
            char host[256];
            int port = 0;
            int s = SmtpConnectRelay(mailer, host, sizeof host, &port);
            if (s < 0) {
                if (port)
                    LogPrintf("SMTP error: mail to '%s' failed (via %s:%d, can't connect)", to.c_str(), host, port);
                else
                    LogPrintf("SMTP error: mail to '%s' failed (via %s:25/587, can't connect)", to.c_str(), host);
                g_relayFailed = 1;
                break;
            }
            int secure = 0;
            relayResult = SmtpSession(s, ctx, host, from.c_str(), to.c_str(), path, 1, &secure);
            if (relayResult == SMTP_OK) {
                LogSent(to, secure);
                return 1;
            }
            if (relayResult == SMTP_TLS && attempt == 0) {
                LogPrintf("SMTP warning: TLS handshake failed (%s:%d), retrying without TLS", host, port);
                SmtpTlsOffSet(1);
                continue;
            }
            LogPrintf("SMTP error: mail to '%s' failed (via %s:%d, %s)", to.c_str(), host, port,
                      SmtpResultText(relayResult));
            break;
        }
    }

    char domain[256];
    if (MailAddressDomain(domain, sizeof domain, to.c_str()) && domain[0] && !MxFailureContains(domain)) {
        char exchanger[MX_NAME_MAX];
        int s = MxConnectName(domain, exchanger, sizeof exchanger);
        if (s < 0) {
            LogPrintf("SMTP error: mail to '%s' failed (via MX, can't connect)", to.c_str());
        } else {
            int secure = 0;
            int r = SmtpSession(s, ctx, exchanger, from.c_str(), to.c_str(), path, 0, &secure);
            if (r == SMTP_OK) {
                LogSent(to, secure);
                return 1;
            }
            LogPrintf("SMTP error: mail to '%s' failed (via MX, %s)", to.c_str(), SmtpResultText(r));
        }
        MxFailureAdd(domain);
    }
    if (relayResult == SMTP_SENDER || relayResult == SMTP_RECIPIENT) MarkError(path);
    return 0;
}

void SmtpSpoolPassNowForTest(void)
{
    // As for a mail queued now: a pass already under way (the one at the start, say)
    // may have read the folder before the test changed it, so another one follows it.
    MailSpoolMailQueued(TimeNow(), 0);
    std::lock_guard<std::mutex> lock(g_wakeLock);
    g_wake.notify_all();
}
