// A stand-in for a watched program: claims its slot, notes its pid and arguments in
// fake.log of the data folder, stamps its heartbeat and frees its slot on command 3.
#include "process.h"
#include "proctable.h"
#include "timevalue.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (!ProcInfoOpen())
        return 1;
    ProcInfoSlot* slot = ProcInfoGetSlot(nullptr);
    if (!slot)
        return 1;
    char data[4096];
    if (!AppDataFolder(data, sizeof data, 1))
        return 1;
    std::string line = std::to_string(getpid());
    for (int i = 1; i < argc; ++i)
        line += std::string(" [") + argv[i] + "]";
    if (FILE* f = fopen((std::string(data) + "fake.log").c_str(), "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
    for (;;) {
        ProcInfoStore(&slot->lastAlive, TimeNow());
        if ((ProcInfoLoad(&slot->command) & 0x7f) == CmdServerStop) {
            ProcInfoStore(&slot->pid, 0);  // orderly end: the slot is free
            ProcInfoClose();
            return 0;
        }
        usleep(50000);
    }
}
