/*
 * Shows one window with a status label and buttons that install, start and stop the watchdog
 * service, through a table of functions a caller can replace. A 5 s timer and each button press
 * call RefreshWatchControlWindow, which queries the state, labels it and enables only the button
 * that fits it. All window state sits in one static record that the destroy handler clears, so a
 * later create builds a new window. A query error shows a message and destroys the window, which
 * ends the main loop.
 */
#include "controlwindow.h"

#include "log.h"
#include "service.h"

#include <initializer_list>

static int SystemdQuery(void)
{
    return QueryWatchService(WATCH_SERVICE_NAME);
}
static int SystemdInstall(void)
{
    return InstallWatchService(WATCH_SERVICE_NAME, WATCH_DISPLAY_NAME);
}
static int SystemdStart(void)
{
    return StartWatchService(WATCH_SERVICE_NAME);
}
static int SystemdStop(void)
{
    return StopWatchService(WATCH_SERVICE_NAME);
}

static const WatchServiceOps g_systemdOps = {SystemdQuery, SystemdInstall, SystemdStart, SystemdStop};
// A copy, so WatchControlSetOps can swap it. It starts as the systemd functions.
static WatchServiceOps g_ops = g_systemdOps;
// The status is asked for again every 5 s.
static const unsigned kRefreshMs = 5000;

static const char kChecking[] = "Prüfe Status ...";

// The window's state: the window, its status label and buttons, the last state shown
// and the guard against a refresh inside a refresh (the label is drawn while the query
// runs, which dispatches waiting events).
static struct {
    UiWindow window;
    UiWindow status;
    UiWindow install, start, stop;
    int state;
    int refreshing;
    guint timer;
} g_ctl;

void WatchControlSetOps(const WatchServiceOps* ops)
{
    // Copying the table means the caller's table need not outlive the call. Null restores the
    // systemd functions.
    g_ops = ops ? *ops : g_systemdOps;
}

static gboolean OnTimer(gpointer)
{
    if (g_ctl.window)
        RefreshWatchControlWindow(g_ctl.window);
    // The timer keeps firing until OnDestroy removes it.
    return G_SOURCE_CONTINUE;
}

static void OnCommand(int id, UiWindow, void*)
{
    switch (id) {
    case WATCH_CTL_INSTALL:
        g_ops.install();  // registered only; started by its own button
        break;
    case WATCH_CTL_START:
        g_ops.start();
        break;
    case WATCH_CTL_STOP:
        g_ops.stop();
        break;
    // Other ids, such as the status label, cause no refresh.
    default:
        return;
    }
    // The buttons follow the new state at once instead of after the next timer tick.
    if (g_ctl.window)
        RefreshWatchControlWindow(g_ctl.window);
}

static void OnDestroy(GtkWidget*, gpointer)
{
    if (g_ctl.timer)
        g_source_remove(g_ctl.timer);
    // Resets window to null, so a pending timer or a refresh in progress sees the window is gone.
    // It also clears the refreshing guard.
    g_ctl = {};
    // gtk_main_quit only when a loop is running.
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

UiWindow CreateWatchControlWindow(void)
{
    // One window per process: a second call returns the first window.
    if (g_ctl.window)
        return g_ctl.window;
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(w, "OrvaWatchControl");
    gtk_window_set_title(GTK_WINDOW(w), "ORVA Watch");
    // Caption and close only: not resizable, no minimise or maximise.
    gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    if (GdkPixbuf* icon = UiLoadIcon(100, 32)) {
        gtk_window_set_icon(GTK_WINDOW(w), icon);
        g_object_unref(icon);
    }
    UiWindow panel = UiPanelNew(w, 144, 96);
    g_ctl.window = w;
    g_ctl.status = CreateLabel(panel, WATCH_CTL_STATUS, "|Prüfe Status ...", 0, 0, 12, 2);
    g_ctl.install = CreateButton(panel, WATCH_CTL_INSTALL, "Service installieren", 0, 2, 12, 2);
    g_ctl.start = CreateButton(panel, WATCH_CTL_START, "Service starten", 0, 4, 12, 2);
    g_ctl.stop = CreateButton(panel, WATCH_CTL_STOP, "Service stoppen", 0, 6, 12, 2);
    for (UiWindow b : {g_ctl.install, g_ctl.start, g_ctl.stop})
        WindowEnable(b, 0);
    g_ctl.state = -2;
    UiSetCommandHandler(panel, OnCommand, nullptr);
    g_signal_connect(w, "destroy", G_CALLBACK(OnDestroy), nullptr);
    // The first refresh comes after 5 s. Until then the label reads checking and every button is
    // disabled.
    g_ctl.timer = g_timeout_add(kRefreshMs, OnTimer, nullptr);
    gtk_widget_show_all(w);
    return w;
}

void RefreshWatchControlWindow(UiWindow window)
{
    // Ignores a foreign or closed window, and any call made while a refresh is running.
    if (!window || window != g_ctl.window || g_ctl.refreshing)
        return;
    g_ctl.refreshing = 1;
    WindowSetTextIfChanged(g_ctl.status, kChecking);
    // Pumping draws the label but can also run the timer, a button or a close. The guard stops
    // nested refreshes, and a close clears g_ctl, hence the checks.
    PumpMessages(window);
    if (window != g_ctl.window)
        return;  // closed meanwhile
    int state = g_ops.query();
    // Checked again in case the window closed during the query.
    if (window != g_ctl.window)
        return;
    g_ctl.state = state;
    if (state == -2) {
        MsgBox(nullptr, "Fehler beim Abfragen des Dienst-Status. \nEventuell sind Administratorrechte erforderlich. ",
               "ORVA-Watch", MB_OK | MB_ICONERROR);
        if (window == g_ctl.window)
            gtk_widget_destroy(window);
        return;
    }
    WindowSetTextIfChanged(g_ctl.status, state == 1   ? "Service aktiv"
                                         : state == 0 ? "Service nicht aktiv"
                                                      : "Service nicht installiert");
    // Exactly one button is enabled for 1, 0 or -1. Any other value reads "nicht installiert" and
    // enables none.
    WindowEnable(g_ctl.install, state == -1);
    WindowEnable(g_ctl.start, state == 0);
    WindowEnable(g_ctl.stop, state == 1);
    g_ctl.refreshing = 0;
}

int WatchControlRun(int* argc, char*** argv)
{
    // Returns -1 without a display, so main runs the watchdog in the foreground instead.
    if (!UiInit(argc, argv))
        return -1;
    CreateWatchControlWindow();
    gtk_main();
    return 0;
}
