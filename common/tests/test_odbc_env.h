// Test surroundings for database tests: a private ODBC configuration (ODBCSYSINI,
// ODBCINI) with a fresh SQLite data source made by the set-up script, and on demand
// a private PostgreSQL cluster on a free loopback port. Everything lives in temporary
// folders of this process; a guardian child stops the cluster even if the test dies.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testenv.h"

namespace dbtest {

// Runs argv (no shell) and returns its standard output; status gets the exit code.
inline std::string Run(const std::vector<std::string>& argv, int* status = nullptr,
                       const std::string& input = "")
{
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        // The cluster's owner may not be able to enter our current folder.
        (void)!chdir("/");
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty())
        (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return text;
}

inline std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

inline std::string Hex(const std::string& s)
{
    static const char* digits = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

inline std::string SchemaDir() { return std::string(ORVA_SOURCE_DIR) + "/dialog/schema"; }

// A fresh folder <base>/<prefix>XXXXXX, without the trailing '/'.
inline std::string MakeTempDir(const std::string& base, const char* prefix)
{
    std::string dir = testenv::MakeTempDirIn(base, prefix);
    if (dir.empty())
        throw std::runtime_error("mkdtemp " + base + "/" + prefix + "XXXXXX");
    dir.pop_back();
    return dir;
}

class DbEnv {
public:
    static DbEnv& Get()
    {
        static DbEnv env;
        return env;
    }

    const std::string& Dir() const { return dir_; }
    const std::string& SqliteFile() const { return sqliteFile_; }
    const char* SqliteDsn() const { return "orva_sqlite"; }
    const char* PgDsn()
    {
        StartPostgres();
        return "orva_pg";
    }
    int PgPort() const { return pgPort_; }

    // Output of the command-line clients, for checking what really is stored.
    std::string Sqlite3(const std::string& sql)
    {
        return Trim(Run({"sqlite3", "-batch", "-noheader", sqliteFile_, sql}));
    }
    std::string Psql(const std::string& sql)
    {
        StartPostgres();
        return Trim(Run({"psql", "-X", "-q", "-A", "-t", "-h", "127.0.0.1", "-p", std::to_string(pgPort_),
                         "-U", "orva", "-d", "orvadb", "-c", sql}));
    }

    // Runs the set-up script; returns its exit code.
    int Setup(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {SchemaDir() + "/orva-dbsetup"};
        argv.insert(argv.end(), args.begin(), args.end());
        int st = -1;
        Run(argv, &st);
        return st;
    }

    ~DbEnv()
    {
        if (guardFd_ >= 0) {
            close(guardFd_);   // the guardian stops the cluster and removes its folder
            waitpid(guardian_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    DbEnv()
    {
        dir_ = MakeTempDir(testenv::TempRoot(), "odbc.");
        setenv("ORVA_APPDATA", (dir_ + "/appdata").c_str(), 1);
        testenv::UsePrivateShm("odbctest");
        setenv("ODBCSYSINI", dir_.c_str(), 1);
        setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
        std::ofstream(dir_ + "/odbcinst.ini")
            << "[SQLite3]\nDriver=" << DriverPath("libsqlite3odbc.so") << "\n\n"
            << "[PostgreSQL ANSI]\nDriver=" << DriverPath("psqlodbca.so") << "\n";
        std::ofstream(dir_ + "/odbc.ini") << "";
        sqliteFile_ = dir_ + "/orva.db";
        // A short busy wait keeps the locked-database tests quick.
        if (Setup({"sqlite", "--database", sqliteFile_, "--odbcini", dir_ + "/odbc.ini", "--dsn",
                   SqliteDsn(), "--timeout", "50"}) != 0)
            throw std::runtime_error("SQLite set-up failed");
    }

    static std::string DriverPath(const char* name)
    {
        for (const char* folder : {"/usr/lib/x86_64-linux-gnu/odbc/", "/usr/lib/aarch64-linux-gnu/odbc/",
                                   "/usr/lib/odbc/"}) {
            std::string p = std::string(folder) + name;
            if (access(p.c_str(), R_OK) == 0)
                return p;
        }
        return name;
    }

    static std::string PgBin()
    {
        for (auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql"))
            if (std::filesystem::exists(e.path() / "bin/initdb"))
                return (e.path() / "bin").string();
        throw std::runtime_error("PostgreSQL server binaries not installed");
    }

    // Commands of the cluster run as its owner: root may not run the server.
    std::vector<std::string> AsOwner(std::vector<std::string> argv) const
    {
        if (geteuid() == 0)
            argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
        return argv;
    }

    void StartPostgres()
    {
        if (pgPort_)
            return;
        std::string bin = PgBin();
        // Outside the test folder: the cluster's owner must be able to reach it.
        pgDir_ = MakeTempDir("/tmp", "orvapg.");
        chmod(pgDir_.c_str(), 0755);
        std::string data = pgDir_ + "/data", run = pgDir_ + "/run";
        mkdir(data.c_str(), 0700);
        mkdir(run.c_str(), 0700);
        if (geteuid() == 0) {
            passwd* pw = getpwnam("postgres");
            if (!pw)
                throw std::runtime_error("no postgres user");
            (void)!chown(data.c_str(), pw->pw_uid, pw->pw_gid);
            (void)!chown(run.c_str(), pw->pw_uid, pw->pw_gid);
        }
        StartGuardian(bin, data);
        int st = -1;
        Run(AsOwner({bin + "/initdb", "-D", data, "-A", "trust", "-U", "orva", "-E", "UTF8",
                     "--locale=C.UTF-8", "--no-sync"}), &st);
        if (st != 0)
            throw std::runtime_error("initdb failed");
        for (int tries = 0; tries < 5 && !pgPort_; tries++) {
            int port = testenv::FreePort();
            Run(AsOwner({bin + "/pg_ctl", "-D", data, "-l", run + "/server.log", "-w", "-t", "30", "-o",
                         "-p " + std::to_string(port) + " -k " + run +
                             " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
                             " -c full_page_writes=off",
                         "start"}),
                &st);
            if (st == 0)
                pgPort_ = port;
        }
        if (!pgPort_)
            throw std::runtime_error("PostgreSQL did not start");
        Run({"psql", "-X", "-q", "-h", "127.0.0.1", "-p", std::to_string(pgPort_), "-U", "orva", "-d",
             "postgres", "-c", "CREATE DATABASE orvadb"}, &st);
        if (st != 0 || Setup({"postgresql", "--port", std::to_string(pgPort_), "--database", "orvadb",
                              "--user", "orva", "--odbcini", dir_ + "/odbc.ini", "--dsn", "orva_pg"}) != 0)
            throw std::runtime_error("PostgreSQL set-up failed");
    }

    // A child that waits for this process to end (its pipe closes however we end)
    // and then stops the cluster and removes its folder.
    void StartGuardian(const std::string& bin, const std::string& data)
    {
        int p[2];
        if (pipe(p) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> stop = AsOwner({bin + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"});
        std::string folder = pgDir_;
        pid_t pid = fork();
        if (pid == 0) {
            close(p[1]);
            for (int fd = 3; fd < 1024; fd++)
                if (fd != p[0])
                    close(fd);
            signal(SIGINT, SIG_IGN);
            char c;
            while (read(p[0], &c, 1) > 0) {
            }
            if (std::filesystem::exists(data + "/postmaster.pid"))
                Run(stop);
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
            _exit(0);
        }
        close(p[0]);
        fcntl(p[1], F_SETFD, FD_CLOEXEC);
        guardFd_ = p[1];
        guardian_ = pid;
    }

    std::string dir_, sqliteFile_, pgDir_;
    int pgPort_ = 0;
    int guardFd_ = -1;
    pid_t guardian_ = -1;
};

// Text of the program's own log (where "odbc error" lines land).
inline std::string ReadLog()
{
    std::string path = std::string(getenv("ORVA_APPDATA")) + "/log/";
    std::string text;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(path, ec)) {
        if (e.path().extension() != ".log")
            continue;
        std::ifstream f(e.path());
        std::stringstream ss;
        ss << f.rdbuf();
        text += ss.str();
    }
    return text;
}

inline int CountLines(const std::string& text, const std::string& needle)
{
    return (int)testenv::CountOf(text, needle);
}

} // namespace dbtest
