/*
 * Finds the mail exchangers of a domain with the resolver library's MX query and connects to them
 * in preference order. When the domain has no exchangers, it connects to the domain's own address.
 * MxConnectName drives the flow: MxLookup parses and sorts the answer, then ConnectHost tries each
 * name in turn. Two atomics form a test switch that sends every query to a loopback name server
 * and replaces the SMTP port. MxSetResolverForTest sets both, and each lookup reads them at call
 * time.
 */
#include "net/mx.h"

#include "net/netsocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netdb.h>
#include <resolv.h>
#include <vector>

namespace {

// Zero means the system's resolver. Any other value is the port of the loopback name server.
std::atomic<uint16_t> g_testNsPort{0};
std::atomic<uint16_t> g_smtpPort{25};

struct Exchanger {
    uint16_t preference;
    char name[MX_NAME_MAX];
};

} // namespace

void MxSetResolverForTest(uint16_t nsPort, uint16_t smtpPort)
{
    g_testNsPort = nsPort;
    // Turning the test resolver off also puts the SMTP port back to 25, so a test cannot leave its
    // own port behind.
    g_smtpPort = nsPort ? smtpPort : 25;
}

int MailAddressDomain(char* buffer, size_t size, const char* address)
{
    if (!buffer || size == 0 || !address) return 0;
    // The length check covers the whole address, so whatever part is copied below fits together
    // with its terminator.
    if (strlen(address) >= size) return 0;
    const char* at = strrchr(address, '@');
    const char* start = at ? at + 1 : address;
    // strcspn stops at ">", so "<user@host>" gives "host". Without an "@", the whole text up to
    // ">" is copied.
    size_t n = strcspn(start, ">");
    memcpy(buffer, start, n);
    buffer[n] = 0;
    return 1;
}

namespace {

// The system's resolver, or the test's name server on loopback. false: none to be had.
bool ResolverOpen(struct __res_state* st, uint16_t testPort)
{
    // res_ninit fills the cleared state from the system configuration. In test mode the server
    // list is then replaced by the single loopback entry.
    memset(st, 0, sizeof *st);
    if (res_ninit(st) != 0) return false;
    if (testPort) {
        st->nscount = 1;
        st->nsaddr_list[0].sin_family = AF_INET;
        st->nsaddr_list[0].sin_port = htons(testPort);
        st->nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // One-second retransmission and one retry keep a test with no answering server from
        // hanging.
        st->retrans = 1;
        st->retry = 1;
    }
    return true;
}

// A connection to port of host. With a test name server its A record comes from there
// too: the system's resolver would send a test's names off the machine.
int ConnectHost(const char* host, uint16_t port)
{
    uint16_t testPort = g_testNsPort.load();
    if (!testPort) return Ip4TcpConnectHost(host, port);
    struct in_addr in;
    // A literal IPv4 address needs no query.
    if (inet_pton(AF_INET, host, &in) == 1) return Ip4TcpConnect(in.s_addr, port);
    struct __res_state st;
    if (!ResolverOpen(&st, testPort)) return -1;
    unsigned char answer[512];
    int len = res_nquery(&st, host, ns_c_in, ns_t_a, answer, (int)sizeof answer);
    res_nclose(&st);
    if (len < 0) return -1;
    // res_nquery can report more bytes than the buffer holds when an answer was cut short, so
    // parsing is held to the bytes actually stored.
    if (len > (int)sizeof answer) len = (int)sizeof answer;
    ns_msg msg;
    if (ns_initparse(answer, len, &msg) != 0) return -1;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
        if (ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4) continue;
        uint32_t a;
        memcpy(&a, ns_rr_rdata(rr), 4);
        // The first A record with four bytes of data decides the result. Later records are not
        // tried, even when this connect fails.
        return Ip4TcpConnect(a, port);
    }
    return -1;
}

} // namespace

int MxLookup(const char* domain, char names[][MX_NAME_MAX], int max)
{
    if (!domain || !*domain || !names || max <= 0) return -1;
    struct __res_state st;
    if (!ResolverOpen(&st, g_testNsPort.load())) return -1;
    // Room for the largest DNS message: a truncated answer over TCP reports its full
    // length, which must never be parsed beyond the buffer.
    std::vector<unsigned char> answer(65536);
    int len = res_nquery(&st, domain, ns_c_in, ns_t_mx, answer.data(), (int)answer.size());
    // h_errno is read before res_nclose ends the state that holds it.
    int herr = st.res_h_errno;
    res_nclose(&st);
    // A name that does not exist or has no MX records gives 0, so MxConnectName falls back to the
    // domain itself. Any other failure gives -1.
    if (len < 0) return (herr == HOST_NOT_FOUND || herr == NO_DATA) ? 0 : -1;
    if (len > (int)answer.size()) len = (int)answer.size();

    ns_msg msg;
    if (ns_initparse(answer.data(), len, &msg) != 0) return -1;
    std::vector<Exchanger> list;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
        // Record data under three bytes cannot hold the 16-bit preference and a name.
        if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) continue;
        Exchanger e{};
        e.preference = ns_get16(ns_rr_rdata(rr));
        // The exchanger name may be compressed and point elsewhere in the message, so it is
        // expanded against the message base. A record that fails to expand is skipped.
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 2, e.name,
                      sizeof e.name) < 0)
            continue;
        list.push_back(e);
    }
    // stable_sort keeps equal preferences in answer order. Records with preferences 20, 10, 10
    // come out as the second, the third, then the first.
    std::stable_sort(list.begin(), list.end(), [](const Exchanger& a, const Exchanger& b) {
        return a.preference < b.preference;
    });
    int n = std::min((int)list.size(), max);
    // Each name was zero-filled and then expanded, so copying the full width carries its
    // terminator.
    for (int i = 0; i < n; i++) memcpy(names[i], list[i].name, MX_NAME_MAX);
    return n;
}

int MxConnect(const char* domain)
{
    return MxConnectName(domain, nullptr, 0);
}

int MxConnectName(const char* domain, char* name, size_t size)
{
    if (name && size) name[0] = 0;
    if (!domain || !*domain) return -1;
    uint16_t port = g_smtpPort.load();
    char names[MX_LIST_MAX][MX_NAME_MAX];
    int n = MxLookup(domain, names, MX_LIST_MAX);
    // Once exchangers are found, failing to reach all of them gives -1. The domain's own address
    // is tried only when the lookup gave 0 or -1.
    if (n > 0) {
        for (int i = 0; i < n; i++) {
            int s = ConnectHost(names[i], port);
            if (s >= 0) {
                if (name && size) snprintf(name, size, "%s", names[i]);
                return s;
            }
        }
        return -1;
    }
    int s = ConnectHost(domain, port);
    if (s >= 0 && name && size) snprintf(name, size, "%s", domain);
    return s;
}
