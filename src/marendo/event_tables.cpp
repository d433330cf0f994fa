/*
 * Supplies the default display names for event codes and the labels for attendance states, as
 * ordered pairs of key and text.
 */
#include <string>
#include <utility>
#include <vector>

#include "marendo/hikvision.hpp"

namespace marendo {

const std::vector<std::pair<std::string, std::string>> DEFAULT_EVENT_NAMES = {
    {"5-1", "Legal Card Pass"},   {"5-38", "Fingerprint Match Pass"},
    {"5-75", "Face Verify Pass"}, {"5-76", "Face Verify Failed"},
    {"5-21", "Door Unlocked"},    {"5-22", "Door Locked"},
};

// "undefined" is listed with an empty label, so looking it up succeeds and yields no text.
const std::vector<std::pair<std::string, std::string>> ATTENDANCE_LABELS = {
    {"checkIn", "IN"},       {"checkOut", "OUT"},     {"breakOut", "BREAK-OUT"},
    {"breakIn", "BREAK-IN"}, {"overtimeIn", "OT-IN"}, {"overtimeOut", "OT-OUT"},
    {"undefined", ""},
};

}  // namespace marendo
