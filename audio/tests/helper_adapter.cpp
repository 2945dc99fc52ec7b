/*
 * Loads the adapter library under test once per process and resolves its standard exports, plus
 * the simulated line's far-end driver when that library has one. RecordingCallback appends each
 * adapter event to the process-wide EventRecorder, whose Wait lets a test block until a given code
 * arrives. OpenSimAdapter ties these together: it writes a profile, sets the time scale, clears
 * the recorder and registers the callback before AudioOpen, so a test's events start in an empty
 * recorder.
 */
#include "helper_adapter.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

// An empty ORVA_AUDIO_ADAPTER counts as unset.
std::string AdapterPath() {
  const char* env = getenv("ORVA_AUDIO_ADAPTER");
  if (env && *env) return env;
  return std::string(ORVA_STAGE_DIR) + "/simaudio.oba";
}

AdapterApi& Adapter() {
  static AdapterApi api;
  static std::once_flag once;
  // call_once keeps concurrent first calls from loading twice. A failed load leaves lib and every
  // function pointer null.
  std::call_once(once, [] {
    // A copy in the program's own folder, as in a program folder: an adapter writes
    // its logs beside itself, never into the staged one.
    std::string copy = testenv::TempRoot() + "/" + std::filesystem::path(AdapterPath()).filename().string();
    std::error_code ec;
    // Copy errors land in ec and do not throw; only the dlopen below decides whether loading
    // succeeded.
    std::filesystem::copy_file(AdapterPath(), copy, std::filesystem::copy_options::overwrite_existing, ec);
    api.lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!api.lib) {
      fprintf(stderr, "cannot load %s: %s\n", AdapterPath().c_str(), dlerror());
      return;
    }
    api.GetInfo = (GetInfoFn)dlsym(api.lib, "GetInfo");
#define X(name) api.name = (name##Fn)dlsym(api.lib, #name);
    AUDIO_ADAPTER_EXPORTS(X)
#undef X
#define S(field, name) api.field = (name##Fn)dlsym(api.lib, #name);
    S(SetProfile, SimAudioSetProfile)
    S(SetTimeScale, SimAudioSetTimeScale)
    S(OfferCall, SimAudioOfferCall)
    S(RemoteHangup, SimAudioRemoteHangup)
    S(InjectDTMF, SimAudioInjectDTMF)
    S(ReceiveFile, SimAudioReceiveFile)
    S(ReceiveTone, SimAudioReceiveTone)
    S(SetNumber, SimAudioSetNumber)
    S(GetSent, SimAudioGetSent)
    S(SetServiceResult, SimAudioSetServiceResult)
    S(Inject, SimAudioInject)
    S(WaitLog, SimAudioWaitLog)
    S(LogCount, SimAudioLogCount)
    S(Command, SimAudioCommand)
#undef S
  });
  return api;
}

EventRecorder& Recorder() {
  static EventRecorder r;
  return r;
}

// inside is not cleared, so a callback still running keeps its count.
void EventRecorder::Reset() {
  std::lock_guard<std::mutex> g(lock);
  events.clear();
  overlaps = 0;
  callbackSleepUs = 0;
  ringAnswer = nullptr;
}

size_t EventRecorder::Count() {
  std::lock_guard<std::mutex> g(lock);
  return events.size();
}

// next keeps its place across wakeups, so each event is checked once. A last scan after the
// deadline catches events pushed just before it. With timeoutMs 0 the call only looks at events
// already recorded.
int EventRecorder::Wait(int32_t code, int32_t conn, size_t from, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t next = from;
  for (;;) {
    for (; next < events.size(); next++)
      if (events[next].code == code && (conn < 0 || events[next].conn == conn)) return (int)next;
    if (signal.wait_until(g, deadline) == std::cv_status::timeout) {
      for (; next < events.size(); next++)
        if (events[next].code == code && (conn < 0 || events[next].conn == conn)) return (int)next;
      return -1;
    }
  }
}

// An index past the end yields an event whose conn and code are -1.
AdapterEvent EventRecorder::At(size_t i) {
  std::lock_guard<std::mutex> g(lock);
  return i < events.size() ? events[i] : AdapterEvent{-1, -1, 0, 0, 0};
}

std::vector<AdapterEvent> EventRecorder::All() {
  std::lock_guard<std::mutex> g(lock);
  return events;
}

// Increments inside on entry and counts an overlap if it was already nonzero. ringAnswer and the
// sleep time are copied under the lock but used without it, so Wait in other threads is not
// blocked meanwhile. The event is appended and inside decremented before waiters are woken.
// Returns the ring answer's value, else 0.
int32_t RecordingCallback(int32_t conn, int32_t code, int32_t v1, int32_t v2, void* data) {
  EventRecorder& r = Recorder();
  int sleepUs;
  std::function<int32_t(int32_t, AudioCallInfo*)> answer;
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (r.inside++) r.overlaps++;
    sleepUs = r.callbackSleepUs;
    answer = r.ringAnswer;
  }
  AdapterEvent e{conn, code, v1, v2, 0};
  // The server asks the state on every event; the adapter must allow it here.
  e.state = Adapter().AudioGetState ? Adapter().AudioGetState(conn) : 0;
  int32_t result = 0;
  if ((code == AUDIOCB_RING || code == AUDIOCB_CALL || code == AUDIOCB_REDIRECT ||
       code == AUDIOCB_HANGUP) && data) {
    AudioCallInfo* ci = (AudioCallInfo*)data;
    // Call info counts as complete when v2 equals sizeof(AudioCallInfo); a HANGUP always counts.
    e.hasCallInfo = v2 == (int32_t)sizeof(AudioCallInfo) || code == AUDIOCB_HANGUP;
    e.calling = ci->calling ? ci->calling : "";
    e.called = ci->called ? ci->called : "";
    e.redirecting = ci->redirecting ? ci->redirecting : "";
    e.offerTime = ci->offerTime;
    e.rings = ci->rings;
    e.serverWord = ci->serverWord;
    e.hasFaxResult = ci->faxResult != nullptr;
    if (code == AUDIOCB_RING && answer) result = answer(conn, ci);
  }
  if (code == AUDIOCB_DATA && data && v2 > 0) {
    // A v1 whose high byte is 1 means two bytes per unit: v1 = 0x0108 with v2 = 160 copies 320
    // bytes. Any other high byte copies v2 bytes.
    size_t bytes = (size_t)v2 * ((v1 >> 8) == 1 ? 2 : 1);
    e.data.assign((const uint8_t*)data, (const uint8_t*)data + bytes);
  }
  if ((code == AUDIOCB_DTMF || code == AUDIOCB_DISPLAYMSG) && data) e.text = (const char*)data;
  if (code == AUDIOCB_DATETIME && data) e.data.assign((const uint8_t*)data, (const uint8_t*)data + v2);
  if (sleepUs) std::this_thread::sleep_for(std::chrono::microseconds(sleepUs));
  {
    std::lock_guard<std::mutex> g(r.lock);
    r.events.push_back(std::move(e));
    r.inside--;
  }
  r.signal.notify_all();
  return result;
}

int OpenSimAdapter(const std::string& dir, double scale, const std::string& extra) {
  AdapterApi& a = Adapter();
  // Logs of the adapter go to the test's own folder.
  setenv("ORVA_APPDATA", dir.c_str(), 0);
  if (a.SetProfile) {
    // The file name is appended to dir directly.
    std::string profile = dir + "orva.obp";
    testenv::WriteFile(profile,
                       "[main]\nmaxlogfilesize=0\n[simaudio]\nconnections=4\nring_first_ms=300\n"
                       "ring_repeat_ms=250\nblock_ms=20\n" + extra);
    a.SetProfile(profile.c_str());
  }
  if (a.SetTimeScale) a.SetTimeScale(scale);
  Recorder().Reset();
  // -100 marks a failed callback registration; otherwise the result is AudioOpen's.
  if (a.AudioSetCallback(RecordingCallback) != 0) return -100;
  return a.AudioOpen();
}
