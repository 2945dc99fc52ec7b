// Text command interpreter of the simulated line and its Unix control socket.
// Commands are single lines; quoted words may hold spaces. Every reply is one line
// beginning with "ok" or "error:".
#define ORVA_AUDIO_ADAPTER_IMPLEMENTATION
#include "simcontrol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audioformat.h"
#include "log.h"
#include "simaudio.h"

namespace {

// Per-client command state. SimAudioCommand builds a fresh one for each call, so there the cursor
// starts at 0 and stop stays null; a wait run that way ends only at a match or its timeout.
struct Session {
  int32_t cursor = 0;  // log lines before this one are already waited for
  const std::atomic<int>* stop = nullptr;
};

// Guards listenFd, wakePipe, socketPath and clients against concurrent SimControlStart,
// SimControlStop and the accept thread adding clients.
std::mutex controlLock;
int listenFd = -1;
// Self-pipe: SimControlStop writes one byte to index 1 so that poll on index 0 in AcceptLoop
// returns even when no connection arrives.
int wakePipe[2] = {-1, -1};
std::string socketPath;
std::thread acceptThread;
std::atomic<int> stopping{0};
// One accepted connection. AcceptLoop allocates it, it is owned through clients, and only
// SimControlStop frees it after joining its thread.
struct Client {
  int fd;
  std::thread thread;
};
std::vector<Client*> clients;

// Splits on spaces, tabs, CR and LF. A word that starts with a double quote runs to the next quote
// or to the end of the line, so dtmf 3 "1 2" gives three words with "1 2" as the last, and an
// empty pair of quotes gives an empty word.
std::vector<std::string> SplitWords(const char* line) {
  std::vector<std::string> words;
  const char* p = line;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (!*p) break;
    std::string w;
    if (*p == '"') {
      p++;
      while (*p && *p != '"') w += *p++;
      if (*p == '"') p++;
    } else {
      while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') w += *p++;
    }
    words.push_back(w);
  }
  return words;
}

// Returns 0 on empty text, trailing characters or overflow (ERANGE). Base 0 lets strtol read
// "0x10" as 16 and "010" as 8, while "08" fails. *out is written only on success.
int ParseInt(const std::string& s, long* out) {
  if (s.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s.c_str(), &end, 0);
  if (errno || *end) return 0;
  *out = v;
  return 1;
}

// Maps the service names of the result command to callback codes; any other name gives -1, which
// is passed on unchanged.
int ServiceCode(const std::string& name) {
  if (name == "hold") return AUDIOCB_HOLD;
  if (name == "retrieve") return AUDIOCB_RETRIEVE;
  if (name == "ect") return AUDIOCB_ECT;
  if (name == "3pty-begin") return AUDIOCB_3PTY_BEGIN;
  if (name == "3pty-end") return AUDIOCB_3PTY_END;
  return -1;
}

// Writes what was sent on a connection: WAV when the name ends in .wav, else raw.
int32_t SaveSent(int32_t conn, const std::string& path) {
  std::vector<uint8_t> data;
  int unit = 2;
  // A negative SimSentBytes code is returned before any file is created.
  int rc = SimSentBytes(conn, data, &unit);
  if (rc < 0) return rc;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return AUDIO_ERR_FILE;
  size_t dot = path.rfind('.');
  int ok = 1;
  // The 44-byte header is written only for 2-byte units and a case-insensitive .wav suffix; byte
  // units are written raw whatever the name.
  if (unit == 2 && dot != std::string::npos && strcasecmp(path.c_str() + dot, ".wav") == 0) {
    uint8_t h[44];
    WavHeaderWrite(h, 0x0108, (uint32_t)data.size());
    ok = fwrite(h, 1, 44, f) == 44;
  }
  if (ok && !data.empty()) ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  if (fclose(f) != 0) ok = 0;
  // Counts units, not bytes: 3200 bytes of 2-byte units reply 1600. A short write or a failed
  // fclose yields AUDIO_ERR_FILE even though the file exists.
  return ok ? (int32_t)(data.size() / (size_t)unit) : AUDIO_ERR_FILE;
}

// Any non-negative result becomes "ok <rc>", so handles and counts reach the caller. Negatives
// carry the adapter's text and the number in parentheses.
std::string Reply(int32_t rc) {
  if (rc >= 0) return "ok " + std::to_string(rc);
  return std::string("error: ") + AudioGetVerboseInfo(rc) + " (" + std::to_string(rc) + ")";
}

// Starts with "ok" so SimAudioCommand reports help as success.
const char* const kHelp =
    "ok commands: call <calling> <called> [kind] [redirecting] | hangup <conn> [reason] | "
    "dtmf <conn> <keys> | play <conn> <file> [type] | tone <conn> <hz> <ms> [level] | "
    "number <pattern> <answer|busy|noanswer|reject|invalid> [ring_ms] [talk_ms] | "
    "result <hold|retrieve|ect|3pty-begin|3pty-end> <value> | charge <conn> <units> | "
    "display <conn> <text> | datetime <conn> [yy mm dd hh mi] | redirect <conn> <number> | "
    "state <conn> | sent <conn> <file> | scale <factor> | count | line <n> | "
    "wait <text> [timeout_ms] [from]";

// Dispatches on the first word. If required arguments are missing or fail to parse in a command's
// condition, the command falls through to the final "unknown or incomplete" reply; optional
// arguments that fail get their own error. For example, "hangup x" reaches the fallback, while
// "hangup 2 y" answers "error: bad reason".
std::string RunCommand(Session& session, const char* line) {
  std::vector<std::string> w = SplitWords(line ? line : "");
  if (w.empty()) return "error: empty command";
  const std::string& cmd = w[0];
  long a = 0, b = 0, c = 0, d = 0;
  // Requires at least min words and a numeric w[1], stored in a. For most commands w[1] is a
  // connection; for line it is the log index.
  auto needConn = [&](size_t min) { return w.size() >= min && ParseInt(w[1], &a); };
  if (cmd == "help") return kHelp;
  if (cmd == "call" && w.size() >= 3) {
    long kind = SPEECH_VOICE;
    if (w.size() >= 4 && !ParseInt(w[3], &kind)) return "error: bad kind";
    return Reply(SimAudioOfferCall(w[1].c_str(), w[2].c_str(), (int32_t)kind,
                                   w.size() >= 5 ? w[4].c_str() : ""));
  }
  if (cmd == "hangup" && needConn(2)) {
    long reason = SIMAUDIO_REASON_NORMAL;
    if (w.size() >= 3 && !ParseInt(w[2], &reason)) return "error: bad reason";
    return Reply(SimAudioRemoteHangup((int32_t)a, (int32_t)reason));
  }
  if (cmd == "dtmf" && needConn(3)) return Reply(SimAudioInjectDTMF((int32_t)a, w[2].c_str()));
  if (cmd == "play" && needConn(3)) {
    long type = 0x0108;
    if (w.size() >= 4 && !ParseInt(w[3], &type)) return "error: bad type";
    return Reply(SimAudioReceiveFile((int32_t)a, w[2].c_str(), (uint32_t)type));
  }
  if (cmd == "tone" && needConn(4) && ParseInt(w[2], &b) && ParseInt(w[3], &c)) {
    long level = 8000;
    if (w.size() >= 5 && !ParseInt(w[4], &level)) return "error: bad level";
    return Reply(SimAudioReceiveTone((int32_t)a, (int32_t)b, (int32_t)c, (int32_t)level));
  }
  if (cmd == "number" && w.size() >= 3) {
    long ring = 1000, talk = 0;
    if (w.size() >= 4 && !ParseInt(w[3], &ring)) return "error: bad ring time";
    if (w.size() >= 5 && !ParseInt(w[4], &talk)) return "error: bad talk time";
    return Reply(SimAudioSetNumber(w[1].c_str(), w[2].c_str(), (int32_t)ring, (int32_t)talk));
  }
  if (cmd == "result" && w.size() >= 3 && ParseInt(w[2], &b))
    return Reply(SimAudioSetServiceResult(ServiceCode(w[1]), (int32_t)b));
  if (cmd == "charge" && needConn(3) && ParseInt(w[2], &b))
    return Reply(SimAudioInject((int32_t)a, AUDIOCB_CHARGE, (int32_t)b, nullptr));
  if (cmd == "display" && needConn(3)) {
    std::string text;
    // Joins the remaining words with single spaces, so unquoted runs of spaces collapse: display 2
    // a  b sends "a b".
    for (size_t i = 2; i < w.size(); i++) text += (i > 2 ? " " : "") + w[i];
    return Reply(SimAudioInject((int32_t)a, AUDIOCB_DISPLAYMSG, 0, text.c_str()));
  }
  // needConn(2) lets datetime carry no text, in which case an empty string is injected.
  if (cmd == "datetime" && needConn(2)) {
    std::string text;
    for (size_t i = 2; i < w.size(); i++) text += (i > 2 ? " " : "") + w[i];
    return Reply(SimAudioInject((int32_t)a, AUDIOCB_DATETIME, 0, text.c_str()));
  }
  if (cmd == "redirect" && needConn(3))
    return Reply(SimAudioInject((int32_t)a, AUDIOCB_REDIRECT, 0, w[2].c_str()));
  if (cmd == "state" && needConn(2)) return Reply(AudioGetState((int32_t)a));
  if (cmd == "sent" && needConn(3)) return Reply(SaveSent((int32_t)a, w[2]));
  if (cmd == "scale" && w.size() >= 2) {
    // atof gives 0 for text that is not a number, so such a factor is refused along with
    // negatives.
    double f = atof(w[1].c_str());
    if (f <= 0) return "error: bad factor";
    SimAudioSetTimeScale(f);
    return "ok";
  }
  if (cmd == "count") return Reply(SimAudioLogCount());
  if (cmd == "line" && needConn(2)) {
    char buf[512];
    if (SimAudioLogLine((int32_t)a, buf, sizeof buf) < 0) return "error: no such line";
    return std::string("ok ") + buf;
  }
  if (cmd == "wait" && w.size() >= 2) {
    // Without an explicit start index the search resumes after the last line this session waited
    // for.
    long timeout = 10000, from = session.cursor;
    if (w.size() >= 3 && !ParseInt(w[2], &timeout)) return "error: bad timeout";
    if (w.size() >= 4 && !ParseInt(w[3], &from)) return "error: bad index";
    if (timeout > 600000) timeout = 600000;
    // Wait in slices so that closing the adapter ends a waiting session.
    int32_t found = -1;
    // Polls in slices of at most 100 ms and checks stop before each one. A timeout of 250 waits
    // 100, 100, then 50 and leaves by the break, since 50 < 100. A timeout of 0 makes one
    // immediate check. A negative timeout never enters the loop and answers timeout.
    for (long waited = 0; found < 0 && waited <= timeout; waited += 100) {
      if (session.stop && session.stop->load()) return "error: closing";
      found = SimAudioWaitLog(w[1].c_str(), (int32_t)from,
                              (int32_t)std::min<long>(100, timeout - waited));
      if (timeout - waited < 100) break;
    }
    if (found < 0) return "error: timeout";
    // Moving the cursor past the match makes a repeated wait for the same text find the next
    // occurrence instead of the same line.
    session.cursor = found + 1;
    char buf[512];
    SimAudioLogLine(found, buf, sizeof buf);
    return "ok " + std::to_string(found) + " " + buf;
  }
  (void)d;
  return "error: unknown or incomplete command: " + cmd;
}

// Runs on its own thread per connection. Bytes accumulate until a newline, and each complete line
// gets one reply line; a CR before the newline is dropped by SplitWords. The loop ends when the
// peer closes, when recv fails (as after the shutdown in SimControlStop) or when a send fails. The
// fd is closed by SimControlStop, not here.
void ClientLoop(Client* client) {
  Session session;
  session.stop = &stopping;
  std::string pending;
  char buf[1024];
  for (;;) {
    ssize_t n = recv(client->fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(buf, (size_t)n);
    // More than 8192 buffered bytes without a newline ends the session after one error line.
    if (pending.size() > 8192 && pending.find('\n') == std::string::npos) {
      const char* msg = "error: line too long\n";
      send(client->fd, msg, strlen(msg), MSG_NOSIGNAL);
      break;
    }
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::string reply = RunCommand(session, line.c_str()) + "\n";
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
      if (send(client->fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }
}

// Blocks in poll on the listening socket and the wake pipe. A byte on the pipe or a set stopping
// flag ends the loop; EINTR retries.
void AcceptLoop() {
  for (;;) {
    struct pollfd p[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents || stopping.load()) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only the adapter's own user (or root) may drive the line.
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != geteuid() && cred.uid != 0)) {
      LogPrintf("warning: simaudio: control connection from uid %u refused", (unsigned)cred.uid);
      close(fd);
      continue;
    }
    // The lock is held while the client is added, so SimControlStop cannot swap clients in
    // between. The thread uses only client->fd, which is set before the thread starts.
    std::lock_guard<std::mutex> g(controlLock);
    Client* client = new Client{fd, std::thread()};
    client->thread = std::thread(ClientLoop, client);
    clients.push_back(client);
  }
}

}  // namespace

// Returns 0 when already listening, for a null or empty path, for a path that does not fit
// sun_path with its terminator, or when a non-socket file already exists at the path.
int SimControlStart(const char* path) {
  std::lock_guard<std::mutex> g(controlLock);
  if (listenFd >= 0 || !path || !*path) return 0;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return 0;
  strcpy(addr.sun_path, path);
  // A stale socket of an earlier run may go; any other file stays untouched.
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return 0;
    unlink(path);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The socket is limited to its owner right after bind and before listen. Any failure closes the
  // socket and removes the file bind may have created.
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || chmod(path, 0600) != 0 ||
      listen(fd, 8) != 0 || pipe2(wakePipe, O_CLOEXEC) != 0) {
    close(fd);
    unlink(path);
    return 0;
  }
  listenFd = fd;
  socketPath = path;
  // Cleared so that a start after an earlier stop does not end the new accept loop at once.
  stopping.store(0);
  acceptThread = std::thread(AcceptLoop);
  return 1;
}

// Order matters. The accept thread is joined without controlLock because AcceptLoop takes that
// lock to add clients. Each client socket is then shut down so its blocked recv returns and its
// thread can be joined. Only after the join is the fd closed and the Client freed.
void SimControlStop() {
  std::vector<Client*> ending;
  {
    std::lock_guard<std::mutex> g(controlLock);
    if (listenFd < 0) return;
    stopping.store(1);
    if (write(wakePipe[1], "x", 1) < 0) { /* the accept loop also sees `stopping` */ }
  }
  if (acceptThread.joinable()) acceptThread.join();
  {
    std::lock_guard<std::mutex> g(controlLock);
    ending.swap(clients);
    // Shutdown rather than close keeps the fd number in use until the thread has left recv.
    for (Client* c : ending) shutdown(c->fd, SHUT_RDWR);
  }
  for (Client* c : ending) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
    delete c;
  }
  std::lock_guard<std::mutex> g(controlLock);
  close(listenFd);
  close(wakePipe[0]);
  close(wakePipe[1]);
  listenFd = wakePipe[0] = wakePipe[1] = -1;
  unlink(socketPath.c_str());
  socketPath.clear();
}

// C entry point that runs one command without a socket. The reply is copied, truncated to size-1
// characters plus the terminator, and the result is 0 when the reply starts with "ok", else -1.
extern "C" int32_t SimAudioCommand(const char* line, char* buffer, int32_t size) {
  Session session;
  std::string reply = RunCommand(session, line);
  if (buffer && size > 0) snprintf(buffer, (size_t)size, "%s", reply.c_str());
  return reply.compare(0, 2, "ok") == 0 ? 0 : -1;
}
