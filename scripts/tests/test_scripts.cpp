// The demo scripts against a demo folder of the test's own, in which a program runs:
// they refuse before they build or touch anything of it.
#include "testenv.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct DemoRunning : ::testing::Test {
    std::string demo, build, log;
    pid_t pid = -1;

    void SetUp() override
    {
        demo = testenv::MakeTempDir("demo-");
        build = testenv::MakeTempDir("build-");
        // A program of the demo folder: a copy of sleep named as the server.
        fs::copy_file("/bin/sleep", demo + "orva");
        std::string exe = demo + "orva";
        char* argv[] = {(char*)exe.c_str(), (char*)"60", nullptr};
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        // Until the exec is done the process still runs this test's program.
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        std::string real = fs::canonical(exe).string();
        std::error_code ec;
        for (int i = 0; i < 500 && fs::read_symlink(link, ec).string() != real; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fs::create_directories(demo + "data/log");
        log = demo + "data/log/orva.log";
        testenv::WriteFile(log, "[01.01.2026 00:00:00] the demo's own line\n");
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        testenv::RemoveTree(demo);
        testenv::RemoveTree(build);
    }
    std::string Run(const std::string& script, int* rc)
    {
        return testenv::Shell("ORVA_DEMO_DIR=" + demo + " ORVA_BUILD_DIR=" + build + " ORVA_APPDATA=" + demo +
                                  "data bash " ORVA_SOURCE_DIR "/scripts/" + script + " 2>&1",
                              rc);
    }
};

TEST_F(DemoRunning, ScriptsRefuseBeforeTheyBuildOrTouchTheDemo)
{
    struct Case {
        const char* script;
        const char* again;
    } cases[] = {
        {"screenshots", "then run scripts/screenshots again."},
        {"run", "then run scripts/run again."},
        {"run --watch", "then run scripts/run again."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.script);
        int rc = -1;
        std::string out = Run(k.script, &rc);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_NE(out.find("runs from the demo folder (pid " + std::to_string(pid) + ")."), std::string::npos) << out;
        EXPECT_NE(out.find(k.again), std::string::npos) << out;
        EXPECT_EQ(out.find("integer expression expected"), std::string::npos) << out;
        // Nothing built, nothing of the demo's touched, the program still runs.
        EXPECT_TRUE(fs::is_empty(build)) << out;
        EXPECT_EQ(testenv::ReadFile(log), "[01.01.2026 00:00:00] the demo's own line\n");
        EXPECT_EQ(kill(pid, 0), 0);
    }
}

TEST(Scripts, RunTakesOnlyWatch)
{
    int rc = -1;
    std::string out = testenv::Shell("bash " ORVA_SOURCE_DIR "/scripts/run --bogus 2>&1", &rc);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find("usage: scripts/run [--watch]"), std::string::npos) << out;
}

}  // namespace
