// Directory synchronisation: one worker per enabled "ad%02d" profile mirrors the
// person accounts of a directory (read over LDAP with libldap) into memory for the
// dialogs' lookups and into a SQLite cache file that web pages read and edit; rows a
// page changes are written back to the directory 2 s after the last change.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define AD_PROFILES 8

// One row of AdSearch, as plug-ins receive it through the dialog API.
extern "C" {
struct AdSearchResult {
    char sid[64];             // the SID text
    char sAMAccountName[20];  // empty when the user has none
};
}
static_assert(sizeof(AdSearchResult) == 84, "AdSearchResult");

// Property-table flags.
#define AD_PROP_DEFAULT 1  // offered when the schema could not be read
#define AD_PROP_STRING 2   // a Unicode-string attribute of the directory schema
#define AD_PROP_SINGLE 4   // single-valued

struct AdProperty {
    const char* name;
    uint32_t flags;
    uint32_t maxlen;  // 0: none
};
// The built-in table: 86 rows, then one with no name. A row's position is its sort number.
extern const AdProperty AdPropertyTable[];

// Loads the profiles and starts a worker for each enabled one; always 1.
int AdStart();
// Ends the workers (up to 5 s each); always 1.
int AdStop();
// Cached users of a profile: -1 bad number, -2 not enabled, -3 worker not running.
int AdGetUserCount(int profile);
// Path of the cache file of an enabled, running profile: 1; else 0.
int AdGetDbFile(int profile, char* buf, int size);
// Display name, " (inaktiv)" appended when not enabled; 0 for a bad profile or buffer.
int AdGetProfileName(int profile, char* buf, int size);
// 1 when the cached user with that SID has the attribute; its value (UTF-8, cut to
// fit) goes into buf when one is given.
int AdGetAttribute(int profile, const char* sid, const char* attribute, char* buf, int size);
// Rows of the cached users that have the attribute (any, when attribute is NULL) with
// the value (case-blind; any, when value is NULL), up to capacity; the row count.
int AdSearch(int profile, AdSearchResult* rows, int capacity, const char* attribute, const char* value);
// Writes one attribute of a cached user to the directory and into the cache (values
// joined by ';'); 1 on success.
int AdWriteAttribute(int profile, const char* sid, const char* attribute, const char* value);
int AdSetAttribute(int profile, const char* sid, const char* attribute, const char* value);
int AdSetAttributeUtf8(int profile, const char* sid, const char* attribute, const char* value);

// ---- the worker's steps and helpers (exposed for tests) ----
int AdReadUsers(int profile);
int AdReadSchema(int profile);
int AdWriteBackChanges(int profile);
// "ldap://" or "ldaps://", then "host:port/" or "host/" when a host is set.
std::string AdPathPrefix(int profile);
// Text of one attribute value by the attribute's syntax (SIDs, GUIDs, times,
// booleans, binary as hex); false when the value gives no text.
bool AdValueToText(const char* attribute, const void* data, size_t length, std::string* out);
// Splits at ch: two in a row give an empty piece, "" gives one empty piece.
std::vector<std::string> WStrSplit(const std::string& text, char ch);
// Last directory error of a profile (an LDAP result code, 0 none).
int AdLastError(int profile);
