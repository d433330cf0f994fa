/*
 * Converts between calendar dates, wall-clock times and seconds since 1970, and works out which
 * UTC offset a zone has at a given moment. Day counts join the parts: days_from_civil and
 * civil_from_days undo each other, and epoch_at_offset and wall_at_offset add the time of day and
 * the offset. The machine's zone is read through the C library, while ZoneRules is parsed once
 * from a POSIX TZ text and then answers by arithmetic alone. zone_epoch and zone_time pick between
 * these two sources. Turning a wall time into a moment is the harder direction, because the offset
 * depends on the moment still being sought.
 */
#include "marendo/base/datetime.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "marendo/base/local_time.hpp"
#include "marendo/base/text.hpp"

namespace marendo {

DateTime local_wall_time(std::int64_t seconds) {
    const auto moment = static_cast<std::time_t>(seconds);
    // An empty result falls back to a zeroed tm, which comes out below as year 1900, month 1, day
    // 0, at midnight.
    const std::tm local = local_fields(moment).value_or(std::tm{});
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
    // One clock reading supplies both the whole seconds and the microseconds; two readings could
    // straddle a second and disagree.
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    DateTime result = local_wall_time(std::chrono::system_clock::to_time_t(now));
    // The remainder takes the sign of the count, so it is negative before 1970; adding a million
    // keeps the field within 0 to 999999.
    result.microsecond = static_cast<int>(micros < 0 ? micros + 1000000 : micros);
    return result;
}

std::string timestamp_text(const DateTime& moment, StampStyle style) {
    const char* const layout = style == StampStyle::iso       ? "%04d-%02d-%02dT%02d:%02d:%02d"
                               : style == StampStyle::compact ? "%04d%02d%02d-%02d%02d%02d"
                                                              : "%04d-%02d-%02d %02d:%02d:%02d";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, layout, moment.year, moment.month, moment.day, moment.hour,
                  moment.minute, moment.second);
    return buffer;
}

DateTime add_days(const DateTime& date, int days) {
    // Going through sys_days makes this plain day counting, so month ends and leap days need no
    // cases: 2024-02-28 plus 2 gives 2024-03-01. The result starts from a default DateTime, so the
    // time of day and any offset of the input are dropped.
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
    // Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Howard Hinnant's method: a year that starts in March puts the leap day last.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // January and February belong to the year that began the March before.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Subtracting 399 first makes the division round down for negative years: -1 lands in era -1,
    // not 0, and yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    // March is month 0 here, and (153 * mp + 2) / 5 is the number of days before month mp: 31 for
    // April (mp 1), 61 for May (mp 2).
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. 719468 is the count from 0000-03-01 to 1970-01-01, so
    // that 1970-01-01 itself gives 0.
    return era * 146097 + doe - 719468;
}

bool is_valid_date(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month was checked above, before it is used as an index into kDays.
    const int last = kDays[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
    return day <= last;
}

std::optional<int> local_utc_offset(const DateTime& local) {
    // mktime would quietly carry fields that are out of range, turning 30 February into a day in
    // March, so they are refused before it sees them.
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
    // In a skipped hour mktime lands on a clock time other than the one asked for. Reading the
    // moment back gives the fields that really belong to it, so the subtraction below compares two
    // descriptions of the same instant.
    const std::optional<std::tm> read = local_fields(moment);
    if (!read) return std::nullopt;
    const std::tm& placed = *read;
    // -1 is mktime's failure and also a real moment (one second before 1970
    // UTC): the real one reads back as the fields asked for.
    if (moment == static_cast<std::time_t>(-1) &&
        (placed.tm_year != wall.tm_year || placed.tm_mon != wall.tm_mon ||
         placed.tm_mday != wall.tm_mday || placed.tm_hour != wall.tm_hour ||
         placed.tm_min != wall.tm_min || placed.tm_sec != wall.tm_sec))
        return std::nullopt;
    // The offset is the local reading of `moment` minus `moment` itself; this
    // needs no tm_gmtoff, which not every C library has.
    const std::int64_t local_seconds =
        days_from_civil(placed.tm_year + 1900, placed.tm_mon + 1, placed.tm_mday) * 86400 +
        placed.tm_hour * 3600 + placed.tm_min * 60 + placed.tm_sec;
    // At seven hours east, 12:00 on 1970-01-01 is moment 18000; the local reading counts 43200
    // seconds, and the difference is 25200.
    const std::int64_t offset = local_seconds - static_cast<std::int64_t>(moment);
    if (offset <= -86400 || offset >= 86400) return std::nullopt;
    return static_cast<int>(offset);
}

std::string format_utc_offset(int offset_seconds) {
    // The sign is taken apart from the digits because the hours alone can lose it: -1800 has zero
    // hours but must read "-00:30".
    const char sign = offset_seconds < 0 ? '-' : '+';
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

namespace marendo {

namespace {

// Division in C++ rounds toward zero; this rounds down, so that second -1 belongs to day -1 and
// not to day 0. The callers pass positive constants as `b`.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

// The inverse of days_from_civil, with the same March-based years and 400-year eras; a change to
// one must be matched in the other.
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const std::int64_t doe = days - era * 146097;
    // Takes the leap days out of doe so that dividing by 365 gives the year. The last term matters
    // on the era's final day: 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula: day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 /
    // 153 = 1, the first of April.
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the year before, so they get it back here.
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// The moment of `wall` in a zone known only by its offsets at given moments:
// the offsets half a day before and after are the only candidates, as no
// zone changes twice within a day.
template <typename OffsetAt>
std::int64_t wall_to_epoch(const DateTime& wall, const OffsetAt& offset_at, bool later) {
    // The wall time read as if it were UTC; subtracting the zone's true offset from it gives the
    // moment.
    const std::int64_t naive = epoch_at_offset(wall, 0);
    const int before = offset_at(naive - 43200);
    const int after = offset_at(naive + 43200);
    std::optional<std::int64_t> chosen;
    for (const int offset : {before, after}) {
        const std::int64_t moment = naive - offset;
        // A candidate counts only if the zone really has that offset at the resulting moment. With
        // "CET-1CEST,M3.5.0,M10.5.0/3", 02:30 on 2025-10-26 passes with 7200 (00:30 UTC) and with
        // 3600 (01:30 UTC), and `later` chooses. On 2025-03-30 both fail for 02:30, as that hour
        // is skipped.
        if (offset_at(moment) != offset) continue;
        if (!chosen || (later ? moment > *chosen : moment < *chosen)) chosen = moment;
    }
    // In a skipped hour no candidate holds: read it with the offset before.
    return chosen ? *chosen : naive - before;
}

}  // namespace

std::int64_t epoch_at_offset(const DateTime& wall, int offset_seconds) {
    return days_from_civil(wall.year, wall.month, wall.day) * 86400 + wall.hour * 3600 +
           wall.minute * 60 + wall.second - offset_seconds;
}

DateTime wall_at_offset(std::int64_t utc, int offset_seconds) {
    const std::int64_t local = utc + offset_seconds;
    // Rounding down keeps the seconds of the day within 0 to 86399 before 1970 too: moment -1 at
    // offset 0 is day -1, 23:59:59.
    const std::int64_t days = floor_div(local, 86400);
    const std::int64_t seconds = local - days * 86400;
    std::int64_t year = 0;
    DateTime result;
    civil_from_days(days, year, result.month, result.day);
    result.year = static_cast<int>(year);
    result.hour = static_cast<int>(seconds / 3600);
    result.minute = static_cast<int>(seconds / 60 % 60);
    result.second = static_cast<int>(seconds % 60);
    // With the offset attached, zone_epoch turns this time back into the same moment, even in a
    // repeated hour.
    result.utc_offset_seconds = offset_seconds;
    return result;
}

int machine_offset_at(std::int64_t utc) {
    const DateTime local = local_wall_time(utc);
    // Reading the local fields as UTC overshoots the moment by exactly the offset.
    return static_cast<int>(epoch_at_offset(local, 0) - utc);
}

std::int64_t zone_epoch(const DateTime& wall, const ZoneRules* zone, bool later) {
    // An offset carried by the time itself settles the moment, so `zone` and `later` play no part.
    if (wall.utc_offset_seconds) return epoch_at_offset(wall, *wall.utc_offset_seconds);
    if (zone != nullptr)
        return wall_to_epoch(
            wall, [zone](std::int64_t utc) { return zone->offset_at(utc); }, later);
    return wall_to_epoch(wall, machine_offset_at, later);
}

DateTime zone_time(std::int64_t utc, const ZoneRules* zone) {
    return wall_at_offset(utc, zone != nullptr ? zone->offset_at(utc) : machine_offset_at(utc));
}

// ---- POSIX TZ rules ----

namespace {

// A cursor over a TZ text that moves past what it accepts. A failed read may leave the position
// partway through an item, so the caller must give up at the first failure. It holds only a view,
// so the text has to outlive the reader.
class TzReader {
public:
    explicit TzReader(std::string_view text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }

    // A zone name: three or more letters, or anything but '>' in <...>.
    bool name() {
        if (take('<')) {
            const std::size_t end = text_.find('>', pos_);
            // take has already passed the '<', so this counts the characters inside the brackets:
            // "<+07>" has just enough.
            if (end == std::string_view::npos || end - pos_ < 3) return false;
            pos_ = end + 1;
            return true;
        }
        const std::size_t start = pos_;
        while (pos_ < text_.size() && ((text_[pos_] >= 'A' && text_[pos_] <= 'Z') ||
                                       (text_[pos_] >= 'a' && text_[pos_] <= 'z')))
            ++pos_;
        return pos_ - start >= 3;
    }

    std::optional<int> number(int max_digits) {
        const std::optional<std::int64_t> value =
            read_digits(text_, pos_, 1, static_cast<std::size_t>(max_digits));
        if (!value) return std::nullopt;
        return static_cast<int>(*value);
    }

    // [+-]hh[:mm[:ss]] in seconds; `max_hours` bounds the hours.
    std::optional<int> clock(int max_hours) {
        int sign = 1;
        if (take('-'))
            sign = -1;
        else
            take('+');
        // Three digits, because the time of a change may run to 167 hours.
        const auto hours = number(3);
        if (!hours || *hours > max_hours) return std::nullopt;
        int seconds = *hours * 3600;
        // Minutes, then seconds, each optional, but seconds only after minutes: "-1:30" gives
        // -(3600 + 1800) = -5400.
        for (const int unit : {60, 1}) {
            if (!take(':')) break;
            const auto part = number(2);
            if (!part || *part > 59) return std::nullopt;
            seconds += *part * unit;
        }
        return sign * seconds;
    }

    std::optional<ZoneRules::Change> change() {
        ZoneRules::Change result;
        if (take('M')) {
            result.kind = ZoneRules::Change::Kind::month_week_day;
            const auto month = number(2);
            if (!month || *month < 1 || *month > 12 || !take('.')) return std::nullopt;
            const auto week = number(1);
            // Week 5 stands for the last such weekday of the month; change_at steps back when
            // there is no fifth.
            if (!week || *week < 1 || *week > 5 || !take('.')) return std::nullopt;
            const auto weekday = number(1);
            if (!weekday || *weekday > 6) return std::nullopt;
            result.month = *month;
            result.week = *week;
            result.weekday = *weekday;
        } else {
            // The J form counts from 1 to 365, the bare number from 0 to 365.
            const bool julian = take('J');
            const auto day = number(3);
            if (!day || (julian ? (*day < 1 || *day > 365) : *day > 365)) return std::nullopt;
            result.kind = julian ? ZoneRules::Change::Kind::julian_no_leap
                                 : ZoneRules::Change::Kind::day_of_year;
            result.day = *day;
        }
        if (take('/')) {
            // The time may be negative or longer than a day, which moves the change to a
            // neighbouring day. Without a '/', the default of 02:00 in Change stays.
            const auto time = clock(167);
            if (!time) return std::nullopt;
            result.time = *time;
        }
        return result;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

ZoneRules ZoneRules::fixed(int offset_seconds) {
    ZoneRules rules;
    rules.standard_offset_ = offset_seconds;
    return rules;
}

std::optional<ZoneRules> ZoneRules::from_posix(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    TzReader reader(text);
    if (!reader.name()) return std::nullopt;
    // POSIX counts west of UTC as positive.
    const auto standard = reader.clock(24);
    if (!standard) return std::nullopt;
    // Offsets are kept as seconds east of UTC, hence the sign change: "CST-7" reads as -25200 and
    // is stored as 25200.
    ZoneRules rules = fixed(-*standard);
    if (reader.done()) return rules;
    if (!reader.name()) return std::nullopt;
    // Without a value of its own, summer time is one hour ahead of standard time.
    int summer = rules.standard_offset_ + 3600;
    if (!reader.peek(',') && !reader.done()) {
        const auto value = reader.clock(24);
        if (!value) return std::nullopt;
        // The terminals write the shift itself where POSIX has the offset;
        // summer time is never behind standard time, which tells them apart.
        summer = -*value > rules.standard_offset_ ? -*value : rules.standard_offset_ + *value;
    }
    rules.summer_offset_ = summer;
    if (reader.done()) {
        // No rule given: the C library's default, the United States' rules.
        rules.start_ = Change{Change::Kind::month_week_day, 3, 2, 0, 0, 7200};
        rules.end_ = Change{Change::Kind::month_week_day, 11, 1, 0, 0, 7200};
        return rules;
    }
    if (!reader.take(',')) return std::nullopt;
    const auto start = reader.change();
    if (!start || !reader.take(',')) return std::nullopt;
    const auto end = reader.change();
    // Text left over after the second rule makes the whole zone invalid.
    if (!end || !reader.done()) return std::nullopt;
    rules.start_ = *start;
    rules.end_ = *end;
    return rules;
}

// Finds the rule's day, adds its local time, then subtracts the offset in force until the change,
// since that is the clock the rule is written in. For the CET rules above, the start is 02:00 less
// 3600 and the end 03:00 less 7200, both 01:00 UTC.
std::int64_t ZoneRules::change_at(const Change& change, std::int64_t year,
                                  int offset_before) const {
    std::int64_t days = 0;
    const auto y = static_cast<int>(year);
    switch (change.kind) {
        case Change::Kind::julian_no_leap:
            // 1 to 365, 29 February never counted.
            days = days_from_civil(y, 1, 1) + change.day - 1 +
                   (is_leap_year(y) && change.day >= 60 ? 1 : 0);
            break;
        // Counts from 0 and includes 29 February: day 59 is that date in a leap year and 1 March
        // in others.
        case Change::Kind::day_of_year:
            days = days_from_civil(y, 1, 1) + change.day;
            break;
        case Change::Kind::month_week_day: {
            const std::int64_t first = days_from_civil(y, change.month, 1);
            const auto first_weekday =
                static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01: Thursday
            // The first matching weekday plus whole weeks. October 2025 begins on a Wednesday, so
            // its first Sunday is the 5th; week 5 gives 33, and the loop steps back to the 26th.
            int day = 1 + (change.weekday - first_weekday + 7) % 7 + (change.week - 1) * 7;
            while (!is_valid_date(y, change.month, day)) day -= 7;
            days = first + day - 1;
            break;
        }
    }
    return days * 86400 + change.time - offset_before;
}

int ZoneRules::offset_at(std::int64_t utc) const {
    if (!summer_offset_) return standard_offset_;
    std::int64_t year = 0;
    int month = 0, day = 0;
    // The rules apply to the local year, which can differ from the UTC year around New Year: 23:30
    // UTC on 31 December is already January one hour east.
    civil_from_days(floor_div(utc + standard_offset_, 86400), year, month, day);
    const std::int64_t start = change_at(start_, year, standard_offset_);
    const std::int64_t end = change_at(end_, year, *summer_offset_);
    // Where summer spans New Year, as south of the equator, the start falls after the end within
    // one year, and summer is all that lies outside the gap between them. The start moment already
    // counts as summer, the end moment no longer does.
    const bool summer = start < end ? (utc >= start && utc < end) : (utc < end || utc >= start);
    return summer ? *summer_offset_ : standard_offset_;
}

}  // namespace marendo
