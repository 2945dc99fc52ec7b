// System information from /proc, /etc/os-release and the C library; process
// statistics; the support snapshot.
#include "sysinfo.h"
#include "log.h"
#include "platform.h"
#include "process.h"
#include "ziparchive.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// Sends one result to two places. The text goes to the report file as its own line when report is
// given, otherwise to the log. It also goes, independently, into the caller's buffer, cut to size
// by snprintf. Callers pass different texts for each place, such as "running on X" for the log but
// plain X for the report.
static void Emit(FILE* report, const char* reportText, const char* logText, char* buf, size_t size,
                 const char* bufText)
{
    if (report)
        fprintf(report, "%s\n", reportText);
    else
        LogPrintf("%s", logText);
    if (buf && size)
        snprintf(buf, size, "%s", bufText);
}

static std::string Trim(const std::string& s)
{
    // Strips spaces, tabs, CR and LF from both ends. fgets keeps the newline, so every line read
    // from /proc or os-release goes through here. An all-blank string gives "".
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n'))
        --b;
    return s.substr(a, b - a);
}

// Trims, turns tabs into spaces and keeps one space per run, so a value like "A  B\tC" becomes "A
// B C".
static std::string CompactBlanks(const std::string& s)
{
    std::string r;
    for (char c : Trim(s)) {
        if (c == '\t')
            c = ' ';
        if (c == ' ' && !r.empty() && r.back() == ' ')
            continue;
        r += c;
    }
    return r;
}

// On x86, CPUID leaf 1 sets bit 31 of ECX when a hypervisor is present. Elsewhere the flags line
// of /proc/cpuinfo is searched for " hypervisor". Any failure reads as 0.
int CpuIsVirtualized()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d))
        return (c >> 31) & 1;
    return 0;
#else
    FILE* f = fopen("/proc/cpuinfo", "r");
    if (!f)
        return 0;
    char line[4096];
    int found = 0;
    while (!found && fgets(line, sizeof line, f))
        if (strncmp(line, "flags", 5) == 0 && strstr(line, " hypervisor"))
            found = 1;
    fclose(f);
    return found;
#endif
}

void SysInfoCpu(FILE* report, char* buf, size_t size)
{
    // Clears buf first so callers see "" whenever nothing is found.
    if (buf && size)
        buf[0] = 0;
    FILE* f = fopen("/proc/cpuinfo", "r");
    if (!f)
        return;
    int count = 0;
    std::string name;
    char line[4096];
    // Each "processor" key counts one logical CPU. The model name kept is the one from the last
    // line that has it.
    while (fgets(line, sizeof line, f)) {
        char* colon = strchr(line, ':');
        if (!colon)
            continue;
        std::string key = Trim(std::string(line, (size_t)(colon - line)));
        if (key == "processor")
            ++count;
        else if (key == "model name")
            name = CompactBlanks(colon + 1);
    }
    fclose(f);
    // Without a model name or any processor line nothing is emitted and buf stays "".
    if (name.empty() || count == 0)
        return;
    // The line is cut to 63 characters plus NUL. For example, 8 processors give "CPU: 8 x <name>",
    // with " (virtualized)" appended under a hypervisor.
    char text[64];
    if (count == 1)
        snprintf(text, sizeof text, "CPU: %s%s", name.c_str(), CpuIsVirtualized() ? " (virtualized)" : "");
    else
        snprintf(text, sizeof text, "CPU: %d x %s%s", count, name.c_str(), CpuIsVirtualized() ? " (virtualized)" : "");
    Emit(report, text, text, buf, size, text);
}

void SysInfoOs(FILE* report, char* buf, size_t size)
{
    if (buf && size)
        buf[0] = 0;
    std::string name;
    // /etc/os-release is read first, /usr/lib/os-release only when the first cannot be opened.
    FILE* f = fopen("/etc/os-release", "r");
    if (!f)
        f = fopen("/usr/lib/os-release", "r");
    if (f) {
        char line[1024];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "PRETTY_NAME=", 12) != 0)
                continue;
            std::string v = Trim(line + 12);
            // Strips one pair of matching single or double quotes, so PRETTY_NAME="Some OS 2"
            // gives Some OS 2. A later PRETTY_NAME line overrides an earlier one.
            if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
                v = v.substr(1, v.size() - 2);
            name = Trim(v);
        }
        fclose(f);
    }
    if (name.empty())
        return;
    struct utsname u;
    // The kernel release from uname is appended in brackets only when a name was found and the
    // release is non-empty.
    if (uname(&u) == 0 && u.release[0])
        name += std::string(" (") + u.release + ")";
    std::string logText = "running on " + name;
    Emit(report, name.c_str(), logText.c_str(), buf, size, name.c_str());
}

void SysInfoUser(FILE* report, char* buf, size_t size)
{
    // gethostname gets one byte less than the buffer, so the last byte stays zero and the name is
    // terminated even when truncated. On failure host is "".
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = 0;
    std::string user;
    struct passwd pw, *res = nullptr;
    char pwbuf[4096];
    // Reentrant lookup of the effective user. When it fails or the user has no entry, the numeric
    // uid is used instead, e.g. "host\1000".
    if (getpwuid_r(geteuid(), &pw, pwbuf, sizeof pwbuf, &res) == 0 && res)
        user = res->pw_name;
    else
        user = std::to_string(geteuid());
    std::string both = std::string(host) + "\\" + user;
    std::string logText = "logged in as " + both;
    std::string bufText = "User: " + both;
    Emit(report, both.c_str(), logText.c_str(), buf, size, bufText.c_str());
}

char* ErrorText(uint32_t code, char* buf, size_t size)
{
    if (!buf || !size)
        return buf;
    char tmp[256];
    tmp[0] = 0;
    // This strerror_r returns a pointer that may be tmp or a static text, so m is used rather than
    // tmp.
    const char* m = strerror_r((int)code, tmp, sizeof tmp);
    std::string s = m ? Trim(m) : std::string();
    // The C library's text for unknown codes begins "Unknown error", so such codes yield "".
    if (s.compare(0, 13, "Unknown error") == 0)
        s.clear();
    snprintf(buf, size, "%s", s.c_str());
    return buf;
}

void LogSystemError(const char* text, uint32_t code)
{
    char msg[256];
    ErrorText(code, msg, sizeof msg);
    // Codes up to and including 0x80000000 print in decimal, larger ones as eight hex digits. For
    // example, 2 gives "text 2 <message>" and 0x90000001 gives "text 90000001 <message>".
    if (code <= 0x80000000u)
        LogPrintf("%s %u %s", text ? text : "", code, msg);
    else
        LogPrintf("%s %08x %s", text ? text : "", code, msg);
}

uint32_t OsVersion()
{
    // A static local initialised from a lambda runs once, even with concurrent callers. For
    // example, release "6.1.0-13" gives (6 << 8) | 1 = 0x601. If uname or sscanf fails, the parts
    // stay 0.
    static uint32_t version = [] {
        struct utsname u;
        unsigned major = 0, minor = 0;
        if (uname(&u) == 0)
            sscanf(u.release, "%u.%u", &major, &minor);
        return (uint32_t)((major << 8) | (minor & 0xff));
    }();
    return version;
}

// Monotonic time in microseconds, the default wall clock for ProcessCpuPercent.
static uint64_t RealWallUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

// CPU time of the whole process, all threads together, in microseconds.
static uint64_t RealCpuUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

// State shared by ProcessCpuSetClocks and ProcessCpuPercent and guarded by cpuLock: the clock
// functions in use and the baseline of the previous call.
static std::mutex cpuLock;
static uint64_t (*wallClock)() = RealWallUs;
static uint64_t (*cpuClock)() = RealCpuUs;
static bool cpuFirstDone;
static uint64_t prevWall, prevCpu;
static uint32_t prevPercent;

void ProcessCpuSetClocks(uint64_t (*wallUs)(), uint64_t (*cpuUs)())
{
    std::lock_guard<std::mutex> g(cpuLock);
    wallClock = wallUs ? wallUs : RealWallUs;
    cpuClock = cpuUs ? cpuUs : RealCpuUs;
    // Clears the baseline so the next ProcessCpuPercent call starts over and returns 0.
    cpuFirstDone = false;
    prevWall = prevCpu = 0;
    prevPercent = 0;
}

uint32_t ProcessCpuPercent()
{
    std::lock_guard<std::mutex> g(cpuLock);
    uint64_t wall = wallClock(), cpu = cpuClock();
    // The first call only records the baseline.
    if (!cpuFirstDone) {
        cpuFirstDone = true;
        prevWall = wall;
        prevCpu = cpu;
        prevPercent = 0;
        return 0;
    }
    // When no wall time has passed, or the clock reads earlier, the last result is returned and
    // the baseline kept. This also avoids dividing by zero.
    if (wall <= prevWall)
        return prevPercent;
    uint64_t used = cpu >= prevCpu ? cpu - prevCpu : 0;
    // Example: 30000 us of CPU over 100000 us of wall time gives 30. 250000 us over the same span,
    // with several threads busy, gives 250 and is capped to 99.
    uint64_t pct = used * 100 / (wall - prevWall);
    prevPercent = pct > 99 ? 99 : (uint32_t)pct;
    prevWall = wall;
    prevCpu = cpu;
    return prevPercent;
}

uint64_t ProcessMemoryUsage()
{
    // /proc/self/statm lists sizes in pages; the second field is the resident set.
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long long pages = 0, resident = 0;
    int n = fscanf(f, "%llu %llu", &pages, &resident);
    fclose(f);
    if (n != 2)
        return 0;
    long ps = sysconf(_SC_PAGESIZE);
    // For example, 2500 resident pages of 4096 bytes give 10240000 bytes.
    return ps > 0 ? (uint64_t)resident * (uint64_t)ps : 0;
}

int32_t TimeZoneBias()
{
    time_t now = time(nullptr);
    struct tm lt;
    if (!localtime_r(&now, &lt))
        return 0;
    // tm_gmtoff is seconds east of UTC, so one hour east (3600) gives -60: local 13:00 plus -60
    // minutes is 12:00 UTC. Daylight saving at the current moment is included.
    return (int32_t)(-lt.tm_gmtoff / 60);
}

uint64_t SectionSize(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return 0;
    // Size of whatever fd refers to. For fd < 0 or a failed fstat the result is 0.
    return (uint64_t)st.st_size;
}

// Regular files of a folder, sorted by name; with a suffix only names ending in it.
static std::vector<std::string> FolderFiles(const std::string& folder, const char* suffix)
{
    std::vector<std::string> names;
    // folder must end with '/' because entry names are appended to it directly. The suffix is
    // matched ignoring case, and stat follows links, so a link to a regular file is listed. An
    // unreadable folder gives an empty list.
    DIR* d = opendir(folder.c_str());
    if (!d)
        return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        if (suffix && (n.size() < strlen(suffix) || strcasecmp(n.c_str() + n.size() - strlen(suffix), suffix) != 0))
            continue;
        struct stat st;
        if (stat((folder + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int LogSnapshotCreate(char* buf, size_t size, const char* comment)
{
    std::string temp = PlatformTempFolder();
    if (temp.empty())
        return 0;
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic milliseconds cut to 32 bits and written as 8 hex digits tell apart snapshots made
    // within the same minute.
    uint32_t tick = (uint32_t)((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
    char name[128];
    snprintf(name, sizeof name, "ORVABOX_Logfile_Snapshot_%04d_%02d_%02d_%02d.%02d_%08x.zip", lt.tm_year + 1900,
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, tick);
    std::string path = temp + name;
    // Fails before creating anything when buf cannot hold the path and its NUL, which makes the
    // final memcpy fit.
    if (buf && size && path.size() >= size)
        return 0;
    ZipHandle* zip = ZipCreate(path.c_str(), ZIP_EXCLUSIVE);
    if (!zip)
        return 0;

    // Entries are named by their place below the program folder (the current folder)
    // or the data folder, with '/' as zip entries use it; missing files are skipped.
    ZipAddFileAs(zip, "orva.obp", "orva.obp");
    ZipAddFileAs(zip, "Setup.log", "Setup.log");
    for (const auto& n : FolderFiles("audio/", ".log"))
        ZipAddFileAs(zip, ("audio/" + n).c_str(), ("audio/" + n).c_str());
    for (const auto& n : FolderFiles("spool/mail/outgoing/", nullptr))
        ZipAddFileAs(zip, ("spool/mail/outgoing/" + n).c_str(), ("spool/mail/outgoing/" + n).c_str());

    char data[4096];
    std::string commentPath;
    if (AppDataFolder(data, sizeof data, 0)) {
        std::string dataDir = data;
        ZipAddFileAs(zip, (dataDir + "orva.obp").c_str(), "orva.obp");
        std::string logDir = dataDir + "log/";
        // The comment file is written into the log folder before that folder is listed, so it goes
        // into the archive as "log/_comment.txt". The folder is created first in case it does not
        // exist.
        if (comment && *comment) {
            PlatformMakeFolders(logDir, 0770);
            commentPath = logDir + "_comment.txt";
            FILE* f = fopen(commentPath.c_str(), "w");
            if (f) {
                fputs(comment, f);
                fclose(f);
            }
        }
        for (const auto& n : FolderFiles(logDir, nullptr))
            ZipAddFileAs(zip, (logDir + n).c_str(), ("log/" + n).c_str());
    }
    // The comment file is removed whether or not closing succeeded. On failure the archive file is
    // deleted too and 0 returned.
    int ok = ZipClose(zip);
    if (!commentPath.empty())
        unlink(commentPath.c_str());
    if (!ok) {
        unlink(path.c_str());
        return 0;
    }
    if (buf && size)
        memcpy(buf, path.c_str(), path.size() + 1);
    return 1;
}
