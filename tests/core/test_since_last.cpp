/*
 * Checks how an export that fetches only what is new since the last one decides where to start,
 * what to deliver and which mark to store on the device. A mark holds the highest delivered serial
 * number, its event time and a count of earlier events, which shows later whether events were
 * stamped before it. The reading tests run against a terminal in memory that records the ranges it
 * was asked for, and one of them feeds its mark into a second run. The settings tests cover
 * storing the marks in a file that two programs may write, under a lock. The last group covers
 * time zones, the terminal's clock and the line that reports a clock difference.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "marendo/base/config.hpp"
#include "marendo/core/download.hpp"
#include "marendo/core/hikvision.hpp"
#include "marendo/core/settings_lock.hpp"
#include "marendo/core/since_last.hpp"
#include "marendo/isapi/isapi_pages.hpp"
#include "support/test_paths.hpp"
#include "support/zone_time.hpp"

namespace marendo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets the raw time text only. Tests that need the parsed moment fill in `timestamp` themselves.
EventRecord record(const std::string& serial, const std::string& time = "") {
    EventRecord result;
    result.serial_no = serial;
    result.time_raw = time;
    return result;
}

// The defaults, serial 0 and an empty time, stand for a terminal that was never exported.
Device terminal(const std::string& host, std::int64_t port, std::int64_t serial = 0,
                const std::string& time = "") {
    Device device;
    device.host = host;
    device.port = port;
    device.last_serial_no = serial;
    device.last_event_time = time;
    return device;
}

// A wall time without a UTC offset: which moment it means depends on the zone it is read in.
DateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    DateTime value;
    value.year = year;
    value.month = month;
    value.day = day;
    value.hour = hour;
    value.minute = minute;
    value.second = second;
    return value;
}

// Leading zeros are accepted, but a sign, a space or a trailing letter refuses the whole text. The
// 19-digit number would still fit in 64 bits and is refused all the same, so the limit lies below
// the type's own range.
TEST(SerialNumber, ReadsDecimalNumbersAboveZeroOnly) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"1", 1},
        {"0042", 42},
        {"987654321", 987654321},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"-3", std::nullopt},
        {"12a", std::nullopt},
        {" 7", std::nullopt},
        {"1234567890123456789", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(serial_number(text), expected);
    }
}

TEST(DropExported, KeepsOnlyHigherNumbersAndUnreadableOnesNumerically) {
    // "9" < "10" as numbers though not as text.
    std::vector<EventRecord> records{record("8"), record("9"), record("10"),
                                     record(""),  record("x"), record("11")};
    // 8 and 9 go, since a number equal to the mark was already exported. "" and "x" have no number
    // that could prove them exported, so they stay, and the order is kept.
    const auto kept = drop_exported(records, 9);
    std::vector<std::string> serials;
    for (const auto& r : kept) serials.push_back(r.serial_no);
    EXPECT_EQ(serials, (std::vector<std::string>{"10", "", "x", "11"}));
    // 0 is "no mark yet": nothing is dropped.
    EXPECT_EQ(drop_exported(records, 0).size(), records.size());
}

TEST(MarkOf, TakesTheHighestNumberedRecordWhateverItsPlace) {
    const Device device = terminal("10.0.0.5", 8080);
    // Compared as text, "99" would win over "100". The mark must also take its time from the same
    // record as its number, hence the distinct times.
    const auto mark = mark_of(device, {record("12", "t12"), record("100", "t100"),
                                       record("99", "t99"), record("abc", "tabc")});
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->host, "10.0.0.5");
    EXPECT_EQ(mark->port, 8080);
    EXPECT_EQ(mark->serial_no, 100);
    EXPECT_EQ(mark->event_time, "t100");
    EXPECT_FALSE(mark_of(device, {}).has_value());
    // Neither an empty serial nor "0" is a usable number, so there is nothing to mark.
    EXPECT_FALSE(mark_of(device, {record(""), record("0")}).has_value());
}

// Host and port together identify a terminal; the first two devices differ only in the port. The
// result is how many devices were moved.
TEST(ApplyMarks, MovesOnlyForwardAndOnlyTheTerminalAtThatAddress) {
    std::vector<Device> devices{terminal("10.0.0.5", 80, 50, "old"),
                                terminal("10.0.0.5", 81, 7, "b"), terminal("10.0.0.6", 80)};
    // 60 is above 50 and moves the first device. 6 is below 7, so that mark is ignored together
    // with its time, and the last one matches no device.
    const int moved = apply_marks(devices, {{"10.0.0.5", 80, 60, "new"},
                                            {"10.0.0.5", 81, 6, "older"},
                                            {"10.0.0.9", 80, 999, "elsewhere"}});
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(devices[0].last_serial_no, 60);
    EXPECT_EQ(devices[0].last_event_time, "new");
    EXPECT_EQ(devices[1].last_serial_no, 7);  // never back
    EXPECT_EQ(devices[1].last_event_time, "b");
    EXPECT_EQ(devices[2].last_serial_no, 0);

    // A count comes with its mark, and refreshes at the same number.
    apply_marks(devices, {{"10.0.0.5", 80, 61, "t61", 12}});
    EXPECT_EQ(devices[0].events_before_last, 12);
    // At the same number a known count replaces the old one, 15 for 12, but an unknown one (-1)
    // does not erase it.
    apply_marks(devices, {{"10.0.0.5", 80, 61, "t61", 15}, {"10.0.0.5", 80, 61, "t61", -1}});
    EXPECT_EQ(devices[0].events_before_last, 15);
    // With a higher number even an unknown count is taken over, because 15 described the events
    // before mark 61 and not those before 62.
    apply_marks(devices, {{"10.0.0.5", 80, 62, "t62", -1}});
    EXPECT_EQ(devices[0].events_before_last, -1);  // unknown for the new mark

    // The ledger's point is its unit's newest, whatever its number: a
    // counter that started again moves the backup back; the same point
    // changes nothing.
    EXPECT_EQ(apply_marks(devices, {{"10.0.0.5", 80, 3, "after restart", -1, true}}), 1);
    EXPECT_EQ(devices[0].last_serial_no, 3);
    EXPECT_EQ(devices[0].last_event_time, "after restart");
    // Applying the same point again reports 0 moved devices.
    EXPECT_EQ(apply_marks(devices, {{"10.0.0.5", 80, 3, "after restart", -1, true}}), 0);
}

TEST(SincePoint, ANeverExportedTerminalStartsAtTheDefaultRange) {
    // Two days before 1 March 2026 is 27 February, and the range starts at midnight: the 10:30 of
    // "now" is dropped.
    const SincePoint point = since_point(terminal("h", 80), at(2026, 3, 1, 10, 30), 2);
    EXPECT_FALSE(point.exported);
    EXPECT_EQ(point.since, at(2026, 2, 27));
    EXPECT_EQ(point.after_serial, 0);
    EXPECT_EQ(since_text(point), "2026-02-27 00:00:00");
    // Unreadable bookkeeping counts as none.
    EXPECT_FALSE(since_point(terminal("h", 80, 7, "yesterday"), at(2026, 3, 1), 1).exported);
}

TEST(SincePoint, AnExportedTerminalStartsAtItsLastEventAsTheTerminalWroteIt) {
    const SincePoint point =
        since_point(terminal("h", 80, 41, "2026-03-01T08:00:00+07:00"), at(2026, 3, 1, 10), 1);
    EXPECT_TRUE(point.exported);
    EXPECT_EQ(point.after_serial, 41);
    // The text shows the terminal's own wall time without its offset; the offset stays in `since`,
    // so the moment remains exact.
    EXPECT_EQ(since_text(point), "2026-03-01 08:00:00");
    ASSERT_TRUE(point.since.utc_offset_seconds.has_value());
    EXPECT_EQ(*point.since.utc_offset_seconds, 7 * 3600);
}

// A terminal in memory: its events with their moments, what it was asked.
struct FakeTerminal {
    struct Event {
        std::int64_t serial;
        std::int64_t utc;
    };
    std::vector<Event> events;
    // Used only for writing times as text. The events themselves are kept in UTC.
    int offset = 7 * 3600;
    bool counts = true;  // answers counts at all
    // Pairs of start and end in UTC seconds, in the order of the calls, so that tests can check
    // which ranges were searched.
    std::vector<std::pair<std::int64_t, std::int64_t>> fetched, counted;

    // Used both for the fetched records and for a device's stored last time, so the two are
    // written alike.
    std::string text(std::int64_t utc) const {
        const DateTime wall = wall_at_offset(utc, offset);
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", wall.year, wall.month,
                      wall.day, wall.hour, wall.minute, wall.second);
        return buffer + format_utc_offset(offset);
    }
    // The functions capture `this`, so the fake must stay where it is and outlive the returned
    // object.
    SinceLastTerminal api() {
        SinceLastTerminal api;
        api.count = [this](const DateTime& start,
                           const DateTime& end) -> std::optional<std::int64_t> {
            // Times that carry an offset are exact. With a null zone, those without one are read
            // in the machine's own zone.
            const std::int64_t from = zone_epoch(start, nullptr), to = zone_epoch(end, nullptr);
            // Noted before the refusal below, so a count that got no answer also shows up in
            // `counted`.
            counted.emplace_back(from, to);
            if (!counts) return std::nullopt;
            std::int64_t n = 0;
            for (const Event& e : events) n += e.utc >= from && e.utc <= to ? 1 : 0;
            return n;
        };
        api.fetch = [this](const DateTime& start, const DateTime& end) {
            const std::int64_t from = zone_epoch(start, nullptr), to = zone_epoch(end, nullptr);
            fetched.emplace_back(from, to);
            std::vector<EventRecord> found;
            for (const Event& e : events)
                if (e.utc >= from && e.utc <= to) {
                    EventRecord r = record(std::to_string(e.serial), text(e.utc));
                    // The raw text and the parsed moment come from the same string, so a record
                    // cannot contradict itself.
                    r.timestamp = parse_isapi_time(r.time_raw);
                    found.push_back(r);
                }
            return found;
        };
        return api;
    }
};

// The serial number is dereferenced unchecked: it has to be readable, as those made by
// FakeTerminal are.
std::vector<std::int64_t> serials_of(const std::vector<EventRecord>& records) {
    std::vector<std::int64_t> serials;
    for (const EventRecord& r : records) serials.push_back(*serial_number(r.serial_no));
    return serials;
}

// Serial 10 is the last one exported, and 8 and 9 are the two events counted before it. If the
// terminal now counts a third one there, something was stamped earlier after the export, and the
// search has to start a day sooner to find it.
TEST(ReadSinceLast, AClockCorrectedBackWithinADayIsFoundByTheCountAndTheExtraDay) {
    const std::int64_t now = days_from_civil(2026, 8, 5) * 86400 + 12 * 3600;
    const ZoneRules zone = ZoneRules::fixed(7 * 3600);
    const std::int64_t last = now - 3600;  // serial 10
    struct Case {
        const char* what;
        // -1 means that no count is known. The comparison is then impossible and the extra day is
        // read in any case.
        std::int64_t stored;                       // the count kept with the mark
        std::vector<FakeTerminal::Event> arrived;  // after serial 10
        bool counts;
        bool looked_back;
        std::vector<std::int64_t> got;
        // Whether the reading must report that events may be missing, because an event lies
        // further back than the extra day reaches.
        bool missing;
    };
    // An event 30 minutes before the last one still falls within the margin, which is searched
    // anyway; one 5 hours before it does not.
    const std::int64_t margin = SINCE_LAST_MARGIN_SECONDS, day = SINCE_LAST_LOOKBACK_SECONDS;
    const Case cases[] = {
        {"nothing earlier: the usual start", 2, {{11, last + 60}}, true, false, {11}, false},
        {"within the margin needs no extra day",
         2,
         {{11, last - 1800}, {12, last + 60}},
         true,
         false,
         {11, 12},
         false},
        {"clock 5 hours back",
         2,
         {{11, last - 5 * 3600}, {12, last + 60}},
         true,
         true,
         {11, 12},
         false},
        {"clock 23 hours back", 2, {{11, last - 23 * 3600}}, true, true, {11}, false},
        {"no count kept: always the extra day",
         -1,
         {{11, last - 5 * 3600}},
         true,
         true,
         {11},
         false},
        {"the terminal gives no count", 2, {{11, last - 5 * 3600}}, false, true, {11}, false},
        {"30 hours back is beyond the day",
         2,
         {{11, last - 30 * 3600}, {12, last + 60}},
         true,
         true,
         {12},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTerminal fake;
        fake.counts = c.counts;
        // Two old events in the counted days, the last exported one, and
        // what arrived since.
        fake.events = {{8, last - 5 * 86400}, {9, last - 4 * 86400}, {10, last}};
        for (const auto& e : c.arrived) fake.events.push_back(e);
        Device device = terminal("h", 80, 10, fake.text(last));
        device.events_before_last = c.stored;
        // The same `now` is passed for the computer and for the terminal, so here the two clocks
        // agree and only the events' own times vary.
        const SinceLastReading reading = read_since_last(device, &zone, now, now, 1, fake.api());
        EXPECT_EQ(reading.looked_back, c.looked_back);
        EXPECT_EQ(serials_of(reading.records), c.got);
        EXPECT_EQ(!reading.missing.empty(), c.missing) << reading.missing;
        // The extra day widens the one search; it does not lead to a second one.
        ASSERT_EQ(fake.fetched.size(), 1u);
        EXPECT_EQ(fake.fetched[0].first, last - margin - (c.looked_back ? day : 0));
        // The search reaches at least a year past now, so that events stamped by a clock running
        // ahead are found too.
        EXPECT_GE(fake.fetched[0].second, now + 365 * 86400);
        // In the 30-hour case 12 was read but 11 was not. A new count would hide that gap from the
        // next run, so none may be given.
        if (c.missing) {
            EXPECT_FALSE(reading.events_before.has_value());  // the mark stays
        } else if (c.counts) {
            // The count for the new mark: the events before its own start.
            ASSERT_TRUE(reading.events_before.has_value());
            // The last event in each list has the highest number and so becomes the new mark. The
            // expected count is worked out over the same range, both ends included, as the fake
            // does it.
            const auto [from, to] = counted_range(fake.events.back().utc);
            std::int64_t expected = 0;
            for (const auto& e : fake.events) expected += e.utc >= from && e.utc <= to ? 1 : 0;
            EXPECT_EQ(*reading.events_before, expected);
        }
    }
}

// The terminal's clock now stands 40 days before its last event, so new events would be stamped
// where the search does not look. An hour behind is not reported.
TEST(ReadSinceLast, AClockStandingADayBeforeTheLastEventIsReported) {
    const std::int64_t now = days_from_civil(2026, 8, 5) * 86400;
    FakeTerminal fake;
    fake.events = {{10, now}};
    Device device = terminal("h", 80, 10, fake.text(now));
    // Event 10 is the mark itself, and there is nothing before it to count.
    device.events_before_last = 0;
    const ZoneRules zone = ZoneRules::fixed(fake.offset);
    const std::int64_t terminal_now = now - 40 * 86400;
    EXPECT_NE(read_since_last(device, &zone, now, terminal_now, 1, fake.api()).missing, "");
    EXPECT_EQ(read_since_last(device, &zone, now, now - 3600, 1, fake.api()).missing, "");
}

// Runs without a zone and without the terminal's clock, neither of which is required. Event 10 is
// fetched again because of the margin, but it is not above the mark and so is dropped.
TEST(ReadSinceLast, NothingNewKeepsTheMarkAndRefreshesItsCount) {
    const std::int64_t now = days_from_civil(2026, 8, 5) * 86400;
    FakeTerminal fake;
    fake.events = {{9, now - 3 * 86400}, {10, now - 60}};
    Device device = terminal("h", 80, 10, fake.text(now - 60));
    const SinceLastReading reading = read_since_last(device, nullptr, now, {}, 1, fake.api());
    EXPECT_TRUE(reading.records.empty());
    ASSERT_TRUE(reading.events_before.has_value());
    // The one event is number 9, three days earlier.
    EXPECT_EQ(*reading.events_before, 1);
    // With no records the mark falls back to the device's own point, serial 10, so the fresh count
    // can still be stored. A terminal without a stored point gets no mark from an empty list.
    const auto mark = mark_of(device, reading.records, reading.events_before);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->serial_no, 10);
    EXPECT_EQ(mark->events_before, 1);
}

TEST(ReadSinceLast, ATerminalNeverExportedIsReadFromTheDefaultRangeInItsOwnDays) {
    // The computer's clock at 2026-08-05 20:00 UTC is 03:00 on the 6th at
    // +07:00: the terminal's yesterday is the 5th.
    const std::int64_t now = days_from_civil(2026, 8, 5) * 86400 + 20 * 3600;
    const ZoneRules zone = ZoneRules::fixed(7 * 3600);
    FakeTerminal fake;
    fake.events = {{1, now - 3600}};
    const SinceLastReading reading =
        read_since_last(terminal("h", 80), &zone, now, {}, 1, fake.api());
    EXPECT_EQ(serials_of(reading.records), std::vector<std::int64_t>{1});
    // Without an earlier mark there is no stored count to compare with, so no count is asked for
    // before the fetch.
    EXPECT_TRUE(fake.counted.size() == 1);  // only the new mark's count
    // The 5th starts at 00:00 at +07:00, which is 17:00 UTC on the 4th: midnight UTC minus 7
    // hours.
    EXPECT_EQ(fake.fetched[0].first, days_from_civil(2026, 8, 5) * 86400 - 7 * 3600);
}

// The cut is made by number: the lowest-numbered event stamped after the end, and everything
// numbered above it, is held. Delivering a later number would move the mark past the held ones,
// and they would never be fetched again.
TEST(UpTo, DeliversWhatIsNumberedBeforeTheFirstEventStampedAfterTheEnd) {
    const ZoneRules zone = ZoneRules::fixed(7 * 3600);
    // Has no offset, so it is read in the zone given: 23:59:59 at +07:00 is 16:59:59 UTC. The end
    // itself still belongs to the range.
    const DateTime end = at(2026, 12, 31, 23, 59, 59);
    const auto stamped = [](const std::string& serial, const std::string& time) {
        EventRecord r = record(serial, time);
        r.timestamp = parse_isapi_time(time);
        return r;
    };
    const EventRecord dec30 = stamped("11", "2026-12-30T08:00:00+07:00");
    const EventRecord last_second = stamped("12", "2026-12-31T23:59:59+07:00");
    const EventRecord jan1 = stamped("13", "2027-01-01T00:00:00+07:00");
    // Stamped in December after a January one: the clock was set back.
    const EventRecord set_back = stamped("14", "2026-12-31T10:00:00+07:00");
    const EventRecord jan2 = stamped("15", "2027-01-02T09:00:00+07:00");
    // The same moment as the end, written at another offset.
    const EventRecord utc_end = stamped("16", "2026-12-31T16:59:59Z");
    const EventRecord utc_after = stamped("17", "2026-12-31T17:00:00Z");
    struct Case {
        const char* what;
        std::vector<EventRecord> records;
        std::vector<std::string> delivered, held;
    };
    // Event 13 is the first one after the end in most rows. That is why 14 is held although its
    // own time is in December, and why "12" without a time is delivered while "14" without one is
    // not.
    const Case cases[] = {
        {"all before the end", {dec30, last_second}, {"11", "12"}, {}},
        {"all after the end", {jan1, jan2}, {}, {"13", "15"}},
        {"a set-back clock's December event waits behind January",
         {dec30, last_second, jan1, set_back, jan2},
         {"11", "12"},
         {"13", "14", "15"}},
        {"the order the terminal sent them in does not matter",
         {jan2, set_back, jan1, dec30, last_second},
         {"11", "12"},
         {"15", "14", "13"}},
        {"offsets compared as moments", {utc_end, utc_after}, {"16"}, {"17"}},
        {"no number: by its time alone",
         {stamped("", "2026-12-30T08:00:00+07:00"), jan1,
          stamped("x", "2027-01-03T00:00:00+07:00")},
         {""},
         {"13", "x"}},
        {"no time: by its number",
         {dec30, record("12"), jan1, record("14")},
         {"11", "12"},
         {"13", "14"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both lists keep the order of the input, as the shuffled case with 15, 14, 13 shows.
        const UpTo split = up_to(c.records, end, &zone);
        std::vector<std::string> delivered, held;
        for (const EventRecord& r : split.delivered) delivered.push_back(r.serial_no);
        for (const EventRecord& r : split.held) held.push_back(r.serial_no);
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(held, c.held);
    }
}

TEST(ReadSinceLast, WithAnEndTheMarkStopsAtWhatWasDeliveredAndTheRestComesNextTime) {
    const ZoneRules zone = ZoneRules::fixed(7 * 3600);
    // The terminal's 2027-01-05 12:00; a run for "up to 31 December".
    const std::int64_t now = days_from_civil(2027, 1, 5) * 86400 + 5 * 3600;
    const std::int64_t dec31 = days_from_civil(2026, 12, 31) * 86400 - 7 * 3600;  // 00:00 there
    const std::int64_t jan1 = dec31 + 86400;
    FakeTerminal fake;
    // In the terminal's time: 9 on 26 December, 10 on the 29th, 11 on the 31st at 08:00, 12 in the
    // year's last second, 13 on 1 January at 09:00, 14 back on the 31st at 20:00, and 15 on 4
    // January.
    fake.events = {{9, dec31 - 5 * 86400}, {10, dec31 - 2 * 86400}, {11, dec31 + 8 * 3600},
                   {12, jan1 - 1},         {13, jan1 + 9 * 3600},   {14, dec31 + 20 * 3600},
                   {15, jan1 + 3 * 86400}};
    Device device = terminal("h", 80, 10, fake.text(dec31 - 2 * 86400));
    // The one event is number 9.
    device.events_before_last = 1;
    const DateTime until = at(2026, 12, 31, 23, 59, 59);

    const SinceLastReading ended = read_since_last(device, &zone, now, now, 1, fake.api(), until);
    // 14 is stamped before the end too, but it is numbered after 13, which is not, so the delivery
    // stops at 12.
    EXPECT_EQ(serials_of(ended.records), (std::vector<std::int64_t>{11, 12}));
    EXPECT_EQ(ended.missing, "");
    // The search still reaches past the clocks, to see where the end falls.
    EXPECT_GE(fake.fetched.back().second, now + 365 * 86400);
    // 14 (20:00 on the 31st, after 13) is held: the count kept with mark 12
    // leaves it out, so the next run finds it new in those days.
    ASSERT_TRUE(ended.events_before.has_value());
    EXPECT_EQ(*ended.events_before, 3);  // 9, 10 and 11, not 14

    const auto mark = mark_of(device, ended.records, ended.events_before);
    ASSERT_TRUE(mark.has_value());
    // Stores the mark as an export would: the device now has serial 12 and the count 3.
    std::vector<Device> devices{device};
    apply_marks(devices, {*mark});
    EXPECT_EQ(devices[0].last_serial_no, 12);

    // The terminal now counts 4 events in those days, 14 among them, against the 3 stored. The
    // difference makes the run look back a day, which is how 14 is found almost four hours before
    // the mark's own time.
    const SinceLastReading next = read_since_last(devices[0], &zone, now, now, 1, fake.api());
    EXPECT_TRUE(next.looked_back);
    EXPECT_EQ(serials_of(next.records), (std::vector<std::int64_t>{13, 14, 15}));
    EXPECT_EQ(next.missing, "");

    // An end before anything new delivers nothing; the mark and its count
    // stay as they were.
    const SinceLastReading none =
        read_since_last(device, &zone, now, now, 1, fake.api(), at(2026, 12, 29, 23, 59, 59));
    EXPECT_TRUE(none.records.empty());
    ASSERT_TRUE(none.events_before.has_value());
    // Event 9 again: the mark is still at 10, so its count is too.
    EXPECT_EQ(*none.events_before, 1);
}

TEST(SinceLastBook, AnOrdinaryRunGathersNoMarks) {
    // `false` is a run that does not export "since last"; whatever is reported to the book, it
    // must not move a mark.
    SinceLastBook book(false);
    const Device device = terminal("h", 80);
    book.written(device, {record("5")}, 3);
    book.read(device, {record("6")}, true, 3);
    book.merged_written();
    EXPECT_TRUE(book.take_marks().empty());
}

// All terminals go into one file, so their marks stand or fall together. If b is cut short or
// fails, a's mark is dropped as well, although a was read whole.
TEST(SinceLastBook, MergedMarksCountOnlyWhenEveryTerminalWasReadWhole) {
    const Device a = terminal("a", 80), b = terminal("b", 80);
    struct Case {
        const char* what;
        bool b_complete, b_failed, written;
        std::size_t marks;
    };
    const Case cases[] = {
        {"both whole, file written", true, false, true, 2},
        {"file not written", true, false, false, 0},
        {"b cut short by Stop", false, false, true, 0},
        {"b failed", true, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SinceLastBook book(true);
        book.read(a, {record("3")}, true, std::nullopt);
        if (c.b_failed)
            book.failed();
        else
            book.read(b, {record("4")}, c.b_complete, std::nullopt);
        // Marks become available only after the file is written; moving them earlier would lose
        // the events if writing failed.
        if (c.written) book.merged_written();
        EXPECT_EQ(book.take_marks().size(), c.marks);
    }
}

// ---------------------------------------------------------------- settings

TEST(SinceLastSettings, AnOlderFileLoadsUnchangedAndSavesWithoutTheNewMembers) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    // The stream is a temporary: it is closed at the end of this statement, so the text is in the
    // file before load() opens it.
    std::ofstream(path) << R"({"devices": [{"name": "ประตู", "host": "10.0.0.5", "port": 80}]})";
    AppConfig config = AppConfig::load(path);
    ASSERT_EQ(config.devices.size(), 1u);
    EXPECT_EQ(config.devices[0].last_serial_no, 0);
    EXPECT_EQ(config.devices[0].last_event_time, "");
    config.save(path);
    EXPECT_EQ(testing::read_bytes(path).find("last_serial_no"), std::string::npos);
    EXPECT_EQ(testing::read_bytes(path).find("last_event_time"), std::string::npos);
}

TEST(SinceLastSettings, BookkeepingRoundTripsAndUnreadableValuesCountAsNone) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    struct Case {
        const char* members;
        std::int64_t serial;
        const char* time;
    };
    // Each member is judged by itself: a wrong type, a negative number or an unreadable time
    // counts as absent, but in the last row the serial 9 survives beside an unusable time.
    const Case cases[] = {
        {R"("last_serial_no": 1261, "last_event_time": "2026-08-05T08:00:00+07:00")", 1261,
         "2026-08-05T08:00:00+07:00"},
        {R"("last_serial_no": "12", "last_event_time": "x")", 0, ""},
        {R"("last_serial_no": -4)", 0, ""},
        {R"("last_serial_no": null, "last_event_time": 5)", 0, ""},
        {R"("last_serial_no": 9, "last_event_time": 5)", 9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        std::ofstream(path) << R"({"devices": [{"host": "h", )" << c.members << "}]}";
        const AppConfig config = AppConfig::load(path);
        ASSERT_EQ(config.devices.size(), 1u);
        EXPECT_EQ(config.devices[0].last_serial_no, c.serial);
        EXPECT_EQ(config.devices[0].last_event_time, c.time);
        // What was read as absent must stay absent after a save and another load.
        config.save(path);
        const AppConfig again = AppConfig::load(path);
        EXPECT_EQ(again.devices[0].last_serial_no, c.serial);
        EXPECT_EQ(again.devices[0].last_event_time, c.time);
    }
}

TEST(SettingsLock, ASaveWaitsForTheHolderAndGivesUpAfterTheWait) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    AppConfig config;
    config.devices.push_back(terminal("h", 80));
    save_settings(config, path);
    const std::string before = testing::read_bytes(path);
    // The visible change: as long as the file equals `before`, the save has not gone through.
    config.page_size = 99;

    std::atomic<bool> finished{false};
    // Declared outside the block so that it can be joined after the lock is released.
    std::thread saver;
    {
        const SettingsLock held(path);
        // Another holder: a save refuses after its wait, and the file stays.
        try {
            // save_settings can write to the config it is given, so each attempt works on a copy
            // and `config` stays as it was.
            AppConfig copy = config;
            save_settings(copy, path, std::chrono::milliseconds(200));
            ADD_FAILURE() << "the save did not wait for the lock";
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find("ไฟล์ตั้งค่ากำลังถูกใช้งาน"), std::string::npos);
        }
        EXPECT_EQ(testing::read_bytes(path), before);

        // A save that may wait long enough goes through once the holder lets
        // go, and not before: it is seen waiting, and the file is unchanged
        // until the holder's end.
        std::promise<void> waiting;
        saver = std::thread([&] {
            AppConfig copy = config;
            save_settings(copy, path, std::chrono::seconds(30), [&] { waiting.set_value(); });
            finished = true;
        });
        // Should stay an EXPECT: returning from the test while the thread is still joinable would
        // end the whole program.
        EXPECT_EQ(waiting.get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
        EXPECT_FALSE(finished.load());
        EXPECT_EQ(testing::read_bytes(path), before);
    }
    // The join has to come after the block that holds the lock. Inside it, the saver would wait
    // for the lock and the test for the saver, until the 30 seconds ran out.
    saver.join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(AppConfig::load(path).page_size, 99);
}

// Two programs share the file. The window's save must bring its own edits without taking back a
// mark that the export has moved on in the meantime.
TEST(SettingsLock, ASaveKeepsBookkeepingThatAnotherProgramMovedFurther) {
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    AppConfig window;
    window.devices = {terminal("10.0.0.5", 80, 10, "t10"), terminal("10.0.0.6", 80, 30, "t30")};
    window.save(path);

    // The export moves the first terminal to 25 meanwhile.
    AppConfig exported = AppConfig::load(path);
    apply_marks(exported.devices, {{"10.0.0.5", 80, 25, "t25"}});
    exported.save(path);

    // The window, which still believes 10, renames the terminal and saves.
    window.devices[0].name = "ประตูใหม่";
    // Merges under the rule checked below: names come from the window, and for bookkeeping the
    // higher mark wins, here the 25 in the file over the window's 10.
    save_settings(window, path);
    const AppConfig stored = AppConfig::load(path);
    EXPECT_EQ(stored.devices[0].name, "ประตูใหม่");
    EXPECT_EQ(stored.devices[0].last_serial_no, 25);
    EXPECT_EQ(stored.devices[0].last_event_time, "t25");
    EXPECT_EQ(stored.devices[1].last_serial_no, 30);
    // The merged mark is also written back into the caller's config, so the window's next save
    // starts from 25.
    EXPECT_EQ(window.devices[0].last_serial_no, 25);  // the window knows it now
}

}  // namespace
}  // namespace marendo

namespace marendo {
namespace {

// ---------------------------------------------------------------- zones

TEST(TerminalZone, ReadsPosixTextsAndTheTerminalsVariant) {
    const std::int64_t winter = days_from_civil(2026, 1, 15) * 86400;
    const std::int64_t summer = days_from_civil(2026, 7, 15) * 86400;
    struct Case {
        const char* text;
        std::optional<std::pair<int, int>> offsets;  // winter, summer
    };
    // In "CST-1:00:00DST01:00:00" the value after DST is the amount added in summer: 1 + 1 = 2
    // hours. Plain POSIX would read it as an offset of its own, one hour west. In the AEST row
    // January is the summer, so its first offset is the larger one.
    const Case cases[] = {
        {"CST-7:00:00", std::pair{7 * 3600, 7 * 3600}},
        {"ICT-7", std::pair{7 * 3600, 7 * 3600}},
        {"<+0530>-5:30", std::pair{19800, 19800}},
        {"UTC0", std::pair{0, 0}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", std::pair{3600, 7200}},
        {"CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00", std::pair{3600, 7200}},
        {"EST5EDT,M3.2.0,M11.1.0", std::pair{-5 * 3600, -4 * 3600}},
        {"EST5EDT", std::pair{-5 * 3600, -4 * 3600}},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", std::pair{11 * 3600, 10 * 3600}},
        {"", std::nullopt},
        {"+07:00", std::nullopt},
        {"CST", std::nullopt},
        {"CST-7x", std::nullopt},
        {"CET-1CEST,M13.5.0,M10.5.0", std::nullopt},
        {"CET-1CEST,M3.5.0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ZoneRules> zone = ZoneRules::from_posix(c.text);
        // Must be an ASSERT, since the lines below dereference both optionals on the strength of
        // it.
        ASSERT_EQ(zone.has_value(), c.offsets.has_value());
        if (!zone) continue;
        EXPECT_EQ(zone->offset_at(winter), c.offsets->first);
        EXPECT_EQ(zone->offset_at(summer), c.offsets->second);
    }
}

TEST(TerminalZone, AgreesWithTheCLibraryEveryQuarterHourOfTwoYears) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows C library reads no POSIX rules";
#endif
    // The texts include the harder forms of a change time: negative hours, which fall on the day
    // before, and hour 26, which is 02:00 on the following day.
    const char* const texts[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                                 "AEST-10AEDT,M10.1.0,M4.1.0/3", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
                                 "IST-2IDT,M3.4.4/26,M10.5.0"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::optional<ZoneRules> zone = ZoneRules::from_posix(text);
        ASSERT_TRUE(zone.has_value());
        const testing::ZoneGuard machine(text);
        // Differences are counted, not reported one by one: 732 days of 96 quarter hours make
        // 70272 comparisons for each text.
        int differences = 0;
        const std::int64_t from = days_from_civil(2026, 1, 1) * 86400;
        for (std::int64_t t = from; t < from + 2 * 366 * 86400; t += 900)
            differences += zone->offset_at(t) != machine_offset_at(t) ? 1 : 0;
        EXPECT_EQ(differences, 0);
    }
}

// On 25 October 2026 Berlin goes back from 03:00 to 02:00 at 01:00 UTC, so 02:30 happens twice, at
// 00:30 and 01:30 UTC. On 29 March the hour from 02:00 to 03:00 does not exist.
TEST(TerminalZone, WallTimesInTheRepeatedAndTheSkippedHour) {
    const ZoneRules berlin = *ZoneRules::from_posix("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::int64_t autumn = days_from_civil(2026, 10, 25) * 86400;
    const std::int64_t spring = days_from_civil(2026, 3, 29) * 86400;
    const DateTime repeated = at(2026, 10, 25, 2, 30);
    // Without the third argument the earlier of the two moments is taken; with `true`, the later
    // one.
    EXPECT_EQ(zone_epoch(repeated, &berlin), autumn + 30 * 60);  // 02:30 summer time
    EXPECT_EQ(zone_epoch(repeated, &berlin, true), autumn + 90 * 60);
    // The skipped 02:30 is read with the winter offset of one hour, giving 01:30 UTC, which the
    // clock then shows as 03:30.
    EXPECT_EQ(zone_epoch(at(2026, 3, 29, 2, 30), &berlin), spring + 90 * 60);
    // A time with an offset is exact, whatever the zone.
    DateTime exact = repeated;
    exact.utc_offset_seconds = 3600;
    EXPECT_EQ(zone_epoch(exact, &berlin), autumn + 90 * 60);
    // Back to wall time: the offset in force is kept, so the hour is not lost.
    EXPECT_EQ(zone_time(autumn + 30 * 60, &berlin).utc_offset_seconds, 7200);
    EXPECT_EQ(zone_time(autumn + 90 * 60, &berlin).utc_offset_seconds, 3600);
    // Both moments read 2 o'clock, so the stored offset is the only thing that tells them apart.
    EXPECT_EQ(zone_time(autumn + 90 * 60, &berlin).hour, 2);
    // The machine's zone gives the same moments.
#ifdef _WIN32
    GTEST_SKIP() << "the Windows C library reads no POSIX rules";
#endif
    const testing::ZoneGuard machine("CET-1CEST,M3.5.0,M10.5.0/3");
    // A null zone means the machine's own, set to the same rules for this test.
    EXPECT_EQ(zone_epoch(repeated, nullptr), autumn + 30 * 60);
    EXPECT_EQ(zone_epoch(repeated, nullptr, true), autumn + 90 * 60);
}

// Either an offset in the time or a readable zone is enough to know the moment. With neither,
// 07:00 could be any moment, so both the clock and the zone stay empty.
TEST(TerminalZone, TheClockAndZoneOfASystemTimeAnswer) {
    struct Case {
        const char* what;
        const char* local_time;
        const char* zone;
        std::optional<std::int64_t> now;  // seconds after 2026-08-05 00:00 UTC
        std::optional<int> offset;        // of the zone at that moment
    };
    // In "the offset shown wins" the time says +07:00 and the zone +08:00; the result follows the
    // time. With summer time in force, 02:00 in the CET row is 00:00 UTC.
    const Case cases[] = {
        {"offset and zone", "2026-08-05T07:00:00+07:00", "CST-7:00:00", 0, 7 * 3600},
        {"offset only", "2026-08-05T07:00:00+07:00", "", 0, 7 * 3600},
        {"zone only", "2026-08-05 07:00:00", "CST-7:00:00", 0, 7 * 3600},
        {"zone with summer time", "2026-08-05T02:00:00", "CET-1CEST,M3.5.0,M10.5.0/3", 0, 7200},
        {"the offset shown wins", "2026-08-05T07:00:00+07:00", "CST-8:00:00", 0, 7 * 3600},
        {"neither", "2026-08-05T07:00:00", "", std::nullopt, std::nullopt},
        {"nothing", "", "", std::nullopt, std::nullopt},
    };
    const std::int64_t day = days_from_civil(2026, 8, 5) * 86400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        isapi::DeviceTime answer;
        // The empty text yields no time at all, which covers an answer that lacks the element.
        answer.local_time = parse_isapi_time(c.local_time);
        answer.time_zone = c.zone;
        const TerminalClock clock = terminal_clock(answer);
        EXPECT_EQ(clock.now_utc, c.now ? std::optional<std::int64_t>(day + *c.now) : std::nullopt);
        ASSERT_EQ(clock.zone.has_value(), c.offset.has_value());
        if (clock.zone) {
            EXPECT_EQ(clock.zone->offset_at(day), *c.offset);
        }
    }
    const isapi::DeviceTime read = isapi::parse_device_time(
        "<?xml version=\"1.0\"?><Time xmlns=\"http://www.isapi.org/ver20/XMLSchema\">"
        "<timeMode>NTP</timeMode><localTime>2026-08-05T07:00:00+07:00</localTime>"
        "<timeZone>CST-7:00:00</timeZone></Time>");
    EXPECT_EQ(read.time_zone, "CST-7:00:00");
    EXPECT_TRUE(read.local_time.has_value());
    // Broken XML is an error, unlike an answer that merely leaves out the time or the zone.
    EXPECT_THROW(isapi::parse_device_time("<Time"), HttpError);
}

TEST(ClockDifference, MinutesOrHoursAndMinutesAheadOrBehind) {
    // Positive seconds mean that the terminal is ahead. Up to two minutes either way give no line.
    // Minutes are rounded, so 121 s becomes 2 and 330 s becomes 6; zero minutes are left out after
    // full hours, and hours are not turned into days.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, nullptr},
        {120, nullptr},
        {-120, nullptr},
        {121, "เร็วกว่า 2 นาที"},
        {-330, "ช้ากว่า 6 นาที"},
        {3600, "เร็วกว่า 1 ชั่วโมง"},
        {-3720, "ช้ากว่า 1 ชั่วโมง 2 นาที"},
        {30 * 3600 + 60, "เร็วกว่า 30 ชั่วโมง 1 นาที"},
    };
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        const auto line = clock_difference_line("ประตู 1", seconds);
        if (text == nullptr) {
            EXPECT_FALSE(line.has_value());
        } else {
            EXPECT_EQ(line, "  ⚠ นาฬิกาของ ประตู 1 ต่างจากคอมพิวเตอร์ " + std::string(text));
        }
    }
}

}  // namespace
}  // namespace marendo
