// The report list of the console's panels on GtkTreeView (see panellist.h).
#include "panellist.h"

#include "gui.h"
#include "panelplace.h"

#include <string.h>

namespace {

// Store columns: COL_CHECK holds the check state, COL_CHECK_SHOWN whether the box is drawn, and
// COL_BACK and COL_FORE the row's background and text colour strings. Text columns follow, so list
// column c lives in store column COL_TEXT0 + c.
enum { COL_CHECK, COL_CHECK_SHOWN, COL_BACK, COL_FORE };
const int COL_TEXT0 = 4;

// Per-list state, attached to the overlay widget under a data key and freed together with it.
// Every public call below finds it again from the overlay through Get.
struct PanelList {
    int id = 0;
    GtkWidget* overlay = nullptr;
    GtkWidget* scroll = nullptr;
    GtkTreeView* view = nullptr;
    GtkListStore* store = nullptr;
    GtkWidget* empty = nullptr;
    int columns = 0;
    // When nonzero, view column 0 is the toggle column, which moves every text column's view index
    // up by one.
    int checkBoxes = 0;
    // This is a counter rather than a flag, so quiet sections can nest; OnSelectionChanged stays
    // silent while it is above zero.
    int quiet = 0;  // set while the program itself changes the selection
    PanelListSelectFn onSelect = nullptr;
    PanelListCheckFn onCheck = nullptr;
};

// Gives NULL for a NULL widget or for one without the list data, so each public call turns into a
// no-op or a neutral result on a widget that is not a list.
PanelList* Get(UiWindow list)
{
    return list ? (PanelList*)g_object_get_data(G_OBJECT(list), "orva-panel-list") : nullptr;
}

// Shows the empty-list label exactly when the store has no rows. It runs after every insert and
// delete, and once at creation.
void UpdateEmpty(PanelList* l)
{
    int n = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(l->store), nullptr);
    gtk_widget_set_visible(l->empty, n == 0);
}

// Handles row-deleted, which gtk_list_store_clear emits for each row it removes, so the label
// comes back after a clear.
void OnRowsChanged(GtkTreeModel*, GtkTreePath*, gpointer user)
{
    UpdateEmpty((PanelList*)user);
}

void OnRowInserted(GtkTreeModel*, GtkTreePath*, GtkTreeIter*, gpointer user)
{
    UpdateEmpty((PanelList*)user);
}

// The store is flat, so the first index of the path is the row number.
int RowOfIter(PanelList* l, GtkTreeIter* it)
{
    GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(l->store), it);
    int row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    return row;
}

// Reports the selected row, or -1 when the selection has become empty. Nothing is reported while
// the program changes the selection itself or when no handler is set.
void OnSelectionChanged(GtkTreeSelection* sel, gpointer user)
{
    PanelList* l = (PanelList*)user;
    if (l->quiet || !l->onSelect)
        return;
    GtkTreeIter it;
    int row = gtk_tree_selection_get_selected(sel, nullptr, &it) ? RowOfIter(l, &it) : -1;
    l->onSelect(row);
}

// The path string of the toggle names the row. The click goes through PanelListClickCheck, so the
// check handler can refuse it, and the store changes only when the handler accepts.
void OnToggled(GtkCellRendererToggle*, gchar* pathText, gpointer user)
{
    PanelList* l = (PanelList*)user;
    GtkTreePath* path = gtk_tree_path_new_from_string(pathText);
    int row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    PanelListClickCheck(l->overlay, row);
}

// A click beside the rows clears the selection, as a click on a list's empty space does.
gboolean OnButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer user)
{
    // Only left clicks on the rows' drawing window count, so header clicks are ignored. FALSE is
    // returned in every case, so the view still handles the press as usual.
    PanelList* l = (PanelList*)user;
    if (event->button != 1 || event->window != gtk_tree_view_get_bin_window(l->view))
        return FALSE;
    if (!gtk_tree_view_get_path_at_pos(l->view, (int)event->x, (int)event->y, nullptr, nullptr, nullptr, nullptr))
        PanelListClickRow(l->overlay, -1);
    return FALSE;
}

// Destroy notify for the overlay's data: it drops the store reference made by gtk_list_store_newv
// and deletes the state.
void FreeList(gpointer data)
{
    PanelList* l = (PanelList*)data;
    g_object_unref(l->store);
    delete l;
}

// Sets it to the row'th row. Returns false for a missing list, a negative row or a row past the
// end, so this is the bounds check of every row accessor.
bool Iter(PanelList* l, int row, GtkTreeIter* it)
{
    return l && row >= 0 && gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(l->store), it, nullptr, row);
}

}  // namespace

// The store gets all PANEL_LIST_MAX_COLUMNS text columns up front, so AddColumn only appends view
// columns. The overlay is the widget handed out and placed; the scrolled tree view lies under it
// and the empty label floats over it.
UiWindow PanelListCreate(UiWindow parent, int id, int x, int y, int width, int height, int checkBoxes,
                         const char* emptyText)
{
    PanelList* l = new PanelList;
    l->id = id;
    l->checkBoxes = checkBoxes;
    GType types[COL_TEXT0 + PANEL_LIST_MAX_COLUMNS];
    types[COL_CHECK] = G_TYPE_BOOLEAN;
    types[COL_CHECK_SHOWN] = G_TYPE_BOOLEAN;
    types[COL_BACK] = G_TYPE_STRING;
    types[COL_FORE] = G_TYPE_STRING;
    for (int i = 0; i < PANEL_LIST_MAX_COLUMNS; ++i)
        types[COL_TEXT0 + i] = G_TYPE_STRING;
    l->store = gtk_list_store_newv(COL_TEXT0 + PANEL_LIST_MAX_COLUMNS, types);

    l->overlay = gtk_overlay_new();
    // Sizes below 1 are raised to 1; for example, a width of 0 becomes 1.
    gtk_widget_set_size_request(l->overlay, width > 0 ? width : 1, height > 0 ? height : 1);
    l->scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(l->scroll), GTK_SHADOW_IN);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(l->scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    l->view = GTK_TREE_VIEW(gtk_tree_view_new_with_model(GTK_TREE_MODEL(l->store)));
    gtk_tree_view_set_enable_search(l->view, FALSE);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(l->view), GTK_SELECTION_SINGLE);
    gtk_container_add(GTK_CONTAINER(l->scroll), GTK_WIDGET(l->view));
    gtk_container_add(GTK_CONTAINER(l->overlay), l->scroll);

    l->empty = gtk_label_new(emptyText ? emptyText : "");
    gtk_widget_set_halign(l->empty, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(l->empty, GTK_ALIGN_CENTER);
    // no_show_all keeps gtk_widget_show_all from showing the label, so only UpdateEmpty decides
    // whether it is visible.
    gtk_widget_set_no_show_all(l->empty, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(l->overlay), l->empty);
    // Pass-through lets clicks on the label reach the view underneath.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(l->overlay), l->empty, TRUE);

    // The toggle column is appended before any text column can be, so it stays view column 0. Its
    // cell is hidden in rows where COL_CHECK_SHOWN is false.
    if (checkBoxes) {
        GtkCellRenderer* toggle = gtk_cell_renderer_toggle_new();
        g_object_set(toggle, "activatable", TRUE, nullptr);
        GtkTreeViewColumn* c = gtk_tree_view_column_new_with_attributes(
            "", toggle, "active", COL_CHECK, "visible", COL_CHECK_SHOWN, "cell-background", COL_BACK, nullptr);
        gtk_tree_view_append_column(l->view, c);
        g_signal_connect(toggle, "toggled", G_CALLBACK(OnToggled), l);
    }
    // The id is stored beside the state so that FindIn can match a list by id.
    g_object_set_data_full(G_OBJECT(l->overlay), "orva-panel-list", l, FreeList);
    g_object_set_data(G_OBJECT(l->overlay), "orva-panel-list-id", GINT_TO_POINTER(id));
    g_signal_connect(gtk_tree_view_get_selection(l->view), "changed", G_CALLBACK(OnSelectionChanged), l);
    g_signal_connect(l->view, "button-press-event", G_CALLBACK(OnButtonPress), l);
    // These signals keep the empty label in step with the rows, whichever call changes them.
    g_signal_connect(l->store, "row-inserted", G_CALLBACK(OnRowInserted), l);
    g_signal_connect(l->store, "row-deleted", G_CALLBACK(OnRowsChanged), l);
    // A GtkFixed parent places the list at x,y. Another container just adds it and x,y go unused.
    // With no parent the list is left unparented.
    if (parent && GTK_IS_FIXED(parent))
        gtk_fixed_put(GTK_FIXED(parent), l->overlay, x, y);
    else if (parent && GTK_IS_CONTAINER(parent))
        gtk_container_add(GTK_CONTAINER(parent), l->overlay);
    gtk_widget_show_all(l->overlay);
    // The store is still empty here, so the label is shown.
    UpdateEmpty(l);
    return l->overlay;
}

// Searches depth first, with gtk_container_forall so internal children are visited too. Once
// want->second is set, the remaining calls return at once, so the first list found with the id
// wins.
static void FindIn(GtkWidget* w, gpointer data)
{
    auto* want = (std::pair<int, UiWindow>*)data;
    if (want->second)
        return;
    if (g_object_get_data(G_OBJECT(w), "orva-panel-list") &&
        GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "orva-panel-list-id")) == want->first) {
        want->second = w;
        return;
    }
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(GTK_CONTAINER(w), FindIn, data);
}

// Returns NULL for a NULL panel or when no list matches; the panel itself can also match.
UiWindow PanelListFind(UiWindow panel, int id)
{
    std::pair<int, UiWindow> want{id, nullptr};
    if (panel)
        FindIn(panel, &want);
    return want.second;
}

GtkTreeView* PanelListView(UiWindow list)
{
    PanelList* l = Get(list);
    return l ? l->view : nullptr;
}

// Adds the next text column, bound to store column COL_TEXT0 + columns. Calls after
// PANEL_LIST_MAX_COLUMNS columns are ignored. Fixed sizing means widths come only from the width
// given here or from SetColumnWidth, never from the content.
void PanelListAddColumn(UiWindow list, const char* title, float xalign, int width)
{
    PanelList* l = Get(list);
    if (!l || l->columns >= PANEL_LIST_MAX_COLUMNS)
        return;
    GtkCellRenderer* r = gtk_cell_renderer_text_new();
    g_object_set(r, "xalign", xalign, "font-desc", UiFont(), "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    GtkTreeViewColumn* c = gtk_tree_view_column_new_with_attributes(
        title, r, "text", COL_TEXT0 + l->columns, "cell-background", COL_BACK, "foreground", COL_FORE, nullptr);
    gtk_tree_view_column_set_alignment(c, xalign);
    gtk_tree_view_column_set_sizing(c, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_resizable(c, TRUE);
    gtk_tree_view_column_set_fixed_width(c, width > 1 ? width : 1);
    gtk_tree_view_append_column(l->view, c);
    l->columns++;
}

int PanelListColumns(UiWindow list)
{
    PanelList* l = Get(list);
    return l ? l->columns : 0;
}

// Maps a text column index to its view column, skipping the toggle column. Returns NULL outside
// 0..columns-1.
static GtkTreeViewColumn* Column(PanelList* l, int column)
{
    if (!l || column < 0 || column >= l->columns)
        return nullptr;
    return gtk_tree_view_get_column(l->view, column + (l->checkBoxes ? 1 : 0));
}

void PanelListSetColumnWidth(UiWindow list, int column, int width)
{
    GtkTreeViewColumn* c = Column(Get(list), column);
    // The width is clamped as in AddColumn and set only when it differs, so a refit that arrives
    // at the same widths changes nothing.
    if (c && gtk_tree_view_column_get_fixed_width(c) != (width > 1 ? width : 1))
        gtk_tree_view_column_set_fixed_width(c, width > 1 ? width : 1);
}

int PanelListColumnWidth(UiWindow list, int column)
{
    GtkTreeViewColumn* c = Column(Get(list), column);
    return c ? gtk_tree_view_column_get_fixed_width(c) : 0;
}

// Measures with UiFont, the font given to the text cells, so the result matches what the columns
// draw. Returns 0 for no list or NULL text.
int PanelListTextWidth(UiWindow list, const char* text)
{
    PanelList* l = Get(list);
    if (!l || !text)
        return 0;
    PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(l->view), text);
    pango_layout_set_font_description(layout, UiFont());
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    return w;
}

// Before the scrolled window has an allocation (width 0 or 1), the overlay's requested width is
// used instead. For example, a request of 400 with a 14-pixel scroll bar and a 20-pixel check
// column gives 400 - 2 - 14 - 20 = 364; a negative result becomes 0.
int PanelListClientWidth(UiWindow list)
{
    PanelList* l = Get(list);
    if (!l)
        return 0;
    int w = gtk_widget_get_allocated_width(l->scroll);
    if (w <= 1)
        gtk_widget_get_size_request(l->overlay, &w, nullptr);
    // The frame takes a pixel on either side; a vertical scroll bar its width.
    w -= 2;
    GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(l->scroll));
    if (bar && gtk_widget_get_visible(bar) && gtk_widget_get_mapped(bar))
        w -= gtk_widget_get_allocated_width(bar);
    if (l->checkBoxes) {
        GtkTreeViewColumn* c = gtk_tree_view_get_column(l->view, 0);
        w -= gtk_tree_view_column_get_width(c);
    }
    return w > 0 ? w : 0;
}

// Returns 0 for a widget that is not a list.
int PanelListCount(UiWindow list)
{
    PanelList* l = Get(list);
    return l ? gtk_tree_model_iter_n_children(GTK_TREE_MODEL(l->store), nullptr) : 0;
}

// The clear runs quiet, so removing the selected row reports no deselection to the handler.
void PanelListClear(UiWindow list)
{
    PanelList* l = Get(list);
    if (!l)
        return;
    l->quiet++;
    gtk_list_store_clear(l->store);
    l->quiet--;
}

// Grows by appending unchecked rows without a box, or shrinks by removing rows from the end, all
// quiet. The text and colour cells of new rows start unset and read back as "".
void PanelListSetCount(UiWindow list, int n)
{
    PanelList* l = Get(list);
    if (!l)
        return;
    l->quiet++;
    int have = PanelListCount(list);
    for (; have < n; ++have) {
        GtkTreeIter it;
        gtk_list_store_insert_with_values(l->store, &it, -1, COL_CHECK, FALSE, COL_CHECK_SHOWN, FALSE, -1);
    }
    GtkTreeIter it;
    while (have > n && Iter(l, have - 1, &it)) {
        gtk_list_store_remove(l->store, &it);
        --have;
    }
    l->quiet--;
}

// A row out of range or a column outside 0..PANEL_LIST_MAX_COLUMNS-1 is ignored. The check uses
// the store's maximum rather than the view columns, so a column not yet added can still take text.
// NULL text is stored as "".
void PanelListSetText(UiWindow list, int row, int column, const char* text)
{
    PanelList* l = Get(list);
    GtkTreeIter it;
    if (!Iter(l, row, &it) || column < 0 || column >= PANEL_LIST_MAX_COLUMNS)
        return;
    // Unchanged cells are left alone, so a refresh does not redraw what it did not change.
    gchar* old = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(l->store), &it, COL_TEXT0 + column, &old, -1);
    // An unset cell counts as equal to "", so writing "" into a fresh row leaves it alone.
    bool same = (old ? old : std::string()) == std::string(text ? text : "");
    g_free(old);
    if (!same)
        gtk_list_store_set(l->store, &it, COL_TEXT0 + column, text ? text : "", -1);
}

// Returns "" for a row or column out of range and for a cell never set.
std::string PanelListGetText(UiWindow list, int row, int column)
{
    PanelList* l = Get(list);
    GtkTreeIter it;
    if (!Iter(l, row, &it) || column < 0 || column >= PANEL_LIST_MAX_COLUMNS)
        return "";
    gchar* s = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(l->store), &it, COL_TEXT0 + column, &s, -1);
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// One state sets two columns: 1 means checked and shown, 0 means unchecked and shown, and -1 (or
// any negative value) means hidden and stored unchecked.
void PanelListSetCheck(UiWindow list, int row, int state)
{
    PanelList* l = Get(list);
    GtkTreeIter it;
    if (!Iter(l, row, &it))
        return;
    gtk_list_store_set(l->store, &it, COL_CHECK, state > 0, COL_CHECK_SHOWN, state >= 0, -1);
}

int PanelListGetCheck(UiWindow list, int row)
{
    PanelList* l = Get(list);
    GtkTreeIter it;
    if (!Iter(l, row, &it))
        return -1;
    gboolean on = FALSE, shown = FALSE;
    gtk_tree_model_get(GTK_TREE_MODEL(l->store), &it, COL_CHECK, &on, COL_CHECK_SHOWN, &shown, -1);
    // A hidden box reads as -1 whatever COL_CHECK holds.
    return shown ? (on ? 1 : 0) : -1;
}

// The background is bound to the toggle cell as well, so it colours the whole row.
void PanelListSetColors(UiWindow list, int row, const char* background, const char* text)
{
    PanelList* l = Get(list);
    GtkTreeIter it;
    if (!Iter(l, row, &it))
        return;
    gtk_list_store_set(l->store, &it, COL_BACK, background, COL_FORE, text, -1);
}

// A nonzero text reads the text colour and 0 reads the background. Returns "" when the cell is
// unset or the row is out of range.
std::string PanelListGetColor(UiWindow list, int row, int text)
{
    PanelList* l = Get(list);
    GtkTreeIter it;
    if (!Iter(l, row, &it))
        return "";
    gchar* s = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(l->store), &it, text ? COL_FORE : COL_BACK, &s, -1);
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// Returns -1 when no row is selected or the widget is not a list.
int PanelListSelected(UiWindow list)
{
    PanelList* l = Get(list);
    GtkTreeIter it;
    if (!l || !gtk_tree_selection_get_selected(gtk_tree_view_get_selection(l->view), nullptr, &it))
        return -1;
    return RowOfIter(l, &it);
}

// A row out of range, such as -1, clears the selection.
void PanelListSelect(UiWindow list, int row)
{
    PanelList* l = Get(list);
    if (!l)
        return;
    l->quiet++;
    GtkTreeSelection* sel = gtk_tree_view_get_selection(l->view);
    GtkTreeIter it;
    if (Iter(l, row, &it)) {
        gtk_tree_selection_select_iter(sel, &it);
        GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(l->store), &it);
        gtk_tree_view_set_cursor(l->view, path, nullptr, FALSE);
        // The cursor move may select on its own; keep exactly the row asked for.
        gtk_tree_selection_select_iter(sel, &it);
        // Scrolling is skipped until the view is realized; the selection and cursor are set either
        // way.
        if (gtk_widget_get_realized(GTK_WIDGET(l->view)))
            gtk_tree_view_scroll_to_cell(l->view, path, nullptr, FALSE, 0, 0);
        gtk_tree_path_free(path);
    } else {
        gtk_tree_selection_unselect_all(sel);
    }
    l->quiet--;
}

// Either handler can be NULL. Without onCheck every click on a box is accepted.
void PanelListSetHandlers(UiWindow list, PanelListSelectFn onSelect, PanelListCheckFn onCheck)
{
    PanelList* l = Get(list);
    if (!l)
        return;
    l->onSelect = onSelect;
    l->onCheck = onCheck;
}

// Flips the box, 1 to 0 or 0 to 1. It does nothing for a hidden box (-1) or a bad row. The handler
// is asked first, and a 0 from it leaves the row untouched.
void PanelListClickCheck(UiWindow list, int row)
{
    PanelList* l = Get(list);
    int state = PanelListGetCheck(list, row);
    if (!l || state < 0)
        return;
    int want = state ? 0 : 1;
    if (l->onCheck && !l->onCheck(row, want))
        return;
    // The handler may have rewritten the row; set what it accepted.
    PanelListSetCheck(list, row, want);
}

// Unlike PanelListSelect this is not quiet, so selecting a row reaches the handler through
// "changed". For -1, an existing selection is cleared, which reports -1 through "changed". With
// nothing selected no signal would fire, so the handler is called directly; either way it sees -1
// once.
void PanelListClickRow(UiWindow list, int row)
{
    PanelList* l = Get(list);
    if (!l)
        return;
    GtkTreeSelection* sel = gtk_tree_view_get_selection(l->view);
    GtkTreeIter it;
    if (Iter(l, row, &it))
        gtk_tree_selection_select_iter(sel, &it);  // "changed" reaches the handler
    else if (gtk_tree_selection_count_selected_rows(sel))
        gtk_tree_selection_unselect_all(sel);
    else if (l->onSelect)
        l->onSelect(-1);
}

// Reads the label's visible flag, which UpdateEmpty sets from the row count.
int PanelListEmptyShown(UiWindow list)
{
    PanelList* l = Get(list);
    return l ? gtk_widget_get_visible(l->empty) : 0;
}

// Gives NULL when PanelPlace cannot make the panel.
UiWindow PanelNewInMain(UiWindow mainWindow, const PanelRect* area)
{
    UiWindow panel = PanelPlace(mainWindow, area);
    if (panel)
        gtk_widget_hide(panel);
    return panel;
}
