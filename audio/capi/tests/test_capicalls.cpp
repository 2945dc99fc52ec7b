// Calls through isdnvoice.oba against the CAPI simulator: offers with their ring
// schedule and every kind of answer, call information, outgoing calls with the
// network's outcomes, early B3, clearing, and switching a voice call to fax.
#include <atomic>
#include <filesystem>
#include <thread>

#include "callfixture.h"

namespace {

class CapiCalls : public CallTest {
protected:
    // One controller with one B-channel: a second offer waits unrung while the channel is
    // taken, unless knocking is on.
    void OfferOnABusyController(bool knocking)
    {
        int first = 0;
        int conn = IncomingConnected(&first);
        ASSERT_GE(conn, 0);
        Answer([](int32_t, AudioCallInfo*, int) { return RING_ASK_LATER; });
        size_t from = Count();
        int second = SimCallId(Sim("call ctrl=1 calling=2222 called=555 cip=1"));
        ASSERT_GT(second, 0);
        if (knocking) {
            EXPECT_GE(Wait(AUDIOCB_RING, -1, from, 2000), 0);
            ASSERT_TRUE(SimOk("hangup " + std::to_string(first)));
        } else {
            // Several ring moments (150 ms, then every 125 ms) pass without a ring.
            EXPECT_LT(Wait(AUDIOCB_RING, -1, from, 700), 0);
            EXPECT_NE(Log().find("call not signaled (all B-channels of Ctrl used/requested)"), std::string::npos);
            // The channel frees: the waiting offer is rung at its next moment.
            ASSERT_TRUE(SimOk("hangup " + std::to_string(first)));
            ASSERT_GE(Wait(AUDIOCB_HANGUP, conn, from), 0);
            int ring = Wait(AUDIOCB_RING, -1, from, 2000);
            ASSERT_GE(ring, 0);
            EXPECT_NE(Ev(ring).calling.find("2222"), std::string::npos) << Ev(ring).calling;
        }
        ASSERT_TRUE(SimOk("hangup " + std::to_string(second)));
        ASSERT_TRUE(WaitUntil([&] { return Sim("calls").find("ended=0") == std::string::npos; }, 5000)) << Sim("calls");
        ExpectCleanProtocol();
    }
};

TEST_F(CapiCalls, OfferRingsOnScheduleUntilTheServerAccepts)
{
    // Ring waits divided by 10: 310 ms, then every 260 ms.
    Start("controllers 1 2", {}, 10);
    Answer([](int32_t, AudioCallInfo* ci, int ring) {
        if (ring == 1) ci->serverWord = 0x77; // kept by the adapter until the next ring
        return ring < 3 ? RING_ASK_LATER : SPEECH_VOICE;
    });
    auto offered = std::chrono::steady_clock::now();
    int sim = SimCallId(Sim("call ctrl=1 calling=301234 called=555 cip=1"));
    ASSERT_GT(sim, 0);
    int call = Wait(AUDIOCB_CALL);
    ASSERT_GE(call, 0);
    double base = std::chrono::duration<double, std::milli>(offered - Rec().start).count();
    std::vector<CallEvent> rings = Events(AUDIOCB_RING);
    ASSERT_EQ(rings.size(), 3u);
    const double expected[] = {310, 570, 830};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rings[i].rings, i + 1);
        EXPECT_EQ(rings[i].v1, SPEECH_VOICE);
        EXPECT_EQ(rings[i].v2, (int32_t)sizeof(AudioCallInfo));
        EXPECT_EQ(rings[i].state, AUDIO_STATE_RINGING);
        EXPECT_EQ(rings[i].offerTime, rings[0].offerTime);
        EXPECT_EQ(rings[i].calling, "0301234"); // national number gets its leading 0
        EXPECT_EQ(rings[i].called, "555");
        // Never early; late only by the scheduling of a loaded machine.
        EXPECT_GE(rings[i].atMs - base, expected[i] - 15) << "ring " << i + 1;
        EXPECT_LE(rings[i].atMs - base, expected[i] + 600) << "ring " << i + 1;
    }
    EXPECT_EQ(rings[1].serverWord, 0x77);
    // ALERT_REQ goes out just before the second ring, the acceptance after the third.
    std::string trace = Sim("trace");
    size_t alert = trace.find("app> ALERT_REQ"), resp = trace.find("app> CONNECT_RESP");
    ASSERT_NE(alert, std::string::npos);
    ASSERT_NE(resp, std::string::npos);
    EXPECT_LT(alert, resp);
    EXPECT_NE(trace.find("Reject=0x0", resp), std::string::npos);
    CallEvent c = Ev(call);
    EXPECT_EQ(c.v1, SPEECH_VOICE);
    EXPECT_EQ(c.state, AUDIO_STATE_CONNECTED);
    EXPECT_EQ(c.calling, "0301234");
    EXPECT_EQ(a.AudioGetState(c.conn), AUDIO_STATE_CONNECTED);

    // The far end hangs up: B3 first, then the call, reported with the network's cause.
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim) + " 0x3490"));
    int h = Wait(AUDIOCB_HANGUP, c.conn);
    ASSERT_GE(h, 0);
    EXPECT_EQ(Ev(h).v2, 0x3490);
    EXPECT_TRUE(Ev(h).hasInfo);
    EXPECT_EQ(a.AudioGetState(c.conn), 0);
    EXPECT_EQ(a.AudioHangup(c.conn), AUDIO_ERR_PARAM); // freed a moment ago
    EXPECT_TRUE(WaitUntil([&] { return Log().find("=== connection statistics") != std::string::npos; }, kWait));
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, RingAnswersBecomeTheDesignedResponses)
{
    Start("controllers 1 2", {}, 50);
    struct Case {
        int32_t answer;
        const char* cip;
        const char* reject;  // in the CONNECT_RESP, NULL when none is sent
        bool hangupEvent;    // the server hears of the end
        const char* bprot;   // B protocol of an acceptance
    } cases[] = {
        {RING_BUSY, "1", "Reject=0x3", true, nullptr},
        {RING_REFUSED, "1", "Reject=0x2", true, nullptr},
        {RING_CALLBACK, "1", "Reject=0x2", true, nullptr},
        {RING_IGNORE, "1", "Reject=0x1", false, nullptr},
        {0x3495, "1", "Reject=0x3495", true, nullptr},
        {SPEECH_FAX, "1", "Reject=0x0", false, "BProtocol=[04 00 04 00 05 00"},
        {4, "1", "Reject=0x7", true, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.answer);
        ASSERT_TRUE(SimOk("trace clear"));
        int32_t answer = k.answer;
        Answer([answer](int32_t, AudioCallInfo*, int) { return answer; });
        size_t from = Count();
        int sim = SimCallId(Sim(std::string("call ctrl=1 calling=1 called=2 cip=") + k.cip));
        ASSERT_GT(sim, 0);
        ASSERT_TRUE(WaitUntil([&] { return Sim("trace").find("app> CONNECT_RESP") != std::string::npos; }, kWait));
        std::string trace = Sim("trace");
        EXPECT_NE(trace.find(k.reject, trace.find("app> CONNECT_RESP")), std::string::npos) << trace;
        if (k.bprot) {
            EXPECT_NE(trace.find(k.bprot), std::string::npos) << trace;
            int c = Wait(AUDIOCB_CALL, -1, from);
            ASSERT_GE(c, 0);
            EXPECT_EQ(Ev(c).v1, SPEECH_FAX);
            ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
            EXPECT_GE(Wait(AUDIOCB_HANGUP, Ev(c).conn, from), 0);
        } else {
            int h = Wait(AUDIOCB_HANGUP, -1, from, k.hangupEvent ? kWait : 300);
            EXPECT_EQ(h >= 0, k.hangupEvent);
        }
        ASSERT_TRUE(WaitUntil([&] { return CallInfo(sim).find("ended=1") != std::string::npos; }, kWait));
        EXPECT_TRUE(WaitUntil([&] {
            for (int i = 0; i < 4; ++i)
                if (a.AudioGetState(i) != 0) return false;
            return true;
        }, kWait)) << "a record is still taken";
    }
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, DeflectionHandsTheOfferToTheServersNumber)
{
    Start("controllers 1 2", {}, 50);
    Answer([](int32_t, AudioCallInfo* ci, int) {
        snprintf(ci->called, AUDIO_CALLED_BUFFER, "0301234");
        return RING_DEFLECT;
    });
    int sim = SimCallId(Sim("call ctrl=1 calling=1 called=2 cip=1"));
    ASSERT_TRUE(WaitUntil([&] { return CallInfo(sim).find("ended=1") != std::string::npos; }, kWait));
    EXPECT_NE(CallInfo(sim).find("deflected=0301234"), std::string::npos) << CallInfo(sim);
    EXPECT_NE(Sim("trace").find("Parameter=[0d 00 0e 01 00 0a 01 00 80 30 33 30 31 32 33 34 00]"), std::string::npos)
        << Sim("trace");
    EXPECT_EQ(Sim("trace").find("app> CONNECT_RESP"), std::string::npos);
    EXPECT_LT(Wait(AUDIOCB_HANGUP, -1, 0, 300), 0); // forgotten at once, nothing more reported
    EXPECT_EQ(a.AudioGetState(0), 0);
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, OfferNumbersRedirectionAndRefusedKinds)
{
    Start("controllers 1 2", {"ignore_prefix=0"}, 50);
    Answer([](int32_t, AudioCallInfo*, int) { return RING_ASK_LATER; });
    // Prefix removed, redirection reported at once and again after the acceptance.
    int first = SimCallId(Sim("call ctrl=1 calling=301234 called=555 cip=1 redirecting=777"));
    ASSERT_GT(first, 0);
    int ring = Wait(AUDIOCB_RING);
    ASSERT_GE(ring, 0);
    EXPECT_EQ(Ev(ring).calling, "301234");
    EXPECT_EQ(Ev(ring).redirecting, "777");
    int redirect = Wait(AUDIOCB_REDIRECT);
    ASSERT_GE(redirect, 0);
    EXPECT_EQ(Ev(redirect).redirecting, "777");

    // The same caller again while the first still rings: ignored, never offered.
    int dup = SimCallId(Sim("call ctrl=1 calling=301234 called=555 cip=1"));
    ASSERT_TRUE(WaitUntil([&] { return CallInfo(dup).find("ended=1") != std::string::npos; }, kWait));
    EXPECT_NE(Log().find("CONNECT_IND for duplicate connection, ignoring"), std::string::npos);
    for (const CallEvent& e : Events(AUDIOCB_RING)) EXPECT_EQ(e.conn, Ev(ring).conn);

    // Not speech, data or fax; not a compatible service: refused with 7 and never rung.
    int telephony = SimCallId(Sim("call ctrl=1 calling=9 called=2 cip=16 bc=8090"));
    int cip3 = SimCallId(Sim("call ctrl=1 calling=8 called=2 cip=3"));
    for (int id : {telephony, cip3})
        ASSERT_TRUE(WaitUntil([&] { return CallInfo(id).find("ended=1") != std::string::npos; }, kWait));
    std::string log = Log();
    EXPECT_NE(log.find("call rejected (not speech, data or fax)"), std::string::npos);
    EXPECT_NE(log.find("call rejected (not compatible, CIP=3)"), std::string::npos);
    // CIP 16 with a G.711 A-law BC is a voice call.
    Answer([](int32_t, AudioCallInfo*, int) { return 0; });
    size_t from = Count();
    int voice16 = SimCallId(Sim("call ctrl=1 calling=7 called=2 cip=16"));
    ASSERT_GT(voice16, 0);
    int call = Wait(AUDIOCB_CALL, -1, from);
    ASSERT_GE(call, 0);
    EXPECT_EQ(Ev(call).v1, SPEECH_VOICE);
    ASSERT_TRUE(SimOk("hangup " + std::to_string(voice16)));
    ASSERT_TRUE(SimOk("hangup " + std::to_string(first)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, Ev(ring).conn), 0);
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, CallerWhoGivesUpBeforeTheFirstRingIsNeverReported)
{
    Start("controllers 1 2", {}, 10);
    int sim = SimCallId(Sim("call ctrl=1 calling=1 called=2 cip=1 hangup=100"));
    ASSERT_TRUE(WaitUntil([&] { return CallInfo(sim).find("ended=1") != std::string::npos; }, kWait));
    usleep(600 * 1000); // past the first ring's moment (310 ms)
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(Sim("trace").find("app> CONNECT_RESP"), std::string::npos);
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, OfferWaitsForAFreeChannel)
{
    Start("controllers 1 1", {"knocking=no"}, 20);
    OfferOnABusyController(false);
}

TEST_F(CapiCalls, OfferIsRungOnABusyControllerWithKnocking)
{
    Start("controllers 1 1", {"knocking=yes"}, 20);
    OfferOnABusyController(true);
}

// The end reason is the B3 link's unless that is missing or only "layer 1 down".
TEST_F(CapiCalls, EndReasonPrefersAMeaningfulB3Reason)
{
    Start("controllers 1 2");
    struct Case {
        const char* b3;
        int32_t expected;
    } cases[] = {{"b3=0x3301", 0x34A9}, {"b3=0x3314", 0x3314}, {"", 0x34A9}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.b3);
        int sim = 0;
        int conn = IncomingConnected(&sim);
        ASSERT_GE(conn, 0);
        size_t from = Count();
        ASSERT_TRUE(SimOk("hangup " + std::to_string(sim) + " 0x34a9 " + k.b3));
        int h = Wait(AUDIOCB_HANGUP, conn, from);
        ASSERT_GE(h, 0);
        EXPECT_EQ(Ev(h).v2, k.expected);
    }
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, OffersWithoutAServerAreIgnored)
{
    Start("controllers 1 2", {}, 50);
    ASSERT_EQ(a.AudioSetCallback(nullptr), 0);
    int sim = SimCallId(Sim("call ctrl=1 calling=1 called=2 cip=1"));
    ASSERT_TRUE(WaitUntil([&] { return CallInfo(sim).find("ended=1") != std::string::npos; }, kWait));
    std::string trace = Sim("trace");
    EXPECT_NE(trace.find("Reject=0x1", trace.find("app> CONNECT_RESP")), std::string::npos) << trace;
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, OutgoingCallsReportTheNetworksOutcome)
{
    Start("controllers 1 2", {"target_prefix=0", "needs_prefix_len=5"});
    ASSERT_TRUE(SimOk("outgoing 0301* busy delay=50"));
    ASSERT_TRUE(SimOk("outgoing 0302* noanswer timeout=200"));
    ASSERT_TRUE(SimOk("outgoing 0303* cause cause=0x34a9 delay=50"));
    ASSERT_TRUE(SimOk("outgoing * answer delay=100"));
    struct Case {
        const char* number;
        int32_t reason;
    } cases[] = {{"30111", 0x3491}, {"30222", 0x3493}, {"30333", 0x34A9}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.number);
        size_t from = Count();
        int32_t h = a.AudioConnect(k.number, "4711", 0, -1, SPEECH_VOICE, nullptr);
        ASSERT_GE(h, 0);
        int e = Wait(AUDIOCB_HANGUP, h, from);
        ASSERT_GE(e, 0);
        EXPECT_EQ(Ev(e).v2, k.reason);
        EXPECT_EQ(Ev(e).called, std::string("0") + k.number);
        EXPECT_EQ(a.AudioGetState(h), 0);
    }
    // Answered: alerting rings first, then the call; numbers under the prefix length stay as they are.
    size_t from = Count();
    int32_t h = a.AudioConnect("1234", "4711", 1, 0x10000, SPEECH_VOICE, nullptr);
    ASSERT_GE(h, 0);
    int ring = Wait(AUDIOCB_RING, h, from);
    int call = Wait(AUDIOCB_CALL, h, from);
    ASSERT_GE(ring, 0);
    ASSERT_GE(call, 0);
    EXPECT_LT(ring, call);
    EXPECT_EQ(Ev(ring).state, AUDIO_STATE_RINGING);
    EXPECT_EQ(Ev(call).called, "1234");
    EXPECT_NE(Sim("trace").find("CallingPartyNumber=[00 a0 34 37 31 31]"), std::string::npos); // restricted
    EXPECT_EQ(a.AudioGetState(h), AUDIO_STATE_CONNECTED);
    EXPECT_EQ(a.AudioReconnect(h, 4, nullptr), AUDIO_ERR_PARAM);
    EXPECT_EQ(a.AudioHangup(h), 0);
    int e = Wait(AUDIOCB_HANGUP, h, from);
    ASSERT_GE(e, 0);
    EXPECT_EQ(Ev(e).v2, 0);

    // Argument checks before anything is sent.
    EXPECT_EQ(a.AudioConnect("12a4", nullptr, 0, -1, SPEECH_VOICE, nullptr), AUDIO_ERR_PARAM);
    EXPECT_EQ(a.AudioConnect("", nullptr, 0, -1, SPEECH_VOICE, nullptr), AUDIO_ERR_PARAM);
    EXPECT_EQ(a.AudioConnect(std::string(128, '1').c_str(), nullptr, 0, -1, SPEECH_VOICE, nullptr), AUDIO_ERR_POINTER);
    EXPECT_EQ(a.AudioConnect("123", nullptr, 0, 4, SPEECH_VOICE, nullptr), AUDIO_ERR_PARAM);
    EXPECT_EQ(a.AudioConnect("123", nullptr, 0, -1, 4, nullptr), AUDIO_ERR_PARAM);
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, RefusedRequestsFreeTheirRecord)
{
    Start("controllers 1 2");
    // The network refuses the call in its confirmation: the server hears of it.
    ASSERT_TRUE(SimOk("fault conf CONNECT_CONF 0x2003"));
    int32_t h = a.AudioConnect("123", nullptr, 0, -1, SPEECH_VOICE, nullptr);
    ASSERT_GE(h, 0);
    int e = Wait(AUDIOCB_HANGUP, h);
    ASSERT_GE(e, 0);
    EXPECT_EQ(Ev(e).v2, 0x2003);
    EXPECT_EQ(a.AudioGetState(h), 0);
    // The driver refuses the request itself: an error, never its info value as a handle.
    ASSERT_TRUE(SimOk("fault put 0x1108 1"));
    EXPECT_EQ(a.AudioConnect("123", nullptr, 0, -1, SPEECH_VOICE, nullptr), AUDIO_ERR_RESOURCE);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.AudioGetState(i), 0);
    // Every record stays usable.
    ASSERT_TRUE(SimOk("outgoing * answer delay=20"));
    int32_t ok = OutgoingConnected("123");
    ASSERT_GE(ok, 0);
    size_t from = Count();
    EXPECT_EQ(a.AudioHangup(ok), 0);
    EXPECT_GE(Wait(AUDIOCB_HANGUP, ok, from), 0);
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, EarlyAnnouncementFlowsBeforeTheCallIsReported)
{
    Start("controllers 1 2");
    ASSERT_TRUE(SimOk("outgoing * early delay=600 then=answer announce=tone:425"));
    int32_t h = a.AudioConnect("0800123", nullptr, 0, -1, SPEECH_VOICE, nullptr);
    ASSERT_GE(h, 0);
    int data = Wait(AUDIOCB_DATA, h);
    int call = Wait(AUDIOCB_CALL, h);
    ASSERT_GE(data, 0);
    ASSERT_GE(call, 0);
    EXPECT_LT(data, call); // the announcement reached the server first
    EXPECT_EQ(CountLines(Sim("trace"), "app> CONNECT_B3_REQ"), 1);
    EXPECT_EQ(Events(AUDIOCB_CALL, h).size(), 1u);
    // The link that comes back after a retrieve is reported like that of any other call.
    size_t from = Count();
    ASSERT_EQ(a.AudioServiceRequest(h, AUDIO_SERVICE_HOLD), 0);
    ASSERT_GE(Wait(AUDIOCB_HOLD, h, from), 0);
    ASSERT_EQ(a.AudioServiceRequest(h, AUDIO_SERVICE_RETRIEVE), 0);
    ASSERT_GE(Wait(AUDIOCB_RETRIEVE, h, from), 0);
    int again = Wait(AUDIOCB_CALL, h, from);
    ASSERT_GE(again, 0);
    EXPECT_EQ(Ev(again).state, AUDIO_STATE_CONNECTED);
    EXPECT_EQ(a.AudioHangup(h), 0);
    EXPECT_GE(Wait(AUDIOCB_HANGUP, h), 0);
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, DisconnectDuringTheB3LinkIsAnsweredAndReported)
{
    Start("controllers 1 2");
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    // The call ends without a DISCONNECT_B3_IND first: still answered, still reported.
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim) + " 0x34a9 nob3=1"));
    int h = Wait(AUDIOCB_HANGUP, conn);
    ASSERT_GE(h, 0);
    EXPECT_EQ(Ev(h).v2, 0x34A9);
    EXPECT_TRUE(WaitUntil([&] { return a.AudioGetState(conn) == 0; }, kWait));
    ExpectCleanProtocol();
}

// Two-page SFF document: header, two page headers with one line each, document end.
std::vector<uint8_t> SmallSff()
{
    std::vector<uint8_t> d = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 2, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int page = 0; page < 2; ++page) {
        uint8_t header[18] = {254, 16, 1, 0, 0, 0, 0x40, 0x06, 1, 0};
        d.insert(d.end(), header, header + sizeof header);
        d.push_back(221); // five white lines
        d.insert(d.end(), {3, 0x12, 0x34, 0x56});
    }
    d.insert(d.end(), {254, 0});
    return d;
}

TEST_F(CapiCalls, VoiceCallTurnsIntoAReceivedFax)
{
    Start("controllers 1 2");
    int sim = 0;
    int conn = IncomingConnected(&sim, "cip=1 faxid=REMOTE-ID");
    ASSERT_GE(conn, 0);
    EXPECT_EQ(a.AudioReconnect(conn, 5, nullptr), AUDIO_ERR_PARAM);
    EXPECT_EQ(a.AudioReconnect(99, SPEECH_FAX, nullptr), AUDIO_ERR_PARAM);
    size_t from = Count();
    ASSERT_EQ(a.AudioReconnect(conn, SPEECH_FAX, "LOCAL FAX\tID"), 0);
    int call = Wait(AUDIOCB_CALL, conn, from);
    ASSERT_GE(call, 0);
    EXPECT_EQ(Ev(call).v1, SPEECH_FAX);
    EXPECT_EQ(Ev(call).faxId, "REMOTE-ID");
    EXPECT_NE(CallInfo(sim).find("b=4/4/5 faxid=LOCAL FAX ID"), std::string::npos) << CallInfo(sim);

    std::string path = s.dir + "in.sff";
    std::vector<uint8_t> sff = SmallSff();
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(sff.data(), 1, sff.size(), f);
    fclose(f);
    ASSERT_TRUE(SimOk("fax " + std::to_string(sim) + " " + path));
    int h = Wait(AUDIOCB_HANGUP, conn, from);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> got;
    for (const CallEvent& e : Events(AUDIOCB_DATA, conn))
        if (e.atMs >= Ev(call).atMs) got.insert(got.end(), e.data.begin(), e.data.begin() + e.v2);
    EXPECT_EQ(got, sff);
    CallEvent end = Ev(h);
    ASSERT_TRUE(end.hasFax);
    EXPECT_EQ(end.fax.bitRate, 14400);
    EXPECT_EQ(end.fax.resolution, 1);
    EXPECT_EQ(end.fax.format, 0);
    EXPECT_EQ(end.fax.pages, 2);
    EXPECT_EQ(end.v2, 0x3490);
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, SentFaxIsClearedInOrderWithItsResult)
{
    Start("controllers 1 2", {"fax_max_bitrate=9600"});
    ASSERT_TRUE(SimOk("outgoing * answer delay=20 faxid=FAR-END"));
    int32_t h = OutgoingConnected("555", SPEECH_FAX, "MY STATION");
    ASSERT_GE(h, 0);
    int sim = LastSimCall();
    EXPECT_NE(CallInfo(sim).find("b=4/4/5 faxid=MY STATION"), std::string::npos) << CallInfo(sim);
    std::string path = s.dir + "out.sff";
    std::vector<uint8_t> sff = SmallSff();
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(sff.data(), 1, sff.size(), f);
    fclose(f);
    ASSERT_EQ(a.AudioSendFile(h, path.c_str(), 0), 0);
    ASSERT_GE(Wait(AUDIOCB_SENDFILE_END, h), 0);
    // Wait until the line took every block, then clear.
    ASSERT_TRUE(WaitUntil([&] { return a.AudioGetParam(h, AUDIOPARAM_SEND_PENDING) == 0; }, kWait));
    ASSERT_EQ(a.AudioHangup(h), 0);
    int e = Wait(AUDIOCB_HANGUP, h);
    ASSERT_GE(e, 0);
    ASSERT_TRUE(Ev(e).hasFax);
    EXPECT_EQ(Ev(e).fax.pages, 2);
    EXPECT_EQ(Ev(e).fax.bitRate, 9600);
    EXPECT_EQ(Ev(e).faxId, "FAR-END");
    std::string trace = Sim("trace");
    size_t b3 = trace.find("app> DISCONNECT_B3_REQ"), disc = trace.find("app> DISCONNECT_REQ");
    ASSERT_NE(b3, std::string::npos);
    ASSERT_NE(disc, std::string::npos);
    EXPECT_LT(b3, disc);
    std::string saved = s.dir + "saved.sff";
    ASSERT_TRUE(SimOk("save " + std::to_string(sim) + " " + saved));
    std::string bytes = ReadText(saved);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), sff);
    ExpectCleanProtocol();
}

TEST_F(CapiCalls, CallInformationReachesTheServer)
{
    Start("controllers 1 2");
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(SimOk("charge " + std::to_string(sim) + " 12"));
    ASSERT_TRUE(SimOk("info " + std::to_string(sim) + " 0x0029 1a0c1f173b"));
    int charge = Wait(AUDIOCB_CHARGE, conn);
    int dt = Wait(AUDIOCB_DATETIME, conn);
    ASSERT_GE(charge, 0);
    ASSERT_GE(dt, 0);
    EXPECT_EQ(Ev(charge).v2, 12);
    EXPECT_EQ(Ev(dt).data, (std::vector<uint8_t>{26, 12, 31, 23, 59}));
    EXPECT_NE(Log().find("INFO_IND 0x29 (date/time 31.12.26 23:59)"), std::string::npos);
    // The network announces the hang-up: the adapter clears.
    ASSERT_TRUE(SimOk("info " + std::to_string(sim) + " 0x8045 02"));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    ExpectCleanProtocol();
}

} // namespace

// Redials the moment a channel frees take the record whose clearing is still under
// way on the message thread: every new call must keep what it was given (gains, state,
// send lock) while several diallers keep the table busy.
TEST_F(CapiCalls, ImmediateRedialsKeepTheirGains)
{
    constexpr int kDiallers = 6, kDials = 600;
    Start("controllers 1 " + std::to_string(kDiallers));
    ASSERT_TRUE(SimOk("outgoing * noanswer timeout=0"));
    ASSERT_EQ(a.AudioSetParam(AUDIO_ADAPTER_ALL, AUDIOPARAM_RX_VOLUME, 70), 0);
    ASSERT_EQ(a.AudioSetParam(AUDIO_ADAPTER_ALL, AUDIOPARAM_TX_VOLUME, 130), 0);
    std::mutex mu;
    std::vector<std::string> bad;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> g(mu);
        bad.push_back(what);
    };
    // The far end's alerting reaches the callback once the call's record is settled.
    Answer([&](int32_t conn, AudioCallInfo*, int) {
        int32_t rx = a.AudioGetParam(conn, AUDIOPARAM_RX_VOLUME), tx = a.AudioGetParam(conn, AUDIOPARAM_TX_VOLUME);
        if (rx != 70 || tx != 130)
            note("conn " + std::to_string(conn) + " rx " + std::to_string(rx) + " tx " + std::to_string(tx));
        return 0;
    });
    // The event of one call: a handle is reused by other diallers' calls, the dialled number is not.
    auto eventOf = [](int32_t code, int32_t conn, const std::string& called, size_t from, int ms) -> int {
        std::unique_lock<std::mutex> g(Rec().mu);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t i = from; i < Rec().events.size(); ++i) {
                const CallEvent& e = Rec().events[i];
                if (e.code == code && e.conn == conn && e.called == called) return (int)i;
            }
            if (Rec().cv.wait_until(g, deadline) == std::cv_status::timeout) return -1;
        }
    };
    std::atomic<int> nextNumber{0};
    auto dialler = [&] {
        for (int i = 0; i < kDials; ++i) {
            {
                std::lock_guard<std::mutex> g(mu);
                if (!bad.empty()) return;
            }
            std::string number = "77" + std::to_string(nextNumber++);
            size_t from = Count();
            int32_t h = AUDIO_ERR_RESOURCE;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while ((h = a.AudioConnect(number.c_str(), "4711", 0, -1, SPEECH_VOICE, nullptr)) == AUDIO_ERR_RESOURCE &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (h < 0) {
                note("dial refused " + std::to_string(h));
                return;
            }
            // Each call ends, and rings first unless the network found no free channel (a call
            // is counted on a channel only once its PLCI is known, so two diallers may take the
            // last one); a record wiped under the new call loses its events.
            int hangup = eventOf(AUDIOCB_HANGUP, h, number, from, 5000);
            if (hangup < 0 || (Ev(hangup).v2 != 0x34A2 && eventOf(AUDIOCB_RING, h, number, from, 0) < 0)) {
                note("call " + number + " on " + std::to_string(h) + " lost its events");
                a.AudioHangup(h);
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kDiallers; ++t) threads.emplace_back(dialler);
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(bad.empty()) << bad.size() << " faults, first: " << bad.front();
}

// The message thread hands each offer to its ring thread without a poll period: an offer
// that comes after 64 others, which keep ringing undecided, is rung and connected on its
// own schedule.
TEST_F(CapiCalls, OfferIsAnsweredWhile64OthersRing)
{
    constexpr int kOthers = 64;
    // First ring 310 ms after the offer; no log, whose writes are not what is measured.
    Start("controllers 1 70", {"debug=0", "tmplog_days=0"}, 10);
    Answer([](int32_t, AudioCallInfo* ci, int) {
        return strcmp(ci->calling, "099") == 0 ? SPEECH_VOICE : RING_ASK_LATER;
    });
    for (int i = 0; i < kOthers; ++i)
        ASSERT_GT(SimCallId(Sim("call ctrl=1 calling=" + std::to_string(1000 + i) + " called=555 cip=1")), 0);
    size_t from = Count();
    auto offered = std::chrono::steady_clock::now();
    int sim = SimCallId(Sim("call ctrl=1 calling=99 called=555 cip=1"));
    ASSERT_GT(sim, 0);
    int call = Wait(AUDIOCB_CALL, -1, from);
    ASSERT_GE(call, 0);
    double base = std::chrono::duration<double, std::milli>(offered - Rec().start).count();
    int ring = -1;
    for (const CallEvent& e : Events(AUDIOCB_RING, Ev(call).conn))
        if (e.calling == "099") ring = (int)(e.atMs - base);
    ASSERT_GE(ring, 0);
    EXPECT_GE(ring, 310 - 15);
    // Late only by the scheduling of a loaded machine, never by a queue of offers.
    // (A queue of 64 hand-overs polled every 10 ms alone would add 640 ms.)
    EXPECT_LE(ring, 310 + 600);
    EXPECT_LE(Ev(call).atMs - base, 310 + 650);
    EXPECT_EQ(Ev(call).calling, "099");
    // The others still ring undecided.
    EXPECT_EQ(a.AudioGetState(Ev(call).conn), AUDIO_STATE_CONNECTED);
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, Ev(call).conn, from), 0);
}
