// The fax queue plug-in on a fake server table with a real SQLite data source: which
// rows a run hands on, and the internal jobs built from them.
#include "dbstatements.h"
#include "mwtp/mwtpjob.h"
#include "outtraytest.h"
#include "queueclaim.h"
#include "supportfixture.h"

#include <algorithm>

using supporttest::SupportTest;

extern "C" const char* GetInfo(int32_t* flags);
extern "C" int32_t Start(DialogRecord* rec);

namespace {

int g_sleeps = 0;
void CountSleep(int)
{
    g_sleeps++;
}

struct Handed {
    std::string source, target;
    MwtpJob job;
};

class OuttrayTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        g_sleeps = 0;
        OuttraySetSleep(CountSleep);
        std::string faxOut = dir_ + "fax.out/";
        mkdir(faxOut.c_str(), 0700);
        ProfileWritePath("spool", "fax.out", faxOut.c_str());
        Exec("DELETE FROM outtray");
        Exec("DELETE FROM outtray_claim");
        fs_.h.MwtpInternalRequest = [this](const char* source, const char* target, MwtpJob* job) {
            handed_.push_back({source ? source : "(null)", target ? target : "(null)", *job});
            free(job);  // the server adopts the job and frees the one it was given
            return 0;
        };
    }
    void TearDown() override
    {
        OuttraySetSleep(nullptr);
        SupportTest::TearDown();
    }
    // A queue row; nexttry and clientip NULL when given as nullptr.
    void Row(const char* guid, int status = 0, const char* nexttry = nullptr, int repeatCount = 0,
             int authType = 1, const char* account = "", int options = 0x20, const char* clientip = "10.0.0.1")
    {
        std::string st = std::to_string(status), rc = std::to_string(repeatCount), at = std::to_string(authType),
                    opt = std::to_string(options);
        Exec("INSERT INTO outtray (guid, status, options, filename, source, clip, sourcename, target, targetname, "
             "auth_type, userid, account, email, clientip, clientid, useragent, tsid, repeat_count, repeat_max, "
             "repeat_timeout, nexttry) VALUES (?, ?, ?, 'f-' || ?, '0309', 'clip', 'ACME', '0301234', 'Firma X', "
             "?, 'u1', ?, 'a@example.org', ?, 'client 1', 'agent', 'TSID', ?, 3, 5, ?)",
             {guid, st.c_str(), opt.c_str(), guid, at.c_str(), account, clientip, rc.c_str(), nexttry});
    }
    std::vector<std::string> Guids() const
    {
        std::vector<std::string> out;
        for (auto& h : handed_)
            out.push_back(h.job.jobGuid);
        return out;
    }
    std::string Past() { return Sql("SELECT datetime('now', 'localtime', '-1 hour')"); }
    std::string Future() { return Sql("SELECT datetime('now', 'localtime', '+1 hour')"); }
    std::vector<Handed> handed_;
};

TEST(OuttrayPlugin, ExportsAndFlagWord)
{
    std::string path = std::string(ORVA_STAGE_DIR) + "/outtray.obd";
    std::string out = testenv::Shell("nm -D --defined-only '" + path + "' | awk '$2 ~ /[TWDBR]/ {print $3}' | sort");
    EXPECT_EQ(out, "GetInfo\nStart\nStartRequest\n");
    int32_t flags = 0;
    EXPECT_STREQ(GetInfo(&flags), "ORVABOX Faxwarteschlange");
    EXPECT_EQ((uint32_t)flags, 0x00002810u);
}

TEST_F(OuttrayTest, DueRowsAreHandedOnInTheDatabasesOrder)
{
    std::string past = Past(), future = Future();
    for (const char* g : {"g1", "g2", "g3", "g4", "g5"})
        Row(g, 0, g[1] == '2' ? past.c_str() : nullptr);
    Row("later", 603, future.c_str(), 1);              // not due yet
    Row("done", 200, nullptr, 0x10000001);             // finished
    Row("inwork", 105);                                // a try runs
    Row("failed", 603, past.c_str(), 1);               // due again
    Start(Rec());
    EXPECT_EQ(Guids(), (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5", "failed"}));
    for (auto& h : handed_) {
        EXPECT_EQ(h.target, "copyout.obd");
        EXPECT_EQ(h.source, "10.0.0.1");
    }
    EXPECT_EQ(g_sleeps, 1);
}

TEST_F(OuttrayTest, JobCarriesTheRowAndItsOwner)
{
    Row("a1", 0, nullptr, 2, 1, "DOM/anna", 0xA2);
    Row("a2", 0, nullptr, 0, 2, "DOM/anna", 0x20, nullptr);
    Row("a3", 0, nullptr, 0, 2, "anna");
    Start(Rec());
    ASSERT_EQ(handed_.size(), 3u);
    const MwtpJob& j = handed_[0].job;
    EXPECT_EQ(j.version, 32u);
    EXPECT_STREQ(j.from, "0309");
    EXPECT_STREQ(j.clip, "clip");
    EXPECT_STREQ(j.to, "0301234");
    EXPECT_STREQ(j.toName, "Firma X");
    EXPECT_STREQ(j.fromName, "ACME");
    EXPECT_STREQ(j.email, "a@example.org");
    EXPECT_STREQ(j.userId, "client 1");
    EXPECT_STREQ(j.userAgent, "agent");
    EXPECT_STREQ(j.tsid, "TSID");
    EXPECT_EQ(j.options, 0x22u);  // never a quiet request
    EXPECT_EQ(j.repeatCount, 2u);
    EXPECT_EQ(j.repeatMax, 3u);
    EXPECT_EQ(j.repeatAfter, 5u);
    EXPECT_EQ(j.authType, 1u);
    EXPECT_STREQ(j.user, "u1");
    EXPECT_STREQ(j.account, "");  // not read for a user-id login
    EXPECT_EQ(j.body, nullptr);
    // A Windows account: its SID and the account split at the first "/".
    EXPECT_STREQ(handed_[1].job.sid, "u1");
    EXPECT_STREQ(handed_[1].job.domain, "DOM");
    EXPECT_STREQ(handed_[1].job.account, "anna");
    EXPECT_STREQ(handed_[1].job.user, "");
    EXPECT_EQ(handed_[1].source, "");  // no client address stored
    EXPECT_STREQ(handed_[2].job.domain, "");
    EXPECT_STREQ(handed_[2].job.account, "anna");
}

TEST_F(OuttrayTest, FirstRunTakesUpRowsLeftInWork)
{
    Row("stuck", 105);
    Start(Rec());
    EXPECT_TRUE(handed_.empty());
    EXPECT_EQ(Sql("SELECT status FROM outtray"), "105");
    Rec()->flags = DLGF_FIRSTRUN;
    Start(Rec());
    EXPECT_EQ(Guids(), std::vector<std::string>{"stuck"});
    EXPECT_EQ(Sql("SELECT status FROM outtray"), "0");
}

// A row another server is sending stays with it, on SQLite and on PostgreSQL. The
// first run after a start takes up the rows of this server's own claims (their tries
// ended with it), of claims no longer renewed and of none; a later run only the rows
// whose claim went stale meanwhile.
TEST_F(OuttrayTest, RunsLeaveRowsALiveServerSends)
{
    for (const char* dsn : {env_->SqliteDsn(), env_->PgDsn()}) {
        SCOPED_TRACE(dsn);
        bool pg = dsn == env_->PgDsn();
        ASSERT_TRUE(fs_.UseDatabase(dsn));
        auto cli = [&](const std::string& sql) { return pg ? env_->Psql(sql) : Sql(sql); };
        Exec("DELETE FROM outtray");
        Exec("DELETE FROM outtray_claim");
        handed_.clear();
        std::string me = QueueClaimer(), now = std::to_string(TimeNow()),
                    old = std::to_string(TimeNow() - QUEUE_CLAIM_STALE_SECONDS - 60);
        auto claim = [&](const char* guid, const std::string& by, const std::string& renewed) {
            Exec("INSERT INTO outtray_claim (guid, claimer, renewed) VALUES (?, ?, ?)",
                 {guid, by.c_str(), renewed.c_str()});
        };
        Row("other", 103);
        claim("other", "elsewhere:/opt/orvabox/", now);
        Row("mine", 105);
        claim("mine", me, now);
        Row("stale", 103);
        claim("stale", "gone:/opt/orvabox/", old);
        Row("orphan", 105);
        Rec()->flags = DLGF_FIRSTRUN;
        Start(Rec());
        std::vector<std::string> got = Guids();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"mine", "orphan", "stale"}));
        EXPECT_EQ(cli("SELECT status FROM outtray WHERE guid = 'other'"), "103");
        EXPECT_EQ(cli("SELECT guid || '|' || claimer FROM outtray_claim"), "other|elsewhere:/opt/orvabox/");

        // While the module runs: a row in work without a claim stays as it is, a
        // claim that went stale gives its row back.
        Exec("DELETE FROM outtray WHERE guid <> 'other'");
        Row("inwork", 105);
        Rec()->flags = 0;
        handed_.clear();
        Start(Rec());
        EXPECT_TRUE(handed_.empty());
        Exec("UPDATE outtray_claim SET renewed = ?", {old.c_str()});
        Start(Rec());
        EXPECT_EQ(Guids(), std::vector<std::string>{"other"});
        EXPECT_EQ(cli("SELECT COUNT(*) FROM outtray_claim"), "0");
        EXPECT_EQ(cli("SELECT status FROM outtray WHERE guid = 'inwork'"), "105");
        Exec("DELETE FROM outtray");
    }
    ASSERT_TRUE(fs_.UseDatabase(env_->SqliteDsn()));
}

// A data source set up before the claims existed still has its rows taken up at a
// start, as by a server that shares the queue with none, and says how to add them.
TEST_F(OuttrayTest, DataSourceWithoutClaimsWorksAsOneServer)
{
    Exec("DROP TABLE outtray_claim");
    Row("stuck", 105);
    Rec()->flags = DLGF_FIRSTRUN;
    Start(Rec());
    Rec()->flags = 0;
    Start(Rec());
    // orva-dbsetup on the existing database adds the table back.
    EXPECT_EQ(env_->Setup({"sqlite", "--database", env_->SqliteFile(), "--odbcini", env_->Dir() + "/odbc.ini",
                           "--dsn", env_->SqliteDsn(), "--timeout", "50"}),
              0);
    EXPECT_EQ(Guids(), (std::vector<std::string>{"stuck", "stuck"}));
    EXPECT_EQ(testenv::CountOf(NewLog(), "table outtray_claim missing (run orva-dbsetup)"), 1u) << NewLog();
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM outtray_claim"), "0");
}

TEST_F(OuttrayTest, NothingIsHandedWithoutFolderOrDatabase)
{
    Row("r1");
    ProfileWritePath("spool", "fax.out", "");
    Start(Rec());
    EXPECT_TRUE(handed_.empty());
    EXPECT_EQ(g_sleeps, 1);
    // A failed queue query ends the run at once.
    fs_.DatabaseDown();
    Start(Rec());
    EXPECT_TRUE(handed_.empty());
    EXPECT_EQ(g_sleeps, 1);
}

}  // namespace
