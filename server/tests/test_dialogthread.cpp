// Dialog threads, the scheduler and its watchdog in this process, with the clock
// through the seam so the 300 s and 600 s rules run in milliseconds.
#include "e2efixture.h"
#include "helper_e2e.h"

#include "dialogmodule.h"
#include "dialogrules.h"
#include "dialogtable.h"
#include "dialogthread.h"
#include "eventcallback.h"
#include "fax.h"
#include "modules.h"
#include "timevalue.h"
#include "strutil.h"
#include "testenv.h"
#include "trackedlock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::atomic<TimeValue> g_now{0};
TimeValue HookedNow()
{
    return g_now.load();
}

const uint32_t kScheduled = DLGF_ACTIVE | DLGF_SCHEDULED;

struct DialogThreads : E2eEngineTest {
    void SetUp() override
    {
        E2eEngineTest::SetUp();
        ServerRestartRequestClear();
    }
    void TearDown() override
    {
        TimeSetNowHook(nullptr);
        E2eEngineTest::TearDown();
        ServerRestartRequestClear();
    }
    void FreezeClock(TimeValue t)
    {
        g_now = t;
        TimeSetNowHook(HookedNow);
    }
    // The clock stopped at the start of the next minute, and one scheduled system rule
    // due a minute later; that start.
    TimeValue SystemRuleDueNextMinute()
    {
        TimeValue t0 = (TimeNow() / 60 + 1) * 60;
        FreezeClock(t0);
        uint32_t n = t0 / 60;
        E2eEngineRules({{.resource = Script("sys.txt", "waitabort\n"),
                         .flags = kScheduled | DLGF_SYSTEM,
                         .repeat = 1,
                         .nextStart = n + 1}});
        return t0;
    }
    // Prepares a slot through a ring that no line will ever connect.
    DialogRecord* Ring(int32_t id, int kind = SPEECH_VOICE)
    {
        char called[AUDIO_CALLED_BUFFER] = "222";
        AudioCallInfo ci = {};
        ci.calling = "111";
        ci.called = called;
        ci.redirecting = "";
        EXPECT_EQ(DialogEventCallback(id, AUDIOCB_RING, kind, sizeof ci, &ci), kind);
        int entry = 0;
        return DialogRecordAt(DialogSlotFind(id, &entry));
    }
    int BusySlots()
    {
        int n = 0;
        for (int s = 0; s < DIALOG_SLOTS; ++s)
            n += DialogRecordAt(s)->state != 0;
        return n;
    }
};

TEST_F(DialogThreads, ScheduledSystemRuleStartsOnTimeOneAtATime)
{
    TimeValue t0 = SystemRuleDueNextMinute();
    OutgoingDialogPass();
    EXPECT_EQ(LogLines("testdlg: start"), 0) << "started before its time";
    g_now = t0 + 60;
    OutgoingDialogPass();
    ASSERT_TRUE(WaitLog("testdlg: start", testenv::kPatienceMs)) << E2eEngineLog();
    EXPECT_EQ(DialogRuleGet(0)->nextStart, t0 / 60 + 2);
    // A system dialog logs no start line and runs one at a time.
    EXPECT_EQ(LogLines("dialog " E2E_PLUGIN_NAME " started"), 0);
    g_now = t0 + 180;
    OutgoingDialogPass();
    EXPECT_EQ(BusySlots(), 1);
    EXPECT_EQ(DialogActiveCount(), 0);  // not counted among the active dialogs
    const DialogRecord* rec = nullptr;
    for (int s = 0; s < DIALOG_SLOTS && !rec; ++s)
        if (DialogRecordAt(s)->state)
            rec = DialogRecordAt(s);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->incoming, 0u);
    EXPECT_EQ(rec->connections[0].handle, -1);
}

TEST_F(DialogThreads, RefusedScheduledRuleIsAskedAgainAfterItsRepeat)
{
    TimeValue t0 = (TimeNow() / 60 + 1) * 60;
    FreezeClock(t0);
    E2eEngineRules({{.resource = Script("no.txt", "request 1\n"),
                     .flags = kScheduled | DLGF_SYSTEM,
                     .repeat = 1}});
    for (int second = 0; second < 5; ++second) {
        g_now = t0 + second;
        OutgoingDialogPass();
    }
    EXPECT_EQ(LogLines("testdlg: request"), 1);
    EXPECT_EQ(BusySlots(), 0);
    g_now = t0 + 60;
    OutgoingDialogPass();
    EXPECT_EQ(LogLines("testdlg: request"), 2);
}

TEST_F(DialogThreads, SchedulerRulesThatDoNotStart)
{
    TimeValue t0 = (TimeNow() / 60 + 1) * 60;
    FreezeClock(t0);
    std::string s = Script("run.txt", "waitabort\n");
    int minute = TimeSecondsOfDay(t0) / 60;
    struct Case {
        const char* what;
        E2eRule rule;
    } cases[] = {
        {"repeat 0", {.resource = s, .flags = kScheduled}},
        {"not scheduled", {.resource = s, .flags = DLGF_ACTIVE, .repeat = 1}},
        {"inactive", {.resource = s, .flags = DLGF_SCHEDULED, .repeat = 1}},
        {"missing plug-in", {.resource = s, .flags = kScheduled | DLGF_MISSING, .repeat = 1}},
        {"no weekday", {.resource = s, .flags = kScheduled, .weekDayMask = 0, .repeat = 1}},
        {"outside the window",
         {.resource = s, .flags = kScheduled, .startTime = (minute + 1) % 1440,
          .endTime = (minute + 1) % 1440 + 1, .repeat = 1}},
        {"no audio adapter in this module", {.resource = s, .flags = kScheduled | DLGF_AUDIO, .repeat = 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        E2eEngineRules({k.rule});
        OutgoingDialogPass();
        EXPECT_EQ(BusySlots(), 0);
    }
    EXPECT_EQ(LogLines("testdlg: request"), 0);
    // While new dialogs are refused nothing starts.
    E2eEngineRules({{.resource = s, .flags = kScheduled, .repeat = 1}});
    DialogSetAccepting(0);
    OutgoingDialogPass();
    EXPECT_EQ(BusySlots(), 0);
    DialogSetAccepting(1);
    OutgoingDialogPass();
    EXPECT_TRUE(WaitLog("dialog " E2E_PLUGIN_NAME " started", testenv::kPatienceMs));
}

TEST_F(DialogThreads, SilentDialogIsDeadAfter600Seconds)
{
    E2eEngineRules({{.resource = Script("hang.txt", "ignoreabort\n")}});
    TimeValue t0 = TimeNow();
    FreezeClock(t0);
    DialogRecord* rec = Ring(0x6000);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(DialogEventCallback(0x6000, AUDIOCB_CALL, 1, 0, nullptr), 0);
    ASSERT_TRUE(WaitLog("testdlg: ignoring abort", testenv::kPatienceMs));
    g_now = t0 + DIALOG_DEAD_SECONDS;
    OutgoingDialogPass();
    EXPECT_EQ(rec->state, (uint32_t)DIALOG_ALLOCATED) << "alive for exactly 600 s";
    EXPECT_EQ(ServerRestartRequestGet(), 0u);
    rec->state = DIALOG_WAITING;  // the dead line names a state other than 1
    g_now = t0 + DIALOG_DEAD_SECONDS + 1;
    OutgoingDialogPass();
    EXPECT_EQ(LogLines("system error: dialog " E2E_PLUGIN_NAME " is dead (0x00000003)"), 1);
    EXPECT_EQ(rec->state, 0u);
    EXPECT_NE(ServerRestartRequestGet(), 0u);
    EXPECT_EQ(LogLines("dialog " E2E_PLUGIN_NAME " finished"), 1);
    // The given-up thread keeps running; once it returns it must not free anything.
}

TEST_F(DialogThreads, PreparedSlotWithoutThreadIsRemovedAfter300Seconds)
{
    const DialogModuleParts* parts = DialogModuleGetParts();
    ASSERT_NE(parts, nullptr);
    int hadFax = parts->fax;
    const_cast<DialogModuleParts*>(parts)->fax = FaxInit();
    ASSERT_TRUE(parts->fax);
    E2eEngineRules({{.resource = Script("fax.txt", "request 0\n"),
                     .flags = DLGF_ACTIVE | DLGF_INCOMING | DLGF_FAXCALL | DLGF_FAX}});
    TimeValue t0 = TimeNow();
    FreezeClock(t0);
    DialogRecord* rec = Ring(0x6100, SPEECH_FAX);
    ASSERT_NE(rec, nullptr);
    int faxSlot = rec->faxSlot;
    ASSERT_GE(faxSlot, 0);
    g_now = t0 + DIALOG_UNUSED_SECONDS;
    OutgoingDialogPass();
    EXPECT_NE(rec->state, 0u);
    g_now = t0 + DIALOG_UNUSED_SECONDS + 1;
    OutgoingDialogPass();
    EXPECT_EQ(LogLines("dialog " E2E_PLUGIN_NAME " unused, removed"), 1);
    EXPECT_EQ(rec->state, 0u);
    EXPECT_EQ(LogLines("finished"), 0);
    // Its fax slot was given back: the next allocation gets the same one.
    int again = FaxAlloc();
    EXPECT_EQ(again, faxSlot);
    FaxFree(again);
    const_cast<DialogModuleParts*>(parts)->fax = hadFax;
}

// A late hang-up may be releasing a prepared slot just when the 300 s rule finds it:
// the record must not be wiped under that release, which still reads its entries.
namespace lateRelease {
std::mutex mu;
std::condition_variable cv;
bool hold = false, entered = false;
std::vector<int32_t> hungUp;
int32_t Hangup(int32_t h)
{
    std::unique_lock<std::mutex> l(mu);
    hungUp.push_back(h);
    if (hold) {
        entered = true;
        cv.notify_all();
        cv.wait(l, [] { return !hold; });
    }
    return 0;
}
}  // namespace lateRelease

TEST_F(DialogThreads, UnusedSlotIsNotWipedUnderARunningRelease)
{
    E2eEngineRules({{.resource = Script("accept.txt", "request 0\n")}});
    TimeValue t0 = TimeNow();
    FreezeClock(t0);
    DialogRecord* rec = Ring(0x6300);
    ASSERT_NE(rec, nullptr);
    AudioAdapterApi saved = Audio;
    Audio.AudioHangup = lateRelease::Hangup;
    lateRelease::hungUp.clear();
    lateRelease::hold = true;
    lateRelease::entered = false;
    std::thread releaser([rec] { DialogSlotRelease(rec); });
    {
        std::unique_lock<std::mutex> l(lateRelease::mu);
        ASSERT_TRUE(lateRelease::cv.wait_for(l, std::chrono::milliseconds(testenv::kPatienceMs),
                                             [] { return lateRelease::entered; }));
    }
    g_now = t0 + DIALOG_UNUSED_SECONDS + 1;
    OutgoingDialogPass();
    {
        std::lock_guard<std::mutex> l(lateRelease::mu);
        lateRelease::hold = false;
    }
    lateRelease::cv.notify_all();
    releaser.join();
    Audio = saved;
    EXPECT_EQ(rec->state, 0u);
    // Only the call itself; a wiped record would have handed out connection 0.
    EXPECT_EQ(lateRelease::hungUp, std::vector<int32_t>{0x6300});
}

TEST_F(DialogThreads, WatchdogRestsWhileNewDialogsAreRefused)
{
    E2eEngineRules({{.resource = Script("accept.txt", "request 0\n")}});
    TimeValue t0 = TimeNow();
    FreezeClock(t0);
    DialogRecord* rec = Ring(0x6200);
    ASSERT_NE(rec, nullptr);
    DialogSetAccepting(0);
    g_now = t0 + 1000;
    OutgoingDialogPass();
    EXPECT_NE(rec->state, 0u);
    DialogSetAccepting(1);
    OutgoingDialogPass();
    EXPECT_EQ(rec->state, 0u);
}

TEST_F(DialogThreads, ThreadStartNeedsAPluginFileWithStart)
{
    E2eEngineRules({{.resource = Script("accept.txt", "request 0\n")}});
    struct Case {
        const char* file;     // "" = no file at all
        const char* content;
        const char* line;     // logged by the thread
        int started;
    } cases[] = {
        {"", "", nullptr, 0},
        {"broken.obd", "not a library", "error loading library ", 1},
        {"nostart.obd", nullptr, "has no start function", 1},
    };
    int32_t id = 0x6300;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        DialogRecord* rec = Ring(++id);
        ASSERT_NE(rec, nullptr);
        std::string path;
        if (k.file[0]) {
            path = E2eEngineDir() + "/" + k.file;
            if (k.content)
                E2eWriteFile(path, k.content);
            else  // any shared object without a Start export
                std::filesystem::copy_file(E2eSimAudioPath(), path,
                                           std::filesystem::copy_options::overwrite_existing);
        } else {
            path = E2eEngineDir() + "/absent.obd";
        }
        StrCopy(rec->path, path.c_str(), sizeof rec->path);
        int slot = DialogSlotIndex(rec);
        EXPECT_EQ(DialogThreadStart(slot), k.started);
        if (k.line) {
            EXPECT_TRUE(WaitLog(k.line, testenv::kPatienceMs)) << E2eEngineLog();
            // Its slot is free again at once.
            EXPECT_TRUE(E2eWait([&] { return rec->state == 0; }, testenv::kPatienceMs));
        } else {
            EXPECT_EQ(rec->started, 0u);
            DialogSlotRelease(rec);
        }
    }
    // A slot released while its call was being handed over gets no thread, even
    // though its plug-in path is still there.
    DialogRecord* rec = Ring(++id);
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->path[0], 0);
    DialogSlotRelease(rec);
    EXPECT_EQ(DialogThreadStart(DialogSlotIndex(rec)), 0);
    EXPECT_EQ(rec->started, 0u);
    EXPECT_EQ(rec->thread, nullptr);
}

TEST_F(DialogThreads, DialogEndedByTheApiReleasesItsSlotAndThread)
{
    E2eEngineRules({{.resource = Script("api.txt", "apiwaitabort\n")}});
    DialogRecord* rec = Ring(0x6350);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(DialogEventCallback(0x6350, AUDIOCB_CALL, 1, 0, nullptr), 0);
    ASSERT_TRUE(WaitLog("testdlg: waiting for abort", testenv::kPatienceMs)) << E2eEngineLog();
    EXPECT_NE(rec->thread, nullptr);
    EXPECT_EQ(DialogEventCallback(0x6350, AUDIOCB_HANGUP, 0, 0x3490, nullptr), 0);
    EXPECT_TRUE(E2eWait([&] { return rec->state == 0; }, testenv::kPatienceMs));
    // The thread left through the API, not through Start: its handle is given back
    // all the same, and the slot was released once.
    EXPECT_TRUE(E2eWait([&] { return rec->thread == nullptr; }, testenv::kPatienceMs));
    EXPECT_EQ(LogLines("dialog " E2E_PLUGIN_NAME " finished"), 1);
    EXPECT_EQ(LogLines("testdlg: end"), 0);
    EXPECT_EQ(DialogThreadCount(), 0);
}

TEST_F(DialogThreads, StopAbortsDialogsAndGivesUpThoseThatIgnoreIt)
{
    E2eEngineRules({{.target = "1", .resource = Script("ends.txt", "waitabort\n")},
                    {.target = "2", .resource = Script("stays.txt", "ignoreabort\n")},
                    {.target = "3",
                     .resource = Script("sys.txt", "waitabort\n"),
                     .flags = DLGF_ACTIVE | DLGF_INCOMING | DLGF_SPEECH | DLGF_SYSTEM}});
    for (int32_t id : {0x6401, 0x6402, 0x6403}) {
        char called[AUDIO_CALLED_BUFFER];
        snprintf(called, sizeof called, "%d", id & 0xF);
        AudioCallInfo ci = {};
        ci.calling = "111";
        ci.called = called;
        ci.redirecting = "";
        ASSERT_EQ(DialogEventCallback(id, AUDIOCB_RING, 1, sizeof ci, &ci), 1);
        ASSERT_EQ(DialogEventCallback(id, AUDIOCB_CALL, 1, 0, nullptr), 0);
    }
    ASSERT_TRUE(E2eWait([] { return DialogThreadCount() == 3; }, testenv::kPatienceMs));
    ASSERT_TRUE(WaitLog("testdlg: ignoring abort", testenv::kPatienceMs));
    DialogCounters();
    EXPECT_EQ(DialogActiveCount(), 2);  // the system dialog is not counted ...
    DialogAbortAll();
    // ... but the stop waits for it as for every other thread.
    EXPECT_TRUE(E2eWait([] { return DialogThreadCount() == 1; }, testenv::kPatienceMs));
    EXPECT_EQ(ServerRestartRequestGet(), 0u);
    DialogKillThreads();
    EXPECT_EQ(DialogThreadCount(), 0);
    EXPECT_EQ(BusySlots(), 0);
    EXPECT_NE(ServerRestartRequestGet(), 0u);
}

}  // namespace

// The scheduler thread passes once a period (here 20 ms: the rule starts as soon as
// its minute comes) and, waiting out a long period, still ends at once on a stop.
TEST_F(DialogThreads, SchedulerThreadPassesEachPeriodAndStopsAtOnce)
{
    TimeValue t0 = SystemRuleDueNextMinute();
    OutgoingDialogSetPeriod(20);
    ASSERT_EQ(OutgoingDialogThreadStart(), 1);
    g_now = t0 + 60;
    EXPECT_TRUE(WaitLog("testdlg: start", testenv::kPatienceMs)) << E2eEngineLog();
    OutgoingDialogThreadStop();

    OutgoingDialogSetPeriod(600000);
    ASSERT_EQ(OutgoingDialogThreadStart(), 1);
    // Time for its first pass, so that the stop finds it in the long wait (a stop
    // that came during the pass would prove nothing, but fail nothing either).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto before = std::chrono::steady_clock::now();
    OutgoingDialogThreadStop();
    auto took = std::chrono::steady_clock::now() - before;
    OutgoingDialogSetPeriod(0);
    // Not the period of 600 s, nor the stop's own limit of 35 s.
    EXPECT_LT(took, std::chrono::seconds(20));
}
