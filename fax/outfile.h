// Output files that appear whole or not at all: written under a temporary name in
// the target's folder and renamed over the target only when every byte got out, so
// a failed conversion never leaves a truncated document that looks done.
#pragma once
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

struct OutFile {
    std::string path;  // the target
    std::string temp;  // where the bytes go until OutFileCommit
    FILE* file;        // open for binary writing, NULL when only temp is reserved
};

// Creates the temporary file (mode 0666 less umask, like fopen) and opens it with
// stdio when open is set (else it is created and closed, for libraries that open
// it themselves). 0 when it cannot be created.
int OutFileBegin(OutFile* out, const char* path, int open = 1);
// Closes the file (checking every pending write), syncs it to disk and renames it
// over the target (the folder synced too); 1 on success. On failure the temporary file is removed and 0 returned.
int OutFileCommit(OutFile* out);
// Closes and removes the temporary file.
void OutFileAbort(OutFile* out);

// Writes the bytes as the whole new content of path, through OutFile; 1 on success.
int OutFileWriteAll(const char* path, const void* data, size_t size);

// Why the last output of this thread that failed did not get out (an errno value):
// ENOSPC also when the writing library reported no cause but the file system was found
// full while the unfinished file still took its room. 0 after OutFileClearError.
int OutFileLastError();
void OutFileClearError();

// Removes the temporary files that outputs into folder left when their process was
// killed: only those last modified before notAfter and at least quietSeconds ago, so
// that one another process (here or on another machine sharing the folder) is writing
// stays. The names removed go to removed when given; their number is returned.
int OutFileRemoveLeftovers(const char* folder, time_t notAfter, int quietSeconds,
                           std::vector<std::string>* removed = nullptr);
