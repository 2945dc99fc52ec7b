// The dialog API through the engine in this process: the simulated line, the event
// callback, the scripted test plug-in, espeak.oba found by the module scan.
#include "helper_e2e.h"

#include "audioformat.h"
#include "dialogapi_calls.h"
#include "eventcallback.h"
#include "dialogtable.h"
#include "modules.h"
#include "prompts.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path)
{
    // A missing file gives an empty string, since the stream reads nothing.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Samples the line's A-law carries unchanged, so what arrives equals what was sent.
std::string LineExactSamples(size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // The byte pattern changes with i, so the samples do not repeat a single value; each A-law
        // byte is turned into 16-bit PCM.
        int16_t s = AlawToPcm((uint8_t)(0x55 ^ (i * 37 + 11)));
        // Samples go in as two bytes each in host order, so 8000 samples make 16000 bytes.
        out.append((const char*)&s, 2);
    }
    return out;
}

// One engine per suite: prompt folders, the engine started with simaudio at time scale 1, and the
// espeak module copied into the program folder before the scan.
struct DialogApiEngine : ::testing::Test {
    static std::string tts;
    static void SetUpTestSuite()
    {
        tts = E2eTempDir("tts_");
        for (const char* d : {"static", "record", "dynamic"})
            fs::create_directories(tts + "/" + d);
        E2eEngineSetup("[tts]\npcm_static=" + tts + "/static\npcm_record=" + tts +
                       "/record\npcm_dynamic=" + tts + "/dynamic\n[simaudio]\ntime_scale=1\n");
        // The text-to-speech adapter joins the scanned program folder.
        std::string prog = E2eEngineDir() + "/prog/espeak.oba";
        // The module is copied before ModuleScan so the scan can find it; the adapter count check
        // confirms it did.
        fs::copy_file(std::string(ORVA_STAGE_DIR) + "/espeak.oba", prog,
                      fs::copy_options::overwrite_existing);
        ModuleScan();
        ASSERT_EQ(TtsStart(), 1) << E2eEngineLog();
        ASSERT_GE(TtsAdapterCount(), 1);
    }
    void SetUp() override { E2eEngineQuiesce(); }
    void TearDown() override { E2eEngineQuiesce(); }
    std::string Script(const std::string& name, const std::string& text)
    {
        return E2eWriteFile(E2eEngineDir() + "/" + name, text);
    }
    // One rule for source 4711 that runs the given script; each call replaces the whole rule set.
    void Rule(const std::string& script)
    {
        E2eRule r;
        r.resource = script;
        r.source = "4711";
        E2eEngineRules({r});
    }
    int Call()
    {
        int conn = -1;
        // The simulated line places a call from 100 to 200; the reply must begin with ok, and the
        // connection number comes back through conn.
        std::string reply = E2eSimCommand("call 100 200", &conn);
        EXPECT_EQ(reply.rfind("ok", 0), 0u) << reply;
        return conn;
    }
    DialogRecord* Running(int conn)
    {
        int entry = 0;
        DialogRecord* rec = nullptr;
        // Polls for up to 5 s until the connection's slot has a record with a running thread; the
        // record last found is returned, null if none.
        E2eWait([&] {
            int s = DialogSlotFind(conn, &entry);
            rec = s >= 0 ? DialogRecordAt(s) : nullptr;
            return rec && rec->thread;
        }, 5000);
        return rec;
    }
};
std::string DialogApiEngine::tts;

TEST_F(DialogApiEngine, StaticPromptPlaysByteForByte)
{
    // 8000 samples are one second at 8 kHz.
    std::string prompt = LineExactSamples(8000);
    E2eWriteFile(tts + "/static/hallo.pcm", prompt);
    Rule(Script("say.txt", "say hallo\n"));
    int conn = Call();
    ASSERT_TRUE(E2eEngineWaitLog("testdlg: said 'hallo'", 10000)) << E2eEngineLog();
    ASSERT_TRUE(E2eEngineWaitLog("testdlg: end", 5000));
    std::string sent = E2eEngineDir() + "/sent.raw";
    // The line writes what it sent on that connection into the file, which must equal the prompt
    // byte for byte.
    E2eSimCommand("sent " + std::to_string(conn) + " " + sent);
    EXPECT_EQ(ReadAll(sent), prompt);
}

TEST_F(DialogApiEngine, SynthesisedOnceThenFromTheCache)
{
    const char* text = "Willkommen bei der Sprachbox.";
    Rule(Script("synth.txt", std::string("say ") + text + "\n"));
    Call();
    ASSERT_TRUE(E2eEngineWaitLog("testdlg: end", 15000)) << E2eEngineLog();
    std::string list = ReadAll(tts + "/dynamic/cache3.list");
    // The kept 8 kHz entry, and espeak's own 22 kHz output as a temporary one.
    int entries = E2eCount(list, text);
    ASSERT_GE(entries, 1) << list;
    EXPECT_NE(list.find(std::string(" 264 2 7,1,1,30,0,0,0,0 ") + text), std::string::npos) << list;
    // The .pcm files in the cache folder are counted before the second call.
    size_t files = 0;
    for (auto& e : fs::directory_iterator(tts + "/dynamic"))
        files += e.path().extension() == ".pcm";
    // The second call finds the kept entry: no new file.
    Call();
    // Waits until the whole log holds a second end line.
    ASSERT_TRUE(E2eWait([] { return E2eCount(E2eEngineLog(), "testdlg: end") >= 2; }, 15000));
    size_t after = 0;
    for (auto& e : fs::directory_iterator(tts + "/dynamic"))
        after += e.path().extension() == ".pcm";
    EXPECT_EQ(after, files);
    // The list holds as many lines with the text as before.
    EXPECT_EQ(E2eCount(ReadAll(tts + "/dynamic/cache3.list"), text), entries);
}

TEST_F(DialogApiEngine, KeyDuringPromptEndsIt)
{
    // Ten seconds of prompt; a key after the start ends it well before.
    E2eWriteFile(tts + "/static/lang.pcm", LineExactSamples(80000));
    Rule(Script("key.txt", "say lang\nkeys 1 2000\n"));
    int conn = Call();
    DialogRecord* rec = Running(conn);
    ASSERT_NE(rec, nullptr);
    // The key is sent only once prompt bytes are queued, so it lands during the prompt.
    ASSERT_TRUE(E2eWait([&] { return rec->PromptBytesQueued > 0; }, 5000));
    E2eSimCommand("dtmf " + std::to_string(conn) + " 7");
    ASSERT_TRUE(E2eEngineWaitLog("testdlg: said 'lang'", 3000)) << E2eEngineLog();
    ASSERT_TRUE(E2eEngineWaitLog("testdlg: keys '7'", 3000)) << E2eEngineLog();
    std::string sent = E2eEngineDir() + "/sent2.raw";
    E2eSimCommand("sent " + std::to_string(conn) + " " + sent);
    // 80000 samples are 160000 bytes; fewer than 80000 bytes sent means less than half the prompt
    // went out.
    EXPECT_LT(ReadAll(sent).size(), 80000u * 2 / 2);
}

TEST_F(DialogApiEngine, RecordingHoldsTheReceivedAudio)
{
    // waitabort keeps the dialog running, so the test can call RecordOpen on its record.
    Rule(Script("wait.txt", "waitabort\n"));
    int conn = Call();
    DialogRecord* rec = Running(conn);
    ASSERT_NE(rec, nullptr);
    std::string file = E2eEngineDir() + "/rec.pcm";
    ASSERT_EQ(RecordOpen(rec, file.c_str(), 0), 1);
    std::string audio = LineExactSamples(4000);
    E2eWriteFile(E2eEngineDir() + "/say.raw", audio);
    E2eSimCommand("play " + std::to_string(conn) + " " + E2eEngineDir() + "/say.raw 264");
    // find rather than equality: the recording may hold other received audio around the samples.
    ASSERT_TRUE(E2eWait([&] { return ReadAll(file).find(audio) != std::string::npos; }, 5000))
        << ReadAll(file).size();
    RecordClose(rec);
}

TEST_F(DialogApiEngine, OutgoingLegReachesTheLine)
{
    Rule(Script("wait2.txt", "waitabort\n"));
    // The number 0301234 is told to answer, so the leg comes up connected.
    E2eSimCommand("number 0301234 answer 100 0");
    int conn = Call();
    DialogRecord* rec = Running(conn);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(CallNumber(rec, nullptr, "0301234", 0), 1) << E2eEngineLog();
    ASSERT_NE(rec->connections[1].handle, -1);
    // The state is a set of bits, so CONNECTED is tested with &.
    EXPECT_TRUE(rec->connections[1].state & AUDIO_STATE_CONNECTED);
    EXPECT_EQ(HangupCall(rec), 1);
    EXPECT_EQ(rec->connections[1].handle, -1);
    // The caller's entry keeps its connection after the leg is hung up.
    EXPECT_EQ(rec->connections[0].handle, conn);
}

TEST_F(DialogApiEngine, TransferReachesTheLine)
{
    // The network's transfer (after holding the caller) clears both calls here; the
    // adapter's own interconnect joins them and keeps them.
    struct Case {
        int method;
        const char* line;  // what the simulated line logs; %d the caller, %d the leg
        bool legsCleared;
    } cases[] = {
        {AUDIO_TRANSFER_DEFAULT, "ect %d 0", true},
        {AUDIO_TRANSFER_LINE, "interconnect %d %d", false},
    };
    Rule(Script("wait3.txt", "waitabort\n"));
    E2eSimCommand("number 0309876 answer 50 0");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method);
        E2eEngineQuiesce();
        // The transfer type is set adapter-wide before each call and put back to 0 after the loop.
        ASSERT_EQ(Audio.AudioSetParam(AUDIO_ADAPTER_ALL, AUDIOPARAM_TRANSFER_TYPE, k.method), 0);
        int conn = Call();
        DialogRecord* rec = Running(conn);
        ASSERT_NE(rec, nullptr);
        ASSERT_EQ(CallNumber(rec, nullptr, "0309876", 0), 1) << E2eEngineLog();
        int leg = rec->connections[1].handle;
        ASSERT_GE(leg, 0);
        // After the network's transfer the caller's own hang-up aborts the dialog, which
        // may be seen before the leg's; only the adapter's join reports back.
        int r = TransferCall(rec);
        if (!k.legsCleared)
            EXPECT_EQ(r, 1) << E2eEngineLog();
        char want[64];
        // want holds the caller's and the leg's numbers; the ect form has one %d, so snprintf
        // ignores the leg.
        snprintf(want, sizeof want, k.line, conn, leg);
        // The line waits up to 3000 ms for that text in its log; the reply must begin with ok.
        EXPECT_EQ(E2eSimCommand(std::string("wait \"") + want + "\" 3000").rfind("ok", 0), 0u) << want;
        if (k.legsCleared) {
            // The caller's hang-up ends the dialog.
            EXPECT_TRUE(E2eWait([&] { return DialogSlotFind(conn, nullptr) < 0; }, 3000));
        } else {
            EXPECT_EQ(rec->connections[0].handle, conn);
            EXPECT_EQ(rec->connections[1].handle, leg);
        }
    }
    Audio.AudioSetParam(AUDIO_ADAPTER_ALL, AUDIOPARAM_TRANSFER_TYPE, 0);
}

TEST_F(DialogApiEngine, RedirectHandsTheCallerToTheInternalRule)
{
    E2eRule caller;
    caller.target = "200";
    caller.resource = Script("old.txt", "waitabort\n");
    E2eRule faxOnly;  // a voice caller is taken as fax, as the ring would take it
    faxOnly.target = "77*";
    faxOnly.flags = DLGF_ACTIVE | DLGF_INCOMING | DLGF_FAXCALL;
    faxOnly.resource = Script("new.txt", "waitabort\n");
    E2eRule voice = faxOnly;
    voice.target = "66*";
    voice.flags = DLGF_ACTIVE | DLGF_INCOMING | DLGF_SPEECH;
    E2eRule deflect;  // deflection has no dialog to move the caller to
    deflect.target = "88*";
    deflect.source = "0815";
    deflect.flags = DLGF_ACTIVE | DLGF_INCOMING | DLGF_SPEECH | DLGF_REDIRECT;
    // The rule for 200 runs the caller's dialog; 77*, 66* and 88* are the redirect targets.
    E2eEngineRules({caller, faxOnly, voice, deflect});

    struct Case {
        const char* called;
        bool viaConnectCall;
        int moved;
        uint32_t kind;
    } cases[] = {
        {"771", false, 1, SPEECH_FAX},
        {"661", true, 1, SPEECH_VOICE},
        {"881", false, 0, 0},
        {"991", false, 0, 0},  // no rule takes it
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.called);
        E2eEngineQuiesce();
        size_t mark = E2eEngineLog().size();
        int conn = Call();
        DialogRecord* old = Running(conn);
        ASSERT_NE(old, nullptr);
        // The move goes either through ConnectCall from the dialog or through DialogRedirect with
        // connection, numbers and speech type.
        int r = k.viaConnectCall
                    ? ConnectCall(old, k.called, 0)
                    : DialogRedirect(conn, k.called, old->remoteNumber, old->localNumber,
                                     (int)old->connections[0].speechType);
        EXPECT_EQ(r, k.moved) << E2eEngineLog().substr(mark);
        // A refused move leaves the caller on the old dialog, which is not aborted.
        if (!k.moved) {
            EXPECT_EQ(old->connections[0].handle, conn);
            EXPECT_EQ(old->abort, 0u);
            continue;
        }
        // The caller's line now belongs to the new dialog; the old one is aborted.
        EXPECT_EQ(old->connections[0].handle, -1);
        // Within a second the old dialog has abort set or its state already cleared.
        EXPECT_TRUE(E2eWait([&] { return old->abort != 0 || old->state == 0; }, 1000));
        DialogRecord* rec = Running(conn);
        ASSERT_NE(rec, nullptr);
        ASSERT_NE(rec, old);
        EXPECT_STREQ(rec->localNumber, k.called);
        EXPECT_EQ(rec->connections[0].speechType, k.kind);
        // The new dialog's start line names the called number, the caller 100, the same
        // connection, entry 0 and the expected kind.
        std::string start = std::string("testdlg: start " E2E_PLUGIN_NAME " local=") + k.called +
                            " remote=100 conn=" + std::to_string(conn) +
                            " entry=0 kind=" + std::to_string(k.kind);
        EXPECT_TRUE(E2eEngineWaitLog(start, 3000)) << E2eEngineLog().substr(mark);
        // The log must show the redirect from the test plug-in's dialog to a new one.
        EXPECT_NE(E2eEngineLog().find("redirected dialog " E2E_PLUGIN_NAME " to dialog " E2E_PLUGIN_NAME, mark),
                  std::string::npos);
    }
}

}  // namespace
