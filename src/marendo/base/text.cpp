#include "marendo/base/text.hpp"

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marendo {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool in_range(std::string_view text, std::size_t at, unsigned low, unsigned high) {
    if (at >= text.size()) return false;
    const auto byte = static_cast<unsigned char>(text[at]);
    return byte >= low && byte <= high;
}

unsigned bits(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]) & 0x3Fu;
}

// The length of the well-formed prefix of `text` from `at`, taking eight ASCII
// bytes at a time: most texts are valid and mostly ASCII.
std::size_t valid_prefix(std::string_view text, std::size_t at) {
    const std::size_t size = text.size();
    while (at < size) {
#if defined(__SSE2__)
        // Sixteen ASCII bytes at a time where the processor can: most of a
        // page is its JSON's ASCII, around the names.
        if (size - at >= 16) {
            const __m128i block =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
            if (_mm_movemask_epi8(block) == 0) {
                at += 16;
                continue;
            }
        }
#endif
        if (size - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        const unsigned lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        // Three bytes, as Thai letters are, checked here without a call: the
        // same bounds as next_code_point's; anything else is left to it.
        if (lead >= 0xE0 && lead <= 0xEF && size - at >= 3) {
            const unsigned second = static_cast<unsigned char>(text[at + 1]);
            const unsigned third = static_cast<unsigned char>(text[at + 2]);
            const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned high = lead == 0xED ? 0x9F : 0xBF;
            if (second >= low && second <= high && (third & 0xC0) == 0x80) {
                at += 3;
                continue;
            }
        }
        std::size_t length = 0;
        if (next_code_point(text, at, length) < 0) break;
        at += length;
    }
    return at;
}

}  // namespace

std::int32_t next_code_point(std::string_view text, std::size_t at, std::size_t& length) {
    const unsigned lead = static_cast<unsigned char>(text[at]);
    length = 1;
    if (lead < 0x80) return static_cast<std::int32_t>(lead);
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (!in_range(text, at + 1, 0x80, 0xBF)) return -1;
        length = 2;
        return static_cast<std::int32_t>((lead & 0x1Fu) << 6 | bits(text, at + 1));
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 would be overlong below A0; ED would be a surrogate from A0.
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        if (!in_range(text, at + 1, low, high)) return -1;
        length = 2;
        if (!in_range(text, at + 2, 0x80, 0xBF)) return -1;
        length = 3;
        return static_cast<std::int32_t>((lead & 0x0Fu) << 12 | bits(text, at + 1) << 6 |
                                         bits(text, at + 2));
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 would be overlong below 90; F4 would pass U+10FFFF from 90.
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        if (!in_range(text, at + 1, low, high)) return -1;
        length = 2;
        if (!in_range(text, at + 2, 0x80, 0xBF)) return -1;
        length = 3;
        if (!in_range(text, at + 3, 0x80, 0xBF)) return -1;
        length = 4;
        return static_cast<std::int32_t>((lead & 0x07u) << 18 | bits(text, at + 1) << 12 |
                                         bits(text, at + 2) << 6 | bits(text, at + 3));
    }
    return -1;  // a trail byte, C0, C1 or F5-FF
}

bool is_valid_utf8(std::string_view bytes) {
    return valid_prefix(bytes, 0) == bytes.size();
}

void append_repaired_utf8(std::string& out, std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t valid_end = valid_prefix(bytes, at);
        out.append(bytes.substr(at, valid_end - at));
        if (valid_end == bytes.size()) break;
        std::size_t length = 0;
        next_code_point(bytes, valid_end, length);
        out.append(REPLACEMENT);
        at = valid_end + length;
    }
}

std::string_view repair_utf8(std::string_view bytes, std::string& storage) {
    const std::size_t valid_end = valid_prefix(bytes, 0);
    if (valid_end == bytes.size()) return bytes;
    storage.clear();
    storage.reserve(bytes.size() + 16);
    append_repaired_utf8(storage, bytes);
    return storage;
}

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_repaired_utf8(out, bytes);
    return out;
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_length(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) return is_white_space(byte) ? 1 : 0;
    // Every white space above ASCII begins with C2, E1, E2 or E3.
    if (byte != 0xC2 && (byte < 0xE1 || byte > 0xE3)) return 0;
    std::size_t length = 0;
    const std::int32_t c = next_code_point(text, at, length);
    return c >= 0 && is_white_space(static_cast<char32_t>(c)) ? length : 0;
}

std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t n = white_space_length(text, 0)) text.remove_prefix(n);
    // From the end: step back to the start of the last character (white space
    // is at most three bytes long) and test it there.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 3 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::size_t n = white_space_length(text, start);
        if (n == 0 || start + n != text.size()) break;
        text.remove_suffix(n);
    }
    return text;
}

std::string_view trim_ascii_blanks(std::string_view text) {
    while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // The magnitude is read unsigned so that the most negative number fits too.
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace marendo
