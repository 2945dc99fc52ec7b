// What a kill leaves while a message or a fax is being stored, and how the first dialog
// after the next start finishes it. The storing runs in a child process that ends itself
// with _exit at a chosen step, as a kill -9 ends the server there; the parent then runs
// FinishStoredFiles as that first dialog does.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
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

// The steps of storing as the library reports them, and the one a run ends at (-1 none).
std::vector<std::string> g_steps;
int g_killAtStep = -1;

// A child that holds its storing at a point tells the parent through this pipe and waits
// there until it is killed.
int g_holdPipe = -1;
std::string g_holdAtStep;

[[noreturn]] void HoldHere()
{
    if (write(g_holdPipe, "h", 1) != 1)
        _exit(1);
    for (;;)
        pause();
}

void CountStep(const char* what)
{
    g_steps.push_back(what);
    if ((int)g_steps.size() - 1 == g_killAtStep)
        _exit(kKilled);
    if (g_holdPipe >= 0 && g_holdAtStep == what)
        HoldHere();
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
            if (killAt_ == "hold recording")
                HoldHere();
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
            // Another dialog of this process starts meanwhile.
            if (killAt_ == "finish meanwhile" && s.rfind("INSERT INTO logfile", 0) == 0) {
                killAt_.clear();
                finishedMeanwhile_ = FinishStoredFiles(rec);
            }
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
        g_steps.clear();
        pid_t pid = fork();
        if (pid == 0) {
            store();
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        killAt_.clear();
        g_killAtStep = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Runs the storing in a child that stops at the point set (killAt_ or g_holdAtStep)
    // and stays there: the child, holding what it stores, once it got there; -1 when not.
    pid_t Holding(const std::function<void()>& store)
    {
        int p[2];
        if (pipe(p) != 0)
            return -1;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            g_holdPipe = p[1];
            store();
            _exit(0);
        }
        close(p[1]);
        char c = 0;
        bool held = pid > 0 && read(p[0], &c, 1) == 1;
        close(p[0]);
        killAt_.clear();
        g_holdAtStep.clear();
        if (!held && pid > 0)
            waitpid(pid, nullptr, 0);
        return held ? pid : -1;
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

    void TearDown() override
    {
        SupportSetStoreStepHook(nullptr);
        SupportTest::TearDown();
    }

    std::string killAt_;
    int finishedMeanwhile_ = -1;
};

TEST_F(SupportStoreTest, MessageKilledWhileStoredIsFinishedOnceOrItsPartialRecordingRemoved)
{
    struct Case {
        std::string killAt;  // a point of the test's own hooks, or "" with a step of the storing
        bool kept;           // the recording was whole when the kill came
        int step = -1;
    };
    std::vector<Case> cases = {
        {"recording", false},   // the caller was still speaking
        {"whole", true},        // recorded and closed, nothing converted yet
        {"before row", true},   // converted, not logged
        {"after a row", true},  // the first recipient's row is there, the second's not
    };
    ContactRecord to[2] = {Contact("u1", "20", "eva@example.org", "Kurz", "c1"),
                           Contact("u2", "20", "", "Lang", "c2")};
    auto clear = [&] {
        Exec("DELETE FROM logfile");
        for (const std::string& f : FilesIn(recordDir_))
            unlink((recordDir_ + f).c_str());
        for (const std::string& f : fs_.MailFiles())
            unlink(f.c_str());
        snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0301");
        Rec()->abort = 0;
    };
    // The steps of a storing that no kill cuts short; then a kill after each of them. Until
    // the recording is whole under its name, the caller may still be speaking.
    SupportSetStoreStepHook(CountStep);
    clear();
    g_steps.clear();
    ASSERT_EQ(RecordVoiceMessage(Rec(), 0, to, 2, NOTIFY_VOICE_MESSAGE), 1);
    std::vector<std::string> steps = g_steps;
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0], "stage 0");
    for (size_t i = 0; i < steps.size(); i++)
        cases.push_back({"", i > 0, (int)i});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.step < 0 ? c.killAt : "after " + steps[(size_t)c.step]);
        clear();
        size_t mark = testenv::LogText().size();
        uint32_t sortid = WriteLogfileEntry(Rec(), 0, &to[0], "Anrufbeantworter", nullptr, 0);
        killAt_ = c.killAt;
        g_killAtStep = c.step;
        ASSERT_EQ(Killed([&] { RecordVoiceMessage(Rec(), sortid, to, 2, NOTIFY_VOICE_MESSAGE); }), kKilled);

        bool done = c.step >= 0 && steps[(size_t)c.step] == "job removed";
        EXPECT_EQ(FinishAsTheNextCall(), c.kept && !done ? 1 : 0);
        std::vector<std::string> files = FilesIn(recordDir_);
        if (!c.kept) {
            EXPECT_TRUE(files.empty()) << testing::PrintToString(files);
            EXPECT_EQ(Sql("SELECT count(*) FROM logfile WHERE record <> ''"), "0");
            EXPECT_TRUE(fs_.MailFiles().empty());
            EXPECT_NE(testenv::LogText().find("Mailbox: unfinished recording '", mark), std::string::npos);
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

TEST_F(SupportStoreTest, FaxKilledAtAnyStepOfStoringIsFinishedOnceFromItsSavedData)
{
    struct Case {
        std::string killAt;  // a point of the test's own hooks, or "" with a step of the storing
        int step = -1;
    };
    std::vector<Case> cases = {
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
    auto clear = [&] {
        Exec("DELETE FROM logfile");
        for (const std::string& f : FilesIn(faxDir_))
            unlink((faxDir_ + f).c_str());
        for (const std::string& f : fs_.MailFiles())
            unlink(f.c_str());
        snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0301");
        TimeSetNowHook(FaxTime);
        Rec()->started = FaxTime() - 42;
    };
    // The steps of a storing that no kill cuts short; then a kill after each of them.
    SupportSetStoreStepHook(CountStep);
    clear();
    g_steps.clear();
    ASSERT_EQ(StoreReceivedFax(Rec(), 0, to, 2), 2);
    std::vector<std::string> steps = g_steps;
    for (const char* s : {"rename .sff", "stage 1", "rename .pdf", "rename .tif", "rename .png", "stage 2",
                          "unlink .sff", "stage 3", "stage 4", "job removed"})
        EXPECT_NE(std::find(steps.begin(), steps.end(), s), steps.end()) << s << testing::PrintToString(steps);
    for (size_t i = 0; i < steps.size(); i++)
        cases.push_back({"", (int)i});

    for (const Case& c : cases) {
        std::string what = c.step < 0 ? c.killAt : "after " + steps[(size_t)c.step];
        SCOPED_TRACE(what);
        clear();
        size_t mark = testenv::LogText().size();
        auto log = [mark] { return testenv::LogText().substr(mark); };
        killAt_ = c.killAt;
        g_killAtStep = c.step;
        ASSERT_EQ(Killed([&] { StoreReceivedFax(Rec(), 0, to, 2); }), kKilled);

        TimeSetNowHook(HourLater);
        Rec()->started = HourLater() - 5;
        // Before the line's data is on disk a kill loses the fax; the start says so.
        if (what == "after stage 0") {
            EXPECT_EQ(FinishAsTheNextCall(), 0);
            EXPECT_TRUE(FilesIn(faxDir_).empty()) << testing::PrintToString(FilesIn(faxDir_));
            EXPECT_NE(log().find("Mailbox: error: fax from 0301 was not stored before the server ended"),
                      std::string::npos);
            continue;
        }
        // Killed when all was done: nothing is left for the start.
        EXPECT_EQ(FinishAsTheNextCall(), what == "after job removed" ? 0 : 1);
        EXPECT_EQ(log().find("not stored"), std::string::npos) << log();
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
        EXPECT_NE(m["files"].find(base + ".tif:"), std::string::npos) << m["files"];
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

// A second server with the same folders starts while this one stores a message or a fax:
// what a live process holds is not an earlier run's leftover, be it held by another
// process or by another dialog of the recovering one. Once its process died it is taken.
TEST_F(SupportStoreTest, StoringHeldByALiveProcessIsLeftAloneAndTakenOnceItsProcessDied)
{
    struct Case {
        const char* kind;
        const char* holdAt;
    } cases[] = {
        {"message", "hold recording"},  // the caller is still speaking
        {"fax", "stage 1"},             // the line's data is saved, nothing converted yet
    };
    ContactRecord to[2] = {Contact("u1", "30", "eva@example.org", "Kurz", "c1"),
                           Contact("u2", "30", "", "Lang", "c2")};
    fs_.UseFax(SffFax(2));
    SupportSetStoreStepHook(CountStep);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        bool fax = strcmp(c.kind, "fax") == 0;
        std::string folder = fax ? faxDir_ : recordDir_;
        Exec("DELETE FROM logfile");
        for (const std::string& f : fs_.MailFiles())
            unlink(f.c_str());
        snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0301");
        Rec()->abort = 0;
        size_t mark = testenv::LogText().size();
        auto log = [mark] { return testenv::LogText().substr(mark); };
        if (fax)
            g_holdAtStep = c.holdAt;
        else
            killAt_ = c.holdAt;
        pid_t writer = Holding([&] {
            if (fax)
                StoreReceivedFax(Rec(), 0, to, 2);
            else
                RecordVoiceMessage(Rec(), 0, to, 2, NOTIFY_VOICE_MESSAGE);
        });
        ASSERT_GT(writer, 0);
        std::vector<std::string> held = FilesIn(folder);
        ASSERT_EQ(held.size(), 2u) << testing::PrintToString(held);

        EXPECT_EQ(FinishAsTheNextCall(), 0);
        EXPECT_EQ(FilesIn(folder), held);
        EXPECT_EQ(log().find("earlier run"), std::string::npos) << log();

        ASSERT_EQ(kill(writer, SIGKILL), 0);
        ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
        if (!fax) {
            // Never finished by the caller: its start removes the partial recording.
            EXPECT_EQ(FinishAsTheNextCall(), 0);
            EXPECT_TRUE(FilesIn(folder).empty()) << testing::PrintToString(FilesIn(folder));
            EXPECT_NE(log().find("Mailbox: unfinished recording '"), std::string::npos) << log();
            continue;
        }
        // A dialog of this process that starts while another one finishes it leaves it.
        killAt_ = "finish meanwhile";
        finishedMeanwhile_ = -1;
        EXPECT_EQ(FinishAsTheNextCall(), 1);
        EXPECT_EQ(finishedMeanwhile_, 0);
        std::vector<std::string> files = FilesIn(folder);
        ASSERT_EQ(files.size(), 3u) << testing::PrintToString(files);
        std::string base = files[0].substr(0, files[0].rfind('.'));
        EXPECT_EQ(files, (std::vector<std::string>{base + ".pdf", base + ".png", base + ".tif"}));
        EXPECT_EQ(Sql("SELECT userid || '|' || record FROM logfile ORDER BY userid"),
                  "u1|" + base + "\nu2|" + base);
        EXPECT_EQ(fs_.MailFiles().size(), 1u);
        EXPECT_EQ(FinishAsTheNextCall(), 0);
    }
}

}  // namespace
