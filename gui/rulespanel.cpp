// The rules panel: a list of the shared dialog rules with a check box each on the right,
// an editor of the selected rule (or of a new one) on the left. Edits go straight into the
// shared table, so the server sees them at once; the profile follows on a save thread.
#include "fittext.h"
#include "rulespanel.h"

#include "adsync.h"
#include "dialogrules.h"
#include "log.h"
#include "modules.h"
#include "odbc.h"
#include "panellist.h"
#include "proctable.h"
#include "strutil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

// Used both as the type combo's second entry and as the name given to a redirect rule, whose flags
// become REDIRECT_FLAGS plus the kept bits.
#define REDIRECT_NAME "(intern) Anrufumleitung"
#define REDIRECT_FLAGS 0x000E1600u
// Bits a change of the dialog type keeps: the on bit and the running system's bits.
#define KEPT_FLAGS 0xF0000100u
// The g_deadline value that means no save is planned.
#define NO_DEADLINE 0xFFFFFFFFu

// Delay choices in seconds, in combo order. A rule's delay is shown as the first choice that is
// not below it.
static const int kDelays[] = {0, 1, 2, 3, 4, 5, 10, 15, 20, 25, 30};
static const int kDelayCount = (int)(sizeof kDelays / sizeof kDelays[0]);
// Weekday labels, Monday first, used both under the weekday boxes and in the list's day text.
static const char* const kDayShort[7] = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};
// Minutes per repeat unit, in the order of the unit combo: minutes, hours, days.
static const int kUnitMinutes[3] = {1, 60, 1440};

static UiWindow g_panel;
static UiWindow g_list;
// Indexed by the RULES_*_ID values, so every id must stay below 128.
static UiWindow g_ctl[128];  // editor controls by id
static UiWindow g_sourceHeading;
enum { RULES_COLUMNS = 6 };
static int g_columnWidest[RULES_COLUMNS];  // the designed width: its sample text and extra
// Padding added to a column's measured text width.
static int g_columnExtra[RULES_COLUMNS];
// The rule the editor shows and writes to: either a row of the shared table or g_newRule. It is
// NULL only before creation and after destruction.
static DialogRule* g_current;
// Table row selected in the list, or -1 while g_newRule is being edited.
static int g_selection = -1;
// A rule not yet in the table; the Add command hands it to DialogRuleAppend.
static DialogRule g_newRule;
// Nonzero while the program fills controls, so change notifications caused by that filling are not
// read back as edits.
static int g_filling;
// Set when creation has finished; commands and check clicks arriving before that are ignored.
static int g_ready;
// Data source names read at creation. Entry i + 1 of the DSN combo is g_dataSources[i], and entry
// 0 is the default.
static std::vector<std::string> g_dataSources;

// The save thread and the editor never touch a rule at the same time: a save never
// writes a rule half-way through an edit.
static std::mutex g_ruleLock;
// Time at which the save thread should save. The UI thread writes it, and the save thread reads
// and clears it.
static std::atomic<uint32_t> g_deadline{NO_DEADLINE};
static std::atomic<int> g_threadRunning{0};
static std::thread g_saveThread;
static std::mutex g_stopLock;
static std::condition_variable g_stopWake;
// Guarded by g_stopLock; setting it ends the thread's wait early.
static bool g_stop;

// ---- small helpers around the factories' widgets --------------------------------------

static GtkWidget* FindOfType(GtkWidget* w, GType type)
{
    // Returns w itself or the first descendant of the type, searched depth first. A control can
    // therefore be passed whether it is the widget or a container around it.
    if (!w)
        return nullptr;
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type))
        return w;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(w)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* k = kids; k && !found; k = k->next)
            found = FindOfType((GtkWidget*)k->data, type);
        g_list_free(kids);
    }
    return found;
}

static GtkComboBox* Combo(UiWindow w)
{
    return (GtkComboBox*)FindOfType(w, GTK_TYPE_COMBO_BOX);
}

static int ComboIndex(UiWindow w)
{
    GtkComboBox* c = Combo(w);
    return c ? gtk_combo_box_get_active(c) : -1;
}

static void ComboSetIndex(UiWindow w, int index)
{
    GtkComboBox* c = Combo(w);
    if (c && gtk_combo_box_get_active(c) != index)
        gtk_combo_box_set_active(c, index);
}

static int ComboCount(UiWindow w)
{
    GtkComboBox* c = Combo(w);
    GtkTreeModel* m = c ? gtk_combo_box_get_model(c) : nullptr;
    return m ? gtk_tree_model_iter_n_children(m, nullptr) : 0;
}

// Handles text combos and combos over a list store; any other model is left as it is.
static void ComboClear(UiWindow w)
{
    GtkComboBox* c = Combo(w);
    if (!c)
        return;
    if (GTK_IS_COMBO_BOX_TEXT(c))
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(c));
    else if (GTK_IS_LIST_STORE(gtk_combo_box_get_model(c)))
        gtk_list_store_clear(GTK_LIST_STORE(gtk_combo_box_get_model(c)));
}

static void EditLimit(UiWindow w, int chars)
{
    GtkWidget* e = FindOfType(w, GTK_TYPE_ENTRY);
    if (e)
        gtk_entry_set_max_length(GTK_ENTRY(e), chars);
}

// Reads at most 255 characters; longer text comes back cut.
static std::string Text(int id)
{
    char buf[256] = "";
    WindowGetText(g_ctl[id], buf, sizeof buf);
    return buf;
}

// The target is written only when the text differs, so unchanged fields of a shared rule are not
// rewritten. For example, 200 characters become their first 127, and these are compared with what
// the field holds.
static void CopyField(char* dst, size_t size, const std::string& text)
{
    // 127 characters at most, as the edits allow; the rest of the field stays zero.
    char tmp[128];
    snprintf(tmp, sizeof tmp, "%s", text.c_str());
    if (strcmp(dst, tmp) != 0) {
        memset(dst, 0, size);
        snprintf(dst, size, "%s", tmp);
    }
}

// The control is written only when the formatted text differs.
static void SetTextf(int id, const char* format, int value)
{
    char buf[32];
    snprintf(buf, sizeof buf, format, value);
    WindowSetTextIfChanged(g_ctl[id], buf);
}

// Flags go through std::atomic_ref, so each read or write of the word is a single atomic access.
static uint32_t Flags(const DialogRule* r)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(r->flags)).load();
}

static void SetFlags(DialogRule* r, uint32_t flags)
{
    std::atomic_ref<uint32_t>(r->flags).store(flags);
}

// A fresh rule: all zero, active, and set for all seven weekdays.
static void ResetNewRule()
{
    memset(&g_newRule, 0, sizeof g_newRule);
    g_newRule.flags = DLGF_ACTIVE;
    g_newRule.weekDayMask = 0x7F;
}

static void MakeNewRuleCurrent()
{
    ResetNewRule();
    g_current = &g_newRule;
    g_selection = -1;
}

// ---- list rows --------------------------------------------------------------------------

const char* RulesWeekdayText(unsigned mask, char* buf, size_t size)
{
    // Only the seven day bits count. Runs of three or more days are joined by "-", and pairs are
    // listed with ",". For example, bits 1..5 give "Mo-Fr", and bits 6 and 0 give "Sa,So". A run
    // never wraps from So back to Mo.
    mask &= 0x7F;
    if (mask == 0x7F) {
        snprintf(buf, size, "Täglich");
        return buf;
    }
    if (mask == 0) {
        snprintf(buf, size, "keine");
        return buf;
    }
    std::string out;
    // Box i (Monday first) stands for bit (i + 1) mod 7 (bit 0 is Sunday).
    auto on = [mask](int i) { return (mask >> ((i + 1) % 7)) & 1; };
    for (int i = 0; i < 7;) {
        if (!on(i)) {
            ++i;
            continue;
        }
        // j ends on the last day of the run that starts at i.
        int j = i;
        while (j + 1 < 7 && on(j + 1))
            ++j;
        if (!out.empty())
            out += ",";
        out += kDayShort[i];
        if (j == i + 1)
            out += std::string(",") + kDayShort[j];
        else if (j > i + 1)
            out += std::string("-") + kDayShort[j];
        i = j + 1;
    }
    snprintf(buf, size, "%s", out.c_str());
    return buf;
}

// The checks run in order: no schedule, inactive, no day, no repeat. A next start in the future is
// shown as a time; a past one is shown as "sobald möglich".
static std::string RepeatText(const DialogRule* r, uint32_t f)
{
    if (!(f & DLGF_SCHEDULED))
        return "---";
    if (!(f & DLGF_ACTIVE))
        return "nicht aktiv";
    if (!(r->weekDayMask & 0x7F))
        return "kein Tag definiert";
    if (r->repeat == 0)
        return "keine Wiederholung";
    TimeValue next = DialogRuleNextStart(r);
    if (next == 0)
        return "nicht aktiv";
    if (next > TimeNow())
        return TimeFormatShort(next);
    return "sobald möglich";
}

static void RulesColumnsFit();

// Nonzero insert clears the list and writes every row anew. Otherwise rows are updated in place,
// and PanelListSetText skips cells whose text is unchanged.
void RulesListFill(int insert)
{
    if (!g_list)
        return;
    int n = DialogRuleCount();
    if (insert)
        PanelListClear(g_list);
    if (PanelListCount(g_list) != n) {
        // The table changed under the list (another console, the server): rebuild.
        PanelListSetCount(g_list, n);
        insert = 1;
    }
    for (int i = 0; i < n; ++i) {
        DialogRule* r = DialogRuleGet(i);
        // The loop stops at the first rule that cannot be fetched; rows after it keep their old
        // text.
        if (!r)
            break;
        uint32_t f = Flags(r);
        int on = (f & DLGF_ACTIVE) != 0;
        // Black text only for an active rule that is not flagged missing and has at least one day;
        // all others are grey.
        int strong = on && !(f & DLGF_MISSING) && (r->weekDayMask & 0x7F);
        char name[129], buf[64];
        snprintf(name, sizeof name, "%.128s", r->name);
        PanelListSetText(g_list, i, 0, name);
        // A rule flagged missing gets no box, so it cannot be switched from the list.
        PanelListSetCheck(g_list, i, (f & DLGF_MISSING) ? -1 : on);
        // Times are minutes from midnight: 570 shows as "09:30", and an end of 1440 shows as
        // "24:00".
        snprintf(buf, sizeof buf, "%02d:%02d", r->startTime / 60, r->startTime % 60);
        PanelListSetText(g_list, i, 1, buf);
        snprintf(buf, sizeof buf, "%02d:%02d", r->endTime / 60, r->endTime % 60);
        PanelListSetText(g_list, i, 2, buf);
        PanelListSetText(g_list, i, 3, RulesWeekdayText(r->weekDayMask, buf, sizeof buf));
        if (f & DLGF_INCOMING) {
            char target[129];
            snprintf(target, sizeof target, "%.128s", r->target);
            PanelListSetText(g_list, i, 4, on ? target : "nicht aktiv");
        } else {
            PanelListSetText(g_list, i, 4, "---");
        }
        PanelListSetText(g_list, i, 5, RepeatText(r, f).c_str());
        PanelListSetColors(g_list, i, (i & 1) ? "#DCDCDC" : "#FFFFFF", strong ? "#000000" : "#808080");
    }
    RulesColumnsFit();
    // A rebuild clears the selection, so it is restored here quietly when still in range.
    if (insert && g_selection >= 0 && g_selection < n)
        PanelListSelect(g_list, g_selection);
}

// ---- the editor -------------------------------------------------------------------------

void RuleEditorEnable(int enable)
{
    // Editing is forced off while server dialogs run and for missing or inactive rules. Each
    // control then also depends on the rule's own flags. The type combo depends only on the system
    // flag.
    DialogRule* r = g_current;
    if (!r)
        return;
    uint32_t f = Flags(r);
    if (ServerDialogsActive() || (f & DLGF_MISSING) || !(f & DLGF_ACTIVE))
        enable = 0;
    int sys = (f & DLGF_SYSTEM) != 0;
    WindowEnable(g_ctl[RULES_TYPE_ID], !sys);
    WindowEnable(g_ctl[RULES_ADD_ID], r == &g_newRule && r->name[0] && !sys && enable);
    for (int i = 0; i < 7; ++i)
        WindowEnable(g_ctl[RULES_WEEKDAY0_ID + i], enable);
    for (int id = RULES_START_HOUR_ID; id <= RULES_END_MINUTE_ID; ++id)
        WindowEnable(g_ctl[id], enable);
    // "Täglich" is only offered while some day is still unticked.
    WindowEnable(g_ctl[RULES_DAILY_ID], enable && (r->weekDayMask & 0x7F) != 0x7F);
    WindowEnable(g_ctl[RULES_REPEAT_ID], enable && (f & DLGF_SCHEDULED));
    WindowEnable(g_ctl[RULES_REPEAT_UNIT_ID], enable && (f & DLGF_SCHEDULED));
    WindowEnable(g_ctl[RULES_ONCE_ID], enable && (f & DLGF_SCHEDULED) && !sys);
    WindowEnable(g_ctl[RULES_SOURCE_ID], enable && (f & DLGF_SOURCE));
    int target = enable && (f & DLGF_INCOMING) && !(f & DLGF_BYNAME);
    WindowEnable(g_ctl[RULES_TARGET_ID], target);
    WindowEnable(g_ctl[RULES_DELAY_ID], target);
    WindowEnable(g_ctl[RULES_DSN_ID], enable && (f & DLGF_ODBC));
    // User and password only apply to a named data source, not to the default entry 0.
    int auth = enable && (f & DLGF_ODBC) && ComboIndex(g_ctl[RULES_DSN_ID]) > 0;
    WindowEnable(g_ctl[RULES_DSN_USER_ID], auth);
    WindowEnable(g_ctl[RULES_DSN_PASS_ID], auth);
    WindowEnable(g_ctl[RULES_AD_ID], enable && (f & DLGF_DIRECTORY));
    WindowSetTextIfChanged(g_sourceHeading,
                           (f & DLGF_REDIRECT) ? "Leite Verbindungen um auf" : "Starte Verbindungen als");
}

// g_filling stays set while the controls are filled, so the change signals this causes do not read
// the controls back into the rule.
void RuleEditorShow(void)
{
    DialogRule* r = g_current;
    if (!r || !g_panel)
        return;
    g_filling = 1;
    uint32_t f = Flags(r);
    char text[129];
    snprintf(text, sizeof text, "%.128s", r->name);
    // A rule without a name shows entry 0 and gets its editor disabled.
    if (text[0]) {
        ComboSelectString(g_ctl[RULES_TYPE_ID], text);
        RuleEditorEnable(1);
    } else {
        ComboSetIndex(g_ctl[RULES_TYPE_ID], 0);
        RuleEditorEnable(0);
    }
    for (int i = 0; i < 7; ++i)
        ButtonSetChecked(g_ctl[RULES_WEEKDAY0_ID + i], (r->weekDayMask >> ((i + 1) % 7)) & 1);
    SetTextf(RULES_START_HOUR_ID, "%02d", r->startTime / 60);
    SetTextf(RULES_START_MINUTE_ID, "%02d", r->startTime % 60);
    // The % 24 shows an end of 1440 as 00, which EditorRead turns back into 1440.
    SetTextf(RULES_END_HOUR_ID, "%02d", (r->endTime / 60) % 24);
    SetTextf(RULES_END_MINUTE_ID, "%02d", r->endTime % 60);

    int sys = (f & DLGF_SYSTEM) != 0;
    WindowEnable(g_ctl[RULES_ADD_ID], r == &g_newRule && r->name[0] && !sys);
    WindowEnable(g_ctl[RULES_DELETE_ID], !sys);
    WindowEnable(g_ctl[RULES_DUPLICATE_ID], !sys);

    // Uses the largest unit that divides the repeat exactly: 120 shows as 2 hours, 2880 as 2 days
    // and 90 as 90 minutes. A repeat of 0 shows as 0 days.
    int unit = r->repeat % 1440 == 0 ? 2 : r->repeat % 60 == 0 ? 1 : 0;
    SetTextf(RULES_REPEAT_ID, "%d", r->repeat / kUnitMinutes[unit]);
    ComboSetIndex(g_ctl[RULES_REPEAT_UNIT_ID], unit);
    // System rules always show this box ticked.
    ButtonSetChecked(g_ctl[RULES_ONCE_ID], sys || r->fOnce);

    snprintf(text, sizeof text, "%.127s", r->source);
    WindowSetTextIfChanged(g_ctl[RULES_SOURCE_ID], text);
    snprintf(text, sizeof text, "%.127s", r->target);
    WindowSetTextIfChanged(g_ctl[RULES_TARGET_ID], text);
    // Shows the first choice at least as large as the delay: 7 shows as 10, and anything above 30
    // shows as 30.
    int d = kDelayCount - 1;
    for (int i = 0; i < kDelayCount; ++i)
        if (kDelays[i] >= r->delay) {
            d = i;
            break;
        }
    ComboSetIndex(g_ctl[RULES_DELAY_ID], d);

    snprintf(text, sizeof text, "%.127s", r->dsn);
    if (text[0]) {
        ComboSelectString(g_ctl[RULES_DSN_ID], text);
        int auth = (f & DLGF_ACTIVE) && !(f & DLGF_MISSING) && !ServerDialogsActive();
        WindowEnable(g_ctl[RULES_DSN_USER_ID], auth);
        WindowEnable(g_ctl[RULES_DSN_PASS_ID], auth);
    } else {
        ComboSetIndex(g_ctl[RULES_DSN_ID], 0);
        WindowEnable(g_ctl[RULES_DSN_USER_ID], 0);
        WindowEnable(g_ctl[RULES_DSN_PASS_ID], 0);
    }
    snprintf(text, sizeof text, "%.127s", r->dsnuser);
    WindowSetTextIfChanged(g_ctl[RULES_DSN_USER_ID], text);
    snprintf(text, sizeof text, "%.127s", r->dsnpass);
    WindowSetTextIfChanged(g_ctl[RULES_DSN_PASS_ID], text);
    // Clears the buffer that last held the password text.
    memset(text, 0, sizeof text);

    // A profile index past the combo's entries refills it from AdGetProfileName. If the index is
    // still out of range, entry 0 is shown.
    if (ComboCount(g_ctl[RULES_AD_ID]) <= (int)r->adindex)
        AdProfileComboFill(g_ctl[RULES_AD_ID]);
    ComboSetIndex(g_ctl[RULES_AD_ID], (int)r->adindex < ComboCount(g_ctl[RULES_AD_ID]) ? (int)r->adindex : 0);
    g_filling = 0;
    gtk_widget_queue_draw(g_panel);
}

// Reads a two-digit time edit, clamped; a clamped value is written back.
static int ReadClamped(int id, int max)
{
    // Negative values become 0 without a write-back. Values over max become max and are written
    // back; for example, 75 minutes becomes 59.
    int v = WindowGetInt(g_ctl[id]);
    if (v < 0)
        v = 0;
    if (v > max) {
        v = max;
        SetTextf(id, "%02d", v);
    }
    return v;
}

// Id of the queued retry timeout, or 0 when none is queued; at most one is queued at a time.
static guint g_readRetry;

// A save of many rules takes seconds; typing meanwhile must not freeze the window, so a
// read that finds the save running is made again a moment later.
static gboolean RetryRead(gpointer)
{
    // After the deferred read, the list and buttons are refreshed as they are after a command.
    g_readRetry = 0;
    if (g_panel) {
        RuleEditorRead();
        RulesListFill(0);
        RulesButtonsUpdate();
    }
    return G_SOURCE_REMOVE;
}

static void EditorRead(bool wait);

// Before the editor shows another rule or the rules move, a read still owed to the
// current rule is made, waiting for the save.
static void FinishPendingRead()
{
    if (!g_readRetry)
        return;
    // The timer is removed first, so it cannot run a second read later.
    g_source_remove(g_readRetry);
    g_readRetry = 0;
    EditorRead(true);
}

void RuleEditorRead(void)
{
    EditorRead(false);
}

static void EditorRead(bool wait)
{
    // Copies every editor control into g_current under g_ruleLock. Without wait, a busy lock
    // defers the read by 100 ms instead of blocking the window.
    DialogRule* r = g_current;
    if (g_filling || !r || !g_panel)
        return;
    std::unique_lock<std::mutex> guard(g_ruleLock, std::defer_lock);
    if (wait) {
        guard.lock();
    } else if (!guard.try_lock()) {
        if (!g_readRetry)
            g_readRetry = g_timeout_add(100, RetryRead, nullptr);
        return;
    }
    // Write-backs below change edits and call back here; they must not read again.
    g_filling = 1;
    {
        // Starts from the stored mask, so bit 7 survives the read.
        uint8_t mask = r->weekDayMask;
        for (int i = 0; i < 7; ++i) {
            uint8_t bit = (uint8_t)(1u << ((i + 1) % 7));
            if (ButtonIsChecked(g_ctl[RULES_WEEKDAY0_ID + i]))
                mask |= bit;
            else
                mask &= (uint8_t)~bit;
        }
        r->weekDayMask = mask;

        // For example, 22:00 to 00:00 gives start 1320 and end 1440, while 10:00 to 09:00 gives
        // end 601. Stored times therefore always satisfy start < end <= 1440.
        int start = ReadClamped(RULES_START_HOUR_ID, 23) * 60 + ReadClamped(RULES_START_MINUTE_ID, 59);
        int end = ReadClamped(RULES_END_HOUR_ID, 23) * 60 + ReadClamped(RULES_END_MINUTE_ID, 59);
        if (end == 0)
            end = 1440;  // 00:00 is the end of the day
        if (start >= end)
            end = start + 1;
        r->startTime = (uint16_t)start;
        r->endTime = (uint16_t)end;

        // Entry 0 of the type combo is "<Dialog wählen>", entry 1 is the redirect, and entry k >=
        // 2 is module k - 2.
        int k = ComboIndex(g_ctl[RULES_TYPE_ID]);
        uint32_t f = Flags(r);
        if (k >= 2) {
            const char* name = ModuleListName(0, k - 2);
            // Flags are reset only when the type actually changes. Reading the same type again
            // keeps the flags, including the on bit set from the list. The KEPT_FLAGS bits come
            // from the old flags and the rest from the module's word.
            if (name && strncmp(r->name, name, sizeof r->name) != 0) {
                CopyField(r->name, sizeof r->name, name);
                int32_t word = 0;
                const char* path = DialogModulePath(r->name);
                // A plug-in that cannot be asked keeps the rule's old flags.
                if (path && ModuleGetInfo(path, nullptr, 0, &word))
                    SetFlags(r, (f & KEPT_FLAGS) | (uint32_t)word);
            }
        } else if (k == 1) {
            CopyField(r->name, sizeof r->name, REDIRECT_NAME);
            SetFlags(r, (f & KEPT_FLAGS) | REDIRECT_FLAGS);
        } else if (r == &g_newRule) {
            memset(r->name, 0, sizeof r->name);
        } else {
            // A rule's type cannot be removed.
            char name[129];
            // The combo is set back to the rule's own name.
            snprintf(name, sizeof name, "%.128s", r->name);
            ComboSelectString(g_ctl[RULES_TYPE_ID], name);
        }

        int count = WindowGetInt(g_ctl[RULES_REPEAT_ID]);
        if (count < 0)
            count = 0;
        if (count > 65535) {
            count = 65535;
            SetTextf(RULES_REPEAT_ID, "%d", count);
        }
        int unit = ComboIndex(g_ctl[RULES_REPEAT_UNIT_ID]);
        // Any unexpected unit index counts as hours, the combo's initial entry.
        if (unit < 0 || unit > 2)
            unit = 1;
        // The rule holds 16 bits of minutes: more hours or days than fit mean the longest
        // repeat, never a count cut to a short one.
        long minutes = (long)count * kUnitMinutes[unit];
        // For example, 50 days is 72000 minutes and becomes 65535.
        if (minutes > 65535)
            minutes = 65535;
        // Only a changed repeat clears nextStart, so repeated reads leave the planned start alone.
        if (minutes != r->repeat) {
            r->repeat = (uint16_t)minutes;
            r->nextStart = 0;
        }

        r->fOnce = ButtonIsChecked(g_ctl[RULES_ONCE_ID]) ? 1 : 0;
        CopyField(r->source, sizeof r->source, Text(RULES_SOURCE_ID));
        CopyField(r->target, sizeof r->target, Text(RULES_TARGET_ID));
        int d = ComboIndex(g_ctl[RULES_DELAY_ID]);
        // With no delay chosen, the rule keeps its delay.
        if (d >= 0 && d < kDelayCount)
            r->delay = (uint16_t)kDelays[d];

        int dsn = ComboIndex(g_ctl[RULES_DSN_ID]);
        // Entry 0, or an index beyond the names read at creation, stores an empty DSN.
        if (dsn <= 0 || dsn > (int)g_dataSources.size())
            CopyField(r->dsn, sizeof r->dsn, "");
        else
            CopyField(r->dsn, sizeof r->dsn, g_dataSources[dsn - 1]);
        CopyField(r->dsnuser, sizeof r->dsnuser, Text(RULES_DSN_USER_ID));
        std::string pass = Text(RULES_DSN_PASS_ID);
        CopyField(r->dsnpass, sizeof r->dsnpass, pass);
        // Zeroes the local copy of the password once it is in the rule.
        std::fill(pass.begin(), pass.end(), '\0');

        int ad = ComboIndex(g_ctl[RULES_AD_ID]);
        // The default profile (entry 0) and no selection both store 0.
        r->adindex = ad > 0 ? (uint32_t)ad : 0;
    }
    // The lock is released before RulesSaveLater, which may call SaveNow, and SaveNow locks
    // g_ruleLock again; std::mutex cannot be locked twice by one thread.
    guard.unlock();
    g_filling = 0;
    // A chosen type enables the editor, and a new rule without a type disables it. An existing
    // rule is enabled, since its combo was just reset to its name.
    if (ComboIndex(g_ctl[RULES_TYPE_ID]) > 0)
        RuleEditorEnable(1);
    else if (r == &g_newRule)
        RuleEditorEnable(0);
    else
        RuleEditorEnable(1);
    // Each read plans a save, even when nothing changed.
    RulesSaveLater();
}

// Entry 0 is the default profile, followed by names from AdGetProfileName until it fails. The old
// index is kept if it still exists, otherwise 0. g_filling is restored rather than cleared, so a
// fill inside RuleEditorShow keeps it set.
void AdProfileComboFill(UiWindow combo)
{
    int keep = ComboIndex(combo);
    int wasFilling = g_filling;
    g_filling = 1;
    ComboClear(combo);
    ComboAddString(combo, "Standardprofil verwenden");
    char name[256];
    for (int i = 0; AdGetProfileName(i, name, sizeof name); ++i)
        ComboAddString(combo, name);
    ComboSetIndex(combo, keep > 0 && keep < ComboCount(combo) ? keep : 0);
    g_filling = wasFilling;
}

void RulesButtonsUpdate(void)
{
    if (!g_panel)
        return;
    if (ServerDialogsActive()) {
        // Covers every id from RULES_UP_ID to RULES_DUPLICATE_ID, so those ids must be contiguous.
        for (int id = RULES_UP_ID; id <= RULES_DUPLICATE_ID; ++id)
            WindowEnable(g_ctl[id], 0);
        return;
    }
    int n = DialogRuleCount();
    int sel = g_selection;
    const DialogRule* r = sel >= 0 ? DialogRuleGet(sel) : nullptr;
    int sys = r && (Flags(r) & DLGF_SYSTEM);
    WindowEnable(g_ctl[RULES_ADD_ID],
                 g_current == &g_newRule && g_newRule.name[0] && !(g_newRule.flags & DLGF_SYSTEM));
    WindowEnable(g_ctl[RULES_DELETE_ID], r && !sys);
    WindowEnable(g_ctl[RULES_DUPLICATE_ID], r && !sys);
    // Up needs a row above the selection, and Down a row below it.
    WindowEnable(g_ctl[RULES_UP_ID], r && sel > 0);
    WindowEnable(g_ctl[RULES_DOWN_ID], r && sel < n - 1);
}

// ---- delayed save -----------------------------------------------------------------------

static void SaveNow()
{
    // Holding g_ruleLock keeps the editor from writing into a rule while DialogRulesSave runs.
    std::lock_guard<std::mutex> guard(g_ruleLock);
    DialogRulesSave();
}

static void RulesSaveThread()
{
    // Wakes every second, or at once on stop, and saves when the deadline has passed. g_stopLock
    // is released during the save, and the deadline is cleared first, so an edit made during the
    // save plans another one.
    std::unique_lock<std::mutex> lock(g_stopLock);
    while (!g_stop) {
        g_stopWake.wait_for(lock, std::chrono::seconds(1));
        if (g_stop)
            break;
        uint32_t deadline = g_deadline.load();
        if (deadline != NO_DEADLINE && TimeNow() >= deadline) {
            lock.unlock();
            g_deadline.store(NO_DEADLINE);
            SaveNow();
            lock.lock();
        }
    }
}

void RulesSaveLater(void)
{
    // With the thread running, every call moves the deadline to TimeNow() + 10, so a burst of
    // edits leads to one save after the last. Without the thread the save happens at once and
    // waits for g_ruleLock.
    if (g_threadRunning.load())
        g_deadline.store(TimeNow() + 10);
    else
        SaveNow();
}

TimeValue RulesSaveDeadline(void)
{
    return g_deadline.load();
}

UiWindow RulesSourceHeading(void)
{
    return g_sourceHeading;
}

static void SaveThreadStop()
{
    // The stop flag is set under g_stopLock and the thread is woken and joined. A planned save is
    // dropped, and OnDestroy then saves itself.
    if (!g_threadRunning.load())
        return;
    {
        std::lock_guard<std::mutex> g(g_stopLock);
        g_stop = true;
    }
    g_stopWake.notify_all();
    if (g_saveThread.joinable())
        g_saveThread.join();
    g_threadRunning.store(0);
    g_deadline.store(NO_DEADLINE);
}

// ---- commands and notifications ---------------------------------------------------------

static void SelectRow(int row)
{
    // The selection becomes the table row, or g_newRule with -1 when the row does not exist. The
    // list follows quietly.
    g_selection = row;
    g_current = DialogRuleGet(row);
    if (!g_current)
        MakeNewRuleCurrent();
    PanelListSelect(g_list, g_selection);
}

static void MoveSelected(int by)
{
    // For example, with the selection on 2 and by -1, rows 2 and 1 swap and the selection moves to
    // 1 with its rule.
    int sel = g_selection, n = DialogRuleCount();
    int to = sel + by;
    if (sel < 0 || to < 0 || to >= n)
        return;
    {
        std::lock_guard<std::mutex> guard(g_ruleLock);
        DialogRuleSwap(sel, to);
    }
    RulesListFill(1);
    SelectRow(to);
    RuleEditorShow();
    gtk_widget_grab_focus(GTK_WIDGET(PanelListView(g_list)));
}

static void OnCommand(int id, UiWindow control, void* user)
{
    // Commands caused by filling controls, or arriving before creation ends, are ignored.
    if (!g_ready || g_filling)
        return;
    // List buttons first finish a deferred read, so pending edits reach the rule they were made on
    // before rules move or disappear.
    if (id >= RULES_UP_ID && id <= RULES_DUPLICATE_ID)
        FinishPendingRead();
    switch (id) {
    case RULES_DAILY_ID:
        // Only the boxes are ticked; the read at the end of OnCommand stores them.
        for (int i = 0; i < 7; ++i)
            ButtonSetChecked(g_ctl[RULES_WEEKDAY0_ID + i], 1);
        break;
    case RULES_UP_ID:
        MoveSelected(-1);
        break;
    case RULES_DOWN_ID:
        MoveSelected(1);
        break;
    case RULES_DELETE_ID:
        if (g_selection >= 0) {
            if (MsgBox(g_panel, "Wollen Sie diese Regel wirklich löschen?", "Regel löschen",
                       MB_ICONQUESTION | MB_OKCANCEL) == IDOK) {
                // The selection stays on the same index, or on the last row if the last one was
                // deleted: deleting row 4 of 5 selects row 3. An empty table falls back to a new
                // rule.
                int sel = g_selection;
                {
                    std::lock_guard<std::mutex> guard(g_ruleLock);
                    DialogRuleDelete(sel);
                }
                RulesListFill(1);
                int n = DialogRuleCount();
                if (n == 0) {
                    MakeNewRuleCurrent();
                    PanelListSelect(g_list, -1);
                } else {
                    SelectRow(sel < n ? sel : n - 1);
                }
            }
            // The editor is refreshed even when the question was cancelled.
            RuleEditorShow();
        }
        break;
    case RULES_ADD_ID:
        // Add only acts on g_newRule, then selects the last row of the table.
        if (g_current == &g_newRule) {
            {
                std::lock_guard<std::mutex> guard(g_ruleLock);
                DialogRuleAppend(&g_newRule);
            }
            RulesListFill(1);
            int n = DialogRuleCount();
            if (n > 0)
                SelectRow(n - 1);
            RuleEditorShow();
        }
        break;
    case RULES_DUPLICATE_ID:
        if (g_selection >= 0) {
            {
                std::lock_guard<std::mutex> guard(g_ruleLock);
                DialogRuleDuplicate(g_selection);
            }
            RulesListFill(1);
            // The selection index stays as it was.
            SelectRow(g_selection);
            RuleEditorShow();
        }
        break;
    default:
        break;
    }
    // Every command ends by reading the editor back and refreshing rows and buttons.
    RuleEditorRead();
    RulesListFill(0);
    RulesButtonsUpdate();
}

static void OnListSelect(int row)
{
    // A click on the row already selected does not show the rule again. -1, a click beside the
    // rows, starts a new rule.
    FinishPendingRead();
    if (row != g_selection) {
        if (row < 0) {
            MakeNewRuleCurrent();
            PanelListSelect(g_list, -1);
        } else {
            SelectRow(row);
        }
        RuleEditorShow();
    }
    RulesButtonsUpdate();
}

// RuleCheckAllowed and RuleCheckToggled in one: the list asks before it flips a box.
static int OnListCheck(int row, int checked)
{
    // A 0 return leaves the box unchanged; rules flagged missing and clicks before creation ends
    // are refused. Only the on bit changes, under the lock, and the editor is shown again so its
    // enabling follows.
    FinishPendingRead();
    DialogRule* r = DialogRuleGet(row);
    if (!g_ready || !r || (Flags(r) & DLGF_MISSING)) {
        RulesButtonsUpdate();
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(g_ruleLock);
        uint32_t f = Flags(r);
        SetFlags(r, checked ? (f | DLGF_ACTIVE) : (f & ~DLGF_ACTIVE));
    }
    RuleEditorShow();
    RulesSaveLater();
    RulesListFill(0);
    RulesButtonsUpdate();
    return 1;
}

static gboolean OnTimeFocusOut(GtkWidget*, GdkEvent*, gpointer)
{
    // On leaving a time edit the value is read and shown again, so for example "7" becomes "07".
    if (g_ready && !g_filling) {
        RuleEditorRead();
        RuleEditorShow();  // reformats the times
    }
    return FALSE;
}

static void OnAdPopup(GObject* combo, GParamSpec*, gpointer)
{
    gboolean shown = FALSE;
    g_object_get(combo, "popup-shown", &shown, nullptr);
    // The profile list is refilled each time the popup opens, so profiles added since then appear.
    if (shown)
        AdProfileComboFill(g_ctl[RULES_AD_ID]);
}

static void OnMap(GtkWidget*, gpointer)
{
    // Each time the panel is shown, the list is deselected and rebuilt from the table, and the
    // editor starts on a new rule.
    FinishPendingRead();
    PanelListSelect(g_list, -1);
    MakeNewRuleCurrent();
    RulesListFill(1);
    RuleEditorShow();
    RulesButtonsUpdate();
}

static void OnUnmap(GtkWidget*, gpointer)
{
    FinishPendingRead();
    // Hiding the panel plans a save.
    RulesSaveLater();
}

// The columns right of the name are as wide as their title and texts need, never wider
// than their sample; the name column takes the rest, so names are not cut while the
// other columns hold short texts ("---", "Täglich").
static void RulesColumnsFit()
{
    // Text column c is view column c + 1, behind the check column. Each of columns 1..5 is capped
    // at its designed width. The name column takes the client width minus those, but never less
    // than 40.
    if (!g_list)
        return;
    int n = PanelListCount(g_list), others = 0;
    for (int c = 1; c < RULES_COLUMNS; ++c) {
        GtkTreeViewColumn* column = gtk_tree_view_get_column(PanelListView(g_list), c + 1);
        int need = column ? PanelListTextWidth(g_list, gtk_tree_view_column_get_title(column)) : 0;
        for (int row = 0; row < n; ++row)
            need = std::max(need, PanelListTextWidth(g_list, PanelListGetText(g_list, row, c).c_str()));
        int w = std::min(need + g_columnExtra[c], g_columnWidest[c]);
        PanelListSetColumnWidth(g_list, c, w);
        others += w;
    }
    int w = PanelListClientWidth(g_list) - others;
    PanelListSetColumnWidth(g_list, 0, w > 40 ? w : 40);
}

static void OnSizeAllocate(GtkWidget*, GdkRectangle*, gpointer)
{
    // Each resize of the list fits the columns again, so the name column follows the list's width.
    RulesColumnsFit();
}

static void OnDestroy(GtkWidget*, gpointer)
{
    // The thread is stopped before the final save so that no save runs alongside it. The globals
    // are then cleared so a new panel can be created and calls that check them return early.
    FinishPendingRead();
    SaveThreadStop();
    SaveNow();
    g_panel = nullptr;
    g_list = nullptr;
    g_current = nullptr;
    g_ready = 0;
    memset(g_ctl, 0, sizeof g_ctl);
    g_sourceHeading = nullptr;
}

// ---- creation ---------------------------------------------------------------------------

static UiWindow Ctl(int id, UiWindow w, const char* tip, int level)
{
    // Registers the control by id. A tooltip is added when one is given, and a level is registered
    // when it is nonzero.
    g_ctl[id] = w;
    if (tip)
        AddToolTip(g_panel, w, tip);
    if (level)
        UiLevelRegister(w, level);
    return w;
}

static UiWindow Level(UiWindow w, int level)
{
    if (level)
        UiLevelRegister(w, level);
    return w;
}

// The list buttons' pictures come from the program's icon folder; without them the
// theme's pictures of the same meaning stand in, so no button is left blank.
static void ThemeIconUnlessDrawn(int id, int icon, const char* themeName)
{
    GtkWidget* b = g_ctl[id];
    // The program's icon is loaded only to test whether it exists, then released.
    GdkPixbuf* own = UiLoadIcon(icon, 0);
    if (own) {
        g_object_unref(own);
        return;
    }
    if (b && GTK_IS_BUTTON(b))
        gtk_button_set_image(GTK_BUTTON(b), gtk_image_new_from_icon_name(themeName, GTK_ICON_SIZE_BUTTON));
}

static void WatchFocus(int id, bool reformat)
{
    // Entries select their text on focus, and the time edits also reformat on focus-out.
    GtkWidget* e = FindOfType(g_ctl[id], GTK_TYPE_ENTRY);
    if (!e)
        return;
    EditSelectOnFocus(e);
    if (reformat)
        g_signal_connect(e, "focus-out-event", G_CALLBACK(OnTimeFocusOut), nullptr);
}

UiWindow RulesPanelCreate(UiWindow mainWindow, const PanelRect* area)
{
    // Only one rules panel can exist at a time; the call returns NULL while one exists or when
    // area is NULL.
    if (g_panel || !area)
        return nullptr;
    // Data sources are read once here, and the DSN combo is built from the same list.
    g_dataSources.clear();
    StringList dsns{};
    StringListInit(&dsns, 0, 0);
    OdbcDataSources(&dsns);
    for (int i = 0; i < StringListCount(&dsns); ++i)
        g_dataSources.push_back(StringListGet(&dsns, i));
    StringListFree(&dsns);

    UiWindow p = PanelNewInMain(mainWindow, area);
    if (!p)
        return nullptr;
    g_panel = p;
    g_list = PanelListCreate(p, RULES_LIST_ID, 266, 0, area->width - 276, area->height - 10, 1, nullptr);
    if (!g_list) {
        gtk_widget_destroy(p);
        g_panel = nullptr;
        return nullptr;
    }
    struct {
        const char* title;
        float align;
        const char* sample;
        int extra;
    } cols[] = {{"Dialog", 0.0f, "OperatorDialog", 12}, {"von", 0.5f, "00:00", 12},
                {"bis", 0.5f, "00:00", 12},           {"Wochentage", 0.5f, "Wochentage", 24},
                {"Ziel", 0.5f, "0000000000", 12},     {"Wiederholung", 0.5f, "Keine Wiederholung", 12}};
    for (int c = 0; c < RULES_COLUMNS; ++c) {
        g_columnExtra[c] = cols[c].extra;
        // The designed width, sample text plus padding, is both the initial width and the cap used
        // by RulesColumnsFit.
        g_columnWidest[c] = PanelListTextWidth(g_list, cols[c].sample) + cols[c].extra;
        PanelListAddColumn(g_list, cols[c].title, cols[c].align, g_columnWidest[c]);
    }
    PanelListSetHandlers(g_list, OnListSelect, OnListCheck);

    CreateGroupLine(p, -1, "Dialogtyp", 1, 0, 16.3, 1.8);
    UiWindow type = Ctl(RULES_TYPE_ID, CreateComboList(p, RULES_TYPE_ID, "", 2, 1.8, 15, 12), "Dialogauswahl", 0);
    ComboAddString(type, "<Dialog wählen>");
    ComboAddString(type, REDIRECT_NAME);
    // Modules follow in ModuleListName order, matching the k - 2 in EditorRead.
    for (int i = 0; i < ModuleListCount(0); ++i)
        ComboAddString(type, ModuleListName(0, i));

    CreateGroupLine(p, -1, "Akzeptiere Verbindungen für", 1, 4.72, 16.3, 1.8);
    EditLimit(Ctl(RULES_TARGET_ID, CreateEdit(p, RULES_TARGET_ID, "", 2, 6.52, 15, 1.8),
                  "Zielrufnummer oder Zielkennung", 0),
              127);
    CreateLabel(p, -1, "Verzögerung", 2, 8.52, 6, 1.8);
    UiWindow delay = Ctl(RULES_DELAY_ID, CreateComboList(p, RULES_DELAY_ID, "", 7.5, 8.52, 4, 6),
                         "Akzeptiere Verbindungen erst nach x Sekunden", 0);
    // Entries follow kDelays order, so a combo index is an index into kDelays.
    for (int v : kDelays) {
        char s[8];
        snprintf(s, sizeof s, "%d", v);
        ComboAddString(delay, s);
    }
    CreateLabel(p, -1, "Sekunden", 12, 8.52, 5, 1.8);

    g_sourceHeading = CreateGroupLine(p, -1, "Starte Verbindungen als", 1, 11.43, 16.3, 1.8);
    EditLimit(Ctl(RULES_SOURCE_ID, CreateEdit(p, RULES_SOURCE_ID, "", 2, 13.23, 15, 1.8),
                  "Abgangsrufnummer oder Abgangskennung", 0),
              127);

    Level(CreateGroupLine(p, -1, "ODBC-Datenquelle", 1, 15.95, 16.3, 1.8), 1);
    UiWindow dsn = Ctl(RULES_DSN_ID, CreateComboList(p, RULES_DSN_ID, "", 2, 17.75, 15, 10), "Datenquellenauswahl", 1);
    ComboAddString(dsn, "<Standard-DSN verwenden>");
    for (auto& s : g_dataSources)
        ComboAddString(dsn, s.c_str());
    Level(CreateLabel(p, -1, "Benutzer", 2, 19.95, 5, 1.8), 1);
    EditLimit(Ctl(RULES_DSN_USER_ID, CreateEdit(p, RULES_DSN_USER_ID, "", 6, 19.95, 11, 1.8),
                  "Benutzername für Datenquellenautorisierung", 1),
              127);
    Level(CreateLabel(p, -1, "Passwort", 2, 21.95, 5, 1.8), 1);
    EditLimit(Ctl(RULES_DSN_PASS_ID, CreatePasswordEdit(p, RULES_DSN_PASS_ID, "", 6, 21.95, 11, 1.8),
                  "Passwort für Datenquellenautorisierung", 1),
              127);

    Level(CreateGroupLine(p, -1, "Active Directory Profil", 1, 24.67, 16.3, 1.8), 1);
    UiWindow ad = Ctl(RULES_AD_ID, CreateComboList(p, RULES_AD_ID, "", 2, 26.47, 15, 10), "Profilauswahl", 1);
    AdProfileComboFill(ad);
    if (GtkComboBox* c = Combo(ad))
        g_signal_connect(c, "notify::popup-shown", G_CALLBACK(OnAdPopup), nullptr);

    Level(CreateGroupLine(p, -1, "Wiederholung alle", 1, 29.38, 16.3, 1.8), 1);
    Ctl(RULES_REPEAT_ID, CreateEdit(p, RULES_REPEAT_ID, "|", 2, 31.28, 3, 1.8), nullptr, 1);
    UiWindow unit = Ctl(RULES_REPEAT_UNIT_ID, CreateComboList(p, RULES_REPEAT_UNIT_ID, "", 5.5, 31.18, 6, 6), nullptr, 1);
    ComboAddString(unit, "Minuten");
    ComboAddString(unit, "Stunden");
    ComboAddString(unit, "Tage");
    // Hours is the initial unit, the same one EditorRead falls back to.
    ComboSetIndex(unit, 1);
    Ctl(RULES_ONCE_ID, CreateCheckBox(p, RULES_ONCE_ID, "Höchstens eine Instanz starten", 2, 33.38, 15, 1.8), nullptr, 1);

    Level(CreateGroupLine(p, -1, "Gültigkeit", 1, 36.1, 16.3, 1.8), 1);
    for (int i = 0; i < 7; ++i) {
        Ctl(RULES_WEEKDAY0_ID + i, CreateCheckBox(p, RULES_WEEKDAY0_ID + i, "", 2 + 1.5 * i, 37.6, 1.7, 2), nullptr, 1);
        Level(CreateLabel(p, -1, kDayShort[i], 2 + 1.5 * i, 39.3, 2, 1), 1);
    }
    Ctl(RULES_DAILY_ID, CreateButton(p, RULES_DAILY_ID, "Täglich", 13, 38.3, 4, 1.8), nullptr, 1);
    Level(CreateLabel(p, -1, "Von", 2, 41, 2, 1.8), 1);
    Ctl(RULES_START_HOUR_ID, CreateEditNumber(p, RULES_START_HOUR_ID, "|", 4, 41, 2, 1.8), nullptr, 1);
    Level(CreateLabel(p, -1, "|:", 6, 41, 0.5, 1.8), 1);
    Ctl(RULES_START_MINUTE_ID, CreateEditNumber(p, RULES_START_MINUTE_ID, "|", 6.5, 41, 2, 1.8), nullptr, 1);
    Level(CreateLabel(p, -1, "|bis", 8.5, 41, 2, 1.8), 1);
    Ctl(RULES_END_HOUR_ID, CreateEditNumber(p, RULES_END_HOUR_ID, "|", 10.5, 41, 2, 1.8), nullptr, 1);
    Level(CreateLabel(p, -1, "|:", 12.5, 41, 0.5, 1.8), 1);
    Ctl(RULES_END_MINUTE_ID, CreateEditNumber(p, RULES_END_MINUTE_ID, "|", 13, 41, 2, 1.8), nullptr, 1);
    Level(CreateLabel(p, -1, ">Uhr", 15, 41, 2, 1.8), 1);
    // Each time edit takes at most two characters.
    for (int id = RULES_START_HOUR_ID; id <= RULES_END_MINUTE_ID; ++id)
        EditLimit(g_ctl[id], 2);

    Ctl(RULES_UP_ID, CreateButton(p, RULES_UP_ID, UI_ICON(104), 19, 12, 2.2, 2.2), "Regel nach oben schieben", 0);
    Ctl(RULES_DOWN_ID, CreateButton(p, RULES_DOWN_ID, UI_ICON(105), 19, 14.5, 2.2, 2.2), "Regel nach unten schieben", 0);
    Ctl(RULES_ADD_ID, CreateButton(p, RULES_ADD_ID, UI_ICON(109), 19, 18, 2.2, 2.2), "Regel hinzufügen", 0);
    Ctl(RULES_DELETE_ID, CreateButton(p, RULES_DELETE_ID, UI_ICON(110), 19, 20.5, 2.2, 2.2), "Regel löschen", 0);
    Ctl(RULES_DUPLICATE_ID, CreateButton(p, RULES_DUPLICATE_ID, UI_ICON(111), 19, 24, 2.2, 2.2), "Regel duplizieren", 0);

    ThemeIconUnlessDrawn(RULES_UP_ID, 104, "go-up");
    ThemeIconUnlessDrawn(RULES_DOWN_ID, 105, "go-down");
    ThemeIconUnlessDrawn(RULES_ADD_ID, 109, "list-add");
    ThemeIconUnlessDrawn(RULES_DELETE_ID, 110, "list-remove");
    ThemeIconUnlessDrawn(RULES_DUPLICATE_ID, 111, "edit-copy");

    for (int id : {RULES_REPEAT_ID, RULES_TARGET_ID, RULES_SOURCE_ID, RULES_DSN_USER_ID, RULES_DSN_PASS_ID})
        WatchFocus(id, false);
    for (int id = RULES_START_HOUR_ID; id <= RULES_END_MINUTE_ID; ++id)
        WatchFocus(id, true);

    UiSetCommandHandler(p, OnCommand, nullptr);
    g_signal_connect(p, "map", G_CALLBACK(OnMap), nullptr);
    g_signal_connect(p, "unmap", G_CALLBACK(OnUnmap), nullptr);
    g_signal_connect(p, "destroy", G_CALLBACK(OnDestroy), nullptr);
    g_signal_connect(g_list, "size-allocate", G_CALLBACK(OnSizeAllocate), nullptr);

    // The panel is filled and shown before g_ready is set, so the signals raised meanwhile are not
    // taken as commands.
    FitControlsToText(p);
    RulesListFill(1);
    RulesButtonsUpdate();
    MakeNewRuleCurrent();
    RuleEditorShow();
    g_ready = 1;
    // The thread runs before the first read-back, which then plans a save instead of
    // rewriting the profile at every start; nothing has changed yet, so none is due.
    g_stop = false;
    g_threadRunning.store(1);
    g_saveThread = std::thread(RulesSaveThread);
    RuleEditorRead();
    g_deadline.store(NO_DEADLINE);
    return p;
}
