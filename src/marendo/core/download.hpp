#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/base/files.hpp"
#include "marendo/text_output/formatter.hpp"
#include "marendo/core/hikvision.hpp"
#include "marendo/core/settings_lock.hpp"
#include "marendo/core/since_last.hpp"

namespace marendo {

// What the download worker tells the window. The worker only puts; the UI
// thread only takes, without waiting.
struct LogLine {
    std::string text;
    std::string tag;  // "", "error" or "ok"
};
struct ProgressInfo {
    int done = 0;
    int total = 0;
    // Several terminals read at once: how many are done, being read and
    // waiting, for the status line beside the figures; empty otherwise.
    std::string terminals{};
};
struct DoneInfo {
    std::vector<std::filesystem::path> saved_files;  // complete and partial ones
    int failed = 0;
    std::vector<std::string> failed_names;      // the terminals counted in `failed`, in order
    std::vector<std::string> failed_reasons;    // why each of them failed, in a few words
    std::vector<std::size_t> failed_indices;    // where each of them stands in the run's list
    int terminals = 0;                          // how many terminals the run was asked to read
    std::vector<std::string> incomplete_names;  // read, but fewer records than they announced
    std::vector<std::filesystem::path> partial_files;  // those of saved_files marked incomplete
    // Records read from the terminals, and what the files written made of
    // them (written, skipped, dropped as duplicates).
    TextCounts counts{};
    // Since-last runs: how far each terminal whose file was written whole got.
    std::vector<ExportMark> marks{};
    bool since_last = false;
    // The terminals that had nothing new, each line "ไม่มีรายการใหม่ตั้งแต่
    // {time} ({name})", in list order.
    std::vector<std::string> nothing_new{};
    // The since-last run could not use the settings file (another run kept
    // it busy, or it could not be read or written); the message was logged.
    bool settings_failed = false;
    // Of those, the bookkeeping could not be written to the disk (full, or
    // no right to write): a failed file rather than unusable settings.
    bool settings_write_failed = false;
};
using WorkerPayload = std::variant<std::string, LogLine, ProgressInfo, DoneInfo>;
struct WorkerMessage {
    std::string kind;  // "status", "log", "progress", "done"
    WorkerPayload payload;
};

// Unbounded first-in-first-out queue, safe across threads.
class MessageQueue final {
public:
    void put(WorkerMessage message) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(message));
    }
    std::optional<WorkerMessage> try_take() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        WorkerMessage front = std::move(items_.front());
        items_.pop_front();
        return front;
    }

private:
    std::mutex mutex_;
    std::deque<WorkerMessage> items_;
};

class StopFlag final {
public:
    void set() { flag_.store(true); }
    void clear() { flag_.store(false); }
    bool is_set() const { return flag_.load(); }

private:
    std::atomic<bool> flag_{false};
};

// The window and a running worker share these; the worker holds its own
// reference so they stay valid however long it outlives the window.
struct RunChannel {
    StopFlag stop_flag;
    MessageQueue messages;
};

// What the user is told at the end of a run.
struct FinishTexts {
    enum class Box { none, information, warning };
    std::string status;  // the status line
    LogLine log;         // the run log's last line
    Box box = Box::none;
    std::string message;  // the box's lines, joined by "\n"
};

// What a file made of its records, as its log line says it:
// "เขียน 1836 · ข้าม 264 ไม่มีรหัสพนักงาน · ตัด 12 รายการซ้ำ", the last two only
// when not zero, or "เขียน 2100 รายการ" when nothing was left out.
std::string written_text(const TextCounts& counts);
// The same after what was read: "อ่าน 2100 · เขียน 1836 · …".
std::string counts_text(const TextCounts& counts);

// The finishing texts of a run that ended with `done`; `stopped` when the user
// stopped it; `folder` as the user gave it.
FinishTexts finish_texts(const DoneInfo& done, bool stopped, std::string_view folder);

// ---- dates of the download tab ----

inline constexpr std::string_view WARN_DATE_FORMAT = "รูปแบบวันที่ไม่ถูกต้อง ใช้ ปปปป-ดด-วว เช่น 2026-08-05";

// A year from this one on, typed in a date, is a Buddhist-era year.
inline constexpr int BUDDHIST_YEAR_FROM = 2400;
inline constexpr int BUDDHIST_ERA_OFFSET = 543;

// A typed date: "YYYY-MM-DD", "DD/MM/YYYY" or "DD-MM-YYYY" (day and month one
// or two digits, year four), blanks around it allowed; a year of 2400 or more
// is taken as Buddhist era and converted. Either the date (midnight) or the
// reason in Thai: WARN_DATE_FORMAT for text of no such form, "ไม่มีวันที่
// 31/11/2026" for a day the calendar does not have.
struct DateReading {
    std::optional<DateTime> date;
    bool buddhist = false;  // typed with a Buddhist-era year
    std::string problem;
};
DateReading read_typed_date(std::string_view text);
// read_typed_date's date alone.
std::optional<DateTime> parse_date(std::string_view text);

// The date in Thai words with its Buddhist-era year: "1 พฤศจิกายน 2569".
std::string thai_date_words(const DateTime& date);

// The whole calendar month before `today`'s, both dates at midnight.
std::pair<DateTime, DateTime> last_month_range(const DateTime& today);

// "%Y-%m-%d" and "%Y%m%d" of a date.
std::string format_date(const DateTime& date);
std::string format_date_compact(const DateTime& date);

// The quick ranges: both numbers count days back from `today`; days_back -1
// means from the first day of today's month. Both dates at midnight.
std::pair<DateTime, DateTime> quick_range(const DateTime& today, int days_back, int days_forward);

// ---- progress ----

// A whole number with a comma between groups of three digits: "20,009".
std::string grouped_number(std::int64_t value);

// A time left in Thai words, rounded up: "45 วินาที", "3 นาที",
// "1 ชั่วโมง 5 นาที".
std::string time_left_words(std::int64_t seconds);

// "{done:,}/{total:,} รายการ ({percent}%)", followed by
// " — เหลือประมาณ {time}" when a time left is given.
std::string progress_text(std::int64_t done, std::int64_t total,
                          std::optional<std::int64_t> seconds_left = std::nullopt);

// Estimates the time a run has left from the pace so far. Times are seconds
// on any steady clock, so tests choose them.
class ProgressEstimate final {
public:
    // A run starts at `now`.
    void start(double now);
    // Seconds left at `now` with `done` of `total` records read; nothing
    // until the pace can be judged (a few seconds in and some records read).
    std::optional<std::int64_t> seconds_left(std::int64_t done, std::int64_t total, double now);

private:
    std::optional<double> started_;
};

// ---- one run ----

// The most terminals a run reads at the same time, whatever the settings say:
// each one is a thread and a connection, and a site's network gains nothing
// from more.
inline constexpr int MAX_PARALLEL_TERMINALS = 16;

// How many terminals a run of `count` terminals reads at once when the
// settings ask for `wanted`: at least 1, at most `count` and the cap above.
std::size_t parallel_lanes(std::int64_t wanted, std::size_t count);

// Everything a run uses, copied when it starts, so edits made on the window
// meanwhile apply to the next run only.
struct RunInputs {
    std::vector<Device> devices;
    DateTime start_at;  // first day, 00:00:00
    DateTime end_at;    // last day, 23:59:59
    std::filesystem::path folder;
    FormatSettings format;
    int timeout = 15;
    int page_size = 30;
    // How many terminals are read at the same time. 1 reads them one after
    // another in list order, every line of one terminal before the next.
    int parallel_terminals = 1;
    std::shared_ptr<const EventNames> event_names;
    // A since-last run: each terminal from after its last exported event (a
    // terminal never exported: the default range of `last_days` days).
    bool since_last = false;
    std::int64_t last_days = 1;
    // The settings file of a since-last run: its bookkeeping is read under
    // the run lock when the run starts and written back before the lock is
    // let go. Empty: neither, and the caller keeps the marks of "done".
    std::filesystem::path settings_path{};
    // How long a since-last run waits for another one over the same file.
    std::chrono::milliseconds run_wait = SINCE_LAST_RUN_WAIT;
    // Why event_names.json could not be used (the run goes on with the
    // default names and says so in red); empty when it could.
    std::string event_names_problem{};
};

// A terminal clock further than this from the computer's is pointed out.
inline constexpr std::int64_t CLOCK_DIFFERENCE_ALLOWED_SECONDS = 120;

// "  ⚠ นาฬิกาของ {name} ต่างจากคอมพิวเตอร์ เร็วกว่า|ช้ากว่า {minutes, or hours
// and minutes}" for a terminal clock `difference_seconds` ahead of the
// computer's (behind when negative); nothing within the allowance.
std::optional<std::string> clock_difference_line(const std::string& name,
                                                 std::int64_t difference_seconds);

// The worker's side of a run: reads the terminals, writes the files and
// reports through the channel. Touches nothing but its own copies and the
// channel it shares.
class DownloadRun final {
public:
    DownloadRun(RunInputs inputs, std::shared_ptr<RunChannel> channel);

    // The whole run; its last act is always the "done" message.
    void _download_worker();

    // Writes one file; the path written, or nothing after a red log line.
    // A name already written in this run gets " (2)", " (3)" … before its
    // extension. With `incomplete` (why the records are not all there) the
    // file is named "{name} (ไม่ครบ){ext}", never replaces an existing file
    // (the next free number is taken instead) and is logged in red.
    // `terminal`, when given, is named at the end of its lines: several
    // terminals are being read and their lines interleave.
    std::optional<std::filesystem::path> _write_file(
        const RecordFormatter& formatter, const std::vector<EventRecord>& records,
        const std::string& device_name, const std::string& device_host, const DateTime& start_at,
        const DateTime& end_at, const std::filesystem::path& folder,
        const std::string& incomplete = {}, const std::string& terminal = {});

    void _post(std::string kind, WorkerPayload payload);

private:
    struct RunState;

    bool stopping() const { return channel_->stop_flag.is_set(); }
    void log(std::string text, std::string tag = {});
    // Takes terminals off the run's list and reads them until none is left
    // or Stop was pressed; every lane of a run does this at the same time.
    void run_lane(RunState& state);
    // _write_file for the records of several lists taken as one, in order;
    // `written`, when given, receives what the file made of them.
    std::optional<std::filesystem::path> write_parts(
        const RecordFormatter& formatter, const std::vector<const std::vector<EventRecord>*>& parts,
        const std::string& device_name, const std::string& device_host, const DateTime& start_at,
        const DateTime& end_at, const std::filesystem::path& folder, const std::string& incomplete,
        const std::string& terminal, TextCounts* written);
    void read_terminal(std::size_t index, RunState& state);
    // The terminal's clock and zone; a clock too far from the computer's is
    // logged. A terminal that does not answer this request gives nothing.
    TerminalClock read_clock(HikvisionClient& client, const Device& device);
    // Writes the run's marks into the settings file; false after a red line.
    // Writes the marks into the settings file; false with the reason logged.
    // `disk` is set when the file could not be written (not a lock or a
    // damaged file).
    bool save_run_marks(const std::vector<ExportMark>& marks, bool& disk);
    void unexpected(const std::exception_ptr& failure, std::optional<std::size_t> index,
                    RunState& state);

    RunInputs inputs_;
    std::shared_ptr<RunChannel> channel_;
    // Names written in this run, folded as the file system compares them.
    std::set<std::string> taken_names_;
    std::vector<std::filesystem::path> partial_files_;
};

// The red log line of a failure that nobody expected to end a run:
// "  ✗ เกิดข้อผิดพลาดที่ไม่คาดคิด: " and the failure's text, or
// "ข้อผิดพลาดที่ไม่รู้จัก" for one that carries none.
std::string unexpected_failure_text(const std::exception_ptr& failure);

// Starts a detached worker thread for one run. `alive` is set before the
// thread starts and cleared by the thread as it ends, after "done".
// Throws std::system_error when no thread can be started (alive is cleared).
void start_download_thread(RunInputs inputs, std::shared_ptr<RunChannel> channel,
                           std::shared_ptr<std::atomic<bool>> alive);

}  // namespace marendo
