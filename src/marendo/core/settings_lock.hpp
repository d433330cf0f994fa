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
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "marendo/base/config.hpp"
#include "marendo/core/since_last.hpp"

namespace marendo {

inline constexpr std::chrono::milliseconds SETTINGS_LOCK_WAIT{10'000};

// A lock that could not be taken. what() is the Thai message alone, without
// the system's English text that std::system_error appends.
class SettingsLockError : public std::system_error {
public:
    SettingsLockError(std::error_code code, std::string message)
        : std::system_error(code, message), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The lock file of a settings file: its path with ".lock" appended.
std::filesystem::path settings_lock_path(const std::filesystem::path& config);

// An operating-system lock on a lock file, held while the object lives.
class FileLock {
public:
    // Waits up to `wait` for the lock on `lock_file`. Throws SettingsLockError
    // with `busy_message` when another holder keeps it all that time, or a
    // Thai message when the lock file cannot be created. With `should_stop`,
    // a wait that is told to stop ends without the lock (held() is false).
    FileLock(const std::filesystem::path& lock_file, std::chrono::milliseconds wait,
             const std::string& busy_message, const std::function<bool()>& should_stop = {},
             const std::function<void()>& on_wait = {});
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

class SettingsLock final : public FileLock {
public:
    // Waits up to `wait` for the lock of the settings file `config`. Throws
    // SettingsLockError when another program holds it all that time or the
    // lock file cannot be created. `on_wait` is called once when the lock is
    // busy and the wait begins.
    explicit SettingsLock(const std::filesystem::path& config,
                          std::chrono::milliseconds wait = SETTINGS_LOCK_WAIT,
                          const std::function<void()>& on_wait = {});
};

// How long a since-last run waits for another one over the same settings.
inline constexpr std::chrono::milliseconds SINCE_LAST_RUN_WAIT{10 * 60 * 1000};

// The lock file that one since-last run over the settings file `config`
// holds from before it reads the bookkeeping until it has written it back:
// its path with ".run.lock" appended.
std::filesystem::path since_last_lock_path(const std::filesystem::path& config);

// Held for a whole since-last run, so two of them never export the same
// event: the second waits, then reads the bookkeeping the first left.
class SinceLastRunLock final : public FileLock {
public:
    SinceLastRunLock(const std::filesystem::path& config, std::chrono::milliseconds wait,
                     const std::function<bool()>& should_stop = {},
                     const std::function<void()>& on_wait = {});
};

// Reads the settings under the lock (AppConfig::load's rules). Reading needs
// nothing written: where the lock file cannot be created (a read-only
// folder), the file is read without it; saves replace it in one step, so a
// read never sees half of one. Another program holding the lock all the time
// is still SettingsLockError.
AppConfig load_settings(const std::filesystem::path& path,
                        std::chrono::milliseconds wait = SETTINGS_LOCK_WAIT);

// Saves `config` under the lock. Bookkeeping of since-last runs that the file
// holds further on than `config` (another program exported meanwhile) is
// taken into `config` first, so it only ever moves forward. A file there that
// cannot be loaded, and that is not the one the user was told about, is
// copied aside first: the copy's path, for the user to be told. Throws what
// AppConfig::save and SettingsLock throw. `on_wait` as for SettingsLock.
std::optional<std::filesystem::path> save_settings(
    AppConfig& config, const std::filesystem::path& path,
    std::chrono::milliseconds wait = SETTINGS_LOCK_WAIT, const std::function<void()>& on_wait = {});

// Moves the bookkeeping in the settings file at `path` forward to `marks`,
// under the settings lock, on the file as it is now (the window may have
// changed other settings meanwhile). The number of terminals whose
// bookkeeping moved; the file is written only when that is not 0. Throws
// ConfigError, std::system_error.
int save_marks(const std::filesystem::path& path, const std::vector<ExportMark>& marks);

}  // namespace marendo
