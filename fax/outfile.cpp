// Whole-or-nothing output files for the fax writers.
#include "outfile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static std::atomic<unsigned> outCounter{0};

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
        out->temp.clear();
        return 0;
    }
    if (!open) {
        close(fd);
        return 1;
    }
    out->file = fdopen(fd, "wb");
    if (!out->file) {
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
    int ok = 1;
    if (out->file) {
        if (fflush(out->file) != 0 || ferror(out->file) || fsync(fileno(out->file)) != 0)
            ok = 0;
        if (fclose(out->file) != 0)
            ok = 0;
        out->file = nullptr;
    } else {
        // Written by a library through its own handle: synced here.
        int fd = ::open(out->temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0)
            ok = 0;
        if (fd >= 0)
            close(fd);
    }
    // A queued job points at its documents: they are on disk, under their final
    // names, before anyone is told they exist.
    if (ok && rename(out->temp.c_str(), out->path.c_str()) != 0)
        ok = 0;
    if (ok) {
        size_t slash = out->path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out->path.substr(0, slash);
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    if (!ok)
        unlink(out->temp.c_str());
    out->temp.clear();
    return ok;
}

void OutFileAbort(OutFile* out)
{
    if (out->file)
        fclose(out->file);
    out->file = nullptr;
    if (!out->temp.empty())
        unlink(out->temp.c_str());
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
