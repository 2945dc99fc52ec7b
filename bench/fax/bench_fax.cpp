// Fax imaging figures, ours next to a peer's from the same run:
// - MH (T.4 one-dimensional) coding of 100 A4 text pages against libtiff's own MH
//   codec (Compression 2, byte-aligned rows like SFF's). Both code the same 1-bit
//   rows (ours as black-and-white pages; our encoder codes the pages of a long
//   document on up to four threads). Both decode into pages: ours into new pages,
//   libtiff's into a new 1-bit buffer per page; libtiff into one reused line buffer
//   is shown beside it.
// - A one-page fax mail queued for sending: the processor time the fax side spends
//   on it (the attached TIFF page converted to the .pdf, .tif and .png copies the
//   queue keeps), beside the goal of 10 ms.
// - TIFF to SFF and PDF conversion pages per second against tiffcp and tiff2pdf.
// - docraster (the PDF-to-TIFF library) against pdftoppm -mono at 204 x 196 dpi on
//   the same 20-page PDF of text and grey pictures: wall-clock and processor time.
// Each timed step runs three times; the figures are the medians. "bench_fax docraster
// N" measures only docraster against pdftoppm, in N alternating rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <tiffio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "docraster.h"
#include "fax.h"
#include "sff.h"
#include "tiffpng.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kRounds = 3;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Median time of kRounds runs of fn; setup runs before each, outside the clock.
double Median(const std::function<void()>& fn, const std::function<void()>& after = nullptr)
{
    std::vector<double> t;
    for (int r = 0; r < kRounds; r++) {
        auto start = Clock::now();
        fn();
        t.push_back(Seconds(start));
        if (after)
            after();
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A page that looks like typed text: lines of letters drawn from a few stroke
// shapes (stems, bowls, bars), words and gaps of varying length.
void TextPage(PageBitmap* page, unsigned seed, int height = 2292)
{
    BmpInit(page, 1728, height, BMP_WHITE);
    const int top0 = 160;
    std::mt19937 rng(seed);
    auto box = [&](int x0, int y0, int w, int h) {
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++)
                BmpSetPixel(page, x, y, BMP_BLACK);
    };
    for (int line = 0; line < 55 && top0 + line * 36 + 22 < page->height; line++) {
        int top = top0 + line * 36;
        int x = 140;
        while (x < 1560) {
            int word = 2 + (int)(rng() % 9);
            for (int c = 0; c < word && x < 1580; c++, x += 17) {
                switch (rng() % 5) {
                case 0: box(x + 5, top, 3, 22); break;                                   // l
                case 1: box(x + 1, top + 8, 3, 14); box(x + 10, top + 8, 3, 14);
                        box(x + 1, top + 8, 12, 3); break;                                 // n
                case 2: box(x + 1, top + 8, 12, 3); box(x + 1, top + 19, 12, 3);
                        box(x + 1, top + 8, 3, 14); box(x + 10, top + 8, 3, 14); break;   // o
                case 3: box(x + 1, top, 3, 22); box(x + 1, top + 19, 12, 3); break;        // L
                default: box(x + 1, top + 8, 12, 3); box(x + 6, top + 8, 3, 14); break;   // T
                }
            }
            x += 17;
        }
    }
    // as a page from a fax or a scanner arrives: black and white, one bit a pixel
    BmpToBilevel(page);
}

// The page as libtiff's input: 1 bit per pixel, 1 = black, rows from the top.
std::vector<uint8_t> Bilevel(const PageBitmap& page)
{
    const size_t rowBytes = (size_t)(page.width + 7) / 8;
    std::vector<uint8_t> bits(rowBytes * page.height, 0);
    for (int y = 0; y < page.height; y++) {
        uint8_t* out = &bits[rowBytes * y];
        for (int x = 0; x < page.width; x++)
            if ((BmpGetPixel(&page, x, y) & 0xFFFFFF) == 0)
                out[x / 8] |= (uint8_t)(0x80 >> (x % 8));
    }
    return bits;
}

// Processor time (user and system) of all waited-for children so far.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double ChildCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double RunTool(const std::string& command)
{
    auto t = Clock::now();
    int rc = system((command + " >/dev/null 2>&1").c_str());
    double s = Seconds(t);
    return rc == 0 ? s : -1;
}

double ToolMedian(const std::string& command)
{
    std::vector<double> t;
    for (int r = 0; r < kRounds; r++) {
        double s = RunTool(command);
        if (s < 0)
            return -1;
        t.push_back(s);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A 20-page A4 document as an office program would print it: lines of text in
// a few sizes, a ruled table and a grey picture (a photo-like gradient) per page.
void MakeTextPdf(const std::string& path, int pages)
{
    cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 595.3, 841.9);
    cairo_t* cr = cairo_create(s);
    std::mt19937 rng(7);
    const char* words[] = {"Rechnung", "Lieferung", "Betrag", "invoice", "fax", "Seite", "Datum", "Kunde",
                           "Nummer", "the", "and", "of", "total", "Summe", "Bestellung", "Artikel"};
    for (int p = 0; p < pages; p++) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 16);
        cairo_move_to(cr, 60, 70);
        cairo_show_text(cr, ("Seite " + std::to_string(p + 1) + " - Rechnung 2026/" + std::to_string(1000 + p)).c_str());
        cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 10);
        for (int line = 0; line < 40; line++) {
            std::string text;
            for (int w = 0; w < 12; w++)
                text += std::string(words[rng() % 16]) + " ";
            cairo_move_to(cr, 60, 100 + line * 13);
            cairo_show_text(cr, text.c_str());
        }
        cairo_set_line_width(cr, 0.8);
        for (int r = 0; r <= 8; r++) {
            cairo_move_to(cr, 60, 640 + r * 16);
            cairo_line_to(cr, 330, 640 + r * 16);
        }
        for (int c = 0; c <= 3; c++) {
            cairo_move_to(cr, 60 + c * 90, 640);
            cairo_line_to(cr, 60 + c * 90, 768);
        }
        cairo_stroke(cr);
        cairo_pattern_t* g = cairo_pattern_create_radial(450, 700, 5, 450, 700, 90);
        cairo_pattern_add_color_stop_rgb(g, 0, 0.95, 0.95, 0.95);
        cairo_pattern_add_color_stop_rgb(g, 1, 0.15, 0.15, 0.15);
        cairo_set_source(cr, g);
        cairo_rectangle(cr, 360, 610, 180, 180);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}

void Ratio(const char* what, double ours, double peer, const char* peerName)
{
    printf("  %-8s ours %.3f s, %s %.3f s, ratio ours/%s %.2f\n", what, ours, peerName, peer, peerName, ours / peer);
}

// MH coding against libtiff, conversion against libtiff's tools, and the queued
// fax mail.
void RunCodingFigures(const std::string& dir, const int kPages)
{
    printf("preparing %d A4 text pages (1728 x 2292)...\n", kPages);
    std::vector<PageBitmap> pages(kPages);
    std::vector<std::vector<uint8_t>> bits(kPages);
    for (int i = 0; i < kPages; i++) {
        TextPage(&pages[i], (unsigned)i + 1);
        bits[i] = Bilevel(pages[i]);
    }

    // --- MH encode ---
    size_t sffLength = 0;
    uint8_t* sff = nullptr;
    double ourEncode = Median([&] {
        free(sff);
        sff = SffEncode(pages.data(), kPages, &sffLength);
    });
    const std::string mh = dir + "mh.tif";
    double tiffEncode = Median([&] {
        TIFF* tif = TIFFOpen(mh.c_str(), "w");
        for (int i = 0; i < kPages; i++) {
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2292);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2292);
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFWriteEncodedStrip(tif, 0, bits[i].data(), (tmsize_t)bits[i].size());
            TIFFWriteDirectory(tif);
        }
        TIFFClose(tif);
    });

    // --- MH decode ---
    int decodedPages = 0;
    PageBitmap* decoded = nullptr;
    double ourDecode = Median([&] { decodedPages = SffDecodePages(&decoded, sff, sffLength); },
                              [&] { BmpFreePages(decoded, decodedPages); });
    int tiffPages = 0;
    std::vector<uint8_t*> tiffOut;
    double tiffDecode = Median(
        [&] {
            TIFF* tif = TIFFOpen(mh.c_str(), "r");
            tiffPages = 0;
            do {
                tmsize_t size = TIFFStripSize(tif);
                uint8_t* page = (uint8_t*)malloc((size_t)size);
                TIFFReadEncodedStrip(tif, 0, page, size);
                tiffOut.push_back(page);
                tiffPages++;
            } while (TIFFReadDirectory(tif));
            TIFFClose(tif);
        },
        [&] {
            for (uint8_t* p : tiffOut)
                free(p);
            tiffOut.clear();
        });

    std::vector<uint8_t> line(216);
    double tiffLines = Median([&] {
        TIFF* tif = TIFFOpen(mh.c_str(), "r");
        do {
            for (uint32_t y = 0; y < 2292; y++)
                TIFFReadScanline(tif, line.data(), y, 0);
        } while (TIFFReadDirectory(tif));
        TIFFClose(tif);
    });

    printf("\nMH coding, %d text pages (%zu bytes of SFF), medians of %d runs:\n", kPages, sffLength, kRounds);
    Ratio("encode:", ourEncode, tiffEncode, "libtiff");
    printf("  (%d and %d pages decoded)\n", decodedPages, tiffPages);
    Ratio("decode:", ourDecode, tiffDecode, "libtiff");
    printf("  (libtiff decoding into one reused line buffer instead: %.3f s, ratio %.2f)\n", tiffLines,
           ourDecode / tiffLines);
    free(sff);

    // --- conversion throughput ---
    const int kConvertPages = 20;
    const std::string in = dir + "in.tif";
    TiffWritePages(in.c_str(), pages.data(), kConvertPages);
    for (auto& p : pages)
        BmpFree(&p);
    FILE* f = fopen(in.c_str(), "rb");
    std::vector<uint8_t> data;
    if (f) {
        fseek(f, 0, SEEK_END);
        data.resize((size_t)ftell(f));
        fseek(f, 0, SEEK_SET);
        if (fread(data.data(), 1, data.size(), f) != data.size())
            data.clear();
        fclose(f);
    }
    int count = 0, result = 0;
    double ours = Median([&] {
        result = FaxConvert(data.data(), (long long)data.size(), (dir + "out").c_str(), FAXCONV_SFF | FAXCONV_PDF, &count);
    });
    double tiffcp = ToolMedian("tiffcp -c g3 '" + in + "' '" + dir + "tool.tif'");
    double tiff2pdf = ToolMedian("tiff2pdf -o '" + dir + "tool.pdf' '" + in + "'");
    printf("\nTIFF to SFF and PDF, %d pages (result flags %d):\n", count, result);
    if (tiffcp > 0 && tiff2pdf > 0)
        Ratio("convert:", ours, tiffcp + tiff2pdf, "tools");
    else
        printf("  ours %.3f s; libtiff tools not available (install libtiff-tools)\n", ours);

    // --- a one-page fax mail queued for sending ---
    // The attachment as a fax program sends it: one 1728 x 2200 text page, Group 4.
    {
        PageBitmap page;
        TextPage(&page, 77, 2200);
        const std::string one = dir + "mail.tif";
        TiffWritePages(one.c_str(), &page, 1);
        BmpFree(&page);
        std::vector<uint8_t> mail;
        if (FILE* m = fopen(one.c_str(), "rb")) {
            fseek(m, 0, SEEK_END);
            mail.resize((size_t)ftell(m));
            fseek(m, 0, SEEK_SET);
            if (fread(mail.data(), 1, mail.size(), m) != mail.size())
                mail.clear();
            fclose(m);
        }
        const int kMails = 50;
        std::vector<double> cpu, wall;
        int flags = 0;
        for (int r = 0; r < kRounds; r++) {
            double c0 = CpuSeconds();
            auto t0 = Clock::now();
            for (int i = 0; i < kMails; i++)
                flags = FaxConvert(mail.data(), (long long)mail.size(), (dir + "queued.pdf").c_str(),
                                   FAXCONV_PDF | FAXCONV_TIFF | FAXCONV_PNG, &count);
            wall.push_back(Seconds(t0) / kMails);
            cpu.push_back((CpuSeconds() - c0) / kMails);
        }
        std::sort(cpu.begin(), cpu.end());
        std::sort(wall.begin(), wall.end());
        printf("\nOne-page fax mail queued (TIFF attachment of %zu bytes to .pdf, .tif and .png; result flags %d):\n",
               mail.size(), flags);
        printf("  queue:   ours %.2f ms of CPU per mail (%.2f ms wall), goal 10 ms, ratio ours/goal %.2f\n",
               cpu[cpu.size() / 2] * 1e3, wall[wall.size() / 2] * 1e3, cpu[cpu.size() / 2] * 1e3 / 10);
    }

}

void Spread(const char* what, std::vector<double> ours, std::vector<double> peer, std::vector<double> ratio)
{
    auto mid = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double o = mid(ours), p = mid(peer), r = mid(ratio);
    printf("  %-6s ours %.3f s [%.3f-%.3f], pdftoppm %.3f s [%.3f-%.3f], ratio %.2f [%.2f-%.2f]\n", what, o,
           ours.front(), ours.back(), p, peer.front(), peer.back(), r, ratio.front(), ratio.back());
}

}  // namespace

int main(int argc, char** argv)
{
    // "bench_fax docraster [rounds [copy.pdf]]": only docraster against pdftoppm, more
    // rounds; the document is copied out for a look with other tools when asked
    const bool onlyRaster = argc > 1 && strcmp(argv[1], "docraster") == 0;
    const int rounds = onlyRaster && argc > 2 ? atoi(argv[2]) : kRounds;
    const int kPages = 100;
    char tmpl[] = "/tmp/benchfaxXXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 0;
    }
    const std::string dir = std::string(tmpl) + "/";
    setenv("TMPDIR", dir.c_str(), 0);
    setenv("ORVA_APPDATA", dir.c_str(), 0);

    if (!onlyRaster)
        RunCodingFigures(dir, kPages);

    // --- docraster against pdftoppm ---
    const std::string pdf = dir + "doc.pdf";
    MakeTextPdf(pdf, 20);
    if (onlyRaster && argc > 3 && RunTool("cp '" + pdf + "' '" + argv[3] + "'") < 0)
        printf("could not copy the document to %s\n", argv[3]);
    // Both run as child processes (our worker, the tool under a shell), in turns
    // whose order alternates, so a load that comes and goes hits both alike. Each
    // round gives wall-clock and processor time (user and system, all threads) of
    // both; the ratios are taken within a round.
    const int rasterRounds = onlyRaster ? std::max(3, rounds) : kRounds;
    std::vector<double> oursWall, oursCpu, peerWall, peerCpu, wallRatio, cpuRatio;
    int rc = 0;
    bool peer = true;
    const std::string tool = "pdftoppm -mono -rx 204 -ry 196 '" + pdf + "' '" + dir + "ppm'";
    for (int r = 0; r < rasterRounds && peer; r++) {
        for (int turn = 0; turn < 2; turn++) {
            const bool oursNow = (turn == 0) == (r % 2 == 0);
            double c0 = ChildCpuSeconds();
            auto t0 = Clock::now();
            if (oursNow)
                rc = docraster((dir + "doc.tif").c_str(), pdf.c_str(), 200);
            else
                peer = RunTool(tool) >= 0;
            double wall = Seconds(t0), cpu = ChildCpuSeconds() - c0;
            (oursNow ? oursWall : peerWall).push_back(wall);
            (oursNow ? oursCpu : peerCpu).push_back(cpu);
        }
        wallRatio.push_back(oursWall.back() / peerWall.back());
        cpuRatio.push_back(oursCpu.back() / peerCpu.back());
    }
    printf("\nPDF to fax pages, 20 pages (docraster result %d, %d pages), %d rounds, median [min-max]:\n", rc,
           TiffPageCount((dir + "doc.tif").c_str()), rasterRounds);
    if (peer) {
        Spread("wall:", oursWall, peerWall, wallRatio);
        Spread("cpu:", oursCpu, peerCpu, cpuRatio);
        printf("  goal: ratio at most 1.50 in wall and cpu\n");
    } else
        printf("  pdftoppm not available (install poppler-utils)\n");

    std::string cleanup = "rm -rf '" + std::string(tmpl) + "'";
    if (system(cleanup.c_str()) != 0)
        printf("could not remove %s\n", tmpl);
    return 0;
}
