// orva-dbsetup as an operator meets it: what it refuses (each with a line naming the
// fault and a non-zero exit, leaving nothing made), where it may make folders, and
// what its help says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testenv.h"

namespace fs = std::filesystem;

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct DbSetup : ::testing::Test {
    std::string dir, data, ini;
    void SetUp() override
    {
        dir = testenv::MakeTempDir("dbsetup.");
        ASSERT_FALSE(dir.empty());
        data = dir + "data";
        fs::create_directories(data);
        ini = dir + "odbc.ini";
    }
    void TearDown() override { testenv::RemoveTree(dir); }

    // Runs the script from the given folder with ORVA_APPDATA = data; its output and
    // error output together.
    std::string Run(const std::string& args, int* rc, const std::string& script = "")
    {
        std::string tool = script.empty() ? std::string(ORVA_SOURCE_DIR) + "/dialog/schema/orva-dbsetup" : script;
        return testenv::Shell("ORVA_APPDATA=" + Quote(data) + " " + Quote(tool) + " " + args + " 2>&1", rc);
    }
};

TEST_F(DbSetup, RefusesWhatWouldGoWrongAndMakesNothing)
{
    testenv::WriteFile(dir + "junk.db", "not a database at all, just some text\n");
    testenv::WriteFile(dir + "empty.db", "");
    ASSERT_EQ(testenv::ShellStatus("sqlite3 " + Quote(dir + "other.db") + " 'CREATE TABLE t (x)'"), 0);
    struct Case {
        std::string args, message;
    } cases[] = {
        // A path outside the data and program folders gets no folders made for it.
        {"sqlite --database " + Quote(dir + "elsewhere/sub/x.db") + " --odbcini " + Quote(ini),
         "folder " + dir + "elsewhere/sub does not exist"},
        {"sqlite --database " + Quote(data + "/x.db") + " --odbcini " + Quote(dir + "elsewhere/odbc.ini"),
         "folder " + dir + "elsewhere does not exist"},
        {"sqlite --database " + Quote(dir + "junk.db") + " --odbcini " + Quote(ini),
         dir + "junk.db is not a SQLite database"},
        {"sqlite --database " + Quote(dir + "empty.db") + " --odbcini " + Quote(ini),
         dir + "empty.db is not a SQLite database"},
        {"sqlite --database " + Quote(dir + "other.db") + " --odbcini " + Quote(ini),
         dir + "other.db is a SQLite database without the dialogs' tables"},
        {"sqlite --database " + Quote(dir) + " --odbcini " + Quote(ini), "is a folder"},
        {"sqlite --database " + Quote(data + "/x.db") + " --odbcini " + Quote(ini) + " --driver " +
             Quote(dir + "missing/libdriver.so"),
         "ODBC driver " + dir + "missing/libdriver.so does not exist"},
        {"postgresql --database orvadb --user orva --odbcini " + Quote(ini) + " --driver " +
             Quote(dir + "missing/psqlodbca.so"),
         "ODBC driver " + dir + "missing/psqlodbca.so does not exist"},
    };
    for (const Case& c : cases) {
        int rc = 0;
        std::string out = Run(c.args, &rc);
        EXPECT_EQ(rc, 1) << c.args << "\n" << out;
        EXPECT_EQ(out.rfind("orva-dbsetup: ", 0), 0u) << c.args << "\n" << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
        EXPECT_FALSE(fs::exists(dir + "elsewhere")) << c.args;
        EXPECT_FALSE(fs::exists(ini)) << c.args;
        EXPECT_FALSE(fs::exists(data + "/x.db")) << c.args;
    }
    EXPECT_EQ(testenv::ReadFile(dir + "junk.db"), "not a database at all, just some text\n");
}

TEST_F(DbSetup, MakesFoldersOnlyInsideTheDataOrProgramFolder)
{
    int rc = -1;
    std::string out = Run("sqlite --database " + Quote(data + "/db/orva.db") + " --odbcini " +
                              Quote(data + "/odbc/odbc.ini"),
                          &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(fs::is_regular_file(data + "/db/orva.db"));
    EXPECT_NE(testenv::ReadFile(data + "/odbc/odbc.ini").find("Database=" + data + "/db/orva.db\n"),
              std::string::npos);

    // Staged into a program folder, the script may make folders inside it too.
    std::string prog = dir + "prog/";
    fs::create_directories(prog + "schema");
    for (const char* f : {"orva-dbsetup", "sqlite.sql", "rows.sql"})
        fs::copy_file(std::string(ORVA_SOURCE_DIR) + "/dialog/schema/" + f, prog + "schema/" + f);
    testenv::WriteFile(prog + "orva", "");
    out = Run("sqlite --database " + Quote(prog + "db/orva.db") + " --odbcini " + Quote(prog + "odbc/odbc.ini"), &rc,
              prog + "schema/orva-dbsetup");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(fs::is_regular_file(prog + "db/orva.db"));
    // The database it made is accepted as it stands at the next run.
    out = Run("sqlite --database " + Quote(prog + "db/orva.db") + " --odbcini " + Quote(prog + "odbc/odbc.ini"), &rc,
              prog + "schema/orva-dbsetup");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("exists, kept as it is"), std::string::npos) << out;
    // Outside both it still refuses.
    out = Run("sqlite --database " + Quote(dir + "other/orva.db") + " --odbcini " + Quote(ini), &rc,
              prog + "schema/orva-dbsetup");
    EXPECT_EQ(rc, 1) << out;
    EXPECT_FALSE(fs::exists(dir + "other"));
}

// Every option of both kinds is listed with words saying what it does.
TEST_F(DbSetup, HelpSaysWhatEachOptionDoes)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
        {"sqlite", {"--database", "--timeout", "--odbcini", "--dsn", "--driver"}},
        {"postgresql", {"--host", "--port", "--database", "--user", "--odbcini", "--dsn", "--driver"}},
    };
    int rc = -1;
    std::string top = Run("--help", &rc);
    EXPECT_EQ(rc, 0);
    for (const auto& [kind, options] : kinds) {
        // The overview names the kind and what it does.
        size_t at = top.find("    " + kind + " ");
        ASSERT_NE(at, std::string::npos) << top;
        EXPECT_GT(top.substr(at + 4 + kind.size(), top.find('\n', at) - at - 4 - kind.size()).find_first_not_of(' '),
                  0u);

        std::string help = Run(kind + " --help", &rc);
        EXPECT_EQ(rc, 0) << help;
        for (const std::string& opt : options) {
            size_t line = help.find("\n  " + opt + " ");
            ASSERT_NE(line, std::string::npos) << kind << " " << opt << "\n" << help;
            size_t end = help.find('\n', line + 1);
            std::string first = help.substr(line + 1, end - line - 1);
            // "  --opt METAVAR  description", or the description on the next line.
            size_t gap = first.find("  ", 2 + opt.size());
            std::string words = gap == std::string::npos ? "" : first.substr(gap);
            if (words.find_first_not_of(' ') == std::string::npos)
                words = help.substr(end + 1, help.find('\n', end + 1) - end - 1);
            EXPECT_GE(testenv::CountOf(words, " "), 3u) << kind << " " << opt << ": " << first;
        }
    }
}

}  // namespace
