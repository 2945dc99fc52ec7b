// The dialog table: 256 live DialogRecords in server memory, mirrored without
// pointers into the shared table "orvaSharedDialogList" for the console, the
// engine's counters and flags, and the small slot operations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dialogapi.h"
#include "trackedlock.h"

// Guards slot search, preparation and thread start.
extern TrackedLock DialogTableLock;

// Start of the dialog engine (once, before ServerThread): the lock, the shared
// table (private memory when it cannot be had), the module scan, the rules.
void DialogListsInit();
// Unmaps the shared table (process end and tests).
void DialogListsClose();

// The live record of a slot (0..255), NULL outside; and the slot of a record, -1.
DialogRecord* DialogRecordAt(int slot);
int DialogSlotIndex(const DialogRecord* rec);

// Writes version, size, CheckVersion and the 57 API slots; returns rec.
DialogRecord* DialogRecordInit(DialogRecord* rec);
// The slots DialogRecordInit copies. The modules of the dialog API fill their
// slots here once at start; the table entries already known are pre-set.
DialogApiTable* DialogApiTemplate();

// Dialog API: when version or size differ, logs, releases the slot and ends the
// dialog thread. On any other thread (a plug-in's StartRequest on an adapter, MWTP
// or SMTP thread) it returns, and the request counts as refused.
void CheckVersion(DialogRecord* rec, uint32_t version, uint32_t size);

// Loads the plug-in of rec->path and asks its StartRequest: 0..3 as the plug-in
// answered, 5 when not loadable, 1 after a version mismatch inside the call.
int DialogStartRequest(DialogRecord* rec);

// Gives back everything the dialog holds and frees the slot; nothing when free.
void DialogSlotRelease(DialogRecord* rec);
// Prepares a free slot for a dialog: zero-filled, connection handles -1,
// recognition/fax/odbc -1, SilenceMs -1, state 1, allocated now. Caller holds the lock.
void DialogSlotPrepare(DialogRecord* rec);
// Zero-fills a slot again (a refused or passed-on preparation).
void DialogSlotClear(DialogRecord* rec);
// The dialog's database connection; own = 1 when the slot took a reference of its own
// (a rule's data source, even one that shares the default connection), which the
// release gives back. Caller holds the lock.
void DialogSlotSetOdbc(DialogRecord* rec, int connection, int own);
// 1 while a release of the slot gives back its resources (the slot is not free yet).
int DialogSlotReleasing(const DialogRecord* rec);

// Slot whose connection entries hold handle, searched from handle & 0xFF; -1 none.
int DialogSlotFind(int32_t handle, int* entry);

// Copies the live record into the shared mirror (call after every state change).
void DialogMirrorUpdate(const DialogRecord* rec);
// The shared mirror (tests, the crash report); NULL before DialogListsInit.
const SharedDialogRecord* DialogMirrorBase();
// A whole copy of a slot's mirror record as another process reads it; 0 when none
// could be had (no mirror, a bad slot, or a writer that never let go).
int DialogMirrorCopy(int slot, SharedDialogRecord* copy);

// Counts allocated slots and active dialogs, refreshes the mirror and writes the
// statistics into the server's process-table slot.
void DialogCounters();
// The counts alone, without the mirror pass: for every offered call, where a pass
// over all records would hold up the calls (the scheduler's pass refreshes the mirror).
void DialogCountersCount();
int DialogAllocatedCount();
int DialogActiveCount();
// Event counters of the statistics.
void DialogCountOffered();
void DialogCountIncomingStarted();
void DialogCountOutgoingStarted();

// Commands 11 and 12: with 0 also clears bit 0 of the server slot's status.
void DialogSetAccepting(int on);
int DialogIsAccepting();

// "speech", "data", "fax", "network" or "unknown type".
const char* CallTypeName(int speechType);
// Crash report section: one block per busy slot; nothing for a NULL file.
void DialogStatusText(FILE* report);
// The crash filter's release of the crashed dialog; 1 when one was found.
int DialogReleaseCrashed(uint32_t threadId);

// The server heap, the only heap memory across the plug-in boundary lives on.
void* MemAlloc(size_t size);
char* MemStrdup(const char* text);
void MemFree(void* p);

// Test seam: called instead of ending the thread when CheckVersion ends a dialog
// thread (NULL restores pthread_exit).
void DialogSetThreadExitHook(void (*hook)());
