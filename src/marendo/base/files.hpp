#pragma once

// Files written whole, and paths as UTF-8 text.

#include <chrono>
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
