#include "helper_watch.h"

#include <chrono>
#include <filesystem>
#include <thread>

bool WaitUntil(const std::function<bool()>& pred, unsigned ms)
{
    for (unsigned waited = 0;; waited += 10) {
        if (pred())
            return true;
        if (waited >= ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void RemoveShmWithPrefix(const std::string& prefix)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            fs::remove(e.path(), ec);
}
