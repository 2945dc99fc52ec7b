#include "dialogmodule.h"

#include "binlog.h"
#include "dialogrules.h"
#include "dialogtable.h"
#include "dialogthread.h"
#include "eventcallback.h"
#include "fax.h"
#include "log.h"
#include "mwtp/mwtp_server.h"
#include "modules.h"
#include "prompts.h"
#include "odbc.h"
#include "profile.h"
#include "proctable.h"
#include "discovery/ssdp.h"
#include "discovery/webrtc.h"
#include "smtpd.h"
#include "thread.h"
#include "trackedlock.h"

#include <atomic>
#include <chrono>
#include <thread>

static std::atomic<int> g_running{0};
static const int kDialogThreadReserve = DIALOG_SLOTS;
static DialogModuleParts g_parts = {0, 0, 0, 0, 0, -1};

static void TableClear()
{
    if (!MUTEX_ENTER(&DialogTableLock))
        return;
    for (int s = 0; s < DIALOG_SLOTS; ++s)
        DialogSlotClear(DialogRecordAt(s));
    MUTEX_LEAVE(&DialogTableLock);
}

// ----------------------------------------------------------------------------------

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

static int StartFailed(const char* line)
{
    LogPrintf("%s", line);
    DialogModuleStop();
    return 0;
}

int DialogModuleStart()
{
    if (g_running.load())
        return 1;
    if (ServerSlot)
        ProcInfoOr(&ServerSlot->status, 1);
    g_running = 1;
    TableClear();
    DialogCounters();
    g_parts.recognition = RecogAdapterLoad() != 0;
    g_parts.tts = TtsStart();
    g_parts.audio = AudioAdapterLoad();
    g_parts.fax = FaxInit();
    OpenDefaultConnection();
    if (!g_parts.audio) {
        // The adapter's own load messages say why.
        DialogModuleStop();
        return 0;
    }
    if (Audio.AudioSetCallback(DialogEventCallback) != 0)
        return StartFailed("dialog error: audio module: can't set callback");
    // Calls are taken from the moment the line opens: one offered before the flag was
    // set would be left to other equipment and lost.
    DialogRulesMarkFirstRun();
    DialogSetAccepting(1);
    int rc = Audio.AudioOpen();
    if (rc != 0) {
        LogPrintf("dialog error: audio module: %s", AudioErrorText(rc));
        DialogModuleStop();
        return 0;
    }
    // Jobs reach the dialogs through the same callback; no MWTP port is no failure.
    MwtpSetInfoCallback(DialogEventCallback);
    MwtpStart();
    if (!WebRtcStart())
        return StartFailed("dialog error: can't start WebRTC server");
    // Mail to fax takes the same road; like MWTP, a port that cannot open is logged only.
    if (!SmtpdSetInfoCallback(DialogEventCallback))
        LogPrintf("dialog error: can't set SMTP server callback");
    else if (!SmtpdStart())
        LogPrintf("dialog error: can't start SMTP server");
    if (!OutgoingDialogThreadStart())
        return StartFailed("dialog error: can't start outgoing dialog thread");
    // Threads for every dialog slot, so the adapter's thread that starts the dialogs of
    // answered calls never waits for a thread to be created. Set once the services above
    // run, so their own threads are not counted as the dialogs'.
    ThreadPoolReserve(kDialogThreadReserve);
    LogPrintf("dialog module started");
    BinLogEvent(BINLOG_DIALOGS_STARTED);
    SsdpSetState(1);
    return 1;
}

// Asks every dialog to end and waits up to 30 s; what is left is given up, which
// raises the server's restart request. Every dialog thread counts here, system
// dialogs included: none may outlive the adapters unloaded after this.
static void EndDialogs()
{
    DialogCounters();
    int threads = DialogThreadCount();
    if (threads <= 0)
        return;
    LogPrintf("stopping dialog module, %d dialog%s still active", threads, threads == 1 ? "" : "s");
    DialogAbortAll();
    LogPrintf("send abort command and wait for 30 seconds ...");
    for (int i = 0; i < 300; ++i) {
        DialogCounters();
        if (DialogThreadCount() <= 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    LogPrintf("stopping dialog module, kill dialog threads ...");
    DialogKillThreads();
    LogPrintf("note: after killing threads, server has to be restarted");
}

void DialogModuleStop()
{
    if (!g_running.load())
        return;
    DialogSetAccepting(0);
    if (!ServerRestartRequestGet() && ServerSlot)
        ProcInfoAnd(&ServerSlot->status, ~1u);
    // No new jobs while the dialogs end.
    MwtpStop();
    WebRtcStop();
    SmtpdStop();
    // The scheduler goes first, so it starts nothing while the dialogs end.
    OutgoingDialogThreadStop();
    EndDialogs();
    // Each does nothing when its adapter is not loaded.
    AudioAdapterUnload();
    RecogAdapterUnload();
    TtsStop();
    g_parts.audio = 0;
    g_parts.recognition = 0;
    g_parts.tts = 0;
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
    SsdpSetState(0);
}
