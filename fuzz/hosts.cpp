// The program's own hosts file (net/hosts): the input is the file. A name listed on a
// plain line (an address literal, then names; no quotes or angle brackets) is found
// with that address's family, at the address of the first such line naming it, unless
// an earlier line of another form may name it too.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzzsupport.h"
#include "net/hosts.h"
#include "platform.h"

namespace {

// Words between blanks; a NUL ends a word too, as the file's reader sees a line only
// up to it.
std::vector<std::string> Words(const std::string& line)
{
    const std::string blanks(" \t\r\0", 4);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        i = line.find_first_not_of(blanks, i);
        if (i == std::string::npos)
            break;
        size_t end = line.find_first_of(blanks, i);
        words.push_back(line.substr(i, end - i));
        i = end == std::string::npos ? line.size() : end;
    }
    return words;
}

// A first word that is no address literal is a name no one knows: the system resolver
// would send it off the machine.
int NoName(NetAddress*, const char*)
{
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    HostsSetResolverForTest(NoName);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = PlatformCommonDataFolder() + "hosts";
    FILE* f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write " + path);
    fwrite(data, 1, size, f);
    fclose(f);
    HostsPath();
    HostsLoad();

    // What each (name, family) must give, from the plain lines; names of any other
    // line (a first word that is no address, quoted words, a NUL, a line read in
    // pieces) are left out from there on.
    std::string text((const char*)data, size);
    std::map<std::pair<std::string, uint32_t>, NetAddress> want;
    std::set<std::string> unsure;
    std::string pieces; // lines long enough to be read in pieces, which may hold any part of them
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        std::vector<std::string> words = Words(line);
        if (line.size() >= 500)
            pieces += line + '\n';
        NetAddress a{};
        bool plain = line.size() < 500 && line.find_first_of(std::string("\"'<\0", 4)) == std::string::npos &&
                     words.size() >= 2 && NetParseAddress(&a, words[0].c_str());
        for (size_t i = plain ? 1 : 0; i < words.size(); i++) {
            if (!plain || unsure.count(words[i])) {
                unsure.insert(words[i]);
                continue;
            }
            want.emplace(std::make_pair(words[i], a.family), a); // the first line wins
        }
    }
    int lookups = 0;
    for (const auto& [key, a] : want) {
        if (unsure.count(key.first) || pieces.find(key.first) != std::string::npos || lookups++ >= 256)
            continue;
        NetAddress got{};
        FUZZ_CHECK(HostsLookup(&got, key.second, key.first.c_str()) == 1, "'" + key.first + "' not found");
        FUZZ_CHECK(got.family == a.family && memcmp(got.address, a.address, sizeof a.address) == 0 &&
                       got.scope == a.scope,
                   "'" + key.first + "' found at another address");
    }
    NetAddress a{};
    HostsLookup(&a, 0, "localhost");
    remove(path.c_str());
    return 0;
}
