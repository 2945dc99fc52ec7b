// CGI runner: the request's name/value list, the query-string parser, the program's
// environment, and the run that turns a program's output into an HTTP response.
#include "web/cgi.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "web/httputil.h"
#include "log.h"
#include "net/netsocket.h"
#include "net/nettext.h"
#include "procspawn.h"
#include "strutil.h"
#include "vfolder.h"

#define CGI_IDLE_LIMIT_MS 120000u
// How long a program that closed its output gets to end on its own before it is ended.
#define CGI_EXIT_GRACE_MS 500
#define CGI_READ_SIZE 65536
#define CGI_FIRST_LINE_MAX 512
#define CGI_HEADER_LINE_MAX 8192
#define CGI_STATUS_LINE_MAX 63

static std::atomic<uint32_t> g_idleLimitMs{CGI_IDLE_LIMIT_MS};
static std::atomic<size_t> g_outputLimit{CGI_OUTPUT_LIMIT};

// ---- name/value list ----

static int FindName(const CgiVars* list, const char* name)
{
    for (uint32_t i = 0; i < list->count; i++)
        if (strcasecmp(list->names[i], name) == 0)
            return (int)i;
    return -1;
}

void NameValueInit(CgiVars* list)
{
    if (!list)
        return;
    list->count = 0;
    list->names = nullptr;
    list->values = nullptr;
    list->sizes = nullptr;
}

void NameValueFree(CgiVars* list)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->count; i++) {
        free(list->names[i]);
        free(list->values[i]);
    }
    free(list->names);
    free(list->values);
    free(list->sizes);
    NameValueInit(list);
}

// A heap copy of a value: size 0 copies a text; otherwise size bytes and a NUL after
// them, so that a binary value can still be looked at as text safely.
static char* CopyValue(const void* value, uint32_t size)
{
    if (!value)
        return nullptr;
    if (size == 0)
        return strdup((const char*)value);
    char* copy = (char*)malloc((size_t)size + 1);
    if (!copy)
        return nullptr;
    memcpy(copy, value, size);
    copy[size] = 0;
    return copy;
}

void NameValueSet(CgiVars* list, const char* name, const void* value, uint32_t size)
{
    if (!list || !name)
        return;
    char* copy = CopyValue(value, size);
    if (value && !copy)
        return;
    int i = FindName(list, name);
    if (i >= 0) {
        // The new spelling of the name goes with the new value: a server variable set
        // over a parameter of the same name must reach the program under its own name.
        char* newName = strdup(name);
        if (!newName) {
            free(copy);
            return;
        }
        free(list->names[i]);
        free(list->values[i]);
        list->names[i] = newName;
        list->values[i] = copy;
        list->sizes[i] = value ? size : 0;
        return;
    }
    uint32_t n = list->count + 1;
    char** names = (char**)realloc(list->names, n * sizeof(char*));
    if (names)
        list->names = names;
    char** values = (char**)realloc(list->values, n * sizeof(char*));
    if (values)
        list->values = values;
    uint32_t* sizes = (uint32_t*)realloc(list->sizes, n * sizeof(uint32_t));
    if (sizes)
        list->sizes = sizes;
    char* newName = strdup(name);
    if (!names || !values || !sizes || !newName) {
        free(newName);
        free(copy);
        return;
    }
    list->names[list->count] = newName;
    list->values[list->count] = copy;
    list->sizes[list->count] = value ? size : 0;
    list->count = n;
}

void NameValueSetInt(CgiVars* list, const char* name, int64_t number)
{
    char text[32];
    snprintf(text, sizeof text, "%lld", (long long)number);
    NameValueSet(list, name, text, 0);
}

const char* NameValueGet(const CgiVars* list, const char* name, uint32_t* size)
{
    if (size)
        *size = 0;
    if (!list || !name)
        return nullptr;
    int i = FindName(list, name);
    if (i < 0)
        return nullptr;
    if (size)
        *size = list->sizes[i];
    return list->values[i] ? list->values[i] : "";
}

const char* NameValueGetText(const CgiVars* list, const char* name)
{
    uint32_t size = 0;
    const char* value = NameValueGet(list, name, &size);
    return size ? nullptr : value;
}

void NameValueMerge(CgiVars* destination, const CgiVars* source)
{
    if (!destination || !source)
        return;
    for (uint32_t i = 0; i < source->count; i++)
        NameValueSet(destination, source->names[i], source->values[i], source->sizes[i]);
}

// Values that must never reach a log.
static bool IsSecretName(const char* name)
{
    return strcasecmp(name, "HTTP_COOKIE") == 0 || strcasecmp(name, "HTTP_AUTHORIZATION") == 0;
}

void NameValueDump(const CgiVars* list)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->count; i++) {
        if (IsSecretName(list->names[i]))
            LogPrintf("#%d: '%s' = '(hidden)'", (int)i, list->names[i]);
        else if (list->sizes[i])
            LogPrintf("#%d: '%s' = '(%u bytes)'", (int)i, list->names[i], list->sizes[i]);
        else
            LogPrintf("#%d: '%s' = '%s'", (int)i, list->names[i], list->values[i] ? list->values[i] : "");
    }
}

void NameValueToLatin1(CgiVars* list)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->count; i++) {
        Utf8ToLatin1(list->names[i]);
        if (list->values[i] && !list->sizes[i])
            Utf8ToLatin1(list->values[i]);
    }
}

// ---- request functions ----

int CgiParamNameValid(const char* name)
{
    if (!name || !(name[0] >= 'a' && name[0] <= 'z'))
        return 0;
    size_t n = 1;
    for (; name[n]; n++) {
        char c = name[n];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return 0;
    }
    if (n > 32)
        return 0;
    // http_proxy, no_proxy and the like would send the program's own outbound requests
    // wherever the request says.
    return !(n > 6 && strcmp(name + n - 6, "_proxy") == 0);
}

void QueryStringParse(CgiVars* list, const char* query)
{
    if (!list || !query)
        return;
    // The pieces first go into a list of their own, so that a later parameter of the
    // same name replaces an earlier one.
    CgiVars params;
    NameValueInit(&params);
    const char* p = query;
    while (*p) {
        size_t n = strcspn(p, "&;\r\n");
        if (n > 0) {
            std::string piece(p, n);
            size_t eq = piece.find('=');
            std::string name = piece.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
            StrTrim(UrlDecode(name.data()));
            StrTrim(UrlDecode(value.data()));
            NameValueSet(&params, name.c_str(), value.c_str(), 0);
        }
        p += n;
        if (*p)
            p++;
    }
    for (uint32_t i = 0; i < params.count; i++) {
        const char* name = params.names[i];
        // Names a program or its loader could take for a setting (PHPRC, LD_PRELOAD)
        // never come from a request, and a variable set by the server stays as it is:
        // only a parameter of the same spelling may be replaced.
        if (!CgiParamNameValid(name))
            continue;
        int at = FindName(list, name);
        if (at >= 0 && strcmp(list->names[at], name) != 0)
            continue;
        NameValueSet(list, name, params.values[i], 0);
    }
    NameValueFree(&params);
}

void CgiMapPathVars(CgiVars* list)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->count; i++) {
        const char* value = list->values[i];
        if (!value || list->sizes[i])
            continue;
        bool virtualPath = false;
        for (const VirtualFolder& row : VirtualFolderTable)
            virtualPath = virtualPath || strncasecmp(value, row.prefix, strlen(row.prefix)) == 0;
        if (!virtualPath)
            continue;
        char path[4096];
        if (!VirtualPathMap(path, sizeof path, value))
            continue;
        char* copy = strdup(path);
        if (!copy)
            continue;
        free(list->values[i]);
        list->values[i] = copy;
    }
}

// Writes a binary variable into a new temporary file; its path, or "" on failure.
static std::string WriteBinaryVar(const char* name, const char* data, uint32_t size)
{
    const char* dot = strrchr(name, '.');
    char path[4096];
    FILE* f = TempFileOpen(path, sizeof path, dot ? dot + 1 : nullptr);
    if (!f)
        return "";
    bool ok = fwrite(data, 1, size, f) == size;
    if (fclose(f) != 0)
        ok = false;
    if (!ok) {
        unlink(path);
        return "";
    }
    return path;
}

static std::vector<std::string> BuildEnvironment(const CgiVars* list)
{
    // Only the variables of our own environment that a program needs (PATH, HOME,
    // locale, TMPDIR, the ODBC files, ...), never settings such as LD_PRELOAD.
    std::vector<std::string> env = SpawnEnvironment();
    size_t ownCount = env.size();
    auto isOwn = [&](const std::string& name) {
        for (size_t k = 0; k < ownCount; k++)
            if (env[k].size() > name.size() && env[k][name.size()] == '=' &&
                env[k].compare(0, name.size(), name) == 0)
                return true;
        return false;
    };
    if (!list)
        return env;
    for (uint32_t i = 0; i < list->count; i++) {
        std::string name = list->names[i];
        std::string value = list->values[i] ? list->values[i] : "";
        if (list->sizes[i]) {
            value = WriteBinaryVar(list->names[i], list->values[i], list->sizes[i]);
            if (value.empty()) {
                LogPrintf("error: cgi: no temporary file for %s", list->names[i]);
                continue;
            }
            size_t dot = name.rfind('.');
            if (dot != std::string::npos)
                name.resize(dot);
        }
        // A variable of our own environment is never replaced, not even shadowed.
        if (name.empty() || name.find('=') != std::string::npos || isOwn(name))
            continue;
        env.push_back(name + "=" + value);
    }
    return env;
}

char** CgiBuildEnvironment(const CgiVars* list)
{
    std::vector<std::string> env = BuildEnvironment(list);
    char** block = (char**)calloc(env.size() + 1, sizeof(char*));
    if (!block)
        return nullptr;
    for (size_t i = 0; i < env.size(); i++) {
        block[i] = strdup(env[i].c_str());
        if (!block[i]) {
            CgiFreeEnvironment(block);
            return nullptr;
        }
    }
    return block;
}

void CgiFreeEnvironment(char** environment)
{
    if (!environment)
        return;
    for (char** e = environment; *e; e++)
        free(*e);
    free(environment);
}

size_t BufReadLine(const char* data, size_t length, char* line, size_t lineSize)
{
    if (!line || lineSize <= 2) {
        if (line && lineSize)
            line[0] = 0;
        return 0;
    }
    size_t used = 0, i = 0;
    for (; data && i < length; i++) {
        char c = data[i];
        if (c == '\n') {
            i++;
            break;
        }
        if (c == '\r')
            continue;
        if (used < lineSize - 1)
            line[used++] = c;
    }
    line[used] = 0;
    return i;
}

// ---- running a program ----

// An interim status (1xx) that a program's head names with "Status: nnn" or "HTTP/1.x nnn",
// in any of the spellings either web server takes; 0 when it names none. Such a status
// is no answer: the client would take whatever comes next on the connection for it.
static int InterimStatus(const char* data, size_t length)
{
    std::vector<char> line(CGI_HEADER_LINE_MAX);
    for (size_t pos = 0; pos < length;) {
        pos += BufReadLine(data + pos, length - pos, line.data(), line.size());
        if (!line[0])
            break;  // the end of the head
        const char* l = line.data() + strspn(line.data(), " \t");
        size_t word = strcspn(l, " \t:");
        if (!((word == 6 && strncasecmp(l, "status", 6) == 0) || strncasecmp(l, "http/", 5) == 0))
            continue;
        const char* v = l + word;
        v += strspn(v, " \t:");
        if (v[0] == '1' && isdigit((unsigned char)v[1]) && isdigit((unsigned char)v[2]) &&
            !isdigit((unsigned char)v[3]))
            return atoi(v);
    }
    return 0;
}

// The program's own status line must read "HTTP/1.0 nnn" or "HTTP/1.1 nnn", and a
// "Status:" line must start with a three-digit code: anything else would reach the client
// as a status line it cannot read.
static bool MalformedStatus(const char* data, size_t length)
{
    char first[CGI_FIRST_LINE_MAX];
    BufReadLine(data, length, first, sizeof first);
    const char* code;
    if (strncasecmp(first, "status:", 7) == 0)
        code = first + 7 + strspn(first + 7, " \t");
    else if (strncmp(first, "HTTP/1.", 7) == 0)
        code = (first[7] == '0' || first[7] == '1') && first[8] == ' ' ? first + 9 : "";
    else
        return false;
    return !(isdigit((unsigned char)code[0]) && isdigit((unsigned char)code[1]) &&
             isdigit((unsigned char)code[2]) && (code[3] == 0 || code[3] == ' '));
}

// A line of a program's head that has the form of a header: a name of token characters
// and a colon (blanks and tabs around the name are taken, as the answer leaves them out).
static bool IsHeaderLine(const char* l)
{
    l += strspn(l, " \t");
    size_t n = 0;
    while (l[n] && (unsigned char)l[n] > ' ' && (unsigned char)l[n] < 0x7f &&
           !strchr("()<>@,;:\\\"/[]?={}", l[n]))
        n++;
    if (n == 0)
        return false;
    l += n;
    return l[strspn(l, " \t")] == ':';
}

// Output that does not begin with a head: a first line that is neither a status line nor
// a header, a later line of the head that is no header, or output that ends before the
// empty line after its head. Such text would reach the client inside the answer's head.
// Empty output and output that starts with the empty line have an empty head.
static bool MissingHead(const char* data, size_t length)
{
    std::vector<char> line(CGI_HEADER_LINE_MAX);
    bool first = true;
    for (size_t pos = 0; pos < length; first = false) {
        pos += BufReadLine(data + pos, length - pos, line.data(), line.size());
        const char* l = line.data();
        if (!l[0])
            return false;
        if (first && (strncasecmp(l, "status:", 7) == 0 || strncmp(l, "HTTP/1.", 7) == 0))
            continue;  // MalformedStatus judges it
        if (!IsHeaderLine(l))
            return true;
    }
    return length > 0;
}

int CgiOutputStatusError(const void* data, size_t length)
{
    const char* out = (const char*)data;
    if (!out)
        return 0;
    if (int interim = InterimStatus(out, length))
        return interim;
    if (MalformedStatus(out, length))
        return -1;
    return MissingHead(out, length) ? -2 : 0;
}

void CgiSetIdleLimit(uint32_t ms)
{
    g_idleLimitMs = ms ? ms : CGI_IDLE_LIMIT_MS;
}

void CgiSetOutputLimit(size_t bytes)
{
    g_outputLimit = bytes ? bytes : CGI_OUTPUT_LIMIT;
}

static int64_t MonoUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

namespace {
// The server's ends of the pipes and the program; whatever is left is closed, ended
// and reaped when the run is over.
struct CgiRun {
    int in = -1;   // we write the body here
    int out = -1;  // and read the program's output here
    pid_t pid = 0;
    const char* peer = nullptr;
    bool withPeer = true;  // http.log lines carry the peer's address

    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char message[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(message, sizeof message, format, args);
        va_end(args);
        if (withPeer)
            HttpLog(peer, "%s", message);
        else
            HttpLogPlain("%s", message);
    }

    void CloseIn()
    {
        if (in >= 0)
            close(in);
        in = -1;
    }
    void End()
    {
        if (pid <= 0)
            return;
        // The program leads a session of its own: end whatever it started, too.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        Note("error: cgi: process terminated");
        if (PlatformWaitChild(pid, 5000, nullptr) != 1)
            PlatformReapLater(pid);
        pid = 0;
    }
    ~CgiRun()
    {
        CloseIn();
        if (out >= 0)
            close(out);
        if (pid > 0 && PlatformWaitChild(pid, 0, nullptr) != 1)
            PlatformReapLater(pid);
    }
};
}  // namespace

int CgiCollectOutput(const CgiVars* list, const char* const* argv, const void* body, size_t bodyLength,
                     ByteBuffer* output, int peerInLog)
{
    if (!argv || !argv[0] || !output)
        return 500;
    // A program that leaves before reading its input must not take the server with it.
    static std::once_flag sigpipeOnce;
    std::call_once(sigpipeOnce, [] {
        struct sigaction old;
        if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
    });

    CgiRun run;
    run.peer = list ? NameValueGetText(list, "REMOTE_ADDR") : nullptr;
    run.withPeer = peerInLog != 0;
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0)
        return 500;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return 500;
    }
    run.in = inPipe[1];
    run.out = outPipe[0];

    std::vector<std::string> args;
    for (const char* const* a = argv; *a; a++)
        args.push_back(*a);
    SpawnOptions options = {nullptr, inPipe[0], outPipe[1], outPipe[1], true};
    int started = PlatformSpawn(args, BuildEnvironment(list), options, &run.pid);
    int spawnError = errno;
    close(inPipe[0]);
    close(outPipe[1]);
    if (!started) {
        run.pid = 0;
        run.Note("error: cgi: CreateProcess(%s) = %u", argv[0], (unsigned)spawnError);
        return 500;
    }
    fcntl(run.in, F_SETFL, fcntl(run.in, F_GETFL) | O_NONBLOCK);
    fcntl(run.out, F_SETFL, fcntl(run.out, F_GETFL) | O_NONBLOCK);

    // The body goes in while the output comes out, so that a program that answers
    // before it has read all of its input never waits for us while we wait for it.
    // All time spent waiting counts towards the idle limit, as the designed 10 ms
    // polls did, so a program that writes slowly reaches it too.
    const uint8_t* in = (const uint8_t*)body;
    size_t written = 0;
    if (!in || bodyLength == 0)
        run.CloseIn();
    int64_t idleUs = 0, limitUs = (int64_t)g_idleLimitMs.load() * 1000;
    size_t outputLimit = g_outputLimit.load();
    std::vector<uint8_t> chunk(CGI_READ_SIZE);
    for (;;) {
        if (idleUs >= limitUs) {
            run.Note("error: cgi: process timed out");
            run.End();
            return 408;
        }
        struct pollfd fds[2];
        int nfds = 0;
        fds[nfds++] = {run.out, POLLIN, 0};
        if (run.in >= 0)
            fds[nfds++] = {run.in, POLLOUT, 0};
        int timeout = (int)((limitUs - idleUs + 999) / 1000);
        int64_t start = MonoUs();
        int r = poll(fds, (nfds_t)nfds, timeout);
        idleUs += MonoUs() - start;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (nfds > 1 && fds[1].revents) {
            size_t n = bodyLength - written;
            if (n > CGI_READ_SIZE)
                n = CGI_READ_SIZE;
            ssize_t w = write(run.in, in + written, n);
            if (w > 0)
                written += (size_t)w;
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                run.CloseIn();  // the program does not read its input (any more)
            if (written >= bodyLength)
                run.CloseIn();
        }
        if (fds[0].revents) {
            ssize_t n = read(run.out, chunk.data(), chunk.size());
            if (n == 0)
                break;  // the program closed its output
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                break;
            }
            if ((size_t)output->used + (size_t)n > outputLimit || !BufAppendBytes(output, chunk.data(), (size_t)n)) {
                run.Note("error: cgi: output too large");
                run.End();
                return 500;
            }
        }
    }
    run.CloseIn();
    if (PlatformWaitChild(run.pid, CGI_EXIT_GRACE_MS, nullptr) == 1)
        run.pid = 0;
    else
        run.End();
    if (int bad = CgiOutputStatusError(output->data, output->used)) {
        if (bad > 0)
            run.Note("error: cgi: program sent status %d", bad);
        else if (bad == -1)
            run.Note("error: cgi: program sent a malformed status line");
        else
            run.Note("error: cgi: program output has no valid head");
        return 500;
    }
    return 200;
}

// 1 when a program's header line has this name (without case), blanks and tabs around
// the name left out: "Content-Length : 3" and " Transfer-Encoding: chunked" count.
static bool IsHeaderNamed(const char* line, const char* name)
{
    line += strspn(line, " \t");
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0)
        return false;
    line += n;
    return line[strspn(line, " \t")] == ':';
}

int CgiSendOutput(int sock, SSL* tls, const void* data, size_t length)
{
    const char* out = (const char*)data;
    if (!out)
        length = 0;
    std::string head;
    size_t pos = 0;
    char first[CGI_FIRST_LINE_MAX];
    size_t n = BufReadLine(out, length, first, sizeof first);
    bool headerLines = false;
    if (first[0]) {
        headerLines = true;
        if (strncasecmp(first, "status:", 7) == 0) {
            const char* rest = first + 7;
            head = std::string("HTTP/1.1") + (*rest == ' ' ? "" : " ") + rest;
            pos = n;
        } else if (strncmp(first, "HTTP/1.", 7) == 0) {
            head = first;
            pos = n;
        } else {
            head = "HTTP/1.1 200 OK";  // the line is the first header line
        }
        if (head.size() > CGI_STATUS_LINE_MAX)
            head.resize(CGI_STATUS_LINE_MAX);
    } else {
        head = "HTTP/1.1 200 OK";
        pos = n;  // an empty first line ends the (absent) header lines
    }
    head += "\r\n";
    bool contentType = false;
    if (headerLines) {
        std::vector<char> line(CGI_HEADER_LINE_MAX);
        while (pos < length) {
            pos += BufReadLine(out + pos, length - pos, line.data(), line.size());
            const char* l = line.data();
            if (!*l)
                break;
            // The server frames the body itself; a length or transfer coding of the
            // program's own would contradict it, however the program spaces the name.
            if (IsHeaderNamed(l, "status") || IsHeaderNamed(l, "content-length") ||
                IsHeaderNamed(l, "transfer-encoding"))
                continue;
            if (strncasecmp(l, "content-type:", 13) == 0)
                contentType = true;
            head += l;
            head += "\r\n";
        }
    }
    if (pos > length)
        pos = length;
    size_t bodyLength = length - pos;
    char line[128];
    snprintf(line, sizeof line, "Content-Length: %zu\r\n", bodyLength);
    head += line;
    if (!contentType)
        head += "Content-Type: text/plain\r\n";
    head += "Server: ORVABOX/3.0.15-20\r\n";
    char date[64];
    head += "Date: ";
    head += HttpFormatNow(date, sizeof date);
    head += "\r\n\r\n";
    if (NetSend(sock, tls, head.data(), (int)head.size()) != (int)head.size())
        return 0;
    for (size_t sent = 0; sent < bodyLength;) {
        size_t part = bodyLength - sent;
        if (part > (1u << 30))
            part = 1u << 30;
        if (NetSend(sock, tls, out + pos + sent, (int)part) != (int)part)
            return 0;
        sent += part;
    }
    return 1;
}

int CgiRunProcess(int sock, SSL* tls, CgiVars* list, const char* const* argv, const void* body,
                  size_t bodyLength)
{
    ByteBuffer output;
    BufInit(&output);
    int status = CgiCollectOutput(list, argv, body, bodyLength, &output, 1);
    if (status != 200) {
        BufFree(&output);
        return HttpSendError(sock, tls, nullptr, status);
    }
    CgiSendOutput(sock, tls, output.data, output.used);
    BufFree(&output);
    return 200;
}
