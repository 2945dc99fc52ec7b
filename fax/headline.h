// Text on fax pages: the headline stamped on outgoing pages (sender, receiver, date
// and page number) and the text output the send report draws with. Text is drawn
// with Pango into a page's drawing context (BmpCreateDC); the font is attached to
// the context, so measuring and drawing use whatever font was selected last.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitmap.h"

// Alignment flags of FaxDrawText (the point is the text cell's top edge).
enum {
    FAXTEXT_LEFT = 0,
    FAXTEXT_RIGHT = 2,
    FAXTEXT_CENTER = 6,
};

// The two page fonts.
enum {
    FAXFONT_HEADLINE = 1,  // fixed pitch, bold, 32 pixels
    FAXFONT_REPORT = 2,    // proportional (Liberation Sans), 40 pixels
};

#define HEADLINE_MARGIN 100
#define HEADLINE_TOP 7
// Rows at the top of a black-and-white page drawn in 32 bits for the headline: the
// text (32 pixels high from row 7) with room to spare.
#define HEADLINE_BAND 128

// Selects one of the page fonts into dc; 1, or 0 for an unknown font or no dc.
int FaxSelectFont(cairo_t* dc, int font);
// Width in pixels of text in the selected font (0 without dc or font).
int FaxTextWidth(cairo_t* dc, const char* text);
// Draws text black in a white cell at (x, y), aligned by flags, without clipping.
// Text that is not valid UTF-8 is taken as Latin-1. 1 when drawn.
int FaxDrawText(cairo_t* dc, int x, int y, const char* text, int flags);

// Stamps the headline on every page: sender from the left margin, page text
// "<date> <n>/<count>" ending at the right margin, receiver centred between them.
// The date is the local time when the stamping starts (TimeNow). 1 when done.
int FaxStampHeadline(PageBitmap* pages, int count, const char* sender, const char* receiver);

// Reads all pages of inputTiff, stamps the headline and writes them to outputPath;
// the result of TiffWritePages, or 0.
int CopyTIFFWithHeadline(const char* outputPath, const char* inputTiff, const char* sender,
                         const char* receiver);
// SFF data (malloc'd) of the TIFF file's pages with the letterhead laid over them,
// made black and white and stamped; NULL on failure.
uint8_t* TiffToSffWithHeadline(const char* tiffPath, size_t* length, int* pageCount, const char* sender,
                               const char* receiver);
