#pragma once

// What the run button checks and prepares before a download starts, without
// any window: the typed dates, the selected terminals and the typed folder
// become the run's terminals, range and folder, or the warning that refuses
// them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/base/config.hpp"
#include "marendo/base/datetime.hpp"
#include "marendo/core/download.hpp"
#include "marendo/core/hikvision.hpp"

namespace marendo {

inline constexpr std::string_view WARN_DATE_ORDER = "วันที่สิ้นสุดต้องไม่น้อยกว่าวันที่เริ่มต้น";
inline constexpr std::string_view WARN_NO_DEVICE = "กรุณาเลือกเครื่องอย่างน้อย 1 เครื่อง";
inline constexpr std::string_view WARN_NO_FOLDER = "กรุณาเลือกโฟลเดอร์ที่จะเก็บไฟล์";

// The download page's fields as they stand when the run button is pressed.
struct RunRequest {
    std::string start_date;          // as typed
    std::string end_date;            // as typed
    std::vector<int> selected_rows;  // rows of the terminal list, in any order
    // The folder entry's text without surrounding white space; the page trims
    // that entry by one rule wherever it reads it.
    std::string folder;
};

// A run that passed the checks.
struct RunPlan {
    std::vector<Device> devices;  // copies of the selected terminals, in list order
    DateTime start_at;            // the first day, 00:00:00
    DateTime end_at;              // the last day, 23:59:59
    std::string folder_text;      // the folder as given in the request
    std::filesystem::path folder;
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
RunCheck plan_run(const RunRequest& request, const std::vector<Device>& devices);

// Creates the plan's folder (with its parents) and checks that a file can be
// created and removed there, before anything is downloaded. Nothing when all
// is well; otherwise the warning to show, with the system's reason.
struct FolderProblem {
    bool created = true;  // false: the folder itself could not be made
    std::string message;
};
std::optional<FolderProblem> prepare_folder(const RunPlan& plan);

// The worker's copies for `plan`: the format, time-out and page size as the
// settings hold them now, and the event-name table.
RunInputs run_inputs(const RunPlan& plan, const AppConfig& config,
                     std::shared_ptr<const EventNames> event_names);

// Turns `inputs` into a since-last run at `now` (local wall-clock time): each
// terminal read from after its last exported event (the default range of
// `last_days` for a terminal never exported), the run's own range from the
// earliest of those points to now, for the merged file's name.
void since_last_inputs(RunInputs& inputs, std::int64_t last_days, const DateTime& now);

// Where each of `devices` would be read from by a since-last run at `now`,
// from the bookkeeping alone (the date fields show it).
std::vector<SincePoint> since_points(const std::vector<Device>& devices, std::int64_t last_days,
                                     const DateTime& now);

}  // namespace marendo
