// Programs started by the system, the start-up batch, restart of the own program, and
// the module and data-folder paths.
#include "process.h"
#include "log.h"
#include "platform.h"
#include "procspawn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A command written for the original platform may name "x.exe" or use '\' in the
// program path; programs here have no extension and '/' separators.
static std::string ProgramPathFix(std::string prog)
{
    if (prog.find('\\') != std::string::npos)
        prog = PathSlashes(prog);
    size_t n = prog.size();
    // The extension is kept only when the path has a folder and a file of that full name exists.
    // "tool.exe" becomes "tool"; "/opt/a/tool.exe" stays when it is there and becomes
    // "/opt/a/tool" when it is not. The n > 4 test leaves a bare ".exe" as it is.
    if (n > 4 && strcasecmp(prog.c_str() + n - 4, ".exe") == 0) {
        struct stat st;
        if (prog.find('/') == std::string::npos || stat(prog.c_str(), &st) != 0)
            prog.resize(n - 4);
    }
    return prog;
}

// Folds a wait status into one number: the exit code, or 128 plus the signal number (SIGKILL gives
// 137), and -1 for anything else.
static int ExitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int ProcessRun(const char* commandLine, int wait, uint32_t seconds, int* exitCode)
{
    std::vector<std::string> argv = CommandLineSplit(commandLine);
    if (argv.empty()) {
        errno = ENOENT;
        return 0;
    }
    argv[0] = ProgramPathFix(argv[0]);
    // The child shares our stdin, stdout and stderr and gets a session of its own; the empty
    // environment means SpawnEnvironment().
    SpawnOptions opt = {nullptr, 0, 1, 2, true};
    pid_t pid;
    if (!PlatformSpawn(argv, {}, opt, &pid))
        return 0;
    if (!wait) {
        PlatformReapLater(pid);
        return 1;
    }
    int status = 0;
    // Computed in 64 bits and capped at 0x7fffffff ms, about 24.8 days: 3000000 seconds is 3e9 ms
    // and is capped. A seconds value of 0 gives a wait of 0 ms.
    uint64_t ms = (uint64_t)seconds * 1000;
    int rc = PlatformWaitChild(pid, ms > 0x7fffffff ? 0x7fffffff : (int)ms, &status);
    if (rc == 1) {
        if (exitCode)
            *exitCode = ExitCodeOf(status);
        return 1;
    }
    // errno is kept across the hand-over to the reaper, so the reason from the wait reaches the
    // caller.
    int e = errno;
    if (rc == 0)
        PlatformReapLater(pid); // still running: it is left to end on its own
    errno = e;
    return 0;
}

static bool IsBlank(char c)
{
    // CR and LF count as blanks, so the newline that getline keeps and the CR of a CRLF line are
    // trimmed away.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int StartupBatchRun(const char* file, int deleteAfter)
{
    if (!file)
        return 0;
    FILE* f = fopen(file, "r");
    if (!f)
        return 0;
    LogPrintf("process startup batch <%s>", file);
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    int lineNo = 0;
    // getline grows the buffer as needed, so a line of any length is read whole before the length
    // check.
    while ((len = getline(&line, &cap, f)) >= 0) {
        ++lineNo;
        std::string s(line, (size_t)len);
        size_t a = 0, b = s.size();
        while (a < b && IsBlank(s[a]))
            ++a;
        while (b > a && IsBlank(s[b - 1]))
            --b;
        s = s.substr(a, b - a);
        if (s.empty() || s[0] == '#' || s[0] == ';')
            continue;
        // Cutting a long line would run its tail as a command of its own.
        if (s.size() > 511) {
            LogPrintf("error: startup batch line %d too long, skipped", lineNo);
            continue;
        }
        // The first blank ends the seconds field; a line without one has no command.
        size_t sep = s.find_first_of(" \t");
        if (sep == std::string::npos)
            continue;
        // atoi gives 0 for a non-number. So "x cmd" and "0 cmd" start cmd without waiting, "5 cmd"
        // waits up to 5 seconds, and a negative count does not wait.
        int secs = atoi(s.substr(0, sep).c_str());
        std::string cmd = s.substr(sep + 1);
        size_t c = 0;
        while (c < cmd.size() && (cmd[c] == ' ' || cmd[c] == '\t'))
            ++c;
        if (c == cmd.size())
            continue;
        // Cleared first, so a failure logs the errno that ProcessRun left and not an older one.
        errno = 0;
        if (ProcessRun(cmd.c_str(), secs > 0, secs > 0 ? (uint32_t)secs : 0))
            LogPrintf("process <%s> OK", cmd.c_str());
        else
            LogPrintf("process <%s> FAILED: %u", cmd.c_str(), (unsigned)errno);
    }
    free(line);
    fclose(f);
    // The file is deleted only after every line has run; a failed unlink is not logged.
    if (deleteAfter && unlink(file) == 0)
        LogPrintf("process startup batch <%s> deleted", file);
    return 1;
}

static void LogSystemErrorLocal(const char* text, unsigned code)
{
    char msg[256];
    msg[0] = 0;
    // The GNU strerror_r returns the text, which may lie in msg or elsewhere; msg starts empty in
    // case it is used as it is.
    const char* m = strerror_r((int)code, msg, sizeof msg);
    LogPrintf("%s %u %s", text, code, m ? m : "");
}

static int RestartWith(const char* parameters, const char* what)
{
    std::string self = PlatformProgramPath();
    std::vector<std::string> argv;
    argv.push_back(self);
    // A dummy word "x" takes the program's place, which CommandLineSplit ends at the next blank
    // without escapes. This way every real parameter gets the full quoting rules; index 0 is
    // dropped below.
    std::vector<std::string> params = CommandLineSplit((std::string("x ") + (parameters ? parameters : "")).c_str());
    for (size_t i = 1; i < params.size(); ++i)
        argv.push_back(params[i]);
    std::string folder = PlatformProgramFolder();
    SpawnOptions opt = {folder.c_str(), 0, 1, 2, true};
    pid_t pid;
    if (self.empty() || !PlatformSpawn(argv, {}, opt, &pid)) {
        // An empty program path is reported as ENOENT without any attempt to start.
        unsigned code = self.empty() ? ENOENT : (unsigned)errno;
        LogSystemErrorLocal(what, code);
        errno = (int)code;
        return 0;
    }
    // The log and stdio buffers are flushed by hand because _exit skips them.
    LogFlush();
    fflush(nullptr);
    // Other threads may still run: leave without running static destructors under them.
    _exit(0);
}

int RestartProcess(const char* parameters)
{
    return RestartWith(parameters, "RestartProcess");
}

int RestartProcessElevated(const char* parameters)
{
    if (ProcessIsElevated())
        return RestartWith(parameters, "RestartProcessElevated");
    LogSystemErrorLocal("RestartProcessElevated", EPERM);
    errno = EPERM;
    return 0;
}

int ProcessIsElevated()
{
    return geteuid() == 0 ? 1 : 0;
}

static std::string ModulePath(const void* address)
{
    if (!address)
        return PlatformProgramPath();
    Dl_info info;
    // dladdr maps the address to the file of the object that contains it. A failure or an empty
    // name yields an empty path, which makes ModuleDir and ModuleName return 0.
    if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname)
        return std::string();
    std::string path = info.dli_fname;
    // The main program shows up under the name it was started with.
    if (path.find('/') == std::string::npos || path == PlatformProgramName())
        return PlatformProgramPath();
    char real[4096];
    // realpath resolves links and relative parts; when it fails, the dladdr name is kept.
    if (realpath(path.c_str(), real))
        path = real;
    return path;
}

static int CopyOut(const std::string& s, char* buf, size_t size)
{
    // Copies only when the whole string and its NUL fit, so a size of 10 takes at most 9
    // characters. An empty string is refused, so an unknown path gives 0.
    if (!buf || !size || s.empty() || s.size() >= size)
        return 0;
    memcpy(buf, s.c_str(), s.size() + 1);
    return 1;
}

int ModuleDir(const void* moduleAddress, char* buf, size_t size)
{
    std::string p = ModulePath(moduleAddress);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return 0;
    // The folder keeps its trailing '/': "/opt/a/lib/x.so" gives "/opt/a/lib/".
    return CopyOut(p.substr(0, slash + 1), buf, size);
}

int ModuleName(const void* moduleAddress, char* buf, size_t size)
{
    std::string p = ModulePath(moduleAddress);
    size_t slash = p.rfind('/');
    // A path without '/' is returned whole.
    return CopyOut(slash == std::string::npos ? p : p.substr(slash + 1), buf, size);
}

int AppDataFolder(char* buf, size_t size, int mode)
{
    if (!buf || !size)
        return 0;
    // After this, any mode other than 2, including unknown values, selects the common folder.
    if (mode == 0)
        mode = LogGetMode();
    std::string dir = mode == 2 ? PlatformUserDataFolder() : PlatformCommonDataFolder();
    if (dir.empty())
        return 0;
    // The per-user folder is the user's alone; the common one is shared with the service's group.
    if (!PlatformMakeFolders(dir, mode == 2 ? 0700 : 0770))
        return 0;
    return CopyOut(dir, buf, size);
}

// Finds our version note in the note sections of an ELF file. The file is outside
// input (every plug-in the module scan meets): headers are copied out rather than
// pointed at, and every offset and size is checked against the file first.
static bool RangeInFile(uint64_t offset, uint64_t size, size_t fileSize)
{
    // Written as a subtraction so that offset + size cannot wrap. With offset 100, size 2^64-50
    // and fileSize 200 this fails, while the sum would wrap to 50 and pass.
    return offset <= fileSize && size <= fileSize - offset;
}

int FileVersionFull(const char* file, uint32_t* fileHigh, uint32_t* fileLow, uint32_t* productHigh,
                    uint32_t* productLow)
{
    if (!file)
        return 0;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::vector<unsigned char> data;
    struct stat st;
    // Only regular files larger than an ELF header and smaller than 2 GiB are read, and the whole
    // file is held in memory.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > (off_t)sizeof(Elf64_Ehdr) &&
        st.st_size < ((off_t)1 << 31)) {
        data.resize((size_t)st.st_size);
        size_t got = 0;
        // read may return less than asked; an error or a short file leaves data shorter, and the
        // checks below use the size actually read.
        while (got < data.size()) {
            ssize_t n = read(fd, data.data() + got, data.size() - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        data.resize(got);
    }
    close(fd);
    // Only 64-bit ELF files are parsed.
    if (data.size() < sizeof(Elf64_Ehdr) || memcmp(data.data(), ELFMAG, SELFMAG) != 0 ||
        data[EI_CLASS] != ELFCLASS64)
        return 0;
    Elf64_Ehdr eh;
    memcpy(&eh, data.data(), sizeof eh);
    // The section table lies wholly inside the file and after the ELF header.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shoff < sizeof(Elf64_Ehdr) ||
        !RangeInFile(eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr), data.size()))
        return 0;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        // Each header is copied into sh because the table offset need not suit the alignment of
        // Elf64_Shdr.
        memcpy(&sh, data.data() + eh.e_shoff + (size_t)i * sizeof(Elf64_Shdr), sizeof sh);
        if (sh.sh_type != SHT_NOTE || !RangeInFile(sh.sh_offset, sh.sh_size, data.size()))
            continue;
        const unsigned char* p = data.data() + sh.sh_offset;
        size_t left = (size_t)sh.sh_size;
        // Each note entry is a 12-byte header (name size, desc size, type) followed by the name
        // and the desc, each padded to 4 bytes.
        while (left >= 12) {
            uint32_t nsz, dsz, type;
            memcpy(&nsz, p, 4);
            memcpy(&dsz, p + 4, 4);
            memcpy(&type, p + 8, 4);
            // Example: our note has nsz 5 and dsz 16, so nalign is 8, dalign is 16 and the step is
            // 12 + 8 + 16 = 36, the size of OrvaVersionNote.
            uint64_t nalign = ((uint64_t)nsz + 3) & ~(uint64_t)3, dalign = ((uint64_t)dsz + 3) & ~(uint64_t)3;
            // left is at least 12 here, so left - 12 cannot wrap; an entry that claims more than
            // the section holds ends the scan of this section.
            if (left - 12 < nalign || left - 12 - nalign < dalign)
                break;
            const unsigned char* name = p + 12;
            const unsigned char* desc = name + nalign;
            // Needs owner "ORVA" with its NUL (5 bytes), our type and at least 16 desc bytes; any
            // other note is stepped over.
            if (type == ORVA_VERSION_NOTE_TYPE && nsz == 5 && memcmp(name, "ORVA", 5) == 0 && dsz >= 16) {
                uint32_t w[4];
                memcpy(w, desc, 16);
                if (fileHigh)
                    *fileHigh = w[0];
                if (fileLow)
                    *fileLow = w[1];
                if (productHigh)
                    *productHigh = w[2];
                if (productLow)
                    *productLow = w[3];
                return 1;
            }
            size_t step = 12 + (size_t)nalign + (size_t)dalign;
            p += step;
            left -= step;
        }
    }
    return 0;
}

int FileVersion(const char* file, uint32_t* fileVersion, uint32_t* productVersion)
{
    // Only the high words are asked for.
    return FileVersionFull(file, fileVersion, nullptr, productVersion, nullptr);
}
