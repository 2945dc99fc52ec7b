/*
 * Encodes and decodes standard-alphabet Base64 through a 256-entry table that maps each character
 * to its 6-bit value or -1. Encoding takes three bytes per four characters, optionally breaks
 * lines with CR LF, and with no output buffer returns a size estimate instead. Decoding skips
 * characters outside the alphabet, allows padding only to end the last group, and refuses an
 * incomplete trailing group.
 */
#include "net/base64.h"

#include <cstdint>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
    signed char v[256];
    DecodeTable()
    {
        memset(v, -1, sizeof v);
        for (int i = 0; i < 64; i++) v[(unsigned char)kAlphabet[i]] = (signed char)i;
    }
};

// Characters per line: lines below 4 still carry one whole group.
size_t LineChars(int lineLength) { return lineLength <= 0 ? 0 : lineLength < 4 ? 4 : lineLength / 4 * 4; }

} // namespace

int Base64Value(int c)
{
    // The table is built once, on the first call.
    static const DecodeTable table;
    return table.v[(unsigned char)c];
}

size_t Base64Encode(char* text, const void* bytes, size_t n, int lineLength)
{
    if (n == 0 || !bytes) return 0;
    size_t per = LineChars(lineLength);
    if (!text) {
        // For n=3 and width 76: (12+8)/3=6, plus (76+6)*2/76=2, plus 1 gives 9, against the 7
        // bytes actually written.
        size_t enc = (n * 4 + 8) / 3;
        // Counted with the real line width, so widths that are no multiple of 4 fit too.
        if (per) enc += (per + enc) * 2 / per;
        return enc + 1;
    }
    const uint8_t* in = (const uint8_t*)bytes;
    size_t out = 0, col = 0;
    for (size_t i = 0; i < n; i += 3) {
        // The break comes before a group that would pass the width, so text never starts with CR
        // LF.
        if (per && col + 4 > per) {
            text[out++] = '\r';
            text[out++] = '\n';
            col = 0;
        }
        uint32_t v = (uint32_t)in[i] << 16;
        if (i + 1 < n) v |= (uint32_t)in[i + 1] << 8;
        if (i + 2 < n) v |= in[i + 2];
        text[out++] = kAlphabet[v >> 18 & 63];
        text[out++] = kAlphabet[v >> 12 & 63];
        // One trailing byte 0x4D gives "TQ==", with both missing sextets padded.
        text[out++] = i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
        text[out++] = i + 2 < n ? kAlphabet[v & 63] : '=';
        col += 4;
    }
    if (per) {
        text[out++] = '\r';
        text[out++] = '\n';
    }
    text[out] = 0;
    return out;
}

int Base64Decode(void* bytes, const char* text, size_t length)
{
    if (!bytes || !text || length == 0) return 0;
    uint8_t* out = (uint8_t*)bytes;
    int count = 0;
    uint32_t group = 0;
    int have = 0, pad = 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        int v = Base64Value(c);
        // '=' shifts in a zero so the group still fills to four.
        if (c == '=') {
            pad++;
            v = 0;
        } else if (v < 0) {
            continue;
        } else if (pad) {
            return -1;  // data after padding
        }
        group = group << 6 | (uint32_t)v;
        if (++have < 4) continue;
        // "==" may only follow two data characters, "=" three.
        if (pad > 2) return -1;
        out[count++] = (uint8_t)(group >> 16);
        if (pad < 2) out[count++] = (uint8_t)(group >> 8);
        if (pad < 1) out[count++] = (uint8_t)group;
        // A padded group ends decoding, and anything after it goes unread.
        if (pad) return count;
        group = 0;
        have = 0;
    }
    // One to three characters left over form no whole group and give -1.
    return have ? -1 : count;
}
