#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "crash.h"
#include "h3_testenv.h"
#include "log.h"
#include "procspawn.h"

static std::string g_dir = H3SetupEnv("h3crash");

static std::string FixturePath()
{
    return std::string(ORVA_BINARY_DIR) + "/common/crashfixture";
}

struct CrashRun {
    int exitCode = -1;
    std::string dataDir;
    std::vector<std::string> reports, dumps;
    std::string log;
    bool hookRan = false;
};

static std::vector<std::string> FilesEnding(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(dir + n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Runs the fixture with a data folder of its own (reused when given) and collects
// what it left behind.
static CrashRun RunFixture(const char* mode, bool dump, const std::string& reuseData = "",
                           const std::string& profile = "")
{
    CrashRun r;
    r.dataDir = reuseData.empty() ? testenv::MakeTempDir("h3crashdata") : reuseData;
    // The data folder's profile is the one the fixture finds (none lies beside it).
    if (!profile.empty())
        testenv::WriteFile(r.dataDir + "orva.obp", profile);
    std::string marker = r.dataDir + "hook.marker";
    unlink(marker.c_str());
    std::vector<std::string> argv = {FixturePath(), mode};
    if (!dump)
        argv.push_back("nodump");
    std::vector<std::string> env = SpawnEnvironment();
    for (auto& e : env)
        if (e.compare(0, 13, "ORVA_APPDATA=") == 0)
            e.clear();
    env.erase(std::remove(env.begin(), env.end(), std::string()), env.end());
    env.push_back("ORVA_APPDATA=" + r.dataDir);
    env.push_back("CRASHFIXTURE_MARKER=" + marker);
    SpawnOptions opt = {nullptr, -1, -1, -1, false};
    pid_t pid;
    if (!PlatformSpawn(argv, env, opt, &pid))
        return r;
    int status = 0;
    if (PlatformWaitChild(pid, 150000, &status) == 1 && WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    std::string logDir = r.dataDir + "log/";
    r.reports = FilesEnding(logDir, ".report");
    r.dumps = FilesEnding(logDir, ".dmp");
    r.log = testenv::ReadFile(logDir + "crashfixture.log");
    r.hookRan = access(marker.c_str(), F_OK) == 0;
    return r;
}

TEST(Crash, NullWriteLeavesReportNamingFaultAndFunction)
{
    CrashRun r = RunFixture("segv", false);
    EXPECT_EQ(0, r.exitCode);
    ASSERT_EQ(1u, r.reports.size());
    EXPECT_EQ(0u, r.dumps.size());
    EXPECT_TRUE(r.hookRan);
    // "_<program>.<8 hex>.report"
    std::string name = r.reports[0].substr(r.reports[0].rfind('/') + 1);
    EXPECT_EQ(0u, name.find("_crashfixture."));
    EXPECT_EQ(std::string("_crashfixture.").size() + 8 + 7, name.size()) << name;

    std::string rep = testenv::ReadFile(r.reports[0]);
    EXPECT_EQ(0u, rep.find(std::string(70, '=') + "\nError report "));
    EXPECT_NE(std::string::npos, rep.find("ORVA Merrowin 3.0.15.20 (release build)\n"));
    EXPECT_NE(std::string::npos, rep.find("\nCPU: "));
    EXPECT_NE(std::string::npos, rep.find("module: " + FixturePath() + "\n"));
    EXPECT_NE(std::string::npos, rep.find("  code: 0xc0000005 (ACCESS_VIOLATION)\n"));
    EXPECT_NE(std::string::npos, rep.find("    op: write at 0x00000000\n"));
    EXPECT_NE(std::string::npos, rep.find("   sec: 0x"));
    EXPECT_NE(std::string::npos, rep.find(" rip:"));
    EXPECT_NE(std::string::npos, rep.find("Address  Frame    Location\n"));
    // The faulting function heads the stack, its caller follows.
    size_t fault = rep.find("(CrashFixtureNullWrite+0x");
    size_t caller = rep.find("(main+0x");
    EXPECT_NE(std::string::npos, fault) << rep;
    EXPECT_NE(std::string::npos, caller) << rep;
    EXPECT_LT(fault, caller);
    EXPECT_NE(std::string::npos, rep.find("Address  Module\n"));
    EXPECT_NE(std::string::npos, rep.find("libc.so"));
    EXPECT_NE(std::string::npos, rep.find("Active Dialogs:\n* fixture dialog (/fixture/path)\n"));
    EXPECT_EQ(rep.size() - 71, rep.rfind(std::string(70, '=') + "\n"));

    EXPECT_NE(std::string::npos, r.log.find("] =====================\n"));
    EXPECT_NE(std::string::npos, r.log.find("]  error: exception raised\n"));
    EXPECT_NE(std::string::npos, r.log.find("]   code: 0xc0000005 (ACCESS_VIOLATION)\n"));
    EXPECT_NE(std::string::npos, r.log.find("]   flag: continuable\n"));
}

// Other faults map onto their designed names; the thread and stack cases fault away
// from the main thread's ordinary stack.
TEST(Crash, SignalsMapToFaultNames)
{
    struct {
        const char* mode;
        const char* code;
        const char* function;
        bool access; // memory access faults name the operation and address
    } cases[] = {
        {"fpe", "  code: 0xc0000094 (INT_DIVIDE_BY_ZERO)\n", "(CrashFixtureDivide+0x", false},
        {"abort", "  code: 0x40000015 (FATAL_APP_EXIT)\n", "(abort+0x", false},
        {"stack", "  code: 0xc00000fd (STACK_OVERFLOW)\n", "(CrashFixtureRecurse+0x", true},
        {"thread", "  code: 0xc0000005 (ACCESS_VIOLATION)\n", "(CrashFixtureNullWrite+0x", true},
    };
    for (const auto& c : cases) {
        CrashRun r = RunFixture(c.mode, false);
        EXPECT_EQ(0, r.exitCode) << c.mode;
        ASSERT_EQ(1u, r.reports.size()) << c.mode;
        std::string rep = testenv::ReadFile(r.reports[0]);
        EXPECT_NE(std::string::npos, rep.find(c.code)) << c.mode << "\n" << rep;
        EXPECT_NE(std::string::npos, rep.find(c.function)) << c.mode << "\n" << rep;
        EXPECT_EQ(c.access, rep.find("    op: ") != std::string::npos) << c.mode;
    }
}

// Two crashes within the same second get distinct names.
TEST(Crash, SecondCrashGetsItsOwnName)
{
    CrashRun a = RunFixture("segv", false);
    CrashRun b = RunFixture("segv", false, a.dataDir);
    ASSERT_EQ(2u, b.reports.size());
    EXPECT_NE(b.reports[0], b.reports[1]);
}

// A fault while the report is being written re-enters the filter: a second report is
// tried, and a fault after that only logs and ends the process through the normal exit
// (exit code 0, the program's exit hook run), never by the kernel's default action.
TEST(Crash, FaultsInsideTheFilterStillEndTheProcessOrderly)
{
    CrashRun r = RunFixture("nested", false);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_TRUE(r.hookRan);
    EXPECT_EQ(2u, r.reports.size());
    EXPECT_EQ(1u, testenv::CountOf(r.log, "]  error: exception in exception handler\n")) << r.log;
    EXPECT_EQ(2u, testenv::CountOf(r.log, "]  error: exception raised\n")) << r.log;
}

// With gdb at hand the dump is an ELF core of the crashed process.
TEST(Crash, DumpIsElfCore)
{
    if (access("/usr/bin/gdb", X_OK) != 0)
        GTEST_SKIP() << "gdb is not installed";
    CrashRun r = RunFixture("segv", true);
    EXPECT_EQ(0, r.exitCode);
    ASSERT_EQ(1u, r.reports.size());
    if (r.dumps.empty()) {
        // Only a kernel that forbids tracing may stop it, and then the log says so.
        EXPECT_NE(std::string::npos, r.log.find(" error: can't write dump in exception handler"));
        GTEST_SKIP() << "tracing not permitted here";
    }
    ASSERT_EQ(1u, r.dumps.size());
    std::string dumpBase = r.dumps[0].substr(0, r.dumps[0].size() - 4);
    std::string reportBase = r.reports[0].substr(0, r.reports[0].size() - 7);
    EXPECT_EQ(dumpBase, reportBase);
    std::string head = testenv::ReadFile(r.dumps[0]).substr(0, 18);
    ASSERT_GE(head.size(), 18u);
    EXPECT_EQ("\x7f" "ELF", head.substr(0, 4));
    EXPECT_EQ(4, head[16]); // e_type ET_CORE
    // The core holds the process's memory, passwords included: closed to others.
    struct stat st;
    ASSERT_EQ(0, stat(r.dumps[0].c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 007) << std::oct << st.st_mode;
}

TEST(Crash, ExceptionNamesAndModules)
{
    EXPECT_STREQ("ACCESS_VIOLATION", ExceptionName(0xC0000005));
    EXPECT_STREQ("STACK_OVERFLOW", ExceptionName(0xC00000FD));
    EXPECT_STREQ("GUARD_PAGE", ExceptionName(0x80000001));
    EXPECT_STREQ("INT_DIVIDE_BY_ZERO", ExceptionName(0xC0000094));
    EXPECT_STREQ("unknown exception", ExceptionName(0x12345678));

    char module[4096];
    uint32_t sec = 0;
    uintptr_t ofs = 0;
    ASSERT_EQ(1, AddressModule((uintptr_t)&ExceptionName, module, sizeof module, &sec, &ofs));
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    EXPECT_STREQ(exe, module);
    EXPECT_GE(sec, 1u);
    EXPECT_EQ(0, AddressModule(0, module, sizeof module, &sec, &ofs));
    EXPECT_EQ(0u, sec);
    EXPECT_EQ(0u, ofs);
}

TEST(Crash, DirListMatchesWildcards)
{
    std::string dir = testenv::MakeTempDir("h3dirlist");
    for (const char* f : {"a.dmp", "B.DMP", "c.report", "noext"})
        fclose(fopen((dir + f).c_str(), "w"));
    mkdir((dir + "sub.dmp").c_str(), 0700);
    std::vector<DirEntry> list;
    EXPECT_EQ(3, DirList(&list, (dir + "*.dmp").c_str())); // case-blind, folders included
    EXPECT_EQ(5, DirList(&list, (dir + "*.*").c_str()));    // every name, no "." or ".."
    EXPECT_EQ(8u, list.size());
    int folders = 0;
    for (const auto& e : list)
        folders += e.attributes & DIRENTRY_FOLDER ? 1 : 0;
    EXPECT_EQ(2, folders);
    EXPECT_EQ(0, DirList(&list, (dir + "missing/*.*").c_str()));
}

// 20 recent files keep their newest 16; anything beyond the age limit goes, even when
// fewer than 16 files exist.
TEST(Crash, PurgeKeepsNewestWithinAge)
{
    char logDir[4096];
    LogDir(logDir, sizeof logDir);
    std::string dir = logDir;
    time_t now = time(nullptr);
    auto make = [&](const std::string& name, time_t when) {
        std::string p = dir + name;
        fclose(fopen(p.c_str(), "w"));
        struct timeval tv[2] = {{when, 0}, {when, 0}};
        utimes(p.c_str(), tv);
    };
    for (int i = 0; i < 10; ++i) {
        make("_orva." + std::to_string(i) + ".dmp", now - i * 3600 * 12);
        make("_orva." + std::to_string(i) + ".report", now - i * 3600 * 12 - 1);
    }
    make("keep.log", now - 40 * 86400); // not ours to purge
    CrashDumpsPurge(14, 16);
    std::vector<DirEntry> left;
    DirList(&left, (dir + "*.*").c_str());
    std::vector<std::string> names;
    for (const auto& e : left)
        names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(17u, names.size());
    EXPECT_TRUE(std::count(names.begin(), names.end(), "keep.log"));
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(std::count(names.begin(), names.end(), "_orva." + std::to_string(i) + ".dmp")) << i;
        EXPECT_TRUE(std::count(names.begin(), names.end(), "_orva." + std::to_string(i) + ".report")) << i;
    }
    EXPECT_FALSE(std::count(names.begin(), names.end(), "_orva.8.dmp"));
    EXPECT_FALSE(std::count(names.begin(), names.end(), "_orva.9.report"));

    // Age alone: a 15-day-old report goes although only few files exist.
    for (const auto& n : names)
        if (n != "keep.log")
            unlink((dir + n).c_str());
    make("_orva.old.report", now - 15 * 86400);
    make("_orva.new.report", now - 13 * 86400);
    CrashDumpsPurge(14, 16);
    EXPECT_NE(0, access((dir + "_orva.old.report").c_str(), F_OK));
    EXPECT_EQ(0, access((dir + "_orva.new.report").c_str(), F_OK));
}

// The report is for the service's group, not for everybody; the log names it.
TEST(Crash, ReportIsClosedToOthersAndItsPathLogged)
{
    mode_t old = umask(022);
    CrashRun r = RunFixture("segv", false);
    umask(old);
    ASSERT_EQ(1u, r.reports.size());
    struct stat st;
    ASSERT_EQ(0, stat(r.reports[0].c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777) << std::oct << st.st_mode;
    EXPECT_NE(std::string::npos, r.log.find("crash report <" + r.reports[0] + ">\n")) << r.log;
    EXPECT_EQ(std::string::npos, r.log.find("crash dump <")) << r.log;
}

// [crash] maxdumps bounds the cores kept in the log folder (the newest stay): the
// start trims them to the setting, a crash makes room before it writes its own, and
// 0 writes none.
TEST(Crash, DumpsAreBoundedBySetting)
{
    auto withOldDumps = [](int count) {
        std::string data = testenv::MakeTempDir("h3crashdata");
        std::string log = data + "log/";
        mkdir(log.c_str(), 0700);
        time_t now = time(nullptr);
        for (int i = 0; i < count; ++i) {
            std::string p = log + "_crashfixture.old" + std::to_string(i) + ".dmp";
            testenv::WriteFile(p, "core");
            struct timeval tv[2] = {{now - 3600 * (i + 1), 0}, {now - 3600 * (i + 1), 0}};
            utimes(p.c_str(), tv);
        }
        return data;
    };
    auto names = [](const std::vector<std::string>& paths) {
        std::vector<std::string> out;
        for (auto& p : paths)
            out.push_back(p.substr(p.rfind('/') + 1));
        return out;
    };

    // No dump tool: only the trim at start acts. 1 keeps the newest old core.
    CrashRun one = RunFixture("segv", false, withOldDumps(3), "[crash]\nmaxdumps=1\n");
    EXPECT_EQ(std::vector<std::string>{"_crashfixture.old0.dmp"}, names(one.dumps));
    EXPECT_EQ(1u, one.reports.size());

    // 0: no core at all, even with gdb at hand, and the old ones are gone.
    CrashRun none = RunFixture("segv", true, withOldDumps(3), "[crash]\nmaxdumps=0\n");
    EXPECT_TRUE(none.dumps.empty()) << testing::PrintToString(names(none.dumps));
    EXPECT_EQ(1u, none.reports.size());
    EXPECT_EQ(std::string::npos, none.log.find("can't write dump")) << none.log;

    // The key is written back empty, and empty is the default of 2: the new core and
    // the newest old one.
    if (access("/usr/bin/gdb", X_OK) != 0)
        GTEST_SKIP() << "gdb is not installed";
    CrashRun two = RunFixture("segv", true, withOldDumps(3), "[main]\n");
    EXPECT_NE(std::string::npos, testenv::ReadFile(two.dataDir + "orva.obp").find("[crash]\nmaxdumps=\n"));
    if (two.log.find(" error: can't write dump in exception handler") != std::string::npos)
        GTEST_SKIP() << "tracing not permitted here";
    ASSERT_EQ(2u, two.dumps.size()) << testing::PrintToString(names(two.dumps));
    EXPECT_EQ("_crashfixture.old0.dmp", names(two.dumps)[1]);
    EXPECT_NE(std::string::npos, two.log.find("crash dump <" + two.dumps[0] + ">\n")) << two.log;
}
