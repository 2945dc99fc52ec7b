// Firewall rules that let the server's listeners be reached. The profile key
// [firewall] backend chooses where they go: "none" (default) keeps them in a rule store
// file only, like a firewall that is switched off; "nft" also puts port rules into the
// nftables chain named by [firewall] nft_chain ("family table chain", default
// "inet filter input"). Rules for a program have no nftables form and stay in the store.
#pragma once
#include <cstdint>

enum { FW_PROTOCOL_TCP = 6, FW_PROTOCOL_UDP = 17 };

// Name of the program's rules and of its temporary port exceptions.
#define FIREWALL_RULE_NAME "ORVABOX Server"
// Grouping of the rules made through the rule functions.
#define FIREWALL_GROUPING "ORVABOX"

// ---- authorised applications and open ports ----
// 1 when the application is authorised afterwards; an empty name fails.
int FirewallAddApplication(const char* path, const char* name);
int FirewallIsApplicationAuthorized(const char* path);
// 1 when the port is open for the protocol afterwards.
int FirewallOpenPort(int protocol, int port, const char* name);
// 1 when the port is no longer open.
int FirewallClosePort(int protocol, int port);
// 1 when the question could be answered; *open is set when the port is open.
int FirewallIsPortOpen(int protocol, int port, int* open);

// ---- rules ----
// Adds one allow rule (path and port optional); 1 or 0.
int FirewallAddRule(const char* path, const char* name, int protocol, int port);
// Counts the rules matching every given criterion (NULL/0 = any); with remove set the
// matching rules are removed and the count is of those removed. 0 on failure.
int FirewallFindRule(const char* path, const char* name, int protocol, int port, int remove);
// TCP and UDP rules for the program: 1 when one was added, 0 when both existed, -1 on failure.
int FirewallEnsureApplication(const char* path, const char* name);
// A TCP rule for the port: 1 added, 0 present, -1 failed.
int FirewallEnsurePort(const char* name, int port);
// Removes the TCP rules of that name and port; their count.
int FirewallRemovePortRule(const char* name, int port);

// ---- the server's own calls ----
// At server start-up, with the program's file path: makes sure the program's rules
// exist and logs "added firewall exception for %s" or the warning. Returns the result
// of FirewallEnsureApplication.
int FirewallProgramStart(const char* path);
// Temporary exception for a listener's TCP port: 1 when one was created (logged).
int FirewallAddPort(int port, int report);
// Removes it again: 1 when removed (logged).
int FirewallRemovePort(int port, int report);
// Version of the in-process HTTP Server API layer: 2 (its version-2 calls included).
int HttpApiVersion(void);

// Test seam: the nft program to run (NULL restores /usr/sbin/nft).
void FirewallSetNftCommandForTest(const char* path);
