// Points in time as seconds since 1970 (UTC) and the German texts made from them.
// Every function treats the TimeValue 0 as "now". Calendar fields are local time,
// except for the HTTP date.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint32_t TimeValue;

TimeValue TimeNow();
// Test seam: TimeNow() returns fn() while a hook is set; NULL restores the clock.
void TimeSetNowHook(TimeValue (*fn)());

int TimeSecondsOfDay(TimeValue t);
int TimeWeekday(TimeValue t);              // 0 = Sunday ... 6 = Saturday
const char* TimeWeekdayName(TimeValue t);  // "Sonntag" ...
int TimeHour(TimeValue t);
int TimeMinute(TimeValue t);
int TimeDay(TimeValue t);
const char* TimeMonthName(TimeValue t);    // "Januar" ...

// Functions with (buf, size) write into buf; with buf NULL or size 0 (and
// TimeFormatShort always) into a buffer of their own per function and thread,
// overwritten by the next call. All return the buffer written.
char* TimeFormatShort(TimeValue t);                       // "14:05 Uhr" / "1.3., 14:05 Uhr"
char* TimeFormatLong(TimeValue t, char* buf, size_t size); // "1. März 2017, 14:05:09 Uhr"
char* TimeFormat(TimeValue t, char* buf, size_t size);     // "01.03.2017 14:05:09"
char* TimeFormatStrftime(TimeValue t, char* buf, size_t size, const char* format);
char* TimeFormatHttp(TimeValue t, char* buf, size_t size); // "Mon, 20 Mar 2017 14:05:09 GMT"

// Name tables, index 0 = Sunday / January.
extern const char* const TimeWeekdayNames[7];
extern const char* const TimeMonthNames[12];
