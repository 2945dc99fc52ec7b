// The POP3 client against dovecot (started by the test in its own folder on loopback
// ports, a Maildir per user, a test CA for its TLS port), and against a scripted server
// for a mailbox without unique ids and a connection lost halfway.
#include "testenv.h"
#include "checksum.h"
#include "mailpeers.h"
#include "net/netsocket.h"
#include "pop3.h"
#include "profile.h"
#include "strutil.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mailpeers;

namespace {

// Runs a private dovecot for POP3, with its configuration, password file, state, log and mail all
// in one temporary folder and a plain and a TLS listener on free loopback ports. ok is true only
// when the start command succeeded and both ports accepted a connection within the wait. serial
// numbers the delivered files.
struct Dovecot {
    std::string dir;
    int port = 0, tlsPort = 0;
    bool ok = false;
    int serial = 0;

    Dovecot()
    {
        // Mail is read as "nobody" and the password file as dovecot's own user: the
        // test's folders above them must let others pass (but not list them).
        std::string root = testenv::TempRoot();
        // Adds the execute bits for everyone to the temporary root and its parent, and only where
        // the test's effective user owns them; the read bits stay as they were.
        for (std::string d : {root, root.substr(0, root.rfind('/'))}) {
            struct stat st;
            if (stat(d.c_str(), &st) == 0 && st.st_uid == geteuid()) chmod(d.c_str(), (st.st_mode & 07777) | 0111);
        }
        dir = testenv::MakeTempDir("dovecot-");
        // 0711 lets other users reach the mail and the password file inside without listing the
        // folder.
        chmod(dir.c_str(), 0711);
        const Pki& pki = TestPki();
        port = testenv::FreePort();
        tlsPort = testenv::FreePort();
        // Two users share one password; "alias" becomes a link to alice's mail folder below, so
        // both names open the same Maildir.
        testenv::WriteFile(dir + "passwd", "alice:{PLAIN}secret\nalias:{PLAIN}secret\n");
        // Plain-text login is allowed so that the plain port can be used, and the userdb reads
        // mail as nobody, matching the chown below.
        testenv::WriteFile(dir + "dovecot.conf",
                           "base_dir = " + dir + "run\n"
                           "state_dir = " + dir + "state\n"
                           "log_path = " + dir + "dovecot.log\n"
                           "protocols = pop3\n"
                           "listen = 127.0.0.1\n"
                           "ssl = yes\n"
                           "ssl_cert = <" + pki.cert + "\n"
                           "ssl_key = <" + pki.key + "\n"
                           "disable_plaintext_auth = no\n"
                           "first_valid_uid = 1\n"
                           "default_login_user = dovenull\n"
                           "default_internal_user = dovecot\n"
                           "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir + "passwd\n}\n"
                           "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + dir + "mail/%u"
                           " mail=maildir:" + dir + "mail/%u/Maildir\n}\n"
                           "service pop3-login {\n"
                           "  inet_listener pop3 {\n    port = " + std::to_string(port) + "\n  }\n"
                           "  inet_listener pop3s {\n    port = " + std::to_string(tlsPort) + "\n    ssl = yes\n  }\n"
                           "}\n"
                           "service anvil {\n  chroot =\n}\n");
        // Creates alice's Maildir with its cur, new and tmp folders, links alias to it with a
        // relative link and hands the whole mail tree to nobody.
        testenv::ShellStatus("mkdir -p " + dir + "state " + dir + "mail/alice/Maildir/cur " + dir +
                             "mail/alice/Maildir/new " + dir + "mail/alice/Maildir/tmp && ln -s alice " + dir +
                             "mail/alias && chown -R nobody:nogroup " + dir + "mail");
        // The wait runs only when the start command succeeded; a server that never opens both
        // ports leaves ok false.
        ok = testenv::ShellStatus("dovecot -c " + dir + "dovecot.conf") == 0 &&
             WaitUntil(20000, [&] { return Listening(port) && Listening(tlsPort); });
    }
    // A port counts as listening when a TCP connection to it succeeds; that connection is closed
    // at once.
    static bool Listening(int p)
    {
        int s = Ip4TcpConnectHost("127.0.0.1", (uint16_t)p);
        if (s >= 0) close(s);
        return s >= 0;
    }
    // Each mail goes into new/ under a fresh serial name ("1.test", "2.test", ...) and is handed
    // to nobody, so the server can read and move it.
    void Deliver(const std::string& text)
    {
        std::string name = dir + "mail/alice/Maildir/new/" + std::to_string(++serial) + ".test";
        testenv::WriteFile(name, text);
        testenv::ShellStatus("chown nobody:nogroup " + name);
    }
    ~Dovecot()
    {
        // master.pid lies under base_dir, which the configuration set to dir + "run".
        std::string pid = testenv::ReadFile(dir + "run/master.pid");
        // A pid of 0 or below is never signalled, because kill with 0 or a negative number would
        // reach a whole process group or every process.
        if (atoi(pid.c_str()) > 0) {
            kill(atoi(pid.c_str()), SIGTERM);
            // A server that does not stop in time is killed, with the process group it
            // leads.
            if (!WaitUntil(10000, [&] { return kill(atoi(pid.c_str()), 0) != 0; })) {
                // The negative pid sends SIGKILL to the group the server leads, and the next line
                // sends it to the server itself.
                kill(-atoi(pid.c_str()), SIGKILL);
                kill(atoi(pid.c_str()), SIGKILL);
            }
        }
        testenv::RemoveTree(dir);
    }
};

// Each test gets a fresh inbox folder for the client's storage, the POP3 client switched on and
// the test CA as trust root. The client reads that CA file from the smtp section, as the test that
// switches CAs there shows.
struct Pop3 : ::testing::Test {
    std::string inbox;
    StringList ids;
    void SetUp() override
    {
        inbox = testenv::MakeTempDir("inbox-");
        ProfileWriteString("pop3", "online", "yes");
        ProfileWriteString("pop3", "inpath", inbox.c_str());
        ProfileWriteString("smtp", "rootfile", TestPki().ca.c_str());
        // ids owns its strings and holds the ids that the last Pop3Fetch reported as new.
        StringListInit(&ids, STRMODE_OWN, 0);
        // 0 selects the default limit; TearDown sets it again, so no test's limit carries over to
        // the next.
        Pop3SetTimeLimitForTest(0);
    }
    void TearDown() override
    {
        // Stopping here covers every test that ends while the client is still started.
        Pop3Stop();
        StringListFree(&ids);
        Pop3SetTimeLimitForTest(0);
        testenv::RemoveTree(inbox);
    }
    std::vector<std::string> Ids()
    {
        std::vector<std::string> v;
        for (int i = 0; i < StringListCount(&ids); i++) v.push_back(StringListGet(&ids, i));
        return v;
    }
    // Pop3MailPath turns an id into the path of its stored file, and a refused id fails the check
    // here.
    std::string MailFile(const std::string& id)
    {
        char path[512];
        EXPECT_EQ(Pop3MailPath(path, sizeof path, id.c_str()), 1);
        return testenv::ReadFile(path);
    }
    // Counts the stored mails: the inbox entries whose names end in ".mail".
    int MailFiles() { return atoi(testenv::Shell("ls " + inbox + " | grep -c '\\.mail$'").c_str()); }
};

// A line that is a single dot and a line that begins with two dots: both must survive POP3
// dot-stuffing and come back unchanged.
const char kFirst[] = "From: a@example.org\r\nSubject: eins\r\n\r\nHallo\r\n.\r\n..zwei Punkte\r\nEnde\r\n";
const char kSecond[] = "From: b@example.org\r\nSubject: zwei\r\n\r\nNoch eine\r\n";
// A large mail with dotted lines all through it comes back byte for byte.
std::string Third()
{
    // Thirty thousand lines of about 67 bytes each, some 2 MB in all; every seventh line, starting
    // with the first, begins with a dot.
    std::string m = "From: c@example.org\r\nSubject: drei\r\n\r\nDie dritte\r\n";
    for (int i = 0; i < 30000; i++)
        m += (i % 7 == 0 ? "." : "") + std::to_string(i) + std::string(60, 'z') + "\r\n";
    return m;
}

TEST_F(Pop3, FetchesEachMailOnce)
{
    Dovecot dovecot;
    ASSERT_TRUE(dovecot.ok) << testenv::ReadFile(dovecot.dir + "dovecot.log");
    dovecot.Deliver(kFirst);
    dovecot.Deliver(kSecond);
    // Only log text written after this offset is searched, so lines from earlier tests cannot
    // match.
    size_t mark = testenv::LogText().size();
    // Starting creates the list of fetched mails, holding only its header line.
    ASSERT_EQ(Pop3Start(), 1);
    EXPECT_NE(testenv::LogText().find("POP3 interface started (with SSL)\n", mark), std::string::npos);
    EXPECT_EQ(testenv::ReadFile(inbox + "known_mails.list"), "# generated file. do not delete!\n");

    // The arguments are host, port, user, password and whether to use TLS; 0 means success.
    ASSERT_EQ(Pop3Fetch(&ids, "localhost", dovecot.port, "alice", "secret", 0), 0)
        << testenv::ReadFile(dovecot.dir + "dovecot.log");
    std::vector<std::string> first = Ids();
    ASSERT_EQ(first.size(), 2u);
    // Stored as received, dot-unstuffed; the order is the mailbox's.
    std::string a = MailFile(first[0]), b = MailFile(first[1]);
    // The mailbox order is not fixed, so a is made the mail that contains "eins".
    if (a.find("eins") == std::string::npos) std::swap(a, b);
    // Lines beginning with a dot come back as they were in the mailbox.
    EXPECT_NE(a.find("\r\n\r\nHallo\r\n.\r\n..zwei Punkte\r\nEnde\r\n"), std::string::npos) << a;
    EXPECT_NE(b.find("Subject: zwei\r\n"), std::string::npos) << b;
    EXPECT_NE(testenv::LogText().find("POP3: host localhost, user alice: 2 new mails\n", mark), std::string::npos);
    std::string list = testenv::ReadFile(inbox + "known_mails.list");
    // Each entry names host and user, one line per fetched mail.
    EXPECT_EQ(testenv::CountOf(list, " localhost alice "), 2u) << list;
    EXPECT_EQ(testenv::CountOf(list, first[0] + " "), 1u);

    // Nothing new, then one new mail through the TLS port (the port is no part of an id).
    ASSERT_EQ(Pop3Fetch(&ids, "localhost", dovecot.port, "alice", "secret", 0), 0);
    EXPECT_TRUE(Ids().empty());
    dovecot.Deliver(Third());
    // The TLS port with TLS on: the two known mails keep their ids across ports, so only the third
    // is new.
    ASSERT_EQ(Pop3Fetch(&ids, "localhost", dovecot.tlsPort, "alice", "secret", 1), 0);
    ASSERT_EQ(Ids().size(), 1u);
    // EXPECT_TRUE on == prints only the expression when it fails, not two megabytes of mail.
    EXPECT_TRUE(MailFile(Ids()[0]) == Third());
    EXPECT_NE(testenv::LogText().find("POP3: host localhost, user alice: 1 new mail\n", mark), std::string::npos);

    // The same mailbox under another user name is another mailbox.
    ASSERT_EQ(Pop3Fetch(&ids, "localhost", dovecot.port, "alias", "secret", 0), 0);
    EXPECT_EQ(Ids().size(), 3u);

    // What was fetched survives a restart; a deleted list delivers everything again.
    Pop3Stop();
    ASSERT_EQ(Pop3Start(), 1);
    ASSERT_EQ(Pop3Fetch(&ids, "localhost", dovecot.port, "alice", "secret", 0), 0);
    EXPECT_TRUE(Ids().empty());
    Pop3Stop();
    // With the list deleted, Start writes a header-only list again and every mail counts as new.
    unlink((inbox + "known_mails.list").c_str());
    ASSERT_EQ(Pop3Start(), 1);
    EXPECT_EQ(testenv::ReadFile(inbox + "known_mails.list"), "# generated file. do not delete!\n");
    ASSERT_EQ(Pop3Fetch(&ids, "localhost", dovecot.port, "alice", "secret", 0), 0);
    EXPECT_EQ(Ids().size(), 3u);
    // Messages stay on the server.
    EXPECT_EQ(atoi(testenv::Shell("ls " + dovecot.dir + "mail/alice/Maildir/cur | wc -l").c_str()), 3);
}

TEST_F(Pop3, RefusalsLeaveNothingBehind)
{
    Dovecot dovecot;
    ASSERT_TRUE(dovecot.ok) << testenv::ReadFile(dovecot.dir + "dovecot.log");
    dovecot.Deliver(kFirst);
    char path[256] = "x";
    // Before Pop3Start every fetch is refused with -1.
    EXPECT_EQ(Pop3Fetch(&ids, "localhost", dovecot.port, "alice", "secret", 0), -1);  // not started
    // Before the start even a well-formed 32-digit id gives no path, and path is emptied rather
    // than left as "x".
    EXPECT_EQ(Pop3MailPath(path, sizeof path, "0123456789abcdef0123456789abcdef"), 0);
    EXPECT_STREQ(path, "");
    ASSERT_EQ(Pop3Start(), 1);
    // closed is a free port, one that no server listens on.
    int closed = testenv::FreePort();
    // Each case gives host, port, user, password, TLS flag, the expected result and a log line
    // that must follow. An empty password or host gives -1 with no required log line, a closed
    // port -1, a wrong password -3, and TLS against the plain port -2.
    struct Case {
        const char* host;
        int port;
        const char* user;
        const char* password;
        int tls;
        int result;
        std::string log;
    } cases[] = {
        {"localhost", dovecot.port, "alice", "", 0, -1, ""},
        {"", dovecot.port, "alice", "secret", 0, -1, ""},
        {"localhost", closed, "alice", "secret", 0, -1, "POP3 error: can't connect host localhost:" + std::to_string(closed)},
        {"localhost", dovecot.port, "alice", "wrong", 0, -3,
         "POP3 error: host localhost:" + std::to_string(dovecot.port) + " transaction error"},
        {"localhost", dovecot.port, "alice", "secret", 1, -2,
         "POP3 error: host localhost:" + std::to_string(dovecot.port) + " SSL error"},
    };
    // Every case runs under the limit of 5000 set here instead of the default; TearDown sets it
    // back to 0.
    Pop3SetTimeLimitForTest(5000);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.host) + ":" + std::to_string(k.port) + " " + k.password);
        size_t mark = testenv::LogText().size();
        EXPECT_EQ(Pop3Fetch(&ids, k.host, k.port, k.user, k.password, k.tls), k.result);
        // No failing case may report an id.
        EXPECT_TRUE(Ids().empty());
        if (!k.log.empty()) EXPECT_NE(testenv::LogText().find(k.log + "\n", mark), std::string::npos);
        // "wrong" is the refused password, and no case may write it into the log.
        EXPECT_EQ(testenv::LogText().find("wrong", mark), std::string::npos);  // no password in the log
    }
    // None of the failures left a mail file.
    EXPECT_EQ(MailFiles(), 0);
    // The client is started now, yet an id in the shape of a relative path still gets no path.
    EXPECT_EQ(Pop3MailPath(path, sizeof path, "../../etc/passwd"), 0);

    // A server whose certificate no trusted CA signed gets no password.
    Pop3Stop();
    // The trust root becomes a CA that did not sign dovecot's certificate; the Stop and Start
    // around this line make the client read it again.
    ProfileWriteString("smtp", "rootfile", TestPki().otherCa.c_str());
    ASSERT_EQ(Pop3Start(), 1);
    // -2 is the TLS failure, which comes before any login.
    EXPECT_EQ(Pop3Fetch(&ids, "localhost", dovecot.tlsPort, "alice", "secret", 1), -2);
    EXPECT_EQ(MailFiles(), 0);
}

// A scripted mailbox of three messages; with uidl unset the server refuses UIDL, and
// failRetr names a message whose retrieval breaks the connection. flood makes the
// second message endless for a client (but finite, so a client without bounds ends
// too): FLOOD_LINE one line of 2 MB, FLOOD_MESSAGE 52 MB of lines, FLOOD_HEADERS 52 MB
// of header lines answering TOP.
enum { FLOOD_LINE = 1, FLOOD_MESSAGE, FLOOD_HEADERS };
// Serves one connection at a time from its own thread on a port the system chose. Run accepts a
// client, greets it and answers each command line until the client closes or stays silent for
// 5000. seen is shared with the test thread under seenLock, and failRetr and flood are atomics
// because the test changes them while Run reads them.
struct ScriptedPop3 {
    int listener = -1, port = 0;
    std::atomic<int> stop{0};
    std::atomic<int> failRetr{0};
    std::atomic<int> flood{0};
    bool uidl = true;
    std::string subject3 = "drei";
    std::mutex seenLock;
    std::vector<std::string> seen;  // the commands received
    std::thread thread;
    ScriptedPop3()
    {
        // Port 0 lets the system choose a port, and NetLocalAddress reads the chosen one back.
        listener = TcpListen(NET_FAMILY_IPV4, 0);
        uint16_t p = 0;
        NetLocalAddress(listener, nullptr, &p);
        port = p;
        thread = std::thread([this] { Run(); });
    }
    // stop makes Run leave its loop; join comes before close, so the thread never polls a closed
    // socket.
    ~ScriptedPop3()
    {
        stop = 1;
        thread.join();
        close(listener);
    }
    // Counts how often a command with this verb arrived, across all connections.
    int Seen(const std::string& verb)
    {
        std::lock_guard<std::mutex> g(seenLock);
        int n = 0;
        for (const std::string& v : seen) n += v == verb;
        return n;
    }
    // All of data, or false when the client went away.
    static bool SendAll(int s, const std::string& data)
    {
        for (size_t done = 0; done < data.size();) {
            ssize_t n = send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += (size_t)n;
                continue;
            }
            struct pollfd p{s, POLLOUT, 0};
            if (n == 0 || (errno != EAGAIN && errno != EINTR) || poll(&p, 1, 10000) <= 0) return false;
        }
        return true;
    }
    // 52 MB of 1000-byte lines in blocks of 1 MB; false when the client went away.
    static bool SendFlood(int s)
    {
        std::string row = std::string(998, 'x') + "\r\n", block;
        for (int i = 0; i < 1000; i++) block += row;
        for (int i = 0; i < 52; i++)
            if (!SendAll(s, block)) return false;
        return true;
    }
    // Message 3's subject comes from subject3, so changing that field changes the message's
    // headers.
    std::string Message(int n)
    {
        return "Subject: " + std::string(n == 1 ? "eins" : n == 2 ? "zwei" : subject3) + "\r\n\r\nText " +
               std::to_string(n) + "\r\n";
    }
    void Run()
    {
        // The 100 poll timeout lets the loop notice stop while no client is connected.
        while (!stop) {
            struct pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            // The accepted socket is non-blocking, which SendAll allows for.
            int s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            NetSendText(s, nullptr, "+OK ready");
            for (;;) {
                char line[256];
                // A negative return, when the client is gone or silent for 5000, ends this
                // connection.
                int n = NetRecvLine(s, nullptr, line, sizeof line, 5000);
                if (n < 0) break;
                int num = 0;
                char verb[16] = "";
                // verb takes at most 15 characters, and num stays 0 when the command has no
                // number.
                sscanf(line, "%15s %d", verb, &num);
                std::string v = verb;
                {
                    std::lock_guard<std::mutex> g(seenLock);
                    seen.push_back(v);
                }
                // The flood branches come first and hit only message 2, so messages 1 and 3 are
                // served normally. 2 << 20 is 2,097,152 bytes in one line, twice the 1,048,576
                // bound.
                if (num == 2 && v == "RETR" && flood == FLOOD_LINE) {
                    if (!SendAll(s, "+OK\r\nSubject: zwei\r\n\r\n" + std::string(2 << 20, 'l') + "\r\n.\r\n")) break;
                } else if (num == 2 && v == "RETR" && flood == FLOOD_MESSAGE) {
                    if (!SendAll(s, "+OK\r\nSubject: zwei\r\n\r\n") || !SendFlood(s) || !SendAll(s, ".\r\n")) break;
                } else if (num == 2 && v == "TOP" && flood == FLOOD_HEADERS) {
                    // TOP for message 2 is answered with a flood of header lines; the
                    // FLOOD_HEADERS case also refuses UIDL.
                    if (!SendAll(s, "+OK\r\n") || !SendFlood(s) || !SendAll(s, ".\r\n")) break;
                } else if (v == "STAT") {
                    // Three messages; the total size of 300 is fixed.
                    NetSendText(s, nullptr, "+OK 3 300");
                } else if (v == "UIDL") {
                    // Answers the single-message form: message n has the unique id "uid-n", which
                    // the id check below rebuilds for message 1.
                    NetSendText(s, nullptr, uidl ? ("+OK " + std::to_string(num) + " uid-" + std::to_string(num)).c_str()
                                                 : "-ERR no such command");
                } else if (v == "TOP") {
                    std::string m = Message(num);
                    // Sends the header block with its last line end, then the empty line and the
                    // terminating dot. For message 1 that is "Subject: eins", an empty line and
                    // ".".
                    NetSendText(s, nullptr, ("+OK\r\n" + m.substr(0, m.find("\r\n\r\n") + 2) + "\r\n.").c_str());
                } else if (v == "RETR") {
                    // The failing message gets "+OK" and its first 10 characters, and then the
                    // connection closes without a terminator.
                    if (num == failRetr) {
                        NetSendText(s, nullptr, ("+OK\r\n" + Message(num).substr(0, 10)).c_str());
                        break;
                    }
                    NetSendText(s, nullptr, ("+OK\r\n" + Message(num) + ".").c_str());
                } else {
                    // Every other command, including USER, PASS, DELE and QUIT, is simply
                    // accepted.
                    NetSendText(s, nullptr, "+OK");
                }
            }
            close(s);
        }
    }
};

TEST_F(Pop3, FailedFetchIsRepeatedWhole)
{
    ScriptedPop3 server;
    server.failRetr = 3;
    ASSERT_EQ(Pop3Start(), 1);
    // Message 3 breaks after 1 and 2 have arrived, yet the fetch returns -3 and keeps neither a
    // file nor a list entry for any of them.
    EXPECT_EQ(Pop3Fetch(&ids, "127.0.0.1", server.port, "u", "p", 0), -3);
    EXPECT_TRUE(Ids().empty());
    EXPECT_EQ(MailFiles(), 0);
    EXPECT_EQ(testenv::ReadFile(inbox + "known_mails.list"), "# generated file. do not delete!\n");
    server.failRetr = 0;
    // Once the failure is gone, the whole fetch is repeated and all three messages arrive.
    EXPECT_EQ(Pop3Fetch(&ids, "127.0.0.1", server.port, "u", "p", 0), 0);
    EXPECT_EQ(Ids().size(), 3u);
    EXPECT_EQ(MailFiles(), 3);

    // The id of a message is the MD5 of its unique id, mixed with host and user.
    uint8_t id[16], d[16];
    Md5Digest(id, "uid-1", 5);
    Md5Digest(d, "127.0.0.1", 9);
    for (int i = 0; i < 16; i++) id[i] ^= d[i];
    Md5Digest(d, "u", 1);
    for (int i = 0; i < 16; i++) id[i] ^= d[i];
    char want[33];
    snprintf(want, sizeof want, "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x", id[3], id[2],
             id[1], id[0], id[7], id[6], id[5], id[4], id[11], id[10], id[9], id[8], id[15], id[14], id[13], id[12]);
    EXPECT_EQ(Ids()[0], want);
}

// A server that keeps sending: a line or a message past the client's bounds ends the
// fetch as a transaction error; nothing is stored, nothing deleted on the server, and
// a later fetch gets every message.
TEST_F(Pop3, EndlessAnswersEndTheFetch)
{
    struct {
        int flood;
        bool uidl;
        std::string log;
    } cases[] = {
        {FLOOD_LINE, true, "POP3 error: message 2 has a line longer than 1048576 bytes"},
        {FLOOD_MESSAGE, true, "POP3 error: message 2 larger than 51200000 bytes"},
        {FLOOD_HEADERS, false, "POP3 error: headers of message 2 larger than 51200000 bytes"},
    };
    // Each case starts the client and a fresh server, and ends with the client stopped and the
    // inbox emptied.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.log);
        // Started here because the previous case stopped the client.
        ASSERT_EQ(Pop3Start(), 1);
        ScriptedPop3 server;
        server.uidl = k.uidl;
        // Run reads flood only when message 2 is asked for.
        server.flood = k.flood;
        size_t mark = testenv::LogText().size();
        // -3 is the transaction error, and the log line names the bound that was passed.
        EXPECT_EQ(Pop3Fetch(&ids, "127.0.0.1", server.port, "u", "p", 0), -3);
        EXPECT_NE(testenv::LogText().find(k.log + "\n", mark), std::string::npos) << testenv::LogText().substr(mark);
        EXPECT_NE(testenv::LogText().find("transaction error\n", mark), std::string::npos);
        EXPECT_TRUE(Ids().empty());
        EXPECT_EQ(MailFiles(), 0);
        // Without the flood, the same server serves all three messages.
        server.flood = 0;
        EXPECT_EQ(Pop3Fetch(&ids, "127.0.0.1", server.port, "u", "p", 0), 0);
        EXPECT_EQ(Ids().size(), 3u);
        // Neither fetch sent DELE to the server.
        EXPECT_EQ(server.Seen("DELE"), 0);
        // The next case starts from an empty list.
        Pop3Stop();
        // Removes the list and the stored mails, so the next Pop3Start begins with no known mails.
        testenv::ShellStatus("rm -f " + inbox + "*");
    }
}

TEST_F(Pop3, WithoutUniqueIdsTheHeadersNameAMessage)
{
    ScriptedPop3 server;
    // Without UIDL the client tells messages apart by their headers, as the fetches below show.
    server.uidl = false;
    ASSERT_EQ(Pop3Start(), 1);
    ASSERT_EQ(Pop3Fetch(&ids, "127.0.0.1", server.port, "u", "p", 0), 0);
    EXPECT_EQ(Ids().size(), 3u);
    ASSERT_EQ(Pop3Fetch(&ids, "127.0.0.1", server.port, "u", "p", 0), 0);
    // The headers are unchanged, so nothing counts as new.
    EXPECT_TRUE(Ids().empty());
    // Only message 3's headers change, so it alone counts as new, and its stored file holds the
    // new subject.
    server.subject3 = "drei, geaendert";
    ASSERT_EQ(Pop3Fetch(&ids, "127.0.0.1", server.port, "u", "p", 0), 0);
    ASSERT_EQ(Ids().size(), 1u);
    EXPECT_NE(MailFile(Ids()[0]).find("geaendert"), std::string::npos);
}

}  // namespace
