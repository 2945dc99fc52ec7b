// Bounded 8-bit string helpers, string lists and hashed string sets, UUID texts
// and a growable byte buffer. Every size argument is the whole buffer including
// the terminating NUL; nothing is ever written beyond it.
#ifndef ORVA_COMMON_STRUTIL_H
#define ORVA_COMMON_STRUTIL_H
#ifdef __cplusplus
#include <stddef.h>
#include <stdint.h>


// StringList / StringSet mode and flags.
enum {
    STRMODE_BORROW = 0,  // keeps the caller's pointers
    STRMODE_OWN = 1,     // keeps heap copies of the texts
};
enum {
    STRF_UNIQUE = 1,     // reject duplicates
    STRF_NOCASE = 2,     // compare (and hash) without case
};

struct StringList {
    uint32_t mode;
    uint32_t flags;
    int32_t count;
    int32_t capacity;
    int32_t growStep;    // 16 at first, doubled after each growth up to 8192
    char** items;
};

struct StringSetEntry {
    uint32_t hash;
    char* text;
};

struct StringSet {
    uint32_t mode;
    uint32_t flags;
    int32_t count;
    int32_t capacity;
    int32_t growStep;
    StringSetEntry* entries;  // in insertion order
    int32_t indexSize;        // power of two, 0 until the first add
    int32_t* index;           // entry numbers, -1 = empty slot
};

struct ByteBuffer {
    uint32_t used;
    uint32_t capacity;
    uint8_t* data;
};

// A UUID in its field form (u32, u16, u16, 8 bytes).
struct UuidValue {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// --- StringList ---
void StringListInit(StringList* list, uint32_t mode, uint32_t flags);
void StringListFree(StringList* list);
int StringListAdd(StringList* list, const char* text);
int StringListCount(const StringList* list);
char* StringListGet(const StringList* list, int index);
int StringListContains(const StringList* list, const char* text);
// Splits text at any of separators (quotes group a token); the list is
// (re)initialised in owned mode. Returns the number of tokens.
int SplitString(StringList* list, const char* text, const char* separators);

// --- StringSet ---
void StringSetInit(StringSet* set, uint32_t mode, uint32_t flags);
void StringSetFree(StringSet* set);
int StringSetAdd(StringSet* set, const char* text);
int StringSetHas(const StringSet* set, const char* text);
// XOR of the CRC-32 table entries of the bytes (order-independent); nocase
// lower-cases each byte first.
uint32_t StringSetHash(const char* text, int nocase = 0);

// --- UUID texts ---
void UuidCreate(UuidValue* uuid);
// New UUID as 36 lower-case characters; returns buf.
char* UuidText(char* buf, size_t size);
char* UuidFormat(char* buf, size_t size, const UuidValue* uuid);

// --- ByteBuffer ---
void BufInit(ByteBuffer* buffer);
void BufFree(ByteBuffer* buffer);
// 1 when appended (or nothing to do), 0 when memory could not be grown.
int BufAppendBytes(ByteBuffer* buffer, const void* data, size_t n);

// --- string helpers ---
// Bounded copy/append; return the length they tried to create.
size_t StrCopy(char* dst, const char* src, size_t size);
size_t StrCat(char* dst, const char* src, size_t size);
size_t WStrCopy(char16_t* dst, const char16_t* src, size_t size);  // size in characters
size_t WStrCat(char16_t* dst, const char16_t* src, size_t size);
char* StrAppend(char* dst, size_t size, const char* src);
char* StrAppendChar(char* text, int c);                 // unbounded: caller sizes the buffer
char* StrAppendCharN(char* buf, size_t size, int c);
char* StrDupN(const char* text, size_t n);              // malloc'ed, free()
int StrLastChar(const char* text);
char* StrFindChar(const char* text, int c);
char* StrFindLastChar(const char* text, int c);
int StrStartsWith(const char* text, const char* prefix);
int StrStartsWithNoCase(const char* text, const char* prefix);
int StrEndsWith(const char* text, const char* suffix);
int StrEndsWithNoCase(const char* text, const char* suffix);
char* StrTrim(char* text);
char* StrCompactSpaces(char* text);
char* FileNameSafe(char* text);
char* Utf8ToLatin1(char* text);
// Text to UTF-16, sizeBytes the whole buffer in bytes; returns dst.
char16_t* StrToWide(char16_t* dst, size_t sizeBytes, const char* src);
char* PathReplaceExtension(char* path, size_t size, const char* ext);
void* MemDup(const void* data, size_t n);               // malloc'ed, free()
void MemXor(void* dst, const void* src, size_t n);
// First occurrence of text in a block of n bytes, or NULL.
const char* MemFindStr(const void* block, const char* text, size_t n);

// Windows code page numbers understood by CodePageConvert.
enum {
    CODEPAGE_SYSTEM = 0,       // the programs' own text encoding: UTF-8
    CODEPAGE_LATIN1 = 28591,
    CODEPAGE_WINLATIN1 = 1252,
    CODEPAGE_UTF8 = 65001,
};
// Converts src from one code page to another; the result is cut to size at a
// character boundary and always terminated. Returns the bytes written with the
// NUL, 0 for an unknown code page or no room.
int CodePageConvert(int targetCodePage, char* dst, size_t size, int sourceCodePage, const char* src);

// Wildcard over telephone numbers: one '*' at the start or the end, no case.
int WildcardMatch(const char* text, const char* pattern);
int WildcardRewrite(char* number, size_t size, const char* pattern, const char* target);

#endif  // __cplusplus
#endif  // ORVA_COMMON_STRUTIL_H
