// Letterhead overlay: a PNG picture beside the program, blended over outgoing pages.
#include <algorithm>
#include <string>

#include "fax.h"
#include "files.h"
#include "platform.h"
#include "tiffpng.h"

// Blends a PNG picture found beside the running program over the top-left corner of each given
// page, using the picture's alpha as the weight for each colour channel. It returns 1 once the
// picture is applied, and 0 when there are no pages, no program path, no such file or an
// unreadable picture.
int FaxOverlayPng(PageBitmap* pages, int count)
{
    if (!pages || count <= 0)
        return 0;
    const std::string self = PlatformProgramPath();
    if (self.empty())
        return 0;
    // the program's own path with its extension replaced (programs here have none)
    std::string path = self;
    // The dot only counts when it comes after the last slash, so a dot in a folder name is kept
    // and ".png" is simply appended.
    size_t slash = path.find_last_of('/'), dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        path.resize(dot);
    path += ".png";
    if (!FileExists(path.c_str()))
        return 0;
    PageBitmap* picture = nullptr;
    if (PngReadImage(&picture, path.c_str()) != 1)
        return 0;
    for (int i = 0; i < count; i++) {
        PageBitmap* page = &pages[i];
        // Only the overlap of page and picture is blended, so either one may be the larger.
        const int w = std::min(page->width, picture->width);
        const int h = std::min(page->height, picture->height);
        for (int y = 0; y < h; y++) {
            uint32_t* dst = BmpRow(page, y);
            const uint32_t* src = BmpRow(picture, y);
            for (int x = 0; x < w; x++) {
                const uint32_t a = src[x] >> 24;
                uint32_t out = 0xFF000000u;
                for (int shift = 0; shift < 24; shift += 8) {
                    uint32_t p = (dst[x] >> shift) & 0xFF, q = (src[x] >> shift) & 0xFF;
                    // For example, with a = 128, p = 255 and q = 0, the channel becomes 255 * 127
                    // / 255 = 127. The result is always opaque.
                    out |= ((p * (255 - a) + q * a) / 255) << shift;
                }
                dst[x] = out;
            }
        }
    }
    BmpDelete(picture);
    return 1;
}
