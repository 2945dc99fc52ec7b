// Directory synchronisation against a real slapd (started by the test on loopback with
// 2500 users, a size limit of 500 and TLS from a CA of the test's own); the cache
// file is checked with the sqlite3 program and the directory with ldapsearch.
#include "adsync.h"

#include "profile.h"
#include "slapd.h"
#include "testenv.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

// The user count the server is started with and the count the cache of profile 0 must reach.
const int Users = 2500;

// The SID the directory gives the i-th user: its last part is 1000 + i, so Sid(42) ends in -1042.
std::string Sid(int i)
{
    return "S-1-5-21-1111-2222-3333-" + std::to_string(1000 + i);
}

// Polls every 50 ms until done returns true or ms have passed; false on timeout.
template <class F> bool WaitFor(F done, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string Sql(const std::string& file, const std::string& sql)
{
    // Standard error is merged into the result, so an SQL error shows up in the compared text; the
    // statement goes in double quotes, so it may quote strings only with single quotes.
    return testenv::Shell("sqlite3 '" + file + "' \"" + sql + "\" 2>&1");
}

std::string Attribute(int profile, const std::string& sid, const char* name)
{
    char buf[256] = "";
    if (!AdGetAttribute(profile, sid.c_str(), name, buf, sizeof buf))
        return "<none>";
    return buf;
}

// Writes one directory profile.
void WriteProfile(int n, std::initializer_list<std::pair<const char*, std::string>> keys)
{
    // The section is "ad" and the two-digit profile number, so profile 7 writes "ad07"; adpass
    // goes through ProfileWriteSecret and every other key is written as plain text.
    char section[8];
    snprintf(section, sizeof section, "ad%02d", n);
    for (auto& [key, value] : keys) {
        if (std::string(key) == "adpass")
            ProfileWriteSecret(section, key, value.c_str());
        else
            ProfileWriteString(section, key, value.c_str());
    }
}

// One slapd serves the whole suite; each TearDown stops the directory part so the next test starts
// it afresh, and TearDownTestSuite stops it once more before the server goes.
struct Directory : ::testing::Test {
    static testenv::Slapd* slapd;

    static void SetUpTestSuite()
    {
        slapd = new testenv::Slapd;
        std::string error;
        // A failed assert here ends only this function; SetUp then fails every test of the suite
        // on the port check.
        ASSERT_TRUE(slapd->Start(Users, &error)) << error;
    }
    static void TearDownTestSuite()
    {
        AdStop();
        delete slapd;
        slapd = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(slapd, nullptr);
        ASSERT_GT(slapd->port, 0);
    }
    void TearDown() override { AdStop(); }
    // Profile 0: the company directory over StartTLS with the test's CA.
    void CompanyProfile()
    {
        WriteProfile(0, {{"enabled", "yes"}, {"name", "Firma"}, {"host", "127.0.0.1"},
                         {"port", std::to_string(slapd->port)}, {"rootfile", slapd->ca},
                         {"aduser", slapd->admin}, {"adpass", slapd->password}});
    }
    // "" when AdGetDbFile gives no file, which is also the case once the part is stopped.
    std::string CacheFile(int profile)
    {
        char path[260] = "";
        return AdGetDbFile(profile, path, sizeof path) ? path : "";
    }
    // Up to 120 s for a profile to hold exactly count users.
    bool WaitUsers(int profile, int count) { return WaitFor([&] { return AdGetUserCount(profile) == count; }, 120000); }
};
testenv::Slapd* Directory::slapd = nullptr;

TEST_F(Directory, MirrorsEveryNormalAccountPastTheSizeLimit)
{
    // A search without paging stops at the server's size limit.
    int rc = 0;
    // A plain ldapsearch without paging, with its exit status captured in rc.
    std::string plain = testenv::Shell("timeout 60 ldapsearch -x -LLL -H ldap://127.0.0.1:" + std::to_string(slapd->port) +
                                           " -b '" + slapd->base + "' '(objectClass=user)' dn 2>&1",
                                       &rc);
    EXPECT_EQ(rc, 4) << plain;  // sizeLimitExceeded
    // One "dn: " line per entry returned, so the count equals the size limit.
    EXPECT_EQ(testenv::CountOf(plain, "dn: "), (size_t)slapd->sizelimit);

    CompanyProfile();
    ASSERT_EQ(AdStart(), 1);
    ASSERT_TRUE(WaitUsers(0, Users)) << AdGetUserCount(0) << "\n" << testenv::LogText();
    std::string file = CacheFile(0);
    ASSERT_FALSE(file.empty());

    // The file mirrors every normal account, and only those.
    EXPECT_EQ(Sql(file, "SELECT COUNT(DISTINCT sid) FROM user"), "2500\n");
    // Accounts whose names start with user900 stand for the kinds listed in the message and must
    // be absent from the cache.
    EXPECT_EQ(Sql(file, "SELECT COUNT(*) FROM user WHERE key='sAMAccountName' AND value LIKE 'user900%'"), "0\n")
        << "disabled, locked-out, workstation and SID-less accounts stay out";
    EXPECT_EQ(Sql(file, "SELECT value FROM user WHERE sid='" + Sid(2499) + "' AND key='telephoneNumber'"),
              "+49 30 5550 2499\n");
    // Values by their syntax; several values joined into one row.
    struct {
        const char* key;
        const char* value;
    } values[] = {
        {"objectSid", "S-1-5-21-1111-2222-3333-1000"},
        {"objectGUID", "{03020100-0504-0706-0809-0A0B0C0D0E0F}"},
        {"otherTelephone", "111;222;333"},
        {"accountExpires", "never"},
        {"pwdLastSet", "2024-01-17 21:20:00"},
        {"whenCreated", "2024-01-02 03:04:05"},
        {"userAccountControl", "512"},
        {"distinguishedName", "cn=User 0000,ou=Staff,dc=example,dc=test"},
    };
    // Each value is checked twice: in the cache file through sqlite3 and in memory through
    // AdGetAttribute.
    for (auto& v : values) {
        SCOPED_TRACE(v.key);
        EXPECT_EQ(Sql(file, std::string("SELECT value FROM user WHERE sid='") + Sid(0) + "' AND key='" + v.key + "'"),
                  std::string(v.value) + "\n");
        EXPECT_EQ(Attribute(0, Sid(0), v.key), v.value);
    }
    // Offered for editing: the property table's entries that the directory's schema
    // lists as string attributes, with their single-value flag and length.
    EXPECT_EQ(Sql(file, "SELECT sort, name, sngval, maxlen FROM proplist ORDER BY sort"),
              "1|givenName|1|64\n3|sn|1|64\n6|title|1|128\n7|department|1|64\n11|telephoneNumber|1|64\n"
              "12|otherTelephone|0|64\n13|mobile|1|64\n19|ipPhone|1|64\n25|mail|1|256\n31|description|0|0\n");

    // Lookups in memory: by value without regard to case, and a capacity of one.
    AdSearchResult rows[4] = {};
    // The upper-case value finds the lower-case name, and the return is the number of rows filled.
    ASSERT_EQ(AdSearch(0, rows, 4, "sAMAccountName", "USER0042"), 1);
    EXPECT_STREQ(rows[0].sid, Sid(42).c_str());
    EXPECT_STREQ(rows[0].sAMAccountName, "user0042");
    // Null key and value match every user, and the count is capped at the capacity: 1 here, out of
    // 2500.
    EXPECT_EQ(AdSearch(0, rows, 1, nullptr, nullptr), 1);
    // As many rows as fit: 4 of the matching users.
    EXPECT_EQ(AdSearch(0, rows, 4, "department", "vertrieb"), 4);
    EXPECT_EQ(AdSearch(0, rows, 4, "telephoneNumber", "+49 30 5550 9999"), 0);
    EXPECT_EQ(Attribute(0, Sid(0), "noSuchAttribute"), "<none>");
    EXPECT_EQ(Attribute(0, "S-1-5-21-0", "sn"), "<none>");
    EXPECT_NE(testenv::LogText().find("AD-profile 'Firma': information read successsfully"), std::string::npos);
}

TEST_F(Directory, EditedRowsReachTheDirectory)
{
    CompanyProfile();
    ASSERT_EQ(AdStart(), 1);
    ASSERT_TRUE(WaitUsers(0, Users)) << testenv::LogText();
    std::string file = CacheFile(0);
    // Only a change stamped after the cache was written counts: let the second turn.
    time_t ready = time(nullptr);
    ASSERT_TRUE(WaitFor([&] { return time(nullptr) > ready; }, 3000));

    std::string now = "strftime('%s','now')";
    std::string longTitle(129, 'x');
    // Three edits (users 42, 43 and 44) must be written back; each of the rest must be left out
    // for the reason its comment gives.
    std::string edit =
        "UPDATE user SET value='+49 30 9999 0042', changed=" + now + " WHERE sid='" + Sid(42) +
        "' AND key='telephoneNumber';"
        // Two values for a single-valued attribute: stored as one text.
        "UPDATE user SET value='1;2', changed=" + now + " WHERE sid='" + Sid(43) + "' AND key='ipPhone';"
        "INSERT INTO user VALUES ('" + Sid(44) + "', 'otherTelephone', '555;666', " + now + ");"
        // Not offered for editing, too long, not a cached user, not stamped as changed.
        "UPDATE user SET value='66050', changed=" + now + " WHERE sid='" + Sid(45) + "' AND key='userAccountControl';"
        "INSERT INTO user VALUES ('" + Sid(46) + "', 'title', '" + longTitle + "', " + now + ");"
        "INSERT INTO user VALUES ('S-1-5-21-9-9-9-9', 'telephoneNumber', '0', " + now + ");"
        "UPDATE user SET value='+49 30 0000 0047' WHERE sid='" + Sid(47) + "' AND key='telephoneNumber';";
    // sqlite3 prints nothing when every statement succeeds, so any error text fails this assert.
    ASSERT_EQ(Sql(file, edit), "");

    ASSERT_TRUE(WaitFor([&] { return testenv::LogText().find("wrote 3 change(s) back to server") != std::string::npos; },
                        20000))
        << testenv::LogText();
    EXPECT_NE(testenv::LogText().find("AD-profile 'Firma': wrote 3 change(s) back to server"), std::string::npos);
    // The account name is user and the number in four digits: 42 looks up user0042.
    auto search = [&](int i, const char* attr) {
        char filter[64];
        snprintf(filter, sizeof filter, "(sAMAccountName=user%04d)", i);
        return slapd->Search(slapd->base, filter, attr);
    };
    EXPECT_NE(search(42, "telephoneNumber").find("telephoneNumber: +49 30 9999 0042\n"), std::string::npos);
    EXPECT_NE(search(43, "ipPhone").find("ipPhone: 1;2\n"), std::string::npos);
    std::string other = search(44, "otherTelephone");
    // The two values joined by ";" reach the directory as two separate values.
    EXPECT_NE(other.find("otherTelephone: 555\n"), std::string::npos) << other;
    EXPECT_NE(other.find("otherTelephone: 666\n"), std::string::npos) << other;
    // The edits that must not be written back leave the directory as it was: 512 stays, no title
    // appears, and the unstamped number of user 47 keeps its old value.
    EXPECT_NE(search(45, "userAccountControl").find("userAccountControl: 512\n"), std::string::npos);
    EXPECT_EQ(search(46, "title").find("title:"), std::string::npos);
    EXPECT_NE(search(47, "telephoneNumber").find("telephoneNumber: +49 30 5550 0047\n"), std::string::npos);
    EXPECT_NE(testenv::LogText().find("change of 'userAccountControl' not written back"), std::string::npos);
    EXPECT_NE(testenv::LogText().find("change of 'title' not written back"), std::string::npos);

    // The memory cache follows, so the dialogs find the new number.
    EXPECT_EQ(Attribute(0, Sid(42), "telephoneNumber"), "+49 30 9999 0042");
    AdSearchResult row = {};
    EXPECT_EQ(AdSearch(0, &row, 1, "telephoneNumber", "+49 30 9999 0042"), 1);
    EXPECT_STREQ(row.sid, Sid(42).c_str());

    // An empty value removes the attribute.
    EXPECT_EQ(AdWriteAttribute(0, Sid(48).c_str(), "ipPhone", ""), 1);
    EXPECT_EQ(search(48, "ipPhone").find("ipPhone:"), std::string::npos);
    // 0 for a SID that no cached user has.
    EXPECT_EQ(AdWriteAttribute(0, "S-1-5-21-9-9-9-9", "ipPhone", "1"), 0);
}

TEST_F(Directory, ProfilesStandOnTheirOwn)
{
    // Before the part starts: numbers, names and the state of an enabled profile.
    CompanyProfile();
    // Profile 1 over LDAPS with a filter of its own, which the default would narrow.
    WriteProfile(1, {{"enabled", "yes"}, {"host", "127.0.0.1"}, {"port", std::to_string(slapd->sslport)},
                     {"usessl", "yes"}, {"rootfile", slapd->ca}, {"aduser", slapd->admin},
                     {"adpass", slapd->password},
                     {"filter", "(|(sAMAccountName=user000*)(sAMAccountName=user9005))"}});
    // Profile 2 trusts only the system's store, which does not know the test's CA.
    WriteProfile(2, {{"enabled", "yes"}, {"host", "127.0.0.1"}, {"port", std::to_string(slapd->sslport)},
                     {"usessl", "yes"}, {"aduser", slapd->admin}, {"adpass", slapd->password}});
    // Profile 3 binds with a wrong password.
    WriteProfile(3, {{"enabled", "yes"}, {"host", "127.0.0.1"}, {"port", std::to_string(slapd->port)},
                     {"rootfile", slapd->ca}, {"aduser", slapd->admin}, {"adpass", "wrong"}});
    // Before the start the counts tell the cases apart: -3 for enabled profile 0, -2 for profile
    // 5, which this test does not write, and -1 for 8 and -1, a number that AdGetProfileName
    // refuses as well.
    EXPECT_EQ(AdGetUserCount(0), -3);
    EXPECT_EQ(AdGetUserCount(5), -2);
    EXPECT_EQ(AdGetUserCount(8), -1);
    EXPECT_EQ(AdGetUserCount(-1), -1);
    char name[64];
    ASSERT_EQ(AdGetProfileName(0, name, sizeof name), 1);
    EXPECT_STREQ(name, "Firma");
    ASSERT_EQ(AdGetProfileName(5, name, sizeof name), 1);
    // A profile without a name is called by its number plus one, so profile 5 is "AD-Profil #6".
    EXPECT_STREQ(name, "AD-Profil #6 (inaktiv)");
    EXPECT_EQ(AdGetProfileName(8, name, sizeof name), 0);

    ASSERT_EQ(AdStart(), 1);
    // Its filter matches user0000 to user0009 and user9005, 10 + 1 = 11 users, the last one of a
    // kind the default filter leaves out.
    EXPECT_TRUE(WaitUsers(1, 11)) << AdGetUserCount(1) << "\n" << testenv::LogText();
    EXPECT_TRUE(WaitFor(
        [] {
            std::string log = testenv::LogText();
            // Profiles 2 and 3 appear in the log as #3 and #4; the first fails on its certificate,
            // the second on its bind, with the code shown.
            return log.find("error listing attributes of AD-profile 'AD-Profil #3'") != std::string::npos &&
                   log.find("error listing attributes of AD-profile 'AD-Profil #4': (00000031)") != std::string::npos;
        },
        30000))
        << testenv::LogText();
    // Both failed profiles hold no users, and profile 2 keeps a last error.
    EXPECT_EQ(AdGetUserCount(2), 0);
    EXPECT_EQ(AdGetUserCount(3), 0);
    EXPECT_NE(AdLastError(2), 0);
    EXPECT_NE(testenv::LogText().find("Active Directory interface started"), std::string::npos);

    // Stopped: the workers end, their cache files go, lookups find nothing.
    ASSERT_TRUE(WaitUsers(0, Users));
    std::string file = CacheFile(0);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(AdStop(), 1);
    // After the stop profile 0 counts -3 again, as before the start, has no cache file name and no
    // file on disk.
    EXPECT_EQ(AdGetUserCount(0), -3);
    EXPECT_EQ(CacheFile(0), "");
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(Attribute(0, Sid(0), "sn"), "<none>");
    AdSearchResult row;
    EXPECT_EQ(AdSearch(0, &row, 1, nullptr, nullptr), 0);
    std::string log = testenv::LogText();
    EXPECT_NE(log.find("Active Directory interface stopped"), std::string::npos);
    // Without this message every worker ended when asked.
    EXPECT_EQ(log.find("didn't stop as requested"), std::string::npos);
}

// A directory that offers no TLS never sees the bind: the session ends at StartTLS.
TEST(DirectoryWithoutTls, SendsNoPasswordInTheClear)
{
    // A second server of its own with 10 users, apart from the suite's.
    testenv::Slapd plain;
    std::string error;
    ASSERT_TRUE(plain.Start(10, &error, false, true)) << error;
    WriteProfile(0, {{"enabled", "yes"}, {"name", "Klartext"}, {"host", "127.0.0.1"},
                     {"port", std::to_string(plain.port)}, {"aduser", plain.admin}, {"adpass", plain.password}});
    ASSERT_EQ(AdStart(), 1);
    EXPECT_TRUE(WaitFor(
        [] { return testenv::LogText().find("error listing attributes of AD-profile 'Klartext'") != std::string::npos; },
        30000))
        << testenv::LogText();
    // No users, because the session ended before any bind.
    EXPECT_EQ(AdGetUserCount(0), 0);
    AdStop();
    std::string log = testenv::ReadFile(plain.log);
    EXPECT_NE(log.find("EXT oid=1.3.6.1.4.1.1466.20037"), std::string::npos) << log;  // StartTLS asked for
    // The only bind is the fixture's own anonymous probe.
    EXPECT_EQ(testenv::CountOf(log, " BIND "), testenv::CountOf(log, " BIND dn=\"\" ")) << log;
    // The password appears nowhere in the server log.
    EXPECT_EQ(log.find(plain.password), std::string::npos);
}

TEST(DirectoryValues, TextBySyntax)
{
    const unsigned char sid[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xE8, 3, 0, 0};
    const unsigned char shortSid[] = {1, 5, 0, 0, 0, 0, 0, 5};
    const unsigned char guid[] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                                  0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67};
    const unsigned char binary[] = {0x00, 0xFF, 0x10};
    struct {
        const char* attribute;
        std::string value;
        const char* text;
    } cases[] = {
        {"objectSid", std::string((const char*)sid, sizeof sid), "S-1-5-21-1-2-3-1000"},
        {"objectSid", std::string((const char*)shortSid, sizeof shortSid), "0105000000000005"},  // not a SID
        {"objectGUID", std::string((const char*)guid, sizeof guid), "{12345678-1234-5678-9ABC-DEF001234567}"},
        {"accountExpires", "9223372036854775807", "never"},
        {"accountExpires", "0", "1601-01-01 00:00:00"},
        {"lastLogon", "116444736000000000", "1970-01-01 00:00:00"},
        {"badPwdCount", "116444736000000000", "116444736000000000"},  // not a time
        {"whenChanged", "20261216130000.0Z", "2026-12-16 13:00:00"},
        {"isSingleValued", "TRUE", "1"},
        {"isSingleValued", "FALSE", "0"},
        {"logonHours", "abc", "616263"},                                   // octets even when printable
        {"telephoneNumber", "+49 (30) 555-0", "+49 (30) 555-0"},
        {"displayName", "J\xC3\xBCrgen", "J\xC3\xBCrgen"},                // UTF-8 stays
        {"unknownBlob", std::string((const char*)binary, sizeof binary), "00ff10"},
        {"comment", "line\nbreak", "6c696e650a627265616b"},
    };
    // Each raw value is converted by the rules for its attribute name and compared with its
    // expected text; SCOPED_TRACE names the failing case.
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + " " + c.text);
        std::string out;
        ASSERT_TRUE(AdValueToText(c.attribute, c.value.data(), c.value.size(), &out));
        EXPECT_EQ(out, c.text);
    }
}

TEST(DirectoryValues, SplitAndPathPrefix)
{
    struct {
        const char* text;
        std::vector<std::string> pieces;
    } splits[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a;b;c", {"a", "b", "c"}},
        {"a;;b", {"a", "", "b"}},
        {";", {"", ""}},
    };
    // WStrSplit keeps empty pieces: "" gives one empty piece and ";" gives two.
    for (auto& s : splits)
        EXPECT_EQ(WStrSplit(s.text, ';'), s.pieces) << s.text;

    struct {
        const char* host;
        const char* port;
        const char* usessl;
        const char* prefix;
    } prefixes[] = {
        {"dc1.example.test", "636", "yes", "ldaps://dc1.example.test:636/"},
        {"dc1.example.test", "0", "no", "ldap://dc1.example.test/"},
        {"", "389", "no", "ldap://"},
    };
    for (auto& p : prefixes) {
        ProfileWriteString("ad07", "host", p.host);
        ProfileWriteString("ad07", "port", p.port);
        ProfileWriteString("ad07", "usessl", p.usessl);
        AdStart();  // loads the profiles
        AdStop();
        EXPECT_EQ(AdPathPrefix(7), p.prefix);
    }
    // Profile 8 is out of range, so its prefix is "".
    EXPECT_EQ(AdPathPrefix(8), "");
}

}  // namespace
