#pragma once

// The dates a clerk types and reads: typed dates in the forms an office uses
// (Buddhist-era years included), Thai date words, the quick ranges.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "marendo/base/datetime.hpp"

namespace marendo {

// The example is in the Buddhist era, the year an office writes.
inline constexpr std::string_view WARN_DATE_FORMAT =
    "รูปแบบวันที่ไม่ถูกต้อง ใช้ ปปปป-ดด-วว เช่น 2569-08-05 หรือ 05/08/2569";

// A year from this one on, typed in a date, is a Buddhist-era year.
inline constexpr int BUDDHIST_YEAR_FROM = 2400;
inline constexpr int BUDDHIST_ERA_OFFSET = 543;

// A typed date: "YYYY-MM-DD", "DD/MM/YYYY" or "DD-MM-YYYY" (day and month one
// or two digits, year four), blanks around it allowed; a year of 2400 or more
// is taken as Buddhist era and converted. Either the date (midnight) or the
// reason in Thai: WARN_DATE_FORMAT for text of no such form, "ไม่มีวันที่
// 31/11/2026" for a day the calendar does not have.
struct DateReading {
    std::optional<DateTime> date;
    bool buddhist = false;  // typed with a Buddhist-era year
    std::string problem;
};
DateReading read_typed_date(std::string_view text);
// read_typed_date's date alone.
std::optional<DateTime> parse_date(std::string_view text);

// The date in Thai words with its Buddhist-era year: "1 พฤศจิกายน 2569".
std::string thai_date_words(const DateTime& date);

// The whole calendar month before `today`'s, both dates at midnight.
std::pair<DateTime, DateTime> last_month_range(const DateTime& today);

// "%Y-%m-%d" and "%Y%m%d" of a date.
std::string format_date(const DateTime& date);
std::string format_date_compact(const DateTime& date);

// The quick ranges: both numbers count days back from `today`; days_back -1
// means from the first day of today's month. Both dates at midnight.
std::pair<DateTime, DateTime> quick_range(const DateTime& today, int days_back, int days_forward);

}  // namespace marendo
