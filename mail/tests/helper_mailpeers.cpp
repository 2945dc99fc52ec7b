/*
 * Runs the peers the mail tests talk to. TestPki builds a CA and server certificates once with the
 * openssl program. Child runs a program on pipes and reaps it or kills it. SmtpPeer starts
 * smtppeer.py on a free port and waits for the numbered JSON files it stores. ScriptedSmtp answers
 * each SMTP command on a background thread from a queue of replies per verb. JsonValues and
 * WaitUntil read those files and poll for them.
 */
#include "mailpeers.h"

#include "net/netsocket.h"
#include "testenv.h"
#include "testpki.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mailpeers {

const Pki& TestPki()
{
    static Pki pki = [] {
        Pki p;
        p.dir = testenv::ProgramFolder() + "pki/";
        p.ca = p.dir + "ca.crt";
        p.cert = p.dir + "srv.crt";
        p.key = p.dir + "srv.key";
        p.wrongName = p.dir + "wrong.crt";
        p.wrongNameKey = p.dir + "wrong.key";
        p.otherCa = p.dir + "other.crt";
        std::string ec = testpki::kNewKey;
        // The shared CA commands run first, then a second self-signed CA, then a key and request
        // for elsewhere.test that is signed with the kSign flags; each step runs only when the one
        // before it succeeded, and any failure aborts, since the TLS tests need every one of these
        // files.
        std::string cmd =
            testpki::Commands(p.dir, "MailTestCA") +
            " && openssl req -x509" + ec + "-keyout other.key -out other.crt -subj /CN=OtherCA -days 1" +
            " && openssl req -new" + ec + "-keyout wrong.key -out wrong.csr -subj /CN=elsewhere.test" +
            " -addext subjectAltName=DNS:elsewhere.test" +
            " && openssl x509 -req -in wrong.csr -out wrong.crt" + testpki::kSign;
        if (testenv::ShellStatus("(" + cmd + ") >/dev/null 2>&1") != 0) abort();
        return p;
    }();
    return pki;
}

Child::Child(const std::vector<std::string>& args)
{
    int i[2], o[2];
    // When a pipe cannot be made, pid stays -1 and no child is started.
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return;
    // Made before the fork: the child of a process with threads allocates nothing.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken before the fork so the child can tell that the parent already died before
    // PR_SET_PDEATHSIG took effect: then getppid differs and the child exits with 127.
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        // Killed with the test program, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // Standard output and standard error both go into the one pipe, so WaitFor also sees error
        // messages; the close-on-exec originals close at exec, but the dup2 copies stay open.
        dup2(i[0], 0);
        dup2(o[1], 1);
        dup2(o[1], 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // With the child's ends closed here, a read on out sees end of file once the child exits.
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
}

bool Child::WaitFor(const std::string& text, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // seen keeps all output across calls, so text that an earlier call already read counts at
    // once.
    while (seen.find(text) == std::string::npos) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p{out, POLLIN, 0};
        // A timeout or an interrupted poll loops back, and the time left is computed again.
        if (poll(&p, 1, left) <= 0) continue;
        char buf[512];
        ssize_t n = read(out, buf, sizeof buf);
        // End of file or a read error: the child closed its output, so the text can no longer
        // arrive.
        if (n <= 0) return false;
        seen.append(buf, (size_t)n);
    }
    return true;
}

// Reaps the child within ms; false when it is still there.
static bool Reap(pid_t pid, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        // Reaped, or waitpid fails for a reason other than EINTR (no such child): either way there
        // is nothing left to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::Stop(int ms)
{
    // Closing in first gives the child end of file on its standard input.
    if (in >= 0) close(in);
    in = -1;
    if (pid > 0) {
        // Asked first; a peer that does not end in time is killed, never waited for
        // without a limit.
        kill(pid, SIGTERM);
        if (!Reap(pid, ms)) {
            fprintf(stderr, "peer %d did not end on SIGTERM within %d ms: killed\n", (int)pid, ms);
            kill(pid, SIGKILL);
            Reap(pid, 10000);
        }
    }
    pid = -1;
}

Child::~Child()
{
    Stop();
    // out stays open after Stop, so seen and the pipe last until the object is destroyed.
    if (out >= 0) close(out);
}

SmtpPeer::SmtpPeer(const std::vector<std::string>& extra)
{
    store = testenv::MakeTempDir("smtppeer-");
    // Up to three ports, because another process can take the free port before the server binds
    // it; a child that prints no READY within 30 s is deleted, which stops it, and when all three
    // tries fail child stays null and ok() is false.
    for (int attempt = 0; attempt < 3 && !child; attempt++) {
        port = testenv::FreePort();
        std::vector<std::string> args = {"/usr/bin/python3", std::string(ORVA_SOURCE_DIR) + "/mail/tests/smtppeer.py",
                                         "--port", std::to_string(port), "--store", store};
        args.insert(args.end(), extra.begin(), extra.end());
        child = new Child(args);
        if (!child->WaitFor("READY", 30000)) {
            fprintf(stderr, "smtppeer.py: %s\n", child->seen.c_str());
            delete child;
            child = nullptr;
        }
    }
}

SmtpPeer::~SmtpPeer()
{
    delete child;
    testenv::RemoveTree(store);
}

std::string SmtpPeer::Mail(int n, int ms)
{
    char name[32];
    // Zero-padded to four digits: n = 7 reads "0007.json" in the store.
    snprintf(name, sizeof name, "%04d.json", n);
    std::string path = store + name;
    if (!WaitUntil(ms, [&] { return access(path.c_str(), F_OK) == 0; })) return "";
    return testenv::ReadFile(path);
}

int SmtpPeer::Count() const
{
    int n = 0;
    // Counts consecutive files from 0001.json; the first missing number ends the count.
    for (;;) {
        char name[32];
        snprintf(name, sizeof name, "%04d.json", n + 1);
        if (access((store + name).c_str(), F_OK) != 0) return n;
        n++;
    }
}

std::vector<std::string> JsonValues(const std::string& json, const std::string& key)
{
    std::vector<std::string> out;
    // The key must be quoted and followed by exactly ": ". A string value ends at the next quote;
    // any other value ends at the next ",", "}" or "]", so "ok": true, gives "true".
    std::string pat = "\"" + key + "\": ";
    for (size_t at = json.find(pat); at != std::string::npos; at = json.find(pat, at + 1)) {
        size_t v = at + pat.size();
        if (json[v] == '"') {
            size_t e = json.find('"', v + 1);
            out.push_back(json.substr(v + 1, e - v - 1));
        } else {
            size_t e = json.find_first_of(",}]", v);
            out.push_back(json.substr(v, e - v));
        }
    }
    return out;
}

bool WaitUntil(int ms, const std::function<bool()>& cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

ScriptedSmtp::ScriptedSmtp()
{
    // Port 0 lets the system choose a port; NetLocalAddress reads the chosen one back.
    listener = TcpListen(NET_FAMILY_IPV4, 0);
    uint16_t p = 0;
    NetLocalAddress(listener, nullptr, &p);
    port = p;
}

static const std::map<std::string, std::string> kDefaults = {
    {"GREETING", "220 scripted"}, {"EHLO", "250 ok"}, {"STARTTLS", "454 not now"}, {"MAIL", "250 ok"},
    {"RCPT", "250 ok"}, {"DATA", "354 go on"}, {".", "250 taken"}, {"QUIT", "221 bye"}, {"AUTH", "535 no"},
};

void ScriptedSmtp::Start()
{
    thread = std::thread([this] {
        while (!stop) {
            struct pollfd p{listener, POLLIN, 0};
            // The 100 ms poll lets the loop see stop at least that often while no client connects.
            if (poll(&p, 1, 100) <= 0) continue;
            int s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s < 0) continue;
            // Answers one event; false ends the connection.
            auto answer = [&](const std::string& verb) {
                std::string reply;
                {
                    std::lock_guard<std::mutex> g(lock);
                    auto it = replies.find(verb);
                    // Replies queued for a verb are used front first; once the queue is empty the
                    // verb gets its kDefaults entry, and a verb without one gets "500 what".
                    if (it != replies.end() && !it->second.empty()) {
                        reply = it->second.front();
                        it->second.erase(it->second.begin());
                    } else {
                        auto d = kDefaults.find(verb);
                        reply = d != kDefaults.end() ? d->second : "500 what";
                    }
                }
                // "CLOSE" ends the connection without sending anything, while "" sends nothing and
                // keeps it open.
                if (reply == "CLOSE") return false;
                if (!reply.empty()) NetSendText(s, nullptr, reply.c_str());
                return true;
            };
            bool data = false;
            bool go = answer("GREETING");
            while (go && !stop) {
                char* line = nullptr;
                int n = NetRecvLineAlloc(s, nullptr, &line, 500);
                // The 500 ms receive timeout lets the dialogue loop check stop while the client is
                // silent.
                if (n == NET_TIMEOUT) continue;
                if (n < 0) break;
                std::string l = line;
                free(line);
                {
                    std::lock_guard<std::mutex> g(lock);
                    // Message lines are kept with a "D:" prefix; the final "." is kept as "D:."
                    // because data is still true when it arrives.
                    lines.push_back(data ? "D:" + l : l);
                }
                if (data) {
                    if (l == ".") {
                        data = false;
                        go = answer(".");
                    }
                    continue;
                }
                // The verb is the text before the first space or colon, in upper case: "mail
                // FROM:<a>" gives "MAIL".
                std::string verb = l.substr(0, l.find_first_of(" :"));
                for (char& c : verb) c = (char)toupper((unsigned char)c);
                go = answer(verb);
                if (verb == "DATA") data = true;  // scripts here always answer DATA with 354
                if (verb == "QUIT") break;
            }
            close(s);
        }
    });
}

std::vector<std::string> ScriptedSmtp::Lines()
{
    std::lock_guard<std::mutex> g(lock);
    return lines;
}

ScriptedSmtp::~ScriptedSmtp()
{
    // The thread sees stop within one poll or receive timeout, so the join waits at most about
    // half a second after a dialogue's last line.
    stop = 1;
    if (thread.joinable()) thread.join();
    // The listener is closed only after the join, because the thread polls and accepts on it.
    if (listener >= 0) close(listener);
}

}  // namespace mailpeers
