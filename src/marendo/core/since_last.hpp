#pragma once

// "Only what is new since last time": for each terminal, the search that
// surely holds every event not yet exported, the filter that drops the ones
// already exported, and the bookkeeping that remembers how far a run got.
//
// Terminals number their events in rising order (serialNo), so the last
// exported serial number says exactly what was sent before; times only
// narrow the search, and a terminal's clock may be corrected backwards, so
// an event numbered after the last one may carry an earlier time.
//
// The search starts a margin before the last exported event's time. Whether
// anything new was stamped earlier than that is found out with one count:
// with the mark, the settings keep how many events the terminal held
// stamped in the counted days before that start. When the terminal holds
// more there now, its clock went back, and the run searches a whole day
// further back; what the count says is new beyond even that, and a terminal
// clock that now stands more than a day before the last event, are reported
// as missing (a red line, a file marked incomplete, the bookkeeping kept).
// Without a stored count (older settings, a count the terminal would not
// give) the run always searches the extra day. The search ends far beyond
// the terminal's and the computer's now, so events stamped ahead of the
// clocks are read too.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marendo/base/datetime.hpp"
#include "marendo/base/records.hpp"

namespace marendo {

// The search starts this long before the last exported event's time: room
// for events that share its second or came in just before, and for a
// terminal that reads a time in its summer-time change an hour off.
inline constexpr int SINCE_LAST_MARGIN_SECONDS = 2 * 3600;
// A terminal clock corrected backwards by up to this much loses nothing.
inline constexpr int SINCE_LAST_LOOKBACK_SECONDS = 24 * 3600;
// The days before the search's start whose events are counted.
inline constexpr int SINCE_LAST_COUNTED_DAYS = 31;
// The search ends this many days after the later of the two clocks' now.
inline constexpr int SINCE_LAST_AHEAD_DAYS = 366;

// How far a run exported from one terminal, named by the terminal's address:
// the events belong to the terminal, whatever the list calls it.
struct ExportMark {
    std::string host;
    std::int64_t port = 80;
    std::int64_t serial_no = 0;
    std::string event_time;
    std::int64_t events_before = -1;  // the count that goes with it; -1 unknown
    // The unit's newest exported point as the ledger says it: put in as it
    // is, back or forth (a counter that started again numbers from 1).
    bool from_ledger = false;
};

// A serialNo text as a number: decimal digits only, above 0.
std::optional<std::int64_t> serial_number(std::string_view text);

// Where "new" starts for a terminal, from its bookkeeping alone: after its
// last exported event, or for a terminal never exported the default range
// (midnight `last_days` days before `today`). For the log, the date fields
// and the file name.
struct SincePoint {
    bool exported = false;
    std::int64_t after_serial = 0;
    // The last event's time as the terminal wrote it (its own wall clock,
    // with its offset when it sent one), or the default range's first
    // midnight without offset.
    DateTime since;
};
SincePoint since_point(const Device& device, const DateTime& today, std::int64_t last_days);
// "YYYY-MM-DD HH:MM:SS" of the point's time, as the terminal's clock reads it.
std::string since_text(const SincePoint& point);

// The moments, in seconds since 1970 UTC, whose events a mark at `last_utc`
// counts: the counted days before the search's usual start.
std::pair<std::int64_t, std::int64_t> counted_range(std::int64_t last_utc);

// What a since-last run needs from one terminal, so its steps can be checked
// without one. Times are in the terminal's zone, with their offsets.
struct SinceLastTerminal {
    // The number of events stamped in the range; none when the terminal does
    // not say (or says something that cannot be true). Never throws for a
    // terminal that answers the search otherwise.
    std::function<std::optional<std::int64_t>(const DateTime& start, const DateTime& end)> count;
    // Every event of the range (the run's search, with its progress and Stop).
    std::function<std::vector<EventRecord>(const DateTime& start, const DateTime& end)> fetch;
};

// The since-last reading of one terminal.
struct SinceLastReading {
    SincePoint point;
    std::vector<EventRecord> records;  // the events numbered after the last exported one
    DateTime start_at, end_at;         // the search, in the terminal's zone
    bool looked_back = false;          // searched the extra day
    std::string missing;               // why events are known to be missing; empty: none
    // The count that goes with the mark the records give (or, with no new
    // records, with the mark as it stands); none when unknown.
    std::optional<std::int64_t> events_before;
};

// Reads `device` since its last export. `zone` is the terminal's (null: the
// machine's); `now_utc` the computer's clock, `terminal_now_utc` the
// terminal's when it said. With `until` (a wall-clock time of the terminal's
// days) only what is new up to then is delivered (see up_to). The search
// (`fetch`) throws what it throws.
SinceLastReading read_since_last(const Device& device, const ZoneRules* zone, std::int64_t now_utc,
                                 std::optional<std::int64_t> terminal_now_utc,
                                 std::int64_t last_days, const SinceLastTerminal& terminal,
                                 const std::optional<DateTime>& until = std::nullopt);

// The new records a run that ends at `until` (the terminal's wall clock, read
// in `zone`) delivers: every one numbered before the first record stamped
// after `until`; the rest are held for a later run. The mark then moves only
// over what was delivered, so an event numbered after it and stamped earlier
// (a clock set back) waits for the next run rather than being passed over.
// A record without a readable number goes by its time alone; one without a
// time by its number.
struct UpTo {
    std::vector<EventRecord> delivered, held;
};
UpTo up_to(std::vector<EventRecord> records, const DateTime& until, const ZoneRules* zone);

// The records numbered after `after_serial`, in their order. A record whose
// serialNo cannot be read is kept: a repeat is better than a loss.
std::vector<EventRecord> drop_exported(std::vector<EventRecord> records, std::int64_t after_serial);

// The mark of the highest-numbered record of `records` for `device`, with
// the count `events_before`; with no numbered record, the mark `device`
// already has when that count is known (it refreshes the count), else none.
std::optional<ExportMark> mark_of(const Device& device, const std::vector<EventRecord>& records,
                                  std::optional<std::int64_t> events_before = std::nullopt);

// Moves the bookkeeping of every terminal of `devices` with the mark's address
// forward to the mark; never back, except for a mark from the ledger, which
// is taken as it is. A mark at the same number brings its count.
// The number of terminals changed.
int apply_marks(std::vector<Device>& devices, const std::vector<ExportMark>& marks);

// Takes, for every terminal of `devices`, the bookkeeping of `stored` (the
// settings as another program left them) where it is further on.
void keep_furthest_marks(std::vector<Device>& devices, const std::vector<Device>& stored);

// The since-last side of one download run, kept by the worker: the marks of
// the terminals whose file was written whole. Inactive it gathers no marks,
// so an export of an arbitrary range never moves the bookkeeping.
class SinceLastBook final {
public:
    explicit SinceLastBook(bool active) : active_(active) {}

    // Per-terminal files: `records` of `device` are in a file written whole
    // (or there was nothing new to write).
    void written(const Device& device, const std::vector<EventRecord>& records,
                 std::optional<std::int64_t> events_before);
    // Merged file: a terminal was read (`complete` unless Stop cut it short
    // or events are known to be missing), or failed; the marks count only
    // once the merged file is written and only when every terminal in it was
    // read whole.
    void read(const Device& device, const std::vector<EventRecord>& records, bool complete,
              std::optional<std::int64_t> events_before);
    void failed() { merged_whole_ = false; }
    void merged_written();

    bool active() const { return active_; }
    std::vector<ExportMark> take_marks() { return std::move(marks_); }

private:
    bool active_ = false;
    std::vector<ExportMark> marks_;
    std::vector<ExportMark> pending_;
    bool merged_whole_ = true;
};

}  // namespace marendo
