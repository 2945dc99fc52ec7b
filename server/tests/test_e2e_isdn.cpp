// The real orva with the ISDN adapter (isdnvoice.oba) on the CAPI simulator and the
// scripted test plug-in: whole calls offered, played to, keyed and cleared through
// capisimctl, checked in the server's log, the shared dialog table and the
// simulator's own view of the line (call states, audio received, protocol faults).
#include "helper_e2e.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t kVoiceRule = DLGF_ACTIVE | DLGF_INCOMING | DLGF_SPEECH;

struct IsdnEndToEnd : ::testing::Test {
    E2eServer s;
    void SetUp() override
    {
        s.isdn = true;
        s.Create();
    }
    // The ISDN adapter's log files anywhere under the test's folders.
    std::set<std::string> AdapterLogs()
    {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(s.f.root, ec)) {
            std::string n = e.path().filename().string();
            if (n.rfind("_capitmp_", 0) == 0 || n.rfind("capi_", 0) == 0)
                out.insert(e.path().string());
        }
        return out;
    }
    void TearDown() override
    {
        if (HasFailure()) {
            fprintf(stderr, "---- orva.log ----\n%s\n", s.Log().c_str());
            fprintf(stderr, "---- simulator ----\n%s\n%s\n", s.Capi("calls").c_str(),
                    s.Capi("violations").c_str());
        }
        s.Destroy();
    }

    bool WaitField(int call, const std::string& key, const std::string& value, unsigned ms = 5000)
    {
        return E2eWait([&] { return s.CapiField(call, key) == value; }, ms);
    }
    // The reject value of the adapter's CONNECT_RESP to the call's offer, as the
    // simulator traced it; "" when the offer was never answered.
    std::string ConnectResp(int call)
    {
        char plci[32];
        snprintf(plci, sizeof plci, " PLCI=0x%lx ", strtoul(s.CapiField(call, "plci").c_str(), nullptr, 0));
        std::string trace = s.Capi("trace");
        for (size_t at = 0; (at = trace.find("app> CONNECT_RESP ", at)) != std::string::npos; ++at) {
            std::string line = trace.substr(at, trace.find('\n', at) - at);
            size_t r = line.find(" Reject=");
            if (line.find(plci) != std::string::npos && r != std::string::npos)
                return line.substr(r + 8, line.find(' ', r + 8) - r - 8);
        }
        return "";
    }
    // The protocol as the simulator judged it: no violation, no indication unanswered.
    void ExpectCleanProtocol()
    {
        EXPECT_EQ(s.Capi("violations"), "OK 0");
        EXPECT_TRUE(E2eWait([&] { return s.Capi("pending") == "OK"; }, 2000)) << s.Capi("pending");
    }
};

TEST_F(IsdnEndToEnd, WholeCallFromOfferToRelease)
{
    std::string script = s.Script("talk.txt", "say Willkommen\nkeys 2 10000\nwaitabort\n");
    std::set<std::string> before = AdapterLogs();
    ASSERT_TRUE(s.Start({{.target = "22*=7*", .resource = script}})) << s.Log();
    // A national calling number reaches the server with its trunk prefix.
    int c = s.CapiOffer("calling=5550100 called=2201");
    ASSERT_GE(c, 0);
    ASSERT_TRUE(s.WaitLog("testdlg: start " E2E_PLUGIN_NAME " local=701 remote=05550100 conn="));
    EXPECT_TRUE(s.WaitLog("speech connect from 05550100 to 2201 (=> 701): accepted"));
    ASSERT_TRUE(WaitField(c, "n", "N-ACT")) << s.Capi("call? " + std::to_string(c));
    EXPECT_EQ(s.CapiField(c, "p"), "P-ACT");
    EXPECT_EQ(ConnectResp(c), "0x0");  // accepted on the first ring

    // The console's view: one busy slot with the call's numbers.
    ASSERT_TRUE(E2eWait([&] { return s.BusySlots() == 1; }, 3000));
    const SharedDialogRecord* row = s.BusyRow();
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, E2E_PLUGIN_NAME);
    EXPECT_STREQ(row->remoteNumber, "05550100");
    EXPECT_STREQ(row->localNumber, "701");

    // The spoken prompt reaches the far end as voice, not as silence.
    ASSERT_TRUE(s.WaitLog("testdlg: said 'Willkommen'", 10000));
    EXPECT_GT(atol(s.CapiField(c, "rx_bytes").c_str()), 1600) << "less than 0.2 s of prompt on the line";
    std::string level = s.Capi("level " + std::to_string(c));
    ASSERT_EQ(level.rfind("OK ", 0), 0u) << level;
    EXPECT_GT(atol(level.c_str() + 3), 100) << "the prompt arrived as silence";

    // Keys from the far end: listening was switched on with the B3 link.
    EXPECT_EQ(s.CapiField(c, "dtmf_listen"), "1");
    EXPECT_EQ(s.Capi("dtmf " + std::to_string(c) + " 42"), "OK");
    EXPECT_TRUE(s.WaitLog("testdlg: keys '42'"));

    // The far end hangs up: the dialog ends and its slot is freed.
    EXPECT_EQ(s.Capi("hangup " + std::to_string(c)), "OK");
    EXPECT_TRUE(s.WaitLog("testdlg: aborted"));
    EXPECT_TRUE(s.WaitLog("dialog " E2E_PLUGIN_NAME " finished"));
    EXPECT_TRUE(E2eWait([&] { return s.BusySlots() == 0; }, 3000));
    EXPECT_TRUE(WaitField(c, "ended", "1"));
    ExpectCleanProtocol();
    // The adapter's own logs hold calling numbers: for the service's group only.
    int logs = 0;
    for (const std::string& path : AdapterLogs()) {
        if (before.count(path))
            continue;  // copied in with the program folder, not written by this server
        ++logs;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << path;
    }
    EXPECT_GT(logs, 0) << "the adapter wrote no log under the program's folders";
}

TEST_F(IsdnEndToEnd, RingAnswersReachTheNetwork)
{
    std::string deny = s.Script("deny.txt", "request 1\n");
    std::string cb = s.Script("cb.txt", "request 2\n");
    ASSERT_TRUE(s.Start({{.target = "100", .resource = deny},
                         {.target = "200", .resource = cb},
                         {.source = "0815", .target = "300", .flags = kVoiceRule | DLGF_REDIRECT}}))
        << s.Log();
    struct Case {
        const char* called;
        const char* reject;     // the adapter's answer to the offer ("" none)
        const char* deflected;  // where the network deflected the call to
    } cases[] = {
        {"100", "0x2", "-"},    // refused by the plug-in: normal clearing
        {"200", "0x2", "-"},    // call-back after the hang-up: the offer is cleared too
        {"300", "", "0815"},    // deflected by a redirect rule, no CONNECT_RESP
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.called);
        int c = s.CapiOffer(std::string("calling=5550101 called=") + k.called);
        ASSERT_GE(c, 0);
        EXPECT_TRUE(WaitField(c, "ended", "1")) << s.Capi("call? " + std::to_string(c));
        EXPECT_EQ(ConnectResp(c), k.reject);
        EXPECT_EQ(s.CapiField(c, "deflected"), k.deflected);
    }
    // No rule: the server asks to be asked again, the line keeps ringing unanswered
    // until the caller gives up, and the refusal is logged once.
    int c = s.CapiOffer("calling=5550101 called=999");
    ASSERT_GE(c, 0);
    EXPECT_TRUE(WaitField(c, "alerted", "1"));
    EXPECT_TRUE(s.WaitLog("to 999: no dialog rule / no resources"));
    EXPECT_EQ(s.CapiField(c, "p"), "P-2");
    EXPECT_EQ(s.Capi("hangup " + std::to_string(c)), "OK");
    EXPECT_TRUE(WaitField(c, "ended", "1"));
    EXPECT_EQ(ConnectResp(c), "");
    EXPECT_EQ(E2eCount(s.Log(), "to 999: no dialog rule / no resources"), 1);
    EXPECT_EQ(E2eCount(s.Log(), "to 100: denied"), 1);
    EXPECT_EQ(E2eCount(s.Log(), "redirect to 0815"), 1);
    // The call-back dialog ran after the caller's hang-up, without a line.
    EXPECT_TRUE(s.WaitLog("conn=-1 entry=0 kind=0 incoming=0"));
    EXPECT_TRUE(E2eWait([&] { return s.BusySlots() == 0; }, 3000));
    ExpectCleanProtocol();
}

}  // namespace

namespace {

// A hang-up ends a dialog waiting in WaitForAbort at once: the event wakes the wait,
// which no longer finds out at its next 100 ms step. Ten calls in a row.
TEST_F(IsdnEndToEnd, HangUpEndsTheDialogWithoutAPollPeriod)
{
    std::string script = s.Script("wait.txt", "apiwaitabort\n");
    ASSERT_TRUE(s.Start({{.resource = script}})) << s.Log();
    std::vector<double> ended;
    for (int i = 0; i < 10; ++i) {
        int c = s.CapiOffer("calling=555010" + std::to_string(i) + " called=2201");
        ASSERT_GE(c, 0);
        ASSERT_TRUE(E2eWait([&] { return E2eCount(s.Log(), "testdlg: waiting for abort") == i + 1; }, 10000))
            << "call " << i;
        ASSERT_EQ(s.Capi("hangup " + std::to_string(c)), "OK");
        auto hungUp = std::chrono::steady_clock::now();
        // Polled finely here: the figure is the dialog's, not this loop's.
        while (s.BusySlots() != 0 && std::chrono::steady_clock::now() - hungUp < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        ended.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - hungUp).count());
        ASSERT_TRUE(WaitField(c, "ended", "1"));
    }
    // A 100 ms poll would spread the endings evenly over its step (8 of 10 inside 30 ms
    // by chance about once in 700 runs); a woken wait ends nearly all at once, and a
    // loaded machine may still delay one or two.
    int quick = 0;
    for (double ms : ended) quick += ms < 30.0 ? 1 : 0;
    EXPECT_GE(quick, 8) << ::testing::PrintToString(ended);
    ExpectCleanProtocol();
}

} // namespace
