// Module scan, adapter binding by export name, named shared memory and the texts.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <vector>

#include "enginetest.h"
#include "modules.h"

namespace {

// Test-suite fixture: SetUpTestSuite runs once before the first Modules test, so every test shares
// one environment home, used below as a folder for a path that must not exist.
class Modules : public ::testing::Test {
protected:
    static void SetUpTestSuite() { home = EtSetupEnv("h10mod"); }
    static std::string home;
};
std::string Modules::home;

// Runs nm -D --defined-only on the library and keeps the third whitespace-separated field of each
// output line, the symbol name. Lines that do not yield three fields are skipped. If popen fails
// or nm prints nothing, the set comes back empty, and the comparison against the expected exports
// then fails.
std::set<std::string> DynamicExports(const std::string& path)
{
    std::set<std::string> out;
    std::string cmd = "nm -D --defined-only '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[256];
        if (sscanf(line, "%63s %7s %255s", addr, type, name) == 3)
            out.insert(name);
    }
    pclose(p);
    return out;
}

// Collects the names of one module kind by index from 0 to ModuleListCount(kind)-1 and sorts them,
// so the expectations do not depend on the order in which the scan found the files.
std::vector<std::string> Names(int kind)
{
    std::vector<std::string> v;
    for (int i = 0; i < ModuleListCount(kind); ++i)
        v.push_back(ModuleListName(kind, i));
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// Each fixture exports exactly its contract (plus test counters), nothing leaks.
TEST_F(Modules, FixtureExportsMatchTheirContracts)
{
    // Each contract list is GetInfo followed by the names from the export X-macro, each one
    // stringized by ADD_NAME; the size checks below pin the results at 18, 20 and 7 entries.
    std::vector<std::string> audio = {"GetInfo"};
#define ADD_NAME(n) audio.push_back(#n);
    AUDIO_ADAPTER_EXPORTS(ADD_NAME)
#undef ADD_NAME
    std::vector<std::string> recog = {"GetInfo"};
#define ADD_NAME(n) recog.push_back(#n);
    RECOG_ADAPTER_EXPORTS(ADD_NAME)
#undef ADD_NAME
    std::vector<std::string> tts = {"GetInfo"};
#define ADD_NAME(n) tts.push_back(#n);
    TTS_ADAPTER_EXPORTS(ADD_NAME)
#undef ADD_NAME
    auto without = [](std::vector<std::string> v, const std::string& n) {
        v.erase(std::remove(v.begin(), v.end(), n), v.end());
        return v;
    };
    // Extra test symbols exported by the audio fixtures, which the tests read back through dlsym;
    // with appends them to a copy of a contract list.
    const std::vector<std::string> counters = {"FixtureHangupCount", "FixtureLastHangup",
                                               "FixtureCloseCount", "FixtureOpenRingAnswer"};
    auto with = [](std::vector<std::string> v, const std::vector<std::string>& more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    struct Case {
        const char* file;
        std::vector<std::string> exports;
    } cases[] = {
        {"gooddialog.obd", {"GetInfo", "StartRequest", "Start"}},
        {"olddialog.obd", {"GetInfo", "StartRequest", "Start"}},
        {"sysdialog.obd", {"GetInfo", "StartRequest", "Start"}},
        {"plaindialog.obd", {"GetInfo", "Start"}},
        {"goodaudio.oba", with(audio, counters)},
        {"oldaudio.oba", with(audio, counters)},
        {"kind7.oba", with(audio, counters)},
        {"noconfaudio.oba", with(without(audio, "AudioConference"), counters)},
        {"goodrecog.oba", with(recog, {"FixtureRecAborts", "FixtureRecClosedHandles"})},
        {"goodtts.oba", tts},
        {"noexttts.oba", without(tts, "TtsOutputEx")},
    };
    // GetInfo plus 17 audio exports gives 18, which matches the 17 slots checked in the binding
    // test; 20 for recognition likewise means 19 exports.
    ASSERT_EQ(audio.size(), 18u);
    ASSERT_EQ(recog.size(), 20u);
    ASSERT_EQ(tts.size(), 7u);
    // Comparison is between sets, so order does not matter, and any extra or missing exported
    // symbol makes the two sets differ.
    for (auto& c : cases) {
        std::set<std::string> want(c.exports.begin(), c.exports.end());
        EXPECT_EQ(DynamicExports(EtFixtureDir() + c.file), want) << c.file;
    }
}

// The scan finds plug-ins in subfolders, lists adapters by kind, and leaves out what
// it must not load: dot folders, web roots, unknown kinds and anything writable by
// group or others.
TEST_F(Modules, ScanListsByKindAndSkipsUnsafePlaces)
{
    std::string root = EtMakeTempDir("h10scan");
    EtCopyFixture("gooddialog.obd", root);
    EtCopyFixture("plaindialog.obd", root);
    EtCopyFixture("sysdialog.obd", root + "sub/deeper/");
    EtCopyFixture("olddialog.obd", root + ".hidden/");
    EtCopyFixture("olddialog.obd", root + "htdocs/");
    // This folder differs from htdocs in case and by its trailing digit; its copy is the one Old
    // Dialog expected to survive the scan.
    EtCopyFixture("olddialog.obd", root + "HtDocs2/", "copy.obd");  // not a web root
    // Mode 0775 sets the group write bit on the file itself.
    EtCopyFixture("olddialog.obd", root, "shared.obd", 0775);      // group-writable file
    EtCopyFixture("olddialog.obd", root + "open/", "inopen.obd");
    chmod((root + "open").c_str(), 0777);  // world-writable folder
    EtCopyFixture("goodaudio.oba", root);
    EtCopyFixture("kind7.oba", root);
    EtCopyFixture("goodrecog.oba", root + "speech/");
    EtCopyFixture("goodtts.oba", root);
    EtWriteFile(root + "readme.txt", "not a module");
    // Has a dialog extension but is not a library; none of the expected name lists below contains
    // an entry from it.
    EtWriteFile(root + "broken.obd", "not a library either");
    // Mode 0644 keeps this file out of the permission rule, so it is excluded for some other
    // reason than being writable.
    chmod((root + "broken.obd").c_str(), 0644);

    // The data folder made group-writable for the service's group, inside the program
    // folder as in the demo: passed by without a line.
    EtCopyFixture("olddialog.obd", root + "data/log/", "indata.obd");
    chmod((root + "data").c_str(), 0770);
    chmod((root + "data/log").c_str(), 0770);
    // The variable is saved and restored right after the scan, before any ASSERT can return early,
    // so later tests see the environment as it was.
    const char* appdata = getenv("ORVA_APPDATA");
    std::string savedAppdata = appdata ? appdata : "";
    setenv("ORVA_APPDATA", (root + "data").c_str(), 1);

    // mark is the log length before the scan, so EtLogSince(mark) holds only the lines this scan
    // wrote.
    size_t mark = EtLogText().size();
    ModuleScanSetFolder(root.c_str());
    ModuleScan();
    std::string log = EtLogSince(mark);
    if (appdata)
        setenv("ORVA_APPDATA", savedAppdata.c_str(), 1);
    else
        unsetenv("ORVA_APPDATA");
    EXPECT_EQ(log.find("data: writable"), std::string::npos) << log;

    // Four dialogs: gooddialog, plaindialog, sysdialog from sub/deeper and the single Old Dialog.
    // The copies in .hidden, htdocs, shared.obd, open/ and data/log are all absent, since
    // duplicates would appear twice here.
    EXPECT_EQ(Names(0), (std::vector<std::string>{"Old Dialog", "Plain Dialog", "System Dialog",
                                                  "Test Dialog"}));
    // kind7.oba shows up in none of kinds 0 to 3, and the loop below checks that every higher kind
    // is empty too.
    EXPECT_EQ(Names(1), (std::vector<std::string>{"Test Line"}));
    EXPECT_EQ(Names(2), (std::vector<std::string>{"Test Recognizer"}));
    EXPECT_EQ(Names(3), (std::vector<std::string>{"Test Voice"}));
    for (int k = 4; k < MODULE_KINDS; ++k)
        EXPECT_EQ(ModuleListCount(k), 0) << k;

    // The one "Old Dialog" found is the copy in the ordinary folder.
    const char* old = DialogModulePath("Old Dialog");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(std::string(old), root + "HtDocs2/copy.obd");
    EXPECT_EQ(std::string(DialogModulePath("System Dialog")), root + "sub/deeper/sysdialog.obd");
    EXPECT_EQ(DialogModulePath("test dialog"), nullptr);  // case counts
    EXPECT_EQ(DialogModulePath(nullptr), nullptr);

    // The group-writable file and the world-writable folder are each reported by name in the log.
    EXPECT_NE(log.find("shared.obd: writable by group or others"), std::string::npos) << log;
    EXPECT_NE(log.find("open: writable by group or others"), std::string::npos) << log;

    // A second scan starts from empty lists.
    ModuleScan();
    // Four again, not eight, shows the lists are emptied before the second scan fills them.
    EXPECT_EQ(ModuleListCount(0), 4);
    ModuleScanSetFolder(nullptr);
}

// An 8-byte buffer receives 7 characters plus the terminator, so the name is cut to "Test Di".
// With a null buffer the full name is still returned, and a null flag pointer is accepted.
TEST_F(Modules, GetInfoCopiesNameAndFlagWord)
{
    std::string lib = EtFixtureDir() + "gooddialog.obd";
    char buf[8];
    int32_t flags = 0;
    EXPECT_STREQ(ModuleGetInfo(lib.c_str(), buf, sizeof buf, &flags), "Test Di");
    EXPECT_EQ(flags, 0x00020212);
    EXPECT_STREQ(ModuleGetInfo(lib.c_str(), nullptr, 0, nullptr), "Test Dialog");
    int32_t arg = 0;
    // DialogModuleInfo reports the same flag word as ModuleGetInfo, through its second argument.
    EXPECT_STREQ(DialogModuleInfo(lib.c_str(), &arg, nullptr, 0), "Test Dialog");
    EXPECT_EQ(arg, 0x00020212);
    // A missing file or a null path yields nullptr rather than a name.
    EXPECT_EQ(ModuleGetInfo((home + "absent.obd").c_str(), buf, sizeof buf, &flags), nullptr);
    EXPECT_EQ(ModuleGetInfo(nullptr, buf, sizeof buf, &flags), nullptr);
}

// Every way an audio adapter can fail to bind, with the line each one logs.
TEST_F(Modules, AudioAdapterBindingRefusesWithDesignedLines)
{
    std::string dir = EtMakeTempDir("h10aud");
    struct Case {
        std::string dll;
        const char* line;
    } cases[] = {
        {"", "AUDIO error: adapter not specified in config file"},
        {dir + "absent.oba", "AUDIO error: adapter not found: <"},
        {EtCopyFixture("oldaudio.oba", dir), "AUDIO error: product version is 3.0, but adapter version is 2.9"},
        {EtCopyFixture("noconfaudio.oba", dir), "AUDIO error: function <AudioConference> not found"},
        {EtCopyFixture("gooddialog.obd", dir, "notanadapter.oba"),
         "AUDIO error: function <AudioOpen> not found"},
    };
    // Each case sets the profile's audio dll and loads it. A refusal must leave nothing bound: the
    // load returns 0, Loaded reports 0 and the slots are null. This holds even for noconfaudio,
    // which has every export but one. The dialog library renamed to .oba fails on the first audio
    // export it lacks.
    for (auto& c : cases) {
        ProfileWriteString("audio", "dll", c.dll.c_str());
        size_t mark = EtLogText().size();
        EXPECT_EQ(AudioAdapterLoad(), 0) << c.dll;
        EXPECT_EQ(AudioAdapterLoaded(), 0);
        EXPECT_EQ(Audio.AudioOpen, nullptr);
        EXPECT_EQ(Audio.AudioHangup, nullptr);
        EXPECT_NE(EtLogSince(mark).find(c.line), std::string::npos) << c.line << "\n" << EtLogSince(mark);
    }
}

// The good adapter has no version note and is accepted; all 17 slots are bound and
// the unload closes it.
TEST_F(Modules, AudioAdapterBindsAllExportsAndCloses)
{
    std::string dir = EtMakeTempDir("h10aud");
    std::string path = EtCopyFixture("goodaudio.oba", dir);
    // Keeps the library and its counters alive across the unload.
    void* keep = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(keep, nullptr);
    // Because keep holds its own reference, the library stays mapped after AudioAdapterUnload, so
    // this pointer can still be called afterwards.
    auto closes = (int32_t(*)())dlsym(keep, "FixtureCloseCount");
    ProfileWriteString("audio", "dll", path.c_str());
    size_t mark = EtLogText().size();
    ASSERT_EQ(AudioAdapterLoad(), 1);
    EXPECT_NE(EtLogSince(mark).find("AUDIO adapter <"), std::string::npos);
    // Reads Audio as a plain array of function pointers, one per export, and checks that all
    // AUDIO_ADAPTER_EXPORT_COUNT slots are set.
    void* const* slots = (void* const*)&Audio;
    for (int i = 0; i < AUDIO_ADAPTER_EXPORT_COUNT; ++i)
        EXPECT_NE(slots[i], nullptr) << i;
    EXPECT_EQ(Audio.AudioOpen(), 0);
    EXPECT_EQ(Audio.AudioConference(1, 2, 1), -8);
    // A second load reports success, yet the close count after one unload is exactly 1.
    EXPECT_EQ(AudioAdapterLoad(), 1);  // already loaded
    AudioAdapterUnload();
    EXPECT_EQ(closes(), 1);
    EXPECT_EQ(AudioAdapterLoaded(), 0);
    EXPECT_EQ(Audio.AudioOpen, nullptr);
    dlclose(keep);
}

TEST_F(Modules, RecognitionAdapterBindsNineteenExports)
{
    ProfileWriteString("recog", "dll", "");
    size_t mark = EtLogText().size();
    EXPECT_EQ(RecogAdapterLoad(), 0);
    EXPECT_NE(EtLogSince(mark).find("SR: adapter not specified in config file"), std::string::npos);

    std::string dir = EtMakeTempDir("h10rec");
    // An audio library given as the recognition adapter fails at its first missing recognition
    // export, RecInit.
    ProfileWriteString("recog", "dll", EtCopyFixture("goodaudio.oba", dir, "wrong.oba").c_str());
    mark = EtLogText().size();
    EXPECT_EQ(RecogAdapterLoad(), 0);
    EXPECT_NE(EtLogSince(mark).find("SR error: function <RecInit> not found"), std::string::npos);

    ProfileWriteString("recog", "dll", EtCopyFixture("goodrecog.oba", dir).c_str());
    // The load's result is RecInit's answer, not just the outcome of binding.
    EXPECT_EQ(RecogAdapterLoad(), 1);  // what RecInit answered
    void* const* slots = (void* const*)&Recog;
    for (int i = 0; i < RECOG_ADAPTER_EXPORT_COUNT; ++i)
        EXPECT_NE(slots[i], nullptr) << i;
    EXPECT_EQ(Recog.RecGetHandle(), 1);
    EXPECT_STREQ(Recog.RecGetKeyValue(1, 0, "k", "dflt"), "dflt");
    RecogAdapterUnload();
    EXPECT_EQ(Recog.RecInit, nullptr);

    // Bound, but RecInit says no: a second load must not claim recognition either.
    ProfileWriteString("recog", "dll", EtCopyFixture("norecog.oba", dir).c_str());
    EXPECT_EQ(RecogAdapterLoad(), 0);
    EXPECT_EQ(RecogAdapterLoad(), 0);
    RecogAdapterUnload();
}

TEST_F(Modules, TextToSpeechAdaptersOpenOnlyWhenComplete)
{
    std::string dir = EtMakeTempDir("h10tts");
    TtsAdapter a;
    size_t mark = EtLogText().size();
    std::string good = EtCopyFixture("goodtts.oba", dir);
    // One TtsAdapter struct is reused for every open in this test.
    ASSERT_EQ(TtsAdapterOpen(good.c_str(), &a), 1);
    std::string log = EtLogSince(mark);
    EXPECT_STREQ(a.name, "Test Voice");
    ASSERT_EQ(a.voices.size(), 2u);
    EXPECT_EQ(a.voices[1].attributes.gender, 2);
    EXPECT_NE(log.find("TTS adapter <"), std::string::npos);
    EXPECT_NE(log.find("#1: Stimme \xc3\xa4"), std::string::npos) << log;
    EXPECT_NE(log.find("#2: Stimme"), std::string::npos);
    TtsAdapterClose(&a);
    // Close clears the library handle in the struct.
    EXPECT_EQ(a.library, nullptr);
    // Closed, but the library stays mapped for the life of the process.
    void* still = dlopen(good.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still)
        dlclose(still);

    mark = EtLogText().size();
    // A voice adapter missing only TtsOutputEx is refused and names that function in the log.
    EXPECT_EQ(TtsAdapterOpen(EtCopyFixture("noexttts.oba", dir).c_str(), &a), 0);
    EXPECT_NE(EtLogSince(mark).find("TTS error: function 'TtsOutputEx' not found in adapter"),
              std::string::npos);
    // Another kind is refused without a line.
    mark = EtLogText().size();
    EXPECT_EQ(TtsAdapterOpen(EtCopyFixture("kind7.oba", dir).c_str(), &a), 0);
    EXPECT_EQ(EtLogSince(mark), "");
    EXPECT_EQ(TtsAdapterOpen((dir + "absent.oba").c_str(), &a), 0);

    // Only kind-3 modules of the scan are opened.
    ModuleScanSetFolder(dir.c_str());
    ModuleScan();
    EXPECT_EQ(TtsAdaptersLoad(), 1);
    ASSERT_EQ(TtsAdapterCount(), 1);
    EXPECT_STREQ(TtsAdapterAt(0)->name, "Test Voice");
    EXPECT_EQ(TtsAdapterAt(1), nullptr);
    TtsAdaptersUnload();
    EXPECT_EQ(TtsAdapterCount(), 0);
    ModuleScanSetFolder(nullptr);
}

TEST_F(Modules, SharedMemoryIsZeroFilledSharedAndGroupOnly)
{
    SharedMem a{}, b{}, c{};
    // First open of the name creates it at the requested size, zero-filled.
    ASSERT_EQ(SharedMemOpen(&a, "h10table", 4096), 1);
    EXPECT_EQ(a.size, 4096u);
    for (size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(((unsigned char*)a.view)[i], 0) << i;
    ((unsigned char*)a.view)[100] = 42;
    ASSERT_EQ(SharedMemOpen(&b, "h10table", 4096), 1);
    // A second open of the same name maps the same memory, so the byte written through a is
    // visible through b.
    EXPECT_EQ(((unsigned char*)b.view)[100], 42);  // opened, not zeroed again
    // The segment is created readable and writable for owner and group only.
    EXPECT_EQ(EtShmMode("h10table"), "0660");

    // Asking for more than the existing size fails with SHAREDMEM_TOO_SMALL and leaves the view
    // null.
    EXPECT_EQ(SharedMemOpen(&c, "h10table", 8192), 0);
    EXPECT_EQ(SharedMemLastError(), SHAREDMEM_TOO_SMALL);
    EXPECT_EQ(c.view, nullptr);
    // An empty name, a null struct and a zero size are each refused.
    EXPECT_EQ(SharedMemOpen(&c, "", 10), 0);
    EXPECT_EQ(SharedMemOpen(nullptr, "x", 10), 0);
    EXPECT_EQ(SharedMemOpen(&c, "x", 0), 0);

    SharedMemClose(&a);
    EXPECT_EQ(a.view, nullptr);
    SharedMemClose(&b);
    // The last one out lets the next opener start from zeros.
    ASSERT_EQ(SharedMemOpen(&a, "h10table", 4096), 1);
    EXPECT_EQ(((unsigned char*)a.view)[100], 0);
    SharedMemClose(&a);
}

TEST(ModuleTexts, ErrorTextsAndConnectionKinds)
{
    struct {
        int code;
        const char* text;
    } texts[] = {{0, "no error"}, {-1, "module already active"}, {-7, "illegal pointer value"},
                 {-9, "file read or write error"}, {-10, "unknown error"},
                 {-20, "CAPI DLL not found"}, {-23, "wrong CAPI version"}, {-24, "unknown error"},
                 {-100, "call error"}, {-103, "no answer/timeout"},
                 {-108, "not connected"}, {-109, "unknown error"}, {1, "unknown error"}};
    // Known codes map to their text; codes between or beyond the known ranges, such as -24, -109
    // and 1, give "unknown error".
    for (auto& t : texts)
        EXPECT_STREQ(AudioErrorText(t.code), t.text) << t.code;
    struct {
        int32_t id;
        int kind;
    } kinds[] = {{-1, 0}, {0, 1}, {0xFFFF, 1}, {0x10000, 2}, {0x1FFFF, 2}, {0x20000, 3},
                 {0x30000, 4}, {0x3FFFF, 4}, {0x40000, 0}, {INT32_MIN, 0}};
    // The kind follows the upper 16 bits: 0x0000xxxx gives 1, 0x0001xxxx gives 2, 0x0002xxxx gives
    // 3 and 0x0003xxxx gives 4. For example 0x1FFFF gives 2. Negative ids and 0x40000 give 0.
    for (auto& k : kinds)
        EXPECT_EQ(ConnectionKind(k.id), k.kind) << k.id;
}
