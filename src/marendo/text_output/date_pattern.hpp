#pragma once

// The date and time codes of the output files: the C library's conversion
// codes ("%d/%m/%Y"), "#" for a number without leading zeros, and the
// Buddhist-era year. A pattern is read once and applied to any number of
// moments; the moment's own fields are written, never converted to a zone.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/base/datetime.hpp"

namespace marendo {

class DatePattern {
public:
    DatePattern() = default;  // writes nothing

    // With `buddhist_year`, "%Y" and then "%y" are replaced as plain text by the
    // Buddhist year (the common-era year + 543) before the codes are read. A
    // pattern with a code the conversion rejects is kept: it writes the
    // fallback below.
    static DatePattern compile(std::string_view pattern, bool buddhist_year);

    // Appends `moment` written with the pattern; never fails. A rejected
    // pattern writes "YYYY-MM-DD HH:MM:SS" and the moment's offset, if any.
    void append_to(std::string& out, const DateTime& moment) const;
    std::string format(const DateTime& moment) const;

private:
    enum class Code : std::uint8_t {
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
        DayName,        // "Sun" to "Sat"
        DayNameFull,    // "Sunday" to "Saturday"
        MonthName,      // "Jan" to "Dec"
        MonthNameFull,  // "January" to "December"
        AmPm,           // "AM" or "PM"
    };
    struct Op {
        Code code = Code::Literal;
        bool no_pad = false;                   // "#": no leading zeros
        std::uint32_t offset = 0, length = 0;  // literal bytes
    };

    void add_literal(std::string_view text);
    void add_code(Code code, bool no_pad = false);
    // Padded codes with `between` written between them ("%H:%M:%S").
    void add_joined(std::initializer_list<Code> codes, std::string_view between);
    // The code after "%" (and "#"); false for one that is not known.
    bool add_directive(char code, bool no_pad);

    bool valid_ = true;
    std::string literals_;
    std::vector<Op> ops_;
};

// A code in a date pattern that shows a time ("%M", the minute, typed for
// "%m", the month), or in a time pattern one that shows a date: a one-letter
// slip that gives believable wrong dates, so the editor flags it and a run
// asks before it writes. `message` is the Thai question that names the code.
struct PatternDoubt {
    std::string code;  // as written, "%M" or "%#M"
    std::string message;
    bool operator==(const PatternDoubt&) const = default;
};
enum class PatternKind { date, time };
// The doubtful codes of `pattern`, in the order they stand, each code once.
std::vector<PatternDoubt> pattern_doubts(std::string_view pattern, PatternKind kind);

// "YYYYMMDD".
std::string plain_date_compact(const DateTime& moment);

// `value` in decimal, with leading zeros up to `width` characters (a minus
// sign counts toward the width).
void append_zero_padded(std::string& out, std::int64_t value, int width);

}  // namespace marendo
