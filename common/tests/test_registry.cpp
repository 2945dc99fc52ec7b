// Registry stores: typed values, the product key's user-then-machine lookup and the
// registration of the file types.
#include "platform.h"
#include "registry.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Fixture that gives each test a fresh temporary directory; SetUp passes it to testenv::UseFolders
// (with dir + "machine" as the first folder) and points XDG_CONFIG_HOME under it, so the user
// store path is known in advance.
class RegistryTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = testenv::MakeTempDir("reg");
        // ASSERT in SetUp only ends SetUp, but gtest then skips the test body, so no test runs
        // against an empty dir.
        ASSERT_FALSE(dir.empty());
        testenv::UseFolders(dir + "machine", dir);
        // The first test checks that the user file lands at dir + "config/orvabox/registry.ini",
        // which follows from this variable.
        setenv("XDG_CONFIG_HOME", (dir + "config").c_str(), 1);
    }
    void TearDown() override
    {
        // Failing to clean up is reported with ADD_FAILURE, a non-fatal failure, because TearDown
        // cannot abort anything.
        if (!testenv::RemoveTree(dir))
            ADD_FAILURE();
    }
};

}  // namespace

// Each case is written and read back under all three roots, so every root must keep the type and
// exact bytes.
TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytes)
{
    uint8_t binary[] = {0, 1, 2, 0xFF, '\n', '='};
    uint8_t dword[] = {0x0F, 0x00, 0x03, 0x00};
    struct Case {
        const char* name;
        const void* data;
        long size;
        uint32_t type;
        // For strings a size of -1 stores the text plus its terminator, e.g. "ORVA Client" is 11
        // characters and reads back as 12 bytes, and "" reads back as 1.
        size_t stored;  // bytes read back
    } cases[] = {
        {"Text", "ORVA Client", -1, REG_SZ, 12},
        {"Multi\\Line", "a\nb\r\n[x]", -1, REG_SZ, 9},
        {"Blanks", "  padded  ", -1, REG_SZ, 11},
        {"Quoted", "\"q\"", -1, REG_EXPAND_SZ, 4},
        {"Empty", "", -1, REG_SZ, 1},
        {"Version", dword, 4, REG_DWORD, 4},
        {"Rect", binary, sizeof binary, REG_BINARY, sizeof binary},
        {"Nothing", nullptr, 0, REG_BINARY, 0},
    };
    for (RegRoot root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT}) {
        for (auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The value name "Multi\\Line" carries a backslash; the read at the end of this test
            // shows it splits into a key part and a value name.
            ASSERT_EQ(RegWriteValue(root, "SOFTWARE\\Test", c.name, c.data, c.size, c.type), 1);
            uint8_t buf[64];
            // Filling with 0xAA shows that the read writes every byte of the buffer, not only the
            // stored ones.
            memset(buf, 0xAA, sizeof buf);
            // 99 is no type used in the cases, so a read that left type untouched would fail the
            // next check.
            uint32_t type = 99;
            // The path is spelled in different case than when it was written, so key lookup has to
            // ignore case.
            ASSERT_EQ(RegReadValue(root, "software\\TEST", c.name, buf, sizeof buf, &type), 1);
            EXPECT_EQ(type, c.type);
            if (c.stored)
                EXPECT_EQ(memcmp(buf, c.data, c.stored), 0);
            // After the stored bytes the read zero-fills the rest of the 64-byte buffer; for
            // "Nothing" (0 bytes) the whole buffer must be zero.
            for (size_t i = c.stored; i < sizeof buf; ++i)
                ASSERT_EQ(buf[i], 0) << "rest zero-filled at " << i;
        }
    }
    // The name's folder part belongs to the key path.
    char text[32];
    EXPECT_EQ(RegReadValue(HKEY_CURRENT_USER, "SOFTWARE\\Test\\Multi", "Line", text, sizeof text, nullptr), 1);
    // Too small a buffer, a missing value and bad arguments fail with a zeroed buffer.
    memset(text, 'x', sizeof text);
    // A 5-byte buffer cannot hold the 12 bytes of "Text", so the read fails and clears the buffer
    // instead of returning a truncated prefix.
    EXPECT_EQ(RegReadValue(HKEY_CURRENT_USER, "SOFTWARE\\Test", "Text", text, 5, nullptr), 0);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(RegReadValue(HKEY_CURRENT_USER, "SOFTWARE\\Test", "Absent", text, sizeof text, nullptr), 0);
    EXPECT_EQ(errno, ENOENT);
    // A null key path fails with errno EINVAL, which is distinct from the ENOENT of a value that
    // is simply missing.
    EXPECT_EQ(RegReadValue(HKEY_CURRENT_USER, nullptr, "Text", text, sizeof text, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(RegWriteValue(HKEY_CURRENT_USER, "SOFTWARE\\Test", nullptr, "x", -1, REG_SZ), 0);
    EXPECT_EQ(errno, EINVAL);
    // Size -1 is accepted only for the string cases above; for REG_DWORD it makes the write fail.
    EXPECT_EQ(RegWriteValue(HKEY_CURRENT_USER, "SOFTWARE\\Test", "x", dword, -1, REG_DWORD), 0);
    // 5 is outside the three roots used above, so the write is refused.
    EXPECT_EQ(RegWriteValue((RegRoot)5, "SOFTWARE\\Test", "x", "x", -1, REG_SZ), 0);

    EXPECT_EQ(RegDeleteValuePath(HKEY_CURRENT_USER, "SOFTWARE\\Test", "Text"), 1);
    EXPECT_EQ(RegReadValue(HKEY_CURRENT_USER, "SOFTWARE\\Test", "Text", text, sizeof text, nullptr), 0);
    // Deleting a value that is already gone returns 0, so callers can tell whether anything was
    // removed.
    EXPECT_EQ(RegDeleteValuePath(HKEY_CURRENT_USER, "SOFTWARE\\Test", "Text"), 0);
    EXPECT_EQ(RegCreateKeyPath(HKEY_CURRENT_USER, "SOFTWARE\\Other\\Deep"), 1);
    // Creating a key path that already exists still returns 1.
    EXPECT_EQ(RegCreateKeyPath(HKEY_CURRENT_USER, "SOFTWARE\\Other\\Deep"), 1);

    struct stat st;
    char path[4096];
    ASSERT_EQ(stat(RegUserFile(path, sizeof path), &st), 0);
    EXPECT_EQ(std::string(path), dir + "config/orvabox/registry.ini");
    // The low three mode bits must be zero: the user file grants no permissions to others.
    EXPECT_EQ(st.st_mode & 07, 0u);
}

// A missing value reads as 0. Writing 640 with first argument 0 and then 800 with 1 makes the
// getter return 800, so the value from the store selected by 1 takes precedence.
TEST_F(RegistryTest, ProductValuesUserFirstThenMachine)
{
    EXPECT_EQ(RegProductGetDword("Width"), 0u);
    ASSERT_EQ(RegProductSetDword(0, "Width", 640), 1);
    EXPECT_EQ(RegProductGetDword("Width"), 640u);
    ASSERT_EQ(RegProductSetDword(1, "Width", 800), 1);
    EXPECT_EQ(RegProductGetDword("Width"), 800u);

    uint8_t rect[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, got[16];
    ASSERT_EQ(RegProductSetBinary(0, "WindowRect", rect, sizeof rect), 1);
    ASSERT_EQ(RegProductGetBinary("WindowRect", got, sizeof got), 1);
    EXPECT_EQ(memcmp(got, rect, sizeof rect), 0);
    // Writing a null, zero-length binary makes the next read report 0 rather than success.
    ASSERT_EQ(RegProductSetBinary(0, "WindowRect", nullptr, 0), 1);
    EXPECT_EQ(RegProductGetBinary("WindowRect", got, sizeof got), 0);

    char text[64];
    EXPECT_EQ(RegProductGetString("", text, sizeof text), 0);
    ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, PRODUCT_KEY, "", "ORVA Merrowin", -1, REG_SZ), 1);
    ASSERT_EQ(RegProductGetString("", text, sizeof text), 1);
    EXPECT_STREQ(text, "ORVA Merrowin");
}

TEST_F(RegistryTest, FileTypesRegisterOnceAndSetsOrvapath)
{
    // Clearing ORVAPATH first shows that FileTypesRegister itself puts it into the process
    // environment.
    unsetenv("ORVAPATH");
    ASSERT_NE(FileTypesRegister(), 0);
    char text[4200];
    // Each DefaultIcon is the program path followed by ",0".
    std::string icon = PlatformProgramPath() + ",0";
    struct Want {
        const char* key;
        std::string value;
    } wants[] = {
        {".oba", "ORVA.Adapter"}, {"ORVA.Adapter", "ORVA Adapter"}, {"ORVA.Adapter\\DefaultIcon", icon},
        {".obd", "ORVA.Dialog"},  {"ORVA.Dialog", "ORVA Dialog"},   {"ORVA.Dialog\\DefaultIcon", icon},
        {".obp", "ORVA.Profil"},  {"ORVA.Profil", "ORVA Profil"},   {"ORVA.Profil\\DefaultIcon", icon},
    };
    for (auto& w : wants) {
        ASSERT_EQ(RegReadValue(HKEY_CLASSES_ROOT, w.key, "", text, sizeof text, nullptr), 1) << w.key;
        EXPECT_EQ(std::string(text), w.value) << w.key;
    }
    // Registration also fills the default values of the product key: one text in the machine store
    // and a different one in the user store.
    EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, PRODUCT_KEY, "", text, sizeof text, nullptr), 1);
    EXPECT_STREQ(text, "ORVA Merrowin");
    EXPECT_EQ(RegReadValue(HKEY_CURRENT_USER, PRODUCT_KEY, "", text, sizeof text, nullptr), 1);
    EXPECT_STREQ(text, "ORVA Client");
    uint8_t b[4];
    uint32_t type = 0;
    // Version is stored as a 4-byte REG_DWORD, and the product getter returns PRODUCT_VERSION from
    // it.
    ASSERT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, PRODUCT_KEY, "Version", b, 4, &type), 1);
    EXPECT_EQ(type, (uint32_t)REG_DWORD);
    EXPECT_EQ(RegProductGetDword("Version"), PRODUCT_VERSION);
    ASSERT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, ENVIRONMENT_KEY, "ORVAPATH", text, sizeof text, nullptr), 1);
    EXPECT_EQ(std::string(text), PlatformProgramFolder());
    ASSERT_NE(getenv("ORVAPATH"), nullptr);
    // ORVAPATH is written both to the machine environment key and to this process's environment,
    // each set to the program folder.
    EXPECT_EQ(std::string(getenv("ORVAPATH")), PlatformProgramFolder());
    // A child we start sees it.
    EXPECT_EQ(system("test -n \"$ORVAPATH\""), 0);

    // The second run finds everything in place and writes nothing.
    char machine[4096];
    RegMachineFile(machine, sizeof machine);
    struct stat before, after;
    ASSERT_EQ(stat(machine, &before), 0);
    ASSERT_NE(FileTypesRegister(), 0);
    ASSERT_EQ(stat(machine, &after), 0);
    // Same inode and same nanosecond mtime show the machine file was neither replaced nor
    // rewritten on the second run.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // An older version is brought up to date.
    ASSERT_EQ(RegProductSetDword(0, "Version", 0x00030001), 1);
    ASSERT_NE(FileTypesRegister(), 0);
    ASSERT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, PRODUCT_KEY, "Version", b, 4, nullptr), 1);
    // The check combines byte 0 and byte 2 of the stored DWORD as the low bytes of its low and
    // high 16-bit halves (little-endian) and compares them with PRODUCT_VERSION.
    EXPECT_EQ(b[0] | b[2] << 16, (int)PRODUCT_VERSION);
}
