// Page bitmaps: creation, pixel access, drawing contexts, colour test, black and
// white conversion and fitting into a fixed page size.
#include "bitmap.h"

#include <cairo.h>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>

#include "log.h"

namespace {

// Page memory. A fax page is 16 MiB of pixels (0.5 MiB as bits); taking that fresh
// from the kernel page by page costs more than decoding the page. Large blocks are
// mapped (pixel blocks in 2 MiB-aligned pieces the kernel may back with huge pages),
// and a freed block is kept for the next page of that size instead of being given
// back at once.
const size_t kBigBlock = 256u << 10;  // smaller pictures stay on the heap
const size_t kHugeFrom = 1u << 20;    // blocks from here on go in huge pieces
const size_t kHuge = 2u << 20;
const size_t kStep = 64u << 10;       // the size step of smaller mapped blocks
const size_t kKeepBytes = 256u << 20;  // freed page memory kept for reuse, at most

struct Block {
    void* map;      // start of the mapping
    size_t length;  // of the mapping
    size_t size;    // usable bytes from the aligned start
};

std::mutex blockLock;
std::unordered_map<void*, Block> blocksInUse;  // by the pixel pointer handed out
std::vector<std::pair<void*, Block>> blocksKept;
size_t keptBytes = 0;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Page memory for n bytes; fresh is set when it is newly mapped (all zero).
void* PixelAlloc(size_t n, bool* fresh)
{
    *fresh = false;
    if (n < kBigBlock)
        return malloc(n);
    const bool huge = n >= kHugeFrom;
    const size_t size = RoundUp(n, huge ? kHuge : kStep);
    {
        std::lock_guard<std::mutex> hold(blockLock);
        for (size_t i = blocksKept.size(); i-- > 0;) {  // the last kept is the warmest
            if (blocksKept[i].second.size != size)
                continue;
            auto kept = blocksKept[i];
            blocksKept.erase(blocksKept.begin() + (long)i);
            keptBytes -= size;
            blocksInUse.emplace(kept.first, kept.second);
            return kept.first;
        }
    }
    const size_t length = huge ? size + kHuge : size;  // room to align the start
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    uint8_t* start = huge ? (uint8_t*)RoundUp((uintptr_t)map, kHuge) : (uint8_t*)map;
    if (huge)
        madvise(start, size, MADV_HUGEPAGE);
    std::lock_guard<std::mutex> hold(blockLock);
    blocksInUse.emplace(start, Block{map, length, size});
    *fresh = true;
    return start;
}

void PixelFree(void* p)
{
    if (!p)
        return;
    Block unmap{nullptr, 0, 0};
    {
        std::lock_guard<std::mutex> hold(blockLock);
        auto it = blocksInUse.find(p);
        if (it == blocksInUse.end()) {
            free(p);
            return;
        }
        Block b = it->second;
        blocksInUse.erase(it);
        if (keptBytes + b.size <= kKeepBytes) {
            blocksKept.emplace_back(p, b);
            keptBytes += b.size;
            return;
        }
        unmap = b;
    }
    munmap(unmap.map, unmap.length);
}

// 1 when a pixel counts as black in a bilevel page: only its colour channels matter.
inline bool IsBlackPixel(uint32_t p) { return (p & 0x00FFFFFFu) == 0; }

}  // namespace

namespace {

// Expands a bit row into pixels.
void ExpandBits(const uint8_t* bits, int width, uint32_t* out)
{
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const unsigned b = bits[x >> 3];
        if (b == 0) {
            std::fill(out + x, out + x + 8, BMP_WHITE);
            continue;
        }
        for (int k = 0; k < 8; k++)
            out[x + k] = (b & (0x80u >> k)) ? BMP_BLACK : BMP_WHITE;
    }
    for (; x < width; x++)
        out[x] = (bits[x >> 3] & (0x80u >> (x & 7))) ? BMP_BLACK : BMP_WHITE;
}

// Copies count bits of src (from its first bit) into dst from bit at; dst holds 0
// there (white), src's bits beyond count are 0.
void CopyBitsInto(uint8_t* dst, int at, const uint8_t* src, int count)
{
    const int bytes = (count + 7) / 8;
    uint8_t* d = dst + (at >> 3);
    const int shift = at & 7;
    if (shift == 0) {
        memcpy(d, src, (size_t)bytes);
        return;
    }
    for (int i = 0; i < bytes; i++) {
        d[i] |= (uint8_t)(src[i] >> shift);
        const uint8_t spill = (uint8_t)(src[i] << (8 - shift));
        if (spill)
            d[i + 1] |= spill;
    }
}

}  // namespace

int BmpSizeOk(long long width, long long height)
{
    if (width < 1 || height < 1 || width > BMP_MAX_SIDE || height > BMP_MAX_SIDE)
        return 0;
    return (size_t)width * (size_t)height <= BMP_MAX_PIXELS;
}

int BmpInit(PageBitmap* page, int width, int height, uint32_t fill)
{
    memset(page, 0, sizeof(*page));
    if (width <= 0 || height <= 0)
        return 0;
    width = std::min(width, BMP_MAX_SIDE);
    height = std::min(height, BMP_MAX_SIDE);
    size_t n = (size_t)width * (size_t)height;
    // Both sides clamped yet still 4 GiB worth: refuse instead of trying.
    bool fresh = false;
    uint32_t* pixels = n <= BMP_MAX_PIXELS ? (uint32_t*)PixelAlloc(n * sizeof(uint32_t), &fresh) : nullptr;
    if (!pixels) {
        LogPrintf("BmpInit: out of memory error");
        return 0;
    }
    page->pixels = pixels;
    page->width = width;
    page->height = height;
    if (!(fresh && fill == 0))  // newly mapped memory is zero already
        BmpFill(page, fill);
    return 1;
}

int BmpInitBilevel(PageBitmap* page, int width, int height, uint32_t fill)
{
    memset(page, 0, sizeof(*page));
    if (width <= 0 || height <= 0)
        return 0;
    width = std::min(width, BMP_MAX_SIDE);
    height = std::min(height, BMP_MAX_SIDE);
    const size_t stride = ((size_t)width + 7) / 8;
    const size_t n = (size_t)width * (size_t)height;
    bool fresh = false;
    uint8_t* bits = n <= BMP_MAX_PIXELS ? (uint8_t*)PixelAlloc(stride * (size_t)height, &fresh) : nullptr;
    if (!bits) {
        LogPrintf("BmpInit: out of memory error");
        return 0;
    }
    if (!fresh)  // newly mapped memory is white already
        memset(bits, 0, stride * (size_t)height);
    page->bits = bits;
    page->bitStride = (int32_t)stride;
    page->width = width;
    page->height = height;
    if (IsBlackPixel(fill))
        BmpFill(page, fill);
    return 1;
}

PageBitmap* BmpNew(int width, int height, uint32_t fill)
{
    PageBitmap* page = (PageBitmap*)calloc(1, sizeof(PageBitmap));
    if (!page)
        return nullptr;
    if (!BmpInit(page, width, height, fill)) {
        free(page);
        return nullptr;
    }
    return page;
}

void BmpFree(PageBitmap* page)
{
    if (!page)
        return;
    if (page->dc)
        cairo_destroy(page->dc);
    if (page->bitmap)
        cairo_surface_destroy(page->bitmap);
    PixelFree(page->pixels);
    PixelFree(page->bits);
    free(page->text);
    memset(page, 0, sizeof(*page));
}

void BmpDelete(PageBitmap* page)
{
    if (!page)
        return;
    BmpFree(page);
    free(page);
}

void BmpFreePages(PageBitmap* pages, int count)
{
    if (!pages)
        return;
    for (int i = 0; i < count; i++)
        BmpFree(&pages[i]);
    free(pages);
}

size_t BmpFill(PageBitmap* page, uint32_t value)
{
    if (!page)
        return 0;
    if (page->bits && (value == BMP_WHITE || value == BMP_BLACK)) {
        const size_t stride = (size_t)page->bitStride;
        if (value == BMP_WHITE) {
            memset(page->bits, 0, stride * (size_t)page->height);
        } else {
            for (int y = 0; y < page->height; y++) {
                uint8_t* row = page->bits + stride * (size_t)y;
                memset(row, 0xFF, stride);
                row[stride - 1] &= BmpLastByteMask(page->width);
            }
        }
        return (size_t)page->width * (size_t)page->height;
    }
    if (!BmpWiden(page))
        return 0;
    size_t n = (size_t)page->width * (size_t)page->height;
    if (value == BMP_WHITE || value == 0)  // byte fills go at memory speed
        memset(page->pixels, (int)(value & 0xFF), n * sizeof(uint32_t));
    else
        std::fill(page->pixels, page->pixels + n, value);
    return n;
}

int BmpIsBilevel(const PageBitmap* page)
{
    return page && page->bits ? 1 : 0;
}

uint8_t* BmpBitRow(const PageBitmap* page, int y)
{
    if (!page || !page->bits || y < 0 || y >= page->height)
        return nullptr;
    return page->bits + (size_t)page->bitStride * (size_t)y;
}

int BmpWiden(PageBitmap* page)
{
    if (!page)
        return 0;
    if (!page->bits)
        return page->pixels ? 1 : 0;
    const size_t n = (size_t)page->width * (size_t)page->height;
    bool fresh = false;
    uint32_t* pixels = (uint32_t*)PixelAlloc(n * sizeof(uint32_t), &fresh);
    if (!pixels) {
        LogPrintf("BmpInit: out of memory error");
        return 0;
    }
    for (int y = 0; y < page->height; y++)
        ExpandBits(page->bits + (size_t)page->bitStride * y, page->width,
                   pixels + (size_t)(page->height - 1 - y) * (size_t)page->width);
    PixelFree(page->bits);
    page->bits = nullptr;
    page->bitStride = 0;
    page->pixels = pixels;
    return 1;
}

// The page keeps its picture whichever way it is held, so a const page may be
// widened when a caller asks for its 32-bit rows.
uint32_t* BmpRow(const PageBitmap* page, int y)
{
    if (!page || y < 0 || y >= page->height)
        return nullptr;
    if (page->bits && !BmpWiden(const_cast<PageBitmap*>(page)))
        return nullptr;
    if (!page->pixels)
        return nullptr;
    return page->pixels + (size_t)(page->height - 1 - y) * (size_t)page->width;
}

int BmpBandGet(const PageBitmap* page, int top, int rows, PageBitmap* band)
{
    if (!page || top < 0 || rows < 1 || top + rows > page->height || !BmpInit(band, page->width, rows, BMP_WHITE))
        return 0;
    for (int y = 0; y < rows; y++) {
        uint32_t* out = BmpRow(band, y);
        const uint32_t* in = BmpRowPixels(page, top + y, out);
        if (in != out)
            memcpy(out, in, (size_t)page->width * 4);
    }
    return 1;
}

int BmpBandPut(PageBitmap* page, int top, const PageBitmap* band)
{
    if (!page || !band || !band->pixels || band->width != page->width || top < 0 ||
        top + band->height > page->height)
        return 0;
    if (!page->bits) {
        for (int y = 0; y < band->height; y++)
            memcpy(BmpRow(page, top + y), BmpRow(band, y), (size_t)page->width * 4);
        return 1;
    }
    const size_t n = (size_t)band->width * (size_t)band->height;
    for (size_t i = 0; i < n; i++) {
        const uint32_t c = band->pixels[i] & 0x00FFFFFFu;
        if (c != 0 && c != 0x00FFFFFFu)
            return 0;
    }
    for (int y = 0; y < band->height; y++) {
        const uint32_t* in = BmpRow(band, y);
        uint8_t* out = BmpBitRow(page, top + y);
        memset(out, 0, (size_t)page->bitStride);
        for (int x = 0; x < band->width; x++)
            if (IsBlackPixel(in[x]))
                out[x >> 3] |= (uint8_t)(0x80u >> (x & 7));
    }
    return 1;
}

const uint32_t* BmpRowPixels(const PageBitmap* page, int y, uint32_t* scratch)
{
    if (!page || y < 0 || y >= page->height)
        return nullptr;
    if (page->bits) {
        ExpandBits(BmpBitRow(page, y), page->width, scratch);
        return scratch;
    }
    return BmpRow(page, y);
}

uint32_t BmpGetPixel(const PageBitmap* page, int x, int y)
{
    if (!page || x < 0 || x >= page->width)
        return 0;
    if (const uint8_t* bits = BmpBitRow(page, y))
        return (bits[x >> 3] & (0x80u >> (x & 7))) ? BMP_BLACK : BMP_WHITE;
    uint32_t* row = BmpRow(page, y);
    if (!row)
        return 0;
    return row[x];
}

void BmpSetPixel(PageBitmap* page, int x, int y, uint32_t value)
{
    if (!page || x < 0 || x >= page->width)
        return;
    if (uint8_t* bits = BmpBitRow(page, y)) {
        if (value == BMP_BLACK) {
            bits[x >> 3] |= (uint8_t)(0x80u >> (x & 7));
            return;
        }
        if (value == BMP_WHITE) {
            bits[x >> 3] &= (uint8_t)~(0x80u >> (x & 7));
            return;
        }
    }
    uint32_t* row = BmpRow(page, y);
    if (row)
        row[x] = value;
}

// The surface sees memory top-down; flipping the context's y axis puts picture row 0
// at memory row height - 1, so callers draw in picture coordinates.
int BmpCreateDC(PageBitmap* page)
{
    if (!page || !BmpWiden(page))
        return 0;
    if (page->dc)
        return 1;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        (unsigned char*)page->pixels, CAIRO_FORMAT_RGB24, page->width, page->height, page->width * 4);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        LogPrintf("BmpCreateDC: CreateDIBSection: error %u", (unsigned)cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        return 0;
    }
    cairo_t* cr = cairo_create(surface);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        LogPrintf("BmpCreateDC: CreateCompatibleDC: error %u", (unsigned)cairo_status(cr));
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return 0;
    }
    cairo_matrix_t flip;
    cairo_matrix_init(&flip, 1, 0, 0, -1, 0, page->height);
    cairo_set_matrix(cr, &flip);
    page->bitmap = surface;
    page->dc = cr;
    return 1;
}

int BmpDrawRect(cairo_t* dc, int x, int y, int width, int height, PageBitmap* page)
{
    if (!dc || !page || !BmpWiden(page))
        return 0;
    if (width < 0)
        width = page->width;
    if (height < 0)
        height = page->height;
    cairo_surface_t* source = page->bitmap;
    if (source)
        cairo_surface_flush(source);
    else
        source = cairo_image_surface_create_for_data(
            (unsigned char*)page->pixels, CAIRO_FORMAT_RGB24, page->width, page->height, page->width * 4);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
    // user (x + u, y + v) -> memory (u, height - v): the page's bottom-up rows upright
    cairo_matrix_t m;
    cairo_matrix_init(&m, 1, 0, 0, -1, -x, page->height + y);
    cairo_pattern_set_matrix(pattern, &m);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    cairo_save(dc);
    cairo_set_operator(dc, CAIRO_OPERATOR_SOURCE);
    cairo_set_source(dc, pattern);
    cairo_rectangle(dc, x, y, width, height);
    cairo_fill(dc);
    cairo_restore(dc);
    cairo_pattern_destroy(pattern);
    if (source != page->bitmap)
        cairo_surface_destroy(source);
    cairo_surface_flush(cairo_get_target(dc));
    return cairo_status(dc) == CAIRO_STATUS_SUCCESS;
}

int BmpDraw(cairo_t* dc, int x, int y, PageBitmap* page)
{
    return BmpDrawRect(dc, x, y, -1, -1, page);
}

int BmpColorKind(const PageBitmap* page)
{
    if (!page || !page->pixels)
        return 0;  // a bilevel page is black and white
    size_t n = (size_t)page->width * (size_t)page->height;
    int kind = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t p = page->pixels[i];
        unsigned b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
        if (b != g || g != r)
            return 2;
        if (!kind && b >= 5 && b <= 250)
            kind = 1;
    }
    return kind;
}

int BmpBitsPerPixel(int kind)
{
    switch (kind) {
    case 1: return 8;
    case 2: return 24;
    case 3: return 32;
    default: return 1;
    }
}

void BmpToBilevel(PageBitmap* page)
{
    if (!page || !page->pixels)
        return;  // a bilevel page is black and white already
    // The bits are gathered on the way; they replace the pixels when byte 3 is 255
    // everywhere (the 1-bit form cannot keep another value) and nothing draws here.
    const size_t stride = ((size_t)page->width + 7) / 8;
    bool fresh = false;
    uint8_t* bits = page->dc ? nullptr : (uint8_t*)PixelAlloc(stride * (size_t)page->height, &fresh);
    if (bits && !fresh)
        memset(bits, 0, stride * (size_t)page->height);
    uint32_t alpha = 0xFF000000u;
    for (int y = 0; y < page->height; y++) {
        uint32_t* row = BmpRow(page, y);
        uint8_t* out = bits ? bits + stride * (size_t)y : nullptr;
        int sum = 0;  // error carried along the row only
        for (int x = 0; x < page->width; x++) {
            uint32_t p = row[x];
            alpha &= p;
            int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            int l = (77 * r + 153 * g + 26 * b) >> 8;
            if (l - sum < 128) {
                row[x] = p & 0xFF000000u;
                sum -= l;
                if (out)
                    out[x >> 3] |= (uint8_t)(0x80u >> (x & 7));
            } else {
                row[x] = (p & 0xFF000000u) | 0x00FFFFFFu;
                sum += 255 - l;
            }
        }
    }
    if (!bits)
        return;
    if (alpha != 0xFF000000u) {
        PixelFree(bits);
        return;
    }
    PixelFree(page->pixels);
    page->pixels = nullptr;
    page->bits = bits;
    page->bitStride = (int32_t)stride;
}

int BmpBlankRows(const PageBitmap* page)
{
    if (!page)
        return 0;
    int blank = 0;
    if (page->bits) {
        for (int y = page->height - 1; y >= 0; y--) {
            const uint8_t* row = BmpBitRow(page, y);
            for (int i = 0; i < page->bitStride; i++)
                if (row[i])
                    return blank;
            blank++;
        }
        return blank;
    }
    if (!page->pixels)
        return 0;
    for (int y = page->height - 1; y >= 0; y--) {
        const uint32_t* row = BmpRow(page, y);
        for (int x = 0; x < page->width; x++) {
            uint32_t p = row[x];
            if ((p & 0xFF) < 248 || ((p >> 8) & 0xFF) < 248 || ((p >> 16) & 0xFF) < 248)
                return blank;
        }
        blank++;
    }
    return blank;
}

// Box averaging in 10-bit fixed point, first along each row, then down the columns.
// The result sits in the bottom-left corner of the page's own memory.
int BmpScale(PageBitmap* page, int newWidth, int newHeight)
{
    if (!page || newWidth <= 0 || newHeight <= 0 || newWidth > page->width || newHeight > page->height)
        return 0;
    if (!BmpWiden(page))  // averaging makes grey
        return 0;
    const int w = page->width, h = page->height;
    uint32_t* px = page->pixels;

    if (w > 1) {
        const unsigned s = (unsigned)(((long long)(newWidth + 1) * 1024) / w);
        for (int m = 0; m < h; m++) {
            uint32_t* row = px + (size_t)m * w;
            unsigned sb = 0, sg = 0, sr = 0, n = 0;
            uint16_t counter = 0;
            int out = 0;
            for (int x = 0; x < w - 1; x++) {
                uint32_t p = row[x];
                sb += p & 0xFF;
                sg += (p >> 8) & 0xFF;
                sr += (p >> 16) & 0xFF;
                n++;
                counter = (uint16_t)(counter + s);
                if (counter > 1023) {
                    row[out++] = 0xFF000000u | ((sr / n) << 16) | ((sg / n) << 8) | (sb / n);
                    sb = sg = sr = n = 0;
                    counter = (uint16_t)(counter - 1024);
                }
            }
            if (n)
                row[out++] = 0xFF000000u | ((sr / n) << 16) | ((sg / n) << 8) | (sb / n);
            else
                row[out++] = row[w - 1];
            // Rounding can leave the last output column unfilled; repeat the last
            // produced pixel rather than leave a stale source pixel there.
            for (; out < newWidth; out++)
                row[out] = row[out - 1];
        }
    }

    if (h > 1) {
        const unsigned s = (unsigned)(((long long)(newHeight + 1) * 1024) / h);
        std::vector<unsigned> sums((size_t)newWidth * 3, 0);
        unsigned n = 0;
        uint16_t counter = 0;
        int out = 0;
        auto emit = [&]() {
            uint32_t* dst = px + (size_t)out * w;
            for (int x = 0; x < newWidth; x++)
                dst[x] = 0xFF000000u | ((sums[x * 3 + 2] / n) << 16) | ((sums[x * 3 + 1] / n) << 8) |
                         (sums[x * 3] / n);
            std::fill(sums.begin(), sums.end(), 0);
            n = 0;
            out++;
        };
        for (int m = 0; m < h; m++) {
            const uint32_t* row = px + (size_t)m * w;
            for (int x = 0; x < newWidth; x++) {
                uint32_t p = row[x];
                sums[x * 3] += p & 0xFF;
                sums[x * 3 + 1] += (p >> 8) & 0xFF;
                sums[x * 3 + 2] += (p >> 16) & 0xFF;
            }
            n++;
            counter = (uint16_t)(counter + s);
            if (counter > 1023 || m == h - 1) {
                // the output row never lies above the rows still to be read
                emit();
                if (counter > 1023)
                    counter = (uint16_t)(counter - 1024);
            }
        }
        for (; out < newHeight; out++)
            memcpy(px + (size_t)out * w, px + (size_t)(out - 1) * w, (size_t)newWidth * 4);
    }
    return 1;
}

// An unscaled bilevel picture is copied bit by bit into a bilevel page.
static int FitBilevel(PageBitmap* page, int width, int height, int rows)
{
    PageBitmap fitted;
    if (!BmpInitBilevel(&fitted, width, height, BMP_WHITE))
        return 0;
    fitted.colorKind = page->colorKind;
    const int left = (width - page->width) / 2, top = (height - rows) / 2;
    for (int y = 0; y < rows; y++)
        CopyBitsInto(BmpBitRow(&fitted, top + y), left, BmpBitRow(page, y), page->width);
    fitted.text = page->text;
    page->text = nullptr;
    BmpFree(page);
    *page = fitted;
    return 1;
}

int BmpFit(PageBitmap* page, int width, int height)
{
    if (!page || (!page->pixels && !page->bits) || width <= 0 || height <= 0)
        return 0;
    const int w = page->width, h = page->height;
    if (w == width && h == height)
        return 1;
    if (page->bits && w <= width) {
        if (h <= height)
            return FitBilevel(page, width, height, h);
        if (BmpBlankRows(page) >= h - height)
            return FitBilevel(page, width, height, height);
    }
    if (!BmpWiden(page))
        return 0;
    int pw = w, ph = h;  // size of the picture to copy
    int kind = page->colorKind;
    bool scaled = false;
    // made first, so a page that cannot be replaced stays untouched
    PageBitmap fitted;
    if (!BmpInit(&fitted, width, height, BMP_WHITE))
        return 0;
    if (w <= width && h <= height) {
        // fits as it is
    } else if (w <= width && h > height && BmpBlankRows(page) >= h - height) {
        ph = height;  // only white rows at the bottom go
    } else {
        double f = std::min((double)width / w, (double)height / h);
        // a hair above the exact product so 2400 * (2338 / 2400) stays 2338
        pw = std::max(1, (int)(w * f + 1e-9));
        ph = std::max(1, (int)(h * f + 1e-9));
        pw = std::min(pw, width);
        ph = std::min(ph, height);
        if (!BmpScale(page, pw, ph)) {
            BmpFree(&fitted);
            return 0;
        }
        scaled = true;
        if (kind == 0)
            kind = 1;
    }
    fitted.colorKind = kind;
    const int left = (width - pw) / 2, top = (height - ph) / 2;
    for (int y = 0; y < ph; y++) {
        // A scaled picture lies in the bottom-left corner of memory, ph rows high;
        // an unscaled one is read through the ordinary rows.
        const uint32_t* src = scaled ? page->pixels + (size_t)(ph - 1 - y) * w : BmpRow(page, y);
        memcpy(BmpRow(&fitted, top + y) + left, src, (size_t)pw * 4);
    }
    fitted.text = page->text;
    page->text = nullptr;
    BmpFree(page);
    *page = fitted;
    return 1;
}
