// The console's entry, its main window with the toolbar and the panel area, the binding
// to the server's slot and the single-instance rule.
#pragma once

#include "gui.h"

#include <stdint.h>

// Toolbar command ids (also the control ids of the toolbar buttons).
enum {
    CMD_DIALOGS_START = 910,
    CMD_DIALOGS_STOP = 911,
    CMD_CLOSE = 912,
    CMD_PANEL_CONFIG = 913,
    CMD_PANEL_DIALOGS = 916,
    CMD_PANEL_RULES = 919,
    CMD_PANEL_INFO = 921,
    CMD_PANEL_SERVER = 930,
    CMD_SERVER_START = 931,
    CMD_SERVER_STOP = 932,
    CMD_EXTENDED_MODE = 1001,
    CMD_LOG_SNAPSHOT = 1002,
    TOOLBAR_ID = 900,
};

int GuiMain(int argc, char** argv);
// The switches of the command line (argv[0] is the program): "-e" or "/e" (any switch whose
// second character is 'e') sets the display level 1; others are logged.
void GuiParseArgs(int argc, char** argv);

// 1 when this is the only console: it then holds the instance lock and answers a second
// start by raising its window. 0 when another console runs (it was asked to come to
// the front). The lock and the raise socket live in the private temporary folder.
int GuiSingleInstance();
void GuiSingleInstanceEnd();

int MainWindowCreate(int show);
void MainWindowDestroy();
void MainWindowRepaint();
void MainWindowSetTitle(UiWindow window);
void MainWindowSavePos(UiWindow window);
void ToolbarUpdate();
void PanelShow(int id, UiWindow panel);
// A toolbar or menu command as the user gives it.
void MainWindowCommand(int id);
// One look at the server's slot: binds to a server slot, or drops one whose server ended.
void ServerBindingCheck();
int LogSnapshotSave(UiWindow owner);

// For the tests and the screenshots: the toolbar button of a command, the panel of a
// panel command, the current panel command, the system menu's item of a command, the
// button's flags and tooltip, and the panel area.
UiWindow ToolbarButton(int command);
UiWindow MainWindowPanel(int command);
int MainWindowCurrentPanel();
UiWindow MainWindowMenuItem(int command);
int ToolbarButtonFlags(int command);
const char* ToolbarButtonTooltip(int command);
UiWindow MainWindowContent();

// Restarts the console with the arguments (default RestartProcess; tests replace it).
extern int (*GuiRestartHook)(const char* parameters);
