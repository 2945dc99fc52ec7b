// The MWTP client table and its publication into shared memory.
#include "mwtp/mwtp_clients.h"

#include "seqlock.h"
#include "shm.h"
#include "strutil.h"
#include "timevalue.h"
#include "trackedlock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <cctype>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct MwtpClientEntry {
    uint32_t id;
    uint32_t id2;
    int group;  // number of the entry's client name in g_groups
    MwtpClientRow row;
};

// One per distinct client name in use, so a publication merges by number instead of
// hashing names: it runs under the lock at every connection start and status change.
struct NameGroup {
    int entries = 0;          // entries in use with this name
    uint32_t stamp = 0;       // publication that last gave this name a row
    int row = 0;              // that row
    int pos = -1;             // its row in the shared list, -1 none (while g_viewWhole)
    std::vector<int> members; // its entries' slots in table order
    // The entries a merge in table order takes anything from: the first, then each one
    // newer than all before it, up to the first with the newest activity. Kept as
    // entries turn active, so a change of one connection does not walk every entry
    // of the name (an entry stays 1800 s after its connection ended).
    std::vector<int> chain;
    bool chainValid = false;
};

// Lives for the whole process: sessions that outlast MwtpStop still take it.
TrackedLock g_lock = TRACKED_LOCK_INITIALIZER;
std::vector<MwtpClientEntry> g_table;  // capacity in steps of 128
size_t g_high = 0;                     // entries in use lie below
// Beside the table, so a change of one connection costs the same however many entries
// there are: the slot of each key in use, and each slot's lastActivity in one array
// (a merge of a name's entries reads the full row only of those that move it on).
std::unordered_map<uint64_t, int> g_slots;
std::vector<uint32_t> g_activity;
std::unordered_map<std::string, int> g_names;  // group of each client name in use (lower case)
std::vector<NameGroup> g_groups;
std::vector<int> g_freeGroups;
uint32_t g_publication = 0;
uint32_t g_retired = 0;  // serial of the keys of ended connections (id 0)
// The shared list as the last publication left it, so that a change of one connection
// moves only its own row: the group of each row, and whether the list shows every
// group (not cut at MWTP_CLIENT_ROWS). g_oldest: the oldest activity among the
// entries published, so the next expiry is known without a walk.
std::vector<int> g_rowGroup;
bool g_viewWhole = false;
uint32_t g_oldest = 0;
ShmObject g_shm;
MwtpClientList* g_list = nullptr;

bool InUse(const MwtpClientEntry& e)
{
    return e.id != 0 || e.id2 != 0;
}

uint64_t Key(uint32_t id, uint32_t id2)
{
    return (uint64_t)id << 32 | id2;
}

MwtpClientEntry* Find(uint32_t id, uint32_t id2)
{
    auto it = g_slots.find(Key(id, id2));
    return it == g_slots.end() ? nullptr : &g_table[(size_t)it->second];
}

void SetActivity(MwtpClientEntry& e, uint32_t when)
{
    e.row.lastActivity = when;
    g_activity[(size_t)(&e - g_table.data())] = when;
}

// Client names compared without regard to case, straight on the row's field.
inline unsigned char Lower(char c)
{
    return (unsigned char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

struct NameHash {
    size_t operator()(const char* name) const
    {
        size_t h = 1469598103934665603ull;
        for (size_t i = 0; i < sizeof(MwtpClientRow::client) && name[i]; ++i)
            h = (h ^ Lower(name[i])) * 1099511628211ull;
        return h;
    }
};

struct NameEqual {
    bool operator()(const char* a, const char* b) const
    {
        return strncasecmp(a, b, sizeof(MwtpClientRow::client)) == 0;
    }
};

using NameIndex = std::unordered_map<const char*, int, NameHash, NameEqual>;

std::string LowerName(const char* client)
{
    std::string k(client, strnlen(client, sizeof(MwtpClientRow::client)));
    for (char& c : k)
        c = (char)Lower(c);
    return k;
}

// Frees an entry in use and keeps the count of distinct names.
void FreeEntry(MwtpClientEntry& e)
{
    g_groups[(size_t)e.group].chainValid = false;
    std::vector<int>& members = g_groups[(size_t)e.group].members;
    auto slot = std::find(members.begin(), members.end(), (int)(&e - g_table.data()));
    if (slot != members.end())
        members.erase(slot);
    g_slots.erase(Key(e.id, e.id2));
    g_activity[(size_t)(&e - g_table.data())] = 0;
    auto it = g_names.find(LowerName(e.row.client));
    if (it != g_names.end() && --g_groups[(size_t)it->second].entries <= 0) {
        g_freeGroups.push_back(it->second);
        g_names.erase(it);
    }
    memset(&e, 0, sizeof e);
}

int TakeGroup(const char* client, int slot)
{
    auto it = g_names.find(LowerName(client));
    if (it == g_names.end()) {
        int g;
        if (!g_freeGroups.empty()) {
            g = g_freeGroups.back();
            g_freeGroups.pop_back();
        } else {
            g = (int)g_groups.size();
            g_groups.push_back(NameGroup{0, 0, 0});
        }
        g_groups[(size_t)g] = NameGroup{};
        it = g_names.emplace(LowerName(client), g).first;
    }
    NameGroup& group = g_groups[(size_t)it->second];
    group.entries++;
    group.members.insert(std::upper_bound(group.members.begin(), group.members.end(), slot), slot);
    return it->second;
}

// Folds a later entry of the same client name into its row.
void MergeInto(MwtpClientRow& w, const MwtpClientRow& r, bool takeUser)
{
    if (w.lastActivity < r.lastActivity) {
        if (r.service != 1) {
            w.service = r.service;
            w.status = r.status;
        }
        w.lastActivity = r.lastActivity;
        if (takeUser && r.user[0])
            memcpy(w.user, r.user, sizeof w.user);
    }
    w.connections += 1;
}

void ChainBuild(NameGroup& g)
{
    g.chain.clear();
    g.chainValid = true;
    if (g.members.empty())
        return;
    g.chain.push_back(g.members[0]);
    uint32_t top = g_activity[(size_t)g.members[0]];
    for (size_t k = 1; k < g.members.size(); ++k) {
        uint32_t a = g_activity[(size_t)g.members[k]];
        if (a > top) {
            g.chain.push_back(g.members[k]);
            top = a;
        }
    }
}

// The group's entry in slot turned active at now (was: its activity before, 0 for a
// new entry). An entry that becomes the newest ends the chain: the entries after it
// in the chain are no longer newer than all before them, and it joins unless one
// before it is as new. A clock set back breaks that order: built anew.
void ChainTouched(NameGroup& g, int slot, uint32_t was, uint32_t now)
{
    if (!g.chainValid || g.chain.empty() || g.members.empty()) {
        ChainBuild(g);
        return;
    }
    uint32_t newest = g.chain.back() == slot ? was : g_activity[(size_t)g.chain.back()];
    if (now < newest || now < was) {
        ChainBuild(g);
        return;
    }
    if (slot == g.members[0]) {
        g.chain.assign(1, slot);
        return;
    }
    while (!g.chain.empty() && g.chain.back() >= slot)
        g.chain.pop_back();
    if (g.chain.empty()) {
        ChainBuild(g);
        return;
    }
    if (now > g_activity[(size_t)g.chain.back()])
        g.chain.push_back(slot);
}

// Merges an entry into rows[0..n) (index: row of each client name); 1 when it took a
// new row.
int Merge(MwtpClientRow* rows, int n, const MwtpClientRow& r, bool takeUser,
          NameIndex& index)
{
    auto found = index.find(r.client);
    if (found != index.end()) {
        MergeInto(rows[found->second], r, takeUser);
        return 0;
    }
    rows[n] = r;
    index.emplace(rows[n].client, n);
    return 1;
}

} // namespace

int MwtpLockEnter(void)
{
    return MUTEX_ENTER(&g_lock);
}

void MwtpLockLeave(void)
{
    MUTEX_LEAVE(&g_lock);
}

int MwtpClientListOpen(void)
{
    if (!MwtpLockEnter())
        return 0;
    int ok = 1;
    if (!g_list) {
        ok = ShmOpen(&g_shm, MWTP_CLIENT_LIST_NAME, sizeof(MwtpClientList));
        if (ok)
            g_list = (MwtpClientList*)g_shm.base;
        g_viewWhole = false;  // a list mapped anew shows nothing of ours yet
    }
    MwtpLockLeave();
    return ok;
}

void MwtpClientListClose(void)
{
    if (!MwtpLockEnter())
        return;
    if (g_list) {
        ShmClose(&g_shm);
        g_list = nullptr;
        g_viewWhole = false;
    }
    MwtpLockLeave();
}

const MwtpClientList* MwtpClientListView(void)
{
    return g_list;
}

extern "C" int MwtpClientsPublish(void)
{
    if (!g_list)
        return 0;
    uint32_t now = (uint32_t)TimeNow();
    // Rows are built aside, then written under the list's sequence word.
    static MwtpClientRow rows[MWTP_CLIENT_ROWS];
    uint32_t stamp = ++g_publication;
    if (stamp == 0) {  // wrapped: no group may look as if it had a row already
        for (NameGroup& g : g_groups)
            g.stamp = 0;
        stamp = ++g_publication;
    }
    static int rowGroup[MWTP_CLIENT_ROWS];
    int n = 0;
    size_t i = 0;
    uint32_t oldest = now;
    for (; i < g_high && n < MWTP_CLIENT_ROWS; ++i) {
        MwtpClientEntry& e = g_table[i];
        if (!InUse(e))
            continue;
        if (e.row.lastActivity < now - MWTP_CLIENT_EXPIRY) {
            FreeEntry(e);
            continue;
        }
        oldest = std::min(oldest, e.row.lastActivity);
        NameGroup& g = g_groups[(size_t)e.group];
        if (g.stamp == stamp) {
            MergeInto(rows[g.row], e.row, true);
        } else {
            g.stamp = stamp;
            g.row = n;
            rowGroup[n] = e.group;
            rows[n++] = e.row;
        }
    }
    // Entries behind a cut list are neither published nor expired in this pass.
    bool whole = true;
    for (; i < g_high && whole; ++i)
        whole = !InUse(g_table[i]);
    // Newest first (MwtpClientCompare); the order is sorted, not the 200-byte rows.
    static int order[MWTP_CLIENT_ROWS];
    for (int k = 0; k < n; ++k)
        order[k] = k;
    std::stable_sort(order, order + n,
                     [](int a, int b) { return rows[a].lastActivity > rows[b].lastActivity; });
    uint32_t begun = SeqWriteBegin(&g_list->changeCount);
    for (int k = 0; k < n; ++k)
        SeqStoreWords(&g_list->rows[k], &rows[order[k]], sizeof(MwtpClientRow));
    __atomic_store_n(&g_list->rowCount, (uint32_t)n, __ATOMIC_RELAXED);
    SeqWriteEnd(&g_list->changeCount, begun);
    g_rowGroup.resize((size_t)n);
    for (NameGroup& g : g_groups)
        g.pos = -1;
    for (int k = 0; k < n; ++k) {
        g_rowGroup[(size_t)k] = rowGroup[order[k]];
        g_groups[(size_t)rowGroup[order[k]]].pos = k;
    }
    g_viewWhole = whole;
    g_oldest = oldest;
    return 1;
}

namespace {

// Publishes a change of one group's entries (group -1: none) by rewriting only its row
// and moving it up past the rows of older activity, one row per older second, so a
// busy server writes a few rows per request instead of the whole list. The result is
// the list a whole publication gives: rows newest first, each merged in table order.
// Falls back to a whole publication when one is due anyway (an entry to expire, a new
// row that does not fit, a list cut at its size).
int PublishGroup(int group)
{
    if (!g_list)
        return 0;
    uint32_t now = (uint32_t)TimeNow();
    if (!g_viewWhole || g_oldest < now - MWTP_CLIENT_EXPIRY)
        return MwtpClientsPublish();
    if (group < 0)
        return 1;
    NameGroup& g = g_groups[(size_t)group];
    if (g.members.empty() || (g.pos < 0 && g_rowGroup.size() >= MWTP_CLIENT_ROWS))
        return MwtpClientsPublish();
    // A later entry changes the merged row only when it is newer than all before it:
    // the chain's. Of those the last wins, for service and status the last that is not
    // a status query, for the user the last that names one.
    if (!g.chainValid)
        ChainBuild(g);
    MwtpClientRow row = g_table[(size_t)g.chain[0]].row;
    if (g.chain.size() > 1) {
        row.lastActivity = g_table[(size_t)g.chain.back()].row.lastActivity;
        for (size_t k = g.chain.size(); k-- > 1;) {
            const MwtpClientRow& r = g_table[(size_t)g.chain[k]].row;
            if (r.service != 1) {
                row.service = r.service;
                row.status = r.status;
                break;
            }
        }
        for (size_t k = g.chain.size(); k-- > 1;) {
            const MwtpClientRow& r = g_table[(size_t)g.chain[k]].row;
            if (r.user[0]) {
                memcpy(row.user, r.user, sizeof row.user);
                break;
            }
        }
    }
    row.connections = g_table[(size_t)g.members[0]].row.connections + (uint32_t)g.members.size() - 1;
    int count = (int)g_rowGroup.size();
    int cur = g.pos;
    if (cur < 0) {
        cur = count++;
        g_rowGroup.push_back(group);
    } else if (row.lastActivity < g_list->rows[cur].lastActivity) {
        return MwtpClientsPublish();  // only a removal makes a row older
    }
    MwtpClientRow* rows = g_list->rows;
    uint32_t begun = SeqWriteBegin(&g_list->changeCount);
    while (cur > 0 && rows[cur - 1].lastActivity < row.lastActivity) {
        // The first row of the next older second takes this row's place.
        uint32_t t = rows[cur - 1].lastActivity;
        int first = (int)(std::lower_bound(rows, rows + cur, t, [](const MwtpClientRow& r, uint32_t v) {
                              return r.lastActivity > v;
                          }) - rows);
        SeqStoreWords(&rows[cur], &rows[first], sizeof(MwtpClientRow));
        g_rowGroup[(size_t)cur] = g_rowGroup[(size_t)first];
        g_groups[(size_t)g_rowGroup[(size_t)cur]].pos = cur;
        cur = first;
    }
    SeqStoreWords(&rows[cur], &row, sizeof(MwtpClientRow));
    g_rowGroup[(size_t)cur] = group;
    g.pos = cur;
    __atomic_store_n(&g_list->rowCount, (uint32_t)count, __ATOMIC_RELAXED);
    SeqWriteEnd(&g_list->changeCount, begun);
    return 1;
}

} // namespace

extern "C" int MwtpClientAdd(uint32_t id, uint32_t id2, const NetAddress* peer, const char* user,
                             const char* userAgent, const char* clientId)
{
    if (!MwtpLockEnter())
        return 0;
    int made = 0;
    if (!Find(id, id2)) {
        size_t slot = 0;
        while (slot < g_high && InUse(g_table[slot]))
            ++slot;
        if (slot >= g_table.size()) {
            g_table.resize(g_table.size() + 128);
            g_activity.resize(g_table.size());
        }
        if (slot >= g_high)
            g_high = slot + 1;
        MwtpClientEntry& e = g_table[slot];
        memset(&e, 0, sizeof e);
        e.id = id;
        e.id2 = id2;
        if (peer)
            e.row.peer = *peer;
        if (user && *user)
            StrCopy(e.row.user, user, sizeof e.row.user);
        if (userAgent && *userAgent)
            StrCopy(e.row.userAgent, userAgent, sizeof e.row.userAgent);
        if (clientId && *clientId) {
            StrCopy(e.row.client, clientId, sizeof e.row.client);
        } else {
            char text[64] = "";
            if (peer)
                AddrToText(text, sizeof text, peer);
            snprintf(e.row.client, sizeof e.row.client, "anon@%s", text);
        }
        SetActivity(e, (uint32_t)TimeNow());
        e.row.connections = 1;
        g_slots[Key(id, id2)] = (int)slot;
        e.group = TakeGroup(e.row.client, (int)slot);
        ChainTouched(g_groups[(size_t)e.group], (int)slot, 0, e.row.lastActivity);
        made = 1;
        PublishGroup(e.group);
    } else {
        PublishGroup(-1);
    }
    MwtpLockLeave();
    return made;
}

extern "C" int MwtpClientUpdate(uint32_t id, uint32_t id2, uint32_t service, uint32_t status)
{
    if (!MwtpLockEnter())
        return 0;
    int found = 1;
    if (!g_table.empty()) {
        MwtpClientEntry* e = Find(id, id2);
        found = e != nullptr;
        if (e) {
            // A status query does not hide the service of a real job.
            if (e->row.service == 0 || service != 1) {
                e->row.service = service;
                e->row.status = status;
            }
            uint32_t was = e->row.lastActivity;
            SetActivity(*e, (uint32_t)TimeNow());
            ChainTouched(g_groups[(size_t)e->group], (int)(e - g_table.data()), was, e->row.lastActivity);
            PublishGroup(e->group);
        }
    }
    MwtpLockLeave();
    return found;
}

extern "C" int MwtpClientRemove(uint32_t id, uint32_t id2)
{
    if (!MwtpLockEnter())
        return 0;
    int found = 1;
    if (!g_table.empty()) {
        MwtpClientEntry* e = Find(id, id2);
        found = e != nullptr;
        if (e) {
            FreeEntry(*e);
            MwtpClientsPublish();
        }
    }
    MwtpLockLeave();
    return found;
}

extern "C" int MwtpClientRetire(uint32_t id, uint32_t id2)
{
    if (!MwtpLockEnter())
        return 0;
    MwtpClientEntry* e = g_table.empty() ? nullptr : Find(id, id2);
    if (e) {
        // Id 0 is no socket; the serial skips 0, which would free the entry, and keys
        // still in use after a wrap.
        do {
            ++g_retired;
        } while (g_retired == 0 || Find(0, g_retired));
        int slot = (int)(e - g_table.data());
        g_slots.erase(Key(e->id, e->id2));
        e->id = 0;
        e->id2 = g_retired;
        g_slots[Key(0, g_retired)] = slot;
    }
    MwtpLockLeave();
    return e != nullptr;
}

extern "C" int MwtpClientCount(void)
{
    if (!MwtpLockEnter())
        return 0;
    int n = (int)g_names.size();
    MwtpLockLeave();
    return n;
}

extern "C" int MwtpClientsCopy(MwtpClientRow* rows, int count)
{
    if (!rows || count <= 0)
        return MwtpClientCount();
    if (!MwtpLockEnter())
        return 0;
    NameIndex index;
    int n = 0;
    for (size_t i = 0; i < g_high && n < count; ++i)
        if (InUse(g_table[i]))
            n += Merge(rows, n, g_table[i].row, false, index);
    MwtpLockLeave();
    return n;
}

int MwtpClientListRead(const MwtpClientList* list, MwtpClientRow* rows, uint32_t* count, uint32_t* change)
{
    for (int t = 0; list && t < 1000; ++t) {
        uint32_t begun = SeqReadBegin(&list->changeCount);
        if (!(begun & 1)) {
            uint32_t n = __atomic_load_n(&list->rowCount, __ATOMIC_RELAXED);
            if (n > MWTP_CLIENT_ROWS)
                n = MWTP_CLIENT_ROWS;
            SeqLoadWords(rows, list->rows, n * sizeof(MwtpClientRow));
            if (SeqReadValid(&list->changeCount, begun)) {
                *count = n;
                if (change)
                    *change = begun;
                return 1;
            }
        }
        std::this_thread::yield();
    }
    return 0;
}

extern "C" void MwtpClientsClear(void)
{
    if (!MwtpLockEnter())
        return;
    std::vector<MwtpClientEntry>().swap(g_table);
    std::vector<uint32_t>().swap(g_activity);
    g_slots.clear();
    g_names.clear();
    g_groups.clear();
    g_freeGroups.clear();
    g_high = 0;
    g_rowGroup.clear();
    g_viewWhole = false;
    if (g_list) {
        uint32_t begun = SeqWriteBegin(&g_list->changeCount);
        __atomic_store_n(&g_list->rowCount, 0u, __ATOMIC_RELAXED);
        SeqWriteEnd(&g_list->changeCount, begun);
    }
    MwtpLockLeave();
}
