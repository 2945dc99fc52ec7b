// The console's main window: toolbar of large icon buttons over the panel area, the
// binding to the server's slot, server and dialog commands, and the program's entry.
#include "mainwindow.h"

#include "crash.h"
#include "dialogrules.h"
#include "log.h"
#include "moduleconfig.h"
#include "modules.h"
#include "platform.h"
#include "process.h"
#include "profile.h"
#include "proctable.h"
#include "registry.h"
#include "sysinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>


// The console's top-level window; it is null before MainWindowCreate and again once OnDestroy has
// run.
UiWindow MainWindow;

// Called with "/e" for the extended-mode menu item; RestartProcess is the default, and the pointer
// can be set to another function.
int (*GuiRestartHook)(const char* parameters) = RestartProcess;

// ---------------------------------------------------------------------------------------
// State

enum { CLIENT_WIDTH = 800, CLIENT_HEIGHT = 600 };
// Toolbar buttons are 62 by 54 pixels and sit 2 pixels apart, separators add 16 pixels of gap, and
// panels start 5 pixels below the 58-pixel toolbar.
enum { BUTTON_WIDTH = 62, BUTTON_HEIGHT = 54, SEPARATOR_WIDTH = 16, TOOLBAR_HEIGHT = 58 };

// One toolbar entry; an icon id of 0 means no icon, and the pixbufs are loaded once in
// ToolbarCreate and reused when the window is made again.
struct ToolButton {
    // altIcon is drawn instead of icon while flags bit 1 is set, if it loaded.
    int icon, altIcon;
    GdkPixbuf* image[2];   // normal, alternate
    GdkPixbuf* dimmed[2];  // drawn for a disabled button
    int command;           // 0: separator
    const char* text;
    const char* tooltip;
    int flags;             // bit 0 highlight frame, bit 1 draw the alternate icon
    // Null until ToolbarCreate and again after the window is destroyed.
    GtkWidget* widget;
};

// Left-to-right toolbar order; the entries with command 0 are the two separators.
static ToolButton g_buttons[] = {
    {311, 312, {}, {}, CMD_PANEL_SERVER, "Server", "Serverstatus", 1, nullptr},
    {309, 0, {}, {}, CMD_SERVER_START, "Starten", "Server starten", 1, nullptr},
    {310, 0, {}, {}, CMD_SERVER_STOP, "Stoppen", "Server stoppen", 1, nullptr},
    {0, 0, {}, {}, 0, nullptr, nullptr, 0, nullptr},
    {305, 313, {}, {}, CMD_PANEL_DIALOGS, "Dialoge", "Dialogstatistik", 1, nullptr},
    {300, 0, {}, {}, CMD_DIALOGS_START, "Starten", "Dialoge starten", 1, nullptr},
    {301, 0, {}, {}, CMD_DIALOGS_STOP, "Stoppen", "Dialoge stoppen", 1, nullptr},
    {0, 0, {}, {}, 0, nullptr, nullptr, 0, nullptr},
    {306, 0, {}, {}, CMD_PANEL_RULES, "Regeln", "Dialogregeln einstellen", 1, nullptr},
    {302, 0, {}, {}, CMD_PANEL_CONFIG, "Config", "Konfiguration", 1, nullptr},
    {308, 0, {}, {}, CMD_PANEL_INFO, "Info", "Systemübersicht", 1, nullptr},
};
static const int kButtonCount = sizeof g_buttons / sizeof g_buttons[0];

// Pairs a panel command with the panel that InfoPanelCreate and its siblings returned, or null if
// creation failed.
struct PanelEntry {
    int command;
    UiWindow window;
};
// In the order of their making.
static PanelEntry g_panels[] = {
    {CMD_PANEL_SERVER, nullptr}, {CMD_PANEL_DIALOGS, nullptr}, {CMD_PANEL_CONFIG, nullptr},
    {CMD_PANEL_RULES, nullptr},  {CMD_PANEL_INFO, nullptr},
};

// g_currentId is the command of the shown panel, 0 before the first PanelShow; g_titleSuffix is
// built on the first title update and kept; g_lastLeft and g_lastTop start at -1 so the first
// position is always stored.
static GtkWidget* g_content;  // the GtkFixed filling the client area
static GtkWidget* g_toolbar;
static GtkWidget* g_menuExtended;
static GtkWidget* g_menuSnapshot;
static int g_currentId;
static UiWindow g_currentPanel;
static guint g_tick;
static char g_titleSuffix[128];
static int g_lastLeft = -1, g_lastTop = -1;

// Command 0 never matches, so a separator is never returned.
static ToolButton* Button(int command)
{
    for (auto& b : g_buttons)
        if (b.command == command && command)
            return &b;
    return nullptr;
}

UiWindow ToolbarButton(int command)
{
    ToolButton* b = Button(command);
    return b ? b->widget : nullptr;
}

// Null for an unknown command or a panel whose creation failed.
UiWindow MainWindowPanel(int command)
{
    for (auto& p : g_panels)
        if (p.command == command)
            return p.window;
    return nullptr;
}

int MainWindowCurrentPanel()
{
    return g_currentId;
}

UiWindow MainWindowMenuItem(int command)
{
    return command == CMD_EXTENDED_MODE ? g_menuExtended : command == CMD_LOG_SNAPSHOT ? g_menuSnapshot : nullptr;
}

// Unknown commands give 0, that is no highlight and no alternate icon.
int ToolbarButtonFlags(int command)
{
    ToolButton* b = Button(command);
    return b ? b->flags : 0;
}

const char* ToolbarButtonTooltip(int command)
{
    ToolButton* b = Button(command);
    return b ? b->tooltip : nullptr;
}

UiWindow MainWindowContent()
{
    return g_content;
}

// ---------------------------------------------------------------------------------------
// Toolbar

static int TextHeight(GtkWidget* widget)
{
    // The sample "Mg" covers ascender and descender, so its height in the UI font is the full line
    // height used to place icon and label.
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, "Mg");
    pango_layout_set_font_description(layout, UiFont());
    int height = 13;
    pango_layout_get_pixel_size(layout, nullptr, &height);
    g_object_unref(layout);
    return height;
}

// Four quarter arcs clockwise from the top right corner; cairo joins them with straight edges,
// giving a box with corners of radius r.
static void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r)
{
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

// Every button is drawn here; GTK draws none of them itself.
static gboolean ToolbarCustomDraw(GtkWidget* widget, cairo_t* cr, gpointer data)
{
    // data is the button's g_buttons entry, which is static, so the pointer stays valid for the
    // widget's life.
    ToolButton* b = (ToolButton*)data;
    int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    GtkStateFlags state = gtk_widget_get_state_flags(widget);
    bool disabled = !gtk_widget_is_sensitive(widget);
    bool hot = (state & GTK_STATE_FLAG_PRELIGHT) != 0;
    bool pressed = (state & GTK_STATE_FLAG_ACTIVE) != 0;
    bool current = b->command == g_currentId;

    GdkRGBA back;
    DialogBackColor(&back);
    gdk_cairo_set_source_rgba(cr, &back);
    // Returning TRUE below stops GTK's own drawing, so the background must be painted here first.
    cairo_paint(cr);
    // Only buttons with flags bit 0 get a frame: white with black edge for the shown panel, light
    // blue for a hovered enabled one, with a darker blue edge while pressed. The 0.5 offsets put
    // the 1-pixel line on pixel centres.
    if ((b->flags & 1) && current) {
        RoundedRect(cr, 0.5, 0.5, width - 1, height - 1, 5);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    } else if ((b->flags & 1) && hot && !disabled) {
        RoundedRect(cr, 0.5, 0.5, width - 1, height - 1, 5);
        cairo_set_source_rgb(cr, 192 / 255.0, 192 / 255.0, 1);
        cairo_fill_preserve(cr);
        if (pressed)
            cairo_set_source_rgb(cr, 0, 0, 1);
        else
            cairo_set_source_rgb(cr, 128 / 255.0, 128 / 255.0, 1);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }

    int textHeight = TextHeight(widget);
    int which = (b->flags & 2) && b->image[1] ? 1 : 0;
    GdkPixbuf* icon = disabled ? b->dimmed[which] : b->image[which];
    if (icon) {
        // The 32-pixel icon is centred in the area above the label: at 62 by 54 with a 15-pixel
        // text line it goes to x 15, y 3.
        int x = (width - 32) / 2, y = (height - textHeight - 32) / 2;
        gdk_cairo_set_source_pixbuf(cr, icon, x, y);
        cairo_paint(cr);
    }

    PangoLayout* layout = gtk_widget_create_pango_layout(widget, b->text);
    pango_layout_set_font_description(layout, UiFont());
    int textWidth, th;
    pango_layout_get_pixel_size(layout, &textWidth, &th);
    // White text only on the light blue hover frame; the current button keeps black text on white.
    if (disabled)
        cairo_set_source_rgb(cr, 160 / 255.0, 160 / 255.0, 160 / 255.0);
    else if ((b->flags & 1) && hot && !current)
        cairo_set_source_rgb(cr, 1, 1, 1);
    else
        cairo_set_source_rgb(cr, 0, 0, 0);
    // The label is centred and sits 2 pixels above the bottom edge.
    cairo_move_to(cr, (width - textWidth) / 2, height - th - 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    return TRUE;
}

// Returns a new grey, pixelated copy for the disabled state; the caller owns it. A missing icon
// gives null, and the button then draws no icon while disabled.
static GdkPixbuf* Dimmed(GdkPixbuf* icon)
{
    if (!icon)
        return nullptr;
    GdkPixbuf* copy = gdk_pixbuf_copy(icon);
    gdk_pixbuf_saturate_and_pixelate(icon, copy, 0.0, TRUE);
    return copy;
}

static void OnCommand(int id, UiWindow, void*)
{
    MainWindowCommand(id);
}

// Places buttons from x 4, each 64 pixels on: 4, 68, 132, then 212 after a separator, and 548 for
// the last, which ends at 610, left of the menu button at 768.
static void ToolbarCreate()
{
    g_toolbar = UiPanelNew(nullptr, CLIENT_WIDTH, TOOLBAR_HEIGHT);
    UiSetControlId(g_toolbar, TOOLBAR_ID);
    gtk_fixed_put(GTK_FIXED(g_content), g_toolbar, 0, 0);
    UiSetCommandHandler(g_toolbar, OnCommand, nullptr);
    int x = 4;
    for (auto& b : g_buttons) {
        if (!b.command) {
            x += SEPARATOR_WIDTH;
            continue;
        }
        for (int i = 0; i < 2; i++) {
            int id = i ? b.altIcon : b.icon;
            // An already loaded image is kept, so a second window reuses the pixbufs made for the
            // first.
            if (b.image[i] || !id)
                continue;
            b.image[i] = UiLoadIcon(id, 32);
            b.dimmed[i] = Dimmed(b.image[i]);
        }
        // Made at 1 by 1 at the origin, then sized and moved, because the toolbar places buttons
        // by this running x.
        b.widget = CreateButton(g_toolbar, b.command, b.text, 0, 0, 1, 1);
        gtk_widget_set_size_request(b.widget, BUTTON_WIDTH, BUTTON_HEIGHT);
        gtk_fixed_move(GTK_FIXED(g_toolbar), b.widget, x, 2);
        gtk_widget_set_tooltip_text(b.widget, b.tooltip);
        // Without focus a click leaves the keyboard focus in the shown panel, and no focus frame
        // is drawn over the custom image.
        gtk_widget_set_can_focus(b.widget, FALSE);
        g_signal_connect(b.widget, "draw", G_CALLBACK(ToolbarCustomDraw), &b);
        x += BUTTON_WIDTH + 2;
    }
}

// Derives each button's enabled state from the server, the dialog module and the rules: with the
// server running and the module active, only the server panel, stop dialogs, dialogs, rules (if
// available) and info stay on.
void ToolbarUpdate()
{
    int running = ServerRunning();
    int module = ServerDialogsActive();
    int rules = DialogRulesAvailable();
    struct {
        int command;
        int enabled;
    } states[] = {
        {CMD_PANEL_SERVER, 1},
        {CMD_SERVER_START, !running},
        {CMD_SERVER_STOP, running && !module},
        {CMD_PANEL_DIALOGS, running},
        {CMD_DIALOGS_START, running && !module},
        {CMD_DIALOGS_STOP, running && module},
        {CMD_PANEL_RULES, rules},
        {CMD_PANEL_CONFIG, !module},
        {CMD_PANEL_INFO, 1},
    };
    int currentOff = 0;
    for (auto& s : states) {
        ToolButton* b = Button(s.command);
        // Sensitivity is set only when it differs, so a tick with no change sets nothing.
        if (b && b->widget && gtk_widget_get_sensitive(b->widget) != (s.enabled != 0))
            gtk_widget_set_sensitive(b->widget, s.enabled != 0);
        if (s.command == g_currentId && !s.enabled)
            currentOff = 1;
    }
    // A panel whose button is off may not stay open (the configuration while the dialog
    // module runs, the dialogs without a server): the server status takes its place.
    if (currentOff && MainWindowPanel(CMD_PANEL_SERVER))
        PanelShow(CMD_PANEL_SERVER, MainWindowPanel(CMD_PANEL_SERVER));
    ToolButton* server = Button(CMD_PANEL_SERVER);
    if (running) {
        server->flags |= 2;
        server->tooltip = "Server ist aktiv";
    } else {
        server->flags &= ~2;
        server->tooltip = "Server ist inaktiv";
    }
    if (server->widget) {
        // gtk_widget_get_tooltip_text returns a new string, freed below after the compare.
        const char* shown = gtk_widget_get_tooltip_text(server->widget);
        if (!shown || strcmp(shown, server->tooltip) != 0)
            gtk_widget_set_tooltip_text(server->widget, server->tooltip);
        g_free((gpointer)shown);
    }
    if (running)
        Button(CMD_PANEL_DIALOGS)->flags = module ? 3 : 0;
    if (g_toolbar)
        gtk_widget_queue_draw(g_toolbar);
}

// ---------------------------------------------------------------------------------------
// Panels

void PanelShow(int id, UiWindow panel)
{
    // Showing the current panel again does nothing, so repeated clicks send no extra activate
    // calls.
    if (id == g_currentId)
        return;
    // The old panel is hidden and told it is inactive before the new one is shown and told it is
    // active.
    if (g_currentPanel) {
        gtk_widget_hide(g_currentPanel);
        PanelNotifyActivate(g_currentPanel, 0);
    }
    g_currentId = id;
    g_currentPanel = panel;
    // A null panel still becomes current by id, so only the toolbar highlight moves.
    if (panel) {
        gtk_widget_show(panel);
        PanelNotifyActivate(panel, 1);
        gtk_widget_queue_draw(panel);
    }
    // The toolbar is redrawn because the highlight frame follows g_currentId.
    if (g_toolbar)
        gtk_widget_queue_draw(g_toolbar);
}

// ---------------------------------------------------------------------------------------
// Title, position, binding

void MainWindowSetTitle(UiWindow window)
{
    if (!window)
        return;
    // The watch state is read once, on the first call, and the suffix then stays as it was.
    if (!g_titleSuffix[0])
        snprintf(g_titleSuffix, sizeof g_titleSuffix, "ORVA Merrowin (%s)",
                 ProcInfoWatchAlive() ? "Überwacht" : "Nicht überwacht");
    const char* file = ProfileGetFileName();
    const char* name = ProfileReadName(file);
    char title[512];
    // A profile with a name gives "<name> - suffix"; without one the profile file's base name is
    // shown as "(file.ini) - suffix".
    if (name && *name) {
        snprintf(title, sizeof title, "<%s> - %s", name, g_titleSuffix);
    } else {
        const char* slash = strrchr(file, '/');
        snprintf(title, sizeof title, "(%s) - %s", slash ? slash + 1 : file, g_titleSuffix);
    }
    // The title is set only when it differs, so the 250 ms tick does not reset it each time.
    const char* shown = gtk_window_get_title(GTK_WINDOW(window));
    if (!shown || strcmp(shown, title) != 0)
        gtk_window_set_title(GTK_WINDOW(window), title);
}

void MainWindowSavePos(UiWindow window)
{
    if (!window)
        return;
    gint left, top;
    gtk_window_get_position(GTK_WINDOW(window), &left, &top);
    // Negative positions, as on a screen to the left, are stored as 0.
    if (left < 0)
        left = 0;
    if (top < 0)
        top = 0;
    // The configure event fires on every move and resize, so unchanged positions are not written
    // again.
    if (left == g_lastLeft && top == g_lastTop)
        return;
    g_lastLeft = left, g_lastTop = top;
    // Top goes in the high 16 bits, left in the low: left 100, top 50 give 0x00320064.
    uint32_t pos = (uint32_t)top << 16 | ((uint32_t)left & 0xFFFF);
    // The machine's store, as the other programs read it; a user who may not write it
    // keeps the position in the own store, which is read first.
    if (!RegProductSetDword(0, "pos", pos))
        RegProductSetDword(1, "pos", pos);
}

static gboolean OnConfigure(GtkWidget* window, GdkEvent*, gpointer)
{
    MainWindowSavePos(window);
    // FALSE lets other handlers still see the configure event.
    return FALSE;
}

static void PlaceWindow(GtkWidget* window)
{
    uint32_t pos = RegProductGetDword("pos");
    // A stored 0, including a window saved at 0,0, leaves placement to the desktop.
    if (pos == 0)
        return;  // the desktop's own choice
    int left = (int)(pos & 0xFFFF), top = (int)(pos >> 16);
    // Without a display or monitor, a 1024 by 768 screen is assumed.
    GdkRectangle screen = {0, 0, 1024, 768};
    GdkDisplay* display = gdk_display_get_default();
    if (display) {
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor)
            monitor = gdk_display_get_monitor(display, 0);
        if (monitor)
            gdk_monitor_get_geometry(monitor, &screen);
    }
    // Each axis is checked alone: left 2000 on a 1920-wide screen becomes 0 while top stays.
    if (left > screen.width)
        left = 0;
    if (top > screen.height)
        top = 0;
    gtk_window_move(GTK_WINDOW(window), left, top);
}

void MainWindowRepaint()
{
    if (MainWindow)
        gtk_widget_queue_draw(MainWindow);
}

// Binds to the server's process slot once it shows up and stores this process's pid in it; the
// binding is dropped when the slot's pid reads 0. Both changes trigger a repaint.
void ServerBindingCheck()
{
    if (!ServerSlot) {
        ProcInfoSlot* slot = ProcInfoGetSlot("/orva");
        if (slot) {
            ServerSlot = slot;
            ProcInfoStore(&slot->guiWindow, (uint32_t)getpid());
            MainWindowRepaint();
        }
    } else if (ProcInfoLoad(&ServerSlot->pid) == 0) {
        ServerSlot = nullptr;
        MainWindowRepaint();
    }
}

// What the message loop does after every message on the other system: bind, show the
// server's state, keep the title.
static gboolean OnTick(gpointer)
{
    // Order matters: the binding decides what ToolbarUpdate reads about the server.
    ServerBindingCheck();
    ToolbarUpdate();
    MainWindowSetTitle(MainWindow);
    return G_SOURCE_CONTINUE;
}

// Installed as ServerCommandMessageHook so server command errors appear as error boxes over the
// main window.
static void ServerMessage(const char* text, const char* caption)
{
    MsgBox(MainWindow, text, caption, MB_OK | MB_ICONERROR);
}

// ---------------------------------------------------------------------------------------
// Commands

static void StopDialogs()
{
    // The server panel is shown first, because the dialogs panel may lose its button once the
    // module stops.
    PanelShow(CMD_PANEL_SERVER, MainWindowPanel(CMD_PANEL_SERVER));
    // The content is disabled while the question and wait window run their own loops, so no other
    // toolbar command can start in between.
    gtk_widget_set_sensitive(g_content, FALSE);
    // Nothing is stopped if the question is not confirmed.
    if (ShutdownReasonDialog(MainWindow)) {
        if ((int)ServerGetValue(StatActiveDialogs) > 0) {
            UiWindow wait = WaitWindowShow("Dialoge aktiv", "Es sind Dialoge aktiv.\nWarte auf das Beenden aller Dialoge ...",
                                           1);
            // The server is first told to refuse new dialogs; the loop ends when the wait window
            // is closed or no dialog is active, and the stop command is sent in either case.
            ServerCommand(CmdDialogsRefuse);
            while (WaitWindowAlive(wait)) {
                PumpMessages(wait);
                if ((int)ServerGetValue(StatActiveDialogs) <= 0)
                    break;
            }
            WaitWindowClose(wait);
        }
        ServerCommand(CmdDialogsStop);
    }
    // g_content is null if the window was destroyed during the nested loops.
    if (g_content)
        gtk_widget_set_sensitive(g_content, TRUE);
}

// Panel commands show their panel; server and dialog commands show the server panel first. Dialogs
// start only with at least one rule, otherwise the rules panel and an error box appear.
void MainWindowCommand(int id)
{
    switch (id) {
    case CMD_PANEL_SERVER:
    case CMD_PANEL_DIALOGS:
    case CMD_PANEL_RULES:
    case CMD_PANEL_CONFIG:
    case CMD_PANEL_INFO:
        PanelShow(id, MainWindowPanel(id));
        break;
    case CMD_SERVER_START:
        PanelShow(CMD_PANEL_SERVER, MainWindowPanel(CMD_PANEL_SERVER));
        ServerStart();
        break;
    case CMD_SERVER_STOP:
        PanelShow(CMD_PANEL_SERVER, MainWindowPanel(CMD_PANEL_SERVER));
        ServerCommand(CmdServerStop);
        break;
    case CMD_DIALOGS_START:
        if (DialogRuleCount() > 0) {
            PanelShow(CMD_PANEL_SERVER, MainWindowPanel(CMD_PANEL_SERVER));
            ServerCommand(CmdDialogsStart);
        } else {
            PanelShow(CMD_PANEL_RULES, MainWindowPanel(CMD_PANEL_RULES));
            MsgBox(MainWindow, "Es sind keine Dialogregeln definiert.\nDas Dialogmodul wird nicht gestartet.",
                   "ORVA MW Fehler", MB_OK | MB_ICONERROR);
        }
        break;
    case CMD_DIALOGS_STOP:
        StopDialogs();
        break;
    // Close, extended mode and snapshot return without ToolbarUpdate: after a close the toolbar no
    // longer exists.
    case CMD_CLOSE:
        if (MainWindow)
            gtk_widget_destroy(MainWindow);
        return;
    case CMD_EXTENDED_MODE:
        GuiRestartHook("/e");
        return;
    case CMD_LOG_SNAPSHOT:
        LogSnapshotSave(MainWindow);
        return;
    default:
        return;
    }
    ToolbarUpdate();
}

static void OnMenuItem(GtkMenuItem* item, gpointer command)
{
    // The command id travels in the signal's user-data pointer.
    MainWindowCommand((int)(intptr_t)command);
}

// The commands of the system menu, in a menu at the toolbar's right end.
static void MainWindowInitMenu()
{
    GtkWidget* menu = gtk_menu_new();
    g_menuExtended = gtk_menu_item_new_with_label("Erweiterte Menüs");
    g_menuSnapshot = gtk_menu_item_new_with_label("Logfile-Snapshot");
    g_signal_connect(g_menuExtended, "activate", G_CALLBACK(OnMenuItem), (gpointer)(intptr_t)CMD_EXTENDED_MODE);
    g_signal_connect(g_menuSnapshot, "activate", G_CALLBACK(OnMenuItem), (gpointer)(intptr_t)CMD_LOG_SNAPSHOT);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), g_menuExtended);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), g_menuSnapshot);
    // Extended menus can be chosen only at level 0 or below, that is while the console is not
    // already in extended mode.
    gtk_widget_set_sensitive(g_menuExtended, UiLevelGet() <= 0);
    gtk_widget_show_all(menu);
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(button, "Menü");
    gtk_widget_set_size_request(button, 28, 24);
    // The menu button sits at x 768, right of the last toolbar button.
    gtk_fixed_put(GTK_FIXED(g_toolbar), button, CLIENT_WIDTH - 32, 4);
}

// ---------------------------------------------------------------------------------------
// The window

static void OnDestroy(GtkWidget*, gpointer)
{
    if (g_tick)
        g_source_remove(g_tick);
    g_tick = 0;
    MainWindow = nullptr;
    g_content = nullptr;
    g_toolbar = nullptr;
    g_menuExtended = g_menuSnapshot = nullptr;
    g_currentId = 0;
    g_currentPanel = nullptr;
    for (auto& p : g_panels)
        p.window = nullptr;
    for (auto& b : g_buttons)
        b.widget = nullptr;
    // The hook is cleared only if it still points here.
    if (ServerCommandMessageHook == ServerMessage)
        ServerCommandMessageHook = nullptr;
    // gtk_main_quit is called only inside a running loop; destroying before gtk_main starts needs
    // none.
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

// Builds the window in dependency order: content, placement and title, then the toolbar, which
// needs g_content, then the menu, which needs the toolbar, then the panels.
int MainWindowCreate(int show)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window)
        return 0;
    MainWindow = window;
    gtk_widget_set_name(window, "orva_main_window");
    gtk_window_set_title(GTK_WINDOW(window), "ORVA Merrowin");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    GdkPixbuf* icon = UiLoadIcon(100, 0);
    if (icon) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    g_content = UiPanelNew(window, CLIENT_WIDTH, CLIENT_HEIGHT);
    PlaceWindow(window);
    MainWindowSetTitle(window);
    ToolbarCreate();
    MainWindowInitMenu();
    ServerCommandMessageHook = ServerMessage;

    // The panel area starts 63 pixels down and is 800 by 537.
    int top = TOOLBAR_HEIGHT + 5;
    PanelRect area = {0, top, CLIENT_WIDTH, CLIENT_HEIGHT - top};
    // This array must list the constructors in the same order as g_panels, since entry i is stored
    // in g_panels[i].
    UiWindow (*create[])(UiWindow, const PanelRect*) = {ServerStatusPanelCreate, DialogStatPanelCreate,
                                                        ConfigPanelCreate, RulesPanelCreate, InfoPanelCreate};
    for (int i = 0; i < 5; i++)
        g_panels[i].window = create[i](g_content, &area);

    g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), nullptr);
    g_signal_connect(window, "configure-event", G_CALLBACK(OnConfigure), nullptr);
    gtk_widget_show_all(window);
    // show_all also shows every panel, so all are hidden again and only the server panel is shown;
    // g_currentId is 0 here, so PanelShow does not skip it.
    for (auto& p : g_panels)
        if (p.window)
            gtk_widget_hide(p.window);
    PanelShow(CMD_PANEL_SERVER, MainWindowPanel(CMD_PANEL_SERVER));
    ServerBindingCheck();
    ToolbarUpdate();
    if (show)
        gtk_window_present(GTK_WINDOW(window));
    else
        gtk_window_iconify(GTK_WINDOW(window));
    UiLevelApply();
    // The tick starts last, once the toolbar and panels exist.
    g_tick = g_timeout_add(250, OnTick, nullptr);
    return 1;
}

void MainWindowDestroy()
{
    if (MainWindow)
        gtk_widget_destroy(MainWindow);
}

// ---------------------------------------------------------------------------------------
// Log snapshot

int LogSnapshotSave(UiWindow owner)
{
    // The buffer starts with the prompt text, which the user edits; the result becomes the
    // snapshot's comment.
    char comment[4096];
    snprintf(comment, sizeof comment, "%s",
             "Geben Sie hier relevante Informationen zu den Logdateien ein, insbesondere Name, Systemdaten und eine "
             "nähere Beschreibung.");
    // A cancelled prompt or a failed snapshot ends with 0.
    if (!TextInputDialog(owner, "Logfile-Snapshot erzeugen", comment, sizeof comment))
        return 0;
    char snapshot[4096];
    if (!LogSnapshotCreate(snapshot, sizeof snapshot, comment))
        return 0;
    char target[4096];
    const char* slash = strrchr(snapshot, '/');
    // The save dialog proposes the snapshot's base name.
    snprintf(target, sizeof target, "%s", slash ? slash + 1 : snapshot);
    // Filter pairs of description and pattern, separated by zero bytes and ended by the string's
    // own final zero.
    static const char filter[] = "ZIP-Archiv (*.zip)\0*.zip\0";
    if (!FileSaveDialog(nullptr, "Snapshot speichern", filter, target, sizeof target))
        return 0;
    std::error_code error;
    // Copying overwrites an existing file; a failure is logged and returns 0, and 1 comes only
    // after a successful copy.
    std::filesystem::copy_file(snapshot, target, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        LogPrintf("error: snapshot not copied to %s: %s", target, error.message().c_str());
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// Single instance

static int g_lockFd = -1;
static int g_raiseFd = -1;
static guint g_raiseWatch;

// Lock and socket names share this base: the temp folder plus the shared-memory name without its
// first character. An empty result turns single-instance handling off.
static std::string InstanceBase()
{
    std::string folder = PlatformTempFolder();
    if (folder.empty())
        return std::string();
    return folder + PlatformShmName("orva_gui_mutex").substr(1);
}

static int TryLock(const std::string& path)
{
    // O_NOFOLLOW refuses a symbolic link at the lock path.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    // A non-blocking exclusive flock fails while another instance holds it; the lock lasts while
    // fd stays open, and the kernel drops it when the process ends.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static bool SocketAddress(const std::string& path, sockaddr_un* address)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the memset supplies.
    if (path.size() >= sizeof address->sun_path)
        return false;
    memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

static gboolean OnRaiseRequest(GIOChannel*, GIOCondition, gpointer)
{
    // One accepted connection is one raise request; the bytes sent are read and ignored.
    int client = accept4(g_raiseFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
        char word[16];
        ssize_t n = recv(client, word, sizeof word - 1, MSG_DONTWAIT);
        (void)n;
        close(client);
        if (MainWindow) {
            gtk_window_deiconify(GTK_WINDOW(MainWindow));
            gtk_window_present(GTK_WINDOW(MainWindow));
        }
        LogPrintf("raised on a second start");
    }
    return G_SOURCE_CONTINUE;
}

// Returns 1 when this process should run and 0 when another instance holds the lock; the loser
// first sends that instance "raise\n".
int GuiSingleInstance()
{
    std::string base = InstanceBase();
    if (base.empty())
        return 1;  // nowhere to keep the lock: run
    std::string lockPath = base + ".lock", socketPath = base + ".sock";
    int fd = TryLock(lockPath);
    if (fd < 0) {
        // A console that restarts itself may still be ending.
        g_usleep(500 * 1000);
        fd = TryLock(lockPath);
    }
    sockaddr_un address;
    // An over-long socket path still lets the lock decide, only without the raise channel.
    bool haveAddress = SocketAddress(socketPath, &address);
    if (fd < 0) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && haveAddress && connect(s, (sockaddr*)&address, sizeof address) == 0)
            send(s, "raise\n", 6, MSG_NOSIGNAL);
        if (s >= 0)
            close(s);
        return 0;
    }
    g_lockFd = fd;
    if (!haveAddress)
        return 1;
    // A socket file left by an ended instance would make bind fail, so it is removed first; this
    // process holds the lock, so no live instance uses it.
    unlink(socketPath.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If bind or listen fails the console still runs, only without raising on a second start.
    if (s >= 0 && bind(s, (sockaddr*)&address, sizeof address) == 0 && listen(s, 4) == 0) {
        g_raiseFd = s;
        GIOChannel* channel = g_io_channel_unix_new(s);
        g_raiseWatch = g_io_add_watch(channel, G_IO_IN, OnRaiseRequest, nullptr);
        g_io_channel_unref(channel);
    } else if (s >= 0) {
        close(s);
    }
    return 1;
}

// Undoes GuiSingleInstance: the watch before its socket, the socket file, then the lock.
void GuiSingleInstanceEnd()
{
    if (g_raiseWatch)
        g_source_remove(g_raiseWatch);
    g_raiseWatch = 0;
    if (g_raiseFd >= 0) {
        close(g_raiseFd);
        g_raiseFd = -1;
        unlink((InstanceBase() + ".sock").c_str());
    }
    if (g_lockFd >= 0) {
        close(g_lockFd);
        g_lockFd = -1;
    }
}

// ---------------------------------------------------------------------------------------
// Entry

void GuiParseArgs(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // A switch starts with '-' or '/'; any switch whose second character is 'e', such as "/e",
        // sets level 1, and the rest are only logged.
        if (a[0] == '-' || a[0] == '/') {
            if (a[1] == 'e')
                UiLevelSet(1);
            else
                LogPrintf("unknown command switch '%s'", a);
        } else {
            LogPrintf("extra command argument '%s'", a);
        }
    }
}

// Hidden switch for the screenshot script: ORVA_GUI_SHOTS=<folder> saves a PNG of every
// panel, every page of a panel with pages and every dialog of the console, and ends it.
// In normal mode with the dialog module running: the panels, then the stop of the dialog
// handling (its question and wait window), the configuration once the module is off, and
// the other dialogs. In extended mode ("ext-" names): the panels that show more there.
static void SettleDisplay()
{
    for (int i = 0; i < 20; i++) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(10000);
    }
}

static void SaveWindowShot(GtkWidget* window, const std::string& path)
{
    SettleDisplay();
    GdkWindow* w = window ? gtk_widget_get_window(window) : nullptr;
    if (!w)
        return;
    // Captures the window's whole area from its GdkWindow, without frame or title.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (shot) {
        gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }
}

// A dialog is shot with a caption bar over it that shows its title: the screenshots' display
// has no window manager to draw one.
static void SaveDialogShot(GtkWidget* window, const std::string& path)
{
    SettleDisplay();
    GdkWindow* w = window ? gtk_widget_get_window(window) : nullptr;
    if (!w)
        return;
    int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, width, height);
    if (!shot)
        return;
    enum { CAPTION = 24 };
    // The canvas is 24 pixels taller than the dialog: a filled caption strip with the title,
    // ellipsized to the width less 16 pixels, then the dialog image under it.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height + CAPTION);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.36, 0.45, 0.62);
    cairo_paint(cr);
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    PangoLayout* layout = gtk_widget_create_pango_layout(window, title ? title : "");
    pango_layout_set_font_description(layout, UiFontBold());
    pango_layout_set_width(layout, (width - 16) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    int textHeight = 0;
    pango_layout_get_pixel_size(layout, nullptr, &textHeight);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, 8, (CAPTION - textHeight) / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    gdk_cairo_set_source_pixbuf(cr, shot, 0, CAPTION);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    g_object_unref(shot);
}

// Depth-first; the first notebook found is kept and the rest of the tree is skipped. forall also
// visits internal children.
static void FindNotebook(GtkWidget* widget, gpointer found)
{
    if (*(GtkWidget**)found)
        return;
    if (GTK_IS_NOTEBOOK(widget)) {
        *(GtkWidget**)found = widget;
        return;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), FindNotebook, found);
}

static std::string g_shotFolder;
static int g_shotNumber;

static std::string ShotName(const char* name)
{
    char prefix[16];
    // The number counts every shot of the run: the third in extended mode named "rules" becomes
    // "<folder>/ext-03-rules.png".
    snprintf(prefix, sizeof prefix, "%02d-", ++g_shotNumber);
    return g_shotFolder + "/" + (UiLevelGet() > 0 ? "ext-" : "") + prefix + name + ".png";
}

static void ShootPanel(int command, const char* name)
{
    MainWindowCommand(command);
    // A command whose button is off leaves another panel current, so nothing is shot.
    if (g_currentId != command)
        return;  // its button is off now
    std::string first = ShotName(name);
    SaveWindowShot(MainWindow, first);
    GtkWidget* notebook = nullptr;
    FindNotebook(MainWindowPanel(command), &notebook);
    if (!notebook)
        return;
    int pages = gtk_notebook_get_n_pages(GTK_NOTEBOOK(notebook));
    for (int i = 1; i < pages; i++) {
        gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), i);
        // Pages after the first get "-2", "-3" and so on: "04-info.png", then "04-info-2.png".
        SaveWindowShot(MainWindow, first.substr(0, first.size() - 4) + "-" + std::to_string(i + 1) + ".png");
    }
    // The panel is left on its first page.
    gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), 0);
}

// A dialog that runs its own loop is shot from a timer once it shows, then answered by a
// click on one of its controls.
struct DialogShot {
    const char* title;
    const char* name;
    // answer is looked up with UiFindControl; if no button has that id the window is closed
    // instead.
    int answer;  // control id clicked after the shot
};

// Exact title match; of several mapped windows with that title, the last in the list wins.
static GtkWidget* ShownToplevel(const char* title)
{
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        const char* t = gtk_window_get_title(GTK_WINDOW(w));
        if (t && strcmp(t, title) == 0 && gtk_widget_get_mapped(w))
            found = w;
    }
    g_list_free(all);
    return found;
}

static gboolean ShootDialog(gpointer data)
{
    DialogShot* shot = (DialogShot*)data;
    GtkWidget* window = ShownToplevel(shot->title);
    // Polled every 300 ms until the window shows; only then is the timer removed and its
    // DialogShot freed by DialogShotFree.
    if (!window)
        return G_SOURCE_CONTINUE;
    SaveDialogShot(window, ShotName(shot->name));
    GtkWidget* control = UiFindControl(window, shot->answer);
    if (control && GTK_IS_BUTTON(control))
        gtk_button_clicked(GTK_BUTTON(control));
    else
        gtk_window_close(GTK_WINDOW(window));
    return G_SOURCE_REMOVE;
}

static void DialogShotFree(gpointer data)
{
    delete (DialogShot*)data;
}

// title is kept as a pointer, so the string must outlive the timer.
static guint ShootWhenShown(const char* title, const char* name, int answer)
{
    return g_timeout_add_full(G_PRIORITY_DEFAULT, 300, ShootDialog, new DialogShot{title, name, answer},
                              DialogShotFree);
}

static void WaitUntilModuleStops()
{
    // At most 300 rounds of about 200 ms, roughly a minute, for the module to stop.
    for (int i = 0; i < 300 && ServerDialogsActive(); i++) {
        SettleDisplay();
        ToolbarUpdate();
    }
    ToolbarUpdate();
}

static gboolean TakeShots(gpointer folderText)
{
    g_shotFolder = (const char*)folderText;
    // Extended mode shoots only the rules and configuration panels.
    if (UiLevelGet() > 0) {
        ShootPanel(CMD_PANEL_RULES, "rules");
        ShootPanel(CMD_PANEL_CONFIG, "config");
        MainWindowDestroy();
        return G_SOURCE_REMOVE;
    }
    ShootPanel(CMD_PANEL_SERVER, "server");
    ShootPanel(CMD_PANEL_DIALOGS, "dialogs");
    ShootPanel(CMD_PANEL_RULES, "rules");
    ShootPanel(CMD_PANEL_INFO, "info");

    // "Dialoge stoppen": the question (unless the profile says not to ask), and the wait
    // window while the caller is still there.
    bool waitShot = false;
    if (ServerDialogsActive()) {
        // Both timers are set before the stop command, whose question and wait window run their
        // own loops; a timer still present afterwards means its window never showed.
        guint timers[2] = {ShootWhenShown("Dialogbehandlung beenden", "dialog-shutdown-reason", 0),
                           ShootWhenShown("Dialoge aktiv", "dialog-wait", 2)};
        MainWindowCommand(CMD_DIALOGS_STOP);
        waitShot = g_main_context_find_source_by_id(nullptr, timers[1]) == nullptr;
        for (guint t : timers)
            if (g_main_context_find_source_by_id(nullptr, t))
                g_source_remove(t);  // that window did not show
        WaitUntilModuleStops();
    }
    // The configuration is shot after the module stops, since its button is off while the module
    // runs.
    ShootPanel(CMD_PANEL_CONFIG, "config");

    ShootWhenShown("Logfile-Snapshot erzeugen", "dialog-snapshot", 2);
    char comment[4096];
    snprintf(comment, sizeof comment, "%s",
             "Geben Sie hier relevante Informationen zu den Logdateien ein, insbesondere Name, Systemdaten und eine "
             "nähere Beschreibung.");
    // Answered by the timer set just above, which clicks control 2 after the shot.
    TextInputDialog(MainWindow, "Logfile-Snapshot erzeugen", comment, sizeof comment);

    // The plug-in configuration as the demo's text-to-speech adapter's table would ask for
    // it: its own settings as the profile holds them, under a title that names it.
    char ttsPath[1024] = "";
    ProfileGetPath("tts", "dll", ttsPath, sizeof ttsPath);
    std::string adapter = "Beispieladapter";
    // The adapter of kind 3 whose path equals the profile's tts file gives its name to the title;
    // otherwise the default name stays.
    for (int m = 0; m < ModuleListCount(3); m++)
        if (ttsPath[0] && strcasecmp(ttsPath, ModuleListPath(3, m)) == 0)
            adapter = ModuleListName(3, m);
    static const ConfigInfoItem sample[] = {
        {"tts", "dll", "Adapterdatei", nullptr, CONFIG_TYPE_TEXT, {}, 40},
        {"tts", "pcm_static", "Ansagen", nullptr, CONFIG_TYPE_FOLDER, {}, 40},
        {"tts", "pcm_dynamic", "Dynamische Texte", nullptr, CONFIG_TYPE_FOLDER, {}, 40},
        {"tts", "pcm_record", "Aufnahmeordner", nullptr, CONFIG_TYPE_FOLDER, {}, 40},
    };
    static std::string pluginTitle;  // the shot's timer keeps pointing at it
    pluginTitle = "<" + adapter + "> Konfiguration";
    ShootWhenShown(pluginTitle.c_str(), "dialog-plugin-config", 2);
    ModuleConfigDialog(MainWindow, pluginTitle.c_str(), sample, 4);

    // If the wait window did not show during the stop, it is shown here alone and closed by its
    // timer.
    if (!waitShot) {
        ShootWhenShown("Dialoge aktiv", "dialog-wait", 2);
        UiWindow wait = WaitWindowShow("Dialoge aktiv", "Es sind Dialoge aktiv.\nWarte auf das Beenden aller Dialoge ...", 1);
        while (WaitWindowAlive(wait))
            PumpMessages(wait);
    }

    // Destroying the window ends gtk_main, and GuiMain then finishes.
    MainWindowDestroy();
    return G_SOURCE_REMOVE;
}

int GuiMain(int argc, char** argv)
{
    CrashDumpsPurge(14, 16);
    CrashHandlerInstall();
    // UiInit must come first: every MsgBox below needs a display.
    if (!UiInit(&argc, &argv)) {
        fprintf(stderr, "orvagui: no display\n");
        LogPrintf("error: no display");
        return 1;
    }
    // A second start raises the first and ends here, before the shared areas are touched.
    if (!GuiSingleInstance())
        return 0;
    // The program folder becomes the current folder so the relative program names on the info page
    // resolve there.
    if (chdir(PlatformProgramFolder().c_str()) != 0)
        LogPrintf("error: cannot change to the program folder: %s", strerror(errno));
    if (!ProcInfoOpen()) {
        MsgBox(nullptr,
               "Der gemeinsame Speicherbereich für die Anwendungen konnte nicht initialisiert werden. \n"
               "Überprüfen Sie bitte, ob der Systemdienst 'ORVA Watch' gestartet ist und ob Sie \n"
               "ausreichende Benutzerrechte besitzen.",
               "Initialisierung fehlgeschlagen", MB_OK | MB_ICONERROR);
        // Each failure undoes what was opened so far, in reverse order, including the instance
        // lock.
        GuiSingleInstanceEnd();
        return 0;
    }
    ModuleScan();
    if (DialogRulesOpen(0) < 0) {
        MsgBox(nullptr,
               "Der gemeinsame Speicherbereich für die Dialogdaten konnte nicht initialisiert werden. \n"
               "Überprüfen Sie bitte, ob der Systemdienst 'ORVA Watch' gestartet ist und ob Sie \n"
               "ausreichende Benutzerrechte besitzen.",
               "Initialisierung fehlgeschlagen", MB_OK | MB_ICONERROR);
        ProcInfoClose();
        GuiSingleInstanceEnd();
        return 0;
    }
    GuiParseArgs(argc, argv);
    if (!MainWindowCreate(1)) {
        ProcInfoClose();
        GuiSingleInstanceEnd();
        return 0;
    }
    MainWindowRepaint();
    LogPrintf("application started");
    const char* shots = getenv("ORVA_GUI_SHOTS");
    // The shots start 1.5 s after the loop begins, so the first panels are drawn.
    if (shots && *shots)
        g_timeout_add(1500, TakeShots, (gpointer)shots);
    gtk_main();
    // After the loop the server's slot is told no console remains, by storing 0 where this process
    // stored its pid.
    if (ServerSlot)
        ProcInfoStore(&ServerSlot->guiWindow, 0);
    ServerSlot = nullptr;
    ProcInfoClose();
    GuiSingleInstanceEnd();
    LogPrintf("application stopped");
    LogFlush();
    return 0;
}
