// Print or copy a received fax: recipient entries that are no mail address name a
// printer (the fax is printed there) or a folder (its files are copied into it).
#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "files.h"
#include "log.h"
#include "profile.h"
#include "strutil.h"
#include "supportinternal.h"

namespace {

// Copies src to dst without overwriting; 0 or the errno. A failed copy leaves no file.
int CopyFile(const std::string& src, const std::string& dst)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    // O_EXCL makes an existing destination fail with EEXIST, and O_NOFOLLOW refuses a symlink
    // there; the unlink below only ever removes a file this call created.
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (out < 0) {
        int e = errno;
        close(in);
        return e;
    }
    int err = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        // write may take fewer bytes than asked, so the rest of the chunk is written until all n
        // bytes are out; EINTR is retried.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                err = errno;
                break;
            }
            done += w;
        }
        if (err)
            break;
    }
    close(in);
    // A close error on the output counts only when no read or write error came first, so the first
    // error is the one returned.
    if (close(out) != 0 && !err)
        err = errno;
    if (err)
        unlink(dst.c_str());
    return err;
}

// Swaps the part after the last dot for ext, but only when that dot comes after the last slash:
// "/in/fax.sff" with ".pdf" gives "/in/fax.pdf", while "/in.d/fax" gives "/in.d/fax.pdf".
std::string WithExtension(const char* path, const char* ext)
{
    std::string p = path;
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        p.resize(dot);
    return p + ext;
}

}  // namespace

int CheckPrinter(const char* printer)
{
    if (!printer || !*printer)
        return EINVAL;
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer, nullptr);
    if (dest) {
        cupsFreeDests(1, dest);
        return 0;
    }
    ipp_status_t status = cupsLastError();
    // Without a destination, a last status up to IPP_STATUS_OK_EVENTS_COMPLETE still counts as 0;
    // any higher status is returned as the error number.
    return status <= IPP_STATUS_OK_EVENTS_COMPLETE ? 0 : (int)status;
}

int CopyFaxFiles(DialogRecord* rec, const char* faxPath, const char* folder, int copyFlags)
{
    if (!faxPath || !folder || !*folder)
        return EINVAL;
    std::string dir = folder;
    // The check above ensures the folder is non-empty, so back() has a character to read.
    if (dir.back() != '/')
        dir += '/';
    // Keeps the first copy error only; a later success does not clear it. When copyFlags selects
    // no format, nothing is copied and the result is 0.
    int first = 0;
    for (auto [flag, ext] : {std::pair<int, const char*>{FAXCOPY_PDF, ".pdf"}, {FAXCOPY_TIF, ".tif"}}) {
        if (!(copyFlags & flag))
            continue;
        std::string src = WithExtension(faxPath, ext);
        std::string dst = dir + PathFileName(src.c_str());
        int e = CopyFile(src, dst);
        if (e == 0)
            LogPrintf("%s: file copied to '%s'", rec ? rec->name : "", dst.c_str());
        else if (!first)
            first = e;
    }
    return first;
}

void PrintOrCopyFax(DialogRecord* rec, const ContactRecord* contacts, int count, const char* faxPath, int copyFlags)
{
    if (!rec || !contacts || count <= 0 || !faxPath)
        return;
    bool duplicates = ProfileGetBool("main", "print_duplicates") != 0;
    std::vector<std::string> printers;
    for (int i = 0; i < count; i++) {
        for (const std::string& entry : support::SplitRecipients(contacts[i].email)) {
            if (IsMailAddress(entry.c_str()))
                continue;
            // An entry that is not a mail address and not a printer CUPS knows is taken as a
            // folder. Both error numbers are logged when the copy fails too.
            int printError = CheckPrinter(entry.c_str());
            if (printError != 0) {
                int copyError = CopyFaxFiles(rec, faxPath, entry.c_str(), copyFlags);
                if (copyError != 0)
                    LogPrintf("%s: error: '%s': can't print (error #%u) or copy (error #%u)", rec->name,
                              entry.c_str(), (unsigned)printError, (unsigned)copyError);
                continue;
            }
            bool listed = false;
            for (const std::string& p : printers)
                listed = listed || strcasecmp(p.c_str(), entry.c_str()) == 0;
            if (!listed || duplicates)
                printers.push_back(entry);
        }
    }
    for (const std::string& p : printers) {
        // A missing FaxPrint gives 0 and is logged as a failed job.
        int ok = rec->api.FaxPrint ? rec->api.FaxPrint(rec->faxSlot, p.c_str(), "Fax") : 0;
        LogPrintf(ok ? "%s: print job created for %s" : "%s: print job failed for %s", rec->name, p.c_str());
    }
}
