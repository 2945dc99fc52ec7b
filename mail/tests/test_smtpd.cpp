// The SMTP server in this process with a stand-in dialog engine behind its event
// callback, driven over loopback by real mail clients (swaks, Python's smtplib) and,
// for the command state machine, by a plain socket client.
#include "testenv.h"
#include "smalldisk.h"
#include "checksum.h"
#include "log.h"
#include "guardclock.h"
#include "net/loginguard.h"
#include "mailmsg.h"
#include "mailstate.h"
#include "mwtp/mwtp_util.h"
#include "net/mx.h"
#include "net/netsocket.h"
#include "profile.h"
#include "smtpclient.h"
#include "smtpd.h"
#include "smtpspool.h"

#include "../audio/include/audioadapter.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- the stand-in dialog engine ----
struct SeenEvent {
    int id, code, value;
    std::string calling, called;
    std::chrono::steady_clock::time_point at;
};
struct SeenJob {
    int id;
    MwtpJob head;      // the record as handed over (pointers not to be followed)
    std::string body;  // the document
};

std::mutex g_mutex;
std::vector<SeenEvent> g_events;
std::vector<SeenJob> g_jobs;
std::vector<std::pair<int, int>> g_script;  // (delay ms, status) the "dialog" writes
const int kPasswordTaken = -1;  // script entry: the dialog checks the password and takes it
const int kJobTaken = -2;       // script entry: the dialog takes the job, or drops it when given up
std::vector<bool> g_taken;      // what each kJobTaken found
std::vector<std::thread> g_dialogs;
std::function<void()> g_beforeVerdict;  // run by the "dialog" before its statuses
std::atomic<int> g_ringAnswer{4};
std::atomic<int> g_dataAnswer{0};

int32_t Engine(int32_t id, int32_t code, int32_t value, int32_t, void* data)
{
    std::lock_guard<std::mutex> g(g_mutex);
    if (code == AUDIOCB_RING || code == AUDIOCB_CALL) {
        const AudioCallInfo* info = (const AudioCallInfo*)data;
        g_events.push_back({id, code, value, info->calling, info->called, std::chrono::steady_clock::now()});
        return code == AUDIOCB_RING ? g_ringAnswer.load() : 0;
    }
    if (code == AUDIOCB_MWTP_DATA) {
        g_events.push_back({id, code, value, "", "", std::chrono::steady_clock::now()});
        if (g_dataAnswer.load() < 0)
            return g_dataAnswer.load();
        MwtpJob* job = (MwtpJob*)data;
        g_jobs.push_back({id, *job, std::string((const char*)job->body, job->bodyLength)});
        std::vector<std::pair<int, int>> script = g_script;
        std::function<void()> before = g_beforeVerdict;
        // A dialog thread: writes its statuses, then its record lets go of the job.
        g_dialogs.emplace_back([job, script, before] {
            if (before)
                before();
            for (auto [ms, st] : script) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                if (st == kPasswordTaken) {
                    MwtpJobPasswordAccepted(job);
                } else if (st == kJobTaken) {
                    bool taken = MwtpJobTake(job) != 0;
                    {
                        std::lock_guard<std::mutex> g(g_mutex);
                        g_taken.push_back(taken);
                    }
                    if (!taken)
                        break;
                } else {
                    MwtpJobSetStatus(job, st);
                }
            }
            MwtpJobRelease(job);
        });
    }
    return 0;
}

// ---- a plain client ----
struct Client {
    int fd = -1;
    std::string pending;
    // To an IPv4 address of this machine other than loopback (network byte order).
    Client(int port, uint32_t ipv4)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ipv4;
        a.sin_port = htons((uint16_t)port);
        connect(fd, (sockaddr*)&a, sizeof a);
    }
    explicit Client(int port, bool v6 = false)
    {
        if (v6) {
            fd = socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons((uint16_t)port);
            connect(fd, (sockaddr*)&a, sizeof a);
        } else {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)port);
            connect(fd, (sockaddr*)&a, sizeof a);
        }
    }
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    void Send(const std::string& text)
    {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += (size_t)n;
        }
    }
    // One line without CR LF; "<closed>" at the end of the stream, "<timeout>".
    std::string Line(int ms = 10000) { return testenv::RecvLine(fd, pending, ms); }
    // Sends a command line and gives the reply lines joined with "|".
    std::string Cmd(const std::string& line)
    {
        Send(line + "\r\n");
        return Reply();
    }
    std::string Reply(int ms = 10000)
    {
        std::string all;
        for (;;) {
            std::string l = Line(ms);
            all += (all.empty() ? "" : "|") + l;
            if (l.size() < 4 || l[3] != '-')
                return all;
        }
    }
};

std::string B64(const std::string& s)
{
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        uint32_t v = (uint8_t)s[i] << 16 | (uint8_t)s[i + 1] << 8 | (uint8_t)s[i + 2];
        out += {a[v >> 18], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
    }
    if (i + 1 == s.size()) {
        uint32_t v = (uint8_t)s[i] << 16;
        out += {a[v >> 18], a[v >> 12 & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        uint32_t v = (uint8_t)s[i] << 16 | (uint8_t)s[i + 1] << 8;
        out += {a[v >> 18], a[v >> 12 & 63], a[v >> 6 & 63], '='};
    }
    return out;
}

std::string PassDigest(const std::string& pass)
{
    uint8_t d[16];
    Md5Digest(d, pass.data(), pass.size());
    char hex[40];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 15);
}

// The system's interpreter when there is one: a version manager's shim costs seconds a start.
const std::string kClient = std::string(access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3") +
                            " " ORVA_SOURCE_DIR "/mail/tests/smtpclient.py";

struct Smtpd : ::testing::Test {
    static std::string dir;  // PKI, TIFF and the mails of this program
    static std::string tiff;
    int port = 0, sslport = 0;

    static void SetUpTestSuite()
    {
        dir = testenv::MakeTempDir("smtpd-");
        SmtpdSetTimeScale(100);  // ring pauses of 20 s take 0.2 s, the 60 s watch 0.6 s
        tiff = dir + "page.tif";
        ASSERT_EQ(testenv::ShellStatus(kClient + " tiff " + tiff), 0);
        // A test CA and a server certificate for localhost signed by it.
        std::string cmd =
            "cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout ca.key -out ca.crt -subj /CN=Orvabox-Test-CA -days 1"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key"
            " -out srv.csr -subj /CN=localhost"
            " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
            "keyUsage=digitalSignature\\nextendedKeyUsage=serverAuth\\n"
            "authorityKeyIdentifier=keyid\\nsubjectKeyIdentifier=hash\\n' > ext.cnf"
            " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt"
            " -days 1 -extfile ext.cnf";
        int rc = -1;
        std::string out = testenv::Shell("(" + cmd + ") 2>&1", &rc);
        ASSERT_EQ(rc, 0) << out;
    }
    static void TearDownTestSuite() { testenv::RemoveTree(dir); }

    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(g_mutex);
            g_events.clear();
            g_jobs.clear();
            g_taken.clear();
            g_script = {{0, 200}};
        }
        g_ringAnswer = 4;
        g_dataAnswer = 0;
        port = testenv::FreePort();
        sslport = testenv::FreePort();
        ProfileWriteString("smtpd", "online", "yes");
        ProfileWriteInt("smtpd", "port", port);
        ProfileWriteInt("smtpd", "sslport", sslport);
        ProfileWriteString("smtpd", "secure", "no");
        ProfileWritePath("http", "certfile", (dir + "srv.crt").c_str());
        ProfileWritePath("http", "keyfile", (dir + "srv.key").c_str());
        unlink(LogPath().c_str());
        ASSERT_EQ(SmtpdSetInfoCallback(Engine), 1);
        ASSERT_EQ(SmtpdStart(), 1);
    }
    void TearDown() override
    {
        SmtpdStop();
        for (int i = 0; i < 1000 && SmtpdSessionCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::thread> dialogs;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            dialogs.swap(g_dialogs);
        }
        for (std::thread& t : dialogs)
            t.join();
        EXPECT_EQ(SmtpdSessionCount(), 0);
        EXPECT_EQ(MwtpJobCount(), 0);  // every job record freed
        ProfileWriteString("http", "certfile", "");
    }
    static std::string LogPath()
    {
        char buf[1024];
        return LogFilePath(buf, sizeof buf, "smtp_server.log");
    }
    static std::string ServerLog() { return testenv::ReadFile(LogPath()); }
    void Script(std::vector<std::pair<int, int>> s)
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_script = std::move(s);
    }
    // One mail through smtplib; spec is a JSON object without its port.
    std::string Py(const std::string& spec, int usePort = 0)
    {
        static int n = 0;
        std::string file = dir + "mail" + std::to_string(++n) + ".json";
        std::string json = "{\"port\": " + std::to_string(usePort ? usePort : port) +
                           ", \"cafile\": \"" + dir + "ca.crt\", " + spec + "}";
        testenv::WriteFile(file, json);
        int rc = -1;
        std::string out = testenv::Shell("timeout 120 " + kClient + " send " + file + " 2>&1", &rc);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }
    std::string PyMail(const std::string& extra = "")
    {
        return Py("\"user\": \"fritz\", \"password\": \"geheim\", \"to\": \"0301234@fax.local\", "
                  "\"attach\": [[\"image/tiff\", \"" + tiff + "\"]]" + extra);
    }
    // EHLO, login and envelope of a mail to 0301234, up to the reply to DATA.
    void UpToData(Client& c)
    {
        EXPECT_EQ(c.Cmd("EHLO me").substr(0, 4), "250-");
        EXPECT_EQ(c.Cmd("AUTH PLAIN " + B64(std::string("\0fritz\0geheim", 13))), "235 Authentication successful.");
        EXPECT_EQ(c.Cmd("MAIL FROM:<max@example.org>"), "250 Requested mail action okay, completed.");
        EXPECT_EQ(c.Cmd("RCPT TO:<0301234@fax.local>"), "250 Requested mail action okay, completed.");
        EXPECT_EQ(c.Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    }
    std::vector<SeenJob> Jobs()
    {
        std::lock_guard<std::mutex> g(g_mutex);
        return g_jobs;
    }
    std::vector<SeenEvent> Events()
    {
        std::lock_guard<std::mutex> g(g_mutex);
        return g_events;
    }
};
std::string Smtpd::dir;
std::string Smtpd::tiff;

TEST_F(Smtpd, SwaksMailWithTiffBecomesFaxJob)
{
    int rc = -1;
    std::string out = testenv::Shell(
        "timeout 60 swaks --server 127.0.0.1:" + std::to_string(port) +
            " --auth LOGIN --auth-user fritz --auth-password geheim"
            " --from max@example.org --to 0301234@FAX.local"
            " --header 'From: \"Max Muster\" <max@example.org>'"
            " --header 'Subject: Rechnung; tsid: 4930111, clip: 0301999'"
            " --header 'Message-ID: <abc@example.org>' --header 'User-Agent: TestMailer 1.0'"
            " --body 'Bitte faxen.' --attach-type image/tiff --attach @" + tiff + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("<-  250 Requested mail action okay, completed."), std::string::npos) << out;

    std::vector<SeenJob> jobs = Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    const MwtpJob& j = jobs[0].head;
    EXPECT_STREQ(j.to, "0301234");
    EXPECT_STREQ(j.from, "max");
    EXPECT_STREQ(j.fromName, "Max Muster");
    EXPECT_STREQ(j.email, "\"Max Muster\" <max@example.org>");
    EXPECT_STREQ(j.user, "fritz");
    EXPECT_EQ(std::string(j.pass), PassDigest("geheim"));
    EXPECT_STREQ(j.userAgent, "TestMailer 1.0");
    EXPECT_STREQ(j.tsid, "4930111");
    EXPECT_STREQ(j.clip, "0301999");
    EXPECT_STREQ(j.contentType, "image/tiff");
    EXPECT_EQ(j.options & 0xE3u, 0xE3u);
    EXPECT_EQ(j.version, 32u);
    EXPECT_EQ(j.authType, 1u);
    EXPECT_EQ(j.repeatAfter, 5u);
    EXPECT_EQ(j.repeatMax, 5u);
    EXPECT_EQ(strlen(j.jobGuid), 36u);
    EXPECT_EQ(strlen(j.userId), 8u);
    EXPECT_EQ(j.peerIPv4, htonl(INADDR_LOOPBACK));
    // The document arrives whole and is still a TIFF.
    EXPECT_EQ(jobs[0].body, testenv::ReadFile(tiff));
    testenv::WriteFile(dir + "got.tif", jobs[0].body);
    EXPECT_EQ(testenv::ShellStatus("tiffinfo " + dir + "got.tif >/dev/null 2>&1"), 0);

    // Offered as a quiet request to the fax plug-in, then handed over and started.
    std::vector<SeenEvent> ev = Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].code, AUDIOCB_RING);
    EXPECT_EQ(ev[0].value, 5);
    EXPECT_EQ(ev[0].called, "copyout.obd");
    EXPECT_EQ(ev[0].calling, "127.0.0.1");
    EXPECT_EQ(ev[1].code, AUDIOCB_MWTP_DATA);
    EXPECT_EQ(ev[2].code, AUDIOCB_CALL);
    EXPECT_EQ(ev[2].value, 4);
    for (const SeenEvent& e : ev) {
        EXPECT_EQ(e.id, ev[0].id);
        EXPECT_GE(e.id, 0x30000);
        EXPECT_LE(e.id, 0x3FFFF);
    }

    std::string log = ServerLog();
    EXPECT_NE(log.find("\tconnection opened\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tuser:fritz\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tdialog copyout.obd responds status 200 for target 0301234\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\t=> 221 Closing transmission channel, goodbye.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tconnection closed\n"), std::string::npos) << log;
    // No credential in any form.
    for (const std::string& secret : {std::string("geheim"), B64("geheim"), PassDigest("geheim")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

TEST_F(Smtpd, StartTlsSecureModeAndImplicitTls)
{
    ProfileWriteString("smtpd", "secure", "yes");
    // On the plain port AUTH needs TLS first; after STARTTLS the offer is gone and a
    // second STARTTLS is refused; the certificate is checked against the test CA.
    std::string out = PyMail(", \"tls\": \"starttls\", \"auth_before_tls\": true");
    EXPECT_NE(out.find("EHLO auth size starttls\n"), std::string::npos) << out;
    EXPECT_NE(out.find("AUTHPLAIN 538\n"), std::string::npos) << out;
    EXPECT_NE(out.find("EHLO auth size\n"), std::string::npos) << out;
    EXPECT_NE(out.find("STARTTLS2 503\n"), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT 250\n"), std::string::npos) << out;

    out = Py("\"tls\": \"ssl\", \"user\": \"fritz\", \"password\": \"geheim\", \"auth\": \"login\","
             " \"to\": \"0301234@fax.local\", \"attach\": [[\"image/tiff\", \"" + tiff + "\"]]",
             sslport);
    EXPECT_NE(out.find("EHLO auth size\n"), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT 250\n"), std::string::npos) << out;
    ASSERT_EQ(Jobs().size(), 2u);
    EXPECT_STREQ(Jobs()[1].head.user, "fritz");
    EXPECT_EQ(std::string(Jobs()[1].head.pass), PassDigest("geheim"));
    std::string log = ServerLog();
    EXPECT_NE(log.find("\t=> 538 Encryption required for requested authentication mechanism.\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("\t=> 503 Already encrypted.\n"), std::string::npos);
    EXPECT_EQ(log.find(B64(std::string("\0fritz\0geheim", 13))), std::string::npos) << log;
    EXPECT_EQ(log.find("geheim"), std::string::npos) << log;

    // Without a certificate STARTTLS is neither offered nor taken.
    SmtpdStop();
    ProfileWriteString("http", "certfile", "");
    ASSERT_EQ(SmtpdStart(), 1);
    ProfileWriteString("smtpd", "secure", "no");
    Client c(port);
    EXPECT_EQ(c.Line(), "220 This is ORVABOX 3.0.15 ESMTP server");
    EXPECT_EQ(c.Cmd("EHLO me"), "250-Hello me, nice to meet you.|250-AUTH PLAIN LOGIN|250 SIZE 51200000");
    EXPECT_EQ(c.Cmd("STARTTLS"), "454 TLS not available due to temporary reason.");
    EXPECT_EQ(c.Cmd("QUIT"), "221 Closing transmission channel, goodbye.");
}

TEST_F(Smtpd, ProtocolStateMachine)
{
    Client c(port);
    EXPECT_EQ(c.Line(), "220 This is ORVABOX 3.0.15 ESMTP server");
    const char* pairs[][2] = {
        {"", "500 Syntax error, command unrecognized."},
        {"AUTH PLAIN " , "530 Access Denied. Authentication required."},
        {"MAIL FROM:<a@b.c>", "530 Access Denied. Authentication required."},
        {"HELO", "501 Please state your domain or ip address."},
        {"EHLO client.example", "250-Hello client.example, nice to meet you.|250-STARTTLS|"
                                "250-AUTH PLAIN LOGIN|250 SIZE 51200000"},
        {"MAIL FROM:<a@b.c>", "530 Access Denied. Authentication required."},
        {"AUTH", "501 Syntax error in parameters or arguments."},
        {"AUTH CRAM-MD5", "504 Command parameter not implemented."},
        {"AUTH PLAIN !!!", "501 Syntax error in parameters or arguments."},
        {"AUTH PLAIN", "334"},
        {"*", "501 Syntax error in parameters or arguments."},  // a cancel leaves the state
        {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {"dXNlcjE=", "334 UGFzc3dvcmQ6"},
        {"c2VjcmV0MQ==", "235 Authentication successful."},
        {"NOOP", "503 Sender address missing."},
        {"MAIL TO:<a@b.c>", "501 Syntax error in parameters or arguments."},
        {"MAIL FROM:", "501 Syntax error in parameters or arguments."},
        {"MAIL FROM:<a+b@c.d>", "501 Syntax error in parameters or arguments."},
        {"MAIL FROM:<max@example.org>", "250 Requested mail action okay, completed."},
        {"DATA", "503 Recipient address missing."},
        {"RCPT TO:<x@y> trailing", "501 Syntax error in parameters or arguments."},
        {"RCPT TO:\"Fax Stelle\" <0301234@fax.local>", "250 Requested mail action okay, completed."},
        {"VRFY x", "500 Syntax error, command unrecognized."},
        {"VRFY x\n[01.01.2026 00:00:00] forged", "500 Syntax error, command unrecognized."},
        {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
    };
    for (auto& p : pairs)
        EXPECT_EQ(c.Cmd(p[0]), p[1]) << "after " << p[0];
    // A mail without a Content-Type header cannot be parsed; dot-stuffing is undone.
    c.Send("Subject: x\r\n\r\n..hidden\r\n.\r\n");
    EXPECT_EQ(c.Reply(), "554 Transaction failed.");
    EXPECT_EQ(c.Cmd("QUIT"), "221 Closing transmission channel, goodbye.");
    EXPECT_EQ(c.Line(), "<closed>");

    std::string log = ServerLog();
    EXPECT_NE(log.find("\terror: empty line\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\terror: malformed sender address '<a+b@c.d>'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tuser:user1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\t<= AUTH PLAIN ***\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\t<= ***\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("c2VjcmV0MQ"), std::string::npos) << log;
    EXPECT_EQ(log.find("dXNlcjE"), std::string::npos) << log;
    EXPECT_NE(log.find("\terror parsing mail data\n"), std::string::npos) << log;
    // A bare LF in a command never starts a log line of its own.
    EXPECT_NE(log.find("\t<= VRFY x?[01.01.2026 00:00:00] forged\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\t24 bytes of data received\n"), std::string::npos) << log;

    // The IPv6 listener answers the same way.
    Client c6(port, true);
    EXPECT_EQ(c6.Line(), "220 This is ORVABOX 3.0.15 ESMTP server");
    EXPECT_EQ(c6.Cmd("QUIT"), "221 Closing transmission channel, goodbye.");
}

// A mail whose login the plug-in refused makes the peer's next AUTH wait, longer with
// every failure, until a login holds (a job that checked no password ends nothing); a
// turn too far ahead is refused at once.
TEST_F(Smtpd, FailedLoginsMakeThePeersNextAuthWait)
{
    LoginGuardReset();
    LoginGuardSetClock(guardclock::Now, guardclock::Sleep);
    {
        std::lock_guard<std::mutex> g(guardclock::mutex);
        guardclock::slept.clear();
    }
    const std::vector<std::pair<int, int>> unchecked{{0, 210}}, taken{{0, kPasswordTaken}, {0, 210}};
    for (const auto& script : {std::vector<std::pair<int, int>>{{0, 401}}, {{0, 401}}, {{0, 403}},
                               unchecked, {{0, 401}}, taken}) {
        Script(script);
        std::string out = PyMail();
        bool queued = script.back().second == 210;
        EXPECT_NE(out.find(queued ? "RESULT 250" : "RESULT 530"), std::string::npos) << out;
    }
    Script({{0, 401}});
    PyMail();
    EXPECT_EQ(guardclock::Slept(), (std::vector<int64_t>{1000, 2000, 4000, 8000}));
    // Logins queued far ahead (other connections of the peer): AUTH is refused.
    NetAddress self{};
    self.family = NET_FAMILY_IPV4;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(self.address, loopback, 4);
    LoginGuardSetClock(guardclock::Now, [](int64_t) {});  // the queued logins wait nothing
    for (int i = 0; i < 70; ++i)
        LoginGuardEnter(&self);
    Client c(port);
    c.Line();
    c.Cmd("EHLO me");
    EXPECT_EQ(c.Cmd("AUTH PLAIN AGZyaXR6AGdlaGVpbQ=="), "454 4.7.0 Temporary authentication failure");
    EXPECT_EQ(c.Cmd("MAIL FROM:<a@b.c>"), "530 Access Denied. Authentication required.");
    EXPECT_EQ(c.Cmd("QUIT"), "221 Closing transmission channel, goodbye.");
    EXPECT_NE(ServerLog().find("\terror: too many failed logins\n"), std::string::npos);
    LoginGuardSetClock(nullptr, nullptr);
    LoginGuardReset();
}

// A line over the server's limit is answered, skipped, and the session goes on; in the
// mail data it refuses the mail at its end.
TEST_F(Smtpd, OverlongLinesAreAnsweredAndTheSessionGoesOn)
{
    Client c(port);
    EXPECT_EQ(c.Line(), "220 This is ORVABOX 3.0.15 ESMTP server");
    EXPECT_EQ(c.Cmd(std::string(5000, 'x')), "500 Line too long.");
    // At the limit a line is still a command.
    EXPECT_EQ(c.Cmd("NOOP " + std::string(SMTPD_MAX_LINE - 5, 'n')), "530 Access Denied. Authentication required.");
    EXPECT_EQ(c.Cmd("EHLO " + std::string(SMTPD_MAX_LINE - 4, 'h')), "500 Line too long.");
    UpToData(c);
    // The rest of the long line ends in "." of its own: part of the line, not the end.
    c.Send("Content-Type: image/tiff\r\n\r\n" + std::string(SMTPD_MAX_LINE, 'y') + ".\r\nII*\r\n");
    c.Send(std::string(200000, 'z') + "\r\nmore\r\n.\r\n");
    EXPECT_EQ(c.Reply(), "500 Line too long.");
    EXPECT_EQ(c.Cmd("QUIT"), "221 Closing transmission channel, goodbye.");
    EXPECT_TRUE(Events().empty());
    std::string log = ServerLog();
    EXPECT_EQ(testenv::CountOf(log, "\terror: command line longer than 1020 characters\n"), 2u) << log;
    EXPECT_NE(log.find("\terror: mail data line longer than 1020 characters\n"), std::string::npos) << log;
}

// Our own spooler to our own server, a mail whose To and Subject are far longer than a
// line: the writer folds them, the spooler finds the envelope on a continuation line,
// and the fax job is made with the whole name. A spool file with a line over the
// server's limit goes out cut and is taken as well.
TEST_F(Smtpd, OwnSpoolerDeliversLongHeaders)
{
    std::string spool = testenv::MakeTempDir("spool-");
    MailSpoolSetFolder(spool.c_str());
    ProfileWriteString("smtp", "mailer", ("127.0.0.1:" + std::to_string(port)).c_str());
    ProfileWriteString("smtp", "user", "fritz");
    ProfileWriteSecret("smtp", "pass", "geheim");
    ProfileWriteString("smtp", "rootfile", (dir + "ca.crt").c_str());
    MxSetResolverForTest(1, 1);  // a failed relay never reaches a real exchanger
    SSL_CTX* ctx = SmtpClientTlsInit();
    ASSERT_NE(ctx, nullptr);

    std::string name;
    for (int i = 0; i < 40; i++)
        name += "Abteilung" + std::to_string(i) + " ";
    name.pop_back();
    std::string subject = "Rechnung; tsid: 4930111; " + name;
    MailMessage* m = MailCreate("Max Muster <max@example.org>", (name + " <0301234@fax.local>").c_str(),
                                subject.c_str());
    MailAddPart(m, 0, "multipart/mixed", nullptr, 0);
    MailAddPart(m, 0, "text/plain", "Bitte faxen.", 0);
    MailAddPart(m, 0, "image/tiff", tiff.c_str(), MAILPART_FILE | MAILPART_BASE64);
    char path[512];
    ASSERT_EQ(MailSend(m, path, sizeof path), 1);
    MailFree(m);
    std::string transcript = std::string(path).substr(0, strlen(path) - 4) + ".log";
    EXPECT_EQ(SmtpSendFile(path, ctx), 1) << testenv::ReadFile(transcript);
    std::vector<SeenJob> jobs = Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_STREQ(jobs[0].head.to, "0301234");
    EXPECT_EQ(std::string(jobs[0].head.toName), name.substr(0, sizeof jobs[0].head.toName - 1));
    EXPECT_STREQ(jobs[0].head.tsid, "4930111");
    EXPECT_EQ(jobs[0].body, testenv::ReadFile(tiff));

    std::string file = testenv::ReadFile(path);
    std::string other = spool + "0000long.out";
    testenv::WriteFile(other, file.substr(0, file.find("\r\n") + 2) + "X-Long: " +
                                  std::string(SMTPD_MAX_LINE + 2 - 8, 'l') + "\r\n" + file.substr(file.find("\r\n") + 2));
    EXPECT_EQ(SmtpSendFile(other.c_str(), ctx), 1) << testenv::ReadFile(spool + "0000long.log");
    EXPECT_EQ(Jobs().size(), 2u);
    EXPECT_EQ(ServerLog().find("longer than"), std::string::npos);

    SSL_CTX_free(ctx);
    MxSetResolverForTest(0, 0);
    for (const char* key : {"mailer", "user", "pass", "rootfile"})
        ProfileWriteString("smtp", key, nullptr);
    MailSpoolSetFolder("");
    testenv::RemoveTree(spool);
}

TEST_F(Smtpd, VerdictsBecomeReplyCodes)
{
    struct Case {
        int ring;
        int data;
        std::vector<std::pair<int, int>> script;
        std::string extra;  // more JSON for the mail
        std::string result;
        std::string logLine;
    } cases[] = {
        {4, 0, {{0, 210}}, "", "RESULT 250", "\tsuccess: fax job queued\n"},
        {4, 0, {{0, 211}}, "", "RESULT 250", "responds status 211 for target 0301234\n"},
        {4, 0, {{0, 401}}, "", "RESULT 530", "\terror: wrong password for fritz\n"},
        {4, 0, {{0, 403}}, "", "RESULT 530", "\terror: access forbidden\n"},
        {4, 0, {{0, 102}, {0, 602}}, "", "RESULT 554", "\terror: 602 "},
        // A status that stays: the 60 s watch (0.6 s here) gives the job up with 408, and
        // the sender is to try again.
        {4, 0, {{0, 101}}, "", "RESULT 451", "responds status 408 for target"},
        {RING_BUSY, 0, {}, "", "RESULT 421", "\terror: can't start dialog, result code 33\n"},
        {RING_REFUSED, 0, {}, "", "RESULT 421", "result code 34\n"},
        {RING_ASK_LATER, 0, {}, "", "RESULT 451", "result code -1\n"},
        {4, -1, {}, "", "RESULT 451", "\terror: AUDIOCB_MWTP_DATA not accepted for connection\n"},
        {4, 0, {}, ", \"to\": \"0301234@example.org\"", "RESULT 421",
         "\terror: no known action for url 'example.org'\n"},
        {4, 0, {}, ", \"attach\": [[\"image/png\", \"" + tiff + "\"]]", "RESULT 554",
         "\terror: no supported mime entity found\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.logLine);
        g_ringAnswer = k.ring;
        g_dataAnswer = k.data;
        Script(k.script);
        size_t mark = ServerLog().size();
        size_t events = Events().size();
        std::string out = PyMail(k.extra);
        EXPECT_NE(out.find(k.result), std::string::npos) << out;
        std::string log = ServerLog().substr(mark);
        EXPECT_NE(log.find(k.logLine), std::string::npos) << log;
        if (k.ring == RING_ASK_LATER) {
            int rings = 0;
            std::vector<SeenEvent> ev = Events();
            for (size_t i = events; i < ev.size(); ++i)
                rings += ev[i].code == AUDIOCB_RING;
            EXPECT_GE(rings, 5);
        }
    }

    // With a PDF before the TIFF the TIFF is sent.
    g_ringAnswer = 4;
    g_dataAnswer = 0;
    Script({{0, 200}});
    testenv::WriteFile(dir + "doc.pdf", "%PDF-1.4\n%%EOF\n");
    size_t before = Jobs().size();
    std::string out = PyMail(", \"attach\": [[\"application/pdf\", \"" + dir + "doc.pdf\"], "
                             "[\"image/tiff\", \"" + tiff + "\"]]");
    EXPECT_NE(out.find("RESULT 250"), std::string::npos) << out;
    ASSERT_EQ(Jobs().size(), before + 1);
    EXPECT_STREQ(Jobs().back().head.contentType, "image/tiff");
    // A PDF alone is taken as it is.
    out = PyMail(", \"attach\": [[\"application/pdf\", \"" + dir + "doc.pdf\"]]");
    EXPECT_NE(out.find("RESULT 250"), std::string::npos) << out;
    EXPECT_STREQ(Jobs().back().head.contentType, "application/pdf");
    EXPECT_EQ(Jobs().back().body, "%PDF-1.4\n%%EOF\n");
}

// The dialog takes the job for good around the moment the watch (0.6 s here) runs out:
// whichever comes first decides, and the answer says what became of the job. A job taken
// is waited for past the watch; one given up first is dropped and answered 451.
TEST_F(Smtpd, JobTakenJustAsTheWatchEndsIsAnsweredByWhatBecameOfIt)
{
    for (int at : {0, 560, 580, 590, 595, 600, 605, 610, 620, 640, 900}) {
        SCOPED_TRACE(at);
        size_t before;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            before = g_taken.size();
        }
        Script({{at, kJobTaken}, {800, 210}});
        std::string out = PyMail();
        // A dialog given up may take its turn after the answer went out.
        bool taken = false;
        ASSERT_TRUE(testenv::Eventually(
            [&] {
                std::lock_guard<std::mutex> g(g_mutex);
                if (g_taken.size() <= before)
                    return false;
                taken = g_taken[before];
                return true;
            },
            10000));
        EXPECT_NE(out.find(taken ? "RESULT 250" : "RESULT 451"), std::string::npos) << out;
        // Taken before the watch began, the job is waited for however long it takes.
        if (at == 0) {
            EXPECT_TRUE(taken);
        }
    }
}

// "Ask later" also means that every dialog slot is taken; a slot freed is taken by
// the next offer within a fraction of a second, not after a pause of seconds that
// stalled every sender at once (real time here, not the fast test clock).
TEST_F(Smtpd, OfferAnsweredAskLaterIsRepeatedSoon)
{
    struct RealTime {
        RealTime() { SmtpdSetTimeScale(1); }
        ~RealTime() { SmtpdSetTimeScale(100); }
    } realTime;
    g_ringAnswer = RING_ASK_LATER;
    Script({{0, 210}});
    size_t events = Events().size();
    std::string out;
    std::thread mail([&] { out = PyMail(); });
    auto firstRing = [&] {
        std::vector<SeenEvent> ev = Events();
        for (size_t i = events; i < ev.size(); ++i)
            if (ev[i].code == AUDIOCB_RING)
                return true;
        return false;
    };
    for (int i = 0; i < 3000 && !firstRing(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(firstRing());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto freed = std::chrono::steady_clock::now();
    g_ringAnswer = 4;  // a slot is free again
    mail.join();
    EXPECT_NE(out.find("RESULT 250"), std::string::npos) << out;
    std::vector<SeenEvent> ev = Events();
    auto taken = freed;
    for (size_t i = events; i < ev.size() && taken == freed; ++i)
        if (ev[i].code == AUDIOCB_RING && ev[i].at > freed)
            taken = ev[i].at;
    ASSERT_NE(taken, freed);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(taken - freed).count(), 1000);
}

// A full disk is a passing condition: the sender hears 452 and tries again, whether
// the disk is full when the mail comes or fills while its fax is being stored.
TEST_F(Smtpd, FullDiskIsATemporaryRefusal)
{
    std::string folder = dir + "faxout";
    mkdir(folder.c_str(), 0700);
    SmallDisk disk;
    if (!disk.Make(folder, 2048))
        GTEST_SKIP() << "no user namespaces here for a file system of the test's own";
    ProfileWritePath("spool", "fax.out", disk.path.c_str());
    const std::string full = "RESULT 452 4.3.1 Requested action not taken: insufficient system storage.";

    disk.Fill();
    size_t events = Events().size();
    size_t mark = ServerLog().size();
    std::string out = PyMail();
    EXPECT_NE(out.find(full), std::string::npos) << out;
    EXPECT_EQ(Events().size(), events);  // the dialogs never saw it
    EXPECT_NE(ServerLog().find("\terror: insufficient system storage for the fax job\n", mark), std::string::npos);

    // Room again: the plug-in fills the disk while storing and refuses the job.
    disk.Empty();
    Script({{0, 400}});
    g_beforeVerdict = [&disk] { disk.Fill(); };
    out = PyMail();
    g_beforeVerdict = nullptr;
    EXPECT_NE(out.find(full), std::string::npos) << out;
    EXPECT_EQ(Events().size(), events + 3);

    // With room left, a refused job stays refused for good.
    disk.Empty();
    out = PyMail();
    EXPECT_NE(out.find("RESULT 554"), std::string::npos) << out;
    ProfileWritePath("spool", "fax.out", "");
    disk.End();
    rmdir(folder.c_str());
}

TEST_F(Smtpd, SizeLimits)
{
    // A large mail is answered like a small one: its 250 comes only once the job is
    // queued, so a server killed right after it has the job; a job that fails later
    // is refused.
    for (int pad : {1100000, 900000}) {
        SCOPED_TRACE(pad);
        g_ringAnswer = RING_REFUSED;
        std::string out = PyMail(", \"pad\": " + std::to_string(pad));
        EXPECT_NE(out.find("RESULT 421"), std::string::npos) << out;
        g_ringAnswer = 4;
        Script({{0, 101}, {300, 602}});
        out = PyMail(", \"pad\": " + std::to_string(pad));
        EXPECT_NE(out.find("RESULT 554"), std::string::npos) << out;
        Script({{0, 101}, {300, 210}});
        size_t mark = ServerLog().size();
        out = PyMail(", \"pad\": " + std::to_string(pad));
        EXPECT_NE(out.find("RESULT 250"), std::string::npos) << out;
        std::string log = ServerLog().substr(mark);
        size_t queued = log.find("\tsuccess: fax job queued\n");
        size_t accepted = log.find("\t=> 250 Requested mail action okay, completed.\n", log.find("bytes of data received"));
        ASSERT_NE(queued, std::string::npos) << log;
        ASSERT_NE(accepted, std::string::npos) << log;
        EXPECT_LT(queued, accepted) << log;
    }
    std::string log;

    // Above the size limit nothing reaches the dialogs. The mail is made beforehand and
    // goes out in one write, so no pause of a loaded machine counts against the
    // server's time limit for a line.
    size_t events = Events().size();
    std::string data = "Content-Type: text/plain\r\n\r\n";
    const std::string row = std::string(74, 'y') + "\r\n";
    data.reserve(SMTPD_MAX_SIZE + 200000);
    while (data.size() <= SMTPD_MAX_SIZE + 100000)
        data += row;
    data += ".\r\n";
    Client c(port);
    EXPECT_EQ(c.Line(), "220 This is ORVABOX 3.0.15 ESMTP server");
    UpToData(c);
    c.Send(data);
    EXPECT_EQ(c.Reply(300000), "552 Requested mail action aborted: exceeded storage allocation.");
    EXPECT_EQ(c.Cmd("QUIT"), "221 Closing transmission channel, goodbye.");
    EXPECT_EQ(Events().size(), events);
    log = ServerLog();
    EXPECT_NE(log.find("exceeds max size (51200000)\n"), std::string::npos) << log;
}

std::string NestedMail(int depth)
{
    std::string m = "From: a@b.c\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
    for (int i = 1; i < depth; ++i)
        m += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" +
             std::to_string(i) + "\"\r\n\r\n";
    m += "--b" + std::to_string(depth - 1) + "\r\nContent-Type: image/tiff\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nSUkqAA==\r\n";
    for (int i = depth - 1; i >= 0; --i)
        m += "--b" + std::to_string(i) + "--\r\n";
    return m;
}

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

TEST_F(Smtpd, MailBombsAreRefusedWithoutACrash)
{
    std::string manyParts = "Content-Type: multipart/mixed; boundary=\"x\"\r\n\r\n";
    for (int i = 0; i < 10000; ++i)
        manyParts += "--x\r\nContent-Type: text/plain\r\n\r\nhi\r\n";
    manyParts += "--x--\r\n";
    std::string folded = "From: a@b.c\r\nSubject: x";
    for (int i = 0; i < 1100; ++i)
        folded += "\r\n " + std::string(990, 'z');
    folded += "\r\nContent-Type: image/tiff\r\n\r\nII*\r\n";
    std::string longLine = "Subject: " + std::string(1 << 20, 'q') + "\r\nContent-Type: image/tiff\r\n\r\nII*\r\n";
    struct Case {
        const char* name;
        std::string mail;
        std::string result;
    } cases[] = {
        {"nesting", NestedMail(40), "RESULT 554"},
        {"parts", manyParts, "RESULT 554"},
        {"folded header", folded, "RESULT 554"},
        {"long line", longLine, "RESULT 500"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string out = Py("\"user\": \"u\", \"password\": \"p\", \"to\": \"0301234@fax.local\", \"raw\": " +
                             JsonString(k.mail));
        EXPECT_NE(out.find(k.result), std::string::npos) << out;
    }
    EXPECT_TRUE(Jobs().empty());
    // Nesting within the limit still finds the document, and the server still serves.
    std::string out = Py("\"user\": \"u\", \"password\": \"p\", \"to\": \"0301234@fax.local\", \"raw\": " +
                         JsonString(NestedMail(20)));
    EXPECT_NE(out.find("RESULT 250"), std::string::npos) << out;
    ASSERT_EQ(Jobs().size(), 1u);
    EXPECT_EQ(Jobs()[0].body, std::string("II*\0", 4));
}

TEST_F(Smtpd, NonLocalPeerGetsTwo421Lines)
{
    // An own interface address counts as local only while it is in the local address
    // list; with the list emptied a connection from it stands for a foreign peer.
    NetAddress own[NET_LOCAL_MAX];
    int n = NetLocalAddresses(own, NET_LOCAL_MAX);
    uint32_t ipv4 = 0;
    for (int i = 0; i < n && !ipv4; ++i)
        if (own[i].family == NET_FAMILY_IPV4)
            memcpy(&ipv4, own[i].address, 4);
    if (!ipv4)
        GTEST_SKIP() << "no IPv4 address besides loopback";
    NetSetLocalAddressesForTest(nullptr, nullptr, 0);
    {
        Client c(port, ipv4);
        EXPECT_EQ(c.Line(), "421-This is ORVABOX 3.0.15 SMTP server");
        EXPECT_EQ(c.Line(), "421 I'm sorry, but the system is configured to deny non-local connections");
        EXPECT_EQ(c.Line(), "<closed>");
    }
    ProfileWriteString("smtpd", "acceptAll", "yes");
    {
        Client c(port, ipv4);
        EXPECT_EQ(c.Line(), "220 This is ORVABOX 3.0.15 ESMTP server");
        EXPECT_EQ(c.Cmd("QUIT"), "221 Closing transmission channel, goodbye.");
    }
    ProfileWriteString("smtpd", "acceptAll", "no");
    NetLocalAddressesLog();  // the real list again
    EXPECT_NE(ServerLog().find("\tnon-local connection denied\n"), std::string::npos) << ServerLog();
    EXPECT_TRUE(Events().empty());
}

// Both ports held by this program itself, as another program would hold them: one
// error line a port in plain words, and the server runs on what it has.
TEST_F(Smtpd, PortsHeldElsewhereAreOneErrorLineEach)
{
    SmtpdStop();
    NetSetBindRetryLimit(200);
    std::string self = testenv::ReadFile("/proc/self/comm");
    self = self.substr(0, self.find('\n')) + " (pid " + std::to_string(getpid()) + ")";
    int held[3] = {TcpListenOnce(NET_FAMILY_IPV4, (uint16_t)port),
                   TcpListenOnce(NET_FAMILY_IPV4, (uint16_t)sslport),
                   TcpListenOnce(NET_FAMILY_IPV6, (uint16_t)sslport)};
    size_t before = testenv::LogText().size();
    ASSERT_EQ(SmtpdStart(), 1);
    NetSetBindRetryLimit(5000);
    std::string log = testenv::LogText().substr(before);
    for (auto [p, families] : {std::pair<int, const char*>{port, "ipv4"}, {sslport, "ipv4, ipv6"}})
        EXPECT_NE(log.find("SMTP server error: unable to bind to port " + std::to_string(p) + " (" +
                           families + "): address in use by " + self + "\n"),
                  std::string::npos)
            << log;
    EXPECT_EQ(testenv::CountOf(log, "error"), 2u) << log;
    EXPECT_EQ(log.find("WSA"), std::string::npos) << log;
    // The plain port listens on IPv6 alone, and its line says so.
    EXPECT_NE(log.find("SMTP server listening on port " + std::to_string(port) + " (IPv6 only)\n"),
              std::string::npos)
        << log;
    Client c(port, true);
    EXPECT_EQ(c.Line(), "220 This is ORVABOX 3.0.15 ESMTP server");
    EXPECT_EQ(c.Cmd("QUIT"), "221 Closing transmission channel, goodbye.");
    for (int s : held)
        close(s);
}

TEST(SmtpdJobIds, RunThroughTheRangeAndWrap)
{
    SmtpdNewJobIdReset(0x30000);
    EXPECT_EQ(SmtpdNewJobId(), 0x30000);
    EXPECT_EQ(SmtpdNewJobId(), 0x30001);
    SmtpdNewJobIdReset(0x3FFFF);
    EXPECT_EQ(SmtpdNewJobId(), 0x3FFFF);
    EXPECT_EQ(SmtpdNewJobId(), 0x30000);
}

} // namespace
