#include "dialogthread.h"

#include "dialogmodule.h"
#include "dialogrules.h"
#include "dialogtable.h"
#include "fax.h"
#include "files.h"
#include "log.h"
#include "modules.h"
#include "odbc.h"
#include "strutil.h"
#include "thread.h"
#include "timevalue.h"
#include "trackedlock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <strings.h>

static std::atomic<int> g_schedulerRun{0};
// The stop wakes the scheduler from its wait between passes.
static std::mutex g_schedulerMutex;
static std::condition_variable g_schedulerWake;
static ThreadHandle* g_scheduler;
static std::atomic<unsigned> g_periodMs{1000};

template <class T> static std::atomic_ref<T> Atomic(T& word)
{
    return std::atomic_ref<T>(word);
}

// Passes run by a test without the thread are not cut short.
static int KeepGoing()
{
    return g_schedulerRun.load() || !g_scheduler;
}

static const DialogModuleParts* Parts()
{
    static const DialogModuleParts none = {0, 0, 0, 0, 0, -1};
    const DialogModuleParts* p = DialogModuleGetParts();
    return p ? p : &none;
}

void OutgoingDialogSetPeriod(unsigned ms)
{
    g_periodMs = ms ? ms : 1000;
}

// ---- dialog threads ---------------------------------------------------------------

int DialogThreadStart(int slot)
{
    DialogRecord* rec = DialogRecordAt(slot);
    if (!rec || !MUTEX_ENTER(&DialogTableLock))
        return 0;
    int ok = 0;
    // A slot released meanwhile (its call hung up while being handed over) gets no thread.
    if (Atomic(rec->state).load() != DIALOG_FREE && rec->path[0] &&
        FileExists(rec->path)) {
        TimeValue now = TimeNow();
        rec->started = now;
        Atomic(rec->alive).store(now);
        // The thread names its own id: waiting here for a new thread to run would hold up
        // the adapter's message thread, which starts the dialogs of answered calls.
        ThreadHandle* h = ThreadCreate(DialogThread, rec, nullptr);
        if (h) {
            rec->thread = h;
            rec->threadId = 0;
            if (!(rec->flags & DLGF_SYSTEM))
                LogPrintf("dialog %s started", rec->name);
            ok = 1;
        } else {
            LogPrintf("error: cant't create dialog thread");
            rec->started = 0;
            Atomic(rec->alive).store(0);
        }
        DialogMirrorUpdate(rec);
    }
    MUTEX_LEAVE(&DialogTableLock);
    return ok;
}

// Releases the slot and gives back the thread's handle on every way out, also when a
// dialog API call ends the thread early (pthread_exit unwinds through this).
struct DialogThreadEnd {
    DialogRecord* rec;
    ThreadHandle* self;
    TimeValue started;
    uint32_t me;
    ~DialogThreadEnd()
    {
        // A thread given up by the watchdog or the stop may come back here long after
        // its slot was released and prepared for another dialog: leave that one alone.
        int locked = MUTEX_ENTER(&DialogTableLock);
        int mine = Atomic(rec->state).load() != DIALOG_FREE && rec->threadId == me &&
                   rec->started == started && rec->thread == self;
        if (locked)
            MUTEX_LEAVE(&DialogTableLock);
        if (mine)
            DialogSlotRelease(rec);
        locked = MUTEX_ENTER(&DialogTableLock);
        if (rec->thread == self && Atomic(rec->state).load() == DIALOG_FREE)
            rec->thread = nullptr;
        if (locked)
            MUTEX_LEAVE(&DialogTableLock);
        ThreadClose(self);
    }
};

uint32_t DialogThread(void* record)
{
    DialogRecord* rec = (DialogRecord*)record;
    // The starter stores the handle under the table lock; wait for it to be there.
    ThreadHandle* self = nullptr;
    TimeValue started = 0;
    if (MUTEX_ENTER(&DialogTableLock)) {
        self = rec->thread;
        started = rec->started;
        rec->threadId = ThreadCurrentId();
        DialogMirrorUpdate(rec);
        MUTEX_LEAVE(&DialogTableLock);
    }
    DialogThreadEnd end{rec, self, started, ThreadCurrentId()};

    DialogRecordInit(rec);
    void* lib = dlopen(rec->path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        LogPrintf("error loading library %s", rec->path);
    } else {
        // The record keeps one reference, which the slot's release gives back.
        if (rec->module)
            dlclose(lib);
        else
            rec->module = lib;
        auto start = (DialogStartFn)dlsym(lib, "Start");
        if (!start)
            LogPrintf("error: library %s has no start function", rec->path);
        else
            start(rec);
    }
    return 0;
}

void DialogAbortAll()
{
    for (int s = 0; s < DIALOG_SLOTS; ++s) {
        DialogRecord* rec = DialogRecordAt(s);
        if (rec)
            Atomic(rec->abort).store(1);
    }
}

int DialogThreadCount()
{
    int n = 0;
    if (!MUTEX_ENTER(&DialogTableLock))
        return DIALOG_SLOTS;  // cannot tell: assume they still run
    for (int s = 0; s < DIALOG_SLOTS; ++s) {
        DialogRecord* rec = DialogRecordAt(s);
        if (rec && Atomic(rec->state).load() != DIALOG_FREE && rec->thread)
            ++n;
    }
    MUTEX_LEAVE(&DialogTableLock);
    return n;
}

// Gives up the thread of a slot and releases the slot. Caller holds the table lock.
static void GiveUpDialog(DialogRecord* rec)
{
    if (rec->thread)
        ThreadKill(rec->thread);
    DialogSlotRelease(rec);
}

void DialogKillThreads()
{
    if (!MUTEX_ENTER(&DialogTableLock))
        return;
    for (int s = 0; s < DIALOG_SLOTS; ++s) {
        DialogRecord* rec = DialogRecordAt(s);
        if (rec && Atomic(rec->state).load() != DIALOG_FREE && rec->thread)
            GiveUpDialog(rec);
    }
    MUTEX_LEAVE(&DialogTableLock);
    DialogCounters();
}

// ---- the scheduler ------------------------------------------------------------------

// A dialog of this plug-in runs that was not started by a call.
static int PluginBusy(const char* path)
{
    if (!path)
        return 0;
    for (int s = 0; s < DIALOG_SLOTS; ++s) {
        DialogRecord* rec = DialogRecordAt(s);
        if (rec && Atomic(rec->state).load() != DIALOG_FREE && !rec->incoming &&
            strcasecmp(rec->path, path) == 0)
            return 1;
    }
    return 0;
}

static void GiveBackHandles(int recognition, int faxSlot, int ownOdbc)
{
    if (recognition >= 0 && Recog.RecCloseHandle)
        Recog.RecCloseHandle(recognition);
    if (faxSlot >= 0)
        FaxFree(faxSlot);
    if (ownOdbc >= 0)
        OdbcRelease(ownOdbc);
}

// Checks and starts one rule; nothing when one of its conditions does not hold.
static void ScheduleRule(DialogRule* rule, int minute, uint32_t n, int weekday)
{
    uint32_t flags = Atomic(rule->flags).load();
    if (!rule->repeat)
        return;
    if ((flags & (DLGF_ACTIVE | DLGF_SCHEDULED)) != (DLGF_ACTIVE | DLGF_SCHEDULED) ||
        (flags & DLGF_MISSING))
        return;
    if (!(rule->weekDayMask & (1u << weekday)))
        return;
    if (!(rule->startTime <= minute && minute < rule->endTime))
        return;
    if (Atomic(rule->nextStart).load() > n)
        return;
    const char* path = DialogModulePath(rule->name);
    if (((flags & DLGF_SYSTEM) || rule->fOnce) && PluginBusy(path))
        return;
    const DialogModuleParts* parts = Parts();
    if (((flags & DLGF_AUDIO) && !parts->audio) || ((flags & DLGF_TTS) && !parts->tts) ||
        ((flags & DLGF_RECOG) && !parts->recognition) || ((flags & DLGF_FAX) && !parts->fax))
        return;
    int ownOdbc = -1;
    if (flags & DLGF_ODBC) {
        if (rule->dsn[0]) {
            ownOdbc = OdbcConnect(rule->dsn, rule->dsnuser, rule->dsnpass);
            if (ownOdbc < 0) {
                LogPrintf("dialog error: %s: can't open DSN %s, set to inactive", rule->name,
                          rule->dsn);
                Atomic(rule->flags).fetch_and(~DLGF_ACTIVE);
                return;
            }
        } else if (parts->odbcDefault < 0) {
            LogPrintf("dialog error: %s: ODBC not available, set to inactive", rule->name);
            Atomic(rule->flags).fetch_and(~DLGF_ACTIVE);
            return;
        }
    }
    int recognition = -1, faxSlot = -1;
    if (flags & DLGF_RECOG) {
        recognition = Recog.RecGetHandle ? Recog.RecGetHandle() : -1;
        if (recognition < 0) {
            GiveBackHandles(-1, -1, ownOdbc);
            return;
        }
    }
    if (flags & DLGF_FAX) {
        faxSlot = FaxAlloc();
        if (faxSlot < 0) {
            GiveBackHandles(recognition, -1, ownOdbc);
            return;
        }
    }

    if (!MUTEX_ENTER(&DialogTableLock)) {
        GiveBackHandles(recognition, faxSlot, ownOdbc);
        return;
    }
    DialogRecord* rec = nullptr;
    for (int s = 0; s < DIALOG_SLOTS && !rec; ++s) {
        DialogRecord* r = DialogRecordAt(s);
        if (r && Atomic(r->state).load() == DIALOG_FREE)
            rec = r;
    }
    if (!rec) {
        MUTEX_LEAVE(&DialogTableLock);
        GiveBackHandles(recognition, faxSlot, ownOdbc);
        return;
    }
    DialogSlotPrepare(rec);
    rec->recognition = recognition;
    rec->faxSlot = faxSlot;
    if (ownOdbc >= 0)
        DialogSlotSetOdbc(rec, ownOdbc, 1);
    else
        DialogSlotSetOdbc(rec, parts->odbcDefault, 0);
    rec->adIndex = rule->adindex;
    rec->flags = flags;
    Atomic(rule->flags).fetch_and(~DLGF_FIRSTRUN);
    rec->SilenceMs = -1;
    StrCopy(rec->path, path ? path : "", sizeof rec->path);
    StrCopy(rec->name, rule->name, sizeof rec->name);
    StrCopy(rec->resource, rule->resource, sizeof rec->resource);
    StrCopy(rec->sourceNumber, rule->source, sizeof rec->sourceNumber);
    rec->incoming = 0;
    DialogMirrorUpdate(rec);

    int answer = DialogStartRequest(rec);
    if (answer == DIALOG_REQUEST_ACCEPT) {
        if (DialogThreadStart(DialogSlotIndex(rec))) {
            if (!(flags & DLGF_SYSTEM))
                DialogCountOutgoingStarted();
            Atomic(rule->nextStart).store(n + rule->repeat);
            MUTEX_LEAVE(&DialogTableLock);
            DialogRulesSave();
            return;
        }
        DialogSlotRelease(rec);  // tried again next pass
    } else {
        Atomic(rule->nextStart).store(n + rule->repeat);
        DialogSlotRelease(rec);
    }
    MUTEX_LEAVE(&DialogTableLock);
}

static void Watchdog(TimeValue now)
{
    for (int s = 0; s < DIALOG_SLOTS && KeepGoing(); ++s) {
        DialogRecord* rec = DialogRecordAt(s);
        if (!rec || Atomic(rec->state).load() == DIALOG_FREE)
            continue;
        if (!MUTEX_ENTER(&DialogTableLock))
            return;
        uint32_t state = Atomic(rec->state).load();
        if (state != DIALOG_FREE && rec->started) {
            if (Atomic(rec->alive).load() + DIALOG_DEAD_SECONDS < now) {
                if (state == DIALOG_ALLOCATED)
                    LogPrintf("system error: dialog %s is dead", rec->name);
                else
                    LogPrintf("system error: dialog %s is dead (0x%08x)", rec->name, state);
                // The thread may hold locks: the server must not go on with it.
                GiveUpDialog(rec);
                ServerRestartRequestSet();
            }
        } else if (state != DIALOG_FREE && rec->allocated + DIALOG_UNUSED_SECONDS < now) {
            LogPrintf("dialog %s unused, removed", rec->name);
            // Give back what the preparation took and hang up, so handles never run out.
            // A release already running elsewhere (a late hang-up) still reads the record:
            // it frees the slot itself, and the record is zero-filled only once free.
            DialogSlotRelease(rec);
            if (Atomic(rec->state).load() == DIALOG_FREE && !DialogSlotReleasing(rec))
                DialogSlotClear(rec);
        }
        MUTEX_LEAVE(&DialogTableLock);
    }
}

void OutgoingDialogPass()
{
    // The console's mirror is refreshed once a pass, at its end.
    DialogCountersCount();
    if (!DialogIsAccepting() || DialogAllocatedCount() >= DIALOG_SLOTS) {
        DialogCounters();
        return;
    }
    TimeValue now = TimeNow();
    int minute = TimeSecondsOfDay(now) / 60;
    int weekday = TimeWeekday(now);
    uint32_t n = now / 60;
    int count = DialogRuleCount();
    for (int i = 0; i < count && KeepGoing(); ++i) {
        DialogRule* rule = DialogRuleGet(i);
        if (rule)
            ScheduleRule(rule, minute, n, weekday);
    }
    Watchdog(TimeNow());
    DialogCounters();
}

uint32_t OutgoingDialogThread(void*)
{
    while (g_schedulerRun.load()) {
        OutgoingDialogPass();
        // Waits out the period; a stop ends the wait at once.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_periodMs.load());
        std::unique_lock<std::mutex> lock(g_schedulerMutex);
        g_schedulerWake.wait_until(lock, until, [] { return !g_schedulerRun.load(); });
    }
    return 0;
}

int OutgoingDialogThreadStart()
{
    if (g_scheduler)
        return 1;
    g_schedulerRun = 1;
    g_scheduler = ThreadCreate(OutgoingDialogThread, nullptr, nullptr);
    if (!g_scheduler) {
        g_schedulerRun = 0;
        return 0;
    }
    return 1;
}

void OutgoingDialogThreadStop()
{
    {
        // Under the mutex, so the flag cannot change between the thread's test and its wait.
        std::lock_guard<std::mutex> lock(g_schedulerMutex);
        g_schedulerRun = 0;
    }
    g_schedulerWake.notify_all();
    if (!g_scheduler)
        return;
    // A pass can block on the table lock for at most its 30 s limit.
    ThreadWaitEnd(g_scheduler, 35000);
    ThreadClose(g_scheduler);
    g_scheduler = nullptr;
}
