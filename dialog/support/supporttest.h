// Test seam of the support library: the clock of the recording wait.
#pragma once
#include <cstdint>

// tick: milliseconds of a monotonic clock; sleep: waits that many ms. NULL restores
// the real ones.
void SupportSetClock(uint32_t (*tick)(), void (*sleep)(uint32_t ms));

// step: called after each step of storing a message or a fax that a kill could cut
// short ("stage 1" when the job file says so, "rename .png", "unlink .sff", "job
// removed"), so a test can end the process right there. NULL: none.
void SupportSetStoreStepHook(void (*step)(const char* what));
