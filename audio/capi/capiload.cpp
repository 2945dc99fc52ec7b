// Runs the adapter's set-up when the library is loaded (only in isdnvoice.oba itself).
#include "capiadapter.h"

#include <dlfcn.h>

__attribute__((constructor)) static void IsdnVoiceLoad()
{
    Dl_info info;
    const char* path = "";
    if (dladdr((void*)&IsdnVoiceLoad, &info) && info.dli_fname) path = info.dli_fname;
    CapiAdapterLoad(path);
}
