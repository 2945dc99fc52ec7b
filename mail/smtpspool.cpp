// The mail spooler's start: which folder outgoing mail is spooled into.
#include "smtpspool.h"

#include "log.h"
#include "mailstate.h"
#include "netsocket.h"
#include "profile.h"

#include <sys/stat.h>

int SmtpStart(void)
{
    if (!ProfileGetBool("smtp", "online") || MailSpoolRunning())
        return 1;
    if (!NetInit())
        return 0;
    char folder[260];
    ProfileGetPath("smtp", "outpath", folder, sizeof folder);
    if (!folder[0]) {
        LogPrintf("SMTP error: outgoing directory not set");
        return 0;
    }
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        LogPrintf("SMTP error: outgoing directory <%s> does not exist", folder);
        return 0;
    }
    MailSpoolSetFolder(folder);
    return 1;
}
