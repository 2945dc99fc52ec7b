// The server program orva: claims its process-table slot, makes sure it is the only
// server, runs the start-up batch, opens the dialog tables and hands over to
// ServerThread, which runs until one of its stop sequences ends the process.
#include "adsync.h"
#include "crash.h"
#include "dialogmodule.h"
#include "dialogtable.h"
#include "eventlog.h"
#include "web/http_server.h"
#include "log.h"
#include "platform.h"
#include "pop3.h"
#include "process.h"
#include "proctable.h"
#include "profile.h"
#include "serverthread.h"
#include "smtpspool.h"
#include "discovery/ssdp.h"
#include "strutil.h"
#include "sysinfo.h"
#include "thread.h"
#include "trackedlock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

ORVA_VERSION_NOTE(4, 0, 14, 0, 3, 0, 15, 0);

static ServerStartRecord g_start;

// A server already runs: pass the run switch on to it as command 1 or 2 and end.
static void SecondStart(int runSwitch, ProcInfoSlot* running)
{
    ProcInfoStore(&ServerSlot->pid, 0);
    ServerSlot = nullptr;
    if (!running)
        running = ProcInfoGetSlot("/orva");
    if (!running || runSwitch == 0) {
        LogPrintf("error: server instance already running");
    } else if (runSwitch > 0) {
        if (ProcInfoLoad(&running->status) & 1) {
            LogPrintf("dialog restart requested, but already running");
        } else {
            LogPrintf("dialog restart requested");
            ProcInfoStore(&running->command, CmdDialogsStart);
        }
    } else {
        if (ProcInfoLoad(&running->status) & 1) {
            LogPrintf("dialog stop requested");
            ProcInfoStore(&running->command, CmdDialogsStop);
        } else {
            LogPrintf("dialog stop requested, but not running");
        }
    }
    ProcInfoClose();
}

// A crash ends the process; the slot stays for the watchdog, counting the crash.
static void CrashBeforeExit()
{
    ProcInfoSlot* slot = ServerSlot;
    if (slot)
        std::atomic_ref<uint32_t>(slot->crashCount).fetch_add(1);
    ProcInfoClose();
}

// --help, -h or -?: the command line, printed before anything is opened or created.
static bool HelpAsked(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0 || strcmp(a, "-?") == 0) {
            printf("usage: orva [+r | -r]\n"
                   "  +r  start the dialogs with the server (a second start: start them in the\n"
                   "      running server)\n"
                   "  -r  do not start the dialogs (a second start: stop them in the running server)\n"
                   "The profile is orva.obp of the program folder (or of a folder above it, else of\n"
                   "the data folder $ORVA_APPDATA, default /var/lib/orvabox); the log is in its log/ folder.\n");
            return true;
        }
    }
    return false;
}

int main(int argc, char** argv)
{
    if (HelpAsked(argc, argv))
        return 0;
    // Calls run on threads of their own: with two heaps the room ended calls leave is
    // reused by the next calls, and the resident size stays flat over hours of calls.
    PlatformLimitHeapArenas(2);
    PlatformEnvPathsAbsolute();
    // Recordings, prompts and adapter logs hold voices and calling numbers: nothing the
    // server creates is for other users. Shared objects that the service's group must
    // write set their mode explicitly.
    umask(027);
    CrashDumpsPurge(14, 16);
    CrashHandlerInstall();
    static const CrashHooks hooks = {DialogStatusText, CrashBeforeExit};
    CrashHooksSet(&hooks);
    signal(SIGPIPE, SIG_IGN);  // a peer that goes away must not end the server

    g_start.runSwitch = ServerParseRunSwitch(argc, argv);
    g_start.showWindow = 0;

    if (!ProcInfoOpen()) {
        LogSystemError("initialization error:", (uint32_t)errno);
        return 0;
    }
    ServerSlot = ProcInfoGetSlot(nullptr);
    if (!ServerSlot) {
        ProcInfoClose();
        LogPrintf("error: can't initialize process info slot");
        return 0;
    }
    if (ProcInfoCountInstances() > 1) {
        SecondStart(g_start.runSwitch, nullptr);
        return 0;
    }
    // A server of another program folder with the same shared objects would fight this
    // one for every port and table.
    if (ProcInfoSlot* other = ProcInfoFindOther("/orva")) {
        LogPrintf("error: the server %s (pid %u) runs with the same shared objects; this one ends "
                  "(give each installation its own ORVA_SHM_PREFIX)",
                  other->modulePath, (unsigned)ProcInfoLoad(&other->pid));
        SecondStart(g_start.runSwitch, other);
        return 0;
    }
    StrCopy(ServerSlot->profilePath, ProfileGetFileName(), sizeof ServerSlot->profilePath);
    ServerSignalsInstall();
    ServerRestartRequestClear();

    char dir[4096] = "";
    if (ModuleDir(nullptr, dir, sizeof dir) && chdir(dir) != 0)
        LogPrintf("warning: can't change to program folder %s", dir);
    StartupBatchRun((std::string(dir) + "setup.cmd").c_str(), 0);
    DialogListsInit();

    ThreadHandle* thread = ThreadCreate(ServerThread, &g_start, nullptr);
    if (thread) {
        ThreadClose(thread);
        for (;;)
            pause();  // the process ends inside ServerThread
    }

    DialogModuleStop();
    HttpStop();
    AdStop();
    SsdpStop();
    SmtpStop();
    Pop3Stop();
    LogPrintf("-- ORVA server stopped");
    SystemEventReport(EVENTLOG_INFORMATION_TYPE, EVCAT_SERVER, EVMSG_SERVER_STOPPED, "");
    ProcInfoStore(&ServerSlot->pid, 0);
    ProcInfoClose();
    LogFlush();
    return 0;
}
