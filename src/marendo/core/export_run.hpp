#pragma once

// The unattended export (the marendo-export program) without its argument
// reader: what the arguments ask for becomes a download run over the same
// settings, terminals, format and files as the window's, its messages go to
// the console and to a monthly log file, and since-last runs move each
// terminal's bookkeeping forward in the settings.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "marendo/base/config.hpp"
#include "marendo/base/datetime.hpp"
#include "marendo/core/download.hpp"
#include "marendo/core/history_report.hpp"
#include "marendo/core/run_plan.hpp"
#include "marendo/core/settings_lock.hpp"

namespace marendo {

// The arguments as given, every text UTF-8.
struct ExportOptions {
    std::optional<std::string> from, to, days;
    bool since_last = false;
    std::vector<std::string> terminals;
    std::optional<std::string> output;
    std::optional<std::string> config;
    bool quiet = false;
    // --history: print the past runs (or, with --employee, where that
    // employee's events went) instead of running.
    bool history = false;
    std::optional<std::string> employee;
    // How long a since-last run waits for another one over the same settings.
    std::chrono::milliseconds since_last_wait = SINCE_LAST_RUN_WAIT;
};

// Arguments or settings that cannot be used: a Thai message that names the
// faulty argument.
class ExportError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The run the arguments ask for on `config` at `now` (local wall-clock time):
// its terminals, range or since-last windows, folder and the settings' format.
// Throws ExportError.
RunInputs plan_export(const ExportOptions& options, const AppConfig& config, const DateTime& now);

// The run request the arguments make on `config`: the window's request for
// the same run. Throws ExportError for arguments that ask for nothing
// possible (two kinds of range, an unknown terminal, no folder).
RunRequest export_request(const ExportOptions& options, const AppConfig& config);

// What `--history` asks for: an employee, days (--from/--to). Throws
// ExportError for what cannot go with it, with the exporter's own date words.
struct HistoryRequest {
    std::optional<std::string> employee;
    std::optional<HistoryDays> days;
};
HistoryRequest history_request(const ExportOptions& options);

// The log file of the month of `now`: logs/marendo-export-YYYY-MM.log in the
// folder of the settings file `config`.
std::filesystem::path export_log_path(const std::filesystem::path& config, const DateTime& now);

// Where the run's lines go.
struct ExportConsole {
    std::ostream& out;
    std::ostream& err;
    bool live = false;  // attached to a console: one live line per terminal
    // Printed after a refused argument (never after a failure of the run).
    std::string usage{};
};

// The whole unattended export; its exit status. `config_default` is the
// settings file used without --config; `interrupted` is set by the signal
// handler and stops the run like the Stop button.
int run_export(const ExportOptions& options, const std::filesystem::path& config_default,
               ExportConsole& console, const std::atomic<bool>& interrupted);

}  // namespace marendo
