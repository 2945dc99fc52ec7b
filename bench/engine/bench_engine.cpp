// bench_engine: the real orva in a temporary program folder with the simulated line
// and the scripted test plug-in. For 1, 64 and 256 simultaneous calls it measures
// the time from offering a call to the plug-in's Start (the plug-in stamps the
// monotonic clock) and from the far end's hang-up to the slot's release (seen in
// the shared dialog table, as the console sees it), and the server's CPU time per
// call. Prints its figures; never fails a build or a test run.
#include "dialogshared.h"
#include "proctable.h"
#include "shm.h"

#include "../benchports.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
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

// Nanoseconds on the monotonic clock, so an offer time here can be subtracted from a Start time
// the plug-in writes to the marks file.
int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void SleepUs(int us)
{
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Sorts a copy and takes the middle value, or the mean of the two middle values: {3,1,2} gives
    // 2, {4,1,3,2} gives 2.5, and an empty list gives 0.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// CPU time of a process in seconds (user + system).
double CpuSeconds(pid_t pid)
{
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    // Searches for the last ')' because the command name in parentheses may itself contain spaces
    // or parentheses. The text two characters after it begins at field 3 of the stat line.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream s(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counts fields from 3 and keeps fields 14 and 15, user and system time in clock ticks;
    // parsing stops early if the line is short.
    for (int i = 3; i <= 15 && s >> field; ++i) {
        if (i == 14)
            utime = strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = strtoull(field.c_str(), nullptr, 10);
    }
    // Converts ticks to seconds: 250 ticks at 100 ticks a second gives 2.5 s.
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// One line out, one line back on simaudio's control socket.
struct Control {
    int fd = -1;
    // Holds bytes received after a newline, so the next Ask returns an already buffered reply
    // before reading again.
    std::string pending;
    bool Open(const std::string& path)
    {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The path and its terminator must fit in sun_path; otherwise Open fails before creating a
        // socket.
        if (path.size() >= sizeof addr.sun_path)
            return false;
        strcpy(addr.sun_path, path.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd >= 0 && connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0;
    }
    std::string Ask(const std::string& line)
    {
        std::string out = line + "\n";
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. A short
        // send gives "", which Round turns into handle -1.
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size())
            return "";
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string reply = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return reply;
            }
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return "";
            pending.append(buf, (size_t)n);
        }
    }
};

struct Bench {
    std::string root, prog, data, marks, sock, log;
    pid_t pid = -1;
    Control ctl;
    ShmObject table;
    // Points into the mapping held by table and is valid only until Teardown closes it.
    const SharedDialogRecord* rows = nullptr;

    bool Setup()
    {
        const char* tmp = getenv("ORVA_TEST_TMP");
        // An ORVA_TEST_TMP set to an empty string is treated as unset.
        std::string parent = tmp && *tmp ? tmp : fs::temp_directory_path().string();
        fs::create_directories(parent);
        std::string templ = parent + "/bench_engine_XXXXXX";
        // mkdtemp rewrites the XXXXXX in templ's own buffer, so root receives the created name.
        if (!mkdtemp(templ.data()))
            return false;
        root = templ;
        prog = root + "/prog";
        data = root + "/data";
        marks = root + "/marks";
        sock = root + "/sim.sock";
        log = data + "/log/orva.log";
        fs::copy(ORVA_STAGE_DIR, prog, fs::copy_options::recursive);
        fs::remove(prog + "/setup.cmd");
        fs::remove(prog + "/espeak.oba");  // prompts are not measured here
        fs::copy_file(std::string(ORVA_BINARY_DIR) + "/server-e2e/testdlg.obd", prog + "/testdlg.obd");
        fs::create_directories(data);
        std::ofstream(root + "/script.txt") << "mark " << marks << "\nwaitabort\n";
        std::ofstream(prog + "/orva.obp")
            << "[main]\n[audio]\ndll=" << prog << "/simaudio.oba\n[simaudio]\ncontrol_socket="
            << sock << "\nring_first_ms=1\nring_repeat_ms=100\nconnections=600\n"
            << "[script00]\nname=E2E Test Dialog\nflags=" << (DLGF_ACTIVE | DLGF_INCOMING | DLGF_SPEECH)
            << "\nstartTime=0\nendTime=1440\nweekDayMask=127\nresource=" << root << "/script.txt\n"
            << BenchListenerPorts();
        // The pid in the prefix keeps this run's shared-memory names apart from those of other
        // runs.
        std::string prefix = "orvabench_" + std::to_string(getpid()) + "_";
        setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
        setenv("ORVA_APPDATA", data.c_str(), 1);
        // These are set before posix_spawn, which passes environ, so the server inherits all
        // three.
        setenv("ORVA_SERVER_LOOP_MS", "50", 1);

        std::string exe = prog + "/orva";
        char* argv[] = {exe.data(), (char*)"+r", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return false;
        // Polls up to 1500 times at 10 ms, about 15 s, for the server to log that its dialog
        // module started.
        for (int i = 0; i < 1500; ++i) {
            if (ReadAll(log).find("dialog module started") != std::string::npos)
                break;
            SleepUs(10000);
        }
        if (ReadAll(log).find("dialog module started") == std::string::npos)
            return false;
        if (!ctl.Open(sock))
            return false;
        // Opened only after the server is up, sized for DIALOG_SLOTS records.
        if (!ShmOpen(&table, "Global\\" DIALOG_TABLE_SHM_NAME,
                     sizeof(SharedDialogRecord) * DIALOG_SLOTS))
            return false;
        rows = (const SharedDialogRecord*)table.base;
        return true;
    }

    // The acquire load pairs with the server's writes; a nonzero state marks a busy slot.
    uint32_t State(int slot) { return __atomic_load_n(&rows[slot].state, __ATOMIC_ACQUIRE); }

    // Finds the busy slot whose first connection carries this handle; returns -1 while none does.
    int SlotOf(int handle)
    {
        for (int s = 0; s < DIALOG_SLOTS; ++s)
            if (State(s) && __atomic_load_n(&rows[s].connections[0].handle, __ATOMIC_RELAXED) == handle)
                return s;
        return -1;
    }

    int Busy()
    {
        int n = 0;
        for (int s = 0; s < DIALOG_SLOTS; ++s)
            n += State(s) != 0;
        return n;
    }

    void Round(int calls, int round)
    {
        fs::remove(marks);
        double cpu0 = CpuSeconds(pid);
        std::vector<int64_t> offered(calls);
        std::vector<int> handle(calls);
        for (int i = 0; i < calls; ++i) {
            char cmd[64];
            // The call number is the round followed by i in four digits: round 2 and i 37 give
            // "call 20037 100".
            snprintf(cmd, sizeof cmd, "call %d%04d 100", round, i);
            offered[i] = NowNs();
            std::string r = ctl.Ask(cmd);
            // A reply such as "ok 17" yields handle 17; any other reply yields -1.
            handle[i] = r.compare(0, 3, "ok ") == 0 ? atoi(r.c_str() + 3) : -1;
        }
        // Every plug-in marks its Start.
        std::map<int, int64_t> started;
        // Rereads the whole marks file every 5 ms for at most 60 s. Duplicate lines for the same
        // call simply overwrite its entry in the map.
        for (int waited = 0; waited < 60000 && (int)started.size() < calls; waited += 5) {
            SleepUs(5000);
            std::istringstream s(ReadAll(marks));
            std::string who;
            long long ns;
            while (s >> who >> ns)
                started[atoi(who.c_str() + std::to_string(round).size())] = ns;
        }
        std::vector<double> ringToStart;
        for (int i = 0; i < calls; ++i)
            if (started.count(i))
                ringToStart.push_back((double)(started[i] - offered[i]) / 1e6);

        std::vector<int> slot(calls, -1);
        // Retries for up to 5 s. A slot found once is kept; calls whose slot stays -1 are skipped
        // when release is measured.
        for (int waited = 0; waited < 5000; waited += 5) {
            bool all = true;
            for (int i = 0; i < calls; ++i)
                if (slot[i] < 0 && (slot[i] = SlotOf(handle[i])) < 0)
                    all = false;
            if (all)
                break;
            SleepUs(5000);
        }
        std::vector<int64_t> hung(calls);
        for (int i = 0; i < calls; ++i) {
            // Each call's hang-up time is taken just before its own request, so a call is not
            // charged for the hang-ups sent before it.
            hung[i] = NowNs();
            ctl.Ask("hangup " + std::to_string(handle[i]));
        }
        std::vector<double> release;
        std::vector<bool> done(calls, false);
        int left = calls;
        // Polls every 200 µs until all slots are free or 30 s pass; calls still busy then are
        // missing from the release count.
        for (int64_t end = NowNs() + 30000000000LL; left > 0 && NowNs() < end;) {
            for (int i = 0; i < calls; ++i) {
                if (done[i] || slot[i] < 0)
                    continue;
                if (State(slot[i]) == 0) {
                    release.push_back((double)(NowNs() - hung[i]) / 1e6);
                    done[i] = true;
                    --left;
                }
            }
            SleepUs(200);
        }
        // Covers the whole round, waits included, and is divided per call when printed.
        double cpu = CpuSeconds(pid) - cpu0;
        printf("%3d simultaneous calls: ring -> Start median %7.2f ms (%zu/%d started), "
               "hang-up -> slot free median %7.2f ms (%zu freed), server CPU %.2f ms per call\n",
               calls, Median(ringToStart), ringToStart.size(), calls, Median(release),
               release.size(), cpu * 1000.0 / calls);
        fflush(stdout);
        // Waits up to about 5 s for every slot to clear, so the next round starts with an empty
        // table.
        for (int waited = 0; waited < 5000 && Busy() > 0; waited += 10)
            SleepUs(10000);
        SleepUs(300000);  // the line's clearing of the last calls
    }

    void Teardown()
    {
        // Asks the server to stop through its process-info slot; this is skipped if the table
        // could not be opened.
        if (pid > 0 && ProcInfoOpen() == 1) {
            ProcInfoSlot* s = ProcInfoGetSlot("/orva");
            if (s)
                ProcInfoStore(&s->command, CmdServerStop);
        }
        int status = 0;
        // Allows the server up to 10 s to exit on its own before sending SIGKILL.
        for (int i = 0; pid > 0 && i < 1000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            SleepUs(10000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (table.base)
            ShmClose(&table);
        ProcInfoClose();
        // Unlinks the shared objects so that no mapping outlives the run.
        for (const char* n : {"Global\\" DIALOG_TABLE_SHM_NAME, "Global\\" DIALOG_RULES_SHM_NAME,
                              PROCINFO_TABLE_NAME, PROCINFO_MUTEX_NAME, PROCINFO_EVENT_NAME})
            ShmUnlink(n);
        std::error_code ec;
        // The error_code overload stops a failed removal from throwing during cleanup.
        fs::remove_all(root, ec);
    }
};

}  // namespace

int main()
{
    Bench b;
    // A failed start is reported and main still returns 0; Teardown also cleans up a partial
    // setup.
    if (!b.Setup()) {
        printf("bench_engine: the server did not start (%s)\n", b.root.c_str());
        b.Teardown();
        return 0;
    }
    printf("bench_engine: orva with simaudio.oba and testdlg.obd; the simulated line connects\n"
           "50 ms after the ring is answered, the plug-in looks at abort every 20 ms\n");
    int round = 1;
    // Rounds are numbered 1 to 3, so the call numbers of one round never collide with those of
    // another.
    for (int calls : {1, 64, 256})
        b.Round(calls, round++);
    b.Teardown();
    return 0;
}
