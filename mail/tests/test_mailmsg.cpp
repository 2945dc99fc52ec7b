/*
 * Tests the mail module by building messages with MailCreate and MailAddPart, spooling them with
 * MailSend into an "out/" folder under the program folder, and checking the spool files' bytes
 * with exact strings, regexes or Python's email package. The fixture's SetUp points the spooler at
 * that folder, marks the spooler running, blanks the smtp profile keys and empties the folder, so
 * each test starts from defaults and finds only its own files. Every message a test creates is
 * released with MailFree after sending. The free helpers cut headers out of a spool file, unfold
 * them and measure line lengths so tests can check the 78 and 998 character limits.
 */
#include "testenv.h"
#include "mailmsg.h"
#include "mailstate.h"
#include "profile.h"
#include "timevalue.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string OutFolder()
{
    // The lambda runs once per process; mkdir's failure when the folder already exists is ignored,
    // since later opens only need it to be there.
    static const std::string folder = [] {
        std::string f = testenv::ProgramFolder() + "out/";
        mkdir(f.c_str(), 0700);
        return f;
    }();
    return folder;
}

std::vector<std::string> SpoolFiles()
{
    std::vector<std::string> names;
    DIR* d = opendir(OutFolder().c_str());
    // A failed opendir leaves d null, so the loop never runs and the list comes back empty instead
    // of crashing.
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
}

void ClearSpool()
{
    for (const auto& n : SpoolFiles()) unlink((OutFolder() + n).c_str());
}

class Mail : public ::testing::Test {
protected:
    // The folder must be set before ClearSpool, and the blank profile values make MailSend fall
    // back to its defaults, such as the ORVABOX sender and quoted-printable text.
    void SetUp() override
    {
        MailSpoolSetFolder(OutFolder().c_str());
        MailSpoolSetRunning(1);
        for (const char* key : {"from", "agent", "returnpath", "text-encoding"}) ProfileWriteString("smtp", key, "");
        ProfileWriteBool("smtp", "use_returnpath", 0);
        ClearSpool();
    }
    // Resets the clock hook the date test installs, so later tests see the real time.
    void TearDown() override { TimeSetNowHook(nullptr); }

    // Sends the mail and returns the spool file's text.
    std::string Spool(MailMessage* m)
    {
        // EXPECT rather than ASSERT lets the test go on and read whatever path holds, which the
        // zeroed buffer keeps an empty string if nothing is written.
        char path[512] = {};
        EXPECT_EQ(MailSend(m, path, sizeof path), 1);
        return testenv::ReadFile(path);
    }
};

// Runs one of the MailWrite functions into a memory stream and returns its output; the text goes
// in with its explicit size, so embedded bytes count.
std::string Written(void (*writer)(FILE*, const char*, size_t), const std::string& text)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    writer(f, text.data(), text.size());
    // fclose flushes the stream and only then are buf and size final; the buffer is the caller's
    // to free.
    fclose(f);
    std::string out(buf, size);
    free(buf);
    return out;
}

// One header of a spool file as written, its lines still ending in CR LF.
std::string HeaderOf(const std::string& file, const std::string& name)
{
    // rfind with position 0 only tests whether the file starts with the header; elsewhere the
    // leading CR LF makes sure a name like "To" never matches inside "X-To" or in a body line.
    size_t at = file.rfind(name + ": ", 0) == 0 ? 0 : file.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the CR LF found before the name, so the result starts at the name itself.
    if (at) at += 2;
    size_t end = at;
    // Extends over continuation lines: for "From: a\r\n b\r\nTo: c", end first lands on the blank,
    // loops once more and stops before "To", returning both lines with their CR LFs.
    do end = file.find("\r\n", end) + 2;
    while (end < file.size() && (file[end] == ' ' || file[end] == '\t'));
    return file.substr(at, end - at);
}

// A folded header as one line (RFC 5322: only the line ends go).
std::string Unfolded(std::string h)
{
    // Removing only CR LF keeps each continuation line's leading blank, which the unfolded length
    // checks count.
    for (size_t at; (at = h.find("\r\n")) != std::string::npos;) h.erase(at, 2);
    return h;
}

// Measures lines without their CR LF, the way the 78 and 998 limits count; text after the last CR
// LF is never measured, so "ab\r\nc\r\nxyz" gives 2.
size_t LongestLine(const std::string& text)
{
    size_t start = 0, longest = 0;
    for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        longest = std::max(longest, at - start);
    return longest;
}

// Checks the full header block of a one-part mail, the spool file name and how sending pulls in
// the spooler's next pass.
TEST_F(Mail, SingleTextPartHeaderBlockAndSpoolName)
{
    MailMessage* m = MailCreate("anna@example.org", "bob@example.net", "Hallo");
    ASSERT_EQ(MailAddPart(m, 7, "text/plain", "Line one\n.dot line\n", 0), 0);
    // The pass a quarter of an hour away comes 5 s after the mail.
    MailSpoolSetNextPass(TimeNow() + 900);
    // Taken after the next pass is set, so the lower bound before + 5 cannot be earlier than the
    // time MailSend sees.
    TimeValue before = TimeNow();
    char path[512] = {};
    ASSERT_EQ(MailSend(m, path, sizeof path), 1);
    std::string file = testenv::ReadFile(path);

    // Spool names are 24 lowercase hex digits plus ".out", directly in the spool folder.
    std::regex name(OutFolder() + "[0-9a-f]{24}\\.out");
    EXPECT_TRUE(std::regex_match(std::string(path), name)) << path;
    std::vector<std::string> files = SpoolFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_LE(MailSpoolNextPass(), TimeNow() + 5);
    EXPECT_GE(MailSpoolNextPass(), before + 5);

    // With the text-encoding profile blank the part goes out quoted-printable, the LF line ends
    // become CR LF and the line starting with '.' is dot-stuffed to "..".
    std::regex expected(
        "From: ORVABOX <anna@example.org>\r\n"
        "To: <bob@example.net>\r\n"
        "Subject: Hallo\r\n"
        "Message-ID: <[0-9a-f]{32}@orvamail>\r\n"
        "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n"
        "Mime-Version: 1.0\r\n"
        "X-Mailer: ORVABOX v3\\.0\\.15 \\(20\\)\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "Line one\r\n"
        "\\.\\.dot line\r\n"
        "\r\n");
    EXPECT_TRUE(std::regex_match(file, expected)) << file;
    MailFree(m);
}

TEST_F(Mail, SenderRecipientAndOptionalHeaders)
{
    // The blanks and tab around the profile sender must be trimmed, as the expected "From" line
    // shows.
    ProfileWriteString("smtp", "from", "  fax@example.org \t");
    ProfileWriteString("smtp", "agent", "Agent 1");
    ProfileWriteBool("smtp", "use_returnpath", 1);
    ProfileWriteString("smtp", "returnpath", "bounce@example.org");
    // A null sender takes the profile's address, a null subject gives an empty Subject header, and
    // the agent and return path headers sit between Subject and Message-ID.
    MailMessage* m = MailCreate(nullptr, "Bob <bob@example.net>", nullptr);
    MailAddPart(m, 0, nullptr, "x", 0);
    std::string file = Spool(m);
    EXPECT_EQ(file.rfind("From: ORVABOX <fax@example.org>\r\nTo: Bob <bob@example.net>\r\nSubject: \r\n"
                         "X-User-Agent: Agent 1\r\nReturn-Path: <bounce@example.org>\r\nMessage-ID: ",
                         0),
              0u)
        << file;
    MailFree(m);

    // With the profile cleared, a sender that brings its own display name is kept as given, and a
    // null sender falls back to MAIL_DEFAULT_SENDER.
    ProfileWriteString("smtp", "from", "");
    ProfileWriteString("smtp", "agent", "");
    ProfileWriteBool("smtp", "use_returnpath", 0);
    m = MailCreate("Anna Example <anna@example.org>", "bob@example.net", "s");
    MailAddPart(m, 0, "text/plain", "x", 0);
    file = Spool(m);
    EXPECT_EQ(file.rfind("From: Anna Example <anna@example.org>\r\n", 0), 0u);
    MailFree(m);
    m = MailCreate(nullptr, "bob@example.net", "s");
    MailAddPart(m, 0, "text/plain", "x", 0);
    file = Spool(m);
    EXPECT_EQ(file.rfind("From: ORVABOX <" MAIL_DEFAULT_SENDER ">\r\n", 0), 0u);
    MailFree(m);

    // However long an encoded display name, the header stays within the 255 characters
    // the spooler reads for the envelope, folded into lines of at most 78.
    std::string name;
    // "Müller " is 8 bytes in UTF-8, so 30 of them make 240 bytes of name, whose base64 encoding
    // alone would not fit in 255 characters; the name must be cut while the address stays whole.
    for (int i = 0; i < 30; i++) name += "Müller ";
    m = MailCreate((name + "<anna@example.org>").c_str(), (name + "<bob@example.net>").c_str(), "s");
    MailAddPart(m, 0, "text/plain", "x", 0);
    file = Spool(m);
    std::string from = HeaderOf(file, "From"), to = HeaderOf(file, "To");
    EXPECT_EQ(from.rfind("From: =?UTF-8?B?", 0), 0u) << from;
    EXPECT_EQ(to.rfind("To: =?UTF-8?B?", 0), 0u) << to;
    EXPECT_LE(LongestLine(from + to), 78u) << from << to;
    from = Unfolded(from);
    to = Unfolded(to);
    EXPECT_TRUE(from.size() > 200 && from.size() <= 255 && from.ends_with(" <anna@example.org>")) << from;
    EXPECT_TRUE(to.size() > 200 && to.size() <= 255 && to.ends_with(" <bob@example.net>")) << to;
    MailFree(m);
}

TEST_F(Mail, MessageIdFollowsTheTexts)
{
    // Extracts the 32 hex digits that follow "Message-ID: <", which is 13 characters long.
    auto idOf = [&](const char* text) {
        MailMessage* m = MailCreate("a@example.org", "b@example.org", "s");
        MailAddPart(m, 0, "text/plain", text, 0);
        std::string file = Spool(m);
        MailFree(m);
        size_t at = file.find("Message-ID: <");
        return file.substr(at + 13, 32);
    };
    // Same sender, recipient, subject and text must give the same id, and a different text a
    // different one.
    EXPECT_EQ(idOf("same"), idOf("same"));
    EXPECT_NE(idOf("same"), idOf("other"));
}

TEST_F(Mail, RefusedMailsLeaveNoFile)
{
    // The file is never created, so adding it as a file part must make MailSend refuse the mail.
    std::string missing = testenv::ProgramFolder() + "missing.pdf";
    // Longer than the 254 characters an address may have.
    std::string longTo = "Bob <" + std::string(250, 'b') + "@x.org>", longFrom = std::string(250, 'a') + "@x.org";
    // Each row is a mail that MailSend must refuse, with the text the log must then hold; the
    // flags value is used as it stands, and the To row shows the line break logged as a blank.
    struct {
        const char *from, *to, *subject, *text;
        uint32_t flags;
        bool parts;
        std::string logged;
    } cases[] = {
        {"a@x.org", nullptr, "s", "t", 0, true, "SMTP error: no recipient"},
        {"a@x.org", "nobody", "s", "t", 0, true, "SMTP error: mail to 'nobody': invalid recipient"},
        {"a@x.org", "b@x.org", "s", "t", 0, false, "SMTP error: mail to 'b@x.org': no content"},
        {"a@x.org", "b@x.org", "s", missing.c_str(), 5, true,
         "SMTP error: mail to 'b@x.org': file '" + missing + "' does not exist"},
        {"a@x.org", "b@x.org", "hi\r\nBcc: evil@x.org", "t", 0, true,
         "SMTP error: mail to 'b@x.org': line break in a header"},
        {"a@x.org", "b@x.org\nBcc: evil@x.org", "s", "t", 0, true,
         "SMTP error: mail to 'b@x.org Bcc: evil@x.org': line break in a header"},
        {"a@x.org\rX: y", "c@x.org", "s", "t", 0, true, "SMTP error: mail to 'c@x.org': line break in a header"},
        // (the log line is cut before its end)
        {"a@x.org", longTo.c_str(), "s", "t", 0, true, "SMTP error: mail to '" + longTo.substr(0, 100)},
        {longFrom.c_str(), "c@x.org", "s", "t", 0, true, "SMTP error: mail to 'c@x.org': invalid sender"},
    };
    // Every refusal must return 0, log its line and leave no spool file behind.
    for (const auto& c : cases) {
        MailMessage* m = MailCreate(c.from, c.to, c.subject);
        if (c.parts) MailAddPart(m, 0, nullptr, c.text, c.flags);
        EXPECT_EQ(MailSend(m, nullptr, 0), 0) << c.logged;
        EXPECT_NE(testenv::LogText().find(c.logged), std::string::npos) << c.logged;
        EXPECT_TRUE(SpoolFiles().empty()) << c.logged;
        MailFree(m);
    }
    // An empty spool folder is refused even for a valid mail.
    MailSpoolSetFolder("");
    MailMessage* m = MailCreate("a@x.org", "b@x.org", "s");
    MailAddPart(m, 0, nullptr, "t", 0);
    EXPECT_EQ(MailSend(m, nullptr, 0), 0);
    EXPECT_NE(testenv::LogText().find("SMTP error: outgoing directory not set"), std::string::npos);
    // A stopped spooler is no reason to refuse; the mail is spooled with only a warning.
    MailSpoolSetRunning(0);
    MailSpoolSetFolder(OutFolder().c_str());
    EXPECT_EQ(MailSend(m, nullptr, 0), 1);  // waits for the spooler's next start
    EXPECT_NE(testenv::LogText().find("SMTP warning: spooler not running"), std::string::npos);
    MailFree(m);
    // A null message must give 0 from MailSend and be accepted by MailFree.
    EXPECT_EQ(MailSend(nullptr, nullptr, 0), 0);
    MailFree(nullptr);
}

TEST_F(Mail, PartRules)
{
    MailMessage* m = MailCreate("a@x.org", "b@x.org", "s");
    EXPECT_EQ(MailAddPart(nullptr, 0, "text/plain", "t", 0), -1);
    // The first part becomes the root whatever parent is passed, and a multipart type with no text
    // is marked as a container.
    ASSERT_EQ(MailAddPart(m, 42, "multipart/mixed", nullptr, 0), 0);
    EXPECT_EQ(m->parts[0].parent, 0);
    EXPECT_EQ(m->parts[0].flags, (uint32_t)MAILPART_CONTAINER);
    EXPECT_EQ(m->partCapacity, 16);
    // A text part cannot be a container or force base64 here; both requested flags are dropped.
    EXPECT_EQ(MailAddPart(m, 0, "text/html", "<p>", MAILPART_BASE64 | MAILPART_CONTAINER), 1);
    EXPECT_EQ(m->parts[1].flags, 0u);
    // Parent 5 does not exist yet, and a non-multipart part with no text is refused.
    EXPECT_EQ(MailAddPart(m, 5, "text/plain", "t", 0), -1);
    EXPECT_EQ(MailAddPart(m, 0, "image/png", nullptr, 0), -1);
    // A file part shown inline is given base64 as well.
    EXPECT_EQ(MailAddPart(m, 0, "image/png", "/p/a.png", MAILPART_FILE | MAILPART_INLINE), 2);
    EXPECT_EQ(m->parts[2].flags, (uint32_t)(MAILPART_FILE | MAILPART_INLINE | MAILPART_BASE64));
    // Without a content type, a file part's type comes from its extension, matched regardless of
    // case, with octet-stream for unknown ones and text/plain for a non-file text.
    EXPECT_EQ(MailAddPart(m, 0, nullptr, "/p/Report.PDF", MAILPART_FILE | MAILPART_BASE64), 3);
    EXPECT_STREQ(m->parts[3].contentType, "application/pdf");
    EXPECT_EQ(MailAddPart(m, 0, nullptr, "/p/data.xyz", 5), 4);
    EXPECT_STREQ(m->parts[4].contentType, "application/octet-stream");
    EXPECT_EQ(MailAddPart(m, 0, nullptr, "plain", 0), 5);
    EXPECT_STREQ(m->parts[5].contentType, "text/plain");
    // A part under a non-container would never be written.
    EXPECT_EQ(MailAddPart(m, 1, "text/plain", "t", 0), -1);
    // Within these sixteen parts the capacity grows from 16 to 32.
    for (int i = 6; i < 16; i++) EXPECT_EQ(MailAddPart(m, 0, "text/plain", "t", 0), i);
    EXPECT_EQ(m->partCapacity, 32);
    MailFree(m);
}

TEST(MailWriters, QuotedPrintable)
{
    // A 200-character line is broken into lines of 74 characters plus a soft "=" break and CR LF,
    // 77 bytes each.
    std::string qp = Written(MailWriteQuotedPrintable, std::string(200, 'a'));
    EXPECT_EQ(qp.substr(0, 77), std::string(74, 'a') + "=\r\n");
    EXPECT_EQ(qp.substr(77, 77), std::string(74, 'a') + "=\r\n");
    // Byte 0xE4 and the '=' sign itself must be escaped as hex.
    EXPECT_EQ(Written(MailWriteQuotedPrintable, "\xe4=x"), "=E4=3Dx\r\n");
    // A lone CR, a CR LF and a lone LF each become one CR LF, and every line starting with '.' is
    // dot-stuffed.
    EXPECT_EQ(Written(MailWriteQuotedPrintable, ".a\r.b\r\n.c\n"), "..a\r\n..b\r\n..c\r\n");
    // A blank or tab just before a line end is escaped so transport cannot strip it; the tab
    // inside the line stays as it is.
    EXPECT_EQ(Written(MailWriteQuotedPrintable, "tab\there \nend\t"), "tab\there=20\r\nend=09\r\n");
    EXPECT_EQ(Written(MailWriteQuotedPrintable, ""), "\r\n");
    // The plain writer counts each lone CR as its own line end, so "\r\r" gives an empty line
    // between y and z.
    EXPECT_EQ(Written(MailWriteText, ".x\ny\r\rz"), "..x\r\ny\r\n\r\nz\r\n");
    EXPECT_EQ(Written(MailWriteText, "a\n"), "a\r\n");
    EXPECT_EQ(Written(MailWriteText, ""), "\r\n");
    // 60 bytes give 80 base64 characters, written as 72, CR LF, the remaining 8 and CR LF, 84
    // bytes in all.
    std::string b64 = Written(MailWriteBase64Text, std::string(60, 'b'));
    EXPECT_EQ(b64.find("\r\n"), 72u);
    EXPECT_EQ(b64.size(), 80u + 4);
}

TEST_F(Mail, DateTextWithZoneOffset)
{
    // The hook fixes TimeNow, so only the time zone changes between rows.
    TimeSetNowHook([] { return (TimeValue)1484049600; });  // 2017-01-10 12:00:00 UTC
    const char* saved = getenv("TZ");
    struct {
        const char* tz;
        const char* text;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Tue, 10 Jan 2017 13:00:00 +0100"},
        {"UTC0", "Tue, 10 Jan 2017 12:00:00 +0000"},
        {"EST5EDT,M3.2.0,M11.1.0", "Tue, 10 Jan 2017 07:00:00 -0500"},
        {"IST-5:30", "Tue, 10 Jan 2017 17:30:00 +0530"},
    };
    for (const auto& c : cases) {
        // tzset must follow each setenv so the library rereads TZ before MailFormatDate converts
        // the time.
        setenv("TZ", c.tz, 1);
        tzset();
        char buf[64];
        EXPECT_STREQ(MailFormatDate(buf, sizeof buf), c.text);
    }
    // Restores the runner's zone afterwards so later tests see the original local time.
    if (saved) setenv("TZ", saved, 1);
    else unsetenv("TZ");
    tzset();
}

TEST_F(Mail, LongLinesNeverLeaveEightBitUnwrapped)
{
    // The profile asks for 8bit, but a 1200-character line would pass the 998 limit, so the part
    // must fall back to quoted-printable.
    ProfileWriteString("smtp", "text-encoding", "8bit");
    MailMessage* m = MailCreate("a@x.org", "b@x.org", std::string(1200, 's').c_str());
    MailAddPart(m, 0, "text/plain", std::string(1200, 'x').c_str(), 0);
    std::string file = Spool(m);
    EXPECT_NE(file.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
    EXPECT_LE(LongestLine(file), 998u);
    MailFree(m);
    // Not even a header without a blank to fold at goes over the limit.
    m = MailCreate("a@x.org", "b@x.org", "s");
    // A 2507-character content type has no blank to fold at, yet no line may exceed 998 and the
    // type must still begin as given.
    MailAddPart(m, 0, ("text/x-" + std::string(2500, 't')).c_str(), "x", 0);
    file = Spool(m);
    EXPECT_LE(LongestLine(file), 998u);
    EXPECT_NE(file.find("Content-Type: text/x-ttt"), std::string::npos);
    MailFree(m);
    m = MailCreate("a@x.org", "b@x.org", "s");
    // A short text keeps the requested 8bit encoding and goes out as written, with CR LF line
    // ends.
    MailAddPart(m, 0, "text/plain", "short\n", 0);
    EXPECT_NE(Spool(m).find("Content-Transfer-Encoding: 8bit\r\n\r\nshort\r\n"), std::string::npos);
    MailFree(m);
}

// From, To and Subject as Python's email package decodes them (encoded words joined as
// RFC 2047 says), then the number of defects its strict parser finds in the headers.
const char kHeaderReader[] = R"PY(
import re, sys, email
from email import policy
from email.header import decode_header, make_header
raw = open(sys.argv[1], 'rb').read()
plain = email.message_from_bytes(raw)
for name in ('from', 'to', 'subject'):
    print(str(make_header(decode_header(re.sub(r'\r?\n(?=[ \t])', '', plain[name])))))
strict = email.message_from_bytes(raw, policy=policy.default)
print(len(strict.defects) + sum(len(strict[n].defects) for n in ('from', 'to', 'subject')))
)PY";

TEST_F(Mail, LongHeadersAreFoldedAndLongNamesCutOnce)
{
    std::string script = testenv::ProgramFolder() + "headers.py";
    testenv::WriteFile(script, kHeaderReader);
    // 8192 copies of the 8-byte "Müller " make exactly 65536 bytes.
    std::string huge;  // 64 KB of a display name in two-byte characters
    while (huge.size() < 65536) huge += "Müller ";
    std::string words;  // ASCII with blanks, far too long for one line
    for (int i = 0; i < 60; i++) words += "Wort" + std::to_string(i) + " ";
    // Drops the trailing blank so the subject compared with Python's reading has none.
    words.pop_back();
    struct {
        std::string from, to, subject;
        std::string wantFrom, wantTo;  // "" : a cut name, checked below
    } cases[] = {
        {huge + " <anna@example.org>", huge + " <bob@example.net>", "kurz", "", ""},
        {"anna@example.org", words + " <bob@example.net>", words, "ORVABOX <anna@example.org>",
         words + " <bob@example.net>"},
        {"Anna <anna@example.org>", "bob@example.net", "Grüße " + words, "Anna <anna@example.org>",
         "<bob@example.net>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        // Timed from creation so the check covers encoding and cutting the 64 KB name.
        auto start = std::chrono::steady_clock::now();
        MailMessage* m = MailCreate(c.from.c_str(), c.to.c_str(), c.subject.c_str());
        MailAddPart(m, 0, "text/plain", "x", 0);
        std::string file = Spool(m);
        MailFree(m);
        // The name is cut once: the work grows with its length, not with its square.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
        // Keeps the header block up to the CR LF of its last line, leaving out the blank line and
        // body.
        std::string head = file.substr(0, file.find("\r\n\r\n") + 2);
        EXPECT_LE(LongestLine(head), 78u) << head;

        std::string result = testenv::ProgramFolder() + "headers.txt";
        // The glob reaches the one spool file only because each case clears the folder right
        // after.
        ASSERT_EQ(testenv::ShellStatus("python3 " + script + " " + testenv::ProgramFolder() + "out/*.out > " + result), 0);
        ClearSpool();
        std::string got = testenv::ReadFile(result);
        std::vector<std::string> v;
        for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
            v.push_back(got.substr(at, nl - at));
        // Four lines: decoded From, To, Subject, and the count of defects the strict parser found.
        ASSERT_EQ(v.size(), 4u) << got;
        EXPECT_EQ(v[2], c.subject);
        EXPECT_EQ(v[3], "0");
        // Rows with expected names are checked exactly; the cut rows go on to the checks below.
        if (!c.wantTo.empty()) {
            EXPECT_EQ(v[0], c.wantFrom);
            EXPECT_EQ(v[1], c.wantTo);
            continue;
        }
        // A cut name is a prefix of whole characters that fills most of the room the
        // envelope's 255 characters leave.
        for (const char* name : {"From", "To"})
            EXPECT_LE(Unfolded(HeaderOf(file, name)).size(), 255u) << name;
        // The decoded name must be more than 120 bytes and start with the first bytes of the
        // original, so the cut kept its beginning.
        for (auto [line, addr] : {std::pair{v[0], std::string(" <anna@example.org>")},
                                  std::pair{v[1], std::string(" <bob@example.net>")}}) {
            ASSERT_TRUE(line.ends_with(addr)) << line;
            std::string name = line.substr(0, line.size() - addr.size());
            EXPECT_GT(name.size(), 120u) << line;
            EXPECT_EQ(huge.rfind(name, 0), 0u) << line;
        }
    }
}

// The spooled mail read by Python's email package, after the receiving side's
// removal of dot-stuffing.
const char kParser[] = R"PY(
import sys, email
from email import policy
raw = open(sys.argv[1], 'rb').read()
lines = [l[1:] if l.startswith(b'.') else l for l in raw.split(b'\r\n')]
msg = email.message_from_bytes(b'\r\n'.join(lines), policy=policy.default)
n = 0
def walk(m):
    global n
    if m.is_multipart():
        return m.get_content_type() + '(' + ','.join(walk(p) for p in m.get_payload()) + ')'
    open('%s/p%d.bin' % (sys.argv[2], n), 'wb').write(m.get_payload(decode=True))
    n += 1
    return m.get_content_type() + ('[' + m.get_filename() + ']' if m.get_filename() else '')
print(walk(msg))
print(str(msg['subject']))
print(str(msg['from']))
print(str(msg['to']))
print(len(msg.defects) + sum(len(p.defects) for p in msg.walk()))
)PY";

// Deletes the CR of each CR LF, so "a\r\nb" becomes "a\nb" and decoded parts compare with the
// LF-only source texts.
std::string Lf(std::string s)
{
    for (size_t at; (at = s.find("\r\n")) != std::string::npos;) s.erase(at, 1);
    return s;
}

TEST_F(Mail, PythonReadsTheDesignedTree)
{
    std::string script = testenv::ProgramFolder() + "parse.py";
    testenv::WriteFile(script, kParser);
    // A file name with a blank and a non-ASCII letter tests the encoded filename parameter.
    std::string pdf = testenv::ProgramFolder() + "Bericht Ärger.pdf";
    std::string bytes;
    for (int i = 0; i < 3000; i++) bytes += (char)((i * 131) ^ (i >> 3));
    // Dots and loose CR and LF bytes must come back unchanged through base64, unlike text lines.
    bytes += ".\r\n.\n\r..";
    testenv::WriteFile(pdf, bytes);
    // Holds an '=', leading dots, a line of only ".", "From " at a line start, a 200-character
    // line, a trailing blank, a tab and an empty line, the cases each text encoding has to carry
    // through.
    const std::string text = "Grüße aus der Zentrale = Test\n"
                             ".leading dot\n"
                             ".\n"
                             "From the start\n" +
                             std::string(200, 'L') + "\n"
                             "trailing blank \n"
                             "tab\tinside\n\n"
                             "end\n";
    const std::string html = "<p>Grüße</p>\n";

    // An empty value leaves the default encoding, so all three paths are read by Python.
    for (const char* encoding : {"", "8bit", "base64"}) {
        ProfileWriteString("smtp", "text-encoding", encoding);
        MailMessage* m = MailCreate("Jörg Müller <joerg@example.org>", "Bob <bob@example.net>",
                                    "Neue Sprachnachricht für Müller");
        // The tree is mixed(alternative(plain, html), pdf); the pdf is added before the texts, yet
        // Python's walk lists the alternative first because it is part 1 under the root.
        ASSERT_EQ(MailAddPart(m, 0, "multipart/mixed", nullptr, 0), 0);
        ASSERT_EQ(MailAddPart(m, 0, "multipart/alternative", nullptr, 0), 1);
        ASSERT_EQ(MailAddPart(m, 0, nullptr, pdf.c_str(), MAILPART_FILE | MAILPART_BASE64), 2);
        ASSERT_EQ(MailAddPart(m, 1, "text/plain; charset=utf-8", text.c_str(), 0), 3);
        ASSERT_EQ(MailAddPart(m, 1, "text/html; charset=utf-8", html.c_str(), 0), 4);
        char path[512];
        ASSERT_EQ(MailSend(m, path, sizeof path), 1);
        MailFree(m);

        std::string file = testenv::ReadFile(path);
        std::smatch b;
        // The two multiparts must each get their own boundary.
        std::regex boundary("boundary=\"(=_orvapart\\.[0-9a-f]{8})\"");
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(file.begin(), file.end(), boundary); it != std::sregex_iterator(); ++it)
            found.push_back((*it)[1]);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_NE(found[0], found[1]);
        // The file part carries its size in bytes, 3000 plus the 8 appended, 3008.
        EXPECT_NE(file.find(" size=" + std::to_string(bytes.size()) + "\r\n"), std::string::npos);
        // Any LF not preceded by CR would be a bare line end, which SMTP does not allow.
        for (size_t at = 0; (at = file.find('\n', at)) != std::string::npos; at++)
            ASSERT_EQ(file[at - 1], '\r') << "bare LF at " << at;

        // A folder per encoding keeps an earlier run's payload files from being read.
        std::string outDir = testenv::ProgramFolder() + "py" + encoding;
        mkdir(outDir.c_str(), 0700);
        std::string result = testenv::ProgramFolder() + "result.txt";
        ASSERT_EQ(testenv::ShellStatus("python3 " + script + " " + path + " " + outDir + " > " + result), 0);
        std::string got = testenv::ReadFile(result);
        EXPECT_EQ(got,
                  "multipart/mixed(multipart/alternative(text/plain,text/html),"
                  "application/pdf[Bericht Ärger.pdf])\n"
                  "Neue Sprachnachricht für Müller\n"
                  "Jörg Müller <joerg@example.org>\n"
                  "Bob <bob@example.net>\n"
                  "0\n")
            << encoding;
        // The texts are compared after CR LF is turned back into LF, while the pdf must come back
        // byte for byte.
        EXPECT_EQ(Lf(testenv::ReadFile(outDir + "/p0.bin")), text) << encoding;
        EXPECT_EQ(Lf(testenv::ReadFile(outDir + "/p1.bin")), html) << encoding;
        EXPECT_EQ(testenv::ReadFile(outDir + "/p2.bin"), bytes) << encoding;
    }
}

} // namespace
