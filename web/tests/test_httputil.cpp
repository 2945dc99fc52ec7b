// Status responses, HTTP dates, http.log lines, .htaccess directives and byte ranges.
#include "testenv.h"
#include "web/http_server.h"
#include "web/httputil.h"
#include "log.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What HttpSendError writes, read from the other end of a socket pair.
std::string ErrorResponse(const char* folder, int status)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(HttpSendError(sv[0], nullptr, folder, status), status);
    close(sv[0]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(sv[1]);
    return out;
}

const uint64_t kTicks = 10000000ull;
const uint64_t kDelta = 11644473600ull;

}  // namespace

TEST(HttpUtil, StatusResponsesWithAndWithoutErrorPages)
{
    std::string dir = testenv::MakeTempDir("pages-");
    testenv::WriteFile(dir + "404.html", "<p>gone</p>");
    testenv::WriteFile(dir + "901.html", "<p>session</p>");

    std::string r = ErrorResponse(dir.c_str(), 404);
    EXPECT_EQ(r.rfind("HTTP/1.1 404 Not found\r\nServer: ORVABOX/3.0.15-20\r\nDate: ", 0), 0u) << r;
    EXPECT_NE(r.find("Content-Type: text/html\r\nConnection: close\r\nContent-Length: 11\r\n\r\n<p>gone</p>"),
              std::string::npos) << r;

    r = ErrorResponse(nullptr, 404);
    EXPECT_NE(r.find("Connection: close\r\n\r\n<h1>\r\n404 Not found\r\n</h1>\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Content-Length"), std::string::npos);

    // Session statuses go out as 403 with their own reason text and page.
    r = ErrorResponse(dir.c_str(), 901);
    EXPECT_EQ(r.rfind("HTTP/1.1 403 Invalid session\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("<p>session</p>"), std::string::npos);
    r = ErrorResponse(nullptr, 901);
    EXPECT_NE(r.find("901 Invalid session"), std::string::npos);

    // 304: status, Server, Date and the empty line, nothing else.
    r = ErrorResponse(dir.c_str(), 304);
    EXPECT_EQ(r.rfind("HTTP/1.1 304 Not Modified\r\nServer: ORVABOX/3.0.15-20\r\nDate: ", 0), 0u);
    EXPECT_EQ(r.size() - r.find("\r\n\r\n"), 4u) << r;
    EXPECT_EQ(r.find("Content-Type"), std::string::npos);
    EXPECT_EQ(r.find("Connection"), std::string::npos);

    EXPECT_NE(ErrorResponse(nullptr, 401).find("WWW-Authenticate: Basic realm=\"ORVABOX\"\r\n"), std::string::npos);
    EXPECT_NE(ErrorResponse(nullptr, 405).find("Allow: GET, POST\r\n"), std::string::npos);
    testenv::RemoveTree(dir);
}

TEST(HttpUtil, ReasonTexts)
{
    const std::pair<int, const char*> rows[] = {
        {100, "Continue"}, {200, "OK"}, {404, "Not found"}, {405, "Method not allowed"},
        {408, "Request timeout"}, {505, "HTTP Version Not Supported"}, {907, "Session password too long"},
        {302, "Unknown"}, {999, "Unknown"},
    };
    for (auto& [status, text] : rows)
        EXPECT_STREQ(HttpStatusText(status), text) << status;
}

TEST(HttpUtil, DatesFormatAndParse)
{
    // Sun, 06 Nov 1994 08:49:37 GMT
    uint64_t t = ((uint64_t)784111777 + kDelta) * kTicks;
    char buf[64];
    EXPECT_STREQ(HttpFormatFileTime(t, buf, sizeof buf), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(HttpFormatFileTime(t, nullptr, 0), "Sun, 06 Nov 1994 08:49:37 GMT");

    const std::pair<const char*, uint64_t> rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", t},
        {"sunday, 06 nov 1994 08:49:37", t},            // any case, nothing after the seconds needed
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},           // two-digit year
        {"Sun Nov  6 08:49:37 1994", 0},                 // asctime form
        {"Sun, 32 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49", 0},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", 0},
        {"", 0},
    };
    for (auto& [text, expect] : rows)
        EXPECT_EQ(HttpParseDate(text), expect) << text;

    // Formatting now and parsing it back gives the current second.
    uint64_t now = HttpParseDate(HttpFormatNow(buf, sizeof buf));
    uint64_t expect = ((uint64_t)time(nullptr) + kDelta) * kTicks;
    EXPECT_LE(expect - now, 2 * kTicks);

    std::string dir = testenv::MakeTempDir("dates-");
    std::string f = dir + "f.txt";
    testenv::WriteFile(f, "x");
    struct timespec times[2] = {{784111777, 999999999}, {784111777, 999999999}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    EXPECT_EQ(FileGetModTime(f.c_str()), t);  // cut to whole seconds
    EXPECT_STREQ(HttpFormatFileDate(f.c_str(), buf, sizeof buf), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FileGetModTime((dir + "missing").c_str()), 0u);
    testenv::RemoveTree(dir);
}

TEST(HttpUtil, HtaccessDirectives)
{
    std::string dir = testenv::MakeTempDir("ht-");
    std::string ht = dir + ".htaccess";
    testenv::WriteFile(ht,
                       "# comment\n"
                       "RewriteMatch ([ bad\n"
                       "rewritematch ^/old/(.*)$ /new/$1\n"
                       "RewriteMatch ^/old/.*$ /second\n"
                       "AddDefaultCharset UTF-8\n"
                       "AddCharset UTF-8 .xml\n"
                       "AddCharset koi8-r\n"
                       "AddDefaultCharset ISO-8859-1\n"
                       "ErrorDocument 404\n"
                       "ErrorDocument 404 /missing.html\n");
    char out[260];
    EXPECT_EQ(HtaccessRewrite(ht.c_str(), "/old/a.html?x=1", out, sizeof out), 1);
    EXPECT_STREQ(out, "/new/a.html?x=1");
    EXPECT_EQ(HtaccessRewrite(ht.c_str(), "/x/old/a", out, sizeof out), 0);
    EXPECT_EQ(HtaccessRewrite(ht.c_str(), "/old/abcdef", out, 8), 1);
    EXPECT_STREQ(out, "/new/ab");  // cut to the buffer

    char cs[32];
    EXPECT_EQ(HtaccessCharset(ht.c_str(), "/w/feed.XML", cs, sizeof cs), 1);
    EXPECT_STREQ(cs, "UTF-8");
    EXPECT_EQ(HtaccessCharset(ht.c_str(), "/w/a.txt", cs, sizeof cs), 1);
    EXPECT_STREQ(cs, "ISO-8859-1");  // the last default counts
    EXPECT_EQ(HtaccessCharset(ht.c_str(), "/w.d/README", cs, sizeof cs), 1);
    EXPECT_STREQ(cs, "ISO-8859-1");

    EXPECT_EQ(HtaccessErrorDocument(ht.c_str(), 404, out, sizeof out), 1);
    EXPECT_STREQ(out, "/missing.html");
    EXPECT_EQ(HtaccessErrorDocument(ht.c_str(), 403, out, sizeof out), 0);

    std::string none = dir + "none/.htaccess";
    EXPECT_EQ(HtaccessRewrite(none.c_str(), "/old/a", out, sizeof out), 0);
    EXPECT_EQ(HtaccessCharset(none.c_str(), "/a.txt", cs, sizeof cs), 0);

    EXPECT_EQ(RegexMatch("/a/b", "^/a/.*$"), 1);
    EXPECT_EQ(RegexMatch("x/a/b", "/a/.*"), 0);
    EXPECT_EQ(RegexMatch("x", "(["), 0);
    EXPECT_EQ(RegexReplace(out, sizeof out, "a1b22", "[0-9]+", "<$&>"), 1);
    EXPECT_STREQ(out, "a<1>b<22>");
    testenv::RemoveTree(dir);
}

// Rules written for the ECMAScript reading of patterns and replacements keep working.
TEST(HttpUtil, RewritePatternsAndReplacements)
{
    struct Row {
        const char* pattern;
        const char* replacement;
        const char* text;
        const char* result;  // nullptr: RegexReplace fails (invalid pattern)
    } rows[] = {
        {"^/old/(.*)$", "/new/$1", "/old/a.html?x=1", "/new/a.html?x=1"},
        {"[0-9]+", "<$&>", "a1b22", "a<1>b<22>"},
        {"(\\d)(\\d)", "$2$1", "a12b34", "a21b43"},
        {"b", "[$`|$']", "abc", "a[a|c]c"},
        {"b", "[$`]", "abcbd", "a[a]c[c]d"},  // the text since the last match
        {"x", "$$ $9 $ $q", "axb", "a$  $ $qb"},
        {"(.*)", "[$1]", "abc", "[abc][]"},  // and the empty match at the end
        {"a*", "-", "baac", "-b--c-"},
        {"\\u0041\\x42", "ok", "zAB", "zok"},
        {"(?:ab)+(?=c)", "X", "ababc", "Xc"},
        {"<(.+?)>", "$1", "<a><b>", "ab"},
        {"(a)\\1", "!", "aab", "!b"},
        {"a$", "!", "a\n", "a\n"},  // $ only at the very end
        {"\\i\\a\\e", "x", "ziaez", "zxz"},  // a letter that is no escape stands for itself
        {"\\Q.\\E", "x", "Q.EQaE", "xx"},
        {"[\\a\\z]+", "x", "bazb", "bxb"},
        {"x[]y|[^]", "-", "ab", "--"},
        {"(", "x", "abc", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " -> " + r.replacement);
        char out[256];
        int done = RegexReplace(out, sizeof out, r.text, r.pattern, r.replacement);
        EXPECT_EQ(done, r.result ? 1 : 0);
        if (r.result && done) {
            EXPECT_STREQ(out, r.result);
        }
    }
}

// A pattern that backtracks without end on the URL of any client gives up at its limit:
// no rewrite by that rule (the next one may apply) and one http.log line, at once rather
// than after seconds or minutes. The first two took 13 s and minutes; the third hits the
// limit itself, as its "x" is in the URL. The last matches the whole URL at once, but its
// rewrite then searches from each of the 1014 positions after the first match, each just
// under the limit (10 s in all): the limit covers all of a rule's matching on the URL.
TEST(HttpUtil, RewriteRulesGiveUpAtTheirLimit)
{
    std::string dir = testenv::MakeTempDir("redos-");
    std::string ht = dir + ".htaccess";
    char logPath[4096];
    LogFilePath(logPath, sizeof logPath, "http.log");
    struct Case {
        const char* rule;
        std::string url;
        bool limit;  // the engine hits its limit (others fail before it)
        bool whole;  // the pattern matches the whole URL within the limit (RegexMatch)
    } cases[] = {
        {"^/old/(.*)+x", "/old/" + std::string(16, 'a'), false, false},
        {"^/old/(.*)+x", "/old/" + std::string(18, 'a'), false, false},
        {"^/old/(.*)(.*)(.*)x", "/old/" + std::string(1000, 'a'), false, false},
        {"^/old/(.*)(.*)(.*)x", "/old/x" + std::string(1000, 'a'), true, false},
        {"/old/a.*?|.{0,98}.{0,98}.{0,98}[xy]", "/old/a" + std::string(1014, 'b'), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule + std::string(" on ") + std::to_string(c.url.size()) + " characters");
        testenv::WriteFile(ht, std::string("RewriteMatch ") + c.rule + " /new/$1\nRewriteMatch ^/old/.*$ /later\n");
        HttpLogFlush();
        size_t before = testenv::CountOf(testenv::ReadFile(logPath), "error: regex: match limit reached");
        char out[1024];
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HtaccessRewrite(ht.c_str(), c.url.c_str(), out, sizeof out), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_STREQ(out, "/later");
        EXPECT_EQ(RegexMatch(c.url.c_str(), c.rule), c.whole ? 1 : 0);
        HttpLogFlush();
        std::string log = testenv::ReadFile(logPath);
        size_t lines = c.limit ? (c.whole ? 1 : 2) : 0;  // the rewrite's, and RegexMatch's
        EXPECT_EQ(testenv::CountOf(log, "error: regex: match limit reached"), before + lines) << log;
        if (c.limit) {
            std::string line = std::string("] error: regex: match limit reached: pattern ") + c.rule + ", text of " +
                               std::to_string(c.url.size()) + " characters\n";
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
    }
    testenv::RemoveTree(dir);
}

TEST(HttpUtil, LogLinesAreWholeAndEscaped)
{
    char path[4096];
    LogFilePath(path, sizeof path, "http.log");
    unlink(path);
    HttpLog("192.168.1.5", "%d %4s %s%s", 200, "GET", "host", "/index.html");
    HttpLog("10.0.0.1", "%d %4s %s%s", 404, "GET", "h\r\nforged", "/a\x1b[2J");
    HttpLog(nullptr, "note");
    HttpLogPlain("error: %s", "cgi\r\nforged");
    HttpLogFlush();
    std::string log = testenv::ReadFile(path);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char day[16];
    snprintf(day, sizeof day, "[%02d.%02d.%04d ", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    EXPECT_EQ(log.rfind(day, 0), 0u) << log;
    EXPECT_NE(log.find("] 192.168.1.5\t200  GET host/index.html\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] 10.0.0.1\t404  GET h\\x0d\\x0aforged/a\\x1b[2J\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] \tnote\n"), std::string::npos) << log;
    // A line of no peer has no peer column at all.
    EXPECT_NE(log.find("] error: cgi\\x0d\\x0aforged\n"), std::string::npos) << log;
    EXPECT_EQ(testenv::CountOf(log, "\n"), 4u);
    unlink(path);
}

TEST(HttpUtil, RangesClampOrRefuse)
{
    struct Row {
        int64_t first, last;
        uint64_t size;
        int result;
        int64_t wantFirst, wantLast;
    };
    const Row rows[] = {
        {-1, -1, 1000, 0, -1, -1},      // no range
        {500, -1, 1000, 1, 500, 999},   // bytes=500-
        {0, 0, 1000, 1, 0, 0},
        {100, 5000, 1000, 1, 100, 999}, // end lowered to the file
        {300, 200, 1000, 1, 300, 300},  // end before start: one byte
        {-1, 100, 1000, 1, 900, 999},   // the last 100 bytes
        {-1, 5000, 1000, 1, 0, 999},    // more than the file: all of it
        {2000, 3000, 1000, -1, 0, 0},   // starts past the end
        {1000, -1, 1000, -1, 0, 0},
        {-1, 0, 1000, -1, 0, 0},        // bytes=-0
        {0, 10, 0, -1, 0, 0},           // empty file
    };
    for (const Row& r : rows) {
        HttpRange range{r.first, r.last};
        int got = HttpRangeResolve(&range, r.size);
        EXPECT_EQ(got, r.result) << r.first << "-" << r.last << "/" << r.size;
        if (got == 1) {
            EXPECT_EQ(range.first, r.wantFirst);
            EXPECT_EQ(range.last, r.wantLast);
        }
    }
}
