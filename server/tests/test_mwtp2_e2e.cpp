// The real orva serving MWTP/2 (MWTP jobs in HTTP requests) on loopback, with the ISDN
// adapter on the CAPI simulator as its line: jobs go through the rules to the scripted
// plug-in (installed as copyout.obd). Clients: one written in Python from the protocol
// text, and curl.
#include "helper_e2e.h"
#include "helper_krb5.h"
#include "modules.h"
#include "mwtp/mwtp_clients.h"
#include "testenv.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Mwtp2E2e : ::testing::Test {
    E2eServer s;
    int port = 0;
    int sslport = 0;
    std::string script;

    void SetUp() override
    {
        s.isdn = true;
        // The 60 s rule of the job watch runs 100 times faster.
        E2eMwtpCreate(&s);
        port = testenv::FreePort();
    }
    void TearDown() override { E2eMwtpDestroy(&s); }
    bool Start(const std::string& extra = "")
    {
        E2eRule rule = E2eMwtpJobRule(&s, &script);
        std::string plain = std::to_string(testenv::FreePort());
        return s.Start({rule}, {"+r"},
                       "[mwtp]\nport=" + plain + "\n[mwtp2]\nport=" +
                           std::to_string(port) + "\nsslport=" + std::to_string(sslport ? sslport : testenv::FreePort()) +
                           "\n" + extra) &&
               s.WaitLog("MWTP/2.0 service listening on port " + plain + "\n");
    }
    void Script(const std::string& text) { E2eWriteFile(script, text); }
    std::string Client(const std::string& requests)
    {
        int rc = -1;
        std::string out = testenv::Shell("timeout 60 python3 " ORVA_SOURCE_DIR "/mwtp/tests/mwtp2client.py " +
                                             std::to_string(port) + " " + requests,
                                         &rc);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }
    std::string Curl(const std::string& args, const std::string& path)
    {
        return testenv::Shell("curl -s -i --max-time 60 " + args + " http://127.0.0.1:" +
                              std::to_string(port) + path + " 2>&1");
    }
    std::string MwtpLogText() { return testenv::ReadFile(s.f.data + "/log/mwtp.log"); }
    // The server writes mwtp.log in batches: a line comes within a moment.
    bool MwtpLogHas(const std::string& text)
    {
        return testenv::Eventually([&] { return MwtpLogText().find(text) != std::string::npos; });
    }
};

// A plain HTTP client on a loopback address of its own, so the server sees a peer of
// its own (the login guard counts per address).
struct PeerSocket {
    int fd = -1;
    std::string pending;
    PeerSocket(const char* source, int port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, source, &a.sin_addr);
        if (bind(fd, (sockaddr*)&a, sizeof a) == 0) {
            inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            a.sin_port = htons((uint16_t)port);
            if (connect(fd, (sockaddr*)&a, sizeof a) == 0)
                return;
        }
        close(fd);
        fd = -1;
    }
    ~PeerSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    bool Send(const std::string& text)
    {
        return fd >= 0 && send(fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
    }
    // The status line; "<timeout>" when none came within ms.
    std::string Status(int ms) { return testenv::RecvLine(fd, pending, ms); }
};

const char* kPasswordJob =
    "'POST /copyout.obd X-MW-Auth=1 X-MW-User=bob X-MW-Pass=secret X-MW-To=0301234 "
    "X-MW-User-ID=pyclient X-MW-Options=256 @faxdata'";

TEST_F(Mwtp2E2e, JobsAndRefusalsThroughHttp)
{
    // The TLS URL takes the web server's certificate.
    std::string pki = s.f.root + "/pki";
    fs::create_directories(pki);
    ASSERT_EQ(testenv::ShellStatus("cd " + pki +
                                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                                   " -nodes -keyout srv.key -out srv.crt -subj /CN=localhost -days 1"
                                   " >/dev/null 2>&1"),
              0);
    sslport = testenv::FreePort();
    ASSERT_TRUE(Start("[http]\ncertfile=" + pki + "/srv.crt\nkeyfile=" + pki + "/srv.key\n")) << s.Log();

    // A status query needs no credentials.
    std::string out = Client("'OPTIONS /'");
    EXPECT_EQ(out.substr(0, 7), "200 OK\n") << out;
    EXPECT_NE(out.find("X-MW-Options: 2047\n"), std::string::npos) << out;
    EXPECT_NE(out.find("X-MW-Version: 32\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Server: ORVABOX/3.0.15-20\n"), std::string::npos) << out;

    // A job that runs through two states and ends with a reply, answered once.
    Script("jobstatus 101\nsleep 200\njobstatus 103\nsleep 200\njobreply text/plain queued-as-7\n"
           "jobstatus 200\n");
    out = Client(kPasswordJob);
    EXPECT_EQ(out.substr(0, 7), "200 OK\n") << out;
    EXPECT_NE(out.find("Content-Type: text/plain\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\nqueued-as-7"), std::string::npos) << out;
    EXPECT_EQ(out.find("101"), std::string::npos) << out;  // no interim lines on HTTP
    // The job reached the dialog with its fields; options lose 0x100 and gain 0x20.
    EXPECT_TRUE(s.WaitLog("testdlg: job to=0301234 from= user=bob options=0x20")) << s.Log();

    // Refusals answer their status and the next request on the connection is served.
    Script("jobstatus 200\n");
    out = Client("'POST /copyout.obd X-MW-User=bob X-MW-Pass=secret' "
                 "'POST /copyout.obd X-MW-Auth=1' "
                 "'POST /other.obd X-MW-Auth=1 X-MW-User=bob X-MW-Pass=secret X-MW-To=0301234' "
                 "'OPTIONS /'");
    size_t a = out.find("401 Authorization required\n");
    size_t b = out.find("403 Forbidden\n");
    size_t c = out.find("400 Bad Request\n");
    size_t d = out.find("200 OK\n");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    ASSERT_NE(d, std::string::npos) << out;
    EXPECT_TRUE(a < b && b < c && c < d) << out;
    // Only Negotiate is offered.
    EXPECT_NE(out.find("WWW-Authenticate: Negotiate\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("NTLM"), std::string::npos) << out;

    // A request head too big for the request buffer is refused, and serving goes on.
    out = Client("'POST /copyout.obd X-MW-Auth=1 X-MW-From=" + std::string(16200, 'a') + "' 'OPTIONS /'");
    EXPECT_EQ(out.substr(0, 16), "400 Bad Request\n") << out.substr(0, 300);
    EXPECT_NE(out.find("200 OK\n"), std::string::npos) << out.substr(0, 300);

    // A dialog that goes silent: 408 after 60 s (0.6 s here); later jobs go on.
    Script("jobstatus 101\nsleep 3000\njobstatus 200\n");
    out = Client(kPasswordJob);
    EXPECT_EQ(out.substr(0, 20), "408 Request timeout\n") << out;

    // curl as a second client: the target in capitals names the plug-in too, and a
    // dialog's line result comes back as the status.
    Script("jobstatus 602\n");
    out = Curl("-X POST -H 'X-MW-Auth: 1' -H 'X-MW-User: carol' -H 'X-MW-Pass: pw' "
               "-H 'X-MW-To: 0309999' -d x", "/COPYOUT.OBD");
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "HTTP/1.1 602 Busy\r\n") << out;
    EXPECT_TRUE(s.WaitLog("testdlg: job to=0309999 from= user=carol options=0x0")) << s.Log();

    EXPECT_TRUE(MwtpLogHas("\t200 POST copyout.obd 0301234")) << MwtpLogText();
    EXPECT_TRUE(MwtpLogHas("\t408 POST copyout.obd 0301234")) << MwtpLogText();
    EXPECT_TRUE(MwtpLogHas("\t400 POST other.obd 0301234")) << MwtpLogText();
    EXPECT_TRUE(MwtpLogHas("\t602 POST COPYOUT.OBD 0309999")) << MwtpLogText();
    EXPECT_TRUE(MwtpLogHas("\t200 OPTIONS ")) << MwtpLogText();
    // bob and carol: the server's statistics count the distinct client names.
    EXPECT_GE(ProcInfoLoad(&s.slot->stats[StatMwtpClients]), 2u);

    // The same protocol over TLS.
    out = testenv::Shell("curl -s -i -k --max-time 60 -X OPTIONS https://127.0.0.1:" +
                         std::to_string(sslport) + "/ 2>&1");
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "HTTP/1.1 200 OK\r\n") << out;
    EXPECT_NE(out.find("X-MW-Version: 32\r\n"), std::string::npos) << out;
}

// A wrong password the dialog found makes the peer's next MWTP/2 login wait; a job the
// dialog answered without checking a password (as copyout answers "info") ends nothing.
TEST_F(Mwtp2E2e, JobWithoutAPasswordCheckLeavesTheLoginWaits)
{
    ASSERT_TRUE(Start()) << s.Log();
    Script("jobstatus 401\n");
    EXPECT_EQ(Client(kPasswordJob).substr(0, 27), "401 Authorization required\n");
    Script("jobstatus 200\n");
    EXPECT_EQ(Client(kPasswordJob).substr(0, 7), "200 OK\n");
    Script("jobstatus 403\n");
    EXPECT_EQ(Client(kPasswordJob).substr(0, 14), "403 Forbidden\n");
    EXPECT_TRUE(s.WaitLog("MWTP/2 login failed from 127.0.0.1 (2 in a row): its next login waits 2 s"))
        << s.Log();
}

// A peer that failed its logins waits its turn, and a client whose body stops after one
// byte holds its own request: neither holds up another client's status query or job.
TEST_F(Mwtp2E2e, WaitingLoginsAndStalledBodiesHoldUpNoOtherClient)
{
    using Clock = std::chrono::steady_clock;
    ASSERT_TRUE(Start()) << s.Log();
    const std::string job = "POST /copyout.obd HTTP/1.1\r\nHost: x\r\nX-MW-Auth: 1\r\nX-MW-User: bob\r\n"
                            "X-MW-Pass: wrong\r\nX-MW-To: 0301234\r\nContent-Length: 1\r\n\r\nx";
    // The guesser at 127.0.0.2 fails four logins in a row (waiting 1, 2 and 4 s between).
    Script("jobstatus 401\n");
    Clock::time_point lastFailure;
    for (int i = 0; i < 4; ++i) {
        PeerSocket g("127.0.0.2", port);
        ASSERT_TRUE(g.Send(job));
        ASSERT_EQ(g.Status(30000), "HTTP/1.1 401 Authorization required");
        lastFailure = Clock::now();
    }
    ASSERT_TRUE(s.WaitLog("MWTP/2 login failed from 127.0.0.2 (4 in a row): its next login waits 8 s"))
        << s.Log();

    // Its fifth login waits its turn; another client's job body stops after one byte.
    Script("jobstatus 200\n");
    PeerSocket guesser("127.0.0.2", port);
    ASSERT_TRUE(guesser.Send(job));
    PeerSocket stalled("127.0.0.4", port);
    ASSERT_TRUE(stalled.Send("POST /copyout.obd HTTP/1.1\r\nHost: x\r\nX-MW-Auth: 1\r\nX-MW-User: eve\r\n"
                             "X-MW-Pass: pw\r\nContent-Length: 100000\r\n\r\nI"));

    // A third client is served meanwhile, its status query and its job, long before the
    // stalled body's time-out; the guesser is still waiting then.
    std::string from = "--interface 127.0.0.3 --max-time 20 ";
    std::string out = Curl(from + "-X OPTIONS", "/");
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "HTTP/1.1 200 OK\r\n") << out;
    out = Curl(from + "-X POST -H 'X-MW-Auth: 1' -H 'X-MW-User: carol' -H 'X-MW-Pass: pw' "
                      "-H 'X-MW-To: 0309999' -d x",
               "/copyout.obd");
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "HTTP/1.1 200 OK\r\n") << out;
    EXPECT_EQ(guesser.Status(0), "<timeout>");
    EXPECT_EQ(stalled.Status(0), "<timeout>");

    // The guesser's login was let in no sooner than the guard said.
    EXPECT_EQ(guesser.Status(30000), "HTTP/1.1 200 OK");
    EXPECT_GE(Clock::now() - lastFailure, std::chrono::milliseconds(7000));
}

// Without a certificate the TLS port is left out in one plain line, nothing that reads
// like an error, and the plain port serves.
TEST_F(Mwtp2E2e, WithoutACertificateTheTlsPortIsLeftOutQuietly)
{
    sslport = testenv::FreePort();
    ASSERT_TRUE(Start()) << s.Log();
    std::string log = s.Log();
    EXPECT_NE(log.find("MWTP/2.0: no TLS on port " + std::to_string(sslport) + " ([http] names no certificate)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("HttpAddUrlToUrlGroup"), std::string::npos) << log;
    EXPECT_EQ(log.find("SSL error"), std::string::npos) << log;
    EXPECT_NE(Curl("-X OPTIONS", "/").find("HTTP/1.1 200"), std::string::npos);
}

// A Kerberos realm of the test's own (KDC database, a user, the HTTP service's key in a
// keytab) so that a job can name its account by Negotiate.
struct Mwtp2Kerberos : Mwtp2E2e {
    std::string dir;
    KrbRealm realm;

    void SetUp() override
    {
        std::string missing = KrbToolMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing (packages krb5-kdc, krb5-admin-server, krb5-user)";
        Mwtp2E2e::SetUp();
        dir = s.f.root + "/krb/";
        fs::create_directories(dir);
        std::string failed = KrbRealmStart(&realm, dir);
        ASSERT_EQ(failed, "");
    }
    void TearDown() override
    {
        KrbRealmStop(&realm);
        Mwtp2E2e::TearDown();
    }
};

TEST_F(Mwtp2Kerberos, JobNamesItsAccountByNegotiate)
{
    ASSERT_TRUE(Start("[http]\nkeytab=" + dir + "http.keytab\n")) << s.Log();
    std::string url = " http://localhost:" + std::to_string(port) + "/copyout.obd";
    // The account alone (X-MW-Auth 2), then account and password together.
    std::string out = testenv::Shell("curl -s -i --max-time 60 --negotiate -u : -X POST -H 'X-MW-Auth: 2'"
                                     " -H 'X-MW-To: 0301111' -d x" + url + " 2>&1");
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out << s.Log();
    EXPECT_TRUE(s.WaitLog("testdlg: job auth=2 account=ORVA.TEST/alice sid=alice@ORVA.TEST body=1"))
        << s.Log();
    out = testenv::Shell("curl -s -i --max-time 60 --negotiate -u : -X POST -H 'X-MW-Auth: 2'"
                         " -H 'X-MW-User: bob' -H 'X-MW-Pass: pw' -d x" + url + " 2>&1");
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    EXPECT_TRUE(s.WaitLog("testdlg: job auth=3 account=ORVA.TEST/alice")) << s.Log();
    // The console's client list names the account with its realm.
    SharedMem list{};
    ASSERT_TRUE(SharedMemOpen(&list, MWTP_CLIENT_LIST_NAME, sizeof(MwtpClientList)));
    const MwtpClientList* l = (const MwtpClientList*)list.view;
    std::string users;
    for (uint32_t i = 0; i < l->rowCount && i < MWTP_CLIENT_ROWS; ++i)
        users += std::string(l->rows[i].user) + ";";
    SharedMemClose(&list);
    EXPECT_NE(users.find("ORVA.TEST/alice;"), std::string::npos) << users;
    // A token that is no Kerberos token is a failed authentication: 403.
    out = testenv::Shell("curl -s -i --max-time 60 -X POST -H 'X-MW-Auth: 2'"
                         " -H 'Authorization: Negotiate YWJjZGVm' -d x" + url + " 2>&1");
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "HTTP/1.1 403 Forbidden\r\n") << out;
}

} // namespace
