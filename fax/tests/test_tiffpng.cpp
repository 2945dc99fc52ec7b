// TIFF and PNG pages, checked with tiffinfo, tiffcp and pngcheck.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cairo.h>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "fax.h"
#include "helper_fax.h"
#include "tiffpng.h"

namespace {

using Pages = OwnedPages;
using Page = OwnedPage;

void PutU16(std::vector<uint8_t>& b, unsigned v) { b.push_back(v & 0xFF); b.push_back(v >> 8); }
void PutU32(std::vector<uint8_t>& b, uint32_t v) { for (int i = 0; i < 4; i++) b.push_back((v >> (8 * i)) & 0xFF); }

// A minimal bilevel TIFF whose header claims the given size over 16 bytes of data.
std::vector<uint8_t> ForgedTiff(uint32_t w, uint32_t h)
{
    // The header is "II", which marks little-endian byte order, followed by magic 42; the next
    // line points the first directory at offset 8, right after the 8-byte header.
    std::vector<uint8_t> b = {'I', 'I', 42, 0};
    PutU32(b, 8);
    // There are nine entries of one value each, using the TIFF standard's tag numbers. They give
    // width and length as LONG (type 4), one bit per sample, no compression and min-is-white (0)
    // as SHORT (type 3), plus the strip offset, samples per pixel, rows per strip equal to h, and
    // a 16-byte strip. The offset 8 + 2 + 9 * 12 + 4 = 122 is the header, the entry count, nine
    // 12-byte entries and the next-directory link, so the strip starts right after the directory.
    struct E { uint16_t tag, type; uint32_t value; } e[] = {
        {256, 4, w}, {257, 4, h}, {258, 3, 1}, {259, 3, 1}, {262, 3, 0},
        {273, 4, 8 + 2 + 9 * 12 + 4}, {277, 3, 1}, {278, 4, h}, {279, 4, 16},
    };
    PutU16(b, 9);
    for (auto& x : e) {
        PutU16(b, x.tag);
        PutU16(b, x.type);
        // Each entry has a count of 1 and its value stored inline in 4 bytes. A SHORT's two bytes
        // come first in little-endian order, so readers find it where they expect.
        PutU32(b, 1);
        PutU32(b, x.value);
    }
    // A next-directory offset of 0 ends the chain after this single page.
    PutU32(b, 0);
    // Only 16 zero bytes of strip data follow, far below the w * h / 8 bytes the header claims.
    b.resize(b.size() + 16, 0);
    return b;
}

// Writes a page through libtiff with a given compression (bilevel, grey or RGB).
void WriteTiffWith(const std::string& path, const PageBitmap& page, int compression, int spp, int bps)
{
    // The tags follow the arguments as given: bps 1 with spp 1 is bilevel min-is-black, bps 8 with
    // spp 1 is grey, and spp 3 is RGB.
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    // With 16 rows per strip, every page taller than 16 rows spans several strips, so the reader's
    // strip loop is exercised.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    // JPEG is lossy, which is why its test case allows a per-channel tolerance.
    if (compression == COMPRESSION_JPEG)
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    // The buffer is sized for 3 bytes a pixel plus slack, so the bilevel and grey layouts only use
    // a prefix of it.
    std::vector<uint8_t> line((size_t)page.width * 3 + 8);
    for (int y = 0; y < page.height; y++) {
        const uint32_t* row = BmpRow(&page, y);
        // The row is cleared each time because the bilevel branch only ORs bits in.
        std::fill(line.begin(), line.end(), 0);
        for (int x = 0; x < page.width; x++) {
            uint32_t p = row[x];
            if (bps == 1) {
                // Any pixel with a non-zero RGB value becomes a set bit, which means white under
                // min-is-black.
                if (p & 0xFFFFFF)
                    line[x / 8] |= (uint8_t)(0x80 >> (x % 8));  // min-is-black: 1 = white
            } else if (spp == 1) {
                // Grey takes the green byte; for grey pixels all three channels are equal.
                line[x] = (uint8_t)(p >> 8);
            } else {
                // Pixels are 0xAARRGGBB, so red, green and blue come from bits 16, 8 and 0.
                line[x * 3] = (uint8_t)(p >> 16);
                line[x * 3 + 1] = (uint8_t)(p >> 8);
                line[x * 3 + 2] = (uint8_t)p;
            }
        }
        // TIFFWriteScanline returns 1 on success; ASSERT leaves only this helper on failure.
        ASSERT_EQ(1, TIFFWriteScanline(tif, line.data(), y, 0));
    }
    TIFFClose(tif);
}

// Only the low 24 bits (RGB) are compared, each channel within tolerance, so alpha is ignored. The
// first mismatch ends the helper and reports x,y.
void ExpectSamePixels(const PageBitmap& a, const PageBitmap& b, int tolerance = 0)
{
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) {
            uint32_t p = BmpGetPixel(&a, x, y), q = BmpGetPixel(&b, x, y);
            for (int s = 0; s < 24; s += 8)
                ASSERT_NEAR((int)((p >> s) & 0xFF), (int)((q >> s) & 0xFF), tolerance) << x << "," << y;
        }
}

}  // namespace

TEST(Tiff, BilevelRoundTripWithTagsAndCheckers)
{
    // Page and Pages own their bitmaps. The plain PageBitmap array below holds struct copies that
    // share those buffers.
    Page src[2];
    MakeBwPage(&src[0].p, 1728, 2338, 5);
    MakeBwPage(&src[1].p, 1728, 1100, 6);
    src[0].p.text = strdup("first page");
    PageBitmap pages[2] = {src[0].p, src[1].p};
    std::string path = TestDir() + "bw.tif";
    // TiffWritePages returns 1 on success and TiffReadPages returns the page count.
    ASSERT_EQ(1, TiffWritePages(path.c_str(), pages, 2));

    Pages back;
    back.n = TiffReadPages(&back.p, path.c_str());
    ASSERT_EQ(2, back.n);
    for (int i = 0; i < 2; i++) {
        // colorKind 0 marks a bilevel page, which TiffWrite stores as Group 4.
        EXPECT_EQ(0, back.p[i].colorKind);
        ExpectSamePixels(pages[i], back.p[i]);
    }
    // A page's text travels as ImageDescription; a page without text reads back as null.
    EXPECT_STREQ("first page", back.p[0].text);
    EXPECT_EQ(nullptr, back.p[1].text);

    // one page only, and a later first page
    Pages one;
    // firstPage 1 with pageCount 1 stops after the first directory.
    one.n = TiffReadPages(&one.p, path.c_str(), 1, 1);
    ASSERT_EQ(1, one.n);
    EXPECT_EQ(2338, one.p[0].height);
    Pages second;
    // firstPage 2 with no count reads to the end, which here is one page.
    second.n = TiffReadPages(&second.p, path.c_str(), 2);
    ASSERT_EQ(1, second.n);
    EXPECT_EQ(1100, second.p[0].height);

    // The tags are checked with libtiff directly, not through TiffReadPages.
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(tif);
    float xres = 0, yres = 0;
    uint16_t comp = 0, fill = 0, page = 0, count = 0, unit = 0;
    uint32_t subfile = 0;
    char* software = nullptr;
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &comp);
    TIFFGetField(tif, TIFFTAG_FILLORDER, &fill);
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile);
    TIFFGetField(tif, TIFFTAG_SOFTWARE, &software);
    std::string softwareText = software ? software : "";
    // PAGENUMBER is taken from the second directory. TiffWrite numbers pages from 0, so that page
    // is 1 of 2.
    TIFFReadDirectory(tif);
    TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page, &count);
    // TiffWrite sets the resolution to width * 200 / 1728, which is exactly 200 for a 1728-pixel
    // page.
    EXPECT_EQ(200.0f, xres);
    EXPECT_EQ(200.0f, yres);
    EXPECT_EQ(COMPRESSION_CCITTFAX4, comp);
    EXPECT_EQ(FILLORDER_LSB2MSB, fill);
    EXPECT_EQ(RESUNIT_INCH, unit);
    EXPECT_EQ((uint32_t)FILETYPE_PAGE, subfile);
    EXPECT_EQ("ORVAMW 3.0.15-20", softwareText);
    EXPECT_EQ(1, page);
    EXPECT_EQ(2, count);
    TIFFClose(tif);

    int rc = 0;
    std::string out;
    // The external checkers run only where installed. "rror" matches both "Error" and "error".
    if (HaveProgram("tiffinfo")) {
        out = RunCommand("tiffinfo -D '" + path + "'", &rc);
        EXPECT_EQ(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("CCITT Group 4")) << out;
        EXPECT_NE(std::string::npos, out.find("Resolution: 200, 200 pixels/inch")) << out;
        EXPECT_EQ(std::string::npos, out.find("rror")) << out;
    }
    if (HaveProgram("tiffcp")) {
        // tiffcp must decode every strip to write an uncompressed copy, and must print nothing
        // while doing so.
        out = RunCommand("tiffcp -c none '" + path + "' '" + TestDir() + "bw-plain.tif'", &rc);
        EXPECT_EQ(0, rc) << out;
        EXPECT_EQ("", out);
    }
}

TEST(Tiff, GreyAndColourPagesRoundTrip)
{
    Page grey, colour;
    BmpInit(&grey.p, 300, 200, 0xFF808080);
    BmpInit(&colour.p, 300, 200, 0xFF204060);
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 300; x++) {
            // The value g wraps every 256 steps along the diagonal.
            int g = (x + y) & 0xFF;
            BmpSetPixel(&grey.p, x, y, 0xFF000000u | (g << 16) | (g << 8) | g);
            BmpSetPixel(&colour.p, x, y, 0xFF000000u | (x & 0xFF) << 16 | (y & 0xFF) << 8 | 0x33);
        }
    // Kind 1 is written as 8-bit grey (6G + 3B + R) / 10. With equal channels, for example 100,
    // that gives (600 + 300 + 100) / 10 = 100, so the round trip is exact.
    grey.p.colorKind = 1;
    colour.p.colorKind = 2;
    PageBitmap pages[2] = {grey.p, colour.p};
    std::string path = TestDir() + "gc.tif";
    ASSERT_EQ(1, TiffWritePages(path.c_str(), pages, 2));
    Pages back;
    back.n = TiffReadPages(&back.p, path.c_str());
    ASSERT_EQ(2, back.n);
    EXPECT_EQ(1, back.p[0].colorKind);
    EXPECT_EQ(2, back.p[1].colorKind);
    ExpectSamePixels(grey.p, back.p[0]);
    ExpectSamePixels(colour.p, back.p[1]);

    // appending keeps the pages already there
    ASSERT_EQ(1, TiffAppendPages(path.c_str(), pages, 1));
    Pages three;
    three.n = TiffReadPages(&three.p, path.c_str());
    EXPECT_EQ(3, three.n);
    int rc = 0;
    if (HaveProgram("tiffcp")) {
        std::string out = RunCommand("tiffcp -c none '" + path + "' '" + TestDir() + "gc-plain.tif'", &rc);
        EXPECT_EQ(0, rc) << out;
    }
}

// What FaxConvert writes when a scanned page had to be scaled: a black-and-white
// page followed by a grey or a colour page of the fax size.
TEST(Tiff, MixedBilevelAndGreyOrColourPagesReadBack)
{
    for (int kind : {1, 2}) {
        SCOPED_TRACE(kind);
        Page bw, other;
        MakeBwPage(&bw.p, 1728, 2338, 12);
        BmpInit(&other.p, 1728, 2338, BMP_WHITE);
        for (int y = 0; y < 2338; y++)
            for (int x = 0; x < 1728; x++) {
                // The ramp steps once every 7 columns and every 5 rows.
                uint32_t g = (uint32_t)((x / 7 + y / 5) & 0xFF);
                BmpSetPixel(&other.p, x, y, kind == 1 ? 0xFF000000u | g * 0x010101u
                                                      : 0xFF000000u | g << 16 | (255 - g) << 8 | 0x40);
            }
        other.p.colorKind = kind;
        // The order bilevel, other, bilevel covers the switch in both directions between bilevel
        // and 8- or 24-bit directories.
        PageBitmap pages[3] = {bw.p, other.p, bw.p};
        std::string path = TestDir() + "mixed.tif";
        ASSERT_EQ(1, TiffWritePages(path.c_str(), pages, 3));
        // LogText(mark) prints only the log written since this point when the read fails.
        size_t mark = LogMark();
        Pages back;
        back.n = TiffReadPages(&back.p, path.c_str());
        ASSERT_EQ(3, back.n) << LogText(mark);
        EXPECT_EQ(0, back.p[0].colorKind);
        EXPECT_EQ(kind, back.p[1].colorKind);
        EXPECT_EQ(0, back.p[2].colorKind);
        ExpectSamePixels(bw.p, back.p[0]);
        ExpectSamePixels(other.p, back.p[1]);
        ExpectSamePixels(bw.p, back.p[2]);
        // tiffinfo reads every directory; its strip data it reads memory-mapped,
        // which is where Debian 12's libtiff fails on such a file, so only the tags.
        if (HaveProgram("tiffinfo")) {
            int rc = 0;
            std::string out = RunCommand("tiffinfo '" + path + "'", &rc);
            EXPECT_EQ(0, rc) << out;
            EXPECT_EQ(std::string::npos, out.find("rror")) << out;
            // The regex collects one compression scheme per directory, in file order.
            std::regex scheme("Compression Scheme: ([A-Za-z0-9 ]+)");
            std::vector<std::string> schemes;
            for (std::sregex_iterator it(out.begin(), out.end(), scheme), end; it != end; ++it)
                schemes.push_back((*it)[1]);
            EXPECT_EQ((std::vector<std::string>{"CCITT Group 4", "AdobeDeflate", "CCITT Group 4"}), schemes) << out;
        }
    }
}

TEST(Tiff, ReadsEveryCompressionWeAccept)
{
    Page bw;
    MakeBwPage(&bw.p, 640, 300, 9);
    Page colour;
    BmpInit(&colour.p, 64, 48, 0xFF3366CC);
    // Bilevel cases expect kind 0 and pixel-exact results. RGB cases are 3 x 8 = 24 bits, which
    // reads back as kind 2; JPEG gets a tolerance of 6.
    struct Case { const char* name; int compression; int spp; int bps; const PageBitmap* page; int tolerance; int kind; } cases[] = {
        {"none", COMPRESSION_NONE, 1, 1, &bw.p, 0, 0},
        {"g3", COMPRESSION_CCITTFAX3, 1, 1, &bw.p, 0, 0},
        {"g4", COMPRESSION_CCITTFAX4, 1, 1, &bw.p, 0, 0},
        {"rle", COMPRESSION_CCITTRLE, 1, 1, &bw.p, 0, 0},
        {"lzw", COMPRESSION_LZW, 1, 1, &bw.p, 0, 0},
        {"packbits", COMPRESSION_PACKBITS, 1, 1, &bw.p, 0, 0},
        {"deflate", COMPRESSION_ADOBE_DEFLATE, 3, 8, &colour.p, 0, 2},
        {"jpeg", COMPRESSION_JPEG, 3, 8, &colour.p, 6, 2},
    };
    for (const Case& c : cases) {
        std::string path = TestDir() + "in-" + c.name + ".tif";
        // The bilevel cases are written min-is-black, so the reader's inversion of that
        // photometric is covered here.
        WriteTiffWith(path, *c.page, c.compression, c.spp, c.bps);
        Pages back;
        back.n = TiffReadPages(&back.p, path.c_str());
        ASSERT_EQ(1, back.n) << c.name;
        EXPECT_EQ(c.kind, back.p[0].colorKind) << c.name;
        ExpectSamePixels(*c.page, back.p[0], c.tolerance);
    }
}

TEST(Tiff, HostileAndMissingFilesAreRefused)
{
    Pages none;
    // A missing file fails at open with TIFF_ERR_OPEN, and the page pointer stays null.
    EXPECT_EQ(TIFF_ERR_OPEN, TiffReadPages(&none.p, (TestDir() + "no-such.tif").c_str()));
    // Each claimed size must be refused before anything is allocated, with "too large" logged; the
    // file itself carries only 16 bytes of data.
    struct Case { uint32_t w, h; } cases[] = {{100000, 100000}, {40000, 10}, {20000, 20000}};
    for (const Case& c : cases) {
        std::string path = TestDir() + "forged.tif";
        WriteBytes(path, ForgedTiff(c.w, c.h));
        size_t mark = LogMark();
        Pages pages;
        pages.n = TiffReadPages(&pages.p, path.c_str());
        // Refusal gives a negative result and no page list at all, not a partial one.
        EXPECT_LT(pages.n, 0) << c.w;
        EXPECT_EQ(nullptr, pages.p);
        EXPECT_TRUE(LogSince(mark, "too large")) << LogText(mark);
    }
    // a truncated file: the pages read so far are not returned, the result says why
    Page bw;
    MakeBwPage(&bw.p, 1728, 500, 4);
    std::string good = TestDir() + "cut.tif";
    ASSERT_EQ(1, TiffWritePages(good.c_str(), &bw.p, 1));
    auto bytes = ReadBytes(good);
    // The file is cut at 4 bytes (inside the header), at 8 (header only) and at half.
    for (size_t cut : {(size_t)4, (size_t)8, bytes.size() / 2}) {
        WriteBytes(good, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
        Pages pages;
        pages.n = TiffReadPages(&pages.p, good.c_str());
        EXPECT_LE(pages.n, 1) << cut;  // libtiff may still decode a damaged strip
    }
}

// TIFFParse fits each page to the fax size.
TEST(Tiff, ParseFitsPagesAndReportsBadData)
{
    Page bw;
    MakeBwPage(&bw.p, 1700, 2200, 8);
    std::string path = TestDir() + "parse.tif";
    ASSERT_EQ(1, TiffWritePages(path.c_str(), &bw.p, 1));
    auto bytes = ReadBytes(path);
    Pages pages;
    pages.n = TIFFParse(&pages.p, bytes.data(), bytes.size());
    ASSERT_EQ(1, pages.n);
    EXPECT_EQ(1728, pages.p[0].width);
    EXPECT_EQ(2338, pages.p[0].height);
    // The source's corner is expected at (14, 69), which is (1728 - 1700) / 2 and (2338 - 2200) /
    // 2.
    EXPECT_EQ(BmpGetPixel(&bw.p, 0, 0), BmpGetPixel(&pages.p[0], 14, 69));
    size_t mark = LogMark();
    Pages bad;
    // A TIFF header followed by junk makes TiffReadPages fail; TIFFParse turns that into 0 and the
    // "bad format" log line.
    EXPECT_EQ(0, TIFFParse(&bad.p, "II*\0garbage", 11));
    EXPECT_TRUE(LogSince(mark, "error: TIFFParse: bad format"));
}

// Runs fn in a child process; its result, and in peakKb the child's largest
// resident size.
int InChild(const std::function<int()>& fn, long* peakKb)
{
    // The child exits through _exit with only the low byte of fn's result, so gtest's exit
    // handlers do not run in it.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn() & 0xFF);
    int status = 0;
    rusage ru{};
    // wait4 returns the child's own resource usage; on Linux ru_maxrss is in kilobytes.
    wait4(pid, &status, 0, &ru);
    *peakKb = ru.ru_maxrss;
    // A child killed by a signal reports -1, which never equals the expected 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 45 bytes: a 1 x 1 picture whose next chunk, a text chunk, claims 1.6 GiB.
TEST(Png, ChunkClaimingGigabytesIsRefusedWithoutAllocatingThem)
{
    // The file starts with the 8-byte PNG signature.
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Each chunk is a big-endian length, a type and the data. The CRC is added only when the
    // claimed length matches the data, so the text chunk simply ends after its 4 bytes.
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data, uint32_t claimed) {
        for (int i = 3; i >= 0; i--)
            png.push_back((uint8_t)(claimed >> (8 * i)));
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        if (claimed == data.size()) {
            // The CRC covers the type and the data, as PNG requires.
            uint32_t crc = (uint32_t)crc32(0, body.data(), (uInt)body.size());
            for (int i = 3; i >= 0; i--)
                png.push_back((uint8_t)(crc >> (8 * i)));
        }
    };
    // The header describes a 1 x 1 image with bit depth 8 and colour type 2 (RGB).
    chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0}, 13);
    chunk("tEXt", {'S', 'o', 'f', 't'}, 0x66666666u);
    // 8 signature bytes + 25 for IHDR (4 + 4 + 13 + 4) + 12 for the cut text chunk (4 + 4 + 4) =
    // 45.
    ASSERT_EQ(45u, png.size());
    const std::string path = TestDir() + "bomb.png";
    WriteBytes(path, png);

    long peakKb = 0;
    // Running in a child makes the peak resident size belong to this one read alone. The lambda
    // yields 1 only for a -1 result with no page.
    EXPECT_EQ(1, InChild([&] {
        PageBitmap* page = nullptr;
        return PngReadImage(&page, path.c_str()) == -1 && !page;
    }, &peakKb));
    EXPECT_LT(peakKb, 200 * 1024) << "the claimed chunk was allocated";
    // PngDraw must also refuse the file, returning 0, within the same memory bound.
    EXPECT_EQ(1, InChild([&] {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
        cairo_t* dc = cairo_create(s);
        int r = PngDraw(dc, 0, 0, path.c_str());
        cairo_destroy(dc);
        cairo_surface_destroy(s);
        return r == 0;
    }, &peakKb));
    EXPECT_LT(peakKb, 200 * 1024) << "the claimed chunk was allocated";
}

TEST(Png, WriteReducesByWholeFactors)
{
    // For 1728 x 2338 within 216 x 292, k = 8 gives exactly 216 x 292. For 2400 rows, k = 8 gives
    // 300 > 292, so k = 9 gives 192 x 266. A limit of 0 means no limit. Width 30 needs k = 4 (k =
    // 3 gives 33), so 100 x 50 becomes 25 x 12.
    struct Case { int w, h, maxW, maxH, outW, outH; } cases[] = {
        {1728, 2338, 216, 292, 216, 292},
        {1728, 2400, 216, 292, 192, 266},
        {100, 50, 0, 0, 100, 50},
        {100, 50, 30, 0, 25, 12},
    };
    for (const Case& c : cases) {
        Page page;
        BmpInit(&page.p, c.w, c.h, BMP_WHITE);
        // The top half is black, so after averaging the top-left output pixel stays black and the
        // bottom-right stays white.
        for (int y = 0; y < c.h / 2; y++)
            std::fill(BmpRow(&page.p, y), BmpRow(&page.p, y) + c.w, BMP_BLACK);
        std::string path = TestDir() + "out.png";
        ASSERT_EQ(1, PngWritePages(path.c_str(), &page.p, c.maxW, c.maxH));
        PageBitmap* back = nullptr;
        ASSERT_EQ(1, PngReadImage(&back, path.c_str()));
        EXPECT_EQ(c.outW, back->width);
        EXPECT_EQ(c.outH, back->height);
        EXPECT_EQ(BMP_BLACK, BmpGetPixel(back, 0, 0));
        EXPECT_EQ(BMP_WHITE, BmpGetPixel(back, c.outW - 1, c.outH - 1));
        BmpDelete(back);
        if (HaveProgram("pngcheck")) {
            int rc = 0;
            std::string out = RunCommand("pngcheck -t '" + path + "'", &rc);
            EXPECT_EQ(0, rc) << out;
            EXPECT_NE(std::string::npos, out.find("Software:")) << out;
            EXPECT_NE(std::string::npos, out.find("ORVAMW 3.0.15-20")) << out;
            // Output is always 8-bit RGBA, whatever the page held.
            EXPECT_NE(std::string::npos, out.find("RGB+alpha")) << out;
        }
    }
    // channel order: blue stays blue
    Page blue;
    // Blue sits in the low byte of 0xAARRGGBB. Reading it back from the same place checks the BGR
    // swap on both write and read.
    BmpInit(&blue.p, 4, 4, 0xFF0000FF);
    std::string path = TestDir() + "blue.png";
    ASSERT_EQ(1, PngWritePages(path.c_str(), &blue.p, 0, 0));
    PageBitmap* back = nullptr;
    ASSERT_EQ(1, PngReadImage(&back, path.c_str()));
    EXPECT_EQ(0xFF0000FFu, BmpGetPixel(back, 2, 2));
    BmpDelete(back);
    // A path in a directory that does not exist makes the write return 0.
    EXPECT_EQ(0, PngWritePages((TestDir() + "missing/x.png").c_str(), &blue.p, 0, 0));
}

TEST(Png, ReadsEveryColourType)
{
    std::string path = TestDir() + "in.png";
    // 16-bit RGB: cut to 8 bits
    std::vector<uint8_t> rgb16 = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    WritePngFile(path, 1, 1, PNG_COLOR_TYPE_RGB, 16, rgb16);
    PageBitmap* page = nullptr;
    ASSERT_EQ(1, PngReadImage(&page, path.c_str()));
    // Stripping 16-bit samples keeps each sample's high byte: 0x12, 0x56 and 0x9A.
    EXPECT_EQ(0xFF12569Au, BmpGetPixel(page, 0, 0));
    EXPECT_EQ(0, page->colorKind);
    BmpDelete(page);

    // palette without and with transparency
    std::vector<uint8_t> pal = {255, 0, 0, 0, 255, 0};
    // 0x40 is the bit pairs 01 00 00 00, so pixel 0 uses entry 1 (green) and pixel 1 uses entry 0
    // (red).
    std::vector<uint8_t> idx = {0x40};  // 2-bit indices 1, 0, 0, 0
    WritePngFile(path, 2, 1, PNG_COLOR_TYPE_PALETTE, 2, idx, &pal);
    ASSERT_EQ(1, PngReadImage(&page, path.c_str()));
    EXPECT_EQ(0xFF00FF00u, BmpGetPixel(page, 0, 0));
    EXPECT_EQ(0xFFFF0000u, BmpGetPixel(page, 1, 0));
    BmpDelete(page);
    // The transparency table gives entry 0 alpha 0 and entry 1 alpha 128, so green comes out at
    // 0x80 and red at fully transparent.
    std::vector<uint8_t> trns = {0, 128};
    WritePngFile(path, 2, 1, PNG_COLOR_TYPE_PALETTE, 2, idx, &pal, &trns);
    ASSERT_EQ(1, PngReadImage(&page, path.c_str()));
    EXPECT_EQ(0x8000FF00u, BmpGetPixel(page, 0, 0));
    EXPECT_EQ(0x00FF0000u, BmpGetPixel(page, 1, 0));
    BmpDelete(page);

    // 8-bit grey 10 x 10, and grey with alpha
    std::vector<uint8_t> grey(100, 0x55);
    WritePngFile(path, 10, 10, PNG_COLOR_TYPE_GRAY, 8, grey);
    ASSERT_EQ(1, PngReadImage(&page, path.c_str()));
    EXPECT_EQ(10, page->width);
    EXPECT_EQ(10, page->height);
    EXPECT_EQ(0xFF555555u, BmpGetPixel(page, 9, 9));
    BmpDelete(page);
    std::vector<uint8_t> ga = {0x20, 0x40};
    WritePngFile(path, 1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, ga);
    ASSERT_EQ(1, PngReadImage(&page, path.c_str()));
    // Grey 0x20 is copied to all three channels, and 0x40 becomes alpha.
    EXPECT_EQ(0x40202020u, BmpGetPixel(page, 0, 0));
    BmpDelete(page);

    // not a PNG, a truncated one, and one that claims a huge size
    WriteBytes(path, {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0});
    // A GIF signature fails png_sig_cmp, so nothing is allocated and the page stays null.
    EXPECT_EQ(-1, PngReadImage(&page, path.c_str()));
    EXPECT_EQ(nullptr, page);
    WritePngFile(path, 10, 10, PNG_COLOR_TYPE_GRAY, 8, grey);
    auto bytes = ReadBytes(path);
    // Cutting to 40 bytes stops the file inside the image data.
    WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40));
    EXPECT_EQ(-1, PngReadImage(&page, path.c_str()));
    // Bytes 16 to 19 hold the IHDR width (after 8 signature bytes, 4 length bytes and 4 type
    // bytes), big-endian 0x000186A0 = 100000. The CRC no longer matches either, and either problem
    // must end the read.
    bytes[16] = 0x00; bytes[17] = 0x01; bytes[18] = 0x86; bytes[19] = 0xA0;  // width 100000
    WriteBytes(path, bytes);
    EXPECT_EQ(-1, PngReadImage(&page, path.c_str()));
    EXPECT_EQ(-1, PngReadImage(&page, (TestDir() + "none.png").c_str()));
}

namespace {

// A bilevel page and its 32-bit twin with the same picture.
void BilevelTwin(const PageBitmap& wide, Page* bits)
{
    // The twin starts all white, and only pixels exactly equal to BMP_BLACK are set.
    ASSERT_EQ(1, BmpInitBilevel(&bits->p, wide.width, wide.height, BMP_WHITE));
    for (int y = 0; y < wide.height; y++)
        for (int x = 0; x < wide.width; x++)
            if (BmpGetPixel(&wide, x, y) == BMP_BLACK)
                BmpSetPixel(&bits->p, x, y, BMP_BLACK);
    bits->p.colorKind = wide.colorKind;
}

// Writes a 1-bit page through libtiff: min-is-white, the given fill order,
// orientation and rows per strip; the bits beyond the width set to 1.
void WriteBilevelTiff(const std::string& path, const PageBitmap& page, int fillOrder, int orientation, int rowsPerStrip)
{
    // The page is stored min-is-white with PackBits, so every setting here differs from what
    // TiffWrite produces.
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, fillOrder);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    // Each row takes (width + 7) / 8 bytes; 1727 pixels need 216.
    std::vector<uint8_t> line((size_t)(page.width + 7) / 8);
    for (int y = 0; y < page.height; y++) {
        std::fill(line.begin(), line.end(), 0);
        // The last byte starts at 0xFF so the padding bits beyond the width are 1. The loop then
        // sets or clears each in-width bit explicitly.
        line.back() = 0xFF;
        for (int x = 0; x < page.width; x++)
            if (BmpGetPixel(&page, x, y) == BMP_BLACK)
                line[x / 8] |= (uint8_t)(0x80 >> (x % 8));
            else
                line[x / 8] &= (uint8_t)~(0x80 >> (x % 8));
        ASSERT_EQ(1, TIFFWriteScanline(tif, line.data(), y, 0));
    }
    TIFFClose(tif);
}

}  // namespace

// Black-and-white pages stored top-down are read one bit a pixel, whatever their
// fill order, strips and width; other orientations go through libtiff's RGBA image.
TEST(Tiff, BilevelPagesAreReadOneBitAPixel)
{
    Page src;
    MakeBwPage(&src.p, 1727, 90, 5);
    // 90 rows in strips of 7 leave a 6-row last strip. LSB-first fill order is also read one bit a
    // pixel, while bottom-left orientation must take the RGBA path.
    struct Case { int fillOrder, orientation, rowsPerStrip; bool bilevel; } cases[] = {
        {FILLORDER_MSB2LSB, ORIENTATION_TOPLEFT, 7, true},
        {FILLORDER_LSB2MSB, ORIENTATION_TOPLEFT, 90, true},
        {FILLORDER_MSB2LSB, ORIENTATION_BOTLEFT, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation * 100 + c.rowsPerStrip);
        std::string path = TestDir() + "bilevel-in.tif";
        WriteBilevelTiff(path, src.p, c.fillOrder, c.orientation, c.rowsPerStrip);
        Pages back;
        back.n = TiffReadPages(&back.p, path.c_str());
        ASSERT_EQ(1, back.n);
        EXPECT_EQ(c.bilevel, BmpIsBilevel(&back.p[0]) == 1);
        EXPECT_EQ(0, back.p[0].colorKind);
        ASSERT_EQ(1727, back.p[0].width);
        for (int y = 0; y < 90; y++) {
            // The file's first stored row is the picture's bottom row, so output row y comes from
            // source row 89 - y.
            const int from = c.orientation == ORIENTATION_BOTLEFT ? 89 - y : y;  // the picture stands upright
            for (int x = 0; x < 1727; x++)
                ASSERT_EQ(BmpGetPixel(&src.p, x, from), BmpGetPixel(&back.p[0], x, y)) << x << "," << y;
        }
        if (c.bilevel) {  // the file's bits beyond the width do not come along
            // 1727 = 215 * 8 + 7, so bit 0 of byte 215 is the padding bit that the file set to 1;
            // it must read back as 0.
            EXPECT_EQ(0, BmpBitRow(&back.p[0], 0)[215] & 1);
        }
    }
}

// Written files hold the same picture whether a page is held one bit a pixel or in
// 32 bits (the TIFF file is the same to the byte).
TEST(Tiff, BilevelPagesWriteTheSameFiles)
{
    Page wide;
    MakeBwPage(&wide.p, 1723, 2338, 11);
    Page bits;
    BilevelTwin(wide.p, &bits);
    // Each kind, including grey and colour written from a bilevel page, must give identical TIFF
    // bytes.
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        wide.p.colorKind = bits.p.colorKind = kind;
        const std::string a = TestDir() + "wide.tif", b = TestDir() + "bits.tif";
        ASSERT_EQ(1, TiffWritePages(a.c_str(), &wide.p, 1));
        ASSERT_EQ(1, TiffWritePages(b.c_str(), &bits.p, 1));
        EXPECT_TRUE(ReadBytes(a) == ReadBytes(b));
    }
    // whole, reduced by byte-wide blocks (8) and by blocks across bytes (3, 9)
    for (int maxWidth : {0, 216, 575, 191}) {
        SCOPED_TRACE(maxWidth);
        const std::string a = TestDir() + "wide.png", b = TestDir() + "bits.png";
        ASSERT_EQ(1, PngWritePages(a.c_str(), &wide.p, maxWidth, 0));
        ASSERT_EQ(1, PngWritePages(b.c_str(), &bits.p, maxWidth, 0));
        // the same pixels (packed another way)
        Page fromWide, fromBits;
        PageBitmap* x = nullptr;
        ASSERT_EQ(1, PngReadImage(&x, a.c_str()));
        // The bitmap struct is copied into a Page and only its outer allocation is freed; the
        // pixel buffer now belongs to fromWide.p.
        fromWide.p = *x;
        free(x);
        ASSERT_EQ(1, PngReadImage(&x, b.c_str()));
        fromBits.p = *x;
        free(x);
        ExpectSamePixels(fromWide.p, fromBits.p);
        // ExpectSamePixels ignores alpha, so alpha is compared here separately.
        EXPECT_EQ(BmpGetPixel(&fromWide.p, 3, 3) >> 24, BmpGetPixel(&fromBits.p, 3, 3) >> 24);
        if (HaveProgram("pngcheck")) {
            int rc = 0;
            std::string out = RunCommand("pngcheck '" + b + "'", &rc);
            EXPECT_EQ(0, rc) << out;
        }
    }
    EXPECT_TRUE(BmpIsBilevel(&bits.p));  // writing never widened it

    // Group 4 pages are coded from the bits exactly as libtiff codes 32-bit rows:
    // dense noise (every mode), a page one pixel wide, black rows longer than the
    // largest make-up code, and edges that move by one to four pixels a row.
    struct Shape { int w, h; unsigned seed; } shapes[] = {{1, 9, 1}, {7, 30, 2}, {3000, 40, 3}, {640, 200, 4}};
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(sh.w);
        Page w2, b2;
        BmpInit(&w2.p, sh.w, sh.h, BMP_WHITE);
        // A fixed seed per shape makes the noise, and so both files, reproducible.
        srand(sh.seed);
        for (int y = 0; y < sh.h; y++) {
            // edge is y * (1 + y % 4) % w; for w = 640 and y = 5 that gives 10. Rows with y % 7 ==
            // 3 are fully black, and the lower half adds noise on about a third of its pixels.
            const int edge = (y * (1 + y % 4)) % sh.w, band = y % 7 == 3;
            for (int x = 0; x < sh.w; x++)
                if (band || (x < edge && x > edge / 3) || (y > sh.h / 2 && rand() % 3 == 0))
                    BmpSetPixel(&w2.p, x, y, BMP_BLACK);
        }
        BilevelTwin(w2.p, &b2);
        const std::string a = TestDir() + "wide.tif", b = TestDir() + "bits.tif";
        ASSERT_EQ(1, TiffWritePages(a.c_str(), &w2.p, 1));
        ASSERT_EQ(1, TiffWritePages(b.c_str(), &b2.p, 1));
        // The Group 4 data coded from the bits must match libtiff's coding of 32-bit rows byte for
        // byte.
        EXPECT_TRUE(ReadBytes(a) == ReadBytes(b));
    }
}
