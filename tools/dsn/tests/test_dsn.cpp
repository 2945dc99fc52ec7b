// dsn against unixODBC's installer and the real SQLite driver: the data source it
// writes is one isql connects to, and removal refuses names that are not there.
#include "dsn_env.h"
#include "dsntool.h"

using tooltest::OdbcFolder;

namespace {

// The exact text DsnUsage prints; the tests compare whole standard output against it, so a change
// to the usage text must be made in both places.
const char* kUsage =
    "syntax:\n"
    " install database file with dsn name:\n"
    "  dsn -i <dsn name> <database file>\n"
    " remove dsn:\n"
    "  dsn -u <dsn name>\n";

// Each test gets a fresh temporary folder with its own ODBC files, removed again afterwards.
class Dsn : public OdbcFolder {};

// Only the extension after the last slash counts, so "/some.db/orva" has none and gets no driver.
TEST(DsnDriver, ByExtensionWithoutCase)
{
    struct {
        const char* file;
        const char* driver;
    } cases[] = {
        {"/data/orva.db", "SQLite3"},   {"orva.DB", "SQLite3"},       {"x.sqlite3", "SQLite3"},
        {"x.Sqlite", "SQLite3"},        {"x.db3", "SQLite3"},         {"x.accdb", nullptr},
        {"x.mdb", nullptr},             {"/some.db/orva", nullptr},   {"orva", nullptr},
    };
    for (auto& c : cases) {
        const char* d = DsnDriverForFile(c.file);
        if (c.driver)
            EXPECT_STREQ(d, c.driver) << c.file;
        else
            EXPECT_EQ(d, nullptr) << c.file;
    }
}

// "-hx" counts as help because only the second character of argv[1] is checked; "i" lacks the
// dash, and "-i a" or "-u" alone lack arguments.
TEST_F(Dsn, UsageAndUnknownOptions)
{
    // Help asked for ends with 0; a call without what it needs with 1.
    struct {
        std::vector<std::string> args;
        int rc;
    } usage[] = {{{}, 1},     {{"-h"}, 0},         {{"-?"}, 0}, {{"-hx", "a", "b"}, 0},
                 {{"i", "a", "b"}, 1}, {{"-i", "a"}, 1}, {{"-u"}, 1}};
    for (auto& k : usage) {
        int rc = -1;
        EXPECT_EQ(Tool("dsn", k.args, &rc), kUsage) << (k.args.empty() ? "" : k.args[0]);
        EXPECT_EQ(rc, k.rc) << (k.args.empty() ? "" : k.args[0]);
    }
    int rc = -1;
    // "-x" passes the argument checks but matches no case of the switch, so nothing is printed,
    // the result stays 0 and nothing is written into odbc.ini.
    EXPECT_EQ(Tool("dsn", {"-x", "a", "b"}, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(SystemIni(), "");
}

// Made, used by isql, made again over itself, removed, and then unknown.
TEST_F(Dsn, InstallConnectReplaceRemove)
{
    // The sqlite3 shell prints nothing for these statements, so any output means the database was
    // not made.
    ASSERT_EQ(Sqlite3(dir + "/orva.db", "CREATE TABLE t (name VARCHAR(20)); INSERT INTO t VALUES ('Hallo');"), "");
    // No odbc.ini yet: the tool makes it.
    ASSERT_FALSE(std::filesystem::exists(dir + "/odbc.ini"));
    int rc = -1;
    // The path is made absolute and lexically normalised before stat, so "sub/../" collapses even
    // though sub does not exist.
    EXPECT_EQ(Tool("dsn", {"-i", "orvatest", "./sub/../orva.db"}, &rc),
              "set DSN <orvatest> = <" + dir + "/orva.db> ... OK\n");
    EXPECT_EQ(rc, 0);
    EXPECT_NE(SystemIni().find("[orvatest]"), std::string::npos);
    EXPECT_EQ(testenv::ReadFile(dir + "/user.ini"), "") << "a system data source, not the user's";

    // isql reaches the database only through the new section and the SQLite3 driver registered in
    // the test's odbcinst.ini.
    std::string out = Isql("orvatest", "SELECT name FROM t", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Hallo"), std::string::npos) << out;

    // Again, pointing to another file: the section is replaced, not doubled.
    ASSERT_EQ(Sqlite3(dir + "/other.sqlite", "CREATE TABLE t (name VARCHAR(20)); INSERT INTO t VALUES ('Zwei');"),
              "");
    EXPECT_EQ(Tool("dsn", {"-i", "orvatest", dir + "/other.sqlite"}, &rc),
              "set DSN <orvatest> = <" + dir + "/other.sqlite> ... OK\n");
    EXPECT_EQ(rc, 0);
    // Installing over an existing name must leave one section and one Database line.
    EXPECT_EQ(testenv::CountOf(SystemIni(), "[orvatest]"), 1u) << SystemIni();
    EXPECT_EQ(testenv::CountOf(SystemIni(), "Database="), 1u) << SystemIni();
    out = Isql("orvatest", "SELECT name FROM t", &rc);
    EXPECT_NE(out.find("Zwei"), std::string::npos) << out;

    // Removal finds the section although the name differs in case, as DsnExists compares without
    // case.
    EXPECT_EQ(Tool("dsn", {"-u", "ORVATEST"}, &rc), "remove DSN <ORVATEST> ... OK\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(SystemIni().find("orvatest"), std::string::npos) << SystemIni();
    Isql("orvatest", "SELECT name FROM t", &rc);
    EXPECT_NE(rc, 0);

    // The installer alone would report success here; the DsnExists check turns it into a failure
    // with exit code 1.
    EXPECT_EQ(Tool("dsn", {"-u", "orvatest"}, &rc), "remove DSN <orvatest> ... failed\n");
    EXPECT_EQ(rc, 1);
}

TEST_F(Dsn, RemoveLeavesOtherSourcesAlone)
{
    ASSERT_EQ(Sqlite3(dir + "/a.db", "CREATE TABLE t (n INTEGER);"), "");
    int rc = -1;
    Tool("dsn", {"-i", "keep", "a.db"}, &rc);
    ASSERT_EQ(rc, 0);
    std::string before = SystemIni();
    EXPECT_EQ(Tool("dsn", {"-u", "nosuch"}, &rc), "remove DSN <nosuch> ... failed\n");
    EXPECT_EQ(rc, 1);
    // A refused removal must leave the file unchanged byte for byte.
    EXPECT_EQ(SystemIni(), before);
}

TEST_F(Dsn, InstallRefusals)
{
    ASSERT_EQ(Sqlite3(dir + "/orva.db", "CREATE TABLE t (n INTEGER);"), "");
    int rc = -1;
    // An unknown extension stops the tool before the "set DSN" line, with exit code 2.
    EXPECT_EQ(Tool("dsn", {"-i", "x", "orva.accdb"}, &rc), "don't know driver for database file <orva.accdb>\n");
    EXPECT_EQ(rc, 2);

    EXPECT_EQ(Tool("dsn", {"-i", "x", "missing.db"}, &rc),
              "set DSN <x> = <" + dir + "/missing.db> ... failed\nerror: file does not exist\n");
    EXPECT_EQ(rc, 1);

    // Names that would break the ini file's sections or lines.
    for (const char* name : {"bad]name", "bad\nname", "[x"}) {
        std::string out = Tool("dsn", {"-i", name, "orva.db"}, &rc);
        EXPECT_EQ(rc, 1) << name;
        EXPECT_NE(out.find("... failed\n"), std::string::npos) << out;
    }
    // No refused name may reach SQLWriteDSNToIni, so no Driver line appears.
    EXPECT_EQ(SystemIni().find("Driver"), std::string::npos) << SystemIni();

    // odbcinst.ini now registers only [Other], so the extension is known but its driver is not
    // installed.
    RegisterSqliteDriver(false);
    EXPECT_EQ(Tool("dsn", {"-i", "x", "orva.db"}, &rc),
              "driver <SQLite3> for database file <orva.db> is not installed\n");
    EXPECT_EQ(rc, 2);
}

}  // namespace
