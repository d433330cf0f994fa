#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

// Helpers of the Windows checks. They talk to the Windows API directly, so the
// checks compare the code under test with what Windows itself does rather than
// with the code's own conversions.
namespace marendo::windows_checks {

// UTF-8 to UTF-16 and back with MultiByteToWideChar / WideCharToMultiByte.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The running program's full path (GetModuleFileNameW) and the system folder.
std::wstring executable_path();
std::wstring system_folder();

// The whole content of a file read with CreateFileW; nothing when it cannot be opened.
std::optional<std::string> read_file(const std::wstring& path);
// Creates or truncates the file and writes `bytes`; false on any failure.
bool write_file(const std::wstring& path, std::string_view bytes);
// The names in a folder (FindFirstFileW), sorted, without "." and "..".
std::vector<std::wstring> names_in(const std::wstring& folder);

// Standard base64, for looking inside stored passwords without the module's own codec.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// A fresh folder of the given name inside a fresh folder under the temporary
// folder, removed with everything in it when the object goes.
class TempFolder final {
public:
    explicit TempFolder(std::wstring_view name = L"marendo");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring operator/(std::wstring_view name) const {
        return path_ + L"\\" + std::wstring(name);
    }

private:
    std::wstring root_, path_;
};

// A file held open by "another program" with the given sharing, as an editor,
// a backup tool or a virus scanner does; closed when the object goes.
class HeldFile final {
public:
    HeldFile(const std::wstring& path, DWORD share_mode);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Starts `program` with `arguments` in `working_folder`, waits for it and gives
// its exit code; nothing when it cannot be started.
std::optional<DWORD> run_program(const std::wstring& program, const std::wstring& arguments,
                                 const std::wstring& working_folder);

// A function of a system DLL loaded by its full path in the system folder.
FARPROC system_function(const wchar_t* dll, const char* name);

// The child side of the program-folder checks (test_program_folder.cpp), run
// as "marendo_windows_tests.exe --probe" from a copy of the test program.
int program_folder_probe();

}  // namespace marendo::windows_checks
