// The settings under the lock the window and marendo-export share: what a
// save does with a file it finds damaged, what reading needs, and how a lock
// that cannot be had is said.

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marendo/base/config.hpp"
#include "marendo/core/settings_lock.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

using testing::read_bytes;

TEST(SettingsLock, TheCopyOfADamagedFileIsMadeAndReportedOnce) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    testing::write_bytes(path, "{\"devices\": [");
    AppConfig config = AppConfig::defaults();
    const std::optional<fs::path> copy = save_settings(config, path);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(read_bytes(*copy), "{\"devices\": [");
    EXPECT_EQ(copy->parent_path(), dir.path());
    EXPECT_EQ(copy->filename().string().rfind("config.json.bad-", 0), 0u);
    EXPECT_NO_THROW(AppConfig::load(path));
    EXPECT_FALSE(save_settings(config, path).has_value());
}

#ifndef _WIN32
// Windows answers a folder in the lock file's place as a held lock.
TEST(SettingsLock, ReadingNeedsNoLockFileWhereNoneCanBeMade) {
    // A folder in the lock file's place stands for a folder nobody may write
    // to (the tests may run with every permission).
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    testing::write_bytes(path, R"({"page_size": 44})");
    fs::create_directory(settings_lock_path(path));
    EXPECT_EQ(load_settings(path, std::chrono::milliseconds(100)).page_size, 44);
    // Writing still needs it, and says so in Thai with the path.
    AppConfig config = AppConfig::load(path);
    try {
        save_settings(config, path, std::chrono::milliseconds(100));
        ADD_FAILURE() << "saved without a lock";
    } catch (const SettingsLockError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("สร้างไฟล์ล็อกของไฟล์ตั้งค่าไม่ได้: ", 0), 0u)
            << error.what();
        EXPECT_THAT(error.what(), HasSubstr("config.json.lock"));
    }
    EXPECT_EQ(read_bytes(path), R"({"page_size": 44})");
}
#endif

TEST(SettingsLock, ALockHeldAllTheTimeIsSaidInThaiAlone) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    testing::write_bytes(path, "{}");
    const SettingsLock held(path);
    try {
        load_settings(path, std::chrono::milliseconds(100));
        ADD_FAILURE() << "read past a held lock";
    } catch (const SettingsLockError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("ไฟล์ตั้งค่ากำลังถูกใช้งานโดยโปรแกรมอื่น", 0), 0u) << text;
        // Nothing of the system's English after it.
        EXPECT_EQ(text.back(), ')') << text;
        EXPECT_EQ(text.find("busy"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace marendo
