#pragma once

// Text helpers every layer uses: UTF-8 checks and repair, white space and
// plain decimal numbers. Plain C++ over bytes, so the lowest modules can use
// them without a Unicode library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marendo {

// ---- UTF-8 ----
//
// Well-formed means what Unicode calls well-formed: no overlong forms, no
// surrogates, nothing above U+10FFFF. An ill-formed part is cut into "maximal
// subparts" (the longest start of a valid sequence, or one byte), each of
// which stands for one U+FFFD when the text is repaired; this is the practice
// of the W3C encoding standard and of ICU.

// The code point whose sequence begins at byte `at` (which must lie inside
// `text`), with `length` set to the bytes it takes. For an ill-formed sequence
// -1, with `length` the size of its maximal subpart (at least 1).
std::int32_t next_code_point(std::string_view text, std::size_t at, std::size_t& length);

bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);
// The same without a copy when the bytes are well-formed already (the usual
// case); otherwise the repaired text is put in `storage` and viewed from there.
std::string_view repair_utf8(std::string_view bytes, std::string& storage);
// The repaired text appended to `out`.
void append_repaired_utf8(std::string& out, std::string_view bytes);

// ---- white space ----
//
// White space is the Unicode White_Space set plus the four information
// separators U+001C-U+001F (which Python-style stripping also drops):
//   U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680, U+2000-200A,
//   U+2028, U+2029, U+202F, U+205F, U+3000.
// Zero-width characters (U+200B, U+FEFF) are not white space. Bytes that are
// not well-formed UTF-8 never are.

bool is_white_space(char32_t c);

// The byte length of the white-space character that begins at byte `at` of
// `text`, or 0 when none does.
std::size_t white_space_length(std::string_view text, std::size_t at);

// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The C library's blanks in the "C" locale: space, \t, \n, \v, \f and \r.
// Numbers written in a file or sent by a terminal are read with these only.
constexpr bool is_ascii_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// `text` without ASCII blanks at either end.
std::string_view trim_ascii_blanks(std::string_view text);

// ---- numbers ----

// A decimal whole number: an optional "+" or "-", then one or more ASCII digits
// and nothing else. Nothing when the text is not that or the number lies
// outside the 64-bit range.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text);

// The ASCII digits at `pos`, at least `min_digits` (1 or more) and at most
// `max_digits` (18 at most, so any run of them fits), as a number; `pos` moves
// past them. Nothing, and `pos` unmoved, when fewer digits are there. A sign
// is not a digit.
std::optional<std::int64_t> read_digits(std::string_view text, std::size_t& pos,
                                        std::size_t min_digits, std::size_t max_digits);

// The whole of `text` as `min_digits` to `max_digits` ASCII digits.
std::optional<std::int64_t> all_digits_value(std::string_view text, std::size_t min_digits,
                                             std::size_t max_digits);

}  // namespace marendo
