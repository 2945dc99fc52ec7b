// Database pages (net/dbpage): the input is a .dbhtml page, interpreted against a
// private SQLite database through the real ODBC driver, with a request's variables;
// the answer goes to a socket pair. Conditions of IF tags are also evaluated alone.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "../common/tests/test_odbc_env.h"
#include "web/cgi.h"
#include "web/dbpage.h"
#include "fuzzsupport.h"
#include "odbc.h"

namespace {

int g_connection = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    dbtest::DbEnv& db = dbtest::DbEnv::Get();
    FUZZ_CHECK(OdbcInit() == 1, "ODBC");
    g_connection = OdbcConnect(db.SqliteDsn(), nullptr, nullptr);
    FUZZ_CHECK(g_connection >= 0, "no connection to the SQLite data source");
    db.Sqlite3("DROP TABLE IF EXISTS dp_people; CREATE TABLE dp_people (id INTEGER, name TEXT);"
               "INSERT INTO dp_people VALUES (1, 'Anna'), (2, 'Bert'), (3, 'Carl');");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    if (text.find('\0') == std::string::npos) {
        int r = DbPageEval(text.c_str());
        FUZZ_CHECK(r >= -1 && r <= 1, "condition result");
    }
    std::string path = FuzzWriteFile("page.dbhtml", data, size);
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
    std::string answer;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            answer.append(buf, (size_t)n);
    });
    CgiVars vars;
    NameValueInit(&vars);
    NameValueSet(&vars, "REQUEST_METHOD", "GET", 0);
    NameValueSet(&vars, "QUERY_STRING", "id=2&name=Bert", 0);
    QueryStringParse(&vars, "id=2&name=Bert");
    NameValueSet(&vars, "REMOTE_ADDR", "127.0.0.1", 0);
    RunDbPage(sv[0], nullptr, g_connection, &vars, path.c_str());
    NameValueFree(&vars);
    shutdown(sv[0], SHUT_WR);
    reader.join();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
