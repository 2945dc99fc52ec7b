// Log lines, folders, rotation and the silencing lock. Everything that depends on a
// process's first line runs in a forked child, so each case starts from a fresh state.
#include "eventlog.h"
#include "log.h"
#include "platform.h"
#include "profile.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testenv::ReadFile;
using testenv::WriteFile;

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Runs fn in a child process; the child's exit code is fn's result (0 = fine).
int InChild(const std::function<int()>& fn)
{
    // Flushes every stdio stream before forking, so text still buffered in the parent is not
    // written a second time by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 1;
        rc = fn();
        // _exit ends the child without running atexit handlers or static destructors.
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that does not exit normally, for example one killed by a signal, reports 100, which
    // no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

time_t FixedClock()
{
    return 1490018700;  // 2017-03-20 14:05 UTC
}

std::string ArchiveName(const std::string& path)
{
    // Mirrors the rotation archive name: the log path plus the fixed clock's local year, month,
    // day, hour and minute. Two rotations within one minute therefore want the same name.
    time_t t = FixedClock();
    struct tm tm;
    localtime_r(&t, &tm);
    char name[4200];
    snprintf(name, sizeof name, "%s.%04d_%02d_%02d_%02d_%02d.zip", path.c_str(), tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min);
    return name;
}

// Each test works in its own data, temp and profile folders.
class LogTest : public ::testing::Test {
protected:
    std::string dir;
    std::string logPath;  // where mode 1 puts the program's log
    std::string profile;

    // Redirects the data, temp and user folders into a fresh directory and points the profile
    // there. Mode-1 logs then land under data/log, and profile reads and writes stay inside the
    // test folder.
    void SetUp() override
    {
        dir = testenv::MakeTempDir("log");
        ASSERT_FALSE(dir.empty());
        testenv::UseFolders(dir + "data", dir + "tmp", dir + "user");
        logPath = dir + "data/log/" + PlatformProgramName() + ".log";
        profile = dir + "orva.obp";
        ProfileSetFileName(profile.c_str());
        // The fixed clock makes line stamps and archive names predictable.
        LogSetClock(FixedClock);
    }

    void TearDown() override
    {
        if (!testenv::RemoveTree(dir))
            ADD_FAILURE() << dir;
    }
};

// Matches one log line: a bracketed day.month.year hours:minutes:seconds stamp, a space, and the
// message captured as group 1.
const std::regex LinePattern(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] (.*))");

// Splits a log text into messages. A line without the stamp is kept with a MALFORMED: prefix, so
// counts and comparisons expose it rather than dropping it.
std::vector<std::string> Messages(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        std::smatch m;
        if (std::regex_match(line, m, LinePattern))
            out.push_back(m[1]);
        else
            out.push_back("MALFORMED:" + line);
    }
    return out;
}

}  // namespace

TEST_F(LogTest, LineFormatCutAndControlCharacters)
{
    // 223 characters pass whole; anything longer is cut to 219 and gets " ..." appended, again
    // giving 223. Tab, CR and LF each become a space, so "\r\n" turns into two spaces, while UTF-8
    // bytes stay as they are.
    std::string s223(223, 'a'), s224(224, 'b'), s300(300, 'c');
    struct Case {
        std::string in, want;
    } cases[] = {
        {s223, s223},
        {s224, std::string(219, 'b') + " ..."},
        {s300, std::string(219, 'c') + " ..."},
        {"tab\there\r\nnext line", "tab here  next line"},
        {"umlaut \xc3\xa4 kept", "umlaut \xc3\xa4 kept"},
    };
    int rc = InChild([&] {
        for (auto& c : cases)
            LogPrintf("%s", c.in.c_str());
        LogPrintf("error: %d of %s", 3, "x");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // Read only after the child has exited, so the file holds all six lines.
    std::string text = ReadFile(logPath);
    EXPECT_EQ(text.find('\r'), std::string::npos) << "lines end in LF only";
    auto msgs = Messages(text);
    ASSERT_EQ(msgs.size(), 6u) << text;
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(msgs[i], cases[i].want) << "case " << i;
    EXPECT_EQ(msgs[5], "error: 3 of x");

    time_t t = FixedClock();
    struct tm tm;
    localtime_r(&t, &tm);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "[%02d.%02d.%04d %02d:%02d:%02d] ", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The first line must start with the fixed clock's local time in exactly this layout.
    EXPECT_EQ(text.compare(0, strlen(stamp), stamp), 0) << text.substr(0, 40);
    EXPECT_LE(text.find('\n'), 19u + 3 + 223) << "a line is at most 247 bytes with its LF";

    struct stat st;
    ASSERT_EQ(stat(logPath.c_str(), &st), 0);
    // A log file the logger creates gets mode 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogTest, ModesChooseTheFolder)
{
    // LOGMODE_USER writes below the user folder set up in SetUp, and the data-folder log must then
    // stay absent.
    std::string userLog = dir + "user/orvabox/log/" + PlatformProgramName() + ".log";
    ASSERT_EQ(InChild([] {
                  LogSetMode(LOGMODE_USER);
                  LogPrintf("user mode");
                  return 0;
              }),
              0);
    EXPECT_NE(ReadFile(userLog).find("user mode"), std::string::npos);
    EXPECT_FALSE(Exists(logPath));

    // With no mode set, the child writes to logPath.
    ASSERT_EQ(InChild([] {
                  LogPrintf("common mode");
                  return 0;
              }),
              0);
    EXPECT_NE(ReadFile(logPath).find("common mode"), std::string::npos);

    // Mode 3 writes beside the program itself.
    std::string progLog = PlatformProgramFolder() + PlatformProgramName() + ".log";
    // Removed before and after because this file lies outside the test folder and would otherwise
    // carry over between runs.
    unlink(progLog.c_str());
    ASSERT_EQ(InChild([] {
                  LogSetMode(LOGMODE_PROGRAM);
                  char buf[4096];
                  // LogDir must report exactly the program folder, including its trailing
                  // separator, or the child exits with 2.
                  LogDir(buf, sizeof buf);
                  if (PlatformProgramFolder() != buf)
                      return 2;
                  LogPrintf("program mode");
                  return 0;
              }),
              0);
    EXPECT_NE(ReadFile(progLog).find("program mode"), std::string::npos);
    unlink(progLog.c_str());

    char buf[4096];
    // In the parent, which never set a mode, LogFilePath joins the name to the data folder's log
    // subfolder.
    LogFilePath(buf, sizeof buf, "mwtp.log");
    EXPECT_EQ(std::string(buf), dir + "data/log/mwtp.log");
}

TEST_F(LogTest, RotationThresholds)
{
    std::string path = dir + "x.log";
    struct Case {
        const char* limit;  // nullptr: key missing
        size_t size;
        int rotated;
    } cases[] = {
        {nullptr, 2097152, 0}, {nullptr, 2097153, 1}, {"0", 2097152, 0}, {"0", 2097153, 1},
        {"-1", 5000000, 0},    {"1000", 1000, 0},     {"1000", 1001, 1},
    };
    // Each case starts without a profile, so a missing key really is missing. A missing key or 0
    // uses 2097152 bytes, -1 turns rotation off, and a file rotates only when larger than the
    // limit: 1000 bytes stay under a 1000 limit, 1001 rotate.
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.limit ? c.limit : "(missing)") + " / " + std::to_string(c.size));
        unlink(profile.c_str());
        if (c.limit)
            ProfileWriteString("main", "maxlogfilesize", c.limit);
        WriteFile(path, std::string(c.size, 'x'));
        std::string archive = ArchiveName(path);
        unlink(archive.c_str());
        // LogRotate returns 1 after moving the file into the archive, so the log is gone exactly
        // when the archive exists.
        EXPECT_EQ(LogRotate(path.c_str()), c.rotated);
        EXPECT_EQ(Exists(path), !c.rotated);
        EXPECT_EQ(Exists(archive), c.rotated == 1);
        unlink(archive.c_str());
    }
    // The reading accessor left the key in the profile.
    unlink(profile.c_str());
    WriteFile(path, "short");
    // The call reads the limit even though the file is far below it.
    LogRotate(path.c_str());
    EXPECT_NE(ReadFile(profile).find("maxlogfilesize="), std::string::npos);
}

TEST_F(LogTest, RotationArchiveIsValidAndNameIsTakenOncePerMinute)
{
    std::string path = dir + "orva.log";
    // A null section writes the same key the error message further down calls main.maxlogfilesize.
    ProfileWriteString(nullptr, "maxlogfilesize", "1000");
    std::string content;
    for (int i = 0; i < 100; ++i)
        content += "[20.03.2017 14:05:00] line " + std::to_string(i) + "\n";
    WriteFile(path, content);
    ASSERT_EQ(LogRotate(path.c_str()), 1);
    std::string archive = ArchiveName(path);
    ASSERT_TRUE(Exists(archive));
    // unzip -t checks every entry's CRC and deflate stream, so a wrong checksum or broken data
    // fails here.
    EXPECT_EQ(system(("unzip -tq '" + archive + "' >/dev/null").c_str()), 0);
    // One entry, under the bare file name, holding the old log exactly.
    std::string listed = dir + "list.txt";
    ASSERT_EQ(system(("unzip -Z1 '" + archive + "' > '" + listed + "'").c_str()), 0);
    EXPECT_EQ(ReadFile(listed), "orva.log\n");
    ASSERT_EQ(system(("unzip -p '" + archive + "' orva.log > '" + dir + "out.txt'").c_str()), 0);
    EXPECT_EQ(ReadFile(dir + "out.txt"), content);
    ASSERT_EQ(system(("unzip -v '" + archive + "' > '" + listed + "'").c_str()), 0);
    EXPECT_NE(ReadFile(listed).find("Defl:X"), std::string::npos) << "deflate at level 9";

    // Within the same minute the name is taken: the grown log stays as it is.
    WriteFile(path, content);
    // This minute's archive already exists, so LogRotate returns 0 and leaves the log untouched
    // rather than replacing the archive.
    EXPECT_EQ(LogRotate(path.c_str()), 0);
    EXPECT_EQ(ReadFile(path), content);
    // No temporary file named after the log with .rotating. and the process ID may remain after
    // the refused rotation.
    EXPECT_FALSE(Exists(path + ".rotating." + std::to_string(getpid())));
}

TEST_F(LogTest, FirstLineRotatesAndProfileErrorsDuringSetupAreWritten)
{
    PlatformMakeFolders(dir + "data/log", 0700);
    // A 1501-byte log exceeds the 1000-byte limit, so the next process's first line must rotate it
    // before writing.
    WriteFile(logPath, std::string(1500, 'o') + "\n");
    ProfileWriteString(nullptr, "maxlogfilesize", "1000");
    ASSERT_EQ(InChild([] {
                  LogPrintf("-- first line after rotation");
                  return 0;
              }),
              0);
    EXPECT_TRUE(Exists(ArchiveName(logPath)));
    auto msgs = Messages(ReadFile(logPath));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "-- first line after rotation");

    // A malformed limit is reported from inside the first-line set-up without deadlock.
    unlink(logPath.c_str());
    // The limit is read during the first line's set-up. A non-number must be logged as an error
    // line ahead of the message that triggered the set-up.
    ProfileWriteString(nullptr, "maxlogfilesize", "abc");
    ASSERT_EQ(InChild([] {
                  LogPrintf("second program");
                  return 0;
              }),
              0);
    msgs = Messages(ReadFile(logPath));
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "error: config: main.maxlogfilesize is not a number");
    EXPECT_EQ(msgs[1], "second program");
}

TEST_F(LogTest, ConcurrentFirstLinesFromManyThreads)
{
    // 8 threads with 50 lines each race for the first line's set-up. Exactly 400 well-formed lines
    // show that no line was lost, doubled or interleaved.
    ASSERT_EQ(InChild([] {
                  std::vector<std::thread> threads;
                  for (int t = 0; t < 8; ++t)
                      threads.emplace_back([t] {
                          for (int i = 0; i < 50; ++i)
                              LogPrintf("thread %d line %d", t, i);
                      });
                  for (auto& th : threads)
                      th.join();
                  return 0;
              }),
              0);
    auto msgs = Messages(ReadFile(logPath));
    ASSERT_EQ(msgs.size(), 400u);
    for (auto& m : msgs)
        EXPECT_EQ(m.rfind("thread ", 0), 0u) << m;
}

TEST_F(LogTest, NoLogLockSilencesProgramsStartingMeanwhile)
{
    // The holder signals on fromHolder once its mode is off, then waits on toHolder for permission
    // to finish.
    int toHolder[2], fromHolder[2];
    ASSERT_EQ(pipe(toHolder), 0);
    ASSERT_EQ(pipe(fromHolder), 0);
    fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
        // Switching logging off holds the lock that silences programs starting meanwhile; this
        // child keeps it until told to go.
        LogSetMode(LOGMODE_OFF);
        char c = 'r';
        if (write(fromHolder[1], &c, 1) != 1 || read(toHolder[0], &c, 1) != 1)
            _exit(1);
        LogPrintf("holder is silent");
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(fromHolder[0], &c, 1), 1);

    // These pipes pace the second child: it reports after its first line and waits until the
    // holder has exited.
    int syncPipe[2], quietReady[2];
    ASSERT_EQ(pipe(syncPipe), 0);
    ASSERT_EQ(pipe(quietReady), 0);
    pid_t quiet = fork();
    if (quiet == 0) {
        // This first line runs while the lock is held, so the process turns silent.
        LogPrintf("must not appear");
        char x = 'w';
        if (write(quietReady[1], &x, 1) != 1 || read(syncPipe[0], &x, 1) != 1)  // until the holder has gone
            _exit(1);
        LogPrintf("must not appear either");
        // Exit status 0 only if the process is still silent after the holder ended, so the choice
        // made at the first line lasts for the whole process.
        _exit(LogGetMode() == LOGMODE_OFF ? 0 : 2);
    }
    // The quiet program writes its first line while the lock is held.
    ASSERT_EQ(read(quietReady[0], &c, 1), 1);
    c = 'q';
    ASSERT_EQ(write(toHolder[1], &c, 1), 1);
    int status;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Sent only after the holder has been reaped, so the quiet child's second line runs with no
    // lock held.
    ASSERT_EQ(write(syncPipe[1], &c, 1), 1);
    waitpid(quiet, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Neither child wrote anything, so the log file was never created.
    EXPECT_FALSE(Exists(logPath));

    // With the holder gone a new program logs again.
    ASSERT_EQ(InChild([] {
                  LogPrintf("audible");
                  return 0;
              }),
              0);
    EXPECT_NE(ReadFile(logPath).find("audible"), std::string::npos);
    for (int fd : {toHolder[0], toHolder[1], fromHolder[0], fromHolder[1], syncPipe[0], syncPipe[1], quietReady[0],
                   quietReady[1]})
        close(fd);
}

// Another program probing the lock at our first line holds it exclusively for a
// moment; that must not be taken for a silenced session.
TEST_F(LogTest, AnotherProgramsProbeDoesNotSilence)
{
    ASSERT_EQ(InChild([] {
                  std::string lock = PlatformTempFolder() + "MutexNoLog";
                  // Takes the same lock file exclusively, as another program probing it would. A
                  // second thread releases it 10 ms later while the first line is being set up.
                  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                  if (fd < 0 || flock(fd, LOCK_EX) != 0)
                      return 2;
                  std::thread probe([fd] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                      flock(fd, LOCK_UN);
                  });
                  LogPrintf("audible despite the probe");
                  probe.join();
                  close(fd);
                  // Exit 3 would mean the brief exclusive hold was taken for a silenced session.
                  return LogGetMode() == LOGMODE_OFF ? 3 : 0;
              }),
              0);
    EXPECT_NE(ReadFile(logPath).find("audible despite the probe"), std::string::npos);
}

namespace {
// A datagram socket standing in for the system log.
struct FakeSyslog {
    int fd = -1;
    std::string path;
    explicit FakeSyslog(const std::string& p) : path(p)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
        // A socket file left at the path would make bind fail, so it is removed first.
        unlink(p.c_str());
        if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~FakeSyslog()
    {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
    // Reads without blocking until the queue is empty, one string per datagram; a datagram longer
    // than 4096 bytes comes back cut.
    std::vector<std::string> Drain()
    {
        std::vector<std::string> out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.emplace_back(buf, (size_t)n);
        }
        return out;
    }
};
}  // namespace

TEST_F(LogTest, WriteErrorsReportedOncePerCode)
{
    FakeSyslog sys(dir + "syslog.sock");
    ASSERT_GE(sys.fd, 0);
    ASSERT_EQ(InChild([&] {
                  SystemEventSetSocket(sys.path.c_str());
                  // Three reports for 13, 13, 28, 28, 13 mean a code repeated right after itself
                  // is left out, while 13 following 28 is reported anew.
                  for (uint32_t code : {13u, 13u, 28u, 28u, 13u})
                      LogWriteError(code);
                  return 0;
              }),
              0);
    auto got = sys.Drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("(13) Permission denied"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("(28) "), std::string::npos) << got[1];
    // daemon facility (3 << 3) with error priority (3), our ident, category and event.
    EXPECT_EQ(got[0].rfind("<27>", 0), 0u) << got[0];
    EXPECT_NE(got[0].find(" ORVABOX["), std::string::npos);
    EXPECT_NE(got[0].find("[Generic] event 1013: Error writing logfile:"), std::string::npos) << got[0];
    // Each report is one datagram without a line feed.
    EXPECT_EQ(got[0].find('\n'), std::string::npos);

    // A real failure: the log file's name is taken by a folder.
    PlatformMakeFolders(logPath, 0700);
    ASSERT_EQ(InChild([&] {
                  SystemEventSetSocket(sys.path.c_str());
                  LogPrintf("lost one");
                  LogPrintf("lost two");
                  return 0;
              }),
              0);
    got = sys.Drain();
    ASSERT_EQ(got.size(), 1u);
    // Two failed lines with the same code give one report.
    EXPECT_NE(got[0].find("(21) Is a directory"), std::string::npos) << got[0];
}

TEST_F(LogTest, EchoToStandardError)
{
    std::string errFile = dir + "stderr.txt";
    ASSERT_EQ(InChild([&] {
                  // stderr is redirected into a file before the first line, so the echo can be
                  // compared byte for byte.
                  if (!freopen(errFile.c_str(), "w", stderr))
                      return 3;
                  LogPrintf("echoed line");
                  return 0;
              }),
              0);
    std::string echoed = ReadFile(errFile);
    EXPECT_NE(echoed.find("] echoed line\n"), std::string::npos) << echoed;
    // The echo carries the same stamp and layout as the file, not just the message.
    EXPECT_EQ(echoed, ReadFile(logPath));
}

TEST_F(LogTest, EventReportsAndTheirMessageTable)
{
    char buf[256];
    // The insertion string is appended to the message text as given; a null one shows as a
    // question mark.
    EXPECT_STREQ(EventMessageFormat(buf, sizeof buf, EVMSG_SERVER_STARTED, " version 3.15", EVLANG_ENGLISH),
                 "The ORVA server was started: version 3.15");
    EXPECT_STREQ(EventMessageFormat(buf, sizeof buf, EVMSG_LOG_WRITE_ERROR, nullptr, EVLANG_GERMAN),
                 "Fehler beim Schreiben der Logdatei:?");
    EXPECT_STREQ(EventMessageText(EVMSG_WATCH_STOPPED, EVLANG_GERMAN), "Der Dienst ORVAWatch wurde beendet.");
    // Unknown message IDs and categories give nullptr rather than a fallback text.
    EXPECT_EQ(EventMessageText(0x400203FF, EVLANG_ENGLISH), nullptr);
    EXPECT_STREQ(EventCategoryName(EVCAT_GENERIC, EVLANG_GERMAN), "Allgemein");
    EXPECT_EQ(EventCategoryName(5, EVLANG_ENGLISH), nullptr);
    // Bits 16 to 29 of each ID hold the facility, which must be 2 in every table entry.
    for (size_t i = 0; i < EventMessageCount; ++i)
        EXPECT_EQ((EventMessageTable[i].id >> 16) & 0x3FFF, 2u) << "facility 2";

    FakeSyslog sys(dir + "syslog.sock");
    ASSERT_EQ(InChild([&] {
                  SystemEventSetSocket(sys.path.c_str());
                  // Returns 1 when the datagram was sent.
                  int ok = SystemEventReport(EVENTLOG_INFORMATION_TYPE, EVCAT_WATCH, EVMSG_WATCH_STARTED, nullptr);
                  // Without a system log the caller gets 0 and the log one line, however often.
                  SystemEventSetSocket((dir + "no-such-socket").c_str());
                  int bad1 = SystemEventReport(EVENTLOG_WARNING_TYPE, EVCAT_CLIENT, EVMSG_LOGIN_FAILED, "x");
                  int bad2 = SystemEventReport(EVENTLOG_WARNING_TYPE, EVCAT_CLIENT, EVMSG_LOGIN_FAILED, "x");
                  return ok == 1 && bad1 == 0 && bad2 == 0 ? 0 : 1;
              }),
              0);
    auto got = sys.Drain();
    ASSERT_EQ(got.size(), 1u);
    // Information is priority 6, which with the daemon facility's 24 gives the prefix <30>.
    EXPECT_EQ(got[0].rfind("<30>", 0), 0u) << got[0];  // daemon, information
    EXPECT_NE(got[0].find("[Watch] event 1000: The ORVAWatch service was started."), std::string::npos) << got[0];
    auto msgs = Messages(ReadFile(logPath));
    ASSERT_EQ(msgs.size(), 1u);
    // The note names the missing socket's path and is written once despite two failed reports.
    EXPECT_EQ(msgs[0], "note: no system log at " + dir + "no-such-socket: its events are left out");
}

// The file stays open between lines; a file moved aside (a rotation, also by another
// program) or deleted gets no more lines: the next line starts a new file.
TEST_F(LogTest, LinesGoToTheFileThatHasTheNameNow)
{
    std::string aside = logPath + ".aside";
    ASSERT_EQ(InChild([&] {
                  // After the rename, the open file is the .aside one, and "second" must not reach
                  // it.
                  LogPrintf("first");
                  if (rename(logPath.c_str(), aside.c_str()) != 0)
                      return 3;
                  LogPrintf("second");
                  // The unlink succeeding shows that "second" started a new file under the name.
                  if (unlink(logPath.c_str()) != 0)
                      return 4;
                  // "third" and "fourth" again find the name gone and start another file. The
                  // rename below replaces that file, so only "fifth" remains under the name.
                  LogPrintf("third");
                  LogPrintf("fourth");
                  // Another file renamed onto the name takes the next line.
                  std::string other = logPath + ".new";
                  if (FILE* f = fopen(other.c_str(), "w"))
                      fclose(f);
                  if (rename(other.c_str(), logPath.c_str()) != 0)
                      return 5;
                  LogPrintf("fifth");
                  return 0;
              }),
              0);
    EXPECT_EQ(Messages(ReadFile(aside)), std::vector<std::string>({"first"}));
    EXPECT_EQ(Messages(ReadFile(logPath)), std::vector<std::string>({"fifth"}));
}

// Lines of many threads reach the file whole, once and in each thread's order, within
// a moment and without a flush; a file moved aside (a rotation) keeps what it had and
// the next lines start a new one.
TEST_F(LogTest, BatchLinesOfManyThreadsAndAMovedFile)
{
    std::string path = dir + "batch.log";
    // The batch takes the mode for files it creates; queued lines may be written after the call
    // returns.
    LogBatch* batch = LogBatchNew(0640);
    const int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; i++) {
                char line[64];
                int n = snprintf(line, sizeof line, "t%d/%05d\n", t, i);
                LogBatchLine(batch, path.c_str(), line, (size_t)n);
            }
        });
    for (std::thread& t : threads)
        t.join();
    // Polls until all 8000 lines have arrived, since no flush is called.
    ASSERT_TRUE(testenv::Eventually([&] { return testenv::CountOf(ReadFile(path), "\n") == kThreads * kLines; }))
        << testenv::CountOf(ReadFile(path), "\n");
    std::string log = ReadFile(path);
    int next[kThreads] = {};
    size_t lines = 0;
    for (size_t at = 0; at < log.size(); lines++) {
        size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = log.substr(at, end - at);
        at = end + 1;
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "t%d/%d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Each thread's numbers must follow one another with no gap or repeat, showing lines
        // arrive whole, once and in order.
        EXPECT_EQ(i, next[t]) << line;
        next[t] = i + 1;
    }
    EXPECT_EQ(lines, (size_t)(kThreads * kLines));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put straight back; the file's
    // mode is 0640 less that mask.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);

    std::string moved = path + ".1";
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    LogBatchLine(batch, path.c_str(), "after the move\n", 15);
    LogBatchFlush(batch);
    // The moved file keeps exactly the earlier lines; nothing was written to it after the rename.
    EXPECT_EQ(ReadFile(moved), log);
    EXPECT_EQ(ReadFile(path), "after the move\n");
}

// A flush returns with every line before it in its file; lines for another file (the
// log folder changed) neither take the waiting lines along nor go before them.
TEST_F(LogTest, BatchFlushAndPathChange)
{
    std::string a = dir + "a.log", b = dir + "b.log";
    LogBatch* batch = LogBatchNew(0640);
    LogBatchLine(batch, a.c_str(), "a1\n", 3);
    LogBatchLine(batch, a.c_str(), "a2\n", 3);
    LogBatchLine(batch, b.c_str(), "b1\n", 3);
    // Queuing a line for another path first writes out the lines waiting for the old one, so each
    // file's lines keep their order.
    EXPECT_EQ(ReadFile(a), "a1\na2\n");  // written before b's first line is queued
    LogBatchLine(batch, a.c_str(), "a3\n", 3);
    LogBatchFlush(batch);
    EXPECT_EQ(ReadFile(a), "a1\na2\na3\n");
    EXPECT_EQ(ReadFile(b), "b1\n");
}

// Lines still waiting when the process exits are written then; a forked child that
// exits does not write its copy of them again.
TEST_F(LogTest, BatchLinesWaitingAtExit)
{
    std::string path = dir + "exit.log";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        LogBatch* batch = LogBatchNew(0640);
        LogBatchLine(batch, path.c_str(), "waiting\n", 8);
        pid_t child = fork();
        // exit runs the grandchild's exit handlers on its copy of the waiting line.
        if (child == 0)
            exit(0);
        int status = 0;
        waitpid(child, &status, 0);
        // exit, not _exit, so this process's exit handlers write the waiting line.
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Exactly one copy shows the grandchild wrote nothing.
    EXPECT_EQ(ReadFile(path), "waiting\n");
}

// The program's log stays open while the process exits: a thread that logs while the
// exit handlers run never writes into a file another thread opened meanwhile on a
// descriptor number the log had.
TEST_F(LogTest, NoLineReachesAReusedDescriptorAtExit)
{
    const char* kLine = "line logged while the process exits";
    // Repeated ten times because the reuse of a descriptor number depends on thread timing.
    for (int run = 0; run < 10; run++) {
        std::string victim = dir + "victim" + std::to_string(run);
        // The first callback opens the program log; the second logs while the process exits and
        // another thread opens the victim file.
        bool ended = testenv::ExitsWhileAnotherThreadOpens(
            victim, [] { LogPrintf("start"); }, // opens the kept descriptor
            [&] { LogPrintf("%s", kLine); });
        ASSERT_TRUE(ended) << "the exit of run " << run << " hung";
        EXPECT_EQ(ReadFile(victim).find(kLine), std::string::npos) << "run " << run;
        // The line must still reach the real log, so it is neither dropped nor misdirected.
        EXPECT_NE(ReadFile(logPath).find(kLine), std::string::npos);
    }
}
