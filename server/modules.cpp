/*
 * Finds plug-in (.obd) and adapter (.oba) libraries by walking a folder tree and files each under
 * the kind its GetInfo export reports, in lists guarded by one lock. It also opens named shared
 * memory, binds the audio and recognition adapters whose paths the profile names, and opens every
 * text-to-speech adapter from the scan's lists, keeping them in a map keyed by adapter name.
 * ModuleScan has to run before TtsAdaptersLoad, because that function only reads what the scan
 * listed. Binding fills the global Audio and Recog function tables through rows of slot addresses,
 * so callers use those tables directly.
 */
#include "modules.h"

#include "files.h"
#include "log.h"
#include "process.h"
#include "profile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- module lists -------------------------------------------------------------------

namespace {
// One scan hit: the name GetInfo returned and the full path the library was found at.
struct ModuleEntry {
    std::string name;
    std::string path;
};
}  // namespace

static std::mutex g_listLock;
// One list per module kind, indexed by the kind an adapter's GetInfo writes; every .obd plug-in
// goes into list 0 whatever its flag word says.
static std::vector<ModuleEntry> g_lists[MODULE_KINDS];
// ModuleScanSetFolder always ends it with '/', so ScanFolder can append entry names directly.
static std::string g_scanFolder;  // empty: the program folder

// Every library this module loads is kept: the process never gives plug-in or
// adapter code back, so no caller can be left holding an address into it.
static void* LoadLibrary(const char* path)
{
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

// Returns nullptr only when the GetInfo export is absent; a NULL name from the export becomes "",
// so callers can tell "no export" from "no name". The export may write the flag word or kind
// through word.
static const char* CallGetInfo(void* lib, int32_t* word)
{
    auto fn = (GetInfoFn)dlsym(lib, "GetInfo");
    if (!fn)
        return nullptr;
    const char* name = fn(word);
    return name ? name : "";
}

// With buf NULL the library's own string is returned; otherwise it is copied, truncated to size.
// With size 0, buf comes back untouched and may hold no NUL. When arg is NULL, dummy takes
// GetInfo's write.
const char* DialogModuleInfo(const char* path, int32_t* arg, char* buf, size_t size)
{
    if (!path || !*path)
        return nullptr;
    void* lib = LoadLibrary(path);
    if (!lib)
        return nullptr;
    int32_t dummy = 0;
    const char* name = CallGetInfo(lib, arg ? arg : &dummy);
    if (!name)
        return nullptr;
    if (!buf)
        return name;
    if (size == 0)
        return buf;
    snprintf(buf, size, "%s", name);
    return buf;
}

const char* ModuleGetInfo(const char* path, char* buf, size_t size, int32_t* flags)
{
    // Starts at 0, so flags reads 0 if GetInfo never writes it; flags is written only when a name
    // came back.
    int32_t word = 0;
    const char* name = DialogModuleInfo(path, &word, buf, size);
    if (name && flags)
        *flags = word;
    return name;
}

// Code is loaded from what the scan finds, so anything another account could have
// put there or changed is left alone.
static int WritableByOthers(const struct stat& st)
{
    // Only the group and other write bits count; the owner's bit and the owner itself are not
    // checked.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Text after the last dot, so "a.b.OBA" gives "OBA"; a name without a dot gives "", which matches
// neither extension.
static std::string Extension(const char* name)
{
    const char* dot = strrchr(name, '.');
    return dot ? std::string(dot + 1) : std::string();
}

// The data and log folders the system makes for itself (group-writable for the
// service's group) when they lie inside the program folder, as in a demo folder: they
// hold no code, so the scan passes them by without a word.
static std::vector<std::string> g_ownFolders;

// Empty when the path cannot be resolved; canonical form lets differently spelled paths to one
// folder compare equal.
static std::string RealFolder(const std::string& path)
{
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real))
        return std::string();
    return real;
}

// Re-read on every scan. A folder that cannot be resolved adds an empty string, which IsOwnFolder
// never matches because it rejects empty paths first.
static void OwnFoldersRead()
{
    g_ownFolders.clear();
    char buf[4096];
    if (AppDataFolder(buf, sizeof buf, 0))
        g_ownFolders.push_back(RealFolder(buf));
    if (LogDir(buf, sizeof buf))
        g_ownFolders.push_back(RealFolder(buf));
}

static int IsOwnFolder(const std::string& path)
{
    std::string real = RealFolder(path);
    return !real.empty() && std::find(g_ownFolders.begin(), g_ownFolders.end(), real) != g_ownFolders.end();
}

// folder must end in '/'. The entry itself is examined with lstat, so a symlink to a directory is
// not descended into as a folder; it only counts if its name has a library extension.
static void ScanFolder(const std::string& folder, int depth)
{
    // Deep nesting means a loop or a hostile tree; the designed layout is shallow.
    if (depth > 16)
        return;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> subfolders;
    while (struct dirent* e = readdir(dir)) {
        const char* n = e->d_name;
        if (!strcmp(n, ".") || !strcmp(n, ".."))
            continue;
        std::string full = folder + n;
        struct stat lst;
        if (lstat(full.c_str(), &lst) != 0)
            continue;
        if (S_ISDIR(lst.st_mode)) {
            // Hidden folders and any "htdocs" folder, in any letter case, are never searched.
            if (n[0] == '.' || !strcasecmp(n, "htdocs"))
                continue;
            if (IsOwnFolder(full))
                continue;
            if (WritableByOthers(lst)) {
                LogPrintf("module scan: skipping folder %s: writable by group or others",
                          PathStripModuleDir(full.c_str()));
                continue;
            }
            // Depth first, when it is met.
            ScanFolder(full + "/", depth + 1);
            continue;
        }
        std::string ext = Extension(n);
        int isAdapter = !strcasecmp(ext.c_str(), "oba");
        int isDialog = !strcasecmp(ext.c_str(), "obd");
        if (!isAdapter && !isDialog)
            continue;
        struct stat st;
        // stat follows links, so a link to a regular file passes and its target's mode is what
        // gets checked next.
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Both the target's mode and, for a symlink, the link's own mode must be free of group and
        // other write bits.
        if (WritableByOthers(st) || (S_ISLNK(lst.st_mode) && WritableByOthers(lst))) {
            LogPrintf("module scan: skipping %s: writable by group or others",
                      PathStripModuleDir(full.c_str()));
            continue;
        }
        if (isAdapter) {
            void* lib = LoadLibrary(full.c_str());
            if (!lib)
                continue;
            // An adapter that writes no kind is not taken for a dialog plug-in.
            int32_t kind = -1;
            // Preset to -1 so that an adapter which never writes a kind fails the range check
            // below.
            const char* name = CallGetInfo(lib, &kind);
            if (!name || kind < 0 || kind >= MODULE_KINDS)
                continue;
            std::lock_guard<std::mutex> g(g_listLock);
            // The name is capped at 128 bytes, the width of a rule's name field. The lock is taken
            // per append, so a reader on another thread can see a partly filled list during a
            // scan.
            g_lists[kind].push_back({std::string(name, strnlen(name, 128)), full});
        } else {
            // 128 characters plus NUL. ModuleGetInfo loads the library again and truncates the
            // name with snprintf.
            char name[129];
            if (!ModuleGetInfo(full.c_str(), name, sizeof name, nullptr))
                continue;
            std::lock_guard<std::mutex> g(g_listLock);
            g_lists[0].push_back({name, full});
        }
    }
    closedir(dir);
}

void ModuleScanSetFolder(const char* folder)
{
    // NULL or "" switches the scan back to the program folder.
    g_scanFolder = folder ? folder : "";
    if (!g_scanFolder.empty() && g_scanFolder.back() != '/')
        g_scanFolder += '/';
}

void ModuleScan()
{
    {
        // Every list is emptied first. If the program folder cannot be found, the scan ends here
        // and all lists stay empty.
        std::lock_guard<std::mutex> g(g_listLock);
        for (auto& l : g_lists)
            l.clear();
    }
    std::string folder = g_scanFolder;
    if (folder.empty()) {
        char dir[4096];
        if (!ModuleDir(nullptr, dir, sizeof dir))
            return;
        folder = dir;
    }
    OwnFoldersRead();
    ScanFolder(folder, 0);
}

int ModuleListCount(int kind)
{
    if (kind < 0 || kind >= MODULE_KINDS)
        return 0;
    std::lock_guard<std::mutex> g(g_listLock);
    return (int)g_lists[kind].size();
}

// Entries are only appended or cleared by a scan, which the server runs once at
// start; the texts stay valid until the next scan.
const char* ModuleListName(int kind, int index)
{
    if (kind < 0 || kind >= MODULE_KINDS)
        return nullptr;
    std::lock_guard<std::mutex> g(g_listLock);
    if (index < 0 || index >= (int)g_lists[kind].size())
        return nullptr;
    return g_lists[kind][index].name.c_str();
}

const char* ModuleListPath(int kind, int index)
{
    if (kind < 0 || kind >= MODULE_KINDS)
        return nullptr;
    std::lock_guard<std::mutex> g(g_listLock);
    if (index < 0 || index >= (int)g_lists[kind].size())
        return nullptr;
    return g_lists[kind][index].path.c_str();
}

// Searches only the dialog plug-in list (kind 0) by exact, case-sensitive name. When two plug-ins
// share a name, the one scanned first wins.
const char* DialogModulePath(const char* name)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> g(g_listLock);
    for (auto& e : g_lists[0])
        if (e.name == name)
            return e.path.c_str();
    return nullptr;
}

// ---- named shared memory ------------------------------------------------------------

static thread_local uint32_t t_shmError;

int SharedMemOpen(SharedMem* mem, const char* name, size_t size)
{
    return SharedMemOpenInit(mem, name, size, nullptr);
}

int SharedMemOpenInit(SharedMem* mem, const char* name, size_t size, int (*init)(void* view))
{
    // Thread-local and reset on every call, so SharedMemLastError reports only this thread's
    // latest open; it stays 0 after a success.
    t_shmError = 0;
    if (!mem || !name || !*name || size == 0) {
        t_shmError = EINVAL;
        errno = EINVAL;
        return 0;
    }
    // Every object name gets the "Global\\" prefix before it reaches ShmOpenInit.
    std::string full = std::string("Global\\") + name;
    SharedMem m{};
    if (!ShmOpenInit(&m.obj, full.c_str(), size, init)) {
        // ShmOpen refuses an existing object of another size with EINVAL; the
        // arguments were checked above, so that is what it means here.
        t_shmError = errno == EINVAL ? SHAREDMEM_TOO_SMALL : (uint32_t)errno;
        // errno is saved and restored around the reset of *mem, so the caller still sees
        // ShmOpenInit's error code.
        int err = errno;
        *mem = SharedMem{};
        errno = err;
        return 0;
    }
    m.view = m.obj.base;
    m.size = size;
    *mem = m;
    return 1;
}

void SharedMemClose(SharedMem* mem)
{
    if (!mem)
        return;
    ShmClose(&mem->obj);
    *mem = SharedMem{};
}

uint32_t SharedMemLastError()
{
    return t_shmError;
}

// ---- adapter binding ----------------------------------------------------------------

namespace {
// slot is the address of one function-pointer member of Audio or Recog; each table ends with a row
// whose slot is null.
struct Binding {
    void** slot;
    const char* name;
};
}  // namespace

AudioAdapterApi Audio;
RecogAdapterApi Recog;
static void* g_audioLib;
static void* g_recogLib;

static const Binding AudioAdapterBindings[] = {
#define AUDIO_BIND_ROW(n) {(void**)&Audio.n, #n},
    AUDIO_ADAPTER_EXPORTS(AUDIO_BIND_ROW)
#undef AUDIO_BIND_ROW
    {nullptr, nullptr}};

static const Binding RecogAdapterBindings[] = {
#define RECOG_BIND_ROW(n) {(void**)&Recog.n, #n},
    RECOG_ADAPTER_EXPORTS(RECOG_BIND_ROW)
#undef RECOG_BIND_ROW
    {nullptr, nullptr}};

// The terminating row adds one, so these checks tie the export lists to their declared counts at
// compile time.
static_assert(sizeof(AudioAdapterBindings) / sizeof(Binding) == AUDIO_ADAPTER_EXPORT_COUNT + 1);
static_assert(sizeof(RecogAdapterBindings) / sizeof(Binding) == RECOG_ADAPTER_EXPORT_COUNT + 1);

// Version 3.0 packed as major << 16 | minor; an adapter at 2.5 carries 0x20005, which is below
// 0x30000 and is refused.
#define PRODUCT_VERSION_MIN ((3u << 16) | 0u)

// Texts of one adapter kind's load messages.
namespace {
struct AdapterTexts {
    const char* section;
    const char* notSpecified;
    const char* announce;
    const char* notFound;
    const char* version;
    const char* loadError;
    const char* missing;
    int announceRelative;
};
}  // namespace

static const AdapterTexts kAudioTexts = {
    "audio",
    "AUDIO error: adapter not specified in config file",
    "AUDIO adapter <%s>",
    "AUDIO error: adapter not found: <%s>",
    "AUDIO error: product version is %d.%d, but adapter version is %d.%d",
    "AUDIO error loading adapter <%s>",
    "AUDIO error: function <%s> not found",
    1};

static const AdapterTexts kRecogTexts = {
    "recog",
    "SR: adapter not specified in config file",
    "SR adapter <%s>",
    "SR error: adapter not found: <%s>",
    "SR error: product version is %d.%d, but adapter version is %d.%d",
    "SR error loading adapter <%s>",
    "SR error: function <%s> not found",
    1};

// 1 when the product version note is missing or at least 3.0; else logs with text.
static int VersionAccepted(const char* path, const char* text)
{
    uint32_t fileVer = 0, productVer = 0;
    if (!FileVersion(path, &fileVer, &productVer))
        return 1;
    if (productVer >= PRODUCT_VERSION_MIN)
        return 1;
    // Logs the required 3.0 next to the adapter's major and minor.
    LogPrintf(text, 3, 0, (int)(productVer >> 16), (int)(productVer & 0xFFFF));
    return 0;
}

static void ClearBindings(const Binding* rows)
{
    for (const Binding* b = rows; b->slot; ++b)
        *b->slot = nullptr;
}

// Steps shared by the audio and recognition adapters; the library or NULL.
static void* AdapterBind(const AdapterTexts& t, const Binding* rows)
{
    char path[4096];
    // The path comes from the dll key of the profile section, "audio" or "recog".
    ProfileGetPath(t.section, "dll", path, sizeof path);
    if (!path[0]) {
        LogPrintf("%s", t.notSpecified);
        return nullptr;
    }
    LogPrintf(t.announce, t.announceRelative ? PathStripModuleDir(path) : path);
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        LogPrintf(t.notFound, path);
        return nullptr;
    }
    if (!VersionAccepted(path, t.version))
        return nullptr;
    void* lib = LoadLibrary(path);
    if (!lib) {
        LogPrintf(t.loadError, path);
        return nullptr;
    }
    // All or nothing: at the first missing export every slot is cleared and the library is closed,
    // so Audio or Recog never holds a partial set.
    for (const Binding* b = rows; b->slot; ++b) {
        void* fn = dlsym(lib, b->name);
        if (!fn) {
            LogPrintf(t.missing, b->name);
            ClearBindings(rows);
            dlclose(lib);
            return nullptr;
        }
        *b->slot = fn;
    }
    return lib;
}

int AudioAdapterLoad()
{
    // Once bound, the call returns 1 without reading the profile again; a changed dll path needs
    // an unload first.
    if (g_audioLib)
        return 1;
    g_audioLib = AdapterBind(kAudioTexts, AudioAdapterBindings);
    return g_audioLib != nullptr;
}

void AudioAdapterUnload()
{
    if (!g_audioLib)
        return;
    if (Audio.AudioClose)
        Audio.AudioClose();
    ClearBindings(AudioAdapterBindings);
    dlclose(g_audioLib);
    g_audioLib = nullptr;
}

int AudioAdapterLoaded()
{
    return g_audioLib != nullptr;
}

// RecInit's answer for the bound adapter: a second load must not report recognition
// that the adapter said it cannot give.
static int32_t g_recogInit;

int RecogAdapterLoad()
{
    if (g_recogLib)
        return g_recogInit;
    g_recogLib = AdapterBind(kRecogTexts, RecogAdapterBindings);
    if (!g_recogLib)
        return 0;
    // RecInit runs once per binding; later loads return its cached answer.
    g_recogInit = Recog.RecInit();
    return g_recogInit;
}

void RecogAdapterUnload()
{
    if (!g_recogLib)
        return;
    if (Recog.RecClose)
        Recog.RecClose();
    ClearBindings(RecogAdapterBindings);
    dlclose(g_recogLib);
    g_recogLib = nullptr;
    // Reset so that the next load calls RecInit again.
    g_recogInit = 0;
}

int RecogAdapterLoaded()
{
    return g_recogLib != nullptr;
}

// ---- text-to-speech adapters --------------------------------------------------------

static std::map<std::string, std::unique_ptr<TtsAdapter>> g_tts;

// Steps run in order: file check, version, GetInfo kind, the six exports, TtsInit, then the voice
// list. On any failure *a is left as it was and 0 is returned. Only failures after TtsInit call
// TtsClose.
int TtsAdapterOpen(const char* path, TtsAdapter* a)
{
    if (!path || !a)
        return 0;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        LogPrintf("TTS error: adapter not found: <%s>", path);
        return 0;
    }
    if (!VersionAccepted(path, "TTS error: product version is %d.%d, but adapter version is %d.%d"))
        return 0;
    void* lib = LoadLibrary(path);
    if (!lib) {
        LogPrintf("TTS error loading adapter <%s>", path);
        return 0;
    }
    int32_t kind = -1;
    const char* name = CallGetInfo(lib, &kind);
    if (!name) {
        LogPrintf("TTS error: function 'GetInfo' not found in adapter");
        dlclose(lib);
        return 0;
    }
    // A library of another kind is closed without any log line; the scan's lists can hold other
    // .oba kinds.
    if (kind != MODULE_KIND_TTS) {
        dlclose(lib);
        return 0;
    }
    LogPrintf("TTS adapter <%s>", path);
    TtsAdapter t{};
    // The name is cut to 128 characters, whatever the adapter returned.
    snprintf(t.name, sizeof t.name, "%.128s", name);
    t.path = path;
    t.library = lib;
    struct Row {
        void** slot;
        const char* name;
    };
    const Row rows[] = {
#define TTS_BIND_ROW(n) {(void**)&t.n, #n},
        TTS_ADAPTER_EXPORTS(TTS_BIND_ROW)
#undef TTS_BIND_ROW
    };
    for (const Row& r : rows) {
        *r.slot = dlsym(lib, r.name);
        if (!*r.slot) {
            LogPrintf("TTS error: function '%s' not found in adapter", r.name);
            dlclose(lib);
            return 0;
        }
    }
    if (!t.TtsInit()) {
        LogPrintf("TTS error: failure to initialize adapter");
        dlclose(lib);
        return 0;
    }
    // The first call, with NULL and 0, asks only how many voices there are; the second call fills
    // the records.
    int32_t count = t.TtsGetVoices(nullptr, 0);
    // An absurd count is an adapter fault, not a reason to allocate gigabytes.
    if (count < 1 || count > 4096) {
        LogPrintf("TTS error: no voices installed for adapter");
        t.TtsClose();
        dlclose(lib);
        return 0;
    }
    t.voices.assign((size_t)count, TtsVoiceInfo{});
    int32_t got = t.TtsGetVoices(t.voices.data(), count);
    // A shorter answer trims the list; a negative answer, or one above count, keeps all count
    // records as filled.
    if (got >= 0 && got < count)
        t.voices.resize((size_t)got);
    for (size_t i = 0; i < t.voices.size(); ++i) {
        // Wide name to UTF-8 for the log; the record's text may lack its NUL.
        std::string n;
        const char16_t* w = t.voices[i].name;
        for (size_t k = 0; k < sizeof t.voices[i].name / sizeof(char16_t) && w[k]; ++k) {
            char32_t c = w[k];
            // A high surrogate followed by a low one is joined into a single code point: D83D DE00
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate standing alone is
            // encoded as it stands.
            if (c >= 0xD800 && c < 0xDC00 && k + 1 < 564 && w[k + 1] >= 0xDC00 && w[k + 1] < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (w[k + 1] - 0xDC00);
                ++k;
            }
            // Standard UTF-8 by range: U+00E9 takes two bytes, C3 A9; U+1F600 takes four, F0 9F 98
            // 80.
            if (c < 0x80) {
                n += (char)c;
            } else if (c < 0x800) {
                n += (char)(0xC0 | (c >> 6));
                n += (char)(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                n += (char)(0xE0 | (c >> 12));
                n += (char)(0x80 | ((c >> 6) & 0x3F));
                n += (char)(0x80 | (c & 0x3F));
            } else {
                n += (char)(0xF0 | (c >> 18));
                n += (char)(0x80 | ((c >> 12) & 0x3F));
                n += (char)(0x80 | ((c >> 6) & 0x3F));
                n += (char)(0x80 | (c & 0x3F));
            }
        }
        LogPrintf("#%u: %s", (unsigned)(i + 1), n.c_str());
    }
    *a = std::move(t);
    return 1;
}

void TtsAdapterClose(TtsAdapter* a)
{
    if (!a || !a->library)
        return;
    if (a->TtsClose)
        a->TtsClose();
    // The library stays loaded for the life of the process, as the scan's do: an
    // adapter may keep state (threads, a speech engine) that cannot be unmapped.
    *a = TtsAdapter{};
}

// Opens each TTS path from the scan. Adapters are keyed by GetInfo name, so a later adapter with
// the same name closes and replaces the earlier one. Entries from an earlier call remain, and the
// map size is returned.
int TtsAdaptersLoad()
{
    int n = ModuleListCount(MODULE_KIND_TTS);
    for (int i = 0; i < n; ++i) {
        const char* p = ModuleListPath(MODULE_KIND_TTS, i);
        if (!p)
            continue;
        std::string path = p;
        auto a = std::make_unique<TtsAdapter>();
        if (!TtsAdapterOpen(path.c_str(), a.get()))
            continue;
        auto it = g_tts.find(a->name);
        if (it != g_tts.end())
            TtsAdapterClose(it->second.get());
        g_tts[a->name] = std::move(a);
    }
    return (int)g_tts.size();
}

void TtsAdaptersUnload()
{
    for (auto& kv : g_tts)
        TtsAdapterClose(kv.second.get());
    g_tts.clear();
}

int TtsAdapterCount()
{
    return (int)g_tts.size();
}

// Indexes the map in name order by walking the entries one by one. The pointer stays valid until
// that name is replaced or TtsAdaptersUnload runs.
TtsAdapter* TtsAdapterAt(int index)
{
    if (index < 0 || index >= (int)g_tts.size())
        return nullptr;
    auto it = g_tts.begin();
    std::advance(it, index);
    return it->second.get();
}

// ---- texts and ids --------------------------------------------------------------------

const char* AudioErrorText(int code)
{
    // 0 to -9 are general module errors, -20 to -23 concern CAPI, and -100 to -108 are call
    // outcomes; any other code gives "unknown error".
    switch (code) {
    case 0: return "no error";
    case -1: return "module already active";
    case -2: return "module not active";
    case -3: return "system resource missing";
    case -4: return "not enough memory";
    case -5: return "wrong parameter";
    case -6: return "module is in wrong state";
    case -7: return "illegal pointer value";
    case -8: return "function not supported";
    case -9: return "file read or write error";
    case -20: return "CAPI DLL not found";
    case -21: return "CAPI not installed or device not active";
    case -22: return "initialization failed";
    case -23: return "wrong CAPI version";
    case -100: return "call error";
    case -101: return "line unavailable";
    case -102: return "busy";
    case -103: return "no answer/timeout";
    case -104: return "wrong number";
    case -105: return "no dialtone";
    case -106: return "disconnected";
    case -107: return "destination not compatible";
    case -108: return "not connected";
    default: return "unknown error";
    }
}

int ConnectionKind(int32_t id)
{
    if (id < 0)
        return 0;
    if (id <= 0xFFFF)
        return 1;
    if (id <= 0x1FFFF)
        return 2;
    if (id <= 0x2FFFF)
        return 3;
    if (id <= 0x3FFFF)
        return 4;
    return 0;
}
