#include "marendo/base/local_time.hpp"

namespace marendo {

std::optional<std::tm> local_fields(std::time_t moment) {
    // The Windows C runtime refuses -1 (and moments before 1970) outright.
    std::tm local{};
    if (moment == static_cast<std::time_t>(-1) || localtime_s(&local, &moment) != 0)
        return std::nullopt;
    return local;
}

}  // namespace marendo
