/*
 * Turns a password into prefixed text and back. The prefix written in one direction selects the
 * decoder in the other: system protection is tried first, and a repeating-key scramble takes over
 * when it yields nothing.
 */
#include "marendo/base/secret.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "marendo/base/base64.hpp"
#include "marendo/base/text.hpp"

#ifndef MARENDO_XOR_KEY
#error "MARENDO_XOR_KEY must be given by the build"
#endif

namespace marendo {

// sizeof counts the literal's closing NUL, hence the minus one. Changing the key makes "b64:"
// texts already stored unscramble to different bytes.
static_assert(sizeof(MARENDO_XOR_KEY) - 1 == 23, "the scramble key is 23 bytes");

const std::string_view SecretInternals::XOR_KEY{MARENDO_XOR_KEY, sizeof(MARENDO_XOR_KEY) - 1};

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string SecretInternals::_xor(std::string_view data) {
    std::string result(data);
    // The key wraps: byte 23 meets key byte 0 again, since 23 % 23 is 0. The length never changes.
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<char>(static_cast<unsigned char>(result[i]) ^
                                      static_cast<unsigned char>(XOR_KEY[i % XOR_KEY.size()]));
    return result;
}

std::string obfuscate(std::string_view password) {
    if (password.empty()) return {};
    // std::string already holds the UTF-8 bytes.
    if (auto protected_bytes = SecretInternals::_dpapi("CryptProtectData", password);
        protected_bytes && !protected_bytes->empty())
        return std::string(SecretInternals::DPAPI_PREFIX) + base64_encode(*protected_bytes);
    return std::string(SecretInternals::PLAIN_PREFIX) +
           base64_encode(SecretInternals::_xor(password));
}

std::string deobfuscate(std::string_view stored) {
    if (stored.empty()) return {};
    if (starts_with(stored, SecretInternals::DPAPI_PREFIX)) {
        const auto bytes = base64_decode(stored.substr(SecretInternals::DPAPI_PREFIX.size()));
        if (!bytes) return {};
        const auto clear = SecretInternals::_dpapi("CryptUnprotectData", *bytes);
        if (!clear || clear->empty()) return {};
        return repair_utf8(*clear);
    }
    if (starts_with(stored, SecretInternals::PLAIN_PREFIX)) {
        const auto bytes = base64_decode(stored.substr(SecretInternals::PLAIN_PREFIX.size()));
        if (!bytes) return {};
        // Bytes scrambled under another key can come out ill-formed, so the result is repaired
        // into valid UTF-8.
        return repair_utf8(SecretInternals::_xor(*bytes));
    }
    return std::string(stored);
}

}  // namespace marendo
