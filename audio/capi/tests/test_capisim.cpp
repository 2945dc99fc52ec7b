// The CAPI simulator as the next layers rely on it, driven by an application that
// builds and reads its messages with libcapi20's codec: calls both ways, the B3 link
// with audio, DTMF, hold, deflection, the fax stand-in, faults, violations, and the
// control socket with capisimctl.
#include "helper_capi.h"
#include "testenv.h"

#include <capiutils.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Every process of this program gets its own control socket.
const std::string g_socket = [] {
    std::string path = testenv::TempRoot() + "/capisim-" + std::to_string(getpid()) + ".sock";
    setenv("CAPISIM_SOCKET", path.c_str(), 1);
    return path;
}();

struct Driver {
    unsigned (*reg)(unsigned, unsigned, unsigned, unsigned*);
    unsigned (*release)(unsigned);
    unsigned (*put)(unsigned, unsigned char*);
    unsigned (*get)(unsigned, unsigned char**);
    unsigned (*wait)(unsigned, struct timeval*);
};

Driver LoadDriver()
{
    Sim("apps"); // loads the simulator as the other helpers do
    void* h = dlopen(SimPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    Driver d{};
    if (!h) return d;
    d.reg = (decltype(d.reg))dlsym(h, "capi20_register");
    d.release = (decltype(d.release))dlsym(h, "capi20_release");
    d.put = (decltype(d.put))dlsym(h, "capi20_put_message");
    d.get = (decltype(d.get))dlsym(h, "capi20_get_message");
    d.wait = (decltype(d.wait))dlsym(h, "capi20_waitformessage");
    return d;
}

class CapiSim : public ::testing::Test {
protected:
    Driver d = LoadDriver();
    unsigned appl = 0;
    uint16_t number = 1;

    void SetUp() override
    {
        ASSERT_TRUE(d.reg && d.put && d.get);
        ASSERT_TRUE(SimOk("reset"));
        ASSERT_TRUE(SimOk("controllers 1 2"));
        ASSERT_TRUE(SimOk("speed 4"));
        ASSERT_EQ(d.reg(2, 7, 2048, &appl), 0u);
        _cmsg m;
        Header(&m, CAPI_LISTEN, CAPI_REQ, 1);
        m.InfoMask = 0xFFFFFFFF;
        m.CIPmask = 0x1FFF03FF;
        Put(&m);
        ASSERT_TRUE(Get(&m, CAPI_LISTEN, CAPI_CONF));
        EXPECT_EQ(m.Info, 0);
    }

    void TearDown() override
    {
        if (appl) d.release(appl);
    }

    void Header(_cmsg* m, uint8_t cmd, uint8_t sub, uint32_t address, uint16_t num = 0)
    {
        memset(m, 0, sizeof *m);
        capi_cmsg_header(m, appl, cmd, sub, num ? num : number++, address);
    }

    unsigned Put(_cmsg* m)
    {
        static unsigned char buf[4096];
        capi_cmsg2message(m, buf);
        return d.put(appl, buf);
    }

    // The next message, which must be the given one (other INFO_INDs are answered on the way).
    bool Get(_cmsg* m, uint8_t cmd, uint8_t sub, int ms = 2000)
    {
        if (!Receive(m, ms, !(cmd == CAPI_INFO && sub == CAPI_IND))) {
            ADD_FAILURE() << "no " << capi_cmd2str(cmd, sub);
            return false;
        }
        if (m->Command == cmd && m->Subcommand == sub) return true;
        ADD_FAILURE() << "got " << capi_cmd2str(m->Command, m->Subcommand) << " waiting for " << capi_cmd2str(cmd, sub);
        return false;
    }

    // The next message, whatever it is (INFO_INDs are answered on the way).
    bool Next(_cmsg* m, int ms = 3000) { return Receive(m, ms, true); }

    // The next message within ms; INFO_INDs answered and passed over when told so.
    bool Receive(_cmsg* m, int ms, bool answerInfo)
    {
        for (int waited = 0; waited < ms; waited += 5) {
            unsigned char* msg = nullptr;
            if (d.get(appl, &msg) != 0) {
                usleep(5000);
                continue;
            }
            memset(m, 0, sizeof *m);
            capi_message2cmsg(m, msg);
            if (answerInfo && m->Command == CAPI_INFO && m->Subcommand == CAPI_IND) {
                _cmsg r;
                Header(&r, CAPI_INFO, CAPI_RESP, m->adr.adrPLCI, m->Messagenumber);
                Put(&r);
                continue;
            }
            return true;
        }
        memset(m, 0, sizeof *m);
        return false;
    }

    void Respond(const _cmsg& ind, uint8_t cmd)
    {
        _cmsg r;
        Header(&r, cmd, CAPI_RESP, ind.adr.adrController, ind.Messagenumber);
        r.DataHandle = ind.DataHandle;
        Put(&r);
    }

    // DATA_B3_REQ written by hand: the address travels in Data64 on 64-bit systems.
    unsigned PutData(uint32_t ncci, const void* data, uint16_t length, uint16_t handle)
    {
        std::vector<uint8_t> v = {30, 0, (uint8_t)appl, (uint8_t)(appl >> 8), 0x86, 0x80, (uint8_t)number, (uint8_t)(number >> 8)};
        ++number;
        auto put = [&](uint64_t x, int n) {
            for (int i = 0; i < n; ++i) v.push_back((uint8_t)(x >> (8 * i)));
        };
        put(ncci, 4);
        put(0, 4);
        put(length, 2);
        put(handle, 2);
        put(0, 2);
        put((uintptr_t)data, 8);
        return d.put(appl, v.data());
    }

    std::string Struct(const _cstruct s) { return s ? std::string((const char*)s + 1, s[0]) : std::string(); }

    // An answered incoming call with an active B3 link; returns its NCCI.
    uint32_t AnsweredCall(const std::string& extra, int* callId)
    {
        std::string r = Sim("call ctrl=1 calling=301234 called=555 cip=1 " + extra);
        EXPECT_EQ(r.rfind("OK call ", 0), 0u) << r;
        *callId = atoi(r.c_str() + 8);
        _cmsg m;
        if (!Get(&m, CAPI_CONNECT, CAPI_IND)) return 0;
        uint32_t plci = m.adr.adrPLCI;
        _cmsg resp;
        Header(&resp, CAPI_CONNECT, CAPI_RESP, plci, m.Messagenumber);
        resp.Reject = 0;
        resp.BProtocol = CAPI_COMPOSE;
        resp.B1protocol = 1;
        resp.B2protocol = 1;
        resp.B3protocol = 0;
        Put(&resp);
        if (!Get(&m, CAPI_CONNECT_ACTIVE, CAPI_IND)) return 0;
        Respond(m, CAPI_CONNECT_ACTIVE);
        if (!Get(&m, CAPI_CONNECT_B3, CAPI_IND)) return 0;
        uint32_t ncci = m.adr.adrNCCI;
        _cmsg b3;
        Header(&b3, CAPI_CONNECT_B3, CAPI_RESP, ncci, m.Messagenumber);
        Put(&b3);
        if (!Get(&m, CAPI_CONNECT_B3_ACTIVE, CAPI_IND)) return 0;
        Respond(m, CAPI_CONNECT_B3_ACTIVE);
        return ncci;
    }

    std::string Violations() { return Sim("violations"); }

};

TEST_F(CapiSim, IncomingCallWithAudioDtmfAndClearing)
{
    int id = 0;
    std::string first = Sim("call ctrl=1 calling=301234 called=555 cip=1 redirecting=777");
    ASSERT_EQ(first.rfind("OK call ", 0), 0u) << first;
    _cmsg m;
    ASSERT_TRUE(Get(&m, CAPI_CONNECT, CAPI_IND));
    EXPECT_EQ(m.CIPValue, 1);
    EXPECT_EQ(Struct(m.CalledPartyNumber), "\x81" "555");
    EXPECT_EQ(Struct(m.CallingPartyNumber), "\x21\x83" "301234");
    EXPECT_EQ(Struct(m.BC), "\x80\x90\xa3");
    uint32_t offered = m.adr.adrPLCI;
    ASSERT_TRUE(Get(&m, CAPI_INFO, CAPI_IND));
    EXPECT_EQ(m.InfoNumber, 0x0074);
    EXPECT_EQ(Struct(m.InfoElement), "\x01\x80\x8f" "777");
    Respond(m, CAPI_INFO);
    // The caller gives up before an answer.
    ASSERT_TRUE(SimOk("hangup " + first.substr(8)));
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT, CAPI_IND));
    EXPECT_EQ(m.adr.adrPLCI, offered);
    EXPECT_EQ(m.Reason, 0x3490);
    Respond(m, CAPI_DISCONNECT);

    uint32_t ncci = AnsweredCall("", &id);
    ASSERT_NE(ncci, 0u);
    // Network audio: blocks of 160 bytes, each valid until answered, in Data64.
    ASSERT_TRUE(SimOk("play " + std::to_string(id) + " tone:1000 ms=100"));
    int blocks = 0;
    while (blocks < 5 && Get(&m, CAPI_DATA_B3, CAPI_IND)) {
        EXPECT_EQ(m.DataLength, 160);
        const uint8_t* p = (const uint8_t*)(uintptr_t)m.Data64;
        ASSERT_NE(p, nullptr);
        EXPECT_NE(std::string((const char*)p, 160).find_first_not_of((char)p[0]), std::string::npos); // a tone
        Respond(m, CAPI_DATA_B3);
        ++blocks;
    }
    EXPECT_EQ(blocks, 5);
    // DTMF both ways once listening.
    EXPECT_FALSE(SimOk("dtmf " + std::to_string(id) + " 12#"));
    _cmsg f;
    Header(&f, CAPI_FACILITY, CAPI_REQ, ncci);
    f.FacilitySelector = 1;
    unsigned char listen[] = {10, 1, 0, 40, 0, 40, 0, 0, 2, 0, 0};
    f.FacilityRequestParameter = listen;
    Put(&f);
    ASSERT_TRUE(Get(&m, CAPI_FACILITY, CAPI_CONF));
    EXPECT_EQ(m.Info, 0);
    ASSERT_TRUE(SimOk("dtmf " + std::to_string(id) + " 12#"));
    ASSERT_TRUE(Get(&m, CAPI_FACILITY, CAPI_IND));
    EXPECT_EQ(Struct(m.FacilityIndicationParameter), "12#");
    _cmsg fr;
    Header(&fr, CAPI_FACILITY, CAPI_RESP, ncci, m.Messagenumber);
    fr.FacilitySelector = 1;
    Put(&fr);
    // Application audio: confirmed as the line plays it; the eighth block is one too many.
    static uint8_t block[8][160];
    for (int i = 0; i < 8; ++i) {
        memset(block[i], 0x2A, 160);
        PutData(ncci, block[i], 160, (uint16_t)i);
    }
    EXPECT_NE(Violations().find("beyond the window of 7"), std::string::npos);
    int confirmed = 0;
    while (confirmed < 8 && Get(&m, CAPI_DATA_B3, CAPI_CONF)) ++confirmed;
    EXPECT_EQ(confirmed, 8);
    EXPECT_NE(Sim("call? " + std::to_string(id)).find("rx_bytes=1120"), std::string::npos);
    // The far end hangs up: B3 first, DISCONNECT_IND after its answer.
    ASSERT_TRUE(SimOk("hangup " + std::to_string(id) + " 0x3490"));
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT_B3, CAPI_IND));
    Respond(m, CAPI_DISCONNECT_B3);
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT, CAPI_IND));
    EXPECT_EQ(m.Reason, 0x3490);
    Respond(m, CAPI_DISCONNECT);
    EXPECT_EQ(Sim("pending"), "OK");
    EXPECT_NE(Violations().find("OK 1"), std::string::npos) << Violations();
}

// For load measurements the network plays and counts what an application sends
// without keeping it.
TEST_F(CapiSim, SentAudioIsCountedButNotKeptWhenAsked)
{
    ASSERT_TRUE(SimOk("keep sent 0"));
    int id = 0;
    uint32_t ncci = AnsweredCall("", &id);
    ASSERT_NE(ncci, 0u);
    static uint8_t block[3][160];
    for (int i = 0; i < 3; ++i) {
        memset(block[i], 0x2A, 160);
        PutData(ncci, block[i], 160, (uint16_t)i);
    }
    _cmsg m;
    int confirmed = 0;
    while (confirmed < 3 && Get(&m, CAPI_DATA_B3, CAPI_CONF)) ++confirmed;
    EXPECT_EQ(confirmed, 3);
    EXPECT_NE(Sim("call? " + std::to_string(id)).find("rx_bytes=480"), std::string::npos);
    std::string saved = CapiTestTempDir() + "sent.al";
    EXPECT_EQ(Sim("save " + std::to_string(id) + " " + saved), "OK 0");
    unlink(saved.c_str());
    ASSERT_TRUE(SimOk("keep sent 1"));
    EXPECT_NE(Violations().find("OK 0"), std::string::npos) << Violations();
}

TEST_F(CapiSim, OutgoingBehavioursByNumberPattern)
{
    ASSERT_TRUE(SimOk("outgoing 030* busy delay=0"));
    ASSERT_TRUE(SimOk("outgoing 040* cause 0x34a2 delay=0"));
    ASSERT_TRUE(SimOk("outgoing 050* early delay=300 announce=tone:425"));
    ASSERT_TRUE(SimOk("outgoing * answer delay=0"));
    struct Case {
        const char* number;
        uint16_t reason; // 0: answered
    } cases[] = {{"0301", 0x3491}, {"0401", 0x34A2}, {"0601", 0}};
    for (const Case& c : cases) {
        _cmsg m;
        Header(&m, CAPI_CONNECT, CAPI_REQ, 1, 3);
        unsigned char called[16];
        called[0] = (unsigned char)(strlen(c.number) + 1);
        called[1] = 0x80;
        memcpy(called + 2, c.number, strlen(c.number));
        m.CalledPartyNumber = called;
        m.CIPValue = 1;
        m.BProtocol = CAPI_COMPOSE;
        m.B1protocol = 1;
        m.B2protocol = 1;
        Put(&m);
        ASSERT_TRUE(Get(&m, CAPI_CONNECT, CAPI_CONF));
        EXPECT_EQ(m.Messagenumber, 3); // the request's number comes back
        EXPECT_EQ(m.Info, 0);
        uint32_t plci = m.adr.adrPLCI;
        if (c.reason) {
            ASSERT_TRUE(Get(&m, CAPI_DISCONNECT, CAPI_IND));
            EXPECT_EQ(m.Reason, c.reason) << c.number;
            Respond(m, CAPI_DISCONNECT);
            continue;
        }
        ASSERT_TRUE(Get(&m, CAPI_CONNECT_ACTIVE, CAPI_IND));
        EXPECT_EQ(m.adr.adrPLCI, plci);
        Respond(m, CAPI_CONNECT_ACTIVE);
        _cmsg dis;
        Header(&dis, CAPI_DISCONNECT, CAPI_REQ, plci);
        Put(&dis);
        ASSERT_TRUE(Get(&m, CAPI_DISCONNECT, CAPI_CONF));
        ASSERT_TRUE(Get(&m, CAPI_DISCONNECT, CAPI_IND));
        Respond(m, CAPI_DISCONNECT);
    }
    // Early B3: in-band announcement before the answer.
    _cmsg m;
    Header(&m, CAPI_CONNECT, CAPI_REQ, 1, 4);
    unsigned char called[] = {5, 0x80, '0', '5', '0', '1'};
    m.CalledPartyNumber = called;
    m.CIPValue = 1;
    Put(&m);
    ASSERT_TRUE(Get(&m, CAPI_CONNECT, CAPI_CONF));
    uint32_t plci = m.adr.adrPLCI;
    ASSERT_TRUE(Get(&m, CAPI_INFO, CAPI_IND)); // call proceeding
    EXPECT_EQ(m.InfoNumber, 0x8002);
    Respond(m, CAPI_INFO);
    ASSERT_TRUE(Get(&m, CAPI_INFO, CAPI_IND));
    EXPECT_EQ(m.InfoNumber, 0x001E);
    EXPECT_EQ(Struct(m.InfoElement), "\x82\x88");
    Respond(m, CAPI_INFO);
    _cmsg b3;
    Header(&b3, CAPI_CONNECT_B3, CAPI_REQ, plci);
    Put(&b3);
    ASSERT_TRUE(Get(&m, CAPI_CONNECT_B3, CAPI_CONF));
    EXPECT_EQ(m.Info, 0);
    ASSERT_TRUE(Get(&m, CAPI_CONNECT_B3_ACTIVE, CAPI_IND));
    Respond(m, CAPI_CONNECT_B3_ACTIVE);
    ASSERT_TRUE(Get(&m, CAPI_DATA_B3, CAPI_IND)); // the announcement flows first
    Respond(m, CAPI_DATA_B3);
    EXPECT_NE(Violations().find("OK 0"), std::string::npos) << Violations();
}

TEST_F(CapiSim, HoldRetrieveAndDeflection)
{
    int id = 0;
    uint32_t ncci = AnsweredCall("", &id);
    ASSERT_NE(ncci, 0u);
    _cmsg f, m;
    Header(&f, CAPI_FACILITY, CAPI_REQ, ncci);
    f.FacilitySelector = 3;
    unsigned char hold[] = {3, 2, 0, 0};
    f.FacilityRequestParameter = hold;
    Put(&f);
    ASSERT_TRUE(Get(&m, CAPI_FACILITY, CAPI_CONF));
    ASSERT_TRUE(Get(&m, CAPI_FACILITY, CAPI_IND));
    EXPECT_EQ(Struct(m.FacilityIndicationParameter), std::string("\x02\x00\x02\x00\x00", 5));
    _cmsg r;
    Header(&r, CAPI_FACILITY, CAPI_RESP, m.adr.adrNCCI, m.Messagenumber);
    r.FacilitySelector = 3;
    unsigned char resp[] = {3, 2, 0, 0};
    r.FacilityResponseParameters = resp;
    Put(&r);
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT_B3, CAPI_IND)); // the held call loses its B3 link
    Respond(m, CAPI_DISCONNECT_B3);
    EXPECT_NE(Sim("call? " + std::to_string(id)).find("p=P-HELD"), std::string::npos);

    // Deflection of a new offer.
    Sim("call ctrl=1 calling=1 called=2");
    ASSERT_TRUE(Get(&m, CAPI_CONNECT, CAPI_IND));
    uint32_t plci = m.adr.adrPLCI;
    Header(&f, CAPI_FACILITY, CAPI_REQ, plci);
    f.FacilitySelector = 3;
    unsigned char cd[] = {17, 13, 0, 14, 1, 0, 10, 1, 0, 0x80, '0', '3', '0', '1', '2', '3', '4', 0};
    f.FacilityRequestParameter = cd;
    Put(&f);
    ASSERT_TRUE(Get(&m, CAPI_FACILITY, CAPI_CONF));
    ASSERT_TRUE(Get(&m, CAPI_FACILITY, CAPI_IND));
    Header(&r, CAPI_FACILITY, CAPI_RESP, plci, m.Messagenumber);
    r.FacilitySelector = 3;
    unsigned char cdresp[] = {3, 13, 0, 0};
    r.FacilityResponseParameters = cdresp;
    Put(&r);
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT, CAPI_IND));
    Respond(m, CAPI_DISCONNECT);
    EXPECT_NE(Sim("calls").find("deflected=0301234"), std::string::npos);
    EXPECT_NE(Violations().find("OK 0"), std::string::npos) << Violations();
}

// A two-page SFF document: header, two page headers with one line each, end.
std::vector<uint8_t> TwoPageSff()
{
    std::vector<uint8_t> sff = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 2, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int page = 0; page < 2; ++page) {
        sff.insert(sff.end(), {254, 16});
        sff.insert(sff.end(), 16, 0);
        sff.insert(sff.end(), {3, 0x11, 0x22, 0x33});
    }
    sff.insert(sff.end(), {254, 0});
    return sff;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

TEST_F(CapiSim, FaxStandInSendsSffAndReportsPages)
{
    std::vector<uint8_t> sff = TwoPageSff();
    std::string dir = CapiTestTempDir();
    ASSERT_TRUE(WriteBytes(dir + "doc.sff", sff));

    std::string r = Sim("call ctrl=1 calling=1 called=2 cip=17 faxid=REMOTE");
    int id = atoi(r.c_str() + 8);
    _cmsg m;
    ASSERT_TRUE(Get(&m, CAPI_CONNECT, CAPI_IND));
    EXPECT_EQ(m.CIPValue, 17);
    _cmsg resp;
    Header(&resp, CAPI_CONNECT, CAPI_RESP, m.adr.adrPLCI, m.Messagenumber);
    resp.BProtocol = CAPI_COMPOSE;
    resp.B1protocol = 4;
    resp.B2protocol = 4;
    resp.B3protocol = 5;
    Put(&resp);
    ASSERT_TRUE(Get(&m, CAPI_CONNECT_ACTIVE, CAPI_IND));
    Respond(m, CAPI_CONNECT_ACTIVE);
    ASSERT_TRUE(Get(&m, CAPI_CONNECT_B3, CAPI_IND));
    _cmsg b3;
    Header(&b3, CAPI_CONNECT_B3, CAPI_RESP, m.adr.adrNCCI, m.Messagenumber);
    Put(&b3);
    ASSERT_TRUE(Get(&m, CAPI_CONNECT_B3_ACTIVE, CAPI_IND));
    // NCPI: rate, options, format, pages, then the station id from its ninth byte.
    std::string ncpi = Struct(m.NCPI);
    ASSERT_GE(ncpi.size(), 9u);
    EXPECT_EQ(ncpi.substr(9, (uint8_t)ncpi[8]), "REMOTE");
    Respond(m, CAPI_CONNECT_B3_ACTIVE);
    ASSERT_TRUE(SimOk("fax " + std::to_string(id) + " " + dir + "doc.sff"));
    std::string got;
    while (Get(&m, CAPI_DATA_B3, CAPI_IND, 3000)) {
        got.append((const char*)(uintptr_t)m.Data64, m.DataLength);
        Respond(m, CAPI_DATA_B3);
        if (got.size() >= sff.size()) break;
    }
    EXPECT_EQ(got, std::string(sff.begin(), sff.end()));
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT_B3, CAPI_IND));
    ncpi = Struct(m.NCPI);
    ASSERT_GE(ncpi.size(), 8u);
    EXPECT_EQ((uint8_t)ncpi[6], 2); // pages
    EXPECT_EQ((uint8_t)ncpi[0] | (uint8_t)ncpi[1] << 8, 14400);
    Respond(m, CAPI_DISCONNECT_B3);
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT, CAPI_IND));
    Respond(m, CAPI_DISCONNECT);
    EXPECT_NE(Violations().find("OK 0"), std::string::npos) << Violations();
}

// A fax machine that calls as a voice call: its calling tone, reported as the key 'X'
// while the application listens for keys, until the call is switched to fax; then its
// pages and its clearing. Without a switch it gives up after its 35 s of tone.
TEST_F(CapiSim, FaxMachineOnAVoiceCallTonesUntilSwitchedThenSendsAndClears)
{
    std::vector<uint8_t> sff = TwoPageSff();
    std::string doc = CapiTestTempDir() + "machine.sff";
    ASSERT_TRUE(WriteBytes(doc, sff));

    int id = 0;
    uint32_t ncci = AnsweredCall("", &id);
    ASSERT_NE(ncci, 0u);
    _cmsg m, f;
    Header(&f, CAPI_FACILITY, CAPI_REQ, ncci);
    f.FacilitySelector = 1;
    unsigned char listen[] = {10, 1, 0, 40, 0, 40, 0, 0, 2, 0, 0};
    f.FacilityRequestParameter = listen;
    Put(&f);
    ASSERT_TRUE(Get(&m, CAPI_FACILITY, CAPI_CONF));
    ASSERT_TRUE(SimOk("fax " + std::to_string(id) + " " + doc));
    // Half a second of 1100 Hz, then the controller's report.
    size_t toneBytes = 0;
    bool tone = false;
    while (Next(&m) && m.Command == CAPI_DATA_B3 && m.Subcommand == CAPI_IND) {
        const uint8_t* p = (const uint8_t*)(uintptr_t)m.Data64;
        tone |= std::string((const char*)p, m.DataLength).find_first_not_of((char)p[0]) != std::string::npos;
        toneBytes += m.DataLength;
        Respond(m, CAPI_DATA_B3);
    }
    ASSERT_EQ(m.Command, CAPI_FACILITY) << "no fax tone reported";
    ASSERT_EQ(m.Subcommand, CAPI_IND);
    EXPECT_TRUE(tone);
    EXPECT_GE(toneBytes, 4000u - 160u);
    EXPECT_EQ(Struct(m.FacilityIndicationParameter), "X");
    _cmsg fr;
    Header(&fr, CAPI_FACILITY, CAPI_RESP, ncci, m.Messagenumber);
    fr.FacilitySelector = 1;
    Put(&fr);
    // The application switches the call to fax, as a reconnect does.
    _cmsg r;
    Header(&r, CAPI_DISCONNECT_B3, CAPI_REQ, ncci);
    Put(&r);
    while (Next(&m) && m.Command == CAPI_DATA_B3 && m.Subcommand == CAPI_IND)
        Respond(m, CAPI_DATA_B3); // the tone still on its way
    ASSERT_EQ(m.Command, CAPI_DISCONNECT_B3);
    ASSERT_EQ(m.Subcommand, CAPI_CONF);
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT_B3, CAPI_IND));
    Respond(m, CAPI_DISCONNECT_B3);
    uint32_t plci = ncci & 0xFFFF;
    Header(&r, CAPI_SELECT_B_PROTOCOL, CAPI_REQ, plci);
    r.BProtocol = CAPI_COMPOSE;
    r.B1protocol = 4;
    r.B2protocol = 4;
    r.B3protocol = 5;
    Put(&r);
    ASSERT_TRUE(Get(&m, CAPI_SELECT_B_PROTOCOL, CAPI_CONF));
    EXPECT_EQ(m.Info, 0);
    ASSERT_TRUE(Get(&m, CAPI_CONNECT_B3, CAPI_IND));
    _cmsg b3;
    Header(&b3, CAPI_CONNECT_B3, CAPI_RESP, m.adr.adrNCCI, m.Messagenumber);
    Put(&b3);
    ASSERT_TRUE(Get(&m, CAPI_CONNECT_B3_ACTIVE, CAPI_IND));
    Respond(m, CAPI_CONNECT_B3_ACTIVE);
    std::string got;
    while (got.size() < sff.size() && Get(&m, CAPI_DATA_B3, CAPI_IND, 3000)) {
        got.append((const char*)(uintptr_t)m.Data64, m.DataLength);
        Respond(m, CAPI_DATA_B3);
    }
    EXPECT_EQ(got, std::string(sff.begin(), sff.end()));
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT_B3, CAPI_IND));
    std::string ncpi = Struct(m.NCPI);
    ASSERT_GE(ncpi.size(), 8u);
    EXPECT_EQ((uint8_t)ncpi[6], 2); // pages
    Respond(m, CAPI_DISCONNECT_B3);
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT, CAPI_IND));
    EXPECT_EQ(m.Reason, 0x3490);
    Respond(m, CAPI_DISCONNECT);

    // Nobody listens for keys and nobody switches: the machine hangs up after 35 s of tone.
    ASSERT_TRUE(SimOk("speed 50"));
    ncci = AnsweredCall("", &id);
    ASSERT_NE(ncci, 0u);
    ASSERT_TRUE(SimOk("fax " + std::to_string(id) + " " + doc));
    while (Next(&m, 10000) && m.Command == CAPI_DATA_B3 && m.Subcommand == CAPI_IND)
        Respond(m, CAPI_DATA_B3);
    ASSERT_EQ(m.Command, CAPI_DISCONNECT_B3);
    // 35 s of the line in blocks of 160 bytes, given to the application or dropped.
    std::string line = Sim("call? " + std::to_string(id));
    size_t at = line.find(" to_app="), dropped = line.find(" dropped=");
    ASSERT_NE(dropped, std::string::npos) << line;
    EXPECT_EQ(atol(line.c_str() + at + 8) + atol(line.c_str() + dropped + 9), 35 * 8000 / 160) << line;
    Respond(m, CAPI_DISCONNECT_B3);
    ASSERT_TRUE(Get(&m, CAPI_DISCONNECT, CAPI_IND));
    EXPECT_EQ(m.Reason, 0x3490);
    Respond(m, CAPI_DISCONNECT);
    EXPECT_EQ(Sim("pending"), "OK");
    EXPECT_NE(Violations().find("OK 0"), std::string::npos) << Violations();
}

TEST_F(CapiSim, FaultsAndViolations)
{
    ASSERT_TRUE(SimOk("fault put 0x1103 1"));
    _cmsg m;
    Header(&m, CAPI_LISTEN, CAPI_REQ, 1);
    EXPECT_EQ(Put(&m), 0x1103u);
    EXPECT_EQ(Put(&m), 0u);
    ASSERT_TRUE(Get(&m, CAPI_LISTEN, CAPI_CONF));
    // A response without indication, data on no link, a message cut short.
    _cmsg r;
    Header(&r, CAPI_CONNECT_ACTIVE, CAPI_RESP, 0x101, 99);
    Put(&r);
    uint8_t byte = 0;
    PutData(0x10101, &byte, 1, 0);
    // The length word is honest (the driver can only trust it); the parameters need more.
    unsigned char cut[] = {12, 0, (unsigned char)appl, 0, 0x05, 0x80, 1, 0, 1, 0, 0, 0};
    EXPECT_EQ(d.put(appl, cut), 0x1102u);
    std::string v = Violations();
    EXPECT_NE(v.find("answers no outstanding indication"), std::string::npos) << v;
    EXPECT_NE(v.find("DATA_B3_REQ for NCCI 0x00010101"), std::string::npos) << v;
    EXPECT_NE(v.find("undecodable message"), std::string::npos) << v;
    EXPECT_NE(Sim("trace").find("app> CONNECT_ACTIVE_RESP"), std::string::npos);
    // Driver functions fail as told.
    ASSERT_TRUE(SimOk("fault get 0x1108 1"));
    unsigned char* msg;
    EXPECT_EQ(d.get(appl, &msg), 0x1108u);
    EXPECT_EQ(d.get(appl, &msg), 0u); // the refusal of the misplaced DATA_B3_REQ
    EXPECT_EQ(msg[4], 0x86);
    EXPECT_EQ(msg[5], 0x81);
    EXPECT_EQ(d.get(appl, &msg), 0x1104u);
    EXPECT_EQ(d.release(appl), 0u);
    EXPECT_EQ(d.get(appl, &msg), 0x1101u);
    appl = 0;
}

// An answer to an offer whose clearing the application has not taken yet crossed it, as
// the standard allows; once the application took the clearing, the answer is a fault.
TEST_F(CapiSim, AnswerCrossingTheCallersClearing)
{
    for (bool taken : {false, true}) {
        std::string call = Sim("call ctrl=1 calling=301234 called=555 cip=1");
        ASSERT_EQ(call.rfind("OK call ", 0), 0u) << call;
        _cmsg offer;
        ASSERT_TRUE(Get(&offer, CAPI_CONNECT, CAPI_IND));
        ASSERT_TRUE(SimOk("hangup " + call.substr(8)));
        _cmsg clearing;
        if (taken) ASSERT_TRUE(Get(&clearing, CAPI_DISCONNECT, CAPI_IND));
        _cmsg answer;
        Header(&answer, CAPI_CONNECT, CAPI_RESP, offer.adr.adrPLCI, offer.Messagenumber);
        Put(&answer);
        if (!taken) ASSERT_TRUE(Get(&clearing, CAPI_DISCONNECT, CAPI_IND));
        Respond(clearing, CAPI_DISCONNECT);
        EXPECT_EQ(Sim("crossings"), "OK 1");
        EXPECT_EQ(Violations().find("answers no outstanding indication") != std::string::npos, taken) << Violations();
    }
}

// An offer no application answers does not ring forever: the network ends it after its ring
// time-out with "no answer", and an offer that was answered is left alone.
TEST_F(CapiSim, UnansweredOfferEndsAfterTheRingTimeOut)
{
    EXPECT_EQ(Sim("ringtimeout"), "OK 180000");
    ASSERT_TRUE(SimOk("ringtimeout 400")); // sim time: 100 ms at speed 4
    std::string call = Sim("call ctrl=1 calling=301234 called=555 cip=1");
    ASSERT_EQ(call.rfind("OK call ", 0), 0u) << call;
    _cmsg offer;
    ASSERT_TRUE(Get(&offer, CAPI_CONNECT, CAPI_IND));
    _cmsg clearing;
    ASSERT_TRUE(Get(&clearing, CAPI_DISCONNECT, CAPI_IND));
    EXPECT_EQ(clearing.adr.adrPLCI, offer.adr.adrPLCI);
    EXPECT_EQ(clearing.Reason, 0x3493);
    Respond(clearing, CAPI_DISCONNECT);

    int answered = 0;
    ASSERT_NE(AnsweredCall("", &answered), 0u);
    usleep(300 * 1000); // three time-outs later: nothing may have ended the answered call
    unsigned char* msg = nullptr;
    EXPECT_NE(d.get(appl, &msg), 0u) << "a message after the time-out of an answered call";
    ASSERT_TRUE(SimOk("reset"));
    EXPECT_EQ(Sim("ringtimeout"), "OK 180000");
}

// A line that takes calls for hours keeps a bounded record of them: the oldest ended
// calls leave only their counts in "stats" (each kept one holds its buffers, and the
// network thread walks them all every tick).
TEST_F(CapiSim, EndedCallsAreForgottenBeyondTheNewestOnesButCounted)
{
    const int total = 300;
    int first = 0, last = 0;
    for (int i = 0; i < total; ++i) {
        std::string r = Sim("call ctrl=1 calling=301234 called=555 cip=1");
        ASSERT_EQ(r.rfind("OK call ", 0), 0u) << r;
        (i == 0 ? first : last) = atoi(r.c_str() + 8);
        _cmsg offer;
        ASSERT_TRUE(Get(&offer, CAPI_CONNECT, CAPI_IND));
        _cmsg resp;
        Header(&resp, CAPI_CONNECT, CAPI_RESP, offer.adr.adrPLCI, offer.Messagenumber);
        resp.Reject = 1;
        Put(&resp);
        _cmsg clearing;
        ASSERT_TRUE(Get(&clearing, CAPI_DISCONNECT, CAPI_IND));
        Respond(clearing, CAPI_DISCONNECT);
    }
    auto listed = [&] {
        std::string calls = Sim("calls");
        int n = 0;
        for (char ch : calls) n += ch == '\n';
        return n;
    };
    for (int waited = 0; waited < 5000 && listed() > 256; waited += 10) usleep(10 * 1000);
    EXPECT_EQ(listed(), 256);
    EXPECT_EQ(Sim("call? " + std::to_string(first)), "OK") << "the oldest call is still kept";
    EXPECT_NE(Sim("call? " + std::to_string(last)), "OK") << "the newest call is gone";
    EXPECT_NE(Sim("stats").find(" calls=" + std::to_string(total) + " "), std::string::npos) << Sim("stats");
}

TEST_F(CapiSim, ControlSocketAndClient)
{
    std::string ctl = std::string(ORVA_STAGE_DIR) + "/capisimctl -s " + g_socket + " ";
    FILE* p = popen((ctl + "controllers 3 2 && " + ctl + "apps").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(out.find("appl " + std::to_string(appl) + " maxlogical=2 blocks=7 blocklen=2048"), std::string::npos) << out;
    EXPECT_NE(Sim("listen").find("ctrl=1"), std::string::npos);
    p = popen((ctl + "no-such-command; echo rc=$?").c_str(), "r");
    out.clear();
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    EXPECT_NE(out.find("ERR unknown command"), std::string::npos);
    EXPECT_NE(out.find("rc=1"), std::string::npos);
}

} // namespace
