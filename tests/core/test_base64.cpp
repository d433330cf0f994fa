// Base64 as stored passwords and the Basic header use it.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "marendo/base/base64.hpp"

namespace marendo {
namespace {

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
    const struct {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"foobar", "Zm9vYmFy"},
                 {std::string("\xfb\xff\xbf", 3), "+/+/"}};
    for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    // No line breaks, however long.
    EXPECT_EQ(base64_encode(std::string(300, 'x')).find('\n'), std::string::npos);
}

TEST(Base64, DecodingIsLenientAboutStrayCharactersOnly) {
    const struct {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"", std::string()},
        {"Zm9v", std::string("foo")},
        {"Zm9vYmFy", std::string("foobar")},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm 9v\r\n", std::string("foo")},  // blanks and line breaks skipped
        {"Z!m@9#v", std::string("foo")},    // any character outside the alphabet skipped
        {"=Zg==", std::string("f")},        // stray padding skipped
        {"Zg==Zm9v", std::string("f")},     // completed padding ends the text
        {"Zg===", std::string("f")},
        {"Zg", std::nullopt},  // padding missing
        {"Zg=", std::nullopt},
        {"Z", std::nullopt},  // one character too many
        {"Zm9vY", std::nullopt},
        {"Zm9", std::nullopt},
        {"Zm9v\xC3\xA9", std::nullopt},  // a character outside ASCII
        {"-_-_", std::string()},         // URL-safe letters are outside the alphabet
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.out) << '"' << c.in << '"';
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(base64_encode(std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b", 9)),
              "ABCDEFGHIJKL");
    for (std::size_t length = 0; length <= all.size(); ++length) {
        const std::string bytes = all.substr(all.size() - length);
        const std::string encoded = base64_encode(bytes);
        EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(encoded), bytes) << length;
    }
}

}  // namespace
}  // namespace marendo
