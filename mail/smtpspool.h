// Start and stop of the mail spooler that delivers what MailSend leaves in the
// outgoing folder.
#pragma once

// Reads [smtp] online and outpath and, when the spooler is wanted and its folder
// exists, makes that folder the outgoing folder of MailSend. 1 when the spooler is
// not wanted or its folder is set, 0 on failure (logged).
int SmtpStart(void);
