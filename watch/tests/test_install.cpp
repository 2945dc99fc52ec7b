// The installed layout: `cmake --install` of this build into a folder of the test
// (DESTDIR), its files and modes, the unit as systemd's checker reads it, and the
// installed watchdog starting the installed server on the installed profile.
#include "helper_watch.h"
#include "proctable.h"
#include "shm.h"
#include "testenv.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

unsigned Mode(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0xFFFFu;
}

std::string Quoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs cmake --install of this build into destdir (with a prefix when given); its output.
std::string Install(const std::string& destdir, const std::string& prefix, int* rc)
{
    std::string cmd = "DESTDIR=" + Quoted(destdir) + " " CMAKE_COMMAND " --install " ORVA_BINARY_DIR;
    if (!prefix.empty())
        cmd += " --prefix " + Quoted(prefix);
    return testenv::Shell(cmd + " 2>&1", rc);
}

// The installed unit with its program path pointed into destdir, as systemd-analyze
// verify reads it: its exit code, output to *out.
int VerifyUnit(const std::string& unitText, const std::string& destdir, const std::string& prefix, std::string* out)
{
    std::string unit = unitText;
    std::string from = "ExecStart=\"" + prefix + "/orvawatch\"";
    size_t at = unit.find(from);
    if (at == std::string::npos) {
        *out = "no " + from + " in\n" + unitText;
        return -1;
    }
    unit.replace(at, from.size(), "ExecStart=\"" + destdir + prefix + "/orvawatch\"");
    std::string dir = testenv::MakeTempDir("unit-");
    testenv::WriteFile(dir + "orvawatch.service", unit);
    int rc = -1;
    *out = testenv::Shell("systemd-analyze verify " + dir + "orvawatch.service 2>&1", &rc);
    testenv::RemoveTree(dir);
    return rc;
}

TEST(Install, LaysOutProgramFolderUnitAndDataFolder)
{
    struct Case {
        const char* prefix;  // "" = the default
        const char* folder;  // where the program folder lands
    } cases[] = {
        {"", "/opt/orvabox"},
        // A folder with a blank: the unit must name the program quoted.
        {"/srv/orva box", "/srv/orva box"},
    };
    bool haveAnalyze = testenv::ShellStatus("command -v systemd-analyze >/dev/null") == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        std::string dest = testenv::MakeTempDir("inst-");
        dest.pop_back();
        int rc = -1;
        std::string out = Install(dest, c.prefix, &rc);
        ASSERT_EQ(rc, 0) << out;
        std::string prog = dest + c.folder;

        // Every staged file is there with its content; programs stay executable, data
        // files do not become so, and nothing may be rewritten by group or others.
        size_t files = 0;
        for (const auto& e : fs::recursive_directory_iterator(ORVA_STAGE_DIR)) {
            std::string rel = fs::relative(e.path(), ORVA_STAGE_DIR).string();
            std::string inst = prog + "/" + rel;
            ASSERT_TRUE(fs::exists(inst)) << rel;
            if (e.is_regular_file()) {
                ++files;
                EXPECT_EQ(fs::file_size(inst), fs::file_size(e.path())) << rel;
                bool exec = (Mode(e.path()) & 0100) != 0;
                EXPECT_EQ(Mode(inst), exec ? 0755u : 0644u) << rel;
            } else if (e.is_directory()) {
                EXPECT_EQ(Mode(inst), 0755u) << rel;
            }
        }
        EXPECT_GT(files, 0u);
        for (const char* p : {"orva", "orvawatch", "isdnvoice.oba", "answer.obd", "schema/orva-dbsetup"})
            EXPECT_EQ(Mode(prog + "/" + p), 0755u) << p;
        EXPECT_EQ(Mode(prog + "/schema/sqlite.sql"), 0644u);
        EXPECT_EQ(Mode(prog), 0755u);

        // The unit in systemd's folder for local units, naming the installed watchdog.
        std::string unitPath = dest + "/etc/systemd/system/orvawatch.service";
        EXPECT_EQ(Mode(unitPath), 0644u);
        std::string unit = testenv::ReadFile(unitPath);
        EXPECT_NE(unit.find("ExecStart=\"" + std::string(c.folder) + "/orvawatch\"\n"), std::string::npos) << unit;
        if (haveAnalyze) {
            std::string verify;
            EXPECT_EQ(VerifyUnit(unit, dest, c.folder, &verify), 0) << verify;
            EXPECT_EQ(verify, "");
        }

        // Data folder and log folder for the service and its group; the first profile
        // for its owner alone, and kept when installing again.
        std::string data = dest + "/var/lib/orvabox";
        EXPECT_EQ(Mode(data), 0770u);
        EXPECT_EQ(Mode(data + "/log"), 0770u);
        EXPECT_EQ(Mode(data + "/orva.obp"), 0600u);
        EXPECT_NE(testenv::ReadFile(data + "/orva.obp").find("[main]"), std::string::npos);
        testenv::WriteFile(data + "/orva.obp", "[main]\nname=Kept\n");
        out = Install(dest, c.prefix, &rc);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_EQ(testenv::ReadFile(data + "/orva.obp"), "[main]\nname=Kept\n");
        EXPECT_EQ(Mode(data + "/orva.obp"), 0600u);

        // Every file the install lists went below the destination, the unit too.
        std::string manifest = testenv::ReadFile(ORVA_BINARY_DIR "/install_manifest.txt");
        EXPECT_NE(manifest.find("/etc/systemd/system/orvawatch.service\n"), std::string::npos) << manifest;
        std::istringstream lines(manifest);
        for (std::string l; std::getline(lines, l);)
            EXPECT_TRUE(fs::exists(dest + l)) << l;
        testenv::RemoveTree(dest);
    }
}

// The installed watchdog carries out a launch request for the installed server, which
// finds the installed profile in the data folder and logs into its log folder.
TEST(Install, InstalledWatchdogStartsInstalledServer)
{
    std::string dest = testenv::MakeTempDir("run-");
    dest.pop_back();
    int rc = -1;
    std::string out = Install(dest, "", &rc);
    ASSERT_EQ(rc, 0) << out;
    std::string prog = dest + "/opt/orvabox", data = dest + "/var/lib/orvabox/";
    std::string prefix = testenv::ShmPrefix("install");
    setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
    setenv("ORVA_APPDATA", data.c_str(), 1);
    setenv("ORVA_SERVER_LOOP_MS", "50", 1);
    // Without a display it is the watchdog itself, not its control window.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    std::string exe = prog + "/orvawatch";
    char* argv[] = {(char*)exe.c_str(), nullptr};
    pid_t watch = -1;
    ASSERT_EQ(posix_spawn(&watch, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    auto watchLog = [&] { return testenv::ReadFile(data + "log/orvawatch.log"); };
    auto serverLog = [&] { return testenv::ReadFile(data + "log/orva.log"); };
    EXPECT_TRUE(WaitUntil([&] { return watchLog().find("-- ORVA Watch started") != std::string::npos; }, 10000))
        << watchLog();
    ASSERT_EQ(ProcInfoOpen(), 1);
    std::string orva = prog + "/orva";
    ProcInfoSlot* s = ProcInfoAddSlot(orva.c_str());
    ASSERT_NE(s, nullptr);
    bool started = WaitUntil([&] { return serverLog().find("-- ORVA server started") != std::string::npos; }, 15000);
    EXPECT_TRUE(started) << watchLog() << serverLog();
    uint32_t pid = ProcInfoLoad(&s->pid);
    if (started) {
        EXPECT_EQ(std::string(s->profilePath), data + "orva.obp");
        // Every key the server read is written back to the installed profile.
        EXPECT_GT(testenv::ReadFile(data + "orva.obp").size(), 100u);
        EXPECT_EQ(Mode(data + "orva.obp"), 0600u);
        // An orderly stop frees the slot.
        ProcInfoStore(&s->command, CmdServerStop);
        EXPECT_TRUE(WaitUntil([&] { return ProcInfoLoad(&s->pid) == 0; }, 15000)) << serverLog();
    }
    kill(watch, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(watch, &status, 0), watch);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A server that did not end in time is ended here.
    if (pid != 0 && pid != ProcInfoLaunchPid && kill((pid_t)pid, 0) == 0) {
        kill((pid_t)pid, SIGKILL);
        WaitUntil([&] { return kill((pid_t)pid, 0) != 0; }, 5000);
    }
    ProcInfoClose();
    RemoveShmWithPrefix(prefix);
    if (!HasFailure())
        testenv::RemoveTree(dest);
}

}  // namespace
