/*
 * Reports the bytes an unprivileged writer may still use on a path's file system, using statvfs.
 */
#include "diskspace.h"

#include <sys/statvfs.h>

int64_t DiskFreeBytes(const char* path)
{
    struct statvfs s;
    if (!path || !*path || statvfs(path, &s) != 0)
        return -1;
    // f_bavail counts blocks of f_frsize bytes. Both are widened to 64 bits before multiplying, so
    // large volumes do not overflow.
    return (int64_t)s.f_bavail * (int64_t)s.f_frsize;
}
