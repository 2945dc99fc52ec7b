// Small text helpers of the protocol servers.
#pragma once
#include <cstddef>

// In place: "+" becomes a blank, "%" and two hex digits that byte; any other "%"
// stays as it is. Returns text.
char* UrlDecode(char* text);
// 2n lower-case hex digits and a NUL; returns 2n.
size_t HexEncode(char* text, const void* bytes, size_t n);
// Pairs of hex digits into bytes, blanks and tabs skipped; returns
// (characters read + 1) / 2. bytes must hold (strlen(text) + 1) / 2 bytes.
size_t HexDecode(void* bytes, const char* text);
// Value of a hex digit of either case; 0 for any other character.
int HexDigitValue(int c);
