// capisimctl: sends control lines to a running CAPI simulator over its socket.
//   capisimctl [-s SOCKET] COMMAND WORDS...   one command
//   capisimctl [-s SOCKET]                    commands from standard input, one a line
// The socket defaults to $CAPISIM_SOCKET. Exit status 0 when every command said OK.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int Connect(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof sa.sun_path) { close(fd); return -1; }
    strcpy(sa.sun_path, path);
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) { close(fd); return -1; }
    return fd;
}

// Sends one line and prints the reply up to its closing "OK"/"ERR" line.
static int Exchange(int fd, const std::string& command)
{
    std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) return 0;
    std::string reply, current;
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) { fprintf(stderr, "capisimctl: connection closed\n"); return 0; }
        if (c != '\n') { current += c; continue; }
        printf("%s\n", current.c_str());
        if (current.rfind("OK", 0) == 0) return 1;
        if (current.rfind("ERR", 0) == 0) return 0;
        current.clear();
    }
}

int main(int argc, char** argv)
{
    const char* path = getenv("CAPISIM_SOCKET");
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-s") == 0) { path = argv[2]; first = 3; }
    if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        printf("usage: capisimctl [-s SOCKET] [COMMAND WORDS...]\n(\"help\" lists the simulator's commands)\n");
        return 0;
    }
    if (!path || !*path) { fprintf(stderr, "capisimctl: no socket (-s or CAPISIM_SOCKET)\n"); return 2; }
    int fd = Connect(path);
    if (fd < 0) { fprintf(stderr, "capisimctl: cannot connect to %s\n", path); return 2; }
    int ok = 1;
    if (first < argc) {
        std::string command;
        for (int i = first; i < argc; ++i) command += (i > first ? " " : "") + std::string(argv[i]);
        ok = Exchange(fd, command);
    } else {
        char line[4096];
        while (fgets(line, sizeof line, stdin)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l.empty() || l[0] == '#') continue;
            if (!Exchange(fd, l)) ok = 0;
        }
    }
    close(fd);
    return ok ? 0 : 1;
}
