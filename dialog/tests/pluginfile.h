// Checks of a staged plug-in file that the plug-in tests share: the names it exports,
// and a German text in the first rows of the data source for every prompt label its
// source says.
#pragma once
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace pluginfile {

inline std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The defined dynamic symbols of the file, sorted, one a line.
inline std::string Exports(const std::string& path)
{
    std::string cmd = "nm -D --defined-only '" + path + "' | awk '$2 ~ /[TWDBR]/ {print $3}' | sort";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// The "p_..." labels of the source that have no non-empty prompts row; "" when none.
inline std::string LabelsWithoutText(const std::string& sourcePath, const std::string& rowsPath, size_t* count)
{
    std::string source = ReadAll(sourcePath), rows = ReadAll(rowsPath);
    std::set<std::string> labels;
    std::regex used("\"(p_[a-z0-9_]+)\"");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), used); it != std::sregex_iterator(); ++it)
        labels.insert((*it)[1]);
    *count = labels.size();
    std::string missing;
    for (const std::string& l : labels) {
        std::smatch m;
        if (!std::regex_search(rows, m, std::regex("\\('" + l + "', '([^']+)'\\)")))
            missing += l + " ";
    }
    return missing;
}

}  // namespace pluginfile
