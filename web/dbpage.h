// Database page interpreter for .dbhtml and .dbxml pages: statements run on an ODBC
// connection of the web server with every value bound as a parameter.
#pragma once
#include <cstddef>

#include "web/cgi.h"

typedef struct ssl_st SSL;

// Interprets the page file and sends "Content-Length", the empty line and the result.
// connection is an ODBC layer connection number (OdbcConnect). Returns 200 once the
// rest of the response went out (a page that cannot be read gets an empty body), 0 when
// sending failed.
int RunDbPage(int sock, SSL* tls, int connection, CgiVars* variables, const char* path);
// New heap text (free) with &, <, >, " and ' escaped.
char* HtmlEscape(const char* text);

// Condition of an IF or BREAK tag (keyword included, references already resolved):
// 1 true, 0 false, -1 syntax error.
int DbPageEval(const char* condition);
