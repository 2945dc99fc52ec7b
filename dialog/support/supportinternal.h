// What the support library's modules share: a cursor that closes itself, the
// library's clock (a seam for tests) and small text helpers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dialogsupport.h"

namespace support {

// A query through the dialog API, closed when it goes out of scope.
class Query {
public:
    Query(DialogRecord* rec, const char* sql, std::vector<const char*> params);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    bool Ok() const { return cursor_ >= 0; }
    bool Fetch();
    // A column of the current row; "" for NULL or an unknown column.
    const char* Text(const char* column) const;

private:
    DialogRecord* rec_;
    int cursor_ = -1;
};

// The value of the first row's column; false when the query failed or found no row.
bool QueryValue(DialogRecord* rec, const char* sql, std::vector<const char*> params,
                const char* column, std::string* value);
// DbExec with the parameters; 1 done.
int Exec(DialogRecord* rec, const char* sql, std::vector<const char*> params);

// Milliseconds of a monotonic clock (wraps like a 32-bit tick count) and a sleep.
uint32_t TickMs();
void SleepMs(uint32_t ms);

// Recipient entries of a contact's email text: split at ',' and ';', trimmed, empty
// ones and ones with control characters dropped.
std::vector<std::string> SplitRecipients(const char* text);

// Makes the file <folder><base><ext> with O_EXCL; when the name is taken, the base
// gets "_2", "_3", ... The base actually used is written back. 1 made.
int ReserveFile(const std::string& folder, std::string* base, const char* ext);

// Makes a row that an earlier run of the server wrote this dialog's own row of that
// sortid, so WriteLogfileEntry updates it instead of adding another.
void AdoptLogfileEntry(DialogRecord* rec, uint32_t sortid, const char* entryid);

}  // namespace support
