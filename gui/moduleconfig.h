// Plug-in configuration: an adapter library describes its own profile settings through the
// optional export GetConfigInfo, and the console builds a dialog from that table.
#pragma once

#include "ui.h"

#include <stdint.h>

extern "C" {

// One setting of an adapter. Kept inside the process with native pointers in the designed
// field order; the reserved fields are not read.
struct ConfigInfoItem {
    const char* section;  // profile section, NULL = "main"
    const char* key;
    const char* label;    // also the folder browser's title for type 4
    const void* reserved0;
    int32_t type;         // CONFIG_TYPE_*; any other value is shown as unknown and not saved
    int32_t reserved1[3];
    uint32_t maxLength;   // characters the edit is sized and limited for (types 2, 3, 4)
};

enum { CONFIG_TYPE_NUMBER = 1, CONFIG_TYPE_TEXT = 2, CONFIG_TYPE_DIGITS = 3, CONFIG_TYPE_FOLDER = 4 };

// The export: stores the table's address and its row count; nonzero on success.
typedef int32_t (*GetConfigInfoFn)(ConfigInfoItem** table, int32_t* count);

}  // extern "C"

// Shown in a folder row whose value is empty: the program folder itself.
#define CONFIG_FOLDER_PLACEHOLDER "/Applikationspfad/"

// The modal dialog over the table: 1 after "OK" (values saved), 0 after "Abbrechen", closing,
// an empty table or a window that cannot be made.
int ModuleConfigDialog(UiWindow owner, const char* title, const ConfigInfoItem* table, int count);

// Tests drive the modal dialog from this hook, called once with the dialog shown.
extern void (*ModuleConfigDialogHook)(UiWindow dialog);
