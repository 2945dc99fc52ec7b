// Where the panels of the status and configuration pages go: a panel of the area's size,
// placed into the main window's panel area.
#pragma once

#include "gui.h"

// A new hidden panel (GtkFixed) of the area's size put at the area's position when the main
// window is a GtkFixed, or added to it when it is another container; NULL when it cannot be made.
inline UiWindow PanelPlace(UiWindow mainWindow, const PanelRect* area)
{
    UiWindow panel = UiPanelNew(nullptr, area->width, area->height);
    if (!panel)
        return nullptr;
    if (mainWindow && GTK_IS_FIXED(mainWindow))
        gtk_fixed_put(GTK_FIXED(mainWindow), panel, area->x, area->y);
    else if (mainWindow && GTK_IS_CONTAINER(mainWindow))
        gtk_container_add(GTK_CONTAINER(mainWindow), panel);
    return panel;
}
