/*
 * Keeps the dialog rules in one table that several programs share through named shared memory, or
 * in a private zero-filled table when that memory cannot be opened and the caller asks for one.
 * Each rule is stored in the profile as a section named script00, script01 and so on, read by the
 * first opener and written back by DialogRulesSave with sections renumbered to match table order.
 * Opening an existing table adds rules for system modules and refreshes every rule's flags and
 * name from its module's info, saving when anything changed. Console edits change only the table,
 * so they reach the profile only through a later save. Flags are read and written through atomic
 * references because other programs share the table, and the time window functions decide when an
 * enabled rule applies.
 */
#include "dialogrules.h"

#include "inifile.h"
#include "log.h"
#include "modules.h"
#include "profile.h"
#include "strutil.h"
#include "sysinfo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <strings.h>

// Mapping of the shared table; its view is non-null only while the shared memory is open.
static SharedMem g_mem;
// Owns the fallback table used when the shared memory cannot be opened; empty otherwise.
static std::unique_ptr<DialogRuleTable> g_private;
// Points into either the shared view or the private table, so every function below works the same
// way on both; null until DialogRulesOpen succeeds and after DialogRulesClose.
static DialogRuleTable* g_table;

DialogRuleTable* DialogRulesTable()
{
    return g_table;
}

int DialogRulesAvailable()
{
    return g_table != nullptr;
}

int DialogRuleCount()
{
    if (!g_table)
        return 0;
    // The header is read atomically, and the value is clamped because a count above
    // DIALOG_RULES_MAX, such as 5000, would index past rules[].
    uint32_t n = std::atomic_ref<uint32_t>(g_table->count).load();
    // Another program writes the header; never hand out more than the table holds.
    return (int)std::min<uint32_t>(n, DIALOG_RULES_MAX);
}

DialogRule* DialogRuleGet(int index)
{
    // Indexes at or beyond the current count give null, so a rule removed by another program
    // cannot be reached through a stale index.
    if (!g_table || index < 0 || index >= DialogRuleCount())
        return nullptr;
    return &g_table->rules[index];
}

// Rule texts may come from another program without their NUL; never read past
// what the destination can take.
static void Copy(char* dst, size_t size, const char* src)
{
    // Zero-padded, so a shared rule shows no remains of an earlier text.
    memset(dst, 0, size);
    // The precision stops the read at size - 1 characters even when src has no terminator. The
    // result always ends in NUL, and a null src gives an empty string.
    snprintf(dst, size, "%.*s", (int)(size - 1), src ? src : "");
}

static std::string Section(int i)
{
    char s[16];
    // Gives lower-case names such as script07, which match the lower-cased keys built by
    // ExistingSections and SectionCopies.
    snprintf(s, sizeof s, "script%02d", i);
    return s;
}

static void SectionDelete(const char* section)
{
    IniWriteString(ProfileGetFileName(), section, nullptr, nullptr);
}

static uint32_t ReadUInt(const char* section, const char* key)
{
    char v[64];
    ProfileGetString(section, key, v, sizeof v);
    // An empty or non-numeric value reads as 0. The callers narrow the result, so startTime 70000
    // becomes 4464 as a uint16_t and is then clamped to 1439.
    return (uint32_t)strtoul(v, nullptr, 10);
}

// Reads one section into rule; 0 when the section holds no rule (and is gone then).
static int RuleLoad(const char* section, DialogRule* r)
{
    memset(r, 0, sizeof *r);
    ProfileGetString(section, "name", r->name, sizeof r->name);
    if (!r->name[0]) {
        SectionDelete(section);
        return 0;
    }
    // A rule with exactly this stored name is loaded under the replacement name, and the next save
    // writes the replacement.
    if (!strcmp(r->name, "ORVABOX Anrufbeantworter"))
        Copy(r->name, sizeof r->name, "ORVABOX Voicemail");
    ProfileGetString(section, "source", r->source, sizeof r->source);
    ProfileGetString(section, "target", r->target, sizeof r->target);
    r->flags = ReadUInt(section, "flags") & DLGF_STORED_MASK;
    uint16_t start = (uint16_t)ReadUInt(section, "startTime");
    // Start is a minute of the day from 0 to 1439. End may be 1440, and 0 also means 1440, so a
    // rule with no stored end runs until midnight.
    r->startTime = start > 1439 ? 1439 : start;
    uint16_t end = (uint16_t)ReadUInt(section, "endTime");
    r->endTime = (end == 0 || end > 1440) ? 1440 : end;
    r->weekDayMask = (uint8_t)(ReadUInt(section, "weekDayMask") & 0xFF);
    r->repeat = (uint16_t)ReadUInt(section, "repeat");
    r->nextStart = ReadUInt(section, "nextStart");
    r->fOnce = ProfileGetBool(section, "fOnce") ? 1 : 0;
    uint16_t delay = (uint16_t)ReadUInt(section, "delay");
    // Delays longer than 30 are cut to 30.
    r->delay = delay > 30 ? 30 : delay;
    ProfileGetString(section, "dsn", r->dsn, sizeof r->dsn);
    ProfileGetString(section, "dsnuser", r->dsnuser, sizeof r->dsnuser);
    ProfileGetSecret(section, "dsnpass", r->dsnpass, sizeof r->dsnpass);
    r->adindex = ReadUInt(section, "adindex");
    ProfileGetPath(section, "resource", r->resource, sizeof r->resource);
    ProfileCleanSection(section);
    return 1;
}

static void RuleWrite(const char* section, const DialogRule* r)
{
    char name[129], text[129];
    Copy(name, sizeof name, r->name);
    ProfileWriteString(section, "name", name);
    Copy(text, sizeof text, r->source);
    ProfileWriteString(section, "source", text);
    Copy(text, sizeof text, r->target);
    ProfileWriteString(section, "target", text);
    ProfileWriteInt(section, "flags", (int)(r->flags & DLGF_STORED_MASK));
    ProfileWriteInt(section, "startTime", r->startTime);
    ProfileWriteInt(section, "endTime", r->endTime);
    ProfileWriteInt(section, "weekDayMask", r->weekDayMask & 0xFF);
    ProfileWriteInt(section, "repeat", r->repeat);
    char ns[16];
    snprintf(ns, sizeof ns, "%u", r->nextStart);
    ProfileWriteString(section, "nextStart", ns);
    ProfileWriteBool(section, "fOnce", r->fOnce != 0);
    ProfileWriteInt(section, "delay", r->delay);
    Copy(text, sizeof text, r->dsn);
    ProfileWriteString(section, "dsn", text);
    Copy(text, sizeof text, r->dsnuser);
    ProfileWriteString(section, "dsnuser", text);
    Copy(text, sizeof text, r->dsnpass);
    ProfileWriteSecret(section, "dsnpass", text);
    // Clears the password from the stack buffer once it has been written.
    memset(text, 0, sizeof text);
    ProfileWriteInt(section, "adindex", (int)r->adindex);
    // Written too, although only the profile sets it: sections are renumbered when
    // rules move, and a resource left behind would belong to another rule.
    char resource[261];
    Copy(resource, sizeof resource, r->resource);
    ProfileWritePath(section, "resource", resource);
    ProfileCleanSection(section);
}

static std::set<std::string> ExistingSections()
{
    std::set<std::string> out;
    for (auto& s : IniGetSections(ProfileGetFileName())) {
        std::string l = s;
        for (auto& c : l)
            c = (char)tolower((unsigned char)c);
        out.insert(l);
    }
    return out;
}

// How often each section name occurs (lower case); an edited profile may hold one twice.
static std::map<std::string, int> SectionCopies()
{
    std::map<std::string, int> out;
    for (auto& s : IniGetSections(ProfileGetFileName())) {
        std::string l = s;
        for (auto& c : l)
            c = (char)tolower((unsigned char)c);
        ++out[l];
    }
    return out;
}

void DialogRulesSave()
{
    if (!g_table)
        return;
    int count = DialogRuleCount();
    std::map<std::string, int> copies = SectionCopies();
    for (int i = 0; i < DIALOG_RULES_MAX; ++i) {
        std::string s = Section(i);
        auto it = copies.find(s);
        int n = it == copies.end() ? 0 : it->second;
        // Only the first copy of a section is ever read; one deleted or rewritten
        // alone would let a shadowed copy come back as a rule at the next load.
        if (i < count && n > 1) {
            // Each SectionDelete call removes one copy, so the loop runs once for every copy
            // counted.
            for (int k = 0; k < n; ++k)
                SectionDelete(s.c_str());
        }
        if (i < count) {
            RuleWrite(s.c_str(), &g_table->rules[i]);
        } else {
            for (int k = 0; k < n; ++k)
                SectionDelete(s.c_str());
        }
    }
}

static void LoadFromProfile()
{
    g_table->capacity = DIALOG_RULES_MAX;
    std::set<std::string> existing = ExistingSections();
    // A section named plain script does not fit the numbered scheme and is dropped.
    if (existing.count("script"))
        SectionDelete("script");
    for (int i = 0; i < DIALOG_RULES_MAX; ++i) {
        std::string s = Section(i);
        // An absent section reads as an empty name and would be deleted again.
        if (!existing.count(s))
            continue;
        DialogRule r;
        if (!RuleLoad(s.c_str(), &r))
            continue;
        // Sections with gaps load packed: script00 and script03 become rules 0 and 1, and the next
        // save writes them as script00 and script01. The count is not reset first, so this relies
        // on a zeroed table.
        if (g_table->count < g_table->capacity)
            g_table->rules[g_table->count++] = r;
    }
}

// The first opener loads the rules before any other program can map the table;
// two programs starting together would otherwise both load and double every rule.
static int LoadFresh(void* view)
{
    g_table = (DialogRuleTable*)view;
    LoadFromProfile();
    return 1;
}

int DialogRulesOpen(int create)
{
    if (!g_table) {
        // LoadFresh runs inside the open only for the creator, before other openers can map the
        // table.
        if (SharedMemOpenInit(&g_mem, DIALOG_RULES_SHM_NAME, sizeof(DialogRuleTable), LoadFresh)) {
            g_table = (DialogRuleTable*)g_mem.view;
            // The creator has just loaded from the profile, so it skips the system and refresh
            // pass below.
            if (g_mem.obj.created)
                return DialogRuleCount();
        } else {
            g_table = nullptr;
            LogSystemError("can't open shared dialog info:", SharedMemLastError());
            // Without create, a reader that cannot map the table gets -1 and no table.
            if (!create)
                return -1;
            g_private = std::make_unique<DialogRuleTable>();
            memset(g_private.get(), 0, sizeof(DialogRuleTable));
            g_table = g_private.get();
            LogPrintf("fail safe mode: allocated local instead of global shared memory");
        }
    }
    // A nonzero capacity shows that another program already loaded the table. A zeroed private
    // table has capacity 0 and is loaded from the profile here without adding system rules.
    if (g_table->capacity != 0) {
        DialogRulesAddSystem();
        DialogRulesRefresh();
        return DialogRuleCount();
    }
    LoadFromProfile();
    return DialogRuleCount();
}

void DialogRulesClose()
{
    if (g_mem.view)
        SharedMemClose(&g_mem);
    g_private.reset();
    g_table = nullptr;
}

int DialogRulesCheckModules()
{
    if (!g_table)
        return 0;
    int changed = 0;
    int count = DialogRuleCount();
    for (int i = 0; i < count; ++i) {
        DialogRule* r = &g_table->rules[i];
        std::atomic_ref<uint32_t> flags(r->flags);
        uint32_t f = flags.load();
        // Inactive and redirect rules keep their missing bit unchanged.
        if (!(f & DLGF_ACTIVE) || (f & DLGF_REDIRECT))
            continue;
        char name[129];
        Copy(name, sizeof name, r->name);
        uint32_t nf;
        if (!DialogModulePath(name)) {
            nf = f | DLGF_MISSING;
            LogPrintf("error: dialog module '%s' missing", name);
        } else {
            nf = f & ~DLGF_MISSING;
        }
        if (nf != f) {
            // Only the missing bit differs between f and nf, and the rule is counted only when
            // that bit actually changed.
            flags.store(nf);
            ++changed;
        }
    }
    if (changed)
        DialogRulesSave();
    return changed;
}

int DialogRulesRefresh()
{
    if (!g_table)
        return 0;
    int changes = 0;
    int count = DialogRuleCount();
    for (int i = 0; i < count; ++i) {
        DialogRule* r = &g_table->rules[i];
        std::atomic_ref<uint32_t> flags(r->flags);
        uint32_t old = flags.load();
        if (old & DLGF_REDIRECT)
            continue;
        char name[129];
        Copy(name, sizeof name, r->name);
        const char* path = DialogModulePath(name);
        if (!path)
            continue;
        char info[129];
        int32_t word = 0;
        if (!ModuleGetInfo(path, info, sizeof info, &word))
            continue;
        // The module's word is compared with the rule's flags after the bits masked out here are
        // removed, so those bits never count as a change.
        if ((uint32_t)word != (old & 0x0FFFFEFFu)) {
            LogPrintf("dialog %s: changed flags from 0x%08x to 0x%08x", name, old, (uint32_t)word);
            // Only the enabled bit and the running system's bits stay the rule's own.
            flags.store((old & 0xF0000100u) | (uint32_t)word);
            ++changes;
        }
        // One rule can add two changes, one for its flags and one for its name, so the return
        // value counts changes, not rules.
        if (strcmp(info, name) != 0) {
            LogPrintf("dialog %s: changed name to '%s'", name, info);
            Copy(r->name, sizeof r->name, info);
            ++changes;
        }
    }
    if (changes)
        DialogRulesSave();
    return changes;
}

static void SystemRule(DialogRule* r, const char* name, uint32_t word)
{
    memset(r, 0, sizeof *r);
    // Start 0 and end 1440 cover the whole day, and 0x7F sets all seven weekday bits.
    r->endTime = 1440;
    r->weekDayMask = 0x7F;
    r->repeat = 1;
    r->fOnce = 1;
    Copy(r->name, sizeof r->name, name);
    r->flags = word | DLGF_ACTIVE;
}

int DialogRulesAddSystem()
{
    if (!g_table)
        return 0;
    int made = 0;
    int n = ModuleListCount(0);
    for (int m = 0; m < n; ++m) {
        const char* listName = ModuleListName(0, m);
        const char* path = ModuleListPath(0, m);
        if (!listName || !path)
            continue;
        int exists = 0;
        int count = DialogRuleCount();
        for (int i = 0; i < count && !exists; ++i)
            exists = strncasecmp(g_table->rules[i].name, listName, sizeof g_table->rules[i].name) == 0;
        if (exists)
            continue;
        int32_t word = 0;
        char info[129];
        if (!ModuleGetInfo(path, info, sizeof info, &word))
            continue;
        if (!((uint32_t)word & DLGF_SYSTEM))
            continue;
        DialogRule r;
        SystemRule(&r, listName, (uint32_t)word);
        // The appended rule lives only in the table until something calls DialogRulesSave.
        DialogRuleAppend(&r);
        ++made;
    }
    return made;
}

void DialogRulesMarkFirstRun()
{
    if (!g_table)
        return;
    int count = DialogRuleCount();
    for (int i = 0; i < count; ++i)
        std::atomic_ref<uint32_t>(g_table->rules[i].flags).fetch_or(DLGF_FIRSTRUN);
}

// ---- console edits ----------------------------------------------------------------------

void DialogRuleAppend(const DialogRule* rule)
{
    if (!g_table || !rule)
        return;
    uint32_t cap = std::min<uint32_t>(g_table->capacity, DIALOG_RULES_MAX);
    // When the table is full the rule is dropped without notice.
    if (g_table->count >= cap)
        return;
    g_table->rules[g_table->count] = *rule;
    g_table->count++;
}

void DialogRuleDelete(int index)
{
    int count = DialogRuleCount();
    if (!g_table || index < 0 || index >= count)
        return;
    memmove(&g_table->rules[index], &g_table->rules[index + 1],
            (size_t)(count - index - 1) * sizeof(DialogRule));
    // The freed last entry is zeroed so that no copy of a moved rule stays behind it.
    memset(&g_table->rules[count - 1], 0, sizeof(DialogRule));
    g_table->count = (uint32_t)(count - 1);
}

void DialogRuleDuplicate(int index)
{
    int count = DialogRuleCount();
    if (!g_table || index < 0 || index >= count)
        return;
    uint32_t cap = std::min<uint32_t>(g_table->capacity, DIALOG_RULES_MAX);
    if ((uint32_t)count >= cap)
        return;
    // Shifting entries index onward up by one leaves two equal entries, so A B C with index 1
    // becomes A B B C.
    memmove(&g_table->rules[index + 1], &g_table->rules[index],
            (size_t)(count - index) * sizeof(DialogRule));
    g_table->count = (uint32_t)(count + 1);
}

void DialogRuleSwap(int i, int j)
{
    int count = DialogRuleCount();
    if (!g_table || i < 0 || j < 0 || i >= count || j >= count || i == j)
        return;
    std::swap(g_table->rules[i], g_table->rules[j]);
}

// ---- time windows ----------------------------------------------------------------------

static int Enabled(const DialogRule* r)
{
    uint32_t f = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(r->flags)).load();
    return (f & DLGF_ACTIVE) && !(f & DLGF_MISSING);
}

int DialogRuleActiveNow(const DialogRule* rule)
{
    if (!rule || !Enabled(rule))
        return 0;
    TimeValue now = TimeNow();
    if (!(rule->weekDayMask & (1u << TimeWeekday(now))))
        return 0;
    // Both ends of the test are in minutes; seconds of the day are truncated.
    int m = TimeSecondsOfDay(now) / 60;
    int a = rule->startTime, b = rule->endTime;
    if (a < b)
        return a <= m && m < b;
    // Wraps midnight, or the whole day when both ends are equal.
    return m >= a || m < b;
}

TimeValue DialogRuleNextStart(const DialogRule* rule)
{
    if (!rule || !Enabled(rule) || !(rule->weekDayMask & 0x7F))
        return 0;
    int64_t a = (int64_t)rule->startTime * 60, b = (int64_t)rule->endTime * 60;
    // Only windows that do not wrap get a next start; a wrapping window or one with equal ends
    // returns 0.
    if (a >= b)
        return 0;
    // nextStart counts minutes, so it is multiplied by 60 to give seconds.
    int64_t t = std::max<int64_t>(TimeNow(), (int64_t)rule->nextStart * 60);
    // A week and a little: every allowed weekday is met; more means a clock oddity.
    for (int step = 0; step < 16; ++step) {
        if (t > 0xFFFFFFFFLL)
            return 0;
        int64_t s = TimeSecondsOfDay((TimeValue)t);
        if (s < a) {
            // Before the window opens, t moves to the window's start on the same day. With a 08:00
            // start at 07:30, t gains 1800 s and is returned in the next round if the weekday is
            // allowed.
            t += a - s;
            continue;
        }
        if (s < b && (rule->weekDayMask & (1u << TimeWeekday((TimeValue)t))))
            return (TimeValue)t;
        // Past the window or on a weekday not in the mask, t moves to the window's start on the
        // next day.
        t = t - s + a + 86400;
    }
    return 0;
}

void DialogRuleSplitTarget(const char* target, char* pattern, char* rewrite)
{
    if (pattern)
        pattern[0] = 0;
    if (rewrite)
        rewrite[0] = 0;
    if (!target || !*target)
        return;
    std::string t = target;
    std::string p, r;
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
        // Without '=', the whole target is the pattern and the rewrite stays empty.
        p = t;
    } else {
        p = t.substr(0, eq);
        // Only the first '=' splits, so a=b=c gives pattern a and rewrite b=c.
        r = t.substr(eq + 1);
    }
    auto trim = [](std::string& s) {
        size_t b = s.find_first_not_of(" \t\r\n");
        size_t e = s.find_last_not_of(" \t\r\n");
        s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    trim(p);
    trim(r);
    if (pattern)
        snprintf(pattern, 128, "%s", p.c_str());
    if (rewrite)
        snprintf(rewrite, 128, "%s", r.c_str());
}
