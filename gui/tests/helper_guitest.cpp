// Xvfb for the window tests and the stand-in server slot.
#include "guitest.h"

#include "log.h"
#include "testenv.h"
#include "ui.h"

#include <gtk/gtk.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace guitest {

// Pid of the Xvfb child, or 0 when none runs; StopXvfb resets it to 0, so a later call does
// nothing.
static pid_t g_xvfb = 0;

// Sends SIGTERM and reaps the child with waitpid, so no zombie is left behind.
static void StopXvfb()
{
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        int status;
        waitpid(g_xvfb, &status, 0);
        g_xvfb = 0;
    }
}

// Monotonic milliseconds, so the deadlines below do not move when the wall clock changes; for
// example, 2 s and 500000000 ns give 2500.
static int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Xvfb with -displayfd 3 picks a free display and writes its number and a newline to fd 3 once it
// is ready. The pipe is O_CLOEXEC, but dup2 onto fd 3 clears that flag, so only fd 3 survives the
// exec.
static bool StartXvfb()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::string folder = testenv::TempRoot();
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // The display number comes back on fd 3; output goes to a file in the test's folder.
        dup2(fds[1], 3);
        // Exit code 126 means chdir failed and 127 means exec failed; the parent then sees the
        // pipe close without a number.
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        int log = open("xvfb.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-noreset",
               (char*)nullptr);
        _exit(127);
    }
    // With the parent's write end closed, read returns 0 once the child has exited or closed fd 3,
    // ending the loop early instead of waiting out the 30 s.
    close(fds[1]);
    g_xvfb = child;
    std::string number;
    int64_t until = NowMs() + 30000;
    // Polls in 200 ms slices and keeps appending until a newline arrives, because the number may
    // come in pieces; a poll error other than EINTR stops the loop.
    while (NowMs() < until) {
        struct pollfd p = {fds[0], POLLIN, 0};
        int rc = poll(&p, 1, 200);
        if (rc > 0) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, (size_t)n);
            if (number.find('\n') != std::string::npos)
                break;
        }
        if (rc < 0 && errno != EINTR)
            break;
    }
    close(fds[0]);
    // Trailing newlines and blanks are stripped; for example, "99\n" becomes "99" and DISPLAY
    // becomes ":99".
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (number.empty()) {
        LogPrintf("error: Xvfb gave no display number");
        StopXvfb();
        return false;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    atexit(StopXvfb);
    return true;
}

bool DisplayUp()
{
    // -1 means not tried, 1 means ready and 0 means failed; it is set to 0 before trying, so a
    // failed start is never retried and StartXvfb runs at most once.
    static int state = -1;
    if (state >= 0)
        return state == 1;
    state = 0;
    // No accessibility bus and no settings daemon: the tests talk to the display only.
    setenv("NO_AT_BRIDGE", "1", 1);
    // Forcing the x11 backend and unsetting WAYLAND_DISPLAY make GDK open the Xvfb display named
    // in DISPLAY.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("WAYLAND_DISPLAY");
    if (!StartXvfb())
        return false;
    int argc = 0;
    char** argv = nullptr;
    state = UiInit(&argc, &argv) ? 1 : 0;
    return state == 1;
}

// Handles only events that are already queued and never blocks.
void Pump()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

// When several mapped windows share the title, the last one in the list wins; g_list_free frees
// only the list nodes.
GtkWidget* Toplevel(const char* title)
{
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && strcmp(t, title) == 0 && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return found;
}

// The condition is checked before the deadline, so even ms = 0 checks it once; between rounds it
// sleeps 5 ms.
bool WaitUntil(const std::function<bool()>& cond, int ms)
{
    int64_t until = NowMs() + ms;
    for (;;) {
        Pump();
        if (cond())
            return true;
        if (NowMs() >= until)
            return false;
        g_usleep(5000);
    }
}

FakeServer::~FakeServer()
{
    Stop();
}

bool FakeServer::Start(const char* modulePath)
{
    // UsePrivateShm runs once per process, before the first ProcInfoOpen.
    static bool prefixSet = false;
    if (!prefixSet) {
        // Before the table is first opened: its objects then carry the test's prefix.
        testenv::UsePrivateShm("gui");
        prefixSet = true;
    }
    if (!ProcInfoOpen())
        return false;
    std::string path = modulePath ? modulePath : std::string(ORVA_STAGE_DIR) + "/orva";
    // Claims the first slot whose pid is 0, between ProcInfoEnter and ProcInfoLeave; memset also
    // clears pid, which is stored last, after the other fields are filled.
    for (int i = 0; i < ProcInfoSlotCount; i++) {
        ProcInfoSlot* s = ProcInfoSlotAt(i);
        ProcInfoEnter();
        if (ProcInfoLoad(&s->pid) == 0) {
            memset(s, 0, sizeof *s);
            s->created = (uint32_t)time(nullptr);
            s->lastAlive = s->created;
            snprintf(s->modulePath, sizeof s->modulePath, "%s", path.c_str());
            ProcInfoStore(&s->pid, (uint32_t)getpid());
            ProcInfoLeave();
            slot_ = s;
            break;
        }
        ProcInfoLeave();
    }
    if (!slot_)
        return false;
    // Reset so that the same FakeServer can be started again after Stop.
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

// stop_ is set under lock_ because Run reads it under that lock; joining first ensures Run no
// longer touches the slot before it is freed here. When Run has already freed it, slot_ is null
// and nothing is stored.
void FakeServer::Stop()
{
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        thread_.join();
    }
    if (slot_) {
        ProcInfoStore(&slot_->pid, 0);
        slot_ = nullptr;
    }
}

void FakeServer::SetAnswer(uint32_t code, Answer answer)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Codes of 16 and above are not stored, so Run answers them with AnswerDone.
    if (code < 16)
        answers_[code] = answer;
}

void FakeServer::SetDialogsRunning(bool running)
{
    if (!slot_)
        return;
    if (running)
        ProcInfoOr(&slot_->status, 1);
    else
        ProcInfoAnd(&slot_->status, ~1u);
}

std::vector<uint32_t> FakeServer::Commands()
{
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
}

// Commands copies the list under lock_, so the lock is not held while WaitUntil runs GTK events.
bool FakeServer::WaitCommand(uint32_t code, int ms)
{
    return WaitUntil(
        [&] {
            for (uint32_t c : Commands())
                if (c == code)
                    return true;
            return false;
        },
        ms);
}

// In each round, lastAlive is refreshed and the command word is read; its low 7 bits are the code.
// A word without a code, or one already marked taken, done or failed, is skipped. Example: a bare
// CmdDialogsStart word is recorded, marked Taken, sets status bit 0, then is marked Done.
void FakeServer::Run()
{
    ProcInfoSlot* s = slot_;
    for (;;) {
        Answer answer;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stop_)
                return;
        }
        ProcInfoStore(&s->lastAlive, (uint32_t)time(nullptr));
        uint32_t word = ProcInfoLoad(&s->command);
        uint32_t code = word & 0x7F;
        if (code == 0 || (word & (CommandTaken | CommandDone | CommandFailed))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            received_.push_back(code);
            answer = code < 16 && answers_[code] ? answers_[code] : AnswerDone;
        }
        if (answer == AnswerIgnore) {
            // Left as it is; wait until the sender gives up and clears it.
            while (ProcInfoLoad(&s->command) == word) {
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    if (stop_)
                        return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            continue;
        }
        ProcInfoOr(&s->command, CommandTaken);
        // The Taken bit stays set, so the check at the top skips this word until the sender clears
        // it.
        if (answer == AnswerHang)
            continue;
        if (answer == AnswerFailed) {
            ProcInfoOr(&s->command, CommandFailed);
            continue;
        }
        if (code == CmdDialogsStart)
            ProcInfoOr(&s->status, 1);
        if (code == CmdDialogsStop)
            ProcInfoAnd(&s->status, ~1u);
        ProcInfoOr(&s->command, CommandDone);
        // Waits up to 400 × 5 ms = 2 s for the sender to clear the word, then frees the slot and
        // ends the thread.
        if (code == CmdServerStop || code == CmdServerRestart) {
            // The server ends: give the sender time to read the answer, then free the slot.
            for (int i = 0; i < 400 && ProcInfoLoad(&s->command) != 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ProcInfoStore(&s->status, 0);
            ProcInfoStore(&s->pid, 0);
            std::lock_guard<std::mutex> hold(lock_);
            slot_ = nullptr;
            return;
        }
    }
}

}  // namespace guitest
