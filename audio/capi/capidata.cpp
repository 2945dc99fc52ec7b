// B-channel data of the ISDN adapter: received blocks to the server, blocks and whole
// files to the line through the window of seven unconfirmed DATA_B3 blocks, the
// sender thread per playing connection, the loopback relay, DTMF and the gains.
#define ORVA_AUDIO_ADAPTER_IMPLEMENTATION
#include "audioformat.h"
#include "capicalls.h"
#include "capilog.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint32_t kLineType = 0x0408;   // bit-reversed A-law, 8 kHz
constexpr uint32_t kLinearType = 0x0108; // 16-bit linear, 8 kHz
constexpr uint32_t kLateMs = 250;
constexpr uint32_t kSlowCallbackMs = 64;
constexpr int32_t kSendRefill = 4;     // free window slots that wake a waiting sender

uint32_t MsNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
}

// The sender thread running on this thread (0 elsewhere): a stop requested from inside
// one of its own callbacks must not wait for itself.
thread_local uint64_t t_sender = 0;

struct SenderArg {
    int index;
    uint64_t id; // written under the send lock before the thread reads it
    uint32_t go; // futex word: set once the starter has reported the queue's level
};

CapiConnection* InUse(int32_t connection)
{
    CapiConnection* c = ConnectionAt(connection);
    return c && AtomicLoad(c->state) != CAPI_STATE_IDLE && AtomicLoad(c->publicState) != AUDIO_STATE_IDLE ? c : nullptr;
}

// Sending qualifies: B3 link up and no clearing under way.
bool CanSend(const CapiConnection* c)
{
    return AtomicLoad(c->state) == CAPI_STATE_CONNECT_B3_ACTIVE && !ConnFlag(c, CONNF_CLEARING | CONNF_B3_CLOSING);
}

int16_t Clamp16(int32_t v) { return (int16_t)std::clamp<int32_t>(v, -32768, 32767); }

// ---- send buffers and the prompt cache -------------------------------------------------------------------
// A connection's send buffer carries a reference count in front of its bytes: a whole
// prompt from the cache is played from the cache's own copy, and the last holder frees it.
struct SendBufferHead {
    std::atomic<int32_t> refs;
};
constexpr size_t kSendHead = 16;
static_assert(sizeof(SendBufferHead) <= kSendHead);

uint8_t* SendBufferNew(size_t length)
{
    void* p = malloc(kSendHead + std::max<size_t>(length, 1));
    if (!p) return nullptr;
    new (p) SendBufferHead{1};
    return (uint8_t*)p + kSendHead;
}

SendBufferHead* SendBufferHeadOf(uint8_t* bytes) { return (SendBufferHead*)(bytes - kSendHead); }

uint8_t* SendBufferShare(uint8_t* bytes)
{
    SendBufferHeadOf(bytes)->refs.fetch_add(1);
    return bytes;
}

void SendBufferRelease(uint8_t* bytes)
{
    if (bytes && SendBufferHeadOf(bytes)->refs.fetch_sub(1) == 1) free(bytes - kSendHead);
}

struct SendBufferDrop {
    void operator()(uint8_t* p) const { SendBufferRelease(p); }
};
using SendBufferPtr = std::unique_ptr<uint8_t, SendBufferDrop>;

// Every call plays the same few prompts: reading and converting a file again for each
// call cost more than anything else of its start. A prompt is kept in the line format as
// long as the file is the same one unchanged (device, inode, size, modification and
// change times; the change time moves with every write, whatever the modification time
// is set to). A file modified in the last seconds is not kept, so a write in progress or
// within one tick of the file system's clock is never mistaken for the same file.
struct PromptKey {
    std::string path;
    uint32_t type;
    bool asIs;
    int32_t gain; // the send volume the samples were scaled with
    bool operator<(const PromptKey& o) const
    {
        return std::tie(path, type, asIs, gain) < std::tie(o.path, o.type, o.asIs, o.gain);
    }
};

struct PromptEntry {
    struct stat st; // the file whose bytes these are
    uint8_t* bytes; // a send buffer holding one reference of the cache
    uint32_t length;
    uint64_t used;
};

constexpr size_t kPromptCacheBytes = 32u << 20;
constexpr size_t kPromptMaxBytes = 4u << 20;
constexpr time_t kPromptSettledSeconds = 2;

// A prompt being read and converted for the first time: calls that want the same file
// meanwhile wait for this one's result instead of converting it again themselves.
struct PromptLoad {
    struct stat st;     // the file as the loader found it
    bool done = false;
    int32_t error = 0;  // the loader's failure, shared by its waiters
    uint8_t* bytes = nullptr; // a send buffer holding one reference of the load
    uint32_t length = 0;
    std::condition_variable finished;
    ~PromptLoad();
};

std::mutex g_promptLock;
std::map<PromptKey, PromptEntry> g_prompts;
std::map<PromptKey, std::shared_ptr<PromptLoad>> g_promptLoads;
size_t g_promptBytes = 0;
uint64_t g_promptUse = 0;
std::atomic<uint64_t> g_promptReads{0}; // prompt files read and converted, for the tests

PromptLoad::~PromptLoad() { SendBufferRelease(bytes); }

bool SameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
           SameTime(a.st_ctim, b.st_ctim);
}

void PromptDropLocked(std::map<PromptKey, PromptEntry>::iterator it)
{
    g_promptBytes -= it->second.length;
    SendBufferRelease(it->second.bytes);
    g_prompts.erase(it);
}

// The kept bytes of the file, with a reference for the caller, or nullptr. Caller holds
// the prompt lock.
uint8_t* PromptCacheGetLocked(const PromptKey& key, const struct stat& st, uint32_t* length)
{
    auto it = g_prompts.find(key);
    if (it == g_prompts.end()) return nullptr;
    if (!SameFile(it->second.st, st)) {
        PromptDropLocked(it);
        return nullptr;
    }
    it->second.used = ++g_promptUse;
    *length = it->second.length;
    return SendBufferShare(it->second.bytes);
}

// Caller holds the prompt lock.
void PromptCachePutLocked(const PromptKey& key, const struct stat& st, uint8_t* bytes, uint32_t length)
{
    if (!bytes || length == 0 || length > kPromptMaxBytes) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_mtim.tv_sec < kPromptSettledSeconds) return;
    auto old = g_prompts.find(key);
    if (old != g_prompts.end()) PromptDropLocked(old);
    while (!g_prompts.empty() && g_promptBytes + length > kPromptCacheBytes) {
        auto oldest = g_prompts.begin();
        for (auto it = g_prompts.begin(); it != g_prompts.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        PromptDropLocked(oldest);
    }
    g_prompts[key] = PromptEntry{st, SendBufferShare(bytes), length, ++g_promptUse};
    g_promptBytes += length;
}

// Samples to the line at a send volume in percent.
void LinearToAlawAt(int32_t volume, const int16_t* samples, uint8_t* target, int count)
{
    const uint8_t* table = AudioEncodeTable(AudioAlawReversed);
    int32_t gain = volume * 256 / 100;
    for (int i = 0; i < count; ++i) target[i] = table[(uint16_t)Clamp16((samples[i] * gain) >> 8)];
}

// Reads the prompt file and converts it to the line format. *whole is set when what was
// read is the whole file as it was when opened (*st), so it may be kept.
int32_t PromptRead(const PromptKey& key, SendBufferPtr* out, uint32_t* length, struct stat* st, bool* whole)
{
    g_promptReads.fetch_add(1);
    *whole = false;
    // Read straight into a buffer of the file's size, converted into the buffer the
    // sender will play when nothing is queued: on a fresh thread every page touched
    // first costs a fault.
    int fd = open(key.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return AUDIO_ERR_FILE;
    bool known = fstat(fd, st) == 0 && S_ISREG(st->st_mode);
    size_t capacity = known && st->st_size > 0 ? (size_t)st->st_size + 1 : 4096;
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[capacity]);
    size_t used = 0;
    bool readError = !raw;
    while (raw) {
        if (used == capacity) { // the file grew while it was read
            std::unique_ptr<uint8_t[]> more(new (std::nothrow) uint8_t[capacity * 2]);
            if (!more) {
                readError = true;
                break;
            }
            memcpy(more.get(), raw.get(), used);
            raw = std::move(more);
            capacity *= 2;
        }
        ssize_t got = read(fd, raw.get() + used, capacity - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) readError = true;
        if (got <= 0) break;
        used += (size_t)got;
    }
    close(fd);
    if (readError) return AUDIO_ERR_FILE;
    if (used > 0xFFFFFFF0u) return AUDIO_ERR_MEMORY;
    *length = key.asIs ? (uint32_t)used : AudioBytesToSamples(key.type, (uint32_t)used);
    out->reset(*length ? SendBufferNew(*length) : nullptr);
    if (*length && !*out) return AUDIO_ERR_MEMORY;
    if (key.asIs) {
        if (*length) memcpy(out->get(), raw.get(), *length);
    } else if (key.type == kLinearType) {
        // In pieces through an aligned buffer.
        int16_t pcm[2048];
        for (uint32_t done = 0; done < *length;) {
            uint32_t n = std::min<uint32_t>(*length - done, 2048);
            memcpy(pcm, raw.get() + (size_t)done * 2, (size_t)n * 2);
            LinearToAlawAt(key.gain, pcm, out->get() + done, (int)n);
            done += n;
        }
    } else if (*length && !AudioFormatConvert(out->get(), kLineType, raw.get(), key.type, (int)*length)) {
        // Not at 8 kHz or not an encoding we read: queuing it would play noise.
        return AUDIO_ERR_PARAM;
    }
    *whole = known && used == (size_t)st->st_size;
    return 0;
}

// The prompt's bytes in the line format: kept from an earlier call, the result of a
// reading that another call has under way for the same file, or read now.
int32_t PromptBytes(const PromptKey& key, SendBufferPtr* out, uint32_t* length)
{
    struct stat st;
    std::shared_ptr<PromptLoad> load;
    if (stat(key.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::unique_lock<std::mutex> guard(g_promptLock);
        if (uint8_t* kept = PromptCacheGetLocked(key, st, length)) {
            out->reset(kept);
            return 0;
        }
        auto it = g_promptLoads.find(key);
        if (it != g_promptLoads.end() && SameFile(it->second->st, st)) {
            std::shared_ptr<PromptLoad> other = it->second;
            other->finished.wait(guard, [&] { return other->done; });
            if (other->error) return other->error;
            *length = other->length;
            out->reset(other->bytes ? SendBufferShare(other->bytes) : nullptr);
            return 0;
        }
        // A reading of an older version of the file may still run: this one reads alone.
        if (it == g_promptLoads.end()) {
            load = std::make_shared<PromptLoad>();
            load->st = st;
            g_promptLoads[key] = load;
        }
    }
    struct stat readSt;
    bool whole = false;
    int32_t r = PromptRead(key, out, length, &readSt, &whole);
    if (load) {
        std::lock_guard<std::mutex> guard(g_promptLock);
        if (r == 0 && whole) PromptCachePutLocked(key, readSt, out->get(), *length);
        load->error = r;
        load->bytes = r == 0 && *out ? SendBufferShare(out->get()) : nullptr;
        load->length = r == 0 ? *length : 0;
        load->done = true;
        auto it = g_promptLoads.find(key);
        if (it != g_promptLoads.end() && it->second == load) g_promptLoads.erase(it);
        load->finished.notify_all();
    }
    return r;
}

// Caller holds the send lock.
void ResetLocked(CapiConnection* c)
{
    SendBufferRelease(c->sendBuffer);
    c->sendBuffer = nullptr;
    AtomicStore(c->sendLength, 0u);
    c->sendPosition = 0;
    c->lastSendMs = 0;
}

// Ends a sender: what is still queued goes on without a break (the hand-over that an
// AudioSendFile appending at this moment relies on), otherwise the thread lets go of the
// record. 1 when the sender has to go on. Caller holds the send lock.
bool SenderLetGo(CapiConnection* c, uint64_t me)
{
    if (AtomicLoad(c->senderThread) != me) return false;
    if (g_capi.running && CanSend(c) && c->sendBuffer && c->sendPosition < c->sendLength) return true;
    AtomicStore(c->senderThread, (uint64_t)0);
    return false;
}

// A new sender's first report waits for the level report of the AudioSendFile that
// started it, so the server sees the levels in order; its first block is out by then.
void AfterStarterReport(uint32_t* go)
{
    while (!std::atomic_ref<uint32_t>(*go).load()) WordWait(go, 0, 1000);
}

void SendFileLoop(void* p)
{
    // The start record is freed once the starter has reported (it writes the go word
    // last), on every way out.
    struct Start {
        SenderArg* arg;
        void Reported()
        {
            if (!arg) return;
            AfterStarterReport(&arg->go);
            delete arg;
            arg = nullptr;
        }
        ~Start() { Reported(); }
    } start{(SenderArg*)p};
    int index = start.arg->index;
    CapiConnection* c = ConnectionAt(index);
    if (!c || !MUTEX_ENTER(&c->sendLock)) return;
    uint64_t me = start.arg->id; // AudioSendFile stored it before it let go of the lock
    MUTEX_LEAVE(&c->sendLock);
    t_sender = me;
    // The thread comes from a pool and runs other work after this sender.
    struct SenderEnd {
        ~SenderEnd() { t_sender = 0; }
    } senderEnd;
    // The line must be kept fed: raise this thread's priority where the system lets us.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), -10);

    const uint32_t blockSize = c->speechType == SPEECH_VOICE ? 512 : CAPI_DATA_MAX;
    uint8_t block[CAPI_DATA_MAX];
    uint32_t lastAttempt = 0;
    bool silent = false, released = false;
    while (g_capi.running) {
        // 2.1 whether to go on, and the next block, under the send lock
        int end = 0; // 1 reset and report, 2 report only
        uint32_t remaining = 0, n = 0;
        if (!MUTEX_ENTER(&c->sendLock)) break;
        if (AtomicLoad(c->senderThread) != me) {
            // Forgotten by a stop that gave up waiting; a newer sender may own the queue.
            MUTEX_LEAVE(&c->sendLock);
            silent = true;
            break;
        }
        if (AtomicLoad(c->state) != CAPI_STATE_CONNECT_B3_ACTIVE) end = 1;
        else if (!c->sendBuffer || c->sendLength == 0) end = 2;
        else if (c->sendPosition >= c->sendLength || ConnFlag(c, CONNF_CLEARING)) end = 1;
        if (end) {
            if (end == 1) ResetLocked(c);
            ConnFlagsClear(c, CONNF_SEND_TAIL);
            MUTEX_LEAVE(&c->sendLock);
            // Reported while this sender still holds the record: a stop waits for it, so
            // the events can never reach a later call that reuses the handle.
            start.Reported();
            AudioInvokeCallback(index, AUDIOCB_SENDFILE_LEVEL, 0, 0, nullptr);
            AudioInvokeCallback(index, AUDIOCB_SENDFILE_END, 0, 0, nullptr);
            if (!MUTEX_ENTER(&c->sendLock)) break;
            bool goOn = SenderLetGo(c, me);
            released = !goOn;
            MUTEX_LEAVE(&c->sendLock);
            if (goOn) continue;
            break;
        }
        remaining = c->sendLength - c->sendPosition;
        n = std::min(blockSize, remaining);
        memcpy(block, c->sendBuffer + c->sendPosition, n);
        c->sendPosition += n;
        // The queue's last blocks keep the window full, so the line holds as much as it
        // can when the queue's end is reported and the next prompt is queued.
        if (remaining - n < (uint32_t)kSendRefill * blockSize) ConnFlagsSet(c, CONNF_SEND_TAIL);
        else ConnFlagsClear(c, CONNF_SEND_TAIL);
        MUTEX_LEAVE(&c->sendLock);
        // 2.4 sent, or woken by what can change the answer: a confirmation that frees a
        // slot, the end of the link, a stop, the adapter's close. The block goes out
        // before its level is reported (below): the report waits for the callback
        // lock, and the line must not wait for it, least of all at a prompt's start.
        int32_t r;
        bool requeue = false;
        for (;;) {
            uint32_t now = MsNow();
            if (lastAttempt && now - lastAttempt > kLateMs)
                CapiLog(2, index, "AudioSendData late %u ms", now - lastAttempt - kLateMs);
            lastAttempt = now;
            uint32_t seq = RecordWakeSeq(c);
            r = SendDataBlock(index, block, (int32_t)n, kLineType);
            if (r <= 0) break;
            if (!g_capi.running) return; // adapter closed: no events any more
            if (AtomicLoad(c->senderThread) != me) {
                silent = true;
                break;
            }
            if (!CanSend(c) || !c->sendBuffer || AtomicLoad(c->sendLength) == 0) {
                requeue = true;
                break;
            }
            // A full window waits for its confirmation; a driver's refusal is tried again
            // after 10 ms.
            RecordWait(c, seq, r == CAPI_INFO_QUEUE_FULL ? 1000 : 10);
        }
        if (silent) break;
        if (requeue) continue;
        // 2.5
        uint32_t now = MsNow();
        if (c->lastSendMs && now - c->lastSendMs > kLateMs) {
            uint32_t late = now - c->lastSendMs - kLateMs;
            c->lateBlocks++;
            c->totalLateMs += late;
            c->maxLateMs = std::max(c->maxLateMs, late);
            CapiLog(2, index, "buffer late %u ms", late);
        }
        c->lastSendMs = now;
        c->blocksSent++;
        // 2.3
        start.Reported();
        AudioInvokeCallback(index, AUDIOCB_SENDFILE_LEVEL, 0, (int32_t)remaining, nullptr);
    }
    if (!g_capi.running) return;
    CapiLog(1, index, "end of sendfile loop");
    if (!silent && !released && MUTEX_ENTER(&c->sendLock)) {
        if (AtomicLoad(c->senderThread) == me) AtomicStore(c->senderThread, (uint64_t)0);
        MUTEX_LEAVE(&c->sendLock);
    }
    // A stop waiting for this sender goes on now.
    RecordWake(c);
}

} // namespace

// Test seam: what the tests cannot see from outside. 0: prompt files read and converted;
// 1: ends of the message thread's wait for the driver.
extern "C" AUDIO_EXPORT uint64_t CapiTestCount(int what)
{
    return what == 0 ? g_promptReads.load() : what == 1 ? MessageThreadWakeups() : 0;
}

void PromptCacheClear()
{
    std::lock_guard<std::mutex> guard(g_promptLock);
    while (!g_prompts.empty()) PromptDropLocked(g_prompts.begin());
}

// ---- conversion ---------------------------------------------------------------------------------
void AlawToLinear(int conn, const uint8_t* line, int16_t* target, int count)
{
    CapiConnection* c = ConnectionAt(conn);
    const int16_t* table = AudioDecodeTable(AudioAlawReversed);
    int32_t gain = (c ? AtomicLoad(c->params[AUDIOPARAM_RX_VOLUME]) : 100) * 256 / 100;
    // Limited rather than cut to 16 bits: a wrapped sample would be a loud click.
    for (int i = 0; i < count; ++i) target[i] = Clamp16((table[line[i]] * gain) >> 8);
}

void LinearToAlaw(int conn, const int16_t* samples, uint8_t* target, int count)
{
    CapiConnection* c = ConnectionAt(conn);
    LinearToAlawAt(c ? AtomicLoad(c->params[AUDIOPARAM_TX_VOLUME]) : 100, samples, target, count);
}

// ---- received data -------------------------------------------------------------------------------
void HandleDataB3Ind(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t ncci = CrDword(&r);
    uint32_t d32 = CrDword(&r);
    uint16_t length = CrWord(&r);
    uint16_t handle = CrWord(&r);
    CrWord(&r); // flags
    if (r.bad) {
        CapiLog(1, -1, "DATA_B3_IND: message cut short");
        return;
    }
    uint64_t d64 = 0;
    if (r.length - r.pos >= 8) d64 = CrQword(&r);
    const uint8_t* data = (const uint8_t*)(uintptr_t)(d64 ? d64 : d32);
    int conn = FindConnection(ncci);
    CapiConnection* c = ConnectionAt(conn);
    CapiLog(2, conn, "%04x DATA_B3_IND (handle=%d size=%d)", ncci, handle, length);
    if (!c) {
        CapiLog(1, -1, "DATA_B3_IND for nonexisting NCCI (%08x)", ncci);
        ReplyDataB3IndMsg(h->number, ncci, handle); // the driver's buffer goes back regardless
        return;
    }
    c->blocksReceived++;
    bool answered = false;
    if (length > CAPI_DATA_MAX) length = CAPI_DATA_MAX; // the registration allows no more
    CapiConnection* partner = ConnectionAt(AtomicLoad(c->loopbackPartner));
    if (partner && AtomicLoad(partner->state) == CAPI_STATE_CONNECT_B3_ACTIVE) {
        MakeDataB3Req(AtomicLoad(c->loopbackPartner), data, length);
    } else if (data || length == 0) {
        uint8_t* ring = c->recvRing[c->recvIndex];
        if (c->speechType == SPEECH_VOICE) AlawToLinear(conn, data, (int16_t*)ring, length);
        else if (length) memcpy(ring, data, length);
        // The block is ours now: the driver gets its buffer back before the server's
        // slower work for the block, so the line never waits for the server.
        ReplyDataB3IndMsg(h->number, ncci, handle);
        answered = true;
        CapiLog(2, conn, "send callback AUDIOCB_DATA");
        uint32_t start = MsNow();
        AudioInvokeCallback(conn, AUDIOCB_DATA, (int32_t)kLinearType, length, ring);
        CapiLog(3, conn, "return from callback AUDIOCB_DATA");
        if (MsNow() - start > kSlowCallbackMs) CapiLog(2, conn, "WARNING: callback duration > 64ms");
        c->recvIndex = (c->recvIndex + 1) % CAPI_RECV_BLOCKS;
    }
    if (!answered) ReplyDataB3IndMsg(h->number, ncci, handle);
}

void HandleDataB3Conf(const uint8_t* msg, const CapiHeader*)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t ncci = CrDword(&r);
    uint16_t handle = CrWord(&r);
    uint16_t info = CrWord(&r);
    if (r.bad) return;
    int conn = FindConnection(ncci);
    CapiConnection* c = ConnectionAt(conn);
    if (!c) {
        CapiLog(1, -1, "DATA_B3_CONF for nonexisting NCCI (%08x)", ncci);
        return;
    }
    if (info < 0x2001) CapiLog(2, conn, "%04x DATA_B3_CONF (handle %04x, info %04x) %s", ncci, handle, info, CapiInfoText(info));
    else CapiLog(1, conn, "%04x DATA_B3_CONF (info %04x) %s", ncci, info, CapiInfoText(info));
    if (!SendSlotFreeChecked(c, handle)) CapiLog(1, conn, "DATA_B3_CONF for nonexisting handle (%d)", handle);
    // A sender waiting for room in the window is woken once it can send several blocks:
    // the line still holds three (192 ms of voice), and a wake-up per block cost as much
    // as the block's own work.
    else if (AtomicLoad(c->unconfirmed) <= CAPI_SEND_WINDOW - (ConnFlag(c, CONNF_SEND_TAIL) ? 1 : kSendRefill))
        RecordWake(c);
}

// ---- sending blocks ---------------------------------------------------------------------------------
int32_t SendDataBlock(int conn, const void* data, int32_t count, uint32_t audioType)
{
    CapiConnection* c = InUse(conn);
    if (!c) return AUDIO_ERR_PARAM;
    if (!CanSend(c)) return AUDIO_ERR_STATE;
    CapiConnection* partner = ConnectionAt(AtomicLoad(c->loopbackPartner));
    if (partner && AtomicLoad(partner->state) == CAPI_STATE_CONNECT_B3_ACTIVE) return AUDIO_ERR_STATE;
    if (count < 0 || count > AUDIO_SENDDATA_MAX) return AUDIO_ERR_PARAM;
    if (!data && count > 0) return AUDIO_ERR_POINTER;
    uint8_t converted[CAPI_DATA_MAX];
    const void* out = data;
    if (c->speechType == SPEECH_VOICE) {
        if ((audioType & 0xFFFF) != kLineType) {
            // A type that cannot be converted would go out as noise: refuse it.
            if (!AudioFormatConvert(converted, kLineType, data, audioType & 0xFFFF, count)) return AUDIO_ERR_PARAM;
            out = converted;
        }
    } else if (c->speechType != SPEECH_DATA && c->speechType != SPEECH_FAX) {
        return AUDIO_ERR_STATE;
    }
    int32_t r = MakeDataB3Req(conn, out, (size_t)count);
    CapiLog(2, conn, "-> SendData (%04x)", (unsigned)r);
    return r;
}

int32_t AudioSendData(int32_t connection, const void* data, int32_t count, uint32_t audioType)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    return SendDataBlock(connection, data, count, audioType);
}

// ---- send files ----------------------------------------------------------------------------------------
void SendFileReset(int index)
{
    CapiConnection* c = ConnectionAt(index);
    if (!c || !MUTEX_ENTER(&c->sendLock)) return;
    ResetLocked(c);
    MUTEX_LEAVE(&c->sendLock);
}

// The sender, woken, notices the empty queue, reports its end and clears its handle;
// its events need the callback lock, so a holder of that lock does not wait for them.
static void WaitForSenderEnd(CapiConnection* c, uint64_t id)
{
    uint32_t begun = MsNow();
    while (!CallbackLockHeld()) {
        uint32_t seq = RecordWakeSeq(c);
        uint32_t waited = MsNow() - begun;
        if (AtomicLoad(c->senderThread) != id || !CapiThreadRunning(id) || waited >= 1000) break;
        RecordWait(c, seq, 1000 - waited);
    }
    if (MUTEX_ENTER(&c->sendLock)) {
        if (AtomicLoad(c->senderThread) == id) AtomicStore(c->senderThread, (uint64_t)0);
        MUTEX_LEAVE(&c->sendLock);
    }
}

// Empties the queue and wakes the sender; the sender's id when one must still end.
static uint64_t StopSending(int index, CapiConnection* c)
{
    if (AtomicLoad(c->sendLength) > c->sendPosition) CapiLog(1, index, "-> AudioSendFile(STOP)");
    SendFileReset(index);
    uint64_t id = AtomicLoad(c->senderThread);
    if (!id || id == t_sender) return 0;
    RecordWake(c);
    return id;
}

void SendFileStop(int index)
{
    CapiConnection* c = ConnectionAt(index);
    if (!c) return;
    AtomicStore(c->stoppedSender, (uint64_t)0);
    if (uint64_t id = StopSending(index, c)) WaitForSenderEnd(c, id);
}

void SendFileStopSoon(int index)
{
    CapiConnection* c = ConnectionAt(index);
    if (!c) return;
    AtomicStore(c->stoppedSender, StopSending(index, c));
}

void SendFileStopped(int index)
{
    CapiConnection* c = ConnectionAt(index);
    if (!c) return;
    uint64_t id = std::atomic_ref<uint64_t>(c->stoppedSender).exchange(0);
    if (id && AtomicLoad(c->senderThread) == id) WaitForSenderEnd(c, id);
}

int32_t AudioSendFile(int32_t connection, const char* path, uint32_t audioType)
{
    CapiLoadOnce();
    // 1.
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    CapiConnection* c = InUse(connection);
    if (!c) return AUDIO_ERR_PARAM;
    if (!CanSend(c)) return AUDIO_ERR_STATE;
    // 2.
    if (!path) {
        SendFileStop(connection);
        return 0;
    }
    // 3.
    if (StrInvalid(path, AUDIO_PATH_MAX_SEND + 1)) return AUDIO_ERR_POINTER;
    CapiLog(1, connection, "-> AudioSendFile('%s')", path);
    // 5. the new bytes in the line format, kept from an earlier call or read now
    uint32_t type = audioType & 0xFFFF;
    bool asIs = c->speechType != SPEECH_VOICE || type == kLineType;
    PromptKey key{path, type, asIs, !asIs && type == kLinearType ? AtomicLoad(c->params[AUDIOPARAM_TX_VOLUME]) : 0};
    SendBufferPtr add;
    uint32_t addLength = 0;
    if (int32_t r = PromptBytes(key, &add, &addLength)) return r;
    // 7. (first half) a new sender waits until DTMF listening is confirmed
    if (!AtomicLoad(c->senderThread)) {
        uint32_t begun = MsNow();
        for (;;) {
            uint32_t seq = RecordWakeSeq(c);
            uint32_t waited = MsNow() - begun;
            if (!ConnFlag(c, CONNF_DTMF_REQUESTED) || waited >= 1000) break;
            RecordWait(c, seq, 1000 - waited);
        }
    }
    // 4. and 6. under the send lock: what is still unsent, then the new bytes
    if (!MUTEX_ENTER(&c->sendLock)) return AUDIO_ERR_RESOURCE;
    // The call may have ended while the file was read: nothing is queued for a record
    // that is being cleared.
    if (!CanSend(c) || AtomicLoad(c->publicState) == AUDIO_STATE_IDLE) {
        MUTEX_LEAVE(&c->sendLock);
        return AUDIO_ERR_STATE;
    }
    uint32_t unsent = c->sendBuffer && c->sendLength > c->sendPosition ? c->sendLength - c->sendPosition : 0;
    size_t total = (size_t)unsent + addLength;
    if (total > 0xFFFFFFF0u) {
        MUTEX_LEAVE(&c->sendLock);
        SendFileStop(connection);
        return AUDIO_ERR_MEMORY;
    }
    // Nothing left to play: the new bytes become the buffer as they are.
    uint8_t* buffer = unsent == 0 ? add.release() : SendBufferNew(total);
    if (total && !buffer) {
        MUTEX_LEAVE(&c->sendLock);
        SendFileStop(connection);
        return AUDIO_ERR_MEMORY;
    }
    if (unsent) {
        memcpy(buffer, c->sendBuffer + c->sendPosition, unsent);
        if (addLength) memcpy(buffer + unsent, add.get(), addLength);
    }
    SendBufferRelease(c->sendBuffer);
    c->sendBuffer = buffer;
    c->sendPosition = 0;
    AtomicStore(c->sendLength, (uint32_t)total);
    // 7. the sender: started here under the lock, so a sender ending now cannot strand data
    SenderArg* started = nullptr;
    if (!AtomicLoad(c->senderThread)) {
        SenderArg* arg = new SenderArg{connection, 0, 0};
        uint64_t id = CapiThreadStart("sendfileloop", SendFileLoop, arg);
        if (!id) {
            delete arg;
            MUTEX_LEAVE(&c->sendLock);
            CapiLog(1, connection, "start of sendfileloop failed");
            SendFileStop(connection);
            return AUDIO_ERR_RESOURCE;
        }
        arg->id = id;
        AtomicStore(c->senderThread, id);
        started = arg;
    }
    uint32_t level = c->sendLength - c->sendPosition;
    MUTEX_LEAVE(&c->sendLock);
    // 8. A new sender plays meanwhile; its own reports wait for this one.
    AudioInvokeCallback(connection, AUDIOCB_SENDFILE_LEVEL, 0, (int32_t)level, nullptr);
    if (started) {
        // The sender frees its start record, which is not touched after this.
        std::atomic_ref<uint32_t>(started->go).store(1);
        WordWake(&started->go);
    }
    return 0;
}

// ---- DTMF ------------------------------------------------------------------------------------------------
void DtmfListenStart(int index)
{
    CapiConnection* c = ConnectionAt(index);
    if (!c) return;
    ConnFlagsSet(c, CONNF_DTMF_REQUESTED);
    ConnFlagsClear(c, CONNF_DTMF_ACTIVE);
    if (MakeFacilityReq(AtomicLoad(c->ncci), 1, 1, 0, nullptr) != 0) ConnFlagsClear(c, CONNF_DTMF_REQUESTED);
}

void HandleDtmfConf(int conn, uint16_t, const uint8_t* param, size_t length)
{
    CapiReader r;
    CrInit(&r, param, length);
    uint16_t info = CrWord(&r);
    CapiConnection* c = ConnectionAt(conn);
    if (c) {
        ConnFlagsClear(c, CONNF_DTMF_REQUESTED);
        if (info == 0) ConnFlagsSet(c, CONNF_DTMF_ACTIVE);
        RecordWake(c); // a first prompt waiting for the confirmation
    }
    CapiLog(1, conn, "<- FACILITY_CONF DTMF (info %04x) %s", info, CapiInfoText(info));
    LogStruct(conn, "DTMF", length, param);
}

void ReplyDtmfInd(const uint8_t* msg, const CapiHeader* h, uint32_t address, const uint8_t* param, size_t length)
{
    (void)msg;
    char digits[AUDIO_DTMF_MAX_EVENT + 1];
    size_t n = std::min<size_t>(length, AUDIO_DTMF_MAX_EVENT);
    if (n) memcpy(digits, param, n);
    digits[n] = 0;
    int conn = FindConnection(address);
    CapiLog(1, conn, "<- FACILITY_IND  DTMF (%s)", digits);
    if (conn < 0) {
        CapiLog(1, -1, "FACILITY_IND for nonexisting NCCI (%08x)", address);
    } else {
        CapiLog(1, conn, "send callback AUDIOCB_DTMF (%s)", digits);
        AudioInvokeCallback(conn, AUDIOCB_DTMF, 0, (int32_t)n, digits);
        CapiLog(3, conn, "return from callback AUDIOCB_DTMF");
    }
    ReplyFacilityIndMsg(h->number, address, 1, 0);
}

int32_t AudioSendDTMF(int32_t connection, const char* digits)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    CapiConnection* c = InUse(connection);
    if (!c) return AUDIO_ERR_PARAM;
    if (StrInvalid(digits, AUDIO_DTMF_MAX_SEND + 1)) return AUDIO_ERR_POINTER;
    uint32_t ncci = AtomicLoad(c->ncci);
    if (!ncci) return AUDIO_ERR_STATE;
    int ctrl = ConnectionController(c);
    if (ctrl < 1 || ctrl > g_capi.controllerCount || !(ControllerOptions(&g_capi.controllers[ctrl]) & CAPI_OPT_DTMF))
        return AUDIO_ERR_UNSUPPORTED;
    return MakeFacilityReq(ncci, 1, 3, 0, digits);
}
