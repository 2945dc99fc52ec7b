// Strings, string lists, string sets, UUID texts and byte buffers.
#include "strutil.h"

#include "crc32.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>
#include <uuid/uuid.h>

// ---------------------------------------------------------------- helpers

static int LowerByte(int c)
{
    // Masks to one byte first so that a negative char still gives an index from 0 to 255, then
    // lowers only the ASCII letters A to Z; other bytes keep their value.
    c &= 0xFF;
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

static int TextEqual(const char* a, const char* b, int nocase)
{
    return nocase ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

static char* HeapCopy(const char* text)
{
    return strdup(text);
}

// Next capacity step: the current step, which then doubles up to 8192.
static int TakeGrowStep(int32_t* growStep)
{
    // Hands out the current step and doubles the stored one, capped at 8192. Starting from 16,
    // successive growths add 16, 32, 64 and so on, so capacities run 16, 48, 112, 240, and so on.
    // A step of zero or less is treated as 16.
    int step = *growStep > 0 ? *growStep : 16;
    *growStep = step * 2 > 8192 ? 8192 : step * 2;
    return step;
}

// ---------------------------------------------------------------- StringList

void StringListInit(StringList* list, uint32_t mode, uint32_t flags)
{
    if (!list)
        return;
    list->mode = mode;
    list->flags = flags;
    list->count = 0;
    list->capacity = 0;
    list->growStep = 16;
    list->items = nullptr;
}

// Frees the texts only in STRMODE_OWN, where the list made its own copies. Mode and flags are
// kept, so the emptied list can be filled again without StringListInit.
void StringListFree(StringList* list)
{
    if (!list)
        return;
    if (list->mode == STRMODE_OWN)
        for (int i = 0; i < list->count; i++)
            free(list->items[i]);
    free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
    list->growStep = 16;
}

// Linear scan. In STRMODE_OWN texts are compared, without case when STRF_NOCASE is set. In any
// other mode only the pointer counts, so an equal text at another address is not found.
int StringListContains(const StringList* list, const char* text)
{
    if (!list || !text)
        return 0;
    for (int i = 0; i < list->count; i++) {
        if (list->mode != STRMODE_OWN) {
            if (list->items[i] == text)
                return 1;
        } else if (TextEqual(list->items[i], text, list->flags & STRF_NOCASE)) {
            return 1;
        }
    }
    return 0;
}

// Returns 0 for a null list or text, for a duplicate when STRF_UNIQUE is set, and for a failed
// allocation; the list is unchanged in each of these cases.
int StringListAdd(StringList* list, const char* text)
{
    if (!list || !text)
        return 0;
    if ((list->flags & STRF_UNIQUE) && StringListContains(list, text))
        return 0;
    if (list->count >= list->capacity) {
        int32_t step = list->growStep;
        // The array grows by the current step, not by doubling. For example, a list created by
        // StringListInit gets capacity 16 on its first add and 48 once the 17th item arrives.
        int newCap = list->capacity + (step > 0 ? step : 16);
        char** items = static_cast<char**>(realloc(list->items, sizeof(char*) * newCap));
        if (!items)
            return 0;
        // The step advances only after realloc succeeds, so a failed growth leaves the step where
        // it was for the next try.
        TakeGrowStep(&list->growStep);
        list->items = items;
        list->capacity = newCap;
    }
    // Outside STRMODE_OWN the caller's pointer itself is stored, so that text must stay alive as
    // long as the list uses it.
    char* item = const_cast<char*>(text);
    if (list->mode == STRMODE_OWN && !(item = HeapCopy(text)))
        return 0;
    list->items[list->count++] = item;
    return 1;
}

int StringListCount(const StringList* list)
{
    return list ? list->count : 0;
}

char* StringListGet(const StringList* list, int index)
{
    if (!list || index < 0 || index >= list->count)
        return nullptr;
    return list->items[index];
}

// Starts the list afresh in owning mode with no flags, so empty and repeated tokens are all kept.
// Returns the number of tokens. For the text a, "b c" d with separators ", " the tokens are a, b c
// and d.
int SplitString(StringList* list, const char* text, const char* separators)
{
    if (!list)
        return 0;
    StringListInit(list, STRMODE_OWN, 0);
    if (!text || !*text)
        return 0;
    // The c test keeps strchr from matching the terminator of separators. With separators null
    // nothing is a separator, so an unquoted text becomes a single token.
    auto isSep = [separators](char c) { return separators && c && strchr(separators, c) != nullptr; };

    const char* p = text;
    std::string token;
    while (*p) {
        if (isSep(*p)) {
            p++;
            continue;
        }
        token.clear();
        char quote = 0;
        // A token that starts with a double or single quote runs to the same quote and may contain
        // separators. A quote inside a token that has already begun is kept as an ordinary
        // character.
        if (*p == '"' || *p == '\'')
            quote = *p++;
        if (quote) {
            while (*p && *p != quote)
                token += *p++;
            if (*p == quote)
                p++;  // the closing quote is dropped; what follows up to a separator is a new token
        } else {
            while (*p && !isSep(*p))
                token += *p++;
        }
        // Quoted tokens reach here even when empty, so the text "" adds one empty token, while
        // runs of separators add none.
        StringListAdd(list, token.c_str());
    }
    return list->count;
}

// ---------------------------------------------------------------- StringSet

uint32_t StringSetHash(const char* text, int nocase)
{
    // XORs one Crc32Table entry per byte, using the lowered byte when nocase is set so that texts
    // differing only in ASCII case hash alike. Byte order does not count, so ab and ba give the
    // same hash, and SetFind then tells them apart by comparing the texts. A null text hashes to
    // 0.
    uint32_t h = 0;
    if (!text)
        return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        h ^= Crc32Table[nocase ? LowerByte(*p) : *p];
    return h;
}

static int SetNoCase(const StringSet* set)
{
    return set->mode == STRMODE_OWN && (set->flags & STRF_NOCASE);
}

// Open addressing with a stride of 17. indexSize is always a power of two (1024, then doubled), so
// the mask keeps slots in range and the odd stride reaches every slot before repeating. The caller
// must leave at least one slot free.
static void SetIndexPut(int32_t* index, int32_t indexSize, uint32_t hash, int32_t entry)
{
    uint32_t mask = static_cast<uint32_t>(indexSize) - 1;
    uint32_t slot = hash & mask;
    while (index[slot] != -1)
        slot = (slot + 17) & mask;
    index[slot] = entry;
}

// Reinserts every entry by its stored hash, so no text is hashed again. The old index is freed
// only after the new one is allocated, so a failed malloc leaves the set usable.
static int SetRebuild(StringSet* set, int32_t newSize)
{
    int32_t* index = static_cast<int32_t*>(malloc(sizeof(int32_t) * newSize));
    if (!index)
        return 0;
    for (int32_t i = 0; i < newSize; i++)
        index[i] = -1;
    for (int32_t e = 0; e < set->count; e++)
        SetIndexPut(index, newSize, set->entries[e].hash, e);
    free(set->index);
    set->index = index;
    set->indexSize = newSize;
    return 1;
}

// Follows the same stride-17 path as SetIndexPut from hash & mask and compares only entries whose
// stored hash is equal. Returns the entry number, or -1 when nothing matches or the index was
// never built.
static int SetFind(const StringSet* set, const char* text, uint32_t hash)
{
    if (set->indexSize == 0)
        return -1;
    uint32_t mask = static_cast<uint32_t>(set->indexSize) - 1;
    uint32_t slot = hash & mask;
    int nocase = SetNoCase(set);
    // The index is never more than 3/4 full, so an empty slot ends every walk.
    while (set->index[slot] != -1) {
        const StringSetEntry& e = set->entries[set->index[slot]];
        if (e.hash == hash) {
            // The same mode rule as the list: texts are compared in STRMODE_OWN, and pointers are
            // compared in any other mode.
            if (set->mode == STRMODE_OWN ? TextEqual(e.text, text, nocase) : e.text == text)
                return set->index[slot];
        }
        slot = (slot + 17) & mask;
    }
    return -1;
}

void StringSetInit(StringSet* set, uint32_t mode, uint32_t flags)
{
    if (!set)
        return;
    set->mode = mode;
    set->flags = flags;
    set->count = 0;
    set->capacity = 0;
    set->growStep = 16;
    set->entries = nullptr;
    set->indexSize = 0;
    set->index = nullptr;
}

void StringSetFree(StringSet* set)
{
    if (!set)
        return;
    if (set->mode == STRMODE_OWN)
        for (int i = 0; i < set->count; i++)
            free(set->entries[i].text);
    free(set->entries);
    free(set->index);
    set->entries = nullptr;
    set->index = nullptr;
    set->indexSize = 0;
    set->count = 0;
    set->capacity = 0;
    set->growStep = 16;
}

int StringSetHas(const StringSet* set, const char* text)
{
    if (!set || !text)
        return 0;
    return SetFind(set, text, StringSetHash(text, SetNoCase(set))) >= 0;
}

int StringSetAdd(StringSet* set, const char* text)
{
    if (!set || !text)
        return 0;
    uint32_t hash = StringSetHash(text, SetNoCase(set));
    if ((set->flags & STRF_UNIQUE) && SetFind(set, text, hash) >= 0)
        return 0;
    // Rebuilds before the fill can pass 3/4. The first add finds indexSize 0 and builds 1024
    // slots. With 768 entries, 768*4/3 = 1024 is not below 1024, so the 769th add doubles the
    // index to 2048.
    if (set->count * 4 / 3 >= set->indexSize) {
        // Above 1 << 29 slots a doubling would leave the int32 range, so the add is refused
        // instead.
        if (set->indexSize > (1 << 29))
            return 0;
        if (!SetRebuild(set, set->indexSize ? set->indexSize * 2 : 1024))
            return 0;
    }
    if (set->count >= set->capacity) {
        int32_t step = set->growStep;
        int newCap = set->capacity + (step > 0 ? step : 16);
        auto* entries = static_cast<StringSetEntry*>(realloc(set->entries, sizeof(StringSetEntry) * newCap));
        if (!entries)
            return 0;
        TakeGrowStep(&set->growStep);
        set->entries = entries;
        set->capacity = newCap;
    }
    char* stored = const_cast<char*>(text);
    if (set->mode == STRMODE_OWN && !(stored = HeapCopy(text)))
        return 0;
    set->entries[set->count].hash = hash;
    set->entries[set->count].text = stored;
    // The entry must be written before its slot points at it, and count rises last so that
    // SetIndexPut and SetFind see the new entry number as valid.
    SetIndexPut(set->index, set->indexSize, hash, set->count);
    set->count++;
    return 1;
}

// ---------------------------------------------------------------- UUID texts

void UuidCreate(UuidValue* uuid)
{
    if (!uuid)
        return;
    uuid_t raw;
    uuid_generate(raw);
    // libuuid keeps the RFC byte order: the first three fields are big-endian.
    uuid->data1 = (uint32_t(raw[0]) << 24) | (uint32_t(raw[1]) << 16) | (uint32_t(raw[2]) << 8) | raw[3];
    uuid->data2 = uint16_t((raw[4] << 8) | raw[5]);
    uuid->data3 = uint16_t((raw[6] << 8) | raw[7]);
    memcpy(uuid->data4, raw + 8, 8);
}

char* UuidFormat(char* buf, size_t size, const UuidValue* uuid)
{
    if (!buf || size == 0)
        return buf;
    if (!uuid) {
        buf[0] = 0;
        return buf;
    }
    const uint8_t* d = uuid->data4;
    // Gives 36 characters in the usual 8-4-4-4-12 grouping, so buf needs 37 bytes. With less,
    // snprintf cuts the text short.
    snprintf(buf, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid->data1, uuid->data2,
             uuid->data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    return buf;
}

char* UuidText(char* buf, size_t size)
{
    UuidValue u;
    UuidCreate(&u);
    return UuidFormat(buf, size, &u);
}

// ---------------------------------------------------------------- ByteBuffer

void BufInit(ByteBuffer* buffer)
{
    if (!buffer)
        return;
    buffer->used = 0;
    buffer->capacity = 0;
    buffer->data = nullptr;
}

void BufFree(ByteBuffer* buffer)
{
    if (!buffer)
        return;
    free(buffer->data);
    BufInit(buffer);
}

// Nothing to append (null data or n 0) counts as success and returns 1. The used bytes may not
// exceed UINT32_MAX; a request that would pass this returns 0 and leaves the buffer as it was.
int BufAppendBytes(ByteBuffer* buffer, const void* data, size_t n)
{
    if (!buffer || !data || n == 0)
        return 1;
    uint64_t need = uint64_t(buffer->used) + n;
    if (need > UINT32_MAX)
        return 0;
    if (need > buffer->capacity) {
        // Spare room is a quarter of the used size, kept between 16 KiB and 1 MiB. With 100000
        // bytes used and 10 more needed, extra is 25000, so the capacity becomes 125010.
        uint64_t extra = buffer->used / 4;
        if (extra < 16384)
            extra = 16384;
        if (extra > 1048576)
            extra = 1048576;
        uint64_t cap = need + extra;
        if (cap > UINT32_MAX)
            cap = UINT32_MAX;
        auto* p = static_cast<uint8_t*>(realloc(buffer->data, cap));
        if (!p)
            return 0;
        buffer->data = p;
        buffer->capacity = uint32_t(cap);
    }
    memcpy(buffer->data + buffer->used, data, n);
    buffer->used = uint32_t(need);
    return 1;
}

// ---------------------------------------------------------------- string helpers

template <typename C>
static size_t Len(const C* s)
{
    size_t n = 0;
    if (s)
        while (s[n])
            n++;
    return n;
}

template <typename C>
static size_t CopyT(C* dst, const C* src, size_t size)
{
    // Returns the full source length whatever fits, so a result of size or more means the copy was
    // cut. For src hello with size 4, dst gets hel and 5 is returned. memmove allows overlapping
    // buffers.
    size_t len = Len(src);
    if (!dst || size == 0)
        return len;
    size_t n = len < size - 1 ? len : size - 1;
    if (n)
        memmove(dst, src, n * sizeof(C));
    dst[n] = 0;
    return len;
}

template <typename C>
static size_t CatT(C* dst, const C* src, size_t size)
{
    size_t srcLen = Len(src);
    if (!dst)
        return srcLen;
    size_t dstLen = 0;
    // The existing text is measured only within size. The result is the length the joined text
    // would have, so a result of size or more means it was cut.
    while (dstLen < size && dst[dstLen])
        dstLen++;
    if (dstLen >= size)
        return size + srcLen;  // no terminator inside the buffer: leave it alone
    CopyT(dst + dstLen, src, size - dstLen);
    return dstLen + srcLen;
}

size_t StrCopy(char* dst, const char* src, size_t size) { return CopyT(dst, src, size); }
size_t StrCat(char* dst, const char* src, size_t size) { return CatT(dst, src, size); }
size_t WStrCopy(char16_t* dst, const char16_t* src, size_t size) { return CopyT(dst, src, size); }
size_t WStrCat(char16_t* dst, const char16_t* src, size_t size) { return CatT(dst, src, size); }

char* StrAppend(char* dst, size_t size, const char* src)
{
    StrCat(dst, src, size);
    return dst;
}

char* StrAppendChar(char* text, int c)
{
    if (!text)
        return text;
    size_t n = strlen(text);
    text[n] = char(c);
    text[n + 1] = 0;
    return text;
}

char* StrAppendCharN(char* buf, size_t size, int c)
{
    if (!buf || size < 2)
        return buf;
    // Writes only when the character and a NUL both fit. With abc in a 4-byte buffer, n + 1 equals
    // size and nothing changes.
    size_t n = strnlen(buf, size);
    if (n + 1 < size) {
        buf[n] = char(c);
        buf[n + 1] = 0;
    }
    return buf;
}

char* StrDupN(const char* text, size_t n)
{
    if (!text)
        return nullptr;
    // Copies up to n bytes, or less when a NUL comes earlier, and always adds its own terminator.
    size_t len = strnlen(text, n);
    char* p = static_cast<char*>(malloc(len + 1));
    if (!p)
        return nullptr;
    memcpy(p, text, len);
    p[len] = 0;
    return p;
}

int StrLastChar(const char* text)
{
    if (!text || !*text)
        return 0;
    return text[strlen(text) - 1];
}

char* StrFindChar(const char* text, int c)
{
    return text ? const_cast<char*>(strchr(text, c)) : nullptr;
}

char* StrFindLastChar(const char* text, int c)
{
    return text ? const_cast<char*>(strrchr(text, c)) : nullptr;
}

int StrStartsWith(const char* text, const char* prefix)
{
    // An empty prefix gives 0 here, whereas StrEndsWith with an empty suffix gives 1.
    if (!text || !prefix || !*prefix)
        return 0;
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

int StrStartsWithNoCase(const char* text, const char* prefix)
{
    if (!text || !prefix || !*prefix)
        return 0;
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

static int EndsWith(const char* text, const char* suffix, int nocase)
{
    if (!text || !suffix)
        return 0;
    size_t t = strlen(text), s = strlen(suffix);
    if (s > t)
        return 0;
    // For an empty suffix, s is 0 and the comparison is "" with "", so the result is 1.
    return nocase ? strcasecmp(text + t - s, suffix) == 0 : strcmp(text + t - s, suffix) == 0;
}

int StrEndsWith(const char* text, const char* suffix) { return EndsWith(text, suffix, 0); }
int StrEndsWithNoCase(const char* text, const char* suffix) { return EndsWith(text, suffix, 1); }

static int IsTrimSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Only space, tab, CR and LF count as blanks. The text is shifted left in place, and a text made
// only of blanks becomes empty.
char* StrTrim(char* text)
{
    if (!text)
        return text;
    size_t start = 0, end = strlen(text);
    while (start < end && IsTrimSpace(text[start]))
        start++;
    while (end > start && IsTrimSpace(text[end - 1]))
        end--;
    memmove(text, text + start, end - start);
    text[end - start] = 0;
    return text;
}

char* StrCompactSpaces(char* text)
{
    if (!StrTrim(text))
        return text;
    char* w = text;
    for (const char* r = text; *r; r++) {
        // After trimming, each run of spaces shrinks to one space. Tabs and other blanks are
        // copied as they are.
        if (*r == ' ' && w > text && w[-1] == ' ')
            continue;
        *w++ = *r;
    }
    *w = 0;
    return text;
}

char* FileNameSafe(char* text)
{
    static const char kFrom[] = " \"#$%&*+,/:<=>?@[\\]^`|\x7f";
    static const char kTo[] = "_'-SPUSp.s;legSa_b_v'ph";
    // Replacement works by position: kTo holds the substitute for the byte at the same place in
    // kFrom, so the two tables must stay the same length.
    static_assert(sizeof(kFrom) == 24 && sizeof(kTo) == 24);
    if (!text)
        return text;
    // Control bytes and every byte of 128 or above become '_'. Any other byte found in kFrom is
    // swapped for its partner, and bytes in neither group are kept.
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; p++) {
        if (*p < 32 || *p >= 128) {
            *p = '_';
        } else if (const char* hit = strchr(kFrom, *p)) {
            *p = static_cast<unsigned char>(kTo[hit - kFrom]);
        }
    }
    return text;
}

char* Utf8ToLatin1(char* text)
{
    if (!text)
        return text;
    unsigned char* r = reinterpret_cast<unsigned char*>(text);
    unsigned char* w = r;
    while (*r) {
        unsigned c = *r;
        // Sorts the byte by UTF-8 lead pattern. Continuation bytes (0x80 to 0xBF), bytes of 0xF8
        // and above, and ASCII get 0 and are copied unchanged.
        int extra = (c >= 0xC0 && c < 0xE0) ? 1 : (c >= 0xE0 && c < 0xF0) ? 2 : (c >= 0xF0 && c < 0xF8) ? 3 : 0;
        if (!extra) {
            *w++ = *r++;
            continue;
        }
        int have = 0;
        while (have < extra && (r[1 + have] & 0xC0) == 0x80)
            have++;
        // When too few continuation bytes follow, a NUL in their place means the text ends
        // mid-sequence.
        if (have < extra) {
            if (r[1 + have] == 0)  // cut off by the end of the text: dropped
                break;
            *w++ = *r++;  // not a valid sequence: copied as it is
            continue;
        }
        // The mask keeps the lead byte's payload bits. For C3 A9, cp is (0x03 << 6) | 0x29 = 0xE9,
        // one byte. Output never takes more bytes than input, so writing in place stays behind
        // reading.
        unsigned cp = c & (0x3F >> extra);
        for (int i = 1; i <= extra; i++)
            cp = (cp << 6) | (r[i] & 0x3F);
        // An overlong NUL would end the text here; treat it like any unshowable character.
        *w++ = (cp > 255 || cp == 0) ? ' ' : static_cast<unsigned char>(cp);
        r += 1 + extra;
    }
    *w = 0;
    return text;
}

char16_t* StrToWide(char16_t* dst, size_t sizeBytes, const char* src)
{
    size_t cap = sizeBytes / 2;
    if (!dst || cap == 0)
        return dst;
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src ? src : "");
    // Our texts are UTF-8; a byte that starts no valid sequence is taken as Latin-1
    // so that older 8-bit texts still come out right.
    while (*p) {
        uint32_t cp = *p;
        int len = 1;
        // Unlike Utf8ToLatin1, C0, C1 and F5 to FF are never leads here, so they and any stray
        // continuation byte fall through as Latin-1 code points.
        int extra = (cp >= 0xC2 && cp < 0xE0) ? 1 : (cp >= 0xE0 && cp < 0xF0) ? 2 : (cp >= 0xF0 && cp < 0xF5) ? 3 : 0;
        if (extra) {
            int ok = 1;
            uint32_t v = cp & (0x3F >> extra);
            for (int i = 1; i <= extra; i++) {
                if ((p[i] & 0xC0) != 0x80) {
                    ok = 0;
                    break;
                }
                v = (v << 6) | (p[i] & 0x3F);
            }
            static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
            // Overlong forms (value below kMin), values above U+10FFFF and surrogate values are
            // rejected. Their lead byte is then taken alone as Latin-1, and the bytes after it are
            // read again as new characters.
            if (ok && v >= kMin[extra] && v <= 0x10FFFF && !(v >= 0xD800 && v < 0xE000)) {
                cp = v;
                len = 1 + extra;
            }
        }
        size_t units = cp >= 0x10000 ? 2 : 1;
        // One unit is always kept for the NUL. A character that needs a surrogate pair is dropped
        // whole rather than split.
        if (n + units > cap - 1)
            break;  // cut whole characters only
        if (units == 2) {
            // For U+1F600, cp - 0x10000 is 0xF600, which gives the pair D83D DE00.
            dst[n++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            dst[n++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            dst[n++] = char16_t(cp);
        }
        p += len;
    }
    dst[n] = 0;
    return dst;
}

char* PathReplaceExtension(char* path, size_t size, const char* ext)
{
    if (!path || size == 0)
        return path;
    // Everything from the last '.' anywhere in the path on is cut; with no dot the path is kept
    // whole. A null or empty ext leaves the path without an extension, and an ext without a
    // leading dot gets one.
    if (char* dot = strrchr(path, '.'))
        *dot = 0;
    if (ext && *ext) {
        if (*ext != '.')
            StrCat(path, ".", size);
        StrCat(path, ext, size);
    }
    return path;
}

void* MemDup(const void* data, size_t n)
{
    // Asks for at least one byte, so n 0 still yields a pointer the caller frees.
    void* p = malloc(n ? n : 1);
    if (p && data && n)
        memcpy(p, data, n);
    return p;
}

void MemXor(void* dst, const void* src, size_t n)
{
    if (!dst || !src || n == 0)
        return;
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; i++)
        d[i] ^= s[i];
}

const char* MemFindStr(const void* block, const char* text, size_t n)
{
    if (!block || !text || !*text)
        return nullptr;
    size_t len = strlen(text);
    if (len > n)
        return nullptr;
    const char* b = static_cast<const char*>(block);
    // Every start up to n - len: a match may end on the block's last byte.
    for (size_t i = 0; i + len <= n; i++) {
        // Scans only starts from i to n - len for the first character, then checks the whole text
        // there. For n 10 and len 3 the first scan covers starts 0 to 7; after a mismatch the loop
        // goes on from the next byte.
        const void* hit = memchr(b + i, text[0], n - len - i + 1);
        if (!hit)
            return nullptr;
        i = size_t(static_cast<const char*>(hit) - b);
        if (memcmp(b + i, text, len) == 0)
            return b + i;
    }
    return nullptr;
}

// ---------------------------------------------------------------- code pages

// iconv name of a Windows code page number, "" when unknown.
static std::string CodePageName(int cp)
{
    switch (cp) {
    case CODEPAGE_SYSTEM:
    case 1:  // the console code page: ours is UTF-8 too
    case CODEPAGE_UTF8: return "UTF-8";
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 28605: return "ISO-8859-15";
    default: break;
    }
    // The ISO pages are numbered in sequence, so 28592 gives ISO-8859-2.
    if (cp >= 28591 && cp <= 28599)
        return "ISO-8859-" + std::to_string(cp - 28590);
    if ((cp >= 1250 && cp <= 1258) || cp == 437 || cp == 850 || cp == 852 || cp == 858 || cp == 866 || cp == 874)
        return "CP" + std::to_string(cp);
    return "";
}

// Converts through UTF-32LE one character at a time. Returns the bytes written plus one for the
// NUL, or 0 with dst emptied when either code page is unknown or iconv cannot open. For example,
// byte 0xE9 from 1252 to 65001 writes C3 A9 and returns 3.
int CodePageConvert(int targetCodePage, char* dst, size_t size, int sourceCodePage, const char* src)
{
    if (!dst || size == 0)
        return 0;
    std::string from = CodePageName(sourceCodePage), to = CodePageName(targetCodePage);
    if (from.empty() || to.empty()) {
        dst[0] = 0;
        return 0;
    }
    iconv_t in = iconv_open("UTF-32LE", from.c_str());
    if (in == (iconv_t)-1) {
        dst[0] = 0;
        return 0;
    }
    iconv_t out = iconv_open(to.c_str(), "UTF-32LE");
    if (out == (iconv_t)-1) {
        iconv_close(in);
        dst[0] = 0;
        return 0;
    }

    // Source to code points, one at a time; a byte the source code page does not
    // define becomes U+FFFD.
    const char* s = src ? src : "";
    const char* end = s + strlen(s);
    size_t w = 0;
    while (s < end) {
        uint32_t cp = 0;
        char* ip = const_cast<char*>(s);
        size_t inLeft = size_t(end - s);
        char* op = reinterpret_cast<char*>(&cp);
        size_t outLeft = 4;
        iconv(in, &ip, &inLeft, &op, &outLeft);  // stops with E2BIG after one character
        // With no code point produced, the byte was invalid or incomplete. The state is reset and
        // exactly one byte is skipped, so the loop always moves forward.
        if (outLeft != 0) {
            iconv(in, nullptr, nullptr, nullptr, nullptr);
            ip = const_cast<char*>(s) + 1;
            cp = 0xFFFD;
        }
        s = ip;

        // One code point to the target; what it cannot show becomes '?', as Windows does.
        char tmp[16];
        char* cin = reinterpret_cast<char*>(&cp);
        size_t cinLeft = 4;
        char* cout = tmp;
        size_t coutLeft = sizeof(tmp);
        size_t n;
        if (iconv(out, &cin, &cinLeft, &cout, &coutLeft) == size_t(-1)) {
            iconv(out, nullptr, nullptr, nullptr, nullptr);
            tmp[0] = '?';
            n = 1;
        } else {
            n = sizeof(tmp) - coutLeft;
        }
        // Stops before a character that would leave no room for the NUL, so the output never ends
        // mid-sequence.
        if (w + n > size - 1)
            break;  // cut at a character boundary
        memcpy(dst + w, tmp, n);
        w += n;
    }
    dst[w] = 0;
    iconv_close(in);
    iconv_close(out);
    return int(w + 1);
}

// ---------------------------------------------------------------- wildcards

enum { WILD_NONE, WILD_FRONT, WILD_BACK, WILD_EXACT };

// How text matches pattern; for a star match, *keepStart/*keepLen give the part the star covered.
static int WildMatch(const char* text, const char* pattern, size_t* keepStart, size_t* keepLen)
{
    // Comparison ignores case. A star counts only as the first or last character; anywhere else it
    // must match literally, and a first star wins over a last one. An empty text or pattern never
    // matches.
    if (!text || !pattern || !*text || !*pattern)
        return WILD_NONE;
    size_t t = strlen(text), p = strlen(pattern);
    // A pattern made of only a star has an empty rest, so it matches any non-empty text and keeps
    // all of it.
    if (pattern[0] == '*') {
        size_t rest = p - 1;
        if (rest > t || strcasecmp(text + t - rest, pattern + 1) != 0)
            return WILD_NONE;
        *keepStart = 0;
        *keepLen = t - rest;
        return WILD_FRONT;
    }
    if (pattern[p - 1] == '*') {
        size_t head = p - 1;
        if (head > t || strncasecmp(text, pattern, head) != 0)
            return WILD_NONE;
        *keepStart = head;
        *keepLen = t - head;
        return WILD_BACK;
    }
    if (strcasecmp(text, pattern) != 0)
        return WILD_NONE;
    *keepStart = 0;
    *keepLen = 0;
    return WILD_EXACT;
}

int WildcardMatch(const char* text, const char* pattern)
{
    size_t a, b;
    return WildMatch(text, pattern, &a, &b) != WILD_NONE;
}

// Replaces each star in target with the part of number that the pattern's star covered. For
// pattern 0049* and number 00491234 that part is 1234, so target 0* gives 01234. For an exact
// match the part is empty. Returns 0 and leaves number alone when there is no match.
int WildcardRewrite(char* number, size_t size, const char* pattern, const char* target)
{
    size_t keepStart = 0, keepLen = 0;
    if (!number || size == 0 || WildMatch(number, pattern, &keepStart, &keepLen) == WILD_NONE)
        return 0;
    std::string kept(number + keepStart, keepLen);
    std::string out;
    for (const char* p = target ? target : ""; *p; p++) {
        if (*p == '*')
            out += kept;
        else
            out += *p;
    }
    // The result may be cut to size, since StrCopy truncates without reporting it here.
    StrCopy(number, out.c_str(), size);
    return 1;
}
