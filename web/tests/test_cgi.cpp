// CGI runner: the request's variable list, the query parser, the program's environment,
// and programs (a test CGI and php-cgi) answering real clients (curl, http.client).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../common/tests/test_odbc_env.h"
#include "web/cgi.h"
#include "web/httputil.h"
#include "files.h"
#include "log.h"
#include "odbc.h"
#include "procspawn.h"
#include "profile.h"
#include "strutil.h"
#include "testenv.h"
#include "webfixture.h"

using webtest::Request;

namespace {

std::string HttpLogText()
{
    HttpLogFlush();
    char path[4096];
    return testenv::ReadFile(LogFilePath(path, sizeof path, "http.log"));
}

// A list freed when it goes out of scope.
struct Vars {
    CgiVars list;
    Vars() { NameValueInit(&list); }
    ~Vars() { NameValueFree(&list); }
    std::string Get(const char* name)
    {
        const char* v = NameValueGetText(&list, name);
        return v ? v : "<absent>";
    }
};

std::vector<std::string> EnvOf(const CgiVars* list)
{
    std::vector<std::string> env;
    char** block = CgiBuildEnvironment(list);
    for (char** e = block; e && *e; e++)
        env.push_back(*e);
    CgiFreeEnvironment(block);
    return env;
}

std::string TestCgi() { return TESTCGI_PATH; }

// The variables the socket server sets for a request, in its order.
void ServerVars(CgiVars* list, const Request& r, const char* method)
{
    NameValueSet(list, "REQUEST_METHOD", method, 0);
    NameValueSet(list, "REQUEST_URL", r.target.c_str(), 0);
    NameValueSet(list, "HTTP_HOST", "127.0.0.1", 0);
    if (!r.body.empty()) {
        NameValueSetInt(list, "CONTENT_LENGTH", (int64_t)r.body.size());
        NameValueSet(list, "CONTENT_TYPE", "application/octet-stream", 0);
    }
    NameValueSet(list, "QUERY_STRING", r.query.empty() ? nullptr : r.query.c_str(), 0);
    QueryStringParse(list, r.query.c_str());
    NameValueSet(list, "REMOTE_ADDR", "127.0.0.1", 0);
    NameValueSet(list, "OBP_FILENAME", ProfileGetFileName(), 0);
}

void PhpVars(CgiVars* list, const std::string& script)
{
    NameValueSet(list, "REDIRECT_STATUS", "200", 0);
    NameValueSet(list, "SCRIPT_FILENAME", script.c_str(), 0);
    NameValueSet(list, "AUTH_TYPE", "0", 0);
    NameValueSet(list, "GATEWAY_INTERFACE", "CGI/1.1", 0);
    NameValueSet(list, "SERVER_PROTOCOL", "HTTP/1.1", 0);
    NameValueSet(list, "CGI-BIN", webtest::TestsDir().c_str(), 0);
    NameValueSet(list, "SERVER_SOFTWARE", "ORVABOX/3.0.15", 0);
}

// Runs argv for the client's request as the socket server does; status in *status.
std::string RunCgi(const std::string& client, std::vector<std::string> argv, int* status = nullptr,
                   const std::function<void(CgiVars*)>& more = nullptr, const char* method = "GET")
{
    int st = -1;
    std::string out = webtest::Exchange(client, [&](int sock, const Request& r) {
        Vars v;
        ServerVars(&v.list, r, r.body.empty() ? method : "POST");
        if (more)
            more(&v.list);
        std::vector<const char*> args;
        for (auto& a : argv)
            args.push_back(a.c_str());
        args.push_back(nullptr);
        st = CgiRunProcess(sock, nullptr, &v.list, args.data(), r.body.data(), r.body.size());
    });
    if (status)
        *status = st;
    return out;
}

std::string PhpCgi()
{
    // The runner is started with an argv: the interpreter by its full path.
    return access("/usr/bin/php-cgi", X_OK) == 0 ? "/usr/bin/php-cgi" : "php-cgi";
}

std::string RunPhp(const std::string& client, const std::string& page, int* status = nullptr,
                   const std::function<void(CgiVars*)>& more = nullptr)
{
    std::string script = webtest::TestsDir() + "php/" + page;
    return RunCgi(client, {PhpCgi()}, status, [&](CgiVars* list) {
        PhpVars(list, script);
        if (more)
            more(list);
    });
}

std::string Strict(const std::string& method, const std::string& path, const std::string& bodyFile = "")
{
    return "python3 " + webtest::TestsDir() + "httpclient.py strict {port} " + method + " '" + path + "' " + bodyFile;
}

bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos ||
           ("\n" + text).find("\n" + line + "\r\n") != std::string::npos;
}

std::string MakeBody(size_t size)
{
    std::string body(size, 0);
    for (size_t i = 0; i < size; i++)
        body[i] = (char)((i * 7919) >> 3);
    return body;
}

std::string Md5(const std::string& path)
{
    std::string out = testenv::Shell("md5sum '" + path + "'");
    return out.substr(0, 32);
}

// The checksum the test CGI reports over the body it read.
std::string Fnv(const std::string& data)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : data)
        h = (h ^ c) * 1099511628211ull;
    char text[32];
    snprintf(text, sizeof text, "%016llx", (unsigned long long)h);
    return text;
}

// The client that shows the response byte for byte, whatever its form.
std::string Raw(const std::string& requestFile)
{
    return "python3 " + webtest::TestsDir() + "httpclient.py raw {port} " + requestFile;
}

}  // namespace

// ---- the list and the parser ----

TEST(CgiVars, SetGetReplaceAndMerge)
{
    Vars v;
    NameValueSet(&v.list, "Content_Type", "text/html", 0);
    NameValueSet(&v.list, "EMPTY", nullptr, 0);
    const uint8_t bytes[] = {1, 0, 2};
    NameValueSet(&v.list, "file.pdf", bytes, 3);
    NameValueSetInt(&v.list, "n", -42);
    NameValueSet(nullptr, "x", "y", 0);  // no list, no name: nothing happens
    NameValueSet(&v.list, nullptr, "y", 0);
    ASSERT_EQ(4u, v.list.count);

    uint32_t size = 99;
    EXPECT_STREQ("text/html", NameValueGet(&v.list, "CONTENT_TYPE", &size));  // names without case
    EXPECT_EQ(0u, size);
    EXPECT_STREQ("", NameValueGet(&v.list, "empty", &size));  // present without value
    EXPECT_STREQ("", NameValueGetText(&v.list, "empty"));
    EXPECT_EQ(0, memcmp(bytes, NameValueGet(&v.list, "FILE.PDF", &size), 3));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(nullptr, NameValueGetText(&v.list, "file.pdf"));  // binary
    EXPECT_EQ("-42", v.Get("n"));
    EXPECT_EQ(nullptr, NameValueGet(&v.list, "missing", &size));

    // Replacing keeps the place and takes the new spelling of the name.
    NameValueSet(&v.list, "CONTENT_TYPE", "text/plain", 0);
    ASSERT_EQ(4u, v.list.count);
    EXPECT_STREQ("CONTENT_TYPE", v.list.names[0]);
    EXPECT_STREQ("text/plain", v.list.values[0]);

    Vars other;
    NameValueSet(&other.list, "n", "7", 0);
    NameValueSet(&other.list, "new", "1", 0);
    NameValueSet(&other.list, "blob", "abc", 3);
    NameValueMerge(&v.list, &other.list);
    EXPECT_EQ(6u, v.list.count);
    EXPECT_EQ("7", v.Get("N"));
    EXPECT_EQ(nullptr, NameValueGetText(&v.list, "blob"));

    NameValueSet(&v.list, "name", "Gr\xc3\xbc\xc3\x9f" "e", 0);
    NameValueToLatin1(&v.list);
    EXPECT_EQ("Gr\xfc\xdf" "e", v.Get("name"));
    EXPECT_EQ(0, memcmp(bytes, NameValueGet(&v.list, "file.pdf", &size), 3));  // binary untouched

    NameValueFree(&v.list);
    EXPECT_EQ(0u, v.list.count);
}

TEST(CgiVars, DumpHidesCookiesAndAuthorization)
{
    Vars v;
    NameValueSet(&v.list, "HTTP_COOKIE", "session=s3cr3t", 0);
    NameValueSet(&v.list, "HTTP_AUTHORIZATION", "Basic dXNlcjpwYXNz", 0);
    NameValueSet(&v.list, "HTTP_HOST", "example.test", 0);
    NameValueDump(&v.list);
    std::string log = testenv::LogText();
    EXPECT_NE(std::string::npos, log.find("#2: 'HTTP_HOST' = 'example.test'"));
    EXPECT_NE(std::string::npos, log.find("#0: 'HTTP_COOKIE' = '(hidden)'"));
    EXPECT_EQ(std::string::npos, log.find("s3cr3t"));
    EXPECT_EQ(std::string::npos, log.find("dXNlcjpwYXNz"));
}

TEST(CgiQuery, ParametersAreDecodedTrimmedAndLaterOnesWin)
{
    Vars v;
    QueryStringParse(&v.list, "a=1&b=%41+x&c&a=2;d= spaced%20 \r\ne=x=y&&=novalue");
    EXPECT_EQ("2", v.Get("a"));
    EXPECT_EQ("A x", v.Get("b"));
    EXPECT_EQ("", v.Get("c"));
    EXPECT_EQ("spaced", v.Get("d"));
    EXPECT_EQ("x=y", v.Get("e"));
    EXPECT_EQ(5u, v.list.count);  // the piece without a name is dropped
    EXPECT_EQ(nullptr, NameValueGet(&v.list, "", nullptr));
}

// Only names of the form [a-z][a-z0-9_]{0,31} come from a request, and none of them
// replaces what the server set: no PHPRC, LD_PRELOAD or forged header for a program.
TEST(CgiQuery, ParameterNamesAreRestrictedAndNeverReplaceServerVariables)
{
    Vars v;
    NameValueSet(&v.list, "HTTP_HOST", "real.host", 0);
    NameValueSet(&v.list, "REQUEST_METHOD", "GET", 0);
    std::string longName(32, 'n'), tooLong(33, 'n');
    QueryStringParse(&v.list, ("PHPRC=/dev/fd/0&LD_PRELOAD=/tmp/x.so&HTTP_HOST=evil&http_host=evil&"
                               "request_method=PUT&Path=/x&a-b=1&1a=1&_a=1&%50HPRC=2&ok_1=yes&" +
                               longName + "=long&" + tooLong + "=too")
                                  .c_str());
    EXPECT_EQ("real.host", v.Get("HTTP_HOST"));
    EXPECT_STREQ("HTTP_HOST", v.list.names[0]);
    EXPECT_EQ("GET", v.Get("REQUEST_METHOD"));
    EXPECT_EQ("yes", v.Get("ok_1"));
    EXPECT_EQ("long", v.Get(longName.c_str()));
    EXPECT_EQ(4u, v.list.count);

    // A parameter of the same spelling is replaced by a later one (a second query, such
    // as a form body); a server variable set after it wins under its own name.
    QueryStringParse(&v.list, "ok_1=again&remote_addr=1.2.3.4");
    EXPECT_EQ("again", v.Get("ok_1"));
    NameValueSet(&v.list, "REMOTE_ADDR", "127.0.0.1", 0);
    std::vector<std::string> env = EnvOf(&v.list);
    EXPECT_NE(env.end(), std::find(env.begin(), env.end(), "REMOTE_ADDR=127.0.0.1"));
    for (const auto& e : env) {
        EXPECT_NE(0u, e.rfind("PHPRC=", 0)) << e;
        EXPECT_NE(0u, e.rfind("LD_PRELOAD=", 0)) << e;
        EXPECT_NE(0u, e.rfind("remote_addr=", 0)) << e;
    }

    // Names ending in "_proxy" would send the program's own outbound requests elsewhere.
    for (const char* good : {"a", "z9", "a_b_c", "proxy", "proxy_host", "a_proxy2"})
        EXPECT_EQ(1, CgiParamNameValid(good)) << good;
    for (const char* bad : {"", "A", "aB", "9a", "_a", "a.b", "a b", "a-b", "\xc3\xa4", "http_proxy", "https_proxy",
                            "all_proxy", "no_proxy", "ftp_proxy", "x_proxy"})
        EXPECT_EQ(0, CgiParamNameValid(bad)) << bad;
}

TEST(CgiQuery, BufReadLine)
{
    struct Case {
        std::string data;
        size_t lineSize;
        std::string line;
        size_t consumed;
    } cases[] = {
        {"abc\r\ndef", 100, "abc", 5},
        {"abc\ndef", 100, "abc", 4},
        {"a\rb\nc", 100, "ab", 4},       // a lone CR does not end the line, and is left out
        {"no end", 100, "no end", 6},    // the rest of the buffer is one line
        {"", 100, "", 0},
        {"\r\nbody", 100, "", 2},
        {"abcdefgh\nx", 4, "abc", 9},    // the rest of a long line is consumed and dropped
        {"abc\n", 2, "", 0},             // too small a line: nothing copied or consumed
    };
    for (const Case& c : cases) {
        char line[128];
        memset(line, 'X', sizeof line);
        EXPECT_EQ(c.consumed, BufReadLine(c.data.data(), c.data.size(), line, c.lineSize)) << c.data;
        EXPECT_EQ(c.line, std::string(line)) << c.data;
    }
}

// ---- the environment ----

TEST(CgiEnvironment, OwnVariablesFirstNeverReplacedAndBinaryValuesAsFiles)
{
    setenv("LD_PRELOAD", "", 1);  // empty: harmless to the programs this test starts
    setenv("PHPRC", "/dev/fd/0", 1);
    Vars v;
    NameValueSet(&v.list, "REQUEST_METHOD", "POST", 0);
    NameValueSet(&v.list, "PATH", "/evil", 0);
    NameValueSet(&v.list, "QUERY_STRING", nullptr, 0);
    NameValueSet(&v.list, "upload.pdf", "%PDF\0bin", 8);
    std::vector<std::string> env = EnvOf(&v.list);
    unsetenv("LD_PRELOAD");
    unsetenv("PHPRC");

    std::vector<std::string> own = SpawnEnvironment();
    ASSERT_GE(env.size(), own.size() + 3);
    EXPECT_TRUE(std::equal(own.begin(), own.end(), env.begin()));
    std::map<std::string, std::vector<std::string>> byName;
    for (const auto& e : env)
        byName[e.substr(0, e.find('='))].push_back(e.substr(e.find('=') + 1));
    EXPECT_EQ(std::vector<std::string>{getenv("PATH")}, byName["PATH"]);
    EXPECT_EQ(0u, byName.count("LD_PRELOAD"));
    EXPECT_EQ(0u, byName.count("PHPRC"));
    EXPECT_EQ(std::vector<std::string>{"POST"}, byName["REQUEST_METHOD"]);
    EXPECT_EQ(std::vector<std::string>{""}, byName["QUERY_STRING"]);
    ASSERT_EQ(1u, byName["upload"].size());
    std::string file = byName["upload"][0];
    EXPECT_TRUE(StrEndsWith(file.c_str(), ".pdf")) << file;
    EXPECT_EQ(std::string("%PDF\0bin", 8), testenv::ReadFile(file));
    unlink(file.c_str());
}

TEST(CgiEnvironment, VirtualFolderValuesBecomeRealPaths)
{
    std::string dir = testenv::MakeTempDir("vf");
    std::string profile = dir + "orva.obp";
    std::string before = ProfileGetFileName();
    testenv::WriteFile(profile, "[spool]\nfax.in=" + dir + "faxin/\n");
    ProfileSetFileName(profile.c_str());
    Vars v;
    NameValueSet(&v.list, "file", "/FAX.IN/page1.tif", 0);
    NameValueSet(&v.list, "climb", "/fax.in/../orva.obp", 0);
    NameValueSet(&v.list, "other", "/docs/fax.in/x", 0);
    NameValueSet(&v.list, "bin", "/fax.in/b", 9);
    CgiMapPathVars(&v.list);
    ProfileSetFileName(before.c_str());
    EXPECT_EQ(dir + "faxin/page1.tif", v.Get("file"));
    EXPECT_EQ("/fax.in/../orva.obp", v.Get("climb"));
    EXPECT_EQ("/docs/fax.in/x", v.Get("other"));
    uint32_t size;
    EXPECT_STREQ("/fax.in/b", NameValueGet(&v.list, "bin", &size));
    testenv::RemoveTree(dir);
}

// ---- running programs ----

// The program's environment as a test CGI prints it: the server's variables, the
// query's parameters and nothing a request may not set.
TEST(CgiRun, EnvironmentReachesTheProgram)
{
    int status = 0;
    std::string out = RunCgi(webtest::Curl("'http://127.0.0.1:{port}/cgi-bin/env.cgi?a=1&b=%41+x&c&a=2&"
                                           "HTTP_HOST=evil&http_host=evil&PHPRC=/dev/fd/0&LD_PRELOAD=/x.so'"),
                             {TestCgi(), "env"}, &status);
    EXPECT_EQ(200, status);
    std::string body = webtest::BodyOf(out);
    for (const char* line : {"REQUEST_METHOD=GET", "HTTP_HOST=127.0.0.1", "REMOTE_ADDR=127.0.0.1", "a=2", "b=A x",
                             "c=", "QUERY_STRING=a=1&b=%41+x&c&a=2&HTTP_HOST=evil&http_host=evil&PHPRC=/dev/fd/0&"
                                   "LD_PRELOAD=/x.so"})
        EXPECT_TRUE(HasLine(body, line)) << line << "\n" << body;
    EXPECT_TRUE(HasLine(body, std::string("OBP_FILENAME=") + ProfileGetFileName())) << body;
    for (const char* name : {"\nPHPRC=", "\nLD_PRELOAD=", "\nhttp_host=", "HTTP_HOST=evil\n"})
        EXPECT_EQ(std::string::npos, ("\n" + body).find(name)) << name << "\n" << body;
}

struct OutputCase {
    const char* output;  // what the program writes (escapes as testcgi.py reads them)
    const char* head;    // the response head the client gets, without Date
    const char* body;
};

TEST(CgiRun, OutputBecomesTheResponse)
{
    const OutputCase cases[] = {
        // A Status line gives the status line; header lines ended by LF alone go out with CR LF.
        {"Status: 302 Found\\nLocation: /next\\n\\nmoved",
         "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
         "Server: ORVABOX/3.0.15-20\r\n\r\n",
         "moved"},
        {"Status:404 Not Found\\r\\nContent-Type: text/html\\r\\nStatus: 500 Ignored\\r\\n\\r\\n<p>none</p>",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 11\r\n"
         "Server: ORVABOX/3.0.15-20\r\n\r\n",
         "<p>none</p>"},
        {"HTTP/1.0 404 Not Found\\nContent-Type: text/html\\n\\nnope",
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 4\r\n"
         "Server: ORVABOX/3.0.15-20\r\n\r\n",
         "nope"},
        // The server counts the body itself, whatever length the program claims.
        {"Content-Type: text/plain\\nContent-Length: 3\\nTransfer-Encoding: chunked\\n\\nhello world",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
         "Server: ORVABOX/3.0.15-20\r\n\r\n",
         "hello world"},
        // However the program spaces them: blanks before the colon or the name, tabs.
        {"Content-Type: text/plain\\nContent-Length : 3\\n Transfer-Encoding: chunked\\n"
         "\tcontent-length\t:\t99\\nTRANSFER-ENCODING :chunked\\n  Status: 204\\nX-Kept: 1\\n\\nhello world",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Kept: 1\r\nContent-Length: 11\r\n"
         "Server: ORVABOX/3.0.15-20\r\n\r\n",
         "hello world"},
        {"",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/plain\r\nServer: ORVABOX/3.0.15-20\r\n\r\n",
         ""},
        {"\\r\\nonly body\\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\nServer: ORVABOX/3.0.15-20\r\n\r\n",
         "only body\n"},
    };
    std::string dir = testenv::MakeTempDir("raw");
    testenv::WriteFile(dir + "request", "GET /x.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (const OutputCase& c : cases) {
        int status = 0;
        std::string out = RunCgi(Raw(dir + "request"),
                                 {TestCgi(), "print", c.output}, &status);
        EXPECT_EQ(200, status) << c.output;
        EXPECT_EQ(c.head, webtest::HeadWithoutDate(out)) << c.output;
        EXPECT_NE(std::string::npos, out.find("\r\nDate: ")) << c.output;
        EXPECT_EQ(c.body, webtest::BodyOf(out)) << c.output;
    }
    testenv::RemoveTree(dir);
}

// The body goes in while the output comes out: a program that answers a megabyte
// before it reads its megabyte of input is not deadlocked.
TEST(CgiRun, LargeBodyAndLargeOutputBothWays)
{
    std::string dir = testenv::MakeTempDir("body");
    std::string bodyFile = dir + "body.bin";
    std::string body = MakeBody(1 << 20);
    testenv::WriteFile(bodyFile, body);
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    std::string out = RunCgi(Strict("POST", "/big.cgi", bodyFile), {TestCgi(), "bigfirst"}, &status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(200, status);
    EXPECT_TRUE(HasLine(out, "HTTP/1.1 200 OK")) << out.substr(0, 300);
    std::string tail = "\n" + std::to_string(body.size()) + " " + Fnv(body) + "\n";
    EXPECT_NE(std::string::npos, out.find(tail)) << out.substr(0, 300);
    EXPECT_TRUE(HasLine(out, "Content-Length: " + std::to_string((1 << 20) + tail.size()))) << out.substr(0, 300);

    // A program that ends without reading its input is answered all the same.
    out = RunCgi(Strict("POST", "/early.cgi", bodyFile), {TestCgi(), "noread"}, &status);
    EXPECT_EQ(200, status);
    EXPECT_NE(std::string::npos, out.find("\nleft early\n")) << out;
    testenv::RemoveTree(dir);
}

// The idle time is summed over the run: a program that writes a byte now and then is
// ended at the limit, not when it is done (it never is), and its children with it.
TEST(CgiRun, IdleLimitIsSummedAndEndsTheProgram)
{
    CgiSetIdleLimit(1500);
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    std::string out = RunCgi(Strict("GET", "/slow.cgi"), {TestCgi(), "slow", "0.2"}, &status);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(408, status);
    EXPECT_TRUE(HasLine(out, "HTTP/1.1 408 Request timeout")) << out;
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::seconds(30));
    std::string log = HttpLogText();
    size_t timedOut = log.find("127.0.0.1\terror: cgi: process timed out");
    ASSERT_NE(std::string::npos, timedOut) << log;
    EXPECT_NE(std::string::npos, log.find("error: cgi: process terminated", timedOut));

    // A child that keeps the output open is ended with the program.
    std::string dir = testenv::MakeTempDir("child");
    std::string pidFile = dir + "pid";
    RunCgi(Strict("GET", "/child.cgi"), {TestCgi(), "child", pidFile}, &status);
    CgiSetIdleLimit(0);
    EXPECT_EQ(408, status);
    pid_t child = atoi(testenv::ReadFile(pidFile).c_str());
    ASSERT_GT(child, 0);
    // Ended means gone or a zombie waiting for its new parent.
    std::string state;
    for (int i = 0; i < 500; i++) {
        std::string stat = testenv::ReadFile("/proc/" + std::to_string(child) + "/stat");
        state = stat.empty() ? "gone" : stat.substr(stat.rfind(')') + 2, 1);
        if (state == "gone" || state == "Z")
            break;
        usleep(20000);
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
    testenv::RemoveTree(dir);
}

TEST(CgiRun, ProgramThatClosesItsOutputIsEndedAndAnswered)
{
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    size_t before = testenv::CountOf(HttpLogText(), "error: cgi: process terminated");
    std::string out = RunCgi(webtest::Curl("http://127.0.0.1:{port}/close.cgi"), {TestCgi(), "closeout"},
                             &status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(200, status);
    std::string body = webtest::BodyOf(out);
    ASSERT_EQ(0u, body.rfind("bye ", 0)) << out;
    EXPECT_EQ(before + 1, testenv::CountOf(HttpLogText(), "error: cgi: process terminated"));
    pid_t pid = atoi(body.c_str() + 4);
    ASSERT_GT(pid, 0);
    EXPECT_NE(0, kill(pid, 0));  // ended and reaped
}

// An interim (1xx) status is no answer: sent as one, the client would take whatever
// comes next on the connection for this request's answer. It is a program error.
TEST(CgiRun, InterimStatusFromProgramIs500)
{
    std::string dir = testenv::MakeTempDir("interim");
    testenv::WriteFile(dir + "request", "GET /x.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (const char* output : {"Status: 100 Continue\\n\\nbody", "Status:101 Switching Protocols\\r\\n\\r\\n",
                               "HTTP/1.1 103 Early Hints\\nLink: </a.css>\\n\\nbody",
                               "Content-Type: text/plain\\nStatus : 102\\n\\nbody"}) {
        size_t before = testenv::CountOf(HttpLogText(), "error: cgi: program sent status 1");
        int status = 0;
        std::string out = RunCgi(Raw(dir + "request"), {TestCgi(), "print", output}, &status);
        EXPECT_EQ(500, status) << output;
        EXPECT_EQ(0u, out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0)) << output << "\n" << out;
        EXPECT_EQ(std::string::npos, out.find("body")) << out;
        EXPECT_EQ(before + 1, testenv::CountOf(HttpLogText(), "error: cgi: program sent status 1")) << output;
    }
    // A status line no client can read is a program error too.
    for (const char* output : {"HTTP/1.content-length:0 3\n\nbody", "HTTP/1.1 abc\n\nbody", "Status: OK\n\nbody",
                               "Status: 20\n\nbody"}) {
        size_t before = testenv::CountOf(HttpLogText(), "error: cgi: program sent a malformed status line");
        int status = 0;
        std::string out = RunCgi(Raw(dir + "request"), {TestCgi(), "print", output}, &status);
        EXPECT_EQ(500, status) << output;
        EXPECT_EQ(0u, out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0)) << output << "\n" << out;
        EXPECT_EQ(before + 1, testenv::CountOf(HttpLogText(), "error: cgi: program sent a malformed status line"))
            << output;
    }
    // Any final status stays the program's choice; a header that merely holds 100 is no status.
    int status = 0;
    std::string out = RunCgi(Raw(dir + "request"), {TestCgi(), "print", "Status: 250 Custom\\nX-A: 100\\n\\nok"},
                             &status);
    testenv::RemoveTree(dir);
    EXPECT_EQ(200, status);
    EXPECT_EQ(0u, out.rfind("HTTP/1.1 250 Custom\r\nX-A: 100\r\n", 0)) << out;
}

// Output that does not begin with a head would put its text into the answer's head: a
// program error, like the texts of an import program written without one.
TEST(CgiRun, OutputWithoutAHeadIs500)
{
    std::string dir = testenv::MakeTempDir("nohead");
    testenv::WriteFile(dir + "request", "GET /x.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (const char* output : {"just text\\n\\nafter", "Systemfehler: Parameter 'file' ist ung\xC3\xBCltig\\n", "OK",
                               "<html><body>hi</body></html>\\n", "Content-Type: text/plain\\n<p>body</p>\\n\\nrest",
                               "Status: 200 OK\\nContent-Type: text/plain\\n", ": no name\\n\\nbody",
                               "Content Type: text/plain\\n\\nbody"}) {
        size_t before = testenv::CountOf(HttpLogText(), "127.0.0.1\terror: cgi: program output has no valid head");
        int status = 0;
        std::string out = RunCgi(Raw(dir + "request"), {TestCgi(), "print", output}, &status);
        EXPECT_EQ(500, status) << output;
        EXPECT_EQ(0u, out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0)) << output << "\n" << out;
        EXPECT_EQ(before + 1, testenv::CountOf(HttpLogText(), "127.0.0.1\terror: cgi: program output has no valid head"))
            << output;
    }
    testenv::RemoveTree(dir);
}

TEST(CgiRun, ProgramThatCannotStartIs500)
{
    int status = 0;
    std::string out = RunCgi(webtest::Curl("http://127.0.0.1:{port}/none.cgi"), {"/nonexistent/prog.cgi"}, &status);
    EXPECT_EQ(500, status);
    EXPECT_EQ(0u, out.rfind("HTTP/1.1 500 ", 0)) << out;
    EXPECT_NE(std::string::npos, HttpLogText().find("error: cgi: CreateProcess(/nonexistent/prog.cgi) = 2"));
}

TEST(CgiRun, OutputOverTheLimitIs500)
{
    CgiSetOutputLimit(64 * 1024);
    int status = 0;
    std::string out = RunCgi(webtest::Curl("http://127.0.0.1:{port}/big.cgi"), {TestCgi(), "bigfirst"},
                             &status);
    CgiSetOutputLimit(0);
    EXPECT_EQ(500, status);
    EXPECT_EQ(0u, out.rfind("HTTP/1.1 500 ", 0)) << out.substr(0, 200);
}

// ---- PHP pages through php-cgi ----

TEST(CgiPhp, EnvironmentDumpAndQueryParameters)
{
    int status = 0;
    std::string out = RunPhp(webtest::Curl("'http://127.0.0.1:{port}/env.php?a=1&b=%41+x&c&a=2'"), "env.php", &status);
    EXPECT_EQ(200, status);
    EXPECT_EQ(0u, out.rfind("HTTP/1.1 200 OK\r\n", 0)) << out;
    std::string body = webtest::BodyOf(out);
    for (const char* line : {"REQUEST_METHOD=GET", "GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1",
                             "REDIRECT_STATUS=200", "SERVER_SOFTWARE=ORVABOX/3.0.15", "a=2", "b=A x",
                             "QUERY_STRING=a=1&b=%41+x&c&a=2", "GET:{\"a\":\"2\",\"b\":\"A x\",\"c\":\"\"}"})
        EXPECT_TRUE(HasLine(body, line)) << line << "\n" << body;
    EXPECT_TRUE(HasLine(body, "SCRIPT_FILENAME=" + webtest::TestsDir() + "php/env.php")) << body;
    EXPECT_NE(std::string::npos, out.find("Content-type: text/plain")) << out;
}

// ?PHPRC=/dev/fd/0 would make php-cgi read its settings from the request body, here a
// setting that runs another script first; LD_PRELOAD would reach the loader.
TEST(CgiPhp, RequestCannotSetInterpreterOrLoaderVariables)
{
    std::string dir = testenv::MakeTempDir("inject");
    std::string bodyFile = dir + "php.ini";
    testenv::WriteFile(bodyFile, "auto_prepend_file=" + webtest::TestsDir() + "php/inject.php\n");
    int status = 0;
    std::string out = RunPhp(Strict("POST", "/env.php?PHPRC=/dev/fd/0&phprc=/dev/fd/0&LD_PRELOAD=/x.so", bodyFile),
                             "env.php", &status);
    EXPECT_EQ(200, status);
    EXPECT_EQ(std::string::npos, out.find("INJECTED")) << out;
    EXPECT_EQ(std::string::npos, out.find("\nPHPRC=")) << out;
    EXPECT_EQ(std::string::npos, out.find("\nLD_PRELOAD=")) << out;
    EXPECT_NE(std::string::npos, out.find("\nphprc=/dev/fd/0\n")) << out;  // harmless in lower case

    // The same request with PHPRC really set shows what the rule keeps out.
    out = RunPhp(Strict("POST", "/env.php", bodyFile), "env.php", &status,
                 [](CgiVars* list) { NameValueSet(list, "PHPRC", "/dev/fd/0", 0); });
    EXPECT_NE(std::string::npos, out.find("INJECTED")) << out;
    testenv::RemoveTree(dir);
}

TEST(CgiPhp, MegabytePostBody)
{
    std::string dir = testenv::MakeTempDir("post");
    std::string bodyFile = dir + "body.bin";
    testenv::WriteFile(bodyFile, MakeBody(1 << 20));
    int status = 0;
    std::string out = RunPhp(Strict("POST", "/post.php", bodyFile), "post.php", &status);
    EXPECT_EQ(200, status);
    EXPECT_TRUE(HasLine(out, "HTTP/1.1 200 OK")) << out;
    std::string answer = std::to_string(1 << 20) + " " + Md5(bodyFile) + "\n";
    EXPECT_NE(std::string::npos, out.find("\n\n" + answer)) << out;
    EXPECT_TRUE(HasLine(out, "Content-Length: " + std::to_string(answer.size()))) << out;
    testenv::RemoveTree(dir);
}

TEST(CgiPhp, RedirectWithTwoCookies)
{
    int status = 0;
    std::string out = RunPhp(Strict("GET", "/redirect.php"), "redirect.php", &status);
    EXPECT_EQ(200, status);  // handled and logged as 200, whatever the page answers
    for (const char* line : {"HTTP/1.1 302 Found", "Location: /next.php", "Set-Cookie: first=one",
                             "Set-Cookie: second=two", "Content-Length: 5", "Server: ORVABOX/3.0.15-20", "length: 5"})
        EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
    EXPECT_NE(std::string::npos, out.find("\n\nmoved")) << out;
}

TEST(CgiPhp, PdoPageReadsTheDataSource)
{
    dbtest::DbEnv& db = dbtest::DbEnv::Get();
    db.Sqlite3("CREATE TABLE pdo_t (id INTEGER, name TEXT); INSERT INTO pdo_t VALUES (1, 'O''Brien'), "
               "(2, 'Muster'), (3, 'skip me');");
    int status = 0;
    std::string out = RunPhp(webtest::Curl("'http://127.0.0.1:{port}/pdo.php?skip=skip+me'"), "pdo.php", &status,
                             [&](CgiVars* list) {
                                 NameValueSet(list, "PDO_DSN", (std::string("odbc:") + db.SqliteDsn()).c_str(), 0);
                             });
    EXPECT_EQ(200, status);
    EXPECT_EQ("1:O'Brien\n2:Muster\n", webtest::BodyOf(out)) << out;
}
