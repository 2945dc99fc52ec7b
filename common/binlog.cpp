#include "binlog.h"

#include "log.h"
#include "platform.h"
#include "process.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
struct BinLogState {
    std::mutex mutex;
    std::condition_variable queued;  // the queue is no longer empty
    std::deque<std::vector<uint8_t>> queue;
    std::string path;
    bool started = false;
};
}  // namespace

// Never destroyed: the writer thread runs until the process ends.
static BinLogState* g_state = new BinLogState;

char* BinLogDir(char* buf, size_t size)
{
    return LogDirOfMode(LOGMODE_COMMON, buf, size);
}

// Writes the queue out; the mutex is held throughout so entries keep their order.
static void BinLogDrain()
{
    std::lock_guard<std::mutex> guard(g_state->mutex);
    if (g_state->queue.empty() || g_state->path.empty())
        return;
    int fd = open(g_state->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        return;  // entries stay queued for the next round
    std::vector<uint8_t> block;
    for (auto& e : g_state->queue)
        block.insert(block.end(), e.begin(), e.end());
    size_t done = PlatformWriteAll(fd, block.data(), block.size());
    close(fd);
    // Only what reached the file leaves the queue. An entry cut by a short write keeps
    // just its missing tail, so the next round completes it instead of writing it twice
    // (which would break the chain of self-sizing entries for every reader).
    while (!g_state->queue.empty() && g_state->queue.front().size() <= done) {
        done -= g_state->queue.front().size();
        g_state->queue.pop_front();
    }
    if (done > 0 && !g_state->queue.empty()) {
        std::vector<uint8_t>& front = g_state->queue.front();
        front.erase(front.begin(), front.begin() + (long)done);
    }
}

static void BinLogThread()
{
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 19);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_state->mutex);
            g_state->queued.wait(lock, [] { return !g_state->queue.empty(); });
        }
        // Entries queued in the next 100 ms go to the file in the same append.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        BinLogDrain();
    }
}

// Milliseconds since 1970 of the local calendar time read as if it were UTC.
static uint64_t LocalMillis()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    uint64_t secs = (uint64_t)timegm(&tm);
    return secs * 1000 + (uint64_t)(ts.tv_nsec / 1000000);
}

void BinLogWrite(BinLogEntry* entry)
{
    if (!entry || entry->length < sizeof(BinLogEntry))
        return;
    uint64_t ms = LocalMillis();
    for (int i = 0; i < 6; ++i)
        entry->time[i] = (uint8_t)(ms >> (8 * i));
    const uint8_t* bytes = (const uint8_t*)entry;
    std::vector<uint8_t> copy(bytes, bytes + entry->length);
    std::lock_guard<std::mutex> guard(g_state->mutex);
    if (!g_state->started) {
        g_state->started = true;
        char dir[4096];
        BinLogDir(dir, sizeof dir);
        std::string prog = PlatformProgramName();
        size_t dot = prog.rfind('.');
        if (dot != std::string::npos && dot > 0)
            prog.resize(dot);
        g_state->path = std::string(dir) + prog + ".binlog";
        std::thread(BinLogThread).detach();
    }
    g_state->queue.push_back(std::move(copy));
    g_state->queued.notify_one();
}

void BinLogEvent(uint32_t code)
{
    BinLogEventEntry e;
    memset(&e, 0, sizeof e);
    e.header.length = sizeof e;
    e.code = code;
    BinLogWrite(&e.header);
}

void BinLogFlush()
{
    BinLogDrain();
}
