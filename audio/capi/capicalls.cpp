// Calls of the ISDN adapter: offered calls with their ring thread, call information,
// outgoing calls, the B3 link, switching a call's kind and clearing from either side.
#define ORVA_AUDIO_ADAPTER_IMPLEMENTATION
#include "capicalls.h"
#include "capilog.h"
#include "log.h"
#include "profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr uint16_t kRejectBusy = 3;
constexpr uint16_t kRejectIgnore = 1;
constexpr uint16_t kRejectNormal = 2;
constexpr uint16_t kRejectIncompatible = 7;
constexpr uint32_t kReasonNoResponse = 0x3400;

// Number fields hold 31 characters at most; longer numbers are cut.
void CopyNumber(char* dst, const char* src)
{
    size_t n = src ? strnlen(src, CAPI_NUMBER_SIZE - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

// Struct contents as text (digits after `skip` leading bytes), at most size - 1 bytes.
void StructDigits(const uint8_t* s, size_t len, size_t skip, char* out, size_t size)
{
    size_t n = len > skip ? len - skip : 0;
    if (n > size - 1) n = size - 1;
    if (n) memcpy(out, s + skip, n);
    out[n] = 0;
}

// The record of a call as long as it is still the call this thread or handler knows.
CapiConnection* OwnRecord(int index, uint32_t plci)
{
    CapiConnection* c = ConnectionAt(index);
    if (!c || AtomicLoad(c->state) == CAPI_STATE_IDLE || AtomicLoad(c->plci) != plci) return nullptr;
    return c;
}

void FillCallInfo(CapiConnection* c, AudioCallInfo* info)
{
    memset(info, 0, sizeof *info);
    info->calling = c->calling;
    info->called = c->called;
    info->redirecting = c->redirecting;
    info->info = c->fourth;
    info->faxId = c->remoteFaxId;
}

int SendRecordEvent(int index, int code)
{
    CapiConnection* c = ConnectionAt(index);
    AudioCallInfo info;
    FillCallInfo(c, &info);
    return AudioInvokeCallback(index, code, c->speechType, (int32_t)sizeof(AudioCallInfo), &info);
}

uint32_t Plci(uint32_t address) { return address & 0xFFFF; }

// How a message names its call: a PLCI, the PLCI part of an NCCI, or an NCCI.
enum class NamedBy { Plci, PlciOfNcci, Ncci };

int FindNamed(uint32_t address, NamedBy by)
{
    return FindConnection(by == NamedBy::PlciOfNcci ? Plci(address) : address);
}

// The record of a message's call; nullptr, logged, when the call is gone.
CapiConnection* RecordOrGone(int conn, const char* name, uint32_t address, NamedBy by)
{
    CapiConnection* c = ConnectionAt(conn);
    if (!c) CapiLog(1, -1, "%s for nonexisting %s (%08x)", name, by == NamedBy::Ncci ? "NCCI" : "PLCI", address);
    return c;
}

// A confirmation naming its call and carrying an info word, read and logged.
struct Conf {
    uint32_t address;
    uint16_t info;
    int conn;
};

bool ReadConf(const uint8_t* msg, const char* name, NamedBy by, Conf* f)
{
    CapiReader r;
    CrMessage(&r, msg);
    f->address = CrDword(&r);
    f->info = CrWord(&r);
    if (r.bad) return false;
    f->conn = FindNamed(f->address, by);
    CapiLog(1, f->conn, "%04x %s (info %04x) %s", f->address, name, f->info, CapiInfoText(f->info));
    return true;
}

// The record a confirmation is for; nullptr when the message is cut short or the call is gone.
CapiConnection* ConfRecord(const uint8_t* msg, const char* name, NamedBy by, Conf* f)
{
    return ReadConf(msg, name, by, f) ? RecordOrGone(f->conn, name, f->address, by) : nullptr;
}

} // namespace

double CapiTimeScale()
{
    static double scale = [] {
        const char* s = getenv("ORVA_CAPI_TIME_SCALE");
        double v = s ? atof(s) : 1.0;
        return v > 0 ? v : 1.0;
    }();
    return scale;
}

// ---- offered calls --------------------------------------------------------------------------
void RejectOffer(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t plci = CrDword(&r);
    if (r.bad) return;
    CapiLog(1, -1, "%04x CONNECT_IND: call rejected (no resources)", plci);
    ReplyConnectIndMsg(h->number, plci, kRejectBusy, nullptr, "");
}

namespace {

constexpr char kEmpty[] = "";

// One offer on its way from the message thread to its ring thread.
struct RingJob {
    uint8_t* msg; // copy of the CONNECT_IND
    CapiHeader h;
    uint32_t plci;
    int index, ctrl, answer, decided;
    char bufCalling[AUDIO_CALLED_BUFFER], bufCalled[AUDIO_CALLED_BUFFER], bufRedirecting[AUDIO_CALLED_BUFFER];
    AudioCallInfo info;
};

void FreeJob(RingJob* job)
{
    free(job->msg);
    delete job;
}

} // namespace

// Steps up to the ringing, on the message thread: they never wait, and a DISCONNECT_IND
// for the offer handled after them finds the record ringing. The ring thread takes over
// from there; the message thread goes on at once.
void OfferConnectInd(const uint8_t* msg, const CapiHeader* hdr)
{
    const CapiHeader& h = *hdr;
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t plci = CrDword(&r);
    uint16_t cip = CrWord(&r);
    uint8_t calledRaw[256], callingRaw[256], calledSub[256], callingSub[256], bc[256], llc[256], hlc[256],
        addInfo[256], second[256];
    size_t calledLen = CrStruct(&r, calledRaw, sizeof calledRaw);
    size_t callingLen = CrStruct(&r, callingRaw, sizeof callingRaw);
    size_t calledSubLen = CrStruct(&r, calledSub, sizeof calledSub);
    size_t callingSubLen = CrStruct(&r, callingSub, sizeof callingSub);
    size_t bcLen = CrStruct(&r, bc, sizeof bc);
    size_t llcLen = CrStruct(&r, llc, sizeof llc);
    size_t hlcLen = CrStruct(&r, hlc, sizeof hlc);
    size_t addLen = CrStruct(&r, addInfo, sizeof addInfo);
    int badMessage = r.bad;
    size_t secondLen = CrStruct(&r, second, sizeof second); // optional at the end
    calledLen = std::min(calledLen, sizeof calledRaw - 1);
    callingLen = std::min(callingLen, sizeof callingRaw - 1);
    bcLen = std::min(bcLen, sizeof bc - 1);

    // 1. a record
    int index = AllocConnection();
    if (index < 0 || badMessage) {
        if (index < 0) CapiLog(1, -1, "CONNECT_IND: fatal: no connection resources");
        else ResetConnection(index);
        // Refused instead of left hanging, so the driver and the caller are not kept waiting.
        ReplyConnectIndMsg(h.number, plci, kRejectBusy, nullptr, "");
        return;
    }
    CapiConnection* c = ConnectionAt(index);
    // 2.
    AtomicStore(c->plci, plci);
    ConnectionNotePlci(index, plci);
    AtomicStore(c->state, (int32_t)CAPI_STATE_CONNECT);
    c->speechType = SPEECH_VOICE;
    int ctrl = (int)(plci & 0x7F);
    // 3. called number: digits after the type/plan byte
    char text[256];
    StructDigits(calledRaw, calledLen, 1, text, sizeof text);
    CopyNumber(c->called, text);
    uint8_t calledType = calledLen ? calledRaw[0] : 0;
    // 4. calling number: type/plan, presentation and screening, digits
    uint8_t callingType = callingLen ? callingRaw[0] : 0;
    uint8_t screen = callingLen > 1 ? callingRaw[1] : 0;
    StructDigits(callingRaw, callingLen, 2, text, sizeof text);
    char calling[260];
    snprintf(calling, sizeof calling, "%s%s", callingType == 0x21 && text[0] ? "0" : "", text);
    // 5.
    char prefix[128];
    ProfileGetString(g_capi.section, "ignore_prefix", prefix, sizeof prefix);
    size_t plen = strlen(prefix);
    if (plen && strncmp(calling, prefix, plen) == 0) memmove(calling, calling + plen, strlen(calling + plen) + 1);
    CopyNumber(c->calling, calling);
    // 6. duplicate offer
    int answer = RING_ASK_LATER;
    int decided = 0;
    if (ProfileGetInt(g_capi.section, "allow_dup_ring") == 0 && c->calling[0]) {
        for (int i = 0; i < g_capi.connectionCount; ++i) {
            CapiConnection* o = &g_capi.connections[i];
            if (i == index || AtomicLoad(o->state) != CAPI_STATE_CONNECT ||
                AtomicLoad(o->publicState) != AUDIO_STATE_RINGING)
                continue;
            if (strcasecmp(o->calling, c->calling) != 0 || strcasecmp(o->called, c->called) != 0) continue;
            int octrl = ConnectionController(o);
            if (octrl < 1 || octrl > g_capi.controllerCount) continue;
            if (ControllerBusyChannels(octrl) < ControllerBChannels(&g_capi.controllers[octrl])) {
                CapiLog(1, index, "CONNECT_IND for duplicate connection, ignoring");
                answer = RING_IGNORE;
                decided = 1;
                break;
            }
        }
    }
    int kind = 0;
    if (!decided) {
        CapiLogGroup lines; // the offer's lines up to the verdict, in one write
        // 7.
        LogStruct(index, "called sub", calledSubLen, calledSub);
        LogStruct(index, "calling sub", callingSubLen, callingSub);
        if (bcLen == 3 && bc[2] == 0xA3) kind = SPEECH_VOICE;
        if (cip == 1) kind = SPEECH_VOICE;
        else if (cip == 2) kind = SPEECH_DATA;
        else if (cip == 17) kind = SPEECH_FAX;
        // 8.
        CapiLog(1, index, "%04x CONNECT_IND", plci);
        LogStruct(index, "BC", bcLen, bc);
        if (plen) CapiLog(1, index, " calling number = '[%s]%s'", prefix, c->calling);
        else CapiLog(1, index, " calling number = '%s'", c->calling);
        CapiLog(1, index, "  type   %02x (%s)", callingType, NumberTypeText(callingType));
        CapiLog(1, index, "  screen %02x (%s)", screen, PresentationText(screen));
        CapiLog(1, index, " called number  = '%s'", c->called);
        CapiLog(1, index, "  type   %02x (%s)", calledType, NumberTypeText(calledType));
        CapiLog(1, index, " CIP            = %d '%s'", cip, CipName(cip));
        CapiLog(1, index, " speech type    = %s",
                kind == SPEECH_VOICE ? "voice" : kind == SPEECH_DATA ? "data" : kind == SPEECH_FAX ? "fax" : "???");
        LogStruct(index, "LLC", llcLen, llc);
        LogStruct(index, "HLC", hlcLen, hlc);
        LogStruct(index, "additional info", addLen, addInfo);
        LogStruct(index, "second number", secondLen, second);
        // 9. compatibility
        const CapiTriple* t = CallTypeBProtocol(kind);
        if (cip != 0 && cip != 1 && cip != 2 && cip != 4 && cip != 16 && cip != 17) {
            CapiLog(1, index, "call rejected (not compatible, CIP=%d)", cip);
            answer = kRejectIncompatible;
            decided = 1;
        } else if (kind < SPEECH_VOICE || kind > SPEECH_FAX) {
            CapiLog(1, index, "call rejected (not speech, data or fax)");
            answer = kRejectIncompatible;
            decided = 1;
        } else if (!t) {
            CapiLog(1, index, "call rejected (no suitable b-protocol)");
            answer = kRejectIncompatible;
            decided = 1;
        } else if (!ControllerSupportsBProtocol(ctrl, t)) {
            CapiLog(1, index, "call rejected (b-protocol not supported by controller)");
            answer = kRejectIncompatible;
            decided = 1;
        }
        c->speechType = kind ? kind : SPEECH_VOICE;
        // Without a server nobody would take the call: leave it to other equipment at once.
        if (!decided && !__atomic_load_n(&g_capi.callback, __ATOMIC_ACQUIRE)) {
            CapiLog(1, index, "no event callback registered, call ignored");
            answer = RING_IGNORE;
            decided = 1;
        }
    }
    // 10.
    RingJob* job = new (std::nothrow) RingJob;
    uint8_t* copy = job ? (uint8_t*)malloc(h.length) : nullptr;
    if (!copy) {
        delete job;
        ResetConnection(index);
        RejectOffer(msg, &h);
        return;
    }
    memcpy(copy, msg, h.length);
    job->msg = copy;
    job->h = h;
    job->plci = plci;
    job->index = index;
    job->ctrl = ctrl;
    job->answer = answer;
    job->decided = decided;
    job->info = {};
    job->info.calling = job->bufCalling;
    job->info.called = job->bufCalled;
    job->info.redirecting = job->bufRedirecting;
    job->info.info = kEmpty;
    job->info.faxId = kEmpty;
    job->info.offerTime = TimeNow();
    if (!decided) AtomicStore(c->publicState, (uint32_t)AUDIO_STATE_RINGING);
    if (!CapiThreadStart("ring thread", ReplyConnectInd, job)) {
        // The offer must not hang in the driver: refuse it at once.
        ResetConnection(index);
        RejectOffer(msg, &h);
        FreeJob(job);
    }
}

// Ring thread: the ring cycles, the answer and the CONNECT_RESP of one offer.
void ReplyConnectInd(void* arg)
{
    RingJob* job = (RingJob*)arg;
    const CapiHeader& h = job->h;
    const uint32_t plci = job->plci;
    const int index = job->index, ctrl = job->ctrl;
    CapiConnection* c = ConnectionAt(index);
    int answer = job->answer;
    AudioCallInfo& info = job->info;
    char* bufCalling = job->bufCalling;
    char* bufCalled = job->bufCalled;
    char* bufRedirecting = job->bufRedirecting;
    if (!job->decided) {
        // 11. ring cycles
        double scale = CapiTimeScale();
        for (int cycle = 0; answer < 0; ++cycle) {
            if (cycle == 1) {
                // Under the put lock, which DISCONNECT_IND holds while it marks the call
                // gone: the alert is either out before the DISCONNECT_RESP or not sent.
                int putLocked = MUTEX_ENTER(&g_putLock);
                if (g_capi.running && OwnRecord(index, plci) &&
                    AtomicLoad(c->publicState) == AUDIO_STATE_RINGING)
                    MakeAlertReq(index);
                if (putLocked) MUTEX_LEAVE(&g_putLock);
            }
            // 3100 ms before the first ring, 2600 before each later one; the caller's
            // hang-up and the adapter's close wake the wait at once.
            uint32_t limit = (uint32_t)((cycle == 0 ? 3100 : 2600) / scale);
            uint32_t begun = MsTick();
            for (;;) {
                uint32_t seq = RecordWakeSeq(c);
                if (!g_capi.running || !OwnRecord(index, plci) ||
                    AtomicLoad(c->publicState) != AUDIO_STATE_RINGING) {
                    // The caller gave up (DISCONNECT_IND cleared the record) or the adapter closed.
                    FreeJob(job);
                    return;
                }
                uint32_t waited = MsTick() - begun;
                if (waited >= limit) break;
                RecordWait(c, seq, limit - waited);
            }
            if (!g_capi.running || !OwnRecord(index, plci) || AtomicLoad(c->publicState) != AUDIO_STATE_RINGING) {
                FreeJob(job);
                return;
            }
            if (g_capi.knocking || ControllerBusyChannels(ctrl) < ControllerBChannels(&g_capi.controllers[ctrl])) {
                // Checked and marked rung under the callback lock, which DISCONNECT_IND takes
                // too: a caller who gives up now is either never reported or reported ended.
                if (!CallbackLockEnter()) continue;
                if (!OwnRecord(index, plci) || AtomicLoad(c->publicState) != AUDIO_STATE_RINGING) {
                    CallbackLockLeave();
                    FreeJob(job);
                    return;
                }
                snprintf(bufCalling, AUDIO_CALLED_BUFFER, "%s", c->calling);
                snprintf(bufCalled, AUDIO_CALLED_BUFFER, "%s", c->called);
                snprintf(bufRedirecting, AUDIO_CALLED_BUFFER, "%s", c->redirecting);
                info.rings++;
                ConnFlagsSet(c, CONNF_RUNG);
                CapiLog(1, index, "send callback AUDIOCB_RING");
                answer = AudioInvokeCallback(index, AUDIOCB_RING, c->speechType, (int32_t)sizeof(AudioCallInfo), &info);
                CallbackLockLeave();
                CapiLog(3, index, "return from callback AUDIOCB_RING (return=0x%04x)", (unsigned)answer);
            } else {
                CapiLog(1, index, "call not signaled (all B-channels of Ctrl used/requested)");
            }
        }
        // The caller may have hung up while the server decided.
        if (!g_capi.running || !OwnRecord(index, plci) || AtomicLoad(c->publicState) != AUDIO_STATE_RINGING) {
            FreeJob(job);
            return;
        }
    }
    // 12. answer -> reject value
    uint16_t reject = 0;
    const CapiTriple* triple = CallTypeBProtocol(c->speechType);
    if (answer == 0) {
        reject = 0;
    } else if (answer >= 1 && answer <= 5) {
        if (answer != c->speechType) {
            const CapiTriple* t = CallTypeBProtocol(answer);
            if (!t) {
                CapiLog(1, index, "call rejected (no suitable b-protocol)");
                reject = kRejectIncompatible;
            } else if (!ControllerSupportsBProtocol(ctrl, t)) {
                CapiLog(1, index, "call rejected (b-protocol not supported by controller)");
                AudioInvokeCallback(index, AUDIOCB_DISPLAYMSG, 0, 0,
                                    (void*)"CAPI error: protocol not supported by controller");
                reject = kRejectIncompatible;
            } else {
                c->speechType = answer;
                triple = t;
            }
        }
    } else if (answer == RING_DEFLECT) {
        bufCalled[AUDIO_CALLED_BUFFER - 1] = 0;
        // The network clears a deflected offer; its DISCONNECT_IND frees the record silently.
        uint32_t rung = AtomicLoad(c->flags) & CONNF_RUNG;
        ConnFlagsClear(c, CONNF_RUNG);
        if (MakeFacilityReq(plci, 3, 13, 0, bufCalled) == 0) {
            FreeJob(job);
            return;
        }
        ConnFlagsSet(c, rung);
        reject = RING_DEFLECT;
    } else if (answer == RING_BUSY) {
        reject = kRejectBusy;
    } else if (answer == RING_REFUSED || answer == RING_CALLBACK) {
        reject = kRejectNormal;
    } else if (answer == RING_IGNORE) {
        reject = kRejectIgnore;
    } else {
        reject = (uint16_t)answer;
    }
    if (reject != 0 && !triple) triple = CallTypeBProtocol(SPEECH_VOICE);
    // 15. (first for "ignore": the call is forgotten before the network's DISCONNECT_IND comes)
    if (reject == kRejectIgnore) {
        ResetConnection(index);
        ReplyConnectIndMsg(h.number, plci, reject, triple, "");
        FreeJob(job);
        return;
    }
    // 13. Checked and answered under the put lock, which DISCONNECT_IND holds while it marks
    // the call ended: an answer to an offer whose clearing was taken would name a gone PLCI.
    // That DISCONNECT_IND reports the end of a rung call to the server.
    int putLocked = MUTEX_ENTER(&g_putLock);
    if (ConnFlag(c, CONNF_ENDED) || !OwnRecord(index, plci)) {
        if (putLocked) MUTEX_LEAVE(&g_putLock);
        FreeJob(job);
        return;
    }
    int32_t put = ReplyConnectIndMsg(h.number, plci, reject, triple, c->localFaxId);
    if (putLocked) MUTEX_LEAVE(&g_putLock);
    if (put != 0) {
        ConnFlagsClear(c, CONNF_RUNG); // reported here; its DISCONNECT_IND frees it silently
        AudioInvokeCallback(index, AUDIOCB_HANGUP, 0, (int32_t)kReasonNoResponse, nullptr);
    } else if (reject == 0 && ConnFlag(c, CONNF_REDIRECTED)) {
        // 14.
        AudioCallInfo ri;
        FillCallInfo(c, &ri);
        ri.info = kEmpty;
        ri.faxId = kEmpty;
        AudioInvokeCallback(index, AUDIOCB_REDIRECT, c->speechType, (int32_t)sizeof(AudioCallInfo), &ri);
    }
    FreeJob(job);
}

// ---- call information -------------------------------------------------------------------------
void ReplyInfoInd(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    uint16_t number = CrWord(&r);
    uint8_t e[257];
    size_t len = CrStruct(&r, e, sizeof e);
    if (len > 256) len = 256;
    if (r.bad) {
        CapiLog(1, -1, "INFO_IND: message cut short");
        ReplyInfoIndMsg(h->number, address);
        return;
    }
    int conn = FindConnection(address);
    CapiConnection* c = ConnectionAt(conn);
    if (!c && (address & 0xFF00)) {
        CapiLog(1, -1, "INFO_IND %04x for nonexisting PLCI (%04x)", number, address);
        LogStruct(-1, "info element", len, e);
        ReplyInfoIndMsg(h->number, address); // the driver still needs its buffer back
        return;
    }
    auto unknown = [&] {
        LogStruct(conn, "info element", len, e);
        CapiLog(1, conn, " error: unknown PLCI %08x", address);
    };
    switch (number) {
    case 0x0008:
        CapiLog(1, conn, "%04x INFO_IND 0x08 (cause)", address);
        LogStruct(conn, "cause", len, e);
        break;
    case 0x0018:
        CapiLog(1, conn, "%04x INFO_IND 0x18 (channel identification)", address);
        LogStruct(conn, "channel identification", len, e);
        if (len >= 1) {
            uint8_t b = e[0];
            CapiLog(1, conn, "%s", (b & 0x40) ? " interface explicitly identified" : " interface implicitly identified");
            CapiLog(1, conn, "%s", (b & 0x20) ? " other interface" : " basic interface");
            CapiLog(1, conn, "%s",
                    (b & 0x08) ? " only the indicated channel is acceptable" : " indicated channel is preferred");
            static const char* kChannel[] = {" no channel", " B1-channel", " B2-channel", " any channel"};
            CapiLog(1, conn, "%s", (b & 0x04) ? " D-channel" : kChannel[b & 3]);
        }
        break;
    case 0x001C: {
        CapiLog(1, conn, "%04x INFO_IND 0x1c (facility)", address);
        if (len >= 2) {
            unsigned tag = e[1] & 0x1F;
            static const char* kTags[] = {nullptr, " component tag: invoke", " component tag: return result",
                                          " component tag: return error", " component tag: reject"};
            if (tag >= 1 && tag <= 4) CapiLog(1, conn, "%s", kTags[tag]);
            else CapiLog(1, conn, " component tag: %02x (unknown)", tag);
        }
        if (len >= 3) {
            size_t n = e[2];
            if (n > len - 3) n = len - 3;
            LogStruct(conn, "component", n, e + 3);
        }
        break;
    }
    case 0x001E:
        CapiLog(1, conn, "%04x INFO_IND 0x1e (progress indicator)", address);
        if (len == 2 && (e[0] & 0xE0) == 0x80) {
            static const char* kLocation[16] = {" location: user",
                                                " location: private network to local user",
                                                " location: public network to local user",
                                                nullptr,
                                                " location: public network to remote user",
                                                " location: private network to remote user",
                                                nullptr, nullptr, nullptr, nullptr,
                                                " location: network beyond interworking point"};
            const char* loc = kLocation[e[0] & 0x0F];
            CapiLog(1, conn, "%s", loc ? loc : " location: unknown");
            switch (e[1] & 0x7F) {
            case 1: CapiLog(1, conn, " description: call is not end-to-end ISDN"); break;
            case 2: CapiLog(1, conn, " description: destination is non-ISDN"); break;
            case 3: CapiLog(1, conn, " description: origin is non-ISDN"); break;
            case 4: CapiLog(1, conn, " description: call returned to ISDN"); break;
            case 8:
                CapiLog(1, conn, " description: in-band information available");
                if (!c) {
                    CapiLog(1, conn, " unknown PLCI %08x", address);
                } else if (ConnFlag(c, CONNF_OUTGOING) && c->speechType == SPEECH_VOICE && !c->earlyB3 &&
                           AtomicLoad(c->state) < CAPI_STATE_CONNECT_ACTIVE) {
                    // Announcements before the answer reach the server over an early B3 link.
                    c->earlyB3 = 1;
                    MakeConnectB3Req(conn);
                }
                break;
            default: CapiLog(1, conn, " description: unknown"); break;
            }
        } else {
            LogStruct(conn, "progress indicator", len, e);
        }
        break;
    case 0x0028: {
        char text[257];
        StructDigits(e, len, 0, text, sizeof text);
        CapiLog(1, conn, "%04x INFO_IND 0x28 (display <%s>)", address, text);
        break;
    }
    case 0x0029:
        if (len >= 5) {
            CapiLog(1, conn, "%04x INFO_IND 0x29 (date/time %02d.%02d.%02d %02d:%02d)", address, e[2], e[1], e[0], e[3],
                    e[4]);
            uint8_t dt[5];
            memcpy(dt, e, 5);
            AudioInvokeCallback(conn, AUDIOCB_DATETIME, 0, 5, dt);
        } else {
            LogStruct(conn, "date/time", len, e);
        }
        break;
    case 0x006C:
        CapiLog(1, conn, "%04x INFO_IND 0x6c (origination address)", address);
        LogStruct(conn, "origination address", len, e);
        break;
    case 0x0070:
        CapiLog(1, conn, "%04x INFO_IND 0x70 (called party number)", address);
        if (!c) {
            unknown();
        } else if (len > 1) {
            char digits[128];
            StructDigits(e, len, 1, digits, sizeof digits);
            if (strcmp(digits, c->called) != 0) {
                char joined[260];
                snprintf(joined, sizeof joined, "%s%s", c->called, digits);
                CopyNumber(c->called, joined);
            }
            CapiLog(1, conn, " -> %s", c->called);
        }
        break;
    case 0x0074:
        CapiLog(1, conn, "%04x INFO_IND 0x74 (redirecting number)", address);
        if (!c) {
            unknown();
        } else {
            char digits[256];
            StructDigits(e, len, 3, digits, sizeof digits);
            CopyNumber(c->redirecting, digits);
            ConnFlagsSet(c, CONNF_REDIRECTED);
            uint8_t type = len > 0 ? e[0] : 0, pres = len > 1 ? e[1] : 0, reason = len > 2 ? e[2] : 0;
            CapiLog(1, conn, " redirecting number = '%s'", c->redirecting);
            CapiLog(1, conn, "  type   %02x (%s)", type, NumberTypeText(type));
            CapiLog(1, conn, "  screen %02x (%s)", pres, PresentationText(pres));
            CapiLog(1, conn, "  cause  %02x (%s)", reason, RedirectReasonText(reason));
            SendRecordEvent(conn, AUDIOCB_REDIRECT);
        }
        break;
    case 0x00A1:
        CapiLog(1, conn, "%04x INFO_IND 0xa1 (called party number complete)", address);
        break;
    case 0x4000: {
        CapiReader er;
        CrInit(&er, e, len);
        uint32_t units = CrDword(&er);
        CapiLog(1, conn, "%04x INFO_IND 0x4000 (AOC %d units)", address, (int)units);
        AudioInvokeCallback(conn, AUDIOCB_CHARGE, 0, (int32_t)units, nullptr);
        break;
    }
    case 0x4001:
        CapiLog(1, conn, "%04x INFO_IND 0x4001 (AOC national currency)", address);
        LogStruct(conn, "charge", len, e);
        break;
    case 0x8001:
        CapiLog(1, conn, "%04x INFO_IND 0x8001 (ringing)", address);
        if (!c) {
            CapiLog(1, conn, " error: unknown PLCI %08x", address);
        } else {
            AtomicStore(c->publicState, (uint32_t)AUDIO_STATE_RINGING);
            ConnFlagsSet(c, CONNF_RUNG);
            if (AtomicLoad(c->state) < CAPI_STATE_RINGING) AtomicStore(c->state, (int32_t)CAPI_STATE_RINGING);
            SendRecordEvent(conn, AUDIOCB_RING);
        }
        break;
    case 0x8002: CapiLog(1, conn, "%04x INFO_IND 0x8002 (call proceeding)", address); break;
    case 0x8003: CapiLog(1, conn, "%04x INFO_IND 0x8003 (progress)", address); break;
    case 0x8005: CapiLog(1, conn, "%04x INFO_IND 0x8005 (setup)", address); break;
    case 0x8007: CapiLog(1, conn, "%04x INFO_IND 0x8007 (connect)", address); break;
    case 0x800D: CapiLog(1, conn, "%04x INFO_IND 0x800d (setup acknowledge)", address); break;
    case 0x800F: CapiLog(1, conn, "%04x INFO_IND 0x800f (connect acknowledge)", address); break;
    case 0x8045:
        CapiLog(1, conn, "%04x INFO_IND 0x8045 (hangup)", address);
        if (!c) {
            CapiLog(1, conn, " error: unknown PLCI %08x", address);
        } else {
            ConnFlagsSet(c, CONNF_CLEARING);
            if (AtomicLoad(c->state) != CAPI_STATE_ON_HOLD) MakeDisconnectReq(conn);
        }
        break;
    default:
        CapiLog(1, conn, "%04x INFO_IND (type 0x%04x)", address, number);
        LogStruct(conn, "info element", len, e);
        break;
    }
    ReplyInfoIndMsg(h->number, address);
}

static void LogConfWithPlci(const uint8_t* msg, const char* name)
{
    Conf f;
    // Only a confirmation of success for a call that is gone is worth a word.
    if (ReadConf(msg, name, NamedBy::Plci, &f) && f.info < 0x1000)
        RecordOrGone(f.conn, name, f.address, NamedBy::Plci);
}

void HandleAlertConf(const uint8_t* msg, const CapiHeader*) { LogConfWithPlci(msg, "ALERT_CONF"); }
void HandleInfoConf(const uint8_t* msg, const CapiHeader*) { LogConfWithPlci(msg, "INFO_CONF"); }

// ---- outgoing calls ----------------------------------------------------------------------------------
void DialPrefix(const char* number, char* out, size_t size)
{
    char prefix[128];
    ProfileGetString(g_capi.section, "target_prefix", prefix, sizeof prefix);
    int need = ProfileGetInt(g_capi.section, "needs_prefix_len");
    size_t limit = size < AUDIO_DIAL_MAX + 1 ? size : AUDIO_DIAL_MAX + 1;
    if (prefix[0] && (int)strlen(number) >= need) snprintf(out, limit, "%s%s", prefix, number);
    else snprintf(out, limit, "%s", number);
}

int FindController()
{
    int best = 0, bestFree = 0;
    for (int i = 1; i <= g_capi.controllerCount; ++i) {
        const CapiControllerEntry* e = &g_capi.controllers[i];
        if (e->listenState != 0) continue;
        int freeChannels = (int)ControllerBChannels(e) - ControllerBusyChannels(i);
        if (freeChannels > bestFree) {
            best = i;
            bestFree = freeChannels;
        }
    }
    return best;
}

int32_t AudioConnect(const char* called, const char* calling, int32_t restrictId, int32_t nearConnection,
                     int32_t speechType, const char* faxId)
{
    CapiLoadOnce();
    // 1.
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    if (StrInvalid(called, AUDIO_DIAL_MAX + 1)) return AUDIO_ERR_POINTER;
    if (!IsDialString(called)) return AUDIO_ERR_PARAM;
    if (calling && StrInvalid(calling, AUDIO_DIAL_MAX + 1)) return AUDIO_ERR_POINTER;
    if (calling && *calling && !IsDialString(calling)) return AUDIO_ERR_PARAM;
    if (faxId && StrInvalid(faxId, 1024)) return AUDIO_ERR_POINTER;
    // 2.
    if (nearConnection >= g_capi.connectionCount && nearConnection <= AUDIO_CONN_ADAPTER_LAST) return AUDIO_ERR_PARAM;
    if (nearConnection > AUDIO_CONN_ADAPTER_LAST) nearConnection = -1;
    // 3.
    char dialled[AUDIO_DIAL_MAX + 1];
    DialPrefix(called, dialled, sizeof dialled);
    // 4.
    bool hasCalling = calling && *calling;
    if (restrictId && !hasCalling) LogPrintf("%s error: number restriction needs own number", g_capi.section);
    // 5.
    const CapiTriple* t = CallTypeBProtocol(speechType);
    if (!t) return AUDIO_ERR_PARAM;
    int ctrl;
    if (nearConnection < 0) {
        ctrl = FindController();
        if (!ctrl) {
            CapiLog(1, -1, "FindController() failed");
            return AUDIO_ERR_RESOURCE;
        }
    } else {
        CapiConnection* nc = ConnectionAt(nearConnection);
        ctrl = nc && AtomicLoad(nc->state) != CAPI_STATE_IDLE ? ConnectionController(nc) : 0;
        if (!ctrl) return AUDIO_ERR_PARAM;
    }
    if (!ControllerSupportsBProtocol(ctrl, t)) return AUDIO_ERR_UNSUPPORTED;
    int index = AllocConnection();
    if (index < 0) {
        CapiLog(1, -1, "AllocConnection() failed");
        return AUDIO_ERR_RESOURCE;
    }
    CapiConnection* c = ConnectionAt(index);
    if (speechType == SPEECH_FAX) CopyNumber(c->localFaxId, faxId ? faxId : (hasCalling ? calling : ""));
    // Filled before the put: the confirmation may be handled before this thread goes on.
    CopyNumber(c->called, dialled);
    CopyNumber(c->calling, hasCalling ? calling : "");
    c->speechType = speechType;
    ConnFlagsSet(c, CONNF_OUTGOING);
    int32_t r = MakeConnectReq(index, ctrl, speechType, dialled, hasCalling ? calling : nullptr, restrictId);
    if (r != 0) {
        // A refused request leaves nothing behind and never looks like a handle.
        ResetConnection(index);
        return r < 0 ? r : AUDIO_ERR_RESOURCE;
    }
    return index;
}

void HandleConnectConf(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t plci = CrDword(&r);
    uint16_t info = CrWord(&r);
    if (r.bad) return;
    int index = h->number;
    CapiConnection* c = ConnectionAt(index);
    CapiLog(1, c ? index : -1, "%04x CONNECT_CONF (info %04x) %s", plci, info, CapiInfoText(info));
    if (!c || AtomicLoad(c->state) != CAPI_STATE_CONNECTING || !ConnFlag(c, CONNF_OUTGOING)) {
        CapiLog(1, -1, "CONNECT_CONF for nonexisting connection (%d)", index);
        return;
    }
    if (info < 0x1000) {
        AtomicStore(c->plci, plci);
        ConnectionNotePlci(index, plci);
        AtomicStore(c->state, (int32_t)CAPI_STATE_CONNECT);
        ConnFlagsSet(c, CONNF_OUTGOING);
        return;
    }
    // The server was handed this handle: it learns the failure like any other end.
    AtomicStore(c->publicState, (uint32_t)AUDIO_STATE_IDLE);
    AudioCallInfo ci;
    FillCallInfo(c, &ci);
    CapiLog(1, index, "send callback AUDIOCB_HANGUP");
    AudioInvokeCallback(index, AUDIOCB_HANGUP, 0, info, &ci);
    ResetConnection(index);
}

void ReportCallConnected(int index)
{
    CapiConnection* c = ConnectionAt(index);
    AtomicStore(c->publicState, (uint32_t)AUDIO_STATE_CONNECTED);
    if (c->startTime == 0) c->startTime = TimeNow();
    CapiLog(1, index, "send callback AUDIOCB_CALL");
    AudioCallInfo info;
    FillCallInfo(c, &info);
    AudioInvokeCallback(index, AUDIOCB_CALL, c->speechType, (int32_t)sizeof(AudioCallInfo), &info);
}

void HandleConnectActiveInd(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t plci = CrDword(&r);
    uint8_t number[256], sub[256], llc[256];
    size_t nl = CrStruct(&r, number, sizeof number);
    size_t sl = CrStruct(&r, sub, sizeof sub);
    size_t ll = CrStruct(&r, llc, sizeof llc);
    int conn = FindConnection(plci);
    CapiLog(1, conn, "%04x CONNECT_ACTIVE_IND", plci);
    CapiConnection* c = RecordOrGone(conn, "CONNECT_ACTIVE_IND", plci, NamedBy::Plci);
    if (!c) {
        ReplyConnectActiveIndMsg(h->number, plci);
        return;
    }
    LogStruct(conn, "connected number", nl, number);
    LogStruct(conn, "connected sub", sl, sub);
    LogStruct(conn, "LLC", ll, llc);
    if (AtomicLoad(c->state) < CAPI_STATE_CONNECT_ACTIVE) AtomicStore(c->state, (int32_t)CAPI_STATE_CONNECT_ACTIVE);
    ReplyConnectActiveIndMsg(h->number, plci);
    if (c->earlyB3) {
        // The early link may still be coming up: then its CONNECT_B3_ACTIVE_IND reports the call.
        if (AtomicLoad(c->state) == CAPI_STATE_CONNECT_B3_ACTIVE) ReportCallConnected(conn);
        else c->earlyB3 = 0;
    } else if (ConnFlag(c, CONNF_OUTGOING)) {
        MakeConnectB3Req(conn);
    }
}

// ---- B3 link ---------------------------------------------------------------------------------------
static void ReadFaxNcpi(int conn, CapiConnection* c, const uint8_t* ncpi, size_t len)
{
    if (c && c->speechType == SPEECH_FAX && len >= 9) {
        size_t idlen = ncpi[8];
        if (len < idlen + 9) {
            CapiLog(1, conn, "fax ncpi error: slen=%d < idlen=%d + 9", (int)len, (int)idlen);
            return;
        }
        char id[256];
        StructDigits(ncpi + 9, idlen, 0, id, sizeof id);
        CopyNumber(c->remoteFaxId, id);
        if (c->remoteFaxId[0]) CapiLog(1, conn, "fax TSID <%s>", c->remoteFaxId);
        return;
    }
    LogStruct(conn, "NCPI", len, ncpi);
}

void HandleConnectB3Conf(const uint8_t* msg, const CapiHeader*)
{
    Conf f;
    CapiConnection* c = ConfRecord(msg, "CONNECT_B3_CONF", NamedBy::PlciOfNcci, &f);
    if (!c) return;
    if (f.info < 0x1000) {
        AtomicStore(c->ncci, f.address);
        AtomicStore(c->state, (int32_t)CAPI_STATE_CONNECT_B3);
    }
}

// A B3 indication with its NCPI, read and logged with the fax details it holds; the record
// of its call, or nullptr (logged) when the call is gone.
static CapiConnection* ReadB3Ind(const uint8_t* msg, const char* name, NamedBy by, uint32_t* ncci,
                                 int* conn)
{
    CapiReader r;
    CrMessage(&r, msg);
    *ncci = CrDword(&r);
    uint8_t ncpi[256];
    size_t len = std::min<size_t>(CrStruct(&r, ncpi, sizeof ncpi), sizeof ncpi - 1);
    *conn = FindNamed(*ncci, by);
    CapiLog(1, *conn, "%04x %s", *ncci, name);
    ReadFaxNcpi(*conn, ConnectionAt(*conn), ncpi, len);
    return RecordOrGone(*conn, name, *ncci, by);
}

void HandleConnectB3Ind(const uint8_t* msg, const CapiHeader* h)
{
    uint32_t ncci;
    int conn;
    CapiConnection* c = ReadB3Ind(msg, "CONNECT_B3_IND", NamedBy::PlciOfNcci, &ncci, &conn);
    if (!c) {
        ReplyConnectB3IndMsg(h->number, ncci);
        return;
    }
    if (AtomicLoad(c->state) < CAPI_STATE_CONNECT_B3) {
        AtomicStore(c->state, (int32_t)CAPI_STATE_CONNECT_B3);
        c->b3Reason = 0;
    }
    AtomicStore(c->ncci, ncci);
    ReplyConnectB3IndMsg(h->number, ncci);
}

void HandleConnectB3ActiveInd(const uint8_t* msg, const CapiHeader* h)
{
    uint32_t ncci;
    int conn;
    CapiConnection* c = ReadB3Ind(msg, "CONNECT_B3_ACTIVE_IND", NamedBy::Ncci, &ncci, &conn);
    if (!c) {
        ReplyConnectB3ActiveIndMsg(h->number, ncci);
        return;
    }
    AtomicStore(c->state, (int32_t)CAPI_STATE_CONNECT_B3_ACTIVE);
    ConnFlagsClear(c, CONNF_B3_CLOSING); // a new link: data may flow again
    ReplyConnectB3ActiveIndMsg(h->number, ncci);
    int ctrl = ConnectionController(c);
    if (c->speechType == SPEECH_VOICE && ctrl >= 1 && ctrl <= g_capi.controllerCount &&
        (ControllerOptions(&g_capi.controllers[ctrl]) & CAPI_OPT_DTMF))
        DtmfListenStart(conn);
    // An early link is reported at the answer; a link that comes back after the answer
    // (retrieve, change of kind) is reported here like any other.
    if (!c->earlyB3 || c->startTime != 0) {
        SendFileStopped(conn); // the old link's sender ends before the new link is reported
        ReportCallConnected(conn);
    }
}

void HandleSelectBProtocolConf(const uint8_t* msg, const CapiHeader*)
{
    Conf f;
    CapiConnection* c = ConfRecord(msg, "SELECT_B_PROTOCOL_CONF", NamedBy::Plci, &f);
    if (!c) return;
    if (f.info < 0x1000 && c->pendingSpeechType) {
        c->speechType = c->pendingSpeechType;
        c->pendingSpeechType = 0;
    }
}

int32_t AudioReconnect(int32_t connection, int32_t speechType, const char* faxId)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    CapiConnection* c = ConnectionAt(connection);
    if (!c) return AUDIO_ERR_PARAM;
    if (AtomicLoad(c->state) != CAPI_STATE_CONNECT_B3_ACTIVE) return AUDIO_ERR_STATE;
    const CapiTriple* t = CallTypeBProtocol(speechType);
    if (!t) return AUDIO_ERR_PARAM;
    if (!ControllerSupportsBProtocol(ConnectionController(c), t)) return AUDIO_ERR_UNSUPPORTED;
    if (faxId && StrInvalid(faxId, 1024)) return AUDIO_ERR_POINTER;
    c->pendingSpeechType = speechType;
    if (speechType == SPEECH_FAX && faxId) CopyNumber(c->localFaxId, faxId);
    return MakeDisconnectB3Req(connection);
}

int32_t AudioHangup(int32_t connection)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    CapiConnection* c = ConnectionAt(connection);
    // A call whose end is being reported counts as gone: the server hangs up after the
    // event, and a second clearing would name a PLCI the network already released.
    if (!c || AtomicLoad(c->state) == CAPI_STATE_IDLE || AtomicLoad(c->publicState) == AUDIO_STATE_IDLE)
        return AUDIO_ERR_PARAM;
    int32_t state = AtomicLoad(c->state);
    // A fax sent by us ends its protocol in order first; DISCONNECT_REQ follows at
    // DISCONNECT_B3_IND. Without a B3 link there is nothing to end in order.
    if (ConnFlag(c, CONNF_OUTGOING) && c->speechType == SPEECH_FAX &&
        (state == CAPI_STATE_CONNECT_B3 || state == CAPI_STATE_CONNECT_B3_ACTIVE))
        return MakeDisconnectB3Req(connection);
    return MakeDisconnectReq(connection);
}

// ---- clearing --------------------------------------------------------------------------------------------
void HandleDisconnectB3Conf(const uint8_t* msg, const CapiHeader*)
{
    Conf f;
    CapiConnection* c = ConfRecord(msg, "DISCONNECT_B3_CONF", NamedBy::Ncci, &f);
    if (!c) return;
    if (f.info < 0x1000 && AtomicLoad(c->state) != CAPI_STATE_ON_HOLD)
        AtomicStore(c->state, (int32_t)CAPI_STATE_CONNECT_ACTIVE);
}

// The B3 link of a record is gone: what DISCONNECT_B3_IND and an implicit clear share.
static void B3Cleared(int conn, CapiConnection* c, uint32_t reason)
{
    // Under the put lock, which a DATA_B3_REQ holds while it tests the link: a block is
    // either on its way already or never sent.
    int locked = MUTEX_ENTER(&g_putLock);
    AtomicStore(c->ncci, 0u);
    if (AtomicLoad(c->state) != CAPI_STATE_ON_HOLD) {
        AtomicStore(c->state, (int32_t)CAPI_STATE_CONNECT_ACTIVE);
        c->b3Reason = reason;
    }
    if (locked) MUTEX_LEAVE(&g_putLock);
    SendSlotsClear(c);
    ConnFlagsClear(c, CONNF_DTMF_REQUESTED | CONNF_DTMF_ACTIVE);
    // Nothing more can go out on the link, so the line's answer need not wait for the
    // sender: at a burst of clearings every call would wait for every sender before it.
    SendFileStopSoon(conn);
}

void HandleDisconnectB3Ind(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t ncci = CrDword(&r);
    uint16_t reason = CrWord(&r);
    uint8_t ncpi[256];
    size_t len = std::min<size_t>(CrStruct(&r, ncpi, sizeof ncpi), 30);
    int conn = FindConnection(ncci);
    CapiLog(1, conn, "%04x DISCONNECT_B3_IND (%04x) %s", ncci, reason, CapiInfoText(reason));
    CapiConnection* c = RecordOrGone(conn, "DISCONNECT_B3_IND", ncci, NamedBy::Ncci);
    if (!c) {
        ReplyDisconnectB3IndMsg(h->number, ncci);
        return;
    }
    // 2. fax result
    if (len > 0) {
        CapiReader nr;
        CrInit(&nr, ncpi, len);
        AudioFaxResult fr;
        fr.bitRate = CrWord(&nr);
        fr.resolution = CrWord(&nr);
        fr.format = CrWord(&nr);
        fr.pages = CrWord(&nr);
        char id[32];
        size_t idlen = CrStruct(&nr, id, 21);
        (void)idlen;
        if (id[0]) CopyNumber(c->remoteFaxId, id);
        c->faxResult = fr;
        CapiLog(1, conn, " fax info: bitrate=%d, %s resolution, format=%d, pages=%d, id='%s'", fr.bitRate,
                fr.resolution == 1 ? "high" : "standard", fr.format, fr.pages, id);
    }
    // 3.-4.
    B3Cleared(conn, c, reason);
    ReplyDisconnectB3IndMsg(h->number, ncci);
    // 5.
    if (c->pendingSpeechType) {
        int32_t rr = MakeSelectBProtocolReq(conn, c->pendingSpeechType);
        if (rr != 0) c->pendingSpeechType = 0;
    } else if (ConnFlag(c, CONNF_OUTGOING) && c->speechType == SPEECH_FAX && !ConnFlag(c, CONNF_CLEARING)) {
        MakeDisconnectReq(conn);
    }
}

void HandleDisconnectConf(const uint8_t* msg, const CapiHeader*)
{
    Conf f;
    if (ConfRecord(msg, "DISCONNECT_CONF", NamedBy::Plci, &f) && f.info < 0x1000) SendFileStop(f.conn);
}

void HandleDisconnectInd(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t plci = CrDword(&r);
    uint16_t reason = CrWord(&r);
    int conn = FindConnection(plci);
    CapiLog(1, conn, "%04x DISCONNECT_IND (%04x) %s", plci, reason, CapiInfoText(reason));
    CapiConnection* c = RecordOrGone(conn, "DISCONNECT_IND", plci, NamedBy::Plci);
    if (!c) {
        ReplyDisconnectIndMsg(h->number, plci);
        return;
    }
    int32_t state = AtomicLoad(c->state);
    if (state == CAPI_STATE_CONNECT_B3 || state == CAPI_STATE_CONNECT_B3_ACTIVE) {
        // The B3 link ended without its own indication: clear it here, then the call.
        CapiLog(1, conn, "DISCONNECT_IND in wrong connection state (%s), B3 link cleared", CapiStateName(state));
        B3Cleared(conn, c, 0);
    }
    // The sender's end reaches the server before the call's end.
    SendFileStopped(conn);
    // 3. Under the callback lock, so a ring thread either sees the call gone or has
    // marked it rung before the test below.
    int locked = CallbackLockEnter();
    // Under the put lock: a DISCONNECT_REQ of ours is either out already or never sent.
    int putLocked = MUTEX_ENTER(&g_putLock);
    AtomicStore(c->publicState, (uint32_t)AUDIO_STATE_IDLE);
    if (putLocked) MUTEX_LEAVE(&g_putLock);
    RecordWake(c); // a ring thread waiting for its next ring sees the caller gone
    uint32_t endReason = (c->b3Reason != 0 && c->b3Reason != 0x3301) ? c->b3Reason : reason;
    // 4.
    if (ConnFlag(c, CONNF_OUTGOING | CONNF_RUNG)) {
        AudioCallInfo info;
        FillCallInfo(c, &info);
        if (c->speechType == SPEECH_FAX) info.faxResult = &c->faxResult;
        CapiLog(1, conn, "send callback AUDIOCB_HANGUP");
        AudioInvokeCallback(conn, AUDIOCB_HANGUP, 0, (int32_t)endReason, &info);
    }
    if (locked) CallbackLockLeave();
    // 5.
    SendFileStop(conn);
    ReplyDisconnectIndMsg(h->number, plci);
    SendFileReset(conn);
    LogConnectionStatistics(conn);
    ResetConnection(conn);
}

void LogConnectionStatistics(int index)
{
    CapiConnection* c = ConnectionAt(index);
    if (!c) return;
    CapiLogGroup lines;
    CapiLog(1, index, "=== connection statistics");
    if (c->startTime) CapiLog(1, index, "duration:   %u seconds", (unsigned)(TimeNow() - c->startTime));
    else CapiLog(1, index, "duration:   0");
    CapiLog(1, index, "buffer out: %u", c->blocksSent);
    if (c->lateBlocks) {
        CapiLog(1, index, " late:    %u (%.2f%%)", c->lateBlocks,
                c->blocksSent ? 100.0 * c->lateBlocks / c->blocksSent : 0.0);
        CapiLog(1, index, " max lag: %u ms", c->maxLateMs);
        CapiLog(1, index, " avg lag: %u ms", c->totalLateMs / c->lateBlocks);
    }
    CapiLog(1, index, "buffer in:  %u", c->blocksReceived);
}
