// Outgoing mail records and the MIME writer. A spool file holds exactly what goes on
// the wire after SMTP DATA (CR LF lines, dot-stuffed), so the spooler only copies lines.
#include "mailmsg.h"

#include "net/base64.h"
#include "checksum.h"
#include "files.h"
#include "log.h"
#include "mailstate.h"
#include "net/mimetype.h"
#include "profile.h"
#include "timevalue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixed words of the Message-ID host part and of the MIME boundaries.
const char kMessageIdWord[] = "orvamail";
const char kBoundaryWord[] = "orvapart";
const int kVersion[3] = {3, 0, 15};
const int kBuild = 20;

// Longest line SMTP allows, without its CR LF.
const size_t kMaxLine = 998;
// The spooler takes the envelope addresses from the first From and To lines and reads
// lines of up to 255 characters: the address must stay within them.
const size_t kEnvelopeLine = 255;

std::atomic<uint32_t> g_spoolCounter{0};

char* Dup(const char* s)
{
    return s ? strdup(s) : nullptr;
}

uint32_t TickMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

std::string Trim(const char* s)
{
    std::string t = s ? s : "";
    size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

std::string ProfileText(const char* key, size_t size)
{
    std::string buf(size + 1, '\0');
    ProfileGetString("smtp", key, buf.data(), buf.size());
    return Trim(buf.c_str());
}

bool StartsWithNoCase(const char* s, const char* prefix)
{
    return s && strncasecmp(s, prefix, strlen(prefix)) == 0;
}

bool HasLineBreak(const char* s)
{
    return s && strpbrk(s, "\r\n");
}

void Out(FILE* f, const char* text) { fputs(text, f); }

// One header or body line, ended by CR LF.
void Line(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Line(FILE* f, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
    fputs("\r\n", f);
}

bool IsAscii(const std::string& s)
{
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Header lines are folded to stay within this where the text allows (RFC 5322).
const size_t kFoldAt = 78;
// Bytes of text in one encoded word: 60 Base64 characters, 72 with the word's frame,
// so a word fits a folded line after its blank.
const size_t kWordBytes = 45;
const size_t kWordFrame = 12;  // "=?UTF-8?B?" and "?="

// Where the encoded word that starts at i ends: at most max bytes on, never inside a
// UTF-8 sequence.
size_t WordEnd(const std::string& text, size_t i, size_t max)
{
    size_t end = std::min(text.size(), i + max);
    while (end < text.size() && end > i + 1 && ((unsigned char)text[end] & 0xC0) == 0x80) end--;
    return end;
}

// Bytes of the first encoded word of a header whose first line already holds used
// characters, so that line too stays within kFoldAt.
size_t FirstWordBytes(size_t used)
{
    size_t room = used + kWordFrame + 4 < kFoldAt ? kFoldAt - used - kWordFrame : 4;
    return std::min(kWordBytes, room / 4 * 3);
}

// Non-ASCII text, text too long for one line, or any text when force is set, becomes
// UTF-8 encoded words separated by blanks, where the header's folding breaks them.
std::string EncodeWords(const std::string& text, size_t used, bool force = false)
{
    if (!force && IsAscii(text) && used + text.size() <= kMaxLine) return text;
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = WordEnd(text, i, i == 0 ? FirstWordBytes(used) : kWordBytes);
        char b64[80];
        Base64Encode(b64, text.data() + i, end - i, 0);
        if (!out.empty()) out += ' ';
        out += "=?UTF-8?B?";
        out += b64;
        out += "?=";
        i = end;
    }
    return out;
}

// Writes "Name: value" folded before blanks, so that every line stays within kFoldAt
// where the text has a blank to fold at. A run without blanks keeps a line of its own;
// only one longer than SMTP allows (no value the callers pass) is broken by force.
void Header(FILE* f, const char* name, const std::string& value)
{
    std::string t = std::string(name) + ": " + value;
    size_t head = strlen(name) + 2;
    size_t lineStart = 0, fold = std::string::npos;
    for (size_t i = head; i < t.size(); i++) {
        // Before the last blank of a run: the new line never holds blanks alone.
        if ((t[i] == ' ' || t[i] == '\t') && i + 1 < t.size() && t[i + 1] != ' ' && t[i + 1] != '\t')
            fold = i;
        if (i - lineStart < kFoldAt) continue;
        if (fold != std::string::npos && fold > lineStart) {
            fwrite(t.data() + lineStart, 1, fold - lineStart, f);
            fputs("\r\n", f);
            lineStart = fold;
            fold = std::string::npos;
        } else if (i - lineStart >= kMaxLine - 1) {
            fwrite(t.data() + lineStart, 1, i - lineStart, f);
            fputs("\r\n ", f);  // the blank makes the next line one longer
            lineStart = i;
        }
    }
    fwrite(t.data() + lineStart, 1, t.size() - lineStart, f);
    fputs("\r\n", f);
}

// "Name <address>": a non-ASCII display name is encoded, the address never. The whole
// value stays within the 255 characters the spooler reads for the envelope; a longer
// name is cut once, after the last whole character whose encoded word still fits.
std::string AddressHeader(const char* value, bool bracketBare, size_t used)
{
    std::string v = value ? value : "";
    if (v.find('<') == std::string::npos) return bracketBare ? "<" + v + ">" : v;
    size_t lt = v.find('<');
    std::string name = Trim(v.substr(0, lt).c_str());
    std::string addr = v.substr(lt);
    if (IsAscii(name) && used + v.size() <= kMaxLine) return v;
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.empty() || used + addr.size() + 1 >= kEnvelopeLine) return addr;
    size_t budget = kEnvelopeLine - used - addr.size() - 1;
    size_t spent = 0, cut = 0;
    while (cut < name.size()) {
        size_t blank = cut ? 1 : 0;
        size_t end = WordEnd(name, cut, cut ? kWordBytes : FirstWordBytes(used));
        size_t cost = blank + kWordFrame + (end - cut + 2) / 3 * 4;
        if (spent + cost <= budget) {
            spent += cost;
            cut = end;
            continue;
        }
        // Part of this word fits: as many whole characters as its room holds.
        if (spent + blank + kWordFrame + 4 <= budget) {
            size_t take = std::min(end, cut + (budget - spent - blank - kWordFrame) / 4 * 3);
            while (take > cut && ((unsigned char)name[take] & 0xC0) == 0x80) take--;
            cut = take;
        }
        break;
    }
    if (cut == 0) return addr;
    name.resize(cut);
    return EncodeWords(name, used, true) + " " + addr;
}

// RFC 5321 allows 254 characters in an address: no server takes a longer one, and its
// header line could not be kept within the line limit.
bool AddressTooLong(const char* value)
{
    std::string v = Trim(value);
    size_t lt = v.find('<');
    if (lt != std::string::npos) {
        size_t gt = v.find('>', lt);
        v = v.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
    }
    return v.size() > 254;
}

// Quoted-string contents for a parameter value.
std::string QuoteParam(const char* s)
{
    std::string out;
    for (const char* p = s; *p; p++) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    return out;
}

// Length of the longest line of a text, counting a stuffed dot.
size_t LongestLine(const char* text, size_t length)
{
    size_t best = 0, cur = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\r' || text[i] == '\n') {
            cur = 0;
            continue;
        }
        if (cur == 0 && text[i] == '.') cur++;
        cur++;
        if (cur > best) best = cur;
    }
    return best;
}

void WriteFilePart(FILE* f, const MailMessage* mail, const MailPart& part)
{
    const char* name = PathFileName(part.text);
    std::string q = QuoteParam(name);
    struct stat st;
    unsigned long long size = stat(part.text, &st) == 0 ? (unsigned long long)st.st_size : 0;
    Header(f, "Content-Type", std::string(part.contentType) + ";");
    Line(f, " name=\"%s\"", q.c_str());
    Line(f, "Content-Transfer-Encoding: base64");
    Line(f, "Content-Disposition: attachment;");
    Line(f, " filename=\"%s\";", q.c_str());
    Line(f, " size=%llu", size);
    if (part.flags & MAILPART_INLINE) Line(f, "Content-ID: <%s>", name);
    Out(f, "\r\n");
    MailWriteBase64File(f, part.text);
}

// Text encoding of this mail's text parts ([smtp] text-encoding).
thread_local char t_textEncoding[20];

} // namespace

// ---------------------------------------------------------------- records

MailMessage* MailCreate(const char* from, const char* to, const char* subject)
{
    MailMessage* m = (MailMessage*)calloc(1, sizeof(MailMessage));
    if (!m) return nullptr;
    m->from = Dup(from);
    m->to = Dup(to);
    m->subject = Dup(subject);
    if ((from && !m->from) || (to && !m->to) || (subject && !m->subject)) {
        MailFree(m);
        return nullptr;
    }
    return m;
}

int MailAddPart(MailMessage* mail, int parent, const char* contentType, const char* text,
                uint32_t flags)
{
    if (!mail) return -1;
    if (mail->partCount > 0) {
        if (parent < 0 || parent >= mail->partCount) return -1;
        // Only a container writes its children; a part under any other would be lost.
        if (!(mail->parts[parent].flags & MAILPART_CONTAINER)) return -1;
    }
    if (contentType) {
        if (StartsWithNoCase(contentType, "multipart/")) {
            flags |= MAILPART_CONTAINER;
        } else {
            flags &= ~(uint32_t)(MAILPART_CONTAINER | MAILPART_BASE64);
            if (!StartsWithNoCase(contentType, "text/")) flags |= MAILPART_BASE64;
        }
    }
    if (!(flags & MAILPART_CONTAINER) && !text) return -1;
    const char* type = contentType;
    if (!type) type = (flags & MAILPART_FILE) ? MimeTypeOfFile(text, "application/octet-stream") : "text/plain";

    // After an addition the capacity is the smallest multiple of 16 above the count.
    int capacity = ((mail->partCount + 1) / 16 + 1) * 16;
    if (capacity > mail->partCapacity) {
        MailPart* grown = (MailPart*)realloc(mail->parts, sizeof(MailPart) * (size_t)capacity);
        if (!grown) {
            for (int i = 0; i < mail->partCount; i++) {
                free(mail->parts[i].contentType);
                free(mail->parts[i].text);
            }
            free(mail->parts);
            mail->parts = nullptr;
            mail->partCount = mail->partCapacity = 0;
            return -1;
        }
        mail->parts = grown;
        mail->partCapacity = capacity;
    }
    MailPart& p = mail->parts[mail->partCount];
    p.parent = mail->partCount == 0 ? 0 : parent;
    p.contentType = Dup(type);
    p.text = Dup(text);
    p.flags = flags;
    if (!p.contentType || (text && !p.text)) {
        free(p.contentType);
        free(p.text);
        return -1;
    }
    return mail->partCount++;
}

void MailFree(MailMessage* mail)
{
    if (!mail) return;
    for (int i = 0; i < mail->partCount; i++) {
        free(mail->parts[i].contentType);
        free(mail->parts[i].text);
    }
    free(mail->parts);
    free(mail->from);
    free(mail->to);
    free(mail->subject);
    free(mail);
}

// ---------------------------------------------------------------- body writers

void MailWriteText(FILE* f, const char* text, size_t length)
{
    bool lineStart = true;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < length && text[i + 1] == '\n') i++;
            Out(f, "\r\n");
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.') fputc('.', f);
        fputc(c, f);
        lineStart = false;
    }
    if (length == 0 || !lineStart) Out(f, "\r\n");
}

void MailWriteQuotedPrintable(FILE* f, const char* text, size_t length)
{
    int col = 0;
    bool lineStart = true;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < length && text[i + 1] == '\n') i++;
            Out(f, "\r\n");
            col = 0;
            lineStart = true;
            continue;
        }
        if (col > 73) {
            Out(f, "=\r\n");
            col = 0;
        }
        // Blanks before a line end would be stripped by mail servers: encode them.
        bool trailingBlank = (c == ' ' || c == '\t') &&
                             (i + 1 == length || text[i + 1] == '\r' || text[i + 1] == '\n');
        if ((c < 0x20 && c != '\t') || c >= 0x7F || c == '=' || trailingBlank) {
            fprintf(f, "=%02X", c);
            col += 3;
        } else {
            if (col == 0 && c == '.') fputc('.', f);
            fputc(c, f);
            col++;
        }
        lineStart = false;
    }
    // A text that already ends with a line end gets no second one.
    if (length == 0 || !lineStart) Out(f, "\r\n");
}

void MailWriteBase64Text(FILE* f, const char* text, size_t length)
{
    if (!text || length == 0) return;
    std::string enc(Base64Encode(nullptr, text, length, 72), '\0');
    size_t n = Base64Encode(enc.data(), text, length, 72);
    MailWriteText(f, enc.data(), n);
}

void MailWriteBase64File(FILE* f, const char* path)
{
    size_t size = 0;
    char* data = path ? FileReadAll(path, &size) : nullptr;
    if (data && size) MailWriteBase64Text(f, data, size);
    free(data);
}

char* MailFormatDate(char* buf, size_t size)
{
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!buf || !size) return buf;
    time_t now = (time_t)TimeNow();
    struct tm tm;
    localtime_r(&now, &tm);
    // Bias: minutes that UTC is ahead of local time; a zone at UTC writes +0000.
    long bias = -tm.tm_gmtoff / 60;
    long abs = bias < 0 ? -bias : bias;
    snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d %s%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
             months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             bias <= 0 ? "+" : "-", abs / 60, abs % 60);
    return buf;
}

// ---------------------------------------------------------------- MIME writer

void MailWritePart(FILE* f, const MailMessage* mail, int index)
{
    if (!f || !mail || index < 0 || index >= mail->partCount) return;
    const MailPart& part = mail->parts[index];
    if (part.flags & MAILPART_CONTAINER) {
        char boundary[64];
        uint32_t id = (uint32_t)(uintptr_t)mail ^ (uint32_t)index;
        snprintf(boundary, sizeof boundary, "=_%s.%08x", kBoundaryWord, id);
        Header(f, "Content-Type", std::string(part.contentType) + "; ");
        Line(f, " boundary=\"%s\"", boundary);
        Out(f, "\r\n");
        if (index == 0) {
            Line(f, "This message is in MIME format.");
            Out(f, "\r\n");
        }
        for (int i = 0; i < mail->partCount; i++) {
            if (i == index || mail->parts[i].parent != index) continue;
            Line(f, "--%s", boundary);
            MailWritePart(f, mail, i);
        }
        Line(f, "--%s--", boundary);
        Out(f, "\r\n");
        return;
    }
    if (part.flags & MAILPART_FILE) {
        // A file is always sent as a Base64 attachment, so no file is ever left out
        // or altered on the way.
        WriteFilePart(f, mail, part);
        Out(f, "\r\n");
        return;
    }
    const char* text = part.text ? part.text : "";
    size_t len = strlen(text);
    if (part.flags & MAILPART_BASE64) {
        Header(f, "Content-Type", part.contentType);
        Line(f, "Content-Transfer-Encoding: base64");
        Out(f, "\r\n");
        MailWriteBase64Text(f, text, len);
    } else {
        Header(f, "Content-Type", part.contentType);
        // 8bit cannot carry lines longer than SMTP allows; such text goes quoted-printable.
        if (strcasecmp(t_textEncoding, "8bit") == 0 && LongestLine(text, len) <= kMaxLine) {
            Line(f, "Content-Transfer-Encoding: 8bit");
            Out(f, "\r\n");
            MailWriteText(f, text, len);
        } else if (strcasecmp(t_textEncoding, "base64") == 0) {
            Line(f, "Content-Transfer-Encoding: base64");
            Out(f, "\r\n");
            MailWriteBase64Text(f, text, len);
        } else {
            Line(f, "Content-Transfer-Encoding: quoted-printable");
            Out(f, "\r\n");
            MailWriteQuotedPrintable(f, text, len);
        }
    }
    Out(f, "\r\n");
}

void MailWriteMessage(FILE* f, const MailMessage* mail)
{
    if (!f || !mail) return;
    std::string from = mail->from ? mail->from : "";
    if (from.empty()) from = ProfileText("from", 255);
    if (from.empty()) from = MAIL_DEFAULT_SENDER;
    if (from.find('<') != std::string::npos)
        Header(f, "From", AddressHeader(from.c_str(), false, 6));
    else
        Header(f, "From", "ORVABOX <" + from + ">");
    Header(f, "To", AddressHeader(mail->to, true, 4));
    Header(f, "Subject", EncodeWords(mail->subject ? mail->subject : "", 9));

    std::string seed = ProfileText("agent", 255);
    if (!seed.empty()) Header(f, "X-User-Agent", seed);
    if (ProfileGetBool("smtp", "use_returnpath")) {
        seed = ProfileText("returnpath", 255);
        if (!seed.empty()) {
            Header(f, "Return-Path", seed.find('<') != std::string::npos ? seed : "<" + seed + ">");
        }
    }

    uint8_t id[16];
    Md5Digest(id, seed.data(), seed.size());
    for (int i = 0; i < mail->partCount; i++) {
        const char* t = mail->parts[i].text;
        if (!t) continue;
        uint8_t d[16];
        Md5Digest(d, t, strlen(t));
        for (int k = 0; k < 16; k++) id[k] ^= d[k];
    }
    uint32_t w[4];
    for (int k = 0; k < 4; k++)
        w[k] = (uint32_t)id[4 * k] | (uint32_t)id[4 * k + 1] << 8 | (uint32_t)id[4 * k + 2] << 16 |
               (uint32_t)id[4 * k + 3] << 24;
    Line(f, "Message-ID: <%08x%08x%08x%08x@%s>", w[0], w[1], w[2], w[3], kMessageIdWord);

    char date[64];
    Line(f, "Date: %s", MailFormatDate(date, sizeof date));
    Line(f, "Mime-Version: 1.0");
    Line(f, "X-Mailer: ORVABOX v%d.%d.%d (%d)", kVersion[0], kVersion[1], kVersion[2], kBuild);

    ProfileGetString("smtp", "text-encoding", t_textEncoding, sizeof t_textEncoding);
    MailWritePart(f, mail, 0);
}

// ---------------------------------------------------------------- spool files

int MailSend(MailMessage* mail, char* path, size_t size)
{
    if (!mail) return 0;
    if (!MailSpoolRunning()) LogPrintf("SMTP warning: spooler not running");
    char folder[260];
    if (!MailSpoolFolder(folder, sizeof folder) || !folder[0]) {
        LogPrintf("SMTP error: outgoing directory not set");
        return 0;
    }
    if (!mail->to || !*mail->to) {
        LogPrintf("SMTP error: no recipient");
        return 0;
    }
    // The recipient goes into log lines; line breaks in it must not start new ones.
    std::string to = mail->to;
    for (char& c : to)
        if (c == '\r' || c == '\n') c = ' ';
    if (!strchr(mail->to, '@') || AddressTooLong(mail->to)) {
        LogPrintf("SMTP error: mail to '%s': invalid recipient", to.c_str());
        return 0;
    }
    if (AddressTooLong(mail->from)) {
        LogPrintf("SMTP error: mail to '%s': invalid sender", to.c_str());
        return 0;
    }
    // A line break in a header value would let its text add headers of its own.
    bool broken = HasLineBreak(mail->from) || HasLineBreak(mail->to) || HasLineBreak(mail->subject);
    for (int i = 0; i < mail->partCount && !broken; i++) {
        broken = HasLineBreak(mail->parts[i].contentType);
        if (mail->parts[i].flags & MAILPART_FILE) broken = broken || HasLineBreak(mail->parts[i].text);
    }
    if (broken) {
        LogPrintf("SMTP error: mail to '%s': line break in a header", to.c_str());
        return 0;
    }
    if (mail->partCount <= 0) {
        LogPrintf("SMTP error: mail to '%s': no content", to.c_str());
        return 0;
    }
    for (int i = 0; i < mail->partCount; i++) {
        const MailPart& p = mail->parts[i];
        if ((p.flags & MAILPART_FILE) && !(p.flags & MAILPART_CONTAINER)) {
            struct stat st;
            if (!p.text || stat(p.text, &st) != 0 || !S_ISREG(st.st_mode)) {
                LogPrintf("SMTP error: mail to '%s': file '%s' does not exist", to.c_str(),
                          p.text ? p.text : "");
                return 0;
            }
        }
    }

    char tmp[400];
    int fd = -1;
    // The file is held locked until it has its ".out" name: the spooler removes only ".tmp"
    // files no live writer holds. A name another writer holds, or one the spooler removed
    // in the moment before the lock, is given up for the next.
    for (int attempt = 0; attempt < 4; attempt++) {
        uint32_t counter = ++g_spoolCounter;
        snprintf(tmp, sizeof tmp, "%s%08x%08x%08x.tmp", folder, (unsigned)TimeNow(), TickMs(), counter);
        if (FileExists(tmp))
            LogPrintf("SMTP error: mail to '%s': spooler file '%s' already exists", to.c_str(),
                      PathStripModuleDir(tmp));
        fd = open(tmp, O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) break;
        struct stat st;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0 && ftruncate(fd, 0) == 0)
            break;
        int err = errno;
        close(fd);
        fd = -1;
        errno = err ? err : EAGAIN;
    }
    // The lock lasts as long as one descriptor of the file is open: this one outlives fclose.
    int hold = fd >= 0 ? dup(fd) : -1;
    FILE* f = fd >= 0 && hold >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        unsigned err = (unsigned)errno;
        if (fd >= 0) {
            unlink(tmp);
            close(fd);
        }
        if (hold >= 0) close(hold);
        LogPrintf("SMTP error: mail to '%s': can't write spooler file '%s' (error #%u)", to.c_str(), tmp, err);
        return 0;
    }
    MailWriteMessage(f, mail);
    // A short write (full disk) must not leave a cut-off mail for delivery.
    bool ok = !ferror(f) && fflush(f) == 0;
    unsigned err = ok ? 0 : (unsigned)errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = (unsigned)errno;
    }
    if (!ok) {
        unlink(tmp);
        close(hold);
        LogPrintf("SMTP error: mail to '%s': can't write spooler file '%s' (error #%u)", to.c_str(), tmp, err);
        return 0;
    }
    std::string out = tmp;
    out.replace(out.rfind('.'), std::string::npos, ".out");
    int renamed = rename(tmp, out.c_str());
    unsigned renameErr = (unsigned)errno;
    close(hold);
    if (renamed != 0) {
        LogPrintf("SMTP error: mail to '%s': can't rename spooler file '%s' (error #%u)", to.c_str(), tmp,
                  renameErr);
        return 0;
    }
    if (path && size) snprintf(path, size, "%s", out.c_str());
    MailSpoolMailQueued(TimeNow(), 5);
    return 1;
}
