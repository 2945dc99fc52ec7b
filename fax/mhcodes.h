// Fax code words: the T.4 modified Huffman tables (for reading and writing) and
// two-dimensional (T.6) page coding. Nothing here needs page bitmaps or the rest
// of the fax library, so the PDF rasteriser's worker links it on its own.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define MH_EOL_RUN 4095

enum { MH_WHITE = 0, MH_BLACK = 1 };

struct MhLookupEntry {
    int16_t run;
    uint8_t length;  // 0: no code word starts with these bits
};

// Encoder form: the code reversed so its first bit is the least significant.
struct MhPut {
    uint32_t bits;
    uint8_t length;
};

// Built once by MhTablesInit, read-only afterwards. Code words by their first 13
// bits, first bit most significant; the same by the next 13 bits as they arrive
// (first bit in bit 0), so a whole code word is found with one access.
extern MhLookupEntry mhLookup[2][8192];
extern MhLookupEntry mhLookupArriving[2][8192];
extern MhPut mhPutTerm[2][64];
extern MhPut mhPutMakeup[2][41];  // index run / 64, 1..40

void MhTablesInit();

// Code words gathered in a 64-bit word, first bit lowest, written out four bytes
// at a time (little-endian, so the first bit stays lowest). One Put takes at most
// 24 bits.
struct BitWriter {
    uint8_t* out;
    size_t bytes = 0;
    uint64_t acc = 0;
    int count = 0;
    void Put(uint32_t bits, int length)
    {
        acc |= (uint64_t)bits << count;
        count += length;
        if (count >= 32) {
            const uint32_t word = (uint32_t)acc;
            memcpy(out + bytes, &word, 4);
            bytes += 4;
            acc >>= 32;
            count -= 32;
        }
    }
    size_t BitPos() const { return bytes * 8 + (size_t)count; }
    void Run(int colour, int run)
    {
        while (run >= 64) {
            int m = std::min(run / 64, 40);
            const MhPut& c = mhPutMakeup[colour][m];
            Put(c.bits, c.length);
            run -= m * 64;
        }
        const MhPut& t = mhPutTerm[colour][run];
        Put(t.bits, t.length);
    }
    size_t Finish()
    {
        for (; count > 0; count -= 8) {
            out[bytes++] = (uint8_t)acc;  // the rest of the last byte stays 0
            acc >>= 8;
        }
        count = 0;
        return bytes;
    }
};

// Rows coded two-dimensionally (T.6, as TIFF Group 4 holds it: first bit lowest in
// each byte, the page ended by two end-of-line codes), malloc'd; NULL when memory
// is short. Rows lie stride bytes apart from the top, the first pixel in the most
// significant bit, 1 = black; with whiteIsOne their sense is the other way round.
uint8_t* MmrEncodeRows(const uint8_t* rows, size_t stride, int width, int height, bool whiteIsOne, size_t* length);
