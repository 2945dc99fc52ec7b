/*
 * Backs named shared memory, a robust process-shared mutex and an auto-reset event with POSIX shm
 * objects. ShmOpenInit is the common path. It takes a flock on a ".guard" companion to serialise
 * openers, then tries an exclusive flock on a ".life" companion to learn whether it is alone. A
 * lone opener zero-fills the object and optionally initialises it; every opener keeps a shared
 * life lock until ShmClose. The mutex fills its own object and is initialised under the guard
 * through MutexInit; the event is one 32-bit word woken and waited on with futex calls.
 */
#include "shm.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Objects are shared with the service's group, never with everybody.
static const mode_t kShmMode = 0660;

static int OpenCompanion(const std::string& name)
{
    // The fchmod sets the mode again because shm_open applies the umask to a newly created object.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kShmMode);
    if (fd >= 0)
        fchmod(fd, kShmMode);
    return fd;
}

int ShmOpenInit(ShmObject* obj, const char* name, size_t size, int (*init)(void* base))
{
    if (!obj || !name || !*name || size == 0) {
        errno = EINVAL;
        return 0;
    }
    std::string shmName = PlatformShmName(name);
    // The guard serialises openers, so the life lock can be taken exclusively and
    // turned into a shared one without anybody slipping in between.
    int guard = OpenCompanion(shmName + ".guard");
    if (guard < 0)
        return 0;
    // A signal that interrupts the wait restarts it.
    while (flock(guard, LOCK_EX) != 0 && errno == EINTR) {
    }
    int life = OpenCompanion(shmName + ".life");
    int fd = -1;
    int created = 0;
    int ok = 0;
    int err = 0;
    void* base = MAP_FAILED;
    if (life >= 0) {
        // Succeeds only when no opener holds the shared life lock, that is when no process has
        // this object open.
        int alone = flock(life, LOCK_EX | LOCK_NB) == 0;
        fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kShmMode);
        if (fd >= 0) {
            fchmod(fd, kShmMode);
            struct stat st;
            if (alone) {
                // Nobody else holds it: start from zeros whatever an earlier crash left.
                ok = ftruncate(fd, 0) == 0 && ftruncate(fd, (off_t)size) == 0;
                created = 1;
            } else {
                ok = fstat(fd, &st) == 0;
                // A larger object serves as well; only a smaller one cannot.
                if (ok && (size_t)st.st_size < size) {
                    ok = 0;
                    errno = EINVAL;
                }
            }
            if (ok) {
                base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                ok = base != MAP_FAILED;
            }
            if (ok && created && init)
                ok = init(base);
        }
        // flock turns the lone opener's exclusive lock into a shared one in place; an opener that
        // was not alone takes the shared lock fresh.
        if (ok)
            ok = flock(life, LOCK_SH) == 0;
    }
    // errno is saved before the unlock and the closes below can overwrite it; EIO is reported when
    // a failing step left errno at 0.
    err = errno;
    flock(guard, LOCK_UN);
    close(guard);
    if (!ok) {
        if (base != MAP_FAILED)
            munmap(base, size);
        if (fd >= 0)
            close(fd);
        if (life >= 0)
            close(life);
        errno = err ? err : EIO;
        return 0;
    }
    obj->base = base;
    obj->size = size;
    obj->fd = fd;
    obj->lifeFd = life;
    obj->created = created;
    return 1;
}

int ShmOpen(ShmObject* obj, const char* name, size_t size)
{
    return ShmOpenInit(obj, name, size, nullptr);
}

void ShmClose(ShmObject* obj)
{
    if (!obj)
        return;
    // Resetting to the defaults leaves base null and both descriptors -1, so a second ShmClose
    // does nothing.
    if (obj->base)
        munmap(obj->base, obj->size);
    if (obj->fd >= 0)
        close(obj->fd);
    if (obj->lifeFd >= 0)
        close(obj->lifeFd);  // drops the shared life lock
    *obj = ShmObject();
}

void ShmUnlink(const char* name)
{
    std::string n = PlatformShmName(name);
    // Failures are not checked, so names that do not exist are simply passed over.
    shm_unlink(n.c_str());
    shm_unlink((n + ".life").c_str());
    shm_unlink((n + ".guard").c_str());
}

// Made under the opener's guard: a second opener must never lock the zero bytes of
// a mutex that is not yet initialised.
static int MutexInit(void* base)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Process-shared so that every mapping may lock it; robust so that a holder's death shows up
    // as EOWNERDEAD in ShmMutexLock instead of a lock held for ever.
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init((pthread_mutex_t*)base, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) {
        errno = rc;
        return 0;
    }
    return 1;
}

int ShmMutexOpen(ShmMutex* m, const char* name)
{
    // The object is exactly one pthread_mutex_t; only the opener that zero-filled it runs
    // MutexInit.
    if (!ShmOpenInit(&m->obj, name, sizeof(pthread_mutex_t), MutexInit))
        return 0;
    m->mutex = (pthread_mutex_t*)m->obj.base;
    return 1;
}

// The moment ms milliseconds from now on the given clock.
static struct timespec Deadline(clockid_t clock, unsigned ms)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    ts.tv_sec += ms / 1000;
    // Example: ms 2500 with tv_nsec 800000000 adds 2 s and gives 1300000000 ns, which the carry
    // turns into 3 s and 300000000 ns.
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int ShmMutexLock(ShmMutex* m, unsigned ms)
{
    if (!m || !m->mutex) {
        errno = EINVAL;
        return -1;
    }
    // pthread_mutex_timedlock measures against the wall clock.
    struct timespec ts = Deadline(CLOCK_REALTIME, ms);
    int rc = pthread_mutex_timedlock(m->mutex, &ts);
    if (rc == 0)
        return 1;
    if (rc == EOWNERDEAD) {
        // The holder died inside: take the lock over like an abandoned Windows mutex.
        pthread_mutex_consistent(m->mutex);
        return 2;
    }
    if (rc == ETIMEDOUT)
        return 0;
    errno = rc;
    return -1;
}

void ShmMutexUnlock(ShmMutex* m)
{
    if (m && m->mutex)
        pthread_mutex_unlock(m->mutex);
}

void ShmMutexClose(ShmMutex* m)
{
    if (!m)
        return;
    ShmClose(&m->obj);
    m->mutex = nullptr;
}

static long Futex(uint32_t* addr, int op, uint32_t val, const struct timespec* ts)
{
    // Raw system call, since glibc offers no futex wrapper; FUTEX_WAIT and FUTEX_WAKE ignore the
    // trailing arguments.
    return syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}

int ShmEventOpen(ShmEvent* e, const char* name)
{
    // Only a creating opener zero-fills, so a new event starts reset.
    if (!ShmOpen(&e->obj, name, sizeof(uint32_t)))
        return 0;
    e->word = (uint32_t*)e->obj.base;
    return 1;
}

void ShmEventSet(ShmEvent* e)
{
    if (!e || !e->word)
        return;
    // Store before wake: a waiter whose FUTEX_WAIT finds 1 instead of the expected 0 returns at
    // once and takes it.
    std::atomic_ref<uint32_t>(*e->word).store(1);
    Futex(e->word, FUTEX_WAKE, 1, nullptr);
}

int ShmEventWait(ShmEvent* e, unsigned ms)
{
    if (!e || !e->word)
        return -1;
    std::atomic_ref<uint32_t> w(*e->word);
    struct timespec end = Deadline(CLOCK_MONOTONIC, ms);
    for (;;) {
        // Taking the 1 and writing 0 in one step makes the event auto-reset: a single set is
        // consumed by only one waiter.
        if (w.exchange(0) == 1)
            return 1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The remaining time is recomputed on each turn, so wake-ups and signals do not stretch
        // the total wait past ms; FUTEX_WAIT takes a relative time-out.
        long long left = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
        if (left <= 0)
            return 0;
        struct timespec rel = {(time_t)(left / 1000000000LL), (long)(left % 1000000000LL)};
        long rc = Futex(e->word, FUTEX_WAIT, 0, &rel);
        // EAGAIN means the word was no longer 0, EINTR means a signal arrived and ETIMEDOUT means
        // the time ran out; each of these loops back to test the word once more.
        if (rc != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT)
            return -1;
    }
}

void ShmEventClose(ShmEvent* e)
{
    if (!e)
        return;
    ShmClose(&e->obj);
    e->word = nullptr;
}
