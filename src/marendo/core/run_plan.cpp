#include "marendo/core/run_plan.hpp"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

#include "marendo/base/files.hpp"

namespace marendo {

namespace {

bool day_before(const DateTime& a, const DateTime& b) {
    return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

RunCheck refused(std::string_view warning) {
    return {std::nullopt, std::string(warning)};
}

}  // namespace

RunCheck plan_run(const RunRequest& request, const std::vector<Device>& devices) {
    // The first date that is not one says why: no such form, or no such day.
    const DateReading start_reading = read_typed_date(request.start_date);
    const DateReading end_reading = read_typed_date(request.end_date);
    const std::optional<DateTime> start = start_reading.date;
    const std::optional<DateTime> end = end_reading.date;
    if (!start) return refused(start_reading.problem);
    if (!end) return refused(end_reading.problem);
    // The same day at both ends is one whole day.
    if (day_before(*end, *start)) return refused(WARN_DATE_ORDER);

    // Terminals in list order, whatever order the rows were clicked in.
    std::vector<int> rows = request.selected_rows;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    RunPlan plan;
    for (const int row : rows)
        if (row >= 0 && static_cast<std::size_t>(row) < devices.size())
            plan.devices.push_back(devices[static_cast<std::size_t>(row)]);
    if (plan.devices.empty()) return refused(WARN_NO_DEVICE);

    if (request.folder.empty()) return refused(WARN_NO_FOLDER);

    plan.start_at = *start;
    plan.end_at = *end;
    plan.end_at.hour = 23;
    plan.end_at.minute = 59;
    plan.end_at.second = 59;
    plan.folder_text = request.folder;
    plan.folder = path_from_utf8(request.folder);
    return {std::move(plan), {}};
}

std::optional<FolderProblem> prepare_folder(const RunPlan& plan) {
    std::error_code error;
    std::filesystem::create_directories(plan.folder, error);
    if (error) {
        std::error_code looked;
        const bool is_file = std::filesystem::exists(plan.folder, looked) &&
                             !std::filesystem::is_directory(plan.folder, looked);
        return FolderProblem{
            false, "สร้างโฟลเดอร์ไม่ได้: " + plan.folder_text + " (" +
                       (is_file ? std::string("มีไฟล์ชื่อนี้อยู่แล้ว ไม่ใช่โฟลเดอร์") : system_reason(error)) +
                       ")"};
    }
    error = probe_writable(plan.folder);
    if (error)
        return FolderProblem{
            true, "เขียนไฟล์ลงโฟลเดอร์นี้ไม่ได้: " + plan.folder_text + "\n" + system_reason(error)};
    return std::nullopt;
}

RunInputs run_inputs(const RunPlan& plan, const AppConfig& config,
                     std::shared_ptr<const EventNames> event_names) {
    RunInputs inputs;
    inputs.devices = plan.devices;
    inputs.start_at = plan.start_at;
    inputs.end_at = plan.end_at;
    inputs.folder = plan.folder;
    inputs.format = config.format;
    inputs.timeout = static_cast<int>(config.timeout);
    inputs.page_size = static_cast<int>(config.page_size);
    inputs.parallel_terminals =
        static_cast<int>(parallel_lanes(config.parallel_terminals, plan.devices.size()));
    inputs.event_names = std::move(event_names);
    return inputs;
}

void since_last_inputs(RunInputs& inputs, std::int64_t last_days, const DateTime& now) {
    inputs.since_last = true;
    inputs.last_days = last_days;
    inputs.end_at = now;
    inputs.end_at.microsecond = 0;
    inputs.end_at.utc_offset_seconds.reset();
    // The run's range, for the merged file's name: from the earliest point
    // any of its terminals is read from.
    const std::vector<SincePoint> points = since_points(inputs.devices, last_days, now);
    for (std::size_t i = 0; i < points.size(); ++i) {
        DateTime start = points[i].since;
        start.utc_offset_seconds.reset();
        if (i == 0 ||
            std::tie(start.year, start.month, start.day, start.hour, start.minute, start.second) <
                std::tie(inputs.start_at.year, inputs.start_at.month, inputs.start_at.day,
                         inputs.start_at.hour, inputs.start_at.minute, inputs.start_at.second))
            inputs.start_at = start;
    }
}

std::vector<SincePoint> since_points(const std::vector<Device>& devices, std::int64_t last_days,
                                     const DateTime& now) {
    std::vector<SincePoint> points;
    for (const Device& device : devices) points.push_back(since_point(device, now, last_days));
    return points;
}

}  // namespace marendo
