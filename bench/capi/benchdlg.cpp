// benchdlg.obd: the dialog of bench_capi. It takes every voice call, records what the
// caller says while it plays the prompt "benchprompt" back to back, until the caller
// hangs up. StartRequest and Start append "R|S <remote number> <monotonic ns>" to the
// file "marks" in the folder its rule's resource names; the recordings go there too.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "dialogapi.h"
#include "dialogshared.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// The file stays open: opening and closing it for every line cost each call tens of
// microseconds under the adapter's callback lock, which the figures would then show.
int MarksFd(const DialogRecord* rec)
{
    static std::once_flag once;
    static int fd = -1;
    std::call_once(once, [&] {
        std::string path = std::string(rec->resource) + "/marks";
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    });
    return fd;
}

void Mark(DialogRecord* rec, char what)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[192];
    int n = snprintf(line, sizeof line, "%c %s %lld\n", what, rec->remoteNumber,
                     (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    // One short append per line keeps the lines of parallel dialogs whole.
    int fd = MarksFd(rec);
    if (fd >= 0 && write(fd, line, (size_t)n) != n) {
    }
}

}  // namespace

extern "C" DIALOG_EXPORT const char* GetInfo(int32_t* flags)
{
    if (flags)
        *flags = (int32_t)(DLGF_INCOMING | DLGF_SPEECH);
    return "Bench Dialog";
}

extern "C" DIALOG_EXPORT int32_t StartRequest(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    Mark(rec, 'R');
    return 0;
}

extern "C" DIALOG_EXPORT int32_t Start(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    Mark(rec, 'S');
    std::string file = std::string(rec->resource) + "/rec_" + rec->remoteNumber + ".pcm";
    rec->api.RecordOpen(rec, file.c_str(), 0);
    // WaitPrompt ends the dialog itself once the caller has hung up.
    while (!std::atomic_ref<uint32_t>(rec->abort).load()) {
        if (!rec->api.Say(rec, "benchprompt"))
            break;
        rec->api.WaitPrompt(rec);
    }
    rec->api.RecordClose(rec);
    return 0;
}
