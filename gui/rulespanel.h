// The rules panel: edits the shared rule table in place; the profile follows 10 s after
// the last change (RulesSaveLater), when the panel is hidden, and at once when it ends.
#pragma once

#include "gui.h"
#include "timevalue.h"

enum {
    RULES_LIST_ID = 123,
    RULES_TYPE_ID = 3,
    RULES_WEEKDAY0_ID = 10,  // Mo .. So: 10 .. 16
    RULES_DAILY_ID = 17,
    RULES_START_HOUR_ID = 20,
    RULES_START_MINUTE_ID = 21,
    RULES_END_HOUR_ID = 22,
    RULES_END_MINUTE_ID = 23,
    RULES_UP_ID = 40,
    RULES_DOWN_ID = 41,
    RULES_DELETE_ID = 42,
    RULES_ADD_ID = 43,
    RULES_DUPLICATE_ID = 44,
    RULES_REPEAT_ID = 50,
    RULES_REPEAT_UNIT_ID = 51,
    RULES_TARGET_ID = 52,
    RULES_ONCE_ID = 53,
    RULES_SOURCE_ID = 54,
    RULES_DELAY_ID = 55,
    RULES_DSN_ID = 60,
    RULES_DSN_USER_ID = 61,
    RULES_DSN_PASS_ID = 62,
    RULES_AD_ID = 70,
};

void RulesListFill(int insert);
void RuleEditorShow(void);
void RuleEditorRead(void);
void RuleEditorEnable(int enable);
void RulesButtonsUpdate(void);
void AdProfileComboFill(UiWindow combo);
void RulesSaveLater(void);

// The pending save time, 0xFFFFFFFF when none (tests).
TimeValue RulesSaveDeadline(void);
// The heading above the source edit (tests).
UiWindow RulesSourceHeading(void);
// The weekday text of the list ("Täglich", "keine", "Mo-Fr,So").
const char* RulesWeekdayText(unsigned mask, char* buf, size_t size);
