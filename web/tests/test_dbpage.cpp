// Database pages against the real SQLite ODBC driver, fetched with curl and
// http.client; what a page stores is read back with sqlite3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../common/tests/test_odbc_env.h"
#include "web/cgi.h"
#include "web/dbpage.h"
#include "odbc.h"
#include "testenv.h"
#include "webfixture.h"

using webtest::Request;

namespace {

class DbPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        db_ = &dbtest::DbEnv::Get();
        ASSERT_EQ(1, OdbcInit());
        conn_ = OdbcConnect(db_->SqliteDsn(), nullptr, nullptr);
        ASSERT_GE(conn_, 0);
        db_->Sqlite3("DROP TABLE IF EXISTS dp_people; CREATE TABLE dp_people (id INTEGER, name TEXT);"
                     "INSERT INTO dp_people VALUES (1, 'Anna'), (2, 'Bert'), (3, 'Carl');");
        dir_ = testenv::MakeTempDir("pages");
    }
    static void TearDownTestSuite()
    {
        OdbcRelease(conn_);
        OdbcDone();
        testenv::RemoveTree(dir_);
    }

    // Serves the page for the client's request as the web server does after its status
    // line and headers; gives back what the client printed.
    static std::string Fetch(const std::string& client, const std::string& page, int connection = -2,
                             int* result = nullptr)
    {
        std::string path = dir_ + "page.dbhtml";
        testenv::WriteFile(path, page);
        int r = -1;
        std::string out = webtest::Exchange(client, [&](int sock, const Request& req) {
            CgiVars vars;
            NameValueInit(&vars);
            NameValueSet(&vars, "REQUEST_METHOD", "GET", 0);
            NameValueSet(&vars, "QUERY_STRING", req.query.c_str(), 0);
            QueryStringParse(&vars, req.query.c_str());
            NameValueSet(&vars, "REMOTE_ADDR", "127.0.0.1", 0);
            const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n";
            send(sock, head, sizeof head - 1, 0);
            r = RunDbPage(sock, nullptr, connection == -2 ? conn_ : connection, &vars, path.c_str());
            NameValueFree(&vars);
        });
        if (result)
            *result = r;
        return out;
    }
    // The page's text for a query (curl -G with each parameter URL-encoded).
    static std::string Body(const std::string& page, const std::vector<std::string>& params = {},
                            int connection = -2)
    {
        std::string args = "-G";
        for (const auto& p : params) {
            std::string quoted;
            for (char c : p)
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            args += " --data-urlencode '" + quoted + "'";
        }
        std::string out = Fetch(webtest::Curl(args + " http://127.0.0.1:{port}/page.dbhtml"), page, connection);
        return webtest::BodyOf(out);
    }

    static dbtest::DbEnv* db_;
    static int conn_;
    static std::string dir_;
};

dbtest::DbEnv* DbPageTest::db_ = nullptr;
int DbPageTest::conn_ = -1;
std::string DbPageTest::dir_;

struct PageCase {
    const char* page;
    std::vector<std::string> params;
    const char* body;
};

}  // namespace

TEST(DbPageText, HtmlEscape)
{
    char* e = HtmlEscape("<b>&\"\\'x");
    EXPECT_STREQ("&lt;b&gt;&amp;&quot;&#092;&#039;x", e);
    free(e);
    e = HtmlEscape("");
    EXPECT_STREQ("", e);
    free(e);
}

TEST(DbPageText, Conditions)
{
    struct {
        const char* condition;
        int result;
    } cases[] = {
        {"IF", 0},
        {"IF x", 1},
        {"IF $unresolved$", 0},
        {"IF 05 eq 5", 1},          // both whole integers: numbers
        {"IF -3 lt 2", 1},
        {"IF 10 gt 9", 1},          // not as texts ("10" < "9")
        {"IF abc EQ ABC", 1},       // texts and operators without case
        {"IF abc neq abd", 1},
        {"IF 5a gt 10", 1},         // not wholly a number: text order
        {"IF b leq a", 0},
        {"IF b geq b", 1},
        {"IF Hello starts he", 1},
        {"IF Hello ends LO", 1},
        {"IF lo ends Hello", 0},
        {"IF 6 bitand 4", 1},
        {"IF 6 bitand 1", 0},
        {"IF $x$ eq 5", 0},         // an unresolved operand is empty
        {"IF\t$x$\t eq  $y$", 1},   // both empty; runs of blanks and tabs split once
        {"IF 1 like 1", -1},
        {"IF 1 eq", -1},
        {"IF 10 gt 10 20", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, DbPageEval(c.condition)) << c.condition;
}

TEST_F(DbPageTest, RowsConditionsAndValues)
{
    const PageCase cases[] = {
        {"<SELECT name FROM dp_people ORDER BY id>$loopcount$:$name$<br>\n</SELECT>", {},
         "1:Anna<br>\n2:Bert<br>\n3:Carl<br>\n"},
        // A ">" ends the tag: comparisons in tags are written the other way round.
        {"a<SELECT name FROM dp_people WHERE 99 < id>$name$<ELSE>none</SELECT>b", {}, "anoneb"},
        {"<IF $x$ eq 5>five<ELSE>other</IF>", {"x=05"}, "five"},
        {"<IF $x$ eq 5>five<ELSE>other</IF>", {"x=abc"}, "other"},
        {"<IF $nosuchname$>yes<ELSE>no</IF>", {}, "no"},
        {"<SELECT id, name FROM dp_people ORDER BY id>$name$<BREAK $id$ eq 2>,</SELECT>.", {}, "Anna,Bert."},
        {"<SELECT id FROM dp_people WHERE 99 < id><BREAK $id$ eq 1>x</SELECT>after", {}, "after"},
        {"[$v$]", {"v=<b>&\"\\'"}, "[&lt;b&gt;&amp;&quot;&#092;&#039;]"},
        // Columns of the outer rows are found from an inner block, and bound into its query.
        {"<SELECT id FROM dp_people WHERE id <= 2 ORDER BY id><SELECT name FROM dp_people WHERE id = $id$>"
         "$id$=$name$;</SELECT></SELECT>",
         {}, "1=Anna;2=Bert;"},
        {"<SELECT name FROM dp_people WHERE id <> 2 ORDER BY id>$name$ </SELECT>", {}, "Anna Carl "},
        {"<SELECT name, id FROM dp_people WHERE id = 3>$#0$/$#1$/$#2$</SELECT>", {}, "Carl/3/$#2$"},
        {"<SELECT name FROM dp_people WHERE name LIKE '%$q$%' ORDER BY id>$name$.</SELECT>", {"q=er"}, "Bert."},
        // A "$" that starts no resolvable reference is text; "\" before a name is ignored.
        {"$5 $$x$ $\\x$ $none$", {"x=1"}, "$5 $1 1 $none$"},
        // loopcount follows the innermost block that has rows.
        {"<SELECT id FROM dp_people WHERE id < 3 ORDER BY id><IF $id$ eq 2>$loopcount$</IF></SELECT>", {}, "2"},
        {"<SELECT nope FROM nosuch>rows<ELSE>failed</SELECT>", {}, "failed"},
    };
    for (const PageCase& c : cases)
        EXPECT_EQ(c.body, Body(c.page, c.params)) << c.page;
}

TEST_F(DbPageTest, ErrorsEndThePage)
{
    const PageCase cases[] = {
        {"a\nb<IF $x$ gt 10 20>c</IF>d", {"x=1"}, "a\nb</body><b>\r\nsyntax error in IF statement in line #2<br>\r\n"},
        {"x</IF>y", {}, "x</body><b>\r\nIF end without IF start in line #1<br>\r\n"},
        {"<IF 1>x</SELECT>", {}, "x</body><b>\r\n/IF expected, but /SELECT found in line #1<br>\r\n"},
        {"<SELECT id FROM dp_people><IF 1><BREAK 1 eq 1></IF></SELECT>", {},
         "</body><b>\r\nBREAK without SELECT in line #1<br>\r\n"},
        {"<SELECT id FROM dp_people><BREAK 1 eq>x</SELECT>", {},
         "</body><b>\r\nsyntax error in BREAK statement in line #1<br>\r\n"},
        {"<ELSE>", {}, "</body><b>\r\nELSE without statement in line #1<br>\r\n"},
        {"<IF 1>\n<IF 1>text", {}, "\ntext</body><b>\r\n/IF expected in line #2<br>\r\n/IF expected in line #2<br>\r\n"},
    };
    for (const PageCase& c : cases)
        EXPECT_EQ(c.body, Body(c.page, c.params)) << c.page;
    EXPECT_NE(std::string::npos, testenv::LogText().find("HTTP parse error: line #2: syntax error in IF statement"));

    std::string deep;
    for (int i = 0; i < 65; i++)
        deep += "<IF 1>";
    EXPECT_EQ("</body><b>\r\nmaximum recursion depth exceeded in line #1<br>\r\n", Body(deep));
}

// Values from the request are bound, never pasted into the SQL: what is stored is
// exactly what was sent, and a value that tries to end the statement cannot.
TEST_F(DbPageTest, ValuesAreBoundAsParameters)
{
    db_->Sqlite3("DROP TABLE IF EXISTS dp_t; CREATE TABLE dp_t (name TEXT, note TEXT);");
    const std::string drop = "x'); DROP TABLE dp_t;--";
    const std::string quoted = "<INSERT INTO dp_t (name, note) VALUES ('$name$', 'q:$name$:''ok''')>"
                               "saved<ELSE>$error$</INSERT>";
    const std::string bare = "<INSERT INTO dp_t (name, note) VALUES ($name$, 'bare')>saved<ELSE>$error$</INSERT>";
    EXPECT_EQ("saved", Body(quoted, {"name=O'Brien"}));
    EXPECT_EQ("saved", Body(quoted, {"name=" + drop}));
    EXPECT_EQ("saved", Body(bare, {"name=" + drop}));
    EXPECT_EQ("O'Brien|q:O'Brien:'ok'\n" + drop + "|q:" + drop + ":'ok'\n" + drop + "|bare",
              db_->Sqlite3("SELECT name || '|' || note FROM dp_t ORDER BY rowid"));

    // And compared as that exact text.
    const std::string count = "<SELECT count(*) AS n FROM dp_t WHERE name = '$name$'>$n$</SELECT>";
    EXPECT_EQ("1", Body(count, {"name=O'Brien"}));
    EXPECT_EQ("2", Body(count, {"name=" + drop}));
    EXPECT_EQ("0", Body(count, {"name=O''Brien"}));

    // A failing statement shows its error in the ELSE part.
    std::string failed = Body("<INSERT INTO dp_nosuch VALUES ('$name$')>saved<ELSE>$error$</INSERT>", {"name=a"});
    EXPECT_EQ(0u, failed.rfind("statement failed in line #1 &lt;br&gt;", 0)) << failed;
    EXPECT_NE(std::string::npos, failed.find("dp_nosuch")) << failed;
}

TEST_F(DbPageTest, StrictFramingAndMissingDataSource)
{
    // http.client checks the Content-Length the page sends.
    std::string out = Fetch("python3 " + webtest::TestsDir() + "httpclient.py strict {port} GET /p.dbhtml",
                            "<SELECT name FROM dp_people ORDER BY id>$name$\n</SELECT>");
    EXPECT_NE(std::string::npos, out.find("\nContent-Length: 15\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nlength: 15\n")) << out;

    // Without a data source every statement block fails.
    EXPECT_EQ("q-failed i-failed", Body("<SELECT 1>rows<ELSE>q-failed</SELECT> <INSERT INTO dp_people VALUES (9, 'x')>"
                                        "ok<ELSE>i-failed</INSERT>",
                                        {}, -1));
    EXPECT_EQ("3", db_->Sqlite3("SELECT count(*) FROM dp_people"));
}

TEST_F(DbPageTest, UnreadablePageGetsAnEmptyBody)
{
    int result = 0;
    std::string out = webtest::Exchange(webtest::Curl("http://127.0.0.1:{port}/gone.dbhtml"),
                                        [&](int sock, const Request&) {
                                            const char head[] = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
                                            send(sock, head, sizeof head - 1, 0);
                                            result = RunDbPage(sock, nullptr, conn_, nullptr,
                                                               (dir_ + "gone.dbhtml").c_str());
                                        });
    EXPECT_EQ(200, result);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", out);
}
