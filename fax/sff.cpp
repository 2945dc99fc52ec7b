// SFF reader and writer with MH (T.4 one-dimensional) line coding.
#include "sff.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <emmintrin.h>
#include <xmmintrin.h>

#include "log.h"
#include "outfile.h"

namespace {

// The next 13 bits from bit index i (first bit in bit 0), 0 past the end.
inline unsigned Peek13(const uint8_t* bytes, size_t count, size_t i)
{
    size_t at = i >> 3;
    if (at + 4 <= count) {  // the usual case: one (little-endian) load
        uint32_t w;
        memcpy(&w, bytes + at, 4);
        return (w >> (i & 7)) & 0x1FFF;
    }
    uint32_t v = bytes[at];
    if (at + 1 < count)
        v |= (uint32_t)bytes[at + 1] << 8;
    if (at + 2 < count)
        v |= (uint32_t)bytes[at + 2] << 16;
    return (v >> (i & 7)) & 0x1FFF;
}

size_t PutBits(uint8_t* out, size_t pos, uint32_t bits, int length)
{
    while (length > 0) {
        size_t byte = pos >> 3;
        int offset = (int)(pos & 7);
        if (offset == 0)
            out[byte] = 0;
        int take = std::min(8 - offset, length);
        out[byte] |= (uint8_t)((bits & ((1u << take) - 1)) << offset);
        bits >>= take;
        length -= take;
        pos += take;
    }
    return pos;
}

inline unsigned U16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline void PutU16(uint8_t* p, unsigned v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
inline void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

const size_t SFF_HEADER = 20;
const size_t SFF_USER_TEXT = 40;
const size_t SFF_PAGE_HEADER = 18;

}  // namespace

int BitGet(const uint8_t* bytes, size_t bitIndex)
{
    return (bytes[bitIndex >> 3] >> (bitIndex & 7)) & 1;
}

int MhLookup(unsigned bits, int colour, int count)
{
    if (count < 1 || count > 13 || colour < 0 || colour > 1)
        return -1;
    const MhLookupEntry& e = mhLookup[colour][(bits << (13 - count)) & 0x1FFF];
    return e.length == count ? e.run : -1;
}

int MhDecodeLine(PageBitmap* page, int line, const uint8_t* bytes, size_t count, int doubleRows)
{
    MhTablesInit();
    int rowIndex = doubleRows ? line * 2 : line;
    // Decoded pages are bilevel: black runs are set as bits, a 32-bit page gets pixels.
    uint8_t* bits = page ? BmpBitRow(page, rowIndex) : nullptr;
    uint32_t* row = page && !page->bits ? BmpRow(page, rowIndex) : nullptr;
    const int width = page ? page->width : 0;
    int colour = MH_WHITE;
    int pos = 0;
    const size_t total = count * 8;
    // The codes are prefix-free: the one code word that begins the next 13 bits is
    // what reading them one at a time would find.
    for (size_t i = 0; i < total;) {
        const unsigned bits13 = Peek13(bytes, count, i);
        const MhLookupEntry& e = mhLookupArriving[colour][bits13];
        const size_t left = total - i;
        if (e.length == 0) {
            if (left >= 13) {
                for (int b = 0; b < 13; b++)
                    putchar((bits13 >> b) & 1 ? '1' : '0');
                printf(", pixel=%d, unknown code, break\n", colour == MH_BLACK ? 1 : 0);
            }
            break;
        }
        if (e.length > left)
            break;  // the line's bits end inside a code word
        i += e.length;
        const int run = e.run;
        if (run > 4094)
            break;
        if (colour == MH_BLACK && run > 0 && pos < width) {
            int end = std::min(pos + run, width);
            if (bits)
                BmpBitRun(bits, pos, end);
            else if (row)
                std::fill(row + pos, row + end, BMP_BLACK);
        }
        pos += run;
        if (run < 64)
            colour ^= 1;
    }
    if (doubleRows && bits) {
        if (uint8_t* second = BmpBitRow(page, rowIndex + 1))
            memcpy(second, bits, (size_t)page->bitStride);
    } else if (doubleRows && row) {
        uint32_t* second = BmpRow(page, rowIndex + 1);
        if (second)
            memcpy(second, row, (size_t)width * 4);
    }
    return pos;
}

size_t SffDecodeLines(PageBitmap* page, const uint8_t* data, size_t length, int* lineCount, int doubleRows)
{
    size_t p = 0;
    int line = 0;
    // A forged file of nothing but white-line records would otherwise count past the
    // int range; pages are cut to a few thousand lines long before this.
    const int maxLines = 1 << 28;
    while (p < length) {
        if (line > maxLines)
            line = maxLines;
        unsigned type = data[p];
        if (type == 254)
            break;
        if (type == 0) {
            if (p + 3 > length)
                { p = length; break; }
            size_t n = U16(data + p + 1);
            if (p + 3 + n > length)
                { p = length; break; }
            if (page)
                MhDecodeLine(page, line, data + p + 3, n, doubleRows);
            line++;
            p += 3 + n;
        } else if (type <= 216) {
            if (p + 1 + type > length)
                { p = length; break; }
            if (page)
                MhDecodeLine(page, line, data + p + 1, type, doubleRows);
            line++;
            p += 1 + type;
        } else if (type <= 253) {
            line += (int)type - 216;
            p++;
        } else {  // 255
            if (p + 2 > length)
                { p = length; break; }
            unsigned n = data[p + 1];
            if (n == 0) {
                line++;
                p += 2;
            } else {
                if (p + 2 + n > length)
                    { p = length; break; }
                p += 2 + n;
            }
        }
    }
    if (lineCount)
        *lineCount = line;
    return p;
}

int SffDecodePages(PageBitmap** pages, const uint8_t* data, size_t length)
{
    *pages = nullptr;
    if (!data || length < SFF_HEADER || memcmp(data, "Sfff", 4) != 0 || data[4] != 1)
        return -1;
    MhTablesInit();
    size_t pos = U16(data + 10);
    int count = 0;
    size_t docPixels = 0;
    PageBitmap* list = nullptr;
    bool first = true;
    while (pos < length && length - pos > SFF_PAGE_HEADER) {
        const uint8_t* h = data + pos;
        if (!first && h[0] != 254)
            break;
        first = false;
        unsigned rest = h[1];
        if (rest == 0 || h[2] == 255 || h[3] != 0 || h[4] != 0)
            break;
        unsigned lineLength = U16(h + 6);
        if (lineLength > SFF_MAX_LINE_PIXELS)
            break;
        lineLength = std::max(lineLength, (unsigned)SFF_LINE_PIXELS);
        const int fine = h[2] != 0;
        const int width = (int)((lineLength + 7) / 8 * 8);
        size_t linesAt = pos + 2 + rest;
        if (linesAt > length)
            break;
        int lines = 0;
        size_t used = SffDecodeLines(nullptr, data + linesAt, length - linesAt, &lines, !fine);
        const int bytesPerLine = width / 8;
        const int limit = fine ? bytesPerLine * 191 / 18 : bytesPerLine * 191 / 36;
        const int cap = limit * 107 / 100;
        lines = std::clamp(lines, limit, cap);
        const int height = fine ? lines : lines * 2;
        if (docPixels + (size_t)width * height > BMP_MAX_DOC_PIXELS) {
            LogPrintf("fax error: SFF document too large, ending after %d pages", count);
            break;
        }
        PageBitmap* grown = (PageBitmap*)realloc(list, sizeof(PageBitmap) * (count + 1));
        if (!grown)
            break;
        list = grown;
        if (!BmpInitBilevel(&list[count], width, height, BMP_WHITE))
            break;
        docPixels += (size_t)width * height;
        SffDecodeLines(&list[count], data + linesAt, length - linesAt, &lines, !fine);
        count++;
        pos = linesAt + used;
    }
    if (count == 0) {
        free(list);
        list = nullptr;
    }
    *pages = list;
    return count;
}

namespace {

// A row as the coder reads it: SFF_LINE_PIXELS bits, the first pixel in the most
// significant bit of the first byte, 1 for black; what lies beyond the row is white.
const int kMaskBytes = SFF_LINE_PIXELS / 8;
const int kMaskWords = SFF_LINE_PIXELS / 64;

// each byte with its bit order turned round
constexpr std::array<uint8_t, 256> reversed = [] {
    std::array<uint8_t, 256> r{};
    for (int i = 0; i < 256; i++)
        for (int b = 0; b < 8; b++)
            if (i & (1 << b))
                r[i] |= (uint8_t)(0x80 >> b);
    return r;
}();

// 32-bit pixels (black when the low 24 bits are 0) as a coder row, 16 pixels a step.
void PixelBits(const uint32_t* pixels, int count, uint8_t* out)
{
    memset(out, 0, kMaskBytes);
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF), zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= count; x += 16) {
        const __m128i* p = (const __m128i*)(pixels + x);
        __m128i a = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(p), colour), zero);
        __m128i b = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(p + 1), colour), zero);
        __m128i c = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(p + 2), colour), zero);
        __m128i d = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(p + 3), colour), zero);
        __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        const unsigned m = (unsigned)_mm_movemask_epi8(bytes);  // pixel x + k in bit k
        out[x >> 3] = reversed[m & 0xFF];
        out[(x >> 3) + 1] = reversed[m >> 8];
    }
    for (; x < count; x++)
        if ((pixels[x] & 0x00FFFFFFu) == 0)
            out[x >> 3] |= (uint8_t)(0x80u >> (x & 7));
}

// The first pixel at or after x whose colour is not the run's, at most the line end;
// mask words hold pixel 64 w + j in bit 63 - j.
inline int RunEnd(const uint64_t* mask, int x, bool black)
{
    int w = x >> 6;
    uint64_t bits = (black ? ~mask[w] : mask[w]) & (~0ull >> (x & 63));
    while (!bits) {
        if (++w >= kMaskWords)
            return SFF_LINE_PIXELS;
        bits = black ? ~mask[w] : mask[w];
    }
    return w * 64 + __builtin_clzll(bits);
}

}  // namespace

namespace {

// Codes one coder row (kMaskBytes bytes); the number of bytes, 0 for a white row.
int MhEncodeBits(const uint8_t* row, uint8_t* output, int outSize)
{
    const size_t limitBits = (size_t)outSize * 8;
    uint64_t mask[kMaskWords];
    bool any = false;
    for (int w = 0; w < kMaskWords; w++) {
        uint64_t v;
        memcpy(&v, row + w * 8, 8);
        mask[w] = __builtin_bswap64(v);
        any |= mask[w] != 0;
    }
    if (!any)
        return 0;
    BitWriter w{output};
    int colour = MH_WHITE;
    int x = 0;
    while (x < SFF_LINE_PIXELS) {
        const int start = x;
        x = RunEnd(mask, x, colour == MH_BLACK);
        // one run needs at most 25 bits; stop rather than overrun a short buffer
        if (w.BitPos() + 32 > limitBits)
            return 0;
        w.Run(colour, x - start);
        colour ^= 1;
    }
    return (int)w.Finish();
}

// Row y of a page as a coder row: a bilevel row as it is (cut or padded to the line),
// a 32-bit row through PixelBits.
const uint8_t* CoderRow(const PageBitmap* page, int y, uint8_t* scratch)
{
    if (const uint8_t* bits = BmpBitRow(page, y)) {
        if (page->bitStride >= kMaskBytes && page->width >= SFF_LINE_PIXELS)
            return bits;
        memset(scratch, 0, kMaskBytes);
        memcpy(scratch, bits, (size_t)std::min(page->bitStride, kMaskBytes));
        return scratch;
    }
    PixelBits(BmpRow(page, y), std::min(page->width, SFF_LINE_PIXELS), scratch);
    return scratch;
}

}  // namespace

int MhEncodeLine(const uint32_t* pixels, int pixelCount, uint8_t* output, int outSize)
{
    MhTablesInit();
    uint8_t row[kMaskBytes];
    PixelBits(pixels, std::clamp(pixelCount, 0, SFF_LINE_PIXELS), row);
    return MhEncodeBits(row, output, outSize);
}

size_t MhPutCode(uint8_t* output, size_t bitPos, int colour, int run)
{
    MhTablesInit();
    while (run >= 64) {
        int m = std::min(run / 64, 40);
        const MhPut& c = mhPutMakeup[colour][m];
        bitPos = PutBits(output, bitPos, c.bits, c.length);
        run -= m * 64;
    }
    const MhPut& t = mhPutTerm[colour][run];
    return PutBits(output, bitPos, t.bits, t.length);
}

namespace {

// A growing heap block that is handed out as it is (realloc moves large blocks
// without copying them).
struct Buffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    bool failed = false;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { free(data); }
    // Room for n more bytes at data + size; NULL when memory is short.
    uint8_t* Room(size_t n)
    {
        if (failed)
            return nullptr;
        if (size + n > capacity) {
            size_t grown = std::max(capacity * 2, size + n + 64 * 1024);
            uint8_t* p = (uint8_t*)realloc(data, grown);
            if (!p) {
                failed = true;
                return nullptr;
            }
            data = p;
            capacity = grown;
        }
        return data + size;
    }
    uint8_t* Take(size_t* length)
    {
        if (failed)
            return nullptr;
        *length = size;
        uint8_t* p = data;
        data = nullptr;
        return p;
    }
};

// Appends one page header record with the page's line records (with no page: the
// end record) to out.
void AppendPage(Buffer& out, const PageBitmap* page)
{
    MhTablesInit();
    uint8_t* h = out.Room(SFF_PAGE_HEADER);
    if (!h)
        return;
    memset(h, 0, SFF_PAGE_HEADER);
    out.size += SFF_PAGE_HEADER;
    h[0] = 254;
    h[2] = 1;
    PutU16(h + 6, SFF_LINE_PIXELS);
    if (!page) {
        h[1] = 0;  // end of document
        PutU32(h + 14, 1);
        return;
    }
    h[1] = 16;
    PutU16(h + 8, (unsigned)std::min(page->height, 65535));
    uint8_t coded[SFF_LINE_PIXELS];
    uint8_t scratch[kMaskBytes];
    int white = 0;  // pending white rows: written only when a coded row follows
    const size_t rowBytes = (size_t)page->width * 4;
    for (int y = 0; y < page->height; y++) {
        // 32-bit rows lie bottom-up in memory, so going down the page walks memory
        // backwards; the hardware does not fetch ahead across that, so we do.
        if (!page->bits && y + 1 < page->height)
            if (const uint8_t* next = (const uint8_t*)BmpRow(page, y + 1))
                for (size_t b = 0; b < rowBytes; b += 64)
                    _mm_prefetch((const char*)next + b, _MM_HINT_T0);
        int n = MhEncodeBits(CoderRow(page, y, scratch), coded, (int)sizeof(coded));
        if (n == 0) {
            white++;
            continue;
        }
        uint8_t* o = out.Room(white / 37 + 1 + 3 + (size_t)n);
        if (!o)
            return;
        uint8_t* const start = o;
        for (; white >= 37; white -= 37)
            *o++ = 253;
        if (white) {
            *o++ = (uint8_t)(216 + white);
            white = 0;
        }
        if (n <= 216) {
            *o++ = (uint8_t)n;
        } else {
            *o++ = 0;
            *o++ = (uint8_t)n;
            *o++ = (uint8_t)(n >> 8);
        }
        memcpy(o, coded, (size_t)n);
        o += n;
        out.size += (size_t)(o - start);
    }
}

}  // namespace

uint8_t* MmrEncodePage(const PageBitmap* page, size_t* length)
{
    *length = 0;
    if (!page || !page->bits)
        return nullptr;
    return MmrEncodeRows(page->bits, (size_t)page->bitStride, page->width, page->height, false, length);
}

uint8_t* SffEncodePage(const PageBitmap* page, size_t* length)
{
    Buffer out;
    AppendPage(out, page);
    return out.Take(length);
}

uint8_t* SffEncode(const PageBitmap* pages, int count, size_t* length)
{
    *length = 0;
    if (!pages || count <= 0)
        return nullptr;
    Buffer doc;
    uint8_t* head = doc.Room(SFF_HEADER + SFF_USER_TEXT);
    if (!head)
        return nullptr;
    memset(head, 0, SFF_HEADER + SFF_USER_TEXT);
    memcpy(head, "Sfff", 4);
    head[4] = 1;
    PutU16(head + 8, (unsigned)std::min(count, 65535));
    PutU16(head + 10, (unsigned)(SFF_HEADER + SFF_USER_TEXT));
    char text[SFF_USER_TEXT + 1];
    snprintf(text, sizeof(text), " %-39s", "created by ORVAMW, NORVENTIS");
    memcpy(head + SFF_HEADER, text, SFF_USER_TEXT);
    doc.size = SFF_HEADER + SFF_USER_TEXT;
    // Coding a page reads 16 MB of pixels, which one core cannot fetch as fast as
    // memory delivers them: the pages of a longer document are coded on a few
    // threads, each into its own block, and joined in page order.
    std::vector<Buffer> coded((size_t)count);
    const int workers = count < 4 ? 1 : (int)std::min<unsigned>(4, std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<int> next{0};
    auto work = [&] {
        for (int i; (i = next.fetch_add(1)) < count;)
            AppendPage(coded[(size_t)i], &pages[i]);
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < workers; t++) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to be had: this one does the rest
        }
    }
    work();
    for (std::thread& t : helpers)
        t.join();
    for (int i = 0; i < count; i++) {
        Buffer& page = coded[(size_t)i];
        const size_t at = doc.size;
        uint8_t* to = page.failed ? nullptr : doc.Room(page.size);
        if (!to)
            return nullptr;
        memcpy(to, page.data, page.size);
        doc.size += page.size;
        PutU32(doc.data + at + 10, i == 0 ? 1 : 0);
        PutU32(doc.data + at + 14, (uint32_t)doc.size);  // the record after this page
    }
    AppendPage(doc, nullptr);
    return doc.Take(length);
}

int SffWrite(const char* path, const PageBitmap* pages, int count)
{
    if (!path || !pages || count <= 0)
        return 0;
    size_t n = 0;
    uint8_t* doc = SffEncode(pages, count, &n);
    if (!doc || n == 0) {
        free(doc);
        return 0;
    }
    int ok = OutFileWriteAll(path, doc, n);
    free(doc);
    if (!ok)
        LogPrintf("file write error: can't write <%s>", path);
    return ok;
}
