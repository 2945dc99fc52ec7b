// A private ODBC configuration for the tool tests: ODBCSYSINI and ODBCINI point into
// a folder of the test, whose odbcinst.ini registers the SQLite driver, and the staged
// tools run there with their logs in the same folder.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testenv.h"

namespace tooltest {

inline std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

inline std::string SqliteDriverPath()
{
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu/odbc/", "/usr/lib/aarch64-linux-gnu/odbc/",
                               "/usr/lib/odbc/"}) {
        std::string p = std::string(folder) + "libsqlite3odbc.so";
        if (access(p.c_str(), R_OK) == 0)
            return p;
    }
    return "libsqlite3odbc.so";
}

class OdbcFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testenv::MakeTempDir("odbctool.");
        ASSERT_FALSE(dir.empty());
        dir.pop_back();
        RegisterSqliteDriver(true);
        testenv::WriteFile(dir + "/user.ini", "");
    }
    void TearDown() override { testenv::RemoveTree(dir); }

    void RegisterSqliteDriver(bool on)
    {
        testenv::WriteFile(dir + "/odbcinst.ini",
                           on ? "[SQLite3]\nDriver=" + SqliteDriverPath() + "\n" : "[Other]\nDriver=none.so\n");
    }

    // The shell prefix that runs a command in the test folder with its own ODBC files.
    std::string Env() const
    {
        return "cd " + Quote(dir) + " && export ODBCSYSINI=" + Quote(dir) + " ODBCINI=" + Quote(dir + "/user.ini") +
               " ORVA_APPDATA=" + Quote(dir + "/appdata") + " && ";
    }

    // Runs a staged tool; gives back its standard output (and the error output when
    // withErrors), rc its exit code.
    std::string Tool(const char* name, const std::vector<std::string>& args, int* rc, bool withErrors = false)
    {
        std::string cmd = Env() + Quote(std::string(ORVA_STAGE_DIR) + "/tools/" + name);
        for (const std::string& a : args)
            cmd += " " + Quote(a);
        cmd += withErrors ? " 2>&1" : " 2>/dev/null";
        return testenv::Shell(cmd, rc);
    }

    // isql (unixODBC's own client) running one statement on the data source.
    std::string Isql(const std::string& dsn, const std::string& sql, int* rc)
    {
        return testenv::Shell(Env() + "printf '%s\\n' " + Quote(sql) + " | isql -b -v " + Quote(dsn) + " 2>&1", rc);
    }

    std::string Sqlite3(const std::string& db, const std::string& sql)
    {
        std::string out = testenv::Shell("sqlite3 -batch -noheader " + Quote(db) + " " + Quote(sql));
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::string SystemIni() const { return testenv::ReadFile(dir + "/odbc.ini"); }

    std::string dir;
};

}  // namespace tooltest
