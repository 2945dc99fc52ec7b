// Private folders, profile, fixture copies, log access and a second process for the
// dialog-table, rule and module-scan tests.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "log.h"
#include "platform.h"
#include "profile.h"
#include "testenv.h"

inline std::string EtMakeTempDir(const char* tag)
{
    const char* base = getenv("ORVA_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    PlatformMakeFolders(root, 0700);
    std::string templ = root + "/" + tag + "XXXXXX";
    char* made = mkdtemp(templ.data());
    if (!made)
        return std::string();
    chmod(made, 0755);
    return std::string(made) + "/";
}

// Private data folder, shared-memory prefix and profile for this test program;
// returns the program's own folder (ends with '/').
inline std::string EtSetupEnv(const char* tag)
{
    static std::string dir;
    if (!dir.empty())
        return dir;
    dir = EtMakeTempDir(tag);
    std::string tmp = dir + "tmp/", data = dir + "data/";
    mkdir(tmp.c_str(), 0700);
    mkdir(data.c_str(), 0700);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("ORVA_APPDATA", data.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "user/").c_str(), 1);
    testenv::UsePrivateShm(tag);
    setenv("TZ", "UTC", 1);
    tzset();
    ProfileSetFileName((dir + "orva.obp").c_str());
    return dir;
}

inline std::string EtReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void EtWriteFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string EtLogText()
{
    char path[4096];
    LogFilePath(path, sizeof path, nullptr);
    return EtReadFile(path);
}

// Log lines written after a mark taken with EtLogText().size().
inline std::string EtLogSince(size_t mark)
{
    std::string t = EtLogText();
    return mark < t.size() ? t.substr(mark) : std::string();
}

inline std::string EtFixtureDir()
{
    return std::string(ORVA_BINARY_DIR) + "/server-fixtures/";
}

// Copies a fixture library into folder under the given name with the given mode.
inline std::string EtCopyFixture(const std::string& fixture, const std::string& folder,
                                 const std::string& name = "", unsigned mode = 0755)
{
    PlatformMakeFolders(folder, 0755);
    std::string dst = folder + (name.empty() ? fixture : name);
    EtWriteFile(dst, EtReadFile(EtFixtureDir() + fixture));
    chmod(dst.c_str(), mode);
    return dst;
}

// Runs fn in a forked second process and returns what it wrote into its pipe.
inline std::string EtInChild(const std::function<std::string()>& fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = fn();
        ssize_t w = write(fds[1], out.data(), out.size());
        (void)w;
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return out;
}

// Maps a shared object of this test program read-only, as another program would.
inline const unsigned char* EtMapShared(const char* name, size_t size)
{
    std::string n = PlatformShmName(name);
    int fd = shm_open(n.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return nullptr;
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : (const unsigned char*)p;
}

inline uint32_t EtU32(const unsigned char* p, size_t off)
{
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}

inline uint16_t EtU16(const unsigned char* p, size_t off)
{
    uint16_t v;
    memcpy(&v, p + off, 2);
    return v;
}

inline std::string EtText(const unsigned char* p, size_t off, size_t max)
{
    return std::string((const char*)p + off, strnlen((const char*)p + off, max));
}

inline std::string EtShmMode(const char* name)
{
    struct stat st;
    std::string path = "/dev/shm" + PlatformShmName(name);
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    char m[8];
    snprintf(m, sizeof m, "%04o", st.st_mode & 07777);
    return m;
}
