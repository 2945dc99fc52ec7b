/*
 * Helpers of the ISDN adapter tests. LoadAdapter gives each setup a fresh temporary folder, points
 * the profile folder, shared-memory names and temp folder at it, writes the profile, copies the
 * adapter in and binds its exports by name. The simulator library is opened once per process and
 * driven through its one command function: Sim returns its text reply and SimOk checks it.
 * WaitUntil polls a condition for tests that wait on the adapter's threads.
 */
#include "helper_capi.h"
#include "testenv.h"
#include "capisim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

std::string CapiTestTempDir()
{
    // The root is ORVA_TEST_TMP when it is set and not empty, else /tmp.
    const char* base = getenv("ORVA_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string templ = root + "/capitest-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, nul-terminated copy
    // of the template.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    char* d = mkdtemp(buf.data());
    // The trailing slash lets callers append file names directly; the result is empty when mkdtemp
    // fails.
    return d ? std::string(d) + "/" : std::string();
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(dir + e->d_name);
        closedir(d);
    }
    return out;
}

int CountLines(const std::string& text, const std::string& needle)
{
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

bool WaitUntil(const std::function<bool()>& done, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Polls every 5 ms, then checks once more after the deadline, so a condition met during the
    // last sleep still counts.
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

std::string SimPath() { return std::string(ORVA_STAGE_DIR) + "/libcapisim.so"; }

static capisim_command_fn SimFn()
{
    // Set up once per process; a failed dlopen leaves nullptr cached for every later call.
    static capisim_command_fn fn = [] {
        void* h = dlopen(SimPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        return h ? (capisim_command_fn)dlsym(h, "capisim_command") : nullptr;
    }();
    return fn;
}

std::string Sim(const std::string& command)
{
    // One 4 MiB buffer is reused by every command; the returned string is a copy of the reply.
    static std::vector<char> reply(4 << 20);
    capisim_command_fn fn = SimFn();
    if (!fn) return "ERR simulator not loaded";
    fn(command.c_str(), reply.data(), reply.size());
    return reply.data();
}

bool SimOk(const std::string& command)
{
    std::string r = Sim(command);
    // Only the last line counts: "...\nOK" passes, while "OK\nERR x" fails.
    size_t last = r.rfind('\n');
    return r.compare(last == std::string::npos ? 0 : last + 1, 2, "OK") == 0;
}

void WriteAdapterProfile(const AdapterSetup& setup, const std::vector<std::string>& profileLines)
{
    std::string appdata = setup.dir + "appdata/";
    std::filesystem::create_directories(appdata);
    std::ofstream out(appdata + "orva.obp");
    out << "[main]\n\n[isdnvoice.oba]\n";
    for (const std::string& l : profileLines) out << l << "\n";
}

bool LoadAdapter(AdapterSetup* setup, const std::vector<std::string>& profileLines)
{
    setup->dir = CapiTestTempDir();
    if (setup->dir.empty()) return false;
    // Every process gets its own profile, log folder and shared-memory names.
    setenv("ORVA_APPDATA", (setup->dir + "appdata/").c_str(), 1);
    testenv::UsePrivateShm("capi");
    setenv("TMPDIR", setup->dir.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The profile is written before the dlopen because the adapter reads its load-time keys then.
    WriteAdapterProfile(*setup, profileLines);
    setup->obaPath = setup->dir + "isdnvoice.oba";
    // Each setup loads its own path, so dlopen gives a fresh instance instead of the handle of an
    // earlier test's copy.
    std::filesystem::copy_file(std::string(ORVA_STAGE_DIR) + "/isdnvoice.oba", setup->obaPath,
                               std::filesystem::copy_options::overwrite_existing);
    if (!SimFn()) return false;
    void* h = dlopen(setup->obaPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return false;
    }
    Adapter& a = setup->adapter;
    a.handle = h;
    a.GetInfo = (GetInfoFn)dlsym(h, "GetInfo");
// One assignment per export; only the four exports checked below must resolve, and the others may
// stay null.
#define ADAPTER_BIND(name) a.name = (name##Fn)dlsym(h, #name);
    AUDIO_ADAPTER_EXPORTS(ADAPTER_BIND)
#undef ADAPTER_BIND
    return a.GetInfo && a.AudioOpen && a.AudioClose && a.AudioSetCallback;
}
