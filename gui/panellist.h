// The report list of the console's panels: a GtkTreeView over a list store of text
// columns, with an optional check box per row, a background and text colour per row and
// a centred text while the list is empty. Rows and columns count from 0.
#pragma once

#include "ui.h"

#include <string>

enum { PANEL_LIST_MAX_COLUMNS = 8 };

// Called when the user selects a row (-1: none).
typedef void (*PanelListSelectFn)(int row);
// Called when the user clicks a row's check box; returns 1 to accept the new state.
typedef int (*PanelListCheckFn)(int row, int checked);

// A list at the pixel rectangle of a GtkFixed parent; checkBoxes 1 adds the check box
// before the first column. Returns the outer widget, which the other calls take.
UiWindow PanelListCreate(UiWindow parent, int id, int x, int y, int width, int height, int checkBoxes,
                         const char* emptyText);
// The list with that id inside a panel, or NULL.
UiWindow PanelListFind(UiWindow panel, int id);
GtkTreeView* PanelListView(UiWindow list);

void PanelListAddColumn(UiWindow list, const char* title, float xalign, int width);
int PanelListColumns(UiWindow list);
void PanelListSetColumnWidth(UiWindow list, int column, int width);
int PanelListColumnWidth(UiWindow list, int column);
// Pixel width of a text in the list's font.
int PanelListTextWidth(UiWindow list, const char* text);
// Width inside the list's frame.
int PanelListClientWidth(UiWindow list);

int PanelListCount(UiWindow list);
void PanelListClear(UiWindow list);
// Adds or removes rows at the end until there are n.
void PanelListSetCount(UiWindow list, int n);
void PanelListSetText(UiWindow list, int row, int column, const char* text);
std::string PanelListGetText(UiWindow list, int row, int column);
// -1: no check box, 0 unchecked, 1 checked.
void PanelListSetCheck(UiWindow list, int row, int state);
int PanelListGetCheck(UiWindow list, int row);
void PanelListSetColors(UiWindow list, int row, const char* background, const char* text);
std::string PanelListGetColor(UiWindow list, int row, int text);

int PanelListSelected(UiWindow list);
// Selects (and scrolls to) a row without calling the select handler; -1 clears.
void PanelListSelect(UiWindow list, int row);
void PanelListSetHandlers(UiWindow list, PanelListSelectFn onSelect, PanelListCheckFn onCheck);
// What a click on a row's check box does (tests drive the list through this, as a click
// on the cell does).
void PanelListClickCheck(UiWindow list, int row);
// What a click on a row does; -1 a click beside the rows.
void PanelListClickRow(UiWindow list, int row);
// Whether the empty-list text shows.
int PanelListEmptyShown(UiWindow list);

struct PanelRect;
// Makes a panel of the area's size, hidden, in the main window at the area's place.
UiWindow PanelNewInMain(UiWindow mainWindow, const PanelRect* area);
