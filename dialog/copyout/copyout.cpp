// copyout.obd: carries out fax jobs. A job comes from an MWTP client, from the
// mail-to-fax path or from the fax queue; the plug-in checks who sends and whether the
// number may be dialled, then sends at once, queues the fax (table outtray) for later
// tries, or hands it to the user's fax-to-mail gateway. Sent faxes are stored with a
// send report, logged in copyout and mailed to the sender.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "dialogapi.h"
#include "dialogsupport.h"

#include "copyouttest.h"
#include "checksum.h"
#include "dbstatements.h"
#include "fax.h"
#include "headline.h"
#include "files.h"
#include "log.h"
#include "outfile.h"
#include "platform.h"
#include "mwtp/mwtpjob.h"
#include "mwtp/mwtp_util.h"
#include "process.h"
#include "queueclaim.h"
#include "report.h"
#include "strutil.h"
#include "supportinternal.h"
#include "timevalue.h"
#include "vfolder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <openssl/crypto.h>
#include <pthread.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

ORVA_VERSION_NOTE(3, 0, 1, 0, 3, 0, 15, 0);

namespace {

void RealSleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
void (*g_sleep)(int ms) = RealSleep;
int g_claimRenewMs = QUEUE_CLAIM_RENEW_SECONDS * 1000;

const uint32_t kFinished = DB_OUTTRAY_FINISHED;
// A temporary file unchanged this long is no longer being written.
const int kUnfinishedQuietSeconds = 10 * 60;
const char kJsonType[] = "application/json";

struct Copyout {
    DialogRecord* rec = nullptr;
    MwtpJob copy;  // the job as it arrived
    AccountRecord account;
    bool simulated = false;
    bool transient = false;  // a refusal that may not hold at a later try
    int convertError = 0;    // why the last conversion lacked an output (errno), 0 none
};

MwtpJob* Job(Copyout& d)
{
    return d.rec->job;
}

void SetStatus(Copyout& d, int status)
{
    MwtpJobSetStatus(Job(d), status);
}

void Progress(Copyout& d)
{
    MwtpJobAddProgress(Job(d), 1);
}

bool Aborted(const DialogRecord* rec)
{
    return __atomic_load_n(&rec->abort, __ATOMIC_RELAXED) != 0;
}

bool StartsNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// ---- statuses ---------------------------------------------------------------------------

// Results worth another try, and the busy ones that do not count as a try.
int StatusRetryable(int status)
{
    switch (status) {
    case 503: case 600: case 601: case 602: case 603: case 606: case 609: return 1;
    default: return 0;
    }
}

int StatusBusy(int status)
{
    return status == 503 || status == 601;
}

uint32_t EndReason(const DialogRecord* rec)
{
    return __atomic_load_n(&rec->connections[0].endReason, __ATOMIC_ACQUIRE);
}

// ---- texts ------------------------------------------------------------------------------

std::string DbNow(TimeValue t = 0)
{
    char buf[32];
    TimeFormatStrftime(t, buf, sizeof buf, "%Y-%m-%d %H:%M:%S");
    return buf;
}

// An ISO local time text as a TimeValue; 0 when it is none.
TimeValue ParseDbTime(const char* text)
{
    struct tm t {};
    if (!text || sscanf(text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                        &t.tm_sec) < 3)
        return 0;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    time_t v = mktime(&t);
    return v < 0 ? 0 : (TimeValue)v;
}

std::string FaxName(const char* to)
{
    time_t now = (time_t)TimeNow();
    struct tm t;
    localtime_r(&now, &t);
    char base[260];
    snprintf(base, sizeof base, "fax_%04d%02d%02d_%02d%02d%02d_(%s)", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, to);
    FileNameSafe(base);
    return base;
}

std::string ClientAddress(const MwtpJob* job)
{
    char buf[64] = "";
    if (job->version < 32 || job->peerIPv4) {
        if (job->peerIPv4)
            inet_ntop(AF_INET, &job->peerIPv4, buf, sizeof buf);
        if (job->version < 32)
            return buf;
        if (buf[0])
            return buf;
    }
    if (job->peer.family == 1)
        inet_ntop(AF_INET, job->peer.address, buf, sizeof buf);
    else if (job->peer.family == 2)
        inet_ntop(AF_INET6, job->peer.address, buf, sizeof buf);
    return buf;
}

// A file name from the queue table becomes part of a path: a plain name only.
bool PlainName(const char* name)
{
    return name[0] && strcmp(name, ".") && strcmp(name, "..") && !strchr(name, '/') && !strchr(name, '\\');
}

// The real path of a file in the fax.out folder; "" when the folder is not configured.
std::string FaxOutPath(const std::string& name, const char* ext)
{
    char buf[4096];
    std::string v = "/fax.out/" + name + ext;
    if (!VirtualPathMap(buf, sizeof buf, v.c_str()))
        return "";
    return buf;
}

std::string Stem(const std::string& path)
{
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path : path.substr(0, dot);
}

void LogJob(Copyout& d)
{
    const MwtpJob* j = Job(d);
    const char* n = d.rec->name;
    LogPrintf("%s: request packet info:", n);
    LogPrintf("#version: %02x", j->version);
    LogPrintf("#client: %s", j->userAgent);
    LogPrintf("#client id: %s", j->userId);
    LogPrintf("#user: %s", j->user);
    LogPrintf("#email: %s", j->email);
    LogPrintf("#ip: %s", ClientAddress(j).c_str());
    LogPrintf("#content type: %s", j->contentType);
    LogPrintf("#content size: %d bytes", (int)j->bodyLength);
    if (j->version > 17)
        LogPrintf("#options: 0x%08x", j->options);
    if (j->version > 16)
        LogPrintf("#guid: %s", j->jobGuid);
    LogPrintf("#source id: %s", j->from);
    if (j->version > 16)
        LogPrintf("#source name: %s", j->fromName);
    LogPrintf("#target id: %s", j->to);
    if (j->version > 16)
        LogPrintf("#target name: %s", j->toName);
    if (j->version > 31) {
        LogPrintf("#RepeatCount: %d", (int)j->repeatCount);
        LogPrintf("#RepeatMax: %d", (int)j->repeatMax);
        LogPrintf("#RepeatAfter: %d", (int)j->repeatAfter);
        LogPrintf("#tsid: %s", j->tsid);
        LogPrintf("#clip: %s", j->clip);
        LogPrintf("#authType: %d", (int)j->authType);
        LogPrintf("#iwa_sid: %s", j->sid);
        LogPrintf("#iwa_name: %s", j->account);
        LogPrintf("#iwa_domain: %s", j->domain);
    }
}

// ---- authentication ---------------------------------------------------------------------

// The SMTP server's jobs (connection ids 0x30000 to 0x3FFFF) never carry the password
// itself, only the first 15 hexadecimal digits of its MD5 digest.
bool CarriesPassDigest(const DialogRecord* rec)
{
    int32_t id = __atomic_load_n(&rec->connections[0].handle, __ATOMIC_ACQUIRE);
    return id >= 0x30000 && id <= 0x3FFFF;
}

bool SameDigest(const char* digest, const char* password)
{
    char hex[16];
    Md5ShortHex(hex, password, strlen(password));
    bool same = strcasecmp(digest, hex) == 0;
    OPENSSL_cleanse(hex, sizeof hex);
    return same;
}

int PasswordLogin(Copyout& d)
{
    MwtpJob* j = Job(d);
    // An empty name would find an account without a login name.
    if (!j->user[0] || !LookupAccount(d.rec, &d.account, "dbusername", j->user)) {
        LogPrintf("%s: user <%s> not found", d.rec->name, j->user);
        return 401;
    }
    // A stored password longer than its field was never loaded whole: no login matches
    // it. An account without a password takes no password login at all: an empty
    // password would let in anyone who knows the name.
    std::string stored;
    support::QueryValue(d.rec, DB_ACCOUNT_BY_DBUSERNAME, {j->user}, "dbpassword", &stored);
    const char* own = d.account.dbpassword;
    bool ok = own[0] && stored.size() < sizeof d.account.dbpassword &&
              (strcasecmp(j->pass, own) == 0 || (CarriesPassDigest(d.rec) && SameDigest(j->pass, own)));
    OPENSSL_cleanse(&stored[0], stored.size());
    OPENSSL_cleanse(d.account.dbpassword, sizeof d.account.dbpassword);
    if (!ok) {
        LogPrintf("%s: wrong password", d.rec->name);
        return 401;
    }
    MwtpJobPasswordAccepted(j);
    return 0;
}

int Authenticate(Copyout& d)
{
    MwtpJob* j = Job(d);
    DialogRecord* rec = d.rec;
    if (j->version < 32)
        return PasswordLogin(d);
    switch (j->authType) {
    case 1:
        if (!(j->options & MWTP_OPT_INTERNAL))
            return PasswordLogin(d);
        // A job the fax queue issued: the row names its owner by user id.
        if (!LookupAccount(rec, &d.account, "userid", j->user)) {
            LogPrintf("%s: userid <%s> not found", rec->name, j->user);
            return 403;
        }
        return 0;
    case 2: {
        if (!GetConfigBool(rec, "boolUseAD")) {
            LogPrintf("%s: IWA login not possible, enable AD", rec->name);
            return 403;
        }
        if (!j->sid[0]) {
            LogPrintf("%s: windows authentication failed", rec->name);
            return 401;
        }
        int ad = rec->api.DialogAdStatus ? rec->api.DialogAdStatus(rec) : -1;
        if (ad < 0) {
            LogPrintf("%s: AD profile not configured", rec->name);
            return 403;
        }
        if (ad == 0) {
            LogPrintf("%s: error retrieving AD information from server", rec->name);
            d.transient = true;  // the directory may answer at the next try
            return 403;
        }
        if (!LookupAccount(rec, &d.account, "sid", j->sid)) {
            LogPrintf("%s: no AD entry for user %s/%s", rec->name, j->domain, j->account);
            return 403;
        }
        return 0;
    }
    default:
        LogPrintf("%s: authentication type not understood", rec->name);
        return 403;
    }
}

// ---- storing and mail -------------------------------------------------------------------

ContactRecord Recipient(Copyout& d)
{
    MwtpJob* j = Job(d);
    ContactRecord c;
    memset(&c, 0, sizeof c);
    StrCopy(c.email, j->email, sizeof c.email);
    StrCopy(c.userid, d.account.userid, sizeof c.userid);
    snprintf(c.phone_int, sizeof c.phone_int, "%s (%s)", j->version < 32 ? j->user : d.account.account,
             ClientAddress(j).c_str());
    return c;
}

// Test seam: ORVA_COPYOUT_CONVERT_HOLD_MS holds the conversion of every fax going into
// the queue that long, as a document that takes long to render does.
void HoldConversion()
{
    const char* hold = getenv("ORVA_COPYOUT_CONVERT_HOLD_MS");
    long ms = hold ? atol(hold) : 0;
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Converts the job's document next to path (".pdf" named); the kinds written.
int Convert(Copyout& d, const std::string& pdfPath, int flags, int* pages)
{
    MwtpJob* j = Job(d);
    Progress(d);
    errno = 0;
    int written = j->body && j->bodyLength
                      ? d.rec->api.FaxConvert(j->body, j->bodyLength, pdfPath.c_str(), flags, pages)
                      : 0;
    d.convertError = errno;
    Progress(d);
    if ((flags & FAXCONV_PDF) && !(written & FAXCONV_PDF))
        LogPrintf("%s: warning: can't convert data to PDF file", d.rec->name);
    if ((flags & FAXCONV_TIFF) && !(written & FAXCONV_TIFF))
        LogPrintf("%s: warning: can't convert data to TIFF file", d.rec->name);
    if ((flags & FAXCONV_PNG) && !(written & FAXCONV_PNG))
        LogPrintf("%s: warning: can't convert data to PNG file", d.rec->name);
    return written;
}

void InsertCopyoutRow(Copyout& d, const char* sortid, const char* when, const char* record, int status)
{
    MwtpJob* j = Job(d);
    char statusText[16];
    snprintf(statusText, sizeof statusText, "%d", status);
    std::vector<const char*> p = {d.account.userid, sortid, when, d.rec->remoteNumber, d.account.account,
                                  j->clip, j->to, record};
    const char* sql = DB_COPYOUT_INSERT;
    if (status) {
        p.push_back(statusText);
        sql = DB_COPYOUT_INSERT_FAILED;
    }
    if (!support::Exec(d.rec, sql, p))
        LogPrintf("%s: ODBC error: %s", d.rec->name, sql);
}

// Files of a stored fax; status 0 for a sent one (with report and mail).
void StoreFax(Copyout& d, const char* givenName, int status)
{
    MwtpJob* j = Job(d);
    char sortid[16];
    snprintf(sortid, sizeof sortid, "%08x", ~TimeNow());
    std::string when = DbNow();
    std::string name = givenName ? givenName : FaxName(j->to);
    std::string pdf = FaxOutPath(name, ".pdf");
    if (pdf.empty()) {
        InsertCopyoutRow(d, sortid, when.c_str(), "", status);
        return;
    }
    if (!givenName) {
        // Two faxes of one second to one number must not write into each other's files.
        std::string folder = pdf.substr(0, pdf.size() - name.size() - 4);
        if (!support::ReserveFile(folder, &name, ".pdf")) {
            LogPrintf("%s: error: can't create a file for the fax", d.rec->name);
            InsertCopyoutRow(d, sortid, when.c_str(), "", status);
            return;
        }
        pdf = folder + name + ".pdf";
    }
    int pages = 0;
    int written = Convert(d, pdf, FAXCONV_PDF | FAXCONV_TIFF | FAXCONV_PNG, &pages);
    if (!(written & FAXCONV_PDF))
        unlink(pdf.c_str());
    if (!written && j->body && j->bodyLength)
        d.rec->api.FaxConvert(j->body, j->bodyLength, pdf.c_str(), FAXCONV_SFF, &pages);

    bool report = false;
    if (!status) {
        FaxReportInfo info;
        memset(&info, 0, sizeof info);
        info.start = d.rec->started;
        info.end = TimeNow();
        StrCopy(info.sender, j->from, sizeof info.sender);
        StrCopy(info.receiver, j->to, sizeof info.receiver);
        info.endReason = EndReason(d.rec);
        const uint16_t* fr = d.rec->connections[0].faxResult;
        info.bitRate = fr[0];
        info.resolution = fr[1];
        info.format = fr[2];
        info.pages = fr[3];
        StrCopy(info.receiverId, d.rec->remoteStationId, sizeof info.receiverId);
        StrCopy(info.clip, j->clip, sizeof info.clip);
        report = d.rec->api.FaxReportPdf && d.rec->api.FaxReportPdf(&info, j->body, j->bodyLength, pdf.c_str()) == 1;
        Progress(d);
    }
    InsertCopyoutRow(d, sortid, when.c_str(), name.c_str(), status);
    NotifyJobActivity(d.rec, d.account.userid);
    if (status)
        return;

    if (!j->email[0] || (j->version > 17 && j->options && !(j->options & MWTP_OPT_MAIL_SUCCESS)))
        return;
    Progress(d);
    std::string stem = Stem(pdf), tif = stem + ".tif", png = stem + ".png", rep = stem + ".report.pdf";
    std::vector<const char*> files;
    if (!GetConfigBool(d.rec, "boolNoPDFMail") && (written & FAXCONV_PDF))
        files.push_back(pdf.c_str());
    if (!GetConfigBool(d.rec, "boolNoTIFFMail") && (written & FAXCONV_TIFF))
        files.push_back(tif.c_str());
    if (!GetConfigBool(d.rec, "boolNoReportMail") && report)
        files.push_back(rep.c_str());
    const char* preview = !GetConfigBool(d.rec, "boolNoPNGMail") && (written & FAXCONV_PNG) ? png.c_str() : nullptr;
    ContactRecord c = Recipient(d);
    StrCopy(d.rec->remoteNumber, j->to, sizeof d.rec->remoteNumber);
    SendNotificationMail(d.rec, &c, 1, files.data(), (int)files.size(), preview, NOTIFY_FAX_SENT, pages);
}

void StoreSentFax(Copyout& d, const char* name)
{
    StoreFax(d, name, 0);
}

void StoreFailedFax(Copyout& d, int status, const char* name)
{
    StoreFax(d, name, status);
}

void NotifyFaxFailure(Copyout& d, int status, const char* name)
{
    MwtpJob* j = Job(d);
    uint32_t o = j->options;
    if (o & MWTP_OPT_FAILED_FOR_GOOD)
        StoreFailedFax(d, status, name);
    if (!j->email[0])
        return;
    if (j->version > 17 && o) {
        if (!(o & (MWTP_OPT_MAIL_EVERY_FAIL | MWTP_OPT_MAIL_FINAL_FAIL)))
            return;
        // 0x40 asks for a mail at the last try only.
        if ((o & MWTP_OPT_MAIL_FINAL_FAIL) && !(o & MWTP_OPT_FAILED_FOR_GOOD))
            return;
    }
    bool noPdf = GetConfigBool(d.rec, "boolNoPDFMail"), noTif = GetConfigBool(d.rec, "boolNoTIFFMail"),
         noPng = GetConfigBool(d.rec, "boolNoPNGMail");
    std::string folder = PlatformTempFolder();
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    std::string name0 = FaxName(j->to);
    int written = 0, pages = 0;
    std::string pdf;
    if (!folder.empty() && support::ReserveFile(folder, &name0, ".pdf")) {
        pdf = folder + name0 + ".pdf";
        int flags = (noPdf ? 0 : FAXCONV_PDF) | (noTif ? 0 : FAXCONV_TIFF) | (noPng ? 0 : FAXCONV_PNG);
        written = flags ? Convert(d, pdf, flags, &pages) : 0;
    }
    std::string tif = Stem(pdf) + ".tif", png = Stem(pdf) + ".png";
    std::vector<const char*> files;
    if (written & FAXCONV_PDF)
        files.push_back(pdf.c_str());
    if (written & FAXCONV_TIFF)
        files.push_back(tif.c_str());
    ContactRecord c = Recipient(d);
    StrCopy(d.rec->remoteNumber, j->to, sizeof d.rec->remoteNumber);
    SendNotificationMail(d.rec, &c, 1, files.data(), (int)files.size(), (written & FAXCONV_PNG) ? png.c_str() : nullptr,
                         NOTIFY_FAX_NOT_SENT, status);
    // The spool file holds the attachments now.
    if (!pdf.empty()) {
        unlink(pdf.c_str());
        unlink(tif.c_str());
        unlink(png.c_str());
    }
}

// ---- sending ----------------------------------------------------------------------------

int SimulateFaxTransmission(Copyout& d)
{
    DialogRecord* rec = d.rec;
    unsigned seed = (unsigned)syscall(SYS_gettid) + TimeNow();
    g_sleep(2000);
    if (rand_r(&seed) % 100 <= 9) {
        __atomic_store_n(&rec->connections[0].endReason, 0x3491u, __ATOMIC_RELEASE);
        return 0;
    }
    auto tick = [&](int seconds) {
        for (int i = 0; i < seconds; i++) {
            if (Aborted(rec)) {
                __atomic_store_n(&rec->connections[0].endReason, 0x349Fu, __ATOMIC_RELEASE);
                return false;
            }
            g_sleep(1000);
            Progress(d);
            __atomic_store_n(&rec->alive, TimeNow(), __ATOMIC_RELEASE);
        }
        return true;
    };
    if (!tick(10 + rand_r(&seed) % 10))
        return 0;
    SetStatus(d, 103);
    if (!tick((int)(Job(d)->bodyLength / (3300 + rand_r(&seed) % 1000))))
        return 0;
    return 1;
}

// A document the line can carry: SFF as it is; TIFF and PDF converted by the server's
// fax module. 0 when there is none or it cannot be read, before any number is dialled.
int PrepareDocument(Copyout& d)
{
    MwtpJob* j = Job(d);
    DialogRecord* rec = d.rec;
    if (!j->body || !j->bodyLength) {
        LogPrintf("%s: error: fax job without a document", rec->name);
        return 0;
    }
    if (j->bodyLength >= 4 && FaxDataKind(j->body) == FAXKIND_SFF)
        return 1;
    std::string folder = PlatformTempFolder();
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    std::string name = "faxSend";
    if (folder.empty() || !support::ReserveFile(folder, &name, ".sff")) {
        LogPrintf("%s: error: can't create temporary fax file", rec->name);
        return 0;
    }
    std::string sff = folder + name + ".sff";
    int pages = 0;
    int written = rec->api.FaxConvert(j->body, j->bodyLength, sff.c_str(), FAXCONV_SFF, &pages);
    size_t length = 0;
    char* data = (written & FAXCONV_SFF) && pages > 0 ? FileReadAll(sff.c_str(), &length) : nullptr;
    unlink(sff.c_str());
    if (!data || !length) {
        free(data);
        LogPrintf("%s: error: fax document can't be read (%s, %u bytes)", rec->name,
                  j->contentType[0] ? j->contentType : "unknown type", j->bodyLength);
        return 0;
    }
    void* copy = rec->api.MemAlloc(length);
    if (!copy) {
        free(data);
        return 0;
    }
    memcpy(copy, data, length);
    free(data);
    rec->api.MemFree(j->body);
    j->body = copy;
    j->bodyLength = (uint32_t)length;
    return 1;
}

// Puts the document read from the queued TIFF into the job; 1 done.
int SetDocument(Copyout& d, uint8_t* data, size_t length)
{
    MwtpJob* j = Job(d);
    if (!data)
        return 0;
    void* copy = d.rec->api.MemAlloc(length ? length : 1);
    if (!copy) {
        free(data);
        return 0;
    }
    memcpy(copy, data, length);
    free(data);
    if (j->body)
        d.rec->api.MemFree(j->body);
    j->body = copy;
    j->bodyLength = (uint32_t)length;
    return 1;
}

void LogSendResult(Copyout& d, int ok)
{
    uint32_t reason = EndReason(d.rec);
    const char* to = Job(d)->to;
    if (ok) {
        if (reason == 0x3314)
            LogPrintf("%s: fax send failed: %04x (to %s), but no retry allowed", d.rec->name, reason, to);
        else
            LogPrintf("%s: fax send OK (to %s)", d.rec->name, to);
    } else if (reason) {
        LogPrintf("%s: fax send failed: %04x (to %s)", d.rec->name, reason, to);
    } else {
        LogPrintf("%s: fax send failed (to %s)", d.rec->name, to);
    }
}

// ---- the queue --------------------------------------------------------------------------

struct QueueRow {
    bool found = false;
    std::string userid, account, filename, target, created, changed, email;
    uint32_t repeatCount = 0, repeatMax = 0, options = 0;
    int status = 0;
};

// The row of the job's GUID, when it belongs to the dialog's account (or, for the
// queue's own job, to whoever owns it). -1 query failed.
int ReadQueueRow(Copyout& d, QueueRow* row, bool anyOwner = false)
{
    DialogRecord* rec = d.rec;
    const char* p[] = {Job(d)->jobGuid};
    int c = rec->api.DbQuery(rec, DB_OUTTRAY_BY_GUID, p, 1);
    if (c < 0)
        return -1;
    if (rec->api.DbFetch(c) == 1) {
        row->userid = rec->api.DbGetText(c, "userid");
        row->account = rec->api.DbGetText(c, "account");
        row->filename = rec->api.DbGetText(c, "filename");
        row->target = rec->api.DbGetText(c, "target");
        row->email = rec->api.DbGetText(c, "email");
        row->options = (uint32_t)rec->api.DbGetInt(c, "options");
        row->created = rec->api.DbGetText(c, "created");
        row->changed = rec->api.DbGetText(c, "changed");
        row->repeatCount = (uint32_t)rec->api.DbGetInt(c, "repeat_count");
        row->repeatMax = (uint32_t)rec->api.DbGetInt(c, "repeat_max");
        row->status = rec->api.DbGetInt(c, "status");
        // Another account's job stays unseen.
        row->found = anyOwner || strcasecmp(row->userid.c_str(), d.account.userid) == 0;
    }
    rec->api.DbClose(c);
    return 0;
}

// Runs an update of the queue and gives the rows it changed: 0 when its condition
// did not hold (the row is finished, or another try has it), -1 when it failed.
int ChangeQueue(Copyout& d, const char* sql, std::vector<const char*> params)
{
    DialogRecord* rec = d.rec;
    int c = rec->api.DbQuery(rec, sql, params.data(), (int)params.size());
    int rows = -1;
    if (c >= 0) {
        if (rec->api.DbFetch(c) == 1)
            rows = rec->api.DbGetInt(c, "rowcount");
        rec->api.DbClose(c);
    }
    if (rows < 0)
        LogPrintf("%s: ODBC error: %s", rec->name, sql);
    return rows;
}

const std::string kFinishedText = std::to_string(kFinished);

// The claim of a queue row for one try (table outtray_claim): taken before the row is
// set in work, renewed from a thread of its own while the try runs (the dialog's
// thread sits in the call), and dropped when the try is over, after its last update
// of the row, so that no start of another server sees the row in work and unclaimed.
class QueueClaim {
public:
    explicit QueueClaim(Copyout& d) : d_(d), guid_(Job(d)->jobGuid), claimer_(QueueClaimer()) {}
    ~QueueClaim() { Release(); }

    // 1 held, 0 another server holds it, -1 the database failed. A data source without
    // the claims table (set up before them) gives 1 without a claim: one server alone.
    int Take()
    {
        DialogRecord* rec = d_.rec;
        const char* guid = guid_.c_str();
        std::string now = std::to_string(TimeNow()), stale = std::to_string(TimeNow() - QUEUE_CLAIM_STALE_SECONDS);
        const char* p[] = {guid, claimer_.c_str(), now.c_str(), stale.c_str()};
        int c = rec->api.DbQuery(rec, DB_OUTTRAY_CLAIM_TAKE, p, 4);
        int rows = -1;
        if (c >= 0) {
            if (rec->api.DbFetch(c) == 1)
                rows = rec->api.DbGetInt(c, "rowcount");
            rec->api.DbClose(c);
        }
        if (rows > 0) {
            held_ = true;
            return 1;
        }
        if (rows == 0)
            return 0;
        c = rec->api.DbQuery(rec, DB_OUTTRAY_CLAIM_BY_GUID, p, 1);
        if (c >= 0) {
            rec->api.DbClose(c);
            LogPrintf("%s: ODBC error: %s", rec->name, DB_OUTTRAY_CLAIM_TAKE);
            return -1;
        }
        LogPrintf("%s: warning: table outtray_claim missing (run orva-dbsetup); queued fax sent unclaimed",
                  rec->name);
        return 1;
    }
    void StartRenewing()
    {
        if (held_)
            renewer_ = std::thread([this] { Renew(); });
    }
    void Release()
    {
        if (renewer_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            wake_.notify_all();
            renewer_.join();
        }
        if (!held_)
            return;
        held_ = false;
        const char* p[] = {guid_.c_str(), claimer_.c_str()};
        if (!d_.rec->api.DbExec(d_.rec, DB_OUTTRAY_CLAIM_DROP, p, 2))
            LogPrintf("%s: ODBC error: %s", d_.rec->name, DB_OUTTRAY_CLAIM_DROP);
    }

private:
    void Renew()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(g_claimRenewMs), [this] { return stop_; })) {
            lock.unlock();
            std::string now = std::to_string(TimeNow());
            const char* p[] = {now.c_str(), guid_.c_str(), claimer_.c_str()};
            if (!d_.rec->api.DbExec(d_.rec, DB_OUTTRAY_CLAIM_RENEW, p, 3))
                LogPrintf("%s: ODBC error: %s", d_.rec->name, DB_OUTTRAY_CLAIM_RENEW);
            lock.lock();
        }
    }

    Copyout& d_;
    std::string guid_, claimer_;
    bool held_ = false;
    std::thread renewer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

// The rows changed (see ChangeQueue): a finished row keeps its own status.
int UpdateQueuedJobStatus(Copyout& d, int status, bool finished)
{
    MwtpJob* j = Job(d);
    if (finished)
        j->repeatCount |= kFinished;
    std::string count = std::to_string(j->repeatCount), st = std::to_string(status), now = DbNow();
    return ChangeQueue(d, DB_OUTTRAY_SET_STATUS,
                       {count.c_str(), st.c_str(), now.c_str(), j->jobGuid, kFinishedText.c_str()});
}

// The rows changed (see ChangeQueue).
int UpdateQueuedTry(Copyout& d, int status, const char* nextTry)
{
    MwtpJob* j = Job(d);
    std::string count = std::to_string(j->repeatCount), st = std::to_string(status), now = DbNow();
    return ChangeQueue(d, DB_OUTTRAY_SET_TRY,
                       {count.c_str(), st.c_str(), now.c_str(), nextTry, j->jobGuid, kFinishedText.c_str()});
}

// Puts the queued document into the job for the owner's notice and mails it as a
// last try (the job's options say whether and where to).
void NotifyQueuedJobEnd(Copyout& d, const QueueRow& row, int status)
{
    MwtpJob* j = Job(d);
    std::string tif = PlainName(row.filename.c_str()) ? FaxOutPath(row.filename, ".tif") : "";
    size_t length = 0;
    int pages = 0;
    uint8_t* sff = tif.empty() ? nullptr : TiffToSff(tif.c_str(), &length, &pages);
    if (!SetDocument(d, sff, length))
        LogPrintf("%s: error reading TIFF input data", d.rec->name);
    j->options |= MWTP_OPT_FAILED_FOR_GOOD;
    NotifyFaxFailure(d, status, PlainName(row.filename.c_str()) ? row.filename.c_str() : nullptr);
}

// A queued job refused at its try (its account lost the right, or is gone) ends
// there: left due, it would be offered again every minute and its owner never hear.
void RefuseQueuedJob(Copyout& d, int status)
{
    MwtpJob* j = Job(d);
    QueueRow row;
    if (ReadQueueRow(d, &row, true) < 0 || !row.found || row.repeatCount >= kFinished)
        return;
    // The owner the queue named, also when the account row is gone.
    if (!d.account.userid[0]) {
        StrCopy(d.account.userid, row.userid.c_str(), sizeof d.account.userid);
        StrCopy(d.account.account, row.account.c_str(), sizeof d.account.account);
    }
    j->repeatCount = row.repeatCount | kFinished;
    if (UpdateQueuedTry(d, status, nullptr) <= 0)
        return;
    LogPrintf("%s: queued fax to %s refused with status %d, no further try", d.rec->name, j->to, status);
    NotifyQueuedJobEnd(d, row, status);
}

int RunQueuedFaxJob(Copyout& d)
{
    MwtpJob* j = Job(d);
    DialogRecord* rec = d.rec;
    QueueRow row;
    if (ReadQueueRow(d, &row) < 0)
        return 500;
    if (!row.found) {
        LogPrintf("%s: error: job GUID not found in database", rec->name);
        return 500;
    }
    j->repeatCount = row.repeatCount;
    if (!j->to[0])
        DialString(rec, row.target.c_str(), j->to, sizeof j->to);
    bool cancel = (j->options & MWTP_OPT_CANCEL) != 0;
    // A finished row keeps its result.
    if (cancel && row.repeatCount >= kFinished)
        return 201;
    if (cancel) {
        // The row is finished first, so that a try running now leaves it finished;
        // when a try finished it meanwhile, its result stands.
        j->repeatCount |= kFinished;
        if (UpdateQueuedTry(d, 201, nullptr) <= 0)
            return 201;
        // The mail about the cancelled fax goes where the queued job asked it to go.
        const uint32_t mailBits = MWTP_OPT_MAIL_SUCCESS | MWTP_OPT_MAIL_EVERY_FAIL | MWTP_OPT_MAIL_FINAL_FAIL;
        j->options = (j->options & ~mailBits) | (row.options & mailBits);
        StrCopy(j->email, row.email.c_str(), sizeof j->email);
        NotifyQueuedJobEnd(d, row, 201);
        return 201;
    }

    // One try at a time, by whichever dialog (of whichever server) takes the row first:
    // the claim names the server, the row's status shows the try to everyone else.
    QueueClaim claim(d);
    int took = claim.Take();
    if (took == 0)
        LogPrintf("%s: queued fax to %s is being sent by another server", rec->name, j->to);
    if (took <= 0)
        return 503;
    std::string now = DbNow();
    took = ChangeQueue(d, DB_OUTTRAY_CLAIM, {now.c_str(), j->jobGuid, kFinishedText.c_str()});
    if (took <= 0) {
        if (took == 0)
            LogPrintf("%s: queued fax to %s is finished or being sent", rec->name, j->to);
        return 503;
    }
    claim.StartRenewing();
    // A file name that is no plain name is no document for any server.
    if (!PlainName(row.filename.c_str())) {
        j->repeatCount |= kFinished;
        UpdateQueuedTry(d, 611, nullptr);
        return 611;
    }
    // A server that cannot reach the document (no fax.out folder, or one that does not
    // hold the queued files) leaves the row as it was, for a server that can.
    std::string tif = FaxOutPath(row.filename, ".tif");
    if (tif.empty() || access(tif.c_str(), R_OK) != 0) {
        LogPrintf("%s: error: document of the queued fax to %s not readable here (%s), left for another try",
                  rec->name, j->to, tif.empty() ? "no fax.out folder" : tif.c_str());
        UpdateQueuedJobStatus(d, row.status, false);
        return tif.empty() ? 611 : 500;
    }
    const char* name = row.filename.c_str();
    j->repeatCount++;
    size_t length = 0;
    int pages = 0;
    uint8_t* sff = TiffToSffWithHeadline(tif.c_str(), &length, &pages, j->fromName, j->tsid);
    if (!SetDocument(d, sff, length)) {
        // The file is there but no server can make pages of it.
        LogPrintf("%s: error reading TIFF input data", rec->name);
        j->repeatCount |= kFinished;
        UpdateQueuedTry(d, 500, nullptr);
        return 500;
    }
    // A cancel since the row was taken: no call.
    if (UpdateQueuedJobStatus(d, 103, false) == 0)
        return 201;
    int ok = d.simulated ? SimulateFaxTransmission(d) : rec->api.SendFax(rec, j->to, 0, j);
    LogSendResult(d, ok);
    int result = 200;
    bool busy = false;
    if (ok) {
        j->repeatCount |= kFinished;
    } else {
        result = MapFaxErrorToStatus(EndReason(rec));
        busy = StatusBusy(result);
        if (busy)
            j->repeatCount--;
        if (!StatusRetryable(result) || (j->repeatCount & ~kFinished) >= j->repeatMax) {
            j->repeatCount |= kFinished;
            j->options |= MWTP_OPT_FAILED_FOR_GOOD;
        } else {
            j->options |= MWTP_OPT_RETRY_FOLLOWS;
        }
    }
    std::string next;
    if (j->repeatCount < kFinished)
        next = DbNow(TimeNow() + (busy ? 0 : j->repeatAfter * 60));
    int changed = UpdateQueuedTry(d, result, next.empty() ? nullptr : next.c_str());
    if (changed == 0) {
        // Cancelled while the try ran: the cancel's result and notice stand, and no
        // further try follows. A fax that went out all the same is still recorded.
        LogPrintf("%s: queued fax to %s was cancelled during its try", rec->name, j->to);
        if (ok && !d.simulated)
            StoreSentFax(d, name);
        return 201;
    }
    if (d.simulated)
        return result;
    if (ok)
        StoreSentFax(d, name);
    else
        NotifyFaxFailure(d, result, name);
    return result;
}

int QueueFaxJob(Copyout& d)
{
    MwtpJob* j = Job(d);
    DialogRecord* rec = d.rec;
    if (j->options & MWTP_OPT_INTERNAL)
        return RunQueuedFaxJob(d);
    if (j->options & MWTP_OPT_CANCEL)
        RunQueuedFaxJob(d);

    if (j->jobGuid[0]) {
        QueueRow row;
        if (ReadQueueRow(d, &row) < 0)
            return 500;
        if (row.found) {
            const std::string& when = row.changed.empty() ? row.created : row.changed;
            char json[256];
            snprintf(json, sizeof json, "{\"%s\": %d, \"%s\": %d, \"%s\": %u, \"%s\": %u}", "RepeatCount",
                     (int)row.repeatCount, "RepeatMax", (int)row.repeatMax, "DateChanged",
                     ParseDbTime(when.c_str()), "Status", (unsigned)(row.status ? row.status : 210));
            char* reply = rec->api.MemStrdup(json);
            if (reply) {
                if (j->replyBody)
                    rec->api.MemFree(j->replyBody);
                j->replyBody = reply;
                j->replyLength = (uint32_t)strlen(json) + 1;
                j->replyType = kJsonType;
            }
            return 211;
        }
    }
    if (!j->body || !j->bodyLength) {
        LogPrintf("%s: error: unknown job GUID", rec->name);
        return 400;
    }
    if (!j->to[0]) {
        LogPrintf("%s: error: no target number", rec->name);
        return 604;
    }
    // Without a GUID of its own a job could never be told from another one.
    if (!j->jobGuid[0])
        UuidText(j->jobGuid, sizeof j->jobGuid);
    // From here on the fax is stored: the mail-to-fax step waits for the verdict however
    // long the conversion takes. One waiting side that gave up before has answered that
    // nothing was done, and nothing is.
    if (!MwtpJobTake(j)) {
        LogPrintf("%s: fax to %s not queued, the job was given up with status %d", rec->name, j->to,
                  MwtpJobGetStatus(j));
        return MwtpJobGetStatus(j);
    }
    HoldConversion();

    char uuid[64];
    UuidText(uuid, sizeof uuid);
    std::string pdf = FaxOutPath(uuid, ".pdf");
    int pages = 0;
    int written = pdf.empty() ? 0 : Convert(d, pdf, FAXCONV_PDF | FAXCONV_TIFF | FAXCONV_PNG, &pages);
    if (!(written & FAXCONV_TIFF)) {
        LogPrintf("%s: error: can't convert data to TIFF file", rec->name);
        if (!pdf.empty()) {
            unlink(pdf.c_str());
            unlink((Stem(pdf) + ".png").c_str());
        }
        // A full disk is this server's passing trouble, not a fault of the document:
        // the client may send it again later.
        if (d.convertError == ENOSPC || d.convertError == EDQUOT) {
            LogPrintf("%s: error: no disk space for the queued fax", rec->name);
            return MWTP_STATUS_NO_SPACE;
        }
        return 400;
    }
    // A row left at 1xx would never be picked by the queue.
    int status = MwtpJobGetStatus(j);
    if (status >= 100 && status < 200)
        status = 0;
    std::string st = std::to_string(status), opt = std::to_string(j->options), size = std::to_string(j->bodyLength),
                np = std::to_string(pages), auth = std::to_string(j->authType), now = DbNow(),
                rmax = std::to_string(j->repeatMax), rafter = std::to_string(j->repeatAfter),
                client = ClientAddress(j);
    if (!support::Exec(rec, DB_OUTTRAY_INSERT,
                       {j->jobGuid, st.c_str(), opt.c_str(), size.c_str(), np.c_str(), uuid, j->from, j->clip,
                        j->fromName, j->to, j->toName, auth.c_str(), d.account.userid, d.account.account, j->email,
                        client.c_str(), j->userId, j->userAgent, j->tsid, now.c_str(), rmax.c_str(),
                        rafter.c_str()})) {
        LogPrintf("%s: error inserting fax job into output queue", rec->name);
        for (const char* e : {".pdf", ".tif", ".png"})
            unlink((Stem(pdf) + e).c_str());
        return 500;
    }
    if (j->toName[0])
        LogPrintf("%s: fax to %s (%s) queued for sending", rec->name, j->toName, j->to);
    else
        LogPrintf("%s: fax to %s queued for sending", rec->name, j->to);
    return 210;
}

int Run(Copyout& d)
{
    DialogRecord* rec = d.rec;
    MwtpJob* j = Job(d);
    if (StartsNoCase(j->to, "info") || StartsNoCase(j->to, "99999")) {
        LogJob(d);
        SetStatus(d, 200);
        g_sleep(1000);
        return 0;
    }
    LoadDialPrefixes(rec);
    // A try of the fax queue: the queue's own job for one of its rows.
    bool queueTry = j->version > 31 && (j->options & MWTP_OPT_INTERNAL) && (j->options & MWTP_OPT_QUEUE) &&
                    !(j->options & MWTP_OPT_CANCEL);
    int refused = Authenticate(d);
    if (refused) {
        if (queueTry && !d.transient)
            RefuseQueuedJob(d, refused);
        SetStatus(d, refused);
        return 0;
    }
    d.simulated = StartsNoCase(j->to, "test") || StartsNoCase(j->to, "00000");
    if (!d.simulated) {
        DialString(rec, j->to, j->to, sizeof j->to);
        StrCopy(d.copy.to, j->to, sizeof d.copy.to);
        if (!IsNumberAllowed(rec, j->to, &d.account.allow_ext)) {
            SetStatus(d, 403);
            LogPrintf("%s: target number <%s> is forbidden", rec->name, j->to);
            if (queueTry)
                RefuseQueuedJob(d, 403);
            return 0;
        }
    }

    int status;
    // A queued fax goes out as a fax: its job carries no document for the mail path.
    if (!queueTry && GetLocalConfigBool(rec, d.account.userid, nullptr, "f2mEnabled")) {
        // Handed on is handed on: as for the queue, the mail-to-fax step waits for the
        // verdict from here, and a waiting side that gave up already gets nothing handed on.
        if (!MwtpJobTake(j)) {
            LogPrintf("%s: fax to %s not handed to the mail service, the job was given up with status %d",
                      rec->name, j->to, MwtpJobGetStatus(j));
            return 0;
        }
        if (FaxToMail(rec, d.account.userid, j->to, j)) {
            LogPrintf("%s: fax queued to mail service (to %s)", rec->name, j->to);
            StoreSentFax(d, nullptr);
            status = 220;
        } else {
            LogPrintf("%s: fax queueing to mail service failed (to %s)", rec->name, j->to);
            status = 609;
        }
    } else if (j->version > 31 && (j->options & MWTP_OPT_QUEUE)) {
        status = QueueFaxJob(d);
    } else if (!d.simulated && !PrepareDocument(d)) {
        status = 611;
    } else {
        SetStatus(d, 101);
        int ok = d.simulated ? SimulateFaxTransmission(d) : rec->api.SendFax(rec, j->to, 0, j);
        if (rec->job != j) {
            LogPrintf(" warning: mwtp data pointer changed (%p -> %p)", (void*)j, (void*)rec->job);
            rec->job = &d.copy;
        }
        LogSendResult(d, ok);
        if (ok) {
            if (!d.simulated)
                StoreSentFax(d, nullptr);
            status = 200;
        } else {
            status = MapFaxErrorToStatus(EndReason(rec));
            if (!d.simulated)
                NotifyFaxFailure(d, status, nullptr);
        }
    }
    SetStatus(d, status);
    CleanupOldFiles(rec);
    g_sleep(1000);
    return 0;
}

// A conversion cut off by a kill leaves its temporary file in a fax folder (fax.out for
// sent faxes, fax.in for received ones, both written by the same document writer), which
// nobody would ever read. The first job after a start removes those of earlier runs; a
// file that changed lately may be one another server sharing the folder is writing.
void RemoveUnfinishedFiles(DialogRecord* rec)
{
    int64_t started = PlatformProcessStartTime();
    if (started <= 0)
        return;
    for (const char* spool : {"/fax.out/", "/fax.in/"}) {
        char folder[4096];
        if (!VirtualPathMap(folder, sizeof folder, spool))
            continue;
        std::vector<std::string> removed;
        OutFileRemoveLeftovers(folder, (time_t)started, kUnfinishedQuietSeconds, &removed);
        for (const std::string& name : removed)
            LogPrintf("%s: unfinished file '%s' of an earlier run removed", rec->name, name.c_str());
    }
}

}  // namespace

int MapFaxErrorToStatus(uint32_t reason)
{
    switch (reason) {
    case 0: case 0x3400: case 0x3480: case 0x349F: return 606;
    case 0x3481: case 0x349C: return 604;
    case 0x3483: return 609;
    case 0x3490: case 0x3492: case 0x3493: return 603;
    case 0x3491: return 602;
    case 0x34A2: return 601;
    case 0x34AC: return 503;
    default: return 600;
    }
}

void CopyoutSetSleep(void (*sleep)(int ms))
{
    g_sleep = sleep ? sleep : RealSleep;
}

void CopyoutSetClaimRenewal(int ms)
{
    g_claimRenewMs = ms > 0 ? ms : QUEUE_CLAIM_RENEW_SECONDS * 1000;
}

extern "C" DIALOG_EXPORT const char* GetInfo(int32_t* flags)
{
    if (flags)
        *flags = (int32_t)(DLGF_AUDIO | DLGF_ODBC | DLGF_INCOMING | DLGF_SOURCE | DLGF_DIRECTORY | DLGF_BYNAME |
                           DLGF_REQUEST);
    return "ORVABOX Faxversand";
}

extern "C" DIALOG_EXPORT int32_t StartRequest(DialogRecord*)
{
    return 0;
}

extern "C" DIALOG_EXPORT int32_t Start(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    if (rec->flags & DLGF_FIRSTRUN)
        RemoveUnfinishedFiles(rec);
    if (!rec->job) {
        LogPrintf("%s: error: no data", rec->name);
        return 0;
    }
    std::unique_ptr<Copyout> work(new Copyout());
    work->rec = rec;
    memcpy(&work->copy, rec->job, sizeof work->copy);
    memset(&work->account, 0, sizeof work->account);
    return Run(*work);
}
