// Key lookups and inserts through the ODBC layer against the same statements run
// through SQLite's own C interface with a prepared statement: same run, same database
// file, same durability setting. Prints both figures and their ratio, and beside them the
// driver used alone with everything prepared and bound once; never fails.
//   bench_odbc [rows]      (default 5000; lookups run three times over them)
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../dialog/schema/dbstatements.h"
#include "odbc.h"

namespace {

// Wall time, in seconds, from since to now; the steady clock is unaffected by clock changes during
// a run.
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs a program (no shell) with its output thrown away; true on exit code 0.
bool Run(const std::vector<std::string>& argv)
{
    // Flushes before forking, so that text still buffered is not written a second time by the
    // child.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's output goes to /dev/null; 127 marks a child that could not redirect or could
        // not exec the program.
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr))
            _exit(127);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Counts only a normal exit with status 0; a signal or any other code gives false.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string Key(const char* side, int round, int i)
{
    // Builds keys such as "layer3_17"; each side writes with its own prefix, so the three sides
    // never insert the same key.
    return std::string(side) + std::to_string(round) + "_" + std::to_string(i);
}

// --- through the layer ---

double LayerInserts(int c, int round, int rows)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rows; i++) {
        std::string user = Key("layer", round, i), value = "value " + std::to_string(i);
        const char* p[] = {user.c_str(), "*", "f2mDomain", value.c_str()};
        // Parameters are user, contact, label and value, in the same order as the other two sides;
        // the result is not checked, so the time covers failed statements too.
        OdbcExec(c, DB_CONFIG_LOCAL_INSERT, p, 4);
    }
    return Seconds(t0);
}

double LayerLookups(int c, const std::vector<std::string>& keys, size_t* found)
{
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string& key : keys) {
        const char* p[] = {key.c_str(), "*", "f2mDomain"};
        int cur = OdbcQuery(c, DB_CONFIG_LOCAL_GET, p, 3);
        if (cur >= 0 && OdbcFetch(cur)) {
            // A row counts as found only if its four text columns together hold at least one
            // character.
            size_t len = strlen(OdbcGetText(cur, "userid")) + strlen(OdbcGetText(cur, "contactid")) +
                         strlen(OdbcGetText(cur, "label")) + strlen(OdbcGetText(cur, "value"));
            *found += len > 0;
        }
        // Called after every query, whatever cur holds.
        OdbcClose(cur);
    }
    return Seconds(t0);
}

// --- the driver alone: the least any ODBC client does, a statement prepared once with
// its parameters and columns bound once; what the layer can at best come down to ---

struct DriverSide {
    SQLHENV env = SQL_NULL_HANDLE;
    SQLHDBC dbc = SQL_NULL_HANDLE;
    SQLHSTMT lookup = SQL_NULL_HANDLE, insert = SQL_NULL_HANDLE;
    // Buffers bound once as parameters in Open; Inserts and Lookups only rewrite key and value in
    // place before each SQLExecute. contact and label keep the fixed values the other sides pass.
    char key[64] = "", contact[8] = "*", label[32] = "f2mDomain", value[64] = "";
    // SQL_NTS tells the driver that each buffer holds a NUL-terminated string, so no length needs
    // setting per call.
    SQLLEN keyLen = SQL_NTS, contactLen = SQL_NTS, labelLen = SQL_NTS, valueLen = SQL_NTS;
    char cols[4][256];
    // The driver fills these per fetched row with each column's length, or a negative value such
    // as SQL_NULL_DATA for NULL.
    SQLLEN colLen[4];

    bool Bind(SQLHSTMT st, int n, char* buf, SQLLEN size, SQLLEN* len)
    {
        // The buffer size serves as both column size and buffer length.
        return SQL_SUCCEEDED(SQLBindParameter(st, (SQLUSMALLINT)n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                              (SQLULEN)size, 0, buf, size, len));
    }

    bool Open(const char* dsn)
    {
        // Short-circuits at the first failure; handles allocated up to then stay in the members,
        // and Close frees them.
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
            !SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (void*)SQL_OV_ODBC3, 0)) ||
            !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)) ||
            !SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR*)dsn, SQL_NTS, nullptr, 0, nullptr, 0)) ||
            !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &lookup)) ||
            !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &insert)) ||
            !SQL_SUCCEEDED(SQLPrepare(lookup, (SQLCHAR*)DB_CONFIG_LOCAL_GET, SQL_NTS)) ||
            !SQL_SUCCEEDED(SQLPrepare(insert, (SQLCHAR*)DB_CONFIG_LOCAL_INSERT, SQL_NTS)))
            return false;
        bool ok = Bind(lookup, 1, key, sizeof key, &keyLen) && Bind(lookup, 2, contact, sizeof contact, &contactLen) &&
                  Bind(lookup, 3, label, sizeof label, &labelLen) && Bind(insert, 1, key, sizeof key, &keyLen) &&
                  Bind(insert, 2, contact, sizeof contact, &contactLen) &&
                  Bind(insert, 3, label, sizeof label, &labelLen) && Bind(insert, 4, value, sizeof value, &valueLen);
        // Binds the lookup's four result columns to cols, in the order the statement returns them.
        for (int col = 0; ok && col < 4; col++)
            ok = SQL_SUCCEEDED(SQLBindCol(lookup, (SQLUSMALLINT)(col + 1), SQL_C_CHAR, cols[col], sizeof cols[col],
                                          &colLen[col]));
        return ok;
    }

    void Close()
    {
        // Each handle is freed only if it was allocated, so Close works after a partial Open or
        // with no Open at all.
        if (lookup) SQLFreeHandle(SQL_HANDLE_STMT, lookup);
        if (insert) SQLFreeHandle(SQL_HANDLE_STMT, insert);
        if (dbc) {
            SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
    }

    double Inserts(int round, int rows)
    {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rows; i++) {
            snprintf(key, sizeof key, "%s", Key("driver", round, i).c_str());
            snprintf(value, sizeof value, "value %d", i);
            SQLExecute(insert);
            // SQL_CLOSE closes the cursor but keeps the prepared statement and its bindings, ready
            // for the next SQLExecute.
            SQLFreeStmt(insert, SQL_CLOSE);
        }
        return Seconds(t0);
    }

    double Lookups(const std::vector<std::string>& keys, size_t* found)
    {
        auto t0 = std::chrono::steady_clock::now();
        for (const std::string& k : keys) {
            snprintf(key, sizeof key, "%s", k.c_str());
            if (SQL_SUCCEEDED(SQLExecute(lookup)) && SQL_SUCCEEDED(SQLFetch(lookup))) {
                size_t len = 0;
                for (int col = 0; col < 4; col++)
                    len += colLen[col] > 0 ? strlen(cols[col]) : 0;
                *found += len > 0;
            }
            SQLFreeStmt(lookup, SQL_CLOSE);
        }
        return Seconds(t0);
    }
};

// --- SQLite's own interface, one prepared statement per kind ---

double DirectInserts(sqlite3_stmt* st, int round, int rows)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rows; i++) {
        std::string user = Key("direct", round, i), value = "value " + std::to_string(i);
        // SQLITE_TRANSIENT makes SQLite copy user and value, which end with the loop body; the
        // literals can be bound as static.
        sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, "*", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, "f2mDomain", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, value.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        // Reset lets the same prepared statement run again for the next row.
        sqlite3_reset(st);
    }
    return Seconds(t0);
}

double DirectLookups(sqlite3_stmt* st, const std::vector<std::string>& keys, size_t* found)
{
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string& key : keys) {
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, "*", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, "f2mDomain", -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) {
            size_t len = 0;
            for (int col = 0; col < 4; col++) {
                const unsigned char* v = sqlite3_column_text(st, col);
                // sqlite3_column_text returns null for a NULL column, so a NULL adds nothing to
                // len.
                len += v ? strlen((const char*)v) : 0;
            }
            *found += len > 0;
        }
        sqlite3_reset(st);
    }
    return Seconds(t0);
}

void Row(const char* what, int n, double layer, double direct, double driver, double goal)
{
    // Example: layer 0.05 s and sqlite3 0.04 s for n = 250 give 200 us/op and 5000/s against 160
    // us/op, ratio 1.25.
    double ratio = layer / direct;
    printf("%-12s layer %8.2f us/op %9.0f/s   sqlite3 %8.2f us/op %9.0f/s   ratio %.2f (goal <= %.2f%s)\n", what,
           layer * 1e6 / n, n / layer, direct * 1e6 / n, n / direct, ratio, goal, ratio <= goal ? "" : ", missed");
    printf("%-12s driver alone %8.2f us/op   ratio to sqlite3 %.2f   layer / driver alone %.2f\n", "", driver * 1e6 / n,
           driver / direct, layer / driver);
}

} // namespace

int main(int argc, char** argv)
{
    // atoi yields 0 for a missing number or text, so anything under 10 becomes 10; the inserts
    // still run in whole blocks of 250, so 10 rows means one block of 250 per side.
    int rows = argc > 1 ? atoi(argv[1]) : 5000;
    if (rows < 10)
        rows = 10;
    const int rounds = 3;
    std::string base = std::filesystem::temp_directory_path().string() + "/bench_odbc.XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the path.
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back(0);
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 0;
    }
    std::string dir = tmpl.data(), db = dir + "/orva.db", ini = dir + "/odbc.ini";
    // Point the ODBC driver manager's system and user ini files at the temporary folder, where the
    // setup script writes the "bench" DSN.
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("ODBCINI", ini.c_str(), 1);
    setenv("ORVA_APPDATA", (dir + "/appdata").c_str(), 1);
    std::string setup = std::string(ORVA_SOURCE_DIR) + "/dialog/schema/orva-dbsetup";
    int c = -1;
    // On failure the program prints a message and exits with 0, keeping its promise never to fail.
    if (!Run({setup, "sqlite", "--database", db, "--odbcini", ini, "--dsn", "bench"}) || OdbcInit() != 1 || (c = OdbcConnect("bench", nullptr, nullptr)) < 0) {
        printf("set-up failed\n");
        OdbcDone();
        std::filesystem::remove_all(dir);
        return 0;
    }

    // The direct connection runs with the durability the driver chose for its own.
    std::string sync = "2";
    // Reads the setting on the layer's own connection; 2 (FULL) stays in use if the query yields
    // no row.
    int cur = OdbcQuery(c, "PRAGMA synchronous", nullptr, 0);
    if (cur >= 0 && OdbcFetch(cur))
        sync = OdbcGetText(cur, ODBC_COLUMN(0));
    OdbcClose(cur);
    sqlite3* sq = nullptr;
    sqlite3_stmt *insert = nullptr, *lookup = nullptr;
    DriverSide driver;
    // Frees everything in one place and returns 0, so every exit from here on can be written as
    // return done().
    auto done = [&] {
        driver.Close();
        sqlite3_finalize(insert);
        sqlite3_finalize(lookup);
        sqlite3_close(sq);
        OdbcRelease(c);
        OdbcDone();
        std::filesystem::remove_all(dir);
        return 0;
    };
    // No create flag is passed, so the open fails unless the setup script has made the file; the
    // busy timeout lets this connection wait while the ODBC connections hold a lock on the same
    // file.
    if (sqlite3_open_v2(db.c_str(), &sq, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(sq, ("PRAGMA synchronous=" + sync).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(sq, 5000) != SQLITE_OK ||
        sqlite3_prepare_v2(sq, DB_CONFIG_LOCAL_INSERT, -1, &insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(sq, DB_CONFIG_LOCAL_GET, -1, &lookup, nullptr) != SQLITE_OK) {
        printf("sqlite3 set-up failed: %s\n", sq ? sqlite3_errmsg(sq) : "");
        return done();
    }
    if (!driver.Open("bench")) {
        printf("driver set-up failed\n");
        return done();
    }
    printf("ODBC layer (SQLite ODBC driver) vs. SQLite's C interface with a prepared statement\n");
    printf("same database file, synchronous=%s, %d rows; best block of 250 each, taking turns; ratio = layer time / "
           "sqlite3 time\n",
           sync.c_str(), rows);
    printf("driver alone: the same statements prepared once with parameters and columns bound once, straight\n"
           "through the driver manager, the least any ODBC client does\n");

    // Inserts: one config_local row per statement, each its own transaction. The two
    // sides take turns in short blocks, so that both see the same file growth and the
    // same machine load; the best block of each side counts.
    const int block = 250;
    // Rounds up: 5000 rows make 20 blocks, 300 rows make 2 blocks, so 500 rows are written per
    // side.
    int blocks = (rows + block - 1) / block;
    // 1e9 s stands in as the starting minimum, so the first measured block always replaces it.
    double layerInsert = 1e9, directInsert = 1e9, driverInsert = 1e9;
    for (int r = 0; r < blocks; r++) {
        layerInsert = std::min(layerInsert, LayerInserts(c, r, block));
        directInsert = std::min(directInsert, DirectInserts(insert, r, block));
        driverInsert = std::min(driverInsert, driver.Inserts(r, block));
    }

    // Key lookups of rows both sides wrote, in a scattered order, the same for both.
    std::vector<std::vector<std::string>> keys(blocks);
    for (int r = 0; r < blocks; r++)
        for (int i = 0; i < block; i++)
            keys[r].push_back(Key(i % 2 ? "direct" : "layer", (r * 31 + i) % blocks, (int)((i * 7919L) % block)));
    size_t layerFound = 0, directFound = 0;
    double layerLookup = 1e9, directLookup = 1e9, driverLookup = 1e9;
    size_t driverFound = 0;
    // Each block is looked up three times per side; only the fastest block counts, while the found
    // counters add up over all rounds.
    for (int round = 0; round < rounds; round++) {
        for (int r = 0; r < blocks; r++) {
            layerLookup = std::min(layerLookup, LayerLookups(c, keys[r], &layerFound));
            directLookup = std::min(directLookup, DirectLookups(lookup, keys[r], &directFound));
            driverLookup = std::min(driverLookup, driver.Lookups(keys[r], &driverFound));
        }
    }

    // Times are per block, so n is the block size, not rows.
    Row("key lookup", block, layerLookup, directLookup, driverLookup, 1.2);
    Row("insert", block, layerInsert, directInsert, driverInsert, 1.1);
    // The total is rounds × blocks × block lookups per side; with 5000 rows that is 3 × 20 × 250 =
    // 15000.
    printf("rows found: layer %zu, sqlite3 %zu, driver alone %zu of %d\n", layerFound, directFound, driverFound,
           rounds * blocks * block);
    return done();
}
