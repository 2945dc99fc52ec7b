// TIFF pages through libtiff and PNG pictures through libpng.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "bitmap.h"

// Result codes of TiffReadPages.
enum {
    TIFF_ERR_OPEN = -207,   // the file cannot be opened
    TIFF_ERR_SETUP = -103,  // a page's image cannot be set up (or is too large)
    TIFF_ERR_READ = -105,   // a page's pixels cannot be read
    TIFF_ERR_MEMORY = -6,   // memory is short
};

// Pages read (a new malloc'd array in *pages, release with BmpFreePages), or a
// negative code; then nothing is returned in *pages. firstPage counts from 1;
// pageCount below 1 means all pages.
int TiffReadPages(PageBitmap** pages, const char* path, int firstPage = 1, int pageCount = 0);
// The same for TIFF data in memory; every page fitted to 1728 x 2338. 0 on failure.
int TIFFParse(PageBitmap** pages, const void* data, size_t length, int firstPage = 1, int pageCount = 0);
int TiffWritePages(const char* path, const PageBitmap* pages, int count);
int TiffAppendPages(const char* path, const PageBitmap* pages, int count);
void TiffErrorHandler(const char* module, const char* format, va_list args);
// Number of pages (directories) of a TIFF file, negative when it cannot be opened.
int TiffPageCount(const char* path);
// The page texts (ImageDescription) of all pages joined by one blank (malloc'd), or
// NULL when the file cannot be read or no page has a text.
char* TiffReadTexts(const char* path);

// 1 and a new page in *page (release with BmpDelete), or -1.
int PngReadImage(PageBitmap** page, const char* path);
// Writes the first page reduced to fit the largest size (0 or less: no limit); 1 or 0.
int PngWritePages(const char* path, const PageBitmap* pages, int largestWidth, int largestHeight);

#define FAX_PAGE_WIDTH 1728
#define FAX_PAGE_HEIGHT 2338
