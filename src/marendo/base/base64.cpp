/*
 * Turns bytes into padded base64 and back, both ways through the one ALPHABET string. The encoder
 * indexes it with six-bit values; the decoder derives its reverse table from it on first use, so
 * the two cannot disagree. Decoding goes character by character and carries the bits not yet
 * written from one to the next.
 */
#include "marendo/base/base64.hpp"

#include <array>
#include <cstdint>

namespace marendo {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Without the step through unsigned char, a byte of 0x80 or more could sign-extend over
        // its neighbours' bits.
        const std::uint32_t group =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
            static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[group >> 18];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += ALPHABET[(group >> 6) & 0x3F];
        out += ALPHABET[group & 0x3F];
    }
    // The missing low bits stay zero: "Ma" gives T, W, E and one "="; a single byte gives two
    // characters and two "=".
    if (const std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                              << 16;
        if (left == 2)
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += ALPHABET[group >> 18];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += left == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    static const std::array<std::int8_t, 256> table = [] {
        std::array<std::int8_t, 256> values{};
        values.fill(-1);
        for (int i = 0; i < 64; ++i)
            values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
        return values;
    }();
    // Checked over the whole text first, so a non-ASCII byte fails even after the closing padding.
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    int group_pos = 0;  // characters of the current group of four seen so far
    int pads = 0;
    unsigned left = 0;
    for (const char c : text) {
        // Two characters need two "=", three need one: "TQ==" ends here, while "TQ=" leaves its
        // group open and fails below.
        if (c == '=') {
            // Padding that completes a group ends the text; stray padding is skipped.
            if (group_pos >= 2 && group_pos + ++pads >= 4) return out;
            continue;
        }
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0) continue;
        pads = 0;
        const unsigned v = static_cast<unsigned>(value);
        switch (group_pos) {
            case 0:
                left = v;
                group_pos = 1;
                break;
            case 1:
                // A byte is written once its bits are complete: T (19) and W (22) give 19 * 4 + 1
                // = 77, "M", and leave 6.
                out.push_back(static_cast<char>((left << 2) | (v >> 4)));
                left = v & 0x0f;
                group_pos = 2;
                break;
            case 2:
                out.push_back(static_cast<char>((left << 4) | (v >> 2)));
                left = v & 0x03;
                group_pos = 3;
                break;
            default:
                out.push_back(static_cast<char>((left << 6) | v));
                left = 0;
                group_pos = 0;
                break;
        }
    }
    // A group left open without its padding: a wrong number of characters.
    if (group_pos != 0) return std::nullopt;
    return out;
}

}  // namespace marendo
