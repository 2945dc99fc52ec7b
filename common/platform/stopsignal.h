// A stop that a thread blocked in poll() sees at once: an eventfd put in the poll set
// beside the descriptors it waits on. Raised, it stays readable until reset, so every
// waiter (an accept loop and the connections it handed the descriptor to) sees it.
#pragma once

struct StopSignal {
    int fd = -1;

    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // The descriptor to poll for POLLIN; -1 when none could be had.
    int Fd() const { return fd; }
    // The poll time-out that goes with it: none, or 100 ms when there is no descriptor
    // and the waiter has to look at its run flag now and then.
    int PollTimeout() const { return fd >= 0 ? -1 : 100; }
    void Raise();
    // Clears a raised signal; a service that is started again calls it before its
    // threads begin to wait.
    void Reset();
    bool Raised() const;
};
