// simaudioctl: command-line client of the simulated line's control socket.
//   simaudioctl [-s socket | -p profile] [command words ...]
// With words it sends one command; without, one command per line of standard input.
// Exit code 0 when every reply began with "ok".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "profile.h"

namespace {

int Connect(const std::string& path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one line and reads one reply line; "" when the connection broke.
std::string Exchange(int fd, std::string line) {
  line += "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return "";
  std::string reply;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return reply;
    reply += c;
  }
  return "";
}

// Quotes a word that holds spaces so the adapter sees it as one.
std::string Word(const char* w) {
  std::string s(w);
  if (s.find_first_of(" \t") == std::string::npos && !s.empty()) return s;
  return "\"" + s + "\"";
}

void Usage() {
  fprintf(stderr,
          "usage: simaudioctl [-s socket | -p profile] [command ...]\n"
          "  without a command, commands are read from standard input, one per line;\n"
          "  'simaudioctl help' lists the commands.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  const char* env = getenv("SIMAUDIO_SOCKET");
  if (env) socketPath = env;
  int i = 1;
  std::string profile;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (!strcmp(argv[i], "-s") && i + 1 < argc) socketPath = argv[++i];
    else if (!strcmp(argv[i], "-p") && i + 1 < argc) profile = argv[++i];
    else if (!strcmp(argv[i], "--")) { i++; break; }
    else { Usage(); return 2; }
  }
  if (socketPath.empty()) {
    if (!profile.empty()) ProfileSetFileName(profile.c_str());
    char buf[1024];
    ProfileGetPath("simaudio", "control_socket", buf, sizeof buf);
    socketPath = buf;
  }
  if (socketPath.empty()) {
    fprintf(stderr, "simaudioctl: no control socket (use -s, -p or SIMAUDIO_SOCKET)\n");
    return 2;
  }
  int fd = Connect(socketPath);
  if (fd < 0) {
    fprintf(stderr, "simaudioctl: cannot connect to %s: %s\n", socketPath.c_str(), strerror(errno));
    return 2;
  }
  int failed = 0;
  auto run = [&](const std::string& line) {
    std::string reply = Exchange(fd, line);
    if (reply.empty()) {
      fprintf(stderr, "simaudioctl: connection lost\n");
      return false;
    }
    printf("%s\n", reply.c_str());
    fflush(stdout);
    if (reply.compare(0, 2, "ok") != 0) failed = 1;
    return true;
  };
  if (i < argc) {
    std::string line;
    for (; i < argc; i++) line += (line.empty() ? "" : " ") + Word(argv[i]);
    if (!run(line)) failed = 2;
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
      if (!run(line)) {
        failed = 2;
        break;
      }
    }
  }
  close(fd);
  return failed;
}
