// Inserts and point lookups per second through the ODBC layer, against the same
// statements run by the sqlite3 shell and by isql on the same database. Prints the
// figures and the ratios; never fails.
//   bench_odbc [rows]      (default 2000)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../dialog/schema/dbstatements.h"
#include "odbc.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Feeds a script to a client program (no shell) with its output thrown away.
double RunClient(const std::vector<std::string>& argv, const std::string& script)
{
    std::string path = std::filesystem::temp_directory_path() / ("bench_odbc_" + std::to_string(getpid()) + ".sql");
    std::ofstream(path) << script;
    fflush(stdout);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen(path.c_str(), "r", stdin);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    double s = Seconds(t0);
    std::filesystem::remove(path);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

void Row(const char* what, int n, double layer, double other, const char* otherName)
{
    if (layer <= 0 || other <= 0) {
        printf("%-24s layer %10.0f/s   %s: failed\n", what, layer > 0 ? n / layer : 0.0, otherName);
        return;
    }
    printf("%-24s layer %10.0f/s   %-8s %10.0f/s   ratio %.2f\n", what, n / layer, otherName, n / other,
           other / layer);
}

} // namespace

int main(int argc, char** argv)
{
    int rows = argc > 1 ? atoi(argv[1]) : 2000;
    if (rows < 10)
        rows = 10;
    char tmpl[] = "/tmp/bench_odbc.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 0;
    }
    std::string dir = tmpl, db = dir + "/orva.db", ini = dir + "/odbc.ini";
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("ODBCINI", ini.c_str(), 1);
    setenv("ORVA_APPDATA", (dir + "/appdata").c_str(), 1);
    std::string setup = std::string(ORVA_SOURCE_DIR) + "/dialog/schema/orva-dbsetup";
    if (RunClient({setup, "sqlite", "--database", db, "--odbcini", ini, "--dsn", "bench"}, "") < 0 || OdbcInit() != 1) {
        printf("set-up failed\n");
        std::filesystem::remove_all(dir);
        return 0;
    }
    int c = OdbcConnect("bench", nullptr, nullptr);
    if (c < 0) {
        printf("connect failed\n");
        OdbcDone();
        std::filesystem::remove_all(dir);
        return 0;
    }
    printf("ODBC layer vs. direct clients, SQLite data source, %d rows (ratio = layer rate / client rate)\n", rows);

    // Inserts: one config_local row per statement, each its own transaction.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rows; i++) {
        std::string user = "layer" + std::to_string(i), value = "value " + std::to_string(i);
        const char* p[] = {user.c_str(), "*", "f2mDomain", value.c_str()};
        OdbcExec(c, DB_CONFIG_LOCAL_INSERT, p, 4);
    }
    double layerInsert = Seconds(t0);

    auto script = [&](const char* prefix, bool insert) {
        // The shell runs with the durability the ODBC driver uses (synchronous NORMAL).
        std::string s = "PRAGMA synchronous=NORMAL;\n";
        for (int i = 0; i < rows; i++) {
            std::string n = std::to_string(i);
            if (insert)
                s += "INSERT INTO config_local (userid, contactid, label, value) VALUES ('" + std::string(prefix) + n +
                     "', '*', 'f2mDomain', 'value " + n + "');\n";
            else
                s += "SELECT userid, contactid, label, value FROM config_local WHERE userid = 'layer" + n +
                     "' AND contactid = '*' AND label = 'f2mDomain';\n";
        }
        return s;
    };
    double shellInsert = RunClient({"sqlite3", "-batch", db}, script("shell", true));
    std::string isqlInserts = script("isql", true);
    isqlInserts.erase(0, isqlInserts.find('\n') + 1);   // isql takes no pragma
    double isqlInsert = RunClient({"isql", "-b", "bench"}, isqlInserts);

    // Point lookups by the full key.
    t0 = std::chrono::steady_clock::now();
    size_t found = 0;
    for (int i = 0; i < rows; i++) {
        std::string user = "layer" + std::to_string(i);
        const char* p[] = {user.c_str(), "*", "f2mDomain"};
        int cur = OdbcQuery(c, DB_CONFIG_LOCAL_GET, p, 3);
        if (cur >= 0 && OdbcFetch(cur))
            found += strlen(OdbcGetText(cur, "value")) > 0;
        OdbcClose(cur);
    }
    double layerLookup = Seconds(t0);
    double shellLookup = RunClient({"sqlite3", "-batch", db}, script("", false));
    std::string isqlLookups = script("", false);
    isqlLookups.erase(0, isqlLookups.find('\n') + 1);
    double isqlLookup = RunClient({"isql", "-b", "bench"}, isqlLookups);

    Row("insert", rows, layerInsert, shellInsert, "sqlite3");
    Row("insert", rows, layerInsert, isqlInsert, "isql");
    Row("point lookup", rows, layerLookup, shellLookup, "sqlite3");
    Row("point lookup", rows, layerLookup, isqlLookup, "isql");
    printf("rows found by the layer: %zu of %d\n", found, rows);

    OdbcRelease(c);
    OdbcDone();
    std::filesystem::remove_all(dir);
    return 0;
}
