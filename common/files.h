// Small file helpers used across the system. None of them logs; results say it all.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// 1 when path names an existing file or folder (0 for NULL).
int FileExists(const char* path);

// Size in bytes, 0 when the file cannot be opened.
uint64_t FileSize(const char* path);

// Whole file in a malloc'd buffer with one NUL byte after it (size without the NUL);
// NULL when it cannot be opened, memory runs out or it could not be read whole.
// The caller frees it with free().
char* FileReadAll(const char* path, size_t* size);

// 1 when the file was created or replaced and all bytes were written.
int FileWriteAll(const char* path, const void* data, size_t size);

// A new file (binary, for writing) in the private temporary folder named
// "orva<thread id:8 hex><counter:8 hex>.<ext>" (ext default "tmp", a leading '.'
// dropped), created exclusively so that no two callers ever share one; the path goes
// into buf when given. NULL when no file could be created.
FILE* TempFileOpen(char* buf, size_t size, const char* extension);

// The part after the last '/' or '\' (the path itself when it has neither).
const char* PathFileName(const char* path);

// The text after the last '.' anywhere in the path, NULL when there is none.
const char* FileExtension(const char* path);

// Renames the file to the same path with its extension replaced; 1 on success.
int FileRenameExtension(const char* path, const char* extension);

// Last-write time of the file as local wall-clock seconds since 1970 (0 when it
// cannot be read).
uint32_t FileTimeLocal(const char* path);

// Seconds since 1970 of a Windows file time (100 ns units since 1601), no zone
// conversion; 0 for times before 1970.
uint32_t FileTimeToSeconds(uint64_t fileTime);

// The rest of path when it begins with the program folder (its trailing '/' included),
// else path itself.
const char* PathStripModuleDir(const char* path);

// 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F', -1 otherwise.
int HexCharValue(int c);

// Process privileges map to Linux capabilities: "SeSystemtimePrivilege" is
// CAP_SYS_TIME. Raises (or drops) the capability in the effective set; 1 when that
// worked, 0 when the process is not permitted it or the name is unknown. Linux keeps
// capability sets per thread: call it on the thread that makes the privileged call.
int PrivilegeEnable(const char* privilege, int enable);
