// The dialog module: the part of the server that takes calls and runs dialogs. Its
// start brings up the adapters and the default database connection in a fixed order;
// its stop asks every dialog to end, waits, gives up what is left and takes
// everything down again.
#pragma once

// 1 when the module runs afterwards (also when it ran already); 0 when it could not
// start, in which case everything it brought up is taken down again.
int DialogModuleStart();
// Nothing when the module does not run.
void DialogModuleStop();
// The module's running flag.
int DialogModuleIsRunning();

// What the start found available (for rule matching and the scheduler).
struct DialogModuleParts {
    int recognition;
    int tts;
    int audio;
    int fax;
    int database;
    int odbcDefault;  // the server's default connection index, -1 when none
};
const DialogModuleParts* DialogModuleGetParts();

