// Ink placement on test pages.
#include "helper_ink.h"

#include <algorithm>

bool InkBlack(uint32_t p)
{
    // The weights add up to 256, so this is a weighted mean of red, green and blue; gray 0x7F7F7F
    // counts as ink, 0x808080 does not.
    return ((p >> 16 & 0xFF) * 77 + (p >> 8 & 0xFF) * 153 + (p & 0xFF) * 26) / 256 < 128;
}

std::vector<InkRun> InkRuns(const PageBitmap* page, int x0, int x1, int y0, int y1, int gap)
{
    std::vector<InkRun> runs;
    // Starting more than gap before x0 makes the first inked column always open a new run.
    int lastInk = x0 - gap - 2;
    x1 = std::min(x1, page->width - 1);
    y1 = std::min(y1, page->height - 1);
    for (int x = std::max(x0, 0); x <= x1; x++) {
        int top = -1, bottom = -1;
        for (int y = std::max(y0, 0); y <= y1; y++)
            if (InkBlack(BmpGetPixel(page, x, y))) {
                if (top < 0)
                    top = y;
                bottom = y;
            }
        if (top < 0)
            continue;
        // Columns join the previous run while at most gap columns separate them: with gap 2, ink
        // at 10 and 12 joins, ink at 10 and 13 splits.
        if (x - lastInk > gap) {
            runs.push_back({x, x, top, bottom});
        } else {
            runs.back().x1 = x;
            runs.back().top = std::min(runs.back().top, top);
            runs.back().bottom = std::max(runs.back().bottom, bottom);
        }
        lastInk = x;
    }
    return runs;
}

int InkedRows(const PageBitmap* page, int y0, int y1)
{
    int n = 0;
    // Both row bounds are inclusive; each row counts once at its first ink pixel.
    for (int y = std::max(y0, 0); y <= y1 && y < page->height; y++)
        for (int x = 0; x < page->width; x++)
            if (InkBlack(BmpGetPixel(page, x, y))) {
                n++;
                break;
            }
    return n;
}
