#pragma once

// What a run checks and prepares before any terminal is contacted, the same
// for the window's run button and for the exporter: the dates (typed, the
// last N days, or since-last), the chosen terminals and the folder become the
// run's terminals, range and folder, or the warning that refuses them; the
// format is checked and the folder made and tried; the worker's inputs are
// built. The two programs differ only in how they ask and how they show.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/base/config.hpp"
#include "marendo/base/datetime.hpp"
#include "marendo/core/download.hpp"
#include "marendo/core/hikvision.hpp"

namespace marendo {

inline constexpr std::string_view WARN_DATE_ORDER = "วันที่สิ้นสุดต้องไม่น้อยกว่าวันที่เริ่มต้น";
inline constexpr std::string_view WARN_NO_DEVICE = "กรุณาเลือกเครื่องอย่างน้อย 1 เครื่อง";
inline constexpr std::string_view WARN_NO_FOLDER = "กรุณาเลือกโฟลเดอร์ที่จะเก็บไฟล์";

// A run as asked for: the window's fields when the run button is pressed, or
// the exporter's arguments.
struct RunRequest {
    std::string start_date;          // as typed
    std::string end_date;            // as typed
    std::vector<int> selected_rows;  // rows of the terminal list, in any order
    // The folder entry's text without surrounding white space; the page trims
    // that entry by one rule wherever it reads it.
    std::string folder;
    // Instead of typed dates: the last `days_back` days up to today.
    std::optional<std::int64_t> days_back{};
    // Instead of dates: each terminal from after its last export, up to the
    // end of `end_date` when one is typed before today (blank: up to now).
    bool since_last = false;
    // The clerk has seen the format's doubtful date codes and goes on.
    bool doubts_confirmed = false;
};

// A run that passed the checks.
struct RunPlan {
    std::vector<Device> devices;  // copies of the selected terminals, in list order
    DateTime start_at;            // the first day, 00:00:00
    DateTime end_at;              // the last day, 23:59:59
    std::string folder_text;      // the folder as given in the request
    std::filesystem::path folder;
    bool since_last = false;
    // A since-last run with an end: the last second of its last day.
    std::optional<DateTime> since_last_end{};
};

// Either a plan or the warning that refused the fields.
struct RunCheck {
    std::optional<RunPlan> plan;
    std::string warning;  // empty when `plan` is set
};

// Checks, in this order, that both dates read as dates, that the end is not
// before the start, that at least one row of `devices` is selected and that
// a folder was given; the first failing check gives its warning. Row i
// of the list is `devices[i]`; a selected row outside the list is passed over.
// A request for the last days has no dates to check: its days end `today`.
// Since-last checks only its end date, when one is typed; an end today or
// later is no end (what is new up to now, stamped ahead of the clock too).
RunCheck plan_run(const RunRequest& request, const std::vector<Device>& devices,
                  const DateTime& today = now_local());

// The range of the last `last_days` days up to `today`: the window's opening
// range and the exporter's range when it is given none.
std::pair<DateTime, DateTime> default_range(const DateTime& today, std::int64_t last_days);

// Creates the plan's folder (with its parents) and checks that a file can be
// created and removed there, before anything is downloaded. Nothing when all
// is well; otherwise the warning to show, with the system's reason.
struct FolderProblem {
    bool created = true;  // false: the folder itself could not be made
    std::string message;
};
std::optional<FolderProblem> prepare_folder(const RunPlan& plan);

// The worker's copies for `plan`: the format, time-out and page size as the
// settings hold them now, and the event-name table; a since-last plan gets
// each terminal's window at `now`.
RunInputs run_inputs(const RunPlan& plan, const AppConfig& config,
                     std::shared_ptr<const EventNames> event_names,
                     const DateTime& now = now_local());

// The first fault of the format that would make the run write nothing useful
// (a template that cannot be rendered), as the format tab says it; nothing
// when the format can be written.
std::optional<std::string> format_fault(const FormatSettings& format,
                                        const EventNames& event_names);

// Either the worker's inputs or the refusal, shown as a warning (`error`:
// the folder itself could not be made).
struct RunStart {
    std::optional<RunInputs> inputs;
    std::string refusal;
    bool error = false;
    bool request = false;  // the request itself was refused (dates, terminals, folder not given)
    bool format = false;   // the format cannot be written
    // The format's doubtful date codes ("รูปแบบวันที่มี %M (นาที) — หมายถึง %m
    // (เดือน) หรือไม่?"), when they refused the run: it starts once confirmed.
    std::vector<std::string> doubts{};
};

// Everything a run does before it contacts a terminal, in this order:
// plan_run, the format checked, the folder made and tried, the inputs built.
// `before_inputs` runs once the checks that need no settings have passed and
// the folder is ready (the window folds its editors into the settings then).
RunStart start_run(const RunRequest& request, const AppConfig& config,
                   std::shared_ptr<const EventNames> event_names, const DateTime& now,
                   const std::function<void(const RunPlan&)>& before_inputs = {});

// The inputs that retry `last` for the terminals at `rows` of its list: the
// terminals as the settings hold them now (a password or address put right
// since), the rest as it was; a since-last retry starts each terminal after
// what it has exported by `now`. Rows outside the list are passed over.
RunInputs retry_inputs(const RunInputs& last, const std::vector<std::size_t>& rows,
                       const AppConfig& config, const DateTime& now);

// Turns `inputs` into a since-last run at `now` (local wall-clock time): each
// terminal read from after its last exported event (the default range of
// `last_days` for a terminal never exported), the run's own range from the
// earliest of those points to now (or to the run's end), for the merged
// file's name.
void since_last_inputs(RunInputs& inputs, std::int64_t last_days, const DateTime& now);

// Where each of `devices` would be read from by a since-last run at `now`,
// from the bookkeeping alone (the date fields show it).
std::vector<SincePoint> since_points(const std::vector<Device>& devices, std::int64_t last_days,
                                     const DateTime& now);

}  // namespace marendo
