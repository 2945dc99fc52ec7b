#include "platform.h"
#include "sqltool.h"

int main(int argc, char** argv)
{
    PlatformEnvPathsAbsolute();
    return SqlToolMain(argc, argv);
}
