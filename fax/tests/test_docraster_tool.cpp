// The docraster console tool as a user runs it from the program folder's tools/.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helper_fax.h"
#include "pdfwrite.h"
#include "tiffpng.h"

namespace {

const std::string kTool = std::string(ORVA_STAGE_DIR) + "/tools/docraster";

}  // namespace

TEST(DocrasterTool, WrongArgumentCountPrintsUsageAndSucceeds)
{
    const std::string usage = "syntax:\n docraster <pdf-file> <tiff-file>\n";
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
    ASSERT_EQ(1, PdfWritePages(pdf.c_str(), pages, 2));
    BmpFree(&pages[0]);
    BmpFree(&pages[1]);

    int rc = -1;
    std::string out = RunCommand("'" + kTool + "' '" + pdf + "' '" + tif + "'", &rc);
    ASSERT_EQ(0, rc) << out;
    EXPECT_EQ(2, TiffPageCount(tif.c_str()));
    out = RunCommand("tiffinfo '" + tif + "'", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Resolution: 200, 200")) << out;

    // not a PDF: the library's error code is the exit code, and no TIFF appears
    const std::string bogus = dir + "bogus.pdf", none = dir + "none.tif";
    WriteBytes(bogus, std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'p', 'd', 'f'});
    RunCommand("'" + kTool + "' '" + bogus + "' '" + none + "'", &rc);
    EXPECT_NE(0, rc);
    EXPECT_FALSE(std::filesystem::exists(none));
}
