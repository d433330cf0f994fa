/*
 * Supplies calendar and clock arithmetic: the machine's local time, day shifts, date checks, day
 * numbers and UTC offsets. local_utc_offset ties several of these together, checking the date,
 * letting the C library place the wall time and subtracting with the help of days_from_civil. The
 * functions keep no state of their own, but local results depend on the time zone set for the
 * process.
 */
#include "marendo/datetime.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace marendo {

DateTime local_wall_time(std::int64_t seconds) {
    const auto moment = static_cast<std::time_t>(seconds);
    std::tm local{};
#ifdef _WIN32
    // The two platforms take these arguments in opposite order. Both forms fill the caller's own
    // struct instead of a shared buffer.
    localtime_s(&local, &moment);
#else
    localtime_r(&moment, &local);
#endif
    DateTime result;
    result.year = local.tm_year + 1900;
    result.month = local.tm_mon + 1;
    result.day = local.tm_mday;
    result.hour = local.tm_hour;
    result.minute = local.tm_min;
    result.second = local.tm_sec;
    return result;
}

DateTime now_local() {
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    DateTime result = local_wall_time(std::chrono::system_clock::to_time_t(now));
    // The remainder is negative for a clock before 1970, so -250000 becomes 750000 and the field
    // stays within 0 to 999999.
    result.microsecond = static_cast<int>(micros < 0 ? micros + 1000000 : micros);
    return result;
}

// Goes through a day count, so months and leap days carry: 2024-03-01 with -1 gives 2024-02-29.
// The time of day is not copied. The month must be 1 to 12, or the conversion is unspecified.
DateTime add_days(const DateTime& date, int days) {
    const std::chrono::year_month_day shifted{
        std::chrono::sys_days{std::chrono::year_month_day{
            std::chrono::year{date.year}, std::chrono::month{static_cast<unsigned>(date.month)},
            std::chrono::day{static_cast<unsigned>(date.day)}}} +
        std::chrono::days{days}};
    DateTime result;
    result.year = static_cast<int>(shifted.year());
    result.month = static_cast<int>(unsigned(shifted.month()));
    result.day = static_cast<int>(unsigned(shifted.day()));
    return result;
}

bool is_leap_year(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Howard Hinnant's method: a year that starts in March puts the leap day last.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted first: year -1 falls in era
    // -1, and yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The last term makes 1970-01-01 day 0: y is 1969, era 4, yoe 369, doy 306 and doe 135080, and
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

bool is_valid_date(int year, int month, int day) {
    // The month must be checked before it indexes the table below.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int last = kDays[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
    return day <= last;
}

std::optional<int> local_utc_offset(const DateTime& local) {
    // mktime would quietly turn 31 April into 1 May, so impossible fields are refused before it
    // sees them.
    if (!is_valid_date(local.year, local.month, local.day) || local.hour < 0 || local.hour > 23 ||
        local.minute < 0 || local.minute > 59 || local.second < 0 || local.second > 59)
        return std::nullopt;
    std::tm wall{};
    wall.tm_year = local.year - 1900;
    wall.tm_mon = local.month - 1;
    wall.tm_mday = local.day;
    wall.tm_hour = local.hour;
    wall.tm_min = local.minute;
    wall.tm_sec = local.second;
    wall.tm_isdst = -1;  // let the zone rules decide whether summer time applies
    const std::time_t moment = std::mktime(&wall);
    std::tm placed{};
#ifdef _WIN32
    if (moment == static_cast<std::time_t>(-1) || localtime_s(&placed, &moment) != 0)
        return std::nullopt;
#else
    // -1 is also a real moment (one second before 1970 UTC); localtime_r tells them apart.
    if (localtime_r(&moment, &placed) == nullptr) return std::nullopt;
    // For the real moment the reading back matches the wall time asked for; a mismatch means
    // mktime failed.
    if (moment == static_cast<std::time_t>(-1) &&
        (placed.tm_year != wall.tm_year || placed.tm_mon != wall.tm_mon ||
         placed.tm_mday != wall.tm_mday || placed.tm_hour != wall.tm_hour ||
         placed.tm_min != wall.tm_min || placed.tm_sec != wall.tm_sec))
        return std::nullopt;
#endif
    // The offset is the local reading of `moment` minus `moment` itself; this
    // needs no tm_gmtoff, which not every C library has.
    const std::int64_t local_seconds =
        days_from_civil(placed.tm_year + 1900, placed.tm_mon + 1, placed.tm_mday) * 86400 +
        placed.tm_hour * 3600 + placed.tm_min * 60 + placed.tm_sec;
    // At UTC+7, 1970-01-01 07:00 is moment 0 and reads as 25200 local seconds, so the offset is
    // 25200.
    const std::int64_t offset = local_seconds - static_cast<std::int64_t>(moment);
    if (offset <= -86400 || offset >= 86400) return std::nullopt;
    return static_cast<int>(offset);
}

std::string format_utc_offset(int offset_seconds) {
    const char sign = offset_seconds < 0 ? '-' : '+';
    // The sign is taken off first, or -1800 would lose it in the zero hours; it gives "-00:30".
    // Seconds appear only when needed: 24124 gives "+06:42:04".
    const int magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    char text[16];
    const int hours = magnitude / 3600, minutes = magnitude / 60 % 60, seconds = magnitude % 60;
    if (seconds != 0)
        std::snprintf(text, sizeof text, "%c%02d:%02d:%02d", sign, hours, minutes, seconds);
    else
        std::snprintf(text, sizeof text, "%c%02d:%02d", sign, hours, minutes);
    return text;
}

}  // namespace marendo
