// bench_http: the web server in this process (the socket server, and the second server
// on the request layer for a serverType 1 profile) and nginx (started here with the
// Debian package's defaults, on a loopback port of its own) serve the same document
// root; wrk measures requests per second for 1 KiB, 64 KiB and 4 MiB files with 1, 16
// and 128 connections. Prints the figures, the ratios to nginx and wrk's error counts.
// BENCH_SECONDS sets the length of each run (default 5); BENCH_FILE (e.g. "1k.bin") and
// BENCH_CONNS (e.g. "16,128") narrow a run to one file and those connection counts.
// Never fails on timing.
#include "web/http_server.h"
#include "web/httpsys_server.h"
#include "profile.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

int LowFreePort()
{
    srand((unsigned)getpid());
    for (int i = 0; i < 1000; i++) {
        int port = 20000 + rand() % 12000;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        bool ok = bind(s, (sockaddr*)&a, sizeof a) == 0;
        close(s);
        if (ok)
            return port;
    }
    return 0;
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
    long errors = 0;  // socket errors and answers other than 2xx/3xx
    std::string detail;  // wrk's own error line
};

Figures Wrk(int port, const std::string& file, int connections, int seconds)
{
    int threads = connections < 4 ? connections : 4;
    std::string out = Run("wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                          " -d" + std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) +
                          "/" + file + " 2>&1");
    Figures f;
    size_t p = out.find("Requests/sec:");
    if (p != std::string::npos)
        f.rps = atof(out.c_str() + p + 13);
    else
        f.errors = -1;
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

int main()
{
    signal(SIGPIPE, SIG_IGN);
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    int seconds = getenv("BENCH_SECONDS") ? atoi(getenv("BENCH_SECONDS")) : 5;
    if (seconds < 1)
        seconds = 1;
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

    int ours = LowFreePort();
    int layer = LowFreePort();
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

    // nginx with the Debian package's settings (worker_processes auto, 768 connections
    // per worker, sendfile, tcp_nopush, an access log), its files kept in our folder.
    int theirs = LowFreePort();
    std::string conf = root + "/nginx/nginx.conf";
    std::ofstream(conf) << "worker_processes auto;\npid " << root << "/nginx/nginx.pid;\n"
                        << "error_log " << root << "/nginx/error.log;\ndaemon off;\n"
                        << "events { worker_connections 768; }\n"
                        << "http {\n  sendfile on;\n  tcp_nopush on;\n  types_hash_max_size 2048;\n"
                        << "  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
                        << "  access_log " << root << "/nginx/access.log;\n"
                        << "  client_body_temp_path " << root << "/nginx/body;\n"
                        << "  proxy_temp_path " << root << "/nginx/proxy;\n"
                        << "  fastcgi_temp_path " << root << "/nginx/fastcgi;\n"
                        << "  uwsgi_temp_path " << root << "/nginx/uwsgi;\n"
                        << "  scgi_temp_path " << root << "/nginx/scgi;\n"
                        << "  server {\n    listen 127.0.0.1:" << theirs << ";\n    root " << www << ";\n  }\n}\n";
    pid_t nginx = fork();
    if (nginx == 0) {
        execl("/usr/sbin/nginx", "nginx", "-p", (root + "/nginx").c_str(), "-c", conf.c_str(), (char*)nullptr);
        _exit(127);
    }
    if (!WaitListening(theirs)) {
        fprintf(stderr, "bench_http: nginx did not start (see %s/nginx/error.log)\n", root.c_str());
        kill(nginx, SIGQUIT);
        waitpid(nginx, nullptr, 0);
        HttpStop();
        return 1;
    }

    printf("Web servers vs nginx, same document root, wrk over loopback, %d s per run\n", seconds);
    printf("(goal: ratio >= 1.0 for 1 KiB and 64 KiB at 16 connections; 128 connections without errors)\n");
    printf("(socket: the socket server; layer: the serverType 1 server on the request layer)\n");
    printf("  %-8s %5s %12s %12s %12s %7s %7s %14s\n", "file", "conns", "socket req/s", "layer req/s",
           "nginx req/s", "s/nginx", "l/nginx", "errors s/l/n");
    const char* onlyFile = getenv("BENCH_FILE");
    std::vector<int> conns = {1, 16, 128};
    if (const char* list = getenv("BENCH_CONNS")) {
        conns.clear();
        for (const char* p = list; *p; p += strcspn(p, ",") + (p[strcspn(p, ",")] ? 1 : 0))
            if (atoi(p) > 0)
                conns.push_back(atoi(p));
    }
    for (const auto& f : files) {
        if (onlyFile && strcmp(onlyFile, f.name) != 0)
            continue;
        for (int c : conns) {
            Figures a = Wrk(ours, f.name, c, seconds);
            Figures l = Wrk(layer, f.name, c, seconds);
            Figures b = Wrk(theirs, f.name, c, seconds);
            printf("  %-8s %5d %12.0f %12.0f %12.0f %7.2f %7.2f %6ld/%ld/%ld\n", f.name, c, a.rps, l.rps, b.rps,
                   b.rps > 0 ? a.rps / b.rps : 0.0, b.rps > 0 ? l.rps / b.rps : 0.0, a.errors, l.errors, b.errors);
            if (!a.detail.empty())
                printf("           socket: %s\n", a.detail.c_str());
            if (!l.detail.empty())
                printf("           layer:  %s\n", l.detail.c_str());
            if (!b.detail.empty())
                printf("           nginx: %s\n", b.detail.c_str());
            fflush(stdout);
        }
    }
    kill(nginx, SIGQUIT);
    waitpid(nginx, nullptr, 0);
    HttpStop();
    for (int i = 0; i < 200 && (HttpConnectionCount() > 0 || HttpApiConnectionCount() > 0); i++)
        usleep(10000);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
