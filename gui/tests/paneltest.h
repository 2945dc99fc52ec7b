// What the panel tests share beside the console's display fixture: a shown toplevel
// holding a panel area and a settable clock, and a fixture that destroys the panel under test.
#pragma once

#include "gui.h"
#include "guitest.h"
#include "testenv.h"
#include "timevalue.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

// Where a control of a GtkFixed stands and how big it was made.
struct Placed {
    int x = 0, y = 0, width = 0, height = 0;
};
inline Placed PlacedIn(GtkWidget* fixed, GtkWidget* w)
{
    Placed p;
    gtk_container_child_get(GTK_CONTAINER(fixed), w, "x", &p.x, "y", &p.y, nullptr);
    gtk_widget_get_size_request(w, &p.width, &p.height);
    return p;
}

// The left-aligned labels of a GtkFixed whose text runs into (or touches) the edit or list
// right of it on its row, as "label" texts; empty when every text stands clear by 3 pixels.
inline std::string LabelsIntoFields(GtkWidget* fixed)
{
    std::string found;
    GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
    for (GList* a = children; a; a = a->next) {
        GtkWidget* label = GTK_WIDGET(a->data);
        if (!GTK_IS_LABEL(label) || gtk_label_get_xalign(GTK_LABEL(label)) >= 0.5f)
            continue;
        const char* text = gtk_label_get_text(GTK_LABEL(label));
        if (!text || !*text)
            continue;
        PangoLayout* layout = gtk_widget_create_pango_layout(label, text);
        int textWidth = 0;
        pango_layout_get_pixel_size(layout, &textWidth, nullptr);
        g_object_unref(layout);
        Placed l = PlacedIn(fixed, label);
        GtkWidget* next = nullptr;
        Placed n;
        for (GList* b = children; b; b = b->next) {
            GtkWidget* w = GTK_WIDGET(b->data);
            Placed p = PlacedIn(fixed, w);
            if (w != label && std::abs(p.y - l.y) <= 6 && p.x > l.x && (!next || p.x < n.x))
                next = w, n = p;
        }
        if (next && (GTK_IS_ENTRY(next) || GTK_IS_COMBO_BOX(next)) && l.x + textWidth + 3 > n.x)
            found += std::string(found.empty() ? "" : ", ") + text;
    }
    g_list_free(children);
    return found;
}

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
