// Fax send report ("Faxsendebericht"): one PDF page made from the first page of the
// sent document, fitted under a box with the transmission's data.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

// Handed by address from the fax sending plug-in to the server (zero-filled first).
// Texts are NUL-terminated within their fields.
struct FaxReportInfo {
    uint32_t start;        // TimeValue when the dialog started
    uint32_t end;          // TimeValue when the report was made
    char sender[128];      // sender number
    char receiver[128];    // target number
    uint32_t endReason;    // clearing reason of the fax call
    char receiverId[32];   // receiver's fax station id
    uint16_t bitRate;      // bit/s
    uint16_t resolution;   // 0 normal, 1 high
    uint16_t format;       // not printed
    uint16_t pages;        // pages the adapter reports as transmitted
    char clip[128];        // calling number presented for the fax (not printed)
};

#ifdef __cplusplus
}
#endif

static_assert(sizeof(FaxReportInfo) == 436, "FaxReportInfo layout");
static_assert(offsetof(FaxReportInfo, end) == 4, "FaxReportInfo layout");
static_assert(offsetof(FaxReportInfo, sender) == 8, "FaxReportInfo layout");
static_assert(offsetof(FaxReportInfo, receiver) == 136, "FaxReportInfo layout");
static_assert(offsetof(FaxReportInfo, endReason) == 264, "FaxReportInfo layout");
static_assert(offsetof(FaxReportInfo, receiverId) == 268, "FaxReportInfo layout");
static_assert(offsetof(FaxReportInfo, bitRate) == 300, "FaxReportInfo layout");
static_assert(offsetof(FaxReportInfo, resolution) == 302, "FaxReportInfo layout");
static_assert(offsetof(FaxReportInfo, format) == 304, "FaxReportInfo layout");
static_assert(offsetof(FaxReportInfo, pages) == 306, "FaxReportInfo layout");
static_assert(offsetof(FaxReportInfo, clip) == 308, "FaxReportInfo layout");

// Clearing reason shown with its own status text (the far end hung up mid-transfer).
#define FAXREPORT_REMOTE_ABORT 0x3314

#define FAXREPORT_LINES 7
#define FAXREPORT_SHIFT 600        // rows above the document page (the box)
#define FAXREPORT_LABEL_RIGHT 360  // labels end here
#define FAXREPORT_VALUE_LEFT 370   // values start here
#define FAXREPORT_FIRST_LINE 184
#define FAXREPORT_LINE_HEIGHT 48

struct FaxReportLine {
    const char* label;  // "Von:", "An:", ...
    char value[320];
};

// The report's label and value texts for a document of pageCount pages.
void FaxReportTexts(const FaxReportInfo* info, int pageCount, FaxReportLine lines[FAXREPORT_LINES]);
// Draws the report onto the document's first page (in place); 1 when drawn.
int FaxReportDraw(const FaxReportInfo* info, PageBitmap* page, int pageCount);
// Parses the document (TIFF or SFF data), draws the report on its first page and
// writes that page as "<path without extension>.report.pdf"; 1 when written.
int FaxReportPdf(const FaxReportInfo* info, const void* data, long long length, const char* path);
// The report's file name for path: its extension replaced by "report.pdf". Returns buf.
char* FaxReportPath(const char* path, char* buf, size_t size);
