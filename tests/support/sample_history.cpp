/*
 * Fills an export ledger with two finished runs and writes the text files they delivered. Each run
 * goes through the ledger in the same order: begin_run, one record_terminal per terminal, the file
 * through the deliver step, then finish_run. The moments are fixed wall times, so the history does
 * not depend on the day the tests run.
 */
#include "support/sample_history.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/base/files.hpp"
#include "marendo/core/ledger.hpp"
#include "marendo/isapi/isapi_text.hpp"

namespace marendo::testing {

namespace {

std::int64_t local_moment(int year, int month, int day, int hour) {
    DateTime wall;
    wall.year = year;
    wall.month = month;
    wall.day = day;
    wall.hour = hour;
    return zone_epoch(wall, nullptr);
}

// The time must parse, because the result is dereferenced unchecked. The digest is simply the
// serial number, so events with different serials get different digests.
LedgerEvent stamped(UnitId unit, std::int64_t serial, const char* time, const char* employee,
                    std::int64_t minor = 75) {
    LedgerEvent event;
    event.unit = unit;
    event.serial_no = serial;
    event.time_raw = time;
    event.time_key = zone_epoch(*parse_isapi_time(time), nullptr);
    event.employee_no = employee;
    event.major = 5;
    event.minor = minor;
    event.digest = static_cast<std::uint64_t>(serial);
    return event;
}

}  // namespace

SampleHistory write_sample_history(const std::filesystem::path& ledger_path,
                                   const std::filesystem::path& folder) {
    const std::int64_t night = local_moment(2026, 11, 15, 2);
    const std::int64_t later = local_moment(2026, 12, 1, 9);
    const auto ledger = Ledger::open(ledger_path, nullptr, night);
    const UnitId front = ledger->unit("DS-K1T671-FRONT", night).id;
    ledger->saw(front, "ประตูหน้า", "192.168.1.64", 80, night);
    std::filesystem::create_directories(folder);
    SampleHistory sample;

    // The order matters: the file is staged with its bytes and events, then written, then
    // committed. If the write throws, commit_file is not reached and the ledger does not count the
    // file as committed. Staging and writing use the same bytes.
    auto deliver = [&](RunId run, const std::filesystem::path& file,
                       const std::vector<LedgerEvent>& events) {
        const std::string bytes = "lines of " + path_to_utf8(file.filename());
        const FileId id = ledger->stage_file(run, file, bytes, events);
        write_file_atomic(file, bytes);
        ledger->commit_file(id);
    };

    const RunId since = ledger->begin_run({RunKind::since_last, night, "", "", {"ประตูหน้า"}});
    // The two counts of 2 match the two events delivered below; change them together.
    ledger->record_terminal(since, {"ประตูหน้า", "192.168.1.64", 80, front, 2, 2, "ok", ""});
    sample.nightly = folder / path_from_utf8("ประตูหน้า_20261115.txt");
    // Serials 4 and 5 follow the 1 to 3 of the November file, in time order as well, although this
    // run comes first. The two files therefore share no event.
    deliver(since, sample.nightly,
            {stamped(front, 4, "2026-11-14T17:30:05+07:00", "1001", 38),
             stamped(front, 5, "2026-11-14T17:45:00+07:00", "1002")});
    ledger->finish_run(since, "ok", night + 30);

    const RunId range = ledger->begin_run({RunKind::range,
                                           later,
                                           "2026-11-01 00:00:00",
                                           "2026-11-30 23:59:59",
                                           {"ประตูหน้า", "ประตูหลัง"}});
    ledger->record_terminal(range, {"ประตูหน้า", "192.168.1.64", 80, front, 3, 3, "ok", ""});
    // This terminal was not reached, so it has no unit and both counts are 0. The run still
    // delivers the front door's file, yet finishes as "failed".
    ledger->record_terminal(range, {"ประตูหลัง", "10.0.0.9", 8080, std::nullopt, 0, 0, "failed",
                                    "  ✗ ประตูหลัง: เชื่อมต่อไม่ได้"});
    sample.november = folder / path_from_utf8("ประตูหน้า_20261101_20261130.txt");
    deliver(range, sample.november,
            {stamped(front, 1, "2026-11-13T08:00:00+07:00", "1001"),
             stamped(front, 2, "2026-11-14T08:01:22+07:00", "1001"),
             stamped(front, 3, "2026-11-14T08:02:00+07:00", "1002")});
    ledger->finish_run(range, "failed", later + 30);
    return sample;
}

}  // namespace marendo::testing
