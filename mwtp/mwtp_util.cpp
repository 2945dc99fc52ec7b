// MWTP shared functions: texts, versions, header parsing, responses, ids, the log,
// and the reference-counted job records a session shares with a dialog.
#include "mwtp/mwtp_util.h"

#include "diskspace.h"
#include "log.h"
#include "net/loginguard.h"
#include "profile.h"
#include "trackedlock.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <new>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_set>

// ---- status texts ----------------------------------------------------------------------

namespace {

// One mebibyte (1,048,576 bytes) that MwtpFaxOutHasRoom adds on top of three times the document
// size.
const int64_t kFaxOutSpare = 1 << 20;  // bytes left free besides a job's documents

// One status code with its English text for the response line and its German text; a null text
// makes the lookup fall back to "Unknown" or "Unbekannt".
struct StatusRow {
    int code;
    const char* en;  // nullptr: no English row
    const char* de;  // nullptr: no German row
};

// Each code appears once here. FindStatus returns the first match, so a second row with the same
// code would never be seen.
const StatusRow kStatus[] = {
    {100, "Continue", nullptr},
    {101, "Dialing", "Nummer wird gewählt"},
    {102, "Answered", "Gegenstelle antwortet"},
    {103, "Transmitting", "Daten werden übertragen"},
    {104, "Receiving", "Daten werden empfangen"},
    {105, "Proceeding", "Anruf wird signalisiert"},
    {106, "Preparing", "Anruf wird vorbereitet"},
    {107, "Calling", "Anruf wird durchgeführt"},
    {108, "Connecting", "Verbindung wird aufgebaut"},
    {200, "OK", "Vorgang erfolgreich"},
    {201, "User abort", "Vorgang abgebrochen"},
    {202, nullptr, "Inaktiv"},
    {210, "Job queued", "Auftrag in Warteschlange übernommen"},
    {211, "Job info", "Warteschlangenabfrage"},
    {212, "Job cancellation requested", "Auftrag abgebrochen"},
    {220, nullptr, "Der Auftrag wurde weitergereicht"},
    {304, "Not Modified", nullptr},
    {400, "Bad Request", "Fehlerhafte Anfrage"},
    {401, "Authorization required", "Benutzername oder Passwort falsch"},
    {403, "Forbidden", "Zugriff nicht erlaubt"},
    {404, "Not found", "Funktion nicht verfügbar"},
    {405, "Method not allowed", nullptr},
    {406, "Not acceptable", nullptr},
    {408, "Request timeout", "Timeout"},
    {500, "Internal Server Error", "Server-Fehler"},
    {501, "Not Implemented", "Anfrage wird nicht unterstützt"},
    {503, "Service Unavailable", "Service nicht verfügbar"},
    {505, "Version Not Supported", "Clientversion wird nicht unterstützt"},
    {507, "Insufficient Storage", "Nicht genügend Speicherplatz"},
    {600, "Call error", "Verbindungsfehler"},
    {601, "Line unavailable", "Keine Leitung frei"},
    {602, "Busy", "Gegenstelle besetzt"},
    {603, "No answer", "Gegenstelle antwortet nicht"},
    {604, "Bad address", "Nummer falsch"},
    {605, "No dialtone", "Kein Freizeichen"},
    {606, "Disconnected", "Gegenstelle hat aufgelegt"},
    {607, "Destination not compatible", "Gegenstelle ist nicht kompatibel"},
    {608, "Not connected", "Gegenstelle ist nicht verbunden"},
    {609, nullptr, "Serververbindungfehler"},
    {610, nullptr, "Rückrufnummer nicht konfiguriert"},
    {611, nullptr, "Eingangsdaten fehlerhaft"},
    {612, nullptr, "Abbruch während der Übertragung"},
    {613, nullptr, "Fehler bei der Auftragsweitergabe"},
};

// Linear search over the static table. Returns a pointer into it, or null for a code it does not
// list.
const StatusRow* FindStatus(int code)
{
    for (const StatusRow& r : kStatus)
        if (r.code == code)
            return &r;
    return nullptr;
}

} // namespace

extern "C" const char* MwtpStatusText(int status)
{
    const StatusRow* r = FindStatus(status);
    // Example: 202 has only a German row, so this gives "Unknown" while MwtpStatusTextDe(202)
    // gives "Inaktiv".
    return r && r->en ? r->en : "Unknown";
}

extern "C" const char* MwtpStatusTextDe(int status)
{
    const StatusRow* r = FindStatus(status);
    return r && r->de ? r->de : "Unbekannt";
}

// German display name of a service constant. MWTP_SERVICE_NONE yields an empty string and any
// value not listed yields "Unbekannt".
extern "C" const char* MwtpServiceName(int service)
{
    switch (service) {
    case MWTP_SERVICE_NONE: return "";
    case MWTP_SERVICE_STATUS: return "Statusabfrage";
    case MWTP_SERVICE_UNKNOWN: return "Unbekannter Dienst";
    case MWTP_SERVICE_FAX: return "Faxversand";
    case MWTP_SERVICE_REDIAL: return "Redial";
    default: return "Unbekannt";
    }
}

extern "C" int MwtpStatusRetryable(int status)
{
    switch (status) {
    // Only these seven codes count as worth another try. For example, 604 (bad address) and 607
    // (not compatible) end the job at once.
    case 503: case 600: case 601: case 602: case 603: case 606: case 609: return 1;
    default: return 0;
    }
}

extern "C" int MwtpStatusBusy(int status)
{
    // Both busy codes are also in the retryable list above.
    return status == 503 || status == 601;
}

// Returns 1 when no fax.out spool folder is configured, or when DiskFreeBytes gives a negative
// result. Example: a 2,000,000-byte document needs 6,000,000 + 1,048,576 = 7,048,576 free bytes.
int MwtpFaxOutHasRoom(uint32_t documentBytes)
{
    char folder[4096] = "";
    ProfileGetPath("spool", "fax.out", folder, sizeof folder);
    if (!folder[0])
        return 1;
    int64_t free = DiskFreeBytes(folder);
    // The document is kept as PDF, TIFF and PNG, with some room to spare.
    int64_t need = 3 * (int64_t)documentBytes + kFaxOutSpare;
    return free < 0 || free >= need;
}

// Replaces each single quote with a backtick in place. It returns a pointer to the terminating
// zero, not to the start of the text; null in gives null out.
extern "C" char* MwtpQuoteReplace(char* text)
{
    if (!text)
        return nullptr;
    for (; *text; ++text)
        if (*text == '\'')
            *text = '`';
    return text;
}

// The password is left as sent: it is compared, never pasted into SQL.
extern "C" void MwtpSanitizeJob(MwtpJob* job)
{
    if (!job)
        return;
    // fields and sizes are parallel arrays: every entry in fields needs its own size at the same
    // index, or the terminator write lands in the wrong place.
    char* fields[] = {job->contentType, job->from,     job->to,      job->user,
                      job->email,       job->userAgent, job->userId, job->fromName,
                      job->toName,      job->jobGuid,  job->tsid,    job->account,
                      job->domain,      job->sid};
    size_t sizes[] = {sizeof job->contentType, sizeof job->from,     sizeof job->to,
                      sizeof job->user,        sizeof job->email,    sizeof job->userAgent,
                      sizeof job->userId,      sizeof job->fromName, sizeof job->toName,
                      sizeof job->jobGuid,     sizeof job->tsid,     sizeof job->account,
                      sizeof job->domain,      sizeof job->sid};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        fields[i][sizes[i] - 1] = 0;  // a record filled by hand may lack its terminator
        MwtpQuoteReplace(fields[i]);
    }
}

// Any version value not listed, including MWTP_V09 itself, prints as "MWTP/0.9".
extern "C" const char* MwtpVersionName(uint32_t version)
{
    switch (version) {
    case MWTP_V10: return "MWTP/1.0";
    case MWTP_V11: return "MWTP/1.1";
    case MWTP_V20: return "MWTP/2.0";
    default: return "MWTP/0.9";
    }
}

uint32_t MwtpParseVersion(const char* word)
{
    uint32_t v = 0;
    // Packs major and minor into one number as major*16+minor. Example: "MWTP/1.1" gives 17. Only
    // the two digit positions are checked; the character between them just has to be non-zero.
    if (word && strncasecmp(word, "mwtp/", 5) == 0 && isdigit((unsigned char)word[5]) &&
        word[6] && isdigit((unsigned char)word[7]))
        v = (uint32_t)(word[5] - '0') * 16 + (uint32_t)(word[7] - '0');
    // No match, or a computed zero such as "MWTP/0.0", falls back to MWTP_V09. Anything above
    // MWTP_V20 is lowered to it.
    if (v == 0)
        v = MWTP_V09;
    if (v > MWTP_V20)
        v = MWTP_V20;
    return v;
}

// ---- request parsing -------------------------------------------------------------------

static const char* Word(const char* p, char* out, size_t size)
{
    // Skips spaces only, not tabs. It copies at most size-1 characters but still advances past the
    // whole word, and it returns the position just after the word.
    while (*p == ' ')
        ++p;
    size_t n = 0;
    while (*p && *p != ' ') {
        if (n + 1 < size)
            out[n++] = *p;
        ++p;
    }
    out[n] = 0;
    return p;
}

// The caller's buffers must hold 16, 260 and 16 bytes; longer words are cut. Example: "POST /fax
// MWTP/1.1" gives "POST", "/fax", "MWTP/1.1". A null line gives three empty strings, and words
// past the third are ignored.
void MwtpSplitRequestLine(const char* line, char* method, char* target, char* version)
{
    const char* p = Word(line ? line : "", method, 16);
    p = Word(p, target, 260);
    Word(p, version, 16);
}

namespace {

// How MwtpParseHeader stores a value. TEXT_LIMIT rejects one that is too long; TEXT_CUT truncates;
// NUMBER takes leading digits; OPTIONS is a number with the internal bit cleared; LENGTH is the
// checked body size; CTYPE is TEXT_LIMIT kept to one word and lowercased.
enum Kind { TEXT_LIMIT, TEXT_CUT, NUMBER, OPTIONS, LENGTH, CTYPE };

struct HeaderRow {
    const char* name;
    Kind kind;
    size_t offset;
    size_t size;
    const char* field;  // name in the size error line
};

// Expands to two initialisers: the member's offset and its size. The null pointer inside sizeof is
// never evaluated.
#define F(m) offsetof(MwtpJob, m), sizeof(((MwtpJob*)0)->m)
// Names are matched case-insensitively and in full. "email" and "e-mail" fill the same field. The
// lookup keeps the last match, so if a name were repeated, the later row would win.
const HeaderRow kHeaders[] = {
    {"content-length", LENGTH, F(bodyLength), "content-length"},
    {"content-type", CTYPE, F(contentType), "content-type"},
    {"from", TEXT_LIMIT, F(from), "from"},
    {"fromname", TEXT_LIMIT, F(fromName), "fromname"},
    {"to", TEXT_LIMIT, F(to), "to"},
    {"toname", TEXT_LIMIT, F(toName), "toname"},
    {"user", TEXT_LIMIT, F(user), "user"},
    {"pass", TEXT_LIMIT, F(pass), "pass"},
    {"email", TEXT_LIMIT, F(email), "email"},
    {"e-mail", TEXT_LIMIT, F(email), "email"},
    {"user-agent", TEXT_CUT, F(userAgent), nullptr},
    {"user-id", TEXT_CUT, F(userId), nullptr},
    {"os-user", TEXT_CUT, F(osUser), nullptr},
    {"job-guid", TEXT_CUT, F(jobGuid), nullptr},
    {"x-options", OPTIONS, F(options), nullptr},
    {"x-mw-repeat-after", NUMBER, F(repeatAfter), nullptr},
    {"x-mw-repeat-max", NUMBER, F(repeatMax), nullptr},
    {"x-mw-tsid", TEXT_CUT, F(tsid), nullptr},
    {"x-mw-clip", TEXT_CUT, F(clip), nullptr},
};
#undef F

// Decimal value as the classic reader takes it: leading digits, 0 without any.
uint32_t Decimal(const char* v)
{
    // strtoul stops at the first non-digit: "12abc" gives 12 and "" gives 0.
    return (uint32_t)strtoul(v, nullptr, 10);
}

} // namespace

// The name runs up to a blank, tab or colon, with at most 63 characters kept. The value runs to a
// tab, CR or LF, and trailing blanks are dropped. A zeroed result means the header was stored or
// ignored; status 400 comes with the field name and the value length.
MwtpHeaderResult MwtpParseHeader(MwtpJob* job, const char* line, uint64_t maxContent)
{
    MwtpHeaderResult res{};
    char name[64];
    size_t n = 0;
    const char* p = line;
    while (*p && *p != ' ' && *p != '\t' && *p != ':') {
        if (n + 1 < sizeof name)
            name[n++] = *p;
        ++p;
    }
    name[n] = 0;
    const HeaderRow* row = nullptr;
    for (const HeaderRow& r : kHeaders)
        if (strcasecmp(r.name, name) == 0)
            row = &r;
    // Unknown headers leave the job untouched and report nothing.
    if (!row)
        return res;
    // Past the separator: a colon, blanks, or both.
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == ':')
        ++p;
    while (*p == ' ')
        ++p;
    std::string value;
    // Example: "Content-Type: Application/PDF extra" stores only "application/pdf".
    bool oneWord = row->kind == LENGTH || row->kind == CTYPE;
    for (; *p && *p != '\t' && *p != '\r' && *p != '\n'; ++p) {
        if (oneWord && *p == ' ')
            break;
        value += *p;
    }
    while (!value.empty() && value.back() == ' ')
        value.pop_back();
    // The row's offset points into the job. NUMBER and OPTIONS rows must name uint32_t members,
    // because they are written through a uint32_t pointer.
    char* dst = (char*)job + row->offset;
    switch (row->kind) {
    case TEXT_LIMIT:
    case CTYPE: {
        // content-type has room for 127 characters like the rest; the others refuse a
        // value that does not leave room for the terminator.
        if (value.size() >= row->size) {
            res.status = 400;
            res.field = row->field;
            res.length = value.size();
            return res;
        }
        memcpy(dst, value.c_str(), value.size() + 1);
        if (row->kind == CTYPE)
            for (char* c = dst; *c; ++c)
                *c = (char)tolower((unsigned char)*c);
        break;
    }
    case TEXT_CUT: {
        // The cut may end on a blank, which a reader of the header would drop.
        size_t k = value.size() < row->size ? value.size() : row->size - 1;
        while (k > 0 && value[k - 1] == ' ')
            --k;
        memcpy(dst, value.data(), k);
        dst[k] = 0;
        break;
    }
    case NUMBER:
        *(uint32_t*)dst = Decimal(value.c_str());
        break;
    case OPTIONS:
        *(uint32_t*)dst = Decimal(value.c_str()) & ~(uint32_t)MWTP_OPT_INTERNAL;
        break;
    case LENGTH: {
        // A length past the cap (or one that is no number) would make the body read
        // allocate whatever the client claims.
        errno = 0;
        char* end = nullptr;
        // An empty value leaves end null and v zero, so it is accepted as length 0. The minus
        // check is needed because strtoull accepts "-1" and wraps it to a huge value.
        unsigned long long v = value.empty() ? 0 : strtoull(value.c_str(), &end, 10);
        // Examples: "12x" fails on end, "5000" fails when maxContent is 4096, "-1" fails on its
        // sign. Every one of these also sets contentTooLarge.
        if (errno || (end && *end) || value[0] == '-' || v > maxContent || v > 0xFFFFFFFFull) {
            res.status = 400;
            res.field = row->field;
            res.length = value.size();
            res.contentTooLarge = 1;
            return res;
        }
        job->bodyLength = (uint32_t)v;
        // Tells the caller that a Content-Length was seen, apart from its value, which may be 0.
        res.contentLength = 1;
        break;
    }
    }
    return res;
}

// Returns 0 if either text is null. A length difference already sets diff, and a shorter given
// text is padded with zeros. The loop always covers every byte of expected, so its running time
// depends on the expected length, not on where the texts first differ.
int MwtpPasswordEqual(const char* given, const char* expected)
{
    if (!given || !expected)
        return 0;
    size_t gl = strlen(given), el = strlen(expected);
    unsigned char diff = (unsigned char)(gl != el);
    // Walk the expected text whole whatever the given one holds.
    for (size_t i = 0; i < el; ++i) {
        unsigned char g = i < gl ? (unsigned char)given[i] : 0;
        diff |= (unsigned char)(g ^ (unsigned char)expected[i]);
    }
    return diff == 0;
}

// ---- responses -------------------------------------------------------------------------

extern "C" int MwtpSendResponse(int sock, SSL* tls, MwtpJob* job)
{
    // A null job sends nothing and returns 0.
    if (!job)
        return 0;
    int status = MwtpJobGetStatus(job);
    char head[512];
    char first[128];
    snprintf(first, sizeof first, "%s %d %s", MwtpVersionName(job->version), status,
             MwtpStatusText(status));
    // The head holds the status line, the server line, optional body headers, and the closing
    // blank line. snprintf returns the length it wanted to write, not what fit.
    int n = snprintf(head, sizeof head, "%s\r\n" MWTP_SERVER_LINE "\r\n", first);
    if (job->replyBody)
        n += snprintf(head + n, sizeof head - (size_t)n, "Content-Length: %u\r\nContent-Type: %s\r\n",
                      job->replyLength, job->replyType ? job->replyType : "");
    // Caps n at 509 so the closing CRLF and its terminator always fit in the last three bytes.
    if (n > (int)sizeof head - 3)
        n = (int)sizeof head - 3;
    n += snprintf(head + n, sizeof head - (size_t)n, "\r\n");
    NetSend(sock, tls, head, n);
    // Content-Length is sent whenever replyBody is set, even as 0. The body itself goes out only
    // when it is also non-empty. The return value is the status that was sent.
    if (job->replyBody && job->replyLength)
        NetSend(sock, tls, job->replyBody, (int)job->replyLength);
    return status;
}

// ---- job ids ---------------------------------------------------------------------------

static TrackedLock g_idLock = TRACKED_LOCK_INITIALIZER;
// Ids cycle through [MWTP_ID_FIRST, MWTP_ID_END). They are shared by all sessions under g_idLock.
static uint32_t g_nextId = MWTP_ID_FIRST;

extern "C" int MwtpNextId(void)
{
    // If the lock cannot be taken, the result is -1 instead of an id.
    if (!MUTEX_ENTER(&g_idLock))
        return -1;
    uint32_t id = g_nextId++;
    // After MWTP_ID_END-1 has been handed out, the next id is MWTP_ID_FIRST again.
    if (g_nextId >= MWTP_ID_END)
        g_nextId = MWTP_ID_FIRST;
    MUTEX_LEAVE(&g_idLock);
    return (int)id;
}

void MwtpNextIdReset(uint32_t next)
{
    MUTEX_ENTER(&g_idLock);
    g_nextId = next;
    MUTEX_LEAVE(&g_idLock);
}

// ---- mwtp.log --------------------------------------------------------------------------

// Written in batches by one writer thread: a session only queues its line.
static LogBatch* MwtpLogBatch()
{
    // Created once, on the first call; initialising a function-local static is thread-safe in
    // C++11. The file mode is 0640.
    static LogBatch* batch = LogBatchNew(0640);
    return batch;
}

// The file, worked out at the first line. A path set aside is never freed: a line
// being queued may still read it (only tests set one, a few times).
static std::atomic<const char*> g_logPath{nullptr};

void MwtpLogSetPath(const char* path)
{
    // Passing null, or a failed strdup, clears the path, so the next line works out the default
    // again.
    g_logPath.store(path ? strdup(path) : nullptr);
}

static const char* MwtpLogPath()
{
    const char* path = g_logPath.load(std::memory_order_acquire);
    if (path)
        return path;
    char buf[4096];
    LogFilePath(buf, sizeof buf, "mwtp.log");
    char* found = strdup(buf);
    if (!found)
        return nullptr;
    // Only one thread's copy is published. On failure, compare_exchange loads the winner's pointer
    // into path, so every caller returns the same text.
    if (g_logPath.compare_exchange_strong(path, found))
        return found;
    free(found); // another thread was first
    return path;
}

extern "C" void MwtpLog(const char* format, ...)
{
    // The message is cut at 1023 characters; line leaves room for the stamp that LogStampLine
    // adds.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    char line[1100];
    int n = LogStampLine(line, sizeof line, time(nullptr), text);
    const char* path = MwtpLogPath();
    // A line is dropped without notice when stamping fails or no path can be had.
    if (n < 0 || !path)
        return;
    LogBatchLine(MwtpLogBatch(), path, line, (size_t)n);
}

// ---- job records -----------------------------------------------------------------------

namespace {

// MwtpJobDrop and MwtpJobNoteLogin look a pointer up in g_jobs before casting it. MwtpJobHold and
// MwtpJobEnterLogin cast directly, so they must only get jobs from MwtpJobNew or MwtpJobAdopt.
struct JobBox {
    MwtpJob job;  // first: the job pointer is the box pointer
    // Number of owners. It starts at 1, and the box is freed by the drop that takes it from 1 to
    // 0.
    std::atomic<int> holds;
    std::atomic<int> login;  // LOGIN_*: the guard's login this job carries
    NetAddress peer;         // whose login it is
    const char* service;     // names the service in the guard's log line
};

// NONE: the guard was never entered. OPEN: entered, with the outcome not yet reported. NOTED:
// reported, which happens once.
enum { LOGIN_NONE, LOGIN_OPEN, LOGIN_NOTED };

// Guards the set and also the last decrement together with its erase. A lookup therefore never
// sees a box that is being freed.
std::mutex g_jobsMutex;
std::unordered_set<MwtpJob*>* g_jobs = new std::unordered_set<MwtpJob*>;  // never freed: outlives statics

// The outcome of the box's login goes to the guard once it is known. Before the dialog
// has ended, a status of 408 is the session's (the dialog runs on) and one below 200
// is no outcome yet.
bool NoteLogin(JobBox* b, bool ended)
{
    if (b->login.load() != LOGIN_OPEN)
        return true;
    MwtpJob* job = &b->job;
    int passed = MwtpJobPasswordWasAccepted(job);
    int32_t status = MwtpJobGetStatus(job);
    // Example: before the end, status 105 or 408 defers the report (returns false), while 401,
    // 403, 200 or an accepted password report at once. At the end, any status is reported.
    if (!ended && !passed && status != 401 && status != 403 && (status < 200 || status == 408))
        return false;
    int open = LOGIN_OPEN;
    // Only the caller that moves OPEN to NOTED reports, even if a session and a dialog race here.
    if (b->login.compare_exchange_strong(open, LOGIN_NOTED))
        LoginGuardNoteJob(&b->peer, status, passed, b->service);
    return true;
}

} // namespace

MwtpJob* MwtpJobNew(void)
{
    // calloc zeroes the job and the box. The atomics are then constructed in place, because raw
    // calloc memory holds no objects. The caller owns the single hold.
    JobBox* b = (JobBox*)calloc(1, sizeof(JobBox));
    if (!b)
        return nullptr;
    new (&b->holds) std::atomic<int>(1);
    new (&b->login) std::atomic<int>(LOGIN_NONE);
    std::lock_guard<std::mutex> g(g_jobsMutex);
    g_jobs->insert(&b->job);
    return &b->job;
}

void MwtpJobHold(MwtpJob* job)
{
    if (job)
        ((JobBox*)job)->holds.fetch_add(1);
}

// Returns 0 for null or for a pointer that is no longer registered, and 1 otherwise. Only the last
// drop reports the login as ended and frees the body, the reply and the box, all outside the lock.
int MwtpJobDrop(MwtpJob* job)
{
    if (!job)
        return 0;
    {
        std::lock_guard<std::mutex> g(g_jobsMutex);
        if (!g_jobs->count(job))
            return 0;
        if (((JobBox*)job)->holds.fetch_sub(1) != 1)
            return 1;
        g_jobs->erase(job);
    }
    NoteLogin((JobBox*)job, true);
    // Body and reply live on the server heap (malloc), like the dialog API's MemAlloc.
    free(job->body);
    free(job->replyBody);
    free(job);
    return 1;
}

// Notes the login as ended first, so the outcome is reported now even while other holds keep the
// job alive. Then it gives up one hold.
extern "C" void MwtpJobRelease(MwtpJob* job)
{
    MwtpJobNoteLogin(job, 1);
    MwtpJobDrop(job);
}

int MwtpJobEnterLogin(MwtpJob* job, const NetAddress* peer, const char* service)
{
    // If the guard refuses, login stays NONE and nothing is reported later.
    if (!LoginGuardEnter(peer))
        return 0;
    JobBox* b = (JobBox*)job;
    b->peer = *peer;
    // Only the pointer is stored, so the service text must stay valid until the login is noted.
    b->service = service;
    b->login.store(LOGIN_OPEN);
    return 1;
}

// Returns 1 for null, for an unregistered job, or once nothing is pending. It returns 0 only while
// the outcome is still deferred.
int MwtpJobNoteLogin(MwtpJob* job, int ended)
{
    if (!job)
        return 1;
    {
        std::lock_guard<std::mutex> g(g_jobsMutex);
        if (!g_jobs->count(job))
            return 1;  // not one of ours
    }
    return NoteLogin((JobBox*)job, ended != 0) ? 1 : 0;
}

// Moves a plain job record (for example a dialog's malloc'ed one) into a registered box. Only the
// MwtpJob part is copied, so holds and login keep their fresh values, and the body and reply
// pointers now belong to the box. If allocation fails, null is returned and the original job is
// not freed.
MwtpJob* MwtpJobAdopt(MwtpJob* job)
{
    MwtpJob* copy = MwtpJobNew();
    if (!copy)
        return nullptr;
    if (job) {
        memcpy(copy, job, sizeof *copy);
        free(job);
    }
    return copy;
}

// Jobs whose last hold has not been dropped yet.
int MwtpJobCount(void)
{
    std::lock_guard<std::mutex> g(g_jobsMutex);
    return (int)g_jobs->size();
}
