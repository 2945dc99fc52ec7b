// Printing through CUPS. The job is a PDF we make ourselves, so what reaches the
// printer does not depend on the print system's raster filters for our bitmaps.
#include "print.h"

#include <cups/cups.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fax.h"
#include "log.h"
#include "pdfwrite.h"
#include "profile.h"
#include "sff.h"

namespace {

const double kPointsPer100mm = 72.0 / 2540.0;  // hundredths of a millimetre to points

// Numbers in the document are written with a point whatever the process's locale.
std::string Num(double v)
{
    // Rounds to four decimals away from zero, then prints the integer parts separately, so no
    // locale decimal sign can appear. For example, 12.34567 gives 123457 and "12.3457", and -0.5
    // gives "-0.5000".
    long long scaled = (long long)(v * 10000.0 + (v < 0 ? -0.5 : 0.5));
    const char* sign = scaled < 0 ? "-" : "";
    if (scaled < 0)
        scaled = -scaled;
    char buf[48];
    snprintf(buf, sizeof(buf), "%s%lld.%04lld", sign, scaled / 10000, scaled % 10000);
    return buf;
}

// Appends the IPP status number and text of this thread's last CUPS call to the given text.
void LogCupsError(const char* text)
{
    LogPrintf("%s %d %s", text, (int)cupsLastError(), cupsLastErrorString());
}

// A destination with its connection and capabilities; released on scope exit.
struct Destination {
    cups_dest_t* dest = nullptr;
    http_t* http = nullptr;
    cups_dinfo_t* info = nullptr;

    // Frees in the reverse order of Open. Members left null by a failed Open are skipped.
    ~Destination()
    {
        if (info)
            cupsFreeDestInfo(info);
        if (http)
            httpClose(http);
        if (dest)
            cupsFreeDests(1, dest);
    }

    // If any step fails, this returns false with the earlier members still set, for the destructor
    // to free. info then stays null, which MediaOf checks.
    bool Open(const char* name)
    {
        dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name, nullptr);
        if (!dest)
            return false;
        // the configured print server (which forwards to remote queues), not the
        // address in the queue's URI
        http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
        if (!http)
            return false;
        info = cupsCopyDestInfo(http, dest);
        return info != nullptr;
    }
};

// Starts from A4 without margins. The destination's default media is taken only when both its
// width and its length are positive, and *found tells the caller which of the two it got.
void MediaOf(Destination& d, PrintMedia* media, int* found)
{
    *media = PrintMedia{21000, 29700, 0, 0, 0, 0};
    *found = 0;
    cups_size_t size;
    if (d.info && cupsGetDestMediaDefault(d.http, d.dest, d.info, CUPS_MEDIA_FLAGS_DEFAULT, &size) &&
        size.width > 0 && size.length > 0) {
        *media = PrintMedia{size.width, size.length, size.left, size.right, size.top, size.bottom};
        *found = 1;
    }
}

}  // namespace

int PrintCheckPrinter(const char* printer, uint32_t* error)
{
    if (error)
        *error = 0;
    if (!printer || !*printer)
        return 0;
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer, nullptr);
    // An existing destination is only looked up here, then released.
    if (dest) {
        cupsFreeDests(1, dest);
        return 1;
    }
    if (error) {
        // A missing queue can leave the last status at OK, so that case is reported as not found.
        ipp_status_t status = cupsLastError();
        *error = status == IPP_STATUS_OK ? (uint32_t)IPP_STATUS_ERROR_NOT_FOUND : (uint32_t)status;
    }
    return 0;
}

int PrintGetMedia(const char* printer, PrintMedia* media)
{
    Destination d;
    int found = 0;
    // A failed Open is ignored here; MediaOf then keeps the A4 default and returns 0.
    if (printer && *printer)
        d.Open(printer);
    MediaOf(d, media, &found);
    return found;
}

// The scale is the usable width in points over the first page's pixel width. A4 without margins
// and a 1728-pixel page give 595.28 / 1728, about 0.3445 points per pixel. With 4 mm margins on
// each side the width is 20200 and the scale is about 0.3314. The top margin is used as y in both
// modes.
void PrintLayout(const PrintMedia* media, int printmode, int firstPageWidth, PrintPlacement* placement)
{
    double extent, x;
    if (printmode == 1) {
        extent = media->width;
        x = 0;
    } else {
        extent = media->width - media->left - media->right;
        x = media->left;
    }
    // Margins as wide as the paper or wider fall back to the full paper width.
    if (extent <= 0)
        extent = media->width;
    // A first-page width of 0 or less would divide by zero, so the scale falls back to 1.0.
    placement->scale = firstPageWidth > 0 ? extent * kPointsPer100mm / firstPageWidth : 1.0;
    placement->x = x * kPointsPer100mm;
    placement->y = media->top * kPointsPer100mm;
}

// Builds the whole document in memory with open_memstream. Every page gets the media's size. Each
// image's size is its pixel size times the single scale taken from the first page.
uint8_t* PrintPdfBuild(const PageBitmap* pages, int count, const PrintMedia* media, int printmode, size_t* length)
{
    *length = 0;
    if (!pages || count <= 0 || !media)
        return nullptr;
    PrintPlacement at;
    PrintLayout(media, printmode, pages[0].width, &at);
    const double paperW = media->width * kPointsPer100mm, paperH = media->length * kPointsPer100mm;

    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    if (!f)
        return nullptr;
    // objects: 1 catalogue, 2 page tree, then per page its page, content and image
    const int objects = 2 + 3 * count;
    // Indexed by object number. Slot 0 stays unused, matching the free entry of the xref.
    std::vector<long> offsets(objects + 1, 0);
    bool ok = true;
    PdfPrintf(f, "%%PDF-1.4\r\n%%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n");
    offsets[1] = ftell(f);
    PdfPrintf(f, "1 0 obj\r\n << /Type /Catalog /Pages 2 0 R >>\r\nendobj\r\n");
    offsets[2] = ftell(f);
    PdfPrintf(f, "2 0 obj\r\n << /Type /Pages /Count %d /Kids [", count);
    for (int i = 0; i < count; i++)
        PdfPrintf(f, " %d 0 R", 3 + 3 * i);
    PdfPrintf(f, " ] >>\r\nendobj\r\n");
    for (int i = 0; i < count && ok; i++) {
        const int pageObj = 3 + 3 * i;
        const PageBitmap* page = &pages[i];
        const double w = page->width * at.scale, h = page->height * at.scale;
        char content[256];
        // PDF's origin is bottom-left, so the image's lower edge goes at paper height minus top
        // margin minus image height. With at.y 0 and a 2292-pixel page at 0.3445, h is about 789.6
        // and the lower edge lands near 52.3 points.
        snprintf(content, sizeof(content), "q %s 0 0 %s %s %s cm /Im0 Do Q", Num(w).c_str(), Num(h).c_str(),
                 Num(at.x).c_str(), Num(paperH - at.y - h).c_str());
        offsets[pageObj] = ftell(f);
        // Each page has its own resources, so every image can use the name Im0.
        PdfPrintf(f,
                  "%d 0 obj\r\n << /Type /Page /Parent 2 0 R /MediaBox [0 0 %s %s]\r\n"
                  "    /Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>\r\nendobj\r\n",
                  pageObj, Num(paperW).c_str(), Num(paperH).c_str(), pageObj + 2, pageObj + 1);
        offsets[pageObj + 1] = ftell(f);
        PdfPrintf(f, "%d 0 obj\r\n << /Length %zu >>\r\nstream\r\n%s\r\nendstream\r\nendobj\r\n", pageObj + 1,
                  strlen(content), content);
        int kind = 0;
        size_t n = 0;
        uint8_t* image = PdfImageData(page, &kind, &n);
        // After a failed image the xref and trailer are still written, but the buffer is freed
        // below.
        if (!image) {
            ok = false;
            break;
        }
        offsets[pageObj + 2] = ftell(f);
        PdfPrintf(f, "%d 0 obj\r\n << /Type /XObject /Subtype /Image /Width %d /Height %d\r\n", pageObj + 2,
                  page->width, page->height);
        PdfPrintf(f, "    /ColorSpace /%s /BitsPerComponent %d\r\n", kind == 2 ? "DeviceRGB" : "DeviceGray",
                  kind == 0 ? 1 : 8);
        PdfPrintf(f, "    /Filter /FlateDecode /Length %zu >>\r\nstream\r\n", n);
        fwrite(image, 1, n, f);
        free(image);
        PdfPrintf(f, "\r\nendstream\r\nendobj\r\n");
    }
    const long xref = ftell(f);
    PdfPrintf(f, "xref\r\n0 %d\r\n0000000000 65535 f\r\n", objects + 1);
    for (int i = 1; i <= objects; i++)
        PdfPrintf(f, "%010ld 00000 n\r\n", offsets[i]);
    PdfPrintf(f, "trailer\r\n << /Size %d /Root 1 0 R >>\r\nstartxref\r\n%ld\r\n%%%%EOF\r\n", objects + 1, xref);
    // ferror catches a failed write anywhere in the stream, including the image fwrite whose
    // result is not checked.
    if (ferror(f))
        ok = false;
    // buffer and size are final only after fclose, so the length is read afterwards.
    fclose(f);
    if (!ok) {
        free(buffer);
        return nullptr;
    }
    *length = size;
    return (uint8_t*)buffer;
}

// Opens the destination and builds the PDF for its default paper. It then creates a job and sends
// the document as that job's only and last part. If the transfer fails, the job is cancelled.
int PrintPages(const PageBitmap* pages, int count, const char* printer, const char* title)
{
    if (!pages || count <= 0 || !printer || !*printer)
        return 0;
    Destination d;
    if (!d.Open(printer)) {
        ipp_status_t status = cupsLastError();
        // As in PrintCheckPrinter, an OK status after a failed Open is logged as not found.
        LogPrintf("print error: CreateDC(): %d %s", status == IPP_STATUS_OK ? (int)IPP_STATUS_ERROR_NOT_FOUND : (int)status,
                  status == IPP_STATUS_OK ? "The printer name is invalid." : cupsLastErrorString());
        return 0;
    }
    PrintMedia media;
    int found = 0;
    MediaOf(d, &media, &found);  // the printer's defaults stand when it names no paper
    // A value of 1 prints across the full paper width; any other value keeps the margins, as
    // PrintLayout shows.
    const int printmode = ProfileGetInt(nullptr, "printmode");
    size_t length = 0;
    uint8_t* document = PrintPdfBuild(pages, count, &media, printmode, &length);
    if (!document) {
        LogPrintf("print error: out of memory");
        return 0;
    }
    // An empty title gives no job name, and "" as the document name below.
    const char* name = title && *title ? title : nullptr;
    int job = 0;
    if (cupsCreateDestJob(d.http, d.dest, d.info, &job, name, 0, nullptr) != IPP_STATUS_OK || job <= 0) {
        // Logs 0 when a job number came back but the create status failed; otherwise it logs the
        // non-positive job number.
        LogPrintf("print error: StartDoc() returned %d", job > 0 ? 0 : job);
        LogCupsError("print error:");
        free(document);
        return 0;
    }
    // The final 1 marks this as the job's last document. CONTINUE means the request body may now
    // be sent.
    bool ok = cupsStartDestDocument(d.http, d.dest, d.info, job, name ? name : "", CUPS_FORMAT_PDF, 0, nullptr, 1) ==
              HTTP_STATUS_CONTINUE;
    ok = ok && cupsWriteRequestData(d.http, (const char*)document, length) == HTTP_STATUS_CONTINUE;
    // the document must be finished even after a failed write, to read the answer
    if (cupsFinishDestDocument(d.http, d.dest, d.info) != IPP_STATUS_OK)
        ok = false;
    free(document);
    if (!ok) {
        LogCupsError("print error:");
        // Once the job exists, any failure cancels it.
        cupsCancelDestJob(d.http, d.dest, job);
        return 0;
    }
    return 1;
}

// Copies a buffer slot, decodes it as SFF and prints every page. The copy is freed as soon as
// decoding is done.
int FaxPrint(int index, const char* printer, const char* title)
{
    if (index < 0 || index >= FAX_SLOTS)
        return 0;
    size_t length = 0;
    uint8_t* data = FaxSlotCopy(index, &length);
    if (!data)
        return 0;
    PageBitmap* pages = nullptr;
    int count = SffDecodePages(&pages, data, length);
    free(data);
    if (count <= 0) {
        // The decoder may leave an array without pages; it is freed with a count of 0.
        if (pages)
            BmpFreePages(pages, 0);
        return 0;
    }
    int result = PrintPages(pages, count, printer, title);
    BmpFreePages(pages, count);
    return result;
}
