// The PDF-to-TIFF library (libdocraster.so): renders every page of a PDF file into
// a multi-page TIFF file. The host binds the one export by name at run time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Writes the pages of pdf as the TIFF file tif at dpi dots per inch (the fax module
// passes 200); 0 on success, else one of the DOCRASTER_E codes. The rendering runs
// in a worker program (docraster-worker, in the library's own folder) with memory,
// processor-time, wall-clock and page limits, so a hostile document cannot harm
// the caller; tif is only ever written whole. Safe to call from any thread.
int docraster(const char* tif, const char* pdf, int dpi);

// Test seam: replaces the worker's limits for the following calls (0 keeps the
// default of that limit); the wall-clock limit is in milliseconds here.
void docraster_set_limits(unsigned pages, unsigned long long memoryBytes, unsigned cpuSeconds,
                          unsigned wallMilliseconds);

#ifdef __cplusplus
}
#endif

enum {
    DOCRASTER_E_ARGS = 1,       // missing path or a resolution outside 36..600
    DOCRASTER_E_OPEN = 2,       // not a PDF, or damaged beyond repair
    DOCRASTER_E_LOCKED = 3,     // protected by a password
    DOCRASTER_E_NOPAGES = 4,    // no page (also a page tree that loops)
    DOCRASTER_E_PAGES = 5,      // more pages than a fax may have
    DOCRASTER_E_PAGESIZE = 6,   // a page too large to render at the resolution
    DOCRASTER_E_RENDER = 7,     // a page could not be rendered
    DOCRASTER_E_WRITE = 8,      // the TIFF file could not be written
    DOCRASTER_E_LIMIT = 9,      // the worker hit its memory or processor-time limit
    DOCRASTER_E_TIMEOUT = 10,   // the worker ran out of time and was stopped
    DOCRASTER_E_WORKER = 11,    // the worker could not be started or ended abnormally
};

// Limits of the worker (memory: address space beyond what it has mapped at its start).
#define DOCRASTER_MAX_PAGES 500
#define DOCRASTER_MAX_MEMORY (1024ull * 1024 * 1024)
#define DOCRASTER_MAX_CPU_SECONDS 60
#define DOCRASTER_MAX_WALL_SECONDS 120
#define DOCRASTER_MAX_PAGE_PIXELS (64ull * 1024 * 1024)
