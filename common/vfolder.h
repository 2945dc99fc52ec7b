// Virtual folders: dialogs, web pages and jobs name the spool folders by a prefix such
// as "/fax.in/" without knowing where they are; the profile says where.
#pragma once
#include <cstddef>

struct VirtualFolder {
    const char* prefix;   // "/voice.in/", ...
    const char* section;  // profile section holding the real folder
    const char* key;
};
extern const VirtualFolder VirtualFolderTable[8];

// The real path of a virtual one (prefix compared without case): the configured folder
// followed by the rest of the path, in buf. NULL when no prefix matches, when the
// folder is not configured (logged), when the rest would leave the folder through "..",
// or when buf is too small.
char* VirtualPathMap(char* buf, size_t size, const char* path);

// Replaces every occurrence of every prefix in the text (compared with case) by its
// configured folder, bounded by size; 1 when at least one replacement was made.
int VirtualPathReplaceAll(char* text, size_t size);
