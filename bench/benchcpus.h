// Core lists for the benchmarks, which keep the server under test and its load
// generator on cores of their own, so neither's scheduling shows in the other's figures.
#pragma once
#include <sched.h>
#include <cstdlib>
#include <string>

// "2,3" or "4-7" (or both mixed) as a CPU set; false when it names no core.
inline bool BenchParseCpus(const std::string& text, cpu_set_t* set)
{
    CPU_ZERO(set);
    const char* p = text.c_str();
    while (*p) {
        char* end;
        long a = strtol(p, &end, 10);
        if (end == p)
            return false;
        long b = a;
        if (*end == '-') {
            p = end + 1;
            b = strtol(p, &end, 10);
            if (end == p)
                return false;
        }
        for (long i = a; i <= b && i < CPU_SETSIZE; i++)
            CPU_SET((int)i, set);
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',')
            return false;
    }
    return CPU_COUNT(set) > 0;
}
