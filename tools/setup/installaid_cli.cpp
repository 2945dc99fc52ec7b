// installaid: the installer library's conditions and actions for package scripts.
// It binds the library beside it by its export names, as a setup program does.
//   installaid list
//   installaid condition <number|alias> [text2 [text3 [text4]]]
//   installaid action <number|alias> [text2 [text3 [text4]]]
// Exit code 0 when the condition is true or the action was done, 1 when not, 2 for a
// wrong command line or a library that cannot be bound.
#include "installaid.h"
#include "platform.h"
#include "process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <strings.h>

ORVA_VERSION_NOTE(3, 0, 15, 0, 3, 0, 15, 0);

namespace {

typedef char* (*AliasFn)(int32_t, char*);

int Usage()
{
    fprintf(stderr, "syntax:\n"
                    "  installaid list\n"
                    "  installaid condition <number|alias> [text2 [text3 [text4]]]\n"
                    "  installaid action <number|alias> [text2 [text3 [text4]]]\n");
    return 2;
}

// The number of a condition or action given by number or by alias (without case); -1 when none.
int Find(AliasFn alias, const char* what)
{
    char* end = nullptr;
    long n = strtol(what, &end, 10);
    char buf[INSTALLAID_ALIAS_MAX];
    if (*what && !*end)
        return n >= 0 && n < 100 && alias((int32_t)n, buf) ? (int)n : -1;
    for (int i = 0; i < 100; i++)
        if (alias(i, buf) && strcasecmp(buf, what) == 0)
            return i;
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    PlatformEnvPathsAbsolute();
    if (argc < 2)
        return Usage();
    std::string path = PlatformProgramFolder() + "libinstallaid.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "error: can't load %s\n", path.c_str());
        return 2;
    }
    AliasFn conditionAlias = (AliasFn)dlsym(lib, "GetConditionAlias");
    AliasFn executionAlias = (AliasFn)dlsym(lib, "GetExecutionAlias");
    if (!conditionAlias || !executionAlias) {
        fprintf(stderr, "error: %s is not the installer library\n", path.c_str());
        return 2;
    }
    if (strcmp(argv[1], "list") == 0 && argc == 2) {
        char buf[INSTALLAID_ALIAS_MAX];
        for (int i = 0; i < 100; i++)
            if (conditionAlias(i, buf))
                printf("condition %d: %s\n", i, buf);
        for (int i = 0; i < 100; i++)
            if (executionAlias(i, buf))
                printf("action %d: %s\n", i, buf);
        return 0;
    }
    bool condition = strcmp(argv[1], "condition") == 0;
    if ((!condition && strcmp(argv[1], "action") != 0) || argc < 3 || argc > 6)
        return Usage();
    int n = Find(condition ? conditionAlias : executionAlias, argv[2]);
    if (n < 0) {
        fprintf(stderr, "error: no %s <%s>\n", argv[1], argv[2]);
        return 2;
    }
    char name[32];
    snprintf(name, sizeof name, condition ? "GetCondition_%d" : "SetExecution_%d", n);
    InstallAidEntry entry = (InstallAidEntry)dlsym(lib, name);
    if (!entry) {
        fprintf(stderr, "error: %s not found\n", name);
        return 2;
    }
    // A text not given is passed as none; the first text is never read.
    const char* text[3] = {nullptr, nullptr, nullptr};
    for (int i = 3; i < argc; i++)
        text[i - 3] = argv[i];
    int32_t result = entry(nullptr, nullptr, text[0], text[1], text[2]);
    fflush(stdout);
    return result == 1 ? 0 : 1;
}
