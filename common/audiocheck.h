// Argument checks every audio adapter makes at its exports: is a pointer code, is a
// caller's string readable and short enough. They answer instead of crashing.
#pragma once
#include <cstddef>

// 1 when p lies in an executable mapping of this process.
int AudioPointerIsCode(const void* p);

// Length of the NUL-terminated text at s when it is readable and at most maxLen
// characters long; -1 when NULL or unreadable, -2 when longer than maxLen.
long AudioStringCheck(const char* s, size_t maxLen);
