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

// A CPU set as a list like "0,1" or "2-7" (what taskset -c takes).
inline std::string BenchFormatCpus(const cpu_set_t* set)
{
    std::string out;
    for (int i = 0; i < CPU_SETSIZE; i++) {
        if (!CPU_ISSET(i, set))
            continue;
        int j = i;
        while (j + 1 < CPU_SETSIZE && CPU_ISSET(j + 1, set))
            j++;
        if (!out.empty())
            out += ",";
        out += std::to_string(i);
        if (j > i)
            out += (j == i + 1 ? "," : "-") + std::to_string(j);
        i = j;
    }
    return out;
}
