#pragma once

// Files written whole, and paths as UTF-8 text.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace marendo {

// Writes `bytes` to `target` through a temporary file in the same folder that
// is renamed over the target only once complete, so a failed write never
// leaves a truncated file nor harms an existing one. Throws
// std::filesystem::filesystem_error naming `target` (never the temporary file).
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// As write_file_atomic, but never replaces anything: when `target` exists the
// new file is dropped and the answer is false. Throws as write_file_atomic.
bool write_file_new(const std::filesystem::path& target, std::string_view bytes);

// Creates and removes a file in `folder`; the failure, or an empty code when
// files can be written there.
std::error_code probe_writable(const std::filesystem::path& folder);

// The system's description of a failure, in the user's language, as UTF-8 (on
// Windows the system's own message, not its ANSI code page).
std::string system_reason(const std::error_code& error);

// A path from UTF-8 text and the UTF-8 text of a path, the same on every
// platform.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace marendo
