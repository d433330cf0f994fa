#include "support/test_paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace marendo::testing {

namespace {

// A path the environment gives (a test run under Wine finds the build
// machine's files this way), or the one the build knows.
std::filesystem::path from_environment(const char* name, const char* built_in) {
    const char* value = std::getenv(name);
    return std::filesystem::path(value && *value ? value : built_in);
}

}  // namespace

std::filesystem::path sim_executable() {
    return from_environment("MARENDO_SIM", MARENDO_SIM_PATH);
}
std::filesystem::path source_dir() {
    return from_environment("MARENDO_SOURCE", MARENDO_SOURCE_DIR);
}

TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    for (;;) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("marendo-test-" + std::to_string(gen() % 1000000000000ULL));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // A read-only folder made by unwritable_folder must be writable again to go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path unwritable_folder(const TempDir& dir) {
    namespace fs = std::filesystem;
    const fs::path folder = dir.path() / "read-only";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    // Running as root ignores the mode bits: fall back to a folder nobody can write.
    if (!std::ofstream(folder / "probe", std::ios::binary)) return folder;
    fs::remove(folder / "probe");
    return "/sys";
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace marendo::testing
