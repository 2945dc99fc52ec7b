// A Kerberos realm a test runs itself: KDC database, the user alice (password
// alice-pw) and the key of HTTP/localhost in <dir>http.keytab, all in the test's
// own folder; the process environment points the Kerberos library at it.
#pragma once

#include <string>
#include <sys/types.h>

struct KrbRealm {
    std::string dir;  // ends with '/'
    pid_t kdc = -1;
};

// The first Kerberos tool that is not installed, or "" when all are.
std::string KrbToolMissing();

// Writes the realm's settings into dir (which exists and ends with '/'), creates the
// database, starts the KDC and waits until alice can get a ticket. Returns "" on
// success, else what went wrong with the logs.
std::string KrbRealmStart(KrbRealm* realm, const std::string& dir);

// Stops the KDC and clears the environment; the folder is the caller's.
void KrbRealmStop(KrbRealm* realm);
