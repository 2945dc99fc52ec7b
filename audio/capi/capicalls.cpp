// Call handling of the ISDN adapter. For now every indication is answered plainly so
// the driver never waits on the adapter, and offered calls are left to other equipment;
// the supported-services confirmation that start-up waits for is complete.
#define ORVA_AUDIO_ADAPTER_IMPLEMENTATION
#include "capicalls.h"
#include "capilog.h"

#include <cstdlib>
#include <cstring>

namespace {

void LogConf(const char* name, const uint8_t* msg)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    uint16_t info = CrWord(&r);
    if (r.bad) return;
    CapiLog(1, FindConnection(address), "%04x %s (info %04x) %s", address, name, info, CapiInfoText(info));
}

uint32_t FirstDword(const uint8_t* msg)
{
    CapiReader r;
    CrMessage(&r, msg);
    return CrDword(&r);
}

} // namespace

void SendFileStop(int index) { SendFileReset(index); }

void ReplyConnectInd(void* arg)
{
    RingStart* start = (RingStart*)arg;
    CapiHeader h;
    uint32_t plci = 0;
    if (CapiReadHeader(start->message, &h)) plci = FirstDword(start->message);
    uint8_t* message = start->message;
    start->handedOver = 1; // the message thread may free nothing of ours; it just goes on
    CapiLog(1, -1, "%04x CONNECT_IND: offered calls are not taken, ignoring", plci);
    if (plci) ReplyConnectIndMsg(h.number, plci, 1, nullptr, "");
    free(message);
    free(start);
}

void HandleAlertConf(const uint8_t* msg, const CapiHeader*) { LogConf("ALERT_CONF", msg); }
void HandleConnectConf(const uint8_t* msg, const CapiHeader*) { LogConf("CONNECT_CONF", msg); }
void HandleDisconnectConf(const uint8_t* msg, const CapiHeader*) { LogConf("DISCONNECT_CONF", msg); }
void HandleInfoConf(const uint8_t* msg, const CapiHeader*) { LogConf("INFO_CONF", msg); }
void HandleSelectBProtocolConf(const uint8_t* msg, const CapiHeader*) { LogConf("SELECT_B_PROTOCOL_CONF", msg); }
void HandleConnectB3Conf(const uint8_t* msg, const CapiHeader*) { LogConf("CONNECT_B3_CONF", msg); }
void HandleDisconnectB3Conf(const uint8_t* msg, const CapiHeader*) { LogConf("DISCONNECT_B3_CONF", msg); }

void HandleDataB3Conf(const uint8_t* msg, const CapiHeader*)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t ncci = CrDword(&r);
    uint16_t handle = CrWord(&r);
    if (r.bad) return;
    CapiConnection* c = ConnectionAt(FindConnection(ncci));
    if (c) SendSlotFree(c, handle);
}

void HandleConnectActiveInd(const uint8_t* msg, const CapiHeader* h) { ReplyConnectActiveIndMsg(h->number, FirstDword(msg)); }
void HandleConnectB3Ind(const uint8_t* msg, const CapiHeader* h) { ReplyConnectB3IndMsg(h->number, FirstDword(msg)); }
void HandleConnectB3ActiveInd(const uint8_t* msg, const CapiHeader* h) { ReplyConnectB3ActiveIndMsg(h->number, FirstDword(msg)); }
void HandleDisconnectB3Ind(const uint8_t* msg, const CapiHeader* h) { ReplyDisconnectB3IndMsg(h->number, FirstDword(msg)); }
void ReplyInfoInd(const uint8_t* msg, const CapiHeader* h) { ReplyInfoIndMsg(h->number, FirstDword(msg)); }

void HandleDisconnectInd(const uint8_t* msg, const CapiHeader* h)
{
    uint32_t plci = FirstDword(msg);
    ReplyDisconnectIndMsg(h->number, plci);
    int conn = FindConnection(plci);
    if (conn >= 0) ResetConnection(conn);
}

void HandleDataB3Ind(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t ncci = CrDword(&r);
    CrDword(&r);
    CrWord(&r);
    uint16_t handle = CrWord(&r);
    if (!r.bad) ReplyDataB3IndMsg(h->number, ncci, handle);
}

void ReplyFacilityInd(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    uint16_t selector = CrWord(&r);
    CapiReader p;
    CrSubStruct(&r, &p);
    uint16_t function = selector == 3 ? CrWord(&p) : 0;
    ReplyFacilityIndMsg(h->number, address, selector, function);
}

void HandleFacilityConf(const uint8_t* msg, const CapiHeader*)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    uint16_t info = CrWord(&r);
    uint16_t selector = CrWord(&r);
    CapiReader p;
    size_t plen = CrSubStruct(&r, &p);
    if (r.bad) return;
    int conn = (address & 0xFF00) ? FindConnection(address) : -1;
    if (selector == 3 && plen > 0) {
        uint16_t function = CrWord(&p);
        CapiReader sp;
        CrSubStruct(&p, &sp);
        uint16_t serviceInfo = CrWord(&sp);
        CapiLog(1, conn, "<- FACILITY_CONF %s (info %04x) %s", FacilityName(3, function), serviceInfo,
                CapiInfoText(serviceInfo));
        if (function == 0) {
            uint32_t mask = CrDword(&sp);
            if (sp.bad) return;
            static const char* names[] = {"  hold/retrieve", "  terminal portability", "  ECT", "  3PTY",
                                          "  Call-forwarding", "  Call-deflection", "  MCID", "  CCBS", "  MWI",
                                          "  CCNR", "  CONF"};
            CapiLog(1, conn, " supported services (mask=%04x):", mask);
            for (int bit = 0; bit < 11; ++bit)
                if (mask & (1u << bit)) CapiLog(1, conn, "%s", names[bit]);
            unsigned ctrl = address & 0x7F;
            if (ctrl >= 1 && (int)ctrl <= g_capi.controllerCount) {
                g_capi.controllers[ctrl].servicesMask = mask;
                g_capi.controllers[ctrl].servicesKnown = 1;
            }
        }
        return;
    }
    if (selector == 5 && plen > 0) {
        uint16_t function = CrWord(&p);
        CapiLog(1, conn, "<- FACILITY_CONF %s (info %04x) %s", FacilityName(5, function), info, CapiInfoText(info));
        if (function == 0 && info == 0) {
            CapiReader sp;
            CrSubStruct(&p, &sp);
            CrWord(&sp); // info of the function
            uint32_t mask = CrDword(&sp);
            uint32_t d[4];
            for (uint32_t& x : d) x = CrDword(&sp);
            if (sp.bad) return;
            CapiLog(1, conn, " Supported Services Mask: %s", BitMaskText(mask, 9));
            CapiLog(1, conn, " Supported Interconnects: %d/%d", (int)d[0], (int)d[2]);
            CapiLog(1, conn, " Supported Participants:  %d/%d", (int)d[1], (int)d[3]);
        }
        return;
    }
    CapiLog(1, conn, "<- FACILITY_CONF sel=%d (info %04x) %s", selector, info, CapiInfoText(info));
}

void HandleManufacturerConf(const uint8_t* msg, const CapiHeader*)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    uint32_t id = CrDword(&r);
    if (r.bad) return;
    CapiLog(1, -1, "%04x MANUFACTURER_CONF (0x%08x)", address, id);
}

void ReplyManufacturerInd(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    uint32_t id = CrDword(&r);
    if (r.bad) return;
    CapiLog(1, -1, "%04x MANUFACTURER_IND (0x%08x)", address, id);
    // Indications of the extended fax information are not answered.
    if (id != MANU_ID_TE_SYSTEMS) ReplyManufacturerIndMsg(h->number, address, id);
}

// ---- exports of call handling --------------------------------------------------------------------
static int32_t CheckHandle(int32_t connection)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    CapiConnection* c = ConnectionAt(connection);
    if (!c || c->state == CAPI_STATE_IDLE) return AUDIO_ERR_PARAM;
    return 0;
}

int32_t AudioConnect(const char* called, const char* calling, int32_t restrictId, int32_t nearConnection,
                     int32_t speechType, const char* faxId)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    if (StrInvalid(called, AUDIO_DIAL_MAX + 1)) return AUDIO_ERR_POINTER;
    if (!IsDialString(called)) return AUDIO_ERR_PARAM;
    return AUDIO_ERR_UNSUPPORTED;
}

int32_t AudioHangup(int32_t connection) { int32_t r = CheckHandle(connection); return r ? r : MakeDisconnectReq(connection); }

int32_t AudioReconnect(int32_t connection, int32_t speechType, const char* faxId)
{
    int32_t r = CheckHandle(connection);
    return r ? r : AUDIO_ERR_UNSUPPORTED;
}

int32_t AudioSendData(int32_t connection, const void* data, int32_t count, uint32_t audioType)
{
    int32_t r = CheckHandle(connection);
    return r ? r : AUDIO_ERR_UNSUPPORTED;
}

int32_t AudioSendFile(int32_t connection, const char* path, uint32_t audioType)
{
    int32_t r = CheckHandle(connection);
    return r ? r : AUDIO_ERR_UNSUPPORTED;
}

int32_t AudioSendDTMF(int32_t connection, const char* digits)
{
    int32_t r = CheckHandle(connection);
    return r ? r : AUDIO_ERR_UNSUPPORTED;
}

int32_t AudioServiceRequest(int32_t connection, uint32_t request)
{
    int32_t r = CheckHandle(connection);
    if (r) return r;
    return request >= 1 && request <= 4 ? AUDIO_ERR_UNSUPPORTED : AUDIO_ERR_PARAM;
}

int32_t AudioCallTransfer(int32_t held, int32_t active, int32_t method)
{
    int32_t r = CheckHandle(held);
    if (!r) r = CheckHandle(active);
    return r ? r : AUDIO_ERR_UNSUPPORTED;
}

int32_t AudioConference(int32_t held, int32_t active, int32_t begin)
{
    int32_t r = CheckHandle(held);
    if (!r) r = CheckHandle(active);
    return r ? r : AUDIO_ERR_UNSUPPORTED;
}
