// Starting programs, the server's start-up batch, restarting the own program, and the
// paths of the own program and of the product's data folder.
#pragma once
#include <cstddef>
#include <cstdint>

// Starts a command line (split into argv by the rules of CommandLineSplit; never
// through a shell). Without wait: 1 when the process was created. With wait: 1 only
// when it was created and ended within seconds; its exit code then goes to *exitCode
// when given (128 + signal number when a signal ended it). On 0 errno says why
// (ETIMEDOUT when it still ran). Every child is reaped, also one not waited for.
int ProcessRun(const char* commandLine, int wait, uint32_t seconds, int* exitCode = nullptr);

// Runs a start-up batch: lines of "<seconds> <command line>"; 0 when the file cannot
// be opened, else 1. With deleteAfter the file is deleted afterwards.
int StartupBatchRun(const char* file, int deleteAfter);

// Starts the own program again with the parameters (split like a command line) in the
// program folder and ends this process with exit code 0; on failure logs and returns 0.
int RestartProcess(const char* parameters);
// There is no self-elevation: this restarts as RestartProcess when the process already
// runs as root, else logs and returns 0 (errno EPERM).
int RestartProcessElevated(const char* parameters);
// 1 when the process runs with root rights.
int ProcessIsElevated();

// Folder of the module containing the address (NULL = the program), ending with '/'.
int ModuleDir(const void* moduleAddress, char* buf, size_t size);
// File name of that module, without folder.
int ModuleName(const void* moduleAddress, char* buf, size_t size);

// The product data folder ending with '/', created when missing: mode 2 the per-user
// form, any other mode the common form; mode 0 takes the current log mode first.
int AppDataFolder(char* buf, size_t size, int mode);

// Version words of a binary from its version note: high = major << 16 | minor,
// low = patch << 16 | build. 0 when the file has no note. Out-pointers may be NULL.
int FileVersion(const char* file, uint32_t* fileVersion, uint32_t* productVersion);
int FileVersionFull(const char* file, uint32_t* fileHigh, uint32_t* fileLow, uint32_t* productHigh,
                    uint32_t* productLow);

// The version note: an ELF note (readable with readelf -n) of owner "ORVA", type 1,
// holding four 32-bit words {file high, file low, product high, product low}.
#define ORVA_VERSION_NOTE_TYPE 1
struct OrvaVersionNote {
    uint32_t nameSize;  // 5: "ORVA" and its NUL
    uint32_t descSize;  // 16
    uint32_t type;      // ORVA_VERSION_NOTE_TYPE
    char name[8];       // "ORVA", padded to 4 bytes
    uint32_t words[4];
};
// Put once into a binary's sources to give it a version note.
#define ORVA_VERSION_NOTE(fmaj, fmin, fpatch, fbuild, pmaj, pmin, ppatch, pbuild)                        \
    extern "C" __attribute__((used, section(".note.orva.version"), aligned(4)))                         \
    const OrvaVersionNote orvaVersionNote = {5, 16, ORVA_VERSION_NOTE_TYPE, "ORVA",                     \
        {((uint32_t)(fmaj) << 16) | (fmin), ((uint32_t)(fpatch) << 16) | (fbuild),                     \
         ((uint32_t)(pmaj) << 16) | (pmin), ((uint32_t)(ppatch) << 16) | (pbuild)}}
