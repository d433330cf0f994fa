#pragma once

// The export ledger: the one record of what was exported, kept in an SQLite
// database (history.db beside config.json). Every event written to a file is
// a row, tied to the unit it came from (a terminal known by its device serial
// number, whatever address or name the list gives it), to the file and to the
// run. "New" is "not in the ledger": serial numbers and times only narrow the
// search for it.
//
// A file and its rows become final together: the rows are staged as pending
// with the bytes the file will hold, the file is put in place, then the rows
// are committed. A ledger opened after a crash commits the pending rows whose
// file is on disk with exactly those bytes and drops the others, so a kill at
// any moment neither loses nor doubles an event.
//
// One Ledger may be used from several threads (its calls take turns); two
// programs may open the same file (SQLite's WAL mode, a wait on its lock).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marendo/base/records.hpp"

struct sqlite3;

namespace marendo {

class FileLock;

// The ledger's file name, beside the settings file.
inline constexpr std::string_view LEDGER_FILE_NAME = "history.db";
// The version of the tables this program reads and writes.
inline constexpr int LEDGER_SCHEMA_VERSION = 1;

// A failure of the ledger: a finished Thai message naming the file.
class LedgerError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

using UnitId = std::int64_t;
using RunId = std::int64_t;
using FileId = std::int64_t;

// The ledger of a settings file: history.db in its folder.
std::filesystem::path ledger_path_for(const std::filesystem::path& config);

// One event as the ledger keeps it. Its identity within a unit is the
// serialNo, the time as the terminal sent it, major, minor and employee
// number: what a terminal never changes about an event it holds. The digest
// (of every field read from the item) is kept for the record, not for
// identity, because other members of an item (a picture's address holding
// the terminal's IP) may differ from one reading to the next.
struct LedgerEvent {
    UnitId unit = 0;
    std::int64_t serial_no = 0;  // 0: the terminal sent none that could be read
    std::string time_raw;        // as the terminal sent it
    std::int64_t time_key = 0;   // seconds since 1970 UTC, given by the caller
    std::string employee_no;
    std::int64_t major = 0, minor = 0;
    std::uint64_t digest = 0;
};

// The ledger's form of `record`, read from `unit`, at the moment `time_key`.
LedgerEvent ledger_event(UnitId unit, const EventRecord& record, std::int64_t time_key);

// How a run chose its events.
enum class RunKind { since_last, range };

struct RunStart {
    RunKind kind = RunKind::since_last;
    std::int64_t started = 0;  // seconds since 1970 UTC
    // The range as the user gave it ("YYYY-MM-DD HH:MM:SS", local); for a
    // since-last run the default range it fell back to, or empty.
    std::string range_start, range_end;
    std::vector<std::string> terminals;  // the entries' names, in list order
};

// One terminal's part of a run.
struct RunTerminal {
    std::string name, host;
    std::int64_t port = 80;
    std::optional<UnitId> unit;  // none: its serial number was not read
    std::int64_t read = 0, written = 0;
    std::string status;   // "ok", "failed", "stopped", "repeat" or the caller's word
    std::string message;  // the line the user saw, if any
};

// A unit: a terminal known by its device serial number.
struct Unit {
    UnitId id = 0;
    std::string serial;
};

// Where a unit was seen: an entry of the terminal list and its address.
struct Sighting {
    UnitId unit = 0;
    std::string serial;
    std::string name, host;
    std::int64_t port = 80;
    std::int64_t first_seen = 0, last_seen = 0;
};

// What seeing a unit at an entry changed.
struct SightingChange {
    // The unit that answered at this address before, when it was another one
    // ("a different unit now answers at this address").
    std::optional<Sighting> replaced_at_address;
    // The unit this entry (by name) reached before, when it was another one.
    std::optional<Sighting> replaced_at_entry;
    bool new_unit = false;  // the ledger had never seen this serial number
};

// A point of a unit's exports: an event's serialNo and time.
struct ExportPoint {
    std::int64_t serial_no = 0;
    std::string time_raw;
    std::int64_t time_key = 0;
};

// A range exported by date, as the run gave it.
struct ExportedRange {
    RunId run = 0;
    std::string range_start, range_end;  // "YYYY-MM-DD HH:MM:SS"
    std::int64_t started = 0;
};

// Where a unit's since-last history begins, and what its terminal held
// stamped before then when that was set: events stamped earlier that were
// there already were never the site's to export; a count that grows beyond
// it (a clock that stamped a day of 2000) means new ones.
struct UnitFloor {
    std::int64_t time_key = 0;          // the first moment of the history
    std::int64_t count = 0;             // the terminal's events stamped before it
    std::optional<std::int64_t> first;  // the earliest of them; none: there were none
};

// What opening the ledger found and did.
struct LedgerOpening {
    // There was no ledger (no file, or an empty one); a new one was started.
    bool created = false;
    // The file could not be read: the Thai line (path and reason), and where
    // the damaged file was kept. A new ledger was started.
    std::string damage;
    std::filesystem::path kept_as;
    // Files staged by a run that ended before committing them.
    int files_committed = 0, files_dropped = 0;
};

// A past run, for the history view.
struct RunRecord {
    RunId id = 0;
    RunKind kind = RunKind::since_last;
    std::int64_t started = 0;
    std::optional<std::int64_t> finished;
    std::string range_start, range_end, status;
    std::vector<std::string> terminals;
    std::vector<RunTerminal> parts;
    struct File {
        std::string path;
        std::int64_t events = 0;
        bool final = false;
    };
    std::vector<File> files;
};

// Where one of an employee's events went.
struct EmployeeEvent {
    std::string employee_no, time_raw, unit_serial;
    std::int64_t time_key = 0, serial_no = 0, major = 0, minor = 0;
    std::string file;  // the path the file was written to
    RunId run = 0;
    std::int64_t run_started = 0;
};

class Ledger final {
public:
    // Opens the ledger at `path`, creating it when missing. A file that
    // cannot be read as a ledger (damaged, not a database, cut short) is kept
    // beside it as "history.db.bad-YYYYMMDD-HHMMSS" (at `now`, local time)
    // and a new ledger is started; `opening` says so. Pending files are then
    // committed or dropped. Throws LedgerError when no ledger can be had at
    // all (a folder that cannot be written, a ledger of a newer program).
    static std::unique_ptr<Ledger> open(const std::filesystem::path& path,
                                        LedgerOpening* opening = nullptr, std::int64_t now = -1);
    // Opens an existing ledger only to read it (the history view): nothing
    // is created, settled, set aside or written. None when there is no
    // ledger yet (no file, or one without tables); a LedgerError naming the
    // file when it cannot be read as a ledger.
    static std::unique_ptr<Ledger> open_to_read(const std::filesystem::path& path);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Units and where they were seen.
    Unit unit(std::string_view serial, std::int64_t now);
    std::optional<Unit> find_unit(std::string_view serial);
    // Records that the entry `name` at host:port answered as `unit`, and
    // says what that changed. Host names are compared without letter case.
    SightingChange saw(UnitId unit, std::string_view name, std::string_view host, std::int64_t port,
                       std::int64_t now);
    std::optional<Sighting> last_at_address(std::string_view host, std::int64_t port);
    std::optional<Sighting> last_of_entry(std::string_view name);
    std::vector<Sighting> sightings(UnitId unit);

    // Runs.
    RunId begin_run(const RunStart& start);
    void record_terminal(RunId run, const RunTerminal& terminal);
    void finish_run(RunId run, std::string_view status, std::int64_t finished);

    // Files. Stages `events` as pending for the file `target` that will hold
    // exactly `bytes`; put the file in place, then commit. A file that is not
    // written is dropped. Events staged twice, or already in the ledger,
    // are kept once (the file is recorded as a delivery of each).
    FileId stage_file(RunId run, const std::filesystem::path& target, std::string_view bytes,
                      const std::vector<LedgerEvent>& events);
    // The same for a file already written whole under a temporary name
    // (`written`), about to be renamed to `target`.
    FileId stage_written_file(RunId run, const std::filesystem::path& target,
                              const std::filesystem::path& written,
                              const std::vector<LedgerEvent>& events);
    void commit_file(FileId file);
    void drop_file(FileId file);
    // Commits the pending files whose file is in place with the staged bytes,
    // drops the others. Done by open(); the counts.
    std::pair<int, int> settle_pending();

    // Whether each event is already exported (committed, or covered by the
    // unit's seed point), in the order given.
    std::vector<bool> exported(const std::vector<LedgerEvent>& events);
    // The exported events of `unit` stamped from `from` to `to` (inclusive).
    std::int64_t count_exported(UnitId unit, std::int64_t from, std::int64_t to);
    // The first and last time of those events; none when there are none.
    std::optional<std::pair<std::int64_t, std::int64_t>> exported_extent(UnitId unit,
                                                                         std::int64_t from,
                                                                         std::int64_t to);
    // The newest exported event of `unit` stamped at or before `not_after`
    // (so one stamped far ahead by a wrong clock does not count), or the seed
    // point when it is newer; none when the unit has neither.
    std::optional<ExportPoint> newest_point(UnitId unit, std::int64_t not_after);
    // Seeds a unit from the settings' backup members: every event numbered
    // up to `point.serial_no` and stamped up to `point.time_key` counts as
    // exported. A seed never moves back.
    void seed(UnitId unit, const ExportPoint& point, std::int64_t now);
    std::optional<ExportPoint> seed_point(UnitId unit);
    // The unit's floor; the first one set stays.
    std::optional<UnitFloor> floor(UnitId unit);
    void set_floor(UnitId unit, const UnitFloor& floor, std::int64_t now);
    // The range exported by date, of all whose terminal part for `unit` (or
    // for the entry `name`) was written, that ends last.
    std::optional<ExportedRange> last_range(UnitId unit);
    std::optional<ExportedRange> last_range_of_entry(std::string_view name);

    // History: the latest runs first.
    std::vector<RunRecord> runs(int limit = 100);
    // The events of an employee stamped from `from` to `to`, in time order,
    // with the file each went to (an event in two files is listed twice).
    std::vector<EmployeeEvent> employee_events(std::string_view employee_no, std::int64_t from,
                                               std::int64_t to);

private:
    Ledger(std::filesystem::path path, sqlite3* db);
    class Statement;
    void exec(const char* sql);
    std::string fail_text(std::string_view what) const;
    void prepare_schema();
    FileId stage(RunId run, const std::filesystem::path& target, std::int64_t size,
                 std::uint64_t digest, const std::vector<LedgerEvent>& events);

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    bool fresh_ = false;  // its tables were made by this opening
    std::recursive_mutex mutex_;
    // The runs this ledger began and has not finished: their locks say to
    // other programs that their pending files are not to be settled.
    std::map<RunId, std::unique_ptr<FileLock>> run_locks_;
};

}  // namespace marendo
