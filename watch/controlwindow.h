// The watchdog's control window: tells whether the service is installed and running and
// offers buttons to install (register for the automatic start), start and stop it.
#pragma once
#include "ui.h"

// How the window reaches the service: the systemd functions unless a test puts its own in.
struct WatchServiceOps {
    int (*query)(void);  // 1 running, 0 installed but not running, -1 not installed, -2 error
    int (*install)(void);
    int (*start)(void);
    int (*stop)(void);
};
void WatchControlSetOps(const WatchServiceOps* ops);  // NULL: the systemd ones

enum {
    WATCH_CTL_INSTALL = 10,
    WATCH_CTL_START = 11,
    WATCH_CTL_STOP = 12,
    WATCH_CTL_STATUS = 20,
};

// The window (one per process): "Prüfe Status ..." and every button disabled until the
// first refresh, which the timer brings.
UiWindow CreateWatchControlWindow(void);
// Queries the service and shows its state; on an error tells the user and destroys the
// window.
void RefreshWatchControlWindow(UiWindow window);
// Opens the window and runs the loop until the window ends: 0; -1 when there is no display.
int WatchControlRun(int* argc, char*** argv);
