// The demo scripts against a demo folder of the test's own, in which a program runs:
// they refuse before they build or touch anything of it.
#include "testenv.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {

// The limit of a script a test runs: it refuses at once on an idle machine; only a
// script that went on to build or to run a demo reaches it.
constexpr int kScriptLimitSec = 120;

struct DemoRunning : ::testing::Test {
    std::string demo, build, log;
    pid_t pid = -1;

    void SetUp() override
    {
        demo = testenv::MakeTempDir("demo-");
        build = testenv::MakeTempDir("build-");
        // A program of the demo folder: a copy of sleep named as the server, running
        // until the test ends it (a stand-in that ended would let the scripts go on).
        fs::copy_file("/bin/sleep", demo + "orva");
        std::string exe = demo + "orva";
        char* argv[] = {(char*)exe.c_str(), (char*)"infinity", nullptr};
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
    // Runs the script against the demo folder, with a time limit, and with test ports
    // for everything a demo would listen on: should a script get past its refusal, it
    // neither hangs the run nor meets a demo on the default ports.
    std::string Run(const std::string& script, int* rc)
    {
        std::string ports;
        for (const char* name : {"HTTP", "HTTP2", "MWTP", "MWTP2", "MWTP2S", "WEBRTC", "SMTPD", "SINK"})
            ports += std::string(" ORVA_PORT_") + name + "=" + std::to_string(testenv::FreePort());
        return testenv::Shell("ORVA_DEMO_DIR=" + demo + " ORVA_BUILD_DIR=" + build + " ORVA_APPDATA=" + demo +
                                  "data" + ports + " timeout -k 10 " + std::to_string(kScriptLimitSec) +
                                  " bash " ORVA_SOURCE_DIR "/scripts/" + script + " 2>&1",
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
        ASSERT_EQ(kill(pid, 0), 0) << "the stand-in of the demo's server ended";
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
    std::string out = testenv::Shell(
        "timeout -k 10 " + std::to_string(kScriptLimitSec) + " bash " ORVA_SOURCE_DIR "/scripts/run --bogus 2>&1", &rc);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find("usage: scripts/run [--watch]"), std::string::npos) << out;
}

// The start banner of scripts/run names a service only when the demo's own server
// listens on its port. The server here is a copy of python3 in the demo folder that
// listens on one port after a while; the other port is held by this test, as by
// another program. The log still holds a start line of an earlier run.
TEST(Scripts, BannerListsOnlyWhatTheServerListensOn)
{
    std::string demo = testenv::MakeTempDir("banner-");
    fs::copy_file(fs::canonical("/usr/bin/python3"), demo + "orva");
    int own = testenv::FreePort(), taken = testenv::FreePort();
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)taken);
    ASSERT_EQ(bind(held, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    testenv::WriteFile(demo + "orva.obp", "[http00]\nport=" + std::to_string(own) + "\n[ HTTP01 ]\r\n Port = " +
                                              std::to_string(taken) + " \r\n");
    std::string log = demo + "orva.log";
    testenv::WriteFile(log, "[01.01.2026 00:00:00] dialog module started\n");
    std::string from = std::to_string(testenv::ReadFile(log).size() + 1);
    std::string script =
        "import socket, sys, time\n"
        "time.sleep(0.5)\n"
        "s = socket.socket(); s.bind(('0.0.0.0', int(sys.argv[1]))); s.listen()\n"
        "open(sys.argv[2], 'a').write('-- ORVA server started\\ndialog module started\\n')\n"
        "time.sleep(3600)\n";  // until the test ends it
    std::string exe = demo + "orva", p = std::to_string(own);
    char* argv[] = {(char*)exe.c_str(), (char*)"-c", (char*)script.c_str(), (char*)p.c_str(),
                    (char*)log.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    int rc = -1;
    std::string out = testenv::Shell(
        "timeout -k 10 " + std::to_string(kScriptLimitSec) + " bash -c 'source " ORVA_SOURCE_DIR "/scripts/lib.sh; "
        "web=$(orva_profile_get " + demo + "orva.obp http00 port 8080); "
        "web2=$(orva_profile_get " + demo + "orva.obp http01 port 8090); "
        "orva_banner_services " + demo + " " + log + " " + from + " "
        "\"$web|web space: http://127.0.0.1:$web/\" \"$web2|same, 2nd server: http://127.0.0.1:$web2/\"' 2>&1",
        &rc);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(held);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "web space: http://127.0.0.1:" + std::to_string(own) + "/\n" +
                       "not listening:  same, 2nd server (port " + std::to_string(taken) + "), see " + log +
                       "\n");
    testenv::RemoveTree(demo);
}

}  // namespace
