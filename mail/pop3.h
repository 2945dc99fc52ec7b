// POP3 client: fetches the mails of a mailbox that were not fetched before into the
// incoming folder ([pop3] inpath), one file per mail named by its id. Messages stay on
// the server; known_mails.list in the folder remembers what was fetched.
#pragma once
#include <cstddef>
#include <cstdint>
#include <openssl/ssl.h>

struct StringList;
struct StringSet;

// 1 when the client is ready or not wanted ([pop3] online no), 0 on failure (logged).
int Pop3Start(void);
// Always 1.
int Pop3Stop(void);
// Fetches the new mails; 0 with their ids in the list (possibly none), -1 client not
// started, missing host, user or password, or no connection; -2 TLS failure; -3
// protocol failure. Port 0 means 110; with tls the connection starts with the
// handshake. A failed fetch leaves no file and no id behind.
int Pop3Fetch(StringList* ids, const char* host, int port, const char* user, const char* password,
              int tls);
// "<incoming folder><id>.mail"; 1, or 0 with an empty buffer when the client is not
// started or the id is no id.
int Pop3MailPath(char* buf, size_t size, const char* id);

// One reply line: 1 for "+OK" (number gets the second word, text the third, when
// asked), 0 for "-ERR", -1 for anything else, or the negative receive error.
int Pop3ReadReply(int sock, SSL* tls, int ms, int* number, char* text, size_t size);
// The 16-byte digest of a message: the MD5 of its UIDL, else the XOR of the MD5s of
// its header lines (TOP n 0). 1, or 0 on failure.
int Pop3MessageDigest(int sock, SSL* tls, int number, uint8_t digest[16]);
// RETR into the file, dot-unstuffed, CR LF lines. 1, the reply's result when it was
// not "+OK", or the negative receive error; the file is gone unless 1.
int Pop3Retrieve(int sock, SSL* tls, int number, const char* path);
// Reads known_mails.list into the set (creating the file when missing); the count,
// or -1 when it cannot be created.
int Pop3KnownListLoad(const char* path, StringSet* set);
// Appends "<id> <host> <user> <local time>" to the list.
int Pop3KnownListAppend(const char* path, const char* id, const char* host, const char* user);

// Test seam: reply limit in ms (0 restores 30000).
void Pop3SetTimeLimitForTest(int ms);
