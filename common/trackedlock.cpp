// Tracked locks and the process-wide restart request.
#include "trackedlock.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <mutex>
#include <unistd.h>

#include "log.h"

static std::atomic<uint32_t> restartRequest{0};
static std::atomic<ServerRestartHook> restartHook{nullptr};

static thread_local pid_t cachedTid;

static void ForgetTidInChild()
{
    cachedTid = 0;  // the child's only thread has an id of its own
}

pid_t TrackedLockThreadId()
{
    pid_t tid = cachedTid;
    if (__builtin_expect(tid == 0, 0)) {
        static std::once_flag atfork;
        std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, ForgetTidInChild); });
        tid = cachedTid = gettid();
    }
    return tid;
}

static uint32_t NowSeconds()
{
    return (uint32_t)time(nullptr);
}

template <typename T>
static std::atomic_ref<T> Atomic(T& field)
{
    return std::atomic_ref<T>(field);
}

template <typename T>
static T Load(const T& field)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

// Writes the holder record (and, for a nested enter, saves the enclosing one first).
// Writers take the sequence word from even to odd, so readers retry around a write.
static void HolderWrite(TrackedLock* lock, const TrackedLockHolder& h, int saveOuterAt)
{
    uint32_t seq = Atomic(lock->seq).load(std::memory_order_relaxed);
    while ((seq & 1) || !Atomic(lock->seq).compare_exchange_weak(seq, seq + 1, std::memory_order_acquire))
        seq = Atomic(lock->seq).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    if (saveOuterAt >= 0 && saveOuterAt < TRACKED_LOCK_OUTER) {
        TrackedLockHolder& o = lock->outer[saveOuterAt];
        Atomic(o.file).store(Load(lock->holder.file), std::memory_order_relaxed);
        Atomic(o.line).store(Load(lock->holder.line), std::memory_order_relaxed);
        Atomic(o.since).store(Load(lock->holder.since), std::memory_order_relaxed);
    }
    Atomic(lock->holder.file).store(h.file, std::memory_order_relaxed);
    Atomic(lock->holder.line).store(h.line, std::memory_order_relaxed);
    Atomic(lock->holder.since).store(h.since, std::memory_order_relaxed);
    Atomic(lock->used).store(1, std::memory_order_relaxed);
    Atomic(lock->seq).store(seq + 2, std::memory_order_release);
}

// A consistent copy of the holder record; 0 when the lock was never entered.
static int HolderRead(const TrackedLock* lock, TrackedLockHolder* out)
{
    TrackedLock* l = const_cast<TrackedLock*>(lock);
    for (;;) {
        uint32_t before = Atomic(l->seq).load(std::memory_order_acquire);
        if (before & 1)
            continue;
        TrackedLockHolder h;
        h.file = Load(l->holder.file);
        h.line = Load(l->holder.line);
        h.since = Load(l->holder.since);
        uint32_t used = Load(l->used);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (Atomic(l->seq).load(std::memory_order_relaxed) != before)
            continue;
        if (out)
            *out = h;
        return used ? 1 : 0;
    }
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
    lock->ownerTid = 0;
    lock->depth = 0;
    lock->used = 0;
    lock->seq = 0;
    lock->waiters = 0;
    lock->stepping = 0;
    lock->holder = TrackedLockHolder{};
    for (auto& o : lock->outer)
        o = TrackedLockHolder{};
}

void MutexDone(TrackedLock* lock)
{
    pthread_mutex_destroy(&lock->mutex);
    lock->used = 0;
}

void MutexNoteOwner(TrackedLock* lock, const char* file, unsigned line)
{
    if (lock)
        HolderWrite(lock, TrackedLockHolder{file ? file : "", line, NowSeconds()}, -1);
}

int MutexOwnerGet(const TrackedLock* lock, LockOwnerInfo* out)
{
    TrackedLockHolder h;
    if (!lock || !HolderRead(lock, &h))
        return 0;
    if (out) {
        snprintf(out->file, sizeof out->file, "%s", h.file ? h.file : "");
        out->line = h.line;
        out->since = h.since;
    }
    return 1;
}

// The lock this thread released last, and its sequence word right after the release.
static thread_local const TrackedLock* t_lastLeft;
static thread_local uint32_t t_leftSeq;
static thread_local bool t_neverStepBack;

void TrackedLockNeverStepBack()
{
    t_neverStepBack = true;
}

int MutexEnter(TrackedLock* lock, uint32_t limitMs, const char* file, unsigned line)
{
    if (!lock)
        return 0;
    if (!file)
        file = "?";
    // A thread that leaves and enters again in a loop (a sender feeding a line) would
    // win the lock over one that waits for it every time: while others wait, it steps
    // back until one of them got in before it tries. It sleeps on the holder record's
    // sequence word, which every enter changes and a waiter that got in wakes, so the
    // step back costs no core the waiters need; the sleep is short in case the waiters
    // gave up. A thread that did not leave this lock last keeps out nobody: it queues at
    // once (a burst of ring threads stepping back would only hold up the calls). Nor does
    // one that others entered after: it comes back after work of its own, not in a loop.
    if (Atomic(lock->waiters).load(std::memory_order_relaxed) != 0 && t_lastLeft == lock && !t_neverStepBack &&
        Load(lock->ownerTid) != TrackedLockThreadId() &&
        Atomic(lock->seq).load(std::memory_order_acquire) == t_leftSeq) {
        struct timespec pause = {0, 2000000};  // 2 ms
        Atomic(lock->stepping).fetch_add(1);
        syscall(SYS_futex, &lock->seq, FUTEX_WAIT_PRIVATE, t_leftSeq, &pause, nullptr, 0);
        Atomic(lock->stepping).fetch_sub(1);
    }
    bool contended = false;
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
        Atomic(lock->waiters).fetch_add(1, std::memory_order_relaxed);
        do
            rc = pthread_mutex_clocklock(&lock->mutex, CLOCK_MONOTONIC, &until);
        while (rc == EINTR);
        Atomic(lock->waiters).fetch_sub(1, std::memory_order_relaxed);
        if (rc == 0)
            contended = true;
    }
    if (rc == 0) {
        // We hold the lock: the record is ours to write. A nested enter keeps the outer
        // record, so an inner leave can name the outer holder again.
        pid_t self = TrackedLockThreadId();
        uint32_t depth = lock->depth;
        bool nested = depth > 0 && Load(lock->ownerTid) == self;
        HolderWrite(lock, TrackedLockHolder{file, line, NowSeconds()}, nested ? (int)depth - 1 : -1);
        lock->depth = nested ? depth + 1 : 1;
        Atomic(lock->ownerTid).store(self, std::memory_order_relaxed);
        // A thread that left last may be stepping back for us: we are in, it may queue.
        // Only then a wake: it is a system call made while holding the lock. One that
        // counts itself in after this look finds the sequence word changed and does
        // not sleep.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (contended && Atomic(lock->stepping).load() != 0)
            syscall(SYS_futex, &lock->seq, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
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
    // Unlocking a lock this thread does not hold would corrupt it: refuse instead.
    if (lock && Load(lock->ownerTid) == TrackedLockThreadId() && lock->depth > 0) {
        uint32_t depth = --lock->depth;
        if (depth == 0) {
            Atomic(lock->ownerTid).store(0, std::memory_order_relaxed);
            HolderWrite(lock, TrackedLockHolder{Load(lock->holder.file), Load(lock->holder.line), 0}, -1);
            t_leftSeq = Atomic(lock->seq).load(std::memory_order_relaxed);
        } else if (depth - 1 < TRACKED_LOCK_OUTER) {
            HolderWrite(lock, lock->outer[depth - 1], -1);
        }
        // The record is final before the lock goes: the next holder's cannot be overwritten.
        pthread_mutex_unlock(&lock->mutex);
        if (depth == 0)
            t_lastLeft = lock;
        return 1;
    }
    LogPrintf("warning: trying to leave unused mutex in module %s, l.%u", file, line);
    return 0;
}
