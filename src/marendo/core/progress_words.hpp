#pragma once

// How far a run has got, in words: grouped numbers, the percentage and the
// time left.

#include <cstdint>
#include <optional>
#include <string>

namespace marendo {

// A whole number with a comma between groups of three digits: "20,009".
std::string grouped_number(std::int64_t value);

// A time left in Thai words, rounded up: "45 วินาที", "3 นาที",
// "1 ชั่วโมง 5 นาที".
std::string time_left_words(std::int64_t seconds);

// "{done:,}/{total:,} รายการ ({percent}%)", followed by
// " — เหลือประมาณ {time}" when a time left is given.
std::string progress_text(std::int64_t done, std::int64_t total,
                          std::optional<std::int64_t> seconds_left = std::nullopt);

// Estimates the time a run has left from the pace so far. Times are seconds
// on any steady clock, so tests choose them.
class ProgressEstimate final {
public:
    // A run starts at `now`.
    void start(double now);
    // Seconds left at `now` with `done` of `total` records read; nothing
    // until the pace can be judged (a few seconds in and some records read).
    std::optional<std::int64_t> seconds_left(std::int64_t done, std::int64_t total, double now);

private:
    std::optional<double> started_;
};

}  // namespace marendo
