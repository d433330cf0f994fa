// The calendar arithmetic that dates and date codes share.

#include <cstdint>

#include <gtest/gtest.h>

#include "marendo/base/datetime.hpp"

namespace marendo {
namespace {

// The February rows take both sides of the century rule: 2000 divides by 400 and keeps its 29th,
// 1900 does not and loses it. The last four rows pin the accepted years to 1 through 9999.
TEST(Calendar, LeapYearsAndRealDates) {
    const struct {
        int year, month, day;
        bool valid;
    } cases[] = {
        {2024, 2, 29, true}, {2023, 2, 29, false}, {2000, 2, 29, true},  {1900, 2, 29, false},
        {2024, 4, 30, true}, {2024, 4, 31, false}, {2024, 12, 31, true}, {2024, 13, 1, false},
        {2024, 0, 1, false}, {2024, 1, 0, false},  {1, 1, 1, true},      {9999, 12, 31, true},
        {0, 12, 31, false},  {10000, 1, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_date(c.year, c.month, c.day), c.valid)
            << c.year << '-' << c.month << '-' << c.day;
    // Years are judged by division alone here: -4 gets an answer although is_valid_date refuses
    // years below 1.
    EXPECT_TRUE(is_leap_year(2400));
    EXPECT_FALSE(is_leap_year(2100));
    EXPECT_TRUE(is_leap_year(-4));  // the proleptic calendar runs on before year 1
}

TEST(Calendar, DaysFromTheEpoch) {
    // 1970-01-01 is day 0, so the day before it is -1. 29 February and 1 March 2024 are 19782 and
    // 19783, which shows the leap day being counted.
    const struct {
        std::int64_t year;
        int month, day;
        std::int64_t days;
    } cases[] = {
        {1970, 1, 1, 0},     {1970, 1, 2, 1},      {1969, 12, 31, -1},
        {2000, 3, 1, 11017}, {2024, 2, 29, 19782}, {2024, 3, 1, 19783},
        {1, 1, 1, -719162},  {2024, 1, 32, 19754},  // a day past the month's end counts on: 2024-02-01
    };
    for (const auto& c : cases)
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days)
            << c.year << '-' << c.month << '-' << c.day;
}

TEST(Stamp, EachStyleLaysOutTheWallClockFieldsPaddedAndWithoutOffset) {
    // The one-digit fields show the padding. The 999999 microseconds must not round second 9 up to
    // 10, and the seven-hour offset must not move hour 4.
    const DateTime moment{.year = 2026,
                          .month = 3,
                          .day = 7,
                          .hour = 4,
                          .minute = 5,
                          .second = 9,
                          .microsecond = 999999,
                          .utc_offset_seconds = 7 * 3600};
    const struct {
        StampStyle style;
        const char* text;
    } cases[] = {
        {StampStyle::plain, "2026-03-07 04:05:09"},
        {StampStyle::iso, "2026-03-07T04:05:09"},
        {StampStyle::compact, "20260307-040509"},
    };
    for (const auto& c : cases) EXPECT_EQ(timestamp_text(moment, c.style), c.text);
    // Without a style the plain layout is used.
    EXPECT_EQ(timestamp_text(moment), "2026-03-07 04:05:09");
}

}  // namespace
}  // namespace marendo
