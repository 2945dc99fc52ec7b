/*
 * Routes the audio adapter's events to dialog slots. A ring on a connection that no slot holds is
 * matched against the dialog rules. A matching rule takes its resources (recognition handle, fax
 * slot, own ODBC connection, second line), fills a free slot and asks the plug-in's start request.
 * Events on a connection a slot already holds update that record: keys go into the DTMF ring,
 * received audio goes to the recognizer, fax or record file, and hang-up and call-start events end
 * the dialog or start its thread. Rule matching runs under the dialog-table lock and the data fed
 * from the callback under a per-slot recursive lock; every change a dialog waits for (prompt end,
 * keys, abort) is followed by DialogWake.
 */
#include "eventcallback.h"

#include "audioformat.h"
#include "dialogmodule.h"
#include "dialogrules.h"
#include "dialogtable.h"
#include "dialogthread.h"
#include "dialogwake.h"
#include "fax.h"
#include "files.h"
#include "log.h"
#include "modules.h"
#include "mwtp/mwtpjob.h"
#include "odbc.h"
#include "strutil.h"
#include "trackedlock.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

// One lock per slot for the resources fed from the callback (see the header).
static std::recursive_mutex g_resourceLocks[DIALOG_SLOTS];

// A record outside the table gives a negative slot and takes no lock; DialogResourceUnlock skips
// the same records, so the two calls pair up. The mutex is recursive, so one thread may nest the
// lock.
void DialogResourceLock(const DialogRecord* rec)
{
    int slot = DialogSlotIndex(rec);
    if (slot >= 0)
        g_resourceLocks[slot].lock();
}

void DialogResourceUnlock(const DialogRecord* rec)
{
    int slot = DialogSlotIndex(rec);
    if (slot >= 0)
        g_resourceLocks[slot].unlock();
}

// Wraps a plain field in std::atomic_ref, so fields shared with dialog threads are read and
// written atomically without changing the record's layout.
template <class T> static std::atomic_ref<T> Atomic(T& word)
{
    return std::atomic_ref<T>(word);
}

// The mail-to-fax and MWTP code own the real sanitiser; this one stands in while
// neither is linked into the server.
extern "C" __attribute__((weak)) void MwtpSanitizeJob(MwtpJob* job)
{
    if (!job)
        return;
    // The fields and sizes arrays must list the same members in the same order: each index pairs a
    // field with its own buffer size.
    char* fields[] = {job->contentType, job->from,    job->to,       job->user,    job->pass,
                      job->email,       job->userAgent, job->userId, job->fromName, job->toName,
                      job->jobGuid,     job->tsid,    job->account,  job->domain,  job->sid};
    size_t sizes[] = {sizeof job->contentType, sizeof job->from,    sizeof job->to,
                      sizeof job->user,        sizeof job->pass,    sizeof job->email,
                      sizeof job->userAgent,   sizeof job->userId,  sizeof job->fromName,
                      sizeof job->toName,      sizeof job->jobGuid, sizeof job->tsid,
                      sizeof job->account,     sizeof job->domain,  sizeof job->sid};
    // Each field is scanned up to its buffer size or its terminator, whichever comes first, so an
    // unterminated field is not read past its end; every single quote becomes a backquote.
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
        for (size_t k = 0; k < sizes[i] && fields[i][k]; ++k)
            if (fields[i][k] == '\'')
                fields[i][k] = '`';
}

// Ring with one cell always left empty: it is full when write + 1 equals read, so it holds at most
// DIALOG_DTMF_RING - 1 keys. With a ring of 8, write 7 and read 0 is full and the key is dropped
// (0). The alive stamp is renewed even for a dropped key.
int PutDtmf(DialogRecord* rec, int key)
{
    if (!rec)
        return 0;
    uint32_t w = Atomic(rec->dtmfWrite).load() % DIALOG_DTMF_RING;
    uint32_t r = Atomic(rec->dtmfRead).load() % DIALOG_DTMF_RING;
    Atomic(rec->alive).store(TimeNow());
    if ((w + 1) % DIALOG_DTMF_RING == r)
        return 0;
    // The key is stored before the write index moves on, so a reader that sees the new index finds
    // the key in place.
    rec->dtmf[w] = (char)key;
    Atomic(rec->dtmfWrite).store((w + 1) % DIALOG_DTMF_RING);
    return 1;
}

static const char* Shown(const char* number)
{
    return number && *number ? number : "<unknown>";
}

static const char* Text(const char* s)
{
    return s ? s : "";
}

// Without module parts this gives a static set with nothing present and odbcDefault -1, so callers
// never test for null.
static const DialogModuleParts* Parts()
{
    static const DialogModuleParts none = {0, 0, 0, 0, 0, -1};
    const DialogModuleParts* p = DialogModuleGetParts();
    return p ? p : &none;
}

// ---- rule matching ------------------------------------------------------------

// What one rule has taken so far, so that a failure gives back exactly that.
struct Taken {
    // Each field is -1 while nothing of that kind has been taken.
    int recognition = -1;
    int faxSlot = -1;
    int ownOdbc = -1;
    int32_t lineConnection = -1;  // a second channel reserved for this connection
};

// Releases only what was taken, then resets every field to -1, so a second call releases nothing.
static void GiveBack(Taken& t)
{
    if (t.recognition >= 0 && Recog.RecCloseHandle)
        Recog.RecCloseHandle(t.recognition);
    if (t.faxSlot >= 0)
        FaxFree(t.faxSlot);
    if (t.ownOdbc >= 0)
        OdbcRelease(t.ownOdbc);
    if (t.lineConnection >= 0 && Audio.AudioServiceRequest)
        Audio.AudioServiceRequest(t.lineConnection, AUDIO_SERVICE_RELEASE);
    t = Taken();
}

// A start request the plug-in did not accept: the slot is cleared and what the rule took
// goes back. The match result, or DIALOG_MATCH_NONE when later rules may still try.
static int NotAccepted(DialogRecord* rec, Taken& t, int answer)
{
    // The slot is cleared before the resources go back; t still holds the handles FillRecord
    // copied into the record.
    DialogSlotClear(rec);
    DialogMirrorUpdate(rec);
    GiveBack(t);
    if (answer == DIALOG_REQUEST_REFUSE)
        return DIALOG_MATCH_DENIED;
    if (answer == DIALOG_REQUEST_PASS)
        return DIALOG_MATCH_NONE;
    // Any other answer ends the search for this call without trying later rules.
    return DIALOG_MATCH_IGNORED;
}

// The DLGF_ODBC test; 0 skips the rule (logged).
static int OdbcAvailable(const DialogRule* rule, uint32_t flags, Taken& t)
{
    // A rule with its own DSN opens a connection kept in t.ownOdbc (released by GiveBack if the
    // rule fails later); a rule without one needs the module's default connection.
    if (!(flags & DLGF_ODBC))
        return 1;
    if (rule->dsn[0]) {
        int c = OdbcConnect(rule->dsn, rule->dsnuser, rule->dsnpass);
        if (c < 0) {
            LogPrintf("dialog error: %s: can't open DSN %s", rule->name, rule->dsn);
            return 0;
        }
        t.ownOdbc = c;
        return 1;
    }
    if (Parts()->odbcDefault < 0) {
        LogPrintf("dialog error: %s: ODBC not available", rule->name);
        return 0;
    }
    return 1;
}

// First free slot probing upwards from the connection's home slot; -1 none.
static int FreeSlotFrom(int32_t connection)
{
    // The handle is cast to unsigned, so a negative handle still gives a valid home slot. With 256
    // slots, connection 300 starts at slot 44 and wraps to slot 0 after slot 255.
    int home = (int)((uint32_t)connection % DIALOG_SLOTS);
    for (int i = 0; i < DIALOG_SLOTS; ++i) {
        int s = (home + i) % DIALOG_SLOTS;
        DialogRecord* r = DialogRecordAt(s);
        // A state of 0 marks a free slot.
        if (r && Atomic(r->state).load() == 0)
            return s;
    }
    return -1;
}

// Minutes of the day. If start < end the window is [start, end) on one day; otherwise it spans
// midnight, e.g. start 1320 and end 360 match 1400 and 100 but not 700. Equal start and end match
// every minute.
static int WindowContains(const DialogRule* r, int m)
{
    if (r->startTime < r->endTime)
        return r->startTime <= m && m < r->endTime;
    return m >= r->startTime || m < r->endTime;
}

// Fills a prepared slot from the rule; the handles go to the record.
static void FillRecord(DialogRecord* rec, const DialogRule* rule, uint32_t flags, Taken& t,
                       const char* path)
{
    // t keeps its values after this, so NotAccepted can still give the handles back once the slot
    // is cleared.
    DialogSlotPrepare(rec);
    rec->recognition = t.recognition;
    rec->faxSlot = t.faxSlot;
    // The last argument is 1 for the rule's own ODBC connection and 0 for the module's default
    // one.
    if (t.ownOdbc >= 0)
        DialogSlotSetOdbc(rec, t.ownOdbc, 1);
    else
        DialogSlotSetOdbc(rec, Parts()->odbcDefault, 0);
    rec->adIndex = rule->adindex;
    rec->flags = flags;
    // The rule is shared, so its first-run flag is cleared with an atomic and rather than by
    // rewriting the flags.
    Atomic(const_cast<DialogRule*>(rule)->flags).fetch_and(~DLGF_FIRSTRUN);
    // -1 keeps ReceivedData from measuring silence until the dialog sets a value of 0 or more.
    Atomic(rec->SilenceMs).store(-1);
    StrCopy(rec->path, Text(path), sizeof rec->path);
    StrCopy(rec->name, rule->name, sizeof rec->name);
    StrCopy(rec->resource, rule->resource, sizeof rec->resource);
}

// Scoped hold on the dialog table; held is 0 when MUTEX_ENTER failed, and then the destructor does
// not leave.
struct TableLock {
    int held;
    TableLock() : held(MUTEX_ENTER(&DialogTableLock)) {}
    ~TableLock()
    {
        if (held)
            MUTEX_LEAVE(&DialogTableLock);
    }
};

// Whether the last DialogRulesMatch on this thread found a rule for the call's number,
// day, time and kind: tells an operator apart "nothing serves this number" from "a rule
// serves it, but its resources or its plug-in turned the call away".
static thread_local bool t_ruleFound;

// Returns the slot index (0 or more) of the accepted dialog or a negative DIALOG_MATCH_* code.
// Rules are tried in table order and the first accepted one wins. A non-null kindTaken marks the
// ring path: only there may a voice call go to a fax rule and may a rule redirect.
int DialogRulesMatch(int32_t connection, const char* called, const char* calling,
                     const char* redirecting, int kind, int* kindTaken, int matchFlags,
                     TimeValue offerTime, char* redirectTarget)
{
    // Reset on every call, so Ring reads only the outcome of this call's match.
    t_ruleFound = false;
    if (kind == 0)
        return DIALOG_MATCH_NONE;
    called = Text(called);
    TableLock lock;
    if (!lock.held)
        return DIALOG_MATCH_NONE;  // the lock's time-out already raised the restart request
    DialogCountersCount();
    // A full table is reported before any rule is scanned.
    if (DialogAllocatedCount() >= DIALOG_SLOTS) {
        LogPrintf("dialog error: no free dialog resources");
        return DIALOG_MATCH_NO_SLOT;
    }
    const DialogModuleParts* parts = Parts();
    TimeValue now = TimeNow();
    // Minute and weekday are taken once, so every rule is judged at the same instant.
    int minute = TimeSecondsOfDay(now) / 60;
    int weekday = TimeWeekday(now);
    int byPointer = kindTaken != nullptr;

    int count = DialogRuleCount();
    for (int i = 0; i < count; ++i) {
        DialogRule* rule = DialogRuleGet(i);
        if (!rule)
            break;
        // A snapshot of the flags; rules that are inactive, not for incoming calls or missing
        // their plug-in are skipped.
        uint32_t flags = Atomic(rule->flags).load();
        if ((flags & (DLGF_ACTIVE | DLGF_INCOMING)) != (DLGF_ACTIVE | DLGF_INCOMING) ||
            (flags & DLGF_MISSING))
            continue;

        char local[128] = "";
        const char* path = nullptr;
        // A by-name rule matches when the called string equals its plug-in's file name, ignoring
        // case; its second-line flag is cleared on the rule for good.
        if (flags & DLGF_BYNAME) {
            path = DialogModulePath(rule->name);
            if (!path || strcasecmp(called, PathFileName(path)) != 0)
                continue;
            Atomic(rule->flags).fetch_and(~DLGF_SECONDLINE);
            flags &= ~DLGF_SECONDLINE;
        } else {
            char pattern[128], rewrite[128];
            // With a pattern, the called number must match it and is rewritten into local. Without
            // one, the rewrite part is the local number, and under DIALOG_MATCH_NEED_PATTERN such
            // a rule only takes calls that carry no called number.
            DialogRuleSplitTarget(rule->target, pattern, rewrite);
            if (pattern[0]) {
                if (!called[0] || !WildcardMatch(called, pattern))
                    continue;
                StrCopy(local, called, sizeof local);
                WildcardRewrite(local, sizeof local, pattern, rewrite);
            } else {
                if ((matchFlags & DIALOG_MATCH_NEED_PATTERN) && called[0])
                    continue;
                StrCopy(local, rewrite, sizeof local);
            }
        }
        // Bit n of the mask allows weekday n.
        if (!(rule->weekDayMask & (1u << weekday)))
            continue;
        if (!WindowContains(rule, minute))
            continue;

        // taken is the kind the dialog gets: on the ring path a voice call may be taken as fax by
        // a fax rule; off it, a voice call needs DLGF_SPEECH.
        int taken = kind;
        if (kind == SPEECH_VOICE) {
            if (byPointer) {
                if (!(flags & (DLGF_SPEECH | DLGF_FAXCALL)))
                    continue;
                if (flags & DLGF_FAXCALL)
                    taken = SPEECH_FAX;
            } else if (!(flags & DLGF_SPEECH)) {
                continue;
            }
        } else if ((kind == SPEECH_DATA && !(flags & DLGF_DATA)) ||
                   (kind == SPEECH_FAX && !(flags & DLGF_FAXCALL)) ||
                   (kind == SPEECH_NETJOB && !(flags & DLGF_BYNAME))) {
            continue;
        }

        // From here on the rule serves the call, so t_ruleFound stays true even when a resource
        // check below skips the rule.
        t_ruleFound = true;
        // A delay holds the call for this rule; later rules must not snatch it meanwhile.
        if (rule->delay && offerTime && now < offerTime + rule->delay)
            return DIALOG_MATCH_DELAYED;

        if ((flags & DLGF_TTS) && !parts->tts) {
            LogPrintf("dialog error: %s: TTS not available", rule->name);
            continue;
        }
        if ((flags & DLGF_RECOG) && !parts->recognition) {
            LogPrintf("dialog error: %s: recognition not available", rule->name);
            continue;
        }
        if (taken == SPEECH_FAX && (flags & DLGF_FAX) && !parts->fax) {
            LogPrintf("dialog error: %s: fax not available", rule->name);
            continue;
        }
        // From here each failure gives back what t took so far and tries the next rule.
        Taken t;
        if (!OdbcAvailable(rule, flags, t))
            continue;
        if (flags & DLGF_RECOG) {
            t.recognition = Recog.RecGetHandle ? Recog.RecGetHandle() : -1;
            if (t.recognition < 0) {
                t.recognition = -1;
                LogPrintf("dialog error: %s: no free recognition handle", rule->name);
                GiveBack(t);
                continue;
            }
        }
        if (taken == SPEECH_FAX && (flags & DLGF_FAX)) {
            t.faxSlot = FaxAlloc();
            if (t.faxSlot < 0) {
                t.faxSlot = -1;
                LogPrintf("dialog error: %s: no free fax handle", rule->name);
                GiveBack(t);
                continue;
            }
        }
        // The second line is reserved from the audio service unless the caller passed
        // DIALOG_MATCH_NO_SECONDLINE; no service counts as denied.
        if ((flags & DLGF_SECONDLINE) && !(matchFlags & DIALOG_MATCH_NO_SECONDLINE)) {
            int rc = Audio.AudioServiceRequest
                         ? Audio.AudioServiceRequest(connection, AUDIO_SERVICE_RESERVE)
                         : AUDIO_ERR_NOT_ACTIVE;
            if (rc != 0) {
                LogPrintf("dialog error: %s: additional line denied", rule->name);
                GiveBack(t);
                continue;
            }
            t.lineConnection = connection;
        }
        // A redirect happens only on the ring path: the resources go back, no slot is used and the
        // rule's source goes into the caller's 128-byte target.
        if ((flags & DLGF_REDIRECT) && byPointer && rule->source[0]) {
            GiveBack(t);
            if (redirectTarget)
                StrCopy(redirectTarget, rule->source, 128);
            *kindTaken = DIALOG_KIND_REDIRECT;
            return DIALOG_MATCH_REDIRECT;
        }
        int slot = FreeSlotFrom(connection);
        if (slot < 0) {
            GiveBack(t);
            continue;
        }
        if (!path)
            path = DialogModulePath(rule->name);
        DialogRecord* rec = DialogRecordAt(slot);
        FillRecord(rec, rule, flags, t, path);
        // A network job lands in connection entry 3, any other call in entry 0.
        DialogConnection* entry = &rec->connections[kind == SPEECH_NETJOB ? 3 : 0];
        entry->handle = connection;
        entry->speechType = (uint32_t)taken;
        entry->primary = 1;
        rec->incoming = 1;
        // The local number is the rewritten number when there is one, else the called number.
        StrCopy(rec->localNumber, local[0] ? local : called, sizeof rec->localNumber);
        StrCopy(rec->remoteNumber, Text(calling), sizeof rec->remoteNumber);
        StrCopy(rec->redirectingNumber, Text(redirecting), sizeof rec->redirectingNumber);
        StrCopy(rec->sourceNumber, rule->source, sizeof rec->sourceNumber);
        DialogMirrorUpdate(rec);

        // Accept returns the slot. Callback keeps the slot with callbackPending set and incoming
        // cleared; its thread starts when the caller hangs up (HangupEvent).
        int answer = DialogStartRequest(rec);
        if (answer == DIALOG_REQUEST_ACCEPT || answer == DIALOG_REQUEST_CALLBACK) {
            if (byPointer)
                *kindTaken = taken;
            if (answer == DIALOG_REQUEST_ACCEPT) {
                DialogMirrorUpdate(rec);
                return slot;
            }
            rec->callbackPending = 1;
            rec->incoming = 0;
            DialogMirrorUpdate(rec);
            return DIALOG_MATCH_CALLBACK;
        }
        // A pass answer goes on to later rules; refuse or any other answer ends the search.
        int result = NotAccepted(rec, t, answer);
        if (result != DIALOG_MATCH_NONE)
            return result;
    }
    return DIALOG_MATCH_NONE;
}

// Network requests match only DLGF_REQUEST rules by plug-in file name, with no weekday, time,
// delay, recognition or fax checks; the job goes into entry 0. Unlike DialogRulesMatch, a callback
// answer also returns the slot.
int DialogNetworkRequest(int32_t connection, const char* target, const char* sender)
{
    target = Text(target);
    TableLock lock;
    if (!lock.held)
        return DIALOG_MATCH_NONE;
    int count = DialogRuleCount();
    for (int i = 0; i < count; ++i) {
        DialogRule* rule = DialogRuleGet(i);
        if (!rule)
            break;
        uint32_t flags = Atomic(rule->flags).load();
        if (!(flags & DLGF_REQUEST) || !(flags & DLGF_ACTIVE) || (flags & DLGF_MISSING))
            continue;
        const char* path = DialogModulePath(rule->name);
        if (!path || strcasecmp(target, PathFileName(path)) != 0)
            continue;
        Taken t;
        if (!OdbcAvailable(rule, flags, t))
            continue;
        int slot = FreeSlotFrom(connection);
        if (slot < 0) {
            GiveBack(t);
            continue;
        }
        DialogRecord* rec = DialogRecordAt(slot);
        FillRecord(rec, rule, flags, t, path);
        rec->connections[0].handle = connection;
        rec->connections[0].speechType = SPEECH_NETJOB;
        rec->connections[0].primary = 1;
        rec->incoming = 1;
        StrCopy(rec->localNumber, target, sizeof rec->localNumber);
        StrCopy(rec->remoteNumber, Text(sender), sizeof rec->remoteNumber);
        DialogMirrorUpdate(rec);

        int answer = DialogStartRequest(rec);
        if (answer == DIALOG_REQUEST_ACCEPT || answer == DIALOG_REQUEST_CALLBACK) {
            if (answer == DIALOG_REQUEST_CALLBACK) {
                rec->callbackPending = 1;
                rec->incoming = 0;
            }
            DialogMirrorUpdate(rec);
            return slot;
        }
        int result = NotAccepted(rec, t, answer);
        if (result != DIALOG_MATCH_NONE)
            return result;
    }
    return DIALOG_MATCH_NONE;
}

// ---- events -------------------------------------------------------------------

static int HasThread(const DialogRecord* rec)
{
    // started is nonzero once the slot's dialog thread exists.
    return Atomic(const_cast<DialogRecord*>(rec)->started).load() != 0;
}

static void SetAbort(DialogRecord* rec)
{
    // The flag is stored before the wake, so a woken waiter sees it.
    Atomic(rec->abort).store(1);
    DialogWake(rec);
}

// Returns the kind under which the call is taken, or a RING_* code: ignore, ask later, deflect,
// callback or refused.
static int32_t Ring(int32_t connection, int kindOffered, AudioCallInfo* info)
{
    // Writable scratch for a deflection target when the adapter gave no called-number buffer.
    static char emptyCalled[AUDIO_CALLED_BUFFER];
    const char* calling = info ? Text(info->calling) : "";
    char called[AUDIO_CALLED_BUFFER];
    // The called number is copied because a deflection may overwrite info->called below.
    StrCopy(called, info ? Text(info->called) : "", sizeof called);
    const char* redirecting = info ? Text(info->redirecting) : "";

    // While the module accepts no calls the offer is only counted and ignored.
    if (!DialogIsAccepting()) {
        DialogCountOffered();
        return RING_IGNORE;
    }
    // A quiet network offer goes to DialogNetworkRequest; a negative result makes the adapter ask
    // again later.
    if (kindOffered == SPEECH_NETQUIET) {
        if (DialogNetworkRequest(connection, called, calling) < 0)
            return RING_ASK_LATER;
        DialogCountOffered();
        return SPEECH_NETJOB;
    }

    int kind = kindOffered;
    // A deflection target goes into the adapter's writable called-number buffer.
    char* deflect = info && info->called ? info->called : emptyCalled;
    char target[128] = "";
    int result = DialogRulesMatch(connection, called, calling, redirecting, kindOffered, &kind, 0,
                                  info ? info->offerTime : 0, target);
    if (result >= 0) {
        DialogCountOffered();
        DialogRecord* rec = DialogRecordAt(result);
        // The log shows the rewritten local number only when it differs from the called one.
        if (rec && strcasecmp(rec->localNumber, called) != 0)
            LogPrintf("%s connect from %s to %s (=> %s): accepted", CallTypeName(kind),
                      Shown(calling), Shown(called), Shown(rec->localNumber));
        else
            LogPrintf("%s connect from %s to %s: accepted", CallTypeName(kind), Shown(calling),
                      Shown(called));
        return kind;
    }
    if (result == DIALOG_MATCH_REDIRECT) {
        StrCopy(deflect, target, AUDIO_CALLED_BUFFER);
        LogPrintf("%s connect from %s redirect to %s", CallTypeName(kindOffered), Shown(calling),
                  Shown(target));
        return RING_DEFLECT;
    }

    char text[512];
    char via[160] = "";
    if (redirecting[0])
        snprintf(via, sizeof via, " (via %s)", redirecting);
    snprintf(text, sizeof text, "%s connect from %s%s to %s", CallTypeName(kind), Shown(calling),
             via, Shown(called));
    // serverWord keeps the last negative result on the call's info, so a call that rings again
    // with the same result is logged once; a missing slot is never logged.
    int repeated = info && info->serverWord == result;
    if (info)
        info->serverWord = result;
    switch (result) {
    case DIALOG_MATCH_CALLBACK:
        if (!repeated)
            LogPrintf("%s: callback, wait for hangup", text);
        return RING_CALLBACK;
    case DIALOG_MATCH_DENIED:
        if (!repeated)
            LogPrintf("%s: denied", text);
        return RING_REFUSED;
    case DIALOG_MATCH_IGNORED:
        if (!repeated)
            LogPrintf("%s: ignored", text);
        return RING_ASK_LATER;
    case DIALOG_MATCH_DELAYED:
        if (!repeated)
            LogPrintf("%s: delayed", text);
        return RING_ASK_LATER;
    case DIALOG_MATCH_NO_SLOT:
        return RING_ASK_LATER;
    default:
        if (!repeated) {
            LogPrintf("%s: no dialog rule / no resources", text);
            // Read on the same thread right after DialogRulesMatch set it.
            if (t_ruleFound)
                LogPrintf("%s: a rule serves this call, but none of its dialogs could take it now "
                          "(see the lines above); left to other applications",
                          text);
            else
                LogPrintf("%s: no active rule serves this number at this time; left to other "
                          "applications",
                          text);
        }
        return RING_ASK_LATER;
    }
}

// 'X' or 'Y' on the primary entry: hand the connection to a fax dialog.
static void FaxTone(DialogRecord* rec, DialogConnection* entry, int32_t connection)
{
    // A fax rule is looked up with a null kindTaken, so no redirect can come back. On success the
    // line is reconnected as fax and handed to the new slot while the old dialog aborts; on
    // failure both the new slot and the old dialog end.
    LogPrintf("dialog %s: fax tone detected", rec->name);
    int slot = DialogRulesMatch(connection, rec->localNumber, rec->remoteNumber,
                                rec->redirectingNumber, SPEECH_FAX, nullptr, 0, 0, nullptr);
    if (slot < 0) {
        LogPrintf("dialog %s: error: no fax dialog found", rec->name);
        SetAbort(rec);
        return;
    }
    int rc = Audio.AudioReconnect ? Audio.AudioReconnect(connection, SPEECH_FAX, rec->stationId)
                                  : AUDIO_ERR_NOT_ACTIVE;
    if (rc == 0) {
        // The old entry drops the handle before its abort, so its ending does not touch the line
        // the fax dialog now holds.
        Atomic(entry->handle).store(-1);
        SetAbort(rec);
        DialogMirrorUpdate(rec);
        return;
    }
    LogPrintf("dialog %s: can't handle fax, dialog abort", rec->name);
    // The new slot never got the line: free it without hanging up the caller twice.
    DialogRecord* fresh = DialogRecordAt(slot);
    if (fresh) {
        for (DialogConnection& c : fresh->connections)
            if (c.handle == connection)
                Atomic(c.handle).store(-1);
        DialogSlotRelease(fresh);
        DialogMirrorUpdate(fresh);
    }
    SetAbort(rec);
}

// For voice, count is taken as 16-bit samples fed to the recognizer and the silence counter; for
// fax, the bytes go to the fax slot. Whoever else takes this slot's lock sees no half-done feed of
// the record file or handles.
static void ReceivedData(DialogRecord* rec, DialogConnection* entry, int32_t type, int32_t count,
                         const void* data)
{
    if (!data || count <= 0)
        return;
    DialogResourceLock(rec);
    size_t bytes = (size_t)count;
    if (entry->speechType == SPEECH_VOICE) {
        if (rec->recognition >= 0 && Recog.RecTransferAudioData)
            Recog.RecTransferAudioData(rec->recognition, data, count, (uint32_t)type);
        // Silence is measured only while the counter is 0 or more.
        int silence = Atomic(rec->SilenceMs).load();
        if (silence >= 0)
            Atomic(rec->SilenceMs).store(
                AudioSilenceDuration(silence, data, count, -1, (uint32_t)type));
        bytes = (size_t)count * 2;  // 16-bit samples
    } else if (entry->speechType == SPEECH_FAX) {
        if (rec->faxSlot >= 0)
            FaxAppend(rec->faxSlot, data, (size_t)count);
    }
    // A short write is only logged; the call goes on.
    if (rec->recordFile && fwrite(data, 1, bytes, rec->recordFile) != bytes)
        LogPrintf("dialog %s: error writing data to file", rec->name);
    DialogResourceUnlock(rec);
}

static void HangupEvent(int slot, DialogRecord* rec, DialogConnection* entry, int32_t reason,
                        const AudioCallInfo* info)
{
    if (info) {
        StrCopy(rec->remoteStationId, Text(info->faxId), sizeof rec->remoteStationId);
        if (info->faxResult) {
            entry->faxResult[0] = info->faxResult->bitRate;
            entry->faxResult[1] = info->faxResult->resolution;
            entry->faxResult[2] = info->faxResult->format;
            entry->faxResult[3] = info->faxResult->pages;
        }
    }
    // A pending callback without a thread: the entry is wiped and the dialog thread starts to call
    // back; if the start fails the slot is released.
    if (rec->callbackPending && !HasThread(rec)) {
        // The caller hung up: now the plug-in calls back on a line of its own.
        rec->callbackPending = 0;
        memset(entry, 0, sizeof *entry);
        Atomic(entry->handle).store(-1);
        DialogMirrorUpdate(rec);
        if (!DialogThreadStart(slot))
            DialogSlotRelease(rec);
        DialogMirrorUpdate(rec);
        return;
    }
    rec->callbackPending = 0;
    // Only a hang-up of the primary entry ends the dialog: abort when a thread runs, release when
    // none was started. A further leg only records its end reason and loses its handle.
    int primary = entry->primary;
    entry->endReason = (uint32_t)reason;
    Atomic(entry->handle).store(-1);
    if (primary) {
        if (HasThread(rec))
            SetAbort(rec);
        else
            DialogSlotRelease(rec);
    }
    DialogMirrorUpdate(rec);
}

// Only the primary entry of a slot without a thread starts the dialog; the call info is copied
// first so the thread sees it. System dialogs are not counted as incoming.
static void CallEvent(int slot, DialogRecord* rec, DialogConnection* entry,
                      const AudioCallInfo* info)
{
    if (!entry->primary || HasThread(rec))
        return;
    if (info) {
        StrCopy(rec->remoteStationId, Text(info->faxId), sizeof rec->remoteStationId);
        if (info->info && info->info[0])
            StrCopy(rec->callInfo, info->info, sizeof rec->callInfo);
    }
    if (DialogThreadStart(slot)) {
        if (!(rec->flags & DLGF_SYSTEM))
            DialogCountIncomingStarted();
    } else {
        DialogSlotRelease(rec);
    }
    DialogMirrorUpdate(rec);
}

int32_t DialogEventCallback(int32_t connection, int32_t code, int32_t value1, int32_t value2,
                            void* data)
{
    // Events come on the adapter's threads, which every call waits for: they never
    // step back for a waiter of the dialog table.
    TrackedLockNeverStepBack();
    int index = 0;
    // The slot and the entry index (0 to 3) come from the connection; a connection no slot holds
    // can only ring.
    int slot = DialogSlotFind(connection, &index);
    if (slot < 0) {
        if (code == AUDIOCB_RING)
            return Ring(connection, value1, (AudioCallInfo*)data);
        return -1;
    }
    DialogRecord* rec = DialogRecordAt(slot);
    if (!rec || index < 0 || index > 3)
        return -1;
    DialogConnection* entry = &rec->connections[index];
    // The entry's state is refreshed on every event, before the event itself is handled.
    if (Audio.AudioGetState)
        Atomic(entry->state).store((uint32_t)Audio.AudioGetState(connection));

    switch (code) {
    case AUDIOCB_CALL:
        CallEvent(slot, rec, entry, (const AudioCallInfo*)data);
        break;
    case AUDIOCB_HANGUP:
        HangupEvent(slot, rec, entry, value2, (const AudioCallInfo*)data);
        break;
    case AUDIOCB_DATA:
        ReceivedData(rec, entry, value1, value2, data);
        break;
    case AUDIOCB_SENDFILE_END:
        // The prompt has ended: nothing is queued any more, and WaitPrompt is woken.
        Atomic(rec->PromptBytesQueued).store(0);
        DialogWake(rec);
        break;
    case AUDIOCB_SENDFILE_LEVEL:
        Atomic(rec->PromptBytesQueued).store(value2);
        // A level of 0 or less also wakes the prompt waiters.
        if (value2 <= 0)
            DialogWake(rec);
        break;
    case AUDIOCB_RING:
        if (!entry->primary) {
            // An outgoing leg of the dialog is alerting.
            entry->speechType = (uint32_t)value1;
            return 0;
        }
        // The call was taken already; say so again rather than take it twice.
        return rec->callbackPending ? RING_CALLBACK : (int32_t)entry->speechType;
    case AUDIOCB_DTMF: {
        const char* keys = (const char*)data;
        // Keys are read up to value2 or a terminator. 'X' or 'Y' on the primary entry hands the
        // call to a fax dialog and stops, since later keys may belong to the fax dialog.
        for (int i = 0; keys && i < value2 && keys[i]; ++i) {
            if (entry->primary && (keys[i] == 'X' || keys[i] == 'Y')) {
                FaxTone(rec, entry, connection);
                break;  // the connection may belong to another dialog now
            }
            PutDtmf(rec, keys[i]);
        }
        // One wake-up after all keys are in the ring.
        DialogWake(rec);
        break;
    }
    case AUDIOCB_REDIRECT: {
        const AudioCallInfo* info = (const AudioCallInfo*)data;
        const char* from = info ? Text(info->redirecting) : "";
        // A redirecting number too long for the record is logged and the old one kept; an equal
        // one, ignoring case, changes nothing.
        if (strlen(from) + 1 > sizeof rec->redirectingNumber) {
            LogPrintf("dialog %s: error: redirect information too long", rec->name);
        } else if (strcasecmp(from, rec->redirectingNumber) != 0) {
            StrCopy(rec->redirectingNumber, from, sizeof rec->redirectingNumber);
            LogPrintf("dialog %s: redirect from %s", rec->name, from);
            DialogMirrorUpdate(rec);
        }
        break;
    }
    case AUDIOCB_MWTP_DATA: {
        // Only connections whose kind is 2 or 4 take a job; the record keeps the job pointer, and
        // a quiet job marks the dialog as a system dialog.
        int kind = ConnectionKind(connection);
        if (kind != 2 && kind != 4)
            break;
        MwtpJob* job = (MwtpJob*)data;
        rec->job = job;
        if (job) {
            MwtpSanitizeJob(job);
            if (job->options & MWTP_OPT_QUIET)
                Atomic(rec->flags).fetch_or(DLGF_SYSTEM);
        }
        DialogMirrorUpdate(rec);
        break;
    }
    case AUDIOCB_DISPLAYMSG:
        LogPrintf("dialog %s: %s", rec->name, Text((const char*)data));
        break;
    default:
        break;
    }
    return 0;
}
