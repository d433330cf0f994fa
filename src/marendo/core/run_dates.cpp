/*
 * Turns dates typed by a clerk into DateTime values and writes dates back as text, and works out
 * date ranges relative to a given day. Typed text is trimmed, matched against three whole-text
 * forms, moved from the Buddhist to the Christian era where needed, and only then checked against
 * the calendar. A DateTime holds the Christian-era year, and the era offset is added back just for
 * the Thai words. The functions share no state and can be called in any order.
 */
#include "marendo/core/run_dates.hpp"

#include <cstdio>
#include <tuple>

#include "marendo/base/text.hpp"

namespace marendo {

namespace {

// Reads min..max ASCII digits at `pos`; advances `pos`.
std::optional<int> read_number(std::string_view text, std::size_t& pos, std::size_t min_digits,
                               std::size_t max_digits) {
    const std::optional<std::int64_t> value = read_digits(text, pos, min_digits, max_digits);
    if (!value) return std::nullopt;
    // The cast cannot lose digits, because match_form asks for at most four.
    return static_cast<int>(*value);
}

// Moves `pos` past `c` only on a match; at the end of the text it answers false without reading.
bool read_literal(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

DateTime midnight(int year, int month, int day) {
    DateTime result;
    result.year = year;
    result.month = month;
    result.day = day;
    return result;
}

// One of the three typed forms, matched against the whole text: the numbers
// as typed, whether or not they make a date.
enum class Order { year_first, day_first };

struct TypedDate {
    int year = 0, month = 0, day = 0;
};

std::optional<TypedDate> match_form(std::string_view text, Order order, char separator) {
    std::size_t pos = 0;
    std::optional<int> year, month, day;
    if (order == Order::year_first) {
        year = read_number(text, pos, 4, 4);
        if (!year || !read_literal(text, pos, separator)) return std::nullopt;
        month = read_number(text, pos, 1, 2);
        if (!month || !read_literal(text, pos, separator)) return std::nullopt;
        day = read_number(text, pos, 1, 2);
    } else {
        day = read_number(text, pos, 1, 2);
        if (!day || !read_literal(text, pos, separator)) return std::nullopt;
        month = read_number(text, pos, 1, 2);
        if (!month || !read_literal(text, pos, separator)) return std::nullopt;
        year = read_number(text, pos, 4, 4);
    }
    // The last number of either order is still unchecked here: the day when the year came first,
    // otherwise the year. Comparing `pos` with the size refuses trailing text such as
    // "2026-08-05x".
    if (!day || !year || pos != text.size()) return std::nullopt;
    return TypedDate{*year, *month, *day};
}

std::optional<TypedDate> match_any_form(std::string_view text) {
    text = trim_white_space(text);
    // No text fits two forms: this one needs four digits before the first separator, the others
    // take at most two, and those differ by separator.
    if (auto typed = match_form(text, Order::year_first, '-')) return typed;
    if (auto typed = match_form(text, Order::day_first, '/')) return typed;
    return match_form(text, Order::day_first, '-');
}

}  // namespace

// ---- dates ----

DateReading read_typed_date(std::string_view text) {
    DateReading reading;
    const std::optional<TypedDate> typed = match_any_form(text);
    if (!typed) {
        reading.problem = std::string(WARN_DATE_FORMAT);
        return reading;
    }
    // Thai offices often write the Buddhist era; no Christian-era year this
    // program meets comes near 2400.
    reading.buddhist = typed->year >= BUDDHIST_YEAR_FROM;
    // Convert before checking the calendar, since leap years differ between the eras: 29/02/2567
    // becomes 2024, which has that day, while 2567 taken as it stands is no leap year.
    const int year = reading.buddhist ? typed->year - BUDDHIST_ERA_OFFSET : typed->year;
    if (!is_valid_date(year, typed->month, typed->day)) {
        char shown[48];
        // Shows the year as typed, not the converted one, so the clerk recognises the entry:
        // 2569-11-31 is reported as 31/11/2569.
        std::snprintf(shown, sizeof shown, "%02d/%02d/%d", typed->day, typed->month, typed->year);
        reading.problem = std::string("ไม่มีวันที่ ") + shown;
        return reading;
    }
    reading.date = midnight(year, typed->month, typed->day);
    return reading;
}

std::optional<DateTime> parse_date(std::string_view text) {
    return read_typed_date(text).date;
}

std::string thai_date_words(const DateTime& date) {
    static const char* const MONTHS[] = {"มกราคม",  "กุมภาพันธ์", "มีนาคม",    "เมษายน",
                                         "พฤษภาคม", "มิถุนายน",  "กรกฎาคม",  "สิงหาคม",
                                         "กันยายน",  "ตุลาคม",   "พฤศจิกายน", "ธันวาคม"};
    // Guards the table lookup below; a month outside 1..12 gives an empty string.
    if (date.month < 1 || date.month > 12) return {};
    return std::to_string(date.day) + " " + MONTHS[date.month - 1] + " " +
           std::to_string(date.year + BUDDHIST_ERA_OFFSET);
}

std::pair<DateTime, DateTime> last_month_range(const DateTime& today) {
    const DateTime first_of_this = midnight(today.year, today.month, 1);
    // Stepping back from the first of the month avoids month lengths and the year change: for
    // 2026-01-15 it gives 2025-12-31, so the range starts on 2025-12-01.
    const DateTime last_of_previous = add_days(first_of_this, -1);
    return {midnight(last_of_previous.year, last_of_previous.month, 1), last_of_previous};
}

std::string format_date(const DateTime& date) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.year, date.month, date.day);
    return buffer;
}

std::string format_date_compact(const DateTime& date) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", date.year, date.month, date.day);
    return buffer;
}

// Larger numbers mean earlier dates, for the end too: 7 and 1 on 2026-08-10 give 2026-08-03 to
// 2026-08-09.
std::pair<DateTime, DateTime> quick_range(const DateTime& today, int days_back, int days_forward) {
    const DateTime end = add_days(today, -days_forward);
    const DateTime start =
        days_back == -1 ? midnight(today.year, today.month, 1) : add_days(today, -days_back);
    return {start, end};
}

}  // namespace marendo
