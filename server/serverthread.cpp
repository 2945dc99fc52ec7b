#include "serverthread.h"

#include "adsync.h"
#include "binlog.h"
#include "dialogmodule.h"
#include "dialogrules.h"
#include "dialogtable.h"
#include "eventlog.h"
#include "net/firewall.h"
#include "web/http_server.h"
#include "web/httpsys_server.h"
#include "log.h"
#include "mwtp/mwtp_util.h"
#include "odbc.h"
#include "pop3.h"
#include "platform.h"
#include "proctable.h"
#include "profile.h"
#include "smtpspool.h"
#include "discovery/sntp.h"
#include "discovery/ssdp.h"
#include "sysinfo.h"
#include "timevalue.h"
#include "trackedlock.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

// Product and engine (file) versions shown in the banner.
static const int ProductVersion[3] = {3, 0, 15};
static const int EngineVersion[3] = {4, 0, 14};

static const TimeValue ReleaseSeconds = 300;  // how often free heap memory is given back
static unsigned g_loopMs = 0;      // 0: not yet read from the environment
static unsigned g_retrySteps = 0;

static unsigned EnvNumber(const char* name, unsigned fallback)
{
    const char* v = getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    return (end && *end == 0 && n > 0 && n < 3600000) ? (unsigned)n : fallback;
}

static unsigned LoopMs()
{
    if (!g_loopMs)
        g_loopMs = EnvNumber("ORVA_SERVER_LOOP_MS", 900);
    return g_loopMs;
}

static unsigned RetrySteps()
{
    if (!g_retrySteps)
        g_retrySteps = EnvNumber("ORVA_SERVER_RETRY_STEPS", 600);
    return g_retrySteps;
}

void ServerSetTiming(unsigned loopMs, unsigned retrySteps)
{
    if (loopMs)
        g_loopMs = loopMs;
    if (retrySteps)
        g_retrySteps = retrySteps;
}

static void SleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int ServerParseRunSwitch(int argc, const char* const* argv)
{
    int run = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!a || (a[0] != '+' && a[0] != '-'))
            continue;  // e.g. the profile path the watchdog appends
        if (a[1] == 'r')
            run = a[0] == '+' ? 1 : -1;
        else
            LogPrintf("unknown command switch '%s'", a);
    }
    return run;
}

char* VersionText(char* buf, size_t size)
{
    if (!buf || !size)
        return buf;
    snprintf(buf, size, "Version: %d.%d.%d (Engine %d.%d.%d)", ProductVersion[0], ProductVersion[1],
             ProductVersion[2], EngineVersion[0], EngineVersion[1], EngineVersion[2]);
    return buf;
}

void LogStartBanner()
{
    char version[128], cpu[128] = "", os[256] = "", user[256] = "";
    LogPrintf("starting server ...");
    VersionText(version, sizeof version);
    LogPrintf("%s", version);
    ProfileLogFileName();
    SysInfoCpu(nullptr, cpu, sizeof cpu);
    SysInfoOs(nullptr, os, sizeof os);
    SysInfoUser(nullptr, user, sizeof user);
    std::string text = std::string("\n") + version + "\n" + cpu + "\n" + os + "\n" + user + "\n";
    SystemEventReport(EVENTLOG_INFORMATION_TYPE, EVCAT_SERVER, EVMSG_SERVER_STARTED, text.c_str());
}

static uint32_t CommandWord()
{
    return ServerSlot ? ProcInfoLoad(&ServerSlot->command) : 0;
}

static void CommandBits(uint32_t bits)
{
    if (ServerSlot)
        ProcInfoOr(&ServerSlot->command, bits);
}

static int StopCommandPending()
{
    uint32_t low = CommandWord() & 0xFF;
    return low == CmdServerStop || low == CmdServerRestart;
}

// The one-minute wait between dialog start tries; 0 when a stop command ended it.
static int RetryWait()
{
    unsigned steps = RetrySteps();
    for (unsigned i = 0; i < steps; ++i) {
        if (StopCommandPending())
            return 0;
        SleepMs(100);
    }
    return !StopCommandPending();
}

static void StartDialogs()
{
    LogPrintf("starting dialogs ...");
    if (DialogRuleCount() == 0) {
        LogPrintf("error: no dialog rules defined");
        return;
    }
    for (int tries = 3; tries > 0; --tries) {
        DialogModuleStart();
        if (DialogModuleIsRunning() || tries == 1)
            break;
        LogPrintf("warning: can't start dialogs, retry after 1 minute");
        if (!RetryWait())
            break;
    }
    if (!DialogModuleIsRunning())
        LogPrintf("error: starting dialogs failed");
}

int ServerDailyRestartRule(TimeValue now, TimeValue uptimeBase)
{
    if (!ProcInfoWatchAlive() || TimeHour(now) != 3 || now - uptimeBase <= 82800)
        return 0;
    // With dialogs active the rule is tried again next pass, within this hour or a later day's.
    if (ServerGetValue(StatActiveDialogs) != 0)
        return 0;
    ServerRestartRequestSet();
    return 1;
}

// Command actions: 1 done, 0 failed.
static int ActionDialogsStop()
{
    DialogModuleStop();
    return 1;
}

static int ActionDialogsAccept()
{
    DialogSetAccepting(1);
    return 1;
}

static int ActionDialogsRefuse()
{
    DialogSetAccepting(0);
    return 1;
}

struct ServerCommandAction {
    int code;
    int (*action)();
};

// Tested in this order, each against a fresh read of the command word.
static const ServerCommandAction g_actions[] = {
    {CmdSmtpStart, SmtpStart},
    {CmdSmtpStop, SmtpStop},
    {CmdHttpStart, HttpStart},
    {CmdHttpStop, HttpStop},
    {CmdAdStart, AdStart},
    {CmdAdStop, AdStop},
    {CmdDialogsStart, DialogModuleStart},
    {CmdDialogsStop, ActionDialogsStop},
    {CmdDialogsAccept, ActionDialogsAccept},
    {CmdDialogsRefuse, ActionDialogsRefuse},
};

void ServerCommandsRun()
{
    if (!ServerSlot)
        return;
    for (const ServerCommandAction& a : g_actions) {
        if ((CommandWord() & 0xFF) != (uint32_t)a.code)
            continue;
        // Taken puts 0x80 into the low byte, so the command never matches again.
        CommandBits(CommandTaken);
        int ok = a.action ? a.action() : 0;
        CommandBits(ok ? CommandDone : CommandFailed);
    }
}

void ServerLoopBegin(ServerLoopState* state)
{
    state->uptimeBase = TimeNow();
    state->lastPass = 0;
    state->lastRelease = state->uptimeBase;
}

int ServerLoopPass(ServerLoopState* state)
{
    TimeValue now = TimeNow();
    if (now < state->uptimeBase)
        state->uptimeBase = now;  // the clock was set back
    if (now == state->lastPass)
        return ServerPassContinue;
    if (ServerSlot)
        ProcInfoStore(&ServerSlot->lastAlive, now);
    ServerDailyRestartRule(now, state->uptimeBase);
    ServerSetValue(StatCpuPercent, ProcessCpuPercent());
    // Calls come and go on threads of their own; the room they leave in the allocator's
    // arenas is given back now and then, or the server's memory creeps up over the hours.
    if (now - state->lastRelease >= ReleaseSeconds || now < state->lastRelease) {
        PlatformReleaseFreeMemory();
        state->lastRelease = now;
    }
    uint64_t mem = ProcessMemoryUsage();
    ServerSetValue(StatMemory, mem > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)mem);
    ServerCommandsRun();
    uint32_t low = CommandWord() & 0xFF;
    if (low == CmdServerStop)
        return ServerPassStop;
    if (low == CmdServerRestart)
        return ServerPassKill;
    if (ServerRestartRequestGet())
        return ServerPassRestart;
    state->lastPass = now;
    return ServerPassContinue;
}

static void StopSignal(int)
{
    ProcInfoSlot* slot = ServerSlot;
    if (slot)
        ProcInfoStore(&slot->command, CmdServerStop);
}

void ServerSignalsInstall()
{
    struct sigaction sa = {};
    sa.sa_handler = StopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // The terminal it was started from closing: stop the orderly way as well.
    sigaction(SIGHUP, &sa, nullptr);
}

// Once stopping, the table may be unmapped under a late signal's handler.
static void SignalsIgnore()
{
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
}

// Ends the process without running static destructors while other threads still run.
[[noreturn]] static void ServerExit()
{
    LogFlush();
    _exit(0);
}

void ServerStopPlain()
{
    SignalsIgnore();
    CommandBits(CommandTaken);
    DialogModuleStop();
    HttpStop();
    AdStop();
    SsdpStop();
    SmtpStop();
    Pop3Stop();
    CommandBits(CommandDone);
    if (ServerSlot)
        ProcInfoStore(&ServerSlot->pid, 0);  // freed: the watchdog does not start it again
    ProcInfoClose();
    OdbcDone();
    LogPrintf("-- ORVA server stopped");
    BinLogEvent(BINLOG_SERVER_STOPPED);
    SystemEventReport(EVENTLOG_INFORMATION_TYPE, EVCAT_SERVER, EVMSG_SERVER_STOPPED, "");
    ServerExit();
}

// Leaves status bit 0 telling the watchdog whether to relaunch with "+r". It is set
// after the module has stopped, since the stop itself clears it.
static int StopDialogsKeepState()
{
    int running = DialogModuleIsRunning();
    if (running)
        DialogModuleStop();
    if (ServerSlot) {
        if (running)
            ProcInfoOr(&ServerSlot->status, 1);
        else
            ProcInfoAnd(&ServerSlot->status, ~1u);
    }
    return running;
}

void ServerStopKill()
{
    SignalsIgnore();
    CommandBits(CommandTaken);
    StopDialogsKeepState();
    HttpStop();
    AdStop();
    SsdpStop();
    SmtpStop();
    Pop3Stop();
    CommandBits(CommandDone);
    OdbcDone();
    LogPrintf("-- ORVA server killed");
    BinLogEvent(BINLOG_SERVER_KILLED);
    SystemEventReport(EVENTLOG_INFORMATION_TYPE, EVCAT_SERVER, EVMSG_SERVER_STOPPED, "");
    ServerExit();
}

void ServerStopRestart()
{
    SignalsIgnore();
    int running = StopDialogsKeepState();
    HttpStop();
    AdStop();
    SsdpStop();
    SmtpStop();
    Pop3Stop();
    OdbcDone();
    LogPrintf("-- ORVA server stopped for restart%s", running ? " (active dialogs)" : "");
    BinLogEvent(BINLOG_SERVER_RESTART);
    SystemEventReport(EVENTLOG_INFORMATION_TYPE, EVCAT_SERVER, EVMSG_SERVER_RESTART, "");
    CommandBits(RestartPending);
    ServerExit();
}

uint32_t ServerThread(void* startRecord)
{
    const ServerStartRecord* start = (const ServerStartRecord*)startRecord;
    LogStartBanner();
    SmtpStart();
    FirewallProgramStart(PlatformProgramPath().c_str());
    AdStart();
    SsdpStart(SSDP_ANNOUNCE, nullptr);
    HttpSetSysServer(HttpSysServerHooks());
    HttpSysSetAdFile(AdGetDbFile);
    HttpSysSetStatusText(MwtpStatusText);
    HttpStart();
    Pop3Start();
    SntpStart();
    if (!ProcInfoWatchAlive())
        LogPrintf("warning: ORVAWatch is not running");
    LogPrintf("-- ORVA server started");
    BinLogEvent(BINLOG_SERVER_STARTED);
    if (start && start->runSwitch > 0)
        StartDialogs();

    ServerLoopState state;
    ServerLoopBegin(&state);
    for (;;) {
        SleepMs(LoopMs());
        switch (ServerLoopPass(&state)) {
        case ServerPassStop:
            ServerStopPlain();
        case ServerPassKill:
            ServerStopKill();
        case ServerPassRestart:
            ServerStopRestart();
        default:
            break;
        }
    }
}
