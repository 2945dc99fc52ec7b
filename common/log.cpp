#include "log.h"

#include "binlog.h"
#include "eventlog.h"
#include "platform.h"
#include "process.h"
#include "profile.h"
#include "strutil.h"
#include "trackedlock.h"
#include "ziparchive.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

static std::atomic<int> g_mode{LOGMODE_COMMON};
static std::atomic<bool> g_ready{false};   // first-line set-up done
static bool g_silenced = false;            // "MutexNoLog" was held at our first line
static bool g_echo = false;
static char g_path[4096];
static std::mutex g_setupMutex;
static TrackedLock g_lock = TRACKED_LOCK_INITIALIZER;
static int g_noLogFd = -1;
static std::mutex g_noLogMutex;
static std::atomic<uint64_t> g_lastError{~0ull};  // none yet
static std::atomic<time_t (*)()> g_clock{nullptr};

// Set while this thread runs the first-line set-up (whose profile read may log) or
// waits for the log lock (whose time-out warnings come back through LogPrintf).
static thread_local bool t_inSetup = false;
static thread_local bool t_waitingForLock = false;

static time_t LogNow()
{
    time_t (*fn)() = g_clock.load();
    return fn ? fn() : time(nullptr);
}

void LogSetClock(time_t (*now)())
{
    g_clock.store(now);
}

static std::string NoLogLockPath()
{
    std::string dir = PlatformTempFolder();
    return dir.empty() ? std::string() : dir + "MutexNoLog";
}

// The lock is held shared by every process that silenced logging; one that can take
// it exclusively finds nobody holding it. Another program probing at the same moment
// holds it exclusively for a few microseconds only, so a refusal is believed only when
// it lasts: otherwise two programs starting together could silence each other for good.
static bool NoLogHeld()
{
    std::string path = NoLogLockPath();
    if (path.empty())
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool held = false;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            held = false;
            break;
        }
        held = errno == EWOULDBLOCK;
        if (!held && errno != EINTR)
            break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= 100)
            break;
        usleep(1000);
    }
    close(fd);
    return held;
}

void LogSetMode(int mode)
{
    g_mode.store(mode);
    if (mode != LOGMODE_OFF)
        return;
    std::lock_guard<std::mutex> guard(g_noLogMutex);
    if (g_noLogFd >= 0)
        return;
    std::string path = NoLogLockPath();
    if (path.empty())
        return;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_SH) != 0) {
        close(fd);
        return;
    }
    g_noLogFd = fd;  // kept until the process ends
}

int LogGetMode()
{
    return g_silenced ? LOGMODE_OFF : g_mode.load();
}

char* LogDir(char* buf, size_t size)
{
    return LogDirOfMode(g_mode.load(), buf, size);
}

char* LogDirOfMode(int mode, char* buf, size_t size)
{
    std::string dir;
    if (mode == LOGMODE_PROGRAM) {
        dir = PlatformProgramFolder();
    } else {
        char data[4096];
        unsigned folderMode = mode == LOGMODE_USER ? 0700 : 0770;
        if (AppDataFolder(data, sizeof data, mode) && PlatformMakeFolders(std::string(data) + "log", folderMode))
            dir = std::string(data) + "log/";
        else if (PlatformMakeFolders(PlatformProgramFolder() + "log", 0770))
            dir = PlatformProgramFolder() + "log/";
        else
            dir = PlatformTempFolder();
    }
    StrCopy(buf, dir.c_str(), size);
    return buf;
}

char* LogFilePath(char* buf, size_t size, const char* name)
{
    char dir[4096];
    LogDir(dir, sizeof dir);
    std::string path = dir;
    if (name) {
        path += name;
    } else {
        std::string prog = PlatformProgramName();
        size_t dot = prog.rfind('.');
        if (dot != std::string::npos && dot > 0)
            prog.resize(dot);
        path += prog + ".log";
    }
    StrCopy(buf, path.c_str(), size);
    return buf;
}

// Runs once per process before the first line; false when logging stays off for good.
static bool LogSetup()
{
    std::lock_guard<std::mutex> guard(g_setupMutex);
    if (g_ready.load(std::memory_order_acquire))
        return !g_silenced;
    if (NoLogHeld()) {
        g_silenced = true;
        g_mode.store(LOGMODE_OFF);
        g_ready.store(true, std::memory_order_release);
        return false;
    }
    LogFilePath(g_path, sizeof g_path, nullptr);
    g_echo = fcntl(STDOUT_FILENO, F_GETFD) != -1;
    t_inSetup = true;
    LogRotate(g_path);
    t_inSetup = false;
    g_ready.store(true, std::memory_order_release);
    return true;
}

// The kept files' watches, one inotify descriptor per process. The event is queued by
// the rename or unlink itself, before it returns, so a line written after a rotation
// never reaches the file moved aside: as exact as looking the name up for each line,
// at the cost of one read that finds nothing.
namespace {
struct KeptWatch {
    int wd;
    int users;
    uint64_t events; // moves, deletions and link-count changes seen for this watch
};
struct KeptWatches {
    std::mutex mu;
    int fd = -2; // -2 not tried yet, -1 unavailable
    std::vector<KeptWatch> list;
    uint64_t overflows = 0; // lost events: every file counts as changed
};
KeptWatches* g_watches;

// A forked child would read the parent's events off the shared descriptor: it starts
// over with its own, and its kept files open again at their next line.
void WatchesForked()
{
    if (g_watches && g_watches->fd >= 0)
        close(g_watches->fd);
    g_watches = new KeptWatches; // the old one may be mid-change in another thread: left
}

// Never destroyed: kept files of other modules may close after this module's statics.
KeptWatches& Watches()
{
    static bool once = [] {
        g_watches = new KeptWatches;
        pthread_atfork(nullptr, nullptr, WatchesForked);
        return true;
    }();
    (void)once;
    return *g_watches;
}

void DrainLocked(KeptWatches& w)
{
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(w.fd, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n;) {
            const struct inotify_event* e = (const struct inotify_event*)(buf + at);
            if (e->mask & IN_Q_OVERFLOW)
                w.overflows++;
            for (KeptWatch& k : w.list)
                if (k.wd == e->wd)
                    k.events++;
            at += (ssize_t)sizeof(struct inotify_event) + e->len;
        }
    }
}

KeptWatch* FindLocked(KeptWatches& w, int wd)
{
    for (KeptWatch& k : w.list)
        if (k.wd == wd)
            return &k;
    return nullptr;
}

// Whether the kept file was moved, deleted or relinked since it was opened.
bool WatchFired(const KeptLogFile* kept)
{
    KeptWatches& w = Watches();
    std::lock_guard<std::mutex> g(w.mu);
    DrainLocked(w);
    KeptWatch* k = FindLocked(w, kept->watch);
    return !k || k->events + w.overflows != kept->events;
}

void Unwatch(KeptLogFile* kept)
{
    if (kept->watch < 0)
        return;
    KeptWatches& w = Watches();
    std::lock_guard<std::mutex> g(w.mu);
    for (size_t i = 0; i < w.list.size(); ++i) {
        if (w.list[i].wd != kept->watch)
            continue;
        if (--w.list[i].users == 0) {
            inotify_rm_watch(w.fd, w.list[i].wd);
            w.list.erase(w.list.begin() + (long)i);
        }
        break;
    }
    kept->watch = -1;
}

// Watches the file kept->fd has open under path; without a watch the name is stat'ed
// for every line instead.
void Watch(KeptLogFile* kept, const char* path)
{
    KeptWatches& w = Watches();
    std::lock_guard<std::mutex> g(w.mu);
    if (w.fd == -2)
        w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0)
        return;
    int wd = inotify_add_watch(w.fd, path, IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB);
    if (wd < 0)
        return;
    DrainLocked(w);
    KeptWatch* k = FindLocked(w, wd);
    if (!k) {
        w.list.push_back(KeptWatch{wd, 0, 0});
        k = &w.list.back();
    }
    k->users++;
    kept->watch = wd;
    kept->events = k->events + w.overflows;
    // The name may have changed between the open and the watch: then the watch is on
    // another file, and the next line opens again.
    struct stat st;
    if (stat(path, &st) != 0 || st.st_dev != kept->dev || st.st_ino != kept->ino)
        kept->events--;
}
} // namespace

KeptLogFile::~KeptLogFile()
{
    Unwatch(this);
    if (fd >= 0)
        close(fd);
}

int KeptLogFileFd(KeptLogFile* kept, const char* path, unsigned mode)
{
    if (kept->fd >= 0 && kept->path == path) {
        if (kept->watch >= 0) {
            if (!WatchFired(kept))
                return kept->fd;
        } else {
            struct stat st;
            if (stat(path, &st) == 0 && st.st_dev == kept->dev && st.st_ino == kept->ino)
                return kept->fd;
        }
    }
    Unwatch(kept);
    if (kept->fd >= 0)
        close(kept->fd);
    kept->fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, (mode_t)mode);
    if (kept->fd < 0)
        return -1;
    kept->path = path;
    struct stat st;
    if (fstat(kept->fd, &st) == 0) {
        kept->dev = st.st_dev;
        kept->ino = st.st_ino;
        Watch(kept, path);
    }
    return kept->fd;
}

struct LogBatch {
    std::mutex lock;
    std::condition_variable wake; // the writer waits here for lines or an early batch
    std::mutex writeLock;         // one batch at a time, in the order taken
    std::string pending;          // lines not yet written
    std::string path;             // the file they belong to
    bool writer = false;          // the writer thread runs
    bool urgent = false;          // write without waiting out the delay
    pid_t owner = 0;              // the process whose exit flushes (not a forked child)
    unsigned mode = 0640;
    // Under writeLock: the batch being written, whose room is kept for the next one.
    std::string out;
    std::string outPath;
    KeptLogFile file;
    LogBatch* next = nullptr; // in the list flushed at exit
};

namespace {
// A line waits at most this long before it is written.
const auto kBatchDelay = std::chrono::milliseconds(50);
// A batch this large is written at once; with this much waiting (a stalled disk) a
// thread that queues a line writes itself, so memory stays bounded.
const size_t kBatchSize = 256u << 10;
const size_t kBatchBacklog = 4u << 20;

std::mutex g_batchesMutex;
LogBatch* g_batches; // those with a writer thread

// Takes what is waiting and writes it.
void BatchWrite(LogBatch* b)
{
    std::lock_guard<std::mutex> w(b->writeLock);
    {
        std::lock_guard<std::mutex> g(b->lock);
        b->out.swap(b->pending);
        b->outPath.assign(b->path);
        b->urgent = false;
    }
    if (b->out.empty())
        return;
    int fd = KeptLogFileFd(&b->file, b->outPath.c_str(), b->mode);
    if (fd >= 0)
        PlatformWriteAll(fd, b->out.data(), b->out.size());
    // A backlog's room is given back; a batch's is kept.
    if (b->out.capacity() > 2 * kBatchSize)
        std::string().swap(b->out);
    else
        b->out.clear();
}

void BatchWriter(LogBatch* b)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> g(b->lock);
            b->wake.wait(g, [&] { return !b->pending.empty(); });
            b->wake.wait_for(g, kBatchDelay, [&] { return b->urgent; });
        }
        BatchWrite(b);
    }
}

void BatchesFlushAtExit()
{
    LogBatch* first;
    {
        // Not held over the writes: a batch's first line takes it under the batch's lock.
        std::lock_guard<std::mutex> g(g_batchesMutex);
        first = g_batches;
    }
    // A forked child that exits holds a copy of the parent's lines: they are not its.
    for (LogBatch* b = first; b; b = b->next)
        if (b->owner == getpid())
            BatchWrite(b);
}

// Starts b's writer thread; false when no thread is to be had. b->lock is held.
bool BatchStartWriter(LogBatch* b)
{
    try {
        std::thread(BatchWriter, b).detach();
    } catch (...) {
        return false;
    }
    b->writer = true;
    b->owner = getpid();
    std::lock_guard<std::mutex> g(g_batchesMutex);
    if (!g_batches)
        std::atexit(BatchesFlushAtExit);
    b->next = g_batches;
    g_batches = b;
    return true;
}
} // namespace

LogBatch* LogBatchNew(unsigned mode)
{
    LogBatch* b = new LogBatch;
    b->mode = mode;
    return b;
}

void LogBatchLine(LogBatch* b, const char* path, const char* line, size_t len)
{
    std::unique_lock<std::mutex> g(b->lock);
    // Lines for another file go after those before them.
    while (!b->pending.empty() && b->path != path) {
        g.unlock();
        BatchWrite(b);
        g.lock();
    }
    if (b->path != path)
        b->path = path;
    b->pending.append(line, len);
    if (!b->writer && !BatchStartWriter(b)) {
        g.unlock();
        BatchWrite(b); // no thread to be had: this line is written now
        return;
    }
    size_t size = b->pending.size();
    if (size >= kBatchSize && !b->urgent) {
        b->urgent = true;
        b->wake.notify_one();
    } else if (size == len) {
        b->wake.notify_one(); // the first line of a batch starts the delay
    }
    g.unlock();
    if (size >= kBatchBacklog)
        BatchWrite(b);
}

void LogBatchFlush(LogBatch* b)
{
    BatchWrite(b);
}

// The program's log, written under the log lock. Never destroyed: threads go on logging
// while the exit handlers run, and a descriptor closed then would be reused by the next
// file opened, which would take their lines. The system closes it when the process ends.
// Made at its first use, so that lines logged by other files' static set-up find it.
static KeptLogFile& Kept()
{
    static KeptLogFile* kept = new KeptLogFile;
    return *kept;
}

// kept: the caller holds the log lock.
static void LogWriteLine(const char* line, size_t len, bool kept = false)
{
    int fd = kept ? KeptLogFileFd(&Kept(), g_path, 0640) : open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        LogWriteError((uint32_t)errno);
    } else {
        ssize_t n = write(fd, line, len);
        if (n != (ssize_t)len)
            LogWriteError(n < 0 ? (uint32_t)errno : (uint32_t)ENOSPC);
        if (!kept)
            close(fd);
    }
    if (g_echo) {
        ssize_t ignored = write(STDERR_FILENO, line, len);
        (void)ignored;
    }
}

void LogVPrintf(const char* format, va_list args)
{
    if (g_mode.load(std::memory_order_relaxed) == LOGMODE_OFF || !format)
        return;

    char msg[LOG_MESSAGE_MAX + 1];
    int n = vsnprintf(msg, sizeof msg, format, args);
    if (n < 0)
        msg[0] = 0;
    else if (n > LOG_MESSAGE_MAX)
        memcpy(msg + LOG_MESSAGE_MAX - 4, " ...", 5);
    for (char* p = msg; *p; ++p)
        if ((unsigned char)*p < 32)
            *p = ' ';

    char line[LOG_MESSAGE_MAX + 32];
    int len = LogStampLine(line, sizeof line, LogNow(), msg);
    if (len < 0)
        return;

    if (!g_ready.load(std::memory_order_acquire) && !t_inSetup && !LogSetup())
        return;
    if (g_silenced)
        return;

    if (t_waitingForLock) {
        // A warning about our own wait for the log lock: write it without waiting again.
        LogWriteLine(line, (size_t)len);
        return;
    }
    t_waitingForLock = true;
    int entered = MutexEnter(&g_lock, MUTEX_LIMIT_MS, __FILE__, __LINE__);
    t_waitingForLock = false;
    LogWriteLine(line, (size_t)len, entered != 0);
    if (entered)
        MutexLeave(&g_lock, __FILE__, __LINE__);
}

void LogPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogVPrintf(format, args);
    va_end(args);
}

// Puts a log file that was moved aside for packing back in place, keeping any lines
// that were written to a new file meanwhile.
static void RotateRestore(const std::string& aside, const char* path)
{
    if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) == 0)
        return;
    FILE* in = fopen(path, "rb");
    FILE* out = fopen(aside.c_str(), "ab");
    if (in && out) {
        char buf[16384];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0)
            fwrite(buf, 1, n, out);
    }
    if (in)
        fclose(in);
    if (out && fclose(out) == 0)
        rename(aside.c_str(), path);
}

int LogRotate(const char* path)
{
    if (!path || !*path)
        return 0;
    long long limit = ProfileGetInt(nullptr, "maxlogfilesize");
    if (limit < 0)
        return 0;
    if (limit == 0)
        limit = 2097152;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (long long)st.st_size <= limit)
        return 0;

    time_t now = LogNow();
    struct tm tm;
    localtime_r(&now, &tm);
    char archive[4200];
    snprintf(archive, sizeof archive, "%s.%04d_%02d_%02d_%02d_%02d.zip", path, tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min);
    // Claimed exclusively: a name taken by an earlier (or concurrent) rotation leaves the log as it is.
    ZipHandle* zip = ZipCreate(archive, ZIP_EXCLUSIVE);
    if (!zip)
        return 0;

    // Move the log aside first, so lines written while it is packed go to a new file
    // instead of being deleted with the old one.
    std::string aside = std::string(path) + ".rotating." + std::to_string(getpid());
    if (rename(path, aside.c_str()) != 0) {
        ZipClose(zip);
        unlink(archive);
        return 0;
    }
    const char* slash = strrchr(path, '/');
    int added = ZipAddFileAs(zip, aside.c_str(), slash ? slash + 1 : path);
    int closed = ZipClose(zip);
    if (!added || !closed) {
        unlink(archive);
        RotateRestore(aside, path);
        return 0;
    }
    unlink(aside.c_str());
    return 1;
}

void LogWriteError(uint32_t code)
{
    uint64_t prev = g_lastError.exchange(code);
    if (prev == code)
        return;
    char err[256];
    const char* text = strerror_r((int)code, err, sizeof err);
    char msg[4400];
    snprintf(msg, sizeof msg, "\n'%s'\n(%u) %.255s\n", g_path, code, text ? text : "");
    SystemEventReport(EVENTLOG_ERROR_TYPE, EVCAT_GENERIC, EVMSG_LOG_WRITE_ERROR, msg);
}

void LogFlush()
{
    BinLogFlush();
}

int LogStampLine(char* line, size_t size, time_t now, const char* text)
{
    struct tm t;
    localtime_r(&now, &t);
    int n = snprintf(line, size, "[%02d.%02d.%04d %02d:%02d:%02d] %s\n", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                     t.tm_hour, t.tm_min, t.tm_sec, text ? text : "");
    if (n < 0 || size == 0)
        return -1;
    return n >= (int)size ? (int)size - 1 : n;
}

void LogAppendLine(const char* path, const char* text)
{
    if (!path || !*path)
        return;
    char line[1100];
    int n = LogStampLine(line, sizeof line, time(nullptr), text);
    if (n < 0)
        return;
    FILE* f = fopen(path, "a");
    if (!f)
        return;
    fwrite(line, 1, (size_t)n, f);
    fclose(f);
}
