// The one entry through which calls and jobs reach the dialog engine: the audio
// adapter calls DialogEventCallback for every event of its lines, the MWTP and SMTP
// servers for their jobs (presented as calls with ids from 0x10000 and 0x30000).
// A ring is matched against the rules and answered; every other event updates the
// record of the dialog that holds the connection.
#pragma once
#include <cstdint>

#include "audioadapter.h"
#include "dialogapi.h"
#include "timevalue.h"

// Results of DialogRulesMatch besides a slot index (0..255).
enum DialogMatchResult {
    DIALOG_MATCH_NONE = -1,      // no rule, or no resources
    DIALOG_MATCH_NO_SLOT = -2,   // all 256 slots allocated
    DIALOG_MATCH_DELAYED = -3,   // the rule's delay still runs
    DIALOG_MATCH_IGNORED = -4,   // plug-in not loadable or answered something else
    DIALOG_MATCH_DENIED = -5,    // StartRequest refused
    DIALOG_MATCH_CALLBACK = -6,  // call back after the caller's hang-up
    DIALOG_MATCH_REDIRECT = -7,  // a redirect rule: deflect to its source (no slot)
};

// Match flags.
#define DIALOG_MATCH_NEED_PATTERN 0x1  // a rule without pattern does not take a call with a called number
#define DIALOG_MATCH_NO_SECONDLINE 0x2 // do not reserve a second channel

// The kind taken when a redirect rule matches.
#define DIALOG_KIND_REDIRECT 32

// The AudioInfoCallback of the engine: the RingAnswer for AUDIOCB_RING, 0 for any
// other event of a known connection, -1 for a non-ring event of an unknown one.
int32_t DialogEventCallback(int32_t connection, int32_t code, int32_t value1, int32_t value2,
                            void* data);

// First rule that takes the call. kind is the call's SpeechType; when kindTaken is
// given the match may change the kind (a voice call taken as fax) and writes it
// there (DIALOG_KIND_REDIRECT for a redirect). A redirect rule copies its source
// into redirectTarget (128 bytes; nothing when NULL) and returns
// DIALOG_MATCH_REDIRECT; it only matches when kindTaken is given. offerTime 0: no
// delay applies. Takes the dialog-table lock.
int DialogRulesMatch(int32_t connection, const char* called, const char* calling,
                     const char* redirecting, int kind, int* kindTaken, int matchFlags,
                     TimeValue offerTime, char* redirectTarget);

// Quiet network request (SpeechType 5) to the plug-in whose file name is target.
int DialogNetworkRequest(int32_t connection, const char* target, const char* sender);

// Puts a key into the dialog's DTMF ring; 0 when the ring is full and the key is dropped.
int PutDtmf(DialogRecord* rec, int key);

// Per-slot lock around the resources the event callback feeds while the dialog
// thread may close them: the recording file, the fax slot and the recognition
// handle. Whoever closes one of them takes this lock first. Recursive.
void DialogResourceLock(const DialogRecord* rec);
void DialogResourceUnlock(const DialogRecord* rec);
