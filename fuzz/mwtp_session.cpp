// MWTP sessions (net/mwtp_server, net/mwtp2): the input is what a client sends on one
// connection; the first byte chooses MWTP/1 on its own port (even) or MWTP/2 over the
// request layer (odd). No dialog takes the jobs: they are offered and refused as on
// a server whose plug-ins are busy.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzzsupport.h"
#include "web/httpapi.h"
#include "mwtp/mwtp_server.h"
#include "profile.h"
#include "testenv.h"

namespace {

int g_port[2];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    testenv::ProgramFolder("fuzzmwtp-");
    MwtpSetTimeScale(100);
    g_port[0] = testenv::FreePort();
    g_port[1] = testenv::FreePort();
    ProfileWriteInt("mwtp", "port", g_port[0]);
    ProfileWriteInt("mwtp", "conntype", 2);
    ProfileWriteInt("mwtp", "maxsessions", 0);
    ProfileWriteInt("mwtp", "maxcontent", 1 << 20);
    ProfileWriteInt("mwtp2", "port", g_port[1]);
    ProfileWriteInt("mwtp2", "sslport", testenv::FreePort());
    FUZZ_CHECK(MwtpStart() == 1 && MwtpIsRunning(), "MWTP server not started");
    atexit([] { MwtpStop(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::string answer = FuzzExchange(g_port[data[0] & 1], data + 1, size - 1, 5000);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((MwtpSessionCount() > 0 || HttpApiConnectionCount() > 0) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Every answer of MWTP/1 starts with its status line.
    if (!(data[0] & 1) && !answer.empty())
        FUZZ_CHECK(answer.compare(0, 5, "MWTP/") == 0 || answer.compare(0, 5, "HTTP/") == 0,
                   "answer without a status line: " + answer.substr(0, 80));
    return 0;
}
