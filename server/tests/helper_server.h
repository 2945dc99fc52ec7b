// A temporary program folder with a copy of the staged programs, its own process
// table and data folder, and the real orva started in it.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

struct ServerFolder {
    std::string root;     // temporary folder holding everything below
    std::string program;  // program folder (copy of the stage)
    std::string data;     // ORVA_APPDATA
    std::string prefix;   // ORVA_SHM_PREFIX

    // Creates the folders, copies the stage, writes orva.obp (with test ports for the
    // listeners it names none for) and points this process's environment (shared-memory
    // prefix, data folder, fast timings) at them.
    void Create(const std::string& profileText = "");
    // Removes the shared objects and the folders.
    void Destroy();

    // Starts <program>/orva with the arguments; the pid. Listener ports its profile
    // names none for are set to test ports first (testenv::FillTestPorts).
    pid_t Start(const std::vector<std::string>& args) const;
    // Runs it to its end (at most ms); its exit code, or -1 when it did not end in time.
    int Run(const std::vector<std::string>& args, unsigned ms) const;

    std::string LogText() const;
    int LogLineCount() const;
    // Waits up to ms for the log to contain the text.
    bool WaitLog(const std::string& text, unsigned ms) const;
    // Index of the first line whose message is exactly text, at or after line from;
    // -1 when none.
    int LogLine(const std::string& text, int from = 0) const;
};

// Waits up to ms for the child to end; its exit code (128 + signal), -1 on time-out.
int WaitExit(pid_t pid, unsigned ms);
// Waits up to ms for pred() to hold.
bool WaitFor(bool (*pred)(void*), void* arg, unsigned ms);
