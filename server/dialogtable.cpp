#include "dialogtable.h"
#include "seqlock.h"

#include "dialogapi_audio.h"
#include "dialogapi_calls.h"
#include "dialogmodule.h"
#include "dialogrules.h"
#include "eventcallback.h"
#include "fax.h"
#include "log.h"
#include "mailmsg.h"
#include "modules.h"
#include "odbc.h"
#include "proctable.h"
#include "thread.h"
#include "timevalue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <pthread.h>

TrackedLock DialogTableLock = TRACKED_LOCK_INITIALIZER;

static DialogRecord g_records[DIALOG_SLOTS];
// Set while a slot's resources are being given back, so that a hang-up event and
// the dialog's own end never free the same things twice.
static std::atomic<int> g_releasing[DIALOG_SLOTS];
// Set when the slot holds a reference of its own on its connection: a rule's own data
// source may be the default connection shared, and that reference must go back too.
static std::atomic<int> g_odbcOwned[DIALOG_SLOTS];

static SharedMem g_mirrorMem;
static std::unique_ptr<SharedDialogRecord[]> g_mirrorPrivate;
static SharedDialogRecord* g_mirror;
static std::mutex g_mirrorLock;

static std::atomic<int> g_accepting{0};
static std::atomic<int> g_allocatedCount{0};
static std::atomic<int> g_activeCount{0};
static std::atomic<uint32_t> g_callsOffered{0};
static std::atomic<uint32_t> g_incomingStarted{0};
static std::atomic<uint32_t> g_outgoingStarted{0};

static void (*g_threadExitHook)();
static thread_local int t_inStartRequest;
static thread_local int t_versionMismatch;

static uint32_t Load(const uint32_t& w)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w)).load();
}

static void Store(uint32_t& w, uint32_t v)
{
    std::atomic_ref<uint32_t>(w).store(v);
}

// ---- the API template -------------------------------------------------------------------

static DialogApiTable MakeTemplate()
{
    DialogApiTable t{};
    // The database slots are the access layer's own functions (cursor first).
    t.DbClose = OdbcClose;
    t.DbGetString = OdbcGetString;
    t.DbGetText = OdbcGetText;
    t.DbGetInt = OdbcGetInt;
    t.DbGetDouble = OdbcGetDouble;
    t.DbGetUInt = OdbcGetUInt;
    t.DbSetText = OdbcSetText;
    t.DbFetch = OdbcFetch;
    t.MailCreate = MailCreate;
    t.MailSend = MailSend;
    t.MailAddPart = MailAddPart;
    t.MailFree = MailFree;
    t.FaxConvertSlot = FaxConvertSlot;
    t.FaxConvert = FaxConvert;
    t.MemAlloc = MemAlloc;
    t.MemStrdup = MemStrdup;
    t.MemFree = MemFree;
    // The modules of the dialog API fill their own slots.
    DialogApiAudioRegister(&t);
    DialogApiCallsRegister(&t);
    return t;
}

static DialogApiTable g_template = MakeTemplate();

DialogApiTable* DialogApiTemplate()
{
    return &g_template;
}

DialogRecord* DialogRecordInit(DialogRecord* rec)
{
    if (!rec)
        return rec;
    rec->version = DIALOG_VERSION;
    rec->size = sizeof(DialogRecord);
    rec->CheckVersion = CheckVersion;
    rec->api = g_template;
    return rec;
}

// ---- table and mirror -------------------------------------------------------------------

DialogRecord* DialogRecordAt(int slot)
{
    if (slot < 0 || slot >= DIALOG_SLOTS)
        return nullptr;
    return &g_records[slot];
}

int DialogSlotIndex(const DialogRecord* rec)
{
    if (rec < g_records || rec >= g_records + DIALOG_SLOTS)
        return -1;
    return (int)(rec - g_records);
}

const SharedDialogRecord* DialogMirrorBase()
{
    return g_mirror;
}

template <size_t N, size_t M>
static void CopyText(char (&dst)[N], const char (&src)[M])
{
    static_assert(N == M);
    size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, N - n);
}

void DialogMirrorUpdate(const DialogRecord* rec)
{
    int slot = DialogSlotIndex(rec);
    if (slot < 0 || !g_mirror)
        return;
    std::lock_guard<std::mutex> g(g_mirrorLock);
    SharedDialogRecord s;
    memset(&s, 0, sizeof s);
    s.version = rec->version;
    // The designed size for the console, whatever this build's record measures.
    s.size = rec->version ? DIALOG_SHARED_RECORD_SIZE : 0;
    s.state = Load(rec->state);
    s.abort = Load(rec->abort);
    s.allocated = rec->allocated;
    s.started = rec->started;
    s.alive = Load(rec->alive);
    // Handles mean nothing in another process; `started` tells the console.
    s.thread = 0;
    s.threadId = rec->threadId;
    CopyText(s.path, rec->path);
    CopyText(s.name, rec->name);
    CopyText(s.resource, rec->resource);
    s.recognition = rec->recognition;
    s.faxSlot = rec->faxSlot;
    s.odbc = rec->odbc;
    s.adIndex = rec->adIndex;
    s.flags = Load(rec->flags);
    memcpy(s.dtmf, rec->dtmf, sizeof s.dtmf);
    s.dtmfRead = Load(rec->dtmfRead);
    s.dtmfWrite = Load(rec->dtmfWrite);
    CopyText(s.recordPath, rec->recordPath);
    memcpy(s.connections, rec->connections, sizeof s.connections);
    s.PromptBytesQueued = rec->PromptBytesQueued;
    s.SilenceMs = rec->SilenceMs;
    s.incoming = rec->incoming;
    s.callbackPending = rec->callbackPending;
    CopyText(s.localNumber, rec->localNumber);
    CopyText(s.remoteNumber, rec->remoteNumber);
    CopyText(s.sourceNumber, rec->sourceNumber);
    CopyText(s.redirectingNumber, rec->redirectingNumber);
    CopyText(s.callInfo, rec->callInfo);
    CopyText(s.stationId, rec->stationId);
    CopyText(s.remoteStationId, rec->remoteStationId);
    s.DialogVoice = rec->DialogVoice;
    // Rewritten in place while the console may copy it: the sequence word tells it to
    // copy again.
    SharedDialogRecord* m = &g_mirror[slot];
    const size_t seqAt = offsetof(SharedDialogRecord, mirrorSeq);
    const size_t rest = seqAt + sizeof s.mirrorSeq;
    uint32_t begun = SeqWriteBegin(&m->mirrorSeq);
    SeqStoreWords(m, &s, seqAt);
    SeqStoreWords((char*)m + rest, (const char*)&s + rest, sizeof s - rest);
    SeqWriteEnd(&m->mirrorSeq, begun);
}

int DialogMirrorCopy(int slot, SharedDialogRecord* copy)
{
    if (slot < 0 || slot >= DIALOG_SLOTS || !g_mirror)
        return 0;
    return SeqCopy(copy, &g_mirror[slot], sizeof *copy, &g_mirror[slot].mirrorSeq, 1000);
}

void DialogListsInit()
{
    MutexInit(&DialogTableLock);
    if (!g_mirror) {
        size_t size = sizeof(SharedDialogRecord) * DIALOG_SLOTS;
        if (SharedMemOpen(&g_mirrorMem, DIALOG_TABLE_SHM_NAME, size)) {
            g_mirror = (SharedDialogRecord*)g_mirrorMem.view;
        } else {
            if (SharedMemLastError() == SHAREDMEM_TOO_SMALL)
                LogPrintf("error initializing shared memory: incompatible application components");
            g_mirrorPrivate = std::make_unique<SharedDialogRecord[]>(DIALOG_SLOTS);
            g_mirror = g_mirrorPrivate.get();
        }
    }
    memset((void*)g_records, 0, sizeof g_records);
    memset((void*)g_mirror, 0, sizeof(SharedDialogRecord) * DIALOG_SLOTS);
    for (auto& r : g_releasing)
        r = 0;
    for (auto& o : g_odbcOwned)
        o = 0;
    ModuleScan();
    DialogRulesOpen(1);
    DialogRulesCheckModules();
    DialogCounters();
}

void DialogListsClose()
{
    if (g_mirrorMem.view)
        SharedMemClose(&g_mirrorMem);
    g_mirrorPrivate.reset();
    g_mirror = nullptr;
}

void DialogSlotPrepare(DialogRecord* rec)
{
    if (!rec)
        return;
    memset((void*)rec, 0, sizeof *rec);
    for (auto& c : rec->connections)
        c.handle = -1;
    rec->recognition = -1;
    rec->faxSlot = -1;
    rec->odbc = -1;
    rec->SilenceMs = -1;
    rec->allocated = TimeNow();
    int slot = DialogSlotIndex(rec);
    if (slot >= 0)
        g_odbcOwned[slot] = 0;
    Store(rec->state, DIALOG_ALLOCATED);
    DialogMirrorUpdate(rec);
}

void DialogSlotSetOdbc(DialogRecord* rec, int connection, int own)
{
    if (!rec)
        return;
    rec->odbc = connection;
    int slot = DialogSlotIndex(rec);
    if (slot >= 0)
        g_odbcOwned[slot] = connection >= 0 && own ? 1 : 0;
}

void DialogSlotClear(DialogRecord* rec)
{
    if (!rec)
        return;
    // An MWTP job is shared with its session; the record lets go of its hold.
    if (rec->job)
        MwtpJobRelease(rec->job);
    memset((void*)rec, 0, sizeof *rec);
    int slot = DialogSlotIndex(rec);
    if (slot >= 0)
        g_odbcOwned[slot] = 0;
    DialogMirrorUpdate(rec);
}

// ---- version check and StartRequest --------------------------------------------------------

void DialogSetThreadExitHook(void (*hook)())
{
    g_threadExitHook = hook;
}

void CheckVersion(DialogRecord* rec, uint32_t version, uint32_t size)
{
    if (version == DIALOG_VERSION && size == sizeof(DialogRecord))
        return;
    LogPrintf("system error: dialog struct has wrong version or size");
    // Only the dialog's own thread may be ended. Inside StartRequest the caller is an
    // adapter, MWTP or SMTP thread holding locks: the request is refused instead.
    int ownThread = rec && !t_inStartRequest && Load(rec->state) != DIALOG_FREE && rec->thread &&
                    rec->threadId == ThreadCurrentId();
    if (!ownThread) {
        t_versionMismatch = 1;
        return;
    }
    DialogSlotRelease(rec);
    if (g_threadExitHook) {
        g_threadExitHook();
        return;
    }
    pthread_exit(nullptr);
}

int DialogStartRequest(DialogRecord* rec)
{
    if (!rec)
        return DIALOG_REQUEST_UNLOADABLE;
    DialogRecordInit(rec);
    // An empty path would hand back the server program itself.
    if (!rec->path[0])
        return DIALOG_REQUEST_UNLOADABLE;
    void* lib = dlopen(rec->path, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return DIALOG_REQUEST_UNLOADABLE;
    auto fn = (DialogStartRequestFn)dlsym(lib, "StartRequest");
    int result = 0;
    if (fn) {
        int outerMismatch = t_versionMismatch;
        t_versionMismatch = 0;
        ++t_inStartRequest;
        result = fn(rec);
        --t_inStartRequest;
        if (t_versionMismatch)
            result = DIALOG_REQUEST_REFUSE;
        t_versionMismatch = outerMismatch;
    }
    if (result != 0) {
        dlclose(lib);
    } else if (!rec->module) {
        rec->module = lib;
    } else {
        dlclose(lib);
    }
    return result;
}

// ---- release and lookup --------------------------------------------------------------------

void DialogSlotRelease(DialogRecord* rec)
{
    if (!rec || Load(rec->state) == DIALOG_FREE)
        return;
    int slot = DialogSlotIndex(rec);
    int locked = MUTEX_ENTER(&DialogTableLock);
    // Claimed under the table lock, given back outside it: the adapter calls below
    // must not run under the lock that its own event callback takes.
    if (slot >= 0 && (Load(rec->state) == DIALOG_FREE || g_releasing[slot].exchange(1))) {
        if (locked)
            MUTEX_LEAVE(&DialogTableLock);
        return;
    }
    // The event callback feeds these under the slot's resource lock.
    DialogResourceLock(rec);
    int32_t recognition = rec->recognition;
    int32_t faxSlot = rec->faxSlot;
    int32_t odbc = rec->odbc;
    int odbcOwned = slot >= 0 ? g_odbcOwned[slot].exchange(0) : 0;
    FILE* recordFile = rec->recordFile;
    void* module = rec->module;
    rec->recognition = -1;
    rec->faxSlot = -1;
    rec->odbc = -1;
    rec->recordFile = nullptr;
    rec->module = nullptr;
    DialogResourceUnlock(rec);
    if (locked)
        MUTEX_LEAVE(&DialogTableLock);

    if (recognition != -1 && Recog.RecAbort) {
        Recog.RecAbort(recognition);
        Recog.RecCloseHandle(recognition);
    }
    if (faxSlot != -1)
        FaxFree(faxSlot);
    if (odbc != -1) {
        const DialogModuleParts* parts = DialogModuleGetParts();
        if (odbcOwned || !parts || odbc != parts->odbcDefault)
            OdbcRelease(odbc);
    }
    if (recordFile)
        fclose(recordFile);
    for (auto& c : rec->connections) {
        // Job ids and free entries have no line to hang up.
        if (c.handle >= 0 && ConnectionKind(c.handle) == 1 && Audio.AudioHangup)
            Audio.AudioHangup(c.handle);
    }
    if (module)
        dlclose(module);
    if (!(Load(rec->flags) & DLGF_SYSTEM) && rec->started != 0)
        LogPrintf("dialog %.128s finished", rec->name);
    // Free and no longer releasing in one step for anybody holding the table lock: a
    // slot prepared again in between would find its own release refused.
    locked = MUTEX_ENTER(&DialogTableLock);
    Store(rec->state, DIALOG_FREE);
    if (slot >= 0)
        g_releasing[slot] = 0;
    DialogMirrorUpdate(rec);
    if (locked)
        MUTEX_LEAVE(&DialogTableLock);
}

int DialogSlotReleasing(const DialogRecord* rec)
{
    int slot = DialogSlotIndex(rec);
    return slot >= 0 && g_releasing[slot].load();
}

int DialogSlotFind(int32_t handle, int* entry)
{
    if (entry)
        *entry = 0;
    // -1 marks a free connection entry; it names no dialog.
    if (handle < 0)
        return -1;
    if (!MUTEX_ENTER(&DialogTableLock))
        return -1;
    int found = -1;
    int start = handle & 0xFF;
    for (int n = 0; n < DIALOG_SLOTS && found < 0; ++n) {
        int slot = (start + n) % DIALOG_SLOTS;
        DialogRecord* r = &g_records[slot];
        if (Load(r->state) == DIALOG_FREE)
            continue;
        for (int e = 0; e < 4; ++e) {
            if (r->connections[e].handle == handle) {
                found = slot;
                if (entry)
                    *entry = e;
                break;
            }
        }
    }
    MUTEX_LEAVE(&DialogTableLock);
    return found;
}

// ---- counters and flags -----------------------------------------------------------------------

void DialogCountersCount()
{
    int allocated = 0, active = 0;
    for (auto& r : g_records) {
        if (Load(r.state) == DIALOG_FREE)
            continue;
        ++allocated;
        if (r.thread && !(Load(r.flags) & DLGF_SYSTEM))
            ++active;
    }
    g_allocatedCount = allocated;
    g_activeCount = active;
    ServerSetValue(StatActiveDialogs, (uint32_t)active);
    ServerSetValue(StatCallsOffered, g_callsOffered.load());
    ServerSetValue(StatIncomingStarted, g_incomingStarted.load());
    ServerSetValue(StatOutgoingStarted, g_outgoingStarted.load());
}

void DialogCounters()
{
    DialogCountersCount();
    // The console polls the mirror; this pass also catches fields the dialogs
    // changed without a state change. A cleared free slot whose mirror is cleared
    // already has nothing to catch.
    for (auto& r : g_records) {
        int slot = DialogSlotIndex(&r);
        if (g_mirror && slot >= 0 && Load(r.state) == DIALOG_FREE && r.version == 0 &&
            Load(g_mirror[slot].state) == DIALOG_FREE && Load(g_mirror[slot].version) == 0)
            continue;
        DialogMirrorUpdate(&r);
    }
}

int DialogAllocatedCount()
{
    return g_allocatedCount.load();
}

int DialogActiveCount()
{
    return g_activeCount.load();
}

void DialogCountOffered()
{
    ++g_callsOffered;
}

void DialogCountIncomingStarted()
{
    ++g_incomingStarted;
}

void DialogCountOutgoingStarted()
{
    ++g_outgoingStarted;
}

void DialogSetAccepting(int on)
{
    g_accepting = on ? 1 : 0;
    if (!on && ServerSlot)
        ProcInfoAnd(&ServerSlot->status, ~1u);
}

int DialogIsAccepting()
{
    return g_accepting.load();
}

const char* CallTypeName(int speechType)
{
    switch (speechType) {
    case 1: return "speech";
    case 2: return "data";
    case 3: return "fax";
    case 4: return "network";
    default: return "unknown type";
    }
}

void DialogStatusText(FILE* report)
{
    if (!report)
        return;
    TimeValue now = TimeNow();
    for (auto& r : g_records) {
        if (Load(r.state) == DIALOG_FREE)
            continue;
        fprintf(report, "* %.128s (%.260s)\n", r.name, r.path);
        fprintf(report, "  running: %us\n", (unsigned)(now - r.started));
        if (r.localNumber[0])
            fprintf(report, "    local: %.128s\n", r.localNumber);
        if (r.remoteNumber[0])
            fprintf(report, "   remote: %.128s\n", r.remoteNumber);
        if (r.redirectingNumber[0])
            fprintf(report, " redirect: %.128s\n", r.redirectingNumber);
        if (r.sourceNumber[0])
            fprintf(report, "   source: %.128s\n", r.sourceNumber);
    }
}

int DialogReleaseCrashed(uint32_t threadId)
{
    for (auto& r : g_records) {
        if (Load(r.state) == DIALOG_FREE || r.threadId != threadId)
            continue;
        LogPrintf("system error: abnormal termination %.128s", r.name);
        DialogSlotRelease(&r);
        return 1;
    }
    return 0;
}

// ---- the server heap ----------------------------------------------------------------------------

void* MemAlloc(size_t size)
{
    return malloc(size ? size : 1);
}

char* MemStrdup(const char* text)
{
    return text ? strdup(text) : nullptr;
}

void MemFree(void* p)
{
    free(p);
}
