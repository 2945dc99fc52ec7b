// Per-test-program private folders and log access for the thread, process, file and
// crash tests: a unique temporary folder, data folder and shared-memory prefix.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

// A fresh folder under $ORVA_TEST_TMP (or /tmp), ending with '/'.
inline std::string H3MakeTempDir(const char* tag)
{
    const char* base = getenv("ORVA_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0700);
    std::string templ = root + "/" + tag + "XXXXXX";
    char* made = mkdtemp(templ.data());
    return made ? std::string(made) + "/" : std::string();
}

// Points TMPDIR, ORVA_APPDATA, XDG_DATA_HOME and ORVA_SHM_PREFIX at private places;
// call once at the start of a test program (before anything reads them).
inline std::string H3SetupEnv(const char* tag)
{
    static std::string dir = H3MakeTempDir(tag);
    std::string tmp = dir + "tmp/", data = dir + "data/", user = dir + "user/";
    mkdir(tmp.c_str(), 0700);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("ORVA_APPDATA", data.c_str(), 1);
    setenv("XDG_DATA_HOME", user.c_str(), 1);
    std::string prefix = std::string(tag) + std::to_string(getpid()) + "_";
    setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
    return dir;
}

inline std::string H3ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Whole log file of this program so far.
inline std::string H3LogText()
{
    char path[4096];
    LogFilePath(path, sizeof path, nullptr);
    return H3ReadFile(path);
}

inline size_t H3Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}
