#pragma once

// Base64 with the standard alphabet (RFC 4648): stored passwords and the
// Basic authorization header.

#include <optional>
#include <string>
#include <string_view>

namespace marendo {

// `bytes` in base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// Lenient reading: characters outside the alphabet are skipped, a "=" that
// completes a group ends the text (stray ones are skipped too). Nothing for a
// character outside ASCII or a wrong number of characters.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace marendo
