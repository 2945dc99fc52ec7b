// The real orva with its SMTP server on loopback: swaks sends a mail with a TIFF,
// the job reaches the scripted plug-in (installed as copyout.obd) through the rules,
// and the plug-in's status comes back as the reply to the mail data.
#include "helper_e2e.h"
#include "testenv.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(SmtpdE2e, MailWithTiffRunsTheFaxPlugin)
{
    E2eServer s;
    s.Create(false);
    fs::rename(s.f.program + "/" E2E_PLUGIN_FILE, s.f.program + "/copyout.obd");
    int port = testenv::FreePort();
    E2eRule rule;
    rule.flags = DLGF_ACTIVE | DLGF_REQUEST;
    rule.resource = s.Script("job.txt", "jobstatus 210\n");
    ASSERT_TRUE(s.Start({rule}, {"+r"}, "[smtpd]\nonline=yes\nport=" + std::to_string(port) + "\n"))
        << s.Log();
    ASSERT_TRUE(s.WaitLog("SMTP server listening on port " + std::to_string(port))) << s.Log();

    std::string tiff = s.f.root + "/page.tif";
    std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    ASSERT_EQ(testenv::ShellStatus(py + " " ORVA_SOURCE_DIR "/mail/tests/smtpclient.py tiff " + tiff), 0);
    auto swaks = [&](const std::string& to) {
        int rc = -1;
        std::string out = testenv::Shell(
            "timeout 60 swaks --server 127.0.0.1:" + std::to_string(port) +
                " --auth PLAIN --auth-user fritz --auth-password geheim --from max@example.org --to " +
                to + " --header 'Subject: tsid: 4930' --attach-type image/tiff --attach @" + tiff + " 2>&1",
            &rc);
        return out;
    };
    std::string out = swaks("0301234@fax.local");
    EXPECT_NE(out.find("<-  250 Requested mail action okay, completed."), std::string::npos) << out;
    EXPECT_TRUE(s.WaitLog("testdlg: job to=0301234 from=max user=fritz options=0xe3")) << s.Log();
    std::string smtpLog = testenv::ReadFile(s.f.data + "/log/smtp_server.log");
    EXPECT_NE(smtpLog.find("\tsuccess: fax job queued\n"), std::string::npos) << smtpLog;
    EXPECT_EQ(smtpLog.find("geheim"), std::string::npos) << smtpLog;

    // A refusing plug-in's verdict reaches the sender.
    E2eWriteFile(rule.resource, "jobstatus 403\n");
    out = swaks("0301234@fax.local");
    EXPECT_NE(out.find("<** 530 "), std::string::npos) << out;

    // The SMTP server ends with the dialog module.
    EXPECT_EQ(s.Command(2) & 0x100u, 0x100u);
    EXPECT_TRUE(s.WaitLog("SMTP server inactive")) << s.Log();
    s.Destroy();
}

} // namespace

namespace {

std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The real fax plug-in, its queue and the SQLite data source behind the SMTP server,
// with the ISDN adapter on the CAPI simulator, and an account that may send faxes.
struct FaxQueueServer {
    E2eServer s;
    std::string odbc, db, spool, faxIn, faxOut, work, profile;
    E2eRule copyout, queue;
    int port = 0;

    ~FaxQueueServer()
    {
        // Whatever fails, no server is left behind.
        s.Destroy();
        for (const char* name : {"ODBCSYSINI", "ODBCINI", "ORVA_SMTPD_TIME_SCALE", "ORVA_COPYOUT_CONVERT_HOLD_MS"})
            unsetenv(name);
    }
    std::string sql(const std::string& q)
    {
        int rc = 0;
        std::string r = testenv::Shell("sqlite3 -cmd '.timeout 5000' " + db + " " + Quote(q) + " 2>&1", &rc);
        EXPECT_EQ(rc, 0) << q << ": " << r;
        while (!r.empty() && r.back() == '\n')
            r.pop_back();
        return r;
    }
    void Start()
    {
        s.isdn = true;
        s.Create(false);
        odbc = s.f.root + "/odbc", db = s.f.root + "/orva.db", spool = s.f.root + "/mail.out/",
        faxIn = s.f.root + "/fax.in/", faxOut = s.f.root + "/fax.out/", work = s.f.root + "/work/";
        for (const std::string& d : {odbc, spool, faxIn, faxOut, work})
            fs::create_directories(d);
        E2eWriteFile(odbc + "/odbcinst.ini", "");
        setenv("ODBCSYSINI", odbc.c_str(), 1);
        setenv("ODBCINI", (odbc + "/odbc.ini").c_str(), 1);
        std::string out = testenv::Shell(s.f.program + "/schema/orva-dbsetup sqlite --database " + db +
                                         " --odbcini " + odbc + "/odbc.ini --dsn orva 2>&1");
        ASSERT_TRUE(fs::exists(db)) << out;
        sql("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, allow_special, "
            "allow_abroad) VALUES ('u1', 'Anna Alt', 'anna', 'geheim', 'yes', 'no', 'no', 'no')");
        sql("UPDATE config SET value = '0' WHERE label = 'number_prefix'");
        sql("UPDATE config SET value = '00' WHERE label = 'number_cc_prefix'");

        copyout.name = "ORVABOX Faxversand";
        copyout.flags = 0x00304612 | DLGF_ACTIVE;
        queue.name = "ORVABOX Faxwarteschlange";
        queue.flags = 0x00002810 | DLGF_ACTIVE;
        queue.repeat = 1;
        queue.fOnce = 1;
        port = testenv::FreePort();
        profile = "[mwtp]\nport=" + std::to_string(testenv::FreePort()) + "\n[odbc]\ndsn=orva\n[smtp]\nonline=yes\noutpath=" +
                  spool + "\n[spool]\nfax.in=" + faxIn + "\nfax.out=" + faxOut +
                  "\n[smtpd]\nonline=yes\nport=" + std::to_string(port) + "\n";
        ASSERT_TRUE(s.Start({copyout, queue}, {"+r"}, profile)) << s.Log();
        ASSERT_TRUE(s.WaitLog("SMTP server listening on port " + std::to_string(port))) << s.Log();
    }
};

// A large mail accepted with 250 and the server killed that very moment is faxed once
// after the restart, never twice.
TEST(SmtpdE2e, LargeMailAcceptedRightBeforeAKillIsFaxedOnceAfterTheRestart)
{
    FaxQueueServer q;
    q.Start();
    if (::testing::Test::HasFatalFailure())
        return;
    E2eServer& s = q.s;
    const std::string &work = q.work, &faxOut = q.faxOut;
    const int port = q.port;
    auto sql = [&](const std::string& text) { return q.sql(text); };
    std::string out;

    // A fax page and text around it: more than 1 MB of mail.
    std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string client = py + " " ORVA_SOURCE_DIR "/mail/tests/smtpclient.py";
    ASSERT_EQ(testenv::ShellStatus(client + " tiff " + work + "page.tif 1728 2200"), 0);
    E2eWriteFile(work + "mail.json",
                 "{\"port\": " + std::to_string(port) + ", \"user\": \"anna\", \"password\": \"geheim\", "
                 "\"to\": \"0301234@fax.local\", \"pad\": 600000, \"kill_after\": " + std::to_string(s.pid) +
                 ", \"attach\": [[\"image/tiff\", \"" + work + "page.tif\"]]}");
    pid_t first = s.pid;
    out = testenv::Shell("timeout 120 " + client + " send " + work + "mail.json 2>&1");
    ASSERT_NE(out.find("RESULT 250"), std::string::npos) << out << s.Log();
    EXPECT_EQ(WaitExit(first, 10000), 128 + SIGKILL);
    std::string smtpLog = testenv::ReadFile(s.f.data + "/log/smtp_server.log");
    ASSERT_NE(smtpLog.find("bytes of data received"), std::string::npos) << smtpLog;
    EXPECT_GT(std::stoul(smtpLog.substr(smtpLog.rfind("\t", smtpLog.find(" bytes of data received")) + 1)),
              1000000u);

    // What the 250 promised is there the moment it came: the queue's row and its
    // document, complete.
    EXPECT_EQ(sql("SELECT COUNT(*) || '|' || target || '|' || userid FROM outtray"), "1|0301234|u1");
    std::string file = sql("SELECT filename FROM outtray");
    ASSERT_FALSE(file.empty());
    int rc = -1;
    out = testenv::Shell("tiffinfo " + Quote(faxOut + file + ".tif") + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;

    // The restarted server's queue sends it, once. The dead server's slot in the
    // process table is freed as the watchdog frees it before a restart.
    ASSERT_NE(s.slot, nullptr);
    ProcInfoStore(&s.slot->pid, 0);
    fs::rename(s.f.data + "/log/orva.log", s.f.data + "/log/orva.1.log");
    ASSERT_TRUE(s.Start({q.copyout, q.queue}, {"+r"}, q.profile)) << s.Log();
    EXPECT_TRUE(E2eWait([&] { return sql("SELECT status FROM outtray") == "200"; }, 150000))
        << sql("SELECT status FROM outtray") << s.Log();
    std::string calls = s.Capi("calls");
    EXPECT_EQ(E2eCount(calls, " called=0301234 "), 1) << calls;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM outtray"), "1");
    // One sent fax on record.
    EXPECT_TRUE(E2eWait([&] { return sql("SELECT COUNT(*) FROM copyout") == "1"; }, 30000))
        << sql("SELECT COUNT(*) FROM copyout");
}

} // namespace

namespace {

// A mail whose document converts longer than the 60 s watch (0.6 s here; the seam holds
// the conversion 3 s): the plug-in took the job before converting it, so the answer waits
// for its verdict and says what becomes of the fax, a 250 for the fax then sent, once
// (it was a 554 for a fax sent all the same).
TEST(SmtpdE2e, MailWhoseConversionOutlastsTheWatchGetsTheAnswerOfWhatBecomesOfIt)
{
    setenv("ORVA_SMTPD_TIME_SCALE", "100", 1);
    setenv("ORVA_COPYOUT_CONVERT_HOLD_MS", "3000", 1);
    FaxQueueServer q;
    q.Start();
    if (::testing::Test::HasFatalFailure())
        return;
    E2eServer& s = q.s;
    const std::string& work = q.work;
    const int port = q.port;
    auto sql = [&](const std::string& text) { return q.sql(text); };
    std::string out;

    std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string client = py + " " ORVA_SOURCE_DIR "/mail/tests/smtpclient.py";
    ASSERT_EQ(testenv::ShellStatus(client + " tiff " + work + "page.tif 1728 2200"), 0);
    E2eWriteFile(work + "mail.json", "{\"port\": " + std::to_string(port) +
                                         ", \"user\": \"anna\", \"password\": \"geheim\", \"to\": "
                                         "\"0301234@fax.local\", \"messageid\": \"<slow-1@example.org>\", "
                                         "\"attach\": [[\"image/tiff\", \"" + work + "page.tif\"]]}");
    out = testenv::Shell("timeout 120 " + client + " send " + work + "mail.json 2>&1");
    std::string smtpLog = testenv::ReadFile(s.f.data + "/log/smtp_server.log");
    EXPECT_NE(out.find("RESULT 250"), std::string::npos) << out << smtpLog;
    EXPECT_NE(smtpLog.find("\tsuccess: fax job queued\n"), std::string::npos) << smtpLog;

    // What the 250 promised: the fax goes out, once, and its sender is told.
    EXPECT_TRUE(E2eWait([&] { return sql("SELECT status FROM outtray") == "200"; }, 150000))
        << sql("SELECT status FROM outtray") << s.Log();
    EXPECT_EQ(sql("SELECT COUNT(*) FROM outtray"), "1");
    std::string calls = s.Capi("calls");
    EXPECT_EQ(E2eCount(calls, " called=0301234 "), 1) << calls;
    EXPECT_TRUE(E2eWait([&] { return sql("SELECT COUNT(*) FROM copyout") == "1"; }, 30000))
        << sql("SELECT COUNT(*) FROM copyout");
}

} // namespace
