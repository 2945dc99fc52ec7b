// Threads through pthreads. A handle is shared by the creator and the thread itself;
// whichever lets go last frees it, so neither waits on the other.
#include "thread.h"
#include "crash.h"
#include "trackedlock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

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

// ---- the pool ---------------------------------------------------------------------
// A thread whose routine has ended parks for a while and takes the next routine, so a
// burst of calls (a dialog thread and a sender each) costs no thread creation, no fresh
// stack and no wait for a new thread to be scheduled.
namespace {

const int kParkMs = 10000;

struct PoolWorker {
    std::condition_variable wake;
    PoolRoutine routine = nullptr;
    void* parameter = nullptr;
    uint32_t tid = 0;
    pthread_t thread{};
};

// Never destroyed: a pooled thread may still finish its routine and park while the
// process runs its exit handlers, and must not meet freed lists then.
std::mutex& g_pool = *new std::mutex;
std::condition_variable& g_poolChanged = *new std::condition_variable;
std::vector<PoolWorker*>& g_parked = *new std::vector<PoolWorker*>;
std::vector<PoolWorker*>& g_exited = *new std::vector<PoolWorker*>;  // ended, to be joined (so no thread outlives a drain)
int g_workers = 0;      // pool threads alive
bool g_draining = false;
thread_local bool t_poolThread = false;
// Threads kept for the caller's routines, made ahead by a spawner of the pool's own, so
// a burst of calls does not create threads on the thread that hands out the work (the
// adapter's message thread starts every ring thread and every answered call's dialog).
// The reserve counts the threads running routines too: a pool whose routines are bounded
// (a dialog per slot, a sender per channel) needs no new spare for a spare taken, and
// threads made while a burst holds them all would only end unused afterwards.
int g_reserve = 0;
int g_reserveBase = 0;  // threads running routines when the reserve was set: not counted
int g_spawning = 0;     // created by the spawner, not parked yet
// A burst of takes is not topped up while it lasts: a new spare's start (its stack, its
// crash stack) would take the cores from the threads that answer the calls. The spawner
// waits until the pool was quiet this long, unless nearly no spares are left.
const int kQuietMs = 50;
const int kLowSpares = 16;
std::chrono::steady_clock::time_point g_lastTake{};
bool g_spawnerUp = false;
std::condition_variable& g_spawnWake = *new std::condition_variable;

struct WorkerExit {
    PoolWorker* w;
    ~WorkerExit()
    {
        CrashThreadRelease();
        {
            std::lock_guard<std::mutex> g(g_pool);
            --g_workers;
            g_exited.push_back(w);
        }
        g_poolChanged.notify_all();
    }
};

// Stack a spare touches before it parks (see below).
constexpr size_t kTouchedStack = 32 * 1024;

// A spare made in idle time touches the stack its first routine will use: the threads
// that answer a burst of calls then pay no page faults for their stacks.
__attribute__((noinline)) void TouchStack()
{
    volatile char pages[kTouchedStack];
    for (size_t i = 0; i < sizeof pages; i += 4096)
        pages[i] = 0;
}

// Pool threads that run routines or wait for one: all but the spawner. Caller holds g_pool.
int Kept()
{
    return g_workers - (g_spawnerUp ? 1 : 0);
}

// A sixteenth of the reserve stays parked even while the rest runs: a routine that is
// ending while its successor starts (a call's sender between two prompts) then finds a
// thread without making one.
int KeptFree()
{
    return g_reserve / 16;
}

// More threads than the reserve wants: a parked one may end. Caller holds g_pool.
bool AboveReserve()
{
    return Kept() > g_reserve + g_reserveBase && (int)g_parked.size() > KeptFree();
}

void* PoolMain(void* arg)
{
    PoolWorker* w = (PoolWorker*)arg;
    WorkerExit exit{w};  // also on pthread_exit, whose unwinding runs destructors
    CrashThreadPrepare(); // so a stack overflow on this thread is reported too
    pid_t tid = gettid();
    t_poolThread = true;
    {
        std::lock_guard<std::mutex> g(g_pool);
        w->tid = (uint32_t)tid;
    }
    g_poolChanged.notify_all();
    // A new thread inherits its creator's priority, which may be raised (the adapter's
    // message thread): pool threads run at the process's own.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, (id_t)getpid());
    if (errno != 0)
        nice = getpriority(PRIO_PROCESS, (id_t)tid);
    else if (getpriority(PRIO_PROCESS, (id_t)tid) != nice)
        setpriority(PRIO_PROCESS, (id_t)tid, nice);
    for (;;) {
        PoolRoutine routine = w->routine;
        void* parameter = w->parameter;
        w->routine = nullptr;
        if (routine)  // none for a spare made by the spawner
            routine(parameter);
        else
            TouchStack();
        // A routine may have raised its own priority (a sender): the next one starts plain.
        errno = 0;
        int now = getpriority(PRIO_PROCESS, (id_t)tid);
        if (errno == 0 && now != nice)
            setpriority(PRIO_PROCESS, (id_t)tid, nice);
        std::unique_lock<std::mutex> g(g_pool);
        if (!routine)
            --g_spawning;
        if (g_draining)
            return nullptr;
        g_parked.push_back(w);
        // The reserve waits for work as long as it takes: a timed wait would wake every
        // spare of an idle server each period. Threads above it end after a while unused.
        while (!w->routine && !g_draining) {
            if (!AboveReserve())
                w->wake.wait(g);
            else if (w->wake.wait_for(g, std::chrono::milliseconds(kParkMs)) == std::cv_status::timeout &&
                     !w->routine && AboveReserve())
                break;
        }
        if (!w->routine) {
            auto it = std::find(g_parked.begin(), g_parked.end(), w);
            if (it != g_parked.end())
                g_parked.erase(it);
            return nullptr;
        }
    }
}

// The spawner tops the parked threads up to the reserve. It counts as a pool thread, so
// a drain ends and joins it like the others. Caller of Wanted holds g_pool.
bool Wanted()
{
    return !g_draining && g_reserve > 0 &&
           (Kept() < g_reserve + g_reserveBase || (int)g_parked.size() + g_spawning < KeptFree());
}

void* SpawnerMain(void* arg)
{
    PoolWorker* self = (PoolWorker*)arg;
    WorkerExit exit{self};
    // Spares are made when the cores have nothing else to do: in a burst of calls the
    // threads that answer them come first (a spare short then is made by the taker).
    struct sched_param idle = {};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    // The spares run plain, whatever this thread's own policy.
    pthread_attr_t plain;
    pthread_attr_init(&plain);
    struct sched_param normal = {};
    pthread_attr_setinheritsched(&plain, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&plain, SCHED_OTHER);
    pthread_attr_setschedparam(&plain, &normal);
    struct AttrEnd {
        pthread_attr_t* a;
        ~AttrEnd() { pthread_attr_destroy(a); }
    } attrEnd{&plain};
    std::unique_lock<std::mutex> g(g_pool);
    while (!g_draining) {
        if (!Wanted()) {
            g_spawnWake.wait(g, [] { return g_draining || Wanted(); });
            continue;
        }
        auto quietAt = g_lastTake + std::chrono::milliseconds(kQuietMs);
        if ((int)g_parked.size() + g_spawning >= kLowSpares && std::chrono::steady_clock::now() < quietAt) {
            g_spawnWake.wait_until(g, quietAt, [] { return g_draining; });
            continue;
        }
        PoolWorker* w = new PoolWorker();
        ++g_spawning;
        ++g_workers;
        // Created outside the lock: the threads that take work from the pool go on meanwhile.
        g.unlock();
        int rc = pthread_create(&w->thread, &plain, PoolMain, w);
        g.lock();
        if (rc != 0) {
            --g_spawning;
            --g_workers;
            delete w;
            // The system refuses threads now: try again a little later.
            g_spawnWake.wait_for(g, std::chrono::milliseconds(100), [] { return g_draining; });
        }
    }
    g_spawnerUp = false;
    return nullptr;
}

// Wakes the spawner, or starts it. Caller holds g_pool.
void TopUp()
{
    if (!Wanted())
        return;
    if (g_spawnerUp) {
        g_spawnWake.notify_one();
        return;
    }
    PoolWorker* w = new PoolWorker();
    ++g_workers;
    if (pthread_create(&w->thread, nullptr, SpawnerMain, w) != 0) {
        --g_workers;
        delete w;
        return;
    }
    g_spawnerUp = true;
}

// Joins the threads that have ended. Caller holds g_pool; an ended thread no longer
// takes it, so the join cannot wait for the caller.
void ReapExited()
{
    for (PoolWorker* w : g_exited) {
        pthread_join(w->thread, nullptr);
        delete w;
    }
    g_exited.clear();
}

} // namespace

int ThreadPoolRun(PoolRoutine routine, void* parameter, uint32_t* threadId)
{
    if (!routine)
        return 0;
    std::unique_lock<std::mutex> g(g_pool);
    ReapExited();
    g_lastTake = std::chrono::steady_clock::now();
    if (!g_parked.empty()) {
        PoolWorker* w = g_parked.back();
        g_parked.pop_back();
        w->routine = routine;
        w->parameter = parameter;
        if (threadId)
            *threadId = w->tid;
        w->wake.notify_one();
        TopUp();
        return 1;
    }
    g_draining = false;
    TopUp();
    PoolWorker* w = new PoolWorker();
    w->routine = routine;
    w->parameter = parameter;
    ++g_workers;
    int rc = pthread_create(&w->thread, nullptr, PoolMain, w);
    if (rc != 0) {
        --g_workers;
        delete w;
        return 0;
    }
    g.unlock();
    if (threadId) {
        // The kernel id exists only once the thread runs; the worker keeps it for reuse.
        // Read through the kernel's list would cost more than this short wait.
        std::unique_lock<std::mutex> p(g_pool);
        g_poolChanged.wait(p, [w] { return w->tid != 0; });
        *threadId = w->tid;
    }
    return 1;
}

void ThreadPoolReserve(int count)
{
    std::lock_guard<std::mutex> g(g_pool);
    int before = g_reserve + g_reserveBase;
    g_reserve = count < 0 ? 0 : count;
    g_reserveBase = Kept() - (int)g_parked.size() - g_spawning;
    g_draining = false;  // the pool is in use again
    // A smaller reserve: the spares waiting without a limit look again whether they are
    // still wanted.
    if (g_reserve + g_reserveBase < before)
        for (PoolWorker* w : g_parked)
            w->wake.notify_one();
    TopUp();
}

int ThreadPoolParked()
{
    std::lock_guard<std::mutex> g(g_pool);
    return (int)g_parked.size();
}

int ThreadPoolDrain(uint32_t ms)
{
    std::unique_lock<std::mutex> g(g_pool);
    g_draining = true;
    g_spawnWake.notify_all();
    for (PoolWorker* w : g_parked)
        w->wake.notify_one();
    g_parked.clear();
    // The caller may itself be a pool thread: it ends once its routine returns.
    bool self = t_poolThread;
    bool done = g_poolChanged.wait_for(g, std::chrono::milliseconds(ms),
                                       [self] { return g_workers <= (self ? 1 : 0); });
    ReapExited();
    return done ? 1 : 0;
}

// ---- handles --------------------------------------------------------------------------

static void RunHandle(void* arg)
{
    ThreadHandle* h = (ThreadHandle*)arg;
    {
        std::lock_guard<std::mutex> g(h->lock);
        h->tid = (uint32_t)gettid();
        h->started = true;
    }
    h->changed.notify_all();
    // The end is recorded by a destructor, so a thread that leaves through
    // pthread_exit (whose unwinding runs destructors) can still be waited for.
    struct EndGuard {
        ThreadHandle* h;
        uint32_t code = 0;
        ~EndGuard()
        {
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
    if (!ThreadPoolRun(RunHandle, h, threadId)) {
        delete h;
        return nullptr;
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
