// A program that faults on purpose, for the crash report tests.
// crashfixture <segv|fpe|abort|stack|thread|nested> [nodump]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "crash.h"
#include "thread.h"

static bool faultInReport; // "nested": writing the report faults too

extern "C" __attribute__((noinline)) void CrashFixtureNullWrite(volatile int* p);

// Passed as the first crash hook, it writes a fixed dialog line into the report. In "nested" mode
// it faults first, so the handler meets a second fault while reporting.
static void DialogStatus(FILE* report)
{
    if (faultInReport)
        CrashFixtureNullWrite(nullptr);
    fprintf(report, "* fixture dialog (/fixture/path)\n  running: 5s\n");
}

// Second hook: when CRASHFIXTURE_MARKER names a path, it creates an empty file there, letting a
// test see that the hook ran.
static void BeforeExit()
{
    const char* marker = getenv("CRASHFIXTURE_MARKER");
    if (marker) {
        FILE* f = fopen(marker, "w");
        if (f)
            fclose(f);
    }
}

// extern "C" and noinline keep each fault helper an unmangled function of its own.
extern "C" __attribute__((noinline)) void CrashFixtureNullWrite(volatile int* p)
{
    *p = 42;
}

extern "C" __attribute__((noinline)) int CrashFixtureDivide(int a, int b)
{
    // volatile keeps the division by zero from being folded at compile time, so it happens at run
    // time.
    volatile int x = a, y = b;
    return x / y;
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
extern "C" __attribute__((noinline)) int CrashFixtureRecurse(int depth)
{
    // Each frame holds a 512-byte buffer and uses it after the recursive call, so the call cannot
    // become a loop and the stack soon overflows.
    volatile char pad[512];
    pad[0] = (char)depth;
    return CrashFixtureRecurse(depth + 1) + pad[0];
}

static uint32_t ThreadFault(void*)
{
    CrashFixtureNullWrite(nullptr);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    // "nodump" sets an empty dump tool before the handler is installed.
    if (argc > 2 && strcmp(argv[2], "nodump") == 0)
        CrashSetDumpTool("");
    CrashHandlerInstall();
    CrashHooks hooks = {DialogStatus, BeforeExit};
    CrashHooksSet(&hooks);
    const char* mode = argv[1];
    if (!strcmp(mode, "segv"))
        CrashFixtureNullWrite(nullptr);
    else if (!strcmp(mode, "nested")) {
        faultInReport = true;
        CrashFixtureNullWrite(nullptr);
    }
    else if (!strcmp(mode, "fpe"))
        return CrashFixtureDivide(1, 0);
    else if (!strcmp(mode, "abort"))
        abort();
    else if (!strcmp(mode, "stack"))
        return CrashFixtureRecurse(0);
    else if (!strcmp(mode, "thread")) {
        // The fault happens on a separate thread; main waits for it with a limit of 10000.
        ThreadHandle* h = ThreadCreate(ThreadFault, nullptr, nullptr);
        ThreadWaitEnd(h, 10000);
    }
    // Exit code 3 is returned only when no fault ended the program, including for an unknown mode;
    // a missing mode gives 2.
    return 3; // the fault did not happen
}
