#include "service.h"

#include "log.h"
#include "procspawn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs systemctl with the arguments; its exit code (-1 when it could not run), its
// output and error text to *out.
static int Systemctl(const std::vector<std::string>& args, std::string* out)
{
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipeFds[2] = {-1, -1};
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    SpawnOptions options = {nullptr, -1, pipeFds[1], pipeFds[1], false};
    pid_t pid = 0;
    int ok = PlatformSpawn(argv, {}, options, &pid);
    int err = errno;
    close(pipeFds[1]);
    char buf[256];
    ssize_t n;
    while (ok && (n = read(pipeFds[0], buf, sizeof buf)) > 0)
        out->append(buf, (size_t)n);
    close(pipeFds[0]);
    if (!ok) {
        *out = strerror(err);
        return -1;
    }
    int status = 0;
    if (PlatformWaitChild(pid, 30000, &status) != 1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first line of a tool's output, for a log line.
static std::string FirstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "systemctl failed" : line;
}

// The service manager is there: systemd runs as the init system (its own test). The
// lines name the step as the service manager's failure always has.
static bool ManagerUp(const char* action)
{
    if (access("/run/systemd/system", F_OK) == 0)
        return true;
    const char* text = "systemd is not running";
    LogPrintf("Service Fehler (OpenSCManager): (%u) %s", (unsigned)ENOENT, text);
    if (action)
        LogPrintf("Service %s Fehler (OpenManager): (%u) %s", action, (unsigned)ENOENT, text);
    return false;
}

// One property of the unit ("" when it cannot be read).
static std::string UnitProperty(const char* name, const char* property)
{
    std::string out;
    if (Systemctl({"show", "-p", property, "--value", name}, &out) != 0)
        return "";
    return out.substr(0, out.find('\n'));
}

// The unit can be opened: its file is known to the service manager.
static bool UnitKnown(const char* name, const char* action)
{
    std::string load = UnitProperty(name, "LoadState");
    if (load == "loaded")
        return true;
    LogPrintf("Service %s Fehler (OpenService): (%u) %s", action, (unsigned)ENOENT,
              load.empty() ? "systemctl failed" : ("unit " + std::string(name) + " " + load).c_str());
    return false;
}

int InstallWatchService(const char* name, const char* displayName)
{
    if (!ManagerUp("Install"))
        return 0;
    std::string out;
    // Installed means registered for the automatic start; doing it twice is an error,
    // as creating an existing service is.
    if (UnitProperty(name, "UnitFileState") == "enabled") {
        LogPrintf("Service Install Fehler (CreateService): (%u) %s", (unsigned)EEXIST,
                  "the service is installed already");
        return 0;
    }
    int rc = Systemctl({"enable", name}, &out);
    if (rc != 0) {
        LogPrintf("Service Install Fehler (CreateService): (%u) %s", (unsigned)rc, FirstLine(out).c_str());
        return 0;
    }
    LogPrintf("service %s (%s) installed", name, displayName);
    return 1;
}

static int Control(const char* name, const char* verb, const char* action, const char* step)
{
    if (!ManagerUp(action) || !UnitKnown(name, action))
        return 0;
    std::string out;
    int rc = Systemctl({verb, name}, &out);
    if (rc != 0)
        LogPrintf("Service %s Fehler (%s): (%u) %s", action, step, (unsigned)rc, FirstLine(out).c_str());
    return 1;
}

int StartWatchService(const char* name)
{
    return Control(name, "start", "Start", "StartService");
}

int StopWatchService(const char* name)
{
    return Control(name, "stop", "Stop", "ControlService");
}

int QueryWatchService(const char* name)
{
    if (!ManagerUp(nullptr))
        return -2;
    std::string out;
    int rc = Systemctl({"show", "-p", "LoadState", "-p", "ActiveState", "-p", "UnitFileState", name}, &out);
    if (rc != 0) {
        LogPrintf("Service Info Fehler: (%u) %s", (unsigned)rc, FirstLine(out).c_str());
        return -2;
    }
    auto value = [&](const std::string& key) {
        size_t at = out.find(key + "=");
        if (at == std::string::npos)
            return std::string();
        at += key.size() + 1;
        return out.substr(at, out.find('\n', at) - at);
    };
    if (value("LoadState") != "loaded")
        return -1;
    if (value("ActiveState") == "active" || value("ActiveState") == "reloading")
        return 1;
    return value("UnitFileState") == "enabled" ? 0 : -1;
}

bool WatchSystemShuttingDown()
{
    if (access("/run/systemd/system", F_OK) != 0)
        return false;
    std::string state;
    Systemctl({"is-system-running"}, &state);
    return state.rfind("stopping", 0) == 0;
}
