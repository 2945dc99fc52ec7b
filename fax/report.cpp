// Fax send report: the sent document's first page under a box with the
// transmission's data, written as a one-page PDF.
#include "report.h"

#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fax.h"
#include "headline.h"
#include "log.h"
#include "pdfwrite.h"
#include "sff.h"
#include "tiffpng.h"
#include "timevalue.h"

namespace {

// A text field of the record, read no further than its size even without a NUL.
std::string Field(const char* field, size_t size)
{
    // strnlen stops at size, so a field filled to its end without a NUL still yields at most size
    // characters.
    return std::string(field, strnlen(field, size));
}

const char* Plural(int n)
{
    // Returns the plural suffix, turning "Seite" into "Seiten" whenever n is not 1, including 0.
    return n == 1 ? "" : "n";
}

}  // namespace

// Fills the label and value of every line in the report box; snprintf cuts each value to its
// buffer. The extent line shows both counts when the document's page count differs from
// info->pages. For example, 3 and 2 give "3 Seiten (2 Seiten ...)".
void FaxReportTexts(const FaxReportInfo* info, int pageCount, FaxReportLine lines[FAXREPORT_LINES])
{
    static const char* const labels[FAXREPORT_LINES] = {
        "Von:", "An:", "Beginn:", "Ende:", "Umfang:", "\xC3\x9C" "bertragung:", "Status:",
    };
    for (int i = 0; i < FAXREPORT_LINES; i++) {
        lines[i].label = labels[i];
        // Any line not set below starts empty.
        lines[i].value[0] = 0;
    }
    const std::string sender = Field(info->sender, sizeof(info->sender));
    const std::string receiver = Field(info->receiver, sizeof(info->receiver));
    const std::string receiverId = Field(info->receiverId, sizeof(info->receiverId));
    snprintf(lines[0].value, sizeof(lines[0].value), "%s", sender.c_str());
    // The receiver id is added in quotes only when it is present.
    if (!receiverId.empty())
        snprintf(lines[1].value, sizeof(lines[1].value), "%s ('%s')", receiver.c_str(), receiverId.c_str());
    else
        snprintf(lines[1].value, sizeof(lines[1].value), "%s", receiver.c_str());
    TimeFormatLong(info->start, lines[2].value, sizeof(lines[2].value));
    TimeFormatLong(info->end, lines[3].value, sizeof(lines[3].value));
    const int sent = info->pages;
    if (pageCount == sent)
        snprintf(lines[4].value, sizeof(lines[4].value), "%d Seite%s", pageCount, Plural(pageCount));
    else
        snprintf(lines[4].value, sizeof(lines[4].value), "%d Seite%s (%d Seite%s \xC3\xBC" "bertragen)", pageCount,
                 Plural(pageCount), sent, Plural(sent));
    snprintf(lines[5].value, sizeof(lines[5].value), "%d bps, %s Aufl\xC3\xB6sung", (int)info->bitRate,
             info->resolution ? "hohe" : "normale");
    // Any end reason other than a remote abort reads "OK".
    if (info->endReason == FAXREPORT_REMOTE_ABORT)
        snprintf(lines[6].value, sizeof(lines[6].value),
                 "3314/Verbindungsabbau w\xC3\xA4hrend der \xC3\x9C" "bertragung (Abbruch Gegenstelle)");
    else
        snprintf(lines[6].value, sizeof(lines[6].value), "OK");
}

// Draws the report in place on the page's cairo context. The page is copied, cleared to white,
// then redrawn shifted down by FAXREPORT_SHIFT and fitted into the remaining height. The box and
// its texts go on top. Returns 1 only when cairo reports no error.
int FaxReportDraw(const FaxReportInfo* info, PageBitmap* page, int pageCount)
{
    if (!info || !page || !BmpCreateDC(page))
        return 0;
    cairo_t* dc = page->dc;
    const int W = page->width;

    // The whole page goes under the box: only white rows at its bottom are dropped,
    // else it is scaled down (proportions kept, centred) so nothing of it is lost.
    PageBitmap copy;
    if (!BmpInit(&copy, page->width, page->height, BMP_WHITE))
        return 0;
    // The flush makes the pixel memory hold all earlier drawing before it is copied.
    cairo_surface_flush(page->bitmap);
    memcpy(copy.pixels, page->pixels, (size_t)page->width * page->height * 4);
    copy.colorKind = page->colorKind;
    cairo_save(dc);
    cairo_set_source_rgb(dc, 1, 1, 1);
    cairo_paint(dc);
    cairo_restore(dc);
    // If the page is no taller than the shift, or the fit fails, the area below the box stays
    // white.
    if (page->height > FAXREPORT_SHIFT && BmpFit(&copy, page->width, page->height - FAXREPORT_SHIFT))
        BmpDraw(dc, 0, FAXREPORT_SHIFT, &copy);
    BmpFree(&copy);

    // the box: white inside, a one-pixel black border from (100, 100) to (W - 100, 550)
    cairo_save(dc);
    cairo_set_antialias(dc, CAIRO_ANTIALIAS_NONE);
    // The fill covers the box area, so none of the page shows behind the texts.
    cairo_rectangle(dc, 100, 100, W - 200, 450);
    cairo_set_source_rgb(dc, 1, 1, 1);
    cairo_fill(dc);
    // Half-pixel coordinates centre the one-pixel line on whole pixels, which gives a sharp border
    // with antialiasing off.
    cairo_rectangle(dc, 100.5, 100.5, W - 201, 449);
    cairo_set_source_rgb(dc, 0, 0, 0);
    cairo_set_line_width(dc, 1);
    cairo_stroke(dc);
    cairo_restore(dc);

    if (!FaxSelectFont(dc, FAXFONT_REPORT))
        return 0;
    FaxDrawText(dc, 370, 120, "Faxsendebericht", FAXTEXT_CENTER);
    FaxReportLine lines[FAXREPORT_LINES];
    FaxReportTexts(info, pageCount, lines);
    for (int i = 0; i < FAXREPORT_LINES; i++) {
        const int y = FAXREPORT_FIRST_LINE + i * FAXREPORT_LINE_HEIGHT;
        FaxDrawText(dc, FAXREPORT_LABEL_RIGHT, y, lines[i].label, FAXTEXT_RIGHT);
        FaxDrawText(dc, FAXREPORT_VALUE_LEFT, y, lines[i].value, FAXTEXT_LEFT);
    }
    // Flushes again so that PdfWritePages reads the drawn pixels.
    cairo_surface_flush(page->bitmap);
    return cairo_status(dc) == CAIRO_STATUS_SUCCESS;
}

// Replaces the extension after the last dot, when that dot follows the last slash. For example,
// "/fax/in.sff" becomes "/fax/in.report.pdf", "a.d/fax" becomes "a.d/fax.report.pdf", and null
// gives ".report.pdf". snprintf cuts the result to size.
char* FaxReportPath(const char* path, char* buf, size_t size)
{
    std::string out = path ? path : "";
    size_t slash = out.find_last_of('/'), dot = out.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        out.resize(dot + 1);
    else
        out += '.';
    out += "report.pdf";
    snprintf(buf, size, "%s", out.c_str());
    return buf;
}

int FaxReportPdf(const FaxReportInfo* info, const void* data, long long length, const char* path)
{
    if (!info || !path || !*path)
        return 0;
    PageBitmap* pages = nullptr;
    int count = 0;
    if (data && length > 0) {
        // Data of at least 4 bytes is checked for TIFF; anything else is decoded as SFF.
        if (length >= 4 && FaxDataKind(data) == FAXKIND_TIFF)
            count = TIFFParse(&pages, data, (size_t)length);
        else
            count = SffDecodePages(&pages, (const uint8_t*)data, (size_t)length);
    }
    if (count <= 0) {
        if (pages)
            BmpFreePages(pages, 0);
        LogPrintf("error writing fax report: can't parse data");
        return 0;
    }
    char out[4096];
    FaxReportPath(path, out, sizeof(out));
    int result = 0;
    // Only the first page gets the report and is written. All pages are freed afterwards.
    if (FaxReportDraw(info, &pages[0], count))
        result = PdfWritePages(out, pages, 1);
    if (!result)
        LogPrintf("error writing fax report: can't write pdf");
    BmpFreePages(pages, count);
    return result;
}
