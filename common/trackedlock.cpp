// Tracked locks and the process-wide restart request.
#include "trackedlock.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>
#include <unistd.h>

#include "log.h"

static std::atomic<uint32_t> restartRequest{0};
static std::atomic<ServerRestartHook> restartHook{nullptr};

// One entry per lock ever entered, kept for the life of the process. The thread and
// depth say who holds it, so that a leave by a thread that does not hold it is refused.
struct OwnerEntry {
    LockOwnerInfo info;
    pid_t tid;
    uint32_t depth;
    std::vector<LockOwnerInfo> outer; // records of the enclosing enters of a nested hold
};
static std::mutex ownerMapLock;
static std::map<const TrackedLock*, OwnerEntry>& OwnerMap()
{
    static auto* map = new std::map<const TrackedLock*, OwnerEntry>(); // outlives static destructors
    return *map;
}

static uint32_t NowSeconds()
{
    return (uint32_t)time(nullptr);
}

void ServerRestartRequestSet()
{
    if (restartRequest.exchange(1) == 0) {
        ServerRestartHook hook = restartHook.load();
        if (hook)
            hook();
    }
}

uint32_t ServerRestartRequestGet()
{
    return restartRequest.load();
}

void ServerRestartRequestClear()
{
    restartRequest.store(0);
}

void ServerRestartHookSet(ServerRestartHook hook)
{
    restartHook.store(hook);
}

void MutexInit(TrackedLock* lock)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void MutexDone(TrackedLock* lock)
{
    {
        std::lock_guard<std::mutex> g(ownerMapLock);
        OwnerMap().erase(lock);
    }
    pthread_mutex_destroy(&lock->mutex);
}

void MutexNoteOwner(TrackedLock* lock, const char* file, unsigned line)
{
    std::lock_guard<std::mutex> g(ownerMapLock);
    LockOwnerInfo& info = OwnerMap()[lock].info;
    snprintf(info.file, sizeof info.file, "%s", file ? file : "");
    info.line = line;
    info.since = NowSeconds();
}

int MutexOwnerGet(const TrackedLock* lock, LockOwnerInfo* out)
{
    std::lock_guard<std::mutex> g(ownerMapLock);
    auto it = OwnerMap().find(lock);
    if (it == OwnerMap().end())
        return 0;
    if (out)
        *out = it->second.info;
    return 1;
}

int MutexEnter(TrackedLock* lock, uint32_t limitMs, const char* file, unsigned line)
{
    if (!lock)
        return 0;
    if (!file)
        file = "?";
    int rc = pthread_mutex_trylock(&lock->mutex);
    if (rc == EBUSY) {
        // Wait on the monotonic clock so a clock change neither shortens nor stretches it.
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += limitMs / 1000;
        until.tv_nsec += (long)(limitMs % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        do
            rc = pthread_mutex_clocklock(&lock->mutex, CLOCK_MONOTONIC, &until);
        while (rc == EINTR);
    }
    if (rc == 0) {
        std::lock_guard<std::mutex> g(ownerMapLock);
        OwnerEntry& e = OwnerMap()[lock];
        // A nested enter keeps the outer record, so an inner leave can name the outer holder again.
        if (e.depth > 0 && e.tid == gettid())
            e.outer.push_back(e.info);
        snprintf(e.info.file, sizeof e.info.file, "%s", file);
        e.info.line = line;
        e.info.since = NowSeconds();
        e.tid = gettid();
        e.depth++;
        return 1;
    }

    LogPrintf("warning: forced to wait more than %d seconds in module %s, l.%u", (int)(limitMs / 1000), file, line);
    LockOwnerInfo holder;
    // since 0 marks a released lock: whoever holds it now did not say so.
    if (MutexOwnerGet(lock, &holder) && holder.since != 0) {
        uint32_t now = NowSeconds();
        if (holder.since > now)
            LogPrintf("warning: mutex was last acquired in module %s, l.%u, %u seconds later", holder.file, holder.line,
                      holder.since - now);
        else
            LogPrintf("warning: mutex was acquired in module %s, l.%u, %u seconds ago", holder.file, holder.line,
                      now - holder.since);
    } else {
        LogPrintf("warning: no known information about mutex");
    }
    ServerRestartRequestSet();
    return 0;
}

int MutexLeave(TrackedLock* lock, const char* file, unsigned line)
{
    if (!file)
        file = "?";
    if (lock) {
        std::lock_guard<std::mutex> g(ownerMapLock);
        auto it = OwnerMap().find(lock);
        // Unlocking a lock this thread does not hold would corrupt it: refuse instead.
        if (it != OwnerMap().end() && it->second.depth > 0 && it->second.tid == gettid()) {
            OwnerEntry& e = it->second;
            if (--e.depth == 0) {
                e.tid = 0;
                e.info.since = 0;
                e.outer.clear();
            } else if (!e.outer.empty()) {
                e.info = e.outer.back();
                e.outer.pop_back();
            }
            // Released under the map's lock, so the next holder's record cannot be overwritten.
            pthread_mutex_unlock(&lock->mutex);
            return 1;
        }
    }
    LogPrintf("warning: trying to leave unused mutex in module %s, l.%u", file, line);
    return 0;
}
