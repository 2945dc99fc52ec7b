// What the panel tests share: a private X server (Xvfb) for the test program, a shown
// toplevel holding a panel area, waiting on the GTK main loop for a condition, and a
// settable clock.
#pragma once

#include "gui.h"
#include "testenv.h"
#include "timevalue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace paneltest {

inline pid_t& XServerPid()
{
    static pid_t pid = 0;
    return pid;
}

inline void StopXServer()
{
    pid_t pid = XServerPid();
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        XServerPid() = 0;
    }
}

// Starts Xvfb once per test program on a display number it picks itself, and GTK on it.
inline bool EnsureDisplay()
{
    static int state = 0;  // 0 not tried, 1 up, -1 failed
    if (state)
        return state > 0;
    state = -1;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                          nullptr};
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    XServerPid() = pid;
    atexit(StopXServer);
    char buf[32] = "";
    ssize_t n = 0, got;
    while (n < (ssize_t)sizeof buf - 1 && (got = read(fds[0], buf + n, sizeof buf - 1 - n)) > 0) {
        n += got;
        if (buf[n - 1] == '\n')
            break;
    }
    close(fds[0]);
    if (n <= 0)
        return false;
    buf[n] = 0;
    setenv("DISPLAY", (std::string(":") + std::to_string(atoi(buf))).c_str(), 1);
    if (!UiInit(nullptr, nullptr))
        return false;
    state = 1;
    return true;
}

// Runs the main loop until cond holds or ms have passed; cond's last answer.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        if (cond())
            return true;
        g_usleep(5000);
    }
    return true;
}

// Lets pending events (allocation, mapping, idle work) run.
inline void Pump()
{
    for (int i = 0; i < 50 && gtk_events_pending(); ++i)
        gtk_main_iteration_do(FALSE);
}

// A settable clock for TimeNow().
inline TimeValue& FakeNow()
{
    static TimeValue now = 0;
    return now;
}
inline TimeValue FakeClock()
{
    return FakeNow();
}
inline void UseFakeClock(TimeValue start)
{
    FakeNow() = start;
    TimeSetNowHook(FakeClock);
}

// A toplevel of the console's size with a panel area, shown.
struct MainArea {
    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;
    PanelRect area{0, 50, 800, 550};

    MainArea()
    {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        fixed = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window), fixed);
        gtk_widget_show_all(window);
    }
    ~MainArea()
    {
        if (window)
            gtk_widget_destroy(window);
        Pump();
    }
};

}  // namespace paneltest
