// answer.obd: the voice mailbox. It answers calls for internal numbers, plays the
// mailbox greeting, records the caller's message and notifies the mailbox's contacts;
// the owner logs in by phone to hear new messages, change the PIN and record the
// greeting. Mailboxes are rows of answer, their contacts rows of contact, their
// messages rows of logfile. All it says comes from prompt labels and a few numbers
// and names; all it hears are keys.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "dialogapi.h"
#include "dialogsupport.h"

#include "audioformat.h"
#include "dbstatements.h"
#include "log.h"
#include "process.h"
#include "strutil.h"
#include "timevalue.h"
#include "vfolder.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

ORVA_VERSION_NOTE(3, 0, 1, 0, 3, 0, 15, 0);

namespace {

const int kMaxContacts = 64;
const int kMaxMessages = 64;
const int kGreetingMaxSeconds = 60;
const long kGreetingMinBytes = 16000;  // one second of 16-bit 8 kHz audio
const int kPinRedraws = 32;            // a database that refuses every PIN stops the drawing

// What the give-up sequence says when the prompts table cannot be read (the data
// source is down): the texts of the first rows, so the caller still hears why.
const char kCantHelpText[] = "Leider kann ich Ihnen nicht weiterhelfen.";
const char kByeText[] = "Auf Wiederhören.";

struct AnswerDialog {
    DialogRecord* rec = nullptr;
    ContactRecord contacts[kMaxContacts];
    int contactCount = 0;
    AnswerRecord box;
    char number[128] = "";  // the mailbox in use
    MessageRecord messages[kMaxMessages];
    int messageCount = 0;
    int newMailbox = 0;
    int pinLogin = 0;
    int dataSourceDown = 0;  // prompts cannot be read: the give-up says its own texts
    int timeout = 8, endTimeout = 3, maxTime = 60, volume = 100;
    char numberPrefix[16] = "";
    char ignorePrefix[128] = "";
    int secondsOfDay = 0;
    TimeValue today = 0;  // local midnight
};

void Pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int Aborted(const DialogRecord* rec)
{
    return __atomic_load_n(&rec->abort, __ATOMIC_RELAXED) != 0;
}

int Say(DialogRecord* rec, const char* text)
{
    return rec->api.Say(rec, text);
}

int SayNumber(DialogRecord* rec, int n)
{
    char text[16];
    snprintf(text, sizeof text, "%d", n);
    return Say(rec, text);
}

int Label(AnswerDialog& d, const char* label, int pauseMs)
{
    return PlayPromptLabel(d.rec, label, pauseMs);
}

// A name read from the database that is not a plain file name never becomes part of
// a path.
bool IsPlainName(const char* name)
{
    if (!name || !*name || strlen(name) > 200)
        return false;
    std::string safe = name;
    FileNameSafe(safe.data());
    return safe == name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The real path of a prompt in the recordings folder ("" when it has none).
std::string RecordPath(const char* name, const char* ext)
{
    char virt[300], buf[4096];
    snprintf(virt, sizeof virt, "/record/%s%s", name, ext);
    return VirtualPathMap(buf, sizeof buf, virt) ? std::string(buf) : std::string();
}

// A recording the line can play: a regular file holding whole 16-bit samples.
bool UsableRecording(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 2 &&
           st.st_size % 2 == 0;
}

// Says "<name>.pcm" from the recordings folder when the file is there and usable; 0
// (logged) otherwise, so a missing file is never handed to speech synthesis as text.
int SayRecording(AnswerDialog& d, const char* name, const char* what)
{
    if (!IsPlainName(name) || !UsableRecording(RecordPath(name, ".pcm"))) {
        LogPrintf("%s: error: %s '%s' of mailbox %s missing or unusable", d.rec->name, what, name, d.number);
        return 0;
    }
    std::string text = std::string(name) + ".pcm";
    return Say(d.rec, text.c_str());
}

int DbFirstText(DialogRecord* rec, const char* sql, const char* const* params, int count,
                const char* column, char* out, size_t size)
{
    int cur = rec->api.DbQuery(rec, sql, params, count);
    if (cur < 0)
        return -1;
    int found = rec->api.DbFetch(cur) == 1;
    if (found && out)
        found = CopyDbField(out, size, rec->api.DbGetText(cur, column));
    rec->api.DbClose(cur);
    return found;
}

// The give-up sequence; ends the dialog.
[[noreturn]] void AbGiveUp(AnswerDialog& d)
{
    DialogRecord* rec = d.rec;
    if ((d.dataSourceDown || !Label(d, "p_canthelpyou", 500)) && Say(rec, kCantHelpText))
        Say(rec, "@500");
    if (d.dataSourceDown || !Label(d, "p_bye", 0))
        Say(rec, kByeText);
    rec->api.WaitPrompt(rec);
    Pause(2000);
    rec->api.ExitDialog(rec);
    // ExitDialog does not come back on the dialog's own thread.
    pthread_exit(nullptr);
}

[[noreturn]] void EndDialog(AnswerDialog& d)
{
    d.rec->api.ExitDialog(d.rec);
    pthread_exit(nullptr);
}

// Says the mailbox greeting when one is set and can be played; 1 when it was said.
int AbPlayGreeting(AnswerDialog& d)
{
    if (!d.box.greeting[0])
        return 0;
    return SayRecording(d, d.box.greeting, "greeting");
}

// Draws a PIN for the mailbox from the system's random source, unique among the
// mailboxes, and stores it. 1 stored. The PIN is never logged.
int AbNewPin(AnswerDialog& d, const char* number)
{
    DialogRecord* rec = d.rec;
    for (int draw = 0; draw < kPinRedraws; ++draw) {
        uint32_t r = 0;
        if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r)
            continue;
        if (r >= 4294900000u)  // 42949 * 100000: keeps every PIN equally likely
            continue;
        char pin[16];
        snprintf(pin, sizeof pin, "%d", (int)(r % 100000));
        const char* byPin[] = {pin};
        // A PIN another mailbox holds would make the PIN login ambiguous.
        if (DbFirstText(rec, DB_ANSWER_BY_PIN, byPin, 1, "phone_int", nullptr, 0) != 0)
            continue;
        const char* set[] = {pin, number};
        if (rec->api.DbExec(rec, DB_ANSWER_SET_PIN, set, 2) == 1)
            return 1;
    }
    LogPrintf("%s: error: can't store a new PIN for mailbox %s", rec->name, number);
    return 0;
}

// PIN entry; the number of the mailbox with that PIN goes into number. 1 found.
int AbEnterPin(AnswerDialog& d, char* number, size_t size)
{
    DialogRecord* rec = d.rec;
    char entry[16] = "";
    size_t len = 0;
    int timeouts = 0;
    Label(d, "p_ab_enter_pin", 0);
    while (!Aborted(rec)) {
        int key = rec->api.GetDtmfWait(rec, 10000);
        if (key == '#')
            break;
        if (key) {
            if (len < 15) {
                entry[len++] = (char)key;
                entry[len] = 0;
            }
            continue;
        }
        if (Aborted(rec))
            break;
        if (++timeouts >= 3)
            AbGiveUp(d);
        Label(d, len ? "p_ab_enter_pin_more" : "p_ab_enter_pin", 0);
    }
    Pause(1500);
    if (!len)
        return 0;
    const char* params[] = {entry};
    char found[128] = "";
    int ok = DbFirstText(rec, DB_ANSWER_BY_PIN, params, 1, "phone_int", found, sizeof found) == 1;
    memset(entry, 0, sizeof entry);
    if (!ok || !found[0])
        return 0;
    StrCopy(number, found, size);
    return 1;
}

// PIN entry until a mailbox is found; the fifth failure gives up.
void LoginByPin(AnswerDialog& d)
{
    for (int failures = 0;;) {
        if (AbEnterPin(d, d.number, sizeof d.number))
            return;
        if (Aborted(d.rec))
            EndDialog(d);
        Say(d.rec, "@1000");
        Label(d, "p_ab_pin_not_found", 1000);
        if (++failures >= 5)
            AbGiveUp(d);
    }
}

// The close of the PIN and greeting menus: "back with 0", then up to 10 s for a key
// and a short pause after one.
int SubMenuKey(AnswerDialog& d)
{
    Label(d, "p_ab_returntomain", 200);
    Label(d, "p_ab_press0", 1000);
    int key = d.rec->api.GetDtmfWait(d.rec, 10000);
    if (key)
        Pause(1500);
    return key;
}

void AbPinMenu(AnswerDialog& d)
{
    DialogRecord* rec = d.rec;
    int pass = 0, changed = 0;
    while ((pass < 5 || changed) && !Aborted(rec)) {
        rec->api.FlushDtmf(rec);
        LookupAnswer(rec, &d.box, d.number);
        Label(d, changed ? "p_ab_yournewpinis" : "p_ab_yourpinis", 500);
        changed = 0;
        SayDigits(rec, d.box.pin);
        Label(d, "p_ab_changepin", 200);
        Label(d, "p_ab_press1", 1000);
        Label(d, "p_ab_hearpinagain", 200);
        Label(d, "p_ab_press2", 1000);
        int key = SubMenuKey(d);
        if (key == '0')
            return;
        if (key == '1') {
            changed = AbNewPin(d, d.number);
            pass = 1;
        } else if (key == '2') {
            pass = 1;
        } else {
            if (key)
                Label(d, "p_ab_invalidchoice", 1000);
            ++pass;
        }
    }
    if (!Aborted(rec))
        AbGiveUp(d);
}

// Records a new greeting. It is recorded aside and only replaces the greeting once it
// is complete and long enough, so a hang-up never leaves half a greeting in use.
void RecordGreeting(AnswerDialog& d)
{
    DialogRecord* rec = d.rec;
    Label(d, "p_ab_saygreeting", 500);
    Label(d, "p_ab_msgbeep", 0);
    char name[160];
    snprintf(name, sizeof name, "greeting_%s", d.number);
    name[sizeof(AnswerRecord::greeting) - 1] = 0;  // the width of answer.greeting
    FileNameSafe(name);
    std::string part = RecordPath(name, ".part"), final = RecordPath(name, ".pcm");
    char virt[200];
    snprintf(virt, sizeof virt, "/record/%s.part", name);
    rec->api.WaitPrompt(rec);
    if (part.empty() || !rec->api.RecordOpen(rec, virt, 0)) {
        LogPrintf("%s: error: can't record the greeting of mailbox %s", rec->name, d.number);
        AbGiveUp(d);
    }
    __atomic_store_n(&rec->SilenceMs, 0, __ATOMIC_RELAXED);
    WaitRecording(rec, d.timeout, d.endTimeout, kGreetingMaxSeconds);
    rec->api.RecordClose(rec);
    __atomic_store_n(&rec->SilenceMs, -1, __ATOMIC_RELAXED);
    if (Aborted(rec)) {
        unlink(part.c_str());
        EndDialog(d);
    }
    Label(d, "p_thankyou", 500);
    AudioFileTrimSilence(part.c_str(), 0x0108, -1);
    struct stat st;
    long size = stat(part.c_str(), &st) == 0 ? (long)st.st_size : 0;
    if (size < kGreetingMinBytes) {
        unlink(part.c_str());
        const char* params[] = {"", d.number};
        rec->api.DbExec(rec, DB_ANSWER_SET_GREETING, params, 2);
        // A greeting given up for a too short one is not played any more.
        unlink(final.c_str());
    } else if (rename(part.c_str(), final.c_str()) != 0) {
        LogPrintf("%s: error: can't store the greeting of mailbox %s", rec->name, d.number);
        unlink(part.c_str());
    } else {
        const char* params[] = {name, d.number};
        rec->api.DbExec(rec, DB_ANSWER_SET_GREETING, params, 2);
        Label(d, "p_ab_greetingwasrecorded", 500);
    }
    rec->api.WaitPrompt(rec);
}

void AbGreetingMenu(AnswerDialog& d)
{
    DialogRecord* rec = d.rec;
    int pass = 0;
    while (!Aborted(rec)) {
        rec->api.FlushDtmf(rec);
        LookupAnswer(rec, &d.box, d.number);
        bool has = d.box.greeting[0] != 0;
        if (has) {
            Label(d, "p_ab_changegreeting", 200);
            Label(d, "p_ab_press1", 1000);
            Label(d, "p_ab_heargreeting", 200);
            Label(d, "p_ab_press2", 1000);
        } else {
            Label(d, "p_ab_recordgreeting2", 200);
            Label(d, "p_ab_press1", 1000);
        }
        int key = SubMenuKey(d);
        if (key == '0')
            return;
        if (key == '1') {
            RecordGreeting(d);
            pass = 0;
        } else if (key == '2' && has) {
            Label(d, "p_ab_playgreeting", 500);
            SayRecording(d, d.box.greeting, "greeting");
            Say(rec, "@1000");
            if (rec->api.GetDtmfWait(rec, 0))
                Pause(1500);
            pass = 0;
        } else if (key) {
            Label(d, "p_ab_invalidchoice", 1000);
        }
        if (++pass > 4)
            AbGiveUp(d);
    }
}

// Announces the mailbox and takes a message. Returns only when the caller pressed a
// key during the announcement to reach the owner's login.
void AbTakeMessage(AnswerDialog& d, const char* number, int count)
{
    DialogRecord* rec = d.rec;
    ContactRecord who;
    memset(&who, 0, sizeof who);
    StrCopy(who.userid, count > 0 ? d.contacts[0].userid : "0", sizeof who.userid);
    for (int i = 1; i < count; ++i)
        if (strcmp(d.contacts[i].userid, who.userid) != 0)
            StrCopy(who.userid, "0", sizeof who.userid);
    StrCopy(who.phone_int, number, sizeof who.phone_int);
    uint32_t sortid = WriteLogfileEntry(rec, 0, &who, "Anrufbeantworter", nullptr, 0);

    StrCopy(d.number, number, sizeof d.number);
    if (!LookupAnswer(rec, &d.box, number)) {
        LogPrintf("%s: error: no entry for number '%s'", rec->name, number);
        Pause(2000);
        EndDialog(d);
    }
    if (!AbPlayGreeting(d)) {
        Label(d, "p_ab_thisismailboxofnr", 200);
        SayDigits(rec, number);
        Say(rec, "@700");
        Label(d, "p_ab_noonehere", 200);
        if (!d.box.deny_msg)
            Label(d, "p_ab_leaveyourmsg", 200);
    }
    int key = rec->api.GetDtmfWait(rec, 0);
    if (key && key != '#') {
        DeleteLogfileEntry(rec, sortid);
        return;
    }
    if (!d.box.deny_msg) {
        const ContactRecord* to = d.contacts;
        int n = count;
        if (n == 0) {
            StrCopy(who.lastname1, "(Administrator)", sizeof who.lastname1);
            to = &who;
            n = 1;
        }
        Say(rec, "@500");
        Label(d, "p_ab_msgbeep", 0);
        // A caller who hangs up before the beep has ended ends the dialog here, before
        // any file for the recording is made.
        rec->api.WaitPrompt(rec);
        RecordVoiceMessage(rec, sortid, to, n, NOTIFY_VOICE_MESSAGE);
        Label(d, "p_bye", 0);
    }
    rec->api.WaitPrompt(rec);
    Pause(2000);
    EndDialog(d);
}

void SayMessageTime(AnswerDialog& d, TimeValue t)
{
    DialogRecord* rec = d.rec;
    char text[32];
    if (t >= d.today) {
        Label(d, "p_today", 500);
    } else if (t >= d.today - 86400) {
        Label(d, "p_yesterday", 500);
    } else {
        Say(rec, TimeWeekdayName(t));
        Say(rec, "@100");
        Label(d, "p_den", 100);
        snprintf(text, sizeof text, "%d.", TimeDay(t));
        Say(rec, text);
        Say(rec, "@100");
        Say(rec, TimeMonthName(t));
        Say(rec, "@100");
    }
    Label(d, "p_attime", 0);
    SayNumber(rec, TimeHour(t));
    Label(d, "p_clock", 0);
    SayNumber(rec, TimeMinute(t));
    Say(rec, "@1000");
}

void PlayMessage(AnswerDialog& d, const MessageRecord& m)
{
    SayRecording(d, m.record, "message");
    Say(d.rec, "@1000");
}

// Plays the unplayed messages newest first with their menu; 0 when the caller asked
// for the main menu.
void PlayMessages(AnswerDialog& d)
{
    DialogRecord* rec = d.rec;
    for (int i = 0; i < d.messageCount; ++i) {
        const MessageRecord& m = d.messages[i];
        if (i > 0)
            Label(d, "p_ab_nextmsg", 1000);
        rec->api.FlushDtmf(rec);
        Label(d, "p_ab_received", 0);
        // A time of 0 would read as "now" in the time functions.
        SayMessageTime(d, m.time ? m.time : 1);
        PlayMessage(d, m);
        while (!Aborted(rec)) {
            Label(d, "p_ab_msg_again", 200);
            Label(d, "p_ab_press1", 1000);
            Label(d, "p_ab_msg_save", 200);
            Label(d, "p_ab_press2", 1000);
            Label(d, "p_ab_msg_next", 200);
            Label(d, "p_ab_press3", 1000);
            Label(d, "p_ab_returntomain", 200);
            Label(d, "p_ab_press0", 1000);
            Say(rec, "@10000");
            int key = rec->api.GetDtmfWait(rec, 0);
            if (!key) {
                if (!Aborted(rec))
                    Label(d, "p_ab_invalidchoice", 2000);
                continue;
            }
            if (key < '0' || key > '3') {
                Label(d, "p_ab_invalidchoice", 2000);
                break;
            }
            Pause(1500);
            if (key == '1') {
                PlayMessage(d, m);
                continue;
            }
            if (key == '2') {
                Label(d, "p_ab_msg_saved", 1000);
            } else if (key == '3') {
                const char* params[] = {m.record, m.phone_local};
                rec->api.DbExec(rec, DB_LOGFILE_SET_PLAYED, params, 2);
            } else {
                rec->api.FlushDtmf(rec);
                return;
            }
            break;
        }
    }
    rec->api.FlushDtmf(rec);
}

void AnnounceMessages(AnswerDialog& d)
{
    DialogRecord* rec = d.rec;
    d.messageCount = ListUnplayedMessages(rec, d.messages, kMaxMessages, d.number, "wav");
    if (d.messageCount <= 0) {
        Label(d, d.newMailbox ? "p_ab_setredirect" : "p_ab_nomsg", 1000);
        rec->api.WaitPrompt(rec);
        return;
    }
    if (d.messageCount == 1) {
        Label(d, "p_ab_youhaveonemsg", 500);
        Label(d, "p_ab_nowplaying1msg", 500);
    } else {
        Label(d, "p_ab_youhave", 0);
        if (d.messageCount > 59) {
            Label(d, "p_ab_more_than", 0);
            SayNumber(rec, 59);
        } else {
            SayNumber(rec, d.messageCount);
        }
        Label(d, "p_ab_newmsg", 500);
        Label(d, "p_ab_nowplayingmsg", 500);
    }
    PlayMessages(d);
}

// The owner's login: by PIN, or as the caller's own mailbox (made on the first call).
void Login(AnswerDialog& d)
{
    DialogRecord* rec = d.rec;
    if (d.pinLogin) {
        LoginByPin(d);
        d.newMailbox = 0;
    } else {
        StrCopy(d.number, rec->remoteNumber, sizeof d.number);
        if (!LookupAnswer(rec, &d.box, d.number)) {
            Label(d, "p_ab_iamthemailbox", 500);
            const char* params[] = {d.number};
            rec->api.DbExec(rec, DB_ANSWER_INSERT, params, 1);
            if (!LookupAnswer(rec, &d.box, d.number)) {
                LogPrintf("%s: error: can't create a mailbox for number '%s'", rec->name, d.number);
                AbGiveUp(d);
            }
            AbNewPin(d, d.number);
            d.newMailbox = 1;
        }
        if (d.box.pin_always)
            LoginByPin(d);
    }
    LookupAnswer(rec, &d.box, d.number);
}

void ReadSettings(AnswerDialog& d)
{
    DialogRecord* rec = d.rec;
    auto value = [&](const char* label, int fallback) {
        int v = GetConfigInt(rec, label);
        return v < 0 ? fallback : v;
    };
    d.timeout = value("answerphone_timeout", 8);
    d.endTimeout = value("answerphone_endtimeout", 3);
    d.maxTime = value("answerphone_maxtime", 60);
    d.volume = value("prompt_volume", 100);
    GetConfigString(rec, d.numberPrefix, sizeof d.numberPrefix, "number_prefix");
    GetConfigString(rec, d.ignorePrefix, sizeof d.ignorePrefix, "ignore_prefix");
}

// The data source answers a query at all.
bool DataSourceUp(DialogRecord* rec)
{
    const char* params[] = {"prompt_volume"};
    int cur = rec->api.DbQuery(rec, DB_CONFIG_BY_LABEL, params, 1);
    if (cur < 0)
        return false;
    rec->api.DbClose(cur);
    return true;
}

// The main menu; 1 when the caller asked for a new login, 0 when the dialog ends.
int MainMenu(AnswerDialog& d)
{
    DialogRecord* rec = d.rec;
    int failures = 0;
    while (!Aborted(rec)) {
        Label(d, "p_ab_mainmenu", 1000);
        LookupAnswer(rec, &d.box, d.number);
        Label(d, "p_ab_hearorchangepin", 200);
        Label(d, "p_ab_press1", 1000);
        Label(d, d.box.greeting[0] ? "p_ab_hearorchangegreeting" : "p_ab_recordgreeting", 200);
        Label(d, "p_ab_press2", 1000);
        Label(d, "p_ab_relogin", 200);
        Label(d, "p_ab_press3", 1000);
        Label(d, "p_ab_hangupifyouwant", 1000);
        int key = rec->api.GetDtmfWait(rec, 10000);
        if (key)
            Pause(1500);
        if (key == '1') {
            AbPinMenu(d);
            failures = 0;
        } else if (key == '2') {
            AbGreetingMenu(d);
            failures = 0;
        } else if (key == '3') {
            d.pinLogin = 1;
            return 1;
        } else {
            if (key)
                Label(d, "p_ab_invalidchoice", 1000);
            if (Aborted(rec))
                break;
            if (++failures >= 5)
                AbGiveUp(d);
        }
    }
    return 0;
}

}  // namespace

extern "C" DIALOG_EXPORT const char* GetInfo(int32_t* flags)
{
    if (flags)
        *flags = (int32_t)(DLGF_AUDIO | DLGF_TTS | DLGF_ODBC | DLGF_INCOMING | DLGF_DIRECTORY | DLGF_SPEECH);
    return "ORVABOX Voicemail";
}

extern "C" DIALOG_EXPORT int32_t StartRequest(DialogRecord* rec)
{
    return 0;
}

extern "C" DIALOG_EXPORT int32_t Start(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    // The working data is large for a thread's stack; it is freed also when a dialog
    // API call ends the thread (the thread's exit unwinds through here).
    std::unique_ptr<AnswerDialog> work(new AnswerDialog());
    AnswerDialog& d = *work;
    d.rec = rec;
    memset(&d.box, 0, sizeof d.box);
    if (!DataSourceUp(rec)) {
        LogPrintf("%s: error: data source not available", rec->name);
        d.dataSourceDown = 1;
        AbGiveUp(d);
    }
    ReadSettings(d);
    rec->api.SetOutputVolume(rec, d.volume);
    size_t cut = strlen(d.ignorePrefix);
    if (cut && strncmp(rec->remoteNumber, d.ignorePrefix, cut) == 0)
        memmove(rec->remoteNumber, rec->remoteNumber + cut, strlen(rec->remoteNumber + cut) + 1);

    TimeValue now = TimeNow();
    d.secondsOfDay = TimeSecondsOfDay(now);
    d.today = now - (TimeValue)d.secondsOfDay;
    Say(rec, "@700");
    // The first call after a start finishes the messages a killed server left (while
    // the caller hears the pause).
    if (rec->flags & DLGF_FIRSTRUN)
        FinishStoredFiles(rec);

    // The mailbox of the called (or the redirecting) number takes a message; a key
    // during its announcement leads on to the owner's login.
    d.contactCount = FindContactsByPhone(rec, d.contacts, kMaxContacts, rec->localNumber);
    if (d.contactCount > 0) {
        AbTakeMessage(d, rec->localNumber, d.contactCount);
        d.pinLogin = 1;
    } else if (rec->redirectingNumber[0]) {
        d.contactCount = FindContactsByPhone(rec, d.contacts, kMaxContacts, rec->redirectingNumber);
        AbTakeMessage(d, rec->redirectingNumber, d.contactCount);
        d.pinLogin = 1;
    }

    // The caller: a known number is the owner calling his own mailbox.
    int known = FindContactsByPhone(rec, d.contacts, kMaxContacts, rec->remoteNumber);
    PlayGreetingByTime(rec, d.secondsOfDay);
    Say(rec, "@500");
    if (known <= 0) {
        Label(d, "p_ab_iamthemailbox", 500);
        d.pinLogin = 1;
    } else if (d.pinLogin) {
        Label(d, "p_ab_iamthemailbox", 500);
    }

    for (;;) {
        Login(d);
        ContactRecord query;
        memset(&query, 0, sizeof query);
        StrCopy(query.phone_int, d.number, sizeof query.phone_int);
        WriteLogfileEntry(rec, 0, &query, "AB-Abfrage", nullptr, 1);
        AnnounceMessages(d);
        if (!MainMenu(d))
            return 0;
    }
}
