// The simulated line: ring answers, the number table, send files in scaled real
// time with capture, received audio, keys, supplementary services, injected events,
// and the control socket driven by simaudioctl.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audioformat.h"
#include "helper_adapter.h"

namespace {

// Milliseconds that every recorder and log wait allows before the test fails; the tests pass 0
// instead where they only check events already recorded.
const int kWait = 5000;
using Clock = std::chrono::steady_clock;

using testenv::Shell;

// Writes bare 16-bit samples, 2 bytes each in host order, with no header. A failed open ends only
// this helper, not the calling test, because gtest's fatal assertions return from the function
// they are in.
void WriteSamples(const std::string& path, const std::vector<int16_t>& s) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(s.data(), 2, s.size(), f);
  fclose(f);
}

// Two-call pattern: a null buffer asks only for the count of captured samples, then a second call
// fills a vector of that size. A count of zero or below gives an empty vector.
std::vector<int16_t> Sent(int32_t c) {
  int32_t n = Adapter().GetSent(c, nullptr, 0);
  std::vector<int16_t> s(n > 0 ? (size_t)n : 0);
  if (n > 0) Adapter().GetSent(c, s.data(), n);
  return s;
}

// Each test opens the adapter itself through Open, with its own scale and extra profile lines;
// TearDown closes it, so no call or setting leaks into the next test.
class SimAudioTest : public ::testing::Test {
 protected:
  // The loaded adapter's entry points; lib stays null when the library could not be loaded, and
  // AdapterPath names what was tried.
  AdapterApi& a = Adapter();
  std::string dir;
  void SetUp() override {
    ASSERT_NE(a.lib, nullptr) << AdapterPath();
    // OfferCall and the other simulation hooks exist only in the simulated line, so any other
    // adapter is skipped rather than failed.
    if (!a.OfferCall) GTEST_SKIP() << "not the simulated line";
    dir = testenv::MakeTempDir("simaudio.");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    // AudioClose is checked too, because a skipped or failed SetUp can get here without the entry
    // point.
    if (a.AudioClose) a.AudioClose();
    if (!dir.empty()) testenv::RemoveTree(dir);
  }
  // scale speeds up the line's clock: at 100, 1000 ms of line time takes 10 ms. extra is appended
  // to the generated profile as whole "key=value\n" lines.
  void Open(double scale = 50, const std::string& extra = "") {
    ASSERT_EQ(OpenSimAdapter(dir, scale, extra), 0);
  }
  // Counting the recorder before the offer means Wait finds only this call's event, not one from
  // an earlier call with the same number. A negative id from OfferCall is passed through; -1000
  // marks an offer that never connected, which no adapter error code clashes with in these tests.
  int32_t Incoming(const char* calling = "0301", const char* called = "100") {
    size_t from = Recorder().Count();
    int32_t c = a.OfferCall(calling, called, SPEECH_VOICE, "");
    if (c < 0) return c;
    if (Recorder().Wait(AUDIOCB_CALL, c, from, kWait) < 0) return -1000;
    return c;
  }
  // Searches the log from its first line, so a line logged earlier in the test also counts.
  bool Logged(const std::string& text, int timeoutMs = kWait) {
    return a.WaitLog(text.c_str(), 0, timeoutMs) >= 0;
  }
};

// Each case makes the server's ring callback return one answer code, then checks the call event,
// the hang-up reason and the log line that code must lead to.
TEST_F(SimAudioTest, EveryRingAnswerIsActedOn) {
  Open(100);
  struct Case {
    int32_t answer;
    int32_t offeredKind;
    int32_t callKind;   // AUDIOCB_CALL expected with this kind, 0 for none
    int32_t reason;     // AUDIOCB_HANGUP expected with this reason, -1 for none
    // A fragment of the line the simulator logs for this answer, searched for only from logFrom
    // on.
    const char* log;
  } cases[] = {
      {0, SPEECH_FAX, SPEECH_FAX, -1, "accept"},
      {1, SPEECH_FAX, SPEECH_VOICE, -1, "accept"},
      {3, SPEECH_VOICE, SPEECH_FAX, -1, "accept"},
      {4, SPEECH_VOICE, 0, SIMAUDIO_REASON_INCOMPATIBLE, "not carried"},
      {32, SPEECH_VOICE, 0, -1, "deflect"},
      {33, SPEECH_VOICE, 0, SIMAUDIO_REASON_BUSY, "reject"},
      {34, SPEECH_VOICE, 0, SIMAUDIO_REASON_NORMAL, "reject"},
      {35, SPEECH_VOICE, 0, SIMAUDIO_REASON_NORMAL, "reject"},
      {36, SPEECH_VOICE, 0, -1, "ignore"},
      {0x34A2, SPEECH_VOICE, 0, 0x34A2, "reject"},
  };
  for (const Case& k : cases) {
    int32_t answer = k.answer;
    // The answer is captured by value because the callback outlives this iteration's k. For
    // RING_DEFLECT the callback also writes the new destination into the call info, which the log
    // line checked after the loop must show.
    Recorder().ringAnswer = [answer](int32_t, AudioCallInfo* ci) {
      if (answer == RING_DEFLECT) snprintf(ci->called, AUDIO_CALLED_BUFFER, "%s", "0899");
      return answer;
    };
    // Both start marks keep each case from matching events or log lines left by the case before.
    size_t from = Recorder().Count();
    int32_t logFrom = a.LogCount();
    int32_t c = a.OfferCall("777", "100", k.offeredKind, "");
    ASSERT_GE(c, 0);
    ASSERT_GE(a.WaitLog(k.log, logFrom, kWait), 0) << k.answer;
    // Accepted calls are hung up from this side and the hang-up is awaited, so that the line is
    // free again before the next offer.
    if (k.callKind) {
      int i = Recorder().Wait(AUDIOCB_CALL, c, from, kWait);
      ASSERT_GE(i, 0) << k.answer;
      EXPECT_EQ(Recorder().At((size_t)i).v1, k.callKind);
      ASSERT_EQ(a.AudioHangup(c), 0);
      ASSERT_GE(Recorder().Wait(AUDIOCB_HANGUP, c, from, kWait), 0);
    } else if (k.reason >= 0) {
      int i = Recorder().Wait(AUDIOCB_HANGUP, c, from, kWait);
      ASSERT_GE(i, 0) << k.answer;
      EXPECT_EQ(Recorder().At((size_t)i).v2, k.reason) << k.answer;
      // Timeout 0: the hang-up has already come, so any call event for this offer would already be
      // recorded.
      EXPECT_EQ(Recorder().Wait(AUDIOCB_CALL, c, from, 0), -1) << k.answer;
    } else {
      // Deflected or ignored: forgotten at once, nothing more reported.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      // The 60 ms pause gives a late event time to show; the connection must already be back to
      // idle.
      EXPECT_EQ(a.AudioGetState(c), AUDIO_STATE_IDLE) << k.answer;
      EXPECT_EQ(Recorder().Wait(AUDIOCB_HANGUP, c, from, 0), -1) << k.answer;
      EXPECT_EQ(Recorder().Wait(AUDIOCB_CALL, c, from, 0), -1) << k.answer;
    }
  }
  // WaitLog returns the index of the matching log line; "line N" on the control interface returns
  // that line's text, which has to name the deflection target 0899 set in the callback.
  EXPECT_GE(a.WaitLog("deflect", 0, 0), 0);
  char line[256];
  ASSERT_GE(a.Command(("line " + std::to_string(a.WaitLog("deflect", 0, 0))).c_str(), line,
                      sizeof line), 0);
  EXPECT_NE(strstr(line, "to 0899"), nullptr) << line;
}

TEST_F(SimAudioTest, CallerGivesUpAndOfferNeverRungIsDropped) {
  // The first ring comes 3 ms after the offer; the caller waits 1 s, so that even a
  // worker delayed under load rings first (an offer never rung would be dropped).
  Open(100, "offer_timeout_ms=100000\n");
  // A negative answer leaves the offer ringing; with offer_timeout_ms at 100000 and the scale at
  // 100 the caller gives up after 1 s of real time and hangs up with the normal reason.
  Recorder().ringAnswer = [](int32_t, AudioCallInfo*) { return -1; };
  int32_t c = a.OfferCall("1", "2", SPEECH_VOICE, "");
  ASSERT_GE(c, 0);
  ASSERT_GE(Recorder().Wait(AUDIOCB_RING, c, 0, kWait), 0);
  int h = Recorder().Wait(AUDIOCB_HANGUP, c, 0, kWait);
  ASSERT_GE(h, 0);
  EXPECT_EQ(Recorder().At((size_t)h).v2, SIMAUDIO_REASON_NORMAL);
  // The far end hangs up before the first ring: the server never hears of it. The
  // line runs slowly now (first ring after 30 s), so the hang-up surely comes first.
  a.SetTimeScale(0.01);
  size_t from = Recorder().Count();
  int32_t d = a.OfferCall("1", "2", SPEECH_VOICE, "");
  ASSERT_GE(d, 0);
  // The far end hangs up while the offer has not rung yet; the simulator only logs a drop, and the
  // 50 ms pause below gives a stray ring or hang-up event time to show up.
  ASSERT_EQ(a.RemoteHangup(d, SIMAUDIO_REASON_NORMAL), 0);
  EXPECT_TRUE(Logged("drop " + std::to_string(d)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Recorder().Wait(AUDIOCB_RING, d, from, 0), -1);
  EXPECT_EQ(Recorder().Wait(AUDIOCB_HANGUP, d, from, 0), -1);
}

TEST_F(SimAudioTest, OutgoingCallsFollowTheNumberTable) {
  // Entries are separated by commas; "301" is matched exactly before the prefix entry "30*".
  // no_answer_ms=800 at scale 100 ends an unanswered call after 8 ms of real time.
  Open(100, "numbers=200=busy, 30*=noanswer, 301=answer:500:400, 4*=invalid\nno_answer_ms=800\n");
  struct { const char* number; int rings; int call; int32_t reason; } cases[] = {
      {"200", 0, 0, SIMAUDIO_REASON_BUSY},
      {"3055", 1, 0, SIMAUDIO_REASON_NO_ANSWER},
      {"301", 1, 1, SIMAUDIO_REASON_NORMAL},  // exact entry wins; far end ends after 400 ms
      {"4711", 0, 0, SIMAUDIO_REASON_UNALLOCATED},
  };
  for (auto& k : cases) {
    size_t from = Recorder().Count();
    // A fourth argument of -1 asks for no reserved channel; ChannelsAndReservations passes a call
    // id there instead.
    int32_t c = a.AudioConnect(k.number, "100", 0, -1, SPEECH_VOICE, nullptr);
    ASSERT_GE(c, 0) << k.number;
    int h = Recorder().Wait(AUDIOCB_HANGUP, c, from, kWait);
    ASSERT_GE(h, 0) << k.number;
    EXPECT_EQ(Recorder().At((size_t)h).v2, k.reason) << k.number;
    // Both events come before the hang-up if at all, so a zero timeout is enough to find them.
    int ring = Recorder().Wait(AUDIOCB_RING, c, from, 0);
    int call = Recorder().Wait(AUDIOCB_CALL, c, from, 0);
    EXPECT_EQ(ring >= 0, k.rings == 1) << k.number;
    EXPECT_EQ(call >= 0, k.call == 1) << k.number;
    if (call >= 0) {
      EXPECT_LT(ring, call);
    }
  }
  // Changed at run time through the control commands.
  char reply[256];
  // The command replaces the table entry for 200 while the line runs; an unknown action after the
  // number is refused with a nonzero result.
  EXPECT_EQ(a.Command("number 200 answer 100", reply, sizeof reply), 0) << reply;
  EXPECT_NE(a.Command("number 200 explode", reply, sizeof reply), 0);
  size_t from = Recorder().Count();
  int32_t c = a.AudioConnect("200", nullptr, 0, -1, SPEECH_VOICE, nullptr);
  EXPECT_GE(Recorder().Wait(AUDIOCB_CALL, c, from, kWait), 0);
}

TEST_F(SimAudioTest, SendFilePlaysInScaledRealTimeAndIsCaptured) {
  Open(5);  // 5 times real time: half a second of audio takes about 100 ms
  int32_t c = Incoming();
  ASSERT_GE(c, 0);
  std::vector<int16_t> samples(4000);
  // A ramp gives every sample a different value, so a lost, doubled or reordered sample shows in
  // the comparison with the capture.
  for (size_t i = 0; i < samples.size(); i++) samples[i] = (int16_t)(i * 7 - 14000);
  std::string file = dir + "prompt.raw";
  WriteSamples(file, samples);
  size_t from = Recorder().Count();
  auto start = Clock::now();
  ASSERT_EQ(a.AudioSendFile(c, file.c_str(), 0x0108), 0);
  EXPECT_TRUE(a.AudioGetState(c) & AUDIO_STATE_SENDING);
  int end = Recorder().Wait(AUDIOCB_SENDFILE_END, c, from, kWait);
  ASSERT_GE(end, 0);
  // Paced by the line, never faster; how much slower is up to the machine's load.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // 4000 samples are the half second noted above; at scale 5 that is 100 ms, and the 80 ms bound
  // leaves room for timer granularity without allowing faster than paced playback.
  EXPECT_GE(ms, 80);
  EXPECT_EQ(a.AudioGetState(c), AUDIO_STATE_CONNECTED);
  // Level events: the queued size first, then falling to 0 block by block.
  std::vector<int32_t> levels;
  for (auto& e : Recorder().All())
    if (e.conn == c && e.code == AUDIOCB_SENDFILE_LEVEL) levels.push_back(e.v2);
  ASSERT_GE(levels.size(), 3u);
  // The first level is the queued size in bytes: 4000 samples × 2 = 8000.
  EXPECT_EQ(levels.front(), 8000);
  EXPECT_EQ(levels.back(), 0);
  for (size_t i = 1; i < levels.size(); i++) EXPECT_LE(levels[i], levels[i - 1]);
  // The capture must equal the file exactly, since the transmit volume is still untouched at this
  // point.
  EXPECT_EQ(Sent(c), samples);

  // An A-law file at half volume: the far end hears the decoded, scaled samples.
  std::vector<uint8_t> alaw(800);
  for (size_t i = 0; i < alaw.size(); i++) alaw[i] = PcmToAlaw((int16_t)(i * 40 - 16000));
  std::string afile = dir + "prompt.al";
  FILE* f = fopen(afile.c_str(), "wb");
  fwrite(alaw.data(), 1, alaw.size(), f);
  fclose(f);
  // A volume of 50 halves each decoded sample in integer arithmetic, truncating toward zero, as
  // the expected value below computes it.
  ASSERT_EQ(a.AudioSetParam(c, AUDIOPARAM_TX_VOLUME, 50), 0);
  from = Recorder().Count();
  ASSERT_EQ(a.AudioSendFile(c, afile.c_str(), 0x0208), 0);
  ASSERT_GE(Recorder().Wait(AUDIOCB_SENDFILE_END, c, from, kWait), 0);
  std::vector<int16_t> sent = Sent(c);
  // The capture keeps growing across sends: 4000 samples from the first file plus one sample per
  // A-law byte, 800, make 4800.
  ASSERT_EQ(sent.size(), samples.size() + alaw.size());
  for (size_t i = 0; i < alaw.size(); i++)
    ASSERT_EQ(sent[samples.size() + i], AlawToPcm(alaw[i]) * 50 / 100) << i;

  // Errors, and a NULL path that drops the queue without an end event.
  EXPECT_EQ(a.AudioSendFile(c, (dir + "missing.raw").c_str(), 0x0108), AUDIO_ERR_FILE);
  // A path of 300 characters is refused as a pointer error, not a file error.
  EXPECT_EQ(a.AudioSendFile(c, std::string(300, 'x').c_str(), 0x0108), AUDIO_ERR_POINTER);
  EXPECT_EQ(a.AudioSendFile(c, file.c_str(), 0x0110), AUDIO_ERR_PARAM);
  // At scale 1 the 4000 samples take half a second, so the queue is still full when the null path
  // below cancels it.
  a.SetTimeScale(1);  // real time, so the queue is still full when dropped
  from = Recorder().Count();
  ASSERT_EQ(a.AudioSendFile(c, file.c_str(), 0x0108), 0);
  // Cancelling takes the sending state away at once, and the 80 ms pause shows that no end event
  // follows.
  ASSERT_EQ(a.AudioSendFile(c, nullptr, 0), 0);
  EXPECT_EQ(a.AudioGetState(c), AUDIO_STATE_CONNECTED);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(Recorder().Wait(AUDIOCB_SENDFILE_END, c, from, 0), -1);
  ASSERT_EQ(a.AudioHangup(c), 0);
  // After the hang-up, sending is refused as a state error.
  EXPECT_EQ(a.AudioSendFile(c, file.c_str(), 0x0108), AUDIO_ERR_STATE);
}

TEST_F(SimAudioTest, SendDataHonoursTheWindow) {
  // At scale 1 the first ring would take real time; ring_first_ms=10 keeps Incoming quick.
  ASSERT_EQ(OpenSimAdapter(dir, 1, "ring_first_ms=10\n"), 0);
  int32_t c = Incoming();
  ASSERT_GE(c, 0);
  std::vector<int16_t> block(160, 1234);
  int taken = 0, full = 0;
  // Three more blocks than the window holds: exactly the first SIMAUDIO_WINDOW are taken, and each
  // of the last three is refused with SIMAUDIO_WINDOW_FULL instead of an error.
  for (int i = 0; i < SIMAUDIO_WINDOW + 3; i++) {
    int32_t rc = a.AudioSendData(c, block.data(), 160, 0x0108);
    if (rc == 0) taken++;
    else if (rc == SIMAUDIO_WINDOW_FULL) full++;
  }
  EXPECT_EQ(taken, SIMAUDIO_WINDOW);
  EXPECT_EQ(full, 3);
  EXPECT_EQ(a.AudioGetParam(c, AUDIOPARAM_SEND_PENDING), SIMAUDIO_WINDOW);
  // A single block of 2049 samples is refused as a parameter error.
  EXPECT_EQ(a.AudioSendData(c, block.data(), 2049, 0x0108), AUDIO_ERR_PARAM);
  // The line plays 20 ms per block: the window opens again as it does.
  auto deadline = Clock::now() + std::chrono::milliseconds(kWait);
  // Polls every 5 ms until the line has played a block and the pending count drops below the
  // window, giving up after kWait.
  while (a.AudioGetParam(c, AUDIOPARAM_SEND_PENDING) >= SIMAUDIO_WINDOW && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LT(a.AudioGetParam(c, AUDIOPARAM_SEND_PENDING), SIMAUDIO_WINDOW);
  EXPECT_EQ(a.AudioSendData(c, block.data(), 160, 0x0108), 0);
  // The capture holds every accepted block, those still pending included, and none of the three
  // refused ones: SIMAUDIO_WINDOW + 1 blocks of 160 samples.
  EXPECT_EQ(Sent(c).size(), (size_t)(SIMAUDIO_WINDOW + 1) * 160);
}

TEST_F(SimAudioTest, ReceivedAudioKeysAndEvents) {
  Open(50, "idle_data=no\n");
  int32_t c = Incoming();
  ASSERT_GE(c, 0);
  std::vector<int16_t> samples(1000);
  for (size_t i = 0; i < samples.size(); i++) samples[i] = (int16_t)(i * 30 - 15000);
  std::string wav = dir + "caller.wav";
  std::string raw = dir + "caller.raw";
  WriteSamples(raw, samples);
  // The far end speaks a WAV file (the header is not audio) and then a tone.
  ASSERT_EQ(AudioFileConvert(wav.c_str(), 0x0108, raw.c_str(), 0x0108), 1);  // level 28000
  std::vector<int16_t> expect(samples.size() - 1);
  // The ramp runs from -15000 (i = 0) to 14970 (i = 999), so the peak is 15000 and the first
  // sample scales to -28000. The product stays within int: 15000 × 28000 = 420000000.
  int peak = 15000;
  for (size_t i = 0; i < expect.size(); i++) expect[i] = (int16_t)(samples[i] * 28000 / peak);
  size_t from = Recorder().Count();
  ASSERT_EQ(a.ReceiveFile(c, wav.c_str(), 0), 0);
  ASSERT_EQ(a.AudioSetParam(c, AUDIOPARAM_RX_VOLUME, 100), 0);
  std::vector<int16_t> got;
  // Received audio comes in several DATA events; at most 50 are read, until enough samples are
  // collected.
  for (int i = 0; i < 50 && got.size() < expect.size(); i++) {
    int e = Recorder().Wait(AUDIOCB_DATA, c, from, kWait);
    ASSERT_GE(e, 0);
    AdapterEvent ev = Recorder().At((size_t)e);
    EXPECT_EQ(ev.v1, 0x0108);
    // Each event's bytes are little-endian 16-bit samples, and v2 is the count of samples, not of
    // bytes.
    for (int k = 0; k < ev.v2; k++) got.push_back((int16_t)(ev.data[2 * k] | (ev.data[2 * k + 1] << 8)));
    // Starting the next wait just after this event keeps the same block from being read twice.
    from = (size_t)e + 1;
  }
  EXPECT_EQ(got, expect);

  ASSERT_EQ(a.ReceiveTone(c, 1000, 100, 10000), 0);
  int e = Recorder().Wait(AUDIOCB_DATA, c, from, kWait);
  ASSERT_GE(e, 0);
  // Only the loudness of the first tone block is checked; its mean level has to exceed 5000.
  EXPECT_GT(AudioMeanLevel(Recorder().At((size_t)e).data.data(), Recorder().At((size_t)e).v2, 0x0108),
            5000u);

  // 40 keys arrive as 31 + 9.
  from = Recorder().Count();
  // 40 keys are delivered in two DTMF events, 31 and then 9; the texts joined must give back the
  // whole string in order.
  std::string keys = "0123456789*#0123456789*#0123456789*#0123";
  ASSERT_EQ(a.InjectDTMF(c, keys.c_str()), 0);
  int d1 = Recorder().Wait(AUDIOCB_DTMF, c, from, kWait);
  ASSERT_GE(d1, 0);
  int d2 = Recorder().Wait(AUDIOCB_DTMF, c, (size_t)d1 + 1, kWait);
  ASSERT_GE(d2, 0);
  EXPECT_EQ(Recorder().At((size_t)d1).v2, 31);
  EXPECT_EQ(Recorder().At((size_t)d1).text + Recorder().At((size_t)d2).text, keys);

  // Events the network may send: charge, date and time, display text, redirection.
  from = Recorder().Count();
  ASSERT_EQ(a.Inject(c, AUDIOCB_CHARGE, 12, nullptr), 0);
  // The date text is five numbers that arrive as five bytes in the event's data; text that does
  // not parse is refused with AUDIO_ERR_PARAM, and DATA cannot be injected at all.
  ASSERT_EQ(a.Inject(c, AUDIOCB_DATETIME, 0, "24 12 31 23 59"), 0);
  ASSERT_EQ(a.Inject(c, AUDIOCB_DISPLAYMSG, 0, "Hallo Welt"), 0);
  ASSERT_EQ(a.Inject(c, AUDIOCB_REDIRECT, 0, "0401"), 0);
  EXPECT_EQ(a.Inject(c, AUDIOCB_DATETIME, 0, "garbage"), AUDIO_ERR_PARAM);
  EXPECT_EQ(a.Inject(c, AUDIOCB_DATA, 0, nullptr), AUDIO_ERR_PARAM);
  int ch = Recorder().Wait(AUDIOCB_CHARGE, c, from, kWait);
  int dt = Recorder().Wait(AUDIOCB_DATETIME, c, from, kWait);
  int dm = Recorder().Wait(AUDIOCB_DISPLAYMSG, c, from, kWait);
  int rd = Recorder().Wait(AUDIOCB_REDIRECT, c, from, kWait);
  ASSERT_TRUE(ch >= 0 && dt >= 0 && dm >= 0 && rd >= 0);
  EXPECT_EQ(Recorder().At((size_t)ch).v2, 12);
  EXPECT_EQ(Recorder().At((size_t)dt).data, (std::vector<uint8_t>{24, 12, 31, 23, 59}));
  EXPECT_EQ(Recorder().At((size_t)dm).text, "Hallo Welt");
  EXPECT_EQ(Recorder().At((size_t)rd).redirecting, "0401");
  // A redirection event carries a whole AudioCallInfo, and v2 holds its size.
  EXPECT_EQ(Recorder().At((size_t)rd).v2, (int32_t)sizeof(AudioCallInfo));
  EXPECT_LT(ch, dt);  // delivered in the order they happened
  EXPECT_LT(dm, rd);
}

TEST_F(SimAudioTest, ReconnectReportsTheNewKind) {
  Open(100);
  int32_t c = Incoming();
  ASSERT_GE(c, 0);
  size_t from = Recorder().Count();
  // An unknown kind 9 is refused before anything changes.
  EXPECT_EQ(a.AudioReconnect(c, 9, nullptr), AUDIO_ERR_PARAM);
  ASSERT_EQ(a.AudioReconnect(c, SPEECH_FAX, "+49 30 1234"), 0);
  int i = Recorder().Wait(AUDIOCB_CALL, c, from, kWait);
  ASSERT_GE(i, 0);
  EXPECT_EQ(Recorder().At((size_t)i).v1, SPEECH_FAX);
  // Fax data passes as bytes; the hang-up of a fax call carries a fax result.
  ASSERT_EQ(a.AudioSendData(c, "\x01\x02\x03", 3, 0), 0);
  EXPECT_EQ(a.GetSent(c, nullptr, 0), 3);
  from = Recorder().Count();
  ASSERT_EQ(a.RemoteHangup(c, SIMAUDIO_REASON_NORMAL), 0);
  int h = Recorder().Wait(AUDIOCB_HANGUP, c, from, kWait);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(Recorder().At((size_t)h).hasFaxResult);
  // Once the call has ended the connection is free, and reconnecting it is refused as a parameter
  // error.
  EXPECT_EQ(a.AudioReconnect(c, SPEECH_VOICE, nullptr), AUDIO_ERR_PARAM);  // free now
}

TEST_F(SimAudioTest, HoldTransferConferenceAndLoopback) {
  Open(100);
  int32_t first = Incoming("111", "100");
  int32_t second = Incoming("222", "100");
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);

  // A refused hold is reported and leaves the call connected.
  ASSERT_EQ(a.SetServiceResult(AUDIOCB_HOLD, 0x3300), 0);
  size_t from = Recorder().Count();
  ASSERT_EQ(a.AudioServiceRequest(first, AUDIO_SERVICE_HOLD), 0);
  int i = Recorder().Wait(AUDIOCB_HOLD, first, from, kWait);
  ASSERT_GE(i, 0);
  EXPECT_EQ(Recorder().At((size_t)i).v2, 0x3300);
  EXPECT_EQ(a.AudioGetState(first), AUDIO_STATE_CONNECTED);
  from = Recorder().Count();
  ASSERT_EQ(a.AudioServiceRequest(first, AUDIO_SERVICE_HOLD), 0);
  ASSERT_GE(Recorder().Wait(AUDIOCB_HOLD, first, from, kWait), 0);
  EXPECT_EQ(a.AudioGetState(first), AUDIO_STATE_HELD);

  // Conference with the arguments the other way about; then its end.
  EXPECT_EQ(a.AudioCallTransfer(first, second, 9), AUDIO_ERR_PARAM);
  // Transfer wants the held call first; with the connected call first it is a state error, while
  // the conference accepts its two calls in either order.
  EXPECT_EQ(a.AudioCallTransfer(second, first, AUDIO_TRANSFER_EXPLICIT), AUDIO_ERR_STATE);
  EXPECT_EQ(a.AudioConference(second, second, 1), AUDIO_ERR_PARAM);
  // A flag of 0 ends a conference, which is a state error while none is running.
  EXPECT_EQ(a.AudioConference(first, second, 0), AUDIO_ERR_STATE);
  from = Recorder().Count();
  ASSERT_EQ(a.AudioConference(second, first, 1), 0);
  i = Recorder().Wait(AUDIOCB_3PTY_BEGIN, first, from, kWait);
  ASSERT_GE(i, 0);
  // The conference start is reported on the held call, with result 0; after its end that call is
  // held again.
  EXPECT_EQ(Recorder().At((size_t)i).v2, 0);
  from = Recorder().Count();
  ASSERT_EQ(a.AudioConference(first, second, 0), 0);
  ASSERT_GE(Recorder().Wait(AUDIOCB_3PTY_END, first, from, kWait), 0);
  EXPECT_EQ(a.AudioGetState(first), AUDIO_STATE_HELD);

  // Explicit transfer: the outcome, then both calls leave this line.
  from = Recorder().Count();
  ASSERT_EQ(a.AudioCallTransfer(first, second, AUDIO_TRANSFER_EXPLICIT), 0);
  i = Recorder().Wait(AUDIOCB_ECT, first, from, kWait);
  ASSERT_GE(i, 0);
  EXPECT_EQ(Recorder().At((size_t)i).v2, 0);
  // Both hang-ups are searched for only after the transfer event, so they must follow it.
  EXPECT_GE(Recorder().Wait(AUDIOCB_HANGUP, first, (size_t)i, kWait), 0);
  EXPECT_GE(Recorder().Wait(AUDIOCB_HANGUP, second, (size_t)i, kWait), 0);

  // Loopback: each call hears the other; the server may not send on them.
  int32_t x = Incoming("333", "100");
  int32_t y = Incoming("444", "100");
  ASSERT_GE(x, 0);
  ASSERT_GE(y, 0);
  ASSERT_EQ(a.AudioCallTransfer(x, y, AUDIO_TRANSFER_LOOPBACK), 0);
  int16_t s[4] = {1, 2, 3, 4};
  // On a looped call the server's own sending is refused as a state error.
  EXPECT_EQ(a.AudioSendData(x, s, 4, 0x0108), AUDIO_ERR_STATE);
  ASSERT_EQ(a.ReceiveTone(x, 500, 100, 9000), 0);
  // The tone follows whatever quiet the line relayed before it.
  auto loud = [&] {
    int n = 0;
    for (int16_t v : Sent(y)) n += v > 5000 || v < -5000;
    return n;
  };
  for (int k = 0; k < 200 && loud() < 300; k++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(loud(), 300);
  // The looped call y gets no DATA events: what x hears reaches y's capture, not the server.
  EXPECT_EQ(Recorder().Wait(AUDIOCB_DATA, y, Recorder().Count(), 50), -1);
}

TEST_F(SimAudioTest, ChannelsAndReservations) {
  // With two channels, the incoming call takes one and the reservation the other.
  Open(100, "channels=2\n");
  int32_t c = Incoming();
  ASSERT_GE(c, 0);
  EXPECT_EQ(a.AudioServiceRequest(c, AUDIO_SERVICE_RESERVE), 0);
  // Both channels are taken: no further call, except on the reserved channel.
  EXPECT_EQ(a.OfferCall("1", "2", SPEECH_VOICE, ""), AUDIO_ERR_RESOURCE);
  EXPECT_EQ(a.AudioConnect("99", nullptr, 0, -1, SPEECH_VOICE, nullptr), AUDIO_ERR_RESOURCE);
  // Passing the reserving call's id as the fourth argument places the outgoing call on the
  // reserved channel.
  int32_t out = a.AudioConnect("99", nullptr, 0, c, SPEECH_VOICE, nullptr);
  EXPECT_GE(out, 0);
  // A second reservation is refused, since no channel is left.
  EXPECT_EQ(a.AudioServiceRequest(c, AUDIO_SERVICE_RESERVE), AUDIO_ERR_RESOURCE);
}

TEST_F(SimAudioTest, ControlSocketDrivesTheLine) {
  std::string sock = dir + "ctl.sock";
  Open(100, "control_socket=" + sock + "\n");
  // The socket path is quoted for the shell; each command is appended to this prefix.
  std::string ctl = std::string(ORVA_STAGE_DIR) + "/simaudioctl -s '" + sock + "' ";
  int rc = -1;
  std::string out = Shell(ctl + "call 0301 100 1", &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_EQ(out.compare(0, 3, "ok "), 0) << out;
  // The reply to "call" is "ok " followed by the new call's id.
  int32_t c = atoi(out.c_str() + 3);
  ASSERT_GE(Recorder().Wait(AUDIOCB_CALL, c, 0, kWait), 0);

  // A script on standard input, with waits on the line's own log.
  std::string script = dir + "script.txt";
  std::string n = std::to_string(c);
  // Each wait line blocks until the quoted text appears in the line's log or its timeout in
  // milliseconds runs out, which keeps the script in step with the line.
  testenv::WriteFile(script, "wait \"connect " + n + "\" 3000\n"
                             "dtmf " + n + " 42#\n"
                             "wait \"dtmf-in " + n + " 42#\" 3000\n"
                             "state " + n + "\n"
                             "display " + n + " Guten Tag\n"
                             "sent " + n + " " + dir + "sent.wav\n"
                             "hangup " + n + " 0x3491\n"
                             "wait \"hangup " + n + " reason 0x3491\" 3000\n");
  out = Shell(ctl + "< '" + script + "'", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("ok 4\n"), std::string::npos) << out;  // state: connected
  int d = Recorder().Wait(AUDIOCB_DTMF, c, 0, kWait);
  ASSERT_GE(d, 0);
  EXPECT_EQ(Recorder().At((size_t)d).text, "42#");
  int m = Recorder().Wait(AUDIOCB_DISPLAYMSG, c, 0, kWait);
  ASSERT_GE(m, 0);
  EXPECT_EQ(Recorder().At((size_t)m).text, "Guten Tag");
  int h = Recorder().Wait(AUDIOCB_HANGUP, c, 0, kWait);
  ASSERT_GE(h, 0);
  EXPECT_EQ(Recorder().At((size_t)h).v2, 0x3491);
  // "sent" writes the capture as a WAV file, whose header has to be readable.
  EXPECT_EQ(WavHeaderRead((dir + "sent.wav").c_str(), nullptr), 0x0108u);

  // Errors come back as such, with a failing exit code.
  out = Shell(ctl + "hangup 99", &rc);
  // A command the line refuses exits with 1 and a reply starting "error:".
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.compare(0, 6, "error:"), 0) << out;
  out = Shell(ctl + "frobnicate", &rc);
  EXPECT_EQ(rc, 1);
  // The client finds the socket through the profile as well.
  out = Shell(std::string(ORVA_STAGE_DIR) + "/simaudioctl -p '" + dir + "orva.obp' count", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.compare(0, 3, "ok "), 0) << out;
  // The socket is the owner's only; a closed adapter removes it.
  struct stat st;
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  // Only the owner may read or write the socket: permission bits 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  a.AudioClose();
  EXPECT_NE(stat(sock.c_str(), &st), 0);
  out = Shell(ctl + "count 2>&1", &rc);
  // With the socket gone, the client fails with exit code 2, apart from the 1 of a refused
  // command.
  EXPECT_EQ(rc, 2);
}

TEST_F(SimAudioTest, ExportsOnlyItsInterface) {
  // nm lists the library's defined dynamic symbols; awk keeps the third column, the name.
  std::string syms = Shell("nm -D --defined-only '" + AdapterPath() + "' | awk '{print $3}'");
  size_t pos = 0, count = 0;
  while (pos < syms.size()) {
    size_t nl = syms.find('\n', pos);
    std::string name = syms.substr(pos, nl - pos);
    // A last line without a newline ends the loop instead of being searched again.
    pos = nl == std::string::npos ? syms.size() : nl + 1;
    if (name.empty()) continue;
    count++;
    EXPECT_TRUE(name == "GetInfo" || name.rfind("Audio", 0) == 0 || name.rfind("SimAudio", 0) == 0)
        << name;
  }
  // The count must match exactly, so any added or removed export fails the test, even one with an
  // allowed prefix.
  EXPECT_EQ(count, 18u + 15u);
}

TEST_F(SimAudioTest, ControlSocketLeavesOtherFilesAlone) {
  std::string path = dir + "notasocket";
  testenv::WriteFile(path, "keep me");
  // The path already holds a plain file; opening the adapter must leave it as it is.
  Open(100, "control_socket=" + path + "\n");
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Zeroed so that the 7 bytes read are followed by a terminator for the string comparison.
  char buf[16] = {0};
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 7u);
  fclose(f);
  EXPECT_STREQ(buf, "keep me");
}

}  // namespace
