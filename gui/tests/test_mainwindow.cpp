// The console's main window under Xvfb against a stand-in server slot: toolbar states,
// the commands it sends, panel switching, the stop sequence, title, position, the menu
// commands and the log snapshot.
#include "guitest.h"

#include "dialogrules.h"
#include "mainwindow.h"
#include "platform.h"
#include "process.h"
#include "profile.h"
#include "registry.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// Each message box the window raises is stored here as "caption|text", in order, so tests can
// compare the exact wording without a modal box blocking the run. SetUp clears it before each
// test.
std::vector<std::string> g_boxes;
// BoxHook returns this for every box. SetUp puts it back to IDOK before each test.
int g_boxAnswer = IDOK;
// SetUp installs this through UiSetMsgBoxHook. The button flags are ignored, so every box gets
// g_boxAnswer whatever buttons it offers.
int BoxHook(const char* text, const char* caption, unsigned)
{
    g_boxes.push_back(std::string(caption) + "|" + text);
    return g_boxAnswer;
}

// Each (panel, shown) pair that a panel reports through its activate callback, in call order. The
// panel test clears it just before the switch it checks, so only that switch's calls are counted.
std::vector<std::pair<UiWindow, int>> g_activations;
void RecordActivate(UiWindow panel, int shown)
{
    g_activations.push_back({panel, shown});
}

// Runs fn from the main loop once a window with the title shows; nested loops of modal
// windows run it too.
struct WhenShown {
    std::string title;
    std::function<void(GtkWidget*)> fn;
    guint source = 0;
    bool done = false;
    // Polls every 20 ms until a toplevel with the title exists. done and source are set before fn
    // runs, because fn may press a button that ends a modal loop and hands control back to the
    // test. Returning G_SOURCE_REMOVE ends the timeout, so source is zeroed and the destructor
    // will not remove it a second time.
    static gboolean Tick(gpointer data)
    {
        WhenShown* w = (WhenShown*)data;
        GtkWidget* window = guitest::Toplevel(w->title.c_str());
        if (!window)
            return G_SOURCE_CONTINUE;
        w->done = true;
        w->source = 0;
        w->fn(window);
        return G_SOURCE_REMOVE;
    }
    // The timeout starts at construction, so the object must be created before the click that
    // opens the modal window; that window's own loop keeps dispatching it. It passes this, so the
    // object has to live until the window shows or the destructor runs.
    WhenShown(const char* t, std::function<void(GtkWidget*)> f) : title(t), fn(std::move(f))
    {
        source = g_timeout_add(20, Tick, this);
    }
    // Removes the poll only if the window never appeared, so no callback is left pointing at this
    // object after it is destroyed.
    ~WhenShown()
    {
        if (source)
            g_source_remove(source);
    }
};

// Presses the control with this id in the given window. ASSERT_TRUE returns only from this helper,
// so a missing control fails the test while the caller carries on.
void Click(GtkWidget* window, int id)
{
    GtkWidget* control = UiFindControl(window, id);
    ASSERT_TRUE(control) << "no control " << id;
    gtk_button_clicked(GTK_BUTTON(control));
}

// Each test starts with a fresh profile in a program folder of its own, a running server and an
// empty dialog rule table. Only Open creates the window, so a test can change the profile or stop
// the server first.
class MainWindowTest : public ::testing::Test {
protected:
    guitest::FakeServer server;
    std::string folder;

    void SetUp() override
    {
        ASSERT_TRUE(guitest::DisplayUp());
        folder = testenv::ProgramFolder("gui-");
        ProfileSetFileName((folder + "orva.obp").c_str());
        // A null value clears a key, so each test starts with the shutdown-reason question enabled
        // and no profile name.
        ProfileWriteString("main", "noshutdownreason", nullptr);
        ProfileWriteString("main", "name", nullptr);
        UiSetModule(ORVA_STAGE_DIR "/icons/");
        UiSetMsgBoxHook(BoxHook);
        g_boxes.clear();
        g_boxAnswer = IDOK;
        // Short command waits make failure paths end quickly. The unanswered-command test lowers
        // ServerCommandTakenMs further, to 200, so its error box appears after a fraction of a
        // second.
        ServerCommandPollMs = 5;
        ServerCommandTakenMs = 2000;
        ServerCommandDoneMs = 2000;
        // The first server start opens the table under the test's prefix.
        ASSERT_TRUE(server.Start());
        // Marks the watchdog alive in the shared process table. The title test expects
        // "(Überwacht)" from this, and expects it to stay after the flag drops to 0.
        ProcInfoBase()->watchAlive = 1;
        // Deletes index 0 until no rule is left, so every test starts without dialog rules. The
        // dialog-start test depends on that.
        ASSERT_GE(DialogRulesOpen(0), 0);
        while (DialogRuleCount() > 0)
            DialogRuleDelete(0);
    }
    void TearDown() override
    {
        // The window is destroyed and its events are pumped before the server stops. Afterwards
        // the level goes back to 0, because the extended-mode test leaves it at 1.
        MainWindowDestroy();
        guitest::Pump();
        server.Stop();
        UiSetMsgBoxHook(nullptr);
        UiLevelSet(0);
    }
    void Open()
    {
        // Waits until the global MainWindow exists and is mapped, since the toolbar and allocation
        // checks need a realised window.
        ASSERT_TRUE(MainWindowCreate(1));
        ASSERT_TRUE(guitest::WaitUntil([] { return MainWindow && gtk_widget_get_mapped(MainWindow); }));
    }
    bool Enabled(int command) { return gtk_widget_get_sensitive(ToolbarButton(command)); }
    // Collects the sensitive buttons among the nine that the tests compare. Any other toolbar
    // button is ignored.
    std::set<int> EnabledSet()
    {
        std::set<int> on;
        for (int c : {930, 931, 932, 916, 910, 911, 919, 913, 921})
            if (Enabled(c))
                on.insert(c);
        return on;
    }
    // Waits until the toolbar shows exactly these enabled buttons.
    bool WaitToolbar(const std::set<int>& expected)
    {
        // The toolbar follows the server through the main loop, so the state is polled for up to 5
        // s instead of checked once.
        return guitest::WaitUntil([&] { return EnabledSet() == expected; }, 5000);
    }
    void AddRule()
    {
        // Zero-initialised, so only the name and the flags are set. An active incoming rule is
        // enough for the dialog start to go through.
        DialogRule rule = {};
        strcpy(rule.name, "Ansage");
        rule.flags = DLGF_ACTIVE | DLGF_INCOMING;
        DialogRuleAppend(&rule);
    }
};

}  // namespace

TEST_F(MainWindowTest, ToolbarFollowsTheServerAndItsDialogModule)
{
    // Stops the server from SetUp before the window opens, so the window first sees no server at
    // all.
    server.Stop();
    Open();
    // No server: only the server's own start and the panels that need none.
    EXPECT_TRUE(WaitToolbar({930, 931, 919, 913, 921}));
    EXPECT_STREQ("Server ist inaktiv", ToolbarButtonTooltip(930));
    // The value-2 bit of this button's flags is clear without a server and is expected to be set
    // once a server runs.
    EXPECT_EQ(0, ToolbarButtonFlags(930) & 2);
    EXPECT_EQ(nullptr, ServerSlot);

    // A server appears: the console binds to its slot and leaves its pid there.
    ASSERT_TRUE(server.Start());
    // The window binds to the new slot from its main loop, so the test waits for the pointer to
    // equal the server's slot.
    ASSERT_TRUE(guitest::WaitUntil([&] { return ServerSlot == server.Slot(); }));
    EXPECT_EQ((uint32_t)getpid(), ProcInfoLoad(&ServerSlot->guiWindow));
    EXPECT_TRUE(WaitToolbar({930, 932, 916, 910, 919, 913, 921}));
    EXPECT_STREQ("Server ist aktiv", ToolbarButtonTooltip(930));
    EXPECT_EQ(2, ToolbarButtonFlags(930) & 2);
    EXPECT_EQ(0, ToolbarButtonFlags(916));

    // Its dialog module runs: no configuration and no server stop meanwhile; the open
    // configuration gives way to the server status, so no greyed button is the current one.
    MainWindowCommand(CMD_PANEL_CONFIG);
    ASSERT_EQ(CMD_PANEL_CONFIG, MainWindowCurrentPanel());
    // Compared with the state before, 932 and 910 turn grey, 911 becomes enabled, and button 916
    // goes from flags 0 to 3.
    server.SetDialogsRunning(true);
    EXPECT_TRUE(WaitToolbar({930, 916, 911, 919, 921}));
    EXPECT_EQ(3, ToolbarButtonFlags(916));
    // The configuration button is now grey, so the window has switched to the server panel on its
    // own.
    EXPECT_EQ(CMD_PANEL_SERVER, MainWindowCurrentPanel());
    EXPECT_TRUE(gtk_widget_get_visible(MainWindowPanel(CMD_PANEL_SERVER)));
    EXPECT_FALSE(gtk_widget_get_visible(MainWindowPanel(CMD_PANEL_CONFIG)));

    // The server ends: the binding is dropped, "Dialoge" keeps its last flags, and its
    // panel closes with it.
    MainWindowCommand(CMD_PANEL_DIALOGS);
    ASSERT_EQ(CMD_PANEL_DIALOGS, MainWindowCurrentPanel());
    // The dialogs panel is made current first, so the checks below show that losing the server
    // also closes that panel.
    server.Stop();
    ASSERT_TRUE(guitest::WaitUntil([] { return ServerSlot == nullptr; }));
    EXPECT_TRUE(WaitToolbar({930, 931, 919, 913, 921}));
    EXPECT_EQ(3, ToolbarButtonFlags(916));
    EXPECT_EQ(CMD_PANEL_SERVER, MainWindowCurrentPanel());
}

TEST_F(MainWindowTest, ServerButtonsSendTheirCommands)
{
    Open();
    ASSERT_TRUE(guitest::WaitUntil([&] { return ServerSlot == server.Slot(); }));
    // PanelShow makes the info panel current without a toolbar command, so the test can see the
    // stop bring the server panel back.
    PanelShow(CMD_PANEL_INFO, MainWindowPanel(CMD_PANEL_INFO));
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_SERVER_STOP)));
    // Commands() lists what the server received, in order: exactly one stop and nothing else.
    EXPECT_EQ(std::vector<uint32_t>{CmdServerStop}, server.Commands());
    EXPECT_EQ(CMD_PANEL_SERVER, MainWindowCurrentPanel());
    ASSERT_TRUE(guitest::WaitUntil([] { return ServerSlot == nullptr; }));
    ASSERT_TRUE(WaitToolbar({930, 931, 919, 913, 921}));

    // Starting asks the watchdog for a launch of orva from the program folder.
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_SERVER_START)));
    // The start is not sent to the server. It appears in the process table as a slot whose pid is
    // ProcInfoLaunchPid and whose command has LaunchRequest set. Every slot is scanned, and the
    // matched request is cleared by zeroing its pid.
    bool requested = false;
    for (int i = 0; i < ProcInfoSlotCount; i++) {
        ProcInfoSlot* s = ProcInfoSlotAt(i);
        if (ProcInfoLoad(&s->pid) == ProcInfoLaunchPid && (ProcInfoLoad(&s->command) & LaunchRequest)) {
            EXPECT_EQ(PlatformProgramFolder() + "orva", s->modulePath);
            requested = true;
            ProcInfoStore(&s->pid, 0);
        }
    }
    EXPECT_TRUE(requested);
}

TEST_F(MainWindowTest, DialogStartNeedsARule)
{
    Open();
    ASSERT_TRUE(guitest::WaitUntil([&] { return ServerSlot == server.Slot(); }));
    ASSERT_TRUE(WaitToolbar({930, 932, 916, 910, 919, 913, 921}));
    // SetUp left no rules, so the start sends nothing, shows one error box and switches to the
    // rules panel.
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_DIALOGS_START)));
    EXPECT_TRUE(server.Commands().empty());
    EXPECT_EQ(CMD_PANEL_RULES, MainWindowCurrentPanel());
    ASSERT_EQ(1u, g_boxes.size());
    EXPECT_EQ("ORVA MW Fehler|Es sind keine Dialogregeln definiert.\nDas Dialogmodul wird nicht gestartet.",
              g_boxes[0]);

    // With one rule in the table, the same button sends the start and returns to the server panel.
    AddRule();
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_DIALOGS_START)));
    EXPECT_EQ(std::vector<uint32_t>{CmdDialogsStart}, server.Commands());
    EXPECT_EQ(CMD_PANEL_SERVER, MainWindowCurrentPanel());
    EXPECT_EQ(std::set<int>({930, 916, 911, 919, 921}), EnabledSet());  // updated right after the command
}

TEST_F(MainWindowTest, UnansweredCommandShowsTheServerMessage)
{
    Open();
    ASSERT_TRUE(guitest::WaitUntil([&] { return ServerSlot == server.Slot(); }));
    // AnswerIgnore leaves the stop untaken. With a 200 ms wait, the click returns with the box
    // already recorded, and the slot stays bound.
    server.SetAnswer(CmdServerStop, guitest::AnswerIgnore);
    ServerCommandTakenMs = 200;
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_SERVER_STOP)));
    ASSERT_EQ(1u, g_boxes.size());
    EXPECT_EQ("Fehler|Der Server reagiert nicht auf die Anforderung.", g_boxes[0]);
    EXPECT_EQ(server.Slot(), ServerSlot);  // still bound: the server did not end
}

TEST_F(MainWindowTest, PanelsSwitchAndLearnWhenShown)
{
    Open();
    for (int c : {CMD_PANEL_SERVER, CMD_PANEL_DIALOGS, CMD_PANEL_RULES, CMD_PANEL_CONFIG, CMD_PANEL_INFO}) {
        ASSERT_TRUE(MainWindowPanel(c));
        // Every panel reports its activations to RecordActivate.
        PanelSetActivate(MainWindowPanel(c), RecordActivate);
    }
    // The panel area lies below the toolbar and fills the client area.
    GtkAllocation a;
    gtk_widget_get_allocation(MainWindowPanel(CMD_PANEL_SERVER), &a);
    EXPECT_EQ(0, a.x);
    // 63 plus 537 is 600, so the panel reaches from below the toolbar to the bottom of an 800 x
    // 600 client area.
    EXPECT_EQ(63, a.y);
    EXPECT_EQ(800, a.width);
    EXPECT_EQ(537, a.height);
    EXPECT_EQ(CMD_PANEL_SERVER, MainWindowCurrentPanel());
    g_activations.clear();
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_PANEL_CONFIG)));
    EXPECT_EQ(CMD_PANEL_CONFIG, MainWindowCurrentPanel());
    EXPECT_TRUE(gtk_widget_get_visible(MainWindowPanel(CMD_PANEL_CONFIG)));
    EXPECT_FALSE(gtk_widget_get_visible(MainWindowPanel(CMD_PANEL_SERVER)));
    // A switch causes exactly two calls: the old panel with 0, then the new one with 1.
    ASSERT_EQ(2u, g_activations.size());
    EXPECT_EQ(MainWindowPanel(CMD_PANEL_SERVER), g_activations[0].first);
    EXPECT_EQ(0, g_activations[0].second);
    EXPECT_EQ(MainWindowPanel(CMD_PANEL_CONFIG), g_activations[1].first);
    EXPECT_EQ(1, g_activations[1].second);
    // Showing the current panel again tells nobody anything.
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_PANEL_CONFIG)));
    EXPECT_EQ(2u, g_activations.size());
    // gtk_widget_get_visible yields 0 or 1, so the sum is the number of panels shown.
    int visible = 0;
    for (int c : {CMD_PANEL_SERVER, CMD_PANEL_DIALOGS, CMD_PANEL_RULES, CMD_PANEL_CONFIG, CMD_PANEL_INFO})
        visible += gtk_widget_get_visible(MainWindowPanel(c));
    EXPECT_EQ(1, visible);
}

TEST_F(MainWindowTest, StopSequenceWaitsForRunningDialogs)
{
    Open();
    ASSERT_TRUE(guitest::WaitUntil([&] { return ServerSlot == server.Slot(); }));
    server.SetDialogsRunning(true);
    // Three active dialogs in the server's statistics make the window wait after sending the stop.
    ServerSetValue(StatActiveDialogs, 3);
    ASSERT_TRUE(WaitToolbar({930, 916, 911, 919, 921}));
    // Making the rules panel current lets the test check the return to the server panel
    // afterwards.
    PanelShow(CMD_PANEL_RULES, MainWindowPanel(CMD_PANEL_RULES));

    // The reason "Softwarefehler" with "Nicht mehr nachfragen"; then the wait window shows
    // until the last dialog ended.
    bool disabledMeanwhile = false;
    // Runs inside the reason window's own loop, so it can see that the main content is insensitive
    // while the question is open.
    WhenShown reason("Dialogbehandlung beenden", [&](GtkWidget* w) {
        disabledMeanwhile = !gtk_widget_get_sensitive(MainWindowContent());
        ButtonSetChecked(UiFindControl(w, 11), 1);
        Click(w, 4);
    });
    bool waitSeen = false;
    // Dropping the count to 0 from inside the wait window is what lets that window close.
    WhenShown wait("Dialoge aktiv", [&](GtkWidget*) {
        waitSeen = true;
        ServerSetValue(StatActiveDialogs, 0);
    });
    // Both windows run nested loops, so this click returns only after the whole sequence:
    // question, refuse, wait and stop.
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_DIALOGS_STOP)));
    EXPECT_TRUE(disabledMeanwhile);
    EXPECT_TRUE(waitSeen);
    // The refuse is sent before the stop.
    EXPECT_EQ(std::vector<uint32_t>({CmdDialogsRefuse, CmdDialogsStop}), server.Commands());
    EXPECT_EQ(nullptr, guitest::Toplevel("Dialoge aktiv"));
    EXPECT_TRUE(gtk_widget_get_sensitive(MainWindowContent()));
    EXPECT_EQ(CMD_PANEL_SERVER, MainWindowCurrentPanel());
    EXPECT_NE(std::string::npos, testenv::LogText().find("request to stop dialog module, reason: software error"));
    // The checked box stored noshutdownreason as 1, which is why the second round asks nothing.
    EXPECT_EQ(1, ProfileGetBool("main", "noshutdownreason"));

    // Next time: no question, and "Abbrechen" on the wait window stops at once.
    server.SetDialogsRunning(true);
    ServerSetValue(StatActiveDialogs, 2);
    // Control 2 ends the wait early. Nobody lowers the count, so it stays at 2, yet the refuse and
    // the stop still go out.
    WhenShown again("Dialoge aktiv", [&](GtkWidget* w) { Click(w, 2); });
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_DIALOGS_STOP)));
    EXPECT_TRUE(again.done);
    EXPECT_EQ(std::vector<uint32_t>({CmdDialogsRefuse, CmdDialogsStop, CmdDialogsRefuse, CmdDialogsStop}),
              server.Commands());
    EXPECT_EQ(2u, ServerGetValue(StatActiveDialogs));
}

TEST_F(MainWindowTest, StopCanBeCalledOffAndIdleDialogsStopAtOnce)
{
    Open();
    ASSERT_TRUE(guitest::WaitUntil([&] { return ServerSlot == server.Slot(); }));
    server.SetDialogsRunning(true);
    ASSERT_TRUE(WaitToolbar({930, 916, 911, 919, 921}));
    // "Dialogbehandlung nicht beenden" with the box checked: nothing stored, nothing sent.
    WhenShown no("Dialogbehandlung beenden", [&](GtkWidget* w) {
        // Declining with the box checked stores nothing, so the question comes back next time.
        ButtonSetChecked(UiFindControl(w, 11), 1);
        Click(w, 10);
    });
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_DIALOGS_STOP)));
    EXPECT_TRUE(no.done);
    EXPECT_TRUE(server.Commands().empty());
    EXPECT_EQ(0, ProfileGetBool("main", "noshutdownreason"));
    EXPECT_TRUE(gtk_widget_get_sensitive(MainWindowContent()));

    // With no dialog running there is no wait: only the stop goes out.
    WhenShown yes("Dialogbehandlung beenden", [&](GtkWidget* w) { Click(w, 0); });
    // This test never sets an active-dialog count, so there is no wait window and no refuse
    // command, only the stop. Control 0 is logged as the reason "configuration".
    gtk_button_clicked(GTK_BUTTON(ToolbarButton(CMD_DIALOGS_STOP)));
    EXPECT_EQ(std::vector<uint32_t>{CmdDialogsStop}, server.Commands());
    EXPECT_NE(std::string::npos, testenv::LogText().find("request to stop dialog module, reason: configuration"));
}

TEST_F(MainWindowTest, TitleNamesTheProfileAndKeepsTheFirstWatchdogState)
{
    ProfileWriteString("main", "name", "Testanlage");
    Open();
    // The title is built as "<name> - ORVA Merrowin (Überwacht)".
    EXPECT_STREQ("<Testanlage> - ORVA Merrowin (Überwacht)", gtk_window_get_title(GTK_WINDOW(MainWindow)));
    ProcInfoBase()->watchAlive = 0;
    ProfileWriteString("main", "name", "");
    // The title does not update by itself here. MainWindowSetTitle rebuilds it, falling back to
    // the profile file name in round brackets when the name is empty.
    MainWindowSetTitle(MainWindow);
    EXPECT_STREQ("(orva.obp) - ORVA Merrowin (Überwacht)", gtk_window_get_title(GTK_WINDOW(MainWindow)));
}

TEST_F(MainWindowTest, PositionIsRestoredOnScreenAndSavedOnMove)
{
    // A left edge beyond the 1280-pixel screen starts at 0.
    ASSERT_TRUE(RegProductSetDword(0, "pos", 200u << 16 | 3000u));
    // "pos" packs y into the upper 16 bits and x into the lower ones, so 200 << 16 | 3000 means x
    // 3000, y 200. The x beyond the screen becomes 0 and y is kept.
    Open();
    ASSERT_TRUE(guitest::WaitUntil([] {
        gint x, y;
        gtk_window_get_position(GTK_WINDOW(MainWindow), &x, &y);
        return x == 0 && y == 200;
    }));
    gtk_window_move(GTK_WINDOW(MainWindow), 120, 80);
    // A move is stored in the same packing: 80 * 65536 + 120 = 5243000.
    EXPECT_TRUE(guitest::WaitUntil([] { return RegProductGetDword("pos") == (80u << 16 | 120u); }));
}

TEST_F(MainWindowTest, ExtendedModeSwitchesAndMenuRestart)
{
    struct Case {
        std::vector<const char*> args;
        int level;
        const char* logged;
    } cases[] = {
        {{"orvagui", "-e"}, 1, nullptr},
        {{"orvagui", "/e"}, 1, nullptr},
        {{"orvagui", "/x"}, 0, "unknown command switch '/x'"},
        {{"orvagui", "wort"}, 0, "extra command argument 'wort'"},
    };
    for (auto& c : cases) {
        UiLevelSet(0);
        // "-e" and "/e" both set level 1. Any other switch, or a plain word, leaves level 0 and
        // writes a log line.
        GuiParseArgs((int)c.args.size(), (char**)c.args.data());
        EXPECT_EQ(c.level, UiLevelGet()) << c.args[1];
        if (c.logged)
            EXPECT_NE(std::string::npos, testenv::LogText().find(c.logged));
    }

    static std::string restarted;
    // A lambda without captures converts to the plain function pointer the hook needs. It reaches
    // the static string without a capture and records the argument instead of restarting.
    GuiRestartHook = [](const char* p) {
        restarted = p;
        return 1;
    };
    UiLevelSet(0);
    Open();
    ASSERT_TRUE(gtk_widget_get_sensitive(MainWindowMenuItem(CMD_EXTENDED_MODE)));
    // At level 0 the menu item asks for a restart with "/e".
    gtk_menu_item_activate(GTK_MENU_ITEM(MainWindowMenuItem(CMD_EXTENDED_MODE)));
    EXPECT_EQ("/e", restarted);
    MainWindowDestroy();

    UiLevelSet(1);
    Open();
    EXPECT_FALSE(gtk_widget_get_sensitive(MainWindowMenuItem(CMD_EXTENDED_MODE)));
    // Puts the real restart function back so later tests do not use the recorder.
    GuiRestartHook = RestartProcess;
}

TEST_F(MainWindowTest, LogSnapshotCarriesTheCommentToTheChosenFile)
{
    Open();
    std::string target = folder + "snapshot-kopie.zip";
    WhenShown comment("Logfile-Snapshot erzeugen", [&](GtkWidget* w) {
        // Control 10 wraps the text view that holds the comment. A length of -1 makes GTK take the
        // text up to its terminating NUL.
        GtkWidget* edit = gtk_bin_get_child(GTK_BIN(UiFindControl(w, 10)));
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(edit)), "Anlage Nord, Absturz um 9 Uhr", -1);
        Click(w, 1);
    });
    // The chooser takes a folder and a name in steps of its own: answer once it shows both.
    struct Save {
        // State shared between the test and the chooser timeout.
        std::string folder;
        std::string offered;
        bool accepted = false;
    } save;
    // The folder ends with a slash, but the chooser reports its current folder without one, so the
    // slash is cut off for the comparison.
    save.folder = folder.substr(0, folder.size() - 1);
    // The unary + turns the captureless lambda into a GSourceFunc. Each tick takes one step
    // (folder, then name, then accept) and rereads the chooser on the next tick. The first name
    // the chooser shows is kept as offered.
    guint saver = g_timeout_add(30, +[](gpointer data) -> gboolean {
        Save* s = (Save*)data;
        GtkWidget* w = guitest::Toplevel("Snapshot speichern");
        if (!w)
            return G_SOURCE_CONTINUE;
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        gchar* now = gtk_file_chooser_get_current_folder(chooser);
        if (s->offered.empty() && name)
            s->offered = name;
        if (!now || s->folder != now)
            gtk_file_chooser_set_current_folder(chooser, s->folder.c_str());
        else if (!name || strcmp(name, "snapshot-kopie.zip") != 0)
            gtk_file_chooser_set_current_name(chooser, "snapshot-kopie.zip");
        else {
            s->accepted = true;
            gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
        }
        g_free(name);
        g_free(now);
        return G_SOURCE_CONTINUE;
    }, &save);
    // The comment window and the chooser run nested loops, so this returns only after both have
    // finished.
    gtk_menu_item_activate(GTK_MENU_ITEM(MainWindowMenuItem(CMD_LOG_SNAPSHOT)));
    g_source_remove(saver);
    ASSERT_TRUE(comment.done);
    ASSERT_TRUE(save.accepted);
    EXPECT_TRUE(g_str_has_suffix(save.offered.c_str(), ".zip")) << save.offered;
    int rc = -1;
    // unzip -p writes the archive member to standard output. The comment is stored as
    // log/_comment.txt inside the zip.
    std::string text = testenv::Shell("unzip -p '" + target + "' log/_comment.txt", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_NE(std::string::npos, text.find("Anlage Nord, Absturz um 9 Uhr")) << text;

    // Cancelled at the comment: nothing is written.
    unlink(target.c_str());
    WhenShown cancel("Logfile-Snapshot erzeugen", [&](GtkWidget* w) { Click(w, 2); });
    // Cancelling at the comment window makes LogSnapshotSave return 0.
    EXPECT_EQ(0, LogSnapshotSave(MainWindow));
    EXPECT_NE(0, access(target.c_str(), F_OK));
}
