#pragma once

// Files written whole, and paths as UTF-8 text.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace marendo {

// Writes `bytes` to `target` through a temporary file in the same folder that
// is flushed to the disk and only then renamed over the target (the folder is
// flushed after the rename), so neither a failed write nor a power cut leaves
// a truncated file or harms an existing one. Throws
// std::filesystem::filesystem_error naming `target` (never the temporary file).
// The first write into a folder also removes the temporary files that a run
// killed before its rename left there (ours only, older than an hour).
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// As write_file_atomic, but never replaces anything: when `target` exists the
// new file is dropped and the answer is false. Throws as write_file_atomic.
bool write_file_new(const std::filesystem::path& target, std::string_view bytes);

// A file written piece by piece under a hidden temporary name in a folder
// (".{name}.{16 hex}.tmp", so a program killed while writing leaves nothing
// that the next write into the folder does not sweep away), then flushed to
// the disk and given its real name, or removed. Failures are
// std::filesystem::filesystem_error naming the target (never the temporary
// name), as write_file_atomic's.
class TemporaryFile final {
public:
    // A fresh file beside `target`, named after it. `durable`: flushed to the
    // disk before it takes its name (files a user keeps); scratch files of a
    // run's own are not.
    explicit TemporaryFile(const std::filesystem::path& target, bool durable = true);
    ~TemporaryFile();  // closes and removes a file that did not take its name
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void write(std::string_view bytes);
    // Closes the file (flushed to the disk first when durable).
    void close();
    // Closes it and renames it over `target` in one step.
    void place(const std::filesystem::path& target);
    // Closes it and gives it the name `target` only where no file has it:
    // false (the file stays under its temporary name) when one does.
    bool place_new(const std::filesystem::path& target);
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    bool durable_ = true;
    bool placed_ = false;
    std::uint64_t size_ = 0;
};

// Opens a file for reading in binary mode, whatever the characters of its
// path (wide on Windows); null with errno set when it cannot be opened.
std::FILE* open_for_reading(const std::filesystem::path& path);

// Creates and removes a file in `folder`; the failure, or an empty code when
// files can be written there.
std::error_code probe_writable(const std::filesystem::path& folder);

// Renames `from` over `to` in one step and flushes the folder, so the new
// name survives a power cut. Throws std::filesystem::filesystem_error naming
// `to`.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file's written bytes to the disk (fsync, FlushFileBuffers); the
// failure, or an empty code.
std::error_code flush_to_disk(std::FILE* file);

// Removes the temporary files that writes of ours into `folder` left behind
// when their program was killed before the rename: ".{name}.{16 hex}.tmp",
// last changed more than `age` ago. Anything else is left alone. The number
// removed.
int remove_stale_temporaries(const std::filesystem::path& folder,
                             std::chrono::seconds age = std::chrono::hours(1));

// The description of a failure as a user reads it: Thai for the common ones
// (disk full, no access, missing, read-only...), otherwise the system's own
// text in the user's language, as UTF-8 (on Windows the system's message, not
// its ANSI code page).
std::string system_reason(const std::error_code& error);

// A file-system failure as a Thai line: `what` (such as "บันทึกไฟล์ไม่สำเร็จ"),
// the path it concerns and the reason in parentheses. Other failures give
// `what` and their message.
std::string describe_file_failure(std::string_view what, const std::exception& failure);

// A path from UTF-8 text and the UTF-8 text of a path, the same on every
// platform.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace marendo
