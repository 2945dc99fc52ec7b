// Free space of the file system a path lies on.
#pragma once
#include <cstdint>

// Bytes an unprivileged writer may still use on the file system holding path; -1 when
// it cannot be told.
int64_t DiskFreeBytes(const char* path);
