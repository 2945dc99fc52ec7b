// The voice mailbox end to end: the real orva with answer.obd, the simulated line
// (simaudio.oba) and the SQLite data source made by the set-up script.
//
// What the caller hears is read back from the line: in these tests every prompt label
// reads as a prompt name (its prompts row holds the label itself), and each such name,
// each number and each stored message has a recorded prompt that is one run of a sample
// value of its own. Decoding the runs of the audio the line sent gives the sequence of
// prompts the caller heard.
#include "../../tests/isdnline.h"

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kName[] = "ORVABOX Voicemail";
const uint32_t kRuleFlags = 0x0002421A | DLGF_ACTIVE;

// The labels the mailbox says.
const char* const kLabels[] = {
    "p_hello_morning", "p_hello", "p_hello_evening", "p_hello_neutral", "p_ab_thisismailboxofnr",
    "p_ab_noonehere", "p_ab_leaveyourmsg", "p_ab_msgbeep", "p_thankyou", "p_bye", "p_ab_iamthemailbox",
    "p_ab_enter_pin", "p_ab_enter_pin_more", "p_ab_pin_not_found", "p_canthelpyou", "p_ab_setredirect",
    "p_ab_nomsg", "p_ab_youhaveonemsg", "p_ab_nowplaying1msg", "p_ab_youhave", "p_ab_more_than",
    "p_ab_newmsg", "p_ab_nowplayingmsg", "p_ab_nextmsg", "p_ab_received", "p_today", "p_yesterday",
    "p_den", "p_attime", "p_clock", "p_ab_msg_again", "p_ab_msg_save", "p_ab_msg_next",
    "p_ab_returntomain", "p_ab_press0", "p_ab_press1", "p_ab_press2", "p_ab_press3",
    "p_ab_invalidchoice", "p_ab_msg_saved", "p_ab_mainmenu", "p_ab_hearorchangepin",
    "p_ab_hearorchangegreeting", "p_ab_recordgreeting", "p_ab_relogin", "p_ab_hangupifyouwant",
    "p_ab_yourpinis", "p_ab_yournewpinis", "p_ab_changepin", "p_ab_hearpinagain",
    "p_ab_changegreeting", "p_ab_heargreeting", "p_ab_recordgreeting2", "p_ab_saygreeting",
    "p_ab_greetingwasrecorded", "p_ab_playgreeting"};

// What the give-up says when the prompts table cannot be read.
const char kCantHelp[] = "Leider kann ich Ihnen nicht weiterhelfen.";
const char kBye[] = "Auf Wiederhören.";

using isdnline::Quote;
using isdnline::Shell;

// ---- prompt signatures -------------------------------------------------------------------

struct Signatures {
    std::map<std::string, int16_t> value;  // name -> sample value
    std::map<int16_t, std::string> name;
    std::set<std::string> whole;           // counted once per run, whatever its length
    Signatures()
    {
        // Sample values the line carries unchanged, loud ones last.
        std::vector<int16_t> ordered = isdnline::LineValues();
        std::vector<std::string> names(std::begin(kLabels), std::end(kLabels));
        for (int i = 0; i < 100; ++i)
            names.push_back(std::to_string(i));
        names.push_back(kCantHelp);
        names.push_back(kBye);
        size_t next = 0;
        for (const std::string& n : names)
            Add(n, ordered[next++]);
        // Recordings: loud enough to count as voice, taken from the loud end.
        size_t last = ordered.size();
        for (const char* n : {"GREETING", "MSG1", "MSG2", "MSG3"}) {
            Add(n, ordered[--last]);
            whole.insert(n);
        }
    }
    void Add(const std::string& n, int16_t v)
    {
        value[n] = v;
        name[v] = n;
    }
};

const Signatures& Sig()
{
    static Signatures s;
    return s;
}

std::string SampleRun(int16_t v, size_t samples)
{
    std::string out;
    for (size_t i = 0; i < samples; ++i)
        out.append((const char*)&v, 2);
    return out;
}

// A tone whose samples the line carries unchanged.
std::string Tone(size_t samples, double hz = 440, double amp = 8000)
{
    std::string out;
    for (size_t i = 0; i < samples; ++i) {
        int16_t s = (int16_t)(amp * sin(2 * M_PI * hz * (double)i / 8000));
        s = AlawToPcm(PcmToAlaw(s));
        out.append((const char*)&s, 2);
    }
    return out;
}

// The prompt names in the audio a caller heard.
std::vector<std::string> Decode(const std::string& audio)
{
    std::vector<std::string> out;
    const int16_t* s = (const int16_t*)audio.data();
    size_t n = audio.size() / 2;
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && s[j] == s[i])
            ++j;
        size_t len = j - i;
        auto hit = Sig().name.find(s[i]);
        if (s[i] != 0 && len >= 100 && hit != Sig().name.end()) {
            size_t times = Sig().whole.count(hit->second) ? 1 : std::max<size_t>(1, (len + 100) / 200);
            for (size_t k = 0; k < times; ++k)
                out.push_back(hit->second);
        }
        i = j;
    }
    return out;
}

std::string Join(const std::vector<std::string>& v, size_t from = 0)
{
    std::string out;
    for (size_t i = from; i < v.size(); ++i)
        out += (out.empty() ? "" : " ") + v[i];
    return out;
}

// Index of the first occurrence of the names in this order at or after from; -1 none.
long FindSeq(const std::vector<std::string>& heard, const std::vector<std::string>& seq, size_t from = 0)
{
    for (size_t i = from; i + seq.size() <= heard.size(); ++i) {
        bool ok = true;
        for (size_t k = 0; k < seq.size() && ok; ++k)
            ok = heard[i + k] == seq[k];
        if (ok)
            return (long)i;
    }
    return -1;
}

size_t Count(const std::vector<std::string>& heard, const std::string& what)
{
    return (size_t)std::count(heard.begin(), heard.end(), what);
}

// ---- the fixture ----------------------------------------------------------------------------

struct Mailbox : ::testing::Test {
    E2eServer s;
    std::string db, record, spool;

    void SetUp() override
    {
        s.Create();
        db = s.f.root + "/orva.db";
        record = s.f.root + "/pcm/record/";
        spool = s.f.root + "/mail.out/";
        fs::create_directories(spool);
        std::string out = isdnline::MakeDataSource(s, db);
        ASSERT_TRUE(fs::exists(db)) << out;
        // Prompt labels read as prompt names; each name has its recorded prompt.
        Sql("UPDATE prompts SET text = label");
        for (const auto& [n, v] : Sig().value)
            if (!Sig().whole.count(n))
                E2eWriteFile(s.f.root + "/pcm/static/" + n + ".pcm", SampleRun(v, 200));
        // Mailbox 500 with its owner Eva Kurz; 600 is the number to call for the mailboxes.
        Sql("INSERT INTO answer VALUES ('500', '24680', '', '', '', '')");
        Contact("u1", "c1", "Eva", "Kurz", "500", "eva@example.org");
    }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "---- orva.log ----\n%s\n", s.Log().c_str());
        Unlock();
        s.Destroy();
        unsetenv("ODBCSYSINI");
        unsetenv("ODBCINI");
    }

    std::string Sql(const std::string& sql) { return isdnline::Sql(db, sql); }
    void Contact(const std::string& user, const std::string& id, const std::string& first,
                 const std::string& last, const std::string& phone, const std::string& email)
    {
        Sql("INSERT INTO contact (userid, contactid, firstname1, lastname1, phone_int, email, used) VALUES ('" +
            user + "', '" + id + "', '" + first + "', '" + last + "', '" + phone + "', '" + email + "', 'yes')");
    }

    void Start()
    {
        E2eRule rule;
        rule.name = kName;
        rule.flags = kRuleFlags;
        std::string profile = "[main]\n[audio]\ndll=" + s.f.program + "/simaudio.oba\n[simaudio]\ncontrol_socket=" +
                              s.socket + "\nring_first_ms=20\nring_repeat_ms=100\nconnections=300\ntime_scale=5\n" +
                              "[tts]\npcm_dynamic=" + s.f.root + "/pcm/dynamic\npcm_static=" + s.f.root +
                              "/pcm/static\npcm_record=" + s.f.root + "/pcm/record\n[odbc]\ndsn=orva\n" +
                              "[smtp]\nonline=yes\noutpath=" + spool + "\n" + E2eRulesProfile({rule});
        E2eWriteFile(s.f.program + "/orva.obp", profile);
        s.pid = s.f.Start({"+r"});
        ASSERT_GT(s.pid, 0);
        ASSERT_TRUE(s.f.WaitLog("dialog module started", 15000)) << s.Log();
        ASSERT_EQ(ProcInfoOpen(), 1);
        s.slot = ProcInfoGetSlot("/orva");
        ASSERT_NE(s.slot, nullptr);
    }

    int Call(const std::string& from, const std::string& to)
    {
        int c = s.Call(from, to);
        EXPECT_GE(c, 0);
        EXPECT_TRUE(s.SimWait("accept " + std::to_string(c) + " kind 1")) << s.Log();
        return c;
    }
    std::vector<std::string> Heard(int c)
    {
        std::string file = s.f.root + "/heard.raw";
        s.Sim("sent " + std::to_string(c) + " " + file);
        std::ifstream f(file, std::ios::binary);
        std::stringstream b;
        b << f.rdbuf();
        return Decode(b.str());
    }
    // Waits until the caller heard the names in this order (after from heard names).
    bool WaitHeard(int c, const std::vector<std::string>& seq, unsigned ms = 45000, size_t from = 0)
    {
        return E2eWait([&] { return FindSeq(Heard(c), seq, from) >= 0; }, ms);
    }
    size_t HeardCount(int c) { return Heard(c).size(); }
    void Keys(int c, const std::string& keys) { EXPECT_EQ(s.Sim("dtmf " + std::to_string(c) + " " + keys).rfind("ok", 0), 0u); }
    void Say(int c, const std::string& audio)
    {
        static int n = 0;
        std::string file = E2eWriteFile(s.f.root + "/say" + std::to_string(n++) + ".raw", audio);
        EXPECT_EQ(s.Sim("play " + std::to_string(c) + " " + file + " 264").rfind("ok", 0), 0u);
    }
    void Hangup(int c) { s.Sim("hangup " + std::to_string(c)); }
    bool WaitFinished(int n, unsigned ms = 30000)
    {
        return E2eWait([&] { return E2eCount(s.Log(), std::string("dialog ") + kName + " finished") >= n; }, ms);
    }
    // Waits for a recording to be opened in the recordings folder. It stays open as long
    // as the caller is silent for answerphone_timeout (8 s of line time).
    bool WaitRecordingOpened(const std::string& ext)
    {
        return E2eWait([&] { return !Files(ext).empty(); }, 30000);
    }
    // The recordings of the folder with this extension ("" any file).
    std::vector<std::string> Files(const std::string& ext)
    {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(record))
            if (ext.empty() || e.path().extension() == ext)
                out.push_back(e.path().string());
        return out;
    }

    // Locks the data source against every other connection (a stuck writer).
    pid_t locker = -1;
    void Lock()
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        locker = fork();
        if (locker == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execlp("python3", "python3", "-c",
                   "import os,sqlite3,sys,time\n"
                   "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                   "c.execute('PRAGMA locking_mode=EXCLUSIVE')\nc.execute('BEGIN EXCLUSIVE')\n"
                   "os.write(1,b'locked\\n')\ntime.sleep(600)\n",
                   db.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string got;
        char ch;
        while (got.size() < 16 && read(fds[0], &ch, 1) == 1 && ch != '\n')
            got += ch;
        close(fds[0]);
        ASSERT_EQ(got, "locked");
    }
    void Unlock()
    {
        if (locker > 0) {
            kill(locker, SIGKILL);
            waitpid(locker, nullptr, 0);
            locker = -1;
        }
    }
};

// ---- a caller at the mailbox ------------------------------------------------------------------

TEST_F(Mailbox, CallerLeavesAMessageThatIsLoggedStoredAndMailed)
{
    Start();
    int c = Call("030555", "500");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_thisismailboxofnr", "5", "0", "0", "p_ab_noonehere", "p_ab_leaveyourmsg"}))
        << Join(Heard(c));
    // Once the recording runs the caller speaks for four seconds, then is silent.
    ASSERT_TRUE(WaitRecordingOpened(""));
    Say(c, Tone(8000 * 4));
    ASSERT_TRUE(WaitHeard(c, {"p_ab_leaveyourmsg", "p_ab_msgbeep"})) << Join(Heard(c));
    ASSERT_TRUE(WaitHeard(c, {"p_thankyou", "p_bye"})) << Join(Heard(c));
    ASSERT_TRUE(WaitFinished(1));

    // One log row with the designed fields (the data source keeps dates as ISO text).
    std::string rows = Sql("SELECT userid, phone_remote, phone_local, called, calledid, result, played, rec_ext, "
                           "length(sortid), datetime, record FROM logfile");
    std::vector<std::string> f;
    std::stringstream ss(rows);
    for (std::string x; std::getline(ss, x, '|');)
        f.push_back(x);
    ASSERT_EQ(f.size(), 11u) << rows;
    EXPECT_EQ(f[0], "u1");
    EXPECT_EQ(f[1], "030555");
    EXPECT_EQ(f[2], "500");
    EXPECT_EQ(f[3], "Eva Kurz");
    EXPECT_EQ(f[4], "c1");
    EXPECT_EQ(f[5], "Anrufbeantworter");
    EXPECT_EQ(f[6], "");
    EXPECT_EQ(f[7], "mp3");
    EXPECT_EQ(f[8], "8");
    EXPECT_TRUE(std::regex_match(f[9], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << f[9];
    std::string base = record + f[10];

    // The recording and its two conversions, as the format tools read them.
    ASSERT_TRUE(fs::exists(base + ".pcm")) << base;
    EXPECT_GE(fs::file_size(base + ".pcm"), 32000u);
    EXPECT_EQ(Shell("soxi -t " + base + ".wav"), "wav");
    EXPECT_EQ(Shell("soxi -e " + base + ".wav"), "A-law");
    EXPECT_EQ(Shell("soxi -r " + base + ".wav"), "8000");
    int rc = -1;
    Shell("mpg123 -q -t " + base + ".mp3 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Shell("soxi -r " + base + ".mp3"), "16000");

    // The notification mail in the spool, with the MP3 attached.
    std::vector<std::string> mails;
    for (auto& e : fs::directory_iterator(spool)) {
        if (e.path().extension() == ".out")
            mails.push_back(e.path().string());
    }
    ASSERT_EQ(mails.size(), 1u);
    std::string parsed = Shell(
        "python3 -c " +
        Quote("import email,sys\n"
              "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
              "print(m['To']); print(m['Subject'])\n"
              "for p in m.walk():\n"
              "  if p.get_filename(): print(p.get_filename(), len(p.get_payload(decode=True)))\n") +
        " " + mails[0]);
    std::vector<std::string> lines;
    std::stringstream ps(parsed);
    for (std::string x; std::getline(ps, x);)
        lines.push_back(x);
    ASSERT_EQ(lines.size(), 3u) << parsed;
    EXPECT_NE(lines[0].find("eva@example.org"), std::string::npos);
    EXPECT_EQ(lines[1], "Anruf in Abwesenheit von 030555");
    EXPECT_EQ(lines[2], f[10] + ".mp3 " + std::to_string(fs::file_size(base + ".mp3")));
}

// The server is killed (SIGKILL) while a caller's message is recorded or stored. The
// next start's first call finishes what was whole and removes what was not: the message
// ends up stored, logged and mailed once, or not at all, and nothing half-made stays.
TEST_F(Mailbox, KillWhileRecordingOrStoringLosesNothingAndDoublesNothing)
{
    struct Case {
        const char* name;
        const char* killWhen;  // ".part": while the caller speaks; ".pcm": once the recording is whole
        bool kept;
    } cases[] = {
        {"recording", ".part", false},
        {"storing", ".pcm", true},
    };
    Start();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int c = Call("030555", "500");
        ASSERT_TRUE(E2eWait([&] { return !Files(".part").empty(); }, 30000)) << s.Log();
        Say(c, Tone(8000 * 20));
        ASSERT_TRUE(E2eWait([&] {
            for (const std::string& f : Files(".part"))
                if (fs::file_size(f) >= 3 * 16000)
                    return true;
            return false;
        }, 30000));
        if (k.kept)
            Hangup(c);
        ASSERT_TRUE(E2eWait([&] { return !Files(k.killWhen).empty(); }, 30000)) << s.Log();
        ASSERT_EQ(kill(s.pid, SIGKILL), 0);
        ASSERT_EQ(WaitExit(s.pid, 10000), 128 + SIGKILL);
        std::string killedRun = s.Log();
        // Its slot in the process table is given up, as the watchdog takes it over.
        ProcInfoStore(&s.slot->pid, 0);

        // The next start (its log begins afresh, or goes on when rotated once this minute);
        // its first call hangs up during the announcement.
        auto newRun = [&] {
            std::string l = s.Log();
            return l.rfind(killedRun, 0) == 0 ? l.substr(killedRun.size()) : l;
        };
        s.pid = s.f.Start({"+r"});
        ASSERT_GT(s.pid, 0);
        ASSERT_TRUE(E2eWait([&] { return newRun().find("dialog module started") != std::string::npos; }, 30000))
            << s.Log();
        s.slot = ProcInfoGetSlot("/orva");
        ASSERT_NE(s.slot, nullptr);
        c = Call("030777", "500");
        ASSERT_TRUE(WaitHeard(c, {"p_ab_thisismailboxofnr"})) << Join(Heard(c));
        Hangup(c);
        ASSERT_TRUE(E2eWait([&] { return E2eCount(newRun(), std::string("dialog ") + kName + " finished") >= 1; },
                            30000));

        std::vector<std::string> files = Files("");
        std::string rows = Sql("SELECT phone_remote || '|' || record || '|' || rec_ext FROM logfile WHERE record <> ''");
        size_t mails = 0;
        for (auto& e : fs::directory_iterator(spool))
            mails += e.path().extension() == ".out";
        if (!k.kept) {
            EXPECT_TRUE(files.empty()) << testing::PrintToString(files);
            EXPECT_EQ(rows, "");
            EXPECT_EQ(mails, 0u);
            EXPECT_NE(newRun().find("unfinished recording '"), std::string::npos);
            continue;
        }
        ASSERT_EQ(rows.rfind("030555|", 0), 0u) << rows << "\n" << s.Log();
        EXPECT_EQ(rows.find('\n'), std::string::npos) << rows;
        std::string base = rows.substr(7, rows.rfind('|') - 7);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{record + base + ".mp3", record + base + ".pcm", record + base + ".wav"}));
        EXPECT_GE(fs::file_size(record + base + ".pcm"), 3 * 16000u);
        int rc = -1;
        Shell("mpg123 -q -t " + record + base + ".mp3 2>&1", &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(mails, 1u);
        // Where the kill came: before the mail (the start finished the message) or after.
        fprintf(stderr, "killed %s the message was finished\n",
                E2eCount(newRun(), "finishing the message '" + base + "'") ? "before" : "after");
    }
}

TEST_F(Mailbox, AnnouncementVariants)
{
    struct Case {
        const char* name;
        const char* denyMsg;
        const char* key;              // pressed during the announcement ("" none)
        std::vector<std::string> then;  // what the caller hears next
        const char* rowsAfter;        // "Anrufbeantworter" rows left
    } cases[] = {
        // No messages: the number and "no one here", then the line is cleared.
        {"deny", "yes", "", {"p_ab_noonehere"}, "1"},
        // A key leads to the owner's PIN entry; the caller's log row goes.
        {"key", "", "5", {"p_ab_enter_pin"}, "0"},
        // "#" is ignored: the message is taken (a silent one is not kept).
        {"hash", "", "#", {"p_ab_msgbeep", "p_thankyou", "p_bye"}, "1"},
    };
    Start();
    int finished = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Sql("DELETE FROM logfile");
        Sql(std::string("UPDATE answer SET deny_msg = '") + k.denyMsg + "' WHERE phone_int = '500'");
        // A caller's key counts only while the announcement lasts, as reckoned from the
        // audio queued for it: a six-second greeting gives a key sent at the connect room
        // to arrive in time on a loaded machine.
        if (*k.key) {
            E2eWriteFile(record + "greeting_500.pcm", SampleRun(Sig().value.at("GREETING"), 8000 * 6));
            Sql("UPDATE answer SET greeting = 'greeting_500' WHERE phone_int = '500'");
        }
        int c = Call("030555", "500");
        // A key given as soon as the call is connected waits in the ring for the end of
        // the announcement (and cuts it short).
        ASSERT_TRUE(s.SimWait("connect " + std::to_string(c) + " kind 1"));
        if (*k.key) {
            std::string cmd = "dtmf " + std::to_string(c) + " " + k.key;
            ASSERT_TRUE(E2eWait([&] { return s.Sim(cmd).rfind("ok", 0) == 0; }, 5000)) << s.Sim(cmd);
        } else
            ASSERT_TRUE(WaitHeard(c, {"p_ab_thisismailboxofnr"})) << Join(Heard(c));
        ASSERT_TRUE(WaitHeard(c, k.then)) << Join(Heard(c));
        std::vector<std::string> heard = Heard(c);
        // (A key stops the announcement, so only the one without a key is heard whole.)
        if (strcmp(k.name, "deny") == 0) {
            EXPECT_EQ(Count(heard, "p_ab_leaveyourmsg"), 0u) << Join(heard);
            ASSERT_TRUE(WaitFinished(finished + 1)) << Join(Heard(c));
            EXPECT_EQ(Count(Heard(c), "p_ab_msgbeep"), 0u);
            EXPECT_TRUE(s.SimWait("hangup " + std::to_string(c)) || s.SimWait("drop " + std::to_string(c)));
        }
        if (strcmp(k.name, "hash") == 0)
            EXPECT_EQ(Count(heard, "p_ab_enter_pin"), 0u) << Join(heard);
        if (strcmp(k.name, "key") == 0) {
            EXPECT_EQ(Count(heard, "p_ab_msgbeep"), 0u);
            Hangup(c);
        }
        ASSERT_TRUE(WaitFinished(++finished)) << Join(Heard(c));
        EXPECT_EQ(Sql("SELECT count(*) FROM logfile WHERE result = 'Anrufbeantworter'"), k.rowsAfter);
        EXPECT_EQ(Sql("SELECT count(*) FROM logfile WHERE record <> ''"), "0");
    }
    fs::remove(record + "greeting_500.pcm");
    EXPECT_TRUE(Files(".pcm").empty());
}

// ---- the owner's remote inquiry -------------------------------------------------------------

// A message row of mailbox 500 written t seconds before now, with its recording.
void AddMessage(Mailbox& m, const std::string& record, unsigned age, bool withFile = true)
{
    char sortid[16];
    snprintf(sortid, sizeof sortid, "%08x", ~(uint32_t)(time(nullptr) - age));
    m.Sql("INSERT INTO logfile (userid, sortid, datetime, phone_remote, phone_local, called, calledid, result, "
          "record, played, rec_ext) VALUES ('u1', '" + std::string(sortid) +
          "', '2024-01-01 10:00:00', '030555', '500', 'Eva Kurz', 'c1', 'Anrufbeantworter', '" + record +
          "', '', 'mp3')");
    if (withFile)
        E2eWriteFile(m.record + record + ".pcm", SampleRun(Sig().value.at(record), 4000));
}

TEST_F(Mailbox, OwnerHearsNewestFirstAndMarksHeardWithKey3)
{
    AddMessage(*this, "MSG1", 300);
    AddMessage(*this, "MSG2", 200);
    AddMessage(*this, "MSG3", 100);
    Start();
    // The owner calls the mailbox number from his own phone: no PIN is asked.
    int c = Call("500", "600");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_youhave", "3", "p_ab_newmsg", "p_ab_nowplayingmsg", "p_ab_received", "p_today"}))
        << Join(Heard(c));
    // Each message with its menu: 1 plays it again, 3 marks it heard, another key
    // moves on (the message stays new), 2 keeps it.
    struct Step {
        const char* msg;
        const char* key;
        const char* then;  // heard after the key
    } steps[] = {{"MSG3", "1", "MSG3"}, {"MSG3", "3", "p_ab_nextmsg"}, {"MSG2", "7", "p_ab_invalidchoice"},
                 {"MSG1", "2", "p_ab_msg_saved"}};
    size_t from = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(std::string(st.msg) + " " + st.key);
        long at = -1;
        ASSERT_TRUE(E2eWait([&] { return (at = FindSeq(Heard(c), {st.msg, "p_ab_msg_again"}, from)) >= 0; }, 20000))
            << Join(Heard(c));
        Keys(c, st.key);
        from = (size_t)at + 2;
        ASSERT_TRUE(WaitHeard(c, {st.then}, 20000, from)) << Join(Heard(c));
    }
    ASSERT_TRUE(WaitHeard(c, {"p_ab_mainmenu"}, 20000, from)) << Join(Heard(c));
    Hangup(c);
    ASSERT_TRUE(WaitFinished(1));
    std::vector<std::string> msgs;
    for (const std::string& h : Heard(c)) {
        if (h.rfind("MSG", 0) == 0)
            msgs.push_back(h);
    }
    EXPECT_EQ(Join(msgs), "MSG3 MSG3 MSG2 MSG1");
    EXPECT_EQ(Sql("SELECT record, played FROM logfile WHERE record <> '' ORDER BY record"),
              "MSG1|\nMSG2|\nMSG3|yes");
    // The inquiry is logged without an owner.
    EXPECT_EQ(Sql("SELECT userid, phone_local, phone_remote FROM logfile WHERE result = 'AB-Abfrage'"), "0|500|500");
}

TEST_F(Mailbox, MessageDaysAreSaidAsYesterdayOrWithTheirDate)
{
    // One message from yesterday at 23:59, one from five days ago at 10:07.
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 0;
    t.tm_mday -= 1;
    t.tm_isdst = -1;
    time_t yesterday = mktime(&t);
    t.tm_hour = 10;
    t.tm_min = 7;
    t.tm_mday -= 4;
    t.tm_isdst = -1;
    time_t older = mktime(&t);
    AddMessage(*this, "MSG1", (unsigned)(now - older));
    AddMessage(*this, "MSG2", (unsigned)(now - yesterday));
    Start();
    int c = Call("500", "600");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_received", "p_yesterday", "p_attime", "23", "p_clock", "59", "MSG2",
                              "p_ab_msg_again"}))
        << Join(Heard(c));
    Keys(c, "2");
    // The weekday, the day and the month are spoken by speech synthesis between these.
    ASSERT_TRUE(E2eWait([&] {
        std::vector<std::string> h = Heard(c);
        long at = FindSeq(h, {"p_ab_msg_saved", "p_ab_nextmsg", "p_ab_received"});
        return at >= 0 && FindSeq(h, {"p_den"}, at) >= 0 &&
               FindSeq(h, {"p_attime", "10", "p_clock", "7", "MSG1"}, at) >= 0;
    }, 20000)) << Join(Heard(c));
    Hangup(c);
    ASSERT_TRUE(WaitFinished(1));
}

TEST_F(Mailbox, PinAlwaysAsksTheOwnerForThePin)
{
    Sql("UPDATE answer SET pin_always = 'YES' WHERE phone_int = '500'");
    Start();
    int c = Call("500", "600");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_enter_pin"})) << Join(Heard(c));
    EXPECT_EQ(Count(Heard(c), "p_ab_nomsg"), 0u);
    Keys(c, "24680#");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_enter_pin", "p_ab_nomsg", "p_ab_mainmenu"})) << Join(Heard(c));
    Hangup(c);
    ASSERT_TRUE(WaitFinished(1));
}

TEST_F(Mailbox, SixtyOneMessagesAreAnnouncedAsMoreThanFiftyNine)
{
    for (int i = 0; i < 61; ++i)
        AddMessage(*this, "rec" + std::to_string(i), 1000 + i, false);
    Start();
    int c = Call("500", "600");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_youhave", "p_ab_more_than", "59", "p_ab_newmsg", "p_ab_nowplayingmsg"}))
        << Join(Heard(c));
    Hangup(c);
    ASSERT_TRUE(WaitFinished(1));
    // Unplayed messages stay unplayed.
    EXPECT_EQ(Sql("SELECT count(*) FROM logfile WHERE played = 'yes'"), "0");
}

// ---- the greeting ---------------------------------------------------------------------------

TEST_F(Mailbox, RecordedGreetingIsStoredAndUsedAndATooShortOneDiscarded)
{
    Start();
    // The owner records a greeting of a second and a half.
    int c = Call("500", "600");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_nomsg", "p_ab_mainmenu", "p_ab_hearorchangepin", "p_ab_press1", "p_ab_recordgreeting", "p_ab_press2"})) << Join(Heard(c));
    Keys(c, "2");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_recordgreeting2", "p_ab_press1"})) << Join(Heard(c));
    Keys(c, "1");
    ASSERT_TRUE(WaitRecordingOpened(".part"));
    Say(c, SampleRun(Sig().value.at("GREETING"), 8000 * 2));
    ASSERT_TRUE(WaitHeard(c, {"p_ab_saygreeting", "p_ab_msgbeep"})) << Join(Heard(c));
    ASSERT_TRUE(WaitHeard(c, {"p_thankyou", "p_ab_greetingwasrecorded", "p_ab_changegreeting"})) << Join(Heard(c));
    EXPECT_EQ(Sql("SELECT greeting FROM answer WHERE phone_int = '500'"), "greeting_500");
    ASSERT_TRUE(fs::exists(record + "greeting_500.pcm"));
    EXPECT_GE(fs::file_size(record + "greeting_500.pcm"), 16000u);
    EXPECT_FALSE(fs::exists(record + "greeting_500.part"));
    Hangup(c);
    ASSERT_TRUE(WaitFinished(1));

    // A caller hears the greeting in place of the standard announcement.
    c = Call("030555", "500");
    ASSERT_TRUE(WaitHeard(c, {"GREETING", "p_ab_msgbeep"})) << Join(Heard(c));
    EXPECT_EQ(Count(Heard(c), "p_ab_thisismailboxofnr"), 0u);
    Hangup(c);
    ASSERT_TRUE(WaitFinished(2));

    // A greeting of silence trims below a second: discarded, the menu offers recording again.
    c = Call("500", "600");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_mainmenu", "p_ab_hearorchangepin", "p_ab_press1", "p_ab_hearorchangegreeting"}))
        << Join(Heard(c));
    Keys(c, "2");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_changegreeting", "p_ab_press1"})) << Join(Heard(c));
    Keys(c, "1");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_saygreeting", "p_ab_msgbeep", "p_thankyou", "p_ab_recordgreeting2"}))
        << Join(Heard(c));
    EXPECT_EQ(Count(Heard(c), "p_ab_greetingwasrecorded"), 0u);
    EXPECT_EQ(Sql("SELECT greeting FROM answer WHERE phone_int = '500'"), "");
    EXPECT_FALSE(fs::exists(record + "greeting_500.pcm"));
    EXPECT_FALSE(fs::exists(record + "greeting_500.part"));
    Hangup(c);
    ASSERT_TRUE(WaitFinished(3));
}

// ---- new mailboxes and PINs -----------------------------------------------------------------

std::string Digits(const std::vector<std::string>& heard, size_t from)
{
    std::string out;
    for (size_t i = from; i < heard.size() && heard[i].size() == 1 && isdigit((unsigned char)heard[i][0]); ++i)
        out += heard[i];
    return out;
}

TEST_F(Mailbox, FirstCallMakesAMailboxWithARandomPinThatLogsIn)
{
    Contact("u2", "c2", "Max", "Lang", "777", "");
    Start();
    int c = Call("777", "600");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_iamthemailbox", "p_ab_setredirect", "p_ab_mainmenu"})) << Join(Heard(c));
    ASSERT_TRUE(WaitHeard(c, {"p_ab_hangupifyouwant"})) << Join(Heard(c));
    std::string pin = Sql("SELECT pin FROM answer WHERE phone_int = '777'");
    ASSERT_TRUE(std::regex_match(pin, std::regex(R"([0-9]{1,5})"))) << pin;
    EXPECT_NE(pin, "24680");
    // The PIN menu says it digit by digit; key 1 draws a new one.
    Keys(c, "1");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_yourpinis"})) << Join(Heard(c));
    ASSERT_TRUE(WaitHeard(c, {"p_ab_changepin"}));
    std::vector<std::string> heard = Heard(c);
    EXPECT_EQ(Digits(heard, FindSeq(heard, {"p_ab_yourpinis"}) + 1), pin);
    Keys(c, "1");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_yournewpinis"})) << Join(Heard(c));
    ASSERT_TRUE(WaitHeard(c, {"p_ab_yournewpinis"}) && E2eWait([&] {
        std::vector<std::string> h = Heard(c);
        return FindSeq(h, {"p_ab_changepin"}, FindSeq(h, {"p_ab_yournewpinis"})) > 0;
    }, 20000));
    heard = Heard(c);
    std::string newPin = Sql("SELECT pin FROM answer WHERE phone_int = '777'");
    EXPECT_EQ(Digits(heard, FindSeq(heard, {"p_ab_yournewpinis"}) + 1), newPin);
    Hangup(c);
    ASSERT_TRUE(WaitFinished(1));
    EXPECT_EQ(Sql("SELECT count(*) FROM answer"), "2");
    // No PIN is ever written to the log.
    EXPECT_EQ(s.Log().find("pin " + newPin), std::string::npos);

    // From a phone that is no contact: the PIN login finds the mailbox.
    c = Call("0301111", "600");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_iamthemailbox", "p_ab_enter_pin"})) << Join(Heard(c));
    Keys(c, "99999#");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_pin_not_found", "p_ab_enter_pin"})) << Join(Heard(c));
    Keys(c, newPin + "#");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_nomsg", "p_ab_mainmenu"})) << Join(Heard(c));
    Hangup(c);
    ASSERT_TRUE(WaitFinished(2));
    EXPECT_EQ(Sql("SELECT phone_local FROM logfile WHERE result = 'AB-Abfrage' ORDER BY rowid"), "777\n777");
}

// ---- bad input ------------------------------------------------------------------------------

TEST_F(Mailbox, BadGreetingsFallBackToTheStandardAnnouncement)
{
    struct Case {
        const char* greeting;
        std::string file;  // content of greeting_500.pcm ("-" none)
    } cases[] = {
        {"greeting_500", "-"},          // the file is gone
        {"greeting_500", "abc"},        // not whole samples
        {"greeting_500", ""},           // empty
        {"../../pcm/static/p_bye", "-"},  // not a plain name
    };
    Start();
    int finished = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.greeting) + " [" + k.file + "]");
        fs::remove(record + "greeting_500.pcm");
        if (k.file != "-")
            E2eWriteFile(record + "greeting_500.pcm", k.file);
        Sql(std::string("UPDATE answer SET greeting = '") + k.greeting + "' WHERE phone_int = '500'");
        int c = Call("030555", "500");
        // The caller hangs up during the announcement.
        ASSERT_TRUE(WaitHeard(c, {"p_ab_thisismailboxofnr", "5", "0", "0", "p_ab_noonehere"})) << Join(Heard(c));
        Hangup(c);
        ASSERT_TRUE(WaitFinished(++finished));
        EXPECT_TRUE(s.WaitLog(std::string("error: greeting '") + k.greeting + "' of mailbox 500 missing or unusable"));
        EXPECT_EQ(Count(Heard(c), "p_bye"), 0u);
    }
    // Nothing was recorded, nothing half written.
    EXPECT_EQ(Sql("SELECT count(*) FROM logfile WHERE record <> ''"), "0");
    EXPECT_TRUE(Files(".pcm").size() <= 1);
}

TEST_F(Mailbox, PromptWithoutARowIsLoggedAndSkipped)
{
    Sql("DELETE FROM prompts WHERE label = 'p_ab_noonehere'");
    Start();
    int c = Call("030555", "500");
    ASSERT_TRUE(WaitHeard(c, {"p_ab_thisismailboxofnr", "5", "0", "0", "p_ab_leaveyourmsg", "p_ab_msgbeep"}))
        << Join(Heard(c));
    EXPECT_TRUE(s.WaitLog("dialog error: prompt 'p_ab_noonehere' missing in database"));
    Hangup(c);
    ASSERT_TRUE(WaitFinished(1));
    EXPECT_EQ(Sql("SELECT count(*) FROM logfile WHERE record <> ''"), "0");
}

TEST_F(Mailbox, DataSourceDownGivesUpWithoutWritingAnything)
{
    // Locked by another program before the server's first statement: every query fails.
    Lock();
    Start();
    int c = Call("030555", "500");
    ASSERT_TRUE(WaitHeard(c, {kCantHelp, kBye}, 30000)) << Join(Heard(c));
    ASSERT_TRUE(WaitFinished(1, 30000));
    EXPECT_TRUE(s.WaitLog(std::string(kName) + ": error: data source not available"));
    Unlock();
    EXPECT_EQ(Sql("SELECT count(*) FROM logfile"), "0");
    EXPECT_TRUE(fs::is_empty(record));
    EXPECT_TRUE(fs::is_empty(spool));
    // The line was cleared by the server, not left to the caller.
    EXPECT_TRUE(s.SimWait("hangup " + std::to_string(c)) || s.SimWait("drop " + std::to_string(c)));
}

}  // namespace

namespace {

// The demo's set-up: the ISDN adapter on the CAPI simulator, the demo's rule and its
// rows (scripts/demo-data.sql), the prompts spoken from their German texts.
struct MailboxOnIsdn : ::testing::Test {
    E2eServer s;
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "---- orva.log ----\n%s\n---- simulator ----\n%s\n", s.Log().c_str(),
                    s.Capi("violations").c_str());
        s.Destroy();
        unsetenv("ODBCSYSINI");
        unsetenv("ODBCINI");
    }
};

TEST_F(MailboxOnIsdn, DemoCallIsAnsweredAndRecordedWithoutProtocolFaults)
{
    s.isdn = true;
    s.Create();
    std::string db = s.f.root + "/orva.db", spool = s.f.root + "/mail.out/";
    std::string record = s.f.root + "/pcm/record/";
    fs::create_directories(spool);
    isdnline::MakeDataSource(s, db);
    int rc = -1;
    Shell("sqlite3 " + db + " < " ORVA_SOURCE_DIR "/scripts/demo-data.sql 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    Shell("sqlite3 " + db + " \"UPDATE config SET value = '2' WHERE label = 'answerphone_timeout'\"");
    E2eRule rule;
    rule.name = kName;
    rule.target = "*";
    rule.flags = kRuleFlags;
    ASSERT_TRUE(s.Start({rule}, {"+r"}, "[odbc]\ndsn=orva\n[smtp]\nonline=yes\noutpath=" + spool + "\n")) << s.Log();

    std::string r = s.Capi("call calling=5550100 called=2201");
    ASSERT_EQ(r.rfind("OK call ", 0), 0u) << r;
    std::string c = std::to_string(atoi(r.c_str() + 8));
    EXPECT_TRUE(s.WaitLog("speech connect from 05550100 to 2201: accepted"));
    // The caller speaks once the recording runs, for three seconds, then is silent.
    ASSERT_TRUE(E2eWait([&] { return fs::exists(record) && !fs::is_empty(record); }, 60000)) << s.Log();
    EXPECT_EQ(s.Capi("play " + c + " tone:440"), "OK");
    ASSERT_TRUE(E2eWait([&] {
        for (auto& e : fs::directory_iterator(record))
            if (e.path().extension() == ".part" && fs::file_size(e.path()) >= 3 * 16000)
                return true;
        return false;
    }, 20000));
    EXPECT_EQ(s.Capi("play " + c + " silence"), "OK");
    ASSERT_TRUE(s.WaitLog(std::string("dialog ") + kName + " finished", 60000)) << s.Log();

    std::string row = Shell("sqlite3 " + db + " \"SELECT phone_remote, phone_local, called, result, rec_ext, record "
                            "FROM logfile\"");
    ASSERT_EQ(row.rfind("05550100|2201|Erika Muster|Anrufbeantworter|mp3|", 0), 0u) << row;
    std::string base = record + row.substr(row.rfind('|') + 1);
    EXPECT_GE(fs::file_size(base + ".pcm"), 32000u);
    EXPECT_TRUE(fs::exists(base + ".mp3"));
    size_t mails = 0;
    for (auto& e : fs::directory_iterator(spool))
        mails += e.path().extension() == ".out";
    EXPECT_EQ(mails, 1u);
    EXPECT_TRUE(E2eWait([&] { return s.Capi("call? " + c).find(" ended=1") != std::string::npos; }, 10000))
        << s.Capi("call? " + c);

    // The owner calls from the mailbox's own number (as the README shows): no PIN.
    r = s.Capi("call calling=2201 type=0x01 called=2200");
    ASSERT_EQ(r.rfind("OK call ", 0), 0u) << r;
    c = std::to_string(atoi(r.c_str() + 8));
    EXPECT_TRUE(s.WaitLog("speech connect from 2201 to 2200: accepted"));
    EXPECT_TRUE(E2eWait([&] {
        return Shell("sqlite3 " + db + " \"SELECT phone_local FROM logfile WHERE result = 'AB-Abfrage'\"") == "2201";
    }, 30000));
    EXPECT_EQ(s.Capi("hangup " + c), "OK");
    EXPECT_TRUE(E2eWait([&] { return E2eCount(s.Log(), std::string("dialog ") + kName + " finished") >= 2; }, 30000));

    // The simulator judged both calls: no violation, nothing left unanswered.
    EXPECT_EQ(s.Capi("violations"), "OK 0");
    EXPECT_TRUE(E2eWait([&] { return s.Capi("pending") == "OK"; }, 2000)) << s.Capi("pending");
}

// A stop while a caller on the ISDN line speaks ends the call as a hang-up would: the
// message is stored, converted, logged and mailed before the server ends.
TEST_F(MailboxOnIsdn, StopDuringTheRecordingKeepsTheMessage)
{
    s.isdn = true;
    s.Create();
    std::string db = s.f.root + "/orva.db", spool = s.f.root + "/mail.out/";
    std::string record = s.f.root + "/pcm/record/";
    fs::create_directories(spool);
    isdnline::MakeDataSource(s, db);
    int rc = -1;
    Shell("sqlite3 " + db + " < " ORVA_SOURCE_DIR "/scripts/demo-data.sql 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    E2eRule rule;
    rule.name = kName;
    rule.target = "*";
    rule.flags = kRuleFlags;
    ASSERT_TRUE(s.Start({rule}, {"+r"}, "[odbc]\ndsn=orva\n[smtp]\nonline=yes\noutpath=" + spool + "\n")) << s.Log();

    std::string r = s.Capi("call calling=5550100 called=2201");
    ASSERT_EQ(r.rfind("OK call ", 0), 0u) << r;
    std::string c = std::to_string(atoi(r.c_str() + 8));
    ASSERT_TRUE(E2eWait([&] { return fs::exists(record) && !fs::is_empty(record); }, 60000)) << s.Log();
    EXPECT_EQ(s.Capi("play " + c + " tone:440"), "OK");
    // Three seconds of the caller's voice are on disk, and the caller still speaks.
    ASSERT_TRUE(E2eWait([&] {
        for (auto& e : fs::directory_iterator(record))
            if (fs::file_size(e.path()) >= 3 * 16000)
                return true;
        return false;
    }, 30000));
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    ASSERT_EQ(WaitExit(s.pid, 40000), 0) << s.Log();
    s.pid = -1;
    EXPECT_TRUE(s.WaitLog("-- ORVA server stopped", 1000));

    std::string row = Shell("sqlite3 " + db + " \"SELECT result, rec_ext, record FROM logfile\"");
    ASSERT_EQ(row.rfind("Anrufbeantworter|mp3|", 0), 0u) << row << "\n" << s.Log();
    std::string base = record + row.substr(row.rfind('|') + 1);
    EXPECT_GE(fs::file_size(base + ".pcm"), 2 * 16000u);
    EXPECT_GT(fs::file_size(base + ".mp3"), 0u);
    EXPECT_EQ(Shell("soxi -e " + base + ".wav"), "A-law");
    size_t mails = 0;
    for (auto& e : fs::directory_iterator(spool))
        mails += e.path().extension() == ".out";
    EXPECT_EQ(mails, 1u);
    // Nothing half-made is left beside the message.
    for (auto& e : fs::directory_iterator(record))
        EXPECT_EQ(e.path().stem().string(), fs::path(base).filename().string()) << e.path();
}

}  // namespace
