// Where "new" starts for a unit and what a reading by the ledger takes, with
// a terminal held in memory: its log, its counts and its searches.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marendo/base/datetime.hpp"
#include "marendo/core/ledger.hpp"
#include "marendo/core/run_ledger.hpp"
#include "support/test_paths.hpp"

namespace marendo {
namespace {

// Moments are whole seconds throughout, so these are multiplied straight into them.
constexpr std::int64_t kHour = 3600, kDay = 86400;
// A fixed 18:00 that the tests count back from, so that they do not depend on the day they run.
const std::int64_t kNow = days_from_civil(2025, 12, 17) * kDay + 18 * kHour;

// The moment is stored as plain decimal seconds in time_raw, and both FakeTerminal::at() and
// export_all() read it back from there. The timestamp stays empty.
EventRecord event(const std::string& id, std::int64_t serial, std::int64_t utc) {
    EventRecord record;
    record.employee_no = id;
    record.serial_no = std::to_string(serial);
    record.time_raw = std::to_string(utc);  // what the terminal sent, as far as the ledger cares
    record.major = 5;
    record.minor = 75;
    return record;
}

// A terminal's log in time order, and the requests asked of it.
struct FakeTerminal {
    std::vector<EventRecord> log;
    // These go on counting over several readings; a test that wants the requests of one reading
    // sets them back to zero first.
    int counts = 0, searches = 0;

    static std::int64_t at(const EventRecord& record) { return std::stoll(record.time_raw); }
    // The functions returned hold a pointer to this object, so it must outlive them. Events added
    // to the log later need a new call, because the sorting is done here.
    LedgerTerminal terminal() {
        // Both count and fetch rely on this order: the first match is then the earliest, and a
        // limited fetch returns the oldest events.
        std::sort(log.begin(), log.end(),
                  [](const EventRecord& a, const EventRecord& b) { return at(a) < at(b); });
        LedgerTerminal t;
        t.moment = [](const EventRecord& record) {
            return std::optional<std::int64_t>(at(record));
        };
        // Moments appear in messages as bare seconds, which lets a test look for them exactly.
        t.wall_text = [](std::int64_t moment) { return std::to_string(moment); };
        t.wall_moment = [](const std::string&) { return std::optional<std::int64_t>(); };
        t.stopping = [] { return false; };
        // Both ends belong to the span, so an event exactly at from or to is counted.
        t.count = [this](std::int64_t from, std::int64_t to) {
            ++counts;
            TerminalCount count;
            for (const EventRecord& record : log)
                if (at(record) >= from && at(record) <= to) {
                    if (!count.first) count.first = at(record);
                    ++count.count;
                }
            return count;
        };
        // Returns true when the limit left matching events behind. With a limit of 3, five matches
        // give three records and true, while exactly three give false. A limit of 0 means no
        // limit. Records are appended, so what into already holds stays.
        t.fetch = [this](std::int64_t from, std::int64_t to, std::int64_t limit,
                         std::vector<EventRecord>& into) {
            ++searches;
            std::int64_t got = 0;
            for (const EventRecord& record : log) {
                if (at(record) < from || at(record) > to) continue;
                if (limit > 0 && got >= limit) return true;
                into.push_back(record);
                ++got;
            }
            return false;
        };
        return t;
    }
};

// Records `events` of `unit` as written to one file.
void export_all(Ledger& ledger, UnitId unit, const std::vector<EventRecord>& events) {
    // The run is opened first because staging needs its id; the rows go in with the staged file,
    // which is then committed, and the run is closed as "ok".
    RunStart start;
    start.started = kNow;
    const RunId run = ledger.begin_run(start);
    std::vector<LedgerEvent> rows;
    for (const EventRecord& record : events)
        rows.push_back(ledger_event(unit, record, std::stoll(record.time_raw)));
    ledger.commit_file(ledger.stage_file(run, "/nowhere/file.txt", "bytes", rows));
    ledger.finish_run(run, "ok", kNow);
}

// Keeps the order of the records, so comparing the lists also checks the order in which they were
// read.
std::vector<std::string> ids_of(const NewEvents& read) {
    std::vector<std::string> ids;
    for (const EventRecord& record : read.records) ids.push_back(record.employee_no);
    return ids;
}

TEST(ReadNewEvents, NewStartsAfterTheUnitsLastExportOrTheEntrysOrTheDefaultRange) {
    testing::TempDir dir;
    auto ledger = Ledger::open(dir.path() / "history.db");
    const UnitId old_unit = ledger->unit("OLD", kNow).id;
    const UnitId unit = ledger->unit("UNIT", kNow).id;
    const UnitId fresh = ledger->unit("FRESH", kNow).id;
    // 30 hours back, earlier than both exports, so that a reading which wrongly fell back on it
    // would return more events than expected.
    const std::int64_t default_from = kNow - 30 * kHour;

    // The unit exported up to 10 hours ago; the old unit of the same entry
    // up to 5 hours ago.
    export_all(*ledger, unit,
               {event("U1", 1, kNow - 12 * kHour), event("U2", 2, kNow - 10 * kHour)});
    // Later than the last export of UNIT, so the two units have different starting points.
    export_all(*ledger, old_unit, {event("O1", 7, kNow - 5 * kHour)});

    struct Case {
        const char* what;
        UnitId unit;
        std::optional<UnitId> replaced;
        std::vector<EventRecord> log;
        std::vector<std::string> expected;
        const char* line_part;
    };
    // U3 carries serial number 1 again but is taken, because its time lies after the last export
    // 10 hours ago. F1, 8 hours old, lies before the old unit's export 5 hours ago and is left
    // out, while F2 is taken. N1, 40 hours old, falls outside the default 30 hours.
    const std::vector<Case> cases = {
        {"a unit with history: after its last export, whatever the numbers",
         unit,
         std::nullopt,
         {event("U1", 1, kNow - 12 * kHour), event("U2", 2, kNow - 10 * kHour),
          event("U3", 1, kNow - 2 * kHour)},
         {"U3"},
         ")"},
        {"a replacement: after the entry's last export",
         fresh,
         old_unit,
         {event("F1", 1, kNow - 8 * kHour), event("F2", 2, kNow - kHour)},
         {"F2"},
         "เครื่องใหม่ ต่อจากรายการล่าสุดของเครื่องเดิม"},
        {"a unit with neither: the default range, said so",
         ledger->unit("NEW", kNow).id,
         std::nullopt,
         {event("N1", 1, kNow - 40 * kHour), event("N2", 2, kNow - 20 * kHour)},
         {"N2"},
         "ยังไม่มีประวัติการส่งออกของเครื่องนี้ ใช้ช่วงเริ่มต้น"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A terminal of its own for each case, with the log copied, since terminal() sorts it.
        FakeTerminal fake{c.log};
        NewEventsRequest request;
        request.unit = c.unit;
        request.name = "หน้า";
        request.now = kNow;
        request.replaced = c.replaced;
        request.default_from = default_from;
        NewEvents read;
        read_new_events(*ledger, request, fake.terminal(), read);
        EXPECT_EQ(ids_of(read), c.expected);
        EXPECT_NE(read.since_line.find(c.line_part), std::string::npos) << read.since_line;
        EXPECT_TRUE(read.whole);
        EXPECT_TRUE(read.warnings.empty());
    }
}

// Three readings of one unit, with the first two exported before the next is made, so that each
// starts from what the ledger then holds.
TEST(ReadNewEvents, ANormalNightCountsTwiceAndAFaultIsFoundReadAndNamed) {
    testing::TempDir dir;
    auto ledger = Ledger::open(dir.path() / "history.db");
    const UnitId unit = ledger->unit("UNIT", kNow).id;
    FakeTerminal fake;
    // One event a minute from 20 hours ago, the last a little over 15 hours ago, so all of them
    // lie within the default 30 hours.
    for (int i = 0; i < 300; ++i)
        fake.log.push_back(event("A" + std::to_string(i), i + 1, kNow - 20 * kHour + i * 60));
    NewEventsRequest request;
    request.unit = unit;
    request.name = "หน้า";
    request.now = kNow;
    request.default_from = kNow - 30 * kHour;
    NewEvents first;
    read_new_events(*ledger, request, fake.terminal(), first);
    // Stops the test here if the first reading is short, as the later counts depend on all 300
    // having been exported.
    ASSERT_EQ(first.records.size(), 300u);
    export_all(*ledger, unit, first.records);

    // A night later: new events, and (the second time) a day a dead clock
    // battery stamped 2000-01-01.
    for (int i = 0; i < 40; ++i)
        fake.log.push_back(event("N" + std::to_string(i), 301 + i, kNow - kHour + i * 10));
    // Set back so that only the requests of the coming reading are counted.
    fake.counts = fake.searches = 0;
    NewEvents night;
    read_new_events(*ledger, request, fake.terminal(), night);
    // Only the new events, none of the 300 exported before.
    EXPECT_EQ(night.records.size(), 40u);
    EXPECT_EQ(fake.counts, 2);  // what lies after the floor, and before it
    EXPECT_EQ(fake.searches, 1);
    EXPECT_TRUE(night.warnings.empty());
    export_all(*ledger, unit, night.records);

    // The 16 events run ten minutes apart from 08:00 to 10:30, far before anything exported. They
    // can only show up in the count of what lies before the floor.
    const std::int64_t battery = days_from_civil(2000, 1, 1) * kDay + 8 * kHour;
    for (int i = 0; i < 16; ++i)
        fake.log.push_back(event("W" + std::to_string(i), 341 + i, battery + i * 600));
    fake.counts = fake.searches = 0;
    NewEvents fault;
    read_new_events(*ledger, request, fake.terminal(), fault);
    EXPECT_EQ(fault.records.size(), 16u);
    // More than the two counts of a normal night are allowed for finding the events, but within a
    // limit.
    EXPECT_LE(fake.counts, 30);
    // Must hold before the first warning is read, as an empty list has none. The text has to give
    // the number of events and their first and last moments, the last being 15 * 600 = 9000
    // seconds after the first.
    ASSERT_EQ(fault.warnings.size(), 1u);
    EXPECT_NE(
        fault.warnings[0].find("พบรายการที่ยังไม่เคยส่งออก 16 รายการ ลงเวลา " + std::to_string(battery) +
                               " ถึง " + std::to_string(battery + 15 * 600)),
        std::string::npos)
        << fault.warnings[0];
}

}  // namespace
}  // namespace marendo
