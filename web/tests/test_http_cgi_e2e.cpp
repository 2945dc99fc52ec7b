// The web server with the real CGI runner and database pages: php-cgi pages, a test
// CGI program, database pages on a SQLite data source, and hostile requests, all
// through the server over loopback (curl, Python's http.client, sqlite3 to check).
#include "testenv.h"
#include "helper_http.h"
#include "web/http_server.h"
#include "profile.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace httptest;

namespace {

int Status(const std::string& response)
{
    return response.size() > 12 ? atoi(response.c_str() + 9) : 0;
}

// One shell word holding text exactly, quotes included.
std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char ch : text)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

struct HttpCgi : ::testing::Test {
    std::string www, db;
    int port = 0;
    static void SetUpTestSuite()
    {
        const std::string& folder = testenv::ProgramFolder("httpcgi-");
        // A private ODBC configuration with one SQLite data source, before the first
        // ODBC call of this process.
        std::string odbc = folder + "odbc/";
        testenv::Shell("mkdir -p " + odbc);
        testenv::WriteFile(odbc + "odbcinst.ini",
                           "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n");
        testenv::WriteFile(odbc + "odbc.ini", "[webtest]\nDriver=SQLite3\nDatabase=" + folder + "web.db\n");
        setenv("ODBCSYSINI", odbc.c_str(), 1);
        setenv("ODBCINI", (odbc + "odbc.ini").c_str(), 1);
    }
    void SetUp() override
    {
        ResetProfiles();
        db = testenv::ProgramFolder("httpcgi-") + "web.db";
        ASSERT_EQ(testenv::ShellStatus("rm -f " + db + " && sqlite3 " + db +
                                       " 'CREATE TABLE t (name TEXT); CREATE TABLE keep (x TEXT);'"),
                  0);
        www = testenv::MakeTempDir("cgiwww-");
        port = LowFreePort();
        WriteHost(0, www, port);
        ProfileWriteString("http00", "dsn", "webtest");
        ProfileWriteString("http", "php-cgi", "/usr/bin/php-cgi");
        ProfileWriteString("http", "cgi-bin", (www + "cgi-bin").c_str());
        ASSERT_EQ(HttpStart(), 1);
    }
    void TearDown() override
    {
        HttpStop();
        EXPECT_TRUE(testenv::Eventually([] { return HttpConnectionCount() == 0; })) << HttpConnectionCount();
        testenv::RemoveTree(www);
    }
    std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
    void Program(const std::string& name, const std::string& text)
    {
        testenv::WriteFile(www + name, text);
        chmod((www + name).c_str(), 0755);
    }
};

}  // namespace

TEST_F(HttpCgi, PhpPagesSeeTheirEnvironmentAndAnswerAsWritten)
{
    testenv::WriteFile(www + "env.php",
                       "<?php foreach (['REQUEST_METHOD','QUERY_STRING','REMOTE_ADDR','SCRIPT_FILENAME',"
                       "'REDIRECT_STATUS','GATEWAY_INTERFACE','SERVER_SOFTWARE','PDO_DSN','HTTP_USER_AGENT'] as $k)"
                       " echo $k, '=', getenv($k), \"\\n\"; echo 'a=', $_GET['a'] ?? '', \"\\n\";");
    std::string out = testenv::Shell("curl -sS -A probe '" + Url("/env.php?a=1&b=two") + "'");
    EXPECT_NE(out.find("REQUEST_METHOD=GET\n"), std::string::npos) << out;
    EXPECT_NE(out.find("QUERY_STRING=a=1&b=two\n"), std::string::npos) << out;
    EXPECT_NE(out.find("REMOTE_ADDR=127.0.0.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SCRIPT_FILENAME=" + www + "env.php\n"), std::string::npos) << out;
    EXPECT_NE(out.find("REDIRECT_STATUS=200\n"), std::string::npos) << out;
    EXPECT_NE(out.find("GATEWAY_INTERFACE=CGI/1.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SERVER_SOFTWARE=ORVABOX/3.0.15\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PDO_DSN=odbc:webtest\n"), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP_USER_AGENT=probe\n"), std::string::npos) << out;
    EXPECT_NE(out.find("a=1\n"), std::string::npos) << out;

    // A missing .html runs the .php of the same name.
    testenv::WriteFile(www + "page.php", "<?php echo 'from php';");
    EXPECT_EQ(testenv::Shell("curl -sS " + Url("/page.html")), "from php");

    // Status: 302 with a Location and two cookies, framed by the server.
    testenv::WriteFile(www + "redir.php",
                       "<?php header('Status: 302 Found'); header('Location: /there');"
                       " setcookie('a', '1'); setcookie('b', '2'); echo 'moved';");
    std::string py =
        "import http.client\n"
        "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) + ", timeout=20)\n"
        "c.request('GET', '/redir.php')\n"
        "r = c.getresponse(); b = r.read()\n"
        "print(r.status, r.getheader('Location'), r.msg.get_all('Set-Cookie'), r.getheader('Content-Length'), b)\n"
        "c.request('GET', '/page.php')\n"
        "r = c.getresponse(); print(r.status, r.read())\n";
    int rc = -1;
    out = Python(py, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("302 /there ['a=1', 'b=2'] 5 b'moved'"), std::string::npos) << out;
    EXPECT_NE(out.find("200 b'from php'"), std::string::npos) << out;
}

TEST_F(HttpCgi, PhpTakesAOneMebibytePostBody)
{
    testenv::WriteFile(www + "len.php", "<?php $b = file_get_contents('php://input'); echo strlen($b), ' ', md5($b);");
    std::string body = testenv::MakeTempDir("body-") + "b.bin";
    ASSERT_EQ(testenv::ShellStatus("head -c 1048576 /dev/urandom > " + body), 0);
    std::string md5 = testenv::Shell("md5sum " + body + " | cut -d' ' -f1");
    md5.erase(md5.find_last_not_of("\n") + 1);
    std::string out = testenv::Shell("curl -sS -H 'Content-Type: application/octet-stream' --data-binary @" +
                                     body + " " + Url("/len.php"));
    EXPECT_EQ(out, "1048576 " + md5);
    testenv::RemoveTree(body.substr(0, body.size() - 5));
}

TEST_F(HttpCgi, PdoPageReadsTheDataSource)
{
    ASSERT_EQ(testenv::ShellStatus("sqlite3 " + db + " \"INSERT INTO t VALUES ('from the data source')\""), 0);
    testenv::WriteFile(www + "pdo.php",
                       "<?php $db = new PDO(getenv('PDO_DSN'));"
                       " foreach ($db->query('SELECT name FROM t') as $row) echo $row['name'];");
    EXPECT_EQ(testenv::Shell("curl -sS " + Url("/pdo.php")), "from the data source");
}

TEST_F(HttpCgi, CgiProgramRunsAndItsAnswerIsFramed)
{
    Program("hello.exe",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
            "echo \"method=$REQUEST_METHOD q=$QUERY_STRING\"\ncat\n");
    std::string out = testenv::Shell("curl -sS --data-binary 'posted body' '" + Url("/hello.cgi?x=1") + "'");
    EXPECT_EQ(out, "method=POST q=x=1\nposted body");
    // An existing .cgi is only a file.
    testenv::WriteFile(www + "plain.cgi", "#!/bin/sh\necho no\n");
    EXPECT_EQ(testenv::Shell("curl -sS " + Url("/plain.cgi")), "#!/bin/sh\necho no\n");
    // Two requests on one connection: the CGI answer carries its length.
    std::string py =
        "import http.client\n"
        "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) + ", timeout=20)\n"
        "for i in range(2):\n"
        "    c.request('GET', '/hello.exe?n=%d' % i)\n"
        "    r = c.getresponse(); print(r.status, r.getheader('Content-Length'), r.read())\n";
    int rc = -1;
    out = Python(py, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("200 17 b'method=GET q=n=0\\n'"), std::string::npos) << out;
    EXPECT_NE(out.find("200 17 b'method=GET q=n=1\\n'"), std::string::npos) << out;

    // An interim status from a program is a program error: 500, and the connection ends,
    // so nothing the program wrote is taken for the answer to a later request.
    Program("early.exe", "#!/bin/sh\nprintf 'Status: 100 Continue\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\n\\r\\n'\n");
    Raw c(port);
    c.Send("GET /early.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /hello.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    out = c.UntilClosed(20000);
    EXPECT_EQ(Status(out), 500) << out;
    EXPECT_EQ(testenv::CountOf(out, "HTTP/1.1 "), 1u) << out;
    EXPECT_NE(HttpLogText().find("\terror: cgi: program sent status 100"), std::string::npos) << HttpLogText();

    // Output that begins with text instead of a head is a program error too: 500, logged.
    Program("nohead.exe", "#!/bin/sh\nprintf 'Systemfehler: Parameter ist ung\\303\\274ltig\\n'\n");
    out = testenv::Shell("curl -sS -i " + Url("/nohead.exe"));
    EXPECT_EQ(Status(out), 500) << out;
    EXPECT_EQ(out.find("Systemfehler"), std::string::npos) << out;
    EXPECT_NE(HttpLogText().find("127.0.0.1\terror: cgi: program output has no valid head"), std::string::npos)
        << HttpLogText();
}

TEST_F(HttpCgi, DatabasePageStoresQuotesExactly)
{
    testenv::WriteFile(www + "add.dbhtml",
                       "<html><body>\n"
                       "<INSERT INTO t (name) VALUES ($name$)>stored<ELSE>failed $error$</INSERT>\n"
                       "<SELECT name FROM t ORDER BY rowid>[$name$]</SELECT>\n"
                       "</body></html>\n");
    const char* names[] = {"O'Brien", "x'); DROP TABLE t;--", "<b>&\"</b>"};
    for (const char* n : names) {
        std::string out = testenv::Shell("curl -sS -G --data-urlencode " + ShellQuote(std::string("name=") + n) +
                                         " " + Url("/add.dbhtml"));
        EXPECT_NE(out.find("stored"), std::string::npos) << out;
    }
    EXPECT_EQ(testenv::Shell("sqlite3 " + db + " 'SELECT name FROM t ORDER BY rowid'"),
              "O'Brien\nx'); DROP TABLE t;--\n<b>&\"</b>\n");
    EXPECT_EQ(testenv::Shell("sqlite3 " + db + " \"SELECT count(*) FROM sqlite_master WHERE name='keep'\""), "1\n");
    // Values written into the page are escaped, the single quote included.
    std::string out = testenv::Shell("curl -sS " + Url("/add.html?name=last"));
    EXPECT_NE(out.find("[&lt;b&gt;&amp;&quot;&lt;/b&gt;]"), std::string::npos) << out;
    EXPECT_EQ(out.find("<b>&"), std::string::npos) << out;
    // The page's head comes from the server, its length from the page.
    std::string py =
        "import http.client\n"
        "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) + ", timeout=20)\n"
        "for i in range(2):\n"
        "    c.request('GET', '/add.dbhtml?name=k%d' % i)\n"
        "    r = c.getresponse(); b = r.read()\n"
        "    print(r.status, r.getheader('Content-Type'), r.getheader('Cache-Control'), int(r.getheader('Content-Length')) == len(b))\n";
    int rc = -1;
    out = Python(py, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(testenv::CountOf(out, "200 text/html; charset=UTF-8 no-cache True"), 2u) << out;
}

TEST_F(HttpCgi, HostileRequestsReachNoProgramUnchecked)
{
    // php-cgi must not take its settings from the request.
    testenv::WriteFile(www + "ini.php", "<?php echo ini_get('auto_prepend_file'), '|', getenv('PHPRC');");
    std::string out = testenv::Shell("curl -sS --data-binary 'auto_prepend_file=/etc/passwd' '" +
                                     Url("/ini.php?PHPRC=/dev/fd/0") + "'");
    EXPECT_EQ(out.find("root:"), std::string::npos) << out;
    EXPECT_EQ(out, "|") << out;

    // Request parameters reach a program only under plain lower-case names and never
    // replace a variable the server sets. The raw query is shown only in QUERY_STRING
    // and REQUEST_URL, so the program leaves those two out of its list.
    Program("env.exe", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                       "env | grep -v -e '^QUERY_STRING=' -e '^REQUEST_URL=' | sort\n");
    out = testenv::Shell("curl -sS '" + Url("/env.exe?LD_PRELOAD=/tmp/x.so&PATH=/evil&remote_addr=1.2.3.4"
                                            "&REMOTE_ADDR=6.6.6.6&ok_name=fine&Bad-Name=x&http_proxy=http://evil:1/"
                                            "&https_proxy=evil:2&all_proxy=evil:3&no_proxy=*&ftp_proxy=evil:4") + "'");
    EXPECT_EQ(out.find("_proxy="), std::string::npos) << out;  // a program's own requests stay its own
    EXPECT_EQ(out.find("LD_PRELOAD"), std::string::npos) << out;
    EXPECT_EQ(out.find("/evil"), std::string::npos) << out;
    EXPECT_EQ(out.find("6.6.6.6"), std::string::npos) << out;
    EXPECT_EQ(out.find("1.2.3.4"), std::string::npos) << out;
    EXPECT_EQ(out.find("Bad-Name"), std::string::npos) << out;
    EXPECT_NE(out.find("REMOTE_ADDR=127.0.0.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ok_name=fine\n"), std::string::npos) << out;

    // A program that writes more than it reads, with a large body: no deadlock.
    Program("echo.exe", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nhead -c 3000000 /dev/zero | tr '\\0' a\ncat >/dev/null\n");
    std::string body = testenv::MakeTempDir("big-") + "b.bin";
    ASSERT_EQ(testenv::ShellStatus("head -c 3000000 /dev/zero > " + body), 0);
    out = testenv::Shell("curl -sS -m 60 --data-binary @" + body + " -o /dev/null -w '%{http_code} %{size_download}' " +
                         Url("/echo.exe"));
    EXPECT_EQ(out, "200 3000000");
    testenv::RemoveTree(body.substr(0, body.size() - 5));

    // Programs and pages are found inside the document root only.
    Raw c(port);
    c.Send("GET /../../../../usr/bin/id.exe HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Status(c.UntilClosed()), 404);
    std::string outside = testenv::MakeTempDir("out-");
    testenv::WriteFile(outside + "run.exe", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nran'\n");
    chmod((outside + "run.exe").c_str(), 0755);
    ASSERT_EQ(symlink((outside + "run.exe").c_str(), (www + "run.exe").c_str()), 0);
    EXPECT_EQ(testenv::Shell("curl -sS -o /dev/null -w '%{http_code}' " + Url("/run.exe")), "404");
    testenv::RemoveTree(outside);

    // A rewrite rule that would backtrack for minutes on a client's URL does not apply to
    // it, at once; the next rule does.
    testenv::WriteFile(www + ".htaccess", "RewriteMatch ^/old/(.*)+x /none\nRewriteMatch ^/old/.*$ /new.txt\n");
    testenv::WriteFile(www + "new.txt", "rewritten");
    EXPECT_EQ(testenv::Shell("curl -sS -m 10 " + Url("/old/" + std::string(20, 'a'))), "rewritten");
}

// Connections that wait between requests are served by a few workers; programs that
// hold every one of them do not leave the other connections unanswered.
TEST_F(HttpCgi, ProgramsHoldingEveryWorkerLeaveOthersServed)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int busy = 2 * CPU_COUNT(&set) + 2;  // more than the workers kept
    std::string go = www + "go";
    Program("wait.exe", "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\n"
                        "printf 'Content-Type: text/plain\\n\\nok'\n");
    testenv::WriteFile(www + "a.txt", "hello\n");
    std::vector<std::unique_ptr<Raw>> conns;
    for (int i = 0; i <= busy; i++) {
        conns.push_back(std::make_unique<Raw>(port));
        conns.back()->Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(Status(conns.back()->Response()), 200) << i;
    }
    ASSERT_TRUE(testenv::Eventually([&] { return HttpWaitingCount() == busy + 1; }));
    for (int i = 0; i < busy; i++)
        conns[i]->Send("GET /wait.exe HTTP/1.1\r\nHost: x\r\n\r\n");
    Raw& other = *conns[busy];
    other.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = other.Response(20000);
    EXPECT_EQ(Status(r), 200) << r;
    testenv::WriteFile(go, "");
    for (int i = 0; i < busy; i++) {
        r = conns[i]->Response(20000);
        EXPECT_NE(r.find("\r\n\r\nok"), std::string::npos) << i << r;
    }
}
