// Crash reports: when a thread faults, a core dump and a readable report go into the
// log folder, a summary into the log, and the process ends so that the watchdog
// relaunches it. Old dumps and reports are purged at each start.
#pragma once
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Exception codes of the designed fault names; a signal is mapped onto one of them.
enum : uint32_t {
    EXC_GUARD_PAGE = 0x80000001u,
    EXC_DATATYPE_MISALIGNMENT = 0x80000002u,
    EXC_BREAKPOINT = 0x80000003u,
    EXC_SINGLE_STEP = 0x80000004u,
    EXC_ACCESS_VIOLATION = 0xC0000005u,
    EXC_IN_PAGE_ERROR = 0xC0000006u,
    EXC_INVALID_HANDLE = 0xC0000008u,
    EXC_ILLEGAL_INSTRUCTION = 0xC000001Du,
    EXC_NONCONTINUABLE_EXCEPTION = 0xC0000025u,
    EXC_INVALID_DISPOSITION = 0xC0000026u,
    EXC_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu,
    EXC_FLT_DENORMAL_OPERAND = 0xC000008Du,
    EXC_FLT_DIVIDE_BY_ZERO = 0xC000008Eu,
    EXC_FLT_INEXACT_RESULT = 0xC000008Fu,
    EXC_FLT_INVALID_OPERATION = 0xC0000090u,
    EXC_FLT_OVERFLOW = 0xC0000091u,
    EXC_FLT_STACK_CHECK = 0xC0000092u,
    EXC_FLT_UNDERFLOW = 0xC0000093u,
    EXC_INT_DIVIDE_BY_ZERO = 0xC0000094u,
    EXC_INT_OVERFLOW = 0xC0000095u,
    EXC_PRIV_INSTRUCTION = 0xC0000096u,
    EXC_STACK_OVERFLOW = 0xC00000FDu,
    EXC_FATAL_APP_EXIT = 0x40000015u, // abort()
};

// The fault as the report describes it.
struct CrashInfo {
    uint32_t code;        // EXC_...
    int signal;           // the signal that carried it
    uintptr_t address;    // faulting instruction
    uintptr_t accessed;   // memory address accessed (access violations)
    int write;            // 1 when the access was a write
    uint32_t threadId;    // kernel id of the faulting thread
    const void* context;  // ucontext_t of the fault, NULL when none
};

// One file or folder found by DirList.
#define DIRENTRY_FOLDER 0x10u
#define DIRENTRY_FILE 0x80u
struct DirEntry {
    char name[260];       // without folder
    uint32_t attributes;  // DIRENTRY_FOLDER or DIRENTRY_FILE
    uint32_t created;     // TimeValues (UTC seconds)
    uint32_t accessed;
    uint32_t written;
    uint64_t size;
};

// Profile setting: how many dumps (ELF cores) the log folder keeps, the newest ones;
// empty means the default, 0 writes no dump at all. Reports are not counted.
#define CRASH_PROFILE_SECTION "crash"
#define CRASH_PROFILE_MAX_DUMPS "maxdumps"
#define CRASH_MAX_DUMPS_DEFAULT 2

// Installs the crash filter for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on an
// alternate stack (so a stack overflow is reported too), reads the dump setting and
// trims the kept dumps to it. Call early in main.
void CrashHandlerInstall();
// Gives the calling thread an alternate signal stack of its own (threads made with
// ThreadCreate get one by themselves). Harmless when one is already set.
void CrashThreadPrepare();
void CrashThreadRelease();

// Hooks of the program that installs the filter: the server writes its active dialogs
// into the report and notes the crash in its process-table slot before it ends.
struct CrashHooks {
    void (*dialogStatus)(FILE* report);  // the "Active Dialogs:" section
    void (*beforeExit)(void);            // e.g. raise crashCount, close the process table
};
void CrashHooksSet(const CrashHooks* hooks);

// The name of an exception code ("ACCESS_VIOLATION", ...); for other codes a text of
// its own. Returns a static text.
const char* ExceptionName(uint32_t code);

// The module file containing a code address, the 1-based number of its loaded segment
// that holds the address and the offset into it (0, 0 when none holds it). 1/0.
int AddressModule(uintptr_t address, char* buf, size_t size, uint32_t* section, uintptr_t* offset);

// Logs the summary and writes the report text (report may be NULL: summary only).
void CrashReportWrite(FILE* report, const CrashInfo* info);
// The stack section of the report, unwound from the fault's context.
void CrashStackWalk(FILE* report, const void* context);

// Deletes dumps and reports in the log folder older than days, and all but the newest
// count of the rest.
void CrashDumpsPurge(int days, int count);

// Appends the files and folders matching a wildcard path ("folder/*.dmp"; "*.*" is
// every name); returns the number appended.
int DirList(std::vector<DirEntry>* list, const char* pattern);

// Test seam: the external dump writer ("gdb" by default; "" writes no dump).
void CrashSetDumpTool(const char* tool);
