// Crash filter, report and dump. Everything the handler needs that might allocate or
// take locks (paths, system lines, the dump tool) is prepared at install time, so the
// handler itself does as little as it can on a damaged process.
#include "crash.h"
#include "log.h"
#include "platform.h"
#include "profile.h"
#include "sysinfo.h"
#include "thread.h"
#include "timevalue.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <link.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

// The equals rule opens and closes each report and the dash rule separates its sections.
static const char RULE_EQ[] = "======================================================================\n";
static const char RULE_DASH[] = "----------------------------------------------------------------------\n";

// Counts entries into CrashFilter across all threads; the third entry ends the process without
// writing anything.
static std::atomic<int> crashCount{0};
// Set by CrashHandlerInstall; CrashThreadPrepare does nothing until it is set.
static std::atomic<int> installed{0};
// Filled at install, or lazily by ModuleFileName, and used as the name of the main program, which
// the loader lists with an empty name.
static char exePath[4096];
static char exeName[256];
static char crashDir[4096];       // the log folder, taken at install
static char sysLines[1024];       // the three system lines of the report, prepared at install
static char dumpTool[4096] = "";  // absolute path of gdb, "" = no dump
static bool dumpToolChosen = false;
static int maxDumps = CRASH_MAX_DUMPS_DEFAULT; // cores kept in the log folder; 0 = none written
// Copy of the caller's hooks: dialogStatus writes the report's dialog section and beforeExit runs
// just before the process ends.
static CrashHooks hooks;
static const int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

static const size_t ALT_STACK_SIZE = 256 * 1024; // room for unwinding and formatting
// This thread's alternate signal stack as mapped by CrashThreadPrepare; with SA_ONSTACK the
// handler runs on it, so a thread whose own stack has overflowed can still be reported.
static thread_local void* altStack;

static const struct {
    uint32_t code;
    const char* name;
} exceptionNames[] = {
    {EXC_ACCESS_VIOLATION, "ACCESS_VIOLATION"},
    {EXC_DATATYPE_MISALIGNMENT, "DATATYPE_MISALIGNMENT"},
    {EXC_BREAKPOINT, "BREAKPOINT"},
    {EXC_SINGLE_STEP, "SINGLE_STEP"},
    {EXC_GUARD_PAGE, "GUARD_PAGE"},
    {EXC_IN_PAGE_ERROR, "IN_PAGE_ERROR"},
    {EXC_INVALID_HANDLE, "INVALID_HANDLE"},
    {EXC_ILLEGAL_INSTRUCTION, "ILLEGAL_INSTRUCTION"},
    {EXC_NONCONTINUABLE_EXCEPTION, "NONCONTINUABLE_EXCEPTION"},
    {EXC_INVALID_DISPOSITION, "INVALID_DISPOSITION"},
    {EXC_ARRAY_BOUNDS_EXCEEDED, "ARRAY_BOUNDS_EXCEEDED"},
    {EXC_FLT_DENORMAL_OPERAND, "FLT_DENORMAL_OPERAND"},
    {EXC_FLT_DIVIDE_BY_ZERO, "FLT_DIVIDE_BY_ZERO"},
    {EXC_FLT_INEXACT_RESULT, "FLT_INEXACT_RESULT"},
    {EXC_FLT_INVALID_OPERATION, "FLT_INVALID_OPERATION"},
    {EXC_FLT_OVERFLOW, "FLT_OVERFLOW"},
    {EXC_FLT_STACK_CHECK, "FLT_STACK_CHECK"},
    {EXC_FLT_UNDERFLOW, "FLT_UNDERFLOW"},
    {EXC_INT_DIVIDE_BY_ZERO, "INT_DIVIDE_BY_ZERO"},
    {EXC_INT_OVERFLOW, "INT_OVERFLOW"},
    {EXC_PRIV_INSTRUCTION, "PRIV_INSTRUCTION"},
    {EXC_STACK_OVERFLOW, "STACK_OVERFLOW"},
    {EXC_FATAL_APP_EXIT, "FATAL_APP_EXIT"},
};

// Linear search of the table; an unknown code gets a fixed text, so callers always have a string
// to print.
const char* ExceptionName(uint32_t code)
{
    for (const auto& e : exceptionNames)
        if (e.code == code)
            return e.name;
    return "unknown exception";
}

// --- modules -------------------------------------------------------------------------

struct ModuleQuery {
    // The address is the input; the remaining fields are filled by FindModule once a loaded
    // segment contains it.
    uintptr_t address;
    const char* name;
    uintptr_t base;
    uint32_t section;
    uintptr_t offset;
    bool found;
};

static const char* ModuleFileName(const char* dlpiName)
{
    if (dlpiName && *dlpiName)
        return dlpiName;
    if (!exePath[0]) {
        // Not installed yet: readlink is safe to call from anywhere.
        ssize_t n = readlink("/proc/self/exe", exePath, sizeof exePath - 1);
        // readlink does not terminate its result; on failure n is -1 and the name becomes empty.
        exePath[n > 0 ? n : 0] = 0;
    }
    return exePath;
}

// Sections are numbered by the order of PT_LOAD segments, starting at 1, and the offset counts
// from the segment's start: an address 0x234 bytes into the second loaded segment gives section 2,
// offset 0x234. Returning 1 stops dl_iterate_phdr.
static int FindModule(struct dl_phdr_info* info, size_t, void* data)
{
    ModuleQuery* q = (ModuleQuery*)data;
    uint32_t loadIndex = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        ++loadIndex;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (q->address >= start && q->address < start + ph.p_memsz) {
            q->name = ModuleFileName(info->dlpi_name);
            q->base = info->dlpi_addr;
            q->section = loadIndex;
            q->offset = q->address - start;
            q->found = true;
            return 1;
        }
    }
    return 0;
}

// When no module holds the address, section and offset are 0, buf is an empty string and the
// result is 0.
int AddressModule(uintptr_t address, char* buf, size_t size, uint32_t* section, uintptr_t* offset)
{
    ModuleQuery q = {address, nullptr, 0, 0, 0, false};
    dl_iterate_phdr(FindModule, &q);
    if (section)
        *section = q.found ? q.section : 0;
    if (offset)
        *offset = q.found ? q.offset : 0;
    if (buf && size)
        snprintf(buf, size, "%s", q.found ? q.name : "");
    return q.found ? 1 : 0;
}

static int ListModule(struct dl_phdr_info* info, size_t, void* data)
{
    FILE* report = (FILE*)data;
    uintptr_t base = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            // The printed base is the load bias plus the first loaded segment's virtual address,
            // which is where the module's image begins in memory; returning 0 keeps the walk going
            // over every module.
            base += info->dlpi_phdr[i].p_vaddr;
            break;
        }
    const char* name = ModuleFileName(info->dlpi_name);
    // The kernel's vDSO has no file; it says nothing worth a line.
    if (strncmp(name, "linux-vdso", 10) != 0)
        fprintf(report, "%08lx %s\n", (unsigned long)base, name);
    return 0;
}

// --- report --------------------------------------------------------------------------

void CrashStackWalk(FILE* report, const void* context)
{
    // Without a context the walk starts in this function; with a signal context it starts at the
    // interrupted instruction, and UNW_INIT_SIGNAL_FRAME tells libunwind that the first frame was
    // interrupted rather than making a call.
    if (!report)
        return;
    fprintf(report, "Address  Frame    Location\n");
    unw_context_t uc;
    unw_cursor_t cursor;
    int rc;
    if (context) {
        // Copies no more than the smaller of the two structures, so neither is overrun.
        memcpy(&uc, context, sizeof(ucontext_t) < sizeof uc ? sizeof(ucontext_t) : sizeof uc);
        rc = unw_init_local2(&cursor, &uc, UNW_INIT_SIGNAL_FRAME);
    } else {
        unw_getcontext(&uc);
        rc = unw_init_local(&cursor, &uc);
    }
    if (rc != 0)
        return;
    // At most 128 frames; the walk also stops at a zero instruction pointer or when unw_step
    // reports the end (0) or an error (negative).
    for (int frame = 0; frame < 128; ++frame) {
        unw_word_t ip = 0, sp = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &ip);
        unw_get_reg(&cursor, UNW_REG_SP, &sp);
        if (ip == 0)
            break;
        fprintf(report, "%08lx %08lx", (unsigned long)ip, (unsigned long)sp);
        // A return address points behind its call; look up the call itself.
        uintptr_t look = frame == 0 ? (uintptr_t)ip : (uintptr_t)ip - 1;
        char module[4096];
        uint32_t sec = 0;
        uintptr_t ofs = 0;
        // Frame 0 is the faulting instruction itself, so only the later frames are moved back one
        // byte before the module lookup.
        if (AddressModule(look, module, sizeof module, &sec, &ofs))
            fprintf(report, " %s:%04x:%08lx", module, sec, (unsigned long)ofs);
        else
            fprintf(report, " NULL");
        char proc[512];
        unw_word_t off = 0;
        if (unw_get_proc_name(&cursor, proc, sizeof proc, &off) == 0)
            fprintf(report, " (%s+0x%lx)", proc, (unsigned long)off);
        fputc('\n', report);
        if (unw_step(&cursor) <= 0)
            break;
    }
}

// Prints the interrupted thread's general registers from the signal context; nothing is printed
// without a context or on other architectures.
static void WriteRegisters(FILE* report, const void* context)
{
#if defined(__x86_64__)
    if (!context)
        return;
    const greg_t* g = ((const ucontext_t*)context)->uc_mcontext.gregs;
    auto r = [g](int i) { return (unsigned long long)g[i]; };
    fprintf(report, " rax:%016llx rbx:%016llx rcx:%016llx rdx:%016llx\n", r(REG_RAX), r(REG_RBX), r(REG_RCX), r(REG_RDX));
    fprintf(report, " rsi:%016llx rdi:%016llx\n", r(REG_RSI), r(REG_RDI));
    fprintf(report, "  r8:%016llx  r9:%016llx r10:%016llx r11:%016llx\n", r(REG_R8), r(REG_R9), r(REG_R10), r(REG_R11));
    fprintf(report, " r12:%016llx r13:%016llx r14:%016llx r15:%016llx\n", r(REG_R12), r(REG_R13), r(REG_R14), r(REG_R15));
    // Only the low 16 bits of the combined segment word hold cs.
    fprintf(report, "  cs:%08llx rip:%016llx\n", r(REG_CSGSFS) & 0xffff, r(REG_RIP));
    fprintf(report, " rsp:%016llx rbp:%016llx\n", r(REG_RSP), r(REG_RBP));
    fprintf(report, " flg:%08llx\n", r(REG_EFL));
#elif defined(__aarch64__)
    if (!context)
        return;
    const mcontext_t& m = ((const ucontext_t*)context)->uc_mcontext;
    // Four registers per line: x0 to x27 fill seven lines and the last line holds only x28, x29
    // and x30.
    for (int i = 0; i < 31; i += 4) {
        for (int k = i; k < i + 4 && k < 31; ++k)
            fprintf(report, " x%-2d:%016llx", k, (unsigned long long)m.regs[k]);
        fputc('\n', report);
    }
    fprintf(report, "  sp:%016llx  pc:%016llx\n", (unsigned long long)m.sp, (unsigned long long)m.pc);
    fprintf(report, " flg:%08llx\n", (unsigned long long)m.pstate);
#else
    (void)report;
    (void)context;
#endif
}

// The short summary always goes to the log; the full report follows only when a file is given,
// otherwise the log records that the report failed.
void CrashReportWrite(FILE* report, const CrashInfo* info)
{
    if (!info)
        return;
    char module[4096];
    uint32_t sec = 0;
    uintptr_t ofs = 0;
    if (!AddressModule(info->address, module, sizeof module, &sec, &ofs))
        snprintf(module, sizeof module, "?");
    const char* name = ExceptionName(info->code);
    const char* flag = info->code == EXC_NONCONTINUABLE_EXCEPTION ? "non-" : "";

    LogPrintf("=====================");
    LogPrintf(" error: exception raised");
    LogPrintf("module: %s", module);
    LogPrintf("  code: 0x%08x (%s)", info->code, name);
    LogPrintf("  addr: 0x%08lx", (unsigned long)info->address);
    LogPrintf("  flag: %scontinuable", flag);
    LogPrintf("---------------------");
    if (!report) {
        LogPrintf("error writing error report");
        return;
    }

    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    fputs(RULE_EQ, report);
    // tm counts months from 0 and years from 1900, so both are corrected for a day.month.year
    // date.
    fprintf(report, "Error report %d.%d.%d, %d:%02d:%02d\n\n", lt.tm_mday, lt.tm_mon + 1, lt.tm_year + 1900, lt.tm_hour,
            lt.tm_min, lt.tm_sec);
    fprintf(report, "ORVA Merrowin %d.%d.%d.%d ", 3, 0, 15, 20);
    fprintf(report, "(release build)\n");
    // Prepared at install; without an install the system lines are empty.
    fputs(sysLines, report);

    fputs(RULE_DASH, report);
    fprintf(report, "module: %s\n", module);
    fprintf(report, "thread: 0x%08x\n", info->threadId);
    fprintf(report, "  code: 0x%08x (%s)\n", info->code, name);
    // Only these two codes come from SIGSEGV, where the accessed address and the write flag are
    // meaningful.
    if (info->code == EXC_ACCESS_VIOLATION || info->code == EXC_STACK_OVERFLOW)
        fprintf(report, "    op: %s at 0x%08lx\n", info->write ? "write" : "read", (unsigned long)info->accessed);
    fprintf(report, "  addr: 0x%08lx\n", (unsigned long)info->address);
    fprintf(report, "  flag: %scontinuable\n", flag);
    fprintf(report, "   sec: 0x%04x\n", sec);
    fprintf(report, "   ofs: 0x%08lx\n", (unsigned long)ofs);

    fputs(RULE_DASH, report);
    WriteRegisters(report, info->context);

    fputs(RULE_DASH, report);
    CrashStackWalk(report, info->context);
    fputs(RULE_DASH, report);
    fprintf(report, "Address  Module\n");
    dl_iterate_phdr(ListModule, report);

    fputs(RULE_DASH, report);
    fprintf(report, "Active Dialogs:\n");
    // Without the hook the dialog section stays empty.
    if (hooks.dialogStatus)
        hooks.dialogStatus(report);
    fputs(RULE_EQ, report);
    fflush(report);
}

// --- dump ----------------------------------------------------------------------------

static bool FileThere(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// A core is hundreds of megabytes: only the newest few are kept. Runs in the crash
// handler too, so it lists the folder with plain system calls and allocates nothing.
static bool IsDumpName(const char* name)
{
    // Needs at least one character before a case-insensitive ".dmp", so a name that is only ".dmp"
    // does not count.
    size_t n = strlen(name);
    return n > 4 && strcasecmp(name + n - 4, ".dmp") == 0;
}

static void DumpsTrim(const char* folder, int keep)
{
    // A negative keep is taken as 0, which removes every core.
    if (keep < 0)
        keep = 0;
    int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    // Each round removes the oldest core while there are more than keep; a round
    // that removes nothing ends it.
    for (int round = 0; round < 1000; ++round) {
        int count = 0;
        char oldest[256] = "";
        struct timespec oldestTime = {0, 0};
        char buf[8192];
        // Each round rewinds and reads the whole folder again, so the count reflects the previous
        // removal. With keep 2 and four cores, two rounds each remove the oldest and the third
        // finds 2 and stops.
        lseek(dirFd, 0, SEEK_SET);
        for (;;) {
            long got = syscall(SYS_getdents64, dirFd, buf, sizeof buf);
            if (got <= 0)
                break;
            for (long pos = 0; pos < got;) {
                // The layout of the records SYS_getdents64 returns; reclen is the full record
                // length used to step to the next one.
                struct Dirent64 {
                    uint64_t ino;
                    int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const Dirent64* e = (const Dirent64*)(buf + pos);
                pos += e->reclen;
                // Names too long for oldest are skipped, so such files are never counted or
                // removed.
                if (!IsDumpName(e->name) || strlen(e->name) >= sizeof oldest)
                    continue;
                struct stat st;
                // The lstat-style check counts only regular files; a symbolic link ending in .dmp
                // is neither followed nor removed.
                if (fstatat(dirFd, e->name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                    continue;
                ++count;
                // Oldest means earliest modification time, comparing seconds and then nanoseconds;
                // on a tie the first name read is kept.
                if (!oldest[0] || st.st_mtim.tv_sec < oldestTime.tv_sec ||
                    (st.st_mtim.tv_sec == oldestTime.tv_sec && st.st_mtim.tv_nsec < oldestTime.tv_nsec)) {
                    oldestTime = st.st_mtim;
                    strcpy(oldest, e->name);
                }
            }
        }
        // Also stops when nothing qualifies or the unlink fails, so a core that cannot be removed
        // cannot keep the loop going.
        if (count <= keep || !oldest[0] || unlinkat(dirFd, oldest, 0) != 0)
            break;
    }
    close(dirFd);
}

// Writes an ELF core of this process with gdb. The tracer is a child of ours, which
// the kernel lets attach only once we name it as our tracer.
static bool DumpWrite(const char* path)
{
    if (!dumpTool[0])
        return false;
    char pidText[32], command[4600];
    snprintf(pidText, sizeof pidText, "%d", (int)getpid());
    // gcore and its path travel as one -ex argument; -nx makes gdb ignore init files and --batch
    // makes it exit after the command.
    snprintf(command, sizeof command, "gcore %s", path);
    char* const argv[] = {(char*)"gdb", (char*)"--batch", (char*)"-nx", (char*)"-p", pidText, (char*)"-ex", command, nullptr};
    char* const envp[] = {(char*)"PATH=/usr/bin:/bin", (char*)"LANG=C", nullptr};
    // The child waits on this pipe until the parent has named it as tracer, otherwise its attach
    // could come first and be refused.
    int go[2];
    if (pipe(go) != 0)
        return false;
    pid_t child = fork();
    if (child < 0) {
        close(go[0]);
        close(go[1]);
        return false;
    }
    if (child == 0) {
        char c;
        close(go[1]);
        // If the parent closes the pipe without writing, read returns 0 and the child gives up
        // with 127.
        if (read(go[0], &c, 1) != 1)
            _exit(127);
        umask(027); // the core holds our memory, secrets included: never for others to read
        // gdb's input and output go to /dev/null so nothing it prints reaches our own descriptors.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execve(dumpTool, argv, envp);
        _exit(127);
    }
    close(go[0]);
    prctl(PR_SET_PTRACER, (unsigned long)child, 0, 0, 0);
    ssize_t ignored = write(go[1], "g", 1);
    (void)ignored;
    close(go[1]);
    int status = 0;
    bool ended = false;
    // Polls every 100 ms, 1200 times; EINTR only repeats the poll, any other wait error ends it
    // early.
    for (int i = 0; i < 1200 && !ended; ++i) { // up to 120 s
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child)
            ended = true;
        else if (r < 0 && errno != EINTR)
            break;
        else {
            struct timespec ts = {0, 100000000};
            nanosleep(&ts, nullptr);
        }
    }
    // A gdb still running is killed and reaped, and the dump counts as failed.
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // Withdraws the tracer permission once the child is gone.
    prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    struct stat st;
    // Success needs exit status 0 and a non-empty file at the path.
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && stat(path, &st) == 0 && st.st_size > 0;
}

void CrashSetDumpTool(const char* tool)
{
    // Marked as chosen even when tool is empty, so install does not fall back to gdb; an empty or
    // null tool turns dumps off.
    dumpToolChosen = true;
    dumpTool[0] = 0;
    if (!tool || !*tool)
        return;
    // A name containing a slash is used as given if executable; a bare name is searched for in
    // each PATH folder.
    if (strchr(tool, '/')) {
        if (access(tool, X_OK) == 0)
            snprintf(dumpTool, sizeof dumpTool, "%s", tool);
        return;
    }
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Runs up to and including the end, so the last folder is tried; empty entries such as those
    // of "a::b" are skipped by end > start. With the default "/usr/bin:/bin" and "gdb",
    // /usr/bin/gdb is tried before /bin/gdb.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + tool;
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            snprintf(dumpTool, sizeof dumpTool, "%s", candidate.c_str());
            return;
        }
        start = end + 1;
    }
}

// --- filter --------------------------------------------------------------------------

[[noreturn]] static void CrashEnd()
{
    // _exit skips atexit handlers and static destructors, which may not work on a damaged process.
    if (hooks.beforeExit)
        hooks.beforeExit();
    // The slot keeps its pid, so the watchdog relaunches the program.
    _exit(0);
}

static void CrashFilter(const CrashInfo* info)
{
    // The noncontinuable code ends at once without report, dump or count; every other path reaches
    // CrashEnd at the end of this function.
    if (info->code == EXC_NONCONTINUABLE_EXCEPTION) {
        LogPrintf(" error: exception NONCONTINUABLE_EXCEPTION");
        CrashEnd();
    }
    // fetch_add returns the earlier count: the first entry and one fault during its handling go
    // on, the third ends here.
    if (crashCount.fetch_add(1) >= 2) {
        LogPrintf(" error: exception in exception handler");
        CrashEnd();
    }

    char dir[4096];
    // The folder taken at install is preferred; LogDir is called only when the handler was never
    // installed.
    if (crashDir[0])
        snprintf(dir, sizeof dir, "%s", crashDir);
    else
        LogDir(dir, sizeof dir);
    size_t n = strlen(dir);
    if (n == 0 || dir[n - 1] != '/')
        snprintf(dir + n, sizeof dir - n, "/");
    // Neither the dump nor the report of an earlier crash may be overwritten.
    char base[4400], dumpPath[4416], reportPath[4416];
    // Names are folder, underscore, program name, dot and the stamp as eight hex digits; when
    // either file of stamp 0x5f000000 exists, 0x5f000001 is tried next, so earlier crash files
    // keep their names.
    uint32_t stamp = TimeNow();
    for (uint32_t k = 0; k < 100000; ++k) {
        snprintf(base, sizeof base, "%s_%s.%08x", dir, exeName, stamp + k);
        snprintf(dumpPath, sizeof dumpPath, "%s.dmp", base);
        snprintf(reportPath, sizeof reportPath, "%s.report", base);
        if (!FileThere(dumpPath) && !FileThere(reportPath))
            break;
    }

    // The report first: it is the part that is read, and it is cheap. It names the
    // callers of the dialogs: the service's group may read it, others not.
    FILE* report = nullptr;
    // O_NOFOLLOW refuses a symbolic link placed at the report path.
    int fd = open(reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) {
        report = fdopen(fd, "w");
        if (!report)
            close(fd);
    }
    if (!report)
        LogPrintf(" error: can't write dump in exception handler");
    // Called even when no file opened, so the log still gets the summary.
    CrashReportWrite(report, info);
    if (report) {
        fclose(report);
        LogPrintf("crash report <%s>", reportPath);
    }

    if (dumpTool[0] && maxDumps > 0) {
        // Room for the new core first, so the folder never holds more than the setting.
        DumpsTrim(dir, maxDumps - 1);
        if (DumpWrite(dumpPath)) {
            LogPrintf("crash dump <%s>", dumpPath);
        } else {
            // A failed dump leaves no partial core behind to be counted by later trims.
            unlink(dumpPath);
            LogPrintf(" error: can't write dump in exception handler");
        }
    }
    CrashEnd();
}

// Turns a signal and its si_code into one of the exception codes; the write flag is only set for
// SIGSEGV on x86_64, from the page-fault error code.
static uint32_t CodeOfSignal(int sig, const siginfo_t* si, const ucontext_t* uc, int* write)
{
    *write = 0;
    switch (sig) {
    case SIGSEGV: {
#if defined(__x86_64__)
        if (uc)
            *write = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0; // page-fault error code: bit 1 = write
        uintptr_t sp = uc ? (uintptr_t)uc->uc_mcontext.gregs[REG_RSP] : 0;
#elif defined(__aarch64__)
        uintptr_t sp = uc ? (uintptr_t)uc->uc_mcontext.sp : 0;
#else
        uintptr_t sp = 0;
#endif
        uintptr_t a = (uintptr_t)si->si_addr;
        // A fault just below the stack pointer is the stack running into its guard.
        if (sp && a < sp + 4096 && a + 65536 > sp)
            return EXC_STACK_OVERFLOW;
        return EXC_ACCESS_VIOLATION;
    }
    case SIGBUS:
        // BUS_ADRALN is misalignment; every other bus error is reported as a page that could not
        // be read in.
        return si->si_code == BUS_ADRALN ? EXC_DATATYPE_MISALIGNMENT : EXC_IN_PAGE_ERROR;
    case SIGFPE:
        switch (si->si_code) {
        case FPE_INTDIV: return EXC_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXC_INT_OVERFLOW;
        case FPE_FLTDIV: return EXC_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXC_FLT_OVERFLOW;
        case FPE_FLTUND: return EXC_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXC_FLT_INEXACT_RESULT;
        // FPE_FLTSUB is the subscript-out-of-range code, hence the bounds name.
        case FPE_FLTSUB: return EXC_ARRAY_BOUNDS_EXCEEDED;
        default: return EXC_FLT_INVALID_OPERATION;
        }
    case SIGILL:
        return si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG ? EXC_PRIV_INSTRUCTION : EXC_ILLEGAL_INSTRUCTION;
    case SIGABRT:
        return EXC_FATAL_APP_EXIT;
    default:
        return EXC_INVALID_DISPOSITION;
    }
}

// Runs on the alternate stack with no signal blocked; CrashFilter never returns, so neither does
// this handler.
static void CrashSignal(int sig, siginfo_t* si, void* context)
{
    // Should the handler itself hang on a damaged process, the alarm still ends it.
    alarm(180);
    const ucontext_t* uc = (const ucontext_t*)context;
    CrashInfo info = {};
    info.signal = sig;
    info.code = CodeOfSignal(sig, si, uc, &info.write);
    info.accessed = (uintptr_t)si->si_addr;
#if defined(__x86_64__)
    info.address = uc ? (uintptr_t)uc->uc_mcontext.gregs[REG_RIP] : 0;
#elif defined(__aarch64__)
    info.address = uc ? (uintptr_t)uc->uc_mcontext.pc : 0;
#endif
    // For these signals si_addr is the faulting instruction rather than an accessed datum, so no
    // accessed address is reported.
    if (sig == SIGABRT || sig == SIGILL || sig == SIGFPE)
        info.accessed = 0;
    info.threadId = (uint32_t)gettid();
    info.context = context;
    CrashFilter(&info);
}

// Gives the calling thread its own alternate stack after install; a thread that already has an
// enabled one keeps it, and a failed mapping leaves it without one.
void CrashThreadPrepare()
{
    if (altStack || !installed.load())
        return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    void* mem = mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED)
        return;
    stack_t ss = {};
    ss.ss_sp = mem;
    ss.ss_size = ALT_STACK_SIZE;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, ALT_STACK_SIZE);
        return;
    }
    altStack = mem;
}

void CrashThreadRelease()
{
    // Only a stack mapped by CrashThreadPrepare on this thread is disabled and unmapped.
    if (!altStack)
        return;
    stack_t ss = {};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(altStack, ALT_STACK_SIZE);
    altStack = nullptr;
}

void CrashHooksSet(const CrashHooks* h)
{
    // A null pointer clears both hooks.
    if (h)
        hooks = *h;
    else
        hooks = CrashHooks{};
}

void CrashHandlerInstall()
{
    std::string exe = PlatformProgramPath();
    snprintf(exePath, sizeof exePath, "%s", exe.c_str());
    snprintf(exeName, sizeof exeName, "%s", PlatformProgramName().c_str());
    // A tool chosen earlier, even an empty one, is kept.
    if (!dumpToolChosen)
        CrashSetDumpTool("gdb");

    // The system lines as the report shows them, taken now rather than on a damaged heap.
    char* text = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    if (mem) {
        SysInfoCpu(mem, nullptr, 0);
        SysInfoOs(mem, nullptr, 0);
        SysInfoUser(mem, nullptr, 0);
        fclose(mem);
        // The text is copied into the fixed buffer, cut at its size, so the handler needs no heap
        // to print it.
        snprintf(sysLines, sizeof sysLines, "%s", text ? text : "");
        free(text);
    }
    LogDir(crashDir, sizeof crashDir); // creates the folder now, while that is still safe

    // How many cores the log folder keeps; empty is the default, 0 writes none.
    char keep[16];
    ProfileGetString(CRASH_PROFILE_SECTION, CRASH_PROFILE_MAX_DUMPS, keep, sizeof keep);
    // The string read tells an empty setting from a written 0: empty takes the default, a negative
    // number becomes 0.
    maxDumps = keep[0] ? ProfileGetInt(CRASH_PROFILE_SECTION, CRASH_PROFILE_MAX_DUMPS) : CRASH_MAX_DUMPS_DEFAULT;
    if (maxDumps < 0)
        maxDumps = 0;
    if (crashDir[0])
        DumpsTrim(crashDir, maxDumps);

    // Set before CrashThreadPrepare, which does nothing while it is clear.
    installed = 1;
    CrashThreadPrepare();
    struct sigaction sa = {};
    sa.sa_sigaction = CrashSignal;
    // A fault while the filter runs must reach the filter again (its counter then ends
    // the process orderly): a blocked fault signal would let the kernel kill us instead.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    // The same handler serves each listed signal.
    for (int s : crashSignals)
        sigaction(s, &sa, nullptr);
    // Frames of libunwind and the dynamic loader are warmed up before they are needed.
    unw_context_t uc;
    unw_cursor_t cursor;
    unw_getcontext(&uc);
    unw_init_local(&cursor, &uc);
    char proc[64];
    unw_word_t off;
    unw_get_proc_name(&cursor, proc, sizeof proc, &off);
}

// --- listing and purge ---------------------------------------------------------------

int DirList(std::vector<DirEntry>* list, const char* pattern)
{
    // Appends to the list without clearing it and returns how many entries it added; bad arguments
    // or a folder that cannot be opened give 0.
    if (!list || !pattern || !*pattern)
        return 0;
    std::string p = PathSlashes(std::string(pattern));
    size_t slash = p.rfind('/');
    std::string folder = slash == std::string::npos ? "." : p.substr(0, slash + 1);
    std::string mask = slash == std::string::npos ? p : p.substr(slash + 1);
    if (mask == "*.*")
        mask = "*"; // the original wildcard for every name, dotted or not
    if (folder.empty())
        folder = "/";
    DIR* d = opendir(folder.c_str());
    if (!d)
        return 0;
    int added = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // Matching ignores case, so "*.dmp" also finds ".DMP" names.
        if (fnmatch(mask.c_str(), e->d_name, FNM_CASEFOLD) != 0)
            continue;
        std::string full = folder + (folder.back() == '/' ? "" : "/") + e->d_name;
        struct statx sx;
        // statx follows symbolic links here; entries it cannot read are skipped.
        if (statx(AT_FDCWD, full.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
            continue;
        DirEntry de = {};
        snprintf(de.name, sizeof de.name, "%s", e->d_name);
        de.attributes = S_ISDIR(sx.stx_mode) ? DIRENTRY_FOLDER : DIRENTRY_FILE;
        // The creation time is the birth time where the file system reports one, otherwise the
        // change time.
        de.created = (uint32_t)((sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec);
        de.accessed = (uint32_t)sx.stx_atime.tv_sec;
        de.written = (uint32_t)sx.stx_mtime.tv_sec;
        de.size = sx.stx_size;
        list->push_back(de);
        ++added;
    }
    closedir(d);
    return added;
}

// Dumps and reports are ranked together, newest written first; a file goes when it is older than
// days or ranks after the first count files. With days 7 the limit is 604800 seconds; with count
// 4, the fifth newest and every older file go whatever their age.
void CrashDumpsPurge(int days, int count)
{
    char dir[4096];
    LogDir(dir, sizeof dir);
    std::string folder = dir;
    if (folder.empty())
        return;
    if (folder.back() != '/')
        folder += '/';
    std::vector<DirEntry> list;
    DirList(&list, (folder + "*.dmp").c_str());
    DirList(&list, (folder + "*.report").c_str());
    std::stable_sort(list.begin(), list.end(), [](const DirEntry& a, const DirEntry& b) { return a.written > b.written; });
    uint32_t now = TimeNow();
    // A negative days gives limit 0, removing every file written before the current second.
    uint64_t limit = (uint64_t)(days < 0 ? 0 : days) * 86400u;
    int number = 0;
    for (const DirEntry& e : list) {
        if (e.attributes & DIRENTRY_FOLDER)
            continue;
        ++number;
        // A write time at or after now never counts as old.
        bool old = e.written < now && (uint64_t)(now - e.written) > limit;
        if (old || number > count)
            unlink((folder + e.name).c_str());
    }
}
