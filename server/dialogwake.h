// Wake-ups of dialog threads: a dialog API wait (a prompt's end, a key, the abort after
// a hang-up) sleeps on its slot's word and the event callback wakes it the moment the
// event came, instead of the wait finding out at its next 100 ms step.
#pragma once
#include "dialogapi.h"

#include <cstdint>

// Wakes every wait of the record's dialog.
void DialogWake(DialogRecord* rec);
// A waiter reads the sequence before it tests what it waits for, then waits at most ms
// unless a wake-up came since that read.
uint32_t DialogWakeSeq(DialogRecord* rec);
void DialogWakeWait(DialogRecord* rec, uint32_t seq, uint32_t ms);
