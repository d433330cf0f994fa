// Stored passwords with the real Windows data protection.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/base/secret.hpp"
#include "windows_support.hpp"

namespace marendo::windows_checks {
namespace {

constexpr std::string_view DPAPI = "dpapi:";

// Every data-protection blob starts with its version, 1, in four bytes.
constexpr std::string_view BLOB_VERSION{"\x01\x00\x00\x00", 4};

// Callers check the prefix first: substr throws on text shorter than its six characters. Text that
// is not base64 gives no bytes, which the callers' next checks reject.
std::string protected_bytes(const std::string& stored) {
    const auto bytes = base64_decode(std::string_view(stored).substr(DPAPI.size()));
    return bytes ? *bytes : std::string();
}

TEST(WindowsDataProtection, PasswordsAreStoredProtectedAndReadBack) {
    // The password with a zero byte needs its length of 3 given; taken from the literal alone, the
    // string would end after the "a".
    const std::vector<std::string> passwords = {
        "admin12345",
        "รหัสผ่านประตูหน้า๑๒๓",
        "\"quotes\", \\backslash\\ and blanks ",
        std::string("a\0b", 3),
        std::string(2000, 'x') + "ไทย",
    };
    for (const auto& password : passwords) {
        SCOPED_TRACE(password.substr(0, 40));
        const std::string stored = obfuscate(password);
        ASSERT_EQ(stored.substr(0, DPAPI.size()), DPAPI) << stored;
        // Standard base64 of the whole blob, padding included, no line breaks.
        const std::string blob = protected_bytes(stored);
        // Decoding alone would not notice stray bits in the last character before the padding;
        // encoding again and comparing does.
        EXPECT_EQ(base64_encode(blob), stored.substr(DPAPI.size()));
        EXPECT_EQ(blob.substr(0, BLOB_VERSION.size()), BLOB_VERSION);
        // A very short sequence could turn up in encrypted bytes by chance, so the three-byte
        // password is left out of this search.
        if (password.size() >= 8) {
            EXPECT_EQ(blob.find(password), std::string::npos) << "the password in the clear";
        }
        EXPECT_EQ(deobfuscate(stored), password);
    }
    EXPECT_EQ(obfuscate(""), "");
    EXPECT_EQ(deobfuscate(""), "");
}

TEST(WindowsDataProtection, DamagedProtectedPasswordsReadAsEmpty) {
    const std::string stored = obfuscate("รหัสผ่าน-ประตูหน้า");
    ASSERT_EQ(stored.substr(0, DPAPI.size()), DPAPI);
    const std::string blob = protected_bytes(stored);
    // The cases below count back up to 80 bytes from the end; in a shorter blob that subtraction
    // would wrap around.
    ASSERT_GT(blob.size(), 100u);
    // XOR with a value other than zero changes the byte whatever it was, 0x00 becoming 0x5A. The
    // result is encoded again, so the base64 stays well formed and the damage can only be noticed
    // when the data is unprotected.
    const auto changed = [&](std::size_t position) {
        std::string bytes = blob;
        bytes[position] = static_cast<char>(bytes[position] ^ 0x5A);
        return std::string(DPAPI) + base64_encode(bytes);
    };
    const std::string text = stored.substr(DPAPI.size());
    // The first five cases are valid base64 around a damaged blob; the others damage the text
    // itself. The Thai letter adds three bytes, so the length is no longer a multiple of four
    // either.
    const struct {
        const char* what;
        std::string stored;
    } cases[] = {
        {"last byte of the signature changed", changed(blob.size() - 1)},
        {"a byte of the encrypted data changed", changed(blob.size() - 80)},
        {"a byte in the middle of the tail changed", changed(blob.size() - 40)},
        {"last byte cut off", std::string(DPAPI) + base64_encode(blob.substr(0, blob.size() - 1))},
        {"cut to half", std::string(DPAPI) + base64_encode(blob.substr(0, blob.size() / 2))},
        {"one base64 character missing", std::string(DPAPI) + text.substr(0, 10) + text.substr(11)},
        {"a Thai letter in the base64",
         std::string(DPAPI) + text.substr(0, 10) + "ก" + text.substr(10)},
        {"base64 of no bytes", std::string(DPAPI)},
        {"not base64 at all", std::string(DPAPI) + "!!!"},
    };
    for (const auto& c : cases) EXPECT_EQ(deobfuscate(c.stored), "") << c.what;
    // Shows that the empty results above come from the damage and not from unprotecting failing
    // altogether.
    EXPECT_EQ(deobfuscate(stored), "รหัสผ่าน-ประตูหน้า") << "the undamaged text still reads";
}

// Protected data that this account cannot unprotect in the module's way (here
// bound to an extra secret, as another user's or machine's would be bound to
// theirs) reads as the empty password.
TEST(WindowsDataProtection, DataProtectedOtherwiseReadsAsEmpty) {
    // Size, then pointer: the layout of the DATA_BLOB that CryptProtectData takes.
    struct Blob {
        DWORD size;
        BYTE* data;
    };
    using Protect = BOOL(WINAPI*)(Blob*, const wchar_t*, Blob*, void*, void*, DWORD, Blob*);
    // The step through void (*)() keeps compilers from warning about a cast between unrelated
    // function types.
    const auto protect = reinterpret_cast<Protect>(
        reinterpret_cast<void (*)()>(system_function(L"crypt32.dll", "CryptProtectData")));
    ASSERT_NE(protect, nullptr);
    std::string password = "รหัสผ่าน", entropy = "another account";
    Blob input{static_cast<DWORD>(password.size()), reinterpret_cast<BYTE*>(password.data())};
    Blob extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
    Blob output{0, nullptr};
    ASSERT_TRUE(protect(&input, nullptr, &extra, nullptr, nullptr, 0, &output));
    const std::string blob(reinterpret_cast<const char*>(output.data), output.size);
    // CryptProtectData allocates the output and leaves freeing it to the caller; the bytes were
    // copied into `blob` just before.
    LocalFree(output.data);
    EXPECT_EQ(deobfuscate(std::string(DPAPI) + base64_encode(blob)), "");
}

// "b64:" passwords written where data protection was missing read back the
// same on Windows; text without a prefix is the password itself.
TEST(WindowsDataProtection, ScrambledAndPlainPasswordsStillReadBack) {
    constexpr std::string_view key = MARENDO_XOR_KEY;
    const std::string password = "รหัสผ่าน scrambled elsewhere";
    std::string scrambled = password;
    for (std::size_t i = 0; i < scrambled.size(); ++i)
        scrambled[i] = static_cast<char>(scrambled[i] ^ key[i % key.size()]);
    EXPECT_EQ(deobfuscate("b64:" + base64_encode(scrambled)), password);
    // Five characters are one group of four and a single one left over, whose six bits cannot make
    // a byte.
    EXPECT_EQ(deobfuscate("b64:Zm9vY"), "") << "a wrong number of base64 characters";
    EXPECT_EQ(deobfuscate("old plain password"), "old plain password");
}

}  // namespace
}  // namespace marendo::windows_checks
