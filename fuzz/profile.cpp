// INI files and the profile (common/platform/inifile, common/profile): the input is a
// profile file. Every key of every section is read as text, number, yes/no, path and
// secret; a plain value written into it reads back unchanged, and a struct value
// written as text parses back to the same bytes.
#include <cstring>
#include <string>

#include "fuzzsupport.h"
#include "inifile.h"
#include "profile.h"

namespace {

bool Plain(const std::string& v)
{
    if (v.empty())
        return true;
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f)
            return false;
    return v[0] != ' ' && v.back() != ' ' && v[0] != '"' && v[0] != '\'';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = FuzzWriteFile("orva.obp", data, size);
    ProfileSetFileName(path.c_str());
    std::vector<std::string> sections = IniGetSections(path.c_str());
    int reads = 0;
    for (const std::string& s : sections) {
        for (const std::string& k : IniGetKeys(path.c_str(), s.c_str())) {
            if (++reads > 64)
                break;
            char buf[512];
            ProfileGetString(s.c_str(), k.c_str(), buf, sizeof buf);
            FUZZ_CHECK(strlen(buf) < sizeof buf, "string overflow");
            ProfileGetInt(s.c_str(), k.c_str());
            ProfileGetBool(s.c_str(), k.c_str());
            ProfileGetPath(s.c_str(), k.c_str(), buf, sizeof buf);
            ProfileGetSecret(s.c_str(), k.c_str(), buf, 32);
            uint8_t st[16];
            IniGetStruct(path.c_str(), s.c_str(), k.c_str(), st, sizeof st);
        }
    }
    ProfileReadName(path.c_str());

    // The first line of the input as a value of our own.
    std::string text((const char*)data, size);
    std::string value = text.substr(0, text.find('\n'));
    if (value.find('\0') == std::string::npos && value.size() < 400) {
        ProfileWriteString("fuzz", "value", value.c_str());
        char back[512];
        ProfileGetString("fuzz", "value", back, sizeof back);
        // A file refused as a profile (not text) is neither read nor written.
        if (Plain(value) && !ProfileProblem())
            FUZZ_CHECK(value == back, "value '" + value + "' reads back as '" + back + "'");
        std::string st = IniStructText(value.data(), value.size());
        std::string parsed(value.size(), '\0');
        FUZZ_CHECK(IniStructParse(st, parsed.data(), parsed.size()) == 1 && parsed == value,
                   "struct text does not parse back");
    }
    return 0;
}
