// What test programs share to keep to themselves: private folders under
// $ORVA_TEST_TMP, the per-process environment that points the program there,
// commands run through the shell and whole files.
//
// Every test program (and every program that links this) runs in a folder of its
// own, made before its first test: <base>/p<pid>-XXXXXX, where base is the
// ORVA_TEST_TMP it was started with, else <build folder>/testtmp. At start it points
// ORVA_TEST_TMP, ORVA_APPDATA, TMPDIR, XDG_DATA_HOME, XDG_CONFIG_HOME and
// ORVA_SHM_PREFIX into that folder and at a shared-memory prefix of its own, so
// nothing it does reaches an installation's data, /tmp or another program. When it
// ends it removes the shared-memory objects carrying its prefix and the folder (the
// folder stays for a look when a test failed). Programs it starts that link this too
// inherit the places and leave the clean-up to it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testenv {

// The program's own folder ($ORVA_TEST_TMP as set up at start), without a final '/'.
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
// A shared-memory prefix of this program: <run stem><pid of the test program>_<tag>_
// (a program it started adds its own pid after the tag), so objects of programs
// running side by side never meet, and what a test leaves is found by its prefix.
std::string ShmPrefix(const std::string& tag);
// ORVA_SHM_PREFIX = ShmPrefix(tag).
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

// A TCP port for a server or peer a test starts: free now on IPv4 and IPv6, outside the
// system's range for outgoing connections (so no program that lets the system pick a
// port takes it before the server binds it), none of the demo's, and claimed for this
// test program among all tests of the build (testsupport/testports.py claims the same
// way). Below 32768 while there are enough such ports.
int FreePort();
// The same, always below 32768 (the web server's host profiles take no higher one); 0
// when none is free.
int LowFreePort();
// The profile text with a FreePort() for every listener port of the server it names none
// for ([mwtp] port and sslport, [mwtp2] port and sslport, [webrtc] port, [smtpd] port
// and sslport): a server a test starts never falls back to the demo's ports or the
// defaults, whichever of its services the test turns on.
std::string WithTestPorts(const std::string& profileText);
// The same for a profile file, rewritten in place (nothing when it does not exist).
void FillTestPorts(const std::string& profilePath);
// A TCP connection to 127.0.0.1 (::1 when v6) on port; the socket, or -1.
int ConnectLoopback(int port, bool v6 = false);

// The CPU time in ms this process uses over the next ms milliseconds of wall time: an
// idle service must not spin or wake often.
double ProcessCpuMsOver(int ms);

// One line from a socket without its CR LF, keeping what follows it in pending;
// "<closed>" at the end of the stream, "<timeout>" when nothing came within ms.
std::string RecvLine(int fd, std::string& pending, int ms = 10000);

// Checks until check() holds or ms pass (a loaded machine is slow, not wrong): true
// when it held.
bool Eventually(const std::function<bool()>& check, int ms = 10000);

// The limit of a wait for what comes at once on an idle machine: generous, so that
// on a loaded one only a hang reaches it.
constexpr int kPatienceMs = 20000;

// Forks a child that calls start(), then writes lines with writeLine() on one thread
// while another opens and closes the file victim without end, and exits once both are
// under way: a file kept open across the exit must not get a line written into a
// descriptor number that the other thread got meanwhile. True when the child ended
// within kPatienceMs; a hung child is killed.
bool ExitsWhileAnotherThreadOpens(const std::string& victim, const std::function<void()>& start,
                                  const std::function<void()>& writeLine);

// How often what occurs in text (overlapping occurrences count).
size_t CountOf(const std::string& text, const std::string& what);

// Where this program's log goes, and all it holds so far.
std::string LogPath();
std::string LogText();

}  // namespace testenv
