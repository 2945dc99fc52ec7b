#include "platform.h"
#include "stopsignal.h"
#include "testenv.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(Platform, ProgramFolderAndName)
{
    std::string folder = PlatformProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(PlatformProgramName(), "common_test_platform");
    EXPECT_EQ(PlatformProgramPath(), folder + PlatformProgramName());
}

TEST(Platform, AppDataOverrideAndUserForm)
{
    setenv("ORVA_APPDATA", "/some/where", 1);
    EXPECT_EQ(PlatformCommonDataFolder(), "/some/where/");
    unsetenv("ORVA_APPDATA");
    EXPECT_EQ(PlatformCommonDataFolder(), "/var/lib/orvabox/");
    setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(PlatformUserDataFolder(), "/x/data/orvabox/");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(PlatformUserDataFolder(), "/home/u/.local/share/orvabox/");
}

TEST(Platform, PrivateTempFolderIsOursAndClosed)
{
    // The fallback lies outside the test's folder: removed again when this made it.
    std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    std::string fallback = "/tmp/orvabox-" + std::to_string(getuid());
    bool existed = access(fallback.c_str(), F_OK) == 0;
    unsetenv("TMPDIR");
    std::string t = PlatformTempFolder();
    ASSERT_FALSE(t.empty());
    struct stat st;
    ASSERT_EQ(lstat(t.substr(0, t.size() - 1).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
    setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(PlatformTempFolder(), "/var/tmp/");
    if (!existed)
        rmdir(fallback.c_str());
    setenv("TMPDIR", saved.c_str(), 1);
}

TEST(Platform, PathHelpers)
{
    char p[] = "C:\\orva\\log\\x.log";
    EXPECT_STREQ(PathSlashes(p), "C:/orva/log/x.log");
    EXPECT_EQ(PathSlashes(std::string("a\\b")), "a/b");
    EXPECT_EQ(PathJoin("/a/", "/b"), "/a/b");
    EXPECT_EQ(PathJoin("/a", "b/c"), "/a/b/c");
    EXPECT_EQ(PathJoin("", "b"), "b");
    EXPECT_EQ(PathIsAbsolute("/x"), 1);
    EXPECT_EQ(PathIsAbsolute("x/y"), 0);
    EXPECT_EQ(PathIsAbsolute(nullptr), 0);
    setenv("ORVA_SHM_PREFIX", "t42_", 1);
    EXPECT_EQ(PlatformShmName("Global\\orva_shared"), "/t42_orva_shared");
    unsetenv("ORVA_SHM_PREFIX");
    EXPECT_EQ(PlatformShmName("orvaSharedDialogList"), "/orvaSharedDialogList");
}

// A relative path variable means what it meant in the folder the program was started
// from, also after the program changed into its own folder.
TEST(Platform, RelativePathVariablesBecomeAbsoluteAtStart)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string here = cwd;
    struct Case {
        const char* name;
        const char* value;
        std::string expected;
    } cases[] = {
        {"ORVA_APPDATA", "build/demo/data", here + "/build/demo/data"},
        {"TMPDIR", "./tmp", here + "/tmp"},
        {"ODBCSYSINI", "/etc", "/etc"},
        {"ODBCINI", "odbc.ini", here + "/odbc.ini"},
        {"CAPISIM_SOCKET", ".", here},
        {"XDG_DATA_HOME", "", ""},
    };
    std::vector<std::pair<std::string, std::string>> saved;
    for (const Case& k : cases) {
        const char* v = getenv(k.name);
        saved.emplace_back(k.name, v ? v : "\x01");
        setenv(k.name, k.value, 1);
    }
    PlatformEnvPathsAbsolute();
    for (const Case& k : cases)
        EXPECT_EQ(std::string(getenv(k.name)), k.expected) << k.name;
    for (const auto& [name, value] : saved)
        if (value == "\x01")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
}

TEST(Platform, MadeFoldersKeepTheirModeUnderTheServersUmask)
{
    // The server runs with umask 027; the log and registry folders are the service group's to write.
    std::string dir = testenv::MakeTempDir("mkdirs-");
    ASSERT_FALSE(dir.empty());
    mode_t old = umask(027);
    int made = PlatformMakeFolders(dir + "a/b", 0770);
    umask(old);
    ASSERT_EQ(made, 1);
    struct stat st;
    ASSERT_EQ(stat((dir + "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    ASSERT_EQ(stat((dir + "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    testenv::RemoveTree(dir);
}

// The stop of an accept loop: every thread blocked in poll on it wakes (the loop and
// the connections it handed the descriptor to), it stays raised until reset, and a
// reset leaves it ready for the next start however often it was raised.
TEST(Platform, StopSignalWakesEveryWaiterUntilReset)
{
    StopSignal stop;
    ASSERT_GE(stop.Fd(), 0);
    EXPECT_EQ(stop.PollTimeout(), -1);
    EXPECT_FALSE(stop.Raised());
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            pollfd p{stop.Fd(), POLLIN, 0};
            if (poll(&p, 1, 60000) == 1 && (p.revents & POLLIN))
                woken++;
        });
    stop.Raise();
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 2);
    stop.Raise();
    EXPECT_TRUE(stop.Raised());
    stop.Reset();
    EXPECT_FALSE(stop.Raised());
    stop.Raise();
    EXPECT_TRUE(stop.Raised());
}

namespace {

// The allocator's heaps after `threads` threads have each allocated at once, counted in
// a process of its own (re-run with only this test), so that no earlier test's threads
// have made heaps already. The count is the exit code.
[[noreturn]] void ExitWithHeapCount(bool limit, int threads)
{
    if (limit)
        PlatformLimitHeapArenas(2);
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    std::vector<void*> blocks((size_t)threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            blocks[(size_t)i] = malloc(4000);
            memset(blocks[(size_t)i], 1, 4000);
            ++ready;
            while (!done)
                std::this_thread::yield();
        });
    while (ready < threads)
        std::this_thread::yield();
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    malloc_info(0, f);
    fclose(f);
    int heaps = 0;
    for (const char* p = text; (p = strstr(p, "<heap nr=")); ++p)
        ++heaps;
    done = true;
    for (std::thread& w : workers)
        w.join();
    for (void* b : blocks)
        free(b);
    _exit(heaps);
}

}  // namespace

// Calls run on threads of their own: without a limit each makes a heap of its own, and
// the room ended calls leave stays spread over all of them.
TEST(Platform, HeapArenasAreLimited)
{
    unsetenv("MALLOC_ARENA_MAX");
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // As many as threads, up to eight a core.
    EXPECT_EXIT(ExitWithHeapCount(false, 16), [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) > 2; }, "");
    EXPECT_EXIT(ExitWithHeapCount(true, 16), testing::ExitedWithCode(2), "");
    // A number the operator sets in the environment holds.
    setenv("MALLOC_ARENA_MAX", "5", 1);
    EXPECT_EXIT(ExitWithHeapCount(true, 16), testing::ExitedWithCode(5), "");
    unsetenv("MALLOC_ARENA_MAX");
    GTEST_FLAG_SET(death_test_style, style);
}
