// Writing zip archives (log rotation, log snapshots) through minizip.
#pragma once
#include <cstddef>
#include <cstdint>

struct ZipHandle;

// Modes of ZipCreate.
enum {
    ZIP_CREATE = 0,      // create, replacing a file of that name
    ZIP_APPEND = 1,      // add to an existing archive
    ZIP_EXCLUSIVE = 2,   // create only when no file of that name exists
};

// Opens a new archive (or an existing one with ZIP_APPEND); NULL on failure.
// New archives are created 0640.
ZipHandle* ZipCreate(const char* path, int append);
// Adds the file under the entry name exactly as passed (deflate level 9, the file's
// local DOS time). 0 when it cannot be read or minizip fails; the archive stays usable.
int ZipAddFile(ZipHandle* zip, const char* path);
// The same with an entry name of its own.
int ZipAddFileAs(ZipHandle* zip, const char* path, const char* entryName);
// 1 when minizip closed the archive without error; the handle is freed in any case.
int ZipClose(ZipHandle* zip);
// DOS date << 16 | DOS time of the file's last-write time in local time; 0 when missing.
uint32_t FileDosTime(const char* path);
