#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "marendo/base/json.hpp"
#include "marendo/base/records.hpp"
#include "marendo/base/settings_value.hpp"

namespace marendo {

inline constexpr std::string_view APP_NAME = "Marendo";
inline constexpr std::string_view APP_VERSION = "1.0.0";

// The folder of the running executable, resolved once on first use.
std::filesystem::path app_dir();
std::filesystem::path config_path();         // app_dir() / "config.json"
std::filesystem::path event_names_path();    // app_dir() / "event_names.json"
std::filesystem::path default_output_dir();  // app_dir() / "Export"

// A settings or event-name file that is there but cannot be read or parsed:
// not a regular file (a folder, a pipe), not readable, not UTF-8, not JSON.
// what() is "{title}: {path} — {reason}", the reason in Thai.
class SettingsFileError : public ConfigError {
public:
    SettingsFileError(const std::filesystem::path& path, std::string reason,
                      std::string_view title = "อ่านไฟล์ตั้งค่าไม่ได้");
    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::filesystem::path path_;
    std::string reason_;
};

// Which version of a file is meant: its size and time of last change.
struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type changed{};
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Accepted ranges of the hand-edited tuning numbers.
inline constexpr std::int64_t MAX_LAST_DAYS = 3650;
inline constexpr std::int64_t MAX_PAGE_SIZE = 1000;
// "parallel_terminals": "all": every terminal of a run at the same time. A
// number, as files written before it hold, still bounds them.
inline constexpr std::int64_t ALL_TERMINALS = std::numeric_limits<std::int64_t>::max();
inline constexpr std::string_view ALL_TERMINALS_TEXT = "all";
inline constexpr std::int64_t MAX_TIMEOUT = 3600;

struct AppConfig {
    std::vector<Device> devices;
    FormatSettings format;
    std::string output_dir;
    std::int64_t page_size = 30, timeout = 15, last_days = 1;
    // How many terminals a download reads at the same time (1: one after
    // another); ALL_TERMINALS, "all" in the file, reads every one at once.
    std::int64_t parallel_terminals = ALL_TERMINALS;
    // The dates of the last run over a range ("YYYY-MM-DD"), shown again at
    // the next start; empty until one ran.
    std::string last_start, last_end;

    // "dpapi:" passwords that could not be unprotected here (another Windows user
    // or machine), by host, port and user name. A device of that account whose
    // password is still empty at the next save gets the stored text back, so
    // the owner of the protection does not lose it.
    std::map<std::tuple<std::string, std::int64_t, std::string>, std::string> unreadable_passwords;

    // The file's top-level object as it was read: a save writes the members
    // Marendo does not know back from it, in their place (those of the
    // terminals travel with each Device).
    Json stored = Json::object();

    // A damaged settings file the user has been told about and whose copy
    // was kept: the next save replaces that very file without another copy.
    std::optional<FileStamp> told_damage;

    // The record of a program without settings file: no terminals, the
    // default format and folder.
    static AppConfig defaults();
    // Missing: the defaults. There but not readable or not JSON (a leading
    // byte-order mark is skipped): SettingsFileError. A value that cannot be
    // read or lies outside its range: ConfigError. Never waits on a pipe.
    static AppConfig load(const std::filesystem::path& path = config_path());
    // Atomic replace through `path` + ".tmp", flushed to the disk before the
    // rename; a file-system failure throws std::filesystem::filesystem_error
    // and leaves the old file whole. A file at `path` that cannot be loaded is
    // first copied aside (keep_damaged_settings) unless it is `told_damage`.
    void save(const std::filesystem::path& path = config_path()) const;
    // The text save writes (platform line endings, no final line break).
    std::string to_text() const;
};

// When the file at `path` is there but cannot be loaded (and is not `told`),
// copies it to "{path}.bad-YYYYMMDD-HHMMSS" and gives the copy's path; nothing
// when there is nothing to keep. Throws std::filesystem::filesystem_error when
// the copy cannot be made, so the caller does not replace the file.
std::optional<std::filesystem::path> keep_damaged_settings(
    const std::filesystem::path& path, const std::optional<FileStamp>& told = std::nullopt);

// Missing, or unusable in any way: the empty table (load_event_names); the
// reason of an unusable file as SettingsFileError (read_event_names).
EventNames load_event_names(const std::filesystem::path& path = event_names_path());
struct EventNamesFile {
    EventNames names;
    std::string problem;  // a Thai line naming the file and the reason; empty when usable
};
EventNamesFile read_event_names(const std::filesystem::path& path = event_names_path());

}  // namespace marendo
