// The settings file on Windows: CR LF text, protected passwords, and the
// atomic replacement through config.json.tmp.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/base/config.hpp"
#include "windows_support.hpp"

namespace marendo::windows_checks {
namespace {

namespace fs = std::filesystem;

// The text with the protected passwords blanked: protecting the same
// password twice gives different bytes.
std::string blank_protected(std::string text) {
    // Only the value is replaced, both quotes stay: "dpapi:AQID" becomes "dpapi:…" whatever its
    // length. The new text still matches the search, so the next search must begin at `at + 1`,
    // past this opening quote; beginning at `at` would find the same value for ever.
    for (std::size_t at = text.find("\"dpapi:"); at != std::string::npos;
         at = text.find("\"dpapi:", at + 1)) {
        // Base64 text holds no quote character, so the next quote is the one that closes the
        // value.
        const std::size_t end = text.find('"', at + 1);
        text.replace(at + 1, end - at - 1, "dpapi:…");
    }
    return text;
}

// Values picked for what the file format must carry: Thai text, quotes inside a name, a tab,
// backslashes and two passwords. The first device keeps the default port and scheme while the
// second sets both, so a reader that ignored or mixed up these fields would show.
AppConfig sample_config() {
    AppConfig config;
    Device front;
    front.name = "ประตูหน้า";
    front.host = "192.0.2.10";
    front.password = "รหัสผ่าน๑";
    Device back;
    back.name = "ประตูหลัง \"B\"";
    back.host = "192.0.2.11";
    back.port = 8443;
    back.use_https = true;
    back.password = "second";
    config.devices = {front, back};
    config.format.header = "รายงาน\tบรรทัดแรก";
    config.output_dir = "C:\\ข้อมูล\\Export";
    config.page_size = 50;
    return config;
}

TEST(WindowsSettingsFile, WrittenWithCrLfAndReadBack) {
    TempFolder folder(L"ตั้งค่า");
    const std::wstring path = folder / L"config.json";
    const AppConfig config = sample_config();
    config.save(fs::path(path));

    const auto bytes = read_file(path);
    ASSERT_TRUE(bytes);
    // save and this later to_text call each protect the passwords anew, so the two texts can be
    // equal only once those values are blanked.
    EXPECT_EQ(blank_protected(*bytes), blank_protected(config.to_text()))
        << "to_text is what save writes";
    // rfind with position 0 can match only at the very start, so it gives 0 for the right prefix
    // and npos for anything else, without searching the rest of the file.
    EXPECT_EQ(bytes->rfind("{\r\n  \"app\": \"Marendo\",\r\n  \"version\": \"1.0.0\",\r\n"
                           "  \"devices\": [\r\n    {\r\n      \"name\": \"ประตูหน้า\",\r\n",
                           0),
              0u)
        << *bytes;
    // Every line break is CR LF, none follows the closing brace, and no
    // escape sequence stands for a line break inside a value.
    std::size_t line_feeds = 0;
    // Both directions are checked, since CR and LF must come in pairs. The index tests come first
    // in each condition so that a line break at either end of the file fails the check instead of
    // reading outside the string.
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        if ((*bytes)[i] == '\n') {
            ++line_feeds;
            EXPECT_TRUE(i > 0 && (*bytes)[i - 1] == '\r') << "bare LF at byte " << i;
        } else if ((*bytes)[i] == '\r') {
            EXPECT_TRUE(i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') << "bare CR at " << i;
        }
    }
    // The loop above would also pass for a file with no line breaks at all; this makes sure it had
    // something to check.
    EXPECT_GT(line_feeds, 20u);
    EXPECT_EQ(bytes->back(), '}');
    EXPECT_NE(bytes->find("\"header\": \"รายงาน\\tบรรทัดแรก\""), std::string::npos);
    EXPECT_NE(bytes->find("\"output_dir\": \"C:\\\\ข้อมูล\\\\Export\""), std::string::npos);
    EXPECT_NE(bytes->find("\"password\": \"dpapi:"), std::string::npos);
    EXPECT_EQ(bytes->find("รหัสผ่าน๑"), std::string::npos) << "no password in the clear";

    const AppConfig loaded = AppConfig::load(fs::path(path));
    // Must stop the test when it fails, as the loop below indexes both devices.
    ASSERT_EQ(loaded.devices.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(loaded.devices[i].name, config.devices[i].name);
        EXPECT_EQ(loaded.devices[i].port, config.devices[i].port);
        EXPECT_EQ(loaded.devices[i].use_https, config.devices[i].use_https);
        // The passwords are compared in the clear: load has to undo the protection that save
        // applied under the same account.
        EXPECT_EQ(loaded.devices[i].password, config.devices[i].password);
    }
    EXPECT_EQ(loaded.format.header, config.format.header);
    EXPECT_EQ(loaded.output_dir, config.output_dir);
    EXPECT_EQ(loaded.page_size, 50);
}

TEST(WindowsSettingsFile, SaveReplacesTheOldFileAndLeavesNothingBehind) {
    // The old files say page_size 12 and sample_config says 50, so old settings left in place
    // cannot pass for the new ones.
    const struct {
        const char* what;
        const char* old_settings;  // nullptr: no settings file yet
        const char* left_over_temporary;
    } cases[] = {
        {"first save", nullptr, nullptr},
        {"over a settings file", R"({"page_size": 12})", nullptr},
        {"over a temporary file of a broken save", R"({"page_size": 12})", "{\"devi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder(L"ข้อมูล");
        const std::wstring path = folder / L"config.json";
        if (c.old_settings) {
            ASSERT_TRUE(write_file(path, c.old_settings));
        }
        if (c.left_over_temporary) {
            ASSERT_TRUE(write_file(folder / L"config.json.tmp", c.left_over_temporary));
        }
        const AppConfig config = sample_config();
        config.save(fs::path(path));
        const auto bytes = read_file(path);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(blank_protected(*bytes), blank_protected(config.to_text()));
        // The exact list rules out a remaining config.json.tmp and also a set-aside copy: an old
        // file that can be read is replaced, not kept.
        EXPECT_EQ(names_in(folder.path()), std::vector<std::wstring>{L"config.json"});
    }
}

TEST(WindowsSettingsFile, AnUnreadableFileIsSetAsideBeforeTheSave) {
    TempFolder folder(L"ข้อมูล");
    const std::wstring path = folder / L"config.json";
    // Cut off inside a string, so it is not valid JSON and its settings cannot be loaded.
    const std::string broken = "{\"devices\": [ {\"name\": \"ประตู";
    ASSERT_TRUE(write_file(path, broken));
    sample_config().save(fs::path(path));
    const auto names = names_in(folder.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], L"config.json");
    // Only the fixed start of the name is checked; what follows "bad-" is left open. The indexes
    // rely on config.json being listed first.
    EXPECT_EQ(names[1].rfind(L"config.json.bad-", 0), 0u);
    EXPECT_EQ(read_file(folder / names[1]), broken);
}

TEST(WindowsSettingsFile, AFailedSaveLeavesTheOldFileWhole) {
    const std::string old = "{\r\n  \"page_size\": 12\r\n}";
    enum class Obstacle { held_settings, held_temporary, temporary_is_folder };
    const struct {
        const char* what;
        Obstacle obstacle;
    } cases[] = {
        // Another program (an editor, a backup or a virus scanner) holds the
        // settings file open and lets nobody replace it.
        {"settings file held open", Obstacle::held_settings},
        {"temporary file held open", Obstacle::held_temporary},
        {"temporary name taken by a folder", Obstacle::temporary_is_folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder(L"ข้อมูล");
        const std::wstring path = folder / L"config.json";
        const std::wstring temporary = folder / L"config.json.tmp";
        ASSERT_TRUE(write_file(path, old));
        // A failed save leaves the obstacle where it was, so the cases that plant something under
        // the temporary name add it to this list.
        std::vector<std::wstring> expected_names = {L"config.json"};
        {
            // Lives only in this block, so the hold ends before the file is read back below. It
            // stays empty in the folder case, which needs no open handle.
            std::optional<HeldFile> held;
            switch (c.obstacle) {
                case Obstacle::held_settings:
                    // Reading and writing are shared but deleting is not, and Windows needs delete
                    // access to a file to replace it by a rename.
                    held.emplace(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
                    break;
                case Obstacle::held_temporary:
                    ASSERT_TRUE(write_file(temporary, "x"));
                    // Sharing only reads keeps others from opening the file for writing or
                    // deleting it, so the save can neither reuse the temporary file nor clear it
                    // away.
                    held.emplace(temporary, FILE_SHARE_READ);
                    expected_names.push_back(L"config.json.tmp");
                    break;
                case Obstacle::temporary_is_folder:
                    // Not empty: an empty folder of that name is removed
                    // like a stale temporary file, and the save goes ahead.
                    ASSERT_TRUE(CreateDirectoryW(temporary.c_str(), nullptr));
                    ASSERT_TRUE(write_file(temporary + L"\\inside", "y"));
                    expected_names.push_back(L"config.json.tmp");
                    break;
            }
            if (held) {
                // Without a real hold the save could succeed, and the check below would fail for a
                // misleading reason.
                ASSERT_TRUE(held->is_open());
            }
            EXPECT_THROW(sample_config().save(fs::path(path)), std::system_error);
        }
        EXPECT_EQ(read_file(path), old);
        EXPECT_EQ(names_in(folder.path()), expected_names);
    }
}

// Windows refuses to replace a read-only file; Wine replaces it. Either way the
// file is the old one or the new one, whole, and nothing is left beside it.
TEST(WindowsSettingsFile, AReadOnlyFileIsReplacedWholeOrNotAtAll) {
    TempFolder folder(L"ข้อมูล");
    const std::wstring path = folder / L"config.json";
    const std::string old = "{\r\n  \"page_size\": 12\r\n}";
    ASSERT_TRUE(write_file(path, old));
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    AppConfig config;
    config.page_size = 77;
    // Records which of the two permitted outcomes took place, so that the content is compared with
    // the matching text. An exception of another type still fails the test.
    bool failed = false;
    try {
        config.save(fs::path(path));
    } catch (const std::system_error&) {
        failed = true;
    }
    // No password is set in this config, so the bytes can be compared without blank_protected.
    EXPECT_EQ(read_file(path), failed ? old : config.to_text());
    EXPECT_EQ(names_in(folder.path()), std::vector<std::wstring>{L"config.json"});
    // Windows does not delete a file marked read-only, so the mark must go before the folder is
    // cleaned up.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A "dpapi:" password this account cannot read is kept as it was, so its owner
// does not lose it when someone else saves.
TEST(WindowsSettingsFile, AProtectedPasswordOfAnotherAccountIsKept) {
    TempFolder folder(L"ข้อมูล");
    const std::wstring path = folder / L"config.json";
    // 180 bytes encode to 240 Base64 characters without padding. The text decodes properly, but
    // the bytes are no protected data, so it is the unprotecting that fails, as it would for
    // another account's password.
    const std::string foreign = "dpapi:" + base64_encode(std::string(180, '\x42'));
    ASSERT_TRUE(write_file(
        path,
        R"({"devices": [{"name": "A", "host": "192.0.2.1", "password": ")" + foreign + R"("}]})"));
    AppConfig config = AppConfig::load(fs::path(path));
    ASSERT_EQ(config.devices.size(), 1u);
    // The unreadable password shows as empty, yet the save below must write the original text
    // again, so the empty value must not be taken for a password the user cleared.
    EXPECT_EQ(config.devices[0].password, "");
    config.save(fs::path(path));
    EXPECT_NE(read_file(path)->find("\"password\": \"" + foreign + "\""), std::string::npos);
}

}  // namespace
}  // namespace marendo::windows_checks
