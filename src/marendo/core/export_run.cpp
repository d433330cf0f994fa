#include "marendo/core/export_run.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "marendo/base/files.hpp"
#include "marendo/base/text.hpp"
#include "marendo/base/thread_stack.hpp"
#include "marendo/core/last_run.hpp"
#include "marendo/core/run_plan.hpp"
#include "marendo/core/settings_lock.hpp"
#include "marendo/core/since_last.hpp"

namespace marendo {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds DRAIN_EVERY{50};

int read_days(const std::string& text) {
    const std::optional<std::int64_t> days = all_digits_value(trim_white_space(text), 1, 5);
    if (!days) throw ExportError("--days \"" + text + "\": ต้องเป็นจำนวนวันเต็ม 0 ถึง 99999");
    return static_cast<int>(*days);
}

// The arguments again, for the log: none of them is secret.
std::string describe(const ExportOptions& options) {
    std::string text = "marendo-export";
    if (options.from) text += " --from " + *options.from;
    if (options.to) text += " --to " + *options.to;
    if (options.days) text += " --days " + *options.days;
    if (options.since_last) text += " --since-last";
    for (const std::string& name : options.terminals) text += " --terminal \"" + name + "\"";
    if (options.output) text += " --output \"" + *options.output + "\"";
    if (options.config) text += " --config \"" + *options.config + "\"";
    if (options.quiet) text += " --quiet";
    return text;
}

// Appends stamped lines to the month's log file, each line of a multi-line
// text stamped on its own. A log that cannot be opened or written is said
// once on the console, with the reason, and the run goes on without it.
class MonthlyLog final {
public:
    MonthlyLog(fs::path path, std::ostream& err) : path_(std::move(path)), err_(err) {}

    void write(const std::string& text) {
        if (broken_) return;
        if (!file_) {
            std::error_code ignored;
            fs::create_directories(path_.parent_path(), ignored);
            file_.reset(open_append(path_));
            if (!file_) {
                give_up(errno);
                return;
            }
        }
        const std::string moment = timestamp_text(now_local());
        std::string lines;
        std::size_t begin = 0;
        for (;;) {
            std::size_t end = text.find('\n', begin);
            std::string_view line = std::string_view(text).substr(
                begin, end == std::string::npos ? std::string::npos : end - begin);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines += moment + "  ";
            lines += line;
            lines += "\n";
            if (end == std::string::npos) break;
            begin = end + 1;
        }
        if (std::fwrite(lines.data(), 1, lines.size(), file_.get()) != lines.size() ||
            std::fflush(file_.get()) != 0)
            give_up(errno ? errno : EIO);
    }

private:
    struct Close {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    static std::FILE* open_append(const fs::path& path) {
#ifdef _WIN32
        return _wfopen(path.c_str(), L"ab");
#else
        return std::fopen(path.c_str(), "ab");
#endif
    }

    void give_up(int error) {
        broken_ = true;
        file_.reset();
        err_ << "⚠ เขียนไฟล์บันทึกไม่ได้: " << path_to_utf8(path_) << " ("
             << system_reason(std::error_code(error, std::generic_category()))
             << ") การดึงข้อมูลยังทำต่อ\n"
             << std::flush;
    }

    fs::path path_;
    std::ostream& err_;
    std::unique_ptr<std::FILE, Close> file_;
    bool broken_ = false;
};

// Shows the worker's messages: one live line per terminal on a console,
// plain lines otherwise, only failures when quiet.
class ConsoleView final {
public:
    ConsoleView(ExportConsole& console, bool quiet) : console_(console), quiet_(quiet) {}

    void status(const std::string& text) {
        end_live();
        current_ = text;
        pages_ = 0;
        if (quiet_) return;
        if (console_.live) {
            console_.out << text << std::flush;
            live_open_ = true;
        } else {
            console_.out << text << "\n" << std::flush;
        }
    }

    void progress(const ProgressInfo& info) {
        ++pages_;
        if (quiet_ || !console_.live) return;
        console_.out << "\r";
        if (!info.terminals.empty()) {
            // Several terminals at once: how many are done, being read and
            // waiting, and what all of them have read.
            console_.out << info.terminals << ": อ่านแล้ว " << info.done << " รายการ จาก "
                         << info.total;
        } else {
            console_.out << current_ << ": อ่านแล้ว " << info.done << " รายการ (" << pages_
                         << " หน้า)";
        }
        console_.out << "\x1b[K" << std::flush;
        live_open_ = true;
    }

    void line(const LogLine& line) {
        const bool failure = line.tone == Tone::error;
        if (quiet_ && !failure) return;
        // On a console the untagged lines (connecting, the count) are what
        // the live line already shows.
        if (console_.live && !quiet_ && line.tone == Tone::plain) return;
        end_live();
        (failure ? console_.err : console_.out) << line.text << "\n" << std::flush;
    }

    void plain(const std::string& text, bool failure) {
        if (quiet_ && !failure) return;
        end_live();
        (failure ? console_.err : console_.out) << text << "\n" << std::flush;
    }

    void end_live() {
        if (live_open_) console_.out << "\n" << std::flush;
        live_open_ = false;
    }

private:
    ExportConsole& console_;
    bool quiet_;
    std::string current_;
    int pages_ = 0;
    bool live_open_ = false;
};

// Shows the worker's messages as they come, until its outcome; Ctrl+C or
// SIGTERM stops the run like the Stop button.
RunOutcome follow_run(RunChannel& channel, const std::atomic<bool>& interrupted, MonthlyLog& log,
                      ConsoleView& view) {
    for (;;) {
        if (interrupted.load() && !channel.stop_flag.is_set()) {
            channel.stop_flag.set();
            log.write("ได้รับสัญญาณให้หยุด กำลังหยุด…");
            view.plain("กำลังหยุด…", false);
        }
        bool any = false;
        while (auto message = channel.messages.try_take()) {
            any = true;
            if (const auto* status = std::get_if<StatusText>(&*message)) {
                log.write(status->text);
                view.status(status->text);
            } else if (const auto* line = std::get_if<LogLine>(&*message)) {
                log.write(line->text);
                view.line(*line);
            } else if (const auto* info = std::get_if<ProgressInfo>(&*message)) {
                view.progress(*info);
            } else if (auto* outcome = std::get_if<RunOutcome>(&*message)) {
                return std::move(*outcome);
            }
        }
        if (!any) std::this_thread::sleep_for(DRAIN_EVERY);
    }
}

// --history: the ledger beside the settings, read and printed; no run, no
// terminal, no settings read, nothing written (not even the log).
int print_history(const ExportOptions& options, const fs::path& config_path,
                  ExportConsole& console) {
    auto refuse = [&](const std::string& message) {
        console.err << message << "\n";
        if (!console.usage.empty()) console.err << "\n" << console.usage;
        console.err << std::flush;
        return EXPORT_BAD_ARGUMENTS;
    };
    HistoryRequest request;
    try {
        request = history_request(options);
    } catch (const ExportError& error) {
        return refuse(error.what());
    }
    std::error_code looked;
    if (options.config && !fs::exists(fs::symlink_status(config_path, looked)))
        return refuse("--config \"" + *options.config + "\": ไม่พบไฟล์ตั้งค่า");
    std::error_code whole;
    const fs::path absolute = fs::absolute(config_path, whole);
    const fs::path ledger = history_file_for(whole ? config_path : absolute);
    bool failed = false;
    std::string text;
    if (request.employee) {
        const HistoryEvents events = read_employee_history(ledger, *request.employee, request.days);
        failed = events.failed;
        text = history_events_text(events);
    } else {
        const HistoryRuns runs = read_history_runs(ledger, request.days);
        failed = runs.failed;
        text = history_runs_text(runs);
    }
    (failed ? console.err : console.out) << text << std::flush;
    return failed ? EXPORT_FAILED : EXPORT_OK;
}

}  // namespace

HistoryRequest history_request(const ExportOptions& options) {
    if (!options.history) {
        if (options.employee) throw ExportError("--employee ใช้ได้กับ --history เท่านั้น");
        return {};
    }
    // The history only reads: whatever would run, write or choose terminals is refused.
    const std::pair<bool, const char*> runs_only[] = {
        {options.since_last, "--since-last"},
        {options.days.has_value(), "--days"},
        {!options.terminals.empty(), "--terminal"},
        {options.output.has_value(), "--output"},
    };
    for (const auto& [given, name] : runs_only)
        if (given) throw ExportError(std::string("--history ใช้ร่วมกับ ") + name + " ไม่ได้");
    if (options.from && !options.to) throw ExportError("--from ต้องใช้คู่กับ --to");
    if (options.to && !options.from) throw ExportError("--to ต้องใช้คู่กับ --from");

    HistoryRequest request;
    if (options.employee) {
        const std::string_view employee = trim_white_space(*options.employee);
        if (employee.empty()) throw ExportError("--employee: กรุณาระบุรหัสพนักงาน");
        request.employee = std::string(employee);
    }
    if (options.from) {
        DateTime days[2];
        int at = 0;
        for (const auto& [text, option] :
             {std::pair{*options.from, "--from"}, std::pair{*options.to, "--to"}}) {
            const DateReading reading = read_typed_date(text);
            if (!reading.date)
                throw ExportError(std::string(option) + " \"" + text + "\": " + reading.problem);
            days[at++] = *reading.date;
        }
        if (std::tie(days[1].year, days[1].month, days[1].day) <
            std::tie(days[0].year, days[0].month, days[0].day))
            throw ExportError(std::string(WARN_DATE_ORDER));
        request.days = HistoryDays{days[0], days[1]};
    }
    return request;
}

RunRequest export_request(const ExportOptions& options, const AppConfig& config) {
    // --to alone ends a since-last run; with --from it is a range.
    const bool range = options.from || (options.to && !options.since_last);
    const int kinds = (range ? 1 : 0) + (options.days ? 1 : 0) + (options.since_last ? 1 : 0);
    if (kinds > 1) throw ExportError("ใช้ --from/--to, --days และ --since-last ได้ทีละอย่างเท่านั้น");
    if (options.from && !options.to) throw ExportError("--from ต้องใช้คู่กับ --to");
    if (options.to && !options.from && !options.since_last)
        throw ExportError("--to ต้องใช้คู่กับ --from");

    RunRequest request;
    request.since_last = options.since_last;
    if (options.since_last && options.to) {
        const DateReading reading = read_typed_date(*options.to);
        if (!reading.date) throw ExportError("--to \"" + *options.to + "\": " + reading.problem);
        request.end_date = *options.to;
    } else if (options.from) {
        // The window's words for a date that is none, after the argument's name.
        for (const auto& [text, option] :
             {std::pair{*options.from, "--from"}, std::pair{*options.to, "--to"}}) {
            const DateReading reading = read_typed_date(text);
            if (!reading.date)
                throw ExportError(std::string(option) + " \"" + text + "\": " + reading.problem);
        }
        request.start_date = *options.from;
        request.end_date = *options.to;
    } else if (options.days) {
        request.days_back = read_days(*options.days);
    } else if (!options.since_last) {
        request.days_back = config.last_days;
    }

    // Terminals in list order; named ones whether enabled or not, as a
    // selection in the window.
    for (const std::string& name : options.terminals) {
        bool known = false;
        for (const Device& device : config.devices) known = known || device.name == name;
        if (!known) throw ExportError("--terminal \"" + name + "\": ไม่มีเครื่องชื่อนี้ในไฟล์ตั้งค่า");
    }
    for (std::size_t row = 0; row < config.devices.size(); ++row) {
        const Device& device = config.devices[row];
        // Without --terminal, what the window's list ticks ("อ่าน").
        bool chosen = device.enabled && device.read;
        if (!options.terminals.empty()) {
            chosen = false;
            for (const std::string& name : options.terminals)
                chosen = chosen || device.name == name;
        }
        if (chosen) request.selected_rows.push_back(static_cast<int>(row));
    }
    if (request.selected_rows.empty())
        throw ExportError("ไม่มีเครื่องที่เปิดใช้งานในไฟล์ตั้งค่า (ระบุด้วย --terminal)");

    if (options.output && trim_white_space(*options.output).empty())
        throw ExportError("--output: กรุณาระบุโฟลเดอร์ที่จะเก็บไฟล์");
    request.folder =
        std::string(trim_white_space(options.output ? *options.output : config.output_dir));
    if (request.folder.empty()) throw ExportError("ไม่มีโฟลเดอร์ที่จะเก็บไฟล์ในไฟล์ตั้งค่า (ระบุด้วย --output)");
    return request;
}

RunInputs plan_export(const ExportOptions& options, const AppConfig& config, const DateTime& now) {
    const RunCheck check = plan_run(export_request(options, config), config.devices, now);
    if (!check.plan) throw ExportError(check.warning);
    return run_inputs(*check.plan, config, std::make_shared<const EventNames>(), now);
}

fs::path export_log_path(const fs::path& config, const DateTime& now) {
    char name[48];
    std::snprintf(name, sizeof name, "marendo-export-%04d-%02d.log", now.year, now.month);
    return config.parent_path() / "logs" / name;
}

int run_export(const ExportOptions& options, const fs::path& config_default, ExportConsole& console,
               const std::atomic<bool>& interrupted) {
    const fs::path config_path = options.config ? path_from_utf8(*options.config) : config_default;
    if (options.history || options.employee) return print_history(options, config_path, console);
    MonthlyLog log(export_log_path(config_path, now_local()), console.err);
    ConsoleView view(console, options.quiet);
    log.write(describe(options));
    // `argument`: the arguments asked for something impossible, and the usage
    // follows; otherwise the settings could not be used.
    auto refuse = [&](const std::string& message, bool argument = false) {
        log.write(message);
        log.write("จบการทำงาน สถานะ 2");
        view.plain(message, true);
        if (argument && !console.usage.empty()) console.err << "\n" << console.usage << std::flush;
        return EXPORT_BAD_ARGUMENTS;
    };

    AppConfig config;
    try {
        std::error_code looked;
        if (options.config && !fs::exists(fs::symlink_status(config_path, looked)))
            return refuse("--config \"" + *options.config + "\": ไม่พบไฟล์ตั้งค่า", true);
        config = load_settings(config_path);
    } catch (const ConfigError& error) {
        // "อ่านไฟล์ตั้งค่าไม่ได้: {path} — {reason}"
        return refuse(error.what());
    } catch (const SettingsLockError& error) {  // held by another program all the wait
        return refuse(error.what());
    } catch (const std::system_error& error) {
        return refuse(describe_file_failure("อ่านไฟล์ตั้งค่าไม่ได้", error));
    }
    EventNamesFile names = read_event_names(config_path.parent_path() / "event_names.json");

    RunRequest request;
    try {
        request = export_request(options, config);
    } catch (const ExportError& error) {
        return refuse(error.what(), true);
    }
    // The same checks, folder and inputs as the window's run button. Nobody
    // is there to confirm a doubtful date code: the run goes on, and says it
    // in red and in its last lines.
    auto event_names = std::make_shared<const EventNames>(std::move(names.names));
    RunStart start = start_run(request, config, event_names, now_local());
    std::vector<std::string> doubts = start.doubts;
    if (!start.inputs && !doubts.empty()) {
        request.doubts_confirmed = true;
        start = start_run(request, config, event_names, now_local());
    }
    if (!start.inputs) {
        // A refused date is an argument; a folder or format that cannot be
        // written is a failed run, as a file that cannot be written is.
        if (start.request) return refuse(start.refusal, true);
        if (start.format) return refuse(start.refusal);
        log.write(start.refusal);
        log.write("จบการทำงาน สถานะ 1");
        view.plain(start.refusal, true);
        return EXPORT_FAILED;
    }
    RunInputs inputs = std::move(*start.inputs);
    inputs.event_names_problem = std::move(names.problem);
    inputs.warnings = std::move(doubts);
    // Every run is recorded in the ledger beside the settings; a since-last
    // run also waits for another over the same file.
    inputs.settings_path = config_path;
    if (inputs.since_last) inputs.run_wait = options.since_last_wait;
    const fs::path folder = inputs.folder;

    // The window's worker, on a thread with its stack of our choosing that is
    // joined before the program ends (see StackThread).
    const DateTime started = now_local();
    auto channel = std::make_shared<RunChannel>();
    std::unique_ptr<StackThread> worker;
    try {
        worker = std::make_unique<StackThread>(
            [run = std::make_shared<DownloadRun>(std::move(inputs), channel)] { run->run(); },
            WORKER_STACK_BYTES);
    } catch (const std::system_error& error) {
        const std::string message = "เริ่มการดึงข้อมูลไม่ได้ (" + system_reason(error.code()) + ")";
        log.write(message);
        log.write("จบการทำงาน สถานะ 1");
        view.plain(message, true);
        return EXPORT_FAILED;
    }

    const RunOutcome outcome = follow_run(*channel, interrupted, log, view);
    // The outcome is the worker's last message; let it end before the program does.
    worker->join();
    view.end_live();

    const int status = exit_status(outcome);
    // The window shows last night's result from this summary when it opens.
    try {
        write_last_export(last_export_path(config_path),
                          last_export_from(outcome, started, folder));
    } catch (const std::exception& error) {
        // A settings folder the user may only read already had its say about
        // the log; the summary's failure goes where the log goes.
        log.write("⚠ " + describe_file_failure("บันทึกสรุปผลการดึงครั้งนี้ไม่สำเร็จ", error));
    }
    const FinishTexts texts = finish_texts(outcome, path_to_utf8(folder));
    for (const LogLine& line : texts.summary) {
        log.write(line.text);
        view.line(line);
    }
    if (outcome.stopped) {
        log.write(texts.log.text);
        view.plain(texts.log.text, true);
    }
    log.write(texts.status);
    view.plain(texts.status, status != EXPORT_OK);
    if (texts.box == FinishTexts::Box::warning && outcome.not_started.empty()) {
        log.write(texts.message);
        view.plain(texts.message, true);
    }
    log.write("จบการทำงาน สถานะ " + std::to_string(status));
    return status;
}

}  // namespace marendo
