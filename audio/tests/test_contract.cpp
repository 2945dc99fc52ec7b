// The audio adapter contract, run against any adapter library: the staged
// simaudio.oba by default, another one through ORVA_AUDIO_ADAPTER. Tests that need
// the far end of a line use the simulated line's driver and are skipped without it.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "helper_adapter.h"

namespace {

// Wait measures steady_clock time, so this does not shrink with the adapter's time scale.
const int kWait = 5000;  // real ms to wait for an event that must come

using testenv::Shell;

// Each test gets a fresh temp dir and ends with AudioClose, so the next test starts with the
// adapter closed. The library itself stays loaded for the whole process.
class ContractTest : public ::testing::Test {
 protected:
  AdapterApi& a = Adapter();
  std::string dir;
  void SetUp() override {
    ASSERT_NE(a.lib, nullptr) << AdapterPath();
    dir = testenv::MakeTempDir("contract.");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    if (a.AudioClose) a.AudioClose();
    testenv::RemoveTree(dir);
  }
  void Open() { ASSERT_EQ(OpenSimAdapter(dir, 50), 0); }
  // Far-end tests need both OfferCall and RemoteHangup; an adapter lacking either skips them.
  bool HasDriver() { return a.OfferCall && a.RemoteHangup; }
  // An outgoing call that the far end answers; its handle once AUDIOCB_CALL came.
  int32_t ConnectedCall(const char* number) {
    // The count taken before connecting makes Wait ignore CALL events of earlier calls. -1000
    // stands for the CALL not arriving within kWait.
    size_t from = Recorder().Count();
    int32_t c = a.AudioConnect(number, nullptr, 0, -1, SPEECH_VOICE, nullptr);
    if (c < 0) return c;
    if (Recorder().Wait(AUDIOCB_CALL, c, from, kWait) < 0) return -1000;
    return c;
  }
};

// X adds one expectation per entry of AUDIO_ADAPTER_EXPORTS, so that list and
// AUDIO_ADAPTER_EXPORT_COUNT must agree. GetInfo(nullptr) must return the same name as the call
// with a kind pointer.
TEST_F(ContractTest, ExportsAndInfo) {
  ASSERT_NE(a.GetInfo, nullptr);
  int n = 0;
#define X(name) EXPECT_NE((void*)a.name, nullptr) << #name; n++;
  AUDIO_ADAPTER_EXPORTS(X)
#undef X
  EXPECT_EQ(n, AUDIO_ADAPTER_EXPORT_COUNT);
  int32_t kind = -1;
  const char* name = a.GetInfo(&kind);
  ASSERT_NE(name, nullptr);
  EXPECT_GT(strlen(name), 0u);
  EXPECT_EQ(kind, MODULE_KIND_AUDIO);
  EXPECT_STREQ(a.GetInfo(nullptr), name);
  // The dynamic symbol table names every export.
  std::string syms = Shell("nm -D --defined-only '" + AdapterPath() + "'");
  for (const char* e : {"GetInfo", "AudioOpen", "AudioClose", "AudioGetVerboseInfo", "AudioHangup",
                        "AudioConnect", "AudioReconnect", "AudioDebug", "AudioSendData",
                        "AudioSendFile", "AudioSendDTMF", "AudioServiceRequest",
                        "AudioCallTransfer", "AudioConference", "AudioSetParam", "AudioGetParam",
                        "AudioGetState", "AudioSetCallback"})
    EXPECT_NE(syms.find(std::string(" T ") + e + "\n"), std::string::npos) << e;
}

TEST_F(ContractTest, ClosedAdapterAnswersNotActive) {
  // Closing first reaches the closed state whatever an earlier test left; this call's result is
  // ignored.
  a.AudioClose();  // whatever state an earlier test left
  // The braced initializer runs the calls left to right, all while closed.
  struct { const char* name; int32_t rc; } cases[] = {
      {"AudioClose", a.AudioClose()},
      {"AudioHangup", a.AudioHangup(0)},
      {"AudioConnect", a.AudioConnect("123", nullptr, 0, -1, 1, nullptr)},
      {"AudioReconnect", a.AudioReconnect(0, 3, nullptr)},
      {"AudioSendData", a.AudioSendData(0, "x", 1, 0x0108)},
      {"AudioSendFile", a.AudioSendFile(0, "/dev/null", 0x0108)},
      {"AudioSendDTMF", a.AudioSendDTMF(0, "1")},
      {"AudioServiceRequest", a.AudioServiceRequest(0, 1)},
      {"AudioCallTransfer", a.AudioCallTransfer(0, 1, 0)},
      {"AudioConference", a.AudioConference(0, 1, 1)},
      {"AudioSetParam", a.AudioSetParam(-1, 0, 100)},
      {"AudioGetParam", a.AudioGetParam(-1, 0)},
      {"AudioGetState", a.AudioGetState(0)},
  };
  for (auto& c : cases) EXPECT_EQ(c.rc, AUDIO_ERR_NOT_ACTIVE) << c.name;
  // These work while closed.
  EXPECT_EQ(a.AudioSetCallback(nullptr), 0);
  a.AudioDebug(-3);
  EXPECT_NE(a.AudioGetVerboseInfo(-5), nullptr);
  Open();
  // A second AudioOpen while open is refused, and AudioClose succeeds once, then reports not
  // active.
  EXPECT_EQ(a.AudioOpen(), AUDIO_ERR_ACTIVE);
  EXPECT_EQ(a.AudioClose(), 0);
  EXPECT_EQ(a.AudioClose(), AUDIO_ERR_NOT_ACTIVE);
  Open();  // opens again after a close
}

TEST_F(ContractTest, HandlesOutsideTheTableAreWrongArguments) {
  Open();
  // -1, the first network job ids and 0xFFFF all lie outside the connection table for these calls.
  for (int32_t h : {-1, AUDIO_CONN_MWTP_FIRST, AUDIO_CONN_SMTP_FIRST, 0xFFFF}) {
    EXPECT_EQ(a.AudioHangup(h), AUDIO_ERR_PARAM) << h;
    EXPECT_EQ(a.AudioGetState(h), AUDIO_ERR_PARAM) << h;
    EXPECT_EQ(a.AudioSendFile(h, "/dev/null", 0x0108), AUDIO_ERR_PARAM) << h;
    EXPECT_EQ(a.AudioServiceRequest(h, AUDIO_SERVICE_HOLD), AUDIO_ERR_PARAM) << h;
  }
  EXPECT_EQ(a.AudioGetParam(-1, 5), AUDIO_ERR_PARAM);
  EXPECT_EQ(a.AudioSetParam(-1, 5, 1), AUDIO_ERR_PARAM);
  // A job id is refused as a parameter target, although AudioConnect accepts one as its near
  // connection.
  EXPECT_EQ(a.AudioGetParam(AUDIO_CONN_MWTP_FIRST, 0), AUDIO_ERR_PARAM);
}

TEST_F(ContractTest, CallbackMustBeCode) {
  Open();
  static int notCode = 0;
  // Both the address of a data variable and a writable page mapped without PROT_EXEC are refused
  // as callbacks.
  EXPECT_EQ(a.AudioSetCallback((AudioInfoCallback)(void*)&notCode), AUDIO_ERR_POINTER);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EQ(a.AudioSetCallback((AudioInfoCallback)page), AUDIO_ERR_POINTER);
  munmap(page, 4096);
  // The old registration stays: events still reach the recorder.
  size_t from = Recorder().Count();
  int32_t c = a.AudioConnect("4711", nullptr, 0, -1, SPEECH_VOICE, nullptr);
  ASSERT_GE(c, 0);
  EXPECT_GE(Recorder().Wait(AUDIOCB_CALL, c, from, kWait), 0);
}

TEST_F(ContractTest, ConnectChecksItsArguments) {
  Open();
  // 127 characters is the longest number accepted; 128 is a pointer error, not a parameter error.
  std::string longNumber(128, '1');
  std::string maxNumber(127, '1');
  // Letters and an empty number are parameter errors, while null and small invalid addresses such
  // as 16 are pointer errors for either number. Kind 7 and near connection 0xFFFF are parameter
  // errors.
  EXPECT_EQ(a.AudioConnect("12a4", nullptr, 0, -1, 1, nullptr), AUDIO_ERR_PARAM);
  EXPECT_EQ(a.AudioConnect("", nullptr, 0, -1, 1, nullptr), AUDIO_ERR_PARAM);
  EXPECT_EQ(a.AudioConnect(longNumber.c_str(), nullptr, 0, -1, 1, nullptr), AUDIO_ERR_POINTER);
  EXPECT_EQ(a.AudioConnect(nullptr, nullptr, 0, -1, 1, nullptr), AUDIO_ERR_POINTER);
  EXPECT_EQ(a.AudioConnect((const char*)16, nullptr, 0, -1, 1, nullptr), AUDIO_ERR_POINTER);
  EXPECT_EQ(a.AudioConnect("123", (const char*)16, 0, -1, 1, nullptr), AUDIO_ERR_POINTER);
  EXPECT_EQ(a.AudioConnect("123", nullptr, 0, -1, 7, nullptr), AUDIO_ERR_PARAM);
  EXPECT_EQ(a.AudioConnect("123", nullptr, 0, 0xFFFF, 1, nullptr), AUDIO_ERR_PARAM);
  // A network job id as near connection means any line.
  int32_t c = a.AudioConnect("+49#12*3", nullptr, 0, AUDIO_CONN_MWTP_FIRST, 1, nullptr);
  EXPECT_GE(c, 0);
  int32_t d = a.AudioConnect(maxNumber.c_str(), "100", 1, -1, 1, nullptr);
  EXPECT_GE(d, 0);
  EXPECT_NE(c, d);
}

TEST_F(ContractTest, ParametersPerAdapterAndConnection) {
  Open();
  // Handle -1 reads the adapter-wide defaults.
  EXPECT_EQ(a.AudioGetParam(-1, AUDIOPARAM_RX_VOLUME), 100);
  EXPECT_EQ(a.AudioGetParam(-1, AUDIOPARAM_TX_VOLUME), 100);
  EXPECT_EQ(a.AudioGetParam(-1, AUDIOPARAM_BLOCKSIZE), 2048);
  int32_t before = ConnectedCall("200");
  ASSERT_GE(before, 0);
  // Changing the adapter-wide value affects only connections made afterwards: before keeps 100,
  // after gets 150.
  EXPECT_EQ(a.AudioSetParam(-1, AUDIOPARAM_TX_VOLUME, 150), 0);
  EXPECT_EQ(a.AudioGetParam(-1, AUDIOPARAM_TX_VOLUME), 150);
  int32_t after = ConnectedCall("201");
  ASSERT_GE(after, 0);
  EXPECT_EQ(a.AudioGetParam(before, AUDIOPARAM_TX_VOLUME), 100);
  EXPECT_EQ(a.AudioGetParam(after, AUDIOPARAM_TX_VOLUME), 150);
  // SEND_PENDING is read-only per connection but may be stored adapter-wide.
  EXPECT_EQ(a.AudioSetParam(after, AUDIOPARAM_SEND_PENDING, 3), AUDIO_ERR_READONLY);
  EXPECT_GE(a.AudioGetParam(after, AUDIOPARAM_SEND_PENDING), 0);
  EXPECT_EQ(a.AudioSetParam(-1, AUDIOPARAM_SEND_PENDING, 3), 0);  // only stored
  // Parameter 5 is unknown for a connection too.
  EXPECT_EQ(a.AudioGetParam(after, 5), AUDIO_ERR_PARAM);
  EXPECT_EQ(a.AudioSetParam(before, AUDIOPARAM_RX_VOLUME, 80), 0);
  EXPECT_EQ(a.AudioGetParam(before, AUDIOPARAM_RX_VOLUME), 80);
  // A connection that has ended is free: -6.
  size_t from = Recorder().Count();
  ASSERT_EQ(a.AudioHangup(before), 0);
  ASSERT_GE(Recorder().Wait(AUDIOCB_HANGUP, before, from, kWait), 0);
  EXPECT_EQ(a.AudioGetParam(before, AUDIOPARAM_TX_VOLUME), AUDIO_ERR_STATE);
  EXPECT_EQ(a.AudioSetParam(before, AUDIOPARAM_TX_VOLUME, 1), AUDIO_ERR_STATE);
}

TEST_F(ContractTest, HangupIsReportedAndFreesTheHandle) {
  Open();
  int32_t c = ConnectedCall("300");
  ASSERT_GE(c, 0);
  // The SENDING bit is masked so that a call with sending under way still compares as connected.
  EXPECT_EQ(a.AudioGetState(c) & ~AUDIO_STATE_SENDING, AUDIO_STATE_CONNECTED);
  size_t from = Recorder().Count();
  ASSERT_EQ(a.AudioHangup(c), 0);
  int i = Recorder().Wait(AUDIOCB_HANGUP, c, from, kWait);
  ASSERT_GE(i, 0);
  AdapterEvent e = Recorder().At((size_t)i);
  // The local hangup reports v1 0, and the event still carries the call's called number.
  EXPECT_EQ(e.v1, 0);
  EXPECT_EQ(e.state, AUDIO_STATE_IDLE);  // free while the server hears of it
  EXPECT_EQ(e.called, "300");
  EXPECT_EQ(a.AudioGetState(c), AUDIO_STATE_IDLE);
  // The handle is already free, so a second hangup is a parameter error.
  EXPECT_EQ(a.AudioHangup(c), AUDIO_ERR_PARAM);
  // Exactly one HANGUP for the call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Recorder().Wait(AUDIOCB_HANGUP, c, (size_t)i + 1, 0), -1);
}

TEST_F(ContractTest, ServiceRequests) {
  Open();
  int32_t c = ConnectedCall("400");
  ASSERT_GE(c, 0);
  // Release without a prior reserve succeeds; a second RESERVE answers 1 instead of 0.
  EXPECT_EQ(a.AudioServiceRequest(c, AUDIO_SERVICE_RELEASE), 0);  // nothing reserved
  EXPECT_EQ(a.AudioServiceRequest(c, AUDIO_SERVICE_RESERVE), 0);
  EXPECT_EQ(a.AudioServiceRequest(c, AUDIO_SERVICE_RESERVE), 1);
  EXPECT_EQ(a.AudioServiceRequest(c, AUDIO_SERVICE_RELEASE), 0);
  // 5 is not a service code, and RETRIEVE needs a held call.
  EXPECT_EQ(a.AudioServiceRequest(c, 5), AUDIO_ERR_PARAM);
  EXPECT_EQ(a.AudioServiceRequest(c, AUDIO_SERVICE_RETRIEVE), AUDIO_ERR_STATE);  // not held
  size_t from = Recorder().Count();
  ASSERT_EQ(a.AudioServiceRequest(c, AUDIO_SERVICE_HOLD), 0);
  int i = Recorder().Wait(AUDIOCB_HOLD, c, from, kWait);
  ASSERT_GE(i, 0);
  EXPECT_EQ(Recorder().At((size_t)i).v2, 0);
  EXPECT_EQ(a.AudioGetState(c), AUDIO_STATE_HELD);
  EXPECT_EQ(a.AudioServiceRequest(c, AUDIO_SERVICE_HOLD), AUDIO_ERR_STATE);
  from = Recorder().Count();
  ASSERT_EQ(a.AudioServiceRequest(c, AUDIO_SERVICE_RETRIEVE), 0);
  int r = Recorder().Wait(AUDIOCB_RETRIEVE, c, from, kWait);
  ASSERT_GE(r, 0);
  // RETRIEVE is followed by a new CALL event for the same connection.
  EXPECT_GE(Recorder().Wait(AUDIOCB_CALL, c, (size_t)r, kWait), r);  // data path again
}

TEST_F(ContractTest, OfferedCallRingsUntilDecided) {
  if (!HasDriver()) GTEST_SKIP() << "no far-end driver for this adapter";
  Open();
  // Ask again three times, writing the rule-match word; then accept.
  Recorder().ringAnswer = [](int32_t, AudioCallInfo* ci) {
    if (ci->rings < 4) {
      ci->serverWord = 1000 + ci->rings;
      return -1;
    }
    return 0;
  };
  int32_t c = a.OfferCall("0301234", "5550", SPEECH_VOICE, "");
  ASSERT_GE(c, 0);
  // Searching from index 0 suffices because Open reset the recorder.
  int call = Recorder().Wait(AUDIOCB_CALL, c, 0, kWait);
  ASSERT_GE(call, 0);
  std::vector<AdapterEvent> ev = Recorder().All();
  std::vector<AdapterEvent> rings;
  for (int i = 0; i < call; i++)
    if (ev[i].code == AUDIOCB_RING && ev[i].conn == c) rings.push_back(ev[i]);
  ASSERT_EQ(rings.size(), 4u);
  for (size_t i = 0; i < rings.size(); i++) {
    EXPECT_EQ(rings[i].rings, (int)i + 1);
    EXPECT_EQ(rings[i].offerTime, rings[0].offerTime);
    EXPECT_EQ(rings[i].serverWord, i == 0 ? 0 : 1000 + (int)i);
    EXPECT_EQ(rings[i].v1, SPEECH_VOICE);
    EXPECT_EQ(rings[i].v2, (int32_t)sizeof(AudioCallInfo));
    EXPECT_EQ(rings[i].calling, "0301234");
    EXPECT_EQ(rings[i].called, "5550");
    EXPECT_EQ(rings[i].state, AUDIO_STATE_RINGING);
  }
  // offerTime stays the same across rings and is nonzero, while the CALL event reports 0 for both
  // offerTime and rings.
  EXPECT_NE(rings[0].offerTime, 0u);
  AdapterEvent connected = ev[(size_t)call];
  EXPECT_EQ(connected.v1, SPEECH_VOICE);
  EXPECT_EQ(connected.v2, (int32_t)sizeof(AudioCallInfo));
  EXPECT_EQ(connected.offerTime, 0u);
  EXPECT_EQ(connected.rings, 0);
  EXPECT_EQ(connected.state, AUDIO_STATE_CONNECTED);
  // The far end hangs up with a reason.
  size_t from = Recorder().Count();
  // The reason given by the far end comes back in the HANGUP event's v2.
  ASSERT_EQ(a.RemoteHangup(c, 0x3490), 0);
  int h = Recorder().Wait(AUDIOCB_HANGUP, c, from, kWait);
  ASSERT_GE(h, 0);
  EXPECT_EQ(Recorder().At((size_t)h).v2, 0x3490);
  EXPECT_EQ(Recorder().At((size_t)h).calling, "0301234");
}

TEST_F(ContractTest, CallbacksAreSerialisedAndEndWithClose) {
  if (!HasDriver()) GTEST_SKIP() << "no far-end driver for this adapter";
  Open();
  // Each callback sleeps 300 microseconds, so overlapping delivery from different connections
  // would show up in overlaps.
  Recorder().callbackSleepUs = 300;  // widen the window for overlaps
  int32_t c1 = ConnectedCall("500");
  int32_t c2 = ConnectedCall("501");
  // Open's Reset cleared ringAnswer, so the recorder answers this call's RING with 0 and the call
  // is accepted.
  int32_t c3 = a.OfferCall("1", "2", SPEECH_VOICE, "");
  ASSERT_GE(c1, 0);
  ASSERT_GE(c2, 0);
  ASSERT_GE(c3, 0);
  ASSERT_EQ(a.ReceiveTone(c1, 440, 400, 8000), 0);
  ASSERT_EQ(a.ReceiveTone(c2, 880, 400, 8000), 0);
  ASSERT_EQ(a.InjectDTMF(c1, "123"), 0);
  std::string file = dir + "p.raw";
  testenv::WriteFile(file, std::string(3200, '\0'));
  ASSERT_EQ(a.AudioSendFile(c2, file.c_str(), 0x0108), 0);
  // SENDFILE_END shows the 3200-byte file finished sending on c2.
  ASSERT_GE(Recorder().Wait(AUDIOCB_SENDFILE_END, c2, 0, kWait), 0);
  ASSERT_GE(Recorder().Wait(AUDIOCB_CALL, c3, 0, kWait), 0);
  {
    // overlaps is read under the recorder's lock because RecordingCallback writes it.
    std::lock_guard<std::mutex> g(Recorder().lock);
    EXPECT_EQ(Recorder().overlaps, 0);
  }
  // After AudioClose nothing more arrives, although the calls were still up.
  ASSERT_EQ(a.AudioClose(), 0);
  size_t n = Recorder().Count();
  // During this pause the calls, still connected, would otherwise produce events.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Recorder().Count(), n);
}

// AudioClose drops the registration: a later AudioOpen without AudioSetCallback
// reports to nobody, and takes 0 as every answer, so an offered call is accepted.
TEST_F(ContractTest, ReopenWithoutCallbackReportsNothing) {
  if (!HasDriver()) GTEST_SKIP() << "no far-end driver for this adapter";
  Open();
  ASSERT_EQ(a.AudioClose(), 0);
  // Any event recorded from here on would have arrived after the close dropped the registration.
  size_t before = Recorder().Count();
  ASSERT_EQ(a.AudioOpen(), 0);
  int32_t c = a.OfferCall("0301", "100", SPEECH_VOICE, "");
  ASSERT_GE(c, 0);
  int32_t state = -1;
  // Polls every 10 ms for up to kWait/10 rounds, about kWait ms in all, because without a callback
  // there is no CALL event to wait for.
  for (int i = 0; i < kWait / 10 && state != AUDIO_STATE_CONNECTED; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = a.AudioGetState(c) & ~AUDIO_STATE_SENDING;
  }
  EXPECT_EQ(state, AUDIO_STATE_CONNECTED);
  ASSERT_EQ(a.AudioHangup(c), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Neither the accepted call nor its hangup reached the recorder.
  EXPECT_EQ(Recorder().Count(), before);
}

}  // namespace
