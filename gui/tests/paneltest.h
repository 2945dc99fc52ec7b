// Panel tests: a display (a private Xvfb when none is given), GTK once per program, a main
// loop pumped until a condition holds, and the panel under test destroyed after each test.
#pragma once

#include "gui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

class PanelTest : public ::testing::Test {
public:
    static UiWindow Panel() { return s_panel; }

    // Runs the GTK main loop until cond holds or ms passed; whether it holds.
    static bool PumpUntil(const std::function<bool()>& cond, unsigned ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            while (gtk_events_pending())
                gtk_main_iteration_do(FALSE);
            if (cond())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

protected:
    static void SetUpTestSuite()
    {
        static bool ready = StartDisplay();
        ASSERT_TRUE(ready) << "no display for GTK";
    }
    void SetUp() override { s_panel = nullptr; }
    void TearDown() override
    {
        if (s_panel)
            gtk_widget_destroy(s_panel);
        s_panel = nullptr;
        PumpUntil([] { return false; }, 0);
    }
    void SetPanel(UiWindow panel) { s_panel = panel; }

private:
    static inline UiWindow s_panel;
    static inline pid_t s_xvfb;

    static void StopXvfb()
    {
        if (s_xvfb > 0) {
            kill(s_xvfb, SIGTERM);
            waitpid(s_xvfb, nullptr, 0);
        }
    }

    // Xvfb picks a free display number and writes it to the pipe.
    static bool StartXvfb()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, (char* const*)argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            return false;
        }
        s_xvfb = pid;
        atexit(StopXvfb);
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
        setenv("DISPLAY", (":" + std::to_string(atoi(buf))).c_str(), 1);
        return true;
    }

    static bool StartDisplay()
    {
        const char* display = getenv("DISPLAY");
        if ((!display || !*display) && !StartXvfb())
            return false;
        int argc = 0;
        char** argv = nullptr;
        return UiInit(&argc, &argv) != 0;
    }
};
