/*
 * Writes zip archives through minizip in a fixed order of calls: ZipCreate, then any number of
 * ZipAddFile or ZipAddFileAs, then one ZipClose. ZipCreate prepares the file and wraps minizip's
 * handle in a ZipHandle. Each add streams one regular file into a new deflated entry stamped with
 * FileDosTime. ZipClose finishes the archive and frees the handle.
 */
#include "ziparchive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

struct ZipHandle {
    zipFile zf;
};

ZipHandle* ZipCreate(const char* path, int append)
{
    if (!path || !*path)
        return nullptr;
    int status = APPEND_STATUS_ADDINZIP;
    // In both create modes the file is opened here first. O_EXCL makes ZIP_EXCLUSIVE fail when the
    // name exists, and O_TRUNC empties an existing file for ZIP_CREATE.
    if (append != ZIP_APPEND) {
        // Create the file ourselves so it gets our mode (minizip leaves that to umask)
        // and, when asked, only when the name is still free.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append == ZIP_EXCLUSIVE ? O_EXCL : O_TRUNC);
        int fd = open(path, flags, 0640);
        if (fd < 0)
            return nullptr;
        close(fd);
        status = APPEND_STATUS_CREATE;
    }
    zipFile zf = zipOpen64(path, status);
    if (!zf) {
        // The file is removed only when this call created it; an archive opened with ZIP_APPEND is
        // left as it was.
        if (append != ZIP_APPEND)
            unlink(path);
        return nullptr;
    }
    ZipHandle* zip = new ZipHandle;
    zip->zf = zf;
    return zip;
}

uint32_t FileDosTime(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    struct tm tm;
    time_t t = st.st_mtime;
    localtime_r(&t, &tm);
    // Times before 1980 cannot be stored in the DOS format, so they become 1980-01-01 00:00:00.
    if (tm.tm_year < 80) {  // DOS dates begin in 1980
        tm.tm_year = 80;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    }
    // The year is stored as an offset from 1980, so tm_year 124 is stored as 44 in bits 9 to 15.
    uint32_t date = (uint32_t)((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    // Five bits hold only 0 to 31, so seconds are kept in two-second steps: 59 seconds is stored
    // as 29.
    uint32_t time = (uint32_t)(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return date << 16 | time;
}

int ZipAddFileAs(ZipHandle* zip, const char* path, const char* entryName)
{
    if (!zip || !path || !entryName || !*entryName)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    zip_fileinfo info;
    memset(&info, 0, sizeof info);
    info.dosDate = FileDosTime(path);
    // A zip64 entry is requested only when the size reaches the 32-bit limit.
    int zip64 = st.st_size >= 0xFFFFFFFFLL ? 1 : 0;
    if (zipOpenNewFileInZip64(zip->zf, entryName, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, zip64) !=
        ZIP_OK) {
        close(fd);
        return 0;
    }
    int ok = 1;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = 0;
            break;
        }
        if (n == 0)
            break;
        if (zipWriteInFileInZip(zip->zf, buf, (unsigned)n) != ZIP_OK) {
            ok = 0;
            break;
        }
    }
    close(fd);
    // The entry is closed even after a failed read or write, which keeps the archive usable for
    // further adds.
    if (zipCloseFileInZip(zip->zf) != ZIP_OK)
        ok = 0;
    return ok;
}

int ZipAddFile(ZipHandle* zip, const char* path)
{
    return ZipAddFileAs(zip, path, path);
}

int ZipClose(ZipHandle* zip)
{
    if (!zip)
        return 0;
    int ok = zipClose(zip->zf, nullptr) == ZIP_OK;
    delete zip;
    return ok;
}
