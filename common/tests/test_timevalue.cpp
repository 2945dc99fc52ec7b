/*
 * Checks the time text functions against fixed instants. The fixture sets the process zone to
 * Europe/Berlin before each test and clears the now-hook afterwards. Rows built with Utc()
 * therefore test the conversion to Berlin wall-clock time, while rows built with Local() name
 * local times directly. A fixed "now" is injected through TimeSetNowHook(FixedNow), which the
 * short form needs to tell today from other days. The tests also show that time value 0 stands for
 * the current time and how passing nullptr selects a buffer kept per function and per thread.
 */
#include "timevalue.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// Value that FixedNow hands out as the current time. It must be set before the hook is installed,
// because the hooked clock reads it on every call.
TimeValue g_fixedNow;
TimeValue FixedNow() { return g_fixedNow; }

// Overwrites TZ and calls tzset so that the following local-time conversions use the new zone at
// once.
void SetZone(const char* zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

// struct tm counts years from 1900 and months from 0, so (2024, 3, 1) becomes tm_year 124 and
// tm_mon 2. All other fields stay zero.
struct tm Fields(int y, int mo, int d, int h, int mi, int s)
{
    struct tm f = {};
    f.tm_year = y - 1900;
    f.tm_mon = mo - 1;
    f.tm_mday = d;
    f.tm_hour = h;
    f.tm_min = mi;
    f.tm_sec = s;
    return f;
}

// timegm reads the fields as UTC whatever TZ says. For example, Utc(2024, 3, 1, 23, 30, 0) is the
// instant Berlin shows as 00:30 on 2 March.
TimeValue Utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm f = Fields(y, mo, d, h, mi, s);
    return static_cast<TimeValue>(timegm(&f));
}

// Local wall-clock time in the current zone; the zone decides about summer time.
TimeValue Local(int y, int mo, int d, int h, int mi, int s)
{
    struct tm f = Fields(y, mo, d, h, mi, s);
    // With -1, mktime decides from the zone whether summer time applies on that date, so July
    // dates get CEST without the caller saying so.
    f.tm_isdst = -1;
    return static_cast<TimeValue>(mktime(&f));
}

class TimeTexts : public ::testing::Test {
protected:
    void SetUp() override { SetZone("Europe/Berlin"); }
    // Clearing the hook lets later tests, such as NowFollowsTheClockWithoutHook, see the real
    // clock again.
    void TearDown() override { TimeSetNowHook(nullptr); }
};

}  // namespace

// Instants given in UTC, with what a German reader in Berlin must see. The rows
// cross midnight, a year end, both summer-time switches and a leap day.
TEST_F(TimeTexts, CalendarFieldsAndTextsInLocalTime)
{
    // weekday counts from 0 for Sunday. day, hour, minute and secondsOfDay are Berlin local
    // values, e.g. 15:05:09 gives 54309.
    struct Row {
        TimeValue t;
        int weekday;
        const char* dayName;
        const char* monthName;
        int day, hour, minute, secondsOfDay;
        const char* format;
        const char* longText;
    } rows[] = {
        {Utc(2017, 3, 20, 14, 5, 9), 1, "Montag", "März", 20, 15, 5, 15 * 3600 + 5 * 60 + 9,
         "20.03.2017 15:05:09", "20. März 2017, 15:05:09 Uhr"},
        // Friday in UTC, already Saturday in Berlin.
        {Utc(2024, 3, 1, 23, 30, 0), 6, "Samstag", "März", 2, 0, 30, 30 * 60,
         "02.03.2024 00:30:00", "2. März 2024, 00:30:00 Uhr"},
        {Utc(2023, 12, 31, 23, 30, 0), 1, "Montag", "Januar", 1, 0, 30, 30 * 60,
         "01.01.2024 00:30:00", "1. Januar 2024, 00:30:00 Uhr"},
        // Summer time: two hours ahead of UTC.
        {Utc(2021, 7, 4, 22, 15, 30), 1, "Montag", "Juli", 5, 0, 15, 15 * 60 + 30,
         "05.07.2021 00:15:30", "5. Juli 2021, 00:15:30 Uhr"},
        // Last second before and first second after the spring switch.
        {Utc(2024, 3, 31, 0, 59, 59), 0, "Sonntag", "März", 31, 1, 59, 1 * 3600 + 59 * 60 + 59,
         "31.03.2024 01:59:59", "31. März 2024, 01:59:59 Uhr"},
        {Utc(2024, 3, 31, 1, 0, 0), 0, "Sonntag", "März", 31, 3, 0, 3 * 3600,
         "31.03.2024 03:00:00", "31. März 2024, 03:00:00 Uhr"},
        // Autumn switch: 01:00 UTC is 02:00 winter time again.
        {Utc(2024, 10, 27, 1, 0, 0), 0, "Sonntag", "Oktober", 27, 2, 0, 2 * 3600,
         "27.10.2024 02:00:00", "27. Oktober 2024, 02:00:00 Uhr"},
        {Utc(2024, 2, 29, 11, 0, 0), 4, "Donnerstag", "Februar", 29, 12, 0, 12 * 3600,
         "29.02.2024 12:00:00", "29. Februar 2024, 12:00:00 Uhr"},
        {Utc(2016, 12, 9, 8, 7, 6), 5, "Freitag", "Dezember", 9, 9, 7, 9 * 3600 + 7 * 60 + 6,
         "09.12.2016 09:07:06", "9. Dezember 2016, 09:07:06 Uhr"},
    };
    // SCOPED_TRACE tags each failure with the row's expected short text, which is enough to
    // identify the row.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.format);
        EXPECT_EQ(TimeWeekday(r.t), r.weekday);
        EXPECT_STREQ(TimeWeekdayName(r.t), r.dayName);
        EXPECT_STREQ(TimeMonthName(r.t), r.monthName);
        EXPECT_EQ(TimeDay(r.t), r.day);
        EXPECT_EQ(TimeHour(r.t), r.hour);
        EXPECT_EQ(TimeMinute(r.t), r.minute);
        EXPECT_EQ(TimeSecondsOfDay(r.t), r.secondsOfDay);
        char buf[64];
        EXPECT_STREQ(TimeFormat(r.t, buf, sizeof(buf)), r.format);
        EXPECT_STREQ(TimeFormatLong(r.t, buf, sizeof(buf)), r.longText);
    }
}

// Every name in order: a table shifted by one would fail here.
TEST_F(TimeTexts, AllWeekdayAndMonthNames)
{
    const char* days[] = {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"};
    for (int i = 0; i < 7; i++) {
        // 7 to 13 January 2024 walk from Sunday to Saturday, so the index i equals the expected
        // weekday number.
        TimeValue t = Local(2024, 1, 7 + i, 12, 0, 0);  // 7 January 2024 was a Sunday
        EXPECT_EQ(TimeWeekday(t), i);
        EXPECT_STREQ(TimeWeekdayName(t), days[i]);
    }
    const char* months[] = {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli",
                            "August", "September", "Oktober", "November", "Dezember"};
    for (int m = 1; m <= 12; m++) {
        TimeValue t = Local(2022, m, 1, 0, 0, 0);  // first second of the month
        EXPECT_STREQ(TimeMonthName(t), months[m - 1]);
        EXPECT_EQ(TimeDay(t), 1);
        // (m + 10) % 12 is the index of the month before. For m = 1 it gives 11 (Dezember); for m
        // = 3 it gives 1 (Februar).
        EXPECT_STREQ(TimeMonthName(t - 1), months[(m + 10) % 12]);  // last second of the month before
    }
}

TEST_F(TimeTexts, ShortFormTodayOtherDayOtherYear)
{
    // Saturday 2 March 2024, 10:00 local, serves as "today" for every row below.
    g_fixedNow = Local(2024, 3, 2, 10, 0, 0);
    TimeSetNowHook(FixedNow);
    struct {
        TimeValue t;
        const char* want;
    } rows[] = {
        {Local(2024, 3, 2, 8, 5, 0), "08:05 Uhr"},
        {Local(2024, 3, 2, 0, 0, 0), "00:00 Uhr"},
        {Local(2024, 3, 2, 23, 59, 59), "23:59 Uhr"},
        {Local(2024, 3, 1, 23, 10, 0), "1.3., 23:10 Uhr"},
        {Local(2024, 3, 3, 0, 0, 0), "3.3., 00:00 Uhr"},
        {Local(2024, 12, 24, 18, 30, 0), "24.12., 18:30 Uhr"},
        // Same day of the year (the 62nd), one year earlier: not today.
        {Local(2023, 3, 3, 8, 5, 0), "3.3., 08:05 Uhr"},
        {0, "10:00 Uhr"},
    };
    // Today shows only hour and minute. Any other day adds day and month without leading zeros,
    // and no year is shown even for another year.
    for (const auto& r : rows)
        EXPECT_STREQ(TimeFormatShort(r.t), r.want);
    // 0 stands for now, so the weekday of the hooked time is expected.
    EXPECT_STREQ(TimeWeekdayName(0), "Samstag");
    EXPECT_EQ(TimeNow(), g_fixedNow);
    char buf[32];
    EXPECT_STREQ(TimeFormat(0, buf, sizeof(buf)), "02.03.2024 10:00:00");
}

TEST_F(TimeTexts, HttpDateIsUtcInEveryZone)
{
    TimeValue t = Utc(2017, 3, 20, 14, 5, 9);
    // Each pass changes the zone; the next test's SetUp sets Berlin again.
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Tokyo"}) {
        SetZone(zone);
        char buf[64];
        EXPECT_STREQ(TimeFormatHttp(t, buf, sizeof(buf)), "Mon, 20 Mar 2017 14:05:09 GMT") << zone;
    }
    char buf[64];
    EXPECT_STREQ(TimeFormatHttp(Utc(2024, 3, 1, 23, 30, 0), buf, sizeof(buf)), "Fri, 01 Mar 2024 23:30:00 GMT");
    EXPECT_STREQ(TimeFormatHttp(Utc(2000, 1, 2, 3, 4, 5), buf, sizeof(buf)), "Sun, 02 Jan 2000 03:04:05 GMT");
    // One second past the largest count a signed 32-bit seconds value can hold.
    EXPECT_STREQ(TimeFormatHttp(Utc(2038, 1, 19, 3, 14, 8), buf, sizeof(buf)), "Tue, 19 Jan 2038 03:14:08 GMT");
    EXPECT_STREQ(TimeFormatHttp(Utc(2099, 12, 31, 23, 59, 59), buf, sizeof(buf)), "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST_F(TimeTexts, StrftimeAndShortBuffers)
{
    TimeValue t = Utc(2021, 7, 4, 22, 15, 30);
    char buf[64];
    // %Z yields the zone's summer-time abbreviation for a July date in Berlin.
    EXPECT_STREQ(TimeFormatStrftime(t, buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %Z"), "2021-07-05 00:15:30 CEST");
    char tiny[5];
    EXPECT_STREQ(TimeFormatStrftime(t, tiny, sizeof(tiny), "%Y-%m-%d"), "");  // does not fit: empty, not garbage
    // Unlike the strftime variant, the fixed formats keep as many characters as fit: 5 bytes hold
    // 4 characters plus the terminator.
    EXPECT_STREQ(TimeFormat(t, tiny, sizeof(tiny)), "05.0");
    EXPECT_STREQ(TimeFormatLong(t, tiny, sizeof(tiny)), "5. J");
    EXPECT_STREQ(TimeFormatHttp(t, tiny, sizeof(tiny)), "Sun,");
    // A one-byte buffer holds only the terminator, so the 'x' must be replaced by an empty string.
    char one[1] = {'x'};
    EXPECT_STREQ(TimeFormat(t, one, 1), "");
}

TEST_F(TimeTexts, OwnBufferPerFunctionAndThread)
{
    TimeValue a = Utc(2017, 3, 20, 14, 5, 9), b = Utc(2024, 3, 1, 23, 30, 0);
    // With nullptr, the text goes into a buffer owned by the function and the calling thread, and
    // the pointer stays valid until that function's next call in the same thread.
    char* first = TimeFormat(a, nullptr, 0);
    EXPECT_STREQ(first, "20.03.2017 15:05:09");
    char* longText = TimeFormatLong(a, nullptr, 64);
    EXPECT_NE(longText, first);  // each function has its own
    char* second = TimeFormat(b, nullptr, 0);
    EXPECT_EQ(second, first);    // the next call overwrites it
    EXPECT_STREQ(first, "02.03.2024 00:30:00");
    EXPECT_STREQ(longText, "20. März 2017, 15:05:09 Uhr");
    char* http = TimeFormatHttp(a, nullptr, 0);
    EXPECT_STREQ(http, "Mon, 20 Mar 2017 14:05:09 GMT");
    char* strf = TimeFormatStrftime(a, nullptr, 0, "%d.%m.");
    EXPECT_STREQ(strf, "20.03.");

    char* other = nullptr;
    std::string otherText;
    // Another thread's call must use a different buffer and leave this thread's text intact.
    std::thread([&] {
        other = TimeFormat(a, nullptr, 0);
        otherText = other;
    }).join();
    EXPECT_NE(other, first);
    EXPECT_EQ(otherText, "20.03.2017 15:05:09");
    EXPECT_STREQ(first, "02.03.2024 00:30:00");  // untouched by the other thread
}

TEST_F(TimeTexts, NowFollowsTheClockWithoutHook)
{
    // before is read first, so TimeNow cannot be smaller. Two seconds of slack cover a second
    // boundary and scheduling.
    TimeValue before = static_cast<TimeValue>(time(nullptr));
    TimeValue now = TimeNow();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);
}
