#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "marendo/json.hpp"
#include "marendo/records.hpp"
#include "marendo/settings_value.hpp"

namespace marendo {

inline constexpr std::string_view APP_NAME = "Marendo";
inline constexpr std::string_view APP_VERSION = "1.0.0";

// The folder of the running executable, resolved once on first use.
std::filesystem::path app_dir();
std::filesystem::path config_path();         // app_dir() / "config.json"
std::filesystem::path event_names_path();    // app_dir() / "event_names.json"
std::filesystem::path default_output_dir();  // app_dir() / "Export"

struct AppConfig {
    std::vector<Device> devices;
    FormatSettings format;
    std::string output_dir;
    std::int64_t page_size = 30, timeout = 15, last_days = 1;
    // How many terminals a download reads at the same time (1: one after
    // another).
    std::int64_t parallel_terminals = 4;
    // The dates of the last run over a range ("YYYY-MM-DD"), shown again at
    // the next start; empty until one ran.
    std::string last_start, last_end;

    // "dpapi:" passwords that could not be unprotected here (another Windows user
    // or machine), by host, port and user name. A device of that account whose
    // password is still empty at the next save gets the stored text back, so
    // the owner of the protection does not lose it.
    std::map<std::tuple<std::string, std::int64_t, std::string>, std::string> unreadable_passwords;

    // Missing, unreadable, not UTF-8 or not JSON: the defaults. A value that
    // cannot be read: ConfigError.
    static AppConfig load(const std::filesystem::path& path = config_path());
    // Atomic replace through `path` + ".tmp"; a file-system failure throws
    // std::filesystem::filesystem_error and leaves the old file whole. A file at
    // `path` that load could not parse is kept as `path` + ".bad-<time>".
    void save(const std::filesystem::path& path = config_path()) const;
    // The text save writes (platform line endings, no final line break).
    std::string to_text() const;
};

EventNames load_event_names(const std::filesystem::path& path = event_names_path());

}  // namespace marendo
