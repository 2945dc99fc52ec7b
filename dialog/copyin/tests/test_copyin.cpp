// The fax reception plug-in on a fake server table: a real SQLite data source, the real
// fax module on a received SFF document and the real mail writer.
#include <regex>

#include "bitmap.h"
#include "copyintest.h"
#include "sff.h"
#include "sfffax.h"
#include "supportfixture.h"
#include "vfolder.h"

using supporttest::FilesIn;
using supporttest::SupportTest;

// The plug-in's exported entries, called directly here as the server would call them through the
// loaded library.
extern "C" const char* GetInfo(int32_t* flags);
extern "C" int32_t StartRequest(DialogRecord* rec);
extern "C" int32_t Start(DialogRecord* rec);

namespace {

// Stands in for the plug-in's waits (the half-second poll while a fax runs and the pause at the
// end of Start), so each Start returns at once.
void NoSleep(int) {}

class CopyinTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        CopyinSetSleep(NoSleep);
        fs_.AllowQuietSlots();
        // Keeps every text the plug-in says, so that fs_.Said() can be compared with the expected
        // prompts.
        fs_.RecordSay();
        snprintf(Rec()->name, sizeof Rec()->name, "Faxempfang");
        snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0301");
        snprintf(Rec()->localNumber, sizeof Rec()->localNumber, "500");
        SetConfig("nextCleanup", "");
        // Anna's fax number is 500; Bert's phone is 200, a number faxes are forwarded from.
        AddContact("u1", "c1", "Anna", "Alt", "100", "anna@example.org", "yes", "500");
        AddContact("u2", "c2", "Bert", "Bau", "200", "bert@example.org", "yes", "");
        // Counts hang-ups: ReceiveFax hangs up only when Start found no recipient, so this must
        // stay 0 whenever contacts match.
        fs_.h.HangupCall = [this](DialogRecord*) {
            hungUp_++;
            return 1;
        };
    }
    void TearDown() override
    {
        // Restores the real sleep so that later tests in the same process are not left with a
        // no-op wait.
        CopyinSetSleep(nullptr);
        SupportTest::TearDown();
    }
    // A fax call that has ended with the reason.
    void FaxCall(uint32_t reason)
    {
        // Type 3 makes Start take the fax path; abort is already set, so ReceiveFax's poll loop
        // ends at once and endReason alone decides what happens.
        Rec()->connections[0].speechType = 3;
        Rec()->connections[0].endReason = reason;
        Rec()->abort = 1;
    }
    int hungUp_ = 0;
};

TEST(CopyinPlugin, ExportsAndFlagWord)
{
    std::string path = std::string(ORVA_STAGE_DIR) + "/copyin.obd";
    std::string out = testenv::Shell("nm -D --defined-only '" + path + "' | awk '$2 ~ /[TWDBR]/ {print $3}' | sort");
    EXPECT_EQ(out, "GetInfo\nStart\nStartRequest\n");
    int32_t flags = 0;
    EXPECT_STREQ(GetInfo(&flags), "ORVABOX Faxempfang");
    // The word GetInfo builds from its six flags, checked as one number.
    EXPECT_EQ((uint32_t)flags, 0x00084252u);
    // IsFaxErrorCode looks only at the low 16 bits, so 0x13490 is read as 0x3490, a normal end.
    for (uint32_t normal : {0x0u, 0x3410u, 0x3458u, 0x3490u, 0x349Fu, 0x13490u})
        EXPECT_EQ(IsFaxErrorCode(normal), 0) << std::hex << normal;
    // 0x3314 counts as an error here, although ReceiveFax checks for it first and only warns of an
    // early hang-up.
    for (uint32_t error : {0x3301u, 0x3314u, 0x3311u, 0x34A2u})
        EXPECT_EQ(IsFaxErrorCode(error), 1) << std::hex << error;
}

TEST_F(CopyinTest, RecipientsByForwardingNumberThenDialledFax)
{
    ContactRecord c[64];
    // Forwarded from Bert's phone: his contact, with the forwarding number.
    snprintf(Rec()->redirectingNumber, sizeof Rec()->redirectingNumber, "200");
    // No fax number is 200, so the phone lookup finds Bert, and phone_int is overwritten with the
    // forwarding number.
    ASSERT_EQ(FindFaxRecipients(Rec(), c, 64), 1);
    EXPECT_STREQ(c[0].contactid, "c2");
    EXPECT_STREQ(c[0].phone_int, "200");
    // Forwarded from Anna's fax number: found by fax before phone.
    snprintf(Rec()->redirectingNumber, sizeof Rec()->redirectingNumber, "500");
    ASSERT_EQ(FindFaxRecipients(Rec(), c, 64), 1);
    EXPECT_STREQ(c[0].contactid, "c1");
    EXPECT_STREQ(c[0].phone_int, "500");
    // An unknown forwarding number: the dialled number's fax contacts.
    snprintf(Rec()->redirectingNumber, sizeof Rec()->redirectingNumber, "999");
    ASSERT_EQ(FindFaxRecipients(Rec(), c, 64), 1);
    EXPECT_STREQ(c[0].contactid, "c1");
    EXPECT_STREQ(c[0].phone_int, "500");
    // Nobody's: the call is refused.
    snprintf(Rec()->localNumber, sizeof Rec()->localNumber, "501");
    // The forwarding number is still 999 and no contact has fax 501, so both lookups come up empty
    // and the call is refused.
    EXPECT_EQ(StartRequest(Rec()), 1);
    EXPECT_NE(NewLog().find("Faxempfang: no matching phone or fax number"), std::string::npos);
    snprintf(Rec()->localNumber, sizeof Rec()->localNumber, "500");
    EXPECT_EQ(StartRequest(Rec()), 0);
}

TEST_F(CopyinTest, FaxIsStoredLoggedAndMailedUnlessItEndedInError)
{
    struct Case {
        uint32_t reason;
        bool stored;
        const char* log;
    } cases[] = {
        {0x3490, true, nullptr},
        {0x3314, true, "Faxempfang: fax receive warning: early remote hangup, maybe not complete (code 3314)"},
        {0x3301, false, "Faxempfang: fax receive error: 3301"},
    };
    // A two-page SFF document, which the logfile row later reports as "(2 Seiten)".
    fs_.UseFax(SffFax(2));
    snprintf(Rec()->redirectingNumber, sizeof Rec()->redirectingNumber, "200");
    for (const Case& c : cases) {
        // Each case starts with no log rows, mails or fax files, so the counts below belong to
        // this case alone.
        Exec("DELETE FROM logfile");
        for (const std::string& f : fs_.MailFiles())
            unlink(f.c_str());
        for (const std::string& f : FilesIn(faxDir_))
            unlink((faxDir_ + f).c_str());
        // The log is searched only past this point, so the text of an earlier case cannot match.
        size_t mark = NewLog().size();
        FaxCall(c.reason);
        Start(Rec());
        if (c.log)
            EXPECT_NE(NewLog().find(c.log, mark), std::string::npos) << NewLog().substr(mark);
        // For 0x3301, ReceiveFax returns before StoreReceivedFax, which leaves nothing behind.
        if (!c.stored) {
            EXPECT_TRUE(FilesIn(faxDir_).empty());
            EXPECT_TRUE(fs_.MailFiles().empty());
            EXPECT_EQ(Sql("SELECT COUNT(*) FROM logfile"), "0");
            continue;
        }
        auto files = FilesIn(faxDir_);
        ASSERT_EQ(files.size(), 3u) << std::hex << c.reason;  // pdf, png, tif
        EXPECT_EQ(Sql("SELECT userid || '|' || phone_local || '|' || phone_remote || '|' || result FROM logfile"),
                  "u2|200|0301|Faxempfang (2 Seiten)");
        auto mails = fs_.MailFiles();
        ASSERT_EQ(mails.size(), 1u);
        auto m = ParseMail(mails[0]);
        EXPECT_EQ(m["to"], "bert@example.org");
        EXPECT_NE(m["files"].find(".pdf:"), std::string::npos) << m["files"];
        EXPECT_NE(m["files"].find(".tif:"), std::string::npos) << m["files"];
    }
    EXPECT_EQ(hungUp_, 0);
}

TEST_F(CopyinTest, FaxWhoseContactsVanishedIsHungUp)
{
    // The recipients are gone by the time Start runs: it finds none for 501, and ReceiveFax hangs
    // up and logs before waiting on the line.
    FaxCall(0x3490);
    snprintf(Rec()->localNumber, sizeof Rec()->localNumber, "501");
    Start(Rec());
    EXPECT_EQ(hungUp_, 1);
    EXPECT_NE(NewLog().find("Faxempfang: error: no matching phone or fax number"), std::string::npos);
    EXPECT_TRUE(FilesIn(faxDir_).empty());
}

// The recording keeps what the caller said; a caller who said nothing (he hung up
// before the line brought any sound) leaves no empty file behind.
TEST_F(CopyinTest, VoiceCallerIsRecordedAndToldItIsAFaxNumber)
{
    // A second pass with no sound leaves a zero-size recording, which FaxLog's destructor must
    // remove.
    for (std::string audio : {"spoken words", ""}) {
        for (const std::string& f : FilesIn(recordDir_))
            unlink((recordDir_ + f).c_str());
        fs_.ClearSaid();
        std::vector<std::string> opened;
        FILE* file = nullptr;
        int closed = 0;
        // Opens the mapped real file as the server would; returning 1 lets FaxLog keep its path,
        // so that Start later closes it.
        fs_.h.RecordOpen = [&](DialogRecord*, const char* name, int append) {
            opened.push_back(std::string(name) + (append ? " append" : ""));
            char real[4096];
            file = VirtualPathMap(real, sizeof real, name) ? fopen(real, "wb") : nullptr;
            return file ? 1 : 0;
        };
        // The line's sound reaches the file while it is open.
        fs_.h.RecordClose = [&](DialogRecord*) {
            if (!file)
                return 0;
            // The sound is written only at close, so the file's size is known only after Start's
            // RecordClose, just before FaxLog's destructor checks it.
            fputs(audio.c_str(), file);
            fclose(file);
            file = nullptr;
            closed++;
            return 0;
        };
        // Type 1 makes Start announce the fax number and record the caller.
        Rec()->connections[0].speechType = 1;
        // The slash in the caller's number must not become a folder; FileNameSafe replaces it, so
        // the name is expected to contain 030s1.
        snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "030/1");
        Start(Rec());
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_TRUE(std::regex_match(opened[0], std::regex("/record/faxlog_[0-9a-f]{8}_\\(030s1\\)\\.pcm")))
            << opened[0];
        EXPECT_EQ(closed, 1) << "the recording is closed when the dialog ends";
        auto files = FilesIn(recordDir_);
        if (audio.empty()) {
            EXPECT_TRUE(files.empty()) << files[0];
        } else {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ("/record/" + files[0], opened[0]);
            EXPECT_EQ(testenv::ReadFile(recordDir_ + files[0]), audio);
        }
        // Nothing sets abort in this test, so all ten rounds are said: one opening pause, then
        // four texts in each round.
        std::vector<std::string> want = {"@10000"};
        for (int i = 0; i < 10; i++)
            for (const char* t : {"Dies ist eine Faxnummer.", "@1000",
                                  "Falls sie ein Fax versenden möchten, dann starten sie bitte jetzt die Übertragung.",
                                  "@10000"})
                want.push_back(t);
        EXPECT_EQ(fs_.Said(), want);
    }
}

}  // namespace
