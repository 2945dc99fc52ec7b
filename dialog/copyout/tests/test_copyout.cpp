// The fax sending plug-in on a fake server table: a real SQLite data source, the real
// fax module for conversions and reports, the real mail writer; the line (SendFax) is
// scripted. Stored files are checked with qpdf, tiffinfo and pngcheck.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "bitmap.h"
#include "checksum.h"
#include "copyouttest.h"
#include "dbstatements.h"
#include "fax.h"
#include "mwtp/mwtpjob.h"
#include "platform.h"
#include "queueclaim.h"
#include "report.h"
#include "smalldisk.h"
#include "supportfixture.h"
#include "tiffpng.h"

using supporttest::FilesIn;
using supporttest::SupportTest;

extern "C" const char* GetInfo(int32_t* flags);
extern "C" int32_t Start(DialogRecord* rec);

namespace {

void NoSleep(int) {}

// Waits up to ms for pred() to hold, polling every 10 ms.
template <class F>
bool WaitUntil(F pred, int ms)
{
    for (int waited = 0; !pred(); waited += 10) {
        if (waited >= ms)
            return false;
        usleep(10000);
    }
    return true;
}

std::vector<uint8_t> TiffDocument(const std::string& dir, int pages)
{
    std::vector<PageBitmap> p((size_t)pages);
    for (int i = 0; i < pages; i++) {
        BmpInit(&p[(size_t)i], 1728, 1100, BMP_WHITE);
        for (int y = 300; y < 400; y++)
            for (int x = 200 + 40 * i; x < 900; x++)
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

struct Line {
    int ok = 1;
    uint32_t reason = 0x3490;
};

class CopyoutTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        CopyoutSetSleep(NoSleep);
        fs_.AllowQuietSlots();
        snprintf(Rec()->name, sizeof Rec()->name, "Fax");
        faxOut_ = dir_ + "fax.out/";
        mkdir(faxOut_.c_str(), 0700);
        ProfileWritePath("spool", "fax.out", faxOut_.c_str());
        Exec("DELETE FROM copyout");
        Exec("DELETE FROM outtray");
        Exec("DELETE FROM outtray_claim");
        SetConfig("number_prefix", "0");
        SetConfig("number_cc_prefix", "00");
        SetConfig("nextCleanup", "");
        AddAccount("u1", "Anna Alt", "anna", "Geheim", "yes");
        AddAccount("u2", "Bert Bau", "bert", "pw2", "no");
        doc_ = TiffDocument(dir_, 2);
        Job(16);
        fs_.h.FaxConvert = FaxConvert;
        fs_.h.FaxReportPdf = FaxReportPdf;
        fs_.h.SendFax = [this](DialogRecord* rec, const char* number, int restrict, MwtpJob* job) {
            dialled_.push_back(number);
            EXPECT_EQ(restrict, 0);
            EXPECT_EQ(job, Rec()->job);
            // The line gets a document it can carry.
            EXPECT_EQ(FaxDataKind(job->body), FAXKIND_SFF);
            rec->connections[0].endReason = line_.reason;
            return line_.ok;
        };
    }
    void TearDown() override
    {
        CopyoutSetSleep(nullptr);
        SupportTest::TearDown();
    }
    void AddAccount(const char* userid, const char* name, const char* user, const char* pass, const char* ext)
    {
        Exec("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, allow_special, "
             "allow_abroad) VALUES (?, ?, ?, ?, ?, 'no', 'no', 'no')",
             {userid, name, user, pass, ext});
    }
    // A fresh job from user anna with the TIFF document.
    void Job(uint32_t version)
    {
        body_ = doc_;
        job_ = {};
        job_.version = version;
        job_.body = body_.empty() ? nullptr : malloc(body_.size());
        if (job_.body)
            memcpy(job_.body, body_.data(), body_.size());
        job_.bodyLength = (uint32_t)body_.size();
        job_.authType = 1;
        snprintf(job_.user, sizeof job_.user, "anna");
        snprintf(job_.pass, sizeof job_.pass, "geheim");
        snprintf(job_.to, sizeof job_.to, "030 / 12-34");
        snprintf(job_.from, sizeof job_.from, "0309999");
        snprintf(job_.email, sizeof job_.email, "anna@example.org");
        job_.peerIPv4 = htonl(0x7F000001);
        job_.peer.family = 1;
        memcpy(job_.peer.address, &job_.peerIPv4, 4);
        Rec()->job = &job_;
    }
    void SetBody(const std::vector<uint8_t>& body)
    {
        free(job_.body);
        job_.body = body.empty() ? nullptr : malloc(body.size());
        if (job_.body)
            memcpy(job_.body, body.data(), body.size());
        job_.bodyLength = (uint32_t)body.size();
    }
    int Run()
    {
        Start(Rec());
        return MwtpJobGetStatus(&job_);
    }
    std::string Tool(const std::string& cmd)
    {
        int rc = -1;
        std::string out = testenv::Shell(cmd + " 2>&1", &rc);
        return rc == 0 ? "ok" : out;
    }
    void FreeJob()
    {
        free(job_.body);
        free(job_.replyBody);
        job_.body = job_.replyBody = nullptr;
    }
    ~CopyoutTest() override { FreeJob(); }

    std::string faxOut_;
    std::vector<uint8_t> doc_, body_;
    MwtpJob job_{};
    Line line_;
    std::vector<std::string> dialled_;
};

TEST(CopyoutPlugin, ExportsFlagWordAndStatusTable)
{
    std::string path = std::string(ORVA_STAGE_DIR) + "/copyout.obd";
    std::string out = testenv::Shell("nm -D --defined-only '" + path + "' | awk '$2 ~ /[TWDBR]/ {print $3}' | sort");
    EXPECT_EQ(out, "GetInfo\nStart\nStartRequest\n");
    int32_t flags = 0;
    EXPECT_STREQ(GetInfo(&flags), "ORVABOX Faxversand");
    EXPECT_EQ((uint32_t)flags, 0x00304612u);
    struct {
        uint32_t reason;
        int status;
    } table[] = {{0, 606},      {0x3400, 606}, {0x3480, 606}, {0x349F, 606}, {0x3481, 604}, {0x349C, 604},
                 {0x3483, 609}, {0x3490, 603}, {0x3492, 603}, {0x3493, 603}, {0x3491, 602}, {0x34A2, 601},
                 {0x34AC, 503}, {0x3301, 600}, {0x34E4, 600}};
    for (auto& row : table)
        EXPECT_EQ(MapFaxErrorToStatus(row.reason), row.status) << std::hex << row.reason;
}

TEST_F(CopyoutTest, SentFaxIsStoredReportedLoggedAndMailed)
{
    Rec()->started = TimeNow() - 30;
    snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "client-pc");
    EXPECT_EQ(Run(), 200) << NewLog();
    // The number went through the check as the line dials it.
    EXPECT_EQ(dialled_, std::vector<std::string>{"0301234"});
    auto files = FilesIn(faxOut_);
    ASSERT_EQ(files.size(), 4u) << NewLog();
    std::string stem = faxOut_ + files[0].substr(0, files[0].find('.'));
    EXPECT_EQ(files[0].rfind("fax_", 0), 0u);
    EXPECT_NE(files[0].find("_(0301234)"), std::string::npos);
    EXPECT_EQ(Tool("qpdf --check '" + stem + ".pdf'"), "ok");
    EXPECT_EQ(Tool("qpdf --check '" + stem + ".report.pdf'"), "ok");
    EXPECT_EQ(Tool("tiffinfo '" + stem + ".tif'"), "ok");
    EXPECT_EQ(Tool("pngcheck '" + stem + ".png'"), "ok");
    EXPECT_EQ(Sql("SELECT userid || '|' || client || '|' || account || '|' || phone_remote || '|' || "
                  "(record = '" + files[0].substr(0, files[0].find('.')) + "') || '|' || IFNULL(status, '-') "
                  "FROM copyout"),
              "u1|client-pc|Anna Alt|0301234|1|-");
    auto mails = fs_.MailFiles();
    ASSERT_EQ(mails.size(), 1u);
    auto m = ParseMail(mails[0]);
    EXPECT_EQ(m["to"], "anna@example.org");
    EXPECT_EQ(m["subject"], "Fax versandt an 0301234");
    EXPECT_EQ(testenv::CountOf(m["files"], ".pdf:"), 2u) << m["files"];  // the fax and its report
    EXPECT_NE(m["files"].find(".tif:"), std::string::npos) << m["files"];
    EXPECT_NE(NewLog().find("Fax: fax send OK (to 0301234)"), std::string::npos) << NewLog();
    EXPECT_EQ(NewLog().find("geheim"), std::string::npos);
}

TEST_F(CopyoutTest, LoginMatrix)
{
    struct Case {
        const char* name;
        uint32_t version, authType, options;
        const char *user, *pass;
        int status;
        const char* log;
    } cases[] = {
        {"old client, password any case", 16, 0, 0, "anna", "GEHEIM", 200, "fax send OK"},
        {"wrong password", 16, 0, 0, "anna", "falsch", 401, "Fax: wrong password"},
        {"unknown user", 32, 1, 0, "nobody", "x", 401, "Fax: user <nobody> not found"},
        {"empty password", 32, 1, 0, "anna", "", 401, "Fax: wrong password"},
        {"queue job by user id", 32, 1, MWTP_OPT_INTERNAL, "u9", "", 403, "Fax: userid <u9> not found"},
        {"windows account without directory", 32, 2, 0, "", "", 403, "Fax: IWA login not possible, enable AD"},
        {"unknown type", 32, 7, 0, "anna", "geheim", 403, "Fax: authentication type not understood"},
        // An account without a login name or without a password takes no password login.
        {"empty name and password", 32, 1, 0, "", "", 401, "Fax: user <> not found"},
        {"old client, empty name", 16, 0, 0, "", "", 401, "Fax: user <> not found"},
        {"account without password", 32, 1, 0, "carl", "", 401, "Fax: wrong password"},
    };
    AddAccount("u3", "Namenlos", "", "", "yes");
    AddAccount("u4", "Carl Ohne", "carl", "", "yes");
    for (const Case& c : cases) {
        Exec("DELETE FROM copyout");
        Job(c.version);
        job_.authType = c.authType;
        job_.options = c.options;
        snprintf(job_.user, sizeof job_.user, "%s", c.user);
        snprintf(job_.pass, sizeof job_.pass, "%s", c.pass);
        size_t mark = NewLog().size();
        dialled_.clear();
        EXPECT_EQ(Run(), c.status) << c.name;
        // Only a password checked and taken frees the peer from the login guard's waits.
        EXPECT_EQ(MwtpJobPasswordWasAccepted(&job_) != 0, c.status == 200) << c.name;
        EXPECT_NE(NewLog().find(c.log, mark), std::string::npos) << c.name << NewLog().substr(mark);
        if (c.status != 200) {
            EXPECT_TRUE(dialled_.empty()) << c.name;
            EXPECT_EQ(Sql("SELECT COUNT(*) FROM copyout"), "0") << c.name;
        }
        FreeJob();
    }
    // A stored password longer than its field matches no login, not even the empty one.
    Exec("UPDATE account SET dbpassword = 'a-password-much-too-long' WHERE userid = 'u1'");
    Job(16);
    job_.pass[0] = 0;
    EXPECT_EQ(Run(), 401);
}

// The first 15 hexadecimal digits of the MD5 digest of a password: what the SMTP
// server hands on in place of the password of a mail to fax.
std::string PassDigest(const char* password)
{
    char hex[16];
    Md5ShortHex(hex, password, strlen(password));
    return hex;
}

TEST_F(CopyoutTest, MailJobLogsInWithTheDigestOfTheStoredPassword)
{
    AddAccount("u4", "Carl Ohne", "carl", "", "yes");
    AddAccount("u5", "Dora Dix", "dora", PassDigest("x").c_str(), "yes");
    struct Case {
        const char* name;
        int32_t connection;
        const char *user, *pass;
        std::string sent;
        int status;
    } cases[] = {
        {"mail to fax, plain stored password", 0x30007, "anna", "", PassDigest("Geheim"), 200},
        {"mail to fax, the digest stored as the password", 0x30007, "dora", "", PassDigest("x"), 200},
        {"mail to fax, another password", 0x30007, "anna", "", PassDigest("falsch"), 401},
        {"mail to fax, account without password", 0x30007, "carl", "", PassDigest(""), 401},
        // Elsewhere the digest is no password.
        {"network job with the digest", 0x10000, "anna", "", PassDigest("Geheim"), 401},
    };
    for (const Case& c : cases) {
        Job(32);
        Rec()->connections[0].handle = c.connection;
        snprintf(job_.user, sizeof job_.user, "%s", c.user);
        snprintf(job_.pass, sizeof job_.pass, "%s", c.sent.c_str());
        dialled_.clear();
        EXPECT_EQ(Run(), c.status) << c.name;
        EXPECT_EQ(dialled_.size(), c.status == 200 ? 1u : 0u) << c.name;
        FreeJob();
    }
    Rec()->connections[0].handle = -1;
    EXPECT_EQ(NewLog().find(PassDigest("Geheim")), std::string::npos);
}

TEST_F(CopyoutTest, NumbersOutsideThePermissionsAreNeverDialled)
{
    // Bert may dial internal numbers only; the separators do not hide the prefix, and a
    // '+' is the international prefix behind the outside line.
    struct Case {
        const char* to;
        int status;
        const char* dial;
    } cases[] = {{"0 30 1234", 403, "0301234"},
                 {"(0)301234", 403, "0301234"},
                 {"+0301234", 403, "0000301234"},
                 {"+4420123456", 403, "0004420123456"},
                 {"*21*0004420#", 403, "*21*0004420#"},
                 {"123", 200, "123"}};
    for (const Case& c : cases) {
        Job(16);
        snprintf(job_.user, sizeof job_.user, "bert");
        snprintf(job_.pass, sizeof job_.pass, "pw2");
        snprintf(job_.to, sizeof job_.to, "%s", c.to);
        dialled_.clear();
        size_t mark = NewLog().size();
        EXPECT_EQ(Run(), c.status) << c.to;
        if (c.status == 403) {
            EXPECT_TRUE(dialled_.empty()) << c.to;
            EXPECT_NE(NewLog().find(std::string("Fax: target number <") + c.dial + "> is forbidden", mark),
                      std::string::npos)
                << c.to;
        } else {
            EXPECT_EQ(dialled_, std::vector<std::string>{c.to}) << c.to;
        }
        FreeJob();
    }
}

TEST_F(CopyoutTest, FailedSendMapsTheReasonAndMailsAsTheOptionsAsk)
{
    struct Case {
        uint32_t version, options, reason;
        int status;
        bool mail;
    } cases[] = {
        {16, 0, 0x3491, 602, true},           // an old client always hears of it
        {32, 0x04, 0x3490, 603, true},        // every failure
        {32, 0x44, 0x3490, 603, false},       // only the last try
        {32, 0x02, 0x3481, 604, false},       // only success
        {32, 0, 0x3301, 600, true},
    };
    line_.ok = 0;
    for (const Case& c : cases) {
        for (const std::string& f : fs_.MailFiles())
            unlink(f.c_str());
        Job(c.version);
        job_.options = c.options;
        line_.reason = c.reason;
        EXPECT_EQ(Run(), c.status) << std::hex << c.reason;
        EXPECT_EQ(fs_.MailFiles().size(), c.mail ? 1u : 0u) << std::hex << c.options;
        if (c.mail) {
            auto m = ParseMail(fs_.MailFiles()[0]);
            EXPECT_EQ(m["subject"], "Fax nicht versandt an 0301234");
        }
        // Only a last try stores the fax; none of these was one.
        EXPECT_TRUE(FilesIn(faxOut_).empty());
        FreeJob();
    }
    // Nothing of the failures' temporary conversions stays behind.
    EXPECT_TRUE(FilesIn(PlatformTempFolder()).empty()) << testing::PrintToString(FilesIn(PlatformTempFolder()));
}

TEST_F(CopyoutTest, UnreadableDocumentsEndBeforeDialling)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
    } cases[] = {
        {"corrupt tiff", {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 1, 2, 3}},
        {"corrupt pdf", {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x'}},
        {"empty body", {}},
        {"not a document", {'h', 'e', 'l', 'l', 'o'}},
    };
    for (const Case& c : cases) {
        Job(16);
        SetBody(c.body);
        dialled_.clear();
        size_t mark = NewLog().size();
        EXPECT_EQ(Run(), 611) << c.name;
        EXPECT_TRUE(dialled_.empty()) << c.name;
        EXPECT_NE(NewLog().find("Fax: error: fax ", mark), std::string::npos) << c.name << NewLog().substr(mark);
        EXPECT_TRUE(FilesIn(faxOut_).empty()) << c.name;
        FreeJob();
    }
    EXPECT_TRUE(FilesIn(PlatformTempFolder()).empty());
}

TEST_F(CopyoutTest, InfoTargetLogsTheJobWithoutPassword)
{
    Job(32);
    snprintf(job_.to, sizeof job_.to, "INFO");
    snprintf(job_.jobGuid, sizeof job_.jobGuid, "{guid-1}");
    job_.options = 0x22;
    EXPECT_EQ(Run(), 200);
    std::string log = NewLog();
    for (const char* line : {"Fax: request packet info:", "#version: 20", "#user: anna", "#ip: 127.0.0.1",
                             "#options: 0x00000022", "#guid: {guid-1}", "#target id: INFO", "#RepeatMax: 0",
                             "#iwa_domain: "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("geheim"), std::string::npos);
    EXPECT_TRUE(dialled_.empty());
    EXPECT_FALSE(MwtpJobPasswordWasAccepted(&job_));  // answered before any login
    // A version-16 job: no options, GUID or names.
    size_t mark = NewLog().size();
    FreeJob();
    Job(16);
    snprintf(job_.to, sizeof job_.to, "99999");
    EXPECT_EQ(Run(), 200);
    EXPECT_EQ(NewLog().find("#options", mark), std::string::npos);
    EXPECT_EQ(NewLog().find("#guid", mark), std::string::npos);
}

TEST_F(CopyoutTest, SimulatedTargetNeitherDialsNorStores)
{
    int ok = 0, busy = 0;
    for (int i = 0; i < 40; i++) {
        Job(16);
        snprintf(job_.to, sizeof job_.to, "TEST123");
        // A number nobody may dial: the simulation is not checked against permissions.
        snprintf(job_.user, sizeof job_.user, "bert");
        snprintf(job_.pass, sizeof job_.pass, "pw2");
        int st = Run();
        ok += st == 200;
        busy += st == 602;
        FreeJob();
    }
    EXPECT_EQ(ok + busy, 40);
    EXPECT_TRUE(dialled_.empty());
    EXPECT_TRUE(FilesIn(faxOut_).empty());
    EXPECT_TRUE(fs_.MailFiles().empty());
}

TEST_F(CopyoutTest, FaxToMailUserSendsThroughTheMailGateway)
{
    Exec("INSERT INTO config_local (userid, contactid, label, value) VALUES ('u1', '*', 'f2mEnabled', 'yes'), "
         "('u1', '*', 'f2mDomain', 'fax.example'), ('u1', '*', 'f2mFrom', 'gw@example.org')");
    Job(32);
    job_.options = 0x02;
    EXPECT_EQ(Run(), 220) << NewLog();
    EXPECT_TRUE(dialled_.empty());
    EXPECT_NE(NewLog().find("Fax: fax queued to mail service (to 0301234)"), std::string::npos);
    auto mails = fs_.MailFiles();
    ASSERT_EQ(mails.size(), 2u);  // the fax mail and the sender's notification
    std::set<std::string> to;
    for (auto& f : mails)
        to.insert(ParseMail(f)["to"]);
    EXPECT_EQ(to, (std::set<std::string>{"0301234@fax.example", "anna@example.org"}));
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM copyout"), "1");
    FreeJob();
    // Without a sender address the gateway path fails.
    Exec("DELETE FROM config_local WHERE label = 'f2mFrom'");
    Job(32);
    EXPECT_EQ(Run(), 609);
    EXPECT_NE(NewLog().find("Fax: fax queueing to mail service failed (to 0301234)"), std::string::npos);
}

// ---- the queue ------------------------------------------------------------------------------

// A conversion cut off by a kill left its temporary file in fax.out: the first job
// after the start removes it. A temporary file changed lately may be one another
// server sharing the folder is writing, and stays; later jobs leave the folder alone.
TEST_F(CopyoutTest, FirstJobAfterAStartRemovesUnfinishedFilesOfAnEarlierRun)
{
    time_t now = time(nullptr);
    // A received fax's conversion leaves the same kind of file in fax.in.
    std::string faxIn = dir_ + "fax.in/";
    mkdir(faxIn.c_str(), 0700);
    ProfileWritePath("spool", "fax.in", faxIn.c_str());
    auto make = [&](const std::string& name, int minutesAgo, const std::string& folder = "") {
        std::string path = (folder.empty() ? faxOut_ : folder) + name;
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("%PDF-1.4 cut off", f);
        fclose(f);
        timespec t[2] = {{now - minutesAgo * 60, 0}, {now - minutesAgo * 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    };
    make("0b1e.pdf.part4711-0", 60);
    make("0b1e.tif.part4711-1", 60);
    make("1c2d.pdf.part815-3", 1);
    make("2e3f.pdf", 60);
    make("94dbdc4f_2201_00125487.tmp.pdf.part4711-2", 60, faxIn);
    make("94dbdc4f_2201_00125488.pdf", 60, faxIn);
    snprintf(job_.to, sizeof job_.to, "info");
    Rec()->flags = DLGF_FIRSTRUN;
    EXPECT_EQ(Run(), 200);
    EXPECT_EQ(FilesIn(faxOut_), (std::vector<std::string>{"1c2d.pdf.part815-3", "2e3f.pdf"}));
    EXPECT_EQ(FilesIn(faxIn), (std::vector<std::string>{"94dbdc4f_2201_00125488.pdf"}));
    EXPECT_NE(NewLog().find("Fax: unfinished file '0b1e.tif.part4711-1' of an earlier run removed"),
              std::string::npos)
        << NewLog();

    make("3a4b.pdf.part4711-2", 60);
    Rec()->flags = 0;
    EXPECT_EQ(Run(), 200);
    EXPECT_EQ(FilesIn(faxOut_).size(), 3u);
}

class CopyoutQueueTest : public CopyoutTest {
protected:
    // A client's job asking to be queued.
    void Queued(const char* guid, uint32_t repeatMax = 3)
    {
        Job(32);
        job_.options = MWTP_OPT_QUEUE | MWTP_OPT_MAIL_FINAL_FAIL | MWTP_OPT_MAIL_EVERY_FAIL;
        snprintf(job_.jobGuid, sizeof job_.jobGuid, "%s", guid);
        job_.repeatMax = repeatMax;
        job_.repeatAfter = 5;
        snprintf(job_.toName, sizeof job_.toName, "Firma X");
    }
    // The job the queue hands back for a row.
    void Internal(const char* guid)
    {
        Internal(guid, Sql("SELECT target FROM outtray WHERE guid = '" + std::string(guid) + "'"),
                 (uint32_t)atoi(Sql("SELECT repeat_max FROM outtray").c_str()),
                 (uint32_t)atoi(Sql("SELECT repeat_count FROM outtray").c_str()));
    }
    void Internal(const char* guid, const std::string& to, uint32_t repeatMax, uint32_t repeatCount)
    {
        FreeJob();
        job_ = {};
        job_.version = 32;
        job_.authType = 1;
        job_.options = MWTP_OPT_QUEUE | MWTP_OPT_MAIL_FINAL_FAIL | MWTP_OPT_MAIL_EVERY_FAIL | MWTP_OPT_INTERNAL |
                       MWTP_OPT_INTERNAL_MARK;
        snprintf(job_.user, sizeof job_.user, "u1");
        snprintf(job_.jobGuid, sizeof job_.jobGuid, "%s", guid);
        snprintf(job_.to, sizeof job_.to, "%s", to.c_str());
        snprintf(job_.email, sizeof job_.email, "anna@example.org");
        job_.repeatMax = repeatMax;
        job_.repeatAfter = 5;
        job_.repeatCount = repeatCount;
        Rec()->job = &job_;
    }
    // The owner cancels the row from another dialog (as while a try runs); its status.
    int CancelFromAnotherDialog(const char* guid)
    {
        MwtpJob c{};
        c.version = 32;
        c.authType = 1;
        c.options = MWTP_OPT_QUEUE | MWTP_OPT_CANCEL;
        snprintf(c.user, sizeof c.user, "anna");
        snprintf(c.pass, sizeof c.pass, "geheim");
        snprintf(c.jobGuid, sizeof c.jobGuid, "%s", guid);
        snprintf(c.to, sizeof c.to, "0301234");
        MwtpJob* running = Rec()->job;
        Rec()->job = &c;
        Start(Rec());
        Rec()->job = running;
        free(c.body);
        free(c.replyBody);
        return MwtpJobGetStatus(&c);
    }
    std::vector<std::string> Subjects()
    {
        std::vector<std::string> out;
        for (const std::string& f : fs_.MailFiles())
            out.push_back(ParseMail(f)["subject"]);
        return out;
    }
    std::string Row(const char* guid)
    {
        return Sql("SELECT status || '|' || repeat_count || '|' || IFNULL(nexttry, 'NULL') FROM outtray WHERE guid = '" +
                   std::string(guid) + "'");
    }
};

TEST_F(CopyoutQueueTest, QueuedJobIsStoredThenAnsweredWithItsStatus)
{
    Queued("{g1}");
    EXPECT_EQ(Run(), 210) << NewLog();
    EXPECT_TRUE(dialled_.empty());
    EXPECT_NE(NewLog().find("Fax: fax to Firma X (0301234) queued for sending"), std::string::npos);
    std::string file = Sql("SELECT filename FROM outtray WHERE guid = '{g1}'");
    EXPECT_EQ(file.size(), 36u) << file;
    EXPECT_EQ(FilesIn(faxOut_), (std::vector<std::string>{file + ".pdf", file + ".png", file + ".tif"}));
    EXPECT_EQ(Sql("SELECT status || '|' || options || '|' || numpages || '|' || target || '|' || userid || '|' || "
                  "clientip || '|' || repeat_count || '|' || repeat_max || '|' || IFNULL(nexttry, 'NULL') "
                  "FROM outtray"),
              "0|100|2|0301234|u1|127.0.0.1|0|3|NULL");
    FreeJob();

    // The same GUID again: a status query with its JSON reply.
    Queued("{g1}");
    SetBody({});
    EXPECT_EQ(Run(), 211);
    ASSERT_NE(job_.replyBody, nullptr);
    std::string reply = (const char*)job_.replyBody;
    EXPECT_EQ(job_.replyLength, reply.size() + 1);
    EXPECT_STREQ(job_.replyType, "application/json");
    EXPECT_EQ(reply.substr(0, 48), "{\"RepeatCount\": 0, \"RepeatMax\": 3, \"DateChanged\"") << reply;
    EXPECT_NE(reply.find("\"Status\": 210}"), std::string::npos) << reply;
    FreeJob();

    // Another account neither sees nor cancels the row.
    for (uint32_t extra : {0u, (uint32_t)MWTP_OPT_CANCEL}) {
        Queued("{g1}");
        SetBody({});
        job_.options |= extra;
        snprintf(job_.user, sizeof job_.user, "bert");
        snprintf(job_.pass, sizeof job_.pass, "pw2");
        job_.to[0] = 0;
        EXPECT_EQ(Run(), 400);
        EXPECT_EQ(job_.replyBody, nullptr);
        FreeJob();
    }
    EXPECT_EQ(Row("{g1}"), "0|0|NULL");
}

// The disk of fax.out fills while a queued job's document is converted: the client
// hears of a passing trouble on this side (507, to send it again later), not of a bad
// document, and nothing of the job stays. A document that cannot be read is still 400.
TEST_F(CopyoutQueueTest, QueuedJobOnAFullDiskGets507)
{
    std::string folder = dir_ + "small";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    SmallDisk disk;
    if (!disk.Make(folder, 256))
        GTEST_SKIP() << "no user namespaces here for a file system of the test's own";
    ProfileWritePath("spool", "fax.out", disk.path.c_str());
    disk.Fill();
    Queued("{full}");
    EXPECT_EQ(Run(), 507) << NewLog();
    EXPECT_NE(NewLog().find("Fax: error: no disk space for the queued fax"), std::string::npos) << NewLog();
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM outtray"), "0");
    EXPECT_EQ(FilesIn(disk.path + "/"), std::vector<std::string>{"fill"});
    FreeJob();

    disk.Empty();
    Queued("{bad}");
    SetBody({'I', 'I', 42, 0, 8, 0, 0, 0, 'g', 'a', 'r', 'b', 'a', 'g', 'e'});
    EXPECT_EQ(Run(), 400);
    FreeJob();
    Queued("{full}");
    EXPECT_EQ(Run(), 210) << NewLog();
    EXPECT_EQ(FilesIn(disk.path + "/").size(), 3u);
    ProfileWritePath("spool", "fax.out", faxOut_.c_str());
    disk.End();
}

// The one waiting for a job gave up on it (408, answered so) before the plug-in took it:
// nothing of it is queued or handed on. A job the plug-in takes is converted under the
// status that tells the waiting side to wait for its verdict.
TEST_F(CopyoutQueueTest, JobGivenUpBeforeItIsTakenIsNeitherQueuedNorHandedOn)
{
    for (bool gateway : {false, true}) {
        SCOPED_TRACE(gateway ? "mail gateway" : "queue");
        if (gateway)
            Exec("INSERT INTO config_local (userid, contactid, label, value) VALUES ('u1', '*', 'f2mEnabled', "
                 "'yes'), ('u1', '*', 'f2mDomain', 'fax.example'), ('u1', '*', 'f2mFrom', 'gw@example.org')");
        size_t mails = fs_.MailFiles().size();
        Queued("{late}");
        MwtpJobSetStatus(&job_, 408);
        EXPECT_EQ(Run(), 408) << NewLog();
        EXPECT_NE(NewLog().find(gateway ? "Fax: fax to 0301234 not handed to the mail service, the job was given "
                                          "up with status 408"
                                        : "Fax: fax to 0301234 not queued, the job was given up with status 408"),
                  std::string::npos);
        EXPECT_EQ(Sql("SELECT COUNT(*) FROM outtray"), "0");
        EXPECT_EQ(Sql("SELECT COUNT(*) FROM copyout"), "0");
        EXPECT_TRUE(FilesIn(faxOut_).empty());
        EXPECT_EQ(fs_.MailFiles().size(), mails);
        EXPECT_TRUE(dialled_.empty());
        FreeJob();
    }

    Exec("DELETE FROM config_local WHERE label LIKE 'f2m%'");
    Queued("{taken}");
    int32_t during = 0;
    fs_.h.FaxConvert = [this, &during](const void* data, long long length, const char* path, int flags,
                                       int* pages) {
        during = MwtpJobGetStatus(&job_);
        return FaxConvert(data, length, path, flags, pages);
    };
    EXPECT_EQ(Run(), 210) << NewLog();
    EXPECT_EQ(during, MWTP_STATUS_TAKEN);
    EXPECT_EQ(Sql("SELECT status FROM outtray"), "0");
}

TEST_F(CopyoutQueueTest, TriesUntilRepeatMaxAndBusyDoesNotCount)
{
    Queued("{g2}", 2);
    ASSERT_EQ(Run(), 210);
    line_.ok = 0;

    // Busy: no try counted, due again at once.
    Internal("{g2}");
    line_.reason = 0x34A2;
    EXPECT_EQ(Run(), 601);
    EXPECT_EQ(dialled_, std::vector<std::string>{"0301234"});
    std::string row = Row("{g2}");
    EXPECT_EQ(row.substr(0, 6), "601|0|") << row;
    EXPECT_NE(row.find(Sql("SELECT substr(datetime('now', 'localtime'), 1, 13)")), std::string::npos) << row;
    EXPECT_EQ(fs_.MailFiles().size(), 0u);  // 0x40 without the last try

    // No answer: the first try, another one follows in repeatAfter minutes.
    Internal("{g2}");
    line_.reason = 0x3490;
    EXPECT_EQ(Run(), 603);
    row = Row("{g2}");
    EXPECT_EQ(row.substr(0, 6), "603|1|") << row;
    EXPECT_NE(row.substr(6), "NULL");

    // The second try reaches repeat_max: the row is finished, the fax stored as failed,
    // and the last-try mail goes out.
    Internal("{g2}");
    EXPECT_EQ(Run(), 603);
    EXPECT_EQ(Row("{g2}"), "603|" + std::to_string(0x10000002) + "|NULL");
    auto mails = fs_.MailFiles();
    ASSERT_EQ(mails.size(), 1u);
    std::string subject = ParseMail(mails[0])["subject"];
    EXPECT_NE(subject.find("  [Letzter Versuch]"), std::string::npos) << subject;
    EXPECT_EQ(subject.find("[Wird wiederholt]"), std::string::npos) << subject;
    EXPECT_EQ(Sql("SELECT status FROM copyout"), "603");
    EXPECT_EQ(dialled_.size(), 3u);
}

TEST_F(CopyoutQueueTest, SuccessfulTryFinishesTheRowWithAReport)
{
    Queued("{g3}");
    job_.options |= MWTP_OPT_MAIL_SUCCESS;
    ASSERT_EQ(Run(), 210);
    std::string file = Sql("SELECT filename FROM outtray");
    Internal("{g3}");
    job_.options |= MWTP_OPT_MAIL_SUCCESS;
    EXPECT_EQ(Run(), 200) << NewLog();
    EXPECT_EQ(Row("{g3}"), "200|" + std::to_string(0x10000001) + "|NULL");
    EXPECT_EQ(Tool("qpdf --check '" + faxOut_ + file + ".report.pdf'"), "ok");
    EXPECT_EQ(Sql("SELECT record FROM copyout"), file);
    EXPECT_EQ(fs_.MailFiles().size(), 1u);
}

TEST_F(CopyoutQueueTest, CancelFinishesTheRowAndMailsItsOwner)
{
    Queued("{g4}");
    ASSERT_EQ(Run(), 210);
    // The owner cancels with a job that carries no document and another mail address.
    Queued("{g4}");
    SetBody({});
    job_.options = MWTP_OPT_QUEUE | MWTP_OPT_CANCEL;
    snprintf(job_.email, sizeof job_.email, "someone@else.example");
    EXPECT_EQ(Run(), 211);
    EXPECT_NE(std::string((const char*)job_.replyBody).find("\"Status\": 201}"), std::string::npos);
    EXPECT_EQ(Row("{g4}"), "201|" + std::to_string(0x10000000) + "|NULL");
    EXPECT_TRUE(dialled_.empty());
    auto mails = fs_.MailFiles();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(ParseMail(mails[0])["to"], "anna@example.org");
    EXPECT_EQ(Sql("SELECT status FROM copyout"), "201");
    // A finished row stays as it is.
    FreeJob();
    Queued("{g4}");
    SetBody({});
    job_.options = MWTP_OPT_QUEUE | MWTP_OPT_CANCEL;
    EXPECT_EQ(Run(), 211);
    EXPECT_EQ(Row("{g4}"), "201|" + std::to_string(0x10000000) + "|NULL");
}

// A server that cannot reach a queued document (its fax.out folder is another one, or
// none) leaves the row as it was for a server that can, on SQLite and on PostgreSQL;
// only a document that is there and cannot be read as pages ends the row.
TEST_F(CopyoutQueueTest, RowWhoseDocumentThisServerCannotReachIsLeftForAnother)
{
    struct Case {
        const char* name;
        int status;
        bool finished;
        const char* log;
    } cases[] = {
        {"file missing", 500, false, "not readable here (/"},
        {"no fax.out folder", 611, false, "not readable here (no fax.out folder)"},
        {"file broken", 500, true, "Fax: error reading TIFF input data"},
    };
    const std::string sent = "200|" + std::to_string(0x10000001);
    for (const char* dsn : {env_->SqliteDsn(), env_->PgDsn()}) {
        bool pg = dsn == env_->PgDsn();
        ASSERT_TRUE(fs_.UseDatabase(dsn));
        auto cli = [&](const std::string& sql) { return pg ? env_->Psql(sql) : Sql(sql); };
        Exec("DELETE FROM outtray");
        Exec("DELETE FROM outtray_claim");
        Exec("DELETE FROM account");
        Exec("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, allow_special, "
             "allow_abroad) VALUES ('u1', 'Anna Alt', 'anna', 'Geheim', 'yes', 'yes', 'yes', 'yes')");
        dialled_.clear();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(dsn) + ", " + c.name);
            Queued("{g5}");
            ASSERT_EQ(Run(), 210);
            std::string tif = faxOut_ + cli("SELECT filename FROM outtray") + ".tif";
            std::string kept = testenv::ReadFile(tif);
            if (c.status == 611)
                ProfileWritePath("spool", "fax.out", "");
            else if (c.finished)
                testenv::WriteFile(tif, "garbage, not a TIFF");
            else
                unlink(tif.c_str());
            Internal("{g5}", "0301234", 3, 0);
            size_t mark = NewLog().size();
            EXPECT_EQ(Run(), c.status);
            EXPECT_NE(NewLog().find(c.log, mark), std::string::npos) << NewLog();
            EXPECT_EQ(cli("SELECT status || '|' || repeat_count FROM outtray"),
                      c.finished ? "500|" + std::to_string(0x10000001) : "0|0");
            EXPECT_EQ(cli("SELECT COUNT(*) FROM outtray_claim"), "0");
            if (!c.finished) {
                // The server that holds the document sends it.
                ProfileWritePath("spool", "fax.out", faxOut_.c_str());
                testenv::WriteFile(tif, kept);
                Internal("{g5}", "0301234", 3, 0);
                EXPECT_EQ(Run(), 200) << NewLog();
                EXPECT_EQ(cli("SELECT status || '|' || repeat_count FROM outtray"), sent);
            }
            ProfileWritePath("spool", "fax.out", faxOut_.c_str());
            FreeJob();
            Exec("DELETE FROM outtray");
            Exec("DELETE FROM copyout");
        }
        EXPECT_EQ(dialled_.size(), 2u);
        Exec("DELETE FROM account");
    }
    ASSERT_TRUE(fs_.UseDatabase(env_->SqliteDsn()));
}

// A data source set up before the claims existed still has its queue sent, as by a
// server that shares it with none, with a line that names the fix.
TEST_F(CopyoutQueueTest, QueueWithoutClaimsTableIsSentAsByOneServer)
{
    Exec("DROP TABLE outtray_claim");
    Queued("{n1}");
    EXPECT_EQ(Run(), 210);
    Internal("{n1}");
    int status = Run();
    // orva-dbsetup on the existing database adds the table back.
    EXPECT_EQ(env_->Setup({"sqlite", "--database", env_->SqliteFile(), "--odbcini", env_->Dir() + "/odbc.ini",
                           "--dsn", env_->SqliteDsn(), "--timeout", "50"}),
              0);
    EXPECT_EQ(status, 200) << NewLog();
    EXPECT_EQ(dialled_, std::vector<std::string>{"0301234"});
    EXPECT_EQ(Row("{n1}"), "200|" + std::to_string(0x10000001) + "|NULL");
    EXPECT_NE(NewLog().find("Fax: warning: table outtray_claim missing (run orva-dbsetup)"), std::string::npos);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM outtray_claim"), "0");
}

// A row another server is sending is not sent again while that server renews its
// claim, on SQLite and on PostgreSQL; a claim left stale by a server that stopped is
// taken over. The try renews its own claim while it sends and drops it at its end.
TEST_F(CopyoutQueueTest, TryLeavesARowAnotherServerHoldsAndRenewsItsOwnClaim)
{
    CopyoutSetClaimRenewal(20);
    for (const char* dsn : {env_->SqliteDsn(), env_->PgDsn()}) {
        SCOPED_TRACE(dsn);
        bool pg = dsn == env_->PgDsn();
        ASSERT_TRUE(fs_.UseDatabase(dsn));
        auto cli = [&](const std::string& sql) { return pg ? env_->Psql(sql) : Sql(sql); };
        Exec("DELETE FROM outtray");
        Exec("DELETE FROM outtray_claim");
        Exec("DELETE FROM account");
        Exec("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, allow_special, "
             "allow_abroad) VALUES ('u1', 'Anna Alt', 'anna', 'Geheim', 'yes', 'yes', 'yes', 'yes')");
        dialled_.clear();
        Queued("{c1}");
        ASSERT_EQ(Run(), 210) << NewLog();
        std::string live = std::to_string(TimeNow() - 10), stale = std::to_string(TimeNow() - QUEUE_CLAIM_STALE_SECONDS - 1);
        Exec("INSERT INTO outtray_claim (guid, claimer, renewed) VALUES ('{c1}', 'elsewhere:/opt/orvabox/', ?)",
             {live.c_str()});
        Internal("{c1}", "0301234", 3, 0);
        EXPECT_EQ(Run(), 503);
        EXPECT_NE(NewLog().find("Fax: queued fax to 0301234 is being sent by another server"), std::string::npos);
        EXPECT_TRUE(dialled_.empty());
        EXPECT_EQ(cli("SELECT status || '|' || repeat_count FROM outtray"), "0|0");
        EXPECT_EQ(cli("SELECT claimer || '|' || renewed FROM outtray_claim"), "elsewhere:/opt/orvabox/|" + live);

        // The other server stopped: its stale claim is taken over, and renewed while
        // the fax goes out.
        Exec("UPDATE outtray_claim SET renewed = ?", {stale.c_str()});
        std::string during;
        fs_.h.SendFax = [&](DialogRecord*, const char* number, int, MwtpJob*) {
            dialled_.push_back(number);
            during = cli("SELECT claimer FROM outtray_claim");
            Exec("UPDATE outtray_claim SET renewed = 1");
            WaitUntil([&] { return cli("SELECT renewed FROM outtray_claim") != "1"; }, 10000);
            during += "|" + std::string(cli("SELECT renewed FROM outtray_claim") != "1" ? "renewed" : "not renewed");
            return 1;
        };
        Internal("{c1}", "0301234", 3, 0);
        EXPECT_EQ(Run(), 200) << NewLog();
        EXPECT_EQ(during, QueueClaimer() + "|renewed");
        EXPECT_EQ(dialled_, std::vector<std::string>{"0301234"});
        EXPECT_EQ(cli("SELECT COUNT(*) FROM outtray_claim"), "0");
        EXPECT_EQ(cli("SELECT status || '|' || repeat_count FROM outtray"), "200|" + std::to_string(0x10000001));
        FreeJob();
        Exec("DELETE FROM outtray");
        Exec("DELETE FROM copyout");
        Exec("DELETE FROM account");
    }
    CopyoutSetClaimRenewal(0);
    ASSERT_TRUE(fs_.UseDatabase(env_->SqliteDsn()));
}

// A cancel that comes while a try runs stands: the try's end neither clears the
// finished bit nor plans another try nor mails a retry. A fax that went out all the
// same is recorded as sent.
TEST_F(CopyoutQueueTest, CancelDuringATryStands)
{
    const std::string cancelled = "201|" + std::to_string(0x10000001) + "|NULL";
    for (int sent : {0, 1}) {
        Exec("DELETE FROM copyout");
        for (const std::string& f : fs_.MailFiles())
            unlink(f.c_str());
        Queued("{g6}");
        ASSERT_EQ(Run(), 210);
        Internal("{g6}");
        int cancel = 0;
        fs_.h.SendFax = [&](DialogRecord* rec, const char* number, int, MwtpJob*) {
            dialled_.push_back(number);
            cancel = CancelFromAnotherDialog("{g6}");
            rec->connections[0].endReason = 0x3490;
            return sent;
        };
        EXPECT_EQ(Run(), 201) << sent;
        EXPECT_EQ(cancel, 211) << sent;
        EXPECT_EQ(Row("{g6}"), cancelled) << sent << NewLog();
        EXPECT_NE(NewLog().find("Fax: queued fax to 0301234 was cancelled during its try"), std::string::npos);
        // Only the cancel's notice: no "will be tried again".
        auto subjects = Subjects();
        ASSERT_EQ(subjects.size(), 1u) << sent;
        EXPECT_EQ(subjects[0].find("[Wird wiederholt]"), std::string::npos) << subjects[0];
        EXPECT_EQ(Sql("SELECT group_concat(IFNULL(status, 'sent'), ',') FROM (SELECT status FROM copyout "
                      "ORDER BY status)"),
                  sent ? "sent,201" : "201");
        FreeJob();
        Exec("DELETE FROM outtray");
    }
    EXPECT_EQ(dialled_.size(), 2u);
}

// A job the queue hands on that is refused at its try (the account is gone, or may no
// longer dial the number) finishes its row with the refusal and tells the owner.
TEST_F(CopyoutQueueTest, RefusedTryFinishesTheRowAndMailsTheOwner)
{
    struct Case {
        const char* name;
        const char* change;
        int status;
        const char* log;
    } cases[] = {
        {"account deleted", "DELETE FROM account WHERE userid = 'u1'", 403, "Fax: userid <u1> not found"},
        {"right withdrawn", "UPDATE account SET allow_ext = 'no' WHERE userid = 'u1'", 403,
         "Fax: target number <0301234> is forbidden"},
    };
    for (const Case& c : cases) {
        Exec("DELETE FROM account");
        AddAccount("u1", "Anna Alt", "anna", "Geheim", "yes");
        for (const std::string& f : fs_.MailFiles())
            unlink(f.c_str());
        Exec("DELETE FROM copyout");
        Queued("{g7}");
        ASSERT_EQ(Run(), 210) << c.name;
        Exec(c.change);
        Internal("{g7}");
        size_t mark = NewLog().size();
        EXPECT_EQ(Run(), c.status) << c.name;
        EXPECT_NE(NewLog().find(c.log, mark), std::string::npos) << c.name;
        EXPECT_EQ(Row("{g7}"), std::to_string(c.status) + "|" + std::to_string(0x10000000) + "|NULL") << c.name;
        auto subjects = Subjects();
        ASSERT_EQ(subjects.size(), 1u) << c.name;
        EXPECT_NE(subjects[0].find("Fax nicht versandt an 0301234"), std::string::npos) << subjects[0];
        EXPECT_EQ(ParseMail(fs_.MailFiles()[0])["to"], "anna@example.org");
        EXPECT_EQ(Sql("SELECT userid || '|' || status FROM copyout"), "u1|" + std::to_string(c.status)) << c.name;
        FreeJob();
        Exec("DELETE FROM outtray");
    }
    EXPECT_TRUE(dialled_.empty());
}

// A queued fax goes out as a fax at its try, also when its owner switched fax to mail
// on meanwhile: the queue's job carries no document for the mail path.
TEST_F(CopyoutQueueTest, TryOfAFaxToMailUserIsSentAsAFax)
{
    Queued("{g9}");
    ASSERT_EQ(Run(), 210);
    Exec("INSERT INTO config_local (userid, contactid, label, value) VALUES ('u1', '*', 'f2mEnabled', 'yes'), "
         "('u1', '*', 'f2mDomain', 'fax.example'), ('u1', '*', 'f2mFrom', 'gw@example.org')");
    Internal("{g9}");
    EXPECT_EQ(Run(), 200) << NewLog();
    EXPECT_EQ(dialled_, std::vector<std::string>{"0301234"});
    EXPECT_EQ(Row("{g9}"), "200|" + std::to_string(0x10000001) + "|NULL");
}

// A queued job to a simulated target is simulated at its try, never dialled.
TEST_F(CopyoutQueueTest, SimulatedTargetIsSimulatedAtItsTry)
{
    Queued("{g8}");
    snprintf(job_.to, sizeof job_.to, "TEST123");
    ASSERT_EQ(Run(), 210);
    EXPECT_EQ(Sql("SELECT target FROM outtray"), "TEST123");
    Internal("{g8}");
    int status = Run();
    EXPECT_TRUE(status == 200 || status == 602) << status;
    EXPECT_TRUE(dialled_.empty());
    EXPECT_EQ(Row("{g8}").substr(0, 4), std::to_string(status) + "|");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM copyout"), "0");
    EXPECT_TRUE(fs_.MailFiles().empty());
}

// Two dialogs, each with its own session as on two servers, get the same due row of a
// PostgreSQL data source at once: exactly one of them sends it.
TEST_F(CopyoutQueueTest, TwoTriesOfOneRowOnPostgresSendItOnce)
{
    dbtest::DbEnv& env = dbtest::DbEnv::Get();
    const char* pg = env.PgDsn();
    env.Psql("DELETE FROM outtray; DELETE FROM copyout; DELETE FROM account; "
             "INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, allow_special, "
             "allow_abroad) VALUES ('u1', 'Anna Alt', 'anna', 'Geheim', 'yes', 'yes', 'yes', 'yes')");
    std::atomic<int> dials{0}, ended{0};
    struct Side {
        fakeserver::FakeServer fs;
        MwtpJob job{};
    };
    Side side[2];
    int own = OdbcConnect(pg, "orva", "second server");  // a session of its own
    ASSERT_GE(own, 0);
    for (int i = 0; i < 2; i++) {
        fakeserver::FakeServer& fs = side[i].fs;
        ASSERT_TRUE(fs.UseDatabase(pg));
        if (i == 1)
            fs.Rec()->odbc = own;
        fs.UseMail(mailDir_);
        fs.AllowQuietSlots();
        snprintf(fs.Rec()->name, sizeof fs.Rec()->name, "Fax%d", i);
        fs.h.FaxConvert = FaxConvert;
        fs.h.FaxReportPdf = FaxReportPdf;
        fs.h.SendFax = [&](DialogRecord*, const char*, int, MwtpJob*) {
            dials++;
            // The other dialog has every chance to dial as well before this one ends.
            for (int t = 0; t < 300 && !ended.load(); t++)
                usleep(10000);
            return 1;
        };
    }
    // The row, queued through the first dialog.
    MwtpJob& q = side[0].job;
    q.version = 32;
    q.authType = 1;
    q.options = MWTP_OPT_QUEUE;
    snprintf(q.user, sizeof q.user, "anna");
    snprintf(q.pass, sizeof q.pass, "geheim");
    snprintf(q.to, sizeof q.to, "0301234");
    snprintf(q.jobGuid, sizeof q.jobGuid, "{pg-1}");
    q.repeatMax = 3;
    q.body = malloc(doc_.size());
    memcpy(q.body, doc_.data(), doc_.size());
    q.bodyLength = (uint32_t)doc_.size();
    side[0].fs.Rec()->job = &q;
    Start(side[0].fs.Rec());
    ASSERT_EQ(MwtpJobGetStatus(&q), 210) << NewLog();
    free(q.body);

    // The queue's job for it, on both dialogs at once.
    for (Side& s : side) {
        s.job = {};
        s.job.version = 32;
        s.job.authType = 1;
        s.job.options = MWTP_OPT_QUEUE | MWTP_OPT_INTERNAL | MWTP_OPT_INTERNAL_MARK;
        snprintf(s.job.user, sizeof s.job.user, "u1");
        snprintf(s.job.to, sizeof s.job.to, "0301234");
        snprintf(s.job.jobGuid, sizeof s.job.jobGuid, "{pg-1}");
        s.job.repeatMax = 3;
        s.job.repeatAfter = 5;
        s.fs.Rec()->job = &s.job;
    }
    std::vector<std::thread> tries;
    for (Side& s : side)
        tries.emplace_back([&s, &ended] {
            Start(s.fs.Rec());
            ended++;
        });
    for (auto& t : tries)
        t.join();
    EXPECT_EQ(dials.load(), 1) << NewLog();
    EXPECT_EQ(env.Psql("SELECT status || '|' || repeat_count FROM outtray"), "200|" + std::to_string(0x10000001));
    EXPECT_EQ(env.Psql("SELECT COUNT(*) FROM copyout"), "1");
    for (Side& s : side) {
        free(s.job.body);
        free(s.job.replyBody);
    }
    OdbcRelease(own);
    env.Psql("DELETE FROM outtray; DELETE FROM copyout; DELETE FROM account");
}

}  // namespace
