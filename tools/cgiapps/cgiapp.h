// What the import programs pagein, promptload and soundload share: their request
// from the environment the web server builds, and the checks that keep the paths and
// the redirect a request names inside what the program may touch.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// A request parameter: the environment variable of that name, compared without case
// (the exact spelling first). NULL when absent.
const char* CgiParam(const char* name);

// Reads standard input to its end and throws it away.
void CgiDrainInput();

// Uses the profile the web server names in OBP_FILENAME (when set).
void CgiUseProfile();

// The folder uploaded files lie in: the private temporary folder, where the web
// server and its pages put them. Ends with '/'; "" when there is none.
std::string CgiUploadFolder();

// The configured folders of the given [section] keys that exist, as real paths
// ending with '/'.
std::vector<std::string> CgiFolders(const char* section, const char* const* keys, size_t count);

// 1 when path names an existing regular file whose real path lies inside folder.
int CgiFileInside(const char* path, const std::string& folder);

// 1 when path may be written as a target: its folder's real path lies inside one of
// the folders, its last part is a plain file name, and what exists at the path is a
// regular file, not a link. The path with its folder resolved goes to *real.
int CgiTargetInside(const char* path, const std::vector<std::string>& folders, std::string* real);

// 1 when redir is a local path: begins with a single '/', holds no '\' and no
// control character.
int CgiRedirValid(const char* redir);

// The text with every control character dropped, cut to max characters.
std::string CgiCleanText(const char* text, size_t max);

// Removes the listed files when it goes out of scope, so every exit path leaves no
// temporary file behind.
struct CgiTempFiles {
    std::vector<std::string> paths;
    std::vector<std::string> folders;
    ~CgiTempFiles();
};

// Converts source (of sourceType, 0: from its WAV header) into the prompt format at
// target, trimming silence with the threshold when it is above 0. Written beside
// target under a temporary name and renamed over it only when complete, so a failed
// conversion leaves an older prompt whole. 1 on success.
int CgiConvertPrompt(const std::string& target, const char* source, unsigned sourceType, int trimThreshold);
