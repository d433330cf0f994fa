// The compact form that keeps each event's whole JSON item.

#include <string>

#include <gtest/gtest.h>

#include "marendo/base/compact_json.hpp"
#include "marendo/base/json.hpp"

namespace marendo {
namespace {

// Every document is parsed, packed and unpacked. The number list includes the smallest signed and
// the largest unsigned 64-bit integer, and one string holds a NUL character.
TEST(CompactJson, KeepsEveryValueExactly) {
    const char* documents[] = {
        R"({"major": 5, "minor": 75, "time": "2024-05-01T08:15:30+07:00", "name": "สมชาย ใจดี"})",
        R"({"z": 1, "a": 2, "m": [1, -1, 0, 111, 112, 300, -9223372036854775808, 18446744073709551615]})",
        R"({"f": [0.5, -2.25, 1e300, 0.0], "b": [true, false, null], "s": ["", "ก", "\u0000x"]})",
        R"({"nested": {"a": {"b": {"c": [[[]], {}]}}}, "empty": {}, "list": []})",
        R"([1, "two", {"three": 3}])",
        R"("just text")",
        R"(42)",
    };
    for (const char* text : documents) {
        const Json value = Json::parse(text);
        const CompactJson compact(value);
        EXPECT_EQ(compact.value(), value) << text;
        // Comparing the dumped text as well shows a number that returns equal in value but in
        // another form, such as 0 for 0.0.
        EXPECT_EQ(compact.dump(), value.dump()) << text;
    }
    // The 200-byte key and the 300-byte value are both past 127, and the value is past 255, the
    // most that one length byte can count.
    std::string long_key(200, 'k');
    const Json with_long = Json{{long_key, std::string(300, 'v')}};
    EXPECT_EQ(CompactJson(with_long).value(), with_long);
}

TEST(CompactJson, EmptyAndEquality) {
    EXPECT_TRUE(CompactJson().empty());
    // Empty reads back as an object, not null.
    EXPECT_EQ(CompactJson().value(), Json::object());
    EXPECT_TRUE(CompactJson(Json::object()).empty());
    EXPECT_FALSE(CompactJson(Json{{"a", 1}}).empty());
    EXPECT_EQ(CompactJson(Json::parse(R"({"a": 1})")), CompactJson(Json{{"a", 1}}));
    EXPECT_NE(CompactJson(Json{{"a", 1}}), CompactJson(Json{{"a", 2}}));
}

}  // namespace
}  // namespace marendo
