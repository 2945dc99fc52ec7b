// What the fax sending plug-in's tests reach besides its exports.
#pragma once
#include <cstdint>

// The MWTP status of a failed send, by the clearing reason of the fax call.
int MapFaxErrorToStatus(uint32_t reason);
// The plug-in's waits (the simulated transmission, the pause before the end); NULL
// restores the real sleep.
void CopyoutSetSleep(void (*sleep)(int ms));
// How often a try renews its claim of a queue row, in ms; 0 restores the real period.
void CopyoutSetClaimRenewal(int ms);
