// TLS against the real openssl command-line peers, with a test CA made at run time.
#include "testenv.h"
#include "testpki.h"
#include "net/netsocket.h"
#include "net/netssl.h"
#include "profile.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Paths of the test PKI files. dir ends in a slash so the file names can be appended directly, and
// encKey is the server key stored again under a pass phrase.
struct Pki {
    std::string dir, ca, cert, key, encKey;
};

// Test CA, and a server certificate for localhost and 127.0.0.1 signed by it.
const Pki& TestPki()
{
    // The static local builds the PKI once per process, on the first call, and every later test
    // reuses the same files. A failing shell command is only an EXPECT failure, so the paths are
    // returned even when the files were not made.
    static Pki pki = [] {
        Pki p;
        p.dir = testenv::ProgramFolder() + "pki/";
        p.ca = p.dir + "ca.crt";
        p.cert = p.dir + "srv.crt";
        p.key = p.dir + "srv.key";
        p.encKey = p.dir + "srv-enc.key";
        std::string cmd = testpki::Commands(p.dir, "TestCA") +
                          " && openssl pkey -in srv.key -aes256 -passout pass:opensesame -out srv-enc.key";
        // The subshell lets one redirection silence both output streams of every chained command,
        // not just the last one.
        EXPECT_EQ(testenv::ShellStatus("(" + cmd + ") >/dev/null 2>&1"), 0);
        return p;
    }();
    return pki;
}

// A child process with its standard output on a pipe.
struct Child {
    // -1 in pid and out means no child and no pipe. They stay so when pipe() fails, and the
    // destructor checks both before acting.
    pid_t pid = -1;
    int out = -1;
    explicit Child(const std::vector<std::string>& args)
    {
        int fd[2];
        if (pipe(fd) != 0) return;
        pid = fork();
        if (pid == 0) {
            // Both standard output and standard error go to the pipe, so a banner is read
            // whichever stream the program prints it on.
            dup2(fd[1], 1);
            dup2(fd[1], 2);
            close(fd[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // _exit is only reached when exec failed. It keeps the forked copy of the test program
            // from running its exit handlers, and 127 is the shell's status for a command that
            // could not run.
            _exit(127);
        }
        close(fd[1]);
        out = fd[0];
    }
    // Output up to and including a line that contains the text, within ms.
    std::string ReadUntil(const std::string& text, int ms)
    {
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Searching the whole accumulated string finds text even when it arrives split over
        // several reads. The result is everything read so far, which may run past the matching
        // line.
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            struct pollfd p{out, POLLIN, 0};
            // Short 50 ms polls keep the deadline checked. A timeout or an interrupted poll just
            // goes round again.
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            ssize_t n = read(out, buf, sizeof buf);
            // 0 means end of file, that is, the child closed its output, and a negative value is
            // an error. Either way, stop rather than spin.
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        return got;
    }
    std::string ReadAll()
    {
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = read(out, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
        return got;
    }
    int Wait()
    {
        int st = 0;
        waitpid(pid, &st, 0);
        // Clearing pid keeps the destructor from signalling a process that has already been
        // reaped.
        pid = -1;
        // An exit status is returned as is, and death by a signal as -1.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Child()
    {
        // A child still running is ended and reaped, so no zombie outlives the test. The s_server
        // of the client test ends here if it has not already exited.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

void ConfigureServer(const std::string& cert, const std::string& key, const std::string& pass)
{
    ProfileWriteString("http", "certfile", cert.c_str());
    ProfileWriteString("http", "keyfile", key.c_str());
    ProfileWriteString("http", "rootfile", "");
    // An empty pass phrase counts as none configured, which the terminal test relies on.
    ProfileWriteSecret("http", "passphrase", pass.c_str());
}

TEST(Tls, ServerContextServesOpensslClient)
{
    const Pki& pki = TestPki();
    // The key is the encrypted one, so the context only comes up if the configured pass phrase is
    // applied to it.
    ConfigureServer(pki.cert, pki.encKey, "opensesame");
    SSL_CTX* ctx = SslServerContext("http");
    ASSERT_NE(ctx, nullptr);
    // Port 0 lets the system choose a free port, and NetLocalAddress reads it back for the openssl
    // command line.
    int l = TcpListen(NET_FAMILY_IPV4, 0);
    uint16_t port = 0;
    NetLocalAddress(l, nullptr, &port);

    std::thread server([&] {
        struct pollfd p{l, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        // Both SslAccept and NetRecvLine are given a 10 s limit, so a client that never speaks
        // cannot hang the thread.
        int s = accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
        SSL* tls = SslAccept(ctx, s, 10000);
        ASSERT_NE(tls, nullptr);
        char line[128];
        int n = NetRecvLine(s, tls, line, sizeof line, 10000);
        // The client sends "hello\r\n". 5 shows the count leaves out the line end, and line holds
        // just "hello" for the reply.
        EXPECT_EQ(n, 5);
        // "250 got hello" is 8 + 5 = 13 characters. 15 shows NetSendText appends CRLF, which is
        // the "\r\n" the client output is checked for.
        EXPECT_EQ(NetSendText(s, tls, (std::string("250 got ") + line).c_str()), 15);
        SslClose(tls);
        close(s);
    });
    // -verify_return_error makes a bad chain or host name abort the handshake, and -quiet keeps
    // session details out of the output. The end of printf's input closes the client's sending
    // side.
    std::string cmd = "printf 'hello\\r\\n' | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                      " -CAfile " + pki.ca + " -verify_return_error -verify_hostname localhost -quiet 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    // The join comes after the client has finished, so the thread's sends and receives have a peer
    // until the end.
    server.join();
    EXPECT_NE(out.find("250 got hello\r\n"), std::string::npos) << out;
    close(l);
    SSL_CTX_free(ctx);
}

TEST(Tls, ClientVerifiesChainAndHostAgainstOpensslServer)
{
    const Pki& pki = TestPki();
    // -rev makes s_server send each line back reversed. -naccept 3 lets it serve the three
    // connections below and then exit, and port 0 lets the system choose.
    Child server({"openssl", "s_server", "-rev", "-accept", "127.0.0.1:0", "-cert", pki.cert, "-key",
                  pki.key, "-naccept", "3"});
    std::string banner = server.ReadUntil("ACCEPT", 10000);
    size_t colon = banner.rfind(':');
    ASSERT_NE(colon, std::string::npos) << banner;
    uint16_t port = (uint16_t)atoi(banner.c_str() + colon + 1);
    ASSERT_NE(port, 0);
    NetAddress lo;
    NetParseAddress(&lo, "127.0.0.1");

    SSL_CTX* trusting = SslClientContext(pki.ca.c_str());
    ASSERT_NE(trusting, nullptr);
    int s = TcpConnect(&lo, port);
    SSL* tls = SslConnect(trusting, s, "localhost", 10000);
    ASSERT_NE(tls, nullptr);
    // 7 is "hello" plus the CRLF that NetSendText appends.
    EXPECT_EQ(NetSendText(s, tls, "hello"), 7);
    char back[8] = {};
    // back holds 8 zeroed bytes, so the 6 bytes received are still followed by a terminator for
    // EXPECT_STREQ.
    EXPECT_EQ(NetRecvBytes(s, tls, back, 6, 10000), 6);
    EXPECT_STREQ(back, "olleh\n");
    SslClose(tls);
    close(s);

    // The certificate is good, but not for this name.
    s = TcpConnect(&lo, port);
    EXPECT_EQ(SslConnect(trusting, s, "mail.example", 10000), nullptr);
    close(s);

    // The system store does not know the test CA.
    SSL_CTX* system = SslClientContext(nullptr);
    ASSERT_NE(system, nullptr);
    s = TcpConnect(&lo, port);
    EXPECT_EQ(SslConnect(system, s, "localhost", 10000), nullptr);
    close(s);
    SSL_CTX_free(system);
    SSL_CTX_free(trusting);
    // A CA file that does not exist makes the client context fail.
    EXPECT_EQ(SslClientContext((testenv::ProgramFolder() + "nothing.pem").c_str()), nullptr);
}

TEST(Tls, ServerContextFailures)
{
    const Pki& pki = TestPki();
    std::string missing = testenv::ProgramFolder() + "missing.pem";
    // logged is both the expected log text and the failure message. Every message differs, so a
    // line left by an earlier case cannot satisfy a later check.
    struct {
        std::string cert, key, pass, logged;
    } cases[] = {
        {"", pki.key, "", "SSL error: no certification file configured"},
        {pki.cert, "", "", "SSL error: no key file configured"},
        {missing, pki.key, "", "SSL error: can't read certificate file '" + missing + "'"},
        {pki.cert, pki.encKey, "wrong", "SSL error: can't read key file '" + pki.encKey + "'"},
    };
    for (const auto& c : cases) {
        ConfigureServer(c.cert, c.key, c.pass);
        EXPECT_EQ(SslServerContext("http"), nullptr) << c.logged;
        EXPECT_NE(testenv::LogText().find(c.logged), std::string::npos) << c.logged;
    }
    // The certificate and key are valid here, so only the unreadable CA list can make the context
    // fail. rootfile is set after ConfigureServer because it clears it.
    ConfigureServer(pki.cert, pki.key, "");
    ProfileWriteString("http", "rootfile", missing.c_str());
    EXPECT_EQ(SslServerContext("http"), nullptr);
    EXPECT_NE(testenv::LogText().find("SSL error: can't read CA list file '" + missing + "'"), std::string::npos);

    char buf[64];
    ConfigureServer(pki.cert, pki.encKey, "opensesame");
    SSL_CTX* ctx = SslServerContext("http");
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
    // The callback hands back the configured phrase and its length, 10, with a terminator.
    EXPECT_EQ(SslPassphraseCallback(buf, sizeof buf, 0, nullptr), 10);
    EXPECT_STREQ(buf, "opensesame");
    // With room for only 10 bytes, the 10 characters plus terminator do not fit, and the callback
    // returns 0 instead of a cut-off phrase.
    EXPECT_EQ(SslPassphraseCallback(buf, 10, 0, nullptr), 0);
    // The pass phrase never reaches the log.
    EXPECT_EQ(testenv::LogText().find("opensesame"), std::string::npos);
}

// An encrypted key without a configured pass phrase, in a process that has a
// terminal: the context must fail at once instead of waiting for someone to type.
TEST(Tls, EncryptedKeyWithoutPassPhraseNeverAsksTheTerminal)
{
    const Pki& pki = TestPki();
    ConfigureServer(pki.cert, pki.encKey, "");
    int master = -1;
    // forkpty gives the child its own controlling terminal, so any code in it that prompts for a
    // pass phrase could reach one.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If the child hangs, SIGALRM ends it after 10 s, and a signalled child fails WIFEXITED.
        alarm(10);
        _exit(SslServerContext("http") == nullptr ? 0 : 1);
    }
    // Drain the terminal so a prompt cannot block the child on output.
    std::string shown;
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         std::chrono::steady_clock::now() < end;) {
        // WNOHANG lets the loop go on reading the terminal while it waits for the child.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        struct pollfd p{master, POLLIN, 0};
        char buf[256];
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) shown.append(buf, (size_t)n);
        }
    }
    // A child still running after 15 s is killed and reaped. Its status then shows a signal, so
    // the ASSERT below fails with whatever the terminal showed.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    ASSERT_TRUE(WIFEXITED(status)) << "stalled; the terminal showed: " << shown;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(shown.find("pass phrase"), std::string::npos) << shown;
    EXPECT_NE(testenv::LogText().find("SSL error: can't read key file '" + pki.encKey + "'"), std::string::npos);
}

} // namespace
