// Page bitmaps: the uncompressed picture every fax page passes through.
// Pixels are little-endian 0xAARRGGBB values (bytes blue, green, red, unused), rows
// stored bottom-up; row numbers in every call count from the top. Drawing goes
// through a cairo context over the same memory (CAIRO_FORMAT_RGB24).
//
// A black-and-white page (decoded from SFF or read from a 1-bit TIFF) is held one
// bit a pixel instead, as the fax codes and the 1-bit file formats want it: a page
// of 1728 x 2292 is then 0.5 MB instead of 16 MB. Such a page is widened to 32-bit
// pixels only when something asks for them (BmpRow, a drawing context, scaling);
// its picture does not change by that.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

#define BMP_MAX_SIDE 32768
// Largest picture we allocate (256 MiB of pixels): far above a 600 dpi A4 page,
// far below what a forged image size could ask for.
#define BMP_MAX_PIXELS ((size_t)64 * 1024 * 1024)

// Pixels of all pages of one document read from outside together: a forged file of
// many small pages must not make us allocate without end (about 130 fine A4 pages).
#define BMP_MAX_DOC_PIXELS ((size_t)512 * 1024 * 1024)

#define BMP_WHITE 0xFFFFFFFFu
#define BMP_BLACK 0xFF000000u

struct PageBitmap {
    cairo_t* dc;              // drawing context, NULL until BmpCreateDC
    cairo_surface_t* bitmap;  // image surface over pixels, NULL until BmpCreateDC
    uint32_t* pixels;         // width * height values, bottom row first
    int32_t width;
    int32_t height;
    int32_t colorKind;        // 0 black and white, 1 grey, 2 colour
    char* text;               // page text (malloc'd) or NULL
    // One bit a pixel (malloc'd) or NULL: rows from the top, bitStride bytes each,
    // the first pixel in the most significant bit, 1 = black (BMP_BLACK), 0 = white
    // (BMP_WHITE); bits beyond the width are 0. While set, pixels is NULL.
    uint8_t* bits;
    int32_t bitStride;
};

int BmpInit(PageBitmap* page, int width, int height, uint32_t fill);
PageBitmap* BmpNew(int width, int height, uint32_t fill);
// A page held one bit a pixel, all white, or all black when fill's low 24 bits are 0.
int BmpInitBilevel(PageBitmap* page, int width, int height, uint32_t fill);
void BmpDelete(PageBitmap* page);
void BmpFree(PageBitmap* page);
// Releases count pages of a malloc'd array and the array itself.
void BmpFreePages(PageBitmap* pages, int count);

// 1 when a picture of that size may be allocated (sides 1..32768, pixels within
// BMP_MAX_PIXELS); for sizes that come from files.
int BmpSizeOk(long long width, long long height);

size_t BmpFill(PageBitmap* page, uint32_t value);
uint32_t BmpGetPixel(const PageBitmap* page, int x, int y);
void BmpSetPixel(PageBitmap* page, int x, int y, uint32_t value);
// A bilevel page is widened to 32-bit pixels first; NULL when memory is short.
uint32_t* BmpRow(const PageBitmap* page, int y);
int BmpIsBilevel(const PageBitmap* page);
// Row y of a bilevel page (bitStride bytes), NULL for a 32-bit page or outside.
uint8_t* BmpBitRow(const PageBitmap* page, int y);
// Row y as 32-bit pixels without changing the page: the page's own row, or for a
// bilevel page the row expanded into scratch (width values).
const uint32_t* BmpRowPixels(const PageBitmap* page, int y, uint32_t* scratch);
// The bits of the last byte of a bilevel row that lie inside the width.
inline uint8_t BmpLastByteMask(int width) { return (uint8_t)(0xFF00u >> (((width - 1) & 7) + 1)); }
// Sets the pixels from..to-1 of a bilevel row black (inline: decoding sets every
// black run with it).
inline void BmpBitRun(uint8_t* row, int from, int to)
{
    if (from >= to)
        return;
    const int first = from >> 3, last = (to - 1) >> 3;
    const uint8_t head = (uint8_t)(0xFFu >> (from & 7)), tail = BmpLastByteMask(to);
    if (first == last) {
        row[first] |= head & tail;
        return;
    }
    row[first] |= head;
    for (int i = first + 1; i < last; i++)
        row[i] = 0xFF;
    row[last] |= tail;
}
// Rows top..top + rows - 1 of a page as a new 32-bit page of the same width, for
// drawing on a strip of a page without widening all of it; 0 when memory is short.
int BmpBandGet(const PageBitmap* page, int top, int rows, PageBitmap* band);
// Puts a band's rows back at top. A bilevel page takes them as bits only when they
// hold nothing but black and white; otherwise it returns 0 and stays as it was.
int BmpBandPut(PageBitmap* page, int top, const PageBitmap* band);
// Gives a bilevel page 32-bit pixels; 1 when the page has them.
int BmpWiden(PageBitmap* page);

// Drawing context with top-down user coordinates (one unit = one pixel).
int BmpCreateDC(PageBitmap* page);
// Copies the page into dc at (x, y); NULL dc does nothing (there is no display).
int BmpDraw(cairo_t* dc, int x, int y, PageBitmap* page);
int BmpDrawRect(cairo_t* dc, int x, int y, int width, int height, PageBitmap* page);

int BmpColorKind(const PageBitmap* page);
int BmpBitsPerPixel(int kind);
// Leaves the page one bit a pixel when nothing but black and white with byte 3 at
// 255 remains and no drawing context holds its pixels.
void BmpToBilevel(PageBitmap* page);
int BmpFit(PageBitmap* page, int width, int height);
int BmpScale(PageBitmap* page, int newWidth, int newHeight);
int BmpBlankRows(const PageBitmap* page);
