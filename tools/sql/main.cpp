#include "sqltool.h"

int main(int argc, char** argv)
{
    return SqlToolMain(argc, argv);
}
