// Shared fixture of the call, data and supplementary-service tests: a fresh copy of
// isdnvoice.oba on the CAPI simulator, a callback that records every event as the
// server would see it (and answers offers), and helpers to bring calls up.
#pragma once
#include "helper_capi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct CallEvent {
    int32_t conn, code, v1, v2, state;
    double atMs; // since the fixture started
    std::string calling, called, redirecting, faxId, text;
    uint32_t offerTime = 0;
    int32_t rings = 0, serverWord = 0;
    bool hasInfo = false, hasFax = false;
    AudioFaxResult fax = {};
    std::vector<uint8_t> data;
};

struct CallRecorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CallEvent> events;
    std::function<int32_t(int32_t conn, AudioCallInfo* info, int ring)> answer;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    AudioGetStateFn getState = nullptr;
};

inline CallRecorder& Rec()
{
    static CallRecorder r;
    return r;
}

inline int32_t RecordCallback(int32_t conn, int32_t code, int32_t v1, int32_t v2, void* data)
{
    CallRecorder& r = Rec();
    CallEvent e{conn, code, v1, v2, r.getState ? r.getState(conn) : 0};
    e.atMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r.start).count();
    int32_t result = 0;
    if ((code == AUDIOCB_RING || code == AUDIOCB_CALL || code == AUDIOCB_REDIRECT || code == AUDIOCB_HANGUP) && data) {
        AudioCallInfo* ci = (AudioCallInfo*)data;
        e.hasInfo = true;
        e.calling = ci->calling;
        e.called = ci->called;
        e.redirecting = ci->redirecting;
        e.faxId = ci->faxId;
        e.offerTime = ci->offerTime;
        e.rings = ci->rings;
        e.serverWord = ci->serverWord;
        if (ci->faxResult) {
            e.hasFax = true;
            e.fax = *ci->faxResult;
        }
        std::function<int32_t(int32_t, AudioCallInfo*, int)> answer;
        {
            std::lock_guard<std::mutex> g(r.mu);
            answer = r.answer;
        }
        if (code == AUDIOCB_RING && answer) result = answer(conn, ci, ci->rings);
    }
    if (code == AUDIOCB_DATA && data && v2 > 0) {
        // Voice arrives as 16-bit samples, data and fax as bytes.
        size_t bytes = (size_t)v2 * 2;
        e.data.assign((const uint8_t*)data, (const uint8_t*)data + bytes);
    }
    if ((code == AUDIOCB_DTMF || code == AUDIOCB_DISPLAYMSG) && data) e.text = (const char*)data;
    if (code == AUDIOCB_DATETIME && data) e.data.assign((const uint8_t*)data, (const uint8_t*)data + v2);
    {
        std::lock_guard<std::mutex> g(r.mu);
        r.events.push_back(std::move(e));
    }
    r.cv.notify_all();
    return result;
}

class CallTest : public ::testing::Test {
protected:
    AdapterSetup s;
    Adapter& a = s.adapter;
    static constexpr int kWait = 5000;
    static constexpr double kTimeScale = 20;

    // A test may command the simulator (and so start its thread) before Start. Adding a
    // variable may move the environment while that thread reads it; with the variable
    // there from the first step on, Start's setenv only swaps its value.
    void SetUp() override { setenv("ORVA_CAPI_TIME_SCALE", std::to_string(kTimeScale).c_str(), 1); }

    // Controllers of the simulator, extra profile lines, and the ring-time divisor.
    void Start(const std::string& controllers = "controllers 1 2", const std::vector<std::string>& profile = {},
               double timeScale = kTimeScale)
    {
        std::string exeDir = std::string(ORVA_BINARY_DIR) + "/audio/capi/";
        for (const char* rel : {"orva.obp", "../orva.obp", "../../orva.obp"})
            if (std::filesystem::exists(exeDir + rel)) GTEST_SKIP() << "a profile beside the test program hides ours";
        // Only replaces the value SetUp put there, so the simulator's thread may run.
        setenv("ORVA_CAPI_TIME_SCALE", std::to_string(timeScale).c_str(), 1);
        ASSERT_TRUE(SimOk("reset"));
        ASSERT_TRUE(SimOk("speed 1"));
        ASSERT_TRUE(SimOk(controllers));
        std::vector<std::string> lines = {"capi_library=" + SimPath()};
        // The log level 1 unless the test sets its own.
        if (std::none_of(profile.begin(), profile.end(), [](const std::string& l) { return l.rfind("debug=", 0) == 0; }))
            lines.push_back("debug=1");
        lines.insert(lines.end(), profile.begin(), profile.end());
        ASSERT_TRUE(LoadAdapter(&s, lines));
        {
            std::lock_guard<std::mutex> g(Rec().mu);
            Rec().events.clear();
            Rec().answer = nullptr;
            Rec().start = std::chrono::steady_clock::now();
            Rec().getState = a.AudioGetState;
        }
        ASSERT_EQ(a.AudioSetCallback(RecordCallback), 0);
        ASSERT_EQ(a.AudioOpen(), 0);
    }

    void TearDown() override
    {
        if (a.AudioClose) a.AudioClose();
        std::lock_guard<std::mutex> g(Rec().mu);
        Rec().answer = nullptr;
        Rec().getState = nullptr;
    }

    void Answer(std::function<int32_t(int32_t, AudioCallInfo*, int)> fn)
    {
        std::lock_guard<std::mutex> g(Rec().mu);
        Rec().answer = std::move(fn);
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> g(Rec().mu);
        return Rec().events.size();
    }

    // Index of the first event with this code (and connection when conn >= 0) from `from` on; -1 on time-out.
    int Wait(int32_t code, int32_t conn = -1, size_t from = 0, int ms = kWait)
    {
        std::unique_lock<std::mutex> g(Rec().mu);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t i = from; i < Rec().events.size(); ++i)
                if (Rec().events[i].code == code && (conn < 0 || Rec().events[i].conn == conn)) return (int)i;
            if (Rec().cv.wait_until(g, deadline) == std::cv_status::timeout) {
                for (size_t i = from; i < Rec().events.size(); ++i)
                    if (Rec().events[i].code == code && (conn < 0 || Rec().events[i].conn == conn)) return (int)i;
                return -1;
            }
        }
    }

    CallEvent Ev(int i)
    {
        std::lock_guard<std::mutex> g(Rec().mu);
        return Rec().events.at((size_t)i);
    }

    std::vector<CallEvent> Events(int32_t code, int32_t conn = -1)
    {
        std::lock_guard<std::mutex> g(Rec().mu);
        std::vector<CallEvent> out;
        for (const CallEvent& e : Rec().events)
            if (e.code == code && (conn < 0 || e.conn == conn)) out.push_back(e);
        return out;
    }

    // "OK call N" -> N
    static int SimCallId(const std::string& reply)
    {
        return reply.rfind("OK call ", 0) == 0 ? atoi(reply.c_str() + 8) : -1;
    }

    std::string CallInfo(int id) { return Sim("call? " + std::to_string(id)); }

    // An offered voice call accepted at its first ring; the adapter's handle once AUDIOCB_CALL came.
    int IncomingConnected(int* simId, const std::string& extra = "cip=1")
    {
        Answer([](int32_t, AudioCallInfo*, int) { return 0; });
        size_t from = Count();
        std::string r = Sim("call ctrl=1 calling=301234 called=555 " + extra);
        *simId = SimCallId(r);
        if (*simId < 0) return -100;
        int i = Wait(AUDIOCB_CALL, -1, from);
        return i < 0 ? -101 : Ev(i).conn;
    }

    // An outgoing call to a number the simulator answers; the handle once AUDIOCB_CALL came.
    int OutgoingConnected(const char* number, int kind = SPEECH_VOICE, const char* faxId = nullptr)
    {
        size_t from = Count();
        int32_t h = a.AudioConnect(number, "4711", 0, -1, kind, faxId);
        if (h < 0) return h;
        return Wait(AUDIOCB_CALL, h, from) < 0 ? -101 : h;
    }

    // The simulator's id of the newest call.
    int LastSimCall()
    {
        std::string calls = Sim("calls");
        int id = -1;
        size_t pos = 0;
        while ((pos = calls.find("call ", pos)) != std::string::npos) {
            id = atoi(calls.c_str() + pos + 5);
            pos += 5;
        }
        return id;
    }

    // No protocol violation and, once things settled, no indication left unanswered.
    void ExpectCleanProtocol()
    {
        EXPECT_TRUE(WaitUntil([] { return Sim("pending") == "OK"; }, 2000)) << Sim("pending");
        std::string v = Sim("violations");
        EXPECT_NE(v.find("OK 0"), std::string::npos) << v;
    }

    std::string Log()
    {
        std::vector<std::string> files = FilesWithPrefix(s.dir, "capi_");
        return files.empty() ? std::string() : ReadText(files[0]);
    }
};
