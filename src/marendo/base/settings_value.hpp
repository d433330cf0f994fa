#pragma once

// Reading single values of the settings file: the settings record and the
// records it holds (devices, the format) read their members through these.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "marendo/base/json.hpp"

namespace marendo {

// A settings file that parses but holds a value that cannot be read; the
// message is Thai and names the member.
class ConfigError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace settings_value {

// Integers unchanged, fractions cut toward zero, true 1 and false 0, a string of
// decimal digits with an optional sign and blanks around; nothing otherwise
// (also outside the 64-bit range).
std::optional<std::int64_t> to_whole_number(const Json& value);
// false, null, 0, "", [] and {} are false; everything else is true.
bool truth_value(const Json& value);
// to_whole_number, or ConfigError naming `member`.
std::int64_t read_whole_number(const Json& value, std::string_view member);
// A text field: a string as stored, a number as its JSON text, else ConfigError.
std::string read_text(const Json& value, std::string_view member);
// The ConfigError for `member` holding `value` where `expected` was wanted.
[[noreturn]] void fail(std::string_view member, std::string_view expected, const Json& value);

// A record's object for the file, keeping what the file held: the members of
// `stored` (the object as read) with the values of `fresh` in place of those
// it has; members with one of the `known` names that `fresh` no longer has
// are dropped, members Marendo does not know kept where they stood; members
// new in `fresh` follow at the end.
Json merge_members(const Json& stored, Json fresh, std::initializer_list<std::string_view> known);

// The JSON text of a value read from a file (text that is not UTF-8 made so).
std::string json_text(const Json& value);
// The same cut to a length a message can quote.
std::string describe(const Json& value);

}  // namespace settings_value

}  // namespace marendo
