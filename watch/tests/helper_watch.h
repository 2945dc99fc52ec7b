// Waiting and clean-up the watchdog's tests share.
#pragma once

#include <functional>
#include <string>

// Polls pred every 10 ms until it holds or ms have passed; whether it held.
bool WaitUntil(const std::function<bool()>& pred, unsigned ms);

// Removes the shared-memory objects whose names begin with prefix (a test's own
// process table and what the programs it started made under it).
void RemoveShmWithPrefix(const std::string& prefix);
