// Test seam of the support library: the clock of the recording wait.
#pragma once
#include <cstdint>

// tick: milliseconds of a monotonic clock; sleep: waits that many ms. NULL restores
// the real ones.
void SupportSetClock(uint32_t (*tick)(), void (*sleep)(uint32_t ms));
