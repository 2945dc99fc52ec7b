/*
 * Gives each test process a folder of its own, made under ORVA_TEST_TMP or else /tmp, and points
 * the data folder, the temporary folder, the shared-memory prefix and the profile file at it; a
 * static initializer does this once as the program loads, and the other helpers read or write
 * whole files in binary or run shell commands.
 */
#include "helper_env.h"

#include "log.h"
#include "profile.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string MakeFolder()
{
    const char* base = getenv("ORVA_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0700);
    std::string tmpl = root + "/mail-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) abort();
    std::string folder = std::string(buf.data()) + "/";
    // The trailing slash lets callers append file names directly, and the process id in the
    // shared-memory prefix keeps parallel test processes apart.
    setenv("ORVA_APPDATA", folder.c_str(), 1);
    setenv("ORVA_SHM_PREFIX", ("t" + std::to_string(getpid()) + "_").c_str(), 1);
    setenv("TMPDIR", folder.c_str(), 1);
    ProfileSetFileName((folder + "orva.obp").c_str());
    return folder;
}

} // namespace

std::string TestFolder()
{
    // A function-local static, so the folder is made only once, even when another file's static
    // initializer calls this first.
    static const std::string folder = MakeFolder();
    return folder;
}

// Set up before any test touches the log or the profile.
static const std::string g_folder = TestFolder();

std::string TestReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void TestWriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string TestLogText()
{
    char path[1024];
    LogFilePath(path, sizeof path, nullptr);
    return TestReadFile(path);
}

int TestShell(const std::string& command)
{
    int r = system(command.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}
