// ODBC access layer: shared connections, cursors with columns read by index or name.
#include "odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "log.h"
#include "strutil.h"
#include "trackedlock.h"

static_assert(sizeof(OdbcTimestamp) == sizeof(SQL_TIMESTAMP_STRUCT), "timestamp layout");

namespace {

enum ColumnKind { KIND_TEXT, KIND_INT, KIND_DOUBLE, KIND_TIME };

struct OdbcColumn {
    char name[256];
    SQLSMALLINT sqlType;
    uint32_t columnSize;
    SQLSMALLINT decimalDigits;
    SQLSMALLINT nullable;
    ColumnKind kind;
    bool bound;                 // bound once with SQLBindCol; else read per row
    std::vector<char> data;     // text value (NUL-terminated)
    const char* boundData;      // the text buffer as the driver knows it (bound text)
    size_t boundSize;
    SQLLEN indicator;           // SQL_NULL_DATA = NULL
    SQLINTEGER intValue;
    double doubleValue;
    SQL_TIMESTAMP_STRUCT ts;
    std::vector<char> text;     // conversions to text, made on first need
};

// A statement prepared once and kept on its connection for the next use of the same
// SQL text, with its result columns described and bound. An entry is busy while one
// caller uses it; only idle entries are found, reused or evicted (all under the lock).
struct CachedStatement {
    std::string sql;
    SQLHSTMT handle = nullptr;  // nullptr: not prepared yet (or the entry is empty)
    bool busy = false;
    bool described = false;     // columns describe this statement's result
    bool stale = false;         // the schema changed while busy: not kept after this use
    uint64_t lastUse = 0;
    std::vector<OdbcColumn> columns;
    // Parameters stay bound to these buffers from one use to the next: a value is
    // copied in, and only a value that outgrows its buffer, or another count of
    // values, binds again. -1: nothing bound.
    int paramCount = -1;
    std::vector<std::vector<char>> paramBuf;
    std::vector<SQLLEN> paramInd;
};

struct OdbcConnection {
    SQLHDBC handle;             // nullptr = entry free
    std::string dsn;
    std::string user;
    unsigned char passDigest[32]; // only a digest is kept to recognise the same login
    char lastError[ODBC_ERROR_TEXT_MAX];
    uint32_t refCount;
    bool anyColumn;             // driver lets unbound columns sit between bound ones
    bool boundText;             // ... and reads a bound column again (long texts)
    CachedStatement cache[ODBC_STATEMENT_CACHE];
    uint64_t cacheTick;
};

struct OdbcStatement {
    uint32_t connection;
    std::atomic<uint32_t> inUse{0};
    std::atomic<uint32_t> generation{0};  // part of the cursor id, so stale ids miss
    SQLHSTMT handle;
    int cacheSlot = -1;         // entry of the connection's cache, -1 = own handle
    bool failed = false;        // an error on the handle: it is not kept for reuse
    std::vector<OdbcColumn> ownColumns;
    std::vector<OdbcColumn>* cols = &ownColumns;  // the cache entry's when cached
    std::atomic<uint32_t> lastUse{0};
    int countRow = -1;          // a statement without a result set: 1 while its row count is unread
};

SQLHENV g_env = nullptr;
TrackedLock g_lock = TRACKED_LOCK_INITIALIZER;
OdbcConnection g_conn[ODBC_MAX_CONNECTIONS];
OdbcStatement g_stmt[ODBC_MAX_CURSORS];
TimeValue (*g_now)() = nullptr;
void (*g_sleep)(uint32_t) = nullptr;

const int kGenShift = 10;                 // 1024 cursors = 10 bits of index
const uint32_t kGenMax = 0x1FFFFF;        // keeps ids positive

// The lock names this file's own source as its holder.
#define LOCK() MutexEnter(&g_lock, MUTEX_LIMIT_MS, __FILE__, __LINE__)
#define UNLOCK() MutexLeave(&g_lock, __FILE__, __LINE__)

TimeValue Now() { return g_now ? g_now() : TimeNow(); }

void SleepMs(uint32_t ms)
{
    if (g_sleep)
        g_sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void PasswordDigest(const char* password, unsigned char out[32])
{
    unsigned int len = 32;
    EVP_Digest(password, strlen(password), out, &len, EVP_sha256(), nullptr);
}

bool ConnectionOpen(int c)
{
    return c >= 0 && c < ODBC_MAX_CONNECTIONS && g_conn[c].handle;
}

// Entry of a cursor id whose generation still matches, else nullptr.
OdbcStatement* StatementOf(int cursor)
{
    if (cursor < 0)
        return nullptr;
    uint32_t index = (uint32_t)cursor & (ODBC_MAX_CURSORS - 1);
    uint32_t gen = (uint32_t)cursor >> kGenShift;
    OdbcStatement* s = &g_stmt[index];
    if (!s->inUse.load() || s->generation.load() != gen)
        return nullptr;
    return s;
}

void ColumnsFree(OdbcStatement* s)
{
    s->ownColumns.clear();
    s->ownColumns.shrink_to_fit();
    s->cols = &s->ownColumns;
}

void CacheEntryDrop(CachedStatement& e)
{
    if (e.handle)
        SQLFreeHandle(SQL_HANDLE_STMT, e.handle);
    e.handle = nullptr;
    e.busy = false;
    e.described = false;
    e.stale = false;
    e.columns.clear();
    e.paramCount = -1;
    e.paramBuf.clear();
    e.paramInd.clear();
}

// An idle prepared statement of this SQL text, else an empty or the least recently
// used idle entry made ready for it; marked busy. -1 when every entry is busy.
// Caller holds the lock.
int CacheAcquire(int connection, const char* sql)
{
    OdbcConnection& c = g_conn[connection];
    size_t len = strlen(sql);
    int empty = -1, oldest = -1;
    for (int i = 0; i < ODBC_STATEMENT_CACHE; i++) {
        CachedStatement& e = c.cache[i];
        if (e.busy)
            continue;
        if (!e.handle) {
            if (empty < 0)
                empty = i;
            continue;
        }
        if (e.sql.size() == len && memcmp(e.sql.data(), sql, len) == 0) {
            e.busy = true;
            return i;
        }
        if (oldest < 0 || e.lastUse < c.cache[oldest].lastUse)
            oldest = i;
    }
    int i = empty >= 0 ? empty : oldest;
    if (i < 0)
        return -1;
    CachedStatement& e = c.cache[i];
    CacheEntryDrop(e);
    e.sql.assign(sql, len);
    e.busy = true;
    return i;
}

// Gives a cache entry back after a use: the handle stays prepared for the next one,
// unless the use failed. Caller holds the lock.
void CacheRelease(int connection, int slot, SQLHSTMT handle, bool keep)
{
    OdbcConnection& c = g_conn[connection];
    CachedStatement& e = c.cache[slot];
    e.handle = handle;
    if (!keep || e.stale) {
        CacheEntryDrop(e);
        return;
    }
    e.busy = false;
    e.lastUse = ++c.cacheTick;
}

// A statement that changes the schema (CREATE, ALTER, DROP) leaves what was prepared
// before it describing tables as they were: nothing prepared so far is used again, on
// any connection. Caller holds the lock.
bool ChangesSchema(const char* sql)
{
    while (isspace((unsigned char)*sql))
        sql++;
    for (const char* word : {"CREATE", "ALTER", "DROP"}) {
        size_t n = strlen(word);
        if (strncasecmp(sql, word, n) == 0 && !isalnum((unsigned char)sql[n]) && sql[n] != '_')
            return true;
    }
    return false;
}

void CacheForgetAll()
{
    for (int i = 0; i < ODBC_MAX_CONNECTIONS; i++) {
        if (!g_conn[i].handle)
            continue;
        for (auto& e : g_conn[i].cache) {
            if (e.busy)
                e.stale = true;
            else
                CacheEntryDrop(e);
        }
    }
}

// Frees every kept statement of a connection (before it disconnects). Caller holds
// the lock.
void CacheClear(int connection)
{
    for (auto& e : g_conn[connection].cache) {
        CacheEntryDrop(e);
        e.sql.clear();
    }
}

// Frees handle and buffers and marks the entry free; caller holds the lock. A kept
// statement goes back to its connection's cache with its cursor closed, unless keep
// is false (an error, or a cursor taken away from its holder).
void StatementRelease(OdbcStatement* s, bool keep = true)
{
    if (s->cacheSlot >= 0) {
        keep = keep && !s->failed && s->handle;
        if (keep)
            SQLFreeStmt(s->handle, SQL_CLOSE);
        CacheRelease((int)s->connection, s->cacheSlot, s->handle, keep);
    } else if (s->handle) {
        SQLFreeHandle(SQL_HANDLE_STMT, s->handle);
    }
    s->handle = nullptr;
    s->cacheSlot = -1;
    s->failed = false;
    s->countRow = -1;
    ColumnsFree(s);
    s->inUse.store(0);
}

// First free cursor entry, or the first one idle for too long; caller holds the lock.
int StatementAlloc()
{
    for (int i = 0; i < ODBC_MAX_CURSORS; i++)
        if (!g_stmt[i].inUse.load())
            return i;
    TimeValue now = Now();
    for (int i = 0; i < ODBC_MAX_CURSORS; i++) {
        if ((int64_t)now - (int64_t)g_stmt[i].lastUse.load() > ODBC_CURSOR_IDLE_SECONDS) {
            StatementRelease(&g_stmt[i], false);
            return i;
        }
    }
    return -1;
}

int CursorId(int index)
{
    return (int)((g_stmt[index].generation.load() << kGenShift) | (uint32_t)index);
}

// Binds each value as a character input parameter; the arrays must outlive execution.
bool BindParams(int connection, SQLHSTMT h, const char* const* params, int count,
                std::vector<SQLLEN>& ind)
{
    if (count <= 0)
        return true;
    if (!params)
        return false;
    ind.assign(count, 0);
    for (int i = 0; i < count; i++) {
        const char* v = params[i];
        SQLULEN len = v ? strlen(v) : 0;
        ind[i] = v ? (SQLLEN)len : SQL_NULL_DATA;
        SQLRETURN rc = SQLBindParameter(h, (SQLUSMALLINT)(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                        SQL_VARCHAR, len ? len : 1, 0, (SQLPOINTER)v,
                                        (SQLLEN)len, &ind[i]);
        if (!SQL_SUCCEEDED(rc)) {
            OdbcErrorLog(connection, SQL_HANDLE_STMT, h);
            return false;
        }
    }
    return true;
}

// Binds the values of a kept statement: each is copied into the entry's buffer for
// it, and the driver is told only of a buffer that is new or had to grow.
bool BindKeptParams(int connection, CachedStatement& e, SQLHSTMT h, const char* const* params,
                    int count)
{
    if (count < 0)
        count = 0;
    if (count > 0 && !params)
        return false;
    if (e.paramCount != count) {
        // Bindings of an earlier use must not stand in for values not given now.
        if (e.paramCount > 0 && !SQL_SUCCEEDED(SQLFreeStmt(h, SQL_RESET_PARAMS))) {
            OdbcErrorLog(connection, SQL_HANDLE_STMT, h);
            return false;
        }
        e.paramBuf.assign((size_t)count, std::vector<char>());
        e.paramInd.assign((size_t)count, 0);
    }
    bool fresh = e.paramCount != count;
    e.paramCount = -1;   // until every value is bound
    for (int i = 0; i < count; i++) {
        const char* v = params[i];
        size_t len = v ? strlen(v) : 0;
        std::vector<char>& buf = e.paramBuf[(size_t)i];
        bool bind = fresh || buf.size() < len + 1;
        if (buf.size() < len + 1)
            buf.resize(std::max(len + 1, std::max<size_t>(64, buf.size() * 2)));
        if (len)
            memcpy(buf.data(), v, len);
        buf[len] = 0;
        e.paramInd[(size_t)i] = v ? (SQLLEN)len : SQL_NULL_DATA;
        if (!bind)
            continue;
        SQLRETURN rc = SQLBindParameter(h, (SQLUSMALLINT)(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                        buf.size() - 1, 0, buf.data(), (SQLLEN)buf.size(),
                                        &e.paramInd[(size_t)i]);
        if (!SQL_SUCCEEDED(rc)) {
            OdbcErrorLog(connection, SQL_HANDLE_STMT, h);
            return false;
        }
    }
    e.paramCount = count;
    return true;
}

ColumnKind KindOf(SQLSMALLINT type)
{
    switch (type) {
    case SQL_INTEGER: case SQL_SMALLINT:
        return KIND_INT;
    case SQL_FLOAT: case SQL_REAL: case SQL_DOUBLE:
        return KIND_DOUBLE;
    case SQL_DATETIME: case SQL_TYPE_DATE: case SQL_TYPE_TIME: case SQL_TYPE_TIMESTAMP:
        return KIND_TIME;
    default:
        return KIND_TEXT;
    }
}

// Reads a column that is not bound into its buffers after a fetch. Text grows its
// buffer until the whole value is in, so long and multi-byte values arrive whole.
bool ReadColumn(int connection, SQLHSTMT h, SQLUSMALLINT n, OdbcColumn& c)
{
    SQLRETURN rc;
    switch (c.kind) {
    case KIND_INT:
        rc = SQLGetData(h, n, SQL_C_SLONG, &c.intValue, 0, &c.indicator);
        break;
    case KIND_DOUBLE:
        rc = SQLGetData(h, n, SQL_C_DOUBLE, &c.doubleValue, 0, &c.indicator);
        break;
    case KIND_TIME:
        rc = SQLGetData(h, n, SQL_C_TYPE_TIMESTAMP, &c.ts, sizeof c.ts, &c.indicator);
        break;
    default: {
        size_t have = 0;
        for (;;) {
            SQLLEN ind = 0;
            rc = SQLGetData(h, n, SQL_C_CHAR, c.data.data() + have,
                            (SQLLEN)(c.data.size() - have), &ind);
            if (rc == SQL_NO_DATA) {      // nothing more after a piece
                rc = SQL_SUCCESS;
                break;
            }
            if (!SQL_SUCCEEDED(rc))
                break;
            if (ind == SQL_NULL_DATA) {
                c.indicator = SQL_NULL_DATA;
                c.data[0] = 0;
                return true;
            }
            size_t room = c.data.size() - have - 1;
            bool more = ind == SQL_NO_TOTAL || (size_t)ind > room;
            if (!more) {
                have += (size_t)ind;
                break;
            }
            have += room;
            size_t want = ind == SQL_NO_TOTAL ? c.data.size() * 2 : have + (size_t)ind - room + 1;
            if (want < c.data.size() * 2)
                want = c.data.size() * 2;
            c.data.resize(want);
        }
        if (SQL_SUCCEEDED(rc)) {
            c.data[have] = 0;
            c.indicator = (SQLLEN)have;
        }
        break;
    }
    }
    if (!SQL_SUCCEEDED(rc)) {
        OdbcErrorLog(connection, SQL_HANDLE_STMT, h);
        return false;
    }
    return true;
}

// Describes and binds the result columns; numbers and dates are bound once, text is
// read per row (when the driver allows it next to bound columns).
bool SetupColumns(int connection, OdbcStatement* s, bool* described)
{
    SQLSMALLINT count = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(s->handle, &count)) || count < 0) {
        OdbcErrorLog(connection, SQL_HANDLE_STMT, s->handle);
        return false;
    }
    // A kept statement has its columns described and bound from an earlier use; they
    // only start empty again, as fresh ones would.
    if (*described && (size_t)count == s->cols->size()) {
        for (auto& c : *s->cols) {
            c.indicator = SQL_NULL_DATA;
            if (!c.data.empty())
                c.data[0] = 0;
        }
        return true;
    }
    *described = false;
    if (!s->cols->empty())
        SQLFreeStmt(s->handle, SQL_UNBIND);
    s->cols->assign((size_t)count, OdbcColumn{});
    bool anyColumn = g_conn[connection].anyColumn;
    for (SQLSMALLINT i = 0; i < count; i++) {
        OdbcColumn& c = (*s->cols)[i];
        SQLSMALLINT nameLen = 0;
        SQLULEN size = 0;
        SQLRETURN rc = SQLDescribeCol(s->handle, (SQLUSMALLINT)(i + 1), (SQLCHAR*)c.name,
                                      sizeof c.name, &nameLen, &c.sqlType, &size,
                                      &c.decimalDigits, &c.nullable);
        if (!SQL_SUCCEEDED(rc)) {
            OdbcErrorLog(connection, SQL_HANDLE_STMT, s->handle);
            return false;
        }
        c.columnSize = size > 63336 || size == 0 ? 65536 : (uint32_t)size;
        c.kind = KindOf(c.sqlType);
        c.indicator = SQL_NULL_DATA;
        if (c.kind == KIND_TEXT) {
            // Room for the declared width in UTF-8; longer values grow it when read.
            size_t first = (size_t)c.columnSize * 4 + 1;
            c.data.assign(first < 1024 ? first : 1024, 0);
            if (!anyColumn || !g_conn[connection].boundText)
                continue;
        } else if (!anyColumn) {
            continue;
        }
        SQLRETURN b;
        if (c.kind == KIND_TEXT) {
            // A value longer than the buffer is read again whole after the fetch.
            b = SQLBindCol(s->handle, (SQLUSMALLINT)(i + 1), SQL_C_CHAR, c.data.data(), (SQLLEN)c.data.size(),
                           &c.indicator);
            c.boundData = c.data.data();
            c.boundSize = c.data.size();
        } else if (c.kind == KIND_INT)
            b = SQLBindCol(s->handle, (SQLUSMALLINT)(i + 1), SQL_C_SLONG, &c.intValue, 0, &c.indicator);
        else if (c.kind == KIND_DOUBLE)
            b = SQLBindCol(s->handle, (SQLUSMALLINT)(i + 1), SQL_C_DOUBLE, &c.doubleValue, 0, &c.indicator);
        else
            b = SQLBindCol(s->handle, (SQLUSMALLINT)(i + 1), SQL_C_TYPE_TIMESTAMP, &c.ts, sizeof c.ts, &c.indicator);
        if (!SQL_SUCCEEDED(b)) {
            OdbcErrorLog(connection, SQL_HANDLE_STMT, s->handle);
            return false;
        }
        c.bound = true;
    }
    *described = true;
    return true;
}

// The column rule: small values are indexes, "#n" a number, other text a name.
int ColumnIndex(const OdbcStatement* s, const char* column)
{
    int count = (int)s->cols->size();
    uintptr_t v = (uintptr_t)column;
    if (v < ODBC_COLUMN_INDEX_LIMIT)
        return (int)v < count ? (int)v : -1;
    if (column[0] == '#') {
        if (!isdigit((unsigned char)column[1]))
            return -1;
        char* end = nullptr;
        long n = strtol(column + 1, &end, 10);
        return n >= 0 && n < count ? (int)n : -1;
    }
    for (int i = 0; i < count; i++)
        if (strcasecmp((*s->cols)[i].name, column) == 0)
            return i;
    return -1;
}

OdbcColumn* ColumnOf(int cursor, const char* column)
{
    OdbcStatement* s = StatementOf(cursor);
    if (!s)
        return nullptr;
    s->lastUse.store(Now());
    int i = ColumnIndex(s, column);
    return i < 0 ? nullptr : &(*s->cols)[i];
}

// A statement without a result set (UPDATE, INSERT, DELETE) gives one row instead: the
// column "rowcount" with the number of rows it changed (-1 when the driver cannot
// tell), so that a caller learns whether a conditional update took. False for a
// statement with a result set.
bool CountRow(OdbcStatement* s, SQLRETURN executed)
{
    SQLSMALLINT count = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(s->handle, &count)) || count != 0)
        return false;
    SQLLEN rows = 0;
    if (executed != SQL_NO_DATA && !SQL_SUCCEEDED(SQLRowCount(s->handle, &rows)))
        rows = -1;
    std::string text = std::to_string((long long)rows);
    s->ownColumns.assign(1, OdbcColumn{});
    OdbcColumn& c = s->ownColumns[0];
    snprintf(c.name, sizeof c.name, "rowcount");
    c.sqlType = SQL_INTEGER;
    c.columnSize = 20;
    c.kind = KIND_TEXT;
    c.data.assign(text.begin(), text.end());
    c.data.push_back(0);
    c.indicator = (SQLLEN)text.size();
    s->cols = &s->ownColumns;
    s->countRow = 1;
    return true;
}

// Text buffer for conversions, made once per column.
char* TextBuffer(OdbcColumn& c, size_t size)
{
    if (c.text.size() < size)
        c.text.assign(size, 0);
    return c.text.data();
}

} // namespace

int OdbcInit()
{
    if (g_env)
        return 1;
    if (!LOCK())
        return 0;
    int ok = 1;
    if (!g_env) {
        for (auto& c : g_conn) {
            c.handle = nullptr;
            c.refCount = 0;
        }
        for (auto& s : g_stmt) {
            s.handle = nullptr;
            s.cacheSlot = -1;
            s.failed = false;
            s.inUse.store(0);
            ColumnsFree(&s);
        }
        SQLHENV env = nullptr;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
            LogPrintf("odbc error: can't allocate the ODBC environment");
            ok = 0;
        } else if (!SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0))) {
            OdbcErrorLog(-1, SQL_HANDLE_ENV, env);
            SQLFreeHandle(SQL_HANDLE_ENV, env);
            ok = 0;
        } else {
            g_env = env;
        }
    }
    UNLOCK();
    return ok;
}

void OdbcDone()
{
    if (!g_env || !LOCK())
        return;
    for (auto& s : g_stmt)
        if (s.inUse.load())
            StatementRelease(&s);
    for (int i = 0; i < ODBC_MAX_CONNECTIONS; i++) {
        OdbcConnection& c = g_conn[i];
        if (!c.handle)
            continue;
        CacheClear(i);
        SQLDisconnect(c.handle);
        SQLFreeHandle(SQL_HANDLE_DBC, c.handle);
        c.handle = nullptr;
        c.refCount = 0;
    }
    SQLFreeHandle(SQL_HANDLE_ENV, g_env);
    g_env = nullptr;
    UNLOCK();
}

// Index of an open connection with this login, or -1; caller holds the lock.
static int FindConnection(const char* dsn, const char* user, const unsigned char digest[32])
{
    for (int i = 0; i < ODBC_MAX_CONNECTIONS; i++) {
        const OdbcConnection& c = g_conn[i];
        if (c.handle && strcasecmp(c.dsn.c_str(), dsn) == 0 && c.user == user &&
            memcmp(c.passDigest, digest, 32) == 0)
            return i;
    }
    return -1;
}

// First free entry, or -1; caller holds the lock.
static int FreeConnectionSlot()
{
    for (int i = 0; i < ODBC_MAX_CONNECTIONS; i++)
        if (!g_conn[i].handle)
            return i;
    return -1;
}

static void Disconnect(SQLHDBC h)
{
    SQLDisconnect(h);
    SQLFreeHandle(SQL_HANDLE_DBC, h);
}

int OdbcConnect(const char* dsn, const char* user, const char* password)
{
    if (!g_env || !dsn || !*dsn)
        return -1;
    if (!user)
        user = "";
    if (!password)
        password = "";
    unsigned char digest[32];
    PasswordDigest(password, digest);
    if (!LOCK())
        return -1;
    int index = FindConnection(dsn, user, digest);
    if (index >= 0) {
        g_conn[index].refCount++;
        UNLOCK();
        return index;
    }
    bool full = FreeConnectionSlot() < 0;
    UNLOCK();
    if (full)
        return -1;

    // The driver's connect may take as long as the network lets it: it runs outside
    // the lock, so that a data source that does not answer stalls only this caller.
    SQLHDBC h = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, g_env, &h))) {
        OdbcErrorLog(-1, SQL_HANDLE_ENV, g_env);
        return -1;
    }
    SQLRETURN rc = SQLConnect(h, (SQLCHAR*)dsn, SQL_NTS, (SQLCHAR*)user, SQL_NTS,
                              (SQLCHAR*)password, SQL_NTS);
    if (rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) {
        OdbcErrorLog(-1, SQL_HANDLE_DBC, h);
        SQLFreeHandle(SQL_HANDLE_DBC, h);
        return -1;
    }
    SQLUINTEGER ext = 0;
    bool anyColumn = SQL_SUCCEEDED(SQLGetInfo(h, SQL_GETDATA_EXTENSIONS, &ext, sizeof ext, nullptr)) &&
                     (ext & SQL_GD_ANY_COLUMN);
    bool boundText = anyColumn && (ext & SQL_GD_BOUND);

    if (!LOCK()) {
        Disconnect(h);
        return -1;
    }
    // Another caller may have opened the same login meanwhile: share that one.
    index = FindConnection(dsn, user, digest);
    if (index >= 0) {
        g_conn[index].refCount++;
        UNLOCK();
        Disconnect(h);
        return index;
    }
    index = FreeConnectionSlot();
    if (index < 0) {
        UNLOCK();
        Disconnect(h);
        return -1;
    }
    OdbcConnection& c = g_conn[index];
    c.anyColumn = anyColumn;
    c.boundText = boundText;
    c.dsn = dsn;
    c.user = user;
    memcpy(c.passDigest, digest, sizeof digest);
    c.lastError[0] = 0;
    c.refCount = 1;
    c.cacheTick = 0;
    c.handle = h;
    UNLOCK();
    return index;
}

int OdbcRelease(int connection)
{
    if (connection < 0 || connection >= ODBC_MAX_CONNECTIONS)
        return 0;
    if (!g_conn[connection].handle)
        return 1;
    if (!LOCK())
        return 0;
    OdbcConnection& c = g_conn[connection];
    if (c.handle && c.refCount > 0)
        c.refCount--;
    if (c.handle && c.refCount < 1) {
        for (auto& s : g_stmt)
            if (s.inUse.load() && s.connection == (uint32_t)connection)
                StatementRelease(&s);
        CacheClear(connection);
        SQLDisconnect(c.handle);
        SQLFreeHandle(SQL_HANDLE_DBC, c.handle);
        c.handle = nullptr;
        c.refCount = 0;
    }
    UNLOCK();
    return 1;
}

const char* OdbcLastError(int connection)
{
    return ConnectionOpen(connection) ? g_conn[connection].lastError : nullptr;
}

// A statement handle for the SQL text: a kept one, already prepared, when the
// connection has one idle, else a new one (kept afterwards when the cache has room).
// Returns the cache slot or -1 for a handle of the caller's own; handle NULL on failure.
static int StatementTake(int connection, const char* sql, SQLHSTMT* handle, bool* prepared)
{
    *handle = nullptr;
    *prepared = false;
    int slot = -1;
    if (LOCK()) {
        slot = CacheAcquire(connection, sql);
        if (slot >= 0 && g_conn[connection].cache[slot].handle) {
            *handle = g_conn[connection].cache[slot].handle;
            *prepared = true;
        }
        UNLOCK();
    }
    if (!*handle && !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, g_conn[connection].handle, handle))) {
        *handle = nullptr;
        OdbcErrorLog(connection, SQL_HANDLE_DBC, g_conn[connection].handle);
    }
    return slot;
}

// Prepares the statement unless it is, then executes it with the bound parameters.
static SQLRETURN Execute(SQLHSTMT h, const char* sql, bool* prepared)
{
    if (!*prepared) {
        if (!SQL_SUCCEEDED(SQLPrepare(h, (SQLCHAR*)sql, SQL_NTS)))
            return SQL_ERROR;
        *prepared = true;
    }
    return SQLExecute(h);
}

int OdbcExec(int connection, const char* sql, const char* const* params, int paramCount)
{
    if (!g_env || !ConnectionOpen(connection) || !sql)
        return 0;
    SQLHSTMT h;
    bool prepared;
    int slot = StatementTake(connection, sql, &h, &prepared);
    if (!h) {
        if (slot >= 0 && LOCK()) {
            CacheRelease(connection, slot, nullptr, false);
            UNLOCK();
        }
        return 0;
    }
    std::vector<SQLLEN> ind;
    SQLRETURN rc = SQL_ERROR;
    bool bound = slot >= 0 ? BindKeptParams(connection, g_conn[connection].cache[slot], h, params, paramCount)
                           : BindParams(connection, h, params, paramCount, ind);
    if (bound) {
        for (int tries = 1;; tries++) {
            rc = Execute(h, sql, &prepared);
            if (rc != SQL_ERROR)
                break;
            char text[ODBC_ERROR_TEXT_MAX];
            int32_t native = OdbcErrorText(SQL_HANDLE_STMT, h, text, sizeof text);
            if (tries >= ODBC_RETRY_TRIES || !OdbcIsRetryable(native, text)) {
                OdbcErrorLog(connection, SQL_HANDLE_STMT, h);
                break;
            }
            SleepMs(ODBC_RETRY_WAIT_MS);
        }
    }
    bool ok = rc != SQL_ERROR && rc != SQL_INVALID_HANDLE;
    if (ok) {
        SQLFreeStmt(h, SQL_CLOSE);
        if (slot < 0)
            SQLFreeStmt(h, SQL_RESET_PARAMS);
    }
    bool schema = ok && ChangesSchema(sql);
    if ((slot >= 0 || schema) && LOCK()) {
        if (slot >= 0)
            CacheRelease(connection, slot, h, ok);
        if (schema)
            CacheForgetAll();
        UNLOCK();
    }
    if (slot < 0)
        SQLFreeHandle(SQL_HANDLE_STMT, h);
    return ok ? 1 : 0;
}

int OdbcQuery(int connection, const char* sql, const char* const* params, int paramCount)
{
    if (!g_env || !ConnectionOpen(connection) || !sql)
        return -1;
    bool tables = strcasecmp(sql, "TABLES") == 0;
    if (!LOCK())
        return -1;
    int index = StatementAlloc();
    if (index < 0) {
        UNLOCK();
        return -1;
    }
    OdbcStatement* s = &g_stmt[index];
    s->connection = (uint32_t)connection;
    s->handle = nullptr;
    s->failed = false;
    s->countRow = -1;
    ColumnsFree(s);
    s->cacheSlot = tables ? -1 : CacheAcquire(connection, sql);
    bool prepared = false, described = false;
    if (s->cacheSlot >= 0) {
        CachedStatement& e = g_conn[connection].cache[s->cacheSlot];
        s->handle = e.handle;
        s->cols = &e.columns;
        prepared = e.handle != nullptr;
        described = e.described;
    }
    s->lastUse.store(Now());
    uint32_t gen = s->generation.load() % kGenMax + 1;
    s->generation.store(gen);
    s->inUse.store(1);
    int cursor = CursorId(index);
    UNLOCK();

    auto fail = [&]() {
        s->failed = true;
        OdbcClose(cursor);
        return -1;
    };
    if (!s->handle && !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, g_conn[connection].handle, &s->handle))) {
        s->handle = nullptr;
        OdbcErrorLog(connection, SQL_HANDLE_DBC, g_conn[connection].handle);
        return fail();
    }
    std::vector<SQLLEN> ind;
    bool bound = s->cacheSlot >= 0
                     ? BindKeptParams(connection, g_conn[connection].cache[s->cacheSlot], s->handle, params, paramCount)
                     : BindParams(connection, s->handle, params, paramCount, ind);
    if (!bound)
        return fail();
    SQLRETURN rc;
    if (tables)
        rc = SQLTables(s->handle, nullptr, 0, nullptr, 0, (SQLCHAR*)"%", SQL_NTS, nullptr, 0);
    else
        rc = Execute(s->handle, sql, &prepared);
    if (rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) {
        OdbcErrorLog(connection, SQL_HANDLE_STMT, s->handle);
        return fail();
    }
    // Parameters are read during execution; the driver must not look at the caller's
    // later (a kept statement's point to its own buffers).
    if (s->cacheSlot < 0)
        SQLFreeStmt(s->handle, SQL_RESET_PARAMS);
    if (!tables && CountRow(s, rc))
        return cursor;
    if (!SetupColumns(connection, s, &described))
        return fail();
    if (s->cacheSlot >= 0)
        g_conn[connection].cache[s->cacheSlot].described = described;
    return cursor;
}

int OdbcTables(int connection)
{
    return OdbcQuery(connection, "TABLES", nullptr, 0);
}

int OdbcFetch(int cursor)
{
    OdbcStatement* s = StatementOf(cursor);
    if (!s || !s->handle)
        return 0;
    s->lastUse.store(Now());
    if (s->countRow >= 0) {
        int row = s->countRow;
        s->countRow = 0;
        return row;
    }
    // A bound text buffer that grew since (a long value, OdbcSetText) is bound anew.
    for (size_t i = 0; i < s->cols->size(); i++) {
        OdbcColumn& c = (*s->cols)[i];
        if (c.bound && c.kind == KIND_TEXT && (c.boundData != c.data.data() || c.boundSize != c.data.size())) {
            if (!SQL_SUCCEEDED(SQLBindCol(s->handle, (SQLUSMALLINT)(i + 1), SQL_C_CHAR, c.data.data(),
                                          (SQLLEN)c.data.size(), &c.indicator))) {
                s->failed = true;
                OdbcErrorLog((int)s->connection, SQL_HANDLE_STMT, s->handle);
                return 0;
            }
            c.boundData = c.data.data();
            c.boundSize = c.data.size();
        }
    }
    SQLRETURN rc = SQLFetch(s->handle);
    if (rc == SQL_NO_DATA)
        return 0;
    if (!SQL_SUCCEEDED(rc)) {
        s->failed = true;
        OdbcErrorLog((int)s->connection, SQL_HANDLE_STMT, s->handle);
        return 0;
    }
    for (size_t i = 0; i < s->cols->size(); i++) {
        OdbcColumn& c = (*s->cols)[i];
        // Bound text that did not fit is read again from its start, whole.
        bool cut = c.bound && c.kind == KIND_TEXT && c.indicator != SQL_NULL_DATA &&
                   (c.indicator == SQL_NO_TOTAL || c.indicator < 0 || (size_t)c.indicator >= c.data.size());
        if ((!c.bound || cut) && !ReadColumn((int)s->connection, s->handle, (SQLUSMALLINT)(i + 1), c)) {
            s->failed = true;
            return 0;
        }
    }
    return 1;
}

int OdbcClose(int cursor)
{
    if (cursor < 0)
        return 0;
    if (!LOCK())
        return 0;
    OdbcStatement* s = StatementOf(cursor);
    if (s)
        StatementRelease(s);
    UNLOCK();
    return 1;
}

const char* OdbcGetText(int cursor, const char* column)
{
    OdbcColumn* c = ColumnOf(cursor, column);
    if (!c)
        return nullptr;
    if (c->indicator == SQL_NULL_DATA)
        return "";
    char* t;
    switch (c->kind) {
    case KIND_INT:
        t = TextBuffer(*c, 16);
        snprintf(t, 16, "%d", (int)c->intValue);
        return t;
    case KIND_DOUBLE:
        // "%f" of a large double needs far more than the designed 32 bytes.
        t = TextBuffer(*c, 32);
        if (snprintf(t, c->text.size(), "%f", c->doubleValue) >= (int)c->text.size()) {
            t = TextBuffer(*c, 512);
            snprintf(t, 512, "%f", c->doubleValue);
        }
        return t;
    case KIND_TIME:
        t = TextBuffer(*c, 128);
        snprintf(t, 128, "%02d.%02d.%04d %02d:%02d:%02d", c->ts.day, c->ts.month, c->ts.year,
                 c->ts.hour, c->ts.minute, c->ts.second);
        return t;
    default:
        return c->data.data();
    }
}

const char* OdbcGetString(int cursor, const char* column)
{
    return OdbcGetText(cursor, column);
}

int OdbcGetInt(int cursor, const char* column)
{
    OdbcColumn* c = ColumnOf(cursor, column);
    if (!c || c->indicator == SQL_NULL_DATA)
        return 0;
    switch (c->kind) {
    case KIND_INT:
        return (int)c->intValue;
    case KIND_DOUBLE:
        return (int)c->doubleValue;
    case KIND_TIME:
        return (int)OdbcTimestampToTime((const OdbcTimestamp*)&c->ts);
    default:
        return (int)strtol(c->data.data(), nullptr, 10);
    }
}

uint32_t OdbcGetUInt(int cursor, const char* column)
{
    OdbcColumn* c = ColumnOf(cursor, column);
    if (!c || c->indicator == SQL_NULL_DATA)
        return 0;
    switch (c->kind) {
    case KIND_INT:
        return (uint32_t)c->intValue;
    case KIND_DOUBLE:
        return (uint32_t)(int64_t)c->doubleValue;
    case KIND_TIME:
        return OdbcTimestampToTime((const OdbcTimestamp*)&c->ts);
    default:
        return (uint32_t)strtoul(c->data.data(), nullptr, 10);
    }
}

double OdbcGetDouble(int cursor, const char* column)
{
    OdbcColumn* c = ColumnOf(cursor, column);
    if (!c || c->indicator == SQL_NULL_DATA)
        return 0;
    switch (c->kind) {
    case KIND_INT:
        return c->intValue;
    case KIND_DOUBLE:
        return c->doubleValue;
    case KIND_TIME:
        return OdbcTimestampToTime((const OdbcTimestamp*)&c->ts);
    default:
        return strtod(c->data.data(), nullptr);
    }
}

int OdbcGetColumns(int cursor, OdbcColumnInfo* info)
{
    OdbcStatement* s = StatementOf(cursor);
    if (!s)
        return 0;
    s->lastUse.store(Now());
    int count = (int)s->cols->size();
    for (int i = 0; info && i < count; i++) {
        const OdbcColumn& c = (*s->cols)[i];
        OdbcColumnInfo& o = info[i];
        memset(&o, 0, sizeof o);
        snprintf(o.name, sizeof o.name, "%s", c.name);
        o.sqlType = c.sqlType;
        o.columnSize = c.columnSize;
        o.decimalDigits = c.decimalDigits;
        o.nullable = c.nullable;
    }
    return count;
}

int OdbcSetText(int cursor, const char* column, const char* text)
{
    OdbcStatement* s = StatementOf(cursor);
    if (!s || !column || (uintptr_t)column < ODBC_COLUMN_INDEX_LIMIT)
        return 0;
    s->lastUse.store(Now());
    for (auto& c : *s->cols) {
        if (strcasecmp(c.name, column) != 0)
            continue;
        if (c.kind != KIND_TEXT)
            return 0;
        // Cut to the column's width as a stored value would be, on a whole UTF-8
        // character so the text stays valid.
        size_t len = text ? strlen(text) : 0;
        if (len > c.columnSize) {
            len = c.columnSize;
            while (len > 0 && ((unsigned char)text[len] & 0xC0) == 0x80)
                len--;
        }
        if (c.data.size() < len + 1)
            c.data.resize(len + 1);
        if (len)
            memcpy(c.data.data(), text, len);
        c.data[len] = 0;
        c.indicator = (SQLLEN)len;
        return 1;
    }
    return 0;
}

int OdbcDataSources(StringList* list)
{
    if (!list)
        return 0;
    // The list owns its items from now on, those it had borrowed included.
    if (list->mode != STRMODE_OWN) {
        for (int i = 0; i < list->count; i++)
            list->items[i] = strdup(list->items[i] ? list->items[i] : "");
        list->mode = STRMODE_OWN;
    }
    SQLHENV env = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        return 0;
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    int added = 0;
    SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
    SQLCHAR desc[256];
    SQLSMALLINT nameLen, descLen;
    // System data sources only: the server runs as its own user and cannot open the
    // data sources of whoever runs the console.
    SQLUSMALLINT dir = SQL_FETCH_FIRST_SYSTEM;
    while (SQL_SUCCEEDED(SQLDataSources(env, dir, name, sizeof name, &nameLen, desc, sizeof desc, &descLen))) {
        dir = SQL_FETCH_NEXT;
        if (!StringListContains(list, (const char*)name) && StringListAdd(list, (const char*)name) >= 0)
            added++;
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return added;
}

int32_t OdbcErrorText(int16_t handleType, void* handle, char* buf, size_t size)
{
    SQLCHAR state[6] = {0};
    SQLCHAR msg[ODBC_ERROR_TEXT_MAX];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (buf && size)
        buf[0] = 0;
    SQLRETURN rc = SQLGetDiagRec(handleType, (SQLHANDLE)handle, 1, state, &native, msg, sizeof msg, &len);
    if (!SQL_SUCCEEDED(rc))
        return 0;
    if (buf && size) {
        // "SQLSTATE message", the whole text cut to ODBC_ERROR_TEXT_MAX - 1 characters.
        std::string text = std::string((const char*)state) + " " + (const char*)msg;
        size_t n = std::min(text.size(), std::min(size, (size_t)ODBC_ERROR_TEXT_MAX) - 1);
        memcpy(buf, text.data(), n);
        buf[n] = 0;
    }
    return native;
}

void OdbcErrorLog(int connection, int16_t handleType, void* handle)
{
    char text[ODBC_ERROR_TEXT_MAX];
    int32_t native = OdbcErrorText(handleType, handle, text, sizeof text);
    LogPrintf("odbc error %x: <%s>", (unsigned)native, text);
    if (ConnectionOpen(connection))
        snprintf(g_conn[connection].lastError, sizeof g_conn[connection].lastError, "%s", text);
}

TimeValue OdbcTimestampToTime(const OdbcTimestamp* ts)
{
    if (!ts || ts->year < 1970)
        return 0;
    struct tm t = {};
    t.tm_year = ts->year - 1900;
    t.tm_mon = ts->month - 1;
    t.tm_mday = ts->day;
    t.tm_hour = ts->hour;
    t.tm_min = ts->minute;
    t.tm_sec = ts->second;
    t.tm_isdst = -1;   // the zone's own rule for that date, so summer times read right
    time_t v = mktime(&t);
    return v < 0 ? 0 : (TimeValue)v;
}

int OdbcIsRetryable(int32_t nativeError, const char* text)
{
    if (nativeError == ODBC_RETRY_NATIVE_ERROR)
        return 1;
    // The SQLite driver reports the engine's result code: 5 busy, 6 locked.
    if ((nativeError == 5 || nativeError == 6) && text &&
        (strstr(text, "locked") || strstr(text, "busy")))
        return 1;
    return 0;
}

void OdbcSetClock(TimeValue (*now)(), void (*sleepMs)(uint32_t ms))
{
    g_now = now;
    g_sleep = sleepMs;
}
