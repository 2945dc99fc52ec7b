// Wake-ups of dialog threads: one futex word per dialog slot, bumped by the event
// callback; a waiter compares the word it read and sleeps while it is unchanged.
#include "dialogwake.h"

#include "dialogtable.h"

#include <atomic>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Word {
    uint32_t value = 0;
    uint32_t waiters = 0;
};
Word g_words[DIALOG_SLOTS];

template <class T> std::atomic_ref<T> A(T& w)
{
    return std::atomic_ref<T>(w);
}

}  // namespace

void DialogWake(DialogRecord* rec)
{
    int slot = DialogSlotIndex(rec);
    if (slot < 0)
        return;
    Word& w = g_words[slot];
    A(w.value).fetch_add(1);
    // Only a dialog that waits costs a system call.
    if (A(w.waiters).load())
        syscall(SYS_futex, &w.value, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

uint32_t DialogWakeSeq(DialogRecord* rec)
{
    int slot = DialogSlotIndex(rec);
    return slot < 0 ? 0 : A(g_words[slot].value).load();
}

void DialogWakeWait(DialogRecord* rec, uint32_t seq, uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    int slot = DialogSlotIndex(rec);
    if (slot < 0) {
        nanosleep(&ts, nullptr);
        return;
    }
    Word& w = g_words[slot];
    A(w.waiters).fetch_add(1);
    syscall(SYS_futex, &w.value, FUTEX_WAIT_PRIVATE, seq, &ts, nullptr, 0);
    A(w.waiters).fetch_sub(1);
}
