/*
 * Exercises the file helpers on real files in a per-run test folder: whole-file read and write,
 * failure results, temporary files under many threads, path name parts, extension renames, file
 * times, hex digits, the program-folder prefix and privilege switching. Every path is built by
 * appending to one shared folder string. Results are checked through the helpers themselves or
 * through plain system calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>

#include "files.h"
#include "h3_testenv.h"
#include "platform.h"

// Computed once before any test runs. Names are appended without a separator, so the returned
// folder string ends in one.
static std::string g_dir = H3SetupEnv("h3files");

TEST(Files, ReadAllWriteAllRoundTrip)
{
    std::string path = g_dir + "data.bin";
    const char data[] = {'a', 0, 'b', '\n', (char)0xff};
    ASSERT_EQ(1, FileWriteAll(path.c_str(), data, sizeof data));
    EXPECT_EQ(1, FileExists(path.c_str()));
    EXPECT_EQ(sizeof data, FileSize(path.c_str()));
    size_t size = 0;
    // The buffer is released with free and holds one NUL past the content, so text files can be
    // read as C strings.
    char* back = FileReadAll(path.c_str(), &size);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(sizeof data, size);
    EXPECT_EQ(0, memcmp(back, data, sizeof data));
    EXPECT_EQ(0, back[size]); // NUL after the content
    free(back);

    // Replacing a longer file leaves nothing of the old content behind.
    ASSERT_EQ(1, FileWriteAll(path.c_str(), "xy", 2));
    back = FileReadAll(path.c_str(), &size);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(2u, size);
    EXPECT_STREQ("xy", back);
    free(back);

    // An empty file is a valid, empty buffer.
    ASSERT_EQ(1, FileWriteAll(path.c_str(), nullptr, 0));
    back = FileReadAll(path.c_str(), &size);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0u, size);
    free(back);
}

TEST(Files, FailuresAreResultsOnly)
{
    std::string missing = g_dir + "missing/file";
    EXPECT_EQ(0, FileExists(missing.c_str()));
    EXPECT_EQ(0, FileExists(nullptr));
    EXPECT_EQ(0u, FileSize(missing.c_str()));
    // Preset to a nonzero value so the test proves that a failed read resets the size to 0.
    size_t size = 99;
    EXPECT_EQ(nullptr, FileReadAll(missing.c_str(), &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(nullptr, FileReadAll(g_dir.c_str(), nullptr)); // a folder is no file to read
    EXPECT_EQ(1, FileExists(g_dir.c_str()));
    // The writer creates no missing folders, so a path under an absent folder fails.
    EXPECT_EQ(0, FileWriteAll(missing.c_str(), "x", 1));
    EXPECT_EQ(0u, FileTimeLocal(missing.c_str()));
}

// Many threads creating temporary files at the same moment never share a name.
TEST(Files, TempFileNamesNeverCollide)
{
    const int threads = 8, each = 150;
    std::vector<std::vector<std::string>> names(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                char path[4096];
                FILE* f = TempFileOpen(path, sizeof path, ".wav");
                // A failed open is only skipped here; the size check after the join then reports
                // the shortfall.
                if (!f)
                    continue;
                fprintf(f, "%d %d", t, i);
                fclose(f);
                names[t].push_back(path);
            }
        });
    for (auto& t : ts)
        t.join();
    std::set<std::string> all;
    std::string folder = PlatformTempFolder();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ((size_t)each, names[t].size());
        for (size_t i = 0; i < names[t].size(); ++i) {
            const std::string& n = names[t][i];
            all.insert(n);
            // Every name lies directly in the temporary folder and is a fixed prefix, 16 hex
            // digits and the extension. 8 threads times 150 files must give 1200 distinct names.
            EXPECT_EQ(0u, n.find(folder));
            std::string base = n.substr(folder.size());
            EXPECT_EQ(4u + 16 + 4, base.size()) << base; // orva + 2 x 8 hex digits + .wav
            EXPECT_EQ(0u, base.find("orva"));
            EXPECT_EQ(".wav", base.substr(base.size() - 4));
            // Each file holds what its own writer wrote.
            EXPECT_EQ(std::to_string(t) + " " + std::to_string(i), testenv::ReadFile(n));
        }
    }
    EXPECT_EQ((size_t)threads * each, all.size());
}

TEST(Files, TempFileDefaultsAndPrivacy)
{
    char path[4096];
    FILE* f = TempFileOpen(path, sizeof path, nullptr);
    ASSERT_NE(nullptr, f);
    fclose(f);
    EXPECT_STREQ("tmp", FileExtension(path));
    struct stat st;
    ASSERT_EQ(0, stat(path, &st));
    // Only the owner may read or write a temporary file.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A null path buffer still opens a file; the caller just does not learn its name.
    f = TempFileOpen(nullptr, 0, "tif");
    ASSERT_NE(nullptr, f);
    fclose(f);
    // A buffer too small for the path gives no file rather than a cut name.
    char small[8];
    EXPECT_EQ(nullptr, TempFileOpen(small, sizeof small, "x"));
    // An extension cannot carry the file out of the temporary folder.
    EXPECT_EQ(nullptr, TempFileOpen(path, sizeof path, "x/../../evil"));
}

TEST(Files, NameParts)
{
    struct {
        const char* path;
        const char* name;
        const char* ext;
    } cases[] = {
        {"/a/b/c.txt", "c.txt", "txt"},
        {"a\\b\\c.tar.gz", "c.tar.gz", "gz"},
        {"plain", "plain", nullptr},
        {"/dir.d/file", "file", "d/file"}, // the only '.' lies in a folder name
        {"/a/b/", "", nullptr},
        {"name.", "name.", ""},
    };
    // Both '/' and '\\' end a folder name. A trailing separator gives an empty name and no
    // extension; a trailing dot gives an empty extension.
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, PathFileName(c.path)) << c.path;
        EXPECT_STREQ(c.ext, FileExtension(c.path)) << c.path;
    }
}

TEST(Files, RenameExtension)
{
    std::string dir = g_dir + "dot.folder/";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    std::string a = dir + "msg.tmp";
    ASSERT_EQ(1, FileWriteAll(a.c_str(), "1", 1));
    // The new extension is accepted with or without its leading dot.
    EXPECT_EQ(1, FileRenameExtension(a.c_str(), "wav"));
    EXPECT_EQ(1, FileExists((dir + "msg.wav").c_str()));
    EXPECT_EQ(0, FileExists(a.c_str()));
    // Without an extension of its own the file keeps its folder and gains one.
    std::string b = dir + "noext";
    ASSERT_EQ(1, FileWriteAll(b.c_str(), "2", 1));
    EXPECT_EQ(1, FileRenameExtension(b.c_str(), ".txt"));
    EXPECT_EQ(1, FileExists((dir + "noext.txt").c_str()));
    EXPECT_EQ(0, FileRenameExtension((dir + "gone.tmp").c_str(), "x"));
}

TEST(Files, Times)
{
    // The first constant maps to second 0, and each 10,000,000 more adds one second, so the input
    // counts 100-ns units. Anything before that start clamps to 0.
    EXPECT_EQ(0u, FileTimeToSeconds(116444736000000000ULL));
    EXPECT_EQ(1u, FileTimeToSeconds(116444736010000000ULL));
    EXPECT_EQ(0u, FileTimeToSeconds(5)); // before 1970
    EXPECT_EQ(1490018709u, FileTimeToSeconds(116444736000000000ULL + 1490018709ULL * 10000000ULL));

    std::string path = g_dir + "timed";
    ASSERT_EQ(1, FileWriteAll(path.c_str(), "t", 1));
    struct timeval tv[2] = {{1490018709, 0}, {1490018709, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), tv));
    time_t t = 1490018709;
    struct tm lt;
    localtime_r(&t, &lt);
    // FileTimeLocal gives the modification time shifted by the local UTC offset in force at that
    // moment.
    EXPECT_EQ((uint32_t)(1490018709 + lt.tm_gmtoff), FileTimeLocal(path.c_str()));
}

TEST(Files, HexAndModuleDir)
{
    const char* in = "09afAFgG/ ";
    // Upper and lower case letters map alike; letters past f, slashes and spaces give -1.
    int want[] = {0, 9, 10, 15, 10, 15, -1, -1, -1, -1};
    for (int i = 0; in[i]; ++i)
        EXPECT_EQ(want[i], HexCharValue(in[i])) << in[i];

    std::string dir = PlatformProgramFolder();
    std::string inside = dir + "htdocs/index.html";
    // Paths inside the program folder come back relative to it; any other path comes back
    // unchanged.
    EXPECT_STREQ("htdocs/index.html", PathStripModuleDir(inside.c_str()));
    EXPECT_STREQ("/elsewhere/x", PathStripModuleDir("/elsewhere/x"));
}

TEST(Files, PrivilegeEnable)
{
    // An unknown or null privilege name fails with 0.
    EXPECT_EQ(0, PrivilegeEnable("SeNoSuchPrivilege", 1));
    EXPECT_EQ(0, PrivilegeEnable(nullptr, 1));
    // Dropping always works; raising only when permitted.
    EXPECT_EQ(1, PrivilegeEnable("SeSystemtimePrivilege", 0));
}
