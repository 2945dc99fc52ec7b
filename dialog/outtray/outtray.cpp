// outtray.obd: the fax queue's scheduler. A scheduled system dialog that, at every run,
// hands each due row of the table outtray back to the fax sending plug-in as an
// internal job. It places no call itself; the rows carry all state.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "dialogapi.h"

#include "dbstatements.h"
#include "log.h"
#include "mwtp/mwtpjob.h"
#include "outtraytest.h"
#include "process.h"
#include "queueclaim.h"
#include "strutil.h"
#include "timevalue.h"
#include "vfolder.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

ORVA_VERSION_NOTE(3, 0, 1, 0, 3, 0, 15, 0);

namespace {

void RealSleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
void (*g_sleep)(int ms) = RealSleep;

// A text column cut to the field (NULL gives the empty text).
void Text(DialogRecord* rec, int cursor, const char* column, char* field, size_t size)
{
    const char* v = rec->api.DbGetText(cursor, column);
    StrCopy(field, v ? v : "", size);
}

uint32_t Number(DialogRecord* rec, int cursor, const char* column)
{
    return (uint32_t)rec->api.DbGetInt(cursor, column);
}

// Builds the job of one row; NULL when the row is skipped or memory is short.
MwtpJob* RowJob(DialogRecord* rec, int c, std::string* source)
{
    char filename[64];
    Text(rec, c, "filename", filename, sizeof filename);
    char virt[128], real[4096];
    snprintf(virt, sizeof virt, "/fax.out/%s.tif", filename);
    if (!VirtualPathMap(real, sizeof real, virt))
        return nullptr;
    MwtpJob* job = (MwtpJob*)rec->api.MemAlloc(sizeof(MwtpJob));
    if (!job)
        return nullptr;  // the row stays due for the next run
    memset(job, 0, sizeof *job);
    job->version = 32;
    Text(rec, c, "source", job->from, sizeof job->from);
    Text(rec, c, "clip", job->clip, sizeof job->clip);
    Text(rec, c, "target", job->to, sizeof job->to);
    Text(rec, c, "email", job->email, sizeof job->email);
    Text(rec, c, "useragent", job->userAgent, sizeof job->userAgent);
    Text(rec, c, "clientid", job->userId, sizeof job->userId);
    Text(rec, c, "sourcename", job->fromName, sizeof job->fromName);
    Text(rec, c, "targetname", job->toName, sizeof job->toName);
    Text(rec, c, "guid", job->jobGuid, sizeof job->jobGuid);
    // A queued job is never run as a quiet request.
    job->options = Number(rec, c, "options") & ~(uint32_t)MWTP_OPT_QUIET;
    job->repeatAfter = Number(rec, c, "repeat_timeout");
    job->repeatMax = Number(rec, c, "repeat_max");
    job->repeatCount = Number(rec, c, "repeat_count");
    Text(rec, c, "tsid", job->tsid, sizeof job->tsid);
    job->authType = Number(rec, c, "auth_type");
    if (job->authType == 2) {
        Text(rec, c, "userid", job->sid, sizeof job->sid);
        const char* account = rec->api.DbGetText(c, "account");
        std::string a = account ? account : "";
        size_t slash = a.find('/');
        if (slash == std::string::npos) {
            StrCopy(job->account, a.c_str(), sizeof job->account);
        } else {
            StrCopy(job->domain, a.substr(0, slash).c_str(), sizeof job->domain);
            StrCopy(job->account, a.substr(slash + 1).c_str(), sizeof job->account);
        }
    } else if (job->authType == 1) {
        Text(rec, c, "userid", job->user, sizeof job->user);
    }
    const char* ip = rec->api.DbGetText(c, "clientip");
    *source = ip ? ip : "";
    return job;
}

}  // namespace

void OuttraySetSleep(void (*sleep)(int ms))
{
    g_sleep = sleep ? sleep : RealSleep;
}

namespace {

// The data source has no claims table (found at the first run): later runs skip them.
bool g_noClaims = false;

// Takes up rows left in work by tries that will never end. The first run after a
// start drops this server's own claims (their tries ended with the process) and those
// gone stale, then resets the rows in work that no claim covers; a later run resets
// only the rows whose claim went stale. A row another server is sending keeps its
// status: its claim is renewed.
void TakeUpAbandonedRows(DialogRecord* rec)
{
    char stale[16];
    snprintf(stale, sizeof stale, "%u", (unsigned)(TimeNow() - QUEUE_CLAIM_STALE_SECONDS));
    if (!(rec->flags & DLGF_FIRSTRUN)) {
        if (g_noClaims)
            return;
        const char* p[] = {stale};
        if (rec->api.DbExec(rec, DB_OUTTRAY_RESET_STALE, p, 1))
            rec->api.DbExec(rec, DB_OUTTRAY_CLAIMS_DROP_STALE, p, 1);
        return;
    }
    std::string me = QueueClaimer();
    const char* p[] = {me.c_str(), stale};
    g_noClaims = !rec->api.DbExec(rec, DB_OUTTRAY_CLAIMS_DROP_OWN, p, 2);
    if (g_noClaims) {
        // A data source set up before the claims existed: one server alone is safe.
        LogPrintf("%s: error: table outtray_claim missing (run orva-dbsetup); rows in work are taken up as if "
                  "no other server shared the queue",
                  rec->name);
        rec->api.DbExec(rec, DB_OUTTRAY_RESET_STATUS, nullptr, 0);
        return;
    }
    rec->api.DbExec(rec, DB_OUTTRAY_RESET_UNCLAIMED, nullptr, 0);
}

}  // namespace

extern "C" DIALOG_EXPORT const char* GetInfo(int32_t* flags)
{
    if (flags)
        *flags = (int32_t)(DLGF_ODBC | DLGF_SCHEDULED | DLGF_SYSTEM);
    return "ORVABOX Faxwarteschlange";
}

extern "C" DIALOG_EXPORT int32_t StartRequest(DialogRecord*)
{
    return 0;
}

extern "C" DIALOG_EXPORT int32_t Start(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    TakeUpAbandonedRows(rec);
    char finished[16], now[32];
    snprintf(finished, sizeof finished, "%u", (unsigned)DB_OUTTRAY_FINISHED);
    TimeFormatStrftime(0, now, sizeof now, "%Y-%m-%d %H:%M:%S");
    const char* params[] = {finished, now};
    int c = rec->api.DbQuery(rec, DB_OUTTRAY_DUE, params, 2);
    if (c < 0)
        return 0;
    while (rec->api.DbFetch(c) == 1) {
        std::string source;
        MwtpJob* job = RowJob(rec, c, &source);
        if (job)
            rec->api.MwtpInternalRequest(source.c_str(), "copyout.obd", job);
    }
    rec->api.DbClose(c);
    g_sleep(1000);
    return 0;
}
