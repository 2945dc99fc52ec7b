// Failed logins per peer, for every server that takes a password (MWTP, MWTP/2, SMTP).
// After a failure the peer's next login waits: 1 s, doubled with each further failure
// up to 30 s, and a success ends it. Logins of one peer that overlap are spaced one wait
// apart, so opening more connections gains a guesser nothing.
#pragma once
#include <cstdint>

#include "net/netsocket.h"

// Before a login is checked: waits the peer's turn and returns 1, or returns 0 at once
// when its turn lies more than a minute ahead.
int LoginGuardEnter(const NetAddress* peer);

// The login of a job ended with this MWTP status: 401 and 403 count as a failure,
// 1xx, 2xx and 6xx as a success (the account check passed); others say nothing.
// what names the service in the log line of a failure.
void LoginGuardNoteJob(const NetAddress* peer, int32_t status, const char* what);

void LoginGuardFailed(const NetAddress* peer, const char* what);
void LoginGuardPassed(const NetAddress* peer);

// Test seams: the clock (ms) and the sleep the waits take; NULL restores the real ones.
void LoginGuardSetClock(int64_t (*nowMs)(void), void (*sleepMs)(int64_t ms));
// Forgets every peer (tests).
void LoginGuardReset(void);
