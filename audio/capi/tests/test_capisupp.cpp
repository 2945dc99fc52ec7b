// Supplementary services through isdnvoice.oba against the CAPI simulator: hold and
// retrieve, channel reservation, the transfer methods, conference, and the
// manufacturer extension's fax information.
#include <filesystem>

#include "callfixture.h"

namespace {

using CapiSupp = CallTest;

// The network must hold the call before a retrieve is accepted. A hold refused by the network
// comes back in the event while the call stays connected, and an unknown request code is rejected
// outright.
TEST_F(CapiSupp, HoldAndRetrieve)
{
    Start();
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    // A connected call that is not held has nothing to retrieve, so the request is refused at once
    // and no event is sent.
    EXPECT_EQ(a.AudioServiceRequest(conn, AUDIO_SERVICE_RETRIEVE), AUDIO_ERR_STATE);
    // Count() marks where the event list ends now, and Wait(..., from) searches only after that
    // mark. Without the mark, an older event of the same code and connection could satisfy the
    // wait.
    size_t from = Count();
    ASSERT_EQ(a.AudioServiceRequest(conn, AUDIO_SERVICE_HOLD), 0);
    int hold = Wait(AUDIOCB_HOLD, conn, from);
    ASSERT_GE(hold, 0);
    EXPECT_EQ(Ev(hold).v2, 0);
    EXPECT_EQ(Ev(hold).state, AUDIO_STATE_HELD);
    // The simulator's own view of the call changes asynchronously, so it is polled for up to kWait
    // rather than checked once.
    ASSERT_TRUE(WaitUntil([&] { return CallInfo(sim).find("p=P-HELD n=N-0") != std::string::npos; }, kWait));
    EXPECT_EQ(a.AudioGetState(conn), AUDIO_STATE_HELD); // the network's B3 clearing leaves it held
    // A second hold on a held call is a state error, mirroring the retrieve check above.
    EXPECT_EQ(a.AudioServiceRequest(conn, AUDIO_SERVICE_HOLD), AUDIO_ERR_STATE);
    from = Count();
    ASSERT_EQ(a.AudioServiceRequest(conn, AUDIO_SERVICE_RETRIEVE), 0);
    int retrieve = Wait(AUDIOCB_RETRIEVE, conn, from);
    // Both waits start at the same mark, so the index comparison below can prove that
    // AUDIOCB_RETRIEVE was delivered before the AUDIOCB_CALL that follows it.
    int call = Wait(AUDIOCB_CALL, conn, from);
    ASSERT_GE(retrieve, 0);
    ASSERT_GE(call, 0);
    EXPECT_LT(retrieve, call);
    EXPECT_EQ(Ev(retrieve).v2, 0);
    EXPECT_EQ(a.AudioGetState(conn), AUDIO_STATE_CONNECTED);

    // The network refuses a hold: reported with its value, the call stays as it was.
    ASSERT_TRUE(SimOk("fault hold 0x3603"));
    from = Count();
    // The request itself still succeeds. The refusal arrives only in the AUDIOCB_HOLD event, whose
    // second value carries the simulator's fault value unchanged.
    ASSERT_EQ(a.AudioServiceRequest(conn, AUDIO_SERVICE_HOLD), 0);
    int refused = Wait(AUDIOCB_HOLD, conn, from);
    ASSERT_GE(refused, 0);
    EXPECT_EQ(Ev(refused).v2, 0x3603);
    EXPECT_EQ(a.AudioGetState(conn), AUDIO_STATE_CONNECTED);
    // 5 lies above AUDIO_SERVICE_RELEASE (4), so it is out of range for AUDIO_SERVICE_*.
    EXPECT_EQ(a.AudioServiceRequest(conn, 5), AUDIO_ERR_PARAM);
    // The far end clears here, so the hangup is waited for without a mark.
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    ExpectCleanProtocol();
}

// A reserved channel is counted against new outgoing calls, and the reservation can be given back.
// With every channel busy, reserving fails until a call ends.
TEST_F(CapiSupp, ReservationOfTheSecondChannel)
{
    Start("controllers 1 2");
    // Outgoing calls to any number are answered by the simulator after a delay, so that
    // OutgoingConnected can complete.
    ASSERT_TRUE(SimOk("outgoing * answer delay=20"));
    int sim = 0;
    int conn = IncomingConnected(&sim);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(a.AudioServiceRequest(conn, AUDIO_SERVICE_RESERVE), 0);
    // A reservation repeated while one is already held returns 1 instead of 0.
    EXPECT_EQ(a.AudioServiceRequest(conn, AUDIO_SERVICE_RESERVE), 1);
    // The reserved channel is not offered to another outgoing call.
    EXPECT_EQ(a.AudioConnect("777", nullptr, 0, -1, SPEECH_VOICE, nullptr), AUDIO_ERR_RESOURCE);
    EXPECT_EQ(a.AudioServiceRequest(conn, AUDIO_SERVICE_RELEASE), 0);
    EXPECT_EQ(a.AudioServiceRequest(conn, AUDIO_SERVICE_RELEASE), 0); // also without one
    int other = OutgoingConnected("777");
    ASSERT_GE(other, 0);
    // The outgoing call now uses the channel that was released, so none is left to reserve.
    EXPECT_EQ(a.AudioServiceRequest(conn, AUDIO_SERVICE_RESERVE), AUDIO_ERR_RESOURCE);
    size_t from = Count();
    ASSERT_EQ(a.AudioHangup(other), 0);
    ASSERT_GE(Wait(AUDIOCB_HANGUP, other, from), 0);
    // The channel becomes free only after the adapter finishes clearing the call, so the
    // reservation is retried until it succeeds.
    EXPECT_TRUE(WaitUntil([&] { return a.AudioServiceRequest(conn, AUDIO_SERVICE_RESERVE) == 0; }, kWait));
    ASSERT_TRUE(SimOk("hangup " + std::to_string(sim)));
    EXPECT_GE(Wait(AUDIOCB_HANGUP, conn), 0);
    ExpectCleanProtocol();
}

// A held incoming call and an active outgoing one on the same line.
struct TwoCalls {
    // heldSim and activeSim are simulator call numbers for Sim and CallInfo; held and active are
    // the adapter's connection ids.
    int heldSim, held, active, activeSim;
};

TEST_F(CapiSupp, TransferMethods)
{
    Start("controllers 1 2");
    ASSERT_TRUE(SimOk("outgoing * answer delay=20"));
    // ASSERT_* inside the lambda returns only from the lambda, which is why the caller checks
    // HasFatalFailure() before using t.
    auto setUp = [&](TwoCalls* t) {
        t->held = IncomingConnected(&t->heldSim);
        ASSERT_GE(t->held, 0);
        size_t from = Count();
        ASSERT_EQ(a.AudioServiceRequest(t->held, AUDIO_SERVICE_HOLD), 0);
        ASSERT_GE(Wait(AUDIOCB_HOLD, t->held, from), 0);
        t->active = OutgoingConnected("777");
        ASSERT_GE(t->active, 0);
        // LastSimCall() supplies the simulator number of the outgoing call just connected.
        t->activeSim = LastSimCall();
    };
    // log is text expected in the server log for the method; joined is the token CallInfo shows
    // once the network has connected the two parties.
    struct Case {
        int method;
        const char* log;
        const char* joined;
    } cases[] = {
        {AUDIO_TRANSFER_EXPLICIT, "Use explicit ECT", "joined=ect:"},
        {AUDIO_TRANSFER_DEFAULT, "Use implicit ECT", "joined=ect:"}, // ect_type 0: implicit
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method);
        TwoCalls t;
        setUp(&t);
        if (HasFatalFailure()) return;
        // The first argument must be the held call; with the connected call first, the transfer is
        // refused with a state error.
        EXPECT_EQ(a.AudioCallTransfer(t.active, t.held, k.method), AUDIO_ERR_STATE); // arguments the wrong way
        size_t from = Count();
        ASSERT_EQ(a.AudioCallTransfer(t.held, t.active, k.method), 0);
        // The transfer result is reported on connection -1 rather than on either call.
        int ect = Wait(AUDIOCB_ECT, -1, from);
        ASSERT_GE(ect, 0);
        EXPECT_EQ(Ev(ect).v2, 0);
        // The network joined them and clears both ends from the server's view.
        EXPECT_GE(Wait(AUDIOCB_HANGUP, t.held, from), 0);
        EXPECT_GE(Wait(AUDIOCB_HANGUP, t.active, from), 0);
        EXPECT_NE(CallInfo(t.heldSim).find(k.joined), std::string::npos) << CallInfo(t.heldSim);
        EXPECT_NE(Log().find(k.log), std::string::npos);
    }
    // The implicit request names the held call twice.
    std::string trace = Sim("trace");
    // The trace holds the requests of both loop cases, so the match may come from either run.
    EXPECT_NE(trace.find("Selector=0x3 Parameter=[06 00 04"), std::string::npos);

    // Line interconnect needs no held call.
    int simA = 0;
    int callA = IncomingConnected(&simA);
    ASSERT_GE(callA, 0);
    int callB = OutgoingConnected("778");
    ASSERT_GE(callB, 0);
    // Both calls are simply connected here; neither has been put on hold.
    ASSERT_EQ(a.AudioCallTransfer(callA, callB, AUDIO_TRANSFER_LINE), 0);
    EXPECT_TRUE(WaitUntil([&] { return CallInfo(simA).find("joined=li:") != std::string::npos; }, kWait));
    EXPECT_TRUE(WaitUntil([&] { return Log().find(" Participant ") != std::string::npos; }, kWait));
    // 6 lies above AUDIO_TRANSFER_LAST (5).
    EXPECT_EQ(a.AudioCallTransfer(callA, callB, 6), AUDIO_ERR_PARAM);
    size_t from = Count();
    ASSERT_EQ(a.AudioHangup(callA), 0);
    ASSERT_EQ(a.AudioHangup(callB), 0);
    EXPECT_GE(Wait(AUDIOCB_HANGUP, callA, from), 0);
    EXPECT_GE(Wait(AUDIOCB_HANGUP, callB, from), 0);
    ExpectCleanProtocol();
}

// Unlike AudioCallTransfer, AudioConference accepts its two calls in either order. It logs a
// warning and swaps them; begin 1 starts the conference and 0 ends it.
TEST_F(CapiSupp, ConferenceBeginsAndEnds)
{
    Start("controllers 1 2");
    ASSERT_TRUE(SimOk("outgoing * answer delay=20"));
    TwoCalls t;
    t.held = IncomingConnected(&t.heldSim);
    ASSERT_GE(t.held, 0);
    size_t from = Count();
    ASSERT_EQ(a.AudioServiceRequest(t.held, AUDIO_SERVICE_HOLD), 0);
    ASSERT_GE(Wait(AUDIOCB_HOLD, t.held, from), 0);
    t.active = OutgoingConnected("777");
    ASSERT_GE(t.active, 0);
    // Arguments the other way about are taken and swapped.
    from = Count();
    ASSERT_EQ(a.AudioConference(t.active, t.held, 1), 0);
    int begin = Wait(AUDIOCB_3PTY_BEGIN, -1, from);
    ASSERT_GE(begin, 0);
    EXPECT_EQ(Ev(begin).v2, 0);
    EXPECT_NE(Log().find("warning: AudioConference(): swapped arguments"), std::string::npos);
    EXPECT_NE(CallInfo(t.heldSim).find("joined=3pty:"), std::string::npos) << CallInfo(t.heldSim);
    from = Count();
    ASSERT_EQ(a.AudioConference(t.held, t.active, 0), 0);
    int end = Wait(AUDIOCB_3PTY_END, -1, from);
    ASSERT_GE(end, 0);
    EXPECT_EQ(Ev(end).v2, 0);
    // 9 names no open connection, so the handle is rejected as a parameter error.
    EXPECT_EQ(a.AudioConference(t.held, 9, 1), AUDIO_ERR_PARAM);
    from = Count();
    ASSERT_EQ(a.AudioHangup(t.active), 0);
    ASSERT_EQ(a.AudioHangup(t.held), 0);
    EXPECT_GE(Wait(AUDIOCB_HANGUP, t.active, from), 0);
    EXPECT_GE(Wait(AUDIOCB_HANGUP, t.held, from), 0);
    ExpectCleanProtocol();
}

// The simulator's controller 1 is restricted to a services mask. An explicit transfer is still
// accepted by the adapter, but its event carries the network's failure value, which is also logged
// in hex without a prefix.
TEST_F(CapiSupp, ServicesTheNetworkDoesNotGrantAreReportedAsFailures)
{
    Start("controllers 1 2");
    ASSERT_TRUE(SimOk("controller 1 services=0x01"));
    ASSERT_TRUE(SimOk("outgoing * answer delay=20"));
    TwoCalls t;
    t.held = IncomingConnected(&t.heldSim);
    ASSERT_GE(t.held, 0);
    size_t from = Count();
    ASSERT_EQ(a.AudioServiceRequest(t.held, AUDIO_SERVICE_HOLD), 0);
    ASSERT_GE(Wait(AUDIOCB_HOLD, t.held, from), 0);
    t.active = OutgoingConnected("777");
    ASSERT_GE(t.active, 0);
    from = Count();
    ASSERT_EQ(a.AudioCallTransfer(t.held, t.active, AUDIO_TRANSFER_EXPLICIT), 0);
    int ect = Wait(AUDIOCB_ECT, -1, from);
    ASSERT_GE(ect, 0);
    EXPECT_EQ(Ev(ect).v2, 0x3600);
    EXPECT_NE(Log().find("send callback AUDIOCB_ECT (failed 3600)"), std::string::npos);
    from = Count();
    ASSERT_EQ(a.AudioHangup(t.active), 0);
    ASSERT_EQ(a.AudioHangup(t.held), 0);
    EXPECT_GE(Wait(AUDIOCB_HANGUP, t.active, from), 0);
    EXPECT_GE(Wait(AUDIOCB_HANGUP, t.held, from), 0);
    ExpectCleanProtocol();
}

TEST_F(CapiSupp, ExtendedFaxInformationOfTheKnownMaker)
{
    // The simulator reports a different manufacturer name so that the adapter uses the
    // manufacturer extension. Restore's destructor puts the name back even when an assertion
    // leaves the test early.
    ASSERT_TRUE(SimOk("manufacturer TE-SYSTEMS GmbH"));
    struct Restore {
        ~Restore() { Sim("manufacturer orvabox CAPI simulator"); }
    } restore;
    Start("controllers 1 2");
    EXPECT_TRUE(WaitUntil([&] { return Log().find(" Listen Extended Fax Information (info 0000)") != std::string::npos; },
                          kWait));
    int sim = 0;
    // This cip value makes the offer arrive as a fax call, which the next line checks through v1.
    int conn = IncomingConnected(&sim, "cip=17");
    ASSERT_GE(conn, 0);
    EXPECT_EQ(Ev(Wait(AUDIOCB_CALL, conn)).v1, SPEECH_FAX);
    // The bytes are written to the test directory as a one-page SFF file, which the simulator then
    // sends on the call.
    std::vector<uint8_t> sff = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 1, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                254, 16, 1, 0, 0, 0, 0x40, 0x06, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 221, 254, 0};
    std::string path = s.dir + "one.sff";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(sff.data(), 1, sff.size(), f);
    fclose(f);
    ASSERT_TRUE(SimOk("fax " + std::to_string(sim) + " " + path));
    int h = Wait(AUDIOCB_HANGUP, conn);
    ASSERT_GE(h, 0);
    // The fax result travels with the hangup event of the fax call.
    EXPECT_EQ(Ev(h).fax.pages, 1);
    EXPECT_TRUE(WaitUntil([&] { return Log().find("  Lines transmitted: 1100") != std::string::npos; }, kWait));
    ExpectCleanProtocol();
}

} // namespace
