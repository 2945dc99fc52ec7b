// SFF documents and MH line coding, checked against libtiff's CCITT codec and the
// sfftobmp converter.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "helper_fax.h"
#include "sff.h"

namespace {

using Pages = OwnedPages;
using Page = OwnedPage;

// Little-endian readers for the SFF fields. The top byte is cast to uint32_t before the shift by
// 24, so a byte of 0x80 or more does not overflow a signed int.
unsigned U16(const uint8_t* b) { return b[0] | (b[1] << 8); }
uint32_t U32(const uint8_t* b) { return b[0] | (b[1] << 8) | (b[2] << 16) | ((uint32_t)b[3] << 24); }

// Bits in line order into LSB-first bytes.
std::vector<uint8_t> PackBits(const std::string& bits)
{
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1')
            out[i / 8] |= (uint8_t)(1 << (i % 8));
    return out;
}

// A hand-made document: header, one page header with the given fields, records.
std::vector<uint8_t> MakeSff(int vres, int lineLength, const std::vector<uint8_t>& records)
{
    std::vector<uint8_t> d(20, 0);
    memcpy(d.data(), "Sfff", 4);
    d[4] = 1;
    d[10] = 20;
    uint8_t ph[18] = {254, 16, (uint8_t)vres, 0, 0, 0, (uint8_t)lineLength, (uint8_t)(lineLength >> 8)};
    d.insert(d.end(), ph, ph + 18);
    d.insert(d.end(), records.begin(), records.end());
    uint8_t end[18] = {254, 0, 1, 0, 0, 0, 0xC0, 0x06};
    d.insert(d.end(), end, end + 18);
    return d;
}

// A record byte of 216 + n stands for n white lines, up to 253 for 37. For example, 40 lines give
// 253 then 219, the same bytes RowRecords expects from the encoder.
std::vector<uint8_t> WhiteLines(int n)
{
    std::vector<uint8_t> r;
    for (; n >= 37; n -= 37)
        r.push_back(253);
    if (n)
        r.push_back((uint8_t)(216 + n));
    return r;
}

// Rows of 1728 pixels, 1 byte per pixel (1 = black), read from a bilevel TIFF.
std::vector<std::vector<uint8_t>> ReadBilevelTiff(const std::string& path, int page, uint32_t* width, uint32_t* height)
{
    std::vector<std::vector<uint8_t>> rows;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return rows;
    for (int i = 0; i < page; i++)
        TIFFReadDirectory(tif);
    uint16_t photometric = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    std::vector<uint8_t> line(TIFFScanlineSize(tif));
    for (uint32_t y = 0; y < *height; y++) {
        TIFFReadScanline(tif, line.data(), y, 0);
        std::vector<uint8_t> row(*width);
        for (uint32_t x = 0; x < *width; x++) {
            int bit = (line[x / 8] >> (7 - x % 8)) & 1;
            row[x] = photometric == PHOTOMETRIC_MINISWHITE ? bit : !bit;
        }
        rows.push_back(row);
    }
    TIFFClose(tif);
    return rows;
}

// Run lengths are drawn from four ranges: very short runs, runs around the 64 boundary, mid-length
// runs that need make-up codes, and runs up to a whole row. Kind 0 starts white, kind 1 starts
// black, and kind 2 alternates single pixels. The last run is clipped at the row's end.
void RandomRow(std::mt19937& rng, std::vector<uint32_t>& row, int kind)
{
    std::fill(row.begin(), row.end(), BMP_WHITE);
    int x = 0;
    bool black = kind == 1;  // kind 1 starts black
    while (x < (int)row.size()) {
        int run;
        switch (rng() % 4) {
        case 0: run = 1 + rng() % 4; break;
        case 1: run = 1 + rng() % 64; break;
        case 2: run = 60 + rng() % 200; break;
        default: run = 1 + rng() % 1728; break;
        }
        if (kind == 2)
            run = 1;  // alternating pixels: the longest codings
        for (int i = 0; i < run && x < (int)row.size(); i++, x++)
            row[x] = black ? BMP_BLACK : BMP_WHITE;
        black = !black;
    }
}

// A fax-wide page in CCITT RLE with one row per strip, so every strip is one coded line.
void SetRleFields(TIFF* tif, int rows)
{
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    // One row per strip, so TIFFReadRawStrip(y) and TIFFWriteRawStrip(y) deal with exactly the
    // coded bytes of row y.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
}

}  // namespace

TEST(Mh, LookupAndPutCodeAgreeWithTheT4Table)
{
    // The code tables must be built before MhLookup and MhPutCode are used.
    MhTablesInit();
    struct Case { int colour; int run; const char* bits; } cases[] = {
        {MH_WHITE, 0, "00110101"}, {MH_WHITE, 63, "00110100"}, {MH_WHITE, 1728, "010011011"},
        {MH_BLACK, 0, "0000110111"}, {MH_BLACK, 2, "11"}, {MH_BLACK, 1728, "0000001100101"},
        {MH_WHITE, 2560, "000000011111"}, {MH_BLACK, 1792, "00000001000"},
        {MH_WHITE, MH_EOL_RUN, "000000000001"},
    };
    for (const Case& c : cases) {
        unsigned bits = 0;
        int n = (int)strlen(c.bits);
        // The code string becomes an integer with its first bit as the highest. The full length
        // must give the run, and the code cut by its last bit must give -1.
        for (int i = 0; i < n; i++)
            bits = (bits << 1) | (c.bits[i] == '1');
        EXPECT_EQ(c.run, MhLookup(bits, c.colour, n)) << c.bits;
        EXPECT_EQ(-1, MhLookup(bits >> 1, c.colour, n - 1)) << c.bits;
        // Only runs that are a single table code, up to 1728, are written back: terminating runs
        // below 64, or make-up multiples of 64. 1792 and 2560 are larger, and the EOL is not a
        // run.
        if (c.run < MH_EOL_RUN && (c.run < 64 || c.run % 64 == 0) && c.run <= 1728) {
            uint8_t out[8] = {0};
            size_t end = MhPutCode(out, 0, c.colour, c.run);
            // make-up runs are followed by the terminating code of 0
            EXPECT_EQ(0, memcmp(PackBits(c.bits).data(), out, n / 8)) << c.bits;
            EXPECT_GE(end, (size_t)n);
        }
    }
}

TEST(Mh, EncodedRowsEqualLibtiffModifiedHuffman)
{
    // libtiff writes each row as one raw strip with CCITT RLE, byte aligned,
    // least significant bit first: exactly our line coding.
    std::string path = TestDir() + "rle.tif";
    std::mt19937 rng(7);
    const int rows = 300;
    std::vector<std::vector<uint32_t>> pixels(rows, std::vector<uint32_t>(1728));
    for (int y = 0; y < rows; y++)
        RandomRow(rng, pixels[y], y % 3);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(tif);
    SetRleFields(tif, rows);
    std::vector<uint8_t> line(216);
    for (int y = 0; y < rows; y++) {
        std::fill(line.begin(), line.end(), 0);
        // A pixel is black when its low 24 bits are 0. With MINISWHITE a set bit is black, and
        // pixel 0 is the top bit of the scanline byte.
        for (int x = 0; x < 1728; x++)
            if ((pixels[y][x] & 0xFFFFFF) == 0)
                line[x / 8] |= (uint8_t)(0x80 >> (x % 8));
        ASSERT_EQ(1, TIFFWriteScanline(tif, line.data(), y, 0));
    }
    TIFFClose(tif);

    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(tif);
    std::vector<uint8_t> raw(4096), ours(1728);
    int compared = 0;
    for (int y = 0; y < rows; y++) {
        tmsize_t n = TIFFReadRawStrip(tif, y, raw.data(), (tmsize_t)raw.size());
        // Each of our coded rows must match libtiff's raw strip in length and in every byte.
        int m = MhEncodeLine(pixels[y].data(), 1728, ours.data(), (int)ours.size());
        ASSERT_GT(m, 0);
        ASSERT_EQ(n, m) << "row " << y;
        ASSERT_EQ(0, memcmp(raw.data(), ours.data(), m)) << "row " << y;
        compared++;
    }
    TIFFClose(tif);
    EXPECT_EQ(rows, compared);
}

// The reverse direction: our coded rows go into the TIFF as raw strips and are read back through
// libtiff's decoder. They are also decoded by MhDecodeLine, and both results must match the source
// pixels.
TEST(Mh, LibtiffDecodesOurLinesAndWeDecodeThem)
{
    std::string path = TestDir() + "ours.tif";
    std::mt19937 rng(11);
    const int rows = 200;
    std::vector<std::vector<uint32_t>> pixels(rows, std::vector<uint32_t>(1728));
    Page decoded;
    BmpInit(&decoded.p, 1728, rows, BMP_WHITE);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(tif);
    SetRleFields(tif, rows);
    std::vector<uint8_t> coded(1728);
    for (int y = 0; y < rows; y++) {
        RandomRow(rng, pixels[y], y % 3);
        int n = MhEncodeLine(pixels[y].data(), 1728, coded.data(), (int)coded.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(n, TIFFWriteRawStrip(tif, y, coded.data(), n));
        MhDecodeLine(&decoded.p, y, coded.data(), n, 0);
    }
    TIFFClose(tif);
    uint32_t w = 0, h = 0;
    auto back = ReadBilevelTiff(path, 0, &w, &h);
    ASSERT_EQ(1728u, w);
    ASSERT_EQ((uint32_t)rows, h);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < 1728; x++) {
            bool black = (pixels[y][x] & 0xFFFFFF) == 0;
            ASSERT_EQ(black, back[y][x] == 1) << x << "," << y;
            ASSERT_EQ(black, BmpGetPixel(&decoded.p, x, y) == BMP_BLACK) << x << "," << y;
        }
}

TEST(Sff, WhitePageLayout)
{
    Page a;
    BmpInit(&a.p, 1728, 2292, BMP_WHITE);
    size_t n = 0;
    uint8_t* d = SffEncode(&a.p, 1, &n);
    ASSERT_TRUE(d);
    std::vector<uint8_t> doc(d, d + n);
    free(d);
    // An all-white page has no row records. The document is the 20-byte header, 40 bytes of user
    // text, the page header and the 18-byte end record.
    ASSERT_EQ(20u + 40 + 18 + 18, doc.size());
    EXPECT_EQ(0, memcmp(doc.data(), "Sfff", 4));
    EXPECT_EQ(1, doc[4]);
    // Bytes 8..9 hold the page count, and bytes 10..11 the first page header's offset, 60, right
    // after the user text.
    EXPECT_EQ(1u, U16(&doc[8]));
    EXPECT_EQ(60u, U16(&doc[10]));
    EXPECT_EQ(std::string(" created by ORVAMW, NORVENTIS") + std::string(11, ' '),
              std::string((const char*)&doc[20], 40));
    const uint8_t* ph = &doc[60];
    EXPECT_EQ(254, ph[0]);
    EXPECT_EQ(16, ph[1]);
    EXPECT_EQ(1, ph[2]);
    EXPECT_EQ(1728u, U16(ph + 6));
    EXPECT_EQ(2292u, U16(ph + 8));
    // Bytes 10..13 hold 1 for the first page's previous-page field. Bytes 14..17 hold 78, the
    // offset of the record after this page, here the end record.
    EXPECT_EQ(1u, U32(ph + 10));
    EXPECT_EQ(78u, U32(ph + 14));
    const uint8_t end[18] = {254, 0, 1, 0, 0, 0, 0xC0, 0x06, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(0, memcmp(&doc[78], end, 18));
}

TEST(Sff, RowRecords)
{
    // first row black: white 0, black make-up 1728, black 0
    Page a;
    BmpInit(&a.p, 1728, 50, BMP_WHITE);
    std::fill(BmpRow(&a.p, 0), BmpRow(&a.p, 0) + 1728, BMP_BLACK);
    std::fill(BmpRow(&a.p, 41), BmpRow(&a.p, 41) + 1728, BMP_BLACK);
    size_t n = 0;
    uint8_t* d = SffEncode(&a.p, 1, &n);
    ASSERT_TRUE(d);
    std::vector<uint8_t> doc(d, d + n);
    free(d);
    // A black row codes as white 0, black make-up 1728, black 0: 31 bits in 4 bytes. Its record is
    // a length byte followed by the data, starting at offset 78.
    auto row = PackBits(std::string("00110101") + "0000001100101" + "0000110111");
    size_t p = 78;
    ASSERT_EQ(row.size(), doc[p]);
    EXPECT_EQ(0, memcmp(&doc[p + 1], row.data(), row.size()));
    p += 1 + row.size();
    // 40 white rows: one record of 37 and one of 3, then the coded row
    EXPECT_EQ(253, doc[p]);
    EXPECT_EQ(219, doc[p + 1]);
    EXPECT_EQ(row.size(), doc[p + 2]);
    p += 3 + row.size();
    // trailing white rows are not written: the end record follows
    EXPECT_EQ(p + 18, doc.size());
    // Rows 42..49 are white and produce no records, so the end record, with second byte 0, follows
    // directly.
    EXPECT_EQ(0, doc[p + 1]);
}

TEST(Sff, DecodedPageHeights)
{
    // With vres 0, every line is drawn twice. 1000 lines give 2000 rows, padded to 2292; 1300 give
    // 2600, cut to 2452; 1200 give 2400. With vres 1, the same 2292 to 2452 range holds for the
    // line count itself.
    struct Case { int vres; int lines; int rows; } cases[] = {
        {0, 1000, 2292}, {0, 1300, 2452}, {0, 1200, 2400}, {1, 2300, 2300}, {1, 100, 2292}, {1, 3000, 2452},
    };
    for (const Case& c : cases) {
        Pages pages;
        auto doc = MakeSff(c.vres, 1728, WhiteLines(c.lines));
        pages.n = SffDecodePages(&pages.p, doc.data(), doc.size());
        ASSERT_EQ(1, pages.n);
        EXPECT_EQ(1728, pages.p[0].width);
        EXPECT_EQ(c.rows, pages.p[0].height) << c.vres << " " << c.lines;
    }
}

TEST(Sff, NormalResolutionDrawsEveryLineTwice)
{
    std::vector<uint8_t> rec = WhiteLines(5);
    auto row = PackBits(std::string("00110101") + "0000001100101" + "0000110111");
    rec.push_back((uint8_t)row.size());
    rec.insert(rec.end(), row.begin(), row.end());
    Pages pages;
    auto doc = MakeSff(0, 1728, rec);
    pages.n = SffDecodePages(&pages.p, doc.data(), doc.size());
    ASSERT_EQ(1, pages.n);
    // Five white lines fill rows 0..9, the black line fills rows 10 and 11, and row 12 is padding.
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&pages.p[0], 0, 9));
    EXPECT_EQ(BMP_BLACK, BmpGetPixel(&pages.p[0], 0, 10));
    EXPECT_EQ(BMP_BLACK, BmpGetPixel(&pages.p[0], 1727, 11));
    EXPECT_EQ(BMP_WHITE, BmpGetPixel(&pages.p[0], 0, 12));
}

TEST(Sff, PageHeaderChecks)
{
    // A line length below 1728 still decodes to 1728 wide, and 2432 is the largest accepted. 2001
    // is rounded up to 2008, the next multiple of 8. An unknown vres of 255 or a length of 2433
    // leaves no page.
    struct Case { int vres; int lineLength; int pages; int width; } cases[] = {
        {1, 1500, 1, 1728}, {1, 2432, 1, 2432}, {1, 2433, 0, 0}, {255, 1728, 0, 0}, {1, 2001, 1, 2008},
    };
    for (const Case& c : cases) {
        Pages pages;
        auto doc = MakeSff(c.vres, c.lineLength, WhiteLines(3));
        pages.n = SffDecodePages(&pages.p, doc.data(), doc.size());
        ASSERT_EQ(c.pages, pages.n) << c.lineLength;
        if (c.pages)
            EXPECT_EQ(c.width, pages.p[0].width);
    }
    // coding other than MH, or another horizontal resolution, ends the document
    for (int field : {3, 4}) {
        auto doc = MakeSff(1, 1728, WhiteLines(3));
        doc[20 + field] = 1;
        Pages pages;
        pages.n = SffDecodePages(&pages.p, doc.data(), doc.size());
        EXPECT_EQ(0, pages.n);
    }
    // not SFF at all
    uint8_t junk[32] = "Sfff";
    Pages none;
    EXPECT_EQ(-1, SffDecodePages(&none.p, junk, 19));
    junk[4] = 2;
    EXPECT_EQ(-1, SffDecodePages(&none.p, junk, sizeof(junk)));
    EXPECT_EQ(-1, SffDecodePages(&none.p, (const uint8_t*)"GIF89a......................", 28));
}

TEST(Sff, UserInformationRecords)
{
    // With no page, SffDecodeLines only counts lines and returns the bytes it consumed. Record 255
    // with length 3 skips those 3 bytes, and 218 adds 2 white lines.
    const uint8_t skip3[] = {255, 3, 1, 2, 3, 218};
    int lines = -1;
    EXPECT_EQ(sizeof(skip3), SffDecodeLines(nullptr, skip3, sizeof(skip3), &lines, 0));
    EXPECT_EQ(2, lines);
    // 255 followed by 0 counts as one line. Decoding stops before the 254 that starts the next
    // page header.
    const uint8_t empty[] = {255, 0, 254, 16};
    EXPECT_EQ(2u, SffDecodeLines(nullptr, empty, sizeof(empty), &lines, 0));
    EXPECT_EQ(1, lines);
    // A 0 byte introduces a line whose length follows in two bytes, here 2, so five bytes are
    // consumed for one line.
    const uint8_t longLine[] = {0, 2, 0, 0xAC, 0x00, 254};
    EXPECT_EQ(5u, SffDecodeLines(nullptr, longLine, sizeof(longLine), &lines, 0));
    EXPECT_EQ(1, lines);
}

TEST(Sff, TruncatedAndForgedDocumentsNeverReadOutside)
{
    Page a;
    MakeBwPage(&a.p, 1728, 400, 3);
    size_t n = 0;
    uint8_t* d = SffEncode(&a.p, 1, &n);
    ASSERT_TRUE(d);
    std::vector<uint8_t> doc(d, d + n);
    free(d);
    // every cut length: fewer than 20 bytes is no SFF, otherwise at most the one page
    for (size_t cut = 0; cut < doc.size(); cut += (cut < 200 ? 1 : 97)) {
        std::vector<uint8_t> part(doc.begin(), doc.begin() + cut);  // exact size: ASan/valgrind see overreads
        Pages pages;
        pages.n = SffDecodePages(&pages.p, part.data(), part.size());
        if (cut < 20)
            EXPECT_EQ(-1, pages.n);
        else
            EXPECT_LE(pages.n, 1) << cut;
    }
    // a first-page offset beyond the end, and long-line lengths past the end
    auto forged = doc;
    // The header is valid but the first page offset points past the end, so the result is 0 pages
    // rather than -1.
    forged[10] = 0xFF;
    forged[11] = 0xFF;
    Pages pages;
    EXPECT_EQ(0, SffDecodePages(&pages.p, forged.data(), forged.size()));
    // The long-line record claims 0xFFFF data bytes where only two exist, and the end record is
    // removed. Decoding must stop at the data's end and still give the page.
    std::vector<uint8_t> bad = MakeSff(1, 1728, {0, 0xFF, 0xFF, 1, 2});
    bad.resize(bad.size() - 18);
    Pages p2;
    p2.n = SffDecodePages(&p2.p, bad.data(), bad.size());
    EXPECT_EQ(1, p2.n);
    // 60 MB of 37-line records: more lines than an int holds, still a page cut to
    // its longest height rather than a count that wrapped round
    std::vector<uint8_t> many(60u * 1000 * 1000, 253);
    int lines = 0;
    EXPECT_EQ(many.size(), SffDecodeLines(nullptr, many.data(), many.size(), &lines, 0));
    EXPECT_GT(lines, 2452);
    auto huge = MakeSff(1, 1728, many);
    many = {};
    Pages p3;
    p3.n = SffDecodePages(&p3.p, huge.data(), huge.size());
    ASSERT_EQ(1, p3.n);
    EXPECT_EQ(2452, p3.p[0].height);
}

TEST(Sff, RoundTripAndSfftobmpReadsOurFiles)
{
    Page src[2];
    MakeBwPage(&src[0].p, 1728, 2292, 21);
    MakeBwPage(&src[1].p, 1728, 2400, 22);
    PageBitmap pages[2] = {src[0].p, src[1].p};
    std::string dir = TestSubDir("sff");
    std::string path = dir + "doc.sff";
    ASSERT_EQ(1, SffWrite(path.c_str(), pages, 2));
    auto bytes = ReadBytes(path);

    Pages back;
    back.n = SffDecodePages(&back.p, bytes.data(), bytes.size());
    ASSERT_EQ(2, back.n);
    for (int i = 0; i < 2; i++) {
        // white rows at a page's end are not sent; the reader pads to at least A4
        ASSERT_EQ(1728, back.p[i].width);
        // The decoded page is the source minus its trailing blank rows, but never shorter than
        // 2292. Rows are compared as 1728 32-bit pixels.
        ASSERT_EQ(std::max(2292, pages[i].height - BmpBlankRows(&pages[i])), back.p[i].height);
        for (int y = 0; y < back.p[i].height; y++)
            ASSERT_EQ(0, memcmp(BmpRow(&pages[i], y), BmpRow(&back.p[i], y), 1728 * 4)) << i << " row " << y;
    }

    if (!HaveProgram("sfftobmp"))
        GTEST_SKIP() << "sfftobmp not installed";
    int rc = 0;
    // With -t, sfftobmp writes a TIFF, which is then read page by page with ReadBilevelTiff.
    std::string out = RunCommand("sfftobmp -q -t '" + path + "' -o '" + dir + "check.tif'", &rc);
    ASSERT_EQ(0, rc) << out;
    for (int i = 0; i < 2; i++) {
        uint32_t w = 0, h = 0;
        auto rows = ReadBilevelTiff(dir + "check.tif", i, &w, &h);
        ASSERT_EQ(1728u, w);
        // sfftobmp's page ends at the last coded row: trailing white rows are not sent
        ASSERT_LE(h, (uint32_t)pages[i].height);
        ASSERT_GT(h, 2000u);
        for (uint32_t y = 0; y < h; y++)
            for (int x = 0; x < 1728; x++)
                ASSERT_EQ(BmpGetPixel(&pages[i], x, y) == BMP_BLACK, rows[y][x] == 1) << i << ":" << x << "," << y;
    }
}

// A longer document is coded page by page on several threads: the result is the
// header, the page records in page order with their offsets, and the end record.
TEST(Sff, LongDocumentKeepsPageOrderAndOffsets)
{
    const int kPages = 9;
    std::vector<Page> src(kPages);
    std::vector<PageBitmap> pages;
    for (int i = 0; i < kPages; i++) {
        MakeBwPage(&src[i].p, 1728, 1200 + 50 * i, 40 + i);
        pages.push_back(src[i].p);
    }
    size_t n = 0;
    uint8_t* doc = SffEncode(pages.data(), kPages, &n);
    ASSERT_TRUE(doc);
    std::vector<uint8_t> got(doc, doc + n);
    free(doc);

    // The expected document is rebuilt from the shared first 60 bytes and one SffEncodePage block
    // per page, and a null page gives the end record. Each page header's previous field (1 for the
    // first page, else 0) and next field (the offset after the block) are patched in
    // little-endian.
    std::vector<uint8_t> want(got.begin(), got.begin() + 60);  // header and user text
    EXPECT_EQ(kPages, want[8] | want[9] << 8);
    for (int i = 0; i <= kPages; i++) {
        size_t len = 0;
        uint8_t* block = SffEncodePage(i < kPages ? &pages[i] : nullptr, &len);
        ASSERT_TRUE(block);
        size_t at = want.size();
        want.insert(want.end(), block, block + len);
        free(block);
        if (i == kPages)
            break;
        uint32_t prev = i == 0 ? 1 : 0, next = (uint32_t)want.size();
        for (int b = 0; b < 4; b++) {
            want[at + 10 + b] = (uint8_t)(prev >> (8 * b));
            want[at + 14 + b] = (uint8_t)(next >> (8 * b));
        }
    }
    ASSERT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);

    Pages back;
    back.n = SffDecodePages(&back.p, got.data(), got.size());
    ASSERT_EQ(kPages, back.n);
    for (int i = 0; i < kPages; i++)
        for (int y = 0; y < pages[i].height; y++)
            ASSERT_EQ(0, memcmp(BmpRow(&pages[i], y), BmpRow(&back.p[i], y), 1728 * 4)) << i << " row " << y;
}

// Pages are coded from one bit a pixel or from 32-bit pixels alike, whatever their
// width (a row is cut or padded to 1728), and decoded pages are one bit a pixel.
TEST(Sff, BilevelAndWidePagesCodeAlike)
{
    for (int width : {1000, 1727, 1728, 2432}) {
        SCOPED_TRACE(width);
        Page wide, bits;
        MakeBwPage(&wide.p, width, 300, (unsigned)width);
        // The same black pixels are set on a one-bit page, so both encodings must give identical
        // bytes.
        ASSERT_EQ(1, BmpInitBilevel(&bits.p, width, 300, BMP_WHITE));
        for (int y = 0; y < 300; y++)
            for (int x = 0; x < width; x++)
                if (BmpGetPixel(&wide.p, x, y) == BMP_BLACK)
                    BmpSetPixel(&bits.p, x, y, BMP_BLACK);
        size_t n1 = 0, n2 = 0;
        uint8_t* a = SffEncode(&wide.p, 1, &n1);
        uint8_t* b = SffEncode(&bits.p, 1, &n2);
        ASSERT_TRUE(a && b);
        std::vector<uint8_t> fromWide(a, a + n1), fromBits(b, b + n2);
        free(a);
        free(b);
        // More than 100 bytes means coded rows were compared, not two empty pages.
        EXPECT_GT(n1, 100u);  // the page has coded rows
        EXPECT_TRUE(fromWide == fromBits);
        EXPECT_TRUE(BmpIsBilevel(&bits.p));

        Pages back;
        back.n = SffDecodePages(&back.p, fromBits.data(), fromBits.size());
        ASSERT_EQ(1, back.n);
        ASSERT_TRUE(BmpIsBilevel(&back.p[0]));
        ASSERT_EQ(1728, back.p[0].width);
        // Columns at or beyond the source width decode white. Sources wider than 1728 are cut at
        // column 1728.
        for (int y = 0; y < 300; y++)
            for (int x = 0; x < 1728; x++)
                ASSERT_EQ(x < width ? BmpGetPixel(&wide.p, x, y) : BMP_WHITE, BmpGetPixel(&back.p[0], x, y))
                    << x << "," << y;
    }
}

TEST(Sff, NoPagesNoDocument)
{
    // n starts at 5, so the check that it is reset to 0 is meaningful. With no pages, SffEncode
    // returns no buffer.
    size_t n = 5;
    EXPECT_EQ(nullptr, SffEncode(nullptr, 0, &n));
    EXPECT_EQ(0u, n);
    Page a;
    BmpInit(&a.p, 10, 10, BMP_WHITE);
    // SffWrite returns 0 when the folder is missing, and also when it is given zero pages.
    EXPECT_EQ(0, SffWrite((TestDir() + "none/x.sff").c_str(), &a.p, 1));  // folder missing
    EXPECT_EQ(0, SffWrite((TestDir() + "x.sff").c_str(), &a.p, 0));
}
