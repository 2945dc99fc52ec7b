// Directory synchronisation over LDAP (libldap). Every directory session runs over
// TLS (LDAPS, or StartTLS on a plain port) with the server's certificate verified
// before any bind; a simple bind sends the profile's user and password only then.
#include "adsync.h"

#include "log.h"
#include "platform.h"
#include "profile.h"
#include "thread.h"
#include "timevalue.h"
#include "trackedlock.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include <ldap.h>
#include <sqlite3.h>

// The worker reads the directory again after 900000 ms, which is fifteen minutes. It waits the
// same time after a failed read before retrying.
#define AD_REFRESH_MS 900000
// Each new change to the cache file moves the write-back deadline, so a run of edits is written
// back only once the file has been quiet for this long.
#define AD_WRITEBACK_DELAY 2   // seconds after a page's last change
// Counted in UTF-8 characters by Utf8Length, not in bytes.
#define AD_VALUE_MAX 255       // characters of a joined attribute value
// The number of entries asked of the server per page of a paged search.
#define AD_PAGE_SIZE 1000
#define AD_DEFAULT_FILTER "(&(objectClass=user)(objectCategory=person))"
// Finds the schema entries whose attribute names AdReadSchema marks with AD_PROP_STRING in the
// profile's property table.
#define AD_SCHEMA_FILTER "(&(objectClass=attributeSchema)(oMSyntax=64))"
// The source name passed with each line number to MutexEnter and MutexLeave.
#define AD_LOCK_SOURCE ".\\adsi.cpp"
// Last reported error at a worker's start: no LDAP code (libldap's own are negative,
// -1 among them), and not 0, so that the first success is logged too.
#define AD_NOT_REPORTED INT64_MIN

// Lists the attributes a page may edit, each with flags and a maximum length. The worker copies
// every row before the null-named end row into its profile, and AdReadSchema then adds
// AD_PROP_STRING and AD_PROP_SINGLE and fills in maxlen from the directory's schema.
const AdProperty AdPropertyTable[] = {
    {"personalTitle", 1, 0}, {"givenName", 1, 0}, {"middleName", 1, 0}, {"sn", 1, 0},
    {"generationQualifier", 1, 0}, {"initials", 1, 0}, {"title", 1, 0}, {"department", 1, 0},
    {"departmentNumber", 1, 0}, {"division", 1, 0}, {"company", 1, 0}, {"telephoneNumber", 1, 0},
    {"otherTelephone", 1, 0}, {"mobile", 1, 0}, {"otherMobile", 1, 0}, {"facsimileTelephoneNumber", 1, 0},
    {"otherFacsimileTelephoneNumber", 1, 0}, {"homePhone", 1, 0}, {"otherHomePhone", 1, 0}, {"ipPhone", 1, 0},
    {"otherIpPhone", 1, 0}, {"pager", 1, 0}, {"otherPager", 1, 0}, {"primaryInternationalISDNNumber", 1, 0},
    {"primaryTelexNumber", 1, 0}, {"mail", 0, 0}, {"otherMailbox", 1, 0}, {"wWWHomePage", 1, 0},
    {"url", 0, 0}, {"notes", 1, 0}, {"keywords", 1, 0}, {"description", 1, 0}, {"comment", 1, 0},
    {"info", 1, 0}, {"location", 1, 0}, {"streetAddress", 1, 0}, {"homePostalAddress", 1, 0},
    {"buildingName", 1, 0}, {"houseIdentifier", 1, 0}, {"c", 1, 0}, {"dc", 1, 0}, {"drink", 1, 0},
    {"driverName", 1, 0}, {"carLicense", 1, 0}, {"preferredLanguage", 1, 0}, {"localizedDescription", 1, 0},
    {"msDS-PhoneticFirstName", 0, 0}, {"msDS-PhoneticLastName", 0, 0}, {"msDS-PhoneticDepartment", 0, 0},
    {"msDS-PhoneticCompanyName", 0, 0}, {"msDS-PhoneticDisplayName", 0, 0}, {"o", 1, 0},
    {"organizationalStatus", 1, 0}, {"mailAddress", 1, 0}, {"postalAddress", 1, 0}, {"postalCode", 1, 0},
    {"physicalDeliveryOfficeName", 1, 0}, {"postOfficeBox", 1, 0}, {"roomNumber", 1, 0}, {"l", 0, 0},
    {"st", 1, 0}, {"street", 1, 0}, {"co", 1, 0}, {"textEncodedORAddress", 1, 0},
    {"unstructuredAddress", 1, 0}, {"vendor", 1, 0},
    {"msDS-cloudExtensionAttribute1", 0, 0}, {"msDS-cloudExtensionAttribute2", 0, 0},
    {"msDS-cloudExtensionAttribute3", 0, 0}, {"msDS-cloudExtensionAttribute4", 0, 0},
    {"msDS-cloudExtensionAttribute5", 0, 0}, {"msDS-cloudExtensionAttribute6", 0, 0},
    {"msDS-cloudExtensionAttribute7", 0, 0}, {"msDS-cloudExtensionAttribute8", 0, 0},
    {"msDS-cloudExtensionAttribute9", 0, 0}, {"msDS-cloudExtensionAttribute10", 0, 0},
    {"msDS-cloudExtensionAttribute11", 0, 0}, {"msDS-cloudExtensionAttribute12", 0, 0},
    {"msDS-cloudExtensionAttribute13", 0, 0}, {"msDS-cloudExtensionAttribute14", 0, 0},
    {"msDS-cloudExtensionAttribute15", 0, 0}, {"msDS-cloudExtensionAttribute16", 0, 0},
    {"msDS-cloudExtensionAttribute17", 0, 0}, {"msDS-cloudExtensionAttribute18", 0, 0},
    {"msDS-cloudExtensionAttribute19", 0, 0}, {"msDS-cloudExtensionAttribute20", 0, 0},
    {nullptr, 0, 0},
};
// The worker's copy takes every row but the last, so this count keeps the end row where the copy
// expects it.
static_assert(sizeof AdPropertyTable / sizeof AdPropertyTable[0] == 87, "86 rows and the end row");

namespace {

// Holds one entry's attributes by name. Each value is the joined, converted text that
// EntryAttributes builds.
typedef std::unordered_map<std::string, std::string> Attributes;
// A profile's users by SID text, as its cache file holds them.
typedef std::unordered_map<std::string, Attributes> AdUserCache;

// What a foreign write to the cache file changes: the stand-in for the archive
// attribute of the file (and of SQLite's write-ahead log beside it).
struct FileStamp {
    // Fields stay zero for a file that does not exist, so the later creation of a file, or of its
    // -wal file, compares unequal.
    ino_t ino = 0, walIno = 0;
    off_t size = 0, walSize = 0;
    int64_t mtime = 0, walMtime = 0;
    // The defaulted comparison checks every field. A rename over the file (new inode), a size
    // change or a new modification time each count as a change.
    bool operator==(const FileStamp&) const = default;
};

struct Profile {
    int32_t enabled = 0;
    char name[128] = "";
    char host[128] = "";
    int32_t port = 0;
    int32_t usessl = 0;
    char base[128] = "";
    char filter[128] = "";
    char aduser[128] = "";
    char adpass[128] = "";
    char rootfile[260] = "";  // CA list that verifies the directory's certificate

    TrackedLock lock;   // guards users
    AdUserCache users;
    // The time of the last rebuild or write-back. Rows of the cache file whose changed value is
    // greater than this are the ones written back.
    TimeValue lastWrite = 0;
    // The path that pages read the cache from. It is cleared under the lock when the worker ends,
    // and it stays empty when no temporary name could be made.
    char cacheFile[260] = "";
    std::vector<AdProperty> props;  // the worker's copy of the property table
    // Nonzero once AdReadSchema has succeeded. It decides which flag marks a property as offered:
    // AD_PROP_DEFAULT before the schema is read, AD_PROP_STRING after.
    int32_t schemaRead = 0;
    // AdStart sets this before it creates the worker, and the worker clears it as its last step.
    // While it is set, AdProfilesLoad leaves the profile's settings alone, and the query functions
    // answer.
    std::atomic<int32_t> running{0};
    // Kept so AdStop can wait for the worker and close it. It stays set when the wait times out.
    ThreadHandle* thread = nullptr;
    // The last LDAP result code, or 0 after a success. It is atomic because AdLastError reads it
    // from other threads while the worker writes it.
    std::atomic<int32_t> lastError{0};
    std::string lastErrorText;
    // The code Report last logged. A retry that fails with the same code is not logged again.
    int64_t lastReported = AD_NOT_REPORTED;
    // The cache file's stamp as the worker last saw it, or as it was after the worker's own
    // writes. Only a change made by someone else starts a write-back.
    FileStamp stamp;

    Profile() { MutexInit(&lock); }
};

// Each slot's index is also its settings section (slot 0 reads "ad00") and the parameter its
// worker gets.
Profile g_profiles[AD_PROFILES];
std::atomic<int32_t> g_adRunning{0};  // workers run while set
std::mutex g_partLock;                // AdStart and AdStop
// Set by the first AdProfilesLoad, so queries made before AdStart read the settings only once.
bool g_loaded = false;                // the profiles were read once

bool ValidProfile(int profile)
{
    return profile >= 0 && profile < AD_PROFILES;
}

void CopyText(char* buf, size_t size, const std::string& text)
{
    // Copies at most size - 1 bytes and always ends the buffer with a zero.
    if (!buf || !size)
        return;
    // Worked example: "ä" is the two bytes C3 A4. With size 2, n starts at 1. text[1] is a
    // continuation byte, so n drops to 0 and the buffer holds an empty string instead of half a
    // character.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // Never cut a UTF-8 sequence in half.
    while (n > 0 && n < text.size() && ((unsigned char)text[n] & 0xC0) == 0x80)
        --n;
    memcpy(buf, text.data(), n);
    buf[n] = 0;
}

// Counts every byte that is not a continuation byte (10xxxxxx). For example, "aä" is three bytes
// but gives 2.
size_t Utf8Length(const std::string& s)
{
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

void SleepMs(unsigned ms)
{
    // For example, 1500 ms becomes {1, 500000000}.
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Waits ms in 100 ms steps while the part runs; false when it was stopped.
bool WaitRunning(unsigned ms)
{
    // For example, ms = 1000 means ten sleeps, and a stop is noticed within 100 ms. The check
    // after the loop reports a stop that came during the last sleep.
    for (unsigned waited = 0; waited < ms; waited += 100) {
        if (!g_adRunning.load())
            return false;
        SleepMs(100);
    }
    return g_adRunning.load() != 0;
}

// Reads slot i from section "adNN"; slot 3 reads "ad03". The default name counts from 1, so that
// slot is named "AD-Profil #4".
void ProfileLoad(int i)
{
    Profile& p = g_profiles[i];
    char section[8];
    snprintf(section, sizeof section, "ad%02d", i);
    p.enabled = ProfileGetBool(section, "enabled");
    ProfileGetString(section, "name", p.name, sizeof p.name);
    ProfileGetString(section, "host", p.host, sizeof p.host);
    p.port = ProfileGetPort(section, "port");
    p.usessl = ProfileGetBool(section, "usessl");
    ProfileGetString(section, "base", p.base, sizeof p.base);
    ProfileGetString(section, "filter", p.filter, sizeof p.filter);
    ProfileGetString(section, "aduser", p.aduser, sizeof p.aduser);
    ProfileGetSecret(section, "adpass", p.adpass, sizeof p.adpass);
    ProfileGetPath(section, "rootfile", p.rootfile, sizeof p.rootfile);
    ProfileCleanSection(section);
    if (!p.name[0])
        snprintf(p.name, sizeof p.name, "AD-Profil #%d", i + 1);
}

// Loads every profile whose worker does not run; the caller holds g_partLock.
void AdProfilesLoad()
{
    // A running worker reads its Profile fields without the lock, so they are not overwritten
    // under it. New settings for that slot take effect only at its next start.
    for (int i = 0; i < AD_PROFILES; ++i)
        if (!g_profiles[i].running.load())
            ProfileLoad(i);
    g_loaded = true;
}

// Lets the query functions report names and the enabled state before AdStart has read the
// profiles.
void EnsureLoaded()
{
    std::lock_guard<std::mutex> guard(g_partLock);
    if (!g_loaded)
        AdProfilesLoad();
}

FileStamp StampOf(const char* path)
{
    FileStamp s;
    struct stat st;
    if (stat(path, &st) == 0) {
        s.ino = st.st_ino;
        s.size = st.st_size;
        // Seconds and nanoseconds are combined into one int64 count of nanoseconds, so two writes
        // in the same second still differ.
        s.mtime = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    }
    std::string wal = std::string(path) + "-wal";
    if (stat(wal.c_str(), &st) == 0) {
        s.walIno = st.st_ino;
        s.walSize = st.st_size;
        s.walMtime = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    }
    return s;
}

// A new empty file in the private temporary folder named prefix + six characters.
std::string TempName(const char* prefix)
{
    // The folder is joined to the prefix as it stands, so it must end in a separator. An empty
    // folder or a failed mkstemp gives "", which callers treat as failure.
    std::string folder = PlatformTempFolder();
    if (folder.empty())
        return "";
    std::string path = folder + prefix + "XXXXXX";
    // mkstemp replaces the six X characters in place and creates the file exclusively, so two
    // profiles never share a name. Only the name is kept; the descriptor is closed at once.
    int fd = mkstemp(path.data());
    if (fd < 0)
        return "";
    close(fd);
    return path;
}

// Removes the file together with SQLite's rollback journal, write-ahead log and shared-memory
// files, skipping an empty path.
void RemoveCacheFiles(const char* path)
{
    if (!path[0])
        return;
    unlink(path);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        unlink((std::string(path) + suffix).c_str());
}

// ---- directory sessions --------------------------------------------------------------------

struct Session {
    LDAP* ld = nullptr;
    Session() = default;
    Session(const Session&) = delete;
    // The destructor unbinds, which also releases the handle. Copying is deleted so one handle is
    // never unbound twice.
    ~Session()
    {
        if (ld)
            ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
};

std::string ErrorText(LDAP* ld, int rc)
{
    // Returns libldap's text for rc. When the server's diagnostic message is present and not the
    // placeholder text, it is appended in parentheses.
    std::string text = ldap_err2string(rc);
    char* diag = nullptr;
    if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
        if (*diag && strcmp(diag, "(unknown error code)") != 0)
            text += std::string(" (") + diag + ")";
        ldap_memfree(diag);
    }
    return text;
}

void SetError(Profile& p, LDAP* ld, int rc)
{
    // lastError is atomic, but lastErrorText is a plain string written by whichever thread fails.
    p.lastError.store(rc);
    p.lastErrorText = ErrorText(ld, rc);
}

// Opens a session: TLS with the certificate verified, then a simple bind with the
// profile's user, or none (anonymous) when no user is set. An LDAP result code.
int Connect(Profile& p, Session& s)
{
    // The slot index comes from the pointer difference, so p must be an element of g_profiles.
    std::string prefix = AdPathPrefix((int)(&p - g_profiles));
    // Without a host the system's LDAP client configuration names the server.
    int rc = ldap_initialize(&s.ld, p.host[0] ? prefix.c_str() : nullptr);
    if (rc != LDAP_SUCCESS) {
        s.ld = nullptr;
        return rc;
    }
    // Sets LDAPv3, demands and verifies the server's certificate, and requires at least TLS 1.2.
    int version = LDAP_VERSION3, demand = LDAP_OPT_X_TLS_DEMAND, tlsMin = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    int newctx = 0;
    // Allows 10 s to connect and 60 s for each operation.
    struct timeval connectTimeout = {10, 0}, opTimeout = {60, 0};
    ldap_set_option(s.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // With referrals off, results that point to other servers are not followed.
    ldap_set_option(s.ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(s.ld, LDAP_OPT_NETWORK_TIMEOUT, &connectTimeout);
    ldap_set_option(s.ld, LDAP_OPT_TIMEOUT, &opTimeout);
    ldap_set_option(s.ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    ldap_set_option(s.ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tlsMin);
    if (p.rootfile[0])
        ldap_set_option(s.ld, LDAP_OPT_X_TLS_CACERTFILE, p.rootfile);
    // The TLS options above take effect only once a new context is built from them; the 0 asks for
    // a client context. If that fails, the session ends with LDAP_LOCAL_ERROR instead of running
    // without those settings.
    if ((rc = ldap_set_option(s.ld, LDAP_OPT_X_TLS_NEWCTX, &newctx)) != LDAP_OPT_SUCCESS)
        return LDAP_LOCAL_ERROR;

    char* uri = nullptr;
    bool implicitTls = false;
    // The URI's scheme decides how TLS starts. An ldaps URI already uses TLS on connect. Any other
    // scheme, including one from the system's configuration when no host is set, gets StartTLS
    // before any bind.
    if (ldap_get_option(s.ld, LDAP_OPT_URI, &uri) == LDAP_OPT_SUCCESS && uri) {
        implicitTls = strncasecmp(uri, "ldaps:", 6) == 0;
        ldap_memfree(uri);
    }
    if (!implicitTls && (rc = ldap_start_tls_s(s.ld, nullptr, nullptr)) != LDAP_SUCCESS)
        return rc;
    // Without a user name the session stays anonymous, though still over TLS.
    if (!p.aduser[0])
        return LDAP_SUCCESS;
    struct berval cred;
    cred.bv_val = p.adpass;
    cred.bv_len = strlen(p.adpass);
    return ldap_sasl_bind_s(s.ld, p.aduser, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// One attribute of the root DSE ("" when it has none).
int RootDseGet(LDAP* ld, const char* attribute, std::string* out)
{
    out->clear();
    char* attrs[] = {(char*)attribute, nullptr};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr,
                               nullptr, LDAP_NO_LIMIT, &res);
    if (rc == LDAP_SUCCESS) {
        LDAPMessage* e = ldap_first_entry(ld, res);
        struct berval** vals = e ? ldap_get_values_len(ld, e, attribute) : nullptr;
        if (vals && vals[0])
            out->assign(vals[0]->bv_val, vals[0]->bv_len);
        ldap_value_free_len(vals);
    }
    ldap_msgfree(res);
    return rc;
}

// A subtree search in pages of AD_PAGE_SIZE, so a directory larger than the server's
// size limit is read whole; onEntry sees every entry. An LDAP result code;
// LDAP_USER_CANCELLED when the part was stopped between pages.
int PagedSearch(LDAP* ld, const char* base, const char* filter, char** attrs,
                const std::function<void(LDAPMessage*)>& onEntry)
{
    // The cookie is null for the first page. Each response carries the cookie for the next page,
    // and an empty cookie marks the last page.
    struct berval* cookie = nullptr;
    int rc;
    for (;;) {
        LDAPControl* page = nullptr;
        // The control is marked critical, so a server that cannot page fails the search rather
        // than returning a cut-short result.
        if ((rc = ldap_create_page_control(ld, AD_PAGE_SIZE, cookie, 1, &page)) != LDAP_SUCCESS)
            break;
        LDAPControl* controls[] = {page, nullptr};
        LDAPMessage* res = nullptr;
        rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, 0, controls, nullptr, nullptr,
                               LDAP_NO_LIMIT, &res);
        ldap_control_free(page);
        if (rc != LDAP_SUCCESS) {
            ldap_msgfree(res);
            break;
        }
        // Entries are handed on before the result code is parsed. A page that ends in an error has
        // still passed its entries to onEntry.
        for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e))
            onEntry(e);
        int err = LDAP_SUCCESS;
        LDAPControl** returned = nullptr;
        // The last argument 1 frees res inside ldap_parse_result, so res is not freed again here.
        rc = ldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, &returned, 1);
        // When parsing succeeds, the server's own result code replaces the parse code.
        if (rc == LDAP_SUCCESS)
            rc = err;
        if (cookie) {
            ber_bvfree(cookie);
            cookie = nullptr;
        }
        if (rc == LDAP_SUCCESS) {
            LDAPControl* answer = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
            struct berval next = {0, nullptr};
            ber_int_t estimate = 0;
            if (answer && ldap_parse_pageresponse_control(ld, answer, &estimate, &next) == LDAP_SUCCESS &&
                next.bv_len > 0)
                cookie = ber_bvdup(&next);
            ber_memfree(next.bv_val);
        }
        ldap_controls_free(returned);
        if (rc != LDAP_SUCCESS || !cookie)
            break;
        // A stop is checked only between pages, so it waits at most for the page in flight, which
        // the 60 s operation timeout bounds.
        if (!g_adRunning.load()) {
            rc = LDAP_USER_CANCELLED;
            break;
        }
    }
    if (cookie)
        ber_bvfree(cookie);
    return rc;
}

// Every attribute of an entry, each value turned into text and joined with ';' into
// at most AD_VALUE_MAX characters.
Attributes EntryAttributes(LDAP* ld, LDAPMessage* e)
{
    Attributes attrs;
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
        struct berval** vals = ldap_get_values_len(ld, e, a);
        std::string joined, text;
        bool first = true;
        // Stops converting values once the joined text has reached AD_VALUE_MAX characters. Values
        // after that point are dropped.
        for (int k = 0; vals && vals[k] && Utf8Length(joined) < AD_VALUE_MAX; ++k) {
            if (!AdValueToText(a, vals[k]->bv_val, vals[k]->bv_len, &text))
                continue;
            if (!first)
                joined += ';';
            joined += text;
            first = false;
        }
        // Keeps the bytes before the start of character 256, so a multi-byte character is kept
        // whole or not at all. A 300-character value becomes its first 255 characters.
        if (Utf8Length(joined) > AD_VALUE_MAX) {
            std::string cut;
            size_t chars = 0;
            for (size_t k = 0; k < joined.size(); ++k) {
                if (((unsigned char)joined[k] & 0xC0) != 0x80 && ++chars > AD_VALUE_MAX)
                    break;
                cut += joined[k];
            }
            joined = std::move(cut);
        }
        // If the server sends the same attribute name twice, the later value replaces the earlier
        // one.
        attrs[a] = std::move(joined);
        ldap_value_free_len(vals);
        ldap_memfree(a);
    }
    if (ber)
        ber_free(ber, 0);
    // A directory that does not list the name as an attribute still has it.
    if (!attrs.count("distinguishedName")) {
        char* dn = ldap_get_dn(ld, e);
        if (dn) {
            attrs["distinguishedName"] = dn;
            ldap_memfree(dn);
        }
    }
    return attrs;
}

// Normal accounts only: not disabled, not locked out.
bool KeepUser(const Attributes& a)
{
    auto sid = a.find("objectSid");
    auto uac = a.find("userAccountControl");
    if (sid == a.end() || sid->second.empty() || uac == a.end())
        return false;
    // Parses the value as decimal; text that is not a number gives 0, so the user is dropped. Bit
    // 0x200 must be set and bits 0x02 and 0x10 clear: 512 is kept, 514 (0x202) is dropped.
    unsigned long bits = strtoul(uac->second.c_str(), nullptr, 10);
    return (bits & 0x200) && !(bits & 0x02) && !(bits & 0x10);
}

bool Exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Writes the cache database into path; false when it could not be written whole.
bool WriteCacheFile(const Profile& p, const AdUserCache& users, const char* path, TimeValue now)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        LogPrintf("error opening database file <%s>: %d", path, rc);
        sqlite3_close(db);
        return false;
    }
    bool ok = Exec(db, "BEGIN TRANSACTION") &&
              Exec(db, "CREATE TABLE user (sid TEXT, key TEXT, value TEXT, changed INTEGER)");
    sqlite3_stmt* st = nullptr;
    if (ok && sqlite3_prepare_v2(db, "INSERT INTO user VALUES (?, ?, ?, ?)", -1, &st, nullptr) == SQLITE_OK) {
        for (const auto& [sid, attrs] : users) {
            for (const auto& [key, value] : attrs) {
                // SQLITE_STATIC is enough because the strings live in users until the step has
                // run.
                sqlite3_bind_text(st, 1, sid.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(st, 2, key.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(st, 3, value.c_str(), -1, SQLITE_STATIC);
                // Every row is stamped with now. AdReadUsers sets lastWrite to the same now, so a
                // row is written back only after a page stamps it with a later time.
                sqlite3_bind_int64(st, 4, now);
                // Once one step fails, ok stays false and the short-circuit skips every later
                // step.
                ok = ok && sqlite3_step(st) == SQLITE_DONE;
                sqlite3_reset(st);
            }
        }
    } else {
        ok = false;
    }
    sqlite3_finalize(st);
    st = nullptr;
    ok = ok && Exec(db, "CREATE TABLE proplist (sort INTEGER, name TEXT, sngval INTEGER, maxlen INTEGER)");
    if (ok && sqlite3_prepare_v2(db, "INSERT INTO proplist VALUES (?, ?, ?, ?)", -1, &st, nullptr) == SQLITE_OK) {
        // Before the schema is read, the table's default flag decides what is offered. Afterwards
        // only properties the schema marked as strings are offered.
        uint32_t offered = p.schemaRead ? AD_PROP_STRING : AD_PROP_DEFAULT;
        for (size_t k = 0; k < p.props.size(); ++k) {
            if (!(p.props[k].flags & offered))
                continue;
            // The sort column is the property's index in props, which keeps the table's order.
            sqlite3_bind_int(st, 1, (int)k);
            sqlite3_bind_text(st, 2, p.props[k].name, -1, SQLITE_STATIC);
            sqlite3_bind_int(st, 3, (p.props[k].flags & AD_PROP_SINGLE) ? 1 : 0);
            // A maxlen of 0 means no limit, matching WithinLength.
            sqlite3_bind_int64(st, 4, p.props[k].maxlen);
            ok = ok && sqlite3_step(st) == SQLITE_DONE;
            sqlite3_reset(st);
        }
    } else {
        ok = false;
    }
    sqlite3_finalize(st);
    ok = ok && Exec(db, "END TRANSACTION");
    sqlite3_close(db);
    return ok;
}

// The property a page may change: offered in the cache file's proplist.
const AdProperty* OfferedProperty(const Profile& p, const std::string& key)
{
    // Uses the same rule as WriteCacheFile, so a page can change only what the file offered it.
    uint32_t offered = p.schemaRead ? AD_PROP_STRING : AD_PROP_DEFAULT;
    for (const AdProperty& prop : p.props)
        if ((prop.flags & offered) && key == prop.name)
            return &prop;
    return nullptr;
}

// A value within the property's maximum length: the whole text of a single-valued
// attribute, each ';'-separated value of a multi-valued one.
bool WithinLength(const AdProperty& prop, const std::string& value)
{
    if (!prop.maxlen)
        return true;
    if (prop.flags & AD_PROP_SINGLE)
        return Utf8Length(value) <= prop.maxlen;
    // Each piece is checked on its own. With maxlen 5, "ab;cdefg" passes, but "ab;cdefgh" fails
    // because "cdefgh" has 6 characters.
    for (const std::string& piece : WStrSplit(value, ';'))
        if (Utf8Length(piece) > prop.maxlen)
            return false;
    return true;
}

// The modify of one attribute with the given values (none: the attribute is removed).
int ModifyReplace(LDAP* ld, const std::string& dn, const char* attribute, const std::vector<std::string>& values)
{
    // bv is sized before any pointers into it are taken, so pushing to list never moves them. The
    // bervals point into values without copying, so values must outlive the call.
    std::vector<struct berval> bv(values.size());
    std::vector<struct berval*> list;
    for (size_t k = 0; k < values.size(); ++k) {
        bv[k].bv_val = (char*)values[k].data();
        bv[k].bv_len = values[k].size();
        list.push_back(&bv[k]);
    }
    list.push_back(nullptr);
    LDAPMod mod = {};
    // REPLACE with an empty list removes every value of the attribute.
    mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mod.mod_type = (char*)attribute;
    mod.mod_bvalues = list.data();
    LDAPMod* mods[] = {&mod, nullptr};
    return ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
}

// AdWriteAttribute on a session the caller may reuse for further writes (opened at
// the first call).
int WriteAttribute(int profile, Session& s, const char* sid, const char* attribute, const char* value)
{
    // Returns 1 when the directory accepted the write and 0 otherwise.
    if (!ValidProfile(profile) || !sid || !attribute || !value)
        return 0;
    Profile& p = g_profiles[profile];
    if (!p.running.load())
        return 0;
    std::string dn;
    // The lock is held only while the DN is copied, not during network calls.
    if (!MutexEnter(&p.lock, MUTEX_LIMIT_MS, AD_LOCK_SOURCE, __LINE__))
        return 0;
    auto user = p.users.find(sid);
    if (user != p.users.end()) {
        auto it = user->second.find("distinguishedName");
        if (it != user->second.end())
            dn = it->second;
    }
    MutexLeave(&p.lock, AD_LOCK_SOURCE, __LINE__);
    if (dn.empty())
        return 0;

    // The session is opened at the first write and kept for the caller's later writes. After a
    // failed connect the handle is unbound, so the next call tries again.
    if (!s.ld) {
        int rc = Connect(p, s);
        if (rc != LDAP_SUCCESS) {
            SetError(p, s.ld, rc);
            LogPrintf("error: ADsGetObject(%s%s) hr=%08x", AdPathPrefix(profile).c_str(), dn.c_str(), (unsigned)rc);
            if (s.ld) {
                ldap_unbind_ext_s(s.ld, nullptr, nullptr);
                s.ld = nullptr;
            }
            return 0;
        }
    }
    std::vector<std::string> values;
    // Empty pieces are dropped: "a;;b" becomes the values a and b, and "" gives no values, which
    // removes the attribute.
    for (std::string& piece : WStrSplit(value, ';'))
        if (!piece.empty())
            values.push_back(std::move(piece));
    int rc = ModifyReplace(s.ld, dn, attribute, values);
    // A single-valued attribute refuses several values: the text becomes its one value.
    if (rc == LDAP_CONSTRAINT_VIOLATION && !values.empty())
        rc = ModifyReplace(s.ld, dn, attribute, {std::string(value)});
    if (rc != LDAP_SUCCESS) {
        SetError(p, s.ld, rc);
        LogPrintf("error writing AD attribute: %s", p.lastErrorText.c_str());
        return 0;
    }
    // The in-memory cache is updated so AdGetAttribute sees the new value before the next read.
    // The cache file is not rewritten, and a lock timeout here still returns 1.
    if (MutexEnter(&p.lock, MUTEX_LIMIT_MS, AD_LOCK_SOURCE, __LINE__)) {
        auto user2 = p.users.find(sid);
        if (user2 != p.users.end())
            user2->second[attribute] = value;
        MutexLeave(&p.lock, AD_LOCK_SOURCE, __LINE__);
    }
    return 1;
}

void Report(Profile& p, const char* format)
{
    int code = p.lastError.load();
    // Logs only when the code differs from the last one logged, so repeated retries with the same
    // error stay quiet.
    if (code == p.lastReported)
        return;
    // The format receives the profile name, the code in hex and the error text, in that order.
    LogPrintf(format, p.name, (unsigned)code, p.lastErrorText.c_str());
    p.lastReported = code;
}

// Runs a write-back and logs what it wrote.
void WriteBack(int i)
{
    int n = AdWriteBackChanges(i);
    if (n > 0)
        LogPrintf("AD-profile '%s': wrote %d change(s) back to server", g_profiles[i].name, n);
}

uint32_t AdProfileThread(void* parameter)
{
    // The slot index arrives as the pointer value AdStart passed.
    int i = (int)(intptr_t)parameter;
    Profile& p = g_profiles[i];
    // setpriority with a thread id lowers only this worker thread to nice 19 on Linux.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 19);  // idle priority
    p.lastReported = AD_NOT_REPORTED;
    // Copies every row but the end row. Each start restores the table's flags, so a schema read by
    // an earlier run does not carry over.
    p.props.assign(AdPropertyTable, AdPropertyTable + (sizeof AdPropertyTable / sizeof AdPropertyTable[0]) - 1);
    p.schemaRead = 0;
    // Waits one second at first, cut short by a stop.
    WaitRunning(1000);
    while (g_adRunning.load()) {
        // Users are not read until the schema has been read; the schema read is retried every
        // refresh interval.
        while (!p.schemaRead && g_adRunning.load()) {
            // Clearing the code first means Report sees only this attempt's code, and a success
            // leaves 0.
            p.lastError.store(0);
            if (AdReadSchema(i)) {
                p.schemaRead = 1;
                break;
            }
            if (!g_adRunning.load())
                break;
            Report(p, "error listing attributes of AD-profile '%s': (%08x) %s");
            WaitRunning(AD_REFRESH_MS);
        }
        if (!g_adRunning.load())
            break;
        p.lastError.store(0);
        if (!AdReadUsers(i)) {
            if (!g_adRunning.load())
                break;
            Report(p, "error using AD-profile '%s': (%08x) %s");
            WaitRunning(AD_REFRESH_MS);
            continue;
        }
        // lastReported starts at AD_NOT_REPORTED, so the first success is logged. It also logs the
        // first success after a failure. Setting it to 0 then lets any later nonzero failure code
        // be reported.
        if (p.lastReported != 0) {
            LogPrintf("AD-profile '%s': information read successsfully", p.name);
            p.lastReported = 0;
        }
        // Watch the cache file for pages' changes until the next read.
        TimeValue writeBackAt = 0;
        // Polls the stamp every 100 ms, 9000 times per refresh interval, ending at once on a stop.
        for (unsigned waited = 0; waited < AD_REFRESH_MS && g_adRunning.load(); waited += 100) {
            SleepMs(100);
            FileStamp now = StampOf(p.cacheFile);
            if (!(now == p.stamp)) {
                p.stamp = now;
                // A change at time t and another at t + 1 lead to one write-back at t + 3.
                writeBackAt = TimeNow() + AD_WRITEBACK_DELAY;
            }
            if (writeBackAt && TimeNow() >= writeBackAt) {
                WriteBack(i);
                p.stamp = StampOf(p.cacheFile);  // our own read may checkpoint the file
                writeBackAt = 0;
            }
        }
        // A change not yet written back would be lost with the next rebuild.
        if (writeBackAt && g_adRunning.load()) {
            WriteBack(i);
            p.stamp = StampOf(p.cacheFile);
        }
    }
    // When the worker ends, the cache files are removed first. The map and the name are then taken
    // away under the lock, because AdGetDbFile and the lookups read them under that lock.
    RemoveCacheFiles(p.cacheFile);
    AdUserCache old;
    if (MutexEnter(&p.lock, MUTEX_LIMIT_MS, AD_LOCK_SOURCE, __LINE__)) {
        // Swapping into a local map lets it be freed after the lock is released.
        old.swap(p.users);
        p.cacheFile[0] = 0;
        MutexLeave(&p.lock, AD_LOCK_SOURCE, __LINE__);
    }
    p.props.clear();
    // Cleared last, so AdStart and AdProfilesLoad see the slot as stopped only after cleanup.
    p.running.store(0);
    return 0;
}

enum Syntax { SynText, SynSid, SynGuid, SynFileTime, SynGeneralizedTime, SynBool, SynOctets };

// The directory's attributes whose values are not plain text.
const struct {
    const char* name;
    Syntax syntax;
} g_syntax[] = {
    {"objectSid", SynSid},
    {"objectGUID", SynGuid},
    {"accountExpires", SynFileTime},
    {"lastLogon", SynFileTime},
    {"pwdLastSet", SynFileTime},
    {"whenCreated", SynGeneralizedTime},
    {"whenChanged", SynGeneralizedTime},
    {"dSCorePropagationData", SynGeneralizedTime},
    {"isSingleValued", SynBool},
    {"isCriticalSystemObject", SynBool},
    {"showInAdvancedViewOnly", SynBool},
    {"isDeleted", SynBool},
    {"isRecycled", SynBool},
    {"msNPAllowDialin", SynBool},
    {"sIDHistory", SynOctets},
    {"logonHours", SynOctets},
    {"userCertificate", SynOctets},
    {"userSMIMECertificate", SynOctets},
    {"thumbnailPhoto", SynOctets},
    {"jpegPhoto", SynOctets},
    {"mS-DS-ConsistencyGuid", SynOctets},
    {"msExchMailboxGuid", SynOctets},
    {"msExchMailboxSecurityDescriptor", SynOctets},
    {"nTSecurityDescriptor", SynOctets},
};

// Names are matched without regard to case. An attribute not in the list is treated as plain text.
Syntax SyntaxOf(const char* attribute)
{
    for (const auto& s : g_syntax)
        if (attribute && strcasecmp(attribute, s.name) == 0)
            return s.syntax;
    return SynText;
}

// Writes lower-case hex, two digits per byte: {0xAB, 0x01} gives "ab01".
std::string Hex(const unsigned char* b, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t k = 0; k < n; ++k) {
        out += digits[b[k] >> 4];
        out += digits[b[k] & 15];
    }
    return out;
}

// Printable UTF-8: shown as it is; anything else is binary.
bool IsText(const unsigned char* b, size_t n)
{
    for (size_t k = 0; k < n;) {
        unsigned char c = b[k];
        // The lead byte gives a sequence length of 1 to 4. A control character, DEL, the lead
        // bytes C0 or C1, a stray continuation byte or a cut-short sequence makes the value
        // binary; "a\tb" is binary because of the tab.
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (!len || k + len > n || (c < 0x80 && (c < 0x20 || c == 0x7F)) || c == 0xC0 || c == 0xC1)
            return false;
        for (size_t j = 1; j < len; ++j)
            if ((b[k + j] & 0xC0) != 0x80)
                return false;
        k += len;
    }
    return true;
}

std::string DateText(const struct tm& t)
{
    char buf[80];
    // Writes the form YYYY-MM-DD hh:mm:ss, taking the year from 1900 and the month from 0.
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

bool SidText(const unsigned char* b, size_t n, std::string* out)
{
    // The layout is a revision byte, a sub-authority count in b[1], a six-byte big-endian
    // authority, then that many four-byte little-endian sub-authorities, and the length must match
    // exactly. For example, 12 bytes 01 01 00 00 00 00 00 05 20 00 00 00 give "S-1-5-32".
    if (n < 8 || n != 8 + 4 * (size_t)b[1])
        return false;
    uint64_t authority = 0;
    for (int k = 2; k < 8; ++k)
        authority = (authority << 8) | b[k];
    char buf[32];
    // An authority of 2^32 or more is written as twelve hex digits.
    if (authority >> 32)
        snprintf(buf, sizeof buf, "S-%u-0x%012" PRIX64, b[0], authority);
    else
        snprintf(buf, sizeof buf, "S-%u-%" PRIu64, b[0], authority);
    *out = buf;
    for (size_t k = 0; k < b[1]; ++k) {
        const unsigned char* s = b + 8 + 4 * k;
        snprintf(buf, sizeof buf, "-%u", (unsigned)s[0] | (unsigned)s[1] << 8 | (unsigned)s[2] << 16 | (unsigned)s[3] << 24);
        *out += buf;
    }
    return true;
}

bool GuidText(const unsigned char* b, size_t n, std::string* out)
{
    if (n != 16)
        return false;
    char buf[48];
    // The first three groups are written with their bytes reversed and the last two in order.
    // Bytes 00 01 02 … 0F give {03020100-0504-0706-0809-0A0B0C0D0E0F}.
    snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3], b[2],
             b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    *out = buf;
    return true;
}

// A file time (100 ns since 1601, as decimal text) as the date text in UTC.
bool FileTimeText(const std::string& text, std::string* out)
{
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    // Empty text, trailing characters or an overflow fall back to plain text in AdValueToText.
    if (text.empty() || *end || errno)
        return false;
    if (v == 0x7FFFFFFFFFFFFFFFLL) {
        *out = "never";
        return true;
    }
    // Dividing by 10^7 turns 100 ns ticks into seconds. Subtracting the seconds between 1601 and
    // time_t's origin finishes the conversion: 116444736000000000 gives secs 0.
    time_t secs = (time_t)((unsigned long long)v / 10000000ULL) - (time_t)11644473600LL;
    struct tm t;
    if (!gmtime_r(&secs, &t))
        return false;
    *out = DateText(t);
    return true;
}

// "YYYYMMDDhhmmss[.f]Z" as the date text.
bool GeneralizedTimeText(const std::string& text, std::string* out)
{
    // Any fraction and zone after the first 14 digits are ignored, and the fields are not
    // range-checked.
    if (text.size() < 14)
        return false;
    for (int k = 0; k < 14; ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    struct tm t = {};
    auto num = [&](int at, int len) { return atoi(text.substr(at, len).c_str()); };
    t.tm_year = num(0, 4) - 1900;
    t.tm_mon = num(4, 2) - 1;
    t.tm_mday = num(6, 2);
    t.tm_hour = num(8, 2);
    t.tm_min = num(10, 2);
    t.tm_sec = num(12, 2);
    *out = DateText(t);
    return true;
}

}  // namespace

// ---- interfaces ------------------------------------------------------------------------------

std::vector<std::string> WStrSplit(const std::string& text, char ch)
{
    // For example, "a;;b;" gives "a", "", "b" and "". An empty text gives one empty piece.
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(ch, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Tries the conversion that fits the attribute's syntax; SynBool turns "TRUE" into "1". If that
// conversion fails, it falls back to text or hex, so every shown path returns true.
bool AdValueToText(const char* attribute, const void* data, size_t length, std::string* out)
{
    const unsigned char* b = (const unsigned char*)data;
    std::string text((const char*)data, length);
    switch (SyntaxOf(attribute)) {
    case SynSid:
        if (SidText(b, length, out))
            return true;
        break;
    case SynGuid:
        if (GuidText(b, length, out))
            return true;
        break;
    case SynFileTime:
        if (FileTimeText(text, out))
            return true;
        break;
    case SynGeneralizedTime:
        if (GeneralizedTimeText(text, out))
            return true;
        break;
    case SynBool:
        if (text == "TRUE" || text == "FALSE") {
            *out = text == "TRUE" ? "1" : "0";
            return true;
        }
        break;
    case SynOctets:
        *out = Hex(b, length);
        return true;
    case SynText:
        break;
    }
    *out = IsText(b, length) ? text : Hex(b, length);
    return true;
}

std::string AdPathPrefix(int profile)
{
    if (!ValidProfile(profile))
        return "";
    const Profile& p = g_profiles[profile];
    std::string prefix = p.usessl ? "ldaps://" : "ldap://";
    if (p.host[0]) {
        prefix += p.host;
        if (p.port)
            prefix += ":" + std::to_string(p.port);
        prefix += "/";
    }
    return prefix;
}

int AdLastError(int profile)
{
    return ValidProfile(profile) ? g_profiles[profile].lastError.load() : 0;
}

// Reloads the profiles, skipping running ones. It sets the running flag before any worker starts,
// so their loops do not end at once. Each enabled profile that is not running gets a new "adb…"
// file and a thread. Failures are only logged, and the result is always 1.
int AdStart()
{
    std::lock_guard<std::mutex> guard(g_partLock);
    AdProfilesLoad();
    g_adRunning.store(1);
    for (int i = 0; i < AD_PROFILES; ++i) {
        Profile& p = g_profiles[i];
        if (!p.enabled || p.running.load())
            continue;
        std::string file = TempName("adb");
        CopyText(p.cacheFile, sizeof p.cacheFile, file);
        // Stamping the newly created empty file keeps the worker's first poll from taking it for a
        // page's change.
        p.stamp = StampOf(p.cacheFile);
        // Set before the thread exists. If the file or the thread could not be made, the flag and
        // the name are undone below.
        p.running.store(1);
        if (!file.empty())
            p.thread = ThreadCreate(AdProfileThread, (void*)(intptr_t)i, nullptr);
        if (file.empty() || !p.thread) {
            LogPrintf("AD error: can't start active directory thread for profile %d", i + 1);
            RemoveCacheFiles(p.cacheFile);
            p.cacheFile[0] = 0;
            p.running.store(0);
        }
    }
    LogPrintf("Active Directory interface started");
    return 1;
}

int AdStop()
{
    std::lock_guard<std::mutex> guard(g_partLock);
    // Every wait and every page loop checks this flag. A worker that outlasts the 5 s wait keeps
    // its handle and running flag, so a later AdStart skips it.
    g_adRunning.store(0);
    for (int i = 0; i < AD_PROFILES; ++i) {
        Profile& p = g_profiles[i];
        if (!p.thread)
            continue;
        if (ThreadWaitEnd(p.thread, 5000)) {
            ThreadClose(p.thread);
            p.thread = nullptr;
        } else {
            LogPrintf("warning: AD worker thread %d didn't stop as requested", i);
        }
    }
    LogPrintf("Active Directory interface stopped");
    return 1;
}

// Returns -1 for a bad index, -2 for a disabled profile, -3 when no worker runs, and 0 when the
// lock could not be had, which looks the same as no users.
int AdGetUserCount(int profile)
{
    if (!ValidProfile(profile))
        return -1;
    EnsureLoaded();
    Profile& p = g_profiles[profile];
    if (!p.enabled)
        return -2;
    if (!p.running.load())
        return -3;
    if (!MutexEnter(&p.lock, MUTEX_LIMIT_MS, AD_LOCK_SOURCE, __LINE__))
        return 0;
    int n = (int)p.users.size();
    MutexLeave(&p.lock, AD_LOCK_SOURCE, __LINE__);
    return n;
}

int AdGetDbFile(int profile, char* buf, int size)
{
    if (!ValidProfile(profile) || !buf || size <= 0)
        return 0;
    Profile& p = g_profiles[profile];
    if (!p.enabled || !p.running.load())
        return 0;
    // The worker clears the name under the lock when it ends.
    if (!MutexEnter(&p.lock, MUTEX_LIMIT_MS, AD_LOCK_SOURCE, __LINE__))
        return 0;
    // Returns 0 while the name is empty, as it is after the worker ends or when no temporary name
    // could be made.
    int ok = p.cacheFile[0] != 0;
    if (ok)
        CopyText(buf, (size_t)size, p.cacheFile);
    MutexLeave(&p.lock, AD_LOCK_SOURCE, __LINE__);
    return ok;
}

int AdGetProfileName(int profile, char* buf, int size)
{
    if (!ValidProfile(profile) || !buf || size <= 0)
        return 0;
    EnsureLoaded();
    const Profile& p = g_profiles[profile];
    // A disabled profile gets the suffix " (inaktiv)".
    CopyText(buf, (size_t)size, std::string(p.name) + (p.enabled ? "" : " (inaktiv)"));
    return 1;
}

int AdGetAttribute(int profile, const char* sid, const char* attribute, char* buf, int size)
{
    if (!ValidProfile(profile) || !sid || !attribute)
        return 0;
    Profile& p = g_profiles[profile];
    if (!p.running.load())
        return 0;
    if (!MutexEnter(&p.lock, MUTEX_LIMIT_MS, AD_LOCK_SOURCE, __LINE__))
        return 0;
    int found = 0;
    auto user = p.users.find(sid);
    if (user != p.users.end()) {
        auto it = user->second.find(attribute);
        if (it != user->second.end()) {
            found = 1;
            // Returns found even with no buffer, so callers can test whether a value exists. The
            // value is cut to size - 1 bytes.
            if (buf && size > 0)
                CopyText(buf, (size_t)size, it->second);
        }
    }
    MutexLeave(&p.lock, AD_LOCK_SOURCE, __LINE__);
    return found;
}

// Fills rows in the unordered map's order. A null attribute matches every user. A null value
// matches any user that has the attribute. Values are compared without regard to case, and a
// capacity below 1 counts as 1.
int AdSearch(int profile, AdSearchResult* rows, int capacity, const char* attribute, const char* value)
{
    if (!ValidProfile(profile) || !rows)
        return 0;
    Profile& p = g_profiles[profile];
    if (!p.running.load())
        return 0;
    if (capacity < 1)
        capacity = 1;
    if (!MutexEnter(&p.lock, MUTEX_LIMIT_MS, AD_LOCK_SOURCE, __LINE__))
        return 0;
    int n = 0;
    for (const auto& [sid, attrs] : p.users) {
        if (n >= capacity)
            break;
        if (attribute) {
            auto it = attrs.find(attribute);
            if (it == attrs.end() || (value && strcasecmp(it->second.c_str(), value) != 0))
                continue;
        }
        AdSearchResult& r = rows[n++];
        memset(&r, 0, sizeof r);
        CopyText(r.sid, sizeof r.sid, sid);
        auto account = attrs.find("sAMAccountName");
        if (account != attrs.end())
            CopyText(r.sAMAccountName, sizeof r.sAMAccountName, account->second);
    }
    MutexLeave(&p.lock, AD_LOCK_SOURCE, __LINE__);
    return n;
}

int AdWriteAttribute(int profile, const char* sid, const char* attribute, const char* value)
{
    // Each call opens its own session, writes once, and unbinds when s goes out of scope.
    Session s;
    return WriteAttribute(profile, s, sid, attribute, value);
}

// Texts are UTF-8 throughout this system: both forms are the same call.
int AdSetAttribute(int profile, const char* sid, const char* attribute, const char* value)
{
    return AdWriteAttribute(profile, sid, attribute, value);
}

int AdSetAttributeUtf8(int profile, const char* sid, const char* attribute, const char* value)
{
    return AdWriteAttribute(profile, sid, attribute, value);
}

int AdReadSchema(int profile)
{
    if (!ValidProfile(profile))
        return 0;
    Profile& p = g_profiles[profile];
    Session s;
    int rc = Connect(p, s);
    std::string context;
    // A root DSE without the schema naming context counts as LDAP_NO_SUCH_ATTRIBUTE.
    if (rc == LDAP_SUCCESS && (rc = RootDseGet(s.ld, "schemaNamingContext", &context)) == LDAP_SUCCESS &&
        context.empty())
        rc = LDAP_NO_SUCH_ATTRIBUTE;
    if (rc != LDAP_SUCCESS) {
        SetError(p, s.ld, rc);
        return 0;
    }
    // Changes go into a copy that replaces p.props only after the whole search succeeds, so a
    // failed or stopped read leaves the flags as they were.
    std::vector<AdProperty> props = p.props;
    char* attrs[] = {(char*)"lDAPDisplayName", (char*)"isSingleValued", (char*)"rangeUpper", nullptr};
    rc = PagedSearch(s.ld, context.c_str(), AD_SCHEMA_FILTER, attrs, [&](LDAPMessage* e) {
        Attributes a = EntryAttributes(s.ld, e);
        auto name = a.find("lDAPDisplayName");
        if (name == a.end())
            return;
        // Every table row with that exact name, compared with case, gets the flags.
        for (AdProperty& prop : props) {
            if (name->second != prop.name)
                continue;
            prop.flags |= AD_PROP_STRING;
            auto single = a.find("isSingleValued");
            // Compared with "1" because AdValueToText has already turned TRUE into 1.
            if (single != a.end() && single->second == "1")
                prop.flags |= AD_PROP_SINGLE;
            auto upper = a.find("rangeUpper");
            if (upper != a.end())
                prop.maxlen = (uint32_t)strtoul(upper->second.c_str(), nullptr, 10);
        }
    });
    if (rc != LDAP_SUCCESS) {
        SetError(p, s.ld, rc);
        return 0;
    }
    p.props = std::move(props);
    return 1;
}

int AdReadUsers(int profile)
{
    if (!ValidProfile(profile))
        return 0;
    Profile& p = g_profiles[profile];
    Session s;
    int rc = Connect(p, s);
    std::string base = p.base;
    // The base comes from the profile, or else from the root DSE's defaultNamingContext. If that
    // is empty, the read fails with LDAP_NO_SUCH_OBJECT.
    if (rc == LDAP_SUCCESS && base.empty() && (rc = RootDseGet(s.ld, "defaultNamingContext", &base)) == LDAP_SUCCESS &&
        base.empty())
        rc = LDAP_NO_SUCH_OBJECT;
    if (rc != LDAP_SUCCESS) {
        SetError(p, s.ld, rc);
        return 0;
    }
    // Read into a new cache and swap it in at the end, so that lookups go on with
    // the old one while a large directory is read.
    AdUserCache users;
    // Null attrs asks for every user attribute. Entries that KeepUser refuses are dropped, and a
    // repeated SID keeps the later entry.
    rc = PagedSearch(s.ld, base.c_str(), p.filter[0] ? p.filter : AD_DEFAULT_FILTER, nullptr, [&](LDAPMessage* e) {
        Attributes a = EntryAttributes(s.ld, e);
        if (KeepUser(a)) {
            std::string sid = a["objectSid"];
            users[sid] = std::move(a);
        }
    });
    if (rc != LDAP_SUCCESS) {
        SetError(p, s.ld, rc);
        return 0;
    }
    TimeValue now = TimeNow();
    // The file is written under a new name in the same folder and renamed over the old one, so
    // readers see either the old file or the new one whole.
    std::string fresh = TempName("adt");
    bool written = !fresh.empty() && WriteCacheFile(p, users, fresh.c_str(), now);
    // If writing fails, the new map is still swapped in below while pages keep the previous file.
    if (!written && !fresh.empty())
        unlink(fresh.c_str());
    // On a lock timeout the whole read is discarded, and the caller treats it as a failure.
    if (!MutexEnter(&p.lock, MUTEX_LIMIT_MS, AD_LOCK_SOURCE, __LINE__)) {
        if (written)
            unlink(fresh.c_str());
        return 0;
    }
    p.users.swap(users);
    if (written) {
        // A page's journal of the old file must not be applied to the new one.
        for (const char* suffix : {"-journal", "-wal", "-shm"})
            unlink((std::string(p.cacheFile) + suffix).c_str());
        if (rename(fresh.c_str(), p.cacheFile) != 0)
            unlink(fresh.c_str());
    }
    // lastWrite equals the changed value of every row just written, so no row is selected until a
    // page stamps a later time.
    p.lastWrite = now;
    // The stamp is taken after the rename, so the worker does not mistake its own rebuild for a
    // page's change.
    p.stamp = StampOf(p.cacheFile);
    MutexLeave(&p.lock, AD_LOCK_SOURCE, __LINE__);
    return 1;
}

int AdWriteBackChanges(int profile)
{
    if (!ValidProfile(profile))
        return 0;
    Profile& p = g_profiles[profile];
    struct Row {
        std::string sid, key, value;
    };
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    // The rows are collected and the file closed before any directory call, so the file is not
    // held open during slow network writes.
    int rc = sqlite3_open_v2(p.cacheFile, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        LogPrintf("error opening database file <%s>: %d", p.cacheFile, rc);
        sqlite3_close(db);
        return 0;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sid, key, value FROM [user] WHERE [changed]>?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, p.lastWrite);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* sid = sqlite3_column_text(st, 0);
            const unsigned char* key = sqlite3_column_text(st, 1);
            const unsigned char* value = sqlite3_column_text(st, 2);
            if (sid && key && value)
                rows.push_back({(const char*)sid, (const char*)key, (const char*)value});
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);

    int count = 0;
    // One session serves every row. It is opened at the first write and unbound at return, and no
    // rows means no connection.
    Session s;
    for (const Row& r : rows) {
        // Only what the file offers for editing, within its length, reaches the directory.
        const AdProperty* prop = OfferedProperty(p, r.key);
        if (!prop || !WithinLength(*prop, r.value)) {
            LogPrintf("warning: AD-profile '%s': change of '%s' not written back (%s)", p.name, r.key.c_str(),
                      prop ? "too long" : "not offered for editing");
            continue;
        }
        // Counts only the writes the directory accepted.
        count += WriteAttribute(profile, s, r.sid.c_str(), r.key.c_str(), r.value.c_str());
    }
    // lastWrite moves forward even when writes failed, so a failed row is selected again only if a
    // page stamps it anew.
    p.lastWrite = TimeNow();
    return count;
}
