// Dialog API, the part that talks to the caller: prompts (Say and its "{name}" copy
// form), waiting for a prompt, for silence or for the end, the DTMF ring, output
// volume and speech recognition. All run on the dialog's own thread; the waits look
// at abort every 100 ms and end the dialog when it is set.
#pragma once
#include <cstdint>

#include "dialogapi.h"

// Fills this module's slots of the API table (the dialog table's template).
void DialogApiAudioRegister(DialogApiTable* table);

void WaitForAbort(DialogRecord* rec);
void ExitDialog(DialogRecord* rec);
int Say(DialogRecord* rec, const char* text);
void SetOutputVolume(DialogRecord* rec, int percent);
void WaitPrompt(DialogRecord* rec);
int WaitSilence(DialogRecord* rec, int silenceMs, int timeoutMs);
int GetDtmf(DialogRecord* rec);
int GetDtmfWait(DialogRecord* rec, int ms);
int PeekDtmf(DialogRecord* rec);
void FlushDtmf(DialogRecord* rec);
void Recognize(DialogRecord* rec, const char* rule, int timeoutMs);
int32_t DialogRecSetParam(DialogRecord* rec, int32_t index, int32_t value);
int32_t DialogRecAddRulePattern(DialogRecord* rec, const char* rule, const char* pattern,
                                const char* value);
int32_t DialogRecGetNumResults(DialogRecord* rec);
int32_t DialogRecGetResultConf(DialogRecord* rec, int32_t index);
const char* DialogRecGetUtterance(DialogRecord* rec, int32_t index);
const char* DialogRecGetKeyValue(DialogRecord* rec, int32_t index, const char* key,
                                 const char* defaultValue);
int32_t DialogRecSetGrammar(DialogRecord* rec, const char* grammar);

// ---- shared by the dialog API modules ----
// Releases the slot and ends the calling dialog thread. Returns only under a test
// hook, and then the caller returns its failure value.
void DialogEnd(DialogRecord* rec);
// Stamps the record's alive time (the dead-dialog rule reads it).
void DialogStampAlive(DialogRecord* rec);
int DialogAborted(const DialogRecord* rec);
// One 100 ms step of a wait; ends the dialog when abort is set, else 1. 0 only when
// a test hook let DialogEnd return.
int DialogWaitStep(DialogRecord* rec);
// Live entries (handle not -1).
int DialogConnectionCount(const DialogRecord* rec);
// Stops the prompt output on every live entry.
void DialogStopOutput(DialogRecord* rec);
// Milliseconds of the clock all waits use.
uint32_t DialogApiTick();
void DialogApiSleep(uint32_t ms);

// Test seams: the clock and sleep of every wait (NULL restores the real ones), and
// what DialogEnd does instead of releasing the slot and ending the thread.
void DialogApiSetClock(uint32_t (*tick)(), void (*sleepMs)(uint32_t));
void DialogApiSetEndHook(void (*hook)(DialogRecord* rec));
