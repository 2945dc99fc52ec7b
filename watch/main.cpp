// The watchdog program orvawatch. Without an argument it runs the watchdog in the
// foreground until SIGTERM or SIGINT (so systemd, a container or a test runs it as
// it is); with a switch it steers the installed service through systemctl and ends.
#include "log.h"
#include "platform.h"
#include "procspawn.h"
#include "process.h"
#include "watch.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

ORVA_VERSION_NOTE(4, 0, 14, 0, 3, 0, 15, 0);

#define WATCH_SERVICE_NAME "orvawatch.service"

// Runs systemctl with the arguments; its output goes to out when given.
static int Systemctl(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipeFds[2] = {-1, -1};
    if (out && pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    SpawnOptions options = {nullptr, -1, out ? pipeFds[1] : -1, -1, false};
    pid_t pid = 0;
    int ok = PlatformSpawn(argv, {}, options, &pid);
    if (out) {
        close(pipeFds[1]);
        char buf[256];
        ssize_t n;
        if (ok)
            while ((n = read(pipeFds[0], buf, sizeof buf)) > 0)
                out->append(buf, (size_t)n);
        close(pipeFds[0]);
    }
    if (!ok)
        return -1;
    int status = 0;
    if (PlatformWaitChild(pid, 30000, &status) != 1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int ServiceControl(const char* verb, const char* failText)
{
    int rc = Systemctl({verb, WATCH_SERVICE_NAME});
    if (rc != 0) {
        LogPrintf("%s: (%d) %s", failText, rc, rc < 0 ? strerror(errno) : "systemctl failed");
        return 0;
    }
    return 1;
}

// True while the system goes down: then the state file stays for the next start.
static bool SystemShuttingDown()
{
    if (access("/run/systemd/system", F_OK) != 0)
        return false;
    std::string state;
    Systemctl({"is-system-running"}, &state);
    return state.rfind("stopping", 0) == 0;
}

static int RunForeground()
{
    // Block the stop signals before any thread starts, then wait for one here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    if (!WatchStart())
        return 1;
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    bool shutdown = sig == SIGTERM && SystemShuttingDown();
    WatchStop();
    if (shutdown) {
        LogPrintf("SERVICE_CONTROL_SHUTDOWN");
    } else {
        WatchStateDelete();
        LogPrintf("SERVICE_CONTROL_STOP");
    }
    return 0;
}

int main(int argc, char** argv)
{
    umask(027);
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
        return RunForeground();
    const char* a = argv[1];
    char c = (a[0] == '-' || a[0] == '/') ? (char)tolower((unsigned char)a[1]) : 0;
    switch (c) {
    case 'e':
        return ServiceControl("stop", "Service Stop Fehler (ControlService)") ? 0 : 1;
    case 'i':
    case 'f':
        if (!ServiceControl("enable", "Service Install Fehler (CreateService)"))
            return 1;
        return ServiceControl("start", "Service Start Fehler (StartService)") ? 0 : 1;
    case 's':
        return ServiceControl("start", "Service Start Fehler (StartService)") ? 0 : 1;
    default:
        return 0;  // other arguments do nothing
    }
}
