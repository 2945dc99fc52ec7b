// SFF reader and writer with MH (T.4 one-dimensional) line coding.
#include "sff.h"

#include <algorithm>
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

struct MhCode {
    int run;
    const char* bits;  // in the order they go on the line
};

// T.4 terminating codes 0..63, make-up codes 64..1728, extended make-up codes
// 1792..2560 (shared by both colours) and end of line: 105 entries per colour.
const MhCode whiteCodes[] = {
    {0, "00110101"}, {1, "000111"}, {2, "0111"}, {3, "1000"}, {4, "1011"}, {5, "1100"},
    {6, "1110"}, {7, "1111"}, {8, "10011"}, {9, "10100"}, {10, "00111"}, {11, "01000"},
    {12, "001000"}, {13, "000011"}, {14, "110100"}, {15, "110101"}, {16, "101010"},
    {17, "101011"}, {18, "0100111"}, {19, "0001100"}, {20, "0001000"}, {21, "0010111"},
    {22, "0000011"}, {23, "0000100"}, {24, "0101000"}, {25, "0101011"}, {26, "0010011"},
    {27, "0100100"}, {28, "0011000"}, {29, "00000010"}, {30, "00000011"}, {31, "00011010"},
    {32, "00011011"}, {33, "00010010"}, {34, "00010011"}, {35, "00010100"}, {36, "00010101"},
    {37, "00010110"}, {38, "00010111"}, {39, "00101000"}, {40, "00101001"}, {41, "00101010"},
    {42, "00101011"}, {43, "00101100"}, {44, "00101101"}, {45, "00000100"}, {46, "00000101"},
    {47, "00001010"}, {48, "00001011"}, {49, "01010010"}, {50, "01010011"}, {51, "01010100"},
    {52, "01010101"}, {53, "00100100"}, {54, "00100101"}, {55, "01011000"}, {56, "01011001"},
    {57, "01011010"}, {58, "01011011"}, {59, "01001010"}, {60, "01001011"}, {61, "00110010"},
    {62, "00110011"}, {63, "00110100"},
    {64, "11011"}, {128, "10010"}, {192, "010111"}, {256, "0110111"}, {320, "00110110"},
    {384, "00110111"}, {448, "01100100"}, {512, "01100101"}, {576, "01101000"},
    {640, "01100111"}, {704, "011001100"}, {768, "011001101"}, {832, "011010010"},
    {896, "011010011"}, {960, "011010100"}, {1024, "011010101"}, {1088, "011010110"},
    {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"}, {1344, "011011010"},
    {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"},
    {1664, "011000"}, {1728, "010011011"},
};

const MhCode blackCodes[] = {
    {0, "0000110111"}, {1, "010"}, {2, "11"}, {3, "10"}, {4, "011"}, {5, "0011"},
    {6, "0010"}, {7, "00011"}, {8, "000101"}, {9, "000100"}, {10, "0000100"},
    {11, "0000101"}, {12, "0000111"}, {13, "00000100"}, {14, "00000111"},
    {15, "000011000"}, {16, "0000010111"}, {17, "0000011000"}, {18, "0000001000"},
    {19, "00001100111"}, {20, "00001101000"}, {21, "00001101100"}, {22, "00000110111"},
    {23, "00000101000"}, {24, "00000010111"}, {25, "00000011000"}, {26, "000011001010"},
    {27, "000011001011"}, {28, "000011001100"}, {29, "000011001101"}, {30, "000001101000"},
    {31, "000001101001"}, {32, "000001101010"}, {33, "000001101011"}, {34, "000011010010"},
    {35, "000011010011"}, {36, "000011010100"}, {37, "000011010101"}, {38, "000011010110"},
    {39, "000011010111"}, {40, "000001101100"}, {41, "000001101101"}, {42, "000011011010"},
    {43, "000011011011"}, {44, "000001010100"}, {45, "000001010101"}, {46, "000001010110"},
    {47, "000001010111"}, {48, "000001100100"}, {49, "000001100101"}, {50, "000001010010"},
    {51, "000001010011"}, {52, "000000100100"}, {53, "000000110111"}, {54, "000000111000"},
    {55, "000000100111"}, {56, "000000101000"}, {57, "000001011000"}, {58, "000001011001"},
    {59, "000000101011"}, {60, "000000101100"}, {61, "000001011010"}, {62, "000001100110"},
    {63, "000001100111"},
    {64, "0000001111"}, {128, "000011001000"}, {192, "000011001001"}, {256, "000001011011"},
    {320, "000000110011"}, {384, "000000110100"}, {448, "000000110101"},
    {512, "0000001101100"}, {576, "0000001101101"}, {640, "0000001001010"},
    {704, "0000001001011"}, {768, "0000001001100"}, {832, "0000001001101"},
    {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"},
    {1280, "0000001010010"}, {1344, "0000001010011"}, {1408, "0000001010100"},
    {1472, "0000001010101"}, {1536, "0000001011010"}, {1600, "0000001011011"},
    {1664, "0000001100100"}, {1728, "0000001100101"},
};

const MhCode sharedCodes[] = {
    {1792, "00000001000"}, {1856, "00000001100"}, {1920, "00000001101"},
    {1984, "000000010010"}, {2048, "000000010011"}, {2112, "000000010100"},
    {2176, "000000010101"}, {2240, "000000010110"}, {2304, "000000010111"},
    {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"}, {MH_EOL_RUN, "000000000001"},
};

// One entry per colour and table run: {run length, code bits, code length}.
struct MhEntry {
    int run;
    uint16_t code;  // first bit most significant
    uint8_t length;
};

struct MhLookupEntry {
    int16_t run;
    uint8_t length;  // 0: no code word starts with these bits
};

// Encoder form: the code reversed so its first bit is the least significant.
struct MhPut {
    uint32_t bits;
    uint8_t length;
};

std::once_flag tablesOnce;
std::vector<MhEntry> entries[2];
MhLookupEntry lookup[2][8192];
// The same by the next 13 bits as they arrive (first bit in bit 0), so a whole
// code word is found with one access.
MhLookupEntry lookupArriving[2][8192];
MhPut putTerm[2][64];
MhPut putMakeup[2][41];  // index run / 64, 1..40

void BuildReversed();

void BuildTables()
{
    BuildReversed();
    for (int colour = 0; colour < 2; colour++) {
        std::vector<MhCode> list;
        if (colour == MH_WHITE)
            list.assign(std::begin(whiteCodes), std::end(whiteCodes));
        else
            list.assign(std::begin(blackCodes), std::end(blackCodes));
        list.insert(list.end(), std::begin(sharedCodes), std::end(sharedCodes));
        for (const MhCode& c : list) {
            MhEntry e{c.run, 0, (uint8_t)strlen(c.bits)};
            uint32_t rev = 0;
            for (int i = 0; i < e.length; i++) {
                int bit = c.bits[i] == '1';
                e.code = (uint16_t)((e.code << 1) | bit);
                rev |= (uint32_t)bit << i;
            }
            entries[colour].push_back(e);
            // every 13-bit index that begins with the code names it
            unsigned first = (unsigned)e.code << (13 - e.length);
            unsigned n = 1u << (13 - e.length);
            for (unsigned k = 0; k < n; k++)
                lookup[colour][first + k] = MhLookupEntry{(int16_t)e.run, e.length};
            if (e.run < 64)
                putTerm[colour][e.run] = MhPut{rev, e.length};
            else if (e.run <= 2560)
                putMakeup[colour][e.run / 64] = MhPut{rev, e.length};
        }
        for (unsigned arriving = 0; arriving < 8192; arriving++) {
            unsigned first = 0;  // the same bits, first one most significant
            for (int b = 0; b < 13; b++)
                first |= ((arriving >> b) & 1u) << (12 - b);
            lookupArriving[colour][arriving] = lookup[colour][first];
        }
    }
}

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

void MhTablesInit()
{
    std::call_once(tablesOnce, BuildTables);
}

int BitGet(const uint8_t* bytes, size_t bitIndex)
{
    return (bytes[bitIndex >> 3] >> (bitIndex & 7)) & 1;
}

int MhLookup(unsigned bits, int colour, int count)
{
    if (count < 1 || count > 13 || colour < 0 || colour > 1)
        return -1;
    const MhLookupEntry& e = lookup[colour][(bits << (13 - count)) & 0x1FFF];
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
        const MhLookupEntry& e = lookupArriving[colour][bits13];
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

uint8_t reversed[256];  // each byte with its bit order turned round

void BuildReversed()
{
    for (int i = 0; i < 256; i++) {
        int r = 0;
        for (int b = 0; b < 8; b++)
            if (i & (1 << b))
                r |= 0x80 >> b;
        reversed[i] = (uint8_t)r;
    }
}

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

// Code words gathered in a 64-bit word, first bit lowest, written out by bytes.
struct BitWriter {
    uint8_t* out;
    size_t bytes = 0;
    uint64_t acc = 0;
    int count = 0;
    void Put(uint32_t bits, int length)
    {
        acc |= (uint64_t)bits << count;
        count += length;
        while (count >= 8) {
            out[bytes++] = (uint8_t)acc;
            acc >>= 8;
            count -= 8;
        }
    }
    size_t BitPos() const { return bytes * 8 + (size_t)count; }
    void Run(int colour, int run)
    {
        while (run >= 64) {
            int m = std::min(run / 64, 40);
            const MhPut& c = putMakeup[colour][m];
            Put(c.bits, c.length);
            run -= m * 64;
        }
        const MhPut& t = putTerm[colour][run];
        Put(t.bits, t.length);
    }
    size_t Finish()
    {
        if (count > 0)
            out[bytes++] = (uint8_t)acc;  // the rest of the last byte stays 0
        return bytes;
    }
};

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
        const MhPut& c = putMakeup[colour][m];
        bitPos = PutBits(output, bitPos, c.bits, c.length);
        run -= m * 64;
    }
    const MhPut& t = putTerm[colour][run];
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

namespace {

// Two-dimensional (T.6) coding for TIFF Group 4 pages, read from one bit a pixel.
// Mode codes, first bit lowest: pass 0001, horizontal 001, vertical a1 - b1 = -3..3.
const MhPut kPass{0x8, 4}, kHorizontal{0x4, 3}, kEol{0x800, 12};
const MhPut kVertical[7] = {{0x20, 7}, {0x10, 6}, {0x2, 3}, {0x1, 1}, {0x6, 3}, {0x30, 6}, {0x60, 7}};

// The first pixel at or after x whose colour is not the run's, at most width; the
// row is readable 8 bytes beyond its last byte, and its bits beyond width are 0.
inline int NextChange(const uint8_t* row, int width, int x, bool black)
{
    while (x < width) {
        uint64_t v;
        memcpy(&v, row + (x >> 3), 8);
        const int skip = x & 7;
        v = __builtin_bswap64(v) << skip;  // pixel x in the top bit
        v = (black ? ~v : v) & (~0ull << skip);
        if (v)
            return std::min(width, x + __builtin_clzll(v));
        x += 64 - skip;
    }
    return width;
}

// The changing elements of a row (pixels whose colour differs from the one before,
// white before the first); readable and padded as for NextChange.
int CountChanges(const uint8_t* row, int width)
{
    int changes = 0;
    uint64_t before = 0;  // the pixel before the word, in the top bit
    for (int x = 0; x < width; x += 64) {
        uint64_t v;
        memcpy(&v, row + (x >> 3), 8);
        v = __builtin_bswap64(v);
        uint64_t t = v ^ ((v >> 1) | before);
        if (width - x < 64)
            t &= ~0ull << (64 - (width - x));
        changes += __builtin_popcountll(t);
        before = v << 63;
    }
    return changes;
}

}  // namespace

uint8_t* MmrEncodePage(const PageBitmap* page, size_t* length)
{
    *length = 0;
    if (!page || !page->bits)
        return nullptr;
    MhTablesInit();
    const int w = page->width;
    const size_t stride = (size_t)page->bitStride;
    // the line being coded and the one above it (white above the first), with room
    // to read past their ends
    std::vector<uint8_t> lines(2 * (stride + 8), 0);
    uint8_t* cur = lines.data();
    uint8_t* ref = cur + stride + 8;
    Buffer out;
    const size_t worstRow = (size_t)w * 2 + 64;  // 12 bits for every 2 pixels at most
    BitWriter bw{nullptr};
    for (int y = 0; y < page->height; y++) {
        memcpy(cur, BmpBitRow(page, y), stride);
        if (!out.Room(bw.bytes + worstRow))
            return nullptr;
        bw.out = out.data;
        if (memcmp(cur, ref, stride) == 0) {
            // as the line above (white rows, vertical strokes): every changing
            // element, and the line's end, is coded as vertical 0, one bit each
            for (int n = CountChanges(cur, w) + 1; n > 0; n -= 24)
                bw.Put((1u << std::min(n, 24)) - 1, std::min(n, 24));
            continue;  // cur and ref stay as they are
        }
        int a0 = -1;
        bool black = false;  // the colour at a0
        int a1 = NextChange(cur, w, 0, false);
        int b1 = NextChange(ref, w, 0, false);
        for (;;) {
            const int b2 = NextChange(ref, w, b1, !black);
            if (b2 < a1) {
                bw.Put(kPass.bits, kPass.length);
                a0 = b2;
            } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
                const MhPut& v = kVertical[a1 - b1 + 3];
                bw.Put(v.bits, v.length);
                a0 = a1;
                black = !black;
            } else {
                const int a2 = NextChange(cur, w, a1, !black);
                bw.Put(kHorizontal.bits, kHorizontal.length);
                bw.Run(black ? MH_BLACK : MH_WHITE, a1 - std::max(a0, 0));
                bw.Run(black ? MH_WHITE : MH_BLACK, a2 - a1);
                a0 = a2;
            }
            if (a0 >= w)
                break;
            a1 = NextChange(cur, w, a0, black);
            b1 = NextChange(ref, w, NextChange(ref, w, a0, !black), black);
        }
        std::swap(cur, ref);
    }
    if (!out.Room(bw.bytes + 8))
        return nullptr;
    bw.out = out.data;
    bw.Put(kEol.bits, kEol.length);  // end of the page: two end-of-line codes
    bw.Put(kEol.bits, kEol.length);
    out.size = bw.Finish();
    return out.Take(length);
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
