// Failed logins per peer, for every server that takes a password (MWTP, MWTP/2, SMTP).
// After a failure the peer's next login waits: 1 s, doubled with each further failure
// up to 30 s, and a login whose password was checked and accepted ends it. Logins of
// one peer that overlap are spaced as if each one before failed, so opening more
// connections gains a guesser nothing; while the first login of a peer without a
// record is checked, the others wait for its outcome.
#pragma once
#include <cstdint>

#include "net/netsocket.h"

// Before a login is checked: waits the peer's turn and returns 1, or returns 0 at once
// when its turn lies more than a minute ahead. Each 1 is followed by exactly one
// outcome: LoginGuardFailed, LoginGuardPassed or LoginGuardUnchecked.
int LoginGuardEnter(const NetAddress* peer);

// The outcome of a login let in by LoginGuardEnter, from the job that carried it:
// passed (the password was checked and accepted) ends the waits; else the statuses
// 401 and 403 count as a failure, and any other status says nothing about the
// password. what names the service in the log line of a failure.
void LoginGuardNoteJob(const NetAddress* peer, int32_t status, int passed, const char* what);

void LoginGuardFailed(const NetAddress* peer, const char* what);
void LoginGuardPassed(const NetAddress* peer);
// The login ended without its password being checked.
void LoginGuardUnchecked(const NetAddress* peer);

// Test seams: the clock (ms) and the sleep the waits take; NULL restores the real ones.
void LoginGuardSetClock(int64_t (*nowMs)(void), void (*sleepMs)(int64_t ms));
// Forgets every peer (tests).
void LoginGuardReset(void);
