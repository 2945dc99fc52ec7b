// Virtual folders and the profile section [spool].
#include "vfolder.h"
#include "log.h"
#include "profile.h"

#include <cstring>
#include <string>
#include <strings.h>

const VirtualFolder VirtualFolderTable[8] = {
    {"/voice.in/", "spool", "voice.in"}, {"/voice.out/", "spool", "voice.out"},
    {"/mail.in/", "spool", "mail.in"},   {"/mail.out/", "spool", "mail.out"},
    {"/fax.in/", "spool", "fax.in"},     {"/fax.out/", "spool", "fax.out"},
    {"/record/", "tts", "pcm_record"},   {"/cgi-bin/", "http", "cgi-bin"},
};

// The configured folder of a row, always ending with '/' so the rest joins cleanly;
// "" when not configured.
static std::string RowFolder(const VirtualFolder& row)
{
    char buf[4096];
    buf[0] = 0;
    ProfileGetPath(row.section, row.key, buf, sizeof buf);
    std::string folder = buf;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// 1 when a path part is "..": such a rest would climb out of its folder.
static int LeavesFolder(const char* rest)
{
    const char* p = rest;
    while (*p) {
        const char* end = p + strcspn(p, "/\\");
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return 1;
        p = *end ? end + 1 : end;
    }
    return 0;
}

char* VirtualPathMap(char* buf, size_t size, const char* path)
{
    if (!path)
        return nullptr;
    for (const VirtualFolder& row : VirtualFolderTable) {
        size_t n = strlen(row.prefix);
        if (strncasecmp(path, row.prefix, n) != 0)
            continue;
        std::string folder = RowFolder(row);
        if (folder.empty()) {
            LogPrintf("error: %s/%s not specified", row.section, row.key);
            return nullptr;
        }
        const char* rest = path + n;
        if (LeavesFolder(rest)) {
            LogPrintf("error: virtual path <%s> leaves its folder", path);
            return nullptr;
        }
        std::string full = folder + rest;
        if (!buf || full.size() >= size)
            return nullptr;
        memcpy(buf, full.c_str(), full.size() + 1);
        return buf;
    }
    return nullptr;
}

int VirtualPathReplaceAll(char* text, size_t size)
{
    if (!text || !size)
        return 0;
    // One pass from left to right that never looks into an inserted folder: a real
    // folder may well contain a prefix ("/srv/fax.in/") and must stay as it is.
    std::string in = text, out;
    std::string folders[8];
    bool looked[8] = {}, logged[8] = {};
    int replaced = 0;
    size_t i = 0;
    while (i < in.size()) {
        bool done = false;
        for (int r = 0; r < 8 && !done; ++r) {
            const VirtualFolder& row = VirtualFolderTable[r];
            size_t n = strlen(row.prefix);
            if (in.compare(i, n, row.prefix) != 0)
                continue;
            if (!looked[r]) {
                folders[r] = RowFolder(row);
                looked[r] = true;
            }
            if (folders[r].empty()) {
                if (!logged[r])
                    LogPrintf("error: %s/%s not specified", row.section, row.key);
                logged[r] = true;
                continue;
            }
            out += folders[r];
            i += n;
            ++replaced;
            done = true;
        }
        if (!done)
            out += in[i++];
    }
    if (out.size() >= size)
        out.resize(size - 1);
    memcpy(text, out.c_str(), out.size() + 1);
    return replaced ? 1 : 0;
}
