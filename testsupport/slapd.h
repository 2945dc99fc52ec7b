// A directory server for tests: Debian's slapd on loopback in a folder of the test's
// own, filled by slapd_fixture.py beside this file (a small schema, a root DSE that
// names the user and schema contexts, and `users` person accounts). Stopped and its
// folder removed when the object goes.
#pragma once
#include "testenv.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testenv {

struct Slapd {
    std::string dir, log, ca, base, admin, password, conf, urls;
    int port = 0, sslport = 0, sizelimit = 0;
    pid_t pid = -1;

    // Starts slapd with that many users; false (with the fixture's output in `error`)
    // when it did not come up. Without tls it offers neither LDAPS nor StartTLS; with
    // logBinds it logs every operation (binds among them) into slapd.log.
    bool Start(int users, std::string* error = nullptr, bool tls = true, bool logBinds = false)
    {
        dir = MakeTempDir("slapd-");
        int rc = -1;
        std::string out = Shell(Script() + " prepare " + dir + " " + std::to_string(users) + (tls ? "" : " notls") +
                                    " 2>&1",
                                &rc);
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "port") port = atoi(v.c_str());
            else if (k == "sslport") sslport = atoi(v.c_str());
            else if (k == "sizelimit") sizelimit = atoi(v.c_str());
            else if (k == "ca") ca = v;
            else if (k == "base") base = v;
            else if (k == "admin") admin = v;
            else if (k == "password") password = v;
            else if (k == "conf") conf = v;
            else if (k == "urls") urls = v;
        }
        if (rc != 0 || !port || conf.empty()) {
            if (error)
                *error = out;
            return false;
        }
        // slapd in the foreground (-d 0) as this program's child, so it is reaped here.
        log = dir + "slapd.log";
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that was killed
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execlp("slapd", "slapd", "-d", logBinds ? "stats" : "0", "-f", conf.c_str(), "-h",
                   (tls ? urls : "ldap://127.0.0.1:" + std::to_string(port) + "/").c_str(), (char*)nullptr);
            _exit(127);
        }
        // Ready when it answers a search of its root entry.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string probe = "ldapsearch -x -H ldap://127.0.0.1:" + std::to_string(port) +
                            " -b '' -s base >/dev/null 2>&1";
        while (pid > 0 && ShellStatus(probe) != 0) {
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                pid = -1;
            else if (std::chrono::steady_clock::now() > end)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (pid <= 0 || ShellStatus(probe) != 0) {
            if (error)
                *error = "slapd did not come up:\n" + ReadFile(log);
            return false;
        }
        return true;
    }

    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) != pid; ++i) {
                if (i == 199) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            pid = -1;
        }
        if (!dir.empty())
            RemoveTree(dir);
        dir.clear();
    }

    ~Slapd() { Stop(); }

    // ldapsearch against it over StartTLS as the administrator; its output (LDIF, one
    // line per value) and exit code.
    std::string Search(const std::string& searchBase, const std::string& filter, const std::string& attrs,
                       int* rc = nullptr) const
    {
        return Shell("LDAPTLS_CACERT='" + ca + "' ldapsearch -LLL -o ldif-wrap=no -ZZ -x -H ldap://127.0.0.1:" +
                         std::to_string(port) + " -D '" + admin + "' -w '" + password + "' -b '" + searchBase +
                         "' '" + filter + "' " + attrs + " 2>&1",
                     rc);
    }

    static std::string Script() { return std::string("python3 ") + ORVA_SOURCE_DIR + "/testsupport/slapd_fixture.py"; }
};

}  // namespace testenv
