// SNTP: once at start-up, asks the configured time servers for the clock's offset and
// steps the system clock when it is off by 0.1 s to 900 s.
#pragma once
#include <cstdint>

// The 48-byte NTP packet as twelve 32-bit words.
struct SntpPacket {
    uint32_t word[12];
};
static_assert(sizeof(SntpPacket) == 48, "SntpPacket is 48 bytes");

void SntpPacketToNet(SntpPacket* packet);
void SntpPacketToHost(SntpPacket* packet);

// With [sntp] sync set and the right to set the clock, starts the one-shot thread.
// Returns 1 when the thread started.
int SntpStart(void);
// 0 with the offset (seconds, positive when the local clock is behind); -1 local
// network failure; -2 no such server or no answer within 3 s; -3 not a valid reply.
int SntpQuery(const char* server, double* offset);
// Adds the offset to the system clock; non-zero on success.
int SntpAdjustClock(double offset);
double SntpTimestamp(uint32_t seconds, uint32_t fraction);
// The system clock (UTC) as seconds since 1900-01-01.
double SntpNow(void);

// ---- seams ----
// Replaces the clock step (tests record it instead of setting the clock).
typedef int (*SntpClockStepFn)(double offset);
void SntpSetClockStep(SntpClockStepFn fn);
// Replaces the test for the right to set the clock (1 granted).
typedef int (*SntpPrivilegeFn)(void);
void SntpSetPrivilegeCheck(SntpPrivilegeFn fn);
// The servers' UDP port (123 unless a test chose another).
void SntpSetServerPort(uint16_t port);
// Waits for the thread SntpStart started; 1 when it has ended.
int SntpWaitEnd(int ms);
