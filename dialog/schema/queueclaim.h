// Claims of the fax queue's rows (table outtray_claim): the name a server claims under
// and the times that keep a claim alive. Shared by the queue and the fax sending plug-in.
#pragma once
#include <unistd.h>

#include <string>

#include "platform.h"

// A try renews its claim this often while it sends; a claim not renewed for the
// longer time is taken as left behind by a server that stopped.
#define QUEUE_CLAIM_RENEW_SECONDS 30
#define QUEUE_CLAIM_STALE_SECONDS 300

// The server instance: host name and program folder, which stay the same across a
// restart and differ between servers (another machine, or another installation on
// this one).
inline std::string QueueClaimer()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = 0;
    return std::string(host) + ":" + PlatformProgramFolder();
}
