// The watchdog's control window under Xvfb. Its service commands go to a stand-in
// service that runs the real orvawatch in the foreground, as systemd would.
#include "helper_watch.h"
#include "controlwindow.h"
#include "guitest.h"
#include "proctable.h"
#include "shm.h"
#include "testenv.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Service::Start copies environ without DISPLAY; the program-start test passes it whole to
// posix_spawn, INVOCATION_ID included.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// The stand-in service: installed is a flag, running is the real watchdog as a child.
struct Service {
    // installed and broken are set by the fixture and the test; broken makes Query answer -2, the
    // error the window reports with a message box before closing.
    static inline std::atomic<bool> installed{false}, broken{false};
    static inline pid_t pid = -1;
    // Call counters, reset in SetUp, so a test can check that the window asked the service once
    // per button and not before its first tick.
    static inline int queries = 0, installs = 0, starts = 0, stops = 0;

    // Same results as QueryWatchService: 1 while the spawned watchdog has not exited (waitpid with
    // WNOHANG returns 0), else the installed flag chooses between 0 and -1.
    static int Query()
    {
        ++queries;
        if (broken)
            return -2;
        // A nonzero waitpid result means the child was reaped or is gone, so the pid is forgotten
        // and a later Query never waits on it again.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0)
            return 1;
        pid = -1;
        return installed ? 0 : -1;
    }
    static int Install()
    {
        ++installs;
        installed = true;
        return 1;
    }
    static int Start()
    {
        ++starts;
        // The service has no display: the watchdog itself runs, not its window.
        std::vector<std::string> env;
        // Without DISPLAY the spawned orvawatch runs as the watchdog, not as its control window;
        // INVOCATION_ID was already removed in SetUp.
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "DISPLAY=", 8) != 0)
                env.push_back(*e);
        // ev points into the strings of env, so env must outlive the posix_spawn call below.
        std::vector<char*> ev;
        for (std::string& e : env)
            ev.push_back(e.data());
        ev.push_back(nullptr);
        std::string exe = ORVA_STAGE_DIR "/orvawatch";
        char* argv[] = {exe.data(), nullptr};
        // 1 when the spawn succeeded, else 0; pid stays set for Query and Stop.
        return posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, ev.data()) == 0;
    }
    static int Stop()
    {
        ++stops;
        // With no child it only counts the call, so TearDown can call it whatever the test left
        // running.
        if (pid > 0) {
            kill(pid, SIGTERM);
            // The blocking wait means the watchdog's stop lines and its cleared heartbeat are in
            // place before the test reads them.
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        return 1;
    }
};

// Positional initialisation: each function fills the field of WatchServiceOps at the same
// position.
const WatchServiceOps kOps = {Service::Query, Service::Install, Service::Start, Service::Stop};

// Replaces the message box: keeps text, caption and type of the last call and answers IDOK at
// once, so no dialog blocks the test under Xvfb.
struct Box {
    static inline std::string text, caption;
    static inline unsigned type = 0;
    static int Hook(const char* t, const char* c, unsigned ty)
    {
        // A null text or caption is stored as empty, so comparisons need no null check.
        text = t ? t : "";
        caption = c ? c : "";
        type = ty;
        return IDOK;
    }
};

std::string Text(UiWindow w)
{
    // buf starts as an empty string, so the result is empty if WindowGetText writes nothing.
    char buf[256] = "";
    WindowGetText(w, buf, sizeof buf);
    return buf;
}

bool Sensitive(UiWindow w)
{
    // The sensitive flag says whether the button can be pressed; the steps compare it with the
    // expected enablement.
    return gtk_widget_get_sensitive(w);
}

struct ControlWindow : ::testing::Test {
    std::string data, prefix;

    void SetUp() override
    {
        // The temporary data folder and shm prefix keep the window and the spawned watchdog away
        // from any real table and log.
        ASSERT_TRUE(guitest::DisplayUp());
        data = testenv::MakeTempDir("ctl-");
        prefix = testenv::ShmPrefix("ctl");
        setenv("ORVA_APPDATA", data.c_str(), 1);
        setenv("ORVA_SHM_PREFIX", prefix.c_str(), 1);
        // Without INVOCATION_ID the program counts as started by hand; only the last test sets it.
        unsetenv("INVOCATION_ID");
        Service::installed = false;
        Service::broken = false;
        Service::queries = Service::installs = Service::starts = Service::stops = 0;
        WatchControlSetOps(&kOps);
        UiSetMsgBoxHook(Box::Hook);
    }
    void TearDown() override
    {
        // Stop comes first, so the spawned watchdog ends before the table and its shm objects are
        // removed; after a failure the data folder is kept.
        Service::Stop();
        WatchControlSetOps(nullptr);
        UiSetMsgBoxHook(nullptr);
        ProcInfoClose();
        RemoveShmWithPrefix(prefix);
        if (!HasFailure())
            testenv::RemoveTree(data);
    }
    std::string WatchLog() const { return testenv::ReadFile(data + "log/orvawatch.log"); }
};

TEST_F(ControlWindow, ButtonsFollowTheServiceAndDriveIt)
{
    UiWindow w = CreateWatchControlWindow();
    ASSERT_NE(w, nullptr);
    bool destroyed = false;
    // The destroy handler sets the flag the last part waits on; the unary plus turns the
    // captureless lambda into a plain function pointer for G_CALLBACK.
    g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) { *(bool*)flag = true; }), &destroyed);
    UiWindow status = UiFindControl(w, WATCH_CTL_STATUS);
    UiWindow install = UiFindControl(w, WATCH_CTL_INSTALL);
    UiWindow start = UiFindControl(w, WATCH_CTL_START);
    UiWindow stop = UiFindControl(w, WATCH_CTL_STOP);
    ASSERT_TRUE(status && install && start && stop);
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(w))), "ORVA Watch");
    EXPECT_EQ(Text(install), "Service installieren");
    EXPECT_EQ(Text(start), "Service starten");
    EXPECT_EQ(Text(stop), "Service stoppen");

    // Until the first tick, 5 s on: the checking text, nothing to press, nothing asked.
    guitest::Pump();
    EXPECT_EQ(Text(status), "Prüfe Status ...");
    EXPECT_FALSE(Sensitive(install) || Sensitive(start) || Sensitive(stop));
    EXPECT_EQ(Service::queries, 0);

    // Each step presses one button, or waits for the timer, then expects a status text and the
    // enabled buttons: only the action that fits the state is offered.
    struct Step {
        const char* name;
        UiWindow press;       // nullptr: the timer's refresh
        const char* status;
        bool install, start, stop;
        bool watchdogRuns;
    } steps[] = {
        {"tick", nullptr, "Service nicht installiert", true, false, false, false},
        {"install", install, "Service nicht aktiv", false, true, false, false},
        {"start", start, "Service aktiv", false, false, true, true},
        {"stop", stop, "Service nicht aktiv", false, true, false, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.press)
            gtk_button_clicked(GTK_BUTTON(s.press));
        // The status changes only after the service is queried again, so it is polled for up to 15
        // s.
        ASSERT_TRUE(guitest::WaitUntil([&] { return Text(status) == s.status; }, 15000)) << Text(status);
        EXPECT_EQ(Sensitive(install), s.install);
        EXPECT_EQ(Sensitive(start), s.start);
        EXPECT_EQ(Sensitive(stop), s.stop);
        // The buttons reached the real watchdog: its heartbeat in the table, or its end.
        if (s.watchdogRuns) {
            ASSERT_TRUE(guitest::WaitUntil([&] { return WatchLog().find("-- ORVA Watch started") != std::string::npos; }))
                << WatchLog();
            // Opened after the watchdog started, the table is the one under the test's prefix; a
            // nonzero watchAlive is the watchdog's heartbeat.
            ASSERT_EQ(ProcInfoOpen(), 1);
            EXPECT_NE(ProcInfoLoad(&ProcInfoBase()->watchAlive), 0u);
        } else if (s.press == stop) {
            // Because Stop waited for the process to end, the stop is already in the log and the
            // heartbeat is back to 0.
            EXPECT_NE(WatchLog().find("SERVICE_CONTROL_STOP"), std::string::npos) << WatchLog();
            EXPECT_EQ(ProcInfoLoad(&ProcInfoBase()->watchAlive), 0u);
        }
    }
    // One call each: refreshes query the service but never repeat an action.
    EXPECT_EQ(Service::installs, 1);
    EXPECT_EQ(Service::starts, 1);
    EXPECT_EQ(Service::stops, 1);

    // A failing query: the user is told, and the window goes.
    Service::broken = true;
    // Refreshes now rather than at the next tick; the failed query shows the error box through the
    // hook and destroys the window.
    RefreshWatchControlWindow(w);
    ASSERT_TRUE(guitest::WaitUntil([&] { return destroyed; }, 10000));
    EXPECT_EQ(Box::caption, "ORVA-Watch");
    EXPECT_EQ(Box::text, "Fehler beim Abfragen des Dienst-Status. \nEventuell sind Administratorrechte erforderlich. ");
    // MB_ICONERROR is one bit of the type, so it is masked out.
    EXPECT_NE(Box::type & MB_ICONERROR, 0u);
}

TEST_F(ControlWindow, ClosingTheWindowEndsTheProgramLoop)
{
    // The window of the run is closed by the user shortly after it opened.
    g_timeout_add(200, +[](gpointer) -> gboolean {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
            if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && title && std::string(title) == "ORVA Watch")
                gtk_window_close(GTK_WINDOW(l->data));
        }
        // The list holds no references to the windows, so only the list itself is freed.
        g_list_free(all);
        return G_SOURCE_REMOVE;
    }, nullptr);
    int argc = 0;
    char** argv = nullptr;
    // No arguments: the run shows the window and stays in its loop until the close.
    EXPECT_EQ(WatchControlRun(&argc, &argv), 0);
    EXPECT_EQ(Service::queries, 0);  // closed before the first tick
}

// The program without an argument: by hand at a display it shows the window, under
// systemd (which names each start of a unit) it is the watchdog.
TEST_F(ControlWindow, ProgramShowsTheWindowOnlyWhenStartedByHandAtADisplay)
{
    struct Case {
        const char* name;
        bool service;
        bool window;
    } cases[] = {{"by hand", false, true}, {"systemd", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in this process's environment, so environ hands it to the spawned program.
        if (c.service)
            setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
        else
            unsetenv("INVOCATION_ID");
        std::string exe = ORVA_STAGE_DIR "/orvawatch";
        char* argv[] = {exe.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        auto windowShown = [] {
            // xwininfo lists the display's windows with their titles, so a shown control window is
            // seen from outside the child.
            return testenv::Shell("xwininfo -root -tree 2>/dev/null").find("\"ORVA Watch\"") != std::string::npos;
        };
        auto watching = [&] { return WatchLog().find("-- ORVA Watch started") != std::string::npos; };
        // One of the two shows; then the other must not have happened.
        EXPECT_TRUE(guitest::WaitUntil([&] { return windowShown() || watching(); }, 15000)) << WatchLog();
        EXPECT_EQ(windowShown(), c.window);
        EXPECT_EQ(watching(), !c.window) << WatchLog();
        // SIGTERM ends either kind of run; removing the log folder keeps this case's "started"
        // line out of the next case.
        kill(pid, SIGTERM);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        testenv::RemoveTree(data + "log");
    }
    // Left unset, so later tests begin as a start by hand.
    unsetenv("INVOCATION_ID");
}

}  // namespace
