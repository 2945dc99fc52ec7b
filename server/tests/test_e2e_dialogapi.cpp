// The dialog API through the real orva: the simulated line driven over its control
// socket, the scripted test plug-in, espeak.oba and simrecog.oba found by the server's
// own module scan, the SQLite data source through the real ODBC driver.
#include "dialogapi.h"
#include "helper_e2e.h"

#include "audioformat.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Shell(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// Samples the line's A-law carries unchanged, so what arrives equals what was sent.
std::string LineExactSamples(size_t count, unsigned seed = 11)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        int16_t s = AlawToPcm((uint8_t)(0x55 ^ (i * 37 + seed)));
        out.append((const char*)&s, 2);
    }
    return out;
}

size_t CacheFiles(const std::string& folder)
{
    size_t n = 0;
    for (auto& e : fs::directory_iterator(folder))
        n += e.path().extension() == ".pcm";
    return n;
}

const uint32_t kVoiceRule = DLGF_ACTIVE | DLGF_INCOMING | DLGF_SPEECH;
// The line runs ten times faster than the clock: prompts and recordings take little time.
const char kFastLine[] = "time_scale=10\n";

// Starts orva with "+r" as E2eServer::Start does, with further keys in the line's own
// section (a second [simaudio] section would not be read).
bool StartServer(E2eServer& s, const std::vector<E2eRule>& rules, const std::string& lineKeys,
                 const std::string& extraProfile)
{
    std::string profile = "[main]\n[audio]\ndll=" + s.f.program + "/simaudio.oba\n[simaudio]\ncontrol_socket=" +
                          s.socket + "\nring_first_ms=20\nring_repeat_ms=100\nconnections=300\n" + lineKeys +
                          "[tts]\npcm_dynamic=" + s.f.root + "/pcm/dynamic\npcm_static=" + s.f.root +
                          "/pcm/static\npcm_record=" + s.f.root + "/pcm/record\n" + extraProfile + "\n" +
                          E2eRulesProfile(rules);
    E2eWriteFile(s.f.program + "/orva.obp", profile);
    s.pid = s.f.Start({"+r"});
    if (s.pid <= 0 || !s.f.WaitLog("dialog module started", 15000) || ProcInfoOpen() != 1)
        return false;
    s.slot = ProcInfoGetSlot("/orva");
    return s.slot != nullptr;
}

struct ServerDialogApi : ::testing::Test {
    E2eServer s;
    void SetUp() override { s.Create(); }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "---- orva.log ----\n%s\n", s.Log().c_str());
        s.Destroy();
    }
    std::string Conn(int c) { return std::to_string(c); }
    std::string Pcm(const char* folder) { return s.f.root + "/pcm/" + folder; }
    // Starts the server with one rule for called numbers 5* running the script.
    void StartWith(const std::string& script, uint32_t flags = kVoiceRule,
                   const std::string& lineKeys = kFastLine, const std::string& extra = "")
    {
        E2eRule rule;
        rule.target = "5*";
        rule.source = "4711";
        rule.flags = flags;
        rule.resource = s.Script("dialog.txt", script);
        ASSERT_TRUE(StartServer(s, {rule}, lineKeys, extra)) << s.Log();
    }
    int CallIn()
    {
        int c = s.Call("030555", "500");
        EXPECT_GE(c, 0);
        EXPECT_TRUE(s.SimWait("accept " + Conn(c) + " kind 1"));
        return c;
    }
    std::string Sent(int c, const char* name)
    {
        std::string file = s.f.root + "/" + name;
        std::string r = s.Sim("sent " + Conn(c) + " " + file);
        EXPECT_EQ(r.rfind("ok ", 0), 0u) << r;
        return ReadAll(file);
    }
};

TEST_F(ServerDialogApi, StaticPromptPlaysAsTheFileAndAKeyEndsTheNext)
{
    std::string hallo = LineExactSamples(4000);
    std::string lang = LineExactSamples(480000, 3);  // a minute of line time: six seconds at the fast line
    E2eWriteFile(Pcm("static") + "/hallo.pcm", hallo);
    E2eWriteFile(Pcm("static") + "/lang.pcm", lang);
    StartWith("say hallo\nsay lang\nkeys 1 5000\nwaitabort\n");
    int c = CallIn();
    ASSERT_TRUE(s.WaitLog("testdlg: said 'hallo'"));

    // The key waiting in the ring stops the long prompt; the key is still read.
    EXPECT_EQ(s.Sim("dtmf " + Conn(c) + " 7"), "ok 0");
    ASSERT_TRUE(s.WaitLog("testdlg: said 'lang'", 3000));
    ASSERT_TRUE(s.WaitLog("testdlg: keys '7'", 3000));
    // The line got the first prompt exactly, then the beginning of the second.
    std::string sent = Sent(c, "both.raw");
    ASSERT_GT(sent.size(), hallo.size());
    EXPECT_TRUE(sent.compare(0, hallo.size(), hallo) == 0) << "the static prompt was altered";
    EXPECT_TRUE(sent.compare(hallo.size(), std::string::npos, lang, 0, sent.size() - hallo.size()) == 0);
    EXPECT_LT(sent.size(), hallo.size() + lang.size() / 2);
}

TEST_F(ServerDialogApi, SynthesisedPromptIsMadeOnceAndFoundInTheCacheNextRun)
{
    const std::string text = "Guten Tag, hier ist die Sprachbox.";
    StartWith("say " + text + "\nwaitabort\n");
    int c = CallIn();
    ASSERT_TRUE(s.WaitLog("testdlg: said '" + text + "'", 15000));
    EXPECT_GT(Sent(c, "synth.raw").size(), 8000u) << "less than half a second of speech";
    std::string list = ReadAll(Pcm("dynamic") + "/cache3.list");
    // The kept 8 kHz entry in the default voice.
    ASSERT_NE(list.find(" 264 2 7,1,1,30,0,0,0,0 " + text), std::string::npos) << list;
    EXPECT_EQ(E2eCount(list, " 264 2 "), 1);

    // A second run of the server loads the list and plays the cached file.
    ASSERT_EQ(s.Command(CmdServerStop), (uint32_t)CmdServerStop | CommandTaken | CommandDone);
    ASSERT_EQ(WaitExit(s.pid, 10000), 0);
    // The stop removed espeak's temporary 22 kHz output; the kept file stays.
    EXPECT_EQ(E2eCount(ReadAll(Pcm("dynamic") + "/cache3.list"), " 278 "), 0);
    size_t files = CacheFiles(Pcm("dynamic"));
    EXPECT_EQ(files, 1u);
    for (const auto& e : fs::directory_iterator(Pcm("dynamic")))
        EXPECT_EQ((unsigned)fs::status(e.path()).permissions() & 0777, 0640u) << e.path();
    fs::rename(s.f.data + "/log/orva.log", s.f.data + "/log/first.log");
    StartWith("say " + text + "\nwaitabort\n");
    c = CallIn();
    ASSERT_TRUE(s.WaitLog("testdlg: said '" + text + "'", 15000));
    EXPECT_GT(Sent(c, "cached.raw").size(), 8000u);
    std::string again = ReadAll(Pcm("dynamic") + "/cache3.list");
    EXPECT_EQ(E2eCount(again, " 264 2 7,1,1,30,0,0,0,0 " + text), 1) << again;
    // Nothing was synthesised again.
    EXPECT_EQ(CacheFiles(Pcm("dynamic")), files);
    EXPECT_EQ(E2eCount(again, " 278 "), 0) << again;
}

TEST_F(ServerDialogApi, RecordingMatchesTheInjectedAudio)
{
    std::string file = s.f.root + "/message.pcm";
    // Without idle data the line delivers exactly what the far end says.
    StartWith("record " + file + " 800\nwaitabort\n", kVoiceRule,
              std::string(kFastLine) + "idle_data=no\n");
    int c = CallIn();
    ASSERT_TRUE(s.WaitLog("testdlg: recording 1"));
    std::string audio = LineExactSamples(8000, 5);
    E2eWriteFile(s.f.root + "/say.raw", audio);
    EXPECT_EQ(s.Sim("play " + Conn(c) + " " + s.f.root + "/say.raw 264").rfind("ok", 0), 0u);
    ASSERT_TRUE(s.WaitLog("testdlg: recorded", 5000));
    // A voice message is personal data: readable by the service's group, nobody else.
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string got = ReadAll(file);
    EXPECT_EQ(got.size(), audio.size());
    EXPECT_TRUE(got == audio) << "the recording differs from the audio sent; found at "
                              << (long long)got.find(audio);
}

TEST_F(ServerDialogApi, OutgoingLegAndTransferReachTheLine)
{
    StartWith("call 0301234\ntransfer\nwaitabort\n");
    EXPECT_EQ(s.Sim("number 0301234 answer 50 0"), "ok 0");
    int c = CallIn();
    ASSERT_TRUE(s.WaitLog("testdlg: call 0301234 result 1 leg ", 5000));
    std::string log = s.Log();
    size_t at = log.find("testdlg: call 0301234 result 1 leg ");
    int leg = atoi(log.c_str() + at + strlen("testdlg: call 0301234 result 1 leg "));
    EXPECT_NE(leg, c);
    EXPECT_TRUE(s.SimWait("dial " + Conn(leg) + " 0301234 kind 1"));
    // The network's transfer: the caller is held, then both calls are handed over.
    EXPECT_TRUE(s.SimWait("hold " + Conn(c) + " 0"));
    EXPECT_TRUE(s.SimWait("ect " + Conn(c) + " 0"));
    EXPECT_TRUE(s.WaitLog("dialog " E2E_PLUGIN_NAME " finished"));
    EXPECT_TRUE(E2eWait([&] { return s.BusySlots() == 0; }, 3000));
}

TEST_F(ServerDialogApi, DbExecWritesARowTheSqliteToolReads)
{
    // The data source as the demo sets it up: a SQLite file from the schema, the
    // program folder's own ODBC files.
    std::string odbc = s.f.root + "/odbc", db = s.f.root + "/orva.db";
    fs::create_directories(odbc);
    E2eWriteFile(odbc + "/odbcinst.ini", "");
    setenv("ODBCSYSINI", odbc.c_str(), 1);
    setenv("ODBCINI", (odbc + "/odbc.ini").c_str(), 1);
    std::string setup = Shell(s.f.program + "/schema/orva-dbsetup sqlite --database " + db +
                              " --odbcini " + odbc + "/odbc.ini --dsn orva 2>&1");
    ASSERT_TRUE(fs::exists(db)) << setup;

    // A value with a quote travels as a parameter, not as SQL text.
    StartWith("db INSERT INTO prompts (label, text) VALUES (?, ?)|e2e_gruss|Tag, O'Brien\nwaitabort\n",
              kVoiceRule | DLGF_ODBC, kFastLine, "[odbc]\ndsn=orva\n");
    CallIn();
    ASSERT_TRUE(s.WaitLog("testdlg: db result 1", 5000));
    EXPECT_EQ(Shell("sqlite3 " + db + " \"SELECT text FROM prompts WHERE label='e2e_gruss'\""),
              "Tag, O'Brien\n");
}

TEST_F(ServerDialogApi, ScriptedRecognitionResultComesBackThroughRecognize)
{
    std::string script = E2eWriteFile(s.f.root + "/recog.txt",
                                      "# rule|utterance|confidence|keys\n"
                                      "menu|ja bitte|87|digit=1\n"
                                      "other|nein|50\n");
    StartWith("recognize menu 3000\nwaitabort\n", kVoiceRule | DLGF_RECOG, kFastLine,
              "[recog]\ndll=" + s.f.program +
                  "/simrecog.oba\n[simrecog]\nlisten_ms=200\nscript=" + script + "\n");
    CallIn();
    EXPECT_TRUE(s.WaitLog("testdlg: recognized 1 'ja bitte' conf 87 digit '1'", 5000));
}

}  // namespace

TEST_F(ServerDialogApi, ConsoleSeesTheDialogWaitForItsOutgoingLeg)
{
    StartWith("call 0307777\nwaitabort\n");
    EXPECT_EQ(s.Sim("number 0307777 answer 20000 0"), "ok 0");
    CallIn();
    // While the leg rings, the shared table shows the dialog waiting for it.
    EXPECT_TRUE(E2eWait([&] {
        const SharedDialogRecord* t = s.Dialogs();
        if (!t)
            return false;
        for (int i = 0; i < DIALOG_SLOTS; ++i) {
            uint32_t st = __atomic_load_n(&t[i].state, __ATOMIC_RELAXED);
            if (st == DIALOG_CONNECTING || st == DIALOG_WAITING)
                return true;
        }
        return false;
    }, 2000));
}
