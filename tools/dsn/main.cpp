#include "dsntool.h"

int main(int argc, char** argv)
{
    return DsnToolMain(argc, argv);
}
