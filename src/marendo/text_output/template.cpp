// The placeholder template language: literal text with replacement fields in braces,
// rendered against a table of named values.
//
// A template is read once into a list of nodes (literal pieces and fields). Faults found
// while reading are kept as a failure node at the place where they were met, so rendering
// reports the first failure in reading order: an earlier field that names a missing value
// still wins over a brace left open further on.
//
// Characters are Unicode code points. Text is UTF-8; a byte that does not start a valid
// UTF-8 sequence counts as one character of its own and is copied through unchanged.

#include "marendo/text_output/template.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <locale.h>
#include <unicode/uchar.h>

#include "marendo/base/thread_cache.hpp"

namespace marendo {

namespace {

// No template needs widths or precisions near these; they keep a mistyped or hostile
// template from exhausting memory instead of failing.
// The output cap keeps any accepted template cheap enough to preview at every keystroke.
constexpr std::int64_t kMaxWidth = 100'000;
constexpr std::size_t kMaxOutputBytes = 1'000'000;

// Two levels of specifications may be rendered: a field's own and one nested field's.
constexpr int kTopDepth = 2;

[[noreturn]] void fail(std::string detail) {
    throw FormatError(detail);
}

std::string quote(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// ---------------------------------------------------------------- characters

// One character of UTF-8 text: its code point and its bytes. An invalid byte is a
// character of length 1 with a lone-surrogate code point (U+DC80..U+DCFF), which no
// valid text can hold, so it is never a digit, an align mark or printable.
struct Char {
    char32_t cp;
    unsigned len;
    bool valid;
};

inline bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

inline Char decode(const char* p, const char* end) {
    const auto b0 = static_cast<unsigned char>(*p);
    if (b0 < 0x80) return {b0, 1, true};
    const std::size_t avail = static_cast<std::size_t>(end - p);
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (avail >= 2 && is_cont(at(1)))
            return {char32_t((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2, true};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail >= 3 && is_cont(at(1)) && is_cont(at(2))) {
            const bool ok = (b0 == 0xE0) ? at(1) >= 0xA0 : (b0 == 0xED) ? at(1) <= 0x9F : true;
            if (ok)
                return {char32_t((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3,
                        true};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail >= 4 && is_cont(at(1)) && is_cont(at(2)) && is_cont(at(3))) {
            const bool ok = (b0 == 0xF0) ? at(1) >= 0x90 : (b0 == 0xF4) ? at(1) <= 0x8F : true;
            if (ok)
                return {char32_t((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                 (at(3) & 0x3F)),
                        4, true};
        }
    }
    return {char32_t(0xDC00 | b0), 1, false};
}

inline Char decode(std::string_view s, std::size_t pos) {
    return decode(s.data() + pos, s.data() + s.size());
}

inline bool all_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::int64_t count_chars(std::string_view s) {
    if (all_ascii(s)) return static_cast<std::int64_t>(s.size());
    std::int64_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).len;
    return n;
}

// Byte offset just past the first `n` characters of `s` (or s.size()).
std::size_t offset_of_char(std::string_view s, std::int64_t n) {
    std::size_t i = 0;
    for (; i < s.size() && n > 0; --n) i += decode(s, i).len;
    return i;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The decimal value of a character of general category Nd (any script), or -1.
inline int digit_value(const Char& c) {
    if (c.cp >= '0' && c.cp <= '9') return static_cast<int>(c.cp - '0');
    if (c.cp < 0x80 || !c.valid) return -1;
    if (u_charType(static_cast<UChar32>(c.cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
    return u_charDigitValue(static_cast<UChar32>(c.cp));
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size();) {
        const Char c = decode(s, i);
        if (digit_value(c) < 0) return false;
        i += c.len;
    }
    return true;
}

// The value of an all-digit text, saturated just above `cap`.
std::int64_t digits_value(std::string_view s, std::int64_t cap) {
    std::int64_t v = 0;
    for (std::size_t i = 0; i < s.size();) {
        const Char c = decode(s, i);
        v = std::min<std::int64_t>(v * 10 + digit_value(c), cap + 1);
        i += c.len;
    }
    return v;
}

bool printable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_hex_escape(std::string& out, std::uint32_t code) {
    static constexpr char hex[] = "0123456789abcdef";
    int digits;
    if (code <= 0xFF) {
        out += "\\x";
        digits = 2;
    } else if (code <= 0xFFFF) {
        out += "\\u";
        digits = 4;
    } else {
        out += "\\U";
        digits = 8;
    }
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
}

// The quoted form of a text: conversion "r", or "a" with every non-ASCII character escaped.
// An invalid UTF-8 byte is written as \x and its two hex digits.
std::string quoted_form(std::string_view text, bool ascii_only) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += q;
    for (std::size_t i = 0; i < text.size();) {
        const Char c = decode(text, i);
        if (!c.valid) {
            append_hex_escape(out, static_cast<unsigned char>(text[i]));
        } else if (c.cp == static_cast<char32_t>(q) || c.cp == '\\') {
            out += '\\';
            out += static_cast<char>(c.cp);
        } else if (c.cp == '\t') {
            out += "\\t";
        } else if (c.cp == '\n') {
            out += "\\n";
        } else if (c.cp == '\r') {
            out += "\\r";
        } else if (c.cp < 0x20 || c.cp == 0x7F) {
            append_hex_escape(out, c.cp);
        } else if (c.cp < 0x7F) {
            out += static_cast<char>(c.cp);
        } else if (ascii_only || !printable(c.cp)) {
            append_hex_escape(out, c.cp);
        } else {
            out.append(text.substr(i, c.len));
        }
        i += c.len;
    }
    out += q;
    return out;
}

// ---------------------------------------------------------------- specifications

// A format specification as written, before the kind of the value is known: the "0"
// before the width means different things for text and for numbers.
struct Spec {
    std::string fill;  // the fill character's bytes; empty when none was given
    char align = 0;    // '<', '>', '^', '=' or 0
    char sign = 0;     // '+', '-', ' ' or 0
    bool z = false;
    bool alternate = false;
    bool zero = false;  // an ASCII "0" directly before the width
    std::int64_t width = -1;
    char grouping = 0;  // ',', '_' or 0
    std::int64_t precision = -1;
    char frac_grouping = 0;  // ',', '_' or 0, after the precision
    char32_t type = 0;       // 0 when none was given
    std::string type_text;   // the type character's bytes, for messages
    std::string text;        // the whole specification, for messages
};

inline bool is_align(char32_t c) {
    return c == '<' || c == '>' || c == '^' || c == '=';
}

std::string spec_failure(const std::string& spec_text, std::string_view reason) {
    return "รูปแบบ " + quote(spec_text) + " " + std::string(reason);
}

// Reads a specification; a malformed one gives the failure detail instead.
std::optional<std::string> parse_spec(std::string_view s, Spec& spec) {
    spec = Spec{};
    spec.text = std::string(s);
    std::size_t pos = 0;
    const auto at_end = [&] { return pos >= s.size(); };
    const auto peek = [&]() -> Char { return decode(s, pos); };

    if (!at_end()) {
        const Char c0 = peek();
        if (pos + c0.len < s.size()) {
            const Char c1 = decode(s, pos + c0.len);
            if (is_align(c1.cp)) {
                spec.fill = std::string(s.substr(pos, c0.len));
                spec.align = static_cast<char>(c1.cp);
                pos += c0.len + 1;
            }
        }
        if (spec.align == 0 && is_align(c0.cp)) {
            spec.align = static_cast<char>(c0.cp);
            pos += 1;
        }
    }
    if (!at_end() && (s[pos] == '+' || s[pos] == '-' || s[pos] == ' ')) spec.sign = s[pos++];
    if (!at_end() && s[pos] == 'z') {
        spec.z = true;
        ++pos;
    }
    if (!at_end() && s[pos] == '#') {
        spec.alternate = true;
        ++pos;
    }
    if (spec.fill.empty() && !at_end() && s[pos] == '0') {
        spec.zero = true;
        ++pos;
    }

    bool too_large = false;
    const auto read_number = [&](std::int64_t& value) {
        int count = 0;
        std::int64_t v = 0;
        while (!at_end()) {
            const Char c = peek();
            const int d = digit_value(c);
            if (d < 0) break;
            v = std::min<std::int64_t>(v * 10 + d, kMaxWidth + 1);
            pos += c.len;
            ++count;
        }
        if (count > 0) {
            value = v;
            if (v > kMaxWidth) too_large = true;
        }
        return count;
    };

    read_number(spec.width);
    if (!at_end() && s[pos] == ',') {
        spec.grouping = ',';
        ++pos;
    }
    if (!at_end() && s[pos] == '_') {
        if (spec.grouping) return spec_failure(spec.text, "ใช้ตัวคั่นหลัก \",\" กับ \"_\" พร้อมกันไม่ได้");
        spec.grouping = '_';
        ++pos;
    }
    if (!at_end() && s[pos] == ',' && spec.grouping == '_')
        return spec_failure(spec.text, "ใช้ตัวคั่นหลัก \",\" กับ \"_\" พร้อมกันไม่ได้");

    if (!at_end() && s[pos] == '.') {
        ++pos;
        int consumed = read_number(spec.precision);
        if (!at_end() && s[pos] == ',') {
            spec.frac_grouping = ',';
            ++pos;
            ++consumed;
        }
        if (!at_end() && s[pos] == '_') {
            if (spec.frac_grouping)
                return spec_failure(spec.text, "ใช้ตัวคั่นหลัก \",\" กับ \"_\" พร้อมกันไม่ได้");
            spec.frac_grouping = '_';
            ++pos;
            ++consumed;
        }
        if (!at_end() && s[pos] == ',' && spec.frac_grouping == '_')
            return spec_failure(spec.text, "ใช้ตัวคั่นหลัก \",\" กับ \"_\" พร้อมกันไม่ได้");
        if (consumed == 0) return spec_failure(spec.text, "ต้องมีตัวเลขความละเอียดหลัง \".\"");
    }

    if (!at_end()) {
        const Char c = peek();
        if (pos + c.len < s.size()) return spec_failure(spec.text, "อ่านไม่ได้: มีอักขระเกินมาหลังชนิด");
        spec.type = c.cp;
        spec.type_text = std::string(s.substr(pos, c.len));
    }
    if (too_large)
        return spec_failure(spec.text,
                            "กำหนดความกว้างหรือความละเอียดเกิน " + std::to_string(kMaxWidth));
    if (spec.type == 'n' && spec.frac_grouping)
        return spec_failure(spec.text, "ชนิด \"n\" ใช้ตัวคั่นหลักหลังจุดทศนิยมไม่ได้");
    return std::nullopt;
}

void append_fill(std::string& out, std::string_view fill, std::int64_t count) {
    if (count <= 0) return;
    if (fill.size() == 1) {
        out.append(static_cast<std::size_t>(count), fill[0]);
        return;
    }
    out.reserve(out.size() + fill.size() * static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) out.append(fill);
}

// -------------------------------------------------------------- text values

// `notes`, when given, hears of a value cut to the precision, and of a value
// of the name it keeps whole, which is never cut.
void format_text(std::string& out, std::string_view value, const Spec& spec,
                 std::string_view name = {}, RenderNotes* notes = nullptr) {
    if (spec.grouping || spec.frac_grouping)
        fail(spec_failure(spec.text, "ใช้ตัวคั่นหลักกับค่าข้อความไม่ได้"));
    if (spec.type != 0 && spec.type != 's')
        fail(spec_failure(spec.text, "ใช้ชนิด " + quote(spec.type_text) + " กับค่าข้อความไม่ได้"));
    if (spec.sign) fail(spec_failure(spec.text, "ใช้เครื่องหมาย \"+\" \"-\" หรือช่องว่างกับค่าข้อความไม่ได้"));
    if (spec.z) fail(spec_failure(spec.text, "ใช้ \"z\" กับค่าข้อความไม่ได้"));
    if (spec.alternate) fail(spec_failure(spec.text, "ใช้ \"#\" กับค่าข้อความไม่ได้"));
    if (spec.align == '=') fail(spec_failure(spec.text, "จัดแนวแบบ \"=\" กับค่าข้อความไม่ได้"));

    if (spec.width < 0 && spec.precision < 0) {
        out.append(value);
        return;
    }
    std::int64_t len = count_chars(value);
    const std::string_view whole = value;
    const bool keep = notes != nullptr && !notes->keep_whole.empty() && name == notes->keep_whole;
    std::optional<RenderNote> note;
    const auto take_note = [&](std::int64_t room, bool kept_whole) {
        note.emplace();
        note->name = std::string(name);
        note->value = std::string(whole);
        note->room = room;
        note->kept_whole = kept_whole;
    };
    if (keep) {
        // Its column is the width, or the precision where no width is given.
        const std::int64_t room = spec.width >= 0 ? spec.width : spec.precision;
        if (room >= 0 && len > room) take_note(room, true);
    } else if (spec.precision >= 0 && len > spec.precision) {
        value = value.substr(0, offset_of_char(value, spec.precision));
        len = spec.precision;
        if (notes) take_note(spec.precision, false);
    }
    const std::int64_t pad = std::max<std::int64_t>(0, spec.width - len);
    const std::string_view fill = !spec.fill.empty() ? std::string_view(spec.fill)
                                  : spec.zero        ? std::string_view("0")
                                                     : std::string_view(" ");
    const char align = spec.align ? spec.align : '<';
    const std::int64_t left = align == '>' ? pad : align == '^' ? pad / 2 : 0;
    append_fill(out, fill, left);
    const std::size_t begin = out.size();
    out.append(value);
    append_fill(out, fill, pad - left);
    if (note) {
        note->written = std::string(value);
        note->begin = begin;
        note->end = begin + value.size();
        notes->notes.push_back(std::move(*note));
    }
}

// ----------------------------------------------------------- number layout

// How the digits before the decimal point are grouped: the group sizes as the C library's
// lconv::grouping spells them, and the separator.
struct Grouping {
    std::string sizes;      // empty: no grouping
    std::string separator;  // bytes
    std::int64_t separator_chars = 0;
};

// The digits with separators, and with leading zeros (separators continuing into them)
// until at least `min_width` characters are used.
std::string group_digits(std::string_view digits, std::int64_t min_width, const Grouping& g) {
    std::string rev;  // built from the right, reversed at the end
    rev.reserve(digits.size() + static_cast<std::size_t>(std::max<std::int64_t>(min_width, 0)) + 8);
    min_width = std::max<std::int64_t>(0, min_width);
    std::int64_t remaining = static_cast<std::int64_t>(digits.size());
    std::size_t next_digit = digits.size();
    std::size_t gi = 0;
    std::int64_t previous = 0;
    bool use_separator = false;
    bool broke = false;

    const auto next_group = [&]() -> std::int64_t {
        if (gi >= g.sizes.size()) return previous;  // repeat the last size
        const auto ch = static_cast<signed char>(g.sizes[gi]);
        if (ch == CHAR_MAX || ch <= 0) return 0;  // no further grouping
        previous = ch;
        ++gi;
        return ch;
    };
    const auto emit = [&](std::int64_t n_chars, std::int64_t n_zeros) {
        if (use_separator) rev.append(g.separator.rbegin(), g.separator.rend());
        for (std::int64_t i = 0; i < n_chars; ++i) rev += digits[--next_digit];
        rev.append(static_cast<std::size_t>(n_zeros), '0');
    };

    std::int64_t len;
    while ((len = next_group()) > 0) {
        len = std::min(len, std::max({remaining, min_width, std::int64_t{1}}));
        const std::int64_t n_zeros = std::max<std::int64_t>(0, len - remaining);
        const std::int64_t n_chars = std::max<std::int64_t>(0, std::min(remaining, len));
        emit(n_chars, n_zeros);
        use_separator = true;
        remaining -= n_chars;
        min_width -= len;
        if (remaining <= 0 && min_width <= 0) {
            broke = true;
            break;
        }
        min_width -= g.separator_chars;
    }
    if (!broke) {
        len = std::max({remaining, min_width, std::int64_t{1}});
        const std::int64_t n_zeros = std::max<std::int64_t>(0, len - remaining);
        const std::int64_t n_chars = std::max<std::int64_t>(0, std::min(remaining, len));
        emit(n_chars, n_zeros);
    }
    std::reverse(rev.begin(), rev.end());
    return rev;
}

// The parts of a laid-out number, in order, with the padding worked out from the spec:
// [lpad][sign][prefix][spad][grouped digits][decimal point][fraction][remainder][rpad]
struct NumberParts {
    bool negative = false;
    std::string prefix;     // "0x" and the like (ASCII)
    std::string digits;     // digits before the point (ASCII)
    std::string decimal;    // the decimal point, or empty
    std::string fraction;   // digits after the point (ASCII)
    std::string remainder;  // exponent, "%", or the character of type c
    std::int64_t remainder_chars = 0;
    Grouping grouping;
    char frac_separator = 0;
};

void lay_out_number(std::string& out, const NumberParts& n, const Spec& spec, std::string_view fill,
                    char align) {
    std::int64_t n_sign = 0;
    char sign = 0;
    if (spec.sign == '+') {
        n_sign = 1;
        sign = n.negative ? '-' : '+';
    } else if (spec.sign == ' ') {
        n_sign = 1;
        sign = n.negative ? '-' : ' ';
    } else if (n.negative) {
        n_sign = 1;
        sign = '-';
    }

    std::string fraction = n.fraction;
    if (n.frac_separator && fraction.size() > 3) {
        std::string grouped;
        for (std::size_t i = 0; i < fraction.size(); ++i) {
            if (i > 0 && i % 3 == 0) grouped += n.frac_separator;
            grouped += fraction[i];
        }
        fraction = std::move(grouped);
    }

    const std::int64_t non_digit = n_sign + static_cast<std::int64_t>(n.prefix.size()) +
                                   count_chars(n.decimal) +
                                   static_cast<std::int64_t>(fraction.size()) + n.remainder_chars;
    const std::int64_t min_width = (fill == "0" && align == '=') ? spec.width - non_digit : 0;
    const std::string grouped =
        n.digits.empty() ? std::string() : group_digits(n.digits, min_width, n.grouping);

    const std::int64_t padding = spec.width - (non_digit + count_chars(grouped));
    std::int64_t lpad = 0, spad = 0, rpad = 0;
    if (padding > 0) {
        switch (align) {
            case '<':
                rpad = padding;
                break;
            case '^':
                lpad = padding / 2;
                rpad = padding - lpad;
                break;
            case '=':
                spad = padding;
                break;
            default:
                lpad = padding;
                break;
        }
    }
    append_fill(out, fill, lpad);
    if (sign) out += sign;
    out += n.prefix;
    append_fill(out, fill, spad);
    out += grouped;
    out += n.decimal;
    out += fraction;
    out += n.remainder;
    append_fill(out, fill, rpad);
}

Grouping fixed_grouping(char separator, int size) {
    Grouping g;
    if (separator) {
        g.sizes = std::string(1, static_cast<char>(size));
        g.separator = std::string(1, separator);
        g.separator_chars = 1;
    }
    return g;
}

// Digit grouping of the process's numeric conventions (type n).
Grouping locale_grouping() {
    Grouping g;
    // localeconv's strings may be overwritten by a later call; copy them at once.
    const std::lconv* lc = std::localeconv();
    if (lc != nullptr) {
        g.sizes = lc->grouping ? lc->grouping : "";
        g.separator = lc->thousands_sep ? lc->thousands_sep : "";
    }
    if (g.separator.empty()) g.sizes.clear();
    g.separator_chars = count_chars(g.separator);
    return g;
}

// printf's decimal point follows LC_NUMERIC, which the toolkit sets from the
// environment on Linux ("1,50" under de_DE). Numbers are laid out in the C
// locale on this thread while printf runs; only type n asks for the process's
// conventions. On Windows the program never changes the C library's locale.
class CNumbers final {
public:
#ifdef _WIN32
    CNumbers() = default;
#else
    CNumbers() : previous_(c_numbers() ? uselocale(c_numbers()) : locale_t{}) {}
    ~CNumbers() {
        if (previous_) uselocale(previous_);
    }

private:
    static locale_t c_numbers() {
        static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
        return locale;
    }
    locale_t previous_;
#endif
    CNumbers(const CNumbers&) = delete;
    CNumbers& operator=(const CNumbers&) = delete;
};

std::string spell_int(std::int64_t v, int base, bool upper) {
    const std::uint64_t magnitude =
        v < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    char buf[72];
    const auto r = std::to_chars(buf, buf + sizeof buf, magnitude, base);
    std::string s(buf, r.ptr);
    if (upper)
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void append_decimal(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

bool is_float_type(char32_t t) {
    return t == 'e' || t == 'E' || t == 'f' || t == 'F' || t == 'g' || t == 'G' || t == '%';
}

bool is_integer_type(char32_t t) {
    return t == 0 || t == 'd' || t == 'b' || t == 'o' || t == 'x' || t == 'X' || t == 'c' ||
           t == 'n';
}

void format_int(std::string& out, std::int64_t value, const Spec& spec) {
    const char32_t type = spec.type;
    if (!is_integer_type(type) && !is_float_type(type))
        fail(spec_failure(spec.text, "ใช้ชนิด " + quote(spec.type_text) + " กับค่าตัวเลขไม่ได้"));
    if (spec.grouping) {
        const bool ok =
            type == 0 || type == 'd' || is_float_type(type) ||
            (spec.grouping == '_' && (type == 'b' || type == 'o' || type == 'x' || type == 'X'));
        if (!ok)
            fail(spec_failure(spec.text, "ใช้ตัวคั่นหลัก " + quote(std::string(1, spec.grouping)) +
                                             " กับชนิด " + quote(spec.type_text) + " ไม่ได้"));
    }

    const std::string_view fill = !spec.fill.empty() ? std::string_view(spec.fill)
                                  : spec.zero        ? std::string_view("0")
                                                     : std::string_view(" ");
    const char align = spec.align ? spec.align : spec.zero ? '=' : '>';

    NumberParts n;
    if (is_integer_type(type)) {
        if (spec.precision >= 0 || spec.frac_grouping)
            fail(spec_failure(spec.text, "ใช้ความละเอียด (จุดทศนิยม) กับค่าตัวเลขชนิดจำนวนเต็มไม่ได้"));
        if (spec.z) fail(spec_failure(spec.text, "ใช้ \"z\" กับค่าตัวเลขชนิดจำนวนเต็มไม่ได้"));
        if (type == 'c') {
            if (spec.sign) fail(spec_failure(spec.text, "ใช้เครื่องหมายกับชนิด \"c\" ไม่ได้"));
            if (spec.alternate) fail(spec_failure(spec.text, "ใช้ \"#\" กับชนิด \"c\" ไม่ได้"));
            if (value < 0 || value > 0x10FFFF)
                fail(spec_failure(spec.text,
                                  "รหัสอักขระ " + std::to_string(value) + " อยู่นอกช่วง 0 ถึง 0x10FFFF"));
            // A lone surrogate cannot be written in UTF-8; it stands as U+FFFD.
            const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
            append_utf8(n.remainder, surrogate ? char32_t(0xFFFD) : static_cast<char32_t>(value));
            n.remainder_chars = 1;
        } else {
            int base = 10;
            const char* prefix = "";
            switch (type) {
                case 'b':
                    base = 2;
                    prefix = "0b";
                    break;
                case 'o':
                    base = 8;
                    prefix = "0o";
                    break;
                case 'x':
                    base = 16;
                    prefix = "0x";
                    break;
                case 'X':
                    base = 16;
                    prefix = "0X";
                    break;
                default:
                    break;
            }
            n.negative = value < 0;
            n.digits = spell_int(value, base, type == 'X');
            if (spec.alternate) n.prefix = prefix;
            if (type == 'n')
                n.grouping = locale_grouping();
            else
                n.grouping = fixed_grouping(spec.grouping, base == 10 ? 3 : 4);
        }
    } else {
        // Floating types: the value as a double, laid out by printf.
        double v = static_cast<double>(value);
        char conv = static_cast<char>(type);
        bool percent = false;
        if (type == '%') {
            v *= 100;
            conv = 'f';
            percent = true;
        }
        const int precision = spec.precision < 0 ? 6 : static_cast<int>(spec.precision);
        char format[8] = "%";
        std::size_t fi = 1;
        if (spec.alternate) format[fi++] = '#';
        format[fi++] = '.';
        format[fi++] = '*';
        format[fi++] = conv;
        format[fi] = '\0';
        char small[64];
        std::string big;
        const char* text = small;
        [[maybe_unused]] const CNumbers c_numbers;
        int len = std::snprintf(small, sizeof small, format, precision, v);
        if (len < 0) fail(spec_failure(spec.text, "จัดรูปตัวเลขไม่ได้"));
        if (static_cast<std::size_t>(len) >= sizeof small) {
            big.resize(static_cast<std::size_t>(len) + 1);
            std::snprintf(big.data(), big.size(), format, precision, v);
            text = big.data();
        }
        std::string_view s(text, static_cast<std::size_t>(len));
        if (!s.empty() && s[0] == '-') {
            n.negative = true;
            s.remove_prefix(1);
        }
        std::size_t i = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        n.digits = std::string(s.substr(0, i));
        if (i < s.size() && s[i] == '.') {
            n.decimal = ".";
            ++i;
            const std::size_t f = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            n.fraction = std::string(s.substr(f, i - f));
        }
        n.remainder = std::string(s.substr(i));
        if (percent) n.remainder += '%';
        n.remainder_chars = static_cast<std::int64_t>(n.remainder.size());
        n.grouping = fixed_grouping(spec.grouping, 3);
        n.frac_separator = spec.frac_grouping;
    }
    lay_out_number(out, n, spec, fill, align);
}

// ------------------------------------------------------------------ lookup

// A name to look up in a ValueTable. The table's comparator is transparent, so find() takes
// this key and compares it with an inline byte loop: names are a few bytes long and most
// comparisons end at the first byte, where a call to memcmp costs more than the work.
struct NameKey {
    std::string_view name;
};

inline int compare_names(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

inline bool operator<(const std::string& a, const NameKey& b) {
    return compare_names(a, b.name) < 0;
}
inline bool operator<(const NameKey& a, const std::string& b) {
    return compare_names(a.name, b) < 0;
}

inline ValueTable::const_iterator find_value(const ValueTable& values, std::string_view name) {
    return values.find(NameKey{name});
}

// ------------------------------------------------------------------ nodes

struct Part {
    enum class Kind : unsigned char { index, bad_index, failure };
    Kind kind;
    std::int64_t index = 0;
    std::string text;  // the index as written, or the failure detail
};

enum class SpecKind : unsigned char { none, empty, fixed, fixed_failure, nested, too_deep };

struct Node {
    enum class Kind : unsigned char { literal, field, failure };
    Kind kind = Kind::literal;
    std::string text;  // literal text, failure detail, or the field's base name
    // Where the node stands in its template, in bytes: from its first brace to
    // just past its last (a failure: to the end of the template).
    std::size_t at = 0;
    std::size_t end = 0;

    // Fields only.
    bool plain = false;  // just a name: no index, conversion or specification
    std::string name_failure;
    std::vector<Part> parts;
    char32_t conversion = 0;
    std::string conversion_text;
    SpecKind spec_kind = SpecKind::none;
    Spec spec;
    std::string spec_failure;
    std::vector<Node> nested;
};

Node failure_node(std::string detail) {
    Node n;
    n.kind = Node::Kind::failure;
    n.text = std::move(detail);
    return n;
}

const char* const kSingleClose = "พบ \"}\" เดี่ยว (ถ้าต้องการตัว } ให้เขียน \"}}\")";
const char* const kSingleOpen = "พบ \"{\" เดี่ยวที่ท้ายแม่แบบ (ถ้าต้องการตัว { ให้เขียน \"{{\")";
const char* const kNotClosed = "ตัวแปรไม่มี \"}\" ปิด";

// Splits a field name into its base name and its [index] parts.
void read_field_name(std::string_view name, Node& field) {
    std::size_t base_end = 0;
    while (base_end < name.size() && name[base_end] != '.' && name[base_end] != '[') ++base_end;
    field.text = std::string(name.substr(0, base_end));
    if (field.text.empty())
        field.name_failure = "ตัวแปรต้องมีชื่อ เช่น {id}";
    else if (all_digits(field.text))
        field.name_failure = "ชื่อตัวแปรเป็นตัวเลขล้วนไม่ได้: " + quote(field.text);

    std::size_t q = base_end;
    while (q < name.size()) {
        const char c = name[q++];
        Part part{Part::Kind::failure, 0, {}};
        if (c == '.') {
            std::size_t e = q;
            while (e < name.size() && name[e] != '.' && name[e] != '[') ++e;
            part.text = "ไม่รองรับการอ้างถึงด้วยจุด: " + quote("." + std::string(name.substr(q, e - q)));
            field.parts.push_back(std::move(part));
            return;
        }
        if (c != '[') {
            part.text = "หลัง \"]\" มีอักขระที่ใช้ไม่ได้ในชื่อตัวแปร";
            field.parts.push_back(std::move(part));
            return;
        }
        const std::size_t close = name.find(']', q);
        if (close == std::string_view::npos) {
            part.text = "ขาด \"]\" ในชื่อตัวแปร";
            field.parts.push_back(std::move(part));
            return;
        }
        const std::string_view index = name.substr(q, close - q);
        q = close + 1;
        if (index.empty()) {
            part.text = "ตำแหน่งใน \"[]\" ว่างไม่ได้";
            field.parts.push_back(std::move(part));
            return;
        }
        part.text = "[" + std::string(index) + "]";
        if (all_digits(index)) {
            part.kind = Part::Kind::index;
            part.index = digits_value(index, INT64_MAX / 16);
        } else {
            part.kind = Part::Kind::bad_index;
        }
        field.parts.push_back(std::move(part));
    }
}

std::vector<Node> read_template(std::string_view s, int depth);

// Reads one field from just after its "{"; `pos` ends just after its "}".
Node read_field(std::string_view s, std::size_t& pos, int depth) {
    const std::size_t n = s.size();
    const std::size_t name_start = pos;
    char c = 0;
    while (pos < n) {
        c = s[pos++];
        if (c == '{') return failure_node("พบ \"{\" ในชื่อตัวแปร");
        if (c == '[') {
            while (pos < n && s[pos] != ']') ++pos;
            continue;
        }
        if (c == '}' || c == ':' || c == '!') break;
    }
    if (c != '}' && c != ':' && c != '!') return failure_node(kNotClosed);

    Node field;
    field.kind = Node::Kind::field;
    read_field_name(s.substr(name_start, pos - 1 - name_start), field);

    if (c == '!') {
        if (pos >= n) return failure_node(kNotClosed);
        const Char conv = decode(s, pos);
        field.conversion = conv.cp;
        field.conversion_text = std::string(s.substr(pos, conv.len));
        pos += conv.len;
        if (pos >= n) return failure_node(kNotClosed);
        const char after = s[pos++];
        if (after == '}')
            c = '}';
        else if (after != ':')
            return failure_node("หลังรหัสแปลง \"!" + field.conversion_text +
                                "\" ต้องตามด้วย \":\" หรือ \"}\"");
    }
    if (c != '}') {
        // The specification runs to the "}" that closes the field's own level.
        const std::size_t spec_start = pos;
        int level = 1;
        bool has_field = false;
        while (pos < n) {
            const char d = s[pos++];
            if (d == '{') {
                has_field = true;
                ++level;
            } else if (d == '}' && --level == 0) {
                break;
            }
        }
        if (level != 0) return failure_node(kNotClosed);
        const std::string_view spec_text = s.substr(spec_start, pos - 1 - spec_start);
        if (has_field) {
            if (depth - 1 <= 0) {
                field.spec_kind = SpecKind::too_deep;
                field.spec_failure = "ตัวแปรซ้อนในรูปแบบได้เพียงชั้นเดียว";
            } else {
                field.spec_kind = SpecKind::nested;
                field.nested = read_template(spec_text, depth - 1);
            }
        } else if (spec_text.empty()) {
            field.spec_kind = SpecKind::empty;
        } else if (auto failure = parse_spec(spec_text, field.spec)) {
            field.spec_kind = SpecKind::fixed_failure;
            field.spec_failure = std::move(*failure);
        } else {
            field.spec_kind = SpecKind::fixed;
        }
    }
    field.plain = field.name_failure.empty() && field.parts.empty() && field.conversion == 0 &&
                  (field.spec_kind == SpecKind::none || field.spec_kind == SpecKind::empty);
    return field;
}

std::vector<Node> read_template(std::string_view s, int depth) {
    std::vector<Node> nodes;
    nodes.reserve(2 * static_cast<std::size_t>(std::count(s.begin(), s.end(), '{')) + 1);
    std::string literal;
    const auto flush = [&] {
        if (!literal.empty()) {
            Node node;
            node.text = std::move(literal);
            nodes.push_back(std::move(node));
            literal.clear();
        }
    };
    const std::size_t n = s.size();
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t i = pos;
        while (i < n && s[i] != '{' && s[i] != '}') ++i;
        literal.append(s.substr(pos, i - pos));
        if (i == n) break;
        const char c = s[i];
        if (i + 1 < n && s[i + 1] == c) {  // "{{" or "}}"
            literal += c;
            pos = i + 2;
            continue;
        }
        flush();
        if (c == '}' || i + 1 == n) {
            Node failure = failure_node(c == '}' ? kSingleClose : kSingleOpen);
            failure.at = i;
            failure.end = i + 1;
            nodes.push_back(std::move(failure));
            return nodes;
        }
        pos = i + 1;
        Node field = read_field(s, pos, depth);
        const bool failed = field.kind == Node::Kind::failure;
        field.at = i;
        field.end = failed ? n : pos;
        nodes.push_back(std::move(field));
        if (failed) return nodes;
    }
    flush();
    return nodes;
}

// ---------------------------------------------------------------- rendering

void render_nodes(const std::vector<Node>& nodes, const ValueTable& values, std::string& out,
                  std::size_t start);

void render_field(const Node& f, const ValueTable& values, std::string& out,
                  RenderNotes* notes = nullptr) {
    if (!f.name_failure.empty()) fail(f.name_failure);
    const auto it = find_value(values, f.text);
    if (it == values.end()) fail(quoted_form(f.text, false));

    // The value: a whole number, or text viewed in place or held in `owned`.
    const std::int64_t* number = std::get_if<std::int64_t>(&it->second);
    std::string_view text;
    std::string owned;
    if (!number) text = std::get<std::string>(it->second);

    for (const Part& part : f.parts) {
        if (part.kind == Part::Kind::failure) fail(part.text);
        if (number) fail("ค่าตัวเลขใช้ตำแหน่ง " + part.text + " ไม่ได้");
        if (part.kind == Part::Kind::bad_index) fail("ตำแหน่ง " + part.text + " ต้องเป็นตัวเลข");
        const std::size_t at = offset_of_char(text, part.index);
        if (at >= text.size()) fail("ตำแหน่ง " + part.text + " เกินความยาวของค่า");
        text = text.substr(at, decode(text, at).len);
    }

    std::int64_t number_value = number ? *number : 0;
    if (f.conversion != 0) {
        if (f.conversion != 's' && f.conversion != 'r' && f.conversion != 'a')
            fail("รหัสแปลง " + quote("!" + f.conversion_text) + " ไม่รู้จัก (ใช้ได้ !s !r !a)");
        if (number) {
            owned.clear();
            append_decimal(owned, *number);
            number = nullptr;
            text = owned;
        } else if (f.conversion != 's') {
            owned = quoted_form(text, f.conversion == 'a');
            text = owned;
        }
    }

    const Spec* spec = nullptr;
    Spec dynamic;
    switch (f.spec_kind) {
        case SpecKind::none:
        case SpecKind::empty:
            break;
        case SpecKind::fixed:
            spec = &f.spec;
            break;
        case SpecKind::fixed_failure:
        case SpecKind::too_deep:
            fail(f.spec_failure);
        case SpecKind::nested: {
            std::string rendered;
            render_nodes(f.nested, values, rendered, 0);
            if (!rendered.empty()) {
                if (auto failure = parse_spec(rendered, dynamic)) fail(std::move(*failure));
                spec = &dynamic;
            }
            break;
        }
    }

    if (number) {
        if (spec)
            format_int(out, number_value, *spec);
        else
            append_decimal(out, number_value);
    } else if (spec) {
        format_text(out, text, *spec, f.text, notes);
    } else {
        out.append(text);
    }
}

void render_nodes(const std::vector<Node>& nodes, const ValueTable& values, std::string& out,
                  std::size_t start) {
    for (const Node& node : nodes) {
        switch (node.kind) {
            case Node::Kind::literal:
                out.append(node.text);
                break;
            case Node::Kind::failure:
                fail(node.text);
            case Node::Kind::field:
                if (node.plain) {
                    const auto it = find_value(values, node.text);
                    if (it == values.end()) fail(quoted_form(node.text, false));
                    if (const auto* s = std::get_if<std::string>(&it->second))
                        out.append(*s);
                    else
                        append_decimal(out, std::get<std::int64_t>(it->second));
                } else {
                    render_field(node, values, out);
                    if (out.size() - start > kMaxOutputBytes)
                        fail("ผลลัพธ์ยาวเกิน " + std::to_string(kMaxOutputBytes) + " ไบต์");
                }
                break;
        }
    }
}

// A compiled template's rendering program: each step appends a literal piece and then
// renders one field (or raises the template's failure). Fewer, smaller steps than nodes
// keep the per-line loop short.
struct Step {
    std::string_view literal;
    const Node* node = nullptr;  // null for a trailing literal
};

void render_steps(const std::vector<Step>& steps, const ValueTable& values, std::string& out,
                  std::size_t start, RenderNotes* notes = nullptr) {
    for (const Step& step : steps) {
        out.append(step.literal);
        const Node* node = step.node;
        if (node == nullptr) continue;
        if (node->plain) {
            const auto it = find_value(values, node->text);
            if (it == values.end()) fail(quoted_form(node->text, false));
            if (const auto* s = std::get_if<std::string>(&it->second))
                out.append(*s);
            else
                append_decimal(out, *std::get_if<std::int64_t>(&it->second));
        } else if (node->kind == Node::Kind::failure) {
            fail(node->text);
        } else {
            render_field(*node, values, out, notes);
            if (out.size() - start > kMaxOutputBytes)
                fail("ผลลัพธ์ยาวเกิน " + std::to_string(kMaxOutputBytes) + " ไบต์");
        }
    }
}

}  // namespace

struct CompiledTemplate::Impl {
    std::string source;
    std::vector<Node> nodes;  // never changed after compile(): the steps point into it
    std::vector<Step> steps;
    std::size_t size_hint = 0;  // a first guess at a rendered line's size, to allocate once
};

CompiledTemplate::CompiledTemplate() : impl_(std::make_shared<const Impl>()) {}

CompiledTemplate::CompiledTemplate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

CompiledTemplate CompiledTemplate::compile(std::string_view tmpl) {
    auto impl = std::make_shared<Impl>();
    impl->source = std::string(tmpl);
    impl->nodes = read_template(tmpl, kTopDepth);
    std::string_view pending;
    for (const Node& node : impl->nodes) {
        if (node.kind == Node::Kind::literal) {
            pending = node.text;  // read_template never leaves two literals side by side
            impl->size_hint += node.text.size();
        } else {
            impl->steps.push_back(Step{pending, &node});
            pending = {};
            impl->size_hint += 48;
        }
    }
    if (!pending.empty()) impl->steps.push_back(Step{pending, nullptr});
    return CompiledTemplate(std::move(impl));
}

std::string CompiledTemplate::render(const ValueTable& values) const {
    std::string out;
    out.reserve(impl_->size_hint);
    render_steps(impl_->steps, values, out, 0);
    return out;
}

void CompiledTemplate::render_to(std::string& out, const ValueTable& values) const {
    const std::size_t mark = out.size();
    try {
        render_steps(impl_->steps, values, out, mark);
    } catch (...) {
        out.resize(mark);
        throw;
    }
}

void CompiledTemplate::render_to(std::string& out, const ValueTable& values,
                                 RenderNotes& notes) const {
    const std::size_t mark = out.size();
    const std::size_t noted = notes.notes.size();
    try {
        render_steps(impl_->steps, values, out, mark, &notes);
    } catch (...) {
        out.resize(mark);
        notes.notes.resize(noted);
        throw;
    }
}

const std::string& CompiledTemplate::source() const {
    return impl_->source;
}

namespace {

// The one-shot callers (header, footer, file name, the preview's lines) render
// the same few templates over and over; each thread keeps the last ones it
// compiled, so the text is read once rather than at every call. Per thread,
// because lookups must stay cheaper than a lock.
constexpr std::size_t kCachedTemplates = 8;
constexpr std::size_t kCachedTemplateBytes = 4096;

const CompiledTemplate* cached_template(std::string_view tmpl) {
    struct Entry {
        std::string text;
        CompiledTemplate compiled;
    };
    struct Cache {
        std::array<Entry, kCachedTemplates> entries;
        std::size_t filled = 0;
        std::size_t next = 0;
    };
    Cache& cache = thread_cache<Cache>();
    auto& entries = cache.entries;
    std::size_t& filled = cache.filled;
    std::size_t& next = cache.next;
    if (tmpl.size() > kCachedTemplateBytes) return nullptr;
    for (std::size_t i = 0; i < filled; ++i)
        if (entries[i].text == tmpl) return &entries[i].compiled;
    // Built aside first, so a failure leaves no entry whose text and template differ.
    Entry fresh{std::string(tmpl), CompiledTemplate::compile(tmpl)};
    const std::size_t slot = next;
    entries[slot] = std::move(fresh);
    next = (slot + 1) % kCachedTemplates;
    filled = std::max(filled, slot + 1);
    return &entries[slot].compiled;
}

}  // namespace

std::string render_template(std::string_view tmpl, const ValueTable& values) {
    if (const CompiledTemplate* compiled = cached_template(tmpl)) return compiled->render(values);
    std::string out;
    render_nodes(read_template(tmpl, kTopDepth), values, out, 0);
    return out;
}

}  // namespace marendo

namespace marendo {

namespace {

// A part of the template as the clerk typed it, short enough for one line:
// a position in characters means nothing to someone who never counts them.
std::string snippet(std::string_view text) {
    constexpr std::int64_t kMostChars = 20;
    if (count_chars(text) <= kMostChars) return std::string(text);
    return std::string(text.substr(0, offset_of_char(text, kMostChars))) + "…";
}

// The last few characters before `at`, for a fault that has no text of its own.
std::string text_before(std::string_view tmpl, std::size_t at) {
    constexpr std::int64_t kMostChars = 12;
    const std::string_view before = tmpl.substr(0, at);
    const std::int64_t chars = count_chars(before);
    if (chars <= kMostChars) return std::string(before);
    return "…" + std::string(before.substr(offset_of_char(before, chars - kMostChars)));
}

}  // namespace

std::optional<TemplateProblem> find_template_problem(std::string_view tmpl,
                                                     const ValueTable& values) {
    const std::vector<Node> nodes = read_template(tmpl, kTopDepth);
    for (const Node& node : nodes) {
        if (node.kind == Node::Kind::literal) continue;
        TemplateProblem problem;
        problem.start = count_chars(tmpl.substr(0, node.at));
        problem.length = count_chars(tmpl.substr(node.at, node.end - node.at));
        const std::string part = "“" + snippet(tmpl.substr(node.at, node.end - node.at)) + "”";
        if (node.kind == Node::Kind::failure) {
            if (node.text == kNotClosed)
                problem.message = "ตัวแปร " + part + " ไม่มี } ปิด";
            else if (node.text == kSingleClose)
                problem.message = node.at == 0
                                      ? std::string("พบ } เดี่ยวที่ต้นแม่แบบ (ถ้าต้องการตัว } ให้เขียน }})")
                                      : "พบ } เดี่ยวต่อจาก “" + text_before(tmpl, node.at) +
                                            "” (ถ้าต้องการตัว } ให้เขียน }})";
            else if (node.text == kSingleOpen)
                problem.message = "พบ { เดี่ยวที่ท้ายแม่แบบ (ถ้าต้องการตัว { ให้เขียน {{)";
            else
                problem.message = "ตัวแปร " + part + ": " + node.text;
            return problem;
        }
        if (node.name_failure.empty() && find_value(values, node.text) == values.end()) {
            problem.message = "ไม่รู้จักตัวแปร {" + node.text + "}";
            return problem;
        }
        try {
            std::string scratch;
            render_field(node, values, scratch);
        } catch (const FormatError& failure) {
            problem.message = "ตัวแปร " + std::string(tmpl.substr(node.at, node.end - node.at)) +
                              ": " + failure.what();
            return problem;
        }
    }
    return std::nullopt;
}

}  // namespace marendo
