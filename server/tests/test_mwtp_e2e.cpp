// The real orva serving MWTP on loopback: jobs go through the rules to the scripted
// plug-in (installed as copyout.obd), and a client written in Python from the
// protocol text, or openssl s_client for TLS, talks to it.
#include "helper_e2e.h"
#include "testenv.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct MwtpE2e : ::testing::Test {
    E2eServer s;
    int port = 0;
    std::string script;

    void SetUp() override
    {
        // The 60 s and 10 s rules of the status stream run 100 times faster.
        E2eMwtpCreate(&s);
        port = testenv::FreePort();
    }
    void TearDown() override { E2eMwtpDestroy(&s); }
    bool Start(const std::string& extra = "")
    {
        E2eRule rule = E2eMwtpJobRule(&s, &script);
        return s.Start({rule}, {"+r"}, "[mwtp]\nport=" + std::to_string(port) + "\n" + extra) &&
               s.WaitLog("MWTP/2.0 service listening");
    }
    void Script(const std::string& text) { E2eWriteFile(script, text); }
    std::string Client(const std::string& args)
    {
        int rc = -1;
        std::string out = testenv::Shell("timeout 60 python3 " ORVA_SOURCE_DIR "/mwtp/tests/mwtpclient.py " +
                                             std::to_string(port) + " " + args,
                                         &rc);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }
    std::string MwtpLogText() { return testenv::ReadFile(s.f.data + "/log/mwtp.log"); }
    // The server writes mwtp.log in batches: a line comes within a moment.
    bool MwtpLogHas(const std::string& text)
    {
        return testenv::Eventually([&] { return MwtpLogText().find(text) != std::string::npos; });
    }
};

TEST_F(MwtpE2e, OptionsJobsRefusalsAndTimeout)
{
    ASSERT_TRUE(Start()) << s.Log();
    // Two status queries on one keep-alive connection.
    EXPECT_EQ(Client("options2"),
              "MWTP/1.0 200 OK\nServer: ORVABOX/3.0.15-20\nX-Options: 2047\nConnection: Keep-Alive\n"
              "Content-Length: 0\n\n"
              "MWTP/1.0 200 OK\nServer: ORVABOX/3.0.15-20\nX-Options: 2047\nConnection: Keep-Alive\n"
              "Content-Length: 0\n\n");

    // A job that runs through two states and ends well, then one that ends busy, on
    // one connection.
    Script("jobstatus 101\nsleep 300\njobstatus 103\nsleep 300\njobstatus 200\n");
    std::string out = Client("job copyout.obd");
    EXPECT_NE(out.find("MWTP/1.0 101 Dialing\n"), std::string::npos) << out;
    EXPECT_GT(out.find("MWTP/1.0 103 Transmitting\n"), out.find("MWTP/1.0 101 Dialing\n")) << out;
    EXPECT_NE(out.find("MWTP/1.0 100 Continue\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MWTP/1.0 200 OK\nServer: ORVABOX/3.0.15-20\n"), std::string::npos) << out;
    EXPECT_TRUE(s.WaitLog("testdlg: job to=0301234")) << s.Log();

    Script("jobstatus 602\n");
    out = Client("job copyout.obd");
    EXPECT_NE(out.find("MWTP/1.0 602 Busy\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("CLOSED"), std::string::npos) << out;  // 6xx keeps the connection

    // A dialog that goes silent: 408 after 60 s (0.6 s here) and the end of the connection.
    Script("jobstatus 101\nsleep 3000\njobstatus 200\n");
    out = Client("job copyout.obd");
    EXPECT_NE(out.find("MWTP/1.0 408 Request timeout\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CLOSED"), std::string::npos) << out;

    // A target that is neither plug-in, and a header line past the limit.
    out = Client("job other.obd");
    EXPECT_NE(out.find("MWTP/1.0 400 Bad Request\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CLOSED"), std::string::npos) << out;
    out = Client("oversize");
    EXPECT_EQ(out.substr(0, 25), "MWTP/1.0 400 Bad Request\n") << out;
    EXPECT_NE(out.find("CLOSED"), std::string::npos) << out;

    EXPECT_TRUE(MwtpLogHas("\t400 SEND other.obd 0301234")) << MwtpLogText();
    EXPECT_TRUE(MwtpLogHas("\t200 OPTIONS *")) << MwtpLogText();
    EXPECT_TRUE(MwtpLogHas("clients active: 1")) << MwtpLogText();
    // The server's statistics count the distinct client names.
    EXPECT_GE(ProcInfoLoad(&s.slot->stats[StatMwtpClients]), 1u);
}

TEST_F(MwtpE2e, TlsThroughOpensslClient)
{
    std::string dir = s.f.root + "/pki";
    fs::create_directories(dir);
    int rc = testenv::ShellStatus(
        "cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key"
        " -out srv.crt -subj /CN=localhost -days 1 >/dev/null 2>&1");
    ASSERT_EQ(rc, 0);
    int sslport = testenv::FreePort();
    ASSERT_TRUE(Start("usessl=yes\nsslport=" + std::to_string(sslport) + "\nconntype=1\n[http]\ncertfile=" +
                      dir + "/srv.crt\nkeyfile=" + dir + "/srv.key\n"))
        << s.Log();
    std::string out = testenv::Shell("printf 'OPTIONS * MWTP/1.1\\r\\n\\r\\n' | timeout 30 openssl s_client -connect 127.0.0.1:" +
                                     std::to_string(sslport) + " -quiet 2>/dev/null");
    EXPECT_EQ(out,
              "MWTP/1.1 200 OK\r\nServer: ORVABOX/3.0.15-20\r\nX-Options: 2047\r\nConnection: Close\r\n"
              "Content-Length: 0\r\n\r\n");
}

} // namespace
