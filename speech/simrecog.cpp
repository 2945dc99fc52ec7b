// simrecog.oba: a speech recognizer stand-in whose results a test scripts. It
// recognises nothing; at each RecStart it looks up the rule in its script and, once
// enough audio has arrived ([simrecog] listen_ms), offers the scripted results.
//
// Script lines (file [simrecog] script, or text given to SimRecogSetScript):
//     rule|utterance|confidence|key=value;key=value
// "*" as rule matches every rule; every matching line is one result, in file order.
// Empty lines and lines starting with '#' are skipped.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audioadapter.h"
#include "process.h"
#include "profile.h"
#include "speechadapter.h"

// Simulates a speech recognizer behind the exported Rec* interface, using a fixed table of 16
// handles that one mutex guards. RecInit enables handle allocation, and a caller then takes a
// handle, sets its rule and calls RecStart, which gathers the script lines matching that rule as
// pending results. Each RecTransferAudioData call counts samples and runs Advance, which marks the
// handle Done with those results once listen_ms of audio has come, or with none when the time-out
// passes first. RecGetState also runs Advance, so polling alone can end a recognition by time-out.
// Results are read through RecGetNumResults and the getters until the next RecStart or close.
ORVA_VERSION_NOTE(3, 0, 1, 0, 3, 0, 15, 0);

#define SPEECH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const int kHandles = 16;
const int kParams = 32;

// Idle until the first RecStart, Busy while listening, Done once decided, Aborted after RecAbort;
// Advance acts only on Busy.
enum { StateIdle = 0, StateBusy = 3, StateDone = 4, StateAborted = 5 };

struct Result {
    std::string utterance;
    int32_t confidence = 100;
    std::map<std::string, std::string> keys;
};

struct Handle {
    bool inUse = false;
    std::string rule;
    std::string grammar;
    // The caller indexes these freely; Advance reads only REC_PARAM_TIMEOUT, and every other value
    // is just stored.
    int32_t params[kParams] = {};
    int32_t state = StateIdle;
    int64_t samples = 0;         // audio received since RecStart
    int64_t started = 0;         // ms of RecStart
    int listenMs = 0;            // [simrecog] listen_ms as RecStart read it
    std::vector<Result> pending; // scripted results, offered once enough audio came
    std::vector<Result> results;
    std::vector<std::string> extra; // lines added with RecAddRulePattern
    RecEventCallback callback = nullptr;
};

std::mutex g_lock;
Handle g_handles[kHandles];
bool g_init = false;
// Marks a script set with SimRecogSetScript, so an empty text given there yields no results
// instead of falling back to the file.
bool g_scriptSet = false;
std::string g_script;
std::string g_profile;

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Gives null for an index outside 0..15 or a free slot; every caller already holds g_lock.
Handle* Get(int32_t h)
{
    if (h < 0 || h >= kHandles || !g_handles[h].inUse)
        return nullptr;
    return &g_handles[h];
}

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return std::string();
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Keeps empty fields: "a||b" gives three parts, a trailing separator gives a last empty part, and
// "" gives one empty part.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            break;
        start = p + 1;
    }
    return out;
}

// Runs under g_lock and reads the whole file; a missing path or a file that cannot be opened gives
// empty text and so no results.
std::string ScriptText()
{
    if (g_scriptSet)
        return g_script;
    if (!g_profile.empty())
        ProfileSetFileName(g_profile.c_str());
    char path[4096];
    ProfileGetPath("simrecog", "script", path, sizeof path);
    if (!path[0])
        return std::string();
    std::string text;
    if (FILE* f = fopen(path, "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

int ListenMs()
{
    if (!g_profile.empty())
        ProfileSetFileName(g_profile.c_str());
    int ms = ProfileGetInt("simrecog", "listen_ms");
    // A negative value counts as 0, which lets the first Advance at RecStart finish at once.
    return ms < 0 ? 0 : ms;
}

// Example: "greet|hallo|80|a=1;b" under rule greet gives utterance "hallo", confidence 80 and key
// a=1, and "b" is skipped for lacking '='. An empty confidence keeps 100, and a non-numeric one
// becomes 0 through atoi.
void AddLine(std::vector<Result>& out, const std::string& line, const std::string& rule)
{
    std::string l = Trim(line);
    if (l.empty() || l[0] == '#')
        return;
    std::vector<std::string> f = Split(l, '|');
    if (f.size() < 2)
        return;
    std::string r = Trim(f[0]);
    if (r != "*" && r != rule)
        return;
    Result res;
    res.utterance = Trim(f[1]);
    if (f.size() > 2 && !Trim(f[2]).empty())
        res.confidence = atoi(Trim(f[2]).c_str());
    if (f.size() > 3) {
        for (const std::string& kv : Split(f[3], ';')) {
            size_t eq = kv.find('=');
            if (eq == std::string::npos)
                continue;
            res.keys[Trim(kv.substr(0, eq))] = Trim(kv.substr(eq + 1));
        }
    }
    out.push_back(res);
}

void Finish(Handle& h, bool heard)
{
    // An unheard finish still ends in Done, but with an empty result list.
    h.results = heard ? h.pending : std::vector<Result>();
    h.pending.clear();
    h.state = StateDone;
}

// Decides a running recognition: enough audio gives the scripted results, the
// time-out (parameter 5) without it gives none.
void Advance(Handle& h)
{
    if (h.state != StateBusy)
        return;
    // Counts 8000 samples per second of audio, so listen_ms 500 needs 4000 samples (4000*1000 >=
    // 500*8000).
    if (h.samples * 1000 >= (int64_t)h.listenMs * 8000) {
        Finish(h, true);
        return;
    }
    int32_t timeout = h.params[REC_PARAM_TIMEOUT];
    // A time-out of 0 or less never fires, and it is checked only when audio arrives or the state
    // is polled.
    if (timeout > 0 && NowMs() - h.started >= timeout)
        Finish(h, false);
}

}  // namespace

SPEECH_EXPORT const char* GetInfo(int32_t* kind)
{
    if (kind)
        *kind = MODULE_KIND_RECOG;
    return "Simulated recognizer";
}

// Test controls: the profile to read, and a script that replaces the file (NULL
// goes back to the file).
SPEECH_EXPORT void SimRecogSetProfile(const char* path)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_profile = path ? path : "";
}

SPEECH_EXPORT void SimRecogSetScript(const char* text)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_scriptSet = text != nullptr;
    g_script = text ? text : "";
}

SPEECH_EXPORT int32_t RecInit(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_init = true;
    return 1;
}

SPEECH_EXPORT int32_t RecClose(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Resets every handle, along with its added patterns and callback, so texts returned earlier
    // are no longer valid.
    for (Handle& h : g_handles)
        h = Handle();
    g_init = false;
    return 1;
}

SPEECH_EXPORT int32_t RecGetFreeHandles(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    int n = 0;
    for (Handle& h : g_handles)
        n += h.inUse ? 0 : 1;
    // Before RecInit or after RecClose no handle counts as free.
    return g_init ? n : 0;
}

SPEECH_EXPORT int32_t RecGetHandle(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_init)
        return -1;
    for (int i = 0; i < kHandles; ++i) {
        if (!g_handles[i].inUse) {
            // A fresh Handle, so nothing from the slot's last user survives.
            g_handles[i] = Handle();
            g_handles[i].inUse = true;
            return i;
        }
    }
    return -1;
}

SPEECH_EXPORT int32_t RecCloseHandle(int32_t h)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p)
        return 0;
    *p = Handle();
    return 1;
}

SPEECH_EXPORT int32_t RecSetParam(int32_t h, int32_t index, int32_t value)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p || index < 0 || index >= kParams)
        return 0;
    p->params[index] = value;
    return 1;
}

SPEECH_EXPORT int32_t RecSetGrammar(int32_t h, const char* grammar)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p || !grammar)
        return 0;
    p->grammar = grammar;
    return 1;
}

SPEECH_EXPORT int32_t RecSetRule(int32_t h, const char* rule)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    // An empty rule is refused because RecStart fails on a handle without a rule.
    if (!p || !rule || !*rule)
        return 0;
    p->rule = rule;
    return 1;
}

// A pattern added at run time is one more script line: the pattern is what the
// caller "says", value comes back under the key "value".
SPEECH_EXPORT int32_t RecAddRulePattern(int32_t h, const char* rule, const char* pattern,
                                        const char* value)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p || !rule || !pattern)
        return 0;
    // Example: rule "yesno", pattern "ja", value "1" gives "yesno|ja|100|value=1". These lines
    // stay with the handle across every RecStart until it is closed.
    std::string line = std::string(rule) + "|" + pattern + "|100";
    if (value)
        line += std::string("|value=") + value;
    p->extra.push_back(line);
    return 1;
}

SPEECH_EXPORT int32_t RecTransferAudioData(int32_t h, const void* data, int32_t samples,
                                           uint32_t audioType)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p || !data || samples <= 0)
        return 0;
    // Audio that arrives outside Busy is accepted but not counted.
    if (p->state == StateBusy) {
        p->samples += samples;
        Advance(*p);
    }
    return 1;
}

SPEECH_EXPORT uint32_t RecAudiotype(void)
{
    return 0x0108;
}

SPEECH_EXPORT int32_t RecStart(int32_t h)
{
    std::string script;
    int listen = 0;
    {
        // The first lock reads the script and listen_ms, and the second looks the handle up again
        // before it is changed.
        std::lock_guard<std::mutex> guard(g_lock);
        if (!Get(h) || g_handles[h].rule.empty())
            return 0;
        script = ScriptText();
        // Read once here: audio blocks arrive every few milliseconds.
        listen = ListenMs();
    }
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p)
        return 0;
    p->pending.clear();
    p->results.clear();
    // Script lines come first and added patterns after, so results keep that order.
    for (const std::string& line : Split(script, '\n'))
        AddLine(p->pending, line, p->rule);
    for (const std::string& line : p->extra)
        AddLine(p->pending, line, p->rule);
    p->samples = 0;
    p->listenMs = listen;
    p->started = NowMs();
    p->state = StateBusy;
    // With listen_ms 0 the recognition is already Done when RecStart returns.
    Advance(*p);
    return 1;
}

SPEECH_EXPORT int32_t RecAbort(int32_t h)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p)
        return 0;
    // Only a running recognition is aborted; since RecStart cleared the results, an aborted handle
    // reports none.
    if (p->state == StateBusy) {
        p->pending.clear();
        p->state = StateAborted;
    }
    return 1;
}

SPEECH_EXPORT int32_t RecSetCallback(int32_t h, RecEventCallback callback)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p)
        return 0;
    p->callback = callback;
    return 1;
}

SPEECH_EXPORT int32_t RecGetState(int32_t h)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p)
        return -1;
    // Polling is what lets a time-out end a recognition while no audio comes.
    Advance(*p);
    return p->state;
}

SPEECH_EXPORT int32_t RecGetNumResults(int32_t h)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    // Results count only in Done, so Busy and Aborted both report 0.
    if (!p || p->state != StateDone)
        return 0;
    return (int32_t)p->results.size();
}

SPEECH_EXPORT int32_t RecGetResultConf(int32_t h, int32_t index)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p || index < 0 || index >= (int32_t)p->results.size())
        return 0;
    return p->results[(size_t)index].confidence;
}

// The texts stay valid until the next RecStart, RecCloseHandle or RecClose.
SPEECH_EXPORT const char* RecGetUtterance(int32_t h, int32_t index)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p || index < 0 || index >= (int32_t)p->results.size())
        return nullptr;
    return p->results[(size_t)index].utterance.c_str();
}

SPEECH_EXPORT const char* RecGetKeyValue(int32_t h, int32_t index, const char* key,
                                         const char* defaultValue)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Handle* p = Get(h);
    if (!p || !key || index < 0 || index >= (int32_t)p->results.size())
        return defaultValue;
    auto& keys = p->results[(size_t)index].keys;
    auto it = keys.find(key);
    // An unknown key, a bad index or a null key returns defaultValue unchanged, which may itself
    // be null.
    return it == keys.end() ? defaultValue : it->second.c_str();
}
