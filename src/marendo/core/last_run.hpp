#pragma once

// The result of the last unattended export, kept beside the exporter's
// monthly log so that the window can say at a glance how last night went.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/core/run_outcome.hpp"

namespace marendo {

struct LastExportTerminal {
    std::string name;
    bool ok = true;
    std::string reason;  // why it failed, in a few Thai words; empty when ok
    bool operator==(const LastExportTerminal&) const = default;
};

struct LastExport {
    DateTime when;        // when the run started, local wall-clock time
    int exit_status = 0;  // the exporter's (EXPORT_OK ... EXPORT_STOPPED)
    // A failure of the whole run (settings that cannot be read, bad
    // arguments): the Thai message; empty otherwise.
    std::string message;
    std::vector<LastExportTerminal> terminals;  // in list order
    std::int64_t records = 0;                   // record lines written to files
    std::string folder;                         // the output folder, UTF-8
    bool operator==(const LastExport&) const = default;
};

// logs/last-export.json in the folder of the settings file `config`, beside
// the monthly logs.
std::filesystem::path last_export_path(const std::filesystem::path& config);

// The summary of a finished run that started at `started` and wrote into
// `folder`: each terminal ok, or failed with its reason; the records its
// files hold; the exporter's exit status.
LastExport last_export_from(const RunOutcome& outcome, const DateTime& started,
                            const std::filesystem::path& folder);

// Written whole (atomically), the logs folder made when missing. Throws
// std::filesystem::filesystem_error.
void write_last_export(const std::filesystem::path& path, const LastExport& summary);
// Nothing when there is no such file or it cannot be read as one.
std::optional<LastExport> read_last_export(const std::filesystem::path& path);

// "18 ธ.ค. 2569 02:00"
std::string thai_short_date_time(const DateTime& when);

// The line the download tab shows; `alarm` lines are red.
struct LastExportLine {
    std::string text;
    bool alarm = false;
};
// Past this long without an unattended run while the task is on, the line
// turns red.
inline constexpr int LAST_EXPORT_STALE_HOURS = 48;
// `task_on`: the nightly task is registered; `task_since`: when it was
// registered, if known. Empty text: nothing to say (no task, no run).
LastExportLine last_export_line(const std::optional<LastExport>& last, bool task_on,
                                const std::optional<DateTime>& task_since, const DateTime& now);

}  // namespace marendo
