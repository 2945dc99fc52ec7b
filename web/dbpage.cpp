// Database pages (.dbhtml, .dbxml): HTML or XML with tags that run SQL, repeat a part
// for each row of a query, show a part on a condition and insert values. Every value
// a statement takes from the request or a row is bound as a parameter.
#include "web/dbpage.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "files.h"
#include "log.h"
#include "net/netsocket.h"
#include "odbc.h"

// Keyword numbers index kKeywords. RunTag handles SELECT, IF and BREAK itself and passes every
// other keyword that opens a block to OdbcExec as a statement; ELSE is handled in Interpret and
// gets no block.
enum {
    KW_SELECT = 0,
    KW_IF = 1,
    KW_INSERT = 2,
    KW_UPDATE = 3,
    KW_DELETE = 4,
    KW_BREAK = 5,
    KW_ELSE = 6,
    KW_CREATE = 7,
    KW_DROP = 8,
    KW_ALTER = 9,
    KW_RENAME = 10,
    KW_COUNT = 11,
};
// KeywordAt matches case-sensitively and by prefix over each keyword's length, taking the first
// entry that matches; no keyword here begins another.
static const char* const kKeywords[KW_COUNT] = {"SELECT", "IF",     "INSERT", "UPDATE", "DELETE", "BREAK",
                                                "ELSE",   "CREATE", "DROP",   "ALTER",  "RENAME"};

// Caps how many blocks may be open at once (OpenTag), how long a tag's text may be, and how long
// the name between a reference's two "$" may be.
#define DBPAGE_MAX_BLOCKS 64
#define DBPAGE_TAG_MAX 8191
#define DBPAGE_NAME_MAX 63

namespace {

// One open tag on the page's stack, pushed by OpenTag and popped by CloseTag, or right away by a
// BREAK; the SELECT fields let CloseTag jump back to loopStart for each further row.
struct DbBlock {
    int keyword;
    int cursor = -1;         // SELECT: the query's cursor
    size_t loopStart = 0;    // SELECT: just behind the opening tag
    int rowCount = 0;        // SELECT: current row, from 1
    // Set when the block's statement fails; $error$ reads the innermost block's text.
    std::string error;
    bool inactive = false;   // inside a hidden part, or its rows ended by BREAK
    bool hidden = false;     // its own content is not shown
    bool failed = false;     // its query failed or gave no rows
};

// State of one run: pos walks text, line numbers the messages, out collects the body, and stopped
// ends Interpret after a fatal message.
struct DbPage {
    const char* text = nullptr;
    size_t size = 0;
    size_t pos = 0;
    int line = 1;
    std::vector<DbBlock> blocks;
    std::string out;
    int connection = -1;
    const CgiVars* vars = nullptr;
    bool stopped = false;
};

}  // namespace

static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf always terminates buf, so output longer than 1023 bytes is cut rather than
// overflowing.
static std::string Format(const char* format, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// Returns a strdup copy the caller frees; a null text gives an empty string. Backslashes are
// escaped too, e.g. "a<b\" becomes "a&lt;b&#092;".
char* HtmlEscape(const char* text)
{
    std::string out;
    for (const char* p = text ? text : ""; *p; p++) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\\': out += "&#092;"; break;
        // Values often stand inside single-quoted attributes.
        case '\'': out += "&#039;"; break;
        default: out += *p;
        }
    }
    return strdup(out.c_str());
}

// ---- conditions ----

static bool IsInteger(const std::string& s)
{
    // s must not be empty, as s[0] is read; callers check first. A lone sign fails ("-": i becomes
    // 1, equal to the size), while "+12" passes.
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i >= s.size())
        return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Words are split on spaces and tabs, so runs of blanks give no empty words; words[0] is the
// keyword. Two words test that the operand resolved to something; four words compare. Example "IF
// 10 lt 9": both are integers, so 10 > 9 gives cmp 1 and the result 0, whereas as strings "10"
// would sort before "9".
int DbPageEval(const char* condition)
{
    std::vector<std::string> words;
    const char* p = condition ? condition : "";
    while (*p) {
        size_t n = strcspn(p, " \t");
        if (n)
            words.emplace_back(p, n);
        p += n;
        if (*p)
            p++;
    }
    // An operand that still begins with "$" is a reference that did not resolve.
    auto operand = [](const std::string& w) { return w.empty() || w[0] == '$' ? std::string() : w; };
    // A bare keyword with nothing to test is false.
    if (words.size() == 1)
        return 0;
    if (words.size() == 2)
        return operand(words[1]).empty() ? 0 : 1;
    // Three words, or more than four, are a syntax error.
    if (words.size() != 4)
        return -1;
    std::string a = operand(words[1]), b = operand(words[3]);
    const char* op = words[2].c_str();
    // These operators ignore cmp. starts compares only b's length, so an empty b is always a
    // match; "report.PDF ends .pdf" gives 1.
    if (strcasecmp(op, "starts") == 0)
        return strncasecmp(a.c_str(), b.c_str(), b.size()) == 0;
    if (strcasecmp(op, "ends") == 0)
        return a.size() >= b.size() && strcasecmp(a.c_str() + a.size() - b.size(), b.c_str()) == 0;
    if (strcasecmp(op, "bitand") == 0)
        return (strtoll(a.c_str(), nullptr, 10) & strtoll(b.c_str(), nullptr, 10)) != 0;
    int cmp;
    // Only two whole integers compare as numbers; otherwise the comparison ignores case, and an
    // empty or unresolved operand sorts before any other.
    if (!a.empty() && !b.empty() && IsInteger(a) && IsInteger(b)) {
        long long x = strtoll(a.c_str(), nullptr, 10), y = strtoll(b.c_str(), nullptr, 10);
        cmp = x < y ? -1 : x > y ? 1 : 0;
    } else {
        cmp = strcasecmp(a.c_str(), b.c_str());
    }
    if (strcasecmp(op, "eq") == 0)
        return cmp == 0;
    if (strcasecmp(op, "neq") == 0)
        return cmp != 0;
    if (strcasecmp(op, "lt") == 0)
        return cmp < 0;
    if (strcasecmp(op, "leq") == 0)
        return cmp <= 0;
    if (strcasecmp(op, "gt") == 0)
        return cmp > 0;
    if (strcasecmp(op, "geq") == 0)
        return cmp >= 0;
    // An unknown operator is a syntax error, which makes the IF or BREAK stop the page.
    return -1;
}

// ---- variables ----

// Resolves a name: the error text and row count of the blocks, a column of the current
// rows (innermost first), then a request variable.
static bool DbPageVar(const DbPage& page, const std::string& reference, std::string* value)
{
    // A leading backslash is skipped before the lookup; a name left empty does not resolve.
    const char* name = reference.c_str();
    if (*name == '\\')
        name++;
    if (!*name)
        return false;
    // Always resolves, to an empty text when no block is open.
    if (strcmp(name, "error") == 0) {
        *value = page.blocks.empty() ? "" : page.blocks.back().error;
        return true;
    }
    // Only SELECT blocks set rowCount. When none has a row, the name goes on to the column and
    // request lookups.
    if (strcmp(name, "loopcount") == 0) {
        for (auto b = page.blocks.rbegin(); b != page.blocks.rend(); ++b)
            if (b->rowCount != 0) {
                *value = std::to_string(b->rowCount);
                return true;
            }
    }
    // Innermost first, so an inner query's column hides an outer one's and any request variable of
    // the same name. Failed, unrun or rowless queries are passed over.
    for (auto b = page.blocks.rbegin(); b != page.blocks.rend(); ++b) {
        if (b->keyword != KW_SELECT || b->failed || b->cursor < 0 || b->rowCount == 0)
            continue;
        const char* column = OdbcGetString(b->cursor, name);
        if (column) {
            *value = column;
            return true;
        }
    }
    const char* request = NameValueGetText(page.vars, name);
    if (request) {
        *value = request;
        return true;
    }
    return false;
}

// A reference $name$ at text[at]: its length (both "$" included) and value when the
// name resolves, else 0.
static size_t Reference(const DbPage& page, const char* text, size_t size, size_t at, std::string* value)
{
    // "$$" is no reference. An unresolved name also gives 0, so the caller copies the "$" and goes
    // on with the next character. Example "$id$" with id 7 gives 4 and "7". At most
    // DBPAGE_NAME_MAX name characters are scanned.
    if (at >= size || text[at] != '$')
        return 0;
    size_t limit = at + 1 + DBPAGE_NAME_MAX;
    for (size_t q = at + 1; q < size && q <= limit; q++) {
        if (text[q] != '$')
            continue;
        if (q == at + 1)
            return 0;
        return DbPageVar(page, std::string(text + at + 1, q - at - 1), value) ? q - at + 1 : 0;
    }
    return 0;
}

// Condition tags: references replaced by their values, apostrophes in the values
// turned into the byte 0x92.
static std::string ResolveCondition(const DbPage& page, const std::string& tag)
{
    // Unresolved references stay as written, beginning with "$", which DbPageEval takes as an
    // empty operand.
    std::string out, value;
    for (size_t i = 0; i < tag.size();) {
        size_t n = Reference(page, tag.data(), tag.size(), i, &value);
        if (n) {
            for (char c : value)
                out += c == '\'' ? '\x92' : c;
            i += n;
        } else {
            out += tag[i++];
        }
    }
    if (out.size() > DBPAGE_TAG_MAX)
        out.resize(DBPAGE_TAG_MAX);
    return out;
}

// Statement tags: each resolved reference becomes a parameter marker; a single-quoted
// literal holding a resolved reference becomes one parameter with the literal's text.
// Nothing from a value ever reaches the SQL text.
static std::string ResolveStatement(const DbPage& page, const std::string& tag, std::vector<std::string>* params)
{
    // Example: "WHERE n = 'Mr $last$' AND id = $id$" with last O'Neil and id 5 gives "WHERE n = ?
    // AND id = ?" and the params "Mr O'Neil" and "5". Doubled quotes inside a literal fold into
    // one quote in its content.
    std::string sql, value;
    size_t n = tag.size();
    for (size_t i = 0; i < n;) {
        char c = tag[i];
        if (c == '\'') {
            std::string content;
            size_t j = i + 1;
            while (j < n) {
                if (tag[j] == '\'') {
                    if (j + 1 < n && tag[j + 1] == '\'') {
                        content += '\'';
                        j += 2;
                        continue;
                    }
                    break;
                }
                content += tag[j++];
            }
            // An unterminated literal runs to the end of the tag.
            size_t end = j < n ? j + 1 : n;  // behind the closing quote
            std::string resolved;
            bool any = false;
            for (size_t k = 0; k < content.size();) {
                size_t len = Reference(page, content.data(), content.size(), k, &value);
                if (len) {
                    resolved += value;
                    any = true;
                    k += len;
                } else {
                    resolved += content[k++];
                }
            }
            if (any) {
                sql += '?';
                params->push_back(resolved);
            } else {
                // A literal with no resolved reference is copied exactly as written, doubled
                // quotes included.
                sql.append(tag, i, end - i);
            }
            i = end;
        } else if (c == '"') {
            // A quoted name cannot be a parameter: it stays as written.
            size_t j = tag.find('"', i + 1);
            size_t end = j == std::string::npos ? n : j + 1;
            sql.append(tag, i, end - i);
            i = end;
        } else {
            // A bare resolved reference becomes a marker; an unresolved one stays in the text.
            size_t len = Reference(page, tag.data(), n, i, &value);
            if (len) {
                sql += '?';
                params->push_back(value);
                i += len;
            } else {
                sql += tag[i++];
            }
        }
    }
    return sql;
}

// ---- the interpreter ----

static int KeywordAt(const DbPage& page, size_t at)
{
    // at + n <= size keeps memcmp inside the page text; returns -1 when no keyword matches.
    for (int k = 0; k < KW_COUNT; k++) {
        size_t n = strlen(kKeywords[k]);
        if (at + n <= page.size && memcmp(page.text + at, kKeywords[k], n) == 0)
            return k;
    }
    return -1;
}

// Because OpenTag sets a new block's inactive from this, a hidden part hides every block nested
// inside it.
static bool Shown(const DbPage& page)
{
    if (page.blocks.empty())
        return true;
    const DbBlock& b = page.blocks.back();
    return !b.inactive && !b.hidden;
}

// Interpret stops at the next step; what out holds so far, message included, is still sent.
static void Stop(DbPage& page, const std::string& message)
{
    page.out += "</body><b>\r\n";
    page.out += Format("%s in line #%d<br>\r\n", message.c_str(), page.line);
    LogPrintf("HTTP parse error: line #%d: %s", page.line, message.c_str());
    page.stopped = true;
}

// Called with pos at "</"; pos moves past the tag's ">" first. A SELECT still active with another
// row counts it, shows the new row even if an ELSE hid the last one, and sends pos back to
// loopStart while the block stays open. Otherwise its cursor is closed and it is popped.
static void CloseTag(DbPage& page, int keyword)
{
    if (page.blocks.empty()) {
        Stop(page, Format("%s end without %s start", kKeywords[keyword], kKeywords[keyword]));
        return;
    }
    const char* gt = (const char*)memchr(page.text + page.pos, '>', page.size - page.pos);
    page.pos = gt ? (size_t)(gt - page.text) + 1 : page.size;
    DbBlock& top = page.blocks.back();
    if (top.keyword != keyword) {
        Stop(page, Format("/%s expected, but /%s found", kKeywords[top.keyword], kKeywords[keyword]));
        return;
    }
    // cursor is only set when the query ran; an unrun or failed SELECT just pops.
    if (keyword == KW_SELECT && top.cursor >= 0) {
        if (!top.inactive && OdbcFetch(top.cursor)) {
            top.rowCount++;
            top.hidden = false;
            page.pos = top.loopStart;
            return;
        }
        OdbcClose(top.cursor);
    }
    page.blocks.pop_back();
}

// Works on the block OpenTag just pushed. tag begins with the keyword, so a statement's SQL text
// starts with SELECT, INSERT and so on.
static void RunTag(DbPage& page, int keyword, const std::string& tag)
{
    DbBlock& block = page.blocks.back();
    switch (keyword) {
    case KW_SELECT: {
        std::vector<std::string> params;
        std::string sql = ResolveStatement(page, tag, &params);
        std::vector<const char*> values;
        // values points into params, which outlives the query call.
        for (const auto& p : params)
            values.push_back(p.c_str());
        block.cursor = OdbcQuery(page.connection, sql.c_str(), values.data(), (int)values.size());
        // A failed query hides the body and marks the block failed, so no columns are looked up
        // and an ELSE shows its other part.
        if (block.cursor < 0) {
            const char* last = OdbcLastError(page.connection);
            block.error = Format("%s in line #%d <br>", "query failed", page.line) + (last ? last : "");
            block.hidden = block.failed = true;
            return;
        }
        // Just past the opening tag: OpenTag moved pos there before calling.
        block.loopStart = page.pos;
        // No rows counts as failed too, so an ELSE part shows instead.
        if (OdbcFetch(block.cursor))
            block.rowCount = 1;
        else
            block.hidden = block.failed = true;
        return;
    }
    // False hides the content up to ELSE or /IF; a syntax error stops the page.
    case KW_IF: {
        int r = DbPageEval(ResolveCondition(page, tag).c_str());
        if (r < 0)
            Stop(page, "syntax error in IF statement");
        else if (r == 0)
            block.hidden = true;
        return;
    }
    // The block OpenTag pushed for the BREAK is removed again, and the enclosing block must be a
    // SELECT. A true condition makes that SELECT inactive: the rest of the row is hidden and
    // CloseTag fetches no more rows.
    case KW_BREAK: {
        std::string condition = ResolveCondition(page, tag);
        page.blocks.pop_back();  // a BREAK has no closing tag
        if (page.blocks.empty() || page.blocks.back().keyword != KW_SELECT) {
            Stop(page, "BREAK without SELECT");
            return;
        }
        int r = DbPageEval(condition.c_str());
        if (r < 0)
            Stop(page, "syntax error in BREAK statement");
        else if (r > 0)
            page.blocks.back().inactive = true;
        return;
    }
    // Any other statement. On failure the content up to ELSE is hidden and the error text is set;
    // on success the content shows.
    default: {
        std::vector<std::string> params;
        std::string sql = ResolveStatement(page, tag, &params);
        std::vector<const char*> values;
        for (const auto& p : params)
            values.push_back(p.c_str());
        if (!OdbcExec(page.connection, sql.c_str(), values.data(), (int)values.size())) {
            const char* last = OdbcLastError(page.connection);
            block.error = Format("%s in line #%d <br>", "statement failed", page.line) + (last ? last : "");
            block.hidden = true;
        }
        return;
    }
    }
}

// Called with pos at "<". Example "<SELECT * FROM t WHERE a <> 1>" ends at the last ">".
static void OpenTag(DbPage& page, int keyword)
{
    if (page.blocks.size() >= DBPAGE_MAX_BLOCKS) {
        Stop(page, "maximum recursion depth exceeded");
        return;
    }
    // The tag runs to the next ">" that does not follow "<", so "<>" may stand in SQL.
    size_t start = page.pos + 1, end = start;
    while (end < page.size && !(page.text[end] == '>' && page.text[end - 1] != '<'))
        end++;
    if (end - start > DBPAGE_TAG_MAX) {
        // A cut statement could do something else than written: refuse it.
        Stop(page, Format("%s tag too long", kKeywords[keyword]));
        return;
    }
    std::string tag(page.text + start, end - start);
    // Past the ">", or at the end when none was found.
    page.pos = end < page.size ? end + 1 : page.size;
    // Read before the push, so it is the enclosing block's state.
    bool shown = Shown(page);
    // A BREAK inside a hidden part gets no block, as it has no closing tag to pop it.
    if (keyword == KW_BREAK && !shown)
        return;
    DbBlock block;
    block.keyword = keyword;
    // Blocks inside a hidden part are still pushed so their closing tags match, but their
    // statements do not run.
    block.inactive = !shown;
    page.blocks.push_back(block);
    if (shown)
        RunTag(page, keyword, tag);
}

// Text is read one character at a time; only a known keyword right after "<" or "</" makes a tag,
// so other markup is copied.
static void Interpret(DbPage& page)
{
    std::string value;
    while (page.pos < page.size && !page.stopped) {
        char c = page.text[page.pos];
        if (c == '<') {
            int keyword;
            if (page.pos + 1 < page.size && page.text[page.pos + 1] == '/' &&
                (keyword = KeywordAt(page, page.pos + 2)) >= 0) {
                CloseTag(page, keyword);
                continue;
            }
            keyword = KeywordAt(page, page.pos + 1);
            if (keyword == KW_ELSE) {
                if (page.blocks.empty()) {
                    Stop(page, "ELSE without statement");
                    continue;
                }
                // ELSE has no block of its own: it flips the innermost block's hidden and skips
                // six characters, the length of "<ELSE>".
                page.blocks.back().hidden = !page.blocks.back().hidden;
                page.pos = page.pos + 6 < page.size ? page.pos + 6 : page.size;
                continue;
            }
            if (keyword >= 0) {
                OpenTag(page, keyword);
                continue;
            }
        }
        if (c == '\n')
            page.line++;
        // Only shown text is copied. A resolved reference is inserted HTML-escaped; otherwise the
        // "$" is copied as text.
        if (Shown(page)) {
            size_t n = c == '$' ? Reference(page, page.text, page.size, page.pos, &value) : 0;
            if (n) {
                char* escaped = HtmlEscape(value.c_str());
                if (escaped)
                    page.out += escaped;
                free(escaped);
                page.pos += n;
                continue;
            }
            page.out += c;
        }
        page.pos++;
    }
    // Each block left open is reported, innermost first, all with the last line number.
    if (!page.stopped && !page.blocks.empty()) {
        page.out += "</body><b>\r\n";
        for (auto b = page.blocks.rbegin(); b != page.blocks.rend(); ++b) {
            std::string message = Format("/%s expected", kKeywords[b->keyword]);
            page.out += Format("%s in line #%d<br>\r\n", message.c_str(), page.line);
            LogPrintf("HTTP parse error: line #%d: %s", page.line, message.c_str());
        }
    }
}

// The status line and other header lines are already out. The body goes out in parts of at most 1
// GiB so each length fits NetSend's int. Returns 200, or 0 on a short send.
static int SendResult(int sock, SSL* tls, const std::string& body)
{
    std::string head = Format("Content-Length: %zu\r\n\r\n", body.size());
    if (NetSend(sock, tls, head.data(), (int)head.size()) != (int)head.size())
        return 0;
    for (size_t sent = 0; sent < body.size();) {
        size_t part = body.size() - sent;
        if (part > (1u << 30))
            part = 1u << 30;
        if (NetSend(sock, tls, body.data() + sent, (int)part) != (int)part)
            return 0;
        sent += part;
    }
    return 200;
}

// Blocks still open after Interpret, whether unclosed or left by a Stop, have their cursors closed
// here. An empty result still gets "Content-Length: 0".
int RunDbPage(int sock, SSL* tls, int connection, CgiVars* variables, const char* path)
{
    size_t size = 0;
    char* text = path ? FileReadAll(path, &size) : nullptr;
    if (!text) {
        // The status line is out already: end the response cleanly with no body.
        LogPrintf("error: can't read database page <%s>", path ? path : "");
        return SendResult(sock, tls, "");
    }
    DbPage page;
    page.text = text;
    page.size = size;
    page.connection = connection;
    page.vars = variables;
    Interpret(page);
    for (auto& b : page.blocks)
        if (b.cursor >= 0)
            OdbcClose(b.cursor);
    free(text);
    return SendResult(sock, tls, page.out);
}
