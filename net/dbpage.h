// Database page interpreter for .dbhtml and .dbxml pages: statements run on an ODBC
// connection of the web server with every value bound as a parameter.
#pragma once
#include <cstddef>

#include "cgi.h"

typedef struct ssl_st SSL;

// Interprets the page file and sends "Content-Length", the empty line and the result.
// connection is an ODBC layer connection number (OdbcConnect).
int RunDbPage(int sock, SSL* tls, int connection, CgiVars* variables, const char* path);
// New heap text (free) with &, <, >, " and ' escaped.
char* HtmlEscape(const char* text);
