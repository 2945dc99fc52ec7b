// Lookups of accounts, mailboxes, call-through callers, messages and contacts with
// their directory counterparts, and the dial permission check.
#include <cstring>
#include <thread>

#include "supportfixture.h"

using supporttest::SupportTest;

namespace {

struct AdRow {  // the directory search's result row
    char sid[64];
    char sAMAccountName[20];
};

// A scripted directory: users by SID with their attributes.
struct FakeDirectory {
    std::map<std::string, std::map<std::string, std::string>> users;

    void Install(fakeserver::FakeServer& fs)
    {
        fs.h.DialogAdGetAttribute = [this](DialogRecord*, const char* sid, const char* attribute, char* buf,
                                           int size) {
            auto u = users.find(sid);
            if (u == users.end())
                return 0;
            auto a = u->second.find(attribute);
            if (a == u->second.end())
                return 0;
            snprintf(buf, (size_t)size, "%s", a->second.c_str());
            return 1;
        };
        fs.h.DialogAdSearch = [this](DialogRecord*, struct AdSearchResult* results, int maximum,
                                     const char* attribute, const char* value) {
            AdRow* rows = reinterpret_cast<AdRow*>(results);
            int n = 0;
            for (auto& [sid, attrs] : users) {
                auto a = attrs.find(attribute);
                if (n < maximum && a != attrs.end() && strcasecmp(a->second.c_str(), value) == 0) {
                    snprintf(rows[n].sid, sizeof rows[n].sid, "%s", sid.c_str());
                    n++;
                }
            }
            return n;
        };
    }
    void Add(const std::string& sid, std::map<std::string, std::string> attrs)
    {
        attrs["objectSid"] = sid;
        users[sid] = std::move(attrs);
    }
};

TEST_F(SupportTest, DialPermissionFollowsPrefixesAndPermissions)
{
    struct Case {
        const char* prefix;
        const char* cc;
        const char* number;
        int32_t perms[4];  // ext, mobile, special, abroad
        int want;
    } cases[] = {
        // outside line 0, international 00
        {"0", "00", "0110", {1, 1, 1, 1}, 0},
        {"0", "00", "0112", {1, 1, 1, 1}, 0},
        {"0", "00", "0118 33", {1, 0, 1, 0}, 1},
        {"0", "00", "0118 33", {1, 1, 0, 1}, 0},
        {"0", "00", "00151 2345", {1, 1, 0, 0}, 1},
        {"0", "00", "00151 2345", {1, 0, 1, 1}, 0},
        {"0", "00", "00180 5", {1, 0, 1, 0}, 1},
        {"0", "00", "00180 5", {1, 1, 0, 1}, 0},
        {"0", "00", "00900 1", {1, 0, 1, 0}, 1},
        {"0", "00", "00900 1", {1, 1, 0, 1}, 0},
        {"0", "00", "00044 1234", {1, 0, 0, 1}, 1},
        {"0", "00", "00044 1234", {1, 1, 1, 0}, 0},
        {"0", "00", "0030 1234", {1, 0, 0, 0}, 1},
        {"0", "00", "0030 1234", {0, 1, 1, 1}, 0},
        {"0", "00", "20", {0, 0, 0, 0}, 1},  // no outside line: internal
        // empty international prefix: every outside number that is not special needs abroad
        {"0", "", "00151 2345", {1, 1, 1, 0}, 0},
        {"0", "", "00151 2345", {1, 0, 0, 1}, 1},
        {"0", "", "0030 1234", {1, 1, 1, 0}, 0},
        {"0", "", "0030 1234", {1, 0, 0, 1}, 1},
        // no outside-line prefix: every number is an outside number
        {"", "", "20", {0, 1, 1, 1}, 0},
        {"", "", "110", {1, 1, 1, 1}, 0},
        {"", "", "20", {1, 0, 0, 1}, 1},
        // letters are never dialled, in a number or a prefix: no prefix is left
        {"P", "X", "px44", {1, 0, 0, 1}, 1},
        {"P", "X", "px44", {1, 1, 1, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + "/" + c.cc + " " + c.number);
        SetConfig("number_prefix", c.prefix);
        SetConfig("number_cc_prefix", c.cc);
        LoadDialPrefixes(Rec());
        EXPECT_EQ(IsNumberAllowed(Rec(), c.number, c.perms), c.want);
    }
    // The permission set of the records is read in their order.
    AccountRecord a{};
    a.allow_ext = 1;
    a.allow_mobile = 1;
    SetConfig("number_prefix", "0");
    SetConfig("number_cc_prefix", "00");
    LoadDialPrefixes(Rec());
    EXPECT_EQ(IsNumberAllowed(Rec(), "00151", &a.allow_ext), 1);
    EXPECT_EQ(IsNumberAllowed(Rec(), "00044", &a.allow_ext), 0);
    RingstopRecord r{};
    r.allow_ext = 1;
    r.allow_special = 1;
    EXPECT_EQ(IsNumberAllowed(Rec(), "00180", &r.allow_ext), 1);
    EXPECT_EQ(IsNumberAllowed(Rec(), "00151", &r.allow_ext), 0);
}

// What is checked is what is dialled: the check reads a number in the form DialString
// gives it, so a '+' or a blank cannot carry a number past its permission.
TEST_F(SupportTest, DialStringIsTheNumberTheCheckReads)
{
    struct Case {
        const char* prefix;
        const char* cc;
        const char* number;
        const char* dial;  // "" none
        int32_t perms[4];  // ext, mobile, special, abroad
        int want;          // -1 not asked
    } cases[] = {
        // '+' is the international prefix behind the outside line: abroad
        {"0", "00", "+4420123456", "0004420123456", {0, 0, 0, 0}, 0},
        {"0", "00", "+4420123456", "0004420123456", {1, 1, 1, 0}, 0},
        {"0", "00", " +44 (20) 123-456", "0004420123456", {1, 0, 0, 1}, 1},
        {"0", "00", "+110", "000110", {1, 0, 0, 1}, 1},
        {"", "00", "+4420123456", "004420123456", {1, 1, 1, 0}, 0},
        {"0", "", "+4420123456", "04420123456", {1, 1, 1, 0}, 0},
        {"0", "", "+4420123456", "04420123456", {1, 0, 0, 1}, 1},
        // separators are not dialled and hide nothing
        {"0", "00", "0 110", "0110", {1, 1, 1, 1}, 0},
        {"0", "00", "0-0900/1", "009001", {1, 1, 0, 1}, 0},
        {"0", "00", "(030) 12 34", "0301234", {1, 0, 0, 0}, 1},
        // codes of the exchange need the outside line and special numbers
        {"0", "00", "*21*0004420#", "*21*0004420#", {0, 0, 0, 0}, 0},
        {"0", "00", "*21*0004420#", "*21*0004420#", {1, 1, 0, 1}, 0},
        {"0", "00", "*21*0004420#", "*21*0004420#", {1, 0, 1, 0}, 1},
        {"0", "00", "0030#", "0030#", {1, 1, 0, 1}, 0},
        {"0", "00", "0030#", "0030#", {1, 0, 1, 0}, 1},
        // nothing left to dial
        {"0", "00", "", "", {1, 1, 1, 1}, -1},
        {"0", "00", "abc", "", {1, 1, 1, 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + "/" + c.cc + " " + c.number);
        SetConfig("number_prefix", c.prefix);
        SetConfig("number_cc_prefix", c.cc);
        LoadDialPrefixes(Rec());
        char dial[128] = "x";
        EXPECT_EQ(DialString(Rec(), c.number, dial, sizeof dial), c.dial[0] ? 1 : 0);
        EXPECT_STREQ(dial, c.dial);
        if (c.want >= 0) {
            EXPECT_EQ(IsNumberAllowed(Rec(), c.number, c.perms), c.want);
            EXPECT_EQ(IsNumberAllowed(Rec(), dial, c.perms), c.want);
        }
    }
    // In place, and a dial form that does not fit is none.
    SetConfig("number_prefix", "0");
    SetConfig("number_cc_prefix", "00");
    LoadDialPrefixes(Rec());
    char number[16] = "+49 30 1234";
    EXPECT_EQ(DialString(Rec(), number, number, sizeof number), 1);
    EXPECT_STREQ(number, "00049301234");
    snprintf(number, sizeof number, "+4930123456789");
    EXPECT_EQ(DialString(Rec(), number, number, sizeof number), 0);
    EXPECT_STREQ(number, "");
}

TEST_F(SupportTest, AccountsByColumnOrDirectory)
{
    Exec("INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, allow_special, "
         "allow_abroad) VALUES ('u1', 'Eva Kurz', 'eva', 'pw', 'YES', 'yes', '', 'no')");
    AccountRecord a;
    ASSERT_EQ(LookupAccount(Rec(), &a, "userid", "u1"), 1);
    EXPECT_STREQ(a.account, "Eva Kurz");
    EXPECT_STREQ(a.dbusername, "eva");
    EXPECT_EQ(a.allow_ext + 2 * a.allow_mobile + 4 * a.allow_special + 8 * a.allow_abroad, 3);
    ASSERT_EQ(LookupAccount(Rec(), &a, "DBUSERNAME", "eva"), 1);
    EXPECT_STREQ(a.userid, "u1");
    EXPECT_EQ(LookupAccount(Rec(), &a, "dbusername", "eva' OR '1'='1"), 0);
    EXPECT_EQ(LookupAccount(Rec(), &a, "account", "Eva Kurz"), 0);  // not a key column
    EXPECT_STREQ(a.userid, "");

    FakeDirectory dir;
    dir.Add("S-1-5-21-1", {{"sAMAccountName", "ekurz"}});
    dir.Install(fs_);
    ASSERT_EQ(LookupAccount(Rec(), &a, "SID", "S-1-5-21-1"), 1);
    EXPECT_STREQ(a.userid, "S-1-5-21-1");
    EXPECT_STREQ(a.account, "ekurz");
    EXPECT_STREQ(a.dbpassword, "");
    EXPECT_EQ(a.allow_ext + a.allow_mobile + a.allow_special + a.allow_abroad, 4);
    EXPECT_EQ(LookupAccount(Rec(), &a, "sid", "S-1-5-21-9"), 0);
}

TEST_F(SupportTest, MailboxAndCallThroughRows)
{
    Exec("INSERT INTO answer (phone_int, pin, email, greeting, pin_always, deny_msg) "
         "VALUES ('20', '1234', 'eva@example.org', 'greeting_20', 'yes', '')");
    AnswerRecord a;
    ASSERT_EQ(LookupAnswer(Rec(), &a, "20"), 1);
    EXPECT_STREQ(a.pin, "1234");
    EXPECT_STREQ(a.greeting, "greeting_20");
    EXPECT_EQ(a.pin_always, 1);
    EXPECT_EQ(a.deny_msg, 0);
    EXPECT_EQ(LookupAnswer(Rec(), &a, "21"), 0);

    RingstopRecord r{};
    snprintf(r.phone_remote, sizeof r.phone_remote, "0301");
    snprintf(r.phone_last, sizeof r.phone_last, "0302");
    r.exec_callback = 1;
    r.allow_ext = 1;
    r.allow_abroad = 1;
    EXPECT_EQ(InsertRingstopEntry(Rec(), &r), 1);
    EXPECT_EQ(Sql("SELECT exec_callback || '|' || allow_callback || '|' || allow_ext || '|' || allow_mobile || '|' "
                  "|| allow_special || '|' || allow_abroad FROM ringstop WHERE phone_remote = '0301'"),
              "1||yes|||yes");
    RingstopRecord back;
    ASSERT_EQ(LookupRingstopEntry(Rec(), &back, "0301"), 1);
    EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);
    // exec_callback reads "yes" as 1, a number as itself.
    Exec("UPDATE ringstop SET exec_callback = '7' WHERE phone_remote = '0301'");
    ASSERT_EQ(LookupRingstopEntry(Rec(), &back, "0301"), 1);
    EXPECT_EQ(back.exec_callback, 7);
    ASSERT_EQ(LookupRingstopEntry(Rec(), &back, "*"), 1);
    EXPECT_EQ(back.allow_ext, 1);
    EXPECT_EQ(back.exec_callback, 0);
    EXPECT_EQ(LookupRingstopEntry(Rec(), &back, "0399"), 0);
}

TEST_F(SupportTest, UnplayedMessagesNewestFirstEachRecordOnce)
{
    // sortid = ~TimeValue: a smaller text is a newer row.
    struct Row {
        const char* sortid;
        const char* record;
        const char* ext;
        const char* played;
    } rows[] = {
        {"a0000001", "m1", "mp3", ""},    // newest
        {"a0000002", "m1", "mp3", ""},    // second recipient of m1: listed once
        {"a0000003", "", "", ""},         // a call without message
        {"a0000004", "f1", "pdf", ""},    // a fax: not a voice recording
        {"a0000005", "d1", "del", ""},    // files deleted: class 0, listed
        {"a0000006", "m2", "wav", "yes"}, // heard
        {"a0000007", "m3", "wav", ""},
    };
    for (const Row& r : rows)
        Exec("INSERT INTO logfile (entryid, userid, sortid, phone_remote, phone_local, record, rec_ext, played) "
             "VALUES (?, 'u1', ?, '0301', '20', ?, ?, ?)",
             {r.sortid, r.sortid, r.record, r.ext, r.played});
    MessageRecord m[8];
    int n = ListUnplayedMessages(Rec(), m, 8, "20", "wav");
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(m[0].record, "m1");
    EXPECT_STREQ(m[0].rec_ext, "mp3");
    EXPECT_EQ(m[0].time, ~0xa0000001u);
    EXPECT_STREQ(m[0].phone_remote, "0301");
    EXPECT_STREQ(m[1].record, "d1");
    EXPECT_STREQ(m[2].record, "m3");

    n = ListUnplayedMessages(Rec(), m, 8, "20", nullptr);
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(m[1].record, "f1");
    EXPECT_EQ(ListUnplayedMessages(Rec(), m, 2, "20", "pdf"), 2);
    EXPECT_STREQ(m[0].record, "f1");
    EXPECT_STREQ(m[1].record, "d1");
    EXPECT_EQ(ListUnplayedMessages(Rec(), m, 8, "21", nullptr), 0);
}

TEST_F(SupportTest, ContactsFromTableAndDirectory)
{
    AddContact("u1", "c1", "Eva", "Kurz", "0301", "eva@example.org");
    AddContact("u1", "c2", "Max", "Lang", "0301", "max@example.org");
    AddContact("u1", "c3", "Old", "Entry", "0301", "", "no");
    AddContact("u1", "", "No", "Id", "0301", "");
    AddContact("u2", "S-1-5-21-7", "Table", "Row", "0307", "");
    AddContact("u1", "c4", "Fax", "Only", "0399", "", "yes", "0301");

    ContactRecord c[4];
    ASSERT_EQ(LookupContact(Rec(), &c[0], "c1"), 1);
    EXPECT_STREQ(c[0].firstname1, "Eva");
    EXPECT_EQ(c[0].used, 1);
    EXPECT_EQ(LookupContact(Rec(), &c[0], "c3"), 0);  // used is not yes

    FakeDirectory dir;
    dir.Add("S-1-5-21-5", {{"givenName", "Ada"}, {"sn", "Dir"}, {"telephoneNumber", "0301"}, {"mail", "ada@example.org"}});
    dir.Install(fs_);
    // The directory does not know this SID: no contact, although a row has it.
    EXPECT_EQ(LookupContact(Rec(), &c[0], "S-1-5-21-7"), 0);
    ASSERT_EQ(LookupContact(Rec(), &c[0], "S-1-5-21-5"), 1);
    EXPECT_STREQ(c[0].userid, "S-1-5-21-5");
    EXPECT_STREQ(c[0].lastname1, "Dir");
    EXPECT_STREQ(c[0].email, "ada@example.org");
    EXPECT_EQ(c[0].visible + c[0].used, 2);
    EXPECT_STREQ(AdAttributeFor("phone_fax"), "facsimileTelephoneNumber");
    EXPECT_STREQ(AdAttributeFor("gender"), "");  // mapped to nothing

    // Table rows first, then directory users, up to the capacity.
    int n = FindContactsByPhone(Rec(), c, 4, "0301");
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(c[0].contactid, "c1");
    EXPECT_STREQ(c[1].contactid, "c2");
    EXPECT_STREQ(c[2].contactid, "S-1-5-21-5");
    EXPECT_EQ(FindContactsByPhone(Rec(), c, 2, "0301"), 2);
    EXPECT_EQ(FindContactsByPhone(Rec(), c, 4, ""), 0);
    EXPECT_EQ(FindContactsByFax(Rec(), c, 4, "0301"), 1);
    EXPECT_STREQ(c[0].contactid, "c4");
    EXPECT_EQ(FindAdContacts(Rec(), c, 4, "email", "ADA@example.org"), 1);
    EXPECT_EQ(FindAdContacts(Rec(), c, 4, "gender", "x"), 0);
}

TEST_F(SupportTest, DirectoryMapIsLoadedOnceByConcurrentDialogs)
{
    // The map lives as long as the process: only its first load can be watched.
    if (*AdAttributeFor("lastname1"))
        GTEST_SKIP() << "map loaded by an earlier test of this process";
    fakeserver::FakeServer second;
    ASSERT_TRUE(second.UseDatabase(env_->SqliteDsn()));
    std::thread t1([&] { LoadAdAttributeMap(Rec()); });
    std::thread t2([&] { LoadAdAttributeMap(second.Rec()); });
    t1.join();
    t2.join();
    EXPECT_EQ(fs_.Calls(fakeserver::SlotDbQuery) + second.Calls(fakeserver::SlotDbQuery), 1);
    EXPECT_EQ(LoadAdAttributeMap(Rec()), 1);
    EXPECT_EQ(fs_.Calls(fakeserver::SlotDbQuery) + second.Calls(fakeserver::SlotDbQuery), 1);
    EXPECT_STREQ(AdAttributeFor("lastname1"), "sn");
}

}  // namespace
