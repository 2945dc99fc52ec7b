// The job notification: an HTTP GET that tells the web application that a user's data
// changed (a voice message, a received or a sent fax). It runs on a detached thread,
// so a slow or absent web server never holds up a dialog; its result is only logged.
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"
#include "supportinternal.h"

namespace {

const size_t kMaxRequest = 127;     // path and query, as the web application expects
const int kMaxForcedRetries = 3;    // resends on a connection the server dropped unanswered
const long kRequestTimeoutSeconds = 60;

// The manual-reset event of the start: set once the thread has its arguments.
struct Start {
    std::mutex lock;
    std::condition_variable cv;
    bool taken = false;
};

struct Job {
    DialogRecord* rec;
    std::string request;  // path and query
    std::shared_ptr<Start> start;
};

std::string Encode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The data-source name the web application keys its data by: this machine's name.
std::string DataSourceName()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || !host[0])
        snprintf(host, sizeof host, "localhost");
    return host;
}

// A host name or address only: anything that could make the URL name another host
// (user part, path, port, query) is refused.
bool PlainHost(const std::string& host)
{
    if (host.empty())
        return false;
    if (host.front() == '[')
        return host.back() == ']' && host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    for (unsigned char c : host)
        if (!(isalnum(c) || c == '-' || c == '.' || c == '_'))
            return false;
    return true;
}

// Sends the request of one notification; only its result is logged.
void NotifyJobActivityThread(Job job)
{
    DialogRecord* rec = job.rec;
    char host[256], portText[32];
    GetConfigString(rec, host, sizeof host, "notifyServer");
    if (!host[0])
        snprintf(host, sizeof host, "127.0.0.1");
    GetConfigString(rec, portText, sizeof portText, "notifyPort");
    char* end = nullptr;
    long port = strtol(portText, &end, 10);
    if (!portText[0] || (end && *end) || port < 1 || port > 65535)
        port = 80;
    std::string path = job.request;
    {
        std::lock_guard<std::mutex> g(job.start->lock);
        job.start->taken = true;
    }
    job.start->cv.notify_all();
    job.start.reset();

    LogPrintf("job notification: http://%s:%d%s", host, (int)port, path.c_str());
    CURL* curl = curl_easy_init();
    if (!curl) {
        LogPrintf("error: job notification: WinHttpOpen: %u", (unsigned)CURLE_FAILED_INIT);
        return;
    }
    std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
    std::string url = std::string("http://") + host + ":" + std::to_string(port) + path;
    if (!PlainHost(host) || curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) {
        LogPrintf("error: job notification: WinHttpConnect(%s:%d%s): %u", host, (int)port, path.c_str(),
                  (unsigned)CURLE_URL_MALFORMAT);
        return;
    }
    // Exactly the configured host: no redirects, plain HTTP, no credentials.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NETRC, (long)CURL_NETRC_IGNORED);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "ORVABOX 3.0.15");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });

    int unauthorized = 0, forced = 0;
    for (;;) {
        CURLcode rc = curl_easy_perform(curl);
        if (rc == CURLE_GOT_NOTHING && forced < kMaxForcedRetries) {
            // The server dropped the connection without an answer: send again.
            forced++;
            continue;
        }
        if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR ||
            rc == CURLE_OPERATION_TIMEDOUT) {
            LogPrintf("error: job notification: WinHttpSendRequest(%s:%d%s): %u", host, (int)port, path.c_str(),
                      (unsigned)rc);
            return;
        }
        if (rc != CURLE_OK) {
            LogPrintf("error: job notification: WinHttpReceiveResponse: %u", (unsigned)rc);
            return;
        }
        long status = 0;
        if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
            LogPrintf("error: job notification: WinHttpQueryHeaders: %u", (unsigned)CURLE_BAD_FUNCTION_ARGUMENT);
            return;
        }
        if (status == 200)
            return;
        if (status == 401 && ++unauthorized < 2)
            continue;
        LogPrintf("error: job notification: response status %u", (unsigned)status);
        return;
    }
}

}  // namespace

void NotifyJobActivity(DialogRecord* rec, const char* userid)
{
    if (!rec || !GetConfigBool(rec, "notifyEnable"))
        return;
    char path[256];
    GetConfigString(rec, path, sizeof path, "notifyPath");
    std::string request = path[0] ? path : "/cgi-bin/activity";
    if (request[0] != '/')
        request.insert(request.begin(), '/');
    request += "?datasource=" + Encode(DataSourceName()) + "&operation=eFullSyncDataSourceOwnerNoData&owner=" +
               Encode(userid ? userid : "");
    // A cut query would name another owner: too long is refused instead.
    if (request.size() > kMaxRequest || request.find_first_of(" \r\n#") != std::string::npos) {
        LogPrintf("error: job notification: request too long or not valid (%zu characters)", request.size());
        return;
    }
    std::shared_ptr<Start> start;
    try {
        start = std::make_shared<Start>();
    } catch (...) {
        LogPrintf("error: job notification: failed to create event (error #%d)", ENOMEM);
        return;
    }
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    try {
        std::thread(NotifyJobActivityThread, Job{rec, request, start}).detach();
    } catch (const std::system_error& e) {
        LogPrintf("error: job notification: failed to start thread (error #%d)", e.code().value());
        return;
    }
    std::unique_lock<std::mutex> g(start->lock);
    start->cv.wait_for(g, std::chrono::milliseconds(5000), [&] { return start->taken; });
}
