#include "marendo/base/secret.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "marendo/base/base64.hpp"
#include "marendo/base/text.hpp"

#ifndef MARENDO_XOR_KEY
#error "MARENDO_XOR_KEY must be given by the build"
#endif

namespace marendo {

static_assert(sizeof(MARENDO_XOR_KEY) - 1 == 23, "the scramble key is 23 bytes");

const std::string_view SecretInternals::XOR_KEY{MARENDO_XOR_KEY, sizeof(MARENDO_XOR_KEY) - 1};

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

#ifdef _WIN32
// The blob of Windows data protection: byte count, then a pointer to the bytes.
struct DataBlob {
    DWORD cbData;
    BYTE* pbData;
};
using ProtectFunction = BOOL(WINAPI*)(DataBlob*, void*, DataBlob*, void*, void*, DWORD, DataBlob*);
using LocalFreeFunction = HLOCAL(WINAPI*)(HLOCAL);

HMODULE crypt32() {
    // From the system folder only, never from the program's folder or the
    // working folder, where someone could have left a crypt32.dll of their
    // own. crypt32 is not a known DLL, so a plain LoadLibraryW would look there
    // first; systems that refuse the search flag (Windows 7 without
    // KB2533623) get the DLL by its full path in the system folder instead.
    static const HMODULE module = [] {
        const HMODULE found = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (found != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return found;
        std::wstring path(MAX_PATH, L'\0');
        const UINT length = GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
        if (length == 0 || length >= path.size()) return HMODULE{};
        path.resize(length);
        return LoadLibraryW((path + L"\\crypt32.dll").c_str());
    }();
    return module;
}

ProtectFunction lookup(std::string_view function_name) {
    const HMODULE module = crypt32();
    if (module == nullptr) return nullptr;
    const std::string name(function_name);
    // Through a plain function pointer type: FARPROC is declared without arguments.
    return reinterpret_cast<ProtectFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, name.c_str())));
}

LocalFreeFunction local_free() {
    static const LocalFreeFunction function = [] {
        const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        return kernel32 == nullptr
                   ? LocalFreeFunction{}
                   : reinterpret_cast<LocalFreeFunction>(
                         reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "LocalFree")));
    }();
    return function;
}
#endif

}  // namespace

bool SecretInternals::dpapi_available() {
#ifdef _WIN32
    return lookup("CryptProtectData") != nullptr && lookup("CryptUnprotectData") != nullptr;
#else
    return false;
#endif
}

std::optional<std::string> SecretInternals::_dpapi(std::string_view function_name,
                                                   std::string_view data) {
#ifdef _WIN32
    if (function_name != "CryptProtectData" && function_name != "CryptUnprotectData")
        return std::nullopt;
    const ProtectFunction function = lookup(function_name);
    if (function == nullptr) return std::nullopt;
    // The call gets a private copy of the bytes.
    std::vector<BYTE> copy(data.begin(), data.end());
    DataBlob input{static_cast<DWORD>(copy.size()), copy.empty() ? nullptr : copy.data()};
    DataBlob output{0, nullptr};
    if (!function(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) return std::nullopt;
    std::optional<std::string> result;
    try {
        result.emplace(reinterpret_cast<const char*>(output.pbData), output.cbData);
    } catch (...) {
        result.reset();
    }
    if (output.pbData != nullptr) {
        if (const LocalFreeFunction free_function = local_free()) free_function(output.pbData);
    }
    return result;
#else
    (void)function_name;
    (void)data;
    return std::nullopt;
#endif
}

std::string SecretInternals::_xor(std::string_view data) {
    std::string result(data);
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
        return repair_utf8(SecretInternals::_xor(*bytes));
    }
    return std::string(stored);
}

}  // namespace marendo
