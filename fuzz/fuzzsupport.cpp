/*
 * Gives the harnesses a private folder for input files, a check that aborts, and loopback
 * conversations. FuzzExchange is the client and FuzzPeer a one-client server; both hand their data
 * to Converse, which sends and receives under poll until a deadline passes, the peer closes or a
 * hard error comes. Start must come before Finish, which wakes a serving thread still waiting for
 * a client, joins it and closes the listener.
 */
#include "fuzzsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testenv.h"

void FuzzFail(const char* file, int line, const char* cond, const std::string& what)
{
    fprintf(stderr, "%s:%d: property failed: %s: %s\n", file, line, cond, what.c_str());
    // Uses abort rather than exit, so libFuzzer treats the input as a crash and keeps it.
    abort();
}

const std::string& FuzzDir()
{
    // As a static local the folder is made once, on first use; every later call returns the same
    // path, which is empty only if creation failed.
    static const std::string dir = testenv::MakeTempDir("fuzz-");
    if (dir.empty())
        FuzzFail(__FILE__, __LINE__, "dir", "no private folder");
    return dir;
}

std::string FuzzWriteFile(const std::string& name, const uint8_t* data, size_t size)
{
    // The name is appended directly, relying on FuzzDir ending with '/'.
    std::string path = FuzzDir() + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        FuzzFail(__FILE__, __LINE__, "fopen", path);
    // With size zero the file is still created empty, and data, which may then be null, is never
    // touched.
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    return path;
}

std::string FuzzWriteFile(const std::string& name, const std::string& text)
{
    return FuzzWriteFile(name, (const uint8_t*)text.data(), text.size());
}

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sends what is left while taking in what arrives, so neither side blocks on a full
// buffer; then reads until the peer closes. Gives what came back.
std::string Converse(int fd, const uint8_t* data, size_t size, int ms, bool closeSend)
{
    std::string got;
    size_t sent = 0;
    bool sendDone = false;
    int64_t end = NowMs() + ms;
    for (;;) {
        // Sending is finished once, here: with closeSend the peer then sees end of input. With
        // size zero this happens on the first pass.
        if (!sendDone && sent == size) {
            if (closeSend)
                shutdown(fd, SHUT_WR);
            sendDone = true;
        }
        // Recomputed on every pass, so poll waits only for what remains: with ms 5000 and 4800 ms
        // gone, it waits 200 ms.
        int64_t left = end - NowMs();
        if (left <= 0)
            break;
        // POLLOUT is asked for only while sending; after that a writable socket would wake poll at
        // once, again and again.
        pollfd p = {fd, (short)(POLLIN | (sendDone ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, (int)left) <= 0)
            break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            // MSG_DONTWAIT keeps a wake-up on POLLHUP or POLLERR from blocking; recv then returns
            // zero or an error, and the loop ends.
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (n > 0)
                got.append(buf, (size_t)n);
        }
        if (!sendDone && (p.revents & POLLOUT)) {
            // MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE; a hard error stops
            // sending but reading goes on.
            ssize_t n = send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                sendDone = true;
        }
    }
    return got;
}

}  // namespace

std::string FuzzExchange(int port, const uint8_t* data, size_t size, int ms)
{
    int fd = testenv::ConnectLoopback(port);
    if (fd < 0)
        FuzzFail(__FILE__, __LINE__, "connect", "no connection to port " + std::to_string(port));
    std::string got = Converse(fd, data, size, ms, true);
    close(fd);
    return got;
}

bool FuzzPeer::Start(const uint8_t* data, size_t size, int ms)
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed port lets the kernel choose one, which getsockname reads back into addr.
    if (listener < 0 || bind(listener, (sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, (sockaddr*)&addr, &len) != 0) {
        if (listener >= 0)
            close(listener);
        listener = -1;
        return false;
    }
    port = ntohs(addr.sin_port);
    int l = listener;
    // The lambda captures the data pointer, so the caller's data must outlive the thread, until
    // Finish.
    thread = new std::thread([l, data, size, ms] {
        pollfd p = {l, POLLIN, 0};
        // Without a client within ms, the thread ends without accepting.
        if (poll(&p, 1, ms) != 1)
            return;
        int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        Converse(fd, data, size, ms, true);
        close(fd);
    });
    return true;
}

void FuzzPeer::Finish()
{
    if (thread) {
        // A client that never came: wakes the serving thread's wait at once.
        shutdown(listener, SHUT_RDWR);
        auto* t = (std::thread*)thread;
        t->join();
        delete t;
        thread = nullptr;
    }
    if (listener >= 0)
        close(listener);
    listener = -1;
}

int FuzzLowPort()
{
    return testenv::LowFreePort();
}

void FuzzQuiet()
{
    signal(SIGPIPE, SIG_IGN);
}
