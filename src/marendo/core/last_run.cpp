/*
 * Condenses a run's outcome into a small JSON summary, reads it back and words it as one status
 * line. The summary passes from last_export_from through write_last_export and read_last_export,
 * which treats an unusable file like a missing one. last_export_line then weighs it against the
 * present time and whether the task is on. Ages are differences of wall-clock times without a
 * zone, so the times compared must come from the same local clock.
 */
#include "marendo/core/last_run.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "marendo/base/files.hpp"
#include "marendo/base/json.hpp"

namespace marendo {

namespace {

constexpr const char* THAI_MONTHS[] = {"ม.ค.", "ก.พ.", "มี.ค.", "เม.ย.", "พ.ค.", "มิ.ย.",
                                       "ก.ค.", "ส.ค.", "ก.ย.", "ต.ค.",  "พ.ย.", "ธ.ค."};

constexpr const char* LINE_HEAD = "ดึงอัตโนมัติครั้งล่าสุด ";

// All six numbers must be read and the date must exist, so "2026-11-15" alone gives nothing. Text
// after the seconds is ignored.
std::optional<DateTime> from_iso(const std::string& text) {
    DateTime when;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &when.year, &when.month, &when.day,
                    &when.hour, &when.minute, &when.second) != 6 ||
        !is_valid_date(when.year, when.month, when.day))
        return std::nullopt;
    return when;
}

// Meant for taking differences: no zone is applied, so the count is not a UTC moment.
std::int64_t wall_seconds(const DateTime& when) {
    return days_from_civil(when.year, when.month, when.day) * 86400 + when.hour * 3600 +
           when.minute * 60 + when.second;
}

// Strictly more than the limit, so a gap of exactly LAST_EXPORT_STALE_HOURS is not yet stale. A
// time later than now gives a negative difference and is not stale either.
bool older_than_stale(const DateTime& then, const DateTime& now) {
    return wall_seconds(now) - wall_seconds(then) > std::int64_t{LAST_EXPORT_STALE_HOURS} * 3600;
}

}  // namespace

std::filesystem::path last_export_path(const std::filesystem::path& config) {
    return config.parent_path() / "logs" / "last-export.json";
}

LastExport last_export_from(const RunOutcome& outcome, const DateTime& started,
                            const std::filesystem::path& folder) {
    LastExport summary;
    summary.when = started;
    // from_iso reads back neither fractions of a second nor an offset, so both are dropped before
    // the summary is stored.
    summary.when.microsecond = 0;
    summary.when.utc_offset_seconds.reset();
    summary.exit_status = exit_status(outcome);
    summary.message = outcome.not_started;
    summary.records = outcome.counts().written;
    summary.folder = path_to_utf8(folder);
    for (const TerminalOutcome& terminal : outcome.terminals) {
        // Starts as not ok without a reason; the states below either give the reason or turn it to
        // ok.
        LastExportTerminal line{terminal.name, false, {}};
        switch (terminal.state) {
            case TerminalState::failed:
                line.reason = terminal.reason;
                break;
            case TerminalState::stopped:
            case TerminalState::not_read:
                line.reason = "ถูกหยุดก่อนอ่านครบ";
                break;
            case TerminalState::read:
            case TerminalState::nothing_new:
                // Finding nothing new is a success like a full read, unless the terminal has
                // something noted as incomplete.
                line.ok = terminal.incomplete.empty();
                if (!line.ok) line.reason = "ข้อมูลไม่ครบ";
                break;
        }
        // Read whole, but its own file could not be written whole.
        if (line.ok && terminal.file && *terminal.file < outcome.files.size() &&
            outcome.files[*terminal.file].state != FileState::whole) {
            // Reached only while the terminal is still ok, so a reason set above is not
            // overwritten. The index is checked against outcome.files before its use.
            line.ok = false;
            line.reason = outcome.files[*terminal.file].state == FileState::partial
                              ? "ข้อมูลไม่ครบ"
                              : "บันทึกไฟล์ไม่สำเร็จ";
        }
        summary.terminals.push_back(std::move(line));
    }
    return summary;
}

void write_last_export(const std::filesystem::path& path, const LastExport& summary) {
    Json terminals = Json::array();
    for (const LastExportTerminal& terminal : summary.terminals) {
        Json item = {{"name", terminal.name}, {"ok", terminal.ok}};
        if (!terminal.ok) item["reason"] = terminal.reason;
        terminals.push_back(std::move(item));
    }
    Json object = {{"when", timestamp_text(summary.when, StampStyle::iso)},
                   {"exit_status", summary.exit_status},
                   {"records", summary.records},
                   {"folder", summary.folder},
                   {"terminals", std::move(terminals)}};
    if (!summary.message.empty()) object["message"] = summary.message;
    std::filesystem::create_directories(path.parent_path());
    // Invalid UTF-8, for instance in a terminal's name, is replaced instead of making dump throw,
    // so one bad text does not cost the whole summary.
    write_file_atomic(path, object.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

std::optional<LastExport> read_last_export(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
    // fails the next test.
    const Json object = Json::parse(bytes.str(), nullptr, false);
    if (!object.is_object() || !object.contains("when") || !object["when"].is_string())
        return std::nullopt;
    LastExport summary;
    const std::optional<DateTime> when = from_iso(object["when"].get<std::string>());
    // The time is the one required field; the others keep their defaults or stay empty when
    // missing or of the wrong type.
    if (!when) return std::nullopt;
    summary.when = *when;
    const auto text = [&](const Json& from, const char* key) {
        const auto found = from.find(key);
        return found != from.end() && found->is_string() ? found->get<std::string>()
                                                         : std::string();
    };
    if (const auto status = object.find("exit_status");
        status != object.end() && status->is_number_integer())
        summary.exit_status = status->get<int>();
    if (const auto records = object.find("records");
        records != object.end() && records->is_number_integer())
        summary.records = records->get<std::int64_t>();
    summary.folder = text(object, "folder");
    summary.message = text(object, "message");
    if (const auto terminals = object.find("terminals");
        terminals != object.end() && terminals->is_array()) {
        for (const Json& item : *terminals) {
            if (!item.is_object()) continue;
            const auto ok = item.find("ok");
            // A missing or non-boolean "ok" is taken as success; only an explicit false marks the
            // terminal as failed.
            summary.terminals.push_back({text(item, "name"),
                                         ok == item.end() || !ok->is_boolean() || ok->get<bool>(),
                                         text(item, "reason")});
        }
    }
    return summary;
}

std::string thai_short_date_time(const DateTime& when) {
    char time[8];
    std::snprintf(time, sizeof time, "%02d:%02d", when.hour, when.minute);
    // Keeps the index inside THAI_MONTHS: a month outside 1 to 12 is shown as the first entry.
    const int month = when.month >= 1 && when.month <= 12 ? when.month : 1;
    // Buddhist Era years run 543 ahead, so 2026-11-15 02:00 becomes "15 พ.ย. 2569 02:00".
    return std::to_string(when.day) + " " + THAI_MONTHS[month - 1] + " " +
           std::to_string(when.year + 543) + " " + time;
}

// The first matching case wins: no summary, staleness, a run that did not start, a stopped one,
// then the terminals' results. The flag beside the text is true for the lines that report trouble.
LastExportLine last_export_line(const std::optional<LastExport>& last, bool task_on,
                                const std::optional<DateTime>& task_since, const DateTime& now) {
    if (!last) {
        if (!task_on) return {};
        // With no run yet, age is counted from when the task was set up, so a fresh schedule gets
        // the plain line below.
        if (task_since && older_than_stale(*task_since, now))
            return {"ยังไม่มีการดึงอัตโนมัติเลยตั้งแต่ตั้งเวลาไว้เมื่อ " + thai_short_date_time(*task_since) +
                        " — ตรวจสอบว่าเปิดเครื่องและเข้าสู่ระบบไว้ในเวลานั้น",
                    true};
        return {"ยังไม่มีการดึงอัตโนมัติ", false};
    }
    const std::string head = LINE_HEAD + thai_short_date_time(last->when) + " — ";
    // Checked before the result, because an old success says nothing about runs missed since. With
    // the task off, an old run is reported by its result alone.
    if (task_on && older_than_stale(last->when, now))
        return {"ไม่มีการดึงอัตโนมัติมาเกิน 2 วัน — ครั้งล่าสุด " + thai_short_date_time(last->when) +
                    " — ตรวจสอบว่าเปิดเครื่องและเข้าสู่ระบบไว้ในเวลานั้น",
                true};
    if (!last->message.empty()) return {head + "ไม่สำเร็จ: " + last->message, true};
    if (last->exit_status == EXPORT_STOPPED) return {head + "ถูกหยุดก่อนเสร็จ", true};
    int ok = 0;
    std::string failed;
    int failed_count = 0;
    for (const LastExportTerminal& terminal : last->terminals) {
        if (terminal.ok) {
            ++ok;
            continue;
        }
        ++failed_count;
        if (!failed.empty()) failed += ", ";
        failed += terminal.name;
        if (!terminal.reason.empty()) failed += " (" + terminal.reason + ")";
    }
    const std::string done =
        "สำเร็จ " + std::to_string(ok) + " เครื่อง, " + std::to_string(last->records) + " รายการ";
    if (failed_count == 0) {
        // A run with nothing to show for it that still ended badly (a file
        // that could not be written) is not called a success.
        if (last->exit_status != EXPORT_OK)
            return {head + "ไม่สำเร็จ — ดูรายละเอียดในไฟล์ log ของการดึงอัตโนมัติ", true};
        return {head + done, false};
    }
    // With one terminal ok and two failed, the line names both failures with their reasons and
    // then adds the success count; with none ok, that last part is left out.
    std::string text = head + "ไม่สำเร็จ " + std::to_string(failed_count) + " เครื่อง: " + failed;
    if (ok > 0) text += " · " + done;
    return {text, true};
}

}  // namespace marendo
