// SFF fax documents (the CAPI fax file) and one-dimensional modified Huffman (MH)
// line coding. Code words are packed least significant bit first; numbers in the
// file are little-endian; rows are coded 1728 pixels wide.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitmap.h"
#include "mhcodes.h"

#define SFF_LINE_PIXELS 1728
#define SFF_MAX_LINE_PIXELS 2432

// Pages decoded (a new malloc'd array in *pages, release with BmpFreePages), or -1
// when the data is not SFF.
int SffDecodePages(PageBitmap** pages, const uint8_t* data, size_t length);
// Walks one page's line records from data; draws them into page when given. Returns
// the offset (from data) where it stopped: the next page header or the data's end.
size_t SffDecodeLines(PageBitmap* page, const uint8_t* data, size_t length, int* lineCount, int doubleRows);
// Draws one coded line into row line (rows 2 * line and 2 * line + 1 when doubled);
// returns the pixel position reached.
int MhDecodeLine(PageBitmap* page, int line, const uint8_t* bytes, size_t count, int doubleRows);
// Run length of the complete code word made of the first count received bits
// (first bit most significant in bits), or -1.
int MhLookup(unsigned bits, int colour, int count);
int BitGet(const uint8_t* bytes, size_t bitIndex);

// The SFF document of the pages, malloc'd, NULL when there is nothing to encode.
uint8_t* SffEncode(const PageBitmap* pages, int count, size_t* length);
int SffWrite(const char* path, const PageBitmap* pages, int count);
// One page header with the page's line records (page NULL: the end record), malloc'd.
uint8_t* SffEncodePage(const PageBitmap* page, size_t* length);
// Codes one row of pixelCount pixels as 1728 pixels into output (outSize bytes, at
// least 1728); the number of bytes, 0 for a white row.
int MhEncodeLine(const uint32_t* pixels, int pixelCount, uint8_t* output, int outSize);
// A bilevel page coded two-dimensionally (T.6, as TIFF Group 4 holds it: first bit
// lowest in each byte, the page ended by two end-of-line codes), malloc'd; NULL for
// a 32-bit page or when memory is short.
uint8_t* MmrEncodePage(const PageBitmap* page, size_t* length);
// Appends the codes of one run at bit position bitPos; returns the new position.
size_t MhPutCode(uint8_t* output, size_t bitPos, int colour, int run);
