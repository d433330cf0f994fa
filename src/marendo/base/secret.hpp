#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marendo {

// The stored form of a password: "" for an empty one, "dpapi:" + base64 of the
// Windows-protected bytes where Windows data protection works, else "b64:" +
// base64 of the bytes scrambled with the build's fallback key.
std::string obfuscate(std::string_view password);

// The password back from its stored form. Unreadable protected or scrambled
// text gives the empty password; text without a known prefix is the password
// itself (older settings files kept it in the clear).
std::string deobfuscate(std::string_view stored);

// The module's internals, open to the settings code and the tests.
struct SecretInternals final {
    static constexpr std::string_view DPAPI_PREFIX = "dpapi:";
    static constexpr std::string_view PLAIN_PREFIX = "b64:";
    // The fallback scramble key: 23 ASCII bytes fixed when the program is built.
    static const std::string_view XOR_KEY;

    // Calls "CryptProtectData" or "CryptUnprotectData" of crypt32 on `data`;
    // nothing when the library or the function is absent (every system but
    // Windows) or the call fails.
    static std::optional<std::string> _dpapi(std::string_view function_name, std::string_view data);
    // Exclusive or with the key repeated; the same call scrambles and unscrambles.
    static std::string _xor(std::string_view data);

    // Whether Windows data protection can be used on this system.
    static bool dpapi_available();
};

}  // namespace marendo
