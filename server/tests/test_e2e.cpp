// The real orva in a temporary program folder with the simulated line and the
// scripted test plug-in: calls from ring to release, the answers as the line sees
// them, the scheduler, the server commands and the dead-dialog restart.
#include "helper_e2e.h"
#include "testenv.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const uint32_t kVoiceRule = DLGF_ACTIVE | DLGF_INCOMING | DLGF_SPEECH;

struct EndToEnd : ::testing::Test {
    E2eServer s;
    void SetUp() override { s.Create(); }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "---- orva.log ----\n%s\n", s.Log().c_str());
        s.Destroy();
    }
    std::string Conn(int c) { return std::to_string(c); }
};

// The TCP ports the process listens on: its sockets among the LISTEN entries of
// /proc/net/tcp and tcp6.
std::set<int> ListeningPorts(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string link = std::filesystem::read_symlink(e.path(), ec).string();
        if (link.rfind("socket:[", 0) == 0)
            inodes.insert(link.substr(8, link.size() - 9));
    }
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode))
                ports.insert((int)strtol(local.substr(local.rfind(':') + 1).c_str(), nullptr, 16));
        }
    }
    return ports;
}

TEST_F(EndToEnd, MatchedCallRunsThePluginAndHangupFreesTheSharedSlot)
{
    std::string script = s.Script("talk.txt", "say Willkommen\nkeys 2 10000\nwaitabort\n");
    ASSERT_TRUE(s.Start({{.target = "22*=7*", .resource = script}})) << s.Log();
    int c = s.Call("5550100", "2201");
    ASSERT_GE(c, 0);
    ASSERT_TRUE(s.SimWait("accept " + Conn(c) + " kind 1"));
    ASSERT_TRUE(s.WaitLog("testdlg: start " E2E_PLUGIN_NAME " local=701 remote=5550100"));
    EXPECT_TRUE(s.WaitLog("speech connect from 5550100 to 2201 (=> 701): accepted"));

    // The console's view: one busy slot with the call's numbers.
    ASSERT_TRUE(E2eWait([&] { return s.BusySlots() == 1; }, 3000));
    const SharedDialogRecord* row = s.BusyRow();
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, E2E_PLUGIN_NAME);
    EXPECT_STREQ(row->remoteNumber, "5550100");
    EXPECT_STREQ(row->localNumber, "701");
    EXPECT_EQ(row->connections[0].handle, c);
    EXPECT_NE(row->started, 0u);  // the thread handle itself never leaves the server

    // The prompt, where the dialog API plays one, reaches the line.
    ASSERT_TRUE(s.WaitLog("testdlg: said", 5000) || s.WaitLog("testdlg: say unavailable", 100));
    if (s.Log().find("testdlg: said") != std::string::npos) {
        std::string sent = s.Sim("sent " + Conn(c) + " " + s.f.root + "/sent.raw");
        EXPECT_EQ(sent.compare(0, 3, "ok "), 0) << sent;
        EXPECT_GT(atoi(sent.c_str() + 3), 0) << "no prompt audio on the line";
        printf("prompt samples on the line: %s\n", sent.c_str() + 3);
    }
    EXPECT_EQ(s.Sim("dtmf " + Conn(c) + " 4"), "ok 0");
    EXPECT_EQ(s.Sim("dtmf " + Conn(c) + " 2"), "ok 0");
    EXPECT_TRUE(s.WaitLog("testdlg: keys '42'"));

    EXPECT_EQ(s.Sim("hangup " + Conn(c)), "ok 0");
    EXPECT_TRUE(s.WaitLog("testdlg: aborted"));
    EXPECT_TRUE(s.WaitLog("dialog " E2E_PLUGIN_NAME " finished"));
    EXPECT_TRUE(E2eWait([&] { return s.BusySlots() == 0; }, 3000));
}

TEST_F(EndToEnd, RingAnswersReachTheLine)
{
    std::string deny = s.Script("deny.txt", "request 1\n");
    std::string cb = s.Script("cb.txt", "request 2\n");
    ASSERT_TRUE(s.Start({{.target = "100", .resource = deny},
                         {.target = "200", .resource = cb},
                         {.source = "0815", .target = "300", .flags = kVoiceRule | DLGF_REDIRECT}}))
        << s.Log();
    struct Case {
        const char* called;
        std::string line;  // what the simulated line did ("%d" is the connection)
    } cases[] = {
        {"100", "reject %d value 34"},  // refused by the plug-in
        {"200", "reject %d value 35"},  // call-back after the hang-up
        {"300", "deflect %d to 0815"},
        {"999", "ring %d answer -1"},   // no rule: ask again
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.called);
        int c = s.Call("5550101", k.called);
        ASSERT_GE(c, 0);
        char want[64];
        snprintf(want, sizeof want, k.line.c_str(), c);
        EXPECT_TRUE(s.SimWait(want)) << s.Sim("count");
        if (std::string(k.called) == "999") {
            // Asked again and again, logged once.
            snprintf(want, sizeof want, "ring %d answer -1", c);
            EXPECT_TRUE(s.SimWait("ring " + Conn(c) + " answer -1"));
            s.Sim("hangup " + Conn(c));
        }
    }
    EXPECT_EQ(E2eCount(s.Log(), "to 999: no dialog rule / no resources"), 1);
    EXPECT_EQ(E2eCount(s.Log(), "to 100: denied"), 1);
    EXPECT_EQ(E2eCount(s.Log(), "redirect to 0815"), 1);
    // The call-back dialog ran after the caller's hang-up, without a line.
    EXPECT_TRUE(s.WaitLog("conn=-1 entry=0 kind=0 incoming=0"));
    EXPECT_TRUE(E2eWait([&] { return s.BusySlots() == 0; }, 3000));
}

TEST_F(EndToEnd, ScheduledSystemRuleStarts)
{
    std::string script = s.Script("sys.txt", "waitabort\n");
    ASSERT_TRUE(s.Start({{.resource = script,
                          .flags = DLGF_ACTIVE | DLGF_SCHEDULED | DLGF_SYSTEM,
                          .repeat = 1}}))
        << s.Log();
    EXPECT_TRUE(s.WaitLog("testdlg: start", 5000));
    ASSERT_TRUE(E2eWait([&] { return s.BusySlots() == 1; }, 3000));
    const SharedDialogRecord* t = s.Dialogs();
    for (int i = 0; i < DIALOG_SLOTS; ++i)
        if (t[i].state) {
            EXPECT_EQ(t[i].incoming, 0u);
            EXPECT_NE(t[i].flags & DLGF_SYSTEM, 0u);
        }
    // System dialogs are neither counted nor logged, but a stop still waits for them.
    EXPECT_EQ(E2eCount(s.Log(), "dialog " E2E_PLUGIN_NAME " started"), 0);
    EXPECT_EQ(ProcInfoLoad(&s.slot->stats[StatActiveDialogs]), 0u);
    EXPECT_EQ(s.Command(CmdDialogsStop), (uint32_t)CmdDialogsStop | CommandTaken | CommandDone);
    EXPECT_GE(s.f.LogLine("stopping dialog module, 1 dialog still active"), 0);
    EXPECT_TRUE(s.WaitLog("testdlg: aborted"));
    EXPECT_EQ(s.BusySlots(), 0);
}

TEST_F(EndToEnd, CommandsActOnTheDialogs)
{
    std::string script = s.Script("wait.txt", "waitabort\n");
    ASSERT_TRUE(s.Start({{.resource = script}}, {"-r"})) << s.Log();
    const uint32_t done = CommandTaken | CommandDone;

    EXPECT_EQ(s.Command(CmdDialogsStart), CmdDialogsStart | done);
    EXPECT_TRUE(s.WaitLog("dialog module started"));
    EXPECT_EQ(ProcInfoLoad(&s.slot->status) & 1, 1u);
    int a = s.Call("5550102", "400");
    EXPECT_TRUE(s.SimWait("accept " + Conn(a) + " kind 1"));
    ASSERT_TRUE(s.WaitLog("testdlg: start"));

    // Refusing: the next call is left to other equipment, the running one goes on.
    EXPECT_EQ(s.Command(CmdDialogsRefuse), CmdDialogsRefuse | done);
    EXPECT_EQ(ProcInfoLoad(&s.slot->status) & 1, 0u);
    int b = s.Call("5550103", "400");
    EXPECT_TRUE(s.SimWait("ignore " + Conn(b)));
    EXPECT_EQ(s.BusySlots(), 1);

    EXPECT_EQ(s.Command(CmdDialogsAccept), CmdDialogsAccept | done);
    int c = s.Call("5550104", "400");
    EXPECT_TRUE(s.SimWait("accept " + Conn(c) + " kind 1"));
    EXPECT_TRUE(E2eWait([&] { return s.BusySlots() == 2; }, 3000));
    EXPECT_TRUE(E2eWait([&] { return ProcInfoLoad(&s.slot->stats[StatActiveDialogs]) == 2; }, 3000));

    // Stop: both dialogs end on the abort and hang up their lines.
    EXPECT_EQ(s.Command(CmdDialogsStop), CmdDialogsStop | done);
    EXPECT_GE(s.f.LogLine("stopping dialog module, 2 dialogs still active"), 0);
    EXPECT_EQ(E2eCount(s.Log(), "testdlg: aborted"), 2);
    EXPECT_EQ(s.BusySlots(), 0);
    EXPECT_GE(s.f.LogLine("dialog module stopped"), 0);

    EXPECT_EQ(s.Command(CmdDialogsStart), CmdDialogsStart | done);
    int d = s.Call("5550105", "400");
    EXPECT_TRUE(s.SimWait("accept " + Conn(d) + " kind 1"));
    ASSERT_TRUE(E2eWait([&] { return s.BusySlots() == 1; }, 3000));

    // Command 4 ends the server and leaves its slot, with bit 0 for a "+r" relaunch.
    ProcInfoStore(&s.slot->command, CmdServerRestart);
    EXPECT_EQ(WaitExit(s.pid, 10000), 0);
    EXPECT_TRUE(s.WaitLog("-- ORVA server killed"));
    EXPECT_EQ(ProcInfoLoad(&s.slot->pid), (uint32_t)s.pid);
    EXPECT_EQ(ProcInfoLoad(&s.slot->status) & 1, 1u);
    // The text-to-speech adapter was opened at both starts and closed at both stops.
    EXPECT_EQ(E2eCount(s.Log(), "TTS adapter <"), 2);
}

TEST_F(EndToEnd, DeadDialogStopsTheServerForRestart)
{
    // The plug-in's alive stamp is 700 s old and it never stamps again.
    std::string script = s.Script("stale.txt", "stale 700\n");
    ASSERT_TRUE(s.Start({{.resource = script}})) << s.Log();
    int c = s.Call("5550106", "500");
    ASSERT_GE(c, 0);
    EXPECT_TRUE(s.WaitLog("testdlg: stale"));
    EXPECT_TRUE(s.WaitLog("system error: dialog " E2E_PLUGIN_NAME " is dead", 5000));
    EXPECT_EQ(WaitExit(s.pid, 10000), 0);
    EXPECT_TRUE(s.WaitLog("-- ORVA server stopped for restart"));
    EXPECT_NE(ProcInfoLoad(&s.slot->command) & RestartPending, 0u);
    EXPECT_EQ(ProcInfoLoad(&s.slot->pid), (uint32_t)s.pid);  // kept for the watchdog
}

// A server a test starts listens only where the test says: its profile names no MWTP
// port, yet it takes none of the demo's ports and no default one. Only the SSDP
// description server's port is the system's pick.
TEST_F(EndToEnd, ServerListensOnlyOnPortsTheTestGaveIt)
{
    std::string script = s.Script("wait.txt", "waitabort\n");
    ASSERT_TRUE(s.Start({{.target = "22*=7*", .resource = script}})) << s.Log();
    ASSERT_TRUE(s.WaitLog("MWTP/2.0 service listening on port", testenv::kPatienceMs)) << s.Log();
    std::string profile = testenv::ReadFile(s.f.program + "/orva.obp");
    std::set<int> given;
    std::regex key(R"((^|\n)\s*(ssl)?port\s*=\s*(\d+))", std::regex::icase);
    for (std::sregex_iterator m(profile.begin(), profile.end(), key), end; m != end; ++m)
        given.insert(std::stoi((*m)[3]));
    int low = 0, high = 0;
    sscanf(testenv::ReadFile("/proc/sys/net/ipv4/ip_local_port_range").c_str(), "%d %d", &low, &high);
    std::set<int> listening = ListeningPorts(s.pid);
    EXPECT_FALSE(listening.empty());
    for (int port : listening)
        EXPECT_TRUE(given.count(port) || (port >= low && port <= high))
            << "listens on port " << port << ", which the test did not give it\n" << profile;
    std::string log = s.Log();
    for (int port : {8080, 8090, 7667, 7668, 8668, 8669, 8888, 2525, 2587, 25, 465})
        EXPECT_FALSE(std::regex_search(log, std::regex("port " + std::to_string(port) + "\\b"))) << log;
}

}  // namespace
