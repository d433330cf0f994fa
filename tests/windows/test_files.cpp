// Output files under Thai names: UTF-8 paths to the wide paths Windows uses
// and back, and the atomic write.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/base/files.hpp"
#include "windows_support.hpp"

namespace marendo::windows_checks {
namespace {

namespace fs = std::filesystem;

// The folder is made through widen and CreateDirectoryW, while the code under test gets the same
// name as UTF-8, so the expected wide path does not come from the functions being checked.
TEST(WindowsFiles, ThaiPathsRoundTripThroughUtf8) {
    const struct {
        const char* folder;
        const char* file;
    } cases[] = {
        {"ข้อมูล", "ประตูหน้า_20240501.txt"},
        {"สำนักงาน ชั้น ๒", "ก๊ะ-ก๋า ฯลฯ.csv"},
        {"plain", "plain.txt"},
        // Outside the Basic Multilingual Plane: two UTF-16 units each.
        {"𠀀 folder", "𝄞 notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempFolder base;
        const std::wstring folder = base / widen(c.folder);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        const std::string utf8 = narrow(base.path()) + "\\" + c.folder + "\\" + c.file;

        const fs::path target = path_from_utf8(utf8);
        // Compared in UTF-16 units: U+20000, the first letter of the last folder, is the four
        // bytes F0 A0 80 80 in UTF-8 and must arrive as the pair D840 DC00.
        EXPECT_EQ(target.native(), folder + L"\\" + widen(c.file));
        EXPECT_EQ(path_to_utf8(target), utf8);
        EXPECT_EQ(path_to_utf8(target.filename()), c.file);
        // This path is built straight from the wide string, so path_to_utf8 is also checked on a
        // path that path_from_utf8 never touched.
        EXPECT_EQ(path_to_utf8(fs::path(folder)), narrow(base.path()) + "\\" + c.folder);

        // The line ends are already CR LF: a write in text mode would turn each into CR CR LF, and
        // the comparison of bytes below would fail.
        const std::string content = "รหัส,เวลา\r\n0001,2024-05-01 08:00:00\r\n";
        write_file_atomic(target, content);
        EXPECT_EQ(read_file(folder + L"\\" + widen(c.file)), content);
        EXPECT_EQ(names_in(folder), std::vector<std::wstring>{widen(c.file)});
    }
}

TEST(WindowsFiles, AnOutputFileIsReplacedWhole) {
    TempFolder folder(L"ข้อมูล");
    const std::wstring path = folder / L"ประตูหน้า_20240501.txt";
    // Far longer than what replaces it: three bytes written over the start without cutting the
    // file would leave 99,997 old ones behind.
    ASSERT_TRUE(write_file(path, std::string(100000, 'o')));
    write_file_atomic(fs::path(path), "new");
    EXPECT_EQ(read_file(path), "new");
    write_file_atomic(fs::path(path), "");
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::wstring>{L"ประตูหน้า_20240501.txt"});
}

TEST(WindowsFiles, AFailedWriteLeavesTheOldFileWhole) {
    const std::string old = "0001,2024-05-01 08:00:00\r\n";
    enum class Obstacle { held_open, target_is_folder };
    const struct {
        const char* what;
        Obstacle obstacle;
    } cases[] = {
        // A spreadsheet program holding the last export open: the usual case.
        {"file held open", Obstacle::held_open},
        {"name taken by a folder", Obstacle::target_is_folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder(L"ข้อมูล");
        const std::wstring path = folder / L"ประตูหน้า_20240501.txt";
        // Declared after the folder, so it is destroyed first: when an ASSERT leaves the test
        // early, the handle is closed before TempFolder removes the tree.
        std::optional<HeldFile> held;
        switch (c.obstacle) {
            case Obstacle::held_open:
                ASSERT_TRUE(write_file(path, old));
                // FILE_SHARE_DELETE is left out: others may read and write the file, but Windows
                // refuses to delete it or rename another over it while this handle is open.
                held.emplace(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
                ASSERT_TRUE(held->is_open());
                break;
            case Obstacle::target_is_folder:
                ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
                break;
        }
        EXPECT_THROW(write_file_atomic(fs::path(path), "new content"), fs::filesystem_error);
        held.reset();
        // A folder in the way has no old content to compare; for it, the list of names below shows
        // that it still stands alone under its name.
        if (c.obstacle == Obstacle::held_open) {
            EXPECT_EQ(read_file(path), old);
        }
        EXPECT_EQ(names_in(folder.path()), std::vector<std::wstring>{L"ประตูหน้า_20240501.txt"})
            << "no temporary file left behind";
    }
}

// Windows refuses to replace a read-only file; Wine replaces it. Either way the
// file is the old one or the new one, whole, and nothing is left beside it.
TEST(WindowsFiles, AReadOnlyFileIsReplacedWholeOrNotAtAll) {
    TempFolder folder(L"ข้อมูล");
    const std::wstring path = folder / L"ประตูหน้า_20240501.txt";
    const std::string old = "0001,2024-05-01 08:00:00\r\n";
    ASSERT_TRUE(write_file(path, old));
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    // Both outcomes pass, and this flag picks the content to expect. An exception of another type
    // is not caught here and fails the test.
    bool failed = false;
    try {
        write_file_atomic(fs::path(path), "new content");
    } catch (const fs::filesystem_error&) {
        failed = true;
    }
    EXPECT_EQ(read_file(path), failed ? old : "new content");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::wstring>{L"ประตูหน้า_20240501.txt"});
    // Deleting a read-only file can be refused, and TempFolder's destructor ignores removal
    // errors, so the folder could stay behind without this.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsFiles, AMissingFolderFails) {
    TempFolder folder;
    // The parent folder does not exist. The write must throw and not create it, which the empty
    // listing afterwards confirms.
    EXPECT_THROW(write_file_atomic(fs::path(folder / L"ไม่มี\\a.txt"), "x"), fs::filesystem_error);
    EXPECT_TRUE(names_in(folder.path()).empty());
}

}  // namespace
}  // namespace marendo::windows_checks
