#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "marendo/base/base64.hpp"
#include "marendo/base/secret.hpp"

namespace marendo {
namespace {

using S = SecretInternals;

TEST(Secret, XorKeyIsTwentyThreeAsciiBytesAndXorReversesItself) {
    ASSERT_EQ(S::XOR_KEY.size(), 23u);
    for (const char c : S::XOR_KEY) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    // Scrambling zero bytes shows the key, repeated.
    EXPECT_EQ(S::_xor(std::string(23, '\0')), std::string(S::XOR_KEY));
    EXPECT_EQ(S::_xor(std::string(25, '\0')).substr(23), std::string(S::XOR_KEY.substr(0, 2)));
    const std::string data = "a longer password than the key itself, ไทย";
    EXPECT_NE(S::_xor(data), data);
    EXPECT_EQ(S::_xor(S::_xor(data)), data);
}

TEST(Secret, PasswordsRoundTripThroughTheStoredForm) {
    const std::string passwords[] = {"a",
                                     "admin123",
                                     "รหัสผ่าน๑๒๓",
                                     "with \"quotes\" \\ and\nbreak",
                                     std::string(100, 'p'),
                                     "b64:looks-like-a-prefix",
                                     "dpapi:also"};
    for (const auto& password : passwords) {
        const std::string stored = obfuscate(password);
        EXPECT_NE(stored, password);
        // Protected bytes are random: a short password may turn up in them by
        // chance, so there only longer ones are looked for.
        if (!S::dpapi_available() || password.size() >= 8) {
            EXPECT_EQ(stored.find(password), std::string::npos) << "password visible in " << stored;
        }
        EXPECT_EQ(deobfuscate(stored), password) << stored;
        if (!S::dpapi_available()) {
            ASSERT_EQ(stored.rfind("b64:", 0), 0u) << stored;
            EXPECT_EQ(stored.substr(4), base64_encode(S::_xor(password)));
        } else {
            EXPECT_EQ(stored.rfind("dpapi:", 0), 0u) << stored;
        }
    }
    EXPECT_EQ(obfuscate(""), "");
    EXPECT_EQ(deobfuscate(""), "");
}

TEST(Secret, StoredFormsThatCannotBeReadGiveTheEmptyPassword) {
    const std::string scrambled_bad_utf8 = "b64:" + base64_encode(S::_xor("pa\xffss"));
    const struct {
        std::string stored, password;
    } cases[] = {
        {"b64:Zg", ""},            // not valid base64
        {"b64:Zm9v\xC3\xA9", ""},  // non-ASCII in the base64
        {"b64:", ""},
        {"dpapi:%%%", ""},
        {"dpapi:", ""},
        {scrambled_bad_utf8, "pa\xEF\xBF\xBDss"},
        // No known prefix: the password of an older file, as it is.
        {"secret", "secret"},
        {"DPAPI:abc", "DPAPI:abc"},  // the prefix is case-sensitive
        {"B64:abc", "B64:abc"},
        {" b64:Zm9v", " b64:Zm9v"},
    };
    for (const auto& c : cases) EXPECT_EQ(deobfuscate(c.stored), c.password) << c.stored;
}

#ifndef _WIN32
TEST(Secret, WithoutWindowsDataProtectionDpapiGivesNothing) {
    EXPECT_FALSE(S::dpapi_available());
    EXPECT_EQ(S::_dpapi("CryptProtectData", "data"), std::nullopt);
    EXPECT_EQ(S::_dpapi("CryptUnprotectData", "data"), std::nullopt);
    // A protected password from a Windows machine reads as empty here.
    EXPECT_EQ(deobfuscate("dpapi:" + base64_encode("some protected blob")), "");
}
#endif

}  // namespace
}  // namespace marendo
