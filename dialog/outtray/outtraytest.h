// What the fax queue plug-in's tests reach besides its exports.
#pragma once

// The pause at the end of a run; NULL restores the real sleep.
void OuttraySetSleep(void (*sleep)(int ms));
