#include "proctable.h"
#include "testenv.h"
#include "shm.h"
#include "timevalue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct ProcTableTest : ::testing::Test {
    void SetUp() override
    {
        std::string prefix = testenv::ShmPrefix(std::string("pt_") +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
        ASSERT_EQ(ProcInfoOpen(), 1);
    }
    void TearDown() override
    {
        ProcInfoClose();
        ShmUnlink(PROCINFO_TABLE_NAME);
        ShmUnlink(PROCINFO_MUTEX_NAME);
        ShmUnlink(PROCINFO_EVENT_NAME);
        TimeSetNowHook(nullptr);
    }
};

int SlotIndex(ProcInfoSlot* s)
{
    return s ? (int)(s - ProcInfoSlotAt(0)) : -1;
}

TEST_F(ProcTableTest, ConcurrentClaimsFromProcessesGetDistinctSlots)
{
    const int kChildren = 12;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kChildren; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // A fresh opener in every child, as separate programs would be.
            ProcInfoClose();
            if (!ProcInfoOpen())
                _exit(1);
            int idx = SlotIndex(ProcInfoGetSlot(nullptr));
            if (write(fds[1], &idx, sizeof idx) != sizeof idx)
                _exit(2);
            _exit(0);
        }
        kids.push_back(pid);
    }
    std::set<int> seen;
    for (int i = 0; i < kChildren; i++) {
        int idx = -1;
        ASSERT_EQ(read(fds[0], &idx, sizeof idx), (ssize_t)sizeof idx);
        EXPECT_GE(idx, 0);
        seen.insert(idx);
    }
    for (pid_t k : kids)
        waitpid(k, nullptr, 0);
    EXPECT_EQ((int)seen.size(), kChildren);
    for (int idx : seen)
        EXPECT_NE(ProcInfoSlotAt(idx)->pid, 0u);
    close(fds[0]);
    close(fds[1]);
}

// Programs that start together on a table nobody holds yet: one creates it and its
// lock, and every claim still lands in a slot of its own.
TEST_F(ProcTableTest, FreshTableClaimedByProcessesStartingTogether)
{
    ProcInfoClose();
    ShmUnlink(PROCINFO_TABLE_NAME);
    ShmUnlink(PROCINFO_MUTEX_NAME);
    ShmUnlink(PROCINFO_EVENT_NAME);
    const int kChildren = 16;
    int results[2], go[2], done[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kChildren; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(done[1]);
            char c;
            if (read(go[0], &c, 1) != 0)  // all start when the parent closes its end
                _exit(3);
            int idx = -1;
            if (ProcInfoOpen())
                idx = SlotIndex(ProcInfoGetSlot(nullptr));
            if (write(results[1], &idx, sizeof idx) != sizeof idx)
                _exit(2);
            // Stay open until all have claimed, or the table would be made anew.
            if (read(done[0], &c, 1) != 0)
                _exit(4);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    close(done[0]);
    std::set<int> seen;
    for (int i = 0; i < kChildren; i++) {
        int idx = -1;
        ASSERT_EQ(read(results[0], &idx, sizeof idx), (ssize_t)sizeof idx);
        EXPECT_GE(idx, 0);
        seen.insert(idx);
    }
    close(done[1]);
    for (pid_t k : kids)
        waitpid(k, nullptr, 0);
    EXPECT_EQ((int)seen.size(), kChildren);
    close(results[0]);
    close(results[1]);
    ASSERT_EQ(ProcInfoOpen(), 1);
}

// A thread whose wait timed out while another thread of the process held the lock
// must not make that thread's leave a no-op: the lock would stay taken for good.
TEST_F(ProcTableTest, TimedOutThreadDoesNotKeepTheLockFromOthers)
{
    std::atomic<int> step{0};
    std::thread holder([&] {
        ProcInfoEnter();
        step = 1;
        while (step != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ProcInfoLeave();
        step = 3;
        // Still alive: a robust lock would be handed on by the thread's end alone.
        while (step != 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (step != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ProcInfoEnter();  // times out after 2 s and goes on without the lock
    ProcInfoLeave();
    step = 2;
    while (step != 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Another process gets the lock.
    pid_t pid = fork();
    if (pid == 0) {
        ShmMutex m;
        _exit(ShmMutexOpen(&m, PROCINFO_MUTEX_NAME) && ShmMutexLock(&m, testenv::kPatienceMs) > 0 ? 0 : 1);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    step = 4;
    holder.join();
}

TEST_F(ProcTableTest, OwnSlotIsFoundAgainAndTableFullGivesNull)
{
    ProcInfoSlot* own = ProcInfoGetSlot(nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->pid, (uint32_t)getpid());
    EXPECT_EQ(own->enterCount, 0u);
    // A program launched by the watchdog finds the slot holding its pid.
    EXPECT_EQ(ProcInfoGetSlot(nullptr), own);
    EXPECT_EQ(own->enterCount, 1u);
    EXPECT_NE(own->lastEnter, 0u);

    for (int i = 1; i < ProcInfoSlotCount; i++)
        ASSERT_NE(ProcInfoAddSlot("/opt/x/prog"), nullptr);
    ProcInfoTable before;
    memcpy(&before, ProcInfoBase(), sizeof before);
    EXPECT_EQ(ProcInfoAddSlot("/opt/x/prog"), nullptr);
    EXPECT_EQ(memcmp(&before, ProcInfoBase(), sizeof before), 0);
}

TEST_F(ProcTableTest, LaunchRequestIsFoundByNameSoTheServerCountsAsRunning)
{
    ProcInfoSlot* s = ProcInfoAddSlot("/opt/orvabox/orva");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->pid, (uint32_t)ProcInfoLaunchPid);
    EXPECT_EQ(s->command, (uint32_t)LaunchRequest);
    EXPECT_EQ(ProcInfoGetSlot("ORVA"), s);
    EXPECT_EQ(ProcInfoGetSlot("orvagui"), nullptr);
    ServerSlot = ProcInfoGetSlot("orva");
    EXPECT_EQ(ServerRunning(), 1);
    EXPECT_EQ(ProcInfoWaitChange(0), 1);  // the request set the change signal
}

TEST_F(ProcTableTest, KilledHolderDoesNotBlockTheNextEnter)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        ProcInfoClose();
        ProcInfoOpen();
        ProcInfoEnter();
        char c = 1;
        if (write(fds[1], &c, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    size_t logged = testenv::LogText().size();
    ASSERT_NE(ProcInfoGetSlot(nullptr), nullptr);
    // Taken over, not waited out, and usable again afterwards.
    ProcInfoEnter();
    ProcInfoLeave();
    std::string log = testenv::LogText().substr(logged);
    EXPECT_EQ(log.find("error: ProcInfoEnter()"), std::string::npos) << log;
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ProcTableTest, WatchAliveWindowAndValueBounds)
{
    static TimeValue fixed = 1700000000;
    TimeSetNowHook([] { return fixed; });
    struct {
        uint32_t stamp;
        int alive;
    } cases[] = {{0, 0}, {1, 1}, {fixed - 300, 1}, {fixed - 301, 0}, {fixed + 5, 0}, {fixed, 1}};
    for (auto& c : cases) {
        ProcInfoBase()->watchAlive = c.stamp;
        EXPECT_EQ(ProcInfoWatchAlive(), c.alive) << c.stamp;
    }
    ServerSlot = ProcInfoGetSlot(nullptr);
    EXPECT_EQ(ServerSetValue(StatMemory, 42), 1);
    EXPECT_EQ(ServerGetValue(StatMemory), 42u);
    ProcInfoSlot copy = *ServerSlot;
    EXPECT_EQ(ServerGetValue(7), 0u);
    EXPECT_EQ(ServerSetValue(-1, 5), 0);
    EXPECT_EQ(ServerSetValue(7, 5), 0);
    EXPECT_EQ(memcmp(&copy, ServerSlot, sizeof copy), 0);
}

TEST_F(ProcTableTest, CommandHandshakeWithAnotherProcess)
{
    // Waits that the other process meets are generous; those meant to run out are short.
    ServerCommandPollMs = 10;
    ServerCommandTakenMs = testenv::kPatienceMs;
    ServerCommandDoneMs = testenv::kPatienceMs;
    std::vector<std::string> messages;
    static std::vector<std::string>* sink = &messages;
    ServerCommandMessageHook = [](const char* text, const char*) { sink->push_back(text); };

    ServerSlot = nullptr;
    EXPECT_EQ(ServerCommand(CmdDialogsStart), 0);
    EXPECT_TRUE(messages.empty());

    ProcInfoSlot* slot = ProcInfoAddSlot("/opt/orvabox/orva");
    ServerSlot = slot;
    // A "server" process that takes commands: 1 is done, 7 fails, 9 is taken and never answered.
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 12000; i++) {  // killed at the end; 60 s if the test fails first
            uint32_t w = ProcInfoLoad(&slot->command);
            uint32_t code = w & 0xFF;
            if (code == 1 || code == 7 || code == 9) {
                ProcInfoOr(&slot->command, CommandTaken);
                if (code == 1)
                    ProcInfoOr(&slot->command, CommandDone);
                if (code == 7)
                    ProcInfoOr(&slot->command, CommandFailed);
            }
            usleep(5000);
        }
        _exit(0);
    }
    EXPECT_EQ(ServerCommand(CmdDialogsStart), 1);
    EXPECT_EQ(slot->command, 0u);
    EXPECT_EQ(ServerCommand(CmdHttpStart), 0);
    EXPECT_EQ(slot->command, 0u);
    EXPECT_TRUE(messages.empty());
    ServerCommandDoneMs = 600;
    EXPECT_EQ(ServerCommand(CmdAdStart), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Der Server benötigt zu lange um die Anforderung zu bearbeiten.");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Nobody takes it: the word is left as written.
    ServerCommandTakenMs = 300;
    EXPECT_EQ(ServerCommand(CmdDialogsStop), 0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "Der Server reagiert nicht auf die Anforderung.");
    EXPECT_EQ(slot->command, (uint32_t)CmdDialogsStop);
    ServerCommandMessageHook = nullptr;
}

TEST_F(ProcTableTest, ReusedPidIsNotTakenForTheSlotOwner)
{
    ProcInfoSlot* own = ProcInfoGetSlot(nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(ProcInfoSlotProcessAlive(own), 1);
    // The same pid claimed "before" this process started: someone else's slot.
    own->created = 1000;
    own->lastEnter = 0;
    EXPECT_EQ(ProcInfoSlotProcessAlive(own), 0);
    own->pid = 0;
    EXPECT_EQ(ProcInfoSlotProcessAlive(own), 0);
}

TEST_F(ProcTableTest, CloseWakesAWaiter)
{
    ProcInfoWaitChange(0);
    pid_t pid = fork();
    if (pid == 0) {
        ProcInfoClose();
        ProcInfoOpen();
        usleep(50000);
        ProcInfoClose();
        _exit(0);
    }
    EXPECT_EQ(ProcInfoWaitChange(testenv::kPatienceMs), 1);
    waitpid(pid, nullptr, 0);
}

// Threads that outlive a stop (network sessions) write the server slot's counters
// while the table is closed: none may write into the unmapped table.
TEST_F(ProcTableTest, CounterWritesDuringCloseNeverTouchTheUnmappedTable)
{
    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            for (uint32_t v = 0; !stop.load(std::memory_order_relaxed); ++v) {
                written += ServerSetValue(StatMwtpClients, v);
                ServerGetValue(StatMwtpClients);
                if (t == 0)
                    ServerRunning();
            }
        });
    for (int round = 0; round < 300; ++round) {
        if (round)
            ASSERT_EQ(ProcInfoOpen(), 1);
        std::atomic_ref<ProcInfoSlot*>(ServerSlot).store(ProcInfoGetSlot(nullptr));
        // Let the writers see the slot before it goes again.
        for (long seen = written.load(); written.load() == seen && written.load() < 1000000;)
            std::this_thread::yield();
        ProcInfoClose();
    }
    stop = true;
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(ServerSlot, nullptr);
    EXPECT_EQ(ServerSetValue(StatMwtpClients, 1), 0);
    ASSERT_EQ(ProcInfoOpen(), 1);  // TearDown closes it
}

}  // namespace
