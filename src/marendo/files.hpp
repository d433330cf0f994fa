#pragma once

// Files written whole, and paths as UTF-8 text.

#include <filesystem>
#include <string>
#include <string_view>

namespace marendo {

// Writes `bytes` to `target` through a temporary file in the same folder that
// is renamed over the target only once complete, so a failed write never
// leaves a truncated file nor harms an existing one. Throws
// std::filesystem::filesystem_error.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// A path from UTF-8 text and the UTF-8 text of a path, the same on every
// platform.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace marendo
