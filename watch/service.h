// The watchdog as a systemd service: install (enable), start, stop and query the unit
// through systemctl. Failures are logged with the service manager's code and text.
#pragma once

#define WATCH_SERVICE_NAME "orvawatch.service"
#define WATCH_DISPLAY_NAME "ORVA Watch"

// Registers the service for automatic start (the unit file is laid out by the
// installation); 1/0.
int InstallWatchService(const char* name, const char* displayName);
// 1 when the service manager could be asked (a failing start is only logged); 0 else.
int StartWatchService(const char* name);
// The same shape with the stop.
int StopWatchService(const char* name);
// 1 running, 0 installed but not running, -1 not installed, -2 error.
int QueryWatchService(const char* name);

// True while the system goes down: a stop then keeps the state file.
bool WatchSystemShuttingDown();
