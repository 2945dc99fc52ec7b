// The watchdog over the real server on the simulated ISDN line: the server is killed
// while a caller speaks to the voice mailbox; the watchdog brings it back, and what
// earlier calls left (rows of the SQLite data source, the recordings) is whole.
#include "../../dialog/tests/isdnline.h"

#include "proctable.h"
#include "testenv.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

using isdnline::Join;
using isdnline::Shell;

const char kName[] = "ORVABOX Voicemail";

const isdnline::Signatures& Sig()
{
    static isdnline::Signatures s({"p_ab_thisismailboxofnr", "p_ab_noonehere", "p_ab_leaveyourmsg", "p_ab_msgbeep",
                                   "p_thankyou", "p_bye", "p_hello", "p_hello_morning", "p_hello_evening",
                                   "p_hello_neutral", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
    return s;
}

struct WatchedServer : ::testing::Test {
    isdnline::Line line;
    E2eServer& s = line.s;
    std::string record;
    pid_t watch = -1;

    void SetUp() override
    {
        line.Create(Sig());
        record = s.f.root + "/pcm/record/";
        fs::create_directories(s.f.root + "/mail.out");
        // Mailbox 500 of Eva Kurz. A message ends after 1 s of silence once the caller
        // has spoken longer than 4 s.
        line.Sql("INSERT INTO answer VALUES ('500', '24680', '', '', '', '')");
        line.Sql("INSERT INTO contact (userid, contactid, firstname1, lastname1, phone_int, email, used) "
                 "VALUES ('u1', 'c1', 'Eva', 'Kurz', '500', 'eva@example.org', 'yes')");
        line.Sql("UPDATE config SET value = '4' WHERE label = 'answerphone_timeout'");
        line.Sql("UPDATE config SET value = '1' WHERE label = 'answerphone_endtimeout'");
        // Programs of an installation: nobody but their owner may rewrite them.
        for (const char* p : {"orva", "orvawatch"})
            ASSERT_EQ(chmod((s.f.program + "/" + p).c_str(), 0755), 0) << p;
        E2eRule rule;
        rule.name = kName;
        rule.flags = 0x0002421A | DLGF_ACTIVE;
        ASSERT_TRUE(s.Start({rule}, {"+r"},
                            "[odbc]\ndsn=orva\n[smtp]\nonline=yes\noutpath=" + s.f.root + "/mail.out\n"))
            << s.Log();
        // The watchdog gets the server's environment (data folder, ODBC files, the
        // simulator's socket), as an installation gives both the same.
        std::string exe = s.f.program + "/orvawatch";
        char* argv[] = {(char*)exe.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&watch, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(E2eWait([&] { return WatchLog().find("-- ORVA Watch started") != std::string::npos; }, testenv::kPatienceMs))
            << WatchLog();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            line.Show();
            fprintf(stderr, "---- orvawatch.log ----\n%s\n", WatchLog().c_str());
        }
        // The watchdog first, so that it relaunches nothing; then the server it started.
        if (watch > 0) {
            kill(watch, SIGTERM);
            WaitExit(watch, testenv::kPatienceMs);
        }
        uint32_t pid = s.slot ? ProcInfoLoad(&s.slot->pid) : 0;
        if (s.pid > 0 && (uint32_t)s.pid != pid) {
            kill(s.pid, SIGKILL);
            WaitExit(s.pid, testenv::kPatienceMs);
            s.pid = -1;
        }
        if (s.pid <= 0 && pid != 0 && pid != ProcInfoLaunchPid) {
            ProcInfoStore(&s.slot->command, CmdServerStop);
            if (!E2eWait([&] { return kill((pid_t)pid, 0) != 0; }, 15000)) {
                kill((pid_t)pid, SIGKILL);
                E2eWait([&] { return kill((pid_t)pid, 0) != 0; }, testenv::kPatienceMs);
            }
        }
        line.Destroy();
    }

    std::string WatchLog() const { return testenv::ReadFile(s.f.data + "/log/orvawatch.log"); }

    std::vector<std::string> Recordings(const std::string& ext)
    {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(record))
            if (e.path().extension() == ext)
                out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The recording being written for the caller: the .part file (renamed to .pcm once
    // whole) that appeared after those of known; "" when none within the wait.
    std::string NewRecording(const std::vector<std::string>& known)
    {
        std::string file;
        E2eWait(
            [&] {
                for (const std::string& f : Recordings(".part"))
                    if (std::find(known.begin(), known.end(), f) == known.end())
                        file = f;
                return !file.empty();
            },
            30000);
        return file;
    }

    // A caller at mailbox 500 speaks (a tone) until the recording holds bytes, then is
    // silent. The recording's file; "" on failure.
    std::string Speak(int call, size_t bytes, const std::vector<std::string>& known)
    {
        std::string file = NewRecording(known);
        if (file.empty())
            return "";
        std::string id = std::to_string(call);
        EXPECT_EQ(s.Capi("play " + id + " tone:440 loop"), "OK");
        bool long_enough = E2eWait(
            [&] {
                std::error_code ec;
                auto n = fs::file_size(file, ec);
                return !ec && n >= bytes;
            },
            30000);
        EXPECT_TRUE(long_enough) << file;
        return file;
    }

    // One whole message: the caller speaks 3 s and is silent; the dialog stores it.
    // The base name of its files (the logfile row's record), "" on failure.
    std::string LeaveMessage(const std::string& from, int finishedBefore)
    {
        std::vector<std::string> known = Recordings(".part");
        int c = line.Offer("calling=" + from + " called=500");
        EXPECT_GE(c, 0);
        if (c < 0)
            return "";
        std::string file = Speak(c, 3 * 16000, known);
        if (file.empty())
            return "";
        EXPECT_EQ(s.Capi("play " + std::to_string(c) + " silence"), "OK");
        EXPECT_TRUE(line.WaitHeard(c, Sig(), {"p_thankyou", "p_bye"})) << Join(line.Heard(c, Sig()));
        EXPECT_TRUE(line.Finished(kName, finishedBefore + 1)) << s.Log();
        return fs::path(file).stem().string();
    }

    std::string Rows()
    {
        return line.Sql("SELECT sortid, userid, phone_remote, phone_local, result, rec_ext, record FROM logfile "
                        "WHERE record <> '' ORDER BY sortid");
    }
};

// The files of a message and their bytes.
std::map<std::string, std::string> MessageFiles(const std::string& folder, const std::string& base)
{
    std::map<std::string, std::string> out;
    for (const char* ext : {".pcm", ".wav", ".mp3"})
        out[ext] = testenv::ReadFile(folder + base + ext);
    return out;
}

TEST_F(WatchedServer, KilledDuringACallIsBackBeforeTheQuietCheckWithDataIntact)
{
    // A message before the crash, with its row and its three files.
    std::string first = LeaveMessage("030555", 0);
    ASSERT_FALSE(first.empty());
    std::string rowsBefore = Rows();
    ASSERT_NE(rowsBefore.find("030555|500|Anrufbeantworter|mp3|" + first), std::string::npos) << rowsBefore;
    std::map<std::string, std::string> filesBefore = MessageFiles(record, first);
    for (const auto& [ext, bytes] : filesBefore)
        ASSERT_GT(bytes.size(), 1000u) << ext;

    // A second caller is being recorded when the server is killed.
    std::vector<std::string> known = Recordings(".part");
    int c = line.Offer("calling=040777 called=500");
    ASSERT_GE(c, 0);
    std::string partial = Speak(c, 16000, known);
    ASSERT_FALSE(partial.empty());
    uint32_t old = ProcInfoLoad(&s.slot->pid);
    ASSERT_EQ(old, (uint32_t)s.pid);
    ASSERT_EQ(kill(s.pid, SIGKILL), 0);
    auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitExit(s.pid, testenv::kPatienceMs), 128 + SIGKILL);
    s.pid = -1;

    // Relaunched at once (the watchdog's quiet check would come only after 32 s), with
    // its dialogs ("+r"), and running them again.
    uint32_t pid = 0;
    ASSERT_TRUE(E2eWait(
        [&] {
            pid = ProcInfoLoad(&s.slot->pid);
            return pid != old && pid != 0 && pid != ProcInfoLaunchPid && kill((pid_t)pid, 0) == 0;
        },
        testenv::kPatienceMs))
        << WatchLog();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(15));
    std::string orva = fs::canonical(s.f.program + "/orva").string();
    EXPECT_NE(WatchLog().find("CreateProcess('\"" + orva + "\" +r"), std::string::npos) << WatchLog();
    ASSERT_TRUE(E2eWait([&] { return E2eCount(s.Log(), "dialog module started") >= 2; }, 30000)) << s.Log();

    // The data source is whole, the earlier call's rows and files unchanged.
    EXPECT_EQ(line.Sql("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Rows(), rowsBefore);
    EXPECT_EQ(MessageFiles(record, first), filesBefore);
    std::string base = record + first;
    EXPECT_EQ(Shell("soxi -e " + base + ".wav"), "A-law");
    int rc = -1;
    Shell("mpg123 -q -t " + base + ".mp3 2>&1", &rc);
    EXPECT_EQ(rc, 0);

    // The relaunched server takes calls on its data source: a message after the crash
    // is stored beside the first.
    std::string third = LeaveMessage("0891234", E2eCount(s.Log(), std::string("dialog ") + kName + " finished"));
    ASSERT_FALSE(third.empty());
    std::string rowsAfter = Rows();
    EXPECT_NE(rowsAfter.find(rowsBefore), std::string::npos) << rowsAfter;
    EXPECT_EQ(E2eCount(rowsAfter, "|Anrufbeantworter|mp3|"), 2) << rowsAfter;
    EXPECT_NE(rowsAfter.find("0891234|500|Anrufbeantworter|mp3|" + third), std::string::npos) << rowsAfter;
    EXPECT_TRUE(fs::exists(record + third + ".mp3"));
}

}  // namespace
