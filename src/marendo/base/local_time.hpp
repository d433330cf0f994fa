#pragma once

// The C library's reading of a moment as local wall-clock time, which each
// platform spells its own way (localtime_r, localtime_s). Inside base only.

#include <ctime>
#include <optional>

namespace marendo {

// The machine's local wall-clock fields of `moment`; nothing when the C
// library cannot place it.
std::optional<std::tm> local_fields(std::time_t moment);

}  // namespace marendo
