// ISDN adapter start-up and shut-down: the libcapi20 driver bound by name, the
// controller and B-protocol tables, the connection table, the message thread with its
// dispatch, the emergency stop and the event callback.
#define ORVA_AUDIO_ADAPTER_IMPLEMENTATION
#include "capiadapter.h"
#include "thread.h"
#include "capicalls.h"
#include "capilog.h"
#include "capimsg.h"
#include "capistatus.h"
#include "profile.h"
#include "process.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dlfcn.h>
#include <linux/futex.h>
#include <list>
#include <poll.h>
#include <sys/eventfd.h>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>

#define ISDNVOICE_VERSION "1.1.15.16"
// The same version as a note, for the console's module list.
ORVA_VERSION_NOTE(1, 1, 15, 16, 3, 0, 15, 0);

CapiAdapter g_capi;
TrackedLock g_callbackLock = TRACKED_LOCK_INITIALIZER;
TrackedLock g_putLock = TRACKED_LOCK_INITIALIZER;
TrackedLock g_allocLock = TRACKED_LOCK_INITIALIZER;

namespace {

// Driver errors in a row after which the message thread gives up with an emergency stop.
constexpr int kMessageErrorLimit = 20;
constexpr uint32_t kListenWaitMs = 60000;

const char* kDefaultDriver = "libcapi20.so.3";

// ---- threads ----------------------------------------------------------------------------
// Adapter threads run on the common pool (a sender per prompt and a ring thread per call
// would otherwise each cost a new thread); the list says which are still running.
struct ThreadEntry {
    uint64_t id;
    bool done = false;
};
std::mutex g_threadsMutex;
std::condition_variable g_threadsChanged;
std::list<ThreadEntry> g_threads;
uint64_t g_nextThreadId = 1;
thread_local uint64_t t_threadEntry = 0;  // the entry the calling thread runs, 0 for none

struct ThreadRun {
    uint64_t id;
    CapiThreadRoutine routine;
    void* arg;
};

void ReapFinished()
{
    // Caller holds g_threadsMutex.
    for (auto it = g_threads.begin(); it != g_threads.end();) {
        if (it->done) it = g_threads.erase(it);
        else ++it;
    }
}

void RunThread(void* p)
{
    ThreadRun run = *(ThreadRun*)p;
    delete (ThreadRun*)p;
    // Marked done also when the routine leaves through pthread_exit.
    struct Done {
        uint64_t id;
        ~Done()
        {
            t_threadEntry = 0;
            {
                std::lock_guard<std::mutex> guard(g_threadsMutex);
                for (ThreadEntry& e : g_threads)
                    if (e.id == id) e.done = true;
            }
            g_threadsChanged.notify_all();
        }
    } done{run.id};
    t_threadEntry = run.id;
    run.routine(run.arg);
}

// Waits for every adapter thread but the caller's own, then ends the parked pool
// threads, so no thread is left in the adapter's code when it is unloaded.
void JoinAllThreads()
{
    {
        std::unique_lock<std::mutex> guard(g_threadsMutex);
        uint64_t self = t_threadEntry;
        g_threadsChanged.wait(guard, [self] {
            for (const ThreadEntry& e : g_threads)
                if (!e.done && e.id != self) return false;
            return true;
        });
        g_threads.clear();
    }
    if (!ThreadPoolDrain(10000)) CapiLog(1, -1, "pool threads still running after 10 s");
}

// ---- controller profile fields ------------------------------------------------------------------
uint32_t ProfileDword(const uint8_t* p, int off)
{
    return (uint32_t)p[off] | (uint32_t)p[off + 1] << 8 | (uint32_t)p[off + 2] << 16 | (uint32_t)p[off + 3] << 24;
}

void CloseDown();

} // namespace

// Load of the library: section name, log folder and the keys read at load. Run at the
// first call of any export: a constructor would run before the common library's own
// static objects are ready.
void CapiLoadOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info;
        const char* path = "";
        if (dladdr((void*)&CapiLoadOnce, &info) && info.dli_fname) path = info.dli_fname;
        CapiAdapterLoad(path);
    });
}

void CapiAdapterLoad(const char* modulePath)
{
    std::string path = modulePath ? modulePath : "";
    snprintf(g_capi.libraryPath, sizeof g_capi.libraryPath, "%s", path.c_str());
    std::string name = FileNamePart(path.c_str());
    if (name.empty()) name = "isdnvoice.oba";
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return (char)tolower(ch); });
    snprintf(g_capi.section, sizeof g_capi.section, "%s", name.c_str());
    size_t cut = path.size() - strlen(FileNamePart(path.c_str()));
    CapiLogSetFolder(path.substr(0, cut).c_str());

    g_capi.callback = nullptr;
    g_capi.applId = 0;
    g_capi.running = 0;
    g_capi.connections = nullptr;
    g_capi.connectionCount = 0;
    CapiLogSetLevel(ProfileGetInt(g_capi.section, "debug"));
    char text[64];
    ProfileGetString(g_capi.section, "tmplog_days", text, sizeof text);
    if (!text[0]) ProfileWriteInt(g_capi.section, "tmplog_days", 3);
    CapiLogSetTmpDays(ProfileGetInt(g_capi.section, "tmplog_days"));
    g_capi.knocking = ProfileGetBool(g_capi.section, "knocking");
}

uint16_t ControllerBChannels(const CapiControllerEntry* c) { return (uint16_t)(c->profile[2] | c->profile[3] << 8); }
uint32_t ControllerOptions(const CapiControllerEntry* c) { return ProfileDword(c->profile, 4); }
uint32_t ControllerProtocolMask(const CapiControllerEntry* c, int layer)
{
    return layer >= 1 && layer <= 3 ? ProfileDword(c->profile, 4 + 4 * layer) : 0;
}

uint64_t CapiThreadStart(const char* name, CapiThreadRoutine routine, void* arg)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(g_threadsMutex);
        ReapFinished();
        id = g_nextThreadId++;
        g_threads.push_back(ThreadEntry{id});
    }
    ThreadRun* run = new ThreadRun{id, routine, arg};
    if (!ThreadPoolRun(RunThread, run, nullptr)) {
        delete run;
        {
            std::lock_guard<std::mutex> guard(g_threadsMutex);
            for (auto it = g_threads.begin(); it != g_threads.end(); ++it)
                if (it->id == id) {
                    g_threads.erase(it);
                    break;
                }
        }
        CapiLog(1, -1, "start of %s failed", name ? name : "thread");
        return 0;
    }
    return id;
}

int CapiThreadRunning(uint64_t id)
{
    std::lock_guard<std::mutex> guard(g_threadsMutex);
    for (ThreadEntry& e : g_threads)
        if (e.id == id) return e.done ? 0 : 1;
    return 0;
}

// ---- waits ----------------------------------------------------------------------------------
uint32_t MsTick()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
}

static thread_local int t_callbackHeld = 0;

int CallbackLockEnter()
{
    if (!MUTEX_ENTER(&g_callbackLock)) return 0;
    ++t_callbackHeld;
    return 1;
}

void CallbackLockLeave()
{
    --t_callbackHeld;
    MUTEX_LEAVE(&g_callbackLock);
}

int CallbackLockHeld() { return t_callbackHeld > 0; }

void WordWait(uint32_t* word, uint32_t value, uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, &ts, nullptr, 0);
}

void WordWake(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

uint32_t RecordWakeSeq(const CapiConnection* c) { return AtomicLoad(c->wake); }

void RecordWake(CapiConnection* c)
{
    std::atomic_ref<uint32_t>(c->wake).fetch_add(1);
    // Only a record somebody waits on costs a system call.
    if (AtomicLoad(c->waiters)) WordWake(&c->wake);
}

void RecordWait(CapiConnection* c, uint32_t seq, uint32_t ms)
{
    std::atomic_ref<uint32_t>(c->waiters).fetch_add(1);
    if (AtomicLoad(c->wake) == seq) WordWait(&c->wake, seq, ms);
    std::atomic_ref<uint32_t>(c->waiters).fetch_sub(1);
}

void RecordWakeAll()
{
    for (int i = 0; i < g_capi.connectionCount; ++i) RecordWake(&g_capi.connections[i]);
}

int CapiSleep(uint32_t ms)
{
    while (ms > 0) {
        if (!g_capi.running) return 0;
        uint32_t step = ms < 10 ? ms : 10;
        usleep(step * 1000);
        ms -= step;
    }
    return g_capi.running ? 1 : 0;
}

// ---- driver binding ------------------------------------------------------------------------------
int CapiDriverBind(const char* path)
{
    if (g_capi.driverLibrary) return 0;
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        CapiLog(1, -1, "CAPI library %s not loaded: %s", path, dlerror());
        return AUDIO_ERR_DRIVER_MISSING;
    }
    CapiDriver d = {};
    struct {
        void** slot;
        const char* name;
    } table[] = {
        {(void**)&d.reg, "capi20_register"},
        {(void**)&d.release, "capi20_release"},
        {(void**)&d.putMessage, "capi20_put_message"},
        {(void**)&d.getMessage, "capi20_get_message"},
        {(void**)&d.waitForMessage, "capi20_waitformessage"},
        {(void**)&d.getManufacturer, "capi20_get_manufacturer"},
        {(void**)&d.getVersion, "capi20_get_version"},
        {(void**)&d.getSerialNumber, "capi20_get_serial_number"},
        {(void**)&d.getProfile, "capi20_get_profile"},
        {(void**)&d.isInstalled, "capi20_isinstalled"},
        {(void**)&d.fileno, "capi20_fileno"},
    };
    for (auto& t : table) {
        *t.slot = dlsym(lib, t.name);
        if (!*t.slot) {
            CapiErrorBox("Initializing CAPI functions of DLL failed", "System Error");
            dlclose(lib);
            return AUDIO_ERR_DRIVER_MISSING;
        }
    }
    g_capi.driverLibrary = lib;
    g_capi.driver = d;
    return 0;
}

void CapiDriverUnbind()
{
    if (!g_capi.driverLibrary) return;
    void* lib = g_capi.driverLibrary;
    g_capi.driverLibrary = nullptr;
    g_capi.driver = CapiDriver{};
    if (dlclose(lib) != 0) SystemErrorBox(nullptr, EINVAL, "FreeLibrary(capi2032)");
}

// ---- connection table ------------------------------------------------------------------------------
CapiConnection* ConnectionAt(int index)
{
    if (!g_capi.connections || index < 0 || index >= g_capi.connectionCount) return nullptr;
    return &g_capi.connections[index];
}

int ConnectionController(const CapiConnection* c) { return c ? (int)(c->plci & 0x7F) : 0; }

// Clears a record's call data: everything but its state (left to the caller, which
// writes it last), its send lock and its wake-up word. Caller holds the allocation lock.
static void ClearData(CapiConnection* c)
{
    char* base = (char*)c;
    size_t stateAt = (size_t)((char*)&c->state - base), stateEnd = stateAt + sizeof c->state;
    size_t lockAt = (size_t)((char*)&c->sendLock - base);
    size_t keptEnd = (size_t)((char*)&c->waiters - base) + sizeof c->waiters;
    memset(base, 0, stateAt);
    memset(base + stateEnd, 0, lockAt - stateEnd);
    memset(base + keptEnd, 0, sizeof *c - keptEnd);
    c->loopbackPartner = -1;
}

int AllocConnection()
{
    if (!MUTEX_ENTER(&g_allocLock)) return -1;
    int found = -1;
    for (int i = 0; i < g_capi.connectionCount; ++i) {
        CapiConnection* c = &g_capi.connections[i];
        if (AtomicLoad(c->state) != CAPI_STATE_IDLE) continue;
        ClearData(c);
        for (int k = 0; k <= AUDIOPARAM_LAST; ++k) AtomicStore(c->params[k], AtomicLoad(g_capi.params[k]));
        AtomicStore(c->publicState, (uint32_t)AUDIO_STATE_SETUP);
        // Taken only now: every field above is the new call's before anybody finds the record.
        AtomicStore(c->state, (int32_t)CAPI_STATE_CONNECTING);
        found = i;
        break;
    }
    MUTEX_LEAVE(&g_allocLock);
    return found;
}

void ResetConnection(int index)
{
    CapiConnection* c = ConnectionAt(index);
    if (!c) return;
    // A send buffer left behind is freed under its own lock, never with the allocation lock.
    SendFileReset(index);
    // Under the allocation lock, so no AudioConnect or ring thread takes the record while
    // it is being cleared; the free state is written last.
    if (!MUTEX_ENTER(&g_allocLock)) return;
    CapiConnection* partner = ConnectionAt(AtomicLoad(c->loopbackPartner));
    if (partner && AtomicLoad(partner->loopbackPartner) == index) AtomicStore(partner->loopbackPartner, -1);
    ClearData(c);
    AtomicStore(c->state, (int32_t)CAPI_STATE_IDLE);
    MUTEX_LEAVE(&g_allocLock);
    RecordWake(c);
}

// Record of each PLCI (its low 16 bits), as a hint: every lookup checks the record, so
// a stale entry only costs the scan it saves. Scanning the whole table for every data
// block touches one page per record.
static std::atomic<int16_t> g_plciHint[65536];

void ConnectionNotePlci(int index, uint32_t plci)
{
    if (index >= 0 && index <= INT16_MAX) g_plciHint[plci & 0xFFFF].store((int16_t)index, std::memory_order_relaxed);
}

int FindConnection(uint32_t address)
{
    if (address & 0xFF00) {
        int hint = g_plciHint[address & 0xFFFF].load(std::memory_order_relaxed);
        const CapiConnection* c = ConnectionAt(hint);
        if (c && AtomicLoad(c->state) != CAPI_STATE_IDLE && AtomicLoad(c->plci) == (address & 0xFFFF) &&
            (!(address & 0xFFFF0000u) || AtomicLoad(c->ncci) == address))
            return hint;
    }
    if (address & 0xFFFF0000u)
        for (int i = 0; i < g_capi.connectionCount; ++i)
            if (g_capi.connections[i].state != CAPI_STATE_IDLE && g_capi.connections[i].ncci == address) return i;
    if ((address & 0xFF00) == 0) return -1; // a bare controller
    for (int i = 0; i < g_capi.connectionCount; ++i)
        if (g_capi.connections[i].state != CAPI_STATE_IDLE && g_capi.connections[i].plci == (address & 0xFFFF))
            return i;
    return -1;
}

int ControllerBusyChannels(int controller)
{
    int busy = 0;
    for (int i = 0; i < g_capi.connectionCount; ++i) {
        const CapiConnection* c = &g_capi.connections[i];
        uint32_t plci = AtomicLoad(c->plci);
        if (!plci || (controller != 0 && (int)(plci & 0x7F) != controller)) continue;
        busy += AtomicLoad(c->reservedChannels);
        bool outgoing = ConnFlag(c, CONNF_OUTGOING);
        int32_t state = AtomicLoad(c->state);
        if ((outgoing && state >= CAPI_STATE_CONNECTING) || (!outgoing && state >= CAPI_STATE_CONNECT_ACTIVE))
            ++busy;
    }
    return busy;
}

int ControllerSupportsBProtocol(int controller, const CapiTriple* t)
{
    if (!t || controller < 1 || controller > g_capi.controllerCount) return 0;
    const CapiControllerEntry* c = &g_capi.controllers[controller];
    if (c->listenState == -1) return 0;
    auto has = [&](int layer, unsigned proto) {
        return proto < 32 && (ControllerProtocolMask(c, layer) & (1u << proto)) != 0;
    };
    return has(1, t->b1) && has(2, t->b2) && has(3, t->b3);
}

const CapiTriple* CallTypeBProtocol(int speechType)
{
    if (speechType < SPEECH_VOICE || speechType > SPEECH_FAX) return nullptr;
    const CapiTriple* t = &g_capi.triples[speechType];
    return t->b1 == 0xFFFF ? nullptr : t;
}

// ---- callback -----------------------------------------------------------------------------------------
int AudioInvokeCallback(int32_t connection, int32_t code, int32_t value1, int32_t value2, void* data)
{
    if (!CallbackLockEnter()) {
        // No decision is safer than an accidental acceptance of an offered call.
        return code == AUDIOCB_RING ? -1 : 0;
    }
    AudioInfoCallback cb = g_capi.callback;
    // Without a server nobody would take an accepted call: leave offers to other equipment.
    int r = cb ? cb(connection, code, value1, value2, data) : (code == AUDIOCB_RING ? RING_IGNORE : 0);
    CallbackLockLeave();
    return r;
}

// A code pointer must lie in an executable mapping of the process.
static int IsCodePointer(const void* p)
{
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return 0;
    uintptr_t a = (uintptr_t)p;
    char line[512];
    int ok = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[8] = {0};
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        if (a >= lo && a < hi) {
            ok = perms[2] == 'x';
            break;
        }
    }
    fclose(f);
    return ok;
}

// ---- emergency stop ------------------------------------------------------------------------------------
void EmergencyStop()
{
    for (int i = 0; i < g_capi.connectionCount; ++i) {
        CapiConnection* c = &g_capi.connections[i];
        if (c->state == CAPI_STATE_IDLE) continue;
        if (c->flags & (CONNF_OUTGOING | CONNF_RUNG)) AudioInvokeCallback(i, AUDIOCB_HANGUP, 0, CAPI_REASON_EMERGENCY, nullptr);
        SendFileStop(i);
        SendFileReset(i);
        ResetConnection(i);
    }
}

// ---- message thread -----------------------------------------------------------------------------------
namespace {

void HandleListenConf(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t ctrl = CrDword(&r);
    uint16_t info = CrWord(&r);
    if (r.bad) return;
    CapiLog(1, -1, "LISTEN_CONF (ctrl %lu, info %04x) %s", (unsigned long)ctrl, info, CapiInfoText(info));
    unsigned n = ctrl & 0x7F;
    if (n >= 1 && (int)n <= g_capi.controllerCount) g_capi.controllers[n].listenState = (int16_t)info;
}

void HandleConnectInd(const uint8_t* msg, const CapiHeader* h)
{
    // The offer is put into its record here and handed to its own ring thread at once.
    OfferConnectInd(msg, h);
}

struct Handler {
    uint8_t command, subcommand;
    void (*fn)(const uint8_t* msg, const CapiHeader* h);
};

const Handler kHandlers[] = {
    {CMD_ALERT, SUB_CONF, HandleAlertConf},
    {CMD_CONNECT, SUB_CONF, HandleConnectConf},
    {CMD_CONNECT, SUB_IND, HandleConnectInd},
    {CMD_CONNECT_ACTIVE, SUB_IND, HandleConnectActiveInd},
    {CMD_DISCONNECT, SUB_CONF, HandleDisconnectConf},
    {CMD_DISCONNECT, SUB_IND, HandleDisconnectInd},
    {CMD_LISTEN, SUB_CONF, HandleListenConf},
    {CMD_INFO, SUB_CONF, HandleInfoConf},
    {CMD_INFO, SUB_IND, ReplyInfoInd},
    {CMD_SELECT_B_PROTOCOL, SUB_CONF, HandleSelectBProtocolConf},
    {CMD_FACILITY, SUB_CONF, HandleFacilityConf},
    {CMD_FACILITY, SUB_IND, ReplyFacilityInd},
    {CMD_CONNECT_B3, SUB_CONF, HandleConnectB3Conf},
    {CMD_CONNECT_B3, SUB_IND, HandleConnectB3Ind},
    {CMD_CONNECT_B3_ACTIVE, SUB_IND, HandleConnectB3ActiveInd},
    {CMD_DISCONNECT_B3, SUB_CONF, HandleDisconnectB3Conf},
    {CMD_DISCONNECT_B3, SUB_IND, HandleDisconnectB3Ind},
    {CMD_DATA_B3, SUB_CONF, HandleDataB3Conf},
    {CMD_DATA_B3, SUB_IND, HandleDataB3Ind},
    {CMD_MANUFACTURER, SUB_CONF, HandleManufacturerConf},
    {CMD_MANUFACTURER, SUB_IND, ReplyManufacturerInd},
};

// A DISCONNECT_B3_IND closes its link to data, a DISCONNECT_IND its call to further
// clearing requests, before the handler runs. Caller holds the put lock.
void MarkClearing(const uint8_t* msg)
{
    CapiHeader h;
    if (!CapiReadHeader(msg, &h) || h.subcommand != SUB_IND) return;
    if (h.command != CMD_DISCONNECT_B3 && h.command != CMD_DISCONNECT) return;
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    if (r.bad) return;
    CapiConnection* c = ConnectionAt(FindConnection(h.command == CMD_DISCONNECT ? address & 0xFFFF : address));
    if (c) ConnFlagsSet(c, h.command == CMD_DISCONNECT ? CONNF_ENDED : CONNF_B3_CLOSING);
}

void Dispatch(const uint8_t* msg)
{
    CapiHeader h;
    if (!CapiReadHeader(msg, &h)) {
        CapiLog(1, -1, "message shorter than its header ignored");
        return;
    }
    for (const Handler& handler : kHandlers)
        if (handler.command == h.command && handler.subcommand == h.subcommand) {
            handler.fn(msg, &h);
            return;
        }
    CapiLog(1, -1, "unknown message %02x %02x", h.command, h.subcommand);
}

// The senders' raised priority: the message thread must not queue behind them.
const int kMessageThreadNice = -10;

// AudioClose ends the message thread's wait through this descriptor (-1: none).
int g_messageWake = -1;
std::atomic<uint64_t> g_messageWakeups{0}; // the thread's waits that ended, for the tests

// Blocks until the driver has a message for us or the adapter closes: on the driver's
// descriptor when it gives one (the thread then sleeps however long the line is quiet),
// else in the driver's own wait with a time limit, so that a close is noticed.
void WaitForMessage(unsigned appl, int driverFd)
{
    if (driverFd >= 0 && g_messageWake >= 0) {
        struct pollfd p[2] = {{driverFd, POLLIN, 0}, {g_messageWake, POLLIN, 0}};
        while (poll(p, 2, -1) < 0 && errno == EINTR) {
        }
    } else {
        struct timeval tv = {0, 100000};
        g_capi.driver.waitForMessage(appl, &tv);
    }
    g_messageWakeups.fetch_add(1, std::memory_order_relaxed);
}

void MessageLoop(void*)
{
    CapiLog(1, -1, "start of message thread");
    // The senders run raised so the lines stay fed; they wait for this thread's
    // confirmations, and every call's set-up and clearing waits for it too: it must not
    // queue behind them.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), kMessageThreadNice);
    TrackedLockNeverStepBack();
    int errors = 0;
    int driverFd = g_capi.driver.fileno ? g_capi.driver.fileno(g_capi.applId) : -1;
    bool waitedAtOnce = false; // the last wait returned without waiting
    while (g_capi.running) {
        unsigned appl = g_capi.applId;
        unsigned char* msg = nullptr;
        // Taken under the put lock: the moment a clearing indication is ours, no request of
        // another thread can slip in before its link or call is marked as going (below).
        int putLocked = MUTEX_ENTER(&g_putLock);
        unsigned r = g_capi.driver.getMessage(appl, &msg);
        if (r == 0 && msg) MarkClearing(msg);
        if (putLocked) MUTEX_LEAVE(&g_putLock);
        if (r == 0 && msg) {
            errors = 0;
            waitedAtOnce = false;
            Dispatch(msg);
            continue;
        }
        if (r == CAPI_INFO_QUEUE_EMPTY || r == 0) {
            // Only a queue found empty is waited for: a busy line costs no wait per message.
            // A driver whose wait returns at once with nothing to read is slowed down.
            if (waitedAtOnce) usleep(10000);
            uint32_t waitStart = MsTick();
            WaitForMessage(appl, driverFd);
            waitedAtOnce = MsTick() - waitStart < 1;
            continue;
        }
        CapiLog(1, -1, "MessageLoop: CapiGetMessage: error #%04x", r);
        if (r == CAPI_INFO_NOT_INSTALLED || ++errors >= kMessageErrorLimit) {
            CapiLog(1, -1, "Fatal error: Emergency stop");
            EmergencyStop();
            break;
        }
        // Back off so a failing driver is not polled in a tight loop.
        CapiSleep(std::min<uint32_t>(200, 10u << std::min(errors, 5)));
    }
    CapiLog(1, -1, "end of message loop");
}

} // namespace

uint64_t MessageThreadWakeups() { return g_messageWakeups.load(); }

namespace {

// Ends everything AudioOpen started: threads first, then the application, the table
// and the driver library.
void CloseDown()
{
    g_capi.running = 0;
    // Senders and ring threads wait on their records: wake them to see the adapter closing.
    if (g_capi.connections) RecordWakeAll();
    if (g_messageWake >= 0) {
        uint64_t one = 1;
        ssize_t w = write(g_messageWake, &one, sizeof one);
        (void)w;
    }
    JoinAllThreads();
    if (g_messageWake >= 0) close(g_messageWake);
    g_messageWake = -1;
    unsigned appl = g_capi.applId;
    if (appl && g_capi.driver.release) {
        unsigned r = g_capi.driver.release(appl);
        if (r) CapiLog(1, -1, "CapiRelease(): 0x%04x", r);
    }
    g_capi.applId = 0;
    if (MUTEX_ENTER(&g_callbackLock)) {
        g_capi.callback = nullptr;
        MUTEX_LEAVE(&g_callbackLock);
    }
    if (g_capi.connections) {
        for (int i = 0; i < g_capi.connectionCount; ++i) {
            SendFileReset(i);
            MutexDone(&g_capi.connections[i].sendLock);
        }
        free(g_capi.connections);
    }
    g_capi.connections = nullptr;
    g_capi.connectionCount = 0;
    PromptCacheClear();
}

} // namespace

// ---- exports -----------------------------------------------------------------------------------------
const char* GetInfo(int32_t* kind)
{
    CapiLoadOnce();
    if (kind) *kind = MODULE_KIND_AUDIO;
    return "Audio Adapter CAPI 2.0";
}

int32_t AudioSetCallback(AudioInfoCallback callback)
{
    CapiLoadOnce();
    if (!MUTEX_ENTER(&g_callbackLock)) return AUDIO_ERR_RESOURCE;
    int32_t r = 0;
    if (callback && !IsCodePointer((const void*)callback)) {
        CapiLog(1, -1, "error: set info callback to invalid code pointer %p", (void*)callback);
        r = AUDIO_ERR_POINTER;
    } else {
        if (callback) CapiLog(1, -1, "set info callback to %p", (void*)callback);
        g_capi.callback = callback;
    }
    MUTEX_LEAVE(&g_callbackLock);
    return r;
}

int32_t AudioOpen(void)
{
    CapiLoadOnce();
    // 1. the driver library, bound once until AudioClose
    char path[4096];
    ProfileGetString(g_capi.section, "capi_library", path, sizeof path);
    if (!path[0]) {
        ProfileWriteString(g_capi.section, "capi_library", kDefaultDriver);
        snprintf(path, sizeof path, "%s", kDefaultDriver);
    }
    int bound = CapiDriverBind(path);
    if (bound) return bound;
    // 2.
    if (g_capi.applId) return AUDIO_ERR_ACTIVE;
    // 3.
    PurgeTempLogs();
    CapiLog(1, -1, "------------------------------------------");
    CapiLog(1, -1, "%s version " ISDNVOICE_VERSION " (built " __DATE__ " " __TIME__ ")", FileNamePart(g_capi.libraryPath));
    CapiLog(1, -1, "------------------------------------------");
    CapiLog(1, -1, "AudioOpen(): start initializing CAPI");
    // 4.
    unsigned r = g_capi.driver.isInstalled();
    if (r) {
        CapiLog(1, -1, "CapiInstalled(): 0x%04x", r);
        return AUDIO_ERR_NO_CONTROLLER;
    }
    CapiLog(1, -1, "CAPI installed");
    // 5. four dwords: CAPI major, minor, manufacturer major, minor
    uint8_t version[64] = {0};
    if (!g_capi.driver.getVersion(0, version)) {
        CapiLog(1, -1, "CapiGetVersion(): 0x%04x", CAPI_INFO_NOT_INSTALLED);
        return AUDIO_ERR_DRIVER_INIT;
    }
    uint32_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = ProfileDword(version, 4 * i);
    CapiLog(1, -1, "CAPI %ld.%ld (DLL %ld.%ld)", (long)v[0], (long)v[1], (long)v[2], (long)v[3]);
    if (v[0] != 2) {
        CapiLog(1, -1, "Wrong CAPI Version (not 2.x)");
        return AUDIO_ERR_DRIVER_VERSION;
    }
    // 6.
    char manufacturer[65] = {0};
    if (!g_capi.driver.getManufacturer(0, (unsigned char*)manufacturer)) manufacturer[0] = 0;
    manufacturer[64] = 0;
    CapiLog(1, -1, "Manufacturer <%s>", manufacturer);
    g_capi.manufacturerId = 0;
    if (strcasecmp(manufacturer, "TE-SYSTEMS GmbH") == 0) g_capi.manufacturerId = MANU_ID_TE_SYSTEMS;
    else if (strcasecmp(manufacturer, "LANCOM Systems GmbH") == 0) g_capi.manufacturerId = MANU_ID_LANCOM;
    CapiLog(1, -1, g_capi.manufacturerId ? "Using extensions for manufacturer" : "No known extensions for manufacturer");
    // 7.
    uint8_t profile[64] = {0};
    r = g_capi.driver.getProfile(0, profile);
    if (r) {
        CapiLog(1, -1, "CapiGetProfile(0): 0x%04x", r);
        return AUDIO_ERR_DRIVER_INIT;
    }
    int count = profile[0] | profile[1] << 8;
    CapiLog(1, -1, "number of controllers: %d", count);
    if (count > CAPI_MAX_CONTROLLERS) count = CAPI_MAX_CONTROLLERS; // addresses hold 7 bits
    g_capi.controllerCount = count;
    g_capi.totalBChannels = 0;
    for (int i = 1; i <= count; ++i) {
        CapiControllerEntry* c = &g_capi.controllers[i];
        c->listenState = -1;
        c->servicesMask = 0;
        c->servicesKnown = 0;
        memset(c->profile, 0, sizeof c->profile);
        r = g_capi.driver.getProfile((unsigned)i, c->profile);
        if (r) {
            CapiLog(1, -1, "CapiGetProfile(%d): 0x%04x", i, r);
            memset(c->profile, 0, sizeof c->profile);
            continue;
        }
        uint32_t options = ControllerOptions(c);
        CapiLog(1, -1, "controller #%d:", i);
        CapiLog(1, -1, " number of B-channels  %d", ControllerBChannels(c));
        CapiLog(1, -1, " global options        %s", BitMaskText(options, 8));
        if (!(options & CAPI_OPT_DTMF)) CapiLog(1, -1, " warning: does not support DTMF");
        if (!(options & CAPI_OPT_SUPPLEMENTARY)) CapiLog(1, -1, " warning: does not support Supplementary Services");
        if (!(options & CAPI_OPT_LINE_INTERCONNECT)) CapiLog(1, -1, " warning: does not support Line Interconnect");
        CapiLog(1, -1, " B1 protocol options   %s", BitMaskText(ControllerProtocolMask(c, 1), 10));
        CapiLog(1, -1, " B2 protocol options   %s", BitMaskText(ControllerProtocolMask(c, 2), 13));
        CapiLog(1, -1, " B3 protocol options   %s", BitMaskText(ControllerProtocolMask(c, 3), 8));
        g_capi.totalBChannels += ControllerBChannels(c);
        c->listenState = -2;
    }
    if (g_capi.totalBChannels == 0) {
        // Nothing to register for: no controller with a readable profile and B-channels.
        CapiLog(1, -1, "no suitable controller found");
        return AUDIO_ERR_NO_CONTROLLER;
    }
    // 8.
    int n = 2 * g_capi.totalBChannels;
    for (CapiTriple& t : g_capi.triples) t = {0xFFFF, 0xFFFF, 0xFFFF};
    g_capi.triples[SPEECH_VOICE] = {1, 1, 0};
    g_capi.triples[SPEECH_DATA] = {1, 1, 0};
    g_capi.triples[SPEECH_FAX] = {4, 4, 5};
    for (int i = 1; i <= count; ++i) {
        if (g_capi.controllers[i].listenState == -1) continue;
        if (!ControllerSupportsBProtocol(i, &g_capi.triples[SPEECH_VOICE])) CapiLog(1, -1, "controller #%d does not support audio", i);
        if (!ControllerSupportsBProtocol(i, &g_capi.triples[SPEECH_DATA])) CapiLog(1, -1, "controller #%d does not support data", i);
    }
    for (int i = 1; i <= count; ++i) {
        const CapiControllerEntry* c = &g_capi.controllers[i];
        if (c->listenState == -1) continue;
        uint32_t b3 = ControllerProtocolMask(c, 3);
        if (!(b3 & (1u << 5))) {
            g_capi.triples[SPEECH_FAX].b3 = 4;
            CapiLog(1, -1, "controller #%d does not support T.30 for Group 3 fax extended", i);
            if (!(b3 & (1u << 4))) CapiLog(1, -1, "controller #%d does not support T.30 for Group 3 fax", i);
        }
    }
    for (int i = 1; i <= count; ++i)
        if (g_capi.controllers[i].listenState != -1 && !ControllerSupportsBProtocol(i, &g_capi.triples[SPEECH_FAX]))
            CapiLog(1, -1, "controller #%d does not support fax", i);
    // 9.
    g_capi.faxMaxBitrate = ProfileGetInt(g_capi.section, "fax_max_bitrate");
    if (g_capi.faxMaxBitrate) CapiLog(1, -1, "max bitrate for fax set to %d", g_capi.faxMaxBitrate);
    g_capi.faxCip = (uint16_t)(ProfileGetInt(g_capi.section, "fax_cip") & 0xFFFF);
    if (g_capi.faxCip) CapiLog(1, -1, "CIP for fax set to %d", g_capi.faxCip);
    int ect = ProfileGetInt(g_capi.section, "ect_type");
    // 10.
    g_capi.connections = (CapiConnection*)calloc((size_t)n, sizeof(CapiConnection));
    if (!g_capi.connections) return AUDIO_ERR_MEMORY;
    g_capi.connectionCount = n;
    for (int i = 0; i < n; ++i) {
        MutexInit(&g_capi.connections[i].sendLock);
        ResetConnection(i);
    }
    g_capi.params[AUDIOPARAM_RX_VOLUME] = 100;
    g_capi.params[AUDIOPARAM_TX_VOLUME] = 100;
    g_capi.params[AUDIOPARAM_BLOCKSIZE] = CAPI_DATA_MAX;
    g_capi.params[AUDIOPARAM_TRANSFER_TYPE] = ect >= 0 && ect <= AUDIO_TRANSFER_LAST ? ect : 0;
    g_capi.params[AUDIOPARAM_SEND_PENDING] = 0;
    // 11. The driver sizes its own message buffer; logical connections, blocks, block size.
    unsigned appl = 0;
    r = g_capi.driver.reg((unsigned)g_capi.totalBChannels, CAPI_SEND_WINDOW, CAPI_DATA_MAX, &appl);
    if (r || appl == 0) {
        CapiLog(1, -1, "CapiRegister(): 0x%04x", r);
        CloseDown();
        CapiDriverUnbind();
        return AUDIO_ERR_DRIVER_INIT;
    }
    g_capi.applId = appl;
    CapiLog(1, -1, "CAPI registered");
    // 12. Every offer takes a ring thread and every playing call a sender: keep threads
    // ready so a burst of calls never waits for thread creation. One per channel is
    // enough (a call's ring thread has ended before its sender starts), and one each for
    // the message thread and the status window's.
    ThreadPoolReserve(std::clamp(g_capi.totalBChannels, 4, 512) + 2);
    g_capi.running = 1;
    g_messageWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!CapiThreadStart("messageloop", MessageLoop, nullptr)) {
        CapiLog(1, -1, "start of messageloop failed");
        CloseDown();
        CapiDriverUnbind();
        return AUDIO_ERR_RESOURCE;
    }
    // 13.
    int suitable = 0;
    for (int i = 1; i <= count; ++i) {
        CapiControllerEntry* c = &g_capi.controllers[i];
        if (c->listenState == -1) continue;
        int32_t put = MakeListenReq(i);
        if (put) {
            CapiLog(1, -1, "LISTEN_REQ(ctrl #%d): 0x%04x", i, (unsigned)put);
        } else {
            for (uint32_t waited = 0; waited < kListenWaitMs && c->listenState == -2; waited += 100) usleep(100000);
        }
        if (c->listenState != 0) CapiLog(1, -1, "LISTEN_REQ timed out for ctrl #%d", i);
        else ++suitable;
    }
    // 14.
    if (suitable == 0) {
        CapiLog(1, -1, "no suitable controller found");
        CloseDown();
        CapiDriverUnbind();
        return AUDIO_ERR_NO_CONTROLLER;
    }
    CapiLog(1, -1, "%d suitable controller found", suitable);
    CapiLog(1, -1, "listening for call");
    // 15.
    for (int i = 1; i <= count; ++i) {
        CapiControllerEntry* c = &g_capi.controllers[i];
        uint32_t options = ControllerOptions(c);
        if (c->listenState != 0 || !(options & CAPI_OPT_SUPPLEMENTARY)) continue;
        if (MakeFacilityReq((uint32_t)i, 3, 0, 0, nullptr) == 0) {
            for (int step = 0; step < 100 && !c->servicesKnown; ++step) usleep(10000);
            if (c->servicesKnown) MakeFacilityReq((uint32_t)i, 3, 1, c->servicesMask, nullptr);
        }
        if (options & CAPI_OPT_LINE_INTERCONNECT) MakeFacilityReq((uint32_t)i, 5, 0, 0, nullptr);
        if (g_capi.manufacturerId == MANU_ID_TE_SYSTEMS) MakeManufacturerReq(i, 0);
    }
    // 16.
    if (CapiLogLevel() != 0) StatusWindowStart();
    return 0;
}

int32_t AudioClose(void)
{
    CapiLoadOnce();
    CapiLog(1, -1, "AudioClose()");
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    CloseDown();
    CapiLog(1, -1, "AudioClose() OK");
    CapiDriverUnbind();
    return 0;
}

int32_t AudioDebug(int32_t level)
{
    CapiLoadOnce();
    CapiLogSetLevel(level < 0 ? 0 : level);
    CapiLog(1, -1, "set logging to %d", CapiLogLevel());
    return CapiLogLevel();
}

const char* AudioGetVerboseInfo(int32_t code)
{
    CapiLoadOnce();
    return CapiInfoText(code);
}

int32_t AudioGetState(int32_t connection)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    CapiConnection* c = ConnectionAt(connection);
    if (!c) return AUDIO_ERR_PARAM;
    if (AtomicLoad(c->state) == CAPI_STATE_IDLE) return 0;
    return (int32_t)(AtomicLoad(c->publicState) | (AtomicLoad(c->sendLength) != 0 ? AUDIO_STATE_SENDING : 0));
}

int32_t AudioSetParam(int32_t connection, uint32_t index, int32_t value)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    if (index > AUDIOPARAM_LAST) return AUDIO_ERR_PARAM;
    if (connection == AUDIO_ADAPTER_ALL) {
        AtomicStore(g_capi.params[index], value);
        return 0;
    }
    CapiConnection* c = ConnectionAt(connection);
    if (!c) return AUDIO_ERR_PARAM;
    // A call whose end is being reported is as good as free.
    if (AtomicLoad(c->state) == CAPI_STATE_IDLE || AtomicLoad(c->publicState) == AUDIO_STATE_IDLE) return AUDIO_ERR_STATE;
    if (index == AUDIOPARAM_SEND_PENDING) return AUDIO_ERR_READONLY;
    AtomicStore(c->params[index], value);
    return 0;
}

int32_t AudioGetParam(int32_t connection, uint32_t index)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    if (index > AUDIOPARAM_LAST) return AUDIO_ERR_PARAM;
    if (connection == AUDIO_ADAPTER_ALL) return AtomicLoad(g_capi.params[index]);
    CapiConnection* c = ConnectionAt(connection);
    if (!c) return AUDIO_ERR_PARAM;
    // A call whose end is being reported is as good as free.
    if (AtomicLoad(c->state) == CAPI_STATE_IDLE || AtomicLoad(c->publicState) == AUDIO_STATE_IDLE) return AUDIO_ERR_STATE;
    if (index == AUDIOPARAM_SEND_PENDING) return AtomicLoad(c->unconfirmed);
    return AtomicLoad(c->params[index]);
}
