// Content types by file extension, for the web servers and the MIME writer.
#pragma once

// The type for the text after the last "." of path (any case); def for an unknown
// extension, a name without "." or one ending in ".".
const char* MimeTypeOfFile(const char* path, const char* def);
