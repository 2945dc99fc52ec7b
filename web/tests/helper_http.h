// What the web server tests share: host profiles written into the test's profile, a
// free port the profiles accept, and a plain client that reads raw responses.
#pragma once
#include <string>

#include "testenv.h"

namespace httptest {

// A TCP port below 32768 (host profiles take no higher one) free on IPv4 and IPv6.
using testenv::LowFreePort;
// Deletes every key the web server reads or writes in [http] and http00..http07.
void ResetProfiles();
// Writes host profile i with a document root and a port; online = yes.
void WriteHost(int i, const std::string& docroot, int port, const char* host = "");
// Runs a python3 snippet; its standard output (with stderr), rc when given.
std::string Python(const std::string& code, int* rc = nullptr);
// The whole http.log so far.
std::string HttpLogText();

// A plain loopback client.
struct Raw {
    int fd = -1;
    std::string pending;
    // receiveBuffer > 0: the client's receive buffer, set before it connects (the system
    // takes at least a few KiB), so an answer larger than it waits in the server's
    // sending queue until the client reads.
    explicit Raw(int port, bool v6 = false, int receiveBuffer = 0);
    ~Raw();
    void Send(const std::string& text);
    // One response: head and, with a Content-Length, its body; up to the close otherwise.
    // "" when nothing came within ms.
    std::string Response(int ms = 5000);
    // Everything until the server closes (or ms pass).
    std::string UntilClosed(int ms = 5000);
    // 1 when the server closed the connection within ms without sending anything.
    bool ClosedQuietly(int ms = 5000);
};

}  // namespace httptest
