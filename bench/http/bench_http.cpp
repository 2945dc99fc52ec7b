// bench_http: the web server in this process (the socket server, and the second server
// on the request layer for a serverType 1 profile) and nginx (2 workers, sendfile, an
// access log) serve the same document root on the same two cores; wrk, on other cores,
// measures requests per second and the 99th percentile latency for 1 KiB files with 16
// and 256 connections, and 64 KiB and 4 MiB files with 16. Rounds alternate between the
// servers; each row prints the median and range over the rounds of the figures and of
// the ratios to nginx, and the error counts. Two last rows have the socket server and
// nginx serve 1 KiB files to wrk (16 connections) without and then beside 1000 slow
// clients: clients that each send an endless request head at one byte a second, then
// clients that each announce a body of 100000 bytes, send its first byte and stop. Each
// gives the p99 with them, without them and the ratio. BENCH_SECONDS sets the length of
// each run (default 5), BENCH_ROUNDS the rounds (default 3), BENCH_SERVER_CPUS and
// BENCH_CLIENT_CPUS the cores (default 2,3 and 4-7), BENCH_WRK_THREADS wrk's threads
// (default one fewer than the servers' cores, at least one: a load generator with more
// threads than the server has cores measures an easier case); BENCH_FILE and BENCH_CONNS narrow a run to one file
// and chosen connection counts (BENCH_FILE=none: the slow-client rows only), BENCH_SLOW
// the slow clients (0: no such rows). nginx keeps a connection for any number of
// requests, as the web servers do. Never fails on timing.
//   bench_http --real: the web servers of a staged demo folder (bench/realstage.sh: the
// demo's profile with its web space, access log and request layer) in the server
// started pinned with taskset to BENCH_SERVER_CPUS, instead of servers in this process.
#include "web/http_server.h"
#include "web/httpsys_server.h"
#include "profile.h"
#include "../benchcpus.h"
#include "../benchports.h"
#include "../benchreal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A free loopback port below 32768; each call claims another.
int LowFreePort()
{
    return BenchPort();
}

std::string Run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

struct Figures {
    double rps = 0;
    double p99 = 0;      // ms
    long errors = 0;     // socket errors and answers other than 2xx/3xx
    std::string detail;  // wrk's own error line
};

// wrk's latency in ms from a figure with its unit ("812.00us", "1.20ms", "1.05s").
double LatencyMs(const char* text)
{
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end && strncmp(end, "us", 2) == 0)
        return v / 1000;
    if (end && strncmp(end, "ms", 2) == 0)
        return v;
    if (end && *end == 's')
        return v * 1000;
    if (end && *end == 'm')
        return v * 60000;
    return v;
}

std::string g_clientCpus = "4-7";
int g_wrkThreads = 1;

Figures Wrk(int port, const std::string& file, int connections, int seconds)
{
    int threads = connections < g_wrkThreads ? connections : g_wrkThreads;
    std::string out = Run("taskset -c " + g_clientCpus + " wrk --latency -t" + std::to_string(threads) + " -c" +
                          std::to_string(connections) + " -d" + std::to_string(seconds) + "s http://127.0.0.1:" +
                          std::to_string(port) + "/" + file + " 2>&1");
    Figures f;
    size_t p = out.find("Requests/sec:");
    if (p != std::string::npos)
        f.rps = atof(out.c_str() + p + 13);
    else
        f.errors = -1;
    p = out.find(" 99%");
    if (p != std::string::npos)
        f.p99 = LatencyMs(out.c_str() + p + 4 + strspn(out.c_str() + p + 4, " \t"));
    p = out.find("Non-2xx or 3xx responses:");
    if (p != std::string::npos)
        f.errors += atol(out.c_str() + p + 25);
    p = out.find("Socket errors:");
    if (p != std::string::npos) {
        long a = 0, b = 0, c = 0, d = 0;
        sscanf(out.c_str() + p, "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a, &b, &c, &d);
        f.errors += a + b + c + d;
        f.detail = out.substr(p, out.find('\n', p) - p);
    }
    return f;
}


struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

// Slow clients: with heads set, each sends one byte of an endless head a second (the
// request line, then short header lines, each well within a server's line time-out);
// else each sends a request head that announces a body of 100000 bytes and the body's
// first byte, then nothing more. Each reads and drops what comes, and connects again
// once the server closes. They run on a thread of their own on the client cores.
struct SlowClients {
    bool heads = true;
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::atomic<long> reconnects{0};
    std::thread thread;
};

int ConnectLoopback(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (s >= 0 && connect(s, (sockaddr*)&a, sizeof a) != 0) {
        close(s);
        s = -1;
    }
    return s;
}

void SlowClientsRun(SlowClients* slow, int port, int count, cpu_set_t cpus)
{
    sched_setaffinity(0, sizeof cpus, &cpus);
    static const char kHead[] = "GET /1k.bin HTTP/1.1\r\nHost: x\r\n";
    static const char kLine[] = "X: y\r\n";
    static const char kBodyStart[] = "POST /1k.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx";
    const size_t headLength = sizeof kHead - 1, lineLength = sizeof kLine - 1;
    struct Client {
        int fd = -1;
        size_t sent = 0;
    };
    std::vector<Client> clients((size_t)count);
    // Sends a client its next byte; false when the server has closed or the send failed.
    auto step = [&](Client& c) {
        char buf[4096];
        for (;;) {
            ssize_t r = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
            if (r < 0)
                break;
        }
        if (!slow->heads) {
            if (c.sent > 0)
                return true;
            c.sent = sizeof kBodyStart - 1;
            return send(c.fd, kBodyStart, c.sent, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)c.sent;
        }
        char byte = c.sent < headLength ? kHead[c.sent] : kLine[(c.sent - headLength) % lineLength];
        if (send(c.fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
            return false;
        c.sent++;
        return true;
    };
    auto open = [&](Client& c) {
        c.fd = ConnectLoopback(port);
        c.sent = 0;
        if (c.fd >= 0 && !step(c)) {
            close(c.fd);
            c.fd = -1;
        }
        return c.fd >= 0;
    };
    int n = 0;
    for (Client& c : clients)
        n += open(c);
    slow->connected = n;
    // A hundredth of the clients every 10 ms: a byte a second each.
    const int kSlices = 100;
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; !slow->stop.load(); tick++) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        for (size_t i = (size_t)(tick % kSlices); i < clients.size(); i += kSlices) {
            Client& c = clients[i];
            if (c.fd >= 0 && step(c))
                continue;
            if (c.fd >= 0) {
                close(c.fd);
                c.fd = -1;
                slow->connected--;
            }
            slow->reconnects++;
            if (open(c))
                slow->connected++;
        }
    }
    for (Client& c : clients)
        if (c.fd >= 0)
            close(c.fd);
    slow->connected = 0;
}

bool WaitListening(int port)
{
    for (int i = 0; i < 200; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        bool ok = connect(s, (sockaddr*)&a, sizeof a) == 0;
        close(s);
        if (ok)
            return true;
        usleep(50000);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    bool real = argc > 1 && strcmp(argv[1], "--real") == 0;
    if (argc > 1 && !real) {
        fprintf(stderr, "usage: bench_http [--real]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    int seconds = getenv("BENCH_SECONDS") ? atoi(getenv("BENCH_SECONDS")) : 5;
    if (seconds < 1)
        seconds = 1;
    int rounds = getenv("BENCH_ROUNDS") ? atoi(getenv("BENCH_ROUNDS")) : 3;
    if (rounds < 1)
        rounds = 1;
    std::string serverCpus = getenv("BENCH_SERVER_CPUS") ? getenv("BENCH_SERVER_CPUS") : "2,3";
    if (getenv("BENCH_CLIENT_CPUS"))
        g_clientCpus = getenv("BENCH_CLIENT_CPUS");
    cpu_set_t serverSet, clientSet;
    if (!BenchParseCpus(serverCpus, &serverSet) || !BenchParseCpus(g_clientCpus, &clientSet)) {
        fprintf(stderr, "bench_http: BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS take lists like 2,3 or 4-7\n");
        return 1;
    }
    g_wrkThreads = CPU_COUNT(&serverSet) > 1 ? CPU_COUNT(&serverSet) - 1 : 1;
    if (getenv("BENCH_WRK_THREADS") && atoi(getenv("BENCH_WRK_THREADS")) > 0)
        g_wrkThreads = atoi(getenv("BENCH_WRK_THREADS"));
    // Every thread of the servers in this process starts after this and inherits the
    // cores; nginx's processes get them the same way.
    if (sched_setaffinity(0, sizeof serverSet, &serverSet) != 0) {
        perror("bench_http: sched_setaffinity");
        return 1;
    }
    if (Run("command -v wrk").empty() || Run("command -v nginx || ls /usr/sbin/nginx 2>/dev/null").empty()) {
        fprintf(stderr, "bench_http: wrk and nginx are needed (scripts/packages.txt)\n");
        return 1;
    }

    std::string root = std::string(ORVA_BINARY_DIR) + "/benchtmp/http-" + std::to_string(getpid());
    std::string www = root + "/www/";
    fs::create_directories(root + "/data");
    fs::create_directories(www);
    fs::create_directories(root + "/nginx");
    setenv("ORVA_APPDATA", (root + "/data").c_str(), 1);
    setenv("ORVA_SHM_PREFIX", ("orvabench_http_" + std::to_string(getpid()) + "_").c_str(), 1);
    const struct {
        const char* name;
        size_t size;
    } files[] = {{"1k.bin", 1024}, {"64k.bin", 65536}, {"4m.bin", 4u << 20}};
    for (const auto& f : files) {
        std::string data(f.size, 'x');
        for (size_t i = 0; i < f.size; i++)
            data[i] = (char)('a' + i * 7 % 26);
        std::ofstream(www + f.name, std::ios::binary) << data;
    }

    srand((unsigned)getpid());
    int ours = 0, layer = 0;
    BenchReal server;
    if (real) {
        if (!BenchRealStart(&server, "http", serverCpus, &BenchReal::http2)) {
            BenchRealStop(&server, true);
            return 1;
        }
        ours = server.http;
        layer = server.http2;
        // The files, in the demo's web space, which nginx serves too: its workers may
        // run as another user, who must reach the space (mkdtemp made the folder 0700).
        www = server.demo + "/htdocs/";
        fs::permissions(server.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        for (const auto& f : files)
            fs::copy_file(root + "/www/" + f.name, www + f.name, fs::copy_options::overwrite_existing);
    } else {
        ours = LowFreePort();
        layer = LowFreePort();
        while (layer == ours)
            layer = LowFreePort();
        std::ofstream(root + "/orva.obp") << "[http]\nonline=yes\nversion=3\n\n[http00]\ndocroot=" << www
                                          << "\nport=" << ours << "\n\n[http01]\ndocroot=" << www << "\nport=" << layer
                                          << "\nserverType=1\n";
        ProfileSetFileName((root + "/orva.obp").c_str());
        HttpSetSysServer(HttpSysServerHooks());
        if (!HttpStart() || !HttpIsRunning()) {
            fprintf(stderr, "bench_http: the web server did not start\n");
            return 1;
        }
    }

    // nginx with the Debian package's settings (768 connections per worker, sendfile,
    // tcp_nopush, an access log) and a worker for each of the two cores, its files kept
    // in our folder.
    int theirs = real ? BenchRealPort(server) : LowFreePort();
    while (theirs == ours || theirs == layer)
        theirs = LowFreePort();
    std::string conf = root + "/nginx/nginx.conf";
    std::ofstream(conf) << "worker_processes 2;\npid " << root << "/nginx/nginx.pid;\n"
                        << "error_log " << root << "/nginx/error.log;\ndaemon off;\n"
                        << "events { worker_connections 1024; }\n"
                        << "http {\n  sendfile on;\n  tcp_nopush on;\n  types_hash_max_size 2048;\n"
                        << "  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
                        << "  access_log " << root << "/nginx/access.log;\n"
                        << "  keepalive_requests 1000000;\n"
                        << "  client_body_temp_path " << root << "/nginx/body;\n"
                        << "  proxy_temp_path " << root << "/nginx/proxy;\n"
                        << "  fastcgi_temp_path " << root << "/nginx/fastcgi;\n"
                        << "  uwsgi_temp_path " << root << "/nginx/uwsgi;\n"
                        << "  scgi_temp_path " << root << "/nginx/scgi;\n"
                        << "  server {\n    listen 127.0.0.1:" << theirs << ";\n    root " << www << ";\n  }\n}\n";
    pid_t nginx = fork();
    if (nginx == 0) {
        // The same cores and the same priority as the web server's threads, which run
        // below normal: on a shared machine the other load weighs on both alike.
        sched_setaffinity(0, sizeof serverSet, &serverSet);
        setpriority(PRIO_PROCESS, 0, kHttpNice);
        execl("/usr/sbin/nginx", "nginx", "-p", (root + "/nginx").c_str(), "-c", conf.c_str(), (char*)nullptr);
        _exit(127);
    }
    if (!WaitListening(theirs)) {
        fprintf(stderr, "bench_http: nginx did not start (see %s/nginx/error.log)\n", root.c_str());
        kill(nginx, SIGQUIT);
        waitpid(nginx, nullptr, 0);
        if (real)
            BenchRealStop(&server, true);
        else
            HttpStop();
        return 1;
    }

    printf("Web servers%s vs nginx, same document root and cores (%s), wrk (%d thread%s) on cores %s over loopback,\n",
           real ? " of the staged demo folder's orva" : " in this process", serverCpus.c_str(), g_wrkThreads,
           g_wrkThreads == 1 ? "" : "s", g_clientCpus.c_str());
    printf("%d rounds of %d s per server and row, servers alternating; median [low-high] over the rounds\n",
           rounds, seconds);
    printf("(goals: socket >= 1.0x nginx's req/s at 16 and 256 connections with p99 <= 2x nginx's;\n");
    printf(" layer >= 0.8x; socket: the socket server, layer: the serverType 1 server on the request layer)\n");
    struct Row {
        const char* file;
        int connections;
    };
    std::vector<Row> rows = {{"1k.bin", 16}, {"1k.bin", 256}, {"64k.bin", 16}, {"4m.bin", 16}};
    // BENCH_FILE (e.g. "1k.bin") and BENCH_CONNS (e.g. "16,128") narrow a run to one file
    // and those connection counts.
    const char* onlyFile = getenv("BENCH_FILE");
    if (const char* list = getenv("BENCH_CONNS")) {
        std::vector<Row> chosen;
        for (const auto& f : files)
            for (const char* p = list; *p; p += strcspn(p, ",") + (p[strcspn(p, ",")] ? 1 : 0))
                if (atoi(p) > 0)
                    chosen.push_back({f.name, atoi(p)});
        rows = chosen;
    }
    if (onlyFile)
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Row& r) { return strcmp(r.file, onlyFile) != 0; }),
                   rows.end());
    enum { SOCKET, LAYER, NGINX, SERVERS };
    const char* names[SERVERS] = {"socket", "layer", "nginx"};
    const int ports[SERVERS] = {ours, layer, theirs};
    printf("  %-8s %5s %-6s %26s %22s %24s %14s %7s\n", "file", "conns", "server", "req/s", "x nginx", "p99 ms",
           "p99 x nginx", "errors");
    for (const auto& row : rows) {
        std::vector<double> rps[SERVERS], p99[SERVERS], ratio[SERVERS], p99ratio[SERVERS];
        long errors[SERVERS] = {};
        std::string detail[SERVERS];
        for (int s = 0; s < SERVERS; s++)  // warm up: connections, page cache, threads
            Wrk(ports[s], row.file, row.connections, 1);
        for (int r = 0; r < rounds; r++) {
            Figures f[SERVERS];
            for (int i = 0; i < SERVERS; i++) {
                int s = r % 2 ? SERVERS - 1 - i : i;
                f[s] = Wrk(ports[s], row.file, row.connections, seconds);
            }
            for (int s = 0; s < SERVERS; s++) {
                rps[s].push_back(f[s].rps);
                p99[s].push_back(f[s].p99);
                ratio[s].push_back(f[NGINX].rps > 0 ? f[s].rps / f[NGINX].rps : 0);
                p99ratio[s].push_back(f[NGINX].p99 > 0 ? f[s].p99 / f[NGINX].p99 : 0);
                errors[s] += f[s].errors;
                if (!f[s].detail.empty())
                    detail[s] = f[s].detail;
            }
        }
        for (int s = 0; s < SERVERS; s++) {
            Spread a = SpreadOf(rps[s]), b = SpreadOf(ratio[s]), c = SpreadOf(p99[s]), d = SpreadOf(p99ratio[s]);
            char ra[64] = "", pa[64] = "";
            if (s != NGINX) {
                snprintf(ra, sizeof ra, "%.2f [%.2f-%.2f]", b.median, b.low, b.high);
                snprintf(pa, sizeof pa, "%.2f [%.2f-%.2f]", d.median, d.low, d.high);
            }
            printf("  %-8s %5d %-6s %8.0f [%7.0f-%7.0f] %22s %7.2f [%6.2f-%7.2f] %14s %7ld\n", row.file,
                   row.connections, names[s], a.median, a.low, a.high, ra, c.median, c.low, c.high, pa, errors[s]);
            if (!detail[s].empty())
                printf("           %s: %s\n", names[s], detail[s].c_str());
        }
        fflush(stdout);
    }

    // GETs beside slow clients, those that send their heads slowly and those that stop
    // in their bodies: the p99 of each server without and with them.
    int slowCount = getenv("BENCH_SLOW") ? atoi(getenv("BENCH_SLOW")) : 1000;
    for (int heads = 1; heads >= 0 && slowCount > 0; heads--) {
        const int kConns = 16;
        const int both[2] = {SOCKET, NGINX};
        printf("\nGETs of 1k.bin by wrk (%d connections) beside %d clients that each %s\n"
               "(each server's own run without them first); median [low-high] over the rounds\n",
               kConns, slowCount,
               heads ? "send an endless request head at one byte a second"
                     : "announce a body of 100000 bytes, send its first byte and stop");
        printf("(goal: the socket server's p99 with them <= 2x its p99 without them)\n");
        printf("  %-6s %24s %24s %22s %22s %10s %10s %7s %10s\n", "server", "p99 ms without", "p99 ms with",
               "with/without", "with: p99 x nginx", "req/s w/o", "req/s with", "errors", "reconnects");
        std::vector<double> p99[SERVERS], p99slow[SERVERS], ratio[SERVERS], versus[SERVERS], rps[SERVERS],
            rpsSlow[SERVERS];
        long errors[SERVERS] = {}, reconnects[SERVERS] = {};
        int unanswered[SERVERS] = {};
        int fewest[SERVERS] = {slowCount, slowCount, slowCount};
        for (int s : both)
            Wrk(ports[s], "1k.bin", kConns, 1);
        for (int r = 0; r < rounds; r++) {
            Figures alone[SERVERS], beside[SERVERS];
            for (int i = 0; i < 2; i++) {
                int s = both[r % 2 ? 1 - i : i];
                alone[s] = Wrk(ports[s], "1k.bin", kConns, seconds);
                SlowClients slow;
                slow.heads = heads;
                slow.thread = std::thread(SlowClientsRun, &slow, ports[s], slowCount, clientSet);
                // Every client in and a few bytes of each sent before the measuring starts.
                for (int w = 0; w < 500 && slow.connected.load() < slowCount; w++)
                    usleep(10000);
                sleep(2);
                fewest[s] = std::min(fewest[s], slow.connected.load());
                beside[s] = Wrk(ports[s], "1k.bin", kConns, seconds);
                fewest[s] = std::min(fewest[s], slow.connected.load());
                slow.stop = true;
                slow.thread.join();
                reconnects[s] += slow.reconnects.load();
                // The server sees the clients gone before the next run.
                for (int w = 0; w < 300 && s == SOCKET && HttpConnectionCount() > 0; w++)
                    usleep(10000);
                if (s == NGINX || real)  // a server in its own process: no count to wait for
                    usleep(500000);
            }
            for (int s : both) {
                p99[s].push_back(alone[s].p99);
                p99slow[s].push_back(beside[s].p99);
                ratio[s].push_back(alone[s].p99 > 0 ? beside[s].p99 / alone[s].p99 : 0);
                versus[s].push_back(beside[NGINX].p99 > 0 ? beside[s].p99 / beside[NGINX].p99 : 0);
                errors[s] += alone[s].errors + beside[s].errors;
                rps[s].push_back(alone[s].rps);
                rpsSlow[s].push_back(beside[s].rps);
                unanswered[s] += beside[s].rps <= 0;
            }
        }
        for (int s : both) {
            Spread a = SpreadOf(p99[s]), b = SpreadOf(p99slow[s]), c = SpreadOf(ratio[s]), d = SpreadOf(versus[s]);
            char va[64] = "";
            if (s != NGINX)
                snprintf(va, sizeof va, "%.2f [%.2f-%.2f]", d.median, d.low, d.high);
            printf("  %-6s %7.2f [%6.2f-%7.2f] %7.2f [%6.2f-%7.2f] %6.2f [%5.2f-%6.2f] %22s %10.0f %10.0f %7ld %10ld\n",
                   names[s], a.median, a.low, a.high, b.median, b.low, b.high, c.median, c.low, c.high, va,
                   SpreadOf(rps[s]).median, SpreadOf(rpsSlow[s]).median, errors[s], reconnects[s]);
            if (unanswered[s])
                printf("           %s: no GET answered within the %d s run beside them in %d of %d rounds\n", names[s],
                       seconds, unanswered[s], rounds);
            if (fewest[s] < slowCount)
                printf("           %s: only %d of the slow clients were connected at one time\n", names[s], fewest[s]);
        }
        fflush(stdout);
    }

    kill(nginx, SIGQUIT);
    waitpid(nginx, nullptr, 0);
    if (real) {
        BenchRealStop(&server);
    } else {
        HttpStop();
        for (int i = 0; i < 200 && (HttpConnectionCount() > 0 || HttpApiConnectionCount() > 0); i++)
            usleep(10000);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
