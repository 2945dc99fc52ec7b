// PDF writer: object order and cross references, checked by qpdf, pdfinfo and
// pdfimages.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>

#include "helper_fax.h"
#include "pdfwrite.h"

namespace {

// Owns n page bitmaps and calls BmpFree on every element when it goes out of scope, so a test that
// stops at a failed ASSERT still releases them; the elements start value-initialized until a test
// fills them.
struct Pages {
    std::vector<PageBitmap> p;
    explicit Pages(int n) : p(n) {}
    ~Pages() { for (auto& x : p) BmpFree(&x); }
};

// The whole file as a string built from the byte range, so the high bytes of the marker line and
// the compressed streams come through unchanged.
std::string ReadText(const std::string& path)
{
    auto b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}

// Checks every xref entry against the place of its "N 0 obj" header.
void CheckXref(const std::string& pdf, int objects)
{
    // rfind takes the last startxref keyword; the 11 skips "startxref" plus CRLF to reach the
    // table's offset, which atol reads up to the next line end.
    size_t startxref = pdf.rfind("startxref\r\n");
    ASSERT_NE(std::string::npos, startxref);
    long xref = atol(pdf.c_str() + startxref + 11);
    ASSERT_EQ(0, pdf.compare(xref, 6, "xref\r\n"));
    // Entry 0 is the free head with generation 65535, and the subsection counts it, so 6 objects
    // give "0 7".
    std::string head = "xref\r\n0 " + std::to_string(objects + 1) + "\r\n0000000000 65535 f\r\n";
    ASSERT_EQ(0, pdf.compare(xref, head.size(), head));
    for (int i = 1; i <= objects; i++) {
        // Every entry is exactly 20 bytes (a 10-digit offset, then " 00000 n" and CRLF), so object
        // 3's entry starts 40 bytes after the head.
        size_t entry = xref + head.size() + (size_t)(i - 1) * 20;
        long offset = atol(pdf.substr(entry, 10).c_str());
        ASSERT_EQ(0, pdf.compare(entry + 10, 10, " 00000 n\r\n"));
        std::string obj = std::to_string(i) + " 0 obj\r\n";
        EXPECT_EQ(0, pdf.compare(offset, obj.size(), obj)) << "object " << i;
    }
}

}  // namespace

// One page gives six objects: info, catalog, page tree, page, content stream, image; with a single
// page the catalog carries no /PageLayout.
TEST(Pdf, OnePageLayout)
{
    Pages pages(1);
    MakeBwPage(&pages.p[0], 1728, 2338, 1);
    std::string path = TestDir() + "one.pdf";
    ASSERT_EQ(1, PdfWritePages(path.c_str(), pages.p.data(), 1));
    std::string pdf = ReadText(path);
    EXPECT_EQ(0, pdf.compare(0, 20, "%PDF-1.2\r\n%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n"));
    EXPECT_NE(std::string::npos, pdf.find("1 0 obj\r\n << /Producer (ORVA Merrowin 3.0.15.20)\r\n    /CreationDate (D:"));
    EXPECT_NE(std::string::npos, pdf.find("2 0 obj\r\n << /Type /Catalog\r\n    /Pages 3 0 R\r\n >>\r\nendobj\r\n"));
    EXPECT_EQ(std::string::npos, pdf.find("/PageLayout"));
    EXPECT_NE(std::string::npos, pdf.find("    /Count 1\r\n    /Kids [\r\n     4 0 R\r\n      ]\r\n"));
    EXPECT_NE(std::string::npos, pdf.find("4 0 obj\r\n << /Type /Page\r\n    /Parent 3 0 R\r\n"
                                          "    /Resources << /XObject << /Im0 6 0 R >> >>\r\n"
                                          "    /MediaBox [0 0 595.3 841.9]\r\n    /Contents 5 0 R\r\n"));
    // The content stream scales the image's unit square to the whole A4 MediaBox in points, and
    // /Length must equal these bytes exactly.
    const std::string content = "q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im0 Do Q";
    EXPECT_NE(std::string::npos, pdf.find("5 0 obj\r\n <<\r\n    /Length " + std::to_string(content.size()) +
                                          "\r\n >>\r\nstream\r\n" + content + "\r\nendstream\r\n"));
    EXPECT_NE(std::string::npos, pdf.find("6 0 obj\r\n << /Type /XObject\r\n    /Subtype /Image\r\n    /Width 1728\r\n"
                                          "    /Height 2338\r\n    /ColorSpace /DeviceGray\r\n    /BitsPerComponent 1\r\n"));
    EXPECT_NE(std::string::npos, pdf.find("trailer\r\n << /Size 7\r\n    /Info 1 0 R\r\n    /Root 2 0 R\r\n >>\r\n"));
    EXPECT_EQ(0, pdf.compare(pdf.size() - 7, 7, "%%EOF\r\n"));
    CheckXref(pdf, 6);
}

// After the three page objects each page gets a content and an image object in turn, so the second
// page's content is 9 and the third page's image is 12.
TEST(Pdf, ThreePagesOfEachKindPassTheCheckers)
{
    Pages pages(3);
    MakeBwPage(&pages.p[0], 1728, 2338, 2);
    BmpInit(&pages.p[1], 1000, 1400, 0xFF808080);  // grey
    BmpSetPixel(&pages.p[1], 3, 3, BMP_BLACK);
    BmpInit(&pages.p[2], 800, 600, 0xFF2040C0);    // colour
    std::string path = TestDir() + "three.pdf";
    ASSERT_EQ(1, PdfWritePages(path.c_str(), pages.p.data(), 3));
    std::string pdf = ReadText(path);
    EXPECT_NE(std::string::npos, pdf.find("    /PageLayout /OneColumn\r\n    /PageMode /UseThumbs\r\n >>"));
    EXPECT_NE(std::string::npos, pdf.find("/Kids [\r\n     4 0 R\r\n     5 0 R\r\n     6 0 R\r\n      ]"));
    EXPECT_NE(std::string::npos, pdf.find("/XObject << /Im2 12 0 R >>"));
    EXPECT_NE(std::string::npos, pdf.find("/Contents 9 0 R"));
    CheckXref(pdf, 12);

    // Each outside checker runs only when installed; without it that part is skipped rather than
    // failed.
    int rc = 0;
    std::string out;
    if (HaveProgram("qpdf")) {
        out = RunCommand("qpdf --check '" + path + "'", &rc);
        EXPECT_EQ(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("No syntax or stream encoding errors")) << out;
    }
    if (HaveProgram("pdfinfo")) {
        out = RunCommand("pdfinfo '" + path + "'", &rc);
        EXPECT_EQ(0, rc) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("Pages: +3\n"))) << out;
        EXPECT_NE(std::string::npos, out.find("595.3 x 841.9 pts")) << out;
        EXPECT_NE(std::string::npos, out.find("ORVA Merrowin 3.0.15.20")) << out;
    }
    if (HaveProgram("pdfimages")) {
        out = RunCommand("pdfimages -list '" + path + "'", &rc);
        EXPECT_EQ(0, rc) << out;
        // The black-and-white page must come out 1-bit grey, the grey page 8-bit grey even with
        // its one black pixel, and the colour page 8-bit RGB.
        std::regex gray1("image +1728 +2338 +gray +1 +1 "), gray8("image +1000 +1400 +gray +1 +8 "),
            rgb("image +800 +600 +rgb +3 +8 ");
        EXPECT_TRUE(std::regex_search(out, gray1)) << out;
        EXPECT_TRUE(std::regex_search(out, gray8)) << out;
        EXPECT_TRUE(std::regex_search(out, rgb)) << out;
    }
}

TEST(Pdf, ImageDataRowsAndChannels)
{
    // Kind 0 packs 8 pixels a byte with white as 1; 1727 = 215 * 8 + 7, so row 216 bytes and the
    // 8th bit of the last byte is padding, giving 0xFE. Kind 1 is one byte a pixel, kind 2 three.
    struct Case { int width; uint32_t fill; int kind; size_t rowBytes; std::vector<uint8_t> first; } cases[] = {
        {1727, BMP_WHITE, 0, 216, {0xFF}},          // 1727 pixels: 216 bytes, last bit 0
        {9, BMP_BLACK, 0, 2, {0x00, 0x00}},
        {5, 0xFF404040, 1, 5, {0x40}},
        {4, 0xFF102030, 2, 12, {0x10, 0x20, 0x30}},
    };
    for (const Case& c : cases) {
        PageBitmap page;
        BmpInit(&page, c.width, 3, c.fill);
        int kind = -1;
        size_t n = 0;
        uint8_t* z = PdfImageData(&page, &kind, &n);
        ASSERT_TRUE(z);
        EXPECT_EQ(c.kind, kind);
        // 16 spare bytes let a slightly longer result still decompress, so the length check below
        // reports it instead of uncompress failing.
        std::vector<uint8_t> raw(c.rowBytes * 3 + 16);
        uLongf rawLen = raw.size();
        ASSERT_EQ(Z_OK, uncompress(raw.data(), &rawLen, z, n));
        EXPECT_EQ(c.rowBytes * 3, rawLen);
        EXPECT_EQ(0, memcmp(raw.data(), c.first.data(), c.first.size()));
        if (c.width == 1727)
            for (int y = 0; y < 3; y++)
                EXPECT_EQ(0xFE, raw[y * 216 + 215]);
        free(z);
        BmpFree(&page);
    }
}

// t = 86400 + 36000 is 2 Jan 1970 10:00 UTC, so CET writes 11:00 +01'00' and IST 15:30 +05'30';
// 181 days later is 1 July, where summer time shows 12:00 but the offset stays +01'00'.
TEST(Pdf, CreationDateUsesTheStandardOffset)
{
    const char* saved = getenv("TZ");
    std::string keep = saved ? saved : "";
    struct Case { const char* tz; const char* text; } cases[] = {
        {"UTC0", "D:19700102100000-00'00'"},
        {"CET-1", "D:19700102110000+01'00'"},
        {"EST5", "D:19700102050000-05'00'"},
        {"IST-5:30", "D:19700102153000+05'30'"},
        // summer time shifts the clock, not the offset written after it
        {"CET-1CEST,M3.5.0,M10.5.0/3", "D:19700701120000+01'00'"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        time_t t = strstr(c.tz, "CEST") ? 181 * 86400 + 36000 : 86400 + 36000;
        char buf[64];
        EXPECT_STREQ(c.text, PdfDateText(buf, sizeof(buf), t)) << c.tz;
    }
    // TZ is put back and tzset reloads it so later tests in this process see the zone they started
    // with.
    if (saved)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The folder "missing" is never created, so opening the file fails; a count of zero also yields 0.
TEST(Pdf, UncreatableFileFailsWithLogLine)
{
    Pages pages(1);
    BmpInit(&pages.p[0], 10, 10, BMP_WHITE);
    size_t mark = LogMark();
    std::string path = TestDir() + "missing/x.pdf";
    EXPECT_EQ(0, PdfWritePages(path.c_str(), pages.p.data(), 1));
    EXPECT_TRUE(LogSince(mark, ("file write error: can't open <" + path + ">").c_str()));
    EXPECT_EQ(0, PdfWritePages((TestDir() + "none.pdf").c_str(), pages.p.data(), 0));
}

// A page held one bit a pixel gives the image data its 32-bit twin gives.
TEST(Pdf, BilevelPageImageDataAsFromPixels)
{
    // 1727 ends rows in a partial byte, 1728 in whole bytes. Copying only the black pixels onto a
    // white one-bit page gives both the same pixels, so their compressed data must match byte for
    // byte, and the one-bit page must stay one-bit afterwards.
    for (int width : {1727, 1728}) {
        OwnedPage wide, bits;
        MakeBwPage(&wide.p, width, 500, 3);
        ASSERT_EQ(1, BmpInitBilevel(&bits.p, width, 500, BMP_WHITE));
        for (int y = 0; y < 500; y++)
            for (int x = 0; x < width; x++)
                if (BmpGetPixel(&wide.p, x, y) == BMP_BLACK)
                    BmpSetPixel(&bits.p, x, y, BMP_BLACK);
        int k1 = -1, k2 = -1;
        size_t n1 = 0, n2 = 0;
        uint8_t* a = PdfImageData(&wide.p, &k1, &n1);
        uint8_t* b = PdfImageData(&bits.p, &k2, &n2);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(0, k1);
        EXPECT_EQ(0, k2);
        EXPECT_TRUE(n1 == n2 && memcmp(a, b, n1) == 0) << width;
        free(a);
        free(b);
        EXPECT_TRUE(BmpIsBilevel(&bits.p));
    }
}
