#include "net/base64.h"
#include "testenv.h"
#include "net/hosts.h"
#include "net/mimetype.h"
#include "net/mx.h"
#include "net/netsocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Calls Base64Encode twice: once with a null output to get the buffer size, then to fill the
// buffer. The EXPECT_LT requires the size call to report more than the characters actually
// written, so at least one spare byte is left.
std::string Encode(const std::string& in, int lineLength)
{
    std::vector<char> out(Base64Encode(nullptr, in.data(), in.size(), lineLength));
    size_t n = Base64Encode(out.data(), in.data(), in.size(), lineLength);
    EXPECT_LT(n, out.size());
    return std::string(out.data(), n);
}

// Sizes the output at three bytes per four characters plus three spare: an 8-character text gets 9
// bytes. Only a positive result is copied into *out, so after a result of 0 or -1 *out keeps its
// earlier value.
int Decode(const std::string& text, std::string* out)
{
    std::vector<char> buf(text.size() / 4 * 3 + 3);
    int n = Base64Decode(buf.data(), text.data(), text.size());
    if (n > 0) out->assign(buf.data(), (size_t)n);
    return n;
}

TEST(Base64, KnownVectorsAndLines)
{
    // Padding follows the input length: 3 bytes give four characters with no '=', 2 bytes give one
    // '=' and 1 byte gives two.
    EXPECT_EQ(Encode("abc", 0), "YWJj");
    EXPECT_EQ(Encode("ab", 0), "YWI=");
    EXPECT_EQ(Encode("a", 0), "YQ==");
    EXPECT_EQ(Base64Encode(nullptr, "", 0, 0), 0u);
    // 57 bytes encode to exactly 76 characters, so a width of 76 gives one full line plus CR LF:
    // 78 characters.
    std::string b57(57, 'q');
    std::string e = Encode(b57, 76);
    EXPECT_EQ(e.size(), 78u);
    EXPECT_EQ(e.substr(76), "\r\n");
    // One more byte spills into a second line 'cQ==', which also ends in CR LF.
    e = Encode(std::string(58, 'q'), 76);
    EXPECT_EQ(e.find("\r\n"), 76u);
    EXPECT_EQ(e.substr(78), "cQ==\r\n");
}

TEST(Base64, DecodingRules)
{
    std::string out;
    // A space inside the text is skipped.
    EXPECT_EQ(Decode("YW Jj", &out), 3);
    EXPECT_EQ(out, "abc");
    // Decoding ends at the first padded group, so the second 'YQ==' adds nothing.
    EXPECT_EQ(Decode("YQ==YQ==", &out), 1);
    EXPECT_EQ(out, "a");
    EXPECT_EQ(Decode("YWI=", &out), 2);
    EXPECT_EQ(out, "ab");
    // An incomplete group, data after '=', and three '=' in one group each give -1.
    EXPECT_EQ(Decode("YWJ", &out), -1);
    EXPECT_EQ(Decode("YQ=a", &out), -1);
    EXPECT_EQ(Decode("Y===", &out), -1);
    EXPECT_EQ(Decode("", &out), 0);
    EXPECT_EQ(Base64Value('/'), 63);
    EXPECT_EQ(Base64Value('='), -1);
}

TEST(Base64, BinaryRoundTripAtAnyLineWidth)
{
    std::mt19937 rng(7);
    for (int width : {0, 4, 5, 72, 73, 76}) {
        for (size_t n : {1u, 2u, 3u, 100u, 1001u}) {
            std::string in(n, 0);
            for (auto& c : in) c = (char)rng();
            std::string text = Encode(in, width);
            std::string back;
            ASSERT_EQ(Decode(text, &back), (int)n) << width << " " << n;
            EXPECT_EQ(back, in);
            if (width) {
                // A line holds only whole 4-character groups: the width is rounded down to a
                // multiple of 4, with 4 as the least. Width 73 gives 72 and width 5 gives 4.
                size_t per = width < 4 ? 4 : width / 4 * 4;
                // Walks the text from one CR LF to the next. Every line, the last one included,
                // must end in CR LF and hold at most per characters.
                for (size_t at = 0, next; at < text.size(); at = next + 2) {
                    next = text.find("\r\n", at);
                    ASSERT_NE(next, std::string::npos);
                    EXPECT_LE(next - at, per);
                }
            }
        }
    }
}

TEST(MimeTypes, ByExtension)
{
    // Case is ignored, and only the last extension counts ('.gz'). No extension, a trailing dot or
    // an unknown extension each return the default.
    EXPECT_STREQ(MimeTypeOfFile("Report.PDF", "text/plain"), "application/pdf");
    EXPECT_STREQ(MimeTypeOfFile("a.tar.gz", "d"), "application/x-gzip");
    EXPECT_STREQ(MimeTypeOfFile("/x/page.dbhtml", "d"), "text/html");
    EXPECT_STREQ(MimeTypeOfFile("voice.WAV", "d"), "audio/x-wav");
    EXPECT_STREQ(MimeTypeOfFile("readme", "d"), "d");
    EXPECT_STREQ(MimeTypeOfFile("x.", "d"), "d");
    EXPECT_STREQ(MimeTypeOfFile("a.unknown", "d"), "d");
}

TEST(MailAddressDomain, Forms)
{
    char buf[32];
    EXPECT_TRUE(MailAddressDomain(buf, sizeof buf, "Hans <hans@example.org>"));
    EXPECT_STREQ(buf, "example.org");
    EXPECT_TRUE(MailAddressDomain(buf, sizeof buf, "plain"));
    EXPECT_STREQ(buf, "plain");
    EXPECT_FALSE(MailAddressDomain(buf, 10, "a@b.example"));
}

// Stands in for the system resolver, which would send the names off the machine: it
// knows one name.
int GatewayResolver(NetAddress* address, const char* name)
{
    // Succeeds only for 'gateway.test', and only if the fixed address parses.
    return strcmp(name, "gateway.test") == 0 && NetParseAddress(address, "10.5.5.5");
}

TEST(Hosts, EntriesFamiliesReloadAndResolve)
{
    HostsSetResolverForTest(GatewayResolver);
    // The hosts file lives in the program folder, where the lookups below read it.
    std::string path = testenv::ProgramFolder() + "hosts";
    // Each line tests one rule: a comment, a tab and a CR LF ending, quoted and angle-bracketed
    // names, a first word that is neither an address nor resolvable, a first word resolved by
    // name, a first word the resolver does not know, and a duplicate name whose first entry wins.
    testenv::WriteFile(path,
                       "10.1.2.3 printer printer.local\n"
                       "# 10.0.0.1 commented\n"
                       "fd00::5\tv6host \"quoted name\" <angle name>\r\n"
                       "notanaddress.invalid foo\n"
                       "gateway.test gw\n"
                       "printer alias\n"
                       "10.1.2.4 printer\n");
    NetAddress a;
    char text[64];
    // Families 0, 1 and 3 all accept the IPv4 entry; family 2, IPv6, does not.
    for (uint32_t fam : {0u, 1u, 3u}) {
        ASSERT_TRUE(HostsLookup(&a, fam, "printer")) << fam;
        EXPECT_STREQ(AddrToText(text, sizeof text, &a), "10.1.2.3");
    }
    ASSERT_TRUE(HostsLookup(&a, 0, "printer.local"));
    EXPECT_FALSE(HostsLookup(&a, 2, "printer"));
    // Names match with case.
    EXPECT_FALSE(HostsLookup(&a, 0, "PRINTER"));
    ASSERT_TRUE(HostsLookup(&a, 2, "v6host"));
    EXPECT_STREQ(AddrToText(text, sizeof text, &a), "[fd00::5]");
    EXPECT_FALSE(HostsLookup(&a, 1, "v6host"));
    // Quotes and angle brackets belong to the name, and the space inside does not split it.
    EXPECT_TRUE(HostsLookup(&a, 0, "\"quoted name\""));
    EXPECT_TRUE(HostsLookup(&a, 0, "<angle name>"));
    // 'foo' follows a first word that neither parses nor resolves, and 'alias' follows 'printer',
    // which GatewayResolver does not know, so neither name is found.
    EXPECT_FALSE(HostsLookup(&a, 0, "foo"));
    EXPECT_FALSE(HostsLookup(&a, 0, "commented"));
    // A first word that is a name goes to the resolver, never to this file.
    ASSERT_TRUE(HostsLookup(&a, 1, "gw"));
    EXPECT_STREQ(AddrToText(text, sizeof text, &a), "10.5.5.5");
    EXPECT_FALSE(HostsLookup(&a, 0, "alias"));

    // The hosts file answers before the system resolver.
    ASSERT_TRUE(NetResolve(&a, 0, "printer"));
    EXPECT_STREQ(AddrToText(text, sizeof text, &a), "10.1.2.3");

    // An edit is seen at the next lookup, even within the same second.
    testenv::WriteFile(path, "10.9.9.9 printer\n");
    ASSERT_TRUE(HostsLookup(&a, 0, "printer"));
    EXPECT_STREQ(AddrToText(text, sizeof text, &a), "10.9.9.9");
    unlink(path.c_str());
    EXPECT_FALSE(HostsLookup(&a, 0, "printer"));
    EXPECT_FALSE(HostsPath());
    HostsSetResolverForTest(nullptr);
}

// A name server on loopback that answers MX queries from a fixed table.
class DnsServer {
public:
    // Binds a UDP socket to loopback port 0 and reads back the port the system chose. The
    // answering thread starts only after that, so Port() is valid as soon as construction returns.
    DnsServer()
    {
        sock_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock_, (sockaddr*)&sa, sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(sock_, (sockaddr*)&sa, &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // Run checks stop_ between polls of at most 50 ms, so the join returns soon after. The socket
    // is closed only once the thread has ended.
    ~DnsServer()
    {
        stop_ = true;
        thread_.join();
        close(sock_);
    }
    uint16_t Port() const { return port_; }

private:
    struct Mx {
        uint16_t pref;
        const char* name;
    };

    // Writes a name in DNS label form: each dot-separated part is preceded by its length, and a
    // zero byte ends the name. 'a.example' becomes 1 'a' 7 'example' 0.
    static void PutName(std::vector<uint8_t>& out, const std::string& name)
    {
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            out.push_back((uint8_t)(dot - start));
            out.insert(out.end(), name.begin() + (long)start, name.begin() + (long)dot);
            start = dot + 1;
        }
        out.push_back(0);
    }

    // Polls with a 50 ms limit so the stop flag is seen. For each datagram it reads the question
    // name that follows the 12-byte header, reads the query type, picks answers from the table and
    // replies with the header and question followed by the records.
    void Run()
    {
        while (!stop_) {
            struct pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(sock_, q, sizeof q, 0, (sockaddr*)&from, &flen);
            // Fewer than 17 bytes cannot hold a header plus the shortest name, type and class, so
            // such a packet is dropped.
            if (n < 17) continue;
            std::string qname;
            size_t at = 12;
            while (at < (size_t)n && q[at]) {
                if (!qname.empty()) qname += '.';
                qname.append((const char*)q + at + 1, q[at]);
                at += q[at] + 1;
            }
            // qend lies past the name's zero byte, the two type bytes and the two class bytes; a
            // truncated question is dropped.
            size_t qend = at + 5;
            if (qend > (size_t)n) continue;
            int qtype = q[at + 1] << 8 | q[at + 2];
            std::vector<Mx> answers;
            const char* a = nullptr; // the A record
            int rcode = 0;
            // sorted.test has two exchangers at preference 10, out of order. connect.test names
            // its exchangers by address. mx.named.test and nomx.test answer only A queries, and
            // nxdomain.test answers with rcode 3.
            if (qname == "sorted.test")
                answers = {{30, "c.example"}, {10, "a.example"}, {20, "b.example"}, {10, "a2.example"}};
            else if (qname == "connect.test")
                answers = {{20, "127.0.0.2"}, {10, "127.0.0.3"}};
            else if (qname == "named.test")
                answers = {{10, "mx.named.test"}};
            else if (qname == "mx.named.test" || qname == "nomx.test")
                a = "127.0.0.2";
            else if (qname == "nxdomain.test")
                rcode = 3;
            // Each name answers only its own query type: MX answers (type 15) are dropped for
            // other queries, and the address only answers type 1.
            if (qtype != 15) answers.clear();
            if (qtype != 1) a = nullptr;
            // The reply starts as a copy of the query's header and question, so its ID and
            // question match the query.
            std::vector<uint8_t> r(q, q + qend);
            // Byte 2 sets the response bit and keeps recursion desired; byte 3 sets recursion
            // available and carries the rcode. The answer count goes in bytes 6 and 7, and the
            // authority and additional counts are zeroed.
            r[2] = 0x81;
            r[3] = (uint8_t)(0x80 | rcode);
            r[6] = 0;
            r[7] = (uint8_t)(answers.size() + (a ? 1 : 0));
            r[8] = r[9] = r[10] = r[11] = 0;
            if (a) {
                // The name is a pointer to the question at offset 12, followed by type 1, class 1,
                // a TTL of 60 and 4 data bytes. inet_addr already gives network order.
                uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                r.insert(r.end(), rr, rr + sizeof rr);
                in_addr_t v4 = inet_addr(a);
                r.insert(r.end(), (uint8_t*)&v4, (uint8_t*)&v4 + 4);
            }
            for (const Mx& mx : answers) {
                // The MX data is the preference, big-endian, followed by the exchanger name; its
                // length fills the record's data-length field.
                std::vector<uint8_t> rdata = {(uint8_t)(mx.pref >> 8), (uint8_t)mx.pref};
                PutName(rdata, mx.name);
                uint8_t rr[] = {0xc0, 0x0c, 0, 15, 0, 1, 0, 0, 0, 60,
                                (uint8_t)(rdata.size() >> 8), (uint8_t)rdata.size()};
                r.insert(r.end(), rr, rr + sizeof rr);
                r.insert(r.end(), rdata.begin(), rdata.end());
            }
            sendto(sock_, r.data(), r.size(), 0, (sockaddr*)&from, flen);
        }
    }

    int sock_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(MailExchangers, SortedByPreferenceAndConnected)
{
    DnsServer dns;
    // The exchanger that should win listens on 127.0.0.2; 127.0.0.3 (preferred) refuses.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(bind(l, (sockaddr*)&sa, sizeof sa), 0);
    listen(l, 4);
    socklen_t len = sizeof sa;
    getsockname(l, (sockaddr*)&sa, &len);
    uint16_t smtpPort = ntohs(sa.sin_port);
    // Points name lookups at the loopback server and exchanger connections at the listener's port.
    MxSetResolverForTest(dns.Port(), smtpPort);

    char names[MX_LIST_MAX][MX_NAME_MAX];
    // Equal preferences keep their order from the answer, so a.example stays before a2.example.
    ASSERT_EQ(MxLookup("sorted.test", names, MX_LIST_MAX), 4);
    EXPECT_STREQ(names[0], "a.example");
    EXPECT_STREQ(names[1], "a2.example");
    EXPECT_STREQ(names[2], "b.example");
    EXPECT_STREQ(names[3], "c.example");
    // A domain with only an address record, or with an NXDOMAIN answer, yields zero names rather
    // than an error.
    EXPECT_EQ(MxLookup("nomx.test", names, MX_LIST_MAX), 0);
    EXPECT_EQ(MxLookup("nxdomain.test", names, MX_LIST_MAX), 0);

    int s = MxConnect("connect.test");
    ASSERT_GE(s, 0);
    uint32_t peer = 0;
    Ip4PeerAddress(s, &peer, nullptr);
    EXPECT_EQ(peer, inet_addr("127.0.0.2"));
    close(s);

    // No MX records: the domain itself is the exchanger.
    s = MxConnect("127.0.0.2");
    EXPECT_GE(s, 0);
    close(s);
    // Exchangers and domains by name: their addresses come from the same name server.
    for (const char* domain : {"named.test", "nomx.test"}) {
        s = MxConnect(domain);
        ASSERT_GE(s, 0) << domain;
        peer = 0;
        Ip4PeerAddress(s, &peer, nullptr);
        EXPECT_EQ(peer, inet_addr("127.0.0.2")) << domain;
        close(s);
    }
    // An NXDOMAIN answer, an empty domain and a null domain each give -1.
    EXPECT_EQ(MxConnect("nxdomain.test"), -1);
    EXPECT_EQ(MxConnect(""), -1);
    EXPECT_EQ(MxConnect(nullptr), -1);
    MxSetResolverForTest(0, 0);
    close(l);
}

} // namespace
