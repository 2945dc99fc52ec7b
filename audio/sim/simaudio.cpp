// simaudio.oba: an audio adapter over a simulated telephone line. It keeps the
// adapter contract exactly (results, events, their order and serialisation) so the
// dialog engine runs end to end without a line; the far end is played by a test
// through the SimAudio* exports or through the control socket.
//
// One line thread runs a timed task queue: every event the adapter reports comes
// from it, one at a time, under the callback lock. Simulated times run time_scale
// times faster than the wall clock.
#define ORVA_AUDIO_ADAPTER_IMPLEMENTATION
#include "audioadapter.h"
#include "simaudio.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiocheck.h"
#include "audioformat.h"
#include "log.h"
#include "process.h"
#include "profile.h"
#include "simcontrol.h"
#include "timevalue.h"

ORVA_VERSION_NOTE(3, 0, 1, 0, 3, 0, 15, 0);

namespace {

using Clock = std::chrono::steady_clock;
const char* const kSection = "simaudio";
// Audio type in which voice on the simulated line is held. ToLine converts other types into it,
// and every AUDIOCB_DATA event passes it as the type of the block.
const uint32_t kLineType = 0x0108;  // what the simulated far end hears and says

// One number-table entry. FindRule picks it by the called number of an outgoing call, and
// OutgoingProgress acts on `action`, waits `ringMs` before connecting and, when `talkMs` is above
// 0, clears the call that long after the connect.
struct Rule {
  std::string pattern;
  std::string action;
  int ringMs;
  int talkMs;
};

// One slot per handle; the handle is the index into `conns`. Tasks capture index and serial, and
// Live drops them once the slot has been cleared (inUse 0) or reused (serial changed). A slot is
// reset by assigning Conn(), with serial and, on clearing, `sent` and `sentUnit` carried over.
struct Conn {
  int inUse = 0;
  // Allocate raises it by one on each reuse of the slot. ClearCall and the deflect/ignore path
  // keep it unchanged, so a stale task fails on inUse until the slot is allocated again.
  uint32_t serial = 0;
  int state = AUDIO_STATE_IDLE;
  // Set by AudioConnect; makes ClearCall report AUDIOCB_HANGUP even though the server never saw a
  // ring for this call.
  int outgoing = 0;
  int offered = 0;     // incoming call not yet accepted
  int rung = 0;        // the server has seen it
  // Set as soon as a hangup is scheduled. ConnectCall, RingTick, ReceiveTick and the request
  // functions then refuse or stop, and a second AudioHangup returns AUDIO_ERR_STATE.
  int clearing = 0;
  int accepted = 0;
  // A hold, retrieve or conference request is scheduled and not yet answered; a second one is
  // refused with AUDIO_ERR_STATE.
  int servicePending = 0;
  // Counted by ChannelsInUse like inUse, so a slot that is both in use and reserved takes two
  // channels. AudioConnect frees it when this connection is given as the near connection.
  int reserved = 0;    // a channel kept for a later outgoing call
  int conference = 0;
  // Handle of the call this one is interconnected with. ReceiveTick moves the far end's audio into
  // the partner's `sent` instead of delivering it, and AudioSendData is refused while it is set.
  int loopPartner = -1;
  int kind = SPEECH_VOICE;
  std::string calling, called, redirecting, info, faxId;
  // offerTime is the TimeNow value handed to the server in each ring. offerStart is the
  // steady-clock start that RingTick measures the offer timeout from.
  uint32_t offerTime = 0;
  Clock::time_point offerStart;
  int rings = 0;
  // Whatever the callback leaves in AudioCallInfo.serverWord during a ring is stored here and
  // handed back on the next ring of the same offer.
  int serverWord = 0;
  // Copied from wideParams by Allocate. AUDIOPARAM_SEND_PENDING counts AudioSendData blocks not
  // yet confirmed and limits them to SIMAUDIO_WINDOW.
  int32_t params[AUDIOPARAM_LAST + 1] = {};
  std::vector<uint8_t> sendQueue;  // line bytes still to play
  // Bytes of sendQueue already played. AudioGetState reports AUDIO_STATE_SENDING while this is
  // below the queue size.
  size_t sendPos = 0;
  // A SendTick chain is scheduled for this queue; AudioSendFile starts a new one only while this
  // is 0.
  int senderActive = 0;
  uint32_t sendGeneration = 0;     // a dropped queue ends the ticks of its sender
  // When the last AudioSendData block finishes playing. Each new block is confirmed one block time
  // after the previous one, not after the moment it was sent.
  Clock::time_point lineBusyUntil;
  // SendTick and AudioSendData stop appending once it holds 64 MiB. Loopback relay in ReceiveTick
  // appends without that check.
  std::vector<uint8_t> sent;       // everything the far end received
  int sentUnit = 2;                // bytes per unit of `sent`: 2 voice, 1 data and fax
  // Filled by SimAudioReceiveFile and SimAudioReceiveTone and drained from rxPos by ReceiveTick.
  // rxActive marks that a ReceiveTick chain is scheduled.
  std::vector<uint8_t> rx;         // what the far end says next
  size_t rxPos = 0;
  int rxActive = 0;
};

// A timed unit of line work. WorkerLoop runs `fn` without looking at conn or serial, so each
// lambda checks Live itself.
struct Task {
  int conn;
  uint32_t serial;
  std::function<void()> fn;
};

// --- module state ---------------------------------------------------------------
std::mutex stateLock;                 // connection table, tasks, settings
// Woken by Schedule, by AudioSendData and by AudioClose, so WorkerLoop re-reads the earliest due
// time or notices a generation change.
std::condition_variable taskSignal;
// Recursive, so a callback that calls back into the adapter on the same thread (AudioSendFile
// delivers a level event) can take it again. Timed, so Deliver and AudioClose give up after 30 s
// instead of blocking forever.
std::recursive_timed_mutex callbackLock;  // held around every callback
std::atomic<AudioInfoCallback> callback{nullptr};
std::atomic<int> isOpen{0};
std::atomic<int> debugLevel{0};
// Read by SimDuration whenever a task is scheduled; a change affects only tasks scheduled after
// it.
std::atomic<double> timeScale{1.0};
// Each AudioOpen starts a WorkerLoop bound to a new value, and AudioClose raises it again. The
// running loop exits at its next check, and one from an earlier open cannot keep running.
std::atomic<uint64_t> workerGeneration{0};
std::thread worker;
// Lets AudioClose see that it is called from inside a callback on the line thread, where joining
// would mean joining itself.
std::thread::id workerId;

std::vector<Conn> conns;
// Ordered by due time; tasks with equal keys stay in insertion order, because multimap emplace
// places them after existing equal keys.
std::multimap<Clock::time_point, Task> tasks;
std::vector<Rule> rules;
// Defaults copied into each new connection by Allocate. AudioSetParam with AUDIO_ADAPTER_ALL
// changes them for later connections only, and AudioOpen sets every entry again.
int32_t wideParams[AUDIOPARAM_LAST + 1] = {100, 100, 2048, 0, 0};
// Limit on inUse plus reserved slots across `conns`; AudioOpen keeps it between 1 and the number
// of connections.
int channels = 0;
int ringFirstMs = 3000, ringRepeatMs = 2500, offerTimeoutMs = 60000, noAnswerMs = 30000;
// Length of each receive and send step in simulated ms. At 20 ms a voice block is 160 samples, or
// 320 bytes.
int blockMs = 20;
// When a voice call has no queued far-end audio, ReceiveTick delivers silence blocks; profile
// idle_data "no" turns that off.
int idleData = 1;
// Set by SimAudioSetTimeScale, so AudioOpen does not replace that scale with the profile's
// time_scale.
int hasScaleOverride = 0;
std::string ownNumber;
// One-shot outcome per event code. A request reads it and resets it to 0, so a set value affects
// only the next matching request.
int32_t serviceResult[AUDIOCB_LAST + 1] = {};

std::mutex logLock;
std::condition_variable logSignal;
// Indexes stay stable until AudioOpen clears the log. At kLogMax lines SimLog stops storing, and
// SimAudioWaitLog cannot find later lines.
std::vector<std::string> eventLog;
const size_t kLogMax = 100000;

// --- helpers ----------------------------------------------------------------------
void SimLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into 512 bytes (longer lines are cut), stores the line, wakes SimAudioWaitLog waiters
// after releasing logLock, and echoes the line to the program log at debug level 1 or more.
void SimLog(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  {
    std::lock_guard<std::mutex> g(logLock);
    if (eventLog.size() < kLogMax) eventLog.emplace_back(buf);
  }
  logSignal.notify_all();
  if (debugLevel.load() > 0) LogPrintf("simaudio: %s", buf);
}

// Converts simulated ms into wall time at the current scale. For example, 20 ms at scale 4 becomes
// 5000 µs; a non-positive scale counts as 1.
Clock::duration SimDuration(long ms) {
  double scale = timeScale.load();
  if (scale <= 0) scale = 1;
  return std::chrono::microseconds((long long)((double)ms * 1000.0 / scale));
}

// Caller holds stateLock.
void Schedule(long simMs, int conn, uint32_t serial, std::function<void()> fn) {
  // The due time is fixed now, and the worker is woken because the new task may be earlier than
  // the one it is sleeping for.
  tasks.emplace(Clock::now() + SimDuration(simMs), Task{conn, serial, std::move(fn)});
  taskSignal.notify_all();
}

int ValidHandle(int32_t c) { return c >= 0 && c < (int32_t)conns.size(); }
// The check every task makes before touching its slot.
int Live(int c, uint32_t serial) { return ValidHandle(c) && conns[c].inUse && conns[c].serial == serial; }
int UnitBytes(const Conn& k) { return k.kind == SPEECH_VOICE ? 2 : 1; }
// At 8 kHz there are 8 units per ms, so 20 ms gives 320 bytes for voice and 160 bytes for data or
// fax.
long BlockBytes(const Conn& k) { return (long)blockMs * 8 * UnitBytes(k); }
// Inverse of BlockBytes, truncating. For example, 320 voice bytes are 160 samples, or 20 ms; fewer
// than 8 units give 0 ms.
long BytesMs(const Conn& k, size_t bytes) { return (long)(bytes / (size_t)UnitBytes(k)) / 8; }

int ChannelsInUse() {
  int used = 0;
  // A slot that is both in use and reserved adds 2.
  for (auto& k : conns) used += k.inUse + k.reserved;
  return used;
}

// Caller holds stateLock; -3 when no connection or channel is free.
int Allocate() {
  // The channel limit is checked before the slots, so a free slot does not help once all channels
  // are taken.
  if (ChannelsInUse() >= channels) return AUDIO_ERR_RESOURCE;
  for (size_t i = 0; i < conns.size(); i++) {
    Conn& k = conns[i];
    // A reserved slot is never handed out, even when it is not in use.
    if (k.inUse || k.reserved) continue;
    // The reset keeps only the raised serial, so every field of the earlier call, including
    // `sent`, starts empty.
    uint32_t serial = k.serial + 1;
    k = Conn();
    k.inUse = 1;
    k.serial = serial;
    memcpy(k.params, wideParams, sizeof k.params);
    // SEND_PENDING starts at 0 whatever value was set adapter-wide.
    k.params[AUDIOPARAM_SEND_PENDING] = 0;
    return (int)i;
  }
  return AUDIO_ERR_RESOURCE;
}

// Snapshot of a connection's strings taken under stateLock, so an event can be delivered after the
// lock is released. The pointers that Build puts in `ci` point into this object, so they are valid
// only while it lives.
struct CallInfoCopy {
  std::string calling, called, redirecting, info, faxId;
  char calledBuf[AUDIO_CALLED_BUFFER];
  // Fixed fax result; it is handed to the server only by Build(1), which ClearCall uses for fax
  // calls.
  AudioFaxResult fax = {14400, 0, 0, 0};
  AudioCallInfo ci = {};
  void From(const Conn& k) {
    calling = k.calling;
    called = k.called;
    redirecting = k.redirecting;
    info = k.info;
    faxId = k.faxId;
  }
  AudioCallInfo* Build(int withFax) {
    // `called` goes into a writable buffer of AUDIO_CALLED_BUFFER bytes, cut to fit. RingTick
    // reads the deflect target back from it after the callback.
    snprintf(calledBuf, sizeof calledBuf, "%s", called.c_str());
    ci = AudioCallInfo();
    ci.calling = calling.c_str();
    ci.called = calledBuf;
    ci.redirecting = redirecting.c_str();
    ci.info = info.c_str();
    ci.faxId = faxId.c_str();
    ci.faxResult = withFax ? &fax : nullptr;
    return &ci;
  }
};

// Delivers one event under the callback lock; 0 when nobody listens.
int32_t Deliver(int32_t conn, int32_t code, int32_t v1, int32_t v2, void* data) {
  // Waits up to 30 s for a callback running on another thread. When the lock is not obtained, the
  // event is dropped and 0 is returned, which RingTick takes as "accept".
  if (!callbackLock.try_lock_for(std::chrono::seconds(30))) {
    LogPrintf("error: simaudio: callback lock not obtained for event %d", code);
    return 0;
  }
  int32_t result = 0;
  AudioInfoCallback cb = callback.load();
  // Nothing is called once AudioClose has cleared isOpen, even for tasks still running. The
  // callback's return value is the result that RingTick uses as the answer.
  if (isOpen.load() && cb) result = cb(conn, code, v1, v2, data);
  callbackLock.unlock();
  return result;
}

void StartReceiver(int c);
void ClearCall(int c, uint32_t serial, int reason);

// Connected: report AUDIOCB_CALL and let the far end's audio flow.
void ConnectCall(int c, uint32_t serial) {
  CallInfoCopy info;
  int kind;
  {
    std::lock_guard<std::mutex> g(stateLock);
    // A call that was cleared or is being cleared never reports AUDIOCB_CALL.
    if (!Live(c, serial) || conns[c].clearing) return;
    Conn& k = conns[c];
    k.state = AUDIO_STATE_CONNECTED;
    k.offered = 0;
    // Marks the call as known to the server, so its later end is reported as AUDIOCB_HANGUP.
    k.rung = 1;
    kind = k.kind;
    // `sent` is read in units of the kind fixed at connect; a reconnect to another kind changes
    // the unit for the whole buffer.
    k.sentUnit = UnitBytes(k);
    info.From(k);
    StartReceiver(c);
  }
  SimLog("connect %d kind %d", c, kind);
  // Delivered after stateLock is released, so the callback can call the adapter.
  Deliver(c, AUDIOCB_CALL, kind, (int32_t)sizeof(AudioCallInfo), info.Build(0));
}

// Ends a call; reports AUDIOCB_HANGUP when the server knew of it.
void ClearCall(int c, uint32_t serial, int reason) {
  CallInfoCopy info;
  int report, fax;
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (!Live(c, serial)) return;
    Conn& k = conns[c];
    // An incoming offer that was cleared before its first ring is dropped without an event; an
    // outgoing call is always reported.
    report = k.rung || k.outgoing;
    fax = k.kind == SPEECH_FAX;
    info.From(k);
    // Unlinks the loopback partner so its ReceiveTick stops relaying into this freed slot.
    if (k.loopPartner >= 0 && ValidHandle(k.loopPartner)) conns[k.loopPartner].loopPartner = -1;
    // The handle is free before the server hears of the end, as on a real line.
    std::vector<uint8_t> sent = std::move(k.sent);
    uint32_t keepSerial = k.serial;
    int unit = k.sentUnit;
    // Slot reset keeping serial, `sent` and `sentUnit`, so SimAudioGetSent can still read what was
    // sent until Allocate reuses the slot; queued tasks for it fail Live.
    k = Conn();
    k.serial = keepSerial;
    k.sent = std::move(sent);
    k.sentUnit = unit;
  }
  if (report) {
    SimLog("hangup %d reason 0x%04x", c, reason);
    Deliver(c, AUDIOCB_HANGUP, 0, reason, info.Build(fax));
  } else {
    SimLog("drop %d", c);
  }
}

// --- far end audio ------------------------------------------------------------------
void ReceiveTick(int c, uint32_t serial) {
  std::vector<uint8_t> block;
  int kind, partner = -1;
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (!Live(c, serial)) return;
    Conn& k = conns[c];
    if (k.state != AUDIO_STATE_CONNECTED || k.clearing) {
      k.rxActive = 0;
      return;
    }
    kind = k.kind;
    size_t want = (size_t)BlockBytes(k);
    if (k.rxPos < k.rx.size()) {
      size_t n = std::min(want, k.rx.size() - k.rxPos);
      block.assign(k.rx.begin() + (long)k.rxPos, k.rx.begin() + (long)(k.rxPos + n));
      k.rxPos += n;
      if (k.rxPos >= k.rx.size()) {
        k.rx.clear();
        k.rxPos = 0;
      }
    } else if (idleData && kind == SPEECH_VOICE) {
      block.assign(want, 0);
    }
    // RX volume is a percentage applied to voice samples, with clipping. For example, at 150 a
    // sample of 20000 becomes 30000, and 30000 becomes 45000, clipped to 32767.
    if (!block.empty() && kind == SPEECH_VOICE && k.params[AUDIOPARAM_RX_VOLUME] != 100) {
      int gain = k.params[AUDIOPARAM_RX_VOLUME];
      for (size_t i = 0; i + 1 < block.size(); i += 2) {
        int s = (int16_t)(block[i] | (block[i + 1] << 8)) * gain / 100;
        s = s > 32767 ? 32767 : s < -32768 ? -32768 : s;
        block[i] = (uint8_t)(s & 0xFF);
        block[i + 1] = (uint8_t)((s >> 8) & 0xFF);
      }
    }
    partner = k.loopPartner;
    // Relayed audio does not reach the server; the block is emptied, so nothing is delivered for
    // this step.
    if (partner >= 0 && ValidHandle(partner) && !block.empty()) {
      // Loopback: the adapter relays it to the other call instead of the server.
      Conn& p = conns[partner];
      p.sent.insert(p.sent.end(), block.begin(), block.end());
      block.clear();
    }
    // Rescheduled while stateLock is held and before delivery, so the chain continues whatever the
    // callback does.
    Schedule(blockMs, c, serial, [c, serial] { ReceiveTick(c, serial); });
  }
  if (block.empty()) return;
  // The event count is in samples for voice and in bytes for data and fax.
  int32_t count = kind == SPEECH_VOICE ? (int32_t)(block.size() / 2) : (int32_t)block.size();
  Deliver(c, AUDIOCB_DATA, (int32_t)kLineType, count, block.data());
}

// Caller holds stateLock.
void StartReceiver(int c) {
  Conn& k = conns[c];
  if (k.rxActive) return;
  k.rxActive = 1;
  uint32_t serial = k.serial;
  Schedule(blockMs, c, serial, [c, serial] { ReceiveTick(c, serial); });
}

// --- send queue ------------------------------------------------------------------------
void SendTick(int c, uint32_t serial, uint32_t generation) {
  int32_t remaining;
  int ended = 0;
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (!Live(c, serial)) return;
    Conn& k = conns[c];
    // AudioSendFile(NULL), AudioReconnect and an interconnect raise sendGeneration, so an older
    // chain stops here without reporting an end.
    if (k.sendGeneration != generation) return;
    if (k.sendPos >= k.sendQueue.size()) {
      k.sendQueue.clear();
      k.sendPos = 0;
      k.senderActive = 0;
      ended = 1;
      remaining = 0;
    } else {
      size_t n = std::min((size_t)BlockBytes(k), k.sendQueue.size() - k.sendPos);
      if (k.sent.size() < (size_t)64 << 20)
        k.sent.insert(k.sent.end(), k.sendQueue.begin() + (long)k.sendPos,
                      k.sendQueue.begin() + (long)(k.sendPos + n));
      k.sendPos += n;
      remaining = (int32_t)(k.sendQueue.size() - k.sendPos);
      // The next step waits as long as this block takes to play, so the line rate does not depend
      // on blockMs.
      Schedule(BytesMs(k, n), c, serial,
               [c, serial, generation] { SendTick(c, serial, generation); });
    }
  }
  if (ended) {
    SimLog("sendfile-end %d", c);
    Deliver(c, AUDIOCB_SENDFILE_END, 0, 0, nullptr);
  } else {
    // The level reported is the number of queued line bytes not yet played.
    Deliver(c, AUDIOCB_SENDFILE_LEVEL, 0, remaining, nullptr);
  }
}

// Scales 16-bit samples in place by a percentage, clipping at the range.
void ApplyGain(std::vector<uint8_t>& pcm, int percent) {
  if (percent == 100) return;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    long s = (long)(int16_t)(pcm[i] | (pcm[i + 1] << 8)) * percent / 100;
    s = s > 32767 ? 32767 : s < -32768 ? -32768 : s;
    pcm[i] = (uint8_t)(s & 0xFF);
    pcm[i + 1] = (uint8_t)((s >> 8) & 0xFF);
  }
}

// Converts voice of the given type to the line's 16-bit form; 0 when it cannot.
int ToLine(const uint8_t* data, size_t bytes, uint32_t type, std::vector<uint8_t>& out) {
  int bps;
  if (!AudioSampleReader(type, &bps) || AudioTypeKhz(type) != AudioTypeKhz(kLineType)) return 0;
  size_t samples = bytes / (size_t)bps;
  out.assign(samples * 2, 0);
  return AudioFormatConvert(out.data(), kLineType, data, type, (int)samples);
}

// --- incoming calls -------------------------------------------------------------------
int SpeechCarried(int kind) { return kind >= SPEECH_VOICE && kind <= SPEECH_FAX; }

// One ring of an incoming offer. A negative answer rings again after ringRepeatMs. 0 accepts with
// the offered kind, and 1 to 5 accept as that kind when carried. RING_DEFLECT and RING_IGNORE
// forget the call. Any other value rejects it: RING_BUSY as busy, RING_REFUSED and RING_CALLBACK
// as normal clearing, others with the value itself as the reason.
void RingTick(int c, uint32_t serial) {
  CallInfoCopy info;
  int kind, rings, serverWord, giveUp = 0, rungBefore;
  uint32_t offerTime;
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (!Live(c, serial)) return;
    Conn& k = conns[c];
    if (!k.offered || k.clearing) return;
    // The timeout counts from the offer in scaled wall time, checked only when a ring is due. The
    // clearing is reported only if an earlier ring reached the server.
    if (Clock::now() - k.offerStart >= SimDuration(offerTimeoutMs)) giveUp = 1;
    rungBefore = k.rung;
    if (!giveUp) {
      k.rings++;
      k.rung = 1;
      k.state = AUDIO_STATE_RINGING;
    }
    kind = k.kind;
    rings = k.rings;
    serverWord = k.serverWord;
    offerTime = k.offerTime;
    info.From(k);
  }
  if (giveUp) {
    SimLog("caller gives up %d", c);
    ClearCall(c, serial, SIMAUDIO_REASON_NORMAL);
    return;
  }
  (void)rungBefore;
  AudioCallInfo* ci = info.Build(0);
  ci->offerTime = offerTime;
  ci->rings = rings;
  ci->serverWord = serverWord;
  int32_t answer = Deliver(c, AUDIOCB_RING, kind, (int32_t)sizeof(AudioCallInfo), ci);
  SimLog("ring %d answer %d", c, answer);

  // The slot is looked at again after the callback, which may have hung up or ended the call
  // meanwhile.
  std::unique_lock<std::mutex> g(stateLock);
  if (!Live(c, serial)) return;
  Conn& k = conns[c];
  k.serverWord = ci->serverWord;  // kept unchanged for the next ring of this offer
  if (!k.offered || k.clearing) return;  // hung up meanwhile; its own task reports it
  if (answer < 0) {
    Schedule(ringRepeatMs, c, serial, [c, serial] { RingTick(c, serial); });
    return;
  }
  if (answer <= 5) {
    int as = answer == 0 ? k.kind : answer;
    if (!SpeechCarried(as)) {
      g.unlock();
      SimLog("reject %d kind %d not carried", c, as);
      ClearCall(c, serial, SIMAUDIO_REASON_INCOMPATIBLE);
      return;
    }
    k.kind = as;
    k.offered = 0;
    k.accepted = 1;
    k.state = AUDIO_STATE_SETUP;
    // The answer becomes AUDIOCB_CALL 50 ms later; until then the state is AUDIO_STATE_SETUP.
    Schedule(50, c, serial, [c, serial] { ConnectCall(c, serial); });
    g.unlock();
    SimLog("accept %d kind %d", c, as);
    return;
  }
  if (answer == RING_DEFLECT || answer == RING_IGNORE) {
    // The adapter forgets the call at once and reports nothing more of it.
    std::string target(ci->called, strnlen(ci->called, AUDIO_CALLED_BUFFER - 1));
    uint32_t keep = k.serial;
    std::vector<uint8_t> sent = std::move(k.sent);
    // Same reset as in ClearCall, but without any event, and `sentUnit` goes back to its default.
    k = Conn();
    k.serial = keep;
    k.sent = std::move(sent);
    g.unlock();
    if (answer == RING_DEFLECT) SimLog("deflect %d to %s", c, target.c_str());
    else SimLog("ignore %d", c);
    return;
  }
  // Set before the lock is released, so AudioHangup and further rings leave this call alone while
  // it is cleared.
  k.clearing = 1;
  g.unlock();
  int reason = answer == RING_BUSY ? SIMAUDIO_REASON_BUSY
             : (answer == RING_REFUSED || answer == RING_CALLBACK) ? SIMAUDIO_REASON_NORMAL
                                                                   : answer;
  SimLog("reject %d value %d", c, answer);
  ClearCall(c, serial, reason);
}

// --- outgoing calls -------------------------------------------------------------------
Rule FindRule(const std::string& number) {
  const Rule* best = nullptr;
  size_t bestLen = 0;
  for (auto& r : rules) {
    if (r.pattern == number) return r;
    if (!r.pattern.empty() && r.pattern.back() == '*') {
      size_t n = r.pattern.size() - 1;
      if (number.compare(0, n, r.pattern, 0, n) == 0 && (!best || n >= bestLen)) {
        best = &r;
        bestLen = n;
      }
    }
  }
  if (best) return *best;
  return Rule{"", "answer", 1000, 0};
}

// Runs 200 ms after AudioConnect. Busy, reject and invalid clear the call at once with their
// reasons. Otherwise it reports one alerting AUDIOCB_RING (rings 1) and then clears after
// noAnswerMs, or connects after ringMs. An action outside the five, which ReadNumbers accepts,
// takes the answer path but leaves the state at SETUP until the connect.
void OutgoingProgress(int c, uint32_t serial) {
  CallInfoCopy info;
  Rule rule;
  int kind;
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (!Live(c, serial) || conns[c].clearing) return;
    Conn& k = conns[c];
    rule = FindRule(k.called);
    kind = k.kind;
    info.From(k);
    if (rule.action == "answer" || rule.action == "noanswer") k.state = AUDIO_STATE_RINGING;
  }
  if (rule.action == "busy") return ClearCall(c, serial, SIMAUDIO_REASON_BUSY);
  if (rule.action == "reject") return ClearCall(c, serial, SIMAUDIO_REASON_REJECTED);
  if (rule.action == "invalid") return ClearCall(c, serial, SIMAUDIO_REASON_UNALLOCATED);
  SimLog("alert %d", c);
  AudioCallInfo* ci = info.Build(0);
  ci->offerTime = TimeNow();
  ci->rings = 1;
  Deliver(c, AUDIOCB_RING, kind, (int32_t)sizeof(AudioCallInfo), ci);
  std::lock_guard<std::mutex> g(stateLock);
  if (!Live(c, serial)) return;
  if (rule.action == "noanswer") {
    Schedule(noAnswerMs, c, serial,
             [c, serial] { ClearCall(c, serial, SIMAUDIO_REASON_NO_ANSWER); });
    return;
  }
  int talk = rule.talkMs;
  // The talk timer starts only after ConnectCall, and only if the call is still live then.
  Schedule(rule.ringMs, c, serial, [c, serial, talk] {
    ConnectCall(c, serial);
    if (talk > 0) {
      std::lock_guard<std::mutex> g2(stateLock);
      if (Live(c, serial))
        Schedule(talk, c, serial, [c, serial] { ClearCall(c, serial, SIMAUDIO_REASON_NORMAL); });
    }
  });
}

// --- line thread ------------------------------------------------------------------------
void WorkerLoop(uint64_t generation) {
  std::unique_lock<std::mutex> g(stateLock);
  while (workerGeneration.load() == generation) {
    if (tasks.empty()) {
      taskSignal.wait_for(g, std::chrono::milliseconds(200));
      continue;
    }
    auto first = tasks.begin();
    // A copy: the task may be dropped while we wait without the lock.
    Clock::time_point due = first->first;
    if (due > Clock::now()) {
      taskSignal.wait_until(g, due);
      continue;
    }
    // The task leaves the map before the lock is released, so AudioClose's tasks.clear() cannot
    // remove the task that is running.
    Task t = std::move(first->second);
    tasks.erase(first);
    g.unlock();
    t.fn();
    g.lock();
  }
}

// Items are comma-separated as pattern=action[:ringMs[:talkMs]]. Ring and talk not given stay 1000
// and 0, so "3*=noanswer" gives pattern "3*", ring 1000 and talk 0. Items without '=' or with an
// empty pattern are skipped, and actions are not checked here.
void ReadNumbers(const char* text) {
  // "100=answer:2000:0, 200=busy, 3*=noanswer"
  std::string s(text ? text : "");
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string v) {
      size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
    };
    std::string pattern = trim(item.substr(0, eq));
    std::string rest = trim(item.substr(eq + 1));
    int ring = 1000, talk = 0;
    std::string action = rest;
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      action = rest.substr(0, colon);
      sscanf(rest.c_str() + colon + 1, "%d:%d", &ring, &talk);
    }
    if (!pattern.empty()) rules.push_back(Rule{pattern, action, ring, talk});
  }
}

// An empty value gives the fallback; text that is not a number gives atoi's 0, which the callers'
// range checks then handle.
int ProfileIntOr(const char* key, int fallback) {
  char buf[64];
  ProfileGetString(kSection, key, buf, sizeof buf);
  if (!buf[0]) return fallback;
  return atoi(buf);
}

// The five actions OutgoingProgress handles; NULL is not valid.
int ValidAction(const char* a) {
  static const char* const actions[] = {"answer", "busy", "noanswer", "reject", "invalid"};
  for (const char* x : actions)
    if (a && strcmp(a, x) == 0) return 1;
  return 0;
}

}  // namespace

// ===== adapter exports ====================================================================

extern "C" {

const char* GetInfo(int32_t* kind) {
  if (kind) *kind = MODULE_KIND_AUDIO;
  return "Audio Adapter Simulated Line";
}

int32_t AudioSetCallback(AudioInfoCallback cb) {
  // A non-NULL pointer must be code; NULL is accepted and stops all events.
  if (cb && !AudioPointerIsCode((const void*)cb)) return AUDIO_ERR_POINTER;
  // Stored under callbackLock, so the callback changes between events, never during one.
  std::lock_guard<std::recursive_timed_mutex> g(callbackLock);
  callback.store(cb);
  return AUDIO_OK;
}

int32_t AudioOpen(void) {
  // Holds the callback lock as well, so no event is delivered while the settings and tables are
  // replaced.
  std::lock_guard<std::recursive_timed_mutex> cg(callbackLock);
  std::lock_guard<std::mutex> g(stateLock);
  if (isOpen.load()) return AUDIO_ERR_ACTIVE;
  int n = ProfileIntOr("connections", 16);
  // Connections are kept between 1 and 1024 (16 by default). An out-of-range channel count becomes
  // the connection count.
  if (n < 1) n = 1;
  if (n > 1024) n = 1024;
  channels = ProfileIntOr("channels", n);
  if (channels < 1 || channels > n) channels = n;
  ringFirstMs = ProfileIntOr("ring_first_ms", 3000);
  ringRepeatMs = ProfileIntOr("ring_repeat_ms", 2500);
  offerTimeoutMs = ProfileIntOr("offer_timeout_ms", 60000);
  noAnswerMs = ProfileIntOr("no_answer_ms", 30000);
  blockMs = ProfileIntOr("block_ms", 20);
  // block_ms outside 1 to 250 falls back to 20.
  if (blockMs < 1 || blockMs > 250) blockMs = 20;
  char buf[1024];
  ProfileGetString(kSection, "idle_data", buf, sizeof buf);
  // Only "no", in any case, turns idle silence off; an empty value leaves it on.
  idleData = strcasecmp(buf, "no") != 0;
  ProfileGetString(kSection, "time_scale", buf, sizeof buf);
  // The profile's scale is used only when it is positive and SimAudioSetTimeScale has not set one.
  if (!hasScaleOverride && buf[0] && atof(buf) > 0) timeScale.store(atof(buf));
  ProfileGetString(kSection, "own_number", buf, sizeof buf);
  ownNumber = buf;
  ProfileGetString(kSection, "numbers", buf, sizeof buf);
  rules.clear();
  ReadNumbers(buf);
  wideParams[AUDIOPARAM_RX_VOLUME] = 100;
  wideParams[AUDIOPARAM_TX_VOLUME] = 100;
  wideParams[AUDIOPARAM_BLOCKSIZE] = 2048;
  wideParams[AUDIOPARAM_TRANSFER_TYPE] = ProfileIntOr("transfer_type", 0);
  wideParams[AUDIOPARAM_SEND_PENDING] = 0;
  memset(serviceResult, 0, sizeof serviceResult);
  // All slots start fresh, with serial 0, so handles and serials from before are reused from
  // scratch. Queued tasks and the event log go too.
  conns.assign((size_t)n, Conn());
  tasks.clear();
  {
    std::lock_guard<std::mutex> lg(logLock);
    eventLog.clear();
  }
  // The new generation is fixed before the thread starts, so only this loop matches it.
  uint64_t generation = workerGeneration.fetch_add(1) + 1;
  try {
    worker = std::thread(WorkerLoop, generation);
  } catch (...) {
    // On thread failure isOpen stays 0, so every other call still returns AUDIO_ERR_NOT_ACTIVE.
    return AUDIO_ERR_RESOURCE;
  }
  workerId = worker.get_id();
  isOpen.store(1);
  ProfileGetPath(kSection, "control_socket", buf, sizeof buf);
  // A control socket that cannot be started only logs a warning; the adapter is open anyway.
  if (buf[0] && !SimControlStart(buf))
    LogPrintf("warning: simaudio: control socket <%s> not available", buf);
  LogPrintf("simaudio: open, %d connections, %d channels", n, channels);
  return AUDIO_OK;
}

int32_t AudioClose(void) {
  // Waits for a callback in progress (re-entrant for the thread inside one).
  int locked = callbackLock.try_lock_for(std::chrono::seconds(30));
  if (!locked) LogPrintf("warning: simaudio: closing without the callback lock");
  int wasOpen = isOpen.exchange(0);
  if (wasOpen) callback.store(nullptr);  // no event reaches the server after this
  if (locked) callbackLock.unlock();
  if (!wasOpen) return AUDIO_ERR_NOT_ACTIVE;
  SimControlStop();
  {
    std::lock_guard<std::mutex> g(stateLock);
    // The new generation ends WorkerLoop, and the cleared map drops every pending ring, tick and
    // timer.
    workerGeneration.fetch_add(1);
    tasks.clear();
  }
  taskSignal.notify_all();
  if (worker.joinable()) {
    // Called from a callback on the line thread, where joining would mean joining itself; the loop
    // ends after the callback returns, since its generation no longer matches.
    if (std::this_thread::get_id() == workerId) worker.detach();
    else worker.join();
  }
  std::lock_guard<std::mutex> g(stateLock);
  conns.clear();
  LogPrintf("simaudio: closed");
  return AUDIO_OK;
}

// Texts for the adapter's negative results, for the end reasons of AUDIOCB_HANGUP and for
// SIMAUDIO_WINDOW_FULL. SIMAUDIO_REASON_LOCAL has the value 0 and reads "no error".
const char* AudioGetVerboseInfo(int32_t code) {
  switch (code) {
    case 0: return "no error";
    case -1: return "module already active";
    case -2: return "module not active";
    case -3: return "system resource missing";
    case -4: return "not enough memory";
    case -5: return "wrong parameter";
    case -6: return "module is in wrong state";
    case -7: return "illegal pointer value";
    case -8: return "function not supported";
    case -9: return "file read or write error";
    case -10: return "value is read-only";
    case -20: return "line driver library not found";
    case -21: return "no line controller present";
    case -22: return "line driver initialisation failed";
    case -23: return "wrong line driver version";
    case -100: return "call error";
    case -101: return "line unavailable";
    case -102: return "busy";
    case -103: return "no answer";
    case -104: return "wrong number";
    case -105: return "no dial tone";
    case -106: return "disconnected";
    case -107: return "destination not compatible";
    case -108: return "not connected";
    case SIMAUDIO_REASON_NORMAL: return "normal call clearing";
    case SIMAUDIO_REASON_BUSY: return "user busy";
    case SIMAUDIO_REASON_NO_ANSWER: return "no answer from user";
    case SIMAUDIO_REASON_REJECTED: return "call rejected";
    case SIMAUDIO_REASON_UNALLOCATED: return "unallocated number";
    case SIMAUDIO_REASON_INCOMPATIBLE: return "incompatible destination";
    case SIMAUDIO_WINDOW_FULL: return "send window full";
    default: return "unknown error";
  }
}

// Returns the previous level; a negative level is stored as 0.
int32_t AudioDebug(int32_t level) { return debugLevel.exchange(level < 0 ? 0 : level); }

int32_t AudioConnect(const char* called, const char* calling, int32_t restrictId,
                     int32_t nearConnection, int32_t speechType, const char* faxId) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  long len = AudioStringCheck(called, AUDIO_DIAL_MAX);
  if (len < 0) return AUDIO_ERR_POINTER;
  // The called number must be non-empty and hold only digits, '#', '*' and '+'.
  if (len == 0 || strspn(called, "0123456789#*+") != (size_t)len) return AUDIO_ERR_PARAM;
  if (calling && AudioStringCheck(calling, AUDIO_DIAL_MAX) < 0) return AUDIO_ERR_POINTER;
  if (faxId && AudioStringCheck(faxId, 127) < 0) return AUDIO_ERR_POINTER;
  if (!SpeechCarried(speechType)) return AUDIO_ERR_PARAM;
  std::lock_guard<std::mutex> g(stateLock);
  // Checked again under the lock, since AudioClose may have run since the first check.
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  int useReserved = -1;
  // -1 means no near connection, and values above AUDIO_CONN_ADAPTER_LAST are ignored. A near
  // handle must be in use, and any value below -1 is a parameter error.
  if (nearConnection >= 0 && nearConnection <= AUDIO_CONN_ADAPTER_LAST) {
    if (!ValidHandle(nearConnection) || !conns[nearConnection].inUse) return AUDIO_ERR_PARAM;
    if (conns[nearConnection].reserved) useReserved = nearConnection;
  } else if (nearConnection < -1) {
    return AUDIO_ERR_PARAM;
  }
  // A channel reserved on the near connection is the one this call takes.
  if (useReserved >= 0) conns[useReserved].reserved = 0;
  int c = Allocate();
  if (c < 0) {
    if (useReserved >= 0) conns[useReserved].reserved = 1;
    return c;
  }
  Conn& k = conns[c];
  k.outgoing = 1;
  k.state = AUDIO_STATE_SETUP;
  k.kind = speechType;
  k.called = called;
  // Without a calling number the profile's own_number is used. restrictId marks the info only when
  // the caller gave a number, and faxId defaults to the calling number.
  k.calling = calling && *calling ? calling : ownNumber;
  if (restrictId && calling && *calling) k.info = "restricted";
  k.faxId = faxId ? faxId : k.calling;
  uint32_t serial = k.serial;
  Schedule(200, c, serial, [c, serial] { OutgoingProgress(c, serial); });
  SimLog("dial %d %s kind %d", c, called, speechType);
  return c;
}

// Marks the call as clearing at once and ends it 50 ms later with SIMAUDIO_REASON_LOCAL.
// AUDIOCB_HANGUP follows only if the server knew of the call.
int32_t AudioHangup(int32_t conn) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
  Conn& k = conns[conn];
  if (k.clearing) return AUDIO_ERR_STATE;
  k.clearing = 1;
  uint32_t serial = k.serial;
  Schedule(50, conn, serial, [conn, serial] { ClearCall(conn, serial, SIMAUDIO_REASON_LOCAL); });
  return AUDIO_OK;
}

// Only a connected call. The send queue is dropped without AUDIOCB_SENDFILE_END, and during SETUP
// ReceiveTick ends its chain. ConnectCall restarts it 100 ms later and reports the new kind.
int32_t AudioReconnect(int32_t conn, int32_t speechType, const char* faxId) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  if (faxId && AudioStringCheck(faxId, 127) < 0) return AUDIO_ERR_POINTER;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
  Conn& k = conns[conn];
  if (k.state != AUDIO_STATE_CONNECTED || k.clearing) return AUDIO_ERR_STATE;
  if (!SpeechCarried(speechType)) return AUDIO_ERR_PARAM;
  k.kind = speechType;
  if (faxId) k.faxId = faxId;
  k.sendQueue.clear();
  k.sendPos = 0;
  k.senderActive = 0;
  k.sendGeneration++;
  // The data path is rebuilt; a further AUDIOCB_CALL reports the new kind.
  k.state = AUDIO_STATE_SETUP;
  uint32_t serial = k.serial;
  Schedule(100, conn, serial, [conn, serial] { ConnectCall(conn, serial); });
  return AUDIO_OK;
}

// Sends one block directly. Voice is converted from the caller's type (low 16 bits) and scaled by
// TX volume; data and fax bytes go as given. The block is recorded in `sent` at once, outside
// sendQueue, so AudioGetState shows no sending state for it.
int32_t AudioSendData(int32_t conn, const void* data, int32_t count, uint32_t audioType) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
  Conn& k = conns[conn];
  if (k.state != AUDIO_STATE_CONNECTED || k.clearing || k.loopPartner >= 0) return AUDIO_ERR_STATE;
  if (count < 0 || count > AUDIO_SENDDATA_MAX) return AUDIO_ERR_PARAM;
  // A zero count succeeds before the data pointer is looked at.
  if (count == 0) return AUDIO_OK;
  if (!data) return AUDIO_ERR_POINTER;
  // Returns a positive result rather than an error code; the caller can retry after a
  // confirmation.
  if (k.params[AUDIOPARAM_SEND_PENDING] >= SIMAUDIO_WINDOW) return SIMAUDIO_WINDOW_FULL;
  std::vector<uint8_t> block;
  if (k.kind == SPEECH_VOICE) {
    // count is in samples of the caller's type.
    int bps = 0;
    // `count` samples of bps bytes each are read from `data`.
    if (!AudioSampleReader(audioType & 0xFFFF, &bps) ||
        !ToLine((const uint8_t*)data, (size_t)count * (size_t)bps, audioType & 0xFFFF, block))
      return AUDIO_ERR_PARAM;
    ApplyGain(block, k.params[AUDIOPARAM_TX_VOLUME]);
  } else {
    block.assign((const uint8_t*)data, (const uint8_t*)data + count);
  }
  if (k.sent.size() < (size_t)64 << 20) k.sent.insert(k.sent.end(), block.begin(), block.end());
  // The line confirms each block once it has been played out.
  Clock::time_point now = Clock::now();
  if (k.lineBusyUntil < now) k.lineBusyUntil = now;
  // Blocks play one after another. For example, three 320-byte voice blocks sent at once are
  // confirmed 20, 40 and 60 ms (scaled) later.
  k.lineBusyUntil += SimDuration(BytesMs(k, block.size()));
  k.params[AUDIOPARAM_SEND_PENDING]++;
  uint32_t serial = k.serial;
  // Inserted directly because the due time is an absolute point, not a delay from now.
  tasks.emplace(k.lineBusyUntil, Task{conn, serial, [conn, serial] {
                  std::lock_guard<std::mutex> g2(stateLock);
                  if (Live(conn, serial) && conns[conn].params[AUDIOPARAM_SEND_PENDING] > 0)
                    conns[conn].params[AUDIOPARAM_SEND_PENDING]--;
                }});
  taskSignal.notify_all();
  return AUDIO_OK;
}

// Appends a file to the connection's play-out queue. A NULL path ends the current queue silently
// in any state. The file is read whole without stateLock held, so the connection is checked again
// afterwards. Voice bytes are converted as read, with no header parsing, and scaled by TX volume.
int32_t AudioSendFile(int32_t conn, const char* path, uint32_t audioType) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
    Conn& k = conns[conn];
    if (!path) {
      k.sendQueue.clear();
      k.sendPos = 0;
      k.senderActive = 0;
      k.sendGeneration++;
      return AUDIO_OK;
    }
    if (k.state != AUDIO_STATE_CONNECTED || k.clearing) return AUDIO_ERR_STATE;
  }
  if (AudioStringCheck(path, AUDIO_PATH_MAX_SEND) < 0) return AUDIO_ERR_POINTER;
  std::vector<uint8_t> raw;
  FILE* f = fopen(path, "rb");
  if (!f) return AUDIO_ERR_FILE;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) raw.insert(raw.end(), buf, buf + n);
  int bad = ferror(f);
  fclose(f);
  if (bad) return AUDIO_ERR_FILE;

  int32_t queued;
  uint32_t serial, generation;
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
    Conn& k = conns[conn];
    if (k.state != AUDIO_STATE_CONNECTED || k.clearing) return AUDIO_ERR_STATE;
    std::vector<uint8_t> line;
    if (k.kind == SPEECH_VOICE) {
      if (!ToLine(raw.data(), raw.size(), audioType & 0xFFFF, line)) return AUDIO_ERR_PARAM;
      ApplyGain(line, k.params[AUDIOPARAM_TX_VOLUME]);
    } else {
      line.swap(raw);
    }
    // The played part is removed before appending, so sendPos stays an offset into the bytes still
    // queued.
    if (k.sendPos > 0) {
      k.sendQueue.erase(k.sendQueue.begin(), k.sendQueue.begin() + (long)k.sendPos);
      k.sendPos = 0;
    }
    k.sendQueue.insert(k.sendQueue.end(), line.begin(), line.end());
    // The level delivered is the whole unplayed queue after the append, in line bytes.
    queued = (int32_t)k.sendQueue.size();
    serial = k.serial;
    generation = k.sendGeneration;
  }
  // The level is reported on the caller's thread before the sender can report
  // anything, as the ISDN adapter does: a dialog that waits right after queueing a
  // prompt (for its end or for a key during it) must already see the bytes queued.
  Deliver(conn, AUDIOCB_SENDFILE_LEVEL, 0, queued, nullptr);
  std::lock_guard<std::mutex> g(stateLock);
  // A sender already running carries on into the appended bytes. A new one starts only if the
  // queue was not dropped during the level callback.
  if (Live(conn, serial) && conns[conn].sendGeneration == generation && !conns[conn].senderActive) {
    conns[conn].senderActive = 1;
    Schedule(0, conn, serial,
             [conn, serial, generation] { SendTick(conn, serial, generation); });
  }
  return AUDIO_OK;
}

// Only checks and logs the keys as "dtmf-out"; no event follows and the far end gets no audio.
int32_t AudioSendDTMF(int32_t conn, const char* digits) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
  if (conns[conn].state != AUDIO_STATE_CONNECTED) return AUDIO_ERR_STATE;
  long len = AudioStringCheck(digits, AUDIO_DTMF_MAX_SEND);
  if (len < 0) return AUDIO_ERR_POINTER;
  if (strspn(digits, "0123456789*#ABCD") != (size_t)len) return AUDIO_ERR_PARAM;
  SimLog("dtmf-out %d %s", conn, digits);
  return AUDIO_OK;
}

// Hold and retrieve answer after 100 ms with the one-shot result in v2. On success the state
// changes, and a retrieve also restarts the far end's audio and reports AUDIOCB_CALL; on failure
// the state stays. Reserve returns 1 when already reserved and AUDIO_ERR_RESOURCE when no channel
// is free; release always returns 0.
int32_t AudioServiceRequest(int32_t conn, uint32_t request) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
  Conn& k = conns[conn];
  uint32_t serial = k.serial;
  switch (request) {
    case AUDIO_SERVICE_HOLD:
    case AUDIO_SERVICE_RETRIEVE: {
      int hold = request == AUDIO_SERVICE_HOLD;
      if (k.servicePending || k.clearing ||
          k.state != (hold ? AUDIO_STATE_CONNECTED : AUDIO_STATE_HELD))
        return AUDIO_ERR_STATE;
      k.servicePending = 1;
      int code = hold ? AUDIOCB_HOLD : AUDIOCB_RETRIEVE;
      // The result is taken when the request is made, so a SimAudioSetServiceResult after this
      // call affects the next request instead.
      int32_t result = serviceResult[code];
      serviceResult[code] = 0;
      Schedule(100, conn, serial, [conn, serial, hold, code, result] {
        int kind = 0;
        CallInfoCopy info;
        {
          std::lock_guard<std::mutex> g2(stateLock);
          if (!Live(conn, serial)) return;
          Conn& c2 = conns[conn];
          c2.servicePending = 0;
          if (result == 0) {
            c2.state = hold ? AUDIO_STATE_HELD : AUDIO_STATE_CONNECTED;
            if (!hold) StartReceiver(conn);
          }
          kind = c2.kind;
          info.From(c2);
        }
        SimLog("%s %d %d", hold ? "hold" : "retrieve", conn, result);
        Deliver(conn, code, 0, result, nullptr);
        if (!hold && result == 0)
          Deliver(conn, AUDIOCB_CALL, kind, (int32_t)sizeof(AudioCallInfo), info.Build(0));
      });
      return AUDIO_OK;
    }
    case AUDIO_SERVICE_RESERVE:
      if (k.reserved) return 1;
      if (ChannelsInUse() >= channels) return AUDIO_ERR_RESOURCE;
      k.reserved = 1;
      return 0;
    case AUDIO_SERVICE_RELEASE:
      k.reserved = 0;
      return 0;
    default:
      return AUDIO_ERR_PARAM;
  }
}

int32_t AudioCallTransfer(int32_t held, int32_t active, int32_t method) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(held) || !ValidHandle(active) || held == active || !conns[held].inUse ||
      !conns[active].inUse || method < 0 || method > AUDIO_TRANSFER_LAST)
    return AUDIO_ERR_PARAM;
  Conn& h = conns[held];
  Conn& a = conns[active];
  // The default method is the held call's AUDIOPARAM_TRANSFER_TYPE, and a value outside 1 to
  // AUDIO_TRANSFER_LAST means implicit transfer.
  if (method == AUDIO_TRANSFER_DEFAULT) {
    method = h.params[AUDIOPARAM_TRANSFER_TYPE];
    if (method <= 0 || method > AUDIO_TRANSFER_LAST) method = AUDIO_TRANSFER_IMPLICIT;
  }
  auto joined = [](const Conn& k) {
    return (k.state == AUDIO_STATE_CONNECTED || k.state == AUDIO_STATE_HELD) && !k.clearing;
  };
  // Interconnect and loopback need both calls connected or held. They link the two at once with no
  // event and drop both send queues. From then on each far end's audio goes to the other call's
  // `sent`, while ReceiveTick runs for the connected one.
  if (method == AUDIO_TRANSFER_LINE || method == AUDIO_TRANSFER_LOOPBACK) {
    if (!joined(h) || !joined(a)) return AUDIO_ERR_STATE;
    h.loopPartner = active;
    a.loopPartner = held;
    for (Conn* k : {&h, &a}) {
      k->sendQueue.clear();
      k->sendPos = 0;
      k->senderActive = 0;
      k->sendGeneration++;
    }
    SimLog("%s %d %d", method == AUDIO_TRANSFER_LINE ? "interconnect" : "loopback", held, active);
    return AUDIO_OK;
  }
  // Explicit and three-party transfer need the first call held and the second connected. The event
  // goes on the held handle after 100 ms, and on success both calls are cleared with normal
  // clearing.
  if (h.state != AUDIO_STATE_HELD || a.state != AUDIO_STATE_CONNECTED || h.clearing || a.clearing)
    return AUDIO_ERR_STATE;
  // Three-party transfer takes its one-shot result from the AUDIOCB_3PTY_BEGIN slot; every other
  // method takes it from AUDIOCB_ECT.
  int code = method == AUDIO_TRANSFER_3PTY ? AUDIOCB_3PTY_BEGIN : AUDIOCB_ECT;
  int32_t result = serviceResult[code];
  serviceResult[code] = 0;
  uint32_t hs = h.serial, as = a.serial;
  Schedule(100, held, hs, [held, active, hs, as, code, result] {
    {
      std::lock_guard<std::mutex> g2(stateLock);
      if (!Live(held, hs)) return;
    }
    SimLog("%s %d %d", code == AUDIOCB_ECT ? "ect" : "3pty-begin", held, result);
    Deliver(held, code, 0, result, nullptr);
    if (result == 0) {
      // Both calls now run past this line: the network clears them here.
      ClearCall(held, hs, SIMAUDIO_REASON_NORMAL);
      ClearCall(active, as, SIMAUDIO_REASON_NORMAL);
    }
  });
  return AUDIO_OK;
}

int32_t AudioConference(int32_t held, int32_t active, int32_t begin) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(held) || !ValidHandle(active) || held == active || !conns[held].inUse ||
      !conns[active].inUse)
    return AUDIO_ERR_PARAM;
  // The handles may come in either order; a connected/held pair is swapped so `held` names the
  // held call.
  if (conns[held].state == AUDIO_STATE_CONNECTED && conns[active].state == AUDIO_STATE_HELD)
    std::swap(held, active);
  Conn& h = conns[held];
  Conn& a = conns[active];
  // Only the held call's pending request blocks a new one.
  if (h.clearing || a.clearing || h.servicePending) return AUDIO_ERR_STATE;
  if (begin) {
    if (h.state != AUDIO_STATE_HELD || a.state != AUDIO_STATE_CONNECTED || h.conference)
      return AUDIO_ERR_STATE;
  } else if (!h.conference || !a.conference) {
    return AUDIO_ERR_STATE;
  }
  int code = begin ? AUDIOCB_3PTY_BEGIN : AUDIOCB_3PTY_END;
  int32_t result = serviceResult[code];
  serviceResult[code] = 0;
  h.servicePending = 1;
  uint32_t hs = h.serial, as = a.serial;
  // After 100 ms the result is delivered on the held handle. The conference flags and the held
  // call's state change only on success and while the other call is still live; the event is
  // delivered either way.
  Schedule(100, held, hs, [held, active, hs, as, begin, code, result] {
    {
      std::lock_guard<std::mutex> g2(stateLock);
      if (!Live(held, hs)) return;
      Conn& h2 = conns[held];
      h2.servicePending = 0;
      if (result == 0 && Live(active, as)) {
        h2.conference = conns[active].conference = begin ? 1 : 0;
        // In conference both parties talk; at its end the first goes back on hold.
        h2.state = begin ? AUDIO_STATE_CONNECTED : AUDIO_STATE_HELD;
        if (begin) StartReceiver(held);
      }
    }
    SimLog("%s %d %d", begin ? "3pty-begin" : "3pty-end", held, result);
    Deliver(held, code, 0, result, nullptr);
  });
  return AUDIO_OK;
}

int32_t AudioSetParam(int32_t conn, uint32_t index, int32_t value) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  // `index` is unsigned, so a negative value passed in is also rejected here.
  if (index > AUDIOPARAM_LAST) return AUDIO_ERR_PARAM;
  std::lock_guard<std::mutex> g(stateLock);
  if (conn == AUDIO_ADAPTER_ALL) {
    // Adapter-wide SEND_PENDING may be set, but Allocate zeroes it for every new connection.
    wideParams[index] = value;
    return AUDIO_OK;
  }
  if (!ValidHandle(conn)) return AUDIO_ERR_PARAM;
  // A freed slot gives AUDIO_ERR_STATE, while a handle outside the table gives AUDIO_ERR_PARAM.
  if (!conns[conn].inUse) return AUDIO_ERR_STATE;
  if (index == AUDIOPARAM_SEND_PENDING) return AUDIO_ERR_READONLY;
  conns[conn].params[index] = value;
  return AUDIO_OK;
}

int32_t AudioGetParam(int32_t conn, uint32_t index) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  if (index > AUDIOPARAM_LAST) return AUDIO_ERR_PARAM;
  std::lock_guard<std::mutex> g(stateLock);
  if (conn == AUDIO_ADAPTER_ALL) return wideParams[index];
  if (!ValidHandle(conn)) return AUDIO_ERR_PARAM;
  if (!conns[conn].inUse) return AUDIO_ERR_STATE;
  return conns[conn].params[index];
}

int32_t AudioGetState(int32_t conn) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn)) return AUDIO_ERR_PARAM;
  const Conn& k = conns[conn];
  // A freed slot reads as idle rather than as an error.
  if (!k.inUse) return AUDIO_STATE_IDLE;
  int state = k.state;
  // The sending bit covers only AudioSendFile's queue while unplayed bytes remain.
  if (k.sendPos < k.sendQueue.size()) state |= AUDIO_STATE_SENDING;
  return state;
}

// ===== control exports =================================================================

void SimAudioSetProfile(const char* path) {
  // A NULL path is ignored.
  if (path) ProfileSetFileName(path);
}

// A non-positive scale is ignored. Tasks already queued keep their due times, since SimDuration
// converts when a task is scheduled.
void SimAudioSetTimeScale(double scale) {
  if (scale > 0) {
    timeScale.store(scale);
    hasScaleOverride = 1;
  }
}

// The far end calls in. The first ring comes after ringFirstMs, with the state at SETUP until
// then. NULL calling or redirecting numbers become empty, and the called number is cut to fit
// calledBuf. Returns the new handle.
int32_t SimAudioOfferCall(const char* calling, const char* called, int32_t kind,
                          const char* redirecting) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  if (!SpeechCarried(kind)) return AUDIO_ERR_PARAM;
  std::lock_guard<std::mutex> g(stateLock);
  int c = Allocate();
  if (c < 0) return c;
  Conn& k = conns[c];
  k.offered = 1;
  k.state = AUDIO_STATE_SETUP;
  k.kind = kind;
  k.calling = calling ? calling : "";
  k.called = called ? std::string(called).substr(0, AUDIO_CALLED_BUFFER - 1) : "";
  k.redirecting = redirecting ? redirecting : "";
  k.offerTime = TimeNow();
  k.offerStart = Clock::now();
  uint32_t serial = k.serial;
  Schedule(ringFirstMs, c, serial, [c, serial] { RingTick(c, serial); });
  SimLog("offer %d %s %s kind %d", c, k.calling.c_str(), k.called.c_str(), kind);
  return c;
}

// Works in any state. The call is marked clearing at once, so rings and connects stop, and it ends
// at the worker's next pass. It is reported only if the server knew of it.
int32_t SimAudioRemoteHangup(int32_t conn, int32_t reason) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
  uint32_t serial = conns[conn].serial;
  conns[conn].clearing = 1;
  SimLog("remote-hangup %d reason 0x%04x", conn, reason);
  Schedule(0, conn, serial, [conn, serial, reason] { ClearCall(conn, serial, reason); });
  return AUDIO_OK;
}

int32_t SimAudioInjectDTMF(int32_t conn, const char* digits) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  if (!digits || !*digits) return AUDIO_ERR_PARAM;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
  // Keys reach only a connected call.
  if (conns[conn].state != AUDIO_STATE_CONNECTED) return AUDIO_ERR_STATE;
  uint32_t serial = conns[conn].serial;
  std::string all(digits);
  // A string longer than AUDIO_DTMF_MAX_EVENT arrives as several AUDIOCB_DTMF events, each full
  // but the last. They are queued in order, since later tasks never get earlier due times.
  for (size_t pos = 0; pos < all.size(); pos += AUDIO_DTMF_MAX_EVENT) {
    std::string part = all.substr(pos, AUDIO_DTMF_MAX_EVENT);
    Schedule(0, conn, serial, [conn, serial, part] {
      {
        std::lock_guard<std::mutex> g2(stateLock);
        if (!Live(conn, serial)) return;
      }
      SimLog("dtmf-in %d %s", conn, part.c_str());
      // The callback gets a NUL-terminated copy, with the key count in v2.
      std::vector<char> keys(part.begin(), part.end());
      keys.push_back('\0');
      Deliver(conn, AUDIOCB_DTMF, 0, (int32_t)part.size(), keys.data());
    });
  }
  return AUDIO_OK;
}

// A WAV file, given by type 0 or a .wav name, is read from its data offset with the type from its
// header. Other files are read from the start with the given type (low 16 bits). The bytes are
// queued in any state and play only while the call is connected, one block per blockMs.
int32_t SimAudioReceiveFile(int32_t conn, const char* path, uint32_t type) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  if (!path) return AUDIO_ERR_POINTER;
  long offset = 0;
  const char* dot = strrchr(path, '.');
  if (type == 0 || (dot && strcasecmp(dot, ".wav") == 0)) {
    type = WavHeaderRead(path, &offset);
    if (!type) return AUDIO_ERR_FILE;
  }
  std::vector<uint8_t> raw;
  FILE* f = fopen(path, "rb");
  if (!f) return AUDIO_ERR_FILE;
  fseek(f, offset, SEEK_SET);
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) raw.insert(raw.end(), buf, buf + n);
  fclose(f);
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
  Conn& k = conns[conn];
  std::vector<uint8_t> line;
  if (k.kind == SPEECH_VOICE) {
    if (!ToLine(raw.data(), raw.size(), type & 0xFFFF, line)) return AUDIO_ERR_PARAM;
  } else {
    line.swap(raw);
  }
  k.rx.insert(k.rx.end(), line.begin(), line.end());
  return AUDIO_OK;
}

// Appends a sine tone to the far end's voice: ms × 8 samples at 8 kHz, with peak `level`. For
// example, 1000 Hz for 100 ms gives 800 samples repeating every 8. At 0 Hz the samples are
// silence.
int32_t SimAudioReceiveTone(int32_t conn, int32_t hz, int32_t ms, int32_t level) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  if (hz < 0 || hz > 4000 || ms <= 0 || ms > 600000 || level < 0 || level > 32767)
    return AUDIO_ERR_PARAM;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
  Conn& k = conns[conn];
  if (k.kind != SPEECH_VOICE) return AUDIO_ERR_STATE;
  long samples = (long)ms * 8;
  for (long i = 0; i < samples; i++) {
    int16_t s = (int16_t)lround(level * sin(2.0 * M_PI * hz * (double)i / 8000.0));
    k.rx.push_back((uint8_t)((uint16_t)s & 0xFF));
    k.rx.push_back((uint8_t)((uint16_t)s >> 8));
  }
  return AUDIO_OK;
}

// A pattern already in the table is replaced where it stands; a new one is appended. The rules
// apply to outgoing calls whose progress step runs after this call.
int32_t SimAudioSetNumber(const char* pattern, const char* action, int32_t ringMs,
                          int32_t talkMs) {
  if (!pattern || !*pattern || !ValidAction(action) || ringMs < 0 || talkMs < 0)
    return AUDIO_ERR_PARAM;
  std::lock_guard<std::mutex> g(stateLock);
  for (auto& r : rules)
    if (r.pattern == pattern) {
      r = Rule{pattern, action, ringMs, talkMs};
      return AUDIO_OK;
    }
  rules.push_back(Rule{pattern, action, ringMs, talkMs});
  return AUDIO_OK;
}

// Also works on a cleared slot, whose `sent` ClearCall keeps until Allocate reuses it; after
// AudioClose every handle is a parameter error. The count and copy are in `sentUnit` units.
int32_t SimAudioGetSent(int32_t conn, void* buffer, int32_t max) {
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn)) return AUDIO_ERR_PARAM;
  const Conn& k = conns[conn];
  int unit = k.sentUnit;
  int32_t total = (int32_t)(k.sent.size() / (size_t)unit);
  if (buffer && max > 0)
    memcpy(buffer, k.sent.data(), (size_t)std::min(total, max) * (size_t)unit);
  return total;
}

// Only the five service codes have a slot. A non-zero value makes the next matching request fail
// with it as its result, leaving the call's state unchanged.
int32_t SimAudioSetServiceResult(int32_t code, int32_t value) {
  if (code != AUDIOCB_HOLD && code != AUDIOCB_RETRIEVE && code != AUDIOCB_ECT &&
      code != AUDIOCB_3PTY_BEGIN && code != AUDIOCB_3PTY_END)
    return AUDIO_ERR_PARAM;
  std::lock_guard<std::mutex> g(stateLock);
  serviceResult[code] = value;
  return AUDIO_OK;
}

int32_t SimAudioInject(int32_t conn, int32_t code, int32_t value, const char* text) {
  if (!isOpen.load()) return AUDIO_ERR_NOT_ACTIVE;
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn) || !conns[conn].inUse) return AUDIO_ERR_PARAM;
  Conn& k = conns[conn];
  uint32_t serial = k.serial;
  std::string t = text ? text : "";
  // Events go out at the worker's next pass: a charge with `value` in v2, a display text as a
  // NUL-terminated string, date and time as five bytes, and a redirect as call info. The
  // redirecting number changes at once.
  switch (code) {
    case AUDIOCB_CHARGE:
      Schedule(0, conn, serial, [conn, value] { Deliver(conn, AUDIOCB_CHARGE, 0, value, nullptr); });
      return AUDIO_OK;
    case AUDIOCB_DISPLAYMSG:
      Schedule(0, conn, serial, [conn, t] {
        std::vector<char> s(t.begin(), t.end());
        s.push_back('\0');
        Deliver(conn, AUDIOCB_DISPLAYMSG, 0, 0, s.data());
      });
      return AUDIO_OK;
    case AUDIOCB_DATETIME: {
      // text "yy mm dd hh mi"; empty takes the current local time.
      int v[5] = {0, 0, 0, 0, 0};
      if (t.empty()) {
        time_t now = time(nullptr);
        struct tm tmv;
        localtime_r(&now, &tmv);
        v[0] = tmv.tm_year % 100; v[1] = tmv.tm_mon + 1; v[2] = tmv.tm_mday;
        v[3] = tmv.tm_hour; v[4] = tmv.tm_min;
      } else if (sscanf(t.c_str(), "%d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) {
        return AUDIO_ERR_PARAM;
      }
      Schedule(0, conn, serial, [conn, v] {
        uint8_t b[5];
        for (int i = 0; i < 5; i++) b[i] = (uint8_t)v[i];
        Deliver(conn, AUDIOCB_DATETIME, 0, 5, b);
      });
      return AUDIO_OK;
    }
    case AUDIOCB_REDIRECT:
      k.redirecting = t;
      // Only this task checks Live, and it reads the redirecting number when the event is
      // delivered.
      Schedule(0, conn, serial, [conn, serial] {
        CallInfoCopy info;
        int kind;
        {
          std::lock_guard<std::mutex> g2(stateLock);
          if (!Live(conn, serial)) return;
          info.From(conns[conn]);
          kind = conns[conn].kind;
        }
        SimLog("redirect %d %s", conn, info.redirecting.c_str());
        Deliver(conn, AUDIOCB_REDIRECT, kind, (int32_t)sizeof(AudioCallInfo), info.Build(0));
      });
      return AUDIO_OK;
    default:
      return AUDIO_ERR_PARAM;
  }
}

int32_t SimAudioLogCount(void) {
  std::lock_guard<std::mutex> g(logLock);
  return (int32_t)eventLog.size();
}

// Returns the full length of the line even when the copy had to be cut to fit `size`; -1 for an
// index outside the log or an unusable buffer.
int32_t SimAudioLogLine(int32_t index, char* buffer, int32_t size) {
  std::lock_guard<std::mutex> g(logLock);
  if (index < 0 || (size_t)index >= eventLog.size() || !buffer || size <= 0) return -1;
  snprintf(buffer, (size_t)size, "%s", eventLog[(size_t)index].c_str());
  return (int32_t)eventLog[(size_t)index].size();
}

// Scans from `from` and waits on new lines until the deadline in real time, unscaled. After a
// timeout it scans once more for lines that arrived meanwhile. A negative timeout counts as 0, so
// the log is checked without waiting. A found index plus 1 is a suitable `from` for the next wait.
int32_t SimAudioWaitLog(const char* text, int32_t from, int32_t timeoutMs) {
  if (!text) return -1;
  if (from < 0) from = 0;
  std::unique_lock<std::mutex> g(logLock);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  size_t next = (size_t)from;
  for (;;) {
    for (; next < eventLog.size(); next++)
      if (eventLog[next].find(text) != std::string::npos) return (int32_t)next;
    if (logSignal.wait_until(g, deadline) == std::cv_status::timeout) {
      for (; next < eventLog.size(); next++)
        if (eventLog[next].find(text) != std::string::npos) return (int32_t)next;
      return -1;
    }
  }
}

}  // extern "C"

// Copies the whole `sent` buffer and its unit size out for a C++ caller; `unit` must not be NULL.
// Returns the byte count, or AUDIO_ERR_PARAM for a handle outside the table.
int SimSentBytes(int conn, std::vector<uint8_t>& out, int* unit) {
  std::lock_guard<std::mutex> g(stateLock);
  if (!ValidHandle(conn)) return AUDIO_ERR_PARAM;
  out = conns[conn].sent;
  *unit = conns[conn].sentUnit;
  return (int)out.size();
}
