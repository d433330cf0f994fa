#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "marendo/base/datetime.hpp"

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
// lives, and restores the previous TZ afterwards. On Windows the C runtime
// reads TZ in its own form ("ICT-7", "EST5EDT"), into which the zones of the
// tests are translated.
class ZoneGuard final {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        set(runtime_zone(zone));
    }
    ~ZoneGuard() { set(saved_); }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
#ifdef _WIN32
    static std::string runtime_zone(const std::string& zone) {
        if (zone == "Asia/Bangkok") return "ICT-7";
        if (zone == "Asia/Kolkata") return "IST-5:30";
        if (zone == "America/New_York") return "EST5EDT";
        if (zone == "Europe/London") return "GMT0BST";
        if (zone == "UTC") return "UTC0";
        return zone;
    }
    static void set(const std::optional<std::string>& value) {
        _putenv_s("TZ", value ? value->c_str() : "");
        _tzset();
    }
#else
    static std::string runtime_zone(const std::string& zone) {
        return zone;
    }
    static void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv("TZ", value->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
#endif

    std::optional<std::string> saved_;
};

}  // namespace marendo::testing
