// Installer library: the exports the setup program calls by number, and their logic.
#include "installaid.h"
#include "installaid_core.h"

#include "net/firewall.h"
#include "strutil.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

// Gives each export C linkage and default visibility, so the setup program and the installaid
// command can find it by its plain name with dlsym; the test expects exactly twelve such symbols.
#define IA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// This program's own version: an update notice names a newer one.
const int kMajor = 3, kMinor = 0, kBuild = 15;

// The index is the condition number. A null entry is a number with no condition, so number 1 gets
// no alias and there is no GetCondition_1 export.
const char* const kConditionAliases[] = {"MessageBoxYesNo", nullptr, "StringStartsWith"};
// Works like the condition table: entry 2 is null, so action 2 has no alias and no SetExecution_2.
// SetExecution_4 and _5 print entries 4 and 5 as their names, so changing this order changes their
// messages.
const char* const kExecutionAliases[] = {
    "Newer Version Available", "Newer Version Available (Silent)", nullptr,
    "Add Application to Firewall Rules", "Add Port Monitor", "Remove Port Monitor", "MessageBox",
    "KillProcess"};

// Box function installed by InstallAidSetBox; while it is null, InstallAidMessageBox falls back to
// TerminalBox.
InstallAidBoxFn g_box = nullptr;

// Copies table[n] into the caller's buffer, cut to INSTALLAID_ALIAS_MAX-1 characters plus the NUL,
// and returns that buffer. It returns NULL for a negative or out-of-range number, a null entry or
// a null buffer. For example, the condition table has a count of 3, so n=3 gives NULL.
char* Alias(const char* const* table, size_t count, int32_t n, char* buffer)
{
    if (n < 0 || (size_t)n >= count || !table[n] || !buffer)
        return nullptr;
    snprintf(buffer, INSTALLAID_ALIAS_MAX, "%s", table[n]);
    return buffer;
}

// The high nibble of the style picks the suffix shown after the caption, and the low nibble picks
// the buttons. For example, style 0x24 prints " (Frage)" and asks Yes/No. Every style other than
// Yes/No returns IDOK without reading input.
int32_t TerminalBox(void*, const char* text, const char* caption, uint32_t style)
{
    const char* icon = "";
    switch (style & 0xF0) {
    case IA_MB_ICONERROR: icon = " (Fehler)"; break;
    case IA_MB_ICONQUESTION: icon = " (Frage)"; break;
    case IA_MB_ICONWARNING: icon = " (Warnung)"; break;
    case IA_MB_ICONINFORMATION: icon = " (Information)"; break;
    }
    printf("[%s]%s\n%s\n", caption ? caption : "", icon, text ? text : "");
    if ((style & 0x0F) != IA_MB_YESNO) {
        fflush(stdout);
        return IA_IDOK;
    }
    printf("(j/n) ");
    fflush(stdout);
    char line[64];
    if (!fgets(line, sizeof line, stdin))
        return IA_IDNO;
    // strchr also matches the string's terminating NUL, so the line[0] test keeps a line that
    // starts with a NUL byte from counting as Yes.
    return strchr("jJyY", line[0]) && line[0] ? IA_IDYES : IA_IDNO;
}

// Splits off the next token at blanks, tabs, CR and LF; NULL at the end of the line.
const char* NextToken(char*& p)
{
    // *p is tested first because strchr would match the NUL terminator and walk past the end of
    // the string.
    while (*p && strchr(" \t\r\n", *p))
        ++p;
    if (!*p)
        return nullptr;
    const char* token = p;
    while (*p && !strchr(" \t\r\n", *p))
        ++p;
    // Ends the token in place and steps past one separator, so the next call starts there. At the
    // end of the string p stays on the NUL, and later calls return NULL.
    if (*p)
        *p++ = 0;
    return token;
}

// Compares major, then minor, then build against 3.0.15. For example, 3 0 16 and 3 1 0 are newer,
// while 2 9 99 and 3 0 15 are not.
bool Newer(int major, int minor, int build)
{
    return major > kMajor || (major == kMajor && minor > kMinor) ||
           (major == kMajor && minor == kMinor && build > kBuild);
}

// Returns 0 only for a null text, or for an unreadable file after showing a box; otherwise it
// returns 1, whether or not a newer version exists. The mode "hide" (any case) suppresses only the
// "nothing newer" box; a found update is always shown.
int32_t UpdateNotice(void* window, const char* file, const char* product, const char* mode)
{
    if (!file || !product || !mode)
        return 0;
    std::string message;
    int found = InstallAidFindUpdate(file, product, &message);
    if (found < 0) {
        InstallAidMessageBox(window, "Es sind keine Update-Informationen verf\xC3\xBCgbar", "Update-Info",
                             IA_MB_ICONINFORMATION);
        return 0;
    }
    if (found) {
        if (message.empty()) {
            message = "Es ist eine neuere Programmversion verf\xC3\xBCgbar. Neue Versionen erhalten Sie \xC3\xBC"
                      "ber dieselbe\n"
                      "Bezugsquelle \xC3\xBC" "ber die Sie auch diese Version erhalten haben. Falls Sie dies tun "
                      "wollen,\n"
                      "brechen Sie das Setup nun ab.\n"
                      "Sie k\xC3\xB6nnen eine neue Programmversion aber auch zu jedem sp\xC3\xA4teren Zeitpunkt "
                      "installieren.";
        } else {
            // Each update record fits on one line of the file, so '~' stands for a line break
            // inside the message.
            for (char& c : message)
                if (c == '~')
                    c = '\n';
        }
        InstallAidMessageBox(window, message.c_str(), "Update-Info", IA_MB_ICONINFORMATION);
    } else if (strcasecmp(mode, "hide") != 0) {
        InstallAidMessageBox(window, "Es sind keine neueren Programmversionen erh\xC3\xA4ltlich", "Update-Info",
                             IA_MB_ICONINFORMATION);
    }
    return 1;
}

// The program file name of a process: the last part of its executable's path.
std::string ProcessFileName(const char* pid)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/%s/exe", pid);
    // readlink writes no terminator; reading at most size-1 bytes leaves room to add one.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return std::string();  // a kernel thread, a zombie, or not ours to see
    target[n] = 0;
    std::string path = target;
    // The kernel appends " (deleted)" to the link when the executable file was removed or
    // replaced. Stripping it lets such a process still match its name.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Ends(int pidfd, uint32_t ms)
{
    // A pidfd becomes readable when its process exits, so a positive poll result means the process
    // ended within ms. poll takes an int and treats a negative value as "wait forever", so ms
    // above INT_MAX is clamped.
    pollfd pf{pidfd, POLLIN, 0};
    int rc;
    do
        rc = poll(&pf, 1, ms > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)ms);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

}  // namespace

int32_t InstallAidMessageBox(void* window, const char* text, const char* caption, uint32_t style)
{
    return (g_box ? g_box : TerminalBox)(window, text, caption, style);
}

void InstallAidSetBox(InstallAidBoxFn box)
{
    g_box = box;
}

uint32_t InstallAidIconStyle(const char* name)
{
    static const struct {
        const char* name;
        uint32_t style;
    } kIcons[] = {{"MB_ICONINFORMATION", IA_MB_ICONINFORMATION},
                  {"MB_ICONQUESTION", IA_MB_ICONQUESTION},
                  {"MB_ICONWARNING", IA_MB_ICONWARNING},
                  {"MB_ICONERROR", IA_MB_ICONERROR}};
    // Matches without case; a NULL name never compares and falls through to 0.
    for (const auto& i : kIcons)
        if (name && strcasecmp(name, i.name) == 0)
            return i.style;
    return 0;
}

int InstallAidFindUpdate(const char* file, const char* product, std::string* message)
{
    FILE* f = fopen(file, "r");
    if (!f)
        return -1;
    char line[2048];
    int found = 0;
    // The search stops at the first product line that is newer; later lines are never read.
    while (!found && fgets(line, sizeof line, f)) {
        char* p = line;
        const char* name = NextToken(p);
        // Skips blank lines, lines whose first token starts with '#' or ';', and other products;
        // the product name is compared without case.
        if (!name || name[0] == '#' || name[0] == ';' || strcasecmp(name, product) != 0)
            continue;
        int version[3] = {0, 0, 0};
        bool more = true;
        // A missing number counts as 0, and after the first missing one no more tokens are taken;
        // for example, "ORVABOX 4" reads as 4.0.0 with no message.
        for (int& v : version) {
            const char* t = more ? NextToken(p) : nullptr;
            if (!t)
                more = false;
            else
                v = atoi(t);
        }
        if (!Newer(version[0], version[1], version[2]))
            continue;
        found = 1;
        std::string rest;
        if (more) {
            while (*p == ' ' || *p == '\t')
                ++p;
            // The message is the rest of the line after leading blanks, without CR or LF; blanks
            // inside it are kept.
            rest.assign(p, strcspn(p, "\r\n"));
        }
        if (message)
            *message = rest.size() < 1024 ? rest : std::string();
    }
    fclose(f);
    return found;
}

int KillProcess(const char* name, uint32_t ms)
{
    if (!name || !*name)
        return 0;
    std::string want = name;
    // Only a name longer than ".exe" is cut; ".exe" alone is kept. That keeps want non-empty, so
    // the empty name of an unreadable process never matches.
    if (want.size() > 4 && strcasecmp(want.c_str() + want.size() - 4, ".exe") == 0)
        want.resize(want.size() - 4);  // programs here carry no ".exe"
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    const long self = (long)getpid();
    int result = 0;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Skips non-numeric entries of /proc, pid 1 and this process itself.
        if (pid <= 1 || *end || pid == self)
            continue;
        if (strcasecmp(ProcessFileName(e->d_name).c_str(), want.c_str()) != 0)
            continue;
        // A process handle: signals and the wait reach this process even when its
        // number is reused meanwhile. The name is checked again once it is held.
        int pidfd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
        if (pidfd < 0)
            continue;
        if (strcasecmp(ProcessFileName(e->d_name).c_str(), want.c_str()) != 0) {
            close(pidfd);
            continue;
        }
        // Sends SIGTERM and waits up to ms. If the process did not end, or the signal could not be
        // sent, it sends SIGKILL and waits up to ms again, so one process can take up to 2*ms.
        bool ended = syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0 && Ends(pidfd, ms);
        if (!ended && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
            ended = Ends(pidfd, ms);
        if (ended)
            result = 1;
        close(pidfd);
    }
    closedir(proc);
    return result;
}

void InstallAidNotSupported(const char* alias)
{
    fprintf(stderr, "%s: not supported on this system\n", alias);
    fflush(stderr);
}

// ---- exports ------------------------------------------------------------------------

IA_EXPORT int32_t GetDllVersion(void)
{
    return 1;
}

IA_EXPORT char* GetConditionAlias(int32_t n, char* buffer)
{
    // The count comes from the array size: 3 conditions and 8 actions, null entries included.
    return Alias(kConditionAliases, sizeof kConditionAliases / sizeof *kConditionAliases, n, buffer);
}

IA_EXPORT char* GetExecutionAlias(int32_t n, char* buffer)
{
    return Alias(kExecutionAliases, sizeof kExecutionAliases / sizeof *kExecutionAliases, n, buffer);
}

IA_EXPORT int32_t GetCondition_0(void* window, const char*, const char* caption, const char*, const char* question)
{
    // The caption is the second text and the question the fourth; only a Yes answer is true.
    return InstallAidMessageBox(window, question, caption, IA_MB_YESNO | IA_MB_ICONQUESTION) == IA_IDYES ? 1 : 0;
}

IA_EXPORT int32_t GetCondition_2(void*, const char*, const char* text, const char*, const char* prefix)
{
    if (!text || !prefix)
        return 0;
    // The tests expect this match to ignore case; a prefix equal to the whole text counts.
    return StrStartsWithNoCase(text, prefix) ? 1 : 0;
}

IA_EXPORT int32_t SetExecution_0(void* window, const char*, const char* file, const char* product, const char* mode)
{
    return UpdateNotice(window, file, product, mode);
}

IA_EXPORT int32_t SetExecution_1(void* window, const char*, const char* file, const char* product, const char*)
{
    // Forcing "hide" means the silent form shows a box only when an update exists; its fourth text
    // is never read.
    return UpdateNotice(window, file, product, "hide");
}

IA_EXPORT int32_t SetExecution_3(void*, const char*, const char* path, const char* name, const char*)
{
    return FirewallAddApplication(path, name) ? 1 : 0;
}

// Print port monitors are a part of the other system's print spooler; printing here
// goes through CUPS, which has nothing to install for the product.
IA_EXPORT int32_t SetExecution_4(void*, const char*, const char*, const char*, const char*)
{
    InstallAidNotSupported(kExecutionAliases[4]);
    return 0;
}

IA_EXPORT int32_t SetExecution_5(void*, const char*, const char*, const char*, const char*)
{
    InstallAidNotSupported(kExecutionAliases[5]);
    return 0;
}

IA_EXPORT int32_t SetExecution_6(void* window, const char*, const char* message, const char* caption, const char* icon)
{
    if (!message || !caption)
        return 0;
    // The icon comes from the fourth text; an unknown or missing name gives a plain OK box. The
    // box's answer is returned, and IDOK is 1, so the action counts as done.
    return InstallAidMessageBox(window, message, caption, IA_MB_OK | InstallAidIconStyle(icon));
}

IA_EXPORT int32_t SetExecution_7(void*, const char*, const char* name, const char* ms, const char*)
{
    if (!name)
        return 0;
    // ms is read as decimal; a missing or non-numeric value gives 0, so no wait after either
    // signal.
    return KillProcess(name, ms ? (uint32_t)strtoul(ms, nullptr, 10) : 0);
}
