// WebRTC signalling (net/webrtc): the input is what one browser sends on a connection,
// with "{id}" standing for the peer id of a second client the harness signed in and
// keeps waiting on /wait, and "{sid}" for one more client signed in from the same
// address, so that the input can send as it. The head of every answer, the one the second client gets
// for a message included, is made of whole CR LF lines.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzzsupport.h"
#include "profile.h"
#include "testenv.h"
#include "discovery/webrtc.h"

namespace {

int g_port = 0;

void CheckHeads(const std::string& answer, const char* who)
{
    // Every head up to its empty line; bodies are skipped by their length.
    size_t at = 0;
    while (at < answer.size()) {
        size_t end = answer.find("\r\n\r\n", at);
        std::string head = answer.substr(at, end == std::string::npos ? std::string::npos : end + 4 - at);
        for (size_t i = 0; i < head.size(); i++) {
            if (head[i] == '\n')
                FUZZ_CHECK(i > 0 && head[i - 1] == '\r', std::string("bare LF in the head of an answer to ") + who + ":\n" + head);
            if (head[i] == '\r')
                FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n',
                           std::string("bare CR in the head of an answer to ") + who + ":\n" + head);
        }
        if (end == std::string::npos)
            break;
        size_t length = 0;
        size_t cl = head.find("\r\nContent-Length: ");
        if (cl != std::string::npos)
            length = strtoull(head.c_str() + cl + 18, nullptr, 10);
        at = end + 4 + length;
    }
}

std::string Request(int fd, const std::string& text, int ms)
{
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1)
            break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
        size_t head = got.find("\r\n\r\n");
        size_t cl = got.find("Content-Length: ");
        if (head != std::string::npos && cl != std::string::npos &&
            got.size() >= head + 4 + strtoull(got.c_str() + cl + 16, nullptr, 10))
            break;
    }
    return got;
}

// Signs a client in on a connection of its own; its peer id.
std::string SignIn(const char* name)
{
    std::string answer;
    size_t pragma = std::string::npos;
    // The server may still be busy with what the last input left (a send to a client
    // that does not read waits up to 5 s): a sign-in is asked for a while.
    for (int tries = 0; tries < 4 && pragma == std::string::npos; tries++) {
        int fd = testenv::ConnectLoopback(g_port);
        FUZZ_CHECK(fd >= 0, "no connection");
        answer = Request(fd, std::string("GET /sign_in?") + name + " HTTP/1.1\r\nHost: x\r\n\r\n", 3000);
        close(fd);
        pragma = answer.find("Pragma: ");
    }
    FUZZ_CHECK(pragma != std::string::npos, "no peer id: " + answer);
    return std::to_string(atoi(answer.c_str() + pragma + 8));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    testenv::ProgramFolder("fuzzrtc-");
    g_port = testenv::FreePort();
    ProfileWriteString("webrtc", "online", "yes");
    ProfileWriteInt("webrtc", "port", g_port);
    WebRtcSetTimeouts(1000, 2000);
    WebRtcStart();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!WebRtcPort() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    FUZZ_CHECK(WebRtcIsRunning() && WebRtcPort() == g_port, "WebRTC server not listening");
    atexit([] { WebRtcStop(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A sender, then the second client, signed in and waiting (in this order, so no
    // news of the sender's arrival answers the wait).
    std::string sid = SignIn("sender");
    std::string id = SignIn("waiter");
    int w = testenv::ConnectLoopback(g_port);
    std::string wait = "GET /wait?peer_id=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n";
    send(w, wait.data(), wait.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

    std::string text((const char*)data, size);
    for (size_t at; (at = text.find("{id}")) != std::string::npos;)
        text.replace(at, 4, id);
    for (size_t at; (at = text.find("{sid}")) != std::string::npos;)
        text.replace(at, 5, sid);
    std::string answer = FuzzExchange(g_port, (const uint8_t*)text.data(), text.size(), 3000);
    CheckHeads(answer, "the sender");
    std::string waited = Request(w, "", 20);
    close(w);
    CheckHeads(waited, "the waiting client");

    for (const std::string& peer : {id, sid}) {
        int o = testenv::ConnectLoopback(g_port);
        Request(o, "GET /sign_out?peer_id=" + peer + " HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
        close(o);
    }
    return 0;
}
