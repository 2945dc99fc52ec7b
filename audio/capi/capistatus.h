// Status window of the ISDN adapter (GTK 3, on its own thread while the adapter is open
// and logging), and the modal error dialog. GTK is loaded only when a display exists,
// so a server without one never loads it.
#pragma once
#include <cstddef>
#include <cstdint>

// Starts the window thread when a display can be opened; 1 when started.
int StatusWindowStart();
// Modal error dialog when a display exists (else nothing).
void StatusErrorDialog(const char* text, const char* caption);

// Texts of one row of the connection list (row = record index), as the window shows
// them: icon 0 free, 1 call in progress, 2 incoming and 3 outgoing in CONNECT B3 ACTIVE,
// -1 for a free row after the last record in use (nothing shown).
struct StatusRow {
    int icon;
    char number[16];   // "#"
    char ctrl[8];
    char status[32];
    char party[64];    // "Nummer"
    char duration[32]; // "Dauer"
};
void StatusRowTexts(int index, int lastInUse, uint32_t now, StatusRow* row);
