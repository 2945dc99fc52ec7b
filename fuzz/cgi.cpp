// CGI (net/cgi). First byte even: the rest is a program's output, turned into the
// response by the socket web server's CGI step; the head sent must keep the server's
// framing (one Content-Length that counts the body, no transfer coding of the
// program's, a final status, no line break inside a line). Odd: the rest is a query
// string, parsed into a request's variables as the servers do; it must not change a
// variable the server set nor put a proxy setting into the program's environment.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "web/cgi.h"
#include "fuzzsupport.h"

namespace {

void CheckHead(const std::string& response, size_t bodyWanted)
{
    size_t end = response.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos, "no end of head");
    std::string head = response.substr(0, end + 2);
    int lengths = 0;
    size_t length = 0;
    bool first = true;
    for (size_t at = 0; at < head.size();) {
        size_t eol = head.find("\r\n", at);
        std::string line = head.substr(at, eol - at);
        at = eol + 2;
        FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
                   "line break inside a head line: " + line);
        if (first) {
            first = false;
            FUZZ_CHECK(line.compare(0, 9, "HTTP/1.1 ") == 0 || line.compare(0, 9, "HTTP/1.0 ") == 0,
                       "status line: " + line);
            FUZZ_CHECK(line.size() < 10 || line[9] != '1', "a 1xx status is no final answer: " + line);
            continue;
        }
        // Any spelling a client may still take for a framing header (a line without a
        // colon names no header).
        if (line.find(':') == std::string::npos)
            continue;
        std::string name = line.substr(0, line.find(':'));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        while (!name.empty() && (name[0] == ' ' || name[0] == '\t'))
            name.erase(0, 1);
        FUZZ_CHECK(strcasecmp(name.c_str(), "transfer-encoding") != 0, "program's framing forwarded: " + line);
        if (strcasecmp(name.c_str(), "content-length") == 0) {
            lengths++;
            length = strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    FUZZ_CHECK(lengths == 1, "Content-Length lines: " + std::to_string(lengths));
    FUZZ_CHECK(length == bodyWanted && response.size() - end - 4 == length, "body length differs");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy", "HTTP_PROXY",
                          "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
        unsetenv(v);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const char* rest = (const char*)data + 1;
    size_t length = size - 1;
    if (data[0] % 2 == 0) {
        int sv[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
        int big = 1 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        // The servers answer 500 for such output and never send it.
        if (CgiOutputStatusError(rest, length)) {
            close(sv[0]);
            close(sv[1]);
            return 0;
        }
        int sent = CgiSendOutput(sv[0], nullptr, rest, length);
        shutdown(sv[0], SHUT_WR);
        std::string response;
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            response.append(buf, (size_t)n);
        close(sv[0]);
        close(sv[1]);
        if (sent) {
            size_t end = response.find("\r\n\r\n");
            FUZZ_CHECK(end != std::string::npos, "no end of head");
            size_t body = response.size() - end - 4;
            CheckHead(response, body);
            // The body is the end of the program's output, byte for byte.
            FUZZ_CHECK(body <= length && memcmp(response.data() + end + 4, rest + length - body, body) == 0,
                       "body is not the program's");
        }
        return 0;
    }
    std::string query(rest, length);
    if (query.find('\0') != std::string::npos)
        return 0;
    CgiVars vars;
    NameValueInit(&vars);
    NameValueSet(&vars, "REQUEST_METHOD", "GET", 0);
    NameValueSet(&vars, "SERVER_SOFTWARE", "ORVABOX/3.0.15-20", 0);
    NameValueSet(&vars, "path_info", "/fixed", 0);
    QueryStringParse(&vars, query.c_str());
    FUZZ_CHECK(strcmp(NameValueGetText(&vars, "REQUEST_METHOD"), "GET") == 0, "server variable replaced");
    FUZZ_CHECK(strcmp(NameValueGetText(&vars, "SERVER_SOFTWARE"), "ORVABOX/3.0.15-20") == 0,
               "server variable replaced");
    char** env = CgiBuildEnvironment(&vars);
    for (char** e = env; e && *e; e++) {
        std::string name(*e, strcspn(*e, "="));
        std::string lower = name;
        for (char& c : lower)
            c = (char)tolower((unsigned char)c);
        FUZZ_CHECK(lower.size() < 6 || lower.compare(lower.size() - 6, 6, "_proxy") != 0,
                   "a proxy setting reaches the program: " + std::string(*e));
    }
    CgiFreeEnvironment(env);
    NameValueFree(&vars);
    return 0;
}
