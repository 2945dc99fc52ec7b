// MWTP client list: the server's table of client connections and its merged view,
// one row per client name, in named shared memory for the console.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/netsocket.h"

extern "C" {

#define MWTP_CLIENT_LIST_NAME "Global\\mwtpSharedClientList"
enum { MWTP_CLIENT_ROWS = 2048, MWTP_CLIENT_EXPIRY = 1800 };

struct MwtpClientRow {
    NetAddress peer;
    uint32_t service;       // MwtpService of the last job
    uint32_t status;        // MWTP status of the last job
    uint32_t lastActivity;  // seconds since 1970
    uint32_t connections;   // connections merged into the row
    char user[32];
    char userAgent[64];
    char client[64];        // client id, or "anon@" and the peer's address
};

struct MwtpClientList {
    uint32_t rowCount;
    // Sequence word: odd while the server rewrites rowCount and the rows, even again
    // (raised once more) when they are whole; see MwtpClientListRead.
    uint32_t changeCount;
    MwtpClientRow rows[MWTP_CLIENT_ROWS];
};

static_assert(sizeof(MwtpClientRow) == 200, "client row is 200 bytes");
static_assert(offsetof(MwtpClientRow, service) == 24 && offsetof(MwtpClientRow, status) == 28 &&
                  offsetof(MwtpClientRow, lastActivity) == 32 &&
                  offsetof(MwtpClientRow, connections) == 36 && offsetof(MwtpClientRow, user) == 40 &&
                  offsetof(MwtpClientRow, userAgent) == 72 && offsetof(MwtpClientRow, client) == 136,
              "client row offsets");
static_assert(sizeof(MwtpClientList) == 409608, "client list is 409608 bytes");
static_assert(offsetof(MwtpClientList, changeCount) == 4 && offsetof(MwtpClientList, rows) == 8,
              "client list offsets");

int MwtpClientAdd(uint32_t id, uint32_t id2, const NetAddress* peer, const char* user,
                  const char* userAgent, const char* clientId);
int MwtpClientUpdate(uint32_t id, uint32_t id2, uint32_t service, uint32_t status);
int MwtpClientRemove(uint32_t id, uint32_t id2);
// A connection ended: its entry stays until it expires, under a key of its own, so a
// later connection that gets the same ids makes an entry of its own. 1 when found.
int MwtpClientRetire(uint32_t id, uint32_t id2);
int MwtpClientCount(void);
int MwtpClientsCopy(MwtpClientRow* rows, int count);
void MwtpClientsClear(void);
// Caller holds the MWTP lock.
int MwtpClientsPublish(void);
}

// Maps (1) or unmaps (0) the shared list; 1 on success.
int MwtpClientListOpen(void);
void MwtpClientListClose(void);
// The mapped list or NULL (tests).
const MwtpClientList* MwtpClientListView(void);
// A whole copy of a shared list as another process reads it: rows (room for
// MWTP_CLIENT_ROWS), their count and the change count it shows. 0 when the writer
// kept it busy for every try.
int MwtpClientListRead(const MwtpClientList* list, MwtpClientRow* rows, uint32_t* count,
                       uint32_t* change);
// The MWTP lock guarding the table; it lives as long as the process.
int MwtpLockEnter(void);
void MwtpLockLeave(void);
