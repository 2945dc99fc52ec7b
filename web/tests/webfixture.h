// One HTTP exchange on loopback for the CGI and database-page tests: a real client
// (curl or Python's http.client) sends its request to a listener of the test, the
// test reads it and answers on the accepted socket with the code under test.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <strings.h>

#include "testenv.h"

namespace webtest {

inline std::string TestsDir() { return std::string(ORVA_SOURCE_DIR) + "/web/tests/"; }

struct Request {
    std::string head;    // request line and header lines
    std::string target;  // the URL of the request line
    std::string query;   // the text after "?", "" without one
    std::string body;
};

// Reads one request: its head up to the empty line, then Content-Length bytes.
inline bool ReadRequest(int sock, Request* r)
{
    std::string data;
    char buf[65536];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        data.append(buf, (size_t)n);
    }
    r->head = data.substr(0, end + 2);
    r->body = data.substr(end + 4);
    size_t sp1 = r->head.find(' '), sp2 = r->head.find(' ', sp1 + 1);
    r->target = r->head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = r->target.find('?');
    r->query = q == std::string::npos ? "" : r->target.substr(q + 1);
    size_t length = 0;
    for (size_t at = 0; (at = r->head.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        if (strncasecmp(r->head.c_str() + at, "Content-Length:", 15) == 0)
            length = strtoull(r->head.c_str() + at + 15, nullptr, 10);
    }
    while (r->body.size() < length) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        r->body.append(buf, (size_t)n);
    }
    return true;
}

// Runs the client command ("{port}" stands for the listener's port), answers its one
// request with answer(sock, request) and gives back what the client printed.
inline std::string Exchange(const std::string& client, const std::function<void(int, const Request&)>& answer)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, (sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, (sockaddr*)&addr, &len) != 0)
        throw std::runtime_error("listener");
    std::string command = client;
    for (size_t at; (at = command.find("{port}")) != std::string::npos;)
        command.replace(at, 6, std::to_string(ntohs(addr.sin_port)));
    auto output = std::async(std::launch::async, [command] { return testenv::Shell(command); });
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 60000) == 1) {
        int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        Request request;
        if (sock >= 0 && ReadRequest(sock, &request))
            answer(sock, request);
        if (sock >= 0)
            close(sock);
    }
    close(listener);
    return output.get();
}

// curl's view: status line, header lines and body as received (-i).
inline std::string Curl(const std::string& args)
{
    return "curl -s -i --max-time 120 " + args;
}

// The response's head without the Date line (its value changes).
inline std::string HeadWithoutDate(const std::string& response)
{
    std::string head = response.substr(0, response.find("\r\n\r\n") + 4);
    size_t at = head.find("Date: ");
    if (at != std::string::npos)
        head.erase(at, head.find("\r\n", at) + 2 - at);
    return head;
}

inline std::string BodyOf(const std::string& response)
{
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace webtest
