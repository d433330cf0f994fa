/*
 * Turns a strftime-like pattern into a list of operations and writes moments with it. compile
 * first lets pattern_items mark the Buddhist years, then adds literals and codes to ops_;
 * append_to later walks that list without parsing again. Literal text lives in one shared string,
 * literals_, which operations refer to by offset and length. A rejected pattern keeps no
 * operations, and append_to writes a fixed fallback instead. pattern_doubts is separate: it scans
 * the raw pattern text for codes that look out of place and words a question about them.
 */
#include "marendo/text_output/date_pattern.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string_view>

namespace marendo {

namespace {

// Calendar arithmetic on the moment's own fields.

int clamp_month(int month) {
    return std::clamp(month, 1, 12);
}

// 0 = Sunday.
int weekday_sunday0(const DateTime& m) {
    const std::int64_t days = days_from_civil(m.year, clamp_month(m.month), m.day);
    // Day 0, 1 January 1970, was a Thursday, hence the 4. Earlier dates can leave a negative
    // remainder: 27 December 1969 is day -5, which gives -1 and then 6, Saturday.
    std::int64_t w = (days + 4) % 7;
    if (w < 0) {
        w += 7;
    }
    return static_cast<int>(w);
}

// 1 to 366.
int day_of_year(const DateTime& m) {
    static constexpr std::array<int, 12> before = {0,   31,  59,  90,  120, 151,
                                                   181, 212, 243, 273, 304, 334};
    const int month = clamp_month(m.month);
    int yday = before[static_cast<std::size_t>(month - 1)] + m.day;
    // The table holds the days before each month of a common year, so the leap day is added from
    // March on: 1 March 2024 is 59 + 1 + 1 = 61.
    if (month > 2 && is_leap_year(m.year)) {
        ++yday;
    }
    return yday;
}

int iso_weeks_in_year(std::int64_t year) {
    // p gives the weekday of 31 December, 0 for Sunday. A year has 53 weeks when it ends on a
    // Thursday, or when the year before ended on a Wednesday so that it starts on a Thursday. For
    // 2020 the sum is 2510, remainder 4, so 53.
    const auto p = [](std::int64_t y) {
        std::int64_t r = (y + y / 4 - y / 100 + y / 400) % 7;
        return r < 0 ? r + 7 : r;
    };
    return (p(year) == 4 || p(year - 1) == 3) ? 53 : 52;
}

// ISO 8601 week-based year and week number.
void iso_week(const DateTime& m, std::int64_t& iso_year, int& week) {
    const int wday_iso = (weekday_sunday0(m) + 6) % 7 + 1;  // 1 = Monday
    iso_year = m.year;
    // The first estimate can fall outside the year. Friday 1 January 2021 gives (1 - 5 + 10) / 7 =
    // 0 and becomes week 53 of 2020; Tuesday 31 December 2024 gives (366 - 2 + 10) / 7 = 53, but
    // 2024 has 52 weeks, so it becomes week 1 of 2025.
    week = (day_of_year(m) - wday_iso + 10) / 7;
    if (week < 1) {
        --iso_year;
        week = iso_weeks_in_year(iso_year);
    } else if (week > iso_weeks_in_year(m.year)) {
        ++iso_year;
        week = 1;
    }
}

// Writing numbers.

void append_int(std::string& out, std::int64_t value, int width, char pad = '0') {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value < 0 ? -value : value);
    const auto digits = static_cast<int>(result.ptr - buffer);
    if (value < 0) {
        out.push_back('-');
        --width;
    }
    for (int i = digits; i < width; ++i) {
        out.push_back(pad);
    }
    out.append(buffer, result.ptr);
}

// A short path for the common two-digit fields. Values outside 0 to 99 go to append_int, so 123 is
// written whole.
void append_two(std::string& out, int value) {
    if (value >= 0 && value < 100) {
        const char pair[2] = {static_cast<char>('0' + value / 10),
                              static_cast<char>('0' + value % 10)};
        out.append(pair, 2);
    } else {
        append_int(out, value, 2);
    }
}

// For a positive `b` the result lies in 0 to b - 1, also for a negative `a`: -1 with 100 gives 99,
// where % alone gives -1.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Negative, so they cannot equal a pattern byte, which pattern_items stores as 0 to 255.
constexpr int TOKEN_BUDDHIST_YEAR = -1;
constexpr int TOKEN_BUDDHIST_YEAR2 = -2;

void append_offset(std::string& out, int offset_seconds, bool colon) {
    out.push_back(offset_seconds < 0 ? '-' : '+');
    // The sign is written first and the rest works on the magnitude, so -1800 gives "-00:30"
    // although its hour part is 0.
    const int total = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    append_two(out, total / 3600);
    if (colon) {
        out.push_back(':');
    }
    append_two(out, total / 60 % 60);
    // Seconds appear only when they are not zero: 25200 gives "+07:00", 24136 gives "+06:42:16".
    if (total % 60 != 0) {
        if (colon) {
            out.push_back(':');
        }
        append_two(out, total % 60);
    }
}

// The names of the C locale, written here rather than asked of the C
// library: the process's locale may be another (the toolkit sets it from the
// environment on Linux, which would turn names German), and Windows' C
// runtime has no conversion with a locale of its own in every version, nor
// the same layouts for "%c" and "%x" as the C locale elsewhere. The files
// come out the same on every platform.
constexpr std::array<std::string_view, 7> DAY_NAMES = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// The short English names are the first three letters of the full ones, so one table serves both
// forms.
void append_name(std::string& out, std::string_view name, bool full) {
    out.append(full ? name : name.substr(0, 3));
}

// `no_pad` overrides both width and pad. A space pad must go through append_int, because
// append_two can only pad with zeros: day 7 becomes " 7".
void append_number(std::string& out, std::int64_t value, int width, bool no_pad, char pad = '0') {
    if (no_pad) {
        append_int(out, value, 0);
    } else if (width == 2) {
        if (pad == '0') {
            append_two(out, static_cast<int>(value));
        } else {
            append_int(out, value, 2, pad);
        }
    } else {
        append_int(out, value, width, pad);
    }
}

// The fallback for a pattern the conversion rejects: common-era date and time,
// and the offset when the moment has one.
void append_fallback(std::string& out, const DateTime& m) {
    out += timestamp_text(m);
    if (m.utc_offset_seconds) {
        append_offset(out, *m.utc_offset_seconds, true);
    }
}

}  // namespace

void DatePattern::add_literal(std::string_view text) {
    if (text.empty()) {
        return;
    }
    // When the last operation is a literal that ends where literals_ ends, lengthening it is
    // enough. compile adds text byte by byte, so without this every byte would become an operation
    // of its own.
    if (!ops_.empty() && ops_.back().code == Code::Literal &&
        ops_.back().offset + ops_.back().length == literals_.size()) {
        ops_.back().length += static_cast<std::uint32_t>(text.size());
    } else {
        Op op;
        // The offset must be taken before the text is appended below, while size() is still the
        // start of the new piece.
        op.offset = static_cast<std::uint32_t>(literals_.size());
        op.length = static_cast<std::uint32_t>(text.size());
        ops_.push_back(op);
    }
    literals_.append(text);
}

// Puts `between` between the codes but not before the first or after the last: month, day and year
// with "/" become five operations. The codes keep their padding.
void DatePattern::add_joined(std::initializer_list<Code> codes, std::string_view between) {
    bool first = true;
    for (const Code code : codes) {
        if (!first) add_literal(between);
        add_code(code);
        first = false;
    }
}

void DatePattern::add_code(Code code, bool no_pad) {
    Op op;
    op.code = code;
    op.no_pad = no_pad;
    ops_.push_back(op);
}

namespace {

// The pattern's bytes, with "%Y" and then "%y" as tokens of the Buddhist year
// when it is asked for: they are replaced as plain text before the conversion,
// and kept as tokens so the parsed form serves every moment.
std::vector<int> pattern_items(std::string_view pattern, bool buddhist) {
    std::vector<int> items;
    items.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Only the adjacent pair matches, and escapes are not considered. "%#Y" therefore remains
        // a directive for the common-era year, while "%%Y" becomes "%" followed by a token, which
        // compile rejects.
        if (buddhist && pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'Y') {
            items.push_back(TOKEN_BUDDHIST_YEAR);
            ++i;
        } else {
            // Through unsigned char, bytes of 0x80 and above, as in UTF-8 Thai text, stay positive
            // and cannot be taken for a token.
            items.push_back(static_cast<unsigned char>(pattern[i]));
        }
    }
    if (buddhist) {
        std::vector<int> replaced;
        replaced.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i] == '%' && i + 1 < items.size() && items[i + 1] == 'y') {
                replaced.push_back(TOKEN_BUDDHIST_YEAR2);
                ++i;
            } else {
                replaced.push_back(items[i]);
            }
        }
        items.swap(replaced);
    }
    return items;
}

}  // namespace

DatePattern DatePattern::compile(std::string_view pattern, bool buddhist) {
    const std::vector<int> items = pattern_items(pattern, buddhist);
    DatePattern p;
    // One bad directive rejects the whole pattern. The operations gathered so far are dropped, so
    // append_to never writes half a pattern.
    const auto invalid = [&p]() {
        p.valid_ = false;
        p.ops_.clear();
        p.literals_.clear();
        return p;
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const int item = items[i];
        if (item == TOKEN_BUDDHIST_YEAR) {
            p.add_code(Code::BuddhistYear);
            continue;
        }
        if (item == TOKEN_BUDDHIST_YEAR2) {
            p.add_code(Code::BuddhistYear2);
            continue;
        }
        if (item != '%') {
            const char c = static_cast<char>(item);
            // Adding single bytes keeps multi-byte characters intact, since add_literal stores
            // them one after another in the same run.
            p.add_literal(std::string_view(&c, 1));
            continue;
        }
        // A directive: "%", an optional "#", then a code. The replaced year
        // digits are never a code, so "%" in front of them is rejected too.
        ++i;
        // Reached by a "%" at the very end or one directly before a Buddhist-year token.
        if (i >= items.size() || items[i] < 0) {
            return invalid();
        }
        bool no_pad = false;
        if (items[i] == '#') {
            no_pad = true;
            ++i;
            if (i >= items.size() || items[i] < 0) {
                return invalid();
            }
        }
        const char code = static_cast<char>(items[i]);
        // "%:z" is the one code of two characters, so it is recognised here and its "z" skipped.
        // Any other use of ":" as a code, "%#:z" included, falls to add_directive and is refused.
        if (code == ':' && !no_pad && i + 1 < items.size() && items[i + 1] == 'z') {
            ++i;
            p.add_code(Code::OffsetColon);
        } else if (!p.add_directive(code, no_pad)) {
            return invalid();
        }
    }
    return p;
}

// Adds the operations for one code letter, or returns false for an unknown one without adding
// anything. The table of single fields is tried first, then the codes that expand to several
// operations or to plain text.
bool DatePattern::add_directive(char code, bool no_pad) {
    // The codes that stand for one field. "#" drops the padding of the
    // numbers; the names and the offset and zone it changes nothing of.
    struct Single {
        char code;
        Code field;
        bool numeric;
    };
    static constexpr Single SINGLES[] = {
        {'d', Code::Day, true},
        {'e', Code::DaySpace, true},
        {'m', Code::Month, true},
        {'Y', Code::Year, true},
        {'y', Code::Year2, true},
        {'C', Code::Century, true},
        {'H', Code::Hour, true},
        {'I', Code::Hour12, true},
        {'M', Code::Minute, true},
        {'S', Code::Second, true},
        {'f', Code::Micro, true},
        {'j', Code::YearDay, true},
        {'G', Code::IsoYear, true},
        {'g', Code::IsoYear2, true},
        {'V', Code::IsoWeek, true},
        {'u', Code::WeekdayMonday1, true},
        {'w', Code::WeekdaySunday0, true},
        {'U', Code::WeekSunday, true},
        {'W', Code::WeekMonday, true},
        {'z', Code::Offset, false},
        {'Z', Code::ZoneName, false},
        {'a', Code::DayName, false},
        {'A', Code::DayNameFull, false},
        {'b', Code::MonthName, false},
        {'h', Code::MonthName, false},
        {'B', Code::MonthNameFull, false},
        {'p', Code::AmPm, false},
    };
    for (const Single& single : SINGLES) {
        if (single.code != code) continue;
        add_code(single.field, single.numeric && no_pad);
        return true;
    }
    // The C locale's layouts, of padded codes, and the escapes.
    switch (code) {
        case 'D':
        case 'x':
            add_joined({Code::Month, Code::Day, Code::Year2}, "/");
            break;
        case 'F':
            add_joined({Code::Year, Code::Month, Code::Day}, "-");
            break;
        case 'R':
            add_joined({Code::Hour, Code::Minute}, ":");
            break;
        case 'T':
        case 'X':
            add_joined({Code::Hour, Code::Minute, Code::Second}, ":");
            break;
        case 'n':
            add_literal("\n");
            break;
        case 't':
            add_literal("\t");
            break;
        case '%':
            add_literal("%");
            break;
        case 'c':  // "%a %b %e %H:%M:%S" and the year without leading zeros
            add_joined({Code::DayName, Code::MonthName, Code::DaySpace}, " ");
            add_literal(" ");
            add_joined({Code::Hour, Code::Minute, Code::Second}, ":");
            add_literal(" ");
            add_code(Code::Year, true);
            break;
        case 'r':  // "%I:%M:%S %p"
            add_joined({Code::Hour12, Code::Minute, Code::Second}, ":");
            add_literal(" ");
            add_code(Code::AmPm);
            break;
        default:
            return false;
    }
    return true;
}

// Appends to `out` without clearing it, so callers can build longer text in one string. The
// pattern itself is not changed and can be used for any number of moments.
void DatePattern::append_to(std::string& out, const DateTime& m) const {
    if (!valid_) {
        append_fallback(out, m);
        return;
    }
    const std::int64_t buddhist_year = static_cast<std::int64_t>(m.year) + 543;
    for (const Op& op : ops_) {
        switch (op.code) {
            case Code::Literal:
                out.append(literals_, op.offset, op.length);
                break;
            case Code::BuddhistYear:
                append_int(out, buddhist_year, 0);
                break;
            case Code::BuddhistYear2:
                // 2024 becomes 2567 and then 67; floor_mod keeps the two digits positive for
                // negative years too.
                append_two(out, static_cast<int>(floor_mod(buddhist_year, 100)));
                break;
            case Code::Day:
                append_number(out, m.day, 2, op.no_pad);
                break;
            case Code::DaySpace:
                append_number(out, m.day, 2, op.no_pad, ' ');
                break;
            case Code::Month:
                append_number(out, m.month, 2, op.no_pad);
                break;
            case Code::Year:
                append_number(out, m.year, 4, op.no_pad);
                break;
            case Code::Year2:
                append_number(out, floor_mod(m.year, 100), 2, op.no_pad);
                break;
            case Code::Century:
                append_number(out, m.year / 100, 2, op.no_pad);
                break;
            case Code::Hour:
                append_number(out, m.hour, 2, op.no_pad);
                break;
            case Code::Hour12:
                // Hours 0 and 12 both show as 12, and 13 shows as 1.
                append_number(out, m.hour % 12 == 0 ? 12 : m.hour % 12, 2, op.no_pad);
                break;
            case Code::Minute:
                append_number(out, m.minute, 2, op.no_pad);
                break;
            case Code::Second:
                append_number(out, m.second, 2, op.no_pad);
                break;
            case Code::Micro:
                append_number(out, m.microsecond, 6, op.no_pad);
                // Six digits make this a decimal fraction of a second: 4500 microseconds are
                // "004500". Without the padding the digits would lose their place value.
                break;
            case Code::YearDay:
                append_number(out, day_of_year(m), 3, op.no_pad);
                break;
            case Code::Offset:
                // A moment without an offset writes nothing here, but literal text around the code
                // still appears.
                if (m.utc_offset_seconds) {
                    append_offset(out, *m.utc_offset_seconds, false);
                }
                break;
            case Code::OffsetColon:
                if (m.utc_offset_seconds) {
                    append_offset(out, *m.utc_offset_seconds, true);
                }
                break;
            case Code::ZoneName:
                if (m.utc_offset_seconds) {
                    out.append("UTC");
                    // A zero offset gives plain "UTC"; 25200 gives "UTC+07:00".
                    if (*m.utc_offset_seconds != 0) {
                        append_offset(out, *m.utc_offset_seconds, true);
                    }
                }
                break;
            case Code::IsoYear:
            case Code::IsoYear2:
            case Code::IsoWeek: {
                // The three ISO codes share one calculation, as the week decides the year. For 1
                // January 2021 they write 2020, 20 and 53, although the calendar year is 2021.
                std::int64_t iso_year = 0;
                int week = 0;
                iso_week(m, iso_year, week);
                if (op.code == Code::IsoYear) {
                    append_number(out, iso_year, 4, op.no_pad);
                } else if (op.code == Code::IsoYear2) {
                    append_number(out, floor_mod(iso_year, 100), 2, op.no_pad);
                } else {
                    append_number(out, week, 2, op.no_pad);
                }
                break;
            }
            case Code::WeekdayMonday1:
                // Moves Sunday from 0 to 7 and leaves Monday to Saturday at 1 to 6.
                append_number(out, (weekday_sunday0(m) + 6) % 7 + 1, 1, op.no_pad);
                break;
            case Code::WeekdaySunday0:
                append_number(out, weekday_sunday0(m), 1, op.no_pad);
                break;
            case Code::WeekSunday:
                // Days before the first Sunday are week 0. In 2021, Friday 1 January gives (0 + 7
                // - 5) / 7 = 0 and Sunday 3 January gives (2 + 7 - 0) / 7 = 1.
                append_number(out, (day_of_year(m) - 1 + 7 - weekday_sunday0(m)) / 7, 2, op.no_pad);
                break;
            case Code::WeekMonday:
                // The same count with Monday as day 0 of the week: Sunday 3 January 2021 gives (2
                // + 7 - 6) / 7 = 0, Monday 4 January gives (3 + 7 - 0) / 7 = 1.
                append_number(out, (day_of_year(m) - 1 + 7 - (weekday_sunday0(m) + 6) % 7) / 7, 2,
                              op.no_pad);
                break;
            case Code::DayName:
            case Code::DayNameFull:
                append_name(out, DAY_NAMES[static_cast<std::size_t>(weekday_sunday0(m))],
                            op.code == Code::DayNameFull);
                break;
            case Code::MonthName:
            case Code::MonthNameFull:
                // The clamp applies to the name only; the numeric month code writes the field as
                // it is.
                append_name(out, MONTH_NAMES[static_cast<std::size_t>(clamp_month(m.month) - 1)],
                            op.code == Code::MonthNameFull);
                break;
            case Code::AmPm:
                out.append(m.hour < 12 ? "AM" : "PM");
                break;
        }
    }
}

std::string DatePattern::format(const DateTime& moment) const {
    std::string out;
    append_to(out, moment);
    return out;
}

// Gives other code the same number writing as the patterns: 7 is "07" at width 2 and "0007" at
// width 4, and longer values are not cut.
void append_zero_padded(std::string& out, std::int64_t value, int width) {
    if (width == 2) {
        append_two(out, static_cast<int>(value));
    } else {
        append_int(out, value, width);
    }
}

// Common-era year, month and day without separators, so 5 March 2024 is "20240305". The fixed
// widths make four-digit years sort by date as text.
std::string plain_date_compact(const DateTime& m) {
    std::string out;
    append_int(out, m.year, 4);
    append_two(out, m.month);
    append_two(out, m.day);
    return out;
}

namespace {

// One row of the tables below. A null look_alike selects the general question in pattern_doubts,
// and other_meaning is then not read.
struct DoubtfulCode {
    char letter;
    const char* meaning;     // what the code shows
    const char* look_alike;  // the code of the other kind it is mistaken for; null: none
    const char* other_meaning;
};

// Time codes in a date pattern.
constexpr DoubtfulCode TIME_CODES[] = {
    {'M', "นาที", "%m", "เดือน"},
    {'H', "ชั่วโมง", nullptr, nullptr},
    {'I', "ชั่วโมง 01–12", nullptr, nullptr},
    {'S', "วินาที", nullptr, nullptr},
    {'p', "AM/PM", nullptr, nullptr},
};
// Date codes in a time pattern.
constexpr DoubtfulCode DATE_CODES[] = {
    {'m', "เดือน", "%M", "นาที"},         {'d', "วัน", nullptr, nullptr},
    {'e', "วัน", nullptr, nullptr},      {'Y', "ปี", nullptr, nullptr},
    {'y', "ปี 2 หลัก", nullptr, nullptr}, {'j', "วันที่ของปี", nullptr, nullptr},
    {'b', "ชื่อเดือน", nullptr, nullptr},  {'B', "ชื่อเดือน", nullptr, nullptr},
};

}  // namespace

// Checks a date pattern against the time codes and a time pattern against the date codes. It does
// not need a pattern that compiles, and letters missing from the table, such as the "T" of "%T",
// raise no doubt.
std::vector<PatternDoubt> pattern_doubts(std::string_view pattern, PatternKind kind) {
    const bool date = kind == PatternKind::date;
    const std::string_view pattern_name = date ? "รูปแบบวันที่" : "รูปแบบเวลา";
    std::vector<PatternDoubt> doubts;
    // Letters already reported, so a code used twice, or once with "#" and once without, gives a
    // single doubt.
    std::string seen;
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        const std::size_t start = i;
        std::size_t at = i + 1;
        // Steps over "#" to the letter behind it. When nothing follows, "#" itself is taken as the
        // letter, and neither table has it.
        if (pattern[at] == '#' && at + 1 < pattern.size()) ++at;
        i = at;  // "%%" included: its second "%" starts nothing
        const char letter = pattern[at];
        if (letter == '%' || seen.find(letter) != std::string::npos) continue;
        const std::span<const DoubtfulCode> codes = date
                                                        ? std::span<const DoubtfulCode>(TIME_CODES)
                                                        : std::span<const DoubtfulCode>(DATE_CODES);
        for (const DoubtfulCode& code : codes) {
            if (code.letter != letter) continue;
            seen.push_back(letter);
            PatternDoubt doubt;
            // Quotes the code as typed, "#" included: for "%#H" at the start, start is 0 and at is
            // 2, so three characters are copied.
            doubt.code = std::string(pattern.substr(start, at + 1 - start));
            doubt.message =
                std::string(pattern_name) + "มี " + doubt.code + " (" + code.meaning + ")";
            // A code with a counterpart of similar look asks whether that one was meant, as with
            // "%M" and "%m"; the others ask whether the field belongs in this pattern at all.
            if (code.look_alike != nullptr)
                doubt.message += std::string(" — หมายถึง ") + code.look_alike + " (" +
                                 code.other_meaning + ") หรือไม่?";
            else
                doubt.message += date ? " ซึ่งเป็นรหัสของเวลา — ตั้งใจใส่เวลาในวันที่หรือไม่?"
                                      : " ซึ่งเป็นรหัสของวันที่ — ตั้งใจใส่วันที่ในเวลาหรือไม่?";
            doubts.push_back(std::move(doubt));
        }
    }
    return doubts;
}

}  // namespace marendo
