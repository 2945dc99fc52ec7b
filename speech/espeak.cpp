// espeak.oba: text-to-speech adapter on libespeak-ng. It writes raw 16-bit linear
// samples at espeak's own rate (22050 Hz, AudioType 0x0116); the server converts
// them to the type a prompt needs. It needs no sound device, so it runs headless.
#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audioadapter.h"
#include "process.h"
#include "speechadapter.h"

ORVA_VERSION_NOTE(3, 0, 1, 0, 3, 0, 15, 0);

#define SPEECH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Voice {
    const char* name;       // shown by the server's log
    const char* espeakName; // voice and variant for espeak_SetVoiceByName
    uint16_t language, sublanguage, gender, age;
    uint8_t isDefault;
};

// German first: the server asks for language 7, sublanguage 1, female, 30 years
// unless a dialog wants something else.
const Voice kVoices[] = {
    {"eSpeak Deutsch weiblich", "de+f3", 7, 1, 1, 30, 1},
    {"eSpeak Deutsch maennlich", "de", 7, 1, 2, 30, 0},
    {"eSpeak English female", "en-us+f3", 9, 1, 1, 30, 0},
    {"eSpeak English male", "en-us", 9, 1, 2, 30, 0},
};
const int kVoiceCount = (int)(sizeof kVoices / sizeof kVoices[0]);

// libespeak-ng keeps global state and is not reentrant: one synthesis at a time.
// It is initialised once per process and never terminated: espeak_Terminate
// followed by a new espeak_Initialize hangs, and the server opens and closes its
// adapters with every start and stop of the dialog module.
std::mutex g_lock;
std::atomic<int> g_rate{0};     // espeak's sample rate, 0 until initialised
bool g_open = false;            // between TtsInit and TtsClose
std::vector<int16_t>* g_sink;   // samples of the synthesis under way

int SynthCallback(short* wav, int count, espeak_EVENT*)
{
    if (wav && count > 0 && g_sink)
        g_sink->insert(g_sink->end(), wav, wav + count);
    return 0;
}

// Each wanted value: 0 any, bit 15 preferred, else required.
int Score(const Voice& v, const TtsVoiceAttributes* w)
{
    const uint16_t have[4] = {v.language, v.sublanguage, v.gender, v.age};
    const uint16_t want[4] = {w->language, w->sublanguage, w->gender, w->age};
    int score = 0;
    for (int i = 0; i < 4; ++i) {
        if (want[i] == 0)
            score += 1;
        else if (want[i] & 0x8000)
            score += (have[i] == (want[i] & 0x7FFF)) ? 3 : 1;
        else if (have[i] == want[i])
            score += 3;
        else
            return -1;
    }
    return score + v.isDefault;
}

int Synthesise(const char* text, const char* path, const Voice& voice)
{
    if (!text || !path)
        return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_open)
        return 0;
    if (espeak_SetVoiceByName(voice.espeakName) != EE_OK &&
        espeak_SetVoiceByName("de") != EE_OK)
        return 0;
    std::vector<int16_t> samples;
    g_sink = &samples;
    espeak_ERROR e = espeak_Synth(text, strlen(text) + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                                  nullptr, nullptr);
    if (e == EE_OK)
        e = espeak_Synchronize();
    g_sink = nullptr;
    if (e != EE_OK)
        return 0;
    FILE* f = fopen(path, "wb");
    if (!f)
        return 0;
    size_t n = samples.size();
    bool ok = fwrite(samples.data(), sizeof(int16_t), n, f) == n;
    ok = (fclose(f) == 0) && ok;
    if (!ok)
        remove(path);
    return ok ? 1 : 0;
}

}  // namespace

SPEECH_EXPORT const char* GetInfo(int32_t* kind)
{
    if (kind)
        *kind = MODULE_KIND_TTS;
    return "eSpeak NG";
}

SPEECH_EXPORT int32_t TtsInit(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_rate) {
        // Synchronous output hands every block to the callback; no audio device is opened.
        int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 500, nullptr,
                                     espeakINITIALIZE_DONT_EXIT);
        if (rate <= 0)
            return 0;
        espeak_SetSynthCallback(SynthCallback);
        g_rate = rate;
    }
    g_open = true;
    return 1;
}

SPEECH_EXPORT int32_t TtsClose(void)
{
    // Waits for a synthesis under way; espeak itself stays initialised for the next open.
    std::lock_guard<std::mutex> guard(g_lock);
    g_open = false;
    return 1;
}

SPEECH_EXPORT uint32_t TtsAudiotype(void)
{
    // The rate byte 22 stands for 22050 Hz, espeak-ng's native rate.
    int rate = g_rate.load();
    if (!rate)
        rate = 22050;
    return (uint32_t)(0x0100 | (rate / 1000));
}

SPEECH_EXPORT int32_t TtsGetVoices(TtsVoiceInfo* voices, int32_t count)
{
    if (!voices || count <= 0)
        return kVoiceCount;
    int n = count < kVoiceCount ? count : kVoiceCount;
    for (int i = 0; i < n; ++i) {
        TtsVoiceInfo& out = voices[i];
        memset(&out, 0, sizeof out);
        const char* s = kVoices[i].name;
        size_t k = 0;
        for (; s[k] && k + 1 < sizeof out.name / sizeof out.name[0]; ++k)
            out.name[k] = (char16_t)(unsigned char)s[k];
        out.name[k] = 0;
        out.attributes.language = kVoices[i].language;
        out.attributes.sublanguage = kVoices[i].sublanguage;
        out.attributes.gender = kVoices[i].gender;
        out.attributes.age = kVoices[i].age;
        out.attributes.flags = kVoices[i].isDefault;
    }
    return n;
}

SPEECH_EXPORT int32_t TtsOutput(const char* text, const char* path)
{
    return Synthesise(text, path, kVoices[0]);
}

SPEECH_EXPORT int32_t TtsOutputEx(const char* text, const char* path,
                                  const TtsVoiceAttributes* wanted)
{
    int best = 0;
    if (wanted) {
        int bestScore = -1;
        for (int i = 0; i < kVoiceCount; ++i) {
            int s = Score(kVoices[i], wanted);
            if (s > bestScore) {
                bestScore = s;
                best = i;
            }
        }
        if (bestScore < 0)
            return 0;
    }
    return Synthesise(text, path, kVoices[best]);
}
