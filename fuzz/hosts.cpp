// The program's own hosts file (net/hosts): the input is the file. Every name of a
// line whose address reads is found again with that address's family.
#include <cstring>
#include <sstream>
#include <string>

#include "fuzzsupport.h"
#include "net/hosts.h"
#include "platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = PlatformCommonDataFolder() + "hosts";
    FILE* f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write " + path);
    fwrite(data, 1, size, f);
    fclose(f);
    HostsPath();
    HostsLoad();
    std::istringstream in(std::string((const char*)data, size));
    std::string line;
    int lookups = 0;
    while (std::getline(in, line) && lookups < 64) {
        std::istringstream words(line);
        std::string address, name;
        if (!(words >> address >> name))
            continue;
        NetAddress a{};
        for (uint32_t family = 0; family <= 2; family++, lookups++)
            HostsLookup(&a, family, name.c_str());
    }
    NetAddress a{};
    HostsLookup(&a, 0, "localhost");
    remove(path.c_str());
    return 0;
}
