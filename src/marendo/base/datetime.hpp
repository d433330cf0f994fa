#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// How the fields of a date-time stamp are laid out.
enum class StampStyle {
    plain,    // "YYYY-MM-DD HH:MM:SS": logs, file contexts, messages
    iso,      // "YYYY-MM-DDTHH:MM:SS": stored times and what terminals read
    compact,  // "YYYYMMDD-HHMMSS": inside file names
};

// The wall-clock fields of `moment` as a stamp; any offset is left out.
std::string timestamp_text(const DateTime& moment, StampStyle style = StampStyle::plain);

// The date `days` days after `date` (before, when negative), at midnight.
DateTime add_days(const DateTime& date, int days);

// Seconds since 1970-01-01 UTC of the wall-clock fields of `wall` (to whole
// seconds) read at `offset_seconds` east of UTC; any offset `wall` carries is
// ignored.
std::int64_t epoch_at_offset(const DateTime& wall, int offset_seconds);
// The wall-clock time `offset_seconds` east of UTC at the moment `utc`, in
// whole seconds, carrying that offset.
DateTime wall_at_offset(std::int64_t utc, int offset_seconds);
// The machine's UTC offset in force at the moment `utc`. A moment has exactly
// one, summer time or not, so this never guesses as a wall-clock time must.
int machine_offset_at(std::int64_t utc);

// A zone as a terminal describes it: a fixed offset, or the rules of a POSIX
// TZ text with its summer time ("CET-1CEST,M3.5.0,M10.5.0/3"). Wall-clock
// times of the zone become moments and back without the C library, so the
// machine's own zone never slips in.
class ZoneRules final {
public:
    static ZoneRules fixed(int offset_seconds);
    // A POSIX TZ text, or the terminals' variant of it ("CST-7:00:00",
    // "CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00", where the
    // value after the summer name is the shift itself). Nothing when the
    // text is not one.
    static std::optional<ZoneRules> from_posix(std::string_view text);

    // The offset east of UTC in force at the moment `utc`.
    int offset_at(std::int64_t utc) const;
    bool has_summer_time() const { return summer_offset_.has_value(); }
    bool operator==(const ZoneRules&) const = default;

    // When summer time starts or ends: a day rule and the local time of day.
    struct Change {
        enum class Kind { julian_no_leap, day_of_year, month_week_day };
        Kind kind = Kind::month_week_day;
        int month = 3, week = 2, weekday = 0;  // Mm.w.d
        int day = 0;                           // Jn or n
        int time = 7200;                       // seconds after local midnight
        bool operator==(const Change&) const = default;
    };

private:
    int standard_offset_ = 0;
    std::optional<int> summer_offset_;
    Change start_, end_;
    // The moment summer time starts (or ends) in `year`.
    std::int64_t change_at(const Change& change, std::int64_t year, int offset_before) const;
};

// The moment of the wall-clock time `wall`. A time that carries an offset is
// exact; one without is read in `zone`, or in the machine's zone when `zone`
// is null. In a repeated hour the earlier moment is taken, or the later one
// with `later`; a time in a skipped hour is read with the offset before it.
std::int64_t zone_epoch(const DateTime& wall, const ZoneRules* zone, bool later = false);
// The moment `utc` as the wall-clock time of `zone` (the machine's zone when
// null), carrying the offset in force then.
DateTime zone_time(std::int64_t utc, const ZoneRules* zone);

}  // namespace marendo
