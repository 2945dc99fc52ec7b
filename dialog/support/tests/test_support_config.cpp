// Configuration rows (config, config_local) through the dialog API on the real SQLite
// data source.
#include <cstdlib>

#include "supportfixture.h"

using supporttest::SupportTest;

namespace {

TEST_F(SupportTest, ConfigGettersReadTheLabelsRow)
{
    // Each value shows one kind of parsing: a number, two truthy words, "1", plain text and an
    // empty value.
    SetConfig("answerphone_maxtime", "42");
    SetConfig("boolNoMP3", "TRUE");
    SetConfig("boolNoPDFMail", "yes");
    SetConfig("boolNoTIFFMail", "1");
    SetConfig("textSystemName", "Zentrale Nord");
    SetConfig("number_prefix", "");
    // The expectations show that GetConfigInt gives -1 for empty or missing rows and 0 for text
    // that is no number. GetConfigBool is 1 only for "TRUE" and "yes", not for "1", and
    // GetConfigString writes "" when nothing is found.
    struct Case {
        const char* label;
        int asInt;
        int asBool;
        const char* asString;
    } cases[] = {
        {"answerphone_maxtime", 42, 0, "42"},
        {"boolNoMP3", 0, 1, "TRUE"},
        {"boolNoPDFMail", 0, 1, "yes"},
        {"boolNoTIFFMail", 1, 0, "1"},
        {"textSystemName", 0, 0, "Zentrale Nord"},
        {"number_prefix", -1, 0, ""},  // empty value
        {"no_such_label", -1, 0, ""},
        {"", -1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(GetConfigInt(Rec(), c.label), c.asInt);
        EXPECT_EQ(GetConfigBool(Rec(), c.label), c.asBool);
        // Starting the buffer with "old" proves that a missing row clears it rather than leaving
        // it untouched.
        char buf[64] = "old";
        EXPECT_STREQ(GetConfigString(Rec(), buf, sizeof buf, c.label), c.asString);
    }
    // Cut to the buffer.
    char small[5];
    // A 5-byte buffer keeps four characters plus the terminator.
    EXPECT_STREQ(GetConfigString(Rec(), small, sizeof small, "textSystemName"), "Zent");
}

TEST_F(SupportTest, LocalConfigFallsThroughEmptyLevels)
{
    // f2mEnabled's config row is emptied, so the label exists only with an empty value at every
    // level.
    SetConfig("f2mEnabled", "");
    // There are three levels for lblTest: the contact row ('u1', 'c1'), the user row with
    // contactid '*', and the config row; u2's own '*' row holds an empty value.
    Exec("INSERT INTO config (\"desc\", label, value) VALUES ('', 'lblTest', 'from config')");
    Exec("INSERT INTO config_local (userid, contactid, label, value) VALUES ('u1', 'c1', 'lblTest', 'from contact')");
    Exec("INSERT INTO config_local (userid, contactid, label, value) VALUES ('u1', '*', 'lblTest', 'from user')");
    Exec("INSERT INTO config_local (userid, contactid, label, value) VALUES ('u2', '*', 'lblTest', '')");

    // Lookup order is the contact row, then the user's '*' row, then config, and an empty value at
    // any level counts as absent.
    struct Case {
        const char* user;
        const char* contact;
        const char* want;  // NULL: none
    } cases[] = {
        {"u1", "c1", "from contact"},
        {"u1", "c2", "from user"},
        {"u1", nullptr, "from user"},
        {nullptr, "c1", "from config"},  // a contact without a user is not looked at
        {"u2", "c9", "from config"},     // the user's "*" row holds the empty text
        {"u3", nullptr, "from config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "-") + "/" + (c.contact ? c.contact : "-"));
        // The result is a heap copy that the caller releases with free.
        char* v = GetLocalConfig(Rec(), c.user, c.contact, "lblTest");
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.want);
        free(v);
    }
    // A value that is empty at every level, an empty label and a null label all give NULL.
    EXPECT_EQ(GetLocalConfig(Rec(), "u1", "c1", "f2mEnabled"), nullptr);
    EXPECT_EQ(GetLocalConfig(Rec(), "u1", "c1", ""), nullptr);
    EXPECT_EQ(GetLocalConfig(Rec(), "u1", "c1", nullptr), nullptr);

    char buf[8] = "x";
    // An 8-byte buffer keeps "from co"; a label with no row clears the buffer to "".
    EXPECT_STREQ(GetLocalConfigString(Rec(), buf, sizeof buf, "u1", "c1", "lblTest"), "from co");
    EXPECT_STREQ(GetLocalConfigString(Rec(), buf, sizeof buf, "u1", "c1", "lblNone"), "");
}

TEST_F(SupportTest, SetLocalConfigWritesTheChosenLevel)
{
    // Insert at each level, then update the same rows.
    EXPECT_EQ(SetLocalConfigInt64(Rec(), "u1", "c1", "lblBig", 5000000000LL), 1);
    // The level depends on the arguments: user and contact write a config_local row with that
    // contactid, a user alone writes the '*' row, and neither writes the config row with an empty
    // "desc". 5000000000 needs more than 32 bits.
    EXPECT_EQ(SetLocalConfigInt(Rec(), "u1", nullptr, "lblNum", -7), 1);
    // Bool 1 is stored as "yes"; the later 0 is stored as "".
    EXPECT_EQ(SetLocalConfigBool(Rec(), nullptr, nullptr, "lblFlag", 1), 1);
    EXPECT_EQ(Sql("SELECT userid || '|' || contactid || '|' || label || '|' || value FROM config_local "
                  "ORDER BY label"),
              "u1|c1|lblBig|5000000000\nu1|*|lblNum|-7");
    EXPECT_EQ(Sql("SELECT \"desc\" || '|' || value FROM config WHERE label = 'lblFlag'"), "|yes");

    EXPECT_EQ(GetLocalConfigInt64(Rec(), "u1", "c1", "lblBig"), 5000000000LL);
    // c7 has no row of its own, so the user's '*' row answers; missing labels give -1 for both Int
    // and Int64.
    EXPECT_EQ(GetLocalConfigInt(Rec(), "u1", "c7", "lblNum"), -7);
    EXPECT_EQ(GetLocalConfigBool(Rec(), "u9", nullptr, "lblFlag"), 1);
    EXPECT_EQ(GetLocalConfigInt(Rec(), "u9", nullptr, "lblNone"), -1);
    EXPECT_EQ(GetLocalConfigInt64(Rec(), "u9", nullptr, "lblNone"), -1);

    EXPECT_EQ(SetLocalConfigBool(Rec(), nullptr, nullptr, "lblFlag", 0), 1);
    // A null value updates the existing row to empty instead of adding one, so the count stays 2.
    // That empty row then falls through to a config level that has no row, giving NULL.
    EXPECT_EQ(SetLocalConfig(Rec(), "u1", "c1", "lblBig", nullptr), 1);
    // The quote and the semicolon come back unchanged, and the config table is still there
    // afterwards.
    EXPECT_EQ(SetLocalConfig(Rec(), "u1", nullptr, "lblNum", "it's; DROP TABLE config"), 1);
    EXPECT_EQ(Sql("SELECT count(*) FROM config_local"), "2");
    EXPECT_EQ(Sql("SELECT value FROM config_local WHERE label = 'lblNum'"), "it's; DROP TABLE config");
    EXPECT_EQ(Sql("SELECT value FROM config WHERE label = 'lblFlag'"), "");
    EXPECT_EQ(GetLocalConfigBool(Rec(), "u9", nullptr, "lblFlag"), 0);
    EXPECT_EQ(GetLocalConfig(Rec(), "u1", "c1", "lblBig"), nullptr);  // empty now: falls through, no config row

    // Empty and null labels write nothing and return 0.
    EXPECT_EQ(SetLocalConfig(Rec(), "u1", "c1", "", "x"), 0);
    EXPECT_EQ(SetLocalConfig(Rec(), "u1", "c1", nullptr, "x"), 0);
}

TEST_F(SupportTest, SetLocalConfigFallsToTheNextLevelWhenASelectFails)
{
    // The config_local select fails: the value goes to config.
    auto real = fs_.h.DbQuery;
    // Only selects on config_local fail, so the config table stays reachable as the next level.
    fs_.h.DbQuery = [real](DialogRecord* rec, const char* sql, const char* const* p, int n) {
        if (strstr(sql, "FROM config_local"))
            return -1;
        return real(rec, sql, p, n);
    };
    EXPECT_EQ(SetLocalConfig(Rec(), "u1", "c1", "lblFall", "v"), 1);
    EXPECT_EQ(Sql("SELECT count(*) FROM config_local"), "0");
    EXPECT_EQ(Sql("SELECT value FROM config WHERE label = 'lblFall'"), "v");
}

TEST_F(SupportTest, DataSourceDownAnswersAsNotFound)
{
    // With the data source down, every getter answers as for a missing row (-1, 0, "" or NULL),
    // and setters and lookups return 0.
    fs_.DatabaseDown();
    char buf[16] = "x";
    EXPECT_EQ(GetConfigInt(Rec(), "answerphone_maxtime"), -1);
    EXPECT_EQ(GetConfigBool(Rec(), "boolNoMP3"), 0);
    EXPECT_STREQ(GetConfigString(Rec(), buf, sizeof buf, "notifyPort"), "");
    EXPECT_EQ(GetLocalConfig(Rec(), "u1", "c1", "notifyPort"), nullptr);
    EXPECT_EQ(SetLocalConfig(Rec(), "u1", "c1", "lblX", "1"), 0);
    EXPECT_EQ(SetLocalConfig(Rec(), nullptr, nullptr, "lblX", "1"), 0);
    AnswerRecord a;
    EXPECT_EQ(LookupAnswer(Rec(), &a, "20"), 0);
    ContactRecord c[2];
    EXPECT_EQ(FindContactsByPhone(Rec(), c, 2, "20"), 0);
}

}  // namespace
