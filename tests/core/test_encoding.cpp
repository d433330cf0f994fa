#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "marendo/text_output/formatter.hpp"

namespace marendo {
namespace {

struct EncodingCase {
    const char* encoding;
    std::string text;
    std::string bytes;
};

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Thai "เครื่อง" (7 code points), Latin "café", the euro sign and an emoji.
const std::string THAI = "\u0E40\u0E04\u0E23\u0E37\u0E48\u0E2D\u0E07";
const std::string CAFE = "caf\u00E9";
const std::string EURO = "\u20AC";
const std::string EMOJI = "\U0001F600";

TEST(EncodeText, TableOfTextsAndBytes) {
    const EncodingCase cases[] = {
        // UTF-8 with byte-order mark, also for empty text.
        {"utf-8-sig", "", "\xEF\xBB\xBF"},
        {"utf-8-sig", THAI, "\xEF\xBB\xBF" + THAI},
        {"utf-8-sig", EMOJI, "\xEF\xBB\xBF\xF0\x9F\x98\x80"},
        // UTF-8 without mark: the text's own bytes.
        {"utf-8", "", ""},
        {"utf-8", CAFE + EURO + EMOJI, "caf\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"utf-8", THAI,
         "\xE0\xB9\x80\xE0\xB8\x84\xE0\xB8\xA3\xE0\xB8\xB7\xE0\xB9\x88\xE0\xB8\xAD\xE0\xB8\x87"},
        // Windows-874: Thai and the euro sign fit, accented Latin and emoji do not.
        {"cp874", THAI, "\xE0\xA4\xC3\xD7\xE8\xCD\xA7"},
        {"cp874", EURO, "\x80"},
        {"cp874", CAFE, "caf?"},
        {"cp874", EMOJI, "?"},
        {"cp874", "\u2026\u201C\u201D", "\x85\x93\x94"},
        {"cp874", "", ""},
        // Windows-1252: Latin accents and the euro sign fit, Thai does not.
        {"cp1252", CAFE, "caf\xE9"},
        {"cp1252", "\u00DC\u00F1\u00FF", "\xDC\xF1\xFF"},
        {"cp1252", EURO, "\x80"},
        {"cp1252", THAI, "???????"},
        {"cp1252", EMOJI + "x", "?x"},
        // ASCII: one "?" per code point, whatever its UTF-8 length (2, 3 or 4 bytes).
        {"ascii", CAFE, "caf?"},
        {"ascii", EURO, "?"},
        {"ascii", EMOJI, "?"},
        {"ascii", THAI, "???????"},
        {"ascii", "plain 123", "plain 123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " / " + c.text);
        EXPECT_EQ(hex(encode_text(c.text, c.encoding)), hex(c.bytes));
    }
}

TEST(EncodeText, LineEndingsAreLeftAsTheyAre) {
    const std::string text = "a\r\nb\nc\rd\r\n";
    for (const auto& [code, description] : ENCODINGS) {
        SCOPED_TRACE(code);
        std::string expected = text;
        if (code == "utf-8-sig") {
            expected = "\xEF\xBB\xBF" + text;
        }
        EXPECT_EQ(encode_text(text, code), expected);
    }
}

TEST(EncodeText, EveryListedCodeIsKnown) {
    ASSERT_EQ(ENCODINGS.size(), 5u);
    const char* expected[] = {"utf-8-sig", "utf-8", "cp874", "cp1252", "ascii"};
    for (std::size_t i = 0; i < ENCODINGS.size(); ++i) {
        EXPECT_EQ(ENCODINGS[i].first, expected[i]);
        EXPECT_NO_THROW(encode_text("x", ENCODINGS[i].first));
    }
}

TEST(EncodeText, UnknownCodeIsAFailureNamingIt) {
    for (const char* code : {"latin-1", "utf-16", "", "tis-620x"}) {
        SCOPED_TRACE(code);
        try {
            encode_text("abc", code);
            ADD_FAILURE() << "no failure for " << code;
        } catch (const EncodingError& error) {
            EXPECT_NE(std::string(error.what()).find(std::string("\"") + code + "\""),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST(EncodeText, CodesIgnoreLetterCaseAndUnderscore) {
    EXPECT_EQ(encode_text("\u00E9", "UTF_8"), "\xC3\xA9");
    EXPECT_EQ(encode_text("\u00E9", "CP1252"), "\xE9");
    EXPECT_EQ(encode_text("", "UTF-8-SIG"), "\xEF\xBB\xBF");
}

TEST(EncodeText, CodePointsTheCodePagesLeaveUndefinedBecomeQuestionMarks) {
    // C1 controls and the private-use stand-ins of unassigned bytes are not
    // characters of Windows-874 or Windows-1252.
    EXPECT_EQ(encode_text("a\u0081b", "cp1252"), "a?b");
    EXPECT_EQ(encode_text("a\u0081b", "cp874"), "a?b");
    EXPECT_EQ(encode_text("\uF8C1", "cp874"), "?");
}

TEST(EncodeText, InvisibleCharactersBecomeOneQuestionMarkEach) {
    // Zero-width space, non-joiner, joiner, word joiner, byte-order mark,
    // variation selector, tag letter; the soft hyphen only where the code page
    // lacks it.
    struct Case {
        const char* encoding;
        std::string text, bytes;
    };
    const std::string invisible = "\u200B\u200C\u200D\u2060\uFEFF\uFE0F\U000E0041\U000E0100";
    const Case cases[] = {
        {"cp874", "\u0E2A\u0E21\u200B\u0E0A\u0E32\u0E22", "\xCA\xC1?\xAA\xD2\xC2"},
        {"cp874", invisible, "????????"},
        {"cp874",
         "a\u00AD"
         "b",
         "a?b"},
        {"cp1252", invisible, "????????"},
        {"cp1252",
         "a\u00AD"
         "b",
         "a\xAD"
         "b"},
        {"ascii", invisible + "\u00AD", "?????????"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + c.text);
        EXPECT_EQ(encode_text(c.text, c.encoding), c.bytes);
    }

    // Every default-ignorable code point takes exactly one byte.
    std::string all;
    std::size_t count = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || U_IS_SURROGATE(c))
            continue;
        char utf8[4];
        int32_t length = 0;
        U8_APPEND_UNSAFE(utf8, length, c);
        all.append(utf8, static_cast<std::size_t>(length));
        ++count;
    }
    ASSERT_GT(count, 4000u);
    for (const char* encoding : {"cp874", "cp1252", "ascii"}) {
        SCOPED_TRACE(encoding);
        EXPECT_EQ(encode_text(all, encoding).size(), count);
    }
}

TEST(EncodeText, IllFormedUtf8NeverPassesThrough) {
    const std::string broken = std::string("a") + '\xFF' + "b" + '\xE0' + '\xB8';
    EXPECT_EQ(encode_text(broken, "utf-8"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(encode_text(broken, "ascii"), "a?b?");
    EXPECT_EQ(encode_text(broken, "cp874"), "a?b?");
    // Stray continuation bytes: each is a "?" of its own.
    EXPECT_EQ(encode_text(std::string(5000, '\x80') + "x", "cp1252"), std::string(5000, '?') + "x");
}

TEST(EncodeText, LongTextCrossesTheInternalChunks) {
    std::string text;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        text += THAI + EMOJI + "\r\n";
        expected += "\xE0\xA4\xC3\xD7\xE8\xCD\xA7?\r\n";
    }
    EXPECT_EQ(encode_text(text, "cp874"), expected);
}

}  // namespace
}  // namespace marendo
