// Time values, calendar fields in local time and the German date texts.
#include "timevalue.h"

#include <atomic>
#include <cstdio>
#include <ctime>

// Indexed by the tm_wday that localtime_r fills in, so TimeWeekdayName can read it with no range
// check.
const char* const TimeWeekdayNames[7] = {"Sonntag", "Montag", "Dienstag", "Mittwoch",
                                         "Donnerstag", "Freitag", "Samstag"};
const char* const TimeMonthNames[12] = {"Januar", "Februar", "März", "April", "Mai", "Juni",
                                        "Juli", "August", "September", "Oktober", "November", "Dezember"};
// Fixed English abbreviations, unaffected by the locale, indexed by the tm_wday and tm_mon that
// gmtime_r fills in for TimeFormatHttp.
static const char* const kHttpDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const kHttpMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Atomic so that a hook set on one thread is seen by TimeNow on another; the release store in
// TimeSetNowHook pairs with the acquire load in TimeNow.
static std::atomic<TimeValue (*)()> g_nowHook{nullptr};

// Ample for the fixed formats: the longest long date, such as "30. September 2017, 14:05:09 Uhr",
// has 33 characters.
enum { OWN_BUFFER_SIZE = 128 };

TimeValue TimeNow()
{
    if (TimeValue (*hook)() = g_nowHook.load(std::memory_order_acquire))
        return hook();
    return static_cast<TimeValue>(time(nullptr));
}

void TimeSetNowHook(TimeValue (*fn)())
{
    g_nowHook.store(fn, std::memory_order_release);
}

static struct tm LocalFields(TimeValue t)
{
    // Because 0 is taken as "now", the instant 1970-01-01 00:00:00 UTC itself cannot be broken
    // down.
    if (t == 0)
        t = TimeNow();
    // The unsigned 32-bit value widens to time_t, so values past 2038 stay positive.
    time_t tt = static_cast<time_t>(t);
    struct tm tmv = {};
    localtime_r(&tt, &tmv);
    return tmv;
}

int TimeSecondsOfDay(TimeValue t)
{
    struct tm f = LocalFields(t);
    // For example, 14:05:09 gives 14*3600 + 5*60 + 9 = 50709.
    return f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec;
}

int TimeWeekday(TimeValue t) { return LocalFields(t).tm_wday; }
const char* TimeWeekdayName(TimeValue t) { return TimeWeekdayNames[LocalFields(t).tm_wday]; }
int TimeHour(TimeValue t) { return LocalFields(t).tm_hour; }
int TimeMinute(TimeValue t) { return LocalFields(t).tm_min; }
int TimeDay(TimeValue t) { return LocalFields(t).tm_mday; }
const char* TimeMonthName(TimeValue t) { return TimeMonthNames[LocalFields(t).tm_mon]; }

// Without a caller's buffer the text goes into the function's own per-thread one, so
// each formatter's result stays valid until the same thread calls that formatter again.
static void OrOwnBuffer(char*& buf, size_t& size, char (&own)[OWN_BUFFER_SIZE])
{
    // A size of 0 also falls back, so the buf[0] write in TimeFormatStrftime always has a byte to
    // go to.
    if (!buf || size == 0) {
        buf = own;
        size = sizeof(own);
    }
}

char* TimeFormatShort(TimeValue t)
{
    thread_local char own[OWN_BUFFER_SIZE];
    struct tm f = LocalFields(t);
    // The current time goes through TimeNow, so a set hook also decides what counts as "today".
    struct tm now = LocalFields(0);
    // The year counts too: a date a year ago is not "today".
    if (f.tm_yday == now.tm_yday && f.tm_year == now.tm_year)
        snprintf(own, sizeof(own), "%02d:%02d Uhr", f.tm_hour, f.tm_min);
    else
        snprintf(own, sizeof(own), "%d.%d., %02d:%02d Uhr", f.tm_mday, f.tm_mon + 1, f.tm_hour, f.tm_min);
    return own;
}

char* TimeFormatLong(TimeValue t, char* buf, size_t size)
{
    thread_local char own[OWN_BUFFER_SIZE];
    OrOwnBuffer(buf, size, own);
    struct tm f = LocalFields(t);
    // tm_mon runs 0 to 11, which matches the table; tm_year counts from 1900.
    snprintf(buf, size, "%d. %s %d, %02d:%02d:%02d Uhr", f.tm_mday, TimeMonthNames[f.tm_mon],
             f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
    return buf;
}

char* TimeFormat(TimeValue t, char* buf, size_t size)
{
    thread_local char own[OWN_BUFFER_SIZE];
    OrOwnBuffer(buf, size, own);
    struct tm f = LocalFields(t);
    // The zero padding gives fixed widths: 1 March 2017 at 14:05:09 becomes "01.03.2017 14:05:09".
    snprintf(buf, size, "%02d.%02d.%04d %02d:%02d:%02d", f.tm_mday, f.tm_mon + 1, f.tm_year + 1900,
             f.tm_hour, f.tm_min, f.tm_sec);
    return buf;
}

char* TimeFormatStrftime(TimeValue t, char* buf, size_t size, const char* format)
{
    thread_local char own[OWN_BUFFER_SIZE];
    OrOwnBuffer(buf, size, own);
    struct tm f = LocalFields(t);
    // strftime leaves the buffer undefined when the text does not fit: make it empty.
    if (!format || strftime(buf, size, format, &f) == 0)
        buf[0] = 0;
    return buf;
}

char* TimeFormatHttp(TimeValue t, char* buf, size_t size)
{
    thread_local char own[OWN_BUFFER_SIZE];
    OrOwnBuffer(buf, size, own);
    // Only this formatter uses UTC (gmtime_r), since HTTP dates are always stated in GMT.
    if (t == 0)
        t = TimeNow();
    time_t tt = static_cast<time_t>(t);
    struct tm f = {};
    gmtime_r(&tt, &f);
    snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kHttpDays[f.tm_wday], f.tm_mday,
             kHttpMonths[f.tm_mon], f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
    return buf;
}
