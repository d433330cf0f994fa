#pragma once

// "Only what is new since last time": for each terminal, the search window
// that surely holds every event not yet exported, the filter that drops the
// ones already exported, and the bookkeeping that remembers how far a run got.
//
// Terminals number their events in rising order (serialNo), so the last
// exported serial number says exactly what was sent before; the time of that
// event only narrows the search. The window starts a margin before that time,
// wide enough for a terminal clock that was corrected by up to a quarter of
// an hour, and ends the same margin after the computer's "now", so a terminal
// whose clock runs ahead still gives what it has stamped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/datetime.hpp"
#include "marendo/records.hpp"

namespace marendo {

// Clock difference between a terminal and the computer that a since-last run
// allows for, plus a safety margin; in seconds.
inline constexpr int SINCE_LAST_MARGIN_SECONDS = (15 + 5) * 60;

// The search of one terminal in a since-last run.
struct TerminalWindow {
    DateTime start_at;              // local wall-clock time
    DateTime end_at;                // local wall-clock time
    std::int64_t after_serial = 0;  // events numbered up to this were exported before; 0: none
};

// How far a run exported from one terminal, named by the terminal's address:
// the events belong to the terminal, whatever the list calls it.
struct ExportMark {
    std::string host;
    std::int64_t port = 80;
    std::int64_t serial_no = 0;
    std::string event_time;
};

// A serialNo text as a number: decimal digits only, above 0.
std::optional<std::int64_t> serial_number(std::string_view text);

// The window of `device` at `now` (local wall-clock time): after its last
// exported event, or the default range (the `last_days` days before today up
// to the end of today) for a terminal never exported.
TerminalWindow since_last_window(const Device& device, const DateTime& now, std::int64_t last_days);

// The records numbered after `after_serial`, in their order. A record whose
// serialNo cannot be read is kept: a repeat is better than a loss.
std::vector<EventRecord> drop_exported(std::vector<EventRecord> records, std::int64_t after_serial);

// The mark of the highest-numbered record of `records`, for `device`; none
// when no record has a readable serialNo.
std::optional<ExportMark> mark_of(const Device& device, const std::vector<EventRecord>& records);

// Moves the bookkeeping of every terminal of `devices` with the mark's address
// forward to the mark; never back. The number of terminals moved.
int apply_marks(std::vector<Device>& devices, const std::vector<ExportMark>& marks);

// Takes, for every terminal of `devices`, the bookkeeping of `stored` (the
// settings as another program left them) where it is further on.
void keep_furthest_marks(std::vector<Device>& devices, const std::vector<Device>& stored);

// The since-last side of one download run, kept by the worker: which window
// each terminal is searched in, which records are new, and the marks of the
// terminals whose file was written whole. Inactive (no windows) it leaves a
// run as it was and gathers no marks, so an export of an arbitrary range
// never moves the bookkeeping.
class SinceLastBook final {
public:
    explicit SinceLastBook(std::vector<TerminalWindow> windows) : windows_(std::move(windows)) {}

    // Terminal `index`'s window; the run's own range when inactive.
    TerminalWindow window(std::size_t index, const DateTime& start_at,
                          const DateTime& end_at) const;
    // The records of terminal `index` not exported before.
    std::vector<EventRecord> new_records(std::size_t index, std::vector<EventRecord> records) const;

    // Per-terminal files: `records` of `device` are in a file written whole.
    void written(const Device& device, const std::vector<EventRecord>& records);
    // Merged file: a terminal was read (`complete` unless Stop cut it short),
    // or failed; the marks count only once the merged file is written and
    // only when every terminal in it was read whole.
    void read(const Device& device, const std::vector<EventRecord>& records, bool complete);
    void failed() { merged_whole_ = false; }
    void merged_written();

    bool active() const { return !windows_.empty(); }
    std::vector<ExportMark> take_marks() { return std::move(marks_); }

private:
    std::vector<TerminalWindow> windows_;
    std::vector<ExportMark> marks_;
    std::vector<ExportMark> pending_;
    bool merged_whole_ = true;
};

}  // namespace marendo
