// The directory slots of the dialog API, as a plug-in calls them through its
// record's table, against a real slapd that the test starts on loopback.
#include "adsync.h"
#include "dialogapi_calls.h"
#include "profile.h"
#include "slapd.h"
#include "testenv.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(DialogDirectory, FindsAUserByPhoneNumber)
{
    testenv::Slapd slapd;
    std::string error;
    ASSERT_TRUE(slapd.Start(2500, &error)) << error;
    ProfileWriteString("ad01", "enabled", "yes");
    ProfileWriteString("ad01", "host", "127.0.0.1");
    ProfileWriteInt("ad01", "port", slapd.port);
    ProfileWriteString("ad01", "rootfile", slapd.ca.c_str());
    ProfileWriteString("ad01", "aduser", slapd.admin.c_str());
    ProfileWriteSecret("ad01", "adpass", slapd.password.c_str());
    ProfileWriteInt("ad", "standard", 1);

    static DialogRecord rec;
    memset(&rec, 0, sizeof rec);
    DialogApiCallsRegister(&rec.api);
    rec.adIndex = 2;  // the rule names profile ad01 (1-based)

    // The part is not started yet: the profile is enabled, its worker does not run.
    EXPECT_EQ(rec.api.DialogAdStatus(&rec), -3);
    ASSERT_EQ(AdStart(), 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (rec.api.DialogAdStatus(&rec) != 2500 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(rec.api.DialogAdStatus(&rec), 2500) << testenv::LogText();

    AdSearchResult rows[3] = {};
    ASSERT_EQ(rec.api.DialogAdSearch(&rec, rows, 3, "telephoneNumber", "+49 30 5550 1234"), 1);
    EXPECT_STREQ(rows[0].sid, "S-1-5-21-1111-2222-3333-2234");
    EXPECT_STREQ(rows[0].sAMAccountName, "user1234");
    char name[64] = "";
    ASSERT_EQ(rec.api.DialogAdGetAttribute(&rec, rows[0].sid, "givenName", name, sizeof name), 1);
    EXPECT_STREQ(name, "Vorname1234");
    // A buffer too small gets the value cut, still ended.
    char small[5];
    ASSERT_EQ(rec.api.DialogAdGetAttribute(&rec, rows[0].sid, "givenName", small, sizeof small), 1);
    EXPECT_STREQ(small, "Vorn");
    EXPECT_EQ(rec.api.DialogAdSearch(&rec, rows, 3, "telephoneNumber", "+49 30 5550 9999"), 0);

    // Without a profile of its own the rule uses [ad] standard.
    rec.adIndex = 0;
    EXPECT_EQ(rec.api.DialogAdStatus(&rec), 2500);
    EXPECT_EQ(rec.api.DialogAdSearch(&rec, rows, 3, "ipPhone", "0042"), 1);
    // A profile that is not enabled.
    rec.adIndex = 6;
    EXPECT_EQ(rec.api.DialogAdStatus(&rec), -2);
    EXPECT_EQ(rec.api.DialogAdSearch(&rec, rows, 3, nullptr, nullptr), 0);
    AdStop();
}

}  // namespace
