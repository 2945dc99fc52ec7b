#include "testenv.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ctime>
#include <random>
#include <sstream>
#include <thread>

#include "log.h"
#include "platform.h"
#include "portclaim.h"
#include "profile.h"

namespace testenv {

namespace {

// The program's place in the run, set up once before anything else of this file.
struct RunState {
    pid_t owner = 0;       // the test program whose folder and prefix this process uses
    std::string root;      // its folder, without a final '/'
    bool cleanup = false;  // this process made the folder and removes it at exit
    bool failed = false;   // a test failed: the folder stays for a look
};

RunState& State();

// Where the build's tests claim their ports (portclaim.h).
std::string PortClaimFolder()
{
    return std::string(ORVA_TEST_TMP_DEFAULT) + "/ports";
}

// Notes a failed test, so the exit keeps the files for a look.
class FailureWatch : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override
    {
        if (!unit.Passed())
            State().failed = true;
    }
};

void RemoveOwnShm(const std::string& prefix)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
        std::string name = e.path().filename().string();
        // Named semaphores live as "sem.<name>".
        if (name.rfind(prefix, 0) == 0 || name.rfind("sem." + prefix, 0) == 0)
            std::filesystem::remove(e.path(), ec);
    }
}

void AtExit()
{
    RunState& s = State();
    // A forked child runs the parent's exit handlers too: only the maker cleans up.
    if (!s.cleanup || getpid() != s.owner)
        return;
    RemoveOwnShm(ORVA_TEST_SHM_STEM + std::to_string(s.owner) + "_");
    if (s.failed) {
        fprintf(stderr, "test files kept in %s\n", s.root.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(s.root, ec);
}

void SetFolderVar(const char* name, const std::string& dir)
{
    PlatformMakeFolders(dir, 0700);
    setenv(name, (dir + "/").c_str(), 1);
}

RunState& State()
{
    static RunState* state = [] {
        auto* s = new RunState;
        const char* owner = getenv("ORVA_TEST_OWNER");
        const char* base = getenv("ORVA_TEST_TMP");
        if (owner && *owner && base && *base) {
            // Started by a test program: its places and prefix hold, it cleans up.
            s->owner = (pid_t)atoi(owner);
            s->root = base;
            return s;
        }
        s->owner = getpid();
        std::string top = base && *base ? base : ORVA_TEST_TMP_DEFAULT;
        PlatformMakeFolders(top, 0700);
        std::string made = MakeTempDirIn(top, "p" + std::to_string(s->owner) + "-");
        if (made.empty()) {
            fprintf(stderr, "can't make a test folder in %s\n", top.c_str());
            abort();
        }
        made.pop_back();
        s->root = made;
        s->cleanup = true;
        // Set before main, so that UseFolders, UsePrivateShm and the fixtures later only
        // change variables that exist: that swaps a value, while adding a variable may
        // move the environment under another thread of the test reading it.
        setenv("ORVA_TEST_OWNER", std::to_string(s->owner).c_str(), 1);
        setenv("ORVA_TEST_TMP", made.c_str(), 1);
        SetFolderVar("ORVA_APPDATA", made + "/data");
        SetFolderVar("TMPDIR", made + "/tmp");
        SetFolderVar("XDG_DATA_HOME", made + "/user");
        SetFolderVar("XDG_CONFIG_HOME", made + "/config");
        setenv("ORVA_SHM_PREFIX", (ORVA_TEST_SHM_STEM + std::to_string(s->owner) + "_").c_str(), 1);
        // Where the tests claim their ports, for the peers a test starts (testports.py).
        setenv("ORVA_TEST_PORTS", PortClaimFolder().c_str(), 1);
        // A server a test starts announces itself on loopback only, never on the
        // machine's networks.
        setenv("ORVA_SSDP_LOOPBACK", "1", 0);
        ::testing::UnitTest::GetInstance()->listeners().Append(new FailureWatch);
        atexit(AtExit);
        return s;
    }();
    return *state;
}

// libcapi20 (which some tests link for its message codec) makes these at load time
// under fixed names and never removes them.
const char* const kCapiObjects[] = {"/dev/shm/CAPI20_shared_memory.v01000010",
                                    "/dev/shm/sem.CAPI20_shared_sem.v01000010"};
bool g_capiObjectsBefore[2];
pid_t g_capiNoter;

// Runs before any library's constructor, so it sees whether libcapi20's objects were
// there before this program loaded it.
void NoteCapiObjects(int, char**, char**)
{
    for (int i = 0; i < 2; ++i)
        g_capiObjectsBefore[i] = access(kCapiObjects[i], F_OK) == 0;
}
__attribute__((section(".preinit_array"), used)) void (*const g_noteCapi)(int, char**, char**) = NoteCapiObjects;

// Removes the objects this program's libcapi20 made.
void RemoveCapiObjects()
{
    if (getpid() != g_capiNoter || !dlopen("libcapi20.so.3", RTLD_LAZY | RTLD_NOLOAD))
        return;
    for (int i = 0; i < 2; ++i)
        if (!g_capiObjectsBefore[i])
            unlink(kCapiObjects[i]);
}

// Before the first test and before anything reads the environment.
[[maybe_unused]] const int g_started = (State(), g_capiNoter = getpid(), atexit(RemoveCapiObjects), 0);

}  // namespace

std::string TempRoot()
{
    std::string root = State().root;
    PlatformMakeFolders(root, 0700);
    return root;
}

std::string MakeTempDirIn(const std::string& base, const std::string& prefix)
{
    std::string tmpl = base + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) + "/" : std::string();
}

std::string MakeTempDir(const std::string& prefix)
{
    return MakeTempDirIn(TempRoot(), prefix);
}

bool RemoveTree(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return !ec;
}

void UseFolders(const std::string& appData, const std::string& tmp, const std::string& userData)
{
    setenv("ORVA_APPDATA", appData.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    if (!userData.empty())
        setenv("XDG_DATA_HOME", userData.c_str(), 1);
    PlatformMakeFolders(tmp, 0700);
}

std::string ShmPrefix(const std::string& tag)
{
    pid_t owner = State().owner;
    std::string prefix = ORVA_TEST_SHM_STEM + std::to_string(owner) + "_" + tag + "_";
    if (getpid() != owner)
        prefix += std::to_string(getpid()) + "_";
    return prefix;
}

void UsePrivateShm(const std::string& tag)
{
    setenv("ORVA_SHM_PREFIX", ShmPrefix(tag).c_str(), 1);
}

const std::string& ProgramFolder(const std::string& prefix)
{
    static const std::string folder = [&] {
        std::string dir = MakeTempDir(prefix);
        if (dir.empty())
            abort();
        UseFolders(dir, dir);
        UsePrivateShm("t");
        ProfileSetFileName((dir + "orva.obp").c_str());
        return dir;
    }();
    return folder;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)data.data(), (std::streamsize)data.size());
}

std::string Shell(const std::string& command, int* rc)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (rc)
            *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (rc)
        *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

int ShellStatus(const std::string& command)
{
    int r = system(command.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

double ProcessCpuMsOver(int ms)
{
    timespec a, b;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    return (double)(b.tv_sec - a.tv_sec) * 1e3 + (double)(b.tv_nsec - a.tv_nsec) / 1e6;
}

std::string RecvLine(int fd, std::string& pending, int ms)
{
    for (;;) {
        size_t e = pending.find("\r\n");
        if (e != std::string::npos) {
            std::string line = pending.substr(0, e);
            pending.erase(0, e + 2);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return "<timeout>";
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return "<closed>";
        pending.append(buf, (size_t)n);
    }
}

bool Eventually(const std::function<bool()>& check, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (check())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ExitsWhileAnotherThreadOpens(const std::string& victim, const std::function<void()>& start,
                                  const std::function<void()>& writeLine)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        start();
        std::atomic<int> lines{0}, opens{0};
        std::thread([&] {
            for (;;) {
                writeLine();
                lines++;
            }
        }).detach();
        std::thread([&] {
            for (;;) {
                int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                usleep(20);
                if (fd >= 0)
                    close(fd);
                opens++;
            }
        }).detach();
        // Both threads are under way before the exit begins.
        while (lines < 100 || opens < 100)
            usleep(1000);
        exit(0);
    }
    int status = 0;
    bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kPatienceMs);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return ended;
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

std::string LogPath()
{
    char path[4096];
    LogFilePath(path, sizeof path, nullptr);
    return path;
}

std::string LogText()
{
    return ReadFile(LogPath());
}

// Ports for servers and peers: outside the system's range for outgoing connections and
// claimed among the build's tests (portclaim.h says why).
int FreePort()
{
    int port = portclaim::Take(PortClaimFolder(), State().owner, 32767);
    return port ? port : portclaim::Take(PortClaimFolder(), State().owner, 65535);
}

int LowFreePort()
{
    return portclaim::Take(PortClaimFolder(), State().owner, 32767);
}

namespace {

std::string Lower(std::string s)
{
    for (char& c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

std::string WithTestPorts(const std::string& profileText)
{
    static const char* const kListeners[][2] = {{"mwtp", "port"},   {"mwtp", "sslport"},  {"mwtp2", "port"},
                                                {"mwtp2", "sslport"}, {"webrtc", "port"}, {"smtpd", "port"},
                                                {"smtpd", "sslport"}};
    std::vector<std::string> lines;
    std::istringstream in(profileText);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string tail;
    for (const auto& want : kListeners) {
        // The key's first section of that name is the one read; an empty value counts
        // as none.
        int header = -1, key = -1;
        bool set = false;
        std::string section;
        for (int i = 0; i < (int)lines.size() && !set && key < 0; i++) {
            std::string t = Trim(lines[(size_t)i]);
            if (!t.empty() && t[0] == '[' && t.back() == ']') {
                if (header >= 0)
                    break;  // past the section
                section = Lower(Trim(t.substr(1, t.size() - 2)));
                if (section == want[0])
                    header = i;
                continue;
            }
            size_t eq = t.find('=');
            if (header >= 0 && eq != std::string::npos && Lower(Trim(t.substr(0, eq))) == want[1]) {
                set = !Trim(t.substr(eq + 1)).empty();
                key = i;
            }
        }
        if (set)
            continue;
        std::string entry = std::string(want[1]) + "=" + std::to_string(FreePort());
        if (key >= 0)
            lines[(size_t)key] = entry;
        else if (header >= 0)
            lines.insert(lines.begin() + header + 1, entry);
        else {
            lines.push_back("[" + std::string(want[0]) + "]");
            lines.push_back(entry);
        }
    }
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

void FillTestPorts(const std::string& profilePath)
{
    if (access(profilePath.c_str(), F_OK) != 0)
        return;
    WriteFile(profilePath, WithTestPorts(ReadFile(profilePath)));
}

int ConnectLoopback(int port, bool v6)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons((uint16_t)port);
        rc = connect(fd, (sockaddr*)&a, sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        rc = connect(fd, (sockaddr*)&a, sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace testenv
