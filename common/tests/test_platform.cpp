#include "platform.h"
#include "testenv.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
