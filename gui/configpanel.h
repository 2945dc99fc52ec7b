// The configuration panel: a tab control with the pages "E-Mail", "Webserver",
// "Active Directory" and, in extended mode, "Erweitert". Every control writes its profile key
// at once; a page that changed a setting of a server part restarts that part when hidden.
#pragma once

#include "gui.h"

// Selects a tab (0-based) as a click on it would.
void ConfigPanelSelectTab(int index);
// The page window of a tab, NULL when there is none; the tab count.
UiWindow ConfigPanelPage(int index);
int ConfigPanelTabCount(void);

// Opens an address in the desktop's browser; tests replace it (NULL restores the default).
extern void (*ConfigOpenUrlHook)(const char* url);

// The web and directory pages' slot buttons are 100..107.
enum { IDC_CFG_SLOT = 100 };
