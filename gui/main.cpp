// orvagui, the administration console.
#include "mainwindow.h"
#include "platform.h"
#include "process.h"

ORVA_VERSION_NOTE(4, 0, 14, 0, 3, 0, 15, 0);

int main(int argc, char** argv)
{
    // Called before GuiMain, which changes the current folder to the program folder.
    PlatformEnvPathsAbsolute();
    return GuiMain(argc, argv);
}
