// Database access over the ODBC driver manager: a fixed table of shared connections
// and a fixed table of result cursors read by column index, "#n" or name. Identifiers
// are plain integers so that they can cross into plug-ins.
#pragma once
#include <cstddef>
#include <cstdint>
#include "timevalue.h"

struct StringList;

#define ODBC_MAX_CONNECTIONS 256
#define ODBC_MAX_CURSORS 1024
#define ODBC_ERROR_TEXT_MAX 512
// Statements kept prepared per connection, keyed by their SQL text; the least
// recently used idle one makes room. All are freed when the connection closes.
#define ODBC_STATEMENT_CACHE 32
// A full cursor table gives back the first cursor unused for longer than this.
#define ODBC_CURSOR_IDLE_SECONDS 900
// Exec runs a statement at most this often, this far apart, while the database says
// "try again" (the designed native error, or SQLite's busy and locked).
#define ODBC_RETRY_NATIVE_ERROR 12345678
#define ODBC_RETRY_TRIES 5
#define ODBC_RETRY_WAIT_MS 100

// Column arguments below this value are column indexes; anything else is text:
// "#n" selects column n, other text a column name (compared without case).
#define ODBC_COLUMN_INDEX_LIMIT 65536
#define ODBC_COLUMN(n) ((const char*)(uintptr_t)(n))

// Date and time value as the driver delivers it (same layout as ODBC's timestamp).
struct OdbcTimestamp {
    int16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t fraction;
};
static_assert(sizeof(OdbcTimestamp) == 16, "timestamp layout");

// One column of a result as OdbcGetColumns describes it (268 bytes for the caller).
struct OdbcColumnInfo {
    char name[256];
    int16_t sqlType;
    int16_t reserved;       // always 0
    uint32_t columnSize;
    int16_t decimalDigits;
    int16_t nullable;
};
static_assert(sizeof(OdbcColumnInfo) == 268, "column info layout");

// Once per process: the environment (ODBC 3), empty tables. 1 = ready.
int OdbcInit();
// Closes every cursor and connection and frees the environment.
void OdbcDone();

// Opens (or shares) a connection to a data source. NULL user/password count as "".
// Returns the connection index 0..255 or -1.
int OdbcConnect(const char* dsn, const char* user, const char* password);
// Gives back one reference; the last one closes the connection's cursors and
// disconnects. 0 for an index outside the table, else 1.
int OdbcRelease(int connection);
// "SQLSTATE message" of the connection's last error; NULL for a free or bad index.
const char* OdbcLastError(int connection);

// Runs a statement without result rows. params: one text per '?' marker, in order
// (NULL = SQL NULL); every value is bound, never pasted into the text. 1 = done.
int OdbcExec(int connection, const char* sql, const char* const* params, int paramCount);
// Runs a query and returns a cursor id, or -1. The text "TABLES" lists all tables. A
// statement without a result set (UPDATE, INSERT, DELETE) gives one row with the
// column "rowcount": the rows it changed (-1 when the driver cannot tell).
int OdbcQuery(int connection, const char* sql, const char* const* params, int paramCount);
// Cursor over all tables of the connection's database (the "TABLES" query); -1 on error.
int OdbcTables(int connection);
// 1 when a row was fetched; 0 at the end, on error or for an invalid cursor.
int OdbcFetch(int cursor);
// Frees the cursor; 0 only for an id that can never be a cursor.
int OdbcClose(int cursor);

// Column values of the current row. Text: SQL NULL gives "", numbers "%d"/"%f",
// dates "dd.mm.yyyy hh:mm:ss"; NULL for an invalid cursor or column. The text stays
// valid until the next fetch or close of the cursor.
const char* OdbcGetText(int cursor, const char* column);
const char* OdbcGetString(int cursor, const char* column);
int OdbcGetInt(int cursor, const char* column);
uint32_t OdbcGetUInt(int cursor, const char* column);
double OdbcGetDouble(int cursor, const char* column);
// Column count of the cursor (0 when invalid); fills info[] when given.
int OdbcGetColumns(int cursor, OdbcColumnInfo* info);
// Replaces the in-memory value of a text column (by name) of the current row.
int OdbcSetText(int cursor, const char* column, const char* text);

// Adds the names of all system data sources to the list (which then owns them).
// Returns the number added.
int OdbcDataSources(StringList* list);

// Logs the first diagnostic record of a handle as "odbc error %x: <%s>" and keeps
// the text as the connection's last error (connection -1: none).
void OdbcErrorLog(int connection, int16_t handleType, void* handle);
// Copies "SQLSTATE message" of the first diagnostic record; returns its native error.
int32_t OdbcErrorText(int16_t handleType, void* handle, char* buf, size_t size);
// Local date and time as a TimeValue (0 for an unusable value).
TimeValue OdbcTimestampToTime(const OdbcTimestamp* ts);

// 1 when an error asks for the statement to be run again: the designed native error,
// or SQLite reporting a busy or locked database.
int OdbcIsRetryable(int32_t nativeError, const char* text);

// Test seam: the clock for cursor idle times and the wait between retries
// (NULL restores TimeNow and a real sleep).
void OdbcSetClock(TimeValue (*now)(), void (*sleepMs)(uint32_t ms));
