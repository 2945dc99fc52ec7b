// orvagui, the administration console.
#include "mainwindow.h"

int main(int argc, char** argv)
{
    return GuiMain(argc, argv);
}
