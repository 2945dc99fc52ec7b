// The event-log source library as the watchdog loads it, and its message table.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "eventlog.h"

namespace {

// The library under test is the one staged by the build in ORVA_STAGE_DIR, loaded by file path
// rather than through the loader's search path.
const std::string kLibrary = std::string(ORVA_STAGE_DIR) + "/journalsrc.so";

// Runs nm -D --defined-only on the file and keeps the name column of each line it prints. Names
// starting with an underscore are left out, so the set holds only the library's own exports. When
// popen fails, the set comes back empty and the comparison fails.
std::set<std::string> ExportedNames(const std::string& path)
{
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return names;
    char line[512];
    while (fgets(line, sizeof(line), p)) {
        char addr[64], kind[8], name[400];
        // Each field width is one less than its buffer, leaving room for the terminator. A line
        // that does not split into three fields is skipped.
        if (sscanf(line, "%63s %7s %399s", addr, kind, name) == 3 && name[0] != '_')
            names.insert(name);
    }
    pclose(p);
    return names;
}

}  // namespace

// JournalSrcDllMain is static, so it has internal linkage and does not reach the dynamic symbol
// table. That leaves InitEventSource as the only exported name.
TEST(JournalSrc, ExportsOnlyInitEventSource)
{
    EXPECT_EQ(std::set<std::string>{"InitEventSource"}, ExportedNames(kLibrary));
}

TEST(JournalSrc, LoadingRegistersAndRegistrationAlwaysSucceeds)
{
    // RTLD_NOW resolves every symbol while loading. Loading also runs the library's constructor,
    // which calls InitEventSource with the library's own file name.
    void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib) << dlerror();
    auto init = (int (*)(const char*))dlsym(lib, "InitEventSource");
    ASSERT_TRUE(init);
    // a source already registered under another path stays registered: still success
    EXPECT_EQ(1, init(kLibrary.c_str()));
    // A different path and a null path both give 1, because InitEventSource ignores its argument.
    EXPECT_EQ(1, init("/elsewhere/journalsrc.so"));
    EXPECT_EQ(1, init(nullptr));
    // dlclose returns 0 when it succeeds, so the library can be unloaded after the calls above.
    EXPECT_EQ(0, dlclose(lib));
}

TEST(JournalSrc, MessageTableHasTheEventsAndCategories)
{
    struct Row {
        uint32_t id;
        int code;
        int severity;  // 1 information, 2 warning, 3 error
        const char* english;
        const char* german;
    };
    const Row rows[] = {
        {0x400203E8u, 1000, 1, "The ORVAWatch service was started.", "Der Dienst ORVAWatch wurde gestartet."},
        {0x400203E9u, 1001, 1, "The ORVAWatch service was stopped.", "Der Dienst ORVAWatch wurde beendet."},
        {0x400203EAu, 1002, 1, "The ORVA server was started:%1", "Der ORVA-Server wurde gestartet:%1"},
        {0x400203EBu, 1003, 1, "The ORVA server was stopped.", "Der ORVA-Server wurde beendet."},
        {0x400203ECu, 1004, 1, "The ORVA server was stopped for restart.",
         "Der ORVA-Server wurde beendet um neu gestartet zu werden."},
        {0xC00203F2u, 1010, 3, "Creation of a process in the context of another user has failed: %1",
         "Der Start eines Prozesses im Kontext eines anderen Benutzers ist fehlgeschlagen: %1"},
        {0x800203F3u, 1011, 2, "A login with the given user data has failed: %1",
         "Eine Anmeldung mit den angegebenen Benutzerdaten ist gescheitert: %1"},
        {0xC00203F5u, 1013, 3, "Error writing logfile:%1", "Fehler beim Schreiben der Logdatei:%1"},
    };
    // The row count must equal EventMessageCount, so a message added to the table without a row
    // here makes the test fail.
    EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), EventMessageCount);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        // Each id packs three parts. For 0x400203E8 the low 16 bits are 0x03E8 = 1000, bits 16 to
        // 27 give facility 2, and the top two bits give 1 (information). For 0xC00203F2 the same
        // steps give 1010, 2 and 3 (error).
        EXPECT_EQ((uint32_t)r.code, r.id & 0xFFFF);
        EXPECT_EQ(2u, (r.id >> 16) & 0x0FFF);  // facility
        EXPECT_EQ((uint32_t)r.severity, r.id >> 30);
        ASSERT_TRUE(EventMessageText(r.id, EVLANG_ENGLISH));
        ASSERT_TRUE(EventMessageText(r.id, EVLANG_GERMAN));
        EXPECT_STREQ(r.english, EventMessageText(r.id, EVLANG_ENGLISH));
        EXPECT_STREQ(r.german, EventMessageText(r.id, EVLANG_GERMAN));
    }
    // 0x400203ED would be code 1005 with the same facility and severity. Because no message has
    // that code, the lookup must return null rather than a neighbouring text.
    EXPECT_EQ(nullptr, EventMessageText(0x400203EDu, EVLANG_ENGLISH));

    const char* const categories[][2] = {
        {"Server", "Server"}, {"Watch", "Watch"}, {"Client", "Client"}, {"Generic", "Allgemein"}};
    // Categories are numbered from 1, so index c - 1 picks the expected row. Number 5, one past
    // the last category, must give null.
    for (int c = 1; c <= 4; c++) {
        EXPECT_STREQ(categories[c - 1][0], EventCategoryName(c, EVLANG_ENGLISH));
        EXPECT_STREQ(categories[c - 1][1], EventCategoryName(c, EVLANG_GERMAN));
    }
    EXPECT_EQ(nullptr, EventCategoryName(5, EVLANG_ENGLISH));
}
