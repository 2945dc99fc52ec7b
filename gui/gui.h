// The administration console orvagui: state shared by the main window, its five panels and
// its dialogs. Everything here runs on the one GUI thread.
#pragma once

#include "proctable.h"
#include "ui.h"

#include <stddef.h>

// The server's slot in the process table, or NULL while the console is not bound to one.
extern ProcInfoSlot* ServerSlot;
// The main window (NULL before MainWindowCreate).
extern UiWindow MainWindow;

// The panel area of the main window, in pixels of the main window's client area.
struct PanelRect {
    int x, y, width, height;
};

// A panel learns that it was shown (1) or hidden (0); a configuration page applies its
// changes when hidden.
typedef void (*PanelActivateFn)(UiWindow panel, int shown);
inline void PanelSetActivate(UiWindow panel, PanelActivateFn fn)
{
    g_object_set_data(G_OBJECT(panel), "orva-panel-activate", (gpointer)fn);
}
inline void PanelNotifyActivate(UiWindow panel, int shown)
{
    if (!panel)
        return;
    PanelActivateFn fn = (PanelActivateFn)g_object_get_data(G_OBJECT(panel), "orva-panel-activate");
    if (fn)
        fn(panel, shown);
}

// The panels: each made once into the main window's panel area; NULL when it cannot be made.
UiWindow ServerStatusPanelCreate(UiWindow mainWindow, const PanelRect* area);
UiWindow DialogStatPanelCreate(UiWindow mainWindow, const PanelRect* area);
UiWindow ConfigPanelCreate(UiWindow mainWindow, const PanelRect* area);
UiWindow RulesPanelCreate(UiWindow mainWindow, const PanelRect* area);
UiWindow InfoPanelCreate(UiWindow mainWindow, const PanelRect* area);

// Text-entry and shutdown-reason dialogs.
int TextInputDialog(UiWindow owner, const char* title, char* buffer, size_t size);
int ShutdownReasonDialog(UiWindow owner);

// Plug-in configuration from the library's GetConfigInfo table.
int ModuleConfigure(const char* libraryPath, const char* title);
