#pragma once

// One download run: every terminal of the list read (several at the same
// time), each terminal's file written as soon as it is read (or one file for
// all of them), a since-last run's bookkeeping moved on, and the run's
// outcome as one value (run_outcome.hpp) as its last message.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/base/files.hpp"
#include "marendo/core/hikvision.hpp"
#include "marendo/core/output_files.hpp"
#include "marendo/core/progress_words.hpp"
#include "marendo/core/run_channel.hpp"
#include "marendo/core/run_dates.hpp"
#include "marendo/core/run_outcome.hpp"
#include "marendo/core/settings_lock.hpp"
#include "marendo/core/since_last.hpp"
#include "marendo/text_output/formatter.hpp"
#include "marendo/text_output/record_stream.hpp"

namespace marendo {

class Ledger;
struct NewEvents;

// The most terminals a run reads at the same time, whatever the settings say:
// each one is a thread and a connection of its own. Terminals are separate
// machines, so a run reads them all at once by default, and a run's wall time
// is its slowest terminal's.
inline constexpr int MAX_PARALLEL_TERMINALS = 256;

// The most events a since-last run takes from one terminal. A site that
// never ran one may have a whole log waiting: what a run reads is written
// and recorded, and the next run goes on from there.
inline constexpr std::int64_t MAX_RUN_EVENTS = 200'000;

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
    // A since-last run with an end: only what is new up to this moment (the
    // last second of a day, in the terminal's days); none: up to now.
    std::optional<DateTime> since_last_end{};
    // The settings file. The export ledger beside it (history.db) records
    // every run and every event written, and decides for a since-last run
    // what is new; the since-last run's lock is taken over it, and each
    // unit's newest exported point is written back into its bookkeeping as
    // the ledger's backup before the lock is let go. Empty: no ledger, a
    // since-last run goes by the bookkeeping alone and the caller keeps the
    // marks of "done".
    std::filesystem::path settings_path{};
    // The most events a since-last run takes from one terminal; the rest
    // comes with the next run.
    std::int64_t max_run_events = MAX_RUN_EVENTS;
    // How long a since-last run waits for another one over the same file.
    std::chrono::milliseconds run_wait = SINCE_LAST_RUN_WAIT;
    // Why event_names.json could not be used (the run goes on with the
    // default names and says so in red); empty when it could.
    std::string event_names_problem{};
    // Said in red when the run starts and listed at its end.
    std::vector<std::string> warnings{};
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
    ~DownloadRun();

    // The whole run; its last message is always its RunOutcome.
    void run();

private:
    struct RunState;

    bool stopping() const { return channel_->stop_flag.is_set(); }
    void post(WorkerMessage message) { channel_->messages.put(std::move(message)); }
    void log(std::string text, Tone tone = Tone::plain);
    // The since-last run's lock over the settings file, with what an earlier
    // run exported meanwhile taken in; false when the run must not start (the
    // outcome says why).
    bool hold_settings(RunOutcome& outcome);
    // Reads the terminals on `lanes` threads at once (this one among them).
    void read_all(RunState& state, std::size_t lanes);
    // Takes terminals off the run's list and reads them until none is left
    // or Stop was pressed; every lane of a run does this at the same time.
    void run_lane(RunState& state);
    void read_terminal(std::size_t index, RunState& state);
    // The terminal's records over the run's range, or since its last export.
    std::vector<EventRecord> search_terminal(std::size_t index, RunState& state,
                                             std::optional<SinceLastReading>& since,
                                             bool& cut_short, std::int64_t& announced,
                                             std::size_t& searched, RecordStream& stream,
                                             std::size_t source);
    // Where a terminal's records go once read: its own file, or held for the
    // merged one.
    void deliver(std::size_t index, RunState& state, RecordStream& stream,
                 std::vector<EventRecord> records, const std::string& incomplete,
                 const DateTime& file_start, std::optional<std::int64_t> events_before,
                 bool nothing_new);
    // The merged file of every terminal's records, once all are read.
    void write_merged(RunState& state);
    // Earlier files under the names of the files that terminals not read
    // would have written: they stay, and are not this run's result.
    void note_unreplaced_files(RunState& state);
    // The terminal's clock and zone; a clock too far from the computer's is
    // a warning. A terminal that does not answer this request gives nothing.
    TerminalClock read_clock(HikvisionClient& client, std::size_t index, RunState& state);
    // Writes the run's marks into the settings file.
    void save_run_marks(RunOutcome& outcome);
    // Opens the ledger beside the settings file and records the run's start;
    // false when the run must not start (the outcome says why).
    bool open_ledger(RunOutcome& outcome);
    // Which unit the terminal is (its serial number, read at every run), and
    // what that says: another unit at the address, an entry that repeats
    // one read already (true: read no further).
    bool identify(HikvisionClient& client, std::size_t index, RunState& state,
                  const ZoneRules* zone);
    // A since-last reading decided by the ledger.
    std::vector<EventRecord> read_unit(HikvisionClient& client, std::size_t index, RunState& state,
                                       const TerminalClock& clock,
                                       const std::function<void(int, int)>& progress,
                                       bool& cut_short, std::int64_t& announced,
                                       std::size_t& searched);
    // The run's parts and status in the ledger, and each unit's newest
    // exported point as the bookkeeping's backup.
    void finish_ledger(RunState& state);
    void unexpected(const std::exception_ptr& failure, std::optional<std::size_t> index,
                    RunState& state);

    RunInputs inputs_;
    std::shared_ptr<RunChannel> channel_;
    std::unique_ptr<SinceLastRunLock> run_lock_;
    std::unique_ptr<Ledger> ledger_;
    std::int64_t ledger_run_ = 0;
    // A damaged ledger was set aside: when it was last written. Events
    // stamped before then that this run exports may have been exported.
    std::optional<std::int64_t> damaged_at_;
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
