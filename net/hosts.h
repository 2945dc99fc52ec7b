// The program's own hosts file, consulted by NetResolve before the system resolver.
#pragma once
#include "net/netsocket.h"

// 1 and the address when the hosts file lists the name (compared with case) with an
// accepted family (0 or 3 and above both, 1 IPv4, 2 IPv6); else 0.
int HostsLookup(NetAddress* address, uint32_t family, const char* name);
// Decides the file's location (program folder, then data folder); 1 when it exists.
int HostsPath(void);
// Reads the file into the table; 1 when it could be read.
int HostsLoad(void);

// Test seam: what resolves a first word that is not an address literal (1 and the
// address, else 0), so that tests and fuzzing send no queries off the machine; NULL
// restores the system resolver. The next lookup reads the file again.
void HostsSetResolverForTest(int (*resolve)(NetAddress* address, const char* name));
