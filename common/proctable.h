// The process table: programs of the system find and steer each other through one
// block of named shared memory. Layout is byte-exact, shared with other processes.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

struct ProcInfoHeader {
    uint32_t watchAlive;  // watchdog's last check; 0 none, 1 alive without stamp
    uint32_t watchCount;  // used slots at the watchdog's last check
};

enum ProcInfoStat {
    StatActiveDialogs = 0,
    StatCallsOffered = 1,
    StatIncomingStarted = 2,
    StatOutgoingStarted = 3,
    StatCpuPercent = 4,
    StatMemory = 5,
    StatMwtpClients = 6,
    ProcInfoStatCount = 7
};

struct ProcInfoSlot {
    uint32_t pid;          // 0 free, ProcInfoLaunchPid launch request, else owner's pid
    uint32_t created;
    uint32_t lastEnter;
    uint32_t enterCount;
    uint32_t crashCount;
    uint32_t command;      // command word, see ServerCommandCode and the reply bits
    uint32_t lastAlive;    // heartbeat
    char modulePath[260];
    char profilePath[260];
    uint32_t status;       // bit 0 dialogs running, bit 1 start minimised
    uint32_t guiWindow;    // on this platform: the console's pid, 0 when none
    uint32_t stats[ProcInfoStatCount];
    uint8_t reserved[100];
};

static_assert(sizeof(ProcInfoHeader) == 8);
static_assert(sizeof(ProcInfoSlot) == 684);
static_assert(offsetof(ProcInfoSlot, command) == 20);
static_assert(offsetof(ProcInfoSlot, lastAlive) == 24);
static_assert(offsetof(ProcInfoSlot, modulePath) == 28);
static_assert(offsetof(ProcInfoSlot, profilePath) == 288);
static_assert(offsetof(ProcInfoSlot, status) == 548);
static_assert(offsetof(ProcInfoSlot, guiWindow) == 552);
static_assert(offsetof(ProcInfoSlot, stats) == 556);
static_assert(offsetof(ProcInfoSlot, reserved) == 584);

enum { ProcInfoSlotCount = 32 };

struct ProcInfoTable {
    ProcInfoHeader header;
    ProcInfoSlot slots[ProcInfoSlotCount];
};
static_assert(sizeof(ProcInfoTable) == 21896);

enum ServerCommandCode {
    CmdNone = 0,
    CmdDialogsStart = 1,
    CmdDialogsStop = 2,
    CmdServerStop = 3,
    CmdServerRestart = 4,
    CmdSmtpStart = 5,
    CmdSmtpStop = 6,
    CmdHttpStart = 7,
    CmdHttpStop = 8,
    CmdAdStart = 9,
    CmdAdStop = 10,
    CmdDialogsAccept = 11,
    CmdDialogsRefuse = 12
};

enum {
    CommandTaken = 0x80,
    CommandDone = 0x100,
    CommandFailed = 0x200,
    RestartPending = 0x400,
    LaunchRequest = 0x800
};

enum { ProcInfoLaunchPid = 0x12345678u };

}  // extern "C"

// Names of the three kernel objects.
#define PROCINFO_TABLE_NAME "Global\\orva_shared"
#define PROCINFO_MUTEX_NAME "Global\\orva_shared_mutex"
#define PROCINFO_EVENT_NAME "Global\\orva_shared_event"

int ProcInfoOpen();
void ProcInfoClose();
// 1 when the last ProcInfoOpen made the table afresh (no other program held it).
int ProcInfoTableCreated();
ProcInfoHeader* ProcInfoBase();
ProcInfoSlot* ProcInfoSlotAt(int index);
void ProcInfoEnter();
void ProcInfoLeave();
int ProcInfoWaitChange(unsigned ms);
// Sets the change signal (after a claim, a launch request or a close).
void ProcInfoSignal();
ProcInfoSlot* ProcInfoGetSlot(const char* name);
ProcInfoSlot* ProcInfoAddSlot(const char* modulePath);
int ProcInfoWatchAlive();
int ProcInfoCountInstances();
// 1 when the slot's pid still names the process that claimed it: the pid exists and
// was started no later than the slot's claim, so a reused pid is never taken for it.
int ProcInfoSlotProcessAlive(const ProcInfoSlot* slot);
// The first slot of another living process whose modulePath ends with name (compared
// without case), wherever its program lies; NULL when none. Finds a program of the same
// name started from another folder with the same table.
ProcInfoSlot* ProcInfoFindOther(const char* name);

// Atomic access to the words other processes write concurrently.
uint32_t ProcInfoLoad(const uint32_t* word);
void ProcInfoStore(uint32_t* word, uint32_t value);
void ProcInfoOr(uint32_t* word, uint32_t bits);
void ProcInfoAnd(uint32_t* word, uint32_t bits);

// The server's slot: in the server its own, in the console the one it found.
extern ProcInfoSlot* ServerSlot;

int ServerRunning();
int ServerDialogsActive();
uint32_t ServerGetValue(int index);
int ServerSetValue(int index, uint32_t value);
int ServerStart();
int ServerCommand(int code);

// Where the console shows the command handshake's error texts; default: the log.
extern void (*ServerCommandMessageHook)(const char* text, const char* caption);
// Called for each other instance's console found by ProcInfoCountInstances (its pid).
extern void (*ProcInfoRaiseHook)(uint32_t guiPid);
// Poll interval and limits of ServerCommand in ms (tests shorten them).
extern unsigned ServerCommandPollMs, ServerCommandTakenMs, ServerCommandDoneMs;
