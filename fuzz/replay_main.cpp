// Replays inputs through a fuzz harness without libFuzzer: every file named, and every
// regular file of every folder named (in name order), goes once through
// LLVMFuzzerTestOneInput. The ordinary build runs each harness this way over its seeds
// and saved crash inputs, so a fixed fault stays fixed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

static bool ReadWhole(const std::string& path, std::vector<uint8_t>* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

static void Collect(const std::string& path, std::vector<std::string>* files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;  // a harness without saved crashes has no folder for them
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string p = path + "/" + n;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files->push_back(p);
    }
}

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++)
        Collect(argv[i], &files);
    for (const std::string& f : files) {
        std::vector<uint8_t> data;
        if (!ReadWhole(f, &data)) {
            fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        fprintf(stderr, "replay %s (%zu bytes)\n", f.c_str(), data.size());
        // A harness gets its own copy, as libFuzzer gives it: reading past the end is
        // then a fault the sanitizers of the fuzzing build see.
        uint8_t* copy = new uint8_t[data.size() ? data.size() : 1];
        std::copy(data.begin(), data.end(), copy);
        LLVMFuzzerTestOneInput(copy, data.size());
        delete[] copy;
    }
    fprintf(stderr, "%zu inputs replayed\n", files.size());
    return files.empty() ? 1 : 0;
}
