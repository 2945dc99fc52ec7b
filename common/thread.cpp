// Threads through pthreads. A handle is shared by the creator and the thread itself;
// whichever lets go last frees it, so neither waits on the other.
#include "thread.h"
#include "crash.h"
#include "trackedlock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

struct ThreadHandle {
    ThreadRoutine routine;
    void* parameter;
    std::mutex lock;
    std::condition_variable changed;
    uint32_t tid;
    bool started;
    bool ended;
    uint32_t exitCode;
    std::atomic<int> abandoned;
    std::atomic<int> refs;
};

static void HandleRelease(ThreadHandle* h)
{
    if (h->refs.fetch_sub(1) == 1)
        delete h;
}

static void* ThreadMain(void* arg)
{
    ThreadHandle* h = (ThreadHandle*)arg;
    {
        std::lock_guard<std::mutex> g(h->lock);
        h->tid = (uint32_t)gettid();
        h->started = true;
    }
    h->changed.notify_all();
    CrashThreadPrepare(); // so a stack overflow on this thread is reported too
    // The end is recorded by a destructor, so a thread that leaves through
    // pthread_exit (whose unwinding runs destructors) can still be waited for.
    struct EndGuard {
        ThreadHandle* h;
        uint32_t code = 0;
        ~EndGuard()
        {
            CrashThreadRelease();
            {
                std::lock_guard<std::mutex> g(h->lock);
                h->exitCode = code;
                h->ended = true;
            }
            h->changed.notify_all();
            HandleRelease(h);
        }
    } guard{h};
    guard.code = h->routine(h->parameter);
    return nullptr;
}

ThreadHandle* ThreadCreate(ThreadRoutine routine, void* parameter, uint32_t* threadId)
{
    if (!routine)
        return nullptr;
    ThreadHandle* h = new ThreadHandle();
    h->routine = routine;
    h->parameter = parameter;
    h->tid = 0;
    h->started = h->ended = false;
    h->exitCode = 0;
    h->abandoned = 0;
    h->refs = 2;
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, ThreadMain, h);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete h;
        return nullptr;
    }
    if (threadId) {
        // The kernel id exists only once the thread runs; callers store it at once.
        std::unique_lock<std::mutex> g(h->lock);
        h->changed.wait(g, [h] { return h->started; });
        *threadId = h->tid;
    }
    return h;
}

int ThreadKill(ThreadHandle* handle)
{
    if (!handle)
        return 0;
    handle->abandoned = 1;
    ServerRestartRequestSet();
    return 1;
}

int ThreadWaitEnd(ThreadHandle* handle, uint32_t ms)
{
    if (!handle)
        return 0;
    std::unique_lock<std::mutex> g(handle->lock);
    return handle->changed.wait_for(g, std::chrono::milliseconds(ms), [handle] { return handle->ended; }) ? 1 : 0;
}

void ThreadClose(ThreadHandle* handle)
{
    if (handle)
        HandleRelease(handle);
}

uint32_t ThreadId(const ThreadHandle* handle)
{
    if (!handle)
        return 0;
    ThreadHandle* h = const_cast<ThreadHandle*>(handle);
    std::unique_lock<std::mutex> g(h->lock);
    h->changed.wait(g, [h] { return h->started; });
    return h->tid;
}

int ThreadExitCode(ThreadHandle* handle, uint32_t* code)
{
    if (!handle)
        return 0;
    std::lock_guard<std::mutex> g(handle->lock);
    if (!handle->ended)
        return 0;
    if (code)
        *code = handle->exitCode;
    return 1;
}

int ThreadIsAbandoned(const ThreadHandle* handle)
{
    return handle && handle->abandoned.load() ? 1 : 0;
}

uint32_t ThreadCurrentId()
{
    return (uint32_t)gettid();
}
