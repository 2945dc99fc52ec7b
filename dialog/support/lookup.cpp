// Lookups: accounts, mailboxes, call-through callers, unplayed messages, contacts and
// their directory counterparts, and the dial permission check.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>

#include "dbstatements.h"
#include "log.h"
#include "strutil.h"
#include "supportinternal.h"

using support::Query;

namespace {

// A row written by the directory search (the directory module's layout).
struct AdSearchRow {
    // The array FillContact's caller hands to DialogAdSearch is cast to AdSearchResult, so these
    // fields must keep the directory module's layout; sid may arrive without a terminator, which
    // FindAdContacts adds itself.
    char sid[64];
    char sAMAccountName[20];
};

// Copies one fetched contact row into the record; the four flags are read through IsYes. The
// caller opens the query and chooses the row.
void FillContact(const Query& q, ContactRecord* c)
{
    CopyDbField(c->userid, sizeof c->userid, q.Text("userid"));
    CopyDbField(c->contactid, sizeof c->contactid, q.Text("contactid"));
    CopyDbField(c->parentid, sizeof c->parentid, q.Text("parentid"));
    CopyDbField(c->gender, sizeof c->gender, q.Text("gender"));
    CopyDbField(c->title1, sizeof c->title1, q.Text("title1"));
    CopyDbField(c->title2, sizeof c->title2, q.Text("title2"));
    CopyDbField(c->firstname1, sizeof c->firstname1, q.Text("firstname1"));
    CopyDbField(c->firstname2, sizeof c->firstname2, q.Text("firstname2"));
    CopyDbField(c->lastname1, sizeof c->lastname1, q.Text("lastname1"));
    CopyDbField(c->lastname2, sizeof c->lastname2, q.Text("lastname2"));
    CopyDbField(c->department, sizeof c->department, q.Text("department"));
    CopyDbField(c->phone_int, sizeof c->phone_int, q.Text("phone_int"));
    CopyDbField(c->phone_ext, sizeof c->phone_ext, q.Text("phone_ext"));
    CopyDbField(c->phone_fax, sizeof c->phone_fax, q.Text("phone_fax"));
    CopyDbField(c->email, sizeof c->email, q.Text("email"));
    c->away = IsYes(q.Text("away"));
    c->visible = IsYes(q.Text("visible"));
    c->used = IsYes(q.Text("used"));
    c->deny_msg = IsYes(q.Text("deny_msg"));
}

// ---- directory attribute map -------------------------------------------------------------

struct NoCaseLess {
    // Case-insensitive order, so AdAttributeFor finds an entry whatever the case of the field name
    // or of the key stored in ad_attributes.
    bool operator()(const std::string& a, const std::string& b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

// Contact field name to directory attribute, from ad_attributes, loaded once per process.
struct AdAttributeMap {
    std::mutex lock;  // the first load
    // Set with release only after attributes is filled; readers load it with acquire and then read
    // the map without taking the lock.
    std::atomic<bool> loaded{false};
    std::map<std::string, std::string, NoCaseLess> attributes;  // written once, then only read
};

AdAttributeMap g_adMap;

// ---- dial prefixes ---------------------------------------------------------------------------

std::mutex g_prefixLock;
// Cached config values, read and written only under g_prefixLock; the same size as the config
// buffers, so whole arrays are copied with memcpy.
char g_numberPrefix[16];
char g_numberCcPrefix[16];

// Fills out from the contact table first and then fills any free slots from the directory, giving
// the count filled. A contactid that is a SID is loaded from the directory by LookupContact, so
// one person can appear twice.
int FindContacts(DialogRecord* rec, ContactRecord* out, int capacity, const char* number, bool fax)
{
    if (!rec || !out || capacity <= 0 || !number || !*number)
        return 0;
    // Ids first, so the contacts are read with the cursor closed.
    std::vector<std::string> ids;
    {
        // Kept in its own scope so the query is closed before LookupContact opens its own one for
        // each id.
        Query q(rec, fax ? DB_CONTACT_BY_FAX : DB_CONTACT_BY_PHONE, {number});
        while ((int)ids.size() < capacity && q.Fetch()) {
            const char* id = q.Text("contactid");
            // Rows with an empty contactid are skipped instead of being loaded.
            if (*id)
                ids.push_back(id);
        }
    }
    int n = 0;
    for (const std::string& id : ids) {
        if (n >= capacity)
            break;
        // Only a successful load advances n, so the filled records stay packed at the front of
        // out.
        if (LookupContact(rec, &out[n], id.c_str()))
            n++;
    }
    // The directory is searched by the attribute mapped to phone_fax or phone_int, and only for
    // the slots still free.
    if (n < capacity)
        n += FindAdContacts(rec, out + n, capacity - n, fax ? "phone_fax" : "phone_int", number);
    return n;
}

}  // namespace

// ---- accounts, mailboxes, call-through ---------------------------------------------------

int LookupAccount(DialogRecord* rec, AccountRecord* out, const char* key, const char* value)
{
    // out is cleared before any other check, so every failing path leaves a zeroed record.
    if (!out)
        return 0;
    memset(out, 0, sizeof *out);
    if (!rec || !key || !value)
        return 0;
    if (strcasecmp(key, "sid") == 0) {
        // For a SID key the account comes from the directory's sAMAccountName, the userid is the
        // SID itself and all four permissions are granted.
        if (!rec->api.DialogAdGetAttribute ||
            rec->api.DialogAdGetAttribute(rec, value, "sAMAccountName", out->account, sizeof out->account) <= 0) {
            memset(out, 0, sizeof *out);
            return 0;
        }
        StrCopy(out->userid, value, sizeof out->userid);
        out->allow_ext = out->allow_mobile = out->allow_special = out->allow_abroad = 1;
        return 1;
    }
    // The key column is one of the catalogue's, never pasted into a statement.
    const char* sql = strcasecmp(key, "userid") == 0       ? DB_ACCOUNT_BY_USERID
                      : strcasecmp(key, "dbusername") == 0 ? DB_ACCOUNT_BY_DBUSERNAME
                                                           : nullptr;
    // A key other than sid, userid or dbusername finds nothing.
    if (!sql)
        return 0;
    Query q(rec, sql, {value});
    if (!q.Fetch())
        return 0;
    CopyDbField(out->userid, sizeof out->userid, q.Text("userid"));
    CopyDbField(out->account, sizeof out->account, q.Text("account"));
    CopyDbField(out->dbusername, sizeof out->dbusername, q.Text("dbusername"));
    CopyDbField(out->dbpassword, sizeof out->dbpassword, q.Text("dbpassword"));
    out->allow_ext = IsYes(q.Text("allow_ext"));
    out->allow_mobile = IsYes(q.Text("allow_mobile"));
    out->allow_special = IsYes(q.Text("allow_special"));
    out->allow_abroad = IsYes(q.Text("allow_abroad"));
    return 1;
}

int LookupAnswer(DialogRecord* rec, AnswerRecord* out, const char* number)
{
    if (!out)
        return 0;
    memset(out, 0, sizeof *out);
    if (!rec || !number)
        return 0;
    // Only the first row of the query is used.
    Query q(rec, DB_ANSWER_BY_NUMBER, {number});
    if (!q.Fetch())
        return 0;
    CopyDbField(out->phone_int, sizeof out->phone_int, q.Text("phone_int"));
    CopyDbField(out->pin, sizeof out->pin, q.Text("pin"));
    CopyDbField(out->email, sizeof out->email, q.Text("email"));
    CopyDbField(out->greeting, sizeof out->greeting, q.Text("greeting"));
    out->pin_always = IsYes(q.Text("pin_always"));
    out->deny_msg = IsYes(q.Text("deny_msg"));
    return 1;
}

int LookupRingstopEntry(DialogRecord* rec, RingstopRecord* out, const char* number)
{
    if (!out)
        return 0;
    memset(out, 0, sizeof *out);
    if (!rec || !number)
        return 0;
    Query q(rec, DB_RINGSTOP_BY_NUMBER, {number});
    if (!q.Fetch())
        return 0;
    CopyDbField(out->phone_remote, sizeof out->phone_remote, q.Text("phone_remote"));
    CopyDbField(out->phone_last, sizeof out->phone_last, q.Text("phone_last"));
    // exec_callback is a number and not a flag; InsertRingstopEntry stores it as decimal text, or
    // as an empty string when it is zero.
    out->exec_callback = ParseYesNoNumber(q.Text("exec_callback"));
    out->allow_callback = IsYes(q.Text("allow_callback"));
    out->allow_ext = IsYes(q.Text("allow_ext"));
    out->allow_mobile = IsYes(q.Text("allow_mobile"));
    out->allow_special = IsYes(q.Text("allow_special"));
    out->allow_abroad = IsYes(q.Text("allow_abroad"));
    return 1;
}

int InsertRingstopEntry(DialogRecord* rec, const RingstopRecord* e)
{
    if (!rec || !e)
        return 0;
    char exec[16] = "";
    if (e->exec_callback)
        snprintf(exec, sizeof exec, "%d", e->exec_callback);
    // Flags are stored as "yes" or as an empty string.
    auto flag = [](int32_t v) { return v ? "yes" : ""; };
    // The temporary vector lives until the end of the whole call expression, so its data() stays
    // valid while DbExec runs. The result of DbExec is returned unchanged.
    return rec->api.DbExec(rec, DB_RINGSTOP_INSERT,
                           std::vector<const char*>{e->phone_remote, e->phone_last, exec, flag(e->allow_callback),
                                                    flag(e->allow_ext), flag(e->allow_mobile),
                                                    flag(e->allow_special), flag(e->allow_abroad)}
                               .data(),
                           8);
}

// ---- messages ----------------------------------------------------------------------------------

int ListUnplayedMessages(DialogRecord* rec, MessageRecord* out, int capacity, const char* number,
                         const char* ext)
{
    if (!rec || !out || capacity <= 0 || !number)
        return 0;
    // With wanted 0 no row is filtered by type, and a row whose own extension classifies as 0
    // passes any filter.
    int wanted = ClassifyRecordExt(ext);
    Query q(rec, DB_LOGFILE_UNPLAYED, {number});
    int n = 0;
    while (n < capacity && q.Fetch()) {
        // Each row is written into out[n] before the checks; a rejected row is overwritten by the
        // next fetch because n does not advance.
        MessageRecord& m = out[n];
        memset(&m, 0, sizeof m);
        CopyDbField(m.userid, sizeof m.userid, q.Text("userid"));
        CopyDbField(m.phone_remote, sizeof m.phone_remote, q.Text("phone_remote"));
        CopyDbField(m.phone_local, sizeof m.phone_local, q.Text("phone_local"));
        CopyDbField(m.record, sizeof m.record, q.Text("record"));
        CopyDbField(m.rec_ext, sizeof m.rec_ext, q.Text("rec_ext"));
        // sortid holds the bitwise inverse of the time as hex, so inverting again gives the time
        // back: sortid "9fffffff" gives 0x60000000.
        m.time = ~(uint32_t)strtoul(q.Text("sortid"), nullptr, 16);
        // A row that names no recording is not a message.
        if (!m.record[0])
            continue;
        int cls = ClassifyRecordExt(m.rec_ext);
        if (wanted && cls && cls != wanted)
            continue;
        // Two recipients of one message have a row each: the message is listed once.
        if (n > 0 && strcmp(m.record, out[n - 1].record) == 0)
            continue;
        n++;
    }
    // A zeroed entry marks the end when there is room; a full array has no such entry.
    if (n < capacity)
        memset(&out[n], 0, sizeof out[n]);
    return n;
}

int LookupSoundsLike(DialogRecord* rec, char* word, size_t size)
{
    if (!rec || !word || !*word || size == 0)
        return 0;
    std::string trans;
    // An empty translation counts as not found, and word is then left as it was.
    if (!support::QueryValue(rec, DB_SOUNDSLIKE_BY_TOKEN, {word}, "trans", &trans) || trans.empty())
        return 0;
    StrCopy(word, trans.c_str(), size);
    return 1;
}

// ---- contacts -----------------------------------------------------------------------------------

int LookupContact(DialogRecord* rec, ContactRecord* out, const char* contactid)
{
    if (!out)
        return 0;
    memset(out, 0, sizeof *out);
    if (!rec || !contactid)
        return 0;
    bool found;
    {
        // Scoped so the cursor is closed before LoadAdContact runs.
        Query q(rec, DB_CONTACT_BY_ID, {contactid});
        found = q.Fetch();
        if (found)
            FillContact(q, out);
    }
    // A SID names a directory user: the directory decides, whatever the table holds.
    if (IsSid(contactid))
        return LoadAdContact(rec, out, contactid);
    return found ? 1 : 0;
}

int FindContactsByPhone(DialogRecord* rec, ContactRecord* out, int capacity, const char* number)
{
    return FindContacts(rec, out, capacity, number, false);
}

int FindContactsByFax(DialogRecord* rec, ContactRecord* out, int capacity, const char* number)
{
    return FindContacts(rec, out, capacity, number, true);
}

int LoadAdAttributeMap(DialogRecord* rec)
{
    // Fast path: after the first load the lock is never taken again.
    if (g_adMap.loaded.load(std::memory_order_acquire))
        return 1;
    std::lock_guard<std::mutex> lock(g_adMap.lock);
    // A relaxed load is enough here because the mutex orders this load after the other thread's
    // store.
    if (g_adMap.loaded.load(std::memory_order_relaxed))
        return 1;
    // Marked loaded whatever the query gives: a failed load is not tried again.
    std::map<std::string, std::string, NoCaseLess> map;
    bool ok;
    {
        Query q(rec, DB_AD_ATTRIBUTES, {});
        ok = q.Ok();
        while (q.Fetch()) {
            const char* attrib = q.Text("attrib");
            if (*attrib)
                map[q.Text("key")] = attrib;  // a later row replaces an earlier one
        }
    }
    // On failure the map stays empty while loaded is still set, so from then on AdAttributeFor
    // returns "" for every field.
    if (ok)
        g_adMap.attributes = std::move(map);
    g_adMap.loaded.store(true, std::memory_order_release);
    return ok ? 1 : 0;
}

const char* AdAttributeFor(const char* field)
{
    // "" stands both for a map that is not loaded and for a field that has no attribute.
    if (!field || !g_adMap.loaded.load(std::memory_order_acquire))
        return "";
    auto it = g_adMap.attributes.find(field);
    // The pointer points into the map, which is not changed after loading.
    return it == g_adMap.attributes.end() ? "" : it->second.c_str();
}

int LoadAdContact(DialogRecord* rec, ContactRecord* out, const char* sid)
{
    if (!out)
        return 0;
    memset(out, 0, sizeof *out);
    if (!rec || !sid || !rec->api.DialogAdGetAttribute)
        return 0;
    LoadAdAttributeMap(rec);
    auto get = [&](const char* attribute, char* field, int size) {
        return rec->api.DialogAdGetAttribute(rec, sid, attribute, field, size);
    };
    // A user without an objectSid is treated as not found in the directory, and out is cleared
    // again.
    if (get("objectSid", out->userid, sizeof out->userid) <= 0) {
        memset(out, 0, sizeof *out);
        return 0;
    }
    get("objectSid", out->contactid, sizeof out->contactid);
    struct {
        const char* name;
        char* field;
        int size;
    } fields[] = {
        {"gender", out->gender, sizeof out->gender},
        {"title1", out->title1, sizeof out->title1},
        {"title2", out->title2, sizeof out->title2},
        {"firstname1", out->firstname1, sizeof out->firstname1},
        {"firstname2", out->firstname2, sizeof out->firstname2},
        {"lastname1", out->lastname1, sizeof out->lastname1},
        {"lastname2", out->lastname2, sizeof out->lastname2},
        {"department", out->department, sizeof out->department},
        {"phone_int", out->phone_int, sizeof out->phone_int},
        {"phone_ext", out->phone_ext, sizeof out->phone_ext},
        {"phone_fax", out->phone_fax, sizeof out->phone_fax},
        {"email", out->email, sizeof out->email},
    };
    for (auto& f : fields) {
        const char* attribute = AdAttributeFor(f.name);
        // A field without a mapped attribute keeps the empty string left by the memset.
        if (*attribute)
            get(attribute, f.field, f.size);
        // Forces a terminator in case the attribute call filled the whole buffer without one.
        f.field[f.size - 1] = 0;
    }
    // Directory contacts are always visible and used; away and deny_msg stay 0.
    out->visible = 1;
    out->used = 1;
    return 1;
}

int FindAdContacts(DialogRecord* rec, ContactRecord* out, int capacity, const char* field, const char* value)
{
    if (!rec || !out || capacity <= 0 || !field || !rec->api.DialogAdSearch)
        return 0;
    LoadAdAttributeMap(rec);
    const char* attribute = AdAttributeFor(field);
    // A field with no mapped attribute cannot be searched.
    if (!*attribute)
        return 0;
    std::vector<AdSearchRow> rows((size_t)capacity);
    // Zeroed so that sid strings in unused rows are empty.
    memset(rows.data(), 0, rows.size() * sizeof(AdSearchRow));
    int found = rec->api.DialogAdSearch(rec, reinterpret_cast<struct AdSearchResult*>(rows.data()), capacity,
                                        attribute, value);
    // The search may report more hits than it could store, so the count is clamped to the rows
    // allocated.
    if (found > capacity)
        found = capacity;
    int n = 0;
    for (int i = 0; i < found; i++) {
        rows[(size_t)i].sid[sizeof rows[i].sid - 1] = 0;
        // Hits that fail to load are skipped, which keeps out packed.
        if (LoadAdContact(rec, &out[n], rows[(size_t)i].sid))
            n++;
    }
    return n;
}

// ---- dial permission ---------------------------------------------------------------------------

void LoadDialPrefixes(DialogRecord* rec)
{
    // Config is read outside the lock, and both caches are then overwritten together, empty values
    // included.
    char prefix[16], cc[16];
    GetConfigString(rec, prefix, sizeof prefix, "number_prefix");
    GetConfigString(rec, cc, sizeof cc, "number_cc_prefix");
    std::lock_guard<std::mutex> lock(g_prefixLock);
    memcpy(g_numberPrefix, prefix, sizeof prefix);
    memcpy(g_numberCcPrefix, cc, sizeof cc);
}

namespace {

bool IsDialChar(char c)
{
    return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

// Only what a line dials: digits, '*' and '#'.
std::string DialChars(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p)
        if (IsDialChar(*p))
            out += *p;
    return out;
}

// The cached prefixes as the line dials them; an empty one is read from config again
// (so an empty setting is read again next time).
void DialPrefixes(DialogRecord* rec, std::string* prefix, std::string* cc)
{
    char p[16], c[16];
    {
        std::lock_guard<std::mutex> lock(g_prefixLock);
        memcpy(p, g_numberPrefix, sizeof p);
        memcpy(c, g_numberCcPrefix, sizeof c);
    }
    // Either prefix being empty triggers a reread of both from config.
    if (!p[0] || !c[0]) {
        char rp[16], rc[16];
        GetConfigString(rec, rp, sizeof rp, "number_prefix");
        GetConfigString(rec, rc, sizeof rc, "number_cc_prefix");
        std::lock_guard<std::mutex> lock(g_prefixLock);
        // Only a slot that is still empty is filled, since another thread may have stored a value
        // in the meantime.
        if (!g_numberPrefix[0])
            memcpy(g_numberPrefix, rp, sizeof rp);
        if (!g_numberCcPrefix[0])
            memcpy(g_numberCcPrefix, rc, sizeof rc);
        memcpy(p, g_numberPrefix, sizeof p);
        memcpy(c, g_numberCcPrefix, sizeof c);
    }
    *prefix = DialChars(p);
    *cc = DialChars(c);
}

// A leading '+' is the international prefix, reached through the outside line; every
// character a line does not dial is left out.
std::string DialForm(const char* number, const std::string& prefix, const std::string& cc)
{
    // Leading characters that are neither dial characters nor '+' are skipped; a '+' anywhere
    // later is dropped along with other non-dial characters.
    const char* p = number;
    while (*p && !IsDialChar(*p) && *p != '+')
        ++p;
    if (*p != '+')
        return DialChars(p);
    // With prefix "0" and cc "00", the number "+49 30 123" becomes "0" + "00" + "4930123" =
    // "0004930123".
    return prefix + cc + DialChars(p + 1);
}

}  // namespace

int DialString(DialogRecord* rec, const char* number, char* out, size_t size)
{
    if (!out || !size)
        return 0;
    std::string prefix, cc;
    DialPrefixes(rec, &prefix, &cc);
    std::string dial = number ? DialForm(number, prefix, cc) : "";
    // The length must be smaller than size to leave room for the terminator: an 8-character dial
    // string fails with size 8.
    if (dial.empty() || dial.size() >= size) {
        out[0] = 0;
        return 0;
    }
    memcpy(out, dial.c_str(), dial.size() + 1);
    return 1;
}

int IsNumberAllowed(DialogRecord* rec, const char* number, const int32_t* permissions)
{
    if (!number || !permissions)
        return 0;
    std::string prefix, cc;
    DialPrefixes(rec, &prefix, &cc);
    // Checked as the line would dial it.
    const std::string dial = DialForm(number, prefix, cc);
    // permissions holds four flags in this order: outside line, mobile, special and abroad.
    const int32_t allowExt = permissions[0], allowMobile = permissions[1], allowSpecial = permissions[2],
                  allowAbroad = permissions[3];
    // An empty outside-line prefix makes every number an outside number; otherwise only a dial
    // string that starts with the prefix counts as outside.
    const bool outside = prefix.empty() || dial.compare(0, prefix.size(), prefix) == 0;
    const char* rest = dial.c_str() + (outside ? prefix.size() : 0);
    // '*' and '#' are codes of the exchange (forwarding, say), which can reach any line.
    if (strpbrk(rest, "*#"))
        return allowExt && allowSpecial ? 1 : 0;
    if (!outside)
        return 1;  // an internal number
    if (!allowExt)
        return 0;
    if (StrStartsWith(rest, "110") || StrStartsWith(rest, "112"))
        return 0;  // emergency numbers are never dialled by a dialog
    if (StrStartsWith(rest, "118"))
        return allowSpecial ? 1 : 0;
    // An empty international prefix is a prefix of every number.
    if (cc.empty() || StrStartsWith(rest, cc.c_str()))
        return allowAbroad ? 1 : 0;
    // The third digit decides the case: with prefix "0", "001511234" leaves rest "01511234", and
    // its '5' makes it mobile. A rest of just "01" matches neither branch and falls through.
    if (StrStartsWith(rest, "01")) {
        char c = rest[2];
        if ((c >= '1' && c <= '4') || c == '8' || c == '9')
            return allowSpecial ? 1 : 0;
        if (c >= '5' && c <= '7')
            return allowMobile ? 1 : 0;
    }
    if (StrStartsWith(rest, "090"))
        return allowSpecial ? 1 : 0;
    // Any other outside number needs only the outside-line permission, already checked above.
    return 1;
}
