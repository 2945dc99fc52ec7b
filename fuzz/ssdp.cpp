// SSDP datagrams (net/ssdp): the input is one datagram from the network, handed to the
// receive logic of a record that both announces and searches, as the receive thread
// does; answers go to a hook instead of the network.
#include <string>

#include "fuzzsupport.h"
#include "discovery/ssdp.h"

namespace {

int Sent(int, const NetAddress*, uint16_t, const char* data, int length)
{
    // What we send is ours: a head without a bare line end or control byte.
    for (int i = 0; i < length; i++) {
        unsigned char c = (unsigned char)data[i];
        FUZZ_CHECK(c >= 0x20 || c == '\t' || (c == '\r' && i + 1 < length && data[i + 1] == '\n') ||
                       (c == '\n' && i > 0 && data[i - 1] == '\r'),
                   std::string(data, (size_t)length));
    }
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    SsdpSetSendHook(Sent);
    SsdpPrepareForTest(SSDP_ANNOUNCE | SSDP_SEARCH, "6d0e3b38-5a34-4b7a-9c43-2f1d3e0c9a11");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65507)
        return 0;  // no datagram is larger
    SsdpMessage m;
    SsdpParseMessage(&m, (const char*)data, (int)size);
    NetAddress sender{};
    sender.family = NET_FAMILY_IPV4;
    sender.address[0] = 127;
    sender.address[1] = 0;
    sender.address[2] = 0;
    sender.address[3] = (uint8_t)(size % 8 + 1);  // a few peers, all local
    SsdpHandleDatagram(SSDP_ANNOUNCE | SSDP_SEARCH, -1, (const char*)data, (int)size, &sender, 1900);
    return 0;
}
