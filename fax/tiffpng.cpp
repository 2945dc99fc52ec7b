// TIFF and PNG pages. libtiff gets its error handlers per file (TIFFOpenExt), so
// concurrent conversions never swap each other's handlers.
#include "tiffpng.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include "files.h"
#include "log.h"
#include "outfile.h"
#include "sff.h"

namespace {

const char* const kSoftware = "ORVAMW 3.0.15-20";

// The largest block libtiff may allocate at once for one strip or tile of a file
// from outside; a forged strip size cannot ask for more.
const tmsize_t kTiffMaxAlloc = (tmsize_t)512 * 1024 * 1024;

struct TiffContext {
    int errors;
    bool log;  // pass errors to TiffErrorHandler (reading), or only count them (writing)
};

int TiffErrorExt(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    TiffContext* ctx = (TiffContext*)user;
    if (ctx) {
        ctx->errors++;
        if (ctx->log)
            TiffErrorHandler(module, fmt, ap);
    }
    return 1;  // handled: the process-wide handler stays out of it
}

int TiffWarningExt(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// Files are read without memory mapping ("rm"): libtiff 4.5's mapped reading
// fails on a black-and-white page followed by a grey or colour one ("Data buffer
// too small to hold strip 0"), which is what a fax with a scaled page looks like.
TIFF* TiffOpen(const char* path, const char* mode, TiffContext* ctx)
{
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffErrorExt, ctx);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffWarningExt, ctx);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kTiffMaxAlloc);
    TIFF* tif = TIFFOpenExt(path, mode, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

// A black-and-white page stored top-down in strips is read as it is into a bilevel
// page; 1 when it was (or -1 when its data cannot be read), 0 when it is not such a
// page and goes the RGBA way.
int TiffReadBilevel(TIFF* tif, PageBitmap* page, uint32_t w, uint32_t h)
{
    uint16_t bps = 1, spp = 1, orientation = ORIENTATION_TOPLEFT, planar = PLANARCONFIG_CONTIG, photometric = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (bps != 1 || spp != 1 || orientation != ORIENTATION_TOPLEFT || planar != PLANARCONFIG_CONTIG ||
        TIFFIsTiled(tif) || !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) ||
        (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK))
        return 0;
    const size_t stride = ((size_t)w + 7) / 8;
    if ((size_t)TIFFScanlineSize64(tif) != stride)
        return 0;
    if (!BmpInitBilevel(page, (int)w, (int)h, BMP_WHITE))
        return TIFF_ERR_MEMORY;
    uint32_t rowsPerStrip = h;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (rowsPerStrip == 0 || rowsPerStrip > h)
        rowsPerStrip = h;
    const uint32_t strips = TIFFNumberOfStrips(tif);
    for (uint32_t s = 0, row = 0; row < h; s++, row += rowsPerStrip) {
        const uint32_t rows = std::min(rowsPerStrip, h - row);
        if (s >= strips ||
            TIFFReadEncodedStrip(tif, s, page->bits + stride * row, (tmsize_t)(stride * rows)) < 0) {
            BmpFree(page);
            return TIFF_ERR_READ;
        }
    }
    const uint8_t flip = photometric == PHOTOMETRIC_MINISBLACK ? 0xFF : 0;  // ours: 1 = black
    const uint8_t last = BmpLastByteMask((int)w);
    for (uint32_t y = 0; y < h; y++) {
        uint8_t* r = page->bits + stride * y;
        if (flip)
            for (size_t i = 0; i < stride; i++)
                r[i] ^= flip;
        r[stride - 1] &= last;  // bits beyond the width are 0
    }
    return 1;
}

void TiffLog(const char* module, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    TiffErrorHandler(module, format, ap);
    va_end(ap);
}

// Any other page through libtiff's RGBA image; 1, or a negative code.
int TiffReadRgba(TIFF* tif, PageBitmap* page, uint32_t w, uint32_t h)
{
    char emsg[1024] = "";
    TIFFRGBAImage img;
    if (!TIFFRGBAImageOK(tif, emsg) || !TIFFRGBAImageBegin(&img, tif, 1, emsg)) {
        TiffLog(TIFFFileName(tif), "%s", emsg);
        return TIFF_ERR_SETUP;
    }
    if (!BmpInit(page, (int)w, (int)h, 0)) {
        TIFFRGBAImageEnd(&img);
        return TIFF_ERR_MEMORY;
    }
    // The raster's first row is the picture's bottom row, as in our pages.
    int ok = TIFFRGBAImageGet(&img, page->pixels, w, h);
    TIFFRGBAImageEnd(&img);
    if (!ok) {
        BmpFree(page);
        return TIFF_ERR_READ;
    }
    size_t n = (size_t)w * h;
    for (size_t i = 0; i < n; i++) {
        uint32_t p = page->pixels[i];  // red in the low byte: swap red and blue
        page->pixels[i] = (p & 0xFF00FF00u) | ((p & 0xFF) << 16) | ((p >> 16) & 0xFF);
    }
    return 1;
}

// One row of a page as TIFF samples.
void TiffRow(const uint32_t* row, int width, int kind, uint8_t* out)
{
    if (kind == 0) {
        memset(out, 0, (size_t)(width + 7) / 8);
        int sum = 0;  // error carried along the row
        for (int x = 0; x < width; x++) {
            uint32_t p = row[x];
            sum += (int)(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
            if (sum > 127)
                sum -= 255;  // white: bit 0
            else
                out[x >> 3] |= (uint8_t)(0x80 >> (x & 7));  // black: bit 1
        }
    } else if (kind == 1) {
        for (int x = 0; x < width; x++) {
            uint32_t p = row[x];
            out[x] = (uint8_t)((6 * ((p >> 8) & 0xFF) + 3 * (p & 0xFF) + ((p >> 16) & 0xFF)) / 10);
        }
    } else {
        for (int x = 0; x < width; x++) {
            uint32_t p = row[x];
            out[x * 3] = (uint8_t)(p >> 16);
            out[x * 3 + 1] = (uint8_t)(p >> 8);
            out[x * 3 + 2] = (uint8_t)p;
        }
    }
}

int TiffWrite(const char* path, const PageBitmap* pages, int count, bool append)
{
    if (!path || !pages || count <= 0)
        return 0;
    OutFile out;
    if (!OutFileBegin(&out, path, 0)) {
        LogPrintf("file write error: can't open <%s>", path);
        return 0;
    }
    if (append && FileExists(path)) {
        // the pages go onto a copy, so the original stays whole until the rename
        size_t n = 0;
        char* old = FileReadAll(path, &n);
        if (!old || !OutFileWriteAll(out.temp.c_str(), old, n)) {
            free(old);
            OutFileAbort(&out);
            LogPrintf("file write error: can't open <%s>", path);
            return 0;
        }
        free(old);
    }
    TiffContext ctx{0, false};
    TIFF* tif = TiffOpen(out.temp.c_str(), append ? "a" : "w", &ctx);
    if (!tif) {
        OutFileAbort(&out);
        LogPrintf("file write error: can't open <%s>", path);
        return 0;
    }
    uint8_t* line = nullptr;
    uint32_t* scratch = nullptr;
    for (int i = 0; i < count && ctx.errors == 0; i++) {
        const PageBitmap* page = &pages[i];
        const int kind = page->colorKind == 1 || page->colorKind == 2 ? page->colorKind : 0;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)page->width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)page->height);
        if (kind == 0) {
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0);
            TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_NORTC);
        } else {
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, kind == 1 ? 1 : 3);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kind == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        }
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, (uint32_t)0xFFFFFFFF);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
        TIFFSetField(tif, TIFFTAG_SOFTWARE, kSoftware);
        const float dpi = (float)page->width * 200.0f / 1728.0f;
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, dpi);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, dpi);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, (uint16_t)i, (uint16_t)count);
        if (page->text)
            TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, page->text);
        if (page->bits && kind == 0) {
            // coded here from the bits, as libtiff's Group 4 coder would code them
            size_t n = 0;
            uint8_t* coded = MmrEncodePage(page, &n);
            if (!coded || TIFFWriteRawStrip(tif, 0, coded, (tmsize_t)n) < 0)
                ctx.errors++;
            free(coded);
            if (ctx.errors == 0 && !TIFFWriteDirectory(tif))
                ctx.errors++;
            continue;
        }
        line = (uint8_t*)realloc(line, (size_t)page->width * 3 + 8);
        // a bilevel page written grey or in colour goes through 32-bit rows
        if (line && page->bits && kind != 0)
            scratch = (uint32_t*)realloc(scratch, (size_t)page->width * 4);
        if (!line || (page->bits && kind != 0 && !scratch)) {
            ctx.errors++;
            break;
        }
        for (int y = 0; y < page->height; y++) {
            // A bilevel row is the TIFF's row already (1 = black, the rest 0); the
            // codec is handed a copy, as it may work in its input.
            if (page->bits && kind == 0)
                memcpy(line, BmpBitRow(page, y), (size_t)page->bitStride);
            else
                TiffRow(BmpRowPixels(page, y, scratch), page->width, kind, line);
            if (TIFFWriteScanline(tif, line, (uint32_t)y, 0) < 0) {
                ctx.errors++;
                break;
            }
        }
        if (ctx.errors == 0 && !TIFFWriteDirectory(tif))
            ctx.errors++;
    }
    free(line);
    free(scratch);
    TIFFClose(tif);  // its final flush reports through the handler too
    if (ctx.errors || !OutFileCommit(&out)) {
        OutFileAbort(&out);
        LogPrintf("file write error: can't write <%s>", path);
        return 0;
    }
    return 1;
}

}  // namespace

void TiffErrorHandler(const char* module, const char* format, va_list args)
{
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    LogPrintf("TIFF error in %s: %s", module ? module : "", text);
}

int TiffReadPages(PageBitmap** pages, const char* path, int firstPage, int pageCount)
{
    *pages = nullptr;
    if (firstPage < 1 || firstPage > 0x0FFFFFFF)
        firstPage = 1;
    TiffContext ctx{0, true};
    TIFF* tif = path ? TiffOpen(path, "rm", &ctx) : nullptr;
    if (!tif)
        return TIFF_ERR_OPEN;
    PageBitmap* list = nullptr;
    int count = 0;
    int result = 0;
    size_t docPixels = 0;
    int index = 1;
    do {
        if (index++ < firstPage)
            continue;
        if (pageCount >= 1 && count >= pageCount)
            break;
        uint32_t w = 0, h = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        // sizes come from the file: check them before anything is allocated
        if (!BmpSizeOk(w, h)) {
            LogPrintf("error: TIFF page %d of <%s> too large (%u x %u pixels)", index - 1, path, w, h);
            result = TIFF_ERR_SETUP;
            break;
        }
        if (docPixels + (size_t)w * h > BMP_MAX_DOC_PIXELS) {
            LogPrintf("error: TIFF document <%s> too large: more than %zu pixels in all at page %d", path,
                      (size_t)BMP_MAX_DOC_PIXELS, index - 1);
            result = TIFF_ERR_SETUP;
            break;
        }
        PageBitmap* grown = (PageBitmap*)realloc(list, sizeof(PageBitmap) * (count + 1));
        if (!grown) {
            result = TIFF_ERR_MEMORY;
            break;
        }
        list = grown;
        PageBitmap* page = &list[count];
        const int direct = TiffReadBilevel(tif, page, w, h);
        if (direct < 0) {
            result = direct;
            break;
        }
        if (!direct) {
            const int rc = TiffReadRgba(tif, page, w, h);
            if (rc < 0) {
                result = rc;
                break;
            }
        }
        uint16_t bps = 1, spp = 1;
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
        int bits = bps * spp;
        page->colorKind = bits == 8 ? 1 : bits >= 24 ? 2 : 0;
        char* text = nullptr;
        if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) && text)
            page->text = strdup(text);
        docPixels += (size_t)w * h;
        count++;
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    if (result < 0) {
        BmpFreePages(list, count);
        return result;
    }
    if (count == 0) {
        free(list);
        return 0;
    }
    *pages = list;
    return count;
}

int TIFFParse(PageBitmap** pages, const void* data, size_t length, int firstPage, int pageCount)
{
    *pages = nullptr;
    char path[1024];
    FILE* f = TempFileOpen(path, sizeof(path), "tif");
    if (!f) {
        LogPrintf("error: TIFFParse: can't create temporary file");
        return 0;
    }
    bool written = fwrite(data, 1, length, f) == length;
    if (fclose(f) != 0)
        written = false;
    int n = written ? TiffReadPages(pages, path, firstPage, pageCount) : TIFF_ERR_OPEN;
    unlink(path);
    if (n < 0) {
        LogPrintf("error: TIFFParse: bad format");
        return 0;
    }
    if (n == 0) {
        LogPrintf("error: TIFFParse: bad or no content");
        return 0;
    }
    for (int i = 0; i < n; i++)
        BmpFit(&(*pages)[i], FAX_PAGE_WIDTH, FAX_PAGE_HEIGHT);
    return n;
}

int TiffWritePages(const char* path, const PageBitmap* pages, int count)
{
    return TiffWrite(path, pages, count, false);
}

int TiffAppendPages(const char* path, const PageBitmap* pages, int count)
{
    return TiffWrite(path, pages, count, true);
}

int TiffPageCount(const char* path)
{
    TiffContext ctx{0, true};
    TIFF* tif = path ? TiffOpen(path, "rm", &ctx) : nullptr;
    if (!tif)
        return TIFF_ERR_OPEN;
    int n = (int)TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
    return n;
}

char* TiffReadTexts(const char* path)
{
    TiffContext ctx{0, true};
    TIFF* tif = path ? TiffOpen(path, "rm", &ctx) : nullptr;
    if (!tif)
        return nullptr;
    std::string all;
    bool any = false;
    int index = 0;
    do {
        char* text = nullptr;
        if (index++)
            all += ' ';
        if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) && text) {
            all += text;
            any = true;
        }
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return any ? strdup(all.c_str()) : nullptr;
}

// ---- PNG ----

namespace {

// Largest single ancillary chunk (text, profile) and most ancillary chunks we let
// libpng hold for a picture: a letterhead carries a few small ones.
const png_alloc_size_t kPngMaxChunk = 8 * 1024 * 1024;
const png_uint_32 kPngMaxChunks = 1000;

void PngQuietError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void PngQuietWarning(png_structp, png_const_charp) {}

// Reading: libpng 1.6 reports a chunk longer than the allocation limit as a
// benign error, a warning by default, and then allocates it all the same; that
// one warning ends the read. Other warnings stay quiet.
void PngReadWarning(png_structp png, png_const_charp message)
{
    if (message && strstr(message, "chunk data is too large"))
        png_longjmp(png, 1);
}

void PngWriteError(png_structp png, png_const_charp message)
{
    LogPrintf("PNG file write error: %s", message ? message : "");
    png_longjmp(png, 1);
}

// Everything libpng's jump may skip over lives in this plain record.
struct PngReadState {
    FILE* file;
    png_structp png;
    png_infop info;
    uint8_t* row;
    PageBitmap* page;
};

int PngReadInto(PngReadState* st)
{
    if (setjmp(png_jmpbuf(st->png)))
        return -1;
    png_init_io(st->png, st->file);
    png_set_sig_bytes(st->png, 8);
    png_set_user_limits(st->png, BMP_MAX_SIDE, BMP_MAX_SIDE);
    // A chunk's claimed length is taken as it stands: without a cap a 45-byte file
    // claiming a 1.6 GiB text chunk has libpng allocate and clear all of it.
    png_set_chunk_malloc_max(st->png, kPngMaxChunk);
    png_set_chunk_cache_max(st->png, kPngMaxChunks);
    png_read_info(st->png, st->info);
    png_uint_32 w = png_get_image_width(st->png, st->info);
    png_uint_32 h = png_get_image_height(st->png, st->info);
    if (!BmpSizeOk(w, h)) {
        LogPrintf("error: PNG picture too large (%u x %u pixels)", (unsigned)w, (unsigned)h);
        return -1;
    }
    png_set_strip_16(st->png);
    png_set_packing(st->png);
    png_set_expand(st->png);
    png_set_bgr(st->png);
    const int passes = png_set_interlace_handling(st->png);
    png_read_update_info(st->png, st->info);
    int depth = png_get_bit_depth(st->png, st->info);
    int type = png_get_color_type(st->png, st->info);
    if (depth != 8 || (type & PNG_COLOR_MASK_PALETTE))
        return -1;
    int channels = png_get_channels(st->png, st->info);
    size_t rowBytes = png_get_rowbytes(st->png, st->info);
    if (rowBytes < (size_t)w * channels)
        return -1;
    st->page = BmpNew((int)w, (int)h, 0);
    if (!st->page)
        return -1;
    // Interlaced pictures come in passes over the whole picture: collect them
    // first (the size is bounded above); plain ones go row by row.
    st->row = (uint8_t*)calloc(passes > 1 ? (size_t)h : 1, rowBytes);
    if (!st->row)
        return -1;
    for (int pass = 0; passes > 1 && pass < passes; pass++)
        for (png_uint_32 y = 0; y < h; y++)
            png_read_row(st->png, st->row + (passes > 1 ? (size_t)y * rowBytes : 0), nullptr);
    for (png_uint_32 y = 0; y < h; y++) {
        if (passes == 1)
            png_read_row(st->png, st->row, nullptr);
        const uint8_t* src = st->row + (passes > 1 ? (size_t)y * rowBytes : 0);
        uint32_t* dst = BmpRow(st->page, (int)y);
        for (png_uint_32 x = 0; x < w; x++) {
            const uint8_t* s = src + (size_t)x * channels;
            uint32_t p;
            if (type == PNG_COLOR_TYPE_RGB_ALPHA)  // blue, green, red, alpha already
                p = ((uint32_t)s[3] << 24) | ((uint32_t)s[2] << 16) | ((uint32_t)s[1] << 8) | s[0];
            else if (type == PNG_COLOR_TYPE_RGB)
                p = 0xFF000000u | ((uint32_t)s[2] << 16) | ((uint32_t)s[1] << 8) | s[0];
            else if (type == PNG_COLOR_TYPE_GRAY_ALPHA)
                p = ((uint32_t)s[1] << 24) | ((uint32_t)s[0] << 16) | ((uint32_t)s[0] << 8) | s[0];
            else
                p = 0xFF000000u | ((uint32_t)s[0] << 16) | ((uint32_t)s[0] << 8) | s[0];
            dst[x] = p;
        }
    }
    png_read_end(st->png, nullptr);
    return 1;
}

struct PngWriteState {
    FILE* file;
    png_structp png;
    png_infop info;
    uint8_t* row;
};

// Black pixels in each byte value.
struct BitCounts {
    uint8_t n[256];
    BitCounts()
    {
        for (int i = 0; i < 256; i++)
            n[i] = (uint8_t)((i & 1) + (i >> 1 & 1) + (i >> 2 & 1) + (i >> 3 & 1) + (i >> 4 & 1) + (i >> 5 & 1) +
                             (i >> 6 & 1) + (i >> 7 & 1));
    }
};
const BitCounts bitCounts;

// The black pixels among count pixels of a bilevel row from pixel x.
inline int BlackCount(const uint8_t* row, int x, int count)
{
    const int first = x >> 3, last = (x + count - 1) >> 3;
    const uint8_t head = (uint8_t)(0xFFu >> (x & 7)), tail = BmpLastByteMask(x + count);
    if (first == last)
        return bitCounts.n[row[first] & head & tail];
    int black = bitCounts.n[row[first] & head] + bitCounts.n[row[last] & tail];
    for (int i = first + 1; i < last; i++)
        black += bitCounts.n[row[i]];
    return black;
}

// Reduced rows of a bilevel page: each output pixel is the mean of its k x k block of
// black (0xFF000000) and white (0xFFFFFFFF) pixels, as the 32-bit reduction makes it.
// The buffers are the caller's (libpng's error jump passes over this frame).
void PngBilevelRows(png_structp png, const PageBitmap* page, int k, uint32_t* out, int* black)
{
    const int ow = page->width / k, oh = page->height / k;
    const unsigned n = (unsigned)(k * k);
    for (int oy = 0; oy < oh; oy++) {
        std::fill(black, black + ow, 0);
        for (int dy = 0; dy < k; dy++) {
            const uint8_t* row = BmpBitRow(page, oy * k + dy);
            if (k == 8) {  // the fax page's preview: a block is a byte
                for (int ox = 0; ox < ow; ox++)
                    black[ox] += bitCounts.n[row[ox]];
                continue;
            }
            for (int ox = 0; ox < ow; ox++)
                black[ox] += BlackCount(row, ox * k, k);
        }
        for (int ox = 0; ox < ow; ox++) {
            const uint32_t c = 255u * (n - (unsigned)black[ox]) / n;
            out[ox] = 0xFF000000u | (c << 16) | (c << 8) | c;
        }
        png_write_row(png, (png_bytep)out);
    }
}

int PngWriteFrom(PngWriteState* st, const PageBitmap* page, int k)
{
    if (setjmp(png_jmpbuf(st->png)))
        return 0;
    const int ow = page->width / k, oh = page->height / k;
    png_init_io(st->png, st->file);
    png_set_IHDR(st->png, st->info, (png_uint_32)ow, (png_uint_32)oh, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_text text;
    memset(&text, 0, sizeof(text));
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = (png_charp) "Software";
    text.text = (png_charp)kSoftware;
    png_set_text(st->png, st->info, &text, 1);
    if (page->bits) {
        // A reduced black-and-white page has a few grey levels in runs: unfiltered
        // rows and quick matching pack it smaller than the default row filters and
        // search, at a sixth of their time.
        png_set_filter(st->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_compression_level(st->png, 1);
    }
    png_write_info(st->png, st->info);
    png_set_bgr(st->png);
    // room for one output row, and for a bilevel page the black counts of a row of
    // blocks
    const size_t rowBytes = (size_t)page->width * 4;
    st->row = (uint8_t*)malloc(2 * rowBytes);
    if (!st->row)
        png_error(st->png, "out of memory");
    uint32_t* out = (uint32_t*)st->row;
    if (page->bits && k > 1) {
        PngBilevelRows(st->png, page, k, out, (int*)(st->row + rowBytes));
        png_write_end(st->png, st->info);
        return 1;
    }
    for (int oy = 0; oy < oh; oy++) {
        if (k == 1) {
            png_write_row(st->png, (png_const_bytep)BmpRowPixels(page, oy, out));
            continue;
        }
        for (int ox = 0; ox < ow; ox++) {
            unsigned sum[4] = {0, 0, 0, 0};
            for (int dy = 0; dy < k; dy++) {
                const uint32_t* src = BmpRow(page, oy * k + dy) + ox * k;
                for (int dx = 0; dx < k; dx++) {
                    uint32_t p = src[dx];
                    sum[0] += p & 0xFF;
                    sum[1] += (p >> 8) & 0xFF;
                    sum[2] += (p >> 16) & 0xFF;
                    sum[3] += p >> 24;
                }
            }
            unsigned n = (unsigned)(k * k);
            out[ox] = (sum[0] / n) | ((sum[1] / n) << 8) | ((sum[2] / n) << 16) | ((sum[3] / n) << 24);
        }
        png_write_row(st->png, st->row);
    }
    png_write_end(st->png, st->info);
    return 1;
}

}  // namespace

int PngReadImage(PageBitmap** page, const char* path)
{
    *page = nullptr;
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (!f)
        return -1;
    uint8_t sig[8];
    if (fread(sig, 1, 8, f) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
        fclose(f);
        return -1;
    }
    PngReadState st{f, nullptr, nullptr, nullptr, nullptr};
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngQuietError, PngReadWarning);
    if (st.png)
        st.info = png_create_info_struct(st.png);
    int result = st.png && st.info ? PngReadInto(&st) : -1;
    png_destroy_read_struct(st.png ? &st.png : nullptr, st.info ? &st.info : nullptr, nullptr);
    free(st.row);
    fclose(f);
    if (result != 1) {
        BmpDelete(st.page);
        return -1;
    }
    st.page->colorKind = 0;
    *page = st.page;
    return 1;
}

int PngWritePages(const char* path, const PageBitmap* pages, int largestWidth, int largestHeight)
{
    if (!path || !pages || (!pages[0].pixels && !pages[0].bits))
        return 0;
    const PageBitmap* page = &pages[0];
    int k = 1;
    while ((largestWidth > 0 && page->width / k > largestWidth) ||
           (largestHeight > 0 && page->height / k > largestHeight))
        k++;
    if (page->width / k < 1 || page->height / k < 1)
        return 0;
    OutFile out;
    if (!OutFileBegin(&out, path)) {
        LogPrintf("file write error: can't open <%s>", path);
        return 0;
    }
    PngWriteState st{out.file, nullptr, nullptr, nullptr};
    st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngWriteError, PngQuietWarning);
    if (st.png)
        st.info = png_create_info_struct(st.png);
    int ok = st.png && st.info ? PngWriteFrom(&st, page, k) : 0;
    png_destroy_write_struct(st.png ? &st.png : nullptr, st.info ? &st.info : nullptr);
    free(st.row);
    if (!ok) {
        OutFileAbort(&out);
        return 0;
    }
    if (!OutFileCommit(&out)) {
        LogPrintf("PNG file write error: %s", "can't write file");
        return 0;
    }
    return 1;
}
