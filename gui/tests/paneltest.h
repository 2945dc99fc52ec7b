// Panel tests: the display of the console's test fixture, the main loop pumped until a
// condition holds, and the panel under test destroyed after each test.
#pragma once

#include "gui.h"
#include "guitest.h"

#include <gtest/gtest.h>

#include <functional>

class PanelTest : public ::testing::Test {
public:
    static UiWindow Panel() { return s_panel; }

    // Runs the GTK main loop until cond holds or ms passed; whether it holds.
    static bool PumpUntil(const std::function<bool()>& cond, unsigned ms)
    {
        return guitest::WaitUntil(cond, (int)ms);
    }

protected:
    static void SetUpTestSuite() { ASSERT_TRUE(guitest::DisplayUp()) << "no display for GTK"; }
    void SetUp() override { s_panel = nullptr; }
    void TearDown() override
    {
        if (s_panel)
            gtk_widget_destroy(s_panel);
        s_panel = nullptr;
        guitest::Pump();
    }
    void SetPanel(UiWindow panel) { s_panel = panel; }

private:
    static inline UiWindow s_panel;
};
