// State of the outgoing mail spool shared by the MIME writer and the mail spooler:
// the outgoing folder, whether the spooler runs, and when its next pass is due.
#pragma once
#include "timevalue.h"

#include <cstddef>

// The outgoing folder ([smtp] outpath), set when the spooler starts; ends with '/'.
void MailSpoolSetFolder(const char* folder);
// Copies the folder into buf; 0 when it was never set.
int MailSpoolFolder(char* buf, size_t size);
void MailSpoolSetRunning(int running);
int MailSpoolRunning(void);
void MailSpoolSetNextPass(TimeValue when);
TimeValue MailSpoolNextPass(void);
