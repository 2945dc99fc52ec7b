/*
 * Helpers for percent-decoding and hex text, with no buffers of their own: every output is written
 * into memory the caller provides and sizes.
 */
#include "net/nettext.h"

#include <cctype>
#include <cstdint>

int HexDigitValue(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The write pointer never passes the read pointer, so decoding in place is possible. For example,
// "a%2Fb+c" becomes "a/b c".
char* UrlDecode(char* text)
{
    if (!text) return text;
    char* w = text;
    for (char* r = text; *r;) {
        if (*r == '+') {
            *w++ = ' ';
            r++;
        } else if (*r == '%' && r[1] && r[2] && isxdigit((unsigned char)r[1]) &&
                   isxdigit((unsigned char)r[2])) {
            *w++ = (char)(HexDigitValue(r[1]) << 4 | HexDigitValue(r[2]));
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = 0;
    return text;
}

// text must hold 2n+1 characters. The byte 0xA5 gives "a5", and n = 0 gives just the NUL.
size_t HexEncode(char* text, const void* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t* b = (const uint8_t*)bytes;
    for (size_t i = 0; i < n; i++) {
        text[2 * i] = digits[b[i] >> 4];
        text[2 * i + 1] = digits[b[i] & 15];
    }
    text[2 * n] = 0;
    return 2 * n;
}

size_t HexDecode(void* bytes, const char* text)
{
    uint8_t* out = (uint8_t*)bytes;
    size_t read = 0, count = 0;
    int half = -1;
    // A NULL text reads nothing and returns 0.
    for (const char* p = text; p && *p; p++) {
        if (*p == ' ' || *p == '\t') continue;
        read++;
        if (half < 0) {
            half = HexDigitValue(*p);
        } else {
            out[count++] = (uint8_t)(half << 4 | HexDigitValue(*p));
            half = -1;
        }
    }
    // A final single digit makes a byte of its own.
    if (half >= 0) out[count++] = (uint8_t)(half << 4);
    // For "a5 3", three digits are read. The bytes written are 0xa5 and 0x30, and the return value
    // is (3+1)/2 = 2.
    return (read + 1) / 2;
}
