// Faxes end to end: the real orva with copyout.obd, copyin.obd and outtray.obd, the
// ISDN adapter on the CAPI simulator and the SQLite data source made by the set-up
// script. Fax jobs come from an MWTP client in Python; the simulator's far end takes
// the sent pages (decoded again with sfftobmp) and sends faxes in, also as a fax
// machine that calls the mailbox and is moved to the fax reception by its tone. Stored
// documents are checked with qpdf, tiffinfo and pngcheck; mails are looked for in the spool.
#include "helper_e2e.h"
#include "../../tests/isdnline.h"
#include "testenv.h"

#include "bitmap.h"
#include "sff.h"
#include "tiffpng.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const uint32_t kCopyoutRule = 0x00304612 | DLGF_ACTIVE;
const uint32_t kFaxRule = 0x00084252 | DLGF_ACTIVE;
const uint32_t kVoiceRule = (0x00084252 & ~DLGF_FAXCALL) | DLGF_ACTIVE | DLGF_SPEECH;

using isdnline::Shell;

std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Pages with a black bar each, at different places.
std::vector<PageBitmap> Pages(int n)
{
    std::vector<PageBitmap> p((size_t)n);
    for (int i = 0; i < n; i++) {
        BmpInit(&p[(size_t)i], 1728, 2200, BMP_WHITE);
        for (int y = 300 + 100 * i; y < 420 + 100 * i; y++)
            for (int x = 200; x < 1200 - 100 * i; x++)
                BmpSetPixel(&p[(size_t)i], x, y, BMP_BLACK);
        p[(size_t)i].colorKind = 0;
    }
    return p;
}

struct FaxE2e : ::testing::Test {
    E2eServer s;
    std::string db, spool, faxIn, faxOut, record, dir;
    int port = 0, smtpPort = 0;
    std::vector<PageBitmap> pages;

    void SetUp() override
    {
        s.isdn = true;
        s.Create();
        std::string odbc = s.f.root + "/odbc";
        db = s.f.root + "/orva.db";
        spool = s.f.root + "/mail.out/";
        faxIn = s.f.root + "/fax.in/";
        faxOut = s.f.root + "/fax.out/";
        record = s.f.root + "/pcm/record/";
        dir = s.f.root + "/work/";
        for (const std::string& d : {odbc, spool, faxIn, faxOut, dir})
            fs::create_directories(d);
        E2eWriteFile(odbc + "/odbcinst.ini", "");
        setenv("ODBCSYSINI", odbc.c_str(), 1);
        setenv("ODBCINI", (odbc + "/odbc.ini").c_str(), 1);
        std::string out = Shell(s.f.program + "/schema/orva-dbsetup sqlite --database " + db + " --odbcini " +
                                odbc + "/odbc.ini --dsn orva 2>&1");
        ASSERT_TRUE(fs::exists(db)) << out;
        Sql("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, allow_special, "
            "allow_abroad) VALUES ('u1', 'Anna Alt', 'anna', 'geheim', 'yes', 'no', 'no', 'no'), "
            "('u2', 'Bert Bau', 'bert', 'pw2', 'no', 'no', 'no', 'no')");
        Sql("INSERT INTO contact (userid, contactid, firstname1, lastname1, phone_int, phone_fax, email, used) "
            "VALUES ('u1', 'c1', 'Anna', 'Alt', '100', '500', 'anna@example.org', 'yes')");
        Sql("UPDATE config SET value = '0' WHERE label = 'number_prefix'");
        Sql("UPDATE config SET value = '00' WHERE label = 'number_cc_prefix'");
        pages = Pages(2);
        ASSERT_TRUE(TiffWritePages((dir + "doc.tif").c_str(), pages.data(), 2));
        port = testenv::FreePort();
        smtpPort = testenv::FreePort();
        // Voice callers to the fax number meet the first rule; a rule that takes fax
        // calls would take their calls as fax calls.
        E2eRule out1, voice, fax;
        out1.name = "ORVABOX Faxversand";
        out1.flags = kCopyoutRule;
        voice.name = fax.name = "ORVABOX Faxempfang";
        voice.target = fax.target = "500";
        voice.flags = kVoiceRule;
        fax.flags = kFaxRule;
        // The fax queue's rule as the console makes it for a system plug-in (a server
        // that loads the rules itself makes none).
        E2eRule queue;
        queue.name = "ORVABOX Faxwarteschlange";
        queue.flags = 0x00002810 | DLGF_ACTIVE;
        queue.repeat = 1;
        queue.fOnce = 1;
        ASSERT_TRUE(s.Start({out1, voice, fax, queue}, {"+r"},
                            "[odbc]\ndsn=orva\n[smtp]\nonline=yes\noutpath=" + spool + "\n[spool]\nfax.in=" + faxIn +
                                "\nfax.out=" + faxOut + "\n[mwtp]\nport=" + std::to_string(port) +
                                "\n[smtpd]\nonline=yes\nport=" + std::to_string(smtpPort) + "\n"))
            << s.Log();
        ASSERT_TRUE(s.WaitLog("MWTP/2.0 service listening")) << s.Log();
    }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "---- orva.log ----\n%s\n---- simulator ----\n%s\n%s\n", s.Log().c_str(),
                    s.Capi("calls").c_str(), s.Capi("violations").c_str());
        for (auto& p : pages)
            BmpFree(&p);
        s.Destroy();
        unsetenv("ODBCSYSINI");
        unsetenv("ODBCINI");
    }

    std::string Sql(const std::string& sql)
    {
        int rc = 0;
        std::string out = Shell("sqlite3 -cmd '.timeout 5000' " + db + " " + Quote(sql) + " 2>&1", &rc);
        EXPECT_EQ(rc, 0) << sql << ": " << out;
        return out;
    }
    // One job; the client's whole output.
    std::string Job(const std::string& body, const std::vector<std::string>& headers)
    {
        std::string cmd = "timeout 180 python3 " ORVA_SOURCE_DIR "/dialog/copyout/tests/faxjob.py " +
                          std::to_string(port) + " " + Quote(body);
        for (const std::string& h : headers)
            cmd += " " + Quote(h);
        return Shell(cmd + " 2>&1");
    }
    std::string Anna(const std::string& body, const std::string& to, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> h = {"user=anna", "pass=geheim", "to=" + to, "email=anna@example.org",
                                      "user-agent=faxtest"};
        h.insert(h.end(), more.begin(), more.end());
        return Job(body, h);
    }
    std::set<std::string> Files(const std::string& folder)
    {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(folder))
            out.insert(e.path().filename().string());
        return out;
    }
    size_t Mails()
    {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(spool))
            n += e.path().extension() == ".out";
        return n;
    }
    std::string Tool(const std::string& cmd)
    {
        int rc = -1;
        std::string out = Shell(cmd + " 2>&1", &rc);
        return rc == 0 ? "ok" : out;
    }
    // The simulator's id of the newest outgoing call to the number; -1 none.
    int OutgoingCall(const std::string& number)
    {
        int id = -1;
        std::string calls = s.Capi("calls");
        size_t at = 0;
        while ((at = calls.find("call ", at)) != std::string::npos) {
            std::string line = calls.substr(at, calls.find('\n', at) - at);
            if (line.find(" dir=out ") != std::string::npos && line.find(" called=" + number + " ") != std::string::npos)
                id = atoi(line.c_str() + 5);
            at += 5;
        }
        return id;
    }
};

TEST_F(FaxE2e, JobIsSentToTheLineStoredAndMailed)
{
    std::string out = Anna(dir + "doc.tif", "030/1234");
    EXPECT_NE(out.find("MWTP/2.0 101 Dialing"), std::string::npos) << out;
    ASSERT_NE(out.find("MWTP/2.0 200 OK"), std::string::npos) << out << s.Log();

    // The far end got both pages: sfftobmp and our own decoder read the same black
    // rows, in order (a TIFF page is centred on the fax page, so white rows are not
    // compared).
    int call = OutgoingCall("0301234");
    ASSERT_GE(call, 0) << s.Capi("calls");
    std::string sff = dir + "received.sff";
    EXPECT_EQ(s.Capi("save " + std::to_string(call) + " " + sff).rfind("OK ", 0), 0u);
    std::string got = testenv::ReadFile(sff);
    PageBitmap* ours = nullptr;
    ASSERT_EQ(SffDecodePages(&ours, (const uint8_t*)got.data(), got.size()), 2);
    EXPECT_EQ(Tool("sfftobmp -q -t '" + sff + "' -o '" + dir + "received.tif'"), "ok");
    PageBitmap* back = nullptr;
    int n = TiffReadPages(&back, (dir + "received.tif").c_str());
    ASSERT_EQ(n, 2);
    // The black pixels of each row that has any, top to bottom.
    auto rows = [](const PageBitmap& p) {
        std::vector<std::vector<int>> out;
        for (int y = 0; y < p.height; y++) {
            std::vector<int> black;
            for (int x = 0; x < p.width; x++)
                if (BmpGetPixel(&p, x, y) == BMP_BLACK)
                    black.push_back(x);
            if (!black.empty())
                out.push_back(black);
        }
        return out;
    };
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(back[i].width, 1728);
        auto want = rows(pages[(size_t)i]);
        EXPECT_EQ(want.size(), 120u);
        EXPECT_TRUE(rows(back[i]) == want) << "sfftobmp, page " << i;
        EXPECT_TRUE(rows(ours[i]) == want) << "page " << i;
    }
    BmpFreePages(back, n);
    BmpFreePages(ours, 2);

    // fax.out holds the document in three forms and the send report.
    ASSERT_TRUE(E2eWait([&] { return Files(faxOut).size() == 4; }, 20000)) << s.Log();
    std::string stem;
    for (const std::string& f : Files(faxOut))
        if (f.size() > 4 && f.substr(f.size() - 4) == ".png")
            stem = faxOut + f.substr(0, f.size() - 4);
    EXPECT_EQ(Tool("qpdf --check " + Quote(stem + ".pdf")), "ok");
    EXPECT_EQ(Tool("qpdf --check " + Quote(stem + ".report.pdf")), "ok");
    EXPECT_EQ(Tool("tiffinfo " + Quote(stem + ".tif")), "ok");
    EXPECT_EQ(Tool("pngcheck " + Quote(stem + ".png")), "ok");
    EXPECT_TRUE(E2eWait([&] { return Sql("SELECT userid || '|' || phone_remote FROM copyout") == "u1|0301234"; },
                        10000));
    EXPECT_TRUE(E2eWait([&] { return Mails() == 1; }, 10000));
}

TEST_F(FaxE2e, RefusalsAndBadInputEndWithTheirStatus)
{
    // The far end is busy.
    EXPECT_EQ(s.Capi("outgoing 0301235 busy"), "OK");
    std::string out = Anna(dir + "doc.tif", "0301235");
    EXPECT_NE(out.find("MWTP/2.0 602 Busy"), std::string::npos) << out;
    EXPECT_TRUE(s.WaitLog("ORVABOX Faxversand: fax send failed: 3491 (to 0301235)")) << s.Log();

    // A wrong password and a number outside the account's permissions: no call, no row.
    out = Job(dir + "doc.tif", {"user=anna", "pass=falsch", "to=0301234"});
    EXPECT_NE(out.find("MWTP/2.0 401 Authorization required"), std::string::npos) << out;
    EXPECT_TRUE(s.WaitLog("ORVABOX Faxversand: wrong password"));
    out = Job(dir + "doc.tif", {"user=bert", "pass=pw2", "to=0301234"});
    EXPECT_NE(out.find("MWTP/2.0 403 Forbidden"), std::string::npos) << out;
    EXPECT_TRUE(s.WaitLog("ORVABOX Faxversand: target number <0301234> is forbidden"));

    // Documents that cannot be read end before any call.
    E2eWriteFile(dir + "bad.tif", std::string("II*\0\x08\0\0\0garbage", 15));
    E2eWriteFile(dir + "bad.pdf", "%PDF-1.4\nnot a document\n");
    E2eWriteFile(dir + "empty", "");
    for (const char* body : {"bad.tif", "bad.pdf", "empty"}) {
        out = Anna(dir + body, "0301234");
        EXPECT_NE(out.find("MWTP/2.0 611"), std::string::npos) << body << ": " << out;
    }
    EXPECT_EQ(E2eCount(s.Log(), "ORVABOX Faxversand: error: fax "), 3) << s.Log();
    EXPECT_EQ(OutgoingCall("0301234"), -1) << s.Capi("calls");
    EXPECT_TRUE(Files(faxOut).empty());
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM copyout"), "0");
    EXPECT_EQ(s.Capi("violations"), "OK 0");
}

TEST_F(FaxE2e, QueuedJobIsRetriedByTheQueueUntilItGoesThrough)
{
    // The first try finds the far end busy, the next one gets through.
    EXPECT_EQ(s.Capi("outgoing 0301236 busy"), "OK");
    std::string out = Anna(dir + "doc.tif", "0301236",
                           {"x-options=" + std::to_string(0x20 | 0x04), "job-guid={e2e-1}", "x-mw-repeat-max=3",
                            "x-mw-repeat-after=0"});
    EXPECT_NE(out.find("MWTP/2.0 210 Job queued"), std::string::npos) << out;
    EXPECT_EQ(Sql("SELECT status || '|' || target || '|' || userid FROM outtray"), "0|0301236|u1");

    // The queue runs once a minute: a busy try, then the row is due again at once.
    ASSERT_TRUE(E2eWait([&] { return Sql("SELECT status FROM outtray") == "602"; }, 150000)) << s.Log();
    EXPECT_EQ(s.Capi("reset"), "OK");  // the far end answers from now on
    out = Anna("-", "", {"x-options=32", "job-guid={e2e-1}"});
    EXPECT_NE(out.find("MWTP/2.0 211 Job info"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"RepeatCount\": 1, \"RepeatMax\": 3, \"DateChanged\": "), std::string::npos) << out;
    EXPECT_NE(out.find("\"Status\": 602}"), std::string::npos) << out;
    ASSERT_TRUE(E2eWait([&] { return Sql("SELECT status FROM outtray") == "200"; }, 150000)) << s.Log();
    EXPECT_EQ(Sql("SELECT repeat_count FROM outtray"), std::to_string(0x10000002));
    // The try finishes the queue's row first, then records the sent fax.
    EXPECT_TRUE(E2eWait(
        [&] { return Sql("SELECT userid || '|' || phone_remote || '|' || IFNULL(status, '-') FROM copyout") ==
                     "u1|0301236|-"; },
        30000))
        << Sql("SELECT userid || '|' || phone_remote || '|' || IFNULL(status, '-') FROM copyout");
    std::string file = Sql("SELECT filename FROM outtray");
    EXPECT_TRUE(E2eWait([&] { return Tool("qpdf --check " + Quote(faxOut + file + ".report.pdf")) == "ok"; }, 30000));
    // The busy try mailed (option 0x04), then the sent fax is not mailed (no 0x02).
    EXPECT_TRUE(E2eWait([&] { return Mails() == 1; }, 10000));
}

// A mail to fax logs in with the account's own password, of which the SMTP server
// hands on only a digest; a wrong password is still refused.
TEST_F(FaxE2e, MailToFaxLogsInWithTheAccountsPassword)
{
    ASSERT_TRUE(s.WaitLog("SMTP server listening on port " + std::to_string(smtpPort))) << s.Log();
    auto mail = [&](const std::string& pass) {
        return Shell("timeout 60 swaks --server 127.0.0.1:" + std::to_string(smtpPort) +
                     " --auth PLAIN --auth-user anna --auth-password " + Quote(pass) +
                     " --from anna@example.org --to 0301234@fax.local --attach-type image/tiff --attach @" + dir +
                     "doc.tif 2>&1");
    };
    std::string out = mail("geheim");
    EXPECT_NE(out.find("<-  250 Requested mail action okay, completed."), std::string::npos) << out << s.Log();
    EXPECT_EQ(Sql("SELECT target || '|' || userid FROM outtray"), "0301234|u1");
    out = mail("falsch");
    EXPECT_NE(out.find("<** 530 "), std::string::npos) << out;
    EXPECT_TRUE(s.WaitLog("ORVABOX Faxversand: wrong password")) << s.Log();
    std::string smtpLog = testenv::ReadFile(s.f.data + "/log/smtp_server.log");
    EXPECT_EQ(smtpLog.find("geheim"), std::string::npos) << smtpLog;
}

TEST_F(FaxE2e, IncomingFaxIsStoredAndMailed)
{
    std::string sff = dir + "in.sff";
    size_t n = 0;
    uint8_t* data = SffEncode(pages.data(), 2, &n);
    ASSERT_NE(data, nullptr);
    E2eWriteFile(sff, std::string((const char*)data, n));
    free(data);
    std::string r = s.Capi("call calling=0309876 called=500 cip=17 faxid=FAR");
    ASSERT_EQ(r.rfind("OK call ", 0), 0u) << r;
    std::string call = std::to_string(atoi(r.c_str() + 8));
    ASSERT_TRUE(E2eWait([&] { return s.Capi("call? " + call).find(" n=N-ACT ") != std::string::npos; }, 20000))
        << s.Capi("call? " + call) << s.Log();
    EXPECT_EQ(s.Capi("fax " + call + " " + sff), "OK");
    ASSERT_TRUE(E2eWait([&] { return Sql("SELECT result FROM logfile") == "Faxempfang (2 Seiten)"; }, 30000))
        << s.Log();
    EXPECT_EQ(Sql("SELECT phone_remote || '|' || phone_local || '|' || rec_ext FROM logfile"), "00309876|500|pdf");
    std::string stem = faxIn + Sql("SELECT record FROM logfile");
    EXPECT_EQ(Tool("qpdf --check " + Quote(stem + ".pdf")), "ok");
    EXPECT_EQ(Tool("tiffinfo " + Quote(stem + ".tif")), "ok");
    ASSERT_TRUE(E2eWait([&] { return Mails() == 1; }, 10000));
    std::string mail;
    for (auto& e : fs::directory_iterator(spool))
        mail = testenv::ReadFile(e.path().string());
    EXPECT_NE(mail.find("To: <anna@example.org>"), std::string::npos);
    EXPECT_NE(mail.find("Content-Type: application/pdf"), std::string::npos);
    EXPECT_NE(mail.find("Content-Type: image/tiff"), std::string::npos);
    EXPECT_EQ(s.Capi("violations"), "OK 0");
}

TEST_F(FaxE2e, VoiceCallerToTheFaxNumberIsToldAndRecorded)
{
    std::string r = s.Capi("call calling=0309876 called=500 cip=1");
    ASSERT_EQ(r.rfind("OK call ", 0), 0u) << r;
    std::string call = std::to_string(atoi(r.c_str() + 8));
    EXPECT_TRUE(s.WaitLog("speech connect from 00309876 to 500: accepted", 20000)) << s.Log();
    // The caller speaks; the dialog records him while it tells him about the number.
    ASSERT_TRUE(E2eWait([&] {
        for (auto& e : fs::directory_iterator(record))
            if (e.path().filename().string().rfind("faxlog_", 0) == 0)
                return true;
        return false;
    }, 30000)) << s.Log();
    EXPECT_EQ(s.Capi("play " + call + " tone:440"), "OK");
    // The synthesised sentence reaches the line after the ten-second pause.
    EXPECT_TRUE(E2eWait([&] {
        std::string line = s.Capi("call? " + call);
        size_t at = line.find(" rx_bytes=");
        return at != std::string::npos && atol(line.c_str() + at + 10) > 8000 * 12;
    }, 60000)) << s.Capi("call? " + call);
    EXPECT_EQ(s.Capi("hangup " + call), "OK");
    ASSERT_TRUE(s.WaitLog("dialog ORVABOX Faxempfang finished", 30000)) << s.Log();
    for (auto& e : fs::directory_iterator(record))
        if (e.path().filename().string().rfind("faxlog_", 0) == 0)
            EXPECT_GT(fs::file_size(e.path()), 16000u);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM logfile"), "0");
}

// A voice caller who hangs up before the line brought any sound leaves no empty
// recording that no one would ever read.
TEST_F(FaxE2e, VoiceCallerWhoHangsUpAtOnceLeavesNoEmptyRecording)
{
    std::string r = s.Capi("call calling=0309877 called=500 cip=1");
    ASSERT_EQ(r.rfind("OK call ", 0), 0u) << r;
    std::string call = std::to_string(atoi(r.c_str() + 8));
    auto recordings = [&] {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(record))
            if (e.path().filename().string().rfind("faxlog_", 0) == 0)
                out.push_back(e.path().filename().string());
        return out;
    };
    ASSERT_TRUE(E2eWait([&] { return !recordings().empty(); }, 30000)) << s.Log();
    EXPECT_EQ(s.Capi("hangup " + call), "OK");
    ASSERT_TRUE(s.WaitLog("dialog ORVABOX Faxempfang finished", 30000)) << s.Log();
    EXPECT_TRUE(recordings().empty()) << recordings()[0];
}

}  // namespace

namespace {

// The demo's road for a fax machine that dials the fax number 2299 without announcing
// itself (a voice call): the demo's own rules (scripts/lib.sh) and rows give the call
// to the mailbox 2201; the machine's calling tone, which the line reports as the key
// 'X', moves it to the fax reception, the machine sends its page once the call is a
// fax call and then hangs up, as the README shows it with capisimctl.
struct FaxToneE2e : ::testing::Test {
    E2eServer s;
    std::string db, spool, faxIn;

    void SetUp() override
    {
        s.isdn = true;
        s.Create();
        db = s.f.root + "/orva.db";
        spool = s.f.root + "/mail.out/";
        faxIn = s.f.root + "/fax.in/";
        for (const std::string& d : {spool, faxIn, s.f.root + "/fax.out/"})
            fs::create_directories(d);
        std::string made = isdnline::MakeDataSource(s, db);
        ASSERT_TRUE(fs::exists(db)) << made;
        int rc = -1;
        std::string out = Shell("sqlite3 " + db + " < " ORVA_SOURCE_DIR "/scripts/demo-data.sql 2>&1", &rc);
        ASSERT_EQ(rc, 0) << out;
        std::string rules = Shell("bash -c 'source " ORVA_SOURCE_DIR "/scripts/lib.sh; orva_demo_rules'", &rc);
        ASSERT_EQ(rc, 0) << rules;
        ASSERT_NE(rules.find("target=2201=2299"), std::string::npos) << rules;
        ASSERT_TRUE(s.Start({}, {"+r"},
                            "[odbc]\ndsn=orva\n[smtp]\nonline=yes\noutpath=" + spool + "\n[spool]\nfax.in=" + faxIn +
                                "\nfax.out=" + s.f.root + "/fax.out/\n" + rules + "\n"))
            << s.Log();
    }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "---- orva.log ----\n%s\n---- simulator ----\n%s\n%s\n", s.Log().c_str(),
                    s.Capi("calls").c_str(), s.Capi("violations").c_str());
        s.Destroy();
        unsetenv("ODBCSYSINI");
        unsetenv("ODBCINI");
    }
    std::string Sql(const std::string& sql) { return isdnline::Sql(db, sql); }
};

TEST_F(FaxToneE2e, FaxMachineCallingTheMailboxIsMovedByItsToneAndItsPageStoredLoggedAndMailed)
{
    std::vector<PageBitmap> page = Pages(1);
    size_t n = 0;
    uint8_t* data = SffEncode(page.data(), 1, &n);
    BmpFree(&page[0]);
    ASSERT_NE(data, nullptr);
    std::string sff = E2eWriteFile(s.f.root + "/page.sff", std::string((const char*)data, n));
    free(data);

    std::string r = s.Capi("call calling=0309876 called=2299 faxid=FAR");
    ASSERT_EQ(r.rfind("OK call ", 0), 0u) << r;
    std::string call = std::to_string(atoi(r.c_str() + 8));
    ASSERT_TRUE(s.WaitLog("speech connect from 00309876 to 2299 (=> 2201): accepted", 20000)) << s.Log();
    ASSERT_TRUE(E2eWait([&] { return s.Capi("call? " + call).find(" n=N-ACT ") != std::string::npos; }, 20000))
        << s.Capi("call? " + call);
    // The machine as the README has it: its tone on the voice call, its page once the
    // call is a fax call, then it hangs up.
    EXPECT_EQ(s.Capi("fax " + call + " " + sff), "OK");
    EXPECT_TRUE(s.WaitLog("dialog ORVABOX Voicemail: fax tone detected", 20000)) << s.Log();
    ASSERT_TRUE(E2eWait([&] { return Sql("SELECT count(*) FROM logfile WHERE result LIKE 'Faxempfang%'") == "1"; },
                        60000))
        << s.Log();
    EXPECT_EQ(Sql("SELECT phone_remote || '|' || phone_local || '|' || result || '|' || rec_ext FROM logfile "
                  "WHERE result LIKE 'Faxempfang%'"),
              "00309876|2299|Faxempfang (1 Seite)|pdf");
    std::string stem = faxIn + Sql("SELECT record FROM logfile WHERE result LIKE 'Faxempfang%'");
    int rc = -1;
    std::string check = Shell("qpdf --check " + Quote(stem + ".pdf") + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << check;
    // Mailed to the owner of the fax number, with the fax attached.
    std::string mail;
    ASSERT_TRUE(E2eWait([&] {
        for (auto& e : fs::directory_iterator(spool)) {
            std::string text = testenv::ReadFile(e.path().string());
            if (e.path().extension() == ".out" && text.find("Content-Type: application/pdf") != std::string::npos)
                mail = text;
        }
        return !mail.empty();
    }, 20000)) << s.Log();
    EXPECT_NE(mail.find("To: <erika.muster@example.org>"), std::string::npos) << mail;
    // The machine cleared the call after its page (normal clearing from the network,
    // not a clearing of the server's), and both dialogs ended.
    EXPECT_TRUE(E2eWait([&] { return s.CapiField(atoi(call.c_str()), "ended") == "1"; }, 10000))
        << s.Capi("call? " + call);
    EXPECT_EQ(s.CapiField(atoi(call.c_str()), "reason"), "0x3490");
    EXPECT_TRUE(s.WaitLog("dialog ORVABOX Faxempfang finished", 30000)) << s.Log();
    EXPECT_TRUE(s.WaitLog("dialog ORVABOX Voicemail finished", 30000)) << s.Log();
    EXPECT_EQ(s.Capi("violations"), "OK 0");
    EXPECT_TRUE(E2eWait([&] { return s.Capi("pending") == "OK"; }, 2000)) << s.Capi("pending");
}

}  // namespace
