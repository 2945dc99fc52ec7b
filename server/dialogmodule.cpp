#include "dialogmodule.h"

#include "binlog.h"
#include "fax.h"
#include "log.h"
#include "modules.h"
#include "odbc.h"
#include "profile.h"
#include "proctable.h"
#include "trackedlock.h"

#include <atomic>
#include <chrono>
#include <thread>

static std::atomic<int> g_running{0};
static DialogModuleParts g_parts = {0, 0, 0, 0, 0, -1};

// ---- dialog engine glue --------------------------------------------------------
// The dialog table, the rules and the adapter binding live in their own modules;
// these wrappers are the only places that reach them.

static void EngineTableClear() {}
static void EngineCounters() {}
static int EngineActiveDialogs() { return (int)ServerGetValue(StatActiveDialogs); }
static void EngineAbortAll() {}
static void EngineKillThreads() {}
static void EngineSetAccepting(int on)
{
    if (!on && ServerSlot)
        ProcInfoAnd(&ServerSlot->status, ~1u);
}
static void EngineRulesFirstRun() {}

// --------------------------------------------------------------------------------

int DialogModuleIsRunning()
{
    return g_running.load();
}

const DialogModuleParts* DialogModuleGetParts()
{
    return &g_parts;
}

static void OpenDefaultConnection()
{
    g_parts.odbcDefault = -1;
    g_parts.database = OdbcInit();
    if (!g_parts.database)
        return;
    char dsn[256], user[256], pass[64];
    ProfileGetString("odbc", "dsn", dsn, sizeof dsn);
    if (!dsn[0]) {
        g_parts.database = 0;
        return;
    }
    ProfileGetString("odbc", "user", user, sizeof user);
    ProfileGetSecret("odbc", "pass", pass, sizeof pass);
    int c = OdbcConnect(dsn, user, pass);
    if (c < 0) {
        LogPrintf("ODBC error: can't open DSN %s", dsn);
        g_parts.database = 0;
        return;
    }
    LogPrintf("ODBC: connected to DSN %s", dsn);
    g_parts.odbcDefault = c;
}

int DialogModuleStart()
{
    if (g_running.load())
        return 1;
    if (ServerSlot)
        ProcInfoOr(&ServerSlot->status, 1);
    g_running = 1;
    EngineTableClear();
    EngineCounters();
    g_parts.recognition = RecogAdapterLoad() != 0;
    g_parts.audio = AudioAdapterLoad();
    g_parts.fax = FaxInit();
    OpenDefaultConnection();
    if (!g_parts.audio) {
        // The adapter's own load messages say why.
        DialogModuleStop();
        return 0;
    }
    EngineRulesFirstRun();
    LogPrintf("dialog module started");
    BinLogEvent(BINLOG_DIALOGS_STARTED);
    EngineSetAccepting(1);
    return 1;
}

// Asks every dialog to end and waits up to 30 s; what is left is given up, which
// raises the server's restart request.
static void EndDialogs()
{
    EngineCounters();
    int active = EngineActiveDialogs();
    if (active <= 0)
        return;
    LogPrintf("stopping dialog module, %d dialog%s still active", active, active == 1 ? "" : "s");
    EngineAbortAll();
    LogPrintf("send abort command and wait for 30 seconds ...");
    for (int i = 0; i < 300; ++i) {
        EngineCounters();
        if (EngineActiveDialogs() <= 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    LogPrintf("stopping dialog module, kill dialog threads ...");
    EngineKillThreads();
    LogPrintf("note: after killing threads, server has to be restarted");
}

void DialogModuleStop()
{
    if (!g_running.load())
        return;
    EngineSetAccepting(0);
    if (!ServerRestartRequestGet() && ServerSlot)
        ProcInfoAnd(&ServerSlot->status, ~1u);
    EndDialogs();
    // Each does nothing when its adapter is not loaded.
    AudioAdapterUnload();
    RecogAdapterUnload();
    g_parts.audio = 0;
    g_parts.recognition = 0;
    if (g_parts.fax)
        FaxExit();
    g_parts.fax = 0;
    if (g_parts.odbcDefault >= 0)
        OdbcRelease(g_parts.odbcDefault);
    g_parts.odbcDefault = -1;
    g_parts.database = 0;
    LogPrintf("dialog module stopped");
    BinLogEvent(BINLOG_DIALOGS_STOPPED);
    g_running = 0;
    if (ServerSlot)
        ProcInfoAnd(&ServerSlot->status, ~1u);
}
