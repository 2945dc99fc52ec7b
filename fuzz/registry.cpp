// The registry stand-in (common/registry): the input is the machine store
// registry.ini. Every value of every key is read; a value written from the input's
// bytes reads back with the same type and bytes.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "inifile.h"
#include "registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char file[4096];
    RegMachineFile(file, sizeof file);
    FILE* f = fopen(file, "wb");
    FUZZ_CHECK(f != nullptr, std::string("cannot write ") + file);
    fwrite(data, 1, size, f);
    fclose(f);
    int reads = 0;
    for (const std::string& s : IniGetSections(file)) {
        for (const std::string& k : IniGetKeys(file, s.c_str())) {
            if (++reads > 64)
                break;
            uint8_t buf[1024];
            uint32_t type = 0;
            RegReadValue(HKEY_LOCAL_MACHINE, s.c_str(), k.c_str(), buf, sizeof buf, &type);
        }
    }
    char text[256];
    RegProductGetString("Version", text, sizeof text);
    RegProductGetDword("Version");

    // The input's bytes as a value: type from the first byte, data the rest.
    if (size >= 1 && size < 2048) {
        static const uint32_t kTypes[] = {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD};
        uint32_t type = kTypes[data[0] % 7];
        std::vector<uint8_t> value(data + 1, data + size);
        if (type == REG_DWORD)
            value.resize(4);
        if (type == REG_QWORD)
            value.resize(8);
        FUZZ_CHECK(RegWriteValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fuzz", "value", value.data(), (long)value.size(), type) == 1,
                   "value not written");
        std::vector<uint8_t> back(value.size() + 1);
        uint32_t backType = 0;
        FUZZ_CHECK(RegReadValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fuzz", "value", back.data(), back.size(), &backType) == 1,
                   "value not read back");
        FUZZ_CHECK(backType == type, "type changes");
        FUZZ_CHECK((value.empty() || memcmp(back.data(), value.data(), value.size()) == 0) && back[value.size()] == 0,
                   "bytes change");
    }
    return 0;
}
