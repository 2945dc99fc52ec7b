// POP3 client. A fetch runs on the calling dialog thread and either succeeds as a
// whole or leaves nothing behind: ids enter the known set and its list file only after
// every new message of the call was stored.
#include "pop3.h"

#include "checksum.h"
#include "log.h"
#include "net/netsocket.h"
#include "smtpclient.h"
#include "smtpd.h"
#include "strutil.h"
#include "profile.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Thirty seconds per reply, also the value Pop3SetTimeLimitForTest restores; the atomic lets that
// setter change it while fetches read it.
const int kReplyMs = 30000;
std::atomic<int> g_replyMs{kReplyMs};
// A server that keeps sending ends the fetch at these bounds, so memory and the
// incoming folder stay bounded. A line may be far longer than mail allows (mailboxes
// keep what they were given); a message may be as large as our SMTP server takes one.
const size_t kMaxLine = 1 << 20;
const uint64_t kMaxMessage = SMTPD_MAX_SIZE;

// Client state; g_lock guards all of it against fetches running side by side.
std::mutex g_lock;
// True only after Pop3Start found the profile online and the incoming folder present; Pop3Fetch
// and Pop3MailPath refuse to work before.
bool g_started = false;
std::string g_folder;
std::string g_listPath;
// Ids of messages already fetched, loaded from the list file and grown only after a successful
// fetch.
StringSet g_known;
SSL_CTX* g_ctx = nullptr;

// Kept in the incoming folder; the header line starts with '#', which Pop3KnownListLoad skips.
const char kListName[] = "known_mails.list";
const char kListHeader[] = "# generated file. do not delete!\n";

int SendLine(int sock, SSL* tls, const std::string& line)
{
    return NetSendText(sock, tls, line.c_str());
}

void XorInto(uint8_t* dst, const uint8_t* src)
{
    for (int i = 0; i < 16; i++) dst[i] ^= src[i];
}

void Md5Text(uint8_t out[16], const char* text)
{
    Md5Digest(out, text, strlen(text));
}

// Each group of four bytes is read as a little-endian word and printed as eight lower-case hex
// digits, giving 32 characters; bytes 01 02 03 04 start the text with "04030201".
std::string IdText(const uint8_t id[16])
{
    char buf[40];
    uint32_t w[4];
    for (int k = 0; k < 4; k++)
        w[k] = (uint32_t)id[4 * k] | (uint32_t)id[4 * k + 1] << 8 | (uint32_t)id[4 * k + 2] << 16 |
               (uint32_t)id[4 * k + 3] << 24;
    snprintf(buf, sizeof buf, "%08x%08x%08x%08x", w[0], w[1], w[2], w[3]);
    return buf;
}

bool IsId(const char* id)
{
    // Accepts exactly the form IdText produces, so no '/', '.' or other path byte can pass.
    if (!id || strlen(id) != 32) return false;
    for (const char* p = id; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return true;
}

// Reads lines in blocks rather than byte by byte (a mail of megabytes would otherwise
// cost a system call per byte). One per thread, tied to the connection it reads; a
// fetch starts it afresh, so nothing read on one connection reaches another.
struct Reader {
    int sock = -1;
    SSL* tls = nullptr;
    std::string buf;
    void Reset(int s, SSL* t)
    {
        sock = s;
        tls = t;
        buf.clear();
    }
    // One line without its CR LF; its length, or the negative receive error. A line
    // longer than max (0: any length) is NET_TOOLONG.
    int Line(std::string& line, int ms, size_t max)
    {
        uint32_t start = MailNowMs();
        // from marks where the search for CR LF resumes; it backs up one byte so a CR at the end
        // of one block still pairs with an LF at the start of the next.
        size_t from = 0;
        for (;;) {
            size_t end = buf.find("\r\n", from);
            if (end != std::string::npos) {
                // end is the line's length without CR LF, so a line of exactly max bytes still
                // passes.
                if (max && end > max) return NET_TOOLONG;
                line.assign(buf, 0, end);
                // Bytes after the line stay in buf for the next call, so whatever the server sent
                // behind this line is not lost.
                buf.erase(0, end + 2);
                return (int)end;
            }
            // Without a line end yet, max bytes plus a pending CR is the most a fitting line can
            // have buffered; with max 1021, a 1023-byte buffer already means too long.
            if (max && buf.size() > max + 1) return NET_TOOLONG;
            from = buf.empty() ? 0 : buf.size() - 1;
            char block[16384];
            int got = MailRecvSome(sock, tls, block, (int)sizeof block, start, ms);
            if (got < 0) return got;
            buf.append(block, (size_t)got);
        }
    }
};
// One buffer per thread; In starts it afresh whenever the socket or TLS handle differs from the
// last call.
thread_local Reader t_in;

Reader& In(int sock, SSL* tls)
{
    if (t_in.sock != sock || t_in.tls != tls) t_in.Reset(sock, tls);
    return t_in;
}

int CreateList(const char* path)
{
    // O_EXCL makes the call fail when the file already exists, so an existing list is never
    // overwritten; 1 only when the header was written in full.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return 0;
    bool ok = write(fd, kListHeader, sizeof kListHeader - 1) == (ssize_t)(sizeof kListHeader - 1);
    close(fd);
    return ok ? 1 : 0;
}

int Fetch(int sock, SSL* tls, const std::string& host, const char* user, const char* password,
          std::vector<std::string>& ids, std::vector<std::string>& files)
{
    // Read once so the whole call uses one timeout. Each step needs a +OK reply: greeting, USER,
    // PASS, then STAT, whose number is the message count. Any failure gives -3.
    const int ms = g_replyMs.load();
    if (Pop3ReadReply(sock, tls, ms, nullptr, nullptr, 0) != 1) return -3;
    if (SendLine(sock, tls, std::string("USER ") + user) < 0) return -3;
    if (Pop3ReadReply(sock, tls, ms, nullptr, nullptr, 0) != 1) return -3;
    std::string pass = std::string("PASS ") + password;
    int sent = SendLine(sock, tls, pass);
    // The password copy is wiped right after sending, whether or not the send succeeded.
    OPENSSL_cleanse(pass.data(), pass.size());
    if (sent < 0 || Pop3ReadReply(sock, tls, ms, nullptr, nullptr, 0) != 1) return -3;
    int count = 0;
    if (SendLine(sock, tls, "STAT") < 0 || Pop3ReadReply(sock, tls, ms, &count, nullptr, 0) != 1) return -3;

    // base is MD5(host) XOR MD5(user); xoring it into each message digest makes the same message
    // give different ids on different hosts or accounts.
    uint8_t base[16], other[16];
    Md5Text(base, host.c_str());
    Md5Text(other, user);
    XorInto(base, other);
    for (int n = 1; n <= count; n++) {
        uint8_t digest[16];
        if (!Pop3MessageDigest(sock, tls, n, digest)) return -3;
        XorInto(digest, base);
        std::string id = IdText(digest);
        bool known;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            known = StringSetHas(&g_known, id.c_str());
        }
        bool again = false;
        // A second message with an id already taken in this call is skipped too, so no file is
        // written twice.
        for (const std::string& i : ids) again = again || i == id;
        if (known || again) continue;
        std::string path = g_folder + id + ".mail";
        // On failure the files already stored stay listed in files, and the caller removes them.
        if (Pop3Retrieve(sock, tls, n, path.c_str()) != 1) return -3;
        files.push_back(path);
        ids.push_back(id);
    }
    return 0;
}

} // namespace

int Pop3ReadReply(int sock, SSL* tls, int ms, int* number, char* text, size_t size)
{
    std::string line;
    // Reply lines longer than 1021 bytes are rejected as NET_TOOLONG.
    int n = In(sock, tls).Line(line, ms, 1021);
    if (n < 0) return n;
    char first[16] = "", second[32] = "", third[512] = "";
    // Only the first three blank-separated tokens count: for "+OK 2 320" number is 2, and for a
    // UIDL reply "+OK 1 abc" text gets "abc". Returns 1 for +OK, 0 for -ERR, -1 for anything else,
    // or the negative receive error.
    sscanf(line.c_str(), "%15s %31s %511s", first, second, third);
    if (strcmp(first, "+OK") == 0) {
        if (number) *number = atoi(second);
        if (text && size) snprintf(text, size, "%s", third);
        return 1;
    }
    return strcmp(first, "-ERR") == 0 ? 0 : -1;
}

int Pop3MessageDigest(int sock, SSL* tls, int number, uint8_t digest[16])
{
    const int ms = g_replyMs.load();
    char token[512] = "";
    int r = SendLine(sock, tls, "UIDL " + std::to_string(number));
    if (r < 0) return 0;
    r = Pop3ReadReply(sock, tls, ms, nullptr, token, sizeof token);
    if (r < 0) return 0;
    // A -ERR reply or an empty id token falls through to TOP; a send or receive error gives 0.
    if (r == 1 && token[0]) {
        Md5Text(digest, token);
        return 1;
    }
    // No unique ids: the header lines name the message.
    if (SendLine(sock, tls, "TOP " + std::to_string(number) + " 0") < 0) return 0;
    if (Pop3ReadReply(sock, tls, ms, nullptr, nullptr, 0) != 1) return 0;
    // The digest is the XOR of each header line's MD5, so the order of the lines does not change
    // it.
    memset(digest, 0, 16);
    std::string line;
    uint64_t bytes = 0;
    for (;;) {
        int n = In(sock, tls).Line(line, ms, kMaxLine);
        if (n == NET_TOOLONG)
            LogPrintf("POP3 error: headers of message %d have a line longer than %u bytes", number,
                      (unsigned)kMaxLine);
        if (n < 0) return 0;
        if (line == ".") return 1;
        bytes += line.size() + 2;
        // Counted with CR LF against the same bound as a whole message.
        if (bytes > kMaxMessage) {
            LogPrintf("POP3 error: headers of message %d larger than %u bytes", number, (unsigned)kMaxMessage);
            return 0;
        }
        uint8_t d[16];
        Md5Digest(d, line.data(), line.size());
        XorInto(digest, d);
    }
}

int Pop3Retrieve(int sock, SSL* tls, int number, const char* path)
{
    if (!path) return 0;
    // The file is created or truncated before RETR is sent; every failure path below removes it
    // again.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return 0;
    }
    int result = 1;
    if (SendLine(sock, tls, "RETR " + std::to_string(number)) < 0) {
        result = NET_ERROR;
    } else {
        int r = Pop3ReadReply(sock, tls, g_replyMs.load(), nullptr, nullptr, 0);
        // A -ERR reply gives 0, a receive error its negative code, and the loop never starts.
        if (r != 1) result = r;
    }
    std::string line;
    uint64_t bytes = 0;
    while (result == 1) {
        int n = In(sock, tls).Line(line, g_replyMs.load(), kMaxLine);
        if (n == NET_TOOLONG)
            LogPrintf("POP3 error: message %d has a line longer than %u bytes", number, (unsigned)kMaxLine);
        else if (n < 0)
            LogPrintf("error = %d", n);
        if (n < 0) {
            result = n;
            break;
        }
        if (line == ".") break;
        bytes += line.size() + 2;
        if (bytes > kMaxMessage) {
            LogPrintf("POP3 error: message %d larger than %u bytes", number, (unsigned)kMaxMessage);
            result = 0;
            break;
        }
        // A line "..x" is stored as ".x", and only a line of "." alone ends the message; each
        // stored line ends in CR LF.
        size_t skip = line[0] == '.' ? 1 : 0;
        fwrite(line.data() + skip, 1, line.size() - skip, f);
        fputs("\r\n", f);
    }
    // Write errors surface only here, through ferror, fflush and fclose.
    if (result == 1 && (ferror(f) || fflush(f) != 0)) result = 0;
    if (fclose(f) != 0 && result == 1) result = 0;
    if (result != 1) unlink(path);
    return result;
}

int Pop3KnownListLoad(const char* path, StringSet* set)
{
    FILE* f = fopen(path, "re");
    // A missing file is created with its header and counts as an empty list (0); -1 when it cannot
    // be created either; otherwise the count of ids newly added.
    if (!f) return CreateList(path) ? 0 : -1;
    int count = 0;
    char line[128];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        bool whole = n && line[n - 1] == '\n';
        StrTrim(line);
        if (line[0] && line[0] != '#') {
            // Only the first token counts: a line "id host user date" adds just id.
            line[strcspn(line, " \t")] = 0;
            if (StringSetAdd(set, line) > 0) count++;
        }
        // The rest of a line longer than the buffer is not a line of its own.
        while (!whole && fgets(line, sizeof line, f)) {
            n = strlen(line);
            whole = n && line[n - 1] == '\n';
        }
    }
    fclose(f);
    return count;
}

int Pop3KnownListAppend(const char* path, const char* id, const char* host, const char* user)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return 0;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char line[512];
    // One record per id: id, host, user, then local day.month.year, hour:minute:second.
    int n = snprintf(line, sizeof line, "%s %s %s %d.%d.%d, %d:%02d:%02d\n", id, host, user, tm.tm_mday,
                     tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A line cut by snprintf keeps 511 bytes with a newline as its last, so the file stays one
    // record per line.
    if (n >= (int)sizeof line) {
        n = (int)sizeof line - 1;
        line[n - 1] = '\n';
    }
    // One write on an O_APPEND descriptor puts the whole line at the end of the file.
    bool ok = write(fd, line, (size_t)n) == n;
    close(fd);
    return ok ? 1 : 0;
}

int Pop3Start(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    // A second call while started does nothing. With the profile offline it returns 1 without
    // starting, so Pop3Fetch keeps returning -1 and a later call may still start it.
    if (g_started) return 1;
    if (!NetInit()) return 0;
    if (!ProfileGetBool("pop3", "online")) return 1;
    char folder[260];
    ProfileGetPath("pop3", "inpath", folder, sizeof folder);
    if (!folder[0]) {
        LogPrintf("POP3 error: incoming directory not set");
        return 0;
    }
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        LogPrintf("POP3 error: incoming directory <%s> does not exist", folder);
        return 0;
    }
    g_folder = folder;
    // Ids are appended to g_folder directly, so it must end in '/'.
    if (g_folder.back() != '/') g_folder += '/';
    // A null context leaves TLS fetches failing with -2.
    if (!g_ctx) g_ctx = MailClientTlsContext();
    g_listPath = g_folder + kListName;
    StringSetInit(&g_known, STRMODE_OWN, STRF_UNIQUE);
    // The result is not checked: a list that cannot be read or created leaves the set empty.
    Pop3KnownListLoad(g_listPath.c_str(), &g_known);
    LogPrintf("POP3 interface started%s", g_ctx ? " (with SSL)" : "");
    g_started = true;
    return 1;
}

int Pop3Stop(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_started) return 1;
    // g_folder and g_listPath keep their values, but with g_started false Pop3MailPath and
    // Pop3Fetch refuse to use them.
    if (g_ctx) SSL_CTX_free(g_ctx);
    g_ctx = nullptr;
    StringSetFree(&g_known);
    LogPrintf("POP3 interface stopped");
    g_started = false;
    return 1;
}

int Pop3MailPath(char* buf, size_t size, const char* id)
{
    if (!buf || !size) return 0;
    buf[0] = 0;
    std::lock_guard<std::mutex> lock(g_lock);
    // Only an id can name a file: no text from a plug-in reaches outside the folder.
    if (!g_started || !IsId(id)) return 0;
    // The name is the id plus ".mail", the same name Fetch stores under.
    snprintf(buf, size, "%s%s.%s", g_folder.c_str(), id, "mail");
    return 1;
}

int Pop3Fetch(StringList* ids, const char* host, int port, const char* user, const char* password,
              int tls)
{
    SSL_CTX* ctx;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // -1 for missing or empty credentials or a client not started.
        if (!g_started || !host || !*host || !user || !*user || !password || !*password) return -1;
        ctx = g_ctx;
        // The context lives until Pop3Stop, which runs only while no dialog runs.
    }
    if (ids) {
        // ids is emptied up front, so it holds nothing when the fetch fails.
        StringListFree(ids);
        StringListInit(ids, STRMODE_OWN, 0);
    }
    // Ports outside 16 bits wrap, and 0 becomes the POP3 port 110; 65646 also ends as 110.
    port &= 0xFFFF;
    if (port == 0) port = 110;
    int sock = Ip4TcpConnectHost(host, (uint16_t)port);
    if (sock < 0) {
        LogPrintf("POP3 error: can't connect host %s:%d", host, port);
        return -1;
    }
    std::vector<std::string> got, files;
    int result = 0;
    SSL* ssl = nullptr;
    if (tls) {
        // TLS requested without a context, or a failed handshake, gives -2 before any POP3
        // command.
        ssl = ctx ? MailClientHandshake(ctx, sock, host, g_replyMs.load(), nullptr) : nullptr;
        if (!ssl) result = -2;
    }
    // The reader is reset for this connection and again after it, so no buffered bytes outlive the
    // socket.
    t_in.Reset(sock, ssl);
    if (result == 0) result = Fetch(sock, ssl, host, user, password, got, files);
    t_in.Reset(-1, nullptr);
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(sock);
    // Every file stored by this call is removed, so a failed fetch leaves nothing behind; -2 is
    // logged as an SSL error, -3 as a transaction error.
    if (result < 0) {
        for (const std::string& f : files) unlink(f.c_str());
        LogPrintf(result == -2 ? "POP3 error: host %s:%d SSL error" : "POP3 error: host %s:%d transaction error",
                  host, port);
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (const std::string& id : got) {
            // Pop3Stop may have run while the lock was free, so g_started is rechecked;
            // StringSetAdd above 0 means the id was new, so each id reaches the list file once.
            if (g_started && StringSetAdd(&g_known, id.c_str()) > 0)
                Pop3KnownListAppend(g_listPath.c_str(), id.c_str(), host, user);
        }
    }
    if (ids)
        for (const std::string& id : got) StringListAdd(ids, id.c_str());
    if (!got.empty())
        LogPrintf("POP3: host %s, user %s: %d new mail%s", host, user, (int)got.size(), got.size() == 1 ? "" : "s");
    return 0;
}

void Pop3SetTimeLimitForTest(int ms)
{
    // A value of 0 or below restores the 30-second default.
    g_replyMs = ms > 0 ? ms : kReplyMs;
}
