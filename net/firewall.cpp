// Firewall rules kept in a store file beside the other data, and mirrored into an
// nftables chain when that backend is chosen. Every change is a read-modify-write of
// the store under an exclusive lock, so the server, the console and the installer
// library can change rules at the same time.
#include "net/firewall.h"

#include "log.h"
#include "platform.h"
#include "profile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// One stored entry. kind: "rule" (rule functions), "app" (authorised application),
// "port" (open port).
struct FwEntry {
    std::string kind;
    std::string name;
    std::string grouping;
    int protocol = 0;
    int port = 0;
    std::string path;
    long handle = 0;  // nftables rule handle, 0 when the rule is in the store only
};

std::mutex g_fwLock;
std::string g_nftCommand = "/usr/sbin/nft";

std::string StorePath() { return PlatformCommonDataFolder() + "firewall.rules"; }

bool SafeField(const char* s)
{
    return s && !strpbrk(s, "\t\r\n");
}

std::string Cut(const char* s, size_t max)
{
    std::string t = s ? s : "";
    if (t.size() > max) t.resize(max);
    return t;
}

std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return f;
}

bool ReadStore(FILE* f, std::vector<FwEntry>& list)
{
    char line[2048];
    rewind(f);
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        if (!n || line[0] == '#') continue;
        std::vector<std::string> fld = SplitTabs(line);
        if (fld.size() < 7) continue;
        FwEntry e;
        e.kind = fld[0];
        e.name = fld[1];
        e.grouping = fld[2];
        e.protocol = atoi(fld[3].c_str());
        e.port = atoi(fld[4].c_str());
        e.path = fld[5];
        e.handle = atol(fld[6].c_str());
        list.push_back(e);
    }
    return true;
}

bool WriteStore(const std::string& path, const std::vector<FwEntry>& list)
{
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return false;
    }
    fprintf(f, "# kind\tname\tgrouping\tprotocol\tport\tpath\tnft handle\n");
    for (const FwEntry& e : list)
        fprintf(f, "%s\t%s\t%s\t%d\t%d\t%s\t%ld\n", e.kind.c_str(), e.name.c_str(),
                e.grouping.c_str(), e.protocol, e.port, e.path.c_str(), e.handle);
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// Runs fn on the store's entries under an exclusive lock; writes them back when fn
// says it changed them. false when the store could not be read or written.
bool WithStore(const std::function<bool(std::vector<FwEntry>&)>& fn)
{
    std::lock_guard<std::mutex> lock(g_fwLock);
    std::string folder = PlatformCommonDataFolder();
    PlatformMakeFolders(folder, 0750);
    std::string path = StorePath();
    int lfd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (lfd < 0) return false;
    if (flock(lfd, LOCK_EX) != 0) {
        close(lfd);
        return false;
    }
    std::vector<FwEntry> list;
    bool ok = true;
    FILE* f = fopen(path.c_str(), "re");
    if (f) {
        ok = ReadStore(f, list);
        fclose(f);
    } else if (errno != ENOENT) {
        ok = false;
    }
    if (ok && fn(list)) ok = WriteStore(path, list);
    flock(lfd, LOCK_UN);
    close(lfd);
    return ok;
}

bool UseNft()
{
    char backend[32];
    ProfileGetString("firewall", "backend", backend, sizeof backend);
    return strcasecmp(backend, "nft") == 0;
}

std::vector<std::string> NftChain()
{
    char chain[128];
    ProfileGetString("firewall", "nft_chain", chain, sizeof chain);
    std::vector<std::string> words;
    std::string w;
    for (const char* p = chain;; p++) {
        if (!*p || *p == ' ' || *p == '\t') {
            if (!w.empty()) words.push_back(w);
            w.clear();
            if (!*p) break;
        } else {
            w += *p;
        }
    }
    if (words.size() != 3) words = {"inet", "filter", "input"};
    return words;
}

// Runs nft with an argv (no shell); its standard output and error go to out, in
// English so that its messages can be recognised. true on exit 0.
bool RunNft(const std::vector<std::string>& args, std::string* out)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    std::vector<std::string> all = {g_nftCommand};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "LC_ALL=", 7) != 0 && strncmp(*e, "LANGUAGE=", 9) != 0) env.push_back(*e);
    env.push_back("LC_ALL=C");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, g_nftCommand.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return false;
    }
    char buf[512];
    ssize_t r;
    while ((r = read(pipefd[0], buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR))
        if (r > 0 && out) out->append(buf, (size_t)r);
    close(pipefd[0]);
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // A child reaped elsewhere has no status to trust.
    return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// nft reads its arguments as one command text: a quote or a semicolon in a rule's
// name would end the comment and add commands of its own.
std::string NftComment(const std::string& name)
{
    std::string c;
    for (unsigned char ch : name) c += (isalnum(ch) || (ch && strchr(" _.,:-/()", ch))) ? (char)ch : '_';
    if (c.size() > 128) c.resize(128);
    return "\"" + c + "\"";
}

// Adds an accept rule for the port; the handle nft gives it, 0 on failure.
long NftAdd(int protocol, int port, const std::string& name)
{
    std::vector<std::string> chain = NftChain();
    std::vector<std::string> args = {"--echo", "--handle", "add", "rule"};
    args.insert(args.end(), chain.begin(), chain.end());
    args.insert(args.end(), {protocol == FW_PROTOCOL_UDP ? "udp" : "tcp", "dport",
                             std::to_string(port), "accept", "comment", NftComment(name)});
    std::string out;
    if (!RunNft(args, &out)) return 0;
    size_t h = out.rfind("# handle ");
    return h == std::string::npos ? 0 : atol(out.c_str() + h + 9);
}

// true when the rule is gone: deleted now, or no longer there (removed by hand,
// its chain or table dropped).
bool NftDelete(long handle)
{
    std::vector<std::string> chain = NftChain();
    std::vector<std::string> args = {"delete", "rule"};
    args.insert(args.end(), chain.begin(), chain.end());
    args.insert(args.end(), {"handle", std::to_string(handle)});
    std::string out;
    return RunNft(args, &out) || out.find("No such file or directory") != std::string::npos;
}

bool ProtocolValid(int protocol) { return protocol == FW_PROTOCOL_TCP || protocol == FW_PROTOCOL_UDP; }

// Puts a port entry into nftables first when that backend is on; false when nft failed.
bool Mirror(FwEntry& e)
{
    if (e.port > 0 && UseNft()) {
        e.handle = NftAdd(e.protocol, e.port, e.name);
        if (!e.handle) return false;
    }
    return true;
}

// Adds the entry once Mirror took it; true when the list changed, *failed set when nft
// refused it.
bool AddMirrored(std::vector<FwEntry>& list, FwEntry e, bool* failed)
{
    if (!Mirror(e)) {
        *failed = true;
        return false;
    }
    list.push_back(e);
    return true;
}

// false when nft still holds the rule: the entry then stays, so the port is not
// reported closed while it is open.
bool Unmirror(const FwEntry& e)
{
    return !e.handle || NftDelete(e.handle);
}

} // namespace

void FirewallSetNftCommandForTest(const char* path)
{
    std::lock_guard<std::mutex> lock(g_fwLock);
    g_nftCommand = path ? path : "/usr/sbin/nft";
}

// ---------------------------------------------------------------- applications and ports

int FirewallAddApplication(const char* path, const char* name)
{
    if (!path || !*path || !name || !*name || !SafeField(path) || !SafeField(name)) return 0;
    std::string p = Cut(path, 259), n = Cut(name, 127);
    bool ok = WithStore([&](std::vector<FwEntry>& list) {
        for (const FwEntry& e : list)
            if (e.kind == "app" && strcasecmp(e.path.c_str(), p.c_str()) == 0) return false;
        FwEntry e;
        e.kind = "app";
        e.name = n;
        e.path = p;
        list.push_back(e);
        return true;
    });
    return ok ? 1 : 0;
}

int FirewallIsApplicationAuthorized(const char* path)
{
    if (!path || !*path) return 0;
    int found = 0;
    WithStore([&](std::vector<FwEntry>& list) {
        for (const FwEntry& e : list)
            if (e.kind == "app" && strcasecmp(e.path.c_str(), path) == 0) found = 1;
        return false;
    });
    return found;
}

int FirewallOpenPort(int protocol, int port, const char* name)
{
    if (!ProtocolValid(protocol) || port <= 0 || port > 65535 || !name || !SafeField(name)) return 0;
    std::string n = Cut(name, 127);
    bool failed = false;
    bool ok = WithStore([&](std::vector<FwEntry>& list) {
        for (const FwEntry& e : list)
            if (e.kind == "port" && e.protocol == protocol && e.port == port) return false;
        FwEntry e;
        e.kind = "port";
        e.name = n;
        e.protocol = protocol;
        e.port = port;
        return AddMirrored(list, e, &failed);
    });
    return ok && !failed ? 1 : 0;
}

int FirewallClosePort(int protocol, int port)
{
    if (!ProtocolValid(protocol) || port <= 0 || port > 65535) return 0;
    bool stuck = false;
    bool ok = WithStore([&](std::vector<FwEntry>& list) {
        bool changed = false;
        for (size_t i = 0; i < list.size();) {
            if (list[i].kind == "port" && list[i].protocol == protocol && list[i].port == port) {
                if (!Unmirror(list[i])) {
                    stuck = true;
                    i++;
                    continue;
                }
                list.erase(list.begin() + (long)i);
                changed = true;
            } else {
                i++;
            }
        }
        return changed;
    });
    return ok && !stuck ? 1 : 0;
}

int FirewallIsPortOpen(int protocol, int port, int* open)
{
    if (!ProtocolValid(protocol) || port <= 0 || port > 65535) return 0;
    int found = 0;
    bool ok = WithStore([&](std::vector<FwEntry>& list) {
        for (const FwEntry& e : list)
            if (e.kind == "port" && e.protocol == protocol && e.port == port) found = 1;
        return false;
    });
    if (!ok) return 0;
    if (open) *open = found;
    return 1;
}

// ---------------------------------------------------------------- rules

int FirewallAddRule(const char* path, const char* name, int protocol, int port)
{
    if (!name || !*name || !SafeField(name) || (path && !SafeField(path)) || !ProtocolValid(protocol) ||
        port < 0 || port > 65535)
        return 0;
    FwEntry e;
    e.kind = "rule";
    e.name = Cut(name, 127);
    e.grouping = FIREWALL_GROUPING;
    e.protocol = protocol;
    e.port = port;
    e.path = Cut(path, 259);
    bool failed = false;
    bool ok = WithStore([&](std::vector<FwEntry>& list) { return AddMirrored(list, e, &failed); });
    return ok && !failed ? 1 : 0;
}

int FirewallFindRule(const char* path, const char* name, int protocol, int port, int remove)
{
    int count = 0;
    bool ok = WithStore([&](std::vector<FwEntry>& list) {
        bool changed = false;
        for (size_t i = 0; i < list.size();) {
            const FwEntry& e = list[i];
            bool match = e.kind == "rule" && (!name || strcasecmp(e.name.c_str(), name) == 0) &&
                         (!path || strcasecmp(e.path.c_str(), path) == 0) &&
                         (!protocol || e.protocol == protocol) && (!port || e.port == port);
            if (!match) {
                i++;
                continue;
            }
            if (remove && !Unmirror(e)) {
                // Still in nftables: neither removed nor counted as removed.
                i++;
                continue;
            }
            count++;
            if (remove) {
                list.erase(list.begin() + (long)i);
                changed = true;
            } else {
                i++;
            }
        }
        return changed;
    });
    return ok ? count : 0;
}

int FirewallEnsureApplication(const char* path, const char* name)
{
    int added = 0;
    for (int protocol : {FW_PROTOCOL_TCP, FW_PROTOCOL_UDP}) {
        if (FirewallFindRule(path, nullptr, protocol, 0, 0) > 0) continue;
        if (!FirewallAddRule(path, name, protocol, 0)) return -1;
        added = 1;
    }
    return added;
}

int FirewallEnsurePort(const char* name, int port)
{
    if (FirewallFindRule(nullptr, name, FW_PROTOCOL_TCP, port, 0) > 0) return 0;
    return FirewallAddRule(nullptr, name, FW_PROTOCOL_TCP, port) ? 1 : -1;
}

int FirewallRemovePortRule(const char* name, int port)
{
    return FirewallFindRule(nullptr, name, FW_PROTOCOL_TCP, port, 1);
}

// ---------------------------------------------------------------- the server's own calls

int FirewallProgramStart(const char* path)
{
    int r = FirewallEnsureApplication(path, FIREWALL_RULE_NAME);
    if (r > 0)
        LogPrintf("added firewall exception for %s", path);
    else if (r < 0)
        LogPrintf("warning: failed to add firewall exception");
    return r;
}

int FirewallAddPort(int port, int report)
{
    int open = 0;
    if (!FirewallIsPortOpen(FW_PROTOCOL_TCP, port, &open) || open) return 0;
    if (FirewallOpenPort(FW_PROTOCOL_TCP, port, FIREWALL_RULE_NAME)) {
        LogPrintf("created temporary firewall exception for port %d", port);
        return 1;
    }
    if (report) LogPrintf("error creating temporary firewall exception for port %d", port);
    return 0;
}

int FirewallRemovePort(int port, int report)
{
    if (FirewallClosePort(FW_PROTOCOL_TCP, port)) {
        LogPrintf("removed temporary firewall exception for port %d", port);
        return 1;
    }
    if (report) LogPrintf("error removing temporary firewall exception for port %d", port);
    return 0;
}

int HttpApiVersion(void) { return 2; }
