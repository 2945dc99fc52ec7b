// The dialogs' data source: tables, first rows, the statement catalogue and the set-up
// script, on SQLite and on PostgreSQL through their ODBC drivers.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../common/tests/test_odbc_env.h"
#include "../schema/dbstatements.h"
#include "odbc.h"

using dbtest::DbEnv;

namespace {

// Each test runs once per parameter, "sqlite" or "postgresql", on the data source the shared DbEnv
// gives for that kind. SetUp connects through the project's ODBC layer and empties the tables the
// tests write, so every test sees only the first rows. Exec and Column go through that layer,
// while Cli checks results with the database's own command-line client.
class SchemaTest : public ::testing::TestWithParam<const char*> {
protected:
    // A fatal ASSERT here keeps gtest from running the test body, so a failed init or connect
    // never reaches a test with conn_ still -1.
    void SetUp() override
    {
        // Kept as a pointer so that Cli can reach the environment's clients later in the test.
        env_ = &DbEnv::Get();
        // OdbcInit must succeed before OdbcConnect; the tests read 1 as success.
        ASSERT_EQ(OdbcInit(), 1);
        dsn_ = IsPg() ? env_->PgDsn() : env_->SqliteDsn();
        // No user name or password is passed.
        conn_ = OdbcConnect(dsn_.c_str(), nullptr, nullptr);
        // The layer's log goes with the failure, since a refused connect tells nothing else here.
        ASSERT_GE(conn_, 0) << dbtest::ReadLog();
        // Each test starts from the first rows, also when all run in one process.
        for (const char* sql : {"DELETE FROM account", "DELETE FROM answer", "DELETE FROM contact",
                                "DELETE FROM logfile", "DELETE FROM copyout", "DELETE FROM outtray", "DELETE FROM outtray_claim",
                                "DELETE FROM config_local", "DELETE FROM config WHERE label LIKE 'lbl%'"})
            ASSERT_EQ(OdbcExec(conn_, sql, nullptr, 0), 1) << sql;
    }
    // OdbcDone takes no connection; it pairs with the OdbcInit of SetUp, so each test starts the
    // layer afresh.
    void TearDown() override { OdbcDone(); }

    bool IsPg() const { return std::string(GetParam()) == "postgresql"; }
    // Output is one string with rows joined by newlines and no final newline, as the expected
    // "e-b\ne-c" of a later test shows.
    std::string Cli(const std::string& sql) { return IsPg() ? env_->Psql(sql) : env_->Sqlite3(sql); }
    // The tests read the result as 1 when the statement ran and 0 when the database refused it,
    // for example a taken PIN or an over-long value. A statement that matches no row still gives
    // 1, as CLAIM_DROP with the wrong claimer shows.
    int Exec(const char* sql, std::vector<const char*> params)
    {
        return OdbcExec(conn_, sql, params.data(), (int)params.size());
    }
    // One column of every row of a query, in the order the database returns them.
    std::vector<std::string> Column(const char* sql, std::vector<const char*> params, const char* column)
    {
        // Stays empty when the query fails, so a caller comparing lists also fails, on top of the
        // EXPECT below.
        std::vector<std::string> out;
        int cur = OdbcQuery(conn_, sql, params.data(), (int)params.size());
        EXPECT_GE(cur, 0) << sql << ": " << OdbcLastError(conn_);
        if (cur < 0)
            return out;
        // Each text is copied into a std::string at once, so the list does not rest on what
        // OdbcGetText points to after the next fetch.
        while (OdbcFetch(cur))
            out.push_back(OdbcGetText(cur, column));
        // The cursor is only closed on the success path; after a failed query there is none to
        // close.
        OdbcClose(cur);
        return out;
    }

    DbEnv* env_ = nullptr;
    std::string dsn_;
    // -1 until SetUp connects.
    int conn_ = -1;
};

// Values for statements whose parameters are not all plain text or numbers.
std::map<std::string, std::vector<const char*>> SampleParams()
{
    // One fixed timestamp shared by every statement that needs a time. A nullptr entry is bound as
    // SQL NULL. Positions follow the statement's placeholders: for DB_OUTTRAY_INSERT, index 0 is
    // the guid and 19 the creation time, which later tests overwrite.
    const char* now = "2024-05-01 12:00:00";
    return {
        {"DB_LOGFILE_INSERT", {"e1", "u1", "a0ffffff", now, "0301", "20", "Eva Kurz", "c1", "Anrufbeantworter", "rec", "mp3"}},
        {"DB_LOGFILE_UPDATE", {"u1", nullptr, nullptr, "c1", nullptr, "rec", "wav", "a0ffffff", "e1"}},
        {"DB_COPYOUT_INSERT", {"u1", "a0ffffff", now, "10.0.0.1", "Eva", "0301", "0302", "fax_1"}},
        {"DB_COPYOUT_INSERT_FAILED", {"u1", "a0ffffff", now, "10.0.0.1", "Eva", "0301", "0302", "", "604"}},
        {"DB_OUTTRAY_INSERT", {"{guid}", "0", "34", "1024", "2", "uuid", "0301", "0301", "Eva", "0302", "Max",
                               "1", "u1", "Eva", "eva@example.org", "127.0.0.1", "client", "agent", "tsid",
                               now, "3", "5"}},
        {"DB_OUTTRAY_CLAIM", {now, "{guid}", "268435456"}},
        {"DB_OUTTRAY_SET_STATUS", {"1", "103", now, "{guid}", "268435456"}},
        {"DB_OUTTRAY_SET_TRY", {"1", "604", now, nullptr, "{guid}", "268435456"}},
        {"DB_OUTTRAY_DUE", {"268435456", now}},
        {"DB_CONFIG_LOCAL_GET", {"u1", "*", "f2mEnabled"}},
    };
}

// Every statement of the catalogue runs (in a transaction that is rolled back) with
// the number of parameters it declares.
TEST_P(SchemaTest, EveryCatalogueStatementRuns)
{
    // Raw ODBC rather than the project's layer, so autocommit can be switched off and each
    // statement rolled back.
    SQLHENV env;
    SQLHDBC dbc;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)));
    // ODBC requires the environment's version attribute to be set before a connection handle can
    // be allocated from it.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR*)dsn_.c_str(), SQL_NTS, (SQLCHAR*)"", 0, (SQLCHAR*)"", 0)));
    // Without manual commit each insert would stay, and the empty-table counts at the end would
    // fail.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0)));
    auto samples = SampleParams();
    std::set<std::string> names;
    for (const DbStatement& st : kDbStatements) {
        // set::insert reports false for a name already seen, which catches duplicate catalogue
        // entries.
        EXPECT_TRUE(names.insert(st.name).second) << "twice: " << st.name;
        EXPECT_EQ((int)std::count(st.sql, st.sql + strlen(st.sql), '?'), st.params) << st.name;
        // Every parameter defaults to the text "1". Statements that need times, NULLs or specific
        // values take theirs from SampleParams.
        std::vector<const char*> params(st.params, "1");
        if (samples.count(st.name))
            params = samples[st.name];
        // Fatal, because binding a list of the wrong length would not match the statement's
        // placeholders.
        ASSERT_EQ((int)params.size(), st.params) << st.name;

        SQLHSTMT h;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h)));
        // A failed prepare is only an EXPECT, so the rest of the catalogue is still tried and
        // reported.
        SQLRETURN rc = SQLPrepare(h, (SQLCHAR*)st.sql, SQL_NTS);
        char text[512];
        // The comma expression first fills text with the driver's diagnostics and then streams it.
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << st.name << ": " << (OdbcErrorText(SQL_HANDLE_STMT, h, text, sizeof text), text);
        // The indicators must outlive the binds, because ODBC reads bound buffers only at
        // SQLExecute.
        std::vector<SQLLEN> ind(params.size());
        for (size_t i = 0; i < params.size(); i++) {
            // SQL_NTS marks a NUL-terminated value; SQL_NULL_DATA binds NULL and ignores the
            // pointer.
            ind[i] = params[i] ? SQL_NTS : SQL_NULL_DATA;
            SQLBindParameter(h, (SQLUSMALLINT)(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                             params[i] ? strlen(params[i]) : 1, 0, (SQLPOINTER)params[i], 0, &ind[i]);
        }
        // SQL_NO_DATA is what ODBC 3 returns for an UPDATE or DELETE that matches no row, which is
        // common on these near-empty tables.
        rc = SQLExecute(h);
        EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA)
            << st.name << ": " << (OdbcErrorText(SQL_HANDLE_STMT, h, text, sizeof text), text);
        SQLSMALLINT cols = 0;
        SQLNumResultCols(h, &cols);
        // Drains any result rows before the handle is freed; statements without a result set
        // report 0 columns and skip the loop.
        while (cols > 0 && SQL_SUCCEEDED(SQLFetch(h))) {
        }
        SQLFreeHandle(SQL_HANDLE_STMT, h);
        // Rolled back after every statement, so each one runs on the state SetUp left, not on rows
        // an earlier statement wrote.
        SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
    }
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    // Nothing stayed behind.
    EXPECT_EQ(Cli("SELECT count(*) FROM outtray"), "0");
    EXPECT_EQ(Cli("SELECT count(*) FROM logfile"), "0");
}

TEST_P(SchemaTest, FirstRowsAreThere)
{
    // The temporary vector lives until the end of the full expression, so its data() stays valid
    // during OdbcQuery.
    int cur = OdbcQuery(conn_, DB_CONFIG_BY_LABEL, std::vector<const char*>{"nextCleanup"}.data(), 1);
    ASSERT_GE(cur, 0);
    ASSERT_EQ(OdbcFetch(cur), 1);
    // The umlaut checks that non-ASCII seed text survives the round trip through the driver.
    EXPECT_STREQ(OdbcGetText(cur, "desc"), "Nächster Datenbank-Cleanup");
    EXPECT_STREQ(OdbcGetText(cur, "value"), "0");
    OdbcClose(cur);

    EXPECT_EQ(Column(DB_CONFIG_BY_LABEL, {"notifyPath"}, "value"), std::vector<std::string>{"/cgi-bin/activity"});
    EXPECT_EQ(Column(DB_RINGSTOP_BY_NUMBER, {"*"}, "phone_remote"), std::vector<std::string>{"*"});
    EXPECT_EQ(Column(DB_PROMPT_BY_LABEL, {"p_bye"}, "text"), std::vector<std::string>{"Auf Wiederhören."});
    // Every seeded prompt has a text; plug-in tests that say labels rely on that.
    EXPECT_EQ(Cli("SELECT count(*) FROM prompts WHERE text IS NULL OR text = ''"), "0");
    EXPECT_EQ(Column(DB_SOUNDSLIKE_BY_TOKEN, {"Herr"}, "trans"), std::vector<std::string>{"Herrn"});
    auto keys = Column(DB_AD_ATTRIBUTES, {}, "key");
    EXPECT_EQ(keys.size(), 12u);
    EXPECT_EQ(Cli("SELECT count(*) FROM account"), "0");   // no built-in logins
}

// Lookups by user name, label, contact id and record match whatever the case of the bound value.
TEST_P(SchemaTest, TextComparesWithoutCase)
{
    ASSERT_EQ(Exec("INSERT INTO account (userid, account, dbusername, dbpassword) VALUES (?, ?, ?, ?)",
                   {"u1", "Eva Kurz", "kurz", "Geheim"}), 1) << OdbcLastError(conn_);
    EXPECT_EQ(Column(DB_ACCOUNT_BY_DBUSERNAME, {"KURZ"}, "userid"), std::vector<std::string>{"u1"});
    EXPECT_EQ(Column(DB_PROMPT_BY_LABEL, {"P_BYE"}, "label"), std::vector<std::string>{"p_bye"});

    // used: only a yes (in any case) selects a contact.
    const char* insertContact = "INSERT INTO contact (userid, contactid, lastname1, phone_int, used) VALUES (?, ?, ?, ?, ?)";
    ASSERT_EQ(Exec(insertContact, {"u1", "c1", "Kurz", "20", "YES"}), 1);
    ASSERT_EQ(Exec(insertContact, {"u1", "c2", "Lang", "20", "no"}), 1);
    ASSERT_EQ(Exec(insertContact, {"u1", "c3", "Mitte", "20", nullptr}), 1);
    EXPECT_EQ(Column(DB_CONTACT_BY_PHONE, {"20"}, "contactid"), std::vector<std::string>{"c1"});
    EXPECT_EQ(Column(DB_CONTACT_BY_ID, {"C1"}, "lastname1"), std::vector<std::string>{"Kurz"});
    // c2's used is "no", so even a lookup by its exact id finds nothing: DB_CONTACT_BY_ID filters
    // on used as well.
    EXPECT_TRUE(Column(DB_CONTACT_BY_ID, {"c2"}, "lastname1").empty());

    // played: a "YES" counts as heard; empty and NULL do not.
    const char* insertLog = "INSERT INTO logfile (entryid, sortid, phone_local, record, played) VALUES (?, ?, ?, ?, ?)";
    ASSERT_EQ(Exec(insertLog, {"e1", "a0000001", "20", "r1", "YES"}), 1);
    ASSERT_EQ(Exec(insertLog, {"e2", "a0000002", "20", "r2", ""}), 1);
    ASSERT_EQ(Exec(insertLog, {"e3", "a0000003", "20", "r3", nullptr}), 1);
    // r1 is played; the empty string and NULL both count as unplayed, listed in sortid order.
    EXPECT_EQ(Column(DB_LOGFILE_UNPLAYED, {"20"}, "record"), (std::vector<std::string>{"r2", "r3"}));
    // "R2" in upper case still marks r2.
    ASSERT_EQ(Exec(DB_LOGFILE_SET_PLAYED, {"R2", "20"}), 1);
    EXPECT_EQ(Column(DB_LOGFILE_UNPLAYED, {"20"}, "record"), std::vector<std::string>{"r3"});
}

TEST_P(SchemaTest, CallLogRowsOfOneSecondStayApart)
{
    // sortid = ~TimeValue as %08x: 0x5F000000 gives a0ffffff, a second later a0fffffe.
    char older[16], newer[16];
    // ~ flips every bit, and %08x keeps all eight hex digits. A row one second newer gets a sortid
    // one lower, so it sorts first in ascending order.
    snprintf(older, sizeof older, "%08x", ~0x5F000000u);
    snprintf(newer, sizeof newer, "%08x", ~0x5F000001u);
    ASSERT_STREQ(older, "a0ffffff");
    const char* t0 = "2020-07-03 12:00:00";
    for (auto row : std::vector<std::vector<const char*>>{
             {"e-a", "0", older, t0, "0301", "20", "Eva Kurz", "c1", "Anrufbeantworter", "rec_a", "mp3"},
             {"e-b", "0", older, t0, "0302", "20", "Max Lang", "c2", "Anrufbeantworter", "rec_b", "mp3"},
             {"e-c", "0", newer, "2020-07-03 12:00:01", "0303", "20", "", "", "AB-Abfrage", "rec_c", "mp3"}})
        ASSERT_EQ(Exec(DB_LOGFILE_INSERT, row), 1) << OdbcLastError(conn_);

    // Newest first when sorted ascending by sortid.
    EXPECT_EQ(Column(DB_LOGFILE_UNPLAYED, {"20"}, "record"), (std::vector<std::string>{"rec_c", "rec_a", "rec_b"}));
    // The statement gives the time as day.month.year hours:minutes:seconds, not in its stored
    // form.
    EXPECT_EQ(Column(DB_LOGFILE_UNPLAYED, {"20"}, "datetime")[0], "03.07.2020 12:00:01");

    // Updating one row of the second touches only that row; NULL keeps a value.
    ASSERT_EQ(Exec(DB_LOGFILE_UPDATE, {"u9", nullptr, nullptr, nullptr, "Faxempfang", "fax_1", "pdf", older, "e-b"}), 1);
    EXPECT_EQ(Cli("SELECT userid || '|' || phone_local || '|' || called || '|' || result || '|' || record || '|' || rec_ext "
                  "FROM logfile ORDER BY entryid"),
              "0|20|Eva Kurz|Anrufbeantworter|rec_a|mp3\n"
              "u9|20|Max Lang|Faxempfang|fax_1|pdf\n"
              "0|20||AB-Abfrage|rec_c|mp3");

    // Deleting by sortid and entry id removes e-a only, though e-b has the same sortid.
    ASSERT_EQ(Exec(DB_LOGFILE_DELETE, {older, "e-a"}), 1);
    EXPECT_EQ(Cli("SELECT entryid FROM logfile ORDER BY entryid"), "e-b\ne-c");
    // After its update e-b holds a fax result with a pdf, so it alone is in the fax list; e-c,
    // with its mp3 recording, is the voice row.
    EXPECT_EQ(Column(DB_LOGFILE_FAXES, {}, "entryid"), std::vector<std::string>{"e-b"});
    EXPECT_EQ(Column(DB_LOGFILE_VOICE, {}, "entryid"), std::vector<std::string>{"e-c"});

    // A row written by someone else without an entry id gets one of its own.
    ASSERT_EQ(Exec("INSERT INTO logfile (sortid, phone_local) VALUES (?, ?)", {older, "21"}), 1);
    // count(DISTINCT) ignores NULL, so 3 means the new row got a non-NULL entry id different from
    // those of e-b and e-c.
    EXPECT_EQ(Cli("SELECT count(DISTINCT entryid) FROM logfile"), "3");
}

// Six rows share one creation time. SET_TRY's fourth parameter is a time bound compared with now
// in DB_OUTTRAY_DUE: g2's lies before now and g3's one second after. g4 gets a repeat count one
// above fin, and g5 gets status 105, the status a claim writes.
TEST_P(SchemaTest, FaxQueuePicksDueRowsByBoundTimes)
{
    const char* created = "2024-05-01 10:00:00";
    for (const char* guid : {"g1", "g2", "g3", "g4", "g5", "g6"}) {
        std::vector<const char*> p = SampleParams()["DB_OUTTRAY_INSERT"];
        p[0] = guid;
        p[19] = created;
        ASSERT_EQ(Exec(DB_OUTTRAY_INSERT, p), 1) << OdbcLastError(conn_);
    }
    const char* now = "2024-05-01 12:00:00";
    const char* fin = "268435456";
    ASSERT_EQ(Exec(DB_OUTTRAY_SET_TRY, {"1", "604", "2024-05-01 11:00:00", "2024-04-30 23:59:59", "g2", fin}), 1);
    ASSERT_EQ(Exec(DB_OUTTRAY_SET_TRY, {"1", "604", "2024-05-01 11:00:00", "2024-05-01 12:00:01", "g3", fin}), 1);
    ASSERT_EQ(Exec(DB_OUTTRAY_SET_TRY, {"268435457", "200", "2024-05-01 11:00:00", nullptr, "g4", fin}), 1);
    ASSERT_EQ(Exec(DB_OUTTRAY_SET_STATUS, {"1", "105", "2024-05-01 11:00:00", "g5", fin}), 1);
    ASSERT_EQ(Exec(DB_OUTTRAY_SET_STATUS, {"2", "200", "2024-05-01 11:00:00", "g6", fin}), 1);

    // Sorted because the statement gives no fixed order.
    auto due = [&] {
        auto v = Column(DB_OUTTRAY_DUE, {"268435456", now}, "guid");
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(due(), (std::vector<std::string>{"g1", "g2", "g6"}));
    // The reset makes rows left at 105, like g5, due again.
    ASSERT_EQ(Exec(DB_OUTTRAY_RESET_STATUS, {}), 1);   // first run after a restart
    EXPECT_EQ(due(), (std::vector<std::string>{"g1", "g2", "g5", "g6"}));

    // The guid lookup ignores case: "G1" finds g1.
    int cur = OdbcQuery(conn_, DB_OUTTRAY_BY_GUID, std::vector<const char*>{"G1"}.data(), 1);
    ASSERT_GE(cur, 0);
    ASSERT_EQ(OdbcFetch(cur), 1);
    EXPECT_STREQ(OdbcGetText(cur, "created"), "01.05.2024 10:00:00");
    // g1 was never changed: the column reads as "" as text and as 0 as a number.
    EXPECT_STREQ(OdbcGetText(cur, "changed"), "");
    EXPECT_EQ(OdbcGetUInt(cur, "changed"), 0u);
    EXPECT_EQ(OdbcGetInt(cur, "options"), 34);
    EXPECT_EQ(OdbcGetInt(cur, "repeat_count"), 0);
    EXPECT_EQ(OdbcGetInt(cur, "auth_type"), 1);
    OdbcClose(cur);
    // Read with the client, so the exact stored repeat count is checked without the layer's
    // conversion.
    EXPECT_EQ(Cli("SELECT repeat_count FROM outtray WHERE guid = 'g4'"), "268435457");

    // A try takes a row once; a row in work or finished is not taken, and no try's
    // update touches a finished row.
    auto changed = [&](const char* sql, std::vector<const char*> p) {
        int c = OdbcQuery(conn_, sql, p.data(), (int)p.size());
        EXPECT_GE(c, 0) << OdbcLastError(conn_);
        // These statements return one row with a rowcount column; -9 marks a missing row, which is
        // not the same as 0 rows changed.
        int n = OdbcFetch(c) == 1 ? OdbcGetInt(c, "rowcount") : -9;
        OdbcClose(c);
        return n;
    };
    EXPECT_EQ(changed(DB_OUTTRAY_CLAIM, {now, "g1", fin}), 1);
    // The first claim set g1 to 105, so a second claim takes nothing.
    EXPECT_EQ(changed(DB_OUTTRAY_CLAIM, {now, "g1", fin}), 0);
    EXPECT_EQ(Cli("SELECT status FROM outtray WHERE guid = 'g1'"), "105");
    EXPECT_EQ(changed(DB_OUTTRAY_CLAIM, {now, "g4", fin}), 0);
    EXPECT_EQ(changed(DB_OUTTRAY_SET_TRY, {"1", "603", now, nullptr, "g4", fin}), 0);
    EXPECT_EQ(changed(DB_OUTTRAY_SET_STATUS, {"1", "103", now, "g4", fin}), 0);
    EXPECT_EQ(Cli("SELECT status || '|' || repeat_count FROM outtray WHERE guid = 'g4'"), "200|268435457");
    // A try's update still reaches g1 while it is in work.
    EXPECT_EQ(changed(DB_OUTTRAY_SET_TRY, {"1", "603", now, now, "g1", fin}), 1);
}

// A row in work belongs to the server that claimed it: another server neither takes
// the claim nor resets the row while the claim is renewed. A start drops its own and
// stale claims and resets the rows no claim covers; a later run only the stale ones.
TEST_P(SchemaTest, QueueClaimsKeepARowWithTheServerSendingIt)
{
    const char* fin = "268435456";
    for (const char* guid : {"g1", "g2", "g3", "g4", "g5"}) {
        std::vector<const char*> p = SampleParams()["DB_OUTTRAY_INSERT"];
        p[0] = guid;
        ASSERT_EQ(Exec(DB_OUTTRAY_INSERT, p), 1) << OdbcLastError(conn_);
    }
    auto changed = [&](const char* sql, std::vector<const char*> p) {
        int c = OdbcQuery(conn_, sql, p.data(), (int)p.size());
        EXPECT_GE(c, 0) << sql << ": " << OdbcLastError(conn_);
        int n = OdbcFetch(c) == 1 ? OdbcGetInt(c, "rowcount") : -9;
        OdbcClose(c);
        return n;
    };
    // One line per claim, ordered by guid; "" when none are left.
    auto claims = [&] { return Cli("SELECT guid || '|' || claimer || '|' || renewed FROM outtray_claim ORDER BY guid"); };
    // Times are seconds; a claim renewed before the bound (the last parameter) is stale.
    EXPECT_EQ(changed(DB_OUTTRAY_CLAIM_TAKE, {"g1", "A", "1800000000", "1799999700"}), 1);
    // A's claim, renewed at 1800000000, is not before the bound 1799999710, so B is refused even
    // with the guid in another case.
    EXPECT_EQ(changed(DB_OUTTRAY_CLAIM_TAKE, {"G1", "B", "1800000010", "1799999710"}), 0);
    EXPECT_EQ(changed(DB_OUTTRAY_CLAIM_TAKE, {"g1", "A", "1800000010", "1799999710"}), 0);
    // Only the claimer can renew a claim.
    EXPECT_EQ(changed(DB_OUTTRAY_CLAIM_RENEW, {"1800000020", "g1", "B"}), 0);
    EXPECT_EQ(changed(DB_OUTTRAY_CLAIM_RENEW, {"1800000020", "G1", "A"}), 1);
    EXPECT_EQ(claims(), "g1|A|1800000020");
    // Dropping with the wrong claimer removes nothing, yet Exec still reports 1.
    EXPECT_EQ(Exec(DB_OUTTRAY_CLAIM_DROP, {"g1", "B"}), 1);
    EXPECT_EQ(claims(), "g1|A|1800000020");
    // A stops renewing: once stale, B takes the claim over.
    EXPECT_EQ(changed(DB_OUTTRAY_CLAIM_TAKE, {"g1", "B", "1800000400", "1800000100"}), 1);
    EXPECT_EQ(claims(), "g1|B|1800000400");

    // A starts again: g1 is B's and live, g2 its own, g3 left stale by C, g4 in work
    // without a claim, g5 finished.
    ASSERT_EQ(changed(DB_OUTTRAY_CLAIM_TAKE, {"g2", "A", "1800000300", "0"}), 1);
    ASSERT_EQ(changed(DB_OUTTRAY_CLAIM_TAKE, {"g3", "C", "1800000000", "0"}), 1);
    for (const char* guid : {"g1", "g2", "g3", "g4"})
        ASSERT_EQ(Exec(DB_OUTTRAY_SET_STATUS, {"0", "105", "2024-05-01 11:00:00", guid, fin}), 1);
    ASSERT_EQ(Exec(DB_OUTTRAY_SET_TRY, {"268435457", "200", "2024-05-01 11:00:00", nullptr, "g5", fin}), 1);
    const char* startBound = "1800000200";
    // This drops A's own claim on g2 and C's claim on g3, renewed at 1800000000 and so before
    // 1800000200. B's claim on g1, renewed at 1800000400, stays.
    ASSERT_EQ(Exec(DB_OUTTRAY_CLAIMS_DROP_OWN, {"A", startBound}), 1);
    // Rows in work without a claim (g2, g3 and g4) go back to 0. g1 keeps 105 under B's claim, and
    // g5 keeps 200.
    ASSERT_EQ(Exec(DB_OUTTRAY_RESET_UNCLAIMED, {}), 1);
    EXPECT_EQ(Cli("SELECT guid || '|' || status FROM outtray ORDER BY guid"), "g1|105\ng2|0\ng3|0\ng4|0\ng5|200");
    EXPECT_EQ(claims(), "g1|B|1800000400");

    // A later run: B's claim still renewed, then stale.
    ASSERT_EQ(Exec(DB_OUTTRAY_SET_STATUS, {"0", "105", "2024-05-01 11:00:00", "g4", fin}), 1);
    // At bound 1800000400 B's renewal is not before it, so nothing changes. At 1800000401 it is
    // stale: g1 is reset and its claim dropped. g4, in work without a claim, is not touched by
    // these later-run statements.
    for (const char* bound : {"1800000400", "1800000401"}) {
        ASSERT_EQ(Exec(DB_OUTTRAY_RESET_STALE, {bound}), 1);
        ASSERT_EQ(Exec(DB_OUTTRAY_CLAIMS_DROP_STALE, {bound}), 1);
    }
    EXPECT_EQ(Cli("SELECT guid || '|' || status FROM outtray WHERE status > 0 ORDER BY guid"), "g4|105\ng5|200");
    EXPECT_EQ(claims(), "");
}

TEST_P(SchemaTest, MailboxPinsAreUnique)
{
    // Two mailboxes without a PIN can exist side by side.
    ASSERT_EQ(Exec(DB_ANSWER_INSERT, {"20"}), 1);
    ASSERT_EQ(Exec(DB_ANSWER_INSERT, {"21"}), 1);   // two new mailboxes without a PIN
    EXPECT_EQ(Exec(DB_ANSWER_SET_PIN, {"12345", "20"}), 1);
    // 0 because the PIN already belongs to 20, and no second row takes it.
    EXPECT_EQ(Exec(DB_ANSWER_SET_PIN, {"12345", "21"}), 0);   // taken: the caller draws again
    EXPECT_EQ(Exec(DB_ANSWER_SET_PIN, {"54321", "21"}), 1);
    EXPECT_EQ(Column(DB_ANSWER_BY_PIN, {"12345"}, "phone_int"), std::vector<std::string>{"20"});
    // A second row for the same number is refused.
    EXPECT_EQ(Exec(DB_ANSWER_INSERT, {"20"}), 0);   // one row per number
}

TEST_P(SchemaTest, StoredTextsAreExactlyWhatWasBound)
{
    std::string signature;
    while (signature.size() < 4000)
        signature += "Mit freundlichen Grüßen, Ihr Team – O'Brien & Söhne. ";
    signature.resize(4000);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"lbl_quote", "O'Brien"},
        {"lbl_inject", "x'); DROP TABLE config;--"},
        {"lbl_german", "Nächster Datenbank-Cleanup: Grüße aus Köln"},
        {"lbl_long", signature},
    };
    for (auto& r : rows)
        ASSERT_EQ(Exec(DB_CONFIG_INSERT, {r.first.c_str(), r.second.c_str()}), 1) << OdbcLastError(conn_);
    // Each value is read back through ODBC and then compared byte for byte in hex through the
    // client, so an encoding change that the driver would undo on reading still fails.
    for (auto& r : rows) {
        EXPECT_EQ(Column(DB_CONFIG_BY_LABEL, {r.first.c_str()}, "value"), std::vector<std::string>{r.second});
        // upper() matches SQLite's hex(), which gives upper-case digits.
        std::string hex = IsPg() ? Cli("SELECT upper(encode(convert_to(value, 'UTF8'), 'hex')) FROM config WHERE label = '" + r.first + "'")
                                 : Cli("SELECT hex(value) FROM config WHERE label = '" + r.first + "'");
        EXPECT_EQ(hex, dbtest::Hex(r.second)) << r.first;
    }
    // The quote and the statement text are bound as one value, so they are stored as they are.
    ASSERT_EQ(Exec(DB_CONFIG_SET, {"x'); DELETE FROM prompts;--", "lbl_quote"}), 1);
    EXPECT_EQ(Cli("SELECT value FROM config WHERE label = 'lbl_quote'"), "x'); DELETE FROM prompts;--");
    // The prompt count is still that of the first rows, since SetUp never empties prompts.
    EXPECT_EQ(Cli("SELECT count(*) FROM prompts"), "81");

    // config_local: a user's own row, then the "*" row for all contacts.
    ASSERT_EQ(Exec(DB_CONFIG_LOCAL_INSERT, {"u1", "*", "f2mDomain", "fax.example.org"}), 1);
    // A second row for the same user, contact and label is refused.
    EXPECT_EQ(Exec(DB_CONFIG_LOCAL_INSERT, {"u1", "*", "f2mDomain", "again"}), 0);
    // The label matches in any case.
    ASSERT_EQ(Exec(DB_CONFIG_LOCAL_SET, {"mail.example.org", "u1", "*", "F2MDOMAIN"}), 1);
    EXPECT_EQ(Column(DB_CONFIG_LOCAL_GET, {"u1", "*", "f2mDomain"}, "value"), std::vector<std::string>{"mail.example.org"});
    // The lookup for contact c1 does not fall back to the "*" row.
    EXPECT_TRUE(Column(DB_CONFIG_LOCAL_GET, {"u1", "c1", "f2mDomain"}, "value").empty());
}

// The name generator makes the parameter the last part of each test name, for example ending in
// sqlite.
INSTANTIATE_TEST_SUITE_P(Db, SchemaTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

// The PostgreSQL tables refuse a value wider than its column instead of cutting it.
TEST(SchemaPostgres, TooLongValuesAreRefused)
{
    DbEnv& env = DbEnv::Get();
    ASSERT_EQ(OdbcInit(), 1);
    int c = OdbcConnect(env.PgDsn(), nullptr, nullptr);
    ASSERT_GE(c, 0);
    // Sixteen digits, wider than the PIN column.
    std::string pin(16, '1');
    const char* p[] = {"30", pin.c_str()};
    ASSERT_EQ(OdbcExec(c, "INSERT INTO answer (phone_int, pin) VALUES (?, ?)", p, 2), 0);
    // 23514 is PostgreSQL's SQLSTATE for a check-constraint violation, so the width is enforced by
    // a check, not by cutting the value.
    EXPECT_NE(std::string(OdbcLastError(c)).find("23514"), std::string::npos) << OdbcLastError(c);
    OdbcDone();
}

// The set-up script adds the tables made since to an existing PostgreSQL database and
// keeps its rows.
TEST(SchemaPostgres, SetupAddsNewTablesToAnExistingDatabase)
{
    DbEnv& env = DbEnv::Get();
    // Its result is not used; it runs ahead of the first Psql call.
    env.PgDsn();
    // This makes the database look older than the claims table while giving it a row that must
    // survive.
    env.Psql("DROP TABLE outtray_claim; INSERT INTO account (userid) VALUES ('kept')");
    ASSERT_EQ(env.Psql("SELECT to_regclass('public.outtray_claim') IS NULL"), "t");
    ASSERT_EQ(env.Setup({"postgresql", "--port", std::to_string(env.PgPort()), "--database", "orvadb", "--user",
                         "orva", "--odbcini", env.Dir() + "/odbc.ini", "--dsn", "orva_pg"}),
              0);
    EXPECT_EQ(env.Psql("SELECT to_regclass('public.outtray_claim') IS NOT NULL"), "t");
    EXPECT_EQ(env.Psql("SELECT userid FROM account"), "kept");
    // The shared database keeps no account from this test.
    env.Psql("DELETE FROM account");
}

// A file that cannot be opened gives "".
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(SchemaSetup, WritesTheDataSourceAndKeepsWhatExists)
{
    DbEnv& env = DbEnv::Get();
    std::string dir = env.Dir() + "/setup";
    std::string ini = dir + "/odbc.ini", db = dir + "/data/orva.db";
    std::filesystem::create_directories(dir + "/data");
    // The file has a foreign section the script must keep and an [orva] section whose old path it
    // must replace.
    std::ofstream(ini) << "; site data sources\n[Other]\nDriver=x\n\n[orva]\nDatabase=/old/place\n";

    ASSERT_EQ(env.Setup({"sqlite", "--database", db, "--odbcini", ini}), 0);
    std::string text = ReadFile(ini);
    EXPECT_NE(text.find("; site data sources\n[Other]\nDriver=x\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("/old/place"), std::string::npos) << text;
    EXPECT_NE(text.find("[orva]\n"), std::string::npos);
    EXPECT_NE(text.find("Database=" + db + "\n"), std::string::npos) << text;
    // The written section also carries Timeout=1000.
    EXPECT_NE(text.find("Timeout=1000\n"), std::string::npos) << text;
    EXPECT_EQ(dbtest::Trim(dbtest::Run({"sqlite3", db, "PRAGMA journal_mode"})), "wal");
    const char* tables = "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                         "ORDER BY name)";
    std::string all = dbtest::Trim(dbtest::Run({"sqlite3", db, tables}));
    // group_concat joins names with single spaces, so 12 spaces means 13 tables.
    EXPECT_EQ(std::count(all.begin(), all.end(), ' '), 12) << all;

    // A second run keeps the database and its rows, and adds a table made since (a
    // database from before the queue's claims).
    dbtest::Run({"sqlite3", db, "INSERT INTO account (userid) VALUES ('kept'); DROP TABLE outtray_claim"});
    ASSERT_EQ(env.Setup({"sqlite", "--database", db, "--odbcini", ini}), 0);
    EXPECT_EQ(dbtest::Trim(dbtest::Run({"sqlite3", db, "SELECT userid FROM account"})), "kept");
    EXPECT_EQ(dbtest::Trim(dbtest::Run({"sqlite3", db, tables})), all);
    // The second run rewrites the section instead of appending another.
    EXPECT_EQ(dbtest::CountLines(ReadFile(ini), "[orva]"), 1);

    // A name that would break the file is refused and the file stays as it was.
    text = ReadFile(ini);
    // A name holding "]" and a newline would open a new section in the file, so the script refuses
    // it.
    EXPECT_NE(env.Setup({"sqlite", "--database", db, "--odbcini", ini, "--dsn", "x]\n[y"}), 0);
    EXPECT_EQ(ReadFile(ini), text);
    // A database that cannot be made leaves nothing behind.
    EXPECT_NE(env.Setup({"sqlite", "--database", "/proc/no/such/orva.db", "--odbcini", ini}), 0);
}

} // namespace
