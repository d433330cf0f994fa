/*
 * Gives the Windows tests their own route to the system, so that results of the marendo functions
 * can be checked against plain Win32 calls. Text crosses between UTF-8 and UTF-16 in widen and
 * narrow, and files are read, written and listed by wide path. TempFolder and HeldFile release
 * what they hold in their destructors, so a HeldFile must be gone before the TempFolder around it.
 * Failed calls are reported by value: nullopt from read_file and run_program, false from
 * write_file, null from system_function.
 */
#include "windows_support.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace marendo::windows_checks {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call only measures, the second fills the buffer. The length is passed in, so no
    // terminator is counted. Malformed UTF-8 makes the size 0 and the result empty, where without
    // the flag it would turn into replacement characters.
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    // No strict flag here: an unpaired surrogate becomes U+FFFD and does not fail the call. One
    // Thai letter, a single unit, takes three bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

std::wstring executable_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return buffer;
}

std::wstring system_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    buffer.resize(length);
    return buffer;
}

// A missing file gives nullopt and an empty one an empty string, so callers can tell them apart.
std::optional<std::string> read_file(const std::wstring& path) {
    // Sharing writes matters: without it the open fails while another handle has the file open for
    // writing.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string bytes;
    std::array<char, 65536> chunk;
    DWORD got = 0;
    while (ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0)
        bytes.append(chunk.data(), got);
    CloseHandle(file);
    return bytes;
}

bool write_file(const std::wstring& path, std::string_view bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        bytes.empty() ||
        (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size());
    // CloseHandle stands first so that the handle is closed even after a failed write.
    return CloseHandle(file) && ok;
}

std::vector<std::wstring> names_in(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    // This call already delivers the first entry, hence the do-while. A folder that cannot be
    // listed looks the same as an empty one.
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name != L"." && name != L"..") names.emplace_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    // The order of a listing depends on the file system; sorting lets tests compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
// A character's position is its six-bit value: the encoder indexes this string and the decoder
// searches it.
constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Three bytes make four characters; n bytes fill n + 1 of them and "=" the rest. For "A", n is 1
// and the group 0x410000, whose first two six-bit values are both 16: "QQ==".
std::string base64_encode(std::string_view bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            text += k <= n ? BASE64_ALPHABET[group >> (18 - 6 * k) & 63] : '=';
    }
    return text;
}

// Strict: "=" counts only as the third or fourth character of the last group, and nothing else may
// follow it. "QQ==" has two pads, so one byte is taken from the group 0x410000: "A".
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        int pads = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const auto value = BASE64_ALPHABET.find(c);
            if (c == '=' && i + 4 == text.size() && k >= 2)
                ++pads;
            else if (value == std::string_view::npos || pads > 0)
                return std::nullopt;
            group = group << 6 | (c == '=' ? 0u : static_cast<std::uint32_t>(value));
        }
        for (int k = 0; k < 3 - pads; ++k) bytes += static_cast<char>(group >> (16 - 8 * k) & 0xFF);
    }
    return bytes;
}

TempFolder::TempFolder(std::wstring_view name) {
    std::wstring temp(MAX_PATH + 1, L'\0');
    temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
    // GetTempPathW ends its result with a backslash; dropping it avoids a doubled one in paths
    // that tests compare as text.
    if (!temp.empty() && temp.back() == L'\\') temp.pop_back();
    // CreateDirectoryW fails on a name already taken, so the next number is tried and an existing
    // folder is never adopted.
    for (unsigned n = GetTickCount();; ++n) {
        root_ = temp + L"\\marendo-windows-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(n);
        if (CreateDirectoryW(root_.c_str(), nullptr)) break;
    }
    path_ = root_ + L"\\" + std::wstring(name);
    CreateDirectoryW(path_.c_str(), nullptr);
}

// Removes the outer folder, and with it the named one inside. Errors go into the code, since a
// destructor should not throw.
TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(root_), ignored);
}

// The share mode says what others may do while the file is held. A failed open shows in is_open(),
// which callers must check.
HeldFile::HeldFile(const std::wstring& path, DWORD share_mode) {
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, share_mode, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
}

HeldFile::~HeldFile() {
    if (is_open()) CloseHandle(handle_);
}

std::optional<DWORD> run_program(const std::wstring& program, const std::wstring& arguments,
                                 const std::wstring& working_folder) {
    // The program is quoted because its path may contain blanks; the arguments go in as given, so
    // quoting them is the caller's part. CreateProcessW may write into this buffer, so it cannot
    // be a constant.
    std::wstring command_line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        working_folder.c_str(), &startup, &process))
        return std::nullopt;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// Loads by full path, so a DLL of the same name beside the program is not picked up. The module is
// not freed, which keeps the returned address valid.
FARPROC system_function(const wchar_t* dll, const char* name) {
    const HMODULE module = LoadLibraryW((system_folder() + L"\\" + dll).c_str());
    return module == nullptr ? nullptr : GetProcAddress(module, name);
}

}  // namespace marendo::windows_checks
