#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "marendo/datetime.hpp"

namespace marendo::testing {

// A DateTime from its fields, for tables of cases.
inline DateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int microsecond = 0, std::optional<int> utc_offset_seconds = std::nullopt) {
    DateTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.microsecond = microsecond;
    t.utc_offset_seconds = utc_offset_seconds;
    return t;
}

// Puts the process in the machine zone `zone` (a TZ value) while the object
// lives, and restores the previous TZ afterwards.
class ZoneGuard final {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace marendo::testing
