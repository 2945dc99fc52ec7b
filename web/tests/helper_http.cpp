/*
 * Test helpers for the web server: ResetProfiles clears the keys in [http] and http00..http07,
 * WriteHost fills one host section and turns the server online, and Raw pairs a loopback socket
 * with a pending buffer. Response, UntilClosed and ClosedQuietly all consume that buffer. Bytes
 * read past one response stay in pending for the next call, so a pipelined answer is not lost.
 */
#include "helper_http.h"
#include "web/httputil.h"

#include "testenv.h"
#include "log.h"
#include "profile.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace httptest {

void ResetProfiles()
{
    static const char* const keys[] = {"docroot",    "host",     "port",   "usessl",
                                       "acceptAll",  "requLogin", "serverType", "adProfile",
                                       "dsn",        "dsnuser",  "dsnpass", "fwException"};
    // Eight sections, http00 to http07; "%02d" turns i = 3 into "http03".
    for (int i = 0; i < 8; i++) {
        char section[16];
        snprintf(section, sizeof section, "http%02d", i);
        for (const char* k : keys)
            ProfileWriteString(section, k, nullptr);
    }
    for (const char* k : {"online", "debug", "version", "php-cgi", "cgi-bin"})
        ProfileWriteString("http", k, nullptr);
    ProfileWriteString("odbc", "dsn", nullptr);
}

void WriteHost(int i, const std::string& docroot, int port, const char* host)
{
    char section[16];
    snprintf(section, sizeof section, "http%02d", i);
    ProfileWriteString(section, "docroot", docroot.c_str());
    ProfileWriteInt(section, "port", port);
    if (host && *host)
        ProfileWriteString(section, "host", host);
    // Set on every call, so writing several hosts sets it again each time.
    ProfileWriteBool("http", "online", 1);
}

std::string Python(const std::string& code, int* rc)
{
    std::string file = testenv::MakeTempDir("py-") + "t.py";
    testenv::WriteFile(file, code);
    std::string out = testenv::Shell("python3 " + file + " 2>&1", rc);
    // Cutting the four characters of "t.py" leaves the temp folder, so the whole folder is
    // removed, not only the file.
    testenv::RemoveTree(file.substr(0, file.size() - 4));
    return out;
}

std::string HttpLogText()
{
    // Flushing first puts every line queued before this call into the file before it is read.
    HttpLogFlush();
    char path[4096];
    LogFilePath(path, sizeof path, "http.log");
    return testenv::ReadFile(path);
}

// A loopback connection whose receive buffer is set before the connection offers its
// window.
static int ConnectWithReceiveBuffer(int port, bool v6, int bytes)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The result is not checked; the system may round the size up.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        sockaddr_in6* a = (sockaddr_in6*)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons((uint16_t)port);
        len = sizeof *a;
    } else {
        sockaddr_in* a = (sockaddr_in*)&ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons((uint16_t)port);
        len = sizeof *a;
    }
    if (connect(fd, (sockaddr*)&ss, len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Raw::Raw(int port, bool v6, int receiveBuffer)
    : fd(receiveBuffer > 0 ? ConnectWithReceiveBuffer(port, v6, receiveBuffer) : testenv::ConnectLoopback(port, v6))
{
}

Raw::~Raw()
{
    if (fd >= 0)
        close(fd);
}

void Raw::Send(const std::string& text)
{
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; a short send is only
    // reported.
    if (fd >= 0 && send(fd, text.data(), text.size(), MSG_NOSIGNAL) != (ssize_t)text.size())
        fprintf(stderr, "short send\n");
}

// Reads more into pending; false on close, error or time-out.
static bool More(int fd, std::string& pending, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // A time-out of 0, as left() gives once the deadline has passed, makes one check without
    // waiting.
    if (fd < 0 || poll(&p, 1, ms) <= 0)
        return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    pending.append(buf, (size_t)n);
    return true;
}

std::string Raw::Response(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto left = [&] {
        return (int)std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now())
                                          .count());
    };
    size_t headEnd;
    // If the connection closes or time runs out before a blank line, the partial text is returned
    // and pending is emptied.
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
        if (!More(fd, pending, left())) {
            std::string all;
            all.swap(pending);
            return all;
        }
    std::string head = pending.substr(0, headEnd + 4);
    size_t cl = head.find("Content-Length: ");
    // A 304 carries no body even with a Content-Length, so only the head is taken. Without a
    // Content-Length, the body ends only at the close.
    if (cl == std::string::npos || head.rfind("HTTP/1.1 304", 0) == 0) {
        if (head.rfind("HTTP/1.1 304", 0) == 0) {
            pending.erase(0, headEnd + 4);
            return head;
        }
        while (More(fd, pending, left())) {
        }
        std::string all;
        all.swap(pending);
        return all;
    }
    // The offset of 16 skips "Content-Length: ", so "Content-Length: 11" gives 11. The search is
    // case-sensitive.
    size_t length = strtoul(head.c_str() + cl + 16, nullptr, 10);
    while (pending.size() < headEnd + 4 + length)
        if (!More(fd, pending, left()))
            break;
    // On a time-out the partial body is returned; bytes past this response stay pending.
    size_t take = std::min(pending.size(), headEnd + 4 + length);
    std::string out = pending.substr(0, take);
    pending.erase(0, take);
    return out;
}

std::string Raw::UntilClosed(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        // At least 1 ms, so a deadline reached between the check and this call still gets one
        // short poll.
        if (!More(fd, pending, std::max(left, 1)))
            break;
    }
    std::string all;
    all.swap(pending);
    return all;
}

bool Raw::ClosedQuietly(int ms)
{
    // Data left over means the server did send something.
    if (!pending.empty())
        return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c;
    // recv returns 0 only on an orderly close; a byte or an error fails the check.
    return recv(fd, &c, 1, 0) == 0;
}

}  // namespace httptest
