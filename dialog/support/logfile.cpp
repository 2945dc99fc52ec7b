// The call log (table logfile): rows written and updated by the dialogs. Rows of one
// second share a sortid, so each row also gets an entry id of its own, and a dialog
// that later updates or deletes "its" row by sortid reaches exactly the row it wrote.
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "dbstatements.h"
#include "log.h"
#include "strutil.h"
#include "supportinternal.h"
#include "timevalue.h"

namespace {

struct WrittenRow {
    const DialogRecord* rec;
    uint32_t sortid;
    std::string entryid;
};

// The rows the dialogs of this process wrote, newest last. A record is reused by later
// dialogs, so the newest row of a (record, sortid) pair is the one meant; old rows
// drop out once the list is long.
std::mutex g_rowsLock;
std::deque<WrittenRow> g_rows;
const size_t kRowsKept = 4096;

void Remember(const DialogRecord* rec, uint32_t sortid, const std::string& entryid)
{
    std::lock_guard<std::mutex> lock(g_rowsLock);
    g_rows.push_back({rec, sortid, entryid});
    if (g_rows.size() > kRowsKept)
        g_rows.pop_front();
}

bool Find(const DialogRecord* rec, uint32_t sortid, std::string* entryid)
{
    std::lock_guard<std::mutex> lock(g_rowsLock);
    for (auto it = g_rows.rbegin(); it != g_rows.rend(); ++it) {
        if (it->rec == rec && it->sortid == sortid) {
            *entryid = it->entryid;
            return true;
        }
    }
    return false;
}

void Forget(const DialogRecord* rec, uint32_t sortid)
{
    std::lock_guard<std::mutex> lock(g_rowsLock);
    for (auto it = g_rows.begin(); it != g_rows.end();)
        it = it->rec == rec && it->sortid == sortid ? g_rows.erase(it) : it + 1;
}

void LogFailed(const char* sql)
{
    LogPrintf("error: ODBCExec: %s", sql);
}

}  // namespace

uint32_t WriteLogfileEntry(DialogRecord* rec, uint32_t sortid, const ContactRecord* contact,
                           const char* result, const char* fileName, int ownerless)
{
    if (!rec)
        return sortid;
    const char* owner = contact && !ownerless ? contact->userid : "0";
    std::string record, ext;
    if (fileName) {
        const char* dot = strrchr(fileName, '.');
        record = dot ? std::string(fileName, (size_t)(dot - fileName)) : std::string(fileName);
        ext = dot ? dot + 1 : "";
    }
    char called[256] = "";
    bool haveCalled = contact && contact->lastname1[0];
    if (haveCalled)
        FormatContactName(rec, contact, called, sizeof called);

    std::string entryid;
    if (sortid != 0 && Find(rec, sortid, &entryid)) {
        char sid[16];
        snprintf(sid, sizeof sid, "%08x", sortid);
        // NULL keeps the stored value.
        const char* params[] = {owner,
                                contact && contact->phone_int[0] ? contact->phone_int : nullptr,
                                haveCalled ? called : nullptr,
                                contact ? contact->contactid : nullptr,
                                result,
                                fileName ? record.c_str() : nullptr,
                                fileName ? ext.c_str() : nullptr,
                                sid,
                                entryid.c_str()};
        if (rec->api.DbExec(rec, DB_LOGFILE_UPDATE, params, 9) != 1)
            LogFailed(DB_LOGFILE_UPDATE);
        return sortid;
    }
    // A new row; a sortid this dialog did not write itself keeps its value in the new row.
    if (sortid == 0)
        sortid = ~TimeNow();
    char sid[16], when[32], uuid[40];
    snprintf(sid, sizeof sid, "%08x", sortid);
    TimeFormatStrftime(0, when, sizeof when, "%Y-%m-%d %H:%M:%S");
    UuidText(uuid, sizeof uuid);
    const char* params[] = {uuid,
                            owner,
                            sid,
                            when,
                            rec->remoteNumber,
                            contact ? contact->phone_int : "",
                            haveCalled ? called : "",
                            contact ? contact->contactid : "",
                            result ? result : "",
                            record.c_str(),
                            ext.c_str()};
    if (rec->api.DbExec(rec, DB_LOGFILE_INSERT, params, 11) != 1)
        LogFailed(DB_LOGFILE_INSERT);
    else
        Remember(rec, sortid, uuid);
    return sortid;
}

namespace support {

void AdoptLogfileEntry(DialogRecord* rec, uint32_t sortid, const char* entryid)
{
    if (rec && entryid && *entryid)
        Remember(rec, sortid, entryid);
}

}  // namespace support

int LogfileEntryId(DialogRecord* rec, uint32_t sortid, char* buf, size_t size)
{
    std::string entryid;
    if (!Find(rec, sortid, &entryid))
        return 0;
    if (buf && size)
        StrCopy(buf, entryid.c_str(), size);
    return 1;
}

int DeleteLogfileEntry(DialogRecord* rec, uint32_t sortid)
{
    std::string entryid;
    if (!rec || !Find(rec, sortid, &entryid))
        return 0;
    char sid[16];
    snprintf(sid, sizeof sid, "%08x", sortid);
    const char* params[] = {sid, entryid.c_str()};
    int r = rec->api.DbExec(rec, DB_LOGFILE_DELETE, params, 2);
    if (r != 1)
        LogFailed(DB_LOGFILE_DELETE);
    else
        Forget(rec, sortid);
    return r;
}
