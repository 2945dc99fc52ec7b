// Private environment of one test process: its own data folder, profile, log and
// shared-memory prefix, so tests running in parallel never meet.
#pragma once
#include <string>

// The process's own folder, ending with '/'.
std::string TestFolder();
// Everything the program's log holds so far ("" when nothing was logged).
std::string TestLogText();
void TestWriteFile(const std::string& path, const std::string& text);
std::string TestReadFile(const std::string& path);
// Runs a command through /bin/sh; its exit status.
int TestShell(const std::string& command);
