// Adapter log, text tables and helpers of the ISDN adapter.
#include "capilog.h"
#include "audiocheck.h"
#include "capistatus.h"
#include "log.h"
#include "trackedlock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lines whose level is at most this value go to the permanent file. CapiLogSetLevel raises
// negative values to 0, so level-0 lines always reach that file.
int g_level = 0;
// When nonzero, lines of level 0 and 1 also go to the temporary file. The value is also the age in
// days past which PurgeTempLogs deletes temporary logs.
int g_tmpDays = 0;
// Put verbatim in front of both file names and the purge paths, so it needs its trailing
// separator. Empty means the current directory.
std::string g_folder;
// Filled once by NameFiles under the log lock. Until g_named is set, its content means nothing and
// the path getters return "".
char g_permanent[4096];
char g_temporary[4096];
bool g_named = false;
// Held around naming and each batch write, so one thread's collected lines land in the file as one
// unbroken run.
TrackedLock g_logLock = TRACKED_LOCK_INITIALIZER;
uint32_t (*g_clock)() = nullptr;
// Being thread-local, concurrent callers of NumberTypeText, PresentationText, FacilityName and
// CfKindName don't overwrite each other. A second such call on the same thread does overwrite the
// first result.
thread_local char t_text[512]; // shared result buffers, one per thread

// One 32-bit clock serves the file names, the line stamps and the purge's age test. A clock set
// with CapiLogSetClock changes all three.
uint32_t Now() { return g_clock ? g_clock() : (uint32_t)time(nullptr); }

// Kept open between lines: an open and a close for every line of every call would hold
// up the message thread; each line is still in the file when CapiLog returns. Never
// destroyed: the adapter's threads go on tracing while the exit handlers run, and a
// descriptor closed then would be reused by the next file opened, which would take their
// lines. The system closes them when the process ends.
KeptLogFile& PermanentFile()
{
    static KeptLogFile* kept = new KeptLogFile;
    return *kept;
}

KeptLogFile& TemporaryFile()
{
    static KeptLogFile* kept = new KeptLogFile;
    return *kept;
}

// An empty batch returns before any open, so a destination that got no line is never created. A
// negative descriptor or a short or failed write drops the bytes without telling the caller.
void AppendBytes(KeptLogFile* kept, const char* path, const char* bytes, size_t length)
{
    if (length == 0) return;
    int fd = KeptLogFileFd(kept, path, 0640);
    if (fd < 0) return;
    ssize_t n = write(fd, bytes, length);
    (void)n;
}

// This thread's lines not written yet (while a CapiLogGroup is open), per destination.
struct LineGroup {
    // Count of CapiLogGroup objects open on this thread. Lines are written only when it is back at
    // 0.
    int depth = 0;
    bool filled = false;    // a line was collected
    uint32_t firstTime = 0; // its time, which names the files when they have no name yet
    // Two batches, because one line may go to the permanent file, the temporary file, both or
    // neither.
    std::string permanent, temporary;
};
thread_local LineGroup t_group;

// Caller holds the log lock.
void NameFiles(uint32_t t)
{
    // The names are fixed by the first batch ever written, so the process keeps one pair of files
    // for its whole life. For example, a first time 0x5F000000 gives "capi_5f000000.log" (eight
    // lowercase hex digits).
    if (g_named) return;
    snprintf(g_permanent, sizeof g_permanent, "%scapi_%08x.log", g_folder.c_str(), (unsigned)t);
    // The "_capitmp_" prefix and ".log" ending are exactly what PurgeTempLogs matches.
    snprintf(g_temporary, sizeof g_temporary, "%s_capitmp_%08x.log", g_folder.c_str(), (unsigned)t);
    g_named = true;
}

// Writes this thread's collected lines, one system call per file. The lines go to the
// trace files only: the server's terminal gets what the server log gets, and a trace on
// standard output would grow by every data block of every call.
void WriteCollected()
{
    // With nothing collected, nothing is written and the files are not named yet.
    if (!t_group.filled) return;
    // If the lock is not had in time, this batch is lost. The clearing below still runs, so a
    // stuck lock can't make the batch grow without end.
    if (MUTEX_ENTER(&g_logLock)) {
        // Another thread may have named the files earlier; in that case this batch's time is not
        // used.
        NameFiles(t_group.firstTime);
        AppendBytes(&PermanentFile(), g_permanent, t_group.permanent.data(), t_group.permanent.size());
        AppendBytes(&TemporaryFile(), g_temporary, t_group.temporary.data(), t_group.temporary.size());
        MUTEX_LEAVE(&g_logLock);
    }
    t_group.filled = false;
    t_group.permanent.clear();
    t_group.temporary.clear();
}

} // namespace

// The level is set at load and may be changed later. Clamping keeps the comparison in CapiLog
// meaningful for negative input.
void CapiLogSetLevel(int level) { g_level = level < 0 ? 0 : level; }
int CapiLogLevel() { return g_level; }
void CapiLogSetTmpDays(int days) { g_tmpDays = days < 0 ? 0 : days; }
int CapiLogTmpDays() { return g_tmpDays; }
// NULL is stored as the empty folder: relative file names, and "." for the purge.
void CapiLogSetFolder(const char* folder) { g_folder = folder ? folder : ""; }
const char* CapiLogFolder() { return g_folder.c_str(); }
const char* CapiLogPermanentPath() { return g_named ? g_permanent : ""; }
const char* CapiLogTemporaryPath() { return g_named ? g_temporary : ""; }
// NULL falls back to time() in Now.
void CapiLogSetClock(uint32_t (*now)()) { g_clock = now; }

// Routing example: with level 0 and tmpDays 3, a level-1 line goes only to the temporary file. A
// level-2 line goes nowhere and returns before formatting. With tmpDays 0, only level <= g_level
// counts.
void CapiLog(int level, int connection, const char* format, ...)
{
    // A line that goes to neither file is not even formatted.
    if (level > g_level && (g_tmpDays == 0 || level >= 2)) return;
    // The caller's text is cut to 255 characters by vsnprintf before the stamp is added.
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // One time value serves both the stamp and the batch's firstTime, so a new file is named by
    // the same second its first line shows.
    time_t t = (time_t)Now();
    struct tm tm;
    localtime_r(&t, &tm);
    char stamp[64];
    // Day.month.year hour:minute:second in local time, e.g. "05.03.2024 14:07:09".
    snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    char line[352];
    // Any negative connection leaves out the "(nnnn)" column. Connection 7 prints as "(0007)".
    if (connection >= 0) snprintf(line, sizeof line, "[%s] (%04d) %s\n", stamp, connection, text);
    else snprintf(line, sizeof line, "[%s] %s\n", stamp, text);
    if (strlen(line) > 287) { // a line holds at most 287 characters with its end
        // Keeps the first 286 characters and puts the newline back at index 286, so a cut line
        // still ends one line in the file.
        line[286] = '\n';
        line[287] = 0;
    }

    // Each destination decided once: collected here, written now or when the thread's
    // outermost group closes.
    if (!t_group.filled) {
        // Only the batch's first line sets firstTime, which names the files if this batch is the
        // first written.
        t_group.filled = true;
        t_group.firstTime = (uint32_t)t;
    }
    if (level <= g_level) t_group.permanent += line;
    if (g_tmpDays != 0 && level < 2) t_group.temporary += line;
    // Outside any group, each line is written at once and has reached the file when CapiLog
    // returns.
    if (t_group.depth == 0) WriteCollected();
}

// Only the counter changes here. Groups may nest on one thread, and each thread counts alone.
CapiLogGroup::CapiLogGroup() { ++t_group.depth; }

CapiLogGroup::~CapiLogGroup()
{
    // Inner groups only count down; the outermost one writes everything collected since the first
    // group opened.
    if (--t_group.depth == 0) WriteCollected();
}

// Example: name "BC", length 3, bytes 80 90 a3 gives "BC struct: [3] 80 90 a3". NULL bytes or
// length 0 logs nothing. Passing the line through "%s" keeps a '%' in name from being read as a
// format.
void LogStruct(int connection, const char* name, size_t length, const uint8_t* bytes)
{
    if (length == 0 || !bytes) return;
    char line[256];
    int n = name ? snprintf(line, sizeof line, "%s struct: [%d]", name, (int)length)
                 : snprintf(line, sizeof line, "struct: [%d]", (int)length);
    // snprintf returns the length it wanted, so n can pass the buffer size. The test stops the
    // dump there, which is about 80 bytes of data at three characters per byte.
    for (size_t i = 0; i < length && n >= 0 && (size_t)n < sizeof line - 1; ++i)
        n += snprintf(line + n, sizeof line - (size_t)n, " %02x", bytes[i]);
    CapiLog(1, connection, "%s", line);
}

void PurgeTempLogs()
{
    // Scans the same folder the log files are written to.
    DIR* dir = opendir(g_folder.empty() ? "." : g_folder.c_str());
    if (!dir) return;
    uint32_t now = Now();
    // Days become seconds, e.g. 2 days give 172800. With 0 days, any file older than the current
    // second qualifies.
    uint32_t limit = (uint32_t)g_tmpDays * 86400u;
    while (struct dirent* e = readdir(dir)) {
        const char* n = e->d_name;
        size_t len = strlen(n);
        // The name must start "_capitmp_" and end ".log". Names shorter than 13 characters can't
        // hold both, and the length test keeps the suffix compare inside the name.
        if (strncmp(n, "_capitmp_", 9) != 0 || len < 13 || strcmp(n + len - 4, ".log") != 0) continue;
        std::string path = g_folder + n;
        struct stat st;
        // lstat does not follow links, so symbolic links, directories and other non-regular
        // entries are skipped and never unlinked.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        uint32_t mtime = (uint32_t)st.st_mtim.tv_sec;
        // The signed 64-bit difference makes a file stamped in the future count as young and stay.
        // A failed unlink is ignored.
        if ((int64_t)now - (int64_t)mtime > (int64_t)limit) unlink(path.c_str());
    }
    closedir(dir);
}

const char* BitMaskText(uint32_t value, int bits)
{
    // One static buffer for every caller and thread: the text is only good until the next call.
    static char buf[33];
    // Widths outside 0..31 give the empty string, as does width 0.
    if (bits < 0 || bits > 31) {
        buf[0] = 0;
        return buf;
    }
    // The highest requested bit comes first: value 5, bits 4 gives "0101". Bits above the width
    // are ignored.
    for (int i = 0; i < bits; ++i) buf[i] = (value >> (bits - 1 - i)) & 1 ? '1' : '0';
    buf[bits] = 0;
    return buf;
}

// Passes limit - 1 as the bound to AudioStringCheck and maps its negative result to 1. Callers
// give AUDIO_DIAL_MAX + 1 as the limit.
int StrInvalid(const char* text, int limit)
{
    if (!text || limit <= 0) return 1;
    // A caller's pointer may be garbage: answer instead of crashing on it.
    return AudioStringCheck(text, (size_t)limit - 1) < 0 ? 1 : 0;
}

// "+4930#" gives 1. "030 123" gives 0 because of the space. NULL and "" also give 0.
int IsDialString(const char* text)
{
    if (!text || !*text) return 0;
    for (const char* p = text; *p; ++p)
        if (!strchr("0123456789#*+", *p)) return 0;
    return 1;
}

// Returns a pointer into path itself, not a copy. "C:\dir/x.log" gives "x.log", and a path ending
// in a separator gives "".
const char* FileNamePart(const char* path)
{
    if (!path) return "";
    const char* last = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') last = p + 1;
    return last;
}

// The same text goes, in this order, to the adapter log at level 1, the program log, standard
// error, and StatusErrorDialog.
void CapiErrorBox(const char* text, const char* caption)
{
    CapiLog(1, -1, "%s: %s", caption, text);
    LogPrintf("%s: %s", caption, text);
    fprintf(stderr, "%s: %s\n", caption, text);
    StatusErrorDialog(text, caption);
}

void SystemErrorBox(void* window, int code, const char* caption)
{
    char sys[128];
    // This is the strerror_r form that returns a char pointer. The text may be in sys or
    // elsewhere, so s is what gets printed.
    const char* s = strerror_r(code, sys, sizeof sys);
    char text[256];
    snprintf(text, sizeof text, "%s: (%d) %s\n", caption ? caption : "", code, s);
    CapiErrorBox(text, caption ? caption : "");
}

// ---- text tables ------------------------------------------------------------------------
const char* CipName(unsigned cip)
{
    // Values 10 to 15 and 19 fall through to "unknown". Both 5 and 26 give "7 kHz audio".
    switch (cip) {
    case 0: return "undefined";
    case 1: return "speech";
    case 2: return "unrestricted digital information";
    case 3: return "restricted digital information";
    case 4: return "3.1 kHz audio";
    case 5: return "7 kHz audio";
    case 6: return "video";
    case 7: return "packet mode";
    case 8: return "56 kbit/s rate adaption";
    case 9: return "unrestricted digital information with tones";
    case 16: return "telephony";
    case 17: return "group 2/3 fax";
    case 18: return "group 4 fax class 1";
    case 20: case 21: case 23: return "telex";
    case 22: return "videotex";
    case 24: return "x.400 e-mail";
    case 25: return "x.200/osi layer";
    case 26: return "7 kHz audio";
    case 27: return "video phone l1";
    case 28: return "video phone l2";
    default: return "unknown";
    }
}

const char* CapiStateName(int state)
{
    // The index is the state value itself: 0 is "IDLE", 8 is "EXTERNAL".
    static const char* names[] = {"IDLE", "CONNECTING", "RINGING", "CONNECT", "CONNECT ACTIVE",
                                  "CONNECT B3", "CONNECT B3 ACTIVE", "ON HOLD", "EXTERNAL"};
    return state >= 0 && state <= 8 ? names[state] : "unknown";
}

const char* PublicStateName(unsigned state)
{
    // Only these exact values are named; any other value, such as 3 or 6, gives "unknown".
    switch (state) {
    case 0: return "idle";
    case 1: return "Aufbau";
    case 2: return "Läuten";
    case 4: return "Verbunden";
    case 16: return "Gehalten";
    default: return "unknown";
    }
}

// Bits 4 to 6 hold the type and bits 0 to 3 the plan; bit 7 is ignored. 0x21 gives "national
// number / ISDN/Telephony numbering". 0x81 gives "unknown type / ISDN/Telephony numbering", since
// (0x81 >> 4) & 7 is 0.
const char* NumberTypeText(unsigned typePlan)
{
    const char* type;
    switch ((typePlan >> 4) & 7) {
    case 1: type = "international number"; break;
    case 2: type = "national number"; break;
    case 3: type = "network specific number"; break;
    case 4: type = "subscriber number"; break;
    case 6: type = "abbreviated number"; break;
    default: type = "unknown type"; break;
    }
    const char* plan;
    switch (typePlan & 0x0F) {
    case 1: plan = "ISDN/Telephony numbering"; break;
    case 3: plan = "data numbering"; break;
    case 4: plan = "telex numbering"; break;
    case 8: plan = "national standard numbering"; break;
    case 9: plan = "private numbering"; break;
    default: plan = "unknown numbering"; break;
    }
    snprintf(t_text, sizeof t_text, "%s / %s", type, plan);
    return t_text;
}

const char* PresentationText(unsigned presentation)
{
    const char* pres;
    // Bits 5 and 6 hold the presentation, bits 0 and 1 the screening. 0xA0 gives "presentation
    // restricted / user provided, not screened", since (0xA0 >> 5) & 3 is 1. Value 2 of the
    // presentation falls to "unknown".
    switch ((presentation >> 5) & 3) {
    case 0: pres = "presentation allowed"; break;
    case 1: pres = "presentation restricted"; break;
    case 3: pres = "number not available due to interworking"; break;
    default: pres = "unknown"; break;
    }
    static const char* screens[] = {"user provided, not screened", "user provided, verified and passed",
                                    "user provided, verified and failed", "network provided"};
    snprintf(t_text, sizeof t_text, "%s / %s", pres, screens[presentation & 3]);
    return t_text;
}

const char* RedirectReasonText(unsigned reason)
{
    // Only the low four bits are looked at.
    switch (reason & 0x0F) {
    case 1: return "call forwarding busy or called DTE busy";
    case 2: return "call forwarding no reply";
    case 9: return "called DTE out of order";
    case 10: return "call forwarding by the called DTE";
    case 15: return "call forwarding unconditional or systematic call redirection";
    default: return "unknown";
    }
}

const char* FacilityName(unsigned selector, unsigned function)
{
    static const char* dtmf[] = {"start DTMF listen", "stop DTMF listen", "send DTMF digits"};
    static const char* ss[] = {"Get Supported Services", "Listen", "Hold", "Retrieve", "Suspend", "Resume", "ECT",
                               "3PTY Begin", "3PTY End", "CF Activate", "CF Deactivate",
                               "CF Interrogate parameters", "CF Interrogate numbers", "CD", "MCID",
                               "CCBS request", "CCBS deactivate", "CCBS interrogate", "CCBS call",
                               "MWI Activate", "MWI Deactivate", "CCNR request", "CCNR interrogate",
                               "CONF begin", "CONF add", "CONF split", "CONF drop", "CONF isolate",
                               "CONF reattach", "0x7FFF: reserved\t "};
    static const char* notes[] = {"Hold Notification", "Retrieve Notification", "Suspend Notification",
                                  "Resume Notification", "Call is Diverting Notification",
                                  "Diversion Activated Notification", "CF Activate Notification",
                                  "CF Deactivate Notification", "Diversion Information",
                                  "Call Transfer Alerted Notification", "Call Transfer Active Notification",
                                  "Conference Established Notification", "Conference Disconnect Notification",
                                  "CCBS erase call linkage ID", "CCBS status", "CCBS remote user free",
                                  "CCBS B-free", "CCBS erase", "CCBS stop alerting", "CCBS info retain",
                                  "MWI Indication", "CCNR info retain", "CONF partyDISC", "CONF Notifications"};
    static const char* li[] = {"Line Interconnect: Get Supported Services", "Line Interconnect: Connect",
                               "Line Interconnect: Disconnect"};
    // Only selectors 1, 3 and 5 have names, each within its own range.
    if (selector == 1 && function >= 1 && function <= 3) return dtmf[function - 1];
    if (selector == 3 && function <= 29) return ss[function];
    // Notifications use function values from 0x8000 up: 0x8001 gives "Retrieve Notification".
    if (selector == 3 && function >= 0x8000 && function <= 0x8017) return notes[function - 0x8000];
    if (selector == 5 && function <= 2) return li[function];
    // For anything else, e.g. selector 4, function 2, the result is "unknown (s=4, f=0x0002)" in
    // the thread's t_text.
    snprintf(t_text, sizeof t_text, "unknown (s=%d, f=0x%04x)", (int)selector, function);
    return t_text;
}

const char* CfKindName(unsigned procedure)
{
    switch (procedure) {
    case 0: return "CFU (Call Forwarding Unconditional)";
    case 1: return "CFB (Call Forwarding Busy)";
    case 2: return "CFNR (Call Forwarding No Reply)";
    default:
        // The unknown kinds go into t_text, so they are overwritten by the next table call on the
        // same thread.
        snprintf(t_text, sizeof t_text, "CF (unknown type %d)", (int)procedure);
        return t_text;
    }
}

const char* T30ErrorName(unsigned code)
{
    static const char* names[] = {
        "Success", "no energy detected", "timeout no response", "retry no response", "too many repeats",
        "unexpected message", "unexpected DCN", "DTC unsupported", "all rates failed", "too many trains",
        "receive corrupted", "unexpected disc", "application disc", "incompatible DIS", "incompatible DCS",
        "timeout no command", "retry no command", "timeout command too long", "timeout response too long",
        "no fax detected", "supervisory timeout", "too long scan line", "retry no page after MPS",
        "retry no page received", "retry no DCS after FTT", "retry no DCS after EOM", "retry no DCS after MPS",
        "retry no DCS after MCF", "retry no DCS after RTN", "retry no CFR", "retry no MCF after EOP",
        "retry no MCF after EOM", "retry no MCF after MPS", "sub sep unsupported", "pwd unsupported",
        "sup sep pwd unsupported", "invalid command frame", "unsupported page coding", "invalid page coding",
        "incompatible page config", "timeout from application"};
    // Codes 0 to 40 index the table directly. Codes 41 to 47 and anything above 50 give "unknown".
    if (code <= 40) return names[code];
    if (code == 48) return "not identified";
    if (code == 49) return "drop below min speed";
    if (code == 50) return "max overhead exceeded";
    return "unknown";
}

namespace {
// One pair of a result code and its text.
struct InfoText {
    int code;
    const char* text;
};

// Searched in order and the first match wins. Positive codes are CAPI info values; negative codes
// are the adapter's own results.
const InfoText kInfoTexts[] = {
    {0x0000, "No Error"},
    {0x0001, "NCPI not supported by current protocol, NCPI ignored"},
    {0x0002, "Flags not supported by current protocol, flags ignored"},
    {0x0003, "Alert already sent by another application"},
    {0x1001, "Too many applications"},
    {0x1002, "Logical block size too small; must be at least 128 bytes"},
    {0x1003, "Buffer exceeds 64 kByte"},
    {0x1004, "Message buffer size too small, must be at least 1024 bytes"},
    {0x1005, "Max. number of logical connections not supported"},
    {0x1006, "Reserved"},
    {0x1007, "The message could not be accepted because of an internal busy condition"},
    {0x1008, "OS resource error (no memory ?)"},
    {0x1009, "CAPI not installed"},
    {0x100A, "Controller does not support external equipment"},
    {0x100B, "Controller does only support external equipment"},
    {0x1101, "Illegal application number"},
    {0x1102, "Illegal command or subcommand or message length less than 12 bytes"},
    {0x1103, "The message could not be accepted because of a queue full condition"},
    {0x1104, "Queue is empty"},
    {0x1105, "Queue overflow, a message was lost"},
    {0x1106, "Unknown notification parameter"},
    {0x1107, "The message could not be accepted because of an internal busy condition"},
    {0x1108, "OS resource error (no memory ?)"},
    {0x1109, "CAPI not installed"},
    {0x110A, "Controller does not support external equipment"},
    {0x110B, "Controller does only support external equipment"},
    {0x2001, "Message not supported in current state"},
    {0x2002, "Illegal Controller / PLCI / NCCI"},
    {0x2003, "Out of PLCI"},
    {0x2004, "Out of NCCI"},
    {0x2005, "Out of LISTEN"},
    {0x2006, "Out of FAX resources (protocol T.30)"},
    {0x2007, "Illegal message parameter coding"},
    {0x3001, "B1 protocol not supported"},
    {0x3002, "B2 protocol not supported"},
    {0x3003, "B3 protocol not supported"},
    {0x3004, "B1 protocol parameter not supported"},
    {0x3005, "B2 protocol parameter not supported"},
    {0x3006, "B3 protocol parameter not supported"},
    {0x3007, "B protocol combination not supported"},
    {0x3008, "NCPI not supported"},
    {0x3009, "CIP Value unknown"},
    {0x300A, "Flags not supported (reserved bits)"},
    {0x300B, "Facility not supported"},
    {0x300C, "Data length not supported by current protocol"},
    {0x300D, "Reset procedure not supported by current protocol"},
    {0x300E, "TEI assignment failed or supplementary service not supported"},
    {0x300F, "Unsupported interoperability"},
    {0x3010, "Request not allowed in this state"},
    {0x3011, "Facility specific function not supported"},
    {0x3201, "Illegal interface parameter"},
    {0x3202, "Illegal controller parameter"},
    {0x3301, "Layer 1 down"},
    {0x3302, "Protocol error layer 2"},
    {0x3303, "Protocol error layer 3"},
    {0x3304, "Another application got that call"},
    {0x3305, "Cleared by Call Control Supervision"},
    {0x3311, "Connecting not successful (remote station is no G3 fax device)"},
    {0x3312, "Connecting not successful (training error)"},
    {0x3313, "Disconnected before transfer (remote station does not support transfer mode, e.g. resolution)"},
    {0x3314, "Fax disconnect during transfer (remote abort)"},
    {0x3315, "Disconnected during transfer (remote procedure error, e.g. unsuccessful repetition of T.30 commands)"},
    {0x3316, "Disconnected during transfer (local transmit data underflow)"},
    {0x3317, "Disconnected during transfer (local receive data overflow)"},
    {0x3318, "Disconnected during transfer (local abort)"},
    {0x3319, "Illegal parameter coding (e.g. SFF coding error)"},
    {0x3400, "Normal Disconnect, no reason available"},
    {0x3481, "Unallocated (unassigned) number"},
    {0x3482, "No route to specified transit network"},
    {0x3483, "No route to destination"},
    {0x3486, "Channel unacceptable"},
    {0x3487, "Call awarded and being delivered in an established channel"},
    {0x3490, "Normal call clearing"},
    {0x3491, "User busy"},
    {0x3492, "No user responding"},
    {0x3493, "No answer from user (user alerted)"},
    {0x3495, "Call rejected"},
    {0x3496, "Number changed"},
    {0x349A, "Non-selected user clearing"},
    {0x349B, "Destination out of order"},
    {0x349C, "Invalid number format"},
    {0x349D, "Facility rejected"},
    {0x349E, "Response to STATUS ENQUIRY"},
    {0x349F, "Normal, unspecified"},
    {0x34A2, "No circuit / channel available"},
    {0x34A6, "Network out of order"},
    {0x34A9, "Temporary failure"},
    {0x34AA, "Switching equipment congestion"},
    {0x34AB, "Access information discarded"},
    {0x34AC, "Requested circuit / channel not available"},
    {0x34AF, "Resources unavailable, unspecified"},
    {0x34B1, "Quality of service unavailable"},
    {0x34B2, "Requested facility not subscribed"},
    {0x34B9, "Bearer capability not authorized"},
    {0x34BA, "Bearer capability not presently available"},
    {0x34BF, "Service or option not available, unspecified"},
    {0x34C1, "Bearer capability not implemented"},
    {0x34C2, "Channel type not implemented"},
    {0x34C5, "Requested facility not implemented"},
    {0x34C6, "Only restricted digital information bearer capability is available"},
    {0x34CF, "Service or option not implemented, unspecified"},
    {0x34D1, "Invalid call reference value"},
    {0x34D2, "Identified channel does not exist"},
    {0x34D3, "A suspended call exists, but this call identity does not"},
    {0x34D4, "Call identity in use"},
    {0x34D5, "No call suspended"},
    {0x34D6, "Call having the requested call identity has been cleared"},
    {0x34D8, "Incompatible destination"},
    {0x34DB, "Invalid transit network selection"},
    {0x34DF, "Invalid message, unspecified"},
    {0x34E0, "Mandatory information element is missing"},
    {0x34E1, "Message type non-existent or not implemented"},
    {0x34E2, "Message not compatible with call state or message type non-existent or not implemented"},
    {0x34E3, "Information element non-existent or not implemented"},
    {0x34E4, "Invalid information element contents"},
    {0x34E5, "Message not compatible with call state"},
    {0x34E6, "Recovery on timer expiry"},
    {0x34EF, "Protocol error, unspecified"},
    {0x34FF, "Interworking, unspecified"},
    {0x3500, "Normal end of connection"},
    {0x3501, "Carrier lost"},
    {0x3502, "Error on negotiation, i.e. no modem with error correction at other end"},
    {0x3503, "No answer to protocol request"},
    {0x3504, "Remote modem only works in synchronous mode"},
    {0x3505, "Framing fails"},
    {0x3506, "Protocol negotiation fails"},
    {0x3507, "Other modem sends wrong protocol request"},
    {0x3508, "Sync information (data or flags) missing"},
    {0x3509, "Normal end of connection from the other modem"},
    {0x350A, "No answer from other modem"},
    {0x350B, "Protocol error"},
    {0x350C, "Error on compression"},
    {0x350D, "No connect (timeout or wrong modulation)"},
    {0x350E, "No protocol fall-back allowed"},
    {0x350F, "No modem or fax at requested number"},
    {0x3510, "Handshake error"},
    {0x3600, "Supplementary service not subscribed"},
    {0x3603, "Supplementary service not available"},
    {0x3604, "Supplementary service not implemented"},
    {0x3606, "Invalid served user number"},
    {0x3607, "Invalid call state"},
    {0x3608, "Basic service not provided"},
    {0x3609, "Supplementary service not requested for an incoming call"},
    {0x360A, "Supplementary service interaction not allowed"},
    {0x360B, "Resource unavailable"},
    {0x3700, "Duplicate invocation"},
    {0x3701, "Unrecognized operation"},
    {0x3702, "Mistyped argument"},
    {0x3703, "Resource limitation"},
    {0x3704, "Initiator releasing"},
    {0x3705, "Unrecognized linked identifier"},
    {0x3706, "Linked response unexpected"},
    {0x3707, "Unexpected child operation"},
    {0x3800, "Line interconnect: call is not connected or not in the right state"},
    {0x3801, "Line interconnect: participant not connected"},
    {0x3802, "Line interconnect: resources not available"},
    // The adapter's own result codes.
    {-1, "Function already active"},
    {-2, "Function not active"},
    {-3, "No suitable resource found"},
    {-4, "Out of memory"},
    {-5, "Wrong argument in function call"},
    {-6, "Connection is in wrong state"},
    {-7, "Illegal pointer value"},
    {-8, "Function not supported"},
    {-9, "Error opening or reading file"},
    {-10, "Value is read-only"},
    {-20, "CAPI dll not found"},
    {-21, "No CAPI controller or driver"},
    {-22, "Initialization error"},
    {-23, "WRONG CAPI version (not 2.x)"},
};
} // namespace

// Search is linear over the whole table. A missing code is shown as its low 16 bits in hex: -11
// gives "unknown code fff5". That text sits in one static buffer shared by all callers.
const char* CapiInfoText(int code)
{
    for (const InfoText& t : kInfoTexts)
        if (t.code == code) return t.text;
    static char buf[32];
    snprintf(buf, sizeof buf, "unknown code %04x", (unsigned)code & 0xFFFFu);
    return buf;
}

// 90061 seconds give "1T 01:01:01", 3600 give "01:00:00", and 59 give "00:59". Hours show once
// there is at least one hour or day. The result is in one static buffer shared by all callers.
const char* FormatDuration(uint32_t seconds)
{
    static char buf[32];
    unsigned days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60, secs = seconds % 60;
    int n = 0;
    if (days) n += snprintf(buf + n, sizeof buf - (size_t)n, "%uT ", days);
    if (hours || days) n += snprintf(buf + n, sizeof buf - (size_t)n, "%02u:", hours);
    snprintf(buf + n, sizeof buf - (size_t)n, "%02u:%02u", minutes, secs);
    return buf;
}
