#include "marendo/core/run_plan.hpp"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

#include "marendo/base/files.hpp"
#include "marendo/base/text.hpp"
#include "marendo/core/format_fields.hpp"

namespace marendo {

namespace {

bool day_before(const DateTime& a, const DateTime& b) {
    return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

RunCheck refused(std::string_view warning) {
    return {std::nullopt, std::string(warning)};
}

DateTime end_of_day(DateTime day) {
    day.hour = 23;
    day.minute = 59;
    day.second = 59;
    day.microsecond = 0;
    day.utc_offset_seconds.reset();
    return day;
}

// `ran` as the list holds it now: the terminal of the same name, one at the
// same address first; `ran` itself when none has the name any more.
Device current_terminal(const Device& ran, const std::vector<Device>& devices) {
    const Device* same_name = nullptr;
    for (const Device& device : devices) {
        if (device.name != ran.name) continue;
        if (device.host == ran.host && device.port == ran.port) return device;
        if (same_name == nullptr) same_name = &device;
    }
    return same_name != nullptr ? *same_name : ran;
}

}  // namespace

std::pair<DateTime, DateTime> default_range(const DateTime& today, std::int64_t last_days) {
    return {add_days(today, -static_cast<int>(last_days)), add_days(today, 0)};
}

RunCheck plan_run(const RunRequest& request, const std::vector<Device>& devices,
                  const DateTime& today) {
    std::optional<DateTime> start, end, since_last_end;
    if (request.since_last) {
        start = end = add_days(today, 0);
        if (!trim_white_space(request.end_date).empty()) {
            const DateReading end_reading = read_typed_date(request.end_date);
            if (!end_reading.date) return refused(end_reading.problem);
            // Up to a day already over; from today on, what is new up to now.
            if (day_before(*end_reading.date, today))
                since_last_end = end_of_day(*end_reading.date);
        }
    } else if (request.days_back) {
        std::tie(start, end) = default_range(today, *request.days_back);
    } else {
        // The first date that is not one says why: no such form, or no such day.
        const DateReading start_reading = read_typed_date(request.start_date);
        const DateReading end_reading = read_typed_date(request.end_date);
        start = start_reading.date;
        end = end_reading.date;
        if (!start) return refused(start_reading.problem);
        if (!end) return refused(end_reading.problem);
    }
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
    plan.end_at = end_of_day(*end);
    plan.since_last = request.since_last;
    plan.since_last_end = since_last_end;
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
                     std::shared_ptr<const EventNames> event_names, const DateTime& now) {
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
    inputs.since_last_end = plan.since_last_end;
    if (plan.since_last) since_last_inputs(inputs, config.last_days, now);
    return inputs;
}

std::optional<std::string> format_fault(const FormatSettings& format,
                                        const EventNames& event_names) {
    const std::vector<FieldProblem> problems = format_problems(format, event_names);
    if (problems.empty()) return std::nullopt;
    return problems.front().text;
}

RunStart start_run(const RunRequest& request, const AppConfig& config,
                   std::shared_ptr<const EventNames> event_names, const DateTime& now,
                   const std::function<void(const RunPlan&)>& before_inputs) {
    RunStart start;
    const RunCheck check = plan_run(request, config.devices, now);
    if (!check.plan) {
        start.refusal = check.warning;
        start.request = true;
        return start;
    }
    // The folder is made and tried with a file of our own before anything
    // is downloaded, so a folder that takes no files is found now, not after
    // the last terminal.
    if (const std::optional<FolderProblem> problem = prepare_folder(*check.plan)) {
        start.refusal = problem->message;
        start.error = !problem->created;
        return start;
    }
    if (before_inputs) before_inputs(*check.plan);
    if (!event_names) event_names = std::make_shared<const EventNames>();
    // A template that cannot be rendered would read every terminal and then
    // write nothing: said now, as the format tab says it.
    if (const std::optional<std::string> fault = format_fault(config.format, *event_names)) {
        start.refusal = *fault;
        start.format = true;
        return start;
    }
    // A date code that reads like a slip (%M, the minute, in a date) gives
    // believable wrong dates: asked about before anything is read.
    if (!request.doubts_confirmed) {
        for (const PatternDoubt& doubt : format_doubts(config.format))
            start.doubts.push_back(doubt.message);
        if (!start.doubts.empty()) {
            for (const std::string& doubt : start.doubts)
                start.refusal += (start.refusal.empty() ? "" : "\n") + doubt;
            return start;
        }
    }
    start.inputs = run_inputs(*check.plan, config, std::move(event_names), now);
    return start;
}

RunInputs retry_inputs(const RunInputs& last, const std::vector<std::size_t>& rows,
                       const AppConfig& config, const DateTime& now) {
    RunInputs inputs = last;
    inputs.devices.clear();
    for (const std::size_t row : rows)
        if (row < last.devices.size())
            inputs.devices.push_back(current_terminal(last.devices[row], config.devices));
    if (last.since_last) since_last_inputs(inputs, config.last_days, now);
    return inputs;
}

void since_last_inputs(RunInputs& inputs, std::int64_t last_days, const DateTime& now) {
    inputs.since_last = true;
    inputs.last_days = last_days;
    inputs.end_at = inputs.since_last_end ? *inputs.since_last_end : now;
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
