// ODBC access layer against the real SQLite3 and PostgreSQL drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "odbc.h"
#include "strutil.h"
#include "test_odbc_env.h"

using dbtest::DbEnv;

namespace {

TimeValue g_fakeNow = 1000000;
TimeValue FakeNow() { return g_fakeNow; }
std::vector<uint32_t> g_sleeps;
void (*g_onSleep)() = nullptr;
void FakeSleep(uint32_t ms)
{
    g_sleeps.push_back(ms);
    if (g_onSleep)
        g_onSleep();
}

class OdbcTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        env_ = &DbEnv::Get();
        ASSERT_EQ(OdbcInit(), 1);
        dsn_ = std::string(GetParam()) == "sqlite" ? env_->SqliteDsn() : env_->PgDsn();
        conn_ = OdbcConnect(dsn_.c_str(), nullptr, nullptr);
        ASSERT_GE(conn_, 0) << dbtest::ReadLog();
    }
    void TearDown() override
    {
        OdbcSetClock(nullptr, nullptr);
        OdbcDone();
    }
    bool IsPg() const { return std::string(GetParam()) == "postgresql"; }
    // What the database's own command-line client reads back.
    std::string Cli(const std::string& sql) { return IsPg() ? env_->Psql(sql) : env_->Sqlite3(sql); }
    int Exec(const std::string& sql, std::vector<const char*> params = {})
    {
        return OdbcExec(conn_, sql.c_str(), params.data(), (int)params.size());
    }
    int Query(const std::string& sql, std::vector<const char*> params = {})
    {
        return OdbcQuery(conn_, sql.c_str(), params.data(), (int)params.size());
    }

    DbEnv* env_ = nullptr;
    std::string dsn_;
    int conn_ = -1;
};

std::string LongText()
{
    // 8 KiB of mixed one- and two-byte characters, no two blocks alike.
    std::string s;
    for (int i = 0; s.size() < 8192; i++)
        s += "Straße " + std::to_string(i) + " ä'ö\"ü; ";
    s.resize(8192);
    while ((unsigned char)s.back() >= 0x80)   // never end inside a character
        s.pop_back();
    return s;
}

// The first bytes of a UTF-8 text, never ending inside a character.
std::string Prefix(const std::string& s, size_t n)
{
    if (s.size() <= n)
        return s;
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80)
        n--;
    return s.substr(0, n);
}

TEST_P(OdbcTest, ValuesAreBoundAndReadBackExactly)
{
    ASSERT_EQ(Exec("CREATE TABLE t_values (id INTEGER, v TEXT, w VARCHAR(40))"), 1);
    const std::string longText = LongText();
    const std::vector<std::string> values = {
        "O'Brien", "x'); DROP TABLE t_values;--", "Grüße aus Köln – Übergröße", longText, "",
    };
    for (size_t i = 0; i < values.size(); i++) {
        std::string id = std::to_string(i + 1);
        std::string w = Prefix(values[i], 20);
        ASSERT_EQ(Exec("INSERT INTO t_values (id, v, w) VALUES (?, ?, ?)",
                       {id.c_str(), values[i].c_str(), w.c_str()}), 1) << OdbcLastError(conn_);
    }
    ASSERT_EQ(Exec("INSERT INTO t_values (id, v, w) VALUES (?, ?, ?)", {"6", nullptr, nullptr}), 1);

    // The layer reads every value whole, the long one and the multi-byte ones included.
    int cur = Query("SELECT id, v, w FROM t_values ORDER BY id");
    ASSERT_GE(cur, 0) << OdbcLastError(conn_);
    for (size_t i = 0; i < values.size(); i++) {
        ASSERT_EQ(OdbcFetch(cur), 1);
        EXPECT_EQ(OdbcGetInt(cur, "id"), (int)i + 1);
        EXPECT_EQ(std::string(OdbcGetText(cur, "v")), values[i]);
        EXPECT_EQ(std::string(OdbcGetText(cur, "W")), Prefix(values[i], 20));
    }
    ASSERT_EQ(OdbcFetch(cur), 1);
    EXPECT_STREQ(OdbcGetText(cur, "v"), "");   // SQL NULL reads as the empty text
    EXPECT_EQ(OdbcFetch(cur), 0);
    EXPECT_EQ(OdbcClose(cur), 1);

    // The database's own client sees the same bytes: nothing was pasted into the SQL.
    for (size_t i = 0; i < values.size(); i++) {
        std::string hex = IsPg() ? Cli("SELECT upper(encode(convert_to(v, 'UTF8'), 'hex')) FROM t_values WHERE id = " +
                                       std::to_string(i + 1))
                                 : Cli("SELECT hex(v) FROM t_values WHERE id = " + std::to_string(i + 1));
        EXPECT_EQ(hex, dbtest::Hex(values[i])) << "row " << i + 1;
    }
    EXPECT_EQ(Cli("SELECT count(*) FROM t_values WHERE v IS NULL"), "1");
    EXPECT_EQ(Cli("SELECT count(*) FROM t_values"), "6");
}

TEST_P(OdbcTest, GettersConvertByColumnType)
{
    ASSERT_EQ(Exec("CREATE TABLE t_types (i INTEGER, d DOUBLE PRECISION, ts TIMESTAMP, s VARCHAR(20), n VARCHAR(20))"), 1);
    ASSERT_EQ(Exec("INSERT INTO t_types (i, d, ts, s, n) VALUES (?, ?, ?, ?, ?)",
                   {"-42", "2.5", "2016-03-01 14:05:09", "4294967295", nullptr}), 1)
        << OdbcLastError(conn_);
    int cur = Query("SELECT i, d, ts, s, n FROM t_types");
    ASSERT_GE(cur, 0) << OdbcLastError(conn_);
    ASSERT_EQ(OdbcFetch(cur), 1);

    EXPECT_STREQ(OdbcGetText(cur, ODBC_COLUMN(0)), "-42");
    EXPECT_STREQ(OdbcGetText(cur, "d"), "2.500000");
    EXPECT_STREQ(OdbcGetText(cur, "ts"), "01.03.2016 14:05:09");
    EXPECT_STREQ(OdbcGetString(cur, "s"), "4294967295");
    EXPECT_EQ(OdbcGetInt(cur, "i"), -42);
    EXPECT_EQ(OdbcGetInt(cur, "d"), 2);
    EXPECT_DOUBLE_EQ(OdbcGetDouble(cur, "d"), 2.5);
    EXPECT_EQ(OdbcGetUInt(cur, "s"), 4294967295u);

    struct tm t = {};
    t.tm_year = 116; t.tm_mon = 2; t.tm_mday = 1; t.tm_hour = 14; t.tm_min = 5; t.tm_sec = 9; t.tm_isdst = -1;
    EXPECT_EQ(OdbcGetUInt(cur, "ts"), (uint32_t)mktime(&t));
    EXPECT_EQ(OdbcGetInt(cur, "TS"), (int)mktime(&t));

    // NULL is the empty text and 0 for every number getter.
    EXPECT_STREQ(OdbcGetText(cur, "n"), "");
    EXPECT_EQ(OdbcGetInt(cur, "n"), 0);
    EXPECT_EQ(OdbcGetUInt(cur, "n"), 0u);
    EXPECT_EQ(OdbcGetDouble(cur, "n"), 0.0);

    // Column rule: index, "#n", name without case; anything else misses.
    EXPECT_STREQ(OdbcGetText(cur, "#3"), "4294967295");
    EXPECT_EQ(OdbcGetText(cur, "#5"), nullptr);
    EXPECT_EQ(OdbcGetText(cur, "#"), nullptr);
    EXPECT_EQ(OdbcGetText(cur, ODBC_COLUMN(5)), nullptr);
    EXPECT_EQ(OdbcGetText(cur, "nosuch"), nullptr);
    EXPECT_EQ(OdbcGetInt(cur, "nosuch"), 0);

    OdbcColumnInfo info[5];
    ASSERT_EQ(OdbcGetColumns(cur, info), 5);
    EXPECT_STREQ(info[0].name, "i");
    EXPECT_EQ(info[0].sqlType, 4);
    EXPECT_EQ(info[2].sqlType, 93);
    EXPECT_EQ(info[3].columnSize, 20u);
    EXPECT_EQ(OdbcGetColumns(cur, nullptr), 5);

    // In-memory replacement of a text column's value; numbers have no text buffer.
    EXPECT_EQ(OdbcSetText(cur, "S", "neu"), 1);
    EXPECT_STREQ(OdbcGetText(cur, "s"), "neu");
    // Longer than the column: cut to its 20 bytes, never inside a character.
    std::string umlauts = "a";
    for (int i = 0; i < 12; i++)
        umlauts += "ä";
    EXPECT_EQ(OdbcSetText(cur, "s", umlauts.c_str()), 1);
    EXPECT_EQ(std::string(OdbcGetText(cur, "s")), umlauts.substr(0, 19));
    EXPECT_EQ(OdbcSetText(cur, "i", "1"), 0);
    EXPECT_EQ(OdbcSetText(cur, "nosuch", "1"), 0);
    EXPECT_EQ(OdbcClose(cur), 1);
}

TEST_P(OdbcTest, ThirdColumnByHashNumber)
{
    int cur = Query("SELECT 1 AS a, 2 AS b, 3 AS c");
    ASSERT_GE(cur, 0) << OdbcLastError(conn_);
    ASSERT_EQ(OdbcFetch(cur), 1);
    EXPECT_EQ(OdbcGetInt(cur, "#2"), 3);
    EXPECT_EQ(OdbcGetText(cur, "#3"), nullptr);
    OdbcClose(cur);
}

TEST_P(OdbcTest, ErrorsAreLoggedOnceAndKeptAsLastError)
{
    std::string before = dbtest::ReadLog();
    EXPECT_EQ(Exec("INSERT INTO no_such_table (a) VALUES (?)", {"1"}), 0);
    std::string log = dbtest::ReadLog().substr(before.size());
    EXPECT_EQ(dbtest::CountLines(log, "odbc error "), 1) << log;
    const char* last = OdbcLastError(conn_);
    ASSERT_NE(last, nullptr);
    EXPECT_NE(std::string(last).find("no_such_table"), std::string::npos) << last;
    EXPECT_EQ(Query("SELECT nothing FROM no_such_table"), -1);

    // Invalid handles fail quietly.
    before = dbtest::ReadLog();
    EXPECT_EQ(OdbcExec(300, "SELECT 1", nullptr, 0), 0);
    EXPECT_EQ(OdbcQuery(-1, "SELECT 1", nullptr, 0), -1);
    EXPECT_EQ(OdbcLastError(300), nullptr);
    EXPECT_EQ(OdbcFetch(12345), 0);
    EXPECT_EQ(OdbcClose(-1), 0);
    EXPECT_EQ(dbtest::ReadLog(), before);
}

TEST_P(OdbcTest, TablesListsTheSchema)
{
    int cur = Query("tables");
    ASSERT_GE(cur, 0) << OdbcLastError(conn_);
    std::vector<std::string> names;
    while (OdbcFetch(cur))
        names.push_back(OdbcGetText(cur, "TABLE_NAME"));
    OdbcClose(cur);
    cur = OdbcTables(conn_);
    ASSERT_GE(cur, 0);
    size_t count = 0;
    while (OdbcFetch(cur))
        count++;
    OdbcClose(cur);
    EXPECT_EQ(count, names.size());
    for (const char* t : {"account", "answer", "ringstop", "logfile", "prompts", "soundslike", "contact",
                          "config", "config_local", "ad_attributes", "copyout", "outtray"})
        EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t;
}

// Several threads share one connection, each with cursors of its own.
TEST_P(OdbcTest, ThreadsShareOneConnection)
{
    ASSERT_EQ(Exec("CREATE TABLE t_threads (k INTEGER, v VARCHAR(20))"), 1);
    for (int k = 0; k < 8; k++) {
        std::string ks = std::to_string(k), v = "wert " + ks;
        ASSERT_EQ(Exec("INSERT INTO t_threads (k, v) VALUES (?, ?)", {ks.c_str(), v.c_str()}), 1);
    }
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            std::string ks = std::to_string(t), want = "wert " + ks;
            for (int i = 0; i < 100; i++) {
                const char* p[] = {ks.c_str()};
                int cur = OdbcQuery(conn_, "SELECT v FROM t_threads WHERE k = ?", p, 1);
                if (cur < 0 || OdbcFetch(cur) != 1 || want != OdbcGetText(cur, "v") || OdbcFetch(cur) != 0)
                    wrong[t]++;
                OdbcClose(cur);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// The same SQL text again runs the statement kept prepared from the last time: every
// run binds its own values, sees what other clients changed meanwhile, and a second
// cursor on the same text while the first is open gets a statement of its own.
TEST_P(OdbcTest, KeptStatementRebindsAndSeesOtherClientsRows)
{
    ASSERT_EQ(Exec("CREATE TABLE t_kept (k VARCHAR(20), n INTEGER, v VARCHAR(40))"), 1);
    const char* insert = "INSERT INTO t_kept (k, n, v) VALUES (?, ?, ?)";
    for (int i = 0; i < 20; i++) {
        std::string k = "key" + std::to_string(i), n = std::to_string(i * 7), v = "wert " + std::to_string(i);
        ASSERT_EQ(Exec(insert, {k.c_str(), n.c_str(), i == 3 ? nullptr : v.c_str()}), 1) << OdbcLastError(conn_);
    }
    const char* select = "SELECT n, v FROM t_kept WHERE k = ?";
    for (int round = 0; round < 3; round++) {
        for (int i = 19; i >= 0; i--) {
            std::string k = "key" + std::to_string(i);
            int cur = Query(select, {k.c_str()});
            ASSERT_GE(cur, 0) << OdbcLastError(conn_);
            // Before the first fetch the columns are empty, as on a fresh statement.
            EXPECT_STREQ(OdbcGetText(cur, "v"), "");
            ASSERT_EQ(OdbcFetch(cur), 1) << k;
            EXPECT_EQ(OdbcGetInt(cur, "n"), i * 7);
            EXPECT_EQ(std::string(OdbcGetText(cur, "v")), i == 3 ? "" : "wert " + std::to_string(i));
            EXPECT_EQ(OdbcFetch(cur), 0);
            OdbcClose(cur);
        }
        int none = Query(select, {"nosuch"});
        ASSERT_GE(none, 0);
        EXPECT_EQ(OdbcFetch(none), 0);
        OdbcClose(none);
    }

    // Two cursors on the same text at once: each reads its own rows.
    int a = Query(select, {"key1"});
    int b = Query(select, {"key2"});
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(OdbcFetch(b), 1);
    ASSERT_EQ(OdbcFetch(a), 1);
    EXPECT_EQ(OdbcGetInt(a, "n"), 7);
    EXPECT_EQ(OdbcGetInt(b, "n"), 14);
    OdbcClose(a);
    OdbcClose(b);

    // Another client changes the table; the kept statement sees it at once.
    Cli("INSERT INTO t_kept (k, n, v) VALUES ('fresh', 99, 'neu')");
    Cli("UPDATE t_kept SET v = 'geändert' WHERE k = 'key5'");
    for (auto [k, n, v] : {std::tuple<const char*, int, const char*>{"fresh", 99, "neu"}, {"key5", 35, "geändert"}}) {
        int cur = Query(select, {k});
        ASSERT_GE(cur, 0);
        ASSERT_EQ(OdbcFetch(cur), 1) << k;
        EXPECT_EQ(OdbcGetInt(cur, "n"), n);
        EXPECT_STREQ(OdbcGetText(cur, "v"), v);
        OdbcClose(cur);
    }
    // Our own kept insert lands where the other client reads it.
    ASSERT_EQ(Exec(insert, {"mine", "1", "x"}), 1);
    EXPECT_EQ(Cli("SELECT count(*) FROM t_kept"), "22");
}

// A kept statement keeps its parameter and column buffers from one use to the next:
// values of every length, NULL and empty, in both directions, arrive whole and never
// stand in for the values of a later use; a text that outgrew its buffer, by a long
// row or by OdbcSetText, is read right on the next fetch.
TEST_P(OdbcTest, KeptStatementBuffersFollowEveryValue)
{
    ASSERT_EQ(Exec("CREATE TABLE t_len (k VARCHAR(20), v TEXT)"), 1);
    const std::string longText = LongText();
    const std::vector<std::string> values = {"a", longText, "", std::string(100, 'x'), Prefix(longText, 1500), "b"};
    const char* insert = "INSERT INTO t_len (k, v) VALUES (?, ?)";
    const char* byKey = "SELECT v FROM t_len WHERE k = ?";
    const char* byValue = "SELECT k FROM t_len WHERE v = ?";
    for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < values.size(); i++) {
            std::string k = "r" + std::to_string(round) + "_" + std::to_string(i);
            ASSERT_EQ(Exec(insert, {k.c_str(), values[i].c_str()}), 1) << OdbcLastError(conn_);
        }
        std::string nk = "r" + std::to_string(round) + "_null";
        ASSERT_EQ(Exec(insert, {nk.c_str(), nullptr}), 1);
    }
    for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < values.size(); i++) {
            std::string k = "r" + std::to_string(round) + "_" + std::to_string(i);
            int cur = Query(byKey, {k.c_str()});
            ASSERT_GE(cur, 0) << OdbcLastError(conn_);
            ASSERT_EQ(OdbcFetch(cur), 1) << k;
            EXPECT_EQ(std::string(OdbcGetText(cur, "v")), values[i]) << k;
            OdbcClose(cur);
            // the long values as parameters too
            cur = Query(byValue, {values[i].c_str()});
            ASSERT_GE(cur, 0) << OdbcLastError(conn_);
            int rows = 0;
            while (OdbcFetch(cur))
                rows++;
            EXPECT_EQ(rows, 2) << i;
            OdbcClose(cur);
        }
        std::string nk = "r" + std::to_string(round) + "_null";
        int cur = Query(byKey, {nk.c_str()});
        ASSERT_GE(cur, 0);
        ASSERT_EQ(OdbcFetch(cur), 1);
        EXPECT_STREQ(OdbcGetText(cur, "v"), "");
        OdbcClose(cur);
    }
    EXPECT_EQ(Cli("SELECT count(*) FROM t_len WHERE v IS NULL"), "2");

    // Fewer values than markers after a full use: the earlier value is not used.
    const char* both = "SELECT k FROM t_len WHERE k = ? AND v = ?";
    int cur = Query(both, {"r0_0", "a"});
    ASSERT_GE(cur, 0);
    EXPECT_EQ(OdbcFetch(cur), 1);
    OdbcClose(cur);
    cur = Query(both, {"r0_0"});
    EXPECT_TRUE(cur < 0 || OdbcFetch(cur) == 0);
    OdbcClose(cur);

    // A text made longer in memory, then the next rows of the same cursor.
    cur = Query("SELECT v FROM t_len WHERE k LIKE 'r0_%' ORDER BY k");
    ASSERT_GE(cur, 0);
    ASSERT_EQ(OdbcFetch(cur), 1);                       // r0_0: "a"
    ASSERT_EQ(OdbcSetText(cur, "v", values[4].c_str()), 1);   // beyond the first buffer
    EXPECT_EQ(std::string(OdbcGetText(cur, "v")), values[4]);
    ASSERT_EQ(OdbcFetch(cur), 1);                       // r0_1: the long text
    EXPECT_EQ(std::string(OdbcGetText(cur, "v")), longText);
    ASSERT_EQ(OdbcFetch(cur), 1);                       // r0_2: empty
    EXPECT_STREQ(OdbcGetText(cur, "v"), "");
    OdbcClose(cur);
}

// More distinct statements than the cache keeps, and more open cursors on one text
// than it has entries: every result stays right; closing the connection frees what
// was kept, and a new connection starts afresh.
TEST_P(OdbcTest, CacheOverflowAndDisconnect)
{
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < ODBC_STATEMENT_CACHE + 9; i++) {
            std::string sql = "SELECT " + std::to_string(i) + " AS v";
            int cur = Query(sql);
            ASSERT_GE(cur, 0) << sql;
            ASSERT_EQ(OdbcFetch(cur), 1);
            EXPECT_EQ(OdbcGetInt(cur, "v"), i) << sql;
            OdbcClose(cur);
        }
    }
    std::vector<int> open;
    for (int i = 0; i < ODBC_STATEMENT_CACHE + 5; i++) {
        std::string n = std::to_string(i);
        int cur = Query("SELECT CAST(? AS INTEGER) AS v", {n.c_str()});
        ASSERT_GE(cur, 0) << i;
        open.push_back(cur);
    }
    for (int i = (int)open.size() - 1; i >= 0; i--) {
        ASSERT_EQ(OdbcFetch(open[i]), 1);
        EXPECT_EQ(OdbcGetInt(open[i], "v"), i);
    }
    for (int cur : open)
        OdbcClose(cur);

    // The last reference closes the connection with an open cursor and everything kept.
    int cur = Query("SELECT 1 AS v");
    ASSERT_GE(cur, 0);
    ASSERT_EQ(OdbcRelease(conn_), 1);
    EXPECT_EQ(OdbcFetch(cur), 0);
    conn_ = OdbcConnect(dsn_.c_str(), nullptr, nullptr);
    ASSERT_GE(conn_, 0);
    for (int i = 0; i < 3; i++) {
        cur = Query("SELECT 1 AS v");
        ASSERT_GE(cur, 0) << OdbcLastError(conn_);
        ASSERT_EQ(OdbcFetch(cur), 1);
        EXPECT_EQ(OdbcGetInt(cur, "v"), 1);
        OdbcClose(cur);
    }
}

// Errors of a kept statement are reported as before (one log line, the last error),
// and the statement is not kept in a broken state: once the cause is gone it runs.
// A table that changes its columns under a kept "SELECT *" gives its new columns.
TEST_P(OdbcTest, KeptStatementsReportErrorsAndFollowTheSchema)
{
    ASSERT_EQ(Exec("CREATE TABLE t_err (k VARCHAR(20) PRIMARY KEY, v VARCHAR(20))"), 1);
    const char* insert = "INSERT INTO t_err (k, v) VALUES (?, ?)";
    ASSERT_EQ(Exec(insert, {"a", "1"}), 1);
    std::string before = dbtest::ReadLog();
    EXPECT_EQ(Exec(insert, {"a", "2"}), 0);   // duplicate key
    std::string log = dbtest::ReadLog().substr(before.size());
    EXPECT_EQ(dbtest::CountLines(log, "odbc error "), 1) << log;
    EXPECT_NE(OdbcLastError(conn_)[0], 0);
    EXPECT_EQ(Exec(insert, {"b", "2"}), 1) << OdbcLastError(conn_);
    EXPECT_EQ(Cli("SELECT count(*) FROM t_err"), "2");

    const char* all = "SELECT * FROM t_err ORDER BY k";
    for (int i = 0; i < 2; i++) {
        int cur = Query(all);
        ASSERT_GE(cur, 0);
        EXPECT_EQ(OdbcGetColumns(cur, nullptr), 2);
        OdbcClose(cur);
    }
    ASSERT_EQ(Exec("ALTER TABLE t_err ADD COLUMN w INTEGER"), 1) << OdbcLastError(conn_);
    ASSERT_EQ(Exec("UPDATE t_err SET w = 5"), 1);
    int cur = Query(all);
    ASSERT_GE(cur, 0) << OdbcLastError(conn_);
    EXPECT_EQ(OdbcGetColumns(cur, nullptr), 3);
    ASSERT_EQ(OdbcFetch(cur), 1);
    EXPECT_EQ(OdbcGetInt(cur, "w"), 5);
    EXPECT_STREQ(OdbcGetText(cur, "k"), "a");
    OdbcClose(cur);

    // The table goes away: the kept query fails with one log line; back again, it runs.
    ASSERT_EQ(Exec("DROP TABLE t_err"), 1);
    before = dbtest::ReadLog();
    EXPECT_EQ(Query(all), -1);
    log = dbtest::ReadLog().substr(before.size());
    EXPECT_EQ(dbtest::CountLines(log, "odbc error "), 1) << log;
    EXPECT_NE(std::string(OdbcLastError(conn_)).find("t_err"), std::string::npos) << OdbcLastError(conn_);
    ASSERT_EQ(Exec("CREATE TABLE t_err (k VARCHAR(20), v VARCHAR(20))"), 1);
    ASSERT_EQ(Exec(insert, {"z", "9"}), 1) << OdbcLastError(conn_);
    cur = Query(all);
    ASSERT_GE(cur, 0) << OdbcLastError(conn_);
    ASSERT_EQ(OdbcFetch(cur), 1);
    EXPECT_STREQ(OdbcGetText(cur, "v"), "9");
    OdbcClose(cur);
}

// A changing statement run as a query answers with the rows it changed, so that a
// conditional update tells whether it took; run again (kept) it counts anew.
TEST_P(OdbcTest, ChangingStatementAsQueryGivesItsRowCount)
{
    ASSERT_EQ(Exec("CREATE TABLE t_claim (k VARCHAR(20), state INTEGER)"), 1);
    ASSERT_EQ(Exec("INSERT INTO t_claim (k, state) VALUES ('a', 0), ('b', 0), ('c', 7)"), 1);
    const char* claim = "UPDATE t_claim SET state = 1 WHERE state = ?";
    struct {
        const char* from;
        int rows;
    } runs[] = {{"0", 2}, {"0", 0}, {"7", 1}};
    for (auto& r : runs) {
        int cur = Query(claim, {r.from});
        ASSERT_GE(cur, 0) << OdbcLastError(conn_);
        ASSERT_EQ(OdbcFetch(cur), 1);
        EXPECT_EQ(OdbcGetInt(cur, "rowcount"), r.rows) << r.from;
        EXPECT_EQ(OdbcGetColumns(cur, nullptr), 1);
        EXPECT_EQ(OdbcFetch(cur), 0);
        EXPECT_EQ(OdbcFetch(cur), 0);
        OdbcClose(cur);
    }
    EXPECT_EQ(Cli("SELECT count(*) FROM t_claim WHERE state = 1"), "3");
    // A query of rows is unchanged by it.
    int cur = Query("SELECT k FROM t_claim WHERE state = ? ORDER BY k", {"1"});
    ASSERT_GE(cur, 0);
    ASSERT_EQ(OdbcFetch(cur), 1);
    EXPECT_STREQ(OdbcGetText(cur, "k"), "a");
    EXPECT_EQ(OdbcGetText(cur, "rowcount"), nullptr);
    OdbcClose(cur);
    ASSERT_EQ(Exec("DROP TABLE t_claim"), 1);
}

INSTANTIATE_TEST_SUITE_P(Db, OdbcTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

// --- connection and cursor tables (SQLite is enough: the logic is the layer's own) ---

class OdbcTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        DbEnv::Get();
        ASSERT_EQ(OdbcInit(), 1);
        OdbcSetClock(FakeNow, FakeSleep);
        g_sleeps.clear();
        g_onSleep = nullptr;
    }
    void TearDown() override
    {
        OdbcSetClock(nullptr, nullptr);
        OdbcDone();
    }
};

TEST_F(OdbcTables, SameLoginSharesOneConnection)
{
    const char* dsn = DbEnv::Get().SqliteDsn();
    int a = OdbcConnect(dsn, nullptr, nullptr);
    ASSERT_GE(a, 0);
    std::string upper = dsn;
    for (auto& ch : upper)
        ch = (char)toupper((unsigned char)ch);
    EXPECT_EQ(OdbcConnect(upper.c_str(), "", ""), a);
    int other = OdbcConnect(dsn, "someone", "");
    EXPECT_GE(other, 0);
    EXPECT_NE(other, a);
    EXPECT_NE(OdbcConnect(dsn, "someone", "secret"), other);

    int cur = OdbcQuery(a, "SELECT 1", nullptr, 0);
    ASSERT_GE(cur, 0);
    EXPECT_EQ(OdbcRelease(a), 1);          // one reference left: still open
    EXPECT_NE(OdbcLastError(a), nullptr);
    EXPECT_EQ(OdbcFetch(cur), 1);
    EXPECT_EQ(OdbcRelease(a), 1);          // last one: closes its cursors too
    EXPECT_EQ(OdbcLastError(a), nullptr);
    EXPECT_EQ(OdbcFetch(cur), 0);
    EXPECT_EQ(OdbcRelease(a), 1);          // a free entry
    EXPECT_EQ(OdbcRelease(256), 0);

    EXPECT_EQ(OdbcConnect("no_such_dsn", nullptr, nullptr), -1);
    EXPECT_EQ(OdbcConnect("", nullptr, nullptr), -1);
    EXPECT_EQ(OdbcConnect(nullptr, nullptr, nullptr), -1);
}

TEST_F(OdbcTables, FullCursorTableReusesOnlyIdleCursors)
{
    int c = OdbcConnect(DbEnv::Get().SqliteDsn(), nullptr, nullptr);
    ASSERT_GE(c, 0);
    std::vector<int> cursors;
    for (int i = 0; i < ODBC_MAX_CURSORS; i++) {
        g_fakeNow = 1000000 + (TimeValue)i;
        int cur = OdbcQuery(c, "SELECT 1", nullptr, 0);
        ASSERT_GE(cur, 0) << i;
        cursors.push_back(cur);
    }
    // Nothing idle long enough: refused.
    g_fakeNow = 1000000 + ODBC_CURSOR_IDLE_SECONDS;
    EXPECT_EQ(OdbcQuery(c, "SELECT 1", nullptr, 0), -1);
    // Keep the first one busy; the second becomes the first idle one.
    g_fakeNow = 1000000 + ODBC_CURSOR_IDLE_SECONDS + 2;
    ASSERT_EQ(OdbcFetch(cursors[0]), 1);
    int reused = OdbcQuery(c, "SELECT 2", nullptr, 0);
    ASSERT_GE(reused, 0);
    EXPECT_EQ(reused % ODBC_MAX_CURSORS, cursors[1] % ODBC_MAX_CURSORS);
    EXPECT_NE(reused, cursors[1]);

    // The old holder can neither read nor close the new query.
    EXPECT_EQ(OdbcFetch(cursors[1]), 0);
    EXPECT_EQ(OdbcGetText(cursors[1], ODBC_COLUMN(0)), nullptr);
    EXPECT_EQ(OdbcClose(cursors[1]), 1);
    ASSERT_EQ(OdbcFetch(reused), 1);
    EXPECT_EQ(OdbcGetInt(reused, ODBC_COLUMN(0)), 2);
    EXPECT_EQ(OdbcFetch(cursors[0]), 0);   // still its own: at the end of its one row
    OdbcRelease(c);
}

TEST_F(OdbcTables, ClosedCursorIdIsNotReusedForANewQuery)
{
    int c = OdbcConnect(DbEnv::Get().SqliteDsn(), nullptr, nullptr);
    int first = OdbcQuery(c, "SELECT 1", nullptr, 0);
    ASSERT_GE(first, 0);
    EXPECT_EQ(OdbcClose(first), 1);
    int second = OdbcQuery(c, "SELECT 2", nullptr, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(OdbcClose(first), 1);        // stale: nothing happens
    ASSERT_EQ(OdbcFetch(second), 1);
    EXPECT_STREQ(OdbcGetText(second, ODBC_COLUMN(0)), "2");
    OdbcRelease(c);
}

TEST(OdbcRetry, WhichErrorsAreRetried)
{
    struct { int32_t native; const char* text; int retry; } cases[] = {
        {ODBC_RETRY_NATIVE_ERROR, "HY000 whatever", 1},
        {5, "HY000 database is locked", 1},
        {6, "HY000 database table is locked", 1},
        {5, "HY000 some other failure", 0},
        {0, "HY000 database is locked", 0},
        {19, "23000 UNIQUE constraint failed", 0},
        {7, "42P01 relation does not exist", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(OdbcIsRetryable(c.native, c.text), c.retry) << c.native << " " << c.text;
}

// Another client holds the SQLite write lock while our statement runs.
struct LockHolder {
    pid_t pid = -1;
    int in = -1;
    void Start(const std::string& db)
    {
        int p[2], ready[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(pipe(ready), 0);
        pid = fork();
        if (pid == 0) {
            dup2(p[0], 0);
            dup2(ready[1], 1);
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
            execlp("sqlite3", "sqlite3", "-batch", db.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(p[0]);
        close(ready[1]);
        in = p[1];
        const char* cmd = "BEGIN IMMEDIATE;\nINSERT INTO config (label, value) VALUES ('lockholder', '1');\nSELECT 'locked';\n";
        ASSERT_GT(write(in, cmd, strlen(cmd)), 0);
        char buf[16];
        ASSERT_GT(read(ready[0], buf, sizeof buf), 0);   // the lock is held from here on
        close(ready[0]);
    }
    void Release()
    {
        if (in >= 0) {
            close(in);   // end of input: the client rolls back and ends
            in = -1;
            waitpid(pid, nullptr, 0);
        }
    }
    ~LockHolder() { Release(); }
};

LockHolder* g_holder = nullptr;

TEST_F(OdbcTables, BusyDatabaseIsRetriedFiveTimesThenLoggedOnce)
{
    int c = OdbcConnect(DbEnv::Get().SqliteDsn(), nullptr, nullptr);
    ASSERT_GE(c, 0);
    LockHolder holder;
    holder.Start(DbEnv::Get().SqliteFile());
    std::string before = dbtest::ReadLog();
    const char* p[] = {"busy1", "1"};
    EXPECT_EQ(OdbcExec(c, "INSERT INTO config (label, value) VALUES (?, ?)", p, 2), 0);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>(ODBC_RETRY_TRIES - 1, ODBC_RETRY_WAIT_MS));
    std::string log = dbtest::ReadLog().substr(before.size());
    EXPECT_EQ(dbtest::CountLines(log, "odbc error 5: <"), 1) << log;

    // The lock goes away during the second wait: the third try succeeds, no log line.
    g_sleeps.clear();
    g_holder = &holder;
    g_onSleep = [] {
        if (g_sleeps.size() == 2)
            g_holder->Release();
    };
    before = dbtest::ReadLog();
    const char* q[] = {"busy2", "1"};
    EXPECT_EQ(OdbcExec(c, "INSERT INTO config (label, value) VALUES (?, ?)", q, 2), 1);
    EXPECT_EQ(g_sleeps.size(), 2u);
    EXPECT_EQ(dbtest::ReadLog(), before);
    EXPECT_EQ(DbEnv::Get().Sqlite3("SELECT label FROM config WHERE label LIKE 'busy%' ORDER BY label"), "busy2");
    g_onSleep = nullptr;
    OdbcRelease(c);
}

TEST_F(OdbcTables, DataSourcesListsConfiguredNames)
{
    StringList list;
    StringListInit(&list, STRMODE_BORROW, 0);
    StringListAdd(&list, "kept");
    EXPECT_GE(OdbcDataSources(&list), 1);
    EXPECT_EQ(list.mode, (uint32_t)STRMODE_OWN);
    EXPECT_TRUE(StringListContains(&list, "kept"));
    EXPECT_TRUE(StringListContains(&list, DbEnv::Get().SqliteDsn()));
    StringListFree(&list);

    // A data source of the user alone is not offered: the server could not open it.
    std::string userIni = DbEnv::Get().Dir() + "/user-odbc.ini";
    std::ofstream(userIni) << "[only_mine]\nDriver=SQLite3\nDatabase=" << DbEnv::Get().SqliteFile() << "\n";
    std::string systemIni = getenv("ODBCINI");
    setenv("ODBCINI", userIni.c_str(), 1);
    StringListInit(&list, STRMODE_OWN, 0);
    OdbcDataSources(&list);
    EXPECT_TRUE(StringListContains(&list, DbEnv::Get().SqliteDsn()));
    EXPECT_FALSE(StringListContains(&list, "only_mine"));
    StringListFree(&list);
    setenv("ODBCINI", systemIni.c_str(), 1);
}

// A loopback TCP gate in front of a database server: it accepts connections at once
// but passes nothing on until it is opened (never, without a server behind it), so
// that a driver's connect can be held for as long as a test needs.
class TcpGate {
public:
    explicit TcpGate(int targetPort) : target_(targetPort)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, (sockaddr*)&a, sizeof a) != 0 || listen(listen_, 16) != 0)
            throw std::runtime_error("gate listen");
        socklen_t len = sizeof a;
        getsockname(listen_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        if (pipe(wake_) != 0)
            throw std::runtime_error("pipe");
        thread_ = std::thread([this] { Run(); });
    }
    ~TcpGate()
    {
        stop_ = true;
        Wake();
        thread_.join();
        for (auto& p : pairs_) {
            close(p.client);
            if (p.server >= 0)
                close(p.server);
        }
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
    }
    int Port() const { return port_; }
    void Open()
    {
        open_ = true;
        Wake();
    }
    // Waits until n connections were accepted / until n are still alive.
    bool WaitAccepted(int n) { return WaitFor([&] { return accepted_ >= n; }); }
    bool WaitLive(int n) { return WaitFor([&] { return live_ == n; }); }

private:
    struct Pair {
        int client, server;
    };
    template <class F>
    bool WaitFor(F done)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(15), done);
    }
    void Wake() { (void)!write(wake_[1], "w", 1); }
    void Count()
    {
        std::lock_guard<std::mutex> g(m_);
        live_ = (int)pairs_.size();
        cv_.notify_all();
    }
    void Run()
    {
        while (!stop_) {
            if (open_ && target_) {
                for (auto& p : pairs_) {
                    if (p.server >= 0)
                        continue;
                    p.server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    a.sin_port = htons((uint16_t)target_);
                    if (connect(p.server, (sockaddr*)&a, sizeof a) != 0)
                        throw std::runtime_error("gate connect");
                }
            }
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            std::vector<size_t> at(pairs_.size(), 0);   // each forwarding pair's first entry
            for (size_t i = 0; i < pairs_.size(); i++) {
                if (pairs_[i].server < 0)
                    continue;
                at[i] = fds.size();
                fds.push_back({pairs_[i].client, POLLIN, 0});
                fds.push_back({pairs_[i].server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) <= 0)
                continue;
            if (fds[0].revents) {
                char b[16];
                (void)!read(wake_[0], b, sizeof b);
            }
            std::vector<size_t> dead;
            for (size_t i = 0; i < at.size(); i++) {
                if (!at[i])
                    continue;
                Pair& p = pairs_[i];
                bool gone = false;
                for (int side = 0; side < 2 && !gone; side++) {
                    if (!fds[at[i] + side].revents)
                        continue;
                    int from = side ? p.server : p.client, to = side ? p.client : p.server;
                    char buf[65536];
                    ssize_t n = read(from, buf, sizeof buf);
                    if (n <= 0 || write(to, buf, (size_t)n) != n)
                        gone = true;
                }
                if (gone)
                    dead.push_back(i);
            }
            if (fds[1].revents) {
                int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    pairs_.push_back({c, -1});
                    std::lock_guard<std::mutex> g(m_);
                    accepted_++;
                }
            }
            for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
                close(pairs_[*it].client);
                close(pairs_[*it].server);
                pairs_.erase(pairs_.begin() + *it);
            }
            Count();
        }
    }

    int target_, port_ = 0, listen_ = -1, wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false}, open_{false};
    std::vector<Pair> pairs_;
    std::mutex m_;
    std::condition_variable cv_;
    int accepted_ = 0, live_ = 0;
    std::thread thread_;
};

// A PostgreSQL data source reached through the gate.
void AddGateDsn(const char* name, int port)
{
    std::ofstream(std::string(getenv("ODBCINI")), std::ios::app)
        << "\n[" << name << "]\nDriver=PostgreSQL ANSI\nServername=127.0.0.1\nPort=" << port
        << "\nDatabase=orvadb\nUsername=orva\nSSLmode=disable\n";
}

// A data source whose server accepts but never answers holds up only its own connect:
// a query on another open connection goes on meanwhile.
TEST_F(OdbcTables, HangingConnectDoesNotStallOtherConnections)
{
    OdbcSetClock(nullptr, nullptr);
    int c = OdbcConnect(DbEnv::Get().SqliteDsn(), nullptr, nullptr);
    ASSERT_GE(c, 0);
    auto gate = std::make_unique<TcpGate>(0);
    AddGateDsn("orva_hang", gate->Port());
    std::atomic<int> hung{-2};
    std::thread connector([&] { hung = OdbcConnect("orva_hang", nullptr, nullptr); });
    ASSERT_TRUE(gate->WaitAccepted(1));   // the driver is inside its connect now

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int value = 0;
    std::thread query([&] {
        int cur = OdbcQuery(c, "SELECT 7", nullptr, 0);
        int v = cur >= 0 && OdbcFetch(cur) ? OdbcGetInt(cur, ODBC_COLUMN(0)) : -1;
        OdbcClose(cur);
        std::lock_guard<std::mutex> g(m);
        value = v;
        done = true;
        cv.notify_all();
    });
    bool inTime;
    {
        std::unique_lock<std::mutex> lock(m);
        inTime = cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    EXPECT_TRUE(inTime) << "a query waited for another data source's connect";
    EXPECT_EQ(hung.load(), -2);          // still connecting
    gate.reset();                        // the server goes away: the connect fails
    connector.join();
    query.join();
    EXPECT_EQ(value, 7);
    EXPECT_EQ(hung.load(), -1);
    OdbcRelease(c);
}

// Two callers connecting to the same login at once both end up on one connection:
// the later one gives its own back and shares the first.
TEST_F(OdbcTables, ConcurrentConnectsToOneLoginShareOneConnection)
{
    OdbcSetClock(nullptr, nullptr);
    DbEnv::Get().PgDsn();                 // the real server behind the gate
    TcpGate gate(DbEnv::Get().PgPort());
    AddGateDsn("orva_gate", gate.Port());
    int index[2] = {-2, -2};
    std::thread a([&] { index[0] = OdbcConnect("orva_gate", nullptr, nullptr); });
    std::thread b([&] { index[1] = OdbcConnect("orva_gate", nullptr, nullptr); });
    bool both = gate.WaitAccepted(2);
    EXPECT_TRUE(both) << "the second connect waited for the first";
    gate.Open();
    a.join();
    b.join();
    ASSERT_GE(index[0], 0) << dbtest::ReadLog();
    EXPECT_EQ(index[0], index[1]);
    EXPECT_TRUE(gate.WaitLive(1));       // the surplus connection was closed

    int cur = OdbcQuery(index[0], "SELECT 5", nullptr, 0);
    ASSERT_GE(cur, 0) << OdbcLastError(index[0]);
    ASSERT_EQ(OdbcFetch(cur), 1);
    EXPECT_EQ(OdbcGetInt(cur, ODBC_COLUMN(0)), 5);
    OdbcClose(cur);
    EXPECT_EQ(OdbcRelease(index[0]), 1);   // two references: still open
    EXPECT_NE(OdbcLastError(index[0]), nullptr);
    EXPECT_EQ(OdbcRelease(index[0]), 1);
    EXPECT_EQ(OdbcLastError(index[0]), nullptr);
    EXPECT_TRUE(gate.WaitLive(0));
}

TEST(OdbcTime, TimestampsAreLocalTime)
{
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    OdbcTimestamp winter = {2016, 3, 1, 14, 5, 9, 0};
    OdbcTimestamp summer = {2016, 7, 1, 12, 0, 0, 0};
    OdbcTimestamp unset = {0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(OdbcTimestampToTime(&winter), 1456837509u);
    EXPECT_EQ(OdbcTimestampToTime(&summer), 1467367200u);   // 10:00 UTC
    EXPECT_EQ(OdbcTimestampToTime(&unset), 0u);
    EXPECT_EQ(OdbcTimestampToTime(nullptr), 0u);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
