// Loads an audio adapter library for tests, records its events and, when the
// adapter is the simulated line, drives the far end through its SimAudio* exports.
// ORVA_AUDIO_ADAPTER names another adapter library to run the contract tests on.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audioadapter.h"
#include "simaudio.h"
#include "testenv.h"

struct AdapterApi {
  void* lib = nullptr;
  GetInfoFn GetInfo = nullptr;
#define X(name) name##Fn name = nullptr;
  AUDIO_ADAPTER_EXPORTS(X)
#undef X
  // Far-end driver; NULL for adapters other than the simulated line.
  SimAudioSetProfileFn SetProfile = nullptr;
  SimAudioSetTimeScaleFn SetTimeScale = nullptr;
  SimAudioOfferCallFn OfferCall = nullptr;
  SimAudioRemoteHangupFn RemoteHangup = nullptr;
  SimAudioInjectDTMFFn InjectDTMF = nullptr;
  SimAudioReceiveFileFn ReceiveFile = nullptr;
  SimAudioReceiveToneFn ReceiveTone = nullptr;
  SimAudioSetNumberFn SetNumber = nullptr;
  SimAudioGetSentFn GetSent = nullptr;
  SimAudioSetServiceResultFn SetServiceResult = nullptr;
  SimAudioInjectFn Inject = nullptr;
  SimAudioWaitLogFn WaitLog = nullptr;
  SimAudioLogCountFn LogCount = nullptr;
  SimAudioCommandFn Command = nullptr;
};

// Path of the adapter under test: $ORVA_AUDIO_ADAPTER, else the staged simaudio.oba.
std::string AdapterPath();
// Loads the library once per process; missing exports stay NULL.
AdapterApi& Adapter();

struct AdapterEvent {
  int32_t conn, code, v1, v2;
  int32_t state;  // AudioGetState(conn) asked inside the callback, as the server does
  std::string calling, called, redirecting, text;
  uint32_t offerTime = 0;
  int32_t rings = 0, serverWord = 0;
  int hasCallInfo = 0, hasFaxResult = 0;
  std::vector<uint8_t> data;
};

// Records every event; answers AUDIOCB_RING of offered calls through `ringAnswer`.
struct EventRecorder {
  std::mutex lock;
  std::condition_variable signal;
  std::vector<AdapterEvent> events;
  int inside = 0;
  int overlaps = 0;  // callbacks that ran while another was still running
  int callbackSleepUs = 0;
  std::function<int32_t(int32_t conn, AudioCallInfo* info)> ringAnswer;

  void Reset();
  size_t Count();
  // Index of the first event at or after `from` with this code (and connection, when
  // conn >= 0); -1 after timeoutMs of real time.
  int Wait(int32_t code, int32_t conn, size_t from, int timeoutMs);
  AdapterEvent At(size_t i);
  std::vector<AdapterEvent> All();
};

EventRecorder& Recorder();
// The callback to register; records into Recorder().
int32_t RecordingCallback(int32_t conn, int32_t code, int32_t v1, int32_t v2, void* data);

// Writes a profile for the simulated line into dir and opens the adapter with the
// recording callback; extra lines are appended to the [simaudio] section.
int OpenSimAdapter(const std::string& dir, double scale, const std::string& extra = "");
