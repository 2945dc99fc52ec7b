// MWTP client list: merging by client name, expiry, order, and the shared-memory
// layout as another process reads it.
#include "testenv.h"
#include "mwtp/mwtp_clients.h"
#include "shm.h"
#include "timevalue.h"

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

TimeValue g_now = 1700000000;
TimeValue FakeNow()
{
    return g_now;
}

NetAddress Ip4(const char* text)
{
    NetAddress a{};
    a.family = NET_FAMILY_IPV4;
    inet_pton(AF_INET, text, a.address);
    return a;
}

struct MwtpClients : ::testing::Test {
    void SetUp() override
    {
        testenv::ProgramFolder("mwtpcl-");
        TimeSetNowHook(FakeNow);
        g_now = 1700000000;
        ASSERT_TRUE(MwtpClientListOpen());
        MwtpClientsClear();
        list = MwtpClientListView();
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override
    {
        MwtpClientsClear();
        MwtpClientListClose();
        ShmUnlink(MWTP_CLIENT_LIST_NAME);
        TimeSetNowHook(nullptr);
    }
    const MwtpClientList* list = nullptr;
};

TEST_F(MwtpClients, SameClientFromTwoAddressesIsOneRow)
{
    NetAddress a = Ip4("127.0.0.1"), b = Ip4("10.1.2.3");
    EXPECT_EQ(MwtpClientAdd(5, 0, &a, "anna", "faxer 1.0", "client-A"), 1);
    EXPECT_EQ(MwtpClientAdd(5, 0, &a, "x", "y", "z"), 0);  // ids known: unchanged
    g_now += 10;
    EXPECT_EQ(MwtpClientAdd(6, 0, &b, "", "", "CLIENT-a"), 1);
    EXPECT_EQ(MwtpClientUpdate(6, 0, 101, 103), 1);
    EXPECT_EQ(MwtpClientCount(), 1);
    ASSERT_EQ(list->rowCount, 1u);
    const MwtpClientRow& r = list->rows[0];
    EXPECT_STREQ(r.client, "client-A");
    EXPECT_EQ(r.connections, 2u);
    EXPECT_EQ(r.service, 101u);
    EXPECT_EQ(r.status, 103u);
    EXPECT_EQ(r.lastActivity, (uint32_t)g_now);
    EXPECT_STREQ(r.user, "anna");  // the newer connection sent no user
    EXPECT_EQ(MwtpClientUpdate(99, 0, 1, 200), 0);
}

// A socket number comes again with a later connection: once the first connection
// ended, the later one makes its own entry and row, and the first still counts.
TEST_F(MwtpClients, EndedConnectionLeavesItsKeyToTheNext)
{
    NetAddress a = Ip4("127.0.0.1");
    EXPECT_EQ(MwtpClientAdd(7, 0, &a, "anna", "faxer", "first"), 1);
    EXPECT_EQ(MwtpClientUpdate(7, 0, 101, 200), 1);
    EXPECT_EQ(MwtpClientRetire(7, 0), 1);
    EXPECT_EQ(MwtpClientRetire(7, 0), 0);
    EXPECT_EQ(MwtpClientUpdate(7, 0, 102, 602), 0);  // the ended connection's key is gone
    g_now += 5;
    EXPECT_EQ(MwtpClientAdd(7, 0, &a, "bert", "dialer", "second"), 1);
    EXPECT_EQ(MwtpClientUpdate(7, 0, 102, 602), 1);
    EXPECT_EQ(MwtpClientCount(), 2);
    ASSERT_EQ(list->rowCount, 2u);
    EXPECT_STREQ(list->rows[0].client, "second");
    EXPECT_EQ(list->rows[0].status, 602u);
    EXPECT_STREQ(list->rows[1].client, "first");
    EXPECT_EQ(list->rows[1].status, 200u);
    // The ended connection's entry still expires like any other.
    g_now += MWTP_CLIENT_EXPIRY - 4;
    MwtpClientUpdate(7, 0, 102, 200);
    EXPECT_EQ(MwtpClientCount(), 1);
}

// The console copies the list while the server publishes it again: every copy it
// keeps is one whole publication (each client once, newest first).
TEST_F(MwtpClients, ReaderNeverKeepsATornList)
{
    NetAddress a = Ip4("127.0.0.1");
    const int kClients = 300;
    for (int i = 0; i < kClients; ++i)
        MwtpClientAdd((uint32_t)i + 1, 0, &a, "", "", ("c" + std::to_string(i)).c_str());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Each publication moves one client to the top.
        for (int k = 0; k < 2000; ++k) {
            g_now += 1;
            MwtpClientUpdate((uint32_t)(k % kClients) + 1, 0, 101, 200);
        }
        done = true;
    });
    static MwtpClientRow rows[MWTP_CLIENT_ROWS];
    long copies = 0, torn = 0;
    while (!done.load()) {
        uint32_t n = 0, change = 0;
        if (!MwtpClientListRead(list, rows, &n, &change))
            continue;
        ++copies;
        std::set<std::string> names;
        bool whole = n == (uint32_t)kClients && change % 2 == 0;
        for (uint32_t i = 0; i < n && whole; ++i)
            whole = names.insert(rows[i].client).second &&
                    (i == 0 || rows[i].lastActivity <= rows[i - 1].lastActivity);
        torn += !whole;
    }
    writer.join();
    EXPECT_GT(copies, 0);
    EXPECT_EQ(torn, 0) << "of " << copies;
}

// A change of one connection rewrites only its row in place; whatever the mix of
// connections, names, status changes, ends, removals and idle times, the list it leaves
// is the one a whole publication makes: the same rows, newest first.
TEST_F(MwtpClients, InPlaceChangesLeaveTheListAWholePublicationMakes)
{
    std::mt19937 rng(7);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    const NetAddress peers[2] = {Ip4("127.0.0.1"), Ip4("10.0.0.2")};
    const char* names[] = {"a", "A", "b", "c", "d", "", "e", "F", "f"};
    auto snapshot = [&](std::map<std::string, std::string>* byName) {
        static MwtpClientRow rows[MWTP_CLIENT_ROWS];
        uint32_t n = 0;
        EXPECT_TRUE(MwtpClientListRead(list, rows, &n, nullptr));
        byName->clear();
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_TRUE(i == 0 || rows[i].lastActivity <= rows[i - 1].lastActivity) << "row " << i;
            byName->emplace(rows[i].client, std::string((const char*)&rows[i], sizeof rows[i]));
        }
        EXPECT_EQ(byName->size(), n) << "a client name shows twice";
    };
    for (int step = 0; step < 3000; ++step) {
        uint32_t id = (uint32_t)pick(12) + 1;
        switch (pick(10)) {
        case 0: case 1: case 2:
            MwtpClientAdd(id, 0, &peers[pick(2)], pick(2) ? "user" : "", "agent", names[pick(9)]);
            break;
        case 3: case 4: case 5:
            MwtpClientUpdate(id, 0, (uint32_t)pick(3), 100 + (uint32_t)pick(5));
            break;
        case 6:
            MwtpClientRetire(id, 0);
            break;
        case 7:
            if (pick(8) == 0)
                MwtpClientRemove(id, 0);
            break;
        default:
            // Time passes (and now and then the clock is set back); the next
            // publication (an add publishes either way) expires.
            if (pick(40) == 0)
                g_now -= 2;
            else
                g_now += pick(20) == 0 ? 900 : pick(3);
            MwtpClientAdd(id, 0, &peers[0], "", "agent", names[pick(9)]);
            break;
        }
        std::map<std::string, std::string> inPlace, whole;
        snapshot(&inPlace);
        MwtpLockEnter();
        MwtpClientsPublish();
        MwtpLockLeave();
        snapshot(&whole);
        ASSERT_EQ(inPlace, whole) << "after step " << step;
    }
}

TEST_F(MwtpClients, AnonymousNameStatusQueryAndOrder)
{
    NetAddress a = Ip4("192.168.7.9");
    MwtpClientAdd(7, 0, &a, nullptr, nullptr, nullptr);
    MwtpClientUpdate(7, 0, 101, 602);
    g_now += 5;
    MwtpClientUpdate(7, 0, 1, 200);  // a status query keeps the fax job's service
    g_now += 5;
    MwtpClientAdd(8, 0, &a, nullptr, nullptr, "newer");
    ASSERT_EQ(list->rowCount, 2u);
    EXPECT_STREQ(list->rows[0].client, "newer");  // newest first
    EXPECT_STREQ(list->rows[1].client, "anon@192.168.7.9");
    EXPECT_EQ(list->rows[1].service, 101u);
    EXPECT_EQ(list->rows[1].status, 602u);
    EXPECT_EQ(list->rows[1].lastActivity, (uint32_t)g_now - 5);
    MwtpClientRow rows[4] = {};
    EXPECT_EQ(MwtpClientsCopy(rows, 4), 2);
    EXPECT_EQ(MwtpClientsCopy(nullptr, 0), 2);
    EXPECT_EQ(MwtpClientRemove(8, 0), 1);
    EXPECT_EQ(MwtpClientRemove(8, 0), 0);
    EXPECT_EQ(list->rowCount, 1u);
}

TEST_F(MwtpClients, ExpiryAfter1800Seconds)
{
    NetAddress a = Ip4("127.0.0.1");
    MwtpClientAdd(1, 0, &a, "", "", "old");
    g_now += 1;
    MwtpClientAdd(2, 0, &a, "", "", "younger");
    g_now += 1800;  // "old" is 1801 s idle, "younger" exactly 1800
    MwtpLockEnter();
    EXPECT_EQ(MwtpClientsPublish(), 1);
    MwtpLockLeave();
    ASSERT_EQ(list->rowCount, 1u);
    EXPECT_STREQ(list->rows[0].client, "younger");
    EXPECT_EQ(MwtpClientCount(), 1);
    uint32_t change = list->changeCount;
    MwtpClientsClear();
    EXPECT_EQ(list->rowCount, 0u);
    EXPECT_EQ(list->changeCount, change + 2);  // odd while written, even when whole
    EXPECT_EQ(MwtpClientCount(), 0);
}

TEST_F(MwtpClients, AtMost2048RowsAndTheRestUntouched)
{
    NetAddress a = Ip4("127.0.0.1");
    for (int i = 1; i <= 2050; ++i)
        MwtpClientAdd((uint32_t)i, 0, &a, "", "", ("c" + std::to_string(i)).c_str());
    EXPECT_EQ(list->rowCount, 2048u);
    EXPECT_EQ(MwtpClientCount(), 2050);
    // Entries behind the 2048th are neither published nor expired in a pass.
    g_now += 1000;
    for (int i = 1; i <= 2048; ++i)
        MwtpClientUpdate((uint32_t)i, 0, 101, 200);
    g_now += 1000;  // 2049 and 2050 are now 2000 s idle
    MwtpLockEnter();
    MwtpClientsPublish();
    MwtpLockLeave();
    EXPECT_EQ(list->rowCount, 2048u);
    EXPECT_EQ(MwtpClientCount(), 2050);
}

// Another program (here python3, knowing only the designed layout) reads the list.
TEST_F(MwtpClients, SecondProcessReadsDesignedOffsets)
{
    NetAddress a = Ip4("127.0.0.1");
    MwtpClientAdd(3, 0, &a, "bert", "agent/2", "reader-test");
    MwtpClientUpdate(3, 0, 102, 107);
    std::string path = "/dev/shm/" + std::string(getenv("ORVA_SHM_PREFIX")) + "mwtpSharedClientList";
    std::string script =
        "import struct,sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "n,c=struct.unpack_from('<II',d,0)\n"
        "r=8\n"
        "fam,=struct.unpack_from('<I',d,r)\n"
        "ip='.'.join(str(b) for b in d[r+4:r+8])\n"
        "svc,st,last,conns=struct.unpack_from('<IIII',d,r+24)\n"
        "s=lambda o,l: d[r+o:r+o+l].split(b'\\0')[0].decode()\n"
        "print(len(d),n,fam,ip,svc,st,last,conns,s(40,32),s(72,64),s(136,64))\n";
    std::string py = testenv::ProgramFolder() + "readlist.py";
    testenv::WriteFile(py, script);
    int rc = -1;
    std::string out = testenv::Shell("python3 " + py + " " + path, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "409608 1 1 127.0.0.1 102 107 " + std::to_string(g_now) +
                       " 1 bert agent/2 reader-test\n");
}

} // namespace
