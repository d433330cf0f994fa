/*
 * Serialises access to the settings file between programs by locking a separate file beside it.
 * FileLock polls for an exclusive lock until it gets one, is told to stop or runs out of time, and
 * its destructor lets go. The two derived locks use different files, so holding one does not block
 * the other. Loading and saving settings both take the SettingsLock, and the saving functions hold
 * it from reading the file to writing it back.
 */
#include "marendo/core/settings_lock.hpp"

#include <cerrno>
#include <optional>
#include <thread>

#include "marendo/base/files.hpp"
#include "marendo/core/since_last.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace marendo {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds POLL{50};

std::string minutes_or_seconds(std::chrono::milliseconds wait) {
    // Whole minutes only: 120000 ms gives 2 minutes, 90000 ms stays 90 seconds, and 1200 ms rounds
    // up to 2 seconds.
    if (wait.count() >= 60'000 && wait.count() % 60'000 == 0)
        return std::to_string(wait.count() / 60'000) + " นาที";
    return std::to_string((wait.count() + 999) / 1000) + " วินาที";
}

[[noreturn]] void fail_lock(const std::error_code& error, const fs::path& lock) {
    throw SettingsLockError(error, "สร้างไฟล์ล็อกของไฟล์ตั้งค่าไม่ได้: " + path_to_utf8(lock) + " (" +
                                       system_reason(error) + ")");
}

}  // namespace

fs::path settings_lock_path(const fs::path& config) {
    fs::path lock = config;
    // += appends to the file name itself, where /= would add a path component: a.json becomes
    // a.json.lock.
    lock += ".lock";
    return lock;
}

fs::path since_last_lock_path(const fs::path& config) {
    fs::path lock = config;
    lock += ".run.lock";
    return lock;
}

FileLock::FileLock(const fs::path& lock, std::chrono::milliseconds wait,
                   const std::string& busy_message, const std::function<bool()>& should_stop,
                   const std::function<void()>& on_wait) {
    // A failure here is left to the open below, which reports it with the lock's path.
    std::error_code ignored;
    if (lock.has_parent_path()) fs::create_directories(lock.parent_path(), ignored);
    // The deadline is tested only after a failed attempt, so a zero wait still tries once. With
    // 120 ms, attempts come at about 0, 50, 100 and 150 ms, and the last one gives up.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool told = false;
    for (;;) {
#ifdef _WIN32
        // No sharing: a second open fails while this handle lives.
        HANDLE handle = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handle_ = handle;
            return;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)
            fail_lock(std::error_code(static_cast<int>(error), std::system_category()), lock);
#else
        // The descriptor is opened once and kept between polls; only flock is repeated. O_CLOEXEC
        // keeps it out of programs started meanwhile, which could otherwise hold the lock on after
        // this object is gone.
        if (fd_ < 0) {
            fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd_ < 0) fail_lock(std::error_code(errno, std::generic_category()), lock);
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            throw SettingsLockError(
                std::error_code(error, std::generic_category()),
                "ล็อกไฟล์ตั้งค่าไม่ได้: " + path_to_utf8(lock) + " (" +
                    system_reason(std::error_code(error, std::generic_category())) + ")");
        }
#endif
        // A stop request wins over the deadline and returns without throwing, so callers that pass
        // should_stop must check held() afterwards.
        const bool stop = should_stop && should_stop();
        if (stop || std::chrono::steady_clock::now() >= deadline) {
#ifndef _WIN32
            ::close(fd_);
            // Closed by hand because a throwing constructor does not run this class's destructor;
            // after a stop, -1 makes held() false.
            fd_ = -1;
#endif
            if (stop) return;
            throw SettingsLockError(std::make_error_code(std::errc::device_or_resource_busy),
                                    busy_message);
        }
        // Called at most once, and not at all when the first attempt succeeds or already ends the
        // wait.
        if (!told && on_wait) on_wait();
        told = true;
        std::this_thread::sleep_for(POLL);
    }
}

FileLock::~FileLock() {
#ifdef _WIN32
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
#else
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
#endif
}

bool FileLock::held() const {
#ifdef _WIN32
    return handle_ != nullptr;
#else
    return fd_ >= 0;
#endif
}

// With no should_stop, construction either holds the lock or throws.
SettingsLock::SettingsLock(const fs::path& config, std::chrono::milliseconds wait,
                           const std::function<void()>& on_wait)
    : FileLock(settings_lock_path(config), wait,
               "ไฟล์ตั้งค่ากำลังถูกใช้งานโดยโปรแกรมอื่น รอแล้ว " + minutes_or_seconds(wait) + " (" +
                   path_to_utf8(settings_lock_path(config)) + ")",
               {}, on_wait) {}

SinceLastRunLock::SinceLastRunLock(const fs::path& config, std::chrono::milliseconds wait,
                                   const std::function<bool()>& should_stop,
                                   const std::function<void()>& on_wait)
    : FileLock(since_last_lock_path(config), wait,
               "มีการดึงเฉพาะรายการใหม่อีกงานหนึ่งกำลังใช้ไฟล์ตั้งค่านี้อยู่ รอแล้ว " + minutes_or_seconds(wait) +
                   " จึงไม่ดึงซ้ำ (" + path_to_utf8(since_last_lock_path(config)) + ")",
               should_stop, on_wait) {}

AppConfig load_settings(const fs::path& path, std::chrono::milliseconds wait) {
    // Declared outside the try block so that the lock lasts until the file has been loaded.
    std::optional<SettingsLock> lock;
    try {
        lock.emplace(path, wait);
    } catch (const SettingsLockError& error) {
        // Only a busy lock stops the load. If the lock file cannot be created, as in a read-only
        // folder, the settings are read without it.
        if (error.code() == std::errc::device_or_resource_busy) throw;
    }
    return AppConfig::load(path);
}

std::optional<fs::path> save_settings(AppConfig& config, const fs::path& path,
                                      std::chrono::milliseconds wait,
                                      const std::function<void()>& on_wait) {
    const SettingsLock lock(path, wait, on_wait);
    // What the file holds now; one that cannot be read gives nothing to keep.
    try {
        // Another program may have saved since config was loaded, so the file's devices are read
        // again under the lock.
        if (fs::exists(path)) keep_furthest_marks(config.devices, AppConfig::load(path).devices);
    } catch (const std::exception&) {}
    // Must come before config.save, which replaces what the file holds now.
    std::optional<fs::path> copy = keep_damaged_settings(path, config.told_damage);
    if (copy) config.told_damage = file_stamp(path);
    config.save(path);
    return copy;
}

int save_marks(const fs::path& path, const std::vector<ExportMark>& marks) {
    const SettingsLock lock(path);
    // Loaded directly, since load_settings would wait for the lock this function already holds.
    // Unlike in save_settings, a failed load reaches the caller and nothing is written.
    AppConfig config = AppConfig::load(path);
    const int moved = apply_marks(config.devices, marks);
    if (moved > 0) config.save(path);
    return moved;
}

}  // namespace marendo
