// A CGI program for the runner's tests; the first argument picks what it does.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

static void Write(const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n <= 0)
            exit(1);
        done += (size_t)n;
    }
}

// FNV-1a, the checksum the tests compute over the body they send.
static uint64_t Fnv(const std::string& data)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : data)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "print" && argc > 2) {
        // The second argument as it stands, with \n, \r and \\ decoded.
        std::string out;
        for (const char* p = argv[2]; *p; p++) {
            if (*p == '\\' && p[1]) {
                p++;
                out += *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p;
            } else {
                out += *p;
            }
        }
        Write(out);
    } else if (mode == "env") {
        Write("Content-Type: text/plain\n\n");
        for (char** e = environ; *e; e++)
            Write(std::string(*e) + "\n");
    } else if (mode == "bigfirst") {
        // A megabyte of answer before it reads its input: the server must take output
        // while it still writes the body.
        Write("Content-Type: application/octet-stream\n\n");
        Write(std::string(1 << 20, 'x'));
        std::string body;
        char buf[65536];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0)
            body.append(buf, (size_t)n);
        char tail[64];
        snprintf(tail, sizeof tail, "\n%zu %016llx\n", body.size(), (unsigned long long)Fnv(body));
        Write(tail);
    } else if (mode == "noread") {
        Write("Content-Type: text/plain\n\nleft early\n");
    } else if (mode == "slow" && argc > 2) {
        // One byte at a time, never done.
        Write("Content-Type: text/plain\n\n");
        for (;;) {
            usleep((useconds_t)atoi(argv[2]) * 1000);
            Write(".");
        }
    } else if (mode == "closeout") {
        // Closes its output but keeps running.
        Write("Content-Type: text/plain\n\nbye " + std::to_string(getpid()));
        close(1);
        close(2);
        sleep(60);
    } else if (mode == "child" && argc > 2) {
        // Leaves a child behind that keeps the output open.
        Write("Content-Type: text/plain\n\n");
        pid_t pid = fork();
        if (pid == 0) {
            sleep(60);
            _exit(0);
        }
        FILE* f = fopen(argv[2], "w");
        if (f) {
            fprintf(f, "%d", (int)pid);
            fclose(f);
        }
    } else {
        return 2;
    }
    return 0;
}
