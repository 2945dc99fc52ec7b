// Audio data through isdnvoice.oba against the CAPI simulator: received blocks
// decoded for the server, prompt files played to the far end with their level
// events, the send window, volumes, the loopback relay and DTMF both ways.
#include <fcntl.h>
#include <filesystem>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "audioformat.h"
#include "callfixture.h"

namespace {

using CapiData = CallTest;

std::string WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

std::vector<uint8_t> Saved(CallTest* t, const std::string& dir, int sim)
{
    std::string path = dir + "saved-" + std::to_string(sim) + ".raw";
    Sim("save " + std::to_string(sim) + " " + path);
    std::string text = ReadText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// 16-bit linear samples of a 1 kHz tone with a ramp, as a prompt file holds them.
std::vector<int16_t> Prompt(size_t samples)
{
    std::vector<int16_t> pcm(samples);
    for (size_t i = 0; i < samples; ++i)
        pcm[i] = (int16_t)((int)(i % 8 < 4 ? 1 : -1) * (int)(100 + (i * 37) % 20000));
    return pcm;
}

TEST_F(CapiData, FarEndAudioArrivesAsDecodedSamples)
{
    Start();
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    // Every line code twice, in blocks of 160 bytes as the network sends them.
    std::vector<uint8_t> line;
    for (int k = 0; k < 2; ++k)
        for (int v = 0; v < 256; ++v) line.push_back((uint8_t)v);
    std::string path = WriteBytes(s.dir + "far.raw", line);
    size_t from = Count();
    ASSERT_TRUE(SimOk("play " + std::to_string(sim) + " file:" + path));
    std::vector<int16_t> got;
    ASSERT_TRUE(WaitUntil([&] {
        got.clear();
        for (const CallEvent& e : Events(AUDIOCB_DATA, conn)) {
            EXPECT_EQ(e.v1, 0x0108);
            const int16_t* p = (const int16_t*)e.data.data();
            got.insert(got.end(), p, p + e.v2);
        }
        return got.size() >= line.size();
    }, kWait));
    (void)from;
    ASSERT_EQ(got.size(), line.size());
    const int16_t* table = AudioDecodeTable(AudioAlawReversed);
    for (size_t i = 0; i < line.size(); ++i) ASSERT_EQ(got[i], table[line[i]]) << "sample " << i;

    // Receive volume 400 limits loud samples instead of wrapping them.
    ASSERT_EQ(a.AudioSetParam(conn, AUDIOPARAM_RX_VOLUME, 400), 0);
    size_t before = Events(AUDIOCB_DATA, conn).size();
    ASSERT_TRUE(SimOk("play " + std::to_string(sim) + " file:" + path));
    ASSERT_TRUE(WaitUntil([&] { return Events(AUDIOCB_DATA, conn).size() >= before + 3; }, kWait));
    std::vector<CallEvent> loud = Events(AUDIOCB_DATA, conn);
    for (size_t b = before; b < loud.size(); ++b) {
        const int16_t* p = (const int16_t*)loud[b].data.data();
        for (int i = 0; i < loud[b].v2; ++i) {
            int expected = std::clamp(table[line[(b - before) * 160 + i]] * 4, -32768, 32767);
            ASSERT_EQ(p[i], expected);
        }
    }
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    ExpectCleanProtocol();
}

TEST_F(CapiData, PromptReachesTheFarEndWithLevelEvents)
{
    Start();
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    // 16000 bytes of 16-bit linear: 8000 line bytes, 15 blocks of 512 and one of 320.
    std::vector<int16_t> pcm = Prompt(8000);
    std::vector<uint8_t> file((uint8_t*)pcm.data(), (uint8_t*)pcm.data() + pcm.size() * 2);
    std::string path = WriteBytes(s.dir + "prompt.pcm", file);
    size_t from = Count();
    ASSERT_EQ(a.AudioSendFile(conn, path.c_str(), 0x0108), 0);
    EXPECT_EQ(a.AudioGetState(conn), AUDIO_STATE_CONNECTED | AUDIO_STATE_SENDING);
    int end = Wait(AUDIOCB_SENDFILE_END, conn, from, 8000);
    ASSERT_GE(end, 0);
    std::vector<int32_t> levels;
    for (size_t i = from; i < (size_t)end; ++i)
        if (Ev((int)i).code == AUDIOCB_SENDFILE_LEVEL) levels.push_back(Ev((int)i).v2);
    std::vector<int32_t> expected = {8000};
    for (int32_t left = 8000; left > 0; left -= 512) expected.push_back(left);
    expected.push_back(0);
    EXPECT_EQ(levels, expected);
    ASSERT_TRUE(WaitUntil([&] { return Saved(this, s.dir, sim).size() >= 8000; }, kWait));
    std::vector<uint8_t> sent = Saved(this, s.dir, sim);
    const uint8_t* enc = AudioEncodeTable(AudioAlawReversed);
    ASSERT_EQ(sent.size(), 8000u);
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], enc[(uint16_t)pcm[i]]) << "byte " << i;
    EXPECT_EQ(a.AudioGetState(conn), AUDIO_STATE_CONNECTED);
    EXPECT_EQ(a.AudioSendFile(conn, (s.dir + "missing.pcm").c_str(), 0x0108), AUDIO_ERR_FILE);
    EXPECT_EQ(a.AudioSendFile(conn, std::string(260, 'x').c_str(), 0x0108), AUDIO_ERR_POINTER);
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    EXPECT_EQ(a.AudioSendFile(conn, path.c_str(), 0x0108), AUDIO_ERR_PARAM);
    ExpectCleanProtocol();
}

// A prompt played before is played from what was kept of it only while the file is the
// same: rewritten in place (even with its old modification time), replaced, or played at
// another send volume, it is read again.
TEST_F(CapiData, PromptPlayedAgainFollowsChangesOfItsFile)
{
    Start();
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    const uint8_t* enc = AudioEncodeTable(AudioAlawReversed);
    std::string path = s.dir + "kept.pcm";
    // Written long ago as far as its modification time says, so it is kept at once.
    auto writeOld = [&](const std::string& to, int16_t value) {
        std::vector<int16_t> pcm(400, value);
        WriteBytes(to, std::vector<uint8_t>((uint8_t*)pcm.data(), (uint8_t*)pcm.data() + 800));
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), old, 0), 0);
    };
    auto playExpect = [&](int16_t sample, const char* what) {
        size_t before = Saved(this, s.dir, sim).size();
        size_t from = Count();
        ASSERT_EQ(a.AudioSendFile(conn, path.c_str(), 0x0108), 0) << what;
        ASSERT_GE(Wait(AUDIOCB_SENDFILE_END, conn, from), 0) << what;
        ASSERT_TRUE(WaitUntil([&] { return Saved(this, s.dir, sim).size() >= before + 400; }, kWait)) << what;
        std::vector<uint8_t> sent = Saved(this, s.dir, sim);
        ASSERT_EQ(sent.size(), before + 400) << what;
        for (size_t i = before; i < sent.size(); ++i) ASSERT_EQ(sent[i], enc[(uint16_t)sample]) << what << " byte " << i;
    };
    writeOld(path, 1000);
    playExpect(1000, "first play");
    playExpect(1000, "same file again");
    writeOld(path, 3000); // same size, same modification time, new content
    playExpect(3000, "rewritten in place");
    ASSERT_EQ(a.AudioSetParam(conn, AUDIOPARAM_TX_VOLUME, 200), 0);
    playExpect(6000, "louder");
    ASSERT_EQ(a.AudioSetParam(conn, AUDIOPARAM_TX_VOLUME, 100), 0);
    writeOld(path + ".new", -2000);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    playExpect(-2000, "replaced");
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    ExpectCleanProtocol();
}

// Calls that ask for a prompt nobody played yet, all at once, share one reading and
// conversion of it: the first converts, the others wait for its result.
TEST_F(CapiData, ConcurrentFirstPlaysOfAPromptReadItOnce)
{
    constexpr int kCalls = 6;
    Start("controllers 1 8");
    auto reads = (uint64_t(*)(int))dlsym(a.handle, "CapiTestCount");
    ASSERT_NE(reads, nullptr);
    std::vector<int> sims(kCalls), conns(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        conns[i] = IncomingConnected(&sims[i]);
        ASSERT_GE(conns[i], 0) << i;
    }
    // Two minutes of samples: long enough to convert that every call asks while it runs.
    std::vector<int16_t> pcm = Prompt(960000);
    std::string path = WriteBytes(s.dir + "shared.pcm", std::vector<uint8_t>((uint8_t*)pcm.data(),
                                                                              (uint8_t*)(pcm.data() + pcm.size())));
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    uint64_t readsBefore = reads(0);
    size_t from = Count();
    std::atomic<int> ready{0};
    std::vector<int32_t> results(kCalls, 1);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i)
        callers.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kCalls) {
            }
            results[i] = a.AudioSendFile(conns[i], path.c_str(), 0x0108);
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(reads(0) - readsBefore, 1u);
    // Every call queued the whole prompt, in the line format.
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(results[i], 0) << i;
        int level = Wait(AUDIOCB_SENDFILE_LEVEL, conns[i], from);
        ASSERT_GE(level, 0) << i;
        EXPECT_EQ(Ev(level).v2, 960000) << i;
    }
    const uint8_t* enc = AudioEncodeTable(AudioAlawReversed);
    ASSERT_TRUE(WaitUntil([&] { return Saved(this, s.dir, sims[kCalls - 1]).size() >= 2000; }, kWait));
    std::vector<uint8_t> sent = Saved(this, s.dir, sims[kCalls - 1]);
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], enc[(uint16_t)pcm[i]]) << "byte " << i;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(a.AudioSendFile(conns[i], nullptr, 0), 0);
        ASSERT_TRUE(SimOk("hangup " + std::to_string(sims[i])));
        EXPECT_GE(Wait(AUDIOCB_HANGUP, conns[i]), 0);
    }
    ExpectCleanProtocol();
}

TEST_F(CapiData, QueuedFilesAppendAndAStopEndsThroughTheSender)
{
    Start();
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    std::vector<uint8_t> first(4096, 0x55), second(2048, 0x2A);
    std::string p1 = WriteBytes(s.dir + "a.al", first), p2 = WriteBytes(s.dir + "b.al", second);
    size_t from = Count();
    ASSERT_EQ(a.AudioSendFile(conn, p1.c_str(), 0x0408), 0);
    ASSERT_EQ(a.AudioSendFile(conn, p2.c_str(), 0x0408), 0);
    int end = Wait(AUDIOCB_SENDFILE_END, conn, from, 8000);
    ASSERT_GE(end, 0);
    // One queue: a single end, and the level jumped up by the second file (how much the
    // sender took of the first one by then is the scheduler's choice).
    EXPECT_EQ(Events(AUDIOCB_SENDFILE_END, conn).size(), 1u);
    std::vector<CallEvent> levels = Events(AUDIOCB_SENDFILE_LEVEL, conn);
    bool jumped = false;
    for (size_t i = 1; i < levels.size(); ++i) jumped |= levels[i].v2 > levels[i - 1].v2;
    EXPECT_TRUE(jumped);
    EXPECT_EQ(levels.front().v2, 4096);
    EXPECT_EQ(levels.back().v2, 0);
    ASSERT_TRUE(WaitUntil([&] { return Saved(this, s.dir, sim).size() >= 6144; }, kWait));
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(Saved(this, s.dir, sim), both);

    // Stop while playing: the stop itself reports nothing, the sender reports the end.
    std::vector<uint8_t> longFile(40000, 0x33);
    std::string p3 = WriteBytes(s.dir + "c.al", longFile);
    from = Count();
    ASSERT_EQ(a.AudioSendFile(conn, p3.c_str(), 0x0408), 0);
    ASSERT_GE(Wait(AUDIOCB_SENDFILE_LEVEL, conn, from + 1), 0);
    ASSERT_EQ(a.AudioSendFile(conn, nullptr, 0), 0);
    int stopEnd = Wait(AUDIOCB_SENDFILE_END, conn, from, 2000);
    ASSERT_GE(stopEnd, 0);
    // The send-file event just before the end (received audio may come in between).
    int before = stopEnd - 1;
    while (before > 0 && !(Ev(before).conn == conn && (Ev(before).code == AUDIOCB_SENDFILE_LEVEL ||
                                                      Ev(before).code == AUDIOCB_SENDFILE_END)))
        --before;
    EXPECT_EQ(Ev(before).code, AUDIOCB_SENDFILE_LEVEL);
    EXPECT_EQ(Ev(before).v2, 0);
    EXPECT_EQ(a.AudioGetState(conn), AUDIO_STATE_CONNECTED);
    EXPECT_LT(Saved(this, s.dir, sim).size(), both.size() + longFile.size());
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    ExpectCleanProtocol();
}

// A prompt whose end was just reported still has the most the window holds on the line:
// a next prompt queued a little later (as a dialog does, after its own work) follows
// without the line running dry. Refilled four blocks at a time to the very end, the
// window would hold only four or five of the 16 blocks (256-320 ms of sound) by then.
TEST_F(CapiData, PromptQueuedSoonAfterTheEndFollowsWithoutAGap)
{
    Start();
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    // The line plays at a quarter of its speed, so the test's own delays count for little.
    ASSERT_TRUE(SimOk("speed 0.25"));
    std::string p1 = WriteBytes(s.dir + "first.al", std::vector<uint8_t>(16 * 512, 0x55));
    std::string p2 = WriteBytes(s.dir + "second.al", std::vector<uint8_t>(2048, 0x2A));
    auto dryGaps = [] {
        std::string stats = Sim("stats");
        size_t at = stats.find("dry_gaps=");
        return at == std::string::npos ? -1 : atoi(stats.c_str() + at + 9);
    };
    int gapsBefore = dryGaps();
    ASSERT_GE(gapsBefore, 0);
    size_t from = Count();
    ASSERT_EQ(a.AudioSendFile(conn, p1.c_str(), 0x0408), 0);
    ASSERT_GE(Wait(AUDIOCB_SENDFILE_END, conn, from, 20000), 0);
    // A block plays for 256 ms here: at most one was confirmed since the end's report.
    EXPECT_GE(a.AudioGetParam(conn, AUDIOPARAM_SEND_PENDING), 6);
    // 384 ms of the line's time: six blocks.
    usleep(1536000);
    from = Count();
    ASSERT_EQ(a.AudioSendFile(conn, p2.c_str(), 0x0408), 0);
    ASSERT_GE(Wait(AUDIOCB_SENDFILE_END, conn, from, 20000), 0);
    // Read while the second prompt still plays: its own end would count as a gap.
    EXPECT_EQ(dryGaps(), gapsBefore);
    ASSERT_TRUE(SimOk("speed 1"));
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    ExpectCleanProtocol();
}

TEST_F(CapiData, SendWindowAndVolume)
{
    Start();
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    // Seven blocks of 2048 bytes take the line about 1.8 s: the eighth finds the window full.
    std::vector<uint8_t> block(2048, 0x55);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(a.AudioSendData(conn, block.data(), 2048, 0x0408), 0) << i;
    EXPECT_EQ(a.AudioGetParam(conn, AUDIOPARAM_SEND_PENDING), 7);
    EXPECT_EQ(a.AudioSendData(conn, block.data(), 2048, 0x0408), 0x1103);
    EXPECT_EQ(a.AudioSetParam(conn, AUDIOPARAM_SEND_PENDING, 0), AUDIO_ERR_READONLY);
    EXPECT_EQ(a.AudioSendData(conn, block.data(), 2049, 0x0408), AUDIO_ERR_PARAM);
    ASSERT_TRUE(WaitUntil([&] { return a.AudioGetParam(conn, AUDIOPARAM_SEND_PENDING) < 7; }, kWait));
    EXPECT_EQ(a.AudioSendData(conn, block.data(), 2048, 0x0408), 0);
    // Linear samples are converted; other rates are refused rather than sent as noise.
    int16_t pcm[160] = {};
    EXPECT_EQ(a.AudioSendData(conn, pcm, 160, 0x0110), AUDIO_ERR_PARAM);
    ASSERT_TRUE(WaitUntil([&] { return a.AudioGetParam(conn, AUDIOPARAM_SEND_PENDING) == 0; }, 4000));

    // Send volume 200 turns the sample 20000 into the code of 32767.
    ASSERT_EQ(a.AudioSetParam(conn, AUDIOPARAM_TX_VOLUME, 200), 0);
    std::vector<int16_t> loud(400, 20000);
    std::string path = WriteBytes(s.dir + "loud.pcm", std::vector<uint8_t>((uint8_t*)loud.data(),
                                                                             (uint8_t*)loud.data() + 800));
    size_t before = Saved(this, s.dir, sim).size();
    size_t from = Count();
    ASSERT_EQ(a.AudioSendFile(conn, path.c_str(), 0x0108), 0);
    ASSERT_GE(Wait(AUDIOCB_SENDFILE_END, conn, from), 0);
    ASSERT_TRUE(WaitUntil([&] { return Saved(this, s.dir, sim).size() >= before + 400; }, kWait));
    std::vector<uint8_t> sent = Saved(this, s.dir, sim);
    const uint8_t* enc = AudioEncodeTable(AudioAlawReversed);
    for (size_t i = before; i < sent.size(); ++i) ASSERT_EQ(sent[i], enc[32767]);
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    ExpectCleanProtocol();
}

TEST_F(CapiData, DtmfBothWays)
{
    Start();
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(WaitUntil([&] { return CallInfo(sim).find("dtmf_listen=1") != std::string::npos; }, kWait));
    ASSERT_TRUE(SimOk("dtmf " + std::to_string(sim) + " 123#"));
    int d = Wait(AUDIOCB_DTMF, conn);
    ASSERT_GE(d, 0);
    EXPECT_EQ(Ev(d).text, "123#");
    EXPECT_EQ(Ev(d).v2, 4);
    // Forty keys at once are reported as their first 31.
    ASSERT_TRUE(SimOk("dtmf " + std::to_string(sim) + " " + std::string(40, '7')));
    int d2 = Wait(AUDIOCB_DTMF, conn, (size_t)d + 1);
    ASSERT_GE(d2, 0);
    EXPECT_EQ(Ev(d2).text, std::string(31, '7'));
    EXPECT_EQ(Ev(d2).v2, 31);
    EXPECT_EQ(a.AudioSendDTMF(conn, "456"), 0);
    ASSERT_TRUE(WaitUntil([&] { return CallInfo(sim).find("dtmf_sent=456") != std::string::npos; }, kWait));
    EXPECT_EQ(a.AudioSendDTMF(conn, std::string(128, '1').c_str()), AUDIO_ERR_POINTER);
    EXPECT_EQ(a.AudioSendDTMF(3, "1"), AUDIO_ERR_PARAM);
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    ExpectCleanProtocol();
}

TEST_F(CapiData, ControllerWithoutDtmfNeitherListensNorSends)
{
    Start("controllers 1 2");
    ASSERT_TRUE(SimOk("controller 1 options=0xF7"));
    a.AudioClose();
    ASSERT_EQ(a.AudioSetCallback(RecordCallback), 0);
    ASSERT_EQ(a.AudioOpen(), 0);
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(a.AudioSendDTMF(conn, "1"), AUDIO_ERR_UNSUPPORTED);
    EXPECT_NE(CallInfo(sim).find("dtmf_listen=0"), std::string::npos);
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    ExpectCleanProtocol();
}

TEST_F(CapiData, LoopbackRelaysEachSideToTheOther)
{
    Start();
    ASSERT_TRUE(SimOk("outgoing * answer delay=20"));
    int simIn = 0;
    int in = IncomingConnected(&simIn);
    ASSERT_GE(in, 0);
    int out = OutgoingConnected("777");
    ASSERT_GE(out, 0);
    int simOut = LastSimCall();
    ASSERT_EQ(a.AudioCallTransfer(in, out, AUDIO_TRANSFER_LOOPBACK), 0);
    EXPECT_EQ(a.AudioSendData(in, "x", 1, 0x0408), AUDIO_ERR_STATE);
    size_t dataBefore = Events(AUDIOCB_DATA).size();
    std::vector<uint8_t> bytes(800);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (uint8_t)(i * 7);
    std::string path = WriteBytes(s.dir + "relay.raw", bytes);
    ASSERT_TRUE(SimOk("play " + std::to_string(simIn) + " file:" + path));
    ASSERT_TRUE(WaitUntil([&] { return Saved(this, s.dir, simOut).size() >= bytes.size(); }, kWait));
    EXPECT_EQ(Saved(this, s.dir, simOut), bytes);
    EXPECT_EQ(Events(AUDIOCB_DATA).size(), dataBefore); // the server hears nothing of it
    // One side ends: the other is unlinked and sends again.
    ASSERT_TRUE(SimOk("hangup " + std::to_string(simIn)));
    ASSERT_GE(Wait(AUDIOCB_HANGUP, in), 0);
    EXPECT_TRUE(WaitUntil([&] { return a.AudioSendData(out, "x", 1, 0x0408) == 0; }, kWait));
    EXPECT_EQ(a.AudioHangup(out), 0);
    EXPECT_GE(Wait(AUDIOCB_HANGUP, out), 0);
    ExpectCleanProtocol();
}

} // namespace

namespace {

// Calls playing long prompts end from either side while their senders keep the window
// full: each sender stops as the B3 link goes (its end reported before the hang-up) and
// no data block follows a DISCONNECT_B3_IND the adapter has taken.
TEST_F(CapiData, SendersStopWhenTheLinkEnds)
{
    constexpr int kCalls = 12;
    Start("controllers 1 30");
    ASSERT_TRUE(SimOk("speed 4")); // the line confirms blocks four times faster
    std::string path = WriteBytes(s.dir + "long.al", std::vector<uint8_t>(200000, 0x33));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<int> sims(kCalls), conns(kCalls);
        for (int i = 0; i < kCalls; ++i) {
            conns[i] = IncomingConnected(&sims[i]);
            ASSERT_GE(conns[i], 0);
        }
        size_t from = Count();
        for (int i = 0; i < kCalls; ++i) ASSERT_EQ(a.AudioSendFile(conns[i], path.c_str(), 0x0408), 0);
        // Every sender is at work before the calls end.
        for (int i = 0; i < kCalls; ++i) {
            int first = Wait(AUDIOCB_SENDFILE_LEVEL, conns[i], from);
            ASSERT_GE(first, 0);
            ASSERT_GE(Wait(AUDIOCB_SENDFILE_LEVEL, conns[i], (size_t)first + 1), 0);
        }
        // Two thirds end from the far end, the rest from our side.
        for (int i = 0; i < kCalls; ++i) {
            if (i % 3 == 2) EXPECT_EQ(a.AudioHangup(conns[i]), 0);
            else ASSERT_TRUE(SimOk("hangup " + std::to_string(sims[i])));
        }
        for (int i = 0; i < kCalls; ++i) {
            int hangup = Wait(AUDIOCB_HANGUP, conns[i], from);
            ASSERT_GE(hangup, 0) << "call " << i;
            int end = Wait(AUDIOCB_SENDFILE_END, conns[i], from, 0);
            ASSERT_GE(end, 0) << "call " << i;
            EXPECT_LT(end, hangup) << "call " << i;
        }
        ASSERT_TRUE(WaitUntil([] { return Sim("calls").find("ended=0") == std::string::npos; }, kWait)) << Sim("calls");
    }
    ExpectCleanProtocol();
    // A block put before the adapter took the network's indication is the driver's to refuse.
    printf("crossed the indication: %s\n", Sim("crossings").c_str());
}

} // namespace
