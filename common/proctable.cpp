/*
 * Keeps a table of process slots in shared memory through which the product's processes register,
 * find each other, leave launch requests and exchange commands and counters with the server.
 * ProcInfoOpen maps the table and opens a robust shared mutex and an auto-reset change event. Slot
 * scans and claims run between ProcInfoEnter and ProcInfoLeave and are followed by ProcInfoSignal.
 * Single slot words go through atomic_ref, so readers that take no lock see whole values. The
 * ServerSlot readers pin the pointer through g_slotUsers, so that ProcInfoClose unmaps only after
 * they leave.
 */
#include "proctable.h"

#include "log.h"
#include "platform.h"
#include "procspawn.h"
#include "profile.h"
#include "shm.h"
#include "strutil.h"
#include "timevalue.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>

ProcInfoSlot* ServerSlot = nullptr;
void (*ServerCommandMessageHook)(const char* text, const char* caption) = nullptr;
void (*ProcInfoRaiseHook)(uint32_t guiPid) = nullptr;
// Timing of ServerCommand: the poll step, the wait for CommandTaken, then the wait for CommandDone
// or CommandFailed.
unsigned ServerCommandPollMs = 100, ServerCommandTakenMs = 3000, ServerCommandDoneMs = 10000;

static ShmObject g_table;
static ShmMutex g_mutex;
static ShmEvent g_event;
// Nonzero while the objects are open; Table() yields null otherwise.
static int g_open = 0;
// Per thread: a thread whose wait timed out must not make another thread's leave
// skip the unlock, which would keep the lock from every other process.
static thread_local int t_mutexHeld = 0;
// Threads inside ServerGetValue or ServerSetValue: the close waits for them, since
// threads that outlive a stop (network sessions) still write the counters.
static std::atomic<int> g_slotUsers{0};

static ProcInfoSlot* SlotTake()
{
    // Counted before the pointer is read. ProcInfoClose stores null and then waits for the count
    // to reach zero, so a reader either sees null or is waited for.
    g_slotUsers.fetch_add(1);
    return std::atomic_ref<ProcInfoSlot*>(ServerSlot).load();
}

static void SlotGive()
{
    g_slotUsers.fetch_sub(1);
}

uint32_t ProcInfoLoad(const uint32_t* word)
{
    // The const_cast is there only because atomic_ref needs a non-const object; the load writes
    // nothing.
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(word)).load();
}

void ProcInfoStore(uint32_t* word, uint32_t value)
{
    std::atomic_ref<uint32_t>(*word).store(value);
}

void ProcInfoOr(uint32_t* word, uint32_t bits)
{
    std::atomic_ref<uint32_t>(*word).fetch_or(bits);
}

void ProcInfoAnd(uint32_t* word, uint32_t bits)
{
    std::atomic_ref<uint32_t>(*word).fetch_and(bits);
}

static ProcInfoTable* Table()
{
    return g_open ? (ProcInfoTable*)g_table.base : nullptr;
}

int ProcInfoOpen()
{
    if (g_open)
        return 1;
    int err = 0;
    // Opened in the order table, mutex, event; the first failure's errno is kept, because
    // ProcInfoClose could change it.
    if (!ShmOpen(&g_table, PROCINFO_TABLE_NAME, sizeof(ProcInfoTable)))
        err = errno;
    else if (!ShmMutexOpen(&g_mutex, PROCINFO_MUTEX_NAME))
        err = errno;
    else if (!ShmEventOpen(&g_event, PROCINFO_EVENT_NAME))
        err = errno;
    if (err) {
        g_open = 1;  // let ProcInfoClose release what was opened
        ProcInfoClose();
        errno = err;
        return 0;
    }
    g_open = 1;
    return 1;
}

void ProcInfoClose()
{
    if (!g_open)
        return;
    // No slot pointer may outlive the mapping: drop it, let the writers that hold it
    // finish, and only then unmap.
    std::atomic_ref<ProcInfoSlot*>(ServerSlot).store(nullptr);
    while (g_slotUsers.load() != 0)
        std::this_thread::yield();
    ShmClose(&g_table);
    ShmMutexClose(&g_mutex);
    if (g_event.word) {
        ShmEventSet(&g_event);  // wakes a waiting watchdog
        ShmEventClose(&g_event);
    }
    g_open = 0;
}

int ProcInfoTableCreated()
{
    return g_open && g_table.created ? 1 : 0;
}

ProcInfoHeader* ProcInfoBase()
{
    ProcInfoTable* t = Table();
    return t ? &t->header : nullptr;
}

ProcInfoSlot* ProcInfoSlotAt(int index)
{
    ProcInfoTable* t = Table();
    // Valid indices are 0 to ProcInfoSlotCount-1; anything else, or a closed table, gives null.
    if (!t || index < 0 || index >= ProcInfoSlotCount)
        return nullptr;
    return &t->slots[index];
}

void ProcInfoEnter()
{
    if (!g_mutex.mutex)
        return;
    // Waits at most 2 seconds; after a time-out or an error the caller goes on without the lock,
    // and the failure is only logged.
    int rc = ShmMutexLock(&g_mutex, 2000);
    if (rc == 0)
        LogPrintf("error: ProcInfoEnter(): WAIT_TIMEOUT: %u", (unsigned)ETIMEDOUT);
    else if (rc < 0)
        LogPrintf("error: ProcInfoEnter(): WAIT_FAILED: %u", (unsigned)errno);
    // A return of 2 (holder died, lock taken over) counts as held, like 1.
    t_mutexHeld = rc > 0;
}

void ProcInfoLeave()
{
    // Only a lock really taken is given back; a timed-out enter went on without it.
    if (t_mutexHeld) {
        t_mutexHeld = 0;
        ShmMutexUnlock(&g_mutex);
    }
}

int ProcInfoWaitChange(unsigned ms)
{
    if (!g_event.word)
        return 0;
    int rc = ShmEventWait(&g_event, ms);
    if (rc < 0) {
        LogPrintf("error: ProcInfoWaitChange(): WAIT_FAILED: %u", (unsigned)errno);
        return 0;
    }
    return rc;
}

void ProcInfoSignal()
{
    if (g_event.word)
        ShmEventSet(&g_event);
}

static void ClaimSlot(ProcInfoSlot* s, TimeValue now, const char* modulePath, uint32_t pid, uint32_t command)
{
    memset(s, 0, sizeof *s);
    s->created = now;
    s->lastAlive = now;
    StrCopy(s->modulePath, modulePath, sizeof s->modulePath);
    if (command)
        ProcInfoStore(&s->command, command);
    // pid last: readers scanning without the lock never see a half-written slot
    ProcInfoStore(&s->pid, pid);
}

ProcInfoSlot* ProcInfoGetSlot(const char* name)
{
    ProcInfoTable* t = Table();
    if (!t)
        return nullptr;
    // With a name, finds the first occupied slot whose module path ends with name, ignoring case,
    // and claims nothing.
    if (name) {
        ProcInfoEnter();
        ProcInfoSlot* found = nullptr;
        for (auto& s : t->slots)
            if (ProcInfoLoad(&s.pid) != 0 && StrEndsWithNoCase(s.modulePath, name)) {
                found = &s;
                break;
            }
        ProcInfoLeave();
        return found;
    }
    // Without a name, registers this process. A slot that already holds our pid is refreshed;
    // otherwise the first free slot (pid 0) is claimed with our program path. Returns null when
    // every slot is taken.
    uint32_t self = (uint32_t)getpid();
    TimeValue now = TimeNow();
    ProcInfoEnter();
    for (auto& s : t->slots)
        if (ProcInfoLoad(&s.pid) == self) {
            s.enterCount += 1;
            s.lastEnter = now;
            ProcInfoStore(&s.lastAlive, now);
            ProcInfoLeave();
            // Signalled after the unlock, so a woken waiter can take the lock at once.
            ProcInfoSignal();
            return &s;
        }
    for (auto& s : t->slots)
        if (ProcInfoLoad(&s.pid) == 0) {
            ClaimSlot(&s, now, PlatformProgramPath().c_str(), self, 0);
            ProcInfoLeave();
            ProcInfoSignal();
            return &s;
        }
    ProcInfoLeave();
    return nullptr;
}

ProcInfoSlot* ProcInfoAddSlot(const char* modulePath)
{
    ProcInfoTable* t = Table();
    if (!t || !modulePath)
        return nullptr;
    TimeValue now = TimeNow();
    ProcInfoEnter();
    for (auto& s : t->slots)
        if (ProcInfoLoad(&s.pid) == 0) {
            // The slot gets pid ProcInfoLaunchPid and command LaunchRequest;
            // ProcInfoSlotProcessAlive reports such a slot as having no live process.
            ClaimSlot(&s, now, modulePath, ProcInfoLaunchPid, LaunchRequest);
            ProcInfoLeave();
            ProcInfoSignal();
            return &s;
        }
    ProcInfoLeave();
    return nullptr;
}

int ProcInfoWatchAlive()
{
    ProcInfoHeader* h = ProcInfoBase();
    if (!h)
        return 0;
    // 0 means no stamp, 1 counts as alive without an age check, and any other value must be at
    // most 300 behind TimeNow(). The unsigned difference makes a stamp ahead of now count as not
    // alive.
    uint32_t stamp = ProcInfoLoad(&h->watchAlive);
    if (stamp == 0)
        return 0;
    if (stamp == 1)
        return 1;
    return (uint32_t)(TimeNow() - stamp) <= 300 ? 1 : 0;
}

int ProcInfoCountInstances()
{
    ProcInfoTable* t = Table();
    if (!t)
        return 0;
    std::string self = PlatformProgramPath();
    uint32_t own = (uint32_t)getpid();
    int count = 0;
    ProcInfoEnter();
    for (auto& s : t->slots) {
        uint32_t pid = ProcInfoLoad(&s.pid);
        // Counts every slot with our own program path, this process included, comparing without
        // case.
        if (pid == 0 || strcasecmp(s.modulePath, self.c_str()) != 0)
            continue;
        count++;
        uint32_t gui = ProcInfoLoad(&s.guiWindow);
        // Each other instance that has a GUI window is raised through the hook.
        if (pid != own && gui && ProcInfoRaiseHook)
            ProcInfoRaiseHook(gui);
    }
    ProcInfoLeave();
    return count;
}

// Start time of a process in seconds since 1970, 0 when it does not exist.
static uint64_t ProcessStartTime(uint32_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    char buf[1024];
    // At most 1023 bytes are read and NUL-terminated.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    char* p = strrchr(buf, ')');
    if (!p)
        return 0;
    unsigned long long start = 0;
    // The token after ')' is field 3, so counting starts at 2. Field 22, the start time in clock
    // ticks since boot, is the twentieth token.
    int field = 2;
    char* save = nullptr;
    for (char* tok = strtok_r(p + 1, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
        if (++field == 22) {
            start = strtoull(tok, nullptr, 10);
            break;
        }
    }
    // The boot time in seconds since 1970, from the btime line, is read once per process.
    static uint64_t btime = [] {
        uint64_t b = 0;
        FILE* s = fopen("/proc/stat", "r");
        if (s) {
            char line[256];
            while (fgets(line, sizeof line, s))
                if (sscanf(line, "btime %lu", &b) == 1)
                    break;
            fclose(s);
        }
        return b;
    }();
    long hz = sysconf(_SC_CLK_TCK);
    // Example: a start of 250000 ticks at 100 per second is 2500 s after boot, added to btime. A
    // failed sysconf falls back to 100.
    return btime + start / (uint64_t)(hz > 0 ? hz : 100);
}

int ProcInfoSlotProcessAlive(const ProcInfoSlot* slot)
{
    if (!slot)
        return 0;
    uint32_t pid = ProcInfoLoad(&slot->pid);
    if (pid == 0 || pid == ProcInfoLaunchPid)
        return 0;
    // Signal 0 only tests whether the process exists; EPERM means it exists under another user.
    if (kill((pid_t)pid, 0) != 0 && errno != EPERM)
        return 0;
    uint64_t started = ProcessStartTime(pid);
    if (started == 0)
        return 0;
    // The later of created and lastEnter is when the pid was last written into the slot. A reused
    // pid belongs to a process started after that, and the +1 leaves a slack of one between the
    // two clocks.
    uint32_t claimed = slot->created > slot->lastEnter ? slot->created : slot->lastEnter;
    // A process that started after the slot was last claimed by its pid is someone else.
    return started <= (uint64_t)claimed + 1 ? 1 : 0;
}

ProcInfoSlot* ProcInfoFindOther(const char* name)
{
    ProcInfoTable* t = Table();
    if (!t || !name)
        return nullptr;
    uint32_t own = (uint32_t)getpid();
    ProcInfoSlot* found = nullptr;
    ProcInfoEnter();
    for (auto& s : t->slots) {
        uint32_t pid = ProcInfoLoad(&s.pid);
        // Skips free slots, our own pid, launch requests and slots whose process is gone or whose
        // pid was reused.
        if (pid != 0 && pid != own && StrEndsWithNoCase(s.modulePath, name) && ProcInfoSlotProcessAlive(&s)) {
            found = &s;
            break;
        }
    }
    ProcInfoLeave();
    return found;
}

int ServerRunning()
{
    ProcInfoSlot* s = SlotTake();
    // A null ServerSlot and a freed slot both read as not running.
    int r = s && ProcInfoLoad(&s->pid) != 0 ? 1 : 0;
    SlotGive();
    return r;
}

int ServerDialogsActive()
{
    ProcInfoSlot* s = SlotTake();
    // Only bit 0 of status is reported.
    int r = s ? (int)(ProcInfoLoad(&s->status) & 1) : 0;
    SlotGive();
    return r;
}

uint32_t ServerGetValue(int index)
{
    // Indices outside 0 to ProcInfoStatCount-1 read as 0, and writes to them fail without touching
    // the slot.
    if (index < 0 || index >= ProcInfoStatCount)
        return 0;
    ProcInfoSlot* s = SlotTake();
    uint32_t v = s ? ProcInfoLoad(&s->stats[index]) : 0;
    SlotGive();
    return v;
}

int ServerSetValue(int index, uint32_t value)
{
    if (index < 0 || index >= ProcInfoStatCount)
        return 0;
    ProcInfoSlot* s = SlotTake();
    if (s)
        ProcInfoStore(&s->stats[index], value);
    SlotGive();
    return s ? 1 : 0;
}

int ServerStart()
{
    std::string path = PlatformProgramFolder() + "orva";
    // invoke_method 1 starts the server directly, with all three standard descriptors on /dev/null
    // and in a session of its own, and hands it to the reaper. Any other value only adds a
    // launch-request slot and reports whether one was free.
    if (ProfileGetInt(nullptr, "invoke_method") == 1) {
        pid_t child = 0;
        SpawnOptions options = {nullptr, -1, -1, -1, true};
        if (!PlatformSpawn({path}, {}, options, &child))
            return 0;
        PlatformReapLater(child);
        return 1;
    }
    return ProcInfoAddSlot(path.c_str()) ? 1 : 0;
}

static void CommandMessage(const char* text)
{
    // Shown through the hook, with its caption, when one is set; logged otherwise.
    if (ServerCommandMessageHook)
        ServerCommandMessageHook(text, "Fehler");
    else
        LogPrintf("error: %s", text);
}

int ServerCommand(int code)
{
    ProcInfoSlot* s = ServerSlot;
    if (!s)
        return 0;
    // Writing the code replaces any old status bits; the loops below then wait for the bits
    // CommandTaken and then CommandDone or CommandFailed.
    ProcInfoStore(&s->command, (uint32_t)code);
    // With the defaults the first wait gives up after 30 polls of 100 ms (3 s) and the second
    // after 100 polls (10 s). The time slept is counted, not the clock.
    unsigned waited = 0;
    while (!(ProcInfoLoad(&s->command) & CommandTaken)) {
        if (waited >= ServerCommandTakenMs) {
            CommandMessage("Der Server reagiert nicht auf die Anforderung.");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ServerCommandPollMs));
        waited += ServerCommandPollMs;
    }
    waited = 0;
    while (!(ProcInfoLoad(&s->command) & (CommandDone | CommandFailed))) {
        if (waited >= ServerCommandDoneMs) {
            CommandMessage("Der Server benötigt zu lange um die Anforderung zu bearbeiten.");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ServerCommandPollMs));
        waited += ServerCommandPollMs;
    }
    // Reads the result and zeroes the word in one step, so the next command starts from 0.
    uint32_t word = std::atomic_ref<uint32_t>(s->command).exchange(0);
    return (word & CommandDone) ? 1 : 0;
}
