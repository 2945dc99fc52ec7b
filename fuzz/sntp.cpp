// SNTP answers (net/sntp): the input is the datagram a time server answers with. A
// loopback server takes the real request and answers with the input; when the input's
// length is even, the request's transmit time is put in as the originate time, so the
// answer passes the check that it belongs to the request. The clock is never set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzzsupport.h"
#include "discovery/sntp.h"

namespace {

int g_server = -1;

int NoStep(double)
{
    FuzzFail(__FILE__, __LINE__, "clock", "the clock was to be set");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    FUZZ_CHECK(g_server >= 0 && bind(g_server, (sockaddr*)&a, sizeof a) == 0 &&
                   getsockname(g_server, (sockaddr*)&a, &len) == 0,
               "no UDP socket");
    SntpSetServerPort(ntohs(a.sin_port));
    SntpSetClockStep(NoStep);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1024)
        return 0;
    std::vector<uint8_t> answer(data, data + size);
    std::thread server([&] {
        pollfd p = {g_server, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1)
            return;
        uint8_t request[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(g_server, request, sizeof request, 0, (sockaddr*)&from, &len);
        if (n != 48)
            return;
        if (size >= 32 && size % 2 == 0)
            memcpy(answer.data() + 24, request + 40, 8);
        sendto(g_server, answer.data(), answer.size(), 0, (sockaddr*)&from, len);
    });
    double offset = 0;
    int r = SntpQuery("127.0.0.1", &offset);
    server.join();
    FUZZ_CHECK(r == 0 || r == -1 || r == -2 || r == -3, "result");
    if (r == 0)
        FUZZ_CHECK(std::isfinite(offset), "offset not a number");
    return 0;
}
