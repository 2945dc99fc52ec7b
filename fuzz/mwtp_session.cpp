// MWTP sessions (net/mwtp_server, net/mwtp2): the input is what a client sends on one
// connection; the first byte chooses MWTP/1 on its own port (even) or MWTP/2 over the
// request layer (odd). No dialog takes the jobs: they are offered and refused as on
// a server whose plug-ins are busy. What comes back is whole answers, one after the
// other, none cut and nothing between or after them.
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>

#include "fuzzsupport.h"
#include "web/httpapi.h"
#include "mwtp/mwtp_server.h"
#include "profile.h"
#include "testenv.h"

namespace {

int g_port[2];

bool Digits(const std::string& s, size_t at, size_t n)
{
    if (at + n > s.size())
        return false;
    for (size_t i = at; i < at + n; i++)
        if (!isdigit((unsigned char)s[i]))
            return false;
    return true;
}

// Whether the answer from at on is whole answers: a status line; unless it is an
// MWTP/1 interim status (1xx, a line alone), header lines and an empty line; then the
// body Content-Length gives (none for 1xx, 204 and 304). An answer to HEAD over the
// request layer has no body either: where the input may hold one, both are tried.
// The reason why not in *why.
bool WholeAnswers(const std::string& a, size_t at, bool http, bool mayHead, int depth, std::string* why)
{
    while (at < a.size()) {
        size_t eol = a.find("\r\n", at);
        if (eol == std::string::npos) {
            *why = "cut status line at byte " + std::to_string(at);
            return false;
        }
        std::string status = a.substr(at, eol - at);
        bool mwtp = status.compare(0, 5, "MWTP/") == 0;
        bool ok = (http ? status.compare(0, 7, "HTTP/1.") == 0 : mwtp || status.compare(0, 5, "HTTP/") == 0) &&
                  Digits(status, 5, 1) && status.size() >= 12 && status[6] == '.' && Digits(status, 7, 1) &&
                  status[8] == ' ' && Digits(status, 9, 3) && (status.size() == 12 || status[12] == ' ');
        if (!ok) {
            *why = "no status line at byte " + std::to_string(at) + ": " + status.substr(0, 80);
            return false;
        }
        int code = atoi(status.c_str() + 9);
        at = eol + 2;
        if (mwtp && code < 200)
            continue;
        long long length = 0;
        for (;;) {
            eol = a.find("\r\n", at);
            if (eol == std::string::npos) {
                *why = "answer head cut: " + status;
                return false;
            }
            std::string line = a.substr(at, eol - at);
            at = eol + 2;
            if (line.empty())
                break;
            size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) {
                *why = "not a header line: " + line.substr(0, 80);
                return false;
            }
            if (colon == 14 && strncasecmp(line.c_str(), "content-length", 14) == 0) {
                size_t v = line.find_first_not_of(' ', colon + 1);
                if (v == std::string::npos || !Digits(line, v, line.size() - v) || line.size() - v > 12) {
                    *why = "bad length: " + line.substr(0, 80);
                    return false;
                }
                length = atoll(line.c_str() + v);
            }
        }
        if (code < 200 || code == 204 || code == 304)
            length = 0;
        if (http && mayHead && length > 0 && depth < 16 && WholeAnswers(a, at, http, mayHead, depth + 1, why))
            return true;
        if ((long long)(a.size() - at) < length) {
            *why = status + ": body cut, " + std::to_string(a.size() - at) + " of " + std::to_string(length) +
                   " bytes";
            return false;
        }
        at += (size_t)length;
    }
    return true;
}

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
    bool http = data[0] & 1;
    bool mayHead = memmem(data, size, "HEAD", 4) != nullptr;
    std::string why;
    FUZZ_CHECK(WholeAnswers(answer, 0, http, mayHead, 0, &why), why);
    return 0;
}
