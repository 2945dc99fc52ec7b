// Window helpers on GTK 3: controls on a GtkFixed at grid positions, message boxes,
// choosers, the saved window rectangle, display levels and the wait window.
#include "ui.h"

#include "log.h"
#include "platform.h"
#include "registry.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

// Keys of the data each control carries on its GObject; a widget made without these helpers has id
// 0, no inner widget and no handler.
static const char* const kIdKey = "orva-id";
static const char* const kIdSetKey = "orva-id-set";  // id 0 is an id too
static const char* const kInnerKey = "orva-inner";  // the text widget inside a composite control
// kHandlerKey and kHandlerUserKey are set together on a parent by UiSetCommandHandler and read
// together by Notify.
static const char* const kHandlerKey = "orva-cmd";
static const char* const kHandlerUserKey = "orva-cmd-user";
// Kept on a parent: its most recent toggle button, or the one WindowSetGroup marked, which the
// next toggle button of that parent joins.
static const char* const kRadioKey = "orva-radio-last";

// Changes made through the helpers below do not reach the command handler.
static int g_quiet;

// ---------------------------------------------------------------------------------------
// Grid, text and ids

double GridUnitsX(int pixels)
{
    // One grid unit is 12 pixels in both directions, so 18 pixels are 1.5 units; the result is not
    // rounded.
    return pixels / 12.0;
}

double GridUnitsY(int pixels)
{
    return pixels / 12.0;
}

int UiIsIconId(const char* text)
{
    // A pointer whose value is below 0x10000 is taken as an icon number, not as text; null is
    // neither. Text-taking helpers check this before reading the string.
    return text && (uintptr_t)text < 0x10000;
}

// GTK takes UTF-8 only; text that is not UTF-8 is taken as Latin-1.
static std::string Utf8(const char* text)
{
    // An icon id is never read as a string, and null gives empty text.
    if (!text || UiIsIconId(text))
        return std::string();
    if (g_utf8_validate(text, -1, nullptr))
        return text;
    // Only reached for invalid UTF-8: each byte is taken as a Latin-1 character, so 0xC4 becomes
    // "Ä". A failed conversion gives empty text.
    gchar* converted = g_convert(text, -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
    std::string result = converted ? converted : "";
    g_free(converted);
    return result;
}

static int Px(double units)
{
    // Grid position to pixels, units * 12 + 1 truncated: 1 unit is 13, and 15.95 units are 192.4,
    // so 192.
    return (int)(units * 12 + 1);
}

static int Size(double units)
{
    // Grid size to pixels, units * 12 - 2: 6 units are 70 and 2 units 22. Up to a quarter unit,
    // including 0 and negative sizes, the result is raised to 1 so the size request stays
    // positive.
    int v = (int)(units * 12 - 2);
    return v > 1 ? v : 1;
}

// ---------------------------------------------------------------------------------------
// Fonts and style

static PangoFontDescription* MakeFont(const char* families, PangoWeight weight)
{
    // The size is absolute, 11 pixels, the same as the style sheet's font-size, so text measured
    // with these fonts matches the drawn controls.
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, families);
    pango_font_description_set_absolute_size(font, 11 * PANGO_SCALE);
    pango_font_description_set_weight(font, weight);
    return font;
}

const PangoFontDescription* UiFont(void)
{
    // Made on first use and kept for the whole process; callers share the description and must not
    // free it.
    static PangoFontDescription* font = MakeFont("Tahoma,Liberation Sans,DejaVu Sans,Sans", PANGO_WEIGHT_MEDIUM);
    return font;
}

const PangoFontDescription* UiFontBold(void)
{
    static PangoFontDescription* font = MakeFont("Tahoma,Liberation Sans,DejaVu Sans,Sans", PANGO_WEIGHT_BOLD);
    return font;
}

const PangoFontDescription* UiFontFixed(void)
{
    static PangoFontDescription* font = MakeFont("Consolas,DejaVu Sans Mono,Monospace", PANGO_WEIGHT_MEDIUM);
    return font;
}

void DialogBackColor(GdkRGBA* out)
{
    // The same grey the style sheet gives windows and dialogs; a null target is ignored.
    if (out)
        gdk_rgba_parse(out, "#f0f0f0");
}

// Paints the whole area grey, then a white band 48 pixels high across the top, the icon at 8, 8 if
// given, and the text in black from x, y, wrapped at width pixels by word and then by character.
void UiPaintHeader(GtkWidget* area, cairo_t* cr, GdkPixbuf* icon, const char* text, int x, int y, int width)
{
    GdkRGBA back;
    DialogBackColor(&back);
    gdk_cairo_set_source_rgba(cr, &back);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(area), 48);
    cairo_fill(cr);
    if (icon) {
        gdk_cairo_set_source_pixbuf(cr, icon, 8, 8);
        cairo_paint(cr);
    }
    if (text && *text) {
        PangoLayout* layout = gtk_widget_create_pango_layout(area, text);
        pango_layout_set_font_description(layout, UiFont());
        pango_layout_set_width(layout, width * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
}

// Compact controls, so that they keep to the 12-pixel grid.
static const char kStyle[] =
    "* { font-family: Tahoma, \"Liberation Sans\", \"DejaVu Sans\", Sans; font-size: 11px; }\n"
    "window, dialog, .background { background-color: #f0f0f0; }\n"
    "button { padding: 1px 4px; min-height: 0; min-width: 0; }\n"
    "button.orva-icon { padding: 1px; }\n"
    "entry, spinbutton entry { padding: 0 3px; min-height: 0; min-width: 0; }\n"
    "spinbutton, spinbutton entry, spinbutton button { min-height: 0; padding-top: 0; padding-bottom: 0; }\n"
    "spinbutton button { padding-left: 2px; padding-right: 2px; min-width: 0; }\n"
    "combobox button, combobox entry { padding: 0 3px; min-height: 0; min-width: 0; }\n"
    "checkbutton, radiobutton { padding: 0; min-height: 0; }\n"
    "checkbutton.orva-bare check { margin-left: 0; margin-right: 0; }\n"
    "progressbar trough, progressbar progress { min-height: 8px; }\n"
    "textview, textview text { font-family: Tahoma, \"Liberation Sans\", \"DejaVu Sans\", Sans; }\n"
    "label.orva-fixed, textview.orva-fixed text { font-family: Consolas, \"DejaVu Sans Mono\", Monospace; }\n"
    "label.orva-bold { font-weight: bold; }\n"
    "frame > border { border-radius: 2px; }\n";

int UiInit(int* argc, char*** argv)
{
    // -1 means not tried yet; every later call returns the first result, 1 or 0, without
    // initialising again.
    static int ready = -1;
    if (ready >= 0)
        return ready;
    ready = gtk_init_check(argc, argv) ? 1 : 0;
    if (!ready)
        return 0;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
    // Application priority puts these rules above the theme for every widget on the default
    // screen; the screen keeps its own reference, so the local one is dropped.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return 1;
}

// ---------------------------------------------------------------------------------------
// Resource folder and icons

static std::string g_module;
// g_moduleSet tells a folder set to an empty string apart from none at all.
static int g_moduleSet;

void UiSetModule(const char* iconFolder)
{
    // Null switches back to the "icons/" folder next to the program.
    g_moduleSet = iconFolder != nullptr;
    g_module = iconFolder ? iconFolder : "";
}

const char* UiModule(void)
{
    // Null when no folder was set; the pointer stays valid until the next UiSetModule.
    return g_moduleSet ? g_module.c_str() : nullptr;
}

static std::string IconFolder()
{
    if (g_moduleSet)
        return g_module;
    return PlatformProgramFolder() + "icons/";
}

GdkPixbuf* UiLoadIcon(int id, int size)
{
    // Icons are files named by their number with ".png", such as 300.png.
    std::string path = PathJoin(IconFolder(), std::to_string(id) + ".png");
    // A positive size scales the image to fit size x size, keeping its aspect ratio; 0 loads it as
    // stored. Null when the file is missing or unreadable; the caller owns the returned reference.
    GdkPixbuf* pixbuf = size > 0 ? gdk_pixbuf_new_from_file_at_size(path.c_str(), size, size, nullptr)
                                 : gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    return pixbuf;
}

static GtkWidget* IconImage(const char* text)
{
    // The icon number is the pointer value itself. A missing file gives the themed "image-missing"
    // icon, so a control always gets an image.
    GdkPixbuf* pixbuf = UiLoadIcon((int)(uintptr_t)text, 0);
    if (!pixbuf)
        return gtk_image_new_from_icon_name("image-missing", GTK_ICON_SIZE_BUTTON);
    GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
    // The image holds its own reference to the pixbuf.
    g_object_unref(pixbuf);
    return image;
}

// ---------------------------------------------------------------------------------------
// Panels, ids and commands

UiWindow UiPanelNew(UiWindow parent, int width, int height)
{
    // A GtkFixed sized by request: put at 0, 0 in a fixed parent, added to any other container,
    // and left unparented without a container parent.
    GtkWidget* panel = gtk_fixed_new();
    gtk_widget_set_size_request(panel, width, height);
    if (parent && GTK_IS_FIXED(parent))
        gtk_fixed_put(GTK_FIXED(parent), panel, 0, 0);
    else if (parent && GTK_IS_CONTAINER(parent))
        gtk_container_add(GTK_CONTAINER(parent), panel);
    // Shown at once; controls placed on it are shown by Place, so nothing stays hidden when its
    // window is shown.
    gtk_widget_show(panel);
    return panel;
}

int UiControlId(UiWindow control)
{
    // 0 both for id 0 and for a widget without an id; UiFindControl uses the separate marker to
    // tell them apart.
    return control ? (int)(intptr_t)g_object_get_data(G_OBJECT(control), kIdKey) : 0;
}

// Search state passed through gtk_container_forall, which cannot be stopped: once found is set,
// every further call returns at once.
struct FindState {
    int id;
    GtkWidget* found;
};

static void FindIn(GtkWidget* widget, gpointer data)
{
    FindState* state = (FindState*)data;
    if (state->found)
        return;
    // The marker lets only widgets given an id match, so searching for 0 does not return the first
    // widget without one.
    if (g_object_get_data(G_OBJECT(widget), kIdSetKey) && UiControlId(widget) == state->id) {
        state->found = widget;
        return;
    }
    // forall also visits internal children, so the search reaches every widget below the parent.
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), FindIn, data);
}

// Depth-first in child order; the first match wins and the parent itself is not tested. A null
// parent or one that is no container gives null.
UiWindow UiFindControl(UiWindow parent, int id)
{
    if (!parent || !GTK_IS_CONTAINER(parent))
        return nullptr;
    FindState state = {id, nullptr};
    gtk_container_forall(GTK_CONTAINER(parent), FindIn, &state);
    return state.found;
}

// Clearing the handler with null makes Notify pass over this parent and keep walking up.
void UiSetCommandHandler(UiWindow parent, UiCommandHandler handler, void* user)
{
    if (!parent)
        return;
    g_object_set_data(G_OBJECT(parent), kHandlerKey, (gpointer)handler);
    g_object_set_data(G_OBJECT(parent), kHandlerUserKey, user);
}

// The handler of the nearest ancestor that has one.
static void Notify(GtkWidget* control)
{
    // The helpers raise g_quiet around their own changes, so only user actions and direct GTK
    // calls reach a handler.
    if (g_quiet)
        return;
    // The walk starts at the parent and only the nearest ancestor with a handler is called: a
    // nested panel without one reports to the panel above it, and outer handlers never see the
    // event.
    for (GtkWidget* w = gtk_widget_get_parent(control); w; w = gtk_widget_get_parent(w)) {
        UiCommandHandler handler = (UiCommandHandler)g_object_get_data(G_OBJECT(w), kHandlerKey);
        if (handler) {
            handler(UiControlId(control), control, g_object_get_data(G_OBJECT(w), kHandlerUserKey));
            return;
        }
    }
}

static void OnClicked(GtkWidget* button, gpointer)
{
    // A radio group also reports the button that went off: only the pressed one counts.
    if (GTK_IS_RADIO_BUTTON(button) && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)))
        return;
    Notify(button);
}

static void OnChanged(GtkWidget*, gpointer control)
{
    Notify((GtkWidget*)control);
}

void UiSetControlId(UiWindow control, int id)
{
    if (!control)
        return;
    // The id is kept in the pointer value itself; the marker is set with it so that id 0 can be
    // found.
    g_object_set_data(G_OBJECT(control), kIdKey, (gpointer)(intptr_t)id);
    g_object_set_data(G_OBJECT(control), kIdSetKey, (gpointer)1);
}

static GtkWidget* Place(UiWindow parent, GtkWidget* widget, int id, int x, int y, int width, int height)
{
    UiSetControlId(widget, id);
    // The size request is the control's size: a GtkFixed gives its children their requested size,
    // which is what the grid tests read back.
    gtk_widget_set_size_request(widget, width, height);
    // Only a GtkFixed honours x and y; any other container gets the widget without a position.
    if (parent && GTK_IS_FIXED(parent))
        gtk_fixed_put(GTK_FIXED(parent), widget, x, y);
    else if (parent && GTK_IS_CONTAINER(parent))
        gtk_container_add(GTK_CONTAINER(parent), widget);
    // show_all also shows children such as a button's label, which GTK creates hidden.
    gtk_widget_show_all(widget);
    return widget;
}

static GtkWidget* PlaceGrid(UiWindow parent, GtkWidget* widget, int id, double x, double y, double w, double h)
{
    // Position goes through Px and size through Size, so controls on neighbouring units keep a gap
    // between them.
    return Place(parent, widget, id, Px(x), Px(y), Size(w), Size(h));
}

// The text widget of a control: the control itself or the one it wraps.
static GtkWidget* Inner(GtkWidget* control)
{
    // Composite controls (combo with entry, group line, multiline edit) store the widget holding
    // their text; for any other control this is the control itself.
    GtkWidget* inner = control ? (GtkWidget*)g_object_get_data(G_OBJECT(control), kInnerKey) : nullptr;
    return inner ? inner : control;
}

static void SetButtonContent(GtkWidget* button, const char* text)
{
    // An icon id gives an image that is shown even where the theme hides button images; the extra
    // style class narrows the padding.
    if (UiIsIconId(text)) {
        gtk_button_set_image(GTK_BUTTON(button), IconImage(text));
        gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
        gtk_style_context_add_class(gtk_widget_get_style_context(button), "orva-icon");
        return;
    }
    // The label ellipsizes, so long text is cut instead of widening the button past its size.
    GtkWidget* label = gtk_label_new(Utf8(text).c_str());
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_container_add(GTK_CONTAINER(button), label);
}

// ---------------------------------------------------------------------------------------
// Factories

UiWindow CreateButton(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    GtkWidget* button = gtk_button_new();
    SetButtonContent(button, text);
    g_signal_connect(button, "clicked", G_CALLBACK(OnClicked), nullptr);
    return PlaceGrid(parent, button, id, x, y, w, h);
}

// Text cells ellipsize, so long items do not widen the combo box past its size request.
static void EllipsizeCells(GtkWidget* combo)
{
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(combo));
    for (GList* c = cells; c; c = c->next)
        if (GTK_IS_CELL_RENDERER_TEXT(c->data))
            g_object_set(c->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    g_list_free(cells);
}

// A combo box shows one line; its height argument is the dropped list's on other systems.
static int ComboHeight(double h)
{
    // h * 12 capped at 22 pixels, without the 2-pixel margin of Size: 10 units give 22 and 1.5
    // units give 18.
    int full = (int)(h * 12);
    return full < 22 ? full : 22;
}

// The text argument is not used; items are added with ComboAddString.
UiWindow CreateComboList(UiWindow parent, int id, const char*, double x, double y, double w, double h)
{
    GtkWidget* combo = gtk_combo_box_text_new();
    EllipsizeCells(combo);
    g_signal_connect(combo, "changed", G_CALLBACK(OnChanged), combo);
    return Place(parent, combo, id, Px(x), Px(y), Size(w), ComboHeight(h));
}

UiWindow CreateComboEdit(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    GtkWidget* combo = gtk_combo_box_text_new_with_entry();
    EllipsizeCells(combo);
    GtkWidget* entry = gtk_bin_get_child(GTK_BIN(combo));
    // A natural width of one character lets the size request, not the entry's default width,
    // decide the width.
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
    gtk_entry_set_text(GTK_ENTRY(entry), Utf8(text).c_str());
    // WindowGetText and WindowSetText then work on the entry's text.
    g_object_set_data(G_OBJECT(combo), kInnerKey, entry);
    g_signal_connect(combo, "changed", G_CALLBACK(OnChanged), combo);
    return Place(parent, combo, id, Px(x), Px(y), Size(w), ComboHeight(h));
}

UiWindow CreateLabel(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    // An icon id makes an image widget, so callers get a GtkImage rather than a GtkLabel.
    if (UiIsIconId(text)) {
        GtkWidget* image = IconImage(text);
        return PlaceGrid(parent, image, id, x, y, w, h);
    }
    float align = 0;
    // Each prefix is checked once, in the order "<", "|", ">": "|<x" shows "<x" centred and "<|>x"
    // shows "x" right-aligned.
    if (text && *text == '<')
        align = 0, text++;
    if (text && *text == '|')
        align = 0.5f, text++;
    if (text && *text == '>')
        align = 1, text++;
    GtkWidget* label = gtk_label_new(Utf8(text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), align);
    // Text is centred vertically and cut with an ellipsis at the end.
    gtk_label_set_yalign(GTK_LABEL(label), 0.5f);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    return PlaceGrid(parent, label, id, x, y, w, h);
}

UiWindow CreateStatic(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    // Top-left text that wraps; a maximum width of one character keeps the natural width small, so
    // the wrap follows the given width.
    GtkWidget* label = gtk_label_new(Utf8(text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_yalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    return PlaceGrid(parent, label, id, x, y, w, h);
}

UiWindow CreateGroupLine(UiWindow parent, int id, const char* text, double x, double y, double w, double)
{
    // The height argument is not used: the row is one text line high, measured with "Ag" in
    // UiFont, plus 2 pixels, with the label at the left and the line filling the rest.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
    GtkWidget* label = gtk_label_new(Utf8(text).c_str());
    GtkWidget* line = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_widget_set_valign(line, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), line, TRUE, TRUE, 0);
    // Text helpers read and change the label through this.
    g_object_set_data(G_OBJECT(box), kInnerKey, label);
    int textHeight = 13;
    PangoLayout* layout = gtk_widget_create_pango_layout(label, "Ag");
    pango_layout_set_font_description(layout, UiFont());
    pango_layout_get_pixel_size(layout, nullptr, &textHeight);
    g_object_unref(layout);
    return Place(parent, box, id, Px(x), Px(y), Size(w), textHeight + 2);
}

UiWindow CreateCheckBox(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    GtkWidget* check = gtk_check_button_new();
    // Only an empty string, not null or an icon id, gives the bare box; its style class removes
    // the check's side margins.
    if (text && !UiIsIconId(text) && !*text) {
        // A box without text (a row of boxes under a row of labels): only the box, at the
        // control's left edge as the label under it starts there, and no wider than given.
        gtk_style_context_add_class(gtk_widget_get_style_context(check), "orva-bare");
        g_signal_connect(check, "clicked", G_CALLBACK(OnClicked), nullptr);
        return PlaceGrid(parent, check, id, x, y, w, h);
    }
    SetButtonContent(check, text);
    g_signal_connect(check, "clicked", G_CALLBACK(OnClicked), nullptr);
    return PlaceGrid(parent, check, id, x, y, w, h);
}

UiWindow CreateToggleButton(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    // A pressed-looking radio button: the toggle buttons of one parent form one group
    // (WindowSetGroup starts a new one).
    GtkRadioButton* last = parent ? (GtkRadioButton*)g_object_get_data(G_OBJECT(parent), kRadioKey) : nullptr;
    GtkWidget* button = gtk_radio_button_new_from_widget(last);
    // Mode FALSE draws it as a push button that stays pressed instead of a radio indicator.
    gtk_toggle_button_set_mode(GTK_TOGGLE_BUTTON(button), FALSE);
    SetButtonContent(button, text);
    if (last == nullptr) {
        // The first of a group starts pressed in GTK; nothing is pressed until asked.
    }
    // The next toggle button of this parent joins this one's group.
    if (parent)
        g_object_set_data(G_OBJECT(parent), kRadioKey, button);
    g_signal_connect(button, "clicked", G_CALLBACK(OnClicked), nullptr);
    return PlaceGrid(parent, button, id, x, y, w, h);
}

void WindowSetGroup(UiWindow window)
{
    if (!window || !GTK_IS_RADIO_BUTTON(window))
        return;
    // Joining a null group takes the button out of its old group into one of its own; recording it
    // on the parent makes the next toggle buttons join it.
    gtk_radio_button_join_group(GTK_RADIO_BUTTON(window), nullptr);
    GtkWidget* parent = gtk_widget_get_parent(window);
    if (parent)
        g_object_set_data(G_OBJECT(parent), kRadioKey, window);
}

// Filters text typed or inserted into a number edit; a length below 0 means the text is
// NUL-terminated.
static void DigitsOnly(GtkEditable* editable, const gchar* text, gint length, gint* position, gpointer)
{
    std::string digits;
    for (gint i = 0; length < 0 ? text[i] != 0 : i < length; i++)
        if (text[i] >= '0' && text[i] <= '9')
            digits += text[i];
    // Text of digits only goes on to the default handler unchanged.
    if (digits.size() == (size_t)(length < 0 ? strlen(text) : (size_t)length))
        return;
    // Otherwise only the digits are inserted, with this handler blocked so the nested insert is
    // not filtered again, and the original emission is stopped so the rest is dropped: "1a2"
    // inserts "12" and moves position past it.
    g_signal_handlers_block_by_func(editable, (gpointer)DigitsOnly, nullptr);
    gtk_editable_insert_text(editable, digits.c_str(), (gint)digits.size(), position);
    g_signal_handlers_unblock_by_func(editable, (gpointer)DigitsOnly, nullptr);
    g_signal_stop_emission_by_name(editable, "insert-text");
}

// Leading "<", "|", ">" and "!" in any order and number.
static GtkWidget* MakeEdit(const char* text, bool number, bool password, bool allowReadOnly)
{
    GtkWidget* entry = gtk_entry_new();
    // A natural width of one character lets the size request decide the width.
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
    float align = 0;
    bool readOnly = false;
    // Prefixes are consumed in any order and number up to the first other character; "<" is taken
    // but keeps the alignment already set, so "<!>x" ends right-aligned. A password edit does not
    // take "!", which stays part of its text.
    while (text && *text && strchr(allowReadOnly ? "<|>!" : "<|>", *text)) {
        if (*text == '|')
            align = 0.5f;
        else if (*text == '>')
            align = 1;
        else if (*text == '!')
            readOnly = true;
        text++;
    }
    gtk_entry_set_alignment(GTK_ENTRY(entry), align);
    gtk_editable_set_editable(GTK_EDITABLE(entry), !readOnly);
    if (password)
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    // Digit input is both hinted to input methods and filtered.
    if (number) {
        gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_DIGITS);
        g_signal_connect(entry, "insert-text", G_CALLBACK(DigitsOnly), nullptr);
    }
    // The text is set before "changed" is connected, so the initial value reports nothing.
    gtk_entry_set_text(GTK_ENTRY(entry), Utf8(text).c_str());
    g_signal_connect(entry, "changed", G_CALLBACK(OnChanged), entry);
    return entry;
}

UiWindow CreateEdit(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    return PlaceGrid(parent, MakeEdit(text, false, false, true), id, x, y, w, h);
}

UiWindow CreateEditNumber(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    return PlaceGrid(parent, MakeEdit(text, true, false, true), id, x, y, w, h);
}

UiWindow CreatePasswordEdit(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    return PlaceGrid(parent, MakeEdit(text, false, true, false), id, x, y, w, h);
}

static void OnBufferChanged(GtkTextBuffer*, gpointer control)
{
    // The buffer emits the signal, so the scrolled window, the control carrying the id, is passed
    // in and reported.
    Notify((GtkWidget*)control);
}

// The whole text is selected when the edit gains the focus. By the keyboard that is done
// once the focus has settled; a click places the cursor after focusing the edit (and a
// press inside an old selection clears it on release), so after a focusing click the text
// is selected when the button comes up.
static const char* const kSelectOnReleaseKey = "orva-select-on-release";

static gboolean SelectWholeText(gpointer data)
{
    // Runs from the main loop after the focus has settled and selects only if the widget still has
    // the focus; the reference taken when it was scheduled kept the widget alive until now and is
    // dropped here.
    GtkWidget* e = (GtkWidget*)data;
    if (GTK_IS_EDITABLE(e) && gtk_widget_has_focus(e))
        gtk_editable_select_region(GTK_EDITABLE(e), 0, -1);
    g_object_unref(e);
    return G_SOURCE_REMOVE;
}

static gboolean OnSelectFocusIn(GtkWidget* e, GdkEvent*, gpointer)
{
    // The event being handled tells a focus gained by a click (a button press) from one gained by
    // keyboard or program.
    GdkEvent* current = gtk_get_current_event();
    bool click = current && current->type == GDK_BUTTON_PRESS;
    if (current)
        gdk_event_free(current);
    // A click places the cursor after focusing, which would undo a selection made now, so the edit
    // is marked and its release selects; any other focus selects at the next idle.
    if (click)
        g_object_set_data(G_OBJECT(e), kSelectOnReleaseKey, (gpointer)1);
    else
        g_idle_add(SelectWholeText, g_object_ref(e));
    // FALSE lets GTK's own focus handling run.
    return FALSE;
}

static gboolean OnSelectRelease(GtkWidget* e, GdkEvent*, gpointer)
{
    // Only a release after a focusing press selects; later clicks into the focused edit place the
    // cursor as usual.
    if (g_object_get_data(G_OBJECT(e), kSelectOnReleaseKey)) {
        g_object_set_data(G_OBJECT(e), kSelectOnReleaseKey, nullptr);
        g_idle_add(SelectWholeText, g_object_ref(e));
    }
    return FALSE;
}

// A release that never came (the focus went elsewhere first) leaves nothing pending.
static gboolean OnSelectFocusOut(GtkWidget* e, GdkEvent*, gpointer)
{
    g_object_set_data(G_OBJECT(e), kSelectOnReleaseKey, nullptr);
    return FALSE;
}

static GtkWidget* FirstEntry(GtkWidget* w)
{
    // Depth-first search for the first GtkEntry, the widget itself included; a spin button is an
    // entry itself. Null when there is none, as for a multiline edit.
    if (!w || GTK_IS_ENTRY(w))
        return w;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(w)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* k = kids; k && !found; k = k->next)
            found = FirstEntry((GtkWidget*)k->data);
        g_list_free(kids);
    }
    return found;
}

void EditSelectOnFocus(UiWindow edit)
{
    // For a combo with an entry, Inner gives the entry; the three handlers work together through
    // the mark kept on it.
    GtkWidget* e = FirstEntry(Inner(edit));
    if (!e)
        return;
    g_signal_connect(e, "focus-in-event", G_CALLBACK(OnSelectFocusIn), nullptr);
    g_signal_connect(e, "button-release-event", G_CALLBACK(OnSelectRelease), nullptr);
    g_signal_connect(e, "focus-out-event", G_CALLBACK(OnSelectFocusOut), nullptr);
}

UiWindow CreateEditMultiline(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    // Scrollbars appear only when needed; the scrolled window is the placed control and carries
    // the id.
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), Utf8(text).c_str(), -1);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    g_object_set_data(G_OBJECT(scroll), kInnerKey, view);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(OnBufferChanged),
                     scroll);
    return PlaceGrid(parent, scroll, id, x, y, w, h);
}

UiWindow CreateSpinEdit(UiWindow parent, int id, const char* text, double x, double y, double w, double h, int low,
                        int high)
{
    // The last of "<", "|", ">", "!" present decides.
    float align = 0;
    // Prefixes are checked once each in the order "<", "|", ">", "!", each setting both alignment
    // and read-only, so the last one present wins: "|>3" is right-aligned and "|!4" left-aligned
    // and read-only.
    bool readOnly = false;
    if (text && *text == '<')
        align = 0, readOnly = false, text++;
    if (text && *text == '|')
        align = 0.5f, readOnly = false, text++;
    if (text && *text == '>')
        align = 1, readOnly = false, text++;
    if (text && *text == '!')
        align = 0, readOnly = true, text++;
    double lo = 0, hi = 100;  // the default range when none is given
    // Equal bounds count as no range; otherwise they are ordered, so (9, 1) gives 1 to 9.
    if (low != high)
        lo = low < high ? low : high, hi = low < high ? high : low;
    // The button starts at the range's lower bound.
    GtkWidget* spin = gtk_spin_button_new_with_range(lo, hi, 1);
    gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(spin), TRUE);
    gtk_entry_set_width_chars(GTK_ENTRY(spin), 1);
    gtk_entry_set_alignment(GTK_ENTRY(spin), align);
    gtk_editable_set_editable(GTK_EDITABLE(spin), !readOnly);
    std::string value = Utf8(text);
    // GTK clamps the value into the range, so "50" with 1 to 9 gives 9; empty text keeps the lower
    // bound.
    if (!value.empty())
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), atof(value.c_str()));
    // Connected after the value is set, so the initial value does not report.
    g_signal_connect(spin, "changed", G_CALLBACK(OnChanged), spin);
    return PlaceGrid(parent, spin, id, x, y, w, h);
}

UiWindow CreateGroupBox(UiWindow parent, int id, const char* text, double x, double y, double w, double h)
{
    // Empty text gives a frame without a label; the height is h * 12 - 8, so 8 units are 88
    // pixels.
    GtkWidget* frame = gtk_frame_new(text && *text ? Utf8(text).c_str() : nullptr);
    return Place(parent, frame, id, Px(x), Px(y), Size(w), (int)(h * 12 - 8));
}

// Date and time pickers: an entry with the value in the fixed display form, and the
// value kept on the widget.
static const char* const kDateKey = "orva-date";
static const char* const kTimeKey = "orva-time";

static void DateShow(GtkWidget* entry, GDateTime* date)
{
    // Day, short month name and year with a space on either side; the entry is set quietly, so
    // only OnCalendarPick reports a change.
    gchar* text = g_date_time_format(date, " %d. %b %Y ");
    g_quiet++;
    gtk_entry_set_text(GTK_ENTRY(entry), text);
    g_quiet--;
    g_free(text);
}

static void OnCalendarPick(GtkCalendar* calendar, gpointer entry)
{
    guint year, month, day;
    gtk_calendar_get_date(calendar, &year, &month, &day);
    // GtkCalendar counts months from 0, DatePickerSet from 1.
    DatePickerSet((GtkWidget*)entry, (int)year, (int)month + 1, (int)day);
    // DatePickerSet is quiet, so the user's pick is reported here, once.
    Notify((GtkWidget*)entry);
}

static void OnDateIcon(GtkEntry* entry, GtkEntryIconPosition, GdkEvent*, gpointer)
{
    GtkWidget* popover = gtk_popover_new(GTK_WIDGET(entry));
    GtkWidget* calendar = gtk_calendar_new();
    int year, month, day;
    // The calendar opens on the stored date, its month converted to GtkCalendar's count from 0.
    if (DatePickerGet(GTK_WIDGET(entry), &year, &month, &day)) {
        gtk_calendar_select_month(GTK_CALENDAR(calendar), month - 1, year);
        gtk_calendar_select_day(GTK_CALENDAR(calendar), day);
    }
    // A double click takes the day: the pick handler, connected first, runs before the popover is
    // destroyed.
    g_signal_connect(calendar, "day-selected-double-click", G_CALLBACK(OnCalendarPick), entry);
    g_signal_connect_swapped(calendar, "day-selected-double-click", G_CALLBACK(gtk_widget_destroy), popover);
    gtk_container_add(GTK_CONTAINER(popover), calendar);
    gtk_widget_show_all(popover);
}

UiWindow CreateDatePicker(UiWindow parent, int id, const char*, double x, double y, double w, double h)
{
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
    // The date changes only through the calendar icon or DatePickerSet; the text argument is not
    // used and the picker starts at today.
    gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
    gtk_entry_set_icon_from_icon_name(GTK_ENTRY(entry), GTK_ENTRY_ICON_SECONDARY, "x-office-calendar");
    g_signal_connect(entry, "icon-press", G_CALLBACK(OnDateIcon), nullptr);
    GtkWidget* control = PlaceGrid(parent, entry, id, x, y, w, h);
    GDateTime* now = g_date_time_new_now_local();
    DatePickerSet(entry, g_date_time_get_year(now), g_date_time_get_month(now), g_date_time_get_day_of_month(now));
    g_date_time_unref(now);
    return control;
}

int DatePickerGet(UiWindow picker, int* year, int* month, int* day)
{
    GDateTime* date = picker ? (GDateTime*)g_object_get_data(G_OBJECT(picker), kDateKey) : nullptr;
    if (!date)
        return 0;
    if (year)
        *year = g_date_time_get_year(date);
    if (month)
        *month = g_date_time_get_month(date);
    if (day)
        *day = g_date_time_get_day_of_month(date);
    return 1;
}

int DatePickerSet(UiWindow picker, int year, int month, int day)
{
    if (!picker)
        return 0;
    // Midnight local time of that day; an impossible date such as month 13 gives null, and the
    // stored date is kept.
    GDateTime* date = g_date_time_new_local(year, month, day, 0, 0, 0);
    if (!date)
        return 0;
    // The widget owns the date; replacing it frees the previous one.
    g_object_set_data_full(G_OBJECT(picker), kDateKey, date, (GDestroyNotify)g_date_time_unref);
    DateShow(picker, date);
    return 1;
}

static void OnTimeChanged(GtkWidget* entry, gpointer)
{
    int h, m, s;
    char tail;
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
    // Exactly three numbers must be read: a non-space character after the seconds is matched by %c
    // and makes four, so such text is refused. Refused text keeps the stored time and reports
    // nothing.
    if (sscanf(text, " %d:%d:%d %c", &h, &m, &s, &tail) == 3 && h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 &&
        s < 60) {
        // Seconds of the day plus 1, so that 0 means no valid time: 12:30:05 is stored as 45006.
        g_object_set_data(G_OBJECT(entry), kTimeKey, (gpointer)(intptr_t)(h * 3600 + m * 60 + s + 1));
        // While TimePickerSet writes the text g_quiet stops this report, though the value is
        // stored either way.
        Notify(entry);
    }
}

UiWindow CreateTimePicker(UiWindow parent, int id, const char*, double x, double y, double w, double h)
{
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
    // " HH:MM:SS " as TimePickerSet writes it is 10 characters.
    gtk_entry_set_max_length(GTK_ENTRY(entry), 10);
    g_signal_connect(entry, "changed", G_CALLBACK(OnTimeChanged), nullptr);
    GtkWidget* control = PlaceGrid(parent, entry, id, x, y, w, h);
    // Starts at 00:00:00, which stores 1.
    TimePickerSet(entry, 0, 0, 0);
    return control;
}

int TimePickerGet(UiWindow picker, int* hour, int* minute, int* second)
{
    intptr_t v = picker ? (intptr_t)g_object_get_data(G_OBJECT(picker), kTimeKey) : 0;
    if (v <= 0)
        return 0;
    // Undoes the +1: 45006 gives 45005, that is 12 hours, 30 minutes and 5 seconds.
    v--;
    if (hour)
        *hour = (int)(v / 3600);
    if (minute)
        *minute = (int)(v / 60 % 60);
    if (second)
        *second = (int)(v % 60);
    return 1;
}

int TimePickerSet(UiWindow picker, int hour, int minute, int second)
{
    // Out-of-range values change nothing and return 0.
    if (!picker || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return 0;
    char text[32];
    // The text passes through OnTimeChanged, which stores the value; g_quiet only keeps it from
    // reaching the handler.
    snprintf(text, sizeof text, " %02d:%02d:%02d ", hour, minute, second);
    g_quiet++;
    gtk_entry_set_text(GTK_ENTRY(picker), text);
    g_quiet--;
    return 1;
}

static gboolean PulseTick(gpointer bar)
{
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    return G_SOURCE_CONTINUE;
}

static void StopPulse(GtkWidget*, gpointer source)
{
    g_source_remove((guint)(uintptr_t)source);
}

UiWindow CreateProgressBar(UiWindow parent, int id, const char*, double x, double y, double w, double h)
{
    GtkWidget* bar = gtk_progress_bar_new();
    // The bar only pulses: each 100 ms tick moves its block by 5 % of the width.
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar), 0.05);
    guint source = g_timeout_add(100, PulseTick, bar);
    // The source is removed on destroy, so no tick reaches a freed bar.
    g_signal_connect(bar, "destroy", G_CALLBACK(StopPulse), (gpointer)(uintptr_t)source);
    return PlaceGrid(parent, bar, id, x, y, w, h);
}

int AddToolTip(UiWindow, UiWindow control, const char* text)
{
    // The first argument is not used.
    if (!control || !text)
        return 0;
    gtk_widget_set_tooltip_text(control, Utf8(text).c_str());
    return 1;
}

// ---------------------------------------------------------------------------------------
// Message boxes

static UiMsgBoxHook g_msgBoxHook;

void UiSetMsgBoxHook(UiMsgBoxHook hook)
{
    // One hook for the whole process; null removes it.
    g_msgBoxHook = hook;
}

static gboolean MsgBoxExpire(gpointer dialog)
{
    // Returning G_SOURCE_REMOVE ends the source after it fires once, so ShowMessage must not
    // remove it again.
    gtk_dialog_response(GTK_DIALOG(dialog), IDTIMEOUT);
    return G_SOURCE_REMOVE;
}

static int ShowMessage(UiWindow owner, const char* text, const char* caption, unsigned type, unsigned milliseconds)
{
    if (g_msgBoxHook) {
        // A nonzero answer from the hook is returned without showing a box; 0 lets the real box
        // appear.
        int answer = g_msgBoxHook(text ? text : "", caption ? caption : "", type);
        if (answer)
            return answer;
    }
    // Without a display no box can be shown, and 0 is returned.
    if (!gdk_display_get_default())
        return 0;
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    // The icon flags sit under mask 0xF0 and select the dialog's message type; any other value
    // shows the plain type.
    switch (type & 0xF0) {
    case MB_ICONERROR: kind = GTK_MESSAGE_ERROR; break;
    case MB_ICONQUESTION: kind = GTK_MESSAGE_QUESTION; break;
    case MB_ICONWARNING: kind = GTK_MESSAGE_WARNING; break;
    case MB_ICONINFORMATION: kind = GTK_MESSAGE_INFO; break;
    }
    // The box is modal to the owner's toplevel window.
    GtkWindow* parent = owner ? GTK_WINDOW(gtk_widget_get_toplevel(owner)) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, kind, GTK_BUTTONS_NONE, "%s",
                                               Utf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), Utf8(caption).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The answer used when the box is closed from the title bar: Cancel where there is one, No for
    // yes/no, OK for a single OK.
    int cancel = IDCANCEL;
    // The button set sits in the low four bits.
    switch (type & 0xF) {
    case MB_OKCANCEL:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "OK", IDOK, "Abbrechen", IDCANCEL, nullptr);
        break;
    case MB_YESNOCANCEL:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Ja", IDYES, "Nein", IDNO, "Abbrechen", IDCANCEL, nullptr);
        break;
    case MB_YESNO:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Ja", IDYES, "Nein", IDNO, nullptr);
        cancel = IDNO;
        break;
    default:
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", IDOK);
        cancel = IDOK;
        break;
    }
    guint timer = milliseconds ? g_timeout_add(milliseconds, MsgBoxExpire, dialog) : 0;
    // gtk_dialog_run blocks in a nested main loop until a response arrives.
    int result = gtk_dialog_run(GTK_DIALOG(dialog));
    // An expired timer has already removed itself; any other answer leaves it pending, so it is
    // removed here.
    if (timer && result != IDTIMEOUT)
        g_source_remove(timer);
    if (result < 0)  // closed from the title bar
        result = cancel;
    gtk_widget_destroy(dialog);
    return result;
}

int MsgBox(UiWindow owner, const char* text, const char* caption, unsigned type)
{
    return ShowMessage(owner, text, caption, type, 0);
}

int MsgBoxTimeout(UiWindow owner, const char* text, const char* caption, unsigned type, unsigned milliseconds)
{
    return ShowMessage(owner, text, caption, type, milliseconds);
}

int MsgBoxPrintf(unsigned type, const char* caption, const char* format, ...)
{
    // The formatted text is cut at 2047 bytes.
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return ShowMessage(nullptr, text, caption, type, 0);
}

int MsgBoxError(unsigned type, const char* caption, int error, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A newline is added unless the text already ends in one (empty text gets one too), then the
    // system's text for error; the whole is cut at 2047 bytes.
    size_t length = strlen(text);
    if (length == 0 || text[length - 1] != '\n')
        snprintf(text + length, sizeof text - length, "\n");
    length = strlen(text);
    char reason[512];
    snprintf(reason, sizeof reason, "%s", strerror(error));
    snprintf(text + length, sizeof text - length, "%s", reason);
    return ShowMessage(nullptr, text, caption, type, 0);
}

// ---------------------------------------------------------------------------------------
// Window rectangle

int WindowRectSave(UiWindow window, const char* valueName)
{
    if (!window || !valueName || !GTK_IS_WINDOW(window))
        return 0;
    int32_t rect[4];
    gint x, y, width, height;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // Stored as four 32-bit integers, x, y, width and height in that order, the layout
    // WindowRectRestore reads.
    rect[0] = x, rect[1] = y, rect[2] = width, rect[3] = height;
    return RegProductSetBinary(1, valueName, rect, sizeof rect);
}

static void VirtualScreen(int* vx, int* vy, int* vw, int* vh)
{
    *vx = 0, *vy = 0, *vw = 1024, *vh = 768;
    // Without a display, or with no monitors, the desktop stays 0, 0 at 1024 x 768.
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    GdkRectangle all = {0, 0, 0, 0};
    int n = gdk_display_get_n_monitors(display);
    // The desktop is the bounding rectangle of all monitors, gaps between them included.
    for (int i = 0; i < n; i++) {
        GdkRectangle r;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
        if (i == 0)
            all = r;
        else
            gdk_rectangle_union(&all, &r, &all);
    }
    if (n > 0)
        *vx = all.x, *vy = all.y, *vw = all.width, *vh = all.height;
}

int UiFitRect(int* x, int* y, int* width, int* height, int vx, int vy, int vw, int vh)
{
    // Works on copies and writes all four values back at the end; the return has bit 1 set when
    // the position changed and bit 2 when the size changed.
    int w0 = *width, h0 = *height, x0 = *x, y0 = *y;
    LogPrintf("restore window sized %dx%d at %d,%d on desktop sized %dx%d at %d,%d", w0, h0, x0, y0, vw, vh, vx, vy);
    // Width and height are capped at the desktop's, then raised to at least 384 x 256: 3000 x 2000
    // on 1920 x 1080 gives 1920 x 1080, and 100 x 100 gives 384 x 256.
    int w = w0 < vw ? w0 : vw;
    if (w < 384)
        w = 384;
    int h = h0 < vh ? h0 : vh;
    if (h < 256)
        h = 256;
    int nx = x0, ny = y0;
    // A left edge past the right border puts the window flush right: 5000 with width 1920 on a
    // 1920-wide desktop gives 0. A window only partly off the right stays where it is.
    if (nx > vx + vw)
        nx = vx + vw - w;
    if (nx < vx)
        nx = vx;
    // A top lower than 64 pixels above the bottom puts the window flush with the bottom: 1050 on
    // 1080 with height 600 gives 480.
    if (ny > vy + vh - 64)
        ny = vy + vh - h;
    // Left and top are clamped to the desktop origin last, so -300 becomes 0.
    if (ny < vy)
        ny = vy;
    int changed = 0;
    if (nx != x0 || ny != y0) {
        LogPrintf(" changed window position to %d,%d", nx, ny);
        changed |= 1;
    }
    if (w != w0 || h != h0) {
        LogPrintf(" changed window size to %dx%d", w, h);
        changed |= 2;
    }
    *x = nx, *y = ny, *width = w, *height = h;
    return changed;
}

int WindowRectRestore(UiWindow window, const char* valueName, unsigned)
{
    if (!window || !valueName || !GTK_IS_WINDOW(window))
        return 0;
    int32_t rect[4];
    // Without a stored value 0 is returned and the window is left as it is.
    if (!RegProductGetBinary(valueName, rect, sizeof rect))
        return 0;
    int x = rect[0], y = rect[1], width = rect[2], height = rect[3];
    int vx, vy, vw, vh;
    VirtualScreen(&vx, &vy, &vw, &vh);
    UiFitRect(&x, &y, &width, &height, vx, vy, vw, vh);
    // Move and resize are requests to the window manager, so the window's actual size can arrive
    // later.
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_resize(GTK_WINDOW(window), width, height);
    return 1;
}

// ---------------------------------------------------------------------------------------
// Choosers

// A path inside the program folder is given back relative to it.
static std::string RelativeToProgram(const std::string& path)
{
    // The program folder ends with a separator and the prefix match ignores case; a path under it
    // comes back as the rest after that prefix.
    std::string folder = PlatformProgramFolder();
    if (path.size() >= folder.size() && strncasecmp(path.c_str(), folder.c_str(), folder.size()) == 0)
        return path.substr(folder.size());
    // The folder itself written without its trailing separator gives an empty relative path.
    if (path.size() + 1 == folder.size() && strncasecmp(path.c_str(), folder.c_str(), path.size()) == 0)
        return "";
    return path;
}

// Filters in the pairs form "Name\0*.a;*.b\0...\0\0".
static void AddFilters(GtkWidget* chooser, const char* filter)
{
    // Pairs of NUL-terminated name and pattern strings, ended by an empty name; a name with empty
    // patterns also ends the list. "Texte\0*.txt;*.log\0\0" gives one filter with two patterns.
    while (filter && *filter) {
        const char* name = filter;
        const char* patterns = name + strlen(name) + 1;
        if (!*patterns)
            break;
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, Utf8(name).c_str());
        // Patterns are split on ";" and trimmed of spaces.
        gchar** list = g_strsplit(patterns, ";", -1);
        for (gchar** p = list; *p; p++)
            gtk_file_filter_add_pattern(f, g_strstrip(*p));
        g_strfreev(list);
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);
        filter = patterns + strlen(patterns) + 1;
    }
}

static int RunChooser(UiWindow owner, const char* title, const char* filter, char* path, size_t size,
                      GtkFileChooserAction action)
{
    // Without a buffer nothing is shown and 0 is returned.
    if (!path || size == 0)
        return 0;
    GtkWindow* parent = owner ? GTK_WINDOW(gtk_widget_get_toplevel(owner)) : nullptr;
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Speichern" : "Öffnen";
    if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
        accept = "OK";
    GtkWidget* chooser = gtk_file_chooser_dialog_new(Utf8(title).c_str(), parent, action, "Abbrechen",
                                                     GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    // Only local files, since the result must be a file name.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    AddFilters(chooser, filter);

    if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        char folder[4096];
        // A folder chooser starts where the given path points, resolved as UiFolderStart does; if
        // that does not fit, GTK's default start stays.
        if (UiFolderStart(path, folder, sizeof folder))
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder);
    } else {
        // File choosers start in the program folder.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), PlatformProgramFolder().c_str());
        // A save starts with the name the caller offers.
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE && path[0]) {
            std::string offered = PathSlashes(std::string(path));
            size_t slash = offered.rfind('/');
            // An absolute offered path also sets the starting folder; a relative one only gives
            // its last component as the name.
            if (slash != std::string::npos && IsAbsolutePath(offered.c_str()))
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), offered.substr(0, slash + 1).c_str());
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser),
                                              slash == std::string::npos ? offered.c_str() : offered.c_str() + slash + 1);
        }
    }
    int chosen = 0;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        // With nothing selected inside the folder list, the folder being shown is the answer.
        if (!name && action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
            name = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        if (name) {
            std::string result = name;
            // Folders always end with "/", so a relative result such as "CMakeFiles/" can be
            // joined directly.
            if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER && (result.empty() || result.back() != '/'))
                result += '/';
            result = RelativeToProgram(result);
            // The result must fit with its terminator; otherwise 0 is returned and the buffer
            // keeps its old content.
            if (result.size() < size) {
                memcpy(path, result.c_str(), result.size() + 1);
                chosen = 1;
            }
            g_free(name);
        }
    }
    gtk_widget_destroy(chooser);
    return chosen;
}

int UiFolderStart(const char* path, char* out, size_t size)
{
    // Backslashes become slashes first, so "\web" is the absolute "/web".
    std::string p = PathSlashes(std::string(path ? path : ""));
    std::string result;
    if (p.empty()) {
        char* current = g_get_current_dir();
        result = current;
        g_free(current);
    } else if (IsAbsolutePath(p.c_str())) {
        result = p;
    } else {
        result = PlatformProgramFolder() + p;
    }
    // Fails when the result and its terminator do not fit: "daten" joined to the program folder
    // needs more than 3 bytes.
    if (!out || result.size() >= size)
        return 0;
    memcpy(out, result.c_str(), result.size() + 1);
    return 1;
}

int FileOpenDialog(UiWindow owner, const char* title, const char* filter, char* path, size_t size)
{
    return RunChooser(owner, title, filter, path, size, GTK_FILE_CHOOSER_ACTION_OPEN);
}

int FileSaveDialog(UiWindow owner, const char* title, const char* filter, char* path, size_t size)
{
    return RunChooser(owner, title, filter, path, size, GTK_FILE_CHOOSER_ACTION_SAVE);
}

int FolderDialog(UiWindow owner, const char* title, char* path, size_t size)
{
    return RunChooser(owner, title, nullptr, path, size, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
}

// ---------------------------------------------------------------------------------------
// Small operations

void PumpMessages(UiWindow)
{
    // Runs every pending event without blocking, then sleeps 10 ms so a loop calling this does not
    // spin; the argument is not used.
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    g_usleep(10000);
}

int ButtonIsChecked(UiWindow control)
{
    // Only toggle buttons, check boxes included, can be checked; any other widget gives 0.
    return control && GTK_IS_TOGGLE_BUTTON(control) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(control));
}

void ButtonSetChecked(UiWindow control, int checked)
{
    if (!control || !GTK_IS_TOGGLE_BUTTON(control))
        return;
    // Quiet, so the change, and for a toggle button the release of its group's other button, reach
    // no handler.
    g_quiet++;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control), checked != 0);
    g_quiet--;
}

int WindowGetText(UiWindow control, char* out, size_t size)
{
    // With size 0 nothing is written; otherwise out is always terminated and the return is the
    // number of bytes copied.
    if (!out || size == 0)
        return 0;
    out[0] = 0;
    if (!control)
        return 0;
    GtkWidget* w = Inner(control);
    std::string text;
    // Chosen by the kind of the text widget: spin buttons and combo entries are entries and give
    // their text, a combo without entry its active item, a button its label child, and an icon
    // button empty text.
    if (GTK_IS_ENTRY(w)) {
        text = gtk_entry_get_text(GTK_ENTRY(w));
    } else if (GTK_IS_COMBO_BOX_TEXT(w)) {
        gchar* t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w));
        text = t ? t : "";
        g_free(t);
    } else if (GTK_IS_TEXT_VIEW(w)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
        GtkTextIter a, b;
        gtk_text_buffer_get_bounds(buffer, &a, &b);
        gchar* t = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
        text = t;
        g_free(t);
    } else if (GTK_IS_LABEL(w)) {
        text = gtk_label_get_text(GTK_LABEL(w));
    } else if (GTK_IS_FRAME(w)) {
        const char* t = gtk_frame_get_label(GTK_FRAME(w));
        text = t ? t : "";
    } else if (GTK_IS_WINDOW(w)) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w));
        text = t ? t : "";
    } else if (GTK_IS_BUTTON(w)) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        if (child && GTK_IS_LABEL(child))
            text = gtk_label_get_text(GTK_LABEL(child));
    }
    // At most size - 1 bytes; if the cut lands on a continuation byte (10xxxxxx) it moves back to
    // the start of that character, so the copy never ends in half a character.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // Never cut a character in two.
    while (n > 0 && n < text.size() && ((unsigned char)text[n] & 0xC0) == 0x80)
        n--;
    memcpy(out, text.data(), n);
    out[n] = 0;
    return (int)n;
}

void WindowSetText(UiWindow control, const char* text)
{
    if (!control)
        return;
    GtkWidget* w = Inner(control);
    // The text is converted first and the change made with g_quiet raised, so no handler sees it.
    std::string t = Utf8(text);
    g_quiet++;
    // Spin buttons are tested before entries, which they also are, so the value goes through the
    // spin button and is clamped to its range.
    if (GTK_IS_SPIN_BUTTON(w)) {
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(w), atof(t.c_str()));
    } else if (GTK_IS_ENTRY(w)) {
        gtk_entry_set_text(GTK_ENTRY(w), t.c_str());
    } else if (GTK_IS_TEXT_VIEW(w)) {
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), t.c_str(), -1);
    } else if (GTK_IS_LABEL(w)) {
        gtk_label_set_text(GTK_LABEL(w), t.c_str());
    } else if (GTK_IS_FRAME(w)) {
        gtk_frame_set_label(GTK_FRAME(w), t.c_str());
    } else if (GTK_IS_WINDOW(w)) {
        gtk_window_set_title(GTK_WINDOW(w), t.c_str());
    } else if (GTK_IS_BUTTON(w)) {
        // A button's label child is changed; an icon button has none and keeps its image.
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        if (child && GTK_IS_LABEL(child))
            gtk_label_set_text(GTK_LABEL(child), t.c_str());
    }
    g_quiet--;
}

void WindowSetTextIfChanged(UiWindow window, const char* text)
{
    char current[4096];
    // Text longer than 4095 bytes is compared cut, so such text is always set again.
    WindowGetText(window, current, sizeof current);
    // Only differing text is set, so equal text causes no "changed" signal.
    if (Utf8(text) != current)
        WindowSetText(window, text);
}

int WindowGetInt(UiWindow control)
{
    char text[128];
    WindowGetText(control, text, sizeof text);
    // Only leading digits count; text without them gives 0.
    return atoi(text);
}

int ComboSelectString(UiWindow combo, const char* text)
{
    if (!combo || !GTK_IS_COMBO_BOX(combo))
        return 0;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    std::string wanted = Utf8(text);
    GtkTreeIter iter;
    int index = 0, found = -1;
    // Without an entry text column, column 0 is searched.
    int column = gtk_combo_box_get_entry_text_column(GTK_COMBO_BOX(combo));
    if (column < 0)
        column = 0;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
        gchar* value = nullptr;
        gtk_tree_model_get(model, &iter, column, &value, -1);
        // Exact byte comparison after the UTF-8 conversion, so case matters: "Gamma" does not find
        // "gamma".
        bool same = value && wanted == value;
        g_free(value);
        if (same) {
            found = index;
            break;
        }
        index++;
    }
    g_quiet++;
    // The match's index is selected, or the first item without a match, both quietly; for a combo
    // with an entry the selection also replaces the typed text.
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), found >= 0 ? found : 0);
    g_quiet--;
    return found >= 0;
}

void ComboAddString(UiWindow combo, const char* text)
{
    // Only text combo boxes take strings; any other widget is ignored.
    if (combo && GTK_IS_COMBO_BOX_TEXT(combo))
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), Utf8(text).c_str());
}

void WindowShow(UiWindow window, int flag)
{
    if (window)
        gtk_widget_set_visible(window, flag != 0);
}

void WindowEnable(UiWindow window, int flag)
{
    if (window)
        gtk_widget_set_sensitive(window, flag != 0);
}

void EditSetWritable(UiWindow edit, int flag)
{
    // Inner lets this reach the entry of a combo or the text view of a multiline edit.
    GtkWidget* w = edit ? Inner(edit) : nullptr;
    if (!w)
        return;
    if (GTK_IS_EDITABLE(w))
        gtk_editable_set_editable(GTK_EDITABLE(w), flag != 0);
    else if (GTK_IS_TEXT_VIEW(w))
        gtk_text_view_set_editable(GTK_TEXT_VIEW(w), flag != 0);
}

void WindowMoveBy(UiWindow window, int dx, int dy)
{
    if (!window)
        return;
    // A toplevel moves on the screen and a control within its GtkFixed; under any other parent
    // nothing happens.
    if (GTK_IS_WINDOW(window)) {
        gint x, y;
        gtk_window_get_position(GTK_WINDOW(window), &x, &y);
        gtk_window_move(GTK_WINDOW(window), x + dx, y + dy);
        return;
    }
    GtkWidget* parent = gtk_widget_get_parent(window);
    if (parent && GTK_IS_FIXED(parent)) {
        gint x = 0, y = 0;
        gtk_container_child_get(GTK_CONTAINER(parent), window, "x", &x, "y", &y, nullptr);
        gtk_fixed_move(GTK_FIXED(parent), window, x + dx, y + dy);
    }
}

// ---------------------------------------------------------------------------------------
// Display levels

struct LevelEntry {
    // A registered control, shown only while the display level is at least its level.
    GtkWidget* window;
    int level;
};
static std::vector<LevelEntry> g_levels;
// Process-wide and 0 until set.
static int g_level;

// Removes the entry of a destroyed control, so UiLevelApply never touches a freed widget.
static void LevelForget(GtkWidget* window, gpointer)
{
    for (size_t i = 0; i < g_levels.size(); i++)
        if (g_levels[i].window == window) {
            g_levels.erase(g_levels.begin() + (long)i);
            return;
        }
}

void UiLevelRegister(UiWindow window, int level)
{
    if (!window)
        return;
    // A control already registered only gets its new level, so the destroy handler is connected
    // once.
    for (auto& entry : g_levels)
        if (entry.window == window) {
            entry.level = level;
            return;
        }
    g_levels.push_back({window, level});
    // A destroyed control leaves the table, so a later window at the same address is not
    // taken for it.
    g_signal_connect(window, "destroy", G_CALLBACK(LevelForget), nullptr);
}

void UiLevelSet(int level)
{
    // Nothing changes on screen until UiLevelApply.
    g_level = level;
}

int UiLevelGet(void)
{
    return g_level;
}

void UiLevelApply(void)
{
    // Only registered controls are touched: shown when the current level reaches theirs, hidden
    // otherwise.
    for (auto& entry : g_levels)
        gtk_widget_set_visible(entry.window, g_level >= entry.level);
}

int IsAbsolutePath(const char* path)
{
    if (!path)
        return 0;
    if (path[0] == '/')
        return 1;
    // Absolute means a leading "/" or a drive letter, colon and slash of either kind: "C:\x" and
    // "c:/x" are, "C:x" is not.
    return isalpha((unsigned char)path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

// ---------------------------------------------------------------------------------------
// Wait window

struct WaitWindowInfo {
    // One per wait window: made in WaitWindowShow, handed to the draw and timer callbacks as user
    // data, and deleted when the window is destroyed.
    std::string text;
    PangoRectangle textRect;
    GtkWidget* window;
    GtkWidget* area;
    guint timer;
};

// Wait windows not yet destroyed; WaitWindowAlive and WaitWindowClose consult this set instead of
// a widget that may be freed.
static std::set<GtkWidget*> g_waitWindows;
// Animation frames, icons 500 to 509 at 32 pixels, loaded once and shared by all wait windows, as
// is the current frame.
static GdkPixbuf* g_waitIcons[10];
static int g_waitFrame;

static gboolean WaitTick(gpointer data)
{
    WaitWindowInfo* info = (WaitWindowInfo*)data;
    // Every 200 ms the frame advances, wrapping after 10, and only the 32 x 32 icon square at 8, 8
    // is redrawn.
    g_waitFrame = (g_waitFrame + 1) % 10;
    gtk_widget_queue_draw_area(info->area, 8, 8, 32, 32);
    return G_SOURCE_CONTINUE;
}

static gboolean WaitDraw(GtkWidget* area, cairo_t* cr, gpointer data)
{
    WaitWindowInfo* info = (WaitWindowInfo*)data;
    // The icon is the shared current frame, skipped if it failed to load; the text is wrapped at
    // 360 pixels, as when the window size was computed.
    UiPaintHeader(area, cr, g_waitIcons[g_waitFrame], info->text.c_str(), info->textRect.x, info->textRect.y, 360);
    return FALSE;
}

static void WaitDestroyed(GtkWidget* window, gpointer data)
{
    WaitWindowInfo* info = (WaitWindowInfo*)data;
    // Runs once when the window is destroyed: stops the timer, forgets the window and frees its
    // info.
    if (info->timer)
        g_source_remove(info->timer);
    g_waitWindows.erase(window);
    delete info;
}

static void WaitCancel(int, UiWindow control, void*)
{
    // Destroying the button's toplevel runs WaitDestroyed.
    gtk_widget_destroy(gtk_widget_get_toplevel(control));
}

UiWindow WaitWindowShow(const char* title, const char* text, int cancel)
{
    // Without text or without a display no window is made.
    if (!text || !gdk_display_get_default())
        return nullptr;
    // Frames that failed to load stay null and are tried again at the next call.
    for (int i = 0; i < 10; i++)
        if (!g_waitIcons[i])
            g_waitIcons[i] = UiLoadIcon(500 + i, 32);

    WaitWindowInfo* info = new WaitWindowInfo();
    info->text = Utf8(text);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    info->window = window;
    gtk_window_set_title(GTK_WINDOW(window), Utf8(title).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GdkPixbuf* icon = UiLoadIcon(100, 0);
    if (icon) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    // The user cannot close it from the title bar.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);

    // The text wrapped at 360 pixels from (12, 60); the window in whole layout units.
    PangoLayout* layout = gtk_widget_create_pango_layout(window, info->text.c_str());
    pango_layout_set_font_description(layout, UiFont());
    pango_layout_set_width(layout, 360 * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    int textWidth, textHeight;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    g_object_unref(layout);
    info->textRect = {12, 60, textWidth, textHeight};
    // Rounded up to whole 12-pixel units: text of 200 x 30 pixels gives 17 x 3 units, so the
    // window is 228 x 102, plus 36 with a cancel button.
    int w = (textWidth + 11) / 12, h = (textHeight + 11) / 12;
    int width = w * 12 + 24, height = h * 12 + 66 + (cancel ? 36 : 0);

    // The drawing area covers the whole panel; the cancel button is put on the same panel after
    // it.
    GtkWidget* fixed = UiPanelNew(window, width, height);
    GtkWidget* area = gtk_drawing_area_new();
    info->area = area;
    gtk_widget_set_size_request(area, width, height);
    gtk_fixed_put(GTK_FIXED(fixed), area, 0, 0);
    g_signal_connect(area, "draw", G_CALLBACK(WaitDraw), info);
    if (cancel) {
        // The cancel button reports to the panel's handler, which closes the window.
        UiSetCommandHandler(fixed, WaitCancel, nullptr);
        // Six units wide, ending one unit inside the right edge and below the text: with 17 x 3
        // units of text it starts at 12 * 12 + 1 = 145, top (3 + 6) * 12 + 1 = 109, and is 70 x
        // 22.
        CreateButton(fixed, 2, "Abbrechen", w - 5, h + 6, 6, 2);
    }
    info->timer = g_timeout_add(200, WaitTick, info);
    g_signal_connect(window, "destroy", G_CALLBACK(WaitDestroyed), info);
    // Registered before showing; WaitDestroyed removes it again.
    g_waitWindows.insert(window);
    gtk_widget_show_all(window);
    return window;
}

int WaitWindowAlive(UiWindow window)
{
    // True only for a window made by WaitWindowShow and not destroyed yet.
    return window && g_waitWindows.count(window) != 0;
}

void WaitWindowClose(UiWindow window)
{
    // A window already gone, or never a wait window, is left alone, so closing twice does nothing.
    if (WaitWindowAlive(window))
        gtk_widget_destroy(window);
}
