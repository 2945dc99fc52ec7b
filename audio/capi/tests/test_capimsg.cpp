// The adapter's CAPI writers and reader, checked against the simulator's codec and
// libcapi20's, byte for byte where the layout is designed.
#include "capiadapter.h"
#include "capilog.h"
#include "capimsg.h"
#include "helper_capi.h"
#include "simmsg.h"

#include <capiutils.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each message CapturePut accepted, as raw bytes, in the order they were put.
std::vector<std::vector<uint8_t>> g_sent;
// When nonzero, CapturePut refuses with this value and records nothing.
unsigned g_putResult = 0;

unsigned CapturePut(unsigned, unsigned char* msg)
{
    if (g_putResult) return g_putResult;
    // The first two bytes are the message's total length, little-endian; exactly that many bytes
    // are copied.
    size_t len = msg[0] | msg[1] << 8;
    g_sent.emplace_back(msg, msg + len);
    return 0;
}

// Bytes as two lowercase hex digits separated by single spaces, the form the expected strings use.
std::string Hex(const std::vector<uint8_t>& v)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < v.size(); ++i) {
        snprintf(b, sizeof b, i ? " %02x" : "%02x", v[i]);
        s += b;
    }
    return s;
}

class CapiMsg : public ::testing::Test {
protected:
    std::vector<CapiConnection> table = std::vector<CapiConnection>(4);

    void SetUp() override
    {
        g_sent.clear();
        g_putResult = 0;
        memset((void*)table.data(), 0, sizeof(CapiConnection) * table.size());
        g_capi.connections = table.data();
        g_capi.connectionCount = (int)table.size();
        for (int i = 0; i < 4; ++i) ResetConnection(i);
        // Last checks that every decoded message carries application id 1.
        g_capi.applId = 1;
        g_capi.driver = CapiDriver{};
        // Every message the builders put goes to CapturePut.
        g_capi.driver.putMessage = CapturePut;
        g_capi.faxMaxBitrate = 0;
        g_capi.faxCip = 0;
        g_capi.manufacturerId = 0;
        g_capi.triples[SPEECH_VOICE] = {1, 1, 0};
        g_capi.triples[SPEECH_DATA] = {1, 1, 0};
        // A kind's three words open its BProtocol: voice's 1, 1, 0 and fax's 4, 4, 5 appear as its
        // first six bytes.
        g_capi.triples[SPEECH_FAX] = {4, 4, 5};
        g_capi.triples[4] = g_capi.triples[0] = g_capi.triples[5] = {0xFFFF, 0xFFFF, 0xFFFF};
        g_capi.controllerCount = 1;
        CapiControllerEntry& c = g_capi.controllers[1];
        memset(c.profile, 0, sizeof c.profile);
        c.profile[2] = 2;          // B-channels
        c.profile[8] = 0x03;       // B1 0 and 1: no T.30 modem, so no fax
        c.profile[12] = 0x03;
        c.profile[16] = 0x01;
        c.listenState = 0;
    }

    void TearDown() override
    {
        g_capi.connections = nullptr;
        g_capi.connectionCount = 0;
        g_capi.applId = 0;
    }

    // Decodes the last message with both codecs; returns the simulator's view.
    SimMsg Last(bool libcapi20 = true)
    {
        SimMsg m;
        if (g_sent.empty()) {
            ADD_FAILURE() << "nothing sent";
            return m;
        }
        std::vector<uint8_t>& raw = g_sent.back();
        std::string err;
        // The simulator's decode must succeed; on failure the error and the raw bytes are printed.
        EXPECT_TRUE(SimMsgDecode(raw.data(), raw.size(), &m, &err)) << err << ": " << Hex(raw);
        if (libcapi20) {
            _cmsg cm;
            memset(&cm, 0, sizeof cm);
            std::vector<uint8_t> copy = raw;
            copy.resize(raw.size() + 64, 0); // the library reads its whole table
            // Command, subcommand and number must agree between both decoders.
            EXPECT_EQ(capi_message2cmsg(&cm, copy.data()), 0u);
            EXPECT_EQ(cm.Command, m.command);
            EXPECT_EQ(cm.Subcommand, m.subcommand);
            EXPECT_EQ(cm.Messagenumber, m.number);
            EXPECT_EQ(cm.ApplId, 1);
        }
        return m;
    }
};

TEST_F(CapiMsg, MessageNumbersWrapToTheirStart)
{
    // After 0xFFFF the counter restarts at 1024 rather than 0.
    CapiSetMessageNumber(0xFFFE);
    EXPECT_EQ(CapiNextMessageNumber(), 0xFFFE);
    EXPECT_EQ(CapiNextMessageNumber(), 0xFFFF);
    EXPECT_EQ(CapiNextMessageNumber(), 1024);
    EXPECT_EQ(CapiNextMessageNumber(), 1025);
}

TEST_F(CapiMsg, ConnectReqNumbersAndCip)
{
    struct Case {
        const char* calling;
        int restrict;
        const char* callingStruct;
    } cases[] = {
        {"2345", 1, "00 a0 32 33 34 35"},
        {"2345", 0, "00 80 32 33 34 35"},
        {"", 0, ""},
        {nullptr, 1, ""},
    };
    // A calling number struct starts with byte 0, then 0xa0 when restricted (PresentationText
    // calls 0xA0 presentation restricted) or 0x80 otherwise; an empty or null number gives an
    // empty struct.
    for (const Case& c : cases) {
        g_sent.clear();
        ASSERT_EQ(MakeConnectReq(2, 1, SPEECH_VOICE, "0301234", c.calling, c.restrict), 0);
        SimMsg m = Last();
        EXPECT_EQ(m.number, 2); // the record index finds CONNECT_CONF's record
        EXPECT_EQ(Hex(m.Bytes("CallingPartyNumber")), c.callingStruct);
        // The called number is 0x80 followed by its digits in ASCII.
        EXPECT_EQ(Hex(m.Bytes("CalledPartyNumber")), "80 30 33 30 31 32 33 34");
        EXPECT_EQ(m.Value("CIPValue"), 1u);
        // The voice triple's words 1, 1, 0, then four empty configuration bytes.
        EXPECT_EQ(Hex(m.Bytes("BProtocol")), "01 00 01 00 00 00 00 00 00 00");
    }
    struct Cip {
        int kind;
        uint16_t faxCip;
        uint32_t manufacturer;
        uint64_t expected;
    } cips[] = {{SPEECH_DATA, 0, 0, 2}, {SPEECH_FAX, 0, 0, 1}, {SPEECH_FAX, 0, MANU_ID_LANCOM, 4},
                {SPEECH_FAX, 17, MANU_ID_LANCOM, 17}, {7, 0, 0, 1}};
    // Data gives CIP 2; fax gives 1, but under MANU_ID_LANCOM it gives 4, or faxCip when that is
    // set; kind 7 gives 1.
    for (const Cip& c : cips) {
        g_capi.faxCip = c.faxCip;
        g_capi.manufacturerId = c.manufacturer;
        ASSERT_EQ(MakeConnectReq(0, 1, c.kind, "1", nullptr, 0), 0);
        EXPECT_EQ(Last().Value("CIPValue"), c.expected) << c.kind;
    }
    // Numbers go out only as dial strings.
    g_sent.clear();
    // Letters, an empty called number, a space in the calling number and 128 digits are each
    // refused before anything is put.
    EXPECT_EQ(MakeConnectReq(0, 1, SPEECH_VOICE, "12a", nullptr, 0), AUDIO_ERR_PARAM);
    EXPECT_EQ(MakeConnectReq(0, 1, SPEECH_VOICE, "", nullptr, 0), AUDIO_ERR_PARAM);
    EXPECT_EQ(MakeConnectReq(0, 1, SPEECH_VOICE, "123", "12 3", 0), AUDIO_ERR_PARAM);
    EXPECT_EQ(MakeConnectReq(0, 1, SPEECH_VOICE, std::string(128, '1').c_str(), nullptr, 0), AUDIO_ERR_PARAM);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(CapiMsg, FaxBProtocolCarriesRateAndCutStationId)
{
    g_capi.faxMaxBitrate = 9600;
    // The station id has 25 characters, one of them a tab.
    snprintf(table[1].localFaxId, sizeof table[1].localFaxId, "ABCDEFGHIJ\tLMNOPQRSTUVWXY");
    ASSERT_EQ(MakeConnectReq(1, 1, SPEECH_FAX, "555", "555", 0), 0);
    std::vector<uint8_t> bp = Last().Bytes("BProtocol");
    // After words 4, 4, 5 comes a B1 configuration of length 8 whose first bytes 80 25 are 9600
    // little-endian, an empty B2 configuration, then 0x1a (26) bytes of B3 configuration holding
    // the id length 0x14 and its characters.
    std::string expected = "04 00 04 00 05 00 08 80 25 06 00 00 00 00 00 00 1a 01 00 00 00 14";
    // The id is cut to 20 characters and its tab becomes a space.
    for (char ch : std::string("ABCDEFGHIJ LMNOPQRST")) {
        char b[4];
        snprintf(b, sizeof b, " %02x", (unsigned char)ch);
        expected += b;
    }
    expected += " 00 00";
    EXPECT_EQ(Hex(bp), expected);
    // Without a rate and without an id the configurations stay empty.
    g_capi.faxMaxBitrate = 0;
    table[1].localFaxId[0] = 0;
    ASSERT_EQ(MakeConnectReq(1, 1, SPEECH_FAX, "555", nullptr, 0), 0);
    // Without rate or id the B1 and B2 configurations are empty, while the B3 configuration still
    // holds six bytes.
    EXPECT_EQ(Hex(Last().Bytes("BProtocol")), "04 00 04 00 05 00 00 00 06 01 00 00 00 00 00 00");
}

TEST_F(CapiMsg, FacilityParameters)
{
    struct Case {
        uint16_t selector, function;
        uint32_t value;
        const char* text;
        const char* parameter;
    } cases[] = {
        {1, 1, 0, nullptr, "01 00 28 00 28 00 00 02 00 00"},
        {1, 2, 0, nullptr, "02 00 28 00 28 00 00 02 00 00"},
        {1, 3, 0, "12#", "03 00 90 01 28 00 03 31 32 23 02 00 00"},
        {3, 0, 0, nullptr, "00 00 00"},
        {3, 1, 0x2D, nullptr, "01 00 04 2d 00 00 00"},
        {3, 2, 0, nullptr, "02 00 00"},
        {3, 3, 0, nullptr, "03 00 00"},
        {3, 4, 0, nullptr, "04 00"},
        {3, 6, 0x201, nullptr, "06 00 04 01 02 00 00"},
        {3, 7, 0x201, nullptr, "07 00 04 01 02 00 00"},
        {3, 8, 0x201, nullptr, "08 00 04 01 02 00 00"},
        {3, 13, 0, "0301234", "0d 00 0e 01 00 0a 01 00 80 30 33 30 31 32 33 34 00"},
        {5, 0, 0, nullptr, "00 00 00"},
        {5, 1, 0x201, nullptr, "01 00 0e 3c 00 00 00 09 08 01 02 00 00 3f 00 00 00"},
    };
    // Each selector and function pair is checked against its whole parameter struct; selector 3
    // function 13 carries the number in the same 0x80-prefixed form as CalledPartyNumber.
    for (const Case& c : cases) {
        ASSERT_EQ(MakeFacilityReq(0x101, c.selector, c.function, c.value, c.text), 0);
        SimMsg m = Last();
        EXPECT_EQ(m.Value("Selector"), c.selector);
        EXPECT_EQ(Hex(m.Bytes("Parameter")), c.parameter) << c.selector << "/" << c.function;
    }
    g_sent.clear();
    // A letter in the number is refused and nothing is sent.
    EXPECT_EQ(MakeFacilityReq(0x101, 3, 13, 0, "03x"), AUDIO_ERR_PARAM);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(CapiMsg, EveryRequestAndResponseDecodes)
{
    CapiConnection& c = table[1];
    c.state = CAPI_STATE_CONNECT_B3_ACTIVE;
    c.publicState = AUDIO_STATE_CONNECTED; // a call in use, as AllocConnection leaves it
    c.plci = 0x101;
    c.ncci = 0x10101;
    ASSERT_EQ(MakeAlertReq(1), 0);
    EXPECT_EQ(Last().Value("PLCI"), 0x101u);
    ASSERT_EQ(MakeListenReq(1), 0);
    SimMsg listen = Last();
    // ListenReq asks for every info bit and CIP mask 0x1FFF03FF.
    EXPECT_EQ(listen.Value("InfoMask"), 0xFFFFFFFFu);
    EXPECT_EQ(listen.Value("CIPMask"), 0x1FFF03FFu);
    uint8_t data[160];
    memset(data, 0x55, sizeof data);
    ASSERT_EQ(MakeDataB3Req(1, data, sizeof data), 0);
    SimMsg d = Last();
    // 30 bytes: an 8-byte header, NCCI 4, Data 4, DataLength 2, DataHandle 2, Flags 2, then the
    // 8-byte Data64.
    EXPECT_EQ(d.length, 30); // with Data64
    EXPECT_EQ(d.Value("Data"), 0u);
    // Data stays 0 and Data64 carries the address held by the send slot that DataHandle names.
    EXPECT_EQ(d.Value("Data64"), (uint64_t)(uintptr_t)c.sendSlots[d.Value("DataHandle")].data);
    EXPECT_EQ(d.Value("DataLength"), 160u);
    ASSERT_EQ(MakeDisconnectB3Req(1), 0);
    EXPECT_EQ(Last().Value("NCCI"), 0x10101u);
    ASSERT_EQ(MakeDisconnectReq(1), 0);
    // A disconnect marks the record as clearing.
    EXPECT_TRUE(c.flags & CONNF_CLEARING);
    // Back to CONNECT ACTIVE, since in B3 active ConnectB3Req sends nothing.
    c.state = CAPI_STATE_CONNECT_ACTIVE;
    ASSERT_EQ(MakeConnectB3Req(1), 0);
    Last();
    ASSERT_EQ(MakeSelectBProtocolReq(1, SPEECH_DATA), 0);
    Last();
    g_capi.manufacturerId = MANU_ID_TE_SYSTEMS;
    ASSERT_EQ(MakeManufacturerReq(1, 0), 0);
    // Last(false): only the simulator decodes this one.
    EXPECT_EQ(Hex(Last(false).Bytes("ManuData")), "0c 00 00 00 0c 00 00 00");

    // A reply reuses the indication's message number, here 7, and carries the given reject value.
    ASSERT_EQ(ReplyConnectIndMsg(7, 0x101, 3, nullptr, ""), 0);
    SimMsg r = Last();
    EXPECT_EQ(r.number, 7);
    EXPECT_EQ(r.Value("Reject"), 3u);
    ASSERT_EQ(ReplyConnectActiveIndMsg(8, 0x101), 0);
    Last();
    ASSERT_EQ(ReplyConnectB3IndMsg(9, 0x10101), 0);
    Last();
    ASSERT_EQ(ReplyConnectB3ActiveIndMsg(10, 0x10101), 0);
    Last();
    ASSERT_EQ(ReplyDataB3IndMsg(11, 0x10101, 5), 0);
    EXPECT_EQ(Last().Value("DataHandle"), 5u);
    ASSERT_EQ(ReplyInfoIndMsg(12, 0x101), 0);
    Last();
    ASSERT_EQ(ReplyDisconnectB3IndMsg(13, 0x10101), 0);
    Last();
    ASSERT_EQ(ReplyDisconnectIndMsg(14, 0x101), 0);
    Last();
    ASSERT_EQ(ReplyFacilityIndMsg(15, 0x101, 3, 2), 0);
    EXPECT_EQ(Hex(Last().Bytes("Parameter")), "02 00 00");
    // Other selectors end after the selector.
    ASSERT_EQ(ReplyFacilityIndMsg(16, 0x10101, 1, 0), 0);
    SimMsg f = Last(false);
    EXPECT_EQ(f.length, 14);
    ASSERT_EQ(ReplyManufacturerIndMsg(17, 1, MANU_ID_TE_SYSTEMS), 0);
    EXPECT_EQ(Last(false).Value("ManuID"), MANU_ID_TE_SYSTEMS);
}

TEST_F(CapiMsg, BuildersRefuseWhatTheStateForbids)
{
    CapiConnection& c = table[0];
    EXPECT_EQ(MakeAlertReq(0), -1); // no PLCI yet
    EXPECT_EQ(MakeDisconnectReq(3), AUDIO_ERR_STATE); // free record
    c.state = CAPI_STATE_CONNECT;
    c.plci = 0x101;
    uint8_t block[2049] = {0};
    // In CONNECT state data and a protocol switch are refused.
    EXPECT_EQ(MakeDataB3Req(0, block, 100), AUDIO_ERR_STATE);
    EXPECT_EQ(MakeSelectBProtocolReq(0, SPEECH_VOICE), AUDIO_ERR_STATE);
    EXPECT_EQ(MakeDisconnectB3Req(0), 0); // below CONNECT B3: nothing to clear
    c.state = CAPI_STATE_CONNECT_ACTIVE;
    // Kind 4 gives a parameter error; fax is refused because SetUp's profile leaves out the T.30
    // modem.
    EXPECT_EQ(MakeSelectBProtocolReq(0, 4), AUDIO_ERR_PARAM);
    EXPECT_EQ(MakeSelectBProtocolReq(0, SPEECH_FAX), AUDIO_ERR_UNSUPPORTED);
    c.state = CAPI_STATE_CONNECT_B3_ACTIVE;
    c.ncci = 0x10101;
    EXPECT_EQ(MakeConnectB3Req(0), 0); // already active: nothing sent
    // 2049 bytes is one more than the 2048 a request takes.
    EXPECT_EQ(MakeDataB3Req(0, block, 2049), AUDIO_ERR_PARAM);
    // None of the calls above put a message.
    EXPECT_TRUE(g_sent.empty());
    // The window: seven blocks, then full until one is confirmed.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(MakeDataB3Req(0, block, 2048), 0);
    // The eighth block gets the queue-full info and the count stays at 7.
    EXPECT_EQ(MakeDataB3Req(0, block, 2048), CAPI_INFO_QUEUE_FULL);
    EXPECT_EQ(c.unconfirmed, 7);
    // Freeing the last block's handle makes room for one more.
    SendSlotFree(&c, (unsigned)SimMsg(Last()).Value("DataHandle"));
    EXPECT_EQ(MakeDataB3Req(0, block, 10), 0);
    // Handle 99 gives 0.
    EXPECT_EQ(SendSlotFreeChecked(&c, 99), 0);
    // A refused put gives its slot back.
    SendSlotFree(&c, (unsigned)SimMsg(Last()).Value("DataHandle"));
    // The put refuses with 0x1108, the builder returns that value and the unconfirmed count is
    // back where it was.
    g_putResult = 0x1108;
    int before = c.unconfirmed;
    EXPECT_EQ(MakeDataB3Req(0, block, 0), 0x1108);
    EXPECT_EQ(c.unconfirmed, before);
    g_putResult = 0;
    // manufacturerId is still 0 from SetUp.
    EXPECT_EQ(MakeManufacturerReq(1, 0), AUDIO_ERR_PARAM); // no known manufacturer
}

TEST_F(CapiMsg, ReaderNeverReadsPastTheMessageOrAStruct)
{
    // FACILITY_IND whose parameter struct claims more than the message holds.
    std::vector<uint8_t> m = {0, 0, 1, 0, 0x80, 0x82, 5, 0, 0x01, 0x01, 0, 0, 0x01, 0, 9, 0x31, 0x32};
    // Byte 0 becomes 17, the size at this point, while the struct's length byte 9 claims more than
    // the two bytes that follow.
    m[0] = (uint8_t)m.size();
    m.push_back(0xEE); // outside the length field: never read
    CapiReader r;
    // Reading starts after the 8-byte header, so the first dword is PLCI 0x101.
    CrMessage(&r, m.data());
    EXPECT_EQ(CrDword(&r), 0x101u);
    EXPECT_EQ(CrWord(&r), 1);
    char buf[8];
    // The oversized struct yields 0 and an empty buffer and marks the reader bad, after which
    // reads give 0.
    EXPECT_EQ(CrStruct(&r, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(r.bad);
    EXPECT_EQ(CrWord(&r), 0);

    // An escaped length, cut to the buffer and terminated.
    std::vector<uint8_t> s = {0xFF, 0x04, 0x00, 'a', 'b', 'c', 'd', 0x02, 'x', 'y'};
    // 0xFF announces a two-byte little-endian length, here 4.
    CrInit(&r, s.data(), s.size());
    char small[3];
    // Returns the struct's full length 4 while copying only what fits with a terminator, and still
    // moves past all four bytes, so the next struct starts at 0x02.
    EXPECT_EQ(CrStruct(&r, small, sizeof small), 4u);
    EXPECT_STREQ(small, "ab");
    CapiReader sub;
    // The sub-reader covers only "xy"; reading past it gives 0 and marks the sub-reader bad but
    // not its parent.
    EXPECT_EQ(CrSubStruct(&r, &sub), 2u);
    EXPECT_EQ(CrByte(&sub), 'x');
    EXPECT_EQ(CrByte(&sub), 'y');
    EXPECT_EQ(CrByte(&sub), 0);
    EXPECT_TRUE(sub.bad);
    EXPECT_FALSE(r.bad);

    // A length field below the header.
    std::vector<uint8_t> tiny = {4, 0, 1, 0, 0x05, 0x81, 0, 0};
    CapiHeader h;
    // Length 4 is less than the 8-byte header, so the header is refused and the reader is bad from
    // the start.
    EXPECT_EQ(CapiReadHeader(tiny.data(), &h), 0);
    CrMessage(&r, tiny.data());
    EXPECT_EQ(CrDword(&r), 0u);
    EXPECT_TRUE(r.bad);
}

TEST_F(CapiMsg, FindConnectionPrefersTheNcci)
{
    table[0].state = CAPI_STATE_CONNECT_ACTIVE;
    table[0].plci = 0x101;
    table[2].state = CAPI_STATE_CONNECT_B3_ACTIVE;
    table[2].plci = 0x201;
    table[2].ncci = 0x10101; // an NCCI whose PLCI part names record 0
    // 1 matches no record.
    EXPECT_EQ(FindConnection(1), -1);
    // NCCI 0x10101 finds record 2 by its NCCI, although its low 16 bits 0x101 are record 0's PLCI.
    EXPECT_EQ(FindConnection(0x10101), 2);
    EXPECT_EQ(FindConnection(0x101), 0);
    // 0x20201 matches no NCCI, so its low 16 bits 0x201 find record 2 by PLCI.
    EXPECT_EQ(FindConnection(0x20201), 2);
    // 0x301 matches no PLCI.
    EXPECT_EQ(FindConnection(0x301), -1);
}

} // namespace
