#include "testenv.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "log.h"
#include "platform.h"
#include "profile.h"

namespace testenv {

std::string TempRoot()
{
    const char* base = getenv("ORVA_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    PlatformMakeFolders(root, 0700);
    return root;
}

std::string MakeTempDirIn(const std::string& base, const std::string& prefix)
{
    std::string tmpl = base + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? std::string(buf.data()) + "/" : std::string();
}

std::string MakeTempDir(const std::string& prefix)
{
    return MakeTempDirIn(TempRoot(), prefix);
}

bool RemoveTree(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return !ec;
}

void UseFolders(const std::string& appData, const std::string& tmp, const std::string& userData)
{
    setenv("ORVA_APPDATA", appData.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    if (!userData.empty())
        setenv("XDG_DATA_HOME", userData.c_str(), 1);
    PlatformMakeFolders(tmp, 0700);
}

void UsePrivateShm(const std::string& tag)
{
    setenv("ORVA_SHM_PREFIX", (tag + std::to_string(getpid()) + "_").c_str(), 1);
}

const std::string& ProgramFolder(const std::string& prefix)
{
    static const std::string folder = [&] {
        std::string dir = MakeTempDir(prefix);
        if (dir.empty())
            abort();
        UseFolders(dir, dir);
        UsePrivateShm("t");
        ProfileSetFileName((dir + "orva.obp").c_str());
        return dir;
    }();
    return folder;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)data.data(), (std::streamsize)data.size());
}

std::string Shell(const std::string& command, int* rc)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (rc)
            *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (rc)
        *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

int ShellStatus(const std::string& command)
{
    int r = system(command.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

std::string LogPath()
{
    char path[4096];
    LogFilePath(path, sizeof path, nullptr);
    return path;
}

std::string LogText()
{
    return ReadFile(LogPath());
}

}  // namespace testenv
