/*
 * Implements StopSignal on a non-blocking eventfd. Raise adds 1 to its counter, which keeps it
 * readable; Raised polls it without blocking; Reset drains the counter back to zero.
 */
#include "stopsignal.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

StopSignal::StopSignal() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal()
{
    if (fd >= 0)
        close(fd);
}

void StopSignal::Raise()
{
    uint64_t one = 1;
    while (fd >= 0 && write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void StopSignal::Reset()
{
    uint64_t count;
    while (fd >= 0 && (read(fd, &count, sizeof count) > 0 || errno == EINTR)) {
    }
}

bool StopSignal::Raised() const
{
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}
