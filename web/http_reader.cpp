// Reading HTTP requests on a connection, shared by the web server and the SSDP responder.
#include "web/http_reader.h"

#include "net/netsocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int64_t HttpNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for the socket (want) until deadline; with the run's stop signal when watchStop.
// 1 ready, NET_TIMEOUT, or NET_CLOSED when the run stopped.
int HttpReaderWait(HttpReader& c, short want, int64_t deadline, bool watchStop)
{
    for (;;) {
        int64_t left = deadline - HttpNowMs();
        if (left <= 0)
            return NET_TIMEOUT;
        pollfd p[2] = {{c.sock, want, 0}, {c.stopFd, POLLIN, 0}};
        int r = poll(p, watchStop && c.stopFd >= 0 ? 2 : 1, (int)(left > 1000000 ? 1000000 : left));
        if (r < 0 && errno != EINTR)
            return NET_ERROR;
        if (r > 0 && watchStop && (p[1].revents & POLLIN))
            return NET_CLOSED;
        if (r > 0 && p[0].revents)
            return 1;
    }
}

// Reads what is there into dst (at most n): bytes, NET_CLOSED, NET_ERROR or NET_TIMEOUT.
int HttpReaderRaw(HttpReader& c, char* dst, size_t n, int64_t deadline, bool watchStop)
{
    if (n > 1u << 30)
        n = 1u << 30;
    for (;;) {
        short want = POLLIN;
        if (c.tls) {
            ERR_clear_error();
            errno = 0;
            int r = SSL_read(c.tls, dst, (int)n);
            if (r > 0)
                return r;
            switch (SSL_get_error(c.tls, r)) {
            case SSL_ERROR_WANT_READ:
                break;
            case SSL_ERROR_WANT_WRITE:
                want = POLLOUT;
                break;
            case SSL_ERROR_ZERO_RETURN:
                return NET_CLOSED;
            case SSL_ERROR_SYSCALL:
                return errno == 0 ? NET_CLOSED : NET_ERROR;
            case SSL_ERROR_SSL:
                if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                    return NET_CLOSED;
                return NET_ERROR;
            default:
                return NET_ERROR;
            }
        } else {
            ssize_t r = recv(c.sock, dst, n, MSG_DONTWAIT);
            if (r > 0)
                return (int)r;
            if (r == 0)
                return NET_CLOSED;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return errno == ECONNRESET ? NET_CLOSED : NET_ERROR;
        }
        if (c.nowait && want == POLLIN)
            return HTTP_READ_NOTHING;
        int w = HttpReaderWait(c, want, deadline, watchStop);
        if (w != 1)
            return w;
    }
}

// One line (LF or CR LF ended, the end removed) into line; its length or a NET_ code.
// The buffer stays with the connection, so a body or the next request read along with
// the head is not lost.
int HttpReadLine(HttpReader& c, char* line, size_t size, int64_t deadline, bool watchStop)
{
    size_t scanned = 0;
    for (;;) {
        char* start = c.buf + c.pos;
        size_t have = c.len - c.pos;
        char* nl = (char*)memchr(start + scanned, '\n', have - scanned);
        if (nl) {
            size_t n = (size_t)(nl - start);
            c.pos += n + 1;
            if (n > 0 && start[n - 1] == '\r')
                n--;
            if (n > kHttpLineMax || n >= size)
                return NET_TOOLONG;
            memcpy(line, start, n);
            line[n] = 0;
            // A NUL inside the line would cut it short unseen: refused like other
            // control bytes by the caller.
            if (memchr(start, 0, n))
                line[0] = '\x01';
            return (int)n;
        }
        scanned = have;
        if (have > kHttpLineMax + 1)
            return NET_TOOLONG;
        if (c.pos > 0) {
            memmove(c.buf, start, have);
            c.pos = 0;
            c.len = have;
        }
        int r = HttpReaderRaw(c, c.buf + c.len, sizeof c.buf - c.len, deadline, watchStop);
        if (r < 0)
            return r;
        c.len += (size_t)r;
    }
}

// Opens rest beneath the folder dirFd: no "..", no absolute symbolic links and no
// magic links lead out of it.
int HttpOpenBeneath(int dirFd, const char* rest, int flags)
{
    if (dirFd < 0) {
        errno = ENOENT;
        return -1;
    }
    struct open_how how;
    memset(&how, 0, sizeof how);
    // openat2 refuses O_PATH together with any flag besides O_DIRECTORY, O_NOFOLLOW
    // and O_CLOEXEC (EINVAL), where open() would ignore it.
    how.flags = (uint64_t)(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return (int)syscall(SYS_openat2, dirFd, rest, &how, sizeof how);
}

// 1 when rest names a regular file beneath the folder.
bool HttpRegularBeneath(int dirFd, const char* rest)
{
    int fd = HttpOpenBeneath(dirFd, rest, O_PATH);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return ok;
}

// The path part of a URL is served only as plain names below its folder: 400 for a
// backslash or control byte, 404 for "." and ".." parts and for hidden names.
int HttpCheckUrlPath(const char* url)
{
    if (url[0] != '/')
        return 400;
    for (const unsigned char* p = (const unsigned char*)url; *p; p++)
        if (*p == '\\' || *p < 0x20 || *p == 0x7f)
            return 400;
    for (const char* p = url; *p;) {
        if (*p == '/') {
            p++;
            continue;
        }
        if (*p == '.')
            return 404;
        p += strcspn(p, "/");
    }
    return 0;
}

