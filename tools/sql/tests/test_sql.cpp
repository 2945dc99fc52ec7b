// sql against the real SQLite driver, on a data source made by dsn: rows of queries,
// statements from files, the driver's error texts and exit codes, and no secrets in
// the log.
#include "dsn_env.h"
#include "odbc.h"
#include "sqltool.h"

using tooltest::OdbcFolder;

namespace {

// Fixture: each test gets its own SQLite file with four tables and a data source orvatest made for
// it by the dsn tool, which every test below connects to.
class Sql : public OdbcFolder {
protected:
    void SetUp() override
    {
        OdbcFolder::SetUp();
        db = dir + "/orva.db";
        // The tables test the masking rules: dbpassword and pin are secret column names, config's
        // label and value test the naming-row rule, and "desc" is quoted because it is an SQL
        // keyword. An empty result means sqlite3 reported nothing, so no error.
        ASSERT_EQ(Sqlite3(db, "CREATE TABLE people (name VARCHAR(20), id INTEGER);"
                              "CREATE TABLE account (userid VARCHAR(63), dbpassword VARCHAR(15));"
                              "CREATE TABLE config (\"desc\" VARCHAR(255), label VARCHAR(63), value VARCHAR(255));"
                              "CREATE TABLE answer (phone_int VARCHAR(127), pin VARCHAR(15), email VARCHAR(255));"),
                  "");
        int rc = -1;
        Tool("dsn", {"-i", "orvatest", "orva.db"}, &rc);
        ASSERT_EQ(rc, 0);
    }

    // Runs sql; gives back what it wrote to the console, log gets the log file.
    std::string RunSql(const std::vector<std::string>& args, int* rc)
    {
        // The log file is read after every run, so the log field always holds the file as the last
        // run left it.
        std::string out = Tool("sql", args, rc, true);
        log = testenv::ReadFile(dir + "/appdata/log/sql.log");
        return out;
    }

    std::string db, log;
};

TEST_F(Sql, UsageWithFewerThanTwoArguments)
{
    // No arguments and a DSN alone both give argc below 3. The usage goes to the console with
    // printf, not to the log, and the exit code is 0.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"orvatest"}}) {
        int rc = -1;
        EXPECT_EQ(Tool("sql", args, &rc), "syntax:\n  sql <dsn name> <command>\n  sql <dsn name> @<commandfile>\n");
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(Sql, QueryLogsRowsInColumnOrder)
{
    ASSERT_EQ(Sqlite3(db, "INSERT INTO people VALUES ('Anna', 1), ('Bernd \"B\"', 22);"), "");
    int rc = -1;
    std::string out = RunSql({"orvatest", "SELECT name, id FROM people ORDER BY id"}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(log.find("] DSN=<orvatest>\n"), std::string::npos) << log;
    // The statement has no quoted text and no bare number, so it is logged unchanged.
    EXPECT_NE(log.find("] SELECT name, id FROM people ORDER BY id\n"), std::string::npos) << log;
    // Items keep column order. Quotes inside a text are not escaped, so Bernd "B" comes out as
    // "Bernd "B"".
    EXPECT_NE(log.find("] STRING:name:\"Anna\",INT:id:1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] STRING:name:\"Bernd \"B\"\",INT:id:22\n"), std::string::npos) << log;
    // Everything logged is echoed on the console too.
    EXPECT_NE(out.find("STRING:name:\"Anna\",INT:id:1"), std::string::npos) << out;

    // Lowercase select is still treated as a query. A query with no rows logs "0 results" and
    // still ends with 0.
    RunSql({"orvatest", "select * from people where id = 99"}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("] 0 results\n"), std::string::npos) << log;
}

// The TIMESTAMP column comes out as a TIME item with a number, and the double is printed with %f.
// The NULL text comes out as empty quotes.
TEST_F(Sql, DatesAndFloatingValues)
{
    ASSERT_EQ(Sqlite3(db, "CREATE TABLE ev (at TIMESTAMP, v DOUBLE, note TEXT);"
                          "INSERT INTO ev VALUES ('2016-03-01 14:05:09', 2.5, NULL);"),
              "");
    int rc = -1;
    RunSql({"orvatest", "SELECT at, v, note FROM ev"}, &rc);
    EXPECT_EQ(rc, 0);
    // The expected number is made from the same date and time through OdbcTimestampToTime, so the
    // test need not hard-code it.
    OdbcTimestamp ts = {2016, 3, 1, 14, 5, 9, 0};
    std::string want = "TIME:at:" + std::to_string(OdbcTimestampToTime(&ts)) + ",DOUBLE:v:2.500000,STRING:note:\"\"";
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

TEST_F(Sql, StatementsChangeTheDatabase)
{
    int rc = -1;
    // A statement that is not a select is only executed. Reading the table back with sqlite3
    // proves the row arrived: name || id gives Carla3.
    RunSql({"orvatest", "INSERT INTO people VALUES ('Carla', 3)"}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Sqlite3(db, "SELECT name || id FROM people"), "Carla3");
}

// The driver's own text reaches the log and the exit code says a statement failed.
TEST_F(Sql, FailedStatementsAndOpenErrors)
{
    // Failed statements end with 3 (SQLTOOL_FAILED). A data source or command file that won't open
    // ends with 2. The SELECT case already fails when the query is made.
    struct {
        std::vector<std::string> args;
        int rc;
        const char* logged;
    } cases[] = {
        {{"orvatest", "INSERT INTO nosuch VALUES (1)"}, 3, "no such table: nosuch"},
        {{"orvatest", "SELECT nocolumn FROM people"}, 3, "no such column: nocolumn"},
        {{"orvatest", "INSERT INTO people VALUES (1,2,3)"}, 3, "has 2 columns but 3 values"},
        {{"nosuchdsn", "SELECT 1"}, 2, "error: can't open dsn <nosuchdsn>"},
        {{"orvatest", "@missing.sql"}, 2, "error: can't open file <missing.sql>"},
    };
    for (auto& c : cases) {
        int rc = -1;
        std::string out = RunSql(c.args, &rc);
        EXPECT_EQ(rc, c.rc) << c.args[1];
        // Each expected text must appear in the log and on the console.
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    }
}

TEST_F(Sql, CommandFileRunsEveryStatementLine)
{
    testenv::WriteFile(dir + "/cmds.sql",
                       "# comment line\n"
                       "\n"
                       "; another comment\n"
                       "INSERT INTO nosuch VALUES (1)\n"
                       "   INSERT INTO people VALUES ('Dora', 4)   \r\n"
                       "INSERT INTO people VALUES ('" + std::string(9000, 'x') + "', 5)\n"
                       "SELECT name FROM people\n"
                       "INSERT INTO people VALUES ('Emil', 6)");   // no line end at the end
    int rc = -1;
    std::string out = RunSql({"orvatest", "@cmds.sql"}, &rc);
    // 3 because of the missing table and the over-long line.
    EXPECT_EQ(rc, 3) << out;
    EXPECT_EQ(Sqlite3(db, "SELECT group_concat(name) FROM people"), "Dora,Emil");
    // Skipped lines are never logged.
    EXPECT_EQ(log.find("comment"), std::string::npos) << log;
    // The Dora insert, logged with its quoted text and its bare number masked.
    EXPECT_NE(log.find("] INSERT INTO people VALUES ('***', ***)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("no such table: nosuch"), std::string::npos) << log;
    EXPECT_NE(log.find("error: line 6 is longer than 8191 characters"), std::string::npos) << log;
    EXPECT_NE(log.find("] STRING:name:\"Dora\"\n"), std::string::npos) << log;

    // All statements good: 0.
    testenv::WriteFile(dir + "/good.sql", "DELETE FROM people\n#x\nINSERT INTO people VALUES ('Fritz', 7)\n");
    // An absolute path after @ works too. The DELETE removes Dora and Emil first, so Fritz ends up
    // the only row.
    RunSql({"orvatest", "@" + dir + "/good.sql"}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Sqlite3(db, "SELECT name FROM people"), "Fritz");
}

// Passwords and PINs, written or read, never reach the log (nor the console).
TEST_F(Sql, SecretsStayOutOfTheLog)
{
    // Secrets come as a quoted password, a bare PIN number, and a value whose row's label names a
    // PIN. The notifyPort row checks that ordinary settings stay readable.
    testenv::WriteFile(dir + "/secrets.sql",
                       "INSERT INTO account VALUES ('anna', 'Geh31mWort')\n"
                       "INSERT INTO answer VALUES ('201', 4711, 'anna@example.org')\n"
                       "INSERT INTO config VALUES ('Zugangsnummer', 'ringstop_pin', '8150')\n"
                       "INSERT INTO config VALUES ('Port', 'notifyPort', '80')\n");
    int rc = -1;
    std::string out = RunSql({"orvatest", "@secrets.sql"}, &rc);
    ASSERT_EQ(rc, 0) << out;
    // written collects console output and log text from every run, so a secret in either place
    // fails the test.
    std::string written = log + out;
    out = RunSql({"orvatest", "UPDATE account SET dbpassword = 'N3uesWort' WHERE userid = 'anna'"}, &rc);
    ASSERT_EQ(rc, 0);
    written += out;
    for (const char* q : {"SELECT userid, dbpassword FROM account", "SELECT * FROM answer",
                          "SELECT label, value FROM config ORDER BY label"}) {
        written += RunSql({"orvatest", q}, &rc);
        EXPECT_EQ(rc, 0);
    }
    written += log;
    // Each secret is searched for in everything collected.
    for (const char* secret : {"Geh31mWort", "N3uesWort", "4711", "8150"})
        EXPECT_EQ(written.find(secret), std::string::npos) << secret << "\n" << written;
    // What is not secret stays readable.
    EXPECT_NE(log.find("STRING:userid:\"anna\",STRING:dbpassword:\"***\""), std::string::npos) << log;
    // pin is masked because of its column name. phone_int and email match no secret word, so they
    // stay readable.
    EXPECT_NE(log.find("STRING:phone_int:\"201\",STRING:pin:\"***\",STRING:email:\"anna@example.org\""),
              std::string::npos) << log;
    // ringstop_pin is an identifier naming a secret, so every other column of its row is masked.
    // The naming column itself stays visible.
    EXPECT_NE(log.find("STRING:label:\"ringstop_pin\",STRING:value:\"***\""), std::string::npos) << log;
    EXPECT_NE(log.find("STRING:label:\"notifyPort\",STRING:value:\"80\""), std::string::npos) << log;
    // All three literals of the insert are masked, including the harmless description.
    EXPECT_NE(log.find("] INSERT INTO config VALUES ('***', '***', '***')"), std::string::npos) << log;
}

// In -1.5e3 the minus stays, because a number starts only after a non-word character. From the
// digit on, word characters and dots are swallowed into ***. The doubled quote in 'it''s 1' stays
// inside the literal. The 3 of c3 and the 2 of phone_int2 follow word characters, so they are
// kept. A quoted name is kept even if it looks secret. An unclosed literal is still logged closed,
// as '***'.
TEST(SqlLogText, StatementsAreLoggedWithoutTheirValues)
{
    struct {
        const char* sql;
        const char* logged;
    } cases[] = {
        {"SELECT name, id FROM people ORDER BY id", "SELECT name, id FROM people ORDER BY id"},
        {"INSERT INTO answer VALUES ('201', 4711, -1.5e3)", "INSERT INTO answer VALUES ('***', ***, -***)"},
        {"UPDATE account SET dbpassword='it''s 1' WHERE userid='x'",
         "UPDATE account SET dbpassword='***' WHERE userid='***'"},
        {"update t2 set c3=1234 where phone_int2 = 5.5", "update t2 set c3=*** where phone_int2 = ***"},
        {"INSERT INTO t (\"pwd 1\") VALUES ('a')", "INSERT INTO t (\"pwd 1\") VALUES ('***')"},
        {"CREATE USER orva PASSWORD 'x", "CREATE USER orva PASSWORD '***'"},
    };
    for (auto& c : cases)
        EXPECT_EQ(SqlLogText(c.sql), c.logged);

    struct {
        const char* name;
        int secret;
    } names[] = {{"dbpassword", 1}, {"PIN", 1}, {"pin_always", 1}, {"ringstop_pin", 1}, {"userpin", 1},
                 {"PWD", 1}, {"client_secret", 1}, {"mapping", 0}, {"typing", 0}, {"email", 0}, {"label", 0}};
    for (auto& n : names)
        EXPECT_EQ(SqlNamesSecret(n.name), n.secret) << n.name;

    // A text without = is returned unchanged. Otherwise only the value of a secret key is masked.
    EXPECT_EQ(SqlLogDsn("orvatest"), "orvatest");
    EXPECT_EQ(SqlLogDsn("DSN=x;UID=orva;PWD=geheim;Database=a"), "DSN=x;UID=orva;PWD=***;Database=a");
}

}  // namespace
