/*
 * Words a run's progress in Thai and estimates the time left by assuming the remaining records go
 * at the average pace so far. An estimate needs start to have been called; its result, possibly
 * empty, fits progress_text, which words it through time_left_words.
 */
#include "marendo/core/progress_words.hpp"

#include <cmath>

namespace marendo {

std::string grouped_number(std::int64_t value) {
    const bool negative = value < 0;
    std::string digits = std::to_string(value);
    // The sign is cut from the text instead of negating the value, which would overflow for the
    // smallest 64-bit number.
    if (negative) digits.erase(0, 1);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where a multiple of three digits remains: in "20009" at index 2, giving
        // "20,009".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

std::string time_left_words(std::int64_t seconds) {
    seconds = std::max<std::int64_t>(seconds, 1);
    // 41 shows as 45, while 56 to 59 would reach 60 and are held at 59.
    if (seconds < 60) {
        // Counting down by fives reads calmer than every second.
        const std::int64_t shown = std::min<std::int64_t>((seconds + 4) / 5 * 5, 59);
        return std::to_string(shown) + " วินาที";
    }
    // Rounded up before hours are split off: 61 seconds are 2 minutes, and 3541 already make 1
    // hour.
    const std::int64_t minutes = (seconds + 59) / 60;
    if (minutes < 60) return std::to_string(minutes) + " นาที";
    const std::int64_t hours = minutes / 60;
    const std::int64_t rest = minutes % 60;
    std::string text = std::to_string(hours) + " ชั่วโมง";
    if (rest > 0) text += " " + std::to_string(rest) + " นาที";
    return text;
}

std::string progress_text(std::int64_t done, std::int64_t total,
                          std::optional<std::int64_t> seconds_left) {
    // Caps only the percentage, at 100; the printed count stays as given. Division truncates, so
    // 999 of 1000 is 99%.
    const std::int64_t shown = std::min(done, total);
    const std::int64_t percent = total > 0 ? shown * 100 / total : 0;
    std::string text = grouped_number(done) + "/" + grouped_number(total) + " รายการ (" +
                       std::to_string(percent) + "%)";
    if (seconds_left) text += " — เหลือประมาณ " + time_left_words(*seconds_left);
    return text;
}

void ProgressEstimate::start(double now) {
    started_ = now;
}

std::optional<std::int64_t> ProgressEstimate::seconds_left(std::int64_t done, std::int64_t total,
                                                           double now) {
    // Too early, the pace is mostly the first connection's set-up.
    constexpr double settle_seconds = 3.0;
    // Also keeps the division below from meeting a zero.
    if (!started_ || done <= 0 || total <= done) return std::nullopt;
    const double elapsed = now - *started_;
    if (elapsed < settle_seconds) return std::nullopt;
    // With 30 of 120 read in 10 seconds, 10 * 90 / 30 leaves 30.
    const double left = elapsed * static_cast<double>(total - done) / static_cast<double>(done);
    return static_cast<std::int64_t>(std::ceil(left));
}

}  // namespace marendo
