// UTF-8 checks and repair, white space and decimal numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "marendo/base/text.hpp"

namespace marendo {
namespace {

constexpr const char* FFFD = "\xEF\xBF\xBD";

TEST(Utf8, InvalidUtf8IsReplacedPerMaximalSubpart) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"รหัส", "รหัส"},
        {"\xff", "\xEF\xBF\xBD"},
        {"a\xe0\x80"
         "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},                             // E0 80: two replacements
        {"\xf0\x9f\x98", "\xEF\xBF\xBD"},  // cut-off four-byte sequence: one
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out);
}

TEST(Utf8, ValidationAndRepairAgreeOnATable) {
    const struct {
        std::string bytes;
        bool valid;
        std::string repaired;
    } cases[] = {
        {"", true, ""},
        {"ascii only, longer than eight bytes", true, "ascii only, longer than eight bytes"},
        {"\xC2\xA0", true, "\xC2\xA0"},                  // two bytes
        {"\xE0\xB8\x81", true, "\xE0\xB8\x81"},          // Thai ko kai, three bytes
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},  // four bytes
        {"\xEF\xBF\xBE", true, "\xEF\xBF\xBE"},          // a noncharacter is well-formed
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\xF4\x90\x80\x80", false, std::string(FFFD) + FFFD + FFFD + FFFD},  // above it
        {"\xC1\xBF", false, std::string(FFFD) + FFFD},                        // overlong
        {"\xE0\x9F\xBF", false, std::string(FFFD) + FFFD + FFFD},             // overlong
        {"\xF0\x8F\xBF\xBF", false, std::string(FFFD) + FFFD + FFFD + FFFD},  // overlong
        {"\xE0\xA0\x80", true, "\xE0\xA0\x80"},                    // the first three-byte one
        {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},                    // the last before the surrogates
        {"\xED\xA0\x80", false, std::string(FFFD) + FFFD + FFFD},  // a surrogate
        {"\xE1\x80\xC0", false, std::string(FFFD) + FFFD},         // third byte no trail
        {"\xE1\x80\x80\xE0\xB8", false, "\xE1\x80\x80" + std::string(FFFD)},
        {"\xE2\x80", false, FFFD},  // cut short at the end: one subpart
        {"\xE2\x80z", false, std::string(FFFD) + "z"},
        {"\x80\xBF", false, std::string(FFFD) + FFFD},  // lone trail bytes
        {"\xF5\xF8\xFF", false, std::string(FFFD) + FFFD + FFFD},
        {"0123456789abcdef\xFF", false, std::string("0123456789abcdef") + FFFD},
        {"0123456789abcde\xE0\xB8\x81"
         "0123456789abcdef\xC3",
         false, std::string("0123456789abcde\xE0\xB8\x81") + "0123456789abcdef" + FFFD},
        {"12345678\xFF"
         "12345678",
         false, std::string("12345678") + FFFD + "12345678"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repaired);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(repair_utf8(c.bytes), c.repaired);
        std::string storage;
        const std::string_view view = repair_utf8(c.bytes, storage);
        EXPECT_EQ(view, c.repaired);
        // Valid text is handed back without a copy.
        if (c.valid) {
            EXPECT_EQ(view.data(), c.bytes.data());
        }
        std::string appended = "<";
        append_repaired_utf8(appended, c.bytes);
        EXPECT_EQ(appended, "<" + c.repaired);
    }
}

TEST(Utf8, NextCodePointGivesValueAndLength) {
    const struct {
        std::string bytes;
        std::int32_t code_point;
        std::size_t length;
    } cases[] = {
        {"A", 'A', 1},
        {"\xC2\x85", 0x85, 2},
        {"\xE3\x80\x80", 0x3000, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xE3\x80", -1, 2},      // the valid start of a sequence is one subpart
        {"\xED\xA0\x80", -1, 1},  // a surrogate's lead stands alone
        {"\xBF", -1, 1},
    };
    for (const auto& c : cases) {
        std::size_t length = 0;
        EXPECT_EQ(next_code_point(c.bytes, 0, length), c.code_point) << c.bytes;
        EXPECT_EQ(length, c.length) << c.bytes;
    }
}

TEST(WhiteSpace, TheSetIsUnicodeWhiteSpaceAndTheInformationSeparators) {
    const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                               0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                               0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t c : spaces)
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    const char32_t others[] = {0x00,   0x08,   0x0E,   0x1B,   0x21,    0x7F,   0x84,
                               0x86,   0x9F,   0x180E, 0x200B, 0x200C,  0x2027, 0x202A,
                               0x2060, 0x2800, 0x3001, 0xFEFF, 0x110000};
    for (const char32_t c : others)
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);

    EXPECT_EQ(white_space_length("\xE3\x80\x80x", 0), 3u);
    EXPECT_EQ(white_space_length("x\xC2\xA0", 1), 2u);
    EXPECT_EQ(white_space_length("\xE3\x80", 0), 0u);  // cut short
    EXPECT_EQ(white_space_length("ab", 2), 0u);        // past the end
}

TEST(WhiteSpace, TrimKeepsInnerTextAndInvalidBytes) {
    EXPECT_EQ(trim_white_space(""), "");
    EXPECT_EQ(trim_white_space(" \t\r\n\v\f"), "");
    EXPECT_EQ(trim_white_space("\x1c"
                               "a b"
                               "\x1f"),
              "a b");
    EXPECT_EQ(trim_white_space("\u2028ก\u00a0ข\u2029"), "ก\u00a0ข");
    // A zero-width space is not white space.
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");
    // Bytes that are not UTF-8 stop the trimming instead of being cut apart.
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
    EXPECT_EQ(trim_white_space("x\x80\x80\x80"), "x\x80\x80\x80");
    EXPECT_EQ(trim_white_space("x\xE3\x80"), "x\xE3\x80");
}

TEST(WhiteSpace, AsciiBlanksAreTheCLocaleSetOnly) {
    const struct {
        std::string text, trimmed;
    } cases[] = {
        {" \t\n\v\f\r42\r\n", "42"},
        {"\x1c"
         "42",
         "\x1c"
         "42"},  // an information separator is kept
        {"\xC2\xA0"
         "42",
         "\xC2\xA0"
         "42"},  // so is a no-break space
        {"  ", ""},
        {"a b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii_blanks(c.text), c.trimmed) << c.text;
    EXPECT_TRUE(is_ascii_blank('\v'));
    EXPECT_FALSE(is_ascii_blank('\x1c'));
    EXPECT_FALSE(is_ascii_blank('\0'));
}

TEST(DecimalInteger, SignDigitsAndTheSixtyFourBitRange) {
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},  // blanks are the caller's to trim
        {"1.0", std::nullopt},
        {"๑", std::nullopt},  // Thai digits are not read
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal_integer(c.text), c.value) << c.text;
}

TEST(Digits, AreReadBetweenTheirBoundsAndMovePastOnlyWhatWasRead) {
    const struct {
        const char* text;
        std::size_t pos, min, max;
        std::optional<std::int64_t> value;
        std::size_t pos_after;
    } cases[] = {
        {"2026-11-30", 0, 4, 4, 2026, 4},
        {"2026-11-30", 5, 1, 2, 11, 7},
        {"7:05", 0, 1, 2, 7, 1},            // fewer than the most is enough
        {"123456", 0, 1, 4, 1234, 4},       // never more than the most
        {"5", 0, 2, 2, std::nullopt, 0},    // too few: nothing, pos unmoved
        {"-12", 0, 1, 2, std::nullopt, 0},  // a sign is not a digit
        {"+12", 0, 1, 2, std::nullopt, 0},
        {" 12", 0, 1, 2, std::nullopt, 0},
        {"12", 2, 1, 2, std::nullopt, 2},  // at the end
        {"12", 5, 1, 2, std::nullopt, 5},  // past the end
        {"๑๒", 0, 1, 2, std::nullopt, 0},  // Thai digits are not read
        {"999999999999999999999", 0, 1, 30, 999999999999999999, 18},
    };
    for (const auto& c : cases) {
        std::size_t pos = c.pos;
        EXPECT_EQ(read_digits(c.text, pos, c.min, c.max), c.value) << c.text << " at " << c.pos;
        EXPECT_EQ(pos, c.pos_after) << c.text << " at " << c.pos;
    }
}

TEST(Digits, OfAWholeTextLeaveNothingOver) {
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"30", 30},
        {"00030", 30},
        {"", std::nullopt},
        {"3O", std::nullopt},
        {"300000", std::nullopt},  // more than five digits
        {"30 ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(all_digits_value(c.text, 1, 5), c.value) << c.text;
}

}  // namespace
}  // namespace marendo
