// Fax buffers, document recognition and conversion, and the binding of docraster.
#include "fax.h"

#include <cairo.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "docraster.h"
#include "files.h"
#include "log.h"
#include "outfile.h"
#include "pdfwrite.h"
#include "platform.h"
#include "sff.h"
#include "tiffpng.h"
#include "trackedlock.h"

namespace {

// Slots are claimed by FaxAlloc, filled by FaxAppend and emptied by FaxFree or FaxInit. The in_use
// flag is changed only while faxLock is held; data, used and capacity are changed only while the
// slot's own mutex is held.
FaxBufferSlot faxSlots[FAX_SLOTS];
// Keeps two callers of FaxAlloc from claiming the same slot. FaxInit, FaxAlloc and FaxFree take it
// before a slot mutex, never after one, and that order has to be kept.
TrackedLock faxLock = TRACKED_LOCK_INITIALIZER;
// One per slot: the line's thread appends (and may move the data) while the
// dialog converts or prints it. Held only for a copy or an append.
std::mutex slotLocks[FAX_SLOTS];
// Set by DocRasterBindFile and never reset. While it is null, ReadPdfPages refuses every PDF.
DocRasterFunc docRaster = nullptr;

// Capacity grows from its current value in steps of this size. For example, appending 20000 bytes
// to an empty slot gives 16384, then 32768.
const size_t FAX_GROW_STEP = 16384;

// Replaces the extension of the path's last component only, so a '.' in a folder
// name never moves the output into another folder ("a.d/fax" gives "a.d/fax.pdf").
std::string OutputPath(const char* path, const char* ext)
{
    std::string p = path;
    size_t slash = p.find_last_of('/');
    size_t dot = p.find_last_of('.');
    // A dot counts as an extension only when it comes after the last slash. For example,
    // "out/page.sff" becomes "out/page" before ext is added.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        p.resize(dot);
    return p + ext;
}

// Writes data into a new temporary file; its path in path. 0 (logged) on failure.
int TempWrite(const void* data, size_t length, const char* ext, char* path, size_t size)
{
    FILE* f = TempFileOpen(path, size, ext);
    if (!f) {
        LogPrintf("fax error: can't create temporary file");
        return 0;
    }
    // A close can fail while it flushes buffered data, so a failed fclose also counts as a failed
    // write.
    bool ok = fwrite(data, 1, length, f) == length;
    if (fclose(f) != 0)
        ok = false;
    if (!ok) {
        // The partial file is removed, so a failure leaves no truncated copy behind.
        unlink(path);
        LogPrintf("fax error: can't create temporary file");
        return 0;
    }
    return 1;
}

// Reads all pages of a TIFF file and fits them to the fax page; the page count, or 0
// after logging why.
int ReadTiffPages(const char* path, PageBitmap** pages)
{
    // A negative count means the file is not a readable TIFF, and 0 means it has no pages. Both
    // cases are logged differently and return 0.
    int n = TiffReadPages(pages, path);
    if (n < 0) {
        LogPrintf("fax error: bad TIFF format");
        return 0;
    }
    if (n == 0) {
        LogPrintf("fax error: can't parse TIFF content or no content");
        return 0;
    }
    // Each page is fitted to the fax page size; the result of BmpFit is not checked.
    for (int i = 0; i < n; i++)
        BmpFit(&(*pages)[i], FAX_PAGE_WIDTH, FAX_PAGE_HEIGHT);
    return n;
}

// Turns a docraster result code into the text of the log line; codes not listed give "unknown
// error".
const char* DocRasterReason(int rc)
{
    switch (rc) {
    case DOCRASTER_E_ARGS: return "bad arguments";
    case DOCRASTER_E_OPEN: return "not a readable PDF document";
    case DOCRASTER_E_LOCKED: return "document is password protected";
    case DOCRASTER_E_NOPAGES: return "no pages (or a page tree that loops)";
    case DOCRASTER_E_PAGES: return "too many pages";
    case DOCRASTER_E_PAGESIZE: return "page too large";
    case DOCRASTER_E_RENDER: return "page cannot be rendered";
    case DOCRASTER_E_WRITE: return "TIFF file cannot be written";
    case DOCRASTER_E_LIMIT: return "memory or processor time limit reached";
    case DOCRASTER_E_TIMEOUT: return "time limit reached";
    case DOCRASTER_E_WORKER: return "rendering process failed";
    default: return "unknown error";
    }
}

// PDF through docraster, inside a private folder of our own so no other process
// can plant or swap the files between the steps.
int ReadPdfPages(const void* data, size_t length, PageBitmap** pages)
{
    if (!docRaster) {
        LogPrintf("fax error: no PDF support");
        return 0;
    }
    std::string base = PlatformTempFolder();
    if (base.empty()) {
        LogPrintf("fax error: can't create temporary file");
        return 0;
    }
    // mkdtemp replaces the trailing XXXXXX and creates the folder with mode 0700. The name is
    // joined to the temp folder string directly, with no separator added.
    std::string folderTemplate = base + "orvapdfXXXXXX";
    if (!mkdtemp(folderTemplate.data())) {
        LogPrintf("fax error: can't create temporary file");
        return 0;
    }
    // Copied only after mkdtemp has written the unique suffix into the template's buffer.
    const std::string folder = folderTemplate;
    const std::string pdf = folder + "/document.pdf";
    const std::string tif = folder + "/document.tif";
    int n = 0;
    if (!OutFileWriteAll(pdf.c_str(), data, length)) {
        LogPrintf("fax error: can't create temporary file");
    } else {
        int rc = docRaster(tif.c_str(), pdf.c_str(), 200);
        // The PDF copy is removed as soon as docraster returns, whether or not it succeeded.
        unlink(pdf.c_str());
        if (rc != 0) {
            LogPrintf("fax error: can't convert PDF to TIFF (error %d)", rc);
            LogPrintf("fax error: PDF refused: %s", DocRasterReason(rc));
        }
        else
            n = ReadTiffPages(tif.c_str(), pages);
        // Both files are gone at this point, so rmdir finds the folder empty.
        unlink(tif.c_str());
    }
    rmdir(folder.c_str());
    return n;
}

}  // namespace

// Frees every slot's data and marks all slots free, then tries to bind docraster. It returns 1
// even when the lock or the binding fails.
int FaxInit()
{
    if (MUTEX_ENTER(&faxLock)) {
        for (int i = 0; i < FAX_SLOTS; i++) {
            // The slot mutex is held so a line thread's append cannot interleave with the reset.
            std::lock_guard<std::mutex> hold(slotLocks[i]);
            free(faxSlots[i].data);
            faxSlots[i] = FaxBufferSlot{0, nullptr, 0, 0};
        }
        MUTEX_LEAVE(&faxLock);
    }
    DocRasterBind();
    return 1;
}

void FaxExit() {}

// Returns the lowest free slot index, or -1 when the lock fails or every slot is in use. A claimed
// slot starts empty with no data.
int FaxAlloc()
{
    if (!MUTEX_ENTER(&faxLock))
        return -1;
    int index = -1;
    for (int i = 0; i < FAX_SLOTS; i++) {
        if (!faxSlots[i].in_use) {
            std::lock_guard<std::mutex> hold(slotLocks[i]);
            free(faxSlots[i].data);
            faxSlots[i] = FaxBufferSlot{1, nullptr, 0, 0};
            index = i;
            break;
        }
    }
    MUTEX_LEAVE(&faxLock);
    if (index < 0)
        LogPrintf("fax error: no resources available");
    return index;
}

// Out-of-range or unused indices are ignored. The buffer is released and the slot becomes free for
// FaxAlloc.
void FaxFree(int index)
{
    if (index < 0 || index >= FAX_SLOTS || !faxSlots[index].in_use)
        return;
    if (!MUTEX_ENTER(&faxLock))
        return;
    {
        std::lock_guard<std::mutex> hold(slotLocks[index]);
        faxSlots[index].in_use = 0;
        free(faxSlots[index].data);
        faxSlots[index].data = nullptr;
        faxSlots[index].used = 0;
        faxSlots[index].capacity = 0;
    }
    MUTEX_LEAVE(&faxLock);
}

// No lock is taken. For the bytes themselves, FaxSlotCopy gives a copy made under the slot's
// mutex.
const FaxBufferSlot* FaxSlotGet(int index)
{
    return index >= 0 && index < FAX_SLOTS ? &faxSlots[index] : nullptr;
}

// Returns 0 for a bad index, an unused slot, the size limit or short memory, and the slot is left
// as it was. Returns 1 otherwise, including when nothing was stored.
int FaxAppend(int index, const void* bytes, size_t length)
{
    if (index < 0 || index >= FAX_SLOTS)
        return 0;
    std::lock_guard<std::mutex> hold(slotLocks[index]);
    if (!faxSlots[index].in_use)
        return 0;
    FaxBufferSlot& s = faxSlots[index];
    const uint8_t* p = (const uint8_t*)bytes;
    if (!p || length == 0)
        return 1;
    // Until a slot has data, everything before the first "Sfff" is dropped. For example, a 10-byte
    // chunk whose magic starts at byte 2 stores 8 bytes. A chunk without the magic is dropped
    // whole, so the next chunk is searched again.
    if (s.used == 0) {
        // a slot's data always begins with the SFF magic
        const void* magic = memmem(p, length, "Sfff", 4);
        if (!magic)
            return 1;
        length -= (size_t)((const uint8_t*)magic - p);
        p = (const uint8_t*)magic;
    }
    // The check is written as a subtraction so used + length cannot overflow; used never passes
    // FAX_SLOT_MAX_BYTES.
    if (length > FAX_SLOT_MAX_BYTES - s.used) {
        LogPrintf("fax error: received fax larger than %zu bytes, data dropped", FAX_SLOT_MAX_BYTES);
        return 0;
    }
    if (s.used + length > s.capacity) {
        size_t capacity = s.capacity;
        while (capacity < s.used + length)
            capacity += FAX_GROW_STEP;
        // When realloc fails, the old block and the slot's fields stay valid and unchanged.
        uint8_t* grown = (uint8_t*)realloc(s.data, capacity);
        if (!grown) {
            LogPrintf("fax error: out of memory for %zu bytes of fax data", capacity);
            return 0;
        }
        s.data = grown;
        s.capacity = capacity;
    }
    memcpy(s.data + s.used, p, length);
    s.used += length;
    return 1;
}

// The caller frees the copy. It returns NULL with *length 0 for a bad index, an unused or empty
// slot, or short memory.
uint8_t* FaxSlotCopy(int index, size_t* length)
{
    *length = 0;
    if (index < 0 || index >= FAX_SLOTS)
        return nullptr;
    std::lock_guard<std::mutex> hold(slotLocks[index]);
    const FaxBufferSlot& s = faxSlots[index];
    if (!s.in_use || !s.data || !s.used)
        return nullptr;
    uint8_t* copy = (uint8_t*)malloc(s.used);
    if (!copy) {
        LogPrintf("fax error: out of memory for %zu bytes of fax data", s.used);
        return nullptr;
    }
    memcpy(copy, s.data, s.used);
    *length = s.used;
    return copy;
}

// Returns FaxConvert's result, or 0 when the slot holds no data yet.
int FaxConvertSlot(int index, const char* path, int flags, int* pageCount)
{
    // The data received so far, copied: the line may still append (and move it).
    size_t length = 0;
    uint8_t* data = FaxSlotCopy(index, &length);
    if (!data)
        return 0;
    int result = FaxConvert(data, (long long)length, path, flags, pageCount);
    free(data);
    return result;
}

// Reads four bytes, so the caller must supply at least that many. The two TIFF tests are the
// little-endian "II" and big-endian "MM" headers.
int FaxDataKind(const void* data)
{
    if (!data)
        return FAXKIND_OTHER;
    const uint8_t* b = (const uint8_t*)data;
    if (memcmp(b, "Sfff", 4) == 0)
        return FAXKIND_SFF;
    if ((b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00) ||
        (b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && b[3] == 0x2A))
        return FAXKIND_TIFF;
    return FAXKIND_OTHER;
}

// Returns a mask of the FAXCONV flags whose outputs were written, and 0 when the input could not
// be read. *pageCount is set only after pages were decoded.
static int ConvertDocument(const void* data, long long length, const char* path, int flags, int* pageCount)
{
    if (pageCount)
        *pageCount = 0;
    if (!data || length <= 0)
        return 0;
    if (!path || !*path)
        return 0;
    const uint8_t* bytes = (const uint8_t*)data;
    PageBitmap* pages = nullptr;
    int n = 0;
    // Shorter input can never match a signature, so FaxDataKind is not called on it.
    const int kind = length >= 4 ? FaxDataKind(data) : FAXKIND_OTHER;
    if (kind == FAXKIND_SFF) {
        n = SffDecodePages(&pages, bytes, (size_t)length);
        if (n < 0)
            LogPrintf("fax error: bad SFF format");
        else if (n == 0)
            LogPrintf("fax error: can't parse SFF content or no content");
    } else if (kind == FAXKIND_TIFF) {
        char tmp[1024];
        if (TempWrite(data, (size_t)length, "tif", tmp, sizeof(tmp))) {
            n = ReadTiffPages(tmp, &pages);
            unlink(tmp);
        }
    } else if (length >= 4 && memcmp(bytes, "%PDF", 4) == 0) {
        n = ReadPdfPages(data, (size_t)length, &pages);
    } else {
        LogPrintf("fax error: input is not TIFF, SFF or PDF");
    }
    // A negative n means failure, so the count passed is clamped to 0. In that case only the
    // array, if any, is released.
    if (n <= 0) {
        BmpFreePages(pages, n > 0 ? n : 0);
        return 0;
    }
    if (pageCount)
        *pageCount = n;
    int result = 0;
    // Each output is tried on its own, and a failure does not stop the next one. For example, with
    // PDF and SFF asked for and the PDF write failing, the result is FAXCONV_SFF alone.
    if ((flags & FAXCONV_PDF) && PdfWritePages(OutputPath(path, ".pdf").c_str(), pages, n))
        result |= FAXCONV_PDF;
    if ((flags & FAXCONV_TIFF) && TiffWritePages(OutputPath(path, ".tif").c_str(), pages, n))
        result |= FAXCONV_TIFF;
    if ((flags & FAXCONV_PNG) && PngWritePages(OutputPath(path, ".png").c_str(), pages, 216, 292))
        result |= FAXCONV_PNG;
    if (flags & FAXCONV_SFF) {
        const std::string sff = OutputPath(path, ".sff");
        int ok;
        // SFF input is written back byte for byte rather than re-encoded from the decoded pages.
        if (kind == FAXKIND_SFF) {
            ok = OutFileWriteAll(sff.c_str(), data, (size_t)length);
        } else {
            // The line code knows only pure black: pages are made black and white
            // first, or their dark grey text would vanish. Judged by the pixels, not
            // the colour kind: a 16-bit or 4-bit grey TIFF page counts as kind 0.
            // Pure black and white pages pass unchanged. SFF comes last, so the
            // other outputs keep the pages as they were.
            for (int i = 0; i < n; i++)
                BmpToBilevel(&pages[i]);
            ok = SffWrite(sff.c_str(), pages, n);
        }
        if (ok)
            result |= FAXCONV_SFF;
    }
    BmpFreePages(pages, n);
    return result;
}

// errno is set from the output file layer even when the result is 0.
int FaxConvert(const void* data, long long length, const char* path, int flags, int* pageCount)
{
    OutFileClearError();
    int result = ConvertDocument(data, length, path, flags, pageCount);
    // The caller tells a full disk (the server's to solve) from a document that could
    // not be read (the sender's).
    errno = OutFileLastError();
    return result;
}

int DocRasterBindFile(const char* path)
{
    // RTLD_NOW resolves every symbol at load, so a broken library fails here rather than at the
    // first conversion. RTLD_LOCAL keeps its symbols out of the global namespace.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return 0;
    DocRasterFunc fn = (DocRasterFunc)dlsym(lib, "docraster");
    if (!fn) {
        dlclose(lib);
        return 0;
    }
    // the library stays loaded for the life of the process
    docRaster = fn;
    LogPrintf("PDF support enabled");
    return 1;
}

// Binds only once and returns 1 if already bound. The tools subfolder is tried before the program
// folder itself. The folder string is joined to the file names with no separator added.
int DocRasterBind()
{
    if (docRaster)
        return 1;
    // Only from our own program folder: a bare name would let the loader search
    // LD_LIBRARY_PATH and the current folder.
    const std::string folder = PlatformProgramFolder();
    if (folder.empty())
        return 0;
    if (DocRasterBindFile((folder + "tools/libdocraster.so").c_str()))
        return 1;
    return DocRasterBindFile((folder + "libdocraster.so").c_str());
}

// Unlike ReadTiffPages, the pages are not fitted to the fax page size. The PNG overlay goes on
// before the pages are made black and white, so it is reduced with them. Returns NULL with zero
// outputs on any failure.
uint8_t* TiffToSff(const char* tiffPath, size_t* length, int* pageCount)
{
    if (length)
        *length = 0;
    if (pageCount)
        *pageCount = 0;
    if (!tiffPath || !FileExists(tiffPath)) {
        LogPrintf("error: can't open <%s>", tiffPath ? tiffPath : "");
        return nullptr;
    }
    PageBitmap* pages = nullptr;
    int n = TiffReadPages(&pages, tiffPath);
    if (n <= 0)
        return nullptr;
    FaxOverlayPng(pages, n);
    for (int i = 0; i < n; i++)
        BmpToBilevel(&pages[i]);
    size_t len = 0;
    uint8_t* sff = SffEncode(pages, n, &len);
    BmpFreePages(pages, n);
    if (!sff)
        return nullptr;
    if (length)
        *length = len;
    if (pageCount)
        *pageCount = n;
    return sff;
}

// The TIFF bytes go through a temporary file, which is removed once TiffToSff has read it.
uint8_t* TiffDataToSff(const void* data, size_t length, size_t* sffLength, int* pageCount)
{
    if (sffLength)
        *sffLength = 0;
    if (pageCount)
        *pageCount = 0;
    char tmp[1024];
    if (!data || !TempWrite(data, length, "tif", tmp, sizeof(tmp)))
        return nullptr;
    uint8_t* sff = TiffToSff(tmp, sffLength, pageCount);
    unlink(tmp);
    return sff;
}

// Only data with a TIFF header is written out and read; anything else gives NULL.
char* TiffPageTexts(const void* data, size_t length)
{
    if (!data || length < 4 || FaxDataKind(data) != FAXKIND_TIFF)
        return nullptr;
    char tmp[1024];
    if (!TempWrite(data, length, "tif", tmp, sizeof(tmp)))
        return nullptr;
    char* texts = TiffReadTexts(tmp);
    unlink(tmp);
    return texts;
}

// The page count is checked first, so a file with no readable pages is refused before it is read.
// The result holds the file's raw bytes, not decoded pages.
char* TiffFileLoad(const char* tiffPath, size_t* length, int* pageCount)
{
    if (length)
        *length = 0;
    if (pageCount)
        *pageCount = 0;
    int n = TiffPageCount(tiffPath);
    if (n <= 0) {
        LogPrintf("error: reading TIFF file <%s>: %d", tiffPath ? tiffPath : "", n);
        return nullptr;
    }
    size_t size = 0;
    char* data = FileReadAll(tiffPath, &size);
    if (!data)
        return nullptr;
    if (length)
        *length = size;
    if (pageCount)
        *pageCount = n;
    return data;
}

// Returns 0 after logging when the TIFF gives no pages; otherwise it returns PngWritePages's
// result.
int TiffToPng(const char* tiffPath, const char* pngPath, int width, int height)
{
    PageBitmap* pages = nullptr;
    int n = TiffReadPages(&pages, tiffPath, 1, 1);
    if (n <= 0) {
        LogPrintf("error: reading TIFF file <%s>: %d", tiffPath ? tiffPath : "", n);
        return 0;
    }
    int ok = PngWritePages(pngPath, pages, width, height);
    BmpFreePages(pages, n);
    return ok;
}

int TiffToPdf(const char* tiffPath, const char* pdfPath)
{
    PageBitmap* pages = nullptr;
    int n = TiffReadPages(&pages, tiffPath);
    if (n <= 0) {
        LogPrintf("error: reading TIFF file <%s>: %d", tiffPath ? tiffPath : "", n);
        return 0;
    }
    int ok = PdfWritePages(pdfPath, pages, n);
    BmpFreePages(pages, n);
    return ok;
}

// A negative box side means the picture's own side. The picture is centred with integer division:
// a 61-pixel side in a 100-pixel box starts 19 pixels in. A larger picture gets a negative offset
// and is cut evenly by the clip. cairo_save and cairo_restore keep the clip from outliving the
// call.
int PngDrawFit(cairo_t* dc, int x, int y, int boxWidth, int boxHeight, const char* pngPath)
{
    PageBitmap* picture = nullptr;
    if (!dc || PngReadImage(&picture, pngPath) != 1)
        return 0;
    if (boxWidth < 0)
        boxWidth = picture->width;
    if (boxHeight < 0)
        boxHeight = picture->height;
    cairo_save(dc);
    cairo_rectangle(dc, x, y, boxWidth, boxHeight);
    cairo_clip(dc);
    int ok = BmpDraw(dc, x + (boxWidth - picture->width) / 2, y + (boxHeight - picture->height) / 2, picture);
    cairo_restore(dc);
    BmpDelete(picture);
    return ok;
}

// Draws the picture at its own size, with its top left corner at (x, y).
int PngDraw(cairo_t* dc, int x, int y, const char* pngPath)
{
    return PngDrawFit(dc, x, y, -1, -1, pngPath);
}
