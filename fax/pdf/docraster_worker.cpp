// docraster-worker: renders one PDF into a black-and-white (Group 4) TIFF file
// for libdocraster. The library starts it as a fresh program, never as a fork of
// its host: the host may be multi-threaded, and the renderer's libraries must not
// inherit locks held by threads that do not exist here. The worker sets its own
// limits first, renders, and reports its result as one byte on descriptor 3 and
// as its exit code.
//
//   docraster-worker <tiff-out> <pdf-in> <dpi> <max-pages> <memory-bytes> <cpu-seconds>
#include "docraster.h"
#include "mhcodes.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tiffio.h>

namespace {

const int kResultFd = 3;

void QuietPoppler(const std::string&, void*) {}

int TiffQuietError(TIFF*, void* user, const char*, const char*, va_list)
{
    ++*(int*)user;
    return 1;
}

int TiffQuietWarning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// One rendered page as the renderer made it: 1 bit per pixel, 1 = white, rows
// padded; its image may be wider than the page (see Render). Held by pointer, so
// that only one thread at a time ever touches the image's shared data.
struct PageBits {
    std::unique_ptr<poppler::image> img;
    int w = 0, h = 0, index = 0;
};

// Writes one page as a black-and-white fax page: Group 4, white is zero, one strip,
// coded straight from the renderer's rows by our coder (as libtiff's would code
// them) and turned to the file's first-bit-highest order.
bool WritePage(TIFF* tif, const PageBits& page, int dpi, int count)
{
    const int stride = page.img->bytes_per_row();
    if (page.img->width() < page.w || page.img->height() < page.h || stride < (page.w + 7) / 8)
        return false;
    size_t n = 0;
    uint8_t* coded = MmrEncodeRows((const uint8_t*)page.img->const_data(), (size_t)stride, page.w, page.h, true, &n);
    if (!coded)
        throw std::bad_alloc();
    TIFFReverseBits(coded, (tmsize_t)n);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)page.w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)page.h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_T6OPTIONS, 0);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, (uint32_t)page.h);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, (float)dpi);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, (float)dpi);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, (uint16_t)page.index, (uint16_t)count);
    const bool written = TIFFWriteRawStrip(tif, 0, coded, (tmsize_t)n) >= 0;
    free(coded);
    return written && TIFFWriteDirectory(tif) != 0;
}

// Coding and writing a page takes about a tenth of rendering one (more on pages
// with halftoned pictures), so pages are coded and written on a second thread
// while the next one renders. The file gets the same
// pages in the same order; at most two rendered pages wait.
struct PageQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<PageBits> pages;
    bool closed = false;  // no further pages come
    int rc = 0;           // the first failure of the writing thread
};

void WritePages(PageQueue* q, TIFF* tif, int dpi, int count, const int* errors)
{
    for (;;) {
        PageBits page;
        {
            std::unique_lock<std::mutex> hold(q->lock);
            q->changed.wait(hold, [q] { return !q->pages.empty() || q->closed; });
            if (q->pages.empty())
                return;
            page = std::move(q->pages.front());
            q->pages.pop_front();
        }
        q->changed.notify_all();
        int rc = 0;
        try {
            if (!WritePage(tif, page, dpi, count) || *errors)
                rc = DOCRASTER_E_WRITE;
        } catch (const std::bad_alloc&) {
            rc = DOCRASTER_E_LIMIT;
        }
        if (rc) {
            std::lock_guard<std::mutex> hold(q->lock);
            q->rc = rc;
            q->pages.clear();
            q->changed.notify_all();
            return;
        }
    }
}

// The writing thread, ended and joined on every way out of Render (an exception
// from the renderer included). Without a thread (none could be started) pages
// are written in turn on the rendering thread.
struct PageWriter {
    PageQueue queue;
    std::thread thread;
    TIFF* tif;
    int dpi, count;
    const int* errors;

    PageWriter(TIFF* t, int d, int c, const int* e) : tif(t), dpi(d), count(c), errors(e)
    {
        try {
            thread = std::thread(WritePages, &queue, tif, dpi, count, errors);
        } catch (const std::system_error&) {
        }
    }
    ~PageWriter() { Finish(); }

    // Hands a page on; the writing thread's failure, if it had one.
    int Put(PageBits&& page)
    {
        if (!thread.joinable())
            return WritePage(tif, page, dpi, count) && !*errors ? 0 : DOCRASTER_E_WRITE;
        std::unique_lock<std::mutex> hold(queue.lock);
        queue.changed.wait(hold, [this] { return queue.pages.size() < 2 || queue.rc; });
        if (queue.rc)
            return queue.rc;
        queue.pages.push_back(std::move(page));
        queue.changed.notify_all();
        return 0;
    }
    // Waits until every page handed on is written; the first failure or 0.
    int Finish()
    {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> hold(queue.lock);
                queue.closed = true;
            }
            queue.changed.notify_all();
            thread.join();
        }
        return queue.rc;
    }
};

// The worker's whole job; its result is the process's exit code.
int Render(const char* out, const char* pdf, int dpi, unsigned maxPages)
{
    poppler::set_debug_error_function(QuietPoppler, nullptr);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf));
    if (!doc)
        return DOCRASTER_E_OPEN;
    if (doc->is_locked())
        return DOCRASTER_E_LOCKED;
    const int count = doc->pages();
    if (count <= 0)
        return DOCRASTER_E_NOPAGES;
    if ((unsigned)count > maxPages)
        return DOCRASTER_E_PAGES;
    // Every page's size is checked before the first one is rendered.
    std::vector<std::unique_ptr<poppler::page>> pages;
    for (int i = 0; i < count; i++) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page)
            return DOCRASTER_E_NOPAGES;
        poppler::rectf box = page->page_rect(poppler::media_box);
        double w = box.width() / 72.0 * dpi, h = box.height() / 72.0 * dpi;
        if (!(w >= 1 && h >= 1 && w <= 32768 && h <= 32768 && w * h <= (double)DOCRASTER_MAX_PAGE_PIXELS))
            return DOCRASTER_E_PAGESIZE;
        pages.push_back(std::move(page));
    }
    int errors = 0;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffQuietError, &errors);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffQuietWarning, nullptr);
    TIFF* tif = TIFFOpenExt(out, "w", opts);
    TIFFOpenOptionsFree(opts);
    if (!tif)
        return DOCRASTER_E_WRITE;
    // What a fax carries: black and white at the fax resolution, pictures and grey
    // areas halftoned by the renderer's screen, no anti-aliasing.
    poppler::page_renderer renderer;
    renderer.set_render_hints(0);
    renderer.set_image_format(poppler::image::format_mono);
    renderer.set_paper_color(0xFFFFFFFF);
    int rc = 0;
    {
        PageWriter writer(tif, dpi, count, &errors);
        for (int i = 0; i < count && rc == 0; i++) {
            // The page's size in pixels as the renderer makes it (crop box, turned by the
            // page's rotation, rounded). The renderer's 1-bit rows are padded to 4 bytes
            // but handed out as if unpadded, so we ask for a slice whose width is a
            // multiple of 32 pixels (white beyond the page) and write the page's own width.
            poppler::rectf crop = pages[i]->page_rect(poppler::crop_box);
            double cw = crop.width(), ch = crop.height();
            const poppler::page::orientation_enum turn = pages[i]->orientation();
            if (turn == poppler::page::landscape || turn == poppler::page::seascape)
                std::swap(cw, ch);
            const int w = std::max(1, (int)(cw * dpi / 72.0 + 0.5)), h = std::max(1, (int)(ch * dpi / 72.0 + 0.5));
            PageBits page;
            page.img = std::make_unique<poppler::image>(
                renderer.render_page(pages[i].get(), dpi, dpi, 0, 0, (w + 31) / 32 * 32, h));
            page.w = w;
            page.h = h;
            page.index = i;
            if (!page.img->is_valid() || page.img->format() != poppler::image::format_mono)
                rc = DOCRASTER_E_RENDER;
            if (rc == 0)
                rc = writer.Put(std::move(page));
        }
        int written = writer.Finish();
        if (rc == 0)
            rc = written;
    }
    TIFFClose(tif);
    if (rc == 0 && errors)
        rc = DOCRASTER_E_WRITE;
    return rc;
}

bool ParseNumber(const char* text, unsigned long long max, unsigned long long* value)
{
    if (!text || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || *end || v > max)
        return false;
    *value = v;
    return true;
}

[[noreturn]] void Finish(int rc)
{
    unsigned char byte = (unsigned char)rc;
    ssize_t ignored = write(kResultFd, &byte, 1);
    (void)ignored;
    _exit(rc);
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long long dpi = 0, pages = 0, memory = 0, cpu = 0;
    if (argc != 7 || !*argv[1] || !*argv[2] || !ParseNumber(argv[3], 600, &dpi) || dpi < 36 ||
        !ParseNumber(argv[4], ~0u, &pages) || !ParseNumber(argv[5], ~0ull, &memory) ||
        !ParseNumber(argv[6], ~0u, &cpu) || !pages || !memory || !cpu)
        Finish(DOCRASTER_E_ARGS);

    // The allowance comes on top of what the program has mapped at its start (its
    // libraries), so the limit means the same whatever the renderer links.
    unsigned long long mapped = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        unsigned long long n = 0;
        if (fscanf(f, "%llu", &n) == 1)
            mapped = n * (unsigned long long)sysconf(_SC_PAGESIZE);
        fclose(f);
    }
    const rlim_t as = mapped + memory < mapped ? RLIM_INFINITY : (rlim_t)(mapped + memory);
    rlimit mem{as, as};
    rlimit proc{(rlim_t)cpu, (rlim_t)cpu + 1};
    rlimit core{0, 0};
    if (setrlimit(RLIMIT_AS, &mem) != 0 || setrlimit(RLIMIT_CPU, &proc) != 0 || setrlimit(RLIMIT_CORE, &core) != 0)
        Finish(DOCRASTER_E_WORKER);

    // The renderer reports a failed allocation only on standard error and carries
    // on with what it has: catch that text, so a half-drawn page is never success.
    int errFd = memfd_create("docraster-stderr", MFD_CLOEXEC);
    if (errFd >= 0)
        dup2(errFd, 2);
    int rc;
    try {
        rc = Render(argv[1], argv[2], (int)dpi, (unsigned)pages);
    } catch (const std::bad_alloc&) {
        rc = DOCRASTER_E_LIMIT;
    } catch (...) {
        rc = DOCRASTER_E_RENDER;
    }
    if (errFd >= 0 && rc == 0) {
        static char text[65536];
        ssize_t n = pread(errFd, text, sizeof(text) - 1, 0);
        if (n > 0) {
            text[n] = 0;
            if (strstr(text, "Out of memory"))
                rc = DOCRASTER_E_LIMIT;
        }
    }
    Finish(rc);
}
