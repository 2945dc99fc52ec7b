#include "dsntool.h"
#include "platform.h"

int main(int argc, char** argv)
{
    PlatformEnvPathsAbsolute();
    return DsnToolMain(argc, argv);
}
