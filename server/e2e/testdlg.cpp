// testdlg.obd: a scripted dialog plug-in for end-to-end tests. The rule's resource
// names a script file, one step a line:
//   request <n>        StartRequest answers n (default 0)
//   say <text>         plays a prompt through the record's Say, then WaitPrompt
//   keys <n> <ms>      reads up to n keys, waiting at most ms in all
//   waitabort          waits until the record's abort flag is set
//   apiwaitabort       WaitForAbort through the record (never returns)
//   ignoreabort        never returns (a plug-in that ignores the abort)
//   stale <seconds>    moves the alive stamp back and then never returns
//   sleep <ms>
//   jobstatus <code>   writes the status into the record's job
//   jobreply <type> <text>  gives the job a reply body of that content type
//   hangup             HangupCall through the record
//   mark <file>        appends "<remote number> <monotonic ns>" to the file
//   record <file> <ms> records the received audio into the file for ms
//   call <number> [s]  places a further leg (CallNumber, or CallNumberTimeout with s)
//   transfer           joins the caller and the further leg (TransferCall)
//   db <sql>[|value]...  DbExec with the values as parameters
//   recognize <rule> <ms>  Recognize, then logs the first result
// Every step leaves a line "testdlg: ..." in the server's log.
#define ORVA_DIALOG_PLUGIN_IMPLEMENTATION
#include "dialogapi.h"
#include "log.h"
#include "mwtp/mwtpjob.h"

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

// Waits ms in short steps; false when the abort flag ended the wait.
bool SleepUnlessAborted(DialogRecord* rec, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (LoadWord(rec->abort))
            return false;
        SleepMs(20);
    }
    return true;
}

void Record(DialogRecord* rec, const std::string& args)
{
    size_t sp = args.rfind(' ');
    std::string file = sp == std::string::npos ? args : args.substr(0, sp);
    int ms = sp == std::string::npos ? 1000 : atoi(args.c_str() + sp + 1);
    int opened = rec->api.RecordOpen ? rec->api.RecordOpen(rec, file.c_str(), 0) : 0;
    LogPrintf("testdlg: recording %d", opened);
    SleepUnlessAborted(rec, ms);
    if (rec->api.RecordClose)
        rec->api.RecordClose(rec);
    LogPrintf("testdlg: recorded");
}

void Call(DialogRecord* rec, const std::string& args)
{
    char number[128] = "";
    int seconds = 0;
    int n = sscanf(args.c_str(), "%127s %d", number, &seconds);
    int r = 0;
    if (n == 2 && rec->api.CallNumberTimeout)
        r = rec->api.CallNumberTimeout(rec, nullptr, number, 0, seconds);
    else if (rec->api.CallNumber)
        r = rec->api.CallNumber(rec, nullptr, number, 0);
    LogPrintf("testdlg: call %s result %d leg %d", number, r,
              std::atomic_ref<int32_t>(rec->connections[1].handle).load());
}

void Db(DialogRecord* rec, const std::string& args)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t bar = args.find('|', start);
        parts.push_back(args.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    std::vector<const char*> values;
    for (size_t i = 1; i < parts.size(); ++i)
        values.push_back(parts[i].c_str());
    int r = rec->api.DbExec ? rec->api.DbExec(rec, parts[0].c_str(), values.data(), (int)values.size())
                            : 0;
    LogPrintf("testdlg: db result %d", r);
}

void Recognize(DialogRecord* rec, const std::string& args)
{
    char rule[128] = "";
    int ms = 3000;
    sscanf(args.c_str(), "%127s %d", rule, &ms);
    if (!rec->api.Recognize) {
        LogPrintf("testdlg: recognize unavailable");
        return;
    }
    rec->api.Recognize(rec, rule, ms);
    int n = rec->api.DialogRecGetNumResults(rec);
    const char* text = n > 0 ? rec->api.DialogRecGetUtterance(rec, 0) : "";
    int conf = n > 0 ? rec->api.DialogRecGetResultConf(rec, 0) : 0;
    const char* digit = n > 0 ? rec->api.DialogRecGetKeyValue(rec, 0, "digit", "") : "";
    LogPrintf("testdlg: recognized %d '%s' conf %d digit '%s'", n, text ? text : "", conf,
              digit ? digit : "");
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
    if (job)
        LogPrintf("testdlg: job auth=%u account=%s/%s sid=%s body=%u", job->authType, job->domain,
                  job->account, job->sid, job->bodyLength);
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
        } else if (s.word == "apiwaitabort" && rec->api.WaitForAbort) {
            LogPrintf("testdlg: waiting for abort");
            rec->api.WaitForAbort(rec);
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
        } else if (s.word == "jobreply" && job) {
            size_t sp = s.rest.find(' ');
            std::string text = sp == std::string::npos ? "" : s.rest.substr(sp + 1);
            job->replyBody = malloc(text.size() + 1);
            memcpy(job->replyBody, text.c_str(), text.size() + 1);
            job->replyLength = (uint32_t)text.size();
            // Nobody frees a job's reply type: a copy kept for the life of the process.
            job->replyType = strdup(s.rest.substr(0, sp).c_str());
            LogPrintf("testdlg: job reply %u bytes", job->replyLength);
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
        } else if (s.word == "record") {
            Record(rec, s.rest);
        } else if (s.word == "call") {
            Call(rec, s.rest);
        } else if (s.word == "transfer") {
            int r = rec->api.TransferCall ? rec->api.TransferCall(rec) : 0;
            LogPrintf("testdlg: transfer result %d", r);
        } else if (s.word == "db") {
            Db(rec, s.rest);
        } else if (s.word == "recognize") {
            Recognize(rec, s.rest);
        }
    }
    LogPrintf("testdlg: end %s", rec->name);
    return 0;
}
