// Voice messages: the recording wait, trimming and conversion (checked with sox, soxi
// and mpg123), the log rows per recipient and the notification mail.
#include <dirent.h>

#include <algorithm>
#include <functional>

#include "supportfixture.h"
#include "vfolder.h"

using supporttest::Contact;
using supporttest::FilesIn;
using supporttest::SupportTest;

namespace {

// A clock that moves only when the library sleeps; each step may change the record.
uint32_t g_now;
// Called after every fake sleep with the new time. Tests replace it to script the record over
// time.
std::function<void(uint32_t now)> g_onStep;
// Time only advances through FakeSleep, so two reads with no sleep between them return the same
// tick.
uint32_t FakeTick()
{
    return g_now;
}
// The clock moves first and the hook runs after, so the hook sees the time at the end of the
// sleep.
void FakeSleep(uint32_t ms)
{
    g_now += ms;
    if (g_onStep)
        g_onStep(g_now);
}

class SupportRecordTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        // The clock starts at tick 1000 in every test. StoredNamesNeverCollide depends on this:
        // 1000 is 000003e8 in the stored file name.
        g_now = 1000;
        // The caller is silent from the start: the silence grows with the clock.
        g_onStep = [this](uint32_t) { std::atomic_ref<int32_t>(Rec()->SilenceMs).fetch_add(100); };
        // With the fake clock installed, the library's waits take no real time and their length is
        // set by the test.
        SupportSetClock(FakeTick, FakeSleep);
        fs_.RecordSay();
        fs_.AllowQuietSlots();
        fs_.h.WaitPrompt = [](DialogRecord*) {};
        // A RecordClose that reports success; RecordOpen is installed only by CallerSays, so a
        // test that never calls it must not reach recording.
        fs_.h.RecordClose = [](DialogRecord*) { return 1; };
        // This number shows up as the caller in every expected mail subject ("... von 0301").
        snprintf(Rec()->remoteNumber, sizeof Rec()->remoteNumber, "0301");
    }
    void TearDown() override
    {
        g_onStep = nullptr;
        SupportTest::TearDown();
    }

    // The caller speaks: RecordOpen writes loud 8 kHz 16-bit audio that trimming
    // leaves at the given length (trimming keeps up to the last sound sample, less
    // that sample, when the recording ends with sound).
    void CallerSays(size_t trimmedBytes)
    {
        // Trimming drops the final sound sample, which is 2 bytes at 16 bits, so writing two extra
        // bytes leaves exactly trimmedBytes. For example, 48000 requested means 48002 written and
        // 48000 kept.
        size_t bytes = trimmedBytes + 2;
        // The handler expects a fresh file (append 0), remembers the virtual path it was given,
        // and writes the audio to the real path that path maps to.
        fs_.h.RecordOpen = [this, bytes](DialogRecord*, const char* file, int append) {
            EXPECT_EQ(append, 0);
            opened_ = file;
            char real[4096];
            EXPECT_NE(VirtualPathMap(real, sizeof real, file), nullptr);
            std::vector<uint8_t> data(bytes);
            // The i + 1 < bytes bound keeps an odd size from writing past the buffer. Each sample
            // is stored low byte first.
            for (size_t i = 0; i + 1 < bytes; i += 2) {
                // The period is 16 samples: samples 0 to 7 of each period are +12000 and samples 8
                // to 15 are -12000.
                int16_t s = (i / 2) % 16 < 8 ? 12000 : -12000;  // a 500 Hz square wave
                data[i] = (uint8_t)(s & 0xFF);
                data[i + 1] = (uint8_t)((uint16_t)s >> 8);
            }
            testenv::WriteBytes(real, data);
            return 1;
        };
    }

    // The virtual path from the last RecordOpen call, used to check the temporary name.
    std::string opened_;
};

TEST_F(SupportRecordTest, WaitEndsBySilenceLimitMaximumOrAbort)
{
    struct Case {
        const char* name;
        int timeout, endTimeout, max;
        std::function<int32_t(uint32_t elapsed)> silence;
        uint32_t abortAt;  // 0: never
        uint32_t endsAt;
    } cases[] = {
        {"always speaking", 8, 3, 60, [](uint32_t) { return 0; }, 0, 60000},
        {"silent from the start", 8, 3, 60, [](uint32_t t) { return (int32_t)t; }, 0, 8000},
        {"10 s speech, then silence", 8, 3, 60, [](uint32_t t) { return t > 10000 ? (int32_t)(t - 10000) : 0; }, 0, 13000},
        {"5 s speech, then silence", 8, 3, 60, [](uint32_t t) { return t > 5000 ? (int32_t)(t - 5000) : 0; }, 0, 8100},
        {"not measured", 8, 3, 20, [](uint32_t) { return -1; }, 0, 20000},
        {"hang-up", 8, 3, 60, [](uint32_t) { return 0; }, 2000, 2000},
        {"no wait", 0, 3, 60, [](uint32_t) { return 0; }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The start tick differs from the fixture's 1000, so the expected end is measured from the
        // call and not from the clock's zero.
        const uint32_t start = 5000;
        g_now = start;
        Rec()->abort = 0;
        // SilenceMs is set before the call, since the wait can read it before its first sleep.
        Rec()->SilenceMs = c.silence(0);
        // This replaces the fixture's hook. It captures c by reference, which is fine because the
        // wait finishes within the loop iteration.
        g_onStep = [&](uint32_t now) {
            Rec()->SilenceMs = c.silence(now - start);
            if (c.abortAt && now - start >= c.abortAt)
                Rec()->abort = 1;
        };
        // With timeout 8 s, end timeout 3 s and maximum 60 s: constant speech runs to 60000;
        // silence from the start ends at 8000; 10 s of speech ends at 10000 + 3000 = 13000;
        // unmeasured silence (-1) runs to the 20 s maximum; abort ends at 2000; timeout 0 returns
        // without sleeping.
        WaitRecording(Rec(), c.timeout, c.endTimeout, c.max);
        EXPECT_EQ(g_now - start, c.endsAt);
    }
}

TEST_F(SupportRecordTest, MessageIsStoredConvertedLoggedAndMailed)
{
    // Gives the caller number 0301 the name Eva Kurz, which the mail shows as "0301 (Eva Kurz)".
    AddContact("u1", "c1", "Eva", "Kurz", "0301", "");
    ContactRecord box = Contact("u1", "20", "eva@example.org", "Kurz", "c9");
    // The returned sortid is passed on to RecordVoiceMessage, which uses it for the file name and
    // for the logfile row it updates.
    uint32_t sortid = WriteLogfileEntry(Rec(), 0, &box, "Anrufbeantworter", nullptr, 0);
    // 8000 samples per second at 2 bytes each is 16000 bytes per second, so 48000 bytes is the "3
    // Sekunden" checked in the mail.
    CallerSays(48000);  // three seconds
    EXPECT_EQ(RecordVoiceMessage(Rec(), sortid, &box, 1, NOTIFY_VOICE_MESSAGE), 1);

    // Files: the recording and its two conversions under one base name.
    std::vector<std::string> files = FilesIn(recordDir_);
    // FilesIn lists the names in sorted order, so the mp3, pcm and wav files come out in that
    // order.
    ASSERT_EQ(files.size(), 3u) << testing::PrintToString(files);
    std::string base = files[0].substr(0, files[0].rfind('.'));
    EXPECT_EQ(files, (std::vector<std::string>{base + ".mp3", base + ".pcm", base + ".wav"}));
    char head[16];
    // The name starts with the sortid as eight hex digits, followed by the mailbox number 20.
    snprintf(head, sizeof head, "%08x_20_", sortid);
    EXPECT_EQ(base.rfind(head, 0), 0u) << base;
    // Recording goes to a .part name under the /record/ virtual folder and is renamed to .pcm
    // afterwards.
    EXPECT_EQ(opened_, "/record/" + base + ".part");  // renamed once whole
    std::string pcm = recordDir_ + base + ".pcm", mp3 = recordDir_ + base + ".mp3", wav = recordDir_ + base + ".wav";
    // The kept pcm is exactly the trimmed length requested, which is 3 s.
    EXPECT_EQ(testenv::ReadBytes(pcm).size(), 48000u);
    int rc = -1;
    // sox reads the pcm as raw 8 kHz signed 16-bit mono; exit code 0 shows the file is valid in
    // that format.
    testenv::Shell("sox -t raw -r 8000 -e signed-integer -b 16 -c 1 '" + pcm + "' -n stat 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    // The mp3 is written at 16 kHz, while the wav keeps the 8 kHz rate and uses A-law.
    EXPECT_EQ(testenv::Shell("soxi -r '" + mp3 + "'"), "16000\n");
    EXPECT_EQ(testenv::Shell("soxi -t '" + mp3 + "'"), "mp3\n");
    testenv::Shell("mpg123 -q -t '" + mp3 + "' 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(testenv::Shell("soxi -e '" + wav + "'"), "A-law\n");
    EXPECT_EQ(testenv::Shell("soxi -r '" + wav + "'"), "8000\n");

    // The row of the call now names the message.
    EXPECT_EQ(Sql("SELECT userid || '|' || phone_local || '|' || result || '|' || record || '|' || rec_ext FROM logfile"),
              "u1|20|Anrufbeantworter|" + base + "|mp3");
    // The prompts spoken after the recording, in order.
    EXPECT_EQ(fs_.Said(), (std::vector<std::string>{"Vielen Dank.", "@500"}));

    std::vector<std::string> mails = fs_.MailFiles();
    ASSERT_EQ(mails.size(), 1u);
    auto m = ParseMail(mails[0]);
    EXPECT_EQ(m["subject"], "Anruf in Abwesenheit von 0301");
    EXPECT_EQ(m["to"], "eva@example.org");
    // The mail is text and HTML alternatives, plus the mp3 attached under its stored name.
    EXPECT_EQ(m["tree"], "multipart/mixed(multipart/alternative(text/plain,text/html),audio/mpeg[" + base + ".mp3])");
    // The attachment's name and size must match the mp3 on disk.
    EXPECT_EQ(m["files"], base + ".mp3:" + std::to_string(testenv::ReadBytes(mp3).size()));
    EXPECT_EQ(m["text/plain-charset"], "iso-8859-1");
    const std::string& plain = m["text/plain"];
    EXPECT_EQ(plain.rfind("Das Voicemail-System hat eine Sprachnachricht entgegengenommen.\nDatum/Uhrzeit:\n\t", 0), 0u)
        << plain;
    EXPECT_NE(plain.find("Dauer:\n\t3 Sekunden\n\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Anrufernummer:\n\t0301 (Eva Kurz)\n\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Anschluss:\n\t20\n\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Die Sprachnachricht wurde als Dateianhang an diese Benachrichtigung angefügt. \n\n"),
              std::string::npos)
        << plain;
    const std::string& html = m["text/html"];
    EXPECT_NE(html.find("<td class=\"data\">0301 (Eva Kurz)</td></tr>"), std::string::npos) << html;
    EXPECT_NE(html.find("<tr><td class=\"label\">Dauer:&nbsp;</td><td class=\"data\">3 Sekunden</td></tr>"),
              std::string::npos);
}

TEST_F(SupportRecordTest, LengthDecidesWhetherTheMessageIsKept)
{
    struct Case {
        size_t bytes;
        const char* always;
        const char* noMp3;
        int kept;
        const char* ext;      // rec_ext of the row
        const char* subject;  // "" = no mail
    } cases[] = {
        {31998, "", "", 0, "", ""},
        {31998, "yes", "", 0, "", "Anruf in Abwesenheit von 0301 ohne Nachricht"},
        {32000, "", "", 1, "mp3", "Anruf in Abwesenheit von 0301"},
        {32000, "", "yes", 1, "wav", "Anruf in Abwesenheit von 0301"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " always=" + c.always + " nomp3=" + c.noMp3);
        // Row, recordings and mails are reset for each case, so the counts below see only this
        // case.
        Exec("DELETE FROM logfile");
        testenv::RemoveTree(recordDir_);
        testenv::RemoveTree(mailDir_);
        mkdir(recordDir_.c_str(), 0700);
        mkdir(mailDir_.c_str(), 0700);
        SetConfig("boolMailNotifyAlways", c.always);
        SetConfig("boolNoMP3", c.noMp3);
        ContactRecord box = Contact("u1", "20", "eva@example.org");
        uint32_t sortid = WriteLogfileEntry(Rec(), 0, &box, "Anrufbeantworter", nullptr, 0);
        CallerSays(c.bytes);
        EXPECT_EQ(RecordVoiceMessage(Rec(), sortid, &box, 1, NOTIFY_VOICE_MESSAGE), c.kept);
        EXPECT_EQ(Sql("SELECT rec_ext FROM logfile"), c.ext);
        std::vector<std::string> files = FilesIn(recordDir_);
        if (!c.kept) {
            EXPECT_TRUE(files.empty()) << testing::PrintToString(files);
        } else {
            // With boolNoMP3 no mp3 is written, leaving pcm and wav. The row then names files[1]
            // (wav) instead of files[0] (mp3).
            ASSERT_EQ(files.size(), *c.noMp3 ? 2u : 3u) << testing::PrintToString(files);
            EXPECT_EQ(Sql("SELECT record || '.' || rec_ext FROM logfile"), files[*c.noMp3 ? 1 : 0]);
        }
        std::vector<std::string> mails = fs_.MailFiles();
        ASSERT_EQ(mails.size(), *c.subject ? 1u : 0u);
        if (*c.subject) {
            auto m = ParseMail(mails[0]);
            EXPECT_EQ(m["subject"], c.subject);
            // The mail carries an attachment with the row's extension only when the message was
            // kept.
            EXPECT_EQ(m["files"].find(std::string(".") + c.ext + ":") != std::string::npos, c.kept == 1)
                << m["files"];
            if (!c.kept)
                EXPECT_NE(m["text/plain"].find("Der Anrufer hat keine Nachricht hinterlassen. "), std::string::npos);
        }
    }
}

TEST_F(SupportRecordTest, EveryRecipientGetsARowAndEachAddressOneMail)
{
    ContactRecord to[2] = {Contact("u1", "20", "Eva@Example.org", "Kurz", "c1"),
                           Contact("u2", "20", "eva@example.org; boss@example.org, \\\\srv\\fax", "Lang", "c2")};
    uint32_t sortid = WriteLogfileEntry(Rec(), 0, &to[0], "Anrufbeantworter", nullptr, 0);
    CallerSays(40000);
    EXPECT_EQ(RecordVoiceMessage(Rec(), sortid, to, 2, NOTIFY_VOICE_MESSAGE), 1);
    EXPECT_EQ(Sql("SELECT userid || '|' || called || '|' || rec_ext FROM logfile ORDER BY userid"),
              "u1|Kurz|mp3\nu2|Lang|mp3");
    // Every recipient's row names the same stored recording.
    EXPECT_EQ(Sql("SELECT count(DISTINCT record) FROM logfile"), "1");
    std::vector<std::string> mails = fs_.MailFiles();
    ASSERT_EQ(mails.size(), 2u);
    std::vector<std::string> tos;
    for (auto& f : mails) {
        auto m = ParseMail(f);
        tos.push_back(m["to"]);
        EXPECT_NE(m["text/plain"].find("Diese Benachrichtigung wurde an die folgenden Empfänger verschickt:\n\n"
                                       "\tEva@Example.org\n\tboss@example.org\n\n\n"),
                  std::string::npos)
            << m["text/plain"];
        EXPECT_NE(m["text/html"].find("<ul><li><i>Eva@Example.org</i></li><li><i>boss@example.org</i></li></ul>"),
                  std::string::npos);
    }
    std::sort(tos.begin(), tos.end());
    EXPECT_EQ(tos, (std::vector<std::string>{"Eva@Example.org", "boss@example.org"}));
}

TEST_F(SupportRecordTest, StoredNamesNeverCollide)
{
    // Same sortid, same mailbox number, same tick: the second message gets its own name.
    ContactRecord box = Contact("u1", "20/../x", "");
    CallerSays(40000);
    ASSERT_EQ(RecordVoiceMessage(Rec(), 0x1234, &box, 1, NOTIFY_VOICE_MESSAGE), 1);
    // The first recording advanced the clock, so it is set back to give the second message the
    // same tick.
    g_now = 1000;
    ASSERT_EQ(RecordVoiceMessage(Rec(), 0x1234, &box, 1, NOTIFY_VOICE_MESSAGE), 1);
    std::vector<std::string> files = FilesIn(recordDir_);
    // Two messages with three files each. Because '.' sorts before '_', the three files of the
    // first message come before the "_2" ones, so its pcm is at index 1 and the second message's
    // pcm is at index 4.
    ASSERT_EQ(files.size(), 6u) << testing::PrintToString(files);
    EXPECT_EQ(files[1], "00001234_20s..sx_000003e8.pcm");
    EXPECT_EQ(files[4], "00001234_20s..sx_000003e8_2.pcm");
    // The same sortid names the same row: it now holds the second message.
    EXPECT_EQ(Sql("SELECT record FROM logfile"), "00001234_20s..sx_000003e8_2");
}

TEST_F(SupportRecordTest, AbortedDialogRecordsNothing)
{
    // No RecordOpen handler: calling it would fail the test.
    Rec()->abort = 1;
    ContactRecord box = Contact("u1", "20", "eva@example.org");
    // With abort set, nothing is recorded and nothing is mailed by default.
    EXPECT_EQ(RecordVoiceMessage(Rec(), 0, &box, 1, NOTIFY_VOICE_MESSAGE), 0);
    EXPECT_TRUE(fs_.MailFiles().empty());
    SetConfig("boolMailNotifyAlways", "yes");
    // Still 0, but boolMailNotifyAlways now sends the "without message" mail.
    EXPECT_EQ(RecordVoiceMessage(Rec(), 0, &box, 1, NOTIFY_VOICE_MESSAGE), 0);
    ASSERT_EQ(fs_.MailFiles().size(), 1u);
    EXPECT_EQ(ParseMail(fs_.MailFiles()[0])["subject"], "Anruf in Abwesenheit von 0301 ohne Nachricht");
    EXPECT_TRUE(FilesIn(recordDir_).empty());
    EXPECT_EQ(fs_.Calls(fakeserver::SlotRecordOpen), 0);
}

}  // namespace
