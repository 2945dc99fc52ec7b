// Test fixture for windows: a private X display under Xvfb and a stand-in server slot in the
// test's own process table that answers command words the way the server does.
#pragma once

#include "proctable.h"

#include <gtk/gtk.h>

#include <stdint.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace guitest {

// Starts Xvfb on the first call (a display number it picks itself, no TCP, in the test's
// folder), points DISPLAY at it and calls UiInit; it ends with the test program. False when
// it cannot be had (the test then fails with the reason in the log).
bool DisplayUp();

// Runs the GTK main loop until cond holds or ms pass; true when it held.
bool WaitUntil(const std::function<bool()>& cond, int ms = 10000);
// Handles the events waiting now.
void Pump();
// The mapped top-level window with this title, or NULL.
GtkWidget* Toplevel(const char* title);
// A left click at (x, y) of the widget through the X server (XTest), as a user's hand makes
// it: the button goes down, stays down until the press has been handled, and comes up; true
// once the release has reached the widget's window.
bool Click(GtkWidget* widget, int x, int y);

// How the stand-in answers a command word.
enum Answer {
    AnswerDone = 1,    // takes it and reports it done (the default)
    AnswerFailed = 2,  // takes it and reports it failed
    AnswerIgnore = 3,  // never takes it
    AnswerHang = 4,    // takes it and never finishes
};

// A server slot claimed with this process's pid in a process table under a prefix of the
// test's own. CmdDialogsStart/Stop set and clear status bit 0, CmdServerStop and
// CmdServerRestart free the slot once answered (as a server that ends does).
class FakeServer {
public:
    FakeServer() = default;
    ~FakeServer();
    // modulePath: what the slot says it runs (default <stage>/orva).
    bool Start(const char* modulePath = nullptr);
    void Stop();
    ProcInfoSlot* Slot() const { return slot_; }
    void SetAnswer(uint32_t code, Answer answer);
    // Set the status bit for running dialogs directly.
    void SetDialogsRunning(bool running);
    // The command words received so far, in order.
    std::vector<uint32_t> Commands();
    bool WaitCommand(uint32_t code, int ms = 10000);

private:
    void Run();
    ProcInfoSlot* slot_ = nullptr;
    std::thread thread_;
    bool stop_ = false;
    std::mutex lock_;
    std::vector<uint32_t> received_;
    Answer answers_[16] = {};
};

}  // namespace guitest
