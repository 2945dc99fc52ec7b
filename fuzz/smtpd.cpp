// SMTP sessions (mail/smtpd): the input is what a client sends on one connection to
// the server on loopback (commands, AUTH, the mail data). A mail that gets through is
// parsed and turned into a fax job as for a real client; no engine takes it. Every
// reply line the server sends is a whole line with a reply code.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzzsupport.h"
#include "profile.h"
#include "smtpd.h"
#include "testenv.h"

namespace {

int g_port = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    testenv::ProgramFolder("fuzzsmtp-");
    SmtpdSetTimeScale(100);
    g_port = testenv::FreePort();
    ProfileWriteString("smtpd", "online", "yes");
    ProfileWriteInt("smtpd", "port", g_port);
    ProfileWriteInt("smtpd", "sslport", testenv::FreePort());
    ProfileWriteString("smtpd", "secure", "no");
    FUZZ_CHECK(SmtpdStart() == 1 && SmtpdIsRunning(), "SMTP server not started");
    atexit([] { SmtpdStop(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string answer = FuzzExchange(g_port, data, size, 8000);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (SmtpdSessionCount() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (size_t at = 0; at < answer.size();) {
        size_t eol = answer.find("\r\n", at);
        if (eol == std::string::npos)
            break;  // cut off by the close
        std::string line = answer.substr(at, eol - at);
        at = eol + 2;
        // A code alone is a whole reply line too (the "334" that asks for AUTH PLAIN's data).
        FUZZ_CHECK(line.size() >= 3 && isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) &&
                       isdigit((unsigned char)line[2]) && (line.size() == 3 || line[3] == ' ' || line[3] == '-'),
                   "reply line without a code: " + line);
        FUZZ_CHECK(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos,
                   "line break inside a reply line: " + line);
        FUZZ_CHECK(line.size() <= 1024, "reply line too long");
    }
    return 0;
}
