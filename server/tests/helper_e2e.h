// End-to-end harness of the dialog engine, two ways:
// - in this process: the engine's tables, the rules, testdlg.obd and simaudio.oba
//   bound to DialogEventCallback (E2eEngine*), for tests that need the clock seam;
// - the real orva in a temporary program folder with simaudio.oba and testdlg.obd,
//   driven through simaudio's control socket and the process table (E2eServer);
//   or with isdnvoice.oba on the CAPI simulator, driven through capisimctl.
// testdlg.obd is the scripted plug-in of server/e2e: a rule's resource names its
// script, and every step it takes leaves a "testdlg: ..." line in the log.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "dialogshared.h"
#include "helper_server.h"
#include "modules.h"
#include "proctable.h"

#define E2E_PLUGIN_NAME "E2E Test Dialog"
#define E2E_PLUGIN_FILE "testdlg.obd"

// One rule as the profile section "script%02d" holds it.
struct E2eRule {
    std::string name = E2E_PLUGIN_NAME;
    std::string source;
    std::string target;
    std::string resource;  // the script path for testdlg
    uint32_t flags = DLGF_ACTIVE | DLGF_INCOMING | DLGF_SPEECH;
    int startTime = 0;
    int endTime = 1440;
    int weekDayMask = 0x7F;
    int repeat = 0;
    uint32_t nextStart = 0;
    int fOnce = 0;
    int delay = 0;
    std::string dsn;
};

// Profile sections script00.. for the rules.
std::string E2eRulesProfile(const std::vector<E2eRule>& rules);
// Waits up to ms for pred() to hold, polling every 10 ms.
bool E2eWait(const std::function<bool()>& pred, unsigned ms);
// Writes a text file (scripts of testdlg); the path.
std::string E2eWriteFile(const std::string& path, const std::string& text);
// Number of lines of text that contain needle.
int E2eCount(const std::string& text, const std::string& needle);
// A fresh folder under ORVA_TEST_TMP (or the system's temporary folder).
std::string E2eTempDir(const char* tag);
// The built test plug-in and the staged simulated line adapter.
std::string E2ePluginPath();
std::string E2eSimAudioPath();

// ---- the engine in this process --------------------------------------------------
// Once per process: private folders, shared-memory prefix and profile, the module
// scan of a folder holding testdlg.obd, DialogListsInit, simaudio.oba loaded, bound
// to DialogEventCallback and opened, and the engine accepting calls.
// extraProfile is appended to the profile (e.g. "[simaudio]" keys). ODBCSYSINI and
// ODBCINI name E2eEngineDir()/odbc/ (empty until a test writes its files there).
void E2eEngineSetup(const std::string& extraProfile = "");
// The folder of the engine (scripts may be written there).
std::string E2eEngineDir();
// Replaces the rules in the shared rule table.
void E2eEngineRules(const std::vector<E2eRule>& rules);
// The engine process's log text, and waiting for a text in it.
std::string E2eEngineLog();
bool E2eEngineWaitLog(const std::string& text, unsigned ms);
// A command to simaudio in this process ("call 100 200", "dtmf 0 12", ...); the
// reply line; the number after "ok" goes to *value when given.
std::string E2eSimCommand(const std::string& line, int* value = nullptr);
// Ends every dialog of the engine (abort, wait, release) between tests.
void E2eEngineQuiesce();

// ---- the real server ---------------------------------------------------------------
struct E2eServer {
    ServerFolder f;
    pid_t pid = -1;
    std::string socket;      // simaudio's control socket
    // The ISDN adapter on the CAPI simulator in place of simaudio (set before Start):
    // the simulator runs inside orva, its control socket is capiSocket, capiConfig
    // holds simulator commands run at its load, and the adapter's ring waits are
    // divided by capiTimeScale.
    bool isdn = false;
    std::string capiSocket;
    std::string capiConfig;
    double capiTimeScale = 20;
    ProcInfoSlot* slot = nullptr;
    SharedMem dialogs{};     // the shared dialog table, mapped as the console maps it

    // Creates the program folder (stage copy plus testdlg.obd, prompt folders for
    // text-to-speech); call first. Without tts the text-to-speech adapters are removed.
    void Create(bool tts = true);
    // Writes a testdlg script into the program folder; its path.
    std::string Script(const std::string& name, const std::string& text);
    // Writes the profile (simulated line, rules, extra text) and starts orva with
    // args; waits until the dialog module started (with "+r") or the loop runs.
    bool Start(const std::vector<E2eRule>& rules, const std::vector<std::string>& args = {"+r"},
               const std::string& extraProfile = "");
    // Ends the server (command 3, else SIGKILL) and removes everything.
    void Destroy();

    // One command on simaudio's control socket; the reply line ("" when broken).
    std::string Sim(const std::string& line);
    // One command to the CAPI simulator through the staged capisimctl; its output
    // (reply lines up to the closing "OK ..." or "ERR ...").
    std::string Capi(const std::string& line);
    // Offers a call on the CAPI simulator ("calling=... called=..."); its call id, or -1.
    int CapiOffer(const std::string& args);
    // One field ("p", "ended", "rx_bytes", ...) of the simulator's line for a call;
    // "" when unknown.
    std::string CapiField(int call, const std::string& key);
    // Offers a call; its connection handle, or -1.
    int Call(const std::string& calling, const std::string& called, int kind = 1,
             const std::string& redirecting = "");
    // Waits (simaudio's own wait) for an event-log line containing text.
    bool SimWait(const std::string& text, unsigned ms = 5000);
    // Writes a server command and waits for its answer; the whole command word
    // (code | 0x80 | 0x100 or 0x200), or 0 when no answer came within ms.
    uint32_t Command(int code, unsigned ms = 10000);

    // The shared dialog table as another process sees it.
    const SharedDialogRecord* Dialogs();
    int BusySlots();
    // The last slot in use, as the console would show it; NULL when none.
    const SharedDialogRecord* BusyRow();
    bool WaitLog(const std::string& text, unsigned ms = 5000) const { return f.WaitLog(text, ms); }
    std::string Log() const { return f.LogText(); }
};

// The set-up the MWTP tests share: Create without text-to-speech, the scripted plug-in
// installed as copyout.obd (the file jobs for the fax plug-in name), and the MWTP time
// rules running 100 times faster. E2eMwtpDestroy undoes both.
void E2eMwtpCreate(E2eServer* s);
void E2eMwtpDestroy(E2eServer* s);
// The rule that hands every job by name to a fresh script job.txt (answering 200);
// the script's path goes to *script.
E2eRule E2eMwtpJobRule(E2eServer* s, std::string* script);
