// What the panel tests share beside the console's display fixture: a shown toplevel
// holding a panel area and a settable clock, and a fixture that destroys the panel under test.
#pragma once

#include "gui.h"
#include "guitest.h"
#include "testenv.h"
#include "timevalue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace paneltest {

inline bool EnsureDisplay()
{
    return guitest::DisplayUp();
}

inline bool WaitFor(const std::function<bool()>& cond, int ms = 10000)
{
    return guitest::WaitUntil(cond, ms);
}

inline void Pump()
{
    guitest::Pump();
}

// A settable clock for TimeNow().
inline TimeValue& FakeNow()
{
    static TimeValue now = 0;
    return now;
}
inline TimeValue FakeClock()
{
    return FakeNow();
}
inline void UseFakeClock(TimeValue start)
{
    FakeNow() = start;
    TimeSetNowHook(FakeClock);
}

// A toplevel of the console's size with a panel area, shown.
struct MainArea {
    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;
    PanelRect area{0, 50, 800, 550};

    MainArea()
    {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        fixed = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window), fixed);
        gtk_widget_show_all(window);
    }
    ~MainArea()
    {
        if (window)
            gtk_widget_destroy(window);
        Pump();
    }
};

}  // namespace paneltest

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
