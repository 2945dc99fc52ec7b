// Clicks through the X server for the window tests (XTest): kept apart from the display
// fixture, so programs that share only the fixture need no XTest library.
#include "guitest.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace guitest {

// The last button event GTK has finished handling.
static GdkEventType g_buttonSeen = GDK_NOTHING;

static void WatchButtons(GdkEvent* event, gpointer)
{
    gtk_main_do_event(event);
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE)
        g_buttonSeen = event->type;
}

static void DoEvent(GdkEvent* event, gpointer)
{
    gtk_main_do_event(event);
}

bool Click(GtkWidget* widget, int x, int y)
{
    GtkWidget* top = widget ? gtk_widget_get_toplevel(widget) : nullptr;
    if (!top || !gtk_widget_get_mapped(widget))
        return false;
    int tx = 0, ty = 0, ox = 0, oy = 0;
    if (!gtk_widget_translate_coordinates(widget, top, x, y, &tx, &ty))
        return false;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widget));
    g_buttonSeen = GDK_NOTHING;
    gdk_event_handler_set(WatchButtons, nullptr, nullptr);
    XTestFakeMotionEvent(display, -1, ox + tx, oy + ty, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    bool pressed = WaitUntil([] { return g_buttonSeen == GDK_BUTTON_PRESS; }, 5000);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    bool released = WaitUntil([] { return g_buttonSeen == GDK_BUTTON_RELEASE; }, 5000);
    gdk_event_handler_set(DoEvent, nullptr, nullptr);
    return pressed && released;
}

}  // namespace guitest
