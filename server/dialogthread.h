// Dialog threads and the scheduler: every dialog runs its plug-in's Start on a
// thread of its own; OutgoingDialogThread starts scheduled rules once a second and
// watches for dialogs that went silent (600 s) or never got a thread (300 s).
#pragma once
#include <cstdint>

// Starts the dialog thread of a prepared slot (takes the dialog-table lock); 1 or 0.
int DialogThreadStart(int slot);
// Thread routine of a dialog: load the plug-in, run Start, release the slot.
uint32_t DialogThread(void* record);

// Scheduler thread routine; runs while its run flag is set.
uint32_t OutgoingDialogThread(void* unused);
// Starts and stops the scheduler thread (the stop waits for its current pass).
int OutgoingDialogThreadStart();
void OutgoingDialogThreadStop();
// One pass of the scheduler: scheduled rules, then the dead-dialog watchdog.
void OutgoingDialogPass();

// Seconds after which a running dialog without an alive stamp is dead, and after
// which a prepared slot that never got a thread is removed.
#define DIALOG_DEAD_SECONDS 600
#define DIALOG_UNUSED_SECONDS 300

// Stop phase of the dialog module: sets abort in all 256 records; the number of
// slots that still have a dialog thread (system and quiet dialogs included); gives
// up every remaining thread and releases its slot (raises the restart request).
void DialogAbortAll();
int DialogThreadCount();
void DialogKillThreads();

// Test seams: the scheduler's period in ms (0 restores 1000).
void OutgoingDialogSetPeriod(unsigned ms);
