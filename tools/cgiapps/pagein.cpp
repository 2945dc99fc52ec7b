// pagein: the fax import program the web server starts for an uploaded document.
// The document is rendered into fax pages (PDF through the docraster library, a TIFF
// as it is), and the pages are written beside dest as SFF, PDF, TIFF and PNG.
#include "cgiapps.h"

#include "cgiapp.h"
#include "docraster.h"
#include "fax.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

const char* const kFaxFolderKeys[] = {"fax.in", "fax.out"};

void WriteCgiError(const char* message)
{
    printf("status: 500 Internal Server Error\n");
    printf("content-type: text/html\n\n");
    printf("<center>\n<h4>%s</h4>\n", message);
    printf("<a href='javascript:history.back();'>Zur\xC3\xBC" "ck</a>\n</center>\n");
}

void WriteSuccess(const char* redir, const std::string& query, int pages)
{
    if (redir && *redir) {
        printf("status: 302 Found\n");
        printf("location: %s?%s&pages=%d\n\n", redir, query.c_str(), pages);
        return;
    }
    printf("status: 200 OK\n");
    printf("content-type: text/html\n\n");
    printf("<center>\n<h4>Upload erfolgreich</h4>\n");
    printf("<a href='javascript:history.back();'>Zur\xC3\xBC" "ck</a>\n</center>\n");
}

// The first bytes of the document, to tell its type.
int DocumentKind(const char* path)
{
    unsigned char head[4] = {0, 0, 0, 0};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n == 4 && memcmp(head, "%PDF", 4) == 0)
        return 1;
    if (n == 4 && FaxDataKind(head) == FAXKIND_TIFF)
        return 2;
    return 0;
}

// The docraster library of the program folder; the CGI programs live one level
// below it (cgi-bin/), so its tools/ is looked for there too.
DocRasterFunc BindRenderer()
{
    const std::string folder = PlatformProgramFolder();
    const std::string candidates[] = {folder + "tools/libdocraster.so", folder + "../tools/libdocraster.so",
                                      folder + "libdocraster.so"};
    for (const std::string& path : candidates) {
        if (access(path.c_str(), F_OK) != 0)
            continue;
        // Bound here rather than through the fax module, whose conversion of this
        // program is never given a PDF.
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            continue;
        if (void* fn = dlsym(lib, "docraster")) {
            // A document that is not rendered within a minute of the start is given up.
            typedef void (*LimitsFn)(unsigned, unsigned long long, unsigned, unsigned);
            if (LimitsFn limits = (LimitsFn)dlsym(lib, "docraster_set_limits"))
                limits(0, 0, 0, 60000);
            return (DocRasterFunc)fn;
        }
        dlclose(lib);
    }
    return nullptr;
}

}  // namespace

int PageInMain()
{
    CgiDrainInput();
    std::string query = CgiCleanText(getenv("QUERY_STRING"), 260);
    const char* redir = CgiParam("redir");
    const char* file = CgiParam("file");
    const char* dest = CgiParam("dest");
    if (!file || !*file) {
        WriteCgiError("Systemfehler: Parameter 'file' fehlt");
        return 0;
    }
    if (!dest || !*dest) {
        WriteCgiError("Systemfehler: Parameter 'dest' fehlt");
        return 0;
    }
    CgiUseProfile();
    // The request names the places: only an uploaded file is read, only the fax
    // folders are written, and only a local page is redirected to.
    if (!CgiFileInside(file, CgiUploadFolder())) {
        WriteCgiError("Systemfehler: Parameter 'file' ist ung\xC3\xBCltig");
        return 0;
    }
    // The upload was made for this request and is left to this program: it goes,
    // with everything made on the way, whichever way the run ends.
    CgiTempFiles temps;
    temps.paths.push_back(file);
    std::string target;
    if (!CgiTargetInside(dest, CgiFolders("spool", kFaxFolderKeys, 2), &target)) {
        WriteCgiError("Systemfehler: Parameter 'dest' ist ung\xC3\xBCltig");
        return 0;
    }
    if (redir && *redir && !CgiRedirValid(redir)) {
        WriteCgiError("Systemfehler: Parameter 'redir' ist ung\xC3\xBCltig");
        return 0;
    }

    std::string tiff;
    int kind = DocumentKind(file);
    if (kind == 2) {
        tiff = file;
    } else if (kind == 1) {
        DocRasterFunc render = BindRenderer();
        if (!render) {
            WriteCgiError("Verbindung zu Faxdienst fehlgeschlagen");
            return 0;
        }
        // Rendered into a private folder of this run, removed on every way out.
        std::string folder = PlatformTempFolder() + "pageinXXXXXX";
        if (PlatformTempFolder().empty() || !mkdtemp(folder.data())) {
            WriteCgiError("Faxumwandlung fehlgeschlagen");
            return 0;
        }
        temps.folders.push_back(folder);
        tiff = folder + "/document.tif";
        temps.paths.push_back(tiff);
        int rc = render(tiff.c_str(), file, 200);
        if (rc == DOCRASTER_E_TIMEOUT) {
            WriteCgiError("Faxumwandlung fehlgeschlagen: Timeout \xC3\xBC" "berschritten");
            return 0;
        }
        if (rc != 0) {
            WriteCgiError("Faxumwandlung fehlgeschlagen");
            return 0;
        }
    } else {
        WriteCgiError("Faxumwandlung fehlgeschlagen: F\xC3\xBCr den angegebenen Dokumententyp ist kein "
                      "geeignetes Programm installiert");
        return 0;
    }

    int pages = 0;
    size_t length = 0;
    uint8_t* sff = TiffToSff(tiff.c_str(), &length, &pages);
    if (!sff || pages <= 0) {
        free(sff);
        WriteCgiError("Faxumwandlung fehlgeschlagen: TIFF-Lesefehler");
        return 0;
    }
    int written = FaxConvert(sff, (long long)length, target.c_str(), 15, nullptr);
    free(sff);
    static const struct {
        int flag;
        const char* message;
    } kMissing[] = {
        {FAXCONV_SFF, "Faxumwandlung fehlgeschlagen: SFF-Schreibfehler"},
        {FAXCONV_PDF, "Faxumwandlung fehlgeschlagen: PDF-Schreibfehler"},
        {FAXCONV_PNG, "Faxumwandlung fehlgeschlagen: PNG-Schreibfehler"},
        {FAXCONV_TIFF, "Faxumwandlung fehlgeschlagen: TIFF-Schreibfehler"},
    };
    for (const auto& m : kMissing) {
        if (!(written & m.flag)) {
            WriteCgiError(m.message);
            return 0;
        }
    }
    WriteSuccess(redir, query, pages);
    return 0;
}
