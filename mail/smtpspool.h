// The mail spooler: start and stop of the thread that delivers what MailSend leaves in
// the outgoing folder, and the delivery of one spool file.
#pragma once
#include <openssl/ssl.h>

// Reads [smtp] online and outpath and, when the spooler is wanted and its folder
// exists, makes that folder the outgoing folder of MailSend and starts the spooler
// thread (first pass in 900 s, or 5 s after a new mail). 1 when the spooler runs or is
// not wanted, 0 on failure (logged).
int SmtpStart(void);
// Ends the spooler thread (waiting up to 5 s for it); always 1.
int SmtpStop(void);
// Delivers one spool file through the relay ([smtp] mailer, with AUTH) and then the
// recipient domain's mail exchanger; ctx is the spooler's TLS context or NULL. 1 when
// a server took the mail; 0 leaves the file (or gives it the extension ".error" when
// it names no sender or recipient, or the relay refused either).
int SmtpSendFile(const char* path, SSL_CTX* ctx);

// Test and benchmark seam: the next pass starts now.
void SmtpSpoolPassNowForTest(void);
