#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace marendo {

// The operating system's own cryptography: Windows' CNG (bcrypt.dll) there,
// OpenSSL's libcrypto elsewhere. Only what Digest authentication and the
// search ids need.

using Md5Digest = std::array<unsigned char, 16>;

// MD5 of `data`; false when the system offers no MD5.
bool md5(std::string_view data, Md5Digest& digest);

// Fills `out` with bytes from the system's cryptographic random source;
// false when it is unavailable.
bool random_bytes(unsigned char* out, std::size_t size);

}  // namespace marendo
