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
#include <regex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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

int RegexMatch(const char* text, const char* pattern)
{
    if (!text || !pattern)
        return 0;
    try {
        std::regex re(pattern, std::regex::ECMAScript);
        return std::regex_match(text, re) ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

int RegexReplace(char* result, size_t size, const char* text, const char* pattern,
                 const char* replacement)
{
    if (!text || !pattern || !replacement)
        return 0;
    try {
        std::regex re(pattern, std::regex::ECMAScript);
        CopyOut(result, size, std::regex_replace(std::string(text), re, replacement));
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

int HtaccessRewrite(const char* htaccessPath, const char* url, char* result, size_t size)
{
    if (!url)
        return 0;
    int done = 0;
    HtaccessScan(htaccessPath, [&](const std::string* w, int count) {
        if (count < 3 || strcasecmp(w[0].c_str(), "RewriteMatch") != 0)
            return false;
        try {
            std::regex re(w[1], std::regex::ECMAScript);
            if (!std::regex_match(url, re))
                return false;
            CopyOut(result, size, std::regex_replace(std::string(url), re, w[2]));
            done = 1;
            return true;
        } catch (const std::exception&) {
            return false;  // an invalid pattern leaves its line without effect
        }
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
