// Request reading and path checks of the import programs.
#include "cgiapp.h"

#include "audioformat.h"
#include "platform.h"
#include "profile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Scanned by CgiParam when getenv finds no variable of the exact spelling.
extern char** environ;

// Exact spelling first, then the first entry matching without case and followed by '=': for
// "file", "FILE=/x" gives "/x"; "files=/x" does not.
const char* CgiParam(const char* name)
{
    if (!name || !*name)
        return nullptr;
    if (const char* v = getenv(name))
        return v;
    size_t n = strlen(name);
    for (char** e = environ; e && *e; ++e)
        if (strncasecmp(*e, name, n) == 0 && (*e)[n] == '=')
            return *e + n + 1;
    return nullptr;
}

void CgiDrainInput()
{
    char buf[65536];
    // Reads until end of input (0) or a failing read; a read cut short by a signal is repeated.
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

void CgiUseProfile()
{
    // Only the server's own variable: a request parameter never names the profile.
    const char* obp = getenv("OBP_FILENAME");
    if (obp && *obp)
        ProfileSetFileName(obp);
}

// Resolves links and '..', accepts only a directory, and ends it with '/' so "/a/bc" is never
// taken as inside "/a/b"; "" on any failure.
static std::string RealFolder(const std::string& path)
{
    char real[PATH_MAX];
    if (path.empty() || !realpath(path.c_str(), real))
        return std::string();
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string();
    std::string r = real;
    if (r.back() != '/')
        r += '/';
    return r;
}

std::string CgiUploadFolder()
{
    return RealFolder(PlatformTempFolder());
}

// Unset keys and missing folders are left out; an empty list lets no target pass.
std::vector<std::string> CgiFolders(const char* section, const char* const* keys, size_t count)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        char buf[4096] = "";
        ProfileGetPath(section, keys[i], buf, sizeof buf);
        std::string real = RealFolder(buf);
        if (!real.empty())
            out.push_back(real);
    }
    return out;
}

static bool Below(const std::string& real, const std::string& folder)
{
    // Strictly below: the folder itself does not count, only a path longer than it that begins
    // with it.
    return !folder.empty() && real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0;
}

int CgiFileInside(const char* path, const std::string& folder)
{
    if (!path || !*path || folder.empty())
        return 0;
    char real[PATH_MAX];
    // realpath follows links, so a link in the folder that points elsewhere resolves outside and
    // is refused.
    if (!realpath(path, real))
        return 0;
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return Below(real, folder) ? 1 : 0;
}

int CgiTargetInside(const char* path, const std::vector<std::string>& folders, std::string* real)
{
    if (!path || !*path || strlen(path) >= PATH_MAX)
        return 0;
    for (const char* p = path; *p; ++p)
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            return 0;
    // Only the folder part is resolved; the last part stays literal so the target need not exist
    // yet.
    std::string p = path;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return 0;  // only an absolute place says which folder is meant
    std::string name = p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return 0;
    std::string dir = RealFolder(slash == 0 ? "/" : p.substr(0, slash));
    if (dir.empty())
        return 0;
    bool inside = false;
    for (const std::string& f : folders)
        if (dir == f || Below(dir, f))
            inside = true;
    if (!inside)
        return 0;
    std::string full = dir + name;
    struct stat st;
    // lstat does not follow a link: an existing link or folder at the path is refused, and a path
    // that does not exist yet passes.
    if (lstat(full.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return 0;
    if (real)
        *real = full;
    return 1;
}

int CgiRedirValid(const char* redir)
{
    // A second '/' or a '\' would make a host-relative address; "/faxe.html" passes, "//x/y" does
    // not.
    if (!redir || redir[0] != '/' || redir[1] == '/' || redir[1] == '\\')
        return 0;
    for (const char* p = redir; *p; ++p)
        if ((unsigned char)*p < 0x20 || *p == 0x7f || *p == '\\')
            return 0;
    return 1;
}

std::string CgiCleanText(const char* text, size_t max)
{
    std::string out;
    // Counts kept bytes, not characters; NULL gives "".
    for (const char* p = text ? text : ""; *p && out.size() < max; ++p)
        if ((unsigned char)*p >= 0x20 && *p != 0x7f)
            out += *p;
    return out;
}

CgiTempFiles::~CgiTempFiles()
{
    // Files before folders, because rmdir removes only empty folders.
    for (const std::string& p : paths)
        unlink(p.c_str());
    for (const std::string& f : folders)
        rmdir(f.c_str());
}

// A new empty file beside target named ".import-XXXXXX" + suffix, with the mode of a
// file written the ordinary way; "" when none could be made.
static std::string TempBeside(const std::string& target, const std::string& suffix)
{
    // For "/p/a.wav" and ".wav": "/p/.import-XXXXXX.wav", mkstemps filling the X; beside target so
    // the rename stays on one file system.
    std::string temp = target.substr(0, target.rfind('/') + 1) + ".import-XXXXXX" + suffix;
    int fd = mkstemps(temp.data(), (int)suffix.size());
    if (fd < 0)
        return std::string();
    // Reading umask means setting it, so it is restored at once; umask 022 gives 0644 instead of
    // mkstemps' 0600.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    return temp;
}

int CgiConvertPrompt(const std::string& target, const char* source, unsigned sourceType, int trimThreshold)
{
    size_t slash = target.rfind('/');
    if (slash == std::string::npos)
        return 0;
    size_t dot = target.rfind('.');
    bool wav = dot != std::string::npos && dot > slash && strcasecmp(target.c_str() + dot + 1, "wav") == 0;
    // The samples first, without a header, so the silence is trimmed on samples only;
    // a target named "*.wav" then gets its header in a second step.
    std::string raw = TempBeside(target, "");
    if (raw.empty())
        return 0;
    int ok = AudioFileConvert(raw.c_str(), 0x0108, source, sourceType);
    if (ok && trimThreshold > 0)
        ok = AudioFileTrimSilence(raw.c_str(), 0x0108, trimThreshold);
    std::string done = raw;
    if (ok && wav) {
        done = TempBeside(target, target.substr(dot));
        ok = !done.empty() && AudioFileConvert(done.c_str(), 0x0108, raw.c_str(), 0x0108);
        unlink(raw.c_str());
    }
    if (ok && rename(done.c_str(), target.c_str()) != 0)
        ok = 0;
    // done is the raw file, or the WAV temporary, whose raw input is already gone.
    if (!ok && !done.empty())
        unlink(done.c_str());
    return ok ? 1 : 0;
}
