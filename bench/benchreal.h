// The --real mode of the benchmarks: a demo program folder staged from build/stage (by
// realstage.sh, with the demo's own profile, rules and data source) and its server
// started as a process of its own, pinned with taskset, on free loopback ports. The
// benchmark drives that process instead of a server in its own process.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "benchports.h"

struct BenchReal {
    std::string root;  // everything of the run, removed at the end
    std::string demo;  // the program folder
    std::string data;  // ORVA_APPDATA
    std::string shmPrefix;
    pid_t pid = -1;    // the server
    // The demo's ports, each free when staged.
    int http = 0, http2 = 0, mwtp = 0, mwtp2 = 0, mwtp2s = 0, webrtc = 0, smtpd = 0, sink = 0;
};

// A loopback port below 32768 (the web server's host profiles take no higher one),
// claimed for this run, so that no other port of it has it.
inline int BenchRealPort(const BenchReal&)
{
    return BenchPort();
}

inline std::string BenchRealLog(const BenchReal& r)
{
    std::ifstream f(r.data + "/log/orva.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// 127.0.0.1:port, where every benchmark's servers and peers listen.
inline sockaddr_in BenchLoopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

inline bool BenchRealListening(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = BenchLoopback(port);
    bool ok = connect(s, (sockaddr*)&a, sizeof a) == 0;
    close(s);
    return ok;
}

// The server of the run, for an interrupted benchmark to stop on its way out.
inline volatile pid_t g_benchRealPid = -1;

inline void BenchRealInterrupted(int sig)
{
    if (g_benchRealPid > 0)
        kill(g_benchRealPid, SIGTERM);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Stages the folder under <build>/benchtmp/<name>-real-XXXXXX and starts its server on
// cpus ("all": not pinned); sql (or "") runs on the demo's database first, noQueue
// switches the fax queue off. Waits until the dialog module has started and the port
// member names listens (60 s at most). False with a message on stderr when it did not.
inline bool BenchRealStart(BenchReal* r, const std::string& name, const std::string& cpus,
                           int BenchReal::*port, const std::string& sql = "", bool noQueue = false)
{
    namespace fs = std::filesystem;
    srand((unsigned)getpid() ^ (unsigned)time(nullptr));
    std::string base = std::string(ORVA_BINARY_DIR) + "/benchtmp";
    fs::create_directories(base);
    std::string templ = base + "/" + name + "-real-XXXXXX";
    if (!mkdtemp(templ.data())) {
        perror("mkdtemp");
        return false;
    }
    r->root = templ;
    r->demo = r->root + "/demo";
    r->data = r->root + "/data";
    fs::create_directories(r->data);
    int BenchReal::*ports[] = {&BenchReal::http, &BenchReal::http2, &BenchReal::mwtp, &BenchReal::mwtp2,
                               &BenchReal::mwtp2s, &BenchReal::webrtc, &BenchReal::smtpd, &BenchReal::sink};
    const char* vars[] = {"ORVA_PORT_HTTP", "ORVA_PORT_HTTP2", "ORVA_PORT_MWTP", "ORVA_PORT_MWTP2",
                          "ORVA_PORT_MWTP2S", "ORVA_PORT_WEBRTC", "ORVA_PORT_SMTPD", "ORVA_PORT_SINK"};
    for (size_t i = 0; i < 8; i++) {
        r->*ports[i] = BenchRealPort(*r);
        setenv(vars[i], std::to_string(r->*ports[i]).c_str(), 1);
    }
    r->shmPrefix = "orvabench_" + name + "_real_" + std::to_string(getpid()) + "_";
    setenv("ORVA_SHM_PREFIX", r->shmPrefix.c_str(), 1);
    setenv("ORVA_APPDATA", r->data.c_str(), 1);
    // The demo's own ODBC files, in its data folder (not the user's).
    unsetenv("ODBCSYSINI");
    unsetenv("ODBCINI");
    if (!sql.empty())
        setenv("BENCH_REAL_SQL", sql.c_str(), 1);
    if (noQueue)
        setenv("BENCH_REAL_NOQUEUE", "1", 1);
    std::string script = ORVA_SOURCE_DIR "/bench/realstage.sh";
    std::string out = r->root + "/stage.out";
    const char* argv[] = {"/bin/bash", script.c_str(), r->demo.c_str(), ORVA_STAGE_DIR, cpus.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    extern char** environ;
    int rc = posix_spawn(&r->pid, argv[0], &fa, nullptr, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        fprintf(stderr, "%s: can't run %s: %s\n", name.c_str(), script.c_str(), strerror(rc));
        r->pid = -1;
        return false;
    }
    // Ctrl-C or a kill of the benchmark must not leave the server running.
    g_benchRealPid = r->pid;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, BenchRealInterrupted);
    // Staging (the data source, a fax page) takes a few seconds; the server's start a few more.
    for (int i = 0; i < 1200; i++) {
        int status;
        if (waitpid(r->pid, &status, WNOHANG) == r->pid) {
            r->pid = -1;
            g_benchRealPid = -1;
            break;
        }
        std::string log = BenchRealLog(*r);
        if (log.find("dialog module started") != std::string::npos && BenchRealListening(r->*port))
            return true;
        usleep(50 * 1000);
    }
    fprintf(stderr, "%s: the staged server did not start; see %s and %s/log/orva.log\n", name.c_str(),
            out.c_str(), r->data.c_str());
    return false;
}

// Resident memory of the server in KiB.
inline long BenchRealRssKb(const BenchReal& r)
{
    std::ifstream f("/proc/" + std::to_string(r.pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return 0;
}

// CPU seconds of the server so far: all its threads, and the helper programs it ran
// and waited for.
inline double BenchRealCpuSeconds(const BenchReal& r)
{
    std::ifstream f("/proc/" + std::to_string(r.pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = stat.rfind(')');
    if (p == std::string::npos)
        return 0;
    std::istringstream s(stat.substr(p + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 17 && s >> field; i++)
        if (i >= 14)  // utime, stime, cutime, cstime
            ticks += strtoull(field.c_str(), nullptr, 10);
    return (double)ticks / (double)sysconf(_SC_CLK_TCK);
}

// Stops the server the orderly way (SIGTERM, as Ctrl-C in scripts/run), after 30 s for
// good, and removes its shared memory and the folder; the folder stays for a look when
// keep or BENCH_KEEP is set, and stderr names it.
inline void BenchRealStop(BenchReal* r, bool keep = false)
{
    keep = keep || getenv("BENCH_KEEP");
    namespace fs = std::filesystem;
    if (r->pid > 0) {
        kill(r->pid, SIGTERM);
        int status;
        bool ended = false;
        for (int i = 0; i < 600 && !ended; i++) {
            ended = waitpid(r->pid, &status, WNOHANG) == r->pid;
            if (!ended)
                usleep(50 * 1000);
        }
        if (!ended) {
            kill(r->pid, SIGKILL);
            waitpid(r->pid, &status, 0);
        }
        r->pid = -1;
        g_benchRealPid = -1;
    }
    std::error_code ec;
    if (!r->shmPrefix.empty())
        for (const auto& e : fs::directory_iterator("/dev/shm", ec))
            if (e.path().filename().string().rfind(r->shmPrefix, 0) == 0)
                fs::remove(e.path(), ec);
    if (keep)
        fprintf(stderr, "kept %s\n", r->root.c_str());
    else if (!r->root.empty())
        fs::remove_all(r->root, ec);
}

// The first value a query on the demo's data source gives ("" when none).
inline std::string BenchRealSql(const BenchReal& r, const std::string& query)
{
    std::string out;
    FILE* p = popen(("sqlite3 '" + r.data + "/orva.db' \"" + query + "\" 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    if (fgets(buf, sizeof buf, p))
        out = buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}
