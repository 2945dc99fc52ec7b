// T.4 code tables and T.6 page coding.
#include "mhcodes.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

MhLookupEntry mhLookup[2][8192];
MhLookupEntry mhLookupArriving[2][8192];
MhPut mhPutTerm[2][64];
MhPut mhPutMakeup[2][41];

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

std::once_flag tablesOnce;

void BuildTables()
{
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
            // every 13-bit index that begins with the code names it
            unsigned first = (unsigned)e.code << (13 - e.length);
            unsigned n = 1u << (13 - e.length);
            for (unsigned k = 0; k < n; k++)
                mhLookup[colour][first + k] = MhLookupEntry{(int16_t)e.run, e.length};
            if (e.run < 64)
                mhPutTerm[colour][e.run] = MhPut{rev, e.length};
            else if (e.run <= 2560)
                mhPutMakeup[colour][e.run / 64] = MhPut{rev, e.length};
        }
        for (unsigned arriving = 0; arriving < 8192; arriving++) {
            unsigned first = 0;  // the same bits, first one most significant
            for (int b = 0; b < 13; b++)
                first |= ((arriving >> b) & 1u) << (12 - b);
            mhLookupArriving[colour][arriving] = mhLookup[colour][first];
        }
    }
}

}  // namespace

void MhTablesInit()
{
    std::call_once(tablesOnce, BuildTables);
}

namespace {

// Two-dimensional (T.6) coding for TIFF Group 4 pages, read from one bit a pixel.
// Mode codes, first bit lowest: pass 0001, horizontal 001, vertical a1 - b1 = -3..3.
const MhPut kPass{0x8, 4}, kHorizontal{0x4, 3}, kEol{0x800, 12};
const MhPut kVertical[7] = {{0x20, 7}, {0x10, 6}, {0x2, 3}, {0x1, 1}, {0x6, 3}, {0x30, 6}, {0x60, 7}};

// The changing elements of a row (pixels whose colour differs from the one before,
// white before the first) into at: even entries turn to black, odd ones to white;
// three entries of width follow them. The row is readable 8 bytes beyond its last
// byte, and its bits beyond width are 0. Returns the number of changes.
int RowChanges(const uint8_t* row, int width, int* at)
{
    int n = 0;
    uint64_t before = 0;  // the pixel before the word, in the top bit
    for (int x = 0; x < width; x += 64) {
        uint64_t v;
        memcpy(&v, row + (x >> 3), 8);
        v = __builtin_bswap64(v);  // pixel x in the top bit
        uint64_t t = v ^ ((v >> 1) | before);
        if (width - x < 64)
            t &= ~0ull << (64 - (width - x));
        while (t) {
            const int lead = __builtin_clzll(t);
            at[n++] = x + lead;
            t &= ~(0x8000000000000000ull >> lead);
        }
        before = v << 63;
    }
    at[n] = at[n + 1] = at[n + 2] = width;
    return n;
}

}  // namespace

uint8_t* MmrEncodeRows(const uint8_t* rows, size_t stride, int width, int height, bool whiteIsOne, size_t* length)
{
    *length = 0;
    const size_t rowBytes = ((size_t)std::max(width, 0) + 7) / 8;
    if (!rows || width <= 0 || height <= 0 || stride < rowBytes)
        return nullptr;
    MhTablesInit();
    const int w = width;
    const uint8_t lastMask = (uint8_t)(0xFF00u >> (((w - 1) & 7) + 1));  // the last byte's pixels
    // the line being coded and the one above it (white above the first), with room
    // to read past their ends, and their changing elements
    std::vector<uint8_t> lines(2 * (rowBytes + 8), 0);
    uint8_t* cur = lines.data();
    uint8_t* ref = cur + rowBytes + 8;
    std::vector<int> changes(2 * ((size_t)w + 3), w);
    int* curAt = changes.data();
    int* refAt = curAt + w + 3;
    int refCount = 0;
    const size_t worstRow = (size_t)w * 2 + 64;  // 12 bits for every 2 pixels at most
    // a text page codes to a few percent of its bits; the block grows when it must
    size_t capacity = rowBytes * (size_t)height / 8 + worstRow + 64 * 1024;
    BitWriter bw{(uint8_t*)malloc(capacity)};
    if (!bw.out)
        return nullptr;
    for (int y = 0; y < height; y++) {
        const uint8_t* row = rows + stride * (size_t)y;
        if (whiteIsOne)
            for (size_t i = 0; i < rowBytes; i++)
                cur[i] = (uint8_t)~row[i];
        else
            memcpy(cur, row, rowBytes);
        cur[rowBytes - 1] &= lastMask;  // nothing beyond the width counts
        if (bw.bytes + worstRow > capacity) {
            capacity = std::max(capacity * 2, bw.bytes + worstRow);
            uint8_t* grown = (uint8_t*)realloc(bw.out, capacity);
            if (!grown) {
                free(bw.out);
                return nullptr;
            }
            bw.out = grown;
        }
        if (memcmp(cur, ref, rowBytes) == 0) {
            // as the line above (white rows, vertical strokes): every changing
            // element, and the line's end, is coded as vertical 0, one bit each
            for (int n = refCount + 1; n > 0; n -= 24)
                bw.Put((1u << std::min(n, 24)) - 1, std::min(n, 24));
            continue;  // cur and ref stay as they are
        }
        const int curCount = RowChanges(cur, w, curAt);
        // a1 is curAt[i], the first change after a0, and the colour at a0 is i's
        // parity (1 black); b1 is the first change on the line above after a0 that
        // turns to the other colour: the first refAt[j] > a0 with j of i's parity.
        int a0 = -1, i = 0, j = 0;
        for (;;) {
            while (curAt[i] <= a0)
                i++;
            while (refAt[j] <= a0)
                j++;
            const int* b = refAt + j + ((i ^ j) & 1);
            const int a1 = curAt[i], b1 = b[0], b2 = b[1];
            if (b2 < a1) {
                bw.Put(kPass.bits, kPass.length);
                a0 = b2;
            } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
                const MhPut& v = kVertical[a1 - b1 + 3];
                bw.Put(v.bits, v.length);
                a0 = a1;
            } else {
                const int a2 = curAt[i + 1];
                const int colour = i & 1 ? MH_BLACK : MH_WHITE;
                bw.Put(kHorizontal.bits, kHorizontal.length);
                bw.Run(colour, a1 - std::max(a0, 0));
                bw.Run(colour ^ 1, a2 - a1);
                a0 = a2;
            }
            if (a0 >= w)
                break;
        }
        std::swap(cur, ref);
        std::swap(curAt, refAt);
        refCount = curCount;
    }
    if (bw.bytes + 8 > capacity) {
        uint8_t* grown = (uint8_t*)realloc(bw.out, bw.bytes + 8);
        if (!grown) {
            free(bw.out);
            return nullptr;
        }
        bw.out = grown;
    }
    bw.Put(kEol.bits, kEol.length);  // end of the page: two end-of-line codes
    bw.Put(kEol.bits, kEol.length);
    *length = bw.Finish();
    return bw.out;
}
