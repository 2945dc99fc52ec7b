// Stand-ins for the panels that are built elsewhere: each gives an empty panel in the
// panel area, so the main window runs before the real ones join it.
#include "gui.h"

static UiWindow EmptyPanel(UiWindow mainWindow, const PanelRect* area)
{
    UiWindow panel = UiPanelNew(nullptr, area->width, area->height);
    if (mainWindow && GTK_IS_FIXED(mainWindow))
        gtk_fixed_put(GTK_FIXED(mainWindow), panel, area->x, area->y);
    else if (mainWindow && GTK_IS_CONTAINER(mainWindow))
        gtk_container_add(GTK_CONTAINER(mainWindow), panel);
    return panel;
}

// --- DialogStatPanelCreate ---
UiWindow DialogStatPanelCreate(UiWindow mainWindow, const PanelRect* area)
{
    return EmptyPanel(mainWindow, area);
}

// --- RulesPanelCreate ---
UiWindow RulesPanelCreate(UiWindow mainWindow, const PanelRect* area)
{
    return EmptyPanel(mainWindow, area);
}

// --- InfoPanelCreate ---
UiWindow InfoPanelCreate(UiWindow mainWindow, const PanelRect* area)
{
    return EmptyPanel(mainWindow, area);
}
