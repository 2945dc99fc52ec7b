// redial.obd: the call-back ordered over MWTP. A client names a user with his
// password, the user's own number (from) and the number to reach (to); the plug-in
// checks both numbers against the user's permissions, calls the user first and, once
// he answers, connects him to the target. Every job leaves one row in logfile and a
// final MWTP status in the job.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "dialogapi.h"
#include "dialogsupport.h"
#include "supportinternal.h"

#include "log.h"
#include "process.h"
#include "mwtp/mwtpjob.h"
#include "strutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

ORVA_VERSION_NOTE(3, 0, 1, 0, 3, 0, 15, 0);

namespace {

// Two outcomes of a failed call, by the leg's end reason.
struct CallFailure {
    int status;
    const char* log;      // first %s the dialog's name, second the number (when numbered)
    bool numbered;        // the log line names the number
    const char* message;  // row message of the onward call; may hold %04x with the reason
    const char* prompt;   // said to the user after "p_callfailed"; nullptr none
};

// A call that was not answered is one result whatever said so: the network's normal
// clearing or its "no user responding" / "no answer from user", and the server's own
// give-up after the set-up time (which it writes as 0x3492).
bool IsNoAnswer(uint32_t reason)
{
    return reason == 0 || reason == 0x3490 || reason == 0x3492 || reason == 0x3493;
}

CallFailure OnwardFailure(uint32_t reason)
{
    if (IsNoAnswer(reason))
        return {603, "%s: %s: no answer", true, "Teilnehmer antwortet nicht", "p_noanswer"};
    switch (reason) {
    case 0x3301:
    case 0x34A2:
        return {601, "%s: %s: no free line", true, "Keine freie Leitung", "p_nofreeline"};
    case 0x3481:
    case 0x3483:
    case 0x349C:
        return {604, "%s: %s: bad address", true, "Nummer falsch", "p_numberwrong"};
    case 0x3491:
        return {602, "%s: %s busy", true, "Anschluss besetzt", "p_busy"};
    case 0x349B:
        return {608, "%s: %s not connected", true, "Anschluss nicht verbunden", "p_nophone"};
    default:
        return {600, "%s: %s: error (%04x)", true, "Verbindungsfehler (%04x)", nullptr};
    }
}

// The user's own phone: fewer reasons are told apart than for the onward call.
CallFailure UserLegFailure(uint32_t reason)
{
    if (IsNoAnswer(reason))
        return {603, "%s: %s: no answer", true, nullptr, nullptr};
    switch (reason) {
    case 0x3481:
    case 0x349C:
        return {604, "%s: %s: bad address", true, nullptr, nullptr};
    case 0x3491:
        return {602, "%s: %s busy", true, nullptr, nullptr};
    case 0x34A2:
        return {601, "%s: %s: no free line", true, nullptr, nullptr};
    default:
        return {600, "%s: callback failed (%04x)", false, nullptr, nullptr};
    }
}

void Pause(uint32_t ms)
{
    support::SleepMs(ms);
}

void SetStatus(MwtpJob* job, int32_t status)
{
    MwtpJobSetStatus(job, status);
}

// Writes or updates the job's log row: "Redial", or "Redial: " and the message.
uint32_t LogCallback(DialogRecord* rec, const ContactRecord* contact, uint32_t sortid, const char* format,
                     ...) __attribute__((format(printf, 4, 5)));
uint32_t LogCallback(DialogRecord* rec, const ContactRecord* contact, uint32_t sortid, const char* format, ...)
{
    char message[1024] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(message, sizeof message, format, ap);
        va_end(ap);
    }
    char result[1100];
    if (message[0])
        snprintf(result, sizeof result, "Redial: %s", message);
    else
        snprintf(result, sizeof result, "Redial");
    return WriteLogfileEntry(rec, sortid, contact, result, nullptr, 1);
}

// Compares the two texts without regard to case, in a time that does not depend on
// where they differ.
bool SameNoCase(const char* a, const char* b)
{
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la > lb ? la : lb;
    unsigned diff = (unsigned)(la ^ lb);
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = i < la ? (unsigned char)a[i] : 0, cb = i < lb ? (unsigned char)b[i] : 0;
        if (ca >= 'A' && ca <= 'Z')
            ca = (unsigned char)(ca + 32);
        if (cb >= 'A' && cb <= 'Z')
            cb = (unsigned char)(cb + 32);
        diff |= (unsigned)(ca ^ cb);
    }
    return diff == 0;
}

void SayLabel(DialogRecord* rec, const char* label, int pauseMs)
{
    PlayPromptLabel(rec, label, pauseMs);
}

void Finish(DialogRecord* rec)
{
    rec->api.WaitPrompt(rec);
    Pause(1000);
}

}  // namespace

extern "C" DIALOG_EXPORT const char* GetInfo(int32_t* flags)
{
    if (flags)
        *flags = (int32_t)(DLGF_SECONDLINE | DLGF_AUDIO | DLGF_TTS | DLGF_ODBC | DLGF_INCOMING | DLGF_SOURCE |
                           DLGF_BYNAME);
    return "ORVABOX Redial";
}

extern "C" DIALOG_EXPORT int32_t StartRequest(DialogRecord* rec)
{
    return 0;
}

extern "C" DIALOG_EXPORT int32_t Start(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    MwtpJob* job = rec->job;
    if (!job)
        return 0;
    // Both numbers in the form the line dials: that form is checked and that is dialled.
    LoadDialPrefixes(rec);
    DialString(rec, job->to, job->to, sizeof job->to);
    DialString(rec, job->from, job->from, sizeof job->from);
    if (!job->to[0]) {
        LogPrintf("%s: destination number missing", rec->name);
        SetStatus(job, 400);
        Finish(rec);
        return 0;
    }
    if (!job->from[0]) {
        LogPrintf("%s: originating number missing", rec->name);
        SetStatus(job, 400);
        Finish(rec);
        return 0;
    }

    ContactRecord contact;
    memset(&contact, 0, sizeof contact);
    StrCopy(contact.phone_int, job->to, sizeof contact.phone_int);
    StrCopy(rec->remoteNumber, job->from, sizeof rec->remoteNumber);
    uint32_t sortid = LogCallback(rec, &contact, 0, nullptr);

    int volume = GetConfigInt(rec, "prompt_volume");
    rec->api.SetOutputVolume(rec, volume < 0 ? 100 : volume);
    int timeout = GetConfigInt(rec, "connsetup_timeout");
    if (timeout < 0)
        timeout = 20;

    // An empty name would find an account that has no login name (one made by the
    // directory synchronisation, say).
    AccountRecord account;
    if (!job->user[0] || !LookupAccount(rec, &account, "dbusername", job->user)) {
        LogCallback(rec, &contact, sortid, "Benutzer %s unbekannt", job->user);
        SetStatus(job, 403);
        LogPrintf("%s: user <%s> not found", rec->name, job->user);
        return 0;
    }
    StrCopy(contact.lastname1, account.account, sizeof contact.lastname1);
    // An account without a password cannot order call-backs: an empty password would
    // let anyone who knows the name in.
    bool passwordOk = account.dbpassword[0] && SameNoCase(job->pass, account.dbpassword);
    memset(account.dbpassword, 0, sizeof account.dbpassword);
    if (!passwordOk) {
        LogCallback(rec, &contact, sortid, "Passwort falsch");
        SetStatus(job, 403);
        LogPrintf("%s: wrong password", rec->name);
        Finish(rec);
        return 0;
    }
    MwtpJobPasswordAccepted(job);
    if (!IsNumberAllowed(rec, job->to, &account.allow_ext)) {
        LogCallback(rec, &contact, sortid, "Zielnummer nicht erlaubt");
        SetStatus(job, 403);
        LogPrintf("%s: target number <%s> is forbidden", rec->name, job->to);
        Finish(rec);
        return 0;
    }
    // The system pays for the first call too: the user's own number needs the same
    // permission as any target.
    if (!IsNumberAllowed(rec, job->from, &account.allow_ext)) {
        LogCallback(rec, &contact, sortid, "Rückrufnummer nicht erlaubt");
        SetStatus(job, 403);
        LogPrintf("%s: originating number <%s> is forbidden", rec->name, job->from);
        Finish(rec);
        return 0;
    }

    SetStatus(job, 101);
    LogPrintf("%s: connect from %s to %s", rec->name, job->from, job->to);
    if (!rec->api.CallNumber(rec, nullptr, job->from, 0)) {
        uint32_t reason = __atomic_load_n(&rec->connections[0].endReason, __ATOMIC_ACQUIRE);
        CallFailure f = UserLegFailure(reason);
        LogCallback(rec, &contact, sortid, "Rückruf fehlgeschlagen");
        SetStatus(job, f.status);
        if (f.numbered)
            LogPrintf(f.log, rec->name, job->from);
        else
            LogPrintf(f.log, rec->name, reason);
        Finish(rec);
        return 0;
    }

    MwtpJobAddProgress(job, 1);
    rec->api.Say(rec, "@1000");
    SayLabel(rec, "p_connecting", 500);
    rec->api.WaitPrompt(rec);
    MwtpJobAddProgress(job, 1);
    if (rec->api.ConnectCallTimeout(rec, job->to, 0, timeout)) {
        SetStatus(job, 200);
        Pause(2000);
        return 0;
    }
    if (__atomic_load_n(&rec->connections[0].handle, __ATOMIC_ACQUIRE) == -1) {
        LogPrintf("%s: %s: user abort", rec->name, job->to);
        LogCallback(rec, &contact, sortid, "Vorgang abgebrochen");
        SetStatus(job, job->version >= 0x10 ? 201 : 200);
        Pause(2000);
        return 0;
    }
    uint32_t reason = __atomic_load_n(&rec->connections[1].endReason, __ATOMIC_ACQUIRE);
    CallFailure f = OnwardFailure(reason);
    Pause(1000);
    SayLabel(rec, "p_callfailed", 500);
    SetStatus(job, f.status);
    if (strstr(f.log, "%04x"))
        LogPrintf(f.log, rec->name, job->to, reason);
    else
        LogPrintf(f.log, rec->name, job->to);
    LogCallback(rec, &contact, sortid, f.message, reason);
    if (f.prompt)
        SayLabel(rec, f.prompt, 500);
    SayLabel(rec, "p_bye", 500);
    Finish(rec);
    return 0;
}
