// Local time and its UTC offset from the C runtime, compared with what the
// Windows API says about the same moments. scripts/test-windows.sh runs these
// in two zones: America/New_York (summer time) and Asia/Bangkok (none).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/base/datetime.hpp"
#include "windows_support.hpp"

namespace marendo::windows_checks {
namespace {

DateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    DateTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return t;
}

SYSTEMTIME system_time(const DateTime& t) {
    SYSTEMTIME s{};
    s.wYear = static_cast<WORD>(t.year);
    s.wMonth = static_cast<WORD>(t.month);
    s.wDay = static_cast<WORD>(t.day);
    s.wHour = static_cast<WORD>(t.hour);
    s.wMinute = static_cast<WORD>(t.minute);
    s.wSecond = static_cast<WORD>(t.second);
    s.wMilliseconds = static_cast<WORD>(t.microsecond / 1000);
    return s;
}

// 100-nanosecond ticks of a wall-clock reading, for comparing readings.
long long ticks(const SYSTEMTIME& s) {
    FILETIME f;
    if (!SystemTimeToFileTime(&s, &f)) return -1;
    return static_cast<long long>(f.dwHighDateTime) << 32 | f.dwLowDateTime;
}

// The offset Windows itself gives for a local wall-clock time.
std::optional<int> windows_offset(const DateTime& local) {
    const SYSTEMTIME wall = system_time(local);
    SYSTEMTIME utc;
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &wall, &utc)) return std::nullopt;
    return static_cast<int>((ticks(wall) - ticks(utc)) / 10000000);
}

std::string shown(const DateTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

TEST(WindowsLocalTime, NowIsTheSystemsLocalTime) {
    SYSTEMTIME before, after;
    GetLocalTime(&before);
    const DateTime now = now_local();
    GetLocalTime(&after);
    EXPECT_FALSE(now.utc_offset_seconds);
    SYSTEMTIME reading = system_time(now);
    const long long moment = ticks(reading) + now.microsecond % 1000 * 10;
    // The two clocks may round differently; a few milliseconds are allowed.
    constexpr long long slack = 50 * 10000;
    EXPECT_GE(moment, ticks(before) - slack) << shown(now);
    EXPECT_LE(moment, ticks(after) + slack) << shown(now);
}

TEST(WindowsLocalTime, OffsetOfNowIsTheSystemZones) {
    TIME_ZONE_INFORMATION zone;
    const DWORD which = GetTimeZoneInformation(&zone);
    ASSERT_NE(which, TIME_ZONE_ID_INVALID);
    const long bias = zone.Bias + (which == TIME_ZONE_ID_DAYLIGHT   ? zone.DaylightBias
                                   : which == TIME_ZONE_ID_STANDARD ? zone.StandardBias
                                                                    : 0);
    DateTime now = now_local();
    now.microsecond = 0;
    EXPECT_EQ(local_utc_offset(now), -bias * 60) << shown(now);
    EXPECT_EQ(local_utc_offset(now), windows_offset(now)) << shown(now);
}

struct OffsetCase {
    DateTime local;
    std::optional<int> offset;
};

// The cases for the zone the system is in, chosen by the zone's standard bias.
std::vector<OffsetCase> cases_for_this_zone() {
    TIME_ZONE_INFORMATION zone;
    GetTimeZoneInformation(&zone);
    if (zone.Bias == 300)  // America/New_York
        return {
            {at(2024, 1, 15, 12), -5 * 3600},
            {at(2024, 7, 1, 23, 59, 59), -4 * 3600},
            // Both change-over days, either side of the change.
            {at(2024, 3, 10, 1, 59, 59), -5 * 3600},
            {at(2024, 3, 10, 3), -4 * 3600},
            {at(2024, 3, 10, 23, 59, 59), -4 * 3600},
            {at(2024, 11, 3, 0, 59, 59), -4 * 3600},
            {at(2024, 11, 3, 2), -5 * 3600},
            {at(2024, 11, 3, 23, 59, 59), -5 * 3600},
            {at(2024, 2, 29, 12), -5 * 3600},
            {at(1970, 1, 1), -5 * 3600},
            {at(2100, 6, 1), -4 * 3600},
        };
    if (zone.Bias == -420)  // Asia/Bangkok
        return {
            {at(2024, 5, 1), 7 * 3600},
            {at(2024, 5, 1, 23, 59, 59), 7 * 3600},
            {at(2024, 12, 31, 23, 59, 59), 7 * 3600},
            {at(1970, 1, 1, 7), 7 * 3600},
            {at(2567, 5, 1), 7 * 3600},  // a Buddhist-era year typed as the year
            {at(2100, 6, 1), 7 * 3600},
        };
    return {};
}

TEST(WindowsLocalTime, OffsetInForceAtEachMoment) {
    const auto cases = cases_for_this_zone();
    ASSERT_FALSE(cases.empty()) << "run with TZ=America/New_York or TZ=Asia/Bangkok, as "
                                   "scripts/test-windows.sh does";
    for (const auto& c : cases) {
        EXPECT_EQ(local_utc_offset(c.local), c.offset) << shown(c.local);
        EXPECT_EQ(windows_offset(c.local), c.offset) << shown(c.local) << " (Windows itself)";
    }
}

TEST(WindowsLocalTime, ImpossibleTimesHaveNoOffset) {
    for (const DateTime& bad : {at(2024, 13, 1), at(2024, 2, 30), at(2023, 2, 29),
                                at(2024, 5, 1, 24), at(2024, 5, 1, 12, 60), at(0, 1, 1)})
        EXPECT_EQ(local_utc_offset(bad), std::nullopt) << shown(bad);
}

}  // namespace
}  // namespace marendo::windows_checks
