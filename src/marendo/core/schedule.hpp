#pragma once

// The nightly export set up from the window: a task of the current user in
// Windows Task Scheduler (through schtasks and a task definition in XML), or
// a systemd user timer on Linux, or the crontab line to add where systemd is
// absent. Everything here is text and argument vectors; the processes are
// started through CommandRunner, so tests see the exact arguments and files
// without a scheduler.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/base/datetime.hpp"

namespace marendo {

// What the clerk chose: the time of day, and the terminals by name.
struct AutoExportPlan {
    int hour = 2;
    int minute = 0;
    std::vector<std::string> terminals;
    bool operator==(const AutoExportPlan&) const = default;
};

// The exporter the task starts, and the folder it starts in, as paths of the
// system the task runs on (UTF-8; backslashes on Windows).
struct AutoExportProgram {
    std::string exporter;
    std::string folder;
};

// "HH:MM" (00:00 to 23:59) as hour and minute; nothing for anything else.
std::optional<std::pair<int, int>> parse_time_of_day(std::string_view text);
std::string format_time_of_day(int hour, int minute);

// What the exporter is started with: --since-last --quiet, then --terminal
// NAME for each chosen terminal.
std::vector<std::string> auto_export_arguments(const AutoExportPlan& plan);

// --- Windows ------------------------------------------------------------------

// One argument written so that CommandLineToArgvW and the C runtime read it
// back unchanged (quotes around blanks, backslashes doubled before a quote).
std::string windows_quote_argument(std::string_view argument);
// Arguments joined into one command line, each quoted as above.
std::string windows_command_line(const std::vector<std::string>& arguments);
// A command line split as CommandLineToArgvW splits the part after the program.
std::vector<std::string> windows_split_arguments(std::string_view line);

// The task's name in the scheduler's root folder, which every user of the PC
// shares: one task per Windows account.
std::string scheduled_task_name(std::string_view user);

// The task definition (Task Scheduler schema 1.2): daily at the plan's time
// from `today`, started as soon as possible after a missed start, only while
// `user_id` (DOMAIN\user) is logged on, with no password stored, one run at a
// time, at most 2 hours. `registered` goes into RegistrationInfo/Date.
std::string task_scheduler_xml(const AutoExportPlan& plan, const AutoExportProgram& program,
                               std::string_view user_id, const DateTime& today,
                               const DateTime& registered);
// The same text as UTF-16LE with a byte-order mark, as schtasks reads a file.
std::string utf16le_with_bom(std::string_view utf8);

// schtasks' argument vectors.
std::vector<std::string> schtasks_create(std::string_view task, std::string_view xml_file);
std::vector<std::string> schtasks_delete(std::string_view task);
std::vector<std::string> schtasks_query_xml(std::string_view task);
std::vector<std::string> schtasks_query_state(std::string_view task);

// A task definition read back: the plan, the program it starts and when it
// was registered. Nothing when the text is not a task of this kind.
struct RegisteredTask {
    AutoExportPlan plan;
    std::string exporter;
    std::optional<DateTime> registered;
};
std::optional<RegisteredTask> read_task_scheduler_xml(std::string_view xml);

// What schtasks /Query /FO CSV /NH /V says of a task: its next run time and
// status as Windows words them (in the PC's language and date format).
struct SchtasksState {
    std::string next_run;
    std::string status;
    std::string last_run;
    std::string last_result;
};
std::optional<SchtasksState> read_schtasks_csv(std::string_view output);

// --- Linux --------------------------------------------------------------------

inline constexpr std::string_view SYSTEMD_TIMER = "marendo-export.timer";
inline constexpr std::string_view SYSTEMD_SERVICE = "marendo-export.service";

// One argument of ExecStart=, quoted and with systemd's specifiers (%) and
// variables ($) escaped.
std::string systemd_quote_argument(std::string_view argument);
std::string systemd_service_unit(const AutoExportPlan& plan, const AutoExportProgram& program);
// Daily at the plan's time, Persistent= so a start missed while the computer
// was off runs at the next start of the user's session.
std::string systemd_timer_unit(const AutoExportPlan& plan, const DateTime& registered);
// The plan read back from the two files written above.
std::optional<RegisteredTask> read_systemd_units(std::string_view service, std::string_view timer);
// ~/.config/systemd/user, or $XDG_CONFIG_HOME/systemd/user when it is set.
std::filesystem::path systemd_user_unit_dir(const std::filesystem::path& home,
                                            std::string_view xdg_config_home);
std::vector<std::string> systemctl_daemon_reload();
std::vector<std::string> systemctl_enable_timer();
std::vector<std::string> systemctl_disable_timer();
std::vector<std::string> systemctl_show_timer();

// The line to add with crontab -e where systemd is absent (shown, never run):
// "MM HH * * * cd 'folder' && 'exporter' --since-last --quiet ...".
std::string crontab_line(const AutoExportPlan& plan, const AutoExportProgram& program);

// --- Registering ----------------------------------------------------------------

// The one place where processes are started: an argument vector, never a
// shell line. A test records the vectors and answers for the system.
struct CommandResult {
    bool started = false;
    int exit_code = -1;
    std::string output;  // standard output and error, UTF-8
};
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual CommandResult run(const std::vector<std::string>& arguments) = 0;
};

// A failure to register or remove the task: a Thai message with the
// system's own words.
class AutoExportError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The task as the system reports it.
struct AutoExportState {
    bool on = false;
    std::optional<RegisteredTask> task;  // what is registered, when it could be read
    std::string next_run;                // as the system words it; empty when unknown
    std::string problem;                 // Thai: why the state is not known
};

class AutoExportScheduler {
public:
    virtual ~AutoExportScheduler() = default;
    virtual AutoExportState state() = 0;
    // Registers (or replaces) the task. Throws AutoExportError.
    virtual void turn_on(const AutoExportPlan& plan, const DateTime& now) = 0;
    // Removes the task; nothing to do when there is none. Throws AutoExportError.
    virtual void turn_off() = 0;
};

// Task Scheduler through schtasks, for `user_id` (DOMAIN\user); the task's
// XML is written to a file in `scratch` for the time of the call.
std::unique_ptr<AutoExportScheduler> windows_task_scheduler(CommandRunner& runner,
                                                            AutoExportProgram program,
                                                            std::string user_id,
                                                            std::filesystem::path scratch);
// A systemd user timer whose unit files go to `unit_dir`.
std::unique_ptr<AutoExportScheduler> systemd_timer_scheduler(CommandRunner& runner,
                                                             AutoExportProgram program,
                                                             std::filesystem::path unit_dir);

}  // namespace marendo
