/*
 * Computes MD5 and SHA-256 digests and draws random bytes, with one set of definitions for Windows
 * and another for other systems, chosen at compile time. The Windows digests share one helper fed
 * by a cached provider handle; elsewhere each is a single libcrypto call into a scratch buffer. A
 * failed library call is reported as false, and the output must not be used then.
 */
#include "marendo/http/system_crypto.hpp"

#include <algorithm>
#include <climits>

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace marendo {

#ifdef _WIN32

namespace {

constexpr bool succeeded(NTSTATUS status) {
    // Success and informational codes are zero or positive; warnings and errors have the top bit
    // set, so they are negative.
    return status >= 0;
}

BCRYPT_ALG_HANDLE open_provider(LPCWSTR algorithm) {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&opened, algorithm, nullptr, 0)))
        return BCRYPT_ALG_HANDLE{};
    return opened;
}

// Opened once: the provider handle may be shared by every thread, and
// opening it costs more than a hash.
BCRYPT_ALG_HANDLE md5_provider() {
    // A failed open leaves null here for the rest of the process, and each later md5() then
    // returns false.
    static const BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_MD5_ALGORITHM);
    return provider;
}

BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_SHA256_ALGORITHM);
    return provider;
}

bool hash_with(BCRYPT_ALG_HANDLE provider, std::string_view data, unsigned char* digest,
               ULONG digest_size) {
    if (!provider) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // No object buffer: CNG keeps the hash state itself (Windows 7 and later).
    if (!succeeded(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) return false;
    bool ok = true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    // BCryptHashData takes at most 4 GiB at a time.
    while (ok && left > 0) {
        // Empty data skips this loop and still gets its digest from BCryptFinishHash.
        const ULONG chunk = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
        ok = succeeded(BCryptHashData(hash, const_cast<PUCHAR>(bytes), chunk, 0));
        bytes += chunk;
        left -= chunk;
    }
    ok = ok && succeeded(BCryptFinishHash(hash, digest, digest_size, 0));
    // Reached after a failed step too, so the hash handle is released either way.
    BCryptDestroyHash(hash);
    return ok;
}

}  // namespace

bool md5(std::string_view data, Md5Digest& digest) {
    return hash_with(md5_provider(), data, digest.data(), static_cast<ULONG>(digest.size()));
}

bool sha256(std::string_view data, Sha256Digest& digest) {
    return hash_with(sha256_provider(), data, digest.data(), static_cast<ULONG>(digest.size()));
}

bool random_bytes(unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        // With a null provider handle, this flag is what selects the system generator.
        if (!succeeded(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        out += chunk;
        size -= chunk;
    }
    return true;
}

#else

namespace {

const EVP_MD* md5_method() {
    // Fetched once: an implicit fetch on every digest costs more than the hash.
    static const EVP_MD* method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        // If the fetch fails, the built-in method is used and EVP_Digest reports whether it works.
        return fetched ? fetched : EVP_md5();
    }();
    return method;
}

}  // namespace

bool sha256(std::string_view data, Sha256Digest& digest) {
    unsigned int size = 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    // The scratch buffer fits the largest digest; the size is checked before the copy, so `digest`
    // stays untouched on failure.
    if (EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        return false;
    std::copy(out, out + digest.size(), digest.begin());
    return true;
}

bool md5(std::string_view data, Md5Digest& digest) {
    unsigned int size = 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    if (EVP_Digest(data.data(), data.size(), out, &size, md5_method(), nullptr) != 1 ||
        size != digest.size())
        return false;
    std::copy(out, out + digest.size(), digest.begin());
    return true;
}

bool random_bytes(unsigned char* out, std::size_t size) {
    while (size > 0) {
        // RAND_bytes takes an int count: 3221225472 bytes go as 2147483647, then 1073741825. If a
        // later chunk fails, earlier ones stay written.
        const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(out, chunk) != 1) return false;
        out += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
    return true;
}

#endif

}  // namespace marendo
