// orvagui, the administration console.
#include "mainwindow.h"
#include "platform.h"

int main(int argc, char** argv)
{
    PlatformEnvPathsAbsolute();
    return GuiMain(argc, argv);
}
