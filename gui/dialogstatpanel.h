// The dialog statistics panel: the dialogs of the shared dialog table, refreshed every second.
#pragma once

#include "gui.h"

#include <stddef.h>
#include <stdint.h>

enum { DIALOG_STAT_LIST_ID = 1 };

// Rewrites the list from a mapped dialog table (256 records).
void DialogStatPanelFill(const void* dialogTable);
// What the panel's timer does: maps the table when it is not yet, fills while shown.
void DialogStatPanelRefresh(void);
// "mm:ss" of a running dialog, whole minutes; empty when it has not started.
const char* DialogStatDuration(uint32_t started, uint32_t now, char* buf, size_t size);
