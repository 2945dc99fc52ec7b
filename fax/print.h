// Printing fax pages through CUPS: the pages go to the destination as one PDF job,
// scaled to the paper's width as [main] printmode asks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitmap.h"

// Paper of a destination in hundredths of millimetres (as CUPS gives it).
struct PrintMedia {
    int width;
    int length;
    int left;
    int right;
    int top;
    int bottom;
};

// Where the pages land on the paper: points per page pixel (both directions) and
// the top-left corner in points from the paper's top-left corner.
struct PrintPlacement {
    double scale;
    double x;
    double y;
};

// 1 when the printer is a known destination. Otherwise 0 and *error gets the print
// system's status (0 when it reported none).
int PrintCheckPrinter(const char* printer, uint32_t* error);
// The destination's default paper with its margins; 0 (and A4 without margins in
// *media) when the destination does not say.
int PrintGetMedia(const char* printer, PrintMedia* media);
// printmode 1: the pages span the paper's whole width from its left edge; otherwise
// the printable width from the left margin. Either way they start at the top margin.
void PrintLayout(const PrintMedia* media, int printmode, int firstPageWidth, PrintPlacement* placement);
// The print document: one page of the media's size per bitmap, the bitmap placed as
// PrintLayout says (scale taken from the first page). malloc'd, NULL without pages.
uint8_t* PrintPdfBuild(const PageBitmap* pages, int count, const PrintMedia* media, int printmode,
                       size_t* length);

// Prints the pages as one job; 1 when the job was handed over whole.
int PrintPages(const PageBitmap* pages, int count, const char* printer, const char* title);
// Prints the SFF document of a fax buffer slot; 0 for a bad index, an empty slot or
// data that is not SFF with at least one page.
int FaxPrint(int index, const char* printer, const char* title);
