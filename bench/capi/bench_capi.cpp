// bench_capi: the call road at full load. The real orva, pinned to two cores, runs
// isdnvoice.oba on the CAPI simulator (whose own threads run on the other cores and are
// left out of the CPU figure) with benchdlg.obd, a dialog that records the caller while
// it plays prompts back to back. For 1, 64 and 256 simultaneous calls it offers the
// calls, lets them talk, hangs them all up from the far end and prints side by side:
// StartRequest -> Start p99, hang-up -> dialog end p99, offer -> Start p50, calls whose
// line ran dry, recording blocks dropped, protocol violations, the server's CPU per
// call and the threads the round made. Prints its figures; never fails a build or a test run.
//   bench_capi [seconds each round talks, default 5] [largest round, default 256]
//              [prompt seconds, default 3]
//   bench_capi --soak [minutes, default 60] [calls at once, default 64] [seconds a call, default 30]
//     a long run at a steady load that prints the server's resident memory each minute.
// Each round plays a prompt file new to the server (written before the round, dated an
// hour back as an installed prompt is), so its calls are the file's first users.
// BENCH_CAPI_STAGE names another program folder to measure (an older build, say),
// BENCH_CAPI_OBA another isdnvoice.oba, BENCH_CAPI_CPUS other cores for the server.
#include "dialogshared.h"
#include "proctable.h"
#include "shm.h"
#include "../benchcpus.h"
#include "../benchports.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p / 100.0 * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// CPU seconds of the server's own threads: the simulator's threads ("capisim-...") are
// the network, not the server. Each thread's time on a CPU in nanoseconds (schedstat):
// the clock ticks of stat would round one call's few milliseconds away.
double ServerCpuSeconds(pid_t pid)
{
    double total = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string stat = ReadAll(dir + "/" + e->d_name + "/stat");
        size_t open = stat.find('(');
        if (open == std::string::npos) continue;
        if (stat.compare(open + 1, 7, "capisim") == 0) continue;
        std::string sched = ReadAll(dir + "/" + e->d_name + "/schedstat");
        total += (double)strtoull(sched.c_str(), nullptr, 10) / 1e9;
    }
    closedir(d);
    return total;
}

// The kernel ids of the server's own threads alive now (the simulator's left out).
std::set<std::string> ServerThreads(pid_t pid)
{
    std::set<std::string> ids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return ids;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.' && ReadAll(dir + "/" + e->d_name + "/comm").rfind("capisim", 0) != 0)
            ids.insert(e->d_name);
    closedir(d);
    return ids;
}

// One line out, the reply back, on the simulator's control socket.
struct Control {
    int fd = -1;
    std::string pending;
    bool Open(const std::string& path)
    {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return false;
        strcpy(addr.sun_path, path.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd >= 0 && connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0;
    }
    // Replies end with a line that starts with "OK" or "ERR".
    std::string Ask(const std::string& line)
    {
        std::string out = line + "\n";
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size()) return "";
        std::string reply;
        for (;;) {
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                reply += l;
                if (l.rfind("OK", 0) == 0 || l.rfind("ERR", 0) == 0) return reply;
                reply += "\n";
            }
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return reply;
            pending.append(buf, (size_t)n);
        }
    }
};

unsigned long long StatField(const std::string& stats, const char* key)
{
    std::string k = std::string(" ") + key + "=";
    size_t p = stats.find(k);
    return p == std::string::npos ? 0 : strtoull(stats.c_str() + p + k.size(), nullptr, 10);
}

struct RoundResult {
    int calls = 0, started = 0, ended = 0;
    double requestToStartP99 = -1, hangupToEndP99 = -1, offerToStartP50 = -1, cpuPerCall = -1;
    unsigned long long dry = 0, dropped = 0, violations = 0, crossings = 0;
    int threadsMade = 0;
};

struct Bench {
    std::string root, prog, data, work, sock, log;
    pid_t pid = -1;
    Control ctl;
    ShmObject table;
    const SharedDialogRecord* rows = nullptr;
    int cpus = 0;
    int promptSeconds = 3;
    bool soak = false;
    // The cores the server and the simulator's threads really run on, read from the
    // running process.
    std::string serverCores, simCores;

    bool Setup()
    {
        fs::create_directories(BENCH_TMP);
        std::string templ = std::string(BENCH_TMP) + "/bench_capi_XXXXXX";
        if (!mkdtemp(templ.data())) return false;
        root = templ;
        prog = root + "/prog";
        data = root + "/data";
        work = root + "/work";
        sock = root + "/sim.sock";
        log = data + "/log/orva.log";
        const char* stage = getenv("BENCH_CAPI_STAGE");
        fs::copy(stage && *stage ? stage : ORVA_STAGE_DIR, prog, fs::copy_options::recursive);
        // The network is always this build's simulator, which counts what is printed.
        fs::copy_file(std::string(ORVA_STAGE_DIR) + "/libcapisim.so", prog + "/libcapisim.so",
                      fs::copy_options::overwrite_existing);
        fs::remove(prog + "/setup.cmd");
        fs::remove(prog + "/espeak.oba"); // prompts are recorded files here
        if (const char* oba = getenv("BENCH_CAPI_OBA"))
            fs::copy_file(oba, prog + "/isdnvoice.oba", fs::copy_options::overwrite_existing);
        fs::copy_file(BENCHDLG_PATH, prog + "/benchdlg.obd");
        fs::create_directories(data);
        fs::create_directories(work);
        fs::create_directories(root + "/prompts");
        WritePrompt(0);
        // Nine E1 spans: 270 B-channels; no per-message trace (the network must keep up),
        // and the prompts the calls send are not kept (the server's threads would pay
        // for the network's bookkeeping).
        // A soak runs the line as the demo does, which keeps both.
        std::ofstream(root + "/sim.conf") << (soak ? "controllers 9 30\n" : "controllers 9 30\ntrace messages 0\nkeep sent 0\n");
        std::ofstream(prog + "/orva.obp")
            << "[main]\n[audio]\ndll=" << prog << "/isdnvoice.oba\n[isdnvoice.oba]\ncapi_library=" << prog
            << "/libcapisim.so\ndebug=0\n[tts]\npcm_static=" << root << "/prompts/\n"
            << "[script00]\nname=Bench Dialog\nflags=" << (DLGF_ACTIVE | DLGF_INCOMING | DLGF_SPEECH)
            << "\nstartTime=0\nendTime=1440\nweekDayMask=127\nresource=" << work << "\n"
            << BenchListenerPorts();
        std::string prefix = "orvabenchcapi_" + std::to_string(getpid()) + "_";
        setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
        setenv("ORVA_APPDATA", data.c_str(), 1);
        // The server's temporary files stay in the bench's folder, removed with it.
        fs::create_directories(root + "/tmp");
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        setenv("CAPISIM_SOCKET", sock.c_str(), 1);
        setenv("CAPISIM_CONFIG", (root + "/sim.conf").c_str(), 1);
        // The ring waits divided by 100: the first ring 31 ms after the offer.
        setenv("ORVA_CAPI_TIME_SCALE", "100", 1);
        cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
        // BENCH_CAPI_CPUS moves the server elsewhere (a machine busy with other work; by
        // default 0,1 from four cores on, else not pinned); the simulator's threads take
        // the other cores unless the user's CAPISIM_CPUS says which.
        const char* serverCpus = getenv("BENCH_CAPI_CPUS");
        std::string pin = serverCpus && *serverCpus ? serverCpus : cpus >= 4 ? "0,1" : "";
        cpu_set_t serverSet;
        if (!pin.empty() && !BenchParseCpus(pin, &serverSet)) {
            fprintf(stderr, "bench_capi: BENCH_CAPI_CPUS takes a list like 0,1 or 2-3\n");
            return false;
        }
        const char* simCpus = getenv("CAPISIM_CPUS");
        if (!pin.empty() && !(simCpus && *simCpus)) {
            cpu_set_t rest;
            CPU_ZERO(&rest);
            for (int i = 0; i < cpus && i < CPU_SETSIZE; ++i)
                if (!CPU_ISSET(i, &serverSet)) CPU_SET(i, &rest);
            if (CPU_COUNT(&rest) > 0) setenv("CAPISIM_CPUS", BenchFormatCpus(&rest).c_str(), 1);
        }

        std::string exe = prog + "/orva";
        std::vector<std::string> args;
        if (!pin.empty()) args = {"taskset", "-c", pin};
        args.push_back(exe);
        args.push_back("+r");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        for (int i = 0; i < 3000 && ReadAll(log).find("dialog module started") == std::string::npos; ++i) SleepMs(10);
        if (ReadAll(log).find("dialog module started") == std::string::npos) return false;
        for (int i = 0; i < 300 && !ctl.Open(sock); ++i) SleepMs(10);
        if (ctl.fd < 0) return false;
        if (!ShmOpen(&table, "Global\\" DIALOG_TABLE_SHM_NAME, sizeof(SharedDialogRecord) * DIALOG_SLOTS)) return false;
        rows = (const SharedDialogRecord*)table.base;
        // The cores as the system keeps them for the server's first thread and for a
        // simulator thread (which runs once the line is up).
        cpu_set_t set;
        if (sched_getaffinity(pid, sizeof set, &set) == 0) serverCores = BenchFormatCpus(&set);
        std::string dir = "/proc/" + std::to_string(pid) + "/task";
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* e = readdir(d))
                if (e->d_name[0] != '.' && ReadAll(dir + "/" + e->d_name + "/comm").rfind("capisim", 0) == 0 &&
                    sched_getaffinity(atoi(e->d_name), sizeof set, &set) == 0) {
                    simCores = BenchFormatCpus(&set);
                    break;
                }
            closedir(d);
        }
        // The server makes its spare threads right after it started: that is start-up
        // work, not a call's. The first round begins once the server is idle (less than
        // 1 ms of CPU in 200 ms), or after 20 s.
        for (int i = 0; i < 100; ++i) {
            double before = ServerCpuSeconds(pid);
            SleepMs(200);
            if (ServerCpuSeconds(pid) - before < 0.001) break;
        }
        return true;
    }

    // promptSeconds of a 440 Hz tone, 16-bit linear at 8 kHz, a little different each
    // round; put in place whole, by a rename.
    void WritePrompt(int round)
    {
        std::vector<int16_t> pcm((size_t)promptSeconds * 8000);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = (int16_t)((6000 + round) * ((i / 9) % 2 ? 1 : -1));
        std::string tmp = root + "/prompts/benchprompt.tmp", path = root + "/prompts/benchprompt.pcm";
        std::ofstream(tmp, std::ios::binary).write((const char*)pcm.data(), (std::streamsize)(pcm.size() * 2));
        fs::last_write_time(tmp, fs::file_time_type::clock::now() - std::chrono::hours(1));
        fs::rename(tmp, path);
    }

    uint32_t State(int slot) { return __atomic_load_n(&rows[slot].state, __ATOMIC_ACQUIRE); }

    int SlotOf(const std::string& remote)
    {
        for (int s = 0; s < DIALOG_SLOTS; ++s)
            if (State(s) && strncmp(rows[s].remoteNumber, remote.c_str(), sizeof rows[s].remoteNumber) == 0) return s;
        return -1;
    }

    int Busy()
    {
        int n = 0;
        for (int s = 0; s < DIALOG_SLOTS; ++s) n += State(s) != 0;
        return n;
    }

    RoundResult Round(int calls, int round, int talkSeconds)
    {
        RoundResult res;
        res.calls = calls;
        WritePrompt(round);
        std::set<std::string> threadsBefore = ServerThreads(pid);
        std::string before = ctl.Ask("stats");
        std::vector<int64_t> offered(calls);
        std::vector<int> sim(calls, -1);
        std::vector<std::string> remote(calls);
        for (int i = 0; i < calls; ++i) {
            char number[32];
            snprintf(number, sizeof number, "%d%04d", round, i);
            remote[i] = std::string("0") + number; // a national number gets its leading 0
            char cmd[128];
            snprintf(cmd, sizeof cmd, "call ctrl=%d calling=%s called=100 cip=1", 1 + i / 30, number);
            offered[i] = NowNs();
            std::string r = ctl.Ask(cmd);
            if (r.rfind("OK call ", 0) == 0) sim[i] = atoi(r.c_str() + 8);
        }
        // Every dialog marks its StartRequest and its Start. Only whole lines of this
        // round's callers count: a line read while it is being appended would name a
        // caller that does not exist, and end the wait before the last ones started.
        std::map<std::string, int64_t> requested, started;
        std::set<std::string> callers(remote.begin(), remote.end());
        for (int waited = 0; waited < 60000 && (int)started.size() < calls; waited += 5) {
            SleepMs(5);
            std::string marks = ReadAll(work + "/marks");
            size_t whole = marks.rfind('\n');
            marks.resize(whole == std::string::npos ? 0 : whole + 1);
            std::istringstream s(marks);
            std::string what, who;
            long long ns;
            while (s >> what >> who >> ns)
                if (callers.count(who)) (what == "R" ? requested : started)[who] = ns;
        }
        std::vector<double> requestToStart, offerToStart;
        for (int i = 0; i < calls; ++i) {
            if (!started.count(remote[i])) continue;
            offerToStart.push_back((double)(started[remote[i]] - offered[i]) / 1e6);
            if (requested.count(remote[i]))
                requestToStart.push_back((double)(started[remote[i]] - requested[remote[i]]) / 1e6);
        }
        res.started = (int)offerToStart.size();
        res.requestToStartP99 = Percentile(requestToStart, 99);
        res.offerToStartP50 = Percentile(offerToStart, 50);
        // The callers talk while the dialogs play their prompts.
        for (int i = 0; i < calls; ++i)
            if (sim[i] >= 0) ctl.Ask("play " + std::to_string(sim[i]) + " tone:300");
        std::vector<int> slot(calls, -1);
        for (int i = 0; i < calls; ++i) slot[i] = SlotOf(remote[i]);
        // CPU per call: the server's CPU time while the calls talk, per call and second.
        double cpu0 = ServerCpuSeconds(pid);
        int64_t talkStart = NowNs();
        SleepMs(talkSeconds * 1000);
        res.cpuPerCall = (ServerCpuSeconds(pid) - cpu0) / ((double)(NowNs() - talkStart) / 1e9) / calls * 100.0;
        // The far ends hang up; each dialog ends when its slot is free again.
        std::vector<int64_t> hung(calls);
        for (int i = 0; i < calls; ++i) {
            hung[i] = NowNs();
            if (sim[i] >= 0) ctl.Ask("hangup " + std::to_string(sim[i]));
        }
        std::vector<double> release;
        std::vector<bool> done(calls, false);
        int left = 0;
        for (int i = 0; i < calls; ++i) left += slot[i] >= 0;
        for (int64_t end = NowNs() + 30000000000LL; left > 0 && NowNs() < end;) {
            for (int i = 0; i < calls; ++i) {
                if (done[i] || slot[i] < 0) continue;
                if (State(slot[i]) == 0) {
                    release.push_back((double)(NowNs() - hung[i]) / 1e6);
                    done[i] = true;
                    --left;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        res.ended = (int)release.size();
        res.hangupToEndP99 = Percentile(release, 99);
        // The line's clearing of the last calls, then the network's view of the round.
        for (int waited = 0; waited < 5000 && Busy() > 0; waited += 10) SleepMs(10);
        SleepMs(300);
        // Threads the round made and that still live: a call should find its threads
        // made already (a thread made and ended within the round is not seen).
        for (const std::string& id : ServerThreads(pid)) res.threadsMade += !threadsBefore.count(id);
        std::string after = ctl.Ask("stats");
        res.dry = StatField(after, "dry_calls") - StatField(before, "dry_calls");
        res.dropped = StatField(after, "dropped") - StatField(before, "dropped");
        res.violations = StatField(after, "violations") - StatField(before, "violations");
        res.crossings = StatField(after, "crossings") - StatField(before, "crossings");
        if (res.violations) {
            // The first few, so a fault names itself.
            std::string v = ctl.Ask("violations");
            std::istringstream lines(v);
            std::string l;
            for (int n = 0; n < 4 && std::getline(lines, l);) 
                if (l.rfind("violation", 0) == 0) printf("    %s\n", l.c_str()), ++n;
        }
        // The dialogs keep the marks file open; the rounds' numbers differ.
        for (const auto& e : fs::directory_iterator(work))
            if (e.path().filename() != "marks") fs::remove(e.path());
        printf("  %3d calls: %d started, %d ended, talked %d s\n", calls, res.started, res.ended, talkSeconds);
        fflush(stdout);
        return res;
    }

    // Resident memory, threads and descriptors of the server process.
    void Footprint(long* rssKb, int* threads, int* fds)
    {
        std::istringstream st(ReadAll("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        *rssKb = -1;
        *threads = -1;
        while (std::getline(st, line)) {
            if (line.rfind("VmRSS:", 0) == 0) *rssKb = atol(line.c_str() + 6);
            if (line.rfind("Threads:", 0) == 0) *threads = atoi(line.c_str() + 8);
        }
        *fds = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            ++*fds;
    }

    // A long run at a steady load: `calls` calls at once, each talking callSeconds before
    // its far end hangs up and the next call takes its place. Prints the server's
    // resident memory once a minute and compares the end with the fifth minute, where
    // start-up growth (caches, spare threads, the allocator's arenas) is over.
    void Soak(int minutes, int calls, int callSeconds)
    {
        WritePrompt(1);
        struct Line {
            int sim = -1;
            int64_t hangAt = 0;
        };
        std::vector<Line> lines((size_t)calls);
        int64_t start = NowNs(), callNs = (int64_t)callSeconds * 1000000000LL;
        // Staggered, so that calls end and begin all the time rather than in waves.
        for (int i = 0; i < calls; ++i) lines[(size_t)i].hangAt = start + callNs * i / calls;
        unsigned long long placed = 0, failed = 0;
        std::vector<long> rssByMinute;
        printf("%8s %10s %10s %8s %8s %8s\n", "minute", "calls", "RSS (kB)", "change", "threads", "fds");
        int nextMinute = 1;
        while (nextMinute <= minutes) {
            int64_t now = NowNs();
            for (int i = 0; i < calls; ++i) {
                Line& l = lines[(size_t)i];
                if (now < l.hangAt) continue;
                if (l.sim >= 0) ctl.Ask("hangup " + std::to_string(l.sim));
                char cmd[128];
                snprintf(cmd, sizeof cmd, "call ctrl=%d calling=7%06llu called=100 cip=1", 1 + i / 30, placed % 1000000);
                ++placed;
                std::string r = ctl.Ask(cmd);
                l.sim = r.rfind("OK call ", 0) == 0 ? atoi(r.c_str() + 8) : -1;
                failed += l.sim < 0;
                // The caller talks over the prompts, as the rounds' callers do.
                if (l.sim >= 0) ctl.Ask("play " + std::to_string(l.sim) + " tone:300");
                l.hangAt = now + callNs;
            }
            if (now - start >= (int64_t)nextMinute * 60000000000LL) {
                long rss;
                int threads, fds;
                Footprint(&rss, &threads, &fds);
                rssByMinute.push_back(rss);
                double change = rssByMinute.size() >= 5 ? (double)(rss - rssByMinute[4]) * 100.0 / (double)rssByMinute[4] : 0;
                printf("%8d %10llu %10ld %7.1f%% %8d %8d\n", nextMinute, placed, rss, change, threads, fds);
                fflush(stdout);
                ++nextMinute;
            }
            SleepMs(20);
        }
        for (Line& l : lines)
            if (l.sim >= 0) ctl.Ask("hangup " + std::to_string(l.sim));
        for (int waited = 0; waited < 30000 && Busy() > 0; waited += 10) SleepMs(10);
        std::string stats = ctl.Ask("stats");
        printf("\ncalls placed %llu (%llu refused by the line), dry calls %llu, blocks dropped %llu, violations %llu\n",
               placed, failed, StatField(stats, "dry_calls"), StatField(stats, "dropped"), StatField(stats, "violations"));
        if (rssByMinute.size() > 5)
            printf("RSS from minute 5 to minute %zu: %ld -> %ld kB (%+.1f%%)   goal: within 5%%\n", rssByMinute.size(),
                   rssByMinute[4], rssByMinute.back(),
                   (double)(rssByMinute.back() - rssByMinute[4]) * 100.0 / (double)rssByMinute[4]);
    }

    void Teardown()
    {
        if (pid > 0 && ProcInfoOpen() == 1) {
            ProcInfoSlot* s = ProcInfoGetSlot("/orva");
            if (s) ProcInfoStore(&s->command, CmdServerStop);
        }
        int status = 0;
        for (int i = 0; pid > 0 && i < 3000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            SleepMs(10);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (ctl.fd >= 0) close(ctl.fd);
        if (table.base) ShmClose(&table);
        ProcInfoClose();
        for (const char* n : {"Global\\" DIALOG_TABLE_SHM_NAME, "Global\\" DIALOG_RULES_SHM_NAME, PROCINFO_TABLE_NAME,
                              PROCINFO_MUTEX_NAME, PROCINFO_EVENT_NAME,
                              "Global\\mwtpSharedClientList"})  // the server's MWTP client list
            ShmUnlink(n);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--soak") == 0) {
        int minutes = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
        int calls = argc > 3 ? std::clamp(atoi(argv[3]), 1, 256) : 64;
        int callSeconds = argc > 4 ? std::max(1, atoi(argv[4])) : 30;
        Bench b;
        b.soak = true;
        if (!b.Setup()) {
            printf("bench_capi: the server did not start (%s)\n", b.root.c_str());
            b.Teardown();
            return 0;
        }
        printf("bench_capi --soak: orva with isdnvoice.oba on the CAPI simulator and benchdlg.obd, %d calls at once,\n"
               "each %d s long, for %d minutes; the server's resident memory each minute\n\n",
               calls, callSeconds, minutes);
        b.Soak(minutes, calls, callSeconds);
        b.Teardown();
        return 0;
    }
    int talk = argc > 1 ? atoi(argv[1]) : 5;
    int largest = argc > 2 ? atoi(argv[2]) : 256;
    if (talk < 1) talk = 1;
    largest = std::clamp(largest, 1, 256);
    Bench b;
    b.promptSeconds = std::clamp(argc > 3 ? atoi(argv[3]) : 3, 1, 600);
    if (!b.Setup()) {
        printf("bench_capi: the server did not start (%s)\n", b.root.c_str());
        b.Teardown();
        return 0;
    }
    printf("bench_capi: orva on cores %s with %s on the CAPI simulator and benchdlg.obd (records while it plays\n"
           "%d s prompts back to back, a new prompt file each round); ring waits divided by 100; simulator threads on "
           "cores %s, left out of the CPU figure\n",
           b.serverCores.empty() ? "?" : b.serverCores.c_str(),
           getenv("BENCH_CAPI_STAGE") ? getenv("BENCH_CAPI_STAGE") : getenv("BENCH_CAPI_OBA") ? getenv("BENCH_CAPI_OBA") : "isdnvoice.oba",
           b.promptSeconds, b.simCores.empty() ? "?" : b.simCores.c_str());
    std::vector<RoundResult> results;
    int round = 1;
    for (int calls : {1, 64, 256})
        if (calls <= largest) results.push_back(b.Round(calls, round++, talk));
    b.Teardown();

    auto row = [&](const char* name, const char* goal, auto value, const char* fmt) {
        printf("%-34s", name);
        for (const RoundResult& r : results) {
            char cell[32];
            snprintf(cell, sizeof cell, fmt, value(r));
            printf(" %10s", cell);
        }
        printf("   %s\n", goal);
    };
    printf("\n%-34s", "simultaneous calls");
    for (const RoundResult& r : results) printf(" %10d", r.calls);
    printf("   goal\n");
    row("StartRequest -> Start p99 (ms)", "< 50", [](const RoundResult& r) { return r.requestToStartP99; }, "%.1f");
    row("hang-up -> dialog end p99 (ms)", "< 50", [](const RoundResult& r) { return r.hangupToEndP99; }, "%.1f");
    row("offer -> Start p50 (ms)", "", [](const RoundResult& r) { return r.offerToStartP50; }, "%.1f");
    row("calls whose line ran dry", "0", [](const RoundResult& r) { return r.dry; }, "%llu");
    row("recording blocks dropped", "0", [](const RoundResult& r) { return r.dropped; }, "%llu");
    row("protocol violations", "0", [](const RoundResult& r) { return r.violations; }, "%llu");
    row("  data crossing a B3 clearing", "", [](const RoundResult& r) { return r.crossings; }, "%llu");
    row("CPU per call (% of a core)", "< 0.25", [](const RoundResult& r) { return r.cpuPerCall; }, "%.3f");
    row("server threads made in the round", "", [](const RoundResult& r) { return r.threadsMade; }, "%d");
    return 0;
}
