/*
 * Turns ledger records into rows of Thai text, and those rows into console lines. Each read
 * function opens the ledger for its own call, picks the wanted records, passes them one by one to
 * history_run or history_event, and adds a notice or heading for the outcome. A LedgerError is
 * caught there: rows gathered so far are dropped and its message becomes the notice. The text
 * functions work from the finished result alone. Run starts are shown in local time, while event
 * times keep the terminal's own stamp.
 */
#include "marendo/core/history_report.hpp"

#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>

#include "marendo/base/files.hpp"
#include "marendo/base/records.hpp"
#include "marendo/base/text.hpp"
#include "marendo/core/ledger.hpp"
#include "marendo/core/progress_words.hpp"
#include "marendo/core/run_dates.hpp"
#include "marendo/isapi/isapi_text.hpp"

namespace marendo {

namespace {

constexpr std::int64_t DAY_SECONDS = 24 * 60 * 60;

std::string two_digits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// "15 พฤศจิกายน 2569 02:00" (with the seconds: "... 02:00:07").
std::string moment_words(const DateTime& moment, bool seconds) {
    std::string text =
        thai_date_words(moment) + " " + two_digits(moment.hour) + ":" + two_digits(moment.minute);
    if (seconds) text += ":" + two_digits(moment.second);
    return text;
}

std::string started_words(std::int64_t started) {
    return moment_words(local_wall_time(started), false);
}

// A day of the ledger's ranges ("YYYY-MM-DD HH:MM:SS") in words; the text
// itself when it is none.
std::string range_day_words(const std::string& stamp) {
    // Only the first ten characters, the date, are parsed; substr from 0 also accepts a shorter or
    // empty text.
    const std::optional<DateTime> day = parse_date(stamp.substr(0, 10));
    return day ? thai_date_words(*day) : stamp;
}

// The ends are compared as words, after the time of day is gone, so 2026-11-15 00:00:00 to
// 2026-11-15 23:59:59 reads as the single day 15 พฤศจิกายน 2569.
std::string range_words(const std::string& start, const std::string& end) {
    const std::string first = range_day_words(start), last = range_day_words(end);
    return first == last ? "วันที่ " + first : first + " ถึง " + last;
}

// Compares the calendar day alone, year first; the time of day and the zone offset play no part.
bool same_or_after(const DateTime& a, const DateTime& b) {
    return std::tie(a.year, a.month, a.day) >= std::tie(b.year, b.month, b.day);
}

// Both ends belong to the range: 23:59:59 on the last day is inside although days.second stands at
// midnight.
bool on_days(const DateTime& moment, const HistoryDays& days) {
    return same_or_after(moment, days.first) && same_or_after(days.second, moment);
}

// The ledger keeps the ledger's own words for a run's and a terminal's end;
// anything else was written in the user's words already.
std::string run_status_words(const RunRecord& run) {
    static const std::map<std::string_view, std::string_view> WORDS = {
        {"ok", "เสร็จสิ้น"},
        {"nothing_new", "เสร็จสิ้น — ไม่มีรายการใหม่"},
        {"warning", "เสร็จสิ้น มีคำเตือน"},
        {"partial", "ดึงข้อมูลไม่ครบ"},
        {"problems", "ดึงข้อมูลไม่ครบ"},
        {"failed", "ดึงข้อมูลไม่สำเร็จ"},
        {"stopped", "หยุดการทำงานแล้ว"},
    };
    // Tested before the table, which has no entry for "running" and would let it through raw. An
    // unfinished run that already carries another status goes on to the table.
    if (!run.finished && (run.status.empty() || run.status == "running"))
        return "ไม่จบ — ยังทำงานอยู่ หรือโปรแกรมถูกปิดกลางคัน";
    const auto found = WORDS.find(run.status);
    return found != WORDS.end() ? std::string(found->second) : run.status;
}

// Stricter than the words above: a finished run with "warning" reads as ended, yet is not whole,
// so history_run marks it as trouble.
bool run_whole(const RunRecord& run) {
    return run.finished && (run.status == "ok" || run.status == "nothing_new");
}

// An empty result means there is nothing to remark, and history_run then leaves out the brackets.
// That is why "ok" is listed with an empty text: without the entry it would be shown as it stands.
std::string part_status_words(const std::string& status) {
    static const std::map<std::string_view, std::string_view> WORDS = {
        {"ok", ""},
        {"nothing_new", "ไม่มีรายการใหม่"},
        {"failed", "ล้มเหลว"},
        {"stopped", "หยุดกลางคัน"},
        {"repeat", "ซ้ำกับเครื่องอื่นในรายการ"},
        {"partial", "ไม่ครบ"},
        {"incomplete", "ไม่ครบ"},
    };
    const auto found = WORDS.find(status);
    return found != WORDS.end() ? std::string(found->second) : status;
}

std::string file_name_of(const std::string& path) {
    return path_to_utf8(path_from_utf8(path).filename());
}

// The name the unit was last seen under in the terminal list, else its
// serial number; asked once per unit.
class UnitNames final {
public:
    explicit UnitNames(Ledger& ledger) : ledger_(ledger) {}
    const std::string& of(const std::string& serial) {
        // try_emplace stores the serial as its own fallback name and tells whether the entry is
        // new. Only a new entry queries the ledger, so a unit without a known name is not looked
        // up again either.
        auto [place, fresh] = names_.try_emplace(serial, serial);
        if (fresh)
            if (const std::optional<Unit> unit = ledger_.find_unit(serial)) {
                const std::vector<Sighting> seen = ledger_.sightings(unit->id);
                if (!seen.empty() && !seen.front().name.empty()) place->second = seen.front().name;
            }
        // The reference stays valid while more units are added, since std::map does not move its
        // entries.
        return place->second;
    }

private:
    // Borrowed, so the ledger must outlive this object.
    Ledger& ledger_;
    std::map<std::string, std::string> names_;
};

std::string no_ledger_words(const std::filesystem::path& ledger) {
    return "ยังไม่มีประวัติการส่งออก — ไฟล์ " + path_to_utf8(ledger) + " จะเริ่มบันทึกเมื่อดึงข้อมูลครั้งแรก";
}

}  // namespace

std::filesystem::path history_file_for(const std::filesystem::path& config) {
    return ledger_path_for(config);
}

// Builds one row from one record without touching the ledger. The terminals list holds display
// lines, not one entry per terminal: a part takes one line, plus an indented one when it has a
// message. The lists files and file_names grow together, so an index means the same file in both.
HistoryRun history_run(const RunRecord& run) {
    HistoryRun row;
    row.when = started_words(run.started);
    if (run.kind == RunKind::range) {
        row.what = range_words(run.range_start, run.range_end);
    } else {
        row.what = "เฉพาะรายการใหม่ตั้งแต่ครั้งล่าสุด";
        // A since-last run without history fell back to the default range.
        if (!run.range_start.empty())
            row.what += " (ครั้งแรก: " + range_words(run.range_start, run.range_end) + ")";
    }
    for (const RunTerminal& part : run.parts) {
        std::string line = part.name + ": อ่าน " + grouped_number(part.read) + " เขียน " +
                           grouped_number(part.written) + " รายการ";
        const std::string trouble = part_status_words(part.status);
        if (!trouble.empty()) line += " (" + trouble + ")";
        row.terminals.push_back(std::move(line));
        const std::string_view said = trim_white_space(part.message);
        if (!said.empty()) row.terminals.push_back("    " + std::string(said));
    }
    // Terminals chosen but never reached are still named; in a run that has
    // not ended they may yet be.
    for (const std::string& name : run.terminals) {
        // A chosen terminal counts as recorded when a part carries exactly its name. With A and B
        // chosen and a part for A alone, B gets a line after the parts: not read if the run has
        // finished, no result yet otherwise.
        bool recorded = false;
        for (const RunTerminal& part : run.parts) recorded = recorded || part.name == name;
        if (!recorded) row.terminals.push_back(name + (run.finished ? ": ไม่ได้อ่าน" : ": ยังไม่มีผล"));
    }
    for (const RunRecord::File& file : run.files) {
        std::string text = file.path + " (" + grouped_number(file.events) + " รายการ)";
        if (!file.final) text += " — ยังไม่ยืนยัน";
        row.files.push_back(std::move(text));
        row.file_names.push_back(file_name_of(file.path));
    }
    row.status = run_status_words(run);
    row.trouble = !run_whole(run);
    return row;
}

// The terminal's name is passed in because finding it from the unit's serial takes a ledger
// lookup. A stamp that cannot be parsed is shown as it stands.
HistoryEvent history_event(const EmployeeEvent& event, std::string terminal) {
    HistoryEvent row;
    const std::optional<DateTime> stamped = parse_isapi_time(event.time_raw);
    row.time = stamped ? moment_words(*stamped, true) : event.time_raw;
    row.terminal = std::move(terminal);
    // The joined codes, such as "5-75" for major 5 and minor 75, are the key into
    // THAI_EVENT_NAMES. The row starts with the key, so a code the table lacks still shows
    // something.
    const std::string key = std::to_string(event.major) + "-" + std::to_string(event.minor);
    row.event = key;
    for (const auto& [code, name] : THAI_EVENT_NAMES)
        if (code == key) row.event = name;
    row.file = event.file;
    row.file_name = file_name_of(event.file);
    row.run = started_words(event.run_started);
    return row;
}

std::string history_days_words(const HistoryDays& days) {
    const std::string first = thai_date_words(days.first), last = thai_date_words(days.second);
    return first == last ? "วันที่ " + first : "ตั้งแต่ " + first + " ถึง " + last;
}

// Without days the limit is handed to the ledger; with days it is applied here, to the matching
// runs. An absent ledger gives a notice but leaves failed false, which tells it apart from one
// that could not be read.
HistoryRuns read_history_runs(const std::filesystem::path& ledger,
                              const std::optional<HistoryDays>& days, int limit) {
    HistoryRuns result;
    try {
        const std::unique_ptr<Ledger> reader = Ledger::open_to_read(ledger);
        if (!reader) {
            result.notice = no_ledger_words(ledger);
            return result;
        }
        // Runs of chosen days may lie behind the latest `limit`: all are
        // looked at (a year of nightly runs is a few hundred).
        const std::vector<RunRecord> runs =
            reader->runs(days ? std::numeric_limits<int>::max() : limit);
        for (const RunRecord& run : runs) {
            // The filter must come before the limit, so that runs outside the days do not count.
            // With a limit of 100 and 150 runs newer than the chosen days, the older matches are
            // still reached.
            if (days && !on_days(local_wall_time(run.started), *days)) continue;
            if (static_cast<int>(result.rows.size()) >= limit) break;
            result.rows.push_back(history_run(run));
        }
        if (result.rows.empty())
            result.notice = days ? "ไม่มีการดึงข้อมูล" + history_days_words(*days) + " ในประวัติ " +
                                       path_to_utf8(ledger)
                                 : "ยังไม่มีการดึงข้อมูลที่บันทึกไว้ในประวัติ " + path_to_utf8(ledger);
    } catch (const LedgerError& error) {
        // Should the error come after some rows were added, clearing them keeps a partial list
        // from passing for the whole history.
        result.rows.clear();
        result.notice = error.what();
        result.failed = true;
    }
    return result;
}

// Selection has two stages: the ledger narrows by moment with generous bounds, then on_days
// decides by the day stamped at the terminal.
HistoryEvents read_employee_history(const std::filesystem::path& ledger,
                                    std::string_view employee_no,
                                    const std::optional<HistoryDays>& days) {
    HistoryEvents result;
    const std::string who = "รหัสพนักงาน " + std::string(employee_no);
    const std::string when = days ? " " + history_days_words(*days) : std::string();
    try {
        const std::unique_ptr<Ledger> reader = Ledger::open_to_read(ledger);
        if (!reader) {
            result.notice = no_ledger_words(ledger);
            result.heading = "ไม่พบรายการของ" + who + when + " ในประวัติการส่งออก";
            return result;
        }
        // The ledger's times are moments; the days are the terminal's own,
        // read from each event's stamp. A day either side covers any zone.
        std::int64_t from = std::numeric_limits<std::int64_t>::min();
        std::int64_t to = std::numeric_limits<std::int64_t>::max();
        if (days) {
            // For 14 November alone the bounds run from the start of 12 November to the start of
            // 17 November: two days before the first day, and two after the midnight that ends the
            // last. Without a margin, events near midnight from a terminal in another zone could
            // be lost before the check below sees them.
            from = zone_epoch(days->first, nullptr) - 2 * DAY_SECONDS;
            to = zone_epoch(add_days(days->second, 1), nullptr) + 2 * DAY_SECONDS;
        }
        // Declared after reader, which it refers to, so it is destroyed first. Its cache lasts for
        // this one call.
        UnitNames names(*reader);
        for (const EmployeeEvent& event : reader->employee_events(employee_no, from, to)) {
            if (days) {
                const std::optional<DateTime> stamped = parse_isapi_time(event.time_raw);
                // An unreadable stamp leaves only the recorded moment, whose day is then taken in
                // local time instead of the terminal's.
                const DateTime day = stamped ? *stamped : local_wall_time(event.time_key);
                if (!on_days(day, *days)) continue;
            }
            result.rows.push_back(history_event(event, names.of(event.unit_serial)));
        }
    } catch (const LedgerError& error) {
        result.rows.clear();
        result.notice = error.what();
        result.failed = true;
        // Returning here leaves the heading empty, so a failed read does not claim that nothing
        // was found.
        return result;
    }
    result.heading = result.rows.empty()
                         ? "ไม่พบรายการของ" + who + when + " ในประวัติการส่งออก"
                         : who + when + ": ส่งออกแล้ว " +
                               grouped_number(static_cast<std::int64_t>(result.rows.size())) +
                               " รายการ";
    return result;
}

std::string history_runs_text(const HistoryRuns& runs) {
    // With no rows the notice is the whole answer, for a failed read and an empty result alike.
    if (runs.rows.empty()) return runs.notice + "\n";
    std::string text;
    for (const HistoryRun& run : runs.rows) {
        if (!text.empty()) text += "\n";
        text += run.when + "  " + run.what + "  — " + run.status + "\n";
        for (const std::string& line : run.terminals) text += "  " + line + "\n";
        for (const std::string& file : run.files) text += "  ไฟล์ " + file + "\n";
    }
    return text;
}

std::string history_events_text(const HistoryEvents& events) {
    // The heading is empty after a failed read, so the notice stands alone. A ledger that does not
    // exist yet gives both lines: the notice, then the heading that nothing was found.
    if (events.failed) return events.notice + "\n";
    std::string text;
    if (!events.notice.empty()) text += events.notice + "\n";
    text += events.heading + "\n";
    for (const HistoryEvent& event : events.rows)
        text += "  " + event.time + "  " + event.terminal + "  " + event.event + "  → " +
                event.file + "  (ดึงเมื่อ " + event.run + ")\n";
    return text;
}

}  // namespace marendo
