// Hosts file: "address name name ..." lines, reloaded whenever the file changes.
#include "net/hosts.h"

#include "platform.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace {

struct HostsState {
    std::mutex lock;
    bool located = false;
    std::string path;
    // Identity of the loaded contents; a finer stamp than seconds so that an edit
    // within the same second is still seen.
    bool loaded = false;
    struct timespec mtime{};
    off_t size = 0;
    ino_t inode = 0;
    std::unordered_map<std::string, std::vector<NetAddress>> table;
};

HostsState g_hosts;

// Splits a line into words; quoted and <...> words keep their blanks and delimiters.
std::vector<std::string> SplitWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0, n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < n) {
        while (i < n && blank(line[i])) i++;
        if (i >= n) break;
        size_t start = i;
        char c = line[i];
        if (c == '\'' || c == '"' || c == '<') {
            char close = c == '<' ? '>' : c;
            size_t end = line.find(close, i + 1);
            i = end == std::string::npos ? n : end + 1;
        } else {
            while (i < n && !blank(line[i])) i++;
        }
        std::string w = line.substr(start, i - start);
        size_t a = w.find_first_not_of(" \t\r\n"), b = w.find_last_not_of(" \t\r\n");
        words.push_back(a == std::string::npos ? std::string() : w.substr(a, b - a + 1));
    }
    return words;
}

int SystemResolve(NetAddress* out, const char* name)
{
    struct addrinfo* res = nullptr;
    struct addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return 0;
    int ok = 0;
    for (struct addrinfo* p = res; p && !ok; p = p->ai_next)
        ok = NetAddressFromSockaddr(out, nullptr, p->ai_addr) != 0;
    freeaddrinfo(res);
    return ok;
}

// Under the hosts lock.
int (*g_resolve)(NetAddress* out, const char* name) = SystemResolve;

// An address literal, or a name resolved by the system (never by this file).
bool WordAddress(const std::string& word, NetAddress* out)
{
    if (word.empty()) return false;
    if (NetParseAddress(out, word.c_str())) return true;
    return g_resolve(out, word.c_str()) != 0;
}

bool FileExists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int LocateLocked()
{
    if (!g_hosts.located) {
        // Only the program's own folders: a hosts file in a parent folder could be
        // planted by anyone who can write there.
        std::string candidates[] = {PlatformProgramFolder() + "hosts",
                                    PlatformCommonDataFolder() + "hosts"};
        g_hosts.path = candidates[1];
        for (const auto& c : candidates) {
            if (FileExists(c)) {
                g_hosts.path = c;
                break;
            }
        }
        g_hosts.located = true;
    }
    return FileExists(g_hosts.path);
}

int LoadLocked()
{
    g_hosts.table.clear();
    FILE* f = fopen(g_hosts.path.c_str(), "re");
    if (!f) return 0;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        // Lines are read in pieces of at most 511 characters.
        std::vector<std::string> words = SplitWords(std::string(line, len));
        if (words.size() < 2) continue;
        NetAddress a;
        if (!WordAddress(words[0], &a)) continue;
        for (size_t i = 1; i < words.size(); i++)
            if (!words[i].empty()) g_hosts.table[words[i]].push_back(a);
    }
    fclose(f);
    return 1;
}

} // namespace

int HostsPath(void)
{
    std::lock_guard<std::mutex> lock(g_hosts.lock);
    return LocateLocked();
}

int HostsLoad(void)
{
    std::lock_guard<std::mutex> lock(g_hosts.lock);
    LocateLocked();
    return LoadLocked();
}

int HostsLookup(NetAddress* address, uint32_t family, const char* name)
{
    if (!address || !name || !*name) return 0;
    std::lock_guard<std::mutex> lock(g_hosts.lock);
    if (!LocateLocked()) {
        g_hosts.loaded = false;
        g_hosts.table.clear();
        return 0;
    }
    struct stat st;
    if (stat(g_hosts.path.c_str(), &st) != 0) {
        g_hosts.loaded = false;
        g_hosts.table.clear();
        return 0;
    }
    if (!g_hosts.loaded || st.st_mtim.tv_sec != g_hosts.mtime.tv_sec ||
        st.st_mtim.tv_nsec != g_hosts.mtime.tv_nsec || st.st_size != g_hosts.size ||
        st.st_ino != g_hosts.inode) {
        LoadLocked();
        g_hosts.loaded = true;
        g_hosts.mtime = st.st_mtim;
        g_hosts.size = st.st_size;
        g_hosts.inode = st.st_ino;
    }
    // The first listed entry of an accepted family wins: the file reads top down.
    auto it = g_hosts.table.find(name);
    if (it == g_hosts.table.end()) return 0;
    for (const NetAddress& a : it->second) {
        if (family == 0 || family >= 3 || family == a.family) {
            *address = a;
            return 1;
        }
    }
    return 0;
}

void HostsSetResolverForTest(int (*resolve)(NetAddress* address, const char* name))
{
    std::lock_guard<std::mutex> lock(g_hosts.lock);
    g_resolve = resolve ? resolve : SystemResolve;
    g_hosts.loaded = false;
}
