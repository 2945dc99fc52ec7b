// What the fake-server tests of the call plug-ins share: the support library's fixture
// with the plug-in's name on the dialog record, a clock whose waits take no time, every
// prompts row reading as its label, dial prefixes 0 and 00, and the texts said recorded.
// The test includes the support fixture (with ORVA_DIALOG_PLUGIN_IMPLEMENTATION) first.
#pragma once
#include "../support/tests/supportfixture.h"

#include <cstdio>
#include <string>

namespace plugintest {

inline void NoSleep(uint32_t) {}
inline uint32_t g_tick = 0;
// Every reading of the clock is 10 ms on.
inline uint32_t Tick()
{
    return g_tick += 10;
}

struct PluginTest : supporttest::SupportTest {
    // Call first from the test's SetUp; return there on a fatal failure.
    void SetUpPlugin(const char* name)
    {
        SupportTest::SetUp();
        if (HasFatalFailure())
            return;
        SupportSetClock(Tick, NoSleep);
        snprintf(Rec()->name, sizeof Rec()->name, "%s", name);
        Exec("UPDATE prompts SET text = label");
        SetConfig("number_prefix", "0");
        SetConfig("number_cc_prefix", "00");
        fs_.RecordSay();
        fs_.AllowQuietSlots();
    }
    // The labels the party heard, without the pauses.
    std::string Heard()
    {
        std::string out;
        for (const std::string& s : fs_.Said())
            if (s[0] != '@')
                out += (out.empty() ? "" : " ") + s;
        return out;
    }
};

}  // namespace plugintest
