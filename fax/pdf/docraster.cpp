// PDF to TIFF on poppler-cpp and libtiff. The rendering runs in a forked worker
// with resource limits: a document that loops, explodes or crashes the renderer
// takes only the worker down, never the host.
#include "docraster.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tiffio.h>

namespace {

std::atomic<unsigned> limitPages{DOCRASTER_MAX_PAGES};
std::atomic<unsigned long long> limitMemory{DOCRASTER_MAX_MEMORY};
std::atomic<unsigned> limitCpu{DOCRASTER_MAX_CPU_SECONDS};
std::atomic<unsigned> limitWallMs{DOCRASTER_MAX_WALL_SECONDS * 1000};
std::atomic<unsigned> tempCounter{0};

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

// Writes one rendered page (ARGB32) as grey, or as RGB when it has colour.
bool WritePage(TIFF* tif, const poppler::image& img, int dpi, int index, int count)
{
    const int w = img.width(), h = img.height();
    const char* data = img.const_data();
    const int stride = img.bytes_per_row();
    bool colour = false;
    for (int y = 0; y < h && !colour; y++) {
        const uint32_t* row = (const uint32_t*)(data + (size_t)y * stride);
        for (int x = 0; x < w; x++) {
            uint32_t p = row[x];
            if ((p & 0xFF) != ((p >> 8) & 0xFF) || ((p >> 8) & 0xFF) != ((p >> 16) & 0xFF)) {
                colour = true;
                break;
            }
        }
    }
    const int spp = colour ? 3 : 1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, (float)dpi);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, (float)dpi);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, (uint16_t)index, (uint16_t)count);
    std::vector<uint8_t> line((size_t)w * spp);
    for (int y = 0; y < h; y++) {
        const uint32_t* row = (const uint32_t*)(data + (size_t)y * stride);
        for (int x = 0; x < w; x++) {
            uint32_t p = row[x];
            // premultiplied ARGB over white paper
            unsigned a = p >> 24, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            r += 255 - a;
            g += 255 - a;
            b += 255 - a;
            if (colour) {
                line[x * 3] = (uint8_t)r;
                line[x * 3 + 1] = (uint8_t)g;
                line[x * 3 + 2] = (uint8_t)b;
            } else {
                line[x] = (uint8_t)g;
            }
        }
        if (TIFFWriteScanline(tif, line.data(), (uint32_t)y, 0) < 0)
            return false;
    }
    return TIFFWriteDirectory(tif) != 0;
}

// The worker's whole job; its result is the process's exit code.
int Render(const char* out, const char* pdf, int dpi)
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
    if ((unsigned)count > limitPages.load())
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
    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    renderer.set_image_format(poppler::image::format_argb32);
    renderer.set_paper_color(0xFFFFFFFF);
    int rc = 0;
    for (int i = 0; i < count && rc == 0; i++) {
        poppler::image img = renderer.render_page(pages[i].get(), dpi, dpi);
        if (!img.is_valid() || img.format() != poppler::image::format_argb32)
            rc = DOCRASTER_E_RENDER;
        else if (!WritePage(tif, img, dpi, i, count) || errors)
            rc = DOCRASTER_E_WRITE;
    }
    TIFFClose(tif);
    if (rc == 0 && errors)
        rc = DOCRASTER_E_WRITE;
    return rc;
}

[[noreturn]] void Worker(int resultFd, const char* out, const char* pdf, int dpi)
{
    // The host's crash handlers would report the worker's fault as the host's own.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGXCPU, SIGTERM, SIGINT, SIGPIPE})
        signal(sig, SIG_DFL);
    // Hold no descriptor of the host's but the result pipe (and the standard three),
    // so a concurrent call's worker cannot keep our pipe open.
    if (resultFd != 3) {
        dup2(resultFd, 3);
        resultFd = 3;
    }
    closefrom(4);
    // The worker inherits the host's address space (thread stacks, libraries), so
    // its allowance comes on top of what it already has mapped.
    unsigned long long mapped = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        unsigned long long pages = 0;
        if (fscanf(f, "%llu", &pages) == 1)
            mapped = pages * (unsigned long long)sysconf(_SC_PAGESIZE);
        fclose(f);
    }
    rlimit mem{(rlim_t)(mapped + limitMemory.load()), (rlim_t)(mapped + limitMemory.load())};
    setrlimit(RLIMIT_AS, &mem);
    rlimit cpu{(rlim_t)limitCpu.load(), (rlim_t)limitCpu.load() + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    // The renderer reports a failed allocation only on standard error and carries
    // on with what it has: catch that text, so a half-drawn page is never success.
    int errFd = memfd_create("docraster-stderr", MFD_CLOEXEC);
    if (errFd >= 0)
        dup2(errFd, 2);
    int rc;
    try {
        rc = Render(out, pdf, dpi);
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
    unsigned char byte = (unsigned char)rc;
    ssize_t ignored = write(resultFd, &byte, 1);
    (void)ignored;
    _exit(rc);
}

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void docraster_set_limits(
    unsigned pages, unsigned long long memoryBytes, unsigned cpuSeconds, unsigned wallMilliseconds)
{
    limitPages = pages ? pages : DOCRASTER_MAX_PAGES;
    limitMemory = memoryBytes ? memoryBytes : DOCRASTER_MAX_MEMORY;
    limitCpu = cpuSeconds ? cpuSeconds : DOCRASTER_MAX_CPU_SECONDS;
    limitWallMs = wallMilliseconds ? wallMilliseconds : DOCRASTER_MAX_WALL_SECONDS * 1000;
}

extern "C" __attribute__((visibility("default"))) int docraster(const char* tif, const char* pdf, int dpi)
{
    if (!tif || !*tif || !pdf || !*pdf || dpi < 36 || dpi > 600)
        return DOCRASTER_E_ARGS;
    // The worker writes beside the target; only a finished file is renamed over it.
    char suffix[64];
    snprintf(suffix, sizeof(suffix), ".part%d-%u", (int)getpid(), tempCounter.fetch_add(1));
    const std::string temp = std::string(tif) + suffix;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return DOCRASTER_E_WORKER;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return DOCRASTER_E_WORKER;
    }
    if (pid == 0) {
        close(fds[0]);
        Worker(fds[1], temp.c_str(), pdf, dpi);
    }
    close(fds[1]);

    // The result byte arrives through the pipe; end of file without it means the
    // worker died. This works even where the host ignores SIGCHLD.
    int rc = DOCRASTER_E_WORKER;
    const uint64_t deadline = NowMs() + limitWallMs.load();
    bool timedOut = false;
    for (;;) {
        uint64_t now = NowMs();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, (int)std::min<uint64_t>(deadline - now, 1000));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0)
            continue;
        unsigned char byte;
        ssize_t got = read(fds[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 1)
            rc = byte;
        break;
    }
    close(fds[0]);
    if (timedOut) {
        kill(pid, SIGKILL);
        rc = DOCRASTER_E_TIMEOUT;
    }
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (!timedOut && waited == pid && WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // processor time, the kernel's memory killer, or the allocator giving up
        rc = sig == SIGXCPU || sig == SIGKILL || sig == SIGABRT ? DOCRASTER_E_LIMIT : DOCRASTER_E_WORKER;
    }
    if (rc == 0 && rename(temp.c_str(), tif) != 0)
        rc = DOCRASTER_E_WRITE;
    if (rc != 0)
        unlink(temp.c_str());
    return rc;
}
