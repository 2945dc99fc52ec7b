// File helpers.
#include "files.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int FileExists(const char* path)
{
    struct stat st;
    // stat follows symbolic links, and a folder counts as existing.
    return path && stat(path, &st) == 0 ? 1 : 0;
}

uint64_t FileSize(const char* path)
{
    struct stat st;
    // A missing file and an empty one both give 0.
    if (!path || stat(path, &st) != 0)
        return 0;
    return (uint64_t)st.st_size;
}

char* FileReadAll(const char* path, size_t* size)
{
    if (size)
        *size = 0;
    if (!path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Only regular files are read, because their st_size is the number of bytes to expect.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    size_t len = (size_t)st.st_size;
    // One extra byte for the NUL; an empty file yields a one-byte "" buffer with size 0, not NULL.
    char* buf = (char*)malloc(len + 1);
    if (!buf) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        // An interrupted read is retried; end of file or an error stops the loop, and the short
        // count then fails the whole read.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (got < len) {
        free(buf);
        return nullptr;
    }
    buf[len] = 0;
    if (size)
        *size = len;
    return buf;
}

int FileWriteAll(const char* path, const void* data, size_t size)
{
    if (!path || (!data && size))
        return 0;
    // O_TRUNC empties an existing file; the mode 0640 applies only when the file is created.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0)
        return 0;
    size_t done = PlatformWriteAll(fd, data, size);
    // Both the close and the full byte count must succeed; errors of delayed writes can show up at
    // close.
    int ok = close(fd) == 0 && done == size;
    return ok ? 1 : 0;
}

// Shared by all threads; together with the thread id it makes each name unique within the process.
static std::atomic<uint32_t> tempCounter{0};

FILE* TempFileOpen(char* buf, size_t size, const char* extension)
{
    static std::once_flag once;
    static std::string folder;
    // The folder is looked up once per process; when it is empty every call returns NULL.
    std::call_once(once, [] { folder = PlatformTempFolder(); });
    if (folder.empty())
        return nullptr;
    // For example ".log" becomes "log", and NULL or "" become "tmp".
    const char* ext = extension && *extension ? extension : "tmp";
    if (*ext == '.')
        ++ext;
    // An extension is a name part only: a separator in it would lead outside the folder.
    if (strchr(ext, '/'))
        return nullptr;
    uint32_t tid = (uint32_t)gettid();
    // An existing name moves on to the next counter value; any other open error ends the search.
    for (int tries = 0; tries < 100000; ++tries) {
        uint32_t n = tempCounter.fetch_add(1) + 1;
        char name[64];
        // Thread 0x1a2b with counter value 5 gives "orva00001a2b00000005."; folder and name are
        // joined without adding a separator.
        snprintf(name, sizeof name, "orva%08x%08x.", tid, n);
        std::string path = folder + name + ext;
        // O_EXCL: the name is ours alone even when another process picked it too.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        FILE* f = fdopen(fd, "wb");
        if (!f) {
            close(fd);
            unlink(path.c_str());
            return nullptr;
        }
        // The path and its NUL must fit into buf; otherwise the file just created is deleted and
        // NULL is returned.
        if (buf && size) {
            if (path.size() >= size) {
                // A cut path would name another file: refuse rather than mislead.
                fclose(f);
                unlink(path.c_str());
                return nullptr;
            }
            memcpy(buf, path.c_str(), path.size() + 1);
        }
        return f;
    }
    return nullptr;
}

const char* PathFileName(const char* path)
{
    if (!path)
        return nullptr;
    const char* name = path;
    // Both '/' and '\' separate; a path ending in a separator gives "".
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

const char* FileExtension(const char* path)
{
    if (!path)
        return nullptr;
    // The last dot may be in a folder name: "a.d/file" gives "d/file".
    const char* dot = strrchr(path, '.');
    return dot ? dot + 1 : nullptr;
}

int FileRenameExtension(const char* path, const char* extension)
{
    if (!path || !extension)
        return 0;
    std::string from = path;
    std::string to = from;
    // Only a dot within the file name starts an extension here; a dotted folder stays.
    size_t name = to.find_last_of("/\\");
    size_t dot = to.rfind('.');
    if (dot != std::string::npos && (name == std::string::npos || dot > name))
        to.erase(dot);
    if (*extension == '.')
        ++extension;
    to += '.';
    to += extension;
    // rename replaces a file that already has the new name.
    return rename(from.c_str(), to.c_str()) == 0 ? 1 : 0;
}

uint32_t FileTimeLocal(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    time_t t = st.st_mtim.tv_sec;
    struct tm lt;
    if (!localtime_r(&t, &lt))
        return 0;
    // tm_gmtoff is the zone offset at that moment, daylight saving included; one hour east of UTC
    // adds 3600.
    int64_t local = (int64_t)t + lt.tm_gmtoff;
    return local < 0 ? 0 : (uint32_t)local;
}

uint32_t FileTimeToSeconds(uint64_t fileTime)
{
    // 11644473600 seconds lie between 1601 and 1970, counted here in 100 ns units; the division by
    // 10^7 turns those units into seconds.
    const uint64_t epoch = 116444736000000000ULL;
    if (fileTime < epoch)
        return 0;
    return (uint32_t)((fileTime - epoch) / 10000000ULL);
}

const char* PathStripModuleDir(const char* path)
{
    if (!path)
        return nullptr;
    std::string dir = PlatformProgramFolder();
    // A plain prefix test: the remainder starts right after the program folder's text.
    if (!dir.empty() && strncmp(path, dir.c_str(), dir.size()) == 0)
        return path + dir.size();
    return path;
}

int HexCharValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int PrivilegeEnable(const char* privilege, int enable)
{
    if (!privilege)
        return 0;
    int cap;
    // Only this one privilege name is known; any other returns 0 without touching the
    // capabilities.
    if (strcasecmp(privilege, "SeSystemtimePrivilege") == 0)
        cap = CAP_SYS_TIME;
    else
        return 0;
    // Version 3 uses two 32-bit words per set, so cap / 32 picks the word: CAP_SYS_TIME (25) is
    // word 0, bit 1 << 25.
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    if (syscall(SYS_capget, &hdr, data) != 0)
        return 0;
    unsigned idx = (unsigned)cap / 32, bit = 1u << ((unsigned)cap % 32);
    if (enable) {
        // Only a permitted capability can be raised into the effective set; dropping one is always
        // attempted.
        if (!(data[idx].permitted & bit))
            return 0;
        data[idx].effective |= bit;
    } else {
        data[idx].effective &= ~bit;
    }
    return syscall(SYS_capset, &hdr, data) == 0 ? 1 : 0;
}
