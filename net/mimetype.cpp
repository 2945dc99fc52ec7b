/*
 * Maps a file name's extension to a content type with a case-insensitive linear scan of a fixed
 * table, using the text after the last dot of the path. Rows are checked in table order and the
 * first equal extension gives the type. A missing path, a path without a dot, or one whose last
 * dot ends it gives back the caller's default.
 */
#include "net/mimetype.h"

#include <cstring>
#include <strings.h>

namespace {

// One table row. Both strings are literals, so a returned type stays valid for the whole program.
struct MimeEntry {
    const char* extension;
    const char* type;
};

// Searched in order, the first match wins.
const MimeEntry kMimeTable[] = {
    {"asc", "text/plain"}, {"txt", "text/plain"},
    {"au", "audio/basic"}, {"snd", "audio/basic"},
    {"avi", "video/x-msvideo"},
    {"bin", "application/octet-stream"}, {"exe", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"crt", "application/x-x509-ca-cert"},
    {"css", "text/css"},
    {"dbhtml", "text/html"}, {"htm", "text/html"}, {"html", "text/html"},
    {"dbxml", "application/atom+xml"},
    {"dbxsl", "text/xsl"},
    {"doc", "application/msword"},
    {"dvi", "application/x-dvi"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"}, {"ps", "application/postscript"},
    {"gif", "image/gif"},
    {"gz", "application/x-gzip"},
    {"ico", "image/ico"},
    {"jpe", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"mid", "audio/midi"}, {"midi", "audio/midi"},
    {"mov", "video/quicktime"}, {"qt", "video/quicktime"},
    {"mp2", "audio/mpeg"}, {"mp3", "audio/mpeg"},
    {"mpe", "video/mpeg"}, {"mpeg", "video/mpeg"}, {"mpg", "video/mpeg"},
    {"otf", "application/x-font-opentype"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd"}, {"xls", "application/vnd"},
    {"rtf", "text/rtf"},
    {"svg", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"}, {"tiff", "image/tiff"},
    {"ttf", "application/x-font-ttf"},
    {"wav", "audio/x-wav"},
    {"woff", "application/x-font-woff"},
    {"xml", "text/xml"}, {"xsl", "text/xml"},
    {"zip", "application/zip"},
};
// Changing the table without changing this count stops the build, so any row added or dropped has
// to be counted by hand.
static_assert(sizeof kMimeTable / sizeof kMimeTable[0] == 53, "53 extensions");

} // namespace

const char* MimeTypeOfFile(const char* path, const char* def)
{
    if (!path) return def;
    // strrchr takes the last dot, so "a.tar.gz" looks up "gz". A dot in a directory name also
    // counts: "dir.d/file" looks up "d/file", which matches no row and gives def.
    const char* dot = strrchr(path, '.');
    if (!dot || !dot[1]) return def;
    for (const MimeEntry& e : kMimeTable)
        if (strcasecmp(dot + 1, e.extension) == 0) return e.type;
    return def;
}
