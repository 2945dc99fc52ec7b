// Window helpers under a private Xvfb display: grid placement, text prefixes, commands,
// message boxes, the saved window rectangle, display levels and the wait window.
#include "../../../gui/tests/guitest.h"

#include "platform.h"
#include "registry.h"
#include "testenv.h"
#include "ui.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Each test gets a fresh toplevel window holding a 600 x 400 panel, a temporary folder tree and a
// display from the shared fixture; the window is only shown when a test calls Realize, so tests
// that only read widget properties never map it.
class UiTest : public ::testing::Test {
protected:
    GtkWidget* window = nullptr;
    GtkWidget* panel = nullptr;
    std::string dir;

    void SetUp() override
    {
        ASSERT_TRUE(guitest::DisplayUp()) << testenv::LogText();
        // An empty result means no folder was made, and every later path built from it would point
        // into the working directory.
        dir = testenv::MakeTempDir("ui");
        ASSERT_FALSE(dir.empty());
        testenv::UseFolders(dir + "machine", dir);
        // The variable is overwritten (last argument 1), so user configuration lookups that go
        // through the standard XDG variable stay inside the temporary tree.
        setenv("XDG_CONFIG_HOME", (dir + "config").c_str(), 1);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Every control of a test is put on this panel; UiPanelNew adds it to the window because a
        // window is a container.
        panel = UiPanelNew(window, 600, 400);
    }
    void TearDown() override
    {
        // The message box hook is process-wide, so a hook set by one test would otherwise answer
        // the boxes of the next.
        UiSetMsgBoxHook(nullptr);
        if (window)
            gtk_widget_destroy(window);
        // Pending events of the destroyed window run before its folder is removed.
        guitest::Pump();
        testenv::RemoveTree(dir);
    }
    // Shows the window and waits until every control has its place.
    void Realize()
    {
        gtk_widget_show_all(window);
        ASSERT_TRUE(guitest::WaitUntil([&] { return gtk_widget_get_mapped(window); }));
        guitest::Pump();
    }
};

// One handler call as Record saw it; g_commands collects them in call order and is cleared by the
// test that installs Record.
struct Command {
    int id;
    GtkWidget* control;
};
std::vector<Command> g_commands;
// Matches the UiCommandHandler signature; the user pointer is not needed because results go to the
// global vector.
void Record(int id, UiWindow control, void*)
{
    g_commands.push_back({id, control});
}

}  // namespace

TEST_F(UiTest, ControlsSitOnTheGridWithAOnePixelGap)
{
    struct Case {
        const char* name;
        GtkWidget* control;
        int x, y, w, h;
    } cases[] = {
        {"button", CreateButton(panel, 1, "Start", 1, 2, 6, 2), 13, 25, 70, 22},
        {"fraction", CreateButton(panel, 2, "x", 15.95, 3.5, 2.5, 2), 192, 43, 28, 22},
        {"label", CreateLabel(panel, 3, "|Mitte", 1, 5, 10, 2), 13, 61, 118, 22},
        {"edit", CreateEdit(panel, 4, "abc", 12, 5, 8, 2), 145, 61, 94, 22},
        {"check", CreateCheckBox(panel, 5, "an", 1, 8, 10, 2), 13, 97, 118, 22},
        {"spin", CreateSpinEdit(panel, 6, "5", 12, 8, 8, 2, 0, 10), 145, 97, 94, 22},
        {"group box", CreateGroupBox(panel, 7, "Gruppe", 1, 11, 20, 8), 13, 133, 238, 88},
        // A combo box shows one line, whatever the height of its list.
        {"combo", CreateComboList(panel, 8, "", 22, 1, 10, 10), 265, 13, 118, 22},
        {"multiline", CreateEditMultiline(panel, 9, "a\nb", 22, 4, 10, 5), 265, 49, 118, 58},
    };
    // Allocations are only final once the window is mapped and its events have run.
    Realize();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        GtkAllocation a;
        gtk_widget_get_allocation(c.control, &a);
        EXPECT_EQ(c.x, a.x);
        EXPECT_EQ(c.y, a.y);
        EXPECT_EQ(c.w, a.width);
        EXPECT_EQ(c.h, a.height);
    }
    // cases[3] is the edit created with id 4.
    EXPECT_EQ(cases[3].control, UiFindControl(window, 4));
    EXPECT_EQ(nullptr, UiFindControl(window, 99));
    // Id 0 is a control's id, not that of a window without one.
    GtkWidget* zero = CreateButton(panel, 0, "Null", 40, 1, 4, 2);
    // The control with id 0 is placed after Realize and still found, because the lookup walks the
    // widget tree.
    EXPECT_EQ(zero, UiFindControl(window, 0));
    // 18 pixels at 12 pixels per unit are 1.5 units; both axes use the same scale.
    EXPECT_DOUBLE_EQ(1.5, GridUnitsX(18));
    EXPECT_DOUBLE_EQ(GridUnitsX(7), GridUnitsY(7));
}

// Edits take "<", "|", ">" and "!" in any order until the first other character; "<" leaves the
// alignment as it is, so "<!>x" ends right-aligned. Spin edits check each prefix once in fixed
// order with the later one winning: "|>3" ends right, "|!4" ends left and read-only because "!"
// resets the alignment. A password edit does not take "!", and "a<b" has no prefix since it starts
// with "a".
TEST_F(UiTest, TextPrefixesSetAlignmentAndReadOnly)
{
    struct Case {
        const char* name;
        GtkWidget* control;
        const char* text;
        float align;
        bool editable;
    } cases[] = {
        {"edit read-only right", CreateEdit(panel, 1, "!>42", 0, 0, 5, 2), "42", 1, false},
        {"edit any order", CreateEdit(panel, 2, "<!>x", 0, 2, 5, 2), "x", 1, false},
        {"edit centred", CreateEditNumber(panel, 3, "|7", 0, 4, 5, 2), "7", 0.5f, true},
        {"spin last decides", CreateSpinEdit(panel, 4, "|>3", 0, 6, 5, 2, 0, 9), "3", 1, true},
        {"spin read-only", CreateSpinEdit(panel, 5, "|!4", 0, 8, 5, 2, 0, 9), "4", 0, false},
        {"password right", CreatePasswordEdit(panel, 6, "<>geheim", 0, 10, 5, 2), "geheim", 1, true},
        {"no prefix", CreateEdit(panel, 7, "a<b", 0, 12, 5, 2), "a<b", 0, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        char text[64];
        WindowGetText(c.control, text, sizeof text);
        EXPECT_STREQ(c.text, text);
        EXPECT_FLOAT_EQ(c.align, gtk_entry_get_alignment(GTK_ENTRY(c.control)));
        EXPECT_EQ(c.editable, (bool)gtk_editable_get_editable(GTK_EDITABLE(c.control)));
    }
    // cases[5] is the password edit, whose text is hidden.
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(cases[5].control)));

    // Labels check "<", then "|", then ">", each once: "<|>alle" takes all three and ends
    // right-aligned, while "|<falsch" only loses its "|" because "<" was tested before it.
    struct LabelCase {
        const char* text;
        const char* shown;
        float align;
    } labels[] = {{"<links", "links", 0}, {"|mitte", "mitte", 0.5f}, {">rechts", "rechts", 1},
                  {"<|>alle", "alle", 1}, {"|<falsch", "<falsch", 0.5f}, {"plain", "plain", 0}};
    for (auto& l : labels) {
        SCOPED_TRACE(l.text);
        GtkWidget* label = CreateLabel(panel, 20, l.text, 10, 0, 5, 2);
        EXPECT_STREQ(l.shown, gtk_label_get_text(GTK_LABEL(label)));
        EXPECT_FLOAT_EQ(l.align, gtk_label_get_xalign(GTK_LABEL(label)));
    }

    // The number edit takes digits only; editing can be switched back and forth.
    gtk_editable_set_position(GTK_EDITABLE(cases[2].control), -1);
    // Position 1 is after the "7"; the digit filter turns "1a2" into "12" and inserts that there,
    // giving "712".
    int pos = 1;
    gtk_editable_insert_text(GTK_EDITABLE(cases[2].control), "1a2", 3, &pos);
    EXPECT_EQ(712, WindowGetInt(cases[2].control));
    // cases[0] was created read-only with "!"; EditSetWritable makes it editable again.
    EditSetWritable(cases[0].control, 1);
    EXPECT_TRUE(gtk_editable_get_editable(GTK_EDITABLE(cases[0].control)));
}

TEST_F(UiTest, SpinRangeAndComboSelection)
{
    GtkWidget* ranged = CreateSpinEdit(panel, 1, "50", 0, 0, 5, 2, 1, 9);
    GtkWidget* open = CreateSpinEdit(panel, 2, "50", 0, 2, 5, 2, 7, 7);
    double lo, hi;
    gtk_spin_button_get_range(GTK_SPIN_BUTTON(ranged), &lo, &hi);
    EXPECT_EQ(1, lo);
    EXPECT_EQ(9, hi);
    // "50" lies above the range 1 to 9, so the spin button holds it at 9.
    EXPECT_EQ(9, WindowGetInt(ranged));
    gtk_spin_button_get_range(GTK_SPIN_BUTTON(open), &lo, &hi);
    // Equal bounds (7, 7) count as no range, so the default 0 to 100 applies and 50 stays.
    EXPECT_EQ(0, lo);
    EXPECT_EQ(100, hi);
    EXPECT_EQ(50, WindowGetInt(open));

    GtkWidget* combo = CreateComboList(panel, 3, "", 0, 4, 8, 8);
    for (const char* s : {"alpha", "beta", "gamma"})
        ComboAddString(combo, s);
    // A match returns 1 and selects its index, 2 for the third string.
    EXPECT_EQ(1, ComboSelectString(combo, "gamma"));
    EXPECT_EQ(2, gtk_combo_box_get_active(GTK_COMBO_BOX(combo)));
    EXPECT_EQ(0, ComboSelectString(combo, "Gamma"));  // exact match only
    // A string without a match selects the first item rather than keeping the old selection.
    EXPECT_EQ(0, gtk_combo_box_get_active(GTK_COMBO_BOX(combo)));
    char text[32];
    WindowGetText(combo, text, sizeof text);
    EXPECT_STREQ("alpha", text);

    GtkWidget* edit = CreateComboEdit(panel, 4, "frei", 0, 6, 8, 2);
    ComboAddString(edit, "eins");
    WindowGetText(edit, text, sizeof text);
    EXPECT_STREQ("frei", text);
    // For the combo with an entry, selecting a list item replaces the typed text "frei".
    EXPECT_EQ(1, ComboSelectString(edit, "eins"));
    WindowGetText(edit, text, sizeof text);
    EXPECT_STREQ("eins", text);
}

TEST_F(UiTest, IconIdsMakeImagesAndMissingIconsDoNotBreak)
{
    std::string icons = dir + "icons/";
    ASSERT_EQ(0, system(("mkdir -p " + icons).c_str()));
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 24, 24);
    gdk_pixbuf_fill(pixbuf, 0xff0000ff);
    // A 24 x 24 red image saved as 300.png, the name the icon loader builds from the number.
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, (icons + "300.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    // Icon lookups now use the test folder; the reset at the end makes later code fall back to the
    // program folder's icons.
    UiSetModule(icons.c_str());

    // UiIsIconId accepts UI_ICON(300) as an icon id, so the button gets an image child instead of
    // a label.
    GtkWidget* button = CreateButton(panel, 1, UI_ICON(300), 0, 0, 3, 3);
    GtkWidget* image = gtk_button_get_image(GTK_BUTTON(button));
    ASSERT_TRUE(image && GTK_IS_IMAGE(image));
    GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(image));
    ASSERT_TRUE(shown);
    EXPECT_EQ(24, gdk_pixbuf_get_width(shown));
    // A label given an icon id is an image widget, not a GtkLabel.
    GtkWidget* label = CreateLabel(panel, 2, UI_ICON(300), 4, 0, 3, 3);
    EXPECT_TRUE(GTK_IS_IMAGE(label));
    GtkWidget* toggle = CreateToggleButton(panel, 3, UI_ICON(301), 8, 0, 3, 3);  // no such file
    // A missing file still yields the themed "image-missing" image, so the button is not left
    // empty.
    EXPECT_TRUE(gtk_button_get_image(GTK_BUTTON(toggle)));
    EXPECT_EQ(nullptr, UiLoadIcon(301, 32));
    // With a size, the 24-pixel file is scaled to fit 48 x 48.
    GdkPixbuf* scaled = UiLoadIcon(300, 48);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(48, gdk_pixbuf_get_height(scaled));
    g_object_unref(scaled);
    // Any pointer value below 0x10000 counts as an icon id; a real string address does not.
    EXPECT_TRUE(UiIsIconId(UI_ICON(0xFFFF)));
    EXPECT_FALSE(UiIsIconId("text"));
    UiSetModule(nullptr);
}

TEST_F(UiTest, UserActionsReachTheHandlerAndProgramChangesDoNot)
{
    // g_commands is global, so calls recorded by earlier tests must not count here.
    g_commands.clear();
    UiSetCommandHandler(panel, Record, nullptr);
    GtkWidget* button = CreateButton(panel, 10, "OK", 0, 0, 4, 2);
    GtkWidget* inner = UiPanelNew(panel, 200, 100);  // a nested panel reports to the outer handler
    GtkWidget* a = CreateToggleButton(inner, 11, "A", 0, 0, 4, 2);
    GtkWidget* b = CreateToggleButton(inner, 12, "B", 4, 0, 4, 2);
    GtkWidget* edit = CreateEdit(panel, 13, "", 0, 3, 4, 2);
    GtkWidget* combo = CreateComboList(panel, 14, "", 0, 6, 4, 2);
    ComboAddString(combo, "x");
    ComboAddString(combo, "y");
    Realize();

    // Program changes stay quiet.
    ButtonSetChecked(a, 1);
    WindowSetText(edit, "vorher");
    ComboSelectString(combo, "y");
    // These helpers raise a quiet counter around their change, so the signals it causes stop
    // before the handler.
    EXPECT_TRUE(g_commands.empty());

    // Direct GTK calls act like the user: they emit the same signals without the quiet counter.
    gtk_button_clicked(GTK_BUTTON(button));
    gtk_button_clicked(GTK_BUTTON(b));
    // Called directly rather than through WindowSetText, so this change reports.
    gtk_entry_set_text(GTK_ENTRY(edit), "getippt");
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    ASSERT_EQ(4u, g_commands.size());
    EXPECT_EQ(10, g_commands[0].id);
    EXPECT_EQ(12, g_commands[1].id);  // the released button A does not report
    EXPECT_EQ(13, g_commands[2].id);
    EXPECT_EQ(14, g_commands[3].id);
    EXPECT_EQ(combo, g_commands[3].control);
    // Clicking B released A, which the program had pressed.
    EXPECT_TRUE(ButtonIsChecked(b));
    EXPECT_FALSE(ButtonIsChecked(a));

    // A new group keeps its own pressed button.
    GtkWidget* c = CreateToggleButton(inner, 15, "C", 0, 3, 4, 2);
    // WindowSetGroup takes C out of the A/B group and makes it the panel's last toggle, so D,
    // created next, joins C instead.
    WindowSetGroup(c);
    GtkWidget* d = CreateToggleButton(inner, 16, "D", 4, 3, 4, 2);
    // Pressing D releases C within their own group and leaves B pressed in the old one.
    gtk_button_clicked(GTK_BUTTON(d));
    EXPECT_TRUE(ButtonIsChecked(b));
    EXPECT_TRUE(ButtonIsChecked(d));
    EXPECT_FALSE(ButtonIsChecked(c));
}

TEST_F(UiTest, TextHelpersKeepUtf8AndChangeOnlyWhenNeeded)
{
    // The single byte 0xC4 is not valid UTF-8, so the text is converted from Latin-1 to "Ärger".
    GtkWidget* label = CreateStatic(panel, 1, "\xC4rger", 0, 0, 10, 2);  // Latin-1 input
    char text[16];
    WindowGetText(label, text, sizeof text);
    EXPECT_STREQ("Ärger", text);
    WindowSetText(label, "Grüße");
    // "Grüße" is 7 bytes in UTF-8; with room for 4 the cut falls after "Grü" (G, r and the two
    // bytes of ü), right before the first byte of ß, so nothing has to be backed off.
    EXPECT_EQ(4, WindowGetText(label, text, 5));  // cut before a character, never inside it
    EXPECT_STREQ("Grü", text);
    GtkWidget* line = CreateGroupLine(panel, 2, "Kopf", 0, 3, 20, 2);
    WindowGetText(line, text, sizeof text);
    EXPECT_STREQ("Kopf", text);

    GtkWidget* edit = CreateEdit(panel, 3, "gleich", 0, 6, 10, 2);
    int changes = 0;
    g_signal_connect(edit, "changed", G_CALLBACK(+[](GtkWidget*, gpointer n) { ++*(int*)n; }), &changes);
    // Equal text is not set again, so no "changed" signal fires.
    WindowSetTextIfChanged(edit, "gleich");
    EXPECT_EQ(0, changes);
    WindowSetTextIfChanged(edit, "anders");
    EXPECT_GT(changes, 0);
    // WindowGetInt uses atoi, which gives 0 for text without leading digits.
    EXPECT_EQ(0, WindowGetInt(edit));
}

TEST_F(UiTest, MessageBoxHookAnswersAndTimeoutClosesTheBox)
{
    // Static because the hook is a plain function pointer: a lambda converted with + cannot
    // capture.
    static std::string seen;
    UiSetMsgBoxHook(+[](const char* text, const char* caption, unsigned type) {
        seen = std::string(caption) + "|" + text + "|" + std::to_string(type);
        return (int)IDNO;
    });
    EXPECT_EQ(IDNO, MsgBoxPrintf(MB_YESNO | MB_ICONQUESTION, "Frage", "Wert %d?", 5));
    // The hook receives caption, text and the type flags unchanged; the two flags combine to 36.
    EXPECT_EQ("Frage|Wert 5?|36", seen);
    EXPECT_EQ(IDNO, MsgBoxError(MB_OK, "Fehler", ENOENT, "Datei %s", "x"));
    // MsgBoxError appends a newline and the system's error text when the formatted text does not
    // end in a newline.
    EXPECT_EQ("Fehler|Datei x\n" + std::string(strerror(ENOENT)) + "|0", seen);
    EXPECT_EQ(IDNO, MsgBoxError(MB_OK, "Fehler", EACCES, "Zeile\n"));
    // A format already ending in a newline gets no second one.
    EXPECT_EQ("Fehler|Zeile\n" + std::string(strerror(EACCES)) + "|0", seen);

    // A hook answering 0 lets the real box show; it closes itself after the time.
    UiSetMsgBoxHook(+[](const char*, const char*, unsigned) { return 0; });
    // The 100 ms timer answers the real dialog with IDTIMEOUT.
    EXPECT_EQ(IDTIMEOUT, MsgBoxTimeout(nullptr, "gleich weg", "Info", MB_OK, 100));
    UiSetMsgBoxHook(nullptr);
    // A real box answered by a button press.
    guint answer = g_timeout_add(50, +[](gpointer) -> gboolean {
        // Runs every 50 ms until removed and answers any open message dialog with IDCANCEL, as a
        // button press would.
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
            if (GTK_IS_MESSAGE_DIALOG(l->data))
                gtk_dialog_response(GTK_DIALOG(l->data), IDCANCEL);
        g_list_free(all);
        return G_SOURCE_CONTINUE;
    }, nullptr);
    EXPECT_EQ(IDCANCEL, MsgBox(window, "Weiter?", "Frage", MB_OKCANCEL));
    // The source returns G_SOURCE_CONTINUE, so it has to be removed by hand.
    g_source_remove(answer);
}

TEST_F(UiTest, RestoredRectangleIsFittedToTheDesktop)
{
    struct Case {
        const char* name;
        int x, y, w, h;
        int ex, ey, ew, eh;
        int changed;
    } cases[] = {
        {"too large, off screen", 5000, 5000, 3000, 2000, 0, 0, 1920, 1080, 3},
        {"too small", 10, 10, 100, 100, 10, 10, 384, 256, 2},
        {"fits", 100, 100, 800, 600, 100, 100, 800, 600, 0},
        {"left of screen", -300, 50, 800, 600, 0, 50, 800, 600, 1},
        {"near the bottom", 100, 1050, 800, 600, 100, 480, 800, 600, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int x = c.x, y = c.y, w = c.w, h = c.h;
        // Size is clamped to the desktop with a floor of 384 x 256; a left edge beyond the right
        // border is put flush right, a top within 64 pixels of the bottom flush with the bottom,
        // and left and top are clamped to the origin. The result flags position (1) and size (2):
        // for "near the bottom", 1050 exceeds 1080 - 64 = 1016, so y becomes 1080 - 600 = 480.
        EXPECT_EQ(c.changed, UiFitRect(&x, &y, &w, &h, 0, 0, 1920, 1080));
        EXPECT_EQ(c.ex, x);
        EXPECT_EQ(c.ey, y);
        EXPECT_EQ(c.ew, w);
        EXPECT_EQ(c.eh, h);
    }
    // UiFitRect logs its input and each change it makes.
    std::string log = testenv::LogText();
    EXPECT_NE(std::string::npos,
              log.find("restore window sized 3000x2000 at 5000,5000 on desktop sized 1920x1080 at 0,0"));
    EXPECT_NE(std::string::npos, log.find(" changed window position to 0,0"));
    EXPECT_NE(std::string::npos, log.find(" changed window size to 1920x1080"));

    // Saved and restored through the user's store, on the real display (1280x1024).
    EXPECT_EQ(0, WindowRectRestore(window, "TestRect", 0));
    // An overwide rectangle is stored directly, so restoring has to fit it.
    int32_t stored[4] = {200, 150, 4000, 500};
    ASSERT_TRUE(RegProductSetBinary(1, "TestRect", stored, sizeof stored));
    // Width 4000 is clamped to the 1280-pixel display; height 500 fits as it is.
    ASSERT_EQ(1, WindowRectRestore(window, "TestRect", 0));
    Realize();
    ASSERT_TRUE(guitest::WaitUntil([&] {
        gint w, h;
        gtk_window_get_size(GTK_WINDOW(window), &w, &h);
        return w == 1280 && h == 500;
    }));
    // Saving reads back the window's actual size, not the stored one.
    ASSERT_TRUE(WindowRectSave(window, "TestRect"));
    int32_t back[4] = {};
    ASSERT_TRUE(RegProductGetBinary("TestRect", back, sizeof back));
    EXPECT_EQ(1280, back[2]);
    EXPECT_EQ(500, back[3]);
}

TEST_F(UiTest, DisplayLevelShowsExtendedControls)
{
    GtkWidget* plain = CreateButton(panel, 1, "immer", 0, 0, 4, 2);
    GtkWidget* extended = CreateButton(panel, 2, "erweitert", 0, 2, 4, 2);
    UiLevelRegister(extended, 5);
    UiLevelRegister(extended, 1);  // registered again: only the level changes
    // Level 0 is below the registered level 1, so the extended button is hidden; the unregistered
    // one is not touched.
    UiLevelSet(0);
    UiLevelApply();
    EXPECT_TRUE(gtk_widget_get_visible(plain));
    EXPECT_FALSE(gtk_widget_get_visible(extended));
    UiLevelSet(1);
    UiLevelApply();
    EXPECT_EQ(1, UiLevelGet());
    EXPECT_TRUE(gtk_widget_get_visible(extended));
    // A destroyed control leaves the table.
    gtk_widget_destroy(extended);
    // Applying after the destroy must not touch the freed widget; its destroy signal removed it
    // from the table.
    UiLevelSet(0);
    UiLevelApply();
    UiLevelSet(1);
}

TEST_F(UiTest, PathsAndFolderStart)
{
    struct Case {
        const char* path;
        int absolute;
    } cases[] = {{"/etc", 1}, {"C:\\x", 1}, {"c:/x", 1}, {"C:x", 0}, {"web", 0}, {"", 0}};
    // A drive letter counts only with a slash or backslash after the colon; the empty string is
    // relative.
    for (auto& c : cases)
        EXPECT_EQ(c.absolute, IsAbsolutePath(c.path)) << c.path;
    char out[512];
    // Backslashes become slashes, and "/web" is absolute, so it is kept as it is.
    ASSERT_TRUE(UiFolderStart("\\web", out, sizeof out));
    EXPECT_STREQ("/web", out);
    // A relative path is joined to the program folder.
    ASSERT_TRUE(UiFolderStart("daten\\web", out, sizeof out));
    EXPECT_EQ(PlatformProgramFolder() + "daten/web", out);
    // An empty path starts in the current directory.
    ASSERT_TRUE(UiFolderStart("", out, sizeof out));
    char* cwd = g_get_current_dir();
    EXPECT_STREQ(cwd, out);
    g_free(cwd);
    // The result needs its length plus a terminator; 3 bytes cannot hold it.
    EXPECT_FALSE(UiFolderStart("daten", out, 3));
}

TEST_F(UiTest, FolderInsideTheProgramFolderComesBackRelative)
{
    // The chooser is answered from the main loop: the folder CMakeFiles next to the program.
    static std::string pick = PlatformProgramFolder() + "CMakeFiles";
    // Every 50 ms: the first tick moves the mapped chooser to the wanted folder, and a later one
    // accepts once the chooser reports that folder as current.
    guint answer = g_timeout_add(50, +[](gpointer) -> gboolean {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
                // The folder is taken once the chooser has moved there.
                GtkFileChooser* chooser = GTK_FILE_CHOOSER(l->data);
                gchar* now = gtk_file_chooser_get_current_folder(chooser);
                if (now && pick == now)
                    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
                else
                    gtk_file_chooser_set_current_folder(chooser, pick.c_str());
                g_free(now);
            }
        g_list_free(all);
        return G_SOURCE_CONTINUE;
    }, nullptr);
    char path[256] = "";
    // The chosen folder gets a trailing slash and loses the program folder prefix, so it comes
    // back as "CMakeFiles/".
    ASSERT_EQ(1, FolderDialog(window, "Ordner", path, sizeof path));
    EXPECT_STREQ("CMakeFiles/", path);
    g_source_remove(answer);
    char none[4] = "";
    // A buffer size of 0 returns at once without showing a dialog.
    EXPECT_EQ(0, FolderDialog(window, "Ordner", none, 0));
}

TEST_F(UiTest, WaitWindowSizesItsTextAndCancelCloses)
{
    // Without text no window is made.
    EXPECT_EQ(nullptr, WaitWindowShow("Titel", nullptr, 0));
    const char* text = "Der Server wird beendet, bitte warten.";
    GtkWidget* plain = WaitWindowShow("Bitte warten", text, 0);
    GtkWidget* cancelable = WaitWindowShow("Bitte warten", text, 1);
    ASSERT_TRUE(plain && cancelable);
    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return gtk_widget_get_mapped(plain) && gtk_widget_get_mapped(cancelable); }));
    guitest::Pump();
    GtkWidget* content1 = gtk_bin_get_child(GTK_BIN(plain));
    GtkWidget* content2 = gtk_bin_get_child(GTK_BIN(cancelable));
    int w1, h1, w2, h2;
    gtk_widget_get_size_request(content1, &w1, &h1);
    gtk_widget_get_size_request(content2, &w2, &h2);
    // The cancel row adds 36 pixels to the height only.
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(h1 + 36, h2);
    // The width is whole 12-pixel units plus 24 and the height whole units plus 66, so both
    // remainders are 0.
    EXPECT_EQ(0, (w1 - 24) % 12);
    EXPECT_EQ(0, (h1 - 66) % 12);
    EXPECT_EQ(nullptr, UiFindControl(plain, 2));
    GtkWidget* cancel = UiFindControl(cancelable, 2);
    ASSERT_TRUE(cancel);
    char label[32];
    WindowGetText(cancel, label, sizeof label);
    EXPECT_STREQ("Abbrechen", label);
    GtkAllocation a;
    gtk_widget_get_allocation(cancel, &a);
    // The button sits at grid (w - 5, h + 6), w and h being the text's units: its left edge is (w
    // - 5) * 12 + 1 with w * 12 = w1 - 24.
    EXPECT_EQ(w1 - 5 * 12 - 24 + 1, a.x);  // lower right: (w - 5) units
    // Its top is (h + 6) * 12 + 1 with h * 12 = h2 - 36 - 66.
    EXPECT_EQ(h2 - 36 - 66 + 6 * 12 + 1, a.y);

    // The caller's loop: pump while it lives; "Abbrechen" ends it.
    gtk_button_clicked(GTK_BUTTON(cancel));
    // The cancel handler destroys the wait window, which leaves the live set at once.
    EXPECT_FALSE(WaitWindowAlive(cancelable));
    EXPECT_TRUE(WaitWindowAlive(plain));
    // PumpMessages runs pending events and sleeps 10 ms; the plain window stays open until closed.
    PumpMessages(plain);
    WaitWindowClose(plain);
    EXPECT_FALSE(WaitWindowAlive(plain));
    WaitWindowClose(plain);  // a second close does nothing
}

namespace {

// True only when a selection exists and spans the whole text, from 0 to the character length.
bool WholeTextSelected(GtkWidget* edit)
{
    int start = 0, end = 0;
    int length = gtk_entry_get_text_length(GTK_ENTRY(edit));
    return gtk_editable_get_selection_bounds(GTK_EDITABLE(edit), &start, &end) && start == 0 && end == length;
}

}  // namespace

TEST_F(UiTest, EditSelectsItsWholeTextWhenItGainsTheFocus)
{
    GtkWidget* first = CreateEdit(panel, 1, "erster Text", 1, 1, 12, 2);
    GtkWidget* second = CreateEdit(panel, 2, "zweiter Text", 1, 4, 12, 2);
    GtkWidget* readOnly = CreateEdit(panel, 3, "!/Applikationspfad/", 1, 7, 12, 2);
    GtkWidget* spin = CreateSpinEdit(panel, 4, "42", 1, 10, 6, 2, 0, 99);
    GtkWidget* button = CreateButton(panel, 5, "Suchen", 14, 1, 4, 2);
    for (GtkWidget* e : {first, second, readOnly, spin})
        EditSelectOnFocus(e);
    Realize();
    gtk_window_present(GTK_WINDOW(window));
    // Keyboard focus events need an active window, so the test waits for that first.
    ASSERT_TRUE(guitest::WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }));

    // By the keyboard (the focus moved to it), a read-only edit too.
    for (GtkWidget* e : {second, readOnly, spin, first}) {
        // grab_focus gives a focus-in without a button press, so the selection is scheduled for
        // the next idle.
        gtk_widget_grab_focus(e);
        EXPECT_TRUE(guitest::WaitUntil([&] { return WholeTextSelected(e); }, 3000)) << UiControlId(e);
    }
    // By a click near the text's start, where the click itself puts the cursor. A button took
    // the focus from "first" and left its selection standing, so the click lands inside that
    // old selection, which GTK clears when the button comes up.
    ASSERT_TRUE(guitest::Click(button, 4, 4));
    ASSERT_TRUE(guitest::WaitUntil([&] { return gtk_widget_has_focus(button); }));
    for (GtkWidget* e : {first, second, readOnly}) {
        // The press gives the focus and marks the edit; the release then schedules the selection,
        // after GTK has placed the cursor.
        ASSERT_TRUE(guitest::Click(e, 6, 6)) << UiControlId(e);
        EXPECT_TRUE(guitest::WaitUntil([&] { return WholeTextSelected(e); }, 3000)) << UiControlId(e);
    }
    // Only gaining the focus selects: a further click into the focused edit places the cursor.
    ASSERT_TRUE(guitest::Click(readOnly, 30, 6));
    // The edit already has the focus, so no focus-in marks it and the release selects nothing.
    guitest::Pump();
    EXPECT_FALSE(WholeTextSelected(readOnly));
}
