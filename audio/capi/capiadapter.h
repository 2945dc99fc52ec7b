// Inside the ISDN adapter: the driver binding, the controller and B-protocol tables,
// the connection table and the functions the adapter's modules share. Nothing here
// crosses the library's boundary; the exports are those of audioadapter.h.
#pragma once
#include "audioadapter.h"
#include "timevalue.h"
#include "trackedlock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

// ---- the libcapi20 functions, bound by name from the configured library ----------------
struct CapiDriver {
    unsigned (*reg)(unsigned maxLogical, unsigned maxBlocks, unsigned maxLen, unsigned* applId);
    unsigned (*release)(unsigned applId);
    unsigned (*putMessage)(unsigned applId, unsigned char* msg);
    unsigned (*getMessage)(unsigned applId, unsigned char** buf);
    unsigned (*waitForMessage)(unsigned applId, struct timeval* timeout);
    unsigned char* (*getManufacturer)(unsigned ctrl, unsigned char* buf);
    unsigned char* (*getVersion)(unsigned ctrl, unsigned char* buf);
    unsigned char* (*getSerialNumber)(unsigned ctrl, unsigned char* buf);
    unsigned (*getProfile)(unsigned ctrl, unsigned char* buf);
    unsigned (*isInstalled)(void);
    int (*fileno)(unsigned applId);
};

// ---- CAPI values ------------------------------------------------------------------------
enum : uint8_t {
    CMD_ALERT = 0x01, CMD_CONNECT = 0x02, CMD_CONNECT_ACTIVE = 0x03, CMD_DISCONNECT = 0x04,
    CMD_LISTEN = 0x05, CMD_INFO = 0x08, CMD_SELECT_B_PROTOCOL = 0x41, CMD_FACILITY = 0x80,
    CMD_CONNECT_B3 = 0x82, CMD_CONNECT_B3_ACTIVE = 0x83, CMD_DISCONNECT_B3 = 0x84,
    CMD_DATA_B3 = 0x86, CMD_MANUFACTURER = 0xFF,
    SUB_REQ = 0x80, SUB_CONF = 0x81, SUB_IND = 0x82, SUB_RESP = 0x83
};
#define CAPI_INFO_QUEUE_FULL 0x1103
#define CAPI_INFO_QUEUE_EMPTY 0x1104
#define CAPI_INFO_ILLEGAL_APPL 0x1101
#define CAPI_INFO_NOT_INSTALLED 0x1109
#define CAPI_REASON_EMERGENCY 0x34EF

#define MANU_ID_TE_SYSTEMS 0x54452D53u
#define MANU_ID_LANCOM 0x4C432D53u

// Global option bits of a controller profile.
#define CAPI_OPT_DTMF (1u << 3)
#define CAPI_OPT_SUPPLEMENTARY (1u << 4)
#define CAPI_OPT_LINE_INTERCONNECT (1u << 7)

// ---- controllers and B protocols -------------------------------------------------------
#define CAPI_MAX_CONTROLLERS 127 // controller numbers fill bits 0-6 of an address

struct CapiControllerEntry {
    uint8_t profile[64];     // as capi20_get_profile returns it
    int16_t listenState;     // -1 no profile, -2 LISTEN_REQ outstanding, 0 listening, else info
    uint32_t servicesMask;   // supplementary services, 0 until known
    std::atomic<int> servicesKnown;
};
uint16_t ControllerBChannels(const CapiControllerEntry* c);
uint32_t ControllerOptions(const CapiControllerEntry* c);
uint32_t ControllerProtocolMask(const CapiControllerEntry* c, int layer); // layer 1..3

struct CapiTriple {
    uint16_t b1, b2, b3;
};

// ---- the connection record -------------------------------------------------------------
enum CapiState {
    CAPI_STATE_IDLE = 0, CAPI_STATE_CONNECTING, CAPI_STATE_RINGING, CAPI_STATE_CONNECT,
    CAPI_STATE_CONNECT_ACTIVE, CAPI_STATE_CONNECT_B3, CAPI_STATE_CONNECT_B3_ACTIVE,
    CAPI_STATE_ON_HOLD, CAPI_STATE_EXTERNAL
};

#define CONNF_OUTGOING 0x01
#define CONNF_RUNG 0x02
#define CONNF_REDIRECTED 0x04
#define CONNF_CLEARING 0x08
#define CONNF_DTMF_REQUESTED 0x10
#define CONNF_DTMF_ACTIVE 0x20
#define CONNF_B3_CLOSING 0x40  // DISCONNECT_B3_REQ put or DISCONNECT_B3_IND taken: no data may follow
#define CONNF_ENDED 0x80       // DISCONNECT_IND taken: no clearing request may follow
#define CONNF_SEND_TAIL 0x100  // the send queue's last blocks: the sender refills the window at every confirmation

#define CAPI_NUMBER_SIZE 32
#define CAPI_RECV_BLOCKS 16
#define CAPI_RECV_BLOCK_SIZE 4096
#define CAPI_SEND_SLOTS 8
#define CAPI_SEND_WINDOW 7
#define CAPI_DATA_MAX 2048

struct SendSlot {
    uint8_t data[CAPI_DATA_MAX];
    uint32_t length;
    uint32_t inUse;
};

struct CapiConnection {
    TimeValue startTime;
    uint32_t plci;
    uint32_t ncci;
    int32_t state;            // CapiState
    uint32_t publicState;     // AudioState
    uint32_t b3Reason;
    char calling[CAPI_NUMBER_SIZE];
    char called[CAPI_NUMBER_SIZE];
    char redirecting[CAPI_NUMBER_SIZE];
    char fourth[CAPI_NUMBER_SIZE];
    int32_t speechType;
    int32_t pendingSpeechType;
    uint32_t flags;           // CONNF_
    int32_t reservedChannels;
    char localFaxId[CAPI_NUMBER_SIZE];
    char remoteFaxId[CAPI_NUMBER_SIZE];
    AudioFaxResult faxResult;
    int32_t loopbackPartner;
    int32_t earlyB3;
    uint8_t recvRing[CAPI_RECV_BLOCKS][CAPI_RECV_BLOCK_SIZE];
    int32_t recvIndex;
    SendSlot sendSlots[CAPI_SEND_SLOTS];
    int32_t lastSlot;
    int32_t unconfirmed;
    // send file (sender thread id of CapiThreadStart, 0 none)
    uint64_t senderThread;
    // A sender told to stop when the B3 link went, still ending: the next report of
    // the call (its end, or a new link) waits for it, so the server still gets the
    // sender's end first.
    uint64_t stoppedSender;
    uint8_t* sendBuffer;
    uint32_t sendLength;
    uint32_t sendPosition;
    TrackedLock sendLock;     // created once per AudioOpen, never cleared with the record
    // Wake-up word of the threads that wait on this record (sender, ring thread, a stop
    // or a first prompt waiting for its sender or DTMF listening): bumped by every change
    // they wait for. Kept, like the send lock, when the record is cleared.
    uint32_t wake;
    uint32_t waiters;
    // statistics
    uint32_t lastSendMs;
    uint32_t blocksSent;
    uint32_t lateBlocks;
    uint32_t maxLateMs;
    uint32_t totalLateMs;
    uint32_t blocksReceived;
    int32_t params[AUDIOPARAM_LAST + 1];
};

// ---- adapter-wide state ------------------------------------------------------------------
struct CapiAdapter {
    void* driverLibrary;                 // dlopen handle, kept until AudioClose
    CapiDriver driver;
    std::atomic<unsigned> applId;        // 0 while closed: every export tests it
    std::atomic<int> running;            // message, ring and sender threads run while set
    int knocking;
    uint32_t manufacturerId;             // MANU_ID_ or 0
    int controllerCount;
    int totalBChannels;
    CapiControllerEntry controllers[CAPI_MAX_CONTROLLERS + 1]; // index = controller number
    CapiTriple triples[6];               // per SpeechType; b1 0xFFFF = none
    int32_t params[AUDIOPARAM_LAST + 1];
    int faxMaxBitrate;
    uint16_t faxCip;
    CapiConnection* connections;
    int connectionCount;                 // n
    AudioInfoCallback callback;
    char section[260];                   // profile section: the library's file name, lower case
    char libraryPath[4096];
};

extern CapiAdapter g_capi;

// Record fields that the message thread, ring and sender threads and the exports all
// touch go through these, so no thread ever sees a torn or lost update.
template <class T> inline T AtomicLoad(const T& field) { return std::atomic_ref<T>(const_cast<T&>(field)).load(); }
template <class T> inline void AtomicStore(T& field, T value) { std::atomic_ref<T>(field).store(value); }
inline void ConnFlagsSet(CapiConnection* c, uint32_t f) { std::atomic_ref<uint32_t>(c->flags).fetch_or(f); }
inline void ConnFlagsClear(CapiConnection* c, uint32_t f) { std::atomic_ref<uint32_t>(c->flags).fetch_and(~f); }
inline int ConnFlag(const CapiConnection* c, uint32_t f) { return (AtomicLoad(c->flags) & f) != 0; }

// Locks, in their nesting order: callback (outermost), then put, allocation or a send
// lock (never two of those at once), then the log lock (innermost, inside CapiLog).
extern TrackedLock g_callbackLock;
extern TrackedLock g_putLock;
extern TrackedLock g_allocLock;

// The callback lock, counted per thread so that a wait that the holder's own callback
// would have to end is never entered while holding it.
int CallbackLockEnter();   // MUTEX_ENTER's result
void CallbackLockLeave();
int CallbackLockHeld();    // by the calling thread

// Blocking waits on a record's wake word (futex): a waiter reads the word, checks its
// condition, then waits while the word still has that value.
uint32_t RecordWakeSeq(const CapiConnection* c);
void RecordWake(CapiConnection* c);
void RecordWait(CapiConnection* c, uint32_t seq, uint32_t ms);
void RecordWakeAll();
// How often the message thread's wait for the driver ended (for the tests).
uint64_t MessageThreadWakeups();
// Plain futex word waits.
void WordWait(uint32_t* word, uint32_t value, uint32_t ms);
void WordWake(uint32_t* word);
uint32_t MsTick();

// ---- shared functions ----------------------------------------------------------------------
int AudioInvokeCallback(int32_t connection, int32_t code, int32_t value1, int32_t value2, void* data);
int AllocConnection();
void ResetConnection(int index);
int FindConnection(uint32_t address);
void ConnectionNotePlci(int index, uint32_t plci); // speeds up FindConnection
int ControllerBusyChannels(int controller);
int ControllerSupportsBProtocol(int controller, const CapiTriple* triple);
const CapiTriple* CallTypeBProtocol(int speechType);
CapiConnection* ConnectionAt(int index);  // NULL outside 0..n-1
int ConnectionController(const CapiConnection* c);
void EmergencyStop();

// Adapter threads: every one is joined by AudioClose before the application is released.
typedef void (*CapiThreadRoutine)(void* arg);
uint64_t CapiThreadStart(const char* name, CapiThreadRoutine routine, void* arg);
int CapiThreadRunning(uint64_t id);

// Binds the driver library (kept until CapiDriverUnbind). 0, or -20.
int CapiDriverBind(const char* path);
void CapiDriverUnbind();

// Set-up at the load of the library (module path of the library); CapiLoadOnce runs it
// once for the library's own path and is called by every export.
void CapiAdapterLoad(const char* modulePath);
void CapiLoadOnce();

// Sleeps in steps while the adapter runs; 0 when it stopped meanwhile.
int CapiSleep(uint32_t ms);
