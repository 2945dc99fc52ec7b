// PDF 1.2 writer, object by object, with Flate-compressed page images.
#include "pdfwrite.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <memory>
#include <mutex>
#include <new>
#include <libdeflate.h>

#include "log.h"
#include "outfile.h"

// Formats into a 1024-byte stack buffer and writes it with one fwrite. vsnprintf returns the
// length it wanted, so a 1500-character text is cut to its first 1023 bytes. An encoding error
// writes nothing and returns 0. The result is what fwrite accepted, which can be short when the
// stream fails.
int PdfPrintf(FILE* file, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0)
        return 0;
    if (n > 1023)
        n = 1023;
    return (int)fwrite(text, 1, (size_t)n, file);
}

char* PdfDateText(char* buf, size_t size, time_t t)
{
    struct tm lt;
    // tzset refreshes the global timezone value from the environment before it is read below.
    tzset();
    localtime_r(&t, &lt);
    // The zone's standard bias in minutes (UTC minus local), without daylight saving.
    long bias = timezone / 60;
    // a is the size of the bias, split into hours and minutes. For example, one hour east of UTC,
    // timezone is -3600, so bias is -60, the sign is "+" and the suffix is "+01'00'".
    long a = bias < 0 ? -bias : bias;
    snprintf(buf, size, "D:%04d%02d%02d%02d%02d%02d%s%02ld'%02ld'", lt.tm_year + 1900, lt.tm_mon + 1,
             lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, bias < 0 ? "+" : "-", a / 60, a % 60);
    return buf;
}

namespace {

// Compressors with a block for a page's raw rows, kept for the next page: setting
// them up afresh costs more than compressing a page, and the threads that write
// pages (one per mail or call) come and go.
struct Compressor {
    // The libdeflate compressor owned by this entry and freed by the destructor. It is null only
    // while CompressorTake is still setting it up.
    libdeflate_compressor* c = nullptr;
    // Scratch rows for PdfImageData. The block only grows while the entry is held, so a kept entry
    // reuses the largest block it has needed, up to kKeepRaw.
    std::vector<uint8_t> raw;
    ~Compressor()
    {
        if (c)
            libdeflate_free_compressor(c);
    }
};
// Guards compressorsKept, which every thread writing pages shares.
std::mutex compressorLock;
std::vector<std::unique_ptr<Compressor>> compressorsKept;
const size_t kKeepCompressors = 4;
const size_t kKeepRaw = (size_t)4 << 20;  // a larger block (a colour page's) is not kept

// Hands out the most recently kept compressor. If none is kept, it builds a new one at level 6
// outside the lock. When either the object or the libdeflate compressor can't be allocated it
// returns null, and the unique_ptr frees whatever part was made.
std::unique_ptr<Compressor> CompressorTake()
{
    {
        std::lock_guard<std::mutex> hold(compressorLock);
        if (!compressorsKept.empty()) {
            std::unique_ptr<Compressor> c = std::move(compressorsKept.back());
            compressorsKept.pop_back();
            return c;
        }
    }
    std::unique_ptr<Compressor> c(new (std::nothrow) Compressor);
    if (c)
        c->c = libdeflate_alloc_compressor(6);
    if (!c || !c->c)
        return nullptr;
    return c;
}

// Releases a raw block above 4 MiB before taking the lock. The compressor is kept only while fewer
// than four are held; otherwise c goes out of scope here and its destructor frees the libdeflate
// compressor.
void CompressorGive(std::unique_ptr<Compressor> c)
{
    if (c->raw.size() > kKeepRaw)
        std::vector<uint8_t>().swap(c->raw);
    std::lock_guard<std::mutex> hold(compressorLock);
    if (compressorsKept.size() < kKeepCompressors)
        compressorsKept.push_back(std::move(c));
}

}  // namespace

// Packs one page into PDF image rows and compresses them with a pooled compressor. kind picks the
// layout: 0 is one bit per pixel, 1 is one grey byte, 2 is three RGB bytes. For a width of 1728
// the rows are 216, 1728 or 5184 bytes.
uint8_t* PdfImageData(const PageBitmap* page, int* colorKind, size_t* length)
{
    const int kind = BmpColorKind(page);
    *colorKind = kind;
    *length = 0;
    const int w = page->width, h = page->height;
    const size_t rowBytes = kind == 0 ? (size_t)(w + 7) / 8 : kind == 1 ? (size_t)w : (size_t)w * 3;
    std::unique_ptr<Compressor> compressor = CompressorTake();
    if (!compressor)
        return nullptr;
    try {
        // The resize can throw. Returning from the catch destroys the compressor and its block
        // instead of giving them back to the pool.
        if (compressor->raw.size() < rowBytes * (size_t)h)
            compressor->raw.resize(rowBytes * (size_t)h);
    } catch (...) {
        return nullptr;
    }
    uint8_t* raw = compressor->raw.data();
    if (page->bits) {
        // the page's rows with the sense turned round (here 1 = white), bits beyond
        // the width kept 0
        const uint8_t last = BmpLastByteMask(w);
        for (int y = 0; y < h; y++) {
            const uint8_t* row = BmpBitRow(page, y);
            uint8_t* out = raw + rowBytes * (size_t)y;
            for (size_t i = 0; i < rowBytes; i++)
                out[i] = (uint8_t)~row[i];
            // The mask clears the padding bits of the row's last byte, which the inversion has
            // just set.
            out[rowBytes - 1] &= last;
        }
    }
    // This pixel path runs only when the page has no packed bits.
    for (int y = 0; y < h && !page->bits; y++) {
        const uint32_t* row = BmpRow(page, y);
        uint8_t* out = raw + rowBytes * (size_t)y;
        // Bits are OR'ed in below, so a 1-bit row must start as all 0 (black).
        if (kind == 0)
            memset(out, 0, rowBytes);
        for (int x = 0; x < w; x++) {
            uint32_t p = row[x];
            if (kind == 0) {
                // Any non-zero colour counts as white. Only pixels whose low 24 bits are all zero
                // stay black.
                if (p & 0x00FFFFFFu)
                    out[x >> 3] |= (uint8_t)(0x80 >> (x & 7));  // 1 = white
            } else if (kind == 1) {
                // The grey value is the pixel's byte at bits 8 to 15.
                out[x] = (uint8_t)(p >> 8);
            } else {
                out[x * 3] = (uint8_t)(p >> 16);
                out[x * 3 + 1] = (uint8_t)(p >> 8);
                out[x * 3 + 2] = (uint8_t)p;
            }
        }
    }
    // One zlib stream at level 6, made by libdeflate: the same format as zlib's,
    // a little smaller, in a third of the time.
    const size_t bound = libdeflate_zlib_compress_bound(compressor->c, rowBytes * (size_t)h);
    uint8_t* packed = (uint8_t*)malloc(bound);
    // The bound is the worst-case output size, so a return of 0 means compression failed. A failed
    // malloc also leaves n at 0.
    const size_t n = packed ? libdeflate_zlib_compress(compressor->c, raw, rowBytes * (size_t)h, packed, bound) : 0;
    // The compressor goes back to the pool before the result is checked, so it is reused even
    // after a failure.
    CompressorGive(std::move(compressor));
    if (n == 0) {
        free(packed);
        return nullptr;
    }
    *length = n;
    return packed;
}

// Writes the PDF with fixed numbering: 1 is the info, 2 the catalogue, 3 the page tree, then count
// page objects, count content streams and count images. With count 2, the pages are 4 and 5, the
// contents 6 and 7, and the images 8 and 9. Returns 1 only when every image was written and
// OutFileCommit succeeded.
int PdfWritePages(const char* path, const PageBitmap* pages, int count)
{
    if (!pages || count <= 0 || !path)
        return 0;
    OutFile out;
    if (!OutFileBegin(&out, path)) {
        LogPrintf("file write error: can't open <%s>", path);
        return 0;
    }
    FILE* f = out.file;
    std::vector<long> offsets;  // of objects 1, 2, ...
    // Records each object's start offset. The calls must come in object-number order, because the
    // xref writes the offsets in vector order.
    auto object = [&]() { offsets.push_back(ftell(f)); };

    PdfPrintf(f, "%%PDF-1.2\r\n%%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n");
    char date[64];
    PdfDateText(date, sizeof(date), time(nullptr));
    object();
    PdfPrintf(f, "1 0 obj\r\n << /Producer (ORVA Merrowin %d.%d.%d.%d)\r\n    /CreationDate (%s)\r\n >>\r\nendobj\r\n",
              3, 0, 15, 20, date);
    object();
    PdfPrintf(f, "2 0 obj\r\n << /Type /Catalog\r\n    /Pages 3 0 R\r\n");
    if (count > 1)
        PdfPrintf(f, "    /PageLayout /OneColumn\r\n    /PageMode /UseThumbs\r\n");
    PdfPrintf(f, " >>\r\nendobj\r\n");
    object();
    PdfPrintf(f, "3 0 obj\r\n << /Type /Pages\r\n    /Resources << /Procset [/PDF /Text /ImageB /ImageC /ImageI] >>\r\n"
                 "    /Count %d\r\n    /Kids [\r\n", count);
    for (int i = 0; i < count; i++)
        PdfPrintf(f, "     %d 0 R\r\n", i + 4);
    PdfPrintf(f, "      ]\r\n >>\r\nendobj\r\n");
    for (int i = 0; i < count; i++) {
        object();
        PdfPrintf(f, "%d 0 obj\r\n << /Type /Page\r\n    /Parent 3 0 R\r\n    /Resources << /XObject << /Im%d %d 0 R >> >>\r\n"
                     "    /MediaBox [0 0 595.3 841.9]\r\n    /Contents %d 0 R\r\n >>\r\nendobj\r\n",
                  i + 4, i, 2 * count + 4 + i, count + 4 + i);
    }
    for (int i = 0; i < count; i++) {
        char content[128];
        // The cm maps the image's unit square onto the whole 595.3 by 841.9 point A4 page. n, the
        // text's length, becomes the stream's /Length.
        int n = snprintf(content, sizeof(content), "q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im%d Do Q", i);
        object();
        PdfPrintf(f, "%d 0 obj\r\n <<\r\n    /Length %d\r\n >>\r\nstream\r\n%s\r\nendstream\r\nendobj\r\n",
                  count + 4 + i, n, content);
    }
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        // one page compressed at a time keeps the extra memory to a single page
        int kind = 0;
        size_t n = 0;
        uint8_t* data = PdfImageData(&pages[i], &kind, &n);
        if (!data) {
            LogPrintf("file write error: out of memory for page %d of <%s>", i + 1, path);
            ok = false;
            break;
        }
        // Indexed by the kind PdfImageData reported.
        static const char* const colour[3] = {
            "    /ColorSpace /DeviceGray\r\n    /BitsPerComponent 1\r\n",
            "    /ColorSpace /DeviceGray\r\n    /BitsPerComponent 8\r\n",
            "    /ColorSpace /DeviceRGB\r\n    /BitsPerComponent 8\r\n",
        };
        object();
        PdfPrintf(f, "%d 0 obj\r\n << /Type /XObject\r\n    /Subtype /Image\r\n    /Width %u\r\n    /Height %u\r\n%s"
                     "    /Filter /FlateDecode\r\n    /Length %u\r\n >>\r\nstream\r\n",
                  2 * count + 4 + i, (unsigned)pages[i].width, (unsigned)pages[i].height, colour[kind], (unsigned)n);
        // A short write marks failure, but the object is still closed before the loop stops.
        if (fwrite(data, 1, n, f) != n)
            ok = false;
        free(data);
        PdfPrintf(f, "\r\nendstream\r\nendobj\r\n");
    }
    if (ok) {
        long xref = ftell(f);
        int objects = (int)offsets.size();
        // The entry count includes free object 0, so one page gives 4 objects and /Size 5.
        PdfPrintf(f, "xref\r\n0 %d\r\n0000000000 65535 f\r\n", objects + 1);
        // Each entry must be exactly 20 bytes: a ten-digit offset, space, generation, space, n,
        // and CRLF.
        for (long o : offsets)
            PdfPrintf(f, "%010ld 00000 n\r\n", o);  // "00%08d" as long as offsets stay below 10^8
        PdfPrintf(f, "trailer\r\n << /Size %d\r\n    /Info 1 0 R\r\n    /Root 2 0 R\r\n >>\r\nstartxref\r\n%ld\r\n%%%%EOF\r\n",
                  objects + 1, xref);
    }
    // On any failure the output goes to OutFileAbort instead of being committed, and no xref has
    // been written.
    if (!ok) {
        OutFileAbort(&out);
        return 0;
    }
    if (!OutFileCommit(&out)) {
        LogPrintf("file write error: can't write <%s>", path);
        return 0;
    }
    return 1;
}
