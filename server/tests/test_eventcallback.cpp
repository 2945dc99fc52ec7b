// The event callback and the rule match in this process: rings answered directly
// through DialogEventCallback, calls of the simulated line, fax tones and jobs.
#include "e2efixture.h"
#include "helper_e2e.h"

#include "dialogapi_calls.h"
#include "dialogmodule.h"
#include "dialogtable.h"
#include "dialogthread.h"
#include "eventcallback.h"
#include "mwtp/mwtpjob.h"
#include "odbc.h"
#include "simaudio.h"
#include "timevalue.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// The flags an ordinary voice rule carries; cases below add DLGF_FAXCALL, DLGF_REDIRECT or
// DLGF_ODBC to it, or replace it with data, fax, name or request flags.
const uint32_t kVoiceRule = DLGF_ACTIVE | DLGF_INCOMING | DLGF_SPEECH;

// One offer as an adapter hands it over; serverWord survives repeated asks.
struct Offer {
    // The three numbers stay owned here as strings; ci only points into them, so an Offer must
    // outlive every callback that reads its ci.
    std::string calling = "111", called = "222", redirecting;
    // The called number is copied into this writable buffer because the callback may write back
    // into it: after a RING_DEFLECT answer the test expects it to hold the deflection target.
    // snprintf cuts a called number longer than the buffer.
    char calledBuf[AUDIO_CALLED_BUFFER] = {};
    // Zero-initialised once; Fill sets only the number pointers and Ring the offer time, so
    // anything else the callback stores in ci is still there when the same Offer rings again.
    AudioCallInfo ci = {};
    // Refreshes the pointers from the current strings; it must run after any string is changed,
    // which is why Ring calls it every time and the redirect test calls it by hand.
    void Fill()
    {
        snprintf(calledBuf, sizeof calledBuf, "%s", called.c_str());
        ci.calling = calling.c_str();
        ci.called = calledBuf;
        ci.redirecting = redirecting.c_str();
        ci.info = "";
        ci.faxId = "";
    }
    // Returns the callback's answer to the offer: -1 for no rule, a speech kind when a dialog was
    // prepared, or a RING_* code. An offerTime of 0 is the default; the delay test passes real
    // times.
    int32_t Ring(int32_t id, int kind, TimeValue offerTime = 0)
    {
        Fill();
        ci.offerTime = offerTime;
        // The offer travels as the callback's data pointer with its size as the length argument.
        return DialogEventCallback(id, AUDIOCB_RING, kind, (int32_t)sizeof ci, &ci);
    }
};

// Runs the dialog engine in this process, so the callback, the slot table and the records are
// reached directly.
struct EventCallback : E2eEngineTest {
    // The slot holding a connection, or -1.
    int SlotOf(int32_t id)
    {
        // DialogSlotFind also reports the connection entry; only the slot is wanted here.
        int entry = 0;
        return DialogSlotFind(id, &entry);
    }
};

TEST_F(EventCallback, RingAnswersByRule)
{
    std::string accept = Script("accept.txt", "request 0\n");
    std::string pass = Script("pass.txt", "request 3\n");
    std::string deny = Script("deny.txt", "request 1\n");
    std::string odd = Script("odd.txt", "request 9\n");
    struct Case {
        const char* what;
        std::vector<E2eRule> rules;
        int kind;
        const char* calling;
        const char* called;
        const char* redirecting;
        // The callback's expected return for this offer; the fax case expects 3 and the denied
        // case 34, and a redirect case is recognised by comparing it with RING_DEFLECT.
        int answer;
        const char* line;     // expected log line (part)
        const char* local;    // local number of the prepared dialog
        const char* resource; // which rule took it
    } cases[] = {
        {"no rule", {}, 1, "111", "222", "", -1,
         "speech connect from 111 to 222: no dialog rule / no resources", nullptr, nullptr},
        {"pattern with rewrite", {{.target = "22*=9*", .resource = accept}}, 1, "111", "2245", "", 1,
         "speech connect from 111 to 2245 (=> 945): accepted", "945", nullptr},
        {"pattern not matching", {{.target = "33*", .resource = accept}}, 1, "111", "2245", "", -1,
         "speech connect from 111 to 2245: no dialog rule / no resources", nullptr, nullptr},
        {"empty target takes all", {{.resource = accept}}, 1, "", "2245", "", 1,
         "speech connect from <unknown> to 2245: accepted", "2245", nullptr},
        {"voice taken as fax", {{.resource = accept, .flags = kVoiceRule | DLGF_FAXCALL}}, 1, "111",
         "222", "", 3, "fax connect from 111 to 222: accepted", "222", nullptr},
        {"data call on a voice rule", {{.resource = accept}}, 2, "111", "222", "", -1,
         "data connect from 111 to 222: no dialog rule / no resources", nullptr, nullptr},
        {"data rule", {{.resource = accept, .flags = DLGF_ACTIVE | DLGF_INCOMING | DLGF_DATA}}, 2,
         "111", "222", "", 2, "data connect from 111 to 222: accepted", "222", nullptr},
        {"passed to the next rule", {{.resource = pass}, {.resource = accept}}, 1, "111", "222", "",
         1, "speech connect from 111 to 222: accepted", "222", "accept.txt"},
        {"denied", {{.resource = deny}, {.resource = accept}}, 1, "111", "222", "", 34,
         "speech connect from 111 to 222: denied", nullptr, nullptr},
        {"ignored", {{.resource = odd}}, 1, "111", "222", "777", -1,
         "speech connect from 111 (via 777) to 222: ignored", nullptr, nullptr},
        {"inactive rule", {{.resource = accept, .flags = DLGF_INCOMING | DLGF_SPEECH}}, 1, "111",
         "222", "", -1, "speech connect from 111 to 222: no dialog rule / no resources", nullptr,
         nullptr},
        {"redirect", {{.source = "0815", .flags = kVoiceRule | DLGF_REDIRECT}}, 1, "111", "222", "",
         32, "speech connect from 111 redirect to 0815", nullptr, nullptr},
    };
    // Each ring uses a new id from 0x7001 upwards, so a slot left by an earlier case is never
    // found by SlotOf for a later one.
    int32_t id = 0x7000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case installs its own rule list; the empty list is the case with no rule at all.
        E2eEngineRules(k.rules);
        Offer o;
        o.calling = k.calling;
        o.called = k.called;
        o.redirecting = k.redirecting;
        // Counted before the ring so that the same text logged by an earlier case cannot pass;
        // each ring must add exactly one line.
        int before = LogLines(k.line);
        EXPECT_EQ(o.Ring(++id, k.kind), k.answer);
        EXPECT_EQ(LogLines(k.line), before + 1) << E2eEngineLog();
        int slot = SlotOf(id);
        if (k.local) {
            ASSERT_GE(slot, 0);
            DialogRecord* rec = DialogRecordAt(slot);
            EXPECT_STREQ(rec->localNumber, k.local);
            EXPECT_STREQ(rec->remoteNumber, k.calling);
            // The accepted call sits in entry 0 as the primary connection, with the answer as its
            // kind: the fax case answers 3 and the entry's speechType becomes 3.
            EXPECT_EQ(rec->connections[0].primary, 1u);
            EXPECT_EQ((int)rec->connections[0].speechType, k.answer);
            EXPECT_EQ(rec->incoming, 1u);
            // Only the pass case names a resource: its first plug-in answered "request 3", and the
            // dialog must carry the second rule's accept.txt.
            if (k.resource) {
                EXPECT_NE(std::string(rec->resource).find(k.resource), std::string::npos);
            }
        } else {
            EXPECT_LT(slot, 0);  // a refused call keeps no slot
        }
        if (k.answer == RING_DEFLECT)
            EXPECT_STREQ(o.calledBuf, "0815");
        // Lets what this case started settle before the next case installs its rules.
        E2eEngineQuiesce();
    }
}

// "no dialog rule / no resources" covers two different faults; the next line says which.
TEST_F(EventCallback, UnservedCallSaysWhetherARuleServedIt)
{
    // The plug-in answers "request 3", which passes the call on; with no further rule nothing
    // takes it.
    std::string pass = Script("pass.txt", "request 3\n");
    const char* noRule = "no active rule serves this number at this time";
    const char* noTaker = "a rule serves this call, but none of its dialogs could take it now";
    struct Case {
        const char* what;
        std::vector<E2eRule> rules;
        const char* called;
        const char* line;
    } cases[] = {
        {"no rule for the number", {{.target = "33*", .resource = pass}}, "2245", noRule},
        {"the rule's plug-in passes it on", {{.target = "22*", .resource = pass}}, "2245", noTaker},
    };
    int32_t id = 0x7400;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        E2eEngineRules(k.rules);
        Offer o;
        o.calling = "111";
        o.called = k.called;
        // Both counts are taken first: each ring must add the generic line and also the one
        // explanation that belongs to its case.
        int plain = LogLines("speech connect from 111 to 2245: no dialog rule / no resources");
        int said = LogLines(std::string("speech connect from 111 to 2245: ") + k.line);
        // Both faults answer -1 alike; only the second log line tells them apart.
        EXPECT_EQ(o.Ring(++id, 1), -1);
        EXPECT_EQ(LogLines("speech connect from 111 to 2245: no dialog rule / no resources"), plain + 1);
        EXPECT_EQ(LogLines(std::string("speech connect from 111 to 2245: ") + k.line), said + 1)
            << E2eEngineLog();
        E2eEngineQuiesce();
    }
}

TEST_F(EventCallback, RefusingNewDialogsAnswers36AndCountsTheOffer)
{
    E2eEngineRules({{.resource = Script("accept.txt", "request 0\n")}});
    // Each read of StatCallsOffered follows a DialogCounters call, here and below.
    DialogCounters();
    uint32_t offered = ServerGetValue(StatCallsOffered);
    DialogSetAccepting(0);
    Offer o;
    // While new dialogs are refused the offer is ignored and gets no slot, yet it still counts as
    // offered.
    EXPECT_EQ(o.Ring(0x7100, 1), RING_IGNORE);
    EXPECT_LT(SlotOf(0x7100), 0);
    DialogCounters();
    EXPECT_EQ(ServerGetValue(StatCallsOffered), offered + 1);
    // After accepting is switched back on the same kind of offer is taken, and the count rises by
    // two in all.
    DialogSetAccepting(1);
    EXPECT_EQ(o.Ring(0x7101, 1), SPEECH_VOICE);
    DialogCounters();
    EXPECT_EQ(ServerGetValue(StatCallsOffered), offered + 2);
}

TEST_F(EventCallback, DelayedRuleHoldsTheCallWithOneLogLine)
{
    E2eEngineRules({{.resource = Script("first.txt", "request 0\n"), .delay = 10},
                    {.resource = Script("second.txt", "request 0\n")}});
    Offer o;
    // All three asks carry the same offer time, so the call has not waited at all by the rule's
    // clock.
    TimeValue now = TimeNow();
    int before = LogLines(": delayed");
    for (int ask = 0; ask < 3; ++ask)
        EXPECT_EQ(o.Ring(0x7200, 1, now), RING_ASK_LATER);
    // Three asks, one ": delayed" line: repeated asks of a held call are not logged again.
    EXPECT_EQ(LogLines(": delayed"), before + 1);
    EXPECT_LT(SlotOf(0x7200), 0);  // the later rule was not tried meanwhile
    // An offer time 11 back is older than the rule's delay of 10, so the delayed first rule now
    // takes the call.
    EXPECT_EQ(o.Ring(0x7200, 1, now - 11), SPEECH_VOICE);
    int slot = SlotOf(0x7200);
    ASSERT_GE(slot, 0);
    // first.txt, not second.txt, holds the dialog: the hold did not hand the call to the later
    // rule.
    EXPECT_NE(std::string(DialogRecordAt(slot)->resource).find("first.txt"), std::string::npos);
}

TEST_F(EventCallback, CallBackStartsTheDialogAtTheCallersHangup)
{
    E2eEngineRules({{.resource = Script("cb.txt", "request 2\n")}});
    Offer o;
    // The callback answer prepares a slot that is not incoming and not started: callbackPending
    // marks it as waiting for the hang-up.
    EXPECT_EQ(o.Ring(0x7300, 1), RING_CALLBACK);
    EXPECT_EQ(LogLines("speech connect from 111 to 222: callback, wait for hangup"), 1);
    int slot = SlotOf(0x7300);
    ASSERT_GE(slot, 0);
    DialogRecord* rec = DialogRecordAt(slot);
    EXPECT_EQ(rec->callbackPending, 1u);
    EXPECT_EQ(rec->incoming, 0u);
    EXPECT_EQ(rec->started, 0u);
    // The rejected caller hangs up: the plug-in now runs without a live connection.
    EXPECT_EQ(DialogEventCallback(0x7300, AUDIOCB_HANGUP, 0, 0x3490, nullptr), 0);
    // The plug-in reports no connection (conn=-1), entry 0, kind 0 and not incoming, since the
    // caller is already gone.
    EXPECT_TRUE(WaitLog("conn=-1 entry=0 kind=0 incoming=0", 3000)) << E2eEngineLog();
    EXPECT_TRUE(WaitLog("dialog " E2E_PLUGIN_NAME " finished", 3000));
    // A state of 0 is how these tests see a slot that has been freed.
    EXPECT_TRUE(E2eWait([&] { return DialogRecordAt(slot)->state == 0; }, 3000));
}

TEST_F(EventCallback, EventsOfUnknownConnectionsAnswerMinusOne)
{
    // Every event code from AUDIOCB_FIRST to AUDIOCB_LAST except the ring, which would prepare a
    // dialog, must answer -1 for an id no slot holds.
    for (int code = AUDIOCB_FIRST; code <= AUDIOCB_LAST; ++code) {
        if (code == AUDIOCB_RING)
            continue;
        SCOPED_TRACE(code);
        EXPECT_EQ(DialogEventCallback(0x7400, code, 0, 0, nullptr), -1);
    }
}

TEST_F(EventCallback, CallOfTheSimulatedLineRunsThePluginUntilHangup)
{
    E2eEngineRules({{.target = "22*", .resource = Script("keys.txt", "keys 3 5000\nwaitabort\n")}});
    int conn = -1;
    // The simulated line hands back the new connection's id through conn.
    E2eSimCommand("call 5551 2299", &conn);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(WaitLog("testdlg: start " E2E_PLUGIN_NAME " local=2299 remote=5551", 5000))
        << E2eEngineLog();
    EXPECT_TRUE(WaitLog("dialog " E2E_PLUGIN_NAME " started", 1000));
    int slot = SlotOf(conn);
    ASSERT_GE(slot, 0);
    EXPECT_NE(DialogRecordAt(slot)->connections[0].state & AUDIO_STATE_CONNECTED, 0u);
    // The keys arrive in two batches, "12" then "3"; the script's "keys 3" gathers across both and
    // logs '123'.
    E2eSimCommand("dtmf " + std::to_string(conn) + " 12");
    E2eSimCommand("dtmf " + std::to_string(conn) + " 3");
    EXPECT_TRUE(WaitLog("testdlg: keys '123'", 5000)) << E2eEngineLog();
    E2eSimCommand("hangup " + std::to_string(conn));
    EXPECT_TRUE(WaitLog("testdlg: aborted", 5000));
    EXPECT_TRUE(E2eWait([&] { return DialogRecordAt(slot)->state == 0; }, 5000));
    // The hang-up from the line is stored as the entry's end reason, SIMAUDIO_REASON_NORMAL here.
    EXPECT_EQ(DialogRecordAt(slot)->connections[0].endReason, (uint32_t)SIMAUDIO_REASON_NORMAL);
}

TEST_F(EventCallback, FaxToneMovesTheCallToAFaxDialog)
{
    E2eEngineRules({{.resource = Script("voice.txt", "waitabort\n")},
                    {.resource = Script("fax.txt", "sleep 100\n"),
                     .flags = DLGF_ACTIVE | DLGF_INCOMING | DLGF_FAXCALL}});
    int conn = -1;
    E2eSimCommand("call 5552 300", &conn);
    ASSERT_GE(conn, 0);
    // A voice call meets the voice rule first.
    ASSERT_TRUE(WaitLog("kind=1 incoming=1", 5000)) << E2eEngineLog();
    int old = SlotOf(conn);
    ASSERT_GE(old, 0);
    // After the key X the engine logs a detected fax tone and starts a kind 3 dialog.
    E2eSimCommand("dtmf " + std::to_string(conn) + " X");
    EXPECT_TRUE(WaitLog("dialog " E2E_PLUGIN_NAME ": fax tone detected", 3000));
    EXPECT_TRUE(WaitLog("kind=3 incoming=1", 3000)) << E2eEngineLog();
    EXPECT_TRUE(WaitLog("testdlg: aborted", 3000));
    // The old voice dialog no longer holds the connection: its entry's handle is -1.
    EXPECT_EQ(DialogRecordAt(old)->connections[0].handle, -1);
}

TEST_F(EventCallback, InjectedJobsReachThePlugin)
{
    std::string job = Script("job.txt", "jobstatus 200\n");
    E2eEngineRules({{.resource = job, .flags = DLGF_ACTIVE | DLGF_INCOMING | DLGF_BYNAME},
                    {.resource = job, .flags = DLGF_ACTIVE | DLGF_REQUEST}});
    // MWTP job, kind 4: entry 3, the job record sanitised.
    Offer o;
    o.calling = "client";
    o.called = E2E_PLUGIN_FILE;
    // The called number is the plug-in's file name, matched by the rule with DLGF_BYNAME; the
    // answer repeats the job kind.
    EXPECT_EQ(o.Ring(0x10000, SPEECH_NETJOB), SPEECH_NETJOB);
    int slot = SlotOf(0x10000);
    ASSERT_GE(slot, 0);
    DialogRecord* rec = DialogRecordAt(slot);
    // A job connection takes entry 3 and leaves entry 0, the line's entry, empty.
    EXPECT_EQ(rec->connections[3].handle, 0x10000);
    EXPECT_EQ(rec->connections[0].handle, -1);
    MwtpJob j = {};
    strcpy(j.to, "0301234");
    strcpy(j.toName, "O'Neil");
    strcpy(j.clip, "it's");
    // The record keeps a pointer to this very struct (rec->job is &j), so j must stay alive until
    // the dialog ends; the apostrophe in toName becomes a backtick while clip keeps its own.
    EXPECT_EQ(DialogEventCallback(0x10000, AUDIOCB_MWTP_DATA, 0, sizeof j, &j), 0);
    EXPECT_EQ(rec->job, &j);
    EXPECT_STREQ(j.toName, "O`Neil");
    EXPECT_STREQ(j.clip, "it's");
    EXPECT_EQ(rec->flags & DLGF_SYSTEM, 0u);
    // AUDIOCB_CALL starts the prepared job dialog, which logs entry 3 and kind 4.
    EXPECT_EQ(DialogEventCallback(0x10000, AUDIOCB_CALL, SPEECH_NETJOB, 0, nullptr), 0);
    EXPECT_TRUE(WaitLog("conn=65536 entry=3 kind=4 incoming=1", 3000)) << E2eEngineLog();
    EXPECT_TRUE(WaitLog("testdlg: job to=0301234 from= user= options=0x0", 3000));
    // The plug-in writes the status from its own thread, so it is read through an atomic
    // reference.
    EXPECT_TRUE(E2eWait([&] { return std::atomic_ref<int32_t>(j.status).load() == 200; }, 3000));
    EXPECT_TRUE(E2eWait([&] { return rec->state == 0; }, 3000));

    // Quiet SMTP job, kind 5: the request rule, entry 0, a system dialog.
    Offer q;
    q.calling = "mailer";
    q.called = E2E_PLUGIN_FILE;
    DialogCounters();
    uint32_t offered = ServerGetValue(StatCallsOffered);
    // A quiet job offered as SPEECH_NETQUIET is answered as SPEECH_NETJOB and lands in entry 0.
    EXPECT_EQ(q.Ring(0x30000, SPEECH_NETQUIET), SPEECH_NETJOB);
    DialogCounters();
    EXPECT_EQ(ServerGetValue(StatCallsOffered), offered + 1);  // answers 1 to 5 count
    slot = SlotOf(0x30000);
    ASSERT_GE(slot, 0);
    rec = DialogRecordAt(slot);
    EXPECT_EQ(rec->connections[0].speechType, (uint32_t)SPEECH_NETJOB);
    EXPECT_STREQ(rec->localNumber, E2E_PLUGIN_FILE);
    MwtpJob k = {};
    // The quiet option in the job record turns the dialog into a system dialog.
    k.options = MWTP_OPT_QUIET;
    EXPECT_EQ(DialogEventCallback(0x30000, AUDIOCB_MWTP_DATA, 0, sizeof k, &k), 0);
    EXPECT_NE(rec->flags & DLGF_SYSTEM, 0u);

    // An adapter connection never takes a job record.
    Offer v;
    // New rules for an ordinary voice call, whose connection is an adapter's, not a job's.
    E2eEngineRules({{.resource = Script("accept.txt", "request 0\n")}});
    EXPECT_EQ(v.Ring(0x7500, SPEECH_VOICE), SPEECH_VOICE);
    MwtpJob l = {};
    EXPECT_EQ(DialogEventCallback(0x7500, AUDIOCB_MWTP_DATA, 0, sizeof l, &l), 0);
    EXPECT_EQ(DialogRecordAt(SlotOf(0x7500))->job, nullptr);
}

TEST_F(EventCallback, RecordUpdatesOfPlainEvents)
{
    E2eEngineRules({{.resource = Script("accept.txt", "request 0\n")}});
    Offer o;
    ASSERT_EQ(o.Ring(0x7600, 1), SPEECH_VOICE);
    DialogRecord* rec = DialogRecordAt(SlotOf(0x7600));
    ASSERT_NE(rec, nullptr);

    // The length argument of the level event becomes the queued prompt bytes; the end event resets
    // them to 0.
    EXPECT_EQ(DialogEventCallback(0x7600, AUDIOCB_SENDFILE_LEVEL, 0, 4000, nullptr), 0);
    EXPECT_EQ(rec->PromptBytesQueued, 4000);
    EXPECT_EQ(DialogEventCallback(0x7600, AUDIOCB_SENDFILE_END, 0, 0, nullptr), 0);
    EXPECT_EQ(rec->PromptBytesQueued, 0);

    // Received voice goes to the recording as 16-bit samples and feeds the silence count.
    std::string path = E2eEngineDir() + "/rec.raw";
    // The test opens the recording itself; the data event only writes to an open recordFile.
    rec->recordFile = fopen(path.c_str(), "wb");
    ASSERT_NE(rec->recordFile, nullptr);
    rec->SilenceMs = 0;
    int16_t quiet[160] = {};
    // 160 silent samples write 320 bytes and add 20 ms of silence: 160 samples make 20 ms, 8 per
    // millisecond.
    EXPECT_EQ(DialogEventCallback(0x7600, AUDIOCB_DATA, 0x0108, 160, quiet), 0);
    // stdio buffers the write; without the flush file_size could read 0.
    fflush(rec->recordFile);
    EXPECT_EQ(std::filesystem::file_size(path), 320u);
    EXPECT_EQ(rec->SilenceMs, 20);

    // A redirect is taken once; one too long for the record is refused.
    Offer r;
    r.redirecting = "4711";
    r.Fill();
    int before = LogLines("redirect from 4711");
    // The same redirect twice gives one log line: a repeat of the stored number is not taken
    // again.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(DialogEventCallback(0x7600, AUDIOCB_REDIRECT, 1, sizeof r.ci, &r.ci), 0);
    EXPECT_EQ(LogLines("redirect from 4711"), before + 1);
    EXPECT_STREQ(rec->redirectingNumber, "4711");
    // 130 digits do not fit the record's field: the redirect is refused with an error line and
    // 4711 is kept.
    std::string longer(130, '9');
    r.ci.redirecting = longer.c_str();
    EXPECT_EQ(DialogEventCallback(0x7600, AUDIOCB_REDIRECT, 1, sizeof r.ci, &r.ci), 0);
    EXPECT_GE(LogLines("error: redirect information too long"), 1);
    EXPECT_STREQ(rec->redirectingNumber, "4711");

    EXPECT_EQ(DialogEventCallback(0x7600, AUDIOCB_DISPLAYMSG, 0, 0, (void*)"Gebühr 3"), 0);
    EXPECT_GE(LogLines("dialog " E2E_PLUGIN_NAME ": Gebühr 3"), 1);

    // The key ring keeps 127 keys; further ones are dropped.
    std::string keys(31, '5');
    // Five batches of 31 keys offer 155; the count below is taken modulo DIALOG_DTMF_RING so it
    // holds even after the write index has wrapped.
    for (int i = 0; i < 5; ++i)
        DialogEventCallback(0x7600, AUDIOCB_DTMF, 0, (int32_t)keys.size(), (void*)keys.c_str());
    EXPECT_EQ((rec->dtmfWrite + DIALOG_DTMF_RING - rec->dtmfRead) % DIALOG_DTMF_RING, 127u);

    // The far end hangs up before a thread ran: the slot is released at once.
    EXPECT_EQ(DialogEventCallback(0x7600, AUDIOCB_HANGUP, 0, 0x3490, nullptr), 0);
    EXPECT_EQ(rec->state, 0u);
}

// Audio keeps arriving while the dialog ends: the release must never close the
// recording under a write of the callback.
TEST_F(EventCallback, DataDuringReleaseNeverTouchesAClosedRecording)
{
    E2eEngineRules({{.resource = Script("accept.txt", "request 0\n")}});
    std::string path = E2eEngineDir() + "/race.raw";
    int16_t block[160] = {};
    // Two hundred rounds make it likely that some release overlaps a write of the feeder.
    for (int round = 0; round < 200; ++round) {
        Offer o;
        int32_t id = 0x7700 + round;
        ASSERT_EQ(o.Ring(id, 1), SPEECH_VOICE);
        DialogRecord* rec = DialogRecordAt(SlotOf(id));
        rec->recordFile = fopen(path.c_str(), "wb");
        std::atomic<int> go{1};
        // Feeds blocks without pause until the release has returned.
        std::thread feeder([&] {
            while (go.load())
                DialogEventCallback(id, AUDIOCB_DATA, 0x0108, 160, block);
        });
        DialogSlotRelease(rec);
        go = 0;
        feeder.join();
        // The release itself closed the recording and cleared the pointer, even with the feeder
        // still writing.
        EXPECT_EQ(rec->recordFile, nullptr);
    }
}

// A refused outgoing leg whose end the adapter reports from its own thread before
// AudioConnect has returned: the event must still reach the dialog, or the entry
// keeps a handle the adapter hands to the next call.
namespace refusedleg {
// The handle the next Connect call returns; each round sets a new one.
std::atomic<int32_t> g_next{0};
// Started by each Connect call and joined by the test after ConnectFreeSlot returns.
std::thread g_reporter;
// Installed as Audio.AudioConnect for the test: it reports the hang-up of the handle it is about
// to return, with reason 0x34A3, from another thread.
int32_t Connect(const char*, const char*, int32_t, int32_t, int32_t, const char*)
{
    int32_t h = g_next.load();
    // Shared so the reporter thread holds its own reference to the promise when Connect has
    // already returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> reported = done->get_future();
    g_reporter = std::thread([h, done] {
        DialogEventCallback(h, AUDIOCB_HANGUP, 0, 0x34A3, nullptr);
        done->set_value();
    });
    // Give the event every chance to come first, as a busy network does.
    reported.wait_for(std::chrono::milliseconds(50));
    return h;
}
int32_t State(int32_t)
{
    return AUDIO_STATE_SETUP;
}
}  // namespace refusedleg

TEST_F(EventCallback, RefusedLegReportedBeforeAudioConnectReturnsIsCleared)
{
    E2eEngineRules({{.resource = Script("accept.txt", "request 0\n")}});
    Offer o;
    ASSERT_EQ(o.Ring(0x7900, 1), SPEECH_VOICE);
    DialogRecord* rec = DialogRecordAt(SlotOf(0x7900));
    ASSERT_NE(rec, nullptr);
    // The adapter table is saved and restored after the rounds so that the release and later tests
    // use the real functions.
    AudioAdapterApi saved = Audio;
    Audio.AudioConnect = refusedleg::Connect;
    Audio.AudioGetState = refusedleg::State;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        refusedleg::g_next = 0x7A00 + round;
        // The leg takes entry 1, the next after the incoming call's entry 0.
        int entry = ConnectFreeSlot(rec, nullptr, "200", 0, SPEECH_VOICE, nullptr);
        refusedleg::g_reporter.join();
        ASSERT_EQ(entry, 1);
        // The hang-up that came before Connect returned has reached the entry: handle cleared and
        // reason stored.
        EXPECT_EQ(rec->connections[1].handle, -1);
        EXPECT_EQ(rec->connections[1].endReason, 0x34A3u);
        // Clearing again keeps entry 1 free for the next round even when the checks above failed.
        rec->connections[1].handle = -1;
    }
    Audio = saved;
    DialogSlotRelease(rec);
}

// A rule whose own data source is the one of the default connection shares that
// connection; the reference each dialog took must go back when the dialog ends.
TEST_F(EventCallback, RuleSharingTheDefaultConnectionGivesItsReferenceBack)
{
    // The folder the engine's set-up named in ODBCSYSINI and ODBCINI.
    std::string odbc = E2eEngineDir() + "/odbc";
    // The driver file names the SQLite ODBC driver, and odbc.ini defines the data source orvashare
    // on share.db in the same folder.
    E2eWriteFile(odbc + "/odbcinst.ini", "[SQLite3]\nDriver=libsqlite3odbc.so\n");
    E2eWriteFile(odbc + "/odbc.ini",
                 "[orvashare]\nDriver=SQLite3\nDatabase=" + odbc + "/share.db\n");
    ASSERT_EQ(OdbcInit(), 1);
    int def = OdbcConnect("orvashare", "", "");
    ASSERT_GE(def, 0);
    // The default connection is swapped for the one opened here and restored once the dialogs have
    // ended.
    auto* parts = const_cast<DialogModuleParts*>(DialogModuleGetParts());
    int had = parts->odbcDefault;
    parts->odbcDefault = def;
    // The rule's own data source is the default connection's, so each dialog shares def.
    E2eEngineRules({{.resource = Script("accept.txt", "request 0\n"),
                     .flags = kVoiceRule | DLGF_ODBC,
                     .dsn = "orvashare"}});
    for (int i = 0; i < 3; ++i) {
        Offer o;
        int32_t id = 0x7B00 + i;
        ASSERT_EQ(o.Ring(id, 1), SPEECH_VOICE) << E2eEngineLog();
        DialogRecord* rec = DialogRecordAt(SlotOf(id));
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->odbc, def);
        // Each hang-up ends the dialog before a thread runs, freeing the slot and with it the
        // dialog's reference to def.
        DialogEventCallback(id, AUDIOCB_HANGUP, 0, 0x3490, nullptr);
        EXPECT_EQ(rec->state, 0u);
    }
    parts->odbcDefault = had;
    // After three dialogs the server's reference still keeps def open: a query succeeds with 1.
    EXPECT_EQ(OdbcExec(def, "select 1", nullptr, 0), 1);
    // The server's own reference was the last one: the connection closes with it.
    OdbcRelease(def);
    // After the last release the same query fails with 0.
    EXPECT_EQ(OdbcExec(def, "select 1", nullptr, 0), 0);
}

TEST_F(EventCallback, AllSlotsTakenAsksAgain)
{
    E2eEngineRules({{.resource = Script("accept.txt", "request 0\n")}});
    // Every slot is filled with an accepted call, and none of them is released.
    for (int i = 0; i < DIALOG_SLOTS; ++i) {
        Offer o;
        ASSERT_EQ(o.Ring(0x8000 + i, 1), SPEECH_VOICE) << i;
    }
    int before = LogLines("dialog error: no free dialog resources");
    Offer o;
    // With no slot left the offer is asked again later rather than refused, and only the resource
    // error is logged.
    EXPECT_EQ(o.Ring(0x8000 + DIALOG_SLOTS, 1), RING_ASK_LATER);
    EXPECT_EQ(LogLines("dialog error: no free dialog resources"), before + 1);
    // The rule line never appears: a full table is not reported as a missing rule.
    EXPECT_EQ(LogLines("no dialog rule / no resources"), 0);
}

}  // namespace
