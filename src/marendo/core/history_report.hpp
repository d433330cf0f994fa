#pragma once

// What the clerk reads of the export ledger: the past runs (when, what was
// asked for, what each terminal read and wrote, the files, how it ended) and,
// for an employee and some days, the file each of their events went to. The
// window's history dialog and `marendo-export --history` show the same rows.
//
// The ledger is only ever read here: a missing one is not created, a damaged
// one is named with its path and left exactly as it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/base/datetime.hpp"

namespace marendo {

// The ledger's records (ledger.hpp), named here only, so that the run's
// modules can include this header beside their own.
struct RunRecord;
struct EmployeeEvent;

// The ledger the history reads: the one beside the settings file `config`.
std::filesystem::path history_file_for(const std::filesystem::path& config);

// How many past runs the history lists, the latest first.
inline constexpr int HISTORY_RUN_LIMIT = 100;

// One past run, in the words of the history.
struct HistoryRun {
    std::string when;  // "15 พฤศจิกายน 2569 02:00"
    // "เฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุด" or the range: "1 พฤศจิกายน 2569 ถึง 30 พฤศจิกายน 2569"
    std::string what;
    // One line per terminal: "ประตูหน้า: อ่าน 40 เขียน 40 รายการ", with its
    // trouble in brackets and the line the user saw under it.
    std::vector<std::string> terminals;
    // Each file: its path and its events; the name alone for a narrow column.
    std::vector<std::string> files, file_names;
    std::string status;  // "เสร็จสิ้น", "ดึงข้อมูลไม่สำเร็จ", ...
    bool trouble = false;  // it did not end whole: the view marks it
};

// One of an employee's events and where it went.
struct HistoryEvent {
    std::string time;  // as the terminal stamped it: "14 พฤศจิกายน 2569 08:01:22"
    std::string terminal;         // the unit's entry name as last seen, else its serial number
    std::string event;            // the event's Thai name, or "5-75"
    std::string file, file_name;  // the path the file was written to, and its name
    std::string run;              // when the run that wrote it started
};

// The words of one run, of one of an employee's events.
HistoryRun history_run(const RunRecord& run);
HistoryEvent history_event(const EmployeeEvent& event, std::string terminal);

// The days of a search, both at midnight; the first not after the last.
using HistoryDays = std::pair<DateTime, DateTime>;

// "วันที่ 14 พฤศจิกายน 2569" for one day, "ตั้งแต่ 1 ถึง ..." for several.
std::string history_days_words(const HistoryDays& days);

// What a look into the ledger found. With no rows, `notice` says why in one
// Thai line naming the ledger's path (no ledger yet, nothing recorded,
// nothing in those days); `failed` when the ledger could not be read.
struct HistoryRuns {
    std::vector<HistoryRun> rows;
    std::string notice;
    bool failed = false;
};
struct HistoryEvents {
    std::vector<HistoryEvent> rows;
    // "รหัสพนักงาน 1001 วันที่ 14 พฤศจิกายน 2569: ส่งออกแล้ว 2 รายการ", or
    // that none was found in the ledger (the punch was not sent).
    std::string heading;
    std::string notice;  // the ledger could not be had, as for the runs
    bool failed = false;
};

// The latest runs of the ledger at `ledger`, or, with `days`, those started
// on those days (local time).
HistoryRuns read_history_runs(const std::filesystem::path& ledger,
                              const std::optional<HistoryDays>& days = std::nullopt,
                              int limit = HISTORY_RUN_LIMIT);

// The events of `employee_no` stamped on `days` (the terminal's own days:
// an event at 23:59:59 of the last day is in, one at 00:00:00 after it is
// not), each with its file; every day the ledger holds without `days`.
HistoryEvents read_employee_history(const std::filesystem::path& ledger,
                                    std::string_view employee_no,
                                    const std::optional<HistoryDays>& days = std::nullopt);

// The same as plain lines for the console.
std::string history_runs_text(const HistoryRuns& runs);
std::string history_events_text(const HistoryEvents& events);

}  // namespace marendo
