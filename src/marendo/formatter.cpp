/*
 * Turns access-event records into text lines, with an optional header, footer and file name, from
 * templates and date patterns held in the settings. RecordFormatter::build_text is the main path:
 * it filters and sorts record indices, renders header and footer, reads the date patterns and the
 * line template once, then refills a single RecordTable for each record and renders it. Template
 * errors leave as FormatError with a prefix naming the template concerned. A formatter built from
 * an lvalue settings object keeps a pointer to it, so that object must outlive the formatter;
 * moved-in settings are owned.
 */
#include "marendo/formatter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include "marendo/template.hpp"
#include "marendo/text.hpp"

namespace marendo {

// The first text is for display and may name several placeholders at once, as "{year} {month}
// {day}" does, so it cannot serve as a lookup key for a single field.
const HelpTable PLACEHOLDER_HELP = {
    {"{no}", "ลำดับที่ (ใส่ความกว้างได้ เช่น {no:05d} → 00001)"},
    {"{device}", "ชื่อเครื่องที่ตั้งไว้"},
    {"{ip}", "IP ของเครื่อง"},
    {"{id}", "รหัสพนักงาน (Employee No.)"},
    {"{name}", "ชื่อพนักงานในเครื่อง"},
    {"{card}", "หมายเลขบัตร"},
    {"{date}", "วันที่ ตามรูปแบบวันที่ที่ตั้งไว้"},
    {"{time}", "เวลา ตามรูปแบบเวลาที่ตั้งไว้"},
    {"{datetime}", "วันที่+เวลา ตามรูปแบบที่ตั้งไว้"},
    {"{year} {month} {day}", "ปี / เดือน / วัน (2 หรือ 4 หลัก)"},
    {"{hour} {minute} {second}", "ชั่วโมง / นาที / วินาที"},
    {"{door}", "หมายเลขประตู"},
    {"{reader}", "หมายเลขหัวอ่าน"},
    {"{major} {minor}", "รหัส Event หลัก / ย่อย"},
    {"{event}", "ชื่อ Event"},
    {"{verify}", "วิธียืนยันตัวตน (card / face / fp)"},
    {"{status}", "สถานะเข้า-ออก (IN / OUT) ถ้าเครื่องรองรับ"},
    {"{tab}", "อักขระ Tab"},
};

// build_text supplies "count" and "now" itself; the other names have to be in the context its
// caller passes.
const HelpTable HEADER_HELP = {
    {"{device}", "ชื่อเครื่อง"}, {"{ip}", "IP ของเครื่อง"},    {"{start}", "วันที่เริ่มดึง"},
    {"{end}", "วันที่สิ้นสุด"},    {"{count}", "จำนวนรายการ"}, {"{now}", "วันเวลาที่สร้างไฟล์"},
};

// The first text is the label and the second a complete line template.
const HelpTable PRESETS = {
    {"มาตรฐาน (คั่นด้วย Tab)", "{id}{tab}{date} {time}{tab}{device}"},
    {"รหัส + วันเวลา", "{id},{date} {time}"},
    {"CSV เต็มรูปแบบ", "{no},\"{id}\",\"{name}\",\"{date}\",\"{time}\",\"{device}\",\"{event}\""},
    {"ความกว้างคงที่", "{id:<10}{date} {time}  {device}"},
    {"เฉพาะรหัสและเวลา", "{id} {datetime}"},
};

// encoding_codes() hands out the first text of each pair, in this order; the second is the
// description.
const HelpTable ENCODINGS = {
    {"utf-8-sig", "UTF-8 (มี BOM) — เปิดใน Excel ภาษาไทยไม่เพี้ยน"},
    {"utf-8", "UTF-8 (ไม่มี BOM)"},
    {"cp874", "TIS-620 / Windows-874 — โปรแกรมเงินเดือนรุ่นเก่า"},
    {"cp1252", "Windows-1252 (ภาษาอังกฤษ)"},
    {"ascii", "ASCII"},
};

namespace {

// Put in front of a FormatError's own text, so the reader can tell which of the three kinds of
// template was rejected.
const char* const LINE_MESSAGE = "รูปแบบบรรทัดไม่ถูกต้อง: ";
const char* const BLOCK_MESSAGE = "รูปแบบหัว/ท้ายไฟล์ไม่ถูกต้อง: ";
const char* const FILENAME_MESSAGE = "รูปแบบชื่อไฟล์ไม่ถูกต้อง: ";

// ---------------------------------------------------------------------------
// Calendar arithmetic on the moment's own fields.

bool is_leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Keeps an odd month from indexing outside the month table or upsetting the day count: 0 becomes 1
// and 13 becomes 12.
int clamp_month(int month) {
    return std::clamp(month, 1, 12);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls at the very end of the counted year.
    y -= m <= 2 ? 1 : 0;
    // Integer division rounds toward zero, so negative years are shifted first to round down: year
    // -1 gives era -1 and year-of-era 399, not era 0 and a negative remainder.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the counted year is 1969: era 4, year-of-era 369, day-of-year 306, day-of-era
    // 135080. Then 4 * 146097 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

// 0 = Sunday.
int weekday_sunday0(const DateTime& m) {
    const std::int64_t days = days_from_civil(m.year, clamp_month(m.month), m.day);
    // Day 0 was a Thursday, hence the 4. Before 1970 the remainder can be negative: day -5 gives
    // -1, which the correction below turns into 6, Saturday.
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
    // The leap day counts from March onwards: 1 March 2024 is 59 + 1 + 1 = 61, while 29 February
    // is 31 + 29 = 60 without the correction.
    if (month > 2 && is_leap(m.year)) {
        ++yday;
    }
    return yday;
}

int iso_weeks_in_year(std::int64_t year) {
    // p gives the weekday of 31 December, 0 being Sunday. A year has 53 weeks when it ends on a
    // Thursday, or when the year before ended on a Wednesday so that this one starts on a
    // Thursday. For 2020, 2510 % 7 is 4, so it has 53.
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
    // A result of 0 means the date still belongs to the last week of the previous year. Friday 1
    // January 2021 gives (1 - 5 + 10) / 7 = 0 and so becomes week 53 of 2020.
    week = (day_of_year(m) - wday_iso + 10) / 7;
    if (week < 1) {
        --iso_year;
        week = iso_weeks_in_year(iso_year);
    } else if (week > iso_weeks_in_year(m.year)) {
        // The last days of December can already belong to week 1. Monday 30 December 2024 gives
        // (365 - 1 + 10) / 7 = 53, but 2024 has 52 weeks, so it is week 1 of 2025.
        ++iso_year;
        week = 1;
    }
}

// ---------------------------------------------------------------------------
// Writing numbers.

void append_int(std::string& out, std::int64_t value, int width, char pad = '0') {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value < 0 ? -value : value);
    const auto digits = static_cast<int>(result.ptr - buffer);
    // The sign takes up one place of the width and is written before the padding: -5 with width 4
    // and zeros becomes "-005". Width is a minimum, so longer numbers are not cut.
    if (value < 0) {
        out.push_back('-');
        --width;
    }
    for (int i = digits; i < width; ++i) {
        out.push_back(pad);
    }
    out.append(buffer, result.ptr);
}

// Values from 0 to 99 take the short path. Others keep all their digits rather than being cut to
// two: 123 gives "123" and -5 gives "-5".
void append_two(std::string& out, int value) {
    if (value >= 0 && value < 100) {
        const char pair[2] = {static_cast<char>('0' + value / 10),
                              static_cast<char>('0' + value % 10)};
        out.append(pair, 2);
    } else {
        append_int(out, value, 2);
    }
}

// Gives a remainder from 0 to b - 1 for positive b, where plain % may be negative: -1 and 100 give
// 99. Two-digit years rely on this.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// ---------------------------------------------------------------------------
// Date and time patterns, read once and applied to many moments.

enum class Code : std::uint8_t {
    // The composite directives D, F, R and T, and the escapes n, t and %, have no code here,
    // because compile_date_pattern breaks them down into these codes and literals.
    Literal,
    BuddhistYear,   // "%Y" replaced as plain text by the Buddhist year
    BuddhistYear2,  // "%y" replaced likewise
    Day,
    DaySpace,
    Month,
    Year,
    Year2,
    Century,
    Hour,
    Hour12,
    Minute,
    Second,
    Micro,
    YearDay,
    Offset,
    OffsetColon,
    ZoneName,
    IsoYear,
    IsoYear2,
    IsoWeek,
    WeekdayMonday1,
    WeekdaySunday0,
    WeekSunday,
    WeekMonday,
    Locale,  // names and layouts of the C library's current locale
};

struct DateOp {
    Code code = Code::Literal;
    bool no_pad = false;  // "#": no leading zeros
    // Holds the strftime letter and matters only when code is Locale; otherwise it stays 0.
    char locale_code = 0;
    std::uint32_t offset = 0, length = 0;  // literal bytes
};

// Operations refer to literals by offset and length, not by pointer, so a pattern can be copied or
// moved freely. An invalid pattern has both containers empty, and format_date then writes its
// fallback.
struct DatePattern {
    bool valid = true;
    std::string literals;
    std::vector<DateOp> ops;
};

// Negative, so these tokens cannot be confused with pattern bytes, which are stored as 0 to 255.
constexpr int TOKEN_BUDDHIST_YEAR = -1;
constexpr int TOKEN_BUDDHIST_YEAR2 = -2;

void add_literal(DatePattern& p, std::string_view text) {
    if (text.empty()) {
        return;
    }
    // The compiler feeds ordinary text one byte at a time. Extending the last operation when its
    // bytes end where the new ones begin turns a run such as " at " into one operation of length 4
    // instead of four, and keeps multi-byte characters together.
    if (!p.ops.empty() && p.ops.back().code == Code::Literal &&
        p.ops.back().offset + p.ops.back().length == p.literals.size()) {
        p.ops.back().length += static_cast<std::uint32_t>(text.size());
    } else {
        DateOp op;
        op.offset = static_cast<std::uint32_t>(p.literals.size());
        op.length = static_cast<std::uint32_t>(text.size());
        p.ops.push_back(op);
    }
    p.literals.append(text);
}

void add_code(DatePattern& p, Code code, bool no_pad = false, char locale_code = 0) {
    DateOp op;
    op.code = code;
    op.no_pad = no_pad;
    op.locale_code = locale_code;
    p.ops.push_back(op);
}

// Parses a pattern once for use with many moments. Just the exact texts "%Y" and "%y" become
// Buddhist years, so with that option "%#Y", "%F" and "%C" still work from the common-era year.
DatePattern compile_date_pattern(std::string_view pattern, bool buddhist) {
    // With Buddhist years, "%Y" and then "%y" are replaced as plain text before
    // the conversion; the replaced year digits are kept as tokens so the parsed
    // form serves every moment.
    std::vector<int> items;
    items.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (buddhist && pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'Y') {
            items.push_back(TOKEN_BUDDHIST_YEAR);
            ++i;
        } else {
            // The cast keeps bytes of non-ASCII text, such as Thai in UTF-8, from turning negative
            // and looking like year tokens.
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

    DatePattern p;
    // A single bad directive discards the whole pattern, so output is either fully converted or
    // the fallback, not a mixture. The lambda returns a copy of the emptied pattern.
    const auto invalid = [&p]() {
        p.valid = false;
        p.ops.clear();
        p.literals.clear();
        return p;
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const int item = items[i];
        if (item == TOKEN_BUDDHIST_YEAR) {
            add_code(p, Code::BuddhistYear);
            continue;
        }
        if (item == TOKEN_BUDDHIST_YEAR2) {
            add_code(p, Code::BuddhistYear2);
            continue;
        }
        if (item != '%') {
            const char c = static_cast<char>(item);
            add_literal(p, std::string_view(&c, 1));
            continue;
        }
        // A directive: "%", an optional "#", then a code. The replaced year
        // digits are never a code, so "%" in front of them is rejected too.
        ++i;
        // This also catches a lone "%" at the end. With Buddhist years "%%Y" has become "%"
        // followed by a year token and is rejected here; without them it yields the text "%Y".
        if (i >= items.size() || items[i] < 0) {
            return invalid();
        }
        bool no_pad = false;
        // Drops leading zeros, so "%#d" writes 5 instead of 05. Codes that take no such flag, like
        // z, T or the locale letters, accept the "#" and ignore it; "%#:z" is rejected.
        if (items[i] == '#') {
            no_pad = true;
            ++i;
            if (i >= items.size() || items[i] < 0) {
                return invalid();
            }
        }
        const char code = static_cast<char>(items[i]);
        switch (code) {
            case 'd':
                add_code(p, Code::Day, no_pad);
                break;
            case 'e':
                add_code(p, Code::DaySpace, no_pad);
                break;
            case 'm':
                add_code(p, Code::Month, no_pad);
                break;
            case 'Y':
                add_code(p, Code::Year, no_pad);
                break;
            case 'y':
                add_code(p, Code::Year2, no_pad);
                break;
            case 'C':
                add_code(p, Code::Century, no_pad);
                break;
            case 'H':
                add_code(p, Code::Hour, no_pad);
                break;
            case 'I':
                add_code(p, Code::Hour12, no_pad);
                break;
            case 'M':
                add_code(p, Code::Minute, no_pad);
                break;
            case 'S':
                add_code(p, Code::Second, no_pad);
                break;
            case 'f':
                add_code(p, Code::Micro, no_pad);
                break;
            case 'j':
                add_code(p, Code::YearDay, no_pad);
                break;
            case 'z':
                add_code(p, Code::Offset);
                break;
            case 'Z':
                add_code(p, Code::ZoneName);
                break;
            case 'G':
                add_code(p, Code::IsoYear, no_pad);
                break;
            case 'g':
                add_code(p, Code::IsoYear2, no_pad);
                break;
            case 'V':
                add_code(p, Code::IsoWeek, no_pad);
                break;
            case 'u':
                add_code(p, Code::WeekdayMonday1, no_pad);
                break;
            case 'w':
                add_code(p, Code::WeekdaySunday0, no_pad);
                break;
            case 'U':
                add_code(p, Code::WeekSunday, no_pad);
                break;
            case 'W':
                add_code(p, Code::WeekMonday, no_pad);
                break;
            // Composite directives are expanded here into basic codes and separators, which spares
            // format_date a case for each of them. These parts keep their normal padding.
            case 'D':
                add_code(p, Code::Month);
                add_literal(p, "/");
                add_code(p, Code::Day);
                add_literal(p, "/");
                add_code(p, Code::Year2);
                break;
            case 'F':
                add_code(p, Code::Year);
                add_literal(p, "-");
                add_code(p, Code::Month);
                add_literal(p, "-");
                add_code(p, Code::Day);
                break;
            case 'R':
                add_code(p, Code::Hour);
                add_literal(p, ":");
                add_code(p, Code::Minute);
                break;
            case 'T':
                add_code(p, Code::Hour);
                add_literal(p, ":");
                add_code(p, Code::Minute);
                add_literal(p, ":");
                add_code(p, Code::Second);
                break;
            case 'n':
                add_literal(p, "\n");
                break;
            case 't':
                add_literal(p, "\t");
                break;
            case '%':
                add_literal(p, "%");
                break;
            case 'a':
            case 'A':
            case 'b':
            case 'B':
            case 'c':
            case 'h':
            case 'p':
            case 'r':
            case 'x':
            case 'X':
                // The letter is kept because append_locale passes it on to strftime.
                add_code(p, Code::Locale, false, code);
                break;
            case ':':
                // The one directive with a two-character code. The extra increment consumes the
                // "z", which would otherwise be printed as text.
                if (!no_pad && i + 1 < items.size() && items[i + 1] == 'z') {
                    ++i;
                    add_code(p, Code::OffsetColon);
                    break;
                }
                return invalid();
            default:
                return invalid();
        }
    }
    return p;
}

// The sign is written first and the rest works on the absolute value, so -19800 gives "-05:30" and
// not a negative part on both sides of the colon. 25200 gives "+0700" without the colon. Seconds
// appear only when they are not zero.
void append_offset(std::string& out, int offset_seconds, bool colon) {
    out.push_back(offset_seconds < 0 ? '-' : '+');
    const int total = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    append_two(out, total / 3600);
    if (colon) {
        out.push_back(':');
    }
    append_two(out, total / 60 % 60);
    if (total % 60 != 0) {
        if (colon) {
            out.push_back(':');
        }
        append_two(out, total % 60);
    }
}

// Uses the common-era year and leaves out any offset, whatever the settings say. It serves both
// the fallback for rejected patterns and the {now} value.
void append_plain_datetime(std::string& out, const DateTime& m) {
    append_int(out, m.year, 4);
    out.push_back('-');
    append_two(out, m.month);
    out.push_back('-');
    append_two(out, m.day);
    out.push_back(' ');
    append_two(out, m.hour);
    out.push_back(':');
    append_two(out, m.minute);
    out.push_back(':');
    append_two(out, m.second);
}

void append_locale(std::string& out, const DateTime& m, char code) {
    std::tm tm{};
    // The C structure counts years from 1900 and months from 0, whereas DateTime holds both as
    // read on a calendar.
    tm.tm_year = m.year - 1900;
    tm.tm_mon = clamp_month(m.month) - 1;
    tm.tm_mday = m.day;
    tm.tm_hour = m.hour;
    tm.tm_min = m.minute;
    tm.tm_sec = m.second;
    // strftime takes the weekday and day of year from the structure and does not work them out
    // from the date, so both must be filled in for day names to be right.
    tm.tm_wday = weekday_sunday0(m);
    tm.tm_yday = day_of_year(m) - 1;
    tm.tm_isdst = 0;
    const char format[3] = {'%', code, '\0'};
    char buffer[256];
    // strftime returns 0 when the result is empty, as "%p" is in some locales, or when it does not
    // fit the buffer; in both cases nothing is appended.
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &tm);
    out.append(buffer, length);
}

// no_pad wins over width and pad. Zero-padded two-digit values go through append_two, the usual
// case for dates and times.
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
    append_plain_datetime(out, m);
    if (m.utc_offset_seconds) {
        append_offset(out, *m.utc_offset_seconds, true);
    }
}

// Appends to out without clearing it, so a caller that reuses a string must clear it first, as
// fill_table does.
void format_date(std::string& out, const DatePattern& p, const DateTime& m) {
    if (!p.valid) {
        append_fallback(out, m);
        return;
    }
    // The Buddhist year runs 543 ahead of the common era: 2024 becomes 2567, and its two-digit
    // form 67.
    const std::int64_t buddhist_year = static_cast<std::int64_t>(m.year) + 543;
    for (const DateOp& op : p.ops) {
        switch (op.code) {
            case Code::Literal:
                out.append(p.literals, op.offset, op.length);
                break;
            case Code::BuddhistYear:
                // Width 0 means plain digits, unlike the common-era year below, which is padded to
                // four places.
                append_int(out, buddhist_year, 0);
                break;
            case Code::BuddhistYear2:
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
                // Midnight and noon both read as 12, and 13 becomes 1.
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
                break;
            case Code::YearDay:
                append_number(out, day_of_year(m), 3, op.no_pad);
                break;
            case Code::Offset:
                // A moment without an offset writes nothing for the three zone codes. That
                // includes clock readings from RecordFormatter::now(), which removes the offset.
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
                    // An offset of zero is written as "UTC", and 25200 seconds as "UTC+07:00".
                    out.append("UTC");
                    if (*m.utc_offset_seconds != 0) {
                        append_offset(out, *m.utc_offset_seconds, true);
                    }
                }
                break;
            case Code::IsoYear:
            case Code::IsoYear2:
            case Code::IsoWeek: {
                std::int64_t iso_year = 0;
                int week = 0;
                // Year and week have to come from the same calculation, since around New Year the
                // week's year may differ from m.year.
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
                // Days before the year's first Sunday are week 0. In 2024, Saturday 6 January
                // gives (5 + 7 - 6) / 7 = 0 and Sunday 7 January gives (6 + 7 - 0) / 7 = 1.
                append_number(out, (day_of_year(m) - 1 + 7 - weekday_sunday0(m)) / 7, 2, op.no_pad);
                break;
            case Code::WeekMonday:
                // The same count with weeks starting on Monday, the inner remainder making Monday
                // 0. Monday 1 January 2024 gives 7 / 7 = 1 and Monday 8 January gives 14 / 7 = 2.
                append_number(out, (day_of_year(m) - 1 + 7 - (weekday_sunday0(m) + 6) % 7) / 7, 2,
                              op.no_pad);
                break;
            case Code::Locale:
                append_locale(out, m, op.locale_code);
                break;
        }
    }
}

std::string plain_datetime(const DateTime& m) {
    std::string out;
    append_plain_datetime(out, m);
    return out;
}

// Year, month and day run together, as in 20240105; preview uses it for {start} and {end}.
std::string plain_date_compact(const DateTime& m) {
    std::string out;
    append_int(out, m.year, 4);
    append_two(out, m.month);
    append_two(out, m.day);
    return out;
}

// Whether `text` is empty or white space only.
bool all_space(std::string_view text) {
    return trim_white_space(text).empty();
}

// ---------------------------------------------------------------------------
// The record table, kept between records so its nodes and texts are reused.

// The names a line template may read. A name is read only where "{" is
// directly followed by it (nested fields included), so a scan for that finds
// every name in use, and perhaps a few more, which costs nothing but time.
enum Field : std::uint32_t {
    // A bit tells fill_table to refresh a text slot. The numbers no, year, major and minor have
    // none because they are set for every record, and tab has none because it is constant.
    F_DEVICE = 1u << 0,
    F_IP = 1u << 1,
    F_ID = 1u << 2,
    F_NAME = 1u << 3,
    F_CARD = 1u << 4,
    F_DATE = 1u << 5,
    F_TIME = 1u << 6,
    F_DATETIME = 1u << 7,
    F_TWO_DIGIT = 1u << 8,
    F_DOOR = 1u << 9,
    F_READER = 1u << 10,
    F_EVENT = 1u << 11,
    F_VERIFY = 1u << 12,
    F_STATUS = 1u << 13,
    F_RAW_TIME = 1u << 14,
    F_ALL = 0xFFFFFFFFu,
};

// A new field needs an entry here as well as a bit, a slot in RecordTable and a step in
// fill_table. If its name is missing here, build_text leaves the slot empty, although fields()
// still fills it.
std::uint32_t fields_read_by(std::string_view tmpl) {
    static const std::pair<std::string_view, std::uint32_t> names[] = {
        {"device", F_DEVICE},
        {"ip", F_IP},
        {"id", F_ID},
        {"name", F_NAME},
        {"card", F_CARD},
        {"date", F_DATE},
        {"time", F_TIME},
        {"datetime", F_DATETIME},
        {"month", F_TWO_DIGIT},
        {"day", F_TWO_DIGIT},
        {"hour", F_TWO_DIGIT},
        {"minute", F_TWO_DIGIT},
        {"second", F_TWO_DIGIT},
        {"door", F_DOOR},
        {"reader", F_READER},
        {"event", F_EVENT},
        {"verify", F_VERIFY},
        {"status", F_STATUS},
        {"raw_time", F_RAW_TIME},
    };
    std::uint32_t used = 0;
    for (std::size_t open = tmpl.find('{'); open != std::string_view::npos;
         open = tmpl.find('{', open + 1)) {
        const std::size_t begin = open + 1;
        // The name ends at the first character that could close or continue a field:
        // "{id:<10}{date}" yields id and then date. Without such a character it runs to the end of
        // the template, and a "{" in last position yields an empty name that matches nothing.
        const std::size_t end = std::min(tmpl.find_first_of(":!}.[{", begin), tmpl.size());
        const std::string_view name = tmpl.substr(begin, end - begin);
        for (const auto& [known, bit] : names) {
            if (name == known) {
                used |= bit;
            }
        }
    }
    return used;
}

// Owns the value table and keeps direct pointers to the number or text inside each entry, so
// refilling needs no key lookups. The pointers require that entries stay at their address while
// others are added, and that an entry keeps its type. Change values through the pointers and do
// not erase or replace entries.
struct RecordTable {
    ValueTable table;
    std::int64_t *no, *year, *major, *minor;
    std::string *device, *ip, *id, *name, *card, *date, *time, *datetime, *month, *day, *hour,
        *minute, *second, *door, *reader, *event, *verify, *status, *tab, *raw_time;

    RecordTable() {
        const auto number = [this](const char* key) {
            // emplace returns the entry for the key, and std::get reaches the number inside its
            // variant. The type chosen here is fixed for the life of the table.
            return &std::get<std::int64_t>(table.emplace(key, std::int64_t{0}).first->second);
        };
        const auto text = [this](const char* key) {
            return &std::get<std::string>(table.emplace(key, std::string()).first->second);
        };
        no = number("no");
        device = text("device");
        ip = text("ip");
        id = text("id");
        name = text("name");
        card = text("card");
        date = text("date");
        time = text("time");
        datetime = text("datetime");
        year = number("year");
        month = text("month");
        day = text("day");
        hour = text("hour");
        minute = text("minute");
        second = text("second");
        door = text("door");
        reader = text("reader");
        major = number("major");
        minor = number("minor");
        event = text("event");
        verify = text("verify");
        status = text("status");
        tab = text("tab");
        raw_time = text("raw_time");
        *tab = "\t";
    }
    // A member-wise copy would have pointers into the table of the source object, so copying is
    // ruled out, and with it implicit moving.
    RecordTable(const RecordTable&) = delete;
    RecordTable& operator=(const RecordTable&) = delete;
};

void set_two(std::string& slot, int value) {
    slot.clear();
    append_two(slot, value);
}

// An unknown attendance value is passed through as it is. The result may then refer to the
// argument itself, so use or copy it while that argument is alive.
const std::string& attendance_label(const std::string& attendance) {
    for (const auto& [key, label] : ATTENDANCE_LABELS) {
        if (key == attendance) {
            return label;
        }
    }
    return attendance;
}

// Everything a run of records needs from the settings, read once per call.
struct Patterns {
    DatePattern date, time, datetime;
    bool buddhist = false;
};

// The Buddhist option is built into the compiled patterns and also kept as a flag, because
// fill_table needs it for the numeric {year}.
Patterns read_patterns(const FormatSettings& settings) {
    Patterns p;
    p.buddhist = settings.buddhist_year;
    p.date = compile_date_pattern(settings.date_format, p.buddhist);
    p.time = compile_date_pattern(settings.time_format, p.buddhist);
    p.datetime = compile_date_pattern(settings.datetime_format, p.buddhist);
    return p;
}

// Remembers the last event name looked up: consecutive records mostly share one.
class EventNameCache {
public:
    explicit EventNameCache(const RecordFormatter::EventNameMap& names) : names_(names) {}

    // The reference may point to fallback_, which a later lookup of another unnamed event
    // overwrites, so the caller must copy the text before asking again.
    const std::string& lookup(std::int64_t major, std::int64_t minor) {
        // valid_ is needed because the stored codes start at 0: without it a first lookup of 0 and
        // 0 would match and dereference a null pointer.
        if (valid_ && major == major_ && minor == minor_) {
            return *current_;
        }
        // Keys have the form major-minor, such as "5-75". Each number takes at most 20 characters
        // including a sign, so 41 are enough and the conversions cannot run out of room.
        char key[48];
        auto r = std::to_chars(key, key + 20, major);
        *r.ptr++ = '-';
        r = std::to_chars(r.ptr, key + sizeof key, minor);
        const std::string_view view(key, static_cast<std::size_t>(r.ptr - key));
        const auto found = names_.find(view);
        if (found != names_.end()) {
            // Points into the map, which must therefore stay unchanged while the cache is in use.
            current_ = &found->second;
        } else {
            // An event without a name is shown by its codes, for example "Event 5-75".
            fallback_.assign("Event ").append(view);
            current_ = &fallback_;
        }
        major_ = major;
        minor_ = minor;
        valid_ = true;
        return *current_;
    }

private:
    const RecordFormatter::EventNameMap& names_;
    std::string fallback_;
    const std::string* current_ = nullptr;
    std::int64_t major_ = 0, minor_ = 0;
    bool valid_ = false;
};

// Overwrites the slots that used selects and leaves other text slots as they were, so used must
// cover the names the template reads. Assigning and clearing, rather than replacing the strings,
// lets their memory serve the next record. The moment is passed separately because a record may
// have no timestamp.
void fill_table(RecordTable& t, const EventRecord& record, std::int64_t index,
                const DateTime& moment, const Patterns& patterns, EventNameCache& names,
                std::uint32_t used = F_ALL) {
    *t.no = index;
    if (used & F_DEVICE) {
        t.device->assign(record.device_name);
    }
    if (used & F_IP) {
        t.ip->assign(record.device_host);
    }
    if (used & F_ID) {
        t.id->assign(record.employee_no);
    }
    if (used & F_NAME) {
        t.name->assign(record.person_name);
    }
    if (used & F_CARD) {
        t.card->assign(record.card_no);
    }
    if (used & F_DATE) {
        t.date->clear();
        format_date(*t.date, patterns.date, moment);
    }
    if (used & F_TIME) {
        t.time->clear();
        format_date(*t.time, patterns.time, moment);
    }
    if (used & F_DATETIME) {
        t.datetime->clear();
        format_date(*t.datetime, patterns.datetime, moment);
    }
    *t.year = static_cast<std::int64_t>(moment.year) + (patterns.buddhist ? 543 : 0);
    // These five share one bit, as they are cheap to write together. They are two-digit text,
    // while {year} is a number.
    if (used & F_TWO_DIGIT) {
        set_two(*t.month, moment.month);
        set_two(*t.day, moment.day);
        set_two(*t.hour, moment.hour);
        set_two(*t.minute, moment.minute);
        set_two(*t.second, moment.second);
    }
    if (used & F_DOOR) {
        t.door->assign(record.door_no);
    }
    if (used & F_READER) {
        t.reader->assign(record.reader_no);
    }
    *t.major = record.major;
    *t.minor = record.minor;
    if (used & F_EVENT) {
        t.event->assign(names.lookup(record.major, record.minor));
    }
    if (used & F_VERIFY) {
        t.verify->assign(record.verify_mode);
    }
    if (used & F_STATUS) {
        t.status->assign(attendance_label(record.attendance));
    }
    if (used & F_RAW_TIME) {
        t.raw_time->assign(record.time_raw);
    }
}

// ---------------------------------------------------------------------------
// Sorting and filtering.

// The wall-clock reading as one number; the offset is disregarded.
std::uint64_t wall_clock_key(const DateTime& m) {
    const auto field = [](int value, int bits) {
        return static_cast<std::uint64_t>(std::clamp(value, 0, (1 << bits) - 1));
    };
    // The largest unit goes in first, so comparing keys compares times. The fields take 14 + 4 + 5
    // + 5 + 6 + 6 + 20 = 60 bits, and clamping each to its share keeps an odd value from spilling
    // into its neighbour.
    std::uint64_t key = field(m.year, 14);
    key = (key << 4) | field(m.month, 4);
    key = (key << 5) | field(m.day, 5);
    key = (key << 5) | field(m.hour, 5);
    key = (key << 6) | field(m.minute, 6);
    key = (key << 6) | field(m.second, 6);
    key = (key << 20) | field(m.microsecond, 20);
    return key;
}

// Stable order on the wall-clock key. `order` holds rising record indices and
// `keys` their keys, position by position. Terminals send their events in time
// order, so the usual input is sorted already apart from records without a
// time, which all go first; only other input pays for a full sort.
void sort_wall_clock(std::vector<std::uint32_t>& order, std::vector<std::uint64_t>& keys) {
    if (std::is_sorted(keys.begin(), keys.end())) {
        return;  // rising indices and rising keys: already the stable order
    }
    // The key of a default DateTime is what build_text gives to records without a time, so the
    // split below gathers them, along with readings no later than it.
    const std::uint64_t earliest = wall_clock_key(DateTime{});
    std::vector<std::uint32_t> first;
    std::vector<std::uint64_t> first_keys;
    // Later records are packed toward the front in place. kept does not pass i, so no unread entry
    // is overwritten.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (keys[i] <= earliest) {
            first.push_back(order[i]);
            first_keys.push_back(keys[i]);
        } else {
            order[kept] = order[i];
            keys[kept] = keys[i];
            ++kept;
        }
    }
    const auto shift = static_cast<std::ptrdiff_t>(kept);
    // Source and destination may overlap with the destination further back, so the copy has to run
    // from the end. With indices 0, 1, 2, 3 and no time on 2, the kept 0, 1, 3 move to the back
    // and 2 goes in front: 2, 0, 1, 3.
    std::move_backward(order.begin(), order.begin() + shift, order.end());
    std::move_backward(keys.begin(), keys.begin() + shift, keys.end());
    std::copy(first.begin(), first.end(), order.begin());
    std::copy(first_keys.begin(), first_keys.end(), keys.begin());

    const auto full_sort = [&order, &keys](std::size_t begin, std::size_t end) {
        if (std::is_sorted(keys.begin() + static_cast<std::ptrdiff_t>(begin),
                           keys.begin() + static_cast<std::ptrdiff_t>(end))) {
            return;
        }
        struct Entry {
            std::uint64_t key;
            std::uint32_t index;
        };
        std::vector<Entry> entries;
        entries.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            entries.push_back({keys[i], order[i]});
        }
        // std::sort does not keep equal elements in order, so equal keys are decided by record
        // index, which restores the input order.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.key < b.key || (a.key == b.key && a.index < b.index);
        });
        // Only the indices are written back. After a full sort keys no longer matches order
        // position by position, which is acceptable because build_text discards keys next.
        for (std::size_t i = begin; i < end; ++i) {
            order[i] = entries[i - begin].index;
        }
    };
    // The parts can be sorted separately because every key in the first is at most earliest and
    // every key in the second is above it.
    full_sort(0, first.size());
    full_sort(first.size(), order.size());
}

// Keeps the first of records with equal (address, employee number, raw time).
class DuplicateFilter {
public:
    DuplicateFilter(const std::vector<EventRecord>& records, std::size_t expected)
        : records_(records) {
        // The size is a power of two, so a mask can replace the division, and at least twice the
        // expected count, so empty slots remain and probing ends. 100 records give 256 slots. Do
        // not insert more records than were announced.
        std::size_t size = 16;
        while (size < expected * 2) {
            size *= 2;
        }
        slots_.assign(size, EMPTY);
        hashes_.assign(size, 0);
    }

    // True when the record is the first of its kind.
    bool insert(std::uint32_t index) {
        const EventRecord& record = records_[index];
        const std::uint64_t hash = hash_of(record);
        const std::size_t mask = slots_.size() - 1;
        // The low bits of the hash choose the starting slot. An occupied slot moves the search on
        // by one, wrapping at the end, until an equal record or an empty slot turns up.
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            if (slots_[slot] == EMPTY) {
                slots_[slot] = index;
                hashes_[slot] = static_cast<std::uint32_t>(hash >> 32);
                return true;
            }
            // The stored upper half of the hash is compared first, which avoids most text
            // comparisons. Equal halves prove nothing, so the three texts still decide.
            if (hashes_[slot] == static_cast<std::uint32_t>(hash >> 32)) {
                const EventRecord& other = records_[slots_[slot]];
                if (other.device_host == record.device_host &&
                    other.employee_no == record.employee_no && other.time_raw == record.time_raw) {
                    return false;
                }
            }
        }
    }

private:
    // Marks a free slot and so must not be a real index; build_text refuses input large enough to
    // reach it.
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;

    // Multiplying before each text is mixed in makes the order count, so the same texts in
    // different fields normally hash differently. The value need not be the same from run to run,
    // since it stays in memory and does not affect which record is kept.
    static std::uint64_t hash_of(const EventRecord& r) {
        const std::hash<std::string_view> h;
        std::uint64_t value = h(r.device_host);
        value = value * 0x9E3779B97F4A7C15ull ^ h(r.employee_no);
        value = value * 0x9E3779B97F4A7C15ull ^ h(r.time_raw);
        // The closing shifts carry upper bits down into the low ones, which pick the slot.
        value ^= value >> 29;
        value *= 0xBF58476D1CE4E5B9ull;
        value ^= value >> 32;
        return value;
    }

    const std::vector<EventRecord>& records_;
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint32_t> hashes_;
};

// Appends a rendered header or footer as lines, each followed by the line ending.
void append_block_lines(std::string& out, std::string_view block, std::string_view eol) {
    // An empty block adds nothing, not even a line ending. Otherwise "a\nb" becomes two ended
    // lines, and "a\n" becomes "a" followed by an empty line, because the text after the last feed
    // counts as a line too.
    if (block.empty()) {
        return;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t feed = block.find('\n', start);
        out.append(block.substr(
            start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
        out.append(eol);
        if (feed == std::string_view::npos) {
            break;
        }
        start = feed + 1;
    }
}

std::string_view line_ending_of(const FormatSettings& settings) {
    // "crlf" is matched in either letter case; every other value, including an empty one, means a
    // single line feed.
    const std::string& e = settings.line_ending;
    const bool crlf = e.size() == 4 && (e[0] == 'c' || e[0] == 'C') &&
                      (e[1] == 'r' || e[1] == 'R') && (e[2] == 'l' || e[2] == 'L') &&
                      (e[3] == 'f' || e[3] == 'F');
    return crlf ? std::string_view("\r\n") : std::string_view("\n");
}

}  // namespace

// ---------------------------------------------------------------------------

RecordFormatter::RecordFormatter(const FormatSettings& settings, const EventNames& event_names,
                                 Clock clock)
    : settings_(&settings), clock_(std::move(clock)) {
    // Defaults go in first so that the caller's names, added next, replace those with the same
    // key.
    for (const auto& [key, name] : DEFAULT_EVENT_NAMES) {
        event_names_.insert_or_assign(key, name);
    }
    for (const auto& [key, name] : event_names) {
        event_names_.insert_or_assign(key, name);
    }
}

RecordFormatter::RecordFormatter(FormatSettings&& settings, const EventNames& event_names,
                                 Clock clock)
    : RecordFormatter(static_cast<const FormatSettings&>(settings), event_names, std::move(clock)) {
    // The delegated constructor left settings_ pointing at the caller's object, which may be a
    // temporary and is emptied by this move. It has to be redirected to the owned copy, which
    // lives on the heap and keeps its address when the formatter is moved.
    owned_settings_ = std::make_shared<const FormatSettings>(std::move(settings));
    settings_ = owned_settings_.get();
}

DateTime RecordFormatter::now() const {
    // An empty clock falls back to now_local(). The clock is read on every call, so two calls may
    // return different times.
    DateTime moment = clock_ ? clock_() : now_local();
    moment.utc_offset_seconds.reset();  // local wall-clock time
    return moment;
}

// Compiles the pattern on every call, which suits single values; build_text compiles its patterns
// once instead.
std::string RecordFormatter::_strftime(const DateTime& moment, std::string_view pattern) const {
    const DatePattern compiled = compile_date_pattern(pattern, settings_->buddhist_year);
    std::string out;
    format_date(out, compiled, moment);
    return out;
}

std::int64_t RecordFormatter::_year_value(const DateTime& moment) const {
    return static_cast<std::int64_t>(moment.year) + (settings_->buddhist_year ? 543 : 0);
}

ValueTable RecordFormatter::fields(const EventRecord& record, std::int64_t index) const {
    const Patterns patterns = read_patterns(*settings_);
    EventNameCache names(event_names_);
    RecordTable table;
    const DateTime moment = record.timestamp ? *record.timestamp : now();
    fill_table(table, record, index, moment, patterns, names);
    // A member of a local object is not moved implicitly on return, so std::move avoids copying
    // the table. The slot pointers are not used after this.
    return std::move(table.table);
}

std::string RecordFormatter::render_line(const EventRecord& record, std::int64_t index) const {
    // Kept outside the try block, so the line-template prefix goes only on errors raised while
    // rendering.
    const ValueTable values = fields(record, index);
    try {
        return render_template(settings_->line_template, values);
    } catch (const FormatError& error) {
        throw FormatError(LINE_MESSAGE + std::string(error.what()));
    }
}

std::string RecordFormatter::render_block(std::string_view tmpl, const ValueTable& context) const {
    // A block of blanks and line breaks counts as absent: the empty result makes
    // append_block_lines write nothing.
    if (all_space(tmpl)) {
        return {};
    }
    try {
        return render_template(tmpl, context);
    } catch (const FormatError& error) {
        throw FormatError(BLOCK_MESSAGE + std::string(error.what()));
    }
}

std::string RecordFormatter::build_text(const std::vector<EventRecord>& records,
                                        const ValueTable& context) const {
    const FormatSettings& settings = *settings_;
    // Positions are kept as 32-bit numbers to save memory, and the highest value is reserved as
    // the filter's empty mark.
    if (records.size() >= 0xFFFFFFFFu) {
        throw std::length_error("too many records for one file");
    }

    // Filters and the wall-clock order, on indices: the records are never copied.
    std::vector<std::uint32_t> order;
    order.reserve(records.size());
    std::vector<std::uint64_t> keys;  // freed before the text is made
    keys.reserve(records.size());
    {
        // The optional creates the filter only when it is wanted, and the enclosing block releases
        // its tables before sorting and rendering begin.
        std::optional<DuplicateFilter> duplicates;
        if (settings.remove_duplicate) {
            duplicates.emplace(records, records.size());
        }
        const std::uint64_t no_time = wall_clock_key(DateTime{});
        for (std::size_t i = 0; i < records.size(); ++i) {
            const EventRecord& record = records[i];
            if (settings.skip_without_id && all_space(record.employee_no)) {
                continue;
            }
            const auto index = static_cast<std::uint32_t>(i);
            // Runs in input order, before sorting, so the survivor among equal records is the one
            // that came first in the input.
            if (duplicates && !duplicates->insert(index)) {
                continue;
            }
            order.push_back(index);
            keys.push_back(record.timestamp ? wall_clock_key(*record.timestamp) : no_time);
        }
    }
    sort_wall_clock(order, keys);
    // Assigning a new vector gives the memory back, whereas clear() would keep the capacity.
    keys = std::vector<std::uint64_t>();

    ValueTable file_context = context;
    const DateTime written = now();
    // Both names replace whatever the caller's context holds. The count is taken after filtering,
    // so it equals the number of lines written.
    file_context.insert_or_assign("count", static_cast<std::int64_t>(order.size()));
    file_context.insert_or_assign("now", plain_datetime(written));

    const std::string_view eol = line_ending_of(settings);
    // A faulty header throws at once, before any line is rendered, so its error is reported ahead
    // of those from lines and footer.
    const std::string header = render_block(settings.header, file_context);
    // The footer does not depend on the lines, so it is rendered now to size the
    // text; its failure still counts only after every line has rendered.
    std::string footer;
    std::exception_ptr footer_error;
    try {
        footer = render_block(settings.footer, file_context);
    } catch (const FormatError&) {
        footer_error = std::current_exception();
    }

    std::string out;
    // With nothing to render no line can fail, so a stored footer error is raised immediately.
    // Header and footer are still written, and the line template is not even compiled.
    if (order.empty()) {
        if (footer_error) {
            std::rethrow_exception(footer_error);
        }
        append_block_lines(out, header, eol);
        append_block_lines(out, footer, eol);
        return out;
    }

    const Patterns patterns = read_patterns(settings);
    const CompiledTemplate line = CompiledTemplate::compile(settings.line_template);
    const std::uint32_t used = fields_read_by(settings.line_template);
    EventNameCache names(event_names_);
    RecordTable table;

    // Render a spread of lines to estimate the text's size, so it is allocated once.
    {
        constexpr std::size_t samples_wanted = 256;
        // The step is at least 1, as a step of 0 would never advance. 100 records are all sampled,
        // while 1000 give step 3 and 334 samples; the rounding down means up to 511 lines may be
        // tried.
        const std::size_t step = std::max<std::size_t>(1, order.size() / samples_wanted);
        std::string scratch;
        std::size_t sampled = 0, sampled_bytes = 0;
        for (std::size_t k = 0; k < order.size(); k += step) {
            const EventRecord& record = records[order[k]];
            // No clock reading here: a record without time gets the file's time.
            const DateTime& moment = record.timestamp ? *record.timestamp : written;
            // The number is the one the line gets in the real run, so {no} takes up the same room
            // in the sample.
            fill_table(table, record, static_cast<std::int64_t>(k) + 1, moment, patterns, names,
                       used);
            scratch.clear();
            try {
                line.render_to(scratch, table.table);
            } catch (const FormatError&) {
                // A failed sample is skipped here without a report. The real run below renders the
                // same record and raises the error with the line prefix.
                continue;
            }
            ++sampled;
            sampled_bytes += scratch.size() + eol.size();
        }
        std::size_t estimate = 0;
        // If every sample failed there is no average to take; the check avoids dividing by zero.
        if (sampled > 0) {
            const double average =
                static_cast<double>(sampled_bytes) / static_cast<double>(sampled);
            // Adds 2 percent and 64 bytes of slack: an average of 30 bytes over 1000 lines
            // reserves about 30664. A low estimate costs a reallocation, not correctness.
            estimate =
                static_cast<std::size_t>(average * static_cast<double>(order.size()) * 1.02) + 64;
        }
        try {
            // Counts one line ending more than the block has feeds, as append_block_lines does.
            // For an empty block this is slightly too much, which does no harm.
            const auto block_size = [eol](const std::string& block) {
                return block.size() +
                       static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n') + 1) *
                           eol.size();
            };
            out.reserve(block_size(header) + block_size(footer) + estimate);
        } catch (const std::exception&) {
            // Only an estimate: the text may still fit while it grows.
        }
    }

    append_block_lines(out, header, eol);
    // One failing line abandons the whole text: out is local, so the caller gets the exception and
    // no partial result.
    try {
        std::int64_t number = 0;
        for (const std::uint32_t index : order) {
            const EventRecord& record = records[index];
            // A record without a time takes a fresh clock reading here, so it can differ slightly
            // from {now} and from the sampled time.
            const DateTime moment = record.timestamp ? *record.timestamp : now();
            // Numbering starts at 1 and follows the filtered and sorted order, not the order of
            // the input.
            fill_table(table, record, ++number, moment, patterns, names, used);
            line.render_to(out, table.table);
            out.append(eol);
        }
    } catch (const FormatError& error) {
        throw FormatError(LINE_MESSAGE + std::string(error.what()));
    }
    // Raised after the loop so that an error in a line takes precedence over one in the footer.
    if (footer_error) {
        std::rethrow_exception(footer_error);
    }
    append_block_lines(out, footer, eol);
    return out;
}

// Uses the context exactly as given; unlike build_text it adds no count or time of its own.
std::string RecordFormatter::build_filename(const ValueTable& context) const {
    std::string name;
    try {
        name = render_template(settings_->filename_template, context);
    } catch (const FormatError& error) {
        throw FormatError(FILENAME_MESSAGE + std::string(error.what()));
    }
    // Replaces characters that Windows does not allow in file names, one for one: "a/b:c" becomes
    // "a_b_c". Working byte by byte does not damage UTF-8, whose multi-byte characters contain no
    // ASCII bytes.
    for (char& c : name) {
        switch (c) {
            case '<':
            case '>':
            case ':':
            case '"':
            case '/':
            case '\\':
            case '|':
            case '?':
            case '*':
                c = '_';
                break;
            default:
                break;
        }
    }
    // The view points into name, so the result is returned as a new string. If only white space is
    // left, a fixed name is used instead.
    const std::string_view stripped = trim_white_space(name);
    if (stripped.empty()) {
        return "events.txt";
    }
    return std::string(stripped);
}

// Builds sample records dated today and sends them through build_text, so filters, header, footer
// and errors behave as in real output. The highest count, 20, puts the last sample at minute 1 + 3
// * 19 = 58.
std::string RecordFormatter::preview(int count) const {
    // The sample minutes run 1, 4, 7, ... and must stay below 60.
    if (count < 0 || count > 20) {
        throw std::invalid_argument("preview: count must be between 0 and 20");
    }
    const DateTime today = now();
    DateTime base;
    // Only the date is taken over from the clock; the time of day is fixed so that previews differ
    // between days and not between minutes.
    base.year = today.year;
    base.month = today.month;
    base.day = today.day;
    base.hour = 8;
    base.minute = 1;
    base.second = 12;

    std::string time_raw;
    append_int(time_raw, base.year, 4);
    time_raw.push_back('-');
    append_two(time_raw, base.month);
    time_raw.push_back('-');
    append_two(time_raw, base.day);
    time_raw.append("T08:01:12");

    std::vector<EventRecord> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EventRecord r;
        r.device_name = "เครื่องประตูหน้า";
        r.device_host = "192.168.1.64";
        // All samples share one raw time. The employee numbers differ, so duplicate removal keeps
        // every sample.
        r.time_raw = time_raw;
        DateTime moment = base;
        moment.minute = 1 + 3 * i;
        r.timestamp = moment;
        r.employee_no = std::to_string(1001 + i);
        r.person_name = "พนักงาน " + std::to_string(i + 1);
        r.card_no = "000012345" + std::to_string(i);
        r.door_no = "1";
        r.reader_no = "1";
        r.major = 5;
        r.minor = 75;
        r.verify_mode = "face";
        // Alternates the two directions so that {status} shows both as soon as there are two
        // samples.
        r.attendance = i % 2 == 0 ? "checkIn" : "checkOut";
        samples.push_back(std::move(r));
    }

    ValueTable context;
    context.emplace("device", std::string("เครื่องประตูหน้า"));
    context.emplace("ip", std::string("192.168.1.64"));
    context.emplace("start", plain_date_compact(base));
    context.emplace("end", plain_date_compact(base));
    // build_text replaces this value and "now" with its own, and since no sample is filtered out
    // the count stays the same.
    context.emplace("count", static_cast<std::int64_t>(count));
    context.emplace("now", plain_datetime(today));
    return build_text(samples, context);
}

}  // namespace marendo
