/*
 * Turns the time texts and XML text nodes of terminal answers into DateTime values and trimmed
 * strings. A time goes through two readers: parse_iso takes the strict forms and must use the
 * whole text, and when it refuses, parse_prefix tries a looser reading of the first 19 characters.
 * Both report failure as an empty optional instead of throwing, and they share no state. The two
 * XML helpers stand apart from this: one finds a child by its local name, the other collects that
 * child's text.
 */
#include "marendo/isapi/isapi_text.hpp"

#include <algorithm>
#include <string>

#include <pugixml.hpp>

#include "marendo/base/text.hpp"

namespace marendo {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// The caller must have checked that both positions exist and hold digits; nothing is tested here.
int two_digits(std::string_view text, std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// Holds a time of day and also the size of a UTC offset, so both obey the same limits, 23:59:59 at
// most.
struct Clock {
    int hour = 0, minute = 0, second = 0, microsecond = 0;
};

// HH, HH:MM, HH:MM:SS, HHMM or HHMMSS. A fraction ("." or "," and digits, the
// first six giving the microseconds) may follow the last part, or only the
// seconds when `fraction_after_seconds_only`. The whole text must be used.
std::optional<Clock> parse_clock(std::string_view text, bool fraction_after_seconds_only) {
    Clock clock;
    std::size_t at = 0;
    int parts[3] = {0, 0, 0};
    int count = 0;
    bool colons = false;
    while (count < 3) {
        if (text.size() - at < 2 || !digit(text[at]) || !digit(text[at + 1])) return std::nullopt;
        parts[count++] = two_digits(text, at);
        at += 2;
        if (at == text.size() || count == 3) break;
        const char next = text[at];
        if (next == '.' || next == ',') break;  // a fraction ends the time
        // The first gap settles the style for the rest: after "08:" a colon must follow each
        // further pair, while "0830:15" stops at the colon and is refused below.
        if (count == 1) colons = next == ':';
        if (colons) {
            if (next != ':') return std::nullopt;
            ++at;
        } else if (!digit(next)) {
            break;
        }
    }
    if (at < text.size()) {
        if (text[at] != '.' && text[at] != ',') return std::nullopt;
        if (fraction_after_seconds_only && count != 3) return std::nullopt;
        ++at;
        if (at == text.size()) return std::nullopt;
        int micro = 0, used = 0;
        for (; at < text.size(); ++at) {
            if (!digit(text[at])) return std::nullopt;
            if (used < 6) {
                micro = micro * 10 + (text[at] - '0');
                ++used;
            }
        }
        while (used++ < 6) micro *= 10;
        clock.microsecond = micro;
    }
    clock.hour = parts[0];
    clock.minute = parts[1];
    clock.second = parts[2];
    if (clock.hour > 23 || clock.minute > 59 || clock.second > 59) return std::nullopt;
    return clock;
}

// A stray continuation byte or invalid lead counts as one byte, so a scan moves forward on
// malformed text too.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// ISO 8601 date, optionally one separator character, a time and an offset.
std::optional<DateTime> parse_iso(std::string_view text) {
    DateTime result;
    std::size_t at = 0;
    // The length test comes first so that the fixed positions read below exist. A shorter text
    // with dashes falls to the compact YYYYMMDD branch and fails its digit check.
    if (text.size() >= 10 && text[4] == '-') {
        if (text[7] != '-') return std::nullopt;
        for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
            if (!digit(text[i])) return std::nullopt;
        result.year = two_digits(text, 0) * 100 + two_digits(text, 2);
        result.month = two_digits(text, 5);
        result.day = two_digits(text, 8);
        at = 10;
    } else if (text.size() >= 8) {
        for (std::size_t i = 0; i < 8; ++i)
            if (!digit(text[i])) return std::nullopt;
        result.year = two_digits(text, 0) * 100 + two_digits(text, 2);
        result.month = two_digits(text, 4);
        result.day = two_digits(text, 6);
        at = 8;
    } else {
        return std::nullopt;
    }
    if (!is_valid_date(result.year, result.month, result.day)) return std::nullopt;
    if (at == text.size()) return result;  // a date alone: midnight

    at += utf8_length(static_cast<unsigned char>(text[at]));  // the separator, any one character
    // A separator needs a time after it. The test also catches a multi-byte separator cut short,
    // where at would lie past the end and substr would throw.
    if (at >= text.size()) return std::nullopt;
    std::string_view rest = text.substr(at);
    // The date is already behind, so the first sign can only start the offset. Without one, npos
    // makes the clock take all the rest and the result has no offset.
    const std::size_t sign = rest.find_first_of("+-");
    const auto clock = parse_clock(rest.substr(0, sign), false);
    if (!clock) return std::nullopt;
    result.hour = clock->hour;
    result.minute = clock->minute;
    result.second = clock->second;
    result.microsecond = clock->microsecond;
    if (sign != std::string_view::npos) {
        const auto offset = parse_clock(rest.substr(sign + 1), true);
        if (!offset) return std::nullopt;  // also catches a second sign
        // For "+05:30" this is 5 * 3600 + 30 * 60 = 19800; "-05:30" gives -19800.
        const int seconds = offset->hour * 3600 + offset->minute * 60 + offset->second;
        result.utc_offset_seconds = rest[sign] == '-' ? -seconds : seconds;
    }
    return result;
}

// Year-month-day, "T" or a blank, hour:minute:second in the first 19
// characters; one or two digits for all but the year.
std::optional<DateTime> parse_prefix(std::string_view text) {
    std::size_t cut = 0;
    for (int characters = 0; characters < 19 && cut < text.size(); ++characters)
        cut += utf8_length(static_cast<unsigned char>(text[cut]));
    const std::string_view head = text.substr(0, std::min(cut, text.size()));
    std::size_t at = 0;
    // Reads greedily up to max_digits and moves the shared position even when it fails, which is
    // harmless because the caller then gives up.
    auto number = [&](std::size_t min_digits, std::size_t max_digits, int& out) {
        std::size_t n = 0;
        int value = 0;
        while (at < head.size() && n < max_digits && digit(head[at])) {
            value = value * 10 + (head[at++] - '0');
            ++n;
        }
        out = value;
        return n >= min_digits;
    };
    auto literal = [&](std::string_view options) {
        if (at < head.size() && options.find(head[at]) != std::string_view::npos) {
            ++at;
            return true;
        }
        return false;
    };
    DateTime result;
    // The order of the operands is the grammar, since || stops at the first part that does not
    // fit. The last test refuses leftovers within the head, while text beyond 19 characters was
    // cut off before.
    if (!number(4, 4, result.year) || !literal("-") || !number(1, 2, result.month) ||
        !literal("-") || !number(1, 2, result.day) || !literal("T ") ||
        !number(1, 2, result.hour) || !literal(":") || !number(1, 2, result.minute) ||
        !literal(":") || !number(1, 2, result.second) || at != head.size())
        return std::nullopt;
    if (!is_valid_date(result.year, result.month, result.day) || result.hour > 23 ||
        result.minute > 59 || result.second > 59)
        return std::nullopt;
    return result;
}

}  // namespace

// Text such as "2024-1-5 8:03:00" fails parse_iso, which wants two-digit months, and is then read
// by parse_prefix, whose results never carry an offset.
std::optional<DateTime> parse_isapi_time(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string_view trimmed = trim_white_space(text);
    // Every event's time passes here; only a "Z" needs a rewritten copy.
    if (trimmed.find('Z') == std::string_view::npos) {
        if (auto result = parse_iso(trimmed)) return result;
        return parse_prefix(trimmed);
    }
    std::string prepared;
    prepared.reserve(trimmed.size() + 8);
    for (const char c : trimmed) {
        // Spelling "Z" as an offset lets parse_iso record an offset of 0 seconds, distinct from a
        // time without any offset.
        if (c == 'Z')
            prepared += "+00:00";
        else
            prepared += c;
    }
    if (auto result = parse_iso(prepared)) return result;
    return parse_prefix(prepared);
}

std::string xml_element_text(const pugi::xml_node& element) {
    const pugi::xml_node first = element.first_child();
    // The usual case: one text node and nothing else.
    if (first && first.type() == pugi::node_pcdata && !first.next_sibling())
        return std::string(trim_white_space(first.value()));
    std::string text;
    for (const pugi::xml_node part : element.children()) {
        // Only text ahead of the first child element counts: "x<b/>y" gives "x". Comments before
        // it are skipped, and the pieces around them are joined.
        if (part.type() == pugi::node_element) break;
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata)
            text += part.value();
    }
    return std::string(trim_white_space(text));
}

// Looks at direct children only and ignores a namespace prefix, so "ns:time" matches "time". The
// first match wins even if its text is empty, so an empty result does not tell a missing element
// from an empty one.
std::string _text(const pugi::xml_node& node, std::string_view tag) {
    for (const pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        std::string_view name(child.name());
        if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos)
            name.remove_prefix(colon + 1);
        if (name == tag) return xml_element_text(child);
    }
    return {};
}

}  // namespace marendo
