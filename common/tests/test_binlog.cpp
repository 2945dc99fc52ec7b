// Event record file: layout of the entries, the writer thread and the flush.
#include "binlog.h"
#include "log.h"
#include "platform.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testenv::ReadFile;

// Runs fn in a forked child and returns its exit code, or 100 when the child did not exit
// normally, for example when a signal killed it. Flushing stdio first keeps buffered output from
// being printed by both processes. Running in a child means the writer thread, the file-size limit
// and an abrupt _exit touch only that child.
int InChild(const std::function<int()>& fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    // _exit skips atexit handlers and stdio flushing, so only what the code under test writes
    // itself reaches the file.
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Local wall-clock time in milliseconds, got by reading the local broken-down time back as if it
// were UTC. At UTC+2, for example, it is two hours ahead of time(nullptr)*1000. It has only
// whole-second resolution.
uint64_t LocalMillisNow()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return (uint64_t)timegm(&tm) * 1000;
}

// One decoded record, little-endian throughout: a 48-bit time from bytes 0-5 and the total length
// from bytes 6-7. The code comes from bytes 8-11 and is filled only for 12-byte entries.
struct Entry {
    uint64_t time;
    uint16_t length;
    uint32_t code;
};

// Walks the bytes entry by entry, advancing by each entry's own length field. With 18 bytes, for
// example, it reads one 12-byte entry, then stops because 12+8 > 18.
std::vector<Entry> Parse(const std::string& bytes)
{
    std::vector<Entry> out;
    const uint8_t* p = (const uint8_t*)bytes.data();
    size_t pos = 0;
    while (pos + 8 <= bytes.size()) {
        Entry e{};
        for (int i = 0; i < 6; ++i)
            e.time |= (uint64_t)p[pos + i] << (8 * i);
        e.length = (uint16_t)(p[pos + 6] | p[pos + 7] << 8);
        // A length below 8 would not move past the header, and 0 would loop forever. An entry
        // running past the end is torn, so parsing stops there.
        if (e.length < 8 || pos + e.length > bytes.size())
            break;
        // Longer entries keep code 0; their payload is skipped through the length alone.
        if (e.length == 12)
            e.code = (uint32_t)p[pos + 8] | (uint32_t)p[pos + 9] << 8 | (uint32_t)p[pos + 10] << 16 |
                     (uint32_t)p[pos + 11] << 24;
        out.push_back(e);
        pos += e.length;
    }
    return out;
}

// Each test gets a fresh temporary folder, with the program's folders pointed into it. TearDown
// fails the test if that folder cannot be removed.
class BinLogTest : public ::testing::Test {
protected:
    std::string dir, file;
    void SetUp() override
    {
        dir = testenv::MakeTempDir("bin");
        ASSERT_FALSE(dir.empty());
        testenv::UseFolders(dir + "data", dir);
        // The record file the code under test is expected to write: <dir>data/log/<program
        // name>.binlog.
        file = dir + "data/log/" + PlatformProgramName() + ".binlog";
    }
    void TearDown() override
    {
        if (!testenv::RemoveTree(dir))
            ADD_FAILURE();
    }
};

}  // namespace

TEST_F(BinLogTest, FlushWritesQueuedEventsInOrder)
{
    // Stamps must not be older than this. after adds 1000 ms because these bounds have
    // whole-second resolution: an entry stamped at 12:00:00.900 would otherwise exceed an after of
    // 12:00:00.000.
    uint64_t before = LocalMillisNow();
    ASSERT_EQ(InChild([] {
                  BinLogEvent(BINLOG_SERVER_STARTED);
                  BinLogEvent(BINLOG_DIALOGS_STARTED);
                  for (uint32_t i = 100; i < 150; ++i)
                      BinLogEvent(i);
                  // LogFlush alone must get all queued entries to disk, since the _exit right
                  // after it leaves the writer thread no turn.
                  LogFlush();  // the server's last act before exit
                  _exit(0);    // no time for the writer thread
                  return 0;
              }),
              0);
    uint64_t after = LocalMillisNow() + 1000;
    std::string bytes = ReadFile(file);
    // 52 entries are the 2 named events plus codes 100 to 149, each 12 bytes.
    ASSERT_EQ(bytes.size(), 52u * 12);
    auto entries = Parse(bytes);
    ASSERT_EQ(entries.size(), 52u);
    EXPECT_EQ(entries[0].code, 1u);
    EXPECT_EQ(entries[1].code, 0x1000001u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].length, 12);
        EXPECT_GE(entries[i].time, before);
        EXPECT_LE(entries[i].time, after);
        if (i >= 2) {
            // Entry i from 2 on must hold 100+(i-2), so file order equals call order.
            EXPECT_EQ(entries[i].code, 100 + (i - 2));
        }
    }
}

TEST_F(BinLogTest, WriterThreadAppendsWithoutFlush)
{
    ASSERT_EQ(InChild([&] {
                  BinLogEvent(BINLOG_SERVER_STOPPED);
                  BinLogEvent(BINLOG_SERVER_RESTART);
                  // There is no flush here: the file reaches 24 bytes (two entries) only if the
                  // writer thread appends on its own. The loop polls every 20 ms for about 2 s.
                  for (int i = 0; i < 100; ++i) {
                      if (ReadFile(file).size() == 24)
                          break;
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  }
                  // A later event appends to the same file.
                  BinLogEvent(BINLOG_DIALOGS_STOPPED);
                  BinLogFlush();
                  return 0;
              }),
              0);
    auto entries = Parse(ReadFile(file));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].code, 2u);
    EXPECT_EQ(entries[1].code, 4u);
    EXPECT_EQ(entries[2].code, 0x1000002u);

    // A second program run appends to what is there.
    ASSERT_EQ(InChild([] {
                  BinLogEvent(BINLOG_SERVER_KILLED);
                  BinLogFlush();
                  return 0;
              }),
              0);
    entries = Parse(ReadFile(file));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3].code, 3u);
}

TEST_F(BinLogTest, LongerEntriesKeepTheirLength)
{
    ASSERT_EQ(InChild([] {
                  // An entry longer than 12 bytes: the header followed by 20 payload bytes. The
                  // length field holds the whole size, 28 as the asserts below check.
                  struct {
                      BinLogEntry header;
                      uint8_t payload[20];
                  } e{};
                  e.header.length = sizeof e;
                  for (int i = 0; i < 20; ++i)
                      e.payload[i] = (uint8_t)i;
                  BinLogWrite(&e.header);
                  BinLogEvent(7);
                  BinLogFlush();
                  return 0;
              }),
              0);
    std::string bytes = ReadFile(file);
    ASSERT_EQ(bytes.size(), 28u + 12);
    EXPECT_EQ((uint8_t)bytes[6], 28);
    // Byte 27 is the last payload byte; its value 19 shows the payload follows the 8-byte header
    // verbatim.
    EXPECT_EQ((uint8_t)bytes[8 + 19], 19);
    auto entries = Parse(bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].code, 7u);
}

// A short write (here a file-size limit, as a full disk would give) must not leave a
// torn entry that a later round writes again whole: readers walk the file by lengths.
TEST_F(BinLogTest, ShortWriteIsCompletedNotRepeated)
{
    ASSERT_EQ(InChild([&] {
                  // With SIGXFSZ ignored, a write past the limit fails or comes back short instead
                  // of killing the child. Return codes 2-5 tell which step failed.
                  signal(SIGXFSZ, SIG_IGN);
                  struct rlimit lim;
                  if (getrlimit(RLIMIT_FSIZE, &lim) != 0)
                      return 2;
                  struct rlimit small = lim;
                  small.rlim_cur = 18;  // one entry and half of the next
                  if (setrlimit(RLIMIT_FSIZE, &small) != 0)
                      return 3;
                  BinLogEvent(BINLOG_SERVER_STARTED);
                  BinLogEvent(BINLOG_SERVER_STOPPED);
                  BinLogFlush();
                  // 18 bytes means the first entry plus 6 bytes of the second.
                  if (ReadFile(file).size() != 18)
                      return 4;
                  if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                      return 5;
                  // Once the limit is lifted, only the missing 6 bytes may follow, giving 24.
                  // Writing the whole second entry again would give 30 bytes and misalign every
                  // later entry.
                  BinLogFlush();
                  return 0;
              }),
              0);
    std::string bytes = ReadFile(file);
    ASSERT_EQ(bytes.size(), 24u);
    auto entries = Parse(bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].code, 1u);
    EXPECT_EQ(entries[1].code, 2u);
    EXPECT_EQ(entries[1].length, 12);
}

// The writer sleeps until there is something to write, then waits 100 ms more, so that
// events written close together reach the file in one append, as they did when it
// looked at the queue every 100 ms.
TEST_F(BinLogTest, EventsWithin100MsGoOutInOneAppend)
{
    // The folder is made first so that inotify can watch it before the first write.
    ASSERT_TRUE(PlatformMakeFolders(dir + "data/log", 0750));
    int rc = InChild([&] {
        int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (in < 0 || inotify_add_watch(in, (dir + "data/log").c_str(), IN_MODIFY) < 0)
            return 2;
        auto size = [&] {
            struct stat st;
            return stat(file.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
        };
        // Waits for the writer's next append (a change of the file's size).
        auto grown = [&](size_t from) {
            // Waits up to 300 polls of 100 ms each for the size to differ from `from`. Queued
            // inotify events are drained after each poll. The size is returned either way.
            for (int i = 0; i < 300 && size() == from; ++i) {
                pollfd p{in, POLLIN, 0};
                poll(&p, 1, 100);
                char buf[4096];
                while (read(in, buf, sizeof buf) > 0) {
                }
            }
            return size();
        };
        // A loaded machine may stretch the gap past the writer's pause: such a round
        // proves nothing and is run again.
        for (int round = 0; round < 5; ++round) {
            size_t before = size();
            auto t0 = std::chrono::steady_clock::now();
            BinLogEvent(BINLOG_SERVER_STARTED);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            BinLogEvent(BINLOG_SERVER_STOPPED);
            auto gap = std::chrono::steady_clock::now() - t0;
            size_t first = grown(before);
            // Events under 90 ms apart must arrive in a single append, so the first growth is 24
            // bytes. Growth of 12 means separate appends and returns 3.
            if (gap < std::chrono::milliseconds(90))
                return first == before + 24 ? 0 : 3;
            // After a slow round, this waits until both entries have landed so that the next
            // round's starting size is settled.
            for (int i = 0; i < 3 && size() < before + 24; ++i)
                grown(size());
        }
        // 4 means no round was fast enough; the parent skips the test rather than failing it.
        return 4;
    });
    if (rc == 4)
        GTEST_SKIP() << "every round took longer than the writer's pause";
    ASSERT_EQ(rc, 0);
    auto entries = Parse(ReadFile(file));
    ASSERT_GE(entries.size(), 2u);
    // The last two entries come from the round that passed.
    EXPECT_EQ(entries[entries.size() - 2].code, 1u);
    EXPECT_EQ(entries.back().code, 2u);
}
