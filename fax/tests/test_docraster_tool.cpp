// The docraster console tool as a user runs it from the program folder's tools/.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helper_fax.h"
#include "pdfwrite.h"
#include "tiffpng.h"

namespace {

// The path is built from the staging folder, and every command below wraps it in single quotes so
// that a staging path containing spaces still runs as one word.
const std::string kTool = std::string(ORVA_STAGE_DIR) + "/tools/docraster";

}  // namespace

TEST(DocrasterTool, WrongArgumentCountPrintsUsageAndSucceeds)
{
    const std::string usage = "syntax:\n docraster <pdf-file> <tiff-file>\n";
    // The three argument lists give zero, one and three arguments. The leading space joins each
    // list to the quoted tool path. Every one of them must print the same usage text on standard
    // output and exit with 0.
    for (const char* args : {"", " only.pdf", " a.pdf b.tif extra"}) {
        SCOPED_TRACE(args);
        int rc = -1;
        std::string out = RunCommand("'" + kTool + "'" + args, &rc);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(usage, out);
    }
}

TEST(DocrasterTool, RendersEveryPageOfAPdf)
{
    PageBitmap pages[2];
    MakeBwPage(&pages[0], 1728, 2200, 3);
    MakeBwPage(&pages[1], 1728, 2200, 4);
    std::string dir = TestSubDir("tool");
    const std::string pdf = dir + "in.pdf", tif = dir + "out.tif";
    // PdfWritePages returns 1 on success. The bitmaps are freed right after it because only the
    // PDF file is needed from here on.
    ASSERT_EQ(1, PdfWritePages(pdf.c_str(), pages, 2));
    BmpFree(&pages[0]);
    BmpFree(&pages[1]);

    int rc = -1;
    // Two 1728x2200 pages go in, so two TIFF pages must come out. tiffinfo then checks that the
    // written resolution is 200 by 200.
    std::string out = RunCommand("'" + kTool + "' '" + pdf + "' '" + tif + "'", &rc);
    ASSERT_EQ(0, rc) << out;
    EXPECT_EQ(2, TiffPageCount(tif.c_str()));
    out = RunCommand("tiffinfo '" + tif + "'", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Resolution: 200, 200")) << out;

}

TEST(DocrasterTool, EveryFailureKeepsItsCodeAndSaysWhatWentWrong)
{
    std::string dir = TestSubDir("toolfail");
    PageBitmap page;
    MakeBwPage(&page, 1728, 2200, 5);
    const std::string pdf = dir + "in.pdf", bogus = dir + "bogus.pdf", none = dir + "none.tif";
    ASSERT_EQ(1, PdfWritePages(pdf.c_str(), &page, 1));
    BmpFree(&page);
    WriteBytes(bogus, std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'p', 'd', 'f'});
    // The first two cases fail on input: a file of plain text and a path with no file both give
    // code 2 with the same reason. The last case has a valid PDF but an output folder that does
    // not exist, which gives code 8. In every case the message names the PDF path.
    struct Case { std::string pdf, tif; int code; const char* reason; } cases[] = {
        {bogus, none, 2, "not a readable PDF document"},
        {dir + "missing.pdf", none, 2, "not a readable PDF document"},
        {pdf, dir + "no/such/folder/out.tif", 8, "TIFF file cannot be written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pdf + " " + c.tif);
        int rc = -1;
        // standard output must stay empty: only the one line on standard error
        std::string err = testenv::Shell("'" + kTool + "' '" + c.pdf + "' '" + c.tif + "' 2>&1 >/dev/null", &rc);
        EXPECT_EQ(c.code, rc);
        EXPECT_EQ("docraster: " + c.pdf + ": " + c.reason + " (error " + std::to_string(c.code) + ")\n", err);
        // A failed run must leave no TIFF file behind, not even a partial one.
        EXPECT_FALSE(std::filesystem::exists(c.tif));
    }
}
