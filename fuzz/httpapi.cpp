// The request layer (web/httpapi) alone: a program on it takes every request, reads
// its body whole (chunked bodies arrive decoded) and answers with it. The input is what
// a client sends on one connection. What the layer hands over as a request's verb,
// URL, host and headers never holds a line break or NUL.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzzsupport.h"
#include "web/httpapi.h"

namespace {

HttpQueueHandle g_queue = 0;
int g_port = 0;

void CheckText(const char* what, const char* text)
{
    if (!text)
        return;
    for (const char* p = text; *p; p++)
        FUZZ_CHECK(*p != '\r' && *p != '\n', std::string("line break in the request's ") + what);
}

void Answer(const HttpRequest* r)
{
    CheckText("verb", r->verbText);
    CheckText("URL", r->rawUrl);
    CheckText("host", r->host);
    for (uint32_t i = 0; i < r->headerCount; i++) {
        CheckText("header name", r->headers[i].name);
        CheckText("header value", r->headers[i].value);
    }
    std::string body;
    HttpResponse resp{};
    resp.statusCode = 200;
    char piece[777];
    for (;;) {
        uint32_t got = 0;
        uint32_t e = HttpReceiveRequestEntityBody(g_queue, r->requestId, 0, piece, sizeof piece, &got, nullptr);
        if (e == HTTPAPI_ERROR_HANDLE_EOF)
            break;
        if (e) {
            resp.statusCode = 400;
            break;
        }
        body.append(piece, got);
        if (body.size() > (1u << 20))
            break;
    }
    // A header of the request goes back as a header of the answer.
    const char* echo = HttpRequestHeaderValue(r, "X-Echo");
    HttpResponseHeader h[2] = {{"Content-Type", "text/plain"}, {"X-Echo", echo ? echo : ""}};
    HttpDataChunk chunk{};
    chunk.type = HttpDataChunkFromMemory;
    chunk.buffer = body.data();
    chunk.bufferLength = body.size();
    resp.headers = h;
    resp.headerCount = 2;
    resp.chunks = &chunk;
    resp.chunkCount = 1;
    HttpSendHttpResponse(g_queue, r->requestId, 0, &resp, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
}

void Loop()
{
    std::vector<uint64_t> buf(HTTP_REQUEST_BUFFER_SIZE / 8);
    for (;;) {
        HttpRequest* r = (HttpRequest*)buf.data();
        uint32_t need = 0;
        uint32_t e = HttpReceiveHttpRequest(g_queue, 0, 0, r, (uint32_t)(buf.size() * 8), &need, nullptr);
        if (e == HTTPAPI_ERROR_MORE_DATA) {
            buf.resize(need / 8 + 1);
            continue;
        }
        if (e)
            return;
        Answer(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzQuiet();
    HttpApiTimeouts t = {2000, 2000, 2000, 2000, 2000};
    HttpApiSetTimeouts(&t);
    HttpServerSessionId session = 0;
    HttpUrlGroupId group = 0;
    FUZZ_CHECK(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr) == 0 &&
                   HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0) == 0 &&
                   HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &g_queue) == 0 &&
                   HttpCreateUrlGroup(session, &group, 0) == 0,
               "request layer");
    HttpBindingInfo b{1, g_queue};
    FUZZ_CHECK(HttpSetUrlGroupProperty(group, HttpServerBindingProperty, &b, sizeof b) == 0, "binding");
    g_port = FuzzLowPort();
    std::string url = "http://+:" + std::to_string(g_port) + "/";
    FUZZ_CHECK(HttpAddUrlToUrlGroup(group, url.c_str(), 1, 0) == 0, "URL " + url);
    static std::thread loop(Loop);
    // The program's loop ends when its queue closes; the layer ends with it.
    atexit([] {
        HttpCloseRequestQueue(g_queue);
        loop.join();
        HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzExchange(g_port, data, size, 5000);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (HttpApiConnectionCount() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
