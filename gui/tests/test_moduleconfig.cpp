// Plug-in configuration: GetConfigInfo of a real adapter library, and the dialog built from
// its table driven through GTK.
#include "moduleconfig.h"
#include "paneltest.h"

#include "profile.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Signature of an export of the test adapter that sets what its GetConfigInfo reports: the table,
// the row count and the result.
typedef void (*SetTableFn)(ConfigInfoItem* table, int32_t count, int32_t result);

SetTableFn PluginSetTable()
{
    // The handle is never closed, so the library, and the table it was given, stay loaded for
    // later ModuleConfigure calls.
    void* lib = dlopen(CONFIG_PLUGIN, RTLD_NOW | RTLD_LOCAL);  // the same handle ModuleConfigure gets
    EXPECT_NE(lib, nullptr) << dlerror();
    // Yields nullptr if the library or the export is missing; callers assert on that.
    return lib ? (SetTableFn)dlsym(lib, "ConfigPluginSetTable") : nullptr;
}

std::string Profile(const char* section, const char* key)
{
    // The result becomes a std::string while buf still exists.
    char buf[512];
    return ProfileGetString(section, key, buf, sizeof buf);
}

// Runs the dialog; act gets the dialog window and presses a button itself.
std::function<void(UiWindow)> g_act;
// ModuleConfigDialogHook takes a plain function pointer, so the std::function in g_act is reached
// through this function.
void RunHook(UiWindow dialog)
{
    g_act(dialog);
}

int RunDialog(const ConfigInfoItem* table, int count, std::function<void(UiWindow)> act)
{
    g_act = std::move(act);
    // The hook is reset afterwards, so later dialogs do not run the test's action.
    ModuleConfigDialogHook = RunHook;
    int r = ModuleConfigDialog(nullptr, "Test", table, count);
    ModuleConfigDialogHook = nullptr;
    return r;
}

std::string Text(UiWindow w)
{
    // Starts empty, so a control with no text reads as "".
    char buf[512] = "";
    WindowGetText(w, buf, sizeof buf);
    return buf;
}

int ChildY(UiWindow control)
{
    GtkWidget* parent = gtk_widget_get_parent(control);
    int y = -1;
    // Reads the control's "y" child property from its parent container; the result stays -1 if
    // nothing is written.
    gtk_container_child_get(GTK_CONTAINER(parent), control, "y", &y, nullptr);
    return y;
}

void Click(UiWindow dialog, int id)
{
    UiWindow b = UiFindControl(dialog, id);
    // ASSERT_NE returns only from this helper, not from the test.
    ASSERT_NE(b, nullptr) << id;
    gtk_button_clicked(GTK_BUTTON(b));
}

ConfigInfoItem Row(const char* section, const char* key, const char* label, int32_t type, uint32_t max)
{
    // Value-initialised, so every field not set below is zero.
    ConfigInfoItem item{};
    item.section = section;
    item.key = key;
    item.label = label;
    item.type = type;
    item.maxLength = max;
    return item;
}

// Pixels of the square (x, y, size) of a rendering of the widget that are not white.
int ColouredPixels(GtkWidget* widget, int x, int y, int size)
{
    int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    // Renders the widget onto a new ARGB32 surface the size of its allocation.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    // Flushing finishes the drawing before the raw pixels are read.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface), count = 0;
    // The square is clipped to the surface. Each pixel is read as one uint32, and only opaque
    // white, 0xFFFFFFFF, counts as empty.
    for (int row = y; row < y + size && row < height; row++)
        for (int col = x; col < x + size && col < width; col++)
            if (((const uint32_t*)(data + row * stride))[col] != 0xFFFFFFFFu)
                count++;
    cairo_surface_destroy(surface);
    return count;
}

bool WholeTextSelected(UiWindow edit)
{
    // True only for a selection from 0 to the text length. With no selection the bounds call is
    // false, so an empty entry also gives false.
    int start = 0, end = 0;
    return gtk_editable_get_selection_bounds(GTK_EDITABLE(edit), &start, &end) && start == 0 &&
           end == gtk_entry_get_text_length(GTK_ENTRY(edit));
}

}  // namespace

// The dialog's icon comes from the program folder the build stages.
class ModuleConfig : public PanelTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, then the icon folder is set.
        PanelTest::SetUp();
        UiSetModule(ORVA_STAGE_DIR "/icons/");
    }
    void TearDown() override
    {
        // Undone in reverse order of SetUp.
        UiSetModule(nullptr);
        PanelTest::TearDown();
    }
};

TEST_F(ModuleConfig, ConfigureAnswersWhetherTheAdapterOffersSettings)
{
    SetTableFn setTable = PluginSetTable();
    ASSERT_NE(setTable, nullptr);
    // One number row is enough to count as offering settings.
    ConfigInfoItem rows[1] = {Row("recog", "level", "Pegel", CONFIG_TYPE_NUMBER, 0)};
    struct {
        ConfigInfoItem* table;
        int32_t count, result;
        int offers;
    } cases[] = {
        {rows, 1, 1, 1},
        {rows, 0, 1, 0},     // no rows
        {rows, -1, 1, 0},
        {nullptr, 1, 1, 0},  // no table
        {rows, 1, 0, 0},     // the call fails
    };
    // Without a title, ModuleConfigure opens no dialog and answers 1 only when the call succeeds
    // with a table of at least one row. A count of 0 or -1, a null table or a result of 0 each
    // give 0.
    for (auto& c : cases) {
        setTable(c.table, c.count, c.result);
        EXPECT_EQ(ModuleConfigure(CONFIG_PLUGIN, nullptr), c.offers) << c.count << " " << c.result;
    }
    // A path that cannot be loaded also answers 0.
    EXPECT_EQ(ModuleConfigure("/nonexistent/adapter.oba", nullptr), 0);
    // A library without the export (the test program's own libc will do).
    EXPECT_EQ(ModuleConfigure("libc.so.6", nullptr), 0);

    // With a title the dialog opens; "OK" saves.
    setTable(rows, 1, 1);
    ProfileWriteInt("recog", "level", 7);
    g_act = [](UiWindow dialog) {
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "<Testerkenner> Konfiguration");
        // Row edits take ids from 1000 up, so 1000 is the first row. Entering 12 and pressing
        // control 1 saves it.
        WindowSetText(UiFindControl(dialog, 1000), "12");
        Click(dialog, 1);
    };
    ModuleConfigDialogHook = RunHook;
    EXPECT_EQ(ModuleConfigure(CONFIG_PLUGIN, "<Testerkenner> Konfiguration"), 1);
    ModuleConfigDialogHook = nullptr;
    EXPECT_EQ(ProfileGetInt("recog", "level"), 12);
    // Empties the adapter's table so no later test sees these rows.
    setTable(nullptr, 0, 0);
}

TEST_F(ModuleConfig, ThreeRowsShowProfileValuesAndSave)
{
    // A null value removes the key, so the number row has nothing stored.
    ProfileWriteString("recog", "level", nullptr);
    ProfileWriteString("recog", "model", "de-DE");
    ProfileWriteString("recog", "folder", nullptr);
    ConfigInfoItem rows[3] = {
        Row("recog", "level", "Pegel", CONFIG_TYPE_NUMBER, 0),
        Row("recog", "model", "Modell", CONFIG_TYPE_TEXT, 40),
        Row("recog", "folder", "Ordner", CONFIG_TYPE_FOLDER, 100),
    };
    int r = RunDialog(rows, 3, [](UiWindow dialog) {
        UiWindow number = UiFindControl(dialog, 1000);
        ASSERT_NE(number, nullptr);
        EXPECT_EQ(Text(number), "0");  // empty key
        // A number row allows 9 characters, is right-aligned and shows "0" for a missing key.
        EXPECT_EQ(gtk_entry_get_max_length(GTK_ENTRY(number)), 9);
        EXPECT_EQ(gtk_entry_get_alignment(GTK_ENTRY(number)), 1.0f);
        UiWindow text = UiFindControl(dialog, 1001);
        EXPECT_EQ(Text(text), "de-DE");
        EXPECT_EQ(gtk_entry_get_max_length(GTK_ENTRY(text)), 40);
        UiWindow folder = UiFindControl(dialog, 1002);
        EXPECT_EQ(Text(folder), CONFIG_FOLDER_PLACEHOLDER);
        EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(folder)));
        // Controls numbered 2000 plus the row index exist only for folder rows, so there is a 2002
        // but no 2000.
        EXPECT_NE(UiFindControl(dialog, 2002), nullptr);  // "Suchen" of the folder row
        EXPECT_EQ(UiFindControl(dialog, 2000), nullptr);
        // "OK" and "Abbrechen" on row 2 * 3 + 7 = 13.
        EXPECT_EQ(ChildY(UiFindControl(dialog, 1)), 13 * 12 + 1);
        EXPECT_EQ(ChildY(UiFindControl(dialog, 2)), 13 * 12 + 1);
        WindowSetText(number, "42");
        WindowSetText(text, "en-US");
        Click(dialog, 1);
    });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(Profile("recog", "level"), "42");
    EXPECT_EQ(Profile("recog", "model"), "en-US");
    EXPECT_EQ(Profile("recog", "folder"), "");  // the placeholder is saved empty
}

TEST_F(ModuleConfig, CancelLeavesTheProfileAndLongValuesStayWhole)
{
    std::string longValue(60, 'x');
    ProfileWriteString("tts", "voice", longValue.c_str());
    ProfileWriteString("tts", "odd", "keep");
    ConfigInfoItem rows[2] = {
        Row("tts", "voice", "Stimme", CONFIG_TYPE_TEXT, 20),
        Row("tts", "odd", "Unbekannt", 9, 10),
    };
    int r = RunDialog(rows, 2, [&](UiWindow dialog) {
        UiWindow voice = UiFindControl(dialog, 1000);
        // The limit grows to the stored value's length, so nothing is cut.
        EXPECT_EQ(gtk_entry_get_max_length(GTK_ENTRY(voice)), 60);
        EXPECT_EQ(Text(voice), longValue);
        EXPECT_EQ(UiFindControl(dialog, 1001), nullptr);  // unknown type: no control
        WindowSetText(voice, "changed");
        // Control 2 cancels: the result is 0 and the typed text is dropped.
        Click(dialog, 2);
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Profile("tts", "voice"), longValue);

    // OK with nothing changed writes the full 60-character value back and leaves the unknown row's
    // key alone.
    r = RunDialog(rows, 2, [&](UiWindow dialog) { Click(dialog, 1); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(Profile("tts", "voice"), longValue);
    EXPECT_EQ(Profile("tts", "odd"), "keep");  // an unknown type is not saved

    // With no rows, no dialog opens and the result is 0.
    EXPECT_EQ(ModuleConfigDialog(nullptr, "Leer", rows, 0), 0);
}

TEST_F(ModuleConfig, HeadShowsTheIconAndEditsSelectTheirTextWhenFocused)
{
    ProfileWriteString("recog", "model", "de-DE");
    ProfileWriteString("recog", "folder", nullptr);
    ConfigInfoItem rows[3] = {
        Row("recog", "model", "Modell", CONFIG_TYPE_TEXT, 40),
        Row("recog", "folder", "Ordner", CONFIG_TYPE_FOLDER, 100),
        Row("recog", "level", "Pegel", CONFIG_TYPE_NUMBER, 0),
    };
    int r = RunDialog(rows, 3, [](UiWindow dialog) {
        // Waits for a mapped, active dialog before the focus and selection checks.
        ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(dialog) && gtk_window_is_active(GTK_WINDOW(dialog)); },
                              10000));
        // The icon at (8, 8) in 32 x 32 on the white band.
        GtkWidget* panel = gtk_bin_get_child(GTK_BIN(dialog));
        // The icon square must hold over 100 non-white pixels, and the square beside it, starting
        // at x 48, none at all.
        EXPECT_GT(ColouredPixels(panel, 8, 8, 32), 100);
        EXPECT_EQ(ColouredPixels(panel, 48, 8, 32), 0);

        // Focused by the keyboard (the read-only folder row too), then by a click.
        for (int id : {1001, 1002}) {
            // Focus moves by grab_focus rather than a click; the read-only folder row selects its
            // whole text too.
            UiWindow edit = UiFindControl(dialog, id);
            gtk_widget_grab_focus(edit);
            EXPECT_TRUE(PumpUntil([&] { return WholeTextSelected(edit); }, 3000)) << id;
        }
        UiWindow model = UiFindControl(dialog, 1000);
        // Then a real pointer click at (6, 6) inside the first edit; the whole text must still be
        // selected after it.
        ASSERT_TRUE(guitest::Click(model, 6, 6));
        EXPECT_TRUE(PumpUntil([&] { return WholeTextSelected(model); }, 3000));
        // Leaves through control 2, so the dialog returns 0.
        Click(dialog, 2);
    });
    EXPECT_EQ(r, 0);
}
