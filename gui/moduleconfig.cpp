// The plug-in configuration dialog: one row per setting of the adapter's GetConfigInfo table,
// a label and an edit, written into the profile when the user presses "OK".
#include "moduleconfig.h"

#include "fittext.h"
#include "gui.h"
#include "profile.h"
#include "strutil.h"

#include <dlfcn.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Called with the dialog's window once it is shown, just before the dialog starts waiting for an
// answer; when null, nothing is called.
void (*ModuleConfigDialogHook)(UiWindow dialog);

// The main window owns the dialog; referenced weakly so programs and tests without the
// main window link this file too.
#pragma weak MainWindow

namespace {

// The row edits get IDC_ROW plus the row index and the browse buttons get IDC_BROWSE plus the row
// index, so ModuleConfigCommand finds the row by subtracting the base.
enum { IDC_OK = 1, IDC_CANCEL = 2, IDC_ROW = 1000, IDC_BROWSE = 2000 };

// Lives on the stack of ModuleConfigDialog; the command and close handlers reach it through their
// user pointer, and it outlives them because the window is destroyed before that function returns.
struct ConfigDialogState {
    int result;  // 0 open, 1 OK, -1 cancelled
    int count;
    std::vector<UiWindow> edits;  // one per row, NULL for an unknown type
    const ConfigInfoItem* table;
    UiWindow window;
};

// Measures text in the UI font through a throwaway Pango layout made for the widget, and returns
// only the width in pixels.
int PixelWidth(UiWindow w, const char* text)
{
    PangoLayout* layout = gtk_widget_create_pango_layout(w, text);
    pango_layout_set_font_description(layout, UiFont());
    int width, height;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    return width;
}

// Relies on the type constants running contiguously from NUMBER to FOLDER; a type outside that
// range gets only the unknown label and no edit.
bool KnownType(int32_t type)
{
    return type >= CONFIG_TYPE_NUMBER && type <= CONFIG_TYPE_FOLDER;
}

}  // namespace

// Writes every known row back to the profile. Number rows go through atoi, so text that is not a
// number is stored as 0. For folder rows, the placeholder shown for an empty value is stored as an
// empty string again.
static void ModuleConfigSave(ConfigDialogState* state)
{
    for (int i = 0; i < state->count; i++) {
        const ConfigInfoItem& item = state->table[i];
        UiWindow edit = state->edits[i];
        if (!edit || !KnownType(item.type))
            continue;
        char text[260] = "";
        WindowGetText(edit, text, sizeof text);
        switch (item.type) {
        case CONFIG_TYPE_NUMBER:
            ProfileWriteInt(item.section, item.key, atoi(text));
            break;
        case CONFIG_TYPE_FOLDER:
            ProfileWriteString(item.section, item.key, strcmp(text, CONFIG_FOLDER_PLACEHOLDER) == 0 ? "" : text);
            break;
        default:
            ProfileWriteString(item.section, item.key, text);
            break;
        }
    }
}

// Once result is set, every later command is ignored, so a second OK cannot save twice.
static void ModuleConfigCommand(int id, UiWindow, void* user)
{
    ConfigDialogState* state = (ConfigDialogState*)user;
    if (state->result)
        return;
    if (id == IDC_OK) {
        ModuleConfigSave(state);
        state->result = 1;
    } else if (id == IDC_CANCEL) {
        state->result = -1;
    } else if (id >= IDC_BROWSE && id < IDC_BROWSE + state->count) {
        int row = id - IDC_BROWSE;
        UiWindow edit = state->edits[row];
        if (!edit)
            return;
        char path[1024] = "";
        WindowGetText(edit, path, sizeof path);
        // The placeholder is cleared so the folder dialog opens without a start path; an empty
        // choice puts the placeholder back.
        if (strcmp(path, CONFIG_FOLDER_PLACEHOLDER) == 0)
            path[0] = 0;
        if (FolderDialog(state->window, state->table[row].label, path, sizeof path))
            WindowSetText(edit, path[0] ? path : CONFIG_FOLDER_PLACEHOLDER);
    }
}

// Closing the window counts as cancel. Returning TRUE stops GTK from destroying the window itself,
// because ModuleConfigDialog destroys it after its wait loop.
static gboolean ModuleConfigDeleted(GtkWidget*, GdkEvent*, gpointer user)
{
    ConfigDialogState* state = (ConfigDialogState*)user;
    if (!state->result)
        state->result = -1;
    return TRUE;  // destroyed by the dialog function
}

// A white band over the top 48 pixels with the dialog's icon, then the controls.
static gboolean ModuleConfigDialogPaint(GtkWidget* w, cairo_t* cr, gpointer)
{
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    GdkRGBA back;
    DialogBackColor(&back);
    gdk_cairo_set_source_rgba(cr, &back);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, a.width, 48);
    cairo_fill(cr);
    // Loaded on the first paint and kept for the rest of the program.
    static GdkPixbuf* icon = UiLoadIcon(406, 32);
    if (icon) {
        gdk_cairo_set_source_pixbuf(cr, icon, 8, 8);
        cairo_paint(cr);
    }
    // FALSE lets the child controls draw over this background.
    return FALSE;
}

// Returns 1 only when the user pressed OK; it returns 0 on cancel, on close, for an empty table,
// or when a window cannot be made. It is modal through its own event loop while the owner's
// toplevel is made insensitive.
int ModuleConfigDialog(UiWindow owner, const char* title, const ConfigInfoItem* table, int count)
{
    if (!table || count <= 0)
        return 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window)
        return 0;
    gtk_window_set_title(GTK_WINDOW(window), title ? title : "Konfiguration");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* ownerTop = owner ? gtk_widget_get_toplevel(owner) : nullptr;
    if (ownerTop && GTK_IS_WINDOW(ownerTop))
        gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(ownerTop));

    // Column widths in layout units from the widest label and the font's average character.
    int widest = 0;
    for (int i = 0; i < count; i++) {
        const char* label = KnownType(table[i].type) ? table[i].label : "#unknown type#";
        int w = PixelWidth(window, label ? label : "");
        if (w > widest)
            widest = w;
    }
    // The label column, in units of 12 pixels. Example: a widest label of 145 pixels gives (145 +
    // 35) / 12 − 1 = 14.
    int d = (widest + 35) / 12 - 1;
    // The sample has 63 characters and 756 is 63 × 12, so avg is the average character width in
    // 12-pixel units.
    double avg = PixelWidth(window, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ") / 756.0;

    ConfigDialogState state{};
    state.count = count;
    state.table = table;
    state.window = window;
    state.edits.assign((size_t)count, nullptr);

    // First pass: the rows' control widths, so the panel can be made at its final size.
    std::vector<double> widths((size_t)count, 0);
    std::vector<std::string> values((size_t)count);
    std::vector<unsigned> limits((size_t)count, 0);
    double widestControl = 0;
    for (int i = 0; i < count; i++) {
        const ConfigInfoItem& item = table[i];
        double rowWidth = 0;
        if (item.type == CONFIG_TYPE_NUMBER) {
            char text[16];
            snprintf(text, sizeof text, "%d", ProfileGetInt(item.section, item.key));
            values[i] = text;
            // Number rows are 4 units wide and limited to 9 characters.
            widths[i] = 4;
            limits[i] = 9;
            rowWidth = 4;
        } else if (KnownType(item.type)) {
            char text[1024] = "";
            ProfileGetString(item.section, item.key, text, sizeof text);
            values[i] = text;
            // Never shorter than the stored value, so opening the dialog cuts nothing.
            unsigned n = item.maxLength > strlen(text) ? item.maxLength : (unsigned)strlen(text);
            // Example: with n = 20 and avg = 0.6, trunc(12 + 1.9) = 13 units; any row is capped at
            // 16 units.
            widths[i] = std::fmin(16.0, std::trunc(n * avg + 1.9));
            limits[i] = n;
            // The extra 4.5 units on folder rows cover the 0.5 gap and the 4-unit browse button.
            rowWidth = widths[i] + (item.type == CONFIG_TYPE_FOLDER ? 4.5 : 0);
            if (item.type == CONFIG_TYPE_FOLDER && values[i].empty())
                values[i] = CONFIG_FOLDER_PLACEHOLDER;
        }
        if (rowWidth > widestControl)
            widestControl = rowWidth;
    }
    // The height is 24 pixels (2 units) per row plus 108 pixels for the top band and the button
    // row.
    int pixelWidth = (int)((d + widestControl) * 12);
    int pixelHeight = count * 24 + 108;
    UiWindow panel = UiPanelNew(window, pixelWidth, pixelHeight);
    if (!panel) {
        gtk_widget_destroy(window);
        return 0;
    }
    g_signal_connect(panel, "draw", G_CALLBACK(ModuleConfigDialogPaint), nullptr);

    for (int i = 0; i < count; i++) {
        const ConfigInfoItem& item = table[i];
        // Rows start 5 units down, below the 48-pixel white band, and each row is 2 units tall.
        double y = 5 + 2 * i;
        if (!KnownType(item.type)) {
            CreateLabel(panel, 0, "#unknown type#", 1, y, 8, 1.8);
            continue;
        }
        CreateLabel(panel, 0, item.label ? item.label : "", 1, y, d - 1, 1.8);
        UiWindow edit;
        if (item.type == CONFIG_TYPE_NUMBER) {
            edit = CreateEditNumber(panel, IDC_ROW + i, (">" + values[i]).c_str(), d, y, widths[i], 1.8);
        } else if (item.type == CONFIG_TYPE_FOLDER) {
            edit = CreateEdit(panel, IDC_ROW + i, ("!" + values[i]).c_str(), d, y, widths[i], 1.8);
            CreateButton(panel, IDC_BROWSE + i, "Suchen", d + widths[i] + 0.5, y, 4, 1.8);
        } else if (item.type == CONFIG_TYPE_DIGITS) {
            edit = CreateEditNumber(panel, IDC_ROW + i, ("<" + values[i]).c_str(), d, y, widths[i], 1.8);
        } else {
            edit = CreateEdit(panel, IDC_ROW + i, ("<" + values[i]).c_str(), d, y, widths[i], 1.8);
        }
        // For text rows the limit is never below the stored length, set in the first pass.
        if (edit && GTK_IS_ENTRY(edit))
            gtk_entry_set_max_length(GTK_ENTRY(edit), (gint)limits[i]);
        EditSelectOnFocus(edit);
        state.edits[i] = edit;
    }
    // The buttons end where the widest control ends: OK spans from end − 12.5 to end − 6.5, and
    // Cancel spans from end − 6 to the end itself.
    CreateButton(panel, IDC_OK, "OK", d + widestControl - 12.5, 2 * count + 7, 6, 2);
    CreateButton(panel, IDC_CANCEL, "Abbrechen", d + widestControl - 6, 2 * count + 7, 6, 2);
    int used = FitControlsToText(panel);
    // FitControlsToText can widen controls past the computed width; the panel then grows so a
    // 12-pixel margin remains.
    if (used + 12 > pixelWidth)
        gtk_widget_set_size_request(panel, used + 12, pixelHeight);
    UiSetCommandHandler(panel, ModuleConfigCommand, &state);
    g_signal_connect(window, "delete-event", G_CALLBACK(ModuleConfigDeleted), &state);

    gtk_widget_show_all(window);
    if (ownerTop)
        gtk_widget_set_sensitive(ownerTop, FALSE);
    if (ModuleConfigDialogHook)
        ModuleConfigDialogHook(window);
    // Runs events until OK, cancel or close sets result.
    while (!state.result)
        gtk_main_iteration_do(TRUE);
    gtk_widget_destroy(window);
    // The owner is enabled again and brought to the front, since it was disabled while the dialog
    // was open.
    if (ownerTop) {
        gtk_widget_set_sensitive(ownerTop, TRUE);
        if (GTK_IS_WINDOW(ownerTop))
            gtk_window_present(GTK_WINDOW(ownerTop));
    }
    return state.result == 1 ? 1 : 0;
}

// Returns 1 whenever the library exports GetConfigInfo with a non-empty table, even without a
// title or when the user cancels. The dialog is shown only when a title is given.
int ModuleConfigure(const char* libraryPath, const char* title)
{
    if (!libraryPath || !*libraryPath)
        return 0;
    // The library stays loaded: the table belongs to it.
    void* lib = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return 0;
    GetConfigInfoFn getInfo = (GetConfigInfoFn)dlsym(lib, "GetConfigInfo");
    if (!getInfo)
        return 0;
    ConfigInfoItem* table = nullptr;
    int32_t count = 0;
    if (!getInfo(&table, &count) || !table || count <= 0)
        return 0;
    if (title)
        ModuleConfigDialog(&MainWindow ? MainWindow : nullptr, title, table, count);
    return 1;
}
