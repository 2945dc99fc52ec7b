// The console tool dsn: adds or removes the system ODBC data source that points to a
// database file (in the system odbc.ini of the driver manager, $ODBCSYSINI when set).
#pragma once

// Exit codes of the tool.
enum {
    DSNTOOL_OK = 0,
    DSNTOOL_FAILED = 1,
    DSNTOOL_NO_DRIVER = 2,   // no (installed) driver for the file type
};

// "dsn -i <dsn name> <database file>" or "dsn -u <dsn name>"; returns the exit code.
int DsnToolMain(int argc, char** argv);

// The ODBC driver for a database file by its extension (compared without case);
// NULL when none is known.
const char* DsnDriverForFile(const char* path);
