// answer.obd as the server sees it: its exports, its flag word and name, and a German
// text in the first rows of the data source for every prompt label it says.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "../../tests/pluginfile.h"
#include "dialogapi.h"

namespace {

std::string Stage(const char* file)
{
    return std::string(ORVA_STAGE_DIR) + "/" + file;
}

using pluginfile::ReadAll;

TEST(AnswerPlugin, ExportsOnlyThePluginEntriesAndItsFlagWord)
{
    std::string path = Stage("answer.obd");
    EXPECT_EQ(pluginfile::Exports(path), "GetInfo\nStart\nStartRequest\n");

    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto getInfo = (DialogGetInfoFn)dlsym(lib, "GetInfo");
    auto startRequest = (DialogStartRequestFn)dlsym(lib, "StartRequest");
    ASSERT_NE(getInfo, nullptr);
    ASSERT_NE(startRequest, nullptr);
    int32_t flags = 0;
    EXPECT_STREQ(getInfo(&flags), "ORVABOX Voicemail");
    EXPECT_EQ((uint32_t)flags, 0x0002421Au);
    EXPECT_EQ((uint32_t)flags, DLGF_AUDIO | DLGF_TTS | DLGF_ODBC | DLGF_INCOMING | DLGF_DIRECTORY | DLGF_SPEECH);
    EXPECT_EQ(startRequest(nullptr), 0);  // every call is accepted
}

TEST(AnswerPlugin, EveryLabelItSaysHasAGermanTextInTheFirstRows)
{
    std::string source = ReadAll(std::string(ORVA_SOURCE_DIR) + "/dialog/answer/answer.cpp");
    std::string rows = ReadAll(std::string(ORVA_SOURCE_DIR) + "/dialog/schema/rows.sql");
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(rows.empty());
    std::set<std::string> labels;
    std::regex used("\"(p_[a-z0-9_]+)\"");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), used); it != std::sregex_iterator(); ++it)
        labels.insert((*it)[1]);
    // The labels of the greeting by time of day are said by the support library.
    for (const char* l : {"p_hello_morning", "p_hello", "p_hello_evening", "p_hello_neutral"})
        labels.insert(l);
    EXPECT_GE(labels.size(), 56u);
    for (const std::string& l : labels) {
        std::smatch m;
        std::regex row("\\('" + l + "', '([^']*)'\\)");
        ASSERT_TRUE(std::regex_search(rows, m, row)) << "no prompts row for " << l;
        EXPECT_FALSE(m[1].str().empty()) << l;
    }
}

}  // namespace
