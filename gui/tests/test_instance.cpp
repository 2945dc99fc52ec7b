// The real orvagui as a process under Xvfb: a second start raises the first and ends; a
// start while an earlier console still ends waits once and then runs.
#include "guitest.h"

#include "log.h"
#include "platform.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

class InstanceTest : public ::testing::Test {
protected:
    std::string program;
    std::string log;

    void SetUp() override
    {
        ASSERT_TRUE(guitest::DisplayUp());
        std::string folder = testenv::ProgramFolder("gui-");
        testenv::UsePrivateShm("inst");
        // A program folder of its own, so the console finds this profile and no other.
        program = folder + "prog/";
        fs::create_directories(program);
        fs::copy_file(ORVA_STAGE_DIR "/orvagui", program + "orvagui", fs::copy_options::overwrite_existing);
        fs::copy(ORVA_STAGE_DIR "/icons", program + "icons",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        testenv::WriteFile(program + "orva.obp", "[main]\nname=Instanz\n");
        char dir[1024];
        log = std::string(LogDirOfMode(LOGMODE_COMMON, dir, sizeof dir)) + "orvagui.log";
        unlink(log.c_str());
    }
    pid_t Start()
    {
        pid_t pid = fork();
        if (pid == 0) {
            std::string path = program + "orvagui";
            execl(path.c_str(), path.c_str(), (char*)nullptr);
            _exit(127);
        }
        return pid;
    }
    // The child's exit code, -1 while it runs after ms.
    int WaitEnd(pid_t pid, int ms)
    {
        int status = 0;
        for (int waited = 0;; waited += 10) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (waited >= ms)
                return -1;
            usleep(10000);
        }
    }
    int Count(const std::string& text) { return (int)testenv::CountOf(testenv::ReadFile(log), text); }
    bool WaitLog(const std::string& text, int count = 1)
    {
        return guitest::WaitUntil([&] { return Count(text) >= count; }, 20000);
    }
    void End(pid_t pid)
    {
        kill(pid, SIGTERM);
        WaitEnd(pid, 10000);
    }
    std::string LockPath() { return PlatformTempFolder() + PlatformShmName("orva_gui_mutex").substr(1) + ".lock"; }
};

}  // namespace

TEST_F(InstanceTest, SecondStartRaisesTheFirstAndEnds)
{
    pid_t first = Start();
    ASSERT_TRUE(WaitLog("application started")) << testenv::ReadFile(log);
    pid_t second = Start();
    EXPECT_EQ(0, WaitEnd(second, 20000));
    EXPECT_TRUE(WaitLog("raised on a second start"));
    EXPECT_EQ(1, Count("application started"));
    EXPECT_EQ(-1, WaitEnd(first, 0));  // the first runs on
    End(first);
}

TEST_F(InstanceTest, StartWhileAnEarlierConsoleEnds)
{
    struct Case {
        const char* name;
        int holdMs;  // how long the earlier console keeps the lock after the start
        bool runs;
    } cases[] = {
        {"ended within the wait", 150, true},
        {"still there after it", 5000, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log.c_str());
        int fd = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, flock(fd, LOCK_EX));
        pid_t console = Start();
        usleep(c.holdMs * 1000 < 1000000 ? c.holdMs * 1000 : 0);
        if (c.runs) {
            close(fd);
            EXPECT_TRUE(WaitLog("application started"));
            EXPECT_EQ(-1, WaitEnd(console, 0));
            End(console);
        } else {
            EXPECT_EQ(0, WaitEnd(console, 20000));  // gave up after one wait
            close(fd);
            EXPECT_EQ(0, Count("application started"));
        }
    }
}
