// CAPI message writer, reader and builders of the ISDN adapter.
#include "capimsg.h"
#include "capilog.h"

#include <cstring>
#include <mutex>

// ---- writer ------------------------------------------------------------------------------------
void CwBegin(CapiWriter* w, unsigned applId, uint8_t command, uint8_t subcommand, uint16_t number)
{
    // Resets the writer, so one writer can build several messages. Bytes 0 and 1 stay 0 until
    // CwFinish writes the total length. The application id and message number are stored low byte
    // first.
    w->bytes.assign(8, 0);
    w->bytes[2] = (uint8_t)applId;
    w->bytes[3] = (uint8_t)(applId >> 8);
    w->bytes[4] = command;
    w->bytes[5] = subcommand;
    w->bytes[6] = (uint8_t)number;
    w->bytes[7] = (uint8_t)(number >> 8);
}

void CwByte(CapiWriter* w, uint8_t v) { w->bytes.push_back(v); }

// Low byte first: 0x1234 is stored as 34 12.
void CwWord(CapiWriter* w, uint16_t v)
{
    w->bytes.push_back((uint8_t)v);
    w->bytes.push_back((uint8_t)(v >> 8));
}

// Two words, low word first, so 0x12345678 becomes 78 56 34 12.
void CwDword(CapiWriter* w, uint32_t v)
{
    CwWord(w, (uint16_t)v);
    CwWord(w, (uint16_t)(v >> 16));
}

void CwQword(CapiWriter* w, uint64_t v)
{
    CwDword(w, (uint32_t)v);
    CwDword(w, (uint32_t)(v >> 32));
}

// Below 255 bytes, the length takes one byte. From 255 up, it is 0xFF followed by a 16-bit length:
// 300 bytes give FF 2C 01 and then the data. Anything above 65535 bytes is cut to 65535, and
// length 0 is the same as CwEmpty.
void CwStruct(CapiWriter* w, const void* data, size_t length)
{
    if (length > 0xFFFF) length = 0xFFFF;
    if (length >= 0xFF) {
        CwByte(w, 0xFF);
        CwWord(w, (uint16_t)length);
    } else {
        CwByte(w, (uint8_t)length);
    }
    const uint8_t* p = (const uint8_t*)data;
    // data is read only when length is nonzero, so NULL with length 0 writes just the zero byte.
    if (length) w->bytes.insert(w->bytes.end(), p, p + length);
}

void CwEmpty(CapiWriter* w) { CwByte(w, 0); }

// The inner writer was never begun, so all its bytes are parameters. They become one struct in w,
// which is how the nested parameters here are built.
void CwAppendStruct(CapiWriter* w, const CapiWriter* inner)
{
    CwStruct(w, inner->bytes.data(), inner->bytes.size());
}

// Requires CwBegin first. The stored length counts the 8 header bytes and is cut to 16 bits. The
// returned pointer stays valid until the writer changes or is destroyed.
uint8_t* CwFinish(CapiWriter* w)
{
    size_t n = w->bytes.size();
    w->bytes[0] = (uint8_t)n;
    w->bytes[1] = (uint8_t)(n >> 8);
    return w->bytes.data();
}

// ---- reader ------------------------------------------------------------------------------------
void CrInit(CapiReader* r, const uint8_t* data, size_t length)
{
    r->data = data;
    // A NULL buffer gives length 0, so every read fails and sets bad.
    r->length = data ? length : 0;
    r->pos = 0;
    r->bad = 0;
}

// The message's own length field bounds every read, so the buffer must hold that many bytes.
// Reading starts after the 8-byte header. A length under 8 marks the reader bad at once.
void CrMessage(CapiReader* r, const uint8_t* message)
{
    size_t length = message ? (size_t)(message[0] | message[1] << 8) : 0;
    CrInit(r, message, length < 8 ? 0 : length);
    r->pos = 8;
    if (length < 8) r->bad = 1;
}

// Failure sticks: once bad, each later read returns 0. A parser can read a whole message and test
// bad once at the end.
static int CrNeed(CapiReader* r, size_t n)
{
    if (r->bad || r->pos + n > r->length) {
        r->bad = 1;
        return 0;
    }
    return 1;
}

uint8_t CrByte(CapiReader* r)
{
    if (!CrNeed(r, 1)) return 0;
    return r->data[r->pos++];
}

uint16_t CrWord(CapiReader* r)
{
    if (!CrNeed(r, 2)) return 0;
    uint16_t v = (uint16_t)(r->data[r->pos] | r->data[r->pos + 1] << 8);
    r->pos += 2;
    return v;
}

uint32_t CrDword(CapiReader* r)
{
    if (!CrNeed(r, 4)) return 0;
    const uint8_t* p = r->data + r->pos;
    r->pos += 4;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t CrQword(CapiReader* r)
{
    // All 8 bytes are tested first, so either both halves are read or neither is.
    if (!CrNeed(r, 8)) return 0;
    uint64_t lo = CrDword(r);
    uint64_t hi = CrDword(r);
    return lo | hi << 32;
}

// Reads a struct header; on success sets *start and returns the length.
static int CrStructHead(CapiReader* r, size_t* start, size_t* length)
{
    // Reads the length in the same form CwStruct writes it, including the 0xFF escape for 255 and
    // more.
    if (!CrNeed(r, 1)) return 0;
    size_t len = r->data[r->pos++];
    if (len == 0xFF) {
        if (!CrNeed(r, 2)) return 0;
        len = (size_t)(r->data[r->pos] | r->data[r->pos + 1] << 8);
        r->pos += 2;
    }
    // A declared length that runs past the end marks the reader bad, so struct content is never
    // read beyond the message.
    if (!CrNeed(r, len)) return 0;
    *start = r->pos;
    *length = len;
    r->pos += len;
    return 1;
}

// Copies at most size - 1 bytes and ends them with 0, so text fields come out as C strings. It
// returns the full declared length: a 30-byte struct read into 21 bytes copies 20 and returns 30.
// On failure the buffer gets "" and the result is 0.
size_t CrStruct(CapiReader* r, void* buf, size_t size)
{
    size_t start = 0, len = 0;
    int ok = CrStructHead(r, &start, &len);
    if (buf && size) {
        size_t n = ok ? (len < size - 1 ? len : size - 1) : 0;
        if (n) memcpy(buf, r->data + start, n);
        ((uint8_t*)buf)[n] = 0;
    }
    return ok ? len : 0;
}

// The sub-reader points into the same bytes (no copy) and starts at the struct's first content
// byte. The outer reader moves past the struct. If the header is bad, the sub-reader is bad too,
// so its reads give 0.
size_t CrSubStruct(CapiReader* r, CapiReader* sub)
{
    size_t start = 0, len = 0;
    if (!CrStructHead(r, &start, &len)) {
        CrInit(sub, nullptr, 0);
        sub->bad = 1;
        return 0;
    }
    CrInit(sub, r->data + start, len);
    return len;
}

size_t CrSkipStruct(CapiReader* r)
{
    size_t start = 0, len = 0;
    return CrStructHead(r, &start, &len) ? len : 0;
}

// Returns 0 for NULL or for a length under 8. In that case only h->length may have been set.
int CapiReadHeader(const uint8_t* message, CapiHeader* h)
{
    if (!message) return 0;
    h->length = (uint16_t)(message[0] | message[1] << 8);
    if (h->length < 8) return 0;
    h->applId = (uint16_t)(message[2] | message[3] << 8);
    h->command = message[4];
    h->subcommand = message[5];
    h->number = (uint16_t)(message[6] | message[7] << 8);
    return 1;
}

// ---- message numbers ---------------------------------------------------------------------------
static std::atomic<uint32_t> g_nextNumber{1024};

// The value is handed out and advanced in one compare-exchange loop, so concurrent callers never
// get the same number. After 0xFFFF it goes back to 1024, so this never returns numbers below
// 1024. MakeConnectReq puts the connection index in that field instead.
uint16_t CapiNextMessageNumber()
{
    uint32_t v = g_nextNumber.load();
    uint32_t next;
    do {
        next = v >= 0xFFFF ? 1024 : v + 1;
    } while (!g_nextNumber.compare_exchange_weak(v, next));
    return (uint16_t)v;
}

// Values below 1024 are raised to 1024, the same floor the counter keeps.
void CapiSetMessageNumber(uint16_t next) { g_nextNumber = next < 1024 ? 1024 : next; }

// ---- putting ------------------------------------------------------------------------------------
unsigned CapiPutMessage(unsigned applId, uint8_t* message)
{
    // Without a driver, nothing is locked or sent.
    if (!g_capi.driver.putMessage) return CAPI_INFO_ILLEGAL_APPL;
    // 0x1107 is the table's internal-busy value, given back when the put lock can't be had in
    // time.
    if (!MUTEX_ENTER(&g_putLock)) return 0x1107; // busy: the lock was not had in time
    // Every put goes through g_putLock. The state tests in PutAndFlag and MakeDataB3Req rely on
    // this, because nothing can be put between their test and their put.
    unsigned r = g_capi.driver.putMessage(applId, message);
    MUTEX_LEAVE(&g_putLock);
    return r;
}

// Finishes the caller's writer, whose buffer lives until the put returns. Any nonzero driver
// result is logged at level 1 and handed back.
static int32_t Put(CapiWriter* w, const char* name, int conn)
{
    unsigned r = CapiPutMessage(g_capi.applId, CwFinish(w));
    if (r != 0) CapiLog(1, conn, "%s: CapiPutMessage: error #%04x", name, r);
    return (int32_t)r;
}

// A put whose record flag is set under the same hold of the put lock: no request that a
// sender puts afterwards can miss it (DATA_B3_REQ tests these flags under that lock).
static int32_t PutAndFlag(CapiWriter* w, const char* name, int conn, CapiConnection* c, uint32_t flag,
                          bool call = false, uint32_t plci = 0)
{
    // Finished before taking the lock, so the lock covers only the tests and the put itself.
    uint8_t* msg = CwFinish(w);
    if (!g_capi.driver.putMessage) return CAPI_INFO_ILLEGAL_APPL;
    if (!MUTEX_ENTER(&g_putLock)) return 0x1107;
    // A call clearing: only while its end has not been handled (DISCONNECT_IND marks the
    // call ended under this lock), so no request names a PLCI the network released.
    if (call && (AtomicLoad(c->plci) != plci || AtomicLoad(c->state) == CAPI_STATE_IDLE ||
                 AtomicLoad(c->publicState) == AUDIO_STATE_IDLE || ConnFlag(c, CONNF_ENDED))) {
        MUTEX_LEAVE(&g_putLock);
        return AUDIO_ERR_STATE;
    }
    unsigned r = g_capi.driver.putMessage(g_capi.applId, msg);
    // The flag is set only if the driver took the message, so a refused request leaves the
    // connection as it was.
    if (r == 0) ConnFlagsSet(c, flag);
    MUTEX_LEAVE(&g_putLock);
    // Logged after the lock is released. The AUDIO_ERR_STATE refusal above is returned without a
    // log line.
    if (r != 0) CapiLog(1, conn, "%s: CapiPutMessage: error #%04x", name, r);
    return (int32_t)r;
}

// ---- structures ---------------------------------------------------------------------------------
void CapiWriteBProtocol(CapiWriter* w, const CapiTriple* triple, const char* faxId)
{
    // NULL, or b1 0xFFFF, means no protocol was chosen, and the voice triple 1/1/0 is used.
    static const CapiTriple kVoice = {1, 1, 0};
    if (!triple || triple->b1 == 0xFFFF) triple = &kVoice;
    CapiWriter b;
    CwWord(&b, triple->b1);
    CwWord(&b, triple->b2);
    CwWord(&b, triple->b3);
    // Fax B1 (b1 4) gets a configuration only when a maximum bitrate is configured. Otherwise B1
    // configuration is an empty struct.
    if (triple->b1 == 4 && g_capi.faxMaxBitrate != 0) {
        CapiWriter c1;
        CwWord(&c1, (uint16_t)g_capi.faxMaxBitrate);
        CwWord(&c1, 6); // transmit level in dB
        CwWord(&c1, 0);
        CwWord(&c1, 0);
        CwAppendStruct(&b, &c1);
    } else {
        CwEmpty(&b);
    }
    CwEmpty(&b); // B2 configuration
    // For b3 4 or 5, the B3 configuration carries resolution, format, the station id and an empty
    // head line. Other b3 values get an empty struct.
    if (triple->b3 == 4 || triple->b3 == 5) {
        CapiWriter c3;
        CwWord(&c3, 1); // high resolution
        CwWord(&c3, 0); // SFF
        char id[21];
        size_t n = 0;
        // At most 20 characters, with each byte below 32 turned into a space: "+49 30\t1" is sent
        // with a space for the tab. NULL faxId gives an empty id. The id is never NUL-ended, since
        // only n bytes are written.
        if (faxId)
            for (; n < 20 && faxId[n]; ++n) id[n] = (unsigned char)faxId[n] < 32 ? ' ' : faxId[n];
        CwStruct(&c3, id, n);
        CwEmpty(&c3); // head line
        CwAppendStruct(&b, &c3);
    } else {
        CwEmpty(&b);
    }
    CwEmpty(&b); // global configuration
    // The whole B protocol, with its three words and four configuration structs, goes into w as
    // one struct.
    CwAppendStruct(w, &b);
}

// The facility parameter is a struct of the function word followed by content that depends on
// selector and function.
void CapiWriteFacilityParameter(CapiWriter* w, uint16_t selector, uint16_t function, uint32_t value,
                                const char* text)
{
    CapiWriter p;
    CwWord(&p, function);
    if (selector == 1 && function >= 1 && function <= 3) {
        // Sending digits (function 3) uses 400 ms tones; starting and stopping the listener use
        // 40.
        CwWord(&p, function == 3 ? 400 : 40); // tone duration, ms
        CwWord(&p, 40);                       // gap duration, ms
        // Only sending carries digits. NULL text, or functions 1 and 2, give an empty digit
        // struct.
        if (function == 3 && text) CwStruct(&p, text, strlen(text));
        else CwEmpty(&p);
        CapiWriter chars;
        CwWord(&chars, 0);
        CwAppendStruct(&p, &chars);
    } else if (selector == 3) {
        CapiWriter sp;
        switch (function) {
        case 1: // Listen: notification mask
        case 6: // ECT: the other call
        case 7: // 3PTY begin
        case 8: // 3PTY end
            CwDword(&sp, value);
            break;
        case 13: { // call deflection
            size_t len = text ? strlen(text) : 0;
            CwWord(&sp, 1); // presentation allowed
            CapiWriter num;
            CwByte(&num, 1);    // type of facility party number
            CwByte(&num, 0);    // type of number
            CwByte(&num, 0x80); // presentation and screening
            if (len) num.bytes.insert(num.bytes.end(), text, text + len);
            CwAppendStruct(&sp, &num);
            CwEmpty(&sp); // deflected-to subaddress
            break;
        }
        default: // Get Supported Services, Hold, Retrieve: empty
            break;
        }
        // Functions 0 to 3 and the filled cases get a struct, empty for 0, 2 and 3. Any other
        // function, such as 4 (Suspend), sends only the function word.
        if (function <= 3 || function == 6 || function == 7 || function == 8 || function == 13)
            CwAppendStruct(&p, &sp);
    } else if (selector == 5) {
        // Line interconnect: function 0 gets an empty struct, and function 1 a data-path dword
        // with a one-entry participant list built from value. Any other function has only its
        // word.
        if (function == 0) {
            CwEmpty(&p);
        } else if (function == 1) {
            CapiWriter c;
            CwDword(&c, 0x3C); // data path
            CapiWriter participant;
            CwDword(&participant, value);
            CwDword(&participant, 0x3F);
            CapiWriter list;
            CwAppendStruct(&list, &participant);
            CwAppendStruct(&c, &list);
            CwAppendStruct(&p, &c);
        }
    }
    CwAppendStruct(w, &p);
}

// ---- requests ------------------------------------------------------------------------------------
static CapiConnection* Conn(int conn) { return ConnectionAt(conn); }

// Needs a known connection with a nonzero PLCI, otherwise -1 and nothing is sent. The request
// carries the PLCI and an empty additional-info struct.
int32_t MakeAlertReq(int conn)
{
    CapiConnection* c = Conn(conn);
    if (!c || !c->plci) return -1;
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_ALERT, SUB_REQ, CapiNextMessageNumber());
    CwDword(&w, c->plci);
    CwEmpty(&w);
    CapiLog(1, conn, "-> send message ALERT_REQ");
    return Put(&w, "MakeAlertReq", conn);
}

// Called party number: type/plan 0x80 then the digits; calling party number: 0x00,
// presentation 0x80 or 0xA0 (restricted), then the digits.
int32_t MakeConnectReq(int conn, int controller, int speechType, const char* called, const char* calling,
                       int restrict)
{
    CapiConnection* c = Conn(conn);
    if (!c) return AUDIO_ERR_PARAM;
    // Both numbers go to the network as dial strings of at most 127 digits.
    if (StrInvalid(called, AUDIO_DIAL_MAX + 1) || !IsDialString(called)) return AUDIO_ERR_PARAM;
    // The calling number is optional. NULL or "" sends an empty struct and skips the checks.
    if (calling && *calling && (StrInvalid(calling, AUDIO_DIAL_MAX + 1) || !IsDialString(calling)))
        return AUDIO_ERR_PARAM;
    // The CIP is 1 for speech, 2 for data, and for fax the configured faxCip. Without a configured
    // faxCip, fax uses 4 on MANU_ID_LANCOM controllers and 1 elsewhere.
    uint16_t cip = 1;
    if (speechType == SPEECH_DATA) cip = 2;
    else if (speechType == SPEECH_FAX)
        cip = g_capi.faxCip ? g_capi.faxCip : (g_capi.manufacturerId == MANU_ID_LANCOM ? 4 : 1);
    CapiWriter w;
    // The message number is the connection index, not CapiNextMessageNumber, so CONNECT_CONF,
    // which carries the request's number, names its connection.
    CwBegin(&w, g_capi.applId, CMD_CONNECT, SUB_REQ, (uint16_t)conn);
    CwDword(&w, (uint32_t)controller);
    CwWord(&w, cip);
    CapiWriter num;
    CwByte(&num, 0x80);
    num.bytes.insert(num.bytes.end(), called, called + strlen(called));
    CwAppendStruct(&w, &num);
    bool hasCalling = calling && *calling;
    if (hasCalling) {
        CapiWriter cn;
        CwByte(&cn, 0x00);
        CwByte(&cn, restrict ? 0xA0 : 0x80);
        cn.bytes.insert(cn.bytes.end(), calling, calling + strlen(calling));
        CwAppendStruct(&w, &cn);
    } else {
        CwEmpty(&w);
    }
    CwEmpty(&w); // called party subaddress
    CwEmpty(&w); // calling party subaddress
    // For a speech type that has no triple, CallTypeBProtocol's NULL result becomes the voice
    // default in CapiWriteBProtocol.
    CapiWriteBProtocol(&w, CallTypeBProtocol(speechType), c->localFaxId);
    CwEmpty(&w); // BC
    CwEmpty(&w); // LLC
    CwEmpty(&w); // HLC
    CwEmpty(&w); // additional info
    CapiLog(1, conn, "-> send message CONNECT_REQ (from %s%s to %s)", hasCalling ? calling : "",
            restrict ? " [hidden]" : "", called);
    return Put(&w, "MakeConnectReq", conn);
}

int32_t MakeConnectB3Req(int conn)
{
    CapiConnection* c = Conn(conn);
    if (!c) return AUDIO_ERR_PARAM;
    // An already active link is success with nothing sent.
    if (c->state == CAPI_STATE_CONNECT_B3_ACTIVE) return 0;
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_CONNECT_B3, SUB_REQ, CapiNextMessageNumber());
    CwDword(&w, c->plci);
    CwEmpty(&w);
    CapiLog(1, conn, "-> send message CONNECT_B3_REQ");
    return Put(&w, "MakeConnectB3Req", conn);
}

static std::mutex g_slotMutex; // slots are taken by senders and freed by the message thread

// The window limit is checked before any slot is taken. The search goes round from the slot after
// lastSlot: with lastSlot 2 it tries 3, 4 and so on, wrapping through 0 and ending at 2. The data
// is copied, so the caller's buffer is free on return. The returned index is the data handle.
int SendSlotTake(CapiConnection* c, const void* data, size_t length)
{
    std::lock_guard<std::mutex> guard(g_slotMutex);
    if (c->unconfirmed >= CAPI_SEND_WINDOW || length > CAPI_DATA_MAX) return -1;
    for (int k = 1; k <= CAPI_SEND_SLOTS; ++k) {
        int i = (c->lastSlot + k) % CAPI_SEND_SLOTS;
        SendSlot* s = &c->sendSlots[i];
        if (s->inUse) continue;
        s->inUse = 1;
        s->length = (uint32_t)length;
        if (length) memcpy(s->data, data, length);
        c->lastSlot = i;
        // The counter is changed through atomic_ref here, in SendSlotFreeChecked and in
        // SendSlotsClear.
        std::atomic_ref<int32_t>(c->unconfirmed).fetch_add(1);
        return i;
    }
    return -1;
}

int SendSlotFreeChecked(CapiConnection* c, unsigned slot)
{
    std::lock_guard<std::mutex> guard(g_slotMutex);
    // An out-of-range or already free slot returns 0 without touching the counter, so a repeated
    // confirmation can't count a block twice.
    if (slot >= CAPI_SEND_SLOTS || !c->sendSlots[slot].inUse) return 0;
    c->sendSlots[slot].inUse = 0;
    // The counter never goes below 0.
    if (c->unconfirmed > 0) std::atomic_ref<int32_t>(c->unconfirmed).fetch_sub(1);
    return 1;
}

void SendSlotFree(CapiConnection* c, unsigned slot) { SendSlotFreeChecked(c, slot); }

// Frees every slot at once and sets the window count to 0.
void SendSlotsClear(CapiConnection* c)
{
    std::lock_guard<std::mutex> guard(g_slotMutex);
    for (SendSlot& slot : c->sendSlots) slot.inUse = 0;
    std::atomic_ref<int32_t>(c->unconfirmed).store(0);
}

int32_t MakeDataB3Req(int conn, const void* data, size_t length)
{
    CapiConnection* c = Conn(conn);
    if (!c) return AUDIO_ERR_PARAM;
    // A fast check without the lock; the same state is tested again under the put lock before
    // sending.
    if (c->state != CAPI_STATE_CONNECT_B3_ACTIVE) return AUDIO_ERR_STATE;
    if (length > CAPI_DATA_MAX) return AUDIO_ERR_PARAM;
    int slot = SendSlotTake(c, data, length);
    // With no free slot or a full window, the caller gets CAPI_INFO_QUEUE_FULL and nothing is
    // sent.
    if (slot < 0) return CAPI_INFO_QUEUE_FULL;
    // The message carries the slot's own address, so the slot has to stay taken until it is freed.
    uintptr_t ptr = (uintptr_t)c->sendSlots[slot].data;
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_DATA_B3, SUB_REQ, CapiNextMessageNumber());
    CwDword(&w, c->ncci);
    // On 64-bit systems the address travels in Data64 and Data32 stays 0.
    CwDword(&w, sizeof(void*) == 8 ? 0 : (uint32_t)ptr);
    CwWord(&w, (uint16_t)length);
    // The slot index goes out as the data handle that the confirmation returns, and it picks the
    // slot to free then.
    CwWord(&w, (uint16_t)slot);
    CwWord(&w, 0);
    if (sizeof(void*) == 8) CwQword(&w, (uint64_t)ptr);
    CapiLog(2, conn, "-> send message DATA_B3_REQ (handle %04x)", slot);
    // The link is tested again under the put lock, which every end of the link (our own
    // DISCONNECT_B3_REQ or DISCONNECT_REQ, DISCONNECT_B3_IND) takes to announce itself:
    // once that is handled, no block follows.
    uint8_t* message = CwFinish(&w);
    int32_t r;
    if (!g_capi.driver.putMessage) {
        r = CAPI_INFO_ILLEGAL_APPL;
    } else if (!MUTEX_ENTER(&g_putLock)) {
        r = 0x1107;
    } else {
        if (AtomicLoad(c->state) != CAPI_STATE_CONNECT_B3_ACTIVE || ConnFlag(c, CONNF_CLEARING | CONNF_B3_CLOSING))
            r = AUDIO_ERR_STATE;
        else
            r = (int32_t)g_capi.driver.putMessage(g_capi.applId, message);
        MUTEX_LEAVE(&g_putLock);
        // Only positive values are driver errors and get a log line; the AUDIO_ERR_STATE refusal
        // does not.
        if (r > 0) CapiLog(1, conn, "MakeDataB3Req: CapiPutMessage: error #%04x", (unsigned)r);
    }
    // Any failure, whether refused, busy or a driver error, gives the slot back, so taken slots
    // match blocks the driver took.
    if (r != 0) SendSlotFree(c, (unsigned)slot);
    return r;
}

int32_t MakeDisconnectB3Req(int conn)
{
    CapiConnection* c = Conn(conn);
    if (!c) return AUDIO_ERR_PARAM;
    // Before a B3 connection exists, or while on hold, there is nothing to close, and 0 is
    // returned without sending.
    if (c->state < CAPI_STATE_CONNECT_B3 || c->state == CAPI_STATE_ON_HOLD) return 0;
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_DISCONNECT_B3, SUB_REQ, CapiNextMessageNumber());
    CwDword(&w, c->ncci);
    CwEmpty(&w);
    CapiLog(1, conn, "-> send message DISCONNECT_B3_REQ");
    // CONNF_B3_CLOSING is set with the put, so MakeDataB3Req refuses every later block under the
    // same lock.
    return PutAndFlag(&w, "MakeDisconnectB3Req", conn, c, CONNF_B3_CLOSING);
}

int32_t MakeDisconnectReq(int conn)
{
    CapiConnection* c = Conn(conn);
    if (!c || AtomicLoad(c->state) == CAPI_STATE_IDLE) return AUDIO_ERR_STATE;
    // The PLCI is read once. PutAndFlag compares it under the lock, so if the call ended or got
    // another PLCI meanwhile, the request is dropped with AUDIO_ERR_STATE.
    uint32_t plci = AtomicLoad(c->plci);
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_DISCONNECT, SUB_REQ, CapiNextMessageNumber());
    CwDword(&w, plci);
    CwEmpty(&w);
    CapiLog(1, conn, "-> send message DISCONNECT_REQ");
    return PutAndFlag(&w, "MakeDisconnectReq", conn, c, CONNF_CLEARING, true, plci);
}

// Listens on the given controller for every kind of information and the CIP values set in the
// mask. The second CIP mask is 0, and the calling number and subaddress structs are empty.
int32_t MakeListenReq(int controller)
{
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_LISTEN, SUB_REQ, CapiNextMessageNumber());
    CwDword(&w, (uint32_t)controller);
    CwDword(&w, 0xFFFFFFFFu); // every kind of information
    CwDword(&w, 0x1FFF03FFu); // CIP values 0 to 9 and 16 to 28
    CwDword(&w, 0);
    CwEmpty(&w);
    CwEmpty(&w);
    CapiLog(1, -1, "-> send message LISTEN_REQ");
    return Put(&w, "MakeListenReq", -1);
}

int32_t MakeSelectBProtocolReq(int conn, int speechType)
{
    CapiConnection* c = Conn(conn);
    if (!c) return AUDIO_ERR_PARAM;
    // A B protocol is chosen only on an active D-channel connection, and only after the controller
    // is known to support it.
    if (c->state != CAPI_STATE_CONNECT_ACTIVE) return AUDIO_ERR_STATE;
    const CapiTriple* t = CallTypeBProtocol(speechType);
    if (!t) return AUDIO_ERR_PARAM;
    if (!ControllerSupportsBProtocol(ConnectionController(c), t)) return AUDIO_ERR_UNSUPPORTED;
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_SELECT_B_PROTOCOL, SUB_REQ, CapiNextMessageNumber());
    CwDword(&w, c->plci);
    CapiWriteBProtocol(&w, t, c->localFaxId);
    CapiLog(1, conn, "-> send message SELECT_B_PROTOCOL_REQ");
    return Put(&w, "MakeSelectBProtocolReq", conn);
}

// The address may be a controller, a PLCI or an NCCI. Only when bits 8 to 15 are set is it looked
// up as a connection: address 1 logs under -1, while 0x0101 is looked up. Call deflection
// (selector 3, function 13) needs a valid dial string.
int32_t MakeFacilityReq(uint32_t address, uint16_t selector, uint16_t function, uint32_t value, const char* text)
{
    if (selector == 3 && function == 13 &&
        (StrInvalid(text, AUDIO_DIAL_MAX + 1) || !IsDialString(text)))
        return AUDIO_ERR_PARAM;
    int conn = (address & 0xFF00) ? FindConnection(address) : -1;
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_FACILITY, SUB_REQ, CapiNextMessageNumber());
    CwDword(&w, address);
    CwWord(&w, selector);
    CapiWriteFacilityParameter(&w, selector, function, value, text);
    if (selector == 1) {
        if (function == 1) CapiLog(1, conn, "-> FACILITY_REQ  Start DTMF listen");
        else if (function == 2) CapiLog(1, conn, "-> FACILITY_REQ  Stop DTMF listen");
    } else if (selector == 3 && function == 13) {
        CapiLog(1, conn, "-> FACILITY_REQ  %s (%s)", FacilityName(selector, function), text);
    } else if (selector == 5 && function == 0) {
        // The whole address is printed as the controller number.
        CapiLog(1, conn, "-> FACILITY_REQ  %s (ctrl %d)", FacilityName(selector, function), (int)address);
    } else {
        CapiLog(1, conn, "-> FACILITY_REQ  %s", FacilityName(selector, function));
    }
    return Put(&w, "MakeFacilityReq", conn);
}

// Needs a known manufacturer id. Only MANU_ID_TE_SYSTEMS with request 0 adds the feature words;
// every other case sends just the controller and the id.
int32_t MakeManufacturerReq(int controller, int request)
{
    if (g_capi.manufacturerId == 0) {
        CapiLog(1, -1, "MakeManufacturerReq: no known manufacturer id");
        return AUDIO_ERR_PARAM;
    }
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_MANUFACTURER, SUB_REQ, CapiNextMessageNumber());
    CwDword(&w, (uint32_t)controller);
    CwDword(&w, g_capi.manufacturerId);
    if (g_capi.manufacturerId == MANU_ID_TE_SYSTEMS && request == 0) {
        CwWord(&w, 12); // feature: extended fax information
        CwWord(&w, 0);  // function: listen
        CwDword(&w, 12);
    }
    CapiLog(1, -1, "-> send message MANUFACTURER_REQ(0x%08x, %d)", g_capi.manufacturerId, request);
    return Put(&w, "MakeManufacturerReq", -1);
}

// ---- responses ------------------------------------------------------------------------------------
static int32_t PlainResp(uint8_t command, uint16_t number, uint32_t address, const char* name)
{
    // For responses that carry only the address. The log's connection is looked up only when the
    // address has PLCI bits.
    CapiWriter w;
    CwBegin(&w, g_capi.applId, command, SUB_RESP, number);
    CwDword(&w, address);
    return Put(&w, name, (address & 0xFF00) ? FindConnection(address) : -1);
}

// A response carries the indication's message number. reject 0 accepts the call with the given B
// protocol; the later structs are empty.
int32_t ReplyConnectIndMsg(uint16_t number, uint32_t plci, uint16_t reject, const CapiTriple* triple,
                           const char* faxId)
{
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_CONNECT, SUB_RESP, number);
    CwDword(&w, plci);
    CwWord(&w, reject);
    CapiWriteBProtocol(&w, triple, faxId);
    CwEmpty(&w); // connected number
    CwEmpty(&w); // connected subaddress
    CwEmpty(&w); // LLC
    CwEmpty(&w); // additional info
    // Unlike PlainResp, this always looks up the PLCI for the log's connection.
    return Put(&w, "ReplyConnectInd", FindConnection(plci));
}

int32_t ReplyConnectActiveIndMsg(uint16_t number, uint32_t plci)
{
    return PlainResp(CMD_CONNECT_ACTIVE, number, plci, "ReplyConnectActiveInd");
}

int32_t ReplyConnectB3IndMsg(uint16_t number, uint32_t ncci)
{
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_CONNECT_B3, SUB_RESP, number);
    CwDword(&w, ncci);
    // Always accepts the B3 connection, with no NCPI.
    CwWord(&w, 0); // accept
    CwEmpty(&w);   // NCPI
    return Put(&w, "ReplyConnectB3Ind", FindConnection(ncci));
}

int32_t ReplyConnectB3ActiveIndMsg(uint16_t number, uint32_t ncci)
{
    return PlainResp(CMD_CONNECT_B3_ACTIVE, number, ncci, "ReplyConnectB3ActiveInd");
}

int32_t ReplyDataB3IndMsg(uint16_t number, uint32_t ncci, uint16_t handle)
{
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_DATA_B3, SUB_RESP, number);
    CwDword(&w, ncci);
    // The handle from the DATA_B3_IND is echoed back.
    CwWord(&w, handle);
    return Put(&w, "ReplyDataB3Ind", FindConnection(ncci));
}

int32_t ReplyInfoIndMsg(uint16_t number, uint32_t plci)
{
    return PlainResp(CMD_INFO, number, plci, "ReplyInfoInd");
}

int32_t ReplyDisconnectB3IndMsg(uint16_t number, uint32_t ncci)
{
    return PlainResp(CMD_DISCONNECT_B3, number, ncci, "ReplyDisconnectB3Ind");
}

int32_t ReplyDisconnectIndMsg(uint16_t number, uint32_t plci)
{
    return PlainResp(CMD_DISCONNECT, number, plci, "ReplyDisconnectInd");
}

int32_t ReplyFacilityIndMsg(uint16_t number, uint32_t address, uint16_t selector, uint16_t function)
{
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_FACILITY, SUB_RESP, number);
    CwDword(&w, address);
    CwWord(&w, selector);
    // Only supplementary services (selector 3) answer with a parameter struct, made of the
    // function word and an empty struct. Other selectors send just the address and selector.
    if (selector == 3) {
        CapiWriter p;
        CwWord(&p, function);
        CwEmpty(&p);
        CwAppendStruct(&w, &p);
    }
    return Put(&w, "ReplyFacilityInd", (address & 0xFF00) ? FindConnection(address) : -1);
}

int32_t ReplyManufacturerIndMsg(uint16_t number, uint32_t controller, uint32_t manufacturerId)
{
    CapiWriter w;
    CwBegin(&w, g_capi.applId, CMD_MANUFACTURER, SUB_RESP, number);
    // Echoes the controller and manufacturer id, with no further data.
    CwDword(&w, controller);
    CwDword(&w, manufacturerId);
    return Put(&w, "ReplyManufacturerInd", -1);
}
