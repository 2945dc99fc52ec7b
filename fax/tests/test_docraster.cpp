// The PDF rasteriser library and the PDF path of the conversion: a 3-page PDF goes
// through docraster into every output format with matching pixels; hostile PDFs
// are refused without harm to the caller.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>

#include "docraster.h"
#include "fax.h"
#include "helper_fax.h"
#include "pdfwrite.h"
#include "sff.h"
#include "tiffpng.h"

namespace {

const char* const kLibrary = ORVA_STAGE_DIR "/tools/libdocraster.so";

struct Pages {
    PageBitmap* p = nullptr;
    int n = 0;
    ~Pages() { BmpFreePages(p, n > 0 ? n : 0); }
};

// Children of this process, from each process's stat line (parent after the name).
std::vector<int> ChildProcesses()
{
    std::vector<int> found;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        int parent = 0;
        if (rest >> state >> parent && parent == getpid())
            found.push_back(std::stoi(name));
    }
    return found;
}

std::string Link(const std::string& path)
{
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

// A document that does not arrive until Release: a named pipe without a writer, so
// a worker that opens it stays blocked there, running and set up, for as long as a
// test needs to look at it or to see it stopped. The call that started the worker
// runs on a thread of its own.
struct HeldPdf {
    std::string path;
    std::thread call;
    explicit HeldPdf(const std::string& dir) : path(dir + "held.pdf") { EXPECT_EQ(0, mkfifo(path.c_str(), 0600)); }
    ~HeldPdf() { Release(); }
    // Lets a waiting worker read an empty document, whether it opens the pipe before
    // or after this, and waits for the call to come back.
    void Release()
    {
        if (!call.joinable())
            return;
        std::thread writer([this] {
            int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // until a reader comes
            if (fd >= 0)
                close(fd);
        });
        call.join();
        // no worker took the writer (it had ended): be its reader instead
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        if (fd >= 0)
            close(fd);
    }
};

typedef int (*RasterFn)(const char*, const char*, int);
typedef void (*LimitsFn)(unsigned, unsigned long long, unsigned, unsigned);

class DocRaster : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        size_t mark = LogMark();
        ASSERT_EQ(1, DocRasterBindFile(kLibrary)) << dlerror();
        ASSERT_TRUE(LogSince(mark, "PDF support enabled"));
        void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_TRUE(lib);
        raster = (RasterFn)dlsym(lib, "docraster");
        limits = (LimitsFn)dlsym(lib, "docraster_set_limits");
        ASSERT_TRUE(raster && limits);
    }
    void TearDown() override { limits(0, 0, 0, 0); }

    // Three fax pages, each with a large black box in its own place.
    static std::string ThreePagePdf(const std::string& dir)
    {
        PageBitmap pages[3];
        for (int i = 0; i < 3; i++) {
            BmpInit(&pages[i], 1728, 2338, BMP_WHITE);
            for (int y = 300 + i * 500; y < 700 + i * 500; y++)
                for (int x = 200 + i * 400; x < 500 + i * 400; x++)
                    BmpSetPixel(&pages[i], x, y, BMP_BLACK);
        }
        std::string path = dir + "three.pdf";
        EXPECT_EQ(1, PdfWritePages(path.c_str(), pages, 3));
        for (auto& p : pages)
            BmpFree(&p);
        return path;
    }

    static bool BoxVisible(const PageBitmap& page, int i, double sx, double sy, int ox, int oy)
    {
        auto dark = [&](int x, int y) { return (BmpGetPixel(&page, x, y) & 0xFF) < 64; };
        int cx = ox + (int)((350 + i * 400) * sx), cy = oy + (int)((500 + i * 500) * sy);
        int wx = ox + (int)((350 + ((i + 1) % 3) * 400) * sx);
        return dark(cx, cy) && dark(cx - 100, cy - 150) && !dark(wx, cy);
    }

    // Writes a PDF from numbered object bodies with a correct cross-reference table.
    static std::string MakePdf(const std::string& path, const std::vector<std::string>& objects)
    {
        std::string pdf = "%PDF-1.4\n";
        std::vector<size_t> offsets;
        for (size_t i = 0; i < objects.size(); i++) {
            offsets.push_back(pdf.size());
            pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        size_t xref = pdf.size();
        pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
        for (size_t o : offsets) {
            char line[32];
            snprintf(line, sizeof(line), "%010zu 00000 n \n", o);
            pdf += line;
        }
        pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
               std::to_string(xref) + "\n%%EOF\n";
        WriteBytes(path, std::vector<uint8_t>(pdf.begin(), pdf.end()));
        return path;
    }

    static RasterFn raster;
    static LimitsFn limits;
};

RasterFn DocRaster::raster = nullptr;
LimitsFn DocRaster::limits = nullptr;

}  // namespace

TEST_F(DocRaster, RendersEveryPage)
{
    std::string dir = TestSubDir("render");
    std::string pdf = ThreePagePdf(dir);
    std::string tif = dir + "out.tif";
    ASSERT_EQ(0, raster(tif.c_str(), pdf.c_str(), 200));
    size_t files = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it)
        files++;
    EXPECT_EQ(2u, files);  // the PDF and the TIFF, no temporary left
    Pages pages;
    pages.n = TiffReadPages(&pages.p, tif.c_str());
    ASSERT_EQ(3, pages.n);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(1654, pages.p[i].width);
        EXPECT_EQ(2339, pages.p[i].height);
        EXPECT_EQ(0, pages.p[i].colorKind);  // black and white, as a fax carries it
        EXPECT_TRUE(BoxVisible(pages.p[i], i, 1654.0 / 1728, 2339.0 / 2338, 0, 0)) << i;
    }
    int rc = 0;
    if (HaveProgram("tiffinfo")) {
        std::string out = RunCommand("tiffinfo -D '" + tif + "'", &rc);
        EXPECT_EQ(0, rc) << out;
        EXPECT_EQ(std::string::npos, out.find("rror")) << out;
        EXPECT_NE(std::string::npos, out.find("Resolution: 200, 200 pixels/inch")) << out;
        EXPECT_NE(std::string::npos, out.find("Compression Scheme: CCITT Group 4")) << out;
        EXPECT_EQ(std::string::npos, out.find("AdobeDeflate")) << out;
    }
    EXPECT_EQ(DOCRASTER_E_ARGS, raster(tif.c_str(), pdf.c_str(), 0));
    EXPECT_EQ(DOCRASTER_E_ARGS, raster(nullptr, pdf.c_str(), 200));
}

// Grey areas come out as a halftone: a mix of black and white dots whose share of
// black follows the grey, never one flat colour.
TEST_F(DocRaster, GreyPicturesAreHalftoned)
{
    std::string dir = TestSubDir("halftone");
    PageBitmap page;
    BmpInit(&page, 1728, 2338, BMP_WHITE);
    const uint32_t greys[3] = {0xFF404040, 0xFF808080, 0xFFC0C0C0};  // dark, middle, light
    for (int b = 0; b < 3; b++)
        for (int y = 400; y < 800; y++)
            for (int x = 200 + b * 450; x < 600 + b * 450; x++)
                BmpSetPixel(&page, x, y, greys[b]);
    page.colorKind = 1;
    const std::string pdf = dir + "grey.pdf", tif = dir + "grey.tif";
    ASSERT_EQ(1, PdfWritePages(pdf.c_str(), &page, 1));
    BmpFree(&page);
    ASSERT_EQ(0, raster(tif.c_str(), pdf.c_str(), 200));
    Pages pages;
    pages.n = TiffReadPages(&pages.p, tif.c_str());
    ASSERT_EQ(1, pages.n);
    double share[3];
    for (int b = 0; b < 3; b++) {
        // the middle of each area, in the rendered page's pixels (A4 at 200 dpi)
        const double sx = 1654.0 / 1728, sy = 2339.0 / 2338;
        int black = 0, all = 0;
        for (int y = (int)(500 * sy); y < (int)(700 * sy); y++)
            for (int x = (int)((300 + b * 450) * sx); x < (int)((500 + b * 450) * sx); x++, all++)
                black += (BmpGetPixel(&pages.p[0], x, y) & 0xFFFFFF) == 0;
        share[b] = (double)black / all;
    }
    EXPECT_GT(share[0], 0.55);
    EXPECT_LT(share[0], 0.95);
    EXPECT_GT(share[1], 0.3);
    EXPECT_LT(share[1], 0.7);
    EXPECT_GT(share[2], 0.05);
    EXPECT_LT(share[2], 0.45);
}

// The pages are the renderer's own black-and-white pages, pixel for pixel: the same
// library behind pdftoppm -mono draws them, so any difference comes from our taking
// the rows over, coding them or writing the file. Text, rules and a halftoned grey
// picture on two page sizes, one of them not a whole number of bytes wide.
TEST_F(DocRaster, PagesMatchPdftoppmPixelForPixel)
{
    if (!HaveProgram("pdftoppm"))
        GTEST_SKIP() << "pdftoppm not installed (poppler-utils)";
    std::string dir = TestSubDir("peer");
    const std::string pdf = dir + "doc.pdf", tif = dir + "doc.tif";
    cairo_surface_t* s = cairo_pdf_surface_create(pdf.c_str(), 595.3, 841.9);
    cairo_t* cr = cairo_create(s);
    for (int p = 0; p < 2; p++) {
        if (p == 1)
            cairo_pdf_surface_set_size(s, 300.7, 401.3);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 9 + p * 3);
        for (int line = 0; line < 12; line++) {
            cairo_move_to(cr, 30, 40 + line * 14);
            cairo_show_text(cr, "Rechnung 2026/1042: Betrag, Summe und Lieferung");
        }
        cairo_set_line_width(cr, 0.7);
        cairo_move_to(cr, 30, 220);
        cairo_line_to(cr, 280, 230);
        cairo_stroke(cr);
        cairo_pattern_t* g = cairo_pattern_create_radial(150, 310, 4, 150, 310, 80);
        cairo_pattern_add_color_stop_rgb(g, 0, 0.95, 0.95, 0.95);
        cairo_pattern_add_color_stop_rgb(g, 1, 0.1, 0.1, 0.1);
        cairo_set_source(cr, g);
        cairo_rectangle(cr, 60, 240, 180, 150);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);

    ASSERT_EQ(0, raster(tif.c_str(), pdf.c_str(), 200));
    int rc = 0;
    std::string out = RunCommand("pdftoppm -mono -r 200 '" + pdf + "' '" + dir + "peer'", &rc);
    ASSERT_EQ(0, rc) << out;
    Pages pages;
    pages.n = TiffReadPages(&pages.p, tif.c_str());
    ASSERT_EQ(2, pages.n);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        // P4: "P4", width, height, one white space, then rows of bits, 1 = black
        const std::vector<uint8_t> pbm = ReadBytes(dir + "peer-" + std::to_string(i + 1) + ".pbm");
        int w = 0, h = 0, at = 0;
        ASSERT_EQ(2, sscanf(std::string(pbm.begin(), pbm.end()).c_str(), "P4 %d %d%n", &w, &h, &at));
        const PageBitmap& page = pages.p[i];
        ASSERT_TRUE(BmpIsBilevel(&page));
        const size_t peerBytes = ((size_t)w + 7) / 8;
        ASSERT_EQ((size_t)at + 1 + peerBytes * h, pbm.size());
        // The tool takes a page's last column or row when the page covers any of it,
        // we when it covers at least half of it; the pixels we both have are equal.
        ASSERT_TRUE(w == page.width || w == page.width + 1) << w << " " << page.width;
        ASSERT_TRUE(h == page.height || h == page.height + 1) << h << " " << page.height;
        const size_t rowBytes = ((size_t)page.width + 7) / 8;
        size_t black = 0;
        for (int y = 0; y < page.height; y++) {
            const uint8_t* peer = pbm.data() + at + 1 + peerBytes * y;
            const uint8_t* ours = BmpBitRow(&page, y);
            for (size_t b = 0; b < rowBytes; b++) {
                const uint8_t mask = b + 1 < rowBytes ? 0xFF : BmpLastByteMask(page.width);
                ASSERT_EQ(peer[b] & mask, ours[b] & mask) << "row " << y << ", byte " << b;
                black += __builtin_popcount(ours[b] & mask);
            }
        }
        EXPECT_GT(black, (size_t)page.width * page.height / 50);  // text and the picture are there
    }
    EXPECT_EQ(1654, pages.p[0].width);
    EXPECT_EQ(835, pages.p[1].width);  // 300.7 pt at 200 dpi: not a whole number of bytes
}

TEST_F(DocRaster, PdfConvertsToAllFormatsWithMatchingPixels)
{
    std::string dir = TestSubDir("convert");
    auto data = ReadBytes(ThreePagePdf(dir));
    int count = 0;
    ASSERT_EQ(15, FaxConvert(data.data(), (long long)data.size(), (dir + "fax").c_str(), 15, &count));
    EXPECT_EQ(3, count);

    // The TIFF output holds the fitted pages: A4 at 200 dpi centred on the fax page.
    Pages tif;
    tif.n = TiffReadPages(&tif.p, (dir + "fax.tif").c_str());
    ASSERT_EQ(3, tif.n);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(1728, tif.p[i].width);
        ASSERT_EQ(2338, tif.p[i].height);
        EXPECT_TRUE(BoxVisible(tif.p[i], i, 1654.0 / 1728, 2339.0 / 2338, 37, 0)) << i;
    }

    // PDF: the images pdfimages extracts are those pages, pixel for pixel.
    if (HaveProgram("pdfimages")) {
        int rc = 0;
        std::string out = RunCommand("pdfimages -png '" + dir + "fax.pdf' '" + dir + "img'", &rc);
        ASSERT_EQ(0, rc) << out;
        for (int i = 0; i < 3; i++) {
            PageBitmap* img = nullptr;
            char name[64];
            snprintf(name, sizeof(name), "img-%03d.png", i);
            ASSERT_EQ(1, PngReadImage(&img, (dir + name).c_str())) << name;
            ASSERT_EQ(1728, img->width);
            ASSERT_EQ(2338, img->height);
            for (int y = 0; y < 2338; y++)
                for (int x = 0; x < 1728; x++)
                    ASSERT_EQ(BmpGetPixel(&tif.p[i], x, y) & 0xFF, BmpGetPixel(img, x, y) & 0xFF) << x << "," << y;
            BmpDelete(img);
        }
    }

    // SFF: the same pages in black and white.
    auto sff = ReadBytes(dir + "fax.sff");
    Pages fax;
    fax.n = SffDecodePages(&fax.p, sff.data(), sff.size());
    ASSERT_EQ(3, fax.n);
    for (int i = 0; i < 3; i++) {
        PageBitmap bw;
        BmpInit(&bw, 1728, 2338, 0);
        memcpy(bw.pixels, BmpRow(&tif.p[i], 2337), (size_t)1728 * 2338 * 4);  // the first row in memory
        BmpToBilevel(&bw);
        int rows = std::min(2338, fax.p[i].height);
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < 1728; x++)
                ASSERT_EQ(BmpGetPixel(&bw, x, y) & 0xFFFFFF, BmpGetPixel(&fax.p[i], x, y) & 0xFFFFFF) << i << ":" << x << "," << y;
        EXPECT_TRUE(BoxVisible(fax.p[i], i, 1654.0 / 1728, 2339.0 / 2338, 37, 0)) << i;
        BmpFree(&bw);
    }

    // PNG: the first page reduced by 8 (216 x 292), each pixel the mean of its block.
    PageBitmap* png = nullptr;
    ASSERT_EQ(1, PngReadImage(&png, (dir + "fax.png").c_str()));
    ASSERT_EQ(216, png->width);
    ASSERT_EQ(292, png->height);
    for (int y = 0; y < 292; y++)
        for (int x = 0; x < 216; x++) {
            unsigned sum = 0;
            for (int dy = 0; dy < 8; dy++)
                for (int dx = 0; dx < 8; dx++)
                    sum += BmpGetPixel(&tif.p[0], x * 8 + dx, y * 8 + dy) & 0xFF;
            ASSERT_EQ(sum / 64, BmpGetPixel(png, x, y) & 0xFF) << x << "," << y;
        }
    BmpDelete(png);
}

TEST_F(DocRaster, HostileDocumentsAreRefused)
{
    std::string dir = TestSubDir("hostile");
    struct Case { const char* name; std::vector<std::string> objects; int rc; } cases[] = {
        {"loop.pdf",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >>",
          "<< /Type /Pages /Kids [2 0 R] /Parent 2 0 R /Count 1 >>"},
         DOCRASTER_E_NOPAGES},
        {"huge.pdf",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 14400 14400] >>"},
         DOCRASTER_E_PAGESIZE},
        {"nopages.pdf", {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"},
         DOCRASTER_E_NOPAGES},
    };
    for (const Case& c : cases) {
        std::string pdf = MakePdf(dir + c.name, c.objects);
        std::string tif = dir + "out.tif";
        EXPECT_EQ(c.rc, raster(tif.c_str(), pdf.c_str(), 200)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(tif)) << c.name;
        // through the conversion: refused with the reason's number in the log
        auto data = ReadBytes(pdf);
        size_t mark = LogMark();
        int count = 9;
        EXPECT_EQ(0, FaxConvert(data.data(), (long long)data.size(), (dir + "x").c_str(), 15, &count));
        EXPECT_EQ(0, count);
        EXPECT_TRUE(LogSince(mark, ("fax error: can't convert PDF to TIFF (error " + std::to_string(c.rc) + ")").c_str()))
            << LogText(mark);
        EXPECT_TRUE(LogSince(mark, "fax error: PDF refused: ")) << LogText(mark);
    }
    WriteBytes(dir + "junk.pdf", {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x'});
    EXPECT_EQ(DOCRASTER_E_OPEN, raster((dir + "out.tif").c_str(), (dir + "junk.pdf").c_str(), 200));
    EXPECT_EQ(DOCRASTER_E_OPEN, raster((dir + "out.tif").c_str(), (dir + "none.pdf").c_str(), 200));

    // A form that draws itself: the renderer stops the recursion; we must only come back.
    std::string stream = "q /F0 Do Q";
    std::string form = MakePdf(dir + "form.pdf",
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /XObject << /F0 5 0 R >> >> >>",
         "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
         "<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /XObject << /F0 5 0 R >> >> /Length " +
             std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream"});
    int rc = raster((dir + "form.tif").c_str(), form.c_str(), 200);
    EXPECT_TRUE(rc == 0 || rc == DOCRASTER_E_RENDER || rc == DOCRASTER_E_LIMIT) << rc;
}

TEST_F(DocRaster, WorkerLimits)
{
    std::string dir = TestSubDir("limits");
    std::string pdf = ThreePagePdf(dir);
    std::string tif = dir + "out.tif";

    limits(2, 0, 0, 0);
    EXPECT_EQ(DOCRASTER_E_PAGES, raster(tif.c_str(), pdf.c_str(), 200));

    // out of time: a worker that hangs (on a document that never arrives) is stopped
    // and reaped, and nothing is left behind
    limits(0, 0, 0, 300);
    {
        HeldPdf held(dir);
        std::atomic<int> timed{-1};
        held.call = std::thread([&] { timed = raster(tif.c_str(), held.path.c_str(), 200); });
        const bool returned = testenv::Eventually([&] { return timed >= 0; }, 20000);
        held.Release();  // a worker left running ends, so the call comes back either way
        EXPECT_TRUE(returned) << "the wall-clock limit did not stop the worker";
        EXPECT_EQ(DOCRASTER_E_TIMEOUT, timed.load());
        EXPECT_TRUE(ChildProcesses().empty());
    }

    // no memory to spare: the worker fails, the caller lives on
    limits(0, 1, 0, 0);
    int rc = raster(tif.c_str(), pdf.c_str(), 200);
    EXPECT_TRUE(rc == DOCRASTER_E_LIMIT || rc == DOCRASTER_E_WORKER || rc == DOCRASTER_E_OPEN) << rc;

    EXPECT_FALSE(std::filesystem::exists(tif));
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir))
        files += e.path().extension() != ".pdf";
    EXPECT_EQ(0u, files);

    limits(0, 0, 0, 0);
    EXPECT_EQ(0, raster(tif.c_str(), pdf.c_str(), 200));
}

// The worker must be a program of its own, not a fork of the (multi-threaded) host:
// a fork would inherit the locks other threads hold at that moment. While busy
// threads allocate and use stdio, and one holds the standard error stream's lock
// throughout, the conversion still succeeds; and the child, looked at while it
// waits for its document, is the worker program, without the host's environment
// or its open descriptors.
TEST_F(DocRaster, WorkerIsAFreshProgramAndIgnoresTheHostsThreads)
{
    std::string dir = TestSubDir("fresh");
    std::string pdf = ThreePagePdf(dir);
    std::string tif = dir + "out.tif";
    int heldFd = open((dir + "held.txt").c_str(), O_WRONLY | O_CREAT, 0600);  // inheritable on purpose
    ASSERT_GE(heldFd, 0);
    const std::string held = std::filesystem::canonical(dir + "held.txt");
    setenv("ORVA_HOST_ONLY", "1", 1);
    const std::string worker = std::filesystem::canonical(ORVA_STAGE_DIR "/tools/docraster-worker");
    limits(0, 0, 0, 30000);  // a hung worker fails well before the default limit

    std::atomic<bool> stop{false}, locked{false};
    std::vector<std::thread> busy;
    busy.emplace_back([&] {
        flockfile(stderr);
        locked = true;
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        funlockfile(stderr);
    });
    for (int t = 0; t < 4; t++)
        busy.emplace_back([&, t] {
            std::vector<void*> blocks(64);
            for (unsigned i = 0; !stop; i++) {
                free(blocks[i % 64]);
                blocks[i % 64] = malloc(16 + (i * 7919 + t) % 200000);
                if (i % 256 == 0)
                    if (FILE* f = fopen("/proc/self/statm", "r"))
                        fclose(f);
            }
            for (void* b : blocks)
                free(b);
        });
    while (!locked)
        std::this_thread::yield();

    // The worker, held on a document that does not arrive, is looked at for as long
    // as it takes; the child is us only between the spawn and the exec.
    int leaked = 0, foreignEnv = 0;
    std::vector<std::string> others;
    bool seen = false;
    {
        HeldPdf pending(dir);
        pending.call = std::thread([&] { raster((dir + "held.tif").c_str(), pending.path.c_str(), 200); });
        seen = testenv::Eventually([&] {
            for (int pid : ChildProcesses()) {
                const std::string proc = "/proc/" + std::to_string(pid);
                const std::string exe = Link(proc + "/exe");
                if (exe != worker) {
                    if (!exe.empty() && exe != Link("/proc/self/exe"))
                        others.push_back(exe);
                    continue;
                }
                std::ifstream envFile(proc + "/environ");
                std::string env((std::istreambuf_iterator<char>(envFile)), std::istreambuf_iterator<char>());
                std::error_code ec;
                std::vector<std::string> fds;
                for (auto& e : std::filesystem::directory_iterator(proc + "/fd", ec))
                    fds.push_back(Link(e.path()));
                if (ec || env.empty())
                    continue;
                foreignEnv += env.find("ORVA_HOST_ONLY=") != std::string::npos;
                for (auto& fd : fds)
                    leaked += fd == held;
                return true;
            }
            return false;
        }, 60000);
        pending.Release();
    }

    // and a whole conversion succeeds among the busy threads
    int rc = raster(tif.c_str(), pdf.c_str(), 200);
    stop = true;
    for (auto& t : busy)
        t.join();
    close(heldFd);
    unsetenv("ORVA_HOST_ONLY");

    EXPECT_EQ(0, rc);
    EXPECT_EQ(3, TiffPageCount(tif.c_str()));
    EXPECT_TRUE(seen) << "the child never ran the worker program";
    EXPECT_TRUE(others.empty()) << others.front();
    EXPECT_EQ(0, foreignEnv) << "the host's environment reached the worker";
    EXPECT_EQ(0, leaked) << "a descriptor of the host's reached the worker";
}

// The library finds its worker in its own folder, wherever it was loaded from; a
// library without one refuses the document instead of hanging or crashing.
TEST_F(DocRaster, WorkerIsFoundBesideTheLibrary)
{
    std::string dir = TestSubDir("beside");
    std::string pdf = ThreePagePdf(dir);
    const std::string copy = dir + "lib/";
    std::filesystem::create_directories(copy);
    std::filesystem::copy_file(kLibrary, copy + "libdocraster.so");
    void* lib = dlopen((copy + "libdocraster.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib) << dlerror();
    auto other = (RasterFn)dlsym(lib, "docraster");
    ASSERT_TRUE(other && other != raster);

    EXPECT_EQ(DOCRASTER_E_WORKER, other((dir + "a.tif").c_str(), pdf.c_str(), 200));
    EXPECT_FALSE(std::filesystem::exists(dir + "a.tif"));
    std::filesystem::copy_file(ORVA_STAGE_DIR "/tools/docraster-worker", copy + "docraster-worker");
    EXPECT_EQ(0, other((dir + "b.tif").c_str(), pdf.c_str(), 200));
    EXPECT_EQ(3, TiffPageCount((dir + "b.tif").c_str()));
    dlclose(lib);
}
