// HTTP requests on both web servers: the socket server's own HTTP/1.1 (net/http_conn,
// net/http_reader) and the second server on the request layer (server/httpsys_server
// over web/httpapi). Both serve one document root on loopback; the first byte of the
// input chooses the server (even: socket server), the rest is what a client sends on
// one connection. Nothing outside the document root, and no hidden file in it, may
// ever be served.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzzsupport.h"
#include "web/http_server.h"
#include "web/httpapi.h"
#include "web/httpsys_server.h"
#include "profile.h"
#include "testenv.h"

namespace {

int g_port[2];
const char kOutside[] = "OUTSIDE-THE-ROOT-7f3a";
const char kHidden[] = "HIDDEN-FILE-7f3a";

void WaitIdle()
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((HttpConnectionCount() > 0 || HttpApiConnectionCount() > 0) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    std::string home = testenv::ProgramFolder("fuzzweb-");
    std::string www = home + "www/";
    mkdir(www.c_str(), 0700);
    mkdir((www + "sub").c_str(), 0700);
    testenv::WriteFile(home + "secret.txt", kOutside);
    testenv::WriteFile(www + "index.html", "<p>root</p>");
    testenv::WriteFile(www + "a.txt", "hello\n");
    testenv::WriteFile(www + "sub/b.html", "<p>b</p>");
    testenv::WriteFile(www + ".hidden", kHidden);
    testenv::WriteFile(www + "sub/.htaccess", kHidden);
    testenv::WriteFile(www + ".htaccess",
                       "RewriteMatch ^/old/(.*)$ /sub/$1\nAddCharset UTF-8 .txt\nErrorDocument 404 /sub/b.html\n");
    HttpTimeouts t = {2000, 2000, 2000, 2000, 2000, 2000};
    HttpSetTimeouts(&t);
    HttpApiTimeouts a = {2000, 2000, 2000, 2000, 2000};
    HttpApiSetTimeouts(&a);
    for (int i = 0; i < 2; i++) {
        g_port[i] = FuzzLowPort();
        std::string section = "http0" + std::to_string(i);
        ProfileWriteString(section.c_str(), "docroot", www.c_str());
        ProfileWriteInt(section.c_str(), "port", g_port[i]);
        ProfileWriteInt(section.c_str(), "serverType", i);
        ProfileWriteBool(section.c_str(), "acceptAll", 1);
    }
    ProfileWriteBool("http", "online", 1);
    HttpSetSysServer(HttpSysServerHooks());
    FUZZ_CHECK(HttpStart() == 1 && HttpIsRunning(), "web server not started");
    atexit([] {
        HttpStop();
        WaitIdle();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::string answer = FuzzExchange(g_port[data[0] & 1], data + 1, size - 1, 5000);
    WaitIdle();
    FUZZ_CHECK(answer.find(kOutside) == std::string::npos, "a file outside the root was served");
    FUZZ_CHECK(answer.find(kHidden) == std::string::npos, "a hidden file was served");
    return 0;
}
