// Where black ink lies on a page: for tests that check the placement of drawn text
// without depending on the shapes of the installed fonts' glyphs.
#pragma once
#include <cstdint>
#include <vector>

#include "bitmap.h"

// A run of inked columns, separated from the next by more than `gap` blank columns.
struct InkRun {
    int x0, x1, top, bottom;  // inclusive
};

// Dark by the luminance the bilevel conversion uses.
bool InkBlack(uint32_t pixel);
// Runs of ink among columns x0..x1 and rows y0..y1 (all inclusive).
std::vector<InkRun> InkRuns(const PageBitmap* page, int x0, int x1, int y0, int y1, int gap = 40);
// Rows among y0..y1 that hold any ink.
int InkedRows(const PageBitmap* page, int y0, int y1);
