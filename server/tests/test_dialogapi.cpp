// The dialog API against a record built in the test: a scripted line adapter bound
// into the adapter table, a clock that advances only when a wait sleeps, and the
// real recognizer stand-in and SQLite ODBC driver where those are the peers.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap.h"
#include "dialogapi_audio.h"
#include "dialogapi_calls.h"
#include "eventcallback.h"
#include "fax.h"
#include "modules.h"
#include "odbc.h"
#include "profile.h"
#include "prompts.h"
#include "testenv.h"
#include "tiffpng.h"
#include "timevalue.h"

namespace {

// ---- surroundings ------------------------------------------------------------------------
std::string MakeTemp()
{
    // An empty path means the folder could not be made; it passes through unchanged so SetUp's
    // assertion fails instead of building paths on it.
    std::string t = testenv::MakeTempDir("dlgapi");
    if (!t.empty())
        t.pop_back();  // callers add "/name" themselves
    return t;
}

using testenv::ReadFile;
using testenv::WriteFile;

// Thrown by EndHook, so a call that ends the dialog unwinds out of the API and the test body;
// tests catch it with EXPECT_THROW.
struct Ended {};

// The one dialog record every test works on; SetUp zeroes it, and the scripted line's Cleared
// writes into its connections, so the API and the line see the same entries.
DialogRecord g_rec;
// Fake milliseconds returned by FakeTick; only FakeSleep moves it, so each elapsed time a test
// checks is the exact sum of the sleeps the API asked for.
uint32_t g_now;
// Optional per-test script run after each sleep with the new time; tests use it to change the
// record or the line at a chosen moment, such as setting abort once t reaches 2500.
std::function<void(uint32_t)> g_onTime;

uint32_t FakeTick()
{
    return g_now;
}
void FakeSleep(uint32_t ms)
{
    // Time moves before the script runs, so a condition like t >= 1300 fires on the first sleep
    // that reaches 1300, and the API sees the change on its next check.
    g_now += ms;
    if (g_onTime)
        g_onTime(g_now);
}
void EndHook(DialogRecord*)
{
    // Installed as the dialog end hook; throwing stops the API call where it stands without
    // leaving the test process.
    throw Ended{};
}

// ---- the scripted line ----------------------------------------------------------------------
struct Line {
    // Adapter state per handle 0..15; FGetState reports AUDIO_ERR_PARAM for any handle outside
    // that range, and Cleared writes no state for one.
    int32_t state[16];
    std::vector<std::pair<int32_t, std::string>> sent;  // AudioSendFile calls ("" = stop)
    std::vector<std::string> connects;                  // "called,calling,near,type,station"
    // Handle FConnect hands out, or a negative adapter error it returns as is; 5 puts each new leg
    // on handle 5.
    int32_t connectResult = 5;
    // State the new handle takes on a successful connect; SETUP keeps the leg in setup until a
    // script or test changes it.
    int32_t connectState = AUDIO_STATE_SETUP;
    std::vector<int32_t> hangups;
    // End reason that FHangup passes to Cleared, which stores it in the freed entry.
    uint32_t hangupReason = 0x3490;
    // Nonzero makes FService fail with this value and leave the state alone.
    int32_t serviceResult = 0;
    int32_t transferResult = 0;
    // Returned only for the transfer-type parameter on the adapter-wide handle, so it picks the
    // method the API transfers with.
    int32_t transferMethod = 0;
    std::vector<std::string> transfers;
    std::string data;  // AudioSendData
    // Sum of every value FSetParam got, so two live entries set to 70 give 140.
    int32_t setParams = 0;
} g_line;

int32_t FSendFile(int32_t h, const char* path, uint32_t)
{
    // A null path is kept as an empty string, which the tests read as a stop of output on that
    // handle.
    g_line.sent.push_back({h, path ? path : ""});
    return 0;
}
int32_t FGetState(int32_t h)
{
    return h >= 0 && h < 16 ? g_line.state[h] : AUDIO_ERR_PARAM;
}
int32_t FConnect(const char* called, const char* calling, int32_t, int32_t nearConn, int32_t type,
                 const char* station)
{
    // Records the request as one comma-joined string; a null station becomes an empty last field,
    // as in "0301234,4711,1,1,".
    g_line.connects.push_back(std::string(called) + "," + calling + "," + std::to_string(nearConn) +
                              "," + std::to_string(type) + "," + (station ? station : ""));
    // Only a successful connect gives the handle a state; an error code leaves every state
    // untouched.
    if (g_line.connectResult >= 0)
        g_line.state[g_line.connectResult] = g_line.connectState;
    return g_line.connectResult;
}
// The hang-up event frees the entry at once.
void Cleared(int32_t h, uint32_t reason)
{
    // Every record entry holding the handle is freed and given the reason at once, so the API
    // finds it at -1 on its next look.
    for (auto& c : g_rec.connections)
        if (c.handle == h) {
            c.handle = -1;
            c.endReason = reason;
        }
    if (h >= 0 && h < 16)
        g_line.state[h] = 0;
}
int32_t FHangup(int32_t h)
{
    g_line.hangups.push_back(h);
    // The entry is cleared before FHangup returns, so the API sees the leg gone as soon as the
    // call comes back.
    Cleared(h, g_line.hangupReason);
    return 0;
}
int32_t FService(int32_t h, uint32_t req)
{
    // A scripted failure returns before any state change, so the call stays in the state it had.
    if (g_line.serviceResult)
        return g_line.serviceResult;
    if (req == AUDIO_SERVICE_HOLD)
        g_line.state[h] = AUDIO_STATE_HELD;
    if (req == AUDIO_SERVICE_RETRIEVE)
        g_line.state[h] = AUDIO_STATE_CONNECTED;
    return 0;
}
int32_t FTransfer(int32_t a, int32_t b, int32_t m)
{
    g_line.transfers.push_back(std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(m));
    // Only a successful transfer with a method other than 3 or 5 and a real second handle clears
    // that handle; method 3, which the line-interconnect case passes, leaves both legs in place.
    if (g_line.transferResult == 0 && m != 3 && m != 5 && b >= 0)
        Cleared(b, 0x3490);  // the network takes both legs away from us
    return g_line.transferResult;
}
int32_t FGetParam(int32_t h, uint32_t index)
{
    if (h == AUDIO_ADAPTER_ALL && index == AUDIOPARAM_TRANSFER_TYPE)
        return g_line.transferMethod;
    // A block size of 100 makes the fax data go to the line in pieces of at most 100 bytes.
    if (index == AUDIOPARAM_BLOCKSIZE)
        return 100;
    return 0;
}
int32_t FSetParam(int32_t, uint32_t, int32_t value)
{
    g_line.setParams += value;
    return 0;
}
int32_t FSendData(int32_t, const void* data, int32_t count, uint32_t)
{
    // Appends exactly count bytes, so data holding zero bytes is kept whole and can be compared
    // with the job body.
    g_line.data.append((const char*)data, (size_t)count);
    return 0;
}

// Fixture: a temp folder with static, record and dynamic prompt folders named in a profile,
// prompts started on it with no speech adapter, a fresh record, and the scripted line bound into
// the Audio table.
class DialogApi : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = MakeTemp();
        ASSERT_FALSE(dir.empty());
        // The folders must exist before TtsStart reads the pcm paths from the profile written
        // below.
        mkdir((dir + "/static").c_str(), 0700);
        mkdir((dir + "/record").c_str(), 0700);
        mkdir((dir + "/dynamic").c_str(), 0700);
        WriteFile(dir + "/orva.obp", "[tts]\npcm_static=" + dir + "/static\npcm_record=" + dir +
                                         "/record\npcm_dynamic=" + dir + "/dynamic\n[audio]\n" +
                                         "conn_setup_timeout=20\n");
        ProfileSetFileName((dir + "/orva.obp").c_str());
        // The adapter source reports no speech adapters, so only prompt files can play and an
        // unknown prompt text yields 0.
        TtsSetAdapterSource([] { return 0; }, nullptr);
        TtsStart();
        // The whole record is zeroed first, then the fields whose empty value is -1 are set,
        // because a zero handle would count as a live handle 0.
        memset((void*)&g_rec, 0, sizeof g_rec);
        for (auto& c : g_rec.connections)
            c.handle = -1;
        g_rec.recognition = g_rec.faxSlot = g_rec.odbc = -1;
        // -1 means no silence measurement is pending; WaitSilence holds it at 0 or more while it
        // waits and puts -1 back when done.
        g_rec.SilenceMs = -1;
        g_rec.state = DIALOG_ALLOCATED;
        strcpy(g_rec.name, "test");
        strcpy(g_rec.sourceNumber, "4711");
        // The line, the clock and the time script are reset for each test, so recorded calls start
        // empty and time starts at 1000 ms.
        g_line = Line{};
        g_now = 1000;
        g_onTime = nullptr;
        // From here on the API sleeps through FakeSleep and ends dialogs by throwing, so no test
        // waits in real time.
        DialogApiSetClock(FakeTick, FakeSleep);
        DialogApiSetEndHook(EndHook);
        // Starting from an empty table leaves every adapter function not bound below null.
        Audio = AudioAdapterApi{};
        Audio.AudioSendFile = FSendFile;
        Audio.AudioGetState = FGetState;
        Audio.AudioConnect = FConnect;
        Audio.AudioHangup = FHangup;
        Audio.AudioServiceRequest = FService;
        Audio.AudioCallTransfer = FTransfer;
        Audio.AudioGetParam = FGetParam;
        Audio.AudioSetParam = FSetParam;
        Audio.AudioSendData = FSendData;
    }
    void TearDown() override
    {
        // Clearing the table and the hooks keeps later tests from calling this test's scripted
        // functions or its clock.
        Audio = AudioAdapterApi{};
        DialogApiSetClock(nullptr, nullptr);
        DialogApiSetEndHook(nullptr);
        TtsStop();
        TtsSetAdapterSource(nullptr, nullptr);
    }
    // Puts handle into entry as a live connection and gives the line the same state, so record and
    // adapter agree; primary marks the caller's entry, which HangupCall leaves alone.
    void Connect(int entry, int32_t handle, uint32_t state = AUDIO_STATE_CONNECTED, int primary = 0)
    {
        g_rec.connections[entry].handle = handle;
        g_rec.connections[entry].state = state;
        g_rec.connections[entry].primary = (uint32_t)primary;
        g_rec.connections[entry].speechType = 1;
        g_line.state[handle] = (int32_t)state;
    }
};

TimeValue FixedTime()
{
    // A fixed clock for the now hook, so the alive stamp the API writes can be compared exactly.
    return 123456;
}

// ---- keys -----------------------------------------------------------------------------------

TEST_F(DialogApi, DtmfRingPeekGetFlushAndOverflow)
{
    // With the now hook fixed, any key access stamps alive with 123456, even a read that finds
    // nothing.
    TimeSetNowHook(FixedTime);
    EXPECT_EQ(GetDtmf(&g_rec), 0);
    EXPECT_EQ(g_rec.alive, 123456u);
    ASSERT_EQ(PutDtmf(&g_rec, '1'), 1);
    ASSERT_EQ(PutDtmf(&g_rec, '2'), 1);
    EXPECT_EQ(PeekDtmf(&g_rec), '1');
    EXPECT_EQ(GetDtmf(&g_rec), '1');
    FlushDtmf(&g_rec);
    EXPECT_EQ(PeekDtmf(&g_rec), 0);
    // One cell stays free: 127 keys fit, the 128th is dropped.
    int stored = 0;
    // Digits cycle 0..9, so every put is a real key, and the sum of the returns counts the keys
    // kept.
    for (int i = 0; i < 128; ++i)
        stored += PutDtmf(&g_rec, '0' + i % 10);
    EXPECT_EQ(stored, 127);
    int read = 0;
    // GetDtmf returns 0 on an empty ring, which ends the loop.
    while (GetDtmf(&g_rec))
        ++read;
    EXPECT_EQ(read, 127);
    TimeSetNowHook(nullptr);
}

TEST_F(DialogApi, GetDtmfWaitCountsQueuedPromptAndStopsOutput)
{
    Connect(0, 3, AUDIO_STATE_CONNECTED, 1);
    // At 8 bytes per ms the 8000 queued bytes are 1000 ms, added to the 5000 ms timeout: 6000 ms
    // in all.
    g_rec.PromptBytesQueued = 8000;
    uint32_t start = g_now;
    EXPECT_EQ(GetDtmfWait(&g_rec, 5000), 0);
    EXPECT_EQ(g_now - start, 6000u);

    // The key arrives once the clock reaches 2200, and only if none is waiting, so a single '#' is
    // put.
    g_onTime = [](uint32_t t) {
        if (t >= 2200 && PeekDtmf(&g_rec) == 0)
            PutDtmf(&g_rec, '#');
    };
    EXPECT_EQ(GetDtmfWait(&g_rec, 5000), '#');
    ASSERT_FALSE(g_line.sent.empty());
    // A key ends the wait and stops output on the caller's handle 3, seen as an empty-path send.
    EXPECT_EQ(g_line.sent.back(), std::make_pair(3, std::string()));

    // A hang-up ends the wait with 0 and leaves the ending to the plug-in.
    g_onTime = [](uint32_t t) { if (t >= 2500) g_rec.abort = 1; };
    // Here abort makes the wait return 0 rather than call the end hook, so nothing is thrown.
    EXPECT_NO_THROW(EXPECT_EQ(GetDtmfWait(&g_rec, 60000), 0));
}

// ---- prompts ----------------------------------------------------------------------------------

TEST_F(DialogApi, SayPlaysOnTheFirstConnectedEntryAndCopiesByName)
{
    WriteFile(dir + "/static/welcome.pcm", "PROMPTDATA");
    EXPECT_EQ(Say(&g_rec, "welcome"), 0) << "no connection at all";
    Connect(0, 2, AUDIO_STATE_HELD, 1);
    EXPECT_EQ(Say(&g_rec, "welcome"), 0) << "only a held one";
    Connect(1, 5);
    // Entry 1 is the first CONNECTED entry; the held entry 0 is passed over, so handle 5 gets the
    // file.
    ASSERT_EQ(Say(&g_rec, "welcome"), 1);
    ASSERT_EQ(g_line.sent.size(), 1u);
    EXPECT_EQ(g_line.sent[0].first, 5);
    EXPECT_EQ(g_line.sent[0].second, dir + "/static/welcome.pcm");
    EXPECT_EQ(g_rec.DialogVoice.language, 7);
    EXPECT_EQ(g_rec.DialogVoice.gender, 1);
    EXPECT_EQ(Say(&g_rec, "unknown prompt"), 0) << "no adapter to speak it";

    // "{name}" copies beside the prompt and plays nothing.
    ASSERT_EQ(Say(&g_rec, "{copy.pcm}welcome"), 1);
    EXPECT_EQ(ReadFile(dir + "/static/copy.pcm"), "PROMPTDATA");
    EXPECT_EQ(g_line.sent.size(), 1u);
    // Copying a prompt onto its own name succeeds and leaves the content intact.
    ASSERT_EQ(Say(&g_rec, "{welcome.pcm}welcome"), 1);
    EXPECT_EQ(ReadFile(dir + "/static/welcome.pcm"), "PROMPTDATA");
    // Names that leave the folder, a failed copy, an unclosed or overlong name: 0.
    mkdir((dir + "/static/adir").c_str(), 0700);
    // Each must fail: a parent reference, a slash, a name that is a folder, no closing brace, and
    // a 260-character name.
    for (std::string t : std::vector<std::string>{"{../escape.pcm}welcome", "{a/b}welcome", "{adir}welcome",
                          "{nobrace welcome", "{" + std::string(260, 'x') + "}welcome"})
        EXPECT_EQ(Say(&g_rec, t.c_str()), 0) << t.substr(0, 20);
    struct stat st;
    // The ../ case must not have written a file beside the static folder.
    EXPECT_NE(stat((dir + "/escape.pcm").c_str(), &st), 0);
    // The longest name the file system takes.
    EXPECT_EQ(Say(&g_rec, ("{" + std::string(255, 'y') + "}welcome").c_str()), 1);
    // 256 characters is one past the 255 that worked above and is refused.
    EXPECT_EQ(Say(&g_rec, ("{" + std::string(256, 'y') + "}welcome").c_str()), 0);
}

TEST_F(DialogApi, WaitPromptDeadlineKeysAndAbort)
{
    Connect(0, 1, AUDIO_STATE_CONNECTED, 1);
    // Never drains: 1000 + (16000 + 1000) / 8 = 3125 ms, checked every 100 ms.
    g_rec.PromptBytesQueued = 16000;
    uint32_t start = g_now;
    WaitPrompt(&g_rec);
    // Checks every 100 ms can end the wait up to one step past 3125, hence the 3200 bound.
    EXPECT_GE(g_now - start, 3125u);
    EXPECT_LE(g_now - start, 3200u);

    // Drains after half a second.
    g_rec.PromptBytesQueued = 4000;
    start = g_now;
    // The drain moment is taken from the clock now, so the 500 ms check does not depend on earlier
    // waits.
    uint32_t drain = g_now + 500;
    g_onTime = [drain](uint32_t t) { if (t >= drain) g_rec.PromptBytesQueued = 0; };
    WaitPrompt(&g_rec);
    EXPECT_EQ(g_now - start, 500u);

    // A waiting key stops the output on the live entries.
    g_rec.PromptBytesQueued = 4000;
    // A key already in the ring makes WaitPrompt stop output at once.
    PutDtmf(&g_rec, '5');
    // The queue empties only once a stop has been recorded, so the wait can end only through that
    // stop.
    g_onTime = [](uint32_t) {
        for (auto& s : g_line.sent)
            if (s.second.empty())
                g_rec.PromptBytesQueued = 0;
    };
    WaitPrompt(&g_rec);
    ASSERT_FALSE(g_line.sent.empty());
    EXPECT_EQ(g_line.sent.back(), std::make_pair(1, std::string()));
    EXPECT_EQ(GetDtmf(&g_rec), '5') << "the key stays for the plug-in";

    g_rec.PromptBytesQueued = 4000;
    // An abort during a prompt wait goes to the end hook, unlike GetDtmfWait, which returned 0.
    g_onTime = [](uint32_t) { g_rec.abort = 1; };
    EXPECT_THROW(WaitPrompt(&g_rec), Ended);
}

TEST_F(DialogApi, WaitSilenceAndWaitForAbort)
{
    // No live connection: 0 at once, without a sleep, so the clock stays at 1000.
    EXPECT_EQ(WaitSilence(&g_rec, 2000, 10000), 0);
    EXPECT_EQ(g_now, 1000u) << "dead connection: at once";
    Connect(0, 1, AUDIO_STATE_CONNECTED, 1);
    // SilenceMs must be 0 or more throughout the wait; at 1700 the script reports 2100 ms of
    // silence, past the 2000 asked for.
    g_onTime = [](uint32_t t) {
        EXPECT_GE(g_rec.SilenceMs, 0);
        if (t >= 1700)
            g_rec.SilenceMs = 2100;
    };
    // The asked length comes back, not the measured 2100, and SilenceMs is back at -1.
    EXPECT_EQ(WaitSilence(&g_rec, 2000, 10000), 2000);
    EXPECT_EQ(g_now, 1700u);
    EXPECT_EQ(g_rec.SilenceMs, -1);
    g_onTime = nullptr;
    // With no silence reported, the 1000 ms limit runs out after exactly 1000 ms and the call
    // still returns 2000.
    EXPECT_EQ(WaitSilence(&g_rec, 2000, 1000), 2000);
    EXPECT_EQ(g_now, 2700u);
    // A connection freed during the wait ends it with 0.
    g_onTime = [](uint32_t t) { if (t >= 3000) g_rec.connections[0].handle = -1; };
    EXPECT_EQ(WaitSilence(&g_rec, 2000, 10000), 0);

    g_onTime = [](uint32_t t) { if (t >= 5000) g_rec.abort = 1; };
    // WaitForAbort sleeps until abort is set and then goes to the end hook.
    EXPECT_THROW(WaitForAbort(&g_rec), Ended);
    EXPECT_GE(g_now, 5000u);
}

TEST_F(DialogApi, OutputVolumeOnEveryLiveEntry)
{
    Connect(0, 1, AUDIO_STATE_CONNECTED, 1);
    Connect(2, 4);
    // Each of the two live entries gets 70, so the line's sum is 140.
    SetOutputVolume(&g_rec, 70);
    EXPECT_EQ(g_line.setParams, 140);
    // A negative volume adds nothing to the sum, which stays 140.
    SetOutputVolume(&g_rec, -20);
    EXPECT_EQ(g_line.setParams, 140);
}

// ---- recognition through the scripted recognizer ----------------------------------------------

TEST_F(DialogApi, RecognizeReturnsTheScriptedResult)
{
    // The recognizer module is loaded from the stage folder and its exports bound by name into the
    // Recog table.
    std::string path = std::string(ORVA_STAGE_DIR) + "/simrecog.oba";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
// For each export name n, dlsym's result is cast to nFn and stored in Recog.n.
#define BIND(n) Recog.n = (n##Fn)dlsym(lib, #n);
    RECOG_ADAPTER_EXPORTS(BIND)
#undef BIND
    auto setScript = (void (*)(const char*))dlsym(lib, "SimRecogSetScript");
    auto setProfile = (void (*)(const char*))dlsym(lib, "SimRecogSetProfile");
    ASSERT_TRUE(setScript && setProfile);
    setProfile((dir + "/orva.obp").c_str());
    // Script line: rule menu answers the utterance ja with confidence 87 and the key digit=1.
    setScript("menu|ja|87|digit=1\n");
    ASSERT_NE(Recog.RecInit(), 0);
    g_rec.recognition = Recog.RecGetHandle();
    ASSERT_GE(g_rec.recognition, 0);
    Connect(0, 1, AUDIO_STATE_CONNECTED, 1);

    // Recognize fills the record's result set, which the accessors below read.
    Recognize(&g_rec, "menu", 3000);
    ASSERT_EQ(DialogRecGetNumResults(&g_rec), 1);
    EXPECT_STREQ(DialogRecGetUtterance(&g_rec, 0), "ja");
    // An index past the results gives an empty string, not null.
    EXPECT_STREQ(DialogRecGetUtterance(&g_rec, 5), "");
    EXPECT_EQ(DialogRecGetResultConf(&g_rec, 0), 87);
    EXPECT_STREQ(DialogRecGetKeyValue(&g_rec, 0, "digit", "-"), "1");
    EXPECT_EQ(g_line.sent.back(), std::make_pair(1, std::string())) << "output stopped";

    // A rule the script does not know: nothing understood.
    Recognize(&g_rec, "other", 0);
    EXPECT_EQ(DialogRecGetNumResults(&g_rec), 0);
    // Handle and library are closed and the table cleared, so no later test calls into the module.
    Recog.RecCloseHandle(g_rec.recognition);
    Recog.RecClose();
    Recog = RecogAdapterApi{};
}

// ---- legs ---------------------------------------------------------------------------------------

TEST_F(DialogApi, NewLegsPresentTheSourceAndReportLineErrors)
{
    // The caller holds entry 0 with handle 1, so the new leg goes to entry 1, the first free one.
    Connect(0, 1, AUDIO_STATE_CONNECTED, 1);
    g_line.connectResult = 5;
    g_line.connectState = AUDIO_STATE_CONNECTED;
    // A null first argument presents the record's source number 4711 as the calling number.
    ASSERT_EQ(CallNumber(&g_rec, nullptr, "0301234", 0), 1);
    EXPECT_EQ(g_line.connects.back(), "0301234,4711,1,1,");
    EXPECT_EQ(g_rec.connections[1].handle, 5);
    EXPECT_EQ(g_rec.state, (uint32_t)DIALOG_WAITING);

    // An adapter error becomes an end reason in the next free entry, 2, and the call returns 0;
    // each error code gives its own reason.
    g_line.connectResult = AUDIO_ERR_RESOURCE;
    EXPECT_EQ(CallNumber(&g_rec, "99", "0301234", 0), 0);
    EXPECT_EQ(g_rec.connections[2].endReason, 0x34A2u);
    g_line.connectResult = AUDIO_ERR_PARAM;
    EXPECT_EQ(CallNumber(&g_rec, "99", "x", 0), 0);
    EXPECT_EQ(g_rec.connections[2].endReason, 0x3481u);

    Connect(2, 6);
    Connect(3, 7);
    size_t calls = g_line.connects.size();
    // With all four entries live there is no free slot, so -1 comes back before the adapter is
    // asked.
    EXPECT_EQ(ConnectFreeSlot(&g_rec, nullptr, "1", 0, 1, nullptr), -1);
    EXPECT_EQ(g_line.connects.size(), calls) << "all four entries live: no adapter call";

    // HangupCall takes the highest non-primary leg; with only the caller it does nothing.
    EXPECT_EQ(HangupCall(&g_rec), 1);
    EXPECT_EQ(g_line.hangups.back(), 7);
    // These two take handles 6 and 5 from entries 2 and 1, highest first.
    HangupCall(&g_rec);
    HangupCall(&g_rec);
    size_t hangups = g_line.hangups.size();
    // Only the primary caller is left: 1 comes back but no adapter hang-up is made.
    EXPECT_EQ(HangupCall(&g_rec), 1);
    EXPECT_EQ(g_line.hangups.size(), hangups);
    EXPECT_EQ(g_rec.connections[0].handle, 1);
}

TEST_F(DialogApi, WaitingForALegRingingAndTimeouts)
{
    Connect(0, 1, AUDIO_STATE_CONNECTED, 1);
    g_line.connectResult = 5;
    // -20: ringing at the far end is enough.
    g_onTime = [](uint32_t t) { if (t >= 1300) g_line.state[5] = AUDIO_STATE_RINGING; };
    // Ringing is accepted at -20, so the call returns at 1300, the first sleep that reaches it.
    EXPECT_EQ(CallNumberTimeout(&g_rec, nullptr, "1", 0, -20), 1);
    EXPECT_EQ(g_now, 1300u);
    HangupCall(&g_rec);

    // 2 s means 5 s, counted again from when the call starts ringing; nobody answers.
    uint32_t start = g_now;
    // The leg rings 3 s in, and the 5 s count restarts there: 3000 + 5000 = 8000 ms.
    g_onTime = [start](uint32_t t) {
        if (t >= start + 3000 && g_line.state[5] == AUDIO_STATE_SETUP)
            g_line.state[5] = AUDIO_STATE_RINGING;
    };
    EXPECT_EQ(CallNumberTimeout(&g_rec, nullptr, "1", 0, 2), 0);
    EXPECT_EQ(g_now - start, 8000u);
    // On timeout the leg is hung up and its entry keeps the timeout end reason.
    EXPECT_EQ(g_line.hangups.back(), 5);
    EXPECT_EQ(g_rec.connections[1].endReason, 0x3492u);

    // The caller hangs up while the leg is set up.
    g_onTime = [](uint32_t t) { if (t >= 9500) Cleared(1, 0x3490); };
    EXPECT_EQ(CallNumberTimeout(&g_rec, nullptr, "1", 0, 30), 0);
    EXPECT_EQ(g_rec.connections[1].handle, -1);

    // An abort during the wait ends the dialog.
    Connect(0, 1, AUDIO_STATE_CONNECTED, 1);
    g_onTime = [](uint32_t) { g_rec.abort = 1; };
    EXPECT_THROW(CallNumberTimeout(&g_rec, nullptr, "1", 0, 30), Ended);
}

TEST_F(DialogApi, HoldRetrieveTransferAndConnect)
{
    Connect(0, 1, AUDIO_STATE_CONNECTED, 1);
    EXPECT_EQ(RetrieveCall(&g_rec), 1) << "not held";
    ASSERT_EQ(HoldCall(&g_rec), 1);
    EXPECT_EQ(g_line.state[1], AUDIO_STATE_HELD);
    EXPECT_EQ(HoldCall(&g_rec), 1) << "already held";
    ASSERT_EQ(RetrieveCall(&g_rec), 1);
    EXPECT_EQ(g_line.state[1], AUDIO_STATE_CONNECTED);
    // A refused service request makes HoldCall return 0.
    g_line.serviceResult = AUDIO_ERR_STATE;
    EXPECT_EQ(HoldCall(&g_rec), 0);
    g_line.serviceResult = 0;

    // Default method: the caller is held, the network joins and clears our leg.
    g_line.connectState = AUDIO_STATE_CONNECTED;
    // The new leg gets handle 5; the transfer goes out as caller 1, leg 5, method 0, and the line
    // clears the leg.
    ASSERT_EQ(ConnectCallTimeout(&g_rec, "0309999", 0, 20), 1);
    EXPECT_EQ(g_line.transfers.back(), "1,5,0");
    EXPECT_EQ(g_rec.connections[1].handle, -1);

    // A refused transfer hangs up the leg and takes the caller back.
    Connect(0, 1, AUDIO_STATE_CONNECTED, 1);
    // The caller is held before the transfer, so a refused one must bring it back: its state is
    // CONNECTED again.
    g_line.transferResult = AUDIO_ERR_STATE;
    EXPECT_EQ(ConnectCallTimeout(&g_rec, "0309999", 0, 20), 0);
    EXPECT_EQ(g_line.hangups.back(), 5);
    EXPECT_EQ(g_line.state[1], AUDIO_STATE_CONNECTED);

    // Line interconnect: joined in the adapter, then the call runs until a side ends.
    g_line.transferResult = 0;
    // With method 3, FTransfer keeps both legs, so the call stays joined until the script clears
    // leg 5 at +4000 ms, and the job then shows 200.
    g_line.transferMethod = AUDIO_TRANSFER_LINE;
    MwtpJob job{};
    g_rec.job = &job;
    uint32_t start = g_now;
    g_onTime = [start](uint32_t t) { if (t >= start + 4000) Cleared(5, 0x3490); };
    ASSERT_EQ(ConnectCallTimeout(&g_rec, "0309999", 0, 20), 1);
    EXPECT_EQ(g_line.transfers.back(), "1,5,3");
    EXPECT_EQ(job.status, 200);
    EXPECT_GE(g_now - start, 4000u);
    g_rec.job = nullptr;

    // A hold that never comes: 0 with the reason in entry 1.
    g_line.transferMethod = 0;
    g_onTime = nullptr;
    // A service request that succeeds without changing the state: the caller never shows as held,
    // so the connect gives up.
    Audio.AudioServiceRequest = [](int32_t, uint32_t) { return 0; };
    EXPECT_EQ(ConnectCallTimeout(&g_rec, "0309999", 0, 20), 0);
    EXPECT_EQ(g_rec.connections[1].endReason, 0x3603u);
}

// ---- recordings ---------------------------------------------------------------------------------

TEST_F(DialogApi, RecordOpenCreatesAppendsAndMapsVirtualFolders)
{
    std::string f = dir + "/rec.pcm";
    ASSERT_EQ(RecordOpen(&g_rec, f.c_str(), 1), 1) << "append on a missing file creates it";
    ASSERT_NE(g_rec.recordFile, nullptr);
    fputs("abc", g_rec.recordFile);
    // Closing twice is allowed and returns 0 both times.
    EXPECT_EQ(RecordClose(&g_rec), 0);
    EXPECT_EQ(RecordClose(&g_rec), 0);
    ASSERT_EQ(RecordOpen(&g_rec, f.c_str(), 1), 1);
    fputs("def", g_rec.recordFile);
    // Opening another file closes the first, so "def" follows "abc" in it.
    ASSERT_EQ(RecordOpen(&g_rec, (dir + "/other.pcm").c_str(), 0), 1) << "closes the first";
    EXPECT_EQ(ReadFile(f), "abcdef");
    // Anew is a new file in place of the old one, not the old one cut to nothing: the
    // old one, still open here, keeps what it held.
    int old = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    ASSERT_EQ(RecordOpen(&g_rec, f.c_str(), 0), 1);
    RecordClose(&g_rec);
    EXPECT_EQ(ReadFile(f), "");
    char held[16] = "";
    // pread from offset 0 on the old descriptor still gives all 6 bytes.
    EXPECT_EQ(pread(old, held, sizeof held - 1, 0), 6);
    EXPECT_STREQ(held, "abcdef");
    close(old);

    // A path beginning with /record/ is mapped into the profile's pcm_record folder.
    ASSERT_EQ(RecordOpen(&g_rec, "/record/greeting_1.pcm", 0), 1);
    EXPECT_EQ(std::string(g_rec.recordPath), dir + "/record/greeting_1.pcm");
    RecordClose(&g_rec);
    // A missing parent folder fails and leaves no open file.
    EXPECT_EQ(RecordOpen(&g_rec, (dir + "/missing/x.pcm").c_str(), 0), 0);
    EXPECT_EQ(g_rec.recordFile, nullptr);

    // A virtual name that climbs out of its folder is refused, not used as written.
    mkdir((dir + "/record/sub").c_str(), 0700);
    EXPECT_EQ(RecordOpen(&g_rec, "/record/sub/../../escaped.pcm", 0), 0);
    EXPECT_EQ(g_rec.recordFile, nullptr);
    EXPECT_NE(access((dir + "/escaped.pcm").c_str(), F_OK), 0);
}

// Whatever stands at the name in place of a plain file is left alone: a symlink is not
// followed, a hard link to another file is not truncated, a FIFO does not block.
TEST_F(DialogApi, RecordOpenWritesOnlyAPlainFileOfItsOwn)
{
    std::string victim = dir + "/victim.txt";
    WriteFile(victim, "keep me");
    std::string link = dir + "/link.pcm", hard = dir + "/hard.pcm", fifo = dir + "/fifo.pcm";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each kind is tried anew and in append mode; all six opens must fail and open nothing.
    for (const std::string& target : {link, hard, fifo}) {
        for (int append : {0, 1}) {
            SCOPED_TRACE(target + (append ? " append" : " new"));
            EXPECT_EQ(RecordOpen(&g_rec, target.c_str(), append), 0);
            EXPECT_EQ(g_rec.recordFile, nullptr);
        }
    }
    EXPECT_EQ(ReadFile(victim), "keep me");
    struct stat st;
    // lstat looks at the name itself, so this proves the symlink was not replaced by a file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// ---- database through the SQLite ODBC driver ------------------------------------------------------

TEST_F(DialogApi, DbExecAndQueryOnTheDialogsConnection)
{
    std::string db = dir + "/dialogs.db";
    // A driver entry and a data source in the temp folder; ODBCSYSINI and ODBCINI point unixODBC
    // at them.
    WriteFile(dir + "/odbcinst.ini", "[SQLite3]\nDriver=libsqlite3odbc.so\n");
    WriteFile(dir + "/odbc.ini", "[orvatest]\nDriver=SQLite3\nDatabase=" + db + "\n");
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
    // The table is made with the sqlite3 shell before connecting, so the dialog's connection finds
    // it.
    ASSERT_EQ(system(("sqlite3 " + db + " 'create table logfile (id integer, caller text)'").c_str()), 0);
    ASSERT_EQ(OdbcInit(), 1);
    g_rec.odbc = OdbcConnect("orvatest", "", "");
    ASSERT_GE(g_rec.odbc, 0);
    TimeSetNowHook(FixedTime);
    // A value with a quote goes in as a parameter, never into the statement.
    const char* params[] = {"7", "O'Brien'); drop table logfile; --"};
    // DbExec also stamps alive, checked against the fixed now hook.
    EXPECT_EQ(DbExec(&g_rec, "insert into logfile (id, caller) values (?, ?)", params, 2), 1);
    EXPECT_EQ(g_rec.alive, 123456u);
    TimeSetNowHook(nullptr);
    // Read back with the sqlite3 shell, whose default output separates columns with |.
    FILE* p = popen(("sqlite3 " + db + " 'select id, caller from logfile'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    EXPECT_STREQ(line, "7|O'Brien'); drop table logfile; --\n");

    // The query has one ?, so only the first parameter is passed.
    int c = DbQuery(&g_rec, "select caller from logfile where id = ?", params, 1);
    ASSERT_GE(c, 0);
    ASSERT_EQ(OdbcFetch(c), 1);
    EXPECT_STREQ(OdbcGetText(c, "caller"), params[1]);
    OdbcClose(c);
    // An unknown table makes DbExec return 0.
    EXPECT_EQ(DbExec(&g_rec, "insert into nowhere values (1)", nullptr, 0), 0);
    OdbcRelease(g_rec.odbc);
    g_rec.odbc = -1;
    // With no connection on the record DbQuery returns -1.
    EXPECT_EQ(DbQuery(&g_rec, "select 1", nullptr, 0), -1);
}

// ---- fax ------------------------------------------------------------------------------------------

TEST_F(DialogApi, SendFaxJudgesTheEndReason)
{
    Connect(0, 1, AUDIO_STATE_CONNECTED, 1);
    g_line.connectState = AUDIO_STATE_CONNECTED;
    // Six doublings give 64 copies of the text, so the body spans many 100-byte blocks.
    std::string body = "SFF data stands here, sent in blocks of 100 bytes. ";
    for (int i = 0; i < 6; ++i)
        body += body;
    MwtpJob job{};
    // from becomes the station id and the last connect field, clip the calling number, as the
    // connect string checked below shows.
    snprintf(job.from, sizeof job.from, "+49 30 1234");
    snprintf(job.clip, sizeof job.clip, "301234");
    job.body = body.data();
    job.bodyLength = (uint32_t)body.size();
    ASSERT_EQ(SendFax(&g_rec, "0305555", 0, &job), 1);
    EXPECT_EQ(g_line.data, body);
    EXPECT_EQ(g_line.connects.back(), "0305555,301234,1,3,+49 30 1234");
    EXPECT_STREQ(g_rec.stationId, "+49 30 1234");
    EXPECT_EQ(job.status, 103);
    EXPECT_GT(job.progress, body.size() / 100);

    // A hang-up reason counted as an error makes SendFax return 0.
    g_line.hangupReason = 0x3301;
    g_line.data.clear();
    EXPECT_EQ(SendFax(&g_rec, "0305555", 0, &job), 0);

    // A TIFF document leaves as SFF; the line never sees the TIFF bytes.
    PageBitmap page{};
    // A 1728 by 200 white page with one set pixel is written as a one-page TIFF.
    ASSERT_EQ(BmpInit(&page, 1728, 200, BMP_WHITE), 1);
    BmpSetPixel(&page, 100, 100, 0xFF000000);
    std::string tif = dir + "/doc.tif";
    ASSERT_GT(TiffWritePages(tif.c_str(), &page, 1), 0);
    BmpFree(&page);
    std::string tiff = ReadFile(tif);
    // FaxDataKind judges the format from the start of the data; the file must count as TIFF before
    // it is sent.
    ASSERT_EQ(FaxDataKind(tiff.data()), FAXKIND_TIFF);
    job.body = tiff.data();
    job.bodyLength = (uint32_t)tiff.size();
    g_line.hangupReason = 0x3490;
    g_line.data.clear();
    ASSERT_EQ(SendFax(&g_rec, "0305555", 0, &job), 1);
    ASSERT_GE(g_line.data.size(), 4u);
    EXPECT_EQ(FaxDataKind(g_line.data.data()), FAXKIND_SFF);
    struct Case {
        uint32_t reason;
        int error;
    } cases[] = {{0, 0}, {0x3400, 0}, {0x3410, 0}, {0x3480, 0}, {0x3490, 0}, {0x349F, 0},
                 {0x3301, 1}, {0x3491, 1}};
    for (auto& c : cases)
        EXPECT_EQ(FaxEndReasonIsError(c.reason), c.error) << std::hex << c.reason;
    EXPECT_STREQ(CallResultText(3), "Anschluss besetzt");
    // A code with no text of its own, such as 42, gets the general one.
    EXPECT_STREQ(CallResultText(42), "Unbekannter Fehler");
}

}  // namespace
