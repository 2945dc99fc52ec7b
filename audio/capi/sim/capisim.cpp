// CAPI 2.0 driver simulator: exports the libcapi20 functions and plays the network
// side of every call with a strict model of the PLCI and NCCI states. Whatever an
// application does against that model is recorded as a violation, and every message
// in either direction goes into the trace, so tests can check both the protocol and
// the values. Controlled by capisim_command, in-process or over the control socket.
#include "capisim.h"
#include "simmsg.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fnmatch.h>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <climits>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Gives the libcapi20 entry points below C linkage and default visibility, so a program that loads
// the simulator finds them under their libcapi20 names.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- CAPI values the network side uses ----------------------------------------
constexpr unsigned kOk = 0;
// Info and reason values the simulated network puts into its confirmations and indications, and
// the errors of capi20_register.
constexpr unsigned kRegTooMany = 0x1001;
constexpr unsigned kRegBlockSize = 0x1002;
constexpr unsigned kRegLogical = 0x1005;
constexpr unsigned kNotInstalled = 0x1009;
constexpr unsigned kIllAppl = 0x1101;
constexpr unsigned kIllCmd = 0x1102;
constexpr unsigned kQueueEmpty = 0x1104;
constexpr unsigned kWrongState = 0x2001;
constexpr unsigned kIllController = 0x2002;
constexpr unsigned kIllIdentifier = 0x2004;
constexpr unsigned kB1Unsupported = 0x3001;
constexpr unsigned kB2Unsupported = 0x3002;
constexpr unsigned kB3Unsupported = 0x3003;
constexpr unsigned kFacilityUnsupported = 0x300B;
constexpr unsigned kNoChannel = 0x34A2;
constexpr unsigned kNormalClearing = 0x3490;
constexpr unsigned kUserBusy = 0x3491;
constexpr unsigned kNoAnswer = 0x3493;
// Three minutes of simulated time; "reset" restores it and "ringtimeout" changes it.
constexpr int64_t kDefaultRingTimeoutMs = 180000;
// Ended calls kept for "calls", "save" and "level"; older ones leave only their counts
// in "stats", so a line that takes calls for hours holds a bounded record of them.
constexpr size_t kKeptEndedCalls = 256;
// What a call's application sent is kept whole for the tests. It grows on the sending
// thread, which is the application's: room for 8 s of voice at once, so a burst of
// calls does not pay for the doublings (copies and fresh pages) of every call's buffer.
constexpr size_t kReceivedFirstRoom = 64 * 1024;
// The kept audio lives in mappings of its own: each call's buffer grows by doublings and
// goes when the call is forgotten, and taken from the heap these buffers left holes all
// over the allocator's arenas of the process they run in, the server's, whose memory then
// crept up over a long run of calls.
template <class T> struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U> MappedAllocator(const MappedAllocator<U>&) {}
    // Each allocation is an anonymous private mapping of its own, so munmap hands a grown or
    // forgotten buffer back to the system; failure throws bad_alloc as the standard allocator
    // does.
    T* allocate(size_t n)
    {
        void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return (T*)p;
    }
    void deallocate(T* p, size_t n) { munmap(p, n * sizeof(T)); }
    // No instance holds state, so all compare equal and memory taken by one may be given back by
    // any other, which lets containers swap and move their buffers.
    template <class U> bool operator==(const MappedAllocator<U>&) const { return true; }
    template <class U> bool operator!=(const MappedAllocator<U>&) const { return false; }
};
using KeptBytes = std::vector<uint8_t, MappedAllocator<uint8_t>>;
// Service-info words of the supplementary services: the service is missing from the controller's
// services mask, or the call is not in a state that allows the function.
constexpr unsigned kSsNotSubscribed = 0x3600;
constexpr unsigned kSsInvalidState = 0x3607;

// The manufacturer id a MANUFACTURER_REQ must carry for the extended fax information to be
// answered; PumpAudio sends its MANUFACTURER_IND with it.
constexpr uint32_t kTeSystemsId = 0x54452D53;
constexpr int kMaxWindow = 7; // DATA_B3 blocks a side may have unanswered
// More than this many ms of simulated time with nothing to play counts as one dry gap in
// PumpAudio.
constexpr int64_t kDryMs = 20;

// Model states of a PLCI and of an NCCI, printed by the two functions below; PACT and PHELD are an
// active and a held call.
enum PState { P0, P01, P1, P2, P4, PACT, PHELD, P5, P6 };
enum NState { N0, N01, N1, N2, NACT, N4, N5 };

// Any value outside the enum prints as "?".
const char* PStateName(int s)
{
    static const char* names[] = {"P-0", "P-0.1", "P-1", "P-2", "P-4", "P-ACT", "P-HELD", "P-5", "P-6"};
    return s >= 0 && s <= P6 ? names[s] : "?";
}
const char* NStateName(int s)
{
    static const char* names[] = {"N-0", "N-0.1", "N-1", "N-2", "N-ACT", "N-4", "N-5"};
    return s >= 0 && s <= N5 ? names[s] : "?";
}

// ---- G.711 A-law, bit-reversed on the line --------------------------------------
uint8_t BitReverse(uint8_t b)
{
    // Reverses the bit order in three swaps: nibbles, then pairs, then single bits. Example: 0xD5,
    // 11010101, becomes 0xAB, 10101011.
    b = (uint8_t)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = (uint8_t)((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return (uint8_t)((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// A-law encoding of a sample, bit-reversed for the line: the sample is shifted right by 3, a
// negative one mirrored to -pcm - 1 with the sign left to the mask, the segment is the first whose
// end holds the magnitude, and four mantissa bits follow. Example: 0 gives mask 0xD5, segment 0,
// mantissa 0, so 0xD5 and 0xAB on the line.
uint8_t LinearToLine(int pcm)
{
    static const int segEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int mask;
    pcm >>= 3;
    if (pcm >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        pcm = -pcm - 1;
    }
    int seg = 0;
    while (seg < 8 && pcm > segEnd[seg]) ++seg;
    uint8_t a;
    // A magnitude past the end of the last segment saturates to the largest code of its sign.
    if (seg >= 8) {
        a = (uint8_t)(0x7F ^ mask);
    } else {
        int v = seg << 4;
        // Segments 0 and 1 share one step size, so both take the mantissa from bits 1 to 4; from
        // segment 2 on it comes from bits seg to seg + 3.
        v |= seg < 2 ? (pcm >> 1) & 0x0F : (pcm >> seg) & 0x0F;
        a = (uint8_t)(v ^ mask);
    }
    return BitReverse(a);
}

// The inverse: undoes the reversal and the toggling of the even bits, rebuilds the magnitude from
// mantissa and segment with half a step added, and applies the sign bit. Example: line byte 0xAB
// gives a = 0x80, segment 0, t = 8, so +8; a zero sample comes back as 8.
int LineToLinear(uint8_t line)
{
    int a = BitReverse(line) ^ 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else { t += 0x108; t <<= seg - 1; }
    return (a & 0x80) ? t : -t;
}

// ---- model records ---------------------------------------------------------------
struct SimController {
    // A controller's capabilities and the faults it injects; "controllers" resets all of them to
    // these defaults and "controller N key=value" changes single fields.
    int bchannels = 2;
    uint32_t options = 0x000000FF; // internal, external, handset, DTMF, SS, leased, echo, LI
    // Bit n of b1, b2 and b3 marks B1, B2 or B3 protocol n as supported; CheckBProtocol tests
    // requests against them and capi20_get_profile reports them.
    uint32_t b1 = 0x1F, b2 = 0x1FFF, b3 = 0xFF;
    uint32_t services = 0x2D;      // hold/retrieve, ECT, 3PTY, call deflection
    unsigned profileFault = 0;     // capi20_get_profile answers this
    unsigned listenInfo = 0;       // info of LISTEN_CONF
    bool listenSilent = false;     // never confirm LISTEN_REQ
};

// The masks of an application's last LISTEN_REQ on one controller; IncomingCall picks the
// application by cipMask, and InfoWanted and NetworkAnswer read infoMask.
struct SimListen {
    uint32_t infoMask = 0, cipMask = 0, cipMask2 = 0;
};

// What an indication named, kept under its message number until the application answers: the
// command and the first field, which Answer compares with the response.
struct SimPending {
    uint8_t command;
    uint32_t address;
};

// One registered application: its queue of encoded messages, the indications it still owes a
// response to, and its listen masks per controller.
struct SimApp {
    uint16_t id = 0;
    // maxBlocks, capped by kMaxWindow, limits how many DATA_B3 blocks may go unanswered in either
    // direction; maxLen is the largest DATA_B3_REQ it may send.
    unsigned maxLogical = 0, maxBlocks = 0, maxLen = 0;
    std::deque<std::vector<uint8_t>> queue;
    std::vector<uint8_t> current; // valid until the next capi20_get_message
    int efd = -1;          // capi20_fileno's descriptor: readable while there is something to get
    bool efdReadable = false;
    std::map<int, SimListen> listen;
    std::map<uint16_t, SimPending> pending; // indications not answered yet
    // Indication numbers run 1 to 65535 and skip 0 when they wrap, in Emit.
    uint16_t nextNumber = 1;
};

// What ParseBProtocol made of a B protocol struct; given is true only for a struct that was not
// empty and parsed whole, and faxMaxRate and faxId come from the fax B1 and B3 configurations.
struct SimBProtocol {
    unsigned b1 = 0, b2 = 1, b3 = 0;
    unsigned faxMaxRate = 0;
    std::string faxId;
    bool given = false;
};

// A DATA_B3_REQ waiting for the line; remaining is its length, at least 1, which PumpAudio pays
// out of the send budget before it confirms the block.
struct SimTxBlock {
    uint16_t handle;
    uint16_t number; // of the DATA_B3_REQ, echoed by its confirmation
    size_t remaining;
};

// What the far end plays towards the application: bytes of a file or of fax pages, a tone,
// silence, or a fax machine's calling tone.
enum SimSourceKind { SRC_NONE, SRC_BYTES, SRC_TONE, SRC_SILENCE, SRC_CNG };

// A calling fax machine's tone: 1100 Hz for 0.5 s in every 3.5 s, given up after 35 s
// (in samples of the line). A controller that listens for keys reports each burst as 'X'.
constexpr int64_t kCngOn = 4000, kCngCycle = 28000, kCngGiveUp = 280000;
// The give-up point is ten whole cycles, 280000 / 28000.
constexpr double kCngHz = 1100;

// The network's record of one call, kept in g->calls by id, found through byPlci while it is live,
// and kept after it ended until ForgetOldCalls drops it.
struct SimCall {
    int id = 0;
    uint16_t appl = 0;
    int ctrl = 1;
    // ncci is the PLCI with 0x10000 added while a B3 link exists, and 0 otherwise; its low 16 bits
    // equal the PLCI, so byPlci finds the call by either address.
    uint32_t plci = 0, ncci = 0;
    PState p = P0;
    NState n = N0;
    bool outgoing = false;
    bool channel = false;   // holds a B-channel
    bool ended = false;
    unsigned cip = 1;
    // dialled holds the digits of an outgoing CONNECT_REQ; remoteFaxId is what the far end reports
    // in the fax NCPI.
    std::string calling, called, dialled, redirecting, deflectedTo, remoteFaxId = "SIM FAX";
    SimBProtocol bp;
    bool alerted = false;
    // earlyAllowed lets a CONNECT_B3_REQ through in P-1, for an announcement before the answer.
    bool earlyAllowed = false;
    bool dtmfListen = false;
    std::string dtmfSent;
    std::string ectWith;     // result of a transfer / conference / interconnect
    int partner = 0;         // call joined by line interconnect or conference
    bool held = false;
    unsigned endReason = 0;
    unsigned b3Reason = 0;   // reason of the next DISCONNECT_B3_IND
    unsigned hangupCause = 0;
    bool disconnectAfterB3 = false;
    bool b3ByNetwork = false;
    // DISCONNECT_B3_IND: whether the application has taken it from its queue, and whether
    // its own request caused it. Before it has taken an indication of the network's, an
    // application cannot know the link is gone: a DATA_B3_REQ then crosses the indication.
    bool b3IndFetched = false;
    bool b3ClearByApp = false;
    bool disconnectIndFetched = false; // the same for DISCONNECT_IND
    int64_t answerAt = -1;   // sim time at which the far end answers
    std::string then;        // after an early announcement: "answer" or "cause"
    unsigned thenCause = 0;
    // audio towards the application
    SimSourceKind source = SRC_NONE;
    // sourceBytes play from sourcePos once, or from the start again while sourceLoop is set.
    std::vector<uint8_t> sourceBytes;
    size_t sourcePos = 0;
    bool sourceLoop = false;
    bool sourceIsFax = false;
    // The far end is a fax machine with these pages ("fax"): on a voice link it sounds its
    // calling tone, on a fax link it sends the pages, then it clears the call.
    bool faxMachine = false;
    std::vector<uint8_t> faxPages;
    int64_t cngPos = 0;
    double toneHz = 0, tonePhase = 0;
    int64_t sourceLeft = -1; // bytes still to generate, -1 endless
    // rxBudget is the bytes the line owes the application, 8 per ms of simulated time; a block
    // goes out once it covers blockSize.
    double rxBudget = 0;
    // 160 bytes is 20 ms of voice at 8000 bytes a second; fax pages go in 512-byte blocks.
    size_t blockSize = 160;
    // A DATA_B3_IND carries only the address of its data, so each block lives in indBuf[handle]
    // until its DATA_B3_RESP frees that handle; indBusy marks the eight handles in use.
    int indOutstanding = 0;
    uint16_t nextHandle = 0;
    std::vector<uint8_t> indBuf[8];
    bool indBusy[8] = {};
    uint64_t blocksToApp = 0, blocksDropped = 0;
    // audio from the application
    KeptBytes received;
    size_t receivedBytes = 0;  // also those not kept
    std::deque<SimTxBlock> tx;
    // txBudget is the bytes the line may play, 8 per ms; see PumpAudio.
    double txBudget = 0;
    uint64_t blocksFromApp = 0;
    // The line ran dry: the application's audio had started and the line found nothing
    // to play for more than kDryMs while the link stood.
    int64_t emptySince = -1;
    bool dryNow = false;
    unsigned dryGaps = 0;
    // Units of the last "charge" for this call.
    unsigned charge = 0;
};

// One "outgoing" rule; delay and timeout are ms of simulated time, and timeout -1 lets a
// "noanswer" call ring until the application clears it.
struct SimRule {
    std::string pattern;
    std::string action = "answer";
    int64_t delay = 100;
    int64_t timeout = -1;
    unsigned cause = 0;
    std::string faxId;
    std::string announce; // "tone:<hz>", "silence" or "file:<path>"
    std::string then;     // after an early announcement
};

// A network action due at a simulated ms; seq keeps timers with the same due time in the order At
// set them.
struct SimTimer {
    int64_t due;
    uint64_t seq;
    std::function<void()> fn;
};

// Faults set by "fault": installed, reg, release, version and manufacturer stand until cleared,
// put and get last for putCount and getCount calls, conf and hold are used once, and drop counts
// down per message name.
struct SimFaults {
    unsigned installed = 0, reg = 0, release = 0;
    bool version = false, manufacturer = false;
    unsigned put = 0; int putCount = 0;
    unsigned get = 0; int getCount = 0;
    std::map<std::string, unsigned> conf;   // CONF name -> info of the next one
    std::map<std::string, int> drop;        // message name -> how many to swallow
    unsigned hold = 0;                      // service info of the next hold indication
};

struct SimState {
    std::mutex mu;
    // What capi20_waitformessage needs, readable without the lock: a waiter that woke
    // and then queued for the lock behind the network thread would cost both threads a
    // wake-up more per message, where a driver's wait costs one. Per ApplID: kRegistered
    // and the number of queued messages. waitSeq changes after any of them changed.
    static constexpr uint32_t kRegistered = 0x80000000u;
    // One word per possible ApplID, 65536 in all: kRegistered while registered, with the queue
    // length in the low bits; 0 when never registered or released.
    std::unique_ptr<std::atomic<uint32_t>[]> appWord{new std::atomic<uint32_t>[65536]()};
    // getFaults mirrors faults.getCount, so a waiter sees an injected get failure without the
    // lock.
    std::atomic<int> getFaults{0};
    std::atomic<bool> stopped{false};
    // waitSeq is the futex word capi20_waitformessage sleeps on; waiters counts threads inside it,
    // so WakeWaiters skips the system call when there are none.
    std::atomic<uint32_t> waitSeq{0};
    std::atomic<int> waiters{0};
    // Descriptors (capi20_fileno) that turned readable under the lock: signalled once it
    // is released, as the waiters above are, so a woken application does not queue for
    // the lock behind the thread that woke it. A descriptor is closed only under efdMu,
    // after it left this list.
    std::mutex efdMu;
    std::vector<int> efdToSignal;
    // The futex calls treat the atomic word as a plain uint32_t, which needs the same size and a
    // lock-free atomic.
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    std::condition_variable netCv;    // timers changed
    std::vector<SimController> controllers;
    std::map<uint16_t, std::unique_ptr<SimApp>> apps;
    // The next ApplID to try; capi20_register skips 0 and any id in use.
    uint16_t nextAppl = 1;
    std::map<int, std::unique_ptr<SimCall>> calls;
    std::deque<int> endedCalls; // ids of ended calls still kept, oldest first
    struct {
        unsigned long long calls = 0, dryCalls = 0, dryGaps = 0, dropped = 0, toApp = 0, fromApp = 0;
    } forgotten; // what "stats" counts of the ended calls no longer kept
    // Live calls by their PLCI's low 16 bits (an NCCI's too): the calls of earlier
    // rounds stay in calls, and every data block names its call.
    std::unordered_map<uint32_t, SimCall*> byPlci;
    // A message was queued for an application: its waiters are woken once the lock is
    // released, so that they do not wake only to wait for it.
    bool notifyPending = false;
    // Call ids start at 1, so callArg's default of 0 never names a call.
    int nextCallId = 1;
    // The last PLCI number handed out per controller, indexed by controller number, which
    // addresses keep in 7 bits.
    int nextPlci[128] = {};
    // Rules in the order "outgoing" added them; RunOutgoing takes the first that matches.
    std::vector<SimRule> rules;
    std::vector<SimTimer> timers;
    uint64_t timerSeq = 0;
    SimFaults faults;
    std::string manufacturer = "orvabox CAPI simulator";
    unsigned version[4] = {2, 0, 1, 0};
    std::string serial = "0000001";
    // The trace kept in memory, at most 20000 lines; see Trace.
    std::vector<std::string> trace;
    std::string traceFile;
    uint64_t traceSeq = 0;
    std::vector<std::string> violations;
    uint64_t crossings = 0;    // requests that crossed a clearing indication still queued
    bool traceMessages = true; // "trace messages 0" for load measurements: violations stay
    // "keep sent 0" for load measurements: what the applications send is counted and
    // played but not kept, so the sending threads, which are theirs, do not fill fresh
    // pages with it.
    bool keepSent = true;
    // Simulated ms per real ms; set by "speed", which refuses anything not above 0.
    double speed = 1.0;
    double simMs = 0;          // simulated time
    // An offer nobody answers is ended by the network after this long, as an exchange's
    // ring timer does (0: it rings until the caller hangs up).
    int64_t ringTimeoutMs = kDefaultRingTimeoutMs;
    // Real time of the network's last tick; simMs was current at that moment.
    std::chrono::steady_clock::time_point lastTick = std::chrono::steady_clock::now();
    bool teListen = false;     // extended fax information requested
    std::thread net;
    // stop is read under mu by NetLoop; stopped is the atomic copy for capi20_waitformessage.
    bool stop = false;
    // $CAPISIM_CPUS as it was at load: the simulator's threads must not read the
    // environment, which the program that loaded it may be changing meanwhile.
    std::string cpus;
    // control socket
    std::thread ctl;
    // Listening descriptor of the control socket, -1 when none was opened.
    int ctlFd = -1;
    std::string ctlPath;
    std::atomic<bool> ctlStop{false};
};

// The one state of the simulator, made by SimLoad when the library is loaded and deleted by
// SimUnload; every function below reads it.
SimState* g = nullptr;

// ---- helpers (all under g->mu) -----------------------------------------------------
int64_t Now() { return (int64_t)g->simMs; }

// Each line gets a running number and the simulated ms; once 20000 lines are kept the oldest 1000
// go, so the buffer then holds between 19001 and 20000. The trace file, when set, is opened and
// closed for every line, so each line is in the file once Trace returns.
void Trace(const std::string& text)
{
    char head[48];
    snprintf(head, sizeof head, "%06llu %8lld ", (unsigned long long)++g->traceSeq, (long long)Now());
    std::string line = head + text;
    if (g->trace.size() >= 20000) g->trace.erase(g->trace.begin(), g->trace.begin() + 1000);
    g->trace.push_back(line);
    if (!g->traceFile.empty()) {
        if (FILE* f = fopen(g->traceFile.c_str(), "a")) {
            fprintf(f, "%s\n", line.c_str());
            fclose(f);
        }
    }
}

// Kept in violations for "violations" and "stats" and written to the trace; text past 511
// characters is cut.
void Violation(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g->violations.push_back(buf);
    Trace(std::string("VIOLATION ") + buf);
}

// The network's time at this moment, between two of its ticks too.
double NowBetweenTicks()
{
    // Without the network thread there are no ticks, so the last simulated time stands.
    if (!g->net.joinable()) return g->simMs;
    double sinceTick = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g->lastTick).count();
    // Example: simMs 100, 5 ms of real time since the tick and speed 2 give 110.
    return g->simMs + std::max(sinceTick, 0.0) * g->speed;
}

void At(int64_t delayMs, std::function<void()> fn)
{
    // Due its delay after this moment, not after the last tick: the network loop wakes for
    // the earliest timer, so a 20 ms delay is 20 ms and not up to a tick more.
    int64_t due = (int64_t)std::ceil(NowBetweenTicks()) + std::max<int64_t>(delayMs, 0);
    // Timers are appended unsorted; NetLoop picks the earliest by due and then seq, and the notify
    // lets it shorten its wait to this timer.
    g->timers.push_back({due, ++g->timerSeq, std::move(fn)});
    g->netCv.notify_all();
}

// Fields for SimMsgEncode: V a value, S a struct; S() is an empty struct.
SimField V(uint64_t v) { SimField f; f.value = v; return f; }
SimField S(std::vector<uint8_t> b = {}) { SimField f; f.bytes = std::move(b); return f; }

// A struct body of one lead byte and the digits. Example: lead 0x01 and "123" give 01 31 32 33.
std::vector<uint8_t> Digits(uint8_t lead, const std::string& digits)
{
    std::vector<uint8_t> v(digits.size() + 1);
    v[0] = lead;
    if (!digits.empty()) memcpy(v.data() + 1, digits.data(), digits.size());
    return v;
}

// Keeps the hex digits in order, ignoring anything else, and reads them in pairs; an odd last
// digit is dropped. Example: "0a:ff:1" gives 0A FF.
std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> v;
    std::string h;
    for (char c : text)
        if (isxdigit((unsigned char)c)) h += c;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back((uint8_t)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return v;
}

SimApp* App(uint16_t appl)
{
    auto it = g->apps.find(appl);
    return it == g->apps.end() ? nullptr : it->second.get();
}

// The lock-free view of an application's queue, after it changed under the lock.
void Publish(const SimApp* app)
{
    g->appWord[app->id].store(SimState::kRegistered | (uint32_t)app->queue.size());
    g->notifyPending = true;
}

// Wakes capi20_waitformessage's waiters; called without the lock.
void WakeWaiters()
{
    // waitSeq is raised before waiters is read, and a waiter counts itself before it reads
    // waitSeq: either this thread sees the waiter and wakes it, or the waiter sees the new value
    // and does not sleep, so no wake-up is lost.
    g->waitSeq.fetch_add(1);
    if (g->waiters.load() > 0)
        syscall(SYS_futex, (uint32_t*)&g->waitSeq, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The application's descriptor is readable while a get would return something: a
// message, or a failure injected for the gets. Set and cleared on the edges only, so a
// busy application pays no system call per message. Caller holds the lock.
void SyncReadable(SimApp* app)
{
    if (app->efd < 0) return;
    bool readable = !app->queue.empty() || g->faults.getCount > 0;
    if (readable == app->efdReadable) return;
    app->efdReadable = readable;
    std::lock_guard<std::mutex> e(g->efdMu);
    auto pending = std::find(g->efdToSignal.begin(), g->efdToSignal.end(), app->efd);
    // Turning readable queues the descriptor for SignalReadable; turning unreadable before that
    // signal only takes it off the list, and after it the counter is read back to zero.
    if (readable) {
        g->efdToSignal.push_back(app->efd);
        g->notifyPending = true; // signalled with the waiters once the lock is released
    } else if (pending != g->efdToSignal.end()) {
        g->efdToSignal.erase(pending); // never signalled: nothing to take back
    } else {
        uint64_t v;
        // A read takes the eventfd's whole counter and sets it to zero; the descriptor is
        // non-blocking, so an empty counter cannot hang the caller.
        ssize_t r = read(app->efd, &v, sizeof v);
        (void)r;
    }
}

// Signals the descriptors that turned readable; called after the lock was released.
void SignalReadable()
{
    // efdMu is held for the writes, so CloseReadable cannot close a descriptor between the list
    // and its write.
    std::lock_guard<std::mutex> e(g->efdMu);
    for (int fd : g->efdToSignal) {
        uint64_t v = 1;
        ssize_t w = write(fd, &v, sizeof v);
        (void)w;
    }
    g->efdToSignal.clear();
}

// Closes an application's descriptor, which may still wait for its signal. Caller holds the lock.
void CloseReadable(SimApp* app)
{
    if (app->efd < 0) return;
    std::lock_guard<std::mutex> e(g->efdMu);
    // The descriptor leaves the pending list before it is closed, so SignalReadable never writes
    // to a closed number that a later open may have reused.
    auto pending = std::find(g->efdToSignal.begin(), g->efdToSignal.end(), app->efd);
    if (pending != g->efdToSignal.end()) g->efdToSignal.erase(pending);
    close(app->efd);
    app->efd = -1;
}

// Queues a message for an application; indications are remembered until answered.
void Emit(uint16_t appl, uint8_t command, uint8_t sub, uint16_t number, const std::vector<SimField>& fields)
{
    SimApp* app = App(appl);
    if (!app) return;
    // Drop faults count down per message name; a dropped message is gone before it is numbered, so
    // it leaves no pending entry and uses no indication number.
    if (!g->faults.drop.empty()) {
        std::string name = SimMsgName(command, sub);
        auto drop = g->faults.drop.find(name);
        if (drop != g->faults.drop.end() && drop->second > 0) {
            --drop->second;
            Trace("drop " + name);
            return;
        }
    }
    if (sub == SIM_IND) {
        // Indications take the application's next number; confirmations keep the number of their
        // request.
        number = app->nextNumber++;
        if (app->nextNumber == 0) app->nextNumber = 1;
    }
    std::vector<uint8_t> msg = SimMsgEncode(appl, command, sub, number, fields);
    SimMsg decoded;
    std::string err;
    // Decoding serves only the trace text; with "trace messages 0" it is skipped.
    if (g->traceMessages && SimMsgDecode(msg.data(), msg.size(), &decoded, &err)) Trace("app< " + SimMsgText(decoded));
    if (sub == SIM_IND) {
        // The first field is remembered as the indication's address for Answer; a message without
        // fields is remembered with 0.
        uint32_t address = fields.empty() ? 0 : (uint32_t)fields[0].value;
        app->pending[number] = SimPending{command, address};
    }
    app->queue.push_back(std::move(msg));
    SyncReadable(app);
    Publish(app);
}

// The simulator's lock for an entry point: wakes the applications' waiters after it
// is released when a message was queued meanwhile.
struct SimLock {
    std::unique_lock<std::mutex> lock;
    SimLock() : lock(g->mu) {}
    ~SimLock()
    {
        // The flag is read and cleared while the lock is held, and the lock is released before any
        // waiter is woken, so a woken application does not block at once on the lock of the thread
        // that woke it.
        bool notify = g->notifyPending;
        g->notifyPending = false;
        lock.unlock();
        if (notify) {
            WakeWaiters();
            SignalReadable();
        }
    }
};

void Conf(const SimMsg& req, std::vector<SimField> fields)
{
    std::string name = SimMsgName(req.command, SIM_CONF);
    auto f = g->faults.conf.find(name);
    // An injected fault for this confirmation's name replaces its info once and is then erased.
    // Example: "fault conf CONNECT_CONF 0x2001" makes the next CONNECT_CONF carry 0x2001 and later
    // ones their own info.
    if (f != g->faults.conf.end()) {
        // The info word follows the address in every confirmation.
        if (fields.size() >= 2) fields[1].value = f->second;
        g->faults.conf.erase(f);
    }
    Emit(req.appl, req.command, SIM_CONF, req.number, fields);
}

// The live call whose PLCI is the address's low 16 bits.
SimCall* IndexedCall(uint32_t address)
{
    // An ended call is not found, even while its entry is still in the index.
    auto it = g->byPlci.find(address & 0xFFFF);
    return it == g->byPlci.end() || it->second->ended ? nullptr : it->second;
}

SimCall* CallByPlci(uint32_t plci)
{
    // Only the low 16 bits are compared, so the call's NCCI finds it here as well as its PLCI.
    SimCall* c = IndexedCall(plci);
    return c && c->plci == (plci & 0xFFFF) ? c : nullptr;
}

SimCall* CallByNcci(uint32_t ncci)
{
    // Needs a B3 link and the full 32-bit NCCI, so a bare PLCI does not find the call.
    SimCall* c = IndexedCall(ncci);
    return c && c->ncci && c->ncci == ncci ? c : nullptr;
}

void IndexCall(SimCall* c)
{
    // A newer call with the same PLCI replaces the entry; ReleaseCall and ForgetCall erase an
    // entry only while it still points to their own call.
    if (c->plci) g->byPlci[c->plci & 0xFFFF] = c;
}

SimCall* CallById(int id)
{
    auto it = g->calls.find(id);
    return it == g->calls.end() ? nullptr : it->second.get();
}

SimController* Controller(int ctrl)
{
    if (ctrl < 1 || ctrl > (int)g->controllers.size()) return nullptr;
    return &g->controllers[ctrl - 1];
}

int BusyChannels(int ctrl)
{
    // Every kept call is scanned; ended calls and calls without a channel do not count.
    int busy = 0;
    for (auto& [id, c] : g->calls)
        if (!c->ended && c->ctrl == ctrl && c->channel) ++busy;
    return busy;
}

bool TakeChannel(SimCall* c)
{
    // A call that already holds its channel keeps it, so a second take never counts it twice.
    if (c->channel) return true;
    SimController* ctl = Controller(c->ctrl);
    if (!ctl || BusyChannels(c->ctrl) >= ctl->bchannels) return false;
    c->channel = true;
    return true;
}

// PLCI numbers run 1 to 255 per controller, starting after the last one given, with the controller
// in the low byte. Example: controller 1 whose last number was 255 gets 1, so 0x0101 if that PLCI
// is free; when all 255 are live it returns 0.
uint32_t NewPlci(int ctrl)
{
    for (int i = 0; i < 255; ++i) {
        int n = g->nextPlci[ctrl] % 255 + 1;
        g->nextPlci[ctrl] = n;
        uint32_t plci = (uint32_t)ctrl | (uint32_t)n << 8;
        if (!CallByPlci(plci)) return plci;
    }
    return 0;
}

// Parses a B protocol struct; an empty struct means the standard's default 0/0/0.
bool ParseBProtocol(const std::vector<uint8_t>& b, SimBProtocol* out, std::string* err)
{
    *out = SimBProtocol();
    // An empty struct gives B1, B2 and B3 0, with given left false.
    if (b.empty()) { out->b1 = 0; out->b2 = 0; out->b3 = 0; return true; }
    size_t pos = 0;
    // Words are little-endian; a struct is a length byte, or 0xFF and a 16-bit length, followed by
    // that many bytes. Example: 04 00 04 00 04 00 00 00 00 is B1, B2 and B3 4 with three empty
    // configurations.
    auto word = [&](unsigned* v) {
        if (pos + 2 > b.size()) return false;
        *v = b[pos] | b[pos + 1] << 8;
        pos += 2;
        return true;
    };
    auto strct = [&](std::vector<uint8_t>* v) {
        if (pos >= b.size()) return false;
        size_t len = b[pos++];
        if (len == 0xFF) {
            if (pos + 2 > b.size()) return false;
            len = b[pos] | b[pos + 1] << 8;
            pos += 2;
        }
        if (pos + len > b.size()) return false;
        v->assign(b.begin() + pos, b.begin() + pos + len);
        pos += len;
        return true;
    };
    std::vector<uint8_t> c1, c2, c3, cg;
    if (!word(&out->b1) || !word(&out->b2) || !word(&out->b3) || !strct(&c1) || !strct(&c2) || !strct(&c3)) {
        *err = "B protocol struct cut short";
        return false;
    }
    // An optional global configuration may follow; anything after it is an error.
    if (pos < b.size() && !strct(&cg)) { *err = "global configuration cut short"; return false; }
    if (pos != b.size()) { *err = "bytes left over in the B protocol struct"; return false; }
    out->given = true;
    // For B1 4 the first word of the B1 configuration is kept as the maximum fax rate.
    if (out->b1 == 4 && !c1.empty()) {
        if (c1.size() < 2) { *err = "B1 configuration too short"; return false; }
        out->faxMaxRate = c1[0] | c1[1] << 8;
    }
    if ((out->b3 == 4 || out->b3 == 5) && !c3.empty()) {
        // resolution, format, station id, head line
        if (c3.size() < 4) { *err = "B3 configuration too short"; return false; }
        // After the four fixed bytes the station id is a length-prefixed string, kept in faxId;
        // the head line after it is only checked for its bounds.
        size_t p = 4;
        if (p < c3.size()) {
            size_t len = c3[p++];
            if (p + len > c3.size()) { *err = "station id runs past the B3 configuration"; return false; }
            out->faxId.assign(c3.begin() + p, c3.begin() + p + len);
            p += len;
            if (p < c3.size()) {
                size_t hl = c3[p++];
                if (p + hl > c3.size()) { *err = "head line runs past the B3 configuration"; return false; }
            }
        }
    }
    return true;
}

unsigned CheckBProtocol(const SimCall* c, const SimBProtocol& bp)
{
    // B1, B2 and B3 are checked in turn and the first failure answers; a number above 31 fails
    // before the shift, so the shift never reaches the width of the mask. Example: B3 4 against
    // the default 0xFF passes, B3 9 gives kB3Unsupported.
    const SimController* ctl = Controller(c->ctrl);
    if (!ctl) return kIllController;
    if (bp.b1 > 31 || !(ctl->b1 & 1u << bp.b1)) return kB1Unsupported;
    if (bp.b2 > 31 || !(ctl->b2 & 1u << bp.b2)) return kB2Unsupported;
    if (bp.b3 > 31 || !(ctl->b3 & 1u << bp.b3)) return kB3Unsupported;
    return kOk;
}

// B3 4 and 5 are the links this model treats as fax: they get the fax NCPI, page counting and the
// pages of StartFaxMachine.
bool IsFax(const SimCall* c) { return c->bp.b3 == 4 || c->bp.b3 == 5; }

// 0 means no rate was given and gives 14400; any higher request is capped. Example: 9600 stays
// 9600, 33600 becomes 14400.
uint16_t FaxRate(const SimCall* c) { return (uint16_t)(c->bp.faxMaxRate ? std::min(14400u, c->bp.faxMaxRate) : 14400); }

// A template, so it counts pages in the kept bytes of the mapped buffer as well as in a plain
// vector.
template <class Bytes> int SffPages(const Bytes& d)
{
    // Walk the SFF records after the document header and count page headers.
    if (d.size() < 20 || memcmp(d.data(), "Sfff", 4) != 0) return 0;
    // Bytes 10 and 11 are read little-endian; an offset inside the 20-byte header falls back to
    // 20.
    size_t pos = d[10] | d[11] << 8; // offset of the first page header
    if (pos < 20) pos = 20;
    int pages = 0;
    while (pos < d.size()) {
        uint8_t b = d[pos++];
        // Record codes as the loop reads them: 254 with a length is a page header and length 0
        // ends the document, 0 is followed by a 16-bit length, 1 to 216 skip that many bytes, 255
        // takes a count byte, and any other value is one byte.
        if (b == 254) {
            if (pos >= d.size()) break;
            uint8_t len = d[pos++];
            if (len == 0) break; // document end
            ++pages;
            pos += len;
        } else if (b == 0) {
            if (pos + 2 > d.size()) break;
            pos += 2 + (d[pos] | d[pos + 1] << 8);
        } else if (b <= 216) {
            pos += b;
        } else if (b == 255) {
            if (pos >= d.size()) break;
            uint8_t n = d[pos++];
            if (n) pos += n;
        }
    }
    return pages;
}

std::vector<uint8_t> FaxNcpi(const SimCall* c, uint16_t pages)
{
    // Four words, rate, resolution, format and page count, then the far end's id as a struct of at
    // most 20 bytes.
    std::vector<uint8_t> v;
    SimPutWord(v, FaxRate(c));
    SimPutWord(v, 1); // high resolution
    SimPutWord(v, 0); // SFF
    SimPutWord(v, pages);
    std::vector<uint8_t> id(c->remoteFaxId.begin(), c->remoteFaxId.end());
    if (id.size() > 20) id.resize(20);
    std::vector<uint8_t> s = SimStruct(id);
    v.insert(v.end(), s.begin(), s.end());
    return v;
}

// Counts an ended call in "stats" and drops it. Timers and partners name calls by id
// and find nothing once it is gone.
void ForgetCall(int id)
{
    auto it = g->calls.find(id);
    if (it == g->calls.end()) return;
    SimCall* c = it->second.get();
    // The call's counts go into forgotten, so the totals of "stats" do not change when the record
    // goes.
    ++g->forgotten.calls;
    g->forgotten.dryCalls += c->dryGaps ? 1 : 0;
    g->forgotten.dryGaps += c->dryGaps;
    g->forgotten.dropped += c->blocksDropped;
    g->forgotten.toApp += c->blocksToApp;
    g->forgotten.fromApp += c->blocksFromApp;
    // The index entry is erased only while it still points to this call; a newer call may have
    // taken the PLCI.
    auto plci = g->byPlci.find(c->plci & 0xFFFF);
    if (plci != g->byPlci.end() && plci->second == c) g->byPlci.erase(plci);
    g->calls.erase(it);
}

// Run where no loop over the calls is under way.
void ForgetOldCalls()
{
    // endedCalls is in the order calls ended, so the oldest go first until 256 are kept.
    while (g->endedCalls.size() > kKeptEndedCalls) {
        int oldest = g->endedCalls.front();
        g->endedCalls.pop_front();
        ForgetCall(oldest);
    }
}

void ReleaseCall(SimCall* c)
{
    // The live index forgets the call at once, so no later message finds it; the record itself
    // stays for "calls", "save" and "level".
    auto it = g->byPlci.find(c->plci & 0xFFFF);
    if (it != g->byPlci.end() && it->second == c) g->byPlci.erase(it);
    // ended is tested before it is set, so a call is queued for forgetting once, however often it
    // is released.
    if (!c->ended) g->endedCalls.push_back(c->id); // forgotten later, by the network thread
    c->ended = true;
    c->channel = false;
    c->source = SRC_NONE;
    c->tx.clear();
    c->p = P0;
    c->n = N0;
}

// Moves the PLCI to P-6 and frees its channel; the call stays live, and its record found, until
// DISCONNECT_RESP calls ReleaseCall.
void SendDisconnectInd(SimCall* c, unsigned reason)
{
    // An offer that ends unanswered needs no CONNECT_RESP any more.
    if (SimApp* app = App(c->appl))
        for (auto it = app->pending.begin(); it != app->pending.end();)
            it = it->second.command == SIM_CONNECT && it->second.address == c->plci ? app->pending.erase(it) : std::next(it);
    c->endReason = reason;
    c->p = P6;
    c->channel = false;
    Emit(c->appl, SIM_DISCONNECT, SIM_IND, 0, {V(c->plci), V(reason)});
}

void SendDisconnectB3Ind(SimCall* c, unsigned reason)
{
    std::vector<uint8_t> ncpi;
    if (IsFax(c)) {
        // What the application sent, or else what the far end sent: a call that was voice
        // before it became a fax call holds the application's voice, which has no pages.
        int pages = SffPages(c->received);
        if (pages == 0) pages = SffPages(c->sourceBytes);
        ncpi = FaxNcpi(c, (uint16_t)pages);
    }
    // Both flags start false for each indication; callers that clear at the application's request
    // set b3ClearByApp again after this call.
    c->n = N5;
    c->b3IndFetched = false;
    c->b3ClearByApp = false;
    c->source = SRC_NONE;
    c->tx.clear();
    Emit(c->appl, SIM_DISCONNECT_B3, SIM_IND, 0, {V(c->ncci), V(reason), S(ncpi)});
}

// The far end or the network clears: B3 first, DISCONNECT_IND after its response.
void NetworkClear(SimCall* c, unsigned cause, unsigned b3Reason)
{
    if (c->ended || c->p == P5 || c->p == P6) return;
    c->hangupCause = cause;
    // A link standing or being set up gets DISCONNECT_B3_IND now and the PLCI's DISCONNECT_IND
    // after its response; a link already clearing (N-4, N-5) only has the PLCI follow it; without
    // a link DISCONNECT_IND goes at once. A call already clearing or ended is left alone.
    if (c->n != N0 && c->n != N5 && c->n != N4) {
        c->disconnectAfterB3 = true;
        c->p = P5;
        SendDisconnectB3Ind(c, b3Reason);
    } else if (c->n == N5 || c->n == N4) {
        c->disconnectAfterB3 = true;
        c->p = P5;
    } else {
        SendDisconnectInd(c, cause);
    }
}

// The whole file; empty when it cannot be read.
std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    // Read in 4096-byte pieces; a file that cannot be opened gives the same empty result as an
    // empty file.
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
    }
    return bytes;
}

void StartSource(SimCall* c, const std::string& spec)
{
    c->sourcePos = 0;
    c->rxBudget = 0;
    c->sourceLeft = -1;
    c->sourceIsFax = false;
    // The kind is chosen by prefix: "tone:425" plays 425 Hz; any other spec keeps the previous
    // kind, with its position and budget reset.
    if (spec.rfind("tone:", 0) == 0) {
        c->source = SRC_TONE;
        c->toneHz = atof(spec.c_str() + 5);
    } else if (spec == "silence") {
        c->source = SRC_SILENCE;
    } else if (spec.rfind("file:", 0) == 0) {
        c->sourceBytes = FileBytes(spec.substr(5));
        c->source = SRC_BYTES;
    }
}

// The fax machine plays what the kind of the link asks for: the pages on a fax link,
// its calling tone on any other, until the application switches the call to fax.
void StartFaxMachine(SimCall* c)
{
    if (!c->faxMachine) return;
    // On a fax link the pages move to sourceBytes and are played once, in 512-byte blocks, marked
    // sourceIsFax so PumpAudio clears the call after the last block.
    if (IsFax(c)) {
        c->faxMachine = false;
        c->sourceBytes = std::move(c->faxPages);
        c->faxPages.clear();
        c->sourcePos = 0;
        c->rxBudget = 0;
        c->sourceLeft = -1;
        c->sourceLoop = false;
        c->source = SRC_BYTES;
        c->sourceIsFax = true;
        c->blockSize = 512;
    } else if (c->source != SRC_CNG) {
        c->rxBudget = 0;
        c->sourceLeft = -1;
        c->sourceLoop = false;
        c->sourceIsFax = false;
        c->source = SRC_CNG;
        c->tonePhase = 0;
    }
}

void NetworkAnswer(SimCall* c)
{
    // Only a call in P-1 can be answered; one already cleared or ended ignores the timer.
    if (c->ended || (c->p != P1)) return;
    c->p = P4; // CONNECT_ACTIVE_IND sent, waiting for the response
    Emit(c->appl, SIM_CONNECT_ACTIVE, SIM_IND, 0, {V(c->plci), S(Digits(0x01, c->dialled)), S(), S()});
    // Date and time of the network, as exchanges send it with CONNECT.
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    SimApp* app = App(c->appl);
    // With bit 0x2 of the listen info mask a date and time INFO_IND follows: year within the
    // century, month, day, hour and minute of local time.
    if (app && (app->listen[c->ctrl].infoMask & 0x2))
        Emit(c->appl, SIM_INFO, SIM_IND, 0,
             {V(c->plci), V(0x0029),
              S({(uint8_t)(tm.tm_year % 100), (uint8_t)(tm.tm_mon + 1), (uint8_t)tm.tm_mday, (uint8_t)tm.tm_hour,
                 (uint8_t)tm.tm_min})});
}

bool InfoWanted(const SimCall* c, uint32_t bit)
{
    SimApp* app = App(c->appl);
    if (!app) return false;
    auto it = app->listen.find(c->ctrl);
    // An application that never listened still gets call progress of its own calls.
    uint32_t mask = it == app->listen.end() ? 0xFFFFFFFF : it->second.infoMask;
    return (mask & bit) != 0;
}

void RunOutgoing(SimCall* c)
{
    // The first rule whose pattern matches the dialled digits with fnmatch wins; without one, the
    // call is answered after 100 ms.
    const SimRule* rule = nullptr;
    for (const SimRule& r : g->rules)
        if (fnmatch(r.pattern.c_str(), c->dialled.c_str(), 0) == 0) { rule = &r; break; }
    SimRule dflt;
    dflt.pattern = "*";
    if (!rule) rule = &dflt;
    if (!rule->faxId.empty()) c->remoteFaxId = rule->faxId;
    int id = c->id;
    // Timers capture the id, not the pointer, since the record can be forgotten before they run;
    // they find nothing once the call has ended.
    auto alive = [id]() -> SimCall* {
        SimCall* call = CallById(id);
        return call && !call->ended ? call : nullptr;
    };
    // With no free B-channel the call ends from a 0 ms timer on the network thread, after the
    // CONNECT_CONF already queued.
    if (!TakeChannel(c)) {
        At(0, [alive] { if (SimCall* call = alive()) SendDisconnectInd(call, kNoChannel); });
        return;
    }
    const std::string& a = rule->action;
    if (a == "busy") {
        At(rule->delay, [alive] { if (SimCall* call = alive()) SendDisconnectInd(call, kUserBusy); });
        return;
    }
    if (a == "cause") {
        unsigned cause = rule->cause ? rule->cause : kNormalClearing;
        At(rule->delay, [alive, cause] { if (SimCall* call = alive()) SendDisconnectInd(call, cause); });
        return;
    }
    // Call-progress indications go only to an application whose info mask has bit 0x10, or to one
    // that never listened.
    if (InfoWanted(c, 0x10)) Emit(c->appl, SIM_INFO, SIM_IND, 0, {V(c->plci), V(0x8002), S()});
    if (a == "early") {
        // Early rules let the application set up B3 in P-1 and play the announcement, "tone:425"
        // by default, once that link stands.
        c->earlyAllowed = true;
        c->then = rule->then.empty() ? "answer" : rule->then;
        c->thenCause = rule->cause;
        std::string announce = rule->announce.empty() ? "tone:425" : rule->announce;
        Emit(c->appl, SIM_INFO, SIM_IND, 0, {V(c->plci), V(0x001E), S({0x82, 0x88})});
        // The announcement starts once the early B3 link stands.
        c->then += "|" + announce;
        At(rule->delay, [alive] {
            SimCall* call = alive();
            if (!call) return;
            // Only the part before '|' is the outcome; B3Active removes the rest once the
            // announcement starts.
            std::string then = call->then.substr(0, call->then.find('|'));
            if (then == "answer") NetworkAnswer(call);
            else NetworkClear(call, call->thenCause ? call->thenCause : kNormalClearing, 0);
        });
        return;
    }
    if (InfoWanted(c, 0x10)) Emit(c->appl, SIM_INFO, SIM_IND, 0, {V(c->plci), V(0x8001), S()});
    if (a == "noanswer") {
        // Without a timeout a "noanswer" call rings until the application clears it.
        if (rule->timeout >= 0)
            At(rule->timeout, [alive] { if (SimCall* call = alive()) SendDisconnectInd(call, kNoAnswer); });
        return;
    }
    // "answer", the default, answers after the rule's delay.
    At(rule->delay, [alive] { if (SimCall* call = alive()) NetworkAnswer(call); });
}

// ---- messages from the application -------------------------------------------------
bool Answer(SimApp* app, const SimMsg& m)
{
    // A response must carry the number of an indication still pending for the same command; the
    // address check is skipped for MANUFACTURER, and a mismatched address is a violation but still
    // consumes the entry.
    auto it = app->pending.find(m.number);
    std::string name = SimMsgName(m.command, m.subcommand);
    if (it == app->pending.end() || it->second.command != m.command) {
        Violation("%s num=%u answers no outstanding indication", name.c_str(), m.number);
        return false;
    }
    // The address is the response's first field, looked up by its name.
    uint32_t addr = (uint32_t)m.Value(m.fields.empty() ? "" : m.fields[0].name.c_str());
    if (it->second.address != addr && m.command != SIM_MANUFACTURER)
        Violation("%s num=%u names 0x%08x, the indication named 0x%08x", name.c_str(), m.number, addr,
                  it->second.address);
    app->pending.erase(it);
    return true;
}

void StartB3Ind(SimCall* c)
{
    // The far end sets up the B3 link of a call it placed.
    if (c->ended || c->p != PACT || c->n != N0) return;
    // Example: PLCI 0x0201 gives NCCI 0x00010201.
    c->ncci = c->plci | 0x10000u;
    c->n = N1;
    std::vector<uint8_t> ncpi;
    Emit(c->appl, SIM_CONNECT_B3, SIM_IND, 0, {V(c->ncci), S(ncpi)});
}

void B3Active(SimCall* c)
{
    c->n = NACT;
    std::vector<uint8_t> ncpi;
    // An active fax link reports 0 pages; the count comes with DISCONNECT_B3_IND.
    if (IsFax(c)) ncpi = FaxNcpi(c, 0);
    Emit(c->appl, SIM_CONNECT_B3_ACTIVE, SIM_IND, 0, {V(c->ncci), S(ncpi)});
    size_t bar = c->then.find('|');
    // An early announcement waits after '|'; it starts now and is cut from then.
    if (bar != std::string::npos) {
        StartSource(c, c->then.substr(bar + 1));
        c->then.resize(bar);
    }
    // A link of another kind (the application switched the call to fax): the machine
    // goes on with what this one carries.
    StartFaxMachine(c);
}

void FacilitySupplementary(SimApp* app, const SimMsg& m, SimCall* c)
{
    std::vector<uint8_t> par = m.Bytes("Parameter");
    uint32_t addr = (uint32_t)m.Value("Address");
    // The parameter is a function word followed by a length byte and the function's struct.
    // Example: 02 00 00 is Hold with an empty struct.
    if (par.size() < 3) {
        Violation("FACILITY_REQ selector 3 without function and parameter struct");
        Conf(m, {V(addr), V(kIllCmd), V(3), S()});
        return;
    }
    unsigned fn = par[0] | par[1] << 8;
    std::vector<uint8_t> sp(par.begin() + 3, par.end());
    if ((size_t)par[2] != sp.size()) {
        Violation("FACILITY_REQ selector 3 function %u: parameter struct length %u, %zu bytes follow", fn, par[2],
                  sp.size());
        Conf(m, {V(addr), V(kIllCmd), V(3), S()});
        return;
    }
    SimController* ctl = Controller((int)(addr & 0x7F));
    uint32_t services = ctl ? ctl->services : 0;
    // Confirms with kOk as the message's info and the outcome as the info word of the function's
    // own struct, which the adapter reads.
    auto confWith = [&](unsigned info, std::vector<uint8_t> extra = {}) {
        std::vector<uint8_t> inner;
        SimPutWord(inner, (uint16_t)info);
        inner.insert(inner.end(), extra.begin(), extra.end());
        std::vector<uint8_t> p;
        SimPutWord(p, (uint16_t)fn);
        std::vector<uint8_t> s = SimStruct(inner);
        p.insert(p.end(), s.begin(), s.end());
        Conf(m, {V(addr), V(kOk), V(3), S(p)});
    };
    // An indication for selector 3 built the same way, numbered by Emit.
    auto ind = [&](uint32_t address, unsigned function, unsigned info, std::vector<uint8_t> extra = {}) {
        std::vector<uint8_t> inner;
        SimPutWord(inner, (uint16_t)info);
        inner.insert(inner.end(), extra.begin(), extra.end());
        std::vector<uint8_t> p;
        SimPutWord(p, (uint16_t)function);
        std::vector<uint8_t> s = SimStruct(inner);
        p.insert(p.end(), s.begin(), s.end());
        Emit(app->id, SIM_FACILITY, SIM_IND, 0, {V(address), V(3), S(p)});
    };
    // A function that needs a call confirms kSsInvalidState for an address that names none.
    auto needCall = [&]() -> bool {
        if (!c) {
            Violation("FACILITY_REQ %u for unknown address 0x%08x", fn, addr);
            confWith(kSsInvalidState);
            return false;
        }
        return true;
    };
    // The other call's PLCI is the first dword of the struct, little-endian; a shorter struct
    // names none.
    auto otherPlci = [&]() -> SimCall* {
        if (sp.size() < 4) return nullptr;
        uint32_t other = sp[0] | sp[1] << 8 | sp[2] << 16 | (uint32_t)sp[3] << 24;
        return CallByPlci(other);
    };
    switch (fn) {
    // Answers the controller's services mask; an address without a known controller gives 0.
    case 0: { // Get Supported Services
        std::vector<uint8_t> extra;
        SimPutDword(extra, services);
        confWith(kOk, extra);
        return;
    }
    case 1: // Listen
        if (sp.size() != 4) Violation("supplementary Listen needs a 4-byte notification mask, got %zu", sp.size());
        confWith(kOk);
        return;
    case 2: { // Hold
        if (!needCall()) return;
        if (!(services & 1)) { confWith(kSsNotSubscribed); return; }
        if (c->p != PACT) {
            Violation("Hold of call %d in %s", c->id, PStateName(c->p));
            confWith(kSsInvalidState);
            return;
        }
        confWith(kOk);
        // An injected hold fault is used once: the confirmation is positive, the indication
        // carries the fault, and the call stays active.
        unsigned info = g->faults.hold;
        g->faults.hold = 0;
        ind(addr, 2, info);
        if (info == 0) {
            c->p = PHELD;
            c->held = true;
            // A held call loses its B3 link; the indication sends it to N-5.
            if (c->n != N0 && c->n != N5) SendDisconnectB3Ind(c, 0);
        }
        return;
    }
    case 3: // Retrieve
        if (!needCall()) return;
        if (c->p != PHELD) {
            Violation("Retrieve of call %d in %s", c->id, PStateName(c->p));
            confWith(kSsInvalidState);
            return;
        }
        confWith(kOk);
        // Retrieve sets no B3 link up: once the hold's DISCONNECT_B3 is answered the call stands
        // in P-ACT and N-0, where CONNECT_B3_REQ is accepted.
        c->p = PACT;
        c->held = false;
        ind(c->plci, 3, 0);
        return;
    case 6:   // ECT
    case 7:   // 3PTY begin
    case 8: { // 3PTY end
        if (!needCall()) return;
        // Bit 0x4 enables transfer, bit 0x8 the conference.
        if (!(services & (fn == 6 ? 4u : 8u))) { confWith(kSsNotSubscribed); return; }
        SimCall* other = otherPlci();
        if (fn == 6 && other == c) {
            // Implicit transfer: the network joins the held call with the other call of the line.
            other = nullptr;
            // The last matching call in id order is taken.
            for (auto& [id, call] : g->calls)
                if (call.get() != c && !call->ended && call->appl == c->appl && call->ctrl == c->ctrl &&
                    (call->p == PACT || call->p == PHELD))
                    other = call.get();
        }
        if (!other) {
            Violation("FACILITY_REQ %u names no other call", fn);
            confWith(kSsInvalidState);
            return;
        }
        bool heldOne = c->p == PHELD || other->p == PHELD;
        // Transfer and conference begin need one of the two calls held; conference end does not.
        if (fn != 8 && !heldOne) {
            confWith(kSsInvalidState);
            return;
        }
        confWith(kOk);
        ind(addr, fn, 0);
        // Transfer ends both calls on the network side; ectWith keeps who joined whom for "calls".
        if (fn == 6) {
            c->ectWith = "ect:" + std::to_string(other->id);
            other->ectWith = "ect:" + std::to_string(c->id);
            NetworkClear(c, kNormalClearing, 0);
            NetworkClear(other, kNormalClearing, 0);
        } else if (fn == 7) {
            c->partner = other->id;
            other->partner = c->id;
            // Beginning a conference takes the other call off hold without a retrieve.
            other->p = PACT;
            other->held = false;
            c->ectWith = "3pty:" + std::to_string(other->id);
            other->ectWith = "3pty:" + std::to_string(c->id);
        } else {
            // Ending unlinks both calls; their ectWith stays for "calls".
            c->partner = other->partner = 0;
        }
        return;
    }
    case 13: { // call deflection
        if (!needCall()) return;
        if (!(services & 0x20)) { confWith(kSsNotSubscribed); return; }
        if (c->p != P2 || c->outgoing) {
            Violation("Call deflection of call %d in %s", c->id, PStateName(c->p));
            confWith(kSsInvalidState);
            return;
        }
        // presentation word, number struct (type, plan, presentation, digits), subaddress struct
        if (sp.size() < 3 || sp[2] + 3u > sp.size()) {
            Violation("call deflection parameter malformed");
            confWith(kSsInvalidState);
            return;
        }
        size_t len = sp[2];
        if (len < 3) { Violation("deflection number struct too short"); confWith(kSsInvalidState); return; }
        // Digits start at sp[6], after the two-byte presentation word, the length byte and three
        // number bytes. Example: a struct length of 6 gives the 3 digits at sp[6] to sp[8].
        c->deflectedTo.assign(sp.begin() + 6, sp.begin() + 3 + len);
        if (3 + len >= sp.size()) Violation("deflection without subaddress struct");
        confWith(kOk);
        ind(c->plci, 13, 0);
        int id = c->id;
        // The deflected offer ends with DISCONNECT_IND from the network thread, unless it has left
        // P-2 meanwhile.
        At(0, [id] {
            SimCall* call = CallById(id);
            if (call && !call->ended && call->p == P2) SendDisconnectInd(call, kNormalClearing);
        });
        return;
    }
    default:
        confWith(kFacilityUnsupported);
        return;
    }
}

void FacilityLineInterconnect(SimApp* app, const SimMsg& m, SimCall* c)
{
    std::vector<uint8_t> par = m.Bytes("Parameter");
    uint32_t addr = (uint32_t)m.Value("Address");
    if (par.size() < 3) {
        Violation("FACILITY_REQ selector 5 without function and parameter struct");
        Conf(m, {V(addr), V(kIllCmd), V(5), S()});
        return;
    }
    unsigned fn = par[0] | par[1] << 8;
    std::vector<uint8_t> sp(par.begin() + 3, par.end());
    // A wrong struct length is a violation, but the request is answered all the same.
    if ((size_t)par[2] != sp.size()) Violation("line interconnect parameter struct length %u, %zu bytes follow", par[2], sp.size());
    std::vector<uint8_t> p;
    SimPutWord(p, (uint16_t)fn);
    std::vector<uint8_t> inner;
    SimPutWord(inner, 0);
    // Capabilities: mask 0x1FF and four counts of 2, which the adapter logs as interconnects and
    // participants.
    if (fn == 0) {
        SimPutDword(inner, 0x1FF);
        SimPutDword(inner, 2);
        SimPutDword(inner, 2);
        SimPutDword(inner, 2);
        SimPutDword(inner, 2);
    } else if (fn == 1) {
        // data path, participant list: struct of participants, each dword PLCI + dword data path
        if (sp.size() != 14 || sp[4] != 9 || sp[5] != 8) {
            Violation("line interconnect Connect parameter malformed (%zu bytes)", sp.size());
        } else {
            uint32_t other = sp[6] | sp[7] << 8 | sp[8] << 16 | (uint32_t)sp[9] << 24;
            SimCall* o = CallByPlci(other);
            if (!c || !o) {
                Violation("line interconnect names an unknown call");
            } else {
                c->partner = o->id;
                o->partner = c->id;
                c->ectWith = "li:" + std::to_string(o->id);
                o->ectWith = "li:" + std::to_string(c->id);
                std::vector<uint8_t> part;
                SimPutDword(part, other);
                SimPutWord(part, 0);
                // The confirmation lists one participant, the other PLCI with info 0, nested as a
                // struct within a struct.
                std::vector<uint8_t> list = SimStruct(SimStruct(part));
                inner.insert(inner.end(), list.begin(), list.end());
            }
        }
    }
    std::vector<uint8_t> s = SimStruct(inner);
    p.insert(p.end(), s.begin(), s.end());
    Conf(m, {V(addr), V(kOk), V(5), S(p)});
}

void HandleFacilityReq(SimApp* app, const SimMsg& m)
{
    uint32_t addr = (uint32_t)m.Value("Address");
    unsigned sel = (unsigned)m.Value("Selector");
    // Bits 16 to 31 set mean an NCCI, bits 8 to 15 a PLCI, and an address with neither names only
    // a controller.
    SimCall* c = (addr & 0xFFFF0000) ? CallByNcci(addr) : ((addr & 0xFF00) ? CallByPlci(addr) : nullptr);
    if (sel == 1) { // DTMF
        std::vector<uint8_t> par = m.Bytes("Parameter");
        if (!c) {
            Violation("DTMF request for unknown address 0x%08x", addr);
            Conf(m, {V(addr), V(kIllIdentifier), V(1), S()});
            return;
        }
        if (par.size() < 6) {
            Violation("DTMF parameter of %zu bytes is too short", par.size());
            Conf(m, {V(addr), V(kIllCmd), V(1), S()});
            return;
        }
        // The function word comes first; the four bytes after it are not read, and the digits are
        // a length byte at 6 followed by the digits, cut to what the parameter holds.
        unsigned fn = par[0] | par[1] << 8;
        size_t digitsLen = par.size() > 6 ? par[6] : 0;
        std::string digits(par.begin() + std::min<size_t>(7, par.size()),
                           par.begin() + std::min<size_t>(7 + digitsLen, par.size()));
        // 1 starts listening, 2 stops, 3 sends digits, which are only recorded in dtmfSent.
        if (fn == 1) c->dtmfListen = true;
        else if (fn == 2) c->dtmfListen = false;
        else if (fn == 3) c->dtmfSent += digits;
        std::vector<uint8_t> r;
        SimPutWord(r, 0);
        Conf(m, {V(addr), V(kOk), V(1), S(r)});
        return;
    }
    if (sel == 3) { FacilitySupplementary(app, m, c); return; }
    if (sel == 5) { FacilityLineInterconnect(app, m, c); return; }
    Conf(m, {V(addr), V(kFacilityUnsupported), V(sel), S()});
}

void HandleFromApp(SimApp* app, const SimMsg& m)
{
    const uint8_t cmd = m.command, sub = m.subcommand;
    if (sub == SIM_RESP) {
        if (cmd == SIM_CONNECT && !app->pending.count(m.number)) {
            // The offer ended (its DISCONNECT_IND dropped the indication) before the
            // application took the clearing: the answer crossed it, as the standard allows.
            SimCall* c = CallByPlci((uint32_t)m.Value("PLCI"));
            if (c && c->p == P6 && !c->disconnectIndFetched) {
                g->crossings++;
                Trace("crossed: CONNECT_RESP before the application took DISCONNECT_IND");
                return;
            }
        }
        // Responses must answer a pending indication; one that does not is ignored after its
        // violation.
        if (!Answer(app, m)) return;
    } else if (sub != SIM_REQ) {
        Violation("%s sent by the application", SimMsgName(cmd, sub).c_str());
        return;
    }
    switch (cmd << 8 | sub) {
    case SIM_LISTEN << 8 | SIM_REQ: {
        // The controller is the low 7 bits of the address.
        int ctrl = (int)(m.Value("Controller") & 0x7F);
        SimController* ctl = Controller(ctrl);
        if (!ctl) {
            Violation("LISTEN_REQ for controller %d, which does not exist", ctrl);
            Conf(m, {V(m.Value("Controller")), V(kIllController)});
            return;
        }
        SimListen& l = app->listen[ctrl];
        l.infoMask = (uint32_t)m.Value("InfoMask");
        l.cipMask = (uint32_t)m.Value("CIPMask");
        l.cipMask2 = (uint32_t)m.Value("CIPMask2");
        // With listen_silent the masks are stored but no LISTEN_CONF is sent.
        if (ctl->listenSilent) return;
        Conf(m, {V(m.Value("Controller")), V(ctl->listenInfo)});
        return;
    }
    case SIM_CONNECT << 8 | SIM_REQ: {
        int ctrl = (int)(m.Value("Controller") & 0x7F);
        SimController* ctl = Controller(ctrl);
        if (!ctl) {
            Violation("CONNECT_REQ on controller %d, which does not exist", ctrl);
            Conf(m, {V(m.Value("Controller")), V(kIllController)});
            return;
        }
        auto call = std::make_unique<SimCall>();
        SimCall* c = call.get();
        c->id = g->nextCallId++;
        c->appl = app->id;
        c->ctrl = ctrl;
        c->outgoing = true;
        c->cip = (unsigned)m.Value("CIPValue");
        std::vector<uint8_t> called = m.Bytes("CalledPartyNumber");
        std::vector<uint8_t> calling = m.Bytes("CallingPartyNumber");
        // The first byte of the called number struct is its type; the digits follow.
        if (called.size() < 2) Violation("CONNECT_REQ without called party digits");
        else c->dialled.assign(called.begin() + 1, called.end());
        for (char ch : c->dialled)
            if (!strchr("0123456789*#+", ch)) { Violation("CONNECT_REQ called number '%s' is not a dial string", c->dialled.c_str()); break; }
        // The calling number struct has a type and a presentation byte before its digits.
        if (calling.size() == 1) Violation("CONNECT_REQ calling party number without presentation byte");
        if (calling.size() >= 2) c->calling.assign(calling.begin() + 2, calling.end());
        c->called = c->dialled;
        std::string err;
        if (!ParseBProtocol(m.Bytes("BProtocol"), &c->bp, &err)) {
            Violation("CONNECT_REQ: %s", err.c_str());
            // A B protocol that does not parse is refused with PLCI 0.
            Conf(m, {V(0), V(kB1Unsupported)});
            return;
        }
        unsigned info = CheckBProtocol(c, c->bp);
        if (info) { Conf(m, {V(0), V(info)}); return; }
        c->plci = NewPlci(ctrl);
        IndexCall(c);
        c->p = P1;
        g->calls[c->id] = std::move(call);
        std::string name = SimMsgName(SIM_CONNECT, SIM_CONF);
        // Read before Conf, which consumes the fault: an injected info of 0x1000 or above makes
        // the confirmation a failure, and the call is released right after it.
        bool failing = g->faults.conf.count(name) && g->faults.conf[name] >= 0x1000;
        Conf(m, {V(c->plci), V(kOk)});
        if (failing) { ReleaseCall(c); return; }
        RunOutgoing(c);
        return;
    }
    case SIM_CONNECT << 8 | SIM_RESP: {
        SimCall* c = CallByPlci((uint32_t)m.Value("PLCI"));
        if (!c || c->p != P2) {
            Violation("CONNECT_RESP for PLCI 0x%08x not offered", (unsigned)m.Value("PLCI"));
            return;
        }
        unsigned reject = (unsigned)m.Value("Reject");
        // Any rejection moves the offer through P-5 to P-6 with DISCONNECT_IND.
        if (reject != 0) {
            c->endReason = reject;
            c->p = P5;
            // Every rejection, "ignore" included, ends the PLCI with DISCONNECT_IND.
            SendDisconnectInd(c, reject == 1 ? 0 : 0x3490 + 0);
            return;
        }
        std::string err;
        SimBProtocol bp;
        if (!ParseBProtocol(m.Bytes("BProtocol"), &bp, &err)) {
            Violation("CONNECT_RESP: %s", err.c_str());
            SendDisconnectInd(c, kB1Unsupported);
            return;
        }
        unsigned info = CheckBProtocol(c, bp);
        if (info) { SendDisconnectInd(c, info); return; }
        // The channel is taken only on acceptance, after the B protocol passed.
        if (!TakeChannel(c)) { SendDisconnectInd(c, kNoChannel); return; }
        c->bp = bp;
        c->p = P4;
        Emit(c->appl, SIM_CONNECT_ACTIVE, SIM_IND, 0, {V(c->plci), S(), S(), S()});
        return;
    }
    case SIM_CONNECT_ACTIVE << 8 | SIM_RESP: {
        SimCall* c = CallByPlci((uint32_t)m.Value("PLCI"));
        if (!c) return;
        // The application sets up B3 on its own outgoing calls; on an incoming one the far end
        // does it 20 ms after the response.
        if (c->p == P4) c->p = PACT;
        if (!c->outgoing) {
            int id = c->id;
            At(20, [id] { if (SimCall* call = CallById(id)) StartB3Ind(call); });
        }
        return;
    }
    case SIM_ALERT << 8 | SIM_REQ: {
        SimCall* c = CallByPlci((uint32_t)m.Value("PLCI"));
        if (c && (c->p == P5 || c->p == P6)) {
            // Crossed the clearing on its way: refused as the standard does, not a fault.
            Conf(m, {V(c->plci), V(kWrongState)});
            return;
        }
        if (!c || c->p != P2) {
            Violation("ALERT_REQ for PLCI 0x%08x in the wrong state", (unsigned)m.Value("PLCI"));
            Conf(m, {V(m.Value("PLCI")), V(kWrongState)});
            return;
        }
        c->alerted = true;
        Conf(m, {V(c->plci), V(kOk)});
        return;
    }
    case SIM_INFO << 8 | SIM_REQ: {
        SimCall* c = CallByPlci((uint32_t)m.Value("PLCI"));
        // Only confirmed, with kIllIdentifier for an unknown PLCI; nothing goes to the far end.
        Conf(m, {V(m.Value("PLCI")), V(c ? kOk : kIllIdentifier)});
        return;
    }
    case SIM_INFO << 8 | SIM_RESP:
        return;
    case SIM_SELECT_B_PROTOCOL << 8 | SIM_REQ: {
        SimCall* c = CallByPlci((uint32_t)m.Value("PLCI"));
        // A new B protocol needs an active call without a B3 link.
        if (!c || c->p != PACT || c->n != N0) {
            Violation("SELECT_B_PROTOCOL_REQ for PLCI 0x%08x with %s", (unsigned)m.Value("PLCI"),
                      c ? NStateName(c->n) : "no call");
            Conf(m, {V(m.Value("PLCI")), V(kWrongState)});
            return;
        }
        std::string err;
        SimBProtocol bp;
        if (!ParseBProtocol(m.Bytes("BProtocol"), &bp, &err)) {
            Violation("SELECT_B_PROTOCOL_REQ: %s", err.c_str());
            Conf(m, {V(c->plci), V(kB1Unsupported)});
            return;
        }
        unsigned info = CheckBProtocol(c, bp);
        Conf(m, {V(c->plci), V(info)});
        if (info) return;
        c->bp = bp;
        int id = c->id;
        // The far end sets the B3 link up again unless the application does it first.
        At(50, [id] { if (SimCall* call = CallById(id)) StartB3Ind(call); });
        return;
    }
    case SIM_CONNECT_B3 << 8 | SIM_REQ: {
        SimCall* c = CallByPlci((uint32_t)m.Value("PLCI"));
        // An early-announcement call may set up B3 in P-1.
        bool early = c && c->p == P1 && c->earlyAllowed;
        if (!c || (c->p != PACT && !early) || c->n != N0) {
            Violation("CONNECT_B3_REQ for PLCI 0x%08x in %s/%s", (unsigned)m.Value("PLCI"),
                      c ? PStateName(c->p) : "-", c ? NStateName(c->n) : "-");
            Conf(m, {V(m.Value("PLCI")), V(kWrongState)});
            return;
        }
        c->ncci = c->plci | 0x10000u;
        c->n = N2;
        Conf(m, {V(c->ncci), V(kOk)});
        int id = c->id;
        // The link becomes active 10 ms later, if it is still in N-2.
        At(10, [id] {
            SimCall* call = CallById(id);
            if (call && !call->ended && call->n == N2) B3Active(call);
        });
        return;
    }
    case SIM_CONNECT_B3 << 8 | SIM_RESP: {
        SimCall* c = CallByNcci((uint32_t)m.Value("NCCI"));
        if (!c || c->n != N1) return;
        // A refused network link goes straight to DISCONNECT_B3_IND.
        if (m.Value("Reject")) {
            c->n = N0;
            SendDisconnectB3Ind(c, 0);
            return;
        }
        c->n = N2;
        B3Active(c);
        return;
    }
    case SIM_CONNECT_B3_ACTIVE << 8 | SIM_RESP:
    case SIM_CONNECT_B3_T90_ACTIVE << 8 | SIM_RESP:
        return;
    case SIM_DISCONNECT_B3 << 8 | SIM_REQ: {
        SimCall* c = CallByNcci((uint32_t)m.Value("NCCI"));
        if (!c || c->n == N0 || c->n == N4 || c->n == N5) {
            Violation("DISCONNECT_B3_REQ for NCCI 0x%08x in %s", (unsigned)m.Value("NCCI"),
                      c ? NStateName(c->n) : "no call");
            Conf(m, {V(m.Value("NCCI")), V(kWrongState)});
            return;
        }
        Conf(m, {V(c->ncci), V(kOk)});
        c->n = N4;
        SendDisconnectB3Ind(c, 0);
        // Set after the indication, which clears the flag.
        c->b3ClearByApp = true;
        return;
    }
    case SIM_DISCONNECT_B3 << 8 | SIM_RESP: {
        SimCall* c = CallByNcci((uint32_t)m.Value("NCCI"));
        if (!c) return;
        // The response ends the link: every handle is freed, and a PLCI waiting for it gets its
        // DISCONNECT_IND.
        c->n = N0;
        c->ncci = 0;
        for (bool& b : c->indBusy) b = false;
        c->indOutstanding = 0;
        if (c->disconnectAfterB3) {
            c->disconnectAfterB3 = false;
            SendDisconnectInd(c, c->hangupCause ? c->hangupCause : 0);
        }
        return;
    }
    case SIM_DISCONNECT << 8 | SIM_REQ: {
        SimCall* c = CallByPlci((uint32_t)m.Value("PLCI"));
        if (c && c->p == P6 && !c->disconnectIndFetched) {
            // Put before the application could have taken the network's clearing.
            g->crossings++;
            Trace("crossed: DISCONNECT_REQ before the application took DISCONNECT_IND");
            Conf(m, {V(m.Value("PLCI")), V(kWrongState)});
            return;
        }
        if (!c || c->p == P6) {
            Violation("DISCONNECT_REQ for PLCI 0x%08x that %s", (unsigned)m.Value("PLCI"),
                      c ? "is already cleared" : "does not exist");
            Conf(m, {V(m.Value("PLCI")), V(kIllIdentifier)});
            return;
        }
        Conf(m, {V(c->plci), V(kOk)});
        // Already clearing: confirmed, nothing more.
        if (c->p == P5) return; // clearing already under way
        c->hangupCause = 0;
        // The same three cases as NetworkClear, with cause 0 and the B3 clearing marked as the
        // application's.
        if (c->n != N0 && c->n != N4 && c->n != N5) {
            c->p = P5;
            c->disconnectAfterB3 = true;
            SendDisconnectB3Ind(c, 0);
            c->b3ClearByApp = true;
        } else if (c->n == N4 || c->n == N5) {
            c->p = P5;
            c->disconnectAfterB3 = true;
            c->b3ClearByApp = true;
        } else {
            SendDisconnectInd(c, 0);
        }
        return;
    }
    case SIM_DISCONNECT << 8 | SIM_RESP: {
        SimCall* c = CallByPlci((uint32_t)m.Value("PLCI"));
        // The answer to DISCONNECT_IND ends the record.
        if (c) ReleaseCall(c);
        return;
    }
    case SIM_DATA_B3 << 8 | SIM_REQ: {
        SimCall* c = CallByNcci((uint32_t)m.Value("NCCI"));
        uint16_t handle = (uint16_t)m.Value("DataHandle");
        size_t len = (size_t)m.Value("DataLength");
        if (c && c->n == N5 && !c->b3IndFetched && !c->b3ClearByApp) {
            // Put before the application could have seen the network's indication: refused
            // as a driver would, and counted apart from the application's faults.
            g->crossings++;
            Trace("crossed: DATA_B3_REQ before the application took DISCONNECT_B3_IND");
            Conf(m, {V(m.Value("NCCI")), V(handle), V(kWrongState)});
            return;
        }
        if (!c || c->n != NACT) {
            Violation("DATA_B3_REQ for NCCI 0x%08x in %s", (unsigned)m.Value("NCCI"), c ? NStateName(c->n) : "no call");
            Conf(m, {V(m.Value("NCCI")), V(handle), V(kWrongState)});
            return;
        }
        // The window is the registered block count capped at 7, and 7 when 0 was registered.
        // Example: 3 registered blocks allow 3 unconfirmed requests and refuse a fourth.
        unsigned window = std::min<unsigned>(kMaxWindow, app->maxBlocks ? app->maxBlocks : kMaxWindow);
        if (c->tx.size() >= window) {
            Violation("DATA_B3_REQ beyond the window of %u unconfirmed blocks", window);
            Conf(m, {V(c->ncci), V(handle), V(0x1008)});
            return;
        }
        if (len > app->maxLen) {
            Violation("DATA_B3_REQ of %zu bytes, registered for %u", len, app->maxLen);
            Conf(m, {V(c->ncci), V(handle), V(kIllCmd)});
            return;
        }
        const SimField* d64 = m.Field("Data64");
        uint64_t addr = (d64 && d64->present) ? d64->value : m.Value("Data");
        // On a 64-bit system the 32-bit Data field cannot hold a pointer, so Data64 is required.
        if (sizeof(void*) == 8 && !(d64 && d64->present)) Violation("DATA_B3_REQ without Data64 on a 64-bit system");
        if (addr == 0 && len) {
            Violation("DATA_B3_REQ without data address");
            Conf(m, {V(c->ncci), V(handle), V(kIllCmd)});
            return;
        }
        // The block is read straight from the application's memory, at once, before the request
        // returns.
        const uint8_t* data = (const uint8_t*)(uintptr_t)addr;
        c->receivedBytes += len;
        if (g->keepSent) {
            // The first reservation is kReceivedFirstRoom, 64 KiB.
            if (c->received.capacity() == 0) c->received.reserve(kReceivedFirstRoom);
            c->received.insert(c->received.end(), data, data + len);
        }
        // An empty block is queued as 1 byte, so its confirmation still waits for the line.
        c->blocksFromApp++;
        c->emptySince = -1;
        c->dryNow = false;
        // Confirmed once the line has played it (network thread).
        c->tx.push_back({handle, m.number, len ? len : 1});
        return;
    }
    case SIM_DATA_B3 << 8 | SIM_RESP: {
        SimCall* c = CallByNcci((uint32_t)m.Value("NCCI"));
        uint16_t handle = (uint16_t)m.Value("DataHandle");
        if (!c) return;
        // Handles are 0 to 7 and must belong to a DATA_B3_IND not answered yet.
        if (handle >= 8 || !c->indBusy[handle]) {
            Violation("DATA_B3_RESP with handle %u that is not outstanding", handle);
            return;
        }
        c->indBusy[handle] = false;
        c->indOutstanding--;
        return;
    }
    case SIM_FACILITY << 8 | SIM_REQ:
        HandleFacilityReq(app, m);
        return;
    case SIM_FACILITY << 8 | SIM_RESP: {
        unsigned sel = (unsigned)m.Value("Selector");
        const SimField* p = m.Field("Parameter");
        // A selector 3 response must carry a 3-byte parameter.
        if (sel == 3 && (!p || !p->present || p->bytes.size() != 3))
            Violation("FACILITY_RESP selector 3 without its 3-byte response parameter");
        return;
    }
    case SIM_MANUFACTURER << 8 | SIM_REQ: {
        uint32_t id = (uint32_t)m.Value("ManuID");
        std::vector<uint8_t> data = m.Bytes("ManuData");
        std::vector<uint8_t> r;
        // The extension is answered only for its manufacturer id and only when the string set by
        // "manufacturer" matches the one compared; feature 12 function 0 turns on teListen.
        // Anything else is confirmed with kFacilityUnsupported as its data.
        if (id == kTeSystemsId && strcasecmp(g->manufacturer.c_str(), "TE-SYSTEMS GmbH") == 0) {
            unsigned feature = data.size() >= 2 ? data[0] | data[1] << 8 : 0;
            unsigned fn = data.size() >= 4 ? data[2] | data[3] << 8 : 0;
            if (feature == 12 && fn == 0) g->teListen = true;
            SimPutWord(r, 0);
            SimPutWord(r, (uint16_t)feature);
            SimPutWord(r, (uint16_t)fn);
        } else {
            SimPutWord(r, (uint16_t)kFacilityUnsupported);
        }
        SimField raw;
        raw.bytes = r;
        Emit(app->id, SIM_MANUFACTURER, SIM_CONF, m.number, {V(m.Value("Controller")), V(id), raw});
        return;
    }
    case SIM_MANUFACTURER << 8 | SIM_RESP:
    case SIM_RESET_B3 << 8 | SIM_RESP:
        return;
    case SIM_RESET_B3 << 8 | SIM_REQ:
        Conf(m, {V(m.Value("NCCI")), V(kFacilityUnsupported)});
        return;
    default:
        Violation("%s is not handled by the network", SimMsgName(cmd, sub).c_str());
        return;
    }
}

// ---- network thread: timers and B3 pacing --------------------------------------------
void PumpAudio(SimCall* c, double elapsedMs)
{
    SimApp* app = App(c->appl);
    if (!app || c->ended) return;
    // Blocks from the application go out at 8000 bytes/s and are confirmed then.
    c->txBudget += elapsedMs * 8.0;
    // Example: 20 ms adds 160 bytes, enough to confirm one 160-byte block; a 200-byte block waits
    // for the next tick.
    while (!c->tx.empty() && c->txBudget >= (double)c->tx.front().remaining) {
        c->txBudget -= (double)c->tx.front().remaining;
        SimTxBlock b = c->tx.front();
        c->tx.pop_front();
        Emit(c->appl, SIM_DATA_B3, SIM_CONF, b.number, {V(c->ncci), V(b.handle), V(kOk)});
    }
    // With nothing queued the credit is capped at 320 bytes, 40 ms, so an idle pause cannot save
    // up credit that would confirm a later burst at once.
    if (c->tx.empty()) c->txBudget = std::min(c->txBudget, 8.0 * 40);
    // A gap counts only after the application has sent a block and while the link stands; each gap
    // over kDryMs is counted once, and a DATA_B3_REQ ends it.
    if (c->n == NACT && c->blocksFromApp > 0 && c->tx.empty()) {
        if (c->emptySince < 0) {
            c->emptySince = Now();
        } else if (!c->dryNow && Now() - c->emptySince > kDryMs) {
            c->dryNow = true;
            c->dryGaps++;
        }
    }
    // Without a link or a source the receive credit is dropped, so a source that starts later
    // begins with none.
    if (c->n != NACT || c->source == SRC_NONE) { c->rxBudget = 0; return; }
    c->rxBudget += elapsedMs * 8.0;
    unsigned window = std::min<unsigned>(kMaxWindow, app->maxBlocks ? app->maxBlocks : kMaxWindow);
    // One block per blockSize bytes of credit. Example: blockSize 160 and 30 ms give 240 bytes,
    // one block and 80 bytes left.
    while (c->rxBudget >= (double)c->blockSize && c->source != SRC_NONE) {
        c->rxBudget -= (double)c->blockSize;
        std::vector<uint8_t> block;
        block.reserve(c->blockSize);
        bool cngHeard = false; // a burst of the calling tone ended in this block
        for (size_t i = 0; i < c->blockSize; ++i) {
            // A source with a length stops once it is used up.
            if (c->sourceLeft == 0) break;
            if (c->source == SRC_BYTES) {
                if (c->sourcePos >= c->sourceBytes.size()) {
                    if (!c->sourceLoop) break;
                    c->sourcePos = 0;
                    if (c->sourceBytes.empty()) break;
                }
                block.push_back(c->sourceBytes[c->sourcePos++]);
            } else if (c->source == SRC_TONE) {
                // Each sample advances the phase by 2π·hz/8000; the amplitude is 8000.
                c->tonePhase += 2 * M_PI * c->toneHz / 8000.0;
                if (c->tonePhase > 2 * M_PI) c->tonePhase -= 2 * M_PI;
                block.push_back(LinearToLine((int)(8000 * sin(c->tonePhase))));
            } else if (c->source == SRC_CNG) {
                // The tone sounds in the first 4000 samples of each 28000 and silence fills the
                // rest; the last sample of a burst sets cngHeard.
                int64_t at = c->cngPos++ % kCngCycle;
                if (at < kCngOn) {
                    c->tonePhase += 2 * M_PI * kCngHz / 8000.0;
                    if (c->tonePhase > 2 * M_PI) c->tonePhase -= 2 * M_PI;
                    block.push_back(LinearToLine((int)(8000 * sin(c->tonePhase))));
                } else {
                    block.push_back(LinearToLine(0));
                }
                if (at == kCngOn - 1) cngHeard = true;
            } else {
                block.push_back(LinearToLine(0));
            }
            if (c->sourceLeft > 0) --c->sourceLeft;
        }
        // A short block means the source ran out: it is still sent, and the source stops below.
        bool finished = block.size() < c->blockSize;
        if (!block.empty()) {
            int handle = -1;
            // A free handle is sought round from nextHandle, and only while fewer than the window
            // are outstanding; none means the block is dropped.
            if (c->indOutstanding < (int)window)
                for (int k = 0; k < 8; ++k) {
                    int h = (c->nextHandle + k) % 8;
                    if (!c->indBusy[h]) { handle = h; break; }
                }
            if (handle < 0) {
                c->blocksDropped++; // the application did not keep up: the line does not wait
            } else {
                c->nextHandle = (uint16_t)((handle + 1) % 8);
                c->indBusy[handle] = true;
                c->indOutstanding++;
                // The block is copied into the handle's buffer, which the indication points to and
                // which stays until its DATA_B3_RESP.
                c->indBuf[handle] = block;
                c->blocksToApp++;
                uint64_t ptr = (uint64_t)(uintptr_t)c->indBuf[handle].data();
                // Data is 0 on a 64-bit system, where the pointer goes in Data64 only.
                uint32_t d32 = sizeof(void*) == 8 ? 0 : (uint32_t)ptr;
                Emit(c->appl, SIM_DATA_B3, SIM_IND, 0,
                     {V(c->ncci), V(d32), V(block.size()), V((unsigned)handle), V(0), V(ptr)});
            }
        }
        // The controller detects the burst and reports it as the key 'X' while it listens
        // for keys, as CAPI controllers report a fax machine's calling tone.
        if (cngHeard && c->dtmfListen && c->ncci) {
            std::vector<uint8_t> x = {'X'};
            Emit(c->appl, SIM_FACILITY, SIM_IND, 0, {V(c->ncci), V(1), S(x)});
        }
        if (c->source == SRC_CNG && c->cngPos >= kCngGiveUp) {
            // Nobody switched to fax: the machine gives up and hangs up.
            c->source = SRC_NONE;
            c->faxMachine = false;
            NetworkClear(c, kNormalClearing, 0);
            return;
        }
        // A finished source stops; only fax pages also end the call.
        if (finished) {
            c->source = SRC_NONE;
            if (c->sourceIsFax) {
                // The sending fax ends the transfer and clears the call.
                c->sourceIsFax = false;
                c->hangupCause = kNormalClearing;
                NetworkClear(c, kNormalClearing, 0);
                // With extended fax information requested, a MANUFACTURER_IND of feature 12
                // function 2, selector 2, reports 1100 lines and no errors or retransmissions, the
                // layout ReplyManufacturerInd reads.
                if (g->teListen) {
                    std::vector<uint8_t> r;
                    SimPutWord(r, 12);
                    SimPutWord(r, 2);
                    r.push_back(14);
                    SimPutWord(r, 2);
                    r.push_back(12);
                    SimPutDword(r, 1100);
                    SimPutDword(r, 0);
                    SimPutDword(r, 0);
                    SimField raw;
                    raw.bytes = r;
                    Emit(c->appl, SIM_MANUFACTURER, SIM_IND, 0, {V(c->ctrl), V(kTeSystemsId), raw});
                }
            }
        }
    }
}

// The simulator's own threads: named, and kept on the CPUs of $CAPISIM_CPUS ("2-7",
// "2,3") when set, so that a measurement can tell the network's work from the program's.
void SimThreadSetup(const char* name)
{
    pthread_setname_np(pthread_self(), name);
    const char* list = g->cpus.c_str();
    if (!*list) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Parses numbers and ranges separated by commas. Example: "2-4,7" sets 2, 3, 4 and 7; parsing
    // stops at anything else, and numbers outside 0 to CPU_SETSIZE - 1 are ignored.
    for (const char* p = list; *p;) {
        char* end = nullptr;
        long a = strtol(p, &end, 10);
        if (end == p) break;
        long b = a;
        if (*end == '-') b = strtol(end + 1, &end, 10);
        for (long i = a; i <= b && i < CPU_SETSIZE; ++i)
            if (i >= 0) CPU_SET((int)i, &set);
        p = *end == ',' ? end + 1 : end;
        if (*p && !isdigit((unsigned char)*p)) break;
    }
    // An empty set leaves the thread's affinity as it was.
    if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
}

void NetLoop()
{
    SimThreadSetup("capisim-net");
    std::unique_lock<std::mutex> lock(g->mu);
    double waitMs = 10;
    while (!g->stop) {
        // Messages queued by the network's own timers and audio are delivered here, with the lock
        // dropped as SimLock does.
        if (g->notifyPending) {
            g->notifyPending = false;
            lock.unlock();
            WakeWaiters();
            SignalReadable();
            lock.lock();
        }
        // Wakes at the end of the wait or when At adds a timer.
        g->netCv.wait_for(lock, std::chrono::duration<double, std::milli>(waitMs));
        auto now = std::chrono::steady_clock::now();
        double realMs = std::chrono::duration<double, std::milli>(now - g->lastTick).count();
        g->lastTick = now;
        // Simulated time advances by the real time since the last tick times speed.
        double elapsed = realMs * g->speed;
        g->simMs += elapsed;
        // Timers may add timers; run whatever is due.
        for (;;) {
            auto it = std::min_element(g->timers.begin(), g->timers.end(), [](const SimTimer& a, const SimTimer& b) {
                return a.due != b.due ? a.due < b.due : a.seq < b.seq;
            });
            if (it == g->timers.end() || it->due > Now()) break;
            // The function is moved out and its timer erased before it runs, since it may call At,
            // which appends to timers and may move its elements.
            std::function<void()> fn = std::move(it->fn);
            g->timers.erase(it);
            fn();
        }
        // Ended calls are forgotten before the loop over the calls, as ForgetOldCalls requires.
        ForgetOldCalls();
        for (auto& [id, c] : g->calls) PumpAudio(c.get(), elapsed);
        // The next tick, or the earliest timer when it is due sooner.
        waitMs = 10;
        // The real ms until the earliest timer is its simulated distance divided by speed.
        // Example: a timer 30 ms ahead at speed 2 gives 15 ms.
        for (const SimTimer& t : g->timers) waitMs = std::min(waitMs, ((double)t.due - g->simMs) / g->speed);
        waitMs = std::max(waitMs, 0.0);
    }
}

void EnsureNet()
{
    // Started by the first registration or command; lastTick is set first, so the first tick
    // counts only the time since the start.
    if (!g->net.joinable()) {
        g->lastTick = std::chrono::steady_clock::now();
        g->net = std::thread(NetLoop);
    }
}

// ---- control language -------------------------------------------------------------------
struct Args {
    std::vector<std::string> words;
    std::map<std::string, std::string> kv;
    // Get gives dflt for an absent key; Num reads the value with strtoul base 0, so "delay=0x10"
    // is 16 and a leading 0 means octal.
    std::string Get(const char* key, const char* dflt = "") const
    {
        auto it = kv.find(key);
        return it == kv.end() ? dflt : it->second;
    }
    unsigned long Num(const char* key, unsigned long dflt) const
    {
        auto it = kv.find(key);
        return it == kv.end() ? dflt : strtoul(it->second.c_str(), nullptr, 0);
    }
};

Args ParseArgs(const std::string& line)
{
    Args a;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        size_t eq = w.find('=');
        // A word with '=' after its first character is a key=value pair; "=x" and plain words go
        // to words in order.
        if (eq != std::string::npos && eq > 0) a.kv[w.substr(0, eq)] = w.substr(eq + 1);
        else a.words.push_back(w);
    }
    return a;
}

void DefaultControllers(int count, int bchannels)
{
    // Replaces every controller with the defaults, so "controllers" undoes earlier "controller"
    // changes.
    g->controllers.assign((size_t)count, SimController());
    for (auto& c : g->controllers) c.bchannels = bchannels;
}

void ResetCalls()
{
    // Calls, timers and counts go; registered applications stay, with empty queues and no pending
    // indications.
    g->calls.clear();
    g->endedCalls.clear();
    g->forgotten = {};
    g->byPlci.clear();
    g->timers.clear();
    // Publish and SyncReadable make waiters and descriptors see the empty queues.
    for (auto& [id, app] : g->apps) {
        app->pending.clear();
        app->queue.clear();
        Publish(app.get());
        SyncReadable(app.get());
    }
}

std::string CallLine(const SimCall* c)
{
    char buf[512];
    // One line per call for "calls" and "call?"; empty strings print as "-", and pages are counted
    // in what the application sent on a fax link.
    snprintf(buf, sizeof buf,
             "call %d appl=%u ctrl=%d plci=0x%04x ncci=0x%08x p=%s n=%s dir=%s calling=%s called=%s cip=%u "
             "b=%u/%u/%u faxid=%s alerted=%d dtmf_listen=%d dtmf_sent=%s deflected=%s joined=%s ended=%d "
             "reason=0x%04x rx_bytes=%zu to_app=%llu dropped=%llu pages=%d",
             c->id, c->appl, c->ctrl, c->plci, c->ncci, PStateName(c->p), NStateName(c->n),
             c->outgoing ? "out" : "in", c->calling.empty() ? "-" : c->calling.c_str(),
             c->called.empty() ? "-" : c->called.c_str(), c->cip, c->bp.b1, c->bp.b2, c->bp.b3,
             c->bp.faxId.empty() ? "-" : c->bp.faxId.c_str(), c->alerted, c->dtmfListen,
             c->dtmfSent.empty() ? "-" : c->dtmfSent.c_str(), c->deflectedTo.empty() ? "-" : c->deflectedTo.c_str(),
             c->ectWith.empty() ? "-" : c->ectWith.c_str(), c->ended, c->endReason, c->receivedBytes,
             (unsigned long long)c->blocksToApp, (unsigned long long)c->blocksDropped,
             IsFax(c) ? SffPages(c->received) : 0);
    return buf;
}

bool IncomingCall(const Args& a, std::string* out)
{
    int ctrl = (int)a.Num("ctrl", 1);
    SimController* ctl = Controller(ctrl);
    if (!ctl) { *out = "ERR no controller " + std::to_string(ctrl); return false; }
    unsigned cip = (unsigned)a.Num("cip", 1);
    SimApp* target = nullptr;
    // The offer goes to the first application, in ApplID order, listening on the controller with
    // bit 0 or bit cip of its CIP mask. Example: cip 4 needs 0x1 or 0x10; a cip of 32 or above
    // matches bit 0 only.
    for (auto& [id, app] : g->apps) {
        auto it = app->listen.find(ctrl);
        if (it != app->listen.end() && (it->second.cipMask & (1u | (cip < 32 ? 1u << cip : 0)))) {
            target = app.get();
            break;
        }
    }
    if (!target) { *out = "ERR no application listens for CIP " + std::to_string(cip); return false; }
    auto call = std::make_unique<SimCall>();
    SimCall* c = call.get();
    c->id = g->nextCallId++;
    c->appl = target->id;
    c->ctrl = ctrl;
    c->cip = cip;
    c->calling = a.Get("calling");
    c->called = a.Get("called", "100");
    c->redirecting = a.Get("redirecting");
    c->remoteFaxId = a.Get("faxid", "SIM FAX");
    c->plci = NewPlci(ctrl);
    IndexCall(c);
    c->p = P2;
    g->calls[c->id] = std::move(call);
    std::vector<uint8_t> bc;
    // The bc bytes default by CIP, and a given bc= wins.
    if (a.kv.count("bc")) bc = Hex(a.Get("bc"));
    else if (cip == 1 || cip == 4 || cip == 16 || cip == 17) bc = {0x80, 0x90, 0xA3};
    if (cip == 4 || cip == 17) bc = a.kv.count("bc") ? bc : std::vector<uint8_t>{0x90, 0x90, 0xA3};
    std::vector<uint8_t> hlc;
    // CIP 16 and 17 get an hlc struct of their own.
    if (cip == 16) hlc = {0x91, 0x81};
    if (cip == 17) hlc = {0x91, 0x84};
    uint8_t type = (uint8_t)a.Num("type", 0x21);
    uint8_t pres = (uint8_t)a.Num("pres", 0x83);
    std::vector<uint8_t> calling;
    // A calling number struct is sent only with digits or an explicit pres=; type and presentation
    // default to 0x21 and 0x83.
    if (!c->calling.empty() || a.kv.count("pres")) {
        calling = {type, pres};
        calling.insert(calling.end(), c->calling.begin(), c->calling.end());
    }
    std::vector<SimField> f = {V(c->plci), V(cip), S(Digits((uint8_t)a.Num("calledtype", 0x81), c->called)),
                               S(calling), S(Hex(a.Get("calledsub"))), S(Hex(a.Get("callingsub"))), S(bc),
                               S(), S(hlc), S()};
    // second= appends one more field with lead byte 0x01.
    if (a.kv.count("second")) f.push_back(S(Digits(0x01, a.Get("second"))));
    Emit(c->appl, SIM_CONNECT, SIM_IND, 0, f);
    if (!c->redirecting.empty()) {
        // The redirecting reason goes in the low 4 bits of the third byte, 15 by default.
        std::vector<uint8_t> e = {0x01, 0x80, (uint8_t)(0x80 | (a.Num("rreason", 15) & 0x0F))};
        e.insert(e.end(), c->redirecting.begin(), c->redirecting.end());
        Emit(c->appl, SIM_INFO, SIM_IND, 0, {V(c->plci), V(0x0074), S(e)});
    }
    // hangup= makes the caller give up after that many ms; otherwise the ring time-out ends the
    // offer, unless it is 0.
    long giveUp = (long)a.Num("hangup", 0);
    int id = c->id;
    if (giveUp > 0) {
        At(giveUp, [id] {
            SimCall* call = CallById(id);
            if (call && !call->ended && call->p == P2) SendDisconnectInd(call, kNormalClearing);
        });
    } else if (g->ringTimeoutMs > 0) {
        At(g->ringTimeoutMs, [id] {
            SimCall* call = CallById(id);
            if (call && !call->ended && call->p == P2) {
                Trace("call " + std::to_string(id) + ": not answered within the ring time-out, the network ends the offer");
                SendDisconnectInd(call, kNoAnswer);
            }
        });
    }
    *out = "OK call " + std::to_string(c->id);
    return true;
}

std::string RunCommand(const std::string& line);

std::string RunCommandLocked(const std::string& lineIn)
{
    // Trailing CR and LF are dropped, so lines from the socket and from fgets parse alike; an
    // empty line answers OK.
    std::string line = lineIn;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Args a = ParseArgs(line);
    if (a.words.empty()) return "OK";
    const std::string& cmd = a.words[0];
    auto word = [&](size_t i, const char* dflt = "") { return i < a.words.size() ? a.words[i] : std::string(dflt); };
    auto num = [&](size_t i, unsigned long dflt) {
        return i < a.words.size() ? strtoul(a.words[i].c_str(), nullptr, 0) : dflt;
    };
    // A missing or unknown id gives nullptr, since call ids start at 1.
    auto callArg = [&](size_t i) -> SimCall* { return CallById((int)num(i, 0)); };

    if (cmd == "help") {
        return "commands: reset, controllers N [B], controller N key=value..., manufacturer TEXT, version A B C D,\n"
               "call key=value..., outgoing PATTERN ACTION key=value..., hangup ID [CAUSE] [b3=R] [nob3=1], dtmf ID DIGITS,\n"
               "play ID tone:HZ|silence|file:PATH [loop] [ms=N], fax ID PATH (on a voice call: fax tone first), stop ID,\n"
               "info ID NUMBER HEX, "
               "charge ID UNITS, save ID PATH, calls, call? ID, apps, listen, pending, violations, crossings, stats, trace [clear|messages 0|1],\n"
               "tracefile PATH, fault WHAT VALUE [COUNT], speed FACTOR, ringtimeout MS\nOK";
    }
    if (cmd == "ringtimeout") {
        // With no value it reports the current time-out.
        if (a.words.size() < 2) return "OK " + std::to_string(g->ringTimeoutMs);
        long long ms = strtoll(a.words[1].c_str(), nullptr, 10);
        if (ms < 0) return "ERR ringtimeout MS (0: ring until the caller hangs up)";
        g->ringTimeoutMs = ms;
        return "OK";
    }
    // Reset keeps controllers, applications, speed, manufacturer, version, trace file and the
    // trace and keep settings.
    if (cmd == "reset") {
        ResetCalls();
        g->rules.clear();
        g->faults = SimFaults();
        g->violations.clear();
        g->crossings = 0;
        g->trace.clear();
        g->teListen = false;
        g->ringTimeoutMs = kDefaultRingTimeoutMs;
        return "OK";
    }
    if (cmd == "controllers") {
        // Defaults: one controller with two B-channels.
        DefaultControllers((int)num(1, 1), (int)num(2, 2));
        return "OK";
    }
    if (cmd == "controller") {
        SimController* c = Controller((int)num(1, 0));
        if (!c) return "ERR no such controller";
        // Keys not given keep their values.
        c->bchannels = (int)a.Num("bchannels", (unsigned long)c->bchannels);
        c->options = (uint32_t)a.Num("options", c->options);
        c->b1 = (uint32_t)a.Num("b1", c->b1);
        c->b2 = (uint32_t)a.Num("b2", c->b2);
        c->b3 = (uint32_t)a.Num("b3", c->b3);
        c->services = (uint32_t)a.Num("services", c->services);
        c->profileFault = (unsigned)a.Num("profile_fault", c->profileFault);
        c->listenInfo = (unsigned)a.Num("listen_info", c->listenInfo);
        c->listenSilent = a.Num("listen_silent", c->listenSilent) != 0;
        return "OK";
    }
    if (cmd == "manufacturer") {
        // The text is the rest of the line after the word, leading spaces dropped, at most 63
        // characters, which capi20_get_manufacturer copies with its terminator into 64 bytes.
        size_t p = line.find("manufacturer") + strlen("manufacturer");
        while (p < line.size() && line[p] == ' ') ++p;
        g->manufacturer = line.substr(p, 63);
        return "OK";
    }
    if (cmd == "version") {
        for (int i = 0; i < 4; ++i) g->version[i] = (unsigned)num((size_t)i + 1, g->version[i]);
        return "OK";
    }
    if (cmd == "speed") {
        // A value that atof cannot read is 0 and refused.
        double s = atof(word(1, "1").c_str());
        if (s <= 0) return "ERR speed must be above 0";
        g->speed = s;
        return "OK";
    }
    if (cmd == "call") {
        std::string out;
        IncomingCall(a, &out);
        return out;
    }
    if (cmd == "outgoing") {
        if (a.words.size() < 3) return "ERR outgoing PATTERN ACTION";
        SimRule r;
        r.pattern = a.words[1];
        r.action = a.words[2];
        static const char* actions[] = {"answer", "busy", "noanswer", "cause", "early"};
        // An unknown action is refused before the rule is stored.
        if (std::find_if(std::begin(actions), std::end(actions), [&](const char* x) { return r.action == x; }) ==
            std::end(actions))
            return "ERR unknown action " + r.action;
        r.delay = (int64_t)a.Num("delay", 100);
        r.timeout = a.kv.count("timeout") ? (int64_t)a.Num("timeout", 0) : -1;
        // cause= wins over a fourth word.
        r.cause = (unsigned)a.Num("cause", a.words.size() > 3 ? strtoul(a.words[3].c_str(), nullptr, 0) : 0);
        r.faxId = a.Get("faxid");
        r.announce = a.Get("announce");
        r.then = a.Get("then");
        g->rules.push_back(r);
        return "OK";
    }
    if (cmd == "hangup") {
        SimCall* c = callArg(1);
        if (!c || c->ended) return "ERR no such call";
        // The cause comes from the third word, else from cause=, else it is normal clearing.
        unsigned cause = (unsigned)num(2, a.Num("cause", kNormalClearing));
        // nob3=1: the call ends without a B3 indication first, as some drivers do on a lost line.
        if (a.Num("nob3", 0) && c->n != N0) {
            c->n = N0;
            c->source = SRC_NONE;
            c->tx.clear();
            SendDisconnectInd(c, cause);
            return "OK";
        }
        NetworkClear(c, cause, (unsigned)a.Num("b3", 0));
        return "OK";
    }
    if (cmd == "dtmf") {
        SimCall* c = callArg(1);
        if (!c || c->ended) return "ERR no such call";
        if (!c->dtmfListen) return "ERR application does not listen for DTMF";
        std::string digits = word(2);
        std::vector<uint8_t> d(digits.begin(), digits.end());
        // Digits go to the NCCI while a link stands, else to the PLCI.
        Emit(c->appl, SIM_FACILITY, SIM_IND, 0, {V(c->ncci ? c->ncci : c->plci), V(1), S(d)});
        return "OK";
    }
    if (cmd == "play") {
        SimCall* c = callArg(1);
        if (!c || c->ended) return "ERR no such call";
        StartSource(c, word(2, "silence"));
        c->faxMachine = false; // the far end plays something else from now on
        if (c->source == SRC_BYTES && c->sourceBytes.empty()) return "ERR file empty or unreadable";
        // Only the word "loop" loops; ms= limits the source to ms × 8 bytes, and block= is clamped
        // to 1 to 2048.
        c->sourceLoop = word(3) == "loop";
        long ms = (long)a.Num("ms", 0);
        if (ms > 0) c->sourceLeft = ms * 8;
        c->blockSize = std::clamp<size_t>(a.Num("block", c->blockSize), 1, 2048);
        return "OK";
    }
    if (cmd == "fax") {
        // A fax machine at the far end: on a fax link it sends the pages at once; on a
        // voice link (a machine that called without announcing itself) it sounds its
        // calling tone until the application switches the call to fax. Either way it
        // clears the call after the last page.
        SimCall* c = callArg(1);
        if (!c || c->ended) return "ERR no such call";
        std::vector<uint8_t> pages = FileBytes(word(2));
        if (pages.empty()) return "ERR file empty or unreadable";
        c->faxPages = std::move(pages);
        c->faxMachine = true;
        // cngPos restarts, so the burst count and the give-up time start anew.
        c->cngPos = 0;
        c->source = SRC_NONE;
        StartFaxMachine(c);
        return "OK";
    }
    if (cmd == "stop") {
        SimCall* c = callArg(1);
        if (!c) return "ERR no such call";
        c->source = SRC_NONE;
        c->faxMachine = false;
        return "OK";
    }
    if (cmd == "info") {
        SimCall* c = callArg(1);
        if (!c || c->ended) return "ERR no such call";
        Emit(c->appl, SIM_INFO, SIM_IND, 0, {V(c->plci), V(num(2, 0)), S(Hex(word(3)))});
        return "OK";
    }
    if (cmd == "charge") {
        SimCall* c = callArg(1);
        if (!c || c->ended) return "ERR no such call";
        std::vector<uint8_t> e;
        SimPutDword(e, (uint32_t)num(2, 1));
        c->charge = (unsigned)num(2, 1);
        Emit(c->appl, SIM_INFO, SIM_IND, 0, {V(c->plci), V(0x4000), S(e)});
        return "OK";
    }
    if (cmd == "save") {
        SimCall* c = callArg(1);
        if (!c) return "ERR no such call";
        FILE* f = fopen(word(2).c_str(), "wb");
        if (!f) return "ERR cannot write " + word(2);
        // Only the kept bytes are written; with "keep sent 0" the file is empty.
        if (!c->received.empty()) fwrite(c->received.data(), 1, c->received.size(), f);
        fclose(f);
        return "OK " + std::to_string(c->received.size());
    }
    if (cmd == "level") {
        // Mean magnitude of the voice the application sent, decoded from the line.
        SimCall* c = callArg(1);
        if (!c) return "ERR no such call";
        double sum = 0;
        // Mean magnitude over the kept bytes. Example: a call whose bytes are all 0xAB gives 8.
        for (uint8_t b : c->received) sum += std::abs(LineToLinear(b));
        return "OK " + std::to_string(c->received.empty() ? 0 : (long)(sum / (double)c->received.size()));
    }
    if (cmd == "calls" || cmd == "call?") {
        std::string out;
        // "calls" lists every kept call, "call?" only the id given.
        for (auto& [id, c] : g->calls)
            if (cmd == "calls" || id == (int)num(1, 0)) out += CallLine(c.get()) + "\n";
        return out + "OK";
    }
    if (cmd == "apps") {
        std::string out;
        char buf[160];
        for (auto& [id, app] : g->apps) {
            snprintf(buf, sizeof buf, "appl %u maxlogical=%u blocks=%u blocklen=%u queued=%zu\n", id, app->maxLogical,
                     app->maxBlocks, app->maxLen, app->queue.size());
            out += buf;
        }
        return out + "OK";
    }
    if (cmd == "listen") {
        std::string out;
        char buf[160];
        for (auto& [id, app] : g->apps)
            for (auto& [ctrl, l] : app->listen) {
                snprintf(buf, sizeof buf, "listen appl=%u ctrl=%d infomask=0x%08x cipmask=0x%08x cipmask2=0x%08x\n", id,
                         ctrl, l.infoMask, l.cipMask, l.cipMask2);
                out += buf;
            }
        return out + "OK";
    }
    if (cmd == "pending") {
        std::string out;
        char buf[160];
        for (auto& [id, app] : g->apps)
            for (auto& [number, p] : app->pending) {
                snprintf(buf, sizeof buf, "pending appl=%u num=%u %s 0x%08x\n", id, number, SimMsgName(p.command, SIM_IND).c_str(), p.address);
                out += buf;
            }
        return out + "OK";
    }
    if (cmd == "crossings") return "OK " + std::to_string(g->crossings);
    if (cmd == "stats") {
        // Totals over every call since the last reset, for load measurements.
        unsigned long long calls = g->forgotten.calls, dryCalls = g->forgotten.dryCalls, dryGaps = g->forgotten.dryGaps,
                           dropped = g->forgotten.dropped, toApp = g->forgotten.toApp, fromApp = g->forgotten.fromApp;
        // Live and kept calls are added to the counts of those already forgotten.
        for (auto& [id, c] : g->calls) {
            ++calls;
            dryCalls += c->dryGaps ? 1 : 0;
            dryGaps += c->dryGaps;
            dropped += c->blocksDropped;
            toApp += c->blocksToApp;
            fromApp += c->blocksFromApp;
        }
        char buf[320];
        snprintf(buf, sizeof buf,
                 "OK calls=%llu dry_calls=%llu dry_gaps=%llu dropped=%llu to_app=%llu from_app=%llu violations=%zu "
                 "crossings=%llu",
                 calls, dryCalls, dryGaps, dropped, toApp, fromApp, g->violations.size(),
                 (unsigned long long)g->crossings);
        return buf;
    }
    if (cmd == "violations") {
        std::string out;
        for (const std::string& v : g->violations) out += "violation " + v + "\n";
        return out + "OK " + std::to_string(g->violations.size());
    }
    if (cmd == "trace") {
        // "trace clear" empties the buffer and "trace messages 0" stops message tracing;
        // violations are still traced.
        if (word(1) == "clear") { g->trace.clear(); return "OK"; }
        if (word(1) == "messages") { g->traceMessages = word(2, "1") != "0"; return "OK"; }
        std::string out;
        for (const std::string& t : g->trace) out += t + "\n";
        return out + "OK";
    }
    if (cmd == "keep" && word(1) == "sent") {
        // Any value but "0" keeps what the applications send.
        g->keepSent = word(2, "1") != "0";
        return "OK";
    }
    if (cmd == "tracefile") {
        g->traceFile = word(1);
        return "OK";
    }
    if (cmd == "fault") {
        std::string what = word(1);
        // Clearing also resets the lock-free get count and the descriptors' readability.
        if (what == "clear") {
            g->faults = SimFaults();
            g->getFaults.store(0);
            for (auto& [id, app] : g->apps) SyncReadable(app.get());
            return "OK";
        }
        // The value is the third word and the count the fourth, 1 by default; conf and drop read a
        // message name instead, with 0x2001 and 1 as their defaults.
        unsigned value = (unsigned)num(2, 0);
        int count = (int)num(3, 1);
        if (what == "installed") g->faults.installed = value;
        else if (what == "register") g->faults.reg = value;
        else if (what == "release") g->faults.release = value;
        else if (what == "version") g->faults.version = value != 0;
        else if (what == "manufacturer") g->faults.manufacturer = value != 0;
        else if (what == "put") { g->faults.put = value; g->faults.putCount = count; }
        else if (what == "get") {
            g->faults.get = value;
            g->faults.getCount = count;
            // A get fault makes every descriptor readable and wakes the waiters, so the
            // application calls capi20_get_message and meets the fault.
            g->getFaults.store(count);
            g->notifyPending = true;
            for (auto& [id, app] : g->apps) SyncReadable(app.get());
        }
        else if (what == "hold") g->faults.hold = value;
        else if (what == "conf") g->faults.conf[word(2)] = (unsigned)num(3, 0x2001);
        else if (what == "drop") g->faults.drop[word(2)] = (int)num(3, 1);
        else return "ERR unknown fault " + what;
        return "OK";
    }
    return "ERR unknown command " + cmd;
}

// ---- control socket ------------------------------------------------------------------------
void ServeClient(int fd)
{
    // Only the simulator's own user may drive it.
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The root user is let in as well as the simulator's own effective user.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != geteuid() && cred.uid != 0)) {
        close(fd);
        return;
    }
    std::string buf;
    char chunk[1024];
    while (!g->ctlStop) {
        struct pollfd p = {fd, POLLIN, 0};
        // The 200 ms poll lets the thread see ctlStop without a client sending anything.
        int r = poll(&p, 1, 200);
        if (r == 0) continue;
        if (r < 0) break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, (size_t)n);
        // More than 64 KiB without a newline ends the connection.
        if (buf.size() > 65536) break; // no line is that long
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            std::string reply = RunCommand(line) + "\n";
            size_t off = 0;
            // The whole reply is written; a failed write ends the connection.
            while (off < reply.size()) {
                ssize_t w = write(fd, reply.data() + off, reply.size() - off);
                if (w <= 0) { close(fd); return; }
                off += (size_t)w;
            }
        }
    }
    close(fd);
}

void CtlLoop()
{
    SimThreadSetup("capisim-ctl");
    while (!g->ctlStop) {
        struct pollfd p = {g->ctlFd, POLLIN, 0};
        // The 200 ms poll lets SimUnload stop the thread.
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept(g->ctlFd, nullptr, nullptr);
        if (fd < 0) continue;
        ServeClient(fd); // one client at a time keeps replies in order
    }
}

void StartControlSocket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The path and its terminator must fit in sun_path.
    if (path.size() >= sizeof sa.sun_path) { close(fd); return; }
    strcpy(sa.sun_path, path.c_str());
    // An existing file at the path would make bind fail, so it is removed first.
    unlink(path.c_str());
    mode_t old = umask(0077); // the socket is for its owner only
    int ok = bind(fd, (struct sockaddr*)&sa, sizeof sa);
    umask(old);
    // A backlog of 4 holds connections while one is served.
    if (ok != 0 || listen(fd, 4) != 0) { close(fd); return; }
    g->ctlFd = fd;
    g->ctlPath = path;
    g->ctl = std::thread(CtlLoop);
}

std::string RunCommand(const std::string& line)
{
    // SimLock wakes the waiters after the command releases the lock; EnsureNet starts the network
    // thread on the first command.
    SimLock lock;
    EnsureNet();
    return RunCommandLocked(line);
}

__attribute__((constructor)) void SimLoad()
{
    g = new SimState;
    DefaultControllers(1, 2);
    if (const char* t = getenv("CAPISIM_TRACE")) g->traceFile = t;
    if (const char* c = getenv("CAPISIM_CPUS")) g->cpus = c;
    // The config file runs under one lock, through RunCommandLocked, so the network thread is not
    // started at load; lines starting with '#' are skipped, and lines longer than 1023 characters
    // are split by fgets.
    if (const char* cfg = getenv("CAPISIM_CONFIG")) {
        if (FILE* f = fopen(cfg, "r")) {
            char line[1024];
            SimLock lock;
            while (fgets(line, sizeof line, f))
                if (line[0] != '#') RunCommandLocked(line);
            fclose(f);
        }
    }
    // The control socket starts last, after the configuration was applied.
    if (const char* s = getenv("CAPISIM_SOCKET")) StartControlSocket(s);
}

__attribute__((destructor)) void SimUnload()
{
    // The control thread stops first, so no socket command runs while the network shuts down.
    g->ctlStop = true;
    if (g->ctl.joinable()) g->ctl.join();
    if (g->ctlFd >= 0) {
        close(g->ctlFd);
        unlink(g->ctlPath.c_str());
    }
    {
        SimLock lock;
        g->stop = true;
        // stopped lets capi20_waitformessage return; notifyPending makes SimLock wake those
        // waiting.
        g->stopped.store(true);
        g->notifyPending = true;
        g->netCv.notify_all();
    }
    if (g->net.joinable()) g->net.join();
    // Descriptors are closed only after the network thread has ended, since it signals them.
    for (auto& [id, app] : g->apps) CloseReadable(app.get());
    delete g;
    g = nullptr;
}

} // namespace

// ---- the libcapi20 functions ----------------------------------------------------------------
SIM_EXPORT unsigned capi20_isinstalled(void)
{
    // 0 unless the "installed" fault is set, which then also fails registration and the controller
    // queries.
    SimLock lock;
    return g->faults.installed;
}

SIM_EXPORT unsigned capi20_register(unsigned maxLogical, unsigned maxBlocks, unsigned maxLen, unsigned* applId)
{
    SimLock lock;
    EnsureNet();
    Trace("register maxlogical=" + std::to_string(maxLogical) + " blocks=" + std::to_string(maxBlocks) +
          " blocklen=" + std::to_string(maxLen));
    // Checks in this order: installed fault, register fault, null pointer, block length under 128,
    // no logical connections; a block count outside 1 to 7 is only a violation; then at most 16
    // applications.
    if (g->faults.installed) return kNotInstalled;
    if (g->faults.reg) return g->faults.reg;
    if (!applId) return kIllAppl;
    if (maxLen < 128) return kRegBlockSize;
    if (maxLogical == 0) return kRegLogical;
    if (maxBlocks == 0 || maxBlocks > 7) Violation("register with %u data blocks (1 to 7 allowed)", maxBlocks);
    if (g->apps.size() >= 16) return kRegTooMany;
    // The next free id is taken, skipping 0 and ids in use; when the 16-bit counter wraps it comes
    // back to 1.
    auto app = std::make_unique<SimApp>();
    while (App(g->nextAppl) || g->nextAppl == 0) ++g->nextAppl;
    app->id = g->nextAppl++;
    app->maxLogical = maxLogical;
    app->maxBlocks = maxBlocks;
    app->maxLen = maxLen;
    *applId = app->id;
    // The word is set to registered with an empty queue.
    Publish(app.get());
    g->apps[app->id] = std::move(app);
    return kOk;
}

SIM_EXPORT unsigned capi20_release(unsigned applId)
{
    SimLock lock;
    SimApp* app = App((uint16_t)applId);
    Trace("release appl=" + std::to_string(applId));
    if (!app) return kIllAppl;
    // A release fault refuses before anything is released.
    if (g->faults.release) return g->faults.release;
    // The network clears what the application leaves behind.
    for (auto& [id, c] : g->calls)
        if (c->appl == applId && !c->ended) ReleaseCall(c.get());
    for (auto& [ctrl, l] : app->listen) (void)l;
    // Live calls were ended without indications; the descriptor is then closed and the word
    // cleared, so waiters return kIllAppl.
    CloseReadable(app);
    g->appWord[app->id].store(0);
    g->notifyPending = true;
    g->apps.erase((uint16_t)applId);
    return kOk;
}

SIM_EXPORT unsigned capi20_put_message(unsigned applId, unsigned char* msg)
{
    // Decoded before the lock: the network's lock is held only for what changes state.
    SimMsg m;
    std::string err;
    // The header's length says how much may be read; a message never exceeds 64 kB.
    size_t avail = msg ? (size_t)(msg[0] | msg[1] << 8) : 0;
    bool decoded = SimMsgDecode(msg, avail, &m, &err);
    SimLock lock;
    SimApp* app = App((uint16_t)applId);
    if (!app) return kIllAppl;
    // An injected put fault is counted down and returned before the message is checked.
    if (g->faults.putCount > 0) {
        --g->faults.putCount;
        Trace("put refused with fault");
        return g->faults.put;
    }
    if (!decoded) {
        Violation("undecodable message from appl %u: %s", applId, err.c_str());
        return kIllCmd;
    }
    if (g->traceMessages) Trace("app> " + SimMsgText(m));
    // A message naming another ApplID is a violation but is still handled for the application that
    // put it.
    if (m.appl != applId) Violation("%s carries ApplID %u, put by %u", SimMsgName(m.command, m.subcommand).c_str(), m.appl, applId);
    HandleFromApp(app, m);
    return kOk;
}

SIM_EXPORT unsigned capi20_get_message(unsigned applId, unsigned char** buf)
{
    SimLock lock;
    SimApp* app = App((uint16_t)applId);
    if (!app) return kIllAppl;
    // An injected get failure is counted down and mirrored for the waiters; the descriptor stays
    // readable while failures remain.
    if (g->faults.getCount > 0) {
        --g->faults.getCount;
        g->getFaults.store(g->faults.getCount);
        SyncReadable(app);
        return g->faults.get;
    }
    if (app->queue.empty()) return kQueueEmpty;
    app->current = std::move(app->queue.front());
    app->queue.pop_front();
    // The message stays in current until the next get, so the pointer returned stays valid until
    // then.
    g->appWord[app->id].store(SimState::kRegistered | (uint32_t)app->queue.size());
    // Taking a DISCONNECT_B3_IND or DISCONNECT_IND marks the call, ending the time in which a
    // crossing request is excused; command is at offset 4, subcommand at 5, the first parameter at
    // 8 to 11.
    if (app->current.size() >= 12 && app->current[4] == SIM_DISCONNECT_B3 && app->current[5] == SIM_IND) {
        uint32_t ncci = app->current[8] | app->current[9] << 8 | app->current[10] << 16 | (uint32_t)app->current[11] << 24;
        if (SimCall* c = CallByNcci(ncci)) c->b3IndFetched = true;
    }
    if (app->current.size() >= 12 && app->current[4] == SIM_DISCONNECT && app->current[5] == SIM_IND) {
        uint32_t plci = app->current[8] | app->current[9] << 8 | app->current[10] << 16 | (uint32_t)app->current[11] << 24;
        if (SimCall* c = CallByPlci(plci)) c->disconnectIndFetched = true;
    }
    SyncReadable(app);
    if (buf) *buf = app->current.data();
    return kOk;
}

SIM_EXPORT unsigned capi20_waitformessage(unsigned applId, struct timeval* timeout)
{
    // ApplIDs 1 to 65535 fit appWord; anything else is refused without a wait.
    if (applId == 0 || applId > 0xFFFF) return kIllAppl;
    std::atomic<uint32_t>& word = g->appWord[applId];
    // A null timeout waits without limit; a zero one checks once.
    auto deadline = std::chrono::steady_clock::now();
    if (timeout) deadline += std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
    // Counted before waitSeq is read, the order WakeWaiters relies on.
    g->waiters.fetch_add(1);
    unsigned result = kQueueEmpty;
    for (;;) {
        // waitSeq is read before the state, so a change after that read makes FUTEX_WAIT return at
        // once.
        uint32_t seq = g->waitSeq.load();
        uint32_t state = word.load();
        if (!(state & SimState::kRegistered)) {
            result = kIllAppl;
            break;
        }
        if ((state & ~SimState::kRegistered) || g->getFaults.load() > 0) {
            result = kOk;
            break;
        }
        // Shutdown ends the wait with kQueueEmpty.
        if (g->stopped.load()) break;
        struct timespec rel, *relp = nullptr;
        if (timeout) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds(0)) break;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            rel.tv_sec = (time_t)(ns / 1000000000);
            rel.tv_nsec = (long)(ns % 1000000000);
            relp = &rel;
        }
        // The loop checks again after each return, since the futex also wakes for other
        // applications' messages and on time-out.
        syscall(SYS_futex, (uint32_t*)&g->waitSeq, FUTEX_WAIT_PRIVATE, seq, relp, nullptr, 0);
    }
    g->waiters.fetch_sub(1);
    return result;
}

SIM_EXPORT unsigned char* capi20_get_manufacturer(unsigned ctrl, unsigned char* buf)
{
    SimLock lock;
    // 64 bytes are zeroed and at most 63 characters copied.
    if (!buf || g->faults.manufacturer || g->faults.installed) return nullptr;
    memset(buf, 0, 64);
    strncpy((char*)buf, g->manufacturer.c_str(), 63);
    return buf;
}

SIM_EXPORT unsigned char* capi20_get_version(unsigned ctrl, unsigned char* buf)
{
    SimLock lock;
    if (!buf || g->faults.version || g->faults.installed) return nullptr;
    // Four 32-bit values in native byte order at 0, 4, 8 and 12.
    for (int i = 0; i < 4; ++i) {
        uint32_t v = g->version[i];
        memcpy(buf + 4 * i, &v, 4);
    }
    return buf;
}

SIM_EXPORT unsigned char* capi20_get_serial_number(unsigned ctrl, unsigned char* buf)
{
    SimLock lock;
    // 8 bytes zeroed, at most 7 characters.
    if (!buf || g->faults.installed) return nullptr;
    memset(buf, 0, 8);
    strncpy((char*)buf, g->serial.c_str(), 7);
    return buf;
}

SIM_EXPORT unsigned capi20_get_profile(unsigned ctrl, unsigned char* buf)
{
    SimLock lock;
    if (!buf) return kIllCmd;
    if (g->faults.installed) return kNotInstalled;
    memset(buf, 0, 64);
    auto put16 = [&](int off, uint32_t v) { buf[off] = (uint8_t)v; buf[off + 1] = (uint8_t)(v >> 8); };
    auto put32 = [&](int off, uint32_t v) { put16(off, v & 0xFFFF); put16(off + 2, v >> 16); };
    // Controller count at 0; for ctrl 0 that is all, otherwise B-channels at 2, options at 4 and
    // the B1, B2 and B3 masks at 8, 12 and 16, little-endian.
    put16(0, (uint32_t)g->controllers.size());
    if (ctrl == 0) return kOk;
    SimController* c = Controller((int)ctrl);
    if (!c) return kIllController;
    // profile_fault answers in place of the profile.
    if (c->profileFault) return c->profileFault;
    put16(2, (uint32_t)c->bchannels);
    put32(4, c->options);
    put32(8, c->b1);
    put32(12, c->b2);
    put32(16, c->b3);
    return kOk;
}

SIM_EXPORT int capi20_fileno(unsigned applId)
{
    SimLock lock;
    SimApp* app = App((uint16_t)applId);
    if (!app) return -1;
    // Made for an application that asks for it, readable at once when something is
    // queued already: the others pay nothing for it.
    if (app->efd < 0) {
        // Non-blocking, so the read in SyncReadable cannot block.
        app->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        app->efdReadable = false;
        SyncReadable(app);
    }
    return app->efd;
}

SIM_EXPORT int capisim_command(const char* line, char* reply, size_t size)
{
    // A null line runs as an empty command.
    std::string out = RunCommand(line ? line : "");
    if (reply && size) {
        // The reply is cut to size - 1 characters and always terminated.
        size_t n = std::min(out.size(), size - 1);
        memcpy(reply, out.data(), n);
        reply[n] = 0;
    }
    // Returns 1 when the last line of the reply starts with OK.
    size_t last = out.rfind('\n');
    std::string tail = last == std::string::npos ? out : out.substr(last + 1);
    return tail.rfind("OK", 0) == 0 ? 1 : 0;
}
