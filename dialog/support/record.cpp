// Recordings and received faxes: the recording wait, the voice message with its
// conversions, the stored fax with its log rows, mail and print or copy.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "audioformat.h"
#include "log.h"
#include "platform.h"
#include "strutil.h"
#include "supportinternal.h"
#include "timevalue.h"
#include "vfolder.h"

namespace {

template <class T> T LoadWord(const T& w)
{
    return std::atomic_ref<T>(const_cast<T&>(w)).load();
}

uint32_t RandomWord()
{
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v)
        v = support::TickMs() ^ (uint32_t)getpid();
    return v;
}

// The real folder of a virtual one, ending with '/'; "" when it is not configured.
std::string RealFolder(const char* virtualFolder)
{
    char buf[4096];
    if (!VirtualPathMap(buf, sizeof buf, virtualFolder))
        return "";
    std::string f = buf;
    if (!f.empty() && f.back() != '/')
        f += '/';
    return f;
}

long long FileBytes(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

int ConfigSeconds(DialogRecord* rec, const char* label, int fallback)
{
    int v = GetConfigInt(rec, label);
    return v < 0 ? fallback : v;
}

void Notify(DialogRecord* rec, const ContactRecord& c)
{
    NotifyJobActivity(rec, c.userid);
}

}  // namespace

void WaitRecording(DialogRecord* rec, int timeoutSeconds, int endTimeoutSeconds, int maxSeconds)
{
    if (!rec || timeoutSeconds <= 0)
        return;
    uint32_t start = support::TickMs();
    int64_t limit = (int64_t)timeoutSeconds * 1000;
    bool ending = false;
    for (;;) {
        if (LoadWord(rec->abort))
            break;
        int64_t elapsed = (int64_t)(uint32_t)(support::TickMs() - start);
        if (elapsed >= (int64_t)maxSeconds * 1000)
            break;
        // Once the caller has spoken longer than the first limit, a shorter pause ends it.
        if (!ending && elapsed > (int64_t)timeoutSeconds * 1000) {
            limit = (int64_t)endTimeoutSeconds * 1000;
            ending = true;
        }
        if (LoadWord(rec->SilenceMs) >= limit)
            break;
        support::SleepMs(100);
    }
}

int RecordVoiceMessage(DialogRecord* rec, uint32_t sortid, const ContactRecord* contacts, int count, int kind)
{
    if (!rec)
        return 0;
    if (count < 0 || !contacts)
        count = 0;
    bool always = GetConfigBool(rec, "boolMailNotifyAlways") != 0;
    if (LoadWord(rec->abort)) {
        if (always)
            SendNotificationMail(rec, contacts, count, nullptr, 0, nullptr, kind, 0);
        return 0;
    }

    char base[260];
    snprintf(base, sizeof base, "%08x_%s_%08x", sortid ? sortid : RandomWord(),
             count > 0 ? contacts[0].phone_int : "", support::TickMs());
    FileNameSafe(base);
    std::string name = base;
    std::string folder = RealFolder("/record/");
    bool kept = false;
    std::string attachment, fileName;
    long long bytes = 0;
    // The prompt before the beep may end the dialog thread on a hang-up: reserve the
    // file only after it, so no empty recording is left behind.
    rec->api.WaitPrompt(rec);
    if (folder.empty() || !support::ReserveFile(folder, &name, ".pcm")) {
        LogPrintf("%s: error: can't create a file for the recording", rec->name);
    } else {
        std::string pcm = folder + name + ".pcm";
        std::string virtualPcm = "/record/" + name + ".pcm";
        if (!rec->api.RecordOpen(rec, virtualPcm.c_str(), 0)) {
            unlink(pcm.c_str());
        } else {
            std::atomic_ref<int32_t>(rec->SilenceMs).store(0);
            WaitRecording(rec, ConfigSeconds(rec, "answerphone_timeout", 8),
                          ConfigSeconds(rec, "answerphone_endtimeout", 3),
                          ConfigSeconds(rec, "answerphone_maxtime", 60));
            rec->api.RecordClose(rec);
            PlayPromptLabel(rec, "p_thankyou", 500);
            AudioFileTrimSilence(pcm.c_str(), 0x0108, -1);
            bytes = FileBytes(pcm);
            if (bytes < 2 * 16000) {
                unlink(pcm.c_str());
            } else {
                std::string mp3 = folder + name + ".mp3", wav = folder + name + ".wav";
                bool haveMp3 = false, haveWav = false;
                if (!GetConfigBool(rec, "boolNoMP3")) {
                    haveMp3 = AudioFileConvert(mp3.c_str(), 0x0610, pcm.c_str(), 0x0108) == 1;
                    if (!haveMp3) {
                        unlink(mp3.c_str());
                        LogPrintf("warning: can't convert to mp3. codec missing?");
                    }
                }
                haveWav = AudioFileConvert(wav.c_str(), 0x0208, pcm.c_str(), 0x0108) == 1;
                if (!haveWav)
                    unlink(wav.c_str());
                if (haveMp3) {
                    attachment = mp3;
                    fileName = name + ".mp3";
                } else if (haveWav) {
                    attachment = wav;
                    fileName = name + ".wav";
                }
            }
        }
    }

    if (!attachment.empty()) {
        int seconds = (int)(bytes / 16000);
        for (int i = 0; i < count; i++) {
            WriteLogfileEntry(rec, i == 0 ? sortid : 0, &contacts[i], "Anrufbeantworter", fileName.c_str(), 0);
            Notify(rec, contacts[i]);
        }
        const char* files[] = {attachment.c_str()};
        SendNotificationMail(rec, contacts, count, files, 1, nullptr, kind, seconds);
        kept = true;
    } else if (always) {
        SendNotificationMail(rec, contacts, count, nullptr, 0, nullptr, kind, 0);
    }
    if (kept) {
        CleanupOldFiles(rec);
        rec->api.WaitPrompt(rec);
    }
    return kept ? 1 : 0;
}

int StoreReceivedFax(DialogRecord* rec, uint32_t sortid, const ContactRecord* contacts, int count)
{
    if (!rec)
        return 0;
    if (count < 0 || !contacts)
        count = 0;
    std::string folder = RealFolder("/fax.in/");
    if (folder.empty()) {
        folder = PlatformTempFolder();
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
    }
    time_t now = (time_t)TimeNow();
    struct tm t;
    localtime_r(&now, &t);
    char base[260];
    snprintf(base, sizeof base, "fax_%04d%02d%02d_%02d%02d%02d_(%s)", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, rec->remoteNumber);
    FileNameSafe(base);
    std::string name = base;
    // The ".pdf" name is taken at once, so two faxes of one second from one number
    // never write into each other's files.
    if (!support::ReserveFile(folder, &name, ".pdf")) {
        LogPrintf("%s: error: can't create a file for the fax", rec->name);
        return 0;
    }
    std::string stem = folder + name;
    std::string pdf = stem + ".pdf", tif = stem + ".tif", png = stem + ".png";
    int pages = 0;
    int written = rec->api.FaxConvertSlot ? rec->api.FaxConvertSlot(rec->faxSlot, pdf.c_str(), 14, &pages) : 0;
    if (!(written & 2))
        LogPrintf("%s: warning: can't convert data to PDF file", rec->name);
    if (!(written & 4))
        LogPrintf("%s: warning: can't convert data to TIFF file", rec->name);
    if (!(written & 8))
        LogPrintf("%s: warning: can't convert data to PNG file", rec->name);
    if (!(written & 2))
        unlink(pdf.c_str());  // the reserved name holds nothing
    if (!(written & 14)) {
        int pagesSff = 0;
        rec->api.FaxConvertSlot(rec->faxSlot, (stem + ".sff").c_str(), 1, &pagesSff);
    }

    char result[64];
    if (pages > 0)
        snprintf(result, sizeof result, "Faxempfang (%d Seite%s)", pages, pages >= 2 ? "n" : "");
    else
        snprintf(result, sizeof result, "Faxempfang");
    std::string fileName = name + ".pdf";
    for (int i = 0; i < count; i++) {
        WriteLogfileEntry(rec, i == 0 ? sortid : 0, &contacts[i], result, fileName.c_str(), 0);
        Notify(rec, contacts[i]);
    }

    bool noPdf = GetConfigBool(rec, "boolNoPDFMail"), noTif = GetConfigBool(rec, "boolNoTIFFMail"),
         noPng = GetConfigBool(rec, "boolNoPNGMail");
    // Only files that were written can go with the mail.
    const char* files[2];
    int n = 0;
    if (!noPdf && (written & 2))
        files[n++] = pdf.c_str();
    if (!noTif && (written & 4))
        files[n++] = tif.c_str();
    const char* preview = !noPng && (written & 8) ? png.c_str() : nullptr;
    SendNotificationMail(rec, contacts, count, files, n, preview, NOTIFY_FAX_RECEIVED, pages);
    PrintOrCopyFax(rec, contacts, count, pdf.c_str(), (noPdf ? 0 : FAXCOPY_PDF) | (noTif ? 0 : FAXCOPY_TIF));
    return pages;
}
