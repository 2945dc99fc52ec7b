// Message codec of the CAPI simulator. It reads and writes CAPI 2.0 messages from a
// table of parameter layouts of its own, so that what the adapter builds is checked
// by code that shares nothing with the adapter's writers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum SimParamKind : uint8_t { SP_BYTE = 'b', SP_WORD = 'w', SP_DWORD = 'd', SP_QWORD = 'q',
                              SP_STRUCT = 's', SP_RAW = 'r' };

struct SimField {
    char kind;                  // SimParamKind
    std::string name;
    uint64_t value = 0;         // byte/word/dword/qword
    std::vector<uint8_t> bytes; // struct contents (without the length) or raw rest
    bool present = true;        // false: an optional trailing parameter left out
};

struct SimMsg {
    uint16_t length = 0;
    uint16_t appl = 0;
    uint8_t command = 0;
    uint8_t subcommand = 0;
    uint16_t number = 0;
    std::vector<SimField> fields;

    const SimField* Field(const char* name) const;
    uint64_t Value(const char* name, uint64_t dflt = 0) const;
    std::vector<uint8_t> Bytes(const char* name) const;
};

// CAPI command and subcommand values.
enum : uint8_t {
    SIM_ALERT = 0x01, SIM_CONNECT = 0x02, SIM_CONNECT_ACTIVE = 0x03, SIM_DISCONNECT = 0x04,
    SIM_LISTEN = 0x05, SIM_INFO = 0x08, SIM_SELECT_B_PROTOCOL = 0x41, SIM_FACILITY = 0x80,
    SIM_CONNECT_B3 = 0x82, SIM_CONNECT_B3_ACTIVE = 0x83, SIM_DISCONNECT_B3 = 0x84,
    SIM_DATA_B3 = 0x86, SIM_RESET_B3 = 0x87, SIM_CONNECT_B3_T90_ACTIVE = 0x88,
    SIM_MANUFACTURER = 0xFF,
    SIM_REQ = 0x80, SIM_CONF = 0x81, SIM_IND = 0x82, SIM_RESP = 0x83
};

// Layout of a message: a comma list of kind+name ("dPLCI,sAdditionalInfo"); a '?'
// after the kind marks a parameter that may be left out at the end of a message.
// NULL when the pair is not a CAPI 2.0 message.
const char* SimMsgLayout(uint8_t command, uint8_t subcommand);
// "CONNECT_REQ" and the like; "UNKNOWN_xx_yy" for pairs outside the table.
std::string SimMsgName(uint8_t command, uint8_t subcommand);

// Decodes msg (at most avail bytes readable). On failure returns 0 and says why in
// error (too short, length field beyond the buffer, a parameter past the end,
// bytes left over, unknown pair).
int SimMsgDecode(const uint8_t* msg, size_t avail, SimMsg* out, std::string* error);

// Builds a message from the layout of (command, subcommand); fields are taken in
// layout order from values (numbers) and structs (struct and raw contents) in the
// order the layout names them. Struct contents of 255 bytes or more get the
// escaped 16-bit length.
std::vector<uint8_t> SimMsgEncode(uint16_t appl, uint8_t command, uint8_t subcommand,
                                  uint16_t number, const std::vector<SimField>& fields);

// One-line text of a decoded message for the trace.
std::string SimMsgText(const SimMsg& msg);

// Struct helpers.
std::vector<uint8_t> SimStruct(const std::vector<uint8_t>& content); // length + content
void SimPutWord(std::vector<uint8_t>& v, uint16_t w);
void SimPutDword(std::vector<uint8_t>& v, uint32_t d);
