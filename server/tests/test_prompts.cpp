// Prompt lookup and the prompt cache with its list file, against adapters built in
// the test (to control their audio type) and against the real espeak.oba.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audioformat.h"
#include "modules.h"
#include "profile.h"
#include "prompts.h"
#include "testenv.h"

namespace {

std::string MakeTemp()
{
    std::string t = testenv::MakeTempDir("prompts");
    if (!t.empty())
        t.pop_back();  // callers add "/name" themselves
    return t;
}

using testenv::ReadFile;
using testenv::WriteFile;

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

long Size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// ---- an adapter of the test's own ------------------------------------------------------
uint32_t g_fakeType = 0x0108;
std::atomic<int> g_synthCalls{0};
std::atomic<int> g_synthMs{0}; // how long a synthesis takes

int32_t FakeOutputEx(const char* text, const char* path, const TtsVoiceAttributes*)
{
    ++g_synthCalls;
    if (int ms = g_synthMs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (!strcmp(text, "fail"))
        return 0;
    // One second of a loud tone in the adapter's type.
    unsigned rate = AudioTypeKhz(g_fakeType) * 1000;
    std::vector<int16_t> s(rate);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = (int16_t)(12000 * sin(2 * M_PI * 440 * (double)i / rate));
    FILE* f = fopen(path, "wb");
    if (!f)
        return 0;
    fwrite(s.data(), 2, s.size(), f);
    fclose(f);
    return 1;
}
uint32_t FakeType()
{
    return g_fakeType;
}

TtsAdapter g_fake;
int FakeCount()
{
    return 1;
}
TtsAdapter* FakeAt(int i)
{
    return i == 0 ? &g_fake : nullptr;
}
int NoneCount()
{
    return 0;
}

class Prompts : public ::testing::Test {
protected:
    std::string dir, stat_, rec, dyn;
    void SetUp() override
    {
        dir = MakeTemp();
        ASSERT_FALSE(dir.empty());
        stat_ = dir + "/static/";
        rec = dir + "/record/";
        dyn = dir + "/dynamic/";
        mkdir(stat_.c_str(), 0700);
        mkdir(rec.c_str(), 0700);
        mkdir(dyn.c_str(), 0700);
        WriteFile(dir + "/orva.obp", "[tts]\npcm_static=" + stat_ + "\npcm_record=" + rec +
                                         "\npcm_dynamic=" + dyn + "\n");
        ProfileSetFileName((dir + "/orva.obp").c_str());
        g_fake = TtsAdapter{};
        snprintf(g_fake.name, sizeof g_fake.name, "fake");
        g_fake.TtsOutputEx = FakeOutputEx;
        g_fake.TtsAudiotype = FakeType;
        TtsVoiceInfo v{};
        v.attributes.language = 7;
        v.attributes.sublanguage = 1;
        v.attributes.gender = 1;
        v.attributes.age = 30;
        v.attributes.flags = 1;
        g_fake.voices.push_back(v);
        g_fakeType = 0x0108;
        g_synthCalls = 0;
        g_synthMs = 0;
        TtsSetAdapterSource(FakeCount, FakeAt);
        ASSERT_EQ(TtsStart(), 1);
    }
    void TearDown() override
    {
        TtsStop();
        TtsSetAdapterSource(nullptr, nullptr);
    }
    std::string Find(const char* text, uint32_t type = 0x0108, int keep = 1,
                     const TtsVoiceAttributes* v = &TtsVoiceDefault)
    {
        char buf[4096];
        const char* p = PromptFind(text, type, keep, v, buf, sizeof buf);
        return p ? std::string(p) : std::string();
    }
    std::vector<std::string> Files(const std::string& folder)
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
};

TEST_F(Prompts, RecordedPromptsComeFirstAndOnlyByPlainName)
{
    WriteFile(stat_ + "welcome.pcm", "static");
    WriteFile(rec + "greeting_12", "recorded");
    WriteFile(dir + "/secret.pcm", "outside");
    EXPECT_EQ(Find("welcome"), stat_ + "welcome.pcm");
    EXPECT_EQ(Find("welcome.pcm"), stat_ + "welcome.pcm");
    EXPECT_EQ(Find("greeting_12"), rec + "greeting_12");
    EXPECT_EQ(g_synthCalls.load(), 0);
    // Names that would leave the folder are spoken, never opened.
    for (const char* t : {"../secret", "../secret.pcm", "a/b", "..\\secret"}) {
        std::string p = Find(t);
        EXPECT_EQ(p.rfind(dyn, 0), 0u) << t << " -> " << p;
    }
    EXPECT_EQ(g_synthCalls.load(), 4);
    EXPECT_FALSE(PromptIsPlainName(".."));
    EXPECT_FALSE(PromptIsPlainName(""));
    EXPECT_TRUE(PromptIsPlainName("Guten Tag."));
}

TEST_F(Prompts, SynthesisedOnceThenCachedAndConvertedForOtherTypes)
{
    std::string a = Find("Bitte warten");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(Find("Bitte warten"), a);
    EXPECT_EQ(g_synthCalls.load(), 1);
    // Another type of the same text comes from the cached file.
    std::string alaw = Find("Bitte warten", 0x0208);
    ASSERT_FALSE(alaw.empty());
    EXPECT_NE(alaw, a);
    EXPECT_NE(alaw.find(".8kHz.alaw"), std::string::npos);
    EXPECT_EQ(g_synthCalls.load(), 1);
    // Case counts; a failing synthesis leaves no file.
    size_t before = Files(dyn).size();
    EXPECT_TRUE(Find("fail").empty());
    EXPECT_EQ(Files(dyn).size(), before);

    // The list carries the entries over a restart.
    TtsStop();
    ASSERT_EQ(TtsStart(), 1);
    EXPECT_EQ(Find("Bitte warten"), a);
    EXPECT_EQ(Find("Bitte warten", 0x0208), alaw);
    EXPECT_EQ(g_synthCalls.load(), 2);
    std::string list = ReadFile(dyn + "cache3.list");
    EXPECT_EQ(list.rfind("# generated file. do not edit!\n", 0), 0u);
    EXPECT_NE(list.find(" 264 2 7,1,1,30,0,0,0,0 Bitte warten\n"), std::string::npos) << list;
}

// Dialogs that ask for the same new text at once share one synthesis, and then one
// conversion to another type: the others wait for it and take its file.
TEST_F(Prompts, ConcurrentFirstAsksMakeATextOnce)
{
    constexpr int kDialogs = 8;
    g_synthMs = 300; // long enough that every dialog asks while it runs
    auto askAll = [&](uint32_t type) {
        std::vector<std::string> got(kDialogs);
        std::atomic<int> ready{0};
        std::vector<std::thread> dialogs;
        for (int i = 0; i < kDialogs; ++i)
            dialogs.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kDialogs) {
                }
                got[i] = Find("Alle zugleich", type);
            });
        for (std::thread& t : dialogs)
            t.join();
        return got;
    };
    std::vector<std::string> pcm = askAll(0x0108);
    EXPECT_EQ(g_synthCalls.load(), 1);
    ASSERT_FALSE(pcm[0].empty());
    for (const std::string& p : pcm)
        EXPECT_EQ(p, pcm[0]);
    size_t files = Files(dyn).size();
    std::vector<std::string> alaw = askAll(0x0208);
    ASSERT_FALSE(alaw[0].empty());
    for (const std::string& p : alaw)
        EXPECT_EQ(p, alaw[0]);
    EXPECT_EQ(Files(dyn).size(), files + 1);
    EXPECT_EQ(g_synthCalls.load(), 1);
}

TEST_F(Prompts, IntermediateTypeIsTemporaryAndRemovedAtStop)
{
    g_fakeType = 0x0110;
    std::string p = Find("Sechzehn");
    ASSERT_FALSE(p.empty());
    EXPECT_NE(p.find(".8kHz.pcm"), std::string::npos);
    std::vector<std::string> files = Files(dyn);
    std::string temp;
    for (auto& f : files)
        if (f.find(".16kHz.pcm") != std::string::npos)
            temp = dyn + f;
    ASSERT_FALSE(temp.empty());
    // 16 kHz to 8 kHz halves the data (within a block).
    EXPECT_NEAR((double)Size(p), Size(temp) / 2.0, 64);
    TtsStop();
    EXPECT_FALSE(Exists(temp));
    EXPECT_TRUE(Exists(p));
    ASSERT_EQ(TtsStart(), 1);
    EXPECT_EQ(Find("Sechzehn"), p);
    EXPECT_EQ(g_synthCalls.load(), 1);
}

TEST_F(Prompts, PausesAndUnknownTypes)
{
    std::string p = Find("@500");
    ASSERT_FALSE(p.empty());
    EXPECT_GE(Size(p), 500 * 16);
    std::string s = ReadFile(p);
    EXPECT_EQ(s.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(Find("@500"), p);
    EXPECT_TRUE(Find("@-5").empty());
    EXPECT_EQ(g_synthCalls.load(), 0);
    // No way to a rate above 48 kHz, nor below the adapter's rate.
    EXPECT_TRUE(Find("hoch", 0x0131).empty());
    g_fakeType = 0x0108;
    EXPECT_TRUE(Find("hoch", 0x0110).empty());
    EXPECT_EQ(g_synthCalls.load(), 0);
    // No adapter: only recorded prompts.
    TtsSetAdapterSource(NoneCount, FakeAt);
    EXPECT_TRUE(Find("niemand").empty());
}

TEST_F(Prompts, ListFileIsEscapedAndCheckedOnLoad)
{
    std::string p = Find("Zeile eins\nx 264 2 7,1,1,30,0,0,0,0 forged");
    ASSERT_FALSE(p.empty());
    std::string list = ReadFile(dyn + "cache3.list");
    EXPECT_NE(list.find("Zeile eins\\nx 264"), std::string::npos);
    TtsStop();

    // Hand-made list: good, short voice field, forged names, a temporary entry.
    WriteFile(dyn + "0000abcd.de-DE-f.8kHz.pcm", "good");
    WriteFile(dyn + "0000abce.de-DE-f.8kHz.pcm", "seven");
    WriteFile(dyn + "0000abcf.de-DE-f.8kHz.pcm", "temp");
    WriteFile(dir + "/victim.pcm", "keep me");
    std::string text = ReadFile(dyn + "cache3.list");
    text += "0000abcd.de-DE-f.8kHz.pcm 264 2 7,1,1,30,0,0,0,0 gut\n";
    text += "0000abce.de-DE-f.8kHz.pcm 264 2 7,1,1,30,0,0,0 sieben\n";
    text += "0000abcf.de-DE-f.8kHz.pcm 264 3 7,1,1,30,0,0,0,0 temporaer\n";
    text += "../victim.pcm 264 3 7,1,1,30,0,0,0,0 weg\n";
    text += "victim.pcm 264 3 7,1,1,30,0,0,0,0 weg\n";
    WriteFile(dyn + "cache3.list", text);
    ASSERT_EQ(TtsStart(), 1);
    EXPECT_TRUE(Exists(dir + "/victim.pcm"));
    EXPECT_FALSE(Exists(dyn + "0000abcf.de-DE-f.8kHz.pcm"));
    EXPECT_EQ(Find("gut"), dyn + "0000abcd.de-DE-f.8kHz.pcm");
    EXPECT_EQ(Find("Zeile eins\nx 264 2 7,1,1,30,0,0,0,0 forged"), p);
    EXPECT_EQ(g_synthCalls.load(), 1);
    g_synthCalls = 0;
    EXPECT_NE(Find("sieben"), dyn + "0000abce.de-DE-f.8kHz.pcm");
    EXPECT_EQ(g_synthCalls.load(), 1);
}

TEST_F(Prompts, OlderListIsReadAndRewritten)
{
    TtsStop();
    unlink((dyn + "cache3.list").c_str());
    WriteFile(dyn + "00001111.de-DE.8kHz.pcm", "old");
    WriteFile(dyn + "00002222.0000.8kHz.pcm", "pause");
    WriteFile(dyn + "cache.list", "# old\n00001111.de-DE.8kHz.pcm 264 2 Alter Text\n"
                                  "00002222.0000.8kHz.pcm 264 2 @250\n");
    ASSERT_EQ(TtsStart(), 1);
    EXPECT_EQ(Find("Alter Text"), dyn + "00001111.de-DE.8kHz.pcm");
    EXPECT_EQ(Find("@250"), dyn + "00002222.0000.8kHz.pcm");
    std::string list = ReadFile(dyn + "cache3.list");
    EXPECT_NE(list.find("00001111.de-DE.8kHz.pcm 264 2 7,1,1,30,0,0,0,0 Alter Text"),
              std::string::npos);
    EXPECT_NE(list.find("00002222.0000.8kHz.pcm 264 2 0,0,0,0,0,0,0,0 @250"), std::string::npos);
}

// Two lines naming one cache file, one kept and one temporary, in either order and in
// both list formats: the kept entry and its file survive the load and the next one.
TEST_F(Prompts, TemporaryLineNeverDeletesTheFileOfAKeptOne)
{
    struct Case {
        const char* list;
        const char* lines;
    } cases[] = {
        {"cache3.list", "0000aaaa.de-DE-f.8kHz.pcm 264 2 7,1,1,30,0,0,0,0 Behalten\n"
                        "0000aaaa.de-DE-f.8kHz.pcm 264 3 7,1,1,30,0,0,0,0 Weg\n"},
        {"cache3.list", "0000aaaa.de-DE-f.8kHz.pcm 264 3 7,1,1,30,0,0,0,0 Weg\n"
                        "0000aaaa.de-DE-f.8kHz.pcm 264 2 7,1,1,30,0,0,0,0 Behalten\n"},
        {"cache.list", "0000aaaa.de-DE-f.8kHz.pcm 264 2 Behalten\n"
                       "0000aaaa.de-DE-f.8kHz.pcm 264 3 Weg\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.list) + ": " + k.lines);
        TtsStop();
        unlink((dyn + "cache3.list").c_str());
        unlink((dyn + "cache.list").c_str());
        std::string file = dyn + "0000aaaa.de-DE-f.8kHz.pcm";
        WriteFile(file, "kept audio");
        WriteFile(dyn + k.list, std::string("# generated file. do not edit!\n") + k.lines);
        ASSERT_EQ(TtsStart(), 1);
        EXPECT_TRUE(Exists(file));
        EXPECT_EQ(Find("Behalten"), file);
        // Written and loaded once more: the entry is still there.
        TtsStop();
        ASSERT_EQ(TtsStart(), 1);
        EXPECT_TRUE(Exists(file));
        EXPECT_EQ(Find("Behalten"), file);
        EXPECT_EQ(g_synthCalls.load(), 0);
        unlink(file.c_str());
    }
}

TEST(PromptVoices, ScoresAndSelection)
{
    struct Case {
        TtsVoiceAttributes present, wanted;
        int score;
    } cases[] = {
        {{7, 1, 1, 30, {0}, 0, 0}, {7, 1, 1, 30, {0}, 0, 0}, 12},
        {{7, 1, 1, 30, {0}, 1, 0}, {7, 1, 1, 30, {0}, 0, 0}, 13},
        {{7, 1, 2, 30, {0}, 0, 0}, {7, 1, 1, 30, {0}, 0, 0}, 0},
        {{7, 1, 2, 30, {0}, 0, 0}, TtsVoicePreferred, 3 + 3 + 1 + 3},
        {{9, 1, 1, 30, {0}, 0, 0}, TtsVoicePreferred, 0},
        {{9, 1, 1, 30, {0}, 0, 0}, {0, 0, 0, 0, {0}, 0, 0}, 4},
    };
    for (auto& c : cases)
        EXPECT_EQ(TtsVoiceScore(&c.present, &c.wanted), c.score);
    TtsVoiceInfo v[3]{};
    v[0].attributes = {7, 1, 2, 30, {0}, 0, 0};
    v[1].attributes = {7, 1, 1, 30, {0}, 0, 0};
    v[2].attributes = {7, 1, 1, 30, {0}, 0, 0};
    int score = 0;
    EXPECT_EQ(TtsVoiceSelect(v, 3, &TtsVoicePreferred, &score), 1);
    EXPECT_EQ(score, 12);
    TtsVoiceAttributes klingon = {99, 0, 0, 0, {0}, 0, 0};
    EXPECT_EQ(TtsVoiceSelect(v, 3, &klingon, &score), -1);
}

TEST_F(Prompts, CacheFileNames)
{
    struct Case {
        TtsVoiceAttributes v;
        uint32_t type;
        const char* tail;
    } cases[] = {
        {{7, 1, 1, 30, {0}, 0, 0}, 0x0108, ".de-DE-f.8kHz.pcm"},
        {{7, 2, 2, 6, {0}, 0, 0}, 0x0208, ".de-CH-m-child.8kHz.alaw"},
        {{9, 1, 0, 14, {0}, 0, 0}, 0x0310, ".en-US-teen.16kHz.ulaw"},
        {{7, 1, 1, 70, {0}, 0, 0}, 0x0408, ".de-DE-f-senior.8kHz.isdn"},
        {{0x55, 3, 1, 42, {0}, 0, 0}, 0x0716, ".0c55-f42.22kHz.unknown"},
    };
    for (auto& c : cases) {
        char buf[4096];
        ASSERT_NE(TtsCacheFileName(buf, sizeof buf, c.type, &c.v), nullptr);
        std::string name = buf;
        EXPECT_EQ(name.rfind(dyn, 0), 0u);
        EXPECT_EQ(name.substr(dyn.size() + 8), c.tail);
        EXPECT_EQ(Size(name), 0);
        char again[4096];
        ASSERT_NE(TtsCacheFileName(again, sizeof again, c.type, &c.v), nullptr);
        EXPECT_STRNE(buf, again);
    }
}

TEST(PromptStart, MissingFoldersAreNotSet)
{
    std::string dir = MakeTemp();
    WriteFile(dir + "/orva.obp", "[tts]\npcm_static=" + dir + "/none\n");
    ProfileSetFileName((dir + "/orva.obp").c_str());
    TtsSetAdapterSource(NoneCount, nullptr);
    EXPECT_EQ(TtsStart(), 0);
    EXPECT_STREQ(TtsFolderStatic(), "");
    EXPECT_STREQ(TtsFolderDynamic(), "");
    char buf[256];
    EXPECT_EQ(PromptFind("x", 0x0108, 1, nullptr, buf, sizeof buf), nullptr);
    TtsStop();
    TtsSetAdapterSource(nullptr, nullptr);
}

TEST_F(Prompts, EspeakSynthesisesOnceThroughTheAdapterBinding)
{
    TtsAdapter es;
    std::string path = std::string(ORVA_STAGE_DIR) + "/espeak.oba";
    ASSERT_EQ(TtsAdapterOpen(path.c_str(), &es), 1);
    static TtsAdapter* s_es;
    s_es = &es;
    TtsSetAdapterSource(FakeCount, [](int i) { return i == 0 ? s_es : (TtsAdapter*)nullptr; });
    std::string p = Find("Guten Tag, hier ist die Mailbox.");
    ASSERT_FALSE(p.empty());
    EXPECT_NE(p.find(".de-DE-f.8kHz.pcm"), std::string::npos);
    EXPECT_GT(Size(p), 8000);
    EXPECT_EQ(Find("Guten Tag, hier ist die Mailbox."), p);
    TtsStop();
    ASSERT_EQ(TtsStart(), 1);
    EXPECT_NE(ReadFile(dyn + "cache3.list").find("Guten Tag, hier ist die Mailbox."),
              std::string::npos);
    TtsAdapterClose(&es);
}

}  // namespace
