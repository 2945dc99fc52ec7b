// Two real servers on one PostgreSQL database share the fax queue: each orva runs
// copyout.obd and outtray.obd with the ISDN adapter on a CAPI simulator of its own,
// and both read the queued documents from one fax.out folder. The simulators' call
// lists tell how often each number was dialled.
#include "../../../common/tests/test_odbc_env.h"
#include "helper_e2e.h"
#include "testenv.h"

#include "bitmap.h"
#include "tiffpng.h"
#include "timevalue.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const uint32_t kCopyoutRule = 0x00304612 | DLGF_ACTIVE;
const uint32_t kQueueRule = 0x00002810 | DLGF_ACTIVE;

// The numbers dialled out on a simulator, one entry per call, and how many of its
// calls are still up.
struct Calls {
    std::vector<std::string> dialled;
    int up = 0;
};

Calls ParseCalls(const std::string& list)
{
    Calls c;
    size_t at = 0;
    while ((at = list.find("call ", at)) != std::string::npos) {
        std::string line = list.substr(at, list.find('\n', at) - at);
        at += 5;
        if (line.find(" dir=out ") == std::string::npos)
            continue;
        size_t p = line.find(" called=");
        c.dialled.push_back(line.substr(p + 8, line.find(' ', p + 8) - p - 8));
        c.up += line.find(" ended=0 ") != std::string::npos;
    }
    return c;
}

struct QueueE2e : ::testing::Test {
    dbtest::DbEnv* env = nullptr;
    E2eServer a, b;
    std::string shared, faxOut, doc;

    void SetUp() override
    {
        env = &dbtest::DbEnv::Get();
        env->PgDsn();
        env->Psql("DELETE FROM outtray; DELETE FROM outtray_claim; DELETE FROM copyout; DELETE FROM account; "
                  "INSERT INTO account (userid, account, dbusername, dbpassword, allow_ext, allow_mobile, "
                  "allow_special, allow_abroad) VALUES ('u1', 'Anna Alt', 'anna', 'geheim', 'yes', 'yes', 'yes', "
                  "'yes')");
        shared = E2eTempDir("queue_");
        ASSERT_FALSE(shared.empty());
        faxOut = shared + "/fax.out/";
        fs::create_directories(faxOut);
        std::vector<PageBitmap> page(1);
        BmpInit(&page[0], 1728, 1100, BMP_WHITE);
        for (int y = 300; y < 400; y++)
            for (int x = 200; x < 900; x++)
                BmpSetPixel(&page[0], x, y, BMP_BLACK);
        page[0].colorKind = 0;
        doc = shared + "/doc.tif";
        ASSERT_TRUE(TiffWritePages(doc.c_str(), page.data(), 1));
        BmpFree(&page[0]);
        // A answers its calls only after a while, so that its faxes are still being
        // sent while B comes, sends its own, dies and starts again; B answers at once.
        Create(a, "outgoing * answer delay=30000");
        Create(b, "outgoing * answer delay=100");
    }
    void TearDown() override
    {
        for (E2eServer* s : {&a, &b}) {
            if (HasFailure())
                fprintf(stderr, "---- %s orva.log ----\n%s\n", s == &a ? "A" : "B", s->Log().c_str());
            Use(*s);
            Stop(*s);
            s->Destroy();
        }
        if (!shared.empty())
            fs::remove_all(shared);
        env->Psql("DELETE FROM outtray; DELETE FROM outtray_claim; DELETE FROM copyout; DELETE FROM account");
    }

    void Create(E2eServer& s, const std::string& line)
    {
        s.isdn = true;
        s.capiConfig = "controllers 1 30\n" + line;
        s.Create(false);
    }
    // The process environment a server is started and removed with.
    void Use(E2eServer& s)
    {
        setenv("ORVA_SHM_PREFIX", s.f.prefix.c_str(), 1);
        setenv("ORVA_APPDATA", s.f.data.c_str(), 1);
    }
    // Starts a server on the shared database and folder; its queue runs at the start
    // only (once an hour after), so that every run of the test is a first run.
    bool Start(E2eServer& s)
    {
        Use(s);
        E2eRule out, queue;
        out.name = "ORVABOX Faxversand";
        out.flags = kCopyoutRule;
        queue.name = "ORVABOX Faxwarteschlange";
        queue.flags = kQueueRule;
        queue.repeat = 60;
        queue.fOnce = 1;
        bool ok = s.Start({out, queue}, {"+r"},
                          "[audio]\nfax_setup_timeout=60\n[odbc]\ndsn=" + std::string(env->PgDsn()) +
                              "\n[spool]\nfax.out=" + faxOut + "\n[mwtp]\nport=" +
                              std::to_string(testenv::FreePort()) + "\n");
        // The process table this test maps is the first server's: no commands by it.
        s.slot = nullptr;
        return ok;
    }
    void Stop(E2eServer& s)
    {
        if (s.pid <= 0)
            return;
        kill(s.pid, SIGTERM);
        if (WaitExit(s.pid, 20000) < 0) {
            kill(s.pid, SIGKILL);
            WaitExit(s.pid, 5000);
        }
        s.pid = -1;
    }
    // Queued faxes first..last-1 to the numbers 0301000 + i, each with its document.
    void Queue(int first, int last)
    {
        std::string sql = "INSERT INTO outtray (guid, status, options, size, numpages, filename, source, clip, "
                          "sourcename, target, targetname, auth_type, userid, account, email, clientip, clientid, "
                          "useragent, tsid, created, repeat_count, repeat_max, repeat_timeout) VALUES ";
        for (int i = first; i < last; i++) {
            std::string n = std::to_string(i);
            fs::copy_file(doc, faxOut + "doc-" + n + ".tif");
            sql += (i > first ? ", " : "") + std::string("('{q-") + n + "}', 0, 32, 1000, 1, 'doc-" + n +
                   "', '0309', '0309', 'ACME', '" + std::to_string(301000 + i) +
                   "', 'X', 1, 'u1', 'Anna Alt', '', '127.0.0.1', 'c', 'e2e', 'TSID', now(), 0, 3, 1)";
        }
        env->Psql(sql);
    }
    int Count(const std::string& where)
    {
        return atoi(env->Psql("SELECT COUNT(*) FROM outtray WHERE " + where).c_str());
    }
    std::string Finished() { return "repeat_count >= 268435456"; }
};

// Faxes queued in two batches: A takes the first at its start, B (started later) the
// second. While A's calls still ring, B is killed and started again: its start takes
// up only its own claims, never the rows A is sending. Every number is dialled once
// and every row ends sent after one try.
TEST_F(QueueE2e, TwoServersSendEachQueuedFaxOnceThroughAKillAndRestart)
{
    const char* env40 = getenv("ORVA_QUEUE_E2E_FAXES");
    int total = env40 && atoi(env40) >= 2 ? atoi(env40) : 12;
    int half = total / 2;
    Queue(0, half);
    ASSERT_TRUE(Start(a)) << a.Log();
    ASSERT_TRUE(E2eWait([&] { return ParseCalls(a.Capi("calls")).dialled.size() == (size_t)half; }, 20000))
        << a.Capi("calls") << a.Log();

    Queue(half, total);
    ASSERT_TRUE(Start(b)) << b.Log();
    std::string bProgram = b.f.program;
    auto bClaims = [&] {
        return atoi(env->Psql("SELECT COUNT(*) FROM outtray_claim WHERE position('" + bProgram + "' in claimer) > 0")
                        .c_str());
    };
    ASSERT_TRUE(E2eWait(
        [&] {
            return Count(Finished() + " AND CAST(target AS integer) >= " + std::to_string(301000 + half)) ==
                       total - half &&
                   bClaims() == 0 && ParseCalls(b.Capi("calls")).up == 0;
        },
        30000))
        << b.Capi("calls") << b.Log();
    Calls before = ParseCalls(b.Capi("calls"));
    EXPECT_EQ(before.dialled.size(), (size_t)(total - half));

    // B dies without a word, while A's faxes are in work, and leaves one more row in
    // work under its own claim (as a try it was making when it died would), then comes
    // back: its start takes up that row and sends it, and leaves A's rows alone.
    kill(b.pid, SIGKILL);
    ASSERT_GE(WaitExit(b.pid, 10000), 0);
    b.pid = -1;
    Queue(total, total + 1);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    env->Psql("UPDATE outtray SET status = 103 WHERE guid = '{q-" + std::to_string(total) +
              "}'; INSERT INTO outtray_claim (guid, claimer, renewed) VALUES ('{q-" + std::to_string(total) + "}', '" +
              host + ":" + bProgram + "/', " + std::to_string(TimeNow()) + ")");
    ASSERT_TRUE(Start(b)) << b.Log();
    ASSERT_TRUE(E2eWait([&] { return Count(Finished() + " AND guid = '{q-" + std::to_string(total) + "}'") == 1; },
                        20000))
        << b.Log();
    EXPECT_EQ(Count("status = 103 OR status = 105"), half) << "A's faxes were no longer in work";
    total++;

    ASSERT_TRUE(E2eWait([&] { return Count(Finished()) == total; }, 60000)) << a.Capi("calls") << a.Log();
    ASSERT_TRUE(E2eWait([&] { return ParseCalls(a.Capi("calls")).up == 0; }, 10000));
    Calls onA = ParseCalls(a.Capi("calls")), after = ParseCalls(b.Capi("calls"));
    std::map<std::string, int> dials;
    for (const Calls* c : {&onA, &before, &after})
        for (const std::string& n : c->dialled)
            dials[n]++;
    EXPECT_EQ(dials.size(), (size_t)total);
    for (auto& [number, n] : dials)
        EXPECT_EQ(n, 1) << number;
    EXPECT_EQ(after.dialled, std::vector<std::string>{std::to_string(301000 + total - 1)});
    EXPECT_EQ(Count("status = 200 AND repeat_count = 268435457"), total);
    // Each try records its sent fax after it finished the row, then drops its claim.
    EXPECT_TRUE(E2eWait(
        [&] {
            return env->Psql("SELECT COUNT(*) FROM outtray_claim") == "0" &&
                   env->Psql("SELECT COUNT(*) FROM copyout") == std::to_string(total);
        },
        30000))
        << env->Psql("SELECT COUNT(*) FROM outtray_claim") << " claims, "
        << env->Psql("SELECT COUNT(*) FROM copyout") << " sent faxes recorded";
    printf("dials: %zu on A, %zu on B before its restart, %zu after, %zu numbers\n", onA.dialled.size(),
           before.dialled.size(), after.dialled.size(), dials.size());
}

}  // namespace
