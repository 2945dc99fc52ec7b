// Print or copy against a private CUPS server started by the test: entries naming one
// of its queues are printed (once per printer unless [main] print_duplicates), other
// entries are folders that get copies.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <filesystem>

#include "supportfixture.h"

extern char** environ;

using supporttest::Contact;
using supporttest::SupportTest;

namespace {

// Fixture that gives each test its own cupsd, reached only through a unix socket under the test
// folder, with one queue "faxq" already created.
class SupportPrintTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        // GTEST_SKIP in SetUp skips the test body too, so StartCups never runs and cupsPid_ stays
        // 0 for TearDown.
        if (access("/usr/sbin/cupsd", X_OK) != 0)
            GTEST_SKIP() << "cupsd is not installed (package cups-daemon)";
        StartCups();
    }
    void TearDown() override
    {
        // cupsPid_ is still 0 when the test was skipped or the spawn failed, so nothing is killed.
        // waitpid reaps the server before the base TearDown runs.
        if (cupsPid_ > 0) {
            kill(cupsPid_, SIGTERM);
            waitpid(cupsPid_, nullptr, 0);
        }
        // The variable is removed so later tests in the process do not reach a socket whose server
        // is gone.
        unsetenv("CUPS_SERVER");
        SupportTest::TearDown();
    }

    // cupsd in the foreground with its own folders, on a unix socket only, and one
    // raw queue "faxq" (nothing is sent to its device: printing itself is the server's).
    void StartCups()
    {
        // All of the server's configuration, spool, cache, log and state live under this one
        // folder, so nothing is shared with a system CUPS.
        std::string c = dir_ + "cups";
        for (const char* sub : {"", "/etc", "/spool", "/spool/tmp", "/cache", "/log", "/state"})
            std::filesystem::create_directories(c + sub);
        chmod(dir_.c_str(), 0755);
        std::string sock = c + "/sock";
        // sun_path is a fixed array that must also hold the terminating NUL, hence strict
        // less-than. A deep test folder fails here instead of being cut short by the snprintf in
        // the poll loop.
        ASSERT_LT(sock.size(), sizeof(sockaddr_un::sun_path));
        testenv::WriteFile(c + "/etc/cupsd.conf",
                           "Listen " + sock +
                               "\nBrowsing No\nWebInterface No\nDefaultAuthType None\nLogLevel info\n"
                               "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                               "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        testenv::WriteFile(c + "/etc/cups-files.conf",
                           "ServerRoot " + c + "/etc\nRequestRoot " + c + "/spool\nTempDir " + c +
                               "/spool/tmp\nCacheDir " + c + "/cache\nStateDir " + c + "/state\nErrorLog " + c +
                               "/log/error_log\nAccessLog " + c + "/log/access_log\nPageLog " + c +
                               "/log/page_log\nFileDevice No\nSandboxing Relaxed\n");
        std::string conf = c + "/etc/cupsd.conf", files = c + "/etc/cups-files.conf", out = c + "/log/stdout";
        // -f keeps cupsd in the foreground, so the spawned pid is the server itself and the
        // SIGTERM in TearDown reaches it. -c and -s name the two files written above.
        const char* argv[] = {"cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // fd 1 is opened on the log file first and then copied onto fd 2, so stdout and stderr
        // share one file. The two actions only work in this order.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // An ASSERT here only leaves StartCups, not SetUp, but the fatal failure still fails the
        // test.
        ASSERT_EQ(posix_spawn(&cupsPid_, "/usr/sbin/cupsd", &actions, nullptr, (char* const*)argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        bool up = false;
        // Polls at most 400 times, 50 ms apart, which is about 20 s. Each try uses a fresh socket,
        // and connect succeeds only once cupsd is listening.
        for (int i = 0; i < 400 && !up; i++) {
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
            up = connect(s, (sockaddr*)&a, sizeof a) == 0;
            close(s);
            if (!up)
                usleep(50000);
        }
        // On timeout, the server's error log and its captured output are printed with the failure.
        ASSERT_TRUE(up) << testenv::ReadFile(c + "/log/error_log") << testenv::ReadFile(out);
        // With CUPS_SERVER set to the socket path, lpadmin below and the CUPS client calls made by
        // the code under test go to this server. The third argument overwrites any value already
        // set.
        setenv("CUPS_SERVER", sock.c_str(), 1);
        int rc = -1;
        std::string text = testenv::Shell("lpadmin -p faxq -E -v socket://127.0.0.1:9 -m raw 2>&1", &rc);
        ASSERT_EQ(rc, 0) << text;
    }

    // Stays 0 until posix_spawn fills it in.
    pid_t cupsPid_ = 0;
};

TEST_F(SupportPrintTest, PrinterEntriesPrintFolderEntriesGetCopies)
{
    // CheckPrinter gives 0 for a queue the server knows and nonzero for an unknown name.
    EXPECT_EQ(CheckPrinter("faxq"), 0);
    EXPECT_NE(CheckPrinter("noq"), 0);

    std::vector<std::string> printed;
    // Fake print handler: it records each printer it is asked for and reports success only for the
    // exact name "faxq". Because the comparison is case-sensitive, "FAXQ" counts as a failed job.
    fs_.h.FaxPrint = [&](int index, const char* printer, const char* title) {
        EXPECT_EQ(index, 3);
        EXPECT_STREQ(title, "Fax");
        printed.push_back(printer);
        return std::string(printer) == "faxq" ? 1 : 0;
    };
    Rec()->faxSlot = 3;
    std::string stem = dir_ + "fax_1";
    testenv::WriteFile(stem + ".pdf", "pdf");
    testenv::WriteFile(stem + ".tif", "tif");
    std::string folder = dir_ + "out";
    mkdir(folder.c_str(), 0700);
    // Recipient fields are split on ';' and ','. "faxq" and "FAXQ" differ only in case, and the
    // expected results treat them as one printer unless print_duplicates is set. "noq" is neither
    // a queue nor a folder, and the folder gets both copies.
    ContactRecord to[2] = {Contact("u1", "30", ("eva@example.org; faxq ," + folder).c_str()),
                           Contact("u2", "30", "FAXQ;noq")};

    struct Case {
        const char* duplicates;
        std::vector<std::string> printed;
    } cases[] = {{"", {"faxq"}}, {"yes", {"faxq", "FAXQ"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duplicates);
        ProfileWriteString("main", "print_duplicates", c.duplicates);
        printed.clear();
        // The folder is emptied before each case, so the content check at the end reads a copy
        // made in this case.
        testenv::RemoveTree(folder);
        mkdir(folder.c_str(), 0700);
        // Only log text written after this mark is counted for the case.
        size_t mark = testenv::LogText().size();
        // Only the .pdf path is passed, yet both flags are set, and the .tif with the same stem is
        // copied as well.
        PrintOrCopyFax(Rec(), to, 2, (stem + ".pdf").c_str(), FAXCOPY_PDF | FAXCOPY_TIF);
        EXPECT_EQ(printed, c.printed);
        std::string log = testenv::LogText().substr(mark);
        EXPECT_EQ(testenv::CountOf(log, "Mailbox: print job created for faxq"), 1u) << log;
        // 0 without duplicates and 1 with them, since only the "FAXQ" attempt can fail.
        EXPECT_EQ(testenv::CountOf(log, "Mailbox: print job failed for FAXQ"), c.printed.size() - 1) << log;
        // The prefix matches both fax_1.pdf and fax_1.tif, hence 2.
        EXPECT_EQ(testenv::CountOf(log, "Mailbox: file copied to '" + folder + "/fax_1."), 2u) << log;
        // "noq" is neither a printer nor a folder.
        EXPECT_NE(log.find("Mailbox: error: 'noq': can't print (error #"), std::string::npos) << log;
        EXPECT_EQ(testenv::ReadFile(folder + "/fax_1.tif"), "tif");
    }
}

}  // namespace
