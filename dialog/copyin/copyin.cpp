// copyin.obd: answers calls to fax numbers. The fax goes to the contacts the number
// belongs to (the forwarding number first, then the dialled one): stored, logged,
// mailed and printed through the support library. A voice caller is told that the
// number is a fax number, and what he says is recorded.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "dialogapi.h"
#include "dialogsupport.h"

#include "copyintest.h"
#include "log.h"
#include "process.h"
#include "strutil.h"
#include "timevalue.h"
#include "vfolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

ORVA_VERSION_NOTE(3, 0, 1, 0, 3, 0, 15, 0);

namespace {

const int kMaxContacts = 64;

void RealSleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
void (*g_sleep)(int ms) = RealSleep;

bool Aborted(const DialogRecord* rec)
{
    return __atomic_load_n(&rec->abort, __ATOMIC_ACQUIRE) != 0;
}

struct Recipients {
    ContactRecord contacts[kMaxContacts];
    int count = 0;
};

// The voice caller's recording. One who hung up before the line brought any sound
// would leave an empty file that no one ever reads: it is removed once closed. The
// destructor also runs when a dialog API call ends the thread on the hang-up, after the
// slot's release closed the recording; it then touches only the file, never the record.
struct FaxLog {
    std::string path;  // the real path, "" while none is open

    void Opened(const char* virtualPath)
    {
        char real[4096];
        if (VirtualPathMap(real, sizeof real, virtualPath))
            path = real;
    }
    ~FaxLog()
    {
        struct stat st;
        if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            unlink(path.c_str());
    }
};

void AnnounceFaxNumber(DialogRecord* rec, FaxLog& log)
{
    char path[260];
    snprintf(path, sizeof path, "/record/faxlog_%08x_(%s).pcm", TimeNow(), rec->remoteNumber);
    // The number is the caller's: it names a file only as a plain name.
    FileNameSafe(path + strlen("/record/"));
    if (rec->api.RecordOpen(rec, path, 0))
        log.Opened(path);
    rec->api.Say(rec, "@10000");
    for (int i = 0; i < 10 && !Aborted(rec); i++) {
        rec->api.Say(rec, "Dies ist eine Faxnummer.");
        rec->api.Say(rec, "@1000");
        rec->api.Say(rec, "Falls sie ein Fax versenden möchten, dann starten sie bitte jetzt die Übertragung.");
        rec->api.Say(rec, "@10000");
        rec->api.WaitPrompt(rec);
    }
}

void ReceiveFax(DialogRecord* rec, Recipients& r)
{
    if (r.count <= 0) {
        rec->api.HangupCall(rec);
        LogPrintf("%s: error: no matching phone or fax number", rec->name);
        return;
    }
    while (!Aborted(rec)) {
        g_sleep(500);
        __atomic_store_n(&rec->alive, TimeNow(), __ATOMIC_RELEASE);
    }
    uint32_t reason = __atomic_load_n(&rec->connections[0].endReason, __ATOMIC_ACQUIRE) & 0xFFFF;
    if (reason == 0x3314 || reason == 0x3315) {
        LogPrintf("%s: fax receive warning: early remote hangup, maybe not complete (code %04x)", rec->name, reason);
    } else if (IsFaxErrorCode(reason)) {
        LogPrintf("%s: fax receive error: %04x", rec->name, reason);
        return;
    }
    StoreReceivedFax(rec, 0, r.contacts, r.count);
}

}  // namespace

int FindFaxRecipients(DialogRecord* rec, ContactRecord* contacts, int capacity)
{
    if (rec->redirectingNumber[0]) {
        int n = FindContactsByFax(rec, contacts, capacity, rec->redirectingNumber);
        if (n <= 0)
            n = FindContactsByPhone(rec, contacts, capacity, rec->redirectingNumber);
        if (n > 0) {
            for (int i = 0; i < n; i++)
                StrCopy(contacts[i].phone_int, rec->redirectingNumber, sizeof contacts[i].phone_int);
            return n;
        }
    }
    int n = FindContactsByFax(rec, contacts, capacity, rec->localNumber);
    for (int i = 0; i < n; i++)
        StrCopy(contacts[i].phone_int, rec->localNumber, sizeof contacts[i].phone_int);
    return n < 0 ? 0 : n;
}

int IsFaxErrorCode(uint32_t reason)
{
    switch (reason & 0xFFFF) {
    case 0: case 0x3410: case 0x3458: case 0x3490: case 0x349F: return 0;
    default: return 1;
    }
}

void CopyinSetSleep(void (*sleep)(int ms))
{
    g_sleep = sleep ? sleep : RealSleep;
}

extern "C" DIALOG_EXPORT const char* GetInfo(int32_t* flags)
{
    if (flags)
        *flags = (int32_t)(DLGF_AUDIO | DLGF_ODBC | DLGF_FAX | DLGF_INCOMING | DLGF_DIRECTORY | DLGF_FAXCALL);
    return "ORVABOX Faxempfang";
}

extern "C" DIALOG_EXPORT int32_t StartRequest(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    std::unique_ptr<Recipients> r(new Recipients());
    if (FindFaxRecipients(rec, r->contacts, kMaxContacts) <= 0) {
        LogPrintf("%s: no matching phone or fax number", rec->name);
        return 1;
    }
    return 0;
}

extern "C" DIALOG_EXPORT int32_t Start(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    // Large for a thread's stack; freed also when a dialog API call ends the thread.
    std::unique_ptr<Recipients> r(new Recipients());
    r->count = FindFaxRecipients(rec, r->contacts, kMaxContacts);
    // The first call after a start finishes the faxes a killed server left.
    if (rec->flags & DLGF_FIRSTRUN)
        FinishStoredFiles(rec);
    uint32_t kind = __atomic_load_n(&rec->connections[0].speechType, __ATOMIC_ACQUIRE);
    FaxLog log;
    if (kind == 1)
        AnnounceFaxNumber(rec, log);
    else if (kind == 3)
        ReceiveFax(rec, *r);
    CleanupOldFiles(rec);
    g_sleep(2000);
    // The call ends with the dialog: the recording is whole, and its size tells.
    if (!log.path.empty())
        rec->api.RecordClose(rec);
    return 0;
}
