/*
 * Finds the one shared profile file, checks that it can be used, and reads and writes its keys
 * through the INI helpers. ProfileGetFileName fills g_path and g_problem under g_pathMutex on
 * first use, and every section getter and writer goes through UsableFile, so a non-empty g_problem
 * makes them return empty values or fail. ReadRaw gives the raw text and writes a missing key back
 * as empty, and the typed getters trim and parse that text. Secrets are kept scrambled in a
 * 32-byte field, and a plain-text secret is converted the first time it is read.
 */
#include "profile.h"

#include "inifile.h"
#include "log.h"
#include "platform.h"
#include "process.h"
#include "proctable.h"
#include "scrambler.h"
#include "strutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define PROFILE_NAME "orva.obp"
// The secret field size; text is cut to 31 bytes so the last byte of the field always stays 0 and
// ends the string.
#define SECRET_SIZE 32

// Guards g_path and g_problem. It is held only while they are set or read, never while logging,
// which may read the profile again.
static std::mutex g_pathMutex;
// Empty until the profile is located. ProfileGetFileName returns a pointer into this buffer, so a
// later ProfileSetFileName changes what earlier callers hold.
static char g_path[4096];
// Why the profile at g_path is not used ("" = it is, or it does not exist yet). Such a
// file is neither read nor written: the programs run on their defaults.
static char g_problem[256];

static const char* Sec(const char* section)
{
    return section ? section : "main";
}

// Purely lexical: "a/b/../c" becomes "a/c" without touching the disk, so symbolic links are not
// resolved.
static std::string Normal(const std::string& path)
{
    return std::filesystem::path(path).lexically_normal().string();
}

// Tests existence only, so a folder passes here; CheckFile rejects it later.
static bool IsFile(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Example: folder "/opt/x/bin" gives "/opt/x/bin/orva.obp", "/opt/x/orva.obp", "/opt/orva.obp",
// then the data folder's file. An empty or NULL folder skips the first three, and a failing
// AppDataFolder leaves its candidate empty, so it is skipped.
char* ProfileFindFile(const char* programFolder, char* buf, size_t size)
{
    std::string dir = programFolder ? programFolder : "";
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    char data[4096];
    const std::string candidates[] = {
        dir.empty() ? std::string() : dir + PROFILE_NAME,
        dir.empty() ? std::string() : Normal(dir + "../" PROFILE_NAME),
        dir.empty() ? std::string() : Normal(dir + "../../" PROFILE_NAME),
        AppDataFolder(data, sizeof data, LOGMODE_COMMON) ? std::string(data) + PROFILE_NAME : std::string(),
    };
    for (const std::string& c : candidates) {
        if (!c.empty() && IsFile(c)) {
            StrCopy(buf, c.c_str(), size);
            return buf;
        }
    }
    // None exists: the private temporary folder, where the first write creates it.
    StrCopy(buf, (PlatformTempFolder() + PROFILE_NAME).c_str(), size);
    return buf;
}

// A profile we can use: a regular file we can read, holding text. Binary data (a
// stray copy of something else, a file saved as UTF-16) must neither feed settings
// nor be appended to. A missing file is fine: the first write creates it.
static void CheckFile(const char* path, char* problem, size_t size)
{
    // An empty problem means usable. A missing file (ENOENT) also leaves it empty, because the
    // first write creates the file.
    problem[0] = 0;
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT)
            snprintf(problem, size, "can't be read (%s)", strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(problem, size, "is not a file");
        return;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(problem, size, "can't be read (%s)", strerror(errno));
        return;
    }
    // Only the bytes of one read are checked, at most 64 KiB. An empty file passes.
    unsigned char buf[65536];
    ssize_t n;
    do
        n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    // errno is saved before close, which may change it.
    int err = errno;
    close(fd);
    if (n < 0) {
        snprintf(problem, size, "can't be read (%s)", strerror(err));
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        unsigned char c = buf[i];
        // Any control byte other than the usual whitespace marks the file as binary; UTF-16 text
        // holds zero bytes and is caught. Bytes from 0x7F up pass, so UTF-8 text is accepted.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
            snprintf(problem, size, "is not a text file");
            return;
        }
    }
}

// Logs a profile that cannot be used; outside the path lock, since logging may read
// the profile itself.
static void ReportProblem(const std::string& path, const std::string& problem)
{
    if (!problem.empty())
        LogPrintf("error: profile <%s> %s; running on default settings, the file is left as it is", path.c_str(),
                  problem.c_str());
}

// The server shows its profile in its own process-table slot (the console's
// ServerSlot is the server's, which is not ours to write).
static void NoteInServerSlot()
{
    ProcInfoSlot* slot = ServerSlot;
    // Written only when this process owns the slot. In the console, ServerSlot has the server's
    // pid, so nothing is written.
    if (slot && ProcInfoLoad(&slot->pid) == (uint32_t)getpid())
        StrCopy(slot->profilePath, g_path, sizeof slot->profilePath);
}

// The first call finds and checks the file and caches both results, even when the file is not
// usable. The problem is therefore logged once and not checked again until ProfileSetFileName.
const char* ProfileGetFileName()
{
    std::string located, problem;
    {
        std::lock_guard<std::mutex> guard(g_pathMutex);
        if (g_path[0])
            return g_path;
        char path[sizeof g_path], why[sizeof g_problem];
        ProfileFindFile(PlatformProgramFolder().c_str(), path, sizeof path);
        CheckFile(path, why, sizeof why);
        StrCopy(g_problem, why, sizeof g_problem);
        StrCopy(g_path, path, sizeof g_path);
        NoteInServerSlot();
        // Copies are taken under the lock so that ReportProblem can log after the lock is
        // released.
        located = g_path;
        problem = g_problem;
    }
    ReportProblem(located, problem);
    return g_path;
}

void ProfileSetFileName(const char* path)
{
    // NULL or "" clears g_path and g_problem, so the next ProfileGetFileName searches again. A
    // relative path is joined to the current folder at the time of this call; if getcwd fails, it
    // stays relative.
    std::string p = PathSlashes(std::string(path ? path : ""));
    if (!p.empty() && p[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            p = Normal(PathJoin(cwd, p));
    }
    char why[sizeof g_problem] = "";
    // CheckFile does file I/O, so it runs before the lock is taken.
    if (!p.empty())
        CheckFile(p.c_str(), why, sizeof why);
    {
        std::lock_guard<std::mutex> guard(g_pathMutex);
        StrCopy(g_problem, why, sizeof g_problem);
        StrCopy(g_path, p.c_str(), sizeof g_path);
        NoteInServerSlot();
    }
    ReportProblem(p, why);
}

const char* ProfileProblem()
{
    // Finds the profile first so the problem matches it. The returned pointer points into
    // g_problem and stays valid after the lock is released.
    ProfileGetFileName();
    std::lock_guard<std::mutex> guard(g_pathMutex);
    return g_problem[0] ? g_problem : nullptr;
}

void ProfileLogFileName()
{
    const char* path = ProfileGetFileName();
    LogPrintf("profile <%s>%s", path, ProfileProblem() ? " (not used)" : "");
}

// The file to read and write, or NULL while the located profile cannot be used.
static const char* UsableFile()
{
    const char* file = ProfileGetFileName();
    std::lock_guard<std::mutex> guard(g_pathMutex);
    return g_problem[0] ? nullptr : file;
}

// Raw value; a missing key is written back empty, unless another program created the
// key in between (the compare-and-write then leaves its value alone).
static std::string ReadRaw(const char* section, const char* key)
{
    std::string value;
    const char* file = UsableFile();
    if (!key || !file)
        return value;
    // A missing key and a key with an empty value both give "".
    if (!IniGetString(file, Sec(section), key, &value))
        IniWriteStringIf(file, Sec(section), key, nullptr, "");
    return value;
}

char* ProfileGetString(const char* section, const char* key, char* buf, size_t size)
{
    StrCopy(buf, ReadRaw(section, key).c_str(), size);
    return buf;
}

char* ProfileGetPath(const char* section, const char* key, char* buf, size_t size)
{
    std::string v = ReadRaw(section, key);
    // The stored text is cut to 259 characters before it is made absolute. The cut applies to the
    // text as written in the file.
    if (v.size() > 259)
        v.resize(259);
    v = PathSlashes(v);
    if (!v.empty() && v[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            v = PathJoin(cwd, v);
    }
    // Normalising may add or drop a trailing slash, so the form of the stored text is restored.
    // Example: "/a/b/.." normalises to "/a/", which is trimmed to "/a". A lone "/" is kept.
    if (!v.empty()) {
        bool slash = v.back() == '/';
        v = Normal(v);
        if (slash && v.back() != '/')
            v += '/';
        else if (!slash && v.size() > 1 && v.back() == '/')
            v.pop_back();
    }
    StrCopy(buf, v.c_str(), size);
    return buf;
}

// Numbers and yes/no are read from a 16-character field.
static std::string ReadField(const char* section, const char* key)
{
    std::string v = ReadRaw(section, key);
    // Example: "123456789012345678" is read as "123456789012345".
    if (v.size() > 15)
        v.resize(15);
    return v;
}

int ProfileGetBool(const char* section, const char* key)
{
    std::string v = ReadField(section, key);
    if (strcasecmp(v.c_str(), "yes") == 0)
        return 1;
    if (v.empty() || strcasecmp(v.c_str(), "no") == 0)
        return 0;
    LogPrintf("error: config: %s.%s is not 'yes', 'no' or empty", Sec(section), key ? key : "");
    return 0;
}

int ProfileGetInt(const char* section, const char* key)
{
    std::string v = ReadField(section, key);
    if (v.empty())
        return 0;
    // "12abc" gives 12 with no error. "abc" gives 0 and logs an error, and so does "-0", since it
    // differs from "0".
    int n = atoi(v.c_str());
    if (n == 0 && v != "0")
        LogPrintf("error: config: %s.%s is not a number", Sec(section), key ? key : "");
    return n;
}

int ProfileGetPort(const char* section, const char* key)
{
    int n = ProfileGetInt(section, key);
    // 0, which is also what an empty value gives, passes without an error line. Values such as -1
    // or 70000 log an error and give 0.
    if (n >= 0 && n <= 65535)
        return n;
    LogPrintf("error: config: %s.%s is not a port number from 1 to 65535", Sec(section), key ? key : "");
    return 0;
}

// NULL or empty text is stored as "" instead of a scrambled field. Any other text is zero-padded
// to 32 bytes before scrambling, so the stored form has the same length for every text. In
// conditional mode, success means IniWriteStringIf returned 1.
static int WriteSecretIf(const char* section, const char* key, const char* text, bool conditional,
                         const char* expect)
{
    std::string stored;
    if (text && *text) {
        uint8_t field[SECRET_SIZE];
        memset(field, 0, sizeof field);
        size_t n = strlen(text);
        if (n > SECRET_SIZE - 1)
            n = SECRET_SIZE - 1;
        memcpy(field, text, n);
        uint8_t key16[SCRAMBLER_KEY_SIZE];
        ScramblerProfileKey(key16);
        ScrambleBytes(key16, sizeof key16, field, sizeof field, 0);
        stored = IniStructText(field, sizeof field);
    }
    // The text is scrambled before the file check, but nothing is written when the profile is not
    // usable.
    const char* file = UsableFile();
    if (!file)
        return 0;
    if (conditional)
        return IniWriteStringIf(file, Sec(section), key, expect, stored.c_str()) == 1;
    return IniWriteString(file, Sec(section), key, stored.c_str());
}

char* ProfileGetSecret(const char* section, const char* key, char* buf, size_t size)
{
    // One byte larger than the field and zeroed, so a short plain value stays terminated.
    uint8_t field[SECRET_SIZE + 1];
    memset(field, 0, sizeof field);
    std::string raw;
    const char* file = UsableFile();
    if (!file) {
        StrCopy(buf, "", size);
        return buf;
    }
    bool present = key && IniGetString(file, Sec(section), key, &raw);
    // A value that parses as a 32-byte field is unscrambled with mode 1; writing uses mode 0.
    if (present && IniStructParse(raw, field, SECRET_SIZE)) {
        uint8_t key16[SCRAMBLER_KEY_SIZE];
        ScramblerProfileKey(key16);
        ScrambleBytes(key16, sizeof key16, field, SECRET_SIZE, 1);
    } else if (key) {
        // An old plain-text value (or none): scramble it now, unless another program
        // changed the key since we read it.
        std::string plain = raw.substr(0, SECRET_SIZE - 1);
        memcpy(field, plain.data(), plain.size());
        // A missing key is written back empty only if it is still missing. A stored plain value is
        // rewritten scrambled only if the file still holds the same raw text.
        if (!present)
            IniWriteStringIf(file, Sec(section), key, nullptr, "");
        else if (!plain.empty())
            WriteSecretIf(section, key, plain.c_str(), true, raw.c_str());
    }
    // Forces a terminator even when the unscrambled bytes contain none.
    field[SECRET_SIZE - 1] = 0;
    StrCopy(buf, (const char*)field, size);
    return buf;
}

int ProfileWriteString(const char* section, const char* key, const char* text)
{
    const char* file = UsableFile();
    if (!key || !file)
        return 0;
    return IniWriteString(file, Sec(section), key, text);
}

int ProfileWritePath(const char* section, const char* key, const char* path)
{
    if (!key)
        return 0;
    if (!path)
        return ProfileWriteString(section, key, nullptr);
    std::string p = PathSlashes(std::string(path));
    // Example with prog "/opt/x/": "/opt/x/dlg/a" is stored as "dlg/a", and "/opt/x" as ".".
    // "/opt/xy/a" does not match the prefix and stays absolute.
    std::string prog = PlatformProgramFolder();  // ends with '/'
    std::string progNoSlash = prog.substr(0, prog.size() - 1);
    if (!prog.empty() && p.compare(0, prog.size(), prog) == 0) {
        p = p.substr(prog.size());
        // The program folder itself: "" would read back as "not set".
        if (p.empty())
            p = ".";
    } else if (p == progNoSlash) {
        p = ".";
    }
    return ProfileWriteString(section, key, p.c_str());
}

int ProfileWriteBool(const char* section, const char* key, int flag)
{
    return ProfileWriteString(section, key, flag ? "yes" : "no");
}

int ProfileWriteInt(const char* section, const char* key, int n)
{
    char text[16];
    // 16 bytes hold any int, including "-2147483648".
    snprintf(text, sizeof text, "%d", n);
    return ProfileWriteString(section, key, text);
}

int ProfileWriteSecret(const char* section, const char* key, const char* text)
{
    if (!key)
        return 0;
    return WriteSecretIf(section, key, text, false, nullptr);
}

void ProfileCleanSection(const char* section)
{
    const char* file = UsableFile();
    if (file)
        IniCleanSection(file, Sec(section));
}

// The file is read directly, without UsableFile, so ProfileProblem does not apply here. Every call
// reuses the same static buffer and overwrites the previous name. A NULL file gives "".
const char* ProfileReadName(const char* file)
{
    static char name[128];
    std::string value;
    name[0] = 0;
    if (!file)
        return name;
    if (!IniGetString(file, "main", "name", &value))
        IniWriteStringIf(file, "main", "name", nullptr, "");
    StrCopy(name, value.c_str(), sizeof name);
    return name;
}
