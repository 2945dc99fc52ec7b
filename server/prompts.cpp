#include "prompts.h"

#include "audioformat.h"
#include "log.h"
#include "profile.h"
#include "thread.h"
#include "trackedlock.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

const TtsVoiceAttributes TtsVoiceDefault = {7, 1, 1, 30, {0}, 0, 0};
const TtsVoiceAttributes TtsVoicePreferred = {7, 0x8001, 0x8001, 0x8000 | 30, {0}, 0, 0};

namespace {

struct CacheEntry {
    std::string file;
    std::string text;
    bool hasText = false;
    uint32_t type = 0;
    uint32_t kind = 0;
    TtsVoiceAttributes voice{};
};

TrackedLock g_cacheLock = TRACKED_LOCK_INITIALIZER;
std::vector<CacheEntry> g_cache;
std::string g_static, g_record, g_dynamic;

int (*g_adapterCount)() = TtsAdapterCount;
TtsAdapter* (*g_adapterAt)(int) = TtsAdapterAt;

// Texts being made in a type (synthesised or converted): dialogs that want the same
// meanwhile wait for it and then find it in the cache, instead of making it again.
std::mutex g_makingLock;
std::condition_variable g_madeOne;
std::set<std::pair<std::string, uint32_t>> g_making;

struct MakingGuard {
    std::pair<std::string, uint32_t> key;
    MakingGuard(const char* text, uint32_t type) : key(text, type)
    {
        std::unique_lock<std::mutex> l(g_makingLock);
        g_madeOne.wait(l, [&] { return !g_making.count(key); });
        g_making.insert(key);
    }
    ~MakingGuard()
    {
        {
            std::lock_guard<std::mutex> l(g_makingLock);
            g_making.erase(key);
        }
        g_madeOne.notify_all();
    }
};

const char kListName[] = "cache3.list";
const char kOldListName[] = "cache.list";

struct CacheGuard {
    int held;
    CacheGuard() : held(MUTEX_ENTER(&g_cacheLock)) {}
    ~CacheGuard()
    {
        if (held)
            MUTEX_LEAVE(&g_cacheLock);
    }
};

char* CopyOut(const std::string& s, char* buf, size_t size)
{
    if (!buf || size == 0 || s.size() >= size)
        return nullptr;
    memcpy(buf, s.c_str(), s.size() + 1);
    return buf;
}

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileHasData(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

uint32_t TickCount()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

TtsVoiceAttributes Masked(const TtsVoiceAttributes* v)
{
    TtsVoiceAttributes out{};
    if (v) {
        out = *v;
        out.language &= 0x7FFF;
        out.sublanguage &= 0x7FFF;
        out.gender &= 0x7FFF;
        out.age &= 0x7FFF;
    }
    return out;
}

int Criterion(uint16_t w, uint16_t v)
{
    if (w == 0)
        return 1;
    if (w & 0x8000)
        return v == (w & 0x7FFF) ? 3 : 1;
    return v == w ? 3 : 4096;
}

// The list file keeps one entry per line, so a line break inside a text would start
// a forged entry: texts are written with '\' escapes for '\', CR and LF.
std::string EscapeText(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string UnescapeText(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            if (n == '\\' || n == 'n' || n == 'r') {
                out += n == '\\' ? '\\' : n == 'n' ? '\n' : '\r';
                ++i;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Names TtsCacheFileName makes: 8 hex digits, a voice part, "<n>kHz", an encoding.
// Nothing else is ever opened or deleted on the word of the list file.
bool IsCacheFileName(const std::string& name)
{
    if (name.size() < 8 + 1 + 1 + 1 + 4 + 1 + 3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (!isxdigit((unsigned char)name[(size_t)i]))
            return false;
    if (name[8] != '.')
        return false;
    size_t p = 9;
    size_t dot = name.find('.', p);
    if (dot == std::string::npos || dot == p)
        return false;
    for (size_t i = p; i < dot; ++i) {
        char c = name[i];
        if (!isalnum((unsigned char)c) && c != '-' && c != '_')
            return false;
    }
    p = dot + 1;
    size_t k = p;
    while (k < name.size() && isdigit((unsigned char)name[k]))
        ++k;
    if (k == p || name.compare(k, 4, "kHz.") != 0)
        return false;
    std::string enc = name.substr(k + 4);
    return enc == "pcm" || enc == "alaw" || enc == "ulaw" || enc == "isdn" || enc == "unknown";
}

bool ParseUnsigned(const std::string& s, unsigned long max, unsigned long* out)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!isdigit((unsigned char)c))
            return false;
    errno = 0;
    unsigned long v = strtoul(s.c_str(), nullptr, 10);
    if (errno || v > max)
        return false;
    *out = v;
    return true;
}

bool IsSep(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Next blank-separated field from pos; empty when none.
std::string NextField(const std::string& line, size_t* pos)
{
    size_t p = *pos;
    while (p < line.size() && IsSep(line[p]))
        ++p;
    size_t start = p;
    while (p < line.size() && !IsSep(line[p]))
        ++p;
    *pos = p;
    return line.substr(start, p - start);
}

// One list line into an entry; false when the line is to be skipped.
bool ParseLine(const std::string& raw, bool withVoice, CacheEntry* e, std::string* deleteFile)
{
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.empty() || line[0] == '#')
        return false;
    size_t pos = 0;
    std::string name = NextField(line, &pos);
    std::string type = NextField(line, &pos);
    std::string kind = NextField(line, &pos);
    std::string voice = withVoice ? NextField(line, &pos) : std::string();
    if (name.empty() || type.empty() || kind.empty() || (withVoice && voice.empty()))
        return false;
    // One separator, then the text to the end of the line.
    if (pos >= line.size())
        return false;
    std::string text = UnescapeText(line.substr(pos + 1));
    if (text.empty())
        return false;
    if (!IsCacheFileName(name))
        return false;
    std::string path = g_dynamic + name;
    if (!IsRegularFile(path))
        return false;
    unsigned long t = 0, k = 0;
    if (!ParseUnsigned(type, 0xFFFFFFFFul, &t) || !ParseUnsigned(kind, 0xFFFFFFFFul, &k))
        return false;
    if (k & TTS_KIND_TEMP) {
        *deleteFile = path;
        return false;
    }
    TtsVoiceAttributes v{};
    if (withVoice) {
        std::vector<std::string> parts;
        size_t s = 0;
        for (;;) {
            size_t c = voice.find(',', s);
            parts.push_back(voice.substr(s, c == std::string::npos ? std::string::npos : c - s));
            if (c == std::string::npos)
                break;
            s = c + 1;
        }
        if (parts.size() != 8)
            return false;
        unsigned long n[8];
        for (int i = 0; i < 8; ++i) {
            std::string f = parts[(size_t)i];
            size_t a = f.find_first_not_of(" \t");
            size_t b = f.find_last_not_of(" \t");
            f = a == std::string::npos ? std::string() : f.substr(a, b - a + 1);
            if (!ParseUnsigned(f, 0xFFFFFFFFul, &n[i]))
                return false;
        }
        v.language = (uint16_t)(n[0] & 0x7FFF);
        v.sublanguage = (uint16_t)(n[1] & 0x7FFF);
        v.gender = (uint16_t)(n[2] & 0x7FFF);
        v.age = (uint16_t)(n[3] & 0x7FFF);
    } else if (text[0] != '@') {
        v = TtsVoiceDefault;
    }
    e->file = path;
    e->text = text;
    e->hasText = true;
    e->type = (uint32_t)t;
    e->kind = (uint32_t)k;
    e->voice = v;
    return true;
}

bool LoadList(const std::string& path, bool withVoice)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::string line;
    char buf[4096];
    std::vector<std::string> lines;
    while (fgets(buf, sizeof buf, f)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty())
        lines.push_back(line);
    fclose(f);
    std::vector<std::string> temporary;
    for (const std::string& l : lines) {
        CacheEntry e;
        std::string del;
        if (ParseLine(l, withVoice, &e, &del)) {
            g_cache.push_back(std::move(e));
        } else if (!del.empty()) {
            temporary.push_back(del);
        }
    }
    // A temporary line may name the file of a kept one (a list edited or written by an
    // older version): that file stays, whichever line came first.
    for (const std::string& del : temporary) {
        bool named = false;
        for (const CacheEntry& e : g_cache)
            named = named || strcasecmp(e.file.c_str(), del.c_str()) == 0;
        if (!named)
            unlink(del.c_str());
    }
    return true;
}

int WriteListLocked()
{
    if (g_dynamic.empty())
        return 0;
    std::string path = g_dynamic + kListName;
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f)
        return 0;
    bool ok = fputs("# generated file. do not edit!\n", f) >= 0;
    for (const CacheEntry& e : g_cache) {
        if (!e.hasText)
            continue;
        const char* slash = strrchr(e.file.c_str(), '/');
        const char* name = slash ? slash + 1 : e.file.c_str();
        ok = fprintf(f, "%s %d %d %u,%u,%u,%u,%u,%u,%u,%u %s\n", name, (int)e.type, (int)e.kind,
                     (unsigned)(e.voice.language & 0x7FFF), (unsigned)(e.voice.sublanguage & 0x7FFF),
                     (unsigned)(e.voice.gender & 0x7FFF), (unsigned)(e.voice.age & 0x7FFF), 0u, 0u,
                     0u, 0u, EscapeText(e.text).c_str()) >= 0 &&
             ok;
    }
    ok = fclose(f) == 0 && ok;
    // Written aside and renamed, so a failed write never leaves half a list.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

std::string AddLocked(const std::string& file, const char* text, uint32_t type, uint32_t kind,
                      const TtsVoiceAttributes* voice)
{
    for (const CacheEntry& e : g_cache)
        if (!strcasecmp(e.file.c_str(), file.c_str()))
            return e.file;
    if (g_cache.size() == g_cache.capacity())
        g_cache.reserve(g_cache.size() + 256);
    CacheEntry e;
    e.file = file;
    e.hasText = text != nullptr;
    e.text = text ? text : "";
    e.type = type & 0xFFFF;
    e.kind = kind;
    e.voice = voice ? Masked(voice) : TtsVoiceDefault;
    g_cache.push_back(e);
    return file;
}

// AddLocked and the list written after it, under one hold of the lock; the stored name.
std::string AddAndWriteList(const std::string& file, const char* text, uint32_t type, uint32_t kind,
                            const TtsVoiceAttributes* voice)
{
    CacheGuard g;
    std::string stored = AddLocked(file, text, type, kind, voice);
    WriteListLocked();
    return stored;
}

// The best entry with this text among those of the given type (any type when
// anyType); an entry without language is taken at once.
int ChooseLocked(const std::string& text, uint32_t type, bool anyType,
                 const TtsVoiceAttributes* wanted)
{
    int best = -1, bestScore = 0;
    for (size_t i = 0; i < g_cache.size(); ++i) {
        const CacheEntry& e = g_cache[i];
        if (!e.hasText || e.file.empty() || e.text != text)
            continue;
        if (!anyType && e.type != (type & 0xFFFF))
            continue;
        if (!FileHasData(e.file))
            continue;
        if (e.voice.language == 0)
            return (int)i;
        int s = TtsVoiceScore(&e.voice, wanted);
        if (s > bestScore) {
            bestScore = s;
            best = (int)i;
        }
    }
    return best;
}

std::string CacheFileName(uint32_t type, const TtsVoiceAttributes* voice)
{
    char buf[4096];
    return TtsCacheFileName(buf, sizeof buf, type, voice) ? std::string(buf) : std::string();
}

void ReadFolder(const char* key, std::string* out)
{
    char path[4096];
    ProfileGetPath("tts", key, path, sizeof path);
    out->clear();
    if (!path[0]) {
        LogPrintf("TTS error: %s path not specified in config file", key);
        return;
    }
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        LogPrintf("TTS error: %s path <%s> does not exist", key, path);
        return;
    }
    *out = path;
    if (out->back() != '/')
        *out += '/';
}

}  // namespace

// ---- voices ------------------------------------------------------------------------

int TtsVoiceScore(const TtsVoiceAttributes* present, const TtsVoiceAttributes* wanted)
{
    if (!present || !wanted)
        return 0;
    int sum = Criterion(wanted->language, present->language) +
              Criterion(wanted->sublanguage, present->sublanguage) +
              Criterion(wanted->gender, present->gender) + Criterion(wanted->age, present->age) +
              (present->flags & 1);
    return sum >= 4096 ? 0 : sum;
}

int TtsVoiceSelect(const TtsVoiceInfo* voices, int count, const TtsVoiceAttributes* wanted,
                   int* score)
{
    int best = -1, bestScore = 0;
    for (int i = 0; voices && i < count; ++i) {
        int s = TtsVoiceScore(&voices[i].attributes, wanted);
        if (s > bestScore) {
            bestScore = s;
            best = i;
        }
    }
    if (score)
        *score = bestScore;
    return best;
}

// ---- names ---------------------------------------------------------------------------

const char* LocaleNameA(uint16_t langId, char* buf, size_t size)
{
    static const struct {
        uint16_t id;
        const char* name;
    } names[] = {
        {0x0007, "de"},    {0x0407, "de-DE"}, {0x0807, "de-CH"}, {0x0c07, "de-AT"},
        {0x1007, "de-LU"}, {0x1407, "de-LI"}, {0x0009, "en"},    {0x0409, "en-US"},
        {0x0809, "en-GB"}, {0x0c09, "en-AU"}, {0x1009, "en-CA"}, {0x000c, "fr"},
        {0x040c, "fr-FR"}, {0x080c, "fr-BE"}, {0x100c, "fr-CH"}, {0x0010, "it"},
        {0x0410, "it-IT"}, {0x000a, "es"},    {0x0c0a, "es-ES"}, {0x0013, "nl"},
        {0x0413, "nl-NL"}, {0x0016, "pt"},    {0x0816, "pt-PT"}, {0x0416, "pt-BR"},
        {0x0015, "pl"},    {0x0415, "pl-PL"}, {0x001f, "tr"},    {0x041f, "tr-TR"},
        {0x0019, "ru"},    {0x0419, "ru-RU"},
    };
    for (const auto& n : names) {
        if (n.id == langId) {
            snprintf(buf, size, "%s", n.name);
            return buf;
        }
    }
    snprintf(buf, size, "%04x", (unsigned)langId);
    return buf;
}

char* TtsCacheFileName(char* buf, size_t size, uint32_t type, const TtsVoiceAttributes* voice)
{
    if (!buf || size == 0 || g_dynamic.empty())
        return nullptr;
    TtsVoiceAttributes v = Masked(voice);
    char locale[32];
    LocaleNameA((uint16_t)((v.sublanguage << 10) | (v.language & 0x7FFF)), locale, sizeof locale);
    std::string voicePart = locale;
    if (v.gender == 1)
        voicePart += "-f";
    else if (v.gender == 2)
        voicePart += "-m";
    if (v.age == 6)
        voicePart += "-child";
    else if (v.age == 14)
        voicePart += "-teen";
    else if (v.age == 70)
        voicePart += "-senior";
    else if (v.age != 0 && v.age != 30)
        voicePart += std::to_string(v.age);
    unsigned enc = AudioTypeEncoding(type);
    const char* encName = enc == 1 ? "pcm" : enc == 2 ? "alaw" : enc == 3 ? "ulaw"
                        : enc == 4 ? "isdn" : "unknown";
    char typePart[64];
    snprintf(typePart, sizeof typePart, "%dkHz.%s", (int)AudioTypeKhz(type), encName);
    uint32_t base = TickCount() + ThreadCurrentId();
    for (uint32_t attempt = 0; attempt < 100000; ++attempt) {
        int n = snprintf(buf, size, "%s%08x.%s.%s", g_dynamic.c_str(), base + attempt,
                         voicePart.c_str(), typePart);
        if (n < 0 || (size_t)n >= size)
            return nullptr;
        // Created exclusively: two threads never get the same name.
        int fd = open(buf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd >= 0) {
            close(fd);
            return buf;
        }
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

// ---- the cache -------------------------------------------------------------------------

void TtsCacheInit(const char* folder)
{
    CacheGuard g;
    g_cache.clear();
    g_dynamic = folder ? folder : "";
    if (!g_dynamic.empty() && g_dynamic.back() != '/')
        g_dynamic += '/';
    TtsCacheLoad();
}

int TtsCacheLoad()
{
    CacheGuard g;
    if (g_dynamic.empty())
        return 0;
    size_t before = g_cache.size();
    if (!LoadList(g_dynamic + kListName, true))
        LoadList(g_dynamic + kOldListName, false);
    return (int)(g_cache.size() - before);
}

int TtsCacheWrite()
{
    CacheGuard g;
    return WriteListLocked();
}

char* TtsCacheAdd(const char* file, const char* text, uint32_t type, uint32_t kind,
                  const TtsVoiceAttributes* voice, char* buf, size_t size)
{
    if (!file)
        return nullptr;
    std::string stored;
    {
        CacheGuard g;
        stored = AddLocked(file, text, type, kind, voice);
    }
    return CopyOut(stored, buf, size);
}

// The cached file of the text in this very type, or NULL.
static char* CachedOfType(const char* text, uint32_t type, const TtsVoiceAttributes* want, char* buf,
                          size_t size)
{
    CacheGuard g;
    int i = ChooseLocked(text, type, false, want);
    return i >= 0 ? CopyOut(g_cache[(size_t)i].file, buf, size) : nullptr;
}

char* TtsCacheFind(const char* text, uint32_t type, const TtsVoiceAttributes* wanted, int keep,
                   char* buf, size_t size)
{
    if (!text)
        return nullptr;
    TtsVoiceAttributes want = wanted ? *wanted : TtsVoicePreferred;
    if (char* p = CachedOfType(text, type, &want, buf, size))
        return p;
    CacheEntry source;
    {
        CacheGuard g;
        int i = ChooseLocked(text, type, true, &want);
        if (i < 0)
            return nullptr;
        source = g_cache[(size_t)i];
    }
    // Another type of the same text is cached: convert rather than synthesise.
    std::string target = CacheFileName(type, &source.voice);
    if (target.empty())
        return nullptr;
    if (!AudioFileConvert(target.c_str(), type, source.file.c_str(), source.type)) {
        unlink(target.c_str());
        return nullptr;
    }
    uint32_t kind = keep ? TTS_KIND_KEPT : TTS_KIND_KEPT | TTS_KIND_TEMP;
    return CopyOut(AddAndWriteList(target, text, type, kind, &source.voice), buf, size);
}

void TtsCacheFlush(uint32_t value, uint32_t mask)
{
    CacheGuard g;
    std::vector<CacheEntry> kept;
    for (CacheEntry& e : g_cache) {
        if ((e.kind & mask) != value) {
            kept.push_back(std::move(e));
            continue;
        }
        // Recorded prompts are only ever referenced, never owned by the cache.
        if (!g_dynamic.empty() && e.file.compare(0, g_dynamic.size(), g_dynamic) == 0)
            unlink(e.file.c_str());
    }
    g_cache.swap(kept);
    WriteListLocked();
}

void TtsCacheFlushTemp()
{
    TtsCacheFlush(TTS_KIND_TEMP, TTS_KIND_TEMP);
}

void TtsCacheFree()
{
    CacheGuard g;
    g_cache.clear();
    g_cache.shrink_to_fit();
}

int TtsCacheCount()
{
    CacheGuard g;
    return (int)g_cache.size();
}

// ---- start and stop ----------------------------------------------------------------------

const char* TtsFolderStatic()
{
    return g_static.c_str();
}
const char* TtsFolderRecord()
{
    return g_record.c_str();
}
const char* TtsFolderDynamic()
{
    return g_dynamic.c_str();
}

int TtsStart()
{
    TtsAdaptersLoad();
    std::string dynamicFolder;
    ReadFolder("pcm_dynamic", &dynamicFolder);
    ReadFolder("pcm_static", &g_static);
    ReadFolder("pcm_record", &g_record);
    TtsCacheInit(dynamicFolder.c_str());
    if (!TtsCacheWrite()) {
        LogPrintf("TTS error: can't write tts cache file");
        return 0;
    }
    return 1;
}

void TtsStop()
{
    TtsCacheFlushTemp();
    TtsCacheFree();
    TtsAdaptersUnload();
}

void TtsSetAdapterSource(int (*count)(), TtsAdapter* (*at)(int))
{
    g_adapterCount = count ? count : TtsAdapterCount;
    g_adapterAt = at ? at : TtsAdapterAt;
}

// ---- lookup --------------------------------------------------------------------------------

int PromptIsPlainName(const char* text)
{
    if (!text || !*text || !strcmp(text, ".") || !strcmp(text, ".."))
        return 0;
    if (strlen(text) > 255)
        return 0;
    for (const char* p = text; *p; ++p)
        if (*p == '/' || *p == '\\' || (unsigned char)*p < 0x20)
            return 0;
    return 1;
}

static char* FindRecorded(const std::string& folder, const char* text, char* buf, size_t size)
{
    if (folder.empty())
        return nullptr;
    for (const char* ext : {"", ".pcm"}) {
        std::string path = folder + text + ext;
        if (IsRegularFile(path)) {
            TtsVoiceAttributes zero{};
            return TtsCacheAdd(path.c_str(), nullptr, 0, 0, &zero, buf, size);
        }
    }
    return nullptr;
}

// Synthesises into a new cache file of the adapter's type; the path or "".
static std::string Synthesise(TtsAdapter* a, const char* text, uint32_t type,
                              const TtsVoiceAttributes* selection)
{
    std::string file = CacheFileName(type, selection);
    if (file.empty())
        return file;
    if (!a->TtsOutputEx(text, file.c_str(), selection)) {
        unlink(file.c_str());
        return std::string();
    }
    AudioFileTrimSilence(file.c_str(), type, 200);
    return file;
}

char* PromptFind(const char* text, uint32_t type, int keep, const TtsVoiceAttributes* wanted,
                 char* buf, size_t size)
{
    if (!text)
        return nullptr;
    type &= 0xFFFF;
    // Only a plain name may touch the recorded folders; anything else is spoken.
    if (PromptIsPlainName(text)) {
        if (char* p = FindRecorded(g_static, text, buf, size))
            return p;
        if (char* p = FindRecorded(g_record, text, buf, size))
            return p;
    }
    if (g_dynamic.empty())
        return nullptr;
    TtsVoiceAttributes want = wanted ? *wanted : TtsVoicePreferred;
    if (char* p = CachedOfType(text, type, &want, buf, size))
        return p;
    // Made once: a second dialog asking meanwhile finds the first one's file below.
    MakingGuard making(text, type);
    if (char* p = TtsCacheFind(text, type, &want, keep, buf, size))
        return p;
    uint32_t kind = keep ? TTS_KIND_KEPT : TTS_KIND_KEPT | TTS_KIND_TEMP;

    if (text[0] == '@' && text[1]) {
        const char* digits = text + 1;
        bool negative = *digits == '-';
        const char* d = negative ? digits + 1 : digits;
        bool number = *d != 0;
        for (const char* q = d; *q; ++q)
            number = number && isdigit((unsigned char)*q);
        if (number) {
            if (negative)
                return nullptr;
            errno = 0;
            long ms = strtol(d, nullptr, 10);
            if (errno || ms > INT_MAX)
                return nullptr;
            TtsVoiceAttributes zero{};
            std::string file = CacheFileName(type, &zero);
            if (file.empty())
                return nullptr;
            if (!AudioFileWriteSilence(file.c_str(), type, (int)ms)) {
                unlink(file.c_str());
                return nullptr;
            }
            return CopyOut(AddAndWriteList(file, text, type, kind, &zero), buf, size);
        }
    }

    TtsAdapter* chosen = nullptr;
    int bestScore = 0;
    int n = g_adapterCount();
    for (int i = 0; i < n; ++i) {
        TtsAdapter* a = g_adapterAt(i);
        if (!a || a->voices.empty())
            continue;
        int score = 0;
        if (TtsVoiceSelect(a->voices.data(), (int)a->voices.size(), &want, &score) >= 0 &&
            score > bestScore) {
            bestScore = score;
            chosen = a;
        }
    }
    if (!chosen)
        return nullptr;

    uint32_t have = chosen->TtsAudiotype() & 0xFFFF;
    if (have == type) {
        std::string file = Synthesise(chosen, text, type, &want);
        if (file.empty())
            return nullptr;
        return CopyOut(AddAndWriteList(file, text, type, kind, &want), buf, size);
    }

    unsigned rate = AudioTypeKhz(type);
    uint32_t via = 0;
    if (rate <= 48) {
        for (unsigned k = rate; k <= 48 && !via; ++k)
            for (uint32_t e = 0x100; e <= 0x600 && !via; e += 0x100)
                if ((e | k) == have && AudioFileConvert(nullptr, type, nullptr, e | k))
                    via = e | k;
    }
    if (!via) {
        LogPrintf("TTS error: don't know how to create audio type %d, %d kHz", (int)(type & 0xFF00),
                  (int)rate);
        return nullptr;
    }
    std::string file = Synthesise(chosen, text, via, &want);
    if (file.empty())
        return nullptr;
    AddAndWriteList(file, text, via, TTS_KIND_KEPT | TTS_KIND_TEMP, &want);
    return TtsCacheFind(text, type, &want, keep, buf, size);
}
