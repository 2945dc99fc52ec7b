// The watchdog: keeps the programs registered in the process table running. It
// carries out launch requests, relaunches programs that ended while their slot was
// still claimed or whose heartbeat stopped, and keeps a copy of the slots on disk so
// that it can start them again after a reboot.
#pragma once
#include "proctable.h"

#include <cstdint>

// Seconds without a heartbeat after which a program is ended and relaunched.
#define WATCH_IDLE_LIMIT 300

// Opens the process table, takes the single-instance lock and starts the watch
// thread; 1/0 (0 also when another watchdog runs).
int WatchStart();
// Ends the watch thread, clears the heartbeat, closes the table and releases the lock.
void WatchStop();
// Deletes the state file (a stop by the operator; a system shutdown keeps it).
void WatchStateDelete();

// Restarts the program of a slot (launch request or relaunch); 1/0.
int RestartWatchedProcess(ProcInfoSlot* slot);
// Starts the program of a slot and stores its pid there; 1/0.
int LaunchWatchedProcess(ProcInfoSlot* slot);
