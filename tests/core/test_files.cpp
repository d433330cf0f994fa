// Files written whole: what is left beside them, and how failures read.

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marendo/base/files.hpp"
#include "support/test_paths.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace marendo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// A folder's time set `age` back. On Windows through the Windows call: the C
// runtime of MinGW builds sets times through _wutime, which cannot open a
// folder.
void age_folder(const fs::path& folder, std::chrono::hours age) {
#ifdef _WIN32
    const HANDLE handle = CreateFileW(folder.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    // FILETIME counts 100-nanosecond ticks.
    ticks.QuadPart -= static_cast<ULONGLONG>(age.count()) * 3600ULL * 10'000'000ULL;
    const FILETIME then{ticks.LowPart, ticks.HighPart};
    const BOOL set = SetFileTime(handle, nullptr, nullptr, &then);
    CloseHandle(handle);
    ASSERT_TRUE(set);
#else
    fs::last_write_time(folder, fs::file_time_type::clock::now() - age);
#endif
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(path_to_utf8(entry.path().filename()));
    return names;
}

TEST(WriteFile, TheFirstWriteIntoAFolderRemovesOnlyOurOldTemporaries) {
    TempDir dir;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    const struct {
        const char* name;
        bool aged;
        bool stays;
    } files[] = {
        // Each its own name even where names ignore case, as on Windows.
        {".Door1.txt.0123456789abcdef.tmp", true, false},      // a killed run's
        {".ประตูหน้า.txt.fedcba9876543210.tmp", true, false},    // Thai names too
        {".marendo-check.00000000ffffffff.tmp", true, false},  // a folder probe's
        {".Door2.txt.0123456789abcdef.tmp", false, true},      // a run writing now
        {"Door1.txt.0123456789abcdef.tmp", true, true},        // not hidden: not ours
        {".Door3.txt.0123456789ABCDEF.tmp", true, true},       // not our digits
        {".Door1.txt.0123456789abcde.tmp", true, true},        // 15 digits
        {".notes.tmp", true, true},
        {"Door1.txt", true, true},
    };
    for (const auto& file : files) {
        const fs::path path = dir.path() / path_from_utf8(file.name);
        testing::write_bytes(path, "x");
        if (file.aged) fs::last_write_time(path, old);
    }
    fs::create_directory(dir.path() / ".folder.txt.0123456789abcdef.tmp");
    age_folder(dir.path() / ".folder.txt.0123456789abcdef.tmp", std::chrono::hours(2));

    write_file_atomic(dir.path() / "new.txt", "new");
    std::set<std::string> expected{"new.txt", ".folder.txt.0123456789abcdef.tmp"};
    for (const auto& file : files)
        if (file.stays) expected.insert(file.name);
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(WriteFile, FilesWrittenWholeReplaceAndNeverLeaveATemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "out.txt";
    testing::write_bytes(target, "old");
    write_file_atomic(target, "new text");
    EXPECT_TRUE(write_file_new(dir.path() / "second.txt", "2"));
    EXPECT_FALSE(write_file_new(target, "never"));
    EXPECT_EQ(testing::read_bytes(target), "new text");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.txt", "second.txt"}));
}

TEST(FileFailures, CommonReasonsAreThaiAndNameThePath) {
    EXPECT_EQ(system_reason(std::make_error_code(std::errc::no_space_on_device)), "พื้นที่ในดิสก์เต็ม");
    EXPECT_EQ(system_reason(std::make_error_code(std::errc::permission_denied)), "ไม่มีสิทธิ์เข้าถึง");
    EXPECT_EQ(system_reason(std::make_error_code(std::errc::read_only_file_system)),
              "ดิสก์นี้อ่านได้อย่างเดียว");
    const fs::filesystem_error full("cannot write file", path_from_utf8("/ข้อมูล/config.json"),
                                    std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(describe_file_failure("บันทึกไฟล์ตั้งค่าไม่สำเร็จ", full),
              "บันทึกไฟล์ตั้งค่าไม่สำเร็จ: /ข้อมูล/config.json (พื้นที่ในดิสก์เต็ม)");
    // A failure that is not about a file keeps its own words.
    EXPECT_THAT(describe_file_failure("x", std::runtime_error("เหตุ")), HasSubstr("เหตุ"));
}

}  // namespace
}  // namespace marendo
