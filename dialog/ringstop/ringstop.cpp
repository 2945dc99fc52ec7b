// ringstop.obd: the call-through. A caller from outside dials in, keys a target number
// and is connected to it; a registered caller may instead be called back after he hangs
// up and then dial onward, or be put through at once to his last number (redirect).
// Callers are rows of ringstop, found by their calling number; unknown callers use the
// "*" row and may be let in with an access code. Every call and target is logged in
// logfile.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "dialogapi.h"
#include "dialogsupport.h"
#include "supportinternal.h"

#include "dbstatements.h"
#include "log.h"
#include "process.h"
#include "strutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <strings.h>

ORVA_VERSION_NOTE(3, 0, 1, 0, 3, 0, 15, 0);

namespace {

// exec_callback of the caller's row.
enum Mode { MODE_CALLTHROUGH = 0, MODE_CALLBACK = 1, MODE_REDIRECT = 2 };

// Mode bits of EnterDigits.
enum { ENTER_PHONE = 1, ENTER_PIN = 2, ENTER_CHOICES = 4 };

const int kPinTries = 3;
const int kCallbackTries = 3;
const int kSilentPeriods = 4;

struct Settings {
    int volume = 100;
    int timeout = 20;
    char pin[16] = "";
    int autoEntry = 0;
    int copyTarget = 0;
};

int Aborted(const DialogRecord* rec)
{
    return __atomic_load_n(&rec->abort, __ATOMIC_RELAXED) != 0;
}

void Pause(uint32_t ms)
{
    support::SleepMs(ms);
}

int Say(DialogRecord* rec, const char* text)
{
    return rec->api.Say(rec, text);
}

int Label(DialogRecord* rec, const char* label, int pauseMs)
{
    return PlayPromptLabel(rec, label, pauseMs);
}

[[noreturn]] void EndDialog(DialogRecord* rec)
{
    rec->api.ExitDialog(rec);
    // ExitDialog does not come back on the dialog's own thread.
    pthread_exit(nullptr);
}

// Compares an entered access code with the configured one in a time that does not
// depend on where they differ.
bool SameCode(const char* entered, const char* code)
{
    size_t le = strlen(entered), lc = strlen(code);
    size_t n = le > lc ? le : lc;
    unsigned diff = (unsigned)(le ^ lc);
    for (size_t i = 0; i < n; ++i)
        diff |= (unsigned)((i < le ? (unsigned char)entered[i] : 0) ^ (i < lc ? (unsigned char)code[i] : 0));
    return diff == 0;
}

void Wipe(char* buf, size_t size)
{
    volatile char* p = buf;
    for (size_t i = 0; i < size; ++i)
        p[i] = 0;
}

// What a failed onward call is told as, by the second leg's end reason.
struct CallFailure {
    const char* message;  // row message; nullptr: only "Verbindungsfehler (%04x)"
    const char* prompt;
};

// A call that was not answered is one result whatever said so: the network's normal
// clearing or its "no user responding" / "no answer from user", and the server's own
// give-up after the set-up time (which it writes as 0x3492).
CallFailure OnwardFailure(uint32_t reason)
{
    switch (reason) {
    case 0:
    case 0x3490:
    case 0x3492:
    case 0x3493:
        return {"Teilnehmer antwortet nicht", "p_noanswer"};
    case 0x3481:
    case 0x349C:
        return {"Nummer falsch", "p_numberwrong"};
    case 0x3491:
        return {"Anschluss besetzt", "p_busy"};
    case 0x34A2:
        return {"Keine freie Leitung", "p_nofreeline"};
    default:
        return {nullptr, nullptr};
    }
}

}  // namespace

// ---- the dialog's helpers ----------------------------------------------------------------

// Says a key 0 to 9 as a one-character text; other keys are not said.
static void SayDigitEcho(DialogRecord* rec, int key)
{
    if (key < '0' || key > '9')
        return;
    char text[2] = {(char)key, 0};
    Say(rec, text);
}

// Says good-bye and ends the dialog.
[[noreturn]] static void SayByeAndEnd(DialogRecord* rec)
{
    Say(rec, "@500");
    Label(rec, "p_bye", 1000);
    rec->api.WaitPrompt(rec);
    EndDialog(rec);
}

// The give-up sequence; ends the dialog.
[[noreturn]] static void GiveUp(DialogRecord* rec)
{
    Label(rec, "p_canthelpyou", 500);
    Label(rec, "p_bye", 0);
    rec->api.WaitPrompt(rec);
    Pause(2000);
    EndDialog(rec);
}

// Writes (sortid 0) or updates the call's log row: "Ringstop (eingehend)" or
// "Ringstop (ausgehend)", then ": " and the message when one is given; the row's
// phone_local is the target. Returns the row's sortid.
static uint32_t LogCallThrough(DialogRecord* rec, uint32_t sortid, const char* target, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
static uint32_t LogCallThrough(DialogRecord* rec, uint32_t sortid, const char* target, const char* format, ...)
{
    char message[1024] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(message, sizeof message, format, ap);
        va_end(ap);
    }
    const char* kind = rec->incoming ? "Ringstop (eingehend)" : "Ringstop (ausgehend)";
    char result[1100];
    if (message[0])
        snprintf(result, sizeof result, "%s: %s", kind, message);
    else
        snprintf(result, sizeof result, "%s", kind);
    ContactRecord contact;
    memset(&contact, 0, sizeof contact);
    if (target)
        StrCopy(contact.phone_int, target, sizeof contact.phone_int);
    return WriteLogfileEntry(rec, sortid, &contact, result, nullptr, 1);
}

// "*" names the row of the unknown callers, never a caller: a call that presents it, or
// no number at all, is an unknown caller's.
static bool NoCallerNumber(const DialogRecord* rec)
{
    return !rec->remoteNumber[0] || strcmp(rec->remoteNumber, "*") == 0;
}

// The caller's own row; 0 for an unknown caller.
static int LookupCaller(DialogRecord* rec, RingstopRecord* caller)
{
    if (NoCallerNumber(rec)) {
        memset(caller, 0, sizeof *caller);
        return 0;
    }
    return LookupRingstopEntry(rec, caller, rec->remoteNumber);
}

static bool CallbackAllowed(DialogRecord* rec, const RingstopRecord* caller)
{
    return caller->allow_callback && IsNumberAllowed(rec, caller->phone_remote, &caller->allow_ext);
}

// Collects keys into buf (at most size - 1) until '#'. Mode bits: ENTER_PHONE asks for a
// number and echoes its digits, ENTER_PIN asks for the access code, ENTER_CHOICES adds
// the call-back choices. The fourth silent period in a row ends the dialog. Returns 1.
static int EnterDigits(DialogRecord* rec, char* buf, size_t size, int mode, const RingstopRecord* caller)
{
    size_t len = 0;
    if (size)
        buf[0] = 0;
    int silent = 0;
    bool prompt = true;
    while (!Aborted(rec)) {
        if (prompt) {
            if (silent >= kSilentPeriods) {
                Label(rec, "p_canthelpyou", 0);
                Say(rec, "@500");
                Label(rec, "p_bye", 1000);
                rec->api.WaitPrompt(rec);
                EndDialog(rec);
            }
            if (mode & ENTER_PHONE)
                Label(rec, "p_enter_phone", 0);
            if (mode & ENTER_PIN)
                Label(rec, "p_enter_pin", 0);
            if ((mode & ENTER_PHONE) && caller && caller->phone_last[0]) {
                Say(rec, "@500");
                Label(rec, "p_redial", 0);
            }
            if ((mode & ENTER_CHOICES) && caller) {
                if (caller->exec_callback == MODE_CALLBACK) {
                    Say(rec, "@500");
                    Label(rec, "p_callback_off", 0);
                } else if (CallbackAllowed(rec, caller)) {
                    Say(rec, "@500");
                    Label(rec, "p_callback_on", 0);
                }
            }
            prompt = false;
        }
        int key = rec->api.GetDtmfWait(rec, 15000);
        if (!key) {
            ++silent;
            prompt = true;
            continue;
        }
        silent = 0;
        if (key == '#')
            break;
        if (key == '*') {
            len = 0;
            buf[0] = 0;
            Label(rec, "p_nr_cleared", 0);
            continue;
        }
        if (len + 1 < size) {
            buf[len++] = (char)key;
            buf[len] = 0;
        }
        if (mode & ENTER_PHONE)
            SayDigitEcho(rec, key);
    }
    rec->api.WaitPrompt(rec);
    rec->api.FlushDtmf(rec);
    Pause(1500);
    return 1;
}

// ---- the dialog ------------------------------------------------------------------------------

namespace {

void ReadSettings(DialogRecord* rec, Settings& s)
{
    int v = GetConfigInt(rec, "prompt_volume");
    s.volume = v < 0 ? 100 : v;
    v = GetConfigInt(rec, "connsetup_timeout");
    s.timeout = v < 0 ? 20 : v;
    LoadDialPrefixes(rec);
    GetConfigString(rec, s.pin, sizeof s.pin, "ringstop_pin");
    s.autoEntry = GetConfigBool(rec, "ringstop_autoentry");
    s.copyTarget = GetConfigBool(rec, "ringstop_copytarget");
}

// The call-back: the caller hung up; he is called on a line of this dialog.
void CallBack(DialogRecord* rec)
{
    // The number in the form the permission check read it.
    char dial[sizeof rec->remoteNumber];
    bool dialable = DialString(rec, rec->remoteNumber, dial, sizeof dial) != 0;
    Pause(5000);
    for (int attempt = 1;; ++attempt) {
        if (dialable && rec->api.CallNumber(rec, nullptr, dial, 0))
            return;
        if (!dialable || attempt >= kCallbackTries) {
            LogCallThrough(rec, 0, nullptr, "Rückruf fehlgeschlagen");
            EndDialog(rec);
        }
        Pause(10000);
    }
}

// An unknown caller: the "*" row, with the access code when one is set. Returns whether
// the caller became registered (an automatic entry).
bool AdmitUnknown(DialogRecord* rec, const Settings& s, uint32_t sortid, RingstopRecord* caller)
{
    if (!LookupRingstopEntry(rec, caller, "*")) {
        LogCallThrough(rec, sortid, nullptr, "DB-Fehler: ringstop.* fehlt");
        Label(rec, "p_system_down", 0);
        SayByeAndEnd(rec);
    }
    if (!s.pin[0]) {
        LogCallThrough(rec, sortid, nullptr, "Anrufende Nummer unbekannt");
        Label(rec, "p_system_denied", 0);
        SayByeAndEnd(rec);
    }
    for (int wrong = 0;;) {
        char code[16];
        EnterDigits(rec, code, sizeof code, ENTER_PIN, caller);
        bool ok = SameCode(code, s.pin);
        Wipe(code, sizeof code);
        if (ok)
            break;
        Label(rec, "p_pin_wrong", 0);
        rec->api.WaitPrompt(rec);
        if (++wrong >= kPinTries) {
            LogCallThrough(rec, sortid, nullptr, "Zugangsnummer falsch");
            SayByeAndEnd(rec);
        }
    }
    // A caller without a number cannot be told from the next one: never an entry.
    if (!s.autoEntry || NoCallerNumber(rec))
        return false;
    RingstopRecord entry = *caller;
    StrCopy(entry.phone_remote, rec->remoteNumber, sizeof entry.phone_remote);
    if (InsertRingstopEntry(rec, &entry) != 1)
        return false;
    *caller = entry;
    return true;
}

// The number the called party is shown (the onward call presents sourceNumber).
void ChooseShownNumber(DialogRecord* rec, int mode)
{
    if (mode == MODE_REDIRECT || strcasecmp(rec->sourceNumber, "remote") == 0) {
        StrCopy(rec->sourceNumber, rec->remoteNumber, sizeof rec->sourceNumber);
        LogPrintf("%s: displaying callers number to called party", rec->name);
    } else if (!rec->sourceNumber[0]) {
        LogPrintf("%s: displaying default number to called party", rec->name);
    } else {
        LogPrintf("%s: displaying %s to called party", rec->name, rec->sourceNumber);
    }
}

void SetCallbackFlag(DialogRecord* rec, RingstopRecord* caller, bool on)
{
    const char* params[] = {rec->remoteNumber};
    rec->api.DbExec(rec, on ? DB_RINGSTOP_CALLBACK_ON : DB_RINGSTOP_CALLBACK_OFF, params, 1);
    caller->exec_callback = on ? MODE_CALLBACK : MODE_CALLTHROUGH;
}

}  // namespace

extern "C" DIALOG_EXPORT const char* GetInfo(int32_t* flags)
{
    if (flags)
        *flags = (int32_t)(DLGF_SECONDLINE | DLGF_AUDIO | DLGF_TTS | DLGF_ODBC | DLGF_INCOMING | DLGF_SOURCE |
                           DLGF_SPEECH);
    return "ORVABOX Ringstop";
}

extern "C" DIALOG_EXPORT int32_t StartRequest(DialogRecord* rec)
{
    if (!rec)
        return 0;
    RingstopRecord row;
    if (!LookupCaller(rec, &row))
        return 0;
    if (row.exec_callback != MODE_CALLBACK || !row.allow_callback)
        return 0;
    return IsNumberAllowed(rec, rec->remoteNumber, &row.allow_ext) ? DIALOG_REQUEST_CALLBACK : 0;
}

extern "C" DIALOG_EXPORT int32_t Start(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    Settings s;
    ReadSettings(rec, s);
    rec->api.SetOutputVolume(rec, s.volume);

    const char* greeting = "p_hello_callthrough";
    if (rec->incoming) {
        Say(rec, "@700");
    } else {
        CallBack(rec);
        Say(rec, "@1500");
        greeting = "p_hello_callback";
    }
    Label(rec, greeting, 0);

    uint32_t sortid = LogCallThrough(rec, 0, nullptr, nullptr);

    RingstopRecord caller;
    bool registered = LookupCaller(rec, &caller) != 0;
    if (!registered)
        registered = AdmitUnknown(rec, s, sortid, &caller);
    int mode = caller.exec_callback == MODE_REDIRECT   ? MODE_REDIRECT
               : caller.exec_callback == MODE_CALLBACK ? MODE_CALLBACK
                                                       : MODE_CALLTHROUGH;
    ChooseShownNumber(rec, mode);

    bool copyPending = s.copyTarget && rec->localNumber[0];
    int targets = 0;
    for (;;) {
        char target[128] = "";
        if (mode == MODE_REDIRECT) {
            Pause(1500);
            StrCopy(target, caller.phone_last, sizeof target);
        } else if (copyPending) {
            copyPending = false;
            Pause(1500);
            StrCopy(target, rec->localNumber, sizeof target);
        } else {
            Say(rec, "@1000");
            EnterDigits(rec, target, sizeof target, registered ? ENTER_PHONE | ENTER_CHOICES : ENTER_PHONE, &caller);
            if (!target[0]) {
                if (registered && caller.phone_last[0]) {
                    StrCopy(target, caller.phone_last, sizeof target);
                } else {
                    Label(rec, "p_no_digits_entered", 0);
                    continue;
                }
            } else if (strcmp(target, "1") == 0) {
                if (registered) {
                    SetCallbackFlag(rec, &caller, false);
                    mode = MODE_CALLTHROUGH;
                    Label(rec, "p_next_no_callback", 500);
                } else {
                    Label(rec, "p_choice_denied", 500);
                }
                continue;
            } else if (strcmp(target, "2") == 0) {
                if (!registered) {
                    Label(rec, "p_choice_denied", 500);
                } else if (CallbackAllowed(rec, &caller)) {
                    SetCallbackFlag(rec, &caller, true);
                    mode = MODE_CALLBACK;
                    Label(rec, "p_next_callback", 500);
                } else {
                    Label(rec, "p_choice_forbidden", 0);
                }
                continue;
            }
        }

        // A target the caller chose is checked and dialled in the form the line dials.
        bool dialable = true;
        if (mode != MODE_REDIRECT) {
            char dial[sizeof target];
            dialable = DialString(rec, target, dial, sizeof dial) != 0;
            if (dialable)
                StrCopy(target, dial, sizeof target);
        }
        if (++targets > 1)
            sortid = LogCallThrough(rec, 0, target, nullptr);
        else
            LogCallThrough(rec, sortid, target, nullptr);
        if (mode != MODE_REDIRECT && (!dialable || !IsNumberAllowed(rec, target, &caller.allow_ext))) {
            LogCallThrough(rec, sortid, target, "Durchwahl nicht erlaubt");
            Label(rec, "p_phonenr_forbidden", 0);
            continue;
        }
        Label(rec, "p_connecting", 500);
        rec->api.WaitPrompt(rec);
        if (mode != MODE_REDIRECT && registered) {
            const char* params[] = {target, rec->remoteNumber};
            rec->api.DbExec(rec, DB_RINGSTOP_SET_LAST, params, 2);
            StrCopy(caller.phone_last, target, sizeof caller.phone_last);
        }
        if (Aborted(rec))
            return 0;
        if (mode == MODE_REDIRECT)
            LogPrintf("%s: redirect %s to %s", rec->name, rec->remoteNumber, target);
        else
            LogPrintf("%s: %s from %s to %s", rec->name, rec->incoming ? "Callthrough" : "Callback",
                      rec->remoteNumber, target);

        if (rec->api.ConnectCallTimeout(rec, target, 0, s.timeout)) {
            Pause(2000);
            return 0;
        }
        Pause(1000);
        uint32_t reason = __atomic_load_n(&rec->connections[1].endReason, __ATOMIC_ACQUIRE);
        LogCallThrough(rec, sortid, target, "Durchwahl fehlgeschlagen (%04x)", reason);
        Label(rec, "p_callfailed", 500);
        CallFailure f = OnwardFailure(reason);
        if (f.message) {
            LogCallThrough(rec, sortid, target, "%s", f.message);
            Label(rec, f.prompt, 500);
        } else {
            LogCallThrough(rec, sortid, target, "Verbindungsfehler (%04x)", reason);
        }
        if (mode == MODE_REDIRECT)
            GiveUp(rec);
        Label(rec, "p_other_phonenr", 0);
    }
}
