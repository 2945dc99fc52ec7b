// Page bitmaps: the uncompressed 32-bit picture every fax page passes through.
// Pixels are little-endian 0xAARRGGBB values (bytes blue, green, red, unused), rows
// stored bottom-up; row numbers in every call count from the top. Drawing goes
// through a cairo context over the same memory (CAIRO_FORMAT_RGB24).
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
};

int BmpInit(PageBitmap* page, int width, int height, uint32_t fill);
PageBitmap* BmpNew(int width, int height, uint32_t fill);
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
uint32_t* BmpRow(const PageBitmap* page, int y);

// Drawing context with top-down user coordinates (one unit = one pixel).
int BmpCreateDC(PageBitmap* page);
// Copies the page into dc at (x, y); NULL dc does nothing (there is no display).
int BmpDraw(cairo_t* dc, int x, int y, PageBitmap* page);
int BmpDrawRect(cairo_t* dc, int x, int y, int width, int height, PageBitmap* page);

int BmpColorKind(const PageBitmap* page);
int BmpBitsPerPixel(int kind);
void BmpToBilevel(PageBitmap* page);
int BmpFit(PageBitmap* page, int width, int height);
int BmpScale(PageBitmap* page, int newWidth, int newHeight);
int BmpBlankRows(const PageBitmap* page);
