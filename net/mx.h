// Mail exchangers: the domain of an address, the MX lookup and the connection to an
// exchanger of a domain.
#pragma once
#include <cstddef>
#include <cstdint>

enum { MX_NAME_MAX = 256, MX_LIST_MAX = 16 };

// The text after the at sign (the whole address without one), cut at ">";
// 0 when the address does not fit the buffer, else 1.
int MailAddressDomain(char* buffer, size_t size, const char* address);
// The domain's exchangers sorted by preference (lowest first, equal ones in the order
// DNS gave them). Count, 0 when the domain has none, -1 when the query failed.
int MxLookup(const char* domain, char names[][MX_NAME_MAX], int max);
// A connected IPv4 TCP socket to port 25 of an exchanger of the domain (the domain
// itself when it has none), or -1.
int MxConnect(const char* domain);
// The same; name (when given) gets the host connected, which its certificate must name.
int MxConnectName(const char* domain, char* name, size_t size);

// Test seam: ask the name server at 127.0.0.1:nsPort instead of the system's, for the
// exchangers and for their addresses, and connect to smtpPort instead of 25. nsPort 0
// restores the defaults.
void MxSetResolverForTest(uint16_t nsPort, uint16_t smtpPort);
