// Fax module: the table of fax buffers that receiving lines fill, recognition of a
// document's format and conversion between SFF, TIFF, PDF and PNG.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitmap.h"

typedef struct _cairo cairo_t;

#define FAX_SLOTS 256
// A received fax larger than this is refused instead of growing without end
// (far above a few hundred pages of fine resolution).
#define FAX_SLOT_MAX_BYTES ((size_t)256 * 1024 * 1024)

struct FaxBufferSlot {
    uint32_t in_use;
    uint8_t* data;
    size_t used;
    size_t capacity;
};

// Data kinds by the first four bytes.
enum { FAXKIND_OTHER = 0, FAXKIND_SFF = 1, FAXKIND_TIFF = 2 };

// Conversion flags: inputs recognised and outputs wanted or written.
enum { FAXCONV_SFF = 1, FAXCONV_PDF = 2, FAXCONV_TIFF = 4, FAXCONV_PNG = 8 };

// The PDF-to-TIFF export: (TIFF path to write, PDF path to read, dots per inch);
// 0 on success.
typedef int (*DocRasterFunc)(const char* tif, const char* pdf, int dpi);

int FaxInit();
void FaxExit();
int FaxAlloc();
void FaxFree(int index);
int FaxAppend(int index, const void* bytes, size_t length);
int FaxConvertSlot(int index, const char* path, int flags, int* pageCount);
// A copy (malloc'd) of the data a slot in use holds, taken under the slot's lock;
// NULL when it holds none.
uint8_t* FaxSlotCopy(int index, size_t* length);
// When an output asked for is missing, errno tells why it could not be written
// (ENOSPC for a full disk, see OutFileLastError), 0 when no write failed.
int FaxConvert(const void* data, long long length, const char* path, int flags, int* pageCount);
int FaxDataKind(const void* data);

// Binds docraster from the program folder ("tools/libdocraster.so", else
// "libdocraster.so"); 1 when bound.
int DocRasterBind();
// Binds it from one library file; 1 when bound (also used by tests).
int DocRasterBindFile(const char* path);

uint8_t* TiffToSff(const char* tiffPath, size_t* length, int* pageCount);
uint8_t* TiffDataToSff(const void* data, size_t length, size_t* sffLength, int* pageCount);
char* TiffPageTexts(const void* data, size_t length);
char* TiffFileLoad(const char* tiffPath, size_t* length, int* pageCount);
int TiffToPng(const char* tiffPath, const char* pngPath, int width, int height);
int TiffToPdf(const char* tiffPath, const char* pdfPath);
int PngDraw(cairo_t* dc, int x, int y, const char* pngPath);
int PngDrawFit(cairo_t* dc, int x, int y, int boxWidth, int boxHeight, const char* pngPath);

// Lays the letterhead picture (the program's own path with ".png") over each page;
// 1 when a picture was applied.
int FaxOverlayPng(PageBitmap* pages, int count);

// Test access to a slot (NULL for an index out of range).
const FaxBufferSlot* FaxSlotGet(int index);
