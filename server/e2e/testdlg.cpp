// testdlg.obd: a scripted dialog plug-in for end-to-end tests. The rule's resource
// names a script file, one step a line:
//   request <n>        StartRequest answers n (default 0)
//   say <text>         plays a prompt through the record's Say, then WaitPrompt
//   keys <n> <ms>      reads up to n keys, waiting at most ms in all
//   waitabort          waits until the record's abort flag is set
//   ignoreabort        never returns (a plug-in that ignores the abort)
//   stale <seconds>    moves the alive stamp back and then never returns
//   sleep <ms>
//   jobstatus <code>   writes the status into the record's job
//   hangup             HangupCall through the record
//   mark <file>        appends "<remote number> <monotonic ns>" to the file
// Every step leaves a line "testdlg: ..." in the server's log.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "dialogapi.h"
#include "log.h"
#include "mwtpjob.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Step {
    std::string word;
    std::string rest;
};

std::vector<Step> ReadScript(const char* path)
{
    std::vector<Step> steps;
    FILE* f = path && *path ? fopen(path, "r") : nullptr;
    if (!f)
        return steps;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
            s.pop_back();
        if (s.empty() || s[0] == '#')
            continue;
        size_t sp = s.find(' ');
        steps.push_back({s.substr(0, sp), sp == std::string::npos ? "" : s.substr(sp + 1)});
    }
    fclose(f);
    return steps;
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint32_t LoadWord(uint32_t& w)
{
    return std::atomic_ref<uint32_t>(w).load();
}

// Without the dialog API's key functions the ring is read directly.
int NextKey(DialogRecord* rec)
{
    uint32_t r = LoadWord(rec->dtmfRead) % DIALOG_DTMF_RING;
    if (r == LoadWord(rec->dtmfWrite) % DIALOG_DTMF_RING)
        return 0;
    int key = (unsigned char)rec->dtmf[r];
    std::atomic_ref<uint32_t>(rec->dtmfRead).store((r + 1) % DIALOG_DTMF_RING);
    return key;
}

void ReadKeys(DialogRecord* rec, const std::string& args)
{
    int count = 1, ms = 5000;
    sscanf(args.c_str(), "%d %d", &count, &ms);
    std::string keys;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while ((int)keys.size() < count && std::chrono::steady_clock::now() < end &&
           !LoadWord(rec->abort)) {
        int key = rec->api.GetDtmfWait ? rec->api.GetDtmfWait(rec, 100) : NextKey(rec);
        if (key)
            keys += (char)key;
        else if (!rec->api.GetDtmfWait)
            SleepMs(20);
    }
    LogPrintf("testdlg: keys '%s'", keys.c_str());
}

}  // namespace

extern "C" DIALOG_EXPORT const char* GetInfo(int32_t* flags)
{
    if (flags)
        *flags = (int32_t)(DLGF_INCOMING | DLGF_SPEECH);
    return "E2E Test Dialog";
}

extern "C" DIALOG_EXPORT int32_t StartRequest(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    int answer = 0;
    for (const Step& s : ReadScript(rec->resource))
        if (s.word == "request")
            answer = atoi(s.rest.c_str());
    LogPrintf("testdlg: request %s local=%s remote=%s answer %d", rec->name, rec->localNumber,
              rec->remoteNumber, answer);
    return answer;
}

extern "C" DIALOG_EXPORT int32_t Start(DialogRecord* rec)
{
    rec->CheckVersion(rec, DIALOG_VERSION, sizeof(DialogRecord));
    int entry = rec->connections[3].handle >= 0 ? 3 : 0;
    LogPrintf("testdlg: start %s local=%s remote=%s conn=%d entry=%d kind=%u incoming=%u",
              rec->name, rec->localNumber, rec->remoteNumber, rec->connections[entry].handle, entry,
              rec->connections[entry].speechType, rec->incoming);
    MwtpJob* job = rec->job;
    if (job)
        LogPrintf("testdlg: job to=%s from=%s user=%s options=0x%x", job->to, job->from, job->user,
                  job->options);
    for (const Step& s : ReadScript(rec->resource)) {
        if (s.word == "say") {
            if (!rec->api.Say) {
                LogPrintf("testdlg: say unavailable");
                continue;
            }
            rec->api.Say(rec, s.rest.c_str());
            if (rec->api.WaitPrompt)
                rec->api.WaitPrompt(rec);
            LogPrintf("testdlg: said '%s'", s.rest.c_str());
        } else if (s.word == "keys") {
            ReadKeys(rec, s.rest);
        } else if (s.word == "waitabort") {
            while (!LoadWord(rec->abort))
                SleepMs(20);
            LogPrintf("testdlg: aborted");
        } else if (s.word == "ignoreabort") {
            LogPrintf("testdlg: ignoring abort");
            for (;;)
                SleepMs(100);
        } else if (s.word == "stale") {
            uint32_t back = (uint32_t)atoi(s.rest.c_str());
            std::atomic_ref<uint32_t>(rec->alive).store((uint32_t)time(nullptr) - back);
            LogPrintf("testdlg: stale");
            for (;;)
                SleepMs(100);
        } else if (s.word == "sleep") {
            SleepMs(atoi(s.rest.c_str()));
        } else if (s.word == "jobstatus" && job) {
            std::atomic_ref<int32_t>(job->status).store(atoi(s.rest.c_str()));
            LogPrintf("testdlg: job status %d", job->status);
        } else if (s.word == "mark") {
            // One short append per line keeps lines of parallel dialogs whole.
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            char line[192];
            int n = snprintf(line, sizeof line, "%s %lld\n", rec->remoteNumber,
                             (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
            int fd = open(s.rest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (write(fd, line, (size_t)n) != n)
                    LogPrintf("testdlg: mark not written");
                close(fd);
            }
        } else if (s.word == "hangup" && rec->api.HangupCall) {
            rec->api.HangupCall(rec);
        }
    }
    LogPrintf("testdlg: end %s", rec->name);
    return 0;
}
