// Reading the terminal's event times, and writing the search range with the
// machine's own UTC offset.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "marendo/base/datetime.hpp"
#include "marendo/core/hikvision.hpp"
#include "marendo/isapi/isapi_pages.hpp"
#include "support/zone_time.hpp"

namespace marendo {
namespace {

using testing::at;
using testing::ZoneGuard;

// An empty value becomes "none", and the ending keeps an offset of zero ("offset 0") apart from a
// time without one ("no offset"), so the table test can tell them apart.
std::string show(const std::optional<DateTime>& t) {
    if (!t) return "none";
    // Seven ints of at most 11 characters, six separators and the terminator need 84 bytes, so
    // even the impossible values of the later failure test fit.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", t->year, t->month,
                  t->day, t->hour, t->minute, t->second, t->microsecond);
    std::string out = text;
    out +=
        t->utc_offset_seconds ? " offset " + std::to_string(*t->utc_offset_seconds) : " no offset";
    return out;
}

struct TimeCase {
    const char* text;
    std::optional<DateTime> expected;
};

// Offsets are signed seconds east of UTC: +07:00 is 25200, -03:30 is -12600.
constexpr int kPlus7 = 7 * 3600;

// An offset of +24:00 spoils the full reading, but the first 19 characters, 2024-05-01T08:15:30,
// still give a time, now without an offset. That fallback can't rescue 2024-05-01T25:00:00, whose
// 19 characters hold the bad hour, nor 2024-5-1 8:15:3x, which has only 16, so the x stays in.
// Cutting 2024-05-01T08:15+07.5 leaves 2024-05-01T08:15+07, which the fallback must refuse too.
TEST(ParseIsapiTime, TableOfTexts) {
    // Literals with byte escapes are split because a hex escape takes in every hex digit that
    // follows: joined, \x97 would swallow the 08 of the hour. The three bytes before that hour are
    // one UTF-8 character, so the separator is counted in characters, not bytes. Extra digits of a
    // fraction are cut, not rounded.
    const TimeCase cases[] = {
        // The documented examples.
        {"2024-05-01T08:15:30+07:00", at(2024, 5, 1, 8, 15, 30, 0, kPlus7)},
        {"2024-05-01T08:15:30Z", at(2024, 5, 1, 8, 15, 30, 0, 0)},
        {"2024-05-01T08:15:30.250+0700", at(2024, 5, 1, 8, 15, 30, 250000, kPlus7)},
        {"2024-05-01 08:15:30", at(2024, 5, 1, 8, 15, 30)},
        {"2024-05-01", at(2024, 5, 1)},
        {"2024-05-01T08:15:30 +07:00", at(2024, 5, 1, 8, 15, 30)},  // stage 3 after the blank
        {"01/05/2024 08:15:30", std::nullopt},
        {"", std::nullopt},
        // ISO forms.
        {"20240501", at(2024, 5, 1)},
        {"20240501T081530", at(2024, 5, 1, 8, 15, 30)},
        {"2024-05-01T08", at(2024, 5, 1, 8)},
        {"2024-05-01T08:15", at(2024, 5, 1, 8, 15)},
        {"2024-05-01T0815", at(2024, 5, 1, 8, 15)},
        {"2024-05-01T08:15:30,5", at(2024, 5, 1, 8, 15, 30, 500000)},
        {"2024-05-01T08:15:30.1234567", at(2024, 5, 1, 8, 15, 30, 123456)},
        {"2024-05-01T08:15:30.000001Z", at(2024, 5, 1, 8, 15, 30, 1, 0)},
        // A fraction may follow the hour or the minute too; its first six
        // digits are the microseconds wherever it stands.
        {"2024-05-01T08:15,5", at(2024, 5, 1, 8, 15, 0, 500000)},
        {"2024-05-01 08.5", at(2024, 5, 1, 8, 0, 0, 500000)},
        {"2024-05-01T0815.25+07:00", at(2024, 5, 1, 8, 15, 0, 250000, kPlus7)},
        {"20240501T08,1234567Z", at(2024, 5, 1, 8, 0, 0, 123456, 0)},
        // Any one character separates the date from the time.
        {"19990518:15:30,000001", at(1999, 5, 18, 15, 30, 0, 1)},
        {"2024-05-01_08:15:30", at(2024, 5, 1, 8, 15, 30)},
        {"2024-05-01\xE0\xB8\x97"
         "08:15:30+07:00",
         at(2024, 5, 1, 8, 15, 30, 0, kPlus7)},
        {"2024-05-01T08:15:30-03:30", at(2024, 5, 1, 8, 15, 30, 0, -(3 * 3600 + 1800))},
        {"2024-05-01T08:15:30+05", at(2024, 5, 1, 8, 15, 30, 0, 5 * 3600)},
        {"2024-05-01T08:15:30+07:00:30", at(2024, 5, 1, 8, 15, 30, 0, kPlus7 + 30)},
        {"2024-05-01T08:15:30-00:00", at(2024, 5, 1, 8, 15, 30, 0, 0)},
        {"2024-05-01 08:15:30Z", at(2024, 5, 1, 8, 15, 30, 0, 0)},
        {"2024-02-29T23:59:59", at(2024, 2, 29, 23, 59, 59)},
        {"  2024-05-01T08:15:30+07:00\r\n", at(2024, 5, 1, 8, 15, 30, 0, kPlus7)},
        {"\xC2\xA0"
         "2024-05-01\xE3\x80\x80",
         at(2024, 5, 1)},  // no-break and ideographic spaces
        // Stage 2 fails, the first 19 characters still read.
        {"2024-05-01T08:15:30+24:00", at(2024, 5, 1, 8, 15, 30)},
        {"2024-05-01T08:15:30.+07:00", at(2024, 5, 1, 8, 15, 30)},
        {"2024-05-01T08:15:30z", at(2024, 5, 1, 8, 15, 30)},  // only an upper-case Z means UTC
        {"2024-05-01T08:15:30xyz", at(2024, 5, 1, 8, 15, 30)},
        {"2024-5-1 8:15:30", at(2024, 5, 1, 8, 15, 30)},
        {"2024-5-1T8:5:3", at(2024, 5, 1, 8, 5, 3)},
        // Nothing to read.
        {"   ", std::nullopt},
        {"garbage", std::nullopt},
        {"2024-02-30T08:15:30", std::nullopt},
        {"2023-02-29", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"0000-01-01", std::nullopt},
        {"2024-05-01T25:00:00", std::nullopt},
        {"2024-05-01T24:00:00", std::nullopt},
        {"2024-05-01T08:60:00", std::nullopt},
        {"2024-05-01T08:15:60", std::nullopt},
        {"2024-05-01T08:15:30+07:00+01:00", at(2024, 5, 1, 8, 15, 30)},
        {"2024-5-1 8:15:3x", std::nullopt},
        {"2024-05-01T", std::nullopt},
        {"2024-05-01T08,5:30", std::nullopt},     // nothing but digits after a fraction
        {"2024-05-01T08:15+07.5", std::nullopt},  // an offset's fraction only after its seconds
        {"2024/05/01 08:15:30", std::nullopt},
        {"\xFF\xFE", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(parse_isapi_time(c.text)), show(c.expected)) << "text: \"" << c.text << "\"";
}

// Converting to UTC would give 04:30 on 1 January 2025, so this one input would expose a change in
// year, month, day and hour.
TEST(ParseIsapiTime, FieldsAreTheTerminalsOwnNeverConverted) {
    // An event at 23:30 at -05:00 stays on its own day and hour.
    const auto t = parse_isapi_time("2024-12-31T23:30:00-05:00");
    // ASSERT ends the test on an empty result, before the next line dereferences it.
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, at(2024, 12, 31, 23, 30, 0, 0, -5 * 3600));
}

// ---------------------------------------------------------------------------
// Condition times under several machine zones.

struct ZoneCase {
    const char* zone;
    DateTime local;
    const char* expected;
};

TEST(ConditionTime, MachineOffsetInForceAtEachMoment) {
    // The offset must be looked up for each moment, not once per day. On 10 March 2024 New York
    // moves its clocks at 02:00, so midnight still has -05:00 and 23:59:59 already -04:00; on 3
    // November it goes the other way. Kolkata and St. John's cover half-hour offsets on both sides
    // of UTC.
    const ZoneCase cases[] = {
        {"UTC", at(2024, 5, 1), "2024-05-01T00:00:00+00:00"},
        {"UTC", at(2024, 5, 1, 23, 59, 59), "2024-05-01T23:59:59+00:00"},
        {"Asia/Bangkok", at(2024, 5, 1), "2024-05-01T00:00:00+07:00"},
        {"Asia/Bangkok", at(2024, 5, 1, 23, 59, 59, 999999),
         "2024-05-01T23:59:59+07:00"},  // fraction dropped
        {"Asia/Kolkata", at(2024, 5, 1), "2024-05-01T00:00:00+05:30"},
        {"Asia/Kolkata", at(2024, 12, 31, 23, 59, 59), "2024-12-31T23:59:59+05:30"},
        {"America/St_Johns", at(2024, 1, 15), "2024-01-15T00:00:00-03:30"},
        {"America/St_Johns", at(2024, 7, 15), "2024-07-15T00:00:00-02:30"},
        // Summer time: winter, summer, and both change-over days.
        {"America/New_York", at(2024, 1, 15), "2024-01-15T00:00:00-05:00"},
        {"America/New_York", at(2024, 7, 1, 23, 59, 59), "2024-07-01T23:59:59-04:00"},
        {"America/New_York", at(2024, 3, 10), "2024-03-10T00:00:00-05:00"},
        {"America/New_York", at(2024, 3, 10, 23, 59, 59), "2024-03-10T23:59:59-04:00"},
        {"America/New_York", at(2024, 11, 3), "2024-11-03T00:00:00-04:00"},
        {"America/New_York", at(2024, 11, 3, 23, 59, 59), "2024-11-03T23:59:59-05:00"},
        {"Europe/London", at(2024, 1, 10), "2024-01-10T00:00:00+00:00"},
        {"Europe/London", at(2024, 6, 10), "2024-06-10T00:00:00+01:00"},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so one case's guard is destroyed before the next case sets its
        // zone.
        ZoneGuard zone(c.zone);
        EXPECT_EQ(isapi::condition_time(c.local), c.expected) << c.zone;
    }
}

TEST(ConditionTime, LocalOffsetHelper) {
    ZoneGuard zone("America/New_York");
    EXPECT_EQ(local_utc_offset(at(2024, 1, 15, 12)), -5 * 3600);
    EXPECT_EQ(local_utc_offset(at(2024, 7, 15, 12)), -4 * 3600);
    // The C library's mktime would turn 30 February into 1 March and hour 24 into the next
    // midnight; here both must give no offset instead.
    EXPECT_EQ(local_utc_offset(at(2024, 2, 30)), std::nullopt);
    EXPECT_EQ(local_utc_offset(at(2024, 1, 1, 24)), std::nullopt);
    EXPECT_EQ(format_utc_offset(0), "+00:00");
    // The sign is written once and the size is split: 12600 seconds are 3 hours and 30 minutes.
    // Rounding -3.5 hours down would give -4.
    EXPECT_EQ(format_utc_offset(-(3 * 3600 + 1800)), "-03:30");
    EXPECT_EQ(format_utc_offset(5 * 3600 + 45 * 60), "+05:45");
}

TEST(ConditionTime, ImpossibleTimeIsADataFailure) {
    ZoneGuard zone("Asia/Bangkok");
    for (const DateTime& bad :
         {at(2024, 13, 1), at(2024, 2, 30), at(2024, 5, 1, 24), at(0, 1, 1)}) {
        try {
            isapi::condition_time(bad);
            // Reached only when nothing was thrown. The failure isn't fatal, so the remaining
            // values are still tried.
            ADD_FAILURE() << "no failure for " << show(bad);
        } catch (const DataError& error) {
            // The exception type alone could come from another failure, so the message must name
            // the offset as well.
            EXPECT_NE(std::string(error.what()).find("UTC offset"), std::string::npos)
                << error.what();
        }
    }
}

TEST(ConditionTime, WholeConditionInOrder) {
    ZoneGuard zone("Asia/Bangkok");
    const Json condition =
        isapi::search_condition("id-1", 60, 30, at(2024, 5, 1), at(2024, 5, 1, 23, 59, 59));
    // Comparing the dumped text checks the order of the members too: a Json that sorted its keys
    // would start with endTime and fail. The major and minor values aren't arguments;
    // search_condition adds them.
    EXPECT_EQ(condition.dump(),
              R"({"searchID":"id-1","searchResultPosition":60,"maxResults":30,"major":5,"minor":0,)"
              R"("startTime":"2024-05-01T00:00:00+07:00","endTime":"2024-05-01T23:59:59+07:00"})");
}

}  // namespace
}  // namespace marendo
