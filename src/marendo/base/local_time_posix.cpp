/*
 * Converts a moment with POSIX localtime_r, which fills the caller's struct rather than a shared
 * static one.
 */
#include "marendo/base/local_time.hpp"

namespace marendo {

std::optional<std::tm> local_fields(std::time_t moment) {
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr) return std::nullopt;
    return local;
}

}  // namespace marendo
