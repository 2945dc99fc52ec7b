// Mail to fax: one received mail becomes a job for the fax-sending plug-in, offered
// to the dialog engine like a network job, and the plug-in's verdict becomes the SMTP
// reply to the end of the mail data.
#include "smtpd.h"

#include "checksum.h"
#include "crc32.h"
#include "mimeparse.h"
#include "mwtp/mwtp_util.h"
#include "strutil.h"
#include "../audio/include/audioadapter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <strings.h>

namespace {

const char kTarget[] = "copyout.obd";
const int64_t kWatchLimit = 60000;  // no change of status or progress for this long: 408
const int kWatchTickMs = 50;        // how soon a verdict is seen
const int64_t kRingWindowMs = 20000;    // an offer answered "ask later" is repeated this long
const int64_t kRingFirstPauseMs = 10;   // pauses between offers double from this ...
const int64_t kRingMaxPauseMs = 250;    // ... up to this

// A name from the client as a log line shows it: no control character splits the line.
std::string PrintableText(const char* text)
{
    std::string t = text;
    for (char& ch : t)
        if ((unsigned char)ch < 0x20 || ch == 0x7F)
            ch = '?';
    return t;
}

// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" of a digest read as a GUID.
void GuidText(char* out, size_t size, const uint8_t d[16])
{
    unsigned a = (unsigned)d[0] | (unsigned)d[1] << 8 | (unsigned)d[2] << 16 | (unsigned)d[3] << 24;
    unsigned b = (unsigned)d[4] | (unsigned)d[5] << 8;
    unsigned c = (unsigned)d[6] | (unsigned)d[7] << 8;
    snprintf(out, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", a, b, c, d[8], d[9],
             d[10], d[11], d[12], d[13], d[14], d[15]);
}

void FillFromHeaders(MimeEntity& mail, MwtpJob* job)
{
    if (!mail.from.name.empty())
        StrCopy(job->fromName, mail.from.name.c_str(), sizeof job->fromName);
    if (!mail.to.name.empty())
        StrCopy(job->toName, mail.to.name.c_str(), sizeof job->toName);
    if (!mail.replyTo.local.empty())
        StrCopy(job->email, MailAddressFormat(&mail.replyTo).c_str(), sizeof job->email);
    else if (!job->email[0] && !mail.from.local.empty())
        StrCopy(job->email, MailAddressFormat(&mail.from).c_str(), sizeof job->email);
    if (!mail.userAgent.empty())
        StrCopy(job->userAgent, mail.userAgent.c_str(), sizeof job->userAgent);
    std::string key = mail.messageId;
    if (key.empty())
        key = MailAddressFormat(&mail.from) + MailAddressFormat(&mail.to) + mail.date;
    uint8_t d[16];
    Md5Digest(d, key.data(), key.size());
    GuidText(job->jobGuid, sizeof job->jobGuid, d);

    // "tsid:...; clip:..." items may stand among ordinary subject text.
    if (!mail.subject.empty()) {
        for (const std::string& item : SmtpSplitList(mail.subject, ";,")) {
            std::vector<std::string> kv = SmtpSplitList(item, ":");
            if (kv.size() != 2 || kv[1].empty())
                continue;
            if (strcasecmp(kv[0].c_str(), "tsid") == 0)
                StrCopy(job->tsid, kv[1].c_str(), sizeof job->tsid);
            else if (strcasecmp(kv[0].c_str(), "clip") == 0)
                StrCopy(job->clip, kv[1].c_str(), sizeof job->clip);
        }
    }
    std::string id = std::string(job->user) + job->userAgent;
    snprintf(job->userId, sizeof job->userId, "%08x", Crc32Update(0, id.data(), id.size()));
}

// Waits until the dialog's verdict is in, or 60 s pass without a change. A job the
// dialog has taken for good (it is storing it) is waited for however long that takes:
// the answer to the sender must say what became of the fax.
int32_t WatchVerdict(MwtpJob* job)
{
    int64_t now = SmtpdClockMs();
    int64_t deadline = now + kWatchLimit;
    int32_t lastStatus = MwtpJobGetStatus(job);
    uint32_t lastProgress = MwtpJobGetProgress(job);
    int tick = 1;
    for (;;) {
        int32_t st = MwtpJobGetStatus(job);
        if (st >= 200)
            return st;
        uint32_t pr = MwtpJobGetProgress(job);
        if (st != lastStatus || pr != lastProgress) {
            lastStatus = st;
            lastProgress = pr;
            deadline = now + kWatchLimit;
        }
        // Given up: the dialog may take or end the job in this very moment, and then
        // that wins; else it finds the job given up and drops it.
        if (now > deadline && st != MWTP_STATUS_TAKEN &&
            __atomic_compare_exchange_n(&job->status, &st, 408, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return 408;
        // Short ticks first, so a job that ends at once is answered at once.
        poll(nullptr, 0, tick);
        if (tick < kWatchTickMs)
            ++tick;
        now = SmtpdClockMs();
    }
}

} // namespace

int SmtpdMailToFax(const char* peer, const std::string& domain, MwtpJob* job,
                   const std::vector<std::string>& lines)
{
    if (!peer)
        peer = "";
    MimeEntity mail;
    if (!MimeParseLines(&mail, lines)) {
        SmtpdLog("%s\terror parsing mail data", peer);
        return 554;
    }
    FillFromHeaders(mail, job);

    if (!StrHasPrefixNoCase(domain, "fax")) {
        SmtpdLog("%s\terror: no known action for url '%s'", peer, domain.c_str());
        return 421;
    }
    job->options |= 0xE3;

    std::vector<const MimeEntity*> parts;
    MimeFindParts(&mail, &parts, "image/tiff", 999);
    if (parts.empty())
        MimeFindParts(&mail, &parts, "application/pdf", 999);
    if (parts.empty()) {
        SmtpdLog("%s\terror: no supported mime entity found", peer);
        return 554;
    }
    const MimeEntity* doc = parts[0];
    free(job->body);
    job->body = nullptr;
    job->bodyLength = 0;
    if (!doc->body.empty()) {
        job->body = malloc(doc->body.size());
        if (!job->body) {
            SmtpdLog("%s\terror: out of memory", peer);
            return 451;
        }
        memcpy(job->body, doc->body.data(), doc->body.size());
        job->bodyLength = (uint32_t)doc->body.size();
    }
    StrCopy(job->contentType, doc->contentType.c_str(), sizeof job->contentType);
    job->repeatAfter = 5;
    job->repeatMax = 5;
    // The fax is queued, that is stored, before it is sent: a full disk is a passing
    // condition the sender hears of with a temporary reply, so it tries again.
    if (!MwtpFaxOutHasRoom(job->bodyLength)) {
        SmtpdLog("%s\terror: insufficient system storage for the fax job", peer);
        return 452;
    }
    int32_t id = SmtpdNewJobId();

    char called[AUDIO_CALLED_BUFFER];
    AudioCallInfo info;
    memset(&info, 0, sizeof info);
    info.calling = peer;
    info.called = called;
    info.redirecting = "";
    info.info = "";
    info.faxId = "";

    // Offered as a quiet request to the plug-in by name, and while the engine says
    // "ask later" offered again for 20 s. That answer also means every dialog slot
    // is taken, and slots free up all the time (a fax dialog keeps its slot a second
    // after its verdict): the offer is repeated within at most 250 ms, not after
    // pauses of seconds that stalled every sender at once whenever the slots ran out.
    int32_t answer = -1;
    int64_t giveUp = SmtpdClockMs() + kRingWindowMs;
    for (int64_t pause = kRingFirstPauseMs;; pause = std::min<int64_t>(2 * pause, kRingMaxPauseMs)) {
        snprintf(called, sizeof called, "%s", kTarget);
        answer = SmtpdInfoCall(id, AUDIOCB_RING, SPEECH_NETQUIET, (int32_t)sizeof info, &info);
        int64_t left = giveUp - SmtpdClockMs();
        if (answer >= 0 || left <= 0)
            break;
        SmtpdSleepMs(std::min(pause, left));
    }
    if (answer != SPEECH_NETJOB) {
        SmtpdLog("%s\terror: can't start dialog, result code %d", peer, answer);
        return answer == RING_BUSY || answer == RING_REFUSED || answer == RING_IGNORE ? 421 : 451;
    }
    MwtpJobHold(job);  // the dialog's hold, given up when its record is cleared
    if (SmtpdInfoCall(id, AUDIOCB_MWTP_DATA, 0, (int32_t)sizeof(MwtpJob), job) < 0) {
        MwtpJobDrop(job);
        SmtpdLog("%s\terror: AUDIOCB_MWTP_DATA not accepted for connection", peer);
        return 451;
    }
    snprintf(called, sizeof called, "%s", kTarget);
    if (SmtpdInfoCall(id, AUDIOCB_CALL, SPEECH_NETJOB, (int32_t)sizeof info, &info) < 0) {
        SmtpdLog("%s\terror: AUDIOCB_CALL not accepted for connection", peer);
        return 451;
    }
    int32_t status = WatchVerdict(job);
    SmtpdLog("%s\tdialog %s responds status %d for target %s", peer, kTarget, status, job->to);
    if (status == 210) {
        SmtpdLog("%s\tsuccess: fax job queued", peer);
        return 250;
    }
    // The login was taken with 235 and is checked only here: the log says which
    // account's password failed, not that a login was missing.
    if (status == 401) {
        SmtpdLog("%s\terror: wrong password for %s", peer, PrintableText(job->user).c_str());
        return 530;
    }
    if (status == 403) {
        SmtpdLog("%s\terror: access forbidden", peer);
        return 530;
    }
    if (status < 400)
        return 250;
    SmtpdLog("%s\terror: %d %s", peer, status, MwtpStatusTextDe(status));
    // Given up after the watch, the job was dropped unsent: the sender is to try again.
    if (status == 408)
        return 451;
    // A document that could not be stored because the disk filled up meanwhile is
    // refused for now, not for good.
    if (status == MWTP_STATUS_NO_SPACE || !MwtpFaxOutHasRoom(job->bodyLength)) {
        SmtpdLog("%s\terror: insufficient system storage for the fax job", peer);
        return 452;
    }
    return 554;
}
