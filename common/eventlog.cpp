/*
 * Turns event ids into message texts and sends them to the system log as one datagram each.
 * EventMessageText and EventCategoryName look ids and categories up in two fixed tables, and
 * EventMessageFormat fills the "%1" of a message with the caller's text. SystemEventReport formats
 * the English text, flattens it to one line and sends a syslog-style line to a Unix datagram
 * socket. SystemEventSetSocket can change that socket's path at any time, so both sides use it
 * under g_socketMutex. Only the first failed send of a process is noted in the program's log.
 */
#include "eventlog.h"

#include "log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

// Searched one entry at a time by EventMessageText; an id not listed here gets the "event 0x...:"
// text that EventMessageFormat builds instead.
const EventMessage EventMessageTable[] = {
    {EVMSG_WATCH_STARTED, "The ORVAWatch service was started.", "Der Dienst ORVAWatch wurde gestartet."},
    {EVMSG_WATCH_STOPPED, "The ORVAWatch service was stopped.", "Der Dienst ORVAWatch wurde beendet."},
    {EVMSG_SERVER_STARTED, "The ORVA server was started:%1", "Der ORVA-Server wurde gestartet:%1"},
    {EVMSG_SERVER_STOPPED, "The ORVA server was stopped.", "Der ORVA-Server wurde beendet."},
    {EVMSG_SERVER_RESTART, "The ORVA server was stopped for restart.",
     "Der ORVA-Server wurde beendet um neu gestartet zu werden."},
    {EVMSG_CREATE_PROCESS_FAILED, "Creation of a process in the context of another user has failed: %1",
     "Der Start eines Prozesses im Kontext eines anderen Benutzers ist fehlgeschlagen: %1"},
    {EVMSG_LOGIN_FAILED, "A login with the given user data has failed: %1",
     "Eine Anmeldung mit den angegebenen Benutzerdaten ist gescheitert: %1"},
    {EVMSG_LOG_WRITE_ERROR, "Error writing logfile:%1", "Fehler beim Schreiben der Logdatei:%1"},
};
const size_t EventMessageCount = sizeof EventMessageTable / sizeof EventMessageTable[0];

// Indexed by category - 1, so EVCAT_SERVER (1) is row 0; column 0 is English and column 1 is
// German.
static const char* const CategoryNames[4][2] = {
    {"Server", "Server"},
    {"Watch", "Watch"},
    {"Client", "Client"},
    {"Generic", "Allgemein"},
};

// Any language other than EVLANG_GERMAN, an unknown one included, gets the English text.
const char* EventMessageText(uint32_t id, int language)
{
    for (size_t i = 0; i < EventMessageCount; ++i)
        if (EventMessageTable[i].id == id)
            return language == EVLANG_GERMAN ? EventMessageTable[i].german : EventMessageTable[i].english;
    return nullptr;
}

const char* EventCategoryName(int category, int language)
{
    if (category < 1 || category > 4)
        return nullptr;
    return CategoryNames[category - 1][language == EVLANG_GERMAN ? 1 : 0];
}

// Builds the whole text in a std::string first and cuts it to the buffer only at the end, so a
// long inserted text cannot overrun buf.
char* EventMessageFormat(char* buf, size_t size, uint32_t id, const char* text, int language)
{
    if (!buf || size == 0)
        return buf;
    const char* msg = EventMessageText(id, language);
    std::string out;
    // Unknown id: the id in hex and the caller's text, e.g. "event 0x00001234: disk full".
    if (!msg) {
        char head[32];
        snprintf(head, sizeof head, "event 0x%08X: ", id);
        out = std::string(head) + (text ? text : "?");
    } else {
        for (const char* p = msg; *p; ++p) {
            // Only "%1" is a placeholder; ++p skips its '1', and any other '%' is copied as it
            // stands.
            if (p[0] == '%' && p[1] == '1') {
                out += text ? text : "?";
                ++p;
            } else {
                out += *p;
            }
        }
    }
    // Keeps at most size - 1 bytes and always ends with a NUL; with size 8 and a 12-byte text, 7
    // bytes are copied.
    size_t n = out.size() < size - 1 ? out.size() : size - 1;
    memcpy(buf, out.data(), n);
    buf[n] = 0;
    return buf;
}

static std::mutex g_socketMutex;
// Sized like sockaddr_un.sun_path, and always NUL-terminated by snprintf, so the copy into the
// address carries a terminated path.
static char g_socketPath[108] = "/dev/log";
static std::atomic<bool> g_failureLogged{false};

void SystemEventSetSocket(const char* path)
{
    std::lock_guard<std::mutex> guard(g_socketMutex);
    snprintf(g_socketPath, sizeof g_socketPath, "%s", path ? path : "/dev/log");
}

int SystemEventReport(uint32_t type, uint32_t category, uint32_t eventId, const char* text)
{
    // Every type other than error and warning, unknown ones included, is sent as LOG_INFO.
    int priority = type == EVENTLOG_ERROR_TYPE     ? LOG_ERR
                   : type == EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                   : LOG_INFO;
    char body[2048];
    EventMessageFormat(body, sizeof body, eventId, text, EVLANG_ENGLISH);
    // One syslog line: line breaks of the inserted text become blanks.
    for (char* p = body; *p; ++p)
        if ((unsigned char)*p < 32)
            *p = ' ';
    const char* cat = EventCategoryName((int)category, EVLANG_ENGLISH);
    char catText[16];
    if (!cat) {
        // An unknown category is shown as its number.
        snprintf(catText, sizeof catText, "%u", category);
        cat = catText;
    }

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    char datagram[2300];
    // The priority is facility plus severity: LOG_DAEMON (24) plus LOG_ERR (3) gives "<27>". Only
    // the low 16 bits of the id are shown, so 0x400203EA appears as 1002.
    int len = snprintf(datagram, sizeof datagram, "<%d>%s ORVABOX[%d]: [%s] event %u: %s", LOG_DAEMON | priority,
                       stamp, (int)getpid(), cat, eventId & 0xFFFF, body);
    if (len < 0)
        return 0;
    // snprintf returns the untruncated length; it is clamped so that only bytes actually in the
    // buffer are sent.
    if ((size_t)len >= sizeof datagram)
        len = sizeof datagram - 1;

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    {
        std::lock_guard<std::mutex> guard(g_socketMutex);
        // Copied under the mutex so that a concurrent SystemEventSetSocket cannot leave a
        // half-written path.
        memcpy(addr.sun_path, g_socketPath, sizeof addr.sun_path);
    }
    int err = 0;
    // A new unconnected socket for each report; sendto names the address every time.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
    } else {
        if (sendto(fd, datagram, (size_t)len, MSG_NOSIGNAL, (struct sockaddr*)&addr, sizeof addr) < 0)
            err = errno;
        close(fd);
    }
    if (err == 0)
        return 1;
    // exchange returns the previous flag, so only the first failure of the process writes a log
    // line; later ones just return 0.
    if (!g_failureLogged.exchange(true)) {
        // A machine without a system log daemon (a container, a minimal install) is no
        // fault of ours: say so plainly, once.
        if (err == ENOENT || err == ECONNREFUSED)
            LogPrintf("note: no system log at %s: its events are left out", addr.sun_path);
        else
            LogPrintf("journalsrc.dll: error reporting event (error %u)", (unsigned)err);
    }
    return 0;
}
