/*
 * Tests the socket layer over loopback: line and byte reads with time limits, the buffered
 * NetReader, sending text and files, UDP, the IPv4-only helpers, bind retries, the text form and
 * locality of addresses, and error names. Most TCP tests take the family as a parameter and run
 * once for IPv4 and once for IPv6. Each builds a Pair, which listens on a port the system chooses,
 * connects a client, accepts the server end and closes all three sockets when it goes out of
 * scope. Bytes are written on the server end and read on the client end, so each test decides
 * exactly which bytes arrive and when.
 */
#include "testenv.h"
#include "net/netsocket.h"
#include "net/nettext.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since start on a steady clock, truncated.
int ElapsedMs(Clock::time_point start)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

NetAddress Loopback(uint32_t family)
{
    NetAddress a{};
    EXPECT_TRUE(NetParseAddress(&a, family == NET_FAMILY_IPV4 ? "127.0.0.1" : "::1"));
    return a;
}

// A connected pair over loopback: client from TcpConnect, server end from accept.
struct Pair {
    int listener = -1, client = -1, server = -1;
    // Listening on port 0 lets the system pick the port. The poll waits up to kPatienceMs for the
    // connection before accept4 takes it as non-blocking. A failure is recorded by EXPECT, and
    // construction goes on with -1 in that field.
    explicit Pair(uint32_t family)
    {
        listener = TcpListen(family, 0);
        EXPECT_GE(listener, 0);
        uint16_t port = 0;
        EXPECT_TRUE(NetLocalAddress(listener, nullptr, &port));
        NetAddress a = Loopback(family);
        client = TcpConnect(&a, port);
        EXPECT_GE(client, 0);
        struct pollfd p{listener, POLLIN, 0};
        poll(&p, 1, testenv::kPatienceMs);
        server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        EXPECT_GE(server, 0);
    }
    // Only descriptors of 0 or more are closed, so a test that closes one end itself sets the
    // field to -1.
    ~Pair()
    {
        for (int s : {listener, client, server})
            if (s >= 0) close(s);
    }
    // An ASSERT inside this void helper ends only the helper, not the test.
    void Send(const std::string& text) { ASSERT_EQ(NetSend(server, nullptr, text.data(), (int)text.size()), (int)text.size()); }
};

class TcpFamily : public ::testing::TestWithParam<uint32_t> {};

// Only CR LF ends a line: a lone LF or a lone CR stays in the text. The result counts the text
// without its CR LF, so 'lone\nLF\rCR' gives 10.
TEST_P(TcpFamily, LinesAreCutAtCrLfOnlyAndLeaveTheRestUnread)
{
    Pair p(GetParam());
    char buf[64];
    p.Send("hello\r\nlone\nLF\rCR\r\nABCDEFtail\r\n");
    EXPECT_EQ(NetRecvLine(p.client, nullptr, buf, sizeof buf, testenv::kPatienceMs), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(NetRecvLine(p.client, nullptr, buf, sizeof buf, testenv::kPatienceMs), 10);
    EXPECT_STREQ(buf, "lone\nLF\rCR");
    // A counted body takes exactly its bytes; the next line is still there.
    EXPECT_EQ(NetRecvBytes(p.client, nullptr, buf, 6, testenv::kPatienceMs), 6);
    EXPECT_EQ(std::string(buf, 6), "ABCDEF");
    EXPECT_EQ(NetRecvLine(p.client, nullptr, buf, sizeof buf, testenv::kPatienceMs), 4);
    EXPECT_STREQ(buf, "tail");
    // A count of zero returns 0 without reading.
    EXPECT_EQ(NetRecvBytes(p.client, nullptr, buf, 0, testenv::kPatienceMs), 0);
}

TEST_P(TcpFamily, CrAndLfInSeparateSegmentsEndOneLine)
{
    Pair p(GetParam());
    char buf[64];
    p.Send("abc\r");
    int got = 0;
    std::thread reader([&] { got = NetRecvLine(p.client, nullptr, buf, sizeof buf, testenv::kPatienceMs); });
    // The reader has taken the first segment once nothing waits on its socket.
    for (int n = 1; n > 0;)
        ASSERT_EQ(ioctl(p.client, FIONREAD, &n), 0);
    // Sent only after the reader has consumed 'abc\r', so the CR and the LF arrive in different
    // receives.
    p.Send("\nrest\r\n");
    reader.join();
    EXPECT_EQ(got, 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(NetRecvLine(p.client, nullptr, buf, sizeof buf, testenv::kPatienceMs), 4);
    EXPECT_STREQ(buf, "rest");
}

TEST_P(TcpFamily, LineLengthLimitOfTheBuffer)
{
    Pair p(GetParam());
    std::vector<char> buf(4096);
    std::thread writer([&] {
        p.Send(std::string(4092, 'x') + "\r\n");
        p.Send(std::string(4093, 'y') + "\r\n");
    });
    // With 4096 bytes a line and its CR LF must fit in size - 2 = 4094, so 4092 characters fit.
    // The 4093 'y' characters give NET_TOOLONG.
    EXPECT_EQ(NetRecvLine(p.client, nullptr, buf.data(), 4096, testenv::kPatienceMs), 4092);
    EXPECT_EQ(strlen(buf.data()), 4092u);
    EXPECT_EQ(NetRecvLine(p.client, nullptr, buf.data(), 4096, testenv::kPatienceMs), NET_TOOLONG);
    writer.join();
}

TEST_P(TcpFamily, TinyBuffersNeverWritePastTheirEnd)
{
    // The buffer is followed by guard bytes that must stay untouched.
    struct Case { int size; const char* send; int result; const char* line; } cases[] = {
        {1, "x", NET_TOOLONG, ""},
        {1, "\r\n", NET_TOOLONG, ""},
        {2, "x", NET_TOOLONG, "x"},
        {3, "\r\n", NET_TOOLONG, "\r\n"},  // a line must fit with its CR LF into size - 2
        {4, "\r\n", 0, ""},
        {3, "ab", NET_TOOLONG, "ab"},
    };
    // Each case gets a fresh Pair, so bytes left unread by one case never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.send);
        Pair p(GetParam());
        char buf[16];
        // Filling buf with 'G' shows any byte written at or beyond c.size.
        memset(buf, 'G', sizeof buf);
        p.Send(c.send);
        EXPECT_EQ(NetRecvLine(p.client, nullptr, buf, c.size, testenv::kPatienceMs), c.result);
        // A full buffer gives NET_TOOLONG without waiting for the end of the line, and it keeps
        // what was read, terminated. With a size of 1 only the terminator remains.
        EXPECT_STREQ(buf, c.line);
        for (size_t i = (size_t)c.size; i < sizeof buf; i++)
            ASSERT_EQ('G', buf[i]) << "byte " << i << " written";
    }
}

// Bytes waiting in a socket's receive queue.
int Queued(int fd)
{
    // -1 is left in n if ioctl fails, and the EXPECT reports it.
    int n = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
    return n;
}

TEST_P(TcpFamily, ReaderTakesLinesAndBytesFromOneReceive)
{
    Pair p(GetParam());
    const std::string text = "hello\r\nlone\nLF\rCR\r\nABCDEFtail\r\nBODY";
    p.Send(text);
    // Waits until the whole text is queued, so that the first line read can take all of it in one
    // receive.
    ASSERT_TRUE(testenv::Eventually([&] { return Queued(p.client) == (int)text.size(); }));
    char store[64], line[64], body[16];
    // store is the reader's own buffer, and pos and len mark its unread part; the reader starts
    // empty.
    NetReader in{p.client, nullptr, store, (int)sizeof store, 0, 0};
    EXPECT_EQ(NetReaderLine(&in, line, sizeof line, testenv::kPatienceMs), 5);
    EXPECT_STREQ(line, "hello");
    EXPECT_EQ(Queued(p.client), 0);  // one receive took all
    EXPECT_EQ(NetReaderLine(&in, line, sizeof line, testenv::kPatienceMs), 10);
    EXPECT_STREQ(line, "lone\nLF\rCR");
    EXPECT_EQ(NetReaderBytes(&in, body, 6, testenv::kPatienceMs), 6);
    EXPECT_EQ(std::string(body, 6), "ABCDEF");
    EXPECT_EQ(NetReaderLine(&in, line, sizeof line, testenv::kPatienceMs), 4);
    EXPECT_STREQ(line, "tail");
    // What follows stays with the caller; a body longer than that comes from the socket
    // without taking the bytes behind it.
    EXPECT_EQ(std::string(store + in.pos, (size_t)(in.len - in.pos)), "BODY");
    // A 9-byte body takes the 4 buffered bytes and 5 from the socket. Of the 12 bytes sent, the 7
    // of '|next\r\n' stay queued.
    p.Send("-MORE|next\r\n");
    EXPECT_EQ(NetReaderBytes(&in, body, 9, testenv::kPatienceMs), 9);
    EXPECT_EQ(std::string(body, 9), "BODY-MORE");
    EXPECT_EQ(in.pos, in.len);
    EXPECT_EQ(Queued(p.client), 7);

    EXPECT_EQ(NetReaderLine(&in, line, sizeof line, testenv::kPatienceMs), 5);
    EXPECT_STREQ(line, "|next");

    // An unfinished line is gone at the time limit, as with NetRecvLine; the next one
    // is read whole.
    p.Send("abc");
    // 'abc' without CR LF times out after 100 ms and is dropped: pos equals len, and the next read
    // returns only 'def'.
    EXPECT_EQ(NetReaderLine(&in, line, sizeof line, 100), NET_TIMEOUT);
    EXPECT_EQ(in.pos, in.len);
    p.Send("def\r\n");
    EXPECT_EQ(NetReaderLine(&in, line, sizeof line, testenv::kPatienceMs), 3);
    EXPECT_STREQ(line, "def");

    // A line the reader's own buffer cannot hold is too long as well.
    NetReader small{p.client, nullptr, store, 8, 0, 0};
    // The 12-byte line cannot fit in the 8-byte store. The rest of the refused line then comes
    // from the socket through in, which was emptied first, as a line of two characters.
    p.Send("0123456789\r\n");
    EXPECT_EQ(NetReaderLine(&small, line, sizeof line, testenv::kPatienceMs), NET_TOOLONG);
    in.pos = in.len = 0;
    EXPECT_EQ(NetReaderLine(&in, line, sizeof line, testenv::kPatienceMs), 2);

    // A null reader gives NET_ERROR at once.
    EXPECT_EQ(NetReaderLine(nullptr, line, sizeof line, 10), NET_ERROR);
    // A partial line followed by the peer's close gives NET_CLOSED, not the fragment.
    p.Send("x");
    close(p.server);
    p.server = -1;
    EXPECT_EQ(NetReaderLine(&in, line, sizeof line, testenv::kPatienceMs), NET_CLOSED);
}

// The reader cuts and refuses lines exactly where NetRecvLine does, and after a line
// too long both go on from the same byte.
TEST_P(TcpFamily, ReaderKeepsTheLineRulesOfNetRecvLine)
{
    struct Case {
        int size;
        std::string send;
        bool more;  // a second line follows
    } cases[] = {
        {1, "x", false},
        {2, "x", false},
        {3, "\r\n", false},
        {4, "\r\n", false},
        {3, "ab", false},
        {260, std::string(256, 'h') + "\r\nnext\r\n", true},
        {260, std::string(257, 'h') + "\r\nnext\r\n", true},
        {260, std::string(300, 'h') + "\r\nnext\r\n", true},
        {16, "\n\r\nnext\r\n", true},
        {16, "a\r\r\n\r\n", true},
        {16, std::string("nul\0in\r\nnext\r\n", 14), true},
    };
    // Two pairs receive the same bytes: one end is read with NetRecvLine and the other with
    // NetReader. Results, text and untouched guard bytes must match in every round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.send.substr(0, 20));
        Pair a(GetParam()), b(GetParam());
        a.Send(c.send);
        b.Send(c.send);
        char store[4096];
        NetReader in{b.client, nullptr, store, (int)sizeof store, 0, 0};
        // When more is set, the second round checks that both go on from the same byte after the
        // first line, NET_TOOLONG included. 256 characters fit a size of 260; 257 or more do not.
        for (int round = 0; round < (c.more ? 2 : 1); ++round) {
            std::vector<char> want(300, 'G'), got(300, 'G');
            int rw = NetRecvLine(a.client, nullptr, want.data(), c.size, testenv::kPatienceMs);
            int rg = NetReaderLine(&in, got.data(), c.size, testenv::kPatienceMs);
            ASSERT_EQ(rg, rw) << "round " << round;
            // On an error the comparison covers size - 1 bytes, the most a terminated partial line
            // can hold.
            size_t n = (size_t)(rw >= 0 ? rw : c.size - 1);
            EXPECT_EQ(std::string(got.data(), n), std::string(want.data(), n)) << "round " << round;
            EXPECT_EQ(got[n], 0);
            for (size_t i = (size_t)c.size; i < got.size(); i++)
                ASSERT_EQ('G', got[i]) << "byte " << i << " written";
        }
    }
}

// Every byte of a request in a receive of its own, CR and LF of each line apart.
TEST_P(TcpFamily, ReaderTakesARequestArrivingByteByByte)
{
    Pair p(GetParam());
    const std::string text = "SEND x MWTP/1.0\r\nto: 1\r\nContent-Length: 4\r\n\r\nBODY";
    std::vector<std::string> lines;
    std::string body;
    // Reads lines until a result that is not positive; the empty line after the headers gives 0.
    // It then reads the 4-byte body.
    std::thread reader([&] {
        char store[64], line[64];
        NetReader in{p.client, nullptr, store, (int)sizeof store, 0, 0};
        int r;
        while ((r = NetReaderLine(&in, line, sizeof line, testenv::kPatienceMs)) > 0)
            lines.push_back(line);
        lines.push_back(std::to_string(r));
        char b[4];
        if (NetReaderBytes(&in, b, 4, testenv::kPatienceMs) == 4)
            body.assign(b, 4);
    });
    // Each character is sent alone, and the next is sent only after the reader has drained it, so
    // every receive holds one byte.
    for (char ch : text) {
        p.Send(std::string(1, ch));
        // The reader has taken the byte once nothing waits on its socket.
        ASSERT_TRUE(testenv::Eventually([&] { return Queued(p.client) == 0; }));
    }
    reader.join();
    // The '0' is the result of the empty line that ends the headers.
    EXPECT_EQ(lines, (std::vector<std::string>{"SEND x MWTP/1.0", "to: 1", "Content-Length: 4", "0"}));
    EXPECT_EQ(body, "BODY");
}

TEST_P(TcpFamily, AllocatedLineHasNoLimit)
{
    Pair p(GetParam());
    std::thread writer([&] { p.Send(std::string(5000, 'z') + "\r\nnext\r\n"); });
    char* text = nullptr;
    // 5000 characters are more than any fixed buffer above holds. The caller frees the returned
    // text.
    EXPECT_EQ(NetRecvLineAlloc(p.client, nullptr, &text, testenv::kPatienceMs), 5000);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string(5000, 'z'));
    free(text);
    writer.join();
    text = nullptr;
    EXPECT_EQ(NetRecvLineAlloc(p.client, nullptr, &text, testenv::kPatienceMs), 4);
    free(text);
    text = nullptr;
    // On a timeout text stays null.
    EXPECT_EQ(NetRecvLineAlloc(p.client, nullptr, &text, 100), NET_TIMEOUT);
    EXPECT_EQ(text, nullptr);
}

TEST_P(TcpFamily, TimeLimitCoversTheWholeLine)
{
    // Upper bounds leave room for a loaded machine; the faults they catch take far
    // longer (a limit not kept at all, or one counting only the silence).
    Pair p(GetParam());
    char buf[4096];
    auto start = Clock::now();
    // Silence for 200 ms gives NET_TIMEOUT after at least 190 ms.
    EXPECT_EQ(NetRecvLine(p.client, nullptr, buf, sizeof buf, 200), NET_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 190);
    EXPECT_LT(ElapsedMs(start), 5000);

    // A peer trickling one byte every 50 ms for 15 s still runs out of the 250 ms.
    std::atomic<bool> stop{false};
    // Up to 300 sends 50 ms apart, about 15 s, ended early by the flag once the reads below are
    // done.
    std::thread trickle([&] {
        for (int i = 0; i < 300 && !stop; i++) {
            NetSend(p.server, nullptr, "a", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    start = Clock::now();
    // Bytes keep arriving, so a limit that counted only silence would never run out. This one ends
    // after 250 ms.
    EXPECT_EQ(NetRecvLine(p.client, nullptr, buf, sizeof buf, 250), NET_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 240);
    EXPECT_LT(ElapsedMs(start), 5000);
    // A counted read of 4096 bytes also times out while the trickle goes on.
    EXPECT_EQ(NetRecvBytes(p.client, nullptr, buf, sizeof buf, 150), NET_TIMEOUT);
    stop = true;
    trickle.join();
}

TEST_P(TcpFamily, NoTimeLimitWaitsForTheLine)
{
    Pair p(GetParam());
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.Send("late\r\n");
    });
    char buf[16];
    // A limit of 0 waits without end; the line arrives after 300 ms.
    EXPECT_EQ(NetRecvLine(p.client, nullptr, buf, sizeof buf, 0), 4);
    late.join();
}

TEST_P(TcpFamily, PeerCloseAndReset)
{
    char buf[64];
    {
        Pair p(GetParam());
        p.Send("half a li");
        close(p.server);
        p.server = -1;
        // A partial line followed by an orderly close gives NET_CLOSED, and a later receive
        // returns 0.
        EXPECT_EQ(NetRecvLine(p.client, nullptr, buf, sizeof buf, testenv::kPatienceMs), NET_CLOSED);
        EXPECT_EQ(NetRecvSome(p.client, nullptr, buf, sizeof buf), 0);
    }
    {
        Pair p(GetParam());
        struct linger lg{1, 0};
        setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(p.server);  // a zero linger time sends a reset
        p.server = -1;
        // A reset gives NET_ERROR rather than NET_CLOSED.
        EXPECT_EQ(NetRecvLine(p.client, nullptr, buf, sizeof buf, testenv::kPatienceMs), NET_ERROR);
    }
    {
        Pair p(GetParam());
        EXPECT_EQ(NetRecvSome(p.client, nullptr, buf, sizeof buf), -1);  // would block
        // An invalid descriptor gives NET_ERROR for both receiving and sending.
        EXPECT_EQ(NetRecvBytes(-1, nullptr, buf, 4, 10), NET_ERROR);
        EXPECT_EQ(NetSend(-1, nullptr, "x", 1), NET_ERROR);
    }
}

TEST_P(TcpFamily, AddressesOfBothEnds)
{
    Pair p(GetParam());
    NetAddress local, peer;
    uint16_t lport = 0, pport = 0;
    ASSERT_TRUE(NetLocalAddress(p.client, &local, &lport));
    ASSERT_TRUE(NetPeerAddress(p.server, &peer, &pport));
    EXPECT_EQ(local.family, GetParam());
    // The client's local address equals the server's view of its peer, compared as the whole
    // NetAddress.
    EXPECT_EQ(0, memcmp(&local, &peer, sizeof local));
    EXPECT_EQ(lport, pport);
    EXPECT_TRUE(NetIsConnected(p.client));
    EXPECT_TRUE(IsLocalAddress(&peer));
    // With nothing queued, a limit of 0 returns 0 at once; once a byte is sent, readiness is
    // reported as 1.
    EXPECT_EQ(NetWaitReadable(p.client, 0), 0);
    p.Send("x");
    EXPECT_EQ(NetWaitReadable(p.client, 1), 1);
    EXPECT_EQ(NetWaitWritable(p.client, 1), 1);
    // An unconnected socket has no peer: 0 is returned and the family is set to NONE.
    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    NetAddress none;
    EXPECT_EQ(NetPeerAddress(unconnected, &none, nullptr), 0);
    EXPECT_EQ(none.family, (uint32_t)NET_FAMILY_NONE);
    close(unconnected);
}

TEST_P(TcpFamily, SendTextAndFiles)
{
    Pair p(GetParam());
    std::string path = testenv::ProgramFolder() + "range.bin";
    std::string data;
    // The pattern i * 7, cut to a char, makes neighbouring bytes differ, so a shifted range would
    // not compare equal.
    for (int i = 0; i < 5000; i++) data += (char)(i * 7);
    testenv::WriteFile(path, data);

    std::string big(3000, 'L');
    // NetSendText appends CR LF, so 3000 characters send 3002 bytes.
    EXPECT_EQ(NetSendText(p.server, nullptr, big.c_str()), 3002);
    char* line = nullptr;
    EXPECT_EQ(NetRecvLineAlloc(p.client, nullptr, &line, testenv::kPatienceMs), 3000);
    free(line);

    std::vector<char> buf(5000);
    EXPECT_EQ(NetSendFile(p.server, nullptr, path.c_str()), 5000);
    ASSERT_EQ(NetRecvBytes(p.client, nullptr, buf.data(), 5000, testenv::kPatienceMs), 5000);
    EXPECT_EQ(std::string(buf.data(), 5000), data);

    // Range ends are inclusive: 0 to 4999 is all 5000 bytes, and 2040 to 4100 is 2061.
    EXPECT_EQ(NetSendFileRange(p.server, nullptr, path.c_str(), 0, 4999), 5000);
    ASSERT_EQ(NetRecvBytes(p.client, nullptr, buf.data(), 5000, testenv::kPatienceMs), 5000);
    EXPECT_EQ(std::string(buf.data(), 5000), data);

    EXPECT_EQ(NetSendFileRange(p.server, nullptr, path.c_str(), 2040, 4100), 2061);
    ASSERT_EQ(NetRecvBytes(p.client, nullptr, buf.data(), 2061, testenv::kPatienceMs), 2061);
    EXPECT_EQ(std::string(buf.data(), 2061), data.substr(2040, 2061));

    // An end before the start sends nothing, and a missing file returns 0.
    EXPECT_EQ(NetSendFileRange(p.server, nullptr, path.c_str(), 10, 9), 0);
    EXPECT_EQ(NetSendFile(p.server, nullptr, (testenv::ProgramFolder() + "missing").c_str()), 0);
}

TEST_P(TcpFamily, UdpDatagrams)
{
    uint32_t family = GetParam();
    int a = UdpOpen(family, 0), b = UdpOpen(family, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    uint16_t pb = 0, pa = 0;
    NetLocalAddress(b, nullptr, &pb);
    NetLocalAddress(a, nullptr, &pa);
    NetAddress lo = Loopback(family);
    char buf[64];
    NetAddress from;
    uint16_t fromPort = 0;
    // With no datagram waiting, UdpRecv returns 0.
    EXPECT_EQ(UdpRecv(b, buf, sizeof buf, &from, &fromPort), 0);
    EXPECT_EQ(UDPWrite(a, &lo, pb, "ping", 4), 4);
    // The UdpRecvTimeout limit is in seconds: an empty wait with a limit of 1 takes at least 990
    // ms.
    EXPECT_EQ(UdpRecvTimeout(b, buf, sizeof buf, 2, &from, &fromPort), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // The sender is reported as loopback, at a's port.
    EXPECT_EQ(fromPort, pa);
    EXPECT_EQ(0, memcmp(&from, &lo, sizeof lo));
    auto start = Clock::now();
    EXPECT_EQ(UdpRecvTimeout(b, buf, sizeof buf, 1, &from, &fromPort), 0);
    EXPECT_GE(ElapsedMs(start), 990);
    // A null buffer gives -1, unlike the 0 of an empty queue.
    EXPECT_EQ(UdpRecv(b, nullptr, 0, nullptr, nullptr), -1);

    // UdpOpenOn binds to the given address rather than to the family's any-address.
    int on = UdpOpenOn(&lo, 0);
    EXPECT_GE(on, 0);
    close(on);
    close(a);
    close(b);
}

// Runs every TcpFamily test for both families and names each run IPv4 or IPv6 in the output.
INSTANTIATE_TEST_SUITE_P(Both, TcpFamily, ::testing::Values(NET_FAMILY_IPV4, NET_FAMILY_IPV6),
                         [](const auto& info) { return info.param == NET_FAMILY_IPV4 ? "IPv4" : "IPv6"; });

TEST(Ip4Functions, ConnectSendAndNames)
{
    int l = Ip4TcpListen(0);
    ASSERT_GE(l, 0);
    uint16_t port = 0;
    // any starts at 1, so the check proves Ip4LocalAddress wrote 0, the any-address the listener
    // is bound to.
    uint32_t any = 1;
    ASSERT_TRUE(Ip4LocalAddress(l, &any, &port));
    EXPECT_EQ(any, 0u);
    int c = Ip4TcpConnectHost("127.0.0.1", port);
    ASSERT_GE(c, 0);
    uint32_t peer = 0;
    uint16_t peerPort = 0;
    EXPECT_TRUE(Ip4PeerAddress(c, &peer, &peerPort));
    EXPECT_EQ(peer, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(peerPort, port);
    // An address of 0 or a port of 0 gives -1.
    EXPECT_EQ(Ip4TcpConnect(0, port), -1);
    EXPECT_EQ(Ip4TcpConnect(htonl(INADDR_LOOPBACK), 0), -1);
    EXPECT_EQ(Ip4Resolve("127.0.0.1"), htonl(INADDR_LOOPBACK));
    // An empty name resolves to 0.
    EXPECT_EQ(Ip4Resolve(""), 0u);
    char name[256];
    // 127.0.0.1 is named "localhost", which counts as no name.
    if (Ip4ReverseName(name, sizeof name, htonl(INADDR_LOOPBACK))) {
        EXPECT_STRCASENE(name, "localhost");
    } else {
        EXPECT_STREQ(name, "");
    }
    close(c);
    close(l);

    // u is bound to loopback and v to any address, both on ports the system chooses.
    int u = Ip4UdpOpen(htonl(INADDR_LOOPBACK), 0), v = Ip4UdpOpen(0, 0);
    ASSERT_GE(u, 0);
    ASSERT_GE(v, 0);
    uint16_t up = 0;
    Ip4LocalAddress(u, nullptr, &up);
    char buf[16];
    // With no datagram waiting, the receive returns 0.
    EXPECT_EQ(Ip4UdpRecv(u, buf, sizeof buf, nullptr, nullptr), 0);
    EXPECT_EQ(Ip4UdpSend(v, htonl(INADDR_LOOPBACK), up, "abc", 3), 3);
    uint32_t from = 0;
    // The limit is 2 seconds, and the sender is reported as loopback in network order.
    EXPECT_EQ(Ip4UdpRecvTimeout(u, buf, sizeof buf, 2, &from, nullptr), 3);
    EXPECT_EQ(from, htonl(INADDR_LOOPBACK));
    close(u);
    close(v);
}

TEST(Bind, PortInUseRetriesThenFailsWithTheFamilyNamed)
{
    // With a limit of 400, the failing bind below must take at least 350 ms.
    NetSetBindRetryLimit(400);
    int holder = TcpListen(NET_FAMILY_IPV4, 0);
    ASSERT_GE(holder, 0);
    uint16_t port = 0;
    NetLocalAddress(holder, nullptr, &port);
    auto start = Clock::now();
    // holder keeps the IPv4 port, so this bind retries and then fails with EADDRINUSE.
    EXPECT_EQ(TcpListen(NET_FAMILY_IPV4, port), -1);
    EXPECT_EQ(NetLastError(), EADDRINUSE);
    EXPECT_GE(ElapsedMs(start), 350);
    std::string log = testenv::LogText();
    std::string warn = "network warning: port " + std::to_string(port) + " already in use, retrying ...";
    size_t at = log.find(warn);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find(warn, at + 1), std::string::npos);  // logged once per bind
    // The final error line names the port, the family and the error's symbolic name.
    EXPECT_NE(log.find("network error: unable to bind to port " + std::to_string(port) +
                       " (IPv4): WSAEADDRINUSE"),
              std::string::npos);

    // IPv6 has a listener of its own on the same port.
    int v6 = TcpListen(NET_FAMILY_IPV6, port);
    EXPECT_GE(v6, 0);
    close(v6);

    // A port freed during the retries is taken: freed once this bind has logged
    // its retry, so the close falls among the retries however slow the machine.
    NetSetBindRetryLimit(30000);
    std::thread release([&] {
        testenv::Eventually([&] { return testenv::CountOf(testenv::LogText(), warn) == 2; }, testenv::kPatienceMs);
        close(holder);
    });
    int again = TcpListen(NET_FAMILY_IPV4, port);
    release.join();
    EXPECT_GE(again, 0);
    close(again);
    // A family value other than IPv4 or IPv6 gives -1.
    EXPECT_EQ(TcpListen(7, 0), -1);
}

TEST(Addresses, TextForms)
{
    // IPv6 text is bracketed. A single zero group is shortened as well; of two equal runs of zeros
    // the first is shortened. IPv4-mapped and IPv4-compatible forms keep the dotted tail, and a
    // scope follows '%'.
    struct {
        const char* in;
        uint32_t scope;
        const char* out;
    } cases[] = {
        {"192.0.2.1", 0, "192.0.2.1"},
        {"::1", 0, "[::1]"},
        {"::", 0, "[::]"},
        {"::ffff:192.0.2.1", 0, "[::ffff:192.0.2.1]"},
        {"::192.0.2.1", 0, "[::192.0.2.1]"},
        {"2001:db8:0:1:1:1:1:1", 0, "[2001:db8::1:1:1:1:1]"},
        {"2001:db8:0:0:1:0:0:1", 0, "[2001:db8::1:0:0:1]"},
        {"2001:db8:aa:0:0:1:0:0", 0, "[2001:db8:aa::1:0:0]"},
        {"2001:db8:0:0:0:0:0:0", 0, "[2001:db8::]"},
        {"fe80::1", 4, "[fe80::1%4]"},
    };
    for (const auto& c : cases) {
        NetAddress a;
        ASSERT_TRUE(NetParseAddress(&a, c.in)) << c.in;
        a.scope = c.scope;
        char buf[64];
        EXPECT_STREQ(AddrToText(buf, sizeof buf, &a), c.out) << c.in;
    }
    NetAddress unknown{};
    char buf[64] = "junk";
    // An unknown family writes an empty string over the old contents of buf.
    EXPECT_STREQ(AddrToText(buf, sizeof buf, &unknown), "");
    sockaddr_storage sa;
    socklen_t len = 0;
    NetAddress v4 = Loopback(NET_FAMILY_IPV4), v6 = Loopback(NET_FAMILY_IPV6);
    // The lengths are those of sockaddr_in and sockaddr_in6: 16 and 28.
    EXPECT_TRUE(NetAddressToSockaddr(&sa, &len, &v4, 80));
    EXPECT_EQ(len, 16u);
    EXPECT_TRUE(NetAddressToSockaddr(&sa, &len, &v6, 80));
    EXPECT_EQ(len, 28u);
    EXPECT_FALSE(NetAddressToSockaddr(&sa, &len, &unknown, 80));
    // Family 1 maps to AF_INET, 2 to AF_INET6, and 3 to 0.
    EXPECT_EQ(NetFamilyToAf(1), AF_INET);
    EXPECT_EQ(NetFamilyToAf(2), AF_INET6);
    EXPECT_EQ(NetFamilyToAf(3), 0);
}

TEST(Addresses, LocalMeansLoopbackAndOwnSubnetsOnly)
{
    NetAddress own[2];
    NetParseAddress(&own[0], "192.168.5.10");
    // The IPv4 entry's netmask, a /24, goes in address bytes 4 to 7. The IPv6 entry gets its
    // prefix length of 64 from the prefix array.
    uint32_t mask = htonl(0xffffff00);
    memcpy(own[0].address + 4, &mask, 4);
    NetParseAddress(&own[1], "2001:db8:1::5");
    uint8_t prefix[2] = {0, 64};
    NetSetLocalAddressesForTest(own, prefix, 2);

    // Local means loopback (all of 127/8, ::1 and their mapped forms) or an address inside one of
    // the machine's own subnets. Private, link-local and unique-local addresses outside those
    // subnets are not local.
    struct {
        const char* address;
        int local;
    } cases[] = {
        {"127.0.0.1", 1}, {"127.9.9.9", 1}, {"::1", 1}, {"::ffff:127.0.0.1", 1},
        {"192.168.5.10", 1}, {"192.168.5.200", 1}, {"::ffff:192.168.5.7", 1},
        {"2001:db8:1::99", 1}, {"2001:db8:1:0:ffff::1", 1},
        {"192.168.6.1", 0}, {"10.1.2.3", 0}, {"172.31.255.255", 0}, {"172.32.0.1", 0},
        {"169.254.1.1", 0}, {"8.8.8.8", 0}, {"fd12::1", 0}, {"fc00::1", 0},
        {"2001:db8:2::1", 0}, {"fe80::1", 0}, {"0.0.0.0", 0},
    };
    for (const auto& c : cases) {
        NetAddress a;
        ASSERT_TRUE(NetParseAddress(&a, c.address));
        EXPECT_EQ(IsLocalAddress(&a), c.local) << c.address;
    }
    NetAddress none{};
    // An all-zero address is not local.
    EXPECT_EQ(IsLocalAddress(&none), 0);
    // Only an exact own address counts as a local interface: .11 in the same subnet does not.
    EXPECT_EQ(NetIsLocalInterface(&own[0]), 1);
    NetAddress other;
    NetParseAddress(&other, "192.168.5.11");
    EXPECT_EQ(NetIsLocalInterface(&other), 0);
}

TEST(Addresses, MachineListAndItsLogLine)
{
    NetInit();
    NetAddress list[NET_LOCAL_MAX];
    int n = NetLocalAddresses(list, NET_LOCAL_MAX);
    ASSERT_GE(n, 0);
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(list[i].family == NET_FAMILY_IPV4 || list[i].family == NET_FAMILY_IPV6);
        EXPECT_NE(list[i].address[0], 127);  // loopback is not one of the machine's addresses
        NetAddress self = list[i];
        // Bytes 4 to 15 of an IPv4 entry are cleared, so only the address itself is checked.
        if (self.family == NET_FAMILY_IPV4) memset(self.address + 4, 0, 12);
        EXPECT_TRUE(IsLocalAddress(&self));
    }
    // A null list or a size of 0 returns 0.
    EXPECT_EQ(NetLocalAddresses(nullptr, 5), 0);
    EXPECT_EQ(NetLocalAddresses(list, 0), 0);
    if (n > 0) {
        std::string log = testenv::LogText();
        // The log line is singular or plural by count.
        EXPECT_NE(log.find(n >= 2 ? "host addresses: " : "host address: "), std::string::npos);
    }
}

TEST(Errors, SymbolicNames)
{
    // Errors map to Winsock-style names, and an unknown number is printed with its value.
    EXPECT_STREQ(NetErrorText(0), "No Error");
    EXPECT_STREQ(NetErrorText(EADDRINUSE), "WSAEADDRINUSE");
    EXPECT_STREQ(NetErrorText(EWOULDBLOCK), "WSAEWOULDBLOCK");
    EXPECT_STREQ(NetErrorText(ECONNREFUSED), "WSAECONNREFUSED");
    EXPECT_STREQ(NetErrorText(EAI_NONAME), "WSAHOST_NOT_FOUND");
    EXPECT_STREQ(NetErrorText(9999), "Unknown Error (9999)");
    NetAddress a = Loopback(NET_FAMILY_IPV4);
    // Nothing listens on port 1 of loopback: the error stays for the caller to name.
    EXPECT_EQ(TcpConnect(&a, 1), -1);
    EXPECT_STREQ(NetErrorText(NetLastError()), "WSAECONNREFUSED");
    // Port 0 and a null address each give -1.
    EXPECT_EQ(TcpConnect(&a, 0), -1);
    EXPECT_EQ(TcpConnect(nullptr, 80), -1);
}

TEST(Text, UrlAndHex)
{
    // '+' becomes a space and %XX escapes decode in either case. A bad or cut-off escape stays as
    // written.
    char t[] = "a+b%41%zz%4";
    EXPECT_STREQ(UrlDecode(t), "a bA%zz%4");
    char t2[] = "%e4%C3%a4%";
    EXPECT_STREQ(UrlDecode(t2), "\xe4\xc3\xa4%");
    char hex[9];
    const unsigned char bytes[] = {0x00, 0xab, 0x1f, 0xff};
    // Two lower-case digits per byte plus a terminator: 4 bytes give 8 characters.
    EXPECT_EQ(HexEncode(hex, bytes, 4), 8u);
    EXPECT_STREQ(hex, "00ab1fff");
    unsigned char back[8] = {};
    // Spaces and tabs are skipped, and either case is read.
    EXPECT_EQ(HexDecode(back, "00 AB\t1f ff"), 4u);
    EXPECT_EQ(0, memcmp(back, bytes, 4));
    EXPECT_EQ(HexDigitValue('F'), 15);
    // A character that is not a hex digit gives 0, the same as '0'.
    EXPECT_EQ(HexDigitValue('g'), 0);
}

} // namespace
