// Load of the ISDN adapter: 60 simultaneous calls on two simulated E1 spans, each
// playing prompts to the far end and recording what the far end plays, for a given
// time (default 30 s). Prints audio underruns, adapter CPU time per call-second and
// the jitter of the send-file output. Usage: bench_capi [seconds] [calls]
#define ORVA_AUDIO_ADAPTER_IMPLEMENTATION
#include "audioadapter.h"
#include "capisim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

capisim_command_fn g_sim;
struct {
#define FIELD(name) name##Fn name;
    AUDIO_ADAPTER_EXPORTS(FIELD)
#undef FIELD
} A;

std::string Sim(const std::string& cmd)
{
    static char reply[1 << 16];
    g_sim(cmd.c_str(), reply, sizeof reply);
    return reply;
}

constexpr int kMaxCalls = 256;
constexpr uint32_t kPromptBytes = 5 * 8000; // five seconds of line audio per prompt

struct CallStats {
    std::atomic<int> connected{0};
    Clock::time_point playStart;
    uint64_t queued = 0;       // line bytes queued so far
    double lastLevelMs = -1;
    std::vector<double> gaps;  // between consecutive level events, ms
    int underruns = 0;
    uint64_t received = 0;
    bool needPrompt = false;
};

std::mutex g_mu;
std::condition_variable g_cv;
CallStats g_calls[kMaxCalls];
std::deque<int> g_work; // connections whose next prompt is due
bool g_measuring = false;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

int32_t Callback(int32_t conn, int32_t code, int32_t, int32_t v2, void*)
{
    if (conn < 0 || conn >= kMaxCalls) return 0;
    auto now = Clock::now();
    std::lock_guard<std::mutex> g(g_mu);
    CallStats& c = g_calls[conn];
    switch (code) {
    case AUDIOCB_RING:
        return 0;
    case AUDIOCB_CALL:
        c.connected = 1;
        g_work.push_back(conn);
        g_cv.notify_all();
        break;
    case AUDIOCB_DATA:
        if (g_measuring) c.received += (uint64_t)v2;
        break;
    case AUDIOCB_SENDFILE_LEVEL: {
        if (!g_measuring || c.queued == 0) break;
        double t = Ms(c.playStart, now);
        if (c.lastLevelMs >= 0 && v2 > 0) c.gaps.push_back(t - c.lastLevelMs);
        if (v2 > 0) c.lastLevelMs = t;
        // The line has taken 8 bytes per ms since the first block; it runs dry when the
        // adapter has handed over less than that (one block of slack for the hand-over).
        uint64_t handed = c.queued - (uint64_t)v2;
        if (v2 > 0 && t * 8.0 > (double)handed + 512 + 8 * 64) c.underruns++;
        break;
    }
    case AUDIOCB_SENDFILE_END:
        g_work.push_back(conn);
        g_cv.notify_all();
        break;
    case AUDIOCB_HANGUP:
        c.connected = 0;
        break;
    }
    return 0;
}

double ProcessCpuMs()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec * 1000.0 + ru.ru_utime.tv_usec / 1000.0 + ru.ru_stime.tv_sec * 1000.0 +
           ru.ru_stime.tv_usec / 1000.0;
}

std::set<int> Tasks()
{
    std::set<int> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(atoi(e->d_name));
        closedir(d);
    }
    return out;
}

double TaskCpuMs(int tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    // fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 30;
    int calls = argc > 2 ? atoi(argv[2]) : 60;
    calls = std::clamp(calls, 1, 120);
    char tmpl[] = "/tmp/bench_capi.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return 0;
    std::string base = dir;
    setenv("ORVA_APPDATA", (base + "/").c_str(), 1);
    setenv("ORVA_SHM_PREFIX", ("benchcapi" + std::to_string(getpid()) + "_").c_str(), 1);
    setenv("TMPDIR", base.c_str(), 1);
    setenv("ORVA_CAPI_TIME_SCALE", "30", 1); // offers are answered at their first ring, soon
    unsetenv("DISPLAY");
    std::string stage = ORVA_STAGE_DIR;
    if (FILE* f = fopen((base + "/orva.obp").c_str(), "w")) {
        fprintf(f, "[main]\n\n[isdnvoice.oba]\ncapi_library=%s/libcapisim.so\ndebug=0\ntmplog_days=0\nallow_dup_ring=1\n",
                stage.c_str());
        fclose(f);
    }
    std::set<int> before = Tasks();
    void* sim = dlopen((stage + "/libcapisim.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    g_sim = sim ? (capisim_command_fn)dlsym(sim, "capisim_command") : nullptr;
    void* lib = dlopen((stage + "/isdnvoice.oba").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g_sim || !lib) {
        printf("bench_capi: cannot load the simulator or the adapter from %s\n", stage.c_str());
        return 0;
    }
#define BIND(name) A.name = (name##Fn)dlsym(lib, #name);
    AUDIO_ADAPTER_EXPORTS(BIND)
#undef BIND
    // Two E1 spans of 30 B-channels each.
    Sim("reset");
    Sim("controllers 2 30");
    std::set<int> simThreads;
    for (int t : Tasks())
        if (!before.count(t)) simThreads.insert(t);
    A.AudioSetCallback(Callback);
    if (A.AudioOpen() != 0) {
        printf("bench_capi: AudioOpen failed\n");
        return 0;
    }
    // One prompt file: a tone sweep in the line format.
    std::string prompt = base + "/prompt.al";
    if (FILE* f = fopen(prompt.c_str(), "wb")) {
        for (uint32_t i = 0; i < kPromptBytes; ++i) fputc((int)(0x55 ^ (i & 0x3F)), f);
        fclose(f);
    }
    for (int i = 0; i < calls; ++i)
        Sim("call ctrl=" + std::to_string(1 + i / 30) + " calling=30" + std::to_string(1000 + i) + " called=555 cip=1");
    // Every call connected, then the far ends start talking.
    auto deadline = Clock::now() + std::chrono::seconds(15);
    int connected = 0;
    while (Clock::now() < deadline) {
        connected = 0;
        for (int i = 0; i < kMaxCalls; ++i) connected += g_calls[i].connected.load();
        if (connected >= calls) break;
        usleep(20000);
    }
    printf("calls connected:         %d of %d\n", connected, calls);
    std::string list = Sim("calls");
    for (size_t pos = 0; (pos = list.find("call ", pos)) != std::string::npos; pos += 5)
        Sim("play " + std::to_string(atoi(list.c_str() + pos + 5)) + " tone:440");
    double cpu0 = ProcessCpuMs();
    double simCpu0 = 0;
    for (int t : simThreads) simCpu0 += TaskCpuMs(t);
    auto start = Clock::now();
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_measuring = true;
        g_work.clear();
        for (int i = 0; i < kMaxCalls; ++i)
            if (g_calls[i].connected) g_work.push_back(i);
    }
    // The dialogs: each queues its next prompt when the previous one ended.
    auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::unique_lock<std::mutex> g(g_mu);
        g_cv.wait_for(g, std::chrono::milliseconds(50), [] { return !g_work.empty(); });
        while (!g_work.empty()) {
            int conn = g_work.front();
            g_work.pop_front();
            CallStats& c = g_calls[conn];
            if (!c.connected) continue;
            if (c.queued == 0) c.playStart = Clock::now();
            c.queued += kPromptBytes;
            g.unlock();
            A.AudioSendFile(conn, prompt.c_str(), 0x0408);
            g.lock();
        }
    }
    double wallMs = Ms(start, Clock::now());
    double cpu = ProcessCpuMs() - cpu0;
    double simCpu = -simCpu0;
    for (int t : simThreads) simCpu += TaskCpuMs(t);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_measuring = false;
    }
    int underruns = 0;
    uint64_t received = 0;
    std::vector<double> gaps;
    for (int i = 0; i < kMaxCalls; ++i) {
        underruns += g_calls[i].underruns;
        received += g_calls[i].received;
        gaps.insert(gaps.end(), g_calls[i].gaps.begin(), g_calls[i].gaps.end());
    }
    double mean = 0, var = 0, maxGap = 0;
    for (double x : gaps) mean += x;
    if (!gaps.empty()) mean /= (double)gaps.size();
    for (double x : gaps) {
        var += (x - mean) * (x - mean);
        maxGap = std::max(maxGap, x);
    }
    double sd = gaps.size() > 1 ? std::sqrt(var / (double)(gaps.size() - 1)) : 0;
    std::sort(gaps.begin(), gaps.end());
    double p99 = gaps.empty() ? 0 : gaps[(size_t)(0.99 * (double)(gaps.size() - 1))];
    double callSeconds = connected * wallMs / 1000.0;
    printf("measured:                %.1f s, %d calls, %.0f call-seconds\n", wallMs / 1000, connected, callSeconds);
    printf("audio underruns:         %d\n", underruns);
    printf("recorded:                %.1f s of far-end audio per call (%.0f%% of real time)\n",
           connected ? (double)received / 8000.0 / connected : 0.0,
           connected ? 100.0 * (double)received / 8.0 / (wallMs * connected) : 0.0);
    printf("adapter CPU:             %.3f ms per call-second (simulator's network thread excluded: %.0f ms)\n",
           callSeconds > 0 ? (cpu - simCpu) / callSeconds : 0.0, simCpu);
    printf("process CPU:             %.0f ms (%.1f%% of one core)\n", cpu, 100.0 * cpu / wallMs);
    printf("send-file block spacing: mean %.2f ms (ideal 64), sd %.2f ms, p99 %.2f ms, max %.2f ms, %zu blocks\n",
           mean, sd, p99, maxGap, gaps.size());
    std::string v = Sim("violations");
    printf("protocol violations:     %s\n", v.substr(v.rfind("OK")).c_str());
    A.AudioClose();
    std::string rm = "rm -rf '" + base + "'";
    if (system(rm.c_str()) != 0) {}
    return 0;
}
