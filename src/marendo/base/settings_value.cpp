/*
 * Converts single JSON values to whole numbers, truth values and text, and merges a record's new
 * members into the object it was read from. The read functions either return a value or end in
 * fail, which throws a ConfigError quoting the offending value through describe and json_text.
 * to_whole_number itself reports unusable input as an empty optional, leaving the reaction to its
 * caller.
 */
#include "marendo/base/settings_value.hpp"

#include <cmath>
#include <limits>

#include "marendo/base/text.hpp"

namespace marendo::settings_value {

std::optional<std::int64_t> to_whole_number(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            // Compared while still unsigned: 9223372036854775808 is refused here, where the cast
            // below would not keep its value.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        case Json::value_t::number_float: {
            // Cutting comes before the range check, so 2.9 gives 2 and -2.9 gives -2. NaN and
            // infinity pass through trunc and are refused by isfinite; converting them to an
            // integer would be undefined.
            const double number = std::trunc(value.get<double>());
            // 2^63 is exact as a double; the range is [-2^63, 2^63).
            if (!std::isfinite(number) || number < -9223372036854775808.0 ||
                number >= 9223372036854775808.0)
                return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            // " +12 " gives 12, while "1.5" and "" give nothing.
            return parse_decimal_integer(trim_ascii_blanks(value.get_ref<const std::string&>()));
        }
        default:
            return std::nullopt;
    }
}

bool truth_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            // -0.0 equals zero and is false; NaN differs from zero and is true.
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            // Json::empty() calls every string non-empty.
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::binary:
            return !value.get_binary().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
    }
    return true;
}

std::int64_t read_whole_number(const Json& value, std::string_view member) {
    if (const auto number = to_whole_number(value)) return *number;
    fail(member, "จำนวนเต็ม", value);
}

std::string read_text(const Json& value, std::string_view member) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer())  // signed and unsigned
        return value.dump();
    if (value.is_number_float()) return value.dump();
    // Booleans, null, arrays and objects end here; fail never returns, so no return statement
    // follows.
    fail(member, "ข้อความ", value);
}

void fail(std::string_view member, std::string_view expected, const Json& value) {
    throw ConfigError("ค่า \"" + std::string(member) + "\" ต้องเป็น" + std::string(expected) +
                      " แต่ในไฟล์เป็น " + describe(value));
}

std::string json_text(const Json& value) {
    // Indent -1 keeps the text on one line and false leaves non-ASCII letters unescaped. The
    // replace handler matters because dump would otherwise throw on ill-formed UTF-8, losing the
    // message being built.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& value) {
    std::string text = json_text(value);
    constexpr std::size_t limit = 60;
    if (text.size() > limit) {
        // text[cut] is the first byte to be dropped. If it is a trail byte, the cut would split a
        // character, so it moves back to the lead byte: a three-byte Thai letter at bytes 59 to 61
        // gives a cut of 59. The ellipsis is added beyond the limit.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "…";
    }
    return text;
}

// The stored object with the values of `fresh` in place of the members it
// has; members of `known` names that `fresh` no longer has are dropped, all
// others kept where they stood; members new in `fresh` follow at the end.
Json merge_members(const Json& stored, Json fresh, std::initializer_list<std::string_view> known) {
    if (!stored.is_object() || stored.empty()) return fresh;
    Json merged = Json::object();
    for (const auto& [key, value] : stored.items()) {
        if (const auto it = fresh.find(key); it != fresh.end()) {
            merged[key] = std::move(*it);
        } else {
            // With known {a}, stored {a:1, x:2} and fresh {b:3}, a is dropped, x is kept and b is
            // added by the loop below.
            bool is_known = false;
            for (const std::string_view name : known) is_known = is_known || name == key;
            if (!is_known) merged[key] = value;
        }
    }
    // Members already moved out of `fresh` are in `merged` by now, so the contains test keeps
    // their emptied leftovers from overwriting the real values.
    for (auto& [key, value] : fresh.items())
        if (!merged.contains(key)) merged[key] = std::move(value);
    return merged;
}

}  // namespace marendo::settings_value
