/*
 * Builds a temporary installation for server tests. Create copies the stage, writes orva.obp and
 * sets this process's environment; Start spawns orva, which inherits that environment. LogText,
 * WaitLog and LogLine read data/log/orva.log. Destroy unlinks the process-table objects and every
 * /dev/shm entry with the run's prefix, then removes the folder. WaitExit and WaitFor are polling
 * helpers with a 10 ms step.
 */
#include "helper_server.h"
#include "testenv.h"

#include "proctable.h"
#include "shm.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;

static void SleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ServerFolder::Create(const std::string& profileText)
{
    // The counter makes each Create in this process get its own prefix: "srv0", then "srv1", and
    // so on.
    static std::atomic<int> counter{0};
    const char* base = getenv("ORVA_TEST_TMP");
    std::string parent = base && *base ? base : fs::temp_directory_path().string();
    fs::create_directories(parent);
    std::string templ = parent + "/server_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    // A failed ASSERT returns from Create at once, leaving root and the environment as they were.
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
    root = buf.data();
    program = root + "/prog";
    data = root + "/data";
    fs::create_directories(data);
    // The staged folder as an installation would have it.
    fs::copy(ORVA_STAGE_DIR, program, fs::copy_options::recursive);
    ASSERT_TRUE(fs::exists(program + "/orva")) << "orva not staged";
    std::ofstream(program + "/orva.obp") << testenv::WithTestPorts(profileText.empty() ? "[main]\n" : profileText);
    fs::remove(program + "/setup.cmd");

    prefix = testenv::ShmPrefix("srv" + std::to_string(counter++));
    // These settings reach only processes spawned afterwards, and this process's own shared-memory
    // names.
    setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
    setenv("ORVA_APPDATA", data.c_str(), 1);
    setenv("ORVA_SERVER_LOOP_MS", "50", 1);
    setenv("ORVA_SERVER_RETRY_STEPS", "5", 1);
}

void ServerFolder::Destroy()
{
    // The table is closed in this process before its names are unlinked.
    ProcInfoClose();
    ShmUnlink(PROCINFO_TABLE_NAME);
    ShmUnlink(PROCINFO_MUTEX_NAME);
    ShmUnlink(PROCINFO_EVENT_NAME);
    std::error_code ec;
    // The engine's tables and their companions carry the same prefix.
    if (!prefix.empty())
        for (const auto& e : fs::directory_iterator("/dev/shm", ec))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                fs::remove(e.path(), ec);
    if (!root.empty())
        fs::remove_all(root, ec);
}

pid_t ServerFolder::Start(const std::vector<std::string>& args) const
{
    // Every listener the server may open gets a test port the profile does not set.
    testenv::FillTestPorts(fs::exists(program + "/orva.obp") ? program + "/orva.obp" : data + "/orva.obp");
    std::string exe = program + "/orva";
    std::vector<char*> argv;
    argv.push_back((char*)exe.c_str());
    for (const std::string& a : args)
        argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The server echoes its log; keep the test output readable.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int ServerFolder::Run(const std::vector<std::string>& args, unsigned ms) const
{
    pid_t pid = Start(args);
    if (pid < 0)
        return -1;
    int rc = WaitExit(pid, ms);
    // On timeout the child is killed and reaped, but -1 is still returned.
    if (rc < 0) {
        kill(pid, SIGKILL);
        WaitExit(pid, 2000);
    }
    return rc;
}

std::string ServerFolder::LogText() const
{
    std::ifstream f(data + "/log/orva.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int ServerFolder::LogLineCount() const
{
    std::istringstream s(LogText());
    std::string line;
    int n = 0;
    while (std::getline(s, line))
        ++n;
    return n;
}

bool ServerFolder::WaitLog(const std::string& text, unsigned ms) const
{
    for (unsigned waited = 0;; waited += 20) {
        if (LogText().find(text) != std::string::npos)
            return true;
        if (waited >= ms)
            return false;
        SleepMs(20);
    }
}

int ServerFolder::LogLine(const std::string& text, int from) const
{
    std::istringstream s(LogText());
    std::string line;
    for (int i = 0; std::getline(s, line); ++i) {
        // The message is the text after the first "] ", and it must equal text exactly; lines are
        // counted from 0.
        size_t m = line.find("] ");
        if (i >= from && m != std::string::npos && line.compare(m + 2, std::string::npos, text) == 0)
            return i;
    }
    return -1;
}

int WaitExit(pid_t pid, unsigned ms)
{
    for (unsigned waited = 0;; waited += 10) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // r < 0, for example when pid is not a child of this process, ends the wait at once.
        if (r < 0 || waited >= ms)
            return -1;
        SleepMs(10);
    }
}

bool WaitFor(bool (*pred)(void*), void* arg, unsigned ms)
{
    for (unsigned waited = 0;; waited += 10) {
        if (pred(arg))
            return true;
        if (waited >= ms)
            return false;
        SleepMs(10);
    }
}
