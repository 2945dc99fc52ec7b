// isdnvoice.oba loaded as the server loads it, against the CAPI simulator: start-up,
// controllers, listening, the driver's failures, the message loop and the close.
#include "helper_capi.h"

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Shared by every test in the process and never reset here; each call to CountingCallback adds
// one, so tests that register it can see whether any event reached the callback.
std::atomic<int> g_events{0};
// Has the shape AudioSetCallback accepts, ignores every argument and returns 0.
int32_t CountingCallback(int32_t, int32_t, int32_t, int32_t, void*)
{
    ++g_events;
    return 0;
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..". It
// returns 0 if the directory cannot be opened, so tests only compare counts taken the same way.
int TaskCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Each test starts with a freshly reset simulator offering two controllers with two B-channels
// each, and an adapter loaded with a profile that names the simulator library, turns on debug
// logging and keeps temporary logs for three days.
class CapiOpen : public ::testing::Test {
protected:
    AdapterSetup s;
    // Binds to the member s, so it must stay declared after s; members are initialised in
    // declaration order.
    Adapter& a = s.adapter;

    void SetUp() override
    {
        std::string exeDir = std::string(ORVA_BINARY_DIR) + "/audio/capi/";
        // A profile in the test program's directory or the two above it would be found instead of
        // the one LoadAdapter writes, so the test is skipped rather than run against the wrong
        // settings.
        for (const char* rel : {"orva.obp", "../orva.obp", "../../orva.obp"})
            if (std::filesystem::exists(exeDir + rel)) GTEST_SKIP() << "a profile beside the test program hides ours";
        ASSERT_TRUE(SimOk("reset"));
        ASSERT_TRUE(SimOk("controllers 2 2"));
        ASSERT_TRUE(LoadAdapter(&s, {"capi_library=" + SimPath(), "debug=1", "tmplog_days=3"}));
    }

    void TearDown() override
    {
        // Runs whether or not the test opened or closed the adapter; on a closed adapter it
        // returns AUDIO_ERR_NOT_ACTIVE, which is ignored.
        if (a.AudioClose) a.AudioClose();
    }

    std::string Log()
    {
        // Takes the first capi_ file in the adapter's directory. With no log the result is empty,
        // so the find() checks fail instead of reading a missing file.
        std::vector<std::string> files = FilesWithPrefix(s.dir, "capi_");
        return files.empty() ? std::string() : ReadText(files[0]);
    }
};

// Before AudioOpen every call that needs the driver refuses with AUDIO_ERR_NOT_ACTIVE, while
// GetInfo, the verbose error text and callback registration already work.
TEST_F(CapiOpen, ExportsAnswerNotOpenBeforeAudioOpen)
{
    int32_t kind = -1;
    EXPECT_STREQ(a.GetInfo(&kind), "Audio Adapter CAPI 2.0");
    EXPECT_EQ(kind, MODULE_KIND_AUDIO);
    EXPECT_STREQ(a.GetInfo(nullptr), "Audio Adapter CAPI 2.0");
    EXPECT_EQ(a.AudioClose(), AUDIO_ERR_NOT_ACTIVE);
    EXPECT_EQ(a.AudioGetState(0), AUDIO_ERR_NOT_ACTIVE);
    EXPECT_EQ(a.AudioHangup(0), AUDIO_ERR_NOT_ACTIVE);
    EXPECT_EQ(a.AudioSetParam(-1, 1, 150), AUDIO_ERR_NOT_ACTIVE);
    EXPECT_EQ(a.AudioConnect("123", nullptr, 0, -1, 1, nullptr), AUDIO_ERR_NOT_ACTIVE);
    EXPECT_STREQ(a.AudioGetVerboseInfo(-21), "No CAPI controller or driver");
    // A data address is refused as a callback and leaves the old registration.
    static int notCode = 0;
    // The address of a static int, cast to the callback type, must be rejected with
    // AUDIO_ERR_POINTER and logged.
    EXPECT_EQ(a.AudioSetCallback((AudioInfoCallback)(void*)&notCode), AUDIO_ERR_POINTER);
    EXPECT_EQ(a.AudioSetCallback(CountingCallback), 0);
    // Registering null is accepted and clears the callback again.
    EXPECT_EQ(a.AudioSetCallback(nullptr), 0);
    EXPECT_NE(Log().find("error: set info callback to invalid code pointer"), std::string::npos);
}

TEST_F(CapiOpen, TwoControllersRegisterAndListenAsDesigned)
{
    ASSERT_EQ(a.AudioOpen(), 0);
    // 2 x 2 B-channels: 4 logical connections, 7 blocks of 2048 bytes.
    EXPECT_NE(Sim("apps").find("maxlogical=4 blocks=7 blocklen=2048"), std::string::npos) << Sim("apps");
    std::string listen = Sim("listen");
    // Both controllers must be listening with the same info and CIP masks.
    for (int ctrl : {1, 2})
        EXPECT_NE(listen.find("ctrl=" + std::to_string(ctrl) +
                              " infomask=0xffffffff cipmask=0x1fff03ff cipmask2=0x00000000"),
                  std::string::npos)
            << listen;
    std::string trace = Sim("trace");
    // The first request of the process takes the number 1024.
    EXPECT_NE(trace.find("LISTEN_REQ appl=1 num=1024"), std::string::npos) << trace;
    // Supplementary services: asked, then listened for with the mask the network gave.
    EXPECT_EQ(CountLines(trace, "app> FACILITY_REQ") , 6) << trace;
    // The trailing bytes 2d 00 00 00 carry the same mask the log prints as "mask=002d" further
    // down.
    EXPECT_NE(trace.find("Selector=0x3 Parameter=[00 00 00]"), std::string::npos);
    EXPECT_NE(trace.find("Selector=0x3 Parameter=[01 00 04 2d 00 00 00]"), std::string::npos);
    EXPECT_NE(trace.find("Selector=0x5 Parameter=[00 00 00]"), std::string::npos);
    // No protocol violations are counted, and "pending" shows every indication was answered.
    EXPECT_NE(Sim("violations").find("OK 0"), std::string::npos) << Sim("violations");
    EXPECT_EQ(Sim("pending"), "OK");

    // Table of 2 x 4 records; adapter-wide parameters.
    EXPECT_EQ(a.AudioGetState(7), 0);
    // Valid record indices are 0 to 7; 8, negative values and 0x10000 all give AUDIO_ERR_PARAM.
    EXPECT_EQ(a.AudioGetState(8), AUDIO_ERR_PARAM);
    EXPECT_EQ(a.AudioGetState(-1), AUDIO_ERR_PARAM);
    EXPECT_EQ(a.AudioGetState(0x10000), AUDIO_ERR_PARAM);
    // Index -1 addresses adapter-wide parameters; the block size equals the 2048 bytes registered
    // with the driver.
    EXPECT_EQ(a.AudioGetParam(-1, AUDIOPARAM_BLOCKSIZE), 2048);
    EXPECT_EQ(a.AudioSetParam(-1, AUDIOPARAM_TX_VOLUME, 150), 0);
    EXPECT_EQ(a.AudioGetParam(-1, AUDIOPARAM_TX_VOLUME), 150);
    EXPECT_EQ(a.AudioGetParam(-1, 5), AUDIO_ERR_PARAM);
    // An in-range record that holds no call gives AUDIO_ERR_STATE, not AUDIO_ERR_PARAM.
    EXPECT_EQ(a.AudioGetParam(0, AUDIOPARAM_SEND_PENDING), AUDIO_ERR_STATE); // free record
    EXPECT_EQ(a.AudioGetParam(8, AUDIOPARAM_SEND_PENDING), AUDIO_ERR_PARAM);
    EXPECT_EQ(a.AudioServiceRequest(0, 5), AUDIO_ERR_PARAM);

    // A second open while open is refused and leaves the open adapter working for the checks
    // below.
    EXPECT_EQ(a.AudioOpen(), AUDIO_ERR_ACTIVE);
    std::string log = Log();
    for (const char* line : {"AudioOpen(): start initializing CAPI", "CAPI installed", "CAPI 2.0 (DLL 1.0)",
                             "number of controllers: 2", " number of B-channels  2", " global options        11111111",
                             "2 suitable controller found", "listening for call", " supported services (mask=002d):"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The start-up log holds exactly two separator lines.
    EXPECT_EQ(CountLines(log, "------------------------------------------"), 2);

    EXPECT_EQ(a.AudioClose(), 0);
    EXPECT_EQ(a.AudioClose(), AUDIO_ERR_NOT_ACTIVE);
    // A bare "OK" means no application is registered with the simulator any longer.
    EXPECT_EQ(Sim("apps"), "OK"); // released
    // A new open after the close works again.
    ASSERT_EQ(a.AudioOpen(), 0);
    EXPECT_EQ(a.AudioClose(), 0);
}

TEST_F(CapiOpen, CloseJoinsEveryAdapterThreadAndStopsEvents)
{
    Sim("apps"); // the simulator's own thread runs from here on
    // Counted after the simulator's thread exists, so any difference comes from the adapter's own
    // threads.
    int before = TaskCount();
    ASSERT_EQ(a.AudioSetCallback(CountingCallback), 0);
    ASSERT_EQ(a.AudioOpen(), 0);
    EXPECT_GT(TaskCount(), before);
    ASSERT_EQ(a.AudioClose(), 0);
    // Back at the baseline: every thread AudioOpen started has ended by the time AudioClose
    // returns.
    EXPECT_EQ(TaskCount(), before);
    // No call was offered, so neither the open nor the close may deliver an event.
    EXPECT_EQ(g_events.load(), 0);
    std::string log = Log();
    EXPECT_NE(log.find("end of message loop"), std::string::npos);
    // The loop's end is logged before the close reports success, so the loop has stopped before
    // AudioClose returns.
    EXPECT_LT(log.find("end of message loop"), log.find("AudioClose() OK"));
}

TEST_F(CapiOpen, UnreadableControllerIsSkipped)
{
    // Reading controller 2's profile fails; the open still succeeds with controller 1 alone.
    ASSERT_TRUE(SimOk("controller 2 profile_fault=0x2002"));
    ASSERT_EQ(a.AudioOpen(), 0);
    std::string listen = Sim("listen");
    EXPECT_NE(listen.find("ctrl=1"), std::string::npos);
    EXPECT_EQ(listen.find("ctrl=2"), std::string::npos);
    // Only controller 1's two B-channels are counted, so the registration asks for 2 logical
    // connections and the record table is 0 to 3.
    EXPECT_NE(Sim("apps").find("maxlogical=2 "), std::string::npos);
    EXPECT_EQ(a.AudioGetState(3), 0);
    EXPECT_EQ(a.AudioGetState(4), AUDIO_ERR_PARAM);
    EXPECT_NE(Log().find("CapiGetProfile(2): 0x2002"), std::string::npos);
}

TEST_F(CapiOpen, NoListeningControllerLeavesTheAdapterClosed)
{
    // Both LISTEN_REQs are answered with an error. The open fails with AUDIO_ERR_NO_CONTROLLER and
    // the driver registration is released again.
    ASSERT_TRUE(SimOk("controller 1 listen_info=0x2002"));
    ASSERT_TRUE(SimOk("controller 2 listen_info=0x2002"));
    EXPECT_EQ(a.AudioOpen(), AUDIO_ERR_NO_CONTROLLER);
    EXPECT_EQ(a.AudioGetState(0), AUDIO_ERR_NOT_ACTIVE);
    EXPECT_EQ(Sim("apps"), "OK");
    std::string log = Log();
    EXPECT_NE(log.find("LISTEN_REQ timed out for ctrl #1"), std::string::npos);
    EXPECT_NE(log.find("no suitable controller found"), std::string::npos);
    // All controllers unreadable: refused before anything is registered.
    ASSERT_TRUE(SimOk("controller 1 listen_info=0 profile_fault=0x2002"));
    ASSERT_TRUE(SimOk("controller 2 listen_info=0 profile_fault=0x2002"));
    EXPECT_EQ(a.AudioOpen(), AUDIO_ERR_NO_CONTROLLER);
    ASSERT_TRUE(SimOk("controller 1 profile_fault=0"));
    EXPECT_EQ(a.AudioOpen(), 0);
}

TEST_F(CapiOpen, MissingT30ExtendedLowersFaxForAll)
{
    ASSERT_TRUE(SimOk("controller 2 b3=0x17"));
    ASSERT_EQ(a.AudioOpen(), 0);
    std::string log = Log();
    EXPECT_NE(log.find("controller #2 does not support T.30 for Group 3 fax extended"), std::string::npos);
    EXPECT_EQ(log.find("controller #2 does not support T.30 for Group 3 fax\n"), std::string::npos);
    EXPECT_EQ(log.find("controller #1 does not support T.30"), std::string::npos);
    EXPECT_EQ(log.find("does not support fax"), std::string::npos);
}

// One failure case: the simulator command that sets it up, the code AudioOpen must return and a
// line the log must contain.
struct DriverFault {
    const char* setup;
    int32_t result;
    const char* logLine;
};

TEST_F(CapiOpen, DriverFailuresGiveTheDesignedCodes)
{
    const DriverFault cases[] = {
        {"fault installed 0x1009", AUDIO_ERR_NO_CONTROLLER, "CapiInstalled(): 0x1009"},
        {"fault version 1", AUDIO_ERR_DRIVER_INIT, "CapiGetVersion(): 0x1109"},
        {"version 3 0 1 0", AUDIO_ERR_DRIVER_VERSION, "Wrong CAPI Version (not 2.x)"},
        {"fault register 0x1008", AUDIO_ERR_DRIVER_INIT, "CapiRegister(): 0x1008"},
    };
    for (const DriverFault& c : cases) {
        SCOPED_TRACE(c.setup);
        // Each case starts from a reset with a 2.x version, so only the case's own command
        // differs; "version 3 0 1 0" then overrides that version.
        ASSERT_TRUE(SimOk("reset"));
        ASSERT_TRUE(SimOk("version 2 0 1 0"));
        ASSERT_TRUE(SimOk(c.setup));
        EXPECT_EQ(a.AudioOpen(), c.result);
        EXPECT_NE(Log().find(c.logLine), std::string::npos);
        EXPECT_EQ(a.AudioGetState(0), AUDIO_ERR_NOT_ACTIVE);
        EXPECT_EQ(Sim("apps"), "OK");
    }
    // After the last case a plain reset is enough for the open to succeed.
    ASSERT_TRUE(SimOk("reset"));
    EXPECT_EQ(a.AudioOpen(), 0);
}

TEST_F(CapiOpen, DriverLibraryMissingOrIncomplete)
{
    WriteAdapterProfile(s, {"capi_library=" + s.dir + "nothing-here.so", "debug=1"});
    // A library that cannot be loaded gives AUDIO_ERR_DRIVER_MISSING without the functions
    // message, which belongs to a library that loads but lacks the CAPI functions.
    EXPECT_EQ(a.AudioOpen(), AUDIO_ERR_DRIVER_MISSING);
    EXPECT_EQ(Log().find("Initializing CAPI functions of DLL failed"), std::string::npos);
    // A library without the CAPI functions: the error report once per call.
    WriteAdapterProfile(s, {"capi_library=libz.so.1", "debug=1"});
    EXPECT_EQ(a.AudioOpen(), AUDIO_ERR_DRIVER_MISSING);
    EXPECT_EQ(a.AudioOpen(), AUDIO_ERR_DRIVER_MISSING);
    // Two failed opens leave two reports, one per call.
    EXPECT_EQ(CountLines(Log(), "System Error: Initializing CAPI functions of DLL failed"), 2);
}

TEST_F(CapiOpen, RealLibcapi20WithoutDriverHasNoController)
{
    // Without capi_library the default library is used; afterwards the profile file names it.
    WriteAdapterProfile(s, {"debug=1"}); // the default library
    EXPECT_EQ(a.AudioOpen(), AUDIO_ERR_NO_CONTROLLER);
    EXPECT_NE(Log().find("CapiInstalled(): 0x1009"), std::string::npos);
    EXPECT_NE(ReadText(s.dir + "appdata/orva.obp").find("capi_library=libcapi20.so.3"), std::string::npos);
}

TEST_F(CapiOpen, UnansweredOfferAndIndicationsKeepTheProtocol)
{
    ASSERT_EQ(a.AudioOpen(), 0);
    // A call is offered on controller 1. The test waits up to 3 s for the simulator to report it
    // ended, then checks that no violation occurred and nothing was left unanswered.
    ASSERT_TRUE(SimOk("call ctrl=1 calling=301234 called=555 cip=1"));
    ASSERT_TRUE(WaitUntil([] { return Sim("calls").find("ended=1") != std::string::npos; }, 3000)) << Sim("calls");
    EXPECT_NE(Sim("violations").find("OK 0"), std::string::npos) << Sim("violations");
    EXPECT_EQ(Sim("pending"), "OK");
}

// The message thread sleeps while nothing comes from the line: no wake-ups over a quiet
// second, awake as soon as a call is offered, and a close ends its wait.
TEST_F(CapiOpen, MessageThreadSleepsUntilAMessageComes)
{
    // CapiTestCount is looked up in the loaded adapter; the test reads its counter 1 as the
    // message thread's wake-ups.
    auto count = (uint64_t(*)(int))dlsym(a.handle, "CapiTestCount");
    ASSERT_NE(count, nullptr);
    ASSERT_EQ(a.AudioSetCallback(CountingCallback), 0);
    ASSERT_EQ(a.AudioOpen(), 0);
    // The answers to the start-up requests may still come in: wait until they stopped.
    uint64_t settled = count(1);
    // Polls every 100 ms for at most 5 s until two reads in a row agree.
    for (int i = 0; i < 50; ++i) {
        usleep(100000);
        uint64_t now = count(1);
        if (now == settled) break;
        settled = now;
    }
    usleep(1000000); // the quiet interval measured
    EXPECT_EQ(count(1), settled);
    ASSERT_TRUE(SimOk("call ctrl=1 calling=301234 called=555 cip=1"));
    // The offered call must raise the counter within 3 s.
    EXPECT_TRUE(WaitUntil([&] { return count(1) > settled; }, 3000));
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(a.AudioClose(), 0);
    // The close must end the thread's wait and return in under 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

TEST_F(CapiOpen, DriverErrorsBackOffThenEmergencyStop)
{
    ASSERT_EQ(a.AudioOpen(), 0);
    // The next three CapiGetMessage calls fail with this code.
    ASSERT_TRUE(SimOk("fault get 0x1108 3"));
    ASSERT_TRUE(WaitUntil([&] { return CountLines(Log(), "MessageLoop: CapiGetMessage: error #1108") == 3; }, 3000));
    // The loop goes on after a few errors ...
    ASSERT_TRUE(SimOk("call ctrl=1 calling=1 called=2"));
    ASSERT_TRUE(WaitUntil([] { return Sim("calls").find("ended=1") != std::string::npos; }, 3000));
    // ... and ends with the emergency stop when the driver keeps failing.
    ASSERT_TRUE(SimOk("fault get 0x1108 1000"));
    ASSERT_TRUE(WaitUntil([&] { return Log().find("end of message loop") != std::string::npos; }, 10000));
    std::string log = Log();
    EXPECT_NE(log.find("Fatal error: Emergency stop"), std::string::npos);
    // The three earlier errors are part of this count, so the stop came after about 17 to 22
    // further failures.
    EXPECT_GE(CountLines(log, "error #1108"), 20);
    EXPECT_LE(CountLines(log, "error #1108"), 25); // backed off, never spun
    // Drops the failures still queued from the 1000 before closing.
    ASSERT_TRUE(SimOk("fault clear"));
    EXPECT_EQ(a.AudioClose(), 0);
}

TEST_F(CapiOpen, NotInstalledFromTheLoopIsAnEmergencyStop)
{
    ASSERT_EQ(a.AudioOpen(), 0);
    // A single failure with this code is enough to end the loop with an emergency stop.
    ASSERT_TRUE(SimOk("fault get 0x1109 1"));
    ASSERT_TRUE(WaitUntil([&] { return Log().find("end of message loop") != std::string::npos; }, 3000));
    std::string log = Log();
    EXPECT_NE(log.find("MessageLoop: CapiGetMessage: error #1109"), std::string::npos);
    EXPECT_NE(log.find("Fatal error: Emergency stop"), std::string::npos);
}

TEST_F(CapiOpen, LogsLandInTheDesignedFiles)
{
    ASSERT_EQ(a.AudioOpen(), 0);
    ASSERT_EQ(a.AudioClose(), 0);
    std::vector<std::string> permanent = FilesWithPrefix(s.dir, "capi_");
    std::vector<std::string> temporary = FilesWithPrefix(s.dir, "_capitmp_");
    ASSERT_EQ(permanent.size(), 1u);
    ASSERT_EQ(temporary.size(), 1u);
    // "capi_%08x.log" and "_capitmp_%08x.log" with the same time stamp.
    std::string p = permanent[0].substr(s.dir.size()), t = temporary[0].substr(s.dir.size());
    // 17 characters, as in "capi_00000000.log".
    EXPECT_EQ(p.size(), strlen("capi_00000000.log"));
    // Cutting the 5-character "capi_" and the 9-character "_capitmp_" prefixes leaves the same
    // stamp and ".log".
    EXPECT_EQ(p.substr(5), t.substr(9));
    std::string line = ReadText(permanent[0]);
    EXPECT_EQ(line.front(), '[');
    // Every log line starts with a fixed-width bracketed prefix: "[" at 0 and "] " at 20 and 21.
    EXPECT_EQ(line.substr(20, 2), "] ");
    // The temporary log also receives the close line.
    EXPECT_NE(ReadText(temporary[0]).find("AudioClose() OK"), std::string::npos);
}

} // namespace
