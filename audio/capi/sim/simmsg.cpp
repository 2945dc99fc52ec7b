// Table-driven CAPI 2.0 message codec of the simulator.
#include "simmsg.h"

#include <cstdio>
#include <cstring>

namespace {

// One message type: its command and subcommand bytes, its printable name, and a layout string of
// comma-separated parameters, each a kind letter, an optional '?' and the parameter name, e.g.
// "s?AdditionalInfo".
struct LayoutRow {
    uint8_t command, subcommand;
    const char* name;
    const char* layout;
};

// Parameter lists in the standard's order (CAPI 2.0, part one, chapter 5).
const LayoutRow kLayouts[] = {
    {0x01, 0x80, "ALERT_REQ", "dPLCI,s?AdditionalInfo"},
    {0x01, 0x81, "ALERT_CONF", "dPLCI,wInfo"},
    {0x02, 0x80, "CONNECT_REQ",
     "dController,wCIPValue,sCalledPartyNumber,sCallingPartyNumber,sCalledPartySubaddress,"
     "sCallingPartySubaddress,sBProtocol,sBC,sLLC,sHLC,sAdditionalInfo"},
    {0x02, 0x81, "CONNECT_CONF", "dPLCI,wInfo"},
    {0x02, 0x82, "CONNECT_IND",
     "dPLCI,wCIPValue,sCalledPartyNumber,sCallingPartyNumber,sCalledPartySubaddress,"
     "sCallingPartySubaddress,sBC,sLLC,sHLC,sAdditionalInfo,s?SecondCallingPartyNumber"},
    {0x02, 0x83, "CONNECT_RESP",
     "dPLCI,wReject,sBProtocol,sConnectedNumber,sConnectedSubaddress,sLLC,sAdditionalInfo"},
    {0x03, 0x82, "CONNECT_ACTIVE_IND", "dPLCI,sConnectedNumber,sConnectedSubaddress,sLLC"},
    {0x03, 0x83, "CONNECT_ACTIVE_RESP", "dPLCI"},
    {0x04, 0x80, "DISCONNECT_REQ", "dPLCI,s?AdditionalInfo"},
    {0x04, 0x81, "DISCONNECT_CONF", "dPLCI,wInfo"},
    {0x04, 0x82, "DISCONNECT_IND", "dPLCI,wReason"},
    {0x04, 0x83, "DISCONNECT_RESP", "dPLCI"},
    {0x05, 0x80, "LISTEN_REQ",
     "dController,dInfoMask,dCIPMask,dCIPMask2,sCallingPartyNumber,sCallingPartySubaddress"},
    {0x05, 0x81, "LISTEN_CONF", "dController,wInfo"},
    {0x08, 0x80, "INFO_REQ", "dPLCI,sCalledPartyNumber,sAdditionalInfo"},
    {0x08, 0x81, "INFO_CONF", "dPLCI,wInfo"},
    {0x08, 0x82, "INFO_IND", "dPLCI,wInfoNumber,sInfoElement"},
    {0x08, 0x83, "INFO_RESP", "dPLCI"},
    {0x41, 0x80, "SELECT_B_PROTOCOL_REQ", "dPLCI,sBProtocol"},
    {0x41, 0x81, "SELECT_B_PROTOCOL_CONF", "dPLCI,wInfo"},
    {0x80, 0x80, "FACILITY_REQ", "dAddress,wSelector,sParameter"},
    {0x80, 0x81, "FACILITY_CONF", "dAddress,wInfo,wSelector,sParameter"},
    {0x80, 0x82, "FACILITY_IND", "dAddress,wSelector,sParameter"},
    // The response parameter may be left out after the selector.
    {0x80, 0x83, "FACILITY_RESP", "dAddress,wSelector,s?Parameter"},
    {0x82, 0x80, "CONNECT_B3_REQ", "dPLCI,s?NCPI"},
    {0x82, 0x81, "CONNECT_B3_CONF", "dNCCI,wInfo"},
    {0x82, 0x82, "CONNECT_B3_IND", "dNCCI,sNCPI"},
    {0x82, 0x83, "CONNECT_B3_RESP", "dNCCI,wReject,s?NCPI"},
    {0x83, 0x82, "CONNECT_B3_ACTIVE_IND", "dNCCI,sNCPI"},
    {0x83, 0x83, "CONNECT_B3_ACTIVE_RESP", "dNCCI"},
    {0x84, 0x80, "DISCONNECT_B3_REQ", "dNCCI,s?NCPI"},
    {0x84, 0x81, "DISCONNECT_B3_CONF", "dNCCI,wInfo"},
    {0x84, 0x82, "DISCONNECT_B3_IND", "dNCCI,wReason,sNCPI"},
    {0x84, 0x83, "DISCONNECT_B3_RESP", "dNCCI"},
    // Data64 carries the data pointer on 64-bit systems.
    {0x86, 0x80, "DATA_B3_REQ", "dNCCI,dData,wDataLength,wDataHandle,wFlags,q?Data64"},
    {0x86, 0x81, "DATA_B3_CONF", "dNCCI,wDataHandle,wInfo"},
    {0x86, 0x82, "DATA_B3_IND", "dNCCI,dData,wDataLength,wDataHandle,wFlags,q?Data64"},
    {0x86, 0x83, "DATA_B3_RESP", "dNCCI,wDataHandle"},
    {0x87, 0x80, "RESET_B3_REQ", "dNCCI,s?NCPI"},
    {0x87, 0x81, "RESET_B3_CONF", "dNCCI,wInfo"},
    {0x87, 0x82, "RESET_B3_IND", "dNCCI,sNCPI"},
    {0x87, 0x83, "RESET_B3_RESP", "dNCCI"},
    {0x88, 0x82, "CONNECT_B3_T90_ACTIVE_IND", "dNCCI,sNCPI"},
    {0x88, 0x83, "CONNECT_B3_T90_ACTIVE_RESP", "dNCCI"},
    {0xFF, 0x80, "MANUFACTURER_REQ", "dController,dManuID,r?ManuData"},
    {0xFF, 0x81, "MANUFACTURER_CONF", "dController,dManuID,r?ManuData"},
    {0xFF, 0x82, "MANUFACTURER_IND", "dController,dManuID,r?ManuData"},
    {0xFF, 0x83, "MANUFACTURER_RESP", "dController,dManuID,r?ManuData"},
};

// Linear search over kLayouts; the first row matching both bytes wins, and nullptr means the pair
// has no layout, which decoding treats as an error and encoding as a header-only message.
const LayoutRow* FindRow(uint8_t command, uint8_t subcommand)
{
    for (const LayoutRow& row : kLayouts)
        if (row.command == command && row.subcommand == subcommand) return &row;
    return nullptr;
}

// One parsed layout entry; optional parameters may be missing only at the very end of a message
// body.
struct ParamSpec {
    char kind;
    bool optional;
    std::string name;
};

// Splits a layout string at commas: "dPLCI,s?NCPI" yields {kind 'd', required, "PLCI"} and {kind
// 's', optional, "NCPI"}. The character after each kind is checked for '?', and a trailing comma
// is skipped so the loop ends cleanly.
std::vector<ParamSpec> ParseLayout(const char* layout)
{
    std::vector<ParamSpec> specs;
    const char* p = layout;
    while (*p) {
        ParamSpec spec{*p++, false, {}};
        if (*p == '?') { spec.optional = true; ++p; }
        while (*p && *p != ',') spec.name += *p++;
        if (*p == ',') ++p;
        specs.push_back(spec);
    }
    return specs;
}

// Little-endian read of n bytes (n up to 8), built from the highest byte down, so {0x34, 0x12}
// with n = 2 gives 0x1234.
uint64_t ReadLe(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Byte width of a fixed-size kind; structs, raw data and any other letter give 0, so such a
// parameter would read no bytes and yield value 0.
int KindSize(char kind)
{
    switch (kind) {
    case SP_BYTE: return 1;
    case SP_WORD: return 2;
    case SP_DWORD: return 4;
    case SP_QWORD: return 8;
    default: return 0;
    }
}

} // namespace

// Matches by exact name and returns the first field with it, or nullptr when the message has none.
const SimField* SimMsg::Field(const char* name) const
{
    for (const SimField& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

// Falls back to dflt both when the field is unknown and when it was an optional parameter left out
// of the message.
uint64_t SimMsg::Value(const char* name, uint64_t dflt) const
{
    const SimField* f = Field(name);
    return f && f->present ? f->value : dflt;
}

// Returns the field's bytes even when the field is absent; absent fields carry an empty vector, so
// callers cannot tell absence from an empty struct here.
std::vector<uint8_t> SimMsg::Bytes(const char* name) const
{
    const SimField* f = Field(name);
    return f ? f->bytes : std::vector<uint8_t>();
}

const char* SimMsgLayout(uint8_t command, uint8_t subcommand)
{
    const LayoutRow* row = FindRow(command, subcommand);
    return row ? row->layout : nullptr;
}

std::string SimMsgName(uint8_t command, uint8_t subcommand)
{
    const LayoutRow* row = FindRow(command, subcommand);
    if (row) return row->name;
    char buf[32];
    snprintf(buf, sizeof buf, "UNKNOWN_%02x_%02x", command, subcommand);
    return buf;
}

// Decodes the fixed 8-byte header, then walks the layout in order. It returns 1 on success; on
// failure it sets error and returns 0, with out keeping the header and any fields decoded before
// the failure.
int SimMsgDecode(const uint8_t* msg, size_t avail, SimMsg* out, std::string* error)
{
    *out = SimMsg();
    if (!msg || avail < 8) { *error = "message shorter than its header"; return 0; }
    out->length = (uint16_t)ReadLe(msg, 2);
    out->appl = (uint16_t)ReadLe(msg + 2, 2);
    out->command = msg[4];
    out->subcommand = msg[5];
    out->number = (uint16_t)ReadLe(msg + 6, 2);
    // The length field, not avail, bounds the body, so trailing bytes beyond length in the buffer
    // are ignored.
    if (out->length < 8) { *error = "length field below the header size"; return 0; }
    if (out->length > avail) { *error = "length field beyond the message buffer"; return 0; }
    const LayoutRow* row = FindRow(out->command, out->subcommand);
    if (!row) { *error = "unknown command " + SimMsgName(out->command, out->subcommand); return 0; }

    size_t pos = 8;
    const size_t end = out->length;
    for (const ParamSpec& spec : ParseLayout(row->layout)) {
        SimField field;
        field.kind = spec.kind;
        field.name = spec.name;
        // Optional parameters count as absent only when no body bytes remain; if bytes remain they
        // are decoded as normal, and a missing required parameter fails below instead.
        if (pos >= end && spec.optional) {
            field.present = false;
            out->fields.push_back(field);
            continue;
        }
        // Raw data swallows everything up to the message end, so it has to be the last parameter
        // of its layout.
        if (spec.kind == SP_RAW) {
            field.bytes.assign(msg + pos, msg + end);
            pos = end;
        } else if (spec.kind == SP_STRUCT) {
            if (pos >= end) { *error = "struct " + spec.name + " missing"; return 0; }
            // A struct starts with a length byte; 0xFF escapes to a 2-byte length, so FF 2C 01
            // announces 300 content bytes.
            size_t len = msg[pos++];
            if (len == 0xFF) {
                if (pos + 2 > end) { *error = "escaped length of " + spec.name + " cut"; return 0; }
                len = (size_t)ReadLe(msg + pos, 2);
                pos += 2;
            }
            if (pos + len > end) { *error = "struct " + spec.name + " runs past the message"; return 0; }
            field.bytes.assign(msg + pos, msg + pos + len);
            pos += len;
        } else {
            int n = KindSize(spec.kind);
            if (pos + n > end) { *error = "parameter " + spec.name + " runs past the message"; return 0; }
            field.value = ReadLe(msg + pos, n);
            pos += n;
        }
        out->fields.push_back(field);
    }
    // Every byte up to length must belong to a parameter, so an unknown extra parameter makes the
    // whole message fail.
    if (pos != end) {
        *error = "bytes left over after the last parameter";
        return 0;
    }
    return 1;
}

// Little-endian, low byte first: 0x1234 is pushed as 34 12.
void SimPutWord(std::vector<uint8_t>& v, uint16_t w)
{
    v.push_back((uint8_t)w);
    v.push_back((uint8_t)(w >> 8));
}

// Low word first, so 0x12345678 becomes 78 56 34 12.
void SimPutDword(std::vector<uint8_t>& v, uint32_t d)
{
    SimPutWord(v, (uint16_t)d);
    SimPutWord(v, (uint16_t)(d >> 16));
}

// Inverse of the struct decoding above: 3 bytes give 03 followed by the content, while 300 bytes
// give FF 2C 01 followed by the content. Size 255 also takes the escape, because a single 0xFF
// byte would read as the escape marker.
std::vector<uint8_t> SimStruct(const std::vector<uint8_t>& content)
{
    std::vector<uint8_t> v;
    if (content.size() >= 0xFF) {
        v.push_back(0xFF);
        SimPutWord(v, (uint16_t)content.size());
    } else {
        v.push_back((uint8_t)content.size());
    }
    v.insert(v.end(), content.begin(), content.end());
    return v;
}

// Fields are matched to the layout by position, not by name, so callers must list them in layout
// order. A required parameter without a field is written as zero or as an empty struct.
std::vector<uint8_t> SimMsgEncode(uint16_t appl, uint8_t command, uint8_t subcommand,
                                  uint16_t number, const std::vector<SimField>& fields)
{
    std::vector<uint8_t> v(8, 0);
    const LayoutRow* row = FindRow(command, subcommand);
    if (row) {
        std::vector<ParamSpec> specs = ParseLayout(row->layout);
        for (size_t i = 0; i < specs.size(); ++i) {
            const ParamSpec& spec = specs[i];
            const SimField* f = i < fields.size() ? &fields[i] : nullptr;
            // The first absent optional parameter ends the body; every later parameter is dropped
            // even if a field is supplied for it.
            if (spec.optional && (!f || !f->present)) break;
            switch (spec.kind) {
            case SP_BYTE: v.push_back(f ? (uint8_t)f->value : 0); break;
            case SP_WORD: SimPutWord(v, f ? (uint16_t)f->value : 0); break;
            case SP_DWORD: SimPutDword(v, f ? (uint32_t)f->value : 0); break;
            case SP_QWORD:
                SimPutDword(v, f ? (uint32_t)f->value : 0);
                // The high half follows the low half, keeping the 8-byte value little-endian.
                SimPutDword(v, f ? (uint32_t)(f->value >> 32) : 0);
                break;
            case SP_STRUCT: {
                std::vector<uint8_t> s = SimStruct(f ? f->bytes : std::vector<uint8_t>());
                v.insert(v.end(), s.begin(), s.end());
                break;
            }
            case SP_RAW:
                // Raw bytes are copied without a length prefix, matching the decoder, which takes
                // them up to the message end.
                if (f) v.insert(v.end(), f->bytes.begin(), f->bytes.end());
                break;
            }
        }
    }
    // The header is filled in last because the total length is known only after the body is built;
    // a command without a layout yields length 8.
    v[0] = (uint8_t)v.size();
    v[1] = (uint8_t)(v.size() >> 8);
    v[2] = (uint8_t)appl;
    v[3] = (uint8_t)(appl >> 8);
    v[4] = command;
    v[5] = subcommand;
    v[6] = (uint8_t)number;
    v[7] = (uint8_t)(number >> 8);
    return v;
}

// One-line dump used for logs, e.g. "CONNECT_CONF appl=1 num=3 len=14 PLCI=0x101 Info=0x0"; absent
// optional fields are skipped.
std::string SimMsgText(const SimMsg& msg)
{
    std::string text = SimMsgName(msg.command, msg.subcommand);
    char buf[64];
    snprintf(buf, sizeof buf, " appl=%u num=%u len=%u", msg.appl, msg.number, msg.length);
    text += buf;
    for (const SimField& f : msg.fields) {
        if (!f.present) continue;
        text += ' ';
        text += f.name;
        text += '=';
        if (f.kind == SP_STRUCT || f.kind == SP_RAW) {
            text += '[';
            // At most 64 bytes are printed in hex, and " ..." marks that more were cut.
            for (size_t i = 0; i < f.bytes.size() && i < 64; ++i) {
                snprintf(buf, sizeof buf, i ? " %02x" : "%02x", f.bytes[i]);
                text += buf;
            }
            if (f.bytes.size() > 64) text += " ...";
            text += ']';
        } else {
            snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)f.value);
            text += buf;
        }
    }
    return text;
}
