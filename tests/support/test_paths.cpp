#include "support/test_paths.hpp"

#include <random>
#include <system_error>

namespace marendo::testing {

std::filesystem::path sim_executable() {
    return MARENDO_SIM_PATH;
}
std::filesystem::path source_dir() {
    return MARENDO_SOURCE_DIR;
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
    std::filesystem::remove_all(path_, ec);
}

}  // namespace marendo::testing
