// MWTP texts, version words, the header parser with its limits, the final response,
// job ids, mwtp.log and the shared job records.
#include "testenv.h"
#include "mwtp/mwtp_util.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Each code is looked up in both the English and the German table. 999 shows the fallbacks
// "Unknown" and "Unbekannt", and 100 and 405 show that the German table lacks codes the English
// one names.
TEST(MwtpTexts, StatusTablesAndDefaults)
{
    struct Row {
        int code;
        const char* en;
        const char* de;
    } rows[] = {
        {100, "Continue", "Unbekannt"},
        {101, "Dialing", "Nummer wird gewählt"},
        {200, "OK", "Vorgang erfolgreich"},
        {202, "Unknown", "Inaktiv"},
        {212, "Job cancellation requested", "Auftrag abgebrochen"},
        {405, "Method not allowed", "Unbekannt"},
        {408, "Request timeout", "Timeout"},
        {503, "Service Unavailable", "Service nicht verfügbar"},
        {602, "Busy", "Gegenstelle besetzt"},
        {609, "Unknown", "Serververbindungfehler"},
        {613, "Unknown", "Fehler bei der Auftragsweitergabe"},
        {999, "Unknown", "Unbekannt"},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(MwtpStatusText(r.code), r.en) << r.code;
        EXPECT_STREQ(MwtpStatusTextDe(r.code), r.de) << r.code;
    }
    // Service 0 gives an empty text and an unlisted number such as 7 gives "Unbekannt", while 100
    // has its own name, "Unbekannter Dienst".
    EXPECT_STREQ(MwtpServiceName(0), "");
    EXPECT_STREQ(MwtpServiceName(1), "Statusabfrage");
    EXPECT_STREQ(MwtpServiceName(100), "Unbekannter Dienst");
    EXPECT_STREQ(MwtpServiceName(101), "Faxversand");
    EXPECT_STREQ(MwtpServiceName(102), "Redial");
    EXPECT_STREQ(MwtpServiceName(7), "Unbekannt");
    // Sweeping every code from 100 to 699 proves that only the seven listed codes count as
    // retryable and only 503 and 601 as busy.
    for (int c = 100; c < 700; ++c) {
        bool retry = c == 503 || c == 600 || c == 601 || c == 602 || c == 603 || c == 606 || c == 609;
        EXPECT_EQ(MwtpStatusRetryable(c), retry ? 1 : 0) << c;
        EXPECT_EQ(MwtpStatusBusy(c), (c == 503 || c == 601) ? 1 : 0) << c;
    }
}

// The version packs major and minor into two hex digits, so "1.1" is 0x11. The prefix match
// ignores case. Anything above 2.0 is held at 0x20. Words that do not parse give 0x09. 0x15 parses
// but has no name, so it prints as MWTP/0.9.
TEST(MwtpTexts, VersionWords)
{
    struct Row {
        const char* word;
        uint32_t version;
        const char* name;
    } rows[] = {
        {"MWTP/1.1", 0x11, "MWTP/1.1"}, {"mwtp/2.0", 0x20, "MWTP/2.0"},
        {"MWTP/3.0", 0x20, "MWTP/2.0"}, {"HTTP/1.0", 0x09, "MWTP/0.9"},
        {"", 0x09, "MWTP/0.9"},         {"MWTP/1.5", 0x15, "MWTP/0.9"},
        {"MWTP/1.0", 0x10, "MWTP/1.0"}, {"MWTP/0.0", 0x09, "MWTP/0.9"},
        {"MWTP/1", 0x09, "MWTP/0.9"},
    };
    for (const Row& r : rows) {
        uint32_t v = MwtpParseVersion(r.word);
        EXPECT_EQ(v, r.version) << r.word;
        EXPECT_STREQ(MwtpVersionName(v), r.name) << r.word;
    }
    // The buffers are 16, 260 and 16 bytes. The 20-letter method is cut to fit m, and a line with
    // only two words leaves the version empty.
    char m[16], t[260], v[16];
    MwtpSplitRequestLine("SEND copyout.obd MWTP/1.0", m, t, v);
    EXPECT_STREQ(m, "SEND");
    EXPECT_STREQ(t, "copyout.obd");
    EXPECT_STREQ(v, "MWTP/1.0");
    MwtpSplitRequestLine("ABCDEFGHIJKLMNOPQRST x", m, t, v);
    EXPECT_STREQ(m, "ABCDEFGHIJKLMNO");  // 15 kept
    EXPECT_STREQ(t, "x");
    EXPECT_STREQ(v, "");
}

TEST(MwtpHeaders, LimitsSeparatorsAndCuts)
{
    // cap is the largest body length accepted, so Content-Length 1000 passes and 1001 is refused.
    const uint64_t cap = 1000;
    struct Row {
        std::string line;
        int status;
        const char* field;
    } rows[] = {
        {"from: " + std::string(127, 'a'), 0, nullptr},
        {"from: " + std::string(128, 'a'), 400, "from"},
        {"user: " + std::string(63, 'u'), 0, nullptr},
        {"user: " + std::string(64, 'u'), 400, "user"},
        {"pass: " + std::string(64, 'p'), 400, "pass"},
        {"content-type: " + std::string(127, 'c'), 0, nullptr},
        {"content-type: " + std::string(128, 'c'), 400, "content-type"},
        {"e-mail: " + std::string(128, 'e'), 400, "email"},
        {"toname: " + std::string(128, 'n'), 400, "toname"},
        {"user-agent: " + std::string(200, 'g'), 0, nullptr},
        {"content-length: 1000", 0, nullptr},
        {"content-length: 1001", 400, "content-length"},
        {"content-length: 99999999999999999999", 400, "content-length"},
        {"content-length: -5", 400, "content-length"},
        {"content-length: 12x", 400, "content-length"},
        {"unknown-header: whatever", 0, nullptr},
    };
    // Rows test the limits: from and content-type accept 127 characters and user 63, one more
    // gives 400. The e-mail header is reported as field "email". An over-long user-agent is cut,
    // not refused. An overflowing, negative or trailing-junk length is refused, and unknown
    // headers are ignored with status 0.
    for (const Row& r : rows) {
        MwtpJob job{};
        MwtpHeaderResult h = MwtpParseHeader(&job, r.line.c_str(), cap);
        EXPECT_EQ(h.status, r.status) << r.line.substr(0, 30);
        if (r.field)
            EXPECT_STREQ(h.field, r.field) << r.line.substr(0, 30);
    }

    // One job is reused from here on, so each line adds to or overwrites what earlier lines
    // stored.
    MwtpJob job{};
    std::string agent = "user-agent: " + std::string(200, 'g');
    MwtpParseHeader(&job, agent.c_str(), cap);
    // 200 characters of user-agent keep only the first 127, one byte being left for the NUL.
    EXPECT_EQ(std::string(job.userAgent), std::string(127, 'g'));
    MwtpParseHeader(&job, "TO:0301234", cap);  // colon straight after the name
    EXPECT_STREQ(job.to, "0301234");
    MwtpParseHeader(&job, "FromName Hans  Meier  ", cap);  // blank instead of a colon
    EXPECT_STREQ(job.fromName, "Hans  Meier");
    MwtpParseHeader(&job, "X-MW-TSID: +49 30 1234", cap);
    EXPECT_STREQ(job.tsid, "+49 30 1234");
    MwtpParseHeader(&job, "Content-Type: Application/PDF; charset=x", cap);
    // The value is lowered in case and ends at the first blank, so the semicolon stays.
    EXPECT_STREQ(job.contentType, "application/pdf;");
    MwtpParseHeader(&job, "x-options: 899", cap);  // 0x383: the internal bit is cleared
    // 0x383 minus 0x283 shows that bit 0x100 is the one removed.
    EXPECT_EQ(job.options, 0x283u);
    MwtpParseHeader(&job, "X-MW-Repeat-Max: 7", cap);
    EXPECT_EQ(job.repeatMax, 7u);
    std::string guid = "job-guid: " + std::string(50, 'j');
    MwtpParseHeader(&job, guid.c_str(), cap);
    // The 50-character guid keeps 39 characters, the guid field holding 40 bytes with its NUL.
    EXPECT_EQ(strlen(job.jobGuid), 39u);
    MwtpParseHeader(&job, "to: first\tsecond", cap);  // a tab ends the value
    EXPECT_STREQ(job.to, "first");
    MwtpParseHeader(&job, "to: later", cap);  // a later line overwrites
    EXPECT_STREQ(job.to, "later");
    MwtpHeaderResult h = MwtpParseHeader(&job, "Content-Length: 12", cap);
    // contentLength only flags that the header was seen; the number itself lands in
    // job.bodyLength.
    EXPECT_EQ(h.contentLength, 1);
    EXPECT_EQ(job.bodyLength, 12u);
}

// A value cut where a blank falls at the end keeps no trailing blank, so the field
// written back as a header line reads as the same field.
TEST(MwtpHeaders, CutValueSurvivesWritingAndReadingAgain)
{
    // offset and size locate a char array inside MwtpJob, so one loop checks six fields; size
    // includes the NUL.
    struct Row {
        const char* name;
        size_t offset;
        size_t size;
    } rows[] = {
        {"user-agent", offsetof(MwtpJob, userAgent), 128},
        {"user-id", offsetof(MwtpJob, userId), 128},
        {"os-user", offsetof(MwtpJob, osUser), 128},
        {"job-guid", offsetof(MwtpJob, jobGuid), 40},
        {"X-MW-TSID", offsetof(MwtpJob, tsid), 128},
        {"X-MW-CLIP", offsetof(MwtpJob, clip), 128},
    };
    for (const Row& r : rows) {
        for (size_t blanks : {1u, 3u}) {
            // The blanks sit right where the field ends.
            std::string value = std::string(r.size - 1 - blanks, 'v') + std::string(blanks, ' ') + "tail";
            MwtpJob job{};
            MwtpParseHeader(&job, (std::string(r.name) + ": " + value).c_str(), 1000);
            std::string stored((const char*)&job + r.offset);
            EXPECT_EQ(stored, std::string(r.size - 1 - blanks, 'v')) << r.name;
            MwtpJob again{};
            MwtpParseHeader(&again, (std::string(r.name) + ": " + stored).c_str(), 1000);
            // Both jobs start zeroed, so comparing the whole struct also proves that parsing the
            // stored value again changes no other field.
            EXPECT_EQ(memcmp(&job, &again, sizeof job), 0) << r.name;
        }
    }
}

TEST(MwtpJobs, SanitizeKeepsPasswordClipAndOsUser)
{
    MwtpJob job{};
    strcpy(job.toName, "O'Neil");
    strcpy(job.clip, "it's");
    strcpy(job.osUser, "d'arc");
    strcpy(job.pass, "a'b");
    strcpy(job.sid, "S-'1");
    // Quotes become backquotes in toName and sid, while pass, clip and osUser keep theirs.
    MwtpSanitizeJob(&job);
    EXPECT_STREQ(job.toName, "O`Neil");
    EXPECT_STREQ(job.clip, "it's");
    EXPECT_STREQ(job.osUser, "d'arc");
    EXPECT_STREQ(job.pass, "a'b");
    EXPECT_STREQ(job.sid, "S-`1");
    char text[] = "a'b'c";
    char* end = MwtpQuoteReplace(text);
    EXPECT_STREQ(text, "a`b`c");
    // The returned pointer is the string's terminating NUL, five characters past the start of
    // "a'b'c".
    EXPECT_EQ(end, text + 5);
}

TEST(MwtpJobs, PasswordComparison)
{
    // Case matters, a length difference either way fails, two empty texts match and a null pointer
    // never matches.
    EXPECT_TRUE(MwtpPasswordEqual("geheim", "geheim"));
    EXPECT_FALSE(MwtpPasswordEqual("geheim", "geheiM"));
    EXPECT_FALSE(MwtpPasswordEqual("gehei", "geheim"));
    EXPECT_FALSE(MwtpPasswordEqual("geheim1", "geheim"));
    EXPECT_FALSE(MwtpPasswordEqual("", "x"));
    EXPECT_TRUE(MwtpPasswordEqual("", ""));
    EXPECT_FALSE(MwtpPasswordEqual(nullptr, ""));
}

TEST(MwtpJobs, IdsWrapAfter65536)
{
    // After the reset the ids run 0x10000 to 0x1FFFF, which is 65536 values, and then start again
    // at 0x10000.
    MwtpNextIdReset(MWTP_ID_FIRST);
    int first = MwtpNextId();
    EXPECT_EQ(first, 0x10000);
    for (int i = 1; i < 65536; ++i)
        ASSERT_EQ(MwtpNextId(), 0x10000 + i);
    EXPECT_EQ(MwtpNextId(), 0x10000);
}

TEST(MwtpJobs, SharedRecordFreedByLastHolder)
{
    // The job count tracks live records: MwtpJobNew raises it, and it falls back to before only
    // when the last holder lets go.
    int before = MwtpJobCount();
    MwtpJob* job = MwtpJobNew();
    ASSERT_NE(job, nullptr);
    job->body = malloc(10);
    job->replyBody = malloc(20);
    MwtpJobHold(job);                 // the dialog's hold
    // Drop returns 1 yet the count stays raised, because the dialog's hold still keeps the record.
    EXPECT_EQ(MwtpJobDrop(job), 1);   // the session lets go (a 408)
    EXPECT_EQ(MwtpJobCount(), before + 1);
    MwtpJobSetStatus(job, 200);       // the dialog may still write
    MwtpJobRelease(job);              // the dialog's record is cleared
    EXPECT_EQ(MwtpJobCount(), before);
    MwtpJob foreign{};
    // A record not made by these functions gives 0 from Drop and is not touched.
    EXPECT_EQ(MwtpJobDrop(&foreign), 0);  // a job of another origin is left alone

    MwtpJob* given = (MwtpJob*)calloc(1, sizeof(MwtpJob));
    strcpy(given->to, "123");
    given->body = malloc(4);
    // The adopted record keeps the given fields; its single drop brings the count back to before.
    MwtpJob* adopted = MwtpJobAdopt(given);
    EXPECT_STREQ(adopted->to, "123");
    EXPECT_EQ(MwtpJobDrop(adopted), 1);
    EXPECT_EQ(MwtpJobCount(), before);
}

// Reads until end of file, so it returns only after the writing end is closed.
std::string ReadAll(int fd)
{
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

TEST(MwtpResponse, FinalResponseWithAndWithoutReply)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    MwtpJob job{};
    job.version = 0x11;
    job.status = 602;
    // Without a reply body only the status line, the Server line and the blank line are written;
    // the call returns the status.
    EXPECT_EQ(MwtpSendResponse(sv[0], nullptr, &job), 602);
    static char reply[] = "{\"ok\":1}";
    // 0x15 has no version name, so this response's status line reads MWTP/0.9.
    job.version = 0x15;
    job.status = 211;
    job.replyBody = reply;
    job.replyLength = 8;
    job.replyType = "application/json";
    EXPECT_EQ(MwtpSendResponse(sv[0], nullptr, &job), 211);
    // Closing the writer lets ReadAll see end of file once both responses are read.
    close(sv[0]);
    EXPECT_EQ(ReadAll(sv[1]),
              "MWTP/1.1 602 Busy\r\nServer: ORVABOX/3.0.15-20\r\n\r\n"
              "MWTP/0.9 211 Job info\r\nServer: ORVABOX/3.0.15-20\r\n"
              "Content-Length: 8\r\nContent-Type: application/json\r\n\r\n{\"ok\":1}");
    close(sv[1]);
}

TEST(MwtpLogFile, LineFormat)
{
    std::string path = testenv::ProgramFolder() + "mwtp-test.log";
    // Removing the old file first makes the newline count below see only these two lines.
    unlink(path.c_str());
    MwtpLogSetPath(path.c_str());
    MwtpLog("%s\tconnection opened", "127.0.0.1");
    MwtpLog("clients active: %d", 3);
    MwtpLogSetPath(nullptr);
    // Written in a batch within a moment.
    ASSERT_TRUE(testenv::Eventually([&] { return testenv::CountOf(testenv::ReadFile(path), "\n") == 2; }));
    std::string text = testenv::ReadFile(path);
    // "[dd.mm.yyyy hh:mm:ss] text"
    ASSERT_GT(text.size(), 23u);
    EXPECT_EQ(text[0], '[');
    EXPECT_EQ(text[3], '.');
    EXPECT_EQ(text[6], '.');
    EXPECT_EQ(text[11], ' ');
    EXPECT_EQ(text[20], ']');
    // The trailing '[' shows the second line starts straight after the first line's newline.
    EXPECT_NE(text.find("] 127.0.0.1\tconnection opened\n["), std::string::npos);
    EXPECT_NE(text.find("] clients active: 3\n"), std::string::npos);
    unlink(path.c_str());
}

} // namespace
