// The console tool sql: runs one SQL statement from the command line, or one per line
// of a command file, against an ODBC data source and logs the rows of queries.
#pragma once
#include <string>

// Exit codes of the tool.
enum {
    SQLTOOL_DONE = 0,
    SQLTOOL_NO_ODBC = 1,     // the ODBC layer did not start
    SQLTOOL_NO_OPEN = 2,     // the data source or the command file did not open
    SQLTOOL_FAILED = 3,      // at least one statement failed
};

// Longest line of a command file, and of one logged row and of each of its items.
#define SQLTOOL_LINE_MAX 8191
#define SQLTOOL_ROW_MAX 259

// "sql <dsn name> <command>" or "sql <dsn name> @<commandfile>"; returns the exit code.
int SqlToolMain(int argc, char** argv);

// Runs one statement on the connection: a query logs its rows, anything else is
// executed. 1 = done, 0 = failed (the ODBC layer has logged the driver's text).
int SqlExecCommand(int connection, const char* sql);

// 1 when the name (of a column, a setting or a key) looks as if it names a password,
// PIN or other secret.
int SqlNamesSecret(const char* name);
// The statement as it may be logged: any literal value in it may be a password or a
// PIN, so quoted texts and bare numbers are shown as ***; names stay as they are.
std::string SqlLogText(const char* sql);
// The data source argument as it may be logged: values of secret keys of a
// connection-string style text ("PWD=...") are shown as ***.
std::string SqlLogDsn(const char* dsn);
