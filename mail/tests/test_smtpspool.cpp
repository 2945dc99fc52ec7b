// The spooler's start: [smtp] online and outpath decide whether MailSend has an
// outgoing folder, and each refusal says why in the log.
#include "testenv.h"
#include "mailmsg.h"
#include "mailstate.h"
#include "profile.h"
#include "smtpspool.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

TEST(SmtpStart, OnlineAndOutpathDecideTheOutgoingFolder)
{
    std::string base = testenv::ProgramFolder();
    std::string spool = base + "spool-start/";
    mkdir(spool.c_str(), 0700);
    struct Case {
        const char* online;
        std::string outpath;
        int result;
        std::string logLine;  // "" none
        std::string folder;   // the outgoing folder afterwards ("" unset)
    } cases[] = {
        {"no", spool, 1, "", ""},
        {"", spool, 1, "", ""},
        {"yes", "", 0, "SMTP error: outgoing directory not set", ""},
        {"yes", base + "nowhere", 0, "SMTP error: outgoing directory <" + base + "nowhere> does not exist", ""},
        {"yes", base + "orva.obp", 0, "SMTP error: outgoing directory <" + base + "orva.obp> does not exist", ""},
        {"yes", spool, 1, "", spool},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.online) + " " + k.outpath);
        MailSpoolSetFolder("");
        ProfileWriteString("smtp", "online", k.online);
        ProfileWriteString("smtp", "outpath", k.outpath.c_str());
        size_t mark = testenv::LogText().size();
        EXPECT_EQ(SmtpStart(), k.result);
        std::string log = testenv::LogText().substr(mark);
        if (k.logLine.empty())
            EXPECT_EQ(log.find("SMTP error"), std::string::npos) << log;
        else
            EXPECT_NE(log.find(k.logLine + "\n"), std::string::npos) << log;
        char folder[300] = "";
        EXPECT_EQ(MailSpoolFolder(folder, sizeof folder), k.folder.empty() ? 0 : 1);
        EXPECT_EQ(folder, k.folder);
    }

    // With the folder set, a mail lands there as a spool file.
    MailMessage* m = MailCreate("a@example.org", "b@example.org", "Test");
    ASSERT_NE(m, nullptr);
    MailAddPart(m, 0, "text/plain", "Hallo", 0);
    char path[512] = "";
    ASSERT_EQ(MailSend(m, path, sizeof path), 1);
    MailFree(m);
    EXPECT_EQ(std::string(path).rfind(spool, 0), 0u) << path;
    EXPECT_NE(testenv::ReadFile(path).find("Subject: Test"), std::string::npos);
    unlink(path);
    EXPECT_EQ(SmtpStop(), 1);
    MailSpoolSetFolder("");
}

}  // namespace

// The spooler thread against a real server: it delivers what MailSend queued, keeps a
// delivered file as ".sent" when asked, drops files older than a day unsent, and ends
// by itself when its folder goes away.
#include "mailpeers.h"
#include "mailtest.h"
#include "smtpclient.h"

#include <chrono>
#include <csignal>
#include <future>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace mailpeers;

struct Spooler : ::testing::Test {
    std::string spool;
    void SetUp() override
    {
        spool = testenv::MakeTempDir("spooler-");
        for (const char* key : {"mailer", "user", "pass", "no_ssl", "nodelete", "from", "auth_without_tls"})
            ProfileWriteString("smtp", key, nullptr);
        ProfileWriteString("smtp", "online", "yes");
        ProfileWriteString("smtp", "outpath", spool.c_str());
        ProfileWriteString("smtp", "rootfile", TestPki().ca.c_str());
    }
    void TearDown() override
    {
        SmtpStop();
        MailSpoolSetFolder("");
        testenv::RemoveTree(spool);
    }
    std::string Files()
    {
        std::string s = testenv::Shell("cd " + spool + " 2>/dev/null && ls | sed 's/^[0-9a-f]*//' | sort | tr '\\n' ' '");
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
};

TEST_F(Spooler, DeliversQueuedMailAndDropsStaleFiles)
{
    const Pki& pki = TestPki();
    SmtpPeer peer({"--cert", pki.cert, "--key", pki.key, "--user", "bob", "--password", "pw"});
    ASSERT_TRUE(peer.ok());
    ProfileWriteString("smtp", "mailer", ("localhost:" + std::to_string(peer.port)).c_str());
    ProfileWriteString("smtp", "user", "bob");
    ProfileWriteSecret("smtp", "pass", "pw");
    ProfileWriteString("smtp", "nodelete", "yes");
    size_t mark = testenv::LogText().size();
    // Left from before the start: a day-old file, dropped unsent, and a mail that goes
    // out at the first pass, which the start makes at once.
    std::string stale = spool + "00000000000000000000000a.out";
    testenv::WriteFile(stale, "From: <old@example.org>\r\nTo: <x@example.org>\r\n\r\nalt\r\n");
    struct timeval times[2] = {{(time_t)TimeNow() - 86401, 0}, {(time_t)TimeNow() - 86401, 0}};
    ASSERT_EQ(utimes(stale.c_str(), times), 0);
    testenv::WriteFile(spool + "00000000000000000000000b.out",
                       "From: <early@example.org>\r\nTo: <rcpt@example.org>\r\n\r\nvor dem Start\r\n");
    ASSERT_EQ(SmtpStart(), 1);
    EXPECT_EQ(MailSpoolRunning(), 1);
    EXPECT_NE(testenv::LogText().find("SMTP interface started (with SSL)\n", mark), std::string::npos);
    // The spooler runs at idle priority: on a loaded machine it may wait long for a turn.
    EXPECT_TRUE(WaitUntil(120000, [&] { return Files() == ".sent"; })) << Files();
    EXPECT_EQ(peer.Count(), 1);
    std::string log = testenv::LogText().substr(mark);
    EXPECT_NE(log.find("SMTP error: mail file '00000000000000000000000a.out' too old"), std::string::npos) << log;
    EXPECT_TRUE(WaitUntil(60000, [] { return MailSpoolNextPass() >= TimeNow() + 890; }));

    MailMessage* m = MailCreate(nullptr, "rcpt@example.org", "Spooler");
    MailAddPart(m, 0, "text/plain", "vom Spooler", 0);
    char path[512];
    ASSERT_EQ(MailSend(m, path, sizeof path), 1);
    MailFree(m);
    EXPECT_LE(MailSpoolNextPass(), TimeNow() + 5);
    SmtpSpoolPassNowForTest();
    EXPECT_TRUE(WaitUntil(120000, [&] { return Files() == ".sent .sent"; })) << Files();
    std::string mail = peer.Mail(2);
    EXPECT_EQ(JsonValues(mail, "auth"), std::vector<std::string>{"bob"});
    EXPECT_EQ(JsonValues(mail, "tls"), std::vector<std::string>{"true"});
    EXPECT_EQ(peer.Count(), 2);
    // The pass done, the next one is a quarter of an hour away.
    EXPECT_TRUE(WaitUntil(60000, [] { return MailSpoolNextPass() >= TimeNow() + 890; }));

    EXPECT_EQ(SmtpStop(), 1);
    EXPECT_EQ(MailSpoolRunning(), 0);
    EXPECT_NE(testenv::LogText().find("SMTP interface stopped\n", mark), std::string::npos);
}

// Mails that keep coming do not hold back the ones before them: each new mail may
// bring the pass forward, never push it away.
TEST_F(Spooler, MailsArrivingEverySecondDoNotStarveThePass)
{
    SmtpPeer peer({"--quiet"});
    ASSERT_TRUE(peer.ok());
    ProfileWriteString("smtp", "mailer", ("localhost:" + std::to_string(peer.port)).c_str());
    ProfileWriteString("smtp", "no_ssl", "1");
    ASSERT_EQ(SmtpStart(), 1);
    // The start's pass over the empty folder; the next one is a quarter of an hour away.
    ASSERT_TRUE(WaitUntil(60000, [] { return MailSpoolNextPass() >= TimeNow() + 890; }));
    auto send = [](int n) {
        MailMessage* m = MailCreate("a@example.org", "rcpt@example.org", ("Nr. " + std::to_string(n)).c_str());
        MailAddPart(m, 0, "text/plain", "Hallo", 0);
        int ok = MailSend(m, nullptr, 0);
        MailFree(m);
        return ok;
    };
    ASSERT_EQ(send(0), 1);
    TimeValue due = MailSpoolNextPass();
    EXPECT_LE(due, TimeNow() + 5);
    // One mail a second: the first goes out after its few seconds even though the
    // stream goes on (on a loaded machine the idle-priority spooler may wait for a
    // turn, hence the generous limit; before, no pass ran at all while mails came).
    auto start = std::chrono::steady_clock::now();
    int sent = 1;
    while (peer.Count() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(send(sent++), 1);
    }
    EXPECT_GE(peer.Count(), 1) << sent << " mails sent, none delivered";
    // The stream over, every mail goes out.
    EXPECT_TRUE(WaitUntil(120000, [&] { return peer.Count() == sent; })) << peer.Count() << " of " << sent;
}

// A kill while MailSend writes leaves its ".tmp" file, which nothing would send or remove:
// the spooler removes such files, but never one a live writer holds.
TEST_F(Spooler, UnfinishedSpoolFilesGoUnlessAWriterHoldsThem)
{
    std::string left = spool + "0000000100000002000000aa.tmp";
    std::string held = spool + "0000000100000002000000bb.tmp";
    testenv::WriteFile(left, "");
    testenv::WriteFile(held, "From: <a@example.org>\r\n");
    testenv::WriteFile(spool + "notes.tmp", "not a spool file");
    // As MailSend holds its file while it writes it (another open, here of this process).
    int writer = open(held.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX | LOCK_NB), 0);
    size_t mark = testenv::LogText().size();
    ASSERT_EQ(SmtpStart(), 1);
    // The start's pass done, the next one is a quarter of an hour away.
    ASSERT_TRUE(WaitUntil(60000, [] { return MailSpoolNextPass() >= TimeNow() + 890; }));
    EXPECT_EQ(Files(), ".tmp notes.tmp");
    EXPECT_NE(testenv::LogText().find("SMTP: unfinished mail file '0000000100000002000000aa.tmp' removed\n", mark),
              std::string::npos)
        << testenv::LogText().substr(mark);
    EXPECT_EQ(access(held.c_str(), F_OK), 0);

    // The writer gone without a rename, the next pass takes its file too.
    close(writer);
    SmtpSpoolPassNowForTest();
    EXPECT_TRUE(WaitUntil(60000, [&] { return Files() == "notes.tmp"; })) << Files();
}

TEST_F(Spooler, EndsWhenItsFolderGoesAway)
{
    ASSERT_EQ(SmtpStart(), 1);
    size_t mark = testenv::LogText().size();
    testenv::RemoveTree(spool);
    SmtpSpoolPassNowForTest();
    EXPECT_TRUE(WaitUntil(60000, [] { return MailSpoolRunning() == 0; }));
    std::string log = testenv::LogText().substr(mark);
    EXPECT_NE(log.find("SMTP error: outgoing directory <" + spool.substr(0, spool.size() - 1)), std::string::npos) << log;
    EXPECT_NE(log.find("SMTP error: spooler stopped\n"), std::string::npos) << log;
    // The next start brings it back.
    mkdir(spool.c_str(), 0700);
    EXPECT_EQ(SmtpStart(), 1);
    EXPECT_EQ(MailSpoolRunning(), 1);
}

// A peer that ignores SIGTERM is killed after the stop's limit instead of holding the
// test in waitpid; none is left behind.
TEST(MailPeers, StopKillsAPeerThatIgnoresSigterm)
{
    Child c({"/bin/sh", "-c", "trap '' TERM; echo READY; exec sleep 300"});
    ASSERT_TRUE(c.WaitFor("READY", 30000)) << c.seen;
    pid_t pid = c.pid;
    auto stop = std::async(std::launch::async, [&] { c.Stop(500); });
    bool ended = stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) kill(pid, SIGKILL);  // frees the helper's wait, so the test can fail
    stop.wait();
    EXPECT_TRUE(ended) << "the stop waited for the peer without a limit";
    EXPECT_EQ(kill(pid, 0), -1) << "the peer is still there";
}

struct Boxes {
    static std::vector<std::string> seen;
    static int waits;
    static void Message(void*, int kind, const char* title, const char* text)
    {
        seen.push_back(std::to_string(kind) + "|" + title + "|" + text);
    }
    static void* Open(void*, const char* title, const char*)
    {
        waits++;
        return &waits;
    }
    static void Close(void*) { waits--; }
};
std::vector<std::string> Boxes::seen;
int Boxes::waits = 0;

TEST_F(Spooler, MailTestTellsTheOutcome)
{
    const Pki& pki = TestPki();
    MailTestUi ui = {Boxes::Message, Boxes::Open, Boxes::Close};
    MailTestSetUi(&ui);
    const std::string ok = "0|E-Mail-Test|Eine E-Mail wurde erfolgreich versandt an\ntester@example.org";
    const std::string insecure = "\nEine gesicherte Verbindung zum Mailserver konnte jedoch nicht hergestellt werden.";
    SmtpPeer good({"--cert", pki.cert, "--key", pki.key, "--user", "t", "--password", "pw"});
    SmtpPeer untrusted({"--cert", pki.wrongName, "--key", pki.wrongNameKey});
    ASSERT_TRUE(good.ok() && untrusted.ok());
    int closed = testenv::FreePort();
    struct Case {
        std::string from, mailer, user;
        std::string box;
        SmtpPeer* peer;
    } cases[] = {
        {"", "x", "", "1|E-Mail-Test|Bitte geben Sie eine Absendeadresse an.", nullptr},
        {"tester@example.org", "", "", "1|E-Mail-Test|Bitte geben Sie eine Servernamen an.", nullptr},
        {"tester@example.org", "localhost:" + std::to_string(good.port), "t", ok, &good},
        // The handshake fails (the certificate names another host): sent again in the clear.
        {"tester@example.org", "localhost:" + std::to_string(untrusted.port), "", ok + insecure, &untrusted},
        {"tester@example.org", "localhost:" + std::to_string(closed), "",
         "2|E-Mail-Test|Es konnte keine Verbindung zum Server hergestellt werden.", nullptr},
        // A password never goes over the unencrypted second try.
        {"Tester <tester@example.org>", "localhost:" + std::to_string(untrusted.port), "t",
         "2|E-Mail-Test|Der Versand der E-Mail ist fehlgeschlagen:\n\nVersuch 1: TLS-Fehler\nVersuch 2: TLS-Fehler\n\n"
         "Bitte \xc3\xbc" "berpr\xc3\xbc" "fen Sie die Konfiguration.",
         nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.box);
        ProfileWriteString("smtp", "from", k.from.c_str());
        ProfileWriteString("smtp", "mailer", k.mailer.c_str());
        ProfileWriteString("smtp", "user", k.user.c_str());
        ProfileWriteSecret("smtp", "pass", "pw");
        Boxes::seen.clear();
        int before = k.peer ? k.peer->Count() : 0;
        EXPECT_EQ(MailTest(nullptr), 0);
        EXPECT_EQ(Boxes::seen, std::vector<std::string>{k.box});
        EXPECT_EQ(Boxes::waits, 0);
        if (k.peer) {
            std::string mail = k.peer->Mail(before + 1);
            EXPECT_NE(mail.find("\"Subject\": \"ORVABOX E-Mail-Test\""), std::string::npos) << mail;
            EXPECT_NE(mail.find("\"rcpt_tos\": [\"tester@example.org\"]"), std::string::npos) << mail;
        }
        EXPECT_EQ(Files().find(".out"), std::string::npos) << Files();
        EXPECT_EQ(MailSpoolRunning(), 0);
    }
    MailTestSetUi(nullptr);
}

}  // namespace
