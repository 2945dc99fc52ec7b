// docraster: renders a PDF file as a TIFF fax document through libdocraster.
#include <cstdio>

#include "docraster.h"

namespace {

const char* Reason(int rc)
{
    switch (rc) {
    case DOCRASTER_E_ARGS: return "bad arguments";
    case DOCRASTER_E_OPEN: return "not a readable PDF document";
    case DOCRASTER_E_LOCKED: return "document is password protected";
    case DOCRASTER_E_NOPAGES: return "document has no pages";
    case DOCRASTER_E_PAGES: return "document has too many pages";
    case DOCRASTER_E_PAGESIZE: return "a page is too large to render";
    case DOCRASTER_E_RENDER: return "a page cannot be rendered";
    case DOCRASTER_E_WRITE: return "TIFF file cannot be written";
    case DOCRASTER_E_LIMIT: return "memory or processor time limit reached";
    case DOCRASTER_E_TIMEOUT: return "time limit reached";
    case DOCRASTER_E_WORKER: return "rendering process failed";
    default: return "unknown error";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        printf("syntax:\n docraster <pdf-file> <tiff-file>\n");
        return 0;
    }
    int rc = docraster(argv[2], argv[1], 200);
    // The exit code is the library's; the line says what it means.
    if (rc != 0)
        fprintf(stderr, "docraster: %s: %s (error %d)\n", argv[1], Reason(rc), rc);
    return rc;
}
