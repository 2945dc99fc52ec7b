// The speech adapters as the server binds them: by file, by export name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "audioadapter.h"
#include "speechadapter.h"

namespace {

// Builds the path of a file inside the staged program folder, the folder that ORVA_STAGE_DIR names
// at build time; both dlopen and nm read the adapters from there.
std::string Stage(const char* file)
{
    return std::string(ORVA_STAGE_DIR) + "/" + file;
}

// Makes a fresh private folder under ORVA_TEST_TMP, or under /tmp when that variable is unset or
// empty. Returns an empty string when mkdtemp fails, so later paths would then point at the root
// folder.
std::string TempDir()
{
    const char* base = getenv("ORVA_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    // mkdir's result is ignored: the folder may already exist, and a real failure shows up as a
    // failing mkdtemp.
    mkdir(root.c_str(), 0700);
    std::string tmpl = root + "/speechXXXXXX";
    std::string dir = mkdtemp(tmpl.data()) ? tmpl : std::string();
    return dir;
}

// Runs cmd through the shell and returns everything it printed on standard output; the exit status
// is dropped.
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

// RTLD_LOCAL keeps each adapter's symbols out of the global namespace. A failed load is reported,
// but the null handle is still returned, so the caller must assert on it.
void* Load(const char* file)
{
    void* lib = dlopen(Stage(file).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    return lib;
}

// Casts the looked-up symbol to the export's function type; the result is null when the library
// lacks the name.
template <class F>
F Bind(void* lib, const char* name)
{
    return (F)dlsym(lib, name);
}

TEST(SpeechAdapters, ExportExactlyTheDesignedNames)
{
    // Dynamic symbols defined by the libraries: the designed exports plus test controls.
    std::string es = Shell("nm -D --defined-only " + Stage("espeak.oba") + " | awk '$2 ~ /[TW]/ {print $3}' | sort");
    // The sorted list must match exactly, so an added or missing defined function or weak export
    // in the library fails here.
    EXPECT_EQ(es, "GetInfo\nTtsAudiotype\nTtsClose\nTtsGetVoices\nTtsInit\nTtsOutput\nTtsOutputEx\n");
    std::string sr = Shell("nm -D --defined-only " + Stage("simrecog.oba") + " | awk '$2 ~ /[TW]/ {print $3}'");
// The lookup text ends in a newline so that a name cannot match as a prefix of a longer export.
// RECOG_ADAPTER_EXPORTS expands this check once per recogniser export.
#define CHECK_EXPORT(n) EXPECT_NE(sr.find(#n "\n"), std::string::npos) << #n;
    RECOG_ADAPTER_EXPORTS(CHECK_EXPORT)
#undef CHECK_EXPORT
    EXPECT_NE(sr.find("GetInfo\n"), std::string::npos);
}

TEST(SpeechAdapters, EspeakOffersTheDefaultVoiceAndSpeaks)
{
    void* lib = Load("espeak.oba");
    ASSERT_NE(lib, nullptr);
    int32_t kind = -1;
    ASSERT_NE(Bind<GetInfoFn>(lib, "GetInfo")(&kind), nullptr);
    EXPECT_EQ(kind, MODULE_KIND_TTS);
    auto init = Bind<TtsInitFn>(lib, "TtsInit");
    auto voices = Bind<TtsGetVoicesFn>(lib, "TtsGetVoices");
    auto type = Bind<TtsAudiotypeFn>(lib, "TtsAudiotype");
    auto outEx = Bind<TtsOutputExFn>(lib, "TtsOutputEx");
    auto out = Bind<TtsOutputFn>(lib, "TtsOutput");
    ASSERT_TRUE(init && voices && type && outEx && out);
    ASSERT_NE(init(), 0);

    // A null buffer with size 0 asks only for the number of voices; the second call then fills
    // exactly that many entries.
    int n = voices(nullptr, 0);
    ASSERT_GE(n, 1);
    std::vector<TtsVoiceInfo> v((size_t)n);
    ASSERT_EQ(voices(v.data(), n), n);
    bool germanFemale30 = false;
    for (auto& x : v)
        germanFemale30 |= x.attributes.language == 7 && x.attributes.sublanguage == 1 &&
                          x.attributes.gender == 1 && x.attributes.age == 30;
    EXPECT_TRUE(germanFemale30);
    EXPECT_EQ(type(), 0x0116u);

    std::string dir = TempDir();
    std::string f1 = dir + "/a.pcm", f2 = dir + "/b.pcm";
    TtsVoiceAttributes want{};
    want.language = 7;
    want.sublanguage = 1;
    want.gender = 1;
    want.age = 30;
    ASSERT_EQ(outEx("Guten Tag, bitte sprechen Sie nach dem Ton.", f1.c_str(), &want), 1);
    struct stat st;
    ASSERT_EQ(stat(f1.c_str(), &st), 0);
    // More than half a second of 22 kHz samples, an even number of bytes.
    EXPECT_GT(st.st_size, 22050);
    EXPECT_EQ(st.st_size % 2, 0);
    ASSERT_EQ(out("Hallo", f2.c_str()), 1);

    // A voice nobody offers is refused without a file.
    TtsVoiceAttributes klingon{};
    klingon.language = 99;
    // The voice is checked before any file is written, so the failed call leaves no c.pcm behind.
    EXPECT_EQ(outEx("x", (dir + "/c.pcm").c_str(), &klingon), 0);
    EXPECT_NE(stat((dir + "/c.pcm").c_str(), &st), 0);
    // A folder that does not exist fails cleanly.
    EXPECT_EQ(outEx("x", (dir + "/no/such.pcm").c_str(), &want), 0);
}

// The dialog module opens and closes its adapters at every start and stop, in one
// process; each open must speak again and no close may hang. A child process runs
// the cycles so that a hang fails the test instead of stopping the run.
TEST(SpeechAdapters, EspeakSurvivesManyOpenCloseCycles)
{
    std::string dir = TempDir();
    // The cycles run in a forked child so the parent can time it out. The child ends only through
    // _exit, so the gtest state it inherited never reports from the child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        TtsVoiceAttributes want{};
        want.language = 7;
        for (int cycle = 0; cycle < 12; ++cycle) {
            void* lib = dlopen(Stage("espeak.oba").c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!lib)
                _exit(90);
            auto init = Bind<TtsInitFn>(lib, "TtsInit");
            auto close = Bind<TtsCloseFn>(lib, "TtsClose");
            auto outEx = Bind<TtsOutputExFn>(lib, "TtsOutputEx");
            if (!init())
                ++failures;
            // Dialog threads synthesise at the same time.
            int ok[3] = {0, 0, 0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t)
                threads.emplace_back([&, t] {
                    std::string f = dir + "/c" + std::to_string(cycle) + "_" + std::to_string(t) + ".pcm";
                    struct stat st;
                    ok[t] = outEx("Eins zwei drei", f.c_str(), &want) == 1 &&
                            stat(f.c_str(), &st) == 0 && st.st_size > 4000;
                });
            for (auto& t : threads)
                t.join();
            // Each thread that failed, or that wrote 4000 bytes or fewer, adds one failure.
            failures += !ok[0] + !ok[1] + !ok[2];
            if (close() != 1)
                ++failures;
            // A closed adapter makes no files.
            if (outEx("zu", (dir + "/closed.pcm").c_str(), &want) != 0)
                ++failures;
            // Unloading after close matches what the server does; the next cycle's dlopen must
            // then start the adapter from scratch.
            dlclose(lib);
        }
        // A failed dlopen exits with 90, a failed check exits with 1, and 0 means success. The
        // test expects 0, so either kind of failure fails it.
        _exit(failures ? 1 : 0);
    }
    int status = -1;
    bool ended = false;
    // The parent polls every 20 ms up to a 20000 ms budget, about 20 s. If the child has not ended
    // by then, it is killed and reaped so no zombie is left.
    for (int waited = 0; waited < 20000 && !ended; waited += 20) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            usleep(20000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "open/close cycles hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    // Checked again from the parent, after the child has finished: no closed-adapter call may have
    // created the file.
    EXPECT_NE(stat((dir + "/closed.pcm").c_str(), &st), 0);
}

// One function pointer for each recogniser export, plus the two test-only controls of simrecog,
// which are looked up by their own names.
struct Recog {
#define R_SLOT(n) n##Fn n;
    RECOG_ADAPTER_EXPORTS(R_SLOT)
#undef R_SLOT
    void (*SetScript)(const char*);
    void (*SetProfile)(const char*);
};

Recog BindRecog(void* lib)
{
    Recog r{};
#define R_BIND(n) r.n = (n##Fn)dlsym(lib, #n);
    RECOG_ADAPTER_EXPORTS(R_BIND)
#undef R_BIND
    r.SetScript = (void (*)(const char*))dlsym(lib, "SimRecogSetScript");
    r.SetProfile = (void (*)(const char*))dlsym(lib, "SimRecogSetProfile");
    return r;
}

TEST(SpeechAdapters, SimrecogGivesScriptedResults)
{
    void* lib = Load("simrecog.oba");
    ASSERT_NE(lib, nullptr);
    Recog r = BindRecog(lib);
    ASSERT_TRUE(r.RecInit && r.SetScript && r.SetProfile);
    std::string dir = TempDir();
    std::string profile = dir + "/orva.obp";
    FILE* f = fopen(profile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // listen_ms=100 is the amount of fed audio after which a recognition ends; this test reaches
    // it with two 400-sample blocks.
    fputs("[simrecog]\nlisten_ms=100\n", f);
    fclose(f);
    r.SetProfile(profile.c_str());
    ASSERT_NE(r.RecInit(), 0);
    // Lines starting with # are comments. The other lines are rule|utterance|confidence with
    // optional key=value pairs, and * matches any rule. For the menu rule this gives the three
    // results ja, jawohl and hallo.
    r.SetScript("# menu\nmenu|ja|90|digit=1;word=yes\nmenu|jawohl|40\n*|hallo|10\n");

    int h = r.RecGetHandle();
    ASSERT_GE(h, 0);
    // Starting before any rule is set must fail.
    EXPECT_EQ(r.RecStart(h), 0) << "no rule set yet";
    ASSERT_NE(r.RecSetRule(h, "menu"), 0);
    ASSERT_NE(r.RecStart(h), 0);
    EXPECT_EQ(r.RecGetState(h), 3);
    std::vector<int16_t> block(400);
    // The first block is only half of listen_ms, so there are no results yet.
    r.RecTransferAudioData(h, block.data(), 400, 0x0108);  // 50 ms: still listening
    EXPECT_EQ(r.RecGetState(h), 3);
    EXPECT_EQ(r.RecGetNumResults(h), 0);
    r.RecTransferAudioData(h, block.data(), 400, 0x0108);  // 100 ms: done
    EXPECT_EQ(r.RecGetState(h), 4);
    ASSERT_EQ(r.RecGetNumResults(h), 3);
    EXPECT_STREQ(r.RecGetUtterance(h, 0), "ja");
    EXPECT_STREQ(r.RecGetUtterance(h, 1), "jawohl");
    EXPECT_STREQ(r.RecGetUtterance(h, 2), "hallo");
    EXPECT_EQ(r.RecGetResultConf(h, 0), 90);
    EXPECT_STREQ(r.RecGetKeyValue(h, 0, "digit", "?"), "1");
    // A key that the result lacks returns the caller's default, here "?".
    EXPECT_STREQ(r.RecGetKeyValue(h, 1, "digit", "?"), "?");
    EXPECT_EQ(r.RecGetUtterance(h, 3), nullptr);

    // The time-out without enough audio ends with no result; an abort is not busy.
    r.RecSetParam(h, REC_PARAM_TIMEOUT, 1);
    ASSERT_NE(r.RecStart(h), 0);
    usleep(5000);
    EXPECT_EQ(r.RecGetState(h), 4);
    EXPECT_EQ(r.RecGetNumResults(h), 0);
    r.RecSetParam(h, REC_PARAM_TIMEOUT, 0);
    ASSERT_NE(r.RecStart(h), 0);
    r.RecAbort(h);
    int s = r.RecGetState(h);
    EXPECT_TRUE(s != 2 && s != 3);

    // Patterns added at run time count as script lines for their rule.
    ASSERT_NE(r.RecSetRule(h, "city"), 0);
    ASSERT_NE(r.RecAddRulePattern(h, "city", "Berlin", "030"), 0);
    // With the script emptied, the one result must come from the pattern added for the city rule,
    // and its value 030 is read back under the key value.
    r.SetScript("");
    ASSERT_NE(r.RecStart(h), 0);
    r.RecTransferAudioData(h, std::vector<int16_t>(800).data(), 800, 0x0108);
    ASSERT_EQ(r.RecGetNumResults(h), 1);
    EXPECT_STREQ(r.RecGetKeyValue(h, 0, "value", ""), "030");

    EXPECT_NE(r.RecCloseHandle(h), 0);
    // A closed handle reports state -1.
    EXPECT_EQ(r.RecGetState(h), -1);
    r.RecClose();
}

}  // namespace
