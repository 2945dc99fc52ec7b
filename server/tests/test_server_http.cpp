// The real orva with its web server: started with the server, stopped and started
// again by commands 8 and 7, stopped with the server.
#include "helper_server.h"

#include "proctable.h"
#include "testenv.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

TEST(ServerHttp, CommandsSevenAndEightStartAndStopTheWebServer)
{
    // A result of 0 means no free port was found.
    int port = testenv::LowFreePort();
    ASSERT_NE(port, 0);
    ServerFolder f;
    std::string www = testenv::MakeTempDir("www-");
    testenv::WriteFile(www + "index.html", "served by orva\n");
    // The profile turns on the web interface with a single [http00] site serving the temporary
    // folder on the chosen port.
    f.Create("[main]\n\n[http]\nonline=yes\n\n[http00]\ndocroot=" + www + "\nport=" + std::to_string(port) + "\n");
    pid_t pid = f.Start({});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(f.WaitLog("-- ORVA server started", 10000)) << f.LogText();
    // The web server starts before the started line.
    int started = f.LogLine("HTTP interface started");
    EXPECT_GE(started, 0) << f.LogText();
    EXPECT_LT(started, f.LogLine("-- ORVA server started"));
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(testenv::Shell("curl -sS " + url), "served by orva\n");

    ASSERT_EQ(ProcInfoOpen(), 1);
    // The command helper writes into this global slot, so it is taken before the first command and
    // cleared before the folder is removed.
    ServerSlot = ProcInfoGetSlot("/orva");
    ASSERT_NE(ServerSlot, nullptr);
    // ServerCommand returns 1 when the command was carried out.
    EXPECT_EQ(ServerCommand(CmdHttpStop), 1);
    EXPECT_TRUE(f.WaitLog("HTTP interface stopped", 5000));
    int rc = 0;
    testenv::Shell("curl -sS " + url + " 2>/dev/null", &rc);
    // curl exits nonzero once the port has no listener.
    EXPECT_NE(rc, 0);  // nothing listens

    EXPECT_EQ(ServerCommand(CmdHttpStart), 1);
    // No log wait is needed: the restarted web server answers at once.
    EXPECT_EQ(testenv::Shell("curl -sS " + url), "served by orva\n");

    EXPECT_EQ(ServerCommand(CmdServerStop), 1);
    EXPECT_EQ(WaitExit(pid, 10000), 0);
    std::string log = f.LogText();
    // rfind takes the last stop line, from server shutdown rather than command 8.
    EXPECT_LT(log.rfind("HTTP interface stopped"), log.rfind("-- ORVA server stopped"));
    ServerSlot = nullptr;
    f.Destroy();
    testenv::RemoveTree(www);
}
