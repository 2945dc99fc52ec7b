// Zip archives checked with the unzip tool.
#include "platform.h"
#include "testenv.h"
#include "ziparchive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

using testenv::ReadFile;
using testenv::WriteFile;

// Each test gets a fresh temporary directory, which is removed afterwards. A failed removal counts
// as a test failure.
class ZipTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = testenv::MakeTempDir("zip");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        if (!testenv::RemoveTree(dir))
            ADD_FAILURE();
    }
    // Runs a shell command with all its output sent to a file in the test directory. A nonzero
    // exit status prefixes "FAILED: ", so comparing the text also checks the exit status.
    std::string Run(const std::string& cmd)
    {
        std::string out = dir + "cmd.out";
        int rc = system((cmd + " > '" + out + "' 2>&1").c_str());
        return (rc == 0 ? "" : "FAILED: ") + ReadFile(out);
    }
};

}  // namespace

TEST_F(ZipTest, ArchiveHoldsFilesUnderTheirEntryNames)
{
    std::string big;
    // The multiplier and modulus vary the numbers so that the data is not one repeated line.
    for (int i = 0; i < 5000; ++i)  // spans several 16384-byte blocks
        big += "line " + std::to_string(i * 7919 % 10007) + "\n";
    WriteFile(dir + "big.log", big);
    WriteFile(dir + "empty.txt", "");
    std::string archive = dir + "a.zip";
    ZipHandle* zip = ZipCreate(archive.c_str(), ZIP_CREATE);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipAddFileAs(zip, (dir + "big.log").c_str(), "log/big.log"), 1);
    EXPECT_EQ(ZipAddFileAs(zip, (dir + "empty.txt").c_str(), "empty.txt"), 1);
    // A missing file fails and leaves the archive usable.
    EXPECT_EQ(ZipAddFile(zip, (dir + "missing").c_str()), 0);
    // A directory as source is refused.
    EXPECT_EQ(ZipAddFileAs(zip, dir.c_str(), "folder"), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The same entry name added a second time is accepted, so the listing shows empty.txt twice.
    EXPECT_EQ(ZipAddFile(zip, "empty.txt"), 0 + 1);  // relative names are kept as passed
    EXPECT_EQ(ZipClose(zip), 1);

    // rfind at position 0 checks that the output starts with the success text, which also excludes
    // the FAILED prefix.
    EXPECT_EQ(Run("unzip -tq '" + archive + "'").rfind("No errors", 0), 0u);
    EXPECT_EQ(Run("unzip -Z1 '" + archive + "'"), "log/big.log\nempty.txt\nempty.txt\n");
    EXPECT_EQ(Run("unzip -p '" + archive + "' log/big.log"), big);
    EXPECT_NE(Run("unzip -v '" + archive + "'").find("Defl:X"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    // The permission bits are masked so that only the mode given to the new archive is compared.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ZipTest, CreateModes)
{
    std::string archive = dir + "m.zip";
    WriteFile(dir + "one.txt", "one");
    WriteFile(dir + "two.txt", "two");

    ZipHandle* zip = ZipCreate(archive.c_str(), ZIP_EXCLUSIVE);
    ASSERT_NE(zip, nullptr);
    ZipAddFileAs(zip, (dir + "one.txt").c_str(), "one.txt");
    ASSERT_EQ(ZipClose(zip), 1);
    EXPECT_EQ(ZipCreate(archive.c_str(), ZIP_EXCLUSIVE), nullptr) << "the name is taken";

    zip = ZipCreate(archive.c_str(), ZIP_APPEND);
    ASSERT_NE(zip, nullptr);
    ZipAddFileAs(zip, (dir + "two.txt").c_str(), "two.txt");
    ASSERT_EQ(ZipClose(zip), 1);
    EXPECT_EQ(Run("unzip -Z1 '" + archive + "'"), "one.txt\ntwo.txt\n");

    // ZIP_CREATE truncates an existing archive, and an archive with no entries closes
    // successfully.
    zip = ZipCreate(archive.c_str(), ZIP_CREATE);  // replaces
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(ZipClose(zip), 1);
    EXPECT_EQ(ZipCreate((dir + "nofolder/x.zip").c_str(), ZIP_CREATE), nullptr);
    // ZIP_APPEND needs an existing archive.
    EXPECT_EQ(ZipCreate((dir + "absent.zip").c_str(), ZIP_APPEND), nullptr);
    EXPECT_EQ(ZipClose(nullptr), 0);
}

TEST_F(ZipTest, DosTimeOfTheLastWrite)
{
    std::string f = dir + "t.txt";
    WriteFile(f, "x");
    struct tm tm = {};
    tm.tm_year = 2017 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 20;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    struct utimbuf times = {mktime(&tm), mktime(&tm)};
    ASSERT_EQ(utime(f.c_str(), &times), 0);
    // The date goes in the high half: (year - 1980) << 9, month << 5, day. The time goes in the
    // low half: hour << 11, minute << 5, seconds / 2. So 9 seconds is stored as 4.
    uint32_t want = ((2017u - 1980) << 9 | 3 << 5 | 20) << 16 | (14u << 11 | 5 << 5 | 9 / 2);
    EXPECT_EQ(FileDosTime(f.c_str()), want);
    EXPECT_EQ(FileDosTime((dir + "missing").c_str()), 0u);

    ZipHandle* zip = ZipCreate((dir + "t.zip").c_str(), ZIP_CREATE);
    ZipAddFileAs(zip, f.c_str(), "t.txt");
    ZipClose(zip);
    // unzip lists local time only down to minutes, so the odd second lost by halving does not
    // matter.
    EXPECT_NE(Run("unzip -l '" + dir + "t.zip'").find("2017-03-20 14:05"), std::string::npos);
}
