#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "h3_testenv.h"
#include "process.h"
#include "sysinfo.h"

static std::string g_dir = H3SetupEnv("h3sys");

// Text written into a report by one of the system-line functions.
template <typename F>
static std::string ReportText(F fn)
{
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    fn(f);
    fclose(f);
    std::string s = text ? text : "";
    free(text);
    return s;
}

TEST(SysInfo, CpuLine)
{
    char buf[128];
    SysInfoCpu(nullptr, buf, sizeof buf);
    std::string cpu = buf;
    ASSERT_EQ(0u, cpu.find("CPU: ")) << cpu;
    EXPECT_LE(cpu.size(), 63u);
    EXPECT_EQ(std::string::npos, cpu.find("  ")); // blanks compacted
    unsigned n = std::thread::hardware_concurrency();
    if (n > 1)
        EXPECT_EQ(0u, cpu.find("CPU: " + std::to_string(n) + " x ")) << cpu;
    EXPECT_EQ(CpuIsVirtualized() != 0, cpu.find(" (virtualized)") != std::string::npos);
    EXPECT_NE(std::string::npos, testenv::LogText().find("] " + cpu + "\n"));
    // Into a report the same text goes as a line and is not logged again.
    size_t logged = testenv::CountOf(testenv::LogText(), cpu);
    EXPECT_EQ(cpu + "\n", ReportText([](FILE* f) { SysInfoCpu(f, nullptr, 0); }));
    EXPECT_EQ(logged, testenv::CountOf(testenv::LogText(), cpu));
}

TEST(SysInfo, OsAndUserLines)
{
    char os[256];
    SysInfoOs(nullptr, os, sizeof os);
    std::string release = testenv::ReadFile("/etc/os-release");
    if (release.find("PRETTY_NAME=") != std::string::npos) {
        ASSERT_NE(0u, strlen(os));
        EXPECT_NE(std::string::npos, testenv::LogText().find("running on " + std::string(os)));
        EXPECT_EQ(std::string(os) + "\n", ReportText([](FILE* f) { SysInfoOs(f, nullptr, 0); }));
    }
    // No report and no buffer: only the log line.
    char host[256] = "";
    gethostname(host, sizeof host);
    size_t before = testenv::CountOf(testenv::LogText(), "logged in as ");
    SysInfoUser(nullptr, nullptr, 0);
    std::string log = testenv::LogText();
    EXPECT_EQ(before + 1, testenv::CountOf(log, "logged in as "));
    EXPECT_NE(std::string::npos, log.find("logged in as " + std::string(host) + "\\"));
    char user[256];
    SysInfoUser(fopen("/dev/null", "w"), user, sizeof user);
    EXPECT_EQ(0u, std::string(user).find("User: " + std::string(host) + "\\"));
    std::string rep = ReportText([](FILE* f) { SysInfoUser(f, nullptr, 0); });
    EXPECT_EQ(std::string(user + 6) + "\n", rep);
}

TEST(SysInfo, ErrorTexts)
{
    char buf[256];
    EXPECT_STREQ("No such file or directory", ErrorText(ENOENT, buf, sizeof buf));
    EXPECT_STREQ("", ErrorText(987654, buf, sizeof buf));
    LogSystemError("RestartProcess", ENOENT);
    LogSystemError("GetTokenInformation():", 0x80070005u);
    std::string log = testenv::LogText();
    EXPECT_NE(std::string::npos, log.find("RestartProcess 2 No such file or directory\n"));
    EXPECT_NE(std::string::npos, log.find("GetTokenInformation(): 80070005 \n"));
    EXPECT_GE(OsVersion(), 0x0300u);
}

static uint64_t g_wall, g_cpu;
static uint64_t FakeWall()
{
    return g_wall;
}
static uint64_t FakeCpu()
{
    return g_cpu;
}

TEST(SysInfo, CpuPercentArithmetic)
{
    g_wall = 1000000;
    g_cpu = 0;
    ProcessCpuSetClocks(FakeWall, FakeCpu);
    EXPECT_EQ(0u, ProcessCpuPercent()); // first call
    g_wall += 1000000;
    g_cpu += 250000;
    EXPECT_EQ(25u, ProcessCpuPercent());
    EXPECT_EQ(25u, ProcessCpuPercent()); // no time passed: the previous result
    g_wall += 1000000;
    g_cpu += 2000000; // two processors busy
    EXPECT_EQ(99u, ProcessCpuPercent());
    g_wall += 1000000;
    EXPECT_EQ(0u, ProcessCpuPercent());
    ProcessCpuSetClocks(nullptr, nullptr);
}

// Two threads busy on the real clocks: a clear share, capped at 99 (exactly 99 unless
// other programs crowd the processors, which the fake-clock test above covers).
TEST(SysInfo, CpuPercentOfBusyProcess)
{
    ProcessCpuSetClocks(nullptr, nullptr);
    ProcessCpuPercent();
    std::atomic<bool> stop{false};
    auto spin = [&] {
        volatile uint64_t x = 0;
        while (!stop)
            x = x + 1;
    };
    std::thread a(spin), b(spin);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint32_t pct = ProcessCpuPercent();
    stop = true;
    a.join();
    b.join();
    // The arithmetic is checked on fake clocks above; here only that the real clocks see
    // the spinning (how many cores a loaded machine gives them is not ours to know).
    EXPECT_GE(pct, 5u);
    EXPECT_LE(pct, 99u);
    EXPECT_GT(ProcessMemoryUsage(), 100000u);
}

TEST(SysInfo, TimeZoneBias)
{
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(0, TimeZoneBias());
    setenv("TZ", "XXX-5", 1); // five hours east of UTC, no summer time
    tzset();
    EXPECT_EQ(-300, TimeZoneBias());
    unsetenv("TZ");
    tzset();
}

static std::vector<std::string> ZipEntries(const std::string& zip)
{
    std::vector<std::string> names;
    FILE* p = popen(("unzip -Z1 '" + zip + "'").c_str(), "r");
    char line[1024];
    while (p && fgets(line, sizeof line, p)) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        names.push_back(s);
    }
    if (p)
        pclose(p);
    return names;
}

TEST(SysInfo, LogSnapshot)
{
    // A program folder with the files support wants, as the current folder.
    std::string prog = testenv::MakeTempDir("h3snapprog");
    mkdir((prog + "audio").c_str(), 0700);
    mkdir((prog + "spool").c_str(), 0700);
    mkdir((prog + "spool/mail").c_str(), 0700);
    mkdir((prog + "spool/mail/outgoing").c_str(), 0700);
    std::ofstream(prog + "orva.obp") << "[main]\n";
    std::ofstream(prog + "audio/capi.log") << "x";
    std::ofstream(prog + "audio/other.txt") << "x";
    std::ofstream(prog + "spool/mail/outgoing/m1.spl") << "x";
    char data[4096];
    ASSERT_EQ(1, AppDataFolder(data, sizeof data, 1));
    std::string logDir = std::string(data) + "log/";
    mkdir(logDir.c_str(), 0770);
    std::ofstream(logDir + "orva.log") << "line\n";

    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    ASSERT_EQ(0, chdir(prog.c_str()));

    char zip[4096];
    ASSERT_EQ(1, LogSnapshotCreate(zip, sizeof zip, nullptr));
    std::string name = std::string(zip).substr(std::string(zip).rfind('/') + 1);
    EXPECT_EQ(0u, name.find("ORVABOX_Logfile_Snapshot_"));
    auto entries = ZipEntries(zip);
    auto has = [&](const char* e) { return std::count(entries.begin(), entries.end(), e) > 0; };
    EXPECT_TRUE(has("orva.obp"));
    EXPECT_TRUE(has("audio/capi.log"));
    EXPECT_FALSE(has("audio/other.txt"));
    EXPECT_TRUE(has("spool/mail/outgoing/m1.spl"));
    EXPECT_TRUE(has("log/orva.log"));
    EXPECT_FALSE(has("log/_comment.txt"));
    EXPECT_FALSE(has("Setup.log")); // missing files are skipped

    ASSERT_EQ(1, LogSnapshotCreate(zip, sizeof zip, "Anruf um 10 Uhr brach ab"));
    entries = ZipEntries(zip);
    EXPECT_TRUE(has("log/_comment.txt"));
    EXPECT_NE(0, access((logDir + "_comment.txt").c_str(), F_OK));
    FILE* p = popen(("unzip -p '" + std::string(zip) + "' log/_comment.txt").c_str(), "r");
    char text[256] = "";
    size_t n = p ? fread(text, 1, sizeof text - 1, p) : 0;
    text[n] = 0;
    if (p)
        pclose(p);
    EXPECT_STREQ("Anruf um 10 Uhr brach ab", text);
    // Zip test of the archive by the standard tool.
    EXPECT_EQ(0, system(("unzip -tq '" + std::string(zip) + "' >/dev/null").c_str()));

    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_EQ(prog, std::string(cwd) + "/"); // current folder untouched
    ASSERT_EQ(0, chdir(old));
}
