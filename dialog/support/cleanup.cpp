// The daily clean-up: old received faxes, voice messages and sent faxes are deleted and
// their rows marked "del". Runs at most once a day, whichever dialog comes first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dbstatements.h"
#include "log.h"
#include "supportinternal.h"
#include "timevalue.h"
#include "vfolder.h"

namespace {

const char* const kFaxExts[] = {".pdf", ".tif", ".sff", ".png"};
const char* const kVoiceExts[] = {".wav", ".pcm", ".mp3"};

struct Counts {
    int entries = 0;
    int files = 0;
};

std::string Folder(const char* virtualFolder)
{
    char buf[4096];
    if (!VirtualPathMap(buf, sizeof buf, virtualFolder))
        return "";
    std::string f = buf;
    if (!f.empty() && f.back() != '/')
        f += '/';
    return f;
}

// A record name from the database becomes part of a path: only a plain file name may.
bool PlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

void DeleteFiles(const std::string& folder, const std::string& record, const char* const* exts, size_t n,
                 Counts* c)
{
    if (folder.empty() || !PlainName(record))
        return;
    for (size_t i = 0; i < n; i++)
        if (unlink((folder + record + exts[i]).c_str()) == 0)
            c->files++;
}

struct Row {
    std::string record;
    uint32_t created;
};

// The rows of a selection, read whole before anything is changed on the connection.
// Rows that share a record are marked together: the oldest of them stands for all.
std::vector<Row> Rows(DialogRecord* rec, const char* sql, const char* recordColumn)
{
    std::vector<Row> rows;
    std::map<std::string, size_t> seen;
    support::Query q(rec, sql, {});
    while (q.Ok() && q.Fetch()) {
        Row r{q.Text(recordColumn), ~(uint32_t)strtoul(q.Text("sortid"), nullptr, 16)};
        auto it = seen.find(r.record);
        if (it == seen.end()) {
            seen[r.record] = rows.size();
            rows.push_back(r);
        } else if (r.created < rows[it->second].created) {
            rows[it->second].created = r.created;
        }
    }
    return rows;
}

TimeValue CutOff(TimeValue now, int days)
{
    uint64_t back = (uint64_t)days * 86400u;
    return back >= now ? 0 : (TimeValue)(now - back);
}

void ExpireLogfile(DialogRecord* rec, const char* sql, TimeValue cutOff, bool all, const std::string& faxFolder,
                   const std::string& voiceFolder, bool fax, bool voice, Counts* c)
{
    for (const Row& r : Rows(rec, sql, "record")) {
        if (!all && r.created >= cutOff)
            continue;
        support::Exec(rec, DB_LOGFILE_SET_DELETED, {r.record.c_str()});
        c->entries++;
        if (fax)
            DeleteFiles(faxFolder, r.record, kFaxExts, 4, c);
        if (voice)
            DeleteFiles(voiceFolder, r.record, kVoiceExts, 3, c);
    }
}

}  // namespace

void CleanupOldFiles(DialogRecord* rec)
{
    if (!rec)
        return;
    TimeValue now = TimeNow();
    uint32_t day = now / 86400;
    std::string value;
    // Without a value the clean-up is switched off: it counts as the largest day.
    if (!support::QueryValue(rec, DB_CONFIG_BY_LABEL, {"nextCleanup"}, "value", &value) || value.empty())
        return;
    uint32_t next = (uint32_t)strtoul(value.c_str(), nullptr, 10);
    if (next > day)
        return;
    char text[16];
    snprintf(text, sizeof text, "%u", day + 1);
    support::Exec(rec, DB_CONFIG_SET_NEXT_CLEANUP, {text});

    int inFaxDays = GetConfigInt(rec, "delInFaxDays");
    int inMsgDays = GetConfigInt(rec, "delInMsgDays");
    int outFaxDays = GetConfigInt(rec, "delOutFaxDays");
    std::string faxIn = Folder("/fax.in/"), record = Folder("/record/");
    Counts c;
    if (inFaxDays >= 1)
        ExpireLogfile(rec, DB_LOGFILE_FAXES, CutOff(now, inFaxDays), false, faxIn, record, true, false, &c);
    if (inMsgDays >= 1)
        ExpireLogfile(rec, DB_LOGFILE_VOICE, CutOff(now, inMsgDays), false, faxIn, record, false, true, &c);
    if (outFaxDays >= 1) {
        std::string faxOut = Folder("/fax.out/");
        TimeValue cutOff = CutOff(now, outFaxDays);
        for (const Row& r : Rows(rec, DB_COPYOUT_NOT_DELETED, "record")) {
            if (r.created >= cutOff)
                continue;
            support::Exec(rec, DB_COPYOUT_SET_DELETED, {r.record.c_str()});
            c.entries++;
            // The send report (".report.pdf") stays.
            DeleteFiles(faxOut, r.record, kFaxExts, 4, &c);
        }
    }
    ExpireLogfile(rec, DB_LOGFILE_TODEL, 0, true, faxIn, record, true, true, &c);
    LogPrintf("database cleanup: %d entries updated, %d files deleted", c.entries, c.files);
}
