// HTTP helpers shared by the web servers: status responses, HTTP dates, http.log and
// the .htaccess directives of a document root.
#include "web/httputil.h"

#include "web/http_server.h"
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
const uint64_t kEpochDelta = 11644473600ull;
const uint64_t kTicksPerSecond = 10000000ull;

const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct StatusRow {
    int status;
    const char* text;
};

const StatusRow kStatusTexts[] = {
    {100, "Continue"},
    {200, "OK"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Authorization required"},
    {403, "Forbidden"},
    {404, "Not found"},
    {405, "Method not allowed"},
    {406, "Not acceptable"},
    {408, "Request timeout"},
    {413, "Request Entity Too Large"},
    {416, "Requested Range Not Satisfiable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
    {900, "Session error"},
    {901, "Invalid session"},
    {902, "Invalid Remote IP"},
    {903, "Session decryption error"},
    {904, "Invalid session time"},
    {905, "Session timeout"},
    {906, "Session username too long"},
    {907, "Session password too long"},
};

char* FormatUnix(time_t t, char* buffer, size_t size)
{
    thread_local char own[64];
    if (!buffer || !size) {
        buffer = own;
        size = sizeof own;
    }
    // Most dates of a thread repeat: an answer's Date, Expires and Last-Modified change
    // once a second or never. The last few are kept.
    struct Kept {
        time_t time = -1;
        char text[64];
    };
    thread_local Kept kept[4];
    thread_local unsigned next = 0;
    Kept* k = nullptr;
    for (Kept& e : kept)
        if (e.time == t && t != -1)
            k = &e;
    if (!k) {
        struct tm tm;
        if (!gmtime_r(&t, &tm)) {
            buffer[0] = 0;
            return buffer;
        }
        k = &kept[next++ % 4];
        snprintf(k->text, sizeof k->text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        k->time = t;
    }
    size_t n = strlen(k->text);
    if (n >= size)
        n = size - 1;
    memcpy(buffer, k->text, n);
    buffer[n] = 0;
    return buffer;
}

uint64_t UnixToFileTime(int64_t t)
{
    if (t < -(int64_t)kEpochDelta)
        return 0;
    return ((uint64_t)(t + (int64_t)kEpochDelta)) * kTicksPerSecond;
}

// Reads the .htaccess file line by line; fn gets the words of each line and returns
// true to stop. Returns false when the file cannot be opened.
template <typename Fn>
bool HtaccessScan(const char* path, Fn fn)
{
    if (!path)
        return false;
    FILE* f = fopen(path, "re");
    if (!f)
        return false;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            // Longer than a line may be: the rest of it is skipped.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        std::string words[4];
        int count = 0;
        char* save = nullptr;
        for (char* w = strtok_r(line, " \t\r\n", &save); w && count < 4;
             w = strtok_r(nullptr, " \t\r\n", &save))
            words[count++] = w;
        if (count == 0)
            continue;
        if (fn(words, count))
            break;
    }
    fclose(f);
    return true;
}

void CopyOut(char* result, size_t size, const std::string& text)
{
    if (!result || !size)
        return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(result, text.data(), n);
    result[n] = 0;
}

}  // namespace

const char* HttpStatusText(int status)
{
    for (const StatusRow& row : kStatusTexts)
        if (row.status == status)
            return row.text;
    return "Unknown";
}

char* HttpFormatNow(char* buffer, size_t size)
{
    return FormatUnix(time(nullptr), buffer, size);
}

char* HttpFormatFileTime(uint64_t fileTime, char* buffer, size_t size)
{
    int64_t t = (int64_t)(fileTime / kTicksPerSecond) - (int64_t)kEpochDelta;
    return FormatUnix((time_t)t, buffer, size);
}

uint64_t FileGetModTime(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    return UnixToFileTime(st.st_mtim.tv_sec);
}

char* HttpFormatFileDate(const char* path, char* buffer, size_t size)
{
    return HttpFormatFileTime(FileGetModTime(path), buffer, size);
}

uint64_t HttpParseDate(const char* text)
{
    if (!text)
        return 0;
    std::string copy = text;
    char* save = nullptr;
    char* words[7];
    int count = 0;
    for (char* w = strtok_r(copy.data(), " ,:;-\t", &save); w && count < 7;
         w = strtok_r(nullptr, " ,:;-\t", &save))
        words[count++] = w;
    if (count < 7)
        return 0;
    auto number = [](const char* w, long lo, long hi, long* out) {
        if (!*w || strlen(w) > 9)
            return false;
        for (const char* p = w; *p; p++)
            if (*p < '0' || *p > '9')
                return false;
        long v = strtol(w, nullptr, 10);
        if (v < lo || v > hi)
            return false;
        *out = v;
        return true;
    };
    bool dayOk = false;
    for (const char* d : kDays)
        if (strncasecmp(words[0], d, 3) == 0)
            dayOk = true;
    if (!dayOk)
        return 0;
    int month = -1;
    for (int i = 0; i < 12; i++)
        if (strncasecmp(words[2], kMonths[i], 3) == 0)
            month = i;
    long day, year, hour, minute, second;
    if (month < 0 || !number(words[1], 1, 31, &day) || !number(words[3], 1901, 2100, &year) ||
        !number(words[4], 0, 23, &hour) || !number(words[5], 0, 59, &minute) ||
        !number(words[6], 0, 59, &second))
        return 0;
    struct tm tm = {};
    tm.tm_year = (int)year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = (int)day;
    tm.tm_hour = (int)hour;
    tm.tm_min = (int)minute;
    tm.tm_sec = (int)second;
    return UnixToFileTime((int64_t)timegm(&tm));
}

int HttpSendError(int sock, SSL* tls, const char* errorPageFolder, int status)
{
    char date[64];
    HttpFormatNow(date, sizeof date);
    std::string head = "HTTP/1.1 " + std::to_string(status < 900 ? status : 403) + " " +
                       HttpStatusText(status) + "\r\n" + "Server: " HTTP_SERVER_NAME "\r\n" +
                       "Date: " + date + "\r\n";
    if (status == 304) {
        head += "\r\n";
        HttpSendAll(sock, tls, head.data(), head.size());
        return status;
    }
    head += "Content-Type: text/html\r\nConnection: close\r\n";
    if (status == 401)
        head += "WWW-Authenticate: Basic realm=\"ORVABOX\"\r\n";
    else if (status == 405)
        head += "Allow: GET, POST\r\n";
    if (errorPageFolder) {
        std::string page = std::string(errorPageFolder) + std::to_string(status) + ".html";
        int fd = open(page.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            head += "Content-Length: " + std::to_string((uint64_t)st.st_size) + "\r\n\r\n";
            if (HttpSendAll(sock, tls, head.data(), head.size()) == 0)
                HttpSendFd(sock, tls, fd, 0, (uint64_t)st.st_size);
            close(fd);
            return status;
        }
        if (fd >= 0)
            close(fd);
    }
    head += "\r\n<h1>\r\n" + std::to_string(status) + " " + HttpStatusText(status) + "\r\n</h1>\r\n";
    HttpSendAll(sock, tls, head.data(), head.size());
    return status;
}

// http.log is written in batches by one writer thread: a request only queues its line.
static LogBatch* HttpLogBatch()
{
    static LogBatch* batch = LogBatchNew(0640);
    return batch;
}

// Queues "[time] " + head + message as one line of http.log.
static void HttpLogWrite(const std::string& head, const char* message)
{
    // Request lines carry what a client sent: control bytes are written as \xHH so
    // that nobody can forge or break lines of the log.
    std::string text;
    text.reserve(strlen(message) + 64);
    for (const unsigned char* p = (const unsigned char*)message; *p; p++) {
        if (*p < 0x20 || *p == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", *p);
            text += esc;
        } else {
            text += (char)*p;
        }
    }
    time_t now = time(nullptr);
    // The stamp changes once a second: each thread formats it once a second.
    thread_local time_t stampTime = -1;
    thread_local char stamp[64];
    if (now != stampTime) {
        struct tm tm;
        localtime_r(&now, &tm);
        snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        stampTime = now;
    }
    std::string line;
    line.reserve(text.size() + head.size() + 32);
    line += '[';
    line += stamp;
    line += "] ";
    line += head;
    line += text;
    line += '\n';
    // Finding the log folder makes sure it exists, which costs a dozen calls: the
    // path is looked up again only when the log mode changed or after a few seconds.
    // A string, not an array: thread_local arrays are made and zeroed in every thread of
    // the process, and most threads never write this log.
    thread_local std::string path;
    thread_local int pathMode = -1;
    thread_local time_t pathTime = 0;
    if (pathMode != LogGetMode() || now - pathTime > 5 || now < pathTime) {
        char found[4096];
        path = LogFilePath(found, sizeof found, "http.log");
        pathMode = LogGetMode();
        pathTime = now;
    }
    LogBatchLine(HttpLogBatch(), path.c_str(), line.data(), line.size());
}

void HttpLogFlush(void)
{
    LogBatchFlush(HttpLogBatch());
}

void HttpLog(const char* peer, const char* format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    HttpLogWrite(std::string(peer ? peer : "") + "\t", message);
}

void HttpLogPlain(const char* format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    HttpLogWrite("", message);
}

namespace {

// The most steps one rule may take on one request's URL (some 20 ms): its whole-URL
// match and every search of its rewrite together. The URL comes from any client, and a
// pattern such as (.*)+x would otherwise take minutes on a short one; a sound rule needs
// a small part of this on the longest URL. The engine's own limit counts anew at each
// start position of an unanchored search, so the steps are counted here as well: a
// callout before each item of the pattern, summed over every match of the rule.
const uint32_t kRegexMatchLimit = 1000000;

// The pattern with ECMAScript's identity escapes written as PCRE2 reads them: a
// backslash before a letter that is no ECMAScript escape stands for the letter itself
// (\i is "i"), where PCRE2 gives some of them a meaning (\a, \e, \h, \A, \Q) and
// refuses others.
std::string EcmaPattern(const char* pattern)
{
    std::string out;
    bool inClass = false;
    for (const char* p = pattern; *p; p++) {
        char ch = *p;
        if (ch == '\\' && p[1]) {
            char next = *++p;
            bool letter = isalpha((unsigned char)next);
            const char* kept = inClass ? "dDwWsSbfnrtvcxu" : "dDwWsSbBfnrtvcxu";
            if (!letter || strchr(kept, next)) {
                out += '\\';
                out += next;
            } else {
                out += next;
            }
            continue;
        }
        if (ch == '[')
            inClass = true;
        else if (ch == ']')
            inClass = false;  // ECMAScript ends a class at its first "]", [] and [^] too
        out += ch;
    }
    return out;
}

// A pattern compiled with ECMAScript's reading of escapes, classes and backreferences,
// and its match data.
struct Regex {
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    bool limitHit = false;
    uint64_t steps = 0;  // callouts passed in every match so far

    explicit Regex(const char* pattern)
    {
        int error = 0;
        PCRE2_SIZE offset = 0;
        std::string translated = EcmaPattern(pattern);
        code = pcre2_compile((PCRE2_SPTR)translated.data(), translated.size(),
                             PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF |
                                 PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP |
                                 PCRE2_AUTO_CALLOUT,
                             &error, &offset, nullptr);
        if (!code)
            return;
        data = pcre2_match_data_create_from_pattern(code, nullptr);
        context = pcre2_match_context_create(nullptr);
        if (context) {
            pcre2_set_match_limit(context, kRegexMatchLimit);
            pcre2_set_depth_limit(context, kRegexMatchLimit);
            pcre2_set_callout(context, CountStep, this);
        }
    }
    // One step of any match of the rule; past the budget the match is abandoned.
    static int CountStep(pcre2_callout_block*, void* self)
    {
        Regex* re = (Regex*)self;
        return ++re->steps > kRegexMatchLimit ? PCRE2_ERROR_CALLOUT : 0;
    }
    Regex(const Regex&) = delete;  // the callout holds its address
    Regex& operator=(const Regex&) = delete;
    ~Regex()
    {
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
    bool Valid() const { return code && data && context; }
    // A match in text from start; a match that hits a limit counts as none (limitHit).
    bool Match(const std::string& text, size_t start, uint32_t options)
    {
        int rc = pcre2_match(code, (PCRE2_SPTR)text.data(), text.size(), start, options, data, context);
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
            rc == PCRE2_ERROR_CALLOUT)
            limitHit = true;
        return rc > 0;
    }
    bool MatchWhole(const std::string& text) { return Match(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED); }
    const PCRE2_SIZE* Groups() const { return pcre2_get_ovector_pointer(data); }
    uint32_t GroupCount() const { return pcre2_get_ovector_count(data); }
};

// The replacement for one match in ECMAScript's form: $& the match, $` the text since the
// last match, $' the rest of the text, $n and $nn a group, $$ a dollar sign.
void AppendReplacement(std::string& out, const std::string& format, const std::string& text, size_t since,
                       const Regex& re)
{
    const PCRE2_SIZE* g = re.Groups();
    uint32_t count = re.GroupCount();
    auto group = [&](uint32_t n) {
        if (n < count && g[2 * n] != PCRE2_UNSET)
            out.append(text, g[2 * n], g[2 * n + 1] - g[2 * n]);
    };
    for (size_t i = 0; i < format.size(); i++) {
        char ch = format[i];
        if (ch != '$' || i + 1 == format.size()) {
            out += ch;
            continue;
        }
        char next = format[i + 1];
        if (next == '$') {
            out += '$';
            i++;
        } else if (next == '&') {
            group(0);
            i++;
        } else if (next == '`') {
            out.append(text, since, g[0] - since);
            i++;
        } else if (next == '\'') {
            out.append(text, g[1], std::string::npos);
            i++;
        } else if (isdigit((unsigned char)next)) {
            uint32_t n = (uint32_t)(next - '0');
            i++;
            if (i + 1 < format.size() && isdigit((unsigned char)format[i + 1]))
                n = n * 10 + (uint32_t)(format[++i] - '0');
            group(n);
        } else {
            out += '$';
        }
    }
}

// Every match of the pattern in text replaced, as ECMAScript's replace of all matches:
// an empty match is tried again where it was as a non-empty one, else the search moves
// on by one character. False when a search hit the limit.
bool ReplaceAll(Regex& re, const std::string& text, const std::string& format, std::string& out)
{
    size_t pos = 0, copied = 0;
    uint32_t options = 0;
    while (pos <= text.size()) {
        if (!re.Match(text, pos, options)) {
            if (re.limitHit)
                return false;
            if (!options)
                break;
            options = 0;  // no non-empty match here: on by one character
            pos++;
            continue;
        }
        const PCRE2_SIZE* g = re.Groups();
        if (g[0] < copied || g[1] < g[0])
            break;  // a match reported before where the search began (\K): no further one
        out.append(text, copied, g[0] - copied);
        AppendReplacement(out, format, text, copied, re);
        copied = g[1];
        pos = g[1];
        options = g[0] == g[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
    }
    out.append(text, copied, std::string::npos);
    return true;
}

void LogLimit(const char* pattern, size_t length)
{
    HttpLogPlain("error: regex: match limit reached: pattern %.200s, text of %zu characters", pattern, length);
}

}  // namespace

int RegexMatch(const char* text, const char* pattern)
{
    if (!text || !pattern)
        return 0;
    Regex re(pattern);
    if (!re.Valid())
        return 0;
    std::string t = text;
    if (re.MatchWhole(t))
        return 1;
    if (re.limitHit)
        LogLimit(pattern, t.size());
    return 0;
}

int RegexReplace(char* result, size_t size, const char* text, const char* pattern,
                 const char* replacement)
{
    if (!text || !pattern || !replacement)
        return 0;
    Regex re(pattern);
    if (!re.Valid())
        return 0;
    std::string out;
    if (!ReplaceAll(re, text, replacement, out)) {
        LogLimit(pattern, strlen(text));
        return 0;
    }
    CopyOut(result, size, out);
    return 1;
}

int HtaccessRewrite(const char* htaccessPath, const char* url, char* result, size_t size)
{
    if (!url)
        return 0;
    std::string u = url;
    int done = 0;
    HtaccessScan(htaccessPath, [&](const std::string* w, int count) {
        if (count < 3 || strcasecmp(w[0].c_str(), "RewriteMatch") != 0)
            return false;
        Regex re(w[1].c_str());
        if (!re.Valid())
            return false;  // an invalid pattern leaves its line without effect
        std::string out;
        if (!re.MatchWhole(u) || !ReplaceAll(re, u, w[2], out)) {
            // A rule that gives up on this URL does not apply to it.
            if (re.limitHit)
                LogLimit(w[1].c_str(), u.size());
            return false;
        }
        CopyOut(result, size, out);
        done = 1;
        return true;
    });
    return done;
}

int HtaccessCharset(const char* htaccessPath, const char* filePath, char* charset, size_t size)
{
    const char* name = filePath ? strrchr(filePath, '/') : nullptr;
    name = name ? name + 1 : (filePath ? filePath : "");
    const char* ext = strrchr(name, '.');
    std::string found, fallback;
    bool haveFallback = false;
    HtaccessScan(htaccessPath, [&](const std::string* w, int count) {
        if (strcasecmp(w[0].c_str(), "AddCharset") == 0) {
            if (count >= 3 && ext && strcasecmp(w[2].c_str(), ext) == 0) {
                found = w[1];
                return true;
            }
        } else if (strcasecmp(w[0].c_str(), "AddDefaultCharset") == 0 && count >= 2) {
            fallback = w[1].substr(0, 31);
            haveFallback = true;
        }
        return false;
    });
    if (!found.empty()) {
        CopyOut(charset, size, found);
        return 1;
    }
    if (haveFallback) {
        CopyOut(charset, size, fallback);
        return 1;
    }
    return 0;
}

int HtaccessErrorDocument(const char* htaccessPath, int status, char* result, size_t size)
{
    int done = 0;
    HtaccessScan(htaccessPath, [&](const std::string* w, int count) {
        if (count < 3 || strcasecmp(w[0].c_str(), "ErrorDocument") != 0 ||
            atoi(w[1].c_str()) != status)
            return false;
        CopyOut(result, size, w[2]);
        done = 1;
        return true;
    });
    return done;
}
