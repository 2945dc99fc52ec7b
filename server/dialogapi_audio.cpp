/*
 * Dialog calls that talk to the caller: prompts, waits for a prompt's end, for silence or for an
 * abort, the DTMF key ring, output volume and speech recognition, all forwarded to the Audio and
 * Recog module tables. Every wait runs on one clock and one sleep, held in replaceable function
 * pointers, so tests can drive time. Fields that other threads write (handles, states, the key
 * ring, queued bytes, abort) are read and written through atomic_ref. A dialog that sees its abort
 * ends through DialogEnd, which leaves the thread unless a test hook returns instead.
 */
#include "dialogapi_audio.h"

#include "dialogtable.h"
#include "log.h"
#include "modules.h"
#include "prompts.h"
#include "thread.h"
#include "timevalue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dialogwake.h"

// Prompt type passed both to PromptFind and to AudioSendFile, so the file found is the kind the
// adapter is told to play.
#define PROMPT_TYPE 0x0108u

namespace {

// Gives atomic access to a plain field that other threads also touch, without changing the
// record's layout.
template <class T> std::atomic_ref<T> Atomic(T& word)
{
    return std::atomic_ref<T>(word);
}
template <class T> T Load(const T& word)
{
    // The const_cast only lets atomic_ref be built over a const field; the field is only loaded,
    // never written.
    return std::atomic_ref<T>(const_cast<T&>(word)).load();
}

uint32_t RealTick()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds truncated to 32 bits, so the value wraps; callers compare differences, never
    // absolute values.
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

void RealSleep(uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // On a signal, nanosleep leaves the unslept rest in ts, so the loop sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Test seams: WaitStepOrEvent compares g_sleep with RealSleep to choose between the event wait and
// the test sleep.
uint32_t (*g_tick)() = RealTick;
void (*g_sleep)(uint32_t) = RealSleep;
void (*g_endHook)(DialogRecord*) = nullptr;

bool EntryLive(const DialogConnection& c)
{
    // A handle of -1 marks a free connection entry.
    return Load(c.handle) != -1;
}

bool KeyWaiting(const DialogRecord* rec)
{
    // The ring is empty when the read and write indices match modulo DIALOG_DTMF_RING.
    return Load(rec->dtmfRead) % DIALOG_DTMF_RING != Load(rec->dtmfWrite) % DIALOG_DTMF_RING;
}

// Copies the prompt to dst without following a link planted at the target.
int CopyPrompt(const char* src, const char* dst)
{
    // Returns 0 on success or the errno of the first failing step; both descriptors are closed on
    // every path after they open.
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    // O_TRUNC overwrites an existing copy.
    int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        int e = errno;
        close(in);
        return e;
    }
    char buf[65536];
    int err = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        // Loops over short writes; a write of 0 bytes becomes EIO, so the loop cannot spin
        // forever.
        for (ssize_t off = 0; off < n && !err;) {
            ssize_t w = write(out, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                err = w < 0 ? errno : EIO;
            else
                off += w;
        }
        if (err)
            break;
    }
    // A close error of the output is kept only if nothing failed before, because buffered data may
    // be lost there.
    if (close(out) != 0 && !err)
        err = errno;
    close(in);
    return err;
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------------

uint32_t DialogApiTick()
{
    return g_tick();
}

void DialogApiSleep(uint32_t ms)
{
    g_sleep(ms);
}

void DialogApiSetClock(uint32_t (*tick)(), void (*sleepMs)(uint32_t))
{
    // A null argument puts back the real clock or sleep.
    g_tick = tick ? tick : RealTick;
    g_sleep = sleepMs ? sleepMs : RealSleep;
}

void DialogApiSetEndHook(void (*hook)(DialogRecord*))
{
    g_endHook = hook;
}

void DialogEnd(DialogRecord* rec)
{
    if (g_endHook) {
        g_endHook(rec);
        return;
    }
    // Only the dialog's own thread may be ended; on any other thread (a plug-in's
    // StartRequest) the call just fails.
    if (!rec || !rec->thread || rec->threadId != ThreadCurrentId())
        return;
    // Releases the slot before leaving, because pthread_exit does not return.
    DialogSlotRelease(rec);
    pthread_exit(nullptr);
}

void DialogStampAlive(DialogRecord* rec)
{
    // Stamped by nearly every API call, so a dialog busy in these calls keeps its alive time
    // fresh.
    Atomic(rec->alive).store(TimeNow());
}

int DialogAborted(const DialogRecord* rec)
{
    return Load(rec->abort) != 0;
}

// A wait of at most ms that an event of the dialog (its prompt's end, a key, the abort
// after a hang-up) ends at once; with a test clock, the test's sleep of 100 ms. A waiting
// dialog sleeps through its events' gaps: a wake-up every 100 ms cost every call more
// CPU than its audio.
static void WaitStepOrEvent(DialogRecord* rec, uint32_t seq, uint32_t ms)
{
    // The event wait is limited to 1 to 1000 ms; for example, a wait of 0 becomes 1 and one of
    // 5000 becomes 1000, so callers loop.
    if (g_sleep == RealSleep)
        DialogWakeWait(rec, seq, std::clamp<uint32_t>(ms, 1, 1000));
    else
        g_sleep(100);
}

int DialogWaitStep(DialogRecord* rec)
{
    // A plain sleep that no event shortens: each call costs a full 100 ms.
    g_sleep(100);
    if (DialogAborted(rec)) {
        DialogEnd(rec);
        return 0;
    }
    return 1;
}

int DialogConnectionCount(const DialogRecord* rec)
{
    int n = 0;
    for (const DialogConnection& c : rec->connections)
        n += EntryLive(c) ? 1 : 0;
    return n;
}

void DialogStopOutput(DialogRecord* rec)
{
    if (!Audio.AudioSendFile)
        return;
    for (const DialogConnection& c : rec->connections) {
        int32_t h = Load(c.handle);
        // Only kind 1 connections get the stop; a null file with type 0 is what asks the adapter
        // to stop output.
        if (h >= 0 && ConnectionKind(h) == 1)
            Audio.AudioSendFile(h, nullptr, 0);
    }
}

// ---- end of a dialog -----------------------------------------------------------------------

void WaitForAbort(DialogRecord* rec)
{
    if (!rec)
        return;
    for (;;) {
        // The sequence is read before the abort check, and that earlier value is what the wait is
        // given.
        uint32_t seq = DialogWakeSeq(rec);
        if (DialogAborted(rec))
            break;
        // A module stop sets the abort without a wake-up: seen within a second.
        WaitStepOrEvent(rec, seq, 1000);
    }
    DialogEnd(rec);
}

void ExitDialog(DialogRecord* rec)
{
    if (rec)
        DialogEnd(rec);
}

// ---- prompts ---------------------------------------------------------------------------------

int Say(DialogRecord* rec, const char* text)
{
    if (!rec || !text)
        return 0;
    DialogStampAlive(rec);
    std::string target;
    // "{name}text" finds or creates the prompt for text and copies it beside itself as name;
    // nothing is played. For example, "{abc}hello" gives target "abc" and text "hello".
    if (text[0] == '{') {
        const char* close = strchr(text + 1, '}');
        // A name of more than 259 characters, or one with no closing brace, is refused.
        if (!close || close - (text + 1) > 259) {
            LogPrintf("dialog %s: error: prompt copy name too long or not closed", rec->name);
            return 0;
        }
        target.assign(text + 1, (size_t)(close - (text + 1)));
        text = close + 1;
        // The copy lands beside the prompt; only a plain name may say where.
        if (!PromptIsPlainName(target.c_str())) {
            LogPrintf("dialog %s: error: invalid prompt copy name", rec->name);
            return 0;
        }
    }
    // A language of 0 means no voice is set, so the default voice is taken and kept in the record.
    if (rec->DialogVoice.language == 0)
        rec->DialogVoice = TtsVoiceDefault;
    char file[4096];
    if (!PromptFind(text, PROMPT_TYPE, 1, &rec->DialogVoice, file, sizeof file)) {
        LogPrintf("dialog error: can't find or create prompt for '%s'", text);
        return 0;
    }
    if (!target.empty()) {
        std::string dst = file;
        size_t slash = dst.rfind('/');
        // The target replaces the last path part; with no slash in file, the target alone is the
        // destination.
        dst = (slash == std::string::npos ? std::string() : dst.substr(0, slash + 1)) + target;
        struct stat a, b;
        // A copy onto itself would truncate the prompt.
        if (stat(file, &a) == 0 && stat(dst.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            return 1;
        int err = CopyPrompt(file, dst.c_str());
        if (err) {
            LogPrintf("CopyFile failed %d dst=%s src=%s", err, dst.c_str(), file);
            return 0;
        }
        return 1;
    }
    // Only the first live entry whose state has bit 4 set and bit 16 clear plays the prompt; later
    // entries are not tried.
    bool live = false;
    for (const DialogConnection& c : rec->connections) {
        int32_t h = Load(c.handle);
        if (h == -1)
            continue;
        live = true;
        uint32_t st = Load(c.state);
        if (!(st & 4) || (st & 16))
            continue;
        int32_t r = Audio.AudioSendFile ? Audio.AudioSendFile(h, file, PROMPT_TYPE) : AUDIO_ERR_NOT_ACTIVE;
        if (r != 0) {
            LogPrintf("dialog error: AudioSendFile('%s') failed: error %d", file, (int)r);
            return 0;
        }
        return 1;
    }
    // The warning is logged only when some entry was live but none was in that state; with no live
    // entry, 0 is returned without a log.
    if (live)
        LogPrintf("dialog warning: no connection in right state for audio output");
    return 0;
}

void SetOutputVolume(DialogRecord* rec, int percent)
{
    if (!rec || !Audio.AudioSetParam)
        return;
    for (const DialogConnection& c : rec->connections) {
        int32_t h = Load(c.handle);
        // Negative percents become 0; all live entries get the same volume.
        if (h != -1)
            Audio.AudioSetParam(h, AUDIOPARAM_TX_VOLUME, percent < 0 ? 0 : percent);
    }
}

// The adapter reports the queued bytes a moment after AudioSendFile; a prompt still
// marked as sending counts as queued until that report has come.
static bool SendingWithoutLevel(DialogRecord* rec)
{
    if (!Audio.AudioGetState)
        return false;
    for (const DialogConnection& c : rec->connections) {
        int32_t h = Load(c.handle);
        if (h >= 0 && ConnectionKind(h) == 1) {
            int32_t st = Audio.AudioGetState(h);
            // Negative and zero states are skipped; only a positive state with the sending bit
            // counts.
            if (st > 0 && (st & AUDIO_STATE_SENDING))
                return true;
        }
    }
    return false;
}

void WaitPrompt(DialogRecord* rec)
{
    if (!rec)
        return;
    DialogStampAlive(rec);
    if (DialogAborted(rec)) {
        DialogEnd(rec);
        return;
    }
    int32_t q = Load(rec->PromptBytesQueued);
    // Up to 10 steps (about 1 s) let the adapter's first level report arrive after AudioSendFile.
    for (int i = 0; q <= 0 && i < 10 && SendingWithoutLevel(rec); ++i) {
        if (!DialogWaitStep(rec))
            return;
        q = Load(rec->PromptBytesQueued);
    }
    if (q <= 0)
        return;
    // The limit is 1 s plus (q + 1000) / 8 ms; for example, q = 8000 gives 1125, so the deadline
    // is now + 2125 ms.
    uint32_t deadline = g_tick() + 1000u + (uint32_t)((q + 1000) / 8);
    uint32_t seq = DialogWakeSeq(rec);
    for (;;) {
        // The prompt's end, a key and the abort wake the wait; the time limit ends it.
        int32_t left = (int32_t)(deadline - g_tick());
        WaitStepOrEvent(rec, seq, left < 0 ? 1u : (uint32_t)left + 1);
        // Read again after each wake, so the next wait sleeps until a newer event.
        seq = DialogWakeSeq(rec);
        if (DialogAborted(rec)) {
            DialogEnd(rec);
            return;
        }
        DialogStampAlive(rec);
        q = Load(rec->PromptBytesQueued);
        // The signed difference survives the wrap of the 32-bit tick.
        if ((int32_t)(g_tick() - deadline) > 0) {
            LogPrintf("dialog %s warning: WaitPrompt exceeded timeout (%u left)", rec->name,
                      (unsigned)(q < 0 ? 0 : q));
            return;
        }
        if (DialogConnectionCount(rec) == 0)
            return;
        // A key cuts the prompt off; the loop continues only while the adapter still reports
        // sending, until q drops to 0 or the deadline passes.
        if (KeyWaiting(rec)) {
            DialogStopOutput(rec);
            // An adapter that drops its queue without a level report is done too.
            if (!SendingWithoutLevel(rec))
                return;
        }
        if (q <= 0)
            return;
    }
}

int WaitSilence(DialogRecord* rec, int silenceMs, int timeoutMs)
{
    if (!rec)
        return 0;
    DialogStampAlive(rec);
    if (DialogConnectionCount(rec) == 0)
        return 0;
    // 0 starts a measurement that is read back from SilenceMs; every exit, including the abort,
    // sets it back to -1.
    Atomic(rec->SilenceMs).store(0);
    uint32_t start = g_tick();
    int result = 0;
    for (;;) {
        g_sleep(100);
        if (DialogAborted(rec)) {
            Atomic(rec->SilenceMs).store(-1);
            DialogEnd(rec);
            return 0;
        }
        if (DialogConnectionCount(rec) == 0) {
            result = 0;
            break;
        }
        // Reaching the silence and reaching the timeout both return silenceMs; 0 means that no
        // connection was left or that the dialog aborted.
        if (Load(rec->SilenceMs) >= silenceMs || (int64_t)(g_tick() - start) >= timeoutMs) {
            result = silenceMs;
            break;
        }
    }
    Atomic(rec->SilenceMs).store(-1);
    return result;
}

// ---- keys -------------------------------------------------------------------------------------

int PeekDtmf(DialogRecord* rec)
{
    if (!rec)
        return 0;
    DialogStampAlive(rec);
    if (!KeyWaiting(rec))
        return 0;
    // Reads the oldest key without consuming it.
    return (unsigned char)rec->dtmf[Load(rec->dtmfRead) % DIALOG_DTMF_RING];
}

int GetDtmf(DialogRecord* rec)
{
    if (!rec)
        return 0;
    DialogStampAlive(rec);
    if (!KeyWaiting(rec))
        return 0;
    uint32_t r = Load(rec->dtmfRead) % DIALOG_DTMF_RING;
    int key = (unsigned char)rec->dtmf[r];
    // Only the read index moves here; the write index is advanced by whoever fills the ring.
    Atomic(rec->dtmfRead).store((r + 1) % DIALOG_DTMF_RING);
    return key;
}

int GetDtmfWait(DialogRecord* rec, int ms)
{
    if (!rec)
        return 0;
    DialogStampAlive(rec);
    int32_t q = Load(rec->PromptBytesQueued);
    // The limit grows by q / 8 ms of queued prompt; for example, ms = 3000 and q = 16000 give 5000
    // ms.
    int64_t limit = (int64_t)ms + (q > 0 ? q / 8 : 0);
    uint32_t start = g_tick();
    for (;;) {
        uint32_t seq = DialogWakeSeq(rec);
        if (KeyWaiting(rec)) {
            // The key is consumed and the prompt stopped, so a key press cuts the prompt off.
            int key = GetDtmf(rec);
            DialogStopOutput(rec);
            return key;
        }
        // The caller decides what a hang-up means here.
        if (DialogAborted(rec))
            return 0;
        int64_t elapsed = (int64_t)(g_tick() - start);
        if (elapsed >= limit)
            return 0;
        // The wait is capped at 1000 ms, so the loop checks again at least once a second.
        WaitStepOrEvent(rec, seq, (uint32_t)std::min<int64_t>(limit - elapsed, 1000));
    }
}

void FlushDtmf(DialogRecord* rec)
{
    if (!rec)
        return;
    DialogStampAlive(rec);
    // Empties the ring by moving the read index up to the write index.
    Atomic(rec->dtmfRead).store(Load(rec->dtmfWrite) % DIALOG_DTMF_RING);
}

// ---- recognition ----------------------------------------------------------------------------------

void Recognize(DialogRecord* rec, const char* rule, int timeoutMs)
{
    if (!rec)
        return;
    DialogStampAlive(rec);
    // A recognition handle of -1 means the dialog has no recognizer, and nothing is done.
    int32_t h = rec->recognition;
    if (h == -1 || !Recog.RecStart || !rule)
        return;
    for (;;) {
        if (!Recog.RecSetRule(h, rule))
            LogPrintf("%s: error setting rule", rec->name);
        int32_t q = Load(rec->PromptBytesQueued);
        // The recognizer's timeout is extended by the queued prompt, as in GetDtmfWait.
        Recog.RecSetParam(h, REC_PARAM_TIMEOUT, timeoutMs + (q > 0 ? q / 8 : 0));
        // If the start fails, the prompt is still played out before returning.
        if (!Recog.RecStart(h)) {
            WaitPrompt(rec);
            return;
        }
        // Polls every 100 ms while the recognizer reports either busy state; if all connections
        // are gone, the recognition is aborted.
        for (;;) {
            if (!DialogWaitStep(rec))
                return;
            if (DialogConnectionCount(rec) == 0) {
                Recog.RecAbort(h);
                break;
            }
            int32_t st = Recog.RecGetState(h);
            if (st != REC_STATE_BUSY1 && st != REC_STATE_BUSY2)
                break;
        }
        // Once the prompt has finished, one pass is enough, whatever was recognized.
        if (Load(rec->PromptBytesQueued) <= 0)
            break;
        // Still prompting: listen again unless something was understood.
        if (Recog.RecGetNumResults(h) >= 1) {
            const char* u = Recog.RecGetUtterance(h, 0);
            if (u && *u)
                break;
        }
    }
    // A positive timeout stops any prompt still playing once recognition ends.
    if (timeoutMs > 0)
        DialogStopOutput(rec);
}

int32_t DialogRecSetParam(DialogRecord* rec, int32_t index, int32_t value)
{
    // This wrapper and the ones below return 0, an empty string or the given default when there is
    // no record or the module lacks the function.
    return rec && Recog.RecSetParam ? Recog.RecSetParam(rec->recognition, index, value) : 0;
}

int32_t DialogRecAddRulePattern(DialogRecord* rec, const char* rule, const char* pattern,
                                const char* value)
{
    return rec && Recog.RecAddRulePattern
               ? Recog.RecAddRulePattern(rec->recognition, rule, pattern, value)
               : 0;
}

int32_t DialogRecGetNumResults(DialogRecord* rec)
{
    return rec && Recog.RecGetNumResults ? Recog.RecGetNumResults(rec->recognition) : 0;
}

int32_t DialogRecGetResultConf(DialogRecord* rec, int32_t index)
{
    return rec && Recog.RecGetResultConf ? Recog.RecGetResultConf(rec->recognition, index) : 0;
}

const char* DialogRecGetUtterance(DialogRecord* rec, int32_t index)
{
    const char* u = rec && Recog.RecGetUtterance ? Recog.RecGetUtterance(rec->recognition, index)
                                                 : nullptr;
    // Never returns null, so callers can use the string directly.
    return u ? u : "";
}

const char* DialogRecGetKeyValue(DialogRecord* rec, int32_t index, const char* key,
                                 const char* defaultValue)
{
    return rec && Recog.RecGetKeyValue
               ? Recog.RecGetKeyValue(rec->recognition, index, key, defaultValue)
               : defaultValue;
}

int32_t DialogRecSetGrammar(DialogRecord* rec, const char* grammar)
{
    return rec && Recog.RecSetGrammar ? Recog.RecSetGrammar(rec->recognition, grammar) : 0;
}

void DialogApiAudioRegister(DialogApiTable* t)
{
    if (!t)
        return;
    // Only this module's slots are written; the others in the table are left as they are.
    t->WaitForAbort = WaitForAbort;
    t->ExitDialog = ExitDialog;
    t->Say = Say;
    t->SetOutputVolume = SetOutputVolume;
    t->WaitPrompt = WaitPrompt;
    t->WaitSilence = WaitSilence;
    t->Recognize = Recognize;
    t->DialogRecSetParam = DialogRecSetParam;
    t->DialogRecAddRulePattern = DialogRecAddRulePattern;
    t->DialogRecGetNumResults = DialogRecGetNumResults;
    t->DialogRecGetResultConf = DialogRecGetResultConf;
    t->DialogRecGetUtterance = DialogRecGetUtterance;
    t->DialogRecGetKeyValue = DialogRecGetKeyValue;
    t->DialogRecSetGrammar = DialogRecSetGrammar;
    t->GetDtmf = GetDtmf;
    t->GetDtmfWait = GetDtmfWait;
    t->PeekDtmf = PeekDtmf;
    t->FlushDtmf = FlushDtmf;
}
