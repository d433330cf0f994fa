#pragma once

#include <filesystem>
#include <string>

namespace marendo::testing {

// Where the built simulated terminal lies, and the source tree (for fixtures).
std::filesystem::path sim_executable();
std::filesystem::path source_dir();

// A fresh empty folder under the system's temporary folder, removed when the
// object goes.
class TempDir final {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A folder that exists but takes no new files: a read-only folder inside
// `dir`, or, for a user the permissions do not stop (root), the system's
// /sys.
std::filesystem::path unwritable_folder(const TempDir& dir);

// A whole file's bytes, as they are on disk ("" for a file that is not
// there), and a file written with exactly `bytes`.
std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace marendo::testing
