// Fax imaging figures: MH encode and decode of 100 A4 pages against libtiff's
// one-dimensional Group 3 codec on the same pages, and TIFF-to-SFF-and-PDF
// conversion pages per second against libtiff's tiffcp and tiff2pdf.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tiffio.h>
#include <unistd.h>

#include "fax.h"
#include "sff.h"
#include "tiffpng.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A page that looks like typed text: lines of letters drawn from a few stroke
// shapes (stems, bowls, bars), words and gaps of varying length.
void TextPage(PageBitmap* page, unsigned seed)
{
    BmpInit(page, 1728, 2292, BMP_WHITE);
    std::mt19937 rng(seed);
    auto box = [&](int x0, int y0, int w, int h) {
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++)
                BmpSetPixel(page, x, y, BMP_BLACK);
    };
    for (int line = 0; line < 55; line++) {
        int top = 160 + line * 36;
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
}

void Bilevel(const PageBitmap& page, std::vector<uint8_t>& line, int y)
{
    std::fill(line.begin(), line.end(), 0);
    const uint32_t* row = BmpRow(&page, y);
    for (int x = 0; x < page.width; x++)
        if ((row[x] & 0xFFFFFF) == 0)
            line[x / 8] |= (uint8_t)(0x80 >> (x % 8));
}

double RunTool(const std::string& command)
{
    auto t = Clock::now();
    int rc = system((command + " >/dev/null 2>&1").c_str());
    double s = Seconds(t);
    return rc == 0 ? s : -1;
}

}  // namespace

int main()
{
    const int kPages = 100;
    char tmpl[] = "/tmp/benchfaxXXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 0;
    }
    const std::string dir = std::string(tmpl) + "/";
    setenv("TMPDIR", dir.c_str(), 0);
    setenv("ORVA_APPDATA", dir.c_str(), 0);

    printf("preparing %d A4 pages (1728 x 2292)...\n", kPages);
    std::vector<PageBitmap> pages(kPages);
    for (int i = 0; i < kPages; i++)
        TextPage(&pages[i], (unsigned)i + 1);

    // --- MH encode / decode ---
    auto t = Clock::now();
    size_t sffLength = 0;
    uint8_t* sff = SffEncode(pages.data(), kPages, &sffLength);
    double ourEncode = Seconds(t);
    t = Clock::now();
    PageBitmap* decoded = nullptr;
    int n = SffDecodePages(&decoded, sff, sffLength);
    double ourDecode = Seconds(t);
    BmpFreePages(decoded, n);

    const std::string g3 = dir + "g3.tif";
    std::vector<uint8_t> line(216);
    t = Clock::now();
    TIFF* tif = TIFFOpen(g3.c_str(), "w");
    for (int i = 0; i < kPages; i++) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2292);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);  // one-dimensional, as MH
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2292);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        for (int y = 0; y < 2292; y++) {
            Bilevel(pages[i], line, y);
            TIFFWriteScanline(tif, line.data(), y, 0);
        }
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    double tiffEncode = Seconds(t);
    t = Clock::now();
    tif = TIFFOpen(g3.c_str(), "r");
    int read = 0;
    do {
        for (int y = 0; y < 2292; y++)
            TIFFReadScanline(tif, line.data(), y, 0);
        read++;
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    double tiffDecode = Seconds(t);

    printf("\nMH coding, %d pages (%zu bytes of SFF):\n", kPages, sffLength);
    printf("  encode: ours %.3f s, libtiff G3 %.3f s, ratio ours/libtiff %.2f\n", ourEncode, tiffEncode,
           ourEncode / tiffEncode);
    printf("  decode: ours %.3f s, libtiff G3 %.3f s (%d pages), ratio ours/libtiff %.2f\n", ourDecode, tiffDecode,
           read, ourDecode / tiffDecode);
    free(sff);

    // --- conversion throughput ---
    const int kConvertPages = 20;
    const std::string in = dir + "in.tif";
    TiffWritePages(in.c_str(), pages.data(), kConvertPages);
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
    t = Clock::now();
    int count = 0;
    int result = FaxConvert(data.data(), (long long)data.size(), (dir + "out").c_str(), FAXCONV_SFF | FAXCONV_PDF, &count);
    double ours = Seconds(t);
    double tiffcp = RunTool("tiffcp -c g3 '" + in + "' '" + dir + "tool.tif'");
    double tiff2pdf = RunTool("tiff2pdf -o '" + dir + "tool.pdf' '" + in + "'");
    printf("\nTIFF to SFF and PDF, %d pages (result flags %d):\n", count, result);
    printf("  ours (FaxConvert, both outputs): %.1f pages/s\n", count / ours);
    if (tiffcp > 0 && tiff2pdf > 0) {
        double tools = tiffcp + tiff2pdf;
        printf("  libtiff tools (tiffcp -c g3 + tiff2pdf): %.1f pages/s\n", kConvertPages / tools);
        printf("  ratio ours/tools (pages per second): %.2f\n", (count / ours) / (kConvertPages / tools));
    } else {
        printf("  libtiff tools not available (install libtiff-tools)\n");
    }

    for (auto& p : pages)
        BmpFree(&p);
    std::string cleanup = "rm -rf '" + std::string(tmpl) + "'";
    if (system(cleanup.c_str()) != 0)
        printf("could not remove %s\n", tmpl);
    return 0;
}
