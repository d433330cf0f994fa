#pragma once

// A run's side of the export ledger: which unit each entry of the list
// reaches, where "new" starts for it, the events it holds that the ledger
// does not (the search after its last exported event, then counts compared
// with the ledger's for everything else), and each file's rows staged before
// the file is put in place and committed after.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/base/records.hpp"
#include "marendo/core/gap_search.hpp"
#include "marendo/core/ledger.hpp"
#include "marendo/core/output_files.hpp"

namespace marendo {

// The earliest moment a terminal can stamp: a clock whose battery died
// starts at 2000-01-01, in whatever zone it was set to.
inline constexpr std::int64_t EARLIEST_TERMINAL_TIME = 946684800 - 86400;
// Counts compare the terminal with the ledger this far past both clocks: a
// clock typed years ahead and set right again left its events there.
inline constexpr std::int64_t GAP_SEARCH_AHEAD_DAYS = 20 * 366;
// The search after the last exported event starts this long before it:
// events that share its second or came in just before are read with it;
// anything stamped earlier is found by the counts.
inline constexpr std::int64_t LEDGER_SEARCH_MARGIN_SECONDS = 600;
// Events stamped up to this long after the computer's clock still count as
// the last exported point; further ahead is a wrong clock.
inline constexpr std::int64_t NEWEST_POINT_ALLOWANCE_SECONDS = 86400;

// "  ⚠ {name}: เครื่องที่ {host}:{port} เปลี่ยนเป็นหมายเลขเครื่อง {serial} (เดิม {old})"
std::string replacement_line(const std::string& name, const std::string& host, std::int64_t port,
                             const std::string& serial, const std::string& old_serial);

// What a since-last reading needs from one terminal; times are seconds since
// 1970 UTC, ranges inclusive.
struct LedgerTerminal {
    // One request: how many events are stamped in the range, and the earliest.
    std::function<TerminalCount(std::int64_t from, std::int64_t to)> count;
    // Appends the range's events in the terminal's order, at most `limit`
    // (0: all); true when it stopped at the limit. What it appended before a
    // failure (or Stop) stays appended.
    std::function<bool(std::int64_t from, std::int64_t to, std::int64_t limit,
                       std::vector<EventRecord>& into)>
        fetch;
    // The moment of an event's time (none when it has none that reads).
    std::function<std::optional<std::int64_t>(const EventRecord&)> moment;
    // A moment as the terminal's clock shows it: "YYYY-MM-DD HH:MM:SS".
    std::function<std::string(std::int64_t)> wall_text;
    // A range's end as a run by date gave it ("YYYY-MM-DD HH:MM:SS", the
    // terminal's days) as a moment.
    std::function<std::optional<std::int64_t>(const std::string&)> wall_moment;
    // Whether Stop was pressed.
    std::function<bool()> stopping;
    // Hears the line saying from where the unit is read, before its search.
    std::function<void(const std::string&)> said;
};

struct NewEventsRequest {
    UnitId unit = 0;
    std::string name;  // the entry's, for the lines
    std::int64_t now = 0;
    std::optional<std::int64_t> terminal_now;
    // The unit the entry (or the address) reached before, when another one
    // answers now: a replacement starts from its last export.
    std::optional<UnitId> replaced;
    // Where a unit the ledger knows nothing of starts (the default range).
    std::int64_t default_from = 0;
    // A run with an end: nothing stamped after this moment is new yet.
    std::optional<std::int64_t> until;
    std::int64_t max_events = 0;  // the most the search after the last export takes; 0: all
};

struct NewEvents {
    std::vector<EventRecord> records;  // not yet exported, in the order read
    std::vector<LedgerEvent> events;   // the same as the ledger keeps them
    std::int64_t since = 0;            // where the search after the last export began
    bool exported_before = false;      // the unit has history (or took an entry's)
    std::string since_line;            // the plain line saying from where, and why
    // Whole lines for the log and the box (without the log's indent and sign).
    std::vector<std::string> warnings;
    bool capped = false;  // the cap ended the search: more remains
    bool whole = false;   // every step ended normally (not stopped, not failed)
    int counts = 0;       // count requests asked of the terminal
};

// Reads what `unit` holds that the ledger does not. Throws what the
// terminal's calls throw; `out` keeps what was read until then.
void read_new_events(Ledger& ledger, const NewEventsRequest& request,
                     const LedgerTerminal& terminal, NewEvents& out);

// Seeds a unit from the entry's bookkeeping in the settings (written by runs
// before the ledger, and as its backup since) before its first since-last
// reading by the ledger: what it says was exported is not exported again.
// Only when no other unit answered at that entry or address before. True
// when seeded.
bool seed_from_bookkeeping(Ledger& ledger, UnitId unit, const Device& device,
                           const SightingChange& change, std::int64_t time_key, std::int64_t now);

// One file's rows, staged as pending for the file's final name before it is
// put in place and committed after (or dropped when it is not).
class FileRows final {
public:
    FileRows(Ledger& ledger, RunId run, std::vector<LedgerEvent> events)
        : ledger_(ledger), run_(run), events_(std::move(events)) {}
    // Before the file written whole as `written` takes the name `target`.
    // Throws LedgerError: then the file must not take it.
    void stage(const std::filesystem::path& target, const std::filesystem::path& written);
    // The writer's hooks that stage the rows (see OutputFiles).
    FileHooks hooks();
    // After: `placed` whether the file is there. Never throws; a commit that
    // fails is settled by the next opening. Empty when all went well.
    std::string settle(bool placed);

private:
    Ledger& ledger_;
    RunId run_;
    std::vector<LedgerEvent> events_;
    std::optional<FileId> staged_;
};

// The units of one run: which entry reached each first.
class UnitClaims final {
public:
    // The index of the entry that reached `unit` first in this run, when it
    // is not `index`; none when `index` is the first.
    std::optional<std::size_t> claim(UnitId unit, std::size_t index);

private:
    std::mutex mutex_;
    std::map<UnitId, std::size_t> first_;
};

}  // namespace marendo
