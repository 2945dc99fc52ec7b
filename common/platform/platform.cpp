/*
 * Gives Linux answers for where the program, its temporary folder and its data folders live, plus
 * small helpers for paths, the environment, process identity and the allocator. The folder
 * functions check environment variables first, fall back to fixed or home-based paths, and return
 * folders ending with '/'. PlatformEnvPathsAbsolute and PlatformEnvFromProgramFolder rewrite the
 * environment, so other code reading those variables sees their results only when they ran first.
 * SelfStartTicks parses /proc/self/stat for both PlatformRunId and PlatformProcessStartTime.
 */
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

std::string PlatformProgramPath()
{
    char buf[4096];
    // readlink does not add a terminator, so one byte of the buffer is kept free for it. A failure
    // or an empty result gives "".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    buf[n] = 0;
    return std::string(buf);
}

std::string PlatformProgramFolder()
{
    std::string p = PlatformProgramPath();
    // When the path is unknown there is no slash, so the folder falls back to "./".
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return "./";
    return p.substr(0, slash + 1);
}

std::string PlatformProgramName()
{
    std::string p = PlatformProgramPath();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

void PlatformEnvPathsAbsolute()
{
    static const char* const names[] = {"ORVA_APPDATA", "TMPDIR", "ODBCSYSINI", "ODBCINI",
                                         "CAPISIM_SOCKET", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return;
    for (const char* name : names) {
        const char* v = getenv(name);
        if (!v || !*v || v[0] == '/')
            continue;
        std::string rel = v;
        // Leading "./" pieces are removed before joining. With cwd /srv, "./tmp" becomes /srv/tmp,
        // and "." or "./" becomes /srv itself; ".." is not resolved.
        while (rel.rfind("./", 0) == 0)
            rel.erase(0, 2);
        std::string abs = std::string(cwd) + (rel.empty() || rel == "." ? "" : "/" + rel);
        setenv(name, abs.c_str(), 1);
    }
}

void PlatformEnvFromProgramFolder()
{
    const char* set = getenv("ORVA_APPDATA");
    if (set && *set)
        return;
    auto isDir = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    auto isFile = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    std::string folder = PlatformProgramFolder();
    // At most the program folder and its parent are tried: /opt/x/tools/ is checked, then /opt/x/.
    // The size test stops at "/".
    for (int up = 0; up < 2 && folder.size() > 1; up++) {
        std::string data = folder + "data";
        if (isFile(folder + "orva") && isDir(data)) {
            setenv("ORVA_APPDATA", data.c_str(), 1);
            std::string odbc = data + "/odbc";
            const char* sys = getenv("ODBCSYSINI");
            if ((!sys || !*sys) && isDir(odbc))
                setenv("ODBCSYSINI", odbc.c_str(), 1);
            const char* ini = getenv("ODBCINI");
            if ((!ini || !*ini) && isFile(odbc + "/odbc.ini"))
                setenv("ODBCINI", (odbc + "/odbc.ini").c_str(), 1);
            return;
        }
        // Searching from size - 2 skips the folder's own trailing slash: for "/opt/x/tools/" it
        // finds the slash at index 6 and keeps "/opt/x/".
        size_t slash = folder.rfind('/', folder.size() - 2);
        if (slash == std::string::npos)
            return;
        folder.resize(slash + 1);
    }
}

int PlatformMakeFolders(const std::string& path, unsigned mode)
{
    if (path.empty())
        return 0;
    std::string cur;
    size_t pos = 0;
    // Each prefix up to a '/' is created in turn. For "/a/b" that is "/a" and then "/a/b"; the
    // empty prefix before a leading slash is skipped.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty()) {
            // chmod touches only folders created here; existing ones keep their mode.
            if (mkdir(cur.c_str(), mode) == 0)
                chmod(cur.c_str(), mode);  // the server's umask 027 must not take the service group's write bit
            else if (errno != EEXIST)
                return 0;
        }
        pos = next + 1;
    }
    struct stat st;
    // mkdir also reports EEXIST for a plain file, so the final stat confirms that a folder is what
    // exists.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

size_t PlatformWriteAll(int fd, const void* data, size_t size)
{
    const char* p = (const char*)data;
    size_t done = 0;
    while (done < size) {
        // A write of 0 bytes ends the loop as well, so the call cannot spin; the count written so
        // far is returned.
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}

static std::string WithSlash(std::string s)
{
    if (!s.empty() && s.back() != '/')
        s += '/';
    return s;
}

std::string PlatformTempFolder()
{
    const char* env = getenv("TMPDIR");
    if (env && *env)
        return WithSlash(env);
    // The user id in the name keeps each user's folder apart.
    std::string dir = "/tmp/orvabox-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    // Someone else may have planted the name: only a real folder of ours, closed to others, will do.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    struct stat st;
    // O_NOFOLLOW refuses a link at the name and the owner check refuses another user's folder. Any
    // group or other bits are then removed.
    int ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
    if (ok && (st.st_mode & 077) != 0)
        ok = fchmod(fd, 0700) == 0;
    close(fd);
    return ok ? dir + "/" : std::string();
}

std::string PlatformCommonDataFolder()
{
    const char* env = getenv("ORVA_APPDATA");
    if (env && *env)
        return WithSlash(env);
    return "/var/lib/orvabox/";
}

std::string PlatformUserDataFolder()
{
    const char* xdg = getenv("XDG_DATA_HOME");
    // The order is XDG_DATA_HOME, then HOME, then the password entry, and finally the common data
    // folder when no home is known.
    if (xdg && *xdg)
        return WithSlash(xdg) + "orvabox/";
    const char* home = getenv("HOME");
    std::string h;
    if (home && *home) {
        h = home;
    } else {
        struct passwd pw, *res = nullptr;
        char buf[4096];
        // A failed lookup or a missing entry leaves h empty.
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res)
            h = res->pw_dir;
    }
    if (h.empty())
        return PlatformCommonDataFolder();
    return WithSlash(h) + ".local/share/orvabox/";
}

char* PathSlashes(char* path)
{
    if (path)
        for (char* p = path; *p; ++p)
            if (*p == '\\')
                *p = '/';
    return path;
}

std::string PathSlashes(std::string path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

std::string PathJoin(const std::string& a, const std::string& b)
{
    // An empty side returns the other unchanged. Otherwise slashes at the seam collapse to one:
    // "a//" and "/b" give "a/b", and "/" with "b" gives "/b".
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    std::string r = a;
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    size_t i = 0;
    while (i < b.size() && b[i] == '/')
        ++i;
    return r + "/" + b.substr(i);
}

int PathIsAbsolute(const char* path)
{
    return path && path[0] == '/' ? 1 : 0;
}

std::string PlatformShmName(const char* name)
{
    // Only the text after the last '/' or '\' is kept. With ORVA_SHM_PREFIX p, the name Global\x
    // becomes "/px"; with no prefix it becomes "/x".
    std::string n = name ? name : "";
    size_t cut = n.find_last_of("\\/");
    if (cut != std::string::npos)
        n = n.substr(cut + 1);
    const char* prefix = getenv("ORVA_SHM_PREFIX");
    return "/" + std::string(prefix ? prefix : "") + n;
}

// The start of this process in clock ticks from boot, as text: field 22 of
// /proc/self/stat, after the command name in parentheses; "" when unknown.
static std::string SelfStartTicks()
{
    std::string start;
    if (FILE* f = fopen("/proc/self/stat", "r")) {
        char buf[1024] = "";
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // The search starts from the last ')' because the command name can itself hold ')' or
        // spaces. The loop counts spaces from field 2 and leaves p at the start of field 22; a
        // short read leaves p at the terminator and the result "".
        const char* p = strrchr(buf, ')');
        for (int field = 2; p && *p && field < 22; ++p)
            if (*p == ' ')
                ++field;
        if (p)
            start.assign(p, strcspn(p, " "));
    }
    return start;
}

std::string PlatformRunId()
{
    // Read each time: a forked child is a run of its own.
    std::string boot;
    // boot_id changes with each boot; its trailing newline is stripped below.
    if (FILE* f = fopen("/proc/sys/kernel/random/boot_id", "r")) {
        char buf[64] = "";
        if (fgets(buf, sizeof buf, f))
            boot = buf;
        fclose(f);
    }
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' '))
        boot.pop_back();
    // The pid alone could be reused after a restart, and the start tick tells such runs apart. The
    // result looks like boot:1234:56789.
    return boot + ":" + std::to_string((long)getpid()) + ":" + SelfStartTicks();
}

int64_t PlatformProcessStartTime()
{
    // Clock ticks from boot; the boot time is btime of /proc/stat.
    unsigned long long ticks = 0;
    std::string start = SelfStartTicks();
    // ticks divided by hz gives whole seconds after btime: 250000 ticks at 100 Hz are 2500 s after
    // boot. Any missing piece gives 0.
    bool found = sscanf(start.c_str(), "%llu", &ticks) == 1;
    long long boot = 0;
    if (FILE* f = fopen("/proc/stat", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "btime %lld", &boot) == 1)
                break;
        fclose(f);
    }
    long hz = sysconf(_SC_CLK_TCK);
    if (!found || boot <= 0 || hz <= 0)
        return 0;
    return (int64_t)(boot + (long long)(ticks / (unsigned long long)hz));
}

void PlatformReleaseFreeMemory()
{
    // A padding of 0 keeps no free room at the top of the heap.
    malloc_trim(0);
}

void PlatformLimitHeapArenas(int arenas)
{
    // An explicit MALLOC_ARENA_MAX in the environment is left to take effect.
    const char* own = getenv("MALLOC_ARENA_MAX");
    if (!own || !*own)
        mallopt(M_ARENA_MAX, arenas);
}
