// Supplementary services of the ISDN adapter: hold, retrieve, B-channel reservation,
// call transfer, conference, the FACILITY confirmations and indications that carry
// their outcomes, and the manufacturer extension for extended fax information.
#define ORVA_AUDIO_ADAPTER_IMPLEMENTATION
#include "capicalls.h"
#include "capilog.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Gives the record only while neither its CAPI state nor the state the application sees is idle;
// for a free record, or when ConnectionAt finds none, it gives nullptr and each export below
// answers AUDIO_ERR_PARAM without sending anything.
CapiConnection* InUse(int32_t connection)
{
    CapiConnection* c = ConnectionAt(connection);
    return c && AtomicLoad(c->state) != CAPI_STATE_IDLE && AtomicLoad(c->publicState) != AUDIO_STATE_IDLE ? c : nullptr;
}

// Event and name of a supplementary-service function that reports an outcome.
int OutcomeEvent(unsigned function, const char** name)
{
    // The FACILITY functions of selector 3 whose result goes to the application: 2 hold, 3
    // retrieve, 6 transfer, 7 and 8 the begin and end of a conference. Any other function gets an
    // empty name and 0, which ReportOutcome takes as nothing to report.
    switch (function) {
    case 2: *name = "AUDIOCB_HOLD"; return AUDIOCB_HOLD;
    case 3: *name = "AUDIOCB_RETRIEVE"; return AUDIOCB_RETRIEVE;
    case 6: *name = "AUDIOCB_ECT"; return AUDIOCB_ECT;
    case 7: *name = "AUDIOCB_3PTY_BEGIN"; return AUDIOCB_3PTY_BEGIN;
    case 8: *name = "AUDIOCB_3PTY_END"; return AUDIOCB_3PTY_END;
    default: *name = ""; return 0;
    }
}

// Hands a function's outcome to the connection's callback with info as its status word; 0 is
// logged as success, anything else with its text, and the callback's return is logged at level 3,
// so the two lines enclose the time spent in the application.
void ReportOutcome(int conn, unsigned function, uint16_t info)
{
    const char* name;
    int code = OutcomeEvent(function, &name);
    if (!code) return;
    if (info == 0) CapiLog(1, conn, "send callback %s (ok)", name);
    else CapiLog(1, conn, "send callback %s (failed %04x) %s", name, info, CapiInfoText(info));
    AudioInvokeCallback(conn, code, 0, info, nullptr);
    CapiLog(3, conn, "return from callback %s", name);
}

// Whether the record occupies a B-channel (the rule of the channel accounting).
int OccupiesChannel(const CapiConnection* c)
{
    // The comparisons rely on the CAPI states being ordered along a call's life: an outgoing
    // record counts from CONNECTING on, an incoming one only from CONNECT_ACTIVE on.
    // AudioServiceRequest subtracts this from the controller's busy count before it adds the
    // channel a reservation asks for.
    int32_t s = AtomicLoad(c->state);
    return ConnFlag(c, CONNF_OUTGOING) ? s >= CAPI_STATE_CONNECTING : s >= CAPI_STATE_CONNECT_ACTIVE;
}

} // namespace

// ---- exports ------------------------------------------------------------------------------------
int32_t AudioServiceRequest(int32_t connection, uint32_t request)
{
    // Each export loads the CAPI library once and answers AUDIO_ERR_NOT_ACTIVE while no
    // application id is registered, before it looks at any connection.
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    CapiConnection* c = InUse(connection);
    if (!c) return AUDIO_ERR_PARAM;
    switch (request) {
    case AUDIO_SERVICE_HOLD:
        // Hold goes to the NCCI and only from CONNECT_B3_ACTIVE; 0 means only that the request was
        // made, and its result comes later with the FACILITY confirmation or indication below,
        // where ReportOutcome sends AUDIOCB_HOLD.
        if (AtomicLoad(c->state) != CAPI_STATE_CONNECT_B3_ACTIVE) return AUDIO_ERR_STATE;
        MakeFacilityReq(AtomicLoad(c->ncci), 3, 2, 0, nullptr);
        return 0;
    case AUDIO_SERVICE_RETRIEVE:
        // Retrieve is addressed to the PLCI and allowed only in ON_HOLD, the state
        // ReplyFacilityInd sets after a successful hold.
        if (AtomicLoad(c->state) != CAPI_STATE_ON_HOLD) return AUDIO_ERR_STATE;
        MakeFacilityReq(AtomicLoad(c->plci), 3, 3, 0, nullptr);
        return 0;
    case AUDIO_SERVICE_RESERVE: {
        // A connection that already holds a reservation answers 1 rather than 0, so the caller can
        // tell a repeated reserve from a new one; the count is never set above one here.
        if (AtomicLoad(c->reservedChannels) > 0) return 1;
        // The controller must be one of those known, 1 to controllerCount, before its channels are
        // counted.
        int ctrl = ConnectionController(c);
        if (ctrl < 1 || ctrl > g_capi.controllerCount) return AUDIO_ERR_RESOURCE;
        // Reservations are counted under the allocation lock so two callers never both win the last channel.
        if (!MUTEX_ENTER(&g_allocLock)) return AUDIO_ERR_RESOURCE;
        int busy = ControllerBusyChannels(ctrl);
        int own = OccupiesChannel(c);
        int32_t r = 0;
        // busy is the controller's channels in use, own takes back this record's channel when it
        // already occupies one, and 1 is the channel reserved. Example with 2 B-channels and only
        // this call up: busy 1, own 1, 1 - 1 + 1 = 1 is below 2, so the reservation is stored.
        if (busy - own + 1 >= (int)ControllerBChannels(&g_capi.controllers[ctrl])) r = AUDIO_ERR_RESOURCE;
        else AtomicStore(c->reservedChannels, (int32_t)1);
        MUTEX_LEAVE(&g_allocLock);
        return r;
    }
    case AUDIO_SERVICE_RELEASE:
        // Release counts down under the same lock and never below zero; it answers 0 even when the
        // lock cannot be taken, and then the count stays as it was.
        if (MUTEX_ENTER(&g_allocLock)) {
            if (AtomicLoad(c->reservedChannels) > 0) AtomicStore(c->reservedChannels, AtomicLoad(c->reservedChannels) - 1);
            MUTEX_LEAVE(&g_allocLock);
        }
        return 0;
    default:
        return AUDIO_ERR_PARAM;
    }
}

int32_t AudioCallTransfer(int32_t held, int32_t active, int32_t method)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    CapiConnection* a = InUse(held);
    CapiConnection* b = InUse(active);
    if (!a || !b) return AUDIO_ERR_PARAM;
    // AUDIO_TRANSFER_DEFAULT resolves first to the AUDIOPARAM_TRANSFER_TYPE setting and, when that
    // is default as well, to implicit transfer; the range check below runs on the resolved method.
    if (method == AUDIO_TRANSFER_DEFAULT) {
        method = g_capi.params[AUDIOPARAM_TRANSFER_TYPE];
        if (method == AUDIO_TRANSFER_DEFAULT) method = AUDIO_TRANSFER_IMPLICIT;
    }
    if (method < AUDIO_TRANSFER_EXPLICIT || method > AUDIO_TRANSFER_LAST) return AUDIO_ERR_PARAM;
    // Line interconnect and loopback accept the two calls in any state; every other method needs
    // the first call ON_HOLD and the second in CONNECT_B3_ACTIVE, else AUDIO_ERR_STATE.
    if (method != AUDIO_TRANSFER_LINE && method != AUDIO_TRANSFER_LOOPBACK &&
        (AtomicLoad(a->state) != CAPI_STATE_ON_HOLD || AtomicLoad(b->state) != CAPI_STATE_CONNECT_B3_ACTIVE))
        return AUDIO_ERR_STATE;
    uint32_t aPlci = AtomicLoad(a->plci), bPlci = AtomicLoad(b->plci);
    // Every way but the loopback is one facility request naming the held call.
    auto viaFacility = [&](const char* how, uint32_t address, uint16_t selector, uint16_t function) {
        CapiLog(1, active, "AudioCallTransfer() to (%04d): Use %s", held, how);
        MakeFacilityReq(address, selector, function, aPlci, nullptr);
    };
    // Explicit transfer is sent to the active call's PLCI and implicit transfer to the held one's,
    // both as function 6 of selector 3; line interconnect is function 1 of selector 5 and 3PTY
    // function 7 of selector 3. The held PLCI goes along as the parameter in each case.
    switch (method) {
    case AUDIO_TRANSFER_EXPLICIT: viaFacility("explicit ECT", bPlci, 3, 6); break;
    case AUDIO_TRANSFER_IMPLICIT: viaFacility("implicit ECT", aPlci, 3, 6); break;
    case AUDIO_TRANSFER_LINE: viaFacility("Line Interconnect", bPlci, 5, 1); break;
    case AUDIO_TRANSFER_3PTY: viaFacility("3PTY", bPlci, 3, 7); break;
    case AUDIO_TRANSFER_LOOPBACK:
        if (held == active) return AUDIO_ERR_PARAM; // a call relayed to itself would echo forever
        CapiLog(1, active, "AudioCallTransfer() to (%04d): Use LOOPBACK", held);
        // Loopback asks nothing of the driver: each record names the other as its partner, so
        // either side finds its counterpart.
        AtomicStore(a->loopbackPartner, active);
        AtomicStore(b->loopbackPartner, held);
        break;
    }
    return 0;
}

int32_t AudioConference(int32_t held, int32_t active, int32_t begin)
{
    CapiLoadOnce();
    if (!g_capi.applId) return AUDIO_ERR_NOT_ACTIVE;
    CapiConnection* a = InUse(held);
    CapiConnection* b = InUse(active);
    if (!a || !b) return AUDIO_ERR_PARAM;
    // Arguments given as active first and held second are swapped, with a warning, so the state
    // check below sees them in the order it expects.
    if (AtomicLoad(a->state) == CAPI_STATE_CONNECT_B3_ACTIVE && AtomicLoad(b->state) == CAPI_STATE_ON_HOLD) {
        CapiLog(1, -1, "warning: AudioConference(): swapped arguments");
        std::swap(a, b);
        std::swap(held, active);
    }
    if (AtomicLoad(a->state) != CAPI_STATE_ON_HOLD || AtomicLoad(b->state) != CAPI_STATE_CONNECT_B3_ACTIVE)
        return AUDIO_ERR_STATE;
    // begin selects function 7 (the conference begins) or 8 (it ends); the request goes to the
    // active call's NCCI and names the held PLCI.
    MakeFacilityReq(AtomicLoad(b->ncci), 3, begin ? 7 : 8, AtomicLoad(a->plci), nullptr);
    return 0;
}

// ---- FACILITY ------------------------------------------------------------------------------------
void HandleFacilityConf(const uint8_t* msg, const CapiHeader*)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    uint16_t info = CrWord(&r);
    uint16_t selector = CrWord(&r);
    uint8_t param[65];
    // The parameter struct is copied into a local buffer and its length clipped to 64, so the
    // readers below see only kept bytes; a message cut short is dropped here without a log line.
    size_t plen = CrStruct(&r, param, sizeof param);
    if (r.bad) return;
    if (plen > 64) plen = 64;
    // An address whose bits 8 to 15 are zero names a controller only, so no connection is looked
    // up and the log lines carry -1.
    int conn = (address & 0xFF00) ? FindConnection(address) : -1;
    // Selector 1 carries key-tone confirmations; with an empty parameter it falls through to the
    // generic log at the end.
    if (selector == 1 && plen > 0) {
        HandleDtmfConf(conn, info, param, plen);
        return;
    }
    if (selector == 3 && plen > 0) {
        CapiReader p;
        CrInit(&p, param, plen);
        uint16_t function = CrWord(&p);
        CapiReader sp;
        CrSubStruct(&p, &sp);
        // For selector 3 the outcome is the info word inside the function's own struct, not the
        // message's info, and it is that word that is logged and reported.
        uint16_t serviceInfo = CrWord(&sp);
        CapiLog(1, conn, "<- FACILITY_CONF %s (info %04x) %s", FacilityName(3, function), serviceInfo,
                CapiInfoText(serviceInfo));
        // Function 0 lists the supported services: the mask is logged one name per set bit and
        // kept for the controller in address bits 0 to 6 when that number lies between 1 and
        // controllerCount. Example: mask 0x2D logs hold/retrieve, ECT, 3PTY and Call-deflection.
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
        } else if (serviceInfo != 0) {
            // Only a failed confirmation is reported from here; an accepted request reports its
            // outcome with the FACILITY_IND handled in ReplyFacilityInd.
            ReportOutcome(conn, function, serviceInfo);
        }
        return;
    }
    // Selector 5 is line interconnect; unlike selector 3, its bodies are parsed only when the
    // message's own info is 0.
    if (selector == 5 && plen > 0) {
        CapiReader p;
        CrInit(&p, param, plen);
        uint16_t function = CrWord(&p);
        CapiLog(1, conn, "<- FACILITY_CONF %s (info %04x) %s", FacilityName(5, function), info, CapiInfoText(info));
        CapiReader sp;
        CrSubStruct(&p, &sp);
        if (function == 0 && info == 0) {
            CrWord(&sp); // info of the function
            uint32_t mask = CrDword(&sp);
            uint32_t d[4];
            // The mask is followed by four dwords, logged as interconnects d[0]/d[2] and
            // participants d[1]/d[3]; a struct cut short discards the whole answer.
            for (uint32_t& x : d) x = CrDword(&sp);
            if (sp.bad) return;
            CapiLog(1, conn, " Supported Services Mask: %s", BitMaskText(mask, 9));
            CapiLog(1, conn, " Supported Interconnects: %d/%d", (int)d[0], (int)d[2]);
            CapiLog(1, conn, " Supported Participants:  %d/%d", (int)d[1], (int)d[3]);
        } else if (function == 1 && info == 0) {
            CrWord(&sp);
            CapiReader list;
            CrSubStruct(&sp, &list);
            // Each participant is a struct of its own inside the list struct; the loop ends at the
            // list's end or at the first participant cut short, so a damaged list logs what
            // precedes the damage.
            while (!list.bad && list.pos < list.length) {
                CapiReader part;
                CrSubStruct(&list, &part);
                uint32_t plci = CrDword(&part);
                uint16_t pinfo = CrWord(&part);
                if (part.bad) break;
                CapiLog(1, conn, " Participant %08x (info %04d) %s", plci, pinfo, CapiInfoText(pinfo));
            }
        } else if (function == 2 && info == 0) {
            CrWord(&sp);
            CapiReader list;
            CrSubStruct(&sp, &list);
            while (!list.bad && list.pos < list.length) {
                CapiReader part;
                CrSubStruct(&list, &part);
                uint32_t plci = CrDword(&part);
                if (part.bad) break;
                CapiLog(1, conn, " Participant %08x", plci);
            }
        } else if (plen > 2) {
            // Other functions, or failed ones, are dumped raw when the parameter holds more than
            // its function word.
            LogStruct(conn, "parameter", plen, param);
        }
        return;
    }
    // Any other selector is logged with the message's info and a raw dump of its parameter.
    CapiLog(1, conn, "<- FACILITY_CONF sel=%d (info %04x) %s", selector, info, CapiInfoText(info));
    LogStruct(conn, "parameter", plen, param);
}

void ReplyFacilityInd(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    uint16_t selector = CrWord(&r);
    uint8_t param[65];
    size_t plen = CrStruct(&r, param, sizeof param);
    if (plen > 64) plen = 64;
    // A message cut short is still answered, with function 0, so the indication does not stay
    // unanswered.
    if (r.bad) {
        CapiLog(1, -1, "FACILITY_IND: message cut short");
        ReplyFacilityIndMsg(h->number, address, selector, 0);
        return;
    }
    // Selector 1 returns before the reply at the end; ReplyDtmfInd gets the header and the address
    // for its own handling.
    if (selector == 1) {
        ReplyDtmfInd(msg, h, address, param, plen);
        return;
    }
    int conn = (address & 0xFF00) ? FindConnection(address) : -1;
    CapiConnection* c = ConnectionAt(conn);
    uint16_t function = 0;
    if (selector == 3) {
        CapiReader p;
        CrInit(&p, param, plen);
        function = CrWord(&p);
        CapiReader sp;
        CrSubStruct(&p, &sp);
        uint16_t info = CrWord(&sp);
        CapiLog(1, conn, "<- FACILITY_IND  %s %04x (%s)", FacilityName(3, function), info, CapiInfoText(info));
        // The functions whose outcome goes to a connection's callback; the others are only logged,
        // so they need no record.
        bool needsCall = function == 2 || function == 3 || function == 6 || function == 7 || function == 8;
        if (!c && needsCall) {
            // Logged; answered all the same so the driver gets its buffer back.
            CapiLog(1, -1, "FACILITY_IND for nonexisting NCCI (%08x)", address);
        } else if (function == 2) {
            // A successful hold sets both states before the callback, so the application already
            // sees the call held when it is told; a failed one leaves the states unchanged and is
            // reported all the same.
            if (info == 0) {
                AtomicStore(c->state, (int32_t)CAPI_STATE_ON_HOLD);
                AtomicStore(c->publicState, (uint32_t)AUDIO_STATE_HELD);
            }
            ReportOutcome(conn, function, info);
        } else if (function == 3) {
            ReportOutcome(conn, function, info);
            // The B3 link comes back; its CONNECT_B3_ACTIVE_IND reports AUDIOCB_CALL.
            if (info == 0) MakeConnectB3Req(conn);
        } else if (function == 6 || function == 7 || function == 8) {
            ReportOutcome(conn, function, info);
        } else if (function == 12) {
            // Function 12 carries an extra dword only on failure, and only then is it read and
            // logged.
            if (info != 0) CapiLog(1, conn, " op id 0x%08x", CrDword(&sp));
        } else if (function == 0x8007) {
            // The struct holds a procedure word, a basic-service word and a party-number struct
            // whose first three bytes precede the digits.
            uint16_t procedure = CrWord(&sp);
            uint16_t basic = CrWord(&sp);
            uint8_t party[80];
            size_t partyLen = CrStruct(&sp, party, sizeof party);
            char digits[64];
            // Up to 63 digits are copied and zero-terminated; a party struct of three bytes or
            // fewer gives an empty string. Example: a 7-byte struct gives 4 digits.
            size_t n = partyLen > 3 ? std::min<size_t>(partyLen - 3, 63) : 0;
            if (n) memcpy(digits, party + 3, n);
            digits[n] = 0;
            CapiLog(1, conn, " %s", CfKindName(procedure));
            CapiLog(1, conn, " basic service: %04x", basic);
            CapiLog(1, conn, "  party number: %s", digits);
        } else if (function == 19 || function == 20) {
            // message waiting: nothing to do
        } else if (plen > 2) {
            LogStruct(conn, "parameter", plen, param);
        }
    }
    // The reply names the function read for selector 3, and 0 for every other selector.
    ReplyFacilityIndMsg(h->number, address, selector, function);
}

// ---- manufacturer extension ---------------------------------------------------------------------------
void HandleManufacturerConf(const uint8_t* msg, const CapiHeader*)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    uint32_t id = CrDword(&r);
    if (r.bad) return;
    CapiLog(1, -1, "%04x MANUFACTURER_CONF (0x%08x)", address, id);
    // Only confirmations with the manufacturer id checked here carry the info and feature words
    // read below; any other id is logged by its value alone.
    if (id != MANU_ID_TE_SYSTEMS) return;
    uint16_t info = CrWord(&r);
    uint16_t feature = CrWord(&r);
    if (r.bad) return;
    // For feature 12, function 0 is the listen request for extended fax information and gets its
    // own log line; other functions are logged with their number.
    if (feature == 12) {
        uint16_t function = CrWord(&r);
        if (function != 0)
            CapiLog(1, -1, " feature=%04x, function=%04x (info %04x) %s", feature, function, info, CapiInfoText(info));
        else
            CapiLog(1, -1, " Listen Extended Fax Information (info %04x) %s", info, CapiInfoText(info));
    } else {
        CapiLog(1, -1, " feature=%04x (info %04x) %s", feature, info, CapiInfoText(info));
    }
}

void ReplyManufacturerInd(const uint8_t* msg, const CapiHeader* h)
{
    CapiReader r;
    CrMessage(&r, msg);
    uint32_t address = CrDword(&r);
    uint32_t id = CrDword(&r);
    if (r.bad) return;
    CapiLog(1, -1, "%04x MANUFACTURER_IND (0x%08x)", address, id);
    // Every indication is answered, this maker's too: an unanswered one keeps a driver buffer.
    ReplyManufacturerIndMsg(h->number, address, id);
    if (id != MANU_ID_TE_SYSTEMS) return;
    uint16_t feature = CrWord(&r);
    uint16_t function = CrWord(&r);
    // Feature 12 function 2 wraps a selector word and then the selector's data, each in a struct
    // whose length byte is skipped rather than checked; selector 2 holds three dwords of page
    // information and selector 3 a T.30 error code.
    if (feature == 12 && function == 2) {
        CrByte(&r); // struct length
        uint16_t selector = CrWord(&r);
        CrByte(&r); // struct length
        if (selector == 2) {
            uint32_t lines = CrDword(&r), errors = CrDword(&r), frames = CrDword(&r);
            CapiLog(1, -1, " Fax page meta information:");
            CapiLog(1, -1, "  Lines transmitted: %u", lines);
            CapiLog(1, -1, "  Errors detected: %u", errors);
            CapiLog(1, -1, "  Frames retransmitted: %u", frames);
        } else if (selector == 3) {
            uint16_t code = CrWord(&r);
            CapiLog(1, -1, " T.30 error code: %d ('%s')", code, T30ErrorName(code));
        } else {
            CapiLog(1, -1, " Extended fax information: unknown selector %d", selector);
        }
    } else {
        CapiLog(1, -1, " feature=%d function=%d", feature, function);
    }
}
