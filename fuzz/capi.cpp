// CAPI messages of the ISDN adapter (audio/capi/capimsg): the input is one message as
// the driver hands it over (its length field set to the bytes there are). It is read
// the way the message thread reads the indications and confirmations it takes,
// element by element; the reader must never look past the message. Structs written
// by the writer read back byte for byte.
#include <cstring>
#include <vector>

#include "capilog.h"
#include "capimsg.h"
#include "fuzzsupport.h"

namespace {

void ReadStructs(CapiReader* r, int count)
{
    uint8_t buf[256];
    for (int i = 0; i < count; i++)
        CrStruct(r, buf, sizeof buf);
}

// Nested elements (additional info, facility parameters, NCPI) step into substructs.
void ReadNested(CapiReader* r, int depth)
{
    while (!r->bad && r->pos < r->length) {
        CapiReader sub;
        size_t n = CrSubStruct(r, &sub);
        if (r->bad)
            break;
        FUZZ_CHECK(sub.length == n && (n == 0 || (sub.data >= r->data && sub.data + n <= r->data + r->length)),
                   "substruct outside its struct");
        if (depth < 4)
            ReadNested(&sub, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CapiLogSetFolder(FuzzDir().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8 || size > 0xFFFF)
        return 0;
    std::vector<uint8_t> msg(data, data + size);
    msg[0] = (uint8_t)size;
    msg[1] = (uint8_t)(size >> 8);
    CapiHeader h;
    FUZZ_CHECK(CapiReadHeader(msg.data(), &h) == 1 && h.length == size, "header");
    CapiReader r;
    CrMessage(&r, msg.data());
    uint32_t address = CrDword(&r);
    (void)address;
    switch (h.command) {
    case CMD_CONNECT:  // IND: CIP, numbers, subaddresses, BC, LLC, HLC, additional info
        CrWord(&r);
        ReadStructs(&r, 7);
        {
            CapiReader add;
            CrSubStruct(&r, &add);
            ReadNested(&add, 0);
        }
        ReadStructs(&r, 1);
        break;
    case CMD_INFO:  // IND: info number and element
        CrWord(&r);
        ReadStructs(&r, 1);
        break;
    case CMD_FACILITY:  // IND and CONF: selector and its parameter
    case CMD_MANUFACTURER:
        CrWord(&r);
        CrWord(&r);
        {
            CapiReader param;
            CrSubStruct(&r, &param);
            ReadNested(&param, 0);
        }
        break;
    case CMD_DATA_B3:  // IND: data pointer (32 bit), length, handle, flags, data pointer (64 bit)
        CrDword(&r);
        CrWord(&r);
        CrWord(&r);
        CrWord(&r);
        CrQword(&r);
        break;
    case CMD_CONNECT_B3:
    case CMD_CONNECT_B3_ACTIVE:
    case CMD_DISCONNECT_B3: {  // NCPI after the reason (DISCONNECT_B3_IND) or at once
        if (h.command == CMD_DISCONNECT_B3)
            CrWord(&r);
        CapiReader ncpi;
        CrSubStruct(&r, &ncpi);
        ReadNested(&ncpi, 0);
        break;
    }
    default:  // confirmations: an info word
        CrWord(&r);
        ReadStructs(&r, 2);
        break;
    }
    FUZZ_CHECK(r.pos <= r.length, "reader past the message");
    LogStruct(-1, "fuzz", size - 8 < 300 ? size - 8 : 300, msg.data() + 8);

    // The message's payload written as a struct into a message of our own reads back.
    if (size - 8 + 13 > 0xFFFF)
        return 0;
    CapiWriter w;
    CwBegin(&w, 1, CMD_FACILITY, 0x80, 1024);
    CwStruct(&w, data + 8, size - 8);
    CwWord(&w, 0xBEEF);
    uint8_t* own = CwFinish(&w);
    CrMessage(&r, own);
    std::vector<uint8_t> back(size - 8 + 1);
    size_t n = CrStruct(&r, back.data(), back.size());
    FUZZ_CHECK(n == size - 8 && memcmp(back.data(), data + 8, n) == 0, "struct does not read back");
    FUZZ_CHECK(CrWord(&r) == 0xBEEF && !r.bad, "what follows a struct is lost");
    return 0;
}
