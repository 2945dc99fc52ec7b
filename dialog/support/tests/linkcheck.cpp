// A plug-in that uses every part of the support library, linked with --no-undefined:
// the build fails when the library needs a symbol only the server has.
#include "dialogsupport.h"

extern "C" __attribute__((visibility("default"))) int32_t Start(DialogRecord* rec)
{
    ContactRecord c[1] = {};
    AccountRecord a;
    LookupAccount(rec, &a, "userid", "u");
    IsNumberAllowed(rec, "0123", &a.allow_ext);
    GetLocalConfigInt(rec, "u", "c", "x");
    SetLocalConfigBool(rec, "u", nullptr, "x", 1);
    GenerateContactPrompts(rec);
    uint32_t s = WriteLogfileEntry(rec, 0, c, "r", "f.mp3", 0);
    DeleteLogfileEntry(rec, s);
    RecordVoiceMessage(rec, s, c, 1, NOTIFY_VOICE_MESSAGE);
    StoreReceivedFax(rec, s, c, 1);
    char text[] = "a&amp;b";
    HtmlToText(text);
    return 0;
}
