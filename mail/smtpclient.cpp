// SMTP client dialogue. Spool files are already dot-stuffed CR LF text, so the data
// phase copies lines; the transcript beside the spool file records each dialogue
// without the credentials.
#include "smtpclient.h"

#include "net/base64.h"
#include "checksum.h"
#include "log.h"
#include "net/netsocket.h"
#include "profile.h"
#include "timevalue.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Default wait for one reply line; the same limit also bounds how long a send may make no progress
// in SendAll, SmtpSendLine and SmtpSendData.
const int kReplyMs = 30000;
// RFC 5321 asks a client to wait 10 minutes for the reply to the final dot; a server
// that never answers must not hold the spooler for ever.
const int kFinalMs = 600000;
// A failed exchanger is left alone for about an hour, then tried again.
const int64_t kMxFailureLife = 3600;
// Capacity of the failure ring: the 33rd MxFailureAdd overwrites the oldest entry.
enum { kRingSize = 32 };

// Read at each use, so SmtpSetTimeLimitsForTest takes effect on the next wait of any dialogue.
std::atomic<int> g_replyMs{kReplyMs};
std::atomic<int> g_finalMs{kFinalMs};
// Shared by every dialogue of the process; while nonzero, Run skips STARTTLS altogether.
std::atomic<int> g_tlsOff{0};

// One ring slot: the MD5 of the domain's bytes, the TimeNow() value of the failure, and used,
// which stays false for slots never filled or cleared so they never match.
struct MxFailure {
    uint8_t digest[16];
    TimeValue when;
    bool used;
};
std::mutex g_ringLock;
MxFailure g_ring[kRingSize];
// Slot the next MxFailureAdd writes; read and changed only under g_ringLock.
int g_ringNext = 0;

void Put(FILE* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Does nothing without a transcript, so callers pass d.t unconditionally.
void Put(FILE* t, const char* format, ...)
{
    if (!t) return;
    va_list args;
    va_start(args, format);
    vfprintf(t, format, args);
    va_end(args);
}

// Callback for ERR_print_errors_cb: u is the transcript; returning 1 lets the library go on to the
// next queued error.
int PutQueuedError(const char* text, size_t len, void* u)
{
    fwrite(text, 1, len, (FILE*)u);
    return 1;
}

// Sends all bytes; a peer that takes nothing for ms ends it with NET_TIMEOUT.
int SendAll(int sock, SSL* tls, const char* data, size_t len, int ms)
{
    // The limit counts from the last progress, not from the start: a slow peer that keeps taking
    // bytes is never cut off.
    size_t done = 0;
    uint32_t last = MailNowMs();
    while (done < len) {
        // At most 1 MiB per call, so the length always fits the int that NetSendSome takes.
        size_t chunk = len - done > (1u << 20) ? (1u << 20) : len - done;
        int r = NetSendSome(sock, tls, data + done, (int)chunk);
        if (r > 0) {
            done += (size_t)r;
            last = MailNowMs();
            continue;
        }
        // A zero result means the peer closed; any other negative result than NET_ERROR is taken
        // as "not now" and waited for.
        if (r == 0 || r == NET_ERROR) return r == 0 ? NET_CLOSED : NET_ERROR;
        int spent = (int)(MailNowMs() - last);
        if (spent >= ms) return NET_TIMEOUT;
        // Under TLS the library may need to read before it can write, so the poll waits for input
        // then.
        short want = (tls && SSL_want_read(tls)) ? POLLIN : POLLOUT;
        struct pollfd p{sock, want, 0};
        poll(&p, 1, ms - spent);
    }
    return (int)len;
}

FILE* OpenTranscript(const std::string& path)
{
    // O_APPEND: each later dialogue for the same spool file adds its section after the earlier
    // ones.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    // The descriptor is closed here when fdopen fails, since no FILE owns it.
    if (!f) close(fd);
    return f;
}

std::string TranscriptPath(const char* spool)
{
    // Only an extension in the last path component is replaced: "/q/x.mail" gives "/q/x.log",
    // "/q/a.b/x" gives "/q/a.b/x.log".
    std::string p = spool ? spool : "";
    size_t dot = p.rfind('.');
    size_t slash = p.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.erase(dot);
    return p + ".log";
}

SSL_CTX* NewClientContext(void)
{
    // Loads the error strings so the transcript gets readable reasons from ERR_print_errors_cb.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const SSL_METHOD* method = TLS_client_method();
    if (!method) {
        LogPrintf("ssl error: SSL/TLS_client_method() failed");
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) {
        LogPrintf("ssl error: SSL_CTX_new() failed");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Mail and passwords go only to a server whose certificate names it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    char rootfile[260];
    // An empty [smtp] rootfile falls back to the system's default trust store.
    ProfileGetPath("smtp", "rootfile", rootfile, sizeof rootfile);
    if (rootfile[0]) {
        if (SSL_CTX_load_verify_locations(ctx, rootfile, nullptr) != 1) {
            LogPrintf("ssl error: can't read CA list file '%s'", rootfile);
            SSL_CTX_free(ctx);
            return nullptr;
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        LogPrintf("ssl error: can't load the system's trusted certificates");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Leaves no queued error from loading the certificates to show up among a later handshake's
    // reasons.
    ERR_clear_error();
    return ctx;
}

std::string Base64Of(const void* data, size_t n)
{
    // The call without a buffer sizes the string (one byte more for the terminator); the second
    // call's result trims it to the encoded text.
    std::string out(Base64Encode(nullptr, data, n, 0) + 1, '\0');
    out.resize(Base64Encode(out.data(), data, n, 0));
    return out;
}

void Wipe(std::string& s)
{
    // Cleansing before clear matters: clear keeps the buffer, so the secret would otherwise stay
    // in memory.
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Reply lines until one whose fourth character is not '-'; 508 characters before the
// CR LF at most, a longer line is a receive error.
template <class ReadLine> int ReplyLines(ReadLine readLine, FILE* t)
{
    // "250-SIZE" continues, "250 OK" ends with 250; a line shorter than four characters also ends
    // the reply. atoi gives 0 for a line without a leading number, which no caller accepts.
    for (;;) {
        char line[512];
        int n = readLine(line, (int)sizeof line);
        if (n < 0) {
            Put(t, "recvline() error %d\n", n);
            // A too-long line is reported to callers as a plain receive error.
            return n == NET_TOOLONG ? NET_ERROR : n;
        }
        Put(t, "%s\n", line);
        if (n < 4 || line[3] != '-') return atoi(line);
    }
}

// Reads replies in blocks rather than byte by byte. What a server sent ahead of the
// TLS handshake is dropped with Clear, so it can never pass for an encrypted reply.
struct Reader {
    char buf[2048];
    size_t len = 0;
    // Drops buffered bytes; Run calls it after STARTTLS's 220 so plain-text bytes never reach the
    // TLS dialogue.
    void Clear() { len = 0; }
    int Line(int sock, SSL* tls, char* line, int size, int ms)
    {
        uint32_t start = MailNowMs();
        for (;;) {
            // Returns one line and keeps what follows it, so the lines of a multi-line reply that
            // arrived together are served by later calls without receiving again.
            if (char* end = (char*)memmem(buf, len, "\r\n", 2)) {
                size_t n = (size_t)(end - buf);
                // With the 512-byte buffer of ReplyLines, 508 characters is the longest line
                // accepted.
                if (n > (size_t)size - 4) return NET_TOOLONG;
                memcpy(line, buf, n);
                line[n] = 0;
                memmove(buf, end + 2, len - n - 2);
                len -= n + 2;
                return (int)n;
            }
            // No CR LF yet in 510 buffered bytes: no line that fits can still come.
            if (len >= (size_t)size - 2) return NET_TOOLONG;
            // The limit counts from the start of this Line call, across all the receives it needs.
            int got = MailRecvSome(sock, tls, buf + len, (int)(sizeof buf - len), start, ms);
            if (got < 0) return got;
            len += (size_t)got;
        }
    }
};

struct Dialogue {
    int sock;
    SSL* tls = nullptr;
    FILE* t;
    Reader in;

    int Send(const std::string& line, int secret = 0)
    {
        return SmtpSendLine(sock, tls, line.c_str(), t, secret);
    }
    int Reply(int ms = 0)
    {
        // 0 means the per-line default; Run passes g_finalMs only for the reply to the final dot.
        int limit = ms ? ms : g_replyMs.load();
        return ReplyLines([&](char* line, int size) { return in.Line(sock, tls, line, size, limit); }, t);
    }
    // A command and its reply; the reply code or a negative error.
    int Command(const std::string& line, int secret = 0)
    {
        int r = Send(line, secret);
        // A failed send returns its negative code without waiting for a reply.
        return r < 0 ? r : Reply();
    }
};

// PLAIN first; any reply other than 235 falls back to LOGIN, where both the user and the password
// step must get 334. Every negative result becomes SMTP_TIMEOUT.
int Authenticate(Dialogue& d, const char* user, const char* pass)
{
    std::string plain;
    plain += '\0';
    plain += user;
    plain += '\0';
    plain += pass;
    // Empty authzid: user "a" and password "b" give the bytes 00 61 00 62, sent as "AUTH PLAIN
    // AGEAYg==".
    std::string line = "AUTH PLAIN " + Base64Of(plain.data(), plain.size());
    Wipe(plain);
    int r = d.Command(line, 1);
    Wipe(line);
    if (r < 0) return SMTP_TIMEOUT;
    if (r == 235) return SMTP_OK;
    r = d.Command("AUTH LOGIN");
    if (r < 0) return SMTP_TIMEOUT;
    if (r != 334) return SMTP_AUTH;
    line = Base64Of(user, strlen(user));
    r = d.Command(line, 1);
    Wipe(line);
    if (r < 0) return SMTP_TIMEOUT;
    if (r != 334) return SMTP_AUTH;
    line = Base64Of(pass, strlen(pass));
    r = d.Command(line, 1);
    Wipe(line);
    if (r < 0) return SMTP_TIMEOUT;
    return r == 235 ? SMTP_OK : SMTP_AUTH;
}

// MAIL FROM or RCPT TO, repeated once in angle brackets after a 555.
int Envelope(Dialogue& d, const char* verb, const char* address)
{
    // The address goes out as given, e.g. "MAIL FROM:a@b"; only a 555 reply brings the retry "MAIL
    // FROM:<a@b>", whose reply is returned.
    int r = d.Command(std::string(verb) + address);
    if (r == 555) r = d.Command(std::string(verb) + "<" + address + ">");
    return r;
}

int Run(Dialogue& d, SSL_CTX* ctx, const char* host, const char* sender, const char* recipient,
        const char* path, int auth, int* secure)
{
    // The server's greeting must be 220 before anything is sent.
    int r = d.Reply();
    if (r < 0) return SMTP_TIMEOUT;
    if (r != 220) return SMTP_PROTOCOL;

    char ip[32] = "127.0.0.1";
    uint32_t local;
    if (Ip4LocalAddress(d.sock, &local, nullptr)) Ip4ToText(ip, sizeof ip, local);
    std::string ehlo = std::string("EHLO [") + ip + "]";
    r = d.Command(ehlo);
    if (r < 0) return SMTP_TIMEOUT;
    if (r == 550) return SMTP_REJECTED;
    if (r != 250) return SMTP_PROTOCOL;

    // No reply to STARTTLS sets TLS-off and returns SMTP_NOSTARTTLS; any reply other than 220 sets
    // TLS-off and the dialogue goes on in plain text.
    if (ctx && !SmtpTlsOff()) {
        r = d.Command("STARTTLS");
        if (r < 0) {
            SmtpTlsOffSet(1);
            return SMTP_NOSTARTTLS;
        }
        if (r == 220) {
            d.in.Clear();
            // An empty host passes NULL, so only the chain is checked, not the name.
            d.tls = MailClientHandshake(ctx, d.sock, host && *host ? host : nullptr, g_replyMs.load(), d.t);
            if (!d.tls) return SMTP_TLS;
            // RFC 3207 requires a fresh EHLO after the handshake, since the server forgets what it
            // knew before it.
            r = d.Command(ehlo);
            if (r != 250) {
                SmtpTlsOffSet(1);
                return r < 0 ? SMTP_TIMEOUT : SMTP_PROTOCOL;
            }
            *secure = 1;
        } else {
            SmtpTlsOffSet(1);
        }
    }

    if (auth) {
        char user[64], pass[64];
        ProfileGetString("smtp", "user", user, sizeof user);
        // An empty [smtp] user skips AUTH even when auth is set.
        if (user[0]) {
            // A password goes over an unencrypted line only when the owner said so.
            if (!*secure && !ProfileGetBool("smtp", "auth_without_tls")) {
                Put(d.t, "no AUTH without TLS\n");
                return SMTP_TLS;
            }
            ProfileGetSecret("smtp", "pass", pass, sizeof pass);
            r = Authenticate(d, user, pass);
            // The password buffer is cleansed whatever the result was.
            OPENSSL_cleanse(pass, sizeof pass);
            if (r != SMTP_OK) return r;
        }
    }

    r = Envelope(d, "MAIL FROM:", sender);
    if (r < 0) return SMTP_TIMEOUT;
    if (r != 250) return SMTP_SENDER;
    r = Envelope(d, "RCPT TO:", recipient);
    if (r < 0) return SMTP_TIMEOUT;
    if (r != 250) return SMTP_RECIPIENT;
    r = d.Command("DATA");
    if (r < 0) return SMTP_TIMEOUT;
    if (r != 354) return SMTP_PROTOCOL;

    // -1 (file not readable) and -2 (send failed) are told apart: the first is a protocol result,
    // the second a timeout.
    int lines = SmtpSendData(d.sock, d.tls, path);
    if (lines == -1) {
        // Without the final dot the server drops the transaction: no empty mail goes out.
        Put(d.t, "can't read mail file\n");
        return SMTP_PROTOCOL;
    }
    if (lines < 0) return SMTP_TIMEOUT;
    Put(d.t, " %d lines\n", lines);
    r = d.Send(".");
    if (r < 0) return SMTP_TIMEOUT;
    // The reply to the final dot gets the long limit, up to 10 minutes by default.
    r = d.Reply(g_finalMs.load());
    if (r < 0) return SMTP_TIMEOUT;
    if (r != 250) return SMTP_PROTOCOL;
    // The mail is the server's from its 250 on; the end of QUIT changes nothing.
    if (d.Send("QUIT") >= 0) d.Reply();
    return SMTP_OK;
}

} // namespace

uint32_t MailNowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Wraps after about 49.7 days; differences taken by unsigned subtraction and cast to int stay
    // correct for spans under about 24.8 days.
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

int MailRecvSome(int sock, SSL* tls, void* buf, int size, uint32_t start, int ms)
{
    for (;;) {
        // -1 is the "nothing yet" result that leads to a wait; any other negative result is a
        // receive error.
        int got = NetRecvSome(sock, tls, buf, size);
        if (got > 0) return got;
        if (got == 0) return NET_CLOSED;
        if (got != -1) return NET_ERROR;
        // start comes from the caller, so the limit spans several calls, as Reader::Line uses it.
        int spent = (int)(MailNowMs() - start);
        if (spent >= ms) return NET_TIMEOUT;
        struct pollfd p{sock, (short)(tls && SSL_want_write(tls) ? POLLOUT : POLLIN), 0};
        poll(&p, 1, ms - spent);
    }
}

SSL* MailClientHandshake(SSL_CTX* ctx, int sock, const char* host, int ms, FILE* t)
{
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    bool ok = SSL_set_fd(ssl, sock) == 1;
    // A host given as an IPv4 or IPv6 literal is checked against the certificate's IP addresses; a
    // name is sent as SNI and checked against the certificate's names.
    if (ok && host) {
        unsigned char bin[16];
        if (inet_pton(AF_INET, host, bin) == 1 || inet_pton(AF_INET6, host, bin) == 1)
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
        else
            ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }
    uint32_t start = MailNowMs();
    // Stays SSL_ERROR_SSL in the transcript when the setup failed before any SSL_connect.
    int err = SSL_ERROR_SSL;
    while (ok) {
        ERR_clear_error();
        int r = SSL_connect(ssl);
        if (r == 1) {
            // Success needs both a completed handshake and a verify result of X509_V_OK.
            if (SSL_get_verify_result(ssl) == X509_V_OK) return ssl;
            break;
        }
        err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        int spent = (int)(MailNowMs() - start);
        // The limit counts from the first SSL_connect, across all rounds.
        if (spent >= ms) break;
        struct pollfd p{sock, (short)(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, ms - spent);
    }
    if (t) {
        Put(t, "SSL error: %d\n", err);
        ERR_print_errors_cb(PutQueuedError, t);
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) Put(t, "certificate: %s\n", X509_verify_cert_error_string(v));
    }
    // Nothing of this failure stays queued for the next TLS call on this thread.
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
}


const char* SmtpResultText(int code)
{
    // Texts for the SMTP_ codes 0 to 8; SMTP_NOSTARTTLS and any other value give "unknown".
    switch (code) {
    case 0: return "OK";
    case 1: return "Verbindungsfehler";
    case 2: return "Zeitüberschreitung";
    case 3: return "Protokollfehler";
    case 4: return "TLS-Fehler";
    case 5: return "Name oder Passwort nicht akzeptiert";
    case 6: return "Mail-Absender nicht erlaubt";
    case 7: return "Mail-Empfänger nicht erlaubt";
    case 8: return "Zurückgewiesen";
    default: return "unknown";
    }
}

SSL_CTX* SmtpClientTlsInit(void)
{
    // Any nonzero [smtp] no_ssl turns TLS off for SMTP only; POP3 takes MailClientTlsContext.
    if (ProfileGetInt("smtp", "no_ssl") != 0) return nullptr;
    return NewClientContext();
}

SSL_CTX* MailClientTlsContext(void) { return NewClientContext(); }

// Any nonzero value is stored as 1.
void SmtpTlsOffSet(int off) { g_tlsOff = off ? 1 : 0; }
int SmtpTlsOff(void) { return g_tlsOff.load(); }

int SmtpReadReply(int sock, SSL* tls, int ms, FILE* transcript)
{
    // Same ending rule as Dialogue::Reply, but each line is read by NetRecvLine with its own limit
    // of ms.
    return ReplyLines([&](char* line, int size) { return NetRecvLine(sock, tls, line, size, ms); }, transcript);
}

int SmtpSendLine(int sock, SSL* tls, const char* line, FILE* transcript, int secret)
{
    if (!line) line = "";
    if (transcript) {
        if (secret) {
            // Keeps the text up to the last blank and masks the rest: "AUTH PLAIN AGEAYg==" is
            // logged as "AUTH PLAIN ****", a bare Base64 line as "****".
            const char* blank = strrchr(line, ' ');
            Put(transcript, "%.*s****\n", blank ? (int)(blank - line + 1) : 0, line);
        } else {
            Put(transcript, "%s\n", line);
        }
    }
    std::string out = line;
    out += "\r\n";
    int r = SendAll(sock, tls, out.data(), out.size(), g_replyMs.load());
    // The copy may hold credentials, so it is cleansed before it is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return r;
}

int SmtpSendData(int sock, SSL* tls, const char* path)
{
    // "e" is glibc's close-on-exec flag for fopen.
    FILE* f = path ? fopen(path, "rbe") : nullptr;
    if (!f) return -1;
    std::string out;
    out.reserve(1 << 16);
    // No line longer than SMTP allows (998 characters) goes out; a longer one is cut.
    char piece[999];
    // Counts output lines: each piece of a cut line counts as one of its own.
    int lines = 0;
    bool lineStart = true;
    int result = 0;
    while (fgets(piece, sizeof piece, f)) {
        size_t n = strlen(piece);
        // A 997-character line read as 997 characters plus its CR leaves "\n" for the next fgets;
        // the strip below removes that CR and the lone LF is then skipped as a line end.
        bool ended = n && piece[n - 1] == '\n';
        while (n && (piece[n - 1] == '\n' || piece[n - 1] == '\r')) n--;
        // Only the line end of a line cut before it: no line of its own.
        if (!lineStart && n == 0) {
            lineStart = ended;
            continue;
        }
        // The spool file is stuffed line by line; a piece cut from inside a long line
        // is not, and a lone "." there would end the data early.
        if (!lineStart && piece[0] == '.') out += '.';
        out.append(piece, n);
        out += "\r\n";
        lines++;
        lineStart = ended;
        // Sends when the buffer nears 64 KiB; one piece adds at most 1001 bytes, so it never grows
        // past the reserve.
        if (out.size() >= (1 << 16) - 2048) {
            if (SendAll(sock, tls, out.data(), out.size(), g_replyMs.load()) < 0) {
                result = -2;
                break;
            }
            out.clear();
        }
    }
    fclose(f);
    if (result == 0 && !out.empty() && SendAll(sock, tls, out.data(), out.size(), g_replyMs.load()) < 0)
        result = -2;
    return result < 0 ? result : lines;
}

int SmtpSession(int sock, SSL_CTX* ctx, const char* host, const char* sender,
                const char* recipient, const char* path, int auth, int* secure)
{
    int secureLocal = 0;
    // Callers that do not care about TLS may pass NULL.
    if (!secure) secure = &secureLocal;
    *secure = 0;
    // Commands are small writes each followed by a reply: without this, the final dot
    // waits for the acknowledgement of the data before it leaves.
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string tpath = TranscriptPath(path);
    // Without a spool path there is no transcript; Put then writes nothing.
    FILE* t = path ? OpenTranscript(tpath) : nullptr;
    Put(t, "---\n");
    Dialogue d{sock, nullptr, t};
    int result = Run(d, ctx, host, sender ? sender : "", recipient ? recipient : "", path, auth, secure);
    Put(t, "TX result: %d\n\n", result);
    if (t) fclose(t);
    // Only a success deletes the transcript; failed dialogues keep theirs, each attempt appended.
    if (result == SMTP_OK && path) unlink(tpath.c_str());
    // The TLS session is shut down and freed before the socket is closed; the socket is closed on
    // every result.
    if (d.tls) {
        SSL_shutdown(d.tls);
        SSL_free(d.tls);
    }
    if (sock >= 0) close(sock);
    return result;
}

int SmtpConnectRelay(const char* mailer, char* host, size_t size, int* port)
{
    // *port and host are reset first, so a failure never leaves an earlier call's values behind.
    if (port) *port = 0;
    if (!host || !size) return -1;
    host[0] = 0;
    if (!mailer) return -1;
    std::string m = mailer;
    // Leading blanks and tabs, and trailing blanks, tabs, CR and LF, are dropped; an all-blank
    // mailer leaves an empty host and gives -1.
    size_t a = m.find_first_not_of(" \t"), b = m.find_last_not_of(" \t\r\n");
    m = a == std::string::npos ? std::string() : m.substr(a, b - a + 1);
    size_t colon = m.find(':');
    snprintf(host, size, "%s", m.substr(0, colon).c_str());
    if (!host[0]) return -1;
    if (colon != std::string::npos) {
        // "relay:2525" connects to port 2525; "relay:" or "relay:70000" gives -1, with *port
        // holding the parsed 0 or 70000.
        int p = atoi(m.c_str() + colon + 1);
        if (port) *port = p;
        return p > 0 && p < 65536 ? Ip4TcpConnectHost(host, (uint16_t)p) : -1;
    }
    // Without a port, 25 is tried first and 587 only when 25 failed.
    for (int p : {25, 587}) {
        int s = Ip4TcpConnectHost(host, (uint16_t)p);
        if (s >= 0) {
            if (port) *port = p;
            return s;
        }
    }
    return -1;
}

void MxFailureAdd(const char* domain)
{
    if (!domain) return;
    uint8_t d[16];
    // The digest is taken over the exact bytes, so "Example" and "example" are different domains.
    Md5Digest(d, domain, strlen(domain));
    std::lock_guard<std::mutex> lock(g_ringLock);
    MxFailure& e = g_ring[g_ringNext];
    memcpy(e.digest, d, 16);
    e.when = TimeNow();
    e.used = true;
    // The ring wraps: entries are overwritten oldest first, whether or not they have expired.
    g_ringNext = (g_ringNext + 1) % kRingSize;
}

int MxFailureContains(const char* domain)
{
    if (!domain) return 0;
    uint8_t d[16];
    Md5Digest(d, domain, strlen(domain));
    int64_t now = TimeNow();
    std::lock_guard<std::mutex> lock(g_ringLock);
    for (const MxFailure& e : g_ring)
        if (e.used && memcmp(e.digest, d, 16) == 0 && now - (int64_t)e.when < kMxFailureLife) return 1;
    return 0;
}

void MxFailureClear(void)
{
    std::lock_guard<std::mutex> lock(g_ringLock);
    // Zeroing clears every used flag, so no slot matches until it is filled again.
    memset(g_ring, 0, sizeof g_ring);
    g_ringNext = 0;
}

void SmtpSetTimeLimitsForTest(int replyMs, int finalMs)
{
    // A value of 0 or below restores the default limit.
    g_replyMs = replyMs > 0 ? replyMs : kReplyMs;
    g_finalMs = finalMs > 0 ? finalMs : kFinalMs;
}
