#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <vector>
#include <unistd.h>

#include "h3_testenv.h"
#include "log.h"
#include "process.h"
#include "procspawn.h"

static std::string g_dir = H3SetupEnv("h3proc");

ORVA_VERSION_NOTE(4, 0, 14, 2, 3, 0, 15, 20);

struct Child {
    pid_t pid;
    std::string name;
    char state;
};

// The children of this process right now.
static std::vector<Child> Children()
{
    std::vector<Child> out;
    DIR* d = opendir("/proc");
    while (struct dirent* e = readdir(d)) {
        std::string stat = testenv::ReadFile(std::string("/proc/") + e->d_name + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            out.push_back({(pid_t)atoi(e->d_name), stat.substr(open + 1, close - open - 1), state});
    }
    closedir(d);
    return out;
}

static bool NoZombiesWithin(int ms)
{
    return testenv::Eventually(
        [] {
            for (const Child& c : Children())
                if (c.state == 'Z')
                    return false;
            return true;
        },
        ms);
}

// The child named name (the one of them started last), 0 when there is none.
static pid_t ChildNamed(const std::string& name)
{
    pid_t pid = 0;
    for (const Child& c : Children())
        if (c.name == name && c.pid > pid)
            pid = c.pid;
    return pid;
}

// Ends a child that outlived its wait and waits until it is reaped (gone, not a zombie).
static bool EndedAndReaped(pid_t pid)
{
    kill(pid, SIGTERM);
    return testenv::Eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, testenv::kPatienceMs);
}

TEST(CommandLine, SplitsByTheOriginalRules)
{
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"  prog\t a  ", {"prog", "a"}},
        {"\"C:\\Program Files\\x.exe\" -r", {"C:\\Program Files\\x.exe", "-r"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog a\\\\b", {"prog", "a\\\\b"}},            // backslashes not before a quote are literal
        {"prog a\\\"b", {"prog", "a\"b"}},              // \" is a literal quote
        {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},      // \\" is one backslash and a grouping quote
        {"prog \"\"", {"prog", ""}},                    // an empty argument
        {"prog \"a\"\"b\"", {"prog", "a\"b"}},          // "" inside a group
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.args, CommandLineSplit(c.line)) << c.line;
}

TEST(ProcessRun, ExitCodeSeenAndNoZombieLeft)
{
    int code = -1;
    EXPECT_EQ(1, ProcessRun("/bin/sh -c \"exit 3\"", 1, 5, &code));
    EXPECT_EQ(3, code);
    EXPECT_EQ(1, ProcessRun("/bin/true", 1, 5, &code));
    EXPECT_EQ(0, code);
    // Searched in PATH, ".exe" of the original command lines dropped.
    EXPECT_EQ(1, ProcessRun("true.exe", 1, 5, &code));
    EXPECT_EQ(0, code);
    // Not waited for: reaped all the same.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(1, ProcessRun("/bin/true", 0, 0));
    EXPECT_TRUE(NoZombiesWithin(testenv::kPatienceMs));
}

TEST(ProcessRun, TimeOutAndMissingProgram)
{
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(0, ProcessRun("/bin/sleep 60", 1, 1));
    EXPECT_EQ(ETIMEDOUT, errno);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(990));
    EXPECT_LT(took, std::chrono::seconds(30));  // not the child's 60 s
    // The child that outlived the wait is reaped once it ends.
    pid_t sleeper = ChildNamed("sleep");
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(EndedAndReaped(sleeper));
    EXPECT_TRUE(NoZombiesWithin(testenv::kPatienceMs));

    errno = 0;
    EXPECT_EQ(0, ProcessRun("/nonexistent/program arg", 1, 1));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0, ProcessRun("", 0, 0));
    EXPECT_EQ(0, ProcessRun(nullptr, 0, 0));
}

// No shell: metacharacters reach the program as plain text.
TEST(ProcessRun, NoShellInterpretation)
{
    std::string marker = g_dir + "injected";
    std::string cmd = "/bin/echo hello; touch " + marker;
    int code = -1;
    EXPECT_EQ(1, ProcessRun(cmd.c_str(), 1, 5, &code));
    EXPECT_EQ(0, code);
    // "; touch ..." were arguments of echo: no shell made the file.
    EXPECT_NE(0, access(marker.c_str(), F_OK));
}

// The child gets a chosen environment (ORVAPATH kept, others dropped) and none of our
// descriptors beyond 0-2.
TEST(ProcessRun, EnvironmentAndDescriptors)
{
    setenv("ORVAPATH", "/opt/orva test", 1);
    setenv("H3_UNRELATED_SECRET", "x", 1);
    int fd = open("/dev/null", O_RDONLY); // deliberately inheritable
    ASSERT_GE(fd, 3);
    std::string script = "test \\\"$ORVAPATH\\\" = '/opt/orva test' && test -z \\\"$H3_UNRELATED_SECRET\\\" && test ! -e /proc/self/fd/" +
                         std::to_string(fd);
    std::string cmd = "/bin/sh -c \"" + script + "\"";
    int code = -1;
    EXPECT_EQ(1, ProcessRun(cmd.c_str(), 1, 5, &code));
    EXPECT_EQ(0, code) << cmd;
    close(fd);
    unsetenv("H3_UNRELATED_SECRET");
    unsetenv("ORVAPATH");
}

TEST(StartupBatch, RunsLinesWithTheirWaits)
{
    std::string dir = testenv::MakeTempDir("h3batch");
    std::string waited = dir + "waited", notWaited = dir + "notwaited", nonNumber = dir + "nonnumber";
    std::string batch = dir + "setup.cmd", go = dir + "go";
    // Waited for: ends long before its wait of 15 s.
    std::string waitedCmd = "/bin/sh -c \"sleep 0.3; touch " + waited + "\"";
    // Not waited for: ends only after the test lets it (or after 30 s).
    testenv::WriteFile(dir + "late.sh", "i=0\nwhile [ ! -e " + go + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                        "touch " + notWaited + "\n");
    std::string notWaitedCmd = "/bin/sh " + dir + "late.sh";
    {
        std::ofstream f(batch);
        f << "# a comment\r\n"
          << "; another\n"
          << "\n"
          << "   \t \n"
          << "5\n"                                                           // only a number: skipped
          << "15 " << waitedCmd << "\r\n"
          << "1 /bin/sleep 60\n"                                             // outlives its wait
          << "x /usr/bin/touch " << nonNumber << "\n"                        // non-number = 0
          << "0 " << std::string(600, 'a') << "\n"                           // too long: skipped whole
          << "0 /nonexistent/prog\n"
          << "0 " << notWaitedCmd << "\n";
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(1, StartupBatchRun(batch.c_str(), 0));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(0, access(waited.c_str(), F_OK));
    EXPECT_NE(0, access(notWaited.c_str(), F_OK));
    // Neither the whole 15 s of a command that ended nor the 60 s of the one that
    // outlived its wait.
    EXPECT_LT(took, std::chrono::seconds(12));
    EXPECT_EQ(0, access(batch.c_str(), F_OK)); // kept
    pid_t sleeper = ChildNamed("sleep");
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(EndedAndReaped(sleeper));

    std::string log = testenv::LogText();
    EXPECT_NE(std::string::npos, log.find("process startup batch <" + batch + ">"));
    EXPECT_NE(std::string::npos, log.find("process <" + waitedCmd + "> OK"));
    EXPECT_NE(std::string::npos, log.find("process <" + notWaitedCmd + "> OK"));
    EXPECT_NE(std::string::npos, log.find("process </bin/sleep 60> FAILED: 110"));
    EXPECT_NE(std::string::npos, log.find("process </nonexistent/prog> FAILED: 2"));
    EXPECT_EQ(0u, testenv::CountOf(log, "aaaaaaaaaa"));
    EXPECT_EQ(0u, testenv::CountOf(log, "process <5"));
    EXPECT_EQ(0u, testenv::CountOf(log, "comment"));

    // Line ends of both kinds, and files the unwaited commands make, appear in time.
    testenv::WriteFile(go, "");
    EXPECT_TRUE(testenv::Eventually([&] { return access(notWaited.c_str(), F_OK) == 0; }, testenv::kPatienceMs));
    EXPECT_TRUE(testenv::Eventually([&] { return access(nonNumber.c_str(), F_OK) == 0; }, testenv::kPatienceMs));

    // With delete the file goes afterwards; a missing file gives 0 and no log line.
    {
        std::ofstream f(batch);
        f << "0 /bin/true\n";
    }
    EXPECT_EQ(1, StartupBatchRun(batch.c_str(), 1));
    EXPECT_NE(0, access(batch.c_str(), F_OK));
    EXPECT_NE(std::string::npos, testenv::LogText().find("process startup batch <" + batch + "> deleted"));
    size_t before = testenv::LogText().size();
    EXPECT_EQ(0, StartupBatchRun(batch.c_str(), 0));
    EXPECT_EQ(before, testenv::LogText().size());
}

TEST(Paths, ModuleDirAndName)
{
    char dir[4096], name[256];
    ASSERT_EQ(1, ModuleDir(nullptr, dir, sizeof dir));
    ASSERT_EQ(1, ModuleName(nullptr, name, sizeof name));
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    EXPECT_EQ(std::string(exe), std::string(dir) + name);
    EXPECT_EQ('/', dir[strlen(dir) - 1]);
    EXPECT_STREQ("common_test_process", name);

    // A library is found by an address inside it.
    ASSERT_EQ(1, ModuleName((const void*)&strlen, name, sizeof name));
    EXPECT_EQ(0, strncmp(name, "libc", 4)) << name;
    ASSERT_EQ(1, ModuleDir((const void*)&strlen, dir, sizeof dir));
    EXPECT_EQ('/', dir[0]);

    EXPECT_EQ(0, ModuleDir(nullptr, dir, 3)); // too small: nothing half-written is reported as success
}

TEST(Paths, AppDataFolderFollowsMode)
{
    char buf[4096];
    ASSERT_EQ(1, AppDataFolder(buf, sizeof buf, 1));
    EXPECT_EQ(g_dir + "data/", buf);
    ASSERT_EQ(1, AppDataFolder(buf, sizeof buf, 2));
    EXPECT_EQ(g_dir + "user/orvabox/", buf);
    struct stat st;
    EXPECT_EQ(0, stat(buf, &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    int old = LogGetMode();
    LogSetMode(2);
    ASSERT_EQ(1, AppDataFolder(buf, sizeof buf, 0));
    EXPECT_EQ(g_dir + "user/orvabox/", buf);
    LogSetMode(old);
    EXPECT_EQ(0, AppDataFolder(nullptr, 10, 1));
    EXPECT_EQ(0, AppDataFolder(buf, 0, 1));
}

TEST(Paths, FileVersionFromNote)
{
    uint32_t fh = 0, fl = 0, ph = 0, pl = 0;
    ASSERT_EQ(1, FileVersionFull("/proc/self/exe", &fh, &fl, &ph, &pl));
    EXPECT_EQ(0x00040000u, fh);
    EXPECT_EQ((14u << 16) | 2u, fl);
    EXPECT_EQ(0x00030000u, ph);
    EXPECT_EQ((15u << 16) | 20u, pl);
    uint32_t f = 0;
    EXPECT_EQ(1, FileVersion("/proc/self/exe", &f, nullptr));
    EXPECT_EQ(0x00040000u, f);
    // readelf, the standard tool, sees the same note.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    FILE* p = popen(("readelf -n '" + std::string(exe) + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, p))
        out += line;
    pclose(p);
    EXPECT_NE(std::string::npos, out.find("ORVA"));
    // No note, not ELF, missing: 0.
    EXPECT_EQ(0, FileVersion("/bin/true", &f, nullptr));
    EXPECT_EQ(0, FileVersion("/etc/hostname", &f, nullptr));
    EXPECT_EQ(0, FileVersion("/nonexistent", &f, nullptr));
}

// A small ELF image holding one version note; the note and the section table are put
// where each case asks, so that broken headers can be written on purpose.
struct CraftedElf {
    std::vector<unsigned char> bytes;
    uint64_t noteAt = 0, tableAt = 0;
};

static CraftedElf CraftElf(uint64_t noteAt, uint64_t tableAt, size_t fileSize)
{
    CraftedElf e;
    e.noteAt = noteAt;
    e.tableAt = tableAt;
    e.bytes.assign(fileSize, 0);
    Elf64_Ehdr eh = {};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 2;
    eh.e_shoff = tableAt;
    memcpy(e.bytes.data(), &eh, sizeof eh);
    OrvaVersionNote note = {5, 16, ORVA_VERSION_NOTE_TYPE, "ORVA", {0x00040001u, 0x00020003u, 0x00030000u, 0x000F0014u}};
    memcpy(e.bytes.data() + noteAt, &note, sizeof note);
    Elf64_Shdr sh = {};
    sh.sh_type = SHT_NOTE;
    sh.sh_offset = noteAt;
    sh.sh_size = sizeof note;
    sh.sh_addralign = 4;
    // Entry 0 stays as the file has it there (all zero, or the ELF header itself).
    memcpy(e.bytes.data() + tableAt + sizeof(Elf64_Shdr), &sh, sizeof sh);
    return e;
}

template <typename T>
static void Patch(CraftedElf& e, uint64_t at, T value)
{
    memcpy(e.bytes.data() + at, &value, sizeof value);
}

TEST(Paths, FileVersionChecksEveryHeaderAgainstTheFile)
{
    const size_t noteSize = sizeof(OrvaVersionNote);
    const uint64_t noteShdr = 104 + sizeof(Elf64_Shdr);  // the note's section header in the usual layout
    struct Case {
        const char* what;
        CraftedElf elf;
        int want;
    };
    auto usual = [] { return CraftElf(64, 104, 104 + 2 * sizeof(Elf64_Shdr)); };
    std::vector<Case> cases;
    cases.push_back({"well-formed", usual(), 1});
    // Odd offsets are no fault of the file: the headers are copied, never pointed at.
    cases.push_back({"table at an odd offset", CraftElf(64, 107, 107 + 2 * sizeof(Elf64_Shdr)), 1});
    cases.push_back({"note at an odd offset", CraftElf(65, 104, 104 + 2 * sizeof(Elf64_Shdr)), 1});
    // The table starts inside the ELF header; its second entry is a sound note header.
    cases.push_back({"table overlapping the ELF header", CraftElf(128, 0, 128 + noteSize), 0});
    {
        CraftedElf e = usual();
        Patch<uint16_t>(e, offsetof(Elf64_Ehdr, e_shnum), 200);
        cases.push_back({"table beyond the end", e, 0});
    }
    {
        CraftedElf e = usual();
        Patch<uint64_t>(e, offsetof(Elf64_Ehdr, e_shoff), ~(uint64_t)0 - 63);
        cases.push_back({"table offset wrapping around", e, 0});
    }
    {
        CraftedElf e = usual();
        Patch<uint16_t>(e, offsetof(Elf64_Ehdr, e_shentsize), 32);
        cases.push_back({"wrong entry size", e, 0});
    }
    {
        CraftedElf e = usual();
        Patch<uint16_t>(e, offsetof(Elf64_Ehdr, e_shnum), 0);
        cases.push_back({"no sections", e, 0});
    }
    {
        CraftedElf e = usual();
        Patch<uint64_t>(e, noteShdr + offsetof(Elf64_Shdr, sh_size), 4096);
        cases.push_back({"note section beyond the end", e, 0});
    }
    {
        CraftedElf e = usual();
        Patch<uint64_t>(e, noteShdr + offsetof(Elf64_Shdr, sh_offset), ~(uint64_t)0 - 7);
        Patch<uint64_t>(e, noteShdr + offsetof(Elf64_Shdr, sh_size), 16);
        cases.push_back({"note section offset wrapping around", e, 0});
    }
    {
        CraftedElf e = usual();
        Patch<uint32_t>(e, 64, 0xFFFFFFFFu);  // name size of the note
        cases.push_back({"note name larger than its section", e, 0});
    }
    {
        CraftedElf e = usual();
        Patch<uint32_t>(e, 68, 0xFFFFFFFDu);  // descriptor size of the note
        cases.push_back({"note descriptor larger than its section", e, 0});
    }
    {
        CraftedElf e = usual();
        e.bytes[EI_CLASS] = ELFCLASS32;
        cases.push_back({"32-bit class", e, 0});
    }
    {
        CraftedElf e = usual();
        e.bytes.resize(noteShdr + 10);
        cases.push_back({"cut inside the table", e, 0});
    }

    std::string path = g_dir + "crafted.elf";
    for (auto& c : cases) {
        {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f.write((const char*)c.elf.bytes.data(), (std::streamsize)c.elf.bytes.size());
        }
        uint32_t fh = 0, fl = 0, ph = 0, pl = 0;
        EXPECT_EQ(c.want, FileVersionFull(path.c_str(), &fh, &fl, &ph, &pl)) << c.what;
        if (c.want) {
            EXPECT_EQ(0x00040001u, fh) << c.what;
            EXPECT_EQ(0x00020003u, fl) << c.what;
            EXPECT_EQ(0x00030000u, ph) << c.what;
            EXPECT_EQ(0x000F0014u, pl) << c.what;
        }
    }
    unlink(path.c_str());
}

TEST(Restart, RestartProcessEndsThisProcess)
{
    // The restarted copy is this test program again, asked to run no tests.
    EXPECT_EXIT(RestartProcess("--gtest_filter=-*"), testing::ExitedWithCode(0), "");
}
