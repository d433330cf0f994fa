#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marendo {

// A calendar date and wall-clock time. An event time keeps the terminal's own
// offset and is never converted to the machine's zone.
struct DateTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
    std::optional<int> utc_offset_seconds;  // empty: a wall-clock time without offset
    bool operator==(const DateTime&) const = default;
};

// The machine's local wall-clock time, to the microsecond, no offset.
DateTime now_local();

// The UTC offset, in seconds, that the machine's zone has in force at the local
// wall-clock moment given by the date and time fields of `local` (summer time
// included; any offset `local` carries is ignored). Empty when the fields are
// not a valid date and time or the C library cannot place the moment.
std::optional<int> local_utc_offset(const DateTime& local);

// The offset written as +HH:MM or -HH:MM (zero is "+00:00"); seconds, when an
// old zone rule has them, follow as :SS so the moment stays exact.
std::string format_utc_offset(int offset_seconds);

// Whether year/month/day is a real calendar date (years 1 to 9999).
bool is_valid_date(int year, int month, int day);

// Calendar arithmetic of the proleptic Gregorian calendar.
bool is_leap_year(std::int64_t year);
// Days from 1970-01-01 to year/month/day (negative before it); month 1 to 12,
// a day past the month's end counts on into the next.
std::int64_t days_from_civil(std::int64_t year, int month, int day);

// The machine's local wall-clock time `seconds` seconds after 1970-01-01
// UTC, in whole seconds, without offset.
DateTime local_wall_time(std::int64_t seconds);

// The date `days` days after `date` (before, when negative), at midnight.
DateTime add_days(const DateTime& date, int days);

}  // namespace marendo
