// A speech-recognition adapter that only describes settings: its GetConfigInfo table is
// chosen by the test through ConfigPluginSetTable.
#include "moduleconfig.h"

#include <stdint.h>

static ConfigInfoItem* g_table;
static int32_t g_count;
static int32_t g_result = 1;

extern "C" __attribute__((visibility("default"))) const char* GetInfo(int32_t* kind)
{
    if (kind)
        *kind = 2;
    return "Testerkenner";
}

extern "C" __attribute__((visibility("default"))) int32_t GetConfigInfo(ConfigInfoItem** table, int32_t* count)
{
    *table = g_table;
    *count = g_count;
    return g_result;
}

extern "C" __attribute__((visibility("default"))) void ConfigPluginSetTable(ConfigInfoItem* table, int32_t count,
                                                                           int32_t result)
{
    g_table = table;
    g_count = count;
    g_result = result;
}
