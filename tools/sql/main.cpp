/*
 * Sets up the process environment paths, then runs the sql tool.
 */
#include "platform.h"
#include "sqltool.h"

int main(int argc, char** argv)
{
    PlatformEnvPathsAbsolute();
    PlatformEnvFromProgramFolder();
    return SqlToolMain(argc, argv);
}
