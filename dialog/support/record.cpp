// Recordings and received faxes: the recording wait, the voice message with its
// conversions, the stored fax with its log rows, mail and print or copy.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audioformat.h"
#include "log.h"
#include "platform.h"
#include "profile.h"
#include "strutil.h"
#include "supportinternal.h"
#include "supporttest.h"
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

// ---- stored-file jobs ----------------------------------------------------------------------
//
// What a dialog stores is described by a job file "<base>.job" beside the files, made
// before the first byte is stored and removed when the message or fax has been logged and
// mailed; the dialog holds an exclusive lock on it all that time. Files are written under
// temporary names ("<base>.part" while recording, "<base>.tmp.<ext>" while converting) and
// renamed when whole, so a kill never leaves a half-written file under a stored name. A job
// left by an earlier run of the server is finished (or its unfinished recording removed) by
// FinishStoredFiles, once no live process holds it.

namespace {

void (*g_storeStep)(const char*) = nullptr;

void Step(const char* what)
{
    if (g_storeStep)
        g_storeStep(what);
}

void Step(const char* what, const char* ext)
{
    if (g_storeStep)
        g_storeStep((std::string(what) + " " + ext).c_str());
}

const uint32_t kJobMagic = 0x4A53524Fu;
const uint32_t kNoStart = 0xFFFFFFFFu;  // the call's start was not known
enum : uint32_t { JOB_VOICE = 1, JOB_FAX = 2 };
enum : uint32_t {
    STAGE_STORING = 0,  // the recording runs, or the fax data is being saved
    STAGE_WHOLE = 1,    // the recording (.pcm) or the fax data (.sff) is whole
    STAGE_FILES = 2,    // the converted files are in place
    STAGE_LOGGED = 3,   // the log rows are written
    STAGE_MAILED = 4,   // the mail is spooled (fax: print or copy is left)
};

struct JobHeader {
    uint32_t magic;
    uint32_t size;  // sizeof(JobHeader): a file of another layout is not taken
    uint32_t type;
    uint32_t stage;
    char run[160];  // PlatformRunId of the process that made the job
    uint32_t sortid;
    int32_t kind;
    int32_t value;    // voice: seconds; fax: pages
    int32_t written;  // voice: 1 mp3, 2 wav; fax: the FAXCONV_ kinds in place
    uint32_t duration;  // seconds from the call's start to the storing
    int32_t count;
    char entryid[48];
    char remoteNumber[128];
    char remoteStationId[128];
    char base[260];
};

struct Job {
    std::string folder;  // ending with '/'
    std::string path;
    int fd = -1;
    JobHeader h{};
    std::vector<ContactRecord> contacts;

    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job()
    {
        if (fd >= 0)
            close(fd);
    }
    std::string Stem() const { return folder + h.base; }
};

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One write of the header: a kill leaves the old stage or the new one.
bool JobSave(Job& j)
{
    char header[sizeof(JobHeader)];
    memcpy(header, &j.h, sizeof header);
    bool saved = j.fd >= 0 && pwrite(j.fd, header, sizeof header, 0) == (ssize_t)sizeof header;
    if (saved)
        Step("stage", std::to_string(j.h.stage).c_str());
    return saved;
}

// Makes the job file "<base>.job" under a base name none of whose files exist yet (the
// base gets "_2", "_3", ... as ReserveFile gives it) and writes the job into it.
bool JobCreate(Job& j, const std::string& folder, std::string* base, const char* const* exts, size_t n)
{
    std::string first = *base;
    for (int k = 1; k <= 1000; k++) {
        std::string name = k == 1 ? first : first + "_" + std::to_string(k);
        bool taken = false;
        for (size_t i = 0; i < n && !taken; i++)
            taken = Exists(folder + name + exts[i]);
        if (taken)
            continue;
        std::string path = folder + name + ".job";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            LogPrintf("error: can't create file '%s': %s", path.c_str(), strerror(errno));
            return false;
        }
        // Held for the job's whole life: the start of another server that shares the folder
        // takes only jobs no live process holds. One that took this empty job as a leftover
        // in the moment before the lock has removed it: the name is tried anew.
        struct stat st;
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
            close(fd);
            continue;
        }
        j.folder = folder;
        j.path = path;
        j.fd = fd;
        j.h.magic = kJobMagic;
        j.h.size = sizeof(JobHeader);
        StrCopy(j.h.run, PlatformRunId().c_str(), sizeof j.h.run);
        StrCopy(j.h.base, name.c_str(), sizeof j.h.base);
        j.h.count = (int32_t)j.contacts.size();
        // Header and recipients in one write: a kill leaves an empty job or a whole one.
        std::vector<char> all(sizeof j.h + j.contacts.size() * sizeof(ContactRecord));
        memcpy(all.data(), &j.h, sizeof j.h);
        if (!j.contacts.empty())
            memcpy(all.data() + sizeof j.h, j.contacts.data(), j.contacts.size() * sizeof(ContactRecord));
        if (pwrite(fd, all.data(), all.size(), 0) == (ssize_t)all.size()) {
            Step("stage 0");
        } else {
            LogPrintf("error: can't write file '%s': %s", path.c_str(), strerror(errno));
            unlink(path.c_str());
            close(fd);
            j.fd = -1;
            j.path.clear();
            return false;
        }
        *base = name;
        return true;
    }
    return false;
}

void JobRemove(Job& j)
{
    bool had = !j.path.empty();
    if (had)
        unlink(j.path.c_str());
    j.path.clear();
    if (j.fd >= 0)
        close(j.fd);
    j.fd = -1;
    if (had)
        Step("job removed");
}

enum JobRead { JOB_OK, JOB_BUSY, JOB_BAD };

// Opens a job left in a folder and takes it. A job a live process holds (its writer, or a
// dialog finishing it) is busy; the lock is tried on an open of its own, which another
// open of this same process holding it refuses as well.
JobRead JobLoad(Job& j, const std::string& folder, const std::string& file)
{
    j.folder = folder;
    j.path = folder + file;
    j.fd = open(j.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (j.fd < 0)
        return JOB_BUSY;
    struct stat st;
    // Held, or taken and finished by another dialog while this one waited for it.
    if (flock(j.fd, LOCK_EX | LOCK_NB) != 0 || fstat(j.fd, &st) != 0 || st.st_nlink == 0)
        return JOB_BUSY;
    if (!S_ISREG(st.st_mode) || pread(j.fd, &j.h, sizeof j.h, 0) != (ssize_t)sizeof j.h ||
        j.h.magic != kJobMagic || j.h.size != sizeof(JobHeader) || j.h.count < 0 || j.h.count > 64)
        return JOB_BAD;
    j.h.run[sizeof j.h.run - 1] = 0;
    j.h.base[sizeof j.h.base - 1] = 0;
    j.h.entryid[sizeof j.h.entryid - 1] = 0;
    j.h.remoteNumber[sizeof j.h.remoteNumber - 1] = 0;
    j.h.remoteStationId[sizeof j.h.remoteStationId - 1] = 0;
    // The base must name the job's own files.
    if (file != std::string(j.h.base) + ".job")
        return JOB_BAD;
    j.contacts.resize((size_t)j.h.count);
    size_t bytes = j.contacts.size() * sizeof(ContactRecord);
    if (bytes && pread(j.fd, j.contacts.data(), bytes, sizeof j.h) != (ssize_t)bytes)
        return JOB_BAD;
    for (ContactRecord& c : j.contacts) {
        c.userid[sizeof c.userid - 1] = c.contactid[sizeof c.contactid - 1] = 0;
        c.gender[sizeof c.gender - 1] = c.title1[sizeof c.title1 - 1] = 0;
        c.firstname1[sizeof c.firstname1 - 1] = c.lastname1[sizeof c.lastname1 - 1] = 0;
        c.lastname2[sizeof c.lastname2 - 1] = c.phone_int[sizeof c.phone_int - 1] = 0;
        c.email[sizeof c.email - 1] = 0;
    }
    return JOB_OK;
}

// A copy of a file into a new file; 1 done.
bool CopyInto(const std::string& src, const std::string& dst)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    bool ok = out >= 0;
    char buf[65536];
    for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;)
        ok = n > 0 && PlatformWriteAll(out, buf, (size_t)n) == (size_t)n;
    if (out >= 0 && close(out) != 0)
        ok = false;
    close(in);
    if (!ok)
        unlink(dst.c_str());
    return ok;
}

// Converted files are made under "<base>.tmp.<ext>" and renamed when whole.
bool Publish(const std::string& stem, const char* ext)
{
    std::string tmp = stem + ".tmp" + ext;
    if (rename(tmp.c_str(), (stem + ext).c_str()) == 0) {
        Step("rename", ext);
        return true;
    }
    unlink(tmp.c_str());
    return false;
}

void RemoveTemporaries(const std::string& stem)
{
    for (const char* ext : {".pcm", ".mp3", ".wav", ".pdf", ".tif", ".png", ".sff"})
        unlink((stem + ".tmp" + ext).c_str());
}

const char kDropRows[] = "DELETE FROM logfile WHERE record = ? AND entryid <> ?";

// A dialog finishing another run's job speaks for that call: the fields the log rows
// and the mail take from the record are the job's while it works.
struct CallOfJob {
    DialogRecord* rec;
    char remoteNumber[128];
    char remoteStationId[128];
    uint32_t started;
    int32_t faxSlot;
    MwtpJob* job;
    CallOfJob(DialogRecord* r, const JobHeader& h) : rec(r)
    {
        memcpy(remoteNumber, rec->remoteNumber, sizeof remoteNumber);
        memcpy(remoteStationId, rec->remoteStationId, sizeof remoteStationId);
        started = rec->started;
        faxSlot = rec->faxSlot;
        job = rec->job;
        StrCopy(rec->remoteNumber, h.remoteNumber, sizeof rec->remoteNumber);
        StrCopy(rec->remoteStationId, h.remoteStationId, sizeof rec->remoteStationId);
        // The mail tells the call's own duration, not the time until this late finish.
        rec->started = h.duration == kNoStart ? 0 : TimeNow() - h.duration;
        // The fax of this dialog's own slot is not the stored one: nothing is printed.
        rec->faxSlot = -1;
        rec->job = nullptr;
    }
    ~CallOfJob()
    {
        memcpy(rec->remoteNumber, remoteNumber, sizeof remoteNumber);
        memcpy(rec->remoteStationId, remoteStationId, sizeof remoteStationId);
        rec->started = started;
        rec->faxSlot = faxSlot;
        rec->job = job;
    }
};

void FillJob(Job& j, DialogRecord* rec, uint32_t type, uint32_t sortid, const ContactRecord* contacts, int count,
             int kind)
{
    j.h.type = type;
    j.h.stage = STAGE_STORING;
    j.h.sortid = sortid;
    j.h.kind = kind;
    j.h.duration = rec->started ? TimeNow() - rec->started : kNoStart;
    StrCopy(j.h.remoteNumber, rec->remoteNumber, sizeof j.h.remoteNumber);
    StrCopy(j.h.remoteStationId, rec->remoteStationId, sizeof j.h.remoteStationId);
    if (sortid)
        LogfileEntryId(rec, sortid, j.h.entryid, sizeof j.h.entryid);
    j.contacts.assign(contacts, contacts + count);
}

// Trims, converts, logs and mails a whole recording ("<base>.pcm"), from the job's
// stage on; the job is removed at the end. 1 when the message was kept.
int FinishVoice(DialogRecord* rec, Job& j, bool earlierRun)
{
    std::string stem = j.Stem(), pcm = stem + ".pcm";
    if (j.h.stage < STAGE_FILES) {
        j.h.value = 0;
        j.h.written = 0;
        // Trimmed on a copy, so a kill meanwhile leaves the whole recording as it was.
        std::string tmp = stem + ".tmp.pcm";
        unlink(tmp.c_str());
        if (CopyInto(pcm, tmp) && AudioFileTrimSilence(tmp.c_str(), 0x0108, -1))
            Publish(stem, ".pcm");
        else
            unlink(tmp.c_str());
        long long bytes = FileBytes(pcm);
        if (bytes < 2 * 16000) {
            unlink(pcm.c_str());
        } else {
            if (!GetConfigBool(rec, "boolNoMP3")) {
                if (AudioFileConvert((stem + ".tmp.mp3").c_str(), 0x0610, pcm.c_str(), 0x0108) == 1 &&
                    Publish(stem, ".mp3"))
                    j.h.written |= 1;
                else {
                    unlink((stem + ".tmp.mp3").c_str());
                    LogPrintf("warning: can't convert to mp3. codec missing?");
                }
            }
            if (AudioFileConvert((stem + ".tmp.wav").c_str(), 0x0208, pcm.c_str(), 0x0108) == 1 &&
                Publish(stem, ".wav"))
                j.h.written |= 2;
            else
                unlink((stem + ".tmp.wav").c_str());
            j.h.value = (int32_t)(bytes / 16000);
        }
        j.h.stage = STAGE_FILES;
        JobSave(j);
    }
    const char* ext = (j.h.written & 1) ? ".mp3" : (j.h.written & 2) ? ".wav" : nullptr;
    std::string attachment = ext ? stem + ext : "", fileName = ext ? std::string(j.h.base) + ext : "";
    int count = (int)j.contacts.size();
    const ContactRecord* contacts = j.contacts.data();
    if (ext && j.h.stage < STAGE_LOGGED) {
        if (earlierRun) {
            // Rows of a pass that a kill cut short are written again, not twice.
            support::Exec(rec, kDropRows, {j.h.base, j.h.entryid});
            if (j.h.sortid && j.h.entryid[0])
                support::AdoptLogfileEntry(rec, j.h.sortid, j.h.entryid);
        }
        for (int i = 0; i < count; i++) {
            WriteLogfileEntry(rec, i == 0 ? j.h.sortid : 0, &contacts[i], "Anrufbeantworter", fileName.c_str(), 0);
            Notify(rec, contacts[i]);
        }
        j.h.stage = STAGE_LOGGED;
        JobSave(j);
    }
    if (j.h.stage < STAGE_MAILED) {
        if (ext) {
            const char* files[] = {attachment.c_str()};
            SendNotificationMail(rec, contacts, count, files, 1, nullptr, j.h.kind, j.h.value);
        } else if (GetConfigBool(rec, "boolMailNotifyAlways")) {
            SendNotificationMail(rec, contacts, count, nullptr, 0, nullptr, j.h.kind, 0);
        }
        j.h.stage = STAGE_MAILED;
        JobSave(j);
    }
    JobRemove(j);
    return ext ? 1 : 0;
}

// The fax could not be stored in its folder: its data goes to the temporary folder.
// The path it was kept under, "" when that failed too.
std::string KeepFaxData(DialogRecord* rec, const std::string& base, const std::string& folder)
{
    std::string temp = PlatformTempFolder();
    if (!temp.empty() && temp.back() != '/')
        temp += '/';
    std::string name = base;
    if (temp.empty() || temp == folder || !rec->api.FaxConvertSlot || !support::ReserveFile(temp, &name, ".sff"))
        return "";
    std::string path = temp + name + ".sff";
    int pages = 0;
    if (rec->api.FaxConvertSlot(rec->faxSlot, path.c_str(), 1, &pages) & 1)
        return path;
    unlink(path.c_str());
    return "";
}

// Converts the stored fax data into PDF, TIFF and PNG, logs, mails and prints or copies
// the fax, from the job's stage on; the job is removed at the end. The data comes from
// the dialog's fax buffer slot when given (-1: from the saved ".sff"). Returns the pages.
int FinishFax(DialogRecord* rec, Job& j, int slot, bool earlierRun)
{
    std::string stem = j.Stem(), sff = stem + ".sff";
    bool recorded = true;
    if (j.h.stage < STAGE_FILES) {
        RemoveTemporaries(stem);
        int pages = 0, written = 0;
        std::string target = stem + ".tmp.pdf";
        if (slot >= 0 && rec->api.FaxConvertSlot) {
            written = rec->api.FaxConvertSlot(slot, target.c_str(), 14, &pages);
        } else if (rec->api.FaxConvert) {
            std::string data;
            if (FILE* f = fopen(sff.c_str(), "rb")) {
                char buf[65536];
                for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
                    data.append(buf, n);
                fclose(f);
            }
            if (!data.empty())
                written = rec->api.FaxConvert(data.data(), (long long)data.size(), target.c_str(), 14, &pages);
        }
        const struct {
            int kind;
            const char* ext;
            const char* warning;
        } kinds[] = {{2, ".pdf", "%s: warning: can't convert data to PDF file"},
                     {4, ".tif", "%s: warning: can't convert data to TIFF file"},
                     {8, ".png", "%s: warning: can't convert data to PNG file"}};
        for (const auto& k : kinds) {
            if ((written & k.kind) && !Publish(stem, k.ext))
                written &= ~k.kind;
            if (!(written & k.kind)) {
                unlink((stem + ".tmp" + k.ext).c_str());
                LogPrintf(k.warning, rec->name);
            }
        }
        j.h.value = pages;
        j.h.written = written;
        j.h.stage = STAGE_FILES;
        recorded = JobSave(j) || j.fd < 0;
    }
    int pages = j.h.value, written = j.h.written;
    // The line's data stays only when none of the three could be made. It goes only once
    // the job says the files are in place: until then a kill leaves it to make them again.
    if (recorded && (written & 14) && unlink(sff.c_str()) == 0)
        Step("unlink .sff");
    int count = (int)j.contacts.size();
    const ContactRecord* contacts = j.contacts.data();
    std::string pdf = stem + ".pdf", tif = stem + ".tif", png = stem + ".png";
    if (j.h.stage < STAGE_LOGGED) {
        char result[64];
        if (pages > 0)
            snprintf(result, sizeof result, "Faxempfang (%d Seite%s)", pages, pages >= 2 ? "n" : "");
        else
            snprintf(result, sizeof result, "Faxempfang");
        // A row names only a file that is there; the operator finds the data by the log.
        std::string fileName = std::string(j.h.base) + ".pdf";
        const char* named = (written & 2) ? fileName.c_str() : nullptr;
        if (!(written & 2)) {
            const char* caller = j.h.remoteNumber[0] ? j.h.remoteNumber : "(unknown)";
            std::string kept = (written & 4) ? tif : (written & 8) ? png : Exists(sff) ? sff : "";
            if (kept.empty() && slot >= 0)
                kept = KeepFaxData(rec, j.h.base, j.folder);
            if (kept.empty())
                LogPrintf("%s: error: fax from %s could not be stored, its data is lost", rec->name, caller);
            else
                LogPrintf("%s: error: fax from %s not stored as PDF, its data is kept in '%s'", rec->name, caller,
                          kept.c_str());
        }
        if (earlierRun)
            support::Exec(rec, kDropRows, {j.h.base, ""});
        for (int i = 0; i < count; i++) {
            WriteLogfileEntry(rec, i == 0 ? j.h.sortid : 0, &contacts[i], result, named, 0);
            Notify(rec, contacts[i]);
        }
        j.h.stage = STAGE_LOGGED;
        JobSave(j);
    }
    bool noPdf = GetConfigBool(rec, "boolNoPDFMail"), noTif = GetConfigBool(rec, "boolNoTIFFMail"),
         noPng = GetConfigBool(rec, "boolNoPNGMail");
    if (j.h.stage < STAGE_MAILED) {
        // Only files that were written can go with the mail.
        const char* files[2];
        int n = 0;
        if (!noPdf && (written & 2))
            files[n++] = pdf.c_str();
        if (!noTif && (written & 4))
            files[n++] = tif.c_str();
        const char* preview = !noPng && (written & 8) ? png.c_str() : nullptr;
        SendNotificationMail(rec, contacts, count, files, n, preview, NOTIFY_FAX_RECEIVED, pages);
        j.h.stage = STAGE_MAILED;
        JobSave(j);
    }
    PrintOrCopyFax(rec, contacts, count, pdf.c_str(), (noPdf ? 0 : FAXCOPY_PDF) | (noTif ? 0 : FAXCOPY_TIF));
    JobRemove(j);
    return pages;
}

std::string FaxFolder()
{
    // Asked quietly first: without a fax.in folder the temporary folder is meant.
    char configured[4096] = "";
    ProfileGetPath("spool", "fax.in", configured, sizeof configured);
    std::string folder = configured[0] ? RealFolder("/fax.in/") : "";
    if (folder.empty()) {
        folder = PlatformTempFolder();
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
    }
    return folder;
}

}  // namespace

void SupportSetStoreStepHook(void (*step)(const char* what))
{
    g_storeStep = step;
}

int RecordVoiceMessage(DialogRecord* rec, uint32_t sortid, const ContactRecord* contacts, int count, int kind)
{
    if (!rec)
        return 0;
    if (count < 0 || !contacts)
        count = 0;
    if (count > 64)
        count = 64;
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
    // The prompt before the beep may end the dialog thread on a hang-up: the job and the
    // file are made only after it, so no empty recording is left behind.
    rec->api.WaitPrompt(rec);
    Job j;
    FillJob(j, rec, JOB_VOICE, sortid, contacts, count, kind);
    const char* exts[] = {".pcm", ".part", ".mp3", ".wav", ".tmp.pcm", ".tmp.mp3", ".tmp.wav"};
    if (folder.empty() || !JobCreate(j, folder, &name, exts, sizeof exts / sizeof exts[0])) {
        LogPrintf("%s: error: can't create a file for the recording", rec->name);
        if (always)
            SendNotificationMail(rec, contacts, count, nullptr, 0, nullptr, kind, 0);
        return 0;
    }
    std::string stem = folder + name;
    std::string virtualPart = "/record/" + name + ".part";
    if (!rec->api.RecordOpen(rec, virtualPart.c_str(), 0)) {
        unlink((stem + ".part").c_str());
        JobRemove(j);
        if (always)
            SendNotificationMail(rec, contacts, count, nullptr, 0, nullptr, kind, 0);
        return 0;
    }
    std::atomic_ref<int32_t>(rec->SilenceMs).store(0);
    WaitRecording(rec, ConfigSeconds(rec, "answerphone_timeout", 8),
                  ConfigSeconds(rec, "answerphone_endtimeout", 3),
                  ConfigSeconds(rec, "answerphone_maxtime", 60));
    rec->api.RecordClose(rec);
    // The recording is whole from here on: a kill leaves it to be finished at the next start.
    if (rename((stem + ".part").c_str(), (stem + ".pcm").c_str()) == 0) {
        Step("rename .pcm");
        j.h.stage = STAGE_WHOLE;
        JobSave(j);
    } else {
        unlink((stem + ".part").c_str());
    }
    PlayPromptLabel(rec, "p_thankyou", 500);
    int kept = FinishVoice(rec, j, false);
    if (kept) {
        CleanupOldFiles(rec);
        rec->api.WaitPrompt(rec);
    }
    return kept;
}

int StoreReceivedFax(DialogRecord* rec, uint32_t sortid, const ContactRecord* contacts, int count)
{
    if (!rec)
        return 0;
    if (count < 0 || !contacts)
        count = 0;
    if (count > 64)
        count = 64;
    std::string folder = FaxFolder();
    time_t now = (time_t)TimeNow();
    struct tm t;
    localtime_r(&now, &t);
    char base[260];
    snprintf(base, sizeof base, "fax_%04d%02d%02d_%02d%02d%02d_(%s)", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, rec->remoteNumber);
    FileNameSafe(base);
    std::string name = base;
    Job j;
    FillJob(j, rec, JOB_FAX, sortid, contacts, count, NOTIFY_FAX_RECEIVED);
    // Two faxes of one second from one number never write into each other's files.
    const char* exts[] = {".pdf", ".tif", ".png", ".sff", ".tmp.pdf", ".tmp.tif", ".tmp.png", ".tmp.sff"};
    if (!folder.empty() && JobCreate(j, folder, &name, exts, sizeof exts / sizeof exts[0])) {
        // The line's data first: once it is whole on disk, a kill loses nothing of the fax.
        std::string stem = folder + name;
        int pages = 0;
        int w = rec->api.FaxConvertSlot ? rec->api.FaxConvertSlot(rec->faxSlot, (stem + ".tmp.sff").c_str(), 1, &pages)
                                        : 0;
        bool whole = (w & 1) && Publish(stem, ".sff");
        if (whole) {
            j.h.stage = STAGE_WHOLE;
            whole = JobSave(j);
        }
        if (!whole) {
            unlink((stem + ".tmp.sff").c_str());
            unlink((stem + ".sff").c_str());
            JobRemove(j);
        }
    } else {
        // No job: the fax is converted and logged all the same, without a second chance.
        j.folder = folder;
        StrCopy(j.h.base, name.c_str(), sizeof j.h.base);
    }
    return FinishFax(rec, j, rec->faxSlot, false);
}

int FinishStoredFiles(DialogRecord* rec)
{
    if (!rec)
        return 0;
    std::string run = PlatformRunId();
    std::vector<std::string> folders = {RealFolder("/record/")};
    std::string fax = FaxFolder();
    if (fax != folders[0])
        folders.push_back(fax);
    int finished = 0;
    for (const std::string& folder : folders) {
        if (folder.empty())
            continue;
        std::vector<std::string> files;
        if (DIR* d = opendir(folder.c_str())) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 4 && n.compare(n.size() - 4, 4, ".job") == 0)
                    files.push_back(n);
            }
            closedir(d);
        }
        for (const std::string& file : files) {
            Job j;
            JobRead r = JobLoad(j, folder, file);
            if (r == JOB_BUSY)
                continue;
            std::string stem = folder + file.substr(0, file.size() - 4);
            if (r == JOB_BAD) {
                // Made, but killed before its first write: nothing was stored yet.
                if (FileBytes(j.path) > 0)
                    continue;  // not one of ours
                unlink((stem + ".part").c_str());
                JobRemove(j);
                continue;
            }
            if (run == j.h.run)
                continue;  // a dialog of this run is storing it
            RemoveTemporaries(stem);
            CallOfJob call(rec, j.h);
            if (j.h.type == JOB_VOICE) {
                // A recording cut off by the kill was never finished by the caller.
                unlink((stem + ".part").c_str());
                if (!Exists(stem + ".pcm")) {
                    LogPrintf("%s: unfinished recording '%s' of an earlier run removed", rec->name, j.h.base);
                    JobRemove(j);
                    continue;
                }
                LogPrintf("%s: finishing the message '%s' of an earlier run", rec->name, j.h.base);
                FinishVoice(rec, j, true);
                finished++;
            } else if (j.h.type == JOB_FAX) {
                if (j.h.stage < STAGE_FILES && !Exists(stem + ".sff")) {
                    LogPrintf("%s: error: fax from %s was not stored before the server ended ('%s')", rec->name,
                              j.h.remoteNumber[0] ? j.h.remoteNumber : "(unknown)", j.h.base);
                    JobRemove(j);
                    continue;
                }
                LogPrintf("%s: finishing the fax '%s' of an earlier run", rec->name, j.h.base);
                FinishFax(rec, j, -1, true);
                finished++;
            }
        }
    }
    return finished;
}
