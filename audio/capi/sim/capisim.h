// In-process control of the CAPI simulator (libcapisim.so). Besides the libcapi20
// functions the library exports capisim_command, which runs one line of the control
// language that capisimctl sends over the control socket. Tests that load the
// library by the same path as the code under test reach the same instance.
#ifndef ORVA_CAPISIM_H
#define ORVA_CAPISIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs one command line; writes the reply (lines, the last one "OK ..." or
// "ERR ...") into reply (cut to size, NUL-terminated). 1 for OK, 0 for ERR.
int capisim_command(const char* line, char* reply, size_t size);
typedef int (*capisim_command_fn)(const char* line, char* reply, size_t size);

#ifdef __cplusplus
}
#endif

#endif
