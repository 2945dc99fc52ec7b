// Library start of installaid: while a setup runs, the product's programs stay silent.
#include "log.h"
#include "process.h"

ORVA_VERSION_NOTE(3, 0, 15, 0, 3, 0, 15, 0);

__attribute__((constructor)) static void InstallAidDllMain()
{
    LogSetMode(LOGMODE_OFF);
}
