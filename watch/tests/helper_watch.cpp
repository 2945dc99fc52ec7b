/*
 * Test helpers: a bounded wait that hands its predicate and limit to the shared test environment,
 * and a sweep of /dev/shm by name prefix.
 */
#include "helper_watch.h"
#include "testenv.h"

#include <chrono>
#include <filesystem>
#include <thread>

bool WaitUntil(const std::function<bool()>& pred, unsigned ms)
{
    return testenv::Eventually(pred, (int)ms);
}

void RemoveShmWithPrefix(const std::string& prefix)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            fs::remove(e.path(), ec);
}
