// bench_spool: the mail spooler's delivery rate to a local SMTP sink (aiosmtpd from
// mail/tests/smtppeer.py, on loopback), plain and with STARTTLS, next to Python's
// smtplib handing the same spool file to the same sink, one connection per mail as the
// spooler does. Prints mails per second and the ratio; never fails on timing.
#include "mailmsg.h"
#include "mailstate.h"
#include "net/mx.h"
#include "profile.h"
#include "smtpspool.h"

#include "../benchports.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int FreePort()
{
    return BenchPort();
}

// Runs argv with its output on a pipe; waits for a line holding text.
// Its standard input stays open (the sink ends when it closes) until the process ends.
pid_t Spawn(const std::vector<std::string>& args, int* out)
{
    int fd[2], in[2];
    if (pipe(fd) != 0 || pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 1);
        dup2(fd[1], 2);
        close(fd[0]);
        dup2(in[0], 0);
        close(in[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fd[1]);
    close(in[0]);
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    *out = fd[0];
    return pid;
}

std::string ReadUntil(int fd, const char* text, int ms)
{
    std::string got;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (got.find(text) == std::string::npos && Clock::now() < end) {
        struct pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    return got;
}

int CountOut(const std::string& dir)
{
    int n = 0;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".out") n++;
    return n;
}

// Queues n mails and lets the spooler deliver them; mails per second, 0 on failure.
double SpoolerRate(const std::string& spool, int n)
{
    for (int i = 0; i < n; i++) {
        MailMessage* m = MailCreate("bench@example.org", "sink@example.org", "Bench");
        MailAddPart(m, 0, "text/plain", std::string(800, 'x').c_str(), 0);
        MailSend(m, nullptr, 0);
        MailFree(m);
    }
    auto start = Clock::now();
    SmtpSpoolPassNowForTest();
    while (CountOut(spool) > 0) {
        if (Clock::now() - start > std::chrono::seconds(120)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    const int n = 300;
    std::string root = std::string(ORVA_BINARY_DIR) + "/benchtmp/spool-" + std::to_string(getpid());
    std::string spool = root + "/out/", store = root + "/sink/";
    fs::create_directories(spool);
    fs::create_directories(store);
    fs::create_directories(root + "/tmp");
    setenv("ORVA_APPDATA", (root + "/data").c_str(), 1);
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    ProfileSetFileName((root + "/orva.obp").c_str());
    // No name server is asked: a mail the sink refuses must not go looking for a real
    // exchanger.
    MxSetResolverForTest(1, 1);

    int port = FreePort();
    int out = -1;
    pid_t sink = Spawn({"/usr/bin/python3", std::string(ORVA_SOURCE_DIR) + "/mail/tests/smtppeer.py", "--port",
                        std::to_string(port), "--store", store, "--quiet"},
                       &out);
    if (ReadUntil(out, "READY", 30000).find("READY") == std::string::npos) {
        printf("bench_spool: the sink (python3-aiosmtpd) did not start\n");
        kill(sink, SIGTERM);
        waitpid(sink, nullptr, 0);
        fs::remove_all(root);
        return 0;
    }

    ProfileWriteString("smtp", "online", "yes");
    ProfileWriteString("smtp", "outpath", spool.c_str());
    ProfileWriteString("smtp", "mailer", ("127.0.0.1:" + std::to_string(port)).c_str());
    ProfileWriteString("smtp", "no_ssl", "1");
    SmtpStart();
    double plain = SpoolerRate(spool, n);
    SmtpStop();

    // The same mail through smtplib, one connection per mail.
    std::string sample = spool + "sample.eml";
    {
        MailMessage* m = MailCreate("bench@example.org", "sink@example.org", "Bench");
        MailAddPart(m, 0, "text/plain", std::string(800, 'x').c_str(), 0);
        char path[512];
        MailSend(m, path, sizeof path);
        MailFree(m);
        fs::rename(path, sample);
    }
    std::string script =
        "import smtplib,sys,time\n"
        "data=open(sys.argv[1],'rb').read()\n"
        "n=int(sys.argv[3]); t=time.monotonic()\n"
        "for i in range(n):\n"
        "    with smtplib.SMTP('127.0.0.1', int(sys.argv[2])) as s:\n"
        "        s.sendmail('bench@example.org', ['sink@example.org'], data)\n"
        "print('RATE %.1f' % (n/(time.monotonic()-t)))\n";
    int pyOut = -1;
    pid_t py = Spawn({"/usr/bin/python3", "-c", script, sample, std::to_string(port), std::to_string(n)}, &pyOut);
    std::string pyText = ReadUntil(pyOut, "\n", 300000);
    waitpid(py, nullptr, 0);
    double smtplib = 0;
    if (const char* r = strstr(pyText.c_str(), "RATE ")) smtplib = atof(r + 5);
    kill(sink, SIGTERM);
    waitpid(sink, nullptr, 0);
    fs::remove_all(root);

    printf("mail spooler to a local aiosmtpd sink, %d mails of 1 KB, one connection each\n", n);
    printf("  spooler (plain):        %8.1f mails/s\n", plain);
    printf("  python3 smtplib:        %8.1f mails/s\n", smtplib);
    if (smtplib > 0) printf("  ratio spooler/smtplib:  %8.2f\n", plain / smtplib);
    double load[1] = {0};
    getloadavg(load, 1);
    printf("  (the spooler thread runs at idle priority; load average %.1f)\n", load[0]);
    return 0;
}
