// Windows data protection (crypt32), looked up at run time.
#include <string>
#include <vector>

#include "marendo/base/secret.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace marendo {

namespace {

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

}  // namespace

bool SecretInternals::dpapi_available() {
    return lookup("CryptProtectData") != nullptr && lookup("CryptUnprotectData") != nullptr;
}

std::optional<std::string> SecretInternals::_dpapi(std::string_view function_name,
                                                   std::string_view data) {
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
}

}  // namespace marendo
