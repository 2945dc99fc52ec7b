// What test programs share to keep to themselves: private folders under
// $ORVA_TEST_TMP, the per-process environment that points the program there,
// commands run through the shell and whole files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testenv {

// $ORVA_TEST_TMP, or /tmp when it is unset; made (0700) when missing.
std::string TempRoot();
// A fresh folder <base>/<prefix>XXXXXX, ending with '/'; "" when it cannot be made.
std::string MakeTempDirIn(const std::string& base, const std::string& prefix);
// The same under TempRoot().
std::string MakeTempDir(const std::string& prefix);
// Removes a folder with everything in it; true when nothing is left of it.
bool RemoveTree(const std::string& dir);

// The program's one private folder, ending with '/', made by the first call (prefix
// names it): data folder, temporary folder and home of the profile orva.obp at once,
// with a shared-memory prefix of its own. Aborts when it cannot be made.
const std::string& ProgramFolder(const std::string& prefix = "test-");

// Points the program's data folder (ORVA_APPDATA) and temporary folder (TMPDIR) at
// the given places and makes the temporary one (0700); userData, when given, becomes
// XDG_DATA_HOME. Called before anything reads them.
void UseFolders(const std::string& appData, const std::string& tmp, const std::string& userData = "");
// ORVA_SHM_PREFIX = <tag><pid>_, so shared objects of programs running side by side
// never meet.
void UsePrivateShm(const std::string& tag);

// Whole file ("" / empty when missing).
std::string ReadFile(const std::string& path);
std::vector<uint8_t> ReadBytes(const std::string& path);
// Replaces the file's content.
void WriteFile(const std::string& path, const std::string& text);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& data);

// Runs a command line through /bin/sh and gives back its standard output; rc, when
// given, gets the exit code (-1 when the command did not end normally).
std::string Shell(const std::string& command, int* rc = nullptr);
// Runs a command line through /bin/sh; its exit code, -1 when it did not end normally.
int ShellStatus(const std::string& command);

// How often what occurs in text (overlapping occurrences count).
size_t CountOf(const std::string& text, const std::string& what);

// Where this program's log goes, and all it holds so far.
std::string LogPath();
std::string LogText();

}  // namespace testenv
