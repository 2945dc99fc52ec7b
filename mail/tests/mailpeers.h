// Real peers of the mail client tests: a test CA with server certificates, the
// aiosmtpd server of smtppeer.py, and a scripted SMTP server for replies no real server
// gives on purpose.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace mailpeers {

struct Pki {
    std::string dir;
    std::string ca;         // the CA the client trusts
    std::string cert, key;  // localhost and 127.0.0.1, signed by ca
    std::string wrongName, wrongNameKey;  // signed by ca, for elsewhere.test only
    std::string otherCa;    // a CA that signed nothing here
};
// Made once per test program, under its own folder.
const Pki& TestPki();

// A child process with standard input and output on pipes; ended (SIGTERM, after
// 10 s SIGKILL) and reaped when it goes out of scope, and killed when the test
// program dies.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string seen;
    explicit Child(const std::vector<std::string>& args);
    ~Child();
    // Waits up to ms for a line of output containing text.
    bool WaitFor(const std::string& text, int ms);
    void Stop(int ms = 10000);
};

// aiosmtpd on 127.0.0.1:port storing into store (see smtppeer.py).
struct SmtpPeer {
    int port = 0;
    std::string store;
    Child* child = nullptr;
    // extra: further smtppeer.py arguments.
    explicit SmtpPeer(const std::vector<std::string>& extra = {});
    ~SmtpPeer();
    bool ok() const { return child != nullptr; }
    // The summary of the n-th mail taken (from 1), waiting up to ms; "" when none.
    std::string Mail(int n, int ms = 60000);
    int Count() const;
};

// Values of a key in a JSON text, in order (strings without escapes, or true/false/null).
std::vector<std::string> JsonValues(const std::string& json, const std::string& key);

// A scripted SMTP server for one or more dialogues on 127.0.0.1. replies maps a
// command's first word ("EHLO", "MAIL", ".", ...) to the reply lines; greeting is
// "GREETING". A reply "" means: say nothing; "CLOSE" closes the connection.
struct ScriptedSmtp {
    int listener = -1;
    int port = 0;
    std::map<std::string, std::vector<std::string>> replies;
    std::mutex lock;
    std::vector<std::string> lines;  // every line received, in order
    std::atomic<int> stop{0};
    std::thread thread;
    ScriptedSmtp();
    ~ScriptedSmtp();
    void Start();
    std::vector<std::string> Lines();
};

// Polls cond every 20 ms for up to ms.
bool WaitUntil(int ms, const std::function<bool()>& cond);

}  // namespace mailpeers
