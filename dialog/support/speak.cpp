// Speaking helpers: prompt labels, the greeting of the time of day, digits and names,
// each through the dialog API's Say.
#include <cstdio>
#include <cstring>
#include <string>

#include "dbstatements.h"
#include "log.h"
#include "strutil.h"
#include "supportinternal.h"

namespace {

// Returns 0 when there is no record or the dialog API has no Say hook, so every helper below can
// call it without checks and report failure through its result.
int Say(DialogRecord* rec, const char* text)
{
    return rec && rec->api.Say ? rec->api.Say(rec, text) : 0;
}

int SayPause(DialogRecord* rec, int ms)
{
    // "@" followed by the milliseconds is the text handed to Say for a pause; 16 bytes hold "@",
    // any int and the terminator, e.g. "@-2147483648" is 12 characters.
    char text[16];
    snprintf(text, sizeof text, "@%d", ms);
    return Say(rec, text);
}

// The word's soundslike replacement, or the word itself.
std::string Replacement(DialogRecord* rec, const char* word)
{
    // The lookup's return value is not checked here: whatever the buffer holds after the lookup is
    // what gets returned.
    char buf[256];
    StrCopy(buf, word, sizeof buf);
    LookupSoundsLike(rec, buf, sizeof buf);
    return buf;
}

}  // namespace

int PlayPromptLabel(DialogRecord* rec, const char* label, int pauseMs)
{
    // A null or empty label, a failed query, a missing row and an empty text all return 0 without
    // speaking.
    if (!rec || !label || !*label)
        return 0;
    std::string text;
    {
        support::Query q(rec, DB_PROMPT_BY_LABEL, {label});
        if (!q.Ok())
            return 0;
        if (!q.Fetch()) {
            LogPrintf("dialog error: prompt '%s' missing in database", label);
            return 0;
        }
        text = q.Text("text");
    }
    if (text.empty()) {
        LogPrintf("dialog warning: prompt '%s': text field is empty", label);
        return 0;
    }
    int r = Say(rec, text.c_str());
    // The pause follows only a prompt that was actually spoken.
    if (r && pauseMs > 0)
        SayPause(rec, pauseMs);
    return r;
}

int PlayGreetingByTime(DialogRecord* rec, int secondsOfDay)
{
    // Boundaries are seconds since midnight: 18000 is 5:00, 32399 is 8:59:59, 64799 is 17:59:59
    // and 75599 is 20:59:59. For example, 40000 (11:06:40) plays "p_hello", 70000 (19:26:40) plays
    // "p_hello_evening" and 80000 plays "p_hello_neutral"; before 5:00 no prompt is played.
    if (secondsOfDay < 18000)
        return secondsOfDay;
    const char* label = secondsOfDay <= 32399   ? "p_hello_morning"
                        : secondsOfDay <= 64799 ? "p_hello"
                        : secondsOfDay <= 75599 ? "p_hello_evening"
                                                : "p_hello_neutral";
    return PlayPromptLabel(rec, label, 0);
}

int SayDigits(DialogRecord* rec, const char* text)
{
    // r starts at 1, so null, empty or digit-free text counts as done; otherwise the result of the
    // last digit's Say is returned. For example, "0-30" says 0, 3 and 0, each followed by a 400 ms
    // pause, and skips the dash.
    int r = 1;
    for (const char* p = text ? text : ""; *p; p++) {
        if (*p < '0' || *p > '9')
            continue;
        char digit[2] = {*p, 0};
        r = Say(rec, digit);
        SayPause(rec, 400);
    }
    return r;
}

int SaySoundsLike(DialogRecord* rec, const char* word, int pauseMs)
{
    if (!word)
        return 0;
    char buf[256];
    StrCopy(buf, word, sizeof buf);
    int r = 0;
    // The replacement is spoken only when the lookup reports one and it is non-empty; if no
    // replacement was said, or saying it failed, the original word is tried. The pause follows
    // even when both attempts fail.
    if (LookupSoundsLike(rec, buf, sizeof buf) && buf[0])
        r = Say(rec, buf);
    if (!r)
        r = Say(rec, word);
    if (pauseMs > 0)
        SayPause(rec, pauseMs);
    return r;
}

int SayContactName(DialogRecord* rec, const ContactRecord* c)
{
    if (!c)
        return 0;
    // The text is built as "title first1 first2 last1 last2 , department " with a space after each
    // part, and a second first or last name follows only a present first one. For example, title
    // "Dr.", first "Eva" and last "Lang" give "Dr. Eva Lang ". The title is said as stored; every
    // other part goes through Replacement.
    char text[1024] = "";
    auto add = [&](const std::string& s) { StrCat(text, s.c_str(), sizeof text); };
    if (c->title1[0])
        add(std::string(c->title1) + " ");
    if (c->firstname1[0]) {
        add(Replacement(rec, c->firstname1) + " ");
        if (c->firstname2[0])
            add(Replacement(rec, c->firstname2) + " ");
    }
    if (c->lastname1[0]) {
        add(Replacement(rec, c->lastname1) + " ");
        if (c->lastname2[0])
            add(Replacement(rec, c->lastname2) + " ");
    }
    if (c->department[0])
        add(", " + Replacement(rec, c->department) + " ");
    int r = Say(rec, text);
    SayPause(rec, 100);
    return r;
}

int SayContactNameShort(DialogRecord* rec, const ContactRecord* c)
{
    if (!c)
        return 0;
    char text[1024] = "";
    auto add = [&](const std::string& s) { StrCat(text, s.c_str(), sizeof text); };
    // The order is gender, then the title, or the first name only when there is neither gender nor
    // title, then the last names. For example, gender "Frau", first "Eva" and last "Lang" give
    // "Frau Lang ", with the gender passed through Replacement.
    if (c->gender[0])
        add(Replacement(rec, c->gender) + " ");
    if (c->title1[0])
        add(std::string(c->title1) + " ");
    else if (!c->gender[0] && c->firstname1[0])
        add(Replacement(rec, c->firstname1) + " ");
    if (c->lastname1[0]) {
        add(Replacement(rec, c->lastname1) + " ");
        if (c->lastname2[0])
            add(Replacement(rec, c->lastname2) + " ");
    }
    int r = Say(rec, text);
    SayPause(rec, 200);
    return r;
}

void GenerateContactPrompts(DialogRecord* rec)
{
    if (!rec)
        return;
    uint32_t start = support::TickMs();
    std::vector<std::string> ids;
    {
        support::Query q(rec, DB_CONTACT_IDS_BY_NAME, {});
        while (q.Fetch())
            ids.push_back(q.Text("contactid"));
    }
    ContactRecord c;
    for (const std::string& id : ids) {
        if (!LookupContact(rec, &c, id.c_str()))
            continue;
        SayContactName(rec, &c);
        // Each contact is spoken in both the long and the short form.
        SayContactNameShort(rec, &c);
    }
    // The unsigned difference stays correct even when the 32-bit tick count wraps during the run.
    LogPrintf("generated all prompts in %d ms", (int)(support::TickMs() - start));
}
