/*
 * Runs two platform environment setups, then exits with DsnToolMain's result.
 */
#include "dsntool.h"
#include "platform.h"

int main(int argc, char** argv)
{
    PlatformEnvPathsAbsolute();
    PlatformEnvFromProgramFolder();
    return DsnToolMain(argc, argv);
}
