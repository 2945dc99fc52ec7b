// The console's two small modal windows: a free-text entry (the log snapshot's comment)
// and the question why the dialog handling is stopped.
#include "gui.h"

#include "log.h"
#include "profile.h"

#include <string.h>

#include <string>

// White band over the top 48 pixels, an icon at (8, 8) and, when given, a wrapped text.
struct HeaderPaint {
    GdkPixbuf* icon;
    std::string text;
    int x, y, width;
};

// Draw handler of the header area: it hands the HeaderPaint's fields to UiPaintHeader and returns
// FALSE, so GTK goes on with any further draw handling of the area.
static gboolean PaintHeader(GtkWidget* area, cairo_t* cr, gpointer data)
{
    HeaderPaint* paint = (HeaderPaint*)data;
    UiPaintHeader(area, cr, paint->icon, paint->text.c_str(), paint->x, paint->y, paint->width);
    return FALSE;
}

// Builds the frame both dialogs share: a fixed-size, modal top-level window kept above the others,
// tied to the owner's top-level window when there is an owner, and given icon 100 when that icon
// loads.
static GtkWidget* DialogWindow(UiWindow owner, const char* title)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    if (owner)
        gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(gtk_widget_get_toplevel(owner)));
    GdkPixbuf* icon = UiLoadIcon(100, 0);
    if (icon) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    return window;
}

// Raises the owner's top-level window after a dialog has closed; without an owner it does nothing.
static void OwnerToFront(UiWindow owner)
{
    if (owner)
        gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(owner)));
}

// ---------------------------------------------------------------------------------------
// Text entry

struct TextInput {
    char* buffer;
    size_t size;
    int result;  // 0 open, 1 OK, 2 cancelled
    GtkWidget* window;
    GtkWidget* edit;
};

// The buffer always holds the edit's whole text, cut at a character boundary.
static void CopyText(TextInput* input)
{
    WindowGetText(input->edit, input->buffer, input->size);
}

// Handler of the text buffer's "insert-text" signal. It lets an insertion through when it fits the
// caller's buffer together with the terminating zero. Otherwise it stops the insertion and inserts
// only the leading whole characters that fit.
static void LimitText(GtkTextBuffer* buffer, GtkTextIter* where, gchar* text, gint length, gpointer data)
{
    TextInput* input = (TextInput*)data;
    gint have = gtk_text_buffer_get_char_count(buffer);
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    gchar* all = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
    size_t bytes = strlen(all);
    g_free(all);
    (void)have;
    // Free bytes left for the new text, counting the terminating zero: size 10 with 7 bytes
    // already typed leaves 2, and size 8 with 7 bytes leaves 0.
    size_t room = input->size > bytes + 1 ? input->size - 1 - bytes : 0;
    if ((size_t)length <= room)
        return;
    // Keep what fits, never half a character.
    const gchar* end = text;
    // Steps over whole UTF-8 characters while the prefix up to the next one still fits. With room
    // 2, inserting "äb" keeps the two bytes of "ä" and drops "b".
    while (*end && (size_t)(g_utf8_next_char(end) - text) <= room)
        end = g_utf8_next_char(end);
    g_signal_stop_emission_by_name(buffer, "insert-text");
    if (end > text) {
        // The handler is blocked around its own re-insertion; otherwise the shortened insert would
        // come back into it.
        g_signal_handlers_block_by_func(buffer, (gpointer)LimitText, data);
        gtk_text_buffer_insert(buffer, where, text, (gint)(end - text));
        g_signal_handlers_unblock_by_func(buffer, (gpointer)LimitText, data);
    }
}

// Commands from the panel. Id 10 is the edit, and its text is copied into the buffer. OK (1)
// copies once more and closes; Abbrechen (2) closes without a final copy. Any other id is ignored.
static void TextInputCommand(int id, UiWindow, void* data)
{
    TextInput* input = (TextInput*)data;
    if (id == 10) {
        CopyText(input);
    } else if (id == 1 || id == 2) {
        if (id == 1)
            CopyText(input);
        input->result = id;
        gtk_widget_destroy(input->window);
    }
}

// Runs however the window goes away. A close through the window manager, with no button pressed,
// counts as cancelled.
static void TextInputGone(GtkWidget*, gpointer data)
{
    TextInput* input = (TextInput*)data;
    if (input->result == 0)
        input->result = 2;
    input->window = nullptr;
}

// Shows the caller's buffer as the prompt and lets the user type a replacement into that same
// buffer, up to size - 1 bytes. Returns 1 after OK, and 0 after cancel, a close, a null buffer or
// a zero size.
int TextInputDialog(UiWindow owner, const char* title, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    HeaderPaint paint;
    paint.icon = UiLoadIcon(407, 32);
    // The prompt is copied out of the buffer before the next line empties the buffer for the
    // answer.
    paint.text = buffer;
    paint.x = 12, paint.y = 66, paint.width = 468;
    buffer[0] = 0;

    TextInput input = {buffer, size, 0, nullptr, nullptr};
    GtkWidget* window = DialogWindow(owner, title ? title : "");
    input.window = window;

    // The prompt wrapped at 468 pixels; its height in whole layout units.
    PangoLayout* layout = gtk_widget_create_pango_layout(window, paint.text.c_str());
    pango_layout_set_font_description(layout, UiFont());
    pango_layout_set_width(layout, 468 * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    int textHeight;
    pango_layout_get_pixel_size(layout, nullptr, &textHeight);
    g_object_unref(layout);
    // The text height is rounded up to whole 12-pixel units: 30 pixels give 36, so the window is
    // 36 + 234 = 270 pixels high.
    int rectHeight = (textHeight + 11) / 12 * 12;
    int width = 468 + 24, height = rectHeight + 234;

    GtkWidget* panel = UiPanelNew(window, width, height);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, width, height);
    gtk_fixed_put(GTK_FIXED(panel), area, 0, 0);
    g_signal_connect(area, "draw", G_CALLBACK(PaintHeader), &paint);
    // The edit's row below the header and prompt: with rectHeight 36 it is (36 + 18) / 12 + 5 = 9.
    // The buttons sit at d + 11, one past the edit's height of 10.
    int d = (rectHeight + 18) / 12 + 5;
    input.edit = CreateEditMultiline(panel, 10, "", 1, d, 39, 10);
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(input.edit));
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "insert-text", G_CALLBACK(LimitText), &input);
    CreateButton(panel, 1, "OK", 1, d + 11, 6, 2);
    CreateButton(panel, 2, "Abbrechen", 7.5, d + 11, 6, 2);
    UiSetCommandHandler(panel, TextInputCommand, &input);
    g_signal_connect(window, "destroy", G_CALLBACK(TextInputGone), &input);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    GtkWidget* ownerWindow = owner ? gtk_widget_get_toplevel(owner) : nullptr;
    GtkWidget* ownerContent = ownerWindow && GTK_IS_BIN(ownerWindow) ? gtk_bin_get_child(GTK_BIN(ownerWindow)) : nullptr;
    // The owner's content is disabled while the dialog is open. It is re-enabled afterwards only
    // if it was enabled before, so a caller that had already disabled it finds it still disabled.
    bool ownerWasEnabled = ownerContent && gtk_widget_get_sensitive(ownerContent);
    if (ownerWasEnabled)
        gtk_widget_set_sensitive(ownerContent, FALSE);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    // A nested main loop that ends only once a button or the destroy handler has set result.
    // Because of this, input and paint, which the callbacks point at, stay on this frame for the
    // window's whole life.
    while (input.result == 0)
        gtk_main_iteration();
    if (ownerWasEnabled)
        gtk_widget_set_sensitive(ownerContent, TRUE);
    if (paint.icon)
        g_object_unref(paint.icon);
    OwnerToFront(owner);
    return input.result == 1;
}

// ---------------------------------------------------------------------------------------
// Shutdown reason

struct Reason {
    const char* button;
    const char* log;
};
// Index i is both the id of the button that shows the button text and the entry whose log text
// gets logged.
static const Reason kReasons[] = {
    {"Neukonfiguration", "configuration"},
    {"Allgemeinen Wartungsarbeiten", "maintenance"},
    {"Software/Hardware-Update", "update"},
    {"Sicherheitsproblem", "security problem"},
    {"Softwarefehler", "software error"},
};

struct ShutdownState {
    bool done;
    int result;  // -1 do not stop, else the reason's index
    GtkWidget* window;
    GtkWidget* check;
};

static void ShutdownCommand(int id, UiWindow, void* data)
{
    ShutdownState* state = (ShutdownState*)data;
    // Reason buttons are ids 0 to 4. Only choosing one of them stores the "Nicht mehr nachfragen"
    // box; the "do not stop" button leaves the profile as it was.
    if (id >= 0 && id < 5) {
        ProfileWriteBool("main", "noshutdownreason", ButtonIsChecked(state->check));
        state->result = id;
    } else if (id == 10) {
        state->result = -1;
    } else {
        return;
    }
    gtk_widget_destroy(state->window);
}

static void ShutdownGone(GtkWidget*, gpointer data)
{
    ShutdownState* state = (ShutdownState*)data;
    state->done = true;
    state->window = nullptr;
}

// Returns 1 at once when the profile says not to ask. Otherwise it returns 1 after a reason was
// chosen and logged, and 0 after "do not stop" or a close of the window, where result stays -1.
int ShutdownReasonDialog(UiWindow owner)
{
    if (ProfileGetBool("main", "noshutdownreason"))
        return 1;
    HeaderPaint paint;
    paint.icon = UiLoadIcon(401, 32);
    // No text is given, so the header shows just its band and icon.
    paint.x = paint.y = paint.width = 0;
    ShutdownState state = {false, -1, nullptr, nullptr};
    GtkWidget* window = DialogWindow(owner, "Dialogbehandlung beenden");
    state.window = window;
    GtkWidget* panel = UiPanelNew(window, 288, 288);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, 288, 288);
    gtk_fixed_put(GTK_FIXED(panel), area, 0, 0);
    g_signal_connect(area, "draw", G_CALLBACK(PaintHeader), &paint);
    CreateLabel(panel, 20, "Die Dialogbehandlung wird beendet wegen", 1, 5, 22, 2);
    for (int i = 0; i < 5; i++)
        CreateButton(panel, i, kReasons[i].button, 1, 7 + 2 * i, 22, 2);
    CreateButton(panel, 10, "Dialogbehandlung nicht beenden", 1, 18, 22, 2);
    state.check = CreateCheckBox(panel, 11, "Nicht mehr nachfragen", 1, 21, 22, 2);
    UiSetCommandHandler(panel, ShutdownCommand, &state);
    g_signal_connect(window, "destroy", G_CALLBACK(ShutdownGone), &state);
    gtk_window_move(GTK_WINDOW(window), 320, 240);
    gtk_widget_show_all(window);
    while (!state.done)
        gtk_main_iteration();
    if (paint.icon)
        g_object_unref(paint.icon);
    if (state.result >= 0)
        LogPrintf("request to stop dialog module, reason: %s", kReasons[state.result].log);
    OwnerToFront(owner);
    return state.result >= 0;
}
