// docraster: renders a PDF file as a TIFF fax document through libdocraster.
#include <cstdio>

#include "docraster.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        printf("syntax:\n docraster <pdf-file> <tiff-file>\n");
        return 0;
    }
    return docraster(argv[2], argv[1], 200);
}
