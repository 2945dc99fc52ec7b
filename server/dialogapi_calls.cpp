#include "dialogapi_calls.h"
#include "mwtp/mwtp_server.h"

#include "adsync.h"
#include "dialogapi_audio.h"
#include "dialogtable.h"
#include "dialogthread.h"
#include "eventcallback.h"
#include "fax.h"
#include "log.h"
#include "modules.h"
#include "odbc.h"
#include "pop3.h"
#include "print.h"
#include "profile.h"
#include "report.h"
#include "strutil.h"
#include "timevalue.h"
#include "vfolder.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <class T> std::atomic_ref<T> Atomic(T& word)
{
    return std::atomic_ref<T>(word);
}
template <class T> T Load(const T& word)
{
    return std::atomic_ref<T>(const_cast<T&>(word)).load();
}

void SetState(DialogRecord* rec, uint32_t state)
{
    Atomic(rec->state).store(state);
    DialogMirrorUpdate(rec);  // the console sees every state change at once
}

bool Live(const DialogConnection& c)
{
    return Load(c.handle) != -1;
}

// Refreshes an entry's state from the adapter; the state, or -1 when the adapter
// does not know the connection any more.
int32_t RefreshState(DialogConnection& c)
{
    int32_t h = Load(c.handle);
    if (h < 0 || !Audio.AudioGetState)
        return -1;
    int32_t st = Audio.AudioGetState(h);
    if (st >= 0)
        Atomic(c.state).store((uint32_t)st);
    return st;
}

// Asks the adapter for a hold or a retrieve, then waits up to `steps` wait steps for a state
// that `reached` accepts: 1 then; 0 when refused, the dialog ends or the call or its state is lost.
template <class Reached>
int RequestAndAwait(DialogRecord* rec, DialogConnection& c, uint32_t service, int steps, Reached reached)
{
    if (!Audio.AudioServiceRequest || Audio.AudioServiceRequest(Load(c.handle), service))
        return 0;
    for (int i = 0; i < steps; ++i) {
        if (!DialogWaitStep(rec))
            return 0;
        if (!Live(c))
            return 0;
        int32_t st = RefreshState(c);
        if (st < 0)
            return 0;
        if (reached(st))
            return 1;
    }
    return 0;
}

int SetupTimeout(const char* key)
{
    int s = ProfileGetInt("audio", key);
    return s < 6 ? 30 : s;
}

int TransferMethod()
{
    return Audio.AudioGetParam ? Audio.AudioGetParam(AUDIO_ADAPTER_ALL, AUDIOPARAM_TRANSFER_TYPE) : 0;
}

// The joined call runs until one side hangs up or the dialog is aborted.
void WaitJoined(DialogRecord* rec)
{
    if (rec->job)
        Atomic(rec->job->status).store(200);
    while (Live(rec->connections[0]) && Live(rec->connections[1]) && !DialogAborted(rec)) {
        DialogApiSleep(100);
        DialogStampAlive(rec);
    }
}

int AdProfile(const DialogRecord* rec)
{
    if (rec->adIndex > 0)
        return (int)rec->adIndex - 1;
    return ProfileGetInt("ad", "standard");
}

}  // namespace

const char* CallResultText(int code)
{
    switch (code) {
    case 0: return "Ohne Fehler";
    case 2: return "Verbindungsfehler";
    case 3: return "Anschluss besetzt";
    case 4: return "Nummer unbekannt";
    case 5: return "Nummer falsch";
    case 6: return "Keine Leitung frei";
    case 7: return "Teilnehmer antwortet nicht";
    default: return "Unbekannter Fehler";
    }
}

int FaxEndReasonIsError(uint32_t reason)
{
    switch (reason) {
    case 0:
    case 0x3400:
    case 0x3410:
    case 0x3480:
    case 0x3490:
    case 0x349F:
        return 0;
    default:
        return 1;
    }
}

// ---- legs ------------------------------------------------------------------------------

int ConnectFreeSlot(DialogRecord* rec, const char* calling, const char* called, int restrictId,
                    int speechType, const char* stationId)
{
    if (!rec || !called)
        return -1;
    DialogStampAlive(rec);
    SetState(rec, DIALOG_CONNECTING);
    int entry = -1;
    for (int i = 0; i < 4; ++i) {
        if (!Live(rec->connections[i])) {
            entry = i;
            break;
        }
    }
    if (entry < 0)
        return -1;
    DialogConnection& c = rec->connections[entry];
    Atomic(c.endReason).store(0);
    if (!Audio.AudioConnect)
        return -1;
    const char* from = calling && *calling ? calling : rec->sourceNumber;
    int32_t nearConnection = Load(rec->connections[0].handle);
    // The adapter may report the end of a refused call from its own thread before
    // AudioConnect has returned here. The event finds its dialog through the table
    // lock, so holding it until the handle is stored keeps that event from being
    // dropped (and the handle, soon reused by the adapter, from being kept). The
    // adapters never call back from inside AudioConnect, so this cannot deadlock.
    int locked = MUTEX_ENTER(&DialogTableLock);
    int32_t h = Audio.AudioConnect(called, from, restrictId, nearConnection, speechType,
                                   stationId);
    if (h >= 0) {
        c.speechType = (uint32_t)speechType;
        c.primary = 0;
        Atomic(c.state).store(AUDIO_STATE_SETUP);
        Atomic(c.handle).store(h);
        if (locked)
            MUTEX_LEAVE(&DialogTableLock);
        // Asked outside the lock: the adapter's state query may wait for its event thread.
        int32_t st = Audio.AudioGetState ? Audio.AudioGetState(h) : 0;
        if (Load(c.handle) == h)
            Atomic(c.state).store(st >= 0 ? (uint32_t)st : 0u);
        return entry;
    }
    if (locked)
        MUTEX_LEAVE(&DialogTableLock);
    if (h == AUDIO_ERR_RESOURCE)
        Atomic(c.endReason).store(DIALOG_REASON_NO_LINE);
    else if (h == AUDIO_ERR_PARAM)
        Atomic(c.endReason).store(DIALOG_REASON_BAD_NUMBER);
    return -1;
}

int WaitConnected(DialogRecord* rec, int entry, int seconds)
{
    if (!rec || entry < 0 || entry > 3)
        return entry < 0 ? entry : -1;
    SetState(rec, DIALOG_WAITING);
    bool ringingEnough = seconds < 0;
    int limitMs = (seconds < 0 ? -seconds : seconds);
    if (limitMs < 5)
        limitMs = 5;
    limitMs *= 1000;
    DialogConnection& c = rec->connections[entry];
    uint32_t previous = Load(c.state);
    int elapsed = 0;
    for (;;) {
        if (!DialogWaitStep(rec))
            return -1;
        elapsed += 100;
        if (!Live(c))
            return -1;
        RefreshState(c);
        uint32_t st = Load(c.state);
        if (st == 0) {
            // The adapter shows the call idle just before it reports the end with its
            // reason; wait for that report so the caller can read why the call failed.
            for (int i = 0; i < 200 && Live(c); ++i)
                usleep(5000);
            return -1;
        }
        if ((st & AUDIO_STATE_CONNECTED) || (ringingEnough && (st & AUDIO_STATE_RINGING)))
            return entry;
        // Counting starts again once the far end is reached (set-up is over).
        if ((previous & AUDIO_STATE_SETUP) && !(st & AUDIO_STATE_SETUP))
            elapsed = 0;
        previous = st;
        if (elapsed >= limitMs) {
            HangupCall(rec);
            Atomic(c.endReason).store(DIALOG_REASON_NO_ANSWER);
            return -1;
        }
        if (entry != 0 && !Live(rec->connections[0])) {
            HangupCall(rec);
            return -1;
        }
    }
}

int CallNumberTimeout(DialogRecord* rec, const char* calling, const char* called, int restrictId,
                      int seconds)
{
    int e = ConnectFreeSlot(rec, calling, called, restrictId, SPEECH_VOICE, nullptr);
    if (e < 0)
        return 0;
    return WaitConnected(rec, e, seconds) >= 0 ? 1 : 0;
}

int CallNumber(DialogRecord* rec, const char* calling, const char* called, int restrictId)
{
    return CallNumberTimeout(rec, calling, called, restrictId, SetupTimeout("conn_setup_timeout"));
}

int HangupCall(DialogRecord* rec)
{
    if (!rec)
        return 1;
    DialogStampAlive(rec);
    SetState(rec, DIALOG_HANGING_UP);
    int entry = -1;
    for (int i = 3; i >= 0; --i) {
        if (Live(rec->connections[i]) && !rec->connections[i].primary) {
            entry = i;
            break;
        }
    }
    if (entry < 0)
        return 1;
    DialogConnection& c = rec->connections[entry];
    int32_t h = Load(c.handle);
    if (Audio.AudioHangup)
        Audio.AudioHangup(h);
    // The hang-up event frees the entry.
    for (int i = 0; i < 300 && Load(c.handle) == h; ++i)
        if (!DialogWaitStep(rec))
            return 1;
    return 1;
}

int HoldCall(DialogRecord* rec)
{
    if (!rec)
        return 0;
    DialogStampAlive(rec);
    DialogConnection& c = rec->connections[0];
    if (!Live(c))
        return 0;
    int32_t st = RefreshState(c);
    if (st >= 0 && (st & AUDIO_STATE_HELD))
        return 1;
    return RequestAndAwait(rec, c, AUDIO_SERVICE_HOLD, 30,
                           [](int32_t s) { return (s & AUDIO_STATE_HELD) != 0; });
}

int RetrieveCall(DialogRecord* rec)
{
    if (!rec)
        return 0;
    DialogStampAlive(rec);
    SetState(rec, DIALOG_RETRIEVING);
    DialogConnection& c = rec->connections[0];
    if (!Live(c))
        return 0;
    int32_t st = RefreshState(c);
    if (st < 0 || !(st & AUDIO_STATE_HELD))
        return st < 0 ? 0 : 1;
    return RequestAndAwait(rec, c, AUDIO_SERVICE_RETRIEVE, 50, [](int32_t s) {
        return (s & AUDIO_STATE_CONNECTED) && !(s & AUDIO_STATE_HELD);
    });
}

int TransferCall(DialogRecord* rec)
{
    if (!rec)
        return 0;
    DialogStampAlive(rec);
    SetState(rec, DIALOG_TRANSFERRING);
    if (DialogConnectionCount(rec) == 0)
        return 0;
    int method = TransferMethod();
    bool joinInAdapter = method == AUDIO_TRANSFER_LINE || method == AUDIO_TRANSFER_LOOPBACK;
    if (!joinInAdapter && !HoldCall(rec))
        return 0;
    int32_t h0 = Load(rec->connections[0].handle);
    int32_t h1 = Load(rec->connections[1].handle);
    int32_t r = Audio.AudioCallTransfer ? Audio.AudioCallTransfer(h0, h1, method) : AUDIO_ERR_NOT_ACTIVE;
    if (r == 0) {
        if (joinInAdapter)
            return 1;
        // The network joins the two and clears our second leg.
        for (int i = 0; i < 50; ++i) {
            if (!DialogWaitStep(rec))
                return 0;
            if (!Live(rec->connections[1]))
                return 1;
        }
    }
    HangupCall(rec);
    RetrieveCall(rec);
    return 0;
}

int ConnectCallTimeout(DialogRecord* rec, const char* called, int restrictId, int seconds)
{
    if (!rec || !called)
        return 0;
    DialogConnection& c0 = rec->connections[0];
    int32_t h0 = Load(c0.handle);
    if (h0 != -1 &&
        DialogRedirect(h0, called, rec->remoteNumber, rec->localNumber, (int)c0.speechType))
        return 1;
    if (h0 != -1 && ConnectionKind(h0) == 3) {
        if (Audio.AudioCallTransfer)
            Audio.AudioCallTransfer(h0, -1, 0);
        return 1;
    }
    Atomic(rec->connections[1].endReason).store(0);
    int method = TransferMethod();
    if (method == AUDIO_TRANSFER_LOOPBACK || method == AUDIO_TRANSFER_LINE) {
        int e = ConnectFreeSlot(rec, nullptr, called, restrictId, SPEECH_VOICE, nullptr);
        if (e < 0) {
            RetrieveCall(rec);
            return 0;
        }
        if (method == AUDIO_TRANSFER_LOOPBACK) {
            // The adapter relays from the start, so the caller hears the ringing.
            if (!TransferCall(rec)) {
                HangupCall(rec);
                RetrieveCall(rec);
                return 0;
            }
            if (WaitConnected(rec, e, seconds) < 0) {
                RetrieveCall(rec);
                return 0;
            }
        } else {
            if (WaitConnected(rec, e, seconds) < 0) {
                RetrieveCall(rec);
                return 0;
            }
            if (!TransferCall(rec)) {
                HangupCall(rec);
                RetrieveCall(rec);
                return 0;
            }
        }
        WaitJoined(rec);
        return 1;
    }
    if (!HoldCall(rec)) {
        Atomic(rec->connections[1].endReason).store(DIALOG_REASON_NOT_HELD);
        return 0;
    }
    int e = ConnectFreeSlot(rec, nullptr, called, restrictId, SPEECH_VOICE, nullptr);
    if (e < 0 || WaitConnected(rec, e, seconds) < 0) {
        RetrieveCall(rec);
        return 0;
    }
    if (TransferCall(rec))
        return 1;
    HangupCall(rec);
    RetrieveCall(rec);
    return 0;
}

int ConnectCall(DialogRecord* rec, const char* called, int restrictId)
{
    return ConnectCallTimeout(rec, called, restrictId, SetupTimeout("conn_setup_timeout"));
}

// ---- redirect to an internal rule ---------------------------------------------------------------

int DialogRedirect(int32_t connection, const char* called, const char* remote, const char* local,
                   int speechType)
{
    int entry = 0;
    int oldSlot = DialogSlotFind(connection, &entry);
    if (oldSlot < 0)
        return 0;
    DialogRecord* old = DialogRecordAt(oldSlot);
    if (!old || !old->connections[entry].primary)
        return 0;
    // By pointer, as the ring passes it: the rule may take a voice caller as fax.
    // A deflection rule answers DIALOG_MATCH_REDIRECT, which has no dialog to move
    // the caller to, so the caller stays here.
    int kind = speechType;
    int slot = DialogRulesMatch(connection, called, remote, local, speechType, &kind,
                                DIALOG_MATCH_NEED_PATTERN | DIALOG_MATCH_NO_SECONDLINE, TimeNow(),
                                nullptr);
    if (slot < 0)
        return 0;
    DialogRecord* rec = DialogRecordAt(slot);
    if (!rec)
        return 0;
    int newEntry = 0;
    for (int i = 0; i < 4; ++i)
        if (Load(rec->connections[i].handle) == connection)
            newEntry = i;
    uint32_t oldState = Load(old->connections[entry].state);
    Atomic(old->connections[entry].handle).store(-1);
    if (!DialogThreadStart(slot)) {
        // The new slot must not hang up a line that stays with the old dialog.
        Atomic(rec->connections[newEntry].handle).store(-1);
        DialogSlotRelease(rec);
        Atomic(old->connections[entry].handle).store(connection);
        return 0;
    }
    Atomic(rec->connections[newEntry].state).store(oldState);
    if (!(Load(rec->flags) & DLGF_SECONDLINE) && Audio.AudioServiceRequest)
        Audio.AudioServiceRequest(connection, AUDIO_SERVICE_RELEASE);
    if (Audio.AudioSendFile)
        Audio.AudioSendFile(connection, nullptr, 0);
    if (old->thread)
        Atomic(old->abort).store(1);
    else
        DialogSlotRelease(old);
    DialogCountIncomingStarted();
    LogPrintf("redirected dialog %s to dialog %s", old->name, rec->name);
    return 1;
}

// ---- recording ------------------------------------------------------------------------------------

int RecordClose(DialogRecord* rec)
{
    if (!rec)
        return 0;
    DialogResourceLock(rec);
    FILE* f = rec->recordFile;
    rec->recordFile = nullptr;
    DialogResourceUnlock(rec);
    return f ? fclose(f) : 0;
}

// Opens a recording for appending or anew. The path may lie in a folder that others
// can write to: a symlink put at the name is not followed, and only a plain file of one
// name is appended to (a hard link to another file, a FIFO or a device is refused).
// A recording anew is a new file, never an old one cut to nothing: a file system that
// flushes a truncated file when it is closed (ext4) would do so on the hang-up.
static FILE* OpenRecording(const char* path, int append)
{
    int fd = -1;
    if (append) {
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    } else {
        int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        fd = open(path, flags, 0666);
        // An old recording of that name is replaced; anything else at the name (a
        // symlink, a hard link, a FIFO) is refused as on appending.
        struct stat old;
        if (fd < 0 && errno == EEXIST && lstat(path, &old) == 0 && S_ISREG(old.st_mode) &&
            old.st_nlink == 1 && unlink(path) == 0)
            fd = open(path, flags, 0666);
    }
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        fcntl(fd, F_SETFL, append ? O_APPEND : 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, append ? "ab" : "wb");
    if (!f)
        close(fd);
    return f;
}

int RecordOpen(DialogRecord* rec, const char* file, int append)
{
    if (!rec || !file)
        return 0;
    DialogStampAlive(rec);
    RecordClose(rec);
    char mapped[4096];
    const char* path = VirtualPathMap(mapped, sizeof mapped, file);
    if (!path) {
        // A virtual name that could not be mapped (folder not set, or ".." climbing
        // out of it) must not be taken as a real path.
        for (const VirtualFolder& row : VirtualFolderTable) {
            if (strncasecmp(file, row.prefix, strlen(row.prefix)) == 0) {
                LogPrintf("dialog %s: error opening file", rec->name);
                return 0;
            }
        }
        path = file;
    }
    FILE* f = OpenRecording(path, append);
    if (!f) {
        LogPrintf("dialog %s: error opening file", rec->name);
        return 0;
    }
    DialogResourceLock(rec);
    snprintf(rec->recordPath, sizeof rec->recordPath, "%s", path);
    rec->recordFile = f;
    DialogResourceUnlock(rec);
    return 1;
}

// ---- database ---------------------------------------------------------------------------------------

int DbQuery(DialogRecord* rec, const char* sql, const char* const* params, int count)
{
    if (!rec)
        return -1;
    DialogStampAlive(rec);
    if (rec->odbc < 0)
        return -1;
    return OdbcQuery(rec->odbc, sql, params, count);
}

int DbExec(DialogRecord* rec, const char* sql, const char* const* params, int count)
{
    if (!rec)
        return 0;
    DialogStampAlive(rec);
    if (rec->odbc < 0)
        return 0;
    return OdbcExec(rec->odbc, sql, params, count);
}

// ---- directory ------------------------------------------------------------------------------------------

int DialogAdGetAttribute(DialogRecord* rec, const char* sid, const char* attribute, char* buf,
                         int size)
{
    if (!rec)
        return 0;
    return AdGetAttribute(AdProfile(rec), sid, attribute, buf, size);
}

int DialogAdSearch(DialogRecord* rec, struct AdSearchResult* results, int maximum,
                   const char* attribute, const char* value)
{
    if (!rec)
        return 0;
    return AdSearch(AdProfile(rec), results, maximum, attribute, value);
}

int DialogAdStatus(DialogRecord* rec)
{
    if (!rec)
        return -1;
    return AdGetUserCount(AdProfile(rec));
}

// ---- fax ------------------------------------------------------------------------------------------------------

int SendFax(DialogRecord* rec, const char* number, int restrictId, MwtpJob* job)
{
    if (!rec || !number || !job)
        return 0;
    DialogStampAlive(rec);
    int timeout = SetupTimeout("fax_setup_timeout");
    snprintf(rec->stationId, sizeof rec->stationId, "%.127s", job->from);
    int e = ConnectFreeSlot(rec, job->clip, number, restrictId, SPEECH_FAX, rec->stationId);
    if (e < 0 || WaitConnected(rec, e, timeout) < 0)
        return 0;
    DialogConnection& c = rec->connections[e];
    int32_t h = Load(c.handle);
    Atomic(job->status).store(103);

    const uint8_t* data = (const uint8_t*)job->body;
    size_t length = data ? job->bodyLength : 0;
    uint8_t* converted = nullptr;
    if (data && length >= 4 && FaxDataKind(data) == FAXKIND_TIFF) {
        size_t sffLength = 0;
        int pages = 0;
        converted = TiffDataToSff(data, length, &sffLength, &pages);
        if (!converted) {
            LogPrintf("dialog %s: error: fax document can't be converted", rec->name);
            HangupCall(rec);
            return 0;
        }
        data = converted;
        length = sffLength;
    }
    struct Free {
        uint8_t* p;
        ~Free() { free(p); }
    } freeConverted{converted};

    int32_t block = Audio.AudioGetParam ? Audio.AudioGetParam(h, AUDIOPARAM_BLOCKSIZE) : 0;
    if (block < 1 || block > AUDIO_SENDDATA_MAX)
        block = AUDIO_SENDDATA_MAX;
    SetState(rec, DIALOG_FAX_DATA);
    size_t sent = 0;
    uint32_t start = DialogApiTick();
    while (sent < length) {
        int32_t n = (int32_t)((length - sent) < (size_t)block ? (length - sent) : (size_t)block);
        int32_t r = Audio.AudioSendData ? Audio.AudioSendData(h, data + sent, n, 3) : AUDIO_ERR_NOT_ACTIVE;
        if (r == 0)
            sent += (size_t)n;
        else
            DialogApiSleep(10);
        Atomic(job->progress).fetch_add(1);
        DialogStampAlive(rec);
        if (DialogAborted(rec)) {
            DialogEnd(rec);
            return 0;
        }
        if (!Live(c))
            return 0;
        if (sent == 0 && DialogApiTick() - start >= 60000u)
            return 0;
    }

    SetState(rec, DIALOG_FAX_DONE);
    Atomic(job->progress).fetch_add(1);
    bool hungUp = false;
    uint32_t doneAt = DialogApiTick();
    for (;;) {
        if (!DialogWaitStep(rec))
            return 0;
        Atomic(job->progress).fetch_add(1);
        DialogStampAlive(rec);
        if (!Live(c)) {
            uint32_t reason = Load(c.endReason);
            bool ok = (reason == 0x3314 && ProfileGetBool("audio", "ignore3314")) ||
                      reason == 0x34E4 || !FaxEndReasonIsError(reason);
            if (!ok)
                return 0;
            HangupCall(rec);
            return 1;
        }
        if (!hungUp && Audio.AudioGetParam && Audio.AudioGetParam(h, AUDIOPARAM_SEND_PENDING) == 0) {
            Audio.AudioHangup(h);
            hungUp = true;
        }
        if (DialogApiTick() - doneAt >= 600000u)
            return 0;
    }
}

void DialogApiCallsRegister(DialogApiTable* t)
{
    if (!t)
        return;
    t->CallResultText = CallResultText;
    t->DbQuery = DbQuery;
    t->DbExec = DbExec;
    t->RecordOpen = RecordOpen;
    t->RecordClose = RecordClose;
    t->CallNumber = CallNumber;
    t->CallNumberTimeout = CallNumberTimeout;
    t->ConnectCall = ConnectCall;
    t->ConnectCallTimeout = ConnectCallTimeout;
    t->TransferCall = TransferCall;
    t->HangupCall = HangupCall;
    t->HoldCall = HoldCall;
    t->RetrieveCall = RetrieveCall;
    t->FaxReportPdf = FaxReportPdf;
    t->FaxPrint = FaxPrint;
    t->SendFax = SendFax;
    t->DialogAdGetAttribute = DialogAdGetAttribute;
    t->DialogAdSearch = DialogAdSearch;
    t->DialogAdStatus = DialogAdStatus;
    if (!t->MwtpInternalRequest)
        t->MwtpInternalRequest = MwtpInternalRequest;
    if (!t->Pop3Fetch)
        t->Pop3Fetch = Pop3Fetch;
    if (!t->Pop3MailPath)
        t->Pop3MailPath = Pop3MailPath;
}
