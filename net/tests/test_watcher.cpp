// The address watcher, in a network namespace of the test's own (needs root).
#include "testenv.h"
#include "net/netsocket.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Zero-initialised, and the parse result is ignored, so the address passed in must be a valid
// literal.
NetAddress Addr(const char* text)
{
    NetAddress a{};
    NetParseAddress(&a, text);
    return a;
}

TEST(AddressWatcher, NewInterfaceAddressIsSeenAndLogged)
{
    // The variable tells the re-executed child apart from the first run, which only launches it
    // and reports.
    if (!getenv("ORVA_NETNS_CHILD")) {
        // Run this test again in a fresh process, which moves into its own namespace.
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ORVA_NETNS_CHILD", "1", 1);
            // /proc/self/exe runs this same test binary again. The filter limits the child to
            // these tests, and "watcher" becomes its argv[0].
            execl("/proc/self/exe", "watcher", "--gtest_filter=AddressWatcher.*", (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // 77 comes from the child when unshare or the veth setup fails, for instance without root,
        // so the test is skipped instead of failed.
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace available";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    if (unshare(CLONE_NEWNET) != 0 ||
        testenv::ShellStatus("ip link set lo up && ip link add v0 type veth peer name v1 >/dev/null 2>&1") != 0)
        _exit(77);
    // NetInit runs after unshare so that it works inside the new namespace, where only the
    // interfaces made above exist.
    NetInit();
    NetAddress own = Addr("10.77.0.1");
    EXPECT_EQ(NetIsLocalInterface(&own), 0);
    ASSERT_EQ(testenv::ShellStatus("ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up"), 0);
    // Each change is polled for up to 5 s, since the watcher picks up changes on its own time.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!NetIsLocalInterface(&own) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(NetIsLocalInterface(&own), 1);
    NetAddress neighbour = Addr("10.77.0.99"), foreign = Addr("10.78.0.1");
    EXPECT_EQ(IsLocalAddress(&neighbour), 1);
    EXPECT_EQ(IsLocalAddress(&foreign), 0);
    // The watcher logs the list after it has put it in place: wait for the line.
    std::string log;
    auto logged = [&] {
        log = testenv::LogText();
        size_t line = log.find("host address");
        return line != std::string::npos && log.find("10.77.0.1", line) != std::string::npos;
    };
    end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!logged() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(logged()) << log;

    ASSERT_EQ(testenv::ShellStatus("ip addr del 10.77.0.1/24 dev v0"), 0);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (NetIsLocalInterface(&own) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(NetIsLocalInterface(&own), 0);
    // With the address removed, its subnet no longer makes the neighbour local.
    EXPECT_EQ(IsLocalAddress(&neighbour), 0);
}

} // namespace
