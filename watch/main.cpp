// The watchdog program orvawatch. Without an argument it is the watchdog service: under
// systemd, or started by hand where there is no display (a container, a test), it runs
// in the foreground until SIGTERM or SIGINT; started by hand at a desktop it shows the
// control window instead. With a switch it steers the installed service and ends.
#include "log.h"
#include "platform.h"
#include "process.h"
#include "service.h"
#include "watch.h"
#ifdef ORVAWATCH_WINDOW
#include "controlwindow.h"
#endif

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sys/stat.h>

ORVA_VERSION_NOTE(4, 0, 14, 0, 3, 0, 15, 0);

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
    bool shutdown = sig == SIGTERM && WatchSystemShuttingDown();
    WatchStop();
    if (shutdown) {
        LogPrintf("SERVICE_CONTROL_SHUTDOWN");
    } else {
        WatchStateDelete();
        LogPrintf("SERVICE_CONTROL_STOP");
    }
    return 0;
}

// Started by systemd as a service (it names every invocation of a unit).
[[maybe_unused]] static bool StartedByServiceManager()
{
    const char* id = getenv("INVOCATION_ID");
    return id && *id;
}

int main(int argc, char** argv)
{
    PlatformEnvPathsAbsolute();
    umask(027);
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
#ifdef ORVAWATCH_WINDOW
        if (!StartedByServiceManager()) {
            int rc = WatchControlRun(&argc, &argv);
            if (rc >= 0)
                return rc;
            // No display: the watchdog itself.
        }
#endif
        return RunForeground();
    }
    const char* a = argv[1];
    char c = (a[0] == '-' || a[0] == '/') ? (char)tolower((unsigned char)a[1]) : 0;
    switch (c) {
    case 'e':
        return StopWatchService(WATCH_SERVICE_NAME) ? 0 : 1;
    case 'i':
    case 'f':
        if (!InstallWatchService(WATCH_SERVICE_NAME, WATCH_DISPLAY_NAME))
            return 1;
        return StartWatchService(WATCH_SERVICE_NAME) ? 0 : 1;
    case 's':
        return StartWatchService(WATCH_SERVICE_NAME) ? 0 : 1;
    default:
        return 0;  // other arguments do nothing
    }
}
