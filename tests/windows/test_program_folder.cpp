// The program folder and where crypt32 comes from, seen by a copy of the test
// program started from a folder with a Thai name, beside a planted crypt32.dll.

#include <cwchar>
#include <exception>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "marendo/base/config.hpp"
#include "marendo/base/files.hpp"
#include "marendo/base/secret.hpp"
#include "windows_support.hpp"

namespace marendo::windows_checks {

namespace {

namespace fs = std::filesystem;

// Shared by both processes: the probe stores it, and the test that started the probe expects to
// read it back from the saved settings.
constexpr const char* PROBE_PASSWORD = "รหัสผ่าน-probe";

// Cuts at the last backslash and drops it, so C:\a\b.exe gives C:\a and callers add their own
// separator.
std::wstring folder_of(const std::wstring& path) {
    return path.substr(0, path.rfind(L'\\'));
}

// The file of the loaded module `path_or_name`; empty when none is loaded.
std::wstring loaded_module(const wchar_t* path_or_name) {
    // Finds only modules already in the process and loads nothing, so asking cannot change the
    // answer. The handle adds no reference and must not be freed.
    const HMODULE module = GetModuleHandleW(path_or_name);
    if (module == nullptr) return {};
    // Room for the longest path Windows allows, well beyond MAX_PATH; the resize then cuts the
    // buffer to the length actually written.
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// Reads the probe's key=value lines. Each is split at its first equals sign, so base64 padding
// survives: "stored=dpapi:QQ==" gives the key "stored" and the value "dpapi:QQ==". Lines without
// the sign are skipped.
std::map<std::string, std::string> read_report(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        // On a last line without a newline this is npos; substr then stops at the end of the text,
        // and the step below ends the loop.
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (const auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return values;
}

// Ignores case, as Windows does in file names: the loader may spell the system folder differently
// from GetSystemDirectoryW.
bool same_path(const std::string& utf8, const std::wstring& expected) {
    return _wcsicmp(widen(utf8).c_str(), expected.c_str()) == 0;
}

}  // namespace

// The child's half of the crypt32 test below. It writes its findings to probe.txt beside its own
// executable, where the parent looks for them, and returns 3 if that fails. A failed save is a
// line in the report, not an exit status.
int program_folder_probe() {
    const std::wstring folder = folder_of(executable_path());
    std::string report;
    report += "app_dir=" + path_to_utf8(app_dir()) + "\n";
    report += "config_path=" + path_to_utf8(config_path()) + "\n";
    // Done before the modules are looked at: a crypt32 loaded on demand would not be in the
    // process until a password had been protected.
    const std::string stored = obfuscate(PROBE_PASSWORD);
    report += "stored=" + stored + "\n";
    report += "read_back=" + deobfuscate(stored) + "\n";
    report += "crypt32=" + narrow(loaded_module(L"crypt32.dll")) + "\n";
    // Asked for by full path, because the bare name would also match the system's copy.
    const bool planted = !loaded_module((folder + L"\\crypt32.dll").c_str()).empty();
    report += std::string("planted_loaded=") + (planted ? "yes" : "no") + "\n";
    try {
        AppConfig config;
        Device device;
        device.name = "ประตูหน้า";
        device.password = PROBE_PASSWORD;
        config.devices.push_back(device);
        config.save();
        report += "saved=yes\n";
    } catch (const std::exception& error) {
        report += std::string("saved=") + error.what() + "\n";
    }
    return write_file(folder + L"\\probe.txt", report) ? 0 : 3;
}

namespace {

TEST(WindowsProgramFolder, IsTheExecutablesFolderWhateverTheWorkingFolder) {
    const std::wstring folder = folder_of(executable_path());
    TempFolder elsewhere;
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_TRUE(SetCurrentDirectoryW(elsewhere.path().c_str()));
    // EXPECT and not ASSERT from here on, so a mismatch still reaches the line that restores the
    // working folder.
    EXPECT_EQ(app_dir().native(), folder);
    EXPECT_EQ(config_path().native(), folder + L"\\config.json");
    EXPECT_EQ(event_names_path().native(), folder + L"\\event_names.json");
    EXPECT_EQ(default_output_dir().native(), folder + L"\\Export");
    // The working folder belongs to the whole process, and Windows will not remove a folder in use
    // as one, so it is restored before `elsewhere` is destroyed.
    SetCurrentDirectoryW(before);
}

TEST(WindowsProgramFolder, ThaiFolderAndOnlyTheSystemsCrypt32) {
    TempFolder base(L"ข้อมูล");
    const std::wstring folder = base / L"โปรแกรม มาเรนโด";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring program = folder + L"\\Marendo.exe";
    ASSERT_TRUE(CopyFileW(executable_path().c_str(), program.c_str(), TRUE));
    // The usual DLL search looks in the program's own folder before the system folder, so a load
    // by bare name could pick up this copy.
    const std::wstring planted = folder_of(executable_path()) + L"\\planted\\crypt32.dll";
    ASSERT_TRUE(CopyFileW(planted.c_str(), (folder + L"\\crypt32.dll").c_str(), TRUE))
        << "the planted crypt32.dll is built beside the test program, in planted\\";

    TempFolder elsewhere;
    // Started from an unrelated folder, so an app_dir taken from the working folder would show. A
    // program that did not start gives nullopt, which differs from 0 too.
    ASSERT_EQ(run_program(program, L"--probe", elsewhere.path()), DWORD{0});
    const auto text = read_file(folder + L"\\probe.txt");
    ASSERT_TRUE(text);
    // Not const, since operator[] is used below: a key the probe did not write reads as an empty
    // value and fails its check.
    auto report = read_report(*text);

    // The folder comes from the executable, in full, through UTF-8 and back.
    EXPECT_TRUE(same_path(report["app_dir"], folder)) << report["app_dir"];
    EXPECT_EQ(report["app_dir"], narrow(folder));
    EXPECT_EQ(report["config_path"], narrow(folder + L"\\config.json"));

    // Data protection came from the system's crypt32; the planted one was never loaded.
    EXPECT_TRUE(same_path(report["crypt32"], system_folder() + L"\\crypt32.dll"))
        << report["crypt32"];
    EXPECT_EQ(report["planted_loaded"], "no");
    EXPECT_EQ(report["stored"].rfind("dpapi:", 0), 0u) << report["stored"];
    EXPECT_EQ(report["read_back"], PROBE_PASSWORD);

    // The settings went to the Thai folder, and this process (the same Windows
    // user) reads the protected password back.
    EXPECT_EQ(report["saved"], "yes");
    // Loaded by explicit path, because config_path() in this process points beside the original
    // test program.
    const AppConfig config = AppConfig::load(fs::path(folder + L"\\config.json"));
    ASSERT_EQ(config.devices.size(), 1u);
    EXPECT_EQ(config.devices[0].name, "ประตูหน้า");
    EXPECT_EQ(config.devices[0].password, PROBE_PASSWORD);
}

}  // namespace

}  // namespace marendo::windows_checks
