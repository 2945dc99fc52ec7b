// SSDP: the datagram parser, the texts sent, the receive and pass logic with the sends
// captured, and in a network namespace of its own the module on real sockets, seen by
// gssdp-discover.
#include "testenv.h"
#include "log.h"
#include "net/netsocket.h"
#include "profile.h"
#include "discovery/ssdp.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Sent {
    NetAddress to;
    uint16_t port;
    std::string data;
};
// g_sentMutex guards g_sent, which Capture fills and TakeSent empties, so a send recorded while a
// test reads the list is neither lost nor half seen.
std::mutex g_sentMutex;
std::vector<Sent> g_sent;

// Send hook given to SsdpSetSendHook: it records the destination, port and bytes instead of
// sending, and returns length, as a send that wrote every byte would; the socket argument is
// ignored.
int Capture(int, const NetAddress* to, uint16_t port, const char* data, int length)
{
    std::lock_guard<std::mutex> g(g_sentMutex);
    g_sent.push_back(Sent{*to, port, std::string(data, (size_t)length)});
    return length;
}

// Swaps the list out under the lock, so each call returns only what was sent since the call
// before; SetUp calls it once to drop anything left from an earlier test.
std::vector<Sent> TakeSent()
{
    std::lock_guard<std::mutex> g(g_sentMutex);
    std::vector<Sent> s;
    s.swap(g_sent);
    return s;
}

NetAddress Addr(const char* text)
{
    NetAddress a{};
    NetParseAddress(&a, text);
    return a;
}

// AddrToText writes into the local buffer t, and the returned std::string copies it before t goes
// out of scope.
std::string Text(const NetAddress& a)
{
    char t[64];
    return AddrToText(t, sizeof t, &a);
}

// The lines of a message up to the empty line that must end it.
std::vector<std::string> Lines(const std::string& m)
{
    // Collects each "\r\n"-ended line until an empty one; if the text ends first, "<no empty
    // line>" is appended so a comparison fails visibly. For example, "A\r\nB\r\n\r\n" gives
    // {"A","B"}, and "A\r\n" gives {"A","<no empty line>"}.
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
        size_t e = m.find("\r\n", p);
        if (e == std::string::npos) {
            out.push_back("<no empty line>");
            return out;
        }
        // e == p means the line starting at p is empty: the header block has ended.
        if (e == p)
            return out;
        out.push_back(m.substr(p, e - p));
        p = e + 2;
    }
}

// Port sources for SsdpSetHttpPortSource: with 4711 the texts carry LOCATION URLs on that port,
// and with 0 they leave LOCATION out, as TextsInTheirLineOrder expects.
uint16_t Port4711() { return 4711; }
uint16_t NoResponder() { return 0; }

// Clock for TimeSetNowHook, so PauseHoldsAnnouncementsBack alone decides the time the module sees.
TimeValue g_now = 0;
TimeValue FixedNow() { return g_now; }

// A fixed uuid lets the expected USN lines be written out in full.
const char kUuid[] = "0f3c2a1e-1111-4222-8333-944455556666";

class SsdpLogic : public ::testing::Test {
protected:
    // Before each test, sends are captured and the responder port reads as 4711; the TakeSent call
    // drops any captured sends left over.
    void SetUp() override
    {
        SsdpSetSendHook(Capture);
        SsdpSetHttpPortSource(Port4711);
        TakeSent();
    }
    // Removes the hooks, sets ORVA_SSDP_LOOPBACK back to 1 and reloads the real local addresses
    // that WithSubnet replaced, so later tests see the machine as it is.
    void TearDown() override
    {
        SsdpSetSendHook(nullptr);
        SsdpSetHttpPortSource(nullptr);
        TimeSetNowHook(nullptr);
        setenv("ORVA_SSDP_LOOPBACK", "1", 1);
        NetLocalAddressesLog();  // the machine's own list again
    }
    // One interface 10.1.2.3/24 besides loopback (nothing is sent: the hook captures).
    void WithSubnet()
    {
        NetAddress a = Addr("10.1.2.3");
        uint32_t mask = htonl(0xFFFFFF00u);
        memcpy(a.address + 4, &mask, 4);
        NetSetLocalAddressesForTest(&a, nullptr, 1);
        unsetenv("ORVA_SSDP_LOOPBACK");
    }
    // Hands text to SsdpHandleDatagram as if received from from:port on socket -1, since any reply
    // goes through the capture hook; the result is the bit set that SearchModeKeepsThePeerTable
    // compares with SSDP_PEER_* values.
    int Feed(int flags, const std::string& text, const char* from, uint16_t port = 5000)
    {
        NetAddress a = Addr(from);
        return SsdpHandleDatagram(flags, -1, text.data(), (int)text.size(), &a, port);
    }
};

TEST(SsdpParse, StartLinesHeadersAndLineEnds)
{
    // For usable messages, method is expected in lower case, reason with inner space runs
    // collapsed, and st as the first ST value seen before the empty line.
    struct Case {
        const char* text;
        int kind;
        const char* method;
        int status;
        const char* reason;
        const char* st;
    } cases[] = {
        {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", SSDP_MSG_REQUEST, "m-search", 0, "", "upnp:rootdevice"},
        // Lone LF and lone CR end lines too; the name is matched in any case, the value trimmed.
        {"Notify * HTTP/1.1\nSt:upnp:rootdevice  \r\n", SSDP_MSG_REQUEST, "notify", 0, "", "upnp:rootdevice"},
        {"NOTIFY * HTTP/1.1\rST: a\r\rST: after-the-end\r", SSDP_MSG_REQUEST, "notify", 0, "", "a"},
        {"HTTP/1.1  200   Very   Good\r\nST: x\r\nST: second\r\n\r\n", SSDP_MSG_RESPONSE, "", 200, "Very Good", "x"},
        {"http/1.1 404 Not Found\r\n\r\n", SSDP_MSG_RESPONSE, "", 404, "Not Found", ""},
        {"HTTP/1.1 0 OK\r\n\r\n", SSDP_MSG_UNUSABLE, "", 0, "", ""},
        {"HTTP/1.1 2x0 OK\r\n\r\n", SSDP_MSG_UNUSABLE, "", 0, "", ""},
        {"M-SEARCH *\r\nST: upnp:rootdevice\r\n\r\n", SSDP_MSG_UNUSABLE, "", 0, "", ""},
        {"\r\nM-SEARCH * HTTP/1.1\r\n", SSDP_MSG_UNUSABLE, "", 0, "", ""},
        {"M-SEARCH * HTTP/1.1\r\nno colon here\r\nX-Other: 1\r\nST : spaced name\r\n\r\n", SSDP_MSG_REQUEST, "m-search", 0, "", ""},
    };
    // Among the cases: a bare CR pair ends the headers, so the later ST is ignored. A status of 0
    // or with non-digits, a start line without the HTTP version, or a leading empty line makes the
    // message unusable. "ST :" with a space is not the ST header.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SsdpMessage m;
        SsdpParseMessage(&m, c.text, (int)strlen(c.text));
        EXPECT_EQ(m.kind, c.kind);
        // An unusable message has no further fields worth checking.
        if (m.kind == SSDP_MSG_UNUSABLE)
            continue;
        EXPECT_EQ(m.method, c.method);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.reason, c.reason);
        EXPECT_EQ(SsdpHeader(m, SSDP_H_ST), c.st);
    }
    // SsdpHeaderNumber yields the numeric value, and 0 both for a value that is not a number
    // ("abc") and for an absent header (USN).
    SsdpMessage m;
    const char* text = "NOTIFY * HTTP/1.1\r\nX-MW-STATE: 1\r\nMX: abc\r\n\r\n";
    SsdpParseMessage(&m, text, (int)strlen(text));
    EXPECT_EQ(SsdpHeaderNumber(m, SSDP_H_STATE), 1u);
    EXPECT_EQ(SsdpHeaderNumber(m, SSDP_H_MX), 0u);
    EXPECT_EQ(SsdpHeaderNumber(m, SSDP_H_USN), 0u);
}

TEST_F(SsdpLogic, TextsInTheirLineOrder)
{
    WithSubnet();
    SsdpPrepareForTest(SSDP_ANNOUNCE, kUuid);
    std::string usn = std::string("USN: uuid:") + kUuid + "::upnp:rootdevice";

    NetAddress near = Addr("10.1.2.77");
    std::vector<std::string> answer = {
        "HTTP/1.1 200 OK", "SERVER: ORVABOX 3.0.15", "LOCATION: http://10.1.2.3:4711/orvabox.xml",
        "CACHE-CONTROL: max-age=1800", "EXT:", "ST: upnp:rootdevice", usn, "X-MW-ROLE: server",
        "X-MW-STATE: 0"};
    EXPECT_EQ(Lines(SsdpAnswerText(&near)), answer);

    // A searcher in no local subnet gets no LOCATION; loopback names loopback.
    NetAddress far = Addr("172.16.0.9");
    std::vector<std::string> noLocation = answer;
    // Index 2 is the LOCATION line; the rest of the answer stays the same.
    noLocation.erase(noLocation.begin() + 2);
    EXPECT_EQ(Lines(SsdpAnswerText(&far)), noLocation);
    NetAddress loop = Addr("127.0.0.1");
    EXPECT_EQ(Lines(SsdpAnswerText(&loop))[2], "LOCATION: http://127.0.0.1:4711/orvabox.xml");
    // No responder port: no LOCATION rather than a port 0.
    SsdpSetHttpPortSource(NoResponder);
    EXPECT_EQ(Lines(SsdpAnswerText(&near)), noLocation);
    SsdpSetHttpPortSource(Port4711);

    NetAddress own = Addr("10.1.2.3");
    std::vector<std::string> notify = {
        "NOTIFY * HTTP/1.1", "SERVER: ORVABOX 3.0.15", "HOST: 239.255.255.250:1900",
        "LOCATION: http://10.1.2.3:4711/orvabox.xml", "NT: upnp:rootdevice", "NTS: ssdp:alive", usn,
        "CACHE-CONTROL: max-age=1800", "X-MW-ROLE: server", "X-MW-STATE: 0"};
    // The second argument selects ssdp:alive (1) or ssdp:byebye (0); only the NTS line differs.
    EXPECT_EQ(Lines(SsdpNotifyText(&own, 1)), notify);
    notify[5] = "NTS: ssdp:byebye";
    EXPECT_EQ(Lines(SsdpNotifyText(&own, 0)), notify);

    std::vector<std::string> search = {"M-SEARCH * HTTP/1.1", "Host: 239.255.255.250:1900",
                                       "ST: upnp:rootdevice", "Man: \"ssdp:discover\"", "MX: 3"};
    EXPECT_EQ(Lines(SsdpSearchText()), search);

    // SsdpLocalAddressFor returns 1 and fills out with the own address in the peer's subnet, and
    // returns 0 for an IPv6 peer and for one outside every local subnet.
    NetAddress out{};
    NetAddress v6 = Addr("::1");
    EXPECT_EQ(SsdpLocalAddressFor(&out, &v6), 0);
    EXPECT_EQ(SsdpLocalAddressFor(&out, &far), 0);
    ASSERT_EQ(SsdpLocalAddressFor(&out, &near), 1);
    EXPECT_EQ(Text(out), "10.1.2.3");
}

TEST_F(SsdpLogic, OnlyLocalRootDeviceSearchesAreAnsweredOnce)
{
    WithSubnet();
    SsdpPrepareForTest(SSDP_ANNOUNCE, kUuid);
    // Lower-case method and header name are accepted, but the ST value is matched exactly;
    // ssdp:all, searching mode, a broadcast source, port 0 and NOTIFY get no reply.
    struct Case {
        const char* text;
        const char* from;
        uint16_t port;
        int flags;
        bool answered;
    } cases[] = {
        {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", "127.0.0.1", 5000, SSDP_ANNOUNCE, true},
        {"m-search * HTTP/1.1\r\nSt:upnp:rootdevice\r\n\r\n", "10.1.2.77", 5001, SSDP_ANNOUNCE, true},
        {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", "198.51.100.7", 5000, SSDP_ANNOUNCE, false},
        {"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", "127.0.0.1", 5000, SSDP_ANNOUNCE, false},
        {"M-SEARCH * HTTP/1.1\r\nST: UPNP:ROOTDEVICE\r\n\r\n", "127.0.0.1", 5000, SSDP_ANNOUNCE, false},
        {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", "127.0.0.1", 5000, SSDP_SEARCH, false},
        // An address that stands for many hosts, or no port: never answered.
        {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", "10.1.2.255", 5000, SSDP_ANNOUNCE, false},
        {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", "127.0.0.1", 0, SSDP_ANNOUNCE, false},
        {"NOTIFY * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", "127.0.0.1", 5000, SSDP_ANNOUNCE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.text);
        Feed(c.flags, c.text, c.from, c.port);
        std::vector<Sent> sent = TakeSent();
        if (!c.answered) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        // An answered search gets exactly one datagram, sent back to the source address and port
        // it came from.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Text(sent[0].to), c.from);
        EXPECT_EQ(sent[0].port, c.port);
        EXPECT_EQ(Lines(sent[0].data)[0], "HTTP/1.1 200 OK");
    }
}

TEST_F(SsdpLogic, SearchModeKeepsThePeerTable)
{
    SsdpPrepareForTest(SSDP_SEARCH, kUuid);
    // notify builds a NOTIFY with the given NTS, USN, role and state, and response builds the
    // reply to a search; both end with the empty line.
    auto notify = [](const char* nts, const char* usn, int state, const char* role = "server") {
        return std::string("NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ") + nts + "\r\nUSN: " +
               usn + "\r\nX-MW-ROLE: " + role + "\r\nX-MW-STATE: " + std::to_string(state) + "\r\n\r\n";
    };
    auto response = [](const char* usn, int state) {
        return std::string("HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: ") + usn +
               "\r\nX-MW-ROLE: server\r\nX-MW-STATE: " + std::to_string(state) + "\r\n\r\n";
    };
    // The first message from a USN adds a peer and a repeat only counts as heard; a changed
    // X-MW-STATE adds the SSDP_PEER_STATE bit.
    EXPECT_EQ(Feed(SSDP_SEARCH, notify("ssdp:alive", "uuid:a::upnp:rootdevice", 0), "127.0.0.5"), SSDP_PEER_ADDED);
    EXPECT_EQ(Feed(SSDP_SEARCH, notify("ssdp:alive", "uuid:a::upnp:rootdevice", 0), "127.0.0.5"), SSDP_PEER_HEARD);
    EXPECT_EQ(Feed(SSDP_SEARCH, notify("ssdp:alive", "uuid:a::upnp:rootdevice", 1), "127.0.0.5"),
              SSDP_PEER_HEARD | SSDP_PEER_STATE);
    EXPECT_EQ(Feed(SSDP_SEARCH, response("uuid:b::upnp:rootdevice", 0), "127.0.0.6"), SSDP_PEER_ADDED);
    EXPECT_EQ(Feed(SSDP_SEARCH, response("uuid:b::upnp:rootdevice", 0), "127.0.0.6"), SSDP_PEER_HEARD);
    // Not one of ours, not from here, or announcing mode: no change.
    EXPECT_EQ(Feed(SSDP_SEARCH, notify("ssdp:alive", "uuid:c", 1, "client"), "127.0.0.7"), 0);
    EXPECT_EQ(Feed(SSDP_SEARCH, notify("ssdp:alive", "", 1), "127.0.0.7"), 0);
    EXPECT_EQ(Feed(SSDP_SEARCH, notify("ssdp:alive", "uuid:c", 1), "198.51.100.7"), 0);
    EXPECT_EQ(Feed(SSDP_ANNOUNCE, notify("ssdp:alive", "uuid:c", 1), "127.0.0.7"), 0);

    NetAddress list[4];
    // A null list with size 0 still returns a count, and a list of size 1 is filled with one entry
    // and returns 1 even though two peers are known.
    ASSERT_EQ(SsdpPeers(list, 4, 0), 2);
    EXPECT_EQ(Text(list[0]), "127.0.0.5");  // map order: uuid:a before uuid:b
    EXPECT_EQ(SsdpPeers(nullptr, 0, 1), 1);
    EXPECT_EQ(SsdpPeers(list, 1, 0), 1);

    // ssdp:byebye removes uuid:a whatever its state, leaving only uuid:b.
    EXPECT_EQ(Feed(SSDP_SEARCH, notify("ssdp:byebye", "uuid:a::upnp:rootdevice", 1), "127.0.0.5"),
              SSDP_PEER_REMOVED);
    EXPECT_EQ(SsdpPeers(nullptr, 0, 0), 1);
    char path[1024];
    // ssdp.log names the source address and the USN of each change, with how it was learned:
    // notify, search or byebye.
    std::string log = testenv::ReadFile(LogFilePath(path, sizeof path, "ssdp.log"));
    EXPECT_NE(log.find("127.0.0.5\tadded uuid:a::upnp:rootdevice (notify)"), std::string::npos) << log;
    EXPECT_NE(log.find("updated uuid:b::upnp:rootdevice (search)"), std::string::npos);
    EXPECT_NE(log.find("removed uuid:a::upnp:rootdevice (byebye)"), std::string::npos);

    // Not heard for more than 2160 s: pruned at the next pass.
    SsdpPassState pass;
    // later is 2200 s ahead, past the 2160 s limit for both remaining peers; previous is one
    // second before later, so this pass is a normal step and not a pause.
    TimeValue later = TimeNow() + 2200;
    pass.previous = later - 1;
    EXPECT_EQ(SsdpPass(SSDP_SEARCH, &pass, later), SSDP_PEER_REMOVED);
    EXPECT_EQ(SsdpPeers(nullptr, 0, 0), 0);
}

TEST_F(SsdpLogic, PauseHoldsAnnouncementsBack)
{
    SsdpPrepareForTest(SSDP_ANNOUNCE, kUuid);
    g_now = 1000000;
    TimeSetNowHook(FixedNow);
    SsdpPassState pass;
    pass.previous = g_now;
    // Moves the hooked clock to t, runs one pass and returns how many datagrams it sent.
    auto passAt = [&](TimeValue t) {
        g_now = t;
        SsdpPass(SSDP_ANNOUNCE, &pass, t);
        return TakeSent().size();
    };
    EXPECT_EQ(passAt(1000001), 1u);  // first pass: at once (one loopback interface)
    EXPECT_EQ(passAt(1000002), 0u);
    // After a pause of more than 3 s: 60 passes without, though 1800 s have gone by.
    for (TimeValue t = 1005000; t < 1005060; t++)
        ASSERT_EQ(passAt(t), 0u) << t;
    EXPECT_EQ(passAt(1005060), 1u);
    // Without a pause: again when 1800 s have passed since the last one.
    pass.previous = 1006860;
    EXPECT_EQ(passAt(1006861), 1u);
}

TEST_F(SsdpLogic, DisabledStartsNothing)
{
    // With disable=yes, SsdpStart and SsdpSetState both return 0 and nothing is sent or logged;
    // before marks the log's length so only text written afterwards is searched.
    ProfileWriteString("ssdp", "disable", "yes");
    size_t before = testenv::LogText().size();
    EXPECT_EQ(SsdpStart(SSDP_ANNOUNCE, nullptr), 0);
    EXPECT_FALSE(SsdpIsRunning());
    EXPECT_EQ(SsdpSetState(1), 0);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(testenv::LogText().find("SSDP service started", before), std::string::npos);
    // Re-enables SSDP and resets the state for the tests that follow.
    ProfileWriteString("ssdp", "disable", "no");
    SsdpSetState(0);
}

// ---- real sockets in a network namespace made for the test ----

int JoinedReceiver()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1900);
    if (bind(s, (sockaddr*)&sa, sizeof sa) != 0)
        return -1;
    ip_mreq mr{};
    inet_pton(AF_INET, "239.255.255.250", &mr.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &mr.imr_interface);
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
        return -1;
    return s;
}

// The next datagram on the receiver that contains want ("" when none in 10 s).
std::string NextWith(int s, const std::string& want)
{
    // Polls in 200 ms steps for up to 10 s and discards datagrams without want, so earlier
    // announcements are skipped; recv reads at most 9000 bytes.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[9000];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            continue;
        std::string d(buf, (size_t)n);
        if (d.find(want) != std::string::npos)
            return d;
    }
    return "";
}

// Found ORs every change bit it is given into g_changes, which the test reads while the module is
// still running; the atomic keeps those reads and updates whole.
std::atomic<int> g_changes{0};
void Found(int changes) { g_changes |= changes; }

TEST(SsdpNetns, AnnouncesAnswersAndFindsItself)
{
    // Without ORVA_SSDP_NETNS, the binary reruns itself under unshare -rn with the variable set
    // and only this test selected. The outer run passes or fails on that run's exit status, capped
    // at 120 s by timeout.
    if (!getenv("ORVA_SSDP_NETNS")) {
        // Runs this same test again inside a network namespace of its own, where
        // multicast on loopback reaches no other host.
        if (testenv::ShellStatus("unshare -rn true 2>/dev/null") != 0)
            GTEST_SKIP() << "network namespaces are not available here (unshare -rn failed)";
        if (testenv::ShellStatus("command -v gssdp-discover >/dev/null") != 0)
            GTEST_SKIP() << "gssdp-discover (Debian package gupnp-tools) is not installed";
        char self[PATH_MAX];
        // readlink writes no terminating NUL; sizeof self - 1 leaves room for the one set at n.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        int rc = -1;
        std::string out = testenv::Shell(std::string("ORVA_SSDP_NETNS=1 timeout 120 unshare -rn ") + self +
                                             " --gtest_filter=SsdpNetns.AnnouncesAnswersAndFindsItself 2>&1",
                                         &rc);
        EXPECT_EQ(rc, 0) << out;
        return;
    }
    // Loopback in the new namespace starts down and must also allow multicast before the receiver
    // can join.
    ASSERT_EQ(testenv::ShellStatus("ip link set lo up && ip link set lo multicast on"), 0);
    int rx = JoinedReceiver();
    ASSERT_GE(rx, 0);
    ProfileWriteString("ssdp", "disable", "no");
    // With the profile uuid emptied, SsdpStart makes one and stores it, which the 36-character
    // check and SsdpUuid then confirm.
    ProfileWriteString("ssdp", "uuid", "");
    std::string docroot = testenv::MakeTempDir("ssdpdoc-");
    ProfileWriteString("ssdp", "docroot", docroot.c_str());

    ASSERT_EQ(SsdpStart(SSDP_ANNOUNCE, nullptr), 1);
    char uuid[64];
    ProfileGetString("ssdp", "uuid", uuid, sizeof uuid);
    ASSERT_EQ(strlen(uuid), 36u);
    EXPECT_STREQ(SsdpUuid(), uuid);
    std::string usn = std::string("uuid:") + uuid + "::upnp:rootdevice";
    // The description responder listens on a port the system chose.
    ASSERT_NE(SsdpHttpPort(), 0);
    std::string location = "http://127.0.0.1:" + std::to_string(SsdpHttpPort()) + "/orvabox.xml";

    // The first alive announcement must carry the USN, the loopback LOCATION with the chosen port,
    // and state 0.
    std::string first = NextWith(rx, "NTS: ssdp:alive");
    EXPECT_NE(first.find("USN: " + usn + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("LOCATION: " + location + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("X-MW-STATE: 0\r\n"), std::string::npos);

    // A real control point searches and finds us through our answer, and the
    // LOCATION it was told answers with a well-formed description of us.
    std::string seen = testenv::Shell("timeout 30 gssdp-discover -i lo -t upnp:rootdevice -n 3 2>&1");
    EXPECT_NE(seen.find("USN:      " + usn), std::string::npos) << seen;
    size_t at = seen.find("Location: ");
    ASSERT_NE(at, std::string::npos) << seen;
    // "Location: " has 10 characters; the URL runs from there to the end of the line.
    std::string told = seen.substr(at + 10, seen.find_first_of("\r\n", at) - at - 10);
    EXPECT_EQ(told, location);
    int rc = -1;
    // The first fetch is piped through xmllint, which checks that the document is well formed;
    // after that check succeeds, a second fetch prints the body searched for the UDN.
    std::string description =
        testenv::Shell("curl -sSf --max-time 20 '" + told + "' | xmllint --noout - 2>&1 && curl -sSf --max-time 20 '" +
                           told + "'",
                       &rc);
    EXPECT_EQ(rc, 0) << description;
    EXPECT_NE(description.find(std::string("<UDN>uuid:") + uuid + "</UDN>"), std::string::npos) << description;

    // While running, SsdpSetState(1) returns 1 and an announcement with state 1 follows; SsdpStop
    // sends byebye and sets the port back to 0.
    EXPECT_EQ(SsdpSetState(1), 1);
    EXPECT_NE(NextWith(rx, "X-MW-STATE: 1\r\n"), "");
    EXPECT_EQ(SsdpStop(), 1);
    EXPECT_NE(NextWith(rx, "NTS: ssdp:byebye"), "");
    EXPECT_FALSE(SsdpIsRunning());
    EXPECT_EQ(SsdpHttpPort(), 0);
    std::string log = testenv::LogText();
    EXPECT_NE(log.find("SSDP service started"), std::string::npos);
    EXPECT_NE(log.find("SSDP sending byebye"), std::string::npos);
    EXPECT_NE(log.find("SSDP service stopped"), std::string::npos);

    // Again, now searching as well: the same uuid, and it finds itself as a peer.
    ASSERT_EQ(SsdpStart(SSDP_ANNOUNCE | SSDP_SEARCH, Found), 1);
    EXPECT_STREQ(SsdpUuid(), uuid);
    for (int i = 0; i < 100 && SsdpPeers(nullptr, 0, 0) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    NetAddress peer{};
    ASSERT_EQ(SsdpPeers(&peer, 1, 0), 1);
    EXPECT_EQ(Text(peer), "127.0.0.1");
    for (int i = 0; i < 50 && !(g_changes.load() & SSDP_PEER_ADDED); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(g_changes.load() & SSDP_PEER_ADDED);
    SsdpStop();

    // A uuid in the profile that is no UUID text never reaches a header line.
    ProfileWriteString("ssdp", "uuid", "<b>x</b> y");
    ASSERT_EQ(SsdpStart(SSDP_ANNOUNCE, nullptr), 1);
    std::string fresh = SsdpUuid();
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef-"), std::string::npos) << fresh;
    ProfileGetString("ssdp", "uuid", uuid, sizeof uuid);
    EXPECT_EQ(fresh, uuid);
    EXPECT_NE(NextWith(rx, "USN: uuid:" + fresh + "::"), "");
    SsdpStop();
    close(rx);
    testenv::RemoveTree(docroot);
}

}  // namespace
