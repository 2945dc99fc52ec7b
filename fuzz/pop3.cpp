// POP3 answers (mail/pop3): the input is everything a mail server answers on one
// connection (greeting, replies, unique ids, TOP and RETR data); the client fetches
// from it as it fetches a mailbox. Whatever it keeps lies in the incoming folder,
// one file per id it reports, and a failed fetch keeps nothing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzsupport.h"
#include "pop3.h"
#include "profile.h"
#include "strutil.h"
#include "testenv.h"

namespace {

std::string g_in;

// Files of the incoming folder besides the list; removes them.
int TakeFiles()
{
    int count = 0;
    if (DIR* d = opendir(g_in.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..")
                continue;
            if (n != "known_mails.list") {
                FUZZ_CHECK(n.size() == 37 && n.compare(32, 5, ".mail") == 0, "odd file kept: " + n);
                count++;
            }
            unlink((g_in + n).c_str());
        }
        closedir(d);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    std::string home = testenv::ProgramFolder("fuzzpop3-");
    g_in = home + "in/";
    mkdir(g_in.c_str(), 0700);
    ProfileWriteString("pop3", "online", "yes");
    ProfileWritePath("pop3", "inpath", g_in.c_str());
    Pop3SetTimeLimitForTest(2000);
    // Started once (its TLS context costs a second): mails of earlier inputs stay
    // known, so their ids are not fetched again.
    FUZZ_CHECK(Pop3Start() == 1, "POP3 client not started");
    atexit([] { Pop3Stop(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzPeer server;
    FUZZ_CHECK(server.Start(data, size, 3000), "no server socket");
    StringList ids;
    StringListInit(&ids, STRMODE_OWN, 0);
    int r = Pop3Fetch(&ids, "127.0.0.1", server.port, "user", "geheim", 0);
    server.Finish();
    int kept = TakeFiles();
    FUZZ_CHECK(r == 0 ? kept == (int)ids.count : kept == 0,
               "files kept: " + std::to_string(kept) + ", result " + std::to_string(r));
    StringListFree(&ids);
    return 0;
}
