#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace marendo {

// The operating system's own cryptography: Windows' CNG (bcrypt.dll) there,
// OpenSSL's libcrypto elsewhere. Only what Digest authentication, the
// search ids and a terminal's certificate fingerprint need.

using Md5Digest = std::array<unsigned char, 16>;
using Sha256Digest = std::array<unsigned char, 32>;

// MD5 of `data`; false when the system offers no MD5.
bool md5(std::string_view data, Md5Digest& digest);
// SHA-256 of `data`; false when the system offers none.
bool sha256(std::string_view data, Sha256Digest& digest);

// Fills `out` with bytes from the system's cryptographic random source;
// false when it is unavailable.
bool random_bytes(unsigned char* out, std::size_t size);

}  // namespace marendo
