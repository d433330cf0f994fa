#pragma once

// The window and the unattended export may run at the same time and both
// write the settings file. Each takes a lock beside the file for the short
// time it reads or rewrites it, so one never replaces the file while the
// other is in the middle of it, and bookkeeping written by one survives the
// other's next save.
//
// The lock is an operating-system lock on "config.json.lock" (flock, or an
// exclusive open on Windows): it is released by the system when its holder
// ends, even by a crash, so a stale lock can never block the next run. The
// lock file itself stays in place.

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "marendo/config.hpp"

namespace marendo {

inline constexpr std::chrono::milliseconds SETTINGS_LOCK_WAIT{10'000};

// The lock file of a settings file: its path with ".lock" appended.
std::filesystem::path settings_lock_path(const std::filesystem::path& config);

class SettingsLock final {
public:
    // Waits up to `wait` for the lock of the settings file `config`. Throws
    // std::system_error with a Thai message when another program holds it
    // all that time or the lock file cannot be created.
    explicit SettingsLock(const std::filesystem::path& config,
                          std::chrono::milliseconds wait = SETTINGS_LOCK_WAIT);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Reads the settings under the lock (AppConfig::load's rules).
AppConfig load_settings(const std::filesystem::path& path,
                        std::chrono::milliseconds wait = SETTINGS_LOCK_WAIT);

// Saves `config` under the lock. Bookkeeping of since-last runs that the file
// holds further on than `config` (another program exported meanwhile) is
// taken into `config` first, so it only ever moves forward. Throws what
// AppConfig::save and SettingsLock throw.
void save_settings(AppConfig& config, const std::filesystem::path& path,
                   std::chrono::milliseconds wait = SETTINGS_LOCK_WAIT);

}  // namespace marendo
