// SMTP server: listeners, connections and the command state machine. Every wait is a
// poll() on the socket with the protocol's time limit, so a connection or a line is
// taken the moment it arrives.
#include "smtpd.h"

#include "audiocheck.h"
#include "checksum.h"
#include "log.h"
#include "net/listener.h"
#include "mimeparse.h"
#include "mwtp/mwtp_util.h"
#include "net/netsocket.h"
#include "net/netssl.h"
#include "profile.h"
#include "stopsignal.h"
#include "strutil.h"
#include "thread.h"
#include "trackedlock.h"
#include "net/base64.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kVersion[3] = {3, 0, 15};
const int kHandshakeMs = 30000;
const int kMaxDecoded = 255;  // bytes of a decoded AUTH argument

// Connection state bits.
enum {
    ST_HELO = 0x01,
    ST_AUTH = 0x02,
    ST_MAIL = 0x04,
    ST_RCPT = 0x08,
    ST_DATA = 0x10,
    ST_TLS = 0x20,
    ST_PLAIN_WAIT = 0x40,
    ST_LOGIN_USER = 0x80,
    ST_LOGIN_PASS = 0x100,
};

std::atomic<int> g_running{0};
StopSignal* g_stop = new StopSignal;  // raised by the stop; never destroyed
std::mutex g_startMutex;  // SmtpdStart and SmtpdStop
SSL_CTX* g_tls = nullptr;
std::vector<ThreadHandle*> g_acceptThreads;
std::atomic<int> g_sessions{0};

SmtpdInfoCallback g_callback = nullptr;
TrackedLock g_callbackLock = TRACKED_LOCK_INITIALIZER;

std::atomic<uint32_t> g_nextId{0};

std::mutex g_logMutex;
std::string g_logPath;  // "" : the log folder's smtp_server.log

NetClock g_clock{"ORVA_SMTPD_TIME_SCALE", {0}};

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- reading -------------------------------------------------------------------------

// Fills the buffer with what the socket or TLS session has, waiting at most ms; bytes
// read, or a NET_ code.
int Fill(SmtpdConn* c, int ms)
{
    if (c->head == c->tail)
        c->head = c->tail = 0;
    else if (c->tail == sizeof c->buf && c->head > 0) {
        memmove(c->buf, c->buf + c->head, c->tail - c->head);
        c->tail -= c->head;
        c->head = 0;
    }
    size_t room = sizeof c->buf - c->tail;
    if (room == 0)
        return NET_TOOLONG;
    int64_t end = NowMs() + ms;
    for (;;) {
        short want = POLLIN;
        if (c->tls) {
            ERR_clear_error();
            int r = SSL_read(c->tls, c->buf + c->tail, (int)room);
            if (r > 0) {
                c->tail += (size_t)r;
                return r;
            }
            int e = SSL_get_error(c->tls, r);
            if (e == SSL_ERROR_ZERO_RETURN)
                return NET_CLOSED;
            if (e == SSL_ERROR_WANT_WRITE)
                want = POLLOUT;
            else if (e != SSL_ERROR_WANT_READ)
                return NET_ERROR;
        } else {
            ssize_t r = recv(c->sock, c->buf + c->tail, room, 0);
            if (r > 0) {
                c->tail += (size_t)r;
                return (int)r;
            }
            if (r == 0)
                return NET_CLOSED;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return NET_ERROR;
        }
        int64_t left = end - NowMs();
        if (left <= 0)
            return NET_TIMEOUT;
        pollfd p{c->sock, want, 0};
        poll(&p, 1, (int)left);
    }
}

// A line of at most size - 1 characters; a longer one is consumed up to that many
// characters and reported as NET_TOOLONG.
int ReadLineRaw(SmtpdConn* c, char* out, int size, int ms)
{
    int64_t end = NowMs() + ms;
    size_t max = (size_t)size - 1;
    size_t scanned = 0;  // bytes of buf[head..] known to hold no CR LF
    for (;;) {
        size_t avail = c->tail - c->head;
        const char* start = c->buf + c->head;
        for (size_t i = scanned ? scanned - 1 : 0; i + 1 < avail; ++i) {
            if (start[i] == '\r' && start[i + 1] == '\n') {
                if (i > max)
                    break;
                memcpy(out, start, i);
                out[i] = 0;
                c->head += i + 2;
                return (int)i;
            }
        }
        scanned = avail;
        if (avail > max + 1) {
            // Longer than allowed: take what fits and report it.
            memcpy(out, start, max);
            out[max] = 0;
            c->head += max;
            return NET_TOOLONG;
        }
        int64_t left = end - NowMs();
        if (left <= 0)
            return NET_TIMEOUT;
        int r = Fill(c, (int)left);
        if (r < 0)
            return r;
    }
}

// Drops the rest of a line that ReadLineRaw found too long, up to its CR LF, within the
// line's time limit; 0, or the NET_ code that ended the wait.
int SkipRestOfLine(SmtpdConn* c, int ms)
{
    int64_t end = NowMs() + ms;
    char scratch[SMTPD_MAX_LINE + 1];
    for (;;) {
        int64_t left = end - NowMs();
        if (left <= 0)
            return NET_TIMEOUT;
        int r = ReadLineRaw(c, scratch, sizeof scratch, (int)left);
        if (r != NET_TOOLONG)
            return r < 0 ? r : 0;
    }
}

// ---- sessions --------------------------------------------------------------------------

// Outside text as a log line shows it: control characters (a bare LF would start a
// line of its own) become '?'.
std::string Printable(const std::string& text)
{
    std::string t = text;
    for (char& ch : t)
        if ((unsigned char)ch < 0x20 || ch == 0x7F)
            ch = '?';
    return t;
}

// strtok's way: skips separators, takes a word and eats the separator that ended it.
std::string NextWord(const char*& p, const char* seps)
{
    while (*p && strchr(seps, *p))
        ++p;
    const char* s = p;
    while (*p && !strchr(seps, *p))
        ++p;
    std::string w(s, (size_t)(p - s));
    if (*p)
        ++p;
    return w;
}

// Decodes a Base64 AUTH argument; false when it does not decode or is too long.
bool DecodeArg(const std::string& text, std::string* out)
{
    std::vector<char> buf(text.size() / 4 * 3 + 4);
    int n = Base64Decode(buf.data(), text.data(), text.size());
    if (n < 0 || n > kMaxDecoded || (n == 0 && !text.empty() && text != "="))
        return false;
    out->assign(buf.data(), (size_t)n);
    return true;
}

// The job keeps only a short digest of the password, for the plug-in's account check.
void SetPassDigest(MwtpJob* job, const std::string& password)
{
    std::string p = password.substr(0, 63);
    char hex[16];
    Md5ShortHex(hex, p.data(), p.size());
    StrCopy(job->pass, hex, sizeof job->pass);
    OPENSSL_cleanse(&p[0], p.size());
    OPENSSL_cleanse(hex, sizeof hex);
}

struct Session {
    SmtpdConn c;
    uint32_t state = 0;
    NetAddress peer{};
    int acceptAll = 0, secure = 0;
    SSL_CTX* ctx = nullptr;  // our reference, or NULL without a certificate
    MwtpJob* job = nullptr;
    std::string domain;
    std::vector<std::string> lines;
    bool quitDone = false;
    bool loginEntered = false;  // the guard let the connection's login in
};

bool StartTls(Session& s, bool startTls)
{
    SmtpdConn& c = s.c;
    // Whatever came in plain text after the command is not taken into the session.
    c.head = c.tail = 0;
    NetTlsFailure f;
    c.tls = NetSessionTlsAccept(s.ctx, c.sock, kHandshakeMs, &f);
    if (f.stage == 1) {
        SmtpdLog(startTls ? "%s\terror: SSL_new() returns NULL" : "%s\tSSL_new() failed", c.peer);
    } else if (f.stage == 2) {
        SmtpdLog(startTls ? "%s\terror: SSL_set_fd() returns FALSE" : "%s\tSSL_set_fd() failed", c.peer);
    } else if (f.stage == 3 && startTls) {
        char text[256];
        ERR_error_string_n(f.error, text, sizeof text);
        SmtpdLog("%s\tSSL error %d %s", c.peer, f.kind, text);
    } else if (f.stage == 3) {
        SmtpdLog(f.kind == SSL_ERROR_SYSCALL ? "%s\tSSL error syscall: %d" : "%s\tSSL error: %d", c.peer,
                 f.kind == SSL_ERROR_SYSCALL ? (int)f.error : f.kind);
    }
    return c.tls != nullptr;
}

void Greeting421(Session& s)
{
    SmtpdReply(&s.c, "421-This is ORVABOX %d.%d.%d SMTP server", kVersion[0], kVersion[1], kVersion[2]);
    SmtpdReply(&s.c, "421 I'm sorry, but the system is configured to deny non-local connections");
}

void Reply501(Session& s)
{
    SmtpdReply(&s.c, "501 Syntax error in parameters or arguments.");
}

// The plug-in checks the password once the mail is in: a peer whose check failed
// waits its turn before its next AUTH is answered, or is refused when it lies too far
// ahead. One mail is one check: a further AUTH of the connection takes no turn.
bool AuthAdmitted(Session& s)
{
    if (s.loginEntered || MwtpJobEnterLogin(s.job, &s.peer, "SMTP")) {
        s.loginEntered = true;
        return true;
    }
    memset(s.job->pass, 0, sizeof s.job->pass);
    SmtpdLog("%s\terror: too many failed logins", s.c.peer);
    SmtpdReply(&s.c, "454 4.7.0 Temporary authentication failure");
    return false;
}

// AUTH PLAIN's "authzid NUL user NUL password".
void AuthPlain(Session& s, const std::string& arg)
{
    std::string raw;
    if (!DecodeArg(arg, &raw)) {
        SmtpdLog("%s\terror: can't decode parameter of AUTH PLAIN", s.c.peer);
        Reply501(s);
        return;
    }
    size_t z1 = raw.find('\0');
    size_t z2 = z1 == std::string::npos ? std::string::npos : raw.find('\0', z1 + 1);
    std::string user = z1 == std::string::npos ? std::string() : raw.substr(z1 + 1, z2 - z1 - 1);
    std::string pass = z2 == std::string::npos ? std::string() : raw.substr(z2 + 1);
    StrCopy(s.job->user, user.c_str(), sizeof s.job->user);
    SetPassDigest(s.job, pass);
    OPENSSL_cleanse(&raw[0], raw.size());
    if (!pass.empty())
        OPENSSL_cleanse(&pass[0], pass.size());
    if (!AuthAdmitted(s))
        return;
    SmtpdLog("%s\tuser:%s", s.c.peer, Printable(s.job->user).c_str());
    SmtpdReply(&s.c, "235 Authentication successful.");
    s.state |= ST_AUTH;
}

void ReceiveData(Session& s)
{
    SmtpdConn& c = s.c;
    SmtpdReply(&c, "354 Start mail input; end with <CRLF>.<CRLF>");
    uint64_t count = 0;
    bool tooLong = false;
    char line[SMTPD_MAX_LINE + 1];
    for (;;) {
        int r = SmtpdReadLine(&c, line, sizeof line);
        if (r == NET_TOOLONG) {
            // The mail is refused at its end, so the client hears why.
            r = SkipRestOfLine(&c, SMTPD_LINE_MS);
            if (r == 0) {
                tooLong = true;
                std::vector<std::string>().swap(s.lines);
                continue;
            }
            SmtpdLog("%s\t<= receive error %d", c.peer, r);
        }
        if (r < 0) {
            s.lines.clear();
            s.state |= ST_DATA;  // the loop ends; no reply to the data
            return;
        }
        if (r == 1 && line[0] == '.')
            break;
        const char* text = line[0] == '.' && line[1] == '.' ? line + 1 : line;
        count += (uint64_t)r + 2;
        // Past the limit nothing is kept: the mail is refused as a whole.
        if (count <= SMTPD_MAX_SIZE && !tooLong)
            s.lines.emplace_back(text);
        else if (!s.lines.empty())
            std::vector<std::string>().swap(s.lines);
    }
    unsigned bytes = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : (unsigned)count;
    SmtpdLog("%s\t%u bytes of data received", c.peer, bytes);
    s.state |= ST_DATA;
    if (tooLong) {
        SmtpdReply(&c, "500 Line too long.");
        SmtpdLog("%s\terror: mail data line longer than %u characters", c.peer, (unsigned)SMTPD_MAX_LINE);
        return;
    }
    if (count > SMTPD_MAX_SIZE) {
        SmtpdReply(&c, "552 Requested mail action aborted: exceeded storage allocation.");
        SmtpdLog("%s\terror: mail data size (%u) exceeds max size (%u)", c.peer, bytes,
                 (unsigned)SMTPD_MAX_SIZE);
        return;
    }
    // A 250 promises the mail will not be lost: it is given only once the job is
    // queued for good (the plug-in's verdict), however large the mail is.
    int code = SmtpdMailToFax(c.peer, s.domain, s.job, s.lines);
    // Before the answer: the peer's next login already finds this one's outcome.
    MwtpJobNoteLogin(s.job, 0);
    SmtpdReply(&c, "%u %s.", (unsigned)code, SmtpReplyText(code));
}

void ResetAfterTls(Session& s)
{
    s.state = ST_TLS;
    MwtpJob* j = s.job;
    memset(j->user, 0, sizeof j->user);
    memset(j->pass, 0, sizeof j->pass);
    memset(j->from, 0, sizeof j->from);
    memset(j->to, 0, sizeof j->to);
    memset(j->fromName, 0, sizeof j->fromName);
    memset(j->toName, 0, sizeof j->toName);
    s.domain.clear();
}

// The line as the log shows it: credentials never appear.
std::string Shown(const Session& s, const char* line, const std::string& cmd)
{
    if (s.state & (ST_PLAIN_WAIT | ST_LOGIN_USER | ST_LOGIN_PASS))
        return "***";
    if (strcasecmp(cmd.c_str(), "AUTH") == 0) {
        const char* p = line;
        std::string a = NextWord(p, " \r\n");
        std::string mech = NextWord(p, " \r\n");
        std::string rest = NextWord(p, " \r\n");
        return a + (mech.empty() ? "" : " " + mech) + (rest.empty() ? "" : " ***");
    }
    return line;
}

// The command loop, until QUIT, a receive error, a TLS failure or the mail data.
void Commands(Session& s)
{
    SmtpdConn& c = s.c;
    char line[SMTPD_MAX_LINE + 1];
    while (!(s.state & ST_DATA)) {
        int r = ReadLineRaw(&c, line, sizeof line, SMTPD_LINE_MS);
        if (r == NET_TOOLONG && (r = SkipRestOfLine(&c, SMTPD_LINE_MS)) == 0) {
            SmtpdReply(&c, "500 Line too long.");
            SmtpdLog("%s\terror: command line longer than %u characters", c.peer, (unsigned)SMTPD_MAX_LINE);
            continue;
        }
        if (r < 0) {
            SmtpdLog("%s\terror receiving line %d", c.peer, r);
            return;
        }
        const char* p = line;
        std::string cmd = NextWord(p, " \r\n");
        SmtpdLog("%s\t<= %s", c.peer, Printable(Shown(s, line, cmd)).c_str());
        const char* k = cmd.c_str();
        const char* rest = p;  // after the command word and its separator

        if (line[0] == 0) {
            SmtpdReply(&c, "500 Syntax error, command unrecognized.");
            SmtpdLog("%s\terror: empty line", c.peer);
        } else if (strcasecmp(k, "QUIT") == 0) {
            SmtpdReply(&c, "221 Closing transmission channel, goodbye.");
            s.quitDone = true;
            return;
        } else if (strcasecmp(k, "HELO") == 0 || strcasecmp(k, "EHLO") == 0) {
            std::string arg = rest;
            // The client's name goes back in the reply: a bare LF or CR in it would
            // split the reply line.
            std::string shown = Printable(arg);
            if (StdStrTrim(arg).empty()) {
                SmtpdReply(&c, "501 Please state your domain or ip address.");
            } else if (k[0] == 'H' || k[0] == 'h') {
                SmtpdReply(&c, "250 Hello %s, nice to meet you.", shown.c_str());
                s.state |= ST_HELO;
            } else {
                SmtpdReply(&c, "250-Hello %s, nice to meet you.", shown.c_str());
                // Offered only when a certificate is there to back it.
                if (!(s.state & ST_TLS) && s.ctx)
                    SmtpdReply(&c, "250-STARTTLS");
                SmtpdReply(&c, "250-AUTH PLAIN LOGIN");
                SmtpdReply(&c, "250 SIZE %u", (unsigned)SMTPD_MAX_SIZE);
                s.state |= ST_HELO;
            }
        } else if (strcasecmp(k, "STARTTLS") == 0) {
            if (s.state & ST_TLS) {
                SmtpdReply(&c, "503 Already encrypted.");
                SmtpdLog("%s\terror: SSL already enabled", c.peer);
            } else if (!s.ctx) {
                SmtpdReply(&c, "454 TLS not available due to temporary reason.");
                SmtpdLog("%s\terror: no TLS server certificate configured", c.peer);
            } else {
                SmtpdReply(&c, "220 Domain service ready.");
                if (!StartTls(s, true)) {
                    if (!s.quitDone)
                        SmtpdAwaitQuit(&c);
                    s.quitDone = true;
                    return;
                }
                ResetAfterTls(s);
            }
        } else if (!(s.state & ST_HELO)) {
            SmtpdReply(&c, "530 Access Denied. Authentication required.");
            SmtpdLog("%s\terror: access denied", c.peer);
        } else if (s.state & ST_PLAIN_WAIT) {
            s.state &= ~ST_PLAIN_WAIT;
            AuthPlain(s, cmd);
        } else if (s.state & ST_LOGIN_USER) {
            s.state &= ~ST_LOGIN_USER;
            std::string user;
            if (!DecodeArg(cmd, &user)) {
                SmtpdLog("%s\terror: can't decode username parameter of AUTH LOGIN", c.peer);
                Reply501(s);
            } else {
                StrCopy(s.job->user, user.c_str(), sizeof s.job->user);
                SmtpdLog("%s\tuser:%s", c.peer, Printable(s.job->user).c_str());
                SmtpdReply(&c, "334 UGFzc3dvcmQ6");
                s.state |= ST_LOGIN_PASS;
            }
        } else if (s.state & ST_LOGIN_PASS) {
            s.state &= ~ST_LOGIN_PASS;
            std::string pass;
            if (!DecodeArg(cmd, &pass)) {
                SmtpdLog("%s\terror: can't decode password parameter of AUTH LOGIN", c.peer);
                Reply501(s);
            } else {
                SetPassDigest(s.job, pass);
                if (!pass.empty())
                    OPENSSL_cleanse(&pass[0], pass.size());
                if (AuthAdmitted(s)) {
                    SmtpdReply(&c, "235 Authentication successful.");
                    s.state |= ST_AUTH;
                }
            }
        } else if (strcasecmp(k, "AUTH") == 0) {
            std::string mech = NextWord(p, " \r\n");
            if (s.secure && !(s.state & ST_TLS)) {
                SmtpdReply(&c, "538 Encryption required for requested authentication mechanism.");
            } else if (mech.empty()) {
                SmtpdLog("%s\terror: parameter of AUTH command missing", c.peer);
                Reply501(s);
            } else if (strcasecmp(mech.c_str(), "plain") == 0) {
                std::string arg = NextWord(p, " \r\n");
                if (!arg.empty()) {
                    AuthPlain(s, arg);
                } else {
                    SmtpdReply(&c, "334");
                    s.state |= ST_PLAIN_WAIT;
                }
            } else if (strcasecmp(mech.c_str(), "login") == 0) {
                SmtpdReply(&c, "334 VXNlcm5hbWU6");
                s.state |= ST_LOGIN_USER;
            } else {
                SmtpdReply(&c, "504 Command parameter not implemented.");
            }
            // The line held the credentials: nothing of it stays in memory.
            OPENSSL_cleanse(line, sizeof line);
        } else if (!(s.state & ST_AUTH)) {
            SmtpdReply(&c, "530 Access Denied. Authentication required.");
            SmtpdLog("%s\terror: access denied", c.peer);
        } else if (strcasecmp(k, "MAIL") == 0) {
            std::string from = NextWord(p, " :\r\n");
            if (strcasecmp(from.c_str(), "from") != 0) {
                Reply501(s);
                SmtpdLog("%s\terror: wrong parameter for MAIL", c.peer);
                continue;
            }
            std::string text = NextWord(p, " \r\n");
            MailAddress a;
            if (text.empty()) {
                Reply501(s);
                SmtpdLog("%s\terror: missing sender address", c.peer);
            } else if (!MailAddressParse(&a, text)) {
                Reply501(s);
                SmtpdLog("%s\terror: malformed sender address '%s'", c.peer, Printable(text).c_str());
            } else {
                SmtpdReply(&c, "250 Requested mail action okay, completed.");
                s.state |= ST_MAIL;
                StrCopy(s.job->from, a.local.c_str(), sizeof s.job->from);
                if (!a.name.empty())
                    StrCopy(s.job->fromName, a.name.c_str(), sizeof s.job->fromName);
            }
        } else if (strcasecmp(k, "RCPT") == 0) {
            std::string to = NextWord(p, " :\r\n");
            if (strcasecmp(to.c_str(), "to") != 0) {
                Reply501(s);
                SmtpdLog("%s\terror: wrong parameter for RCPT", c.peer);
                continue;
            }
            std::string text = p;
            MailAddress a;
            if (StdStrTrim(text).empty()) {
                Reply501(s);
                SmtpdLog("%s\terror: missing receipt address", c.peer);
            } else if (!MailAddressParse(&a, text)) {
                Reply501(s);
                SmtpdLog("%s\terror: malformed receipt address '%s'", c.peer, Printable(text).c_str());
            } else {
                SmtpdReply(&c, "250 Requested mail action okay, completed.");
                s.state |= ST_RCPT;
                s.domain = a.domain;
                StrCopy(s.job->to, a.local.c_str(), sizeof s.job->to);
                StrCopy(s.job->toName, a.name.c_str(), sizeof s.job->toName);
            }
        } else if (!(s.state & ST_MAIL)) {
            SmtpdReply(&c, "503 Sender address missing.");
            SmtpdLog("%s\terror: sender address missing", c.peer);
        } else if (!(s.state & ST_RCPT)) {
            SmtpdReply(&c, "503 Recipient address missing.");
            SmtpdLog("%s\terror: recipient address missing", c.peer);
        } else if (strcasecmp(k, "DATA") == 0) {
            ReceiveData(s);
        } else {
            SmtpdReply(&c, "500 Syntax error, command unrecognized.");
        }
    }
}

// record: the connection's NetSessionStart, with the session's own reference to the
// TLS context (NULL without a certificate), so SmtpdStop may free the context while
// sessions begun under it still run.
void SmtpdSessionThread(void* record)
{
    NetSessionStart* start = (NetSessionStart*)record;
    int sock = start->sock;
    int tlsPort = start->tls;
    SSL_CTX* ctx = start->ctx;
    delete start;
    // Threads inherit the accept thread's lower priority; connections run at normal
    // priority where the process may raise it again.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 0);
    Session s;
    s.c.sock = sock;
    s.ctx = ctx;
    NetPeerAddress(sock, &s.peer, nullptr);
    AddrToText(s.c.peer, sizeof s.c.peer, &s.peer);
    s.acceptAll = ProfileGetBool("smtpd", "acceptAll");
    s.secure = ProfileGetBool("smtpd", "secure");
    bool ok = true;
    if (tlsPort) {
        ok = ctx && StartTls(s, false);
        if (ok)
            s.state = ST_TLS;
    }
    if (ok) {
        SmtpdLog("%s\tconnection opened", s.c.peer);
        if (!s.acceptAll && !IsLocalAddress(&s.peer)) {
            Greeting421(s);
            SmtpdLog("%s\tnon-local connection denied", s.c.peer);
            s.quitDone = true;
        } else if (!(s.job = MwtpJobNew())) {
            SmtpdLog("%s\terror: out of memory", s.c.peer);
        } else {
            s.job->version = 32;
            s.job->authType = 1;
            memcpy(&s.job->peer, &s.peer, sizeof s.job->peer);
            if (s.peer.family == NET_FAMILY_IPV4)
                memcpy(&s.job->peerIPv4, s.peer.address, 4);
            SmtpdReply(&s.c, "220 This is ORVABOX %d.%d.%d ESMTP server", kVersion[0], kVersion[1],
                       kVersion[2]);
            Commands(s);
            // The job's result tells whether the login it carried held; one still open
            // is noted when the dialog lets go of the job, or as unchecked when no mail
            // was handed over.
            MwtpJobNoteLogin(s.job, 0);
        }
        if (!s.quitDone)
            SmtpdAwaitQuit(&s.c);
        SmtpdLog("%s\tconnection closed", s.c.peer);
    }
    if (s.job)
        MwtpJobDrop(s.job);  // the dialog keeps its own hold while it runs
    if (s.c.tls) {
        SSL_shutdown(s.c.tls);
        SSL_free(s.c.tls);
    }
    if (ctx)
        SSL_CTX_free(ctx);
    close(sock);
    g_sessions.fetch_sub(1);
}

// The listener core's hooks of the SMTP server.
void* NewSession(int sock, int tls, void*)
{
    return NetSessionStartNew(sock, tls, g_tls);
}

uint32_t SmtpdAcceptThread(void* start)
{
    return NetAcceptLoop(start);
}

const NetService kService = {
    "SMTP server error", 5, 1, &g_running, g_stop, nullptr, nullptr, &g_sessions, nullptr, nullptr,
    SmtpdAcceptThread, NewSession, SmtpdSessionThread, NetSessionStartFree, nullptr, nullptr,
};

// Binds the port on the families asked for (NET_LISTEN_BOTH: both at once) and starts
// their accept threads; 1 when at least one listens.
int SmtpdListen(uint32_t families, uint16_t port, int tls)
{
    ThreadHandle* t[2];
    int n = NetListen(&kService, nullptr, port, families, tls, t);
    for (ThreadHandle* h : t)
        if (h)
            g_acceptThreads.push_back(h);
    return n > 0 ? 1 : 0;
}

} // namespace

// ---- interface ------------------------------------------------------------------------

int SmtpdReply(SmtpdConn* c, const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    SmtpdLog("%s\t=> %s", c->peer, text);
    std::string line = std::string(text) + "\r\n";
    int r = NetSend(c->sock, c->tls, line.data(), (int)line.size());
    if (r < 0) {
        SmtpdLog("%s\t=> send error %d", c->peer, r);
        return 0;
    }
    return 1;
}

int SmtpdReadLine(SmtpdConn* c, char* buf, int size, int ms)
{
    int r = ReadLineRaw(c, buf, size, ms);
    if (r < 0 && r != NET_TOOLONG)
        SmtpdLog("%s\t<= receive error %d", c->peer, r);
    return r;
}

int SmtpdAwaitQuit(SmtpdConn* c)
{
    char line[SMTPD_MAX_LINE + 1];
    int r = ReadLineRaw(c, line, sizeof line, SMTPD_LINE_MS);
    if (r < 0) {
        SmtpdLog("%s\terror receiving line %d", c->peer, r);
        return 0;
    }
    const char* p = line;
    std::string cmd = NextWord(p, " \r\n");
    // A stray AUTH here gets the same masking as in the command loop.
    SmtpdLog("%s\t<= %s", c->peer,
             strcasecmp(cmd.c_str(), "AUTH") == 0 ? "AUTH ***" : Printable(line).c_str());
    if (strcasecmp(cmd.c_str(), "QUIT") != 0)
        return 0;
    SmtpdReply(c, "221 Closing transmission channel, goodbye.");
    return 1;
}

const char* SmtpReplyText(int code)
{
    switch (code) {
    case 220: return "Service ready";
    case 221: return "Service closing transmission channel";
    case 250: return "Requested mail action okay, completed";
    case 421: return "Service not available";
    case 451: return "Requested action aborted: local error in processing";
    case 452: return "4.3.1 Requested action not taken: insufficient system storage";
    case 530: return "Access denied";
    case 535: return "Authentication credentials invalid";
    case 554: return "Transaction failed";
    default: return "";
    }
}

void SmtpdLog(const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::string path;
    {
        std::lock_guard<std::mutex> g(g_logMutex);
        path = g_logPath;
    }
    if (path.empty()) {
        char buf[1024];
        LogFilePath(buf, sizeof buf, "smtp_server.log");
        path = buf;
    }
    LogAppendLine(path.c_str(), text);
}

void SmtpdLogSetPath(const char* path)
{
    std::lock_guard<std::mutex> g(g_logMutex);
    g_logPath = path ? path : "";
}

int32_t SmtpdNewJobId(void)
{
    uint32_t n = g_nextId.fetch_add(1);
    return (int32_t)(SMTPD_ID_FIRST + (n % (SMTPD_ID_LAST - SMTPD_ID_FIRST + 1)));
}

void SmtpdNewJobIdReset(uint32_t next)
{
    g_nextId = next >= SMTPD_ID_FIRST ? next - SMTPD_ID_FIRST : 0;
}

int SmtpdSetInfoCallback(SmtpdInfoCallback callback)
{
    if (callback && !AudioPointerIsCode((const void*)callback)) {
        LogPrintf("SMTP server error: set info callback to invalid code pointer %p", (void*)callback);
        return 0;
    }
    if (!MUTEX_ENTER(&g_callbackLock))
        return 0;
    g_callback = callback;
    MUTEX_LEAVE(&g_callbackLock);
    return 1;
}

int32_t SmtpdInfoCall(int32_t connection, int32_t code, int32_t value, int32_t length, void* data)
{
    if (!MUTEX_ENTER(&g_callbackLock))
        return 0;
    int32_t r = g_callback ? g_callback(connection, code, value, length, data) : 0;
    MUTEX_LEAVE(&g_callbackLock);
    return r;
}


// Ends the accept threads and drops the TLS context: on a failed start and on stop.
static void EndListening()
{
    g_running = 0;
    g_stop->Raise();
    for (ThreadHandle* t : g_acceptThreads)
        NetAcceptThreadEnd(t);
    g_acceptThreads.clear();
    if (g_tls)
        SSL_CTX_free(g_tls);
    g_tls = nullptr;
}

int SmtpdStart(void)
{
    std::lock_guard<std::mutex> g(g_startMutex);
    if (!ProfileGetBool("smtpd", "online") || g_running.load())
        return 1;
    if (!NetInit())
        return 0;
    char cert[260] = "";
    ProfileGetPath("http", "certfile", cert, sizeof cert);
    g_tls = cert[0] ? SslServerContext("http") : nullptr;
    int port = ProfileGetPort("smtpd", "port");
    if (!port)
        port = 25;
    int sslport = ProfileGetPort("smtpd", "sslport");
    if (!sslport)
        sslport = 465;
    g_stop->Reset();  // raised by the last stop
    g_running = 1;  // the accept loops run while it is set
    int plain = SmtpdListen(NET_LISTEN_BOTH, (uint16_t)port, 0);
    uint32_t plainFailed = NetListenFailedFamilies();  // its failure line is logged already
    int secured = g_tls ? SmtpdListen(NET_LISTEN_BOTH, (uint16_t)sslport, 1) : 0;
    uint32_t securedFailed = g_tls ? NetListenFailedFamilies() : 0;
    if (!plain && !secured) {
        EndListening();
        LogPrintf("SMTP server error: can't open port(s)");
        return 0;
    }
    // A port that listens in one family only says which.
    auto only = [](uint32_t failed) {
        return !failed || failed == NET_LISTEN_BOTH ? "" : failed == NET_FAMILY_IPV4 ? " (IPv6 only)" : " (IPv4 only)";
    };
    if (plain && secured)
        LogPrintf("SMTP server listening on ports %u%s, %u%s", (unsigned)port, only(plainFailed), (unsigned)sslport,
                  only(securedFailed));
    else
        LogPrintf("SMTP server listening on port %u%s", (unsigned)(plain ? port : sslport),
                  only(plain ? plainFailed : securedFailed));
    return 1;
}

int SmtpdStop(void)
{
    std::lock_guard<std::mutex> g(g_startMutex);
    if (!g_running.load())
        return 1;
    EndListening();
    LogPrintf("SMTP server inactive");
    return 1;
}

int SmtpdIsRunning(void)
{
    return g_running.load();
}

int SmtpdSessionCount(void)
{
    return g_sessions.load();
}

void SmtpdSetTimeScale(double scale)
{
    NetClockSetScale(&g_clock, scale);
}

int64_t SmtpdClockMs(void)
{
    return NetClockMs(&g_clock);
}

void SmtpdSleepMs(int64_t ms)
{
    NetClockSleep(&g_clock, ms);
}
