#pragma once

#include <optional>

namespace marendo {

// A calendar date and wall-clock time. An event time keeps the terminal's own
// offset and is never converted to the machine's zone.
struct DateTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
    std::optional<int> utc_offset_seconds;   // empty: a wall-clock time without offset
    bool operator==(const DateTime&) const = default;
};

// The machine's local wall-clock time, to the microsecond, no offset.
DateTime now_local();

}  // namespace marendo
