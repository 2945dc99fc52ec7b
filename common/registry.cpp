/*
 * Keeps registry-style values in INI files. Each root maps to a registry.ini file in a folder: the
 * common data folder for the machine and classes roots, and the user's config folder for the user
 * root. Each key path maps to a section, and each value name to a key. Locate turns a root, key
 * path and value name into a file, section and key name. Encode and Decode convert typed data to
 * and from a one-line text. Failures return 0, most of them with errno set. The product helpers
 * read the user store first and fall back to the machine store.
 */
#include "registry.h"

#include "inifile.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

const char* RegMachineFile(char* buf, size_t size)
{
    // The same file that Locate builds for the machine root.
    snprintf(buf, size, "%sregistry.ini", PlatformCommonDataFolder().c_str());
    return buf;
}

// Tries XDG_CONFIG_HOME, then HOME/.config, then the platform's user data folder. The first two
// get a trailing slash so "registry.ini" can be appended.
static std::string UserFolder()
{
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
        return PathJoin(xdg, "orvabox") + "/";
    const char* home = getenv("HOME");
    if (home && *home)
        return PathJoin(home, ".config/orvabox") + "/";
    return PlatformUserDataFolder();
}

const char* RegUserFile(char* buf, size_t size)
{
    snprintf(buf, size, "%sregistry.ini", UserFolder().c_str());
    return buf;
}

// The store file and section of a key; false for an unknown root or a bad path.
static bool Locate(RegRoot root, const char* keyPath, const char* name, std::string* file, std::string* section,
                   std::string* value, bool create)
{
    if (!keyPath || !name) {
        errno = EINVAL;
        return false;
    }
    std::string folder;
    std::string prefix;
    if (root == HKEY_LOCAL_MACHINE) {
        folder = PlatformCommonDataFolder();
    } else if (root == HKEY_CLASSES_ROOT) {
        folder = PlatformCommonDataFolder();
        prefix = "SOFTWARE\\Classes\\";
    } else if (root == HKEY_CURRENT_USER) {
        folder = UserFolder();
    } else {
        errno = EINVAL;
        return false;
    }
    std::string path = keyPath;
    std::string n = name;
    // A value name holding backslashes moves its leading part into the key path. Example: key path
    // "Software\X" with name "Sub\Val" gives section "Software\X\Sub" and value "Val". Leading and
    // trailing backslashes are then trimmed, and the classes root adds "SOFTWARE\Classes\" in
    // front, so ".oba" becomes "SOFTWARE\Classes\.oba".
    size_t cut = n.rfind('\\');
    if (cut != std::string::npos) {
        if (!path.empty() && path.back() != '\\')
            path += '\\';
        path += n.substr(0, cut);
        n = n.substr(cut + 1);
    }
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    while (!path.empty() && path[0] == '\\')
        path.erase(0, 1);
    path = prefix + path;
    // Rejects an empty section and characters that would break an INI section header or key line.
    if (path.empty() || path.find_first_of("[]\r\n") != std::string::npos ||
        n.find_first_of("=\r\n") != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    // Folders are made only when writing, with mode 0700 for the user store and 0770 for the
    // machine store.
    if (create && !PlatformMakeFolders(folder, root == HKEY_CURRENT_USER ? 0700 : 0770))
        return false;
    *file = folder + "registry.ini";
    *section = path;
    *value = n.empty() ? "@" : n;  // the key's default value
    return true;
}

static std::string Hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Fails on an odd length or a pair that is not hex. An empty string gives empty data.
static bool Unhex(const std::string& s, std::vector<uint8_t>* out)
{
    if (s.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char pair[3] = {s[i], s[i + 1], 0};
        char* end;
        unsigned long v = strtoul(pair, &end, 16);
        if (*end)
            return false;
        out->push_back((uint8_t)v);
    }
    return true;
}

// Stored form: "dword:%08x", "sz:text"/"expand:text" for plain one-line texts,
// "hex(type):digits" for everything else.
static std::string Encode(const uint8_t* data, size_t size, uint32_t type)
{
    char head[32];
    if (type == REG_DWORD && size == 4) {
        // The four bytes are read little-endian. Example: bytes 78 56 34 12 are stored as
        // "dword:12345678".
        uint32_t v = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
        snprintf(head, sizeof head, "dword:%08x", v);
        return head;
    }
    // The text form is used only for terminated text with no NUL or control character. Text that
    // starts with a blank or a quote, or ends with a blank, goes to hex, so it is kept byte for
    // byte. Other data, such as unterminated text or a DWORD that is not 4 bytes long, is stored
    // as "hex(type):" plus its digits.
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && size > 0 && data[size - 1] == 0) {
        std::string text((const char*)data, size - 1);
        bool plain = text.find('\0') == std::string::npos;
        for (unsigned char c : text)
            if (c < 32)
                plain = false;
        if (plain && !text.empty() && (text[0] == ' ' || text.back() == ' ' || text[0] == '"' || text[0] == '\''))
            plain = false;
        if (plain)
            return (type == REG_SZ ? "sz:" : "expand:") + text;
    }
    snprintf(head, sizeof head, "hex(%u):", type);
    return head + Hex(data, size);
}

static bool Decode(const std::string& stored, std::vector<uint8_t>* data, uint32_t* type)
{
    data->clear();
    if (stored.compare(0, 6, "dword:") == 0) {
        char* end;
        // Only the low four bytes of the parsed number are kept, little-endian.
        unsigned long v = strtoul(stored.c_str() + 6, &end, 16);
        if (*end)
            return false;
        for (int i = 0; i < 4; ++i)
            data->push_back((uint8_t)(v >> (8 * i)));
        *type = REG_DWORD;
        return true;
    }
    if (stored.compare(0, 3, "sz:") == 0 || stored.compare(0, 7, "expand:") == 0) {
        bool sz = stored[0] == 's';
        std::string text = stored.substr(sz ? 3 : 7);
        data->assign(text.begin(), text.end());
        // Adds back the terminating zero that the text form leaves out.
        data->push_back(0);
        *type = sz ? REG_SZ : REG_EXPAND_SZ;
        return true;
    }
    if (stored.compare(0, 4, "hex(") == 0) {
        size_t close = stored.find("):");
        if (close == std::string::npos)
            return false;
        *type = (uint32_t)strtoul(stored.c_str() + 4, nullptr, 10);
        return Unhex(stored.substr(close + 2), data);
    }
    return false;
}

// Locate for an existing value, and its stored text; false (errno ENOENT) when it is missing.
static bool LocateStored(RegRoot root, const char* keyPath, const char* name, std::string* file,
                         std::string* section, std::string* value, std::string* stored)
{
    if (!Locate(root, keyPath, name, file, section, value, false))
        return false;
    if (!IniGetString(file->c_str(), section->c_str(), value->c_str(), stored)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

int RegReadValue(RegRoot root, const char* keyPath, const char* name, void* buf, size_t size, uint32_t* type)
{
    // The buffer is zeroed first, so a failed read leaves zeros and shorter data is padded with
    // zeros.
    if (buf && size)
        memset(buf, 0, size);
    std::string file, section, value, stored;
    if (!LocateStored(root, keyPath, name, &file, &section, &value, &stored))
        return 0;
    std::vector<uint8_t> data;
    uint32_t t = REG_NONE;
    if (!Decode(stored, &data, &t)) {
        errno = EILSEQ;
        return 0;
    }
    // Example: a 4-byte DWORD read into a 2-byte buffer fails with EOVERFLOW. A NULL buffer works
    // only for empty data.
    if (data.size() > size || (!buf && !data.empty())) {
        errno = EOVERFLOW;  // more data than room
        return 0;
    }
    if (!data.empty())
        memcpy(buf, data.data(), data.size());
    if (type)
        *type = t;
    return 1;
}

int RegWriteValue(RegRoot root, const char* keyPath, const char* name, const void* data, long size, uint32_t type)
{
    std::string file, section, value;
    if (!Locate(root, keyPath, name, &file, &section, &value, true))
        return 0;
    // A negative size is allowed only for text types and means strlen plus the terminator. A size
    // of 0 with NULL data is stored as "hex(type):" with no digits.
    if (size < 0) {
        if ((type != REG_SZ && type != REG_EXPAND_SZ) || !data) {
            errno = EINVAL;
            return 0;
        }
        size = (long)strlen((const char*)data) + 1;
    }
    if (size > 0 && !data) {
        errno = EINVAL;
        return 0;
    }
    std::string stored = Encode((const uint8_t*)data, (size_t)size, type);
    return IniWriteString(file.c_str(), section.c_str(), value.c_str(), stored.c_str());
}

int RegDeleteValuePath(RegRoot root, const char* keyPath, const char* name)
{
    std::string file, section, value, stored;
    // Deletes only a value that exists. A missing value gives 0 with errno ENOENT.
    if (!LocateStored(root, keyPath, name, &file, &section, &value, &stored))
        return 0;
    return IniWriteString(file.c_str(), section.c_str(), value.c_str(), nullptr);
}

int RegCreateKeyPath(RegRoot root, const char* keyPath)
{
    std::string file, section, value;
    if (!Locate(root, keyPath, "", &file, &section, &value, true))
        return 0;
    // Section names are compared without regard to case. An existing key returns 1 without
    // writing.
    for (const std::string& s : IniGetSections(file.c_str()))
        if (strcasecmp(s.c_str(), section.c_str()) == 0)
            return 1;
    // A key exists once its section does: create it through a placeholder value.
    if (!IniWriteString(file.c_str(), section.c_str(), "@@", ""))
        return 0;
    // The result is that of removing the placeholder.
    return IniWriteString(file.c_str(), section.c_str(), "@@", nullptr);
}

int RegProductGetString(const char* name, char* buf, size_t size)
{
    uint32_t type = 0;
    if (!buf || size == 0)
        return 0;
    // Reads at most size - 1 bytes so the last byte can always hold the terminator. A value that
    // is too long fails in both stores and gives 0.
    if (!RegReadValue(HKEY_CURRENT_USER, PRODUCT_KEY, name, buf, size - 1, &type) &&
        !RegReadValue(HKEY_LOCAL_MACHINE, PRODUCT_KEY, name, buf, size - 1, &type))
        return 0;
    buf[size - 1] = 0;
    return 1;
}

uint32_t RegProductGetDword(const char* name)
{
    uint8_t b[4];
    // Data of up to 4 bytes fits, and shorter data reads as zero-padded. Any longer value fails,
    // and the function gives 0.
    if (!RegReadValue(HKEY_CURRENT_USER, PRODUCT_KEY, name, b, 4, nullptr) &&
        !RegReadValue(HKEY_LOCAL_MACHINE, PRODUCT_KEY, name, b, 4, nullptr))
        return 0;
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

int RegProductGetBinary(const char* name, void* buf, size_t size)
{
    // The user store wins; the machine store is read only when the user read fails.
    return RegReadValue(HKEY_CURRENT_USER, PRODUCT_KEY, name, buf, size, nullptr) ||
           RegReadValue(HKEY_LOCAL_MACHINE, PRODUCT_KEY, name, buf, size, nullptr);
}

int RegProductSetDword(int user, const char* name, uint32_t value)
{
    uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    return RegWriteValue(user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, PRODUCT_KEY, name, b, 4, REG_DWORD);
}

int RegProductSetBinary(int user, const char* name, const void* data, size_t size)
{
    RegRoot root = user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    // NULL data deletes the value instead of writing it.
    if (!data)
        return RegDeleteValuePath(root, PRODUCT_KEY, name);
    return RegWriteValue(root, PRODUCT_KEY, name, data, (long)size, REG_BINARY);
}

int FileTypesRegister()
{
    uint8_t b[4];
    uint32_t type = 0;
    uint32_t version = 0;
    // Any 4-byte value counts as the stored version, whatever its type.
    if (RegReadValue(HKEY_LOCAL_MACHINE, PRODUCT_KEY, "Version", b, 4, &type))
        version = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;

    std::string icon = PlatformProgramPath() + ",0";
    const char* const entries[9][2] = {
        {".oba", "ORVA.Adapter"}, {"ORVA.Adapter", "ORVA Adapter"}, {"ORVA.Adapter\\DefaultIcon", icon.c_str()},
        {".obd", "ORVA.Dialog"},  {"ORVA.Dialog", "ORVA Dialog"},   {"ORVA.Dialog\\DefaultIcon", icon.c_str()},
        {".obp", "ORVA.Profil"},  {"ORVA.Profil", "ORVA Profil"},   {"ORVA.Profil\\DefaultIcon", icon.c_str()},
    };
    // Each extension's default value names its class. Each class gets a description and a
    // DefaultIcon holding the program path followed by ",0". The results of these writes are
    // ignored.
    for (auto& e : entries)
        RegWriteValue(HKEY_CLASSES_ROOT, e[0], "", e[1], -1, REG_SZ);
    RegWriteValue(HKEY_LOCAL_MACHINE, PRODUCT_KEY, "", "ORVA Merrowin", -1, REG_SZ);
    RegWriteValue(HKEY_CURRENT_USER, PRODUCT_KEY, "", "ORVA Client", -1, REG_SZ);

    std::string folder = PlatformProgramFolder();
    RegWriteValue(HKEY_LOCAL_MACHINE, ENVIRONMENT_KEY, "ORVAPATH", folder.c_str(), -1, REG_SZ);
    // Also set in this process's own environment, so children started from here see it without
    // rereading the store.
    setenv("ORVAPATH", folder.c_str(), 1);

    // Returns 1 when the stored version already matches; otherwise the result is that of writing
    // the new version to the machine store.
    if (version == PRODUCT_VERSION)
        return 1;
    return RegProductSetDword(0, "Version", PRODUCT_VERSION);
}
