#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/core/schedule.hpp"

namespace marendo::gui {

// What the nightly-export controls need of the system: the scheduler (none
// where there is neither Task Scheduler nor systemd; the crontab line is
// shown then), the exporter they register, the clock, and a way to start
// the exporter now. Tests put their own in place (set_auto_export_system).
struct AutoExportSystem {
    std::shared_ptr<CommandRunner> runner;
    std::unique_ptr<AutoExportScheduler> scheduler;
    AutoExportProgram program;
    // "Task Scheduler ของ Windows" or "systemd": what the state line names.
    std::string scheduler_name;
    std::function<DateTime()> now = now_local;
    // Starts the exporter with these arguments in the program's folder,
    // without waiting for it; false when it could not be started.
    std::function<bool(const std::vector<std::string>& arguments)> start_export;
};

// This computer's: Task Scheduler through schtasks on Windows, a systemd user
// timer on Linux where systemd runs, else none.
AutoExportSystem system_auto_export();

// While set, every panel takes its system from `make` instead (tests).
void set_auto_export_system(std::function<AutoExportSystem()> make);
AutoExportSystem make_auto_export_system();

}  // namespace marendo::gui
