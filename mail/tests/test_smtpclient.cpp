// The SMTP client against a real server (aiosmtpd with STARTTLS and AUTH, a test CA
// made at run time; Python's email parser reads what arrived) and against a scripted
// server for the replies a real one gives only when something is wrong.
#include "testenv.h"
#include "net/base64.h"
#include "mailmsg.h"
#include "mailpeers.h"
#include "mailstate.h"
#include "net/mx.h"
#include "net/netsocket.h"
#include "profile.h"
#include "smtpclient.h"
#include "smtpspool.h"
#include "timevalue.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace mailpeers;

namespace {

// Each test gets a fresh spool folder, all smtp profile keys used here cleared, the test CA as
// trust root, no remembered STARTTLS refusal, an empty list of failed exchangers and default time
// limits.
struct SmtpClient : ::testing::Test {
    std::string spool;
    SSL_CTX* ctx = nullptr;

    void SetUp() override
    {
        spool = testenv::MakeTempDir("spool-");
        MailSpoolSetFolder(spool.c_str());
        // Writing nullptr clears a key, so no setting left by an earlier test applies.
        for (const char* key : {"mailer", "user", "pass", "rootfile", "no_ssl", "auth_without_tls", "nodelete"})
            ProfileWriteString("smtp", key, nullptr);
        ProfileWriteString("smtp", "rootfile", TestPki().ca.c_str());
        // Clears the remembered STARTTLS refusal that SmtpTlsOff reports.
        SmtpTlsOffSet(0);
        MxFailureClear();
        SmtpSetTimeLimitsForTest(0, 0);
        // Mail exchangers: a name server that does not answer, and no SMTP on port 1,
        // so a failed relay never reaches a real exchanger.
        MxSetResolverForTest(1, 1);
    }
    void TearDown() override
    {
        // ctx exists only when Context() was called, and it is freed here once per test.
        if (ctx) SSL_CTX_free(ctx);
        MxSetResolverForTest(0, 0);
        SmtpSetTimeLimitsForTest(0, 0);
        MailSpoolSetFolder("");
        testenv::RemoveTree(spool);
    }
    // The relay is given as localhost plus the port; the password goes in through
    // ProfileWriteSecret, and the user name as a plain key.
    void Relay(int port, const char* user = "", const char* pass = "")
    {
        ProfileWriteString("smtp", "mailer", ("localhost:" + std::to_string(port)).c_str());
        ProfileWriteString("smtp", "user", user);
        ProfileWriteSecret("smtp", "pass", pass);
    }
    // Created on first use; a null result, as with TLS switched off, is tried again on the next
    // call.
    SSL_CTX* Context()
    {
        if (!ctx) ctx = SmtpClientTlsInit();
        return ctx;
    }
    // A plain one-part mail in the spool folder; its path.
    std::string Spool(const char* to = "rcpt@example.org", const char* text = "Hallo")
    {
        MailMessage* m = MailCreate("sender@example.org", to, "Test");
        MailAddPart(m, 0, "text/plain", text, 0);
        char path[512] = "";
        EXPECT_EQ(MailSend(m, path, sizeof path), 1);
        MailFree(m);
        return path;
    }
    std::string Files()
    {
        // Strips the leading hex digits of every spool name, so "3fa0.log 3fa0.out" becomes ".log
        // .out"; the trailing blank left by tr is cut on the next line.
        std::string s = testenv::Shell("cd " + spool + " && ls | sed 's/^[0-9a-f]*//' | sort | tr '\\n' ' '");
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
};

std::string Transcript(const std::string& spoolPath)
{
    // The transcript has the spool file's name with ".log" in place of the last extension, so
    // ".../0a1b.out" gives ".../0a1b.log".
    return testenv::ReadFile(spoolPath.substr(0, spoolPath.rfind('.')) + ".log");
}

std::string Decoded(const std::string& b64)
{
    // Three bytes out for every four characters, plus slack; a negative result leaves an empty
    // string.
    std::string out(b64.size() / 4 * 3 + 3, '\0');
    int n = Base64Decode(out.data(), b64.data(), b64.size());
    out.resize(n > 0 ? (size_t)n : 0);
    std::string crlf;
    // Drops the CR of every CR LF pair, so the decoded text compares with text written with LF; a
    // lone CR stays.
    for (size_t i = 0; i < out.size(); i++)
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) crlf += out[i];
    return crlf;
}

TEST_F(SmtpClient, RelayTakesMailOverStartTlsWithAuth)
{
    // The peer offers STARTTLS with the test certificate and accepts only alice with this
    // password.
    const Pki& pki = TestPki();
    SmtpPeer peer({"--cert", pki.cert, "--key", pki.key, "--user", "alice", "--password", "Geheim-42"});
    ASSERT_TRUE(peer.ok());
    Relay(peer.port, "alice", "Geheim-42");

    // Text with dots at line starts and umlauts, an attachment holding the bytes of an
    // SMTP end of data, under a multipart tree.
    std::string text = "Hallo Welt \xc3\xa4\xc3\xb6\xc3\xbc\n.\n.punkt am Anfang\n..zwei\nEnde";
    // The length is given because of the NUL byte; the data holds the SMTP end-of-data sequence,
    // CR LF dot CR LF, twice.
    std::string binary = std::string("%PDF-1.4\r\n.\r\n\0\x01\xff", 17) + std::string(3000, 'x') + "\r\n.\r\n";
    // Lies outside the spool folder, so Files is not affected; it is removed at the end.
    std::string attachment = spool + "../bericht.pdf";
    testenv::WriteFile(attachment, binary);
    MailMessage* m = MailCreate("Absender <sender@example.org>", "rcpt@example.org", "Gr\xc3\xbc\xc3\x9f" "e");
    // MailAddPart returns the index of the new part: 0 for the multipart container, then 1 and 2
    // for the two parts that follow.
    ASSERT_EQ(MailAddPart(m, 0, "multipart/mixed", nullptr, 0), 0);
    ASSERT_EQ(MailAddPart(m, 0, "text/plain", text.c_str(), 0), 1);
    // The attachment's type is left open here, and the peer reports it as application/pdf.
    ASSERT_EQ(MailAddPart(m, 0, nullptr, attachment.c_str(), MAILPART_FILE | MAILPART_BASE64), 2);
    char path[512];
    ASSERT_EQ(MailSend(m, path, sizeof path), 1);
    MailFree(m);

    size_t mark = testenv::LogText().size();
    // 1 means the relay took the mail.
    EXPECT_EQ(SmtpSendFile(path, Context()), 1);
    // The peer reports the first mail it received as JSON, including what Python's parser found in
    // it.
    std::string mail = peer.Mail(1);
    ASSERT_FALSE(mail.empty());
    EXPECT_EQ(JsonValues(mail, "tls"), std::vector<std::string>{"true"});
    EXPECT_EQ(JsonValues(mail, "auth"), std::vector<std::string>{"alice"});
    EXPECT_EQ(JsonValues(mail, "mail_from"), std::vector<std::string>{"sender@example.org"});
    EXPECT_NE(mail.find("\"rcpt_tos\": [\"rcpt@example.org\"]"), std::string::npos);
    EXPECT_NE(mail.find("\"defects\": []"), std::string::npos) << mail;
    EXPECT_NE(mail.find("\"Subject\": \"Gr\\u00fc\\u00dfe\""), std::string::npos) << mail;
    std::vector<std::string> types = JsonValues(mail, "type");
    EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "text/plain", "application/pdf"}));
    std::vector<std::string> contents = JsonValues(mail, "content");
    ASSERT_EQ(contents.size(), 2u);
    // The text arrived Base64-encoded with CR LF line ends and a final line end, so it matches the
    // text plus a newline.
    EXPECT_EQ(Decoded(contents[0]), text + "\n");
    std::string got(contents[1].size(), '\0');
    // The attachment must decode to exactly the original bytes, both end-of-data sequences
    // included.
    got.resize((size_t)Base64Decode(got.data(), contents[1].data(), contents[1].size()));
    EXPECT_EQ(got, binary);

    std::string log = testenv::LogText().substr(mark);
    EXPECT_NE(log.find("SMTP: mail to '<rcpt@example.org>' sent successfully (secure connection)"),
              std::string::npos) << log;
    EXPECT_TRUE(Transcript(path).empty());  // deleted after success
    unlink(attachment.c_str());
}

TEST_F(SmtpClient, TranscriptAndLogHoldNoCredentials)
{
    const Pki& pki = TestPki();
    SmtpPeer peer({"--cert", pki.cert, "--key", pki.key, "--user", "alice", "--password", "right-one"});
    ASSERT_TRUE(peer.ok());
    // The client is given a password the peer refuses.
    Relay(peer.port, "alice", "Wrong-Pass-7");
    std::string path = Spool();
    size_t mark = testenv::LogText().size();
    EXPECT_EQ(SmtpSendFile(path.c_str(), Context()), 0);
    std::string transcript = Transcript(path);
    std::string log = testenv::LogText().substr(mark);
    // The PLAIN credential is masked in the transcript; after its refusal the client tries AUTH
    // LOGIN, and the session ends with result 5.
    EXPECT_NE(transcript.find("AUTH PLAIN ****\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("AUTH LOGIN\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("TX result: 5\n"), std::string::npos) << transcript;
    // The log names the relay and the reason the client derived from the refusal.
    EXPECT_NE(log.find("failed (via localhost:" + std::to_string(peer.port) + ", Name oder Passwort nicht akzeptiert)"),
              std::string::npos) << log;
    // The PLAIN credential is NUL, user, NUL, password: 1 + 5 + 1 + 12 = 19 bytes. Neither its
    // Base64 form nor that of the password alone, as AUTH LOGIN sends it, may appear anywhere.
    std::string plain = std::string("\0alice\0Wrong-Pass-7", 19);
    char b64[64];
    Base64Encode(b64, plain.data(), plain.size(), 0);
    char b64pass[32];
    Base64Encode(b64pass, "Wrong-Pass-7", 12, 0);
    for (const std::string& secret : {std::string("Wrong-Pass-7"), std::string(b64), std::string(b64pass)}) {
        EXPECT_EQ(transcript.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    // A refused login is no reason to give the mail up.
    EXPECT_EQ(Files(), ".log .out");
    EXPECT_EQ(peer.Count(), 0);
}

TEST_F(SmtpClient, NoPasswordOverAnUnencryptedLine)
{
    // This peer accepts AUTH on a plain connection.
    SmtpPeer peer({"--user", "alice", "--password", "pw", "--auth-without-tls"});
    ASSERT_TRUE(peer.ok());
    Relay(peer.port, "alice", "pw");
    // no_ssl makes SmtpClientTlsInit return no context, so the session cannot use STARTTLS.
    ProfileWriteString("smtp", "no_ssl", "1");
    EXPECT_EQ(Context(), nullptr);
    std::string path = Spool();
    // Refused before any AUTH, because the client will not send the password unencrypted.
    EXPECT_EQ(SmtpSendFile(path.c_str(), nullptr), 0);
    std::string transcript = Transcript(path);
    EXPECT_NE(transcript.find("no AUTH without TLS\n"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("AUTH PLAIN"), std::string::npos) << transcript;
    EXPECT_EQ(peer.Count(), 0);

    // The owner may allow it.
    ProfileWriteString("smtp", "auth_without_tls", "yes");
    // The same spool file, still there after the refusal, now goes out.
    EXPECT_EQ(SmtpSendFile(path.c_str(), nullptr), 1);
    std::string mail = peer.Mail(1);
    EXPECT_EQ(JsonValues(mail, "tls"), std::vector<std::string>{"false"});
    EXPECT_EQ(JsonValues(mail, "auth"), std::vector<std::string>{"alice"});
}

TEST_F(SmtpClient, ServerCertificateAndNameAreChecked)
{
    const Pki& pki = TestPki();
    // Each case pairs the peer's certificate and key with the CA file the client trusts. The good
    // pair under the test CA succeeds, while a certificate for another host name or one under
    // another CA fails as SMTP_TLS.
    struct Case {
        std::string cert, key, rootfile;
        int result;
    } cases[] = {
        {pki.cert, pki.key, pki.ca, SMTP_OK},
        {pki.wrongName, pki.wrongNameKey, pki.ca, SMTP_TLS},  // names another host
        {pki.cert, pki.key, pki.otherCa, SMTP_TLS},           // signed by an unknown CA
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cert + " / " + k.rootfile);
        SmtpPeer peer({"--cert", k.cert, "--key", k.key});
        ASSERT_TRUE(peer.ok());
        // The CA file is read when a context is made, so each case builds its own context.
        ProfileWriteString("smtp", "rootfile", k.rootfile.c_str());
        SSL_CTX* c = SmtpClientTlsInit();
        ASSERT_NE(c, nullptr);
        std::string path = Spool();
        int s = Ip4TcpConnectHost("localhost", (uint16_t)peer.port);
        ASSERT_GE(s, 0);
        int secure = 0;
        // The server certificate is checked against the name "localhost", and secure reports
        // whether the session ran over TLS.
        EXPECT_EQ(SmtpSession(s, c, "localhost", "<a@example.org>", "<b@example.org>", path.c_str(), 0, &secure),
                  k.result);
        EXPECT_EQ(secure, k.result == SMTP_OK ? 1 : 0);
        EXPECT_EQ(peer.Count(), k.result == SMTP_OK ? 1 : 0);
        if (k.result != SMTP_OK) {
            // A TLS failure leaves its reason in the transcript.
            EXPECT_NE(Transcript(path).find("SSL error: "), std::string::npos);
        }
        SSL_CTX_free(c);
        unlink(path.c_str());
    }
    // A CA file that does not exist gives no context at all, plus a log line.
    ProfileWriteString("smtp", "rootfile", (pki.dir + "missing.crt").c_str());
    size_t mark = testenv::LogText().size();
    EXPECT_EQ(SmtpClientTlsInit(), nullptr);
    EXPECT_NE(testenv::LogText().find("ssl error: can't read CA list file '", mark), std::string::npos);
}

// The dialogue's branches for replies a well-behaved server gives only when something
// is wrong.
TEST_F(SmtpClient, DialogueFollowsTheReplies)
{
    // "250 " plus 504 characters makes a 508-character reply line, which still works; one
    // character more ends the session as SMTP_TIMEOUT.
    std::string longest = "250 " + std::string(504, 'x'), tooLong = "250 " + std::string(505, 'x');
    // replies maps a command verb, or GREETING and "." for the greeting and the end of data, to
    // the server's answers. An empty answer means silence and CLOSE closes the connection; a
    // second answer serves the verb's next use, as the rcpt-555 case shows. sent is searched in
    // order, and data lines carry the prefix "D:".
    struct Case {
        const char* name;
        std::map<std::string, std::vector<std::string>> replies;
        int result;
        std::vector<std::string> sent;  // lines the server must have seen, in this order
    } cases[] = {
        {"mail-555", {{"MAIL", {"555 syntax"}}}, SMTP_OK, {"MAIL FROM:a@example.org", "MAIL FROM:<a@example.org>", "RCPT TO:b@example.org"}},
        {"rcpt-555", {{"RCPT", {"555 syntax", "550 no"}}}, SMTP_RECIPIENT, {"RCPT TO:b@example.org", "RCPT TO:<b@example.org>"}},
        {"mail-refused", {{"MAIL", {"550 no"}}}, SMTP_SENDER, {"MAIL FROM:a@example.org"}},
        {"rcpt-refused", {{"RCPT", {"550 no"}}}, SMTP_RECIPIENT, {"RCPT TO:b@example.org"}},
        {"ehlo-550", {{"EHLO", {"550 go away"}}}, SMTP_REJECTED, {}},
        {"ehlo-500", {{"EHLO", {"500 what"}}}, SMTP_PROTOCOL, {}},
        {"greeting-554", {{"GREETING", {"554 busy"}}}, SMTP_PROTOCOL, {}},
        {"data-refused", {{"DATA", {"451 later"}}}, SMTP_PROTOCOL, {"DATA"}},
        {"final-refused", {{".", {"452 full"}}}, SMTP_PROTOCOL, {"D:."}},
        {"silent-after-dot", {{".", {""}}}, SMTP_TIMEOUT, {"D:."}},
        {"closed-after-dot", {{".", {"CLOSE"}}}, SMTP_TIMEOUT, {"D:."}},
        {"reply-508", {{"EHLO", {longest}}}, SMTP_OK, {"QUIT"}},
        {"reply-509", {{"EHLO", {tooLong}}}, SMTP_TIMEOUT, {}},
        {"multi-line-ehlo", {{"EHLO", {"250-first\r\n250-second\r\n250 last"}}}, SMTP_OK, {"QUIT"}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Only the silent server is waited out, with a short limit; every other reply
        // gets the full one, so a slow moment of a loaded machine is no time-out.
        SmtpSetTimeLimitsForTest(0, k.result == SMTP_TIMEOUT ? 1500 : 0);
        ScriptedSmtp server;
        server.replies = k.replies;
        server.Start();
        std::string path = Spool();
        int s = Ip4TcpConnectHost("127.0.0.1", (uint16_t)server.port);
        ASSERT_GE(s, 0);
        EXPECT_EQ(SmtpSession(s, nullptr, "127.0.0.1", "a@example.org", "b@example.org", path.c_str(), 0, nullptr),
                  k.result);
        std::vector<std::string> lines = server.Lines();
        size_t at = 0;
        // Each wanted line must be found at or after the place of the one before it.
        for (const std::string& want : k.sent) {
            while (at < lines.size() && lines[at] != want) at++;
            EXPECT_LT(at, lines.size()) << "missing " << want;
        }
        // A failed session writes its result code into the transcript.
        if (k.result != SMTP_OK)
            EXPECT_NE(Transcript(path).find("TX result: " + std::to_string(k.result) + "\n"), std::string::npos);
        // Both the spool file and its transcript are removed, so the next case starts with an
        // empty folder.
        unlink(path.c_str());
        unlink((path.substr(0, path.rfind('.')) + ".log").c_str());
    }
}

TEST_F(SmtpClient, StartTlsRefusedSendsPlainAndStopsOffering)
{
    ScriptedSmtp server;
    server.replies["STARTTLS"] = {"454 TLS not available"};
    server.Start();
    ASSERT_NE(Context(), nullptr);
    for (int round = 0; round < 2; round++) {
        std::string path = Spool();
        int s = Ip4TcpConnectHost("127.0.0.1", (uint16_t)server.port);
        // Starts at 1 so the test can see that the session writes 0.
        int secure = 1;
        EXPECT_EQ(SmtpSession(s, Context(), "127.0.0.1", "a@x.org", "b@x.org", path.c_str(), 0, &secure), SMTP_OK);
        EXPECT_EQ(secure, 0);
        // After the refusal the client remembers it, so the second round sends plain without
        // asking.
        EXPECT_EQ(SmtpTlsOff(), 1);
        unlink(path.c_str());
    }
    int starttls = 0;
    for (const std::string& l : server.Lines()) starttls += l == "STARTTLS";
    // Only the first round asked for STARTTLS.
    EXPECT_EQ(starttls, 1);
}

// No line longer than SMTP allows (998 characters) goes out: a longer one goes out in
// pieces, and a piece that begins with a dot is stuffed so it can never end the data
// early.
TEST_F(SmtpClient, LongLinesAreCutAndStuffed)
{
    ScriptedSmtp server;
    server.Start();
    // The spool file is written by hand, so the long lines reach the session exactly as they
    // stand.
    std::string path = spool + "0000long.out";
    std::string exact(998, 'e');
    // A 999-character line with a dot last, then a line "QUIT". The 998 'a' go out as one line and
    // the leftover dot as a piece of its own, stuffed to "..". "QUIT" goes out as a data line, not
    // as a command.
    std::string cut = std::string(998, 'a') + ".\r\nQUIT";
    testenv::WriteFile(path, "From: <a@x.org>\r\nTo: <b@x.org>\r\n\r\n" + exact + "\r\n" + cut + "\r\n..stuffed\r\nlast\r\n");
    int s = Ip4TcpConnectHost("127.0.0.1", (uint16_t)server.port);
    EXPECT_EQ(SmtpSession(s, nullptr, "127.0.0.1", "<a@x.org>", "<b@x.org>", path.c_str(), 0, nullptr), SMTP_OK);
    std::vector<std::string> data;
    for (const std::string& l : server.Lines())
        if (l.rfind("D:", 0) == 0) data.push_back(l.substr(2));
    // "..stuffed" goes out as it stands in the file, and "." is the end of data.
    std::vector<std::string> want = {"From: <a@x.org>", "To: <b@x.org>", "", exact, std::string(998, 'a'),
                                     "..", "QUIT", "..stuffed", "last", "."};
    EXPECT_EQ(data, want);
}

TEST_F(SmtpClient, RefusedRecipientGivesTheFileUpAfterTheExchanger)
{
    ScriptedSmtp server;
    // Every RCPT is refused permanently.
    server.replies["RCPT"] = {"550 unknown user"};
    server.Start();
    Relay(server.port);
    std::string path = Spool("nobody@localhost");
    size_t mark = testenv::LogText().size();
    // 0: after the relay refused, the client tried the domain's exchanger, which the test resolver
    // leaves unreachable.
    EXPECT_EQ(SmtpSendFile(path.c_str(), nullptr), 0);
    std::string log = testenv::LogText().substr(mark);
    EXPECT_NE(log.find("SMTP error: mail to '<nobody@localhost>' failed (via localhost:" + std::to_string(server.port) +
                       ", Mail-Empf\xc3\xa4nger nicht erlaubt)"),
              std::string::npos) << log;
    EXPECT_NE(log.find("SMTP error: mail to '<nobody@localhost>' failed (via MX, can't connect)"), std::string::npos) << log;
    // The mail is given up: its spool file now ends in ".error", next to the transcript.
    EXPECT_EQ(Files(), ".error .log");
    // The failed domain goes into the list of failed exchangers.
    EXPECT_EQ(MxFailureContains("localhost"), 1);
}

TEST_F(SmtpClient, FileStaysUntilTheServerTookIt)
{
    ScriptedSmtp server;
    // The first end of data is answered by closing the connection, the next one with acceptance.
    server.replies["."] = {"CLOSE", "250 taken"};
    server.Start();
    Relay(server.port);
    std::string path = Spool("someone@localhost");
    EXPECT_EQ(SmtpSendFile(path.c_str(), nullptr), 0);
    EXPECT_EQ(Files(), ".log .out");
    // Result 2 in the transcript, and the file stays for the next attempt.
    EXPECT_NE(Transcript(path).find("TX result: 2\n"), std::string::npos);
    // The exchanger of a failed domain is left alone for a while; the relay is tried.
    EXPECT_EQ(SmtpSendFile(path.c_str(), nullptr), 1);
    EXPECT_EQ(Files(), ".out");  // the caller removes it; the transcript went with the success
}

// A clock that moves only when the test adds to it, starting at 1000000; the 3599 and 3600 steps
// below make up the test's hour, so its unit is a second.
TimeValue g_clock = 1000000;
TimeValue Clock() { return g_clock; }

TEST(MxFailureRing, HoldsThirtyTwoDomainsForAnHour)
{
    // From here on MxFailureAdd and MxFailureContains read Clock's time.
    TimeSetNowHook(Clock);
    MxFailureClear();
    // All 32 entries are added at the same moment, 1000000.
    for (int i = 0; i < 32; i++) MxFailureAdd(("d" + std::to_string(i) + ".test").c_str());
    EXPECT_EQ(MxFailureContains("d0.test"), 1);
    EXPECT_EQ(MxFailureContains("d31.test"), 1);
    EXPECT_EQ(MxFailureContains("other.test"), 0);
    MxFailureAdd("d32.test");  // the 33rd pushes the oldest out
    EXPECT_EQ(MxFailureContains("d0.test"), 0);
    EXPECT_EQ(MxFailureContains("d1.test"), 1);
    // 3599 after d32 was added it is still held, and at 3600 it has expired.
    g_clock += 3599;
    EXPECT_EQ(MxFailureContains("d32.test"), 1);
    g_clock += 1;
    EXPECT_EQ(MxFailureContains("d32.test"), 0);
    // An expired domain can be added again and is then held once more.
    MxFailureAdd("d5.test");
    EXPECT_EQ(MxFailureContains("d5.test"), 1);
    // The hook and the list are reset, so later tests see the real time and no entries.
    TimeSetNowHook(nullptr);
    MxFailureClear();
}

}  // namespace
