// Dialog rules (server/dialogrules): the input is a profile with script00..script99
// sections. The rules loaded, saved back and loaded again are the same rules.
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "dialogrules.h"
#include "fuzzsupport.h"
#include "platform.h"
#include "profile.h"

// The server works in its program folder, against which relative resource paths are
// written and read.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // If the program folder cannot be entered, every run aborts here instead of writing and
    // reading rule resources against some other folder.
    FUZZ_CHECK(chdir(PlatformProgramFolder().c_str()) == 0, "no program folder");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Each input replaces the same profile file, and the rules are read only from the name set
    // just below.
    std::string path = FuzzWriteFile("orva.obp", data, size);
    ProfileSetFileName(path.c_str());
    // Closes whatever the previous input left open before this input's profile is read, so the
    // count below belongs to this input alone.
    DialogRulesClose();
    int count = DialogRulesOpen(1);
    // A negative count means the profile was not taken as rules; there is nothing to compare, so
    // the input is simply skipped.
    if (count < 0)
        return 0;
    // Copies the rules by value, so the comparison does not rest on what DialogRuleGet points to
    // after the close and the reopen.
    std::vector<DialogRule> first;
    for (int i = 0; i < count; i++)
        first.push_back(*DialogRuleGet(i));
    // Runs the time and target helpers on the copies; their results are not checked, so only a
    // crash or a sanitizer report fails here.
    for (int i = 0; i < count; i++) {
        DialogRuleActiveNow(&first[(size_t)i]);
        DialogRuleNextStart(&first[(size_t)i]);
        char pattern[128], rewrite[128];
        DialogRuleSplitTarget(first[(size_t)i].target, pattern, rewrite);
    }
    // Saving writes to the profile named above, so reopening reads back exactly what was just
    // written.
    DialogRulesSave();
    DialogRulesClose();
    int again = DialogRulesOpen(1);
    FUZZ_CHECK(again == count, "rule count changes when saved and loaded");
    for (int i = 0; i < count && i < again; i++) {
        const DialogRule& a = first[(size_t)i];
        const DialogRule& b = *DialogRuleGet(i);
        // Prefixes every message with the rule's index and name, so a failure says which rule
        // changed.
        std::string which = "rule " + std::to_string(i) + " '" + a.name + "': ";
        FUZZ_CHECK(strcmp(a.name, b.name) == 0, which + "name");
        FUZZ_CHECK(strcmp(a.source, b.source) == 0, which + "source");
        FUZZ_CHECK(strcmp(a.target, b.target) == 0, which + "target");
        FUZZ_CHECK(a.flags == b.flags && a.startTime == b.startTime && a.endTime == b.endTime &&
                       a.weekDayMask == b.weekDayMask && a.repeat == b.repeat && a.delay == b.delay &&
                       a.fOnce == b.fOnce && a.adindex == b.adindex,
                   which + "numbers");
        FUZZ_CHECK(strcmp(a.dsn, b.dsn) == 0 && strcmp(a.dsnuser, b.dsnuser) == 0 &&
                       strcmp(a.dsnpass, b.dsnpass) == 0,
                   which + "data source");
        FUZZ_CHECK(strcmp(a.resource, b.resource) == 0, which + "resource");
    }
    // Leaves no rules open for the next input.
    DialogRulesClose();
    return 0;
}
