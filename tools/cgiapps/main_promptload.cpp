/*
 * Program entry of promptload; the whole run is PromptLoadMain.
 */
#include "cgiapps.h"
#include "process.h"

ORVA_VERSION_NOTE(3, 0, 15, 0, 3, 0, 15, 0);

int main()
{
    return PromptLoadMain();
}
