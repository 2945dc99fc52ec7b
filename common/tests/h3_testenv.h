// Per-test-program private folders for the thread, process, file and crash tests:
// temporary folder, data folder, user data folder and shared-memory prefix of their own.
#pragma once
#include <string>

#include "testenv.h"

// Points TMPDIR, ORVA_APPDATA, XDG_DATA_HOME and ORVA_SHM_PREFIX at private places
// inside one fresh folder (returned, ending with '/'); call once at the start of a
// test program (before anything reads them).
inline std::string H3SetupEnv(const char* tag)
{
    static std::string dir = testenv::MakeTempDir(tag);
    testenv::UseFolders(dir + "data/", dir + "tmp/", dir + "user/");
    testenv::UsePrivateShm(tag);
    return dir;
}
