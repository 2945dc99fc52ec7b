// The test run's first and last step.
//   orva_test_leftovers begin   clears the test folder of what earlier runs kept (all
//                               but folders of test programs still running) and notes
//                               which of libcapi20's shared objects exist
//   orva_test_leftovers end     fails, naming them, when shared objects of this build's
//                               tests or files a program wrote into the staged program
//                               folder remain, and removes them; removes libcapi20's
//                               objects when the run made them
// Test programs clean up after themselves (testenv); this catches what slipped through.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// libcapi20 makes these at load time under fixed names and never removes them.
const char* const kCapiObjects[] = {"CAPI20_shared_memory.v01000010", "sem.CAPI20_shared_sem.v01000010"};

std::string TestFolder()
{
    const char* env = getenv("ORVA_TEST_TMP");
    return env && *env ? env : ORVA_TEST_TMP_DEFAULT;
}

bool Alive(long pid)
{
    return pid > 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM);
}

// The pid that follows prefix at the start of name, 0 when name does not start so.
long PidAfter(const std::string& name, const std::string& prefix)
{
    if (name.rfind(prefix, 0) != 0)
        return 0;
    return strtol(name.c_str() + prefix.size(), nullptr, 10);
}

std::string NoteFile() { return TestFolder() + "/.capi-objects-before"; }

// The tests' port claims (testenv's FreePort): those of programs that ended go, those
// of programs still running (another run's among them) stay.
void DropEndedPortClaims()
{
    std::string dir = std::string(ORVA_TEST_TMP_DEFAULT) + "/ports";
    int lock = open((dir + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0)
        return;  // no claims yet
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name == ".lock")
            continue;
        std::ifstream in(e.path());
        long holder = 0;
        in >> holder;
        if (!Alive(holder))
            fs::remove(e.path(), ec);
    }
    close(lock);
}

int Begin()
{
    std::string folder = TestFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::string name = e.path().filename().string();
        if (name == fs::path(NoteFile()).filename().string() || name == "ports")
            continue;
        if (e.is_directory() && Alive(PidAfter(name, "p")))
            continue;  // a test program of a run still going
        fs::remove_all(e.path(), ec);
    }
    DropEndedPortClaims();
    std::ofstream note(NoteFile(), std::ios::trunc);
    for (const char* n : kCapiObjects)
        if (fs::exists(std::string("/dev/shm/") + n))
            note << n << "\n";
    return note ? 0 : 1;
}

// Files a program writes while it runs; the build puts none of them into the stage.
bool WrittenAtRunTime(const fs::path& p)
{
    std::string name = p.filename().string(), ext = p.extension().string();
    for (const char* e : {".log", ".binlog", ".lock", ".report", ".core", ".list", ".rules", ".db"})
        if (ext == e)
            return true;
    return name == "log" || name == "data" || name == "core" || name.rfind("core.", 0) == 0;
}

int End()
{
    int failed = 0;
    std::error_code ec;
    DropEndedPortClaims();
    std::string stem = ORVA_TEST_SHM_STEM;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
        std::string name = e.path().filename().string();
        std::string own = name.rfind("sem.", 0) == 0 ? name.substr(4) : name;
        if (own.rfind(stem, 0) != 0 || Alive(PidAfter(own, stem)))
            continue;
        fprintf(stderr, "left in /dev/shm: %s\n", name.c_str());
        fs::remove(e.path(), ec);
        failed = 1;
    }

    std::vector<fs::path> written;
    for (auto it = fs::recursive_directory_iterator(ORVA_STAGE_DIR, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (WrittenAtRunTime(it->path())) {
            written.push_back(it->path());
            it.disable_recursion_pending();
        }
    }
    for (const fs::path& p : written) {
        fprintf(stderr, "written into the staged program folder: %s\n", p.c_str());
        fs::remove_all(p, ec);
        failed = 1;
    }

    std::ifstream in(NoteFile());
    if (in) {
        std::set<std::string> before;
        for (std::string line; std::getline(in, line);)
            before.insert(line);
        for (const char* n : kCapiObjects)
            if (!before.count(n))
                fs::remove(std::string("/dev/shm/") + n, ec);
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "begin") == 0)
        return Begin();
    if (argc == 2 && strcmp(argv[1], "end") == 0)
        return End();
    fprintf(stderr, "usage: orva_test_leftovers begin|end\n");
    return 2;
}
