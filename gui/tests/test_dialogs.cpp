// The text-entry dialog: what the caller's buffer holds after OK and after "Abbrechen",
// the size that follows the prompt, and the length limit.
#include "guitest.h"

#include "gui.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// What the test does in the dialog: text to type (NULL: nothing) and the button to press.
struct Script {
    const char* type;
    int button;
    int width = 0, height = 0;  // the client area it had
    // Drive sets this once it has pressed the button; RunDialog reads it to know whether the
    // timeout source still exists.
    bool ran = false;
};

// Runs every 20 ms inside the dialog's own modal loop, waiting until the window titled "Eingabe"
// is up, then acts once and removes itself.
gboolean Drive(gpointer data)
{
    Script* s = (Script*)data;
    GtkWidget* w = guitest::Toplevel("Eingabe");
    if (!w)
        return G_SOURCE_CONTINUE;
    // The size is read before any typing, so it reflects only the layout the prompt produced.
    gtk_widget_get_size_request(gtk_bin_get_child(GTK_BIN(w)), &s->width, &s->height);
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(UiFindControl(w, 10)));
    if (s->type) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        // Appends at the end of whatever the view holds; the cases expect only the typed text
        // back, so the prompt must not sit in this buffer.
        gtk_text_buffer_insert(buffer, &end, s->type, -1);
    }
    gtk_button_clicked(GTK_BUTTON(UiFindControl(w, s->button)));
    s->ran = true;
    return G_SOURCE_REMOVE;
}

int RunDialog(Script* s, char* buffer, size_t size)
{
    // Scheduled before the call because TextInputDialog blocks until a button is pressed.
    guint source = g_timeout_add(20, Drive, s);
    int result = TextInputDialog(nullptr, "Eingabe", buffer, size);
    // A source that never fired would later run on a dead Script, so it is removed; one that ran
    // already removed itself.
    if (!s->ran)
        g_source_remove(source);
    return result;
}

class TextInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guitest::DisplayUp());
        testenv::ProgramFolder("gui-");
        UiSetModule(ORVA_STAGE_DIR "/icons/");
    }
};

}  // namespace

TEST_F(TextInputTest, BufferHoldsTheTypedTextNeverThePrompt)
{
    struct Case {
        const char* name;
        const char* type;
        int button;
        int result;
        const char* buffer;
    } cases[] = {
        {"OK on an empty edit", nullptr, 1, 1, ""},
        {"OK with text", "Absturz beim Anruf", 1, 1, "Absturz beim Anruf"},
        {"cancelled after typing", "halb fertig", 2, 0, "halb fertig"},
        {"cancelled at once", nullptr, 2, 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer arrives holding the prompt, and every case checks that none of it survives,
        // even on an immediate cancel.
        char buffer[256] = "Beschreiben Sie das Problem.";
        Script s = {c.type, c.button};
        EXPECT_EQ(c.result, RunDialog(&s, buffer, sizeof buffer));
        EXPECT_TRUE(s.ran);
        EXPECT_STREQ(c.buffer, buffer);
    }
}

TEST_F(TextInputTest, DialogGrowsWithThePromptInLayoutUnits)
{
    char shortPrompt[256] = "Kurz.";
    Script small = {nullptr, 2};
    RunDialog(&small, shortPrompt, sizeof shortPrompt);
    EXPECT_EQ(492, small.width);
    // The height grows from 234 only in whole steps of 12.
    EXPECT_EQ(0, (small.height - 234) % 12);

    std::string longText;
    for (int i = 0; i < 40; i++)
        longText += "Ein langer Hinweis ohne Ende. ";
    char longPrompt[2048];
    snprintf(longPrompt, sizeof longPrompt, "%s", longText.c_str());
    Script large = {nullptr, 2};
    RunDialog(&large, longPrompt, sizeof longPrompt);
    EXPECT_EQ(492, large.width);  // wrapped at 468 pixels, never wider
    EXPECT_EQ(0, (large.height - 234) % 12);
    // The long prompt must add more than two such steps.
    EXPECT_GT(large.height, small.height + 24);
}

TEST_F(TextInputTest, TextIsCutToTheBufferWholeCharactersOnly)
{
    char buffer[8] = "";
    // "abcde" (5 bytes) plus ü (2) plus the terminator fill all 8 bytes exactly.
    Script s = {"abcdeüfghij", 1};  // ü takes two bytes and does not fit whole at 6..7
    EXPECT_EQ(1, RunDialog(&s, buffer, sizeof buffer));
    EXPECT_STREQ("abcdeü", buffer);
    // Five bytes and the terminator fill six, so ü cannot fit and is dropped whole.
    char tiny[6] = "";
    Script t = {"abcdeü", 1};
    EXPECT_EQ(1, RunDialog(&t, tiny, sizeof tiny));
    EXPECT_STREQ("abcde", tiny);
}
