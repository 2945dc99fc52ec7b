// Named shared memory, mutexes and auto-reset events between processes.
// Names are POSIX shm names "/" + $ORVA_SHM_PREFIX + name. Every opener holds a
// shared flock on a companion object; an opener that can take it exclusively is
// alone and (re)creates the object zero-filled, so a crashed process leaves
// nothing stale behind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>

struct ShmObject {
    void* base = nullptr;
    size_t size = 0;
    int fd = -1;
    int lifeFd = -1;
    int created = 0;  // 1 when this opener zero-filled the object
};

// 1 on success; 0 with errno set. An existing object smaller than size is refused
// (EINVAL); a larger one is mapped with the size asked for.
int ShmOpen(ShmObject* obj, const char* name, size_t size);
// As ShmOpen; init, when given, prepares an object this call zero-filled while other
// openers still wait, so none sees it half made. It returns 0 (errno set) to fail.
int ShmOpenInit(ShmObject* obj, const char* name, size_t size, int (*init)(void* base));
void ShmClose(ShmObject* obj);

struct ShmMutex {
    ShmObject obj;
    pthread_mutex_t* mutex = nullptr;
};

int ShmMutexOpen(ShmMutex* m, const char* name);
// 1 locked, 2 locked after its holder died (state recovered), 0 time-out, -1 error (errno).
int ShmMutexLock(ShmMutex* m, unsigned ms);
void ShmMutexUnlock(ShmMutex* m);
void ShmMutexClose(ShmMutex* m);

struct ShmEvent {
    ShmObject obj;
    uint32_t* word = nullptr;
};

int ShmEventOpen(ShmEvent* e, const char* name);
// Sets the event and wakes one waiter.
void ShmEventSet(ShmEvent* e);
// 1 when the event was set within ms (and resets it), 0 on time-out, -1 on error.
int ShmEventWait(ShmEvent* e, unsigned ms);
void ShmEventClose(ShmEvent* e);

// Removes the object and its companions from the system (tests and clean-up only).
void ShmUnlink(const char* name);
