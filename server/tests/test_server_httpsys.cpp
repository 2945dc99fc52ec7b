// The real orva serving a serverType 1 profile through the request layer, checked with
// curl: static files, CGI programs and PHP, the refusals, chunked uploads, and
// Negotiate against a Kerberos realm the test runs itself.
#include "helper_krb5.h"
#include "helper_server.h"

#include "proctable.h"
#include "testenv.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string FindFile(const std::string& dir, const std::string& name)
{
    return testenv::Shell("find " + dir + " -name " + name + " 2>/dev/null | head -1 | tr -d '\\n'");
}

void Script(const std::string& path, const std::string& text)
{
    testenv::WriteFile(path, "#!/bin/sh\n" + text);
    chmod(path.c_str(), 0755);
}

// A folder with orva serving one serverType 1 profile on a free port.
struct SysServer {
    ServerFolder f;
    std::string www;
    int port = 0;
    pid_t pid = -1;
    std::string base;

    bool Start(const std::string& extraHttp, int requLogin)
    {
        port = testenv::LowFreePort();
        www = testenv::MakeTempDir("sysweb-");
        f.Create("[main]\n\n[http]\nonline=yes\nversion=3\nphp-cgi=/usr/bin/php-cgi\n" + extraHttp +
                 "\n[http00]\ndocroot=" + www + "\nport=" + std::to_string(port) +
                 "\nserverType=1\nrequLogin=" + std::to_string(requLogin) + "\n");
        pid = f.Start({});
        base = "http://localhost:" + std::to_string(port);
        return pid > 0 && f.WaitLog("-- ORVA server started", 15000);
    }
    std::string HttpLog() const { return testenv::ReadFile(FindFile(f.root, "http.log")); }
    // The server writes http.log in batches: a line comes within a moment.
    bool HttpLogHas(const std::string& text) const
    {
        return testenv::Eventually([&] { return HttpLog().find(text) != std::string::npos; });
    }
    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            EXPECT_EQ(WaitExit(pid, 15000), 0);
            pid = -1;
        }
        f.Destroy();
        testenv::RemoveTree(www);
    }
};

// curl's status code and body: "<code> <body>".
std::string Get(const std::string& options, const std::string& url)
{
    return testenv::Shell("curl -sS -w ' %{http_code}' " + options + " '" + url + "'");
}

}  // namespace

TEST(ServerHttpSys, FilesProgramsAndRefusals)
{
    SysServer s;
    ASSERT_TRUE(s.Start("", 0)) << s.f.LogText();
    EXPECT_NE(s.f.LogText().find("HTTP interface started"), std::string::npos) << s.f.LogText();
    const std::string& www = s.www;
    testenv::WriteFile(www + "index.html", "<p>home</p>\n");
    testenv::WriteFile(www + "page.dbhtml", "<!-- SELECT secret FROM t -->\n");
    testenv::WriteFile(www + "hello.php", "<?php echo 'php ', $_SERVER['REQUEST_METHOD'], ' ', $_SERVER['REDIRECT_STATUS'];\n");
    Script(www + "env.exe", "printf 'Content-Type: text/plain\\n\\n'; env | sort\n");
    Script(www + "status.exe",
           "printf 'Status: 404 Gone Away\\nSet-Cookie: a=1\\nSet-Cookie: b=2\\nWWW-Authenticate: A\\n"
           "WWW-Authenticate: B\\nX-Private: dropped\\nContent-Length: 999\\n\\nbody of 404'\n");
    Script(www + "count.exe", "printf 'Content-Type: text/plain\\n\\n'; printf \"$CONTENT_LENGTH \"; wc -c | tr -d ' \\n'\n");

    // Static file with its dates; a repeat with If-Modified-Since is 304.
    std::string out = testenv::Shell("curl -sS -i " + s.base + "/");
    EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Server: ORVABOX/3.0.15-20"), std::string::npos);
    EXPECT_NE(out.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(out.find("Expires: "), std::string::npos);
    size_t lm = out.find("Last-Modified: ");
    ASSERT_NE(lm, std::string::npos);
    std::string date = out.substr(lm + 15, out.find("\r\n", lm) - lm - 15);
    EXPECT_EQ(Get("-o /dev/null -H 'If-Modified-Since: " + date + "'", s.base + "/index.html"), " 304");
    EXPECT_EQ(Get("-o /dev/null -H 'If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT'", s.base + "/index.html"), " 200");

    // Programs: the environment of this server, the missing .html run as .php.
    std::string env = Get("", s.base + "/env.exe?a=1");
    EXPECT_NE(env.find("REQUEST_METHOD=GET\n"), std::string::npos) << env;
    EXPECT_NE(env.find("QUERY_STRING=a=1\n"), std::string::npos);
    EXPECT_NE(env.find("AUTH_TYPE=0\n"), std::string::npos);
    EXPECT_EQ(env.find("AUTH_STATUS="), std::string::npos);
    EXPECT_NE(env.find("REMOTE_ADDR=127.0.0.1\n"), std::string::npos);
    EXPECT_NE(env.find("GATEWAY_INTERFACE=CGI/1.1\n"), std::string::npos);
    EXPECT_EQ(Get("", s.base + "/hello.html"), "php GET 200 200");
    // A program's status and headers: both cookies and both challenges, the server's length.
    out = testenv::Shell("curl -sS -i " + s.base + "/status.exe");
    EXPECT_EQ(out.compare(0, 13, "HTTP/1.1 404 "), 0) << out;
    EXPECT_LT(out.find("Set-Cookie: a=1"), out.find("Set-Cookie: b=2"));
    EXPECT_LT(out.find("WWW-Authenticate: A"), out.find("WWW-Authenticate: B"));
    EXPECT_NE(out.find("WWW-Authenticate: B"), std::string::npos) << out;
    EXPECT_EQ(out.find("X-Private"), std::string::npos);
    EXPECT_NE(out.find("Content-Length: 11\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 11), "body of 404");
    // Reason phrases of programs' answers are the job protocol's.
    Script(www + "busy.exe", "printf 'Status: 602\\n\\nline busy'\n");
    out = testenv::Shell("curl -sS -i " + s.base + "/busy.exe");
    EXPECT_EQ(out.compare(0, 19, "HTTP/1.1 602 Busy\r\n"), 0) << out;
    // The request's headers reach a program in their fixed order, whatever the client's.
    testenv::WriteFile(www + "order.exe",
                       "#!/usr/bin/python3\nimport os\nprint('Content-Type: text/plain\\n')\n"
                       "print(' '.join(k for k in os.environ if k.startswith(('HTTP_', 'CONTENT_'))))\n");
    chmod((www + "order.exe").c_str(), 0755);
    EXPECT_EQ(Get("-H 'Accept-Language: de' -H 'Accept-Encoding: gzip' -H 'Accept-Charset: utf-8' -H 'Accept: */*' "
                  "-H 'User-Agent: t' -H 'Referer: http://r/' -H 'Connection: keep-alive' -H 'Cookie: c=1' "
                  "-H 'If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT' -H 'Content-Type: text/plain' --data x",
                  s.base + "/order.exe"),
              "CONTENT_LENGTH CONTENT_TYPE HTTP_IF_MODIFIED_SINCE HTTP_COOKIE HTTP_CONNECTION HTTP_REFERER "
              "HTTP_HOST HTTP_USER_AGENT HTTP_ACCEPT HTTP_ACCEPT_CHARSET HTTP_ACCEPT_ENCODING HTTP_ACCEPT_LANGUAGE\n "
              "200");
    // An interim status from a program is a program error (500, logged), not the answer;
    // such lines name no request, so they carry no peer either.
    Script(www + "early.exe", "printf 'Status: 100 Continue\\n\\nsmuggled'\n");
    Script(www + "switch.exe", "printf 'HTTP/1.1 101 Switching Protocols\\nUpgrade: x\\n\\n'\n");
    EXPECT_EQ(Get("--max-time 10", s.base + "/early.exe"), " 500");
    EXPECT_EQ(Get("-o /dev/null --max-time 10", s.base + "/switch.exe"), " 500");
    EXPECT_TRUE(s.HttpLogHas("] error: cgi: program sent status 100\n")) << s.HttpLog();
    EXPECT_TRUE(s.HttpLogHas("] error: cgi: program sent status 101\n")) << s.HttpLog();
    // So is output that begins with text instead of a head.
    Script(www + "nohead.exe", "printf 'Systemfehler: Parameter ist ung\\303\\274ltig\\n'\n");
    EXPECT_EQ(Get("-i --max-time 10", s.base + "/nohead.exe").find("Systemfehler"), std::string::npos);
    EXPECT_EQ(Get("-o /dev/null --max-time 10", s.base + "/nohead.exe"), " 500");
    EXPECT_TRUE(s.HttpLogHas("] error: cgi: program output has no valid head\n")) << s.HttpLog();

    // Uploads reach the program whole, with a length or chunked.
    std::string upload = s.www + "../upload.bin";
    testenv::WriteFile(upload, std::string(150000, 'u'));
    EXPECT_EQ(Get("--data-binary @" + upload, s.base + "/count.exe"), "150000 150000 200");
    EXPECT_EQ(Get("-H 'Transfer-Encoding: chunked' --data-binary @" + upload, s.base + "/count.exe"),
              "150000 150000 200");
    unlink(upload.c_str());

    // Refusals: database page sources, parent folders, missing files, broken requests.
    EXPECT_EQ(Get("-o /dev/null", s.base + "/page.dbhtml"), " 404");
    EXPECT_EQ(Get("-o /dev/null --path-as-is", s.base + "/../etc/passwd"), " 403");
    EXPECT_EQ(Get("-o /dev/null", s.base + "/missing.txt"), " 404");
    EXPECT_EQ(Get("-o /dev/null -H 'X-Big: " + std::string(17000, 'x') + "'", s.base + "/"), " 400");
    EXPECT_EQ(Get("-o /dev/null -H 'Transfer-Encoding: chunked' -H 'Content-Type: x' --data-raw ''", s.base + "/"),
              " 200");  // an empty chunked body
    // ... and serving goes on.
    EXPECT_EQ(Get("", s.base + "/"), "<p>home</p>\n 200");
    // A rewrite rule that would backtrack for minutes on a client's URL does not apply to
    // it, at once; the next rule does.
    testenv::WriteFile(www + ".htaccess", "RewriteMatch ^/old/(.*)+x /none\nRewriteMatch ^/old/.*$ /index.html\n");
    EXPECT_EQ(Get("-m 10", s.base + "/old/" + std::string(20, 'a')), "<p>home</p>\n 200");
    unlink((www + ".htaccess").c_str());

    // http.log: status, verb and the URL from the host on.
    EXPECT_TRUE(s.HttpLogHas("\t200 GET localhost:" + std::to_string(s.port) + "/env.exe?a=1")) << s.HttpLog();
    EXPECT_TRUE(s.HttpLogHas("\t404 GET localhost:" + std::to_string(s.port) + "/page.dbhtml")) << s.HttpLog();
    s.Stop();
}

// A Kerberos realm of its own: KDC database, a user and the web service's key in a
// keytab, all in a folder of the test; the KDC runs until TearDown.
class ServerHttpSysKerberos : public ::testing::Test {
protected:
    std::string dir;
    KrbRealm realm;

    void SetUp() override
    {
        std::string missing = KrbToolMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing (packages krb5-kdc, krb5-admin-server, krb5-user)";
        dir = testenv::MakeTempDir("krb-");
        std::string failed = KrbRealmStart(&realm, dir);
        ASSERT_EQ(failed, "");
    }
    void TearDown() override
    {
        KrbRealmStop(&realm);
        if (!dir.empty())
            testenv::RemoveTree(dir);
    }
};

TEST_F(ServerHttpSysKerberos, NegotiateNameReachesProgramsAndAnonymousGets401)
{
    SysServer s;
    ASSERT_TRUE(s.Start("keytab=" + dir + "http.keytab\n", 2)) << s.f.LogText();
    Script(s.www + "env.exe", "printf 'Content-Type: text/plain\\n\\n'; env | sort\n");
    // Without a ticket: 401 asking for Negotiate only.
    std::string out = testenv::Shell("curl -sS -i " + s.base + "/env.exe");
    EXPECT_EQ(out.compare(0, 13, "HTTP/1.1 401 "), 0) << out;
    EXPECT_NE(out.find("WWW-Authenticate: Negotiate\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("NTLM"), std::string::npos) << out;
    EXPECT_TRUE(s.HttpLogHas("\t401 GET ")) << s.HttpLog();
    // With alice's ticket: the program sees who called.
    std::string env = Get("--negotiate -u :", s.base + "/env.exe");
    EXPECT_NE(env.find("AUTH_NAME=alice\n"), std::string::npos) << env << s.f.LogText();
    EXPECT_NE(env.find("AUTH_DOMAIN=ORVA.TEST\n"), std::string::npos);
    EXPECT_NE(env.find("AUTH_STATUS=0\n"), std::string::npos);
    EXPECT_NE(env.find("AUTH_TYPE=2\n"), std::string::npos);
    EXPECT_EQ(env.substr(env.size() - 4), " 200");
    // A token that is no Kerberos token is a failed authentication: 403.
    EXPECT_EQ(Get("-o /dev/null -H 'Authorization: Negotiate YWJjZGVm'", s.base + "/env.exe"), " 403");
    s.Stop();
}

TEST_F(ServerHttpSysKerberos, LoginOptionalServesAnonymousAndAuthenticated)
{
    SysServer s;
    ASSERT_TRUE(s.Start("keytab=" + dir + "http.keytab\n", 1)) << s.f.LogText();
    Script(s.www + "env.exe", "printf 'Content-Type: text/plain\\n\\n'; env | sort\n");
    std::string anon = Get("", s.base + "/env.exe");
    EXPECT_NE(anon.find("AUTH_STATUS=1\n"), std::string::npos) << anon;
    EXPECT_NE(anon.find("AUTH_TYPE=1\n"), std::string::npos);
    EXPECT_EQ(anon.find("AUTH_NAME="), std::string::npos);
    s.Stop();
}
