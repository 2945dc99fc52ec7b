// The SSDP description responder on a real socket, asked by curl: the built-in
// description (checked with xmllint), files, programs and PHP pages of its document
// root, its status answers and its ssdp.log lines.
#include "testenv.h"
#include "profile.h"
#include "discovery/ssdp.h"
#include "discovery/ssdphttp.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>
#include <string>
#include <sys/stat.h>

namespace {

class SsdpHttp : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        root = testenv::MakeTempDir("ssdpdoc-");
        ASSERT_FALSE(root.empty());
        ProfileWriteString("ssdp", "docroot", root.c_str());
        SsdpPrepareForTest(SSDP_ANNOUNCE, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
        ASSERT_EQ(SsdpHttpStart(), 1);
        ASSERT_NE(SsdpHttpListenPort(), 0);
    }
    void TearDown() override
    {
        SsdpHttpStop();
        EXPECT_EQ(SsdpHttpListenPort(), 0);
        testenv::RemoveTree(root);
    }
    std::string Url(const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(SsdpHttpListenPort()) + path;
    }
    // The status code and the body, from curl.
    std::pair<int, std::string> Get(const std::string& path, const std::string& options = "")
    {
        int rc = -1;
        std::string out =
            testenv::Shell("curl -s --max-time 30 " + options + " -w '\\n%{http_code}' '" + Url(path) + "'", &rc);
        size_t nl = out.rfind('\n');
        return {atoi(out.c_str() + nl + 1), out.substr(0, nl)};
    }
    void Script(const std::string& name, const std::string& text)
    {
        testenv::WriteFile(root + name, text);
        chmod((root + name).c_str(), 0755);
    }
};

const char kEnvProgram[] = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\n";

std::string SsdpLogText()
{
    std::string path = testenv::LogPath();
    return testenv::ReadFile(path.substr(0, path.rfind('/') + 1) + "ssdp.log");
}

// The line goes to ssdp.log after the answer has left: waits for it (up to 20 s).
std::string SsdpLogWith(const std::string& want)
{
    std::string log;
    for (int i = 0; i < 400; i++) {
        log = SsdpLogText();
        if (log.find(want) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log;
}

TEST_F(SsdpHttp, DescriptionIsWellFormedAndNamesTheUuid)
{
    int rc = -1;
    std::string lint = testenv::Shell("curl -sSf --max-time 30 '" + Url("/orvabox.xml") + "' | xmllint --noout - 2>&1", &rc);
    EXPECT_EQ(rc, 0) << lint;
    auto got = Get("/orvabox.xml");
    EXPECT_EQ(got.first, 200);
    EXPECT_NE(got.second.find("<UDN>uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0</UDN>"), std::string::npos) << got.second;
    std::string line = "\t200  GET 127.0.0.1:" + std::to_string(SsdpHttpListenPort()) + "/orvabox.xml\n";
    std::string log = SsdpLogWith(line);
    EXPECT_NE(log.find(line), std::string::npos) << log;

    // Text from outside (host name, uuid) cannot break the document.
    static const char* kNasty[][2] = {
        {"a<b>&\"'c", "host</friendlyName><x>"},
        {"", "\x01\x1f"},
        {"]]>", "&amp;"},
    };
    for (const auto& row : kNasty) {
        std::string file = root + "nasty.xml";
        testenv::WriteFile(file, SsdpDescriptionText(row[0], row[1]));
        EXPECT_EQ(testenv::ShellStatus("xmllint --noout '" + file + "' 2>/dev/null"), 0) << row[0] << " " << row[1];
    }
}

TEST_F(SsdpHttp, FilesOfTheDocumentRoot)
{
    // An own orvabox.xml in the document root wins over the built-in one.
    testenv::WriteFile(root + "orvabox.xml", "<?xml version=\"1.0\"?><root>own</root>\n");
    auto got = Get("/orvabox.xml");
    EXPECT_EQ(got.first, 200);
    EXPECT_EQ(got.second, "<?xml version=\"1.0\"?><root>own</root>\n");

    // No database pages here: a .dbhtml file is sent as it is.
    testenv::WriteFile(root + "page.dbhtml", "<html><!--#sql select 1--></html>");
    got = Get("/page.dbhtml");
    EXPECT_EQ(got.first, 200);
    EXPECT_EQ(got.second, "<html><!--#sql select 1--></html>");

    got = Get("/missing.html");
    EXPECT_EQ(got.first, 404);
    EXPECT_EQ(Get("/../etc/passwd", "--path-as-is").first, 404);
    EXPECT_EQ(Get("/.htaccess").first, 404);

    // A range, then a not-modified answer for a date not earlier than the file's.
    got = Get("/orvabox.xml", "-r 2-4");
    EXPECT_EQ(got.first, 206);
    EXPECT_EQ(got.second, "xml");
    EXPECT_EQ(Get("/orvabox.xml", "-H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT'").first, 304);

    // Methods other than GET and POST: 405, and the connection closes.
    int rc = -1;
    std::string head = testenv::Shell("curl -s --max-time 30 -I -v '" + Url("/orvabox.xml") + "' 2>&1", &rc);
    EXPECT_NE(head.find("HTTP/1.1 405"), std::string::npos) << head;
    EXPECT_NE(SsdpLogWith("\t405 HEAD ").find("\t405 HEAD "), std::string::npos);
}

TEST_F(SsdpHttp, ProgramsGetTheWholeQueryAndTheUuid)
{
    Script("env.exe", kEnvProgram);
    auto got = Get("/env.exe?a=1&b=2#frag");
    EXPECT_EQ(got.first, 200);
    EXPECT_NE(got.second.find("\nQUERY_STRING=a=1&b=2\n"), std::string::npos) << got.second;
    EXPECT_EQ(got.second.find("\na=1\n"), std::string::npos);
    EXPECT_EQ(got.second.find("\nb=2\n"), std::string::npos);
    EXPECT_NE(got.second.find("\nSSDP_UUID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n"), std::string::npos);
    EXPECT_NE(got.second.find(std::string("\nOBP_FILENAME=") + ProfileGetFileName() + "\n"), std::string::npos);
    // ".cgi" finds its ".exe" namesake.
    EXPECT_EQ(Get("/env.cgi").first, 200);
}

// An HTTP/1.0 request without keep-alive is answered with "Connection: close" and the
// connection ends after the answer, as on the web server: curl asking twice has to
// connect twice.
TEST_F(SsdpHttp, Http10RequestClosesAfterItsAnswer)
{
    int rc = -1;
    std::string out = testenv::Shell("curl -s --max-time 30 --http1.0 -D - -o /dev/null -w 'connects=%{num_connects}\\n' '" +
                                         Url("/orvabox.xml") + "' '" + Url("/orvabox.xml") + "'",
                                     &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(testenv::CountOf(out, "HTTP/1.1 200 OK\r\n"), 2u) << out;
    EXPECT_EQ(testenv::CountOf(out, "\r\nConnection: close\r\n"), 2u) << out;
    EXPECT_EQ(testenv::CountOf(out, "connects=1\n"), 2u) << out;
}

TEST_F(SsdpHttp, MissingPageRunsItsPhpNamesake)
{
    // php-cgi stands in as a program that shows what it was given.
    std::string php = root + "fake-php-cgi";
    testenv::WriteFile(php, kEnvProgram);
    chmod(php.c_str(), 0755);
    testenv::WriteFile(root + "status.php", "<?php echo 1;\n");
    ProfileWriteString("http", "php-cgi", php.c_str());
    auto got = Get("/status.html");
    EXPECT_EQ(got.first, 200);
    EXPECT_NE(got.second.find("\nSCRIPT_FILENAME=" + root + "status.php\n"), std::string::npos) << got.second;
    EXPECT_NE(got.second.find("\nREDIRECT_STATUS=200\n"), std::string::npos);
    EXPECT_NE(got.second.find("\nSSDP_UUID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n"), std::string::npos);
    EXPECT_EQ(Get("/status.xml").first, 200);

    ProfileWriteString("http", "php-cgi", "");
    EXPECT_EQ(Get("/status.html").first, 500);
}

}  // namespace

// Stopped and started again in one process, the responder takes connections again
// (its stop signal is reset at the start) and sleeps while no one asks.
TEST_F(SsdpHttp, RestartedResponderAnswersAndSleepsWhenIdle)
{
    SsdpHttpStop();
    ASSERT_EQ(SsdpHttpStart(), 1);
    ASSERT_NE(SsdpHttpListenPort(), 0);
    EXPECT_EQ(Get("/orvabox.xml").first, 200);
    EXPECT_LT(testenv::ProcessCpuMsOver(300), 100.0);
}
