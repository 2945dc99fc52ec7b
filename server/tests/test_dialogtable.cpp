// The dialog table: the shared mirror as the console reads it, slot lookup and
// release, the version check on both kinds of thread, plug-in StartRequest results,
// counters and the crash-report helpers.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "dialogtable.h"
#include "enginetest.h"
#include "modules.h"
#include "proctable.h"
#include "thread.h"
#include "timevalue.h"

namespace {

class Table : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = EtSetupEnv("h10tab");
        emptyFolder = EtMakeTempDir("h10empty");
    }
    void SetUp() override
    {
        EtWriteFile(home + "orva.obp", "[main]\nname=test\n");
        ModuleScanSetFolder(emptyFolder.c_str());
        DialogListsInit();
    }
    void TearDown() override
    {
        for (int i = 0; i < DIALOG_SLOTS; ++i)
            DialogSlotClear(DialogRecordAt(i));
        AudioAdapterUnload();
        RecogAdapterUnload();
        ServerSlot = nullptr;
    }
    // A prepared slot as the rule matching leaves it.
    static DialogRecord* Prepare(int slot, const char* name)
    {
        DialogRecord* r = DialogRecordAt(slot);
        DialogSlotPrepare(r);
        snprintf(r->name, sizeof r->name, "%s", name);
        DialogRecordInit(r);
        return r;
    }
    static std::string home, emptyFolder;
};
std::string Table::home, Table::emptyFolder;

}  // namespace

// Another program maps the table and finds every field at its designed offset, and
// no pointer or handle of the server in it.
TEST_F(Table, SecondProcessReadsTheMirrorAtDesignedOffsets)
{
    DialogRecord* r = Prepare(5, "Mailbox");
    snprintf(r->path, sizeof r->path, "/opt/orvabox/answer.obd");
    snprintf(r->resource, sizeof r->resource, "/var/lib/orvabox/prompts");
    snprintf(r->localNumber, sizeof r->localNumber, "0301234");
    snprintf(r->remoteNumber, sizeof r->remoteNumber, "0309876");
    snprintf(r->remoteStationId, sizeof r->remoteStationId, "+49 30 9876");
    r->started = 1234;
    r->threadId = 777;
    r->thread = (ThreadHandle*)0x1000;  // any handle; it must not reach the mirror
    r->module = (void*)0x2000;
    r->job = (MwtpJob*)0x3000;
    r->flags = DLGF_ACTIVE | DLGF_SPEECH;
    r->connections[1].handle = 0x10005;
    r->connections[1].speechType = 4;
    r->connections[1].faxResult[3] = 7;
    r->PromptBytesQueued = 1600;
    r->incoming = 1;
    r->DialogVoice.language = 7;
    DialogMirrorUpdate(r);
    EXPECT_EQ(EtShmMode(DIALOG_TABLE_SHM_NAME), "0660");

    std::string seen = EtInChild([] {
        const unsigned char* p = EtMapShared(DIALOG_TABLE_SHM_NAME, 612352);
        if (!p)
            return std::string("unmapped");
        const unsigned char* s = p + 5 * 2392;
        uint32_t pointers = EtU32(s, 8) | EtU32(s, 32) | EtU32(s, 40) | EtU32(s, 848) | EtU32(s, 2160);
        for (size_t off = 2164; off < 2392; off += 4)
            pointers |= EtU32(s, off);
        uint32_t otherSlots = 0;
        for (size_t off = 0; off < 2392; off += 4)
            otherSlots |= EtU32(p + 4 * 2392, off) | EtU32(p + 255 * 2392, off);
        char out[1024];
        snprintf(out, sizeof out, "%u %u %u %u %u|%s|%s|%s|%d %d %d|%x|%x %u %u|%d|%u|%s|%s|%s|%u|%x %x",
                 EtU32(s, 0), EtU32(s, 4), EtU32(s, 12), EtU32(s, 24), EtU32(s, 36),
                 EtText(s, 44, 260).c_str(), EtText(s, 304, 128).c_str(), EtText(s, 432, 260).c_str(),
                 (int32_t)EtU32(s, 692), (int32_t)EtU32(s, 696), (int32_t)EtU32(s, 700),
                 EtU32(s, 708), EtU32(s, 1112 + 28), EtU32(s, 1112 + 28 + 12), EtU16(s, 1112 + 28 + 26),
                 (int32_t)EtU32(s, 1224), EtU32(s, 1240), EtText(s, 1248, 128).c_str(),
                 EtText(s, 1376, 128).c_str(), EtText(s, 2016, 128).c_str(), EtU16(s, 2144),
                 pointers, otherSlots);
        return std::string(out);
    });
    EXPECT_EQ(seen, "25 2392 1 1234 777|/opt/orvabox/answer.obd|Mailbox|/var/lib/orvabox/prompts|"
                    "-1 -1 -1|20100|10005 4 7|1600|1|0301234|0309876|+49 30 9876|7|0 0");

    // A released slot shows as free at once.
    r->module = nullptr;
    r->job = nullptr;
    DialogSlotRelease(r);
    std::string state = EtInChild([] {
        const unsigned char* p = EtMapShared(DIALOG_TABLE_SHM_NAME, 612352);
        return p ? std::to_string(EtU32(p + 5 * 2392, 12)) : std::string("unmapped");
    });
    EXPECT_EQ(state, "0");
}

// The server rewrites a slot's mirror while the console copies it: a copy is always
// one whole version of the record, never half of each.
TEST_F(Table, MirrorCopyIsNeverTornByARewrite)
{
    DialogRecord* r = Prepare(9, "Torn");
    // Version i: four texts of one letter, and `started` telling which letter.
    auto write = [r](int i) {
        char c = (char)('A' + i % 2);
        memset(r->name, c, sizeof r->name - 1);
        memset(r->localNumber, c, sizeof r->localNumber - 1);
        memset(r->remoteNumber, c, sizeof r->remoteNumber - 1);
        memset(r->remoteStationId, c, sizeof r->remoteStationId - 1);
        r->started = (uint32_t)i;
        DialogMirrorUpdate(r);
    };
    write(1);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 2; i < 20000; ++i)
            write(i);
        done = true;
    });
    long copies = 0, torn = 0;
    while (!done.load()) {
        SharedDialogRecord c;
        if (!DialogMirrorCopy(9, &c))
            continue;
        ++copies;
        char want = (char)('A' + c.started % 2);
        bool whole = true;
        for (const char* f : {c.name, c.localNumber, c.remoteNumber, c.remoteStationId})
            for (int k = 0; k < 127 && whole; ++k)
                whole = f[k] == want;
        torn += !whole;
    }
    writer.join();
    EXPECT_GT(copies, 0);
    EXPECT_EQ(torn, 0) << "of " << copies;
    SharedDialogRecord c;
    ASSERT_EQ(DialogMirrorCopy(9, &c), 1);
    EXPECT_EQ(c.started, 19999u);
    EXPECT_EQ(c.mirrorSeq % 2, 0u);
}

// A table left by another program version: logged, and the server works privately.
TEST_F(Table, IncompatibleSharedTableFallsBackToPrivateMemory)
{
    DialogListsClose();
    SharedMem other{};
    ASSERT_EQ(SharedMemOpen(&other, DIALOG_TABLE_SHM_NAME, 1000), 1);
    size_t mark = EtLogText().size();
    DialogListsInit();
    EXPECT_NE(EtLogSince(mark).find("error initializing shared memory: incompatible application components"),
              std::string::npos);
    ASSERT_NE(DialogMirrorBase(), nullptr);
    DialogRecord* r = Prepare(3, "Private");
    DialogMirrorUpdate(r);
    EXPECT_STREQ(DialogMirrorBase()[3].name, "Private");
    EXPECT_EQ(((unsigned char*)other.view)[0], 0);  // the other program's table untouched
    SharedMemClose(&other);
    DialogListsClose();
    DialogListsInit();
}

TEST_F(Table, SlotFindSearchesFromTheHomeSlotAndWraps)
{
    Prepare(0x05, "a")->connections[2].handle = 0x105;      // in its home slot, entry 2
    Prepare(0x10, "b")->connections[0].handle = 0x99;       // occupies 0x10's home
    Prepare(0x11, "c")->connections[3].handle = 0x10;       // found one further on
    Prepare(0xFF, "d")->connections[0].handle = 0x77;
    Prepare(0x00, "e")->connections[1].handle = 0x1FF;      // home 0xFF taken: wraps to 0
    DialogRecord* freed = Prepare(0x40, "f");
    freed->connections[0].handle = 0x240;
    DialogSlotRelease(freed);                               // free slots never match
    struct {
        int32_t handle;
        int slot, entry;
    } cases[] = {{0x105, 0x05, 2}, {0x10, 0x11, 3}, {0x1FF, 0x00, 1}, {0x99, 0x10, 0},
                 {0x240, -1, 0},   {0x4242, -1, 0}, {-1, -1, 0}};
    for (auto& c : cases) {
        int entry = 99;
        EXPECT_EQ(DialogSlotFind(c.handle, &entry), c.slot) << std::hex << c.handle;
        EXPECT_EQ(entry, c.entry) << std::hex << c.handle;
    }
    EXPECT_EQ(DialogSlotFind(0x105, nullptr), 0x05);
}

// Release gives back the recognition handle, the recording, the adapter's lines and
// logs the end only of a started, non-system dialog; a second release does nothing.
TEST_F(Table, ReleaseGivesBackResourcesOnce)
{
    std::string dir = EtMakeTempDir("h10rel");
    std::string audio = EtCopyFixture("goodaudio.oba", dir);
    std::string recog = EtCopyFixture("goodrecog.oba", dir);
    void* a = dlopen(audio.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* g = dlopen(recog.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(a && g);
    auto hangups = (int32_t(*)())dlsym(a, "FixtureHangupCount");
    auto lastHangup = (int32_t(*)())dlsym(a, "FixtureLastHangup");
    auto aborts = (int32_t(*)())dlsym(g, "FixtureRecAborts");
    auto closed = (int32_t(*)())dlsym(g, "FixtureRecClosedHandles");
    ProfileWriteString("audio", "dll", audio.c_str());
    ProfileWriteString("recog", "dll", recog.c_str());
    ASSERT_EQ(AudioAdapterLoad(), 1);
    ASSERT_EQ(RecogAdapterLoad(), 1);

    DialogRecord* r = Prepare(7, "Call Through");
    r->started = TimeNow();
    r->recognition = 1;
    r->connections[0].handle = 12;       // an adapter line
    r->connections[1].handle = 0x10007;  // a job: no line to hang up
    std::string recPath = dir + "rec.raw";
    r->recordFile = fopen(recPath.c_str(), "wb");
    ASSERT_NE(r->recordFile, nullptr);
    fputs("audio", r->recordFile);  // buffered until the release closes it

    size_t mark = EtLogText().size();
    DialogSlotRelease(r);
    std::string log = EtLogSince(mark);
    EXPECT_EQ(r->state, 0u);
    EXPECT_EQ(r->recordFile, nullptr);
    EXPECT_EQ(EtReadFile(recPath), "audio");
    EXPECT_EQ(hangups(), 1);
    EXPECT_EQ(lastHangup(), 12);
    EXPECT_EQ(aborts(), 1);
    EXPECT_EQ(closed(), 1);
    EXPECT_NE(log.find("dialog Call Through finished"), std::string::npos);
    EXPECT_STREQ(r->name, "Call Through");  // fields keep their values
    EXPECT_EQ(r->connections[0].handle, 12);

    mark = EtLogText().size();
    DialogSlotRelease(r);
    EXPECT_EQ(hangups(), 1);
    EXPECT_EQ(EtLogSince(mark), "");

    // Never started, or a system dialog: no end line.
    DialogRecord* prepared = Prepare(8, "Prepared Only");
    DialogRecord* system = Prepare(9, "Queue");
    system->started = TimeNow();
    system->flags = DLGF_SYSTEM;
    mark = EtLogText().size();
    DialogSlotRelease(prepared);
    DialogSlotRelease(system);
    DialogSlotRelease(nullptr);
    EXPECT_EQ(EtLogSince(mark), "");
    EXPECT_EQ(prepared->state, 0u);
    EXPECT_EQ(system->state, 0u);
    dlclose(a);
    dlclose(g);
}

TEST_F(Table, CheckVersionAcceptsTheRightRecordUnchanged)
{
    DialogRecord* r = Prepare(1, "Right");
    DialogRecord before = *r;
    size_t mark = EtLogText().size();
    r->CheckVersion(r, DIALOG_VERSION, sizeof(DialogRecord));
    EXPECT_EQ(memcmp(&before, r, sizeof before), 0);
    EXPECT_EQ(EtLogSince(mark), "");
    EXPECT_EQ(r->version, 25u);
    EXPECT_EQ(r->size, sizeof(DialogRecord));
    EXPECT_NE(r->api.MemAlloc, nullptr);
    EXPECT_NE(r->api.DbFetch, nullptr);
}

// A plug-in calls any slot it likes: none may be a null pointer, and the ones whose
// part is not in the server yet fail the way their callers check for.
TEST_F(Table, EverySlotOfTheApiTableIsSet)
{
    DialogRecord* r = Prepare(2, "Slots");
    DialogRecordInit(r);
#define CHECK_SLOT(n) EXPECT_NE((void*)r->api.n, nullptr) << #n;
    DIALOG_API_FUNCTIONS(CHECK_SLOT)
#undef CHECK_SLOT
    ASSERT_NE((void*)r->api.Pop3Fetch, nullptr);
    ASSERT_NE((void*)r->api.Pop3MailPath, nullptr);
    EXPECT_EQ(r->api.Pop3Fetch(nullptr, "localhost", 110, "user", "secret", 0), -1);
    char path[64] = "stale";
    EXPECT_EQ(r->api.Pop3MailPath(path, sizeof path, "0001"), 0);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(r->api.Pop3MailPath(nullptr, 0, "0001"), 0);
}

namespace {
struct ThreadCase {
    DialogRecord* rec;
    int reachedAfter;
};
void* DialogThreadBody(void* arg)
{
    auto* c = (ThreadCase*)arg;
    c->rec->thread = (ThreadHandle*)0x1;
    c->rec->threadId = ThreadCurrentId();
    c->rec->started = TimeNow();
    c->rec->CheckVersion(c->rec, 24, sizeof(DialogRecord));
    c->reachedAfter = 1;
    return nullptr;
}
}  // namespace

// On the dialog's own thread a wrong version releases the slot and ends the thread.
TEST_F(Table, CheckVersionMismatchEndsTheDialogThread)
{
    ThreadCase c{Prepare(2, "Old Plugin"), 0};
    size_t mark = EtLogText().size();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, DialogThreadBody, &c), 0);
    pthread_join(t, nullptr);
    std::string log = EtLogSince(mark);
    EXPECT_EQ(c.reachedAfter, 0);
    EXPECT_EQ(c.rec->state, 0u);
    EXPECT_NE(log.find("system error: dialog struct has wrong version or size"), std::string::npos);
    EXPECT_NE(log.find("dialog Old Plugin finished"), std::string::npos);
}

// Inside StartRequest the caller's thread (an adapter, MWTP or SMTP thread holding
// locks) goes on, and the request counts as refused.
TEST_F(Table, CheckVersionMismatchInStartRequestRefusesAndReturns)
{
    DialogRecord* r = Prepare(3, "Old Dialog");
    snprintf(r->path, sizeof r->path, "%solddialog.obd", EtFixtureDir().c_str());
    size_t mark = EtLogText().size();
    EXPECT_EQ(DialogStartRequest(r), DIALOG_REQUEST_REFUSE);
    EXPECT_STREQ(r->localNumber, "R");  // the plug-in came back from CheckVersion
    EXPECT_EQ(r->state, (uint32_t)DIALOG_ALLOCATED);  // the caller decides about the slot
    EXPECT_EQ(r->module, nullptr);
    EXPECT_NE(EtLogSince(mark).find("system error: dialog struct has wrong version or size"),
              std::string::npos);
    // The next request on this thread is judged on its own.
    DialogRecord* ok = Prepare(4, "Test Dialog");
    snprintf(ok->path, sizeof ok->path, "%sgooddialog.obd", EtFixtureDir().c_str());
    EXPECT_EQ(DialogStartRequest(ok), DIALOG_REQUEST_ACCEPT);
}

TEST_F(Table, StartRequestPassesThePluginsAnswer)
{
    std::string good = EtFixtureDir() + "gooddialog.obd";
    std::string plain = EtFixtureDir() + "plaindialog.obd";
    struct {
        std::string path;
        const char* remote;  // the fixture answers with this number
        int result;
        bool keepsModule;
    } cases[] = {
        {good, "", 0, true},      {good, "1", 1, false},  {good, "2", 2, false},
        {good, "3", 3, false},    {good, "7", 7, false},  {plain, "1", 0, true},  // no export: accept
        {EtFixtureDir() + "absent.obd", "", 5, false},
        {"", "", 5, false},
        {EtFixtureDir() + "goodaudio.oba", "", 0, true},  // a library without the export
    };
    for (auto& c : cases) {
        DialogRecord* r = Prepare(10, "Req");
        r->version = 0;
        r->CheckVersion = nullptr;
        snprintf(r->path, sizeof r->path, "%s", c.path.c_str());
        snprintf(r->remoteNumber, sizeof r->remoteNumber, "%s", c.remote);
        EXPECT_EQ(DialogStartRequest(r), c.result) << c.path << " " << c.remote;
        EXPECT_EQ(r->module != nullptr, c.keepsModule) << c.path << " " << c.remote;
        EXPECT_EQ(r->version, 25u);  // the record was initialised first
        EXPECT_NE(r->CheckVersion, nullptr);
        DialogSlotRelease(r);
        EXPECT_EQ(r->module, nullptr);
    }
}

TEST_F(Table, CountersReachTheServerSlotAndAcceptingFlag)
{
    ProcInfoSlot slot{};
    slot.status = 1;
    ServerSlot = &slot;
    Prepare(20, "Waiting");                                   // no thread yet
    Prepare(21, "Running")->thread = (ThreadHandle*)0x1;
    DialogRecord* sys = Prepare(22, "System");
    sys->thread = (ThreadHandle*)0x1;
    sys->flags = DLGF_SYSTEM;
    DialogCountOffered();
    DialogCountOffered();
    DialogCountIncomingStarted();
    DialogCounters();
    EXPECT_EQ(DialogAllocatedCount(), 3);
    EXPECT_EQ(DialogActiveCount(), 1);
    EXPECT_EQ(slot.stats[StatActiveDialogs], 1u);
    EXPECT_GE(slot.stats[StatCallsOffered], 2u);
    EXPECT_GE(slot.stats[StatIncomingStarted], 1u);

    DialogSetAccepting(1);
    EXPECT_EQ(DialogIsAccepting(), 1);
    EXPECT_EQ(slot.status & 1u, 1u);
    DialogSetAccepting(0);
    EXPECT_EQ(DialogIsAccepting(), 0);
    EXPECT_EQ(slot.status & 1u, 0u);
}

TEST_F(Table, StatusTextAndCrashRelease)
{
    DialogRecord* r = Prepare(30, "Mailbox");
    snprintf(r->path, sizeof r->path, "/opt/orvabox/answer.obd");
    snprintf(r->localNumber, sizeof r->localNumber, "0301234");
    snprintf(r->sourceNumber, sizeof r->sourceNumber, "4711");
    r->started = TimeNow() - 42;
    r->threadId = 4242;
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    DialogStatusText(f);
    fclose(f);
    EXPECT_EQ(std::string(text, len), "* Mailbox (/opt/orvabox/answer.obd)\n"
                                      "  running: 42s\n"
                                      "    local: 0301234\n"
                                      "   source: 4711\n");
    free(text);
    DialogStatusText(nullptr);

    EXPECT_EQ(DialogReleaseCrashed(999), 0);
    size_t mark = EtLogText().size();
    EXPECT_EQ(DialogReleaseCrashed(4242), 1);
    EXPECT_NE(EtLogSince(mark).find("system error: abnormal termination Mailbox"), std::string::npos);
    EXPECT_EQ(r->state, 0u);
    EXPECT_EQ(DialogReleaseCrashed(4242), 0);
}

TEST(TableTexts, CallTypeNamesAndServerHeap)
{
    const char* names[] = {"unknown type", "speech", "data", "fax", "network", "unknown type"};
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(CallTypeName(i), names[i]) << i;
    EXPECT_STREQ(CallTypeName(-1), "unknown type");
    char* s = MemStrdup("job");
    EXPECT_STREQ(s, "job");
    MemFree(s);
    EXPECT_EQ(MemStrdup(nullptr), nullptr);
    void* p = MemAlloc(0);
    EXPECT_NE(p, nullptr);
    MemFree(p);
    MemFree(nullptr);
}
