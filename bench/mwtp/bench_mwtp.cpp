// bench_mwtp: the MWTP server in this process with a stand-in dialog engine (it takes
// every job at once and writes "101" before the session starts watching), driven over
// loopback by plain-socket clients. Prints jobs accepted per second, the time from
// sending a job to its first status line with 1, 100 and 1000 concurrent clients, and
// the server's memory per open session. Never fails on timing. The server (and the
// stand-in dialogs) and the client threads run on cores of their own, as bench_http
// keeps the web servers and wrk apart: BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (default
// all but the last two cores, and the last two; "all" for both shares every core, as
// on a machine of fewer than four cores).
//   bench_mwtp --real [...]: the same rounds against the server of a staged demo folder
// (bench/realstage.sh: the demo's profile, rules and data source), started pinned with
// taskset to BENCH_SERVER_CPUS. Each job is the fax plug-in's probe "to: info", which
// the plug-in answers 200 at once and then holds its dialog a second, as it does for
// a client of the demo (a job that finds no free dialog slot has its ring tried again
// 2, 6, 12 and 20 s later); the rounds count answers other than 200. The server's CPU
// and memory are read from its process.
#include "mwtp/mwtp_clients.h"
#include "mwtp/mwtp_server.h"
#include "net/listener.h"
#include "profile.h"
#include "shm.h"
#include "audioadapter.h"
#include "../benchcpus.h"
#include "../benchports.h"
#include "../benchreal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::deque<std::pair<Clock::time_point, MwtpJob*>> g_running;  // jobs and when they end
std::atomic<int> g_holdMs{0};
std::atomic<bool> g_stop{false};

int32_t Engine(int32_t, int32_t code, int32_t, int32_t, void* data)
{
    if (code == AUDIOCB_RING)
        return 4;
    if (code == AUDIOCB_MWTP_DATA) {
        MwtpJob* job = (MwtpJob*)data;
        MwtpJobPasswordAccepted(job);  // as a plug-in that took the login
        MwtpJobSetStatus(job, 101);
        std::lock_guard<std::mutex> g(g_mutex);
        g_running.emplace_back(Clock::now() + std::chrono::milliseconds(g_holdMs.load()), job);
    }
    return 0;
}

// The "dialogs": end each job when its hold time is over.
void Dialogs()
{
    while (!g_stop.load()) {
        std::vector<MwtpJob*> done;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            auto now = Clock::now();
            while (!g_running.empty() && g_running.front().first <= now) {
                done.push_back(g_running.front().second);
                g_running.pop_front();
            }
        }
        for (MwtpJob* j : done) {
            MwtpJobSetStatus(j, 200);
            MwtpJobRelease(j);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{40, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Reads until text has been seen; false on close or after ms (or the socket's own
// receive limit, whichever comes first). A blocking receive, no poll before it: the
// client side stays one system call per answer part.
bool ReadUntil(int fd, std::string& buf, const char* text, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (buf.find(text) == std::string::npos) {
        if (Clock::now() >= end)
            return false;
        char tmp[4096];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf.append(tmp, (size_t)n);
    }
    return true;
}

const char kStandInJob[] = "SEND copyout.obd MWTP/1.0\r\nto: 123\r\n\r\n";
const char kProbeJob[] = "SEND copyout.obd MWTP/1.0\r\nto: info\r\n\r\n";
std::string g_job = kStandInJob;

// Set in --real mode: the staged server, whose process the waits and figures read.
BenchReal* g_real = nullptr;
// Answers whose final status was not 200 (--real).
std::atomic<long> g_other{0};

// The sockets the staged server holds now (listeners and connections).
int RealSockets()
{
    std::string dir = "/proc/" + std::to_string(g_real->pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    int n = 0;
    char target[64];
    while (dirent* e = readdir(d)) {
        ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        n += len > 7 && strncmp(target, "socket:", 7) == 0;
    }
    closedir(d);
    return n;
}
int g_realBaseSockets = 0;  // with no client connected

// Sessions the server holds: the in-process count, or the staged server's sockets
// beyond those it holds without clients.
int Sessions()
{
    return g_real ? RealSockets() - g_realBaseSockets : MwtpSessionCount();
}

// Waits until the server has been idle for 200 ms (under 2 ms of CPU), at most ms.
void RealSettle(int ms)
{
    for (int waited = 0; waited < ms; waited += 200) {
        double before = BenchRealCpuSeconds(*g_real);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (BenchRealCpuSeconds(*g_real) - before < 0.002)
            return;
    }
}

// The end of a final answer in buf: its length up to and with the blank line, or 0
// while none has come; *status gets its code. Running status lines come before it.
size_t AnswerEnd(const std::string& buf, int* status)
{
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    size_t line = buf.rfind("MWTP/", end);
    size_t blank = line == std::string::npos ? std::string::npos : buf.find(' ', line);
    *status = blank == std::string::npos ? 0 : atoi(buf.c_str() + blank + 1);
    return end + 4;
}

long RssKb()
{
    if (g_real)
        return BenchRealRssKb(*g_real);
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return 0;
}

double Pct(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[i];
}

// n clients each send one job at the same moment; the dialogs hold the jobs for
// holdMs. Milliseconds from send to the first status line, per client.
std::vector<double> FirstStatus(int port, int n, int holdMs, long* rssPerSession)
{
    g_holdMs = holdMs;
    long rssBefore = RssKb();
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = Connect(port);
        if (fd >= 0)
            fds.push_back(fd);
    }
    // Sessions start on accept; wait until the server holds them all.
    for (int i = 0; i < 2000 && Sessions() < (int)fds.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // and until they wait idle, as the sessions of a quiet server do.
    if (g_real)
        RealSettle(10000);
    for (int i = 0; !g_real && i < 1000 && NetParkedCount() < (int)fds.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Memory of the sessions held and waiting for their requests.
    if (rssPerSession)
        *rssPerSession = RssKb() - rssBefore;
    std::vector<Clock::time_point> sent(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
        sent[i] = Clock::now();
        send(fds[i], g_job.data(), g_job.size(), MSG_NOSIGNAL);
    }
    std::vector<double> ms(fds.size(), -1);
    std::vector<std::string> bufs(fds.size());
    // epoll, so the client side costs the same per answer whatever the number of
    // sessions still waiting (a poll() over all of them would be charged to the server).
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    size_t left = fds.size();
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<epoll_event> evs(256);
    while (left && Clock::now() < deadline) {
        int got = epoll_wait(ep, evs.data(), (int)evs.size(), 1000);
        if (got <= 0)
            continue;
        auto now = Clock::now();
        for (int k = 0; k < got; ++k) {
            size_t i = (size_t)evs[k].data.u64;
            if (ms[i] >= 0)
                continue;
            char tmp[512];
            ssize_t r = recv(fds[i], tmp, sizeof tmp, 0);
            if (r <= 0) {
                ms[i] = 1e9;
                --left;
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                continue;
            }
            bufs[i].append(tmp, (size_t)r);
            if (bufs[i].find("\r\n") != std::string::npos) {
                ms[i] = std::chrono::duration<double, std::milli>(now - sent[i]).count();
                --left;
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
            }
        }
    }
    close(ep);
    for (size_t i = 0; i < fds.size(); ++i) {
        ReadUntil(fds[i], bufs[i], g_real ? "\r\n\r\n" : "200 OK\r\n", holdMs + 30000);
        int status = 0;
        if (g_real && (!AnswerEnd(bufs[i], &status) || status != 200))
            g_other++;
    }
    for (int fd : fds)
        close(fd);
    for (int i = 0; i < 2000 && Sessions() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ms;
}

// A closed loop: n clients on keep-alive connections, each sending its next job as
// soon as the last one ended, for seconds. Every client connects and the server holds
// every session before the clock starts, so the figures are those of the loop, not of
// making 2n threads. Gives jobs per second and, in *ms, the time of every job.
// CPU time of the calling thread in microseconds.
long ThreadCpuUs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

long ProcessCpuUs(long* switches)
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    *switches = u.ru_nvcsw + u.ru_nivcsw;
    return (long)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

struct LoopCost {
    double serverUs;   // CPU per job outside the client threads (server and stand-in dialogs)
    double clientUs;   // CPU per job of the client threads
    double switches;   // context switches of the process per job
};

// Client threads of the closed loop; each drives its share of the connections through
// epoll, as a load generator does, so the clients do not add a thread per connection
// to the cores the server runs on (0: one blocking thread per connection).
int g_clientThreads = 4;
// The client threads' cores (set by main); CPU_COUNT 0: not pinned.
cpu_set_t g_clientSet;

const char kAnswerEnd[] = "200 OK\r\nServer: ORVABOX/3.0.15-20\r\n\r\n";

// One client thread: sends a job on every connection, and on each the next one as soon
// as the last one ended, until end.
void ClientLoop(const std::vector<int>& fds, Clock::time_point end, std::vector<double>* mine, long* jobs)
{
    if (CPU_COUNT(&g_clientSet) > 0)
        sched_setaffinity(0, sizeof g_clientSet, &g_clientSet);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::string> bufs(fds.size());
    std::vector<Clock::time_point> sent(fds.size());
    size_t open = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0)
            continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        sent[i] = Clock::now();
        send(fds[i], g_job.data(), g_job.size(), MSG_NOSIGNAL);
        open++;
    }
    std::vector<epoll_event> evs(256);
    while (open) {
        int got = epoll_wait(ep, evs.data(), (int)evs.size(), 30000);
        if (got <= 0)
            break;  // no answer for 30 s: the server is stuck
        for (int k = 0; k < got; ++k) {
            size_t i = (size_t)evs[k].data.u64;
            char tmp[4096];
            ssize_t r = recv(fds[i], tmp, sizeof tmp, MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            bool ended = r <= 0;
            if (!ended) {
                bufs[i].append(tmp, (size_t)r);
                int status = 200;
                if (g_real ? !AnswerEnd(bufs[i], &status) : bufs[i].find(kAnswerEnd) == std::string::npos)
                    continue;
                if (status != 200)
                    g_other++;
                auto now = Clock::now();
                mine->push_back(std::chrono::duration<double, std::milli>(now - sent[i]).count());
                (*jobs)++;
                bufs[i].clear();
                ended = now >= end;
                if (!ended) {
                    sent[i] = now;
                    send(fds[i], g_job.data(), g_job.size(), MSG_NOSIGNAL);
                }
            }
            if (ended) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                open--;
            }
        }
    }
    close(ep);
}

double Throughput(int port, int n, double seconds, std::vector<double>* ms, LoopCost* cost)
{
    g_holdMs = 0;
    int threads = g_clientThreads <= 0 || g_clientThreads > n ? n : g_clientThreads;
    std::vector<std::vector<int>> fds((size_t)threads);
    for (int c = 0; c < n; ++c)
        fds[(size_t)(c % threads)].push_back(Connect(port));
    for (int i = 0; i < 6000 && Sessions() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (g_real)
        RealSettle(10000);
    std::atomic<long> jobs{0};
    std::atomic<long> clientUs{0};
    std::mutex lock;
    std::condition_variable go;
    bool started = false;
    Clock::time_point end;
    std::vector<std::thread> ts;
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            ready++;
            {
                std::unique_lock<std::mutex> g(lock);
                go.wait(g, [&] { return started; });
            }
            std::vector<double> mine;
            long done = 0;
            long cpu = ThreadCpuUs();
            ClientLoop(fds[(size_t)t], end, &mine, &done);
            clientUs += ThreadCpuUs() - cpu;
            jobs += done;
            std::lock_guard<std::mutex> g(lock);
            ms->insert(ms->end(), mine.begin(), mine.end());
        });
    while (ready.load() < threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    long switches0 = 0;
    long cpu0 = ProcessCpuUs(&switches0);
    double realCpu0 = g_real ? BenchRealCpuSeconds(*g_real) : 0;
    auto start = Clock::now();
    {
        std::lock_guard<std::mutex> g(lock);
        end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        started = true;
    }
    go.notify_all();
    for (auto& t : ts)
        t.join();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    long switches1 = 0;
    long cpu1 = ProcessCpuUs(&switches1);
    double done = jobs.load() > 0 ? (double)jobs.load() : 1.0;
    cost->clientUs = (double)clientUs.load() / done;
    cost->serverUs = (double)(cpu1 - cpu0 - clientUs.load()) / done;
    cost->switches = (double)(switches1 - switches0) / done;
    if (g_real) {
        // The server is a process of its own: its CPU is read from it; its context
        // switches are not counted.
        cost->serverUs = (BenchRealCpuSeconds(*g_real) - realCpu0) * 1e6 / done;
        cost->switches = -1;
    }
    for (auto& v : fds)
        for (int fd : v)
            if (fd >= 0)
                close(fd);
    // Sessions end with their connections; the next round starts from none.
    for (int i = 0; i < 2000 && Sessions() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return (double)jobs.load() / s;
}

} // namespace

// Arguments (all optional): "--real" drives the staged server; "closed" or "first" runs
// only that part; numbers that follow replace the client counts 1, 100 and 1000;
// "rounds=N" repeats the closed loop; "clientthreads=N" sets the closed loop's client
// threads (0: one per connection).
int main(int argc, char** argv)
{
    bool first = true, closed = true, real = false;
    std::vector<int> counts;
    int rounds = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--real") == 0)
            real = true;
        else if (strcmp(argv[i], "closed") == 0)
            first = false;
        else if (strcmp(argv[i], "first") == 0)
            closed = false;
        else if (strncmp(argv[i], "clientthreads=", 14) == 0)
            g_clientThreads = atoi(argv[i] + 14);
        else if (strncmp(argv[i], "rounds=", 7) == 0)
            rounds = atoi(argv[i] + 7) > 0 ? atoi(argv[i] + 7) : 1;
        else if (atoi(argv[i]) > 0)
            counts.push_back(atoi(argv[i]));
    }
    if (counts.empty())
        counts = {1, 100, 1000};
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    std::string root = std::string(ORVA_BINARY_DIR) + "/benchtmp/mwtp-" + std::to_string(getpid());
    fs::create_directories(root + "/data");
    setenv("ORVA_APPDATA", (root + "/data").c_str(), 1);
    std::string prefix = "orvabench_mwtp_" + std::to_string(getpid()) + "_";
    setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
    int port = BenchPort();
    std::ofstream(root + "/orva.obp") << "[mwtp]\nport=" << port << "\nsslport=" << BenchPort()
                                      << "\nmaxsessions=4000\n[mwtp2]\nport=" << BenchPort()
                                      << "\nsslport=" << BenchPort() << "\n";
    ProfileSetFileName((root + "/orva.obp").c_str());
    // Every server thread starts after this and inherits the server's cores.
    CPU_ZERO(&g_clientSet);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::string serverCpus = cores >= 4 ? "0-" + std::to_string(cores - 3) : "all";
    std::string clientCpus = cores >= 4 ? std::to_string(cores - 2) + "-" + std::to_string(cores - 1) : "all";
    if (getenv("BENCH_SERVER_CPUS"))
        serverCpus = getenv("BENCH_SERVER_CPUS");
    if (getenv("BENCH_CLIENT_CPUS"))
        clientCpus = getenv("BENCH_CLIENT_CPUS");
    if (real) {
        // The staged server gets its cores from taskset; this process is the clients.
        cpu_set_t serverSet;
        if ((serverCpus != "all" && !BenchParseCpus(serverCpus, &serverSet)) ||
            (clientCpus != "all" && !BenchParseCpus(clientCpus, &g_clientSet))) {
            fprintf(stderr, "bench_mwtp: BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS take lists like 0-5 or 6,7, or all\n");
            return 1;
        }
    } else if (serverCpus != "all" || clientCpus != "all") {
        cpu_set_t serverSet;
        if (!BenchParseCpus(serverCpus, &serverSet) || !BenchParseCpus(clientCpus, &g_clientSet) ||
            sched_setaffinity(0, sizeof serverSet, &serverSet) != 0) {
            fprintf(stderr, "bench_mwtp: BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS take lists like 0-5 or 6,7, or all\n");
            return 1;
        }
    }
    static BenchReal server;
    if (real) {
        if (!BenchRealStart(&server, "mwtp", serverCpus, &BenchReal::mwtp)) {
            BenchRealStop(&server, true);
            return 1;
        }
        g_real = &server;
        port = server.mwtp;
        g_job = kProbeJob;
        // What the server holds with no client: listeners, its data source, its peers.
        RealSettle(10000);
        g_realBaseSockets = RealSockets();
    } else {
        MwtpSetInfoCallback(Engine);
        if (!MwtpStart()) {
            fprintf(stderr, "bench_mwtp: the server did not start\n");
            return 1;
        }
    }
    std::thread dialogs(Dialogs);
    // The server's threads are all made by its own threads from here on: this one is
    // the first-status client.
    if (CPU_COUNT(&g_clientSet) > 0)
        sched_setaffinity(0, sizeof g_clientSet, &g_clientSet);

    if (real)
        printf("MWTP server of the staged demo folder, probe jobs of the fax plug-in, loopback "
               "(goal: 1000 sessions, first status p99 < 100 ms)\n");
    else
        printf("MWTP server, in-process, stand-in dialogs, loopback (goal: 1000 sessions, first status p99 < 100 ms)\n");
    printf("server on cores %s, client threads on cores %s\n", serverCpus.c_str(), clientCpus.c_str());
    for (int n : counts) {
        if (!first)
            break;
        long rss = 0;
        // Small sets run several rounds, so the percentiles rest on 100 samples at least.
        std::vector<double> ms;
        g_other = 0;
        for (int round = 0; round < (n >= 100 ? 1 : 100); ++round) {
            std::vector<double> one = FirstStatus(port, n, n >= 100 ? 2000 : 0, &rss);
            ms.insert(ms.end(), one.begin(), one.end());
        }
        int got = (int)std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 0 && v < 1e9; });
        printf("  %4d concurrent clients: first status line p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d of %zu answered)",
               n, Pct(ms, 0.5), Pct(ms, 0.99), Pct(ms, 1.0), got, ms.size());
        if (n == 1000)
            printf("; memory %.1f KiB per open session (RSS)", (double)rss / n);
        if (g_real)
            printf("; %ld answered other than 200", g_other.load());
        printf("\n");
    }
    for (int n : counts) {
      for (int round = 0; closed && round < rounds; ++round) {
        std::vector<double> ms;
        LoopCost cost{};
        g_other = 0;
        double rate = Throughput(port, n, 3.0, &ms, &cost);
        printf("  closed loop, %4d client%s on keep-alive connections: %.0f jobs accepted and ended per second, "
               "job p50 %.2f ms, p99 %.2f ms (goal at 1000: p99 <= 50 ms), max %.2f ms; CPU per job: server %.0f us, "
               "clients %.0f us",
               n, n == 1 ? " " : "s", rate, Pct(ms, 0.5), Pct(ms, 0.99), Pct(ms, 1.0), cost.serverUs, cost.clientUs);
        if (g_real)
            printf("; %ld answered other than 200\n", g_other.load());
        else
            printf("; %.1f context switches per job\n", cost.switches);
        fflush(stdout);
      }
    }
    g_stop = true;
    dialogs.join();
    if (real)
        BenchRealStop(&server);
    MwtpStop();
    ShmUnlink(MWTP_CLIENT_LIST_NAME);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
