// The system overview: a tab panel with the MWTP clients the server has seen recently
// (from the shared client list) and the modules of the installation with their versions.
#pragma once

#include "gui.h"

#include <stddef.h>
#include <stdint.h>

enum { INFO_TABS_ID = 10, INFO_LIST_ID = 2 };

void InfoPanelSelectTab(int page);
int InfoPanelCurrentTab(void);
// The list of a page (0 clients, 1 modules).
UiWindow InfoPanelList(int page);

// What the client page's timer does (only while the page is shown).
void ClientListFill(void);
void ModuleListAdd(const char* name, uint32_t productHigh, uint32_t productLow, uint32_t fileHigh,
                   uint32_t fileLow, const char* copyright);
// "%u.%u.%u.%u" of a version's two words; empty when the high word is 0.
const char* InfoVersionText(uint32_t high, uint32_t low, char* buf, size_t size);
