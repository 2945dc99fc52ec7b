// The server's own thread: start banner, start order of the services, the control
// loop that stamps the heartbeat and carries out the commands written into the
// server's process-table slot, the daily restart and the three ways of stopping.
#pragma once
#include <cstddef>
#include <cstdint>

#include "timevalue.h"

// Handed from the entry point to ServerThread; only runSwitch is read.
struct ServerStartRecord {
    int runSwitch;   // 1 "+r" start dialogs, -1 "-r" do not, 0 neither given
    int showWindow;  // kept for the record's layout; nothing to show on this platform
};

// The run switch from the program's arguments (argv[0] skipped): "+r"/"-r" (the last
// one wins); any other "+x"/"-x" is logged as an unknown switch, anything else ignored.
int ServerParseRunSwitch(int argc, const char* const* argv);

// Thread routine: never returns, it ends the process with exit code 0.
uint32_t ServerThread(void* startRecord);

// "starting server ...", the version line, the system lines and the start event.
void LogStartBanner();
// "Version: 3.0.15 (Engine 4.0.14)"; returns buf.
char* VersionText(char* buf, size_t size);

// State of the control loop between passes.
struct ServerLoopState {
    TimeValue uptimeBase;  // earliest TimeNow seen since the loop began
    TimeValue lastPass;    // time of the last pass that ran its body, 0 before the first
    TimeValue lastRelease; // when the allocator last gave free memory back
};

// What a pass of the control loop asks for.
enum ServerPassResult {
    ServerPassContinue = 0,
    ServerPassStop = 1,     // command 3: plain stop, slot freed
    ServerPassKill = 2,     // command 4: stop, slot kept for the watchdog
    ServerPassRestart = 3,  // restart request: stop for restart
};

void ServerLoopBegin(ServerLoopState* state);
// One pass after the loop's sleep: heartbeat, daily restart rule, statistics, commands.
int ServerLoopPass(ServerLoopState* state);
// The daily restart rule for one pass: raises the restart request when the watchdog is
// alive, the local hour of now is 3, the server has run more than 23 hours and no
// dialog is active. 1 when it raised the request.
int ServerDailyRestartRule(TimeValue now, TimeValue uptimeBase);
// Carries out the command in the low byte of the slot's command word (all but 3 and 4).
void ServerCommandsRun();

// The three stop sequences; each ends the process.
[[noreturn]] void ServerStopPlain();
[[noreturn]] void ServerStopKill();
[[noreturn]] void ServerStopRestart();

// SIGTERM and SIGINT write command 3 into the server's own slot, so a stop from the
// system takes the same road as one from the console.
void ServerSignalsInstall();

// Timing of the loop and of the wait between dialog start tries. Defaults 900 ms and
// 600 steps of 100 ms; the environment variables ORVA_SERVER_LOOP_MS and
// ORVA_SERVER_RETRY_STEPS override them (tests), as does this call (0 keeps a value).
void ServerSetTiming(unsigned loopMs, unsigned retrySteps);
