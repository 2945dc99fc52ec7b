// What a kill leaves while a message or a fax is being stored, and how the first dialog
// after the next start finishes it. The storing runs in a child process that ends itself
// with _exit at a chosen step, as a kill -9 ends the server there; the parent then runs
// FinishStoredFiles as that first dialog does.
#include <sys/wait.h>

#include <functional>

#include "sfffax.h"
#include "supportfixture.h"
#include "vfolder.h"

using supporttest::Contact;
using supporttest::FilesIn;
using supporttest::SupportTest;

namespace {

const int kKilled = 9;

// The fax comes in at one time; the next start finishes it an hour later.
TimeValue FaxTime()
{
    return 1700000000u;
}
TimeValue HourLater()
{
    return 1700003600u;
}

class SupportStoreTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        fs_.RecordSay();
        fs_.AllowQuietSlots();
        fs_.h.RecordClose = [](DialogRecord*) { return 1; };
        // The caller speaks three seconds, then hangs up: the recording ends at once.
        fs_.h.RecordOpen = [this](DialogRecord* rec, const char* file, int) {
            char real[4096];
            EXPECT_NE(VirtualPathMap(real, sizeof real, file), nullptr);
            std::vector<uint8_t> data(48002);
            for (size_t i = 0; i + 1 < data.size(); i += 2) {
                int16_t s = (i / 2) % 16 < 8 ? 12000 : -12000;
                data[i] = (uint8_t)(s & 0xFF);
                data[i + 1] = (uint8_t)((uint16_t)s >> 8);
            }
            testenv::WriteBytes(real, data);
            if (killAt_ == "recording")
                _exit(kKilled);
            rec->abort = 1;
            return 1;
        };
        fs_.h.Say = [this](DialogRecord*, const char* text) {
            if (killAt_ == "whole" && std::string(text) == "Vielen Dank.")
                _exit(kKilled);
            return 1;
        };
        auto exec = fs_.h.DbExec;
        fs_.h.DbExec = [this, exec](DialogRecord* rec, const char* sql, const char* const* p, int n) {
            std::string s = sql;
            if (killAt_ == "before row" && s.rfind("UPDATE logfile", 0) == 0 && std::string(p[5] ? p[5] : "") != "")
                _exit(kKilled);
            if (killAt_ == "before row" && s.rfind("INSERT INTO logfile", 0) == 0 && std::string(p[9]) != "")
                _exit(kKilled);
            int r = exec(rec, sql, p, n);
            if (killAt_ == "after a row" && s.rfind("INSERT INTO logfile", 0) == 0 && std::string(p[9]) != "")
                _exit(kKilled);
            return r;
        };
    }

    // Runs the storing in a child; its exit code (kKilled when the kill point was reached).
    int Killed(const std::function<void()>& store)
    {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            store();
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        killAt_.clear();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The first dialog after the start is another call, from another number.
    int FinishAsTheNextCall()
    {
        snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0999");
        Rec()->abort = 0;
        int n = FinishStoredFiles(Rec());
        EXPECT_STREQ(Rec()->remoteNumber, "0999");
        return n;
    }

    std::string killAt_;
};

TEST_F(SupportStoreTest, MessageKilledWhileStoredIsFinishedOnceOrItsPartialRecordingRemoved)
{
    struct Case {
        const char* killAt;
        bool kept;  // the recording was whole when the kill came
    } cases[] = {
        {"recording", false},   // the caller was still speaking
        {"whole", true},        // recorded and closed, nothing converted yet
        {"before row", true},   // converted, not logged
        {"after a row", true},  // the first recipient's row is there, the second's not
    };
    ContactRecord to[2] = {Contact("u1", "20", "eva@example.org", "Kurz", "c1"),
                           Contact("u2", "20", "", "Lang", "c2")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.killAt);
        Exec("DELETE FROM logfile");
        for (const std::string& f : FilesIn(recordDir_))
            unlink((recordDir_ + f).c_str());
        for (const std::string& f : fs_.MailFiles())
            unlink(f.c_str());
        snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0301");
        Rec()->abort = 0;
        uint32_t sortid = WriteLogfileEntry(Rec(), 0, &to[0], "Anrufbeantworter", nullptr, 0);
        killAt_ = c.killAt;
        ASSERT_EQ(Killed([&] { RecordVoiceMessage(Rec(), sortid, to, 2, NOTIFY_VOICE_MESSAGE); }), kKilled);

        EXPECT_EQ(FinishAsTheNextCall(), c.kept ? 1 : 0);
        std::vector<std::string> files = FilesIn(recordDir_);
        if (!c.kept) {
            EXPECT_TRUE(files.empty()) << testing::PrintToString(files);
            EXPECT_EQ(Sql("SELECT count(*) FROM logfile WHERE record <> ''"), "0");
            EXPECT_TRUE(fs_.MailFiles().empty());
            EXPECT_NE(NewLog().find("Mailbox: unfinished recording '"), std::string::npos);
            continue;
        }
        ASSERT_EQ(files.size(), 3u) << testing::PrintToString(files);
        std::string base = files[0].substr(0, files[0].rfind('.'));
        EXPECT_EQ(files, (std::vector<std::string>{base + ".mp3", base + ".pcm", base + ".wav"}));
        EXPECT_EQ(testenv::Shell("soxi -e '" + recordDir_ + base + ".wav'"), "A-law\n");
        // The call's own row names the message, the second recipient got one row: none twice.
        EXPECT_EQ(Sql("SELECT userid || '|' || result || '|' || record || '|' || rec_ext FROM logfile ORDER BY userid"),
                  "u1|Anrufbeantworter|" + base + "|mp3\nu2|Anrufbeantworter|" + base + "|mp3");
        std::vector<std::string> mails = fs_.MailFiles();
        ASSERT_EQ(mails.size(), 1u);
        auto m = ParseMail(mails[0]);
        EXPECT_EQ(m["subject"], "Anruf in Abwesenheit von 0301");
        EXPECT_EQ(m["files"], base + ".mp3:" + std::to_string(testenv::ReadBytes(recordDir_ + base + ".mp3").size()));
        // A second start finds nothing more to do.
        EXPECT_EQ(FinishAsTheNextCall(), 0);
        EXPECT_EQ(fs_.MailFiles().size(), 1u);
    }
}

TEST_F(SupportStoreTest, FaxKilledWhileStoredIsFinishedOnceFromItsSavedData)
{
    struct Case {
        const char* killAt;
    } cases[] = {
        {"converting"},   // the data is saved, the PDF, TIFF and PNG half made
        {"before row"},   // converted, not logged
        {"after a row"},  // the first recipient's row is there, the second's not
    };
    ContactRecord to[2] = {Contact("u1", "30", "eva@example.org", "Kurz", "c1"),
                           Contact("u2", "30", "", "Lang", "c2")};
    fs_.UseFax(SffFax(2));
    auto convert = fs_.h.FaxConvertSlot;
    fs_.h.FaxConvertSlot = [this, convert](int slot, const char* path, int flags, int* pages) {
        int r = convert(slot, path, flags, pages);
        if (killAt_ == "converting" && flags != 1)
            _exit(kKilled);
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.killAt);
        Exec("DELETE FROM logfile");
        for (const std::string& f : FilesIn(faxDir_))
            unlink((faxDir_ + f).c_str());
        for (const std::string& f : fs_.MailFiles())
            unlink(f.c_str());
        snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0301");
        killAt_ = c.killAt;
        TimeSetNowHook(FaxTime);
        Rec()->started = FaxTime() - 42;
        ASSERT_EQ(Killed([&] { StoreReceivedFax(Rec(), 0, to, 2); }), kKilled);

        TimeSetNowHook(HourLater);
        Rec()->started = HourLater() - 5;
        EXPECT_EQ(FinishAsTheNextCall(), 1);
        EXPECT_EQ(Rec()->started, HourLater() - 5);
        std::vector<std::string> files = FilesIn(faxDir_);
        ASSERT_EQ(files.size(), 3u) << testing::PrintToString(files);
        std::string base = files[0].substr(0, files[0].rfind('.'));
        EXPECT_EQ(files, (std::vector<std::string>{base + ".pdf", base + ".png", base + ".tif"}));
        EXPECT_NE(testenv::Shell("pdfinfo '" + faxDir_ + base + ".pdf'").find("Pages:           2"), std::string::npos);
        int rc = -1;
        testenv::Shell("pngcheck '" + faxDir_ + base + ".png'", &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Sql("SELECT userid || '|' || result || '|' || record || '|' || rec_ext FROM logfile ORDER BY userid"),
                  "u1|Faxempfang (2 Seiten)|" + base + "|pdf\nu2|Faxempfang (2 Seiten)|" + base + "|pdf");
        std::vector<std::string> mails = fs_.MailFiles();
        ASSERT_EQ(mails.size(), 1u);
        auto m = ParseMail(mails[0]);
        EXPECT_EQ(m["subject"], "Fax empfangen von 0301");
        EXPECT_NE(m["files"].find(base + ".pdf:"), std::string::npos) << m["files"];
        // The call's own duration, not the time until the late finish.
        EXPECT_NE(m["text/plain"].find("Dauer:\n\t42 Sekunden\n"), std::string::npos) << m["text/plain"];
        EXPECT_EQ(FinishAsTheNextCall(), 0);
        EXPECT_EQ(fs_.MailFiles().size(), 1u);
    }
}

TEST_F(SupportStoreTest, StoringOfThisRunIsLeftToItsDialog)
{
    // Another dialog's first run comes while this message is being stored.
    int finishedMeanwhile = -1;
    fs_.h.Say = [&](DialogRecord* rec, const char* text) {
        if (std::string(text) == "Vielen Dank.")
            finishedMeanwhile = FinishStoredFiles(rec);
        return 1;
    };
    ContactRecord box = Contact("u1", "20", "eva@example.org");
    EXPECT_EQ(RecordVoiceMessage(Rec(), 0, &box, 1, NOTIFY_VOICE_MESSAGE), 1);
    EXPECT_EQ(finishedMeanwhile, 0);
    EXPECT_EQ(FilesIn(recordDir_).size(), 3u);
    EXPECT_EQ(fs_.MailFiles().size(), 1u);
}

}  // namespace
