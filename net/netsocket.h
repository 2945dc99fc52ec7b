// Socket layer: TCP and UDP over IPv4 and IPv6, timed readers and writers (plain or
// through a TLS session), address texts, the local-peer test and the machine's own
// address list. Every socket handed out here is non-blocking.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

typedef struct ssl_st SSL;

// Address family codes of NetAddress.
enum { NET_FAMILY_NONE = 0, NET_FAMILY_IPV4 = 1, NET_FAMILY_IPV6 = 2 };

// Results of the readers and writers besides a byte count.
enum {
    NET_CLOSED = -1,   // the peer closed the connection
    NET_ERROR = -2,    // receive or send error
    NET_TOOLONG = -3,  // line does not fit the buffer
    NET_TIMEOUT = -4,  // the caller's time limit passed
};

// One address: IPv4 in the first 4 bytes (network order), IPv6 in all 16.
struct NetAddress {
    uint32_t family;
    uint8_t address[16];
    uint32_t scope;
};
static_assert(sizeof(NetAddress) == 24, "NetAddress is 24 bytes");
static_assert(offsetof(NetAddress, address) == 4 && offsetof(NetAddress, scope) == 20,
              "NetAddress field offsets");

// Capacity of the local address list.
enum { NET_LOCAL_MAX = 64 };

// ---- start and errors ----
int NetFamilyToAf(uint32_t family);
// Ignores SIGPIPE, builds and logs the local address list and starts the address
// watcher; later calls return 1 at once.
int NetInit(void);
// The last socket error of this thread (errno, or a resolver code below 0).
int NetLastError(void);
// Name of a socket error in the classic symbolic spelling ("WSAEADDRINUSE", ...);
// codes below 0 are resolver (getaddrinfo) codes. 0 gives "No Error".
const char* NetErrorText(int code);

// ---- TCP ----
int TcpListen(uint32_t family, uint16_t port);
// One try of what TcpListen does, without retry and without a log line; the socket, or
// -1 with the reason in errno.
int TcpListenOnce(uint32_t family, uint16_t port);
int TcpConnect(const NetAddress* address, uint16_t port);
int TcpConnectHost(const char* host, uint16_t port);
int NetLocalAddress(int sock, NetAddress* address, uint16_t* port);
int NetPeerAddress(int sock, NetAddress* address, uint16_t* port);
int NetIsConnected(int sock);
int NetWaitReadable(int sock, int seconds);
int NetWaitWritable(int sock, int seconds);

// ---- UDP ----
int UdpOpen(uint32_t family, uint16_t port);
int UdpOpenOn(const NetAddress* address, uint16_t port);
int UdpRecv(int sock, void* buffer, int size, NetAddress* sender, uint16_t* port);
int UdpRecvTimeout(int sock, void* buffer, int size, int seconds, NetAddress* sender,
                   uint16_t* port);
int UDPWrite(int sock, const NetAddress* address, uint16_t port, const void* data, int length);

// ---- names and addresses ----
int NetResolve(NetAddress* address, uint32_t family, const char* host);
int NetReverseName(char* buffer, size_t size, const NetAddress* address);
// The machine's own addresses (loopback interfaces left out); IPv4 entries carry
// their netmask in address bytes 4 to 7. Count, 0 for no list, -1 on failure.
int NetLocalAddresses(NetAddress* list, int capacity);
// Rebuilds the process's local address list and logs it.
void NetLocalAddressesLog(void);
// Copy of the current local address list; returns the count.
int NetLocalAddressList(NetAddress* list, int capacity);
int NetIsLocalInterface(const NetAddress* address);
// 1 for loopback, the machine's own addresses and addresses inside the subnets of
// its interfaces; the local-peer test of every server.
int IsLocalAddress(const NetAddress* address);
char* AddrToText(char* buffer, size_t size, const NetAddress* address);
char* Ip4ToText(char* buffer, size_t size, uint32_t ipv4);
int NetAddressToSockaddr(struct sockaddr_storage* sa, socklen_t* length,
                         const NetAddress* address, uint16_t port);
// The reverse: 1 and the address and port of an IPv4 or IPv6 socket address.
int NetAddressFromSockaddr(NetAddress* address, uint16_t* port, const struct sockaddr* sa);
// Parses a literal IPv4 or IPv6 address text (brackets allowed around IPv6).
int NetParseAddress(NetAddress* address, const char* text);

// ---- reading and writing (tls may be NULL) ----
int NetRecvLine(int sock, SSL* tls, char* buffer, int size, int ms);
int NetRecvLineAlloc(int sock, SSL* tls, char** text, int ms);
int NetRecvBytes(int sock, SSL* tls, void* buffer, int n, int ms);
int NetRecvSome(int sock, SSL* tls, void* buffer, int size);
int NetSendSome(int sock, SSL* tls, const void* data, int length);
int NetSend(int sock, SSL* tls, const void* data, int length);
int NetSendText(int sock, SSL* tls, const char* text);
int64_t NetSendFile(int sock, SSL* tls, const char* path);
int64_t NetSendFileRange(int sock, SSL* tls, const char* path, int64_t first, int64_t last);

// A receive buffer lent to a connection for one exchange: each receive takes what the
// socket has, and lines and counted bytes are cut from it, so a request that came in one
// piece costs one receive. Bytes behind what was taken stay in buf from pos to len, for
// the caller to keep for the next exchange (or to put back in before it).
struct NetReader {
    int sock;
    SSL* tls;
    char* buf;
    int size;
    int pos;
    int len;
};
// The results and line rules of NetRecvLine (a line ends at CR LF and must fit with it
// into size - 2; a line the reader's buffer cannot hold is too long as well). An
// unfinished line is dropped at a time-out, as NetRecvLine has taken its bytes by then.
int NetReaderLine(NetReader* r, char* line, int size, int ms);
// The results of NetRecvBytes: the buffered bytes first, the rest straight from the socket.
int NetReaderBytes(NetReader* r, void* buffer, int n, int ms);

// ---- IPv4-only family (addresses as uint32_t in network byte order) ----
int Ip4LocalAddress(int sock, uint32_t* ipv4, uint16_t* port);
int Ip4PeerAddress(int sock, uint32_t* ipv4, uint16_t* port);
int Ip4TcpListen(uint16_t port);
int Ip4TcpConnect(uint32_t ipv4, uint16_t port);
int Ip4TcpConnectHost(const char* host, uint16_t port);
int Ip4UdpOpen(uint32_t ipv4, uint16_t port);
int Ip4UdpRecv(int sock, void* buffer, int size, uint32_t* ipv4, uint16_t* port);
int Ip4UdpRecvTimeout(int sock, void* buffer, int size, int seconds, uint32_t* ipv4,
                      uint16_t* port);
int Ip4UdpSend(int sock, uint32_t ipv4, uint16_t port, const void* data, int length);
uint32_t Ip4Resolve(const char* host);
int Ip4ReverseName(char* buffer, size_t size, uint32_t ipv4);

// ---- seams for tests ----
// How long a bind keeps retrying while the port is in use (default 5000 ms).
void NetSetBindRetryLimit(int ms);
int NetBindRetryLimit(void);
// Replaces the local address list; prefix6[i] is the prefix length of an IPv6 entry.
void NetSetLocalAddressesForTest(const NetAddress* list, const uint8_t* prefix6, int count);
