#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/formatter.hpp"
#include "marendo/hikvision.hpp"

namespace marendo {

inline constexpr std::string_view APP_NAME = "Marendo";
inline constexpr std::string_view APP_VERSION = "1.0.0";

// The folder of the running executable, resolved once on first use.
std::filesystem::path app_dir();
std::filesystem::path config_path();        // app_dir() / "config.json"
std::filesystem::path event_names_path();   // app_dir() / "event_names.json"
std::filesystem::path default_output_dir(); // app_dir() / "Export"

class ConfigError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct AppConfig {
    std::vector<Device> devices;
    FormatSettings format;
    std::string output_dir;
    std::int64_t page_size = 30, timeout = 15, last_days = 1;
    static AppConfig load(const std::filesystem::path& path = config_path());
    void save(const std::filesystem::path& path = config_path()) const;
};

EventNames load_event_names(const std::filesystem::path& path = event_names_path());

}  // namespace marendo
