// Configuration rows: config (one value per label) and config_local (per user and
// contact, with "*" for all of a user's contacts), plus the library's shared helpers.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dbstatements.h"
#include "log.h"
#include "strutil.h"
#include "supportinternal.h"
#include "supporttest.h"

namespace support {

// A cursor is opened only when the record and its DbQuery exist; otherwise cursor_ keeps its
// initial value, and Fetch and Text treat a negative cursor as having no rows.
Query::Query(DialogRecord* rec, const char* sql, std::vector<const char*> params) : rec_(rec)
{
    if (rec && rec->api.DbQuery)
        cursor_ = rec->api.DbQuery(rec, sql, params.data(), (int)params.size());
}

Query::~Query()
{
    // Only a cursor that was opened is closed.
    if (cursor_ >= 0)
        rec_->api.DbClose(cursor_);
}

bool Query::Fetch()
{
    // Only a DbFetch result of 1 counts as a row, so errors end a fetch loop the same way the end
    // of the rows does.
    return cursor_ >= 0 && rec_->api.DbFetch(cursor_) == 1;
}

const char* Query::Text(const char* column) const
{
    // Text never returns null: a missing column or a missing cursor gives "", so callers can copy
    // the result without checking it.
    const char* v = cursor_ >= 0 ? rec_->api.DbGetText(cursor_, column) : nullptr;
    return v ? v : "";
}

// Only the first row is read; with no row the result is false and *value is left untouched.
bool QueryValue(DialogRecord* rec, const char* sql, std::vector<const char*> params,
                const char* column, std::string* value)
{
    Query q(rec, sql, std::move(params));
    if (!q.Fetch())
        return false;
    *value = q.Text(column);
    return true;
}

int Exec(DialogRecord* rec, const char* sql, std::vector<const char*> params)
{
    // A missing record or missing DbExec counts as a failure, and any DbExec result other than 1
    // gives 0.
    if (!rec || !rec->api.DbExec)
        return 0;
    return rec->api.DbExec(rec, sql, params.data(), (int)params.size()) == 1 ? 1 : 0;
}

namespace {

uint32_t RealTick()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds of the monotonic clock, cut to 32 bits, so the value wraps after about 49.7
    // days; callers should compare differences.
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

void RealSleep(uint32_t ms)
{
    usleep(ms * 1000u);
}

// Atomic function pointers, so SupportSetClock can swap the clock while other threads read it.
std::atomic<uint32_t (*)()> g_tick{RealTick};
std::atomic<void (*)(uint32_t)> g_sleep{RealSleep};

}  // namespace

uint32_t TickMs()
{
    return g_tick.load()();
}

void SleepMs(uint32_t ms)
{
    g_sleep.load()(ms);
}

// The text is split at ',' and ';' and each entry is trimmed of spaces and tabs. For example, "
// a@x ; ;b@y," gives {"a@x", "b@y"}.
std::vector<std::string> SplitRecipients(const char* text)
{
    std::vector<std::string> out;
    if (!text)
        return out;
    std::string entry;
    auto flush = [&] {
        size_t a = entry.find_first_not_of(" \t");
        size_t b = entry.find_last_not_of(" \t");
        // An entry of only blanks has a == npos and becomes empty, so it is dropped.
        std::string t = a == std::string::npos ? std::string() : entry.substr(a, b - a + 1);
        bool control = false;
        for (unsigned char c : t)
            control = control || c < 32 || c == 127;
        // A line break would let an entry add mail headers or log lines of its own.
        if (!t.empty() && !control)
            out.push_back(t);
        entry.clear();
    };
    for (const char* p = text; *p; p++) {
        if (*p == ',' || *p == ';')
            flush();
        else
            entry += *p;
    }
    flush();
    return out;
}

// The names tried are base, base_2, up to base_1000; O_EXCL claims a name atomically, and
// O_NOFOLLOW refuses a link at that path.
int ReserveFile(const std::string& folder, std::string* base, const char* ext)
{
    std::string first = *base;
    for (int n = 1; n <= 1000; n++) {
        std::string name = n == 1 ? first : first + "_" + std::to_string(n);
        std::string path = folder + name + ext;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd >= 0) {
            // The file is left empty; *base is changed only on success, e.g. to "fax_2" when "fax"
            // already exists.
            close(fd);
            *base = name;
            return 1;
        }
        if (errno != EEXIST) {
            LogPrintf("error: can't create file '%s': %s", path.c_str(), strerror(errno));
            return 0;
        }
    }
    // All 1000 names are taken.
    return 0;
}

}  // namespace support

void SupportSetClock(uint32_t (*tick)(), void (*sleep)(uint32_t ms))
{
    // A null pointer restores the real clock or the real sleep.
    support::g_tick.store(tick ? tick : support::RealTick);
    support::g_sleep.store(sleep ? sleep : support::RealSleep);
}

using support::Exec;
using support::Query;
using support::QueryValue;

// ---- config ---------------------------------------------------------------------------------

namespace {

// The non-empty value of the label's config row.
bool ConfigValue(DialogRecord* rec, const char* label, std::string* value)
{
    if (!label || !*label)
        return false;
    // An empty value counts as missing, the same as having no row.
    return QueryValue(rec, DB_CONFIG_BY_LABEL, {label}, "value", value) && !value->empty();
}

bool Given(const char* text)
{
    return text && *text;
}

bool IsYesOrTrue(const char* value)
{
    return value && (strcasecmp(value, "yes") == 0 || strcasecmp(value, "true") == 0);
}

}  // namespace

int GetConfigInt(DialogRecord* rec, const char* label)
{
    std::string v;
    // A missing value gives -1; text that is not a number gives 0 from atoi.
    return ConfigValue(rec, label, &v) ? atoi(v.c_str()) : -1;
}

int GetConfigBool(DialogRecord* rec, const char* label)
{
    std::string v;
    // Only "yes" or "true", in any case, count as true.
    return ConfigValue(rec, label, &v) && IsYesOrTrue(v.c_str()) ? 1 : 0;
}

char* GetConfigString(DialogRecord* rec, char* buf, size_t size, const char* label)
{
    if (!buf || size == 0)
        return buf;
    // buf is emptied first, so a missing value leaves "" behind.
    buf[0] = 0;
    std::string v;
    if (ConfigValue(rec, label, &v))
        StrCopy(buf, v.c_str(), size);
    return buf;
}

// ---- config_local --------------------------------------------------------------------------

char* GetLocalConfig(DialogRecord* rec, const char* userid, const char* contactid, const char* label)
{
    if (!Given(label))
        return nullptr;
    std::string v;
    // The most specific value wins: user and contact, then the user's "*" row, then the global
    // config row. An empty value at one level passes on to the next. The caller frees the copy
    // with free.
    if (Given(userid) && Given(contactid) &&
        QueryValue(rec, DB_CONFIG_LOCAL_GET, {userid, contactid, label}, "value", &v) && !v.empty())
        return strdup(v.c_str());
    if (Given(userid) && QueryValue(rec, DB_CONFIG_LOCAL_GET, {userid, "*", label}, "value", &v) &&
        !v.empty())
        return strdup(v.c_str());
    if (ConfigValue(rec, label, &v))
        return strdup(v.c_str());
    return nullptr;
}

int GetLocalConfigInt(DialogRecord* rec, const char* userid, const char* contactid, const char* label)
{
    char* v = GetLocalConfig(rec, userid, contactid, label);
    int n = v ? atoi(v) : -1;
    free(v);
    return n;
}

long long GetLocalConfigInt64(DialogRecord* rec, const char* userid, const char* contactid,
                              const char* label)
{
    char* v = GetLocalConfig(rec, userid, contactid, label);
    long long n = v ? atoll(v) : -1;
    free(v);
    return n;
}

int GetLocalConfigBool(DialogRecord* rec, const char* userid, const char* contactid, const char* label)
{
    char* v = GetLocalConfig(rec, userid, contactid, label);
    int yes = IsYesOrTrue(v) ? 1 : 0;
    free(v);
    return yes;
}

char* GetLocalConfigString(DialogRecord* rec, char* buf, size_t size, const char* userid,
                           const char* contactid, const char* label)
{
    if (!buf || size == 0)
        return buf;
    buf[0] = 0;
    char* v = GetLocalConfig(rec, userid, contactid, label);
    if (v)
        StrCopy(buf, v, size);
    free(v);
    return buf;
}

int SetLocalConfig(DialogRecord* rec, const char* userid, const char* contactid, const char* label,
                   const char* value)
{
    if (!Given(label))
        return 0;
    if (!value)
        value = "";
    // Level 2 is used when both userid and contactid are given, 1 when only userid is given, and 0
    // otherwise; the write goes to the most specific level that can be read.
    int level = Given(userid) ? (Given(contactid) ? 2 : 1) : 0;
    // Whether the row exists; false when the select fails. The cursor is closed before
    // the row is written.
    auto probe = [rec](const char* sql, std::vector<const char*> params, bool* exists) {
        Query q(rec, sql, std::move(params));
        if (!q.Ok())
            return false;
        *exists = q.Fetch();
        return true;
    };
    for (; level >= 0; level--) {
        bool exists = false;
        if (level == 0) {
            if (!probe(DB_CONFIG_BY_LABEL, {label}, &exists))
                return 0;
            return exists ? Exec(rec, DB_CONFIG_SET, {value, label}) : Exec(rec, DB_CONFIG_INSERT, {label, value});
        }
        const char* contact = level == 2 ? contactid : "*";
        if (!probe(DB_CONFIG_LOCAL_GET, {userid, contact, label}, &exists))
            continue;  // this level cannot be read: try the next lower one
        return exists ? Exec(rec, DB_CONFIG_LOCAL_SET, {value, userid, contact, label})
                      : Exec(rec, DB_CONFIG_LOCAL_INSERT, {userid, contact, label, value});
    }
    return 0;
}

int SetLocalConfigInt64(DialogRecord* rec, const char* userid, const char* contactid,
                        const char* label, long long value)
{
    char text[32];
    // 32 bytes hold any long long in decimal.
    snprintf(text, sizeof text, "%lld", value);
    return SetLocalConfig(rec, userid, contactid, label, text);
}

int SetLocalConfigInt(DialogRecord* rec, const char* userid, const char* contactid, const char* label,
                      int value)
{
    // 16 bytes hold any int, including the 11 characters of -2147483648.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return SetLocalConfig(rec, userid, contactid, label, text);
}

int SetLocalConfigBool(DialogRecord* rec, const char* userid, const char* contactid,
                       const char* label, int value)
{
    // False is stored as "". A read treats that as not set and falls through to the lower levels,
    // which may still say "yes".
    return SetLocalConfig(rec, userid, contactid, label, value ? "yes" : "");
}
