// Event-log source library: registration on load.
#include "journalsrc.h"

#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) int InitEventSource(const char* path)
{
    // syslog takes entries from any program under any ident: there is no source to
    // record, and a source registered before stays as it was.
    (void)path;
    return 1;
}

// Runs when the library is loaded into a process, with the library's own file.
__attribute__((constructor)) static void JournalSrcDllMain()
{
    Dl_info self{};
    if (dladdr((void*)&InitEventSource, &self) && self.dli_fname)
        InitEventSource(self.dli_fname);
}
