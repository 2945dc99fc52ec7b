// Tracked locks: re-entrant locks entered with a time limit and the caller's source
// position, so that a lock that is never released names its holder in the log and,
// in the server, turns into an orderly restart instead of a silent hang.
#pragma once
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

// Every caller in the system waits this long before giving up.
#define MUTEX_LIMIT_MS 30000

// Enclosing holder records kept for a nested hold; deeper nesting restores only these.
#define TRACKED_LOCK_OUTER 4

// The holder record lives in the lock itself and is written only by the holding
// thread, so an uncontended enter and leave touch nothing shared beyond the lock and
// make no system call. Other threads read the record through a sequence word. Plain
// fields (read and written atomically), so a record holding a lock may be zero-filled
// before MutexInit.
struct TrackedLockHolder {
    const char* file;     // as the caller passed it (a string that lives on)
    uint32_t line;
    uint32_t since;       // TimeValue of the enter; 0 after the last leave
};
struct TrackedLock {
    pthread_mutex_t mutex; // recursive: the holding thread may enter again
    int32_t ownerTid;      // kernel id of the holding thread, 0 when free
    uint32_t depth;        // enters of the holding thread not yet left
    uint32_t used;         // 1 once entered through MutexEnter (or noted)
    uint32_t seq;          // odd while the holder record is being written
    uint32_t waiters;      // threads blocked in MutexEnter on this lock
    uint32_t stepping;     // threads stepping back for them
    TrackedLockHolder holder;
    TrackedLockHolder outer[TRACKED_LOCK_OUTER];
};

// Static initialiser for a file-level TrackedLock (no MutexInit needed then).
#define TRACKED_LOCK_INITIALIZER { PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP }

// Prepares a lock before its first use; MutexDone releases it (never while held).
void MutexInit(TrackedLock* lock);
void MutexDone(TrackedLock* lock);

// 1 when the lock was entered within limitMs (holder recorded); 0 after the limit
// without the lock: the time-out is logged with the holder and the restart request is
// raised. A caller that got 0 does not hold the lock and must not call MutexLeave.
int MutexEnter(TrackedLock* lock, uint32_t limitMs, const char* file, unsigned line);

// 1 when left; 0 (logged) for a lock never entered through MutexEnter or not held
// by the calling thread.
int MutexLeave(TrackedLock* lock, const char* file, unsigned line);

// Records file, line and the current time as the holder of the lock.
void MutexNoteOwner(TrackedLock* lock, const char* file, unsigned line);

// The calling thread never steps back for waiters of a lock it left last: for a thread
// everyone else waits on (a message loop), stepping back only delays them all.
void TrackedLockNeverStepBack();

// Kernel id of the calling thread, taken once per thread (and again in a forked child).
pid_t TrackedLockThreadId();

// Holder record of a lock (for the console and tests); 0 when the lock was never
// entered through MutexEnter. A nested enter is the holder until its leave, then the
// enclosing one again; since is 0 after the last leave.
struct LockOwnerInfo {
    char file[260];
    uint32_t line;
    uint32_t since;
};
int MutexOwnerGet(const TrackedLock* lock, LockOwnerInfo* out);

// Shorthands naming the caller's own position.
#define MUTEX_ENTER(lock) MutexEnter((lock), MUTEX_LIMIT_MS, __FILE__, __LINE__)
#define MUTEX_LEAVE(lock) MutexLeave((lock), __FILE__, __LINE__)

// Restart request: a process-wide flag that only ever goes from 0 to 1 while the
// process runs (ServerRestartRequestClear is for the server's start). Raised by a
// tracked lock not obtained in time, by ThreadKill and by the server's own rules;
// the server's control loop polls it. The optional hook runs once, on the thread
// that raised it, at the first raise (the flag is set before the hook runs).
void ServerRestartRequestSet();
uint32_t ServerRestartRequestGet();
void ServerRestartRequestClear();
typedef void (*ServerRestartHook)(void);
void ServerRestartHookSet(ServerRestartHook hook);
