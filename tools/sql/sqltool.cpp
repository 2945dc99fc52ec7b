// The console tool sql. Everything but the usage text goes through the log, which
// also echoes it on the console. Passwords and PINs must not reach it: statements are
// logged without their literal values, and rows without values of secret columns.
#include "sqltool.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log.h"
#include "odbc.h"
#include "strutil.h"

static bool IsWordChar(char c)
{
    return isalnum((unsigned char)c) || c == '_';
}

int SqlNamesSecret(const char* name)
{
    if (!name)
        return 0;
    std::string low;
    for (const char* p = name; *p; p++)
        low += (char)tolower((unsigned char)*p);
    for (const char* word : {"pass", "pwd", "secret", "kennwort", "geheim"})
        if (low.find(word) != std::string::npos)
            return 1;
    // "pin" only as a word of its own or at a word's edge (pin, ringstop_pin, userpin),
    // not inside words like "mapping" or "typing".
    for (size_t at = low.find("pin"); at != std::string::npos; at = low.find("pin", at + 1)) {
        bool leftEdge = at == 0 || !isalpha((unsigned char)low[at - 1]);
        bool rightEdge = at + 3 >= low.size() || !isalpha((unsigned char)low[at + 3]);
        if (leftEdge || rightEdge)
            return 1;
    }
    return 0;
}

std::string SqlLogText(const char* sql)
{
    if (!sql)
        return "";
    std::string out;
    const char* p = sql;
    while (*p) {
        if (*p == '\'') {
            // A literal, with '' standing for a quote inside it.
            p++;
            while (*p) {
                if (*p == '\'' && p[1] == '\'')
                    p += 2;
                else if (*p == '\'')
                    break;
                else
                    p++;
            }
            if (*p)
                p++;
            out += "'***'";
        } else if (*p == '"') {
            // A quoted name stays as it is.
            const char* end = strchr(p + 1, '"');
            size_t n = end ? (size_t)(end - p) + 1 : strlen(p);
            out.append(p, n);
            p += n;
        } else if (isdigit((unsigned char)*p) && (p == sql || !IsWordChar(p[-1]))) {
            while (IsWordChar(*p) || *p == '.')
                p++;
            out += "***";
        } else if (IsWordChar(*p)) {
            while (IsWordChar(*p))
                out += *p++;
        } else {
            out += *p++;
        }
    }
    return out;
}

std::string SqlLogDsn(const char* dsn)
{
    if (!dsn)
        return "";
    if (!strchr(dsn, '='))
        return dsn;
    std::string out;
    const char* p = dsn;
    while (*p) {
        const char* end = strchr(p, ';');
        std::string part(p, end ? (size_t)(end - p) : strlen(p));
        size_t eq = part.find('=');
        if (eq != std::string::npos && SqlNamesSecret(part.substr(0, eq).c_str()))
            part = part.substr(0, eq + 1) + "***";
        out += part;
        if (!end)
            break;
        out += ';';
        p = end + 1;
    }
    return out;
}

static bool IsIdentifier(const char* text)
{
    if (!text || !*text)
        return false;
    for (const char* p = text; *p; p++)
        if (!IsWordChar(*p))
            return false;
    return true;
}

// Items are cut at their size on purpose.
static void ItemPrintf(char* item, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
static void ItemPrintf(char* item, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(item, size, format, args);
    va_end(args);
}

// One item of a logged row, at most SQLTOOL_ROW_MAX characters.
static void SqlFormatItem(int cursor, int column, const OdbcColumnInfo& info, bool masked, char* item,
                          size_t size)
{
    switch (info.sqlType) {
    case 4:
    case 5:
        if (masked)
            ItemPrintf(item, size, "INT:%s:***", info.name);
        else
            ItemPrintf(item, size, "INT:%s:%d", info.name, OdbcGetInt(cursor, ODBC_COLUMN(column)));
        break;
    case 6:
    case 7:
    case 8:
        if (masked)
            ItemPrintf(item, size, "DOUBLE:%s:***", info.name);
        else
            ItemPrintf(item, size, "DOUBLE:%s:%f", info.name, OdbcGetDouble(cursor, ODBC_COLUMN(column)));
        break;
    case 9:
    case 91:
    case 92:
    case 93:
        if (masked)
            ItemPrintf(item, size, "TIME:%s:***", info.name);
        else
            ItemPrintf(item, size, "TIME:%s:%u", info.name, OdbcGetUInt(cursor, ODBC_COLUMN(column)));
        break;
    default: {
        const char* text = masked ? "***" : OdbcGetText(cursor, ODBC_COLUMN(column));
        ItemPrintf(item, size, "STRING:%s:\"%s\"", info.name, text ? text : "");
        break;
    }
    }
}

// Logs the current row: items in column order joined by ",". A column whose name
// looks like a secret is shown as ***, and so is the rest of a row that names a
// secret setting in one of its texts (a row "ringstop_pin" of the settings table).
static void SqlLogRow(int cursor, const std::vector<OdbcColumnInfo>& columns)
{
    int naming = -1;
    for (size_t i = 0; i < columns.size() && naming < 0; i++) {
        int t = columns[i].sqlType;
        if (t == 4 || t == 5 || (t >= 6 && t <= 9) || (t >= 91 && t <= 93))
            continue;
        const char* text = OdbcGetText(cursor, ODBC_COLUMN(i));
        if (IsIdentifier(text) && SqlNamesSecret(text))
            naming = (int)i;
    }
    char line[SQLTOOL_ROW_MAX + 1] = "";
    size_t len = 0;
    for (size_t i = 0; i < columns.size(); i++) {
        bool masked = SqlNamesSecret(columns[i].name) || (naming >= 0 && (int)i != naming);
        char item[SQLTOOL_ROW_MAX + 1];
        SqlFormatItem(cursor, (int)i, columns[i], masked, item, sizeof item);
        if (i > 0 && len < SQLTOOL_ROW_MAX)
            line[len++] = ',';
        size_t n = strlen(item);
        if (n > SQLTOOL_ROW_MAX - len)
            n = SQLTOOL_ROW_MAX - len;
        memcpy(line + len, item, n);
        len += n;
        line[len] = 0;
    }
    LogPrintf("%s", line);
}

int SqlExecCommand(int connection, const char* sql)
{
    if (!StrStartsWithNoCase(sql, "select"))
        return OdbcExec(connection, sql, nullptr, 0);
    int cursor = OdbcQuery(connection, sql, nullptr, 0);
    if (cursor < 0)
        return 0;
    if (!OdbcFetch(cursor)) {
        LogPrintf("0 results");
    } else {
        std::vector<OdbcColumnInfo> columns((size_t)OdbcGetColumns(cursor, nullptr));
        OdbcGetColumns(cursor, columns.data());
        do
            SqlLogRow(cursor, columns);
        while (OdbcFetch(cursor));
    }
    OdbcClose(cursor);
    return 1;
}

// Runs every statement line of the file; a failed statement does not stop the rest.
static int SqlRunFile(int connection, const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f) {
        LogPrintf("error: can't open file <%s>", path);
        return SQLTOOL_NO_OPEN;
    }
    int result = SQLTOOL_DONE;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    unsigned lineNo = 0;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        lineNo++;
        if (n > 0 && buf[n - 1] == '\n')
            buf[--n] = 0;
        if (n > 0 && buf[n - 1] == '\r')
            buf[--n] = 0;
        // A longer line would be cut into pieces that each run as a statement.
        if (n > SQLTOOL_LINE_MAX) {
            LogPrintf("error: line %u is longer than %d characters", lineNo, SQLTOOL_LINE_MAX);
            result = SQLTOOL_FAILED;
            continue;
        }
        StrTrim(buf);
        if (!buf[0] || buf[0] == '#' || buf[0] == ';')
            continue;
        LogPrintf("%s", SqlLogText(buf).c_str());
        if (!SqlExecCommand(connection, buf))
            result = SQLTOOL_FAILED;
    }
    free(buf);
    fclose(f);
    return result;
}

int SqlToolMain(int argc, char** argv)
{
    if (argc < 3) {
        printf("syntax:\n  sql <dsn name> <command>\n  sql <dsn name> @<commandfile>\n");
        return SQLTOOL_DONE;
    }
    if (!OdbcInit())
        return SQLTOOL_NO_ODBC;
    const char* dsn = argv[1];
    const char* command = argv[2];
    int connection = OdbcConnect(dsn, nullptr, nullptr);
    if (connection < 0) {
        LogPrintf("error: can't open dsn <%s>", SqlLogDsn(dsn).c_str());
        OdbcDone();
        LogFlush();
        return SQLTOOL_NO_OPEN;
    }
    LogPrintf("DSN=<%s>", SqlLogDsn(dsn).c_str());
    int result;
    if (command[0] == '@') {
        result = SqlRunFile(connection, command + 1);
    } else {
        LogPrintf("%s", SqlLogText(command).c_str());
        result = SqlExecCommand(connection, command) ? SQLTOOL_DONE : SQLTOOL_FAILED;
    }
    OdbcRelease(connection);
    OdbcDone();
    LogFlush();
    return result;
}
