// The daily clean-up on a real SQLite data source, the job notification against a real
// HTTP server (Python's http.server on loopback), and fax to mail read back with
// Python's email package and tiffinfo.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "bitmap.h"
#include "testenv.h"
#include "mwtp/mwtpjob.h"
#include "platform.h"
#include "supportfixture.h"
#include "tiffpng.h"

extern char** environ;

using supporttest::FilesIn;
using supporttest::SupportTest;

namespace {

// Day number 17000. g_now is that day's start in seconds plus one hour, and nextCleanup holds day
// numbers of this kind.
const TimeValue kDay = 17000;
TimeValue g_now = kDay * 86400u + 3600;

// Installed through TimeSetNowHook, so the code under test reads the test's clock.
TimeValue HookNow()
{
    return g_now;
}

// Waits up to 15 s by default for a background effect.
bool WaitFor(const std::function<bool()>& pred, int ms = 15000)
{
    return testenv::Eventually(pred, ms);
}

// The complement of the creation time, so later times give smaller values. The rows inserted here
// carry no other time, so the clean-up's age check works from this value. For example, a time of 0
// gives "ffffffff".
std::string SortId(TimeValue created)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", ~created);
    return buf;
}

class ServicesTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        // g_now is reset because a test moves it forward a day.
        g_now = kDay * 86400u + 3600;
        TimeSetNowHook(HookNow);
        faxOutDir_ = dir_ + "fax.out/";
        mkdir(faxOutDir_.c_str(), 0700);
        // The sent-fax folder the clean-up expires files from.
        ProfileWritePath("spool", "fax.out", faxOutDir_.c_str());
        Exec("DELETE FROM copyout");
    }
    void Touch(const std::string& path) { testenv::WriteFile(path, "x"); }
    void AddLog(const char* record, const char* ext, TimeValue created)
    {
        std::string sid = SortId(created);
        Exec("INSERT INTO logfile (userid, sortid, record, rec_ext) VALUES ('u1', ?, ?, ?)",
             {sid.c_str(), record, ext});
    }
    std::string faxOutDir_;
};

// ---- clean-up ------------------------------------------------------------------------------

TEST_F(ServicesTest, CleanupExpiresOldFilesOncePerDay)
{
    SetConfig("nextCleanup", "17000");
    SetConfig("delInFaxDays", "10");
    SetConfig("delInMsgDays", "5");
    SetConfig("delOutFaxDays", "20");
    TimeValue old30 = g_now - 30 * 86400u, old7 = g_now - 7 * 86400u, young = g_now - 3600;
    // Received faxes: one past its ten days, one young.
    AddLog("oldfax", "pdf", old7 - 4 * 86400u);
    AddLog("newfax", "pdf", old7);
    for (const char* e : {".pdf", ".tif", ".sff", ".png"}) {
        Touch(faxDir_ + "oldfax" + e);
        Touch(faxDir_ + "newfax" + e);
    }
    // Voice messages: an mp3 message older than five days, a young wav one.
    AddLog("oldmsg", "mp3", old7);
    AddLog("newmsg", "wav", young);
    for (const char* e : {".pcm", ".mp3", ".wav"}) {
        Touch(recordDir_ + "oldmsg" + e);
        Touch(recordDir_ + "newmsg" + e);
    }
    // Marked for deletion, whatever its age; its record also names a received fax row.
    AddLog("gone", "todel", young);
    Touch(faxDir_ + "gone.pdf");
    Touch(recordDir_ + "gone.wav");
    // A record name that would climb out of the folder deletes nothing.
    AddLog("../escape", "todel", young);
    Touch(dir_ + "escape.pdf");
    // Sent faxes: one older than twenty days (its report stays), one young.
    for (auto [record, created] : {std::pair<const char*, TimeValue>{"sent_old", old30}, {"sent_new", young}}) {
        std::string sid = SortId(created);
        Exec("INSERT INTO copyout (userid, sortid, record) VALUES ('u1', ?, ?)", {sid.c_str(), record});
        for (const char* e : {".pdf", ".tif", ".png", ".report.pdf"})
            Touch(faxOutDir_ + record + e);
    }

    CleanupOldFiles(Rec());
    // After a run, nextCleanup points to the next day, so a second call on the same day does
    // nothing.
    EXPECT_EQ(Sql("SELECT value FROM config WHERE label = 'nextCleanup'"), "17001");
    // Expired and marked rows keep their record name but get rec_ext "del". "../escape" is marked
    // too, although dir_/escape.pdf outside the folder survives.
    EXPECT_EQ(Sql("SELECT record || ':' || rec_ext FROM logfile ORDER BY record"),
              "../escape:del\ngone:del\nnewfax:pdf\nnewmsg:wav\noldfax:del\noldmsg:del");
    // The expired sent row has its record replaced by "del".
    EXPECT_EQ(Sql("SELECT record FROM copyout ORDER BY record"), "del\nsent_new");
    EXPECT_EQ(FilesIn(faxDir_), (std::vector<std::string>{"newfax.pdf", "newfax.png", "newfax.sff", "newfax.tif"}));
    EXPECT_EQ(FilesIn(recordDir_), (std::vector<std::string>{"newmsg.mp3", "newmsg.pcm", "newmsg.wav"}));
    EXPECT_EQ(FilesIn(faxOutDir_),
              (std::vector<std::string>{"sent_new.pdf", "sent_new.png", "sent_new.report.pdf", "sent_new.tif",
                                        "sent_old.report.pdf"}));
    EXPECT_EQ(access((dir_ + "escape.pdf").c_str(), F_OK), 0);
    // 4 fax + 3 voice + 2 marked + 3 sent files; entries: two faxes/messages, two marked, one sent.
    EXPECT_NE(NewLog().find("database cleanup: 5 entries updated, 12 files deleted"), std::string::npos) << NewLog();

    // The same day again: nothing happens.
    AddLog("later", "todel", young);
    CleanupOldFiles(Rec());
    EXPECT_EQ(testenv::CountOf(NewLog(), "database cleanup:"), 1u);
    EXPECT_EQ(Sql("SELECT rec_ext FROM logfile WHERE record = 'later'"), "todel");
    // The next day it runs.
    g_now += 86400;
    CleanupOldFiles(Rec());
    EXPECT_EQ(Sql("SELECT rec_ext FROM logfile WHERE record = 'later'"), "del");
    EXPECT_EQ(Sql("SELECT value FROM config WHERE label = 'nextCleanup'"), "17002");
}

TEST_F(ServicesTest, CleanupWithoutADayNeverRuns)
{
    // An empty nextCleanup is never due: even a row marked for deletion stays, and no summary is
    // logged.
    SetConfig("nextCleanup", "");
    AddLog("gone", "todel", g_now);
    CleanupOldFiles(Rec());
    EXPECT_EQ(Sql("SELECT rec_ext FROM logfile WHERE record = 'gone'"), "todel");
    EXPECT_EQ(NewLog().find("database cleanup:"), std::string::npos);
}

// ---- job notification ----------------------------------------------------------------------

// Python's HTTP server on loopback answering with the given status codes in turn
// (200 when they run out); every request line and user agent goes into a file.
class WebServer {
public:
    // Creates the script, starts python3 found through PATH, and waits up to 60 s for the port
    // file. The script writes the port to a .tmp file and renames it, so the file is never read
    // half written. An empty codes string makes every answer 200.
    WebServer(const std::string& dir, const std::string& codes)
    {
        requests_ = dir + "requests.txt";
        std::string portFile = dir + "port";
        std::string script = dir + "web.py";
        // The server takes a port of its own and names it: a port picked here and bound
        // later could be taken by a parallel test in between.
        testenv::WriteFile(script, R"PY(
import http.server, os, sys
codes = [c for c in sys.argv[3].split(',') if c]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[2], 'a') as f:
            f.write(self.path + '\t' + self.headers.get('User-Agent', '') + '\t' +
                    str(self.headers.get('Authorization')) + '\n')
        code = int(codes.pop(0)) if codes else 200
        self.send_response(code)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(('127.0.0.1', 0), H)
with open(sys.argv[1] + '.tmp', 'w') as f:
    f.write(str(srv.server_port))
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
srv.serve_forever()
)PY");
        const char* argv[] = {"python3", script.c_str(), portFile.c_str(), requests_.c_str(), codes.c_str(), nullptr};
        posix_spawnp(&pid_, "python3", nullptr, nullptr, (char**)argv, environ);
        WaitFor([&] { return !testenv::ReadFile(portFile).empty(); }, 60000);
        port_ = atoi(testenv::ReadFile(portFile).c_str());
    }
    // Stops and reaps the server, so each case's port and process are gone when the object goes
    // out of scope.
    ~WebServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int Port() const { return port_; }
    // Splits the log into lines of path, user agent and Authorization header, separated by tabs. A
    // trailing newline adds no empty entry: "a\nb\n" yields exactly "a" and "b".
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> out;
        std::string text = testenv::ReadFile(requests_);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string requests_;
};

std::string HostName()
{
    char host[256] = "";
    // Passing one byte less than the buffer leaves the last byte zero, so the name is terminated
    // even if gethostname cuts it short.
    gethostname(host, sizeof host - 1);
    return host;
}

TEST_F(ServicesTest, NotificationAsksTheConfiguredServerWithAnEncodedQuery)
{
    WebServer web(dir_, "");
    SetConfig("notifyEnable", "yes");
    SetConfig("notifyServer", "127.0.0.1");
    SetConfig("notifyPort", std::to_string(web.Port()));
    SetConfig("notifyPath", "cgi-bin/x");
    // The owner is percent-encoded: space becomes %20, '&' becomes %26 and '=' becomes %3D. It
    // therefore stays one parameter instead of adding a second owner. The request sends no
    // Authorization header, which the script records as "None".
    NotifyJobActivity(Rec(), "u 1&owner=root");
    ASSERT_TRUE(WaitFor([&] { return web.Requests().size() == 1; })) << NewLog();
    std::string host = HostName();
    EXPECT_EQ(web.Requests()[0], "/cgi-bin/x?datasource=" + host +
                                     "&operation=eFullSyncDataSourceOwnerNoData&owner=u%201%26owner%3Droot"
                                     "\tORVABOX 3.0.15\tNone");
    EXPECT_NE(NewLog().find("job notification: http://127.0.0.1:" + std::to_string(web.Port()) + "/cgi-bin/x?"),
              std::string::npos)
        << NewLog();
    EXPECT_EQ(NewLog().find("error: job notification"), std::string::npos) << NewLog();
}

TEST_F(ServicesTest, NotificationAsksTwiceOnUnauthorizedThenLogs)
{
    struct Case {
        const char* codes;
        size_t requests;
        const char* error;  // nullptr: none
    } cases[] = {
        {"401,401", 2, "error: job notification: response status 401"},
        {"401,200", 2, nullptr},
        {"500", 1, "error: job notification: response status 500"},
    };
    SetConfig("notifyEnable", "yes");
    SetConfig("notifyServer", "");  // the default host
    for (const Case& c : cases) {
        size_t mark = NewLog().size();
        // Each case gets its own folder and server, so their request files and ports do not mix.
        std::string dir = dir_ + "web" + c.codes + "/";
        mkdir(dir.c_str(), 0700);
        WebServer web(dir, c.codes);
        SetConfig("notifyPort", std::to_string(web.Port()));
        NotifyJobActivity(Rec(), "u1");
        std::string done = "job notification: http://127.0.0.1:" + std::to_string(web.Port());
        ASSERT_TRUE(WaitFor([&] { return web.Requests().size() == c.requests; })) << c.codes;
        if (c.error) {
            EXPECT_TRUE(WaitFor([&] { return NewLog().find(c.error, mark) != std::string::npos; })) << c.codes;
        }
        // No further request follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(web.Requests().size(), c.requests) << c.codes;
        if (!c.error) {
            EXPECT_EQ(NewLog().find("error: job notification", mark), std::string::npos) << c.codes << NewLog();
        }
    }
}

TEST_F(ServicesTest, NotificationRefusesWhatItCannotSendWhole)
{
    SetConfig("notifyEnable", "yes");
    SetConfig("notifyPort", "");
    // An empty port means 80 (the request itself may fail: only its target is looked at).
    NotifyJobActivity(Rec(), "u1");
    // The default path is cgi-bin/activity, and the query starts with datasource.
    EXPECT_TRUE(WaitFor([&] { return NewLog().find("job notification: http://127.0.0.1:80/cgi-bin/activity?datasource=") !=
                                     std::string::npos; }))
        << NewLog();
    // A query that does not fit is refused, not cut to another owner.
    std::string longOwner(120, 'a');
    NotifyJobActivity(Rec(), longOwner.c_str());
    EXPECT_NE(NewLog().find("error: job notification: request too long"), std::string::npos) << NewLog();
    // No part of the 120-character owner reaches the log.
    EXPECT_EQ(NewLog().find("owner=aaaa"), std::string::npos);
    // A host text that names more than a host is not asked.
    size_t mark = NewLog().size();
    SetConfig("notifyServer", "evil.example@127.0.0.1");
    NotifyJobActivity(Rec(), "u1");
    // The test waits only for the log line naming WinHttpConnect, which the code writes for this
    // host text.
    EXPECT_TRUE(WaitFor([&] { return NewLog().find("WinHttpConnect(", mark) != std::string::npos; })) << NewLog();
    // Switched off: nothing at all.
    mark = NewLog().size();
    SetConfig("notifyEnable", "no");
    NotifyJobActivity(Rec(), "u1");
    EXPECT_EQ(NewLog().find("job notification", mark), std::string::npos);
}

// ---- fax to mail ---------------------------------------------------------------------------

std::vector<uint8_t> TiffDocument(const std::string& dir, int pages)
{
    // Builds each page as 1728 by 1100 white, with a black bar from x 200 to 899 and y 300 to 399.
    // The TIFF is written to a temporary file in dir, read back as bytes, and deleted.
    std::vector<PageBitmap> p((size_t)pages);
    for (int i = 0; i < pages; i++) {
        BmpInit(&p[(size_t)i], 1728, 1100, BMP_WHITE);
        for (int y = 300; y < 400; y++)
            for (int x = 200; x < 900; x++)
                BmpSetPixel(&p[(size_t)i], x, y, BMP_BLACK);
        p[(size_t)i].colorKind = 0;
    }
    std::string path = dir + "doc.tif";
    EXPECT_TRUE(TiffWritePages(path.c_str(), p.data(), pages));
    for (auto& page : p)
        BmpFree(&page);
    std::vector<uint8_t> data = testenv::ReadBytes(path);
    unlink(path.c_str());
    return data;
}

class FaxMailTest : public ServicesTest {
protected:
    void SetUp() override
    {
        ServicesTest::SetUp();
        job_ = {};
        job_.version = 32;
        // job_.body points into doc_, so doc_ must live as long as job_ is used.
        doc_ = TiffDocument(dir_, 2);
        job_.body = doc_.data();
        job_.bodyLength = (uint32_t)doc_.size();
        // The sender name and sender id form the default subject "Internet-Fax ACME +49 30 1".
        snprintf(job_.fromName, sizeof job_.fromName, "ACME");
        snprintf(job_.tsid, sizeof job_.tsid, "+49 30 1");
        tmp_ = PlatformTempFolder();
        // A snapshot of the temporary folder, so each test can check that FaxToMail leaves nothing
        // in it.
        tmpBefore_ = FilesIn(tmp_);
    }
    void Local(const char* label, const char* value)
    {
        // Per-user settings for u1 with contactid '*', read by FaxToMail.
        Exec("INSERT INTO config_local (userid, contactid, label, value) VALUES ('u1', '*', ?, ?)", {label, value});
    }
    MwtpJob job_;
    std::vector<uint8_t> doc_;
    std::string tmp_;
    std::vector<std::string> tmpBefore_;
};

TEST_F(FaxMailTest, JobGoesOutAsMailWithAStampedTiff)
{
    Local("f2mDomain", "fax.example");
    Local("f2mFrom", "gateway@example.org\r\nBcc: x@evil");
    // The target's non-digits (and a header it tries to add) never reach the address.
    ASSERT_EQ(FaxToMail(Rec(), "u1", "0 30/12-34\r\nBcc: x@evil", &job_), 1) << NewLog();
    auto files = fs_.MailFiles();
    ASSERT_EQ(files.size(), 1u);
    auto m = ParseMail(files[0]);
    // Only the digits of the target are kept: "0 30/12-34" becomes 0301234. The "Bcc" text after
    // the CRLF adds nothing either.
    EXPECT_EQ(m["to"], "0301234@fax.example");
    EXPECT_EQ(m["subject"], "Internet-Fax ACME +49 30 1");
    EXPECT_EQ(m["text/html"], "Bilddaten im Anhang\n");
    std::string head = testenv::ReadFile(files[0]);
    EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos);
    EXPECT_NE(m["tree"].find("multipart/mixed(text/html,image/tiff"), std::string::npos) << m["tree"];
    // The attachment is a two-page TIFF that tiffinfo reads without complaint.
    std::string parsed = dir_ + "parsed/";
    // The test expects exactly one file in parsed/ after the mail is parsed: the TIFF attachment.
    auto names = FilesIn(parsed);
    ASSERT_EQ(names.size(), 1u) << m["files"];
    int rc = -1;
    std::string info = testenv::Shell("tiffinfo '" + parsed + names[0] + "' 2>&1", &rc);
    EXPECT_EQ(rc, 0) << info;
    EXPECT_EQ(testenv::CountOf(info, "Image Width: 1728"), 2u) << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    // No temporary file stays behind.
    EXPECT_EQ(FilesIn(tmp_), tmpBefore_);
}

TEST_F(FaxMailTest, SubjectAndSenderIdFromTheUserSettings)
{
    Local("f2mDomain", "fax.example");
    Local("f2mFrom", "gateway@example.org");
    Local("f2mSubject", "Fax von uns");
    // With the job's sender id cleared, f2mTSID applies. f2mSubject replaces the default subject.
    job_.tsid[0] = 0;
    Local("f2mTSID", "USER TSID");
    ASSERT_EQ(FaxToMail(Rec(), "u1", "0301234", &job_), 1) << NewLog();
    auto m = ParseMail(fs_.MailFiles().at(0));
    EXPECT_EQ(m["subject"], "Fax von uns");
}

TEST_F(FaxMailTest, FailuresAreLoggedAndLeaveNothing)
{
    struct Case {
        const char* name;
        bool domain, from;
        std::vector<uint8_t> body;
        const char* log;
    } cases[] = {
        {"no domain", false, true, doc_, "Mailbox: error: receiving domain for fax2mail not set"},
        {"no sender", true, false, doc_, "Mailbox: error: sender for fax2mail not set"},
        {"corrupt tiff", true, true, std::vector<uint8_t>{'I', 'I', 42, 0, 1, 2, 3, 4, 5, 6},
         "Mailbox: error: can't create temporary tiff file"},
        {"pdf without rasteriser", true, true, std::vector<uint8_t>{'%', 'P', 'D', 'F', '-', '1', '.', '4'},
         "Mailbox: error: can't create temporary tiff file"},
        {"empty body", true, true, {}, "Mailbox: error: can't create temporary tiff file"},
    };
    for (Case& c : cases) {
        // Settings are cleared for each case, so only the ones the case asks for are present.
        Exec("DELETE FROM config_local");
        if (c.domain)
            Local("f2mDomain", "fax.example");
        if (c.from)
            Local("f2mFrom", "gateway@example.org");
        MwtpJob job = job_;
        // An empty body is passed as a null pointer with length 0.
        job.body = c.body.empty() ? nullptr : c.body.data();
        job.bodyLength = (uint32_t)c.body.size();
        size_t mark = NewLog().size();
        EXPECT_EQ(FaxToMail(Rec(), "u1", "0301234", &job), 0) << c.name;
        EXPECT_NE(NewLog().find(c.log, mark), std::string::npos) << c.name << NewLog();
        EXPECT_TRUE(fs_.MailFiles().empty()) << c.name;
        // Every failure path must also remove its temporary files.
        EXPECT_EQ(FilesIn(tmp_), tmpBefore_) << c.name;
    }
}

}  // namespace
