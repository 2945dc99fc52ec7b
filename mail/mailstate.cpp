#include "mailstate.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
std::mutex g_folderLock;
std::string g_folder;
std::atomic<int> g_running{0};
std::atomic<TimeValue> g_nextPass{0};
std::mutex g_passLock;     // a queued mail against the end of a pass
bool g_queuedInPass = false;
} // namespace

void MailSpoolSetFolder(const char* folder)
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    g_folder = folder ? folder : "";
    // Spool names are appended to the folder as they are.
    if (!g_folder.empty() && g_folder.back() != '/') g_folder += '/';
}

int MailSpoolFolder(char* buf, size_t size)
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    if (buf && size) snprintf(buf, size, "%s", g_folder.c_str());
    return g_folder.empty() ? 0 : 1;
}

void MailSpoolSetRunning(int running) { g_running = running ? 1 : 0; }
int MailSpoolRunning(void) { return g_running.load(); }
void MailSpoolSetNextPass(TimeValue when) { g_nextPass = when; }
TimeValue MailSpoolNextPass(void) { return g_nextPass.load(); }

void MailSpoolMailQueued(TimeValue now, TimeValue delay)
{
    std::lock_guard<std::mutex> lock(g_passLock);
    g_queuedInPass = true;
    // Only ever earlier: a stream of new mails must not keep pushing the pass away.
    if (g_nextPass.load() > now + delay) g_nextPass = now + delay;
}

void MailSpoolPassBegins(void)
{
    std::lock_guard<std::mutex> lock(g_passLock);
    g_queuedInPass = false;
}

void MailSpoolPassEnded(TimeValue mark, TimeValue now, TimeValue delay, TimeValue interval)
{
    std::lock_guard<std::mutex> lock(g_passLock);
    // A mail queued while the folder was read may have been missed: it gets its short
    // wait, not the whole interval.
    if (g_queuedInPass)
        g_nextPass = now + delay;
    else if (g_nextPass.load() == mark)
        g_nextPass = now + interval;
}
