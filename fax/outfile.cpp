// Whole-or-nothing output files for the fax writers.
#include "outfile.h"

#include "diskspace.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static std::atomic<unsigned> outCounter{0};
static thread_local int t_lastError = 0;

// A file system with less room than this is taken as full: a write that failed there
// failed for lack of space.
static const int64_t kFullBelow = 64 * 1024;

static std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Called while the unfinished file still takes its room: a library that writes through
// its own handle (libtiff) reports a full disk only as a failed write.
static void NoteFailure(const OutFile* out, int err)
{
    if (err != ENOSPC && err != EDQUOT) {
        int64_t free = DiskFreeBytes(FolderOf(out->path).c_str());
        if (free >= 0 && free < kFullBelow)
            err = ENOSPC;
    }
    t_lastError = err ? err : EIO;
}

int OutFileLastError()
{
    return t_lastError;
}

void OutFileClearError()
{
    t_lastError = 0;
}

int OutFileBegin(OutFile* out, const char* path, int open)
{
    out->path = path ? path : "";
    out->temp.clear();
    out->file = nullptr;
    if (out->path.empty())
        return 0;
    int fd = -1;
    for (int tries = 0; tries < 16 && fd < 0; tries++) {
        char suffix[64];
        snprintf(suffix, sizeof(suffix), ".part%d-%u", (int)getpid(), outCounter.fetch_add(1));
        out->temp = out->path + suffix;
        fd = ::open(out->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        NoteFailure(out, errno);
        out->temp.clear();
        return 0;
    }
    if (!open) {
        close(fd);
        return 1;
    }
    out->file = fdopen(fd, "wb");
    if (!out->file) {
        NoteFailure(out, errno);
        close(fd);
        unlink(out->temp.c_str());
        out->temp.clear();
        return 0;
    }
    return 1;
}

int OutFileCommit(OutFile* out)
{
    if (out->temp.empty())
        return 0;
    int ok = 1, err = 0;
    auto failed = [&] {
        if (ok)
            err = errno;
        ok = 0;
    };
    if (out->file) {
        errno = 0;
        if (fflush(out->file) != 0 || ferror(out->file) || fsync(fileno(out->file)) != 0)
            failed();
        if (fclose(out->file) != 0)
            failed();
        out->file = nullptr;
    } else {
        // Written by a library through its own handle: synced here.
        int fd = ::open(out->temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0)
            failed();
        if (fd >= 0)
            close(fd);
    }
    // A queued job points at its documents: they are on disk, under their final
    // names, before anyone is told they exist.
    if (ok && rename(out->temp.c_str(), out->path.c_str()) != 0)
        failed();
    if (ok) {
        size_t slash = out->path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out->path.substr(0, slash);
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    if (!ok) {
        NoteFailure(out, err);
        unlink(out->temp.c_str());
    }
    out->temp.clear();
    return ok;
}

void OutFileAbort(OutFile* out)
{
    int err = errno;  // the failed write's, when the writer gave up right after it
    if (out->file && fclose(out->file) != 0 && err != ENOSPC && err != EDQUOT)
        err = errno;
    out->file = nullptr;
    if (!out->temp.empty()) {
        NoteFailure(out, err);
        unlink(out->temp.c_str());
    }
    out->temp.clear();
}

int OutFileWriteAll(const char* path, const void* data, size_t size)
{
    OutFile out;
    if (!OutFileBegin(&out, path))
        return 0;
    if (size && fwrite(data, 1, size, out.file) != size) {
        OutFileAbort(&out);
        return 0;
    }
    return OutFileCommit(&out);
}

// The temporary names of OutFileBegin: "<target>.part<pid>-<counter>".
static bool IsOutFileTemp(const char* name)
{
    const char* p = strstr(name, ".part");
    if (!p)
        return false;
    for (const char* q; (q = strstr(p + 1, ".part"));)
        p = q;
    if (p == name)
        return false;
    p += 5;
    size_t pid = strspn(p, "0123456789");
    if (!pid || p[pid] != '-')
        return false;
    p += pid + 1;
    size_t counter = strspn(p, "0123456789");
    return counter && !p[counter];
}

int OutFileRemoveLeftovers(const char* folder, time_t notAfter, int quietSeconds, std::vector<std::string>* removed)
{
    if (!folder || !*folder)
        return 0;
    DIR* d = opendir(folder);
    if (!d)
        return 0;
    std::string dir = folder;
    if (dir.back() != '/')
        dir += '/';
    time_t now = time(nullptr);
    int count = 0;
    while (struct dirent* e = readdir(d)) {
        if (!IsOutFileTemp(e->d_name))
            continue;
        std::string path = dir + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Written during this run, or lately by a writer that may still be at work.
        if (st.st_mtime >= notAfter || now - st.st_mtime < (time_t)quietSeconds)
            continue;
        if (unlink(path.c_str()) == 0) {
            count++;
            if (removed)
                removed->push_back(e->d_name);
        }
    }
    closedir(d);
    return count;
}
