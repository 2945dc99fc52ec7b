// A clock for the failed-login guard in tests: a wait passes at once, moves the clock
// on and is noted, so a test sees the waits without spending them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace guardclock {

inline std::atomic<int64_t> now{5000000};
inline std::mutex mutex;
inline std::vector<int64_t> slept;

inline int64_t Now()
{
    return now.load();
}

inline void Sleep(int64_t ms)
{
    std::lock_guard<std::mutex> g(mutex);
    slept.push_back(ms);
    now += ms;
}

// The waits noted so far.
inline std::vector<int64_t> Slept()
{
    std::lock_guard<std::mutex> g(mutex);
    return slept;
}

}  // namespace guardclock
