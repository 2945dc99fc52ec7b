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
// A new spool file: the next pass comes at most delay seconds after now, never later
// than it was due already.
void MailSpoolMailQueued(TimeValue now, TimeValue delay);
// The spooler's pass over the folder: its start, and its end with the due time (mark)
// it began under; the next pass is then delay seconds away when a mail came in
// meanwhile, else interval seconds unless someone moved it.
void MailSpoolPassBegins(void);
void MailSpoolPassEnded(TimeValue mark, TimeValue now, TimeValue delay, TimeValue interval);
