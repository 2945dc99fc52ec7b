// Dialog rules: which plug-in serves which calls or jobs, when and with what. The
// rules live in the profile sections "script00".."script99" and, while any program
// runs, in the shared table "shared_dialog_info" that the first opener loads.
#pragma once
#include <cstdint>

#include "dialogshared.h"
#include "timevalue.h"

// Opens (and when needed loads) the table; the rule count, or -1. With create 1
// (the server) a mapping failure falls back to private memory.
int DialogRulesOpen(int create);
// Unmaps the table (process end and tests).
void DialogRulesClose();
int DialogRulesAvailable();
int DialogRuleCount();
DialogRule* DialogRuleGet(int index);
DialogRuleTable* DialogRulesTable();

// Marks rules whose plug-in is missing; the number of rules changed.
int DialogRulesCheckModules();
// Takes flags and names from the plug-ins; the number of changes.
int DialogRulesRefresh();
// Appends rules for system plug-ins that have none; the number of rules made.
int DialogRulesAddSystem();
// Rewrites all 100 profile sections from the table (resource included).
void DialogRulesSave();
// Sets DLGF_FIRSTRUN on every rule (start of the dialog module).
void DialogRulesMarkFirstRun();

// Console edits; out-of-range calls do nothing.
void DialogRuleAppend(const DialogRule* rule);
void DialogRuleDelete(int index);
void DialogRuleDuplicate(int index);
void DialogRuleSwap(int i, int j);

// 1 when the rule is enabled, present, today is allowed and now is inside its window.
int DialogRuleActiveNow(const DialogRule* rule);
// Next scheduled start, or 0 when the rule has none.
TimeValue DialogRuleNextStart(const DialogRule* rule);
// Splits "pattern = rewrite" at the first '='; both trimmed, 128 bytes each.
void DialogRuleSplitTarget(const char* target, char* pattern, char* rewrite);
