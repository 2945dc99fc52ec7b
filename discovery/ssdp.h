// SSDP: announces the server on the local network as a root device, answers searches
// for root devices, and in search mode keeps a table of other servers of its kind.
#pragma once
#include "net/netsocket.h"
#include "timevalue.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Mode flags of SsdpStart and of a socket record.
enum { SSDP_ANNOUNCE = 1, SSDP_SEARCH = 2 };

// Change flags given to the found-peer callback.
enum { SSDP_PEER_ADDED = 1, SSDP_PEER_REMOVED = 2, SSDP_PEER_HEARD = 4, SSDP_PEER_STATE = 8 };

typedef void (*SsdpFoundCallback)(int changes);

// 1 when started, 0 when [ssdp] disable is yes.
int SsdpStart(int flags, SsdpFoundCallback callback);
// Stores the state sent as X-MW-STATE and, when announcing, sends NOTIFY alive at once.
// 0 when SSDP does not run.
int SsdpSetState(int state);
// Byebye when announcing, then ends the threads (within about a second). Returns 1.
int SsdpStop(void);
int SsdpIsRunning(void);
// Peer addresses in table order (with onlyRunning only those whose state has bit 0);
// without a list the number of such peers.
int SsdpPeers(NetAddress* list, int capacity, int onlyRunning);
// The local IPv4 interface in the peer's subnet; 1 when found.
int SsdpLocalAddressFor(NetAddress* out, const NetAddress* peer);
// One NOTIFY (alive or byebye) to the group from every IPv4 interface.
void SsdpNotifyAll(int alive);
// The server's uuid as announced (empty before the first announcing start).
const char* SsdpUuid(void);
// One line "[time] peer<TAB>text" in ssdp.log of the log folder.
void SsdpLog(const NetAddress* peer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The port that LOCATION names is the description responder's, which hands in its
// own source; 0 (no responder) leaves the LOCATION line out.
typedef uint16_t (*SsdpHttpPortSource)(void);
void SsdpSetHttpPortSource(SsdpHttpPortSource source);
uint16_t SsdpHttpPort(void);

// ---- one datagram ----
enum {
    SSDP_H_LOCATION, SSDP_H_SERVER, SSDP_H_HOST, SSDP_H_CACHE_CONTROL, SSDP_H_EXT, SSDP_H_ST,
    SSDP_H_NT, SSDP_H_NTS, SSDP_H_USN, SSDP_H_DATE, SSDP_H_MAN, SSDP_H_MX, SSDP_H_OPT,
    SSDP_H_ROLE, SSDP_H_STATE, SSDP_H_COUNT
};
enum { SSDP_MSG_UNUSABLE = 0, SSDP_MSG_REQUEST = 1, SSDP_MSG_RESPONSE = 2 };

struct SsdpMessage {
    int kind = SSDP_MSG_UNUSABLE;
    std::string method;  // lower case
    std::string target;
    int status = 0;
    std::string reason;
    std::vector<std::pair<int, std::string>> headers;  // in arrival order
    NetAddress sender{};
    uint16_t port = 0;
};

int SsdpParseMessage(SsdpMessage* message, const char* data, int length);
// The first value of the header, or "".
std::string SsdpHeader(const SsdpMessage& message, int index);
unsigned SsdpHeaderNumber(const SsdpMessage& message, int index);

// The texts sent; local is the sending interface (NOTIFY) or the searcher (answer).
std::string SsdpNotifyText(const NetAddress* local, int alive);
std::string SsdpAnswerText(const NetAddress* searcher);
std::string SsdpSearchText(void);

// ---- seams for tests ----
// Replaces every send (sock, to, port, data, length) -> bytes or -1.
typedef int (*SsdpSendFn)(int sock, const NetAddress* to, uint16_t port, const char* data, int length);
void SsdpSetSendHook(SsdpSendFn fn);
// Feeds one datagram to the receive logic of a record with the given mode flags, as
// the receive thread does (the reply goes out through sock); returns the change flags.
int SsdpHandleDatagram(int flags, int sock, const char* data, int length, const NetAddress* sender,
                       uint16_t port);
// One pass of a receive thread before its receive: announcement, hold-off and pruning.
struct SsdpPassState {
    TimeValue previous = 0;
    int holdOff = 0;
};
int SsdpPass(int flags, SsdpPassState* state, TimeValue now);
// Sets up the module's tables as SsdpStart does, without sockets or threads.
void SsdpPrepareForTest(int flags, const char* uuid);
