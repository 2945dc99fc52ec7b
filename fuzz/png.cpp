// PNG pictures (fax/tiffpng): the input is a PNG file a fax job or a page overlay
// names.
#include "fuzzsupport.h"
#include "tiffpng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = FuzzWriteFile("in.png", data, size);
    PageBitmap* page = nullptr;
    if (PngReadImage(&page, path.c_str()) == 1 && page) {
        FUZZ_CHECK(page->width > 0 && page->height > 0, "page without pixels");
        BmpDelete(page);
    }
    return 0;
}
