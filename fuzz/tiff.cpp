// TIFF fax pages (fax/tiffpng): the input is a TIFF file as a client sends it in a
// job, read from memory as the fax path does, and from a file as the queue does.
#include "fuzzsupport.h"
#include "tiffpng.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PageBitmap* pages = nullptr;
    int count = TIFFParse(&pages, data, size, 1, 4);
    if (count > 0)
        BmpFreePages(pages, count);
    std::string path = FuzzWriteFile("in.tif", data, size);
    pages = nullptr;
    count = TiffReadPages(&pages, path.c_str(), 1, 4);
    if (count > 0)
        BmpFreePages(pages, count);
    TiffPageCount(path.c_str());
    free(TiffReadTexts(path.c_str()));
    return 0;
}
